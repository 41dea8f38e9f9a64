// The page template engine: template text in, page text out, for each tag
// family, the regions, the dropped attributes and the conditions. A request
// object with a real session in the global map, in a scratch directory with
// tables, settings and a dictionary of its own.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/status_tags.h"
#include "web/template_tags.h"
#include "web/web_hooks.h"

namespace {

using cs = ctrl_settings;

std::string template_s(str const& v) { return std::string(v.cbuffer() ? v.cbuffer() : "", size_t(v.length())); }
str template_S(std::string const& v) { return str(v.data(), int(v.size())); }

std::string const dictionary = "File\tItem\ten\tde\r\n"
                               "\ttitle\tGlobal <title>\tGlobaler Titel\r\n"
                               "\thelp_alt\tHelp \"me\"\tHilfe\r\n"
                               "\ticon_delete\tDelete\tLöschen\r\n"
                               "\ticon_record\tDownload\tHerunterladen\r\n"
                               "page.htm\tgreeting\tHello & welcome\tHallo\r\n"
                               "\tnone\tNone\tKeine\r\n"
                               "inc.htm\tgreeting\tIncluded\tEingebunden\r\n"
                               "menu\tstatus\tStatus\tZustand\r\n"
                               "\tdomains\tDomains\tDomains\r\n"
                               "\tsettings\tSettings\tEinstellungen\r\n"
                               "button\tsave\tSave\tSpeichern\r\n";

int added_tag(http_request& r, str const& tag, str const&)
{
    r.output += str("<added ") + tag_field(tag, 1) + str(">");
    return 0;
}

// Replaces the request's session by a copy under the same id, as a logout
// and a new login on another connection would while the lock was given up.
std::vector<std::map<str, session>::node_type> replaced_sessions;

int replacing_tag(http_request& r, str const&, str const&)
{
    str const id = r.session_link->first;
    session const copy = r.session_link->second;
    replaced_sessions.push_back(sessions.extract(id));
    sessions[id] = copy;
    return 0;
}

void added_loop(http_request& r, str const& header, str const& body, str const& file)
{
    for (int i = 1; i <= tag_field(header, 1).value(); i++) {
        session_var(tag_session(r), str("i")) = str::sprintf("%d", str::arg_int(i));
        r.filter_file(body, file);
    }
}

class Template : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::unique_ptr<http_request> request;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-template");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        init_config();
        init_tables();
        web_pages::init();
        load_lang_dict(template_S(dictionary));
        ASSERT_EQ(mkdir("html", 0700), 0);
        request = std::make_unique<http_request>(tcp::connection());
    }
    void TearDown() override
    {
        request.reset();
        sessions.clear();
        ctrl_run_mutex.unlock();
        template_services = template_hooks();
    }

    // A fresh session of the type with the variables every row starts from.
    session& start(int type)
    {
        sessions.clear();
        session& ses = sessions[str("t")];
        ses.type = type;
        ses.vars[str("mode")] = str("on");
        ses.vars[str("empty")] = str();
        ses.vars[str("x")] = str("<b>\"a&b'\n c");
        ses.vars[str("langsel")] = str("en");
        ses.vars[str("scheme")] = str("https://");
        ses.vars[str("host")] = str("pbx.test:8443");
        ses.vars[str("filename")] = str("reg_status.htm");
        ses.vars[str("domain")] = str("1");
        ses.vars[str("page")] = str("domains");
        ses.last_args[str("q")] = str("<script>");
        request->session_link = sessions.find(str("t"));
        return ses;
    }

    // The page the template gives, as file delivery starts it.
    std::string render(std::string const& text, std::string const& file = "page.htm")
    {
        request->status = 200;
        request->disable_level = 0;
        request->output.clear();
        request->filter_file(template_S(text), template_S(file));
        return template_s(request->output);
    }
};

struct row {
    char const* text;
    char const* page;
    int type = 0;
};

void check_rows(Template& t, std::vector<row> const& rows, std::function<std::string(row const&)> render)
{
    for (row const& r : rows)
        EXPECT_EQ(render(r), r.page) << r.text << " (session type " << r.type << ")";
}

TEST_F(Template, ScannerRegionsAndDroppedAttributes)
{
    std::vector<row> const rows = {
        // Tags, comments around them, language items.
        {"a {ssi var mode} b", "a on b"},
        {"a<!-- {ssi var mode} -->b", "aonb"},
        {"a<!--{ssi var mode}-->b", "aonb"},
        {"a {ssi var mode} -->b", "a onb"}, // a "-->" goes without a "<!--" too
        {"[{lng greeting}]", "[Hello &#38; welcome]"},
        {"[{lng title}]", "[Global &#60;title&#62;]"}, // a global item, as text
        {"{ssi li greeting}", "Hello &#38; welcome"},
        {"{ssi\n  var\n  mode\n}", "on"}, // a tag over several lines
        // Attributes dropped whole when a marking tag fails.
        {"<input type=\"checkbox\" checked=\"{ssi check mode on}\">", "<input type=\"checkbox\" checked=\"checked\">"},
        {"<input type=\"checkbox\" checked=\"{ssi check mode off}\">", "<input type=\"checkbox\">"},
        {"<input checked=\"{ssi check missing}\" />", "<input />"}, // missing is not empty
        {"<input checked=\"{ssi check empty}\" />", "<input checked=\"checked\" />"},
        {"<input checked=\"{ssi checkn missing on}\">", "<input checked=\"checked\">"},
        {"<input checked=\"{ssi checkn mode on}\">", "<input>"},
        {"<option value=\"1\" {ssi sel mode on}>", "<option value=\"1\" selected>"},
        {"<option value=\"1\" {ssi sel mode off}>", "<option value=\"1\">"},
        {"<option {ssi sel never}>", "<option>"},
        {"{ssi var fresh}<option {ssi sel fresh}>", "<option selected>"}, // var made it, empty
        {"<option {ssi ssel mode on}>", "<option selected>"},
        {"x{ssi sel mode off}y", "y"}, // no blank before: the page so far goes
        // Regions by condition, language and variable.
        {"{ssi start_enabled root}A{ssi end_enabled root}B", "AB", 0},
        {"{ssi start_enabled root}A{ssi end_enabled root}B", "B", 1},
        {"{ssi start_enabled Root}A{ssi end_enabled Root}B", "B", 0}, // keywords are case-sensitive
        {"{ssi start_enabled windows}{ssi start_enabled windows}A{ssi end_enabled windows}B{ssi end_enabled "
         "windows}C",
            "C"},
        {"{ssi start_enabled linux}A{ssi end_enabled linux}", "A", 2},
        {"{ssi lang_on de}A{ssi lang_off de}{ssi lang_on en}B{ssi lang_off en}", "B"},
        {"{ssi if mode on}A{ssi fi mode on}{ssi ifn mode on}B{ssi fin mode on}C", "AC"},
        {"{ssi if missing}A{ssi fi missing}", "A"},                    // missing compares as empty
        {"{ssi if mode on}A{ssi set mode off}{ssi fi mode on}B", "A"}, // the level stays off by one
        {"{ssi start_enabled windows}{ssi var mode}{lng greeting}{ssi end_enabled windows}.", "."},
        // Text that is no directive, and directives without their end.
        {"a {ssi var mode", "a {ssi var mode"},
        {"a {lng title", "a {lng title"},
        {"{SSI var mode}{}", "{SSI var mode}{}"},
        {"{ssi var {x} y}", " y}"}, // braces do not nest
        {"a {loop end} b", "a {loop end} b"},
        {"a{loop start nosuch}body{loop end}c", "ac"},
        {"a{loop start twice 2}[{ssi var i}]{loop end ignored}c", "a[1][2]c"},
        {"{loop start twice 1}<{loop start twice 5}>{loop end}>{loop end}", "<{loop start twice 5}>>{loop end}"},
        {"a {loop start twice 1} no end", "a {loop start twice 1} no end"},
        // Unknown tags add nothing; a tag a higher layer added runs.
        {"[{ssi nosuchtag 1 2}]", "[]"},
        {"[{ssi added one}]", "[<added one>]"},
        {"[{ssi lang}{ssi lang de}]", "[]"},
    };
    ASSERT_TRUE(register_template_tag(str("added"), added_tag));
    ASSERT_TRUE(register_template_loop(str("twice"), added_loop));
    EXPECT_FALSE(register_template_tag(str("var"), added_tag)); // the engine's own stay
    EXPECT_FALSE(register_template_loop(str("twice"), added_loop));
    check_rows(*this, rows, [&](row const& r) {
        start(r.type);
        return render(r.text);
    });
}

