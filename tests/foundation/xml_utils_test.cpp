#include "foundation/xml_utils.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using test_text::make;
using test_text::text;
using test_text::visible;

std::vector<std::string> xml_utils_texts(std::vector<str> const& v)
{
    std::vector<std::string> r;
    for (str const& s : v)
        r.push_back(text(s));
    return r;
}

// s lies inside the bytes of whole: a view, not a copy.
bool inside(str const& s, str const& whole)
{
    if (s.empty())
        return true;
    return s.bytes() >= whole.bytes() && s.bytes() + s.length() <= whole.bytes() + whole.length();
}

// Every segment get_segment cuts, until the text is empty.
std::vector<std::string> cut_all(std::string const& input)
{
    str t = make(input);
    std::vector<std::string> r;
    while (!t.empty() && r.size() <= input.size())
        r.push_back(text(xml_tree::get_segment(t)));
    return r;
}

TEST(XmlTreeParse, elements)
{
    struct row {
        std::string input;
        bool document;
        std::string name;
        std::vector<std::string> attributes;
        std::string body;
    };
    row const rows[] = {
        {"<a>text</a>", false, "a", {}, "text"},
        {" \t\r\n<a x=\"1\" y='2'>t</a>\r\n", false, "a", {"x=\"1\"", "y='2'"}, "t"},
        {"<a/>", false, "a", {}, ""},
        {"<a />", false, "a", {}, ""},
        {"<a x=\"1\"/>", false, "a", {"x=\"1\""}, ""},
        {"<a></a>", false, "a", {}, ""},
        {"< a >b</a>", false, "a", {}, "b"},
        {"<a\tx=\"1\"\r\ny=\"2\"\n>v</a>", false, "a", {"x=\"1\"", "y=\"2\""}, "v"},
        {"<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body/></env:Envelope>", false,
            "env:Envelope", {"xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\""}, "<env:Body/>"},
        {"<a x=\"1\" x=\"2\"/>", false, "a", {"x=\"1\"", "x=\"2\""}, ""},
        {"<a t=\"\xc3\xa4\">\xc3\xb6\xff</a>", false, "a", {"t=\"\xc3\xa4\""}, "\xc3\xb6\xff"},
        // the end tag is never compared with the name
        {"<a>x</b>", false, "a", {}, "x"},
        // a declaration in front: nothing without the document flag
        {"<?xml version=\"1.0\"?><a>x</a>", false, "", {}, ""},
        {"<?xml version=\"1.0\"?><a>x</a>", true, "a", {}, "x"},
        {"<!-- c -->\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- d --><a b=\"1\">x</a><c/>", true, "a",
            {"b=\"1\""}, "x"},
        {"<a>x</a>", true, "a", {}, "x"},
        // text before the root is skipped only when a '>' closes it off
        {"junk> <a>x</a>", true, "a", {}, "x"},
        {"junk <a>x</a>", true, "", {}, ""},
        // a second element ends up in the body: it runs to the last '<'
        {"<a>x</a><b>y</b>", false, "a", {}, "x</a><b>y"},
        {"<a>x</a><b>y</b>", true, "a", {}, "x"},
        {"<a/>trailing", false, "a", {}, ""},
        // blanks around '=' make separate chunks
        {"<a x = \"1\">v</a>", false, "a", {"x", "=", "\"1\""}, "v"},
        // apostrophes protect nothing; double quotes protect blanks, '/' and '>'
        {"<a x='p q'>v</a>", false, "a", {"x='p", "q'"}, "v"},
        {"<a x=\"p q/>\">v</a>", false, "a", {"x=\"p q/>\""}, "v"},
        {"<a x='p/q'>v</a>", false, "a", {"x='p"}, "'>v"},
        {"<a x='p>q'>v</a>", false, "a", {"x='p"}, "q'>v"},
        // the dot is not a name byte
        {"<a.b c=\"1\">x</a.b>", false, "a", {".b", "c=\"1\""}, "x"},
        // an unquoted '/' ends the start tag; the body starts two bytes later
        {"<a href=http://h/p>y</a>", false, "a", {"href=http:"}, "h/p>y"},
        // an attribute without a value
        {"<a b>c</a>", false, "a", {"b"}, "c"},
        // a stray '<' inside the body: the body still runs to the last '<'
        {"<a>1 < 2</a>", false, "a", {}, "1 < 2"},
        // CDATA is not understood: the body simply runs to the last '<'
        {"<a><![CDATA[x<y]]></a>", false, "a", {}, "<![CDATA[x<y]]>"},
        // a document type declaration is never closed and swallows the rest
        {"<!DOCTYPE a><a/>", true, "", {}, ""},
        // "->" inside a comment ends it early; the rest is one unclosed segment
        {"<!-- a->b --><x/>", true, "", {}, ""},
        // truncated input
        {"", false, "", {}, ""},
        {"", true, "", {}, ""},
        {" \r\n\t", true, "", {}, ""},
        {"text", false, "", {}, ""},
        {"<", false, "", {}, ""},
        {"<", true, "", {}, ""},
        {"< ", false, "", {}, ""},
        {"<a", false, "a", {}, ""},
        {"<a x", false, "a", {"x"}, ""},
        {"<a x=\"1", false, "a", {"x=\"1"}, ""},
        {"<a>", false, "a", {}, ""},
        {"<a>text", false, "a", {}, ""},
        {"<a>text<", false, "a", {}, "text"},
        {"<a x=\"open>body</a>", false, "a", {"x=\"open>body</a>"}, ""},
        {"<a><b>", true, "a", {}, ""},
        // a start tag without a name still yields its attributes and body
        {"<=v>b</=>", false, "", {"=v"}, "b"},
        {"<>x</>", false, "", {}, "x"},
    };
    for (auto const& r : rows) {
        str const input = make(r.input);
        xml_tree const t(input, r.document);
        std::string const where = visible(r.input) + (r.document ? " (document)" : "");
        EXPECT_EQ(text(t.get_name()), r.name) << where;
        EXPECT_EQ(xml_utils_texts(t.attributes), r.attributes) << where;
        EXPECT_EQ(text(t.get_body()), r.body) << where;
        EXPECT_FALSE(t.indent) << where;
        EXPECT_FALSE(t.has_children) << where;
        // Parsing copies nothing.
        EXPECT_TRUE(inside(t.name, input)) << where;
        EXPECT_TRUE(inside(t.body, input)) << where;
        for (str const& a : t.attributes)
            EXPECT_TRUE(inside(a, input)) << where;
    }
}

