// The MOS image, read back from its BMP bytes: the dots of trunk and
// extension calls, the day's catch-up, the marker column and a clock that
// stepped back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/timezones.h"
#include "foundation/str.h"
#include "reports/image.h"

namespace {

// 15 March 2024 00:00:00 GMT.
constexpr unsigned int midnight = 1710460800;
constexpr unsigned int mos_image_at(int hour, int minute) { return midnight + unsigned(hour * 3600 + minute * 60); }

enum { white = 0, black = 1, silver = 2, green = 3, red = 4, blue = 5, magenta = 6 };

unsigned int mos_image_le32(str const& b, int mos_image_at)
{
    return unsigned(b[mos_image_at]) | unsigned(b[mos_image_at + 1]) << 8 | unsigned(b[mos_image_at + 2]) << 16 | unsigned(b[mos_image_at + 3]) << 24;
}

// The palette index of a pixel of a 4-bit BMP, rows from the bottom.
int pixel(str const& bmp, int x, int y)
{
    int const width = int(mos_image_le32(bmp, 18));
    int const row_bytes = ((width + 1) / 2 + 3) / 4 * 4;
    int const byte = bmp[int(mos_image_le32(bmp, 10)) + y * row_bytes + x / 2];
    return x % 2 == 0 ? byte >> 4 : byte & 15;
}

class MosImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_timezones();
        reset_mos_image();
    }
};

TEST_F(MosImage, TheFileAndItsBlankColumns)
{
    str const bmp = get_mos_image_at(mos_image_at(0, 0), false);
    ASSERT_GT(bmp.length(), 118);
    EXPECT_EQ(bmp.leftstr(2), str("BM"));
    EXPECT_EQ(mos_image_le32(bmp, 2), unsigned(bmp.length()));
    EXPECT_EQ(mos_image_le32(bmp, 14), 40u);
    EXPECT_EQ(mos_image_le32(bmp, 18), 241u);
    EXPECT_EQ(mos_image_le32(bmp, 22), 101u);
    EXPECT_EQ(bmp[28], 4);
    EXPECT_EQ(mos_image_le32(bmp, 38), 3780u);
    // Palette entries in blue, green, red order: 4 is red, 5 blue.
    EXPECT_EQ(mos_image_le32(bmp, 54 + 4 * red), 0xffff0000u);
    EXPECT_EQ(mos_image_le32(bmp, 54 + 4 * blue), 0xff0000ffu);
    EXPECT_EQ(mos_image_le32(bmp, 54 + 4 * magenta), 0xffff00ffu);
    struct column_case {
        int x, y, colour;
    };
    column_case const cases[] = {
        {0, 50, black},   {60, 1, black},  {120, 100, black}, {10, 50, silver}, {10, 0, black},
        {11, 50, white},  {11, 40, silver}, {11, 80, silver},  {11, 99, white},  {11, 100, black},
        {11, 0, black},   {240, 50, black}, {239, 20, silver},
    };
    for (auto const& k : cases)
        EXPECT_EQ(pixel(bmp, k.x, k.y), k.colour) << k.x << "," << k.y;
}

TEST_F(MosImage, TrunkAndExtensionDotsShareASlotInMagenta)
{
    add_mos_point_at(mos_image_at(10, 20), 40, mos_image_at(10, 3), mos_image_at(10, 14), true);
    str bmp = get_mos_image_at(mos_image_at(10, 20), false);
    for (int x : {100, 101})
        for (int y : {80, 81})
            EXPECT_EQ(pixel(bmp, x, y), red) << x << "," << y;
    // Beside the dots the score 4.0 line stays silver.
    EXPECT_EQ(pixel(bmp, 102, 80), silver);
    EXPECT_EQ(pixel(bmp, 101, 82), white);

    add_mos_point_at(mos_image_at(10, 20), 40, mos_image_at(10, 4), mos_image_at(10, 5), false);
    bmp = get_mos_image_at(mos_image_at(10, 20), false);
    EXPECT_EQ(pixel(bmp, 100, 80), magenta);
    EXPECT_EQ(pixel(bmp, 100, 81), magenta);
    EXPECT_EQ(pixel(bmp, 101, 80), red);

    // Within one second: nothing.
    add_mos_point_at(mos_image_at(10, 20), 25, mos_image_at(10, 7), mos_image_at(10, 7), false);
    EXPECT_EQ(pixel(get_mos_image_at(mos_image_at(10, 20), false), 101, 50), white);
}

TEST_F(MosImage, ANewDayBlanksOnlyTheColumnsTheClockReached)
{
    add_mos_point_at(mos_image_at(23, 57), 30, mos_image_at(0, 30), mos_image_at(0, 40), false);
    add_mos_point_at(mos_image_at(23, 57), 30, mos_image_at(12, 30), mos_image_at(12, 31), true);
    str bmp = get_mos_image_at(mos_image_at(23, 57), false);
    EXPECT_EQ(pixel(bmp, 5, 60), blue);
    EXPECT_EQ(pixel(bmp, 125, 60), red);
    // Next day, 00:01: column 0 is blanked, the others keep their dots.
    bmp = get_mos_image_at(mos_image_at(24, 1), false);
    EXPECT_EQ(pixel(bmp, 5, 60), blue);
    EXPECT_EQ(pixel(bmp, 125, 60), red);
    bmp = get_mos_image_at(mos_image_at(24, 36), false);
    EXPECT_EQ(pixel(bmp, 5, 60), silver);
    EXPECT_EQ(pixel(bmp, 5, 61), white);
    EXPECT_EQ(pixel(bmp, 125, 60), red);
}

TEST_F(MosImage, TheMarkerColumnIsGreenWhereItWasWhite)
{
    str bmp = get_mos_image_at(mos_image_at(12, 0), true);
    for (int y = 0; y <= 100; y++)
        EXPECT_NE(pixel(bmp, 120, y), green) << y;
    add_mos_point_at(mos_image_at(12, 6), 45, mos_image_at(12, 6), mos_image_at(12, 7), false);
    bmp = get_mos_image_at(mos_image_at(12, 6), true);
    EXPECT_EQ(pixel(bmp, 121, 50), green);
    EXPECT_EQ(pixel(bmp, 121, 99), green);
    EXPECT_EQ(pixel(bmp, 121, 40), silver);
    EXPECT_EQ(pixel(bmp, 121, 90), blue);
    EXPECT_EQ(pixel(bmp, 121, 0), black);
    // The kept image has no marker.
    EXPECT_EQ(pixel(get_mos_image_at(mos_image_at(12, 6), false), 121, 50), white);
}

TEST_F(MosImage, AClockThatSteppedBackDrawsNothingAndEndsAtOnce)
{
    auto const begin = std::chrono::steady_clock::now();
    // The end before the start: the slot count would wrap to millions.
    add_mos_point_at(mos_image_at(10, 0), 40, mos_image_at(10, 30), mos_image_at(10, 0), true);
    // A clock stepped back within the day.
    add_mos_point_at(mos_image_at(9, 0), 40, mos_image_at(9, 0), mos_image_at(9, 1), true);
    // A call longer than the picture is wide.
    add_mos_point_at(mos_image_at(9, 0), 20, mos_image_at(0, 0), mos_image_at(0, 0) + 400u * 86400u, false);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    str const bmp = get_mos_image_at(mos_image_at(9, 0), false);
    EXPECT_EQ(pixel(bmp, 100, 80), silver);
    EXPECT_EQ(pixel(bmp, 105, 81), white);
    EXPECT_EQ(pixel(bmp, 90, 80), red);
    EXPECT_EQ(pixel(bmp, 239, 40), blue);
}

} // namespace