TEST_F(Template, WithoutASessionOnlyRegionsRun)
{
    request->session_link = sessions.end();
    EXPECT_EQ(render("a{ssi var mode}{ssi start_enabled root}b{ssi end_enabled root}{ssi lang_on en}c{ssi "
                     "lang_off en}{loop start twice 1}x{loop end}"),
        "ac");
    EXPECT_EQ(render("{ssi if a b}A{ssi fi a b}"), "A"); // no variables to test without one
}

TEST_F(Template, FilesAreIncludedAndAFileThatIncludesItselfStops)
{
    ASSERT_TRUE(str("\xEF\xBB\xBF<i>{ssi var mode} {lng greeting}</i>").write_file(str("html/inc.htm")));
    ASSERT_TRUE(str("x{ssi file self.htm}").write_file(str("html/self.htm")));
    ASSERT_TRUE(str("{ssi start_enabled windows}").write_file(str("html/open.htm")));
    start(0);
    EXPECT_EQ(render("[{ssi file inc.htm}]"), "[<i>on Included</i>]");
    EXPECT_EQ(render("[{ssi file missing.htm}]"), "[]");
    EXPECT_EQ(render("[{ssi file self.htm}]"), "[" + std::string(template_max_depth, 'x') + "]");
    EXPECT_EQ(request->template_depth, 0);
    // A region opened in an included file goes on in the page.
    EXPECT_EQ(render("a{ssi file open.htm}b{ssi end_enabled windows}c"), "ac");
}

TEST_F(Template, PermissionStopsThePage)
{
    struct permission_row {
        char const* role;
        int type;
        bool allowed;
    };
    permission_row const rows[] = {
        {"user", 0, true},
        {"nosuch", 0, true},
        {"", 0, true},
        {"domain", 1, true},
        {"user", 1, true},
        {"console", 1, false},
        {"", 1, false},
        {"user", 2, true},
        {"domain", 2, false},
        {"console", 3, true},
        {"user", 3, false},
        {"user", 4, false},
    };
    for (permission_row const& p : rows) {
        start(p.type);
        std::string const page = render(std::string("a{ssi permission ") + p.role + "}b{ssi var mode}");
        EXPECT_EQ(request->status, p.allowed ? 200 : 403) << p.role << " " << p.type;
        EXPECT_EQ(page, p.allowed ? "abon" : "a") << p.role << " " << p.type;
    }
    // Included files stop as well.
    ASSERT_TRUE(str("in{ssi permission root-only}after").write_file(str("html/perm.htm")));
    start(2);
    EXPECT_EQ(render("a{ssi file perm.htm}b"), "ain");
    EXPECT_EQ(request->status, 403);
}

TEST_F(Template, VariablesArgumentsAndSettings)
{
    ctrl_write_setting(cs::log_level, str("5"));
    ctrl_write_setting(cs::log_filename, str("log-<$>.txt"));
    ctrl_write_setting(cs::web_width, str("984"));
    ctrl_write_setting(cs::app_product, str("PBX \"One\""));
    ctrl_write_setting(cs::app_footer, str("(c) <b>us</b>"));
    ctrl_write_setting(cs::app_login_text, str("Hi & welcome"));
    ctrl_write_setting(cs::pw_pass, str("5f4dcc3b5aa765d61d8327deb882cf99"));
    std::vector<row> const rows = {
        {"{ssi var x}", "&#60;b&#62;&#34;a&#38;b&#39;\n c"},
        {"{ssi varv x}", "&#60;b&#62;&#34;a&#38;b&#39;\n c"},
        {"{ssi varh x}", "&#60;b&#62;\"a&#38;b'<br>\n&nbsp;c"},
        {"{ssi varx x}", "&lt;b&gt;&quot;a&amp;b&apos;\n c"},
        {"[{ssi var nothing}][{ssi edit nothing2}][{ssi edit mode}]", "[][][on]"},
        {"{ssi arg q}|{ssi arg none}", "&#60;script&#62;|"},
        {"{ssi set a 1 2}{ssi var a}|{ssi set a}[{ssi var a}]", "1|[]"},
        {"{ssi allow htm js  txt}{ssi var allow}", "htm js  txt"},
        {"{ssi rvar LOG_LEVEL}|{ssi rvar log_filename}|{ssi rvar nosuch}", "5|log-&#60;$&#62;.txt|"},
        {"{ssi rvar pw_pass}", "********"}, // a secret is only said to be set
        {"<option {ssi rsel LOG_LEVEL 5}>", "<option selected>"},
        {"<option {ssi rsel log_level 6}>", "<option>"},
        {"<option {ssi rsel nosuch}>", "<option>"},
        {"{ssi web_width 200}|{ssi web_width 1000}|{ssi web_width}|{ssi web_width x}", "784|-16|984|984"},
        {"{ssi product}", "PBX &#34;One&#34;"},
        {"[{ssi oem copyright}][{ssi oem login}][{ssi oem other}][{ssi oem}]",
            "[(c) &#60;b&#62;us&#60;/b&#62;][Hi &#38; welcome][][]"},
        {"{ssi link}", "https://pbx.test:8443/reg_status.htm?auth=basic"},
        {"{ssi link other.htm &x=\"1\"}", "https://pbx.test:8443/other.htm?auth=basic&#38;x=&#34;1&#34;"},
        {"{ssi xml-link other.htm &x}", "https://pbx.test:8443/other.htm?auth=basic&amp;x"},
        {"{ssi button save ok}", "<input type=\"submit\" class=\"cSubmit\" value=\"Save\" name=\"ok\" id=\"ok\" />"},
        {"{ssi button save ok 3 check}",
            "<input type=\"submit\" class=\"cSubmit\" value=\"Save\" name=\"ok\" id=\"ok\" tabindex=\"3\" "
            "onclick=\"return check();\" />"},
        {"{ssi button nolabel ok 3 check(\"a\")}",
            "<input type=\"submit\" class=\"cSubmit\" value=\"\" name=\"ok\" id=\"ok\" tabindex=\"3\" "
            "onclick=\"return check(&#34;a&#34;);\" />"},
        {"[{ssi max_calls t1}][{ssi max_registrations x}]", "[0][0]"},
        {"[{ssi userphoto}]", "[]"},
    };
    check_rows(*this, rows, [&](row const& r) {
        start(r.type);
        return render(r.text);
    });
    // A missing variable read by var is there afterwards, empty; edit and the
    // marking tags leave none behind.
    start(0);
    render("{ssi var made}{ssi edit notmade}{ssi sel notmade2}{ssi check notmade3}");
    session const& ses = sessions[str("t")];
    EXPECT_EQ(ses.vars.count(str("made")), 1u);
    EXPECT_EQ(ses.vars.count(str("notmade")) + ses.vars.count(str("notmade2")) + ses.vars.count(str("notmade3")), 0u);
}