TEST(XmlTreeParse, input_is_never_changed)
{
    std::string const raw = "<a x=\"1&amp;2\">b &lt; c</a>";
    str const input = make(raw);
    xml_tree const t(input, false);
    EXPECT_EQ(text(t.get_content()), "b < c");
    EXPECT_EQ(text(t.get_attribute("x")), "1&2");
    EXPECT_EQ(text(input), raw);
}

TEST(XmlTreeParse, attribute_count_is_bounded)
{
    std::string tag = "<a";
    for (int i = 0; i < 5000; i++)
        tag += " x" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    tag += ">body</a>";
    xml_tree const t(make(tag), false);
    EXPECT_EQ(text(t.name), "a");
    ASSERT_EQ(int(t.attributes.size()), xml_tree::max_attributes);
    EXPECT_EQ(text(t.attributes.back()),
        "x" + std::to_string(xml_tree::max_attributes - 1) + "=\"" + std::to_string(xml_tree::max_attributes - 1) +
            "\"");
    // The dropped ones are still scanned over: the body is found.
    EXPECT_EQ(text(t.body), "body");
    EXPECT_EQ(text(t.get_attribute("x7")), "7");
    EXPECT_EQ(text(t.get_attribute("x4999")), "");
}

TEST(XmlTreeAttribute, lookup)
{
    xml_tree const t(make("<e a=\"1\" b='two' c=\"x &amp; y\" d='&lt;p&gt;' e=plain f=\"\" g h = \"9\" a=\"dup\" "
                          "ns:q=\"n\" C=\"upper\" k==\"v\" m=\"p q\" r='s t' u=\"a&quot;b\" w=\"&#60;\"/>"),
        false);
    struct row {
        std::string name;
        std::string expected;
    };
    row const rows[] = {
        {"a", "1"}, // the first of two wins
        {"b", "two"},
        {"c", "x & y"},
        {"d", "<p>"},
        {"e", "plain"},
        {"f", ""},
        {"g", ""},
        {"h", ""}, // blanks around '=' hide the value
        {"ns:q", "n"},
        {"C", "upper"}, // names are case-sensitive
        {"k", "v"},
        {"m", "p q"},
        {"r", "'s"}, // apostrophes do not protect the blank
        {"u", "a\"b"},
        {"w", "&#60;"},
        {"missing", ""},
        {"", ""},
        {"ns", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text(t.get_attribute(make(r.name))), r.expected) << r.name;
}

TEST(XmlTreeAttribute, add_and_read_back)
{
    std::string const values[] = {"", "plain", "a&b", "<x>", "say \"hi\"", "it's", "&amp;", "a\"b&c'd<e>f",
        "\xc3\xa4 \xe2\x82\xac", "line\r\nbreak", "/>"};
    for (auto const& v : values) {
        xml_tree t(false);
        t.set_name("e");
        t.add_attribute("name", make(v));
        str const wire = t.serialize(false);
        xml_tree const back(wire, false);
        EXPECT_EQ(text(back.get_attribute("name")), v) << visible(text(wire));
        EXPECT_EQ(text(back.get_name()), "e") << visible(text(wire));
    }
    xml_tree t(false);
    t.set_name("e");
    t.add_attribute("a", "x&y");
    t.add_attribute("b", "q\"'");
    EXPECT_EQ(xml_utils_texts(t.attributes), (std::vector<std::string> {"a=\"x&amp;y\"", "b=\"q&quot;'\""}));
    EXPECT_EQ(text(t.serialize(false)), "<e a=\"x&amp;y\" b=\"q&quot;'\"/>");
}

TEST(XmlTreeSegment, get_segment)
{
    struct row {
        std::string input;
        std::vector<std::string> segments;
    };
    row const rows[] = {
        {"<a>x</a><b/>", {"<a>x</a>", "<b/>"}},
        {"  <a/>\r\n <b>1</b> tail", {"  <a/>", "\r\n <b>1</b>", " tail"}},
        {"<a><b><c/></b><b>2</b></a><d/>", {"<a><b><c/></b><b>2</b></a>", "<d/>"}},
        {"<a><a></a></a>x", {"<a><a></a></a>", "x"}},
        {"<?xml version=\"1.0\"?><!-- c --><r/>", {"<?xml version=\"1.0\"?>", "<!-- c -->", "<r/>"}},
        {"<!-- a->b --><x/>", {"<!-- a->", "b --><x/>"}},
        {"<a>", {"<a>"}},
        {"text>more", {"text>", "more"}},
        // quotes are not considered
        {"<a x=\"/>\">", {"<a x=\"/>", "\">"}},
        {"</a><b/>", {"</a><b/>"}},
        {"<![CDATA[x]]><b/>", {"<![CDATA[x]]><b/>"}},
        {"<!DOCTYPE a><a/>", {"<!DOCTYPE a><a/>"}},
        {"<<>>", {"<<>>"}},
        {"<", {"<"}},
        {">", {">"}},
        {"", {}},
    };
    for (auto const& r : rows)
        EXPECT_EQ(cut_all(r.input), r.segments) << visible(r.input);
}

// for_each_element reads each piece as get_segment cuts it and a parse of
// the piece as a document reads it: the same names and bodies, in order,
// views of the text. The rows above, elements with attributes and text
// between them, and random texts of the bytes that matter.
TEST(XmlTreeSegment, for_each_element_reads_what_cut_and_parse_read)
{
    using pairs = std::vector<std::pair<std::string, std::string>>;
    auto cut_and_parse = [](str t) {
        pairs r;
        while (!t.empty()) {
            xml_tree const element(xml_tree::get_segment(t), true);
            if (!element.name.empty())
                r.emplace_back(text(element.name), text(element.body));
        }
        return r;
    };
    auto each = [](str const& input) {
        struct seen {
            str const* input;
            pairs r;
            bool views = true;
        } s {&input, {}, true};
        xml_tree::for_each_element(
            input,
            [](void* context, str const& name, str const& body) {
                auto& s = *static_cast<seen*>(context);
                s.r.emplace_back(text(name), text(body));
                s.views = s.views && inside(name, *s.input) && inside(body, *s.input);
            },
            &s);
        EXPECT_TRUE(s.views);
        return s.r;
    };
    std::vector<std::string> inputs = {"<a>x</a><b/>", "  <a/>\r\n <b>1</b> tail", "<a><b><c/></b><b>2</b></a><d/>",
        "<?xml version=\"1.0\"?><!-- c --><r/>", "<!-- a->b --><x/>", "<a>", "text>more", "<a x=\"/>\">",
        "</a><b/>", "<![CDATA[x]]><b/>", "<!DOCTYPE a><a/>", "<<>>", "<", ">", "",
        "<sns:CallID>1@h</sns:CallID> <Found a=\"b c\">true</Found>\r\n<E/><F>&lt;x&gt;</F>x"};
    uint32_t seed = 4711;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    static char const alphabet[] = "<>/?!-\" =a:&\r\nb";
    for (int round = 0; round < 5000; round++) {
        std::string s;
        int const len = int(next() % 40);
        for (int i = 0; i < len; i++)
            s += alphabet[next() % (sizeof alphabet - 1)];
        inputs.push_back(s);
    }
    for (std::string const& in : inputs) {
        str const input = make(in);
        EXPECT_EQ(each(input), cut_and_parse(input)) << visible(in);
    }
    EXPECT_EQ(each(make("<a>1</a><b>2</b>")), (pairs {{"a", "1"}, {"b", "2"}}));
}

TEST(XmlTreeSegment, get_first_segment)
{
    struct row {
        std::string input;
        std::string segment;
        std::string rest;
    };
    row const rows[] = {
        {"<a>x</a><b", "<a>x</a>", "<b"},
        {"<b", "", "<b"},
        {"\r\n<a/>\r\n", "\r\n<a/>", "\r\n"},
        {"<a><b/>", "", "<a><b/>"},
        {"<a>x</a>", "<a>x</a>", ""},
        {"", "", ""},
        {"no element", "", "no element"},
    };
    for (auto const& r : rows) {
        str t = make(r.input);
        EXPECT_EQ(text(xml_tree::get_first_segment(t)), r.segment) << visible(r.input);
        EXPECT_EQ(text(t), r.rest) << visible(r.input);
    }
}

TEST(XmlTreeSegment, children_cut_one_by_one)
{
    str const message = make("<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
                             "<env:Body><Call><CallID>abc@h</CallID>\r\n<From>&quot;A&quot; &lt;sip:a@h&gt;</From>"
                             "<Flags/><Empty></Empty></Call></env:Body></env:Envelope>\r\n");
    xml_tree const root(message, true);
    ASSERT_EQ(text(root.get_name()), "env:Envelope");
    str rest = root.get_body();
    str const first = xml_tree::get_segment(rest);
    xml_tree const body_element(first, false);
    EXPECT_EQ(text(body_element.get_name()), "env:Body");
    EXPECT_EQ(text(rest), "");

    xml_tree const call(body_element.get_body(), false);
    EXPECT_EQ(text(call.get_name()), "Call");
    struct seen {
        std::string name;
        std::string body;
        std::string content;
    };
    std::vector<seen> const expected = {
        {"CallID", "abc@h", "abc@h"},
        {"From", "&quot;A&quot; &lt;sip:a@h&gt;", "\"A\" <sip:a@h>"},
        {"Flags", "", ""},
        {"Empty", "", ""},
    };
    std::vector<seen> got;
    str children = call.get_body();
    while (!children.empty()) {
        xml_tree const child(xml_tree::get_segment(children), false);
        got.push_back({text(child.get_name()), text(child.get_body()), text(child.get_content())});
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].name, expected[i].name) << i;
        EXPECT_EQ(got[i].body, expected[i].body) << i;
        EXPECT_EQ(got[i].content, expected[i].content) << i;
    }
}

