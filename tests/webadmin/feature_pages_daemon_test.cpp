// The pages of the account kinds other than the extension (hunt groups,
// auto attendants, agent groups, conference rooms, paging groups, IVR
// nodes, service flags, calling cards, park orbits), with the daemon's own
// pages: an administrator adds each kind, opens its page from the list,
// saves its fields through the real form and deletes it; the rows on disk
// show each step, and sessions of a user or of another domain change
// nothing.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"

using namespace test_support;
using test_text::has;

namespace {

namespace fs = std::filesystem;

// Domain 1 (localhost) holds 41 (its administrator), 42 (a user with a
// message) and the queue 650 with two calls today; domain 2 (other.test) holds 43, its
// administrator.
std::vector<table_row> feature_fixture_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
    };
    int const domain_of[] = {0, 1, 1, 2};
    for (int n = 1; n <= 3; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"password", "sip-" + name}};
        if (n != 2)
            ext.push_back({"admin", "true"});
        rows.push_back({"extensions", n, ext});
    }
    // The queue 650, whose agent 42 is.
    rows.push_back({"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
    rows.push_back({"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "650"}, {"display", "650"}}});
    rows.push_back({"acds", 1, {{"all_agents", "42"}, {"jump", "4?"}}});
    // Today's records of the queue 650: a caller whose name is markup that
    // 42 answered after 30 s, and one who hung up after 20 s of waiting.
    long long const now = std::time(nullptr);
    rows.push_back({"cdri", 1, {{"y", "acd"}, {"u", "4"}, {"e", "2"}, {"d", "1"},
                                   {"f", "\"<b>Eve</b>\" <sip:77@localhost>"}, {"t", "<sip:650@localhost>"},
                                   {"s", std::to_string(now - 94)}, {"di", "30000"}, {"dr", "4000"}, {"dt", "60000"}}});
    rows.push_back({"cdri", 2, {{"y", "acd"}, {"u", "4"}, {"d", "1"}, {"f", "<sip:78@localhost>"},
                                   {"t", "<sip:650@localhost>"}, {"s", std::to_string(now - 20)}, {"di", "20000"},
                                   {"r", "hw"}}});
    // A message in 42's mailbox.
    rows.push_back({"messages", 1, {{"user", "2"}, {"type", "vmail"}, {"new", "true"},
                                       {"start", std::to_string(now) + ".0"},
                                       {"filename", "recordings/msg1.wav"}}});
    return rows;
}

// One kind of account: its type table, its page, the number it gets, and
// the fields its form saves (column and value, each stored as sent).
struct kind {
    char const* type;
    char const* page;
    char const* number;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::vector<kind> const kinds = {
    {"hunts", "dom_hunt.htm", "600",
        {{"display", "Sales"}, {"st1_ext", "41 42"}, {"st1_dur", "15"}, {"st4_ext", "41"}, {"rec", "true"},
            {"flag", "650"}, {"night", "42"}}},
    {"attendants", "dom_att.htm", "601",
        {{"display", "Reception"}, {"operator", "41"}, {"timeout", "8"}, {"input_1", "1"}, {"code_1", "42"},
            {"input_9", "9"}, {"code_9", "600"}, {"verify", "true"}, {"first_lang", "de"}}},
    {"acds", "dom_acd.htm", "602",
        {{"display", "Support"}, {"all_agents", "41 42"}, {"algorithm", "idle"}, {"timeout", "120"},
            {"redirect", "41"}, {"readpos", "true"}, {"ringback", "false"}, {"jump", "4??"}}},
    {"conferences", "dom_conf.htm", "603", {{"name", "Board"}, {"type", "open"}, {"language", "de"}}},
    {"hoots", "dom_ptt.htm", "604", {{"display", "Hall"}, {"ext", "41 42"}, {"perm", "41"}, {"mode", "multicast"},
                                        {"ip", "239.0.0.1:5000"}}},
    {"ivrnodes", "dom_ivrnode.htm", "605", {{"display", "Menu"}, {"match", "1:41 2:42"}, {"timeout", "5"}}},
    {"srvflags", "dom_srvflag.htm", "606",
        {{"display", "Night"}, {"mode", "clock"}, {"mon", "08:00-12:00 13:00-17:00"}, {"sun", ""}, {"state", "true"},
            {"holiday", "12/25 1/1"}, {"allow_ext", "41"}}},
    {"callingcards", "dom_callcard.htm", "607", {{"block_cid", "true"}, {"intern", "false"}, {"balthres", "5"}}},
    {"orbits", "dom_orbit.htm", "608", {{"name", "Park"}, {"reminder", "90"}}},
};

class FeaturePages : public ::testing::Test {
protected:
    daemon_process d;
    std::map<std::string, std::string> cookie; // by role

    void SetUp() override
    {
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000";
        o.rows = feature_fixture_rows();
        ASSERT_TRUE(d.prepare()) << d.error;
        fs::create_directories(d.dir() + "/recordings");
        archive_support::put(d.dir() + "/recordings/msg1.wav", webadmin_test::wav());
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in(d,
            {{"dom1", "41", "pw-41", "domain"}, {"dom2", "43@other.test", "pw-43", "domain"},
                {"user", "42", "pw-42", "user"}});
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    // From an address that is not 127.0.0.1, which some checks exempt.
    http_answer post(std::string const& role, std::string const& page, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form("/" + page, cookie.at(role), f), std::chrono::seconds(15), false,
            "127.0.0.2");
    }
    http_answer get(std::string const& role, std::string const& path)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)), std::chrono::seconds(15), false, "127.0.0.2");
    }
    std::string row(std::string const& table, std::string const& id) const
    {
        return d.read_file(table + "/" + id + ".xml");
    }
    static std::string cell(std::string const& text, std::string const& column)
    {
        size_t const a = text.find("<" + column + ">");
        if (a == std::string::npos)
            return "(none)";
        size_t const b = text.find("</" + column + ">", a);
        return text.substr(a + column.size() + 2, b - a - column.size() - 2);
    }
    // The value a browser shows in a page's select: the option marked
    // selected, else the first.
    static std::string shown(std::string const& page, std::string const& name)
    {
        size_t const a = page.find("<select name=\"" + name + "\">");
        if (a == std::string::npos)
            return "(no select)";
        size_t const end = page.find("</select>", a);
        std::string first = "(none)";
        for (size_t at = page.find("<option value=\"", a); at < end; at = page.find("<option value=\"", at + 1)) {
            size_t const v = at + 15, close = page.find('>', v);
            std::string const value = page.substr(v, page.find('"', v) - v);
            if (first == "(none)")
                first = value;
            if (page.substr(v, close - v).find("selected") != std::string::npos)
                return value;
        }
        return first;
    }
    // A cell once it holds the value (or the deadline passed): what it holds.
    std::string cell_when(std::string const& table, std::string const& id, std::string const& column,
        std::string const& want) const
    {
        std::string value;
        eventually([&] { return (value = cell(row(table, id), column)) == want; });
        return value;
    }
    // The account a name is given to, once its rows are on disk.
    std::string account_of(std::string const& name) const
    {
        std::string account = "(none)";
        eventually([&] {
            std::string const alias = alias_of(name);
            return !alias.empty() && (account = cell(row("user_alias", alias), "user")) != "(none)";
        });
        return account;
    }
    // The alias row id of a name, or empty.
    std::string alias_of(std::string const& name) const
    {
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/user_alias", ec)) {
            std::string const text = d.read_file("user_alias/" + e.path().filename().string());
            if (has(text, "<name>" + name + "</name>"))
                return e.path().stem().string();
        }
        return std::string();
    }
};

} // namespace

