#include "foundation/utils_ip.h"

#include <cstring>
#include <netinet/in.h>

#include "foundation/gstrings.h"
#include "foundation/str_internal.h"

// Everything here reads addresses from the network and from settings: it
// scans the bytes in place (views and temporaries would take the string lock)
// and writes into fixed buffers, so a parse allocates at most its result.

namespace {

// Non-hex bytes count as 0 here.
int hexchar(unsigned char c)
{
    int v = str_internal::hex_digit(c);
    return v < 0 ? 0 : v;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

unsigned int decimal_value(unsigned char const* p, int n) { return str_internal::parse_decimal(p, n, true); }

// str::is_number with its value, which saturates instead of wrapping so that
// a long run of digits can never come back into a byte's range.
bool small_number(unsigned char const* p, int n, int& value)
{
    int i = 0;
    while (i < n && is_blank(p[i]))
        i++;
    bool negative = false;
    if (i < n && p[i] == '-') {
        negative = true;
        i++;
    }
    int digits = 0;
    long long v = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') {
        if (v < 1000000)
            v = v * 10 + (p[i] - '0');
        i++;
        digits++;
    }
    while (i < n && is_blank(p[i]))
        i++;
    value = int(negative ? -v : v);
    return digits > 0 && i == n;
}

// Field n of p split at '.', as str::get_field finds it: leading dots are
// skipped and a run of dots counts as one. With line_end, CR and LF end the
// field too (the single-separator form); the separator-set form stops only at
// dots. False when there is no such field.
bool dot_field(unsigned char const* p, int len, int n, bool line_end, int& a, int& b)
{
    int i = 0;
    while (i < len && p[i] == '.')
        i++;
    if (i == len)
        return false;
    for (; n > 0; n--) {
        while (i < len && p[i] != '.')
            i++;
        while (i < len && p[i] == '.')
            i++;
        if (i == len)
            return false;
    }
    int j = i;
    while (j < len && p[j] != '.' && !(line_end && (p[j] == '\r' || p[j] == '\n')))
        j++;
    a = i;
    b = j;
    return true;
}

bool bracketed(unsigned char const* p, int n) { return n > 2 && p[0] == '[' && p[n - 1] == ']'; }

// Compact form of p[0, n) into out (16 bytes of room); returns 4 or 16.
int compact(unsigned char const* p, int n, unsigned char* out)
{
    if (bracketed(p, n)) {
        p++;
        n -= 2;
    }
    int first = 0;
    while (first < n && p[first] != ':' && p[first] != '.')
        first++;
    if (first == n || p[first] == '.') {
        for (int k = 0; k < 4; k++) {
            int a, b;
            out[k] = dot_field(p, n, k, true, a, b) ? static_cast<unsigned char>(decimal_value(p + a, b - a)) : 0;
        }
        return 4;
    }

    // Each ':' ends a group of (the last) four digits; a "::" marks the gap
    // that takes the zero groups the text left out. Groups past the tenth are
    // dropped: no well-formed text has that many.
    constexpr int max_groups = 10;
    unsigned int groups[max_groups];
    int count = 0, written = 0, colons = 0, gap = -1;
    unsigned int group = 0; // the last four digits, 4 bits each
    bool after_colon = false;
    for (int i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == ':') {
            if (after_colon)
                gap = colons;
            if (count < max_groups)
                groups[count++] = group;
            written++;
            group = 0;
            colons++;
            after_colon = true;
        } else {
            group = ((group << 4) | unsigned(hexchar(c))) & 0xffff;
            after_colon = false;
        }
    }
    if (count < max_groups)
        groups[count++] = group;
    written++;

    unsigned int eight[8];
    int g = gap < 0 ? 0 : gap;
    if (written < 8) {
        // The missing groups go in after group g (after the first when there
        // is no "::").
        int missing = 8 - written, k = 0;
        for (int i = 0; i <= g; i++)
            eight[k++] = groups[i];
        for (int i = 0; i < missing; i++)
            eight[k++] = 0;
        for (int i = g + 1; i < written; i++)
            eight[k++] = groups[i];
    } else {
        // Too many groups: a "::" at either end still stands for at least
        // one zero group, so its extra empty group goes first; what is left
        // over at the end is dropped.
        int k = 0;
        for (int i = 0; i < count && k < 8; i++)
            if (!(written > 8 && gap >= 0 && i == gap))
                eight[k++] = groups[i];
        while (k < 8)
            eight[k++] = 0;
    }
    for (int k = 0; k < 8; k++) {
        out[2 * k] = static_cast<unsigned char>(eight[k] >> 8);
        out[2 * k + 1] = static_cast<unsigned char>(eight[k]);
    }
    return 16;
}

