#include "web/quality_image.h"

#include <vector>

namespace {

void put16(str& out, int v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(str& out, unsigned int v)
{
    put16(out, static_cast<int>(v & 0xffff));
    put16(out, static_cast<int>(v >> 16));
}

// A bar for the bytes "b" (1) to 224 (127); nothing for the rest.
int bar_value(int byte)
{
    int const v = byte - 97;
    return v >= 1 && v <= 127 ? v : 0;
}

} // namespace

str quality_image(str const& text)
{
    int const width = text.length() < quality_image_max_bars ? text.length() : quality_image_max_bars;
    int height = 1;
    for (int x = 0; x < width; x++)
        if (bar_value(text[x]) > height)
            height = bar_value(text[x]);

    int const row_bytes = ((width + 1) / 2 + 3) / 4 * 4;
    int const palette_bytes = 16 * 4;
    int const offset = 54 + palette_bytes;
    unsigned int const file_size = static_cast<unsigned int>(offset + row_bytes * height);

    // Rows bottom first, as BMP stores them; entry 0 (white) everywhere.
    std::vector<unsigned char> pixels(static_cast<size_t>(row_bytes) * height, 0);
    for (int x = 0; x < width; x++) {
        int const v = bar_value(text[x]);
        int const entry = x == 0 ? 2 : 3;
        for (int y = 0; y < v && y < height; y++) {
            unsigned char& b = pixels[static_cast<size_t>(y) * row_bytes + x / 2];
            b = static_cast<unsigned char>(x % 2 == 0 ? (b & 0x0f) | (entry << 4) : (b & 0xf0) | entry);
        }
    }

    str out("BM");
    put32(out, file_size);
    put32(out, 0);
    put32(out, static_cast<unsigned int>(offset));
    put32(out, 40);
    put32(out, static_cast<unsigned int>(width));
    put32(out, static_cast<unsigned int>(height));
    put16(out, 1);
    put16(out, 4);
    put32(out, 0);
    put32(out, 0);
    put32(out, 3780);
    put32(out, 3780);
    put32(out, 16);
    put32(out, 16);
    // Blue, green, red, 255: white, black, red, green; the rest zero.
    static unsigned char const palette[4][4] = {
        {255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}};
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 4; j++)
            out += static_cast<char>(i < 4 ? palette[i][j] : 0);
    out.append(pixels.data(), static_cast<int>(pixels.size()));
    return out;
}
