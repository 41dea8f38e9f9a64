#include "foundation/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

str S(std::string const& s)
{
    return str(reinterpret_cast<unsigned char const*>(s.data()), static_cast<int>(s.size()));
}

std::string B(str const& s)
{
    return std::string(reinterpret_cast<char const*>(s.bytes()), static_cast<std::size_t>(s.length()));
}

// The set is usable in constant expressions, so `token` needs no start-up code.
static_assert(charset("ab").contains('a'));
static_assert(!charset("ab").contains('c'));

TEST(ParseQuoteState, transitions)
{
    struct row {
        state from;
        char c;
        state to;
    };
    row const rows[] = {
        {quote_plain, '"', quote_open},
        {quote_plain, '\\', quote_escape},
        {quote_plain, 'x', quote_plain},
        {quote_plain, ',', quote_plain},
        {quote_open, '"', quote_plain},
        {quote_open, '\\', quote_open_escape},
        {quote_open, ',', quote_open},
        {quote_escape, '"', quote_plain},
        {quote_escape, '\\', quote_plain},
        {quote_escape, ',', quote_plain},
        {quote_open_escape, '"', quote_open},
        {quote_open_escape, '\\', quote_open},
        {quote_open_escape, ',', quote_open},
    };
    for (auto const& r : rows) {
        state s = r.from;
        quote_state_machine(s, r.c);
        EXPECT_EQ(s, r.to) << "from " << r.from << " with '" << r.c << "'";
    }
}

TEST(ParseCharset, holds_exactly_the_bytes_given)
{
    charset const set("az\x01\x7f\x80\xff");
    for (int b = 0; b < 256; ++b) {
        bool const want = b == 'a' || b == 'z' || b == 0x01 || b == 0x7F || b == 0x80 || b == 0xFF;
        EXPECT_EQ(set.contains(static_cast<char>(b)), want) << "byte " << b;
    }
    charset const none("");
    for (int b = 0; b < 256; ++b)
        EXPECT_FALSE(none.contains(static_cast<char>(b))) << "byte " << b;
}

TEST(ParseCharset, token_characters)
{
    std::string const members = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-.!%*_+`'~";
    for (char c : members)
        EXPECT_TRUE(token.contains(c)) << "'" << c << "'";
    char const non_members[] = {' ', '\t', '\r', '\n', '"', '(', ')', '<', '>', '@', ',', ';', ':', '\\', '/', '[', ']',
        '?', '=', '{', '}', '#', '$', '&', '^', '|', '\0', static_cast<char>(0x80), static_cast<char>(0xFF)};
    for (char c : non_members)
        EXPECT_FALSE(token.contains(c)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    int count = 0;
    for (int b = 0; b < 256; ++b)
        count += token.contains(static_cast<char>(b));
    EXPECT_EQ(count, static_cast<int>(members.size()));
}

TEST(ParseIsToken, table)
{
    struct row {
        std::string s;
        bool want;
    };
    row const rows[] = {
        {"INVITE", true},
        {"a.b-c", true},
        {"", true},
        {"z9!%*_+`'~", true},
        {"a b", false},
        {"a=b", false},
        {"a\"", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(is_token(S(r.s)), r.want) << "'" << r.s << "'";
}

TEST(ParseQuote, quote_escapes_only_quotes_and_backslashes)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"abc", "\"abc\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"a\nb\xe9", "\"a\nb\xe9\""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(quote(S(r.in))), r.want) << "'" << r.in << "'";
}

TEST(ParseQuote, quoted_string_escapes_controls_high_bytes_quotes_and_backslashes)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"a\"b", "\"a\\\"b\""},
        {"\n", "\"\\\n\""},
        {"", "\"\""},
        {"plain text ~", "\"plain text ~\""},
        {"a\\b", "\"a\\\\b\""},
        {std::string("\0", 1), std::string("\"\\\0\"", 4)},
        {"\x1f", "\"\\\x1f\""},
        {"\x7f", "\"\\\x7f\""},
        {"\xc3\xa9", "\"\\\xc3\\\xa9\""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(quoted_string(S(r.in))), r.want) << "'" << r.in << "'";
}

TEST(ParseUnquote, table)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"\"abc\"def", "abc"},
        {"\"abc", "abc"},
        {"xabc", "abc"},
        {"\"a\\\"b\"", "a\"b"},
        {"\"a\\b\"", "a\\b"},
        {"\"ab\\\"", "ab\""},
        // Only a double quote is escaped: the first backslash stays, the
        // second one escapes the quote.
        {"\"a\\\\\"b", "a\\\"b"},
        {"", ""},
        {"\"", ""},
        {"\"\"", ""},
        {"\"\"abc", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(unquote(S(r.in))), r.want) << "'" << r.in << "'";
}

