// The pages in a real browser: headless Chromium, driven through
// tests/support/browser_check.py, opens login.htm, logs in and reaches the
// role's home page with no console error, no resource that failed, no
// directive left unfilled, and no sideways scrolling on a laptop or a phone.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;

namespace {

// The Debian interpreter: selenium is its package, not a pip install.
char const* const python = "/usr/bin/python3";

struct login_case {
    char const* role;
    char const* account; // empty: the administrator with the first-start password
    char const* password;
    char const* login_type;
    char const* language; // chosen in the login form
    char const* home;
    std::vector<char const*> shows; // texts the page shows, as text
    char const* also = ""; // further pages opened after the login, comma-separated
};

void PrintTo(login_case const& c, std::ostream* os) { *os << c.role << " to " << c.home; }

class Browser : public ::testing::TestWithParam<login_case> { };

TEST_P(Browser, LogsInAndReachesTheHomePage)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL(python);
    login_case const& c = GetParam();

    daemon_process d;
    daemon_process::options o;
    o.rows =
        test_support::two_extensions({{"web_pass", "pw-41-user"}, {"first_name", "Ada"},
                                         {"display_name", "Lovelace <i>41</i>"}, {"email_address", "ada@example.org"}},
            {{"web_pass", "pw-42-admin"}, {"admin", "true"}});
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string account = c.account, password = c.password;
    if (account.empty()) {
        std::string const text = d.read_file("initial_admin_password.txt");
        password = text.substr(0, text.find('\n'));
        ASSERT_FALSE(password.empty()) << "no initial_admin_password.txt in " << d.dir();
        account = "admin";
    }
    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::vector<std::string> args = {test_support::source_dir() + "/tests/support/browser_check.py"};
    if (*c.also)
        args.push_back(std::string("--also=") + c.also);
    for (std::string const& a : {base, account, password, std::string(c.login_type), std::string(c.language),
             std::string(c.home)})
        args.push_back(a);
    if (char const* shots = getenv("TOLMUND_BROWSER_SHOTS"))
        args.push_back(shots);
    child_result const r = run_child(python, args, d.dir(), 160s, true);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << "standard output:\n" << r.out << "standard error:\n" << r.err;
    EXPECT_NE(r.out.find("passed"), std::string::npos) << r.out;
    size_t const at = r.out.find("text: ");
    std::string const shown = at == std::string::npos ? std::string() : r.out.substr(at);
    for (char const* text : c.shows)
        EXPECT_NE(shown.find(text), std::string::npos) << text << " not in " << shown;
    EXPECT_TRUE(d.running()) << d.output();
}

// A browser script run beside the daemon: it passes, and the daemon is still
// running after it.
void expect_script_passes(std::vector<std::string> const& args, daemon_process& d)
{
    child_result const r = run_child(python, args, d.dir(), 130s, true);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << "standard output:\n" << r.out << "standard error:\n" << r.err;
    EXPECT_NE(r.out.find("passed"), std::string::npos) << r.out;
    EXPECT_TRUE(d.running()) << d.output();
}

// A login the browser remembers: the portal's AJAX and long poll work with
// its cookie, and the logout ends it (tests/web/browser_remember.py).
TEST(RememberedLogin, AjaxLongPollAndLogoutInTheBrowser)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL(python);
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}, {"first_name", "Ada"}, {"dnd", "false"}},
        {{"web_pass", "pw-42-admin"}, {"admin", "true"}});
    // The long poll answers within seconds, not minutes.
    o.settings["web_long_poll_timeout"] = "3000";
    ASSERT_TRUE(d.start(o)) << d.error;
    std::vector<std::string> const args = {test_support::source_dir() + "/tests/web/browser_remember.py",
        "http://127.0.0.1:" + std::to_string(d.http_port), "41@localhost", "pw-41-user"};
    expect_script_passes(args, d);
}

