#pragma once
// Helpers shared by the str implementation files; not for other subsystems.

#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "foundation/digits.h"
#include "foundation/str.h"

namespace str_internal {

// A set of byte values built from the bytes of a str (or one byte).
struct byte_set {
    uint64_t bits[4] = {0, 0, 0, 0};
    explicit byte_set(str const& set)
    {
        unsigned char const* p = set.bytes();
        for (int i = 0, n = set.length(); i < n; i++)
            add(p[i]);
    }
    explicit byte_set(unsigned char c) { add(c); }
    void add(unsigned char c) { bits[c >> 6] |= uint64_t(1) << (c & 63); }
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

// Narrows [a, b) of p by the members of set at both ends.
template <class Set> inline void trim(unsigned char const* p, int& a, int& b, Set const& set)
{
    while (a < b && set.has(p[a]))
        a++;
    while (b > a && set.has(p[b - 1]))
        b--;
}

// Decimal text of a magnitude, with a minus sign when negative, zero-padded
// to width digits when 1 <= width <= 10 (the sign counts toward the width).
// out needs 22 bytes; returns the length.
inline int decimal(char* out, bool negative, unsigned int magnitude, int width)
{
    int const n = utils::decimal_digits(magnitude);
    int len = 0;
    if (negative) {
        out[len++] = '-';
        width--;
    }
    if (width >= 1 && width <= 10)
        for (int i = n; i < width; i++)
            out[len++] = '0';
    return int(utils::write_decimal(out + len, magnitude) - out);
}

inline unsigned int magnitude(int v) { return v < 0 ? 0u - unsigned(v) : unsigned(v); }

using utils::hex_digit;

// What str::value and str::uvalue read: blanks, an optional plus, then (when
// signed) an optional minus, then digits in wrapping 32-bit arithmetic;
// anything after the digits is ignored.
inline unsigned int parse_decimal(unsigned char const* p, int n, bool is_signed)
{
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i < n && p[i] == '+')
        i++;
    bool negative = false;
    if (is_signed && i < n && p[i] == '-') {
        negative = true;
        i++;
    }
    unsigned int v = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9')
        v = v * 10u + unsigned(p[i++] - '0');
    return negative ? 0u - v : v;
}

// Writes all n bytes, over short writes and interruptions; false on an error.
inline bool write_all(int fd, unsigned char const* p, int n)
{
    while (n > 0) {
        ssize_t k = ::write(fd, p, size_t(n));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= int(k);
    }
    return true;
}

// The bytes of str::lws: space, TAB, CR, LF.
inline bool is_lws(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows [a, b) of p to its content without str::lws bytes at either end.
inline void trim_lws(unsigned char const* p, int& a, int& b)
{
    while (a < b && is_lws(p[a]))
        ++a;
    while (b > a && is_lws(p[b - 1]))
        --b;
}

}