TEST_F(Template, TheConfigurationIsShownMaskedAndToTheAdministratorOnly)
{
    ctrl_write_setting(cs::pw_pass, str("5f4dcc3b5aa765d61d8327deb882cf99"));
    ctrl_write_setting(cs::email_pass, str("mail-secret"));
    ctrl_write_setting(cs::app_product, str("A<B"));
    // The tables are in it too, their passwords masked as well.
    trunks.set(1, trunks_name, str("carrier"), false, false);
    trunks.set(1, trunks_reg_pass, str("trunk-secret"), false, false);
    start(0);
    std::string const page = render("{ssi xml-config}");
    EXPECT_NE(page.find("&#60;Column name=\"name\"&#62;carrier&#60;/Column&#62;"), std::string::npos);
    EXPECT_NE(page.find("&#60;Column name=\"reg_pass\"&#62;********&#60;/Column&#62;"), std::string::npos);
    EXPECT_EQ(page.find("trunk-secret"), std::string::npos);
    EXPECT_NE(page.find("&#60;SetSetting name=\"pw_pass\"&#62;********&#60;/SetSetting&#62;"), std::string::npos)
        << page.substr(0, 400);
    EXPECT_NE(page.find("&#60;SetSetting name=\"app_product\"&#62;A&#38;lt;B&#60;/SetSetting&#62;"), std::string::npos);
    EXPECT_EQ(page.find("5f4dcc3b"), std::string::npos);
    EXPECT_EQ(page.find("mail-secret"), std::string::npos);
    EXPECT_EQ(page.find("<Set"), std::string::npos); // nothing of it is markup
    start(1);
    EXPECT_EQ(render("[{ssi xml-config}]"), "[]");
    // The settings loaded into a session carry the mask too.
    start(0);
    EXPECT_EQ(render("{ssi load admin}{ssi var pw_pass}|{ssi var email_pass}|{ssi var app_product}"),
        "********|********|A&#60;B");
    start(1);
    EXPECT_EQ(render("{ssi load admin}[{ssi var app_product}]"), "[]");
}

TEST_F(Template, RowsAreLoadedForTheirOwners)
{
    users.set(5, users_domain, str("1"), false, false);
    users.set(5, users_type_name, str("extensions"), false, false);
    users.set(5, users_type_index, str("17"), false, false);
    extensions.set(17, extensions_first_name, str("Ann <3"), false, false);
    extensions.set(17, str("display_name"), str("Lee"), false, false);
    users.set(6, users_domain, str("2"), false, false);
    users.set(6, users_type_name, str("extensions"), false, false);
    users.set(6, users_type_index, str("18"), false, false);
    extensions.set(18, extensions_first_name, str("Other"), false, false);
    extensions.set(17, extensions_language_web, str("de"), false, false);
    extensions.set(18, extensions_language_web, str("fr"), false, false);
    dial_plan.set(3, dial_plan_name, str("Global <plan>"), false, false);
    dial_plan.set(3, dial_plan_global, str("true"), false, false);
    dial_plan.set(12, dial_plan_name, str("Ours"), false, false);
    dial_plan.set(12, dial_plan_domain, str("1"), false, false);
    dial_plan.set(13, dial_plan_name, str("Theirs"), false, false);
    dial_plan.set(13, dial_plan_domain, str("2"), false, false);

    struct load_row {
        int type;
        char const* ext;
        char const* page;
    };
    load_row const rows[] = {
        {0, "17", "Ann &#60;3/Lee/false"}, {0, "18", "Other//false"}, {1, "17", "Ann &#60;3/Lee/false"},
        {1, "18", "//"}, // another domain's row stays out
        {2, "17", "//"}, // a user only reads his own
    };
    for (load_row const& l : rows) {
        session& ses = start(l.type);
        ses.vars[str("ext")] = str(l.ext);
        EXPECT_EQ(render("{ssi load extensions ext first_name last_name=display_name agent_login}{ssi var "
                         "first_name}/{ssi var last_name}/{ssi var agent_login}"),
            l.page)
            << l.type << " " << l.ext;
    }
    session& own = start(2);
    own.vars[str("id")] = str("5");
    own.vars[str("ext")] = str("17");
    EXPECT_EQ(render("{ssi load extensions ext first_name}{ssi var first_name}"), "Ann &#60;3");
    // dbsel: his own record through "id", or a row through a variable.
    EXPECT_EQ(render("<option {ssi dbsel :lang_web: de}>|<option {ssi dbsel extensions:lang_web:ext de}>"),
        "<option selected>|<option selected>");
    EXPECT_EQ(render("<option {ssi dbsel :lang_web: en}>"), "<option>");
    own.vars[str("e2")] = str("18");
    EXPECT_EQ(render("<option {ssi dbsel extensions:lang_web:e2 fr}>"), "<option>"); // not his row

    // The session's own domain, not another.
    domains.set(1, str("name"), str("one.test"), false, false);
    domains.set(2, str("name"), str("two.test"), false, false);
    for (int type : {0, 1, 2}) {
        session& ses = start(type);
        EXPECT_EQ(render("{ssi load domains domain n=name}{ssi var n}"), "one.test") << type;
        ses.vars[str("other")] = str("2");
        EXPECT_EQ(render("{ssi load domains other o=name}{ssi var o}"), type == 0 ? "two.test" : "") << type;
    }

    // Unknown tables and unset indexes change nothing.
    start(0);
    EXPECT_EQ(render("{ssi set first_name keep}{ssi load nosuchtable ext first_name}{ssi load extensions "
                     "missingvar first_name}{ssi var first_name}"),
        "keep");

    session& admin = start(1);
    admin.vars[str("plan")] = str("12");
    EXPECT_EQ(render("{ssi dialplan_select plan dp none}"),
        "<select name=\"dp\" size=\"1\" class=\"cCombo\">\r\n<option value=\"\">None</option>\r\n"
        "<option value=\"3\">Global &#60;plan&#62;</option>\r\n"
        "<option value=\"12\" selected=\"selected\">Ours</option>\r\n</select>\r\n");
    EXPECT_EQ(render("{ssi load_dialplan plan}{ssi var name}/{ssi var global}"), "Ours/");
    admin.vars[str("plan")] = str("13");
    EXPECT_EQ(render("{ssi load_dialplan plan}{ssi var name}/{ssi var global}"), "/");
}

