// The account forms, the CSV import and export, and the lists of the domain
// and account pages, against the running daemon over HTTP with sessions of
// every type. Effects are read from the rows on disk and from the pages.

#include <time.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"

using namespace test_support;
using webadmin_test::page_of;

namespace {

namespace fs = std::filesystem;

using test_text::has;

// A registration's expiry on the wall clock, seconds from now, in its row
// form: the daemon moves it onto its own clock when it starts.
std::string wall_clock_in(int seconds) { return std::to_string(time(nullptr) + seconds) + ".0"; }

// An attribute-escaped text as it was.
std::string unescape(std::string text)
{
    for (auto const& [from, to] : std::vector<std::pair<std::string, std::string>> {
             {"&#34;", "\""}, {"&#60;", "<"}, {"&#62;", ">"}, {"&#39;", "'"}, {"&#38;", "&"}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    return text;
}

// Domain 1 (localhost) holds 41, 42, 44, 46; domain 2 (other.test) 43, 45.
// Account n has alias, users and extensions row n, name 40 + n. 41 and 43
// administer their domains, 42 is a user. Account 4 has three bindings:
// one expired, one without expiry, one far ahead whose device reports a
// hostile web address and user agent.
std::vector<table_row> fixture_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
        {"domain_alias", 3, {{"domain", "2"}, {"name", "other-alias.test"}}},
        {"dial_plan", 1, {{"domain", "2"}, {"name", "plan-two"}}},
        {"dial_plan", 2, {{"domain", "1"}, {"name", "plan-one"}}},
        {"registrations", 1,
            {{"domain", "1"}, {"fuser", "4"}, {"tuser", "4"}, {"contact", "sip:expired@192.0.2.9"},
                {"date", "0100000000000000"}, {"ad", wall_clock_in(4)}}},
        {"registrations", 2, {{"domain", "1"}, {"fuser", "4"}, {"tuser", "4"}, {"contact", "sip:static@192.0.2.10"}}},
        {"registrations", 3,
            {{"domain", "1"}, {"fuser", "4"}, {"tuser", "4"}, {"contact", "sip:ahead@192.0.2.11"},
                {"date", "0100000000000000"}, {"ad", wall_clock_in(3600)}, {"user_agent", "<script>ua</script>"},
                {"www", "http://192.0.2.11/\"><script>x</script>"}}},
    };
    // A CO line of domain 1 still naming a call leg that is long gone.
    // 44's mailbox: one new message; a recorded call is no message.
    std::string const now = std::to_string(std::time(nullptr)) + ".0";
    rows.push_back({"messages", 1, {{"user", "4"}, {"type", "vmail"}, {"new", "true"}, {"start", now},
        {"filename", "recordings/msg1.wav"}}});
    rows.push_back({"messages", 2, {{"user", "4"}, {"type", "rec"}, {"new", "false"}, {"start", now},
        {"filename", "recordings/msg2.wav"}}});
    rows.push_back({"trunks", 1, {{"domain", "1"}, {"name", "Carrier <b>"}}});
    rows.push_back({"colines", 1, {{"trunk", "1"}, {"leg", "999"}}});
    rows.push_back({"users", 7, {{"alias", "7"}, {"domain", "1"}, {"type", "colines"}, {"id", "1"}}});
    rows.push_back({"user_alias", 7, {{"user", "7"}, {"domain", "1"}, {"name", "90"}, {"display", "90"}}});
    int const domain_of[] = {0, 1, 1, 2, 1, 2, 1};
    for (int n = 1; n <= 6; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"password", "sip-" + name}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        rows.push_back({"extensions", n, ext});
    }
    return rows;
}

// Pages with the tags under test; the actions answer with any page.
std::map<std::string, std::string> const test_pages = {
    {"reg_index.htm", "<html>reg_index{ssi form_token}</html>"},
    {"dom_index.htm", "<html>dom_index{ssi form_token}</html>"},
    {"usr_index.htm", "<html>usr_index{ssi form_token}</html>"},
    {"usr_monitor.htm", "<html>usr_monitor{ssi form_token}</html>"},
    {"dom_list.htm",
        "<table><!--{ssi user_list extensions dom_ext.htm ext hunts dom_hunt.htm hunt colines dom_line.htm line}--></table>"
        "<nav><!--{ssi accounts_nav all}--></nav>"},
    {"dom_ext.htm",
        "<input name=\"password\" value=\"<!--{ssi dbval extensions:password}-->\">"
        "<!--{ssi registrations Contact Agent Left Event Account}-->"},
    {"dom_csvpage.htm", "<textarea><!--{ssi list_users extensions Extension hunts Hunt}--></textarea>"},
    {"reg_dom.htm", "<table><!--{ssi domain_list reg_edit_domain.htm reg_edit_domain.htm}--></table>"},
};

