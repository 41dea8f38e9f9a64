// The user's own pages against the running daemon over HTTP: the settings
// form (forwarding, do-not-disturb, cell phone, passwords), the status page
// and the call lists, with the rows on disk and the pages read back. A user
// reaches only his own account and never a column reserved to
// administrators; every stored value comes back escaped.

#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

int count(std::string const& text, std::string const& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The text between the element with the id and its end tag.
std::string user_pages_element(std::string const& page, std::string const& id, std::string const& end_tag)
{
    size_t const a = page.find("id=\"" + id + "\"");
    if (a == std::string::npos)
        return std::string();
    size_t const b = page.find(end_tag, a);
    return page.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Domain 1 (localhost) holds 41 (its administrator), 42 (the user under
// test) and 44; domain 2 (other.test) holds 43. Account n has alias, users
// and extensions row n, name 40 + n.
std::vector<table_row> user_pages_fixture_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
    };
    int const domain_of[] = {0, 1, 1, 2, 1};
    for (int n = 1; n <= 4; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {
            {"web_pass", "pw-" + name}, {"password", "sip-" + name}, {"mb_enable", "false"}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        if (n == 4)
            ext.push_back({"cfa", "4444"});
        rows.push_back({"extensions", n, ext});
    }
    // A phone of 42 whose user agent carries markup.
    rows.push_back({"registrations", 1,
        {{"domain", "1"}, {"fuser", "2"}, {"tuser", "2"}, {"contact", "sip:42@192.0.2.11"},
            {"date", "0100000000000000"}, {"ad", std::to_string(time(nullptr) + 3600) + ".0"},
            {"user_agent", "<script>ua</script>"}}});
    // Call records: two missed calls and one answered call of 42, one
    // missed call of 44. The caller names come from a From header.
    rows.push_back({"cdre", 1,
        {{"u", "2"}, {"ct", "m"}, {"f", "\"Eve <img src=x> & Co\" <sip:77@x.test>"}, {"t", "<sip:42@localhost>"},
            {"s", "1700000000"}}});
    rows.push_back({"cdre", 2,
        {{"u", "2"}, {"ct", "r"}, {"f", "\"Zed\" <sip:78@x.test>"}, {"t", "<sip:42@localhost>"}, {"s", "1700000100"},
            {"c", "1700000110"}, {"e", "1700000175"}}});
    rows.push_back({"cdre", 3,
        {{"u", "2"}, {"ct", "m"}, {"f", "\"Quinn\" <sip:79'x@x.test>"}, {"t", "<sip:42@localhost>"},
            {"s", "1700000200"}}});
    rows.push_back({"cdre", 4,
        {{"u", "4"}, {"ct", "m"}, {"f", "\"Secret of 44\" <sip:80@x.test>"}, {"t", "<sip:44@localhost>"},
            {"s", "1700000300"}}});
    return rows;
}

class UserPages : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::string user; // 42's session

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = user_pages_fixture_rows();
    }
    void start()
    {
        ASSERT_TRUE(d.start(o)) << d.error;
        user = http_session(d.http_port, "42", "pw-42", "user");
        ASSERT_EQ(user.size(), 20u) << "42 could not log in: " << user;
    }
    http_answer post(std::string const& page, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form(page, user, f));
    }
    std::string page(std::string const& path)
    {
        http_answer const a = http_ask(d.http_port, http_get(path, user));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << path << "\n" << a.head;
        return a.body;
    }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    // Rows are written behind the change: the row file is read again until
    // it holds the text, up to the deadline.
    bool row_holds(std::string const& table, int id, std::string const& part)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!has(row(table, id), part)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms); // polling the row file, with a deadline
        }
        return true;
    }
};

} // namespace

