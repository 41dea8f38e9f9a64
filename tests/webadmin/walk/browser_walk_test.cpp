// Every page a role reaches through the menus, in a real browser: headless
// Chromium, driven by browser_walk.py, logs in as the system administrator,
// a domain administrator and a user, follows every link of the daemon's
// pages breadth first in English and then in German, and finds no console
// error, no missing resource, no link that answers 404, no text without a
// translation and no field without a label. Screenshots of the main pages
// go to <build>/screenshots/<role>-<language>-<page>.png.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;

namespace {

// The Debian interpreter: selenium is its package, not a pip install.
char const* const python = "/usr/bin/python3";

struct walk_case {
    char const* role;
    char const* account; // empty: the administrator with the first-start password
    char const* password;
    char const* login_type;
    char const* home;
};

void PrintTo(walk_case const& c, std::ostream* os) { *os << c.role << " from " << c.home; }

class Walk : public ::testing::TestWithParam<walk_case> { };

TEST_P(Walk, EveryPageTheMenusReach)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL(python);
    walk_case const& c = GetParam();

    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions(
        {{"web_pass", "pw-41-user"}, {"first_name", "Ada"}, {"display_name", "Ada Lovelace"}},
        {{"web_pass", "pw-42-admin"}, {"admin", "true"}, {"first_name", "Grace"}});
    // A row in each list, so that the walk opens the forms the lists link.
    for (test_support::table_row const& row : std::vector<test_support::table_row> {
             {"trunks", 1, {{"domain", "1"}, {"name", "Carrier"}}},
             {"dial_plan", 1, {{"domain", "1"}, {"name", "Office"}}},
             {"adrbook", 1, {{"domain", "1"}, {"number", "4930123"}, {"first", "Ada"}, {"name", "Lovelace"}}},
             {"adrbook", 2, {{"domain", "1"}, {"user", "1"}, {"number", "4930124"}, {"first", "Grace"}, {"name", "Hopper"}}},
             {"accesslist", 1, {{"adr", "192.0.2.0"}, {"mask", "24"}, {"type", "allow"}}},
             {"button_lists", 1, {{"domain", "1"}, {"name", "Desk"}}},
             {"buttons", 1, {{"profile", "1"}, {"number", "1"}, {"type", "speed"}, {"parameter", "123"}, {"label", "Boss"}}},
         })
        o.rows.push_back(row);
    // An account of each kind with a page of its own, so that the walk opens
    // them all from the list of accounts.
    int n = 3;
    for (char const* type :
        {"hunts", "attendants", "acds", "conferences", "hoots", "ivrnodes", "srvflags", "callingcards", "orbits"}) {
        std::string const id = std::to_string(n);
        o.rows.push_back({"users", n, {{"alias", id}, {"domain", "1"}, {"type", type}, {"id", "1"}}});
        o.rows.push_back({"user_alias", n, {{"user", id}, {"domain", "1"}, {"name", std::to_string(600 + n)}}});
        o.rows.push_back({type, 1, {}});
        n++;
    }
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string account = c.account, password = c.password;
    if (account.empty()) {
        account = "admin";
        password = test_support::initial_admin_password(d);
        ASSERT_FALSE(password.empty()) << "no initial_admin_password.txt in " << d.dir();
    }
    // The names of the rows, which a page shows alike in both languages, and
    // the words of the shipped plug-and-play description's parameter (a data
    // file the administrator edits, in one language).
    std::vector<std::string> const args = {test_support::source_dir() + "/tests/webadmin/walk/browser_walk.py",
        "--data=localhost,Ada,Lovelace,Grace,Hopper,Carrier,Office,admin,Transport,of,the,desk,phones,SIP",
        "http://127.0.0.1:" + std::to_string(d.http_port), c.role, account, password, c.login_type, c.home,
        test_support::source_dir() + "/builtin/dict.txt", test_support::build_dir() + "/screenshots"};
    child_result const r = run_child(python, args, d.dir(), 350s, true);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << "standard output:\n" << r.out << "standard error:\n" << r.err;
    EXPECT_NE(r.out.find("passed"), std::string::npos) << r.out;
    // Both languages walked more than the home page.
    EXPECT_EQ(r.out.find("en: 1 pages walked"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("de: 1 pages walked"), std::string::npos) << r.out;
    // Forms were posted, each answered with a redirect and a message.
    EXPECT_NE(r.out.find(" forms posted"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("en: 0 forms posted"), std::string::npos) << r.out;
    EXPECT_TRUE(d.running()) << d.output();
}

INSTANTIATE_TEST_SUITE_P(Roles, Walk,
    ::testing::Values(walk_case {"admin", "", "", "system", "reg_index.htm"},
        walk_case {"domain_admin", "42@localhost", "pw-42-admin", "domain", "dom_index.htm"},
        walk_case {"user", "41@localhost", "pw-41-user", "user", "usr_index.htm"}),
    [](::testing::TestParamInfo<walk_case> const& info) { return std::string(info.param.role); });

} // namespace
