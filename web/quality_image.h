#pragma once
// The small bar charts of the pages: one bar per byte of the text, its
// height the letter ("b" one pixel ... "z" 25), as a 4-bit BMP file.

#include "foundation/str.h"

// The most bars drawn: the text comes from a request path, and the image
// grows with its length.
constexpr int quality_image_max_bars = 4096;

str quality_image(str const& text);