class AccountForms : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie; // by role

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["ani_dom_admin"] = "false";
        o.settings["max_regs"] = "10";
        o.settings["usr_change_cfnat"] = "false";
        o.rows = fixture_rows();
    }
    void start_and_log_in()
    {
        ASSERT_TRUE(d.prepare()) << d.error;
        for (auto const& [page, text] : test_pages)
            archive_support::put(d.dir() + "/html/" + page, text);
        fs::create_directories(d.dir() + "/recordings");
        for (char const* f : {"name4.wav", "name2.wav", "msg1.wav", "msg2.wav"})
            archive_support::put(d.dir() + "/recordings/" + f, "RIFF");
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    http_answer send(std::string const& role, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form(page_of(role), cookie.at(role), f));
    }
    http_answer get(std::string const& role, std::string const& path)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)));
    }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    std::vector<std::string> rows_with(std::string const& table, std::string const& text) const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/" + table, ec)) {
            std::string const name = e.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".xml" && name[0] >= '0' && name[0] <= '9' &&
                has(archive_support::slurp(e.path().string()), text))
                found.push_back(name);
        }
        return found;
    }
    // The users row of the account whose alias row holds the name.
    std::string account_of(std::string const& name) const
    {
        std::vector<std::string> const alias = rows_with("user_alias", "<name>" + name + "</name>");
        if (alias.size() != 1)
            return std::string();
        std::string const text = d.read_file("user_alias/" + alias[0]);
        size_t const a = text.find("<user>") + 6;
        return row("users", std::stoi(text.substr(a, text.find('<', a) - a)));
    }
};

std::string tiny_wav() { return webadmin_test::wav(1, 8000, 4); }

// One form posted by a role, and why.
struct post {
    char const* what;
    char const* role;
    form_fields_list form;
};

} // namespace

