#include <gtest/gtest.h>

#include "features/srvflag.h"

namespace {

// 2000-01-01 12:00:00 UTC, on a quarter minute.
constexpr unsigned int quarter = 946728000;

TEST(Srvflag, NextTickIsTheNextQuarterMinute)
{
    struct row {
        char const* time; // seconds.milliseconds
        int seconds;
    };
    row const rows[] = {
        {"946728000.0", 15}, // on the quarter minute: a whole quarter ahead
        {"946728000.999", 15},
        {"946728001.0", 14},
        {"946728007.500", 8},
        {"946728014.0", 1},
        {"946728014.999", 1},
        {"946728015.0", 15},
        {"946728044.0", 1},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.time);
        EXPECT_EQ(srvflag_next_tick(atimestamp(str(r.time))), r.seconds);
    }
    EXPECT_EQ(srvflag_next_tick(atimestamp(quarter + 59)), 1);
}

TEST(Srvflag, UpdateStateFollowsTheWallClock)
{
    int const before = srvflag_next_tick(atimestamp::now());
    int const delay = srvflag_update_state();
    int const after = srvflag_next_tick(atimestamp::now());
    EXPECT_GE(delay, 1);
    EXPECT_LE(delay, 15);
    // The clock may cross a second while the call runs.
    EXPECT_TRUE(delay == before || delay == after) << before << " " << delay << " " << after;
}

}
