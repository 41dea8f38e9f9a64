#include "reports/image.h"

#include <cstdlib>

#include "db/timezones.h"
#include "foundation/locks.h"
#include "foundation/timestamp.h"

void bmp_image::set_size(int w, int h, int bits)
{
    width = w;
    height = h;
    bits_per_pixel = bits;
    if (bits > 1 && bits < 24)
        palette = str(static_cast<unsigned char>(0), 4 << bits);
    row_bytes = (bits * w + 31) / 32 * 4;
    // A size no string holds leaves no pixels, and every pixel outside.
    long long const size = static_cast<long long>(h) * row_bytes;
    pixels = size > 0 && size <= str::max_length ? str(static_cast<unsigned char>(0), static_cast<int>(size)) : str();
    if (size > str::max_length)
        width = height = 0;
}

void bmp_image::set_index(int index, unsigned b0, unsigned b1, unsigned b2)
{
    if (index < 0 || index * 4 + 3 >= palette.length())
        return;
    palette.set_character(4 * index, static_cast<unsigned char>(b0));
    palette.set_character(4 * index + 1, static_cast<unsigned char>(b1));
    palette.set_character(4 * index + 2, static_cast<unsigned char>(b2));
    palette.set_character(4 * index + 3, 255);
}

void bmp_image::set_pixel(int x, int y, int colour)
{
    if (!inside(x, y))
        return;
    int const at = y * row_bytes + x / 2;
    int const old = pixels[at];
    int const c = colour & 15;
    pixels.set_character(at, static_cast<unsigned char>(x % 2 ? (old & 0xf0) | c : (old & 0x0f) | c << 4));
}

int bmp_image::get_pixel(int x, int y) const
{
    if (!inside(x, y))
        return 0;
    int const b = pixels[y * row_bytes + x / 2];
    return x % 2 ? b & 15 : b >> 4;
}

void bmp_image::set_hline(int x, int y, int colour, int length)
{
    if (!inside(x, y))
        return;
    for (int i = 0; i < length && x + i < width; i++)
        set_pixel(x + i, y, colour);
}

void bmp_image::set_vline(int x, int y, int colour, int length)
{
    if (!inside(x, y))
        return;
    for (int i = 0; i < length && y + i < height; i++)
        set_pixel(x, y + i, colour);
}

namespace {

// a / b rounded to the nearest whole number, halves away from zero, for b > 0.
int rounded_quotient(long long a, long long b)
{
    return static_cast<int>(a >= 0 ? (2 * a + b) / (2 * b) : -((-2 * a + b) / (2 * b)));
}

} // namespace

void bmp_image::draw_line(int x0, int y0, int x1, int y1, int colour)
{
    int const dx = x1 - x0;
    int const dy = y1 - y0;
    if (dx == 0 && dy == 0) {
        set_pixel(x0, y0, colour);
        return;
    }
    // One pixel per step along the longer axis, the other coordinate
    // rounded alike in every direction, so that the last step lands on the
    // end point.
    bool const along_x = std::abs(dx) >= std::abs(dy);
    int const steps = along_x ? dx : dy;
    int const other = along_x ? dy : dx;
    int const step = steps > 0 ? 1 : -1;
    for (int i = step;; i += step) {
        int const j = rounded_quotient(static_cast<long long>(other) * i * step, std::abs(steps));
        if (along_x)
            set_pixel(x0 + i, y0 + j, colour);
        else
            set_pixel(x0 + j, y0 + i, colour);
        if (i == steps)
            break;
    }
}

namespace {

str bmp_long(int v)
{
    auto const u = static_cast<unsigned int>(v);
    return str(static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u >> 16),
        static_cast<unsigned char>(u >> 24));
}

} // namespace

str bmp_image::serialize() const
{
    if (bits_per_pixel != 4)
        return str();
    int const header = 54;
    str out("BM");
    out += bmp_long(header + palette.length() + pixels.length());
    out += bmp_long(0);
    out += bmp_long(header + palette.length());
    out += bmp_long(40);
    out += bmp_long(width);
    out += bmp_long(height);
    out += str(static_cast<unsigned char>(1), static_cast<unsigned char>(0), static_cast<unsigned char>(4),
        static_cast<unsigned char>(0));
    out += bmp_long(0);
    out += bmp_long(0);
    out += bmp_long(3780);
    out += bmp_long(3780);
    out += bmp_long(1 << bits_per_pixel);
    out += bmp_long(1 << bits_per_pixel);
    out += palette;
    out += pixels;
    return out;
}

// ---- the MOS image ----

namespace {

enum mos_colour { mos_white = 0, mos_black = 1, mos_silver = 2, mos_green = 3, mos_red = 4, mos_blue = 5, mos_magenta = 6 };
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
        mos_image.set_vline(x, 1, mos_black, 100);
    } else if (x % 10 == 0) {
        mos_image.set_vline(x, 1, mos_silver, 100);
    } else {
        mos_image.set_vline(x, 1, mos_white, 99);
        for (int y : {20, 40, 60, 80})
            mos_image.set_pixel(x, y, mos_silver);
    }
    mos_image.set_pixel(x, 0, mos_black);
    mos_image.set_pixel(x, 100, mos_black);
}

void init_mos_image()
{
    if (!mos_image.empty())
        return;
    mos_image.set_size(columns + 1, rows, 4);
    mos_image.set_index(mos_white, 255, 255, 255);
    mos_image.set_index(mos_black, 0, 0, 0);
    mos_image.set_index(mos_silver, 192, 192, 192);
    mos_image.set_index(mos_green, 0, 255, 0);
    mos_image.set_index(mos_red, 0, 0, 255);
    mos_image.set_index(mos_blue, 255, 0, 0);
    mos_image.set_index(mos_magenta, 255, 0, 255);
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
        int const c = trunk ? (under == mos_blue ? mos_magenta : mos_red) : (under == mos_red ? mos_magenta : mos_blue);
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
        if (copy.get_pixel(x, y) == mos_white)
            copy.set_pixel(x, y, mos_green);
    return copy.serialize();
}

str get_mos_image(bool marker)
{
    return get_mos_image_at(static_cast<unsigned int>(atimestamp::now().get_time()), marker);
}

void reset_mos_image()
{
    mos_image = bmp_image();
    last_position = 0;
}