TEST(XmlTreeSegment, deep_nesting)
{
    int const depth = 100000;
    std::string doc;
    doc.reserve(size_t(depth) * 7 + 1);
    for (int i = 0; i < depth; i++)
        doc += "<a>";
    doc += "x";
    for (int i = 0; i < depth; i++)
        doc += "</a>";
    str const input = make(doc);

    str t = input;
    EXPECT_EQ(xml_tree::get_segment(t).length(), input.length());
    EXPECT_TRUE(t.empty());

    xml_tree const outer(input, true);
    EXPECT_EQ(text(outer.name), "a");
    EXPECT_EQ(outer.body.length(), input.length() - 7);
    str inner;
    outer.get_subtree("a", inner);
    EXPECT_EQ(inner.length(), input.length() - 14);

    // Only openings: never complete.
    std::string const open(300000, '<');
    str o = make(open);
    EXPECT_EQ(text(xml_tree::get_first_segment(o)), "");
    EXPECT_EQ(o.length(), int(open.size()));
    xml_tree const broken(make(open), true);
    EXPECT_EQ(text(broken.name), "");
    std::string closes;
    for (int i = 0; i < depth; i++)
        closes += "</a>";
    EXPECT_EQ(cut_all(closes).size(), 1u);
}

TEST(XmlTreeEscape, txt2xml)
{
    struct row {
        std::string in;
        std::string out;
    };
    row const rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a'b\"c&d<e>f", "a&apos;b&quot;c&amp;d&lt;e&gt;f"},
        {"&amp;", "&amp;amp;"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"\xc3\xa4\x80\xff", "\xc3\xa4\x80\xff"},
        {"\r\n\t", "\r\n\t"},
        {"x\0y"s, "x\0y"s},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(text(xml_tree::txt2xml(make(r.in))), r.out) << visible(r.in);
        EXPECT_EQ(text(xml_tree::xml2txt(xml_tree::txt2xml(make(r.in)))), r.in) << visible(r.in);
    }
    // Nothing to escape: the same bytes, not a copy.
    str const plain("no specials here");
    EXPECT_EQ(xml_tree::txt2xml(plain).bytes(), plain.bytes());
}