TEST_F(Template, FormsOfTrunksAndAddressBooksLoadOnlyOwnRows)
{
    static std::vector<std::string> loaded;
    template_services.load_trunk = [](session& ses, str const& id) {
        loaded.push_back("trunk " + template_s(id));
        ses.vars[str("trunk")] = str("loaded");
    };
    template_services.load_adrbook = [](session&, str const& id) { loaded.push_back("adrbook " + template_s(id)); };
    template_services.rate_table = [](int trunk) { return str::sprintf("#Currency: EUR\r\n%d", str::arg_int(trunk)); };
    trunks.set(4, trunks_domain, str("1"), false, false);
    trunks.set(5, trunks_domain, str("2"), false, false);
    adrbook.set(6, adrbook_domain, str("1"), false, false);
    adrbook.set(6, adrbook_user, str("5"), false, false);
    adrbook.set(7, adrbook_domain, str("1"), false, false);
    adrbook.set(7, adrbook_user, str("8"), false, false);

    session& admin = start(1);
    for (char const* t : {"4", "5"}) {
        admin.vars[str("trunk")] = str(t);
        render("{ssi load_trunk trunk}{ssi load_rates trunk}");
    }
    EXPECT_EQ(loaded, std::vector<std::string>({"trunk 4"}));
    EXPECT_EQ(template_s(admin.vars[str("rates")]), ""); // "loaded" names no trunk
    admin.vars[str("t")] = str("4");
    render("{ssi load_rates t}");
    EXPECT_EQ(template_s(admin.vars[str("rates")]), "#Currency: EUR\r\n4");
    admin.vars[str("t")] = str("5");
    render("{ssi load_rates t}");
    EXPECT_EQ(template_s(admin.vars[str("rates")]), "#Currency: EUR\r\n4"); // another domain's: unchanged

    loaded.clear();
    session& user = start(2);
    user.vars[str("id")] = str("5");
    for (char const* a : {"6", "7"}) {
        user.vars[str("adrbook")] = str(a);
        render("{ssi load_adrbook adrbook}");
    }
    EXPECT_EQ(loaded, std::vector<std::string>({"adrbook 6"}));
}

TEST_F(Template, MenuBars)
{
    ctrl_write_setting(cs::trunk_dom_admin, str("false"));
    std::vector<row> const rows = {
        // The second of three selected.
        {"{ssi header1 page status reg_status.htm domains reg_domains.htm settings reg_settings.htm}",
            "<td><img src=\"img/main_sel0.gif\"></td><td background=\"img/main_slice1.gif\"><a "
            "href=\"reg_status.htm\"><span class=\"menuText1\"><nobr>Status</nobr></span></a></td>"
            "<td><img src=\"img/main_sel1.gif\"></td><td background=\"img/main_slice2.gif\"><a "
            "href=\"reg_domains.htm\"><span class=\"menuText2\"><nobr>Domains</nobr></span></a></td>"
            "<td><img src=\"img/main_sel2.gif\"></td><td background=\"img/main_slice1.gif\"><a "
            "href=\"reg_settings.htm\"><span class=\"menuText1\"><nobr>Settings</nobr></span></a></td>"},
        // The last selected gets a closing cell; an item without translation
        // an empty label.
        {"{ssi header1 page x a.htm domains b.htm}",
            "<td><img src=\"img/main_sel0.gif\"></td><td background=\"img/main_slice1.gif\"><a href=\"a.htm\"><span "
            "class=\"menuText1\"><nobr></nobr></span></a></td>"
            "<td><img src=\"img/main_sel1.gif\"></td><td background=\"img/main_slice2.gif\"><a href=\"b.htm\"><span "
            "class=\"menuText2\"><nobr>Domains</nobr></span></a></td><td><img src=\"img/main_sel2.gif\"></td>"},
        // A skipped entry keeps the selection before it (domain administrator:
        // "trunks" is false); a missing link ends the list.
        {"{ssi header1 page domains a.htm status/trunks t.htm settings c.htm status}",
            "<td><img src=\"img/main_sel1.gif\"></td><td background=\"img/main_slice2.gif\"><a href=\"a.htm\"><span "
            "class=\"menuText2\"><nobr>Domains</nobr></span></a></td>"
            "<td><img src=\"img/main_sel2.gif\"></td><td background=\"img/main_slice1.gif\"><a href=\"c.htm\"><span "
            "class=\"menuText1\"><nobr>Settings</nobr></span></a></td>",
            1},
        {"{ssi header1 page}", ""},
        {"{ssi header2_v4 page status s.htm\n #Sales q.htm $acds acd.htm $wac w.htm x\"y x.htm}",
            "<a class=\"subnav\" href=\"s.htm\"><img src=\"img/pointer.png\" height=\"8\" width=\"7\" />Status</a>"
            "<a class=\"subnav\" href=\"q.htm\"><img src=\"img/pointer.png\" height=\"8\" width=\"7\" />Sales</a>"
            "<a class=\"subnav\" href=\"x.htm\"><img src=\"img/pointer.png\" height=\"8\" width=\"7\" />x&#34;y</a>"},
        {"{ssi header2_v4 page /linux l.htm status s.htm}", ""}, // an empty item ends the list
        {"{ssi header2 page domains d.htm}",
            "<td><img src=\"img/sub_sel1.gif\"></td><td background=\"img/sub_slice2.gif\"><a href=\"d.htm\"><span "
            "class=\"submenuText2\"><nobr>Domains</nobr></span></a></td><td><img src=\"img/sub_sel2.gif\"></td>"},
    };
    check_rows(*this, rows, [&](row const& r) {
        start(r.type);
        return render(r.text);
    });
}

TEST_F(Template, MenuCells)
{
    std::string const gap(30, ' ');
    start(0);
    EXPECT_EQ(render("{ssi header1_v4 page domains reg_domains.htm?x=1 other o.htm}"),
        "<td class=\"sel_tab_menu_start\"><img border=\"0\" src=\"img/sel_reg_domains.gif\" valign=\"bottom\" /></td>" +
            gap +
            "<td class=\"sel_tab_menu_middle\"><a class=\"top_nav\" "
            "href=\"reg_domains.htm?x=1\"><nobr>Domains</nobr></a></td>" +
            gap + "<td class=\"sel_tab_menu_end\"><img src=\"img/sel_tab_end.gif\" /></td>" +
            "<td class=\"tab_menu_start\"><img border=\"0\" src=\"img/o.gif\" valign=\"bottom\" /></td>" + gap +
            "<td class=\"tab_menu_middle\"><a class=\"top_nav\" href=\"o.htm\"><nobr>other</nobr></a></td>" + gap +
            "<td class=\"tab_menu_end\"><img src=\"img/tab_end.gif\" /></td>");
}

