#pragma once
// Hexadecimal and decimal digits, read and written: the one copy for every
// parser, writer and log line. Writers put bytes at a pointer and return the
// end, with no terminator and no allocation, so the str internals, the
// out-of-memory path and the hot writers can all use them.

#include "foundation/hex_digit.h"

namespace utils {

inline constexpr char hex_lower[] = "0123456789abcdef";
inline constexpr char hex_upper[] = "0123456789ABCDEF";

// The digit of the low nibble of v.
inline char hex_char(unsigned int v, bool upper = false) { return (upper ? hex_upper : hex_lower)[v & 15]; }

// Two digits per byte, high nibble first; w needs 2 * n bytes.
template <class Out> inline Out* write_hex(Out* w, unsigned char const* p, int n, bool upper = false)
{
    char const* const digits = upper ? hex_upper : hex_lower;
    for (int i = 0; i < n; i++) {
        *w++ = static_cast<Out>(digits[p[i] >> 4]);
        *w++ = static_cast<Out>(digits[p[i] & 15]);
    }
    return w;
}

// The low `width` nibbles of v, most significant first, leading zeros kept.
template <class Out> inline Out* write_hex_fixed(Out* w, unsigned long long v, int width, bool upper = false)
{
    char const* const digits = upper ? hex_upper : hex_lower;
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        *w++ = static_cast<Out>(digits[(v >> shift) & 15]);
    return w;
}

// v in hexadecimal without leading zeros ("0" for zero); w needs 16 bytes.
template <class Out> inline Out* write_hex_number(Out* w, unsigned long long v, bool upper = false)
{
    int width = 1;
    while (width < 16 && (v >> (4 * width)) != 0)
        width++;
    return write_hex_fixed(w, v, width, upper);
}

// The number of decimal digits of v. Unsigned types only: the width of the
// type is kept, as 32-bit division is the cheaper one.
template <class U> inline int decimal_digits(U v)
{
    static_assert(U(-1) > U(0), "unsigned values only");
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// v in decimal, no sign, no leading zeros; w needs 20 bytes.
template <class Out, class U> inline Out* write_decimal(Out* w, U v)
{
    int const n = decimal_digits(v);
    for (int i = n - 1; i >= 0; i--) {
        w[i] = static_cast<Out>('0' + v % 10);
        v /= 10;
    }
    return w + n;
}

} // namespace utils