TEST_F(UserPages, SettingsFormStoresTheUsersOwnColumnsOnly)
{
    start();
    // Fields of the calls form, and fields a hand-made form may add.
    http_answer const a = post("/usr_settings.htm",
        {{"editaccount", "calls"}, {"dnd", "true"}, {"cfa", ""}, {"cfb", "43"}, {"cfn", "\"><b>x</b>"},
            {"cfn_timeout", "25"}, {"cfd", "0301234"}, {"cell_dis", "0170 555"}, {"cell_time", "10"},
            // Reserved to administrators.
            {"admin", "true"}, {"max_regs", "99"}, {"mac", "000413000001"}, {"first_name", "Mallory"},
            {"users:dial_plan:id", "1"}, {"users:domain:id", "2"}, {"extensions:admin:ext", "true"},
            {"pcc", "*"}, {"disturb", "*"},
            // An empty password from the form leaves it as it is.
            {"password", ""}, {"web_pass", ""}});
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;

    // Another account: by its id, in the same domain and in another.
    for (char const* other : {"1", "3"}) {
        http_answer const b = post("/usr_settings.htm",
            {{"id", other}, {"editaccount", "calls"}, {"cfb", "stolen"}, {"dnd", "true"}, {"web_pass", "taken"}});
        EXPECT_EQ(b.status, "HTTP/1.1 200 Ok") << b.head;
    }

    // The page shows the stored values, escaped, and never a password.
    std::string const settings = page("/usr_settings.htm");
    EXPECT_TRUE(has(settings, "name=\"cfn\" value=\"&#34;&#62;&#60;b&#62;x&#60;/b&#62;\"")) << settings;
    EXPECT_FALSE(has(settings, "<b>x</b>"));
    EXPECT_TRUE(has(settings, "value=\"0170 555\"")) << settings;
    EXPECT_TRUE(has(settings, "<option value=\"true\" selected>")) << "DND on";
    for (char const* secret : {"sip-42", "pw-42", "********"})
        EXPECT_FALSE(has(settings, secret)) << secret;
    std::string const status = page("/usr_status.htm");
    std::string const dnd = user_pages_element(status, "dnd_state", "</dd>");
    EXPECT_TRUE(has(dnd, "class=\"state on\"")) << dnd;
    EXPECT_TRUE(has(dnd, "name=\"dnd\" value=\"false\"")) << "the switch turns it off: " << dnd;
    std::string const forwarding = user_pages_element(status, "forwarding", "</dd>");
    EXPECT_TRUE(has(forwarding, "<strong>43</strong>")) << forwarding;
    EXPECT_TRUE(has(forwarding, "<strong>0301234</strong>")) << forwarding;
    EXPECT_TRUE(has(forwarding, "&#60;b&#62;")) << forwarding;
    EXPECT_FALSE(has(forwarding, "None")) << forwarding;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const e1 = row("extensions", 1), e2 = row("extensions", 2), e3 = row("extensions", 3);
    std::string const u2 = row("users", 2);
    struct expect {
        char const* what;
        std::string const& text;
        char const* part;
        bool present;
    };
    expect const expects[] = {
        {"do-not-disturb", e2, "<dnd>true</dnd>", true},
        {"forward when busy", e2, "<cfb>43</cfb>", true},
        {"forward on no answer, as typed", e2, "<cfn>&quot;&gt;&lt;b&gt;x&lt;/b&gt;</cfn>", true},
        {"no-answer time", e2, "<cfn_timeout>25</cfn_timeout>", true},
        {"forward when unregistered", e2, "<cfd>0301234</cfd>", true},
        {"cell phone", e2, "<cell_dis>0170 555</cell_dis>", true},
        {"cell phone time", e2, "<cell_time>10</cell_time>", true},
        {"no administrator flag", e2, "<admin>", false},
        {"no registration limit", e2, "<max_regs>", false},
        {"no MAC address", e2, "<mac>", false},
        {"no first name", e2, "Mallory", false},
        {"no cell phone permission list", e2, "<pcc>", false},
        {"no do-not-disturb permission list", e2, "<disturb>", false},
        {"the SIP password stays", e2, "<password>sip-42</password>", true},
        {"the web password stays", e2, "<web_pass>pw-42</web_pass>", true},
        {"no dial plan", u2, "<dial_plan>", false},
        {"the account stays in its domain", u2, "<domain>1</domain>", true},
        {"41 untouched", e1, "stolen", false},
        {"41's DND untouched", e1, "<dnd>", false},
        {"41's web password untouched", e1, "<web_pass>pw-41</web_pass>", true},
        {"43 untouched", e3, "stolen", false},
        {"the posts naming another account changed none", e2, "stolen", false},
        {"nor the web password", e2, "taken", false},
    };
    for (expect const& e : expects)
        EXPECT_EQ(has(e.text, e.part), e.present) << e.what << "\n" << e.text;
}

