#include "foundation/str.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using test_text::make;
using test_text::text;

// Byte-exact, printable in failure messages, zero bytes included.

// ---- constructors -------------------------------------------------------------

TEST(StrOpsConstruct, signed_decimal_text)
{
    struct row {
        int v;
        int width;
        char const* expected;
    };
    row const rows[] = {
        {5, 3, "005"},
        {-5, 3, "-05"},
        {42, 0, "42"},
        {42, 12, "42"},
        {0, 0, "0"},
        {0, 1, "0"},
        {0, 3, "000"},
        {-7, 1, "-7"},
        {-7, 4, "-007"},
        {7, 11, "7"},
        {7, 10, "0000000007"},
        {7, 1, "7"},
        {-7, 10, "-000000007"},
        // the sign lowers 11 to 10, which pads
        {-7, 11, "-0000000007"},
        {-7, 12, "-7"},
        {7, -3, "7"},
        {-7, -1, "-7"},
        {-1, 2, "-1"},
        {-1, 3, "-01"},
        {123, 2, "123"},
        {INT_MIN, 0, "-2147483648"},
        {INT_MIN, 10, "-2147483648"},
        {INT_MAX, 0, "2147483647"},
        {INT_MAX, 10, "2147483647"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.v) + " width " + std::to_string(r.width));
        EXPECT_EQ(text(str(r.v, r.width)), r.expected);
    }
}

TEST(StrOpsConstruct, unsigned_decimal_text)
{
    struct row {
        unsigned int v;
        int width;
        char const* expected;
    };
    row const rows[] = {
        {4294967295u, 0, "4294967295"},
        {4294967295u, 10, "4294967295"},
        {2147483648u, 0, "2147483648"},
        {0u, 0, "0"},
        {5u, 3, "005"},
        {5u, 10, "0000000005"},
        {5u, 11, "5"},
        {5u, -2, "5"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.v) + " width " + std::to_string(r.width));
        EXPECT_EQ(text(str(r.v, r.width)), r.expected);
    }
}

TEST(StrOpsConstruct, from_c_strings_bytes_and_characters)
{
    unsigned char const raw[] = {'a', 0, 'b', 0};
    char const* no_string = nullptr;
    struct row {
        char const* what;
        str value;
        std::string expected;
    };
    row const rows[] = {
        {"c string", str("abc"), "abc"},
        {"null c string", str(no_string), ""},
        {"empty c string", str(""), ""},
        {"bytes with zeros", str(raw, 4), "a\0b\0"s},
        {"zero bytes requested", str(raw, 0), ""},
        {"negative byte count", str(raw, -1), ""},
        {"char repeated", str('x', 3), "xxx"},
        {"char once", str('x', 1), "x"},
        {"char zero times", str('x', 0), ""},
        {"char negative times", str('x', -2), ""},
        {"high byte repeated", str(static_cast<unsigned char>(0xE9), 2), "\xE9\xE9"},
        {"zero byte repeated", str(static_cast<unsigned char>(0), 2), "\0\0"s},
        {"unsigned char negative times", str(static_cast<unsigned char>('y'), -1), ""},
        {"two bytes", str(static_cast<unsigned char>(1), static_cast<unsigned char>(0)), "\x01\0"s},
        {"three bytes",
            str(static_cast<unsigned char>('a'), static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0)),
            "a\xFF\0"s},
        {"four bytes (an address)",
            str(static_cast<unsigned char>(192), static_cast<unsigned char>(168), static_cast<unsigned char>(0),
                static_cast<unsigned char>(1)),
            "\xC0\xA8\0\x01"s},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(text(r.value), r.expected);
        if (r.expected.empty()) {
            EXPECT_TRUE(r.value.empty());
            EXPECT_EQ(r.value.buffer_size(), 0) << "an empty result holds no block";
        }
    }
}

TEST(StrOpsConstruct, from_null_bytes_gives_requested_length)
{
    str s(static_cast<unsigned char const*>(nullptr), 3);
    EXPECT_EQ(s.length(), 3);
    EXPECT_GE(s.buffer_size(), 3);
}

// ---- equality and order ---------------------------------------------------------

