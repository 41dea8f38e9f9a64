// The day's history under a clock the test sets: load samples closing slots,
// counts kept per six-minute slot, and the three graphs read back from their
// BMP bytes.
#include <gtest/gtest.h>

#include <string>

#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/str.h"
#include "reports/performance.h"
#include "tests/foundation/test_support.h"

namespace {

// 15 March 2024 00:00:00 GMT.
constexpr unsigned int perf_midnight = 1710460800;
atimestamp perf_at(int hour, int minute, int second = 0)
{
    return atimestamp(perf_midnight + unsigned(hour * 3600 + minute * 60 + second));
}

enum { perf_white = 0, perf_black = 1, perf_grey = 2, perf_green = 3, perf_blue = 4, perf_red = 5, perf_marker = 6 };

unsigned perf_le32(str const& b, int at)
{
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8 | unsigned(b[at + 2]) << 16 | unsigned(b[at + 3]) << 24;
}

// The palette index of a pixel of a 4-bit BMP file, rows from the bottom.
int perf_pixel(str const& bmp, int x, int y)
{
    int const row_bytes = (4 * int(perf_le32(bmp, 18)) + 31) / 32 * 4;
    int const byte = bmp[int(perf_le32(bmp, 10)) + y * row_bytes + x / 2];
    return x % 2 == 0 ? byte >> 4 : byte & 15;
}

// The rows of a column that carry the colour.
std::string rows_of(str const& bmp, int x, int colour)
{
    std::string out;
    for (int y = 0; y < 101; y++)
        if (perf_pixel(bmp, x, y) == colour)
            out += (out.empty() ? "" : " ") + std::to_string(y);
    return out;
}

class Performance : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-performance");
        ASSERT_TRUE(scratch->ok);
        config_file = str("pbx.xml");
        init_config();
        init_timezones();
        performance_reset();
    }
    void TearDown() override { performance_reset(); }

    // One slot's worth of samples whose values sum to `sum` (at most 120).
    static void fill_slot(int sum, int max, atimestamp const& now)
    {
        for (int i = 0; i < perf_samples_per_slot; i++)
            performance_sample(i == 0 ? max : (i <= sum - max ? 1 : 0), now);
    }
};

TEST_F(Performance, AverageRoundsToNearest)
{
    struct average_case {
        int sum, max, average;
    } const cases[] = {{59, 1, 0}, {60, 1, 1}, {0, 0, 0}, {120, 1, 1}, {119, 60, 1}};
    for (average_case const& c : cases) {
        int const slot = perf_day_index;
        fill_slot(c.sum, c.max, perf_at(3, 0));
        EXPECT_EQ(perf_day_avg[slot], c.average) << c.sum;
        EXPECT_EQ(perf_day_max[slot], c.max) << c.sum;
        EXPECT_EQ(perf_day_index, slot + 1);
        EXPECT_EQ(perf_sec_index, 0);
    }
}

TEST_F(Performance, HalfWayTheSlotFollowsTheClockAgain)
{
    perf_day_index = 119;
    fill_slot(0, 0, perf_at(5, 0, 30));
    EXPECT_EQ(perf_day_index, 50); // 05:00 is slot 50
    perf_day_index = 239;
    fill_slot(10, 3, perf_at(23, 59));
    EXPECT_EQ(perf_day_index, 0); // the wrap, whatever the clock says
    EXPECT_EQ(perf_day_max[239], 3);
}