TEST_F(UserPages, PasswordsChangeOnlyWhenTypedTwiceAlike)
{
    start();
    struct step {
        char const* what;
        form_fields_list form;
        char const* web_pass; // stored afterwards
        char const* sip_pass;
    };
    std::string const hint = "web_pass:web_pass_again password:password_again";
    std::vector<step> const steps = {
        {"two different entries", {{"web_pass", "new-web-1"}, {"web_pass_again", "new-web-2"}}, "pw-42", "sip-42"},
        {"the repeat left out", {{"password", "new-sip-1"}}, "pw-42", "sip-42"},
        {"both empty", {{"web_pass", ""}, {"web_pass_again", ""}, {"password", ""}, {"password_again", ""}}, "pw-42",
            "sip-42"},
        {"the mask", {{"web_pass", "********"}, {"web_pass_again", "********"}}, "pw-42", "sip-42"},
        {"a web password twice, the SIP password differing",
            {{"web_pass", "fresh web"}, {"web_pass_again", "fresh web"}, {"password", "a"}, {"password_again", "b"}},
            "fresh web", "sip-42"},
        {"a SIP password twice", {{"password", "fresh-sip"}, {"password_again", "fresh-sip"}}, "fresh web",
            "fresh-sip"},
    };
    for (step const& s : steps) {
        form_fields_list f = s.form;
        f.push_back({"editaccount", "passwords"});
        f.push_back({"confirm_hint", hint});
        http_answer const a = post("/usr_settings.htm", f);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << s.what << "\n" << a.head;
        // The answer never carries a password, old or new.
        for (char const* secret : {"pw-42", "sip-42", "new-web-1", "fresh web", "fresh-sip"})
            EXPECT_FALSE(has(a.body, secret)) << s.what << ": " << secret;
        ASSERT_TRUE(row_holds("extensions", 2, std::string("<web_pass>") + s.web_pass + "</web_pass>"))
            << s.what << "\n" << row("extensions", 2);
        ASSERT_TRUE(row_holds("extensions", 2, std::string("<password>") + s.sip_pass + "</password>"))
            << s.what << "\n" << row("extensions", 2);
    }
    // The new web password logs in; the old one no longer does.
    EXPECT_EQ(http_session(d.http_port, "42", "fresh web", "user").size(), 20u);
    EXPECT_EQ(http_session(d.http_port, "42", "pw-42", "user"), "-");
}

TEST_F(UserPages, SwitchesHideAndRefuseWhatTheUserMayNotChange)
{
    o.settings["usr_change_cfnat"] = "false";
    o.settings["usr_change_sippass"] = "false";
    start();
    std::string const settings = page("/usr_settings.htm");
    for (char const* field : {"name=\"cfa\"", "name=\"cell_dis\"", "name=\"password\""})
        EXPECT_FALSE(has(settings, field)) << field;
    for (char const* field : {"name=\"dnd\"", "name=\"web_pass\"", "name=\"mb_enable\""})
        EXPECT_TRUE(has(settings, field)) << field;
    post("/usr_settings.htm",
        {{"editaccount", "calls"}, {"dnd", "true"}, {"cfa", "49"}, {"cell_dis", "0170 1"}, {"password", "p2"},
            {"password_again", "p2"}, {"confirm_hint", "password:password_again"}, {"mb_enable", "true"}});
    ASSERT_TRUE(row_holds("extensions", 2, "<dnd>true</dnd>")) << row("extensions", 2);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const e2 = row("extensions", 2);
    EXPECT_FALSE(has(e2, "<cfa>")) << e2;
    EXPECT_FALSE(has(e2, "<cell_dis>")) << e2;
    EXPECT_TRUE(has(e2, "<password>sip-42</password>")) << e2;
    EXPECT_TRUE(has(e2, "<mb_enable>true</mb_enable>")) << e2;
}

