// Keyed records: "name<sep>value" per logical line, as in message headers.
// Lookups return views; the setter builds a new text.

#include <cstring>

#include "foundation/str.h"
#include "foundation/str_internal.h"

using str_internal::byte_set;
using str_internal::trim;

namespace {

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

bool equal_nocase(unsigned char const* p, int n, str const& key) { return key.compare_insensitiv(p, n); }

// text[0, at) + name + sep + filler + value + CR LF + text[resume, end).
str splice_record(str const& text, int at, str const& name, char sep, str const& filler, str const& value, int resume)
{
    str r = text.view(0, at);
    r += name;
    r += sep;
    r += filler;
    r += value;
    r += str::crlf;
    r.append(text.bytes() + resume, text.length() - resume);
    return r;
}

// Finds the first record whose name matches; [ra, rb) is the record and
// ne the end of its unstripped name field. False when none matches.
bool find_record(
    str const& text, str const& key, str const& alt_key, char sep, str const& strip, int& ra, int& rb, int& ne)
{
    unsigned char const* p = text.bytes();
    int len = text.length();
    byte_set set(strip);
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
        trim(p, sa, sb, set);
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

str str::get_record(str const& key, char sep, str const& strip) const { return get_record(key, str::null, sep, strip); }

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
    byte_set set(strip);
    int b = rb;
    trim(p, a, b, set);
    return view(a, b);
}

str str::get_record_content(str const& key, char sep, str const& strip) const
{
    return get_record_content(key, str::null, sep, strip);
}

str str::set_record_content(str const& key, str const& alt_key, str const& value, char sep, str const& filler) const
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
        if (equal_nocase(p + na, nb - na, key) || (!alt_key.empty() && equal_nocase(p + na, nb - na, alt_key)))
            return splice_record(*this, offset, str(p + na, nb - na), sep, filler, value, next);
        offset = next;
    }
    // A last line without a line end must not run into the new record.
    bool open_line = offset > 0 && p[offset - 1] != '\r' && p[offset - 1] != '\n';
    return splice_record(*this, offset, open_line ? str::crlf + key : key, sep, filler, value, offset);
}

str str::set_record_content(str const& key, str const& value, char sep, str const& filler) const
{
    return set_record_content(key, str::null, value, sep, filler);
}
