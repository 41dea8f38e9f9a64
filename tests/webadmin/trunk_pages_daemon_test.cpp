// The trunk, dial-plan and rate forms against the running daemon, over HTTP
// with sessions of every type logged in through the real login form, on the
// built-in pages. Effects are read from the rows on disk and from the pages.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"

using namespace test_support;

namespace {

namespace fs = std::filesystem;

using test_text::has;

// Domains localhost (1) and other.test (2); 41 administers 1, 43 administers
// 2, 42 is a user of 1. Trunks 1, 3, 7, 8 are domain 1's, 2, 4, 5, 6 domain
// 2's, of which 5 serves every domain. Plan 1 is domain 1's, plan 2 domain
// 2's; plans 3 and 4 share a name across the domains.
std::vector<table_row> trunk_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
        {"trunks", 1, {{"name", "one-a"}, {"domain", "1"}, {"type", "gateway"}}},
        {"trunks", 2, {{"name", "two-a"}, {"domain", "2"}, {"type", "gateway"}}},
        {"trunks", 3, {{"name", "one-b"}, {"domain", "1"}, {"type", "gateway"}}},
        {"trunks", 4, {{"name", "two-b"}, {"domain", "2"}, {"type", "register"}}},
        {"trunks", 5, {{"name", "shared"}, {"domain", "2"}, {"type", "gateway"}, {"global", "true"}}},
        {"trunks", 6, {{"name", "two-private"}, {"domain", "2"}, {"type", "gateway"}, {"global", "false"}}},
        {"trunks", 7,
            {{"name", "one-c"}, {"domain", "1"}, {"type", "register"}, {"reg_pass", "secret-7"},
                {"outbound_proxy", "<script>alert(7)</script>"}, {"status", "200"}, {"minor", "OK"}}},
        {"trunks", 8, {{"name", "one-off"}, {"domain", "1"}, {"type", "gateway"}, {"dis", "true"}}},
        {"dial_plan", 1, {{"domain", "1"}, {"name", "plan-one"}}},
        {"dial_plan", 2, {{"domain", "2"}, {"name", "plan-two"}}},
        {"dial_plan", 3, {{"domain", "2"}, {"name", "tester"}}},
        {"dial_plan", 4, {{"domain", "1"}, {"name", "tester"}}},
        {"dial_plan_entry", 1, {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}}},
        {"dial_plan_entry", 2, {{"id", "2"}, {"preference", "10"}, {"trunk", "2"}, {"pattern", "9*"}}},
        {"dial_plan_entry", 3, {{"id", "1"}, {"preference", "20"}, {"trunk", "3"}, {"pattern", "<b>x\"y"}}},
        // A preference without digits, to a trunk that is gone.
        {"dial_plan_entry", 4, {{"id", "1"}, {"preference", "abc"}, {"trunk", "99"}, {"pattern", "5*"}}},
        // The tester's plans: domain 2's (lower row id) takes everything.
        {"dial_plan_entry", 10, {{"id", "3"}, {"preference", "1"}, {"trunk", "2"}, {"pattern", "*"}}},
        {"dial_plan_entry", 11, {{"id", "4"}, {"preference", "200"}, {"trunk", "1"}, {"pattern", "0*"}}},
        {"dial_plan_entry", 12, {{"id", "4"}, {"preference", "100"}, {"trunk", "1"}, {"pattern", "030*"}}},
        {"dial_plan_entry", 13, {{"id", "4"}, {"preference", "50"}, {"trunk", "-"}, {"pattern", "0900*"}}},
        {"dial_plan_entry", 14, {{"id", "4"}, {"preference", "60"}, {"trunk", "8"}, {"pattern", "0800*"}}},
        {"dial_plan_entry", 15, {{"id", "4"}, {"preference", "70"}, {"trunk", "1"}, {"pattern", "08001*"}}},
        // Button profiles: copies are named after the first free name.
        {"button_lists", 1, {{"name", "Desk"}, {"domain", "1"}}},
        {"button_lists", 2, {{"name", "Desk (Copy)"}, {"domain", "1"}}},
        {"button_lists", 3, {{"name", "Desk (Copy 2)"}, {"domain", "2"}}},
        {"button_lists", 4, {{"name", "Other"}, {"domain", "2"}}},
        {"button_lists", 5, {{"name", "Gone"}, {"domain", "1"}}},
        {"buttons", 1, {{"profile", "1"}, {"number", "1"}, {"type", "line"}, {"label", "L1"}}},
        {"buttons", 2, {{"profile", "1"}, {"number", "2"}, {"type", "speed"}, {"parameter", "42"}, {"label", "L2"}}},
    };
    int const domain_of[] = {0, 1, 1, 2};
    for (int n = 1; n <= 3; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}};
        if (n != 2)
            ext.push_back({"admin", "true"});
        rows.push_back({"extensions", n, ext});
    }
    return rows;
}