TEST(XmlTreeEscape, xml2txt)
{
    struct row {
        std::string in;
        std::string out;
    };
    row const rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a&apos;b&quot;c&amp;d&lt;e&gt;f", "a'b\"c&d<e>f"},
        {"&aquot;", "\""},
        // one pass: a decoded '&' is not decoded again
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        // numeric, unknown and wrongly cased references stay
        {"&#60;", "&#60;"},
        {"&#x3c;", "&#x3c;"},
        {"&nbsp;", "&nbsp;"},
        {"&AMP;", "&AMP;"},
        {"&ltx;", "&ltx;"},
        {"&aquotx;", "&aquotx;"},
        {"&", "&"},
        {"&&amp;", "&&"},
        {"a & b", "a & b"},
        {"&;", "&;"},
        // the name ends at the end of the text or at a line end, too
        {"&lt", "<"},
        {"x&amp", "x&"},
        {"&lt\r\nz", "<\nz"},
        // leading ';' are skipped when the name is looked for
        {"&;lt;", "<;"},
        {"&quot;&apos;", "\"'"},
        {"\xc3\xa4&amp;\xff", "\xc3\xa4&\xff"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text(xml_tree::xml2txt(make(r.in))), r.out) << visible(r.in);
    str const plain("a; b");
    EXPECT_EQ(xml_tree::xml2txt(plain).bytes(), plain.bytes());
}