TEST_F(Template, SubMenusExpandTheQueuesOfTheExtension)
{
    template_services.is_extension = [](int account) { return account == 5; };
    template_services.extension_parm = [](int account, str const& column) {
        if (column == extensions_show_acds)
            return str("sales <b> sales");
        if (column == extensions_showwac)
            return str("true");
        return str();
    };
    template_services.find_user = [](int domain, str const& name) { return domain == 1 && name == "sales" ? 9 : 0; };
    session& ses = start(2);
    ses.vars[str("id")] = str("5");
    ses.vars[str("queue")] = str("9");
    ses.vars[str("sub")] = str();
    EXPECT_EQ(render("{ssi header2 sub $acds acd.htm status s.htm}"),
        "<td><img src=\"img/sub_sel0.gif\"></td><td background=\"img/sub_slice1.gif\"><a href=\"s.htm\"><span "
        "class=\"submenuText1\"><nobr>Status</nobr></span></a></td>"
        "<td><img src=\"img/sub_sel0.gif\"></td><td background=\"img/sub_slice1.gif\"><a "
        "href=\"acd.htm?sq=&#60;b&#62;\"><span class=\"submenuText1\"><nobr>&#60;b&#62;</nobr></span></a></td>"
        "<td><img src=\"img/sub_sel1.gif\"></td><td background=\"img/sub_slice2.gif\"><a "
        "href=\"acd.htm?sq=sales\"><span class=\"submenuText2\"><nobr>sales</nobr></span></a></td>"
        "<td><img src=\"img/sub_sel2.gif\"></td>");
    EXPECT_EQ(render("{ssi header2_v4 sub $wac w.htm}"),
        "<a class=\"subnav\" href=\"w.htm\"><img src=\"img/pointer.png\" height=\"8\" width=\"7\" />WAC</a>");
    // Not an extension: nothing to expand.
    ses.vars[str("id")] = str("6");
    EXPECT_EQ(render("{ssi header2 sub $acds acd.htm}"), "");
}

TEST_F(Template, UserPhotoAndAliasesThroughTheAccounts)
{
    static std::string picture;
    template_services.extension_parm = [](int, str const& column) {
        return column == extensions_picture ? template_S(picture) : str();
    };
    template_services.alias_names = [](int) { return str("41 ann\"</script>"); };
    session& ses = start(2);
    ses.vars[str("id")] = str("5");
    picture = "/img/a.png?a=1&b=\"2\"";
    EXPECT_EQ(render("{ssi userphoto}"), "<img src=\"/img/a.png?a=1&#38;b=&#34;2&#34;\">");
    picture = "https://{x-pre-http}/a.png";
    EXPECT_EQ(render("{ssi userphoto}"), "<img src=\"https://pbx.test:8443/a.png\">");
    picture = "javascript:alert(1)";
    EXPECT_EQ(render("[{ssi userphoto}]"), "[]");
    EXPECT_EQ(render("'{ssi pname id}'"), "'41 ann\\042\\074/script\\076'");
}

TEST_F(Template, AliasRemovalOnlyInTheOwnDomain)
{
    static std::vector<int> removed;
    template_services.delete_user_alias = [](int alias) { removed.push_back(alias); };
    user_alias.set(7, user_alias_domain, str("1"), false, false);
    user_alias.set(8, user_alias_domain, str("2"), false, false);
    session& ses = start(1);
    ses.vars[str("delalias")] = str("8");
    render("{ssi delete_user_alias}");
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(ses.vars.count(str("delalias")), 0u);
    ses.vars[str("delalias")] = str("7");
    render("{ssi delete_user_alias}{ssi delete_user_alias}");
    EXPECT_EQ(removed, std::vector<int>({7})); // once: the variable goes with it
    session& root = start(0);
    root.vars[str("delalias")] = str("8");
    render("{ssi delete_user_alias}");
    EXPECT_EQ(removed, std::vector<int>({7, 8}));
}

TEST_F(Template, AddressBookLoop)
{
    auto account = [](int id, int ext, char const* first, char const* last, char const* alias) {
        users.set(id, users_domain, str("1"), false, false);
        users.set(id, users_type_name, str("extensions"), false, false);
        users.set(id, users_type_index, str::sprintf("%d", str::arg_int(ext)), false, false);
        users.set(id, users_alias, str::sprintf("%d", str::arg_int(id)), false, false);
        user_alias.set(id, user_alias_name, str(alias), false, false);
        extensions.set(ext, extensions_first_name, str(first), false, false);
        extensions.set(ext, extensions_last_name, str(last), false, false);
    };
    // Rows that earlier cases of this binary left would be listed too.
    users.delete_row();
    user_alias.delete_row();
    extensions.delete_row();
    adrbook.delete_row();
    account(5, 17, "Ann", "Lee", "41");
    account(6, 18, "Bob", "Adams <x>", "42");
    account(7, 19, "", "", "43");                       // no name: not listed
    users.set(8, users_domain, str("2"), false, false); // another domain
    users.set(8, users_type_name, str("extensions"), false, false);
    users.set(8, users_type_index, str("20"), false, false);
    extensions.set(20, extensions_first_name, str("Zed"), false, false);
    adrbook.set(1, adrbook_domain, str("1"), false, false);
    adrbook.set(1, adrbook_first_name, str("Carl"), false, false);
    adrbook.set(1, adrbook_last_name, str("Baker"), false, false);
    adrbook.set(1, adrbook_number, str("555"), false, false);
    adrbook.set(2, adrbook_domain, str("1"), false, false);
    adrbook.set(2, adrbook_user, str("5"), false, false);
    adrbook.set(2, adrbook_first_name, str("Dora"), false, false);
    adrbook.set(2, adrbook_last_name, str("Cole"), false, false);
    adrbook.set(2, adrbook_number, str("666"), false, false);

    struct loop_row {
        char const* pref;
        char const* local;
        char const* match;
        char const* header;
        char const* page;
    };
    loop_row const rows[] = {
        {"", "", "", "adrbook", "[Adams &#60;x&#62;|Bob|42][Baker|Carl|555][Cole|Dora|666][Lee|Ann|41]"},
        {"", "", "", "adrbook 2", "[Adams &#60;x&#62;|Bob|42][Baker|Carl|555]"},
        {"domain", "false", "", "adrbook", "[Baker|Carl|555]"},
        {"personal", "false", "", "adrbook", "[Cole|Dora|666]"},
        {"personal", "", "2", "adrbook", "[Adams &#60;x&#62;|Bob|42][Cole|Dora|666][Lee|Ann|41]"}, // a/b/c on key 2
        {"personal", "", "53", "adrbook", "[Lee|Ann|41]"},
    };
    for (loop_row const& l : rows) {
        extensions.set(17, extensions_adrbook_pref, str(l.pref), false, false);
        extensions.set(17, extensions_adrbook_local_extns, str(l.local), false, false);
        session& ses = start(2);
        ses.vars[str("id")] = str("5");
        ses.last_args[str("match")] = str(l.match);
        EXPECT_EQ(render(std::string("{loop start ") + l.header +
                      "}[{ssi var last_name}|{ssi var first_name}|{ssi var number}]{loop end}"),
            l.page)
            << l.pref << " " << l.local << " " << l.match << " " << l.header;
    }
    // Only an extension has a book.
    session& admin = start(1);
    admin.vars[str("id")] = str("9");
    EXPECT_EQ(render("{loop start adrbook}x{loop end}"), "");

    // A tag of the body may give the lock up, and the session of the id may
    // be another object when it comes back: every entry's names go to the
    // session the page reads then. The replaced one is kept, so that writing
    // to it is seen rather than undefined.
    register_template_tag(str("test_replace_session"), replacing_tag);
    extensions.set(17, extensions_adrbook_pref, str(), false, false);
    extensions.set(17, extensions_adrbook_local_extns, str(), false, false);
    session& user = start(2);
    user.vars[str("id")] = str("5");
    EXPECT_EQ(render("{loop start adrbook}[{ssi var first_name}{ssi test_replace_session}]{loop end}"),
        "[Bob][Carl][Dora][Ann]");
    replaced_sessions.clear();
}