// Appends the lower-case hex of a group without leading zeros.
char* get_ip6_seg(char* w, unsigned int v) { return utils::write_hex_number(w, v & 0xffff); }

// The text of 16 bytes, the first longest run of zero groups as "::".
char* get_ip6_readable(char* w, unsigned char const* a)
{
    unsigned int g[8];
    for (int k = 0; k < 8; k++)
        g[k] = unsigned(a[2 * k]) << 8 | a[2 * k + 1];
    int best = -1, best_len = 0;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            k++;
            continue;
        }
        int e = k;
        while (e < 8 && g[e] == 0)
            e++;
        if (e - k > best_len) {
            best = k;
            best_len = e - k;
        }
        k = e;
    }
    if (best < 0) {
        for (int k = 0; k < 8; k++) {
            if (k)
                *w++ = ':';
            w = get_ip6_seg(w, g[k]);
        }
        return w;
    }
    for (int k = 0; k < best; k++) {
        if (k)
            *w++ = ':';
        w = get_ip6_seg(w, g[k]);
    }
    *w++ = ':';
    *w++ = ':';
    for (int k = best + best_len; k < 8; k++) {
        if (k > best + best_len)
            *w++ = ':';
        w = get_ip6_seg(w, g[k]);
    }
    return w;
}

// Address text into w (room for 41 bytes).
char* write_address(char* w, str const& adr, bool brackets)
{
    unsigned char const* a = adr.bytes();
    if (adr.length() == 16) {
        if (brackets)
            *w++ = '[';
        w = get_ip6_readable(w, a);
        if (brackets)
            *w++ = ']';
        return w;
    }
    static unsigned char const zeros[4] = {0, 0, 0, 0};
    if (adr.length() != 4)
        a = zeros;
    for (int k = 0; k < 4; k++) {
        if (k)
            *w++ = '.';
        w = utils::write_decimal(w, unsigned(a[k]));
    }
    return w;
}

char* write_port(char* w, int port)
{
    *w++ = ':';
    if (port < 0) {
        *w++ = '-';
        return utils::write_decimal(w, 0u - unsigned(port));
    }
    return utils::write_decimal(w, unsigned(port));
}

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One access-list entry p[0, n) against the compact address.
bool entry_matches(unsigned char const* a, int alen, unsigned char const* p, int n)
{
    int slash = 0;
    while (slash < n && p[slash] != '/')
        slash++;
    if (slash < n) {
        // Only plain digits make a prefix length: a sign, a trailing word or
        // a wrapped overflow must not turn an entry into "/0".
        int len = 0;
        bool plain = slash + 1 < n;
        for (int i = slash + 1; plain && i < n; i++) {
            if (p[i] < '0' || p[i] > '9')
                plain = false;
            else if (len < 1000)
                len = len * 10 + (p[i] - '0');
        }
        unsigned char net[16];
        int family = plain ? compact(p, slash, net) : 0;
        if (family == 4 && len <= 32) {
            if (len == 0)
                return true;
            if (alen != 4)
                return false;
            for (int k = 0; k < 4; k++) {
                int bits = len - 8 * k;
                unsigned char m = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - bits));
                if ((a[k] & m) != (net[k] & m))
                    return false;
            }
            return true;
        }
        if (family == 16 && len <= 128) {
            if (alen != 16)
                return false;
            for (int k = 0; k < 16; k++) {
                int bits = len - 8 * k;
                unsigned char m = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - bits));
                if ((a[k] & m) != (net[k] & m))
                    return false;
            }
            return true;
        }
    }
    if (c_localhost.compare_insensitiv(p, n))
        return alen == 4 && memcmp(a, c_127_0_0_1.bytes(), 4) == 0;
    unsigned char whole[16];
    int family = compact(p, n, whole);
    return alen == family && memcmp(a, whole, size_t(family)) == 0;
}

}

