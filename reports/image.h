#pragma once
// Palette bitmaps for the graphs, and the MOS image: the day's call quality,
// one column per six minutes, one dot per call and slot at the height of its
// score. The MOS image is guarded by ctrl_run_mutex.

#include "foundation/str.h"

// A 16-colour palette image at 4 bits per pixel, rows from the bottom (y
// grows upwards). Copies share their bytes until one side draws, so a
// prepared template is copied cheaply. Drawing outside the image, on an
// unsized one or at other than 4 bits does nothing.
class bmp_image {
public:
    bool empty() const { return row_bytes == 0; }
    // Zeroed rows (every pixel index 0); a palette of 2^bits zeroed entries
    // for 1 < bits < 24, else the palette stays as it was.
    void set_size(int width, int height, int bits);
    // Palette entry as the bytes b0, b1, b2 and 255 (file order blue, green, red).
    void set_index(int index, unsigned b0, unsigned b1, unsigned b2);
    void set_pixel(int x, int y, int colour);
    // The palette index of a pixel; 0 outside the image.
    int get_pixel(int x, int y) const;
    // Up to `length` pixels from (x, y) to the right, up to the image's end.
    void set_hline(int x, int y, int colour, int length);
    // Up to `length` pixels from (x, y) upwards, up to the image's top.
    void set_vline(int x, int y, int colour, int length);
    // Draws the end point and, unless it is the same, not the start point.
    void draw_line(int x0, int y0, int x1, int y1, int colour);
    // A Windows BMP file: "BM", a 40-byte information header with a positive
    // height, 3780 pixels per metre, the palette, the rows bottom-up. Empty
    // unless the image has 4 bits per pixel.
    str serialize() const;
    int get_width() const { return width; }
    int get_height() const { return height; }

private:
    bool inside(int x, int y) const { return bits_per_pixel == 4 && x >= 0 && y >= 0 && x < width && y < height; }

    int width = 0;
    int height = 0;
    int bits_per_pixel = 0;
    int row_bytes = 0; // padded to a multiple of 4
    str pixels;        // height * row_bytes, row 0 (the bottom) first, two pixels a byte
    str palette;       // 4 bytes per entry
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