TEST_F(Template, Conditions)
{
    struct condition_row {
        char const* keyword;
        int setting;
        char const* value;
        int type; // -1: no session
        bool expected;
    };
    condition_row const rows[] = {
        {"root", -1, "", 0, true},
        {"root", -1, "", 1, false},
        {"root", -1, "", -1, false},
        {"Root", -1, "", 0, false},
        {"", -1, "", 0, false},
        {"nosuch", -1, "", 0, false},
        {"linux", -1, "", -1, true},
        {"windows", -1, "", 0, false},
        {"oem", cs::oem_lock, "true", 0, false},
        {"oem", cs::oem_lock, "", 0, true},
        {"usr_change_watch", cs::usr_change_watch, "", 2, false},
        {"usr_change_watch", cs::usr_change_watch, "", 1, true},
        {"usr_change_watch", cs::usr_change_watch, "true", 2, true},
        {"usr_change_sippass", cs::usr_change_sippass, "", 2, true},
        {"usr_change_sippass", cs::usr_change_sippass, "false", 2, false},
        {"usr_change_sippass", cs::usr_change_sippass, "false", -1, false},
        {"usr_change_adrbook", cs::usr_change_adrbook, "false", 3, true},
        {"passedit", cs::perm_sip_pass, "false", 2, false},
        {"trunks", cs::trunk_dom_admin, "false", 0, true},
        {"trunks", cs::trunk_dom_admin, "false", 1, false},
        {"dialplans", cs::dp_dom_admin, "", 1, true},
        {"accounts", cs::ac_dom_admin, "false", -1, false},
    };
    for (condition_row const& c : rows) {
        if (c.setting >= 0)
            ctrl_write_setting(cs::setting(c.setting), str(c.value));
        if (c.type < 0)
            request->session_link = sessions.end();
        else
            start(c.type);
        EXPECT_EQ(request->get_profile(str(c.keyword), str("ignored")), c.expected)
            << c.keyword << " " << c.value << " " << c.type;
    }
    // "localhost": exactly one domain and no alias of that name.
    start(0);
    domains.set(1, str("name"), str("a"), false, false);
    EXPECT_TRUE(request->get_profile(str("localhost"), str()));
    domain_alias.set(1, domain_alias_name, str("localhost"), false, false);
    EXPECT_FALSE(request->get_profile(str("localhost"), str()));
    domain_alias.delete_row(1);
    domains.set(2, str("name"), str("b"), false, false);
    EXPECT_FALSE(request->get_profile(str("localhost"), str()));
}