TEST_F(Performance, CountsGoToTheNearestSlot)
{
    trunk_usage u;
    struct count_case {
        atimestamp time;
        int first, second;
        int slot;
        int first_kept, second_kept;
    } const cases[] = {
        {perf_at(0, 1), 5, 7, 0, 5, 7},
        {perf_at(0, 2, 59), 3, 9, 0, 5, 9}, // the same slot keeps the larger counts
        {perf_at(0, 4), 2, 1, 1, 2, 1},     // a new slot
        {perf_at(12, 0), 40, 41, 120, 40, 41},
        {perf_at(12, 2), 30, 50, 120, 40, 50},
    };
    for (count_case const& c : cases) {
        u.set_max(c.first, c.second, c.time);
        EXPECT_EQ(u.first_max[c.slot], c.first_kept) << c.time.get_time();
        EXPECT_EQ(u.second_max[c.slot], c.second_kept) << c.time.get_time();
        EXPECT_EQ(u.last_slot, c.slot);
    }
    // 23:58 is tomorrow's first slot: not stored.
    u.set_max(99, 99, perf_at(23, 58));
    EXPECT_EQ(u.first_max[0], 5);
    EXPECT_EQ(u.last_slot, 120);
    EXPECT_EQ(u.get_max(), 50);
    // The next day: the first count in a slot replaces yesterday's, smaller
    // or not.
    u.set_max(1, 1, perf_at(24, 0));
    EXPECT_EQ(u.first_max[0], 1);
    EXPECT_EQ(u.second_max[0], 1);
    u.clear();
    EXPECT_EQ(u.get_max(), 0);
}

TEST_F(Performance, RegistrationsTakePlainFirst)
{
    // All rows 2, registrations proper 12 (01:00 is slot 10): the plain
    // count is the first series, drawn blue to the top, all rows red.
    update_max_registrations(perf_at(1, 0), 2, 12);
    update_max_calls(str(), perf_at(1, 0), 3, 6);
    EXPECT_EQ(get_registrations_max(), 12);
    EXPECT_EQ(get_calls_max(str()), 6);
    EXPECT_EQ(get_calls_max(str("other")), 0);
    str const bmp = get_registrations_image();
    EXPECT_EQ(perf_pixel(bmp, 10, 100), perf_blue);
    EXPECT_EQ(perf_pixel(bmp, 10, 16), perf_red); // 2 of 12
    EXPECT_EQ(perf_pixel(bmp, 10, 17), perf_blue);
}

TEST_F(Performance, TheGridAndTheMarker)
{
    str const empty = get_calls_image(str());
    ASSERT_EQ(empty.length(), 12642);
    struct point_case {
        int x, y, colour;
    } const grid[] = {
        {0, 50, perf_black},
        {60, 7, perf_black},
        {240, 99, perf_black},
        {10, 3, perf_grey},
        {130, 100, perf_black},
        {5, 25, perf_grey},
        {5, 75, perf_grey},
        {5, 0, perf_black},
        {5, 50, perf_black},
        {5, 26, perf_white},
        {11, 60, perf_white},
    };
    for (point_case const& p : grid)
        EXPECT_EQ(perf_pixel(empty, p.x, p.y), p.colour) << p.x << "," << p.y;
    // Slot 0 being filled: no marker.
    for (int x = 0; x < 241; x++)
        EXPECT_EQ(rows_of(empty, x, perf_marker), "") << x;
    perf_day_index = 100;
    str const marked = get_calls_image(str());
    std::string all;
    for (int y = 1; y <= 99; y++)
        all += (all.empty() ? "" : " ") + std::to_string(y);
    EXPECT_EQ(rows_of(marked, 101, perf_marker), all);
    EXPECT_EQ(perf_pixel(marked, 101, 0), perf_black);
    // A series of nothing draws nothing but grid and marker.
    for (int x = 0; x < 241; x++) {
        EXPECT_EQ(rows_of(marked, x, perf_blue), "");
        EXPECT_EQ(rows_of(marked, x, perf_red), "");
    }
}