// The welcome mail's password link in the browser: its page posts with
// "Origin: null" (it sends no referrer), and the link's token is what proves
// that post. The mail names the account as the login form takes it
// (tests/web/browser_password_link.py).
TEST(WelcomeMail, ItsLinkSetsThePasswordInTheBrowser)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL(python);
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    sink.point_at_me(o.settings);
    o.settings["email_global"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}, {"email_address", "u41@example.test"}},
        {{"web_pass", "pw-42-admin"}, {"admin", "true"}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = test_support::http_session(d.http_port, "42@localhost", "pw-42-admin", "domain");
    ASSERT_EQ(admin.size(), 20u) << admin;
    test_support::http_ask(d.http_port,
        test_support::http_post_form("/dom_index.htm", admin, {{"id", "1"}, {"welcome", "x"}}), 15s);
    std::string const raw = sink.wait_for("u41@example.test");
    ASSERT_FALSE(raw.empty()) << d.output();
    test_support::parsed_mail const m = test_support::parse_mail(raw);
    ASSERT_EQ(m.parts.size(), 1u) << m.error;
    std::string const& body = m.parts[0].bytes;
    EXPECT_NE(body.find("<td>41@localhost</td>"), std::string::npos) << body;
    std::string const start = "/set_password?t=";
    size_t const at = body.find(start);
    ASSERT_NE(at, std::string::npos) << body;
    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const link = base + start + body.substr(at + start.size(), 32);

    std::vector<std::string> const args = {test_support::source_dir() + "/tests/web/browser_password_link.py", base,
        link, "41@localhost", "Chosen-In-The-Browser-41"};
    expect_script_passes(args, d);
}

// The link's token proves a post with "Origin: null" or the page's own
// origin; a post from another site, token or not, is refused.
TEST(WelcomeMail, ItsLinkTakesThePostsOfItsOwnPage)
{
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-admin"}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const post = "POST /set_password HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.http_port) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    struct origin_case {
        char const* origin;
        char const* answer;
    } const cases[] = {
        {"Origin: https://elsewhere.example\r\n", " 403 "},
        {"Origin: null\r\n", " 200 "},
    };
    for (origin_case const& c : cases) {
        std::string const form = "t=" + std::string(32, 'x') + "&pass1=Chosen-41-x&pass2=Chosen-41-x";
        test_support::http_answer const a = test_support::http_ask(d.http_port,
            post + c.origin + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form, 15s, false,
            "127.0.0.2");
        EXPECT_NE(a.status.find(c.answer), std::string::npos) << c.origin << a.status;
    }
}