class TrunkPages : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie; // by role

    void start_and_log_in()
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = trunk_rows();
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    http_answer post(std::string const& role, std::string const& page, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form(page, cookie.at(role), f));
    }
    http_answer get(std::string const& role, std::string const& path)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)));
    }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    // The row files of a table whose text holds every part.
    std::vector<std::string> rows_with(std::string const& table, std::vector<std::string> const& parts) const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/" + table, ec)) {
            std::string const name = e.path().filename().string();
            std::string const stem = name.substr(0, name.find('.'));
            bool const numbered = !stem.empty() && stem.find_first_not_of("0123456789") == std::string::npos;
            if (!numbered || name.substr(stem.size()) != ".xml")
                continue;
            std::string const text = archive_support::slurp(e.path().string());
            bool all = true;
            for (std::string const& p : parts)
                all = all && has(text, p);
            if (all)
                found.push_back(text);
        }
        return found;
    }
};

TEST_F(TrunkPages, PostsBySessionTypeAndDomain)
{
    start_and_log_in();
    struct step {
        char const* what;
        char const* role;
        char const* page;
        form_fields_list form;
    };
    std::vector<step> const steps = {
        {"a user adds no trunk", "user", "/usr_index.htm", {{"addtrunk", "Add"}, {"name", "user-trunk"}}},
        {"a console user adds no trunk", "console", "/usr_index.htm", {{"addtrunk", "Add"}, {"name", "console-trunk"}}},
        {"a domain admin adds a trunk to its domain, not a global one", "dom1", "/dom_trunks.htm",
            {{"addtrunk", "Add"}, {"name", "dom1-new"}, {"type", "gateway"}, {"reg_global", "true"}}},
        {"nor changes another domain's through the add form", "dom1", "/dom_trunks.htm",
            {{"addtrunk", "Add"}, {"trunk", "2"}, {"name", "hijack"}, {"type", "gateway"}}},
        {"bulk disable with another domain's trunk: refused, none disabled", "dom1", "/dom_trunks.htm",
            {{"disable_trunks", "Disable"}, {"gateway_1", "on"}, {"gateway_2", "on"}}},
        {"bulk disable: its own trunk", "dom1", "/dom_trunks.htm", {{"disable_trunks", "Disable"}, {"gateway_1", "on"}}},
        {"an unknown trunk id creates nothing", "dom1", "/dom_trunks.htm",
            {{"disable_trunks", "Disable"}, {"gateway_99", "on"}}},
        {"nor does enabling one", "admin", "/reg_index.htm", {{"enable_trunks", "Enable"}, {"gateway_98", "on"}}},
        {"the system administrator disables any domain's trunk", "admin", "/reg_index.htm",
            {{"disable_trunks.x", "1"}, {"register_4", "on"}}},
        {"a user disables nothing", "user", "/usr_index.htm", {{"disable_trunks", "Disable"}, {"gateway_3", "on"}}},
        {"bulk delete with another domain's trunk: refused, none deleted", "dom1", "/dom_trunks.htm",
            {{"delete_trunks", "Delete"}, {"gateway_3", "on"}, {"register_4", "on"}}},
        {"bulk delete: its own trunk and the entries that route to it", "dom1", "/dom_trunks.htm",
            {{"delete_trunks", "Delete"}, {"gateway_3", "on"}}},
        {"the trunk text of another domain's trunk is refused", "dom1", "/dom_trunks.htm",
            {{"savetrunk", "Save"}, {"trunk", "2"}, {"text", "Name: stolen\r\n"}}},
        {"its own: the mask keeps the password, Global is not its to set", "dom1", "/dom_trunks.htm",
            {{"savetrunk", "Save"}, {"trunk", "7"},
                {"text",
                    "RegPass: ********\r\nPrefix: 55\r\nGlobal: true\r\nOutboundProxy: "
                    "<script>alert(7)</script>\r\n"}}},
        {"a user saves no trunk text", "user", "/usr_index.htm",
            {{"savetrunk", "Save"}, {"trunk", "7"}, {"text", "Prefix: 66\r\n"}}},
        {"rates of another domain's trunk are refused", "dom1", "/dom_trunks.htm",
            {{"setrates", "Save"}, {"trunk", "2"}, {"rates", "Stolen,0,0.5,60,\n"}}},
        {"rates of its own trunk", "dom1", "/dom_trunks.htm",
            {{"setrates", "Save"}, {"trunk", "1"}, {"rates", "Anywhere,0,0.02,60,\n"}}},
        {"a user sets no rates", "user", "/usr_index.htm",
            {{"setrates", "Save"}, {"trunk", "1"}, {"rates", "UserRate,0,9,60,\n"}}},
        {"another domain's admin deletes no trunk of domain 1", "dom2", "/dom_trunks.htm",
            {{"deletetrunk", "Delete"}, {"trunk", "1"}}},
        {"nor by the list link", "dom1", "/dom_trunks.htm?trunkdel=6", {}},
        {"a user deletes no dial plan entry", "user", "/usr_index.htm?dialentrydel=1", {}},
        {"another domain's admin deletes no entry of domain 1", "dom2", "/dom_dialplans.htm?dialentrydel=1", {}},
        {"nor its plan", "dom2", "/dom_dialplans.htm?dialplandel=1", {}},
        {"a domain admin opens no plan of another domain", "dom1", "/dom_dialplan_edit.htm?dialplanedit=2", {}},
        {"so a save naming it writes nothing", "dom1", "/dom_dialplan_edit.htm",
            {{"savedial", "Save"}, {"dialplan", "2"}, {"dpz0", "0"}, {"dpa0", "5"}, {"dpb0", "-"}, {"dpc0", "evil*"}}},
        {"its own plan: rows of other plans and trunks of other domains are skipped", "dom1", "/dom_dialplan_edit.htm",
            {{"savedial", "Save"}, {"dialplan", "1"}, {"dpz0", "0"}, {"dpa0", "30"}, {"dpb0", "6"},
                {"dpc0", "private*"}, {"dpz1", "2"}, {"dpa1", "1"}, {"dpb1", "-"}, {"dpc1", "stolen*"}, {"dpz2", "1"},
                {"dpa2", "15"}, {"dpb2", "5"}, {"dpc2", "00*"}, {"dpe2", "on"}, {"dpf2", "on"}, {"dpz3", "0"},
                {"dpa3", "40"}, {"dpb3", "+"}, {"dpc3", "4*"}}},
        {"a copy of its own profile takes the first free name", "dom1", "/dom_index.htm?bc=1", {}},
        {"a user copies no profile", "user", "/usr_index.htm?bc=1", {}},
        {"nor does a domain admin copy another domain's", "dom1", "/dom_index.htm?bc=4", {}},
        {"another domain's admin deletes no profile of domain 1", "dom2", "/dom_index.htm?bd=5", {}},
        {"its own admin does", "dom1", "/dom_index.htm?bd=5", {}},
        {"a user adds no profile", "user", "/usr_index.htm", {{"addbutton", "Add"}, {"name", "UserProfile"}}},
        {"a domain admin adds one to its domain", "dom1", "/dom_index.htm", {{"addbutton", "Add"}, {"name", "Phones"}}},
        {"a user adds no dial plan", "user", "/usr_index.htm", {{"adddialplan", "Add"}, {"name", "user-plan"}}},
        {"a domain admin adds one to its domain", "dom1", "/dom_dialplans.htm",
            {{"adddialplan", "Add"}, {"name", "dom1-plan"}}},
    };
    for (step const& s : steps) {
        // A button of a list posts the page's form with the action in the
        // address.
        http_answer const a = post(s.role, s.page, s.form);
        // The user pages answer as they do; the administrators' must serve.
        if (std::string(s.role) != "user" && std::string(s.role) != "console")
            EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << s.what << "\n" << a.head;
        else
            EXPECT_FALSE(a.status.empty()) << s.what;
    }
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    struct expect {
        char const* what;
        std::string text;
        char const* part;
        bool present;
    };
    std::string const t1 = row("trunks", 1), t2 = row("trunks", 2), t7 = row("trunks", 7);
    std::vector<std::string> const added = rows_with("trunks", {"<name>dom1-new</name>"});
    std::vector<expect> const expects = {
        {"no user's trunk", std::to_string(rows_with("trunks", {"user-trunk"}).size()), "0", true},
        {"no console user's trunk", std::to_string(rows_with("trunks", {"console-trunk"}).size()), "0", true},
        {"the domain admin's trunk", std::to_string(added.size()), "1", true},
        {"in its domain", added.empty() ? "" : added[0], "<domain>1</domain>", true},
        {"not global", added.empty() ? "" : added[0], "<global>true</global>", false},
        {"trunk 2 keeps its name", t2, "<name>two-a</name>", true},
        {"trunk 2 not disabled", t2, "<dis>true</dis>", false},
        {"trunk 1 disabled", t1, "<dis>true</dis>", true},
        {"no trunk 99", d.read_file("trunks/99.xml"), "<", false},
        {"no trunk 98", d.read_file("trunks/98.xml"), "<", false},
        {"the administrator disabled trunk 4", row("trunks", 4), "<dis>true</dis>", true},
        {"trunk 3 deleted", row("trunks", 3), "one-b", false},
        {"with the entry that routed to it", row("dial_plan_entry", 3), "<pattern>", false},
        {"trunk 4 of domain 2 kept", row("trunks", 4), "<name>two-b</name>", true},
        {"trunk 7's new prefix", t7, "<prefix>55</prefix>", true},
        {"trunk 7 keeps its password", t7, "<reg_pass>secret-7</reg_pass>", true},
        {"trunk 7 not made global", t7, "<global>true</global>", false},
        {"no rates of trunk 2", std::to_string(rows_with("rates", {"Stolen"}).size()), "0", true},
        {"the rates of trunk 1", std::to_string(rows_with("rates", {"Anywhere", "<trunk>1</trunk>"}).size()), "1",
            true},
        {"no user's rate", std::to_string(rows_with("rates", {"UserRate"}).size()), "0", true},
        {"trunk 1 kept", t1, "<name>one-a</name>", true},
        {"trunk 6 kept", row("trunks", 6), "<name>two-private</name>", true},
        {"entry 1 kept against the user and domain 2", row("dial_plan_entry", 1), "<id>1</id>", true},
        {"plan 1 kept", row("dial_plan", 1), "plan-one", true},
        {"no entry written into plan 2", std::to_string(rows_with("dial_plan_entry", {"evil"}).size()), "0", true},
        {"no row with another domain's private trunk", std::to_string(rows_with("dial_plan_entry", {"private"}).size()),
            "0", true},
        {"entry 2 of plan 2 untouched", row("dial_plan_entry", 2), "<pattern>9*</pattern>", true},
        {"entry 1 changed", row("dial_plan_entry", 1), "<pattern>00*</pattern>", true},
        {"to the global trunk", row("dial_plan_entry", 1), "<trunk>5</trunk>", true},
        {"code and PIN ticked: code", row("dial_plan_entry", 1), "<cmc>c</cmc>", true},
        {"the new row of the grid",
            std::to_string(rows_with("dial_plan_entry", {"<id>1</id>", "<trunk>+</trunk>", "<pattern>4*"}).size()), "1",
            true},
        {"the copy", row("button_lists", 6), "<name>Desk (Copy 3)</name>", true},
        {"in the domain", row("button_lists", 6), "<domain>1</domain>", true},
        {"with the profile's keys", std::to_string(rows_with("buttons", {"<profile>6</profile>"}).size()), "2", true},
        {"and the values of its keys",
            std::to_string(rows_with("buttons", {"<profile>6</profile>", "<parameter>42</parameter>", "L2"}).size()),
            "1", true},
        {"one copy only", std::to_string(rows_with("button_lists", {"Desk (Copy 4)"}).size()), "0", true},
        {"no copy of another domain's", std::to_string(rows_with("button_lists", {"Other (Copy"}).size()), "0", true},
        {"profile 5 deleted by its admin", row("button_lists", 5), "Gone", false},
        {"no user's profile", std::to_string(rows_with("button_lists", {"UserProfile"}).size()), "0", true},
        {"the admin's profile",
            std::to_string(rows_with("button_lists", {"<name>Phones</name>", "<domain>1</domain>"}).size()), "1", true},
        {"no user's plan", std::to_string(rows_with("dial_plan", {"user-plan"}).size()), "0", true},
        {"the domain admin's plan", std::to_string(rows_with("dial_plan", {"dom1-plan", "<domain>1</domain>"}).size()),
            "1", true},
    };
    for (expect const& e : expects)
        EXPECT_EQ(has(e.text, e.part), e.present) << e.what << "\n" << e.text;
}

