#include <string>
#include <vector>

#include "callcontrol/trunk_lines.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

class TrunkNumbers : public Accounts { };

TEST_F(TrunkNumbers, GlobalNumbersInTheTrunksForm)
{
    int const berlin = domain("berlin.example", "", "49", "30");
    int const usa = domain("usa.example", "", "1", "212");
    int const none = domain("none.example");
    struct number_case {
        int domain;
        char const* glob;
        char const* number;
        char const* sent;
    };
    std::vector<number_case> const cases = {
        {berlin, "nanpa", "+12125551234", "2125551234"},
        {berlin, "nanpa", "+4420123", "0114420123"},
        {berlin, "nanpa2", "+12125551234", "12125551234"},
        {berlin, "nanpa2", "+4420123", "0114420123"},
        {berlin, "row", "+49301234", "1234"},
        {berlin, "row", "+49891234", "0891234"},
        {berlin, "row", "+331234", "00331234"},
        {none, "row", "+49301234", "0049301234"},
        {berlin, "row2", "+49301234", "0049301234"},
        {berlin, "plus", "+49301234", "+49301234"},
        {berlin, "noplus", "+49301234", "49301234"},
        {berlin, "", "+49301234", "0301234"},
        {berlin, "other", "+331234", "00331234"},
        {usa, "", "+12125551234", "2125551234"},
        {usa, "", "+4420123", "0114420123"},
        {none, "", "+4420123", "004420123"},
        {berlin, "Row", "+49301234", "0301234"},
        {berlin, "nanpa", "301234", "301234"},
        {berlin, "plus", "", ""},
    };
    for (auto const& c : cases) {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_domain, num(c.domain), false, false);
        trunks.set(t, trunks_glob, str(c.glob), true, false);
        EXPECT_EQ(s(get_trunk_representation(t, str(c.number))), c.sent) << c.glob << " " << c.number;
    }
    EXPECT_EQ(s(get_trunk_representation(999, str("+4930"))), "004930") << "no trunk, no country code";
}

TEST_F(TrunkNumbers, ReplacementShortForms)
{
    struct replacement_case {
        char const* in;
        char const* out;
    };
    std::vector<replacement_case> const cases = {
        {"", "sip:\\1@\\r;user=phone"},
        {"*", "sip:\\1@\\r;user=phone"},
        {"+*", "sip:\\+\\1@\\r;user=phone"},
        {"+49*", "sip:\\+49\\1@\\r;user=phone"},
        {"+49", "sip:\\+49@\\r;user=phone"},
        {"+", "sip:\\+@\\r;user=phone"},
        {"0*", "sip:0\\1@\\r;user=phone"},
        {"0049", "sip:0049@\\r;user=phone"},
        {"sip:\\1@gw.example", "sip:\\1@gw.example"},
        {"+49a", "+49a"},
        {"12a*", "12a*"},
        {"1 2", "1 2"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(s(beautify_dialplan_replacement(str(c.in))), c.out) << c.in;
    for (auto const& [text, digits] : std::vector<std::pair<char const*, bool>> {
             {"", true}, {"0123456789", true}, {"1 2", false}, {"+1", false}, {"12a", false}})
        EXPECT_EQ(only_numbers(str(text)), digits) << text;
}

} // namespace