TEST(XmlTreeEscape, many_ampersands_stay_linear)
{
    // Would take hours if every '&' rescanned the rest of the text.
    std::string const amps(2000000, '&');
    EXPECT_EQ(text(xml_tree::xml2txt(make(amps))), amps);
    std::string semis = "&" + std::string(1000000, ';');
    EXPECT_EQ(text(xml_tree::xml2txt(make(semis))), semis);
    std::string refs;
    for (int i = 0; i < 200000; i++)
        refs += "&lt;";
    EXPECT_EQ(text(xml_tree::xml2txt(make(refs))), std::string(200000, '<'));
}

TEST(XmlTreeEscape, attribute_values)
{
    struct row {
        std::string value;
        std::string written;
    };
    // & < > " are always escaped; the apostrophe is safe between double quotes.
    row const rows[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a&b", "\"a&amp;b\""},
        {"<x>", "\"&lt;x&gt;\""},
        {"say \"hi\"", "\"say &quot;hi&quot;\""},
        {"it's", "\"it's\""},
        {"&lt;", "\"&amp;lt;\""},
        {"\xc3\xa4", "\"\xc3\xa4\""},
    };
    for (auto const& r : rows) {
        str const written = xml_tree::txt2att(make(r.value));
        EXPECT_EQ(text(written), r.written) << r.value;
        EXPECT_EQ(text(xml_tree::att2txt(written)), r.value) << r.value;
    }

    struct read_row {
        std::string attribute;
        std::string value;
    };
    read_row const reads[] = {
        {"", ""},
        {"\"plain\"", "plain"},
        {"'plain'", "plain"},
        {"\"a&amp;b\"", "a&b"},
        {"'a&lt;b'", "a<b"},
        // older writers left & < > raw unless the value held a double quote
        {"\"R&D\"", "R&D"},
        {"\"a<b>c\"", "a<b>c"},
        {"\"a&aquot;b\"", "a\"b"},
        // unquoted: no decoding
        {"plain", "plain"},
        {"a&amp;b", "a&amp;b"},
        {"\"abc'", "\"abc'"},
        {"\"abc", "\"abc"},
        {"\"", ""},
        {"'", ""},
        {"\"\"", ""},
        {"''", ""},
    };
    for (auto const& r : reads)
        EXPECT_EQ(text(xml_tree::att2txt(make(r.attribute))), r.value) << r.attribute;
}

