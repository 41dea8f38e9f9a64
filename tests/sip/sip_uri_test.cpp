#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sip/sip_uri.h"

namespace {

std::string s(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }
str t(std::string const& v) { return str(v.data(), int(v.size())); }

using pairs = std::vector<std::pair<char const*, char const*>>;

struct parse_case {
    char const* text;
    char const* scheme;
    char const* user;
    char const* pass;
    char const* host; // as get_host gives it
    char const* port;
    pairs parameters;
    pairs headers;
    char const* rebuilt; // serialize after a change that keeps every part
};

TEST(SipUri, ParsesPartsAndRebuilds)
{
    std::vector<parse_case> const cases = {
        {"sip:alice@host", "sip", "alice", "", "host", "", {}, {}, "sip:alice@host"},
        {"sip:alice:@host", "sip", "alice", "", "host", "", {}, {}, "sip:alice@host"},
        {"sip:alice:secret@host", "sip", "alice", "secret", "host", "", {}, {}, "sip:alice:secret@host"},
        {"sip:al%69ce@host", "sip", "alice", "", "host", "", {}, {}, "sip:alice@host"},
        {"alice:bob@host", "alice", "bob", "", "host", "", {}, {}, "alice:bob@host"},
        {"tel:+123", "tel", "", "", "+123", "", {}, {}, "tel:+123"},
        {"tel:123", "", "", "", "tel", "123", {}, {}, "tel:123"},
        {"sip:100", "", "", "", "sip", "100", {}, {}, "sip:100"},
        {"host:5060", "", "", "", "host", "5060", {}, {}, "host:5060"},
        {"h323:word@host", "", "h323", "word", "host", "", {}, {}, "h323:word@host"},
        {"sip:[2001:db8::1]:5062;transport=tls", "sip", "", "", "[2001:db8::1]", "5062", {{"transport", "tls"}}, {},
            "sip:[2001:db8::1]:5062;transport=tls"},
        {"sip:host:50x;lr", "sip", "", "", "host", "50", {}, {}, "sip:host:50"},
        {"sip:host;lr;transport=udp", "sip", "", "", "host", "", {{"lr", ""}, {"transport", "udp"}}, {},
            "sip:host;lr;transport=udp"},
        {"sip:host?a&b=c", "sip", "", "", "host", "", {}, {{"a", ""}, {"b", "c"}}, "sip:host?a&b=c"},
        {"sip:host;x=a@b", "sip", "host;x=a", "", "b", "", {}, {}, "sip:host;x=a@b"},
        {"sip:Alice@HOST.example.COM", "sip", "Alice", "", "host.example.com", "", {}, {},
            "sip:Alice@HOST.example.COM"},
        {"sips:bob@host:5061;maddr=1.2.3.4?subject=hi%20there&priority=urgent", "sips", "bob", "", "host", "5061",
            {{"maddr", "1.2.3.4"}}, {{"subject", "hi there"}, {"priority", "urgent"}},
            "sips:bob@host:5061;maddr=1.2.3.4?subject=hi%20there&priority=urgent"},
        {"sip:a%20b@host;na%6De=v%61l", "sip", "a b", "", "host", "", {{"name", "val"}}, {}, "sip:a%20b@host;name=val"},
        {"sip:host;;=x;p", "sip", "", "", "host", "", {{"p", ""}}, {}, "sip:host;p"},
        {"sip:host?=x&&h=1", "sip", "", "", "host", "", {}, {{"h", "1"}}, "sip:host?h=1"},
        {"@host", "", "", "", "@host", "", {}, {}, "@host"},
        {":alice@host", "", "alice", "", "host", "", {}, {}, "alice@host"},
        {"sip:%3a:pw@host", "sip", ":", "pw", "host", "", {}, {}, "sip:%3A:pw@host"},
        {"sip:;5060", "", "", "", "sip", "", {{"5060", ""}}, {}, "sip;5060"},
        {"sip:", "sip", "", "", "", "", {}, {}, "sip:"},
        {"urn:service:sos", "urn", "", "", "service", "", {}, {}, "urn:service"},
        {"sip:host:5060 junk", "sip", "", "", "host", "5060", {}, {}, "sip:host:5060"},
        {"sip:[::1;x]:7;a=b", "sip", "", "", "[::1;x]", "7", {{"a", "b"}}, {}, "sip:[::1;x]:7;a=b"},
        {"sip:[::1", "sip", "", "", "[::1", "", {}, {}, "sip:[::1"},
        // Rebuilt texts that must not read back otherwise: a host holding
        // "@" after an empty user, letters alone before a password without
        // a scheme, blanks around the host.
        {"sip::pw@c@d", "sip", "", "pw", "c@d", "", {}, {}, "sip::pw@c@d"},
        {"sip:@c@d", "sip", "", "", "c@d", "", {}, {}, "sip:@c@d"},
        {"::pw@c@d", "", "", "pw", "c@d", "", {}, {}, "::pw@c@d"},
        {"a%62:x@h", "", "ab", "x", "h", "", {}, {}, "%61b:x@h"},
        {"sip:a@ h ;lr", "sip", "a", "", "h", "", {{"lr", ""}}, {}, "sip:a@h;lr"},
    };
    for (parse_case const& c : cases) {
        SCOPED_TRACE(c.text);
        sip_uri const u {str(c.text)};
        EXPECT_EQ(s(u.get_scheme()), c.scheme);
        EXPECT_EQ(s(u.get_user()), c.user);
        EXPECT_EQ(s(u.get_pass()), c.pass);
        EXPECT_EQ(s(u.get_host()), c.host);
        EXPECT_EQ(s(u.get_port()), c.port);
        ASSERT_EQ(u.num_parameters(), int(c.parameters.size()));
        for (auto const& p : c.parameters) {
            EXPECT_TRUE(u.has_parameter(p.first)) << p.first;
            EXPECT_EQ(s(u.get_parameter(p.first)), p.second);
        }
        for (auto const& h : c.headers)
            EXPECT_EQ(s(u.get_header(h.first)), h.second);
        // Only read: leaves byte for byte.
        EXPECT_EQ(s(u.serialize()), c.text);
        sip_uri changed {str(c.text)};
        changed.set_scheme(changed.get_scheme());
        EXPECT_EQ(s(changed.serialize()), c.rebuilt);
        // And the rebuilt text reads back to the same URI.
        EXPECT_TRUE(sip_uri(changed.serialize()) == changed);
    }
}

TEST(SipUri, SurroundingBlanksStayUntilFirstAccess)
{
    sip_uri u {str(" \tsip:alice@host\r\n")};
    EXPECT_EQ(s(u.serialize()), " \tsip:alice@host\r\n");
    sip_uri const copy = u; // copies the pending parse, parses on its own
    EXPECT_EQ(s(u.get_user()), "alice");
    EXPECT_EQ(s(u.serialize()), "sip:alice@host");
    EXPECT_EQ(s(copy.serialize()), " \tsip:alice@host\r\n");
    EXPECT_EQ(s(copy.get_host()), "host");
    EXPECT_EQ(s(copy.serialize()), "sip:alice@host");
}

TEST(SipUri, AssigningTextKeepsOldPartsUntilParsed)
{
    sip_uri u {str("sip:alice@one")};
    EXPECT_EQ(s(u.get_host()), "one");
    u = str("sip:bob@two;lr");
    EXPECT_EQ(s(u.serialize()), "sip:bob@two;lr");
    EXPECT_EQ(s(u.get_user()), "bob");
    EXPECT_EQ(u.num_parameters(), 1);
    u = str("sip:carol@three");
    EXPECT_EQ(u.num_parameters(), 0); // the old parameter did not survive
}

TEST(SipUri, BuiltFromParts)
{
    sip_uri u(str("sip"), str("bob smith"), str("{x-pre-adr}"), str("{x-pre-port}"));
    u.set_parameter(str("transport"), str("{x-pre-trans}"));
    u.set_parameter(str("line"), str("a b"));
    EXPECT_EQ(s(u.serialize()), "sip:bob%20smith@{x-pre-adr}:{x-pre-port};transport={x-pre-trans};line=a%20b");

    sip_uri v(str("sip"), str(""), str("host"), str(""));
    v.set_parameter(str("Transport"), str("udp"));
    v.set_parameter(str("TRANSPORT"), str("tcp")); // first match keeps its name
    v.set_header(str("Subject"), str("x&y"));
    v.set_header(str("to"), str("<sip:a@b>"));
    EXPECT_EQ(s(v.serialize()), "sip:host;Transport=tcp?Subject=x%26y&to=%3Csip:a%40b%3E");
    v.clear_headers();
    v.set_port(str("5060"));
    EXPECT_EQ(s(v.serialize()), "sip:host:5060;Transport=tcp");
    v.set_port(str(""));
    EXPECT_EQ(s(v.serialize()), "sip:host;Transport=tcp");
}

TEST(SipUri, EmptyHostWritesSchemeAndUserOnly)
{
    sip_uri u(str("sip"), str("alice"), str(""), str("5060"));
    u.set_parameter(str("lr"), str(""));
    u.set_header(str("a"), str("b"));
    EXPECT_EQ(s(u.serialize()), "sip:alice@");
}

TEST(SipUri, EmptyAndClear)
{
    sip_uri d;
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(s(d.serialize()), "");
    sip_uri u {str("sip:alice@host;lr")};
    EXPECT_FALSE(u.empty());
    u.clear();
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.num_parameters(), 0);
    EXPECT_EQ(s(u.get_user()), "");
    sip_uri blank {str("  \r\n")};
    EXPECT_EQ(blank.num_parameters(), 0);
    EXPECT_TRUE(blank.empty());
}

