// The trunk page's list builders on rows in memory: the call history of a
// domain, the link lists from a template, and the trunk table's cells.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/tables.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"
#include "web/http.h"
#include "webadmin/trunk_forms.h"
#include "webadmin/user_lists.h"

using test_text::text;

namespace {

str trunk_lists_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

using test_text::has;

class TrunkLists : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int one = 0, two = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-trunk-lists");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        init_config();
        init_tables();
        init_cdrs_tables();
        // Rows of the suite's earlier tests in this process.
        clear_tables();
        one = domains.add_row(false);
        domains.set(one, domains_name, str("one.test"), false, false);
        two = domains.add_row(false);
        domains.set(two, domains_name, str("two.test"), false, false);
    }
    int trunk(int domain, char const* name, char const* type, bool disabled)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(name), false, false);
        trunks.set(t, trunks_domain, trunk_lists_num(domain), false, false);
        trunks.set(t, trunks_type, str(type), false, false);
        trunks.set(t, trunks_disabled, str(disabled ? "true" : "false"), false, false);
        return t;
    }
    void record(int domain, char const* direction, char const* to, char const* connect, char const* ivr, int trunk_row)
    {
        int const r = trunk_cdr.add_row(false);
        auto set = [r](str const& column, char const* value) { trunk_cdr.set(r, column, str(value), false, false); };
        trunk_cdr.set(r, trunk_cdr_domain, trunk_lists_num(domain), false, false);
        set(trunk_cdr_start, "1700000000");
        set(trunk_cdr_connect, connect);
        set(trunk_cdr_end, "1700000075");
        set(trunk_cdr_from, "<sip:41@one.test>");
        set(trunk_cdr_to, to);
        set(trunk_cdr_direction, direction);
        set(trunk_cdr_local_party, "41");
        set(str("x"), ivr);
        trunk_cdr.set(r, trunk_cdr_trunk, trunk_lists_num(trunk_row), false, false);
    }
};

// The newest records of the domain only, as many as asked, escaped; an
// unanswered call has no talk time.
TEST_F(TrunkLists, CallHistoryShowsTheNewestRecordsOfTheDomain)
{
    int const a = trunk(one, "one-a", "gateway", false), b = trunk(two, "two-a", "gateway", false);
    record(one, "out", "<sip:0301111@one.test>", "1700000010", "", a);
    record(one, "out", "\"<b>bold</b>\" <sip:0302222@one.test>", "1700000015", "70", a);
    record(two, "out", "<sip:0303333@two.test>", "1700000015", "", b);
    record(one, "in", "<sip:0304444@one.test>", "", "", a);
    record(two, "out", "<sip:0305555@two.test>", "1700000015", "", b);

    std::string const mine = text(html_call_history(true, one, 2));
    for (char const* part : {"0302222", "0304444", "(70)", "<td>one-a</td>", "01:00", "&#60;b&#62;"})
        EXPECT_TRUE(has(mine, part)) << part << "\n" << mine;
    for (char const* part : {"0301111", "0303333", "0305555", "two-a", "<b>"})
        EXPECT_FALSE(has(mine, part)) << part << "\n" << mine;
    EXPECT_TRUE(has(mine, "<td></td><td>one-a</td>")) << mine;
    // The older record comes first.
    EXPECT_LT(mine.find("0302222"), mine.find("0304444")) << mine;

    std::string const all = text(html_call_history(false, one, 3));
    EXPECT_TRUE(has(all, "0303333") && has(all, "0304444") && has(all, "0305555")) << all;
    EXPECT_FALSE(has(all, "0302222")) << all;
    EXPECT_EQ(text(html_call_history(true, two + 1, 5)), "");
}

// The system's list spans the domains: each record's numbers read as in its
// own domain, whichever domain the session opened last (or none).
TEST_F(TrunkLists, CallHistoryOfAllDomainsShowsNumbersOfTheRecordsOwnDomain)
{
    for (auto const& [domain, name] : {std::pair {one, "one.test"}, std::pair {two, "two.test"}}) {
        int const alias = domain_alias.add_row(false);
        domain_alias.set(alias, domain_alias_domain, trunk_lists_num(domain), false, false);
        domain_alias.set(alias, domain_alias_name, str(name), false, false);
    }
    int const a = trunk(one, "one-a", "gateway", false), b = trunk(two, "two-a", "gateway", false);
    record(one, "out", "<sip:0301111@one.test>", "1700000010", "", a);
    int const r = trunk_cdr.add_row(false);
    trunk_cdr.set(r, trunk_cdr_domain, trunk_lists_num(two), false, false);
    trunk_cdr.set(r, trunk_cdr_from, str("<sip:52@two.test>"), false, false);
    trunk_cdr.set(r, trunk_cdr_to, str("<sip:0302222@two.test>"), false, false);
    trunk_cdr.set(r, trunk_cdr_direction, str("out"), false, false);
    trunk_cdr.set(r, trunk_cdr_trunk, trunk_lists_num(b), false, false);
    for (int session_domain : {0, one, two}) {
        std::string const all = text(html_call_history(false, session_domain, 5));
        for (char const* part : {"<td>41 (41)</td><td>0301111</td>", "<td>52</td><td>0302222</td>"})
            EXPECT_TRUE(has(all, part)) << session_domain << ": " << part << "\n" << all;
        EXPECT_FALSE(has(all, "@")) << session_domain << "\n" << all;
    }
}