TEST(XmlTreeEscape, entity_constants)
{
    EXPECT_EQ(text(r_apos), "&apos;");
    EXPECT_EQ(text(r_quot), "&quot;");
    EXPECT_EQ(text(r_amp), "&amp;");
    EXPECT_EQ(text(r_lt), "&lt;");
    EXPECT_EQ(text(r_gt), "&gt;");
}

TEST(XmlTreeSerialize, round_trips)
{
    struct row {
        std::string input;
        bool document;
        bool declaration;
        std::string output;
    };
    std::string const decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    std::string const config = decl +
        "<pbx-config><log_level>5</log_level><log_filename>log-$.txt</log_filename><log_length>100</log_length>"
        "<reboot/><app_footer>A &amp; B &lt;c&gt; &apos;d&apos; &quot;e&quot;\r\nline</app_footer></pbx-config>";
    row const rows[] = {
        {"<a>x</a>", false, false, "<a>x</a>"},
        {"<a x=\"1\" y='2'>b &amp; c</a>", false, false, "<a x=\"1\" y='2'>b &amp; c</a>"},
        {"<a/>", false, false, "<a/>"},
        {"<a x=\"1\"/>", false, false, "<a x=\"1\"/>"},
        {"<ns:Envelope xmlns:ns=\"urn:x\"><ns:Body><M><f>1</f></M></ns:Body></ns:Envelope>", false, false,
            "<ns:Envelope xmlns:ns=\"urn:x\"><ns:Body><M><f>1</f></M></ns:Body></ns:Envelope>"},
        {"<a>\xc3\xa4</a>", false, false, "<a>\xc3\xa4</a>"},
        {config, true, true, config},
        {"<?xml version=\"1.0\"?>\r\n<domain><name>x</name><alias/></domain>", true, false,
            "<domain><name>x</name><alias/></domain>"},
        // normalised forms
        {"<a></a>", false, false, "<a/>"},
        {"<a />", false, false, "<a/>"},
        {" <a\tx=\"1\"\r\n>v</a> ", false, false, "<a x=\"1\">v</a>"},
        {"<a>x</b>", false, false, "<a>x</a>"},
        {"<a>x</a>", false, true, decl + "<a>x</a>"},
        // nothing parsed: nothing written
        {"<?xml version=\"1.0\"?>", false, false, ""},
        {"<?xml version=\"1.0\"?>", false, true, ""},
        {"", true, true, ""},
    };
    for (auto const& r : rows) {
        xml_tree const t(make(r.input), r.document);
        str const out = t.serialize(r.declaration);
        EXPECT_EQ(text(out), r.output) << visible(r.input);
        // What was written reads back to the same element.
        xml_tree const again(out, r.declaration);
        EXPECT_EQ(text(again.name), text(t.name)) << visible(r.input);
        EXPECT_EQ(xml_utils_texts(again.attributes), xml_utils_texts(t.attributes)) << visible(r.input);
        EXPECT_EQ(text(again.body), text(t.body)) << visible(r.input);
    }
}

TEST(XmlTreeSerialize, builds_the_configuration_file)
{
    xml_tree root(false);
    root.set_name("pbx-config");
    root.add_tree(xml_tree(str("log_level"), "5"));
    root.add_tree(xml_tree(str("reboot"), ""));
    root.add_tree(xml_tree(str("app_footer"), "A & B <c> 'd' \"e\""));
    EXPECT_TRUE(root.has_children);
    EXPECT_EQ(text(root.serialize(true)),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<pbx-config><log_level>5</log_level><reboot/>"
        "<app_footer>A &amp; B &lt;c&gt; &apos;d&apos; &quot;e&quot;</app_footer></pbx-config>");

    // And read back the way the reader does it.
    xml_tree const back(root.serialize(true), true);
    EXPECT_EQ(text(back.get_name()), "pbx-config");
    str level = "keep", reboot = "keep", footer, missing = "keep";
    back.get_subelements("log_level", level, "reboot", reboot, "app_footer", footer, "nope", missing);
    EXPECT_EQ(text(level), "5");
    EXPECT_EQ(text(reboot), "");
    EXPECT_EQ(text(footer), "A & B <c> 'd' \"e\"");
    EXPECT_EQ(text(missing), "keep");
}

