#pragma once
// The properties the fuzz targets assert: a failure prints both values and
// aborts, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#include "foundation/str.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

// Shows bytes outside printable ASCII as \xNN.
inline void fuzz_print(char const* label, str const& v)
{
    std::fprintf(stderr, "  %s: [", label);
    unsigned char const* p = v.bytes();
    for (int i = 0; i < v.length(); ++i)
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\')
            std::fputc(p[i], stderr);
        else
            std::fprintf(stderr, "\\x%02X", p[i]);
    std::fprintf(stderr, "]\n");
}

inline void fuzz_expect(bool ok, char const* what, str const& first = str(), str const& again = str())
{
    if (ok)
        return;
    std::fprintf(stderr, "property failed: %s\n", what);
    fuzz_print("first", first);
    fuzz_print("again", again);
    std::abort();
}

// Text holding "{x-pre-" is written with it escaped, on purpose (see
// neutralise_placeholders): such input is left out of the comparisons.
inline bool holds_placeholder(str const& text) { return find_placeholder(text.bytes(), text.length(), 0) >= 0; }

// Equal, or equal with every "{x-pre-" escaped: a value decoded from "%7B"
// may hold one, and how it is written again is the placeholder guard's
// business.
inline bool same_text(str const& first, str const& again)
{
    return first == again || neutralise_placeholders(first) == neutralise_placeholders(again);
}

// Every part of a URI, escaped: the text a change of nothing rebuilds.
inline str uri_parts(sip_uri const& uri)
{
    sip_uri copy = uri;
    copy.set_scheme(copy.get_scheme());
    return copy.serialize();
}

// A name-address value read back from its written form has the same
// display name, address, tag and parameters.
inline void expect_same_name_addr(from_to_spec const& first, from_to_spec const& again, char const* what)
{
    fuzz_expect(same_text(first.display_name(), again.display_name()), what, first.display_name(),
        again.display_name());
    fuzz_expect(same_text(uri_parts(first.addr_spec()), uri_parts(again.addr_spec())), what,
        uri_parts(first.addr_spec()), uri_parts(again.addr_spec()));
    fuzz_expect(same_text(first.tag(), again.tag()), what, first.tag(), again.tag());
    fuzz_expect(same_text(first.get_parameters_as_string(), again.get_parameters_as_string()), what,
        first.get_parameters_as_string(), again.get_parameters_as_string());
}
