// The one permission helper of the administration: rights by session type
// and setting, and rows by the session's domain and owner.

#include <memory>

#include <gtest/gtest.h>

#include "db/config.h"
#include "db/tables.h"
#include "tests/foundation/test_support.h"
#include "web/http.h"
#include "webadmin/actions.h"
#include "webadmin/permission.h"

namespace {

str permission_num(int n) { return str::sprintf("%d", str::arg_int(n)); }

class Permission : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int dom1 = 0, dom2 = 0;
    int acc1 = 0, acc1b = 0, acc2 = 0;
    int alias1 = 0, alias2 = 0, alias_mixed = 0;
    int trunk1 = 0, trunk2 = 0, global_trunk = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-permission");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        init_config();
        init_tables();
        dom1 = domains.add_row(false);
        domains.set(dom1, domains_name, str("one.test"), true, false);
        dom2 = domains.add_row(false);
        domains.set(dom2, domains_name, str("two.test"), true, false);
        acc1 = account(dom1, alias1);
        acc1b = account(dom1, alias_mixed);
        acc2 = account(dom2, alias2);
        // An alias row that claims domain 1 for an account of domain 2.
        user_alias.set(alias_mixed, user_alias_user, permission_num(acc2), true, false);
        trunk1 = trunk(permission_num(dom1));
        trunk2 = trunk(permission_num(dom2));
        global_trunk = trunk(str());
    }
    int account(int domain, int& alias)
    {
        int const u = users.add_row(false);
        users.set(u, users_domain, permission_num(domain), true, false);
        alias = user_alias.add_row(false);
        user_alias.set(alias, user_alias_user, permission_num(u), false, false);
        user_alias.set(alias, user_alias_domain, permission_num(domain), true, false);
        return u;
    }
    static int trunk(str const& domain)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_domain, domain, false, false);
        trunks.set(t, trunks_name, str("t"), true, false);
        return t;
    }
    static session make(int type, int domain, int id)
    {
        session s;
        s.type = type;
        if (domain)
            s.vars[str("domain")] = permission_num(domain);
        if (id)
            s.vars[str("id")] = permission_num(id);
        return s;
    }
};

TEST_F(Permission, RightsBySessionTypeAndSetting)
{
    struct row {
        int type;
        int domain;
        char const* withheld; // the setting that is "false", or null
        bool admin, domain_admin, trunks, dial_plans, accounts, logged_in;
    } const rows[] = {
        {0, 0, nullptr, true, true, true, true, true, true},
        {0, 0, "ac_dom_admin", true, true, true, true, true, true},
        {1, 1, nullptr, false, true, true, true, true, true},
        {1, 1, "trunk_dom_admin", false, true, false, true, true, true},
        {1, 1, "dp_dom_admin", false, true, true, false, true, true},
        {1, 1, "ac_dom_admin", false, true, true, true, false, true},
        {1, 0, nullptr, false, false, false, false, false, true},  // no domain of its own
        {1, 99, nullptr, false, false, false, false, false, true}, // a domain that is gone
        {2, 1, nullptr, false, false, false, false, false, true},
        {3, 1, nullptr, false, false, false, false, false, true},
        {4, 1, nullptr, false, false, false, false, false, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " domain " << r.domain << " withheld "
                                        << (r.withheld ? r.withheld : "-"));
        for (char const* name : {"trunk_dom_admin", "dp_dom_admin", "ac_dom_admin"})
            ctrl_write_setting(
                ctrl_variable_lookup(str(name)), str(r.withheld && str(name) == r.withheld ? "false" : "true"));
        web_actor const a = web_actor::of(make(r.type, r.domain == 1 ? dom1 : r.domain, 0));
        EXPECT_EQ(has_right(a, web_right::system_admin), r.admin);
        EXPECT_EQ(has_right(a, web_right::domain_admin), r.domain_admin);
        EXPECT_EQ(has_right(a, web_right::trunks), r.trunks);
        EXPECT_EQ(has_right(a, web_right::dial_plans), r.dial_plans);
        EXPECT_EQ(has_right(a, web_right::accounts), r.accounts);
        EXPECT_EQ(has_right(a, web_right::logged_in), r.logged_in);
    }
}