// The pages show the domain's own trunks and plans, escaped; the password
// only as the mask.
TEST_F(TrunkPages, PagesShowOwnRowsEscapedAndThePasswordMasked)
{
    start_and_log_in();
    http_answer const list = get("dom1", "/dom_trunks.htm");
    ASSERT_EQ(list.status, "HTTP/1.1 200 Ok") << list.head;
    for (char const* part : {"one-a (1)", "one-c (7)", "&#60;script&#62;alert(7)&#60;/script&#62;", "<strike>",
             "dom_trunk_edit.htm?trunk=7", "trunkreg=7"})
        EXPECT_TRUE(has(list.body, part)) << part << "\n" << list.body;
    for (char const* part : {"two-a", "shared", "<script>alert"})
        EXPECT_FALSE(has(list.body, part)) << part << "\n" << list.body;

    http_answer const form = get("dom1", "/dom_trunk_edit.htm?trunk=7");
    EXPECT_TRUE(has(form.body, "value=\"********\"")) << form.body;
    EXPECT_FALSE(has(form.body, "secret-7")) << form.body;
    // Another domain's trunk is not loaded into the form.
    http_answer const other = get("dom1", "/dom_trunk_edit.htm?trunk=2");
    EXPECT_FALSE(has(other.body, "two-a")) << other.body;

    // The rate page shows what was saved, escaped; never another domain's.
    post("dom1", "/dom_trunk_rates.htm", {{"setrates", "Save"}, {"trunk", "1"}, {"rates", "A<b>,0,0.02,60,\n"}});
    http_answer const rates = get("dom1", "/dom_trunk_rates.htm?trunk=1");
    EXPECT_TRUE(has(rates.body, "A&#60;b&#62;,0,")) << rates.body;
    EXPECT_TRUE(has(rates.body, "Rates of one-a")) << rates.body;
    http_answer const foreign = get("dom1", "/dom_trunk_rates.htm?trunk=2");
    EXPECT_FALSE(has(foreign.body, "two-a")) << foreign.body;

    http_answer const plans = get("dom1", "/dom_dialplans.htm");
    EXPECT_TRUE(has(plans.body, "dom_dialplan_edit.htm?dialplan=1")) << plans.body;
    EXPECT_FALSE(has(plans.body, "plan-two")) << plans.body;

    http_answer const grid = get("dom1", "/dom_dialplan_edit.htm?dialplanedit=1");
    for (char const* part : {"value=\"&#60;b&#62;x&#34;y\"", "name=dpz0 value=0", "<option value=\"5\"",
             "<option value=\"1\" selected=\"selected\">one-a"})
        EXPECT_TRUE(has(grid.body, part)) << part << "\n" << grid.body;
    // A trunk that is gone stays selected under the unlisted label; a
    // preference without digits sorts before the new-entry row.
    EXPECT_TRUE(has(grid.body, "<option value=\"99\" selected=\"selected\">Unknown trunk</option>")) << grid.body;
    EXPECT_LT(grid.body.find("name=dpz3 value=4"), grid.body.find("name=dpz0 value=0")) << grid.body;
    // The new-entry row comes last, after the highest preference, with no
    // trunk chosen rather than an unknown one.
    size_t const fresh = grid.body.find("name=dpz0 value=0");
    ASSERT_NE(fresh, std::string::npos) << grid.body;
    std::string const fresh_row = grid.body.substr(fresh, grid.body.find("</tr>", fresh) - fresh);
    EXPECT_TRUE(has(fresh_row, "<input name=\"dpa0\" value=\"30\"")) << fresh_row;
    EXPECT_TRUE(has(fresh_row, "<option value=\"\" selected=\"selected\"></option>")) << fresh_row;
    EXPECT_FALSE(has(fresh_row, "Unknown trunk")) << fresh_row;
    EXPECT_LT(grid.body.find("name=dpz2 value=3"), fresh) << grid.body;
    // The pattern syntax is told on the editor and in Help.
    for (char const* part : {"id=\"pattern_help\"", "<code>[2-9]</code>", "Any number: digits"})
        EXPECT_TRUE(has(grid.body, part)) << part << "\n" << grid.body;
    http_answer const help = get("dom1", "/dom_help.htm");
    for (char const* part : {"id=\"help_pattern_help\"", "<code>0*</code>", "Exactly this number.", "a dial_plan column"})
        EXPECT_TRUE(has(help.body, part)) << part << "\n" << help.body;
    // Neither another domain's private trunk nor a disabled one is offered.
    for (char const* part : {"<b>x", "<option value=\"6\"", "<option value=\"8\""})
        EXPECT_FALSE(has(grid.body, part)) << part << "\n" << grid.body;
}