// One row per trunk or plan of the domain, by name, with the name escaped.
TEST_F(TrunkLists, LinkListsFromATemplate)
{
    int const zeta = trunk(one, "zeta", "gateway", false);
    int const alpha = trunk(one, "al<i>pha", "register", false);
    trunk(two, "other", "gateway", false);
    std::string const links = text(html_trunk_links(trunk_lists_num(one), str("<td><a href=\"t.htm?id=$1\">$2</a> $$</td>")));
    EXPECT_EQ(links,
        "<tr><td><a href=\"t.htm?id=" + std::to_string(alpha) +
            "\">al&#60;i&#62;pha</a> $</td></tr>\r\n<tr><td><a href=\"t.htm?id=" + std::to_string(zeta) +
            "\">zeta</a> $</td></tr>\r\n")
        << links;
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_name, str("p1"), false, false);
    dial_plan.set(plan, dial_plan_domain, trunk_lists_num(two), false, false);
    EXPECT_EQ(text(html_dial_plan_links(trunk_lists_num(two), str("$2=$1"))), "<tr>p1=" + std::to_string(plan) + "</tr>\r\n");
    EXPECT_EQ(text(html_dial_plan_links(trunk_lists_num(one), str("$2=$1"))), "");
}

// The state column, the struck-through disabled trunk and its link, and the
// check boxes by the session's type.
TEST_F(TrunkLists, TrunkTableStatesLinksAndBoxes)
{
    int const reg = trunk(one, "Carrier", "register", false);
    trunks.set(reg, trunks_status, str("200"), false, false);
    trunks.set(reg, trunks_status_minor, str("OK"), false, false);
    int const off = trunk(one, "Backup", "gateway", true);
    trunk(one, "Gate", "gateway", false);
    session admin;
    admin.type = 0;
    domains.set(one, domains_hyper_link, str("false"), false, false);
    std::string const list = text(html_trunk_list(admin, one, str("dom_trunks.htm"), str("dom_trunk_edit.htm"), true));
    EXPECT_TRUE(has(list, "<td class=\"trunk-state\">200 (OK)</td>")) << list;
    EXPECT_TRUE(has(list, "<td><strike>Backup (" + std::to_string(off) + ")</strike></td>")) << list;
    EXPECT_TRUE(has(list, "<td class=\"trunk-state\">Disabled</td>")) << list;
    EXPECT_TRUE(has(list, "<td class=\"trunk-state\">Enabled</td>")) << list;
    EXPECT_TRUE(has(list, "name=\"register_" + std::to_string(reg) + "\"")) << list;
    EXPECT_TRUE(has(list, "dom_trunks.htm?trunkreg=" + std::to_string(reg))) << list;
    // Ordered by name: Backup, Carrier, Gate.
    EXPECT_LT(list.find("Backup"), list.find("Carrier"));
    EXPECT_LT(list.find("Carrier"), list.find("Gate"));

    domains.set(one, domains_hyper_link, str("true"), false, false);
    std::string const linked = text(html_trunk_list(admin, one, str("p.htm"), str("e.htm"), true));
    EXPECT_TRUE(has(linked, "<strike><a href=\"e.htm?trunk=" + std::to_string(off) + "\">Backup")) << linked;

    session dom;
    dom.type = 1;
    ctrl_write_registry(ctrl_settings::ac_dom_admin, str("false"), false);
    std::string const plain = text(html_trunk_list(dom, one, str("p.htm"), str("e.htm"), false));
    EXPECT_FALSE(has(plain, "checkbox")) << plain;
    EXPECT_FALSE(has(plain, "<a href")) << plain;
}

// The tester of a shared plan passes over the trunks that do not serve the
// asking domain, as routing does: the next entry reports, and the other
// tenant's trunk name stays unseen.
TEST_F(TrunkLists, DialPlanTesterSkipsTrunksThatDoNotServeTheDomain)
{
    int const theirs = trunk(two, "theirs", "gateway", false);
    int const shared = trunk(two, "shared-gw", "gateway", false);
    trunks.set(shared, trunks_reg_global, str("true"), true, false);
    int const ours = trunk(one, "ours", "gateway", false);
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_name, str("common"), false, false);
    dial_plan.set(plan, dial_plan_global, str("true"), true, false);
    auto entry = [plan](char const* preference, char const* pattern, int trunk_row) {
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, trunk_lists_num(plan), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, str(preference), false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, str(pattern), false, false);
        dial_plan_entry.set(e, dial_plan_entry_trunk, trunk_lists_num(trunk_row), true, false);
    };
    entry("100", "1*", theirs);
    entry("200", "1*", ours);
    entry("100", "2*", shared);
    struct row {
        int domain;
        char const* input;
        char const* trunk;
        char const* pref;
    } const rows[] = {
        {one, "1234", "<trunk>ours</trunk>", "<pref>200</pref>"},
        {two, "1234", "<trunk>theirs</trunk>", "<pref>100</pref>"},
        {one, "2345", "<trunk>shared-gw</trunk>", "<pref>100</pref>"},
    };
    for (row const& r : rows) {
        std::string const answer = text(ajax_test_dialplan(trunk_lists_num(r.domain), str("common"), str(r.input)));
        EXPECT_TRUE(has(answer, r.trunk)) << r.domain << " " << r.input << "\n" << answer;
        EXPECT_TRUE(has(answer, r.pref)) << r.domain << " " << r.input << "\n" << answer;
        if (r.domain == one) {
            EXPECT_FALSE(has(answer, "theirs")) << answer;
        }
    }
}

} // namespace
