#pragma once
// Palette bitmaps for the graphs, and the MOS image: the day's call quality,
// one column per six minutes, one dot per call and slot at the height of its
// score. The MOS image is guarded by ctrl_run_mutex.

#include <vector>

#include "foundation/str.h"

class bmp_image {
public:
    bool empty() const { return pixels.empty(); }
    // Zeroed rows and a zeroed palette of 2^bits entries; only 4 bits per
    // pixel is drawn and written.
    void set_size(int width, int height, int bits);
    // Palette entry i as the bytes b0, b1, b2 (file order blue, green, red).
    void set_index(int i, int b0, int b1, int b2);
    // Coordinates outside the image are ignored; rows count from the bottom.
    void set_pixel(int x, int y, int colour);
    int get_pixel(int x, int y) const;
    // n pixels of column x from row y upward, up to the image's end.
    void set_vline(int x, int y, int colour, int n);
    // A Windows BMP file: "BM", a 40-byte information header with a positive
    // height, 3780 pixels per metre, the palette, the rows bottom-up.
    str serialize() const;
    int get_width() const { return width; }
    int get_height() const { return height; }

private:
    int width = 0, height = 0, bits = 0;
    std::vector<unsigned char> palette; // 4 bytes per entry
    std::vector<unsigned char> pixels;  // one byte per pixel, row-major from the bottom
};

// ---- the MOS image ----

// Draws one call from start to end (seconds since 1970) at the score (10 to
// 50); trunk legs red, extension legs blue, both magenta.
void add_mos_point(int score, unsigned int start, unsigned int end, int domain, bool trunk);
// The picture as BMP bytes; with the marker the current column's white
// pixels are green.
str get_mos_image(bool marker);
void init_mos_image();
void clear_mos_image_line(int x);
// The column of a time in the system time zone, and of the current time.
int get_image_position(unsigned int t);
int get_current_position();
// The same with a given current time, for the clock's catch-up.
void add_mos_point_at(unsigned int now, int score, unsigned int start, unsigned int end, bool trunk);
str get_mos_image_at(unsigned int now, bool marker);
// Forgets the picture (a new process starts without one).
void reset_mos_image();
