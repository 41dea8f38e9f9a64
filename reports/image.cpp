#include "reports/image.h"

#include "db/timezones.h"
#include "foundation/locks.h"
#include "foundation/timestamp.h"

void bmp_image::set_size(int w, int h, int b)
{
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    bits = b;
    palette.assign(static_cast<size_t>(4) << (b > 0 && b <= 8 ? b : 4), 0);
    pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
}

void bmp_image::set_index(int i, int b0, int b1, int b2)
{
    if (i < 0 || static_cast<size_t>(i) * 4 + 3 >= palette.size())
        return;
    palette[i * 4] = static_cast<unsigned char>(b0);
    palette[i * 4 + 1] = static_cast<unsigned char>(b1);
    palette[i * 4 + 2] = static_cast<unsigned char>(b2);
    palette[i * 4 + 3] = 255;
}

void bmp_image::set_pixel(int x, int y, int colour)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return;
    pixels[static_cast<size_t>(y) * width + x] = static_cast<unsigned char>(colour & 15);
}

int bmp_image::get_pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    return pixels[static_cast<size_t>(y) * width + x];
}

void bmp_image::set_vline(int x, int y, int colour, int n)
{
    for (int i = 0; i < n && y + i < height; i++)
        set_pixel(x, y + i, colour);
}

namespace {

void put16(str& out, unsigned int v)
{
    out += static_cast<unsigned char>(v & 255);
    out += static_cast<unsigned char>((v >> 8) & 255);
}

void put32(str& out, unsigned int v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

} // namespace

str bmp_image::serialize() const
{
    // Rows of 4-bit pixels, each padded to a multiple of four bytes.
    int const row_bytes = ((width + 1) / 2 + 3) / 4 * 4;
    unsigned int const offset = 14 + 40 + static_cast<unsigned int>(palette.size());
    unsigned int const image_size = static_cast<unsigned int>(row_bytes) * static_cast<unsigned int>(height);
    str out("BM");
    put32(out, offset + image_size);
    put32(out, 0);
    put32(out, offset);
    put32(out, 40);
    put32(out, static_cast<unsigned int>(width));
    put32(out, static_cast<unsigned int>(height));
    put16(out, 1);
    put16(out, 4);
    put32(out, 0);
    put32(out, image_size);
    put32(out, 3780);
    put32(out, 3780);
    put32(out, static_cast<unsigned int>(palette.size() / 4));
    put32(out, 0);
    for (unsigned char b : palette)
        out += b;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < row_bytes * 2; x += 2) {
            int const hi = x < width ? get_pixel(x, y) : 0;
            int const lo = x + 1 < width ? get_pixel(x + 1, y) : 0;
            out += static_cast<unsigned char>(hi << 4 | lo);
        }
    }
    return out;
}

// ---- the MOS image ----

namespace {

enum colour { white = 0, black = 1, silver = 2, green = 3, red = 4, blue = 5, magenta = 6 };
constexpr int columns = 240; // six-minute slots of a day; column 240 is the border
constexpr int rows = 101;

bmp_image mos_image;
int last_position = 0;

// Blanks the columns the clock passed since the last look. A new day (the
// column went back) starts from the left; a clock stepped back within the
// day does the same, and either way at most one day's columns are blanked.
void catch_up(unsigned int now)
{
    int const p = get_image_position(now);
    if (last_position > p)
        last_position -= columns;
    while (last_position < p) {
        last_position++;
        if (last_position >= 0)
            clear_mos_image_line(last_position);
    }
}

} // namespace

int get_image_position(unsigned int t)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    timezone_entry::get_localtime3(t, get_system_tz(), offset, year, weekday, month, day, hour, minute, second);
    return hour * 10 + minute / 6;
}

int get_current_position() { return get_image_position(static_cast<unsigned int>(atimestamp::now().get_time())); }

void clear_mos_image_line(int x)
{
    if (x < 0 || x > columns)
        return;
    if (x % 60 == 0) {
        mos_image.set_vline(x, 1, black, 100);
    } else if (x % 10 == 0) {
        mos_image.set_vline(x, 1, silver, 100);
    } else {
        mos_image.set_vline(x, 1, white, 99);
        for (int y : {20, 40, 60, 80})
            mos_image.set_pixel(x, y, silver);
    }
    mos_image.set_pixel(x, 0, black);
    mos_image.set_pixel(x, 100, black);
}

void init_mos_image()
{
    if (!mos_image.empty())
        return;
    mos_image.set_size(columns + 1, rows, 4);
    mos_image.set_index(white, 255, 255, 255);
    mos_image.set_index(black, 0, 0, 0);
    mos_image.set_index(silver, 192, 192, 192);
    mos_image.set_index(green, 0, 255, 0);
    mos_image.set_index(red, 0, 0, 255);
    mos_image.set_index(blue, 255, 0, 0);
    mos_image.set_index(magenta, 255, 0, 255);
    for (int x = 0; x <= columns; x++)
        clear_mos_image_line(x);
}

void add_mos_point_at(unsigned int now, int score, unsigned int start, unsigned int end, bool trunk)
{
    ctrl_run_mutex.must_own("add_mos_point");
    catch_up(now);
    init_mos_image();
    // A call whose end lies before its start (the clock stepped back) draws
    // nothing, and no call covers more than the picture's columns.
    if (end < start)
        return;
    unsigned int count = (end - start + 359) / 360;
    if (count > columns + 1)
        count = columns + 1;
    int const first = get_image_position(start);
    int const y = 2 * score;
    for (unsigned int i = 0; i < count; i++) {
        int const x = first + static_cast<int>(i);
        if (x > columns)
            break;
        int const under = mos_image.get_pixel(x, y);
        int const c = trunk ? (under == blue ? magenta : red) : (under == red ? magenta : blue);
        mos_image.set_pixel(x, y, c);
        mos_image.set_pixel(x, y + 1, c);
    }
}

void add_mos_point(int score, unsigned int start, unsigned int end, int, bool trunk)
{
    add_mos_point_at(static_cast<unsigned int>(atimestamp::now().get_time()), score, start, end, trunk);
}

str get_mos_image_at(unsigned int now, bool marker)
{
    ctrl_run_mutex.must_own("get_mos_image");
    init_mos_image();
    catch_up(now);
    if (!marker)
        return mos_image.serialize();
    bmp_image copy = mos_image;
    int const x = get_image_position(now);
    for (int y = 0; y < rows; y++)
        if (copy.get_pixel(x, y) == white)
            copy.set_pixel(x, y, green);
    return copy.serialize();
}

str get_mos_image(bool marker) { return get_mos_image_at(static_cast<unsigned int>(atimestamp::now().get_time()), marker); }

void reset_mos_image()
{
    mos_image = bmp_image();
    last_position = 0;
}
