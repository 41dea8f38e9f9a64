// Template pages from the running daemon, with the sessions of a real login:
// language items in the session's language, a menu bar, variables escaped
// for where they land, a row loaded into the session, an included file, and
// the permission tag's 403 page.

#include <chrono>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

using test_support::daemon_process;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_session;

namespace {

std::string const page_template =
    "<p id=\"g\">{lng greeting}</p>\n"
    "<table><tr><!-- {ssi set menu home} -->{ssi header1 menu home usr_index.htm\n"
    "  calls usr_callog.htm}</tr></table>\n"
    "{ssi load extensions ext first_name last_name=display_name}"
    "<p id=\"v\">{ssi var first_name}</p><p id=\"h\">{ssi varh last_name}</p>"
    "<input value=\"{ssi varv first_name}\">\n"
    "<div>{ssi file tmpl_inc.htm}</div>\n"
    "<input type=\"checkbox\" checked=\"{ssi check menu home}\"><input type=\"checkbox\" checked=\"{ssi check menu "
    "other}\">\n";

class TemplatePages : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;

    void SetUp() override
    {
        o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}, {"lang_web", "de"},
                                                  {"first_name", "<b>\"Ann&'"}, {"display_name", "Lee <i>\nx"}},
            {{"web_pass", "pw-42-admin"}, {"admin", "true"}, {"lang_web", "en"}, {"first_name", "Bob"}});
        // Calls of extension 41 (user 1): two missed, one dialled.
        o.rows.push_back(
            {"cdre", 1, {{"u", "1"}, {"ct", "m"}, {"f", "\"Eve <3\" <sip:77@x.test>"}, {"s", "1700000000"}}});
        o.rows.push_back({"cdre", 2, {{"u", "1"}, {"ct", "d"}, {"f", "<sip:41@localhost>"}, {"s", "1700000100"}}});
        o.rows.push_back({"cdre", 3, {{"u", "1"}, {"ct", "m"}, {"f", "<sip:78@x.test>"}, {"s", "1700000200"}}});
        o.settings["timezone"] = "GMT";
        ASSERT_TRUE(d.prepare()) << d.error;
        ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
        write("dict.txt",
            "File\tItem\ten\tde\r\n"
            "tmpl_page.htm\tgreeting\tHello\tHallo\r\n"
            "menu\thome\tHome\tStart\r\n"
            "\tcalls\tCalls\tAnrufe\r\n"
            "tmpl_inc.htm\tfrom_include\tIncluded\tEingebunden\r\n"
            "tmpl_tz.htm\tnone\tNone\tKeine\r\n"
            "timezones.xml\tEurope/London\tLondon\tLondon <UK>\r\n");
        write("tmpl_page.htm", page_template);
        write("tmpl_inc.htm", "<i>{lng from_include}</i>");
        write("tmpl_missed.htm", "{loop start missed}[{ssi varh name}|{ssi varh number}|{ssi var time}]{loop end}");
        write("tmpl_tz.htm", "{ssi list_timezones timezone none}");
        write("tmpl_domain.htm", "<p>before</p>{ssi permission domain}<p>domain only</p>");
        ASSERT_TRUE(d.start(o)) << d.error;
    }
    void write(std::string const& name, std::string const& text)
    {
        std::ofstream f(d.dir() + "/html/" + name, std::ios::binary);
        f << text;
        ASSERT_TRUE(f.good()) << name;
    }
    static bool contains(std::string const& text, std::string const& part)
    {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(TemplatePages, AUsersPageInHisLanguageWithItsValuesEscaped)
{
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    test_support::http_answer const a = http_ask(d.http_port, http_get("/tmpl_page.htm", user));
    ASSERT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head << a.body;
    EXPECT_EQ(a.header("Content-Type"), "text/html");
    std::string const& b = a.body;
    EXPECT_TRUE(contains(b, "<p id=\"g\">Hallo</p>")) << b;
    // The menu bar: the first entry selected, both labels in German.
    EXPECT_TRUE(contains(b,
        "<table><tr><td><img src=\"img/main_sel1.gif\"></td><td background=\"img/main_slice2.gif\">"
        "<a href=\"usr_index.htm\"><span class=\"menuText2\"><nobr>Start</nobr></span></a></td>"
        "<td><img src=\"img/main_sel2.gif\"></td><td background=\"img/main_slice1.gif\"><a "
        "href=\"usr_callog.htm\"><span class=\"menuText1\"><nobr>Anrufe</nobr></span></a></td>"
        "</tr></table>"))
        << b;
    // The row of his extension, escaped as text, as HTML with line breaks,
    // and as an attribute value.
    EXPECT_TRUE(contains(b, "<p id=\"v\">&#60;b&#62;&#34;Ann&#38;&#39;</p>")) << b;
    EXPECT_TRUE(contains(b, "<p id=\"h\">Lee &#60;i&#62;<br>\nx</p>")) << b;
    EXPECT_TRUE(contains(b, "<input value=\"&#60;b&#62;&#34;Ann&#38;&#39;\">")) << b;
    EXPECT_FALSE(contains(b, "<b>")) << b;
    // The included file, with its own dictionary section.
    EXPECT_TRUE(contains(b, "<div><i>Eingebunden</i></div>")) << b;
    // One attribute kept, one dropped.
    EXPECT_TRUE(contains(b, "<input type=\"checkbox\" checked=\"checked\"><input type=\"checkbox\">")) << b;
    EXPECT_FALSE(contains(b, "{ssi")) << b;
    EXPECT_FALSE(contains(b, "{lng")) << b;
}

// The zone list names each zone in the session's language where the
// dictionary has it, else by its own name; a name is text, never markup.
TEST_F(TemplatePages, TimeZonesInTheSessionsLanguage)
{
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    test_support::http_answer const a = http_ask(d.http_port, http_get("/tmpl_tz.htm", user));
    ASSERT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head << a.body;
    std::string const& b = a.body;
    EXPECT_TRUE(contains(b, "<option value=\"\">Keine</option>\r\n")) << b;
    EXPECT_TRUE(contains(b, "<option value=\"Europe/London\">London &lt;UK&gt;</option>\r\n")) << b;
    EXPECT_TRUE(contains(b, "<option value=\"Europe/Dublin\">Europe/Dublin</option>\r\n")) << b;
    EXPECT_TRUE(contains(b, "<option value=\"GMT\" selected=\"selected\">GMT</option>\r\n")) << b;
}

TEST_F(TemplatePages, MissedCallsNewestFirst)
{
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    // The call records are read in the background after the start.
    std::string const expected = "[78|78|2023-11-14 22:16][Eve &#60;3|77|2023-11-14 22:13]";
    test_support::http_answer a;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
        a = http_ask(d.http_port, http_get("/tmpl_missed.htm", user));
    while (a.body != expected && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.body, expected);
}

TEST_F(TemplatePages, ThePermissionTagGivesTheErrorPageAndNothingOfThePage)
{
    std::string const user = http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    test_support::http_answer const denied = http_ask(d.http_port, http_get("/tmpl_domain.htm", user));
    EXPECT_EQ(denied.status, "HTTP/1.1 403 Permission Denied") << denied.head;
    EXPECT_TRUE(contains(denied.body, "Please log in with the appropriate permissions")) << denied.body;
    EXPECT_FALSE(contains(denied.body, "before")) << denied.body;
    EXPECT_FALSE(contains(denied.body, "domain only")) << denied.body;
    // The next page of the same user starts afresh.
    EXPECT_EQ(http_ask(d.http_port, http_get("/tmpl_page.htm", user)).status, "HTTP/1.1 200 Ok");

    // The domain administrator sees it, in English.
    std::string const admin = http_session(d.http_port, "42", "pw-42-admin", "domain");
    ASSERT_NE(admin, "-");
    test_support::http_answer const shown = http_ask(d.http_port, http_get("/tmpl_domain.htm", admin));
    EXPECT_EQ(shown.status, "HTTP/1.1 200 Ok") << shown.head;
    EXPECT_EQ(shown.body, "<p>before</p><p>domain only</p>");
}

} // namespace