// A CSV text with one bad line changes nothing and the page names the line;
// a good one replaces the plan's entries.
TEST_F(TrunkPages, CsvWithOneBadLineChangesNothing)
{
    start_and_log_in();
    get("dom1", "/dom_dialplan_edit.htm?dialplanedit=1");
    struct attempt {
        char const* what;
        std::string csv;
        char const* line;
    };
    std::vector<attempt> const bad = {
        {"another domain's private trunk", "40;one-a;;1*;\n50;two-private;;2*;\n", "Line 2"},
        {"an unknown trunk", "40;one-a;;1*;\n\n60;nowhere;;3*;\n", "Line 3"},
        {"no pattern", "40;one-a;;;\n", "Line 1"},
        {"a preference that is no number", "40;one-a;;1*;\nx;-;;2*;\n", "Line 2"},
        {"a code column that is neither c nor p", "40;one-a;q;1*;\n", "Line 1"},
    };
    for (attempt const& a : bad) {
        http_answer const page =
            post("dom1", "/dom_dialplan_edit.htm", {{"savedial", "Replace"}, {"dialplan", "1"}, {"csv", a.csv}});
        EXPECT_TRUE(has(page.body, a.line)) << a.what << "\n" << page.body;
        EXPECT_TRUE(has(page.body, "Nothing was changed")) << a.what;
    }
    // The entries are those of the start: the page lists them.
    http_answer const grid = get("dom1", "/dom_dialplan_edit.htm");
    EXPECT_TRUE(has(grid.body, "value=\"0*\"")) << grid.body;
    EXPECT_FALSE(has(grid.body, "value=\"1*\"")) << grid.body;

    http_answer const good = post("dom1", "/dom_dialplan_edit.htm",
        {{"savedial", "Replace"}, {"dialplan", "1"}, {"csv", "40;one-a;;1*;\r\n50;shared;p;2*;\r\n60;-;;3*;\r\n"}});
    EXPECT_FALSE(has(good.body, "Nothing was changed")) << good.body;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_EQ(rows_with("dial_plan_entry", {"<id>1</id>"}).size(), 3u);
    EXPECT_EQ(rows_with("dial_plan_entry", {"<id>1</id>", "<trunk>5</trunk>", "<cmc>p</cmc>", "2*"}).size(), 1u);
    EXPECT_EQ(rows_with("dial_plan_entry", {"<id>1</id>", "<trunk>-</trunk>", "3*"}).size(), 1u);
    EXPECT_EQ(rows_with("dial_plan_entry", {"<pattern>0*</pattern>"}).size(), 1u); // plan 4's, not plan 1's
    EXPECT_EQ(rows_with("dial_plan_entry", {"<id>2</id>", "9*"}).size(), 1u);
}