TEST_F(Performance, CallGraphIsAConnectedStepLine)
{
    trunk_usage u;
    u.first_max[0] = 2;
    u.first_max[1] = 4;
    u.first_max[2] = 1;
    u.second_max[3] = 4;
    u.first_max[239] = 4;
    str const bmp = u.get_image();
    // Scaled by 4: 2 is row 50, 4 is row 100, 1 is row 25.
    EXPECT_EQ(rows_of(bmp, 0, perf_blue), "50");
    EXPECT_EQ(rows_of(bmp, 1, perf_blue).substr(0, 6), "50 51 ");
    EXPECT_EQ(perf_pixel(bmp, 1, 100), perf_blue);
    EXPECT_EQ(perf_pixel(bmp, 2, 100), perf_blue);
    EXPECT_EQ(perf_pixel(bmp, 2, 25), perf_blue);
    EXPECT_EQ(rows_of(bmp, 4, perf_blue), "");
    // The red series, drawn last, runs along row 0 and up and down its slot.
    std::string rows_0_to_100, rows_1_to_100;
    for (int y = 0; y <= 100; y++) {
        rows_0_to_100 += (y ? " " : "") + std::to_string(y);
        if (y)
            rows_1_to_100 += (y > 1 ? " " : "") + std::to_string(y);
    }
    EXPECT_EQ(rows_of(bmp, 3, perf_red), rows_0_to_100);
    EXPECT_EQ(rows_of(bmp, 3, perf_blue), "");
    EXPECT_EQ(perf_pixel(bmp, 101, 0), perf_red);
    EXPECT_EQ(perf_pixel(bmp, 101, 1), perf_white);
    // The closing column runs down to row 0.
    EXPECT_EQ(rows_of(bmp, 240, perf_blue), rows_1_to_100);
    EXPECT_EQ(perf_pixel(bmp, 240, 0), perf_red);
}

TEST_F(Performance, LoadBarsAndTheLimitLine)
{
    perf_day_avg[7] = 30;
    perf_day_max[7] = 45;
    perf_day_avg[8] = 20;
    perf_day_max[8] = 10; // a maximum under the average adds nothing
    struct limit_case {
        char const* setting;
        std::string rows; // of the limit line at a free column
    } const cases[] = {{"", ""}, {"0", ""}, {"100", ""}, {"50", "50"}, {"99", "99"}, {"1", "1"}};
    for (limit_case const& c : cases) {
        ctrl_write_setting(ctrl_settings::performance_limit, str(c.setting));
        str const bmp = performance_image();
        EXPECT_EQ(perf_pixel(bmp, 200, 50) == perf_blue, c.rows == "50") << c.setting;
        EXPECT_EQ(rows_of(bmp, 201, perf_blue), c.rows) << c.setting;
    }
    ctrl_write_setting(ctrl_settings::performance_limit, str(""));
    str const bmp = performance_image();
    std::string green_rows, blue_rows;
    for (int y = 1; y <= 30; y++)
        green_rows += (green_rows.empty() ? "" : " ") + std::to_string(y);
    for (int y = 31; y <= 45; y++)
        blue_rows += (blue_rows.empty() ? "" : " ") + std::to_string(y);
    EXPECT_EQ(rows_of(bmp, 7, perf_green), green_rows);
    EXPECT_EQ(rows_of(bmp, 7, perf_blue), blue_rows);
    EXPECT_EQ(rows_of(bmp, 8, perf_blue), "");
    EXPECT_EQ(rows_of(bmp, 8, perf_green), green_rows.substr(0, green_rows.find(" 21")));
}

TEST_F(Performance, SamplesDrawTheLoad)
{
    // Two slots of samples: the bars follow them and the marker moves on.
    perf_day_index = 13;
    for (int i = 0; i < perf_samples_per_slot; i++)
        performance_sample(i % 2 ? 20 : 40, perf_at(1, 0)); // average 30, max 40
    ctrl_write_setting(ctrl_settings::performance_limit, str(""));
    str const bmp = performance_image();
    EXPECT_EQ(perf_pixel(bmp, 13, 30), perf_green);
    EXPECT_EQ(perf_pixel(bmp, 13, 31), perf_blue);
    EXPECT_EQ(perf_pixel(bmp, 13, 40), perf_blue);
    EXPECT_EQ(perf_pixel(bmp, 13, 41), perf_white);
    EXPECT_EQ(perf_pixel(bmp, 15, 41), perf_marker); // slot 14 is being filled
}

TEST_F(Performance, BigEndianBytes)
{
    EXPECT_EQ(retrieve_integer(str()), 0);
    EXPECT_EQ(retrieve_integer(str("\x01\x02", 2)), 0x102);
    EXPECT_EQ(retrieve_integer(str("\x7f\xff\xff\xff", 4)), 0x7fffffff);
}

} // namespace
