#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sip/sip_uri.h"
#include "tests/support/text.h"

namespace {

std::string sip_uri_s(str const& v) { return test_text::text(v); }
str sip_uri_t(std::string const& v) { return str(v.data(), int(v.size())); }

using pairs = std::vector<std::pair<char const*, char const*>>;

struct sip_uri_parse_case {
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
    std::vector<sip_uri_parse_case> const cases = {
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
    for (sip_uri_parse_case const& c : cases) {
        SCOPED_TRACE(c.text);
        sip_uri const u {str(c.text)};
        EXPECT_EQ(sip_uri_s(u.get_scheme()), c.scheme);
        EXPECT_EQ(sip_uri_s(u.get_user()), c.user);
        EXPECT_EQ(sip_uri_s(u.get_pass()), c.pass);
        EXPECT_EQ(sip_uri_s(u.get_host()), c.host);
        EXPECT_EQ(sip_uri_s(u.get_port()), c.port);
        ASSERT_EQ(u.num_parameters(), int(c.parameters.size()));
        for (auto const& p : c.parameters) {
            EXPECT_TRUE(u.has_parameter(p.first)) << p.first;
            EXPECT_EQ(sip_uri_s(u.get_parameter(p.first)), p.second);
        }
        for (auto const& h : c.headers)
            EXPECT_EQ(sip_uri_s(u.get_header(h.first)), h.second);
        // Only read: leaves byte for byte.
        EXPECT_EQ(sip_uri_s(u.serialize()), c.text);
        sip_uri changed {str(c.text)};
        changed.set_scheme(changed.get_scheme());
        EXPECT_EQ(sip_uri_s(changed.serialize()), c.rebuilt);
        // And the rebuilt text reads back to the same URI.
        EXPECT_TRUE(sip_uri(changed.serialize()) == changed);
    }
}

TEST(SipUri, SurroundingBlanksStayUntilFirstAccess)
{
    sip_uri u {str(" \tsip:alice@host\r\n")};
    EXPECT_EQ(sip_uri_s(u.serialize()), " \tsip:alice@host\r\n");
    sip_uri const copy = u; // copies the pending parse, parses on its own
    EXPECT_EQ(sip_uri_s(u.get_user()), "alice");
    EXPECT_EQ(sip_uri_s(u.serialize()), "sip:alice@host");
    EXPECT_EQ(sip_uri_s(copy.serialize()), " \tsip:alice@host\r\n");
    EXPECT_EQ(sip_uri_s(copy.get_host()), "host");
    EXPECT_EQ(sip_uri_s(copy.serialize()), "sip:alice@host");
}

TEST(SipUri, AssigningTextKeepsOldPartsUntilParsed)
{
    sip_uri u {str("sip:alice@one")};
    EXPECT_EQ(sip_uri_s(u.get_host()), "one");
    u = str("sip:bob@two;lr");
    EXPECT_EQ(sip_uri_s(u.serialize()), "sip:bob@two;lr");
    EXPECT_EQ(sip_uri_s(u.get_user()), "bob");
    EXPECT_EQ(u.num_parameters(), 1);
    u = str("sip:carol@three");
    EXPECT_EQ(u.num_parameters(), 0); // the old parameter did not survive
}

TEST(SipUri, BuiltFromParts)
{
    sip_uri u(str("sip"), str("bob smith"), str("{x-pre-adr}"), str("{x-pre-port}"));
    u.set_parameter(str("transport"), str("{x-pre-trans}"));
    u.set_parameter(str("line"), str("a b"));
    EXPECT_EQ(sip_uri_s(u.serialize()), "sip:bob%20smith@{x-pre-adr}:{x-pre-port};transport={x-pre-trans};line=a%20b");

    sip_uri v(str("sip"), str(""), str("host"), str(""));
    v.set_parameter(str("Transport"), str("udp"));
    v.set_parameter(str("TRANSPORT"), str("tcp")); // first match keeps its name
    v.set_header(str("Subject"), str("x&y"));
    v.set_header(str("to"), str("<sip:a@b>"));
    EXPECT_EQ(sip_uri_s(v.serialize()), "sip:host;Transport=tcp?Subject=x%26y&to=%3Csip:a%40b%3E");
    v.clear_headers();
    v.set_port(str("5060"));
    EXPECT_EQ(sip_uri_s(v.serialize()), "sip:host:5060;Transport=tcp");
    v.set_port(str(""));
    EXPECT_EQ(sip_uri_s(v.serialize()), "sip:host;Transport=tcp");
}

TEST(SipUri, EmptyHostWritesSchemeAndUserOnly)
{
    sip_uri u(str("sip"), str("alice"), str(""), str("5060"));
    u.set_parameter(str("lr"), str(""));
    u.set_header(str("a"), str("b"));
    EXPECT_EQ(sip_uri_s(u.serialize()), "sip:alice@");
}

TEST(SipUri, EmptyAndClear)
{
    sip_uri d;
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(sip_uri_s(d.serialize()), "");
    sip_uri u {str("sip:alice@host;lr")};
    EXPECT_FALSE(u.empty());
    u.clear();
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.num_parameters(), 0);
    EXPECT_EQ(sip_uri_s(u.get_user()), "");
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
        EXPECT_EQ(sip_uri_s(v), r.out) << r.in;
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
        EXPECT_EQ(sip_uri_s(escape(str(r.in), *r.set)), r.out) << r.in;
    EXPECT_EQ(sip_uri_s(escape(str("a\0b", 3), user_unreserved)), "a%00b");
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

// Equality of URIs with many parameters or headers, which take the sorted
// path, against the rule itself written out plainly; the lists mix case,
// repeat names and hold the four names that count on one side alone.
TEST(SipUri, EqualityOfLongListsFollowsTheRule)
{
    struct item {
        std::string name, value;
    };
    auto text = [](std::vector<item> const& params, std::vector<item> const& headers) {
        std::string r = "sip:h";
        for (item const& i : params)
            r += ";" + i.name + (i.value.empty() ? "" : "=" + i.value);
        for (size_t k = 0; k < headers.size(); ++k)
            r += (k ? "&" : "?") + headers[k].name + (headers[k].value.empty() ? "" : "=" + headers[k].value);
        return r;
    };
    auto same_name = [](std::string const& a, std::string const& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        });
    };
    auto first = [&](std::vector<item> const& list, std::string const& name) -> item const* {
        for (item const& i : list)
            if (same_name(i.name, name))
                return &i;
        return nullptr;
    };
    auto restricted = [&](std::string const& n) {
        return same_name(n, "user") || same_name(n, "ttl") || same_name(n, "method") || same_name(n, "maddr");
    };
    auto rule = [&](std::vector<item> const& pa, std::vector<item> const& ha, std::vector<item> const& pb,
                    std::vector<item> const& hb) {
        if (ha.size() != hb.size())
            return false;
        for (item const& i : pa) {
            item const* o = first(pb, i.name);
            if (o ? o->value != i.value : restricted(i.name))
                return false;
        }
        for (item const& i : pb)
            if (!first(pa, i.name) && restricted(i.name))
                return false;
        for (item const& i : ha) {
            item const* o = first(hb, i.name);
            if ((o ? o->value : std::string()) != i.value)
                return false;
        }
        return true;
    };
    std::mt19937 random(20261213);
    std::vector<std::string> const names = {
        "a", "A", "b", "B", "user", "USER", "maddr", "ttl", "Method", "lr", "xy", "abcdex", "ABCDEy", "abcdEX"};
    std::vector<std::string> const values = {"", "1", "2", "X"};
    auto pick = [&](std::vector<std::string> const& from) { return from[random() % from.size()]; };
    auto edit = [&](std::vector<item>& list) {
        switch (random() % 3) {
        case 0:
            list.push_back({pick(names), pick(values)});
            break;
        case 1:
            if (!list.empty())
                list.erase(list.begin() + long(random() % list.size()));
            break;
        default:
            if (!list.empty())
                list[random() % list.size()].value = pick(values);
            break;
        }
    };
    int equal = 0, unequal = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<item> pa, ha;
        size_t const np = random() % 40, nh = random() % 30;
        // Mostly one value per name, so that a list can equal itself.
        bool const consistent = random() % 4 != 0;
        auto value_of = [&](std::string const& name) {
            return consistent ? values[(std::tolower(static_cast<unsigned char>(name[0])) + round) % values.size()]
                              : pick(values);
        };
        for (size_t k = 0; k < np; ++k) {
            std::string const name = pick(names);
            pa.push_back({name, value_of(name)});
        }
        for (size_t k = 0; k < nh; ++k) {
            std::string const name = pick(names);
            ha.push_back({name, value_of(name)});
        }
        std::vector<item> pb = pa, hb = ha;
        // Reordered freely, or with the first of each name kept first.
        for (auto* list : {&pb, &hb}) {
            if (random() % 2)
                std::shuffle(list->begin(), list->end(), random);
            else
                std::stable_sort(list->begin(), list->end(), [](item const& x, item const& y) {
                    return std::tolower(static_cast<unsigned char>(x.name[0])) <
                        std::tolower(static_cast<unsigned char>(y.name[0]));
                });
        }
        for (int e = int(random() % 4) - 1; e > 0; --e)
            edit(random() % 2 ? pb : hb);
        std::string const ta = text(pa, ha), tb = text(pb, hb);
        sip_uri const a {sip_uri_t(ta)}, b {sip_uri_t(tb)};
        bool const expected = rule(pa, ha, pb, hb);
        ASSERT_EQ(a == b, expected) << ta << "\n" << tb;
        ASSERT_EQ(b == a, rule(pb, hb, pa, ha)) << tb << "\n" << ta;
        (expected ? equal : unequal)++;
    }
    // Both outcomes were tried often.
    EXPECT_GT(equal, 100);
    EXPECT_GT(unequal, 100);
}