TEST_F(UserPages, CallListsAndStatusShowTheUsersOwnCallsEscaped)
{
    start();
    // The call records are read in the background after the start: the
    // status page counts them once they are there.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!has(user_pages_element(page("/usr_status.htm"), "missed_count", "</a>"), ">2")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the call records were not read\n" << d.output();
        std::this_thread::sleep_for(100ms); // polling the page, with a deadline
    }
    std::string const lists = page("/usr_lists.htm");
    std::string const missed = user_pages_element(lists, "missed_list", "</table>");
    std::string const calls = user_pages_element(lists, "call_list", "</table>");
    EXPECT_EQ(count(missed, "<tr><td>"), 2) << missed;
    EXPECT_EQ(count(calls, "<tr><td>"), 1) << calls;
    // The caller's name as text, in the cell and in the address-book link.
    EXPECT_TRUE(has(missed, "Eve &#60;img src=x&#62; &#38; Co")) << missed;
    EXPECT_FALSE(has(lists, "<img src=x>")) << missed;
    EXPECT_TRUE(has(missed, "usr_adrbook.htm?first=Eve&#38;last=%3cimg&#38;number=77")) << missed;
    // The number in a link is encoded.
    EXPECT_TRUE(has(missed, "?dest=79%27x\"")) << missed;
    EXPECT_TRUE(has(missed, "&#38;number=79%27x&#38;")) << missed;
    EXPECT_TRUE(has(calls, "Zed")) << calls;
    EXPECT_TRUE(has(calls, "<td>1:05</td>") || has(calls, "<td>01:05</td>") || has(calls, "<td>0:01:05</td>"))
        << "65 seconds talked: " << calls;
    EXPECT_FALSE(has(lists, "Secret of 44")) << "another account's records";
    // The user's own side of a call is the bare number.
    EXPECT_TRUE(has(missed, "<td>42</td>")) << missed;

    std::string const status = page("/usr_status.htm");
    EXPECT_TRUE(has(user_pages_element(status, "missed_count", "</a>"), ">2")) << status;
    EXPECT_TRUE(has(user_pages_element(status, "phone_count", "</dd>"), ">1")) << status;
    EXPECT_TRUE(has(user_pages_element(status, "dnd_state", "</dd>"), "class=\"state\"")) << "DND off";
    EXPECT_TRUE(has(user_pages_element(status, "forwarding", "</dd>"), "None")) << status;
    std::string const regs = user_pages_element(status, "registrations", "</div>");
    EXPECT_TRUE(has(regs, "&#60;script&#62;ua")) << regs;
    EXPECT_FALSE(has(status, "<script>ua")) << regs;
    EXPECT_FALSE(has(regs, "checksync")) << "no administrator's link on a user's page";

    // The pages are the user's: without a login they are refused.
    std::string const anonymous = http_ask(d.http_port, http_get("/")).cookie();
    for (char const* p : {"/usr_lists.htm", "/usr_status.htm", "/usr_settings.htm"}) {
        http_answer const a = http_ask(d.http_port, http_get(p, anonymous));
        EXPECT_FALSE(has(a.body, "Eve")) << p;
        EXPECT_FALSE(has(a.status, " 200 ") && has(a.body, "<main>")) << p << "\n" << a.status;
    }
}

// The status page's switch turns do-not-disturb on; a call to the user is
// then refused (480: no mailbox takes it) and his phone is not rung, except
// for a caller whose own permission list names him; off again, it rings.
// Rung, the phone refuses, and the unreachable binding of the fixture fails
// last: the extension is unavailable (480) as well, but only after ringing.
TEST_F(UserPages, DoNotDisturbFromTheStatusPageRefusesCalls)
{
    o.settings["allow_empty_passwords"] = "true";
    o.settings["camp_enabled"] = "false"; // a refusing phone ends the call, no call-back offer
    for (table_row& r : o.rows)
        if (r.table == "extensions")
            for (auto& c : r.columns)
                if (c.first == "password")
                    c.second = "";
    for (table_row& r : o.rows)
        if (r.table == "extensions" && r.id == 4)
            r.columns.push_back({"disturb", "42"});
    start();
    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    // A call from the extension to 42; its final status, 0 for none, made
    // negative when the phone was not rung. 42 has a second, unreachable
    // binding: the fork that fails last gives the outcome, 486 when the
    // phone's refusal comes last, 480 when the dead binding's does; either
    // is a refusal (`refusal` turns both into 480).
    auto call = [&](char const* from) {
        sip_peer caller;
        if (!caller.open(sip_peer::udp, AF_INET, d.sip_udp_port))
            return -1;
        caller.send(std::string("INVITE sip:42@localhost SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:") +
            from +
            "@localhost>;tag={tag}\r\n"
            "To: <sip:42@localhost>\r\n"
            "Call-ID: {call-id}\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:" +
            from +
            "@{host}>\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: {content-length}\r\n\r\n" +
            std::string(test_sdp::pcmu_offer));
        // A phone that is rung refuses: the call ends either way.
        auto rung = callee.expect("INVITE ", {}, 3s);
        if (rung)
            callee.send(answer(*rung, "486 Busy Here", "callee1"));
        auto m = caller.expect(
            [](sip_text const& t) { return t.is_response() && t.status() >= 200 && t.header("CSeq") == "1 INVITE"; },
            15s);
        int const status = m ? m->status() : 0;
        int const refusal = status == 486 ? 480 : status;
        return rung ? refusal : -refusal;
    };

    std::string const before = page("/usr_status.htm");
    ASSERT_TRUE(has(user_pages_element(before, "dnd_state", "</dd>"), "name=\"dnd\" value=\"true\"")) << before;
    EXPECT_EQ(call("41"), 480) << "DND off: the phone is rung and refuses\n" << d.output();

    http_answer const on = post("/usr_status.htm", {{"dnd", "true"}, {"editaccount", "dnd"}});
    ASSERT_EQ(on.status, "HTTP/1.1 200 Ok");
    ASSERT_TRUE(has(user_pages_element(on.body, "dnd_state", "</dd>"), "class=\"state on\"")) << on.body;
    EXPECT_EQ(call("41"), -480) << "DND on: refused without ringing\n" << d.output();
    EXPECT_EQ(call("44"), 480) << "a caller allowed to disturb rings through\n" << d.output();

    post("/usr_status.htm", {{"dnd", "false"}, {"editaccount", "dnd"}});
    EXPECT_EQ(call("41"), 480) << "DND off again\n" << d.output();
}

