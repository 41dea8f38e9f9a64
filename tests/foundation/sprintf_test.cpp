#include "foundation/str.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

using namespace std::string_literals;

namespace {

using test_text::make;
using test_text::text;

// Each row formats through a function, so rows can pass any number and kind
// of arguments while the table stays one loop.
struct row {
    char const* format;
    str (*run)(char const* format);
    std::string expected;
};

// Built on first use, not during static initialisation.
str const& abc()
{
    static str const s("abc");
    return s;
}
str const& with_zeros()
{
    static str const s(reinterpret_cast<unsigned char const*>("a\0b\0"), 4);
    return s;
}
str const& bytes_01ab()
{
    static str const s(static_cast<unsigned char>(0x01), static_cast<unsigned char>(0xAB));
    return s;
}
str const& nothing()
{
    static str const s;
    return s;
}

TEST(SprintfFormat, conversions)
{
    row const rows[] = {
        // decimal
        {"%d", [](char const* f) { return str::sprintf(f, str::arg_int(-5)); }, "-5"},
        {"%05d", [](char const* f) { return str::sprintf(f, str::arg_int(-5)); }, "-0005"},
        {"%5d", [](char const* f) { return str::sprintf(f, str::arg_int(-5)); }, "   -5"},
        {"%5d", [](char const* f) { return str::sprintf(f, str::arg_int(100000)); }, "100000"},
        {"%012d", [](char const* f) { return str::sprintf(f, str::arg_int(42)); }, "42"},
        {"%02d", [](char const* f) { return str::sprintf(f, str::arg_int(7)); }, "07"},
        {"%03d", [](char const* f) { return str::sprintf(f, str::arg_int(5)); }, "005"},
        {"%0d", [](char const* f) { return str::sprintf(f, str::arg_int(5)); }, "5"},
        {"%010d", [](char const* f) { return str::sprintf(f, str::arg_int(7)); }, "0000000007"},
        {"%010d", [](char const* f) { return str::sprintf(f, str::arg_int(-7)); }, "-000000007"},
        {"%011d", [](char const* f) { return str::sprintf(f, str::arg_int(-7)); }, "-0000000007"},
        {"%3d", [](char const* f) { return str::sprintf(f, str::arg_int(5)); }, "  5"},
        {"%1d", [](char const* f) { return str::sprintf(f, str::arg_int(42)); }, "42"},
        {"%12d", [](char const* f) { return str::sprintf(f, str::arg_int(42)); }, "          42"},
        {"%d", [](char const* f) { return str::sprintf(f, str::arg_int(INT_MIN)); }, "-2147483648"},
        {"%05d", [](char const* f) { return str::sprintf(f, str::arg_int(INT_MIN)); }, "-2147483648"},
        {"%d", [](char const* f) { return str::sprintf(f, str::arg_int(0)); }, "0"},
        {"%d", [](char const* f) { return str::sprintf(f, 17); }, "17"},
        // unsigned: flag and width ignored
        {"%u", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(4294967295u)); }, "4294967295"},
        {"%u", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(0u)); }, "0"},
        {"%05u", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(7u)); }, "7"},
        {"%5u", [](char const* f) { return str::sprintf(f, 7u); }, "7"},
        // one byte
        {"%c", [](char const* f) { return str::sprintf(f, str::arg_char('A')); }, "A"},
        {"%c", [](char const* f) { return str::sprintf(f, str::arg_int(0)); }, "\0"s},
        {"<%c>", [](char const* f) { return str::sprintf(f, str::arg_char('\0')); }, "<\0>"s},
        {"%c", [](char const* f) { return str::sprintf(f, str::arg_char('\xE9')); }, "\xE9"},
        {"%c", [](char const* f) { return str::sprintf(f, str::arg_unsigned_char(0xE9)); }, "\xE9"},
        {"%c", [](char const* f) { return str::sprintf(f, str::arg_int(0x141)); }, "A"},
        {"%5c", [](char const* f) { return str::sprintf(f, str::arg_char('x')); }, "x"},
        // strings
        {"%s", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "abc"},
        {"[%s]", [](char const* f) { return str::sprintf(f, str::arg_str(with_zeros())); }, "[a\0b\0]"s},
        {"[%s]", [](char const* f) { return str::sprintf(f, str::arg_str(nothing())); }, "[]"},
        {"%8s", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "abc"},
        {"%s", [](char const* f) { return str::sprintf(f, abc()); }, "abc"},
        {"%S", [](char const* f) { return str::sprintf(f, str::arg_cstr("xyz")); }, "xyz"},
        {"[%S]", [](char const* f) { return str::sprintf(f, str::arg_cstr(nullptr)); }, "[]"},
        {"%S", [](char const* f) { return str::sprintf(f, "plain"); }, "plain"},
        // four hexadecimal digits
        {"%x", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(0x9ABCDu)); }, "ABCD"},
        {"%x", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(10u)); }, "000A"},
        {"%x", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(0u)); }, "0000"},
        {"%x", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(0xFFFFFFFFu)); }, "FFFF"},
        {"%08x", [](char const* f) { return str::sprintf(f, str::arg_unsigned_int(0x12u)); }, "0012"},
        // bytes in hexadecimal
        {"%h", [](char const* f) { return str::sprintf(f, str::arg_str(bytes_01ab())); }, "01ab"},
        {"%H", [](char const* f) { return str::sprintf(f, str::arg_str(bytes_01ab())); }, "01AB"},
        {"[%h]", [](char const* f) { return str::sprintf(f, str::arg_str(nothing())); }, "[]"},
        {"%h", [](char const* f) { return str::sprintf(f, str::arg_str(with_zeros())); }, "61006200"},
        // percent and characters that are not conversions
        {"%%", [](char const* f) { return str::sprintf(f); }, "%"},
        {"%d%%", [](char const* f) { return str::sprintf(f, str::arg_int(50)); }, "50%"},
        {"%q%d", [](char const* f) { return str::sprintf(f, str::arg_int(3)); }, "3"},
        {"%-5d", [](char const* f) { return str::sprintf(f, str::arg_int(42)); }, "5d"},
        {"%05%", [](char const* f) { return str::sprintf(f); }, "%"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string("format '") + r.format + "'");
        str got = r.run(r.format);
        EXPECT_EQ(got.length(), static_cast<int>(r.expected.size()));
        EXPECT_EQ(text(got), r.expected);
    }
}

