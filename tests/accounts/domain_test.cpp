#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "runtime/process.h"
#include "tests/foundation/test_support.h"
#include "web/http.h"
#include "tests/support/text.h"

namespace {

std::string domain_s(str const& v) { return test_text::text(v); }
str num(int n) { return str::sprintf("%d", n); }
bool exists(std::string const& name) { return access(name.c_str(), F_OK) == 0; }

// Every test starts in an empty working directory with the tables declared
// and loaded from it, as at a first start.
class Domains : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-domains");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
    }

    // The names of the domain's alias rows in id order.
    static std::string aliases_of(int domain)
    {
        std::string r;
        for (int a : domain_alias.search_list(domain_alias_domain, num(domain), 1000, 0, false))
            r += (r.empty() ? "" : " ") + domain_s(domain_alias.get(a, domain_alias_name));
        return r;
    }
};

TEST_F(Domains, FirstDomainIsCreatedWithItsDefaultsOnDisk)
{
    form_vars fresh;
    int const d = setup_domain(fresh, 0, str("localhost"), str());
    ASSERT_GT(d, 0);
    EXPECT_EQ(domains.size(), 1);

    struct cell {
        str const* column;
        char const* value;
    };
    cell const expected[] = {
        {&domains_name, "localhost"},
        {&domains_prov_user, "admin"},
        {&domains_cfn_timeout, "10"},
        {&domains_mb_timeout, "20"},
        {&domains_mb_pinsize, "4"},
        {&domains_mb_prefix, "8"},
        {&domains_mb_size, "20"},
        {&domains_code_callcell, "*00"},
        {&domains_code_pickup_cell, "*51"},
        {&domains_code_connect, "*601"},
        {&domains_code_seize, "*602"},
        {&domains_code_unseize, "*603"},
        {&domains_code_agent_login, "*64"},
        {&domains_code_dnde, "*78"},
        {&domains_code_clrvm, "*99"},
        {&domains_code_page, ""},
        {&domains_code_record_start, ""},
    };
    auto check = [&](char const* when) {
        SCOPED_TRACE(when);
        for (cell const& c : expected)
            EXPECT_EQ(domain_s(domains.get(d, *c.column)), c.value) << domain_s(*c.column);
        EXPECT_EQ(aliases_of(d), "localhost");
        EXPECT_EQ(find_domain_without_localhost(str("LOCALHOST")), d);
    };
    check("in memory");

    EXPECT_EQ(domain_s(fresh[str("dom_created")]), "true");
    EXPECT_EQ(domain_s(fresh[str("dom_primary")]), "localhost");
    EXPECT_EQ(fresh.count(str("primary_name")), 0u);
    EXPECT_EQ(fresh.count(str("dom_name")), 0u);

    // The rows are on disk: a second start reads the same domain back.
    EXPECT_TRUE(exists("domains/" + std::to_string(d) + ".xml"));
    int const a = domain_alias.first();
    EXPECT_TRUE(exists("domain_alias/" + std::to_string(a) + ".xml"));
    init_tables();
    EXPECT_EQ(domains.size(), 1);
    EXPECT_EQ(domain_alias.size(), 1);
    check("after reading the directory again");
    // Ids go on after the stored ones.
    form_vars next;
    EXPECT_GT(setup_domain(next, 0, str("second.example"), str()), d);
}

// No domain starts with a shipped provisioning password or PIN: each gets
// its own from the kernel's generator, whatever the settings say.
TEST_F(Domains, NewDomainsGetTheirOwnRandomProvisioningSecrets)
{
    ctrl_write_registry(ctrl_settings::domain_prov_pass, str("qimbrelt"), false);
    std::set<std::string> passwords, pins;
    for (char const* name : {"a.example", "b.example", "c.example", "localhost"}) {
        SCOPED_TRACE(name);
        form_vars flags;
        int const d = setup_domain(flags, 0, str(name), str());
        ASSERT_GT(d, 0);
        std::string const pass = domain_s(domains.get(d, domains_prov_pass));
        std::string const pin = domain_s(domains.get(d, domains_prov_pin));
        EXPECT_EQ(pass.size(), 16u);
        EXPECT_EQ(pin.size(), 10u);
        EXPECT_NE(pass, domain_s(default_domain_password));
        EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        passwords.insert(pass);
        pins.insert(pin);
        // Updating the domain keeps its secrets.
        form_vars edit;
        ASSERT_EQ(setup_domain(edit, d, str(name), str("alt-") + str(name)), d);
        EXPECT_EQ(domain_s(domains.get(d, domains_prov_pass)), pass);
        EXPECT_EQ(domain_s(domains.get(d, domains_prov_pin)), pin);
    }
    EXPECT_EQ(passwords.size(), 4u);
    EXPECT_EQ(pins.size(), 4u);
    init_config();
}

