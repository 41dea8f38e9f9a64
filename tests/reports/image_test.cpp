// The palette bitmap: pixel packing, runs and lines at the edges, and the
// BMP file byte for byte, read back by Python's struct module as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/str.h"
#include "reports/image.h"
#include "tests/support/tools.h"

namespace {

std::string hex(str const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < s.length(); i++) {
        out += digits[s[i] >> 4];
        out += digits[s[i] & 15];
    }
    return out;
}

unsigned le32(str const& b, int at)
{
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8 | unsigned(b[at + 2]) << 16 | unsigned(b[at + 3]) << 24;
}

bmp_image graph_sized()
{
    bmp_image image;
    image.set_size(241, 101, 4);
    return image;
}

// Every set pixel of an image as "x,y" (index 0 is unset).
std::vector<std::string> set_pixels(bmp_image const& image)
{
    std::vector<std::string> out;
    for (int y = 0; y < image.get_height(); y++)
        for (int x = 0; x < image.get_width(); x++)
            if (image.get_pixel(x, y) != 0)
                out.push_back(std::to_string(x) + "," + std::to_string(y));
    return out;
}

TEST(BmpImage, TheGraphSizeAndItsFile)
{
    bmp_image image = graph_sized();
    EXPECT_FALSE(image.empty());
    str const bmp = image.serialize();
    EXPECT_EQ(bmp.length(), 12642);
    EXPECT_EQ(le32(bmp, 2), 12642u);
    EXPECT_EQ(le32(bmp, 10), 118u);       // 54 + 64 bytes of palette
    EXPECT_EQ(bmp.length() - 118, 12524); // 101 rows of 124 bytes
}

TEST(BmpImage, TwoPixelsShareAByte)
{
    bmp_image image = graph_sized();
    image.set_pixel(0, 0, 5);
    image.set_pixel(1, 0, 3);
    EXPECT_EQ(image.serialize()[118], 0x53);
    EXPECT_EQ(image.get_pixel(0, 0), 5);
    EXPECT_EQ(image.get_pixel(1, 0), 3);
    // Writing one nibble keeps the other.
    image.set_pixel(0, 0, 0xf);
    EXPECT_EQ(image.get_pixel(1, 0), 3);
    image.set_pixel(1, 0, 0);
    EXPECT_EQ(image.get_pixel(0, 0), 15);
}

TEST(BmpImage, OutsideTheImageNothingHappens)
{
    bmp_image image = graph_sized();
    str const before = image.serialize();
    struct point {
        int x, y;
    } const outside[] = {{-1, 0}, {241, 0}, {0, 101}, {0, -1}, {-5, -5}, {1000000, 1000000}};
    for (point const& p : outside) {
        image.set_pixel(p.x, p.y, 7);
        image.set_hline(p.x, p.y, 7, 5);
        image.set_vline(p.x, p.y, 7, 5);
        EXPECT_EQ(image.get_pixel(p.x, p.y), 0) << p.x << "," << p.y;
    }
    EXPECT_TRUE(image.serialize() == before);
}