TEST(XmlTreeSerialize, indented_children)
{
    xml_tree leaf(str("leaf"), "x");
    xml_tree inner(true);
    inner.set_name("inner");
    inner.add_tree(leaf);
    inner.add_tree(xml_tree(str("e"), ""));
    EXPECT_EQ(text(inner.serialize(false)), "<inner>\r\n  <leaf>x</leaf>\r\n  <e/>\r\n</inner>");

    xml_tree root(true);
    root.set_name("root");
    root.add_tree(inner);
    EXPECT_EQ(
        text(root.serialize(false)), "<root>\r\n  <inner>\r\n    <leaf>x</leaf>\r\n    <e/>\r\n  </inner>\r\n</root>");

    // Without indent the child goes in as it is.
    xml_tree flat(false);
    flat.set_name("root");
    flat.add_tree(inner);
    EXPECT_EQ(text(flat.serialize(false)), "<root><inner>\r\n  <leaf>x</leaf>\r\n  <e/>\r\n</inner></root>");

    // A child without a name adds nothing but still counts as children.
    xml_tree none(true);
    none.set_name("n");
    none.add_tree(xml_tree(false));
    EXPECT_TRUE(none.has_children);
    EXPECT_EQ(text(none.serialize(false)), "<n/>");
}

TEST(XmlTreeSerialize, body_and_flags)
{
    xml_tree t(true);
    EXPECT_TRUE(t.indent);
    EXPECT_FALSE(t.has_children);
    EXPECT_EQ(text(t.serialize(false)), "");
    EXPECT_EQ(text(t.serialize(true)), "");

    // No name: nothing, whatever else the tree holds.
    t.add_attribute("a", "1");
    t.add_body("text");
    EXPECT_EQ(text(t.serialize(true)), "");

    t.set_name("t");
    t.add_tree(xml_tree(str("c"), "1"));
    EXPECT_TRUE(t.has_children);
    EXPECT_EQ(text(t.serialize(false)), "<t a=\"1\">text\r\n  <c>1</c>\r\n</t>");
    t.add_body(" & more");
    EXPECT_FALSE(t.has_children);
    EXPECT_EQ(text(t.serialize(false)), "<t a=\"1\">text\r\n  <c>1</c> &amp; more</t>");

    // Appending the body to itself (it has to move to a larger block).
    std::string lts, amps;
    for (int i = 0; i < 300; i++) {
        lts += "&lt;";
        amps += "&amp;lt;";
    }
    xml_tree twice(str("d"), std::string(300, '<').c_str());
    twice.add_body(twice.body);
    EXPECT_EQ(text(twice.body), lts + amps);

    xml_tree const named(str("n"), str("<&>"));
    EXPECT_EQ(text(named.get_body()), "&lt;&amp;&gt;");
    EXPECT_EQ(text(named.get_content()), "<&>");
    EXPECT_TRUE(named.attributes.empty());
    EXPECT_FALSE(named.indent);
    EXPECT_FALSE(named.has_children);
}

TEST(XmlTreeLookup, subtree_and_subelements)
{
    xml_tree const t(make("<r><A>1</A><B x=\"1\">b&amp;c</B> <C><D>d</D></C><A>2</A>\r\n<F/>text-only<E>e</E>"
                          "<G>g</G></r>"),
        false);
    struct row {
        std::string name;
        std::string subtree;
        std::string subelement;
    };
    row const rows[] = {
        {"A", "2", "2"}, // the last occurrence wins
        {"B", "b&amp;c", "b&c"},
        {"C", "<D>d</D>", "<D>d</D>"},
        {"F", "", ""}, // an empty child assigns the empty text
        {"G", "g", "g"},
        // text in front of an element shares its segment and hides it
        {"E", "keep", "keep"},
        {"D", "keep", "keep"}, // only direct children
        {"a", "keep", "keep"}, // names are case-sensitive
        {"missing", "keep", "keep"},
    };
    for (auto const& r : rows) {
        str o = "keep";
        t.get_subtree(make(r.name), o);
        EXPECT_EQ(text(o), r.subtree) << r.name;
        o = "keep";
        t.get_subelements(make(r.name), o);
        EXPECT_EQ(text(o), r.subelement) << r.name;
    }
}