// The option and row builders over fixture tables: the exact HTML of each,
// every stored text escaped, the selection where the stored value is.
TEST_F(Template, ListBuildersFromTables)
{
    load_lang_dict(template_S(dictionary + "page.htm\tblock\tBlocked\tGesperrt\r\n"
                                  "\tdefault\tDefault\tVorgabe\r\n"
                                  "\ten\tEnglish\tEnglisch\r\n"
                                  "\tde\tGerman\tDeutsch\r\n"
                                  "\tfr\tFrench\tFranzösisch\r\n"
                                  "\tsent\tSent:\tGesendet:\r\n"
                                  "\trejected\tRejected:\tAbgelehnt:\r\n"
                                  "\talert\t (alert)\t (Alarm)\r\n"
                                  "\tcalls_w\tCalls:\tGespräche:\r\n"
                                  "\ttries_w\ttries\tVersuche\r\n"
                                  "\trecords_w\tRecords:\tDaten:\r\n"
                                  "\tobjects_w\tObjects & legs:\tObjekte:\r\n"
                                  "\ttx_w\tSent:\tGesendet:\r\n"
                                  "\trx_w\tReceived:\tEmpfangen:\r\n"));
    accesslist.set(1, accesslist_adr, str("10.0.0.0"), false, false);
    accesslist.set(1, accesslist_mask, str("24"), false, false);
    accesslist.set(1, accesslist_type, str("block"), false, false);
    accesslist.set(1, accesslist_reason, str("<script>alert(1)</script>"), false, false);
    accesslist.set(2, accesslist_adr, str("10.0.0.0"), false, false);
    accesslist.set(2, accesslist_mask, str("8"), false, false);
    accesslist.set(2, accesslist_type, str("block"), false, false);
    accesslist.set(3, accesslist_adr, str("::"), false, false);
    accesslist.set(3, accesslist_mask, str("128"), false, false);
    accesslist.set(3, accesslist_type, str("block"), false, false);
    certificates.set(1, certificate_subject, str("CN=<b>evil</b>"), false, false);
    certificates.set(1, certificate_type, str("ca"), false, false);
    domains.set(1, domains_name, str("a.test"), false, false);
    domains.set(2, domains_name, str("<i>b</i>"), false, false);
    mohs.set(1, moh_name, str("Jazz & <Blues>"), false, false);
    mohs.set(2, moh_name, str("Other domain"), false, false);
    mohs.set(2, moh_domain, str("2"), false, false);
    mohs.set(3, moh_name, str("Ambient"), false, false);
    mohs.set(3, moh_domain, str("1"), false, false);
    pnp_parms.set(1, pnp_parm_name, str("vlan"), false, false);
    pnp_parms.set(1, pnp_parm_display, str("VLAN"), false, false);
    pnp_parms.set(1, pnp_parm_value, str("\"5\""), false, false);
    pnp_parms.set(1, pnp_parm_vendor, str("zeta"), false, false);
    pnp_parms.set(2, pnp_parm_name, str("off"), false, false);
    pnp_parms.set(2, pnp_parm_active, str("false"), false, false);
    pnp_parms.set(2, pnp_parm_vendor, str("alpha"), false, false);
    pnp_parms.set(3, pnp_parm_name, str("ntp"), false, false);
    pnp_parms.set(3, pnp_parm_display, str("NTP"), false, false);
    pnp_parms.set(3, pnp_parm_vendor, str("beta"), false, false);
    users.set(1, users_domain, str("1"), false, false);
    users.set(1, users_type_name, str("extensions"), false, false);
    users.set(2, users_domain, str("1"), false, false);
    users.set(2, users_type_name, str("acds"), false, false);
    users.set(3, users_domain, str("2"), false, false);
    users.set(3, users_type_name, str("extensions"), false, false);
    users.set(4, users_domain, str("1"), false, false);
    registrations.set(1, registrations_domain, str("1"), false, false);
    registrations.set(1, registrations_to, str("<sip:41@a.test>"), false, false);
    registrations.set(1, registrations_contact, str("<sip:41@127.0.0.1:5070>"), false, false);
    registrations.set(1, registrations_user_agent, str("<img src=x onerror=alert(1)>"), false, false);
    registrations.set(1, registrations_adr, str("udp:127.0.0.1:5070"), false, false);
    registrations.set(2, registrations_domain, str("2"), false, false);
    registrations.set(2, registrations_to, str("<sip:50@b.test>"), false, false);
    ctrl_write_setting(cs::languages_web, str("en de fr"));
    std::string const setting = template_s(ctrl_variable_lookup(cs::languages_web));
    std::string const lang1 = "{ssi list_languages langsel " + setting + " default}";
    std::string const lang2 = "{ssi list_languages empty " + setting + " default}";
    std::vector<row> const rows = {
        {"{ssi list_access}",
            // Keys "08...", "128..." and "24...": text order, padded to two digits only.
            "<tr><td class=\"cText\">10.0.0.0/8</td><td class=\"cText\">Blocked</td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?da=2\">"
            "<img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button></td></tr>\r\n"
            "<tr><td class=\"cText\">::/128</td><td class=\"cText\">Blocked</td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?da=3\">"
            "<img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button></td></tr>\r\n"
            "<tr><td class=\"cText\">10.0.0.0/24</td><td class=\"cText\">Blocked (&#60;script&#62;alert(1)&#60;/script&#62;)"
            "</td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?da=1\"><img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button></td></tr>\r\n"},
        {"{ssi list_certs row}",
            "<tr class=\"row\"><td>CN=&#60;b&#62;evil&#60;/b&#62;</td><td>ca</td><td><button type=\"submit\" class=\"link\" form=\"post_action\" formaction=\"page.htm?deletecert=1\">"
            "<img src=\"img/delete.gif\" alt=\"Delete\" title=\"Delete\"></button><a href=\"certificate.cert?id=1\">"
            "<img src=\"img/record.gif\" alt=\"Download\" title=\"Download\"></a>"
            "</td></tr>\r\n"},
        {"{ssi list_domains domain}",
            "<option value=\"1\" selected>a.test</option>\r\n<option value=\"2\">&#60;i&#62;b&#60;/i&#62;</option>\r\n"},
        {"{ssi list_domains empty}",
            "<option value=\"1\">a.test</option>\r\n<option value=\"2\">&#60;i&#62;b&#60;/i&#62;</option>\r\n"},
        {lang1.c_str(),
            "<select id=\"langsel\" name=\"langsel\" class=\"cCombo\">\r\n<option value=\"\">Default</option>\r\n"
            "<option value=\"en\" selected=\"selected\">English</option>\r\n<option value=\"de\">German</option>\r\n"
            "<option value=\"fr\">French</option>\r\n</select>\r\n"},
        {lang2.c_str(),
            "<select id=\"empty\" name=\"empty\" class=\"cCombo\">\r\n<option value=\"\" selected=\"selected\">Default"
            "</option>\r\n<option value=\"en\">English</option>\r\n<option value=\"de\">German</option>\r\n"
            "<option value=\"fr\">French</option>\r\n</select>\r\n"},
        {"{ssi list_languages langsel no_such_setting}",
            "<select id=\"langsel\" name=\"langsel\" class=\"cCombo\">\r\n</select>\r\n"},
        {"{ssi list_moh users:domain:domain moh default}",
            "<select id=\"moh\" name=\"moh\" class=\"cCombo\">\r\n<option value=\"\">Default</option>\r\n"
            "<option value=\"1\" selected=\"selected\">Jazz &#38; &#60;Blues&#62;</option>\r\n"
            "<option value=\"3\">Ambient</option>\r\n</select>\r\n"},
        {"{ssi moh_list}",
            "<tr><td class=\"cText\"><a href=\"page.htm?editmoh=3\">Ambient</a></td></tr>\r\n"
            "<tr><td class=\"cText\"><a href=\"page.htm?editmoh=1\">Jazz &#38; &#60;Blues&#62;</a></td></tr>\r\n",
            1},
        {"{ssi pnp_parms lab ven}",
            "<tr><td class=\"ven\">beta</td></tr>\r\n"
            "<tr><td class=\"lab\"><label for=\"ntp\">NTP:</label></td><td><input name=\"ntp\" id=\"ntp\" type=\"text\" "
            "value=\"\" class=\"cText250\" /></td></tr>\r\n"
            "<tr><td class=\"ven\">zeta</td></tr>\r\n"
            "<tr><td class=\"lab\"><label for=\"vlan\">VLAN:</label></td><td><input name=\"vlan\" id=\"vlan\" type=\"text\" "
            "value=\"&#34;5&#34;\" class=\"cText250\" /></td></tr>\r\n"},
        {"[{ssi domain}]", "[a.test]"},
        {"{ssi dom_user_count total} {ssi dom_user_count extensions} {ssi dom_user_count}", "3 1 1"},
        {"{ssi callstat}", "0/0 (CDR: 0/0/0) 0/0 Calls"},
        {"{ssi packet_stat}", "Tx: 0 Rx: 0"},
        // With words named, each figure is labelled, the words escaped.
        {"{ssi callstat calls_w tries_w records_w objects_w}",
            "Calls: 0, 0 tries<br>Records: 0/0/0<br>Objects &#38; legs: 0/0"},
        {"{ssi packet_stat tx_w rx_w}", "Sent: 0, Received: 0"},
        {"{ssi emailstat sent rejected alert}", "Sent: 0 Rejected: 0"}, // no alert: no third item
        {"{ssi reg_list}",
            "<tr><td>sip:41@a.test</td><td>sip:41@127.0.0.1:5070</td>"
            "<td>&#60;img src=x onerror=alert(1)&#62;</td><td>udp:127.0.0.1:5070</td></tr>\r\n",
            1},
        // The system administrator on a domain's page sees that domain's only.
        {"{ssi reg_list domain}",
            "<tr><td>sip:41@a.test</td><td>sip:41@127.0.0.1:5070</td>"
            "<td>&#60;img src=x onerror=alert(1)&#62;</td><td>udp:127.0.0.1:5070</td></tr>\r\n",
            0},
        {"[{ssi copyright}]", "[\xC2\xA9]"},
        {"[{ssi reset_ip_cache}]", "[]"},
    };
    check_rows(*this, rows, [&](row const& r) {
        session& ses = start(r.type);
        ses.vars[str("moh")] = str("1");
        return render(r.text);
    });
    // The domain's name is put in as text.
    start(1);
    domains.set(1, domains_name, str("<b>a"), false, false);
    EXPECT_EQ(render("{ssi domain}"), "&#60;b&#62;a");
    // The counters and hooks of the servers above.
    template_services.call_counters = [](int& calls, int& attempts) {
        calls = 7;
        attempts = 3;
    };
    template_services.email_counters = [](int& sent, int& rejected, bool& alert) {
        sent = 4;
        rejected = 1;
        alert = true;
    };
    template_services.packet_counters = [](int& tx, int& rx) {
        tx = 11;
        rx = 12;
    };
    cobjs.set(cobjs.add_row(false), cobj_domain, str("1"), false, false);
    EXPECT_EQ(render("{ssi callstat}|{ssi packet_stat}|{ssi emailstat sent rejected alert}"),
        "7/3 (CDR: 0/0/0) 1/0 Calls|Tx: 11 Rx: 12|Sent: 4 Rejected: 1 (alert)");
}