TEST(StrOpsCompare, equality_between_strings)
{
    struct row {
        std::string a, b;
        bool equal;
        bool equal_nocase;
    };
    row const rows[] = {
        {"abc", "abc", true, true}, {"abc", "abd", false, false}, {"abc", "ab", false, false},
        {"ab", "abc", false, false}, {"", "", true, true}, {"", "a", false, false}, {"a", "", false, false},
        {"Content-Length", "content-length", false, true}, {"a\0b"s, "a\0b"s, true, true},
        {"a\0b"s, "a\0c"s, false, true}, // a zero byte ends the case-blind comparison
        {"a\0b"s, "A\0c"s, false, true}, {"ab"s, "ab\0"s, false, false},
        {"\xE9", "\xC9", false, false}, // only ASCII letters fold
        {"@[", "`{", false, false},     // neighbours of the letters differ by 0x20 too
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.a + "' vs '" + r.b + "'");
        str a = make(r.a), b = make(r.b);
        EXPECT_EQ(a == b, r.equal);
        EXPECT_EQ(a != b, !r.equal);
        EXPECT_EQ(a.cmp(b), r.equal);
        EXPECT_EQ(a.icmp(b), r.equal_nocase);
    }
}

TEST(StrOpsCompare, equality_with_c_strings)
{
    struct row {
        std::string a;
        char const* c;
        bool equal;
        bool equal_nocase;
    };
    row const rows[] = {
        {"abc", "abc", true, true},
        {"abc", "ABC", false, true},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {"", nullptr, true, true},
        {"a", nullptr, false, false},
        {"", "", true, true},
        {"", "a", false, false},
        {"a\0"s, "a", false, false},
        {"a\0b"s, "a", false, false},
        {"\0"s, "", false, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.a + "' vs " + (r.c ? "'" + std::string(r.c) + "'" : "null"));
        str a = make(r.a);
        EXPECT_EQ(a == r.c, r.equal);
        EXPECT_EQ(a != r.c, !r.equal);
        EXPECT_EQ(a.cmp(r.c), r.equal);
        EXPECT_EQ(a.icmp(r.c), r.equal_nocase);
    }
}

TEST(StrOpsCompare, order_is_bytewise_unsigned_with_shorter_prefix_first)
{
    struct row {
        std::string a, b;
        bool a_less;
        bool b_less;
    };
    row const rows[] = {
        {"abc", "abd", true, false},
        {"ab", "abc", true, false},
        {"b", "abc", false, true},
        {"abc", "abc", false, false},
        {"", "a", true, false},
        {"", "", false, false},
        {"z", "\xE9", true, false},
        {"\x7F", "\x80", true, false},
        {"a\0"s, "a", false, true},
        {"a\0b"s, "a\x01", true, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.a + "' vs '" + r.b + "'");
        str a = make(r.a), b = make(r.b);
        EXPECT_EQ(a < b, r.a_less);
        EXPECT_EQ(b < a, r.b_less);
        EXPECT_EQ(a > b, r.b_less);
        EXPECT_EQ(a >= b, !r.a_less);
        EXPECT_EQ(b >= a, !r.b_less);
    }
}

TEST(StrOpsCompare, ordered_set_follows_operator_less)
{
    std::set<str> keys {str("b"), str("abc"), str("ab"), str("\xE9"), str("z"), str(""), str("Z")};
    std::vector<std::string> got;
    for (str const& k : keys)
        got.push_back(text(k));
    EXPECT_EQ(got, (std::vector<std::string> {"", "Z", "ab", "abc", "b", "z", "\xE9"}));
}

// ---- numbers ---------------------------------------------------------------------------

TEST(StrOpsNumbers, value_uvalue_and_is_number)
{
    struct row {
        std::string s;
        int value;
        unsigned int uvalue;
        bool is_number;
    };
    row const rows[] = {
        {"+-5", -5, 0u, false},
        {"-+5", 0, 0u, false},
        {"4294967295", -1, 4294967295u, true},
        {"2147483648", INT_MIN, 2147483648u, true},
        {"4294967296", 0, 0u, true}, // wraps, no overflow check
        {"12abc", 12, 12u, false},
        {"12 34", 12, 12u, false},
        {" -12 ", -12, 0u, true},
        {"-5", -5, 0u, true},
        {"+5", 5, 5u, false},
        {"-", 0, 0u, false},
        {"1-2", 1, 1u, false},
        {"5 5", 5, 5u, false},
        {"007", 7, 7u, true},
        {"", 0, 0u, false},
        {"\t7", 7, 7u, true},
        {"7\t ", 7, 7u, true},
        {"  +42", 42, 42u, false},
        {"-0", 0, 0u, true},
        {"0", 0, 0u, true},
        {"abc", 0, 0u, false},
        {"12a", 12, 12u, false},
        {" ", 0, 0u, false},
        {"--1", 0, 0u, false},
        {"- 1", 0, 0u, false},
        {"1\0"s, 1, 1u, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.s + "'");
        str s = make(r.s);
        EXPECT_EQ(s.value(), r.value);
        EXPECT_EQ(s.uvalue(), r.uvalue);
        EXPECT_EQ(s.is_number(), r.is_number);
    }
}

