// Sessions and logins against the running daemon: the first visit, the
// administrator's first-start password, extension logins, Basic, the
// login cookie across a restart, the pause after a wrong password and the
// expiry of a logged-in session.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_login;
using test_support::tcp_client;

namespace {

std::string base64(std::string const& in)
{
    static char const t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
    }
    if (in.size() - i == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
    }
    return out;
}

bool is_session_id(std::string const& id)
{
    if (id.size() != 20)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

class Login : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    void SetUp() override
    {
        // Every refused credential counts toward the black list; the tests
        // refuse more than its default allows from one address.
        o.settings["blacklist_attempts"] = "1000";
        o.rows = test_support::two_extensions(
            {{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-admin"}, {"admin", "true"}});
    }
    void start() { ASSERT_TRUE(d.start(o)) << d.error; }
    // A fresh anonymous session's id.
    std::string anonymous()
    {
        http_answer const a = http_ask(d.http_port, http_get("/"));
        EXPECT_EQ(a.status, "HTTP/1.1 302 Moved Temporarily") << a.head;
        return a.cookie();
    }
    std::string initial_password()
    {
        std::string const text = d.read_file("initial_admin_password.txt");
        return text.substr(0, text.find('\n'));
    }
};

TEST_F(Login, FirstVisitIsSentToTheLoginPageWithASessionCookie)
{
    start();
    http_answer const a = http_ask(d.http_port, http_get("/"));
    EXPECT_EQ(a.status, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(a.header("Location"), "login.htm");
    EXPECT_TRUE(is_session_id(a.cookie())) << a.head;
    std::string const set = a.header("Set-Cookie");
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Lax"), std::string::npos) << set;
    EXPECT_EQ(set.find("Secure"), std::string::npos) << set; // not over plain HTTP
    EXPECT_NE(anonymous(), a.cookie());
    // A page with a cookie that names no session is a first visit again.
    http_answer const unknown = http_ask(d.http_port, http_get("/reg_index.htm", "abcdefghij0123456789"));
    EXPECT_EQ(unknown.header("Location"), "login.htm");
    EXPECT_TRUE(is_session_id(unknown.cookie()));
    EXPECT_NE(unknown.cookie(), "abcdefghij0123456789");
}

TEST_F(Login, AdministratorWithTheFirstStartPassword)
{
    start();
    std::string const password = initial_password();
    ASSERT_EQ(password.size(), 16u) << d.read_file("initial_admin_password.txt");
    struct stat st {};
    ASSERT_EQ(stat((d.dir() + "/initial_admin_password.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(d.output().find("initial_admin_password.txt"), std::string::npos);
    // Only a salted hash is stored.
    std::string const config = d.read_file("pbx.xml");
    EXPECT_EQ(config.find(password), std::string::npos);
    EXPECT_NE(config.find("<pw_pass>pbkdf2-sha256$"), std::string::npos) << config;

    std::string const before = anonymous();
    http_answer const in = http_ask(d.http_port, http_login(before, "admin", password, "system"));
    EXPECT_EQ(in.status, "HTTP/1.1 302 Moved Temporarily") << in.head;
    // With the drawn password, the page where the administrator sets his own.
    EXPECT_EQ(in.header("Location"), "reg_settings.htm");
    std::string const after = in.cookie();
    EXPECT_TRUE(is_session_id(after)) << in.head;
    EXPECT_NE(after, before); // the id known before the login is worth nothing
    http_answer const page = http_ask(d.http_port, http_get("/reg_index.htm", after));
    EXPECT_EQ(page.header("Location"), "-") << page.head;
    EXPECT_EQ(page.status.find("403"), std::string::npos) << page.head;
    EXPECT_EQ(http_ask(d.http_port, http_get("/reg_index.htm", before)).header("Location"), "login.htm");
    // The password never reaches a log line or a page.
    EXPECT_EQ(d.output().find(password), std::string::npos);
}

TEST_F(Login, WrongPasswordWaitsWhileOthersAreServed)
{
    o.settings["web_failure_pause"] = ""; // the daemon's own 5 s
    start();
    std::string const id = anonymous();
    http_answer wrong;
    auto const start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took {};
    std::thread t([&] {
        wrong = http_ask(d.http_port, http_login(id, "admin", "not-the-password", "system"), 20s);
        took = std::chrono::steady_clock::now() - start;
    });
    // Meanwhile another connection gets its answer.
    http_answer const other = http_ask(d.http_port, http_get("/robots.txt"), 3s);
    auto const other_took = std::chrono::steady_clock::now() - start;
    t.join();
    EXPECT_EQ(other.status, "HTTP/1.1 200 Ok");
    EXPECT_LT(other_took, 3s);
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
    // The login page again, no role.
    EXPECT_FALSE(wrong.status.empty());
    EXPECT_EQ(wrong.header("Location"), "-") << wrong.head;
    EXPECT_EQ(
        http_ask(d.http_port, http_get("/reg_index.htm", id)).header("Location"), "-"); // still the anonymous session
    EXPECT_NE(http_ask(d.http_port, http_get("/reg_index.htm", id)).status.find("login"), 0u);
}

TEST_F(Login, ExtensionsByLoginType)
{
    start();
    struct row {
        std::string account, password, type, location;
    };
    row const rows[] = {
        {"41", "pw-41-user", "user", "usr_index.htm"},
        {"41", "pw-41-user", "auto", "usr_index.htm"},
        {"41@localhost", "pw-41-user", "user", "usr_index.htm"},
        {"41", "pw-41-user", "console", "usr_monitor.htm"},
        {"42", "pw-42-admin", "auto", "dom_index.htm"},
        {"42", "pw-42-admin", "domain", "dom_index.htm"},
        {"41", "pw-41-user", "domain", "-"}, // no role: the login page again
        {"41", "pw-41-user", "system", "-"},
        {"41", "pw-41-user", "", "-"},
    };
    for (row const& r : rows) {
        std::string const id = anonymous();
        http_answer const a = http_ask(d.http_port, http_login(id, r.account, r.password, r.type));
        EXPECT_EQ(a.header("Location"), r.location) << r.account << " " << r.type << "\n" << a.head;
        if (r.location != "-") {
            EXPECT_NE(a.cookie(), id);
        }
    }
    // A user's session opens neither the administrator's nor the domain pages.
    http_answer const in = http_ask(d.http_port, http_login(anonymous(), "41", "pw-41-user", "user"));
    for (char const* page : {"/reg_index.htm", "/dom_index.htm"})
        EXPECT_NE(http_ask(d.http_port, http_get(page, in.cookie())).status.find("403"), std::string::npos) << page;
}

TEST_F(Login, BasicForOneRequest)
{
    start();
    struct row {
        std::string credentials, host;
    };
    row const rows[] = {
        {"41;domain=localhost:pw-41-user", "elsewhere"},
        {"41@localhost:pw-41-user", "elsewhere"},
        {"41:pw-41-user", "localhost"},
    };
    for (row const& r : rows) {
        http_answer const a = http_ask(d.http_port,
            "GET /usr_index.htm?auth=basic HTTP/1.1\r\nHost: " + r.host + "\r\nAuthorization: Basic " +
                base64(r.credentials) + "\r\n\r\n");
        EXPECT_EQ(a.header("Location"), "-") << r.credentials << "\n" << a.head;
        EXPECT_EQ(a.status.find("401"), std::string::npos) << r.credentials;
        EXPECT_EQ(a.cookie(), "-"); // a session for this request only
    }
    http_answer const challenge = http_ask(d.http_port, http_get("/usr_index.htm?auth=basic"));
    EXPECT_EQ(challenge.status.substr(9, 3), "401") << challenge.head;
    EXPECT_NE(challenge.header("Www-Authenticate").find("Basic "), std::string::npos) << challenge.head;
}

TEST_F(Login, LoginCookieOutlivesARestartAndCannotBeEdited)
{
    start();
    http_answer const user = http_ask(d.http_port, http_login(anonymous(), "41", "pw-41-user", "user", true));
    std::string const cookie = user.cookie();
    ASSERT_EQ(cookie.front(), '"') << user.head;
    http_answer const admin =
        http_ask(d.http_port, http_login(anonymous(), "admin", initial_password(), "system", true));
    std::string const admin_cookie = admin.cookie();
    ASSERT_EQ(admin_cookie.front(), '"') << admin.head;
    EXPECT_NE(user.header("Set-Cookie").find("; Expires="), std::string::npos);

    // The stored administrator password goes into the new configuration.
    std::string const config = d.read_file("pbx.xml");
    size_t const a = config.find("<pw_pass>") + 9;
    o.settings["pw_pass"] = config.substr(a, config.find("</pw_pass>") - a);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    start();

    struct row {
        std::string cookie, page;
        bool restored;
    };
    auto replace = [](std::string text, std::string const& from, std::string const& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // The edited ones first: once a cookie has restored its session, the
    // id alone names that session.
    row const rows[] = {
        {replace(cookie, " user ", " domain "), "/dom_index.htm", false},
        {replace(cookie, " user ", " administrator "), "/reg_index.htm", false},
        {replace(cookie, " user ", " console "), "/usr_monitor.htm", false},
        {replace(cookie, " 41 ", " 42 "), "/usr_index.htm", false},
        {replace(admin_cookie, " administrator ", " user "), "/usr_index.htm", false},
        {replace(admin_cookie, " admin ", " 41 "), "/reg_index.htm", false},
        {cookie, "/usr_index.htm", true},
        {admin_cookie, "/reg_index.htm", true},
    };
    for (row const& r : rows) {
        http_answer const got = http_ask(d.http_port, http_get(r.page, r.cookie), 20s);
        if (r.restored)
            EXPECT_EQ(got.header("Location"), "-") << r.cookie << "\n" << got.head;
        else
            EXPECT_EQ(got.header("Location"), "login.htm") << r.cookie << "\n" << got.status << got.head;
    }
}

// The cookie of a remembered login reaches the paths of the router's first
// half like a bare id: the console's AJAX, the long poll and the logout. The
// logout ends the remembered login too: the browser gets the bare id in its
// place, and the old cookie restores nothing, also after the logged-out
// session is gone and after a restart.
TEST_F(Login, ARememberedLoginReachesEveryPathAndEndsAtTheLogout)
{
    o.settings["web_anonymous_timeout"] = "3"; // a logged-out session goes after three seconds
    o.settings["web_long_poll_timeout"] = "500";
    start();
    http_answer const in = http_ask(d.http_port, http_login(anonymous(), "41", "pw-41-user", "user", true));
    std::string const cookie = in.cookie();
    ASSERT_EQ(cookie.front(), '"') << in.head;
    std::string const id = cookie.substr(1, 20);
    struct path {
        char const* target;
        char const* shows; // in the body
    };
    for (path const& p : std::vector<path> {{"/ajax.htm?action=pacusers", "<Me>"},
             {"/ajax.htm?action=paccalls", "<Me>"}, {"/ajax.htm?action=wait_for_im", "<IM>"},
             {"/usr_index.htm", "usr_"}}) {
        http_answer const a = http_ask(d.http_port, http_get(p.target, cookie), 20s);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << p.target << "\n" << a.head << a.body;
        EXPECT_NE(a.body.find(p.shows), std::string::npos) << p.target << "\n" << a.body;
    }
    http_answer const out = http_ask(d.http_port, http_get("/logout.htm", cookie));
    EXPECT_EQ(out.status, "HTTP/1.1 200 Ok") << out.head;
    EXPECT_NE(out.body.find("login_account"), std::string::npos) << out.body;
    EXPECT_EQ(out.cookie(), id) << out.head;
    // Until the logged-out session goes the cookie finds it logged out;
    // afterwards it is refused like any cookie of a session that is gone.
    http_answer after;
    for (auto const end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
        after = http_ask(d.http_port, http_get("/usr_index.htm", cookie), 20s);
        EXPECT_EQ(after.body.find("usr_index"), std::string::npos) << "the logged-out login came back:\n" << after.body;
        if (after.header("Location") == "login.htm")
            break;
        EXPECT_NE(after.body.find("login_account"), std::string::npos) << after.head << after.body;
    }
    EXPECT_EQ(after.header("Location"), "login.htm") << after.head;
    EXPECT_NE(after.cookie(), id);
    // The revocation outlives a restart.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const config = d.read_file("pbx.xml");
    size_t const a = config.find("<pw_pass>") + 9;
    o.settings["pw_pass"] = config.substr(a, config.find("</pw_pass>") - a);
    start();
    EXPECT_EQ(http_ask(d.http_port, http_get("/usr_index.htm", cookie), 20s).header("Location"), "login.htm");
}

TEST_F(Login, LoggedInSessionExpiresAfterSessionTimeout)
{
    o.settings["session_timeout"] = "2";
    start();
    std::string const id = http_ask(d.http_port, http_login(anonymous(), "41", "pw-41-user", "user")).cookie();
    ASSERT_TRUE(is_session_id(id));
    EXPECT_EQ(http_ask(d.http_port, http_get("/usr_index.htm", id)).header("Location"), "-");
    // Each request starts the time again; without one the session goes.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(http_ask(d.http_port, http_get("/usr_index.htm", id)).header("Location"), "login.htm");
}

TEST_F(Login, HttpsCookiesAreSecure)
{
    REQUIRE_TOOL("curl");
    std::string const curl = find_program("curl");
    start();
    std::string const base = "https://127.0.0.1:" + std::to_string(d.https_port);
    child_result const first = run_child(curl, {"-k", "-s", "-S", "--max-time", "15", "-D", "-", "-o", "/dev/null", base + "/"}, "/", 20s);
    ASSERT_TRUE(first.exited && first.exit_code == 0) << first.err;
    // The session cookie, with Secure among its attributes.
    size_t const at = first.out.find("Set-Cookie: session=");
    ASSERT_NE(at, std::string::npos) << first.out;
    std::string const line = first.out.substr(at, first.out.find_first_of("\r\n", at) - at);
    std::string const cookie = line.substr(20, 20);
    ASSERT_TRUE(is_session_id(cookie) && line.size() > 40 && line[40] == ';') << line;
    EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
    child_result const in = run_child(curl,
        {"-k", "-s", "-S", "--max-time", "15", "-D", "-", "-o", "/dev/null", "-H", "Cookie: session=" + cookie,
            "--data", "login_account=admin&login_password=" + initial_password() + "&login_type=system&login=x",
            base + "/login.htm"},
        "/", 20s);
    ASSERT_TRUE(in.exited && in.exit_code == 0) << in.err;
    EXPECT_NE(in.out.find("Location: reg_settings.htm"), std::string::npos) << in.out;
    EXPECT_NE(in.out.find("; Secure"), std::string::npos) << in.out;
}

} // namespace

namespace {

// The built-in dict.txt offers English and German, in this order.
TEST(BuiltInDictionary, OffersEnglishAndGerman)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_NE(d.read_file("pbx.xml").find("<languages_web>en de</languages_web>"), std::string::npos)
        << d.read_file("pbx.xml");
}

} // namespace