TEST(SprintfFormat, literal_runs_and_the_end_of_the_format)
{
    row const rows[] = {
        {"plain text", [](char const* f) { return str::sprintf(f); }, "plain text"},
        {"", [](char const* f) { return str::sprintf(f); }, ""},
        {"a%db%sc", [](char const* f) { return str::sprintf(f, str::arg_int(1), str::arg_str(abc())); }, "a1babcc"},
        {"%d%d%d", [](char const* f) { return str::sprintf(f, str::arg_int(1), str::arg_int(-2), str::arg_int(3)); },
            "1-23"},
        {"x=%d, y=%u; %S/%s",
            [](char const* f) {
                return str::sprintf(
                    f, str::arg_int(-1), str::arg_unsigned_int(2u), str::arg_cstr("c"), str::arg_str(abc()));
            },
            "x=-1, y=2; c/abc"},
        {"\xE9%d\xFF", [](char const* f) { return str::sprintf(f, str::arg_int(0)); },
            "\xE9"
            "0\xFF"},
        // the format ends inside a specification: nothing more is read
        {"abc%", [](char const* f) { return str::sprintf(f, str::arg_int(1)); }, "abc"},
        {"abc%0", [](char const* f) { return str::sprintf(f, str::arg_int(1)); }, "abc"},
        {"abc%12", [](char const* f) { return str::sprintf(f, str::arg_int(1)); }, "abc"},
        {"%d%", [](char const* f) { return str::sprintf(f, str::arg_int(9), str::arg_int(8)); }, "9"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string("format '") + r.format + "'");
        EXPECT_EQ(text(r.run(r.format)), r.expected);
    }
}

TEST(SprintfFormat, null_format_gives_empty)
{
    EXPECT_TRUE(str::sprintf(nullptr).empty());
    EXPECT_TRUE(str::sprintf(nullptr, str::arg_int(1), str::arg_str(abc())).empty());
}

TEST(SprintfFormat, missing_or_wrong_arguments_print_nothing)
{
    row const rows[] = {
        // missing
        {"%d|%s|%S|%c|%x|%h|%u", [](char const* f) { return str::sprintf(f); }, "||||||"},
        {"%d %d", [](char const* f) { return str::sprintf(f, str::arg_int(1)); }, "1 "},
        {"%05d.", [](char const* f) { return str::sprintf(f); }, "."},
        // of the wrong kind: consumed, nothing printed
        {"[%s]", [](char const* f) { return str::sprintf(f, str::arg_int(5)); }, "[]"},
        {"[%s]%d", [](char const* f) { return str::sprintf(f, str::arg_int(5), str::arg_int(7)); }, "[]7"},
        {"[%d]", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "[]"},
        {"[%S]", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "[]"},
        {"[%s]", [](char const* f) { return str::sprintf(f, str::arg_cstr("abc")); }, "[]"},
        {"[%h]", [](char const* f) { return str::sprintf(f, str::arg_int(1)); }, "[]"},
        {"[%H]", [](char const* f) { return str::sprintf(f, str::arg_cstr("abc")); }, "[]"},
        {"[%c]", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "[]"},
        {"[%x]", [](char const* f) { return str::sprintf(f, str::arg_cstr("abc")); }, "[]"},
        {"[%u]", [](char const* f) { return str::sprintf(f, str::arg_str(abc())); }, "[]"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string("format '") + r.format + "'");
        EXPECT_EQ(text(r.run(r.format)), r.expected);
    }
}

TEST(SprintfFormat, x_is_hexnumber_with_four_digits)
{
    unsigned int const values[] = {0u, 1u, 0xAu, 0xFFFFu, 0x10000u, 0x9ABCDu, 0xDEADBEEFu};
    for (unsigned int v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(text(str::sprintf("%x", str::arg_unsigned_int(v))), text(hexnumber(v, 4)));
    }
}

TEST(SprintfFormat, long_output)
{
    std::string big(3000, 'q');
    str s = make(big);
    str got = str::sprintf("<%s|%s>", str::arg_str(s), str::arg_str(s));
    EXPECT_EQ(text(got), "<" + big + "|" + big + ">");
}

// Results of every length around the point where formatting stops fitting a
// first, fixed-size pass, with the boundary falling inside conversions.
TEST(SprintfFormat, lengths_around_the_first_pass)
{
    str const pair = make("\xab\xcd");
    for (int pad = 490; pad <= 530; pad++) {
        SCOPED_TRACE(pad);
        std::string lead(size_t(pad), 'p');
        str got = str::sprintf("%s%h%05d%%", str::arg_str(make(lead)), str::arg_str(pair), str::arg_int(-42));
        EXPECT_EQ(text(got), lead + "abcd-0042%");
    }
}

} // namespace