TEST_F(FeaturePages, EveryKindIsAddedEditedAndDeletedFromItsPage)
{
    for (kind const& k : kinds) {
        SCOPED_TRACE(k.type);
        // Added through the form of the page "Add accounts".
        post("dom1", "dom_acclist.htm", {{"addacc", "Add"}, {"type", k.type}, {"account", k.number}});
        std::string alias, account, users_row;
        ASSERT_TRUE(eventually([&] {
            alias = alias_of(k.number);
            account = alias.empty() ? std::string() : cell(row("user_alias", alias), "user");
            users_row = account == "(none)" ? std::string() : row("users", account);
            return !alias.empty() && cell(users_row, "id") != "(none)";
        })) << "no account " << k.number << ": " << alias << " " << account << " " << users_row;
        ASSERT_EQ(cell(users_row, "type"), k.type);
        std::string const type_row = cell(users_row, "id");

        // The list links the account to its page, which opens with its form.
        std::string const link = std::string(k.page) + "?id=" + account;
        EXPECT_TRUE(has(get("dom1", "/dom_accounts.htm").body, "href=\"" + link + "\"")) << link;
        http_answer const form = get("dom1", "/" + link);
        EXPECT_TRUE(has(form.status, "200")) << form.status;
        EXPECT_TRUE(has(form.body, "name=\"editaccount\"")) << form.body;
        EXPECT_FALSE(has(form.body, "{ssi") || has(form.body, "{lng")) << form.body;
        for (auto const& [column, value] : k.fields)
            EXPECT_TRUE(has(form.body, "name=\"" + column + "\"")) << column;

        // Another domain's administrator and a user change nothing.
        form_fields_list foreign = {{"id", account}, {"editaccount", "Save"}};
        for (auto const& [column, value] : k.fields)
            foreign.push_back({column, "foreign"});
        post("dom2", "dom_index.htm", foreign);
        post("user", "usr_index.htm", foreign);
        EXPECT_FALSE(has(row(k.type, type_row), "foreign")) << row(k.type, type_row);
        EXPECT_TRUE(has(get("user", "/" + link).status, "403"));

        // Saved through the page's own form: each column as sent.
        form_fields_list fields = {{"id", account}, {"editaccount", "Save"}, {"alias_hint", "account_names:names"},
            {"account_names", std::string(k.number) + " 7" + k.number}};
        for (auto const& [column, value] : k.fields)
            fields.push_back({column, value});
        http_answer const saved = post("dom1", k.page, fields);
        EXPECT_TRUE(has(saved.redirect, "303")) << saved.redirect;
        std::string stored;
        eventually([&] {
            stored = row(k.type, type_row);
            for (auto const& [column, value] : k.fields)
                if (cell(stored, column) != (value.empty() ? "(none)" : value))
                    return false;
            return !alias_of(std::string("7") + k.number).empty();
        });
        for (auto const& [column, value] : k.fields)
            EXPECT_EQ(cell(stored, column), value.empty() ? "(none)" : value) << column << " in " << stored;
        EXPECT_FALSE(alias_of(std::string("7") + k.number).empty()) << "second name not given";

        // Deleted from the list (the new names are new alias rows): the list
        // no longer holds it.
        form_fields_list selected = {{"delete_selected", "Delete"}};
        for (std::string const& name : {std::string(k.number), std::string("7") + k.number})
            selected.push_back({std::string(k.type) + "_" + alias_of(name), "on"});
        post("dom1", "dom_accounts.htm", selected);
        EXPECT_FALSE(has(get("dom1", "/dom_accounts.htm").body, "href=\"" + link + "\"")) << link;
    }
    // Nor do the rows on disk, once the daemon has written them.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    for (kind const& k : kinds)
        EXPECT_TRUE(alias_of(k.number).empty()) << k.number << " still there";
}

