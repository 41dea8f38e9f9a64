// The e-mail template filler: its tags, sections that nest, the escapes of
// each value for where it lands, and the links back to the system.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "mgmt/webclient.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "web/dict.h"
#include "webadmin/user_lists.h"

namespace {

using namespace accounts_test;
using mail_test::slurp;

class MailTemplate : public Accounts {
protected:
    int d = 0;
    account ann;

    void SetUp() override
    {
        Accounts::SetUp();
        load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt") +
            "mail.htm\tgreet\tHello\tHallo\r\n\tfarewell\tBye\tTsch\xc3\xbcss\r\n"));
        http_root = str("html/");
        d = domain("example.com");
        ann = extension(d, {"40"});
        extensions.set(ann.row, extensions_first_name, str("Ann & \"Co\""), false, false);
        extensions.set(ann.row, extensions_last_name, str("<Lee>"), true, false);
        ctrl_write_setting(ctrl_settings::c2d_root, str("https://pbx.example.com"));
        mail_hooks.click2dial_link = [](int account, str const& number) {
            return click2dial_link(account, number, false);
        };
        mail_hooks.split_http_url = &split_http_url;
    }
    void TearDown() override
    {
        for (auto id : {ctrl_settings::c2d_root, ctrl_settings::app_footer, ctrl_settings::app_link})
            ctrl_write_setting(id, str());
        mail_hooks = mail_services();
        Accounts::TearDown();
    }

    std::string fill(std::string const& text, std::map<str, str>& vars, char const* file = "mail.htm")
    {
        return s(filter_file(S(text), vars, str(file)));
    }
};