TEST(ParseListElement, by_index)
{
    struct row {
        std::string list;
        int n;
        char sep;
        std::string want;
    };
    row const rows[] = {
        {"a,\"b,c\",d", 0, ',', "a"},
        {"a,\"b,c\",d", 1, ',', "\"b,c\""},
        {"a,\"b,c\",d", 2, ',', "d"},
        {"a,\"b,c\",d", 3, ',', ""},
        {"a,\"b,c\",d", -1, ',', ""},
        // A backslash outside quotes does not protect the separator.
        {"a\\,b", 0, ',', "a\\"},
        {"a\\,b", 1, ',', "b"},
        // ... but it keeps a double quote from opening a quoted string.
        {"x\\\"y,z", 1, ',', "z"},
        // An escaped quote inside quotes does not close them.
        {"a;\"b\\\";c\";d", 1, ';', "\"b\\\";c\""},
        {"a;\"b\\\";c\";d", 2, ';', "d"},
        {" a , b ", 0, ',', "a"},
        {" a , b ", 1, ',', "b"},
        {"a;\r\n\tb\r\n", 1, ';', "b"},
        {"a,,b", 1, ',', ""},
        {"a,,b", 2, ',', "b"},
        {"a, ,b", 1, ',', ""},
        {"", 0, ',', ""},
        {"", 1, ',', ""},
        {"abc", 0, ',', "abc"},
        {"a,b", 0, ';', "a,b"},
        // An unclosed quote never ends its element.
        {"a,\"b,c", 0, ',', "a"},
        {"a,\"b,c", 1, ',', ""},
        {"a,\"b,c", 2, ',', ""},
        // An escape at the very end still lets the list end.
        {"a,b\\", 1, ',', "b\\"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(get_list_element(S(r.list), r.n, r.sep)), r.want) << "'" << r.list << "' element " << r.n;
}

TEST(ParseListElement, by_name)
{
    struct row {
        std::string list, name;
        char sep;
        std::string want;
    };
    std::string const digest = "realm=\"x\", nonce=\"a\\\"b\", qop=auth";
    row const rows[] = {
        {digest, "nonce", ',', "a\"b"},
        {digest, "QOP", ',', "auth"},
        {digest, "realm", ',', "x"},
        {digest, "Realm", ',', "x"},
        {digest, "opaque", ',', ""},
        {digest, "", ',', ""},
        // An element without "=" keeps the name before it.
        {"x=1;lr;y=2", "lr", ';', ""},
        {"x=1;lr;y=2", "x", ';', "1"},
        {"x=1;lr;y=2", "y", ';', "2"},
        {"lr;x=1", "lr", ';', ""},
        // The last "=" divides name from value.
        {"a=b=c", "a", ';', ""},
        {"a=b=c", "a=b", ';', "c"},
        {" a = 1 ; b = \"2;3\" ; c=4", "a", ';', "1"},
        {" a = 1 ; b = \"2;3\" ; c=4", "b", ';', "2;3"},
        {" a = 1 ; b = \"2;3\" ; c=4", "c", ';', "4"},
        // The "=" inside quotes is content.
        {"a=\"p=q\";b=2", "a", ';', "p=q"},
        // An unclosed quote hides every element after it.
        {"a=\"open;b=2", "b", ';', ""},
        {"a=\"open;b=2", "a", ';', ""},
        {"a=\"x\"y;b=2", "a", ';', "x"},
        {"a=;b=2", "a", ';', ""},
        {"a=\"\";b=2", "a", ';', ""},
        {"Tag=abc", "tag", ';', "abc"},
        {"", "a", ';', ""},
        // The value is unquoted only when it starts with a double quote.
        {"a=x\"y\"", "a", ';', "x\"y\""},
        {"a=\t\"q\" ", "a", ';', "q"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(get_list_element(S(r.list), S(r.name), r.sep)), r.want)
            << "'" << r.list << "' name '" << r.name << "'";
}

// Header parsing runs on every message: elements and plain unquoted values
// must be views of the list, not copies.
TEST(ParseListElement, results_share_the_list_block)
{
    str const list("a=1, b=\"two\", c");
    ASSERT_EQ(list.count_references(), 1);
    {
        str const e = get_list_element(list, 2, ',');
        EXPECT_EQ(B(e), "c");
        EXPECT_EQ(list.count_references(), 2);
    }
    {
        str const v = get_list_element(list, S("b"), ',');
        EXPECT_EQ(B(v), "two");
        EXPECT_EQ(list.count_references(), 2);
    }
    EXPECT_EQ(list.count_references(), 1);
    str const quoted("\"abc\"def");
    str const u = unquote(quoted);
    EXPECT_EQ(B(u), "abc");
    EXPECT_EQ(quoted.count_references(), 2);
}

} // namespace

TEST(ParseMediaType, PartBeforeTheFirstSemicolonTrimmedInLowerCase)
{
    struct row {
        char const* content_type;
        char const* media_type;
    } const rows[] = {
        {"x-pbx-config", "x-pbx-config"},
        {"X-PBX-Config;x=1", "x-pbx-config"},
        {" \tText/Plain ; charset=utf-8", "text/plain"},
        {"\r\napplication/x-buttons\r\n", "application/x-buttons"},
        {";x-pbx-config", ""},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(B(media_type_of(str(r.content_type))), r.media_type) << r.content_type;
}