// A value goes back into the page as text of its attribute; a conference
// room's PINs not at all: the form shows the mask, and the mask sent back
// keeps the PIN.
TEST_F(FeaturePages, ValuesAreEscapedAndPinsMasked)
{
    post("dom1", "dom_acclist.htm", {{"addacc", "Add"}, {"type", "hunts"}, {"account", "610"}});
    post("dom1", "dom_acclist.htm", {{"addacc", "Add"}, {"type", "conferences"}, {"account", "611"}});
    post("dom1", "dom_acclist.htm", {{"addacc", "Add"}, {"type", "attendants"}, {"account", "612"}});
    http_answer const added = post("dom1", "dom_acclist.htm", {{"addacc", "Add"}, {"type", "acds"}, {"account", "620"}});
    std::string const hunt = account_of("610");
    std::string const room = account_of("611");
    std::string const attendant = account_of("612");
    ASSERT_NE(hunt, "(none)");
    ASSERT_NE(room, "(none)");
    std::string const queue = account_of("620");
    ASSERT_NE(attendant, "(none)");
    ASSERT_NE(queue, "(none)") << added.status << " " << added.redirect;

    // A new account's form shows what the exchange does with the empty
    // value, so that saving it unchanged changes nothing: a hunt group
    // records as its domain sets, an attendant announces the extension, a
    // queue rings back.
    EXPECT_EQ(shown(get("dom1", "/dom_hunt.htm?id=" + hunt).body, "rec"), "");
    EXPECT_EQ(shown(get("dom1", "/dom_att.htm?id=" + attendant).body, "verify"), "true");
    EXPECT_EQ(shown(get("dom1", "/dom_acd.htm?id=" + queue).body, "ringback"), "true");

    post("dom1", "dom_hunt.htm", {{"id", hunt}, {"editaccount", "Save"}, {"display", "\"><script>x()</script>"}});
    std::string const page = get("dom1", "/dom_hunt.htm?id=" + hunt).body;
    EXPECT_FALSE(has(page, "<script>x()")) << page;
    EXPECT_TRUE(has(page, "&#62;&#60;script&#62;x()")) << page;

    std::string const room_row = cell(row("users", room), "id");
    post("dom1", "dom_conf.htm", {{"id", room}, {"editaccount", "Save"}, {"pin", "918273"}, {"upin", "546372"}});
    EXPECT_EQ(cell_when("conferences", room_row, "pin", "918273"), "918273");
    std::string const form = get("dom1", "/dom_conf.htm?id=" + room).body;
    EXPECT_FALSE(has(form, "918273") || has(form, "546372")) << form;
    EXPECT_TRUE(has(form, "name=\"pin\" value=\"********\"")) << form;
    post("dom1", "dom_conf.htm", {{"id", room}, {"editaccount", "Save"}, {"pin", "********"}, {"upin", "111222"}});
    EXPECT_EQ(cell_when("conferences", room_row, "upin", "111222"), "111222");
    EXPECT_EQ(cell(row("conferences", room_row), "pin"), "918273");
}