TEST(SipUri, Deescape)
{
    struct row {
        char const* in;
        std::string out;
    };
    std::vector<row> const rows = {
        {"%41", "A"},
        {"%G1", std::string(1, '\x01')},
        {"a%", "a%"},
        {"a%4", "a%4"},
        {"%4a%4A", "JJ"},
        {"%00x", std::string("\0x", 2)},
        {"%%41", std::string(1, '\x04') + "1"},
        {"plain", "plain"},
        {"", ""},
    };
    for (row const& r : rows) {
        str v(r.in);
        deescape(v);
        EXPECT_EQ(s(v), r.out) << r.in;
    }
    EXPECT_EQ(hexchar('f', 'F'), '\xff');
    EXPECT_EQ(hexchar('z', '1'), '\x01');
}

TEST(SipUri, EscapeByClass)
{
    struct row {
        char const* in;
        charset const* set;
        char const* out;
    };
    std::vector<row> const rows = {
        {"a b%", &user_unreserved, "a%20b%25"},
        {"a;b?c/d&=+$,", &user_unreserved, "a;b?c/d&=+$,"},
        {"a:b@c", &user_unreserved, "a%3Ab%40c"},
        {"[::1]:&", &param_unreserved, "[::1]:&"},
        {"a;b=c,d?", &param_unreserved, "a%3Bb%3Dc%2Cd%3F"},
        {"?:[]", &hnv_unreserved, "?:[]"},
        {"a&b=c;d", &hnv_unreserved, "a%26b%3Dc%3Bd"},
        {"x{x-pre-adr}y z", &user_unreserved, "x{x-pre-adr}y%20z"},
        {"{x-pre-a b", &user_unreserved, "{x-pre-a%20b"},
        {"{X-PRE-adr}", &user_unreserved, "%7BX-PRE-adr%7D"},
        {"{other}", &user_unreserved, "%7Bother%7D"},
        {"\xc3\xa4\x7f", &param_unreserved, "%C3%A4%7F"},
    };
    for (row const& r : rows)
        EXPECT_EQ(s(escape(str(r.in), *r.set)), r.out) << r.in;
    EXPECT_EQ(s(escape(str("a\0b", 3), user_unreserved)), "a%00b");
}