// The welcome mail: for an extension added in a domain that keeps it on,
// and on request for an account of the session's own domain. It carries a
// link to choose the web password, never the password: the link's page
// sets it once, from any address, and is dead afterwards.
TEST_F(AccountForms, WelcomeMails)
{
    char dir[] = "/tmp/tolmund-welcome-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    smtp_sink sink;
    ASSERT_TRUE(sink.start(dir)) << sink.error;
    sink.point_at_me(o.settings);
    o.settings["email_global"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    o.settings["c2d_root"] = "https://pbx.example.com";
    for (table_row& r : o.rows) {
        if (r.table == "domains" && r.id == 2)
            r.columns.push_back({"welcome_email", "false"});
        if (r.table == "extensions" && r.id == 4)
            r.columns.push_back({"email_address", "e4@example.com"});
    }
    start_and_log_in();
    // Those that mail nothing first: the last one's mail ends the wait.
    std::vector<post> const posts = {
        {"a domain that keeps it off", "dom2",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "64"}, {"pass_web1", "w64"},
                {"email1", "n64@example.com"}}},
        {"another domain's account", "dom2", {{"id", "4"}, {"welcome", "x"}}},
        {"a new extension", "dom1",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "63"}, {"pass_web1", "w<63>"},
                {"email1", "n63@example.com"}}},
        {"on request", "dom1", {{"id", "4"}, {"welcome", "x"}}},
    };
    for (post const& p : posts) {
        http_answer const a = send(p.role, p.form);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << p.what << "\n" << a.head;
    }
    std::string const link_start = "href=\"https://pbx.example.com/set_password?t=";
    std::map<std::string, std::string> token; // by recipient
    for (char const* to : {"n63@example.com", "e4@example.com"}) {
        std::string const raw = sink.wait_for(to);
        ASSERT_FALSE(raw.empty()) << to << "\n" << d.output();
        parsed_mail const m = parse_mail(raw);
        ASSERT_TRUE(m.error.empty()) << m.error;
        EXPECT_EQ(m.defects, 0);
        EXPECT_EQ(m.subject.rfind("Welcome, ", 0), 0u) << m.subject;
        ASSERT_EQ(m.parts.size(), 1u);
        std::string const& body = m.parts[0].bytes;
        for (char const* secret : {"w&#60;63&#62;", "w<63>", "pw-44", "sip-44"})
            EXPECT_FALSE(has(body, secret)) << secret << "\n" << body;
        EXPECT_TRUE(has(body, "href=\"https://pbx.example.com\"")) << body;
        size_t const at = body.find(link_start);
        ASSERT_NE(at, std::string::npos) << body;
        token[to] = body.substr(at + link_start.size(), 32);
        EXPECT_EQ(body[at + link_start.size() + 32], '"') << body;
    }
    for (std::string const& m : sink.messages())
        EXPECT_FALSE(has(m, "n64@example.com")) << m;
    EXPECT_EQ(sink.messages().size(), 2u);
    // The disk keeps no token, only what it cannot be made from.
    std::string const links = d.read_file("password_links.txt");
    for (auto const& [to, t] : token)
        EXPECT_FALSE(has(links, t)) << links;

    // The link is followed from another machine, without a session.
    std::string const from = "127.0.0.2";
    auto ask = [&](std::string const& request) {
        return http_ask(d.http_port, request, std::chrono::milliseconds(15000), false, from);
    };
    std::string const t = token["e4@example.com"];
    // 63's token with its last character changed (to one it does not have:
    // one token in the alphabet's size ends in any given character).
    std::string forged = token["n63@example.com"];
    ASSERT_EQ(forged.size(), 32u);
    forged.back() = forged.back() == 'x' ? 'y' : 'x';
    http_answer a = ask(http_get("/set_password?t=" + t));
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    EXPECT_TRUE(has(a.body, "name=\"t\" value=\"" + t + "\"")) << a.body;
    struct step {
        char const* what;
        std::string token, pass1, pass2, says;
        char const* stored; // 44's web password on disk afterwards
    } const steps[] = {
        {"a pair that differs changes nothing", t, "Chosen-44", "Chosen-45", "not the same", "pw-44"},
        {"an empty pair neither", t, "", "", "not the same", "pw-44"},
        {"another account's token is no way into 44", forged, "Evil", "Evil", "not valid", "pw-44"},
        {"a pair too short neither", t, "ab-44", "ab-44", "too short", "pw-44"},
        {"the pair sets it", t, "Chosen<44>", "Chosen<44>", "password is set", "Chosen&lt;44&gt;"},
        {"the link works once", t, "Again-44", "Again-44", "not valid", "Chosen&lt;44&gt;"},
    };
    for (step const& s : steps) {
        a = ask(http_post_form("/set_password", "", {{"t", s.token}, {"pass1", s.pass1}, {"pass2", s.pass2}}));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << s.what << "\n" << a.head;
        EXPECT_TRUE(has(a.body, s.says)) << s.what << "\n" << a.body;
        bool const stored = eventually([&] { return has(row("extensions", 4), s.stored); });
        EXPECT_TRUE(stored) << s.what << "\n" << row("extensions", 4);
    }
    // The chosen password logs in; the other link still works for its own.
    EXPECT_EQ(http_session(d.http_port, "44", "Chosen<44>", "user").size(), 20u);
    a = ask(http_get("/set_password?t=" + token["n63@example.com"]));
    EXPECT_TRUE(has(a.body, "name=\"pass1\"")) << a.body;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(AccountForms, PostsBySessionType)
{
    start_and_log_in();
    std::vector<post> const posts = {
        {"a domain admin edits an account of its domain; protected columns stay", "dom1",
            {{"id", "4"}, {"editaccount", "Save"}, {"first_name", "Dora"}, {"users:domain:id", "2"},
                {"users:type:id", "hunts"}, {"users:id:id", "9"}, {"users:credit:id", "100"},
                {"domains:name:domain", "evil.test"}, {"users:ani:id", "5551"}, {"max_regs", "50"},
                {"extensions:cfb:id", "4444"}, {"password", "********"}, {"users:dial_plan:id", "1"}}},
        {"another domain's account is not opened", "dom2", {{"id", "4"}, {"editaccount", "Save"}, {"first_name", "Cross"}}},
        {"the administrator sets the limit, the caller id and a fresh EPID", "admin",
            {{"gotodomain", "1"}}},
        {"", "admin",
            {{"id", "6"}, {"editaccount", "Save"}, {"max_regs", "50"}, {"users:ani:id", "5556"},
                {"users:epid:id", "*"}, {"users:dial_plan:id", "2"}}},
        {"a user changes his own allowed columns only", "user",
            {{"id", "2"}, {"editaccount", "Save"}, {"web_pass", "new-web"}, {"web_pass_again", "new-web"},
                {"first_name", "Hacker"},
                {"cfa", "49"}, {"users:dial_plan:id", "2"}, {"mb_enable", "false"}}},
        {"a user opens no other account", "user", {{"id", "4"}, {"editaccount", "Save"}, {"intercom", "stolen"}}},
        {"a console user neither", "console", {{"editaccount", "Save"}, {"first_name", "Console"}}},
        {"a user adds no account", "user", {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "77"}}},
        {"ten at a time: rows 1 and 3", "dom1",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "60"}, {"first_name1", "Sixty"},
                {"pass_sip1", "s60"}, {"pass_web1", "w60"}, {"account3", "62/6200"}, {"pnp", "temp"},
                {"dialplan", "1"}}},
        {"hunt groups by name", "dom1", {{"addacc", "Add"}, {"type", "hunts"}, {"account", "70 71"}}},
        {"deletewav outside the folder", "dom1", {{"id", "4"}, {"deletewav", "x"}, {"file", "../pbx.xml"}}},
        {"deletewav of another account's prompt", "dom1", {{"id", "4"}, {"deletewav", "x"}, {"file", "name2.wav"}}},
        {"deletewav of its own", "dom1", {{"id", "4"}, {"deletewav", "x"}, {"file", "name4.wav"}}},
        {"an unticked check box gets the default", "dom1",
            {{"id", "4"}, {"editaccount", "Save"}, {"check_hint", "false dnd callwaiting"}, {"callwaiting", "true"}}},
        {"a picture that is no image", "dom1",
            {{"id", "4"}, {"editaccount", "Save"}, {"image_hint", "pic:picture:img"}, {"pic", "<svg onload=x>"}}},
        {"a typed picture path outside the recordings", "dom1",
            {{"id", "4"}, {"editaccount", "Save"}, {"picture", "/etc/passwd"}}},
        {"the administrator's picture", "admin",
            {{"id", "6"}, {"editaccount", "Save"}, {"image_hint", "pic:picture:img"},
                {"pic", std::string("\x89PNG\r\n\x1a\n") + std::string(16, 'x')}}},
        {"a greeting prefix that leaves the folder", "dom1",
            {{"id", "4"}, {"editaccount", "Save"}, {"wav_hint", "greet:personal:../../x"}, {"greet", tiny_wav()}}},
    };
    for (post const& p : posts) {
        http_answer const a = send(p.role, p.form);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << p.what << "\n" << a.head;
    }
    // Uploads: a WAV file is stored, anything else is not.
    std::string const boundary = "b0undary";
    http_answer const up = http_ask(d.http_port,
        http_post("/dom_index.htm", cookie.at("dom1"), "multipart/form-data; boundary=" + boundary,
            multipart_body(boundary,
                {{"id", "4"}, {"editfiles", "Save"}, {"personal1", tiny_wav(), "p.wav"},
                    {"name", "<html>not audio</html>", "n.wav"}})));
    EXPECT_EQ(up.status, "HTTP/1.1 200 Ok") << up.head;
    EXPECT_TRUE(fs::exists(d.dir() + "/recordings/personal4-1.wav"));
    EXPECT_FALSE(fs::exists(d.dir() + "/recordings/name4.wav")) << "deleted, and the text was not stored";
    EXPECT_TRUE(fs::exists(d.dir() + "/recordings/name2.wav"));
    EXPECT_TRUE(fs::exists(d.dir() + "/pbx.xml"));
    EXPECT_FALSE(fs::exists(d.dir() + "/recordings/img4.bmp"));
    EXPECT_TRUE(fs::exists(d.dir() + "/recordings/img6.bmp"));

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const u4 = row("users", 4), e4 = row("extensions", 4), u6 = row("users", 6), e6 = row("extensions", 6);
    std::string const u2 = row("users", 2), e2 = row("extensions", 2), dom1 = row("domains", 1);
    struct expect {
        char const* what;
        std::string const& text;
        char const* part;
        bool present;
    };
    expect const expects[] = {
        {"first name by the domain admin", e4, "<first_name>Dora</first_name>", true},
        {"the uploaded greeting noted in the account", e4, "1</personal_greetings>", true},
        {"the account stays in its domain", u4, "<domain>1</domain>", true},
        {"and keeps its type", u4, "<type>extensions</type>", true},
        {"and its row", u4, "<id>4</id>", true},
        {"no credit from an account form", u4, "<credit>", false},
        {"no domain column from an account form", dom1, "evil.test", false},
        {"no caller id by a domain admin under ani_dom_admin false", u4, "5551", false},
        {"no limit above the system's by a domain admin", e4, "<max_regs>", false},
        {"two-part name of the type table", e4, "<cfb>4444</cfb>", true},
        {"the mask leaves the SIP password", e4, "<password>sip-44</password>", true},
        {"no dial plan of another domain", u4, "<dial_plan>", false},
        {"nothing from another domain's admin", e4, "Cross", false},
        {"the limit by the administrator", e6, "<max_regs>50</max_regs>", true},
        {"caller id by the administrator", u6, "<ani>5556</ani>", true},
        {"a fresh EPID", u6, "<epid>", true},
        {"the domain's dial plan", u6, "<dial_plan>2</dial_plan>", true},
        {"a user's web password", e2, "<web_pass>new-web</web_pass>", true},
        {"a user's mailbox switch", e2, "<mb_enable>false</mb_enable>", true},
        {"no first name by a user", e2, "Hacker", false},
        {"no forwarding under usr_change_cfnat false", e2, "<cfa>", false},
        {"no users column by a user", u2, "<dial_plan>", false},
        {"the user's other post went to his own account", e4, "stolen", false},
        {"nothing by a console user", e2, "Console", false},
        {"the unticked box", e4, "<dnd>false</dnd>", true},
        {"no picture from a text", e4, "<picture>", false},
        {"a picture from an image", e6, "<picture>http://{x-pre-http}/images/img6.bmp</picture>", true},
    };
    for (expect const& e : expects)
        EXPECT_EQ(has(e.text, e.part), e.present) << e.what << "\n" << e.text;
    EXPECT_FALSE(has(u6, "<epid>*</epid>")) << u6;
    EXPECT_TRUE(rows_with("user_alias", "<name>77</name>").empty());
    std::string const a60 = account_of("60");
    ASSERT_FALSE(a60.empty());
    EXPECT_TRUE(has(a60, "<domain>1</domain>")) << a60;
    EXPECT_FALSE(has(a60, "<dial_plan>1</dial_plan>")) << "a plan of domain 2: " << a60;
    EXPECT_EQ(rows_with("extensions", "<password>s60</password>").size(), 1u);
    EXPECT_EQ(rows_with("extensions", "<first_name>Sixty</first_name>").size(), 1u);
    EXPECT_EQ(rows_with("extensions", "<mac>?</mac>").size(), 2u);
    EXPECT_FALSE(account_of("62").empty());
    // Row 3 came without a SIP password: it got a drawn one.
    EXPECT_TRUE(rows_with("extensions", "<password></password>").empty());
    EXPECT_EQ(rows_with("extensions", "<password>").size(), 6u + 2u);
    EXPECT_FALSE(account_of("6200").empty());
    EXPECT_TRUE(account_of("61").empty());
    EXPECT_TRUE(has(account_of("70"), "<type>hunts</type>"));
    EXPECT_TRUE(has(account_of("71"), "<type>hunts</type>"));
    // Nothing of the greeting prefix that leaves the folder (the column of
    // the greetings uploaded is personal_greetings).
    EXPECT_TRUE(rows_with("extensions", "<greet").empty());
    EXPECT_TRUE(rows_with("extensions", "../x").empty());
}