TEST_F(Domains, NamesAreLowerCasedAndAliasesFollowThePrimaryName)
{
    form_vars s1;
    int const d = setup_domain(s1, 0, str("PBX.Example.COM"), str("Alt.example.com  sip.example.com"));
    ASSERT_GT(d, 0);
    EXPECT_EQ(domain_s(domains.get(d, domains_name)), "pbx.example.com");
    EXPECT_EQ(aliases_of(d), "pbx.example.com alt.example.com sip.example.com");
    EXPECT_EQ(domain_s(s1[str("dom_primary")]), "pbx.example.com");
}

TEST_F(Domains, RefusedNamesChangeNothing)
{
    form_vars first;
    int const d = setup_domain(first, 0, str("a.example"), str("b.example"));
    ASSERT_GT(d, 0);

    struct row {
        char const* name;
        char const* aliases;
        char const* flag;
    };
    row const rows[] = {
        {"bad_name", "", "dom_name"},
        {"", "", "dom_name"},
        {"c.example", "ok.example -bad", "dom_name"},
        {"a.example", "", "dom_exists"},
        {"c.example", "B.EXAMPLE", "dom_exists"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + r.aliases);
        form_vars refused;
        EXPECT_EQ(setup_domain(refused, 0, str(r.name), str(r.aliases)), 0);
        EXPECT_EQ(domain_s(refused[str(r.flag)]), "true");
        EXPECT_EQ(domain_s(refused[str("primary_name")]), domain_s(str(r.name).tolower()));
        EXPECT_EQ(domain_s(refused[str("alias_name")]), domain_s(str(r.aliases).tolower()));
        EXPECT_EQ(refused.count(str("dom_created")), 0u);
        EXPECT_EQ(domains.size(), 1);
        EXPECT_EQ(domain_alias.size(), 2);
    }
}

TEST_F(Domains, UpdateRebuildsTheAliasesOfTheEditedDomain)
{
    form_vars create;
    int const d = setup_domain(create, 0, str("a.example"), str("old.example"));
    form_vars other;
    int const o = setup_domain(other, 0, str("other.example"), str());
    ASSERT_GT(d, 0);
    ASSERT_GT(o, d);

    form_vars edit;
    // Its own names are no conflict.
    EXPECT_EQ(setup_domain(edit, d, str("a.example"), str("old.example new.example")), d);
    EXPECT_EQ(aliases_of(d), "a.example old.example new.example");
    EXPECT_EQ(domain_s(edit[str("primary_name")]), "a.example");
    EXPECT_EQ(domain_s(edit[str("alias_name")]), "old.example new.example");
    EXPECT_EQ(domains.size(), 2);

    // Another domain's name is.
    form_vars steal;
    EXPECT_EQ(setup_domain(steal, d, str("a.example"), str("other.example")), 0);
    EXPECT_EQ(domain_s(steal[str("dom_exists")]), "true");
    EXPECT_EQ(aliases_of(d), "a.example old.example new.example");
    EXPECT_EQ(aliases_of(o), "other.example");
}

TEST(DomainNames, Validity)
{
    struct row {
        char const* name;
        bool good;
    };
    row const rows[] = {
        {"localhost", true},
        {"example.com", true},
        {"a-b.example", true},
        {"1and1.example", true},
        {"example.com.", true}, // a trailing dot
        {"", false},
        {"Example.com", false}, // callers lower-case first
        {"under_score.example", false},
        {"two..dots", false},
        {".leading", false},
        {"-leading", false},
        {"trailing-", false},
        {"dash-.dot", false},
        {"dot.-dash", false},
        {"sp ace", false},
    };
    for (row const& r : rows)
        EXPECT_EQ(good_domain_name(str(r.name)), r.good) << r.name;
}

