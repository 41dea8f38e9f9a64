// The user portal's pages against the running daemon: the login form of
// pac_login.htm, a login that reaches pac_user.htm and one that does not,
// the pages its menu reaches filled with the user's data (escaped), in the
// user's language, and the logout.

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"

using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_post;

namespace {

class PortalPages : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["languages_web"] = "en de";
        // 41 has markup in its names, as an import may bring; 42 speaks German.
        o.rows = test_support::two_extensions(
            {{"web_pass", "pw-41-user"}, {"first_name", "Jo<e>"}, {"display_name", "Smith & \"Co\""},
                {"dnd", "false"}, {"cfb", "<b>99</b>"}, {"pacusers", "42"}},
            {{"web_pass", "pw-42-user"}, {"first_name", "Anna"}, {"lang_web", "de"}});
        // A message in 41's mailbox from a caller with a hostile name.
        o.rows.push_back({"messages", 1, {{"user", "1"}, {"start", "1700000000"},
                                             {"from", "\"<script>x()</script>\" <sip:77@example.com>"},
                                             {"duration", "75"}, {"new", "true"}, {"urgent", "urgent"},
                                             {"filename", "recordings/msg-1.wav"}}});
        // A missed call of 41's whose caller name is markup.
        o.rows.push_back({"cdre", 1,
            {{"u", "1"}, {"ct", "m"}, {"f", "\"<script>x()</script> Eve\" <sip:77@x.test>"}, {"t", "<sip:41@localhost>"},
                {"s", "1700000000"}}});
        // One of 42's.
        o.rows.push_back({"messages", 2, {{"user", "2"}, {"start", "1700000100"}, {"from", "<sip:78@example.com>"},
                                             {"filename", "recordings/msg-2.wav"}}});
    }
    // The recordings are there before the start, which drops messages
    // whose file is missing.
    void start()
    {
        ASSERT_TRUE(d.prepare()) << d.error;
        ::mkdir((d.dir() + "/recordings").c_str(), 0700);
        for (char const* name : {"/recordings/msg-1.wav", "/recordings/msg-2.wav"})
            std::ofstream(d.dir() + name) << "RIFF";
        ASSERT_TRUE(d.start(o)) << d.error;
    }
    http_answer get(std::string const& path, std::string const& cookie = "")
    {
        return http_ask(d.http_port, http_get(path, cookie));
    }
    // The portal's login; the token of the session's forms is taken from
    // its main page, as the browser has it.
    http_answer login(std::string const& account, std::string const& password)
    {
        http_answer const a = http_ask(d.http_port,
            http_post("/pac_login.htm", "", "application/x-www-form-urlencoded",
                "login_account=" + test_support::form_escape(account) +
                    "&login_password=" + test_support::form_escape(password)));
        std::string const token = test_support::form_token_in(get("/pac_user.htm", a.cookie()).body);
        if (!token.empty())
            test_support::form_token_book::put(a.cookie(), token);
        return a;
    }
    // A button of the page: a post of its form, the change in the address.
    http_answer press(std::string const& address, std::string const& cookie)
    {
        return http_ask(d.http_port, test_support::http_post_form(address, cookie, {}));
    }
};

using test_text::has;

TEST_F(PortalPages, TheLoginFormHasALabelForEachField)
{
    start();
    http_answer const a = get("/pac_login.htm");
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.cookie(), "-") << "the form gives no session";
    for (char const* part : {"<form class=\"stack\" method=\"post\" action=\"pac_login.htm\">",
             "<label for=\"login_account\">Account</label>", "<label for=\"login_password\">Password</label>",
             "name=\"login_account\" value=\"\"", "<title>Portal login"})
        EXPECT_TRUE(has(a.body, part)) << part << "\n" << a.body;
    EXPECT_FALSE(has(a.body, "login_error"));
    EXPECT_FALSE(has(a.body, "{lng")) << a.body;
    EXPECT_FALSE(has(a.body, "{ssi")) << a.body;
}

TEST_F(PortalPages, AWrongPasswordStaysOnTheForm)
{
    start();
    struct row {
        char const* account;
        char const* password;
    } const cases[] = {{"41", "wrong"}, {"41@localhost", ""}, {"nobody", "pw-41-user"}, {"42", "pw-41-user"}};
    for (row const& c : cases) {
        http_answer const a = login(c.account, c.password);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << c.account;
        EXPECT_EQ(a.cookie(), "-") << c.account;
        EXPECT_EQ(a.header("Location"), "-") << c.account;
        EXPECT_TRUE(has(a.body, "id=\"login_error\">Username or password are not correct.</p>")) << a.body;
    }
    // The account as typed comes back escaped; the password never.
    http_answer const a = login("<b>41\"", "secret-typed");
    EXPECT_TRUE(has(a.body, "value=\"&#60;b&#62;41&#34;\"")) << a.body;
    EXPECT_FALSE(has(a.body, "secret-typed"));
}