TEST(XmlTreeLookup, several_names_at_once)
{
    xml_tree const t(make("<r><a>1</a><b>2</b><c>3</c><d>4&lt;</d><e>5</e><a>6</a></r>"), false);
    str a, b, c, d, e;
    t.get_subtree("a", a, "b", b, "c", c, "d", d, "e", e);
    EXPECT_EQ(text(a), "6");
    EXPECT_EQ(text(b), "2");
    EXPECT_EQ(text(c), "3");
    EXPECT_EQ(text(d), "4&lt;");
    EXPECT_EQ(text(e), "5");
    t.get_subelements("d", d, "e", e, "c", c, "b", b, "a", a);
    EXPECT_EQ(text(d), "4<");
    str x = "x", y = "y", z = "z";
    t.get_subtree("c", x, "b", y);
    EXPECT_EQ(text(x), "3");
    EXPECT_EQ(text(y), "2");
    t.get_subelements("e", x, "z", y, "a", z);
    EXPECT_EQ(text(x), "5");
    EXPECT_EQ(text(y), "2");
    EXPECT_EQ(text(z), "6");
    t.get_subtree("b", x, "c", y, "d", z, "e", a);
    EXPECT_EQ(text(x), "2");
    EXPECT_EQ(text(y), "3");
    EXPECT_EQ(text(z), "4&lt;");
    EXPECT_EQ(text(a), "5");

    // The same name twice: only the first pair is assigned.
    str first = "f", second = "s";
    t.get_subtree("a", first, "a", second);
    EXPECT_EQ(text(first), "6");
    EXPECT_EQ(text(second), "s");
}

TEST(XmlTreeLookup, output_may_be_the_body_itself)
{
    xml_tree t(make("<r><a><b>deep</b></a><c>x</c></r>"), false);
    t.get_subtree("a", t.body);
    EXPECT_EQ(text(t.body), "<b>deep</b>");
    t.get_subelements("b", t.body);
    EXPECT_EQ(text(t.body), "deep");
}

// Hostile bytes through every entry point: nothing is read outside the
// input (the sanitizer build checks that), every loop ends, and the results
// keep their shape.
TEST(XmlTreeMalformed, random_input_keeps_invariants)
{
    static char const alphabet[] = "<>/?!-\"' =a:.&;\r\nbq\0\xff";
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 20000; round++) {
        std::string s;
        int const len = int(next() % 48);
        for (int i = 0; i < len; i++)
            s += alphabet[next() % (sizeof alphabet - 1)];
        str const input = make(s);
        std::string const where = visible(s);

        // The segments put back together are the input.
        std::vector<std::string> const segments = cut_all(s);
        std::string joined;
        for (std::size_t i = 0; i < segments.size(); i++) {
            joined += segments[i];
            EXPECT_FALSE(segments[i].empty()) << where;
            if (i + 1 < segments.size()) {
                EXPECT_EQ(segments[i].back(), '>') << where;
            }
        }
        EXPECT_EQ(joined, s) << where;

        str first = input;
        str const cut = xml_tree::get_first_segment(first);
        EXPECT_EQ(text(cut) + text(first), s) << where;
        if (!cut.empty()) {
            EXPECT_EQ(text(cut), segments.front()) << where;
        }

        for (bool document : {false, true}) {
            xml_tree const t(input, document);
            for (int i = 0; i < t.name.length(); i++) {
                char const c = char(t.name[i]);
                EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':') << where;
            }
            EXPECT_TRUE(inside(t.name, input)) << where;
            EXPECT_TRUE(inside(t.body, input)) << where;
            for (str const& a : t.attributes) {
                EXPECT_FALSE(a.empty()) << where;
                EXPECT_TRUE(inside(a, input)) << where;
            }
            EXPECT_EQ(t.serialize(true).empty(), t.name.empty()) << where;
            if (!t.name.empty() && t.attributes.empty()) {
                xml_tree const again(t.serialize(false), false);
                EXPECT_EQ(text(again.name), text(t.name)) << where;
                EXPECT_EQ(text(again.body), text(t.body)) << where;
            }
            str o1 = "k", o2 = "k";
            t.get_subtree("a", o1, "", o2);
            t.get_subelements("a", o1, "b", o2);
            for (char const* n : {"a", "b", "", "=", "a:"})
                t.get_attribute(n);
            str const content = t.get_content();
            EXPECT_LE(content.length(), t.body.length()) << where;
        }
        EXPECT_EQ(text(xml_tree::xml2txt(xml_tree::txt2xml(input))), s) << where;
        EXPECT_EQ(text(xml_tree::att2txt(xml_tree::txt2att(input))), s) << where;
        xml_tree::att2txt(input);
    }
}

} // namespace
