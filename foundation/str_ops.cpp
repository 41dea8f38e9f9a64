// Operations on str: comparison, numbers, search, views, case, byte logic and
// appending. Offsets are clamped; nothing fails.

#include <cstring>
#include <strings.h>

#include "foundation/str.h"
#include "foundation/str_internal.h"

// ---- equality and order ---------------------------------------------------

bool str::compare_sensitiv(unsigned char const* p, int n) const
{
    if (length() != n)
        return false;
    return n == 0 || memcmp(bytes(), p, size_t(n)) == 0;
}

bool str::compare_insensitiv(unsigned char const* p, int n) const
{
    if (length() != n)
        return false;
    return n == 0 ||
        strncasecmp(reinterpret_cast<char const*>(bytes()), reinterpret_cast<char const*>(p), size_t(n)) == 0;
}

bool str::operator==(str const& o) const
{
    if (o.empty())
        return empty();
    return compare_sensitiv(o.bytes(), o.length());
}

bool str::icmp(str const& o) const
{
    if (o.empty())
        return empty();
    return compare_insensitiv(o.bytes(), o.length());
}

bool str::operator==(char const* s) const
{
    if (!s)
        return empty();
    int n = length();
    unsigned char const* p = bytes();
    for (int i = 0; i < n; i++)
        if (p[i] != static_cast<unsigned char>(s[i]) || s[i] == 0)
            return false;
    return s[n] == 0;
}

bool str::cmp(char const* s) const
{
    if (!s)
        s = "";
    return compare_sensitiv(reinterpret_cast<unsigned char const*>(s), int(strlen(s)));
}

bool str::icmp(char const* s) const
{
    if (!s)
        s = "";
    return compare_insensitiv(reinterpret_cast<unsigned char const*>(s), int(strlen(s)));
}

bool str::operator<(str const& o) const
{
    int a = length(), b = o.length();
    int n = a < b ? a : b;
    if (n > 0) {
        int c = memcmp(bytes(), o.bytes(), size_t(n));
        if (c != 0)
            return c < 0;
    }
    return a < b;
}

// ---- numbers ------------------------------------------------------------------

int str::value() const { return int(str_internal::parse_decimal(bytes(), length(), true)); }

unsigned int str::uvalue() const { return str_internal::parse_decimal(bytes(), length(), false); }

bool str::is_number() const
{
    unsigned char const* p = bytes();
    int n = length(), i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i < n && p[i] == '-')
        i++;
    int digits = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') {
        i++;
        digits++;
    }
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    return digits > 0 && i == n;
}

// ---- search ---------------------------------------------------------------------

int str::find(str const& pattern) const
{
    int n = length(), k = pattern.length();
    if (n == 0)
        return -1;
    if (k == 0)
        return 0;
    if (k > n)
        return -1;
    unsigned char const* p = bytes();
    unsigned char const* q = pattern.bytes();
    unsigned char const* last = p + (n - k);
    for (unsigned char const* s = p; s <= last;) {
        s = static_cast<unsigned char const*>(memchr(s, q[0], size_t(last - s) + 1));
        if (!s)
            return -1;
        if (memcmp(s, q, size_t(k)) == 0)
            return int(s - p);
        s++;
    }
    return -1;
}

bool str::contains_char(unsigned char c) const { return !empty() && memchr(bytes(), c, size_t(length())) != nullptr; }

bool str::one_of(unsigned char c, str const& set) { return set.contains_char(c); }

// ---- views ---------------------------------------------------------------------------

str str::substr(int from) const
{
    if (from < 0)
        from = 0;
    return view(from, length());
}

str str::substr(int from, int n) const
{
    // Wide arithmetic: a negative from shortens n, and neither may overflow.
    long long k = n;
    if (from < 0) {
        k += from;
        from = 0;
    }
    int rest = length() - from;
    if (rest <= 0)
        return str();
    if (k < 0 || k > rest)
        k = rest;
    return view(from, from + int(k));
}

str str::rightstr(int n) const
{
    int len = length();
    if (len <= n)
        return *this;
    if (n <= 0)
        return str();
    return substr(len - n);
}

using str_internal::byte_set;

namespace {
template <class Set> str strip_view(str const& s, Set const& set, bool left, bool right)
{
    if (s.empty())
        return s;
    unsigned char const* p = s.bytes();
    int a = 0, b = s.length();
    if (left && right)
        str_internal::trim(p, a, b, set);
    else if (left)
        while (a < b && set.has(p[a]))
            a++;
    else
        while (b > a && set.has(p[b - 1]))
            b--;
    if (a == 0 && b == s.length())
        return s;
    return s.view(a, b);
}
}

str str::strip(char c) const { return strip_view(*this, byte_set(static_cast<unsigned char>(c)), true, true); }
str str::lstrip(char c) const { return strip_view(*this, byte_set(static_cast<unsigned char>(c)), true, false); }
str str::rstrip(char c) const { return strip_view(*this, byte_set(static_cast<unsigned char>(c)), false, true); }

str str::strip(str const& set) const
{
    if (set.empty())
        return *this;
    return strip_view(*this, byte_set(set), true, true);
}

str str::lstrip(str const& set) const
{
    if (set.empty())
        return *this;
    return strip_view(*this, byte_set(set), true, false);
}