TEST_F(Domains, WiperClearKeepsRecordingsButEmptiesTheTable)
{
    str("a").write_file(str("keep.wav"));
    str("b").write_file(str("drop.wav"));
    int const w1 = wipers.add_row(false);
    wipers.set(w1, wiper_context, str("record"), false, false);
    wipers.set(w1, wiper_filename, str("keep.wav"), true, false);
    int const w2 = wipers.add_row(false);
    wipers.set(w2, wiper_context, str("vmail"), false, false);
    wipers.set(w2, wiper_filename, str("drop.wav"), true, false);

    wiper_clear();
    EXPECT_TRUE(exists("keep.wav"));
    EXPECT_FALSE(exists("drop.wav"));
    EXPECT_EQ(wipers.size(), 0);
    EXPECT_FALSE(exists("wipers/" + std::to_string(w1) + ".xml"));
}

TEST_F(Domains, DeleteRegistrationTakesItsIndexRows)
{
    int const r1 = registrations.add_row(true);
    int const r2 = registrations.add_row(true);
    for (int r : {r1, r1, r2}) {
        int const x = regidx.add_row(false);
        regidx.set(x, regidx_reg, num(r), true, false);
    }
    delete_a_registration(r1);
    EXPECT_FALSE(registrations.has_row(r1));
    EXPECT_TRUE(registrations.has_row(r2));
    EXPECT_EQ(regidx.size(), 1);
    EXPECT_EQ(regidx.count(regidx_reg, num(r2)), 1);
}

// An extension account with its users, extensions and alias rows.
struct account_rows {
    int user, extension, alias;
};
account_rows add_extension(int domain, char const* name)
{
    account_rows a {};
    a.extension = extensions.add_row(true);
    a.user = users.add_row(false);
    a.alias = user_alias.add_row(false);
    user_alias.set(a.alias, user_alias_user, num(a.user), false, false);
    user_alias.set(a.alias, user_alias_domain, num(domain), false, false);
    user_alias.set(a.alias, user_alias_name, str(name), true, false);
    users.set(a.user, users_type_name, str("extensions"), false, false);
    users.set(a.user, users_type_index, num(a.extension), false, false);
    users.set(a.user, users_domain, num(domain), false, false);
    users.set(a.user, users_alias, num(a.alias), true, false);
    return a;
}

TEST_F(Domains, ExtensionParametersAndCanonicalName)
{
    form_vars fresh;
    int const d = setup_domain(fresh, 0, str("localhost"), str());
    account_rows const a = add_extension(d, "40");
    EXPECT_EQ(domain_s(get_canonical_useratdomain(a.user)), "40@localhost");

    set_extension_parm(a.user, extensions_first_name, str("Ada"));
    EXPECT_EQ(domain_s(get_extension_parm(a.user, extensions_first_name)), "Ada");
    EXPECT_EQ(domain_s(extensions.get(a.extension, extensions_first_name)), "Ada");
    EXPECT_EQ(domain_s(get_extension_parm(a.user + 100, extensions_first_name)), "");

    // The cell numbers are indexed, separators dropped; a new list replaces
    // the old rows.
    set_extension_parm(a.user, extensions_cell_display, str("+1 (555) 0100  0171-22"));
    EXPECT_EQ(domain_s(extensions.get(a.extension, extensions_cell_display)), "+1 (555) 0100  0171-22");
    std::string numbers;
    for (int c : cells.search_list(cells_user, num(a.user), 100, 0, false))
        numbers += domain_s(cells.get(c, cells_number)) + ";";
    EXPECT_EQ(numbers, "+1;555;0100;017122;");
    set_extension_parm(a.user, extensions_cell_display, str("42"));
    EXPECT_EQ(cells.count(cells_user, num(a.user)), 1);
}

TEST_F(Domains, DeletingTheMainAliasMovesToTheNextOrDeletesTheAccount)
{
    form_vars fresh;
    int const d = setup_domain(fresh, 0, str("localhost"), str());
    account_rows const a = add_extension(d, "40");
    int const second = user_alias.add_row(false);
    user_alias.set(second, user_alias_user, num(a.user), false, false);
    user_alias.set(second, user_alias_domain, num(d), false, false);
    user_alias.set(second, user_alias_name, str("ada"), true, false);

    delete_user_alias(a.alias);
    EXPECT_FALSE(user_alias.has_row(a.alias));
    EXPECT_EQ(users.get(a.user, users_alias).value(), second);
    EXPECT_EQ(domain_s(get_canonical_useratdomain(a.user)), "ada@localhost");

    delete_user_alias(second);
    EXPECT_FALSE(users.has_row(a.user));
    EXPECT_FALSE(extensions.has_row(a.extension));
    EXPECT_EQ(user_alias.size(), 0);
}

}
