#pragma once
// Quoted strings and parameter lists of SIP and HTTP headers: Via parameters,
// digest fields, comma or semicolon lists whose elements may hold the
// separator inside double quotes.

#include <cstdint>

#include "foundation/str.h"

enum state { quote_plain = 0, quote_open = 1, quote_escape = 2, quote_open_escape = 3 };

// Tracks double quotes and backslash escapes, one byte at a time. A backslash
// outside quotes only keeps the next byte from opening a quoted string: right
// after that byte the state is plain again, so an escaped separator still
// separates.
inline void quote_state_machine(state& s, char c)
{
    switch (s) {
    case quote_plain:
        s = c == '"' ? quote_open : c == '\\' ? quote_escape : quote_plain;
        break;
    case quote_open:
        s = c == '"' ? quote_plain : c == '\\' ? quote_open_escape : quote_open;
        break;
    case quote_escape:
        s = quote_plain;
        break;
    case quote_open_escape:
        s = quote_open;
        break;
    }
}

// A set of byte values: byte b is bit b % 32 of word b / 32, counted from the
// most significant bit.
class charset {
public:
    // The bytes of a zero-terminated string, so the zero byte is never a member.
    constexpr charset(char const* chars)
        : bits {}
    {
        for (; *chars; ++chars) {
            unsigned char const b = static_cast<unsigned char>(*chars);
            bits[b >> 5] |= 0x80000000u >> (b & 31);
        }
    }
    constexpr bool contains(char c) const
    {
        unsigned char const b = static_cast<unsigned char>(c);
        return (bits[b >> 5] & (0x80000000u >> (b & 31))) != 0;
    }

private:
    uint32_t bits[8];
};

// The token characters of SIP: digits, letters and - . ! % * _ + ` ' ~
extern charset const token;

// Every byte of s is a token character; true for an empty s.
bool is_token(str const& s);
// s in double quotes, with a backslash before every double quote and backslash.
str quote(str const& s);
// s in double quotes, with a backslash before every control byte, every byte
// from 0x7F up, every backslash and every double quote.
str quoted_string(str const& s);
// The content of a quoted string: the first byte is dropped, \" gives ", and
// an unescaped double quote ends the content.
str unquote(str const& s);
// Element n (from 0) of a list separated by sep outside quotes, without
// surrounding blanks, quotes kept; empty when there are fewer elements.
str get_list_element(str const& list, int n, char sep);
// The media type of a Content-Type value: the part before the first ";",
// without surrounding blanks, tabs, CR and LF, in lower case. Both halves of
// the exchange classify a MESSAGE by it.
str media_type_of(str const& content_type);
// The value of the element whose name before "=" equals name ignoring case,
// without surrounding blanks and unquoted when it starts with a double quote;
// empty when no element matches.
str get_list_element(str const& list, str const& name, char sep);