TEST(BmpImage, RunsStopAtTheEdges)
{
    struct run_case {
        char const* name;
        bool horizontal;
        int x, y, length;
        std::vector<std::string> expected;
    };
    std::vector<std::string> hline, column;
    for (int x = 230; x <= 240; x++)
        hline.push_back(std::to_string(x) + ",0");
    for (int y = 0; y <= 100; y++)
        column.push_back("10," + std::to_string(y));
    run_case const cases[] = {
        {"hline past the right edge", true, 230, 0, 100, hline},
        {"whole column", false, 10, 0, 101, column},
        {"vline from the top row", false, 10, 100, 5, {"10,100"}},
        {"zero length", true, 3, 3, 0, {}},
        {"negative length", false, 3, 3, -4, {}},
    };
    for (run_case const& c : cases) {
        bmp_image image = graph_sized();
        if (c.horizontal)
            image.set_hline(c.x, c.y, 1, c.length);
        else
            image.set_vline(c.x, c.y, 2, c.length);
        std::vector<std::string> got = set_pixels(image);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(BmpImage, LinesDrawTheEndPointNotTheStart)
{
    struct line_case {
        int x0, y0, x1, y1;
        std::vector<std::string> expected;
    } const cases[] = {
        {0, 0, 4, 2, {"1,1", "2,1", "3,2", "4,2"}}, {3, 3, 3, 3, {"3,3"}},
        // Backwards: rounded the same way, the end point is reached.
        {4, 2, 0, 0, {"3,1", "2,1", "1,0", "0,0"}}, {0, 2, 4, 0, {"1,1", "2,1", "3,0", "4,0"}},
        {0, 0, 0, 3, {"0,1", "0,2", "0,3"}}, {2, 4, 0, 0, {"1,3", "1,2", "0,1", "0,0"}},
        {1, 1, -3, 1, {"0,1"}}, // points outside are skipped
    };
    for (line_case const& c : cases) {
        bmp_image image = graph_sized();
        image.draw_line(c.x0, c.y0, c.x1, c.y1, 6);
        std::vector<std::string> got = set_pixels(image);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
    }
}

// In every direction: one pixel per step of the longer axis, the end point
// among them, the start point not.
TEST(BmpImage, EveryLineReachesItsEnd)
{
    for (int x0 = 0; x0 < 7; x0++)
        for (int y0 = 0; y0 < 7; y0++)
            for (int x1 = 0; x1 < 7; x1++)
                for (int y1 = 0; y1 < 7; y1++) {
                    if (x0 == x1 && y0 == y1)
                        continue;
                    bmp_image image;
                    image.set_size(7, 7, 4);
                    image.draw_line(x0, y0, x1, y1, 1);
                    int const steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
                    ASSERT_EQ(int(set_pixels(image).size()), steps) << x0 << "," << y0 << " to " << x1 << "," << y1;
                    ASSERT_EQ(image.get_pixel(x1, y1), 1) << x0 << "," << y0 << " to " << x1 << "," << y1;
                    ASSERT_EQ(image.get_pixel(x0, y0), 0) << x0 << "," << y0 << " to " << x1 << "," << y1;
                }
}

TEST(BmpImage, OnlyFourBitsDrawAndWrite)
{
    bmp_image fresh;
    EXPECT_TRUE(fresh.empty());
    EXPECT_TRUE(fresh.serialize().empty());
    bmp_image image;
    image.set_size(8, 2, 4);
    image.set_index(4, 255, 0, 0);
    image.set_size(8, 2, 1); // the palette stays
    EXPECT_TRUE(image.serialize().empty());
    image.set_pixel(0, 0, 3);
    EXPECT_EQ(image.get_pixel(0, 0), 0);
    image.set_size(8, 2, 4); // a new palette
    EXPECT_EQ(le32(image.serialize(), 54 + 16), 0u);
}

// A 3 x 2 image with two palette entries and three pixels, byte for byte.
TEST(BmpImage, SmallFileByteForByte)
{
    bmp_image image;
    image.set_size(3, 2, 4);
    image.set_index(1, 0x11, 0x22, 0x33);
    image.set_index(4, 255, 0, 0); // blue
    image.set_pixel(0, 0, 1);
    image.set_pixel(2, 0, 4);
    image.set_pixel(1, 1, 0xf);
    std::string const expected = std::string("424d") + "7e000000" + "00000000" + "76000000" + // file header
        "28000000" + "03000000" + "02000000" + "0100" + "0400" + "00000000" + "00000000" + "c40e0000" + "c40e0000" +
        "10000000" + "10000000" + // information header
        "00000000" + "112233ff" + "00000000" + "00000000" + "ff0000ff" + std::string(11 * 8, '0') + // palette
        "10400000" + "0f000000"; // row 0 (bottom), row 1
    EXPECT_EQ(hex(image.serialize()), expected);
}

// A copy draws on its own bytes; the source stays as it was.
TEST(BmpImage, CopiesDrawApart)
{
    bmp_image image = graph_sized();
    image.set_pixel(5, 5, 2);
    bmp_image copy = image;
    copy.set_pixel(5, 5, 9);
    copy.set_pixel(6, 5, 9);
    EXPECT_EQ(image.get_pixel(5, 5), 2);
    EXPECT_EQ(image.get_pixel(6, 5), 0);
    EXPECT_EQ(copy.get_pixel(5, 5), 9);
}

// The header as another reader sees it: Python's struct on the file.
TEST(BmpImage, PythonReadsTheHeader)
{
    REQUIRE_TOOL("python3");
    bmp_image image = graph_sized();
    image.set_index(4, 255, 0, 0);
    image.draw_line(0, 0, 240, 100, 4);
    char name[] = "/tmp/tolmund-bmp-XXXXXX";
    int const fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(image.serialize().write_file(str(name)));
    std::string const script = "import struct,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "m,size,r,off=struct.unpack('<2sIII',d[:14])\n"
                               "h=struct.unpack('<IiiHHIIiiII',d[14:54])\n"
                               "print(m.decode(),size,len(d),r,off,*h)\n"
                               "row=(h[4]*h[1]+31)//32*4\n"
                               "print(len(d)-off==row*h[2], d[54+16:54+20].hex())\n";
    std::string const out = test_support::command_output("python3 -c \"" + script + "\" " + name + " 2>&1");
    std::remove(name);
    EXPECT_EQ(out, "BM 12642 12642 0 118 40 241 101 1 4 0 0 3780 3780 16 16\nTrue ff0000ff\n");
}

} // namespace