TEST_F(Permission, RowsByDomainAndOwner)
{
    web_actor const admin = web_actor::of(make(0, 0, 0));
    web_actor const dom_admin = web_actor::of(make(1, dom1, 0));
    web_actor const user = web_actor::of(make(2, dom1, acc1));
    web_actor const console = web_actor::of(make(3, dom1, acc1));
    web_actor const nobody = web_actor::of(make(4, dom1, acc1));
    struct row {
        char const* what;
        web_actor const& a;
        bool domain1, domain2, account1, account1b, account2, alias1, alias2, mixed, trunk1, trunk2, global;
    } const rows[] = {
        {"system administrator", admin, true, true, true, true, true, true, true, true, true, true, true},
        {"domain administrator", dom_admin, true, false, true, true, false, true, false, false, true, false, false},
        {"user", user, true, false, true, false, false, true, false, false, false, false, false},
        {"console user", console, true, false, true, false, false, true, false, false, false, false, false},
        {"not logged in", nobody, false, false, false, false, false, false, false, false, false, false, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(may_touch_domain(r.a, dom1), r.domain1);
        EXPECT_EQ(may_touch_domain(r.a, dom2), r.domain2);
        EXPECT_FALSE(may_touch_domain(r.a, 99));
        EXPECT_EQ(may_touch_account(r.a, acc1), r.account1);
        EXPECT_EQ(may_touch_account(r.a, acc1b), r.account1b);
        EXPECT_EQ(may_touch_account(r.a, acc2), r.account2);
        EXPECT_EQ(may_touch_alias(r.a, alias1), r.alias1);
        EXPECT_EQ(may_touch_alias(r.a, alias2), r.alias2);
        EXPECT_EQ(may_touch_alias(r.a, alias_mixed), r.mixed);
        EXPECT_EQ(may_touch_domain_row(r.a, trunks, trunks_domain, trunk1), r.trunk1);
        EXPECT_EQ(may_touch_domain_row(r.a, trunks, trunks_domain, trunk2), r.trunk2);
        EXPECT_EQ(may_touch_domain_row(r.a, trunks, trunks_domain, global_trunk), r.global);
    }
}

TEST_F(Permission, DomainFormColumns)
{
    web_actor const admin = web_actor::of(make(0, dom1, 0));
    web_actor const dom_admin = web_actor::of(make(1, dom1, 0));
    web_actor const user = web_actor::of(make(2, dom1, acc1));
    struct row {
        char const* column;
        bool admin, dom_admin;
    } const rows[] = {
        {"max_accounts", false, false},
        {"max_extensions", false, false},
        {"max_calls", false, false},
        {"max_regs", false, false},
        {"credit", true, false},
        {"name", true, false},
        {"area_code", true, true},
        {"display", true, true},
    };
    for (row const& r : rows) {
        EXPECT_EQ(may_set_domain_column(admin, str(r.column)), r.admin) << r.column;
        EXPECT_EQ(may_set_domain_column(dom_admin, str(r.column)), r.dom_admin) << r.column;
        EXPECT_FALSE(may_set_domain_column(user, str(r.column))) << r.column;
    }
}

TEST_F(Permission, SelectingRowsIntoTheSession)
{
    int const plan2 = dial_plan.add_row(false);
    dial_plan.set(plan2, dial_plan_domain, permission_num(dom2), true, false);
    auto fields = [](char const* key, int row) {
        form_fields f;
        f[str(key)] = permission_num(row);
        return f;
    };
    session const admin = make(0, 0, 0), dom_admin = make(1, dom1, 0), user = make(2, dom1, acc1),
                  console = make(3, dom1, acc1), no_domain = make(1, 0, 0);
    struct row {
        char const* what;
        session const& s;
        char const* key;
        int row;
        bool allowed;
    } const rows[] = {
        {"administrator, any account", admin, "id", acc2, true},
        {"administrator, any dial plan", admin, "dialplan", plan2, true},
        {"domain admin, its account", dom_admin, "id", acc1b, true},
        {"domain admin, another domain's account", dom_admin, "id", acc2, false},
        {"domain admin, its trunk", dom_admin, "trunk", trunk1, true},
        {"domain admin, another domain's trunk", dom_admin, "trunk", trunk2, false},
        {"domain admin, a global trunk", dom_admin, "trunk", global_trunk, false},
        {"domain admin, another domain's dial plan", dom_admin, "dialplan", plan2, false},
        {"domain admin, no such account", dom_admin, "id", 999, false},
        {"domain admin, another key", dom_admin, "button", 1, false},
        {"domain admin without a domain", no_domain, "id", acc1, false},
        {"user, its own account", user, "id", acc1, true},
        {"user, another account of its domain", user, "id", acc1b, false},
        {"console user, another account of its domain", console, "id", acc1b, false},
        {"user, a trunk of its domain", user, "trunk", trunk1, false},
    };
    for (row const& r : rows)
        EXPECT_EQ(check_domain_permission(fields(r.key, r.row), r.s, str(r.key)), r.allowed) << r.what;
    EXPECT_FALSE(check_domain_permission(form_fields(), dom_admin, str("id"))) << "a missing field";
}

} // namespace