namespace utils {

str compact_ip(str const& text)
{
    unsigned char out[16];
    int n = compact(text.bytes(), text.length(), out);
    return str(out, n);
}

str readable_ip(str const& adr, bool brackets)
{
    char text[48];
    char* e = write_address(text, adr, brackets);
    return str(text, int(e - text));
}

str readable_ip(ip_port const& a)
{
    char text[64];
    char* e = write_address(text, a.adr, a.adr.length() == 16);
    e = write_port(e, a.port);
    return str(text, int(e - text));
}

str readable_ip(transport_type const& t, ip_port const& a)
{
    str word = t.serialize();
    char text[80];
    char* w = text;
    int wl = word.length() < 8 ? word.length() : 8;
    memcpy(w, word.bytes(), size_t(wl));
    w += wl;
    *w++ = ':';
    w = write_address(w, a.adr, a.adr.length() == 16);
    w = write_port(w, a.port);
    return str(text, int(w - text));
}

bool need_dns(str const& host)
{
    unsigned char const* p = host.bytes();
    int n = host.length();
    if (bracketed(p, n))
        return false;
    int colons = 0;
    bool hex_only = true;
    for (int i = 0; i < n && hex_only; i++) {
        if (p[i] == ':')
            colons++;
        else if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f') || (p[i] >= 'A' && p[i] <= 'F')))
            hex_only = false;
    }
    if (hex_only && colons >= 2)
        return false;
    for (int k = 0; k < 4; k++) {
        int a, b, v;
        if (!dot_field(p, n, k, false, a, b) || !small_number(p + a, b - a, v) || v < 0 || v > 255)
            return true;
    }
    int a, b;
    return dot_field(p, n, 4, false, a, b);
}

bool is_address(str const& text)
{
    unsigned char const* p = text.bytes();
    int n = text.length();
    for (int k = 0; k < 4; k++) {
        int a, b, v;
        if (!dot_field(p, n, k, true, a, b) || !small_number(p + a, b - a, v) || v < 0 || v > 255)
            return false;
    }
    int a, b;
    return !dot_field(p, n, 4, true, a, b) || a == b;
}

bool is_private_address(int a, int b, int c, int d)
{
    if (a == 10)
        return true;
    if (a == 192 && b == 168)
        return true;
    if (a == 172 && b >= 16 && b <= 31)
        return true;
    if (a == 169 && b == 254)
        return true;
    if (a == 0 && b == 0 && c == 0 && d == 0)
        return true;
    return a == 255 && b == 255 && c == 255 && d == 255;
}

bool is_public_address(int a, int b, int c, int d)
{
    if (a == 10)
        return false;
    if (a == 192 && b == 168)
        return false;
    if (a == 172 && b >= 16 && b <= 31)
        return false;
    if (a == 0 && b == 0 && c == 0 && d == 0)
        return false;
    if (a == 255 && b == 255 && c == 255 && d == 255)
        return false;
    return !(a == 127 && b == 0 && c == 0 && d == 1);
}

bool is_zeroconf_address(int a, int b, int c, int d) { return a == 169 && b == 254; }

bool is_private_address(str const& adr) { return is_private_address(adr[0], adr[1], adr[2], adr[3]); }

bool is_public_address(str const& adr) { return is_public_address(adr[0], adr[1], adr[2], adr[3]); }

bool matches_netmask(str const& adr, str const& list)
{
    unsigned char const* a = adr.bytes();
    int alen = adr.length();
    unsigned char const* p = list.bytes();
    int n = list.length();
    int i = 0;
    while (i < n) {
        while (i < n && is_whitespace(p[i]))
            i++;
        int s = i;
        while (i < n && !is_whitespace(p[i]))
            i++;
        if (i > s && entry_matches(a, alen, p + s, i - s))
            return true;
    }
    return false;
}

}

bool ip_to_sockaddr(ip_port const& a, sockaddr_in& s)
{
    memset(&s, 0, sizeof s);
    s.sin_port = htons(uint16_t(a.port));
    if (!a.adr.empty()) {
        s.sin_family = AF_INET;
        memcpy(&s.sin_addr, a.adr.bytes(), a.adr.length() >= 4 ? 4 : size_t(a.adr.length()));
    }
    return true;
}

bool ip_to_sockaddr6(ip_port const& a, sockaddr_in6& s)
{
    memset(&s, 0, sizeof s);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(uint16_t(a.port));
    if (a.adr.length() == 16)
        memcpy(&s.sin6_addr, a.adr.bytes(), 16);
    return true;
}
