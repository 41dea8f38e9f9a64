#pragma once
// One reading of hexadecimal digits for every parser; no includes, so the
// str internals can use it too.

namespace utils {

// The value of a hexadecimal digit, -1 for any other byte.
inline int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace utils