// The tester reports the first entry that takes the number, in the
// session's domain's plan of that name.
TEST_F(TrunkPages, DialPlanTesterReportsTheFirstMatchingEntry)
{
    start_and_log_in();
    struct ask {
        char const* role;
        char const* input;
        std::vector<char const*> present, absent;
    };
    std::vector<ask> const asks = {
        {"dom1", "0301234", {"<output>", "<trunk>one-a</trunk>", "<pref>100</pref>"}, {"two-a", "200"}},
        {"dom1", "0401234", {"<output>sip:401234@localhost;user=phone</output><trunk>one-a</trunk><pref>200</pref>"},
            {}},
        {"dom1", "0900123", {"<output>", "<trunk>Not allowed</trunk>", "<pref>50</pref>"}, {}},
        // The disabled trunk ends the search, although a later entry matches.
        {"dom1", "0800123", {"<ResultSet><output /></ResultSet>"}, {"<trunk>", "<pref>"}},
        {"dom1", "0401234@example.test", {"<output>", "<pref>200</pref>"}, {}},
        {"dom1", "71234", {"<ResultSet></ResultSet>"}, {"<output"}},
        // Another domain's plan answers at that domain, not at the first.
        {"dom2", "0301234",
            {"<output>sip:0301234@other.test;user=phone</output><trunk>two-a</trunk>", "<pref>1</pref>"},
            {"one-a", "localhost"}},
        {"user", "0301234", {"<ResultSet></ResultSet>"}, {"<output"}},
    };
    for (ask const& a : asks) {
        http_answer const r =
            get(a.role, std::string("/ajax.htm?action=dialplan_test&dialplan=tester&input=") + a.input);
        EXPECT_EQ(r.status, "HTTP/1.1 200 Ok") << a.role << " " << a.input;
        for (char const* p : a.present)
            EXPECT_TRUE(has(r.body, p)) << a.role << " " << a.input << ": " << p << "\n" << r.body;
        for (char const* p : a.absent)
            EXPECT_FALSE(has(r.body, p)) << a.role << " " << a.input << ": " << p << "\n" << r.body;
    }
}

} // namespace