TEST(SipUri, Equality)
{
    struct row {
        char const* a;
        char const* b;
        bool equal;
    };
    std::vector<row> const rows = {
        {"sip:alice@HOST", "sip:alice@host", true},
        {"SIP:alice@host", "sip:alice@host", false},
        {"sip:Alice@host", "sip:alice@host", false},
        {"sip:al%69ce@host", "sip:alice@host", true},
        {"sip:a:pw@host", "sip:a:PW@host", false},
        {"sip:host;user=phone", "sip:host", false},
        {"sip:host", "sip:host;user=phone", false},
        {"sip:host;transport=udp", "sip:host", true},
        {"sip:host", "sip:host;TRANSPORT=udp", true},
        {"sip:host;maddr=x", "sip:host", false},
        {"sip:host;maddr=x", "sip:host;maddr=y", false},
        {"sip:host;TTL=1", "sip:host", false},
        {"sip:host", "sip:host;method=INVITE", false},
        {"sip:host;transport=udp", "sip:host;transport=UDP", false},
        {"sip:host;Transport=udp", "sip:host;transport=udp", true},
        {"sip:host:5060", "sip:host", false},
        {"sip:host:5060", "sip:host:5060", true},
        {"sip:host?a=1", "sip:host", false},
        {"sip:host?a=1", "sip:host?A=1", true},
        {"sip:host?a=1", "sip:host?a=2", false},
        {"sip:host?a=1&b=2", "sip:host?b=2&a=1", true},
        {"sip:[2001:DB8::1]", "sip:[2001:db8::1]", true},
    };
    for (row const& r : rows) {
        sip_uri const a {str(r.a)}, b {str(r.b)};
        EXPECT_EQ(a == b, r.equal) << r.a << " vs " << r.b;
        EXPECT_EQ(b == a, r.equal) << r.b << " vs " << r.a;
    }
}