TEST_F(AccountForms, CsvCreateUpdateExport)
{
    start_and_log_in();
    http_answer a = send("dom1",
        {{"addacc", "Add"}, {"type", ""},
            {"csv", "type;alias;first_name;dial_plan;credit;domain;profile\r\n"
                    "extensions;80 8080;\"An;na\";plan-one;99;2;none\r\n"
                    "extensions;81;Bo;plan-two;;;\r\n"
                    "hunts;\"82\";;;;;\r\n"
                    "extensions;   ;Nobody;;;;\r\n"}});
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    a = send("dom1",
        {{"addacc", "Add"}, {"type", "modify"},
            {"csv1", "type,alias,first_name,display_name\n"
                     "extensions,80 99 45,Anne,\"Smith; Jr\"\n"
                     "hunts,46,Wrong,Type\n"}});
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    // The export of the domain, as the page shows it (escaped for HTML).
    http_answer const page = get("dom1", "/dom_csvpage.htm");
    ASSERT_EQ(page.status, "HTTP/1.1 200 Ok") << page.head;
    std::string const csv = unescape(page.body);
    EXPECT_TRUE(has(csv, "41;41;Extension;\"\";\"\"\r\n")) << csv;
    EXPECT_TRUE(has(csv, "80;\"Anne Smith; Jr\";Extension;\"\";\"")) << csv;
    EXPECT_TRUE(has(csv, "82;")) << csv;
    EXPECT_FALSE(has(csv, "43;")) << "another domain's account: " << csv;
    // Padded keys: numbers in numeric order.
    EXPECT_LT(csv.find("46;"), csv.find("80;"));
    EXPECT_LT(csv.find("80;"), csv.find("8080") == std::string::npos ? csv.size() : csv.size());
    // Another domain's admin exports only its own.
    http_answer const other = get("dom2", "/dom_csvpage.htm");
    EXPECT_TRUE(has(other.body, "43;")) << other.body;
    EXPECT_FALSE(has(other.body, "80;")) << other.body;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const u80 = account_of("80");
    ASSERT_FALSE(u80.empty());
    EXPECT_TRUE(has(u80, "<domain>1</domain>")) << u80;
    EXPECT_TRUE(has(u80, "<dial_plan>2</dial_plan>")) << u80;
    EXPECT_FALSE(has(u80, "<credit>")) << u80;
    EXPECT_TRUE(has(u80, "<epid>")) << u80;
    EXPECT_FALSE(account_of("8080").empty());
    EXPECT_EQ(rows_with("extensions", "<first_name>Anne</first_name>").size(), 1u);
    EXPECT_EQ(rows_with("extensions", "An;na").size(), 0u) << "updated";
    EXPECT_TRUE(has(account_of("81"), "<dial_plan>0</dial_plan>")) << "a plan of domain 2 is not found";
    EXPECT_TRUE(has(account_of("82"), "<type>hunts</type>"));
    EXPECT_TRUE(rows_with("extensions", "Nobody").empty());
    // 45 is domain 2's, 46 is no hunt group: neither changes.
    EXPECT_FALSE(has(row("extensions", 5), "Anne"));
    EXPECT_FALSE(has(row("extensions", 6), "Wrong"));
    EXPECT_TRUE(rows_with("hunts", "Wrong").empty());
}

