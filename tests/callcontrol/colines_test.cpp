#include <string>
#include <vector>

#include "accounts/colines.h"
#include "callcontrol/dialog.h"
#include "callcontrol/pending.h"
#include "callcontrol/trunk_lines.h"
#include "db/config.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class CoLines : public Calls {
protected:
    int d = 0;
    int t = 0, other = 0;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        t = trunks.add_row(false);
        trunks.set(t, trunks_domain, num(d), true, false);
        other = trunks.add_row(false);
        trunks.set(other, trunks_domain, num(d), true, false);
    }

    static int line(int trunk)
    {
        int const l = colines.add_row(false);
        colines.set(l, coline_trunk, num(trunk), true, false);
        return l;
    }
};

TEST_F(CoLines, CallsOccupyAndFreeLines)
{
    int const a = line(t);
    int const b = line(other);
    EXPECT_TRUE(trunk_has_coline_available(t, a));
    EXPECT_FALSE(trunk_has_coline_available(t, b)) << "another trunk's line";
    EXPECT_FALSE(trunk_has_coline_available(t, 0));

    colines.set(a, coline_seized_user, str("3"), false, false);
    colines.set(a, coline_seized_timestamp, atimestamp::now().serialize(), true, false);
    EXPECT_TRUE(trunk_has_coline_available(t, a)) << "seized but not occupied";
    associate_coline(a, 77);
    EXPECT_FALSE(trunk_has_coline_available(t, a));
    EXPECT_EQ(s(colines.get(a, coline_leg)), "77");
    EXPECT_EQ(s(colines.get(a, coline_seized_user)), "") << "a call ends the seizure";
    EXPECT_EQ(s(colines.get(a, coline_seized_timestamp)), "");

    clear_coline(78);
    EXPECT_EQ(s(colines.get(a, coline_leg)), "77");
    clear_coline(77);
    EXPECT_TRUE(trunk_has_coline_available(t, a));
}

} // namespace