// A peer decides how many parameters a URI carries: comparing two URIs with
// tens of thousands of them must not take time that grows with the square.
TEST(SipUri, EqualityOfManyParametersIsFast)
{
    auto uris = [](int n) {
        std::string a = "sip:h", b = "sip:h";
        for (int i = 0; i < n; ++i)
            a += ";p" + std::to_string(i) + "=" + std::to_string(i % 7);
        for (int i = n - 1; i >= 0; --i)
            b += ";P" + std::to_string(i) + "=" + std::to_string(i % 7);
        std::pair<sip_uri, sip_uri> r {sip_uri(sip_uri_t(a)), sip_uri(sip_uri_t(b))};
        EXPECT_EQ(r.first.num_parameters(), n);
        EXPECT_EQ(r.second.num_parameters(), n);
        return r;
    };
    auto const large = uris(40000);
    // The best of a few runs keeps a busy machine out of the figure.
    long long least = -1;
    for (int k = 0; k < 3; ++k) {
        auto start = std::chrono::steady_clock::now();
        bool const equal = large.first == large.second;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(equal);
        if (least < 0 || ms.count() < least)
            least = ms.count();
    }
    // About 7 s when every parameter searches the other list; some ms when
    // the lists are sorted, some hundred under the thread sanitizer.
    EXPECT_LT(least, 1500);

    // The first of a name on the right counts, also on the sorted path.
    sip_uri const repeated {sip_uri_t(sip_uri_s(large.second.serialize()) + ";p17=x")};
    EXPECT_TRUE(large.first == repeated);
    EXPECT_FALSE(repeated == large.first); // every p17 on the left is compared
    sip_uri const first_differs {sip_uri_t("sip:h;p17=x" + sip_uri_s(large.second.serialize()).substr(5))};
    EXPECT_FALSE(large.first == first_differs);
}