namespace {

// A call from 42 to 41 that 41's phone lets ring: the caller gives up
// (CANCEL), or the call goes to 41's mailbox after its two seconds and the
// caller leaves a second of message.
void unanswered_call(daemon_process& d, sip_peer& caller, sip_peer& phone41, bool to_mailbox)
{
    caller.new_call();
    std::string const head = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                             "From: <sip:42@localhost>;tag={tag}\r\nTo: <sip:41@localhost>\r\nCall-ID: {call-id}\r\n";
    caller.send("INVITE sip:41@localhost SIP/2.0\r\n" + head +
        "CSeq: 1 INVITE\r\nContact: <sip:42@{host}>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: {content-length}\r\n\r\n" + test_sdp::pcmu_offer);
    std::string const branch = caller.branch();
    auto rung = phone41.expect("INVITE ", {}, 5000ms);
    ASSERT_TRUE(rung) << phone41.error << "\n" << d.output();
    phone41.send(answer(*rung, "180 Ringing", "r41", "", "41"));
    ASSERT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }))
        << caller.error;
    if (!to_mailbox) {
        std::string cancel = "CANCEL sip:41@localhost SIP/2.0\r\n" + head + "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
        cancel.replace(cancel.find("{branch}"), 8, branch);
        caller.send(cancel);
    }
    auto gone = phone41.expect("CANCEL ", {}, 8000ms);
    ASSERT_TRUE(gone) << phone41.error << "\n" << d.output();
    phone41.send(answer(*gone, "200 OK", "r41", "", "41"));
    phone41.send(answer(*rung, "487 Request Terminated", "r41", "", "41"));
    std::string const id = caller.call_id();
    auto final = caller.expect([&](sip_text const& m) {
        return m.status() >= 200 && m.header("CSeq") == "1 INVITE" && m.header("Call-ID") == id;
    }, 8000ms);
    ASSERT_TRUE(final) << caller.error << "\n" << d.output();
    std::string const to = final->header("To");
    std::string dialog = head;
    dialog.replace(dialog.find("To: <sip:41@localhost>"), 22, "To: " + to);
    if (!to_mailbox) {
        EXPECT_EQ(final->status(), 487) << final->raw;
        std::string ack = "ACK sip:41@localhost SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
        ack.replace(ack.find("{branch}"), 8, branch);
        caller.send(ack);
        return;
    }
    ASSERT_EQ(final->status(), 200) << final->raw << d.output();
    std::string const contact = final->header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    caller.send("ACK " + uri + " SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    caller.silent_for(1000ms);
    caller.send("BYE " + uri + " SIP/2.0\r\n" + dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller.error;
}

// The columns of a row file in TLVB: after the mark, each column is its
// name's length in two bytes, the name, its value's length in four bytes and
// the value (big-endian lengths).
std::map<std::string, std::string> tlvb_columns(std::string const& file)
{
    std::map<std::string, std::string> columns;
    auto number = [&](size_t at, int bytes) {
        size_t n = 0;
        for (int i = 0; i < bytes; i++)
            n = n << 8 | uint8_t(file[at + size_t(i)]);
        return n;
    };
    for (size_t at = 4; at + 2 <= file.size();) {
        size_t const name = number(at, 2);
        if (at + 2 + name + 4 > file.size())
            break;
        size_t const value = number(at + 2 + name, 4);
        if (at + 6 + name + value > file.size())
            break;
        columns[file.substr(at + 2, name)] = file.substr(at + 6 + name, value);
        at += 6 + name + value;
    }
    return columns;
}

} // namespace

