// Permission lists: the walk over "*", numeric ranges and number patterns,
// the default of an empty list per column, and do-not-disturb with the
// caller's "disturb" list.
#include <gtest/gtest.h>

#include "accounts/permission.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

class Permission : public Accounts {
protected:
    int d = 0;
    account n150, n200, n300, n41, n4, n411, bob;

    void SetUp() override
    {
        Accounts::SetUp();
        d = domain("example.com");
        n150 = extension(d, {"150"});
        n200 = extension(d, {"200"});
        n300 = extension(d, {"300"});
        n41 = extension(d, {"41"});
        n4 = extension(d, {"4"});
        n411 = extension(d, {"411"});
        bob = extension(d, {"bob"});
    }
};

TEST_F(Permission, ListsAdmitByStarRangeAndPattern)
{
    struct row {
        char const* list;
        char const* who; // the account's name
        bool empty_result;
        bool admitted;
    } const rows[] = {
        {"", "150", false, false},
        {"", "150", true, true},
        {"*", "bob", false, true},
        {"200 *", "150", false, true},
        {"100-199", "150", false, true},
        {"100-199", "200", false, false},
        // Not numeric: tried as the pattern "100-199".
        {"100-199", "bob", false, false},
        // A range settles a numeric name: the later item is not looked at.
        {"100-199 300", "300", false, false},
        {"300 100-199", "300", false, true},
        {"100-199 bob", "bob", false, true},
        {"4?", "41", false, true},
        {"4?", "4", false, false},
        {"4?", "411", false, false},
        {"4%", "411", false, true},
        {"41", "41", false, true},
        {"150-150", "150", false, true},
        {"b?b", "bob", false, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.list) + " " + r.who);
        int const account = find_user(d, str(r.who), false);
        ASSERT_NE(account, 0);
        EXPECT_EQ(check_permission(account, str(r.list), r.empty_result), r.admitted);
    }
}

TEST_F(Permission, ColumnsOfTheOwnerAnswerWithTheirDefault)
{
    struct row {
        str const* column;
        char const* list;
        bool empty_result;
        bool admitted;
    } const rows[] = {
        {&extensions_barge, "", false, false},
        {&extensions_listen, "", false, false},
        {&extensions_teach, "", false, false},
        {&extensions_cleanup, "", false, false},
        {&extensions_intercom, "", false, false},
        {&extensions_callcell, "", true, true},
        {&extensions_permission_call, "", true, true},
        {&extensions_barge, "150", false, true},
        {&extensions_permission_call, "100-149", true, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(s(*r.column) + " '" + r.list + "'");
        extensions.set(n200.row, *r.column, str(r.list), true, false);
        EXPECT_EQ(check_permission(n200.user, n150.user, *r.column, r.empty_result), r.admitted);
    }
}

TEST_F(Permission, DoNotDisturbLetsThroughWhomTheCallersListNames)
{
    struct row {
        char const* dnd;
        char const* disturb; // the caller's list
        bool outside;        // caller 0
        bool on_dnd;
    } const rows[] = {
        {"", "", true, false},
        {"false", "*", false, false},
        {"true", "", true, true},
        {"true", "*", true, true},
        {"true", "", false, true},
        {"true", "300", false, true},
        {"true", "200", false, false},
        {"true", "100-299", false, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.dnd) + " '" + r.disturb + "' " + (r.outside ? "outside" : "150"));
        extensions.set(n200.row, extensions_dnd, str(r.dnd), true, false);
        extensions.set(n150.row, extensions_disturb, str(r.disturb), true, false);
        EXPECT_EQ(is_on_dnd(n200.user, r.outside ? 0 : n150.user), r.on_dnd);
    }
}

} // namespace