TEST(StrOpsNumbers, parsing_stops_at_the_end_of_a_view)
{
    str whole("12345 x");
    EXPECT_EQ(whole.leftstr(2).value(), 12);
    EXPECT_EQ(whole.leftstr(2).uvalue(), 12u);
    EXPECT_TRUE(whole.leftstr(5).is_number());
    EXPECT_EQ(whole.substr(1, 3).value(), 234);
    EXPECT_TRUE(str("12a").leftstr(2).is_number());
}

// ---- search ----------------------------------------------------------------------------

TEST(StrOpsSearch, find)
{
    struct row {
        std::string hay, pattern;
        int expected;
    };
    row const rows[] = {
        {"abcbc", "bc", 1},
        {"", "", -1},
        {"x", "", 0},
        {"", "a", -1},
        {"abc", "abcd", -1},
        {"abc", "c", 2},
        {"abc", "abc", 0},
        {"abc", "x", -1},
        {"abc", "C", -1},
        {"aab", "ab", 1},
        {"ababac", "abac", 2},
        {"a\0b"s, "\0b"s, 1},
        {"a\0b"s, "b", 2},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.pattern + "' in '" + r.hay + "'");
        EXPECT_EQ(make(r.hay).find(make(r.pattern)), r.expected);
    }
}

TEST(StrOpsSearch, find_counts_from_the_view_and_stays_inside_it)
{
    str whole("xxabcab");
    EXPECT_EQ(whole.substr(2).find(str("ab")), 0);
    EXPECT_EQ(whole.substr(3).find(str("ab")), 2);
    EXPECT_EQ(str("abcd").leftstr(3).find(str("cd")), -1);
    EXPECT_EQ(str("abcd").leftstr(3).find(str("d")), -1);
}

TEST(StrOpsSearch, contains_char_and_one_of)
{
    struct row {
        std::string s;
        unsigned char c;
        bool expected;
    };
    row const rows[] = {
        {"abc", 'b', true},
        {"abc", 'z', false},
        {"", 0, false},
        {"a\0"s, 0, true},
        {"\xE9", 0xE9, true},
        {"abc", 0, false},
        {" \t\r\n", '\r', true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.s + "' byte " + std::to_string(r.c));
        EXPECT_EQ(make(r.s).contains_char(r.c), r.expected);
        EXPECT_EQ(str::one_of(r.c, make(r.s)), r.expected);
    }
    EXPECT_FALSE(str("abc").leftstr(2).contains_char('c'));
    EXPECT_TRUE(str::one_of('\n', str::lws));
    EXPECT_FALSE(str::one_of('x', str::lws));
}

// ---- views ------------------------------------------------------------------------------

