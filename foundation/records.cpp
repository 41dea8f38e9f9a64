// Keyed records: "name<sep>value" per logical line, as in message headers.
// Lookups return views; the setter builds a new text.

#include <cstring>

#include "foundation/str.h"

namespace {
struct strip_set {
    uint64_t bits[4] = {0, 0, 0, 0};
    explicit strip_set(str const& set)
    {
        unsigned char const* p = set.bytes();
        for (int i = 0, n = set.length(); i < n; i++)
            bits[p[i] >> 6] |= uint64_t(1) << (p[i] & 63);
    }
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

// Field 0 of p[a..b) for sep: leading separators skipped, ending at the next
// separator, CR or LF. Sets [na, nb).
void name_field(unsigned char const* p, int a, int b, unsigned char sep, int& na, int& nb)
{
    while (a < b && p[a] == sep)
        a++;
    int e = a;
    while (e < b && p[e] != sep && p[e] != '\r' && p[e] != '\n')
        e++;
    na = a;
    nb = e;
}

bool equal_nocase(unsigned char const* p, int n, str const& key)
{
    return key.compare_insensitiv(p, n);
}

// Finds the first record whose name matches; [ra, rb) is the record and
// ne the end of its unstripped name field. False when none matches.
bool find_record(str const& text, str const& key, str const& alt_key, char sep, str const& strip, int& ra,
                 int& rb, int& ne)
{
    unsigned char const* p = text.bytes();
    int len = text.length();
    strip_set set(strip);
    int rest = 0;
    for (;;) {
        // Line boundaries with folding, found on the view from `rest`.
        int e = rest + str::line_start(p + rest, len - rest, 1, true);
        int ce = e;
        while (ce > rest && (p[ce - 1] == '\r' || p[ce - 1] == '\n'))
            ce--;
        int na, nb;
        name_field(p, rest, ce, static_cast<unsigned char>(sep), na, nb);
        int sa = na, sb = nb;
        while (sa < sb && set.has(p[sa]))
            sa++;
        while (sb > sa && set.has(p[sb - 1]))
            sb--;
        // Both forms are matched without regard to case: compact header
        // names are case-insensitive like the long ones.
        if (equal_nocase(p + sa, sb - sa, key) || (!alt_key.empty() && equal_nocase(p + sa, sb - sa, alt_key))) {
            ra = rest;
            rb = ce;
            ne = nb;
            return true;
        }
        if (e >= len)
            return false;
        rest = e;
    }
}
}

str str::get_record(str const& key, str const& alt_key, char sep, str const& strip) const
{
    int ra, rb, ne;
    if (!find_record(*this, key, alt_key, sep, strip, ra, rb, ne))
        return str();
    return view(ra, rb);
}

str str::get_record(str const& key, char sep, str const& strip) const
{
    return get_record(key, str::null, sep, strip);
}

str str::get_record_content(str const& key, str const& alt_key, char sep, str const& strip) const
{
    int ra, rb, ne;
    if (!find_record(*this, key, alt_key, sep, strip, ra, rb, ne))
        return str();
    // The value follows the byte that ends the name field.
    int a = ne + 1;
    if (a >= rb)
        return str();
    unsigned char const* p = bytes();
    strip_set set(strip);
    int b = rb;
    while (a < b && set.has(p[a]))
        a++;
    while (b > a && set.has(p[b - 1]))
        b--;
    return view(a, b);
}

str str::get_record_content(str const& key, char sep, str const& strip) const
{
    return get_record_content(key, str::null, sep, strip);
}

str str::set_record_content(str const& key, str const& alt_key, str const& value, char sep,
                            str const& filler) const
{
    unsigned char const* p = bytes();
    int len = length();
    int offset = 0;
    for (;;) {
        int next = offset + line_start(p + offset, len - offset, 1, true);
        int ce = next;
        while (ce > offset && (p[ce - 1] == '\r' || p[ce - 1] == '\n'))
            ce--;
        if (ce == offset)
            break; // an empty line or the end: the header block ends here
        int na, nb;
        name_field(p, offset, ce, static_cast<unsigned char>(sep), na, nb);
        if (equal_nocase(p + na, nb - na, key) || (!alt_key.empty() && equal_nocase(p + na, nb - na, alt_key))) {
            str r = view(0, offset);
            r.append(p + na, nb - na);
            r += sep;
            r += filler;
            r += value;
            r += str::crlf;
            r.append(p + next, len - next);
            return r;
        }
        offset = next;
    }
    str r = view(0, offset);
    // A last line without a line end must not run into the new record.
    if (offset > 0 && p[offset - 1] != '\r' && p[offset - 1] != '\n')
        r += str::crlf;
    r += key;
    r += sep;
    r += filler;
    r += value;
    r += str::crlf;
    r.append(p + offset, len - offset);
    return r;
}

str str::set_record_content(str const& key, str const& value, char sep, str const& filler) const
{
    return set_record_content(key, str::null, value, sep, filler);
}
