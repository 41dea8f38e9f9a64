// The AJAX actions of the consoles and portals, their long polls, and the
// LDAP directory against the running daemon: ldapsearch for the search, a
// raw BER client for what ldapsearch cannot ask.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_session;
using test_support::tcp_client;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::vector<test_support::table_row> directory_rows()
{
    auto rows = test_support::two_extensions(
        {{"web_pass", "pw-41-user"}, {"first_name", "Joe"}, {"display_name", "Smith"}, {"cell_dis", "0170123 x"}},
        {{"web_pass", "pw-42-admin"}, {"admin", "true"}, {"first_name", "Anna"}, {"display_name", "Jones"}});
    // Two more extensions that match "jo" (by first and by last name) and
    // one that does not. (The address books are left out: the daemon reads
    // their rows only in the midnight thread's background load.)
    struct more {
        int id;
        char const* number;
        char const* first;
        char const* last;
    } const extra[] = {{3, "43", "Johanna", "Adams"}, {4, "44", "Zed", "Jordan"}, {5, "45", "Bob", "Baker"}};
    for (more const& m : extra) {
        std::string const id = std::to_string(m.id);
        rows.push_back({"users", m.id, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", m.id, {{"user", id}, {"domain", "1"}, {"name", m.number}, {"display", m.number}}});
        rows.push_back({"extensions", m.id, {{"first_name", m.first}, {"display_name", m.last}}});
    }
    return rows;
}

class Ajax : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    int ldap_port = 0;
    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["web_long_poll_timeout"] = "2000";
        o.rows = directory_rows();
        o.choose_ports = [this](daemon_process::options& t) {
            ldap_port = test_support::free_port(SOCK_STREAM);
            t.settings["ip_ldap_port"] = std::to_string(ldap_port);
        };
    }
    void start() { ASSERT_TRUE(d.start(o)) << d.error; }
    http_answer ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, http_get("/ajax.htm?" + query, cookie));
    }
    // A word that changes something, as the page's script posts it: with the
    // session's form token.
    http_answer post_ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, test_support::http_post("/ajax.htm?" + query, cookie, "text/plain", ""));
    }
    std::string anonymous() { return http_ask(d.http_port, http_get("/")).cookie(); }
    std::string admin()
    {
        std::string const text = d.read_file("initial_admin_password.txt");
        return http_session(d.http_port, "admin", text.substr(0, text.find('\n')), "system");
    }
};

TEST_F(Ajax, EverySessionTypeIsAnsweredAndAnAnonymousOneRefused)
{
    start();
    struct row {
        std::string name;
        std::string cookie;
    } const sessions[] = {
        {"system", admin()},
        {"domain", http_session(d.http_port, "42", "pw-42-admin", "domain")},
        {"user", http_session(d.http_port, "41", "pw-41-user", "user")},
        {"console", http_session(d.http_port, "41", "pw-41-user", "console")},
    };
    for (row const& s : sessions) {
        ASSERT_NE(s.cookie, "-") << s.name;
        http_answer const a = ajax(s.cookie, "action=get_user_type&user=42");
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << s.name << "\n" << a.head;
        EXPECT_EQ(a.header("Content-Type"), "text/xml") << s.name;
    }
    // The user and console sessions are of domain 1: 42 is found there.
    http_answer const found = ajax(sessions[2].cookie, "action=get_user_id&user=42");
    EXPECT_EQ(found.body, "2") << "a bare text";
    // Case matters; an unknown action is told so at once.
    EXPECT_EQ(ajax(sessions[2].cookie, "action=Get_User_Id&user=42").status, "HTTP/1.1 404 Not Found");

    std::string const nobody = anonymous();
    ASSERT_NE(nobody, "-");
    for (char const* q : {"action=get_user_id&user=42", "action=paccalls", "action=wait_for_im", "action=call_list"}) {
        http_answer const a = ajax(nobody, q);
        EXPECT_EQ(a.status, "HTTP/1.1 403 Forbidden") << q;
        EXPECT_EQ(a.body.find("<result>"), std::string::npos) << q;
    }
}

