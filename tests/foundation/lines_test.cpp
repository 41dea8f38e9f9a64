#include "foundation/str.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using test_text::make;
using test_text::text;
using test_text::visible;

TEST(LinesStart, first_letter_of_line)
{
    struct row {
        std::string s;
        int n;
        bool fold;
        int expected;
    };
    row const rows[] = {
        {"ab\r\ncd", 1, false, 4},
        {"ab\n\rcd", 1, false, 4},
        {"ab\r\rcd", 1, false, 3}, // CR CR: an empty line 1
        {"ab\r\rcd", 2, false, 4},
        {"ab\n\ncd", 1, false, 3}, // LF LF: an empty line 1
        {"ab\n\ncd", 2, false, 4},
        {"ab\rcd", 1, false, 3},
        {"ab\ncd", 1, false, 3},
        {"ab\r\n\r\ncd", 1, true, 4},
        {"ab\r\n\r\ncd", 2, true, 6},
        {"ab\n\r\n\rcd", 2, false, 6},
        // folding after CR LF only
        {"A: 1\r\n 2\r\nB: 3", 1, true, 10},
        {"A: 1\r\n 2\r\nB: 3", 1, false, 6},
        {"A\r\n\tb\r\nC", 1, true, 7},
        {"A\r\n\tb\r\nC", 1, false, 3},
        {"A\r\n b\r\n c\r\nD", 1, true, 11},
        {"A\n b", 1, true, 2},
        {"A\r b", 1, true, 2},
        {"A\n\r b", 1, true, 3},
        // no such line: the length
        {"ab", 1, false, 2},
        {"ab\r\n", 1, false, 4},
        {"ab\r\n", 2, false, 4},
        {"ab\r\ncd", 5, false, 6},
        {"", 1, false, 0},
        // n <= 0
        {"ab\r\ncd", 0, false, 0},
        {"ab\r\ncd", -1, true, 0},
        {"", 0, false, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(visible(r.s) + " line " + std::to_string(r.n) + (r.fold ? " folded" : ""));
        EXPECT_EQ(make(r.s).first_letter_of_line(r.n, r.fold), r.expected);
    }
}

TEST(LinesStart, first_letter_counts_within_a_view)
{
    str whole("xx\r\nab\r\ncd");
    str v = whole.substr(4);
    EXPECT_EQ(v.first_letter_of_line(1, false), 4);
    // a view that ends inside a line end sees only its own bytes
    EXPECT_EQ(whole.leftstr(3).first_letter_of_line(1, false), 3);
}

TEST(LinesEnd, last_letter_of_line)
{
    struct row {
        std::string s;
        int n;
        bool fold;
        int expected;
    };
    row const rows[] = {
        {"ab\r\ncd", 0, false, 2},
        {"ab\r\ncd", 1, false, 6},
        {"ab\r\n", 0, false, 2},
        {"ab\n\r", 0, false, 2},
        {"\r\nab", 0, false, 0},
        {"", 0, false, 0},
        {"abc", 0, false, 3},
        {"A: 1\r\n 2\r\nB", 0, true, 8},
        {"A: 1\r\n 2\r\nB", 0, false, 4},
        // steps back over every line end byte, past an empty line's own start
        {"ab\r\n\r\ncd", 1, false, 2},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(visible(r.s) + " line " + std::to_string(r.n) + (r.fold ? " folded" : ""));
        EXPECT_EQ(make(r.s).last_letter_of_line(r.n, r.fold), r.expected);
    }
}

TEST(LinesGet, get_line)
{
    struct row {
        std::string s;
        int n;
        std::string expected;
    };
    row const rows[] = {
        {"ab\r\ncd", 0, "ab"},
        {"ab\r\ncd", 1, "cd"},
        {"ab\r\ncd", 2, ""},
        {"ab\r\ncd", 5, ""},
        {"ab\r\ncd", -1, "ab"},
        {"ab\r\n\r\ncd", 1, ""},
        {"ab\r\n\r\ncd", 2, "cd"},
        {"ab\r\rcd", 1, ""},
        {"ab\r\rcd", 2, "cd"},
        {"ab\n\ncd", 1, ""},
        {"ab\n\rcd", 1, "cd"},
        {"ab\n\rcd\n", 1, "cd"},
        {"a\r\n b", 1, " b"}, // no folding
        {"ab\r\n", 0, "ab"},
        {"ab\r\n", 1, ""},
        {"", 0, ""},
        {"\r\n", 0, ""},
        {"\r\nab", 1, "ab"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(visible(r.s) + " line " + std::to_string(r.n));
        str s = make(r.s);
        str line = s.get_line(r.n);
        EXPECT_EQ(text(line), r.expected);
        EXPECT_EQ(text(s), r.s);
    }
}

TEST(LinesGet, get_line_is_a_view)
{
    str s("ab\r\ncd");
    str line = s.get_line(1);
    EXPECT_EQ(text(line), "cd");
    EXPECT_EQ(s.count_references(), 2);
}

TEST(LinesGet, get_first_line_examples)
{
    struct row {
        std::string s, line, rest;
    };
    row const rows[] = {
        {"abc\r\n", "abc", ""},
        {"abc\r\ndef", "abc", "def"},
        {"\r\nabc", "", "abc"},
        {"abc", "abc", ""},
        {"abc\r\n\r\n", "abc", "\r\n"},
        {"abc\n\r\n", "abc", "\n"},
        {"\r\n", "", ""},
        {"", "", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(visible(r.s));
        str s = make(r.s);
        str line = s.get_first_line();
        EXPECT_EQ(text(line), r.line);
        EXPECT_EQ(text(s), r.rest);
    }
}

TEST(LinesGet, get_first_line_consumes_every_line_in_order)
{
    // every kind of line end, empty lines made by CR CR... and LF LF
    str s("a\r\nb\nc\rd\n\re\r\n\r\nf\n\ng\r\n");
    std::vector<std::string> lines;
    for (int guard = 0; !s.empty() && guard < 100; guard++)
        lines.push_back(text(s.get_first_line()));
    EXPECT_EQ(lines, (std::vector<std::string> {"a", "b", "c", "d", "e", "", "f", "", "g"}));
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.get_first_line().empty());
}

TEST(LinesGet, get_first_line_keeps_lines_of_a_shared_text)
{
    str s("one\r\ntwo");
    str original = s;
    str first = s.get_first_line();
    EXPECT_EQ(text(first), "one");
    EXPECT_EQ(text(s), "two");
    EXPECT_EQ(text(original), "one\r\ntwo");
}

TEST(LinesFields, fields_and_rest)
{
    enum op_t { field, rest };
    struct row {
        std::string s;
        op_t op;
        int n;
        bool with_set;
        std::string sep; // the character (first byte) or the set
        std::string expected;
    };
    row const rows[] = {
        {"::a:b", field, 0, false, ":", "a"},
        {"::a:b", field, 1, false, ":", "b"},
        {"::a:b", field, 2, false, ":", ""},
        {"::a:b", rest, 0, false, ":", "a:b"},
        {"GET /x HTTP/1.1", rest, 1, false, " ", "/x HTTP/1.1"},
        {"GET /x HTTP/1.1", rest, 0, false, " ", "GET /x HTTP/1.1"},
        {"GET /x HTTP/1.1", field, 2, false, " ", "HTTP/1.1"},
        {"GET /x HTTP/1.1", field, -1, false, " ", "GET"},
        {"GET /x HTTP/1.1", rest, 3, false, " ", ""},
        {"a   b", field, 1, false, " ", "b"},
        {"   ", field, 0, false, " ", ""},
        {"   ", rest, 0, false, " ", ""},
        {"", field, 0, false, " ", ""},
        {"", rest, 0, false, " ", ""},
        {"a ", field, 1, false, " ", ""},
        {"a:b:", field, 2, false, ":", ""},
        // CR and LF end a field of the character form but do not separate
        {"\r\nx", field, 0, false, " ", ""},
        {"a b\r\nc d", field, 1, false, " ", "b"},
        {"a b\r\nc d", field, 2, false, " ", "d"},
        {"a b\r\nc d", field, 3, false, " ", ""},
        {"a b\r\nc d", rest, 1, false, " ", "b\r\nc d"},
        {"a b\r\nc d", rest, 2, false, " ", "d"},
        {"a \r\nb", field, 1, false, " ", ""}, // a field of length 0
        {"a \r\nb", rest, 1, false, " ", "\r\nb"},
        {"a b \r\n", rest, 1, false, " ", "b \r\n"},
        // the set form
        {"a\r\nb", field, 1, true, " \t\r\n", "b"},
        {"a\r\nb", field, 0, true, " \t\r\n", "a"},
        {"a, b;c", field, 1, true, ", ;", "b"},
        {"a, b;c", field, 2, true, ", ;", "c"},
        {"a, b;c", field, 3, true, ", ;", ""},
        {"a, b;c", rest, 1, true, ", ;", "b;c"},
        {"a\r\nb,c", field, 0, true, ",", "a\r\nb"}, // CR LF not in the set
        {" a b c", rest, 1, true, " \t\r\n", "b c"},
        {";;", field, 0, true, ";", ""},
        {"abc", field, 0, true, "", "abc"},
        {"abc", field, 1, true, "", ""},
        {"a\0b"s, field, 1, true, "\0"s, "b"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE((r.op == field ? "field " : "rest ") + std::to_string(r.n) + " of " + visible(r.s) +
            (r.with_set ? " set '" : " char '") + visible(r.sep) + "'");
        str s = make(r.s);
        str got;
        if (r.with_set) {
            str set = make(r.sep);
            got = r.op == field ? s.get_field(r.n, set) : s.get_rest(r.n, set);
        } else {
            got = r.op == field ? s.get_field(r.n, r.sep[0]) : s.get_rest(r.n, r.sep[0]);
        }
        EXPECT_EQ(text(got), r.expected);
    }
    EXPECT_EQ(text(str("a\r\nb").get_field(1, str::lws)), "b");
}

TEST(LinesFields, a_field_stays_inside_its_view)
{
    str whole("a b c");
    EXPECT_EQ(text(whole.leftstr(3).get_field(1, ' ')), "b");
    EXPECT_TRUE(whole.leftstr(3).get_field(2, ' ').empty());
    EXPECT_EQ(text(whole.leftstr(3).get_rest(1, str(" "))), "b");
}

} // namespace