// Tables of the pages at 1280 px keep every word whole: the registrations of
// the system status page (in German and in English), the accounts list of a
// domain in German (phone numbers, MAC and e-mail addresses), and the queue's
// wall board with the day's figures of its agent; the status page is no
// taller than its rows need (tests/web/browser_status_layout.py).
TEST(StatusPage, RegistrationsKeepTheirWordsWhole)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL(python);
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions(
        {{"web_pass", "pw-41-user"}, {"first_name", "Alexandra"}, {"display_name", "Hohenzollern"},
            {"email_address", "alexandra.hohenzollern@office.example.com"}, {"mac", "000413aabbcc"},
            {"cell_dis", "+4917012345678"}},
        {{"web_pass", "pw-42-admin"}, {"admin", "true"}, {"email_address", "reception.desk@office.example.com"},
            {"mac", "000413ddeeff"}, {"cell_dis", "+4917087654321"}});
    int const count = 5;
    for (int n = 1; n <= count; n++) {
        std::string const id = std::to_string(n);
        o.rows.push_back({"registrations", n,
            {{"domain", "1"}, {"fuser", "1"}, {"tuser", "1"}, {"to", "sip:41@office.example"},
                {"contact", "sip:41-" + id + "@192.168.100." + id + ":5062;transport=tcp;ob;reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-00000000000" + id + ">\""},
                {"user_agent", "Mobiltelefon Softphone 5.1." + id + " (Linux x86_64)"},
                {"adr", "udp:192.168.100." + id + ":5062"}}});
    }
    // The queue 500 with 41 as its agent, logged in since an hour, and a
    // call 41 took today.
    long long const now = std::time(nullptr);
    o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
    o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
    o.rows.push_back({"acds", 1, {{"all_agents", "41"}, {"agents", "41"}, {"jump", "4?"}}});
    o.rows.push_back({"login", 1, {{"e", "1"}, {"g", "3"}, {"s", std::to_string(now - 3600)}}});
    o.rows.push_back({"cdri", 1, {{"y", "acd"}, {"u", "3"}, {"e", "1"}, {"d", "1"}, {"f", "<sip:77@localhost>"},
                                     {"t", "<sip:500@localhost>"}, {"s", std::to_string(now - 94)}, {"di", "6000"},
                                     {"dr", "4000"}, {"dt", "66000"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const text = d.read_file("initial_admin_password.txt");
    std::string const password = text.substr(0, text.find('\n'));

    struct check {
        char const* account;
        std::string password;
        char const* login_type;
        char const* lang;
        char const* page;
        char const* table;
        int rows;
        char const* click = "";
        int max_height = 0;
    };
    std::vector<check> const checks = {
        {"admin", password, "system", "de", "reg_status.htm", "#registrations", count, "", 1600},
        {"admin", password, "system", "en", "reg_status.htm", "#registrations", count, "", 1600},
        {"42@localhost", "pw-42-admin", "auto", "de", "dom_accounts.htm", "form .scroll > table.list", 2},
        {"41@localhost", "pw-41-user", "auto", "de", "usr_acd.htm", "#acd_agents", 1, "button[name=sq][value='500']"},
        {"41@localhost", "pw-41-user", "auto", "en", "usr_acd.htm", "#acd_agents", 1, "button[name=sq][value='500']"},
    };
    auto quoted = [](std::string const& v) {
        std::string out = "\"";
        for (char ch : v) {
            if (ch == '"' || ch == '\\')
                out += '\\';
            out += ch;
        }
        return out + "\"";
    };
    std::string json = "[";
    for (check const& c : checks) {
        if (json.size() > 1)
            json += ",";
        json += std::string("{\"account\":\"") + c.account + "\",\"password\":" + quoted(c.password) +
            ",\"login_type\":\"" + c.login_type + "\",\"lang\":\"" + c.lang + "\",\"page\":\"" + c.page +
            "\",\"table\":\"" + c.table + "\",\"rows\":" + std::to_string(c.rows) + ",\"click\":\"" + c.click +
            "\",\"max_height\":" + std::to_string(c.max_height) + "}";
    }
    json += "]";
    std::vector<std::string> const args = {test_support::source_dir() + "/tests/web/browser_status_layout.py",
        "http://127.0.0.1:" + std::to_string(d.http_port), json};
    expect_script_passes(args, d);
}

INSTANTIATE_TEST_SUITE_P(Roles, Browser,
    // The password drawn at the first start leads to the settings, which ask
    // for an own password first; the home page opens from there.
    ::testing::Values(login_case {"administrator", "", "", "system", "en", "reg_settings.htm",
                          {"Choose your own password first", "System", "Domains"}, "reg_index.htm"},
        // The status, call, call record and log pages open from the
        // administrator's session.
        login_case {"administrator_status", "", "", "system", "en", "reg_settings.htm",
            {"System", "System status", "Registrations", "Calls in progress", "Calls of the extensions",
                "Calls through trunks", "Log"},
            "reg_status.htm,reg_calls.htm,reg_callog.htm,reg_logfile.htm"},
        login_case {"domain_administrator", "42@localhost", "pw-42-admin", "auto", "en", "dom_index.htm",
            {"Domain localhost", "Accounts"}},
        // In German, and a name that looks like markup shows as the text it is.
        login_case {"user", "41@localhost", "pw-41-user", "auto", "de", "usr_index.htm",
            {"Mein Konto", "Ada Lovelace <i>41</i>", "ada@example.org", "Anruflisten"}}),
    [](::testing::TestParamInfo<login_case> const& info) { return std::string(info.param.role); });

} // namespace