// Decoding a peer's escapes never yields a live placeholder, so nothing
// read from a received URI, and nothing rebuilt from what was read, can be
// filled with our own address; the text the peer sent still leaves as sent.
TEST(SipUri, DecodingNeverCreatesAPlaceholder)
{
    struct row {
        char const* in;
        char const* rebuilt; // after a change, every part kept
    };
    std::vector<row> const rows = {
        {"sip:%7Bx-pre-adr%7D@host", "sip:%7Bx-pre-adr%7D@host"},
        {"sip:%7bx-pre-adr%7d@host", "sip:%7Bx-pre-adr%7D@host"},
        {"sip:{%78-pre-adr}@host", "sip:%7Bx-pre-adr%7D@host"},
        {"sip:%7B%78%2D%70%72%65%2Dadr%7D@host", "sip:%7Bx-pre-adr%7D@host"},
        {"sip:a:%7Bx-pre-port%7D@host", "sip:a:%7Bx-pre-port%7D@host"},
        {"sip:a@h;transport=%7bx-pre-trans}", "sip:a@h;transport=%7Bx-pre-trans%7D"},
        {"sip:a@h;%7Bx-pre-http}", "sip:a@h;%7Bx-pre-http%7D"},
        {"sip:a@h?x=%7Bx-pre-adr%7D", "sip:a@h?x=%7Bx-pre-adr%7D"},
        {"sip:a@h?%7Bx-pre-adr%7D=1", "sip:a@h?%7Bx-pre-adr%7D=1"},
        {"sip:%257Bx-pre-adr@host", "sip:%7Bx-pre-adr@host"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        sip_uri const u {str(r.in)};
        EXPECT_EQ(sip_uri_s(u.serialize()), r.in);
        for (str const& part : {u.get_user(), u.get_pass(), u.get_parameter(str("transport")), u.get_header(str("x")),
                 u.get_header(str("%7Bx-pre-adr}"))})
            EXPECT_LT(part.find(pre_reserved), 0) << sip_uri_s(part);
        sip_uri v {str(r.in)};
        v.set_scheme(v.get_scheme());
        EXPECT_EQ(sip_uri_s(v.serialize()), r.rebuilt);
        // A new URI made of the parts read, as a call leg builds one.
        sip_uri w(u.get_scheme(), u.get_user(), u.get_host(), u.get_port());
        w.set_parameter(str("transport"), u.get_parameter(str("transport")));
        w.set_header(str("x"), u.get_header(str("x")));
        EXPECT_LT(w.serialize().find(pre_reserved), 0) << sip_uri_s(w.serialize());
    }
}

TEST(SipUri, DecodedPlaceholdersStayInert)
{
    struct row {
        char const* in;
        char const* out;
    };
    std::vector<row> const rows = {
        {"%7Bx-pre-adr%7D", "%7Bx-pre-adr}"},
        {"%7bx-pre-adr}", "%7Bx-pre-adr}"},
        {"{%78-pre-adr}", "%7Bx-pre-adr}"},
        {"{x-pre%2Dadr}", "%7Bx-pre-adr}"},
        {"a%7B%7Bx-pre-%7B", "a{%7Bx-pre-{"},
        {"%7Bx-pre", "{x-pre"},             // not an opening
        {"%7BX-PRE-adr", "{X-PRE-adr"},     // openings are exact in case
        {"{x-pre-adr}%20", "{x-pre-adr} "}, // written literally: the system's own
        {"%257Bx-pre-", "%7Bx-pre-"},
    };
    for (row const& r : rows) {
        str v(r.in);
        deescape(v);
        EXPECT_EQ(sip_uri_s(v), r.out) << r.in;
    }
    // The inert opening is written as it stands, so a peer's "%7B" is not
    // escaped twice; any other "%" is.
    EXPECT_EQ(sip_uri_s(escape(str("%7Bx-pre-adr}"), user_unreserved)), "%7Bx-pre-adr%7D");
    EXPECT_EQ(sip_uri_s(escape(str("%7Bx-pr"), user_unreserved)), "%257Bx-pr");
    EXPECT_EQ(sip_uri_s(escape(str("%7bx-pre-"), param_unreserved)), "%257bx-pre-");
}

// Text the system assigns itself keeps its placeholders, also through a
// rebuild and a copy.
TEST(SipUri, OwnPlaceholdersStayLive)
{
    sip_uri own {str("sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}")};
    EXPECT_EQ(sip_uri_s(own.serialize()), "sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
    EXPECT_EQ(sip_uri_s(own.get_host()), "{x-pre-adr}");
    sip_uri const contact {str("sip:100@{x-pre-adr};transport={x-pre-trans}")};
    EXPECT_EQ(sip_uri_s(contact.get_parameter(str("transport"))), "{x-pre-trans}");
    // A port is digits when parsed: a port placeholder in text is not kept
    // by a rebuild (code that needs one sets it as a part).
    sip_uri rebuilt {str("sip:{x-pre-adr};transport={x-pre-trans}")};
    rebuilt.set_user(str("bob"));
    rebuilt.set_port(str("{x-pre-port}"));
    EXPECT_EQ(sip_uri_s(rebuilt.serialize()), "sip:bob@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
    sip_uri const copy = rebuilt;
    EXPECT_EQ(sip_uri_s(copy.serialize()), "sip:bob@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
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
        sip_uri u {sip_uri_t(in)};
        (void)u.get_host();
        (void)u.num_parameters();
        EXPECT_TRUE(u.serialize() == sip_uri_t(in).strip(str::lws));
        u.set_scheme(u.get_scheme());
        str const again = u.serialize();
        // The rebuilt text parses to the same URI.
        sip_uri back {again};
        EXPECT_TRUE(back == u) << in.substr(0, 40);
    }
    sip_uri huge {sip_uri_t("sip:h;" + std::string(1 << 20, 'p') + "=" + std::string(1 << 20, 'v'))};
    EXPECT_EQ(huge.num_parameters(), 1);
    EXPECT_EQ(huge.get_parameter(sip_uri_t(std::string(1 << 20, 'p'))).length(), 1 << 20);
}

} // namespace