// Three calls 41 did not answer, two given up while ringing and one left
// in the mailbox, are 41's missed calls: on the status page, in the user
// pages' list and in the portal's, and as rows that were never connected,
// so no talk time.
TEST(MissedCalls, UnansweredCallsAreListedWithoutTalkTime)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["allow_empty_passwords"] = "true";
    o.settings["camp_enabled"] = "false";
    o.rows = two_extensions({{"web_pass", "pw-41"}, {"password", ""}, {"mb_timeout", "2"}}, {{"password", ""}});
    ASSERT_TRUE(d.prepare()) << d.error;
    std::filesystem::copy(prompts_dir(), d.dir(), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer phone41, caller;
    phone41.source = "127.0.0.3";
    caller.source = "127.0.0.4";
    ASSERT_TRUE(phone41.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone41.error;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    phone41.send(register_request("41"));
    ASSERT_TRUE(phone41.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone41.error << d.output();
    for (bool const to_mailbox : {false, false, true}) {
        SCOPED_TRACE(to_mailbox ? "left in the mailbox" : "given up");
        ASSERT_NO_FATAL_FAILURE(unanswered_call(d, caller, phone41, to_mailbox));
    }

    std::string const user = http_session(d.http_port, "41", "pw-41", "user");
    ASSERT_EQ(user.size(), 20u) << user;
    auto page = [&](std::string const& path, std::string const& cookie) {
        return http_ask(d.http_port, http_get(path, cookie)).body;
    };
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!has(user_pages_element(page("/usr_status.htm", user), "missed_count", "</a>"), ">3")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << user_pages_element(page("/usr_status.htm", user), "missed_count", "</a>") << d.output();
        std::this_thread::sleep_for(100ms); // polling the page, with a deadline
    }
    std::string const missed = user_pages_element(page("/usr_lists.htm", user), "missed_list", "</table>");
    EXPECT_EQ(count(missed, "<tr><td>"), 3) << missed;

    http_answer const in = http_ask(d.http_port,
        http_post("/pac_login.htm", "", "application/x-www-form-urlencoded", "login_account=41&login_password=pw-41"));
    ASSERT_NE(in.cookie(), "-") << in.head;
    std::string const portal = user_pages_element(page("/pac_missed.htm", in.cookie()), "missed_list", "</table>");
    EXPECT_EQ(count(portal, "<tr><td>"), 3) << portal;

    // The rows on disk, written whole once the daemon stopped: 41's three
    // missed calls, none ever connected, so without talk time.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    int rows = 0;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/cdre")) {
        auto columns = tlvb_columns(d.read_file("cdre/" + e.path().filename().string()));
        if (columns["u"] != "1")
            continue;
        rows++;
        EXPECT_EQ(columns["ct"], "m") << e.path();
        EXPECT_EQ(columns["c"], "") << e.path();
    }
    EXPECT_EQ(rows, 3);

    // 42's own record of the call that 41's mailbox took: the exchange
    // answered 42 for the mailbox, but nobody talked, so end and connect
    // are the same second; nor does the call object count talk time.
    int own = 0;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/cdre")) {
        auto columns = tlvb_columns(d.read_file("cdre/" + e.path().filename().string()));
        if (columns["u"].empty() || columns["u"] == "1")
            continue; // 41's rows, or the folder's index
        own++;
        ASSERT_FALSE(columns["c"].empty()) << e.path();
        EXPECT_EQ(columns["c"].substr(0, columns["c"].find('.')), columns["e"].substr(0, columns["e"].find('.')))
            << "connect " << columns["c"] << ", end " << columns["e"];
    }
    EXPECT_EQ(own, 1);
    int calls = 0;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/cdri")) {
        auto columns = tlvb_columns(d.read_file("cdri/" + e.path().filename().string()));
        if (columns["cid"].empty())
            continue; // the folder's index
        calls++;
        EXPECT_TRUE(columns["dt"].empty() || columns["dt"] == "0") << "talk " << columns["dt"] << " ms";
    }
    EXPECT_EQ(calls, 3);
}
