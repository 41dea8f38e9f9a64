#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sip/from_to_spec.h"
#include "tests/support/text.h"

namespace {

std::string from_to_spec_s(str const& v) { return test_text::text(v); }
str t(std::string const& v) { return str(v.data(), int(v.size())); }

struct parse_case {
    char const* text;
    char const* display;
    char const* uri; // the address's text
    char const* tag;
    char const* others;  // get_parameters_as_string
    char const* angle;   // angle_content
    char const* rebuilt; // content after a marking setter that keeps every field
};

TEST(FromToSpec, ParsesAndWrites)
{
    std::vector<parse_case> const cases = {
        {"\"A \\\"big\\\" boss\" <sip:alice@host>;tag=123;expires=60", "A \"big\" boss", "sip:alice@host", "123",
            "expires=60", "\"A \\\"big\\\" boss\" <sip:alice@host>;tag=123;expires=60",
            "\"A \\\"big\\\" boss\" <sip:alice@host>;tag=123;expires=60"},
        {"Alice Smith <sip:alice@host>", "Alice Smith", "sip:alice@host", "", "", "Alice Smith <sip:alice@host>",
            "Alice Smith <sip:alice@host>"},
        {"\"Alice\" <sip:alice@host>", "Alice", "sip:alice@host", "", "", "\"Alice\" <sip:alice@host>",
            "\"Alice\" <sip:alice@host>"},
        {"<sip:alice@host;transport=tcp>;q=0.5", "", "sip:alice@host;transport=tcp", "", "q=0.5",
            "<sip:alice@host;transport=tcp>;q=0.5", "<sip:alice@host;transport=tcp>;q=0.5"},
        {"sip:alice@host;tag=9;expires=30", "", "sip:alice@host", "9", "expires=30",
            "<sip:alice@host>;tag=9;expires=30", "sip:alice@host;tag=9;expires=30"},
        {"*", "", "*", "", "", "<*>", "*"},
        {"<sip:a@h>;audio;expires=60", "", "sip:a@h", "", "audio= expires=60", "<sip:a@h>;audio=;expires=60",
            "<sip:a@h>;audio=;expires=60"},
        {"<sip:a@h>;lr", "", "sip:a@h", "", "lr=", "<sip:a@h>;lr=", "<sip:a@h>;lr="},
        {"<sip:a@h>;x=;y=1", "", "sip:a@h", "", "x= y=1", "<sip:a@h>;x=;y=1", "<sip:a@h>;x=;y=1"},
        {"<sip:a@h>;+sip.instance=\"<urn:uuid:1>\"", "", "sip:a@h", "", "+sip.instance=<urn:uuid:1>",
            "<sip:a@h>;+sip.instance=\"<urn:uuid:1>\"", "<sip:a@h>;+sip.instance=\"<urn:uuid:1>\""},
        // A "<" anywhere makes what precedes it the display name.
        {"sip:a@h;x=\"<b>\"", "sip:a@h;x=\"", "b", "", "", "\"sip:a@h;x=\\\"\" <b>", "\"sip:a@h;x=\\\"\" <b>"},
        // An unterminated quote: the address ends before its ">".
        {"\"Open <sip:a@h>;tag=1", "Open <sip:a@h>;tag=1", "\"Open <sip:a@h", "1", "", "", ""},
        {"  <sip:a@h> ;  ;tag = 7 ; p = \"q\\\"r\" ; z", "", "sip:a@h", "7",
            "p=q\"r z=", "<sip:a@h>;tag=7;p=\"q\\\"r\";z=", "<sip:a@h>;tag=7;p=\"q\\\"r\";z="},
        {"<sip:a@h", "", "sip:a@h", "", "", "<sip:a@h>", "<sip:a@h>"},
        {"Bob <sip:b@h>;TAG=x", "Bob", "sip:b@h", "x", "", "Bob <sip:b@h>;tag=x", "Bob <sip:b@h>;tag=x"},
        {"<sip:a@h>;p=\"unterminated", "", "sip:a@h", "", "p=\"unterminated", "<sip:a@h>;p=\"\\\"unterminated\"",
            "<sip:a@h>;p=\"\\\"unterminated\""},
        {"<sip:a@h>;p=\"ends\\", "", "sip:a@h", "", "p=ends", "<sip:a@h>;p=ends", "<sip:a@h>;p=ends"},
        {"<sip:a@h>;p=v w;q=1", "", "sip:a@h", "", "p=v q=1", "<sip:a@h>;p=v;q=1", "<sip:a@h>;p=v;q=1"},
        {"<sip:a@h>;p x=1", "", "sip:a@h", "", "p=1", "<sip:a@h>;p=1", "<sip:a@h>;p=1"},
        {"\"\" <sip:a@h>", "", "sip:a@h", "", "", "<sip:a@h>", "<sip:a@h>"},
        {"\"a\\\\b\" <sip:a@h>", "a\\b", "sip:a@h", "", "", "\"a\\\\b\" <sip:a@h>", "\"a\\\\b\" <sip:a@h>"},
    };
    for (parse_case const& c : cases) {
        SCOPED_TRACE(c.text);
        from_to_spec const v {str(c.text)};
        EXPECT_EQ(from_to_spec_s(v.display_name()), c.display);
        EXPECT_EQ(from_to_spec_s(v.addr_spec().serialize()), c.uri);
        EXPECT_EQ(from_to_spec_s(v.tag()), c.tag);
        EXPECT_EQ(from_to_spec_s(v.get_parameters_as_string()), c.others);
        if (*c.angle) {
            EXPECT_EQ(from_to_spec_s(v.angle_content()), c.angle);
        }
        EXPECT_EQ(from_to_spec_s(v.content()), c.text); // only read: unchanged
        if (*c.rebuilt) {
            from_to_spec w {str(c.text)};
            w.set_tag(w.tag());
            EXPECT_EQ(from_to_spec_s(w.content()), c.rebuilt);
            // What was written reads back to the same fields.
            from_to_spec const back {w.content()};
            EXPECT_EQ(from_to_spec_s(back.display_name()), c.display);
            EXPECT_EQ(from_to_spec_s(back.tag()), c.tag);
            EXPECT_EQ(from_to_spec_s(back.get_parameters_as_string()), c.others);
            EXPECT_TRUE(back.addr_spec() == w.addr_spec());
        }
    }
}

// A quoted value keeps its quotes in the angle form only.
TEST(FromToSpec, QuotedValueWithoutBrackets)
{
    from_to_spec v {str("sip:a@h;x=\"a b\"")};
    EXPECT_EQ(from_to_spec_s(v.extract_parameter(str("x"))), "a b");
    EXPECT_EQ(from_to_spec_s(v.angle_content()), "<sip:a@h>;x=\"a b\"");
    v.set_tag(str("1"));
    // The bare form would read back as x=a: the angle form is written.
    EXPECT_EQ(from_to_spec_s(v.content()), "<sip:a@h>;tag=1;x=\"a b\"");
}

TEST(FromToSpec, UnterminatedQuotedDisplayName)
{
    from_to_spec const v {str("\"Open <sip:a@h>;tag=1;x=2")};
    EXPECT_EQ(from_to_spec_s(v.display_name()), "Open <sip:a@h>;tag=1;x=2");
    EXPECT_EQ(from_to_spec_s(v.addr_spec().serialize()), "\"Open <sip:a@h");
    EXPECT_EQ(from_to_spec_s(v.tag()), "1");
    EXPECT_EQ(from_to_spec_s(v.extract_parameter(str("x"))), "2");
    EXPECT_FALSE(v.content().empty());
    // The name-addr flag is set: the rebuilt text takes the angle form.
    from_to_spec w {str("\"Open;tag=1")};
    w.set_tag(str("2"));
    EXPECT_EQ(from_to_spec_s(w.content().leftstr(1)), "\"");
    EXPECT_EQ(from_to_spec_s(w.tag()), "2");
}

// Every written form reads back to the same display name, address, tag and
// parameters: the next hop must not see what we did not.
TEST(FromToSpec, WrittenFormsReadBack)
{
    auto fields = [](from_to_spec const& v) {
        return from_to_spec_s(v.display_name()) + "|" + from_to_spec_s(v.addr_spec().get_scheme()) + ":" + from_to_spec_s(v.addr_spec().get_user()) + "@" +
            from_to_spec_s(v.addr_spec().get_host()) + "|" + from_to_spec_s(v.tag()) + "|" + from_to_spec_s(v.get_parameters_as_string());
    };
    struct row {
        char const* text;
        char const* angle;
    };
    std::vector<row> const rows = {
        // A ">" never belongs to an address: no tag here, and none after
        // writing.
        {"sip:alice@example.com>,tag=evil", "<sip:alice@example.com>"},
        {"sip:alice@example.com>;tag=1", "<sip:alice@example.com>;tag=1"},
        {">", "<>"},
        {"\"Open <sip:a@h>;tag=1", "\"Open <sip:a@h>;tag=1\" <\"Open <sip:a@h>;tag=1"},
        // Display names that are more than tokens and blanks get quotes.
        {"Doe, John <sip:j@h>", "\"Doe, John\" <sip:j@h>"},
        {"a;b <sip:j@h>", "\"a;b\" <sip:j@h>"},
        {"\" lead\" <sip:j@h>", "\" lead\" <sip:j@h>"},
        // A tag that is no token is quoted like any other value.
        {"<sip:a@h>;tag=\"a b\";x=\"c;d\"", "<sip:a@h>;tag=\"a b\";x=\"c;d\""},
        {"<sip:a@h>;tag=\"a\\\\\"", "<sip:a@h>;tag=\"a\\\\\""},
        // Stray text between a quoted name and its "<" is dropped.
        {"\"x\" \"y\" <sip:a@h>", "\"x\" <sip:a@h>"},
        {"\"A\" si<sip:a@h>;tag=1", "\"A\" <sip:a@h>;tag=1"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        from_to_spec const v {str(r.text)};
        EXPECT_EQ(from_to_spec_s(v.angle_content()), r.angle);
        EXPECT_EQ(fields(from_to_spec(v.angle_content())), fields(v));
        from_to_spec w {str(r.text)};
        w.set_tag(w.tag());
        EXPECT_EQ(fields(from_to_spec(w.content())), fields(v)) << from_to_spec_s(w.content());
    }
    EXPECT_EQ(from_to_spec_s(from_to_spec(str("sip:alice@example.com>,tag=evil")).tag()), "");

    // Values the system changes read back too: a bare address with a ";" in
    // its user part, a URI whose host was set to hold a ">".
    from_to_spec bare {str("sip:x@h")};
    bare.addr_spec().set_user(str("a;b"));
    bare.set_tag(str("t"));
    EXPECT_EQ(from_to_spec_s(bare.content()), "<sip:a;b@h>;tag=t");
    EXPECT_EQ(fields(from_to_spec(bare.content())), fields(bare));
    from_to_spec odd {str("<sip:a@h>")};
    odd.addr_spec().set_host(str("h>;tag=x"));
    EXPECT_EQ(from_to_spec_s(odd.angle_content()), "<sip:a@h%3E;tag=x>");
    EXPECT_EQ(from_to_spec_s(from_to_spec(odd.angle_content()).tag()), "");
}

TEST(FromToSpec, DisplayNameQuoting)
{
    struct row {
        char const* name;
        bool quote;
        char const* out;
    };
    std::vector<row> const rows = {
        {"Bob Smith", false, "Bob Smith"},
        {"Bob Smith", true, "\"Bob Smith\""},
        {"a\"b", false, "\"a\\\"b\""},
        {"a\\b", false, "\"a\\\\b\""},
        {"", true, "\"\""},
        {"Doe, John", false, "\"Doe, John\""},
        {" Bob", false, "\" Bob\""},
        {"J\xc3\xbcrgen", false, "\"J\xc3\xbcrgen\""},
        {"Bob  Smith-Jr.", false, "Bob  Smith-Jr."},
    };
    for (row const& r : rows)
        EXPECT_EQ(from_to_spec_s(from_to_spec::quoted_display_name(str(r.name), r.quote)), r.out) << r.name;

    from_to_spec v {str("<sip:a@h>")};
    v.set_display_name(str("Bob Smith"));
    EXPECT_EQ(from_to_spec_s(v.content()), "Bob Smith <sip:a@h>");
    v.set_display_name(str("Bob \"B\" Smith"));
    EXPECT_EQ(from_to_spec_s(v.content()), "\"Bob \\\"B\\\" Smith\" <sip:a@h>");
    from_to_spec q {str("\"Alice\" <sip:a@h>")};
    q.set_display_name(str("Carol"));
    EXPECT_EQ(from_to_spec_s(q.content()), "\"Carol\" <sip:a@h>"); // the quoted flag stays
}

TEST(FromToSpec, MarkingAndUnmarkingSetters)
{
    from_to_spec v {str("<sip:a@h>;tag=1")};
    v.set_parm(str("expires"), str("60"));
    v.add_parm(str("expires"), str("70"));
    EXPECT_EQ(from_to_spec_s(v.angle_content()), "<sip:a@h>;tag=1;expires=60;expires=70");
    EXPECT_EQ(from_to_spec_s(v.content()), "<sip:a@h>;tag=1"); // not marked
    v.set_parm(str("Expires"), str("5"));
    v.set_parm(str("TAG"), str("2"));
    EXPECT_EQ(from_to_spec_s(v.tag()), "2");
    EXPECT_EQ(from_to_spec_s(v.extract_parameter(str("tag"))), "");
    EXPECT_EQ(from_to_spec_s(v.extract_parameter(str("EXPIRES"))), "5");
    v.remove_tag();
    v.clear_other_parameters();
    EXPECT_EQ(from_to_spec_s(v.angle_content()), "<sip:a@h>");
    v.add_parm(str("tag"), str("3"));
    EXPECT_EQ(from_to_spec_s(v.tag()), "3");
    EXPECT_EQ(from_to_spec_s(v.content()), "<sip:a@h>;tag=1");
    v.set_tag(str("4"));
    EXPECT_EQ(from_to_spec_s(v.content()), "<sip:a@h>;tag=4");

    // A change made through the address does not mark the value.
    from_to_spec u {str("sip:a@h")};
    u.addr_spec().set_host(str("other"));
    EXPECT_EQ(from_to_spec_s(u.content()), "sip:a@h");
    EXPECT_EQ(from_to_spec_s(u.angle_content()), "<sip:a@other>");
    u.set_addr_spec(sip_uri(str("sip:b@h2")));
    EXPECT_EQ(from_to_spec_s(u.content()), "sip:b@h2");
}

TEST(FromToSpec, BuiltFromUri)
{
    sip_uri with(str("sip"), str("a"), str("h"), str(""));
    with.set_parameter(str("transport"), str("tcp"));
    EXPECT_EQ(from_to_spec_s(from_to_spec(with).content()), "<sip:a@h;transport=tcp>");
    sip_uri without(str("sip"), str("a"), str("h"), str("5060"));
    from_to_spec f(without);
    EXPECT_EQ(from_to_spec_s(f.content()), "sip:a@h:5060");
    f.set_tag(str("t1"));
    f.set_parm(str("p"), str("a b"));
    f.set_display_name(str(""));
    EXPECT_EQ(from_to_spec_s(f.content()), "<sip:a@h:5060>;tag=t1;p=\"a b\"");
    EXPECT_EQ(from_to_spec_s(f.angle_content()), "<sip:a@h:5060>;tag=t1;p=\"a b\"");
}

TEST(FromToSpec, NewTextForgetsOldFields)
{
    from_to_spec v {str("Bob <sip:b@h>;tag=1;x=2")};
    EXPECT_EQ(from_to_spec_s(v.tag()), "1");
    v = str("<sip:c@h>");
    EXPECT_EQ(from_to_spec_s(v.tag()), "");
    EXPECT_EQ(from_to_spec_s(v.get_parameters_as_string()), "");
    EXPECT_EQ(from_to_spec_s(v.display_name()), "");
    EXPECT_EQ(from_to_spec_s(v.content()), "<sip:c@h>");
}

TEST(FromToSpec, EmptyAndClear)
{
    from_to_spec d;
    EXPECT_TRUE(d.empty());
    from_to_spec e {str("")};
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(from_to_spec_s(e.content()), "");
    from_to_spec v {str("Bob <sip:b@h>;tag=1")};
    EXPECT_FALSE(v.empty());
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(from_to_spec_s(v.tag()), "");
    EXPECT_EQ(from_to_spec_s(v.display_name()), "");
    from_to_spec copy = from_to_spec(str("<sip:x@y>;tag=9"));
    from_to_spec other = copy;
    EXPECT_EQ(from_to_spec_s(other.tag()), "9");
}

TEST(FromToSpec, ParseContactWholeUri)
{
    str display, params;
    bool quoted = true;
    sip_uri uri;
    EXPECT_FALSE(parse_contact(str("sip:a@h;lr;x=1"), display, quoted, uri, params, true));
    EXPECT_FALSE(quoted);
    EXPECT_EQ(from_to_spec_s(uri.serialize()), "sip:a@h;lr;x=1");
    EXPECT_EQ(from_to_spec_s(params), "");
    EXPECT_FALSE(parse_contact(str("sip:a@h;lr;x=1"), display, quoted, uri, params, false));
    EXPECT_EQ(from_to_spec_s(uri.serialize()), "sip:a@h");
    EXPECT_EQ(from_to_spec_s(params), "lr;x=1");
    EXPECT_TRUE(parse_contact(str(" \"N\" <sip:a@h> ;;q=1 "), display, quoted, uri, params, false));
    EXPECT_TRUE(quoted);
    EXPECT_EQ(from_to_spec_s(display), "N");
    EXPECT_EQ(from_to_spec_s(params), ";q=1");
    EXPECT_TRUE(is_token_character('~'));
    EXPECT_FALSE(is_token_character('"'));
    EXPECT_FALSE(is_token_character('\0'));
}

// Escapes in a peer's display name, quoted parameter or URI never decode
// into a live placeholder, so nothing read or rebuilt from the value can be
// filled with our own address.
TEST(FromToSpec, DecodingNeverCreatesAPlaceholder)
{
    struct row {
        char const* in;
        char const* display; // as read
        char const* x;       // parameter x as read
    };
    std::vector<row> const rows = {
        {"\"{\\x-pre-adr}\" <sip:a@h>;tag=1", "%7Bx-pre-adr}", ""},
        {"\"\\{\\x-pre-adr}\" <sip:a@h>", "%7Bx-pre-adr}", ""},
        {"\"a \\\"b\\\" {x\\-pre-adr}\" <sip:a@h>", "a \"b\" %7Bx-pre-adr}", ""},
        {"\"\\{x-pre\" <sip:a@h>", "{x-pre", ""},
        {"<sip:a@h>;x=\"{x\\-pre-port}\"", "", "%7Bx-pre-port}"},
        {"<sip:a@h>;x=\"\\{\\x-pre-a\\", "", "%7Bx-pre-a"},
        {"<sip:%7Bx-pre-adr%7D@h>", "", ""},
        {"sip:a@h;x=%7Bx-pre-adr%7D", "", "%7Bx-pre-adr%7D"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        from_to_spec v {str(r.in)};
        EXPECT_EQ(from_to_spec_s(v.display_name()), r.display);
        EXPECT_EQ(from_to_spec_s(v.extract_parameter(str("x"))), r.x);
        EXPECT_EQ(from_to_spec_s(v.content()), r.in);
        EXPECT_LT(v.angle_content().find(pre_reserved), 0);
        EXPECT_LT(v.addr_spec().get_user().find(pre_reserved), 0);
        v.set_tag(str("t"));
        EXPECT_LT(v.content().find(pre_reserved), 0) << from_to_spec_s(v.content());
        // A new value made of the parts read.
        from_to_spec w {v.addr_spec()};
        w.set_display_name(v.display_name());
        w.add_parm(str("x"), v.extract_parameter(str("x")));
        EXPECT_LT(w.content().find(pre_reserved), 0) << from_to_spec_s(w.content());
    }
}

// Text the system writes keeps its placeholders in every form it is written
// in, and a received value given the system's own address takes it live.
TEST(FromToSpec, OwnPlaceholdersStayLive)
{
    from_to_spec l {str("<sip:{x-pre-adr};transport={x-pre-trans}>;x=\"{x-pre-adr}\"")};
    EXPECT_EQ(from_to_spec_s(l.content()), "<sip:{x-pre-adr};transport={x-pre-trans}>;x=\"{x-pre-adr}\"");
    EXPECT_EQ(from_to_spec_s(l.angle_content()), "<sip:{x-pre-adr};transport={x-pre-trans}>;x=\"{x-pre-adr}\"");
    l.set_tag(str("t"));
    EXPECT_EQ(from_to_spec_s(l.content()), "<sip:{x-pre-adr};transport={x-pre-trans}>;tag=t;x=\"{x-pre-adr}\"");
    // Only escapes are kept from making one: a literal opening is the
    // writer's own.
    EXPECT_EQ(from_to_spec_s(from_to_spec(str("<sip:a@h>;x=\"{x-pre-\\adr}\"")).extract_parameter(str("x"))), "{x-pre-adr}");

    from_to_spec r {neutralise_placeholders(str("\"{x-pre-adr}\" <sip:a@h>"))};
    sip_uri own(str("sip"), str(""), str("{x-pre-adr}"), str("{x-pre-port}"));
    r.set_addr_spec(own);
    EXPECT_EQ(from_to_spec_s(r.content()), "\"%7Bx-pre-adr}\" <sip:{x-pre-adr}:{x-pre-port}>");
}

TEST(FromToSpec, HostileInputDoesNotBreakParsing)
{
    std::vector<std::string> const inputs = {
        "",
        "\"",
        "\"\\",
        "\\\"",
        "<",
        ">",
        "<>",
        "><",
        ";",
        ";;;=;=\"",
        "<<<>>>",
        "\"a\" \"b\" <c>",
        "<sip:a@h>;=\"\\",
        "<sip:a@h>;p=\"\\\\\\",
        std::string("\"a\0b\" <sip:\0@h>;t\0=\0", 20),
        std::string(100000, '"'),
        std::string(100000, '<'),
        std::string(100000, '\\'),
        "<sip:a@h>" + std::string(100000, ';'),
        "<sip:a@h>;p=\"" + std::string(100000, '\\'),
        std::string(50000, 'x') + "<" + std::string(50000, 'y'),
    };
    for (std::string const& in : inputs) {
        from_to_spec v {t(in)};
        (void)v.display_name();
        (void)v.tag();
        (void)v.addr_spec().get_host();
        EXPECT_TRUE(v.content() == t(in));
        str const angle = v.angle_content();
        v.set_tag(v.tag());
        str const rebuilt = v.content();
        // The rebuilt text reads back to the same tag.
        from_to_spec back {rebuilt};
        EXPECT_TRUE(back.tag() == v.tag()) << in.substr(0, 40);
        EXPECT_FALSE(angle.empty());
    }
}

// A tel: address becomes the sip: URI RFC 3261 maps it to, whole: the
// subscriber with its parameters as user, the host given, user=phone;
// display name and tag stay. Anything else comes back untouched.
TEST(FromToSpec, TelAddressesBecomeSipUrisWhole)
{
    struct tel_case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"\"Bob\" <tel:+4930555;phone-context=+49>;tag=a1",
            "\"Bob\" <sip:+4930555;phone-context=+49@pbx.example;user=phone>;tag=a1"},
        {"<tel:41>", "<sip:41@pbx.example;user=phone>"},
        {"tel:+1-201-555-0123", "<sip:+1-201-555-0123@pbx.example;user=phone>"},
        {"<TEL:%2B4930555>", "<sip:+4930555@pbx.example;user=phone>"},
        {"<sip:41@example.com>;tag=x", "<sip:41@example.com>;tag=x"},
        {"\"tel:\" <sip:telly@example.com>", "\"tel:\" <sip:telly@example.com>"},
        {"<tel:>", "<tel:>"},
    };
    for (tel_case const& k : cases) {
        SCOPED_TRACE(k.in);
        EXPECT_EQ(from_to_spec_s(tel_as_sip(t(k.in), t("pbx.example"))), k.out);
    }
}

} // namespace