TEST(StrOpsViews, substr_leftstr_rightstr)
{
    enum op_t { sub_from, sub_from_n, left, right };
    struct row {
        op_t op;
        std::string s;
        int a;
        int b;
        std::string expected;
    };
    row const rows[] = {
        {sub_from, "abcdef", 7, 0, ""},
        {sub_from, "abcdef", 6, 0, ""},
        {sub_from, "abcdef", 0, 0, "abcdef"},
        {sub_from, "abcdef", 2, 0, "cdef"},
        {sub_from, "abcdef", -3, 0, "abcdef"},
        {sub_from, "", 0, 0, ""},
        {sub_from_n, "abcdef", -2, 3, "a"},
        {sub_from_n, "abcdef", 4, 10, "ef"},
        {sub_from_n, "abcdef", 1, 2, "bc"},
        {sub_from_n, "abcdef", 2, -1, "cdef"},
        {sub_from_n, "abcdef", -3, 3, ""},       // shortened to 0
        {sub_from_n, "abcdef", -5, 3, "abcdef"}, // shortened below 0: all that remains
        {sub_from_n, "abcdef", -1, -1, "abcdef"},
        {sub_from_n, "abcdef", 6, 1, ""},
        {sub_from_n, "abcdef", 10, -1, ""},
        {sub_from_n, "abcdef", 0, 0, ""},
        {sub_from_n, "abcdef", 0, 6, "abcdef"},
        {sub_from_n, "a\0b"s, 1, 1, "\0"s},
        {left, "abc", -1, 0, "abc"},
        {left, "abc", 0, 0, ""},
        {left, "abc", 2, 0, "ab"},
        {left, "abc", 5, 0, "abc"},
        {right, "abc", -1, 0, ""},
        {right, "abc", 0, 0, ""},
        {right, "abc", 2, 0, "bc"},
        {right, "abc", 3, 0, "abc"},
        {right, "abc", 5, 0, "abc"},
        {right, "", 1, 0, ""},
        // The edges of int: clamped like any other offset, never overflowed.
        {sub_from, "abcdef", INT_MIN, 0, "abcdef"},
        {sub_from, "abcdef", INT_MAX, 0, ""},
        {sub_from_n, "abcdef", INT_MIN, -1, "abcdef"},
        {sub_from_n, "abcdef", INT_MIN, INT_MAX, "abcdef"},
        {sub_from_n, "abcdef", INT_MIN, INT_MIN, "abcdef"},
        {sub_from_n, "abcdef", 2, INT_MAX, "cdef"},
        {sub_from_n, "abcdef", INT_MAX, INT_MAX, ""},
        {left, "abc", INT_MIN, 0, "abc"},
        {left, "abc", INT_MAX, 0, "abc"},
        {right, "abc", INT_MIN, 0, ""},
        {right, "abc", INT_MAX, 0, "abc"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("op " + std::to_string(r.op) + " of '" + r.s + "' (" + std::to_string(r.a) + ", " +
            std::to_string(r.b) + ")");
        str s = make(r.s);
        str v;
        switch (r.op) {
        case sub_from:
            v = s.substr(r.a);
            break;
        case sub_from_n:
            v = s.substr(r.a, r.b);
            break;
        case left:
            v = s.leftstr(r.a);
            break;
        case right:
            v = s.rightstr(r.a);
            break;
        }
        EXPECT_EQ(text(v), r.expected);
        EXPECT_EQ(text(s), r.s);
        if (r.expected.empty()) {
            EXPECT_TRUE(v.empty());
        }
    }
}

TEST(StrOpsViews, views_share_the_block_and_nest)
{
    str s("abcdef");
    ASSERT_EQ(s.count_references(), 1);
    str v = s.substr(2);
    EXPECT_EQ(s.count_references(), 2);
    str w = v.substr(1, 2);
    EXPECT_EQ(text(w), "de");
    EXPECT_EQ(s.count_references(), 3);
    EXPECT_EQ(text(v.leftstr(2)), "cd");
    EXPECT_EQ(text(v.rightstr(1)), "f");
}

TEST(StrOpsViews, strip_with_a_character_and_a_set)
{
    enum side_t { both, left, right };
    struct row {
        std::string s;
        bool with_set;
        std::string what; // the character (first byte) or the set
        side_t side;
        std::string expected;
    };
    row const rows[] = {
        {"--a-b--", false, "-", both, "a-b"},
        {"--a-b--", false, "-", left, "a-b--"},
        {"--a-b--", false, "-", right, "--a-b"},
        {"----", false, "-", both, ""},
        {"----", false, "-", left, ""},
        {"----", false, "-", right, ""},
        {"", false, "-", both, ""},
        {"abc", false, "-", both, "abc"},
        {"\0a\0"s, false, "\0"s, both, "a"},
        {" a b ", true, " \t\r\n", both, "a b"},
        {"\r\n", true, " \t\r\n", both, ""},
        {" \t\r\nx\r\n", true, " \t\r\n", left, "x\r\n"},
        {" \t\r\nx\r\n", true, " \t\r\n", right, " \t\r\nx"},
        {" a ", true, "", both, " a "},
        {" a ", true, "", left, " a "},
        {" a ", true, "", right, " a "},
        {"<<a>>", true, "<>", both, "a"},
        {"xyzyx", true, "xyz", both, ""},
        {"xyzyx", true, "xyz", left, ""},
        {"xyzyx", true, "xyz", right, ""},
        {"\0 a \0"s, true, "\0 "s, both, "a"},
        {"\xE9"
         "a\xE9",
            true, "\xE9", both, "a"},
        {"", true, "x", both, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(
            "'" + r.s + "' side " + std::to_string(r.side) + (r.with_set ? " set '" : " char '") + r.what + "'");
        str s = make(r.s);
        str v;
        if (r.with_set) {
            str set = make(r.what);
            v = r.side == both ? s.strip(set) : r.side == left ? s.lstrip(set) : s.rstrip(set);
        } else {
            char c = r.what[0];
            v = r.side == both ? s.strip(c) : r.side == left ? s.lstrip(c) : s.rstrip(c);
        }
        EXPECT_EQ(text(v), r.expected);
        if (r.expected.empty()) {
            EXPECT_TRUE(v.empty());
        }
    }
    // the set most used
    EXPECT_EQ(text(str("\r\n").strip(str::lws)), "");
    EXPECT_EQ(text(str(" a b ").strip(str::lws)), "a b");
}

TEST(StrOpsViews, strip_shares_the_block)
{
    str s("  abc  ");
    str v = s.strip(' ');
    EXPECT_EQ(text(v), "abc");
    EXPECT_EQ(s.count_references(), 2);
}

// ---- case ---------------------------------------------------------------------------------

TEST(StrOpsCase, toupper_and_tolower)
{
    struct row {
        std::string s, upper, lower;
    };
    row const rows[] = {
        {"aZ9 -", "AZ9 -", "az9 -"},
        {"\xE9\xC9\xFF", "\xE9\xC9\xFF", "\xE9\xC9\xFF"},
        {"@[`{", "@[`{", "@[`{"},
        {"", "", ""},
        {"ABC", "ABC", "abc"},
        {"abc", "ABC", "abc"},
        {"a\0b"s, "A\0B"s, "a\0b"s},
        {"12 ", "12 ", "12 "},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.s + "'");
        str s = make(r.s);
        {
            int before = s.count_references();
            str u = s.toupper();
            EXPECT_EQ(text(u), r.upper);
            EXPECT_EQ(text(s), r.s);
            // an unchanged result is a copy that shares the source's block
            bool shares = r.upper == r.s && !r.s.empty();
            EXPECT_EQ(s.count_references(), before + (shares ? 1 : 0));
        }
        {
            int before = s.count_references();
            str l = s.tolower();
            EXPECT_EQ(text(l), r.lower);
            EXPECT_EQ(text(s), r.s);
            bool shares = r.lower == r.s && !r.s.empty();
            EXPECT_EQ(s.count_references(), before + (shares ? 1 : 0));
        }
    }
}

TEST(StrOpsCase, case_of_a_view_changes_only_the_view)
{
    str s("xxab");
    str u = s.substr(2).toupper();
    EXPECT_EQ(text(u), "AB");
    EXPECT_EQ(text(s), "xxab");
    EXPECT_EQ(text(str("XXab").leftstr(2).tolower()), "xx");
}

// ---- byte-wise logic --------------------------------------------------------------------------

TEST(StrOpsLogic, and_or_xor_pad_with_zero_bytes)
{
    enum op_t { op_and, op_or, op_xor };
    struct row {
        op_t op;
        std::string a, b, expected;
    };
    row const rows[] = {
        {op_and, "\xFF\x0F", "\x0F", "\x0F\0"s},
        {op_or, "\xFF\x0F", "\x0F", "\xFF\0"s},
        {op_xor, "\xFF\x0F", "\x0F", "\xF0\0"s},
        {op_xor, "\x0F\x0F", "\xF0", "\xFF\0"s},
        {op_and, "\x0F", "\xFF\xFF\xFF", "\x0F\0\0"s},
        {op_or, "\x01", "\xF0\xF0", "\xF1\0"s},
        {op_or, "\x12\x34", "\x21\x43", "\x33\x77"},
        {op_and, "\x12\x34", "\x30\x0F", "\x10\x04"},
        {op_xor, "", "", ""},
        {op_and, "", "\xFF", "\0"s},
        {op_or, "\xFF\xFF", "", "\0\0"s},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("op " + std::to_string(r.op) + " row of length " + std::to_string(r.expected.size()));
        str a = make(r.a), b = make(r.b);
        str got = r.op == op_and ? a.l_and(b) : r.op == op_or ? a.l_or(b) : a.l_xor(b);
        EXPECT_EQ(text(got), r.expected);
        EXPECT_EQ(text(a), r.a);
        EXPECT_EQ(text(b), r.b);
    }
}

TEST(StrOpsLogic, l_not_is_logical)
{
    EXPECT_EQ(text(make("\0\x01\xFF\0"s).l_not()), "\x01\0\0\x01"s);
    EXPECT_TRUE(str().l_not().empty());
}

TEST(StrOpsLogic, l_xor_in_place_extends_first)
{
    struct row {
        std::string s;
        unsigned char k;
        int n;
        std::string expected;
    };
    row const rows[] = {
        {"ab", 0x20, 4, "AB  "},
        {"abcd", 0x20, 2, "ABcd"},
        {"abcd", 0x20, 0, "abcd"},
        {"abcd", 0x20, -1, "abcd"},
        {"", 0x5C, 3, "\\\\\\"},
        {"\x0F\x0F", 0xF0, 2, "\xFF\xFF"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.s + "' n " + std::to_string(r.n));
        str s = make(r.s);
        str sharer = s;
        s.l_xor(r.k, r.n);
        EXPECT_EQ(text(s), r.expected);
        EXPECT_EQ(text(sharer), r.s) << "a sharer of the block must not change";
    }
}

// The extension is zero bytes even where the block already held other bytes
// past the end of the string: it grows in place there.
TEST(StrOpsLogic, l_xor_extends_with_zero_bytes_over_old_content)
{
    for (int grow_to : {3, 6, 40}) {
        SCOPED_TRACE(grow_to);
        str s = make(std::string(40, 'Z'));
        s = s.leftstr(2);
        ASSERT_EQ(s.buffer_size(), 44) << "still in its first block, the old bytes behind the end";
        s.l_xor(0x20, grow_to);
        EXPECT_EQ(text(s), std::string(2, 'z') + std::string(size_t(grow_to - 2), '\x20'));
    }
}

// ---- byte access and appending -------------------------------------------------------------------

TEST(StrOpsBytes, index_out_of_range_is_zero)
{
    str abc("abc");
    EXPECT_EQ(abc[0], 'a');
    EXPECT_EQ(abc[2], 'c');
    EXPECT_EQ(abc[3], 0);
    EXPECT_EQ(abc[-1], 0);
    EXPECT_EQ(abc[1000], 0);
    EXPECT_EQ(str("\xE9")[0], 0xE9);
    EXPECT_EQ(str("abcd").leftstr(2)[2], 0);
    EXPECT_EQ(str("abcd").substr(2)[0], 'c');
    EXPECT_EQ(str()[0], 0);
}

TEST(StrOpsBytes, set_character)
{
    struct row {
        std::string s;
        int i;
        unsigned char c;
        std::string expected;
    };
    row const rows[] = {
        {"ab", 4, 'x', "ab\0\0x"s},
        {"ab", 2, 'x', "abx"},
        {"ab", 0, 'z', "zb"},
        {"ab", 1, 0, "a\0"s},
        {"ab", -1, 'x', "ab"},
        {"", 0, 'q', "q"},
        {"", 2, 'q', "\0\0q"s},
        // No string can reach these lengths: nothing changes.
        {"ab", INT_MAX, 'x', "ab"},
        {"ab", str::max_length, 'x', "ab"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.s + "' at " + std::to_string(r.i));
        str s = make(r.s);
        str sharer = s;
        s.set_character(r.i, r.c);
        EXPECT_EQ(text(s), r.expected);
        EXPECT_EQ(text(sharer), r.s);
    }
}

TEST(StrOpsBytes, appending)
{
    struct row {
        char const* what;
        std::string start;
        void (*op)(str&);
        std::string expected;
    };
    row const rows[] = {
        {"bytes with zeros", "x", [](str& s) { s.append(reinterpret_cast<unsigned char const*>("a\0b"), 3); },
            "xa\0b"s},
        {"zero bytes", "x", [](str& s) { s.append(reinterpret_cast<unsigned char const*>("ab"), 0); }, "x"},
        {"negative count", "x", [](str& s) { s.append(reinterpret_cast<unsigned char const*>("ab"), -1); }, "x"},
        {"str", "ab", [](str& s) { s += str("cd"); }, "abcd"},
        {"empty str", "ab", [](str& s) { s += str(); }, "ab"},
        {"str to empty", "", [](str& s) { s += str("cd"); }, "cd"},
        {"c string", "ab", [](str& s) { s += "cd"; }, "abcd"},
        {"null c string", "ab", [](str& s) { s += static_cast<char const*>(nullptr); }, "ab"},
        {"char", "ab", [](str& s) { s += 'x'; }, "abx"},
        {"zero char", "ab", [](str& s) { s += '\0'; }, "ab\0"s},
        {"unsigned char", "ab", [](str& s) { s += static_cast<unsigned char>(0xE9); }, "ab\xE9"},
        {"itself", "abc", [](str& s) { s += s; }, "abcabc"},
        {"itself when empty", "", [](str& s) { s += s; }, ""},
        {"itself twice", "ab",
            [](str& s) {
                s += s;
                s += s;
            },
            "abababab"},
        {"own bytes", "abc", [](str& s) { s.append(s.bytes() + 1, 2); }, "abcbc"},
        {"a view of itself", "abc", [](str& s) { s += s.substr(1); }, "abcbc"},
        {"chain", "", [](str& s) { s.append("ab", 2).append("cd", 2); }, "abcd"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        str s = make(r.start);
        str sharer = s;
        r.op(s);
        EXPECT_EQ(text(s), r.expected);
        EXPECT_EQ(text(sharer), r.start) << "copy on write";
    }
}

TEST(StrOpsBytes, appending_grows_past_many_block_sizes)
{
    str s;
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        char c = static_cast<char>('a' + i % 26);
        s += c;
        expected += c;
    }
    EXPECT_EQ(text(s), expected);
    str doubled = s;
    doubled += doubled;
    EXPECT_EQ(text(doubled), expected + expected);
    EXPECT_EQ(text(s), expected);
}

TEST(StrOpsBytes, writes_through_a_view_leave_the_source)
{
    str s("abcdef");
    str v = s.substr(1, 2);
    v.set_character(0, 'X');
    v += 'Y';
    EXPECT_EQ(text(v), "XcY");
    EXPECT_EQ(text(s), "abcdef");
    EXPECT_EQ(s.count_references(), 1);
}

TEST(StrOpsBytes, concatenation)
{
    struct row {
        std::string a, b;
    };
    row const rows[] = {
        {"ab", "cd"},
        {"", ""},
        {"a", ""},
        {"", "b"},
        {"a\0"s, "\0b"s},
    };
    for (row const& r : rows) {
        SCOPED_TRACE("'" + r.a + "' + '" + r.b + "'");
        str a = make(r.a), b = make(r.b);
        str c = a + b;
        EXPECT_EQ(text(c), r.a + r.b);
        EXPECT_EQ(text(a), r.a);
        EXPECT_EQ(text(b), r.b);
        if (r.a.empty() && r.b.empty()) {
            EXPECT_EQ(c.buffer_size(), 0);
        }
    }
}

// ---- hexadecimal text ----------------------------------------------------------------------------

TEST(StrOpsHex, hexnumber)
{
    struct row {
        unsigned int v;
        int digits;
        char const* expected;
    };
    row const rows[] = {
        {0u, 0, "0"},
        {0xABu, 0, "AB"},
        {0xDEADBEEFu, 0, "DEADBEEF"},
        {0u, 4, "0000"},
        {0xABu, 4, "00AB"},
        {0x9ABCDu, 4, "ABCD"},
        {10u, 4, "000A"},
        {0xFu, 1, "F"},
        {0xABCu, 2, "BC"},
        {0xABu, 8, "000000AB"},
        {0xDEADBEEFu, 8, "DEADBEEF"},
        {0xABu, 10, "00000000AB"},
        {0xDEADBEEFu, 10, "00DEADBEEF"},
        // eight zeros and one digit are all there is
        {1u, 10, "000000001"},
        {0xABu, -1, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.v) + " digits " + std::to_string(r.digits));
        EXPECT_EQ(text(hexnumber(r.v, r.digits)), r.expected);
    }
}

} // namespace
