#pragma once
// Conversions between binary data and text: Base64, hexadecimal, UTF-8 and
// UTF-16, numeric character references, fixed-width big-endian numbers, and
// small number and random-text helpers. No state and no lock: any thread may
// call them.

#include "foundation/digits.h"
#include "foundation/str.h"

namespace utils {

// The alphabet of generate_randpat: digits, then lower-case letters.
inline constexpr char pattern[] = "0123456789abcdefghijklmnopqrstuvwxyz";
// Around the decimal code point of a numeric character reference.
inline constexpr char prefix[] = "&#";
inline constexpr char postfix[] = ";";

// Base64 with CR LF before every group of four characters that would be the
// (n+1)th on its line: 18 gives lines of 72 characters, 2147483647 no breaks.
str encode64(str const& data, int n);
// The bytes of Base64 text: other bytes are skipped, "=" ends the data.
str decode64(str const& text);
// Two hexadecimal digits per byte, high nibble first.
str bin2hex(str const& data, bool upper);
// Pairs of hexadecimal digits to bytes, up to the end or a zero byte; a last
// odd digit is dropped; any other byte makes the result empty.
str hex2bin(str const& text);
// Hexadecimal text as an unsigned 32-bit number; 0 when any byte is no digit.
unsigned int hex2dec(str const& text);
// UTF-16 big-endian units to UTF-8, one unit at a time.
str utf8(str const& text);
// UTF-8 to UTF-16 little-endian units; characters beyond 16 bits are dropped.
str utf16(str const& text);
// UTF-8 with every multi-byte character written as "&#<code point>;".
str replace_html_ascii(str const& text);
// v as n bytes, most significant first.
str int2str(unsigned int v, int n);
str binnumber(unsigned int v, int n);
// v as n / 2 bytes, most significant first (n counts hexadecimal digits).
str binbignum(unsigned long long v, int n);
// v in upper-case hexadecimal; n = 0: no leading zeros; else the last n
// characters of sixteen zeros followed by that text.
str hexbignum(unsigned long long v, int n);
// The bytes read as an unsigned big-endian number; only the last four count.
unsigned int str2int(str const& data);
// Fields 0 to 3 separated by "." are non-empty runs of decimal digits.
bool dotsnumbers(str const& text);
// "a.b.c.d" in decimal.
str dotsnumbers(int a, int b, int c, int d);
// Milliseconds given as decimal text, rounded to whole seconds.
int round_ms(str const& ms);
// The current time in seconds since 1970 as 8 lower-case hexadecimal digits.
str gmthextime();
// A decimal number held as text, plus one; unchanged when a non-digit stops
// the carry.
str increment(str const& number);
// The C library's generator, for values that are not secret.
int rand();
// Called by threads when they start; nothing to do.
void srand();
// n bytes from the kernel's generator.
str generate_randbin(int n);
// n characters of `pattern`, each drawn uniformly from the kernel's generator.
str generate_randpat(int n);
// n decimal digits, each drawn uniformly from the kernel's generator (PINs).
str generate_randdigits(int n);

} // namespace utils
#include "foundation/utils_ip.h"
#include "foundation/utils_text.h"
#include "foundation/utils_net.h"