// In the portal a message plays in the page, and an agent logs in to his
// queues and out again; another domain's administrator cannot do it for him.
TEST_F(FeaturePages, ThePortalPlaysMessagesAndLogsAgentsInAndOut)
{
    std::string const mailbox = get("user", "/pac_mailbox.htm").body;
    EXPECT_TRUE(has(mailbox, "<audio controls preload=\"none\" src=\"message.wav?msg=1\" aria-label=\"Play the message\">"))
        << mailbox;

    auto agents = [this] { return cell(row("acds", "1"), "agents"); };
    auto state = [this] {
        std::string const page = get("user", "/pac_user.htm").body;
        size_t const a = page.find("id=\"agent_state\">");
        return a == std::string::npos ? std::string("(none)") : page.substr(a + 18, page.find("</p>", a) - a - 18);
    };
    EXPECT_TRUE(has(state(), "logged out.")) << state();

    post("dom2", "dom_index.htm", {{"id", "2"}, {"agentlogin", "Log in"}});
    EXPECT_FALSE(has(agents(), "42")) << agents();

    http_answer const in = post("user", "pac_user.htm", {{"agentlogin", "Log in"}});
    EXPECT_TRUE(has(in.redirect, "303")) << in.redirect;
    EXPECT_EQ(cell_when("acds", "1", "agents", "42"), "42");
    EXPECT_TRUE(has(state(), "logged in.")) << state();

    post("user", "pac_user.htm", {{"agentlogout", "Log out"}});
    eventually([&] { return !has(agents(), "42"); });
    EXPECT_FALSE(has(agents(), "42")) << agents();
    EXPECT_TRUE(has(state(), "logged out.")) << state();
}