TEST_F(MailTemplate, Fills)
{
    ctrl_write_setting(ctrl_settings::app_footer, str("<b>\"Acme\"</b>"));
    ctrl_write_setting(ctrl_settings::app_link, str("https://pbx.example.com/?a=1&b=2"));
    std::string const user = std::to_string(ann.user);
    struct row {
        char const* text;
        std::map<std::string, std::string> vars;
        char const* out;
        char const* images; // "images" afterwards
    } const rows[] = {
        // Words, case and the two tag families.
        {"a{ssi variable n}b", {{"n", "<b>"}}, "a<b>b", ""},
        {"{ssi htmvar n}", {{"n", "<b> & x"}}, "&#60;b&#62; &#38; x", ""},
        {"{SSI variable n}{Ssi htmvar n}", {{"n", "v"}}, "vv", ""},
        {"[{ssi VARIABLE n}]", {{"n", "v"}}, "[]", ""},
        {"{   ssi    variable   n}", {{"n", "v"}}, "v", ""},
        {"{ssi variable n\r\nignored}", {{"n", "v"}}, "v", ""},
        {"[{ssi variable missing}{ssi htmvar missing}{ssi nosuchtag n}]", {{"n", "v"}}, "[]", ""},
        {"{lng greet}, {LNG farewell}", {}, "Hello, Bye", ""},
        {"{lng greet}, {lng farewell}", {{"lang", "de"}}, "Hallo, Tsch\xc3\xbcss", ""},
        {"{lng greet}", {{"lang", ""}}, "Hello", ""},
        {"{ssi li farewell}", {{"lang", "de"}}, "Tsch\xc3\xbcss", ""},
        // Braces that are no tag, and a brace never closed.
        {"p { color: red }", {}, "p { color: red }", ""},
        {"a } b {ssi variable n} c { d", {{"n", "v"}}, "a } b v c { d", ""},
        // Sections.
        {"<{ssi start acd true}X{ssi stop acd true}>", {{"acd", "true"}}, "<X>", ""},
        {"<{ssi start acd true}X{ssi stop acd true}>", {{"acd", "TRUE"}}, "<>", ""},
        {"<{ssi start acd true}X{ssi stop acd true}>", {}, "<>", ""},
        {"<{ssi start e}X{ssi stop e}>", {{"e", ""}}, "<X>", ""},
        {"a{ssi start x 1}b{ssi start y 2}c{lng greet}{ssi stop y 2}d{ssi stop x 1}e", {{"x", "0"}, {"y", "2"}}, "ae",
            ""},
        {"a{ssi start x 1}b{ssi start y 2}c{lng greet}{ssi stop y 2}d{ssi stop x 1}e", {{"x", "1"}, {"y", "0"}}, "abde",
            ""},
        {"a{ssi start x 1}b{ssi start y 2}c{ssi stop y 2}d{ssi stop x 1}e", {{"x", "1"}, {"y", "2"}}, "abcde", ""},
        // A stray stop hides nothing.
        {"a{ssi stop x 1}b", {{"x", "0"}}, "ab", ""},
        // Choices.
        {"[{ssi enum x =none 1=one}]", {{"x", ""}}, "[none]", ""},
        {"[{ssi enum x =none 1=one}]", {{"x", "1"}}, "[one]", ""},
        {"[{ssi enum x =none 1=one}]", {{"x", "2"}}, "[]", ""},
        {"[{ssi enum x =none 1=one}]", {}, "[]", ""},
        {"[{ssi enum x yes==A+b%21c&d=e}]", {{"x", "YES"}}, "[A b!c\nd:e]", ""},
        // Settings of the installation, escaped.
        {"{ssi oem copyright}|{ssi oem web}|{ssi oem other}", {},
            "&#60;b&#62;&#34;Acme&#34;&#60;/b&#62;|https://pbx.example.com/?a=1&#38;b=2|", ""},
        {"{ssi max_registrations}/{ssi max_calls}", {}, "0/0", ""},
        // Click to dial: no account, a code, a link, images.
        {"{ssi c2d from}", {{"from", "<0301>"}, {"user", "0"}}, "&#60;0301&#62;", ""},
        {"{ssi c2d from}", {{"from", "0301"}}, "", ""},
        {"{ssi c2dcode from}", {{"from", "<0301>"}, {"user", user}}, "&#60;0301&#62;", ""},
        {"{ssi c2d from}", {{"from", "0301"}, {"user", user}},
            "<a href=\"https://pbx.example.com/remote_call.htm?user=40%40example.com&#38;dest=0301\">0301</a>", ""},
        {"{ssi c2d from call.png}", {{"from", "0301"}, {"user", user}, {"images", "logo.png"}},
            "<a href=\"https://pbx.example.com/remote_call.htm?user=40%40example.com&#38;dest=0301\">"
            "<img src=\"cid:call.png\"></a>",
            "logo.png call.png"},
        {"{ssi c2d from call.png book.png}", {{"from", "0301"}, {"user", user}},
            "<a href=\"https://pbx.example.com/remote_call.htm?user=40%40example.com&#38;dest=0301\">"
            "<img src=\"cid:call.png\"></a>"
            "<a href=\"https://pbx.example.com:443/usr_adrbook.htm?first=Ann+%26+%22Co%22&#38;last=%3cLee%3e&#38;"
            "number=40&#38;speed=&#38;cmc=&#38;addadrbook=Create\"><img src=\"cid:book.png\"></a>",
            "call.png book.png"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        std::map<str, str> vars;
        for (auto const& [k, v] : r.vars)
            vars[S(k)] = S(v);
        EXPECT_EQ(fill(r.text, vars), r.out);
        auto const images = vars.find(str("images"));
        EXPECT_EQ(images == vars.end() ? std::string() : s(images->second), r.images);
    }
}

// A template that leaves a section open hides nothing of the next mail.
TEST_F(MailTemplate, EachFillStartsShown)
{
    std::map<str, str> vars;
    vars[str("x")] = str("0");
    EXPECT_EQ(fill("a{ssi start x 1}b", vars), "a");
    EXPECT_EQ(fill("next {ssi variable x}", vars), "next 0");
}

// Files come from the web folder of the store and never from beyond it.
TEST_F(MailTemplate, FilesStayInsideTheWebFolder)
{
    ASSERT_EQ(::mkdir("html", 0700), 0);
    std::ofstream("html/part.txt") << "inside";
    std::ofstream("secret.txt") << "outside";
    std::map<str, str> vars;
    EXPECT_EQ(fill("[{ssi file part.txt}]", vars), "[inside]");
    for (char const* name : {"../secret.txt", "/etc/passwd", "./../secret.txt", "html/../../secret.txt"})
        EXPECT_EQ(fill(std::string("[{ssi file ") + name + "}]", vars), "[]") << name;
}

// The subject is the title's text: what the template escaped for HTML
// reads as the characters again, and stays one line.
TEST(MailTitle, ReferencesReadAsCharacters)
{
    struct row {
        char const* html;
        char const* subject;
    } const rows[] = {
        {"<title>Calls</title>", "Calls"},
        {"<title>Carl &#60;W&#223;&#62; &#38; Co</title>", "Carl <W\xc3\x9f> & Co"},
        {"<title>&lt;a&gt; &amp; &quot;b&quot; &apos;c&#39;&nbsp;d</title>", "<a> & \"b\" 'c' d"},
        {"<title>&#x20AC; &#X1F600; &#128512;</title>", "\xe2\x82\xac \xf0\x9f\x98\x80 \xf0\x9f\x98\x80"},
        {"<title>a<br>\nb&#13;&#10;c</title>", "a \nb  c"},
        {"<title>&#; &#x; &#0; &#1114112; &bogus; & x &#65</title>", "&#; &#x; &#0; &#1114112; &bogus; & x &#65"},
        {"<title>&&amp;</title>", "&&"},
    };
    for (row const& r : rows)
        EXPECT_EQ(s(email_get_title(str(r.html))), r.subject) << r.html;
}

TEST_F(MailTemplate, ServerAddress)
{
    struct row {
        char const* url;
        char const* out;
    } const rows[] = {
        {"https://pbx.example.com/remote_call.htm?x=1", "https://pbx.example.com:443"},
        {"http://pbx.example.com:8080/a", "http://pbx.example.com:8080"},
        {"http://10.0.0.1", "http://10.0.0.1:80"},
        {"remote_call.htm?user=1", "://"},
        {"ftp://x", "://"},
    };
    for (row const& r : rows)
        EXPECT_EQ(s(get_server_adr(str(r.url))), r.out) << r.url;
}

} // namespace