TEST_F(Ajax, FormChecksAndSuggestions)
{
    // A service flag 80 whose display is markup, a disabled extension 46, an
    // extension dialled as 47 but entered as 4-7, one account of each other
    // suggested type, a hunt group whose display starts with "joint", and an
    // extension 48 of another domain that no answer of domain 1 may show.
    auto account = [&](int id, char const* domain, char const* type, int row, char const* name, char const* display) {
        std::string const i = std::to_string(id);
        o.rows.push_back(
            {"users", id, {{"alias", i}, {"domain", domain}, {"type", type}, {"id", std::to_string(row)}}});
        o.rows.push_back({"user_alias", id, {{"user", i}, {"domain", domain}, {"name", name}, {"display", display}}});
    };
    account(6, "1", "srvflags", 1, "80", "80");
    o.rows.push_back({"srvflags", 1, {{"display", "Night & <day>"}}});
    o.rows.push_back({"user_alias", 7, {{"user", "7"}, {"domain", "1"}, {"name", "46"}, {"display", "46"}}});
    o.rows.push_back(
        {"users", 7, {{"alias", "7"}, {"domain", "1"}, {"type", "extensions"}, {"id", "7"}, {"disabled", "true"}}});
    o.rows.push_back({"extensions", 7, {{"first_name", "Off"}}});
    account(8, "1", "attendants", 1, "70", "70");
    o.rows.push_back({"attendants", 1, {{"display", "Main"}}});
    account(9, "1", "conferences", 1, "800", "800");
    o.rows.push_back({"conferences", 1, {{"name", "Room"}}});
    account(10, "1", "ivrnodes", 1, "90", "90");
    o.rows.push_back({"ivrnodes", 1, {{"display", "Menu"}}});
    account(11, "1", "hunts", 1, "600", "600");
    o.rows.push_back({"hunts", 1, {{"display", "joint <Sales>"}}});
    account(12, "1", "extensions", 8, "47", "4-7");
    o.rows.push_back({"extensions", 8, {{"first_name", "john"}, {"display_name", "Doe & Sons"}}});
    o.rows.push_back({"domains", 2, {{"name", "other.test"}}});
    o.rows.push_back({"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}});
    account(13, "2", "extensions", 9, "48", "48");
    o.rows.push_back({"extensions", 9, {{"first_name", "Jo"}, {"display_name", "Other"}}});
    start();
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    std::string const dom = http_session(d.http_port, "42", "pw-42-admin", "domain");
    std::string const system = admin(); // no domain chosen
    ASSERT_NE(user, "-");
    ASSERT_NE(dom, "-");
    ASSERT_NE(system, "-");

    // Address-book entries through the form, as the pages make them: two of
    // the user's own, one shared of the domain.
    struct entry {
        std::string const* cookie;
        char const* mode;
        char const* first;
        char const* last;
        char const* number;
        char const* speed;
    } const entries[] = {{&user, "", "Eve", "Adams", "+49301", "*12"}, {&user, "", "bob", "EVANS", "+49302", "81"},
        {&dom, "domain", "Eva", "Shared", "+49303", "*3"}};
    for (entry const& e : entries) {
        test_support::form_fields_list f = {
            {"addadrbook", "1"}, {"first", e.first}, {"last", e.last}, {"number", e.number}, {"speed", e.speed}};
        if (*e.mode)
            f.push_back({"mode", e.mode});
        http_answer const a = http_ask(d.http_port,
            test_support::http_post_form(e.cookie == &user ? "/usr_index.htm" : "/dom_index.htm", *e.cookie, f));
        ASSERT_EQ(a.status.substr(0, 12), "HTTP/1.1 200") << a.head;
    }

    std::string const head = "<?xml version=\"1.0\"?>\r\n";
    std::string const found = head + "<params><code>200</code><explanation>Already Exists</explanation></params>\r\n";
    std::string const ok = head + "<params><code>200</code><explanation>Ok</explanation></params>\r\n";
    std::string const absent = head + "<params><code>404</code><explanation>Not Found</explanation></params>\r\n";
    auto missing = [&](std::string const& name) {
        return head + "<params><code>404</code><explanation>Not Found</explanation><extension>" + name +
            "</extension></params>\r\n";
    };
    auto set = [&](std::string const& entries) { return head + "<ResultSet>" + entries + "</ResultSet>\r\n"; };
    auto ext = [](char const* n, char const* f, char const* l) {
        return std::string("<L><N>") + n + "</N><F>" + f + "</F><D>" + l + "</D></L>";
    };
    auto acc = [](char const* n, char const* f, char const* d, char const* t) {
        return std::string("<L><N>") + n + "</N><F>" + f + "</F><D>" + d + "</D><T>" + t + "</T></L>";
    };
    auto code = [](char const* c) { return std::string("<L><code>") + c + "</code></L>"; };
    std::string const in_use = code("Codes in Use");
    struct row {
        std::string const* cookie;
        std::string query;
        std::string body;
    } const rows[] = {
        // Code 200 means taken: blanks, tabs and line ends around the name
        // do not count; a disabled account or another domain's is free.
        {&user, "action=verify_extension&extension=%2041%20", found},
        {&user, "action=verify_extension&extension=%0941%0D%0A", found},
        {&user, "action=verify_extension&extension=4-7", absent}, // the alias name counts, not its display
        {&user, "action=verify_extension&extension=47", found},
        {&user, "action=verify_extension&extension=46", absent}, // disabled
        {&user, "action=verify_extension&extension=48", absent}, // other domain
        {&user, "action=verify_extension&extension=99", absent},
        {&user, "action=verify_extension&extension=", absent},
        {&user, "action=verify_service_flag&service_flag=80", ok},
        {&user, "action=verify_service_flag&service_flag=%2080%09", ok},
        {&user, "action=verify_service_flag&service_flag=41", absent},
        {&user, "action=verify_service_flag&service_flag=70", absent},
        {&user, "action=verify_service_flag&service_flag=81", absent},
        {&user, "action=verify_agents&accounts=41%20%2042", ok},
        {&user, "action=verify_agents&accounts=", ok},
        {&user, "action=verify_agents&accounts=%20%20", ok},
        {&user, "action=verify_agents&accounts=41%2042%2099", missing("99")},
        // A run of blanks ends nothing: the name after it is checked too.
        {&user, "action=verify_agents&accounts=41%20%2099", missing("99")},
        {&user, "action=verify_agents&accounts=99%2042", missing("99")},
        {&user, "action=verify_agents&accounts=41%2046%2099", missing("46")},
        {&user, "action=verify_agents&accounts=41%2048", missing("48")},
        {&user, "action=verify_agents&accounts=41%2042%20%3Cb%3E", missing("&lt;b&gt;")},
        // The first field with a value chooses the member.
        {&user, "action=search_suggest&extension=4&conference=8",
            set(ext("41", "Joe", "Smith") + ext("42", "Anna", "Jones") + ext("43", "Johanna", "Adams") +
                ext("44", "Zed", "Jordan") + ext("45", "Bob", "Baker") + ext("46", "Off", "") +
                ext("4-7", "john", "Doe &amp; Sons"))},
        {&user, "action=search_suggest&extension=&conference=8", set("<L><N>800</N></L>")},
        {&user, "action=search_suggest&extension=47", set(ext("4-7", "john", "Doe &amp; Sons"))},
        {&user, "action=search_suggest&extension=411", set("")},
        {&user, "action=search_suggest&extension=4-", set("")}, // the display is shown, not searched
        {&user, "action=search_suggest&autoattendant=7", set("<L><N>70</N></L>")},
        {&user, "action=search_suggest&autoattendant=4", set("")},
        {&user, "action=search_suggest&ivr=9", set("<L><N>90</N></L>")},
        {&user, "action=search_suggest&serviceflag=8", set("<L><N>80</N><D>Night &amp; &lt;day&gt;</D></L>")},
        {&user, "action=search_suggest&serviceflag=4", set("")},
        // Speed codes of the whole domain, personal and shared; "8" stands
        // for every star code.
        {&user, "action=search_suggest&speed=8", set(in_use + code("*12") + code("*3"))},
        {&user, "action=search_suggest&speed=81", set(in_use + code("81"))},
        {&user, "action=search_suggest&speed=*1", set(in_use + code("*12"))},
        {&user, "action=search_suggest&speed=9", set(in_use)},
        {&dom, "action=search_suggest&speed=8", set(in_use + code("*12") + code("*3"))},
        // The user's own book, by first name or name, case folded.
        {&user, "action=search_suggest&adrbook=ev", set(ext("+49301", "Eve", "Adams") + ext("+49302", "bob", "EVANS"))},
        {&user, "action=search_suggest&adrbook=ADA", set(ext("+49301", "Eve", "Adams"))},
        {&user, "action=search_suggest&adrbook=x", set("")},
        {&user, "action=search_suggest&adrbook=ev&accounts=jo",
            set(ext("+49301", "Eve", "Adams") + ext("+49302", "bob", "EVANS"))},
        // Every type of account, by first name, display or alias name.
        {&user, "action=search_suggest&accounts=Jo",
            set(acc("41", "Joe", "Smith", "extensions") + acc("42", "Anna", "Jones", "extensions") +
                acc("43", "Johanna", "Adams", "extensions") + acc("44", "Zed", "Jordan", "extensions") +
                acc("600", "", "joint &lt;Sales&gt;", "hunts") + acc("47", "john", "Doe &amp; Sons", "extensions"))},
        {&user, "action=search_suggest&accounts=80",
            set(acc("80", "", "Night &amp; &lt;day&gt;", "srvflags") + acc("800", "", "Room", "conferences"))},
        {&user, "action=search_suggest&accounts=ro", set(acc("800", "", "Room", "conferences"))},
        {&user, "action=search_suggest&accounts=main", set(acc("70", "", "Main", "attendants"))},
        {&user, "action=search_suggest&accounts=MENU", set(acc("90", "", "Menu", "ivrnodes"))},
        {&user, "action=search_suggest&accounts=Other", set("")},
        // A session without a domain knows no account and no code.
        {&system, "action=verify_extension&extension=41", absent},
        {&system, "action=verify_service_flag&service_flag=80", absent},
        {&system, "action=verify_agents&accounts=41", missing("41")},
        {&system, "action=search_suggest&extension=4", set("")},
        {&system, "action=search_suggest&speed=8", set(in_use)},
        {&system, "action=search_suggest&adrbook=e", set("")},
        {&system, "action=search_suggest&accounts=jo", set("")},
    };
    for (row const& r : rows) {
        http_answer const a = ajax(*r.cookie, r.query);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << r.query;
        EXPECT_EQ(a.header("Content-Type"), "text/xml") << r.query;
        EXPECT_EQ(a.body, r.body) << r.query;
    }
    // Without any of the eight fields nothing is searched.
    EXPECT_EQ(ajax(user, "action=search_suggest&accounts=").status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(ajax(user, "action=search_suggest").status, "HTTP/1.1 404 Not Found");
}

TEST_F(Ajax, NamedDomainOrAccountMustBeTheSessionsOwn)
{
    start();
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    EXPECT_EQ(ajax(user, "action=call_list&domain=7&token=x").status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(ajax(user, "action=load_template&domain=1&user=2&page=x").status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(ajax(user, "action=load_template&domain=1&user=1&page=x").status, "HTTP/1.1 200 Ok");
    // Call control only of its own account.
    http_answer const csta = http_ask(d.http_port,
        test_support::http_post(
            "/ajax.htm?action=csta&cmd=MakeCall&user=2", user, "application/x-www-form-urlencoded", "<MakeCall/>"));
    EXPECT_EQ(csta.status, "HTTP/1.1 403 Forbidden") << csta.head;
}

TEST_F(Ajax, ConsoleGuardAnswers503)
{
    o.settings["web_console_disabled"] = "true";
    start();
    std::string const console = http_session(d.http_port, "41", "pw-41-user", "console");
    ASSERT_NE(console, "-");
    for (char const* action : {"paccalls", "waccalls"}) {
        clock_type::time_point const t = clock_type::now();
        http_answer const a = ajax(console, std::string("action=") + action);
        EXPECT_EQ(a.status, "HTTP/1.1 503 Service Unavailable") << action;
        EXPECT_EQ(a.header("Content-Type"), "text/xml");
        EXPECT_EQ(a.body, "PBX is running in a problem finding mode. Please contact the PBX administrator for detials");
        EXPECT_LT(seconds_since(t), 1.0) << "the guard does not wait";
    }
}

TEST_F(Ajax, LongPollAnswersAfterThePostedMessageOrAtTheTimeout)
{
    start();
    std::string const waiter = http_session(d.http_port, "41", "pw-41-user", "console");
    std::string const sender = http_session(d.http_port, "42", "pw-42-admin", "user");
    ASSERT_NE(waiter, "-");
    ASSERT_NE(sender, "-");

    // Nobody posts: the console's poll ends at the time-out (2 s) plus its
    // pause (0.5 to 1 s).
    clock_type::time_point t = clock_type::now();
    http_answer a = ajax(waiter, "action=paccalls");
    double took = seconds_since(t);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    // The portal's whole state.
    EXPECT_NE(a.body.find("<ResultSet><Me><Account>41</Account>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(waiter), std::string::npos) << "the session id stays in its cookie";
    EXPECT_GE(took, 2.4);
    EXPECT_LT(took, 4.5);

    // A message posted while the poll waits: answered after the pause. A
    // message that comes before the poll has begun to wait is not kept, so
    // it is posted again until the poll answers; the time counts from the
    // last post.
    clock_type::time_point const deadline = clock_type::now() + 30s;
    clock_type::time_point posted;
    do {
        auto poll = std::async(std::launch::async, [&] { return ajax(waiter, "action=wait_for_im"); });
        do {
            posted = clock_type::now();
            http_answer const sent =
                post_ajax(sender, "action=sendim&im_dest=41&im_msg=" + test_support::form_escape("hi <b>&"));
            ASSERT_EQ(sent.status, "HTTP/1.1 200 Ok");
        } while (poll.wait_for(2s) != std::future_status::ready && clock_type::now() < deadline);
        ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
        a = poll.get();
        took = seconds_since(posted);
    } while (a.body.find("<IM>hi") == std::string::npos && clock_type::now() < deadline);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(a.body.find("<ResultSet><IM>hi &lt;b&gt;&amp;</IM></ResultSet>"), std::string::npos) << a.body;
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.9);

    // A message to an unknown account is answered at once with 404.
    EXPECT_EQ(post_ajax(sender, "action=sendim&im_dest=99&im_msg=x").status, "HTTP/1.1 404 Not Found");
}

TEST_F(Ajax, TwoConsolesPollWhileTheirSessionsExpire)
{
    // The sessions end while the polls wait.
    o.settings["session_timeout"] = "5";
    o.settings["web_long_poll_timeout"] = "8000";
    start();
    std::string const a = http_session(d.http_port, "41", "pw-41-user", "console");
    std::string const b = http_session(d.http_port, "42", "pw-42-admin", "console");
    ASSERT_NE(a, "-");
    ASSERT_NE(b, "-");
    auto pa = std::async(std::launch::async, [&] { return ajax(a, "action=paccalls"); });
    auto pb = std::async(std::launch::async, [&] { return ajax(b, "action=waccalls"); });
    ASSERT_EQ(pa.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(pb.wait_for(20s), std::future_status::ready);
    // The sessions went while the polls waited: each still gets its answer,
    // and the daemon lives on.
    EXPECT_EQ(pa.get().status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(pb.get().status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(http_ask(d.http_port, http_get("/")).status, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_TRUE(d.stop()) << "the daemon ended by itself";
}

// A REGISTER of 42 binding (expires 3600) or removing (expires 0) the peer's
// own contact; each is a change of 42 that the consoles of its domain see.
std::string registration(int cseq, int expires)
{
    return "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
           "From: <sip:42@localhost>;tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\n"
           "CSeq: " +
        std::to_string(cseq) + " REGISTER\r\nContact: <sip:42@{host}>\r\nExpires: " + std::to_string(expires) +
        "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(Ajax, ConsoleLongPollAnswersARegistrationOfAWatchedExtension)
{
    o.settings["allow_empty_passwords"] = "true";
    o.settings["web_long_poll_timeout"] = "20000";
    for (auto& row : o.rows) {
        if (row.table == "extensions" && row.id == 2)
            row.columns.push_back({"password", ""});
        // 41 watches 42.
        if (row.table == "extensions" && row.id == 1)
            row.columns.push_back({"pacusers", "42"});
    }
    start();
    std::string const console = http_session(d.http_port, "41", "pw-41-user", "console");
    ASSERT_NE(console, "-");
    // The portal's wait watches the owner and the extensions his list names.

    test_support::sip_peer phone;
    ASSERT_TRUE(phone.open(test_support::sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    // The change is posted to consoles that wait at that moment: a change
    // made before the poll has begun to wait is posted again, until the poll
    // answers; the time counts from the change that woke it. The time-out
    // (20 s) is far beyond.
    clock_type::time_point const deadline = clock_type::now() + 40s;
    clock_type::time_point const began = clock_type::now();
    auto poll = std::async(std::launch::async, [&] { return ajax(console, "action=paccalls"); });
    clock_type::time_point changed;
    int cseq = 1;
    do {
        changed = clock_type::now();
        phone.send(registration(cseq, cseq % 2 == 1 ? 3600 : 0));
        ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " REGISTER"}})) << phone.error;
        cseq++;
    } while (poll.wait_for(2s) != std::future_status::ready && clock_type::now() < deadline);
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    http_answer const a = poll.get();
    double const took = seconds_since(changed);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(a.body.find("<ResultSet><Me><Account>41</Account>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<Ex><Account>42</Account>"), std::string::npos) << a.body;
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.9);
    EXPECT_LT(seconds_since(began), 15.0) << "answered by a change, not at the time-out";
}

// ---- LDAP ----

std::string tlv(int tag, std::string const& v)
{
    std::string out(1, char(tag));
    if (v.size() < 128)
        out += char(v.size());
    else {
        out += char(0x82);
        out += char(v.size() >> 8);
        out += char(v.size() & 0xFF);
    }
    return out + v;
}

std::string bind_request(std::string const& id, std::string const& name, std::string const& password)
{
    return tlv(0x30, tlv(0x02, id) + tlv(0x60, tlv(0x02, "\x03") + tlv(0x04, name) + tlv(0x80, password)));
}

std::string search_request(std::string const& id, std::string const& cn)
{
    std::string const filter = tlv(0xA4, tlv(0x04, "cn") + tlv(0x30, tlv(0x80, cn)));
    return tlv(0x30, tlv(0x02, id) +
                         tlv(0x63, tlv(0x04, "") + tlv(0x0A, "\x02") + tlv(0x0A, std::string(1, '\0')) +
                                       tlv(0x02, std::string(1, '\0')) + tlv(0x02, std::string(1, '\0')) +
                                       tlv(0x01, std::string(1, '\0')) + filter + tlv(0x30, "")));
}

// The answers as (message ID bytes, operation tag, operation value).
struct ldap_answer {
    std::string id;
    int op = 0;
    std::string value;
};

bool take(std::string& data, int& tag, std::string& value)
{
    if (data.size() < 2)
        return false;
    size_t n = (unsigned char)data[1], head = 2;
    if (n & 0x80) {
        size_t const k = n & 0x7F;
        if (data.size() < 2 + k)
            return false;
        n = 0;
        for (size_t i = 0; i < k; i++)
            n = n << 8 | (unsigned char)data[2 + i];
        head += k;
    }
    if (data.size() < head + n)
        return false;
    tag = (unsigned char)data[0];
    value = data.substr(head, n);
    data = data.substr(head + n);
    return true;
}

std::vector<ldap_answer> answers(std::string data)
{
    std::vector<ldap_answer> out;
    int tag = 0;
    std::string msg;
    while (take(data, tag, msg)) {
        ldap_answer a;
        int t = 0;
        take(msg, t, a.id);
        take(msg, a.op, a.value);
        out.push_back(a);
    }
    return out;
}

int result_code(std::string const& value)
{
    return value.size() >= 3 ? (unsigned char)value[2] : -1;
}

TEST_F(Ajax, LdapsearchFindsTheBooksAndExtensionsInOrder)
{
    std::string const tool = find_program("ldapsearch");
    if (tool.empty())
        GTEST_FAIL() << test_support::missing_tool("ldapsearch");
    start();
    std::string const url = "ldap://127.0.0.1:" + std::to_string(ldap_port);
    auto search = [&](std::string const& limit) {
        return run_child(tool,
            {"-x", "-LLL", "-o", "ldif-wrap=no", "-H", url, "-D", "localhost\\41", "-w", "pw-41-user", "-b", "",
                "-z", limit, "cn=jo*"},
            d.dir(), 20s);
    };
    child_result const all = search("0");
    ASSERT_TRUE(all.error.empty()) << all.error;
    EXPECT_EQ(all.exit_code, 0) << all.err;
    // By first name, then last name; Bob Baker does not match.
    std::string const want = "dn: CN=Anna Jones\ncn: Anna Jones\ntelephoneNumber: 42\n\n"
                             "dn: CN=Joe Smith\ncn: Joe Smith\ntelephoneNumber: 41\nmobileTelephoneNumber: 0170123\n\n"
                             "dn: CN=Johanna Adams\ncn: Johanna Adams\ntelephoneNumber: 43\n\n"
                             "dn: CN=Zed Jordan\ncn: Zed Jordan\ntelephoneNumber: 44\n\n";
    EXPECT_EQ(all.out, want);

    child_result const two = search("2");
    EXPECT_EQ(two.exit_code, 0) << two.err;
    EXPECT_EQ(two.out, want.substr(0, want.find("dn: CN=Johanna")));
}

TEST_F(Ajax, LdapServesTheAddressBooksOnceTheyAreRead)
{
    std::string const tool = find_program("ldapsearch");
    if (tool.empty())
        GTEST_FAIL() << test_support::missing_tool("ldapsearch");
    // 41's personal book, the domain's shared book (one entry with a last
    // name only), another domain's book and 42's personal book.
    o.rows.push_back({"adrbook", 1, {{"domain", "1"}, {"user", "1"}, {"first", "Jo"}, {"name", "Personal"},
                                        {"number", "0301"}, {"display_number", "0301"}}});
    o.rows.push_back({"adrbook", 2, {{"domain", "1"}, {"first", "Joan"}, {"name", "Shared"}, {"number", "0302"},
                                        {"display_number", "0302"}}});
    o.rows.push_back({"adrbook", 3, {{"domain", "2"}, {"first", "Jo"}, {"name", "Stranger"}, {"number", "0303"},
                                        {"display_number", "0303"}}});
    o.rows.push_back({"adrbook", 4, {{"domain", "1"}, {"user", "2"}, {"first", "Jo"}, {"name", "Other"},
                                        {"number", "0304"}, {"display_number", "0304"}}});
    o.rows.push_back(
        {"adrbook", 5, {{"domain", "1"}, {"name", "Jonas"}, {"number", "0305"}, {"display_number", "0305"}}});
    start();
    std::string const want = "dn: CN=Anna Jones\ncn: Anna Jones\ntelephoneNumber: 42\n\n"
                             "dn: CN=Jo Personal\ncn: Jo Personal\ntelephoneNumber: 0301\n\n"
                             "dn: CN=Joan Shared\ncn: Joan Shared\ntelephoneNumber: 0302\n\n"
                             "dn: CN=Joe Smith\ncn: Joe Smith\ntelephoneNumber: 41\nmobileTelephoneNumber: 0170123\n\n"
                             "dn: CN=Johanna Adams\ncn: Johanna Adams\ntelephoneNumber: 43\n\n"
                             "dn: CN=Jonas\ncn: Jonas\ntelephoneNumber: 0305\n\n"
                             "dn: CN=Zed Jordan\ncn: Zed Jordan\ntelephoneNumber: 44\n\n";
    // The books are read in the background a few seconds after the start.
    clock_type::time_point const deadline = clock_type::now() + 40s;
    child_result r;
    for (bool first = true;; first = false) {
        if (!first)
            std::this_thread::sleep_for(200ms); // pacing between polls, not a synchronisation
        r = run_child(tool,
            {"-x", "-LLL", "-o", "ldif-wrap=no", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port), "-D",
                "localhost\\41", "-w", "pw-41-user", "-b", "", "cn=jo*"},
            d.dir(), 20s);
        if (!r.error.empty() || r.out.find("Jo Personal") != std::string::npos || clock_type::now() > deadline)
            break;
    }
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

TEST_F(Ajax, LdapWrongPasswordFailsAfterThePause)
{
    std::string const tool = find_program("ldapsearch");
    if (tool.empty())
        GTEST_FAIL() << test_support::missing_tool("ldapsearch");
    o.settings["web_failure_pause"] = ""; // the daemon's own 5 s
    start();
    clock_type::time_point const t = clock_type::now();
    child_result const r = run_child(tool,
        {"-x", "-LLL", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port), "-D", "localhost\\41", "-w", "wrong",
            "-b", "", "cn=jo*"},
        d.dir(), 20s);
    double const took = seconds_since(t);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out.find("dn:"), std::string::npos) << r.out;
    EXPECT_GE(took, 4.5);
}

TEST_F(Ajax, LdapRawMessages)
{
    start();
    tcp_client c;
    ASSERT_TRUE(c.connect(ldap_port));
    // An anonymous search finds nothing.
    ASSERT_TRUE(c.send(search_request("\x05", "")));
    ASSERT_TRUE(c.read_at_least(14, 5s));
    std::vector<ldap_answer> got = answers(c.received);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, 0x65);
    EXPECT_EQ(result_code(got[0].value), 0);

    // Message ID 200 (two bytes) comes back as sent; an abandon before it
    // gets no answer; the bind is split over two segments.
    c.received.clear();
    std::string const abandon = tlv(0x30, tlv(0x02, "\x07") + tlv(0x50, "\x03"));
    std::string const bind = bind_request(std::string("\x00\xC8", 2), "localhost\\41", "pw-41-user");
    ASSERT_TRUE(c.send(abandon + bind.substr(0, 5)));
    std::this_thread::sleep_for(50ms); // two segments, not a synchronisation
    ASSERT_TRUE(c.send(bind.substr(5) + search_request(std::string("\x01\x2C", 2), "jo")));
    ASSERT_TRUE(c.read_at_least(15, 5s));
    for (int i = 0; i < 20 && answers(c.received).size() < 6; i++)
        c.read_at_least(c.received.size() + 1, 500ms);
    got = answers(c.received);
    ASSERT_EQ(got.size(), 6u) << "bind, four entries, done";
    EXPECT_EQ(got[0].id, std::string("\x00\xC8", 2));
    EXPECT_EQ(got[0].op, 0x61);
    EXPECT_EQ(result_code(got[0].value), 0);
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_EQ(got[i].id, std::string("\x01\x2C", 2)) << i;
    EXPECT_EQ(got[5].op, 0x65);

    // A length of five bytes is refused: the connection ends.
    ASSERT_TRUE(c.send(std::string("\x30\x85\x01\x00\x00\x00\x00", 7)));
    EXPECT_TRUE(c.read_until_closed(5s));
}

// The dn lines of ldapsearch's output, one per line.
std::string dn_lines(std::string const& ldif)
{
    std::string out;
    size_t at = 0;
    while (at < ldif.size()) {
        size_t const end = ldif.find('\n', at);
        std::string const line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("dn:", 0) == 0)
            out += line + "\n";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

TEST_F(Ajax, LdapFiltersResultCodesAndEscapedNames)
{
    std::string const tool = find_program("ldapsearch");
    if (tool.empty())
        GTEST_FAIL() << test_support::missing_tool("ldapsearch");
    o.settings["web_failure_pause"] = "50";
    o.rows.push_back({"users", 6, {{"alias", "6"}, {"domain", "1"}, {"type", "extensions"}, {"id", "6"}}});
    o.rows.push_back({"user_alias", 6, {{"user", "6"}, {"domain", "1"}, {"name", "46"}, {"display", "46"}}});
    o.rows.push_back({"extensions", 6, {{"first_name", "Lee, Jr"}, {"display_name", "Stone+Co"}}});
    start();
    std::vector<std::string> const bound = {"-D", "localhost\\41", "-w", "pw-41-user"};
    struct row {
        char const* what;
        std::vector<std::string> credentials;
        std::string filter;
        int exit_code; // ldapsearch's is the result code
        std::string dns;
    } const rows[] = {
        {"wrong password", {"-D", "localhost\\41", "-w", "wrong"}, "(cn=*)", 49, ""},
        {"anonymous", {}, "(cn=*)", 0, ""},
        {"number", bound, "(telephoneNumber=42)", 0, "dn: CN=Anna Jones\n"},
        {"and, not, substrings", bound, "(&(cn=jo*)(!(telephoneNumber=41)))", 0,
            "dn: CN=Anna Jones\ndn: CN=Johanna Adams\ndn: CN=Zed Jordan\n"},
        {"present", bound, "(mobileTelephoneNumber=*)", 0, "dn: CN=Joe Smith\n"},
        {"or of given name and surname", bound, "(|(sn=Baker)(givenName=Zed))", 0,
            "dn: CN=Bob Baker\ndn: CN=Zed Jordan\n"},
        {"an attribute the directory lacks", bound, "(mail=joe@example.com)", 0, ""},
        {"a name with special characters", bound, "(cn=lee*)", 0, "dn: CN=Lee\\, Jr Stone\\+Co\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"-x", "-LLL", "-o", "ldif-wrap=no", "-H",
            "ldap://127.0.0.1:" + std::to_string(ldap_port), "-b", ""};
        args.insert(args.end(), r.credentials.begin(), r.credentials.end());
        args.push_back(r.filter);
        child_result const c = run_child(tool, args, d.dir(), 20s);
        ASSERT_TRUE(c.error.empty()) << c.error;
        EXPECT_EQ(c.exit_code, r.exit_code) << c.err;
        EXPECT_EQ(dn_lines(c.out), r.dns) << c.out;
    }
}

// Binds without a password prove nothing and cost nothing; a wrong password
// counts toward the black list of its source. Black-listed shows as a
// connection closed without an answer.
TEST_F(Ajax, LdapOnlyWrongPasswordsCountTowardTheBlackList)
{
    o.settings["blacklist_attempts"] = "4";
    o.settings["web_failure_pause"] = "20";
    start();
    std::string const source = "127.0.0.12";
    auto exchange = [&](std::string const& bytes, size_t answers_wanted) {
        tcp_client c;
        c.source = source;
        std::vector<ldap_answer> got;
        if (!c.connect(ldap_port) || !c.send(bytes))
            return got;
        while (answers(c.received).size() < answers_wanted && c.read_at_least(c.received.size() + 1, 5s)) {
        }
        return answers(c.received);
    };
    auto served = [&] { return exchange(search_request("\x09", "jo"), 1).size() == 1; };
    struct row {
        char const* what;
        std::string name, password;
        int times;
        int code;
        bool served_after;
    } const rows[] = {
        {"anonymous binds", "", "", 6, 0, true},
        {"a name without a password", "localhost\\41", "", 6, 53, true},
        {"three wrong passwords", "localhost\\42", "wrong", 3, 49, true},
        {"a fourth", "localhost\\42", "wrong", 1, 49, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string binds;
        for (int i = 0; i < r.times; i++)
            binds += bind_request(std::string(1, char(i + 1)), r.name, r.password);
        std::vector<ldap_answer> const got = exchange(binds, size_t(r.times));
        ASSERT_EQ(got.size(), size_t(r.times));
        for (ldap_answer const& a : got) {
            EXPECT_EQ(a.op, 0x61);
            EXPECT_EQ(result_code(a.value), r.code);
        }
        EXPECT_EQ(served(), r.served_after);
    }
}

} // namespace
