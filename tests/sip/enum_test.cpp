#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "foundation/trace.h"
#include "sip/enum.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"

namespace {

str s(std::string const& v) { return str(v.data(), int(v.size())); }
std::string text_of(str const& v) { return test_text::text(v); }

struct match_row {
    char const* text;
    char const* pattern;
    bool insensitive;
    char const* expected;
};

TEST(EnumMatcher, SearchResults)
{
    match_row const rows[] = {
        // shortest repeat: stops at the first place the rest matches
        {"1200", "[0-9]+0", false, "120"},
        {"aXbYb", "a.*b", false, "aXb"},
        // the last unit of a pattern repeats as often as it may
        {"xxxx", "x{2,3}", false, "xxx"},
        // units after a group are not part of the group's look-ahead
        {"aXbYb", "(.*)b", false, ""},
        // first alternative wins; empty alternatives never match
        {"ab", "a|ab", false, "a"},
        {"ab", "|b", false, "b"},
        {"b", "a|", false, ""},
        {"xbac", "(a|b)+c", false, "bac"},
        {"b", "(a)?(b)", false, "b"},
        // a group may match the empty text, repeated or not
        {"b", "^(a*)b", false, "b"},
        {"0", "^0([0-9]*)$", false, "0"},
        {"+49", "^\\+49([0-9]*)$", false, "+49"},
        {"ab", "a()b", false, "ab"},
        {"x", "(a|)x", false, "x"},
        {"ax", "(|a)x", false, "ax"},
        {"b", "(a*)+b", false, "b"},
        {"b", "(a*){3}b", false, "b"},
        {"aab", "(a*)*b", false, "aab"},
        {"0301", "^(0)", false, "0"},
        // anchors: start/end cells, or the bytes '^' and '$'
        {"abc", "^abc$", false, "abc"},
        {"xabc", "^abc", false, ""},
        {"abcx", "abc$", false, ""},
        {"a^b$", "a^b$", false, "a^b$"},
        {"", "^$", false, ""},
        {"", ".*", false, ""},
        {"", "", false, ""},
        {"abc", "", false, ""},
        // case folding: bracket expressions, literals and escaped letters
        {"Q", "[a-z]", true, "Q"},
        {"Q", "[a-z]", false, ""},
        {"Q", "q", true, "Q"},
        {"Q", "q", false, ""},
        {"q", "[A-Z]", true, "q"},
        {"SIP:Ab", "^sip:aB$", true, "SIP:Ab"},
        {"D", "\\d", true, "D"},
        {"@", "`", true, ""},
        {"[", "{", true, ""},
        // no classes: \d is the letter d
        {"d", "\\d", false, "d"},
        {"5", "\\d", false, ""},
        {"a.b", "a\\.b", false, "a.b"},
        {"axb", "a\\.b", false, ""},
        // bracket closing rule and members
        {"]", "[]a]", false, "]"},
        {"b", "[^]a]", false, "b"},
        {"]", "[^]a]", false, ""},
        {"-", "[-a]", false, "-"},
        {"-", "[a-]", false, "-"},
        {"b", "[a\\-c]", false, "b"},
        {"|", "[|]", false, "|"},
        {"x]", "[\\]]", false, ""},
        // signed bytes: 0x80..0xFF sort below 0x00..0x7F
        {"\xf5", "[\xf0-0]", false, "\xf5"},
        {"(", "[\xf0-0]", false, "("},
        {"a", "[\xf0-0]", false, ""},
        {"5", "[0-\xf0]", false, ""},
        // multipliers
        {"aaa", "a{2}", false, "aa"},
        {"aab", "a{,2}b", false, "aab"},
        {"aaaa", "a{2,}", false, "aaaa"},
        {"aaaa", "a{2,0}", false, "aa"},
        {"aaaa", "a{ 3 }", false, "aaa"},
        {"a", "a{2}", false, ""},
        {"a{", "a{", false, "a{"},
        {"x{y", "{", false, "{"},
        {"aa*", "a**", false, "aa*"},
        {"+a", "+a", false, "+a"},
        {"a?", "a??", false, "a?"},
        {"aaa", "a{2}{", false, ""},
        {"aa{", "a{2}{", false, "aa{"},
        {"a)", "a)", false, "a)"},
        // malformed units: no match
        {"a[", "a[", false, ""},
        {"(a", "(a", false, ""},
        {"a", "(a", false, ""},
        {"a", "a|b[", false, "a"},
        {"a", "b[|a", false, ""},
        {"a", "([)a]", false, ""},
        {"a", "(\\()", false, ""},
        {"(", "(\\()", false, ""},
        {")a", "([)]a)", false, ")a"},
        {"a)", "([)]a)", false, ""},
        // a trailing backslash stands for the zero byte
        {"a", "a\\", false, ""},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(text_of(ere_match(s(r.text), s(r.pattern), r.insensitive)), r.expected)
            << "text '" << r.text << "' pattern '" << r.pattern << "'";
    }
}

TEST(EnumMatcher, ZeroBytes)
{
    // "[\]]" is a set holding the zero byte, then a literal ']'
    EXPECT_EQ(text_of(ere_match(s(std::string("x\0]", 3)), s("[\\]]"), false)), std::string("\0]", 2));
    EXPECT_EQ(text_of(ere_match(s(std::string("a\0", 2)), s("a\\"), false)), std::string("a\0", 2));
    EXPECT_EQ(text_of(ere_match(s(std::string("\0", 1)), s("."), false)), std::string("\0", 1));
}

TEST(EnumMatcher, Units)
{
    struct row {
        char const* pattern;
        char const* unit;
    } const rows[] = {
        {"abc", "a"},
        {"\\d+", "\\d"},
        {"\\", "\\"},
        {"[a-z]+", "[a-z]"},
        {"[]]x]", "[]]"},
        {"[^]]x]", "[^]]"},
        {"[^]", ""},
        {"[]", ""},
        {"[", ""},
        {"(a(b)c)d", "(a(b)c)"},
        {"([)])x", "([)])"},
        {"(\\))x)", "(\\)"},
        {"([)x", ""},
        {"((a)", ""},
        {")", ")"},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text_of(get_unit(s(r.pattern))), r.unit) << r.pattern;
}

TEST(EnumMatcher, Multipliers)
{
    struct row {
        char const* rest;
        char const* multiplier;
        int minimum, maximum;
    } const rows[] = {
        {"", "", 1, 1},
        {"x", "", 1, 1},
        {"?x", "?", 0, 1},
        {"*", "*", 0, 2147483647},
        {"+", "+", 1, 2147483647},
        {"{3}", "{3}", 3, 3},
        {"{3,}", "{3,}", 3, 2147483647},
        {"{2,5}x}", "{2,5}", 2, 5},
        {"{2,0}", "{2,0}", 2, 2},
        {"{2,-4}", "{2,-4}", 2, 2},
        {"{,4}", "{,4}", 0, 4},
        {"{,}", "{,}", 0, 2147483647},
        {"{}", "{}", 0, 0},
        {"{ +7 , 9}", "{ +7 , 9}", 7, 9},
        {"{x|y}", "{x|y}", 0, 0},
        {"{3", "", 1, 1},
    };
    for (auto const& r : rows) {
        str m = ere_get_multiplier(s(r.rest));
        EXPECT_EQ(text_of(m), r.multiplier) << r.rest;
        int minimum = -99, maximum = -99;
        get_times(m, minimum, maximum);
        EXPECT_EQ(minimum, r.minimum) << r.rest;
        EXPECT_EQ(maximum, r.maximum) << r.rest;
    }
}

TEST(EnumMatcher, Brackets)
{
    struct row {
        unsigned char byte;
        char const* set;
        bool flag;
        bool accepted;
    } const rows[] = {
        {'b', "[a-c]", false, true},
        {'d', "[a-c]", false, false},
        {'d', "[^a-c]", false, true},
        {'B', "[a-c]", true, true},
        {'b', "[A-C]", true, true},
        {'B', "[a-c]", false, false},
        {'-', "[a-]", false, true},
        {'-', "[-a]", false, true},
        {'b', "[a\\-c]", false, true},
        {'\\', "[\\\\]", false, true},
        {0, "[\\]", false, true},
        {0x90, "[\x80-a]", false, true},
        {'0', "[\x80-a]", false, true},
        {'b', "[\x80-a]", false, false},
        {'^', "[x^]", false, true},
        {'^', "[^^]", false, false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(match_bracket(r.byte, s(r.set), r.flag), r.accepted) << r.set << " " << int(r.byte);
    EXPECT_EQ(case_insensitive('Q', true), 'q');
    EXPECT_EQ(case_insensitive('Q', false), 'Q');
    EXPECT_EQ(case_insensitive(0xC4, true), 0xC4);
}

TEST(EnumMatcher, MarkedText)
{
    str text = s("abc");
    // cells: 0 start, 1..3 bytes, 4 end
    EXPECT_EQ(text_of(conv_ascii(text, 0, 5)), "abc");
    EXPECT_EQ(text_of(conv_ascii(text, 2, 4)), "bc");
    EXPECT_EQ(text_of(conv_ascii(text, 0, 1)), "");
    EXPECT_EQ(text_of(conv_ascii(text, 4, 5)), "");
}

TEST(EnumRules, Split)
{
    struct row {
        char const* rule;
        char const* regexp;
        char const* replacement;
        char const* flags;
    } const rows[] = {
        {"!^(.*)$!sip:\\1@x!", "^(.*)$", "sip:\\1@x", ""},
        {"!a!b!i", "a", "b", "i"},
        {"/a/b/i/junk/more", "a", "b", "i"},
        {"!a!", "a", "", ""},
        {"!a", "a", "", ""},
        {"", "", "", ""},
        {"!a\\!b!c!", "a\\", "b", "c"},
    };
    for (auto const& r : rows) {
        str e, p, f;
        parse_input(s(r.rule), e, p, f);
        EXPECT_EQ(text_of(e), r.regexp) << r.rule;
        EXPECT_EQ(text_of(p), r.replacement) << r.rule;
        EXPECT_EQ(text_of(f), r.flags) << r.rule;
    }
}

TEST(EnumRules, Results)
{
    naptr_variables variables;
    variables['p'] = s("+49");
    variables['d'] = s("pbx.example.com");
    variables['r'] = s("R!");
    struct row {
        char const* text;
        char const* rule;
        char const* expected;
    } const rows[] = {
        {"4930123", "!^(.*)$!sip:\\1@example.com!", "sip:4930123@example.com"},
        // the optional '+' is not taken: the rest already matches at the start
        {"+4930123", "!^\\+?(.*)$!sip:\\1@example.com!", "sip:+4930123@example.com"},
        {"+4930123", "!^\\+(.*)$!sip:\\1@example.com!", "sip:4930123@example.com"},
        {"0301234", "!^0(.*)!\\p\\1@\\d!", "+49301234@pbx.example.com"},
        {"12", "!^([0-9])([0-9])!\\2\\1\\9!", "21"},
        {"b", "!(a)?(b)!\\1-\\2!", "b-b"},
        // slots are kept across start positions: the failed try at 'a' left slot 1
        {"ab", "!(a)x|b!<\\1>!", "<a>"},
        {"7", "!7!\\0\\\\\\r\\q!", "0\\R!q"},
        {"7", "!7!x\\!", "x"},
        {"ABC", "/^[a-z]+$/ok/i", "ok"},
        {"ABC", "/^[a-z]+$/ok/xiy", "ok"},
        {"ABC", "/^[a-z]+$/ok/I", ""},
        {"ABC", "/^[a-z]+$/ok/", ""},
        {"ABC", "/^ABC$/ok/i", "ok"},
        {"abc", "/^ABC$/ok/i", "ok"},
        {"abc", "/^ABC$/ok/", ""},
        // dial-plan forms: digits and then any digits, none included
        {"0@localhost", "!^0([0-9]*)@.*!sip:0\\1@gw!i", "sip:0@gw"},
        {"0301@localhost", "!^0([0-9]*)@.*!sip:0\\1@gw!i", "sip:0301@gw"},
        {"+49@localhost", "!^\\+49([0-9]*)@.*!sip:\\+49\\1@gw!i", "sip:+49@gw"},
        {"@localhost", "!^(\\+?[0-9]*)@.*!<\\1>!i", "<>"},
        {"", "!.*!x!", ""},
        {"", "!^$!x!", ""},
        {"999", "!^1!x!", ""},
        // without a replacement the rule itself is the expression
        {"x123", "12", "12"},
        {"0301", "^0", "0"},
        {"a!b", "!b", "!b"},
        {"abc", "!b!!", ""},
        // the flags still count when the rule is its own expression
        {"!a!!i", "![A]!!i", "!a!!i"},
        {"!a!!", "![A]!!", ""},
        {"12345", "!^(1)(2)(3)(4)(5)$!\\5\\4\\3\\2\\1!", "54321"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text_of(eval_naptr_enum(s(r.text), s(r.rule), variables)), r.expected)
            << "text '" << r.text << "' rule '" << r.rule << "'";
    EXPECT_EQ(text_of(eval_naptr_enum(s("7"), s("!7!\\r!"))), "r");
    EXPECT_EQ(text_of(eval_naptr_enum(s("x123"), s("12"))), "12");
}

TEST(EnumRules, GroupsBeyondNine)
{
    // groups 10 and on are numbered but not kept
    str rule = s("!(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)!\\9\\1!");
    EXPECT_EQ(text_of(eval_naptr_enum(s("abcdefghijk"), rule)), "ia");
}

TEST(EnumTel, Domains)
{
    struct row {
        char const* number;
        char const* suffix;
        char const* expected;
    } const rows[] = {
        {"+49 (30) 1234", "e164.arpa", "4.3.2.1.0.3.9.4.e164.arpa"},
        {"+49 (30) 1234", "", "4.3.2.1.0.3.9.4."},
        {"1-2.3*#", "x", "3.2.1.x"},
        {"+1 800 FLOWERS", "e164.arpa", ""},
        {"12z", "e164.arpa", ""},
        {"+-() .*#", "e164.arpa", "e164.arpa"},
        {"", "", ""},
        {"1\xe4", "s", "1.s"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text_of(convert_tel_to_enum(s(r.number), s(r.suffix))), r.expected) << r.number;
}

// Patterns from outside must end quickly as no match.
TEST(EnumHostile, EndsAsNoMatch)
{
    std::string deep = std::string(5000, '(') + "a" + std::string(5000, ')');
    std::string chain;
    for (int i = 0; i < 500; i++)
        chain += "a*";
    chain += "b";
    std::string blowup = "(";
    for (int i = 0; i < 12; i++)
        blowup += ".*";
    blowup += "x)";
    std::string repeated_groups;
    for (int i = 0; i < 30; i++)
        repeated_groups += "(a*)*";
    repeated_groups += "x";
    struct row {
        std::string text;
        std::string pattern;
    } const rows[] = {
        {"a", deep},
        {"a", std::string(20000, '(')},
        {"a", std::string(20000, '[')},
        {"a]", "(" + std::string(20000, '[') + ")"},
        {"aaaab", chain},
        {std::string(60, 'a') + "b", blowup},
        {std::string(60, 'a'), repeated_groups},
        {"aaa", "a{2147483647}"},
        {"aaa", "a{99999999999999999999}"},
        {"aaa", "(a){2147483647,}"},
        {"[[[", "[[["},
        {"a", "(]"},
        {"a", "[^]"},
        {"a", ")("},
    };
    for (auto const& r : rows) {
        // CPU time, not wall time: a loaded machine must not fail the test.
        std::clock_t const start = std::clock();
        EXPECT_EQ(text_of(ere_match(s(r.text), s(r.pattern), false)), "") << r.pattern.substr(0, 40);
        EXPECT_EQ(text_of(eval_naptr_enum(s(r.text), s("!" + r.pattern + "!x!"))), "") << r.pattern.substr(0, 40);
        double const ms = 1000.0 * double(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_LT(ms, 2000) << r.pattern.substr(0, 40);
    }
}

// A caller that must not fail open tells a pattern too costly to decide
// from one that does not match.
TEST(EnumHostile, UndecidedIsToldApart)
{
    std::string blowup = "^0900(";
    for (int i = 0; i < 14; i++)
        blowup += ".*";
    blowup += "#)";
    struct row {
        std::string text;
        std::string pattern;
        ere_result expected;
    } const rows[] = {
        {"09001234567@example.com", blowup, ere_result::undecided},
        {"03001234567@example.com", blowup, ere_result::no_match},
        {"a", std::string(20000, '('), ere_result::no_match},
        {"a", "(" + std::string(5000, '(') + "a" + std::string(5001, ')'), ere_result::undecided},
        {"0900@example.com", "^0900([0-9]*)@", ere_result::match},
        {"0900@EXAMPLE.com", "^0900([0-9]*)@example", ere_result::no_match},
    };
    for (auto const& r : rows)
        EXPECT_EQ(int(ere_test(s(r.text), s(r.pattern), false)), int(r.expected)) << r.pattern.substr(0, 40);
    EXPECT_EQ(int(ere_test(s("0900@EXAMPLE.com"), s("^0900([0-9]*)@example"), true)), int(ere_result::match));
}

// The bounds leave room for what real dial plans nest and chain.
TEST(EnumHostile, BoundsAreGenerous)
{
    std::string nested = std::string(40, '(') + "a" + std::string(40, ')');
    std::string chain;
    // a failing chain of k repeated units costs about 2^k look-aheads
    for (int i = 0; i < 14; i++)
        chain += "a*";
    chain += "b";
    EXPECT_EQ(text_of(ere_match(s("xa"), s(nested), false)), "a");
    EXPECT_EQ(text_of(ere_match(s("xaaaab"), s(chain), false)), "aaaab");
    EXPECT_EQ(text_of(eval_naptr_enum(s("+49 30 12345678"), s("!^\\+([0-9]+) ([0-9]+) ([0-9]+)$!sip:00\\1\\2\\3@\\d!"),
                  naptr_variables {{'d', s("gw.example.com")}})),
        "sip:00493012345678@gw.example.com");
}

// Testing a byte against a bracket set walks the set, so a long set costs
// its length on every test: a hostile pattern stops at the bound after a
// bounded amount of work, not after the set's length times as much.
TEST(EnumHostile, LongBracketSetsCostTheirLength)
{
    test_support::open_test_log("enum fixture");
    auto limit_logged = [] {
        for (auto const& e : test_support::take_log())
            if (e.text.find("exceeds the matcher's limits") != std::string::npos)
                return true;
        return false;
    };
    // A thousand tests of a 4,000-byte set are twice the bound: the search
    // gives up, where a short set finds the match.
    std::string const text = std::string(1000, 'b') + "c";
    EXPECT_EQ(text_of(ere_match(s(text), s("[" + std::string(10, 'x') + "b]*c"), false)), text);
    EXPECT_FALSE(limit_logged());
    EXPECT_EQ(text_of(ere_match(s(text), s("[" + std::string(4000, 'x') + "b]*c"), false)), "");
    EXPECT_TRUE(limit_logged());

    std::string const set = "[" + std::string(4000, 'x') + "b]";
    std::string const hostile(1000, 'b');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(ere_match(s(hostile), s(set + "*c"), false)), "");
    EXPECT_EQ(text_of(eval_naptr_enum(s(hostile), s("!" + set + "+c!x!"))), "");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Near 2 s when a set test counts as one unit of work, a few ms now.
    EXPECT_LT(ms.count(), 1000);
    clear_log();
    log_up = false;

    // What dial plans write still fits: a long set over a whole number.
    std::string digits = "[";
    for (int i = 0; i < 25; i++)
        digits += "x-x0123456789";
    digits += "]";
    EXPECT_EQ(text_of(ere_match(
                  s("+49 30 1234567890123456789"), s("^\\+" + digits + "+ " + digits + "+ (" + digits + "*)$"), false)),
        "+49 30 1234567890123456789");
}

// Many alternatives are a loop, not a recursion: the last one still matches.
TEST(EnumHostile, ManyAlternatives)
{
    std::string pattern;
    for (int i = 0; i < 5000; i++)
        pattern += "x|";
    pattern += "b";
    EXPECT_EQ(text_of(ere_match(s("ab"), s(pattern), false)), "b");
}

} // namespace