// A placeholder a peer sent must never reach the sender's filling, in
// whatever form it arrived.
TEST(SipUri, PeerPlaceholdersAreNeutralised)
{
    struct row {
        char const* in;
        char const* verbatim;
        char const* rebuilt;
    };
    std::vector<row> const rows = {
        {"sip:{x-pre-adr}@host", "sip:%7Bx-pre-adr}@host", "sip:%7Bx-pre-adr}@host"},
        {"sip:%7Bx-pre-adr%7D@host", "sip:%7Bx-pre-adr%7D@host", "sip:%7Bx-pre-adr}@host"},
        {"sip:a@{x-pre-adr}:{x-pre-port}", "sip:a@%7Bx-pre-adr}:%7Bx-pre-port}", "sip:a@%7Bx-pre-adr}"},
        {"sip:a@h;transport=%7bx-pre-trans}", "sip:a@h;transport=%7bx-pre-trans}", "sip:a@h;transport=%7Bx-pre-trans}"},
        {"sip:a@h?x={x-pre-adr}", "sip:a@h?x=%7Bx-pre-adr}", "sip:a@h?x=%7Bx-pre-adr}"},
        {"sip:a@h;{x-pre-http}", "sip:a@h;%7Bx-pre-http}", "sip:a@h;%7Bx-pre-http}"},
        {"sip:a@h;{other}", "sip:a@h;{other}", "sip:a@h;%7Bother%7D"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        sip_uri const u {str(r.in)};
        EXPECT_EQ(s(u.serialize()), r.verbatim);
        sip_uri v {str(r.in)};
        v.set_scheme(v.get_scheme());
        str const out = v.serialize();
        EXPECT_EQ(s(out), r.rebuilt);
        EXPECT_LT(out.find(pre_reserved), 0);
    }
    // The system's own text keeps its placeholders once declared.
    sip_uri local {str("sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}")};
    local.mark_local();
    EXPECT_EQ(s(local.serialize()), "sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
    // A port is digits when parsed: a port placeholder in text is not kept
    // by a rebuild (code that needs one sets it as a part).
    sip_uri rebuilt {str("sip:{x-pre-adr};transport={x-pre-trans}")};
    rebuilt.mark_local();
    rebuilt.set_user(str("bob"));
    rebuilt.set_port(str("{x-pre-port}"));
    EXPECT_EQ(s(rebuilt.serialize()), "sip:bob@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
    // A received URI copied keeps its origin.
    sip_uri const copy = sip_uri(str("sip:{x-pre-adr}"));
    EXPECT_LT(copy.serialize().find(pre_reserved), 0);
}

TEST(SipUri, HostileInputDoesNotBreakParsing)
{
    std::vector<std::string> inputs = {
        "",
        "@",
        "@@@",
        ":",
        "::::",
        ";",
        "?",
        "%",
        "%%",
        "sip:%",
        "sip:a%@h",
        "sip:a%4",
        "[",
        "]",
        "sip:[[[",
        "sip:]]]:1",
        "sip:h;=;=;=?=&=&",
        "sip:h?&&&",
        "<sip:a@h",
        std::string("sip:a\0b@h\0;x=\0", 14),
        "sip:" + std::string(100000, 'a') + "@" + std::string(100000, '[') + ";x",
        "sip:h" + std::string(50000, ';') + "?" + std::string(50000, '&'),
        std::string(10000, '%'),
        "sip:h;" + std::string(20000, '{') + "x-pre-",
        [] {
            std::string r = "sip:h;";
            for (int i = 0; i < 50000; ++i)
                r += "{x-pre-";
            return r;
        }(),
    };
    for (std::string const& in : inputs) {
        sip_uri u {t(in)};
        (void)u.get_host();
        (void)u.num_parameters();
        EXPECT_TRUE(u.serialize() == neutralise_placeholders(t(in).strip(str::lws)));
        u.set_scheme(u.get_scheme());
        str const again = u.serialize();
        // The rebuilt text parses to the same URI.
        sip_uri back {again};
        EXPECT_TRUE(back == u) << in.substr(0, 40);
    }
    sip_uri huge {t("sip:h;" + std::string(1 << 20, 'p') + "=" + std::string(1 << 20, 'v'))};
    EXPECT_EQ(huge.num_parameters(), 1);
    EXPECT_EQ(huge.get_parameter(t(std::string(1 << 20, 'p'))).length(), 1 << 20);
}

} // namespace
