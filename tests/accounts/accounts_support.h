#pragma once
// Shared by the account tests: a fresh working directory with the tables
// loaded, and domains and accounts written straight into their rows.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "db/tables.h"
#include "runtime/process.h"
#include "tests/foundation/test_support.h"
#include "web/http.h"
#include "tests/support/text.h"

namespace accounts_test {

inline std::string s(str const& v) { return test_text::text(v); }
inline str S(std::string const& v) { return str(v.data(), int(v.size())); }
inline str num(int n) { return str::sprintf("%d", n); }

struct account {
    int user = 0;
    int row = 0;              // the type row
    std::vector<int> aliases; // the primary first
};

class Accounts : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-accounts");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
        // The call records and the rates are left to the background load:
        // rows an earlier test of the process put there are read away, from
        // the fresh directory.
        for (table* t : {&trunk_cdr, &ext_cdr, &ivr_cdr, &rates})
            t->read_table(t->name, 0, 0);
        domain_indexes.clear();
        // The daemon's start-up does this before the bus runs.
        install_registration_handlers();
    }

    // A domain with its aliases, and optionally its country and area code.
    static int domain(char const* name, char const* aliases = "", char const* cc = "", char const* area = "")
    {
        form_vars flags;
        int const d = setup_domain(flags, 0, str(name), str(aliases));
        domains.set(d, domains_country_code, str(cc), false, false);
        domains.set(d, domains_area_code, str(area), true, false);
        return d;
    }

    // An account of the type with one alias row per name (the primary
    // first), the domain index rebuilt as account changes do.
    static account make(int d, char const* type, std::vector<char const*> names)
    {
        account a;
        a.user = users.add_row(false);
        a.row = get_table(str(type)).add_row(true);
        for (char const* n : names) {
            int const alias = user_alias.add_row(false);
            user_alias.set(alias, user_alias_user, num(a.user), false, false);
            user_alias.set(alias, user_alias_domain, num(d), false, false);
            user_alias.set(alias, user_alias_display_name, str(n), false, false);
            user_alias.set(alias, user_alias_name, str(n), true, false);
            a.aliases.push_back(alias);
        }
        users.set(a.user, users_type_name, str(type), false, false);
        users.set(a.user, users_type_index, num(a.row), false, false);
        users.set(a.user, users_domain, num(d), false, false);
        users.set(a.user, users_alias, num(a.aliases.empty() ? 0 : a.aliases[0]), true, false);
        domain_index::update_domain(d);
        return a;
    }
    static account extension(int d, std::vector<char const*> names) { return make(d, "extensions", names); }
};

} // namespace accounts_test