TEST_F(AccountForms, ListsRegistrationsAndDomains)
{
    start_and_log_in();
    // The extension page: the password masked, the expired binding gone.
    http_answer const ext = get("dom1", "/dom_ext.htm?id=4");
    ASSERT_EQ(ext.status, "HTTP/1.1 200 Ok") << ext.head;
    EXPECT_TRUE(has(ext.body, "value=\"********\"")) << ext.body;
    EXPECT_FALSE(has(ext.body, "sip-44")) << ext.body;
    EXPECT_TRUE(has(ext.body, "<table id=\"reg_table\">")) << ext.body;
    EXPECT_TRUE(has(ext.body, "sip:static@192.0.2.10")) << ext.body;
    EXPECT_TRUE(has(ext.body, "sip:ahead@192.0.2.11")) << ext.body;
    EXPECT_TRUE(has(ext.body, "&#60;script&#62;ua")) << ext.body;
    EXPECT_FALSE(has(ext.body, "<script>")) << ext.body;
    EXPECT_TRUE(has(ext.body, "<tr class=\"header5Text\"><td>Event</td><td>Account</td><td>Contact</td>"))
        << ext.body;
    EXPECT_FALSE(has(ext.body, "&#60;sip:")) << ext.body;
    // Another domain's admin sees no table of this account.
    EXPECT_FALSE(has(get("dom2", "/dom_ext.htm?id=4").body, "reg_table"));

    // The short binding runs out while the daemon runs: the table drops it.
    std::string body;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        body = get("dom1", "/dom_ext.htm?id=4").body;
    } while (has(body, "expired@") && std::chrono::steady_clock::now() < deadline &&
        (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
    EXPECT_FALSE(has(body, "expired@")) << body;
    EXPECT_TRUE(has(body, "sip:ahead@")) << body;
    // The account list: every account of the domain, escaped, with links.
    http_answer const list = get("dom1", "/dom_list.htm?view_type=all");
    ASSERT_EQ(list.status, "HTTP/1.1 200 Ok") << list.head;
    for (char const* name : {"41", "42", "44", "46"})
        EXPECT_TRUE(has(list.body, std::string("<td>") + name)) << name << "\n" << list.body;
    EXPECT_FALSE(has(list.body, "<td>43")) << list.body;
    EXPECT_TRUE(has(list.body, "<input type=\"checkbox\" name=extensions_4 />")) << list.body;
    EXPECT_TRUE(has(list.body, "<a href=\"dom_ext.htm?id=4\">")) << list.body;
    EXPECT_TRUE(has(list.body, "2 Reg.")) << list.body;
    EXPECT_TRUE(has(list.body, "</a>), 1/0 Msg")) << list.body;
    EXPECT_FALSE(has(list.body, "<script>")) << list.body;
    EXPECT_FALSE(has(list.body, "\"><script")) << list.body;
    EXPECT_TRUE(has(list.body, "<td>41*</td>")) << list.body;
    // Only the registered.
    http_answer const reg = get("dom1", "/dom_list.htm?view_type=r_extensions");
    EXPECT_TRUE(has(reg.body, "<td>44")) << reg.body;
    EXPECT_FALSE(has(reg.body, "<td>42")) << reg.body;
    http_answer const unreg = get("dom1", "/dom_list.htm?view_type=u_extensions");
    EXPECT_FALSE(has(unreg.body, "<td>44")) << unreg.body;
    EXPECT_TRUE(has(unreg.body, "<td>42")) << unreg.body;
    EXPECT_FALSE(has(get("dom1", "/dom_list.htm?view_type=extensions").body, "<td>4")) << "lists nothing";
    // The CO line: its trunk's name escaped, the stale leg cleared.
    EXPECT_TRUE(has(list.body, "line (Carrier &#60;b&#62;)")) << list.body;
    EXPECT_FALSE(has(list.body, "<nav><a")) << "one page only: " << list.body;

    // Paging: 30 hunt groups more make two pages of 25.
    std::string numbers;
    for (int n = 501; n <= 530; n++)
        numbers += std::to_string(n) + " ";
    EXPECT_EQ(send("dom1", {{"addacc", "Add"}, {"type", "hunts"}, {"account", numbers}}).status, "HTTP/1.1 200 Ok");
    http_answer const first = get("dom1", "/dom_list.htm?view_type=all");
    EXPECT_TRUE(has(first.body, "<a href=dom_list.htm?skip=25>")) << first.body;
    EXPECT_FALSE(has(first.body, "skip=-25")) << first.body;
    http_answer const second = get("dom1", "/dom_list.htm?view_type=all&skip=25");
    EXPECT_TRUE(has(second.body, "<a href=dom_list.htm?skip=0><img class=\"arrow_p\"")) << second.body;
    EXPECT_FALSE(has(second.body, "skip=50")) << second.body;
    EXPECT_TRUE(has(second.body, "530")) << second.body;
    EXPECT_FALSE(has(second.body, "<td>501")) << second.body;
    http_answer const hunts = get("dom1", "/dom_list.htm?view_type=hunts&skip=25");
    EXPECT_TRUE(has(hunts.body, "<td>526")) << hunts.body;
    EXPECT_FALSE(has(hunts.body, "<td>525")) << hunts.body;

    // The domain list with its totals; the administrator's only.
    http_answer const doms = get("admin", "/reg_dom.htm");
    ASSERT_EQ(doms.status, "HTTP/1.1 200 Ok") << doms.head;
    EXPECT_TRUE(has(doms.body, "<td>other-alias.test</td><td><a href=\"reg_edit_domain.htm?gotodomain=2\">other.test"))
        << doms.body;
    EXPECT_TRUE(has(doms.body, "<td class=\"cStatusText\">Total</td><td class=\"cStatusText\">2</td><td class=\"cStatusText\">37</td>"
                               "<td class=\"cStatusText\">2</td>"))
        << doms.body;
    EXPECT_TRUE(has(doms.body, "?domaindel=3\"")) << doms.body;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(row("registrations", 1).empty()) << "the expired binding was deleted";
    EXPECT_FALSE(row("registrations", 2).empty());
    EXPECT_FALSE(has(row("colines", 1), "<leg>999</leg>")) << row("colines", 1);
}