// The labels of the language and music lists come from the dictionary: text
// in the page, never markup, as every other dictionary text.
TEST_F(Template, ListLabelsFromTheDictionaryAreText)
{
    load_lang_dict(template_S(dictionary + "page.htm\tall\tAll & <none>\tAlle\r\n"
                                  "\ten\tEnglish <UK>\tEnglisch\r\n"));
    mohs.set(1, moh_name, str("Jazz"), false, false);
    ctrl_write_setting(cs::languages_web, str("en"));
    std::string const setting = template_s(ctrl_variable_lookup(cs::languages_web));
    start(0);
    EXPECT_EQ(render("{ssi list_languages langsel " + setting + " all}"),
        "<select id=\"langsel\" name=\"langsel\" class=\"cCombo\">\r\n"
        "<option value=\"\">All &#38; &#60;none&#62;</option>\r\n"
        "<option value=\"en\" selected=\"selected\">English &#60;UK&#62;</option>\r\n</select>\r\n");
    EXPECT_EQ(render("{ssi list_moh none:moh moh all}"),
        "<select id=\"moh\" name=\"moh\" class=\"cCombo\">\r\n"
        "<option value=\"\" selected=\"selected\">All &#38; &#60;none&#62;</option>\r\n"
        "<option value=\"1\">Jazz</option>\r\n</select>\r\n");
}

// A tag whose builder gave ctrl_run_mutex up while the session was removed
// (a logout on another connection): the page ends there, cleanly, and the
// tags after it never touch the removed session.
int dropping_tag(http_request&, str const&, str const&)
{
    sessions.clear();
    return 0;
}

void dropping_loop(http_request& r, str const&, str const& body, str const& file)
{
    for (int i = 0; i < 3; i++) {
        r.filter_file(body, file);
        if (r.session_lost)
            return;
    }
}

TEST_F(Template, SessionRemovedWhileATagRanEndsThePage)
{
    register_template_tag(str("test_drop_session"), dropping_tag);
    register_template_loop(str("test_drop_loop"), dropping_loop);
    start(1);
    EXPECT_EQ(render("a{ssi var mode}b{ssi test_drop_session}c{ssi var mode}d"), "aonb");
    EXPECT_TRUE(request->session_lost);
    request->session_lost = false;
    start(1);
    EXPECT_EQ(render("[{loop start test_drop_loop}x{ssi test_drop_session}y{ssi var mode}{loop end}]"), "[x");
    EXPECT_TRUE(request->session_lost);
    request->session_lost = false;
    // With the session still there the page goes on.
    start(1);
    EXPECT_EQ(render("a{ssi var mode}b"), "aonb");
}

// A template is taken apart once and kept: what it gives must still follow
// the bytes asked for, the session's language (also when a tag of the page
// changes it), the dictionary as it is now, and the page's name.
TEST_F(Template, KeptTemplatesFollowTheirTextLanguageAndDictionary)
{
    register_template_loop(str("kept_twice"), added_loop);
    std::string const page = "<p>{lng greeting}</p>";
    start(0);
    EXPECT_EQ(render(page), "<p>Hello &#38; welcome</p>");
    EXPECT_EQ(render(page), "<p>Hello &#38; welcome</p>");
    // The same length under the same name, other bytes.
    EXPECT_EQ(render("<b>{lng greeting}</b>"), "<b>Hello &#38; welcome</b>");
    EXPECT_EQ(render(page, "inc.htm"), "<p>Included</p>");
    sessions[str("t")].vars[str("langsel")] = str("de");
    EXPECT_EQ(render(page), "<p>Hallo</p>");
    set_lang_item(str("page.htm"), str("greeting"), str("de"), str("Servus \"du\""));
    EXPECT_EQ(render(page), "<p>Servus &#34;du&#34;</p>");
    EXPECT_EQ(render("{lng greeting}|{ssi set langsel en}{lng greeting}|{lng none}"),
        "Servus &#34;du&#34;|Hello &#38; welcome|None");
    // A loop body is filled under its template's name.
    EXPECT_EQ(render("{lng greeting}{loop start kept_twice 2}[{ssi var i}{lng none}]{loop end}"),
        "Hello &#38; welcome[1None][2None]");
    load_lang_dict(template_S(dictionary + "page.htm\tgreeting\tHi again\tHallo wieder\r\n"));
    EXPECT_EQ(render(page), "<p>Hi again</p>");
}

TEST_F(Template, TimeZonesAndPrompts)
{
    load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                       "</timezones>\n"));
    start(1);
    // The current value is the setting's.
    ctrl_write_setting(cs::timezone, str("GMT"));
    std::string const name = template_s(ctrl_variable_lookup(cs::timezone));
    std::string const page = render("{ssi list_timezones " + name + " none}");
    EXPECT_NE(page.find("<select id=\"" + name + "\" name=\"" + name + "\" class=\"cCombo\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<option value=\"\">None</option>\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<option value=\"GMT\" selected=\"selected\">"), std::string::npos) << page;
    // No audio file of the prompts for the language: no options at all.
    EXPECT_EQ(render("[{ssi list_avail_prompts x hello busy}]"), "[]");
}

TEST(StatusFormats, Uptime)
{
    EXPECT_EQ(template_s(uptime_text(2 * 86400 + 41 * 60 + 7, 2011, 3, 1, 8, 5, 9)),
        "2011/3/1 08:05:09 (uptime: 2 days 00:41:07)");
    EXPECT_EQ(template_s(uptime_text(86400 + 3600 + 60 + 1, 2026, 12, 14, 23, 59, 0)),
        "2026/12/14 23:59:00 (uptime: 1 days 01:01:01)");
    EXPECT_EQ(template_s(uptime_text(0, 2026, 1, 2, 0, 0, 0)), "2026/1/2 00:00:00 (uptime: 0 days 00:00:00)");
    EXPECT_EQ(template_s(uptime_text(3 * 86400 + 59, 2026, 1, 2, 0, 0, 0, str("Laufzeit:"), str("Tage"))),
        "2026/1/2 00:00:00 (Laufzeit: 3 Tage 00:00:59)");
    // Longer than the 32-bit seconds of a counter that starts at the epoch.
    EXPECT_EQ(template_s(uptime_text(400LL * 86400 + 59, 2026, 1, 2, 0, 0, 0)), "2026/1/2 00:00:00 (uptime: 400 days 00:00:59)");
}

TEST(StatusFormats, Fsstat)
{
    EXPECT_EQ(template_s(fsstat_text(3, 12)), "25%");
    // 4 TiB in 4 KiB blocks, half free: the product needs 64 bits.
    EXPECT_EQ(template_s(fsstat_text(1ULL << 29, 1ULL << 30)), "50%");
    EXPECT_EQ(template_s(fsstat_text(1, 3)), "33%"); // rounded down
    EXPECT_EQ(template_s(fsstat_text(0, 0)), "");
}

TEST(StatusFormats, Rlog)
{
    load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                       "</timezones>\n"));
    std::list<log_entry> entries;
    EXPECT_EQ(template_s(rlog_rows(entries, str("GMT"))), "");
    // 2011-02-28 09:12:30 UTC.
    entries.push_back({3, atimestamp(1298884350u), str("a<b"), str()});
    entries.push_back({5, atimestamp(1298884351u), str("x"), str("INVITE <sip:x>")});
    EXPECT_EQ(template_s(rlog_rows(entries, str("GMT"))),
        "<tr><td>[3]&nbsp;2011/02/28&nbsp;09:12:30:</td><td class=\"cText\">a&#60;b</td></tr>\r\n"
        "<tr><td>[5]&nbsp;2011/02/28&nbsp;09:12:31:</td><td class=\"cText\">x</td></tr>\r\n"
        "<tr><td colspan=2 class=\"attachmentText\">INVITE &#60;sip:x&#62;</td></tr>\r\n");
}

} // namespace