str str::rstrip(str const& set) const
{
    if (set.empty())
        return *this;
    return strip_view(*this, byte_set(set), false, true);
}

// ---- case ------------------------------------------------------------------------------

namespace {
// Shares the block until the first byte that changes.
template <class Pred, class Map> str map_case(str const& s, Pred changes, Map to)
{
    if (s.empty())
        return str();
    unsigned char const* p = s.bytes();
    int n = s.length(), i = 0;
    while (i < n && !changes(p[i]))
        i++;
    if (i == n)
        return s;
    str r(p, n);
    unsigned char* w = r.writable(0) - n;
    for (; i < n; i++)
        w[i] = to(w[i]);
    return r;
}
}

str str::toupper() const
{
    return map_case(
        *this, [](unsigned char c) { return c >= 'a' && c <= 'z'; },
        [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; });
}

str str::tolower() const
{
    return map_case(
        *this, [](unsigned char c) { return c >= 'A' && c <= 'Z'; },
        [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; });
}

// ---- byte-wise logic ---------------------------------------------------------------------

namespace {
template <class Op> str logic(str const& a, str const& b, Op op)
{
    int la = a.length(), lb = b.length();
    int n = la > lb ? la : lb;
    int k = la < lb ? la : lb;
    if (n == 0)
        return str();
    str r(static_cast<unsigned char const*>(nullptr), n); // zero-filled
    unsigned char* w = r.writable(0) - n;
    unsigned char const* p = a.bytes();
    unsigned char const* q = b.bytes();
    for (int i = 0; i < k; i++)
        w[i] = op(p[i], q[i]);
    return r;
}
}

str str::l_and(str const& o) const
{
    return logic(*this, o, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x & y); });
}
str str::l_or(str const& o) const
{
    return logic(*this, o, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x | y); });
}
str str::l_xor(str const& o) const
{
    return logic(*this, o, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x ^ y); });
}

str str::l_not() const
{
    int n = length();
    if (n == 0)
        return str();
    str r(static_cast<unsigned char const*>(nullptr), n);
    unsigned char* w = r.writable(0) - n;
    unsigned char const* p = bytes();
    for (int i = 0; i < n; i++)
        w[i] = p[i] == 0 ? 1 : 0;
    return r;
}

void str::l_xor(unsigned char k, int n)
{
    if (n <= 0)
        return;
    int grow = n - length();
    if (grow > 0)
        memset(writable(grow), 0, size_t(grow));
    unsigned char* w = writable(0) - length();
    for (int i = 0; i < n; i++)
        w[i] ^= k;
}

// ---- byte access and appending -------------------------------------------------------------

void str::set_character(int i, unsigned char c)
{
    // No string reaches past max_length: an index beyond it changes nothing.
    if (i < 0 || i >= max_length)
        return;
    int len = length();
    if (i >= len)
        memset(writable(i + 1 - len), 0, size_t(i + 1 - len));
    unsigned char* w = writable(0) - length();
    w[i] = c;
}

str& str::append(unsigned char const* p, int n)
{
    if (n <= 0)
        return *this;
    // Bytes of this string's own block may move when it grows.
    if (buf && p >= buf->data() && p < buf->data() + buf->size) {
        str keep(p, n);
        memcpy(writable(n), keep.bytes(), size_t(n));
        return *this;
    }
    memcpy(writable(n), p, size_t(n));
    return *this;
}

str& str::operator+=(str const& o)
{
    int n = o.length();
    if (n == 0)
        return *this;
    if (&o == this) {
        // The old block may be released by the growth: copy from the new one,
        // whose first n bytes are this string's old content.
        unsigned char* w = writable(n);
        memcpy(w, w - n, size_t(n));
        return *this;
    }
    // A different sharer keeps the old block alive if this one moves.
    memcpy(writable(n), o.bytes(), size_t(n));
    return *this;
}

str& str::operator+=(char const* s)
{
    if (s)
        append(reinterpret_cast<unsigned char const*>(s), int(strlen(s)));
    return *this;
}

str& str::operator+=(char c)
{
    *writable(1) = static_cast<unsigned char>(c);
    return *this;
}

str& str::operator+=(unsigned char c)
{
    *writable(1) = c;
    return *this;
}

str str::operator+(str const& o) const
{
    int a = length(), b = o.length();
    if (a + b == 0)
        return str();
    str r(static_cast<unsigned char const*>(nullptr), a + b);
    unsigned char* w = r.writable(0) - (a + b);
    if (a)
        memcpy(w, bytes(), size_t(a));
    if (b)
        memcpy(w + a, o.bytes(), size_t(b));
    return r;
}

str decimal(long long v)
{
    char text[24];
    char* w = text + sizeof text;
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--w = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0)
        *--w = '-';
    return str(w, static_cast<int>(text + sizeof text - w));
}

str hexnumber(unsigned int v, int digits)
{
    if (digits < 0)
        return str();
    // "00000000" followed by the digits, of which the last `digits` remain;
    // with none asked, the digits alone.
    char full[16] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    int const f = int(utils::write_hex_number(full + 8, v, true) - full);
    if (digits == 0)
        return str(full + 8, f - 8);
    if (digits > f)
        digits = f;
    return str(full + f - digits, digits);
}
