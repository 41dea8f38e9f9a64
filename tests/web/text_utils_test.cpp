#include <map>
#include <string>

#include <gtest/gtest.h>

#include "web/text_utils.h"
#include "db/config.h"

namespace {

std::string text_utils_s(str const& v) { return std::string(v.cbuffer() ? v.cbuffer() : "", size_t(v.length())); }
str text_utils_S(std::string const& v) { return str(v.data(), int(v.size())); }

TEST(Csv, SeparatorDetection)
{
    struct row {
        std::string text;
        char sep;
    };
    row const rows[] = {
        {"", ';'},
        {"a\tb;c", '\t'},
        {"a,b\tc", ','},
        {"abc;d", ';'},
        {"abc\nd,e", ';'},        // the first line has none
        {"abc", ';'},
        {"\"a\",b", ','},         // after the closing quote
        {"\"a\"\tb", '\t'},
        {"\"a\"x,b", ';'},        // a byte other than a separator after the quote
        {"\"a\\\",b\";c", ';'},   // an escaped quote does not close
        {"\"ab\ncd\",e", ';'},    // a line feed inside before any closing quote
        {"\"abcd", ';'},
    };
    for (row const& r : rows)
        EXPECT_EQ(get_csv_seperator(text_utils_S(r.text)), r.sep) << r.text;
}

TEST(Csv, LinesAndCells)
{
    struct row {
        std::string text;
        char sep;
        std::vector<std::vector<std::string>> lines;
    };
    row const rows[] = {
        {"a;b\nc;d", ';', {{"a", "b"}, {"c", "d"}}},
        {"a;b\r\n\r\nc", ';', {{"a", "b"}, {}, {"c"}}},
        {"a;b", '\t', {{"a;b"}}},                               // another separator is text
        {"a,b", '\t', {{"a,b"}}},
        {"\"x\"y;z", ';', {{"x", "z"}}},                        // bytes after the closing quote dropped
        {"\"a\"\"b\";c", ';', {{"a\"b", "c"}}},                 // doubled quote
        {"\"line\none\";2\nnext", ';', {{"line\none", "2"}, {"next"}}}, // line feed inside quotes
        {"\"open;end", ';', {{"open;end"}}},                    // no closing quote
        {" a ; b", ';', {{" a ", " b"}}},                       // no stripping
        {"a;;b", ';', {{"a", "", "b"}}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        str text = text_utils_S(r.text);
        std::vector<std::vector<std::string>> got;
        while (!text.empty()) {
            str line = get_csv_line(text, r.sep);
            std::vector<std::string> cells;
            while (!line.empty())
                cells.push_back(text_utils_s(get_csv_cell(line, r.sep)));
            got.push_back(cells);
        }
        EXPECT_EQ(got, r.lines);
    }
}

// What get_csv_value writes, get_csv_line and get_csv_cell read back.
TEST(Csv, ValuesRoundTrip)
{
    std::string const values[] = {"plain", "", "with;semi", "tab\there", "quote\"inside", "\"", "two\nlines",
        "cr\r\nlf", "comma,", "trailing ", "\"\"\""};
    for (char sep : {';', ',', '\t'}) {
        std::string text;
        for (std::string const& v : values)
            text += (text.empty() ? "" : std::string(1, sep)) + text_utils_s(get_csv_value(text_utils_S(v), sep));
        text += "\nnext";
        str all = text_utils_S(text);
        str line = get_csv_line(all, sep);
        for (std::string const& v : values)
            EXPECT_EQ(text_utils_s(get_csv_cell(line, sep)), v) << "sep " << int(sep);
        EXPECT_TRUE(line.empty());
        EXPECT_EQ(text_utils_s(all), "next");
    }
    EXPECT_EQ(text_utils_s(get_csv_value(text_utils_S("a;b"), ',')), "a;b");
    EXPECT_EQ(text_utils_s(get_csv_value(text_utils_S("a\"b"), ';')), "\"a\"\"b\"");
}

TEST(Form, ConvertPostBody)
{
    struct row {
        std::string body;
        std::map<std::string, std::string> result;
    };
    row const rows[] = {
        {"A=1&b=%41+c", {{"a", "1"}, {"b", "A c"}}},
        {"name", {}},                                 // no "=": dropped
        {"x=+ padded+", {{"x", "padded"}}},           // stripped
        {"skip?a=1&b=2", {{"a", "1"}, {"b", "2"}}},   // text before "?" skipped
        {"a=1&a=2", {{"a", "2"}}},                    // a later key replaces
        {"a=b=c", {{"b", "c"}}},                      // second "=": the text since the first is the key
        {"a=%4", {{"a", "%4"}}},                      // "%" too near the end stays
        {"a=x%zzy", {{"a", "x y"}}},                  // no hex digits: 32 each, (16 * 32 + 32) & 255 is a blank
        {"a=%4G", {{"a", std::string(1, char((16 * 4 + 32) & 255))}}},
        {"a=%2f%2F", {{"a", "//"}}},
        {"a=", {{"a", ""}}},
        {"=x", {}},
        {"", {}},
    };
    for (row const& r : rows) {
        std::map<str, str> result;
        convert_post_body(text_utils_S(r.body), result);
        std::map<std::string, std::string> got;
        for (auto const& [k, v] : result)
            got[text_utils_s(k)] = text_utils_s(v);
        EXPECT_EQ(got, r.result) << r.body;
    }
}

TEST(Form, UrlDecodeAndEncode)
{
    struct row {
        std::string in, out;
    };
    row const decode[] = {
        {"a=1&b=2", "a:1\nb:2"},
        {"x+y", "x y"},
        {"%41%62", "Ab"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%0a", "\n"},
    };
    for (row const& r : decode)
        EXPECT_EQ(text_utils_s(url_decode(text_utils_S(r.in))), r.out) << r.in;
    row const encode[] = {
        {" /", "+%2f"},
        {"aZ09_.-", "aZ09_.-"},
        {"a&b=c", "a%26b%3dc"},
        {std::string("\xff\x00", 2), "%ff%00"},
        {"\xc3\xa4", "%c3%a4"},
    };
    for (row const& r : encode)
        EXPECT_EQ(text_utils_s(url_encode(text_utils_S(r.in))), r.out) << r.in;
    // Encoding then decoding gives the bytes back (but for "&" and "=",
    // which url_decode turns into lines).
    std::string all;
    for (int c = 0; c < 256; c++)
        if (c != '&' && c != '=')
            all += char(c);
    EXPECT_EQ(text_utils_s(url_decode(url_encode(text_utils_S(all)))), all);
}

TEST(Form, CheckExists2)
{
    std::map<str, str> m {{str("save"), str("1")}, {str("del.x"), str("4")}, {str("empty"), str()}};
    EXPECT_TRUE(check_exists2(m, str("save")));
    EXPECT_TRUE(check_exists2(m, str("del")));
    EXPECT_FALSE(check_exists2(m, str("empty")));
    EXPECT_FALSE(check_exists2(m, str("none")));
}

TEST(Escapes, Table)
{
    struct row {
        str (*f)(str const&);
        char const* name;
        std::string in, out;
    };
    row const rows[] = {
        {get_field_text, "field", "a\"b<c>d&e'f", "a&#34;b&#60;c&#62;d&#38;e&#39;f"},
        {get_field_text, "field", "\" onmouseover=\"x", "&#34; onmouseover=&#34;x"},
        {get_html_text, "html", "  a b", "&nbsp;&nbsp;a b"},
        {get_html_text, "html", "a\r\n b", "a<br>\n&nbsp;b"},
        {get_html_text, "html", "a\n\nb", "a<br>\nb"},     // two LF make one break
        {get_html_text, "html", "a\n\r\nb", "a<br>\n<br>\nb"},
        {get_html_text, "html", "<b>&", "&#60;b&#62;&#38;"},
        {get_html_text, "html", "x\n <y", "x<br>\n&nbsp;&#60;y"},
        // XML has no &nbsp; and cannot carry control characters at all.
        {get_xml_text, "xml", " <b>\"E\" & 'C'</b>", " &lt;b&gt;&quot;E&quot; &amp; &#39;C&#39;&lt;/b&gt;"},
        {get_xml_text, "xml", std::string("a\x01" "b\x1f" "\tc\r\n", 8), "a b \tc\r\n"},
        {get_xml_text, "xml", "]]> <!-- \xc3\xa4", "]]&gt; &lt;!-- \xc3\xa4"},
        {html_quote, "quote", "a\"b\\c", "a\\\"b\\\\c"},
        {conv_html_str, "conv", "a\"b\\c", "a\\\"b\\c"},
        {get_javascript_text, "js", "a\"b'c", "a\\042b\\047c"},
        {get_javascript_text, "js", "</script>", "\\074/script\\076"},
        {get_javascript_text, "js", "a&\n\t", "a\\046\\012\\011"},
        // A backslash left alone would swallow the closing quote.
        {get_javascript_text, "js", "x\\", "x\\134"},
        {get_javascript_text, "js", "\xc3\xa4", "\xc3\xa4"},
    };
    for (row const& r : rows)
        EXPECT_EQ(text_utils_s(r.f(text_utils_S(r.in))), r.out) << r.name << ": " << r.in;
    EXPECT_EQ(text_utils_s(hexchar(0)), "&#0;");
    EXPECT_EQ(text_utils_s(hexchar(255)), "&#255;");
    EXPECT_EQ(text_utils_s(javascript_character(255)), "\\377");
    EXPECT_EQ(text_utils_s(javascript_character(0)), "\\000");
}

TEST(Keypad, Representation)
{
    struct row {
        std::string in, out;
    };
    row const rows[] = {
        {"Joe 2", "56300"},
        {"abcdefghijklmnopqrstuvwxyz", "22233344455566677778889999"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "22233344455566677778889999"},
        {"-.@\xc3\xa4", "00000"},
        {"", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(text_utils_s(key_representation(text_utils_S(r.in))), r.out) << r.in;
}

// The domain's formatting is the accounts' affair: a stand-in shows what
// it was handed.
TEST(Purify, HandsOnlyCleanNumbersToTheDomainFormatting)
{
    auto const saved = global_number_hook;
    global_number_hook = [](int domain, str const& number) {
        return str::sprintf("G%d:%s", str::arg_int(domain), str::arg_str(number));
    };
    struct row {
        std::string in, out;
    };
    row const rows[] = {
        {"(0212) 555-98 76", "G7:02125559876"},
        {"+49 30 98 76 54", "G7:+49309876 54"},
        {"1/2.3", "G7:123"},
        {"- ()", "G7:"},  // only separators: the empty number
        {"12+3", "12+3"}, // "+" later than first: unchanged
        {"*21", "*21"},
        {"alice", "alice"},
        {"555-CALL", "555-CALL"},
        {"sip:1@x", "sip:1@x"},
    };
    for (row const& r : rows) {
        std::string out;
        for (char c : r.out)
            if (c != ' ')
                out += c;
        EXPECT_EQ(text_utils_s(purify_telnumber_input(7, text_utils_S(r.in))), out) << r.in;
    }
    global_number_hook = saved;
}

}
