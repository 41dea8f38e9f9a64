#pragma once
// Conversions between str and std::string for readable test failures, shared
// by every test folder instead of a copy in each file.

#include <cstddef>
#include <string>

#include "foundation/str.h"

namespace test_text {

inline bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

inline std::string text(str const& s)
{
    return std::string(reinterpret_cast<char const*>(s.bytes()), static_cast<std::size_t>(s.length()));
}

inline str make(std::string const& s)
{
    return str(reinterpret_cast<unsigned char const*>(s.data()), static_cast<int>(s.size()));
}

// Line ends and TABs spelled out, so a trace shows which one a row is about.
inline std::string visible(std::string const& s)
{
    std::string r;
    for (char c : s) {
        if (c == '\r')
            r += "<CR>";
        else if (c == '\n')
            r += "<LF>";
        else if (c == '\t')
            r += "<TAB>";
        else
            r += c;
    }
    return r;
}

// Bytes from hexadecimal digits; blanks and other bytes are skipped.
inline str from_hex(char const* text)
{
    std::string out;
    int high = -1;
    for (char const* p = text; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = d;
        } else {
            out += char(high * 16 + d);
            high = -1;
        }
    }
    return make(out);
}

}