// The queue's page shows the day's figures and agents, as the wall board
// builds them, the calls waiting now and the last calls; the caller's
// markup stays text; another domain's administrator and a user see none.
TEST_F(FeaturePages, TheQueuePageShowsTheDaysFigures)
{
    // The records load after the start: the page shows them once they are in.
    auto figure = [](std::string const& page, std::string const& id) {
        size_t const a = page.find("id=\"" + id + "\">");
        return a == std::string::npos ? std::string("(none)")
                                      : page.substr(a + id.size() + 6, page.find("</dd>", a) - a - id.size() - 6);
    };
    std::string page;
    for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         figure(page, "acd_total") != "2" && std::chrono::steady_clock::now() < until;)
        page = get("dom1", "/dom_acd.htm?id=4").body;
    struct expected {
        char const* id;
        char const* value;
    };
    for (expected const& e : std::vector<expected> {{"acd_total", "2"}, {"acd_completed", "1"},
             {"acd_hangup_waiting", "1"}, {"acd_hangup_ringing", "0"}, {"acd_redirect_waiting", "0"},
             {"acd_avg_wait", "00:30"}, {"acd_avg_ring", "00:04"}, {"acd_avg_talk", "01:00"}, {"acd_total_talk", "01:00"}})
        EXPECT_EQ(figure(page, e.id), e.value) << e.id << "\n" << page;
    // The agent's row: his name and one call of a minute.
    size_t const agents = page.find("id=\"acd_agents\"");
    ASSERT_NE(agents, std::string::npos) << page;
    std::string const rows = page.substr(agents, page.find("</table>", agents) - agents);
    EXPECT_TRUE(has(rows, "<td class=\"cText\">42</td>")) << rows;
    EXPECT_TRUE(has(rows, "<td class=\"cText\">1</td><td class=\"cText\">01:00</td>")) << rows;
    // The last calls: the caller's name as text.
    EXPECT_FALSE(has(page, "<b>Eve")) << page;
    EXPECT_TRUE(has(page, "&lt;b&gt;Eve") || has(page, "&#60;b&#62;Eve")) << page;
    EXPECT_FALSE(has(page, "{ssi") || has(page, "{lng")) << page;

    // A value from the request does not stand in for a figure, nor markup
    // in its place.
    std::string const forged = get("dom1", "/dom_acd.htm?id=4&total_calls=%3Cscript%3E").body;
    EXPECT_EQ(figure(forged, "acd_total"), "2") << forged;

    // The same queue asked for by another domain's administrator or a user:
    // refused as a page.
    http_answer const foreign = get("dom2", "/dom_acd.htm?id=4");
    EXPECT_FALSE(has(foreign.body, "Eve") || has(foreign.body, "<td class=\"cText\">42</td>")) << foreign.body;
    EXPECT_TRUE(has(foreign.status, " 403 ")) << foreign.status;
    EXPECT_FALSE(has(get("user", "/dom_acd.htm?id=4").body, "Eve"));
}

// The mailbox choices of an extension's page are the ones the mailbox acts
// on: saved through the form, each stays selected.
TEST_F(FeaturePages, TheMailboxChoicesAreTheOnesTheMailboxKnows)
{
    auto options = [](std::string const& page, std::string const& name) {
        std::vector<std::string> values;
        size_t const a = page.find("<select name=\"" + name + "\">");
        if (a == std::string::npos)
            return values;
        size_t const end = page.find("</select>", a);
        for (size_t at = page.find("<option value=\"", a); at < end; at = page.find("<option value=\"", at + 1))
            values.push_back(page.substr(at + 15, page.find('"', at + 15) - at - 15));
        return values;
    };
    std::string const page = get("dom1", "/dom_ext.htm?id=2").body;
    EXPECT_EQ(options(page, "email_vmail"), (std::vector<std::string> {"none", "attach", "plain"})) << page;
    EXPECT_EQ(options(page, "vmail_option"), (std::vector<std::string> {"keep", "read", "delete"})) << page;
    struct choice {
        char const* email_vmail;
        char const* vmail_option;
    };
    for (choice const& c : std::vector<choice> {{"attach", "read"}, {"plain", "delete"}, {"none", "keep"}}) {
        post("dom1", "dom_ext.htm",
            {{"id", "2"}, {"editaccount", "Save"}, {"email_vmail", c.email_vmail}, {"vmail_option", c.vmail_option}});
        EXPECT_EQ(cell_when("extensions", "2", "vmail_option", c.vmail_option), c.vmail_option);
        std::string const stored = row("extensions", "2");
        EXPECT_EQ(cell(stored, "email_vmail"), c.email_vmail) << stored;
        EXPECT_EQ(cell(stored, "vmail_option"), c.vmail_option) << stored;
        std::string const shown_page = get("dom1", "/dom_ext.htm?id=2").body;
        EXPECT_EQ(shown(shown_page, "email_vmail"), c.email_vmail);
        EXPECT_EQ(shown(shown_page, "vmail_option"), c.vmail_option);
    }
}