TEST_F(PortalPages, ALoginReachesTheMainPageAndItsPages)
{
    start();
    http_answer const in = login("41", "pw-41-user");
    ASSERT_EQ(in.status, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_TRUE(has(in.header("Location"), "pac_user.htm")) << in.head;
    std::string const cookie = in.cookie();
    ASSERT_NE(cookie, "-");

    http_answer const home = get("/pac_user.htm", cookie);
    ASSERT_EQ(home.status, "HTTP/1.1 200 Ok");
    // The user's own data, escaped; the menu's pages and the live script.
    for (char const* part : {"<dd id=\"me_name\">Jo&#60;e&#62; Smith &#38; \"Co\"</dd>", "<dd id=\"me_dnd\">Off</dd>",
             "href=\"pac_missed.htm\"", "href=\"pac_callog.htm\"", "href=\"pac_mailbox.htm\"", "href=\"pac_dnd.htm\"",
             "href=\"pac_settings.htm\"", "href=\"pac_logout.htm\"", "<script src=\"pac_server_scripts.js\"></script>",
             "<label for=\"im_dest\">", "<label for=\"im_msg\">", "aria-current=\"page\">Home</a>"})
        EXPECT_TRUE(has(home.body, part)) << part << "\n" << home.body;
    EXPECT_FALSE(has(home.body, "Jo<e>"));

    struct page {
        char const* path;
        std::vector<std::string> parts;
    } const pages[] = {
        {"/pac_missed.htm", {"<h1>Missed calls</h1>", "<table class=\"list calls\" id=\"missed_list\">"}},
        {"/pac_callog.htm", {"<h1>Call log</h1>", "<th scope=\"col\">Duration</th>"}},
        {"/pac_mailbox.htm",
            {"<td>&#60;script&#62;x()&#60;/script&#62; (77)</td><td align=right>01:15</td>",
                "<button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"pac_mailbox.htm?msgdel=1\" "
                "onclick=\"return confirm_delete();\">",
                "<img class=\"multi\" alt=\"Urgent\" src=\"img/urgent.gif\">"}},
        {"/pac_dnd.htm", {"Do not disturb is off.", ">Turn on</button>"}},
        {"/pac_settings.htm",
            {"<label for=\"cfb\">Forward when busy to</label>", "name=\"cfb\" value=\"&#60;b&#62;99&#60;/b&#62;\"",
                "<label for=\"web_pass\">Web password</label>"}},
        {"/pac_adrbook.htm", {"<label for=\"number\">Number</label>"}},
    };
    for (page const& p : pages) {
        http_answer const a = get(p.path, cookie);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << p.path;
        for (std::string const& part : p.parts)
            EXPECT_TRUE(has(a.body, part)) << p.path << ": " << part << "\n" << a.body;
        EXPECT_FALSE(has(a.body, "<script>x()")) << p.path;
        EXPECT_FALSE(has(a.body, "{lng")) << p.path;
        EXPECT_FALSE(has(a.body, "{ssi")) << p.path;
    }
    http_answer const script = get("/pac_server_scripts.js", cookie);
    EXPECT_EQ(script.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(has(script.body, "action=paccalls"));

    // The portal's DND switch as the page's form sends it.
    EXPECT_EQ(press("/ajax.htm?action=pacdnd", cookie).status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(has(get("/pac_dnd.htm", cookie).body, "Do not disturb is on."));

    // Logged out: the portal's pages are no longer served to the cookie.
    http_answer const out = get("/pac_logout.htm", cookie);
    EXPECT_EQ(out.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(has(out.body, "href=\"pac_login.htm\"")) << out.body;
    http_answer const after = get("/pac_user.htm", cookie);
    EXPECT_FALSE(has(after.body, "me_name")) << after.status;
}

TEST_F(PortalPages, TheMissedCallsShowACallersMarkupAsText)
{
    start();
    std::string const cookie = login("41", "pw-41-user").cookie();
    ASSERT_NE(cookie, "-");
    // The call records are read in the background after the start: asked
    // again until the record shows, within a deadline.
    std::string page;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        page = get("/pac_missed.htm", cookie).body;
        if (has(page, "(77)") || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(has(page,
        "<td>&#60;script&#62;x()&#60;/script&#62; Eve (77) <button type=\"submit\" class=\"link\" form=\"post_action\" "
        "formaction=\"pac_remote_call.htm?dest=77\">"))
        << page;
    EXPECT_TRUE(has(page,
        "formaction=\"pac_adrbook.htm?first=%3cscript%3ex%28%29%3c%2fscript%3e&#38;last=Eve&#38;number=77&#38;"))
        << page;
    EXPECT_TRUE(has(page, "</td><td>41</td></tr>")) << page;
    EXPECT_FALSE(has(page, "<script>x()"));
    // The log of the other calls has none of it.
    EXPECT_FALSE(has(get("/pac_callog.htm", cookie).body, "(77)"));
}

TEST_F(PortalPages, TheSettingsFormSavesTheForwarding)
{
    start();
    std::string const cookie = login("41", "pw-41-user").cookie();
    ASSERT_NE(cookie, "-");
    http_answer const a = http_ask(d.http_port,
        test_support::http_post_form("/pac_settings.htm", cookie,
            {{"check_hint", "false mb_enable"}, {"cfa", ""}, {"cfb", "0301 <x>"}, {"cfn", "43"}, {"cfn_timeout", "20"},
                {"email_address", "jo@example.com"}, {"editaccount", "save"}}));
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    for (char const* part : {"name=\"cfb\" value=\"0301 &#60;x&#62;\"", "name=\"cfn\" value=\"43\"",
             "name=\"cfn_timeout\" min=\"0\" max=\"600\" value=\"20\"", "value=\"jo@example.com\""})
        EXPECT_TRUE(has(a.body, part)) << part << "\n" << a.body;
    // The portal's state tells the forwarding too.
    EXPECT_TRUE(has(get("/ajax.htm?action=pacusers", cookie).body, "<busy>0301 &lt;x&gt;</busy>"));
}

// The settings page as a browser fills it: every field of its form as the
// page gives it, the password fields typed over, the form's save button.
TEST_F(PortalPages, TheSettingsFormTakesEachPasswordTwice)
{
    start();
    std::string cookie = login("41", "pw-41-user").cookie();
    ASSERT_NE(cookie, "-");
    auto submit = [&](std::function<std::string(int)> typed) {
        std::string const page = get("/pac_settings.htm", cookie).body;
        size_t const from = page.find("id=\"settings_form\""), to = page.find("</form>", from);
        EXPECT_NE(from, std::string::npos) << page;
        std::string const form = page.substr(from, to - from);
        static std::regex const input(R"re(<input\b[^>]*>)re");
        auto attribute = [](std::string const& tag, std::string const& name) {
            std::smatch m;
            std::regex const a("\\b" + name + "=\"([^\"]*)\"");
            return std::regex_search(tag, m, a) ? m[1].str() : std::string();
        };
        test_support::form_fields_list fields;
        int passwords = 0;
        for (auto i = std::sregex_iterator(form.begin(), form.end(), input); i != std::sregex_iterator(); ++i) {
            std::string const tag = (*i)[0].str();
            std::string const type = attribute(tag, "type"), name = attribute(tag, "name");
            if (name.empty() || type == "checkbox")
                continue;
            fields.push_back({name, type == "password" ? typed(passwords++) : attribute(tag, "value")});
        }
        EXPECT_GE(passwords, 2);
        fields.push_back({"editaccount", "save"});
        return http_ask(d.http_port, test_support::http_post_form("/pac_settings.htm", cookie, fields)).status;
    };
    // A typo in one entry of each pair: both passwords stay.
    EXPECT_EQ(submit([](int n) { return "Typo-" + std::to_string(n); }), "HTTP/1.1 200 Ok");
    http_answer const still = login("41", "pw-41-user");
    EXPECT_EQ(still.status, "HTTP/1.1 302 Moved Temporarily") << "the old web password still logs in";
    cookie = still.cookie();
    ASSERT_NE(cookie, "-");
    // The same text in both entries: changed.
    EXPECT_EQ(submit([](int) { return std::string("New-41-pass"); }), "HTTP/1.1 200 Ok");
    EXPECT_EQ(login("41", "New-41-pass").status, "HTTP/1.1 302 Moved Temporarily");
}

TEST_F(PortalPages, TheUsersLanguage)
{
    start();
    std::string const cookie = login("42", "pw-42-user").cookie();
    ASSERT_NE(cookie, "-");
    http_answer const home = get("/pac_user.htm", cookie);
    EXPECT_TRUE(has(home.body, "<h1>Mein Portal</h1>")) << home.body;
    EXPECT_TRUE(has(home.body, ">Verpasste Anrufe</a>")) << home.body;
    EXPECT_TRUE(has(get("/pac_dnd.htm", cookie).body, "Nicht stören ist ausgeschaltet."));
}

TEST_F(PortalPages, TheMailboxDeleteLinkDeletesOnlyTheOwnersMessage)
{
    start();
    std::string const cookie = login("41", "pw-41-user").cookie();
    ASSERT_NE(cookie, "-");
    // 42's message is not 41's to delete.
    http_answer const foreign = press("/pac_mailbox.htm?msgdel=2", cookie);
    EXPECT_EQ(foreign.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(::access((d.dir() + "/recordings/msg-2.wav").c_str(), F_OK), 0);
    http_answer const page = press("/pac_mailbox.htm?msgdel=1", cookie);
    EXPECT_EQ(page.status, "HTTP/1.1 200 Ok");
    EXPECT_FALSE(has(page.body, "msgdel=1")) << page.body;
    // The audio thread removes the file behind the answer.
    EXPECT_TRUE(test_support::eventually([&] { return ::access((d.dir() + "/recordings/msg-1.wav").c_str(), F_OK) != 0; }))
        << "the recording goes with it";
    // The message-waiting state follows: no message left.
    EXPECT_TRUE(has(get("/ajax.htm?action=pacusers", cookie).body, "<VM>0/0 (0/0)</VM>"));
    std::string const other = login("42", "pw-42-user").cookie();
    EXPECT_TRUE(has(get("/pac_mailbox.htm", other).body, "msgdel=2"));
}

} // namespace
