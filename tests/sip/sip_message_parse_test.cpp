// Reading SIP messages: start lines, the header table with compact names,
// folding, list splitting, Content-Length and multipart bodies, header
// access, other-header changes, clearing, comparison, placeholders in
// received text, real messages and hostile input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "sip/sip_message.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"

namespace {

std::string sip_message_parse_s(str const& v) { return test_text::text(v); }
str sip_message_parse_t(std::string const& v) { return str(v.data(), int(v.size())); }

std::string join(std::vector<str> const& v)
{
    std::string r;
    for (size_t i = 0; i < v.size(); ++i)
        r += (i ? "|" : "") + sip_message_parse_s(v[i]);
    return r;
}

std::string join(std::vector<from_to_spec> const& v)
{
    std::string r;
    for (size_t i = 0; i < v.size(); ++i)
        r += (i ? "|" : "") + sip_message_parse_s(v[i].content());
    return r;
}

// Every SIP text field of a message that is not at its default, in a fixed
// order, so one string pins what parsing stored.
std::string fields(sip_message const& m)
{
    std::string r;
    auto add = [&](char const* key, std::string const& value) {
        if (!value.empty())
            r += std::string(r.empty() ? "" : "; ") + key + "=" + value;
    };
    add("from", sip_message_parse_s(m.from.content()));
    add("to", sip_message_parse_s(m.to.content()));
    add("call_id", sip_message_parse_s(m.call_id));
    if (m.cseq || !m.cseq_method.empty())
        add("cseq", std::to_string(m.cseq) + " " + sip_message_parse_s(m.cseq_method));
    add("expires", sip_message_parse_s(m.expires));
    if (m.max_forwards != 70)
        add("mf", std::to_string(m.max_forwards));
    add("via", join(m.via));
    add("route", join(m.route));
    add("rr", join(m.record_route));
    add("path", join(m.path));
    add("contact", join(m.contact));
    std::string others;
    for (header const& h : m.other_headers)
        others += (others.empty() ? "" : "|") + sip_message_parse_s(h.name) + ":" + sip_message_parse_s(h.value);
    add("other", others);
    add("ct", sip_message_parse_s(m.content_type));
    if (!m.sdp_bodies.empty())
        add("sdp", std::to_string(m.sdp_bodies.size()));
    add("bodies", join(m.other_bodies));
    return r;
}

std::string request_with(std::string const& headers)
{
    return "INVITE sip:bob@example.com SIP/2.0\r\n" + headers + "\r\n";
}

// ---- start line ---------------------------------------------------------------

TEST(SipMessageParse, StartLines)
{
    struct row {
        char const* text;
        bool request;
        char const* method;
        char const* uri;
        int code;
        char const* reason;
        int malformed_code; // 0: well-formed
        char const* malformed;
    };
    // clang-format off
    row const rows[] = {
        {"SIP/2.0 180 Ringing\r\n\r\n",              false, "SIP/2.0", "",                  180, "Ringing", 0, ""},
        {"SIP/2.0 200\r\n\r\n",                      false, "SIP/2.0", "",                  200, "",        0, ""},
        {"SIP/2.0 486 Busy Here  \r\n",              false, "SIP/2.0", "",                  486, "Busy Here", 0, ""},
        {"  SIP/2.0   404   Not  Found",             false, "SIP/2.0", "",                  404, "Not  Found", 0, ""},
        {"SIP/2.0 200\tOK\r\n",                      false, "SIP/2.0", "",                  200, "OK",      0, ""},
        {"SIP/2.0\t200 OK\r\n",                      false, "SIP/2.0", "",                  200, "OK",      0, ""},
        // The version is read ignoring case.
        {"sip/2.0 200 OK\r\n",                       false, "SIP/2.0", "",                  200, "OK",      0, ""},
        // A code is three digits from 100 to 699, never a wrapped value.
        {"SIP/2.0 4294967496 OK\r\n",                false, "SIP/2.0", "",                  0,   "OK",      400, "Bad Status Line"},
        {"SIP/2.0 abc Odd\r\n",                      false, "SIP/2.0", "",                  0,   "Odd",     400, "Bad Status Line"},
        {"SIP/2.0 -3 Negative\r\n",                  false, "SIP/2.0", "",                  0,   "Negative", 400, "Bad Status Line"},
        {"SIP/2.0 99 Low\r\n",                       false, "SIP/2.0", "",                  0,   "Low",     400, "Bad Status Line"},
        {"SIP/2.0 700 High\r\n",                     false, "SIP/2.0", "",                  0,   "High",    400, "Bad Status Line"},
        {"SIP/2.0 0200 OK\r\n",                      false, "SIP/2.0", "",                  0,   "OK",      400, "Bad Status Line"},
        {"SIP/2.0\r\n",                              false, "SIP/2.0", "",                  0,   "",        400, "Bad Status Line"},
        {"SIP/7.0 200 OK\r\n",                       false, "SIP/7.0", "",                  200, "OK",      505, "Version Not Supported"},
        {"INVITE sip:bob@example.com SIP/2.0\r\n",   true,  "INVITE",  "sip:bob@example.com", 0, "",        0, ""},
        // One blank between the elements, and none after the version.
        {"OPTIONS  sip:pbx.example  SIP/2.0",        true,  "OPTIONS", "sip:pbx.example",   0,   "",        400, "Bad Request Line"},
        {"OPTIONS sip:pbx.example SIP/2.0  \r\n",     true,  "OPTIONS", "sip:pbx.example",   0,   "",        400, "Bad Request Line"},
        {"OPTIONS sip:pbx.example  SIP/2.0\r\n",      true,  "OPTIONS", "sip:pbx.example",   0,   "",        400, "Bad Request Line"},
        {"invite sip:b@h sip/2.0",                   true,  "invite",  "sip:b@h",           0,   "",        0, ""},
        {"INVITE sip:b@h SIP/7.0\r\n",               true,  "INVITE",  "sip:b@h",           0,   "",        505, "Version Not Supported"},
        {"INVITE sip:b@h HTTP/1.1\r\n",              true,  "INVITE",  "sip:b@h",           0,   "",        400, "Bad Request Line"},
        {"INVITE sip:b@h\r\n",                       true,  "INVITE",  "sip:b@h",           0,   "",        400, "Bad Request Line"},
        {"INVITE sip:bob @h SIP/2.0\r\n",            true,  "INVITE",  "sip:bob",           0,   "",        400, "Bad Request Line"},
        {"INVITE <sip:b@h> SIP/2.0\r\n",             true,  "INVITE",  "<sip:b@h>",         0,   "",        400, "Bad Request-URI"},
        // Nothing before a request line.
        {" INVITE sip:b@h SIP/2.0\r\n",              true,  "INVITE",  "sip:b@h",           0,   "",        400, "Leading White Space"},
        {"\tINVITE sip:b@h SIP/2.0\r\n",             true,  "\tINVITE",  "sip:b@h",           0,   "",        400, "Leading White Space"},
        {" INVITE sip:b@h SIP/7.0\r\n",              true,  "INVITE",  "sip:b@h",           0,   "",        400, "Leading White Space"},
        {"INV@ITE sip:b@h SIP/2.0\r\n",              true,  "INV@ITE", "sip:b@h",           0,   "",        400, "Bad Request Line"},
        {"BYE\r\n",                                  true,  "BYE",     "",                  0,   "",        400, "Bad Request Line"},
        {"\r\nCall-ID: x\r\n",                       true,  "",        "",                  0,   "",        400, "Bad Request Line"},
        {"   \r\n",                                  true,  "",        "",                  0,   "",        400, "Bad Request Line"},
        // Every line end: LF, CR and LF CR as well as CR LF.
        {"SIP/2.0 100 Trying\nCall-ID: a\n\n",       false, "SIP/2.0", "",                  100, "Trying",  0, ""},
        {"SIP/2.0 100 Trying\rCall-ID: a\r\r",       false, "SIP/2.0", "",                  100, "Trying",  0, ""},
        {"SIP/2.0 100 Trying\n\rCall-ID: a\n\r\n\r", false, "SIP/2.0", "",                  100, "Trying",  0, ""},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        sip_message m(str(r.text));
        EXPECT_EQ(m.is_request, r.request);
        EXPECT_EQ(sip_message_parse_s(m.method), r.method);
        EXPECT_EQ(sip_message_parse_s(m.request_uri.serialize()), r.uri);
        EXPECT_EQ(m.status_code, r.code);
        EXPECT_EQ(sip_message_parse_s(m.reason_phrase), r.reason);
        EXPECT_EQ(sip_message_parse_s(m.raw), r.text);
        EXPECT_EQ(m.malformed_code, r.malformed_code);
        EXPECT_EQ(std::string(m.malformed ? m.malformed : ""), r.malformed);
    }
    // The line-end variants reach the header after the start line.
    EXPECT_EQ(sip_message_parse_s(sip_message(str("SIP/2.0 100 Trying\rCall-ID: a\r\r")).call_id), "a");
    EXPECT_EQ(sip_message_parse_s(sip_message(str("SIP/2.0 100 Trying\n\rCall-ID: a\n\r\n\r")).call_id), "a");
}

// A Request-URI holds only what RFC 3261 lets a URI hold unescaped, and a
// SIP one no headers.
TEST(SipMessageParse, RequestUris)
{
    struct row {
        char const* uri;
        bool ok;
    };
    // clang-format off
    row const rows[] = {
        {"sip:bob@example.com",                                        true},
        {"sips:bob@[2001:db8::1]:5061;transport=tls",                  true},
        {"sip:%61lice%20x@h;name=v%61lue%25%31",                       true},
        {"sip:user;par=u%40example.net@example.com",                   true},
        {"sip:*97#@pbx.example",                                       true},
        {"sip:us?er@h",                                                true},
        {"tel:+1-201-555-0123;phone-context=example.com",              true},
        {"nobodyknowsthisscheme:totallyopaquecontent",                 true},
        {"soap.beep://192.0.2.103:3002",                               true},
        {"http://h/x?y=z",                                             true},
        {"sip:user@h?Route=%3Csip:example.com%3E",                     false},
        {"SIPS:user@h?x=y",                                            false},
        {"sip:us\"er@h",                                               false},
        {"sip:user|x@h",                                               false},
        {"sip:user^x@h",                                               false},
        {"sip:user{x}@h",                                              false},
        {"sip:user%G1@h",                                              false},
        {"sip:user%4",                                                 false},
        {"sip:us\xc3\xa9r@h",                                          false},
        {"1sip:user@h",                                                false},
        {"sip",                                                        false},
        {":user@h",                                                    false},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(r.uri);
        sip_message m(sip_message_parse_t(std::string("INVITE ") + r.uri + " SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n"));
        EXPECT_EQ(std::string(m.malformed ? m.malformed : ""), r.ok ? "" : "Bad Request-URI");
    }
}

// Unusual but legal spellings read as their values.
TEST(SipMessageParse, LeadingZerosAndTabsReadAsTheirValues)
{
    sip_message m(sip_message_parse_t(request_with("Max-Forwards: 0070\r\nCSeq:\t0012\tINVITE\r\nContent-Length: 0003\r\n") + "abcdef"));
    EXPECT_EQ(m.malformed, nullptr);
    EXPECT_EQ(m.max_forwards, 70);
    EXPECT_EQ(m.cseq, 12u);
    EXPECT_EQ(sip_message_parse_s(m.cseq_method), "INVITE");
    EXPECT_EQ(m.content_length, 3);
    EXPECT_EQ(join(m.other_bodies), "abc");
}

// ---- bodies -----------------------------------------------------------------------

std::string const sdp_text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                             "m=audio 49170 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";

TEST(SipMessageParse, ContentLengthDecidesTheBody)
{
    struct row {
        char const* headers;
        char const* after; // text after the empty line
        int sdp;
        char const* bodies;
        bool malformed;
    };
    // clang-format off
    row const rows[] = {
        // Without Content-Length a datagram's body runs to its end.
        {"Content-Type: text/plain\r\n",                           "hello", 0, "hello", false},
        {"Content-Type: text/plain\r\n",                           "",      0, "",      false},
        {"Content-Type: text/plain\r\nContent-Length: 0\r\n",      "hello", 0, "",      false},
        {"Content-Type: text/plain\r\nContent-Length: 3\r\n",      "hello", 0, "hel",   false},
        {"Content-Type: text/plain\r\nl: 4\r\n",                   "hello", 0, "hell",  false},
        {"Content-Length: 5\r\n",                                  "hello", 0, "hello", false},
        // A length beyond the message, or one that is no length: malformed.
        {"Content-Type: text/plain\r\nContent-Length: 100\r\n",    "hello", 0, "hello", true},
        {"Content-Type: text/plain\r\nContent-Length: -3\r\n",     "hello", 0, "",      true},
        {"Content-Type: text/plain\r\nContent-Length: abc\r\n",    "hello", 0, "",      true},
        {"Content-Type: text/plain\r\nContent-Length:  +2x\r\n",   "hello", 0, "",      true},
        {"Content-Type: text/plain\r\nContent-Length: 99999999999\r\n", "hello", 0, "",  true},
        {"Content-Type: text/plain\r\nContent-Length: 4294967297\r\n",  "hello", 0, "",  true},
        {"Content-Type: text/plain\r\nContent-Length: 2147483647\r\n",  "hello", 0, "hello", true},
        // Two lengths, different or not.
        {"Content-Type: text/plain\r\nContent-Length: 2\r\nl: 0\r\n",   "hello", 0, "",  true},
        {"Content-Type: text/plain\r\nl: 0\r\nContent-Length: 2\r\n",   "hello", 0, "he", true},
        {"Content-Type: text/plain\r\nl: 2\r\nContent-Length: 2\r\n",   "hello", 0, "he", true},
        {"Content-Type: application/sdp\r\nContent-Length: 1000\r\n", "",   1, "",      true},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.headers) + "|" + r.after);
        sip_message m(sip_message_parse_t(request_with(r.headers) + r.after));
        EXPECT_EQ(int(m.sdp_bodies.size()), r.sdp);
        EXPECT_EQ(join(m.other_bodies), r.bodies);
        EXPECT_EQ(m.other_bodies.size(), std::string(r.bodies).empty() ? 0u : 1u);
        EXPECT_EQ(m.malformed != nullptr, r.malformed);
        if (r.malformed) {
            EXPECT_EQ(m.malformed_code, 400);
        }
    }
    EXPECT_EQ(sip_message(sip_message_parse_t(request_with("Content-Length: 3\r\n") + "abc")).content_length, 3);
    EXPECT_EQ(sip_message(sip_message_parse_t(request_with("") + "abc")).content_length, -1);
    // A positive length without body text gives one empty body of its type.
    sip_message none(sip_message_parse_t(request_with("Content-Type: text/plain\r\nContent-Length: 10\r\n")));
    ASSERT_EQ(none.other_bodies.size(), 1u);
    EXPECT_TRUE(none.other_bodies[0].empty());
    // Headers that end without the empty line leave no body text either.
    sip_message unended(str("INVITE sip:a@h SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 4"));
    ASSERT_EQ(unended.other_bodies.size(), 1u);
    EXPECT_TRUE(unended.other_bodies[0].empty());
}

TEST(SipMessageParse, MalformedHeaders)
{
    struct row {
        char const* headers;
        char const* malformed; // "" when well-formed
    };
    // clang-format off
    row const rows[] = {
        {"",                                                   ""},
        {"CSeq: 1 INVITE\r\nMax-Forwards: 70\r\n",             ""},
        {"Expires: 1\r\nExpires: 2\r\n",                       ""},
        {"Contact: <sip:a@h>\r\nm: <sip:b@h>\r\n",              ""},
        {"Via: a\r\nVia: b\r\n",                               ""},
        // Headers that may appear once.
        {"Call-ID: one\r\nCall-ID: two\r\n",                   "Duplicate Call-ID"},
        {"i: one\r\nCall-ID: one\r\n",                         "Duplicate Call-ID"},
        {"CSeq: 1 INVITE\r\nCSeq: 1 INVITE\r\n",               "Duplicate CSeq"},
        {"From: <sip:a@h>\r\nf: <sip:b@h>\r\n",                "Duplicate From"},
        {"To: <sip:a@h>\r\nt: <sip:a@h>\r\n",                  "Duplicate To"},
        {"Max-Forwards: 5\r\nmax-forwards: 6\r\n",             "Duplicate Max-Forwards"},
        {"Content-Length: 0\r\nl: 0\r\n",                      "Duplicate Content-Length"},
        // CSeq: a number below 2^31 and the request's own method.
        {"CSeq: 1 BYE\r\n",                                    "CSeq Method Mismatch"},
        {"CSeq: 1 invite\r\n",                                 "CSeq Method Mismatch"},
        {"CSeq: 2147483647 INVITE\r\n",                        ""},
        {"CSeq: 2147483648 INVITE\r\n",                        "Bad CSeq"},
        {"CSeq: 4294967297 INVITE\r\n",                        "Bad CSeq"},
        {"CSeq: -1 INVITE\r\n",                                "Bad CSeq"},
        {"CSeq: 1\r\n",                                        "Bad CSeq"},
        {"CSeq: 1 INVITE x\r\n",                               "Bad CSeq"},
        {"CSeq: 1 INV\"ITE\r\n",                               "Bad CSeq"},
        // Max-Forwards: at most 255.
        {"Max-Forwards: 0\r\n",                                ""},
        {"Max-Forwards: 256\r\n",                              "Bad Max-Forwards"},
        {"Max-Forwards: 4294967366\r\n",                       "Bad Max-Forwards"},
        {"Max-Forwards: 7x\r\n",                               "Bad Max-Forwards"},
        // Leading zeros are no digits of the value.
        {"Max-Forwards: 0070\r\n",                             ""},
        {"Max-Forwards: 000000000000000255\r\n",               ""},
        {"Max-Forwards: 00256\r\n",                            "Bad Max-Forwards"},
        {"CSeq: 000000000000001 INVITE\r\n",                   ""},
        {"CSeq: 0002147483648 INVITE\r\n",                     "Bad CSeq"},
        // Tabs separate the CSeq number and method as blanks do.
        {"CSeq:\t1\tINVITE\r\n",                              ""},
        {"CSeq: 1 \t INVITE \t\r\n",                           ""},
        {"CSeq: 1\tINVITE\tx\r\n",                             "Bad CSeq"},
        // Content-Type: a type and a subtype, blanks allowed around "/".
        {"Content-Type: application/sdp\r\n",                  ""},
        {"c: text/plain ; charset=utf-8\r\n",                  ""},
        {"Content-Type: application / sdp\r\n",                ""},
        {"Content-Type: application\r\n",                      "Bad Content-Type"},
        {"Content-Type:  X-PBX-Config ;x=1\r\n",               ""},
        {"Content-Type: x-pbx-configs\r\n",                    "Bad Content-Type"},
        {"Content-Type: application/\r\n",                     "Bad Content-Type"},
        {"Content-Type: /sdp\r\n",                             "Bad Content-Type"},
        {"Content-Type: text/plain x\r\n",                     "Bad Content-Type"},
        {"Content-Type: text/pl@in\r\n",                       "Bad Content-Type"},
        // From and To: a display name of tokens or a quoted one, then
        // "<" URI ">"; or a bare URI; then parameters.
        {"From: caller<sip:a@h>;tag=1\r\n",                     ""},
        {"From: Mr. J. User <sip:a@h> ;tag=1\r\n",              ""},
        {"From: J\xc3\xb6rg <sip:j@h>;tag=1\r\n",              ""},
        {"To: sip:b@h;tag=1\r\n",                              ""},
        {"To: tel:+1-555-0100\r\n",                            ""},
        {"To: \"\\x \\\"y\\\"\" <sip:%61@h>\r\n",           ""},
        {"To: <sip:b@[2001:db8::1]:5060;transport=tcp?Subject=x>\r\n", ""},
        {"To: <http://www.example.com>\r\n",                    ""},
        {"To: isbn:2983792873\r\n",                            ""},
        {"To: \"Watson, Thomas\" < sip:t.watson@example.org >\r\n", "Bad To"},
        {"To: <sip:t.watson@example.org >\r\n",                "Bad To"},
        {"From: Bell, Alexander <sip:a.g.bell@h>;tag=43\r\n",  "Bad From"},
        {"From: sip:a@ h;tag=1\r\n",                           "Bad From"},
        {"From: sip:a@h?x=y;tag=1\r\n",                        "Bad From"},
        {"To: <b@h>\r\n",                                      "Bad To"},
        {"To: <>\r\n",                                         "Bad To"},
        {"To: <sip:b@h> x\r\n",                                "Bad To"},
        {"To: \"B\" x <sip:b@h>\r\n",                          "Bad To"},
        {"To: <sip:b%4@h>\r\n",                                "Bad To"},
        {"To: <sip:b\x01@h>\r\n",                              "Bad To"},
        // Unbalanced quotes and angle brackets in name-address values.
        {"From: sip:alice@example.com>,tag=evil\r\n",           "Bad From"},
        {"From: \"Alice <sip:a@h>\r\n",                         "Bad From"},
        {"To: <sip:b@h\r\n",                                   "Bad To"},
        {"To: <sip:b@h>>\r\n",                                 "Bad To"},
        {"To: <<sip:b@h>\r\n",                                 "Bad To"},
        {"Contact: <sip:a@h>, <sip:b@h\r\n",                   "Bad Contact"},
        {"Contact: \"a\\\" <sip:a@h>\r\n",                     "Bad Contact"},
        {"Route: <sip:r;lr\r\n",                               "Bad Route"},
        {"Record-Route: sip:r>\r\n",                           "Bad Record-Route"},
        {"Contact: \"Doe, <John>\" <sip:j@h>;x=\"a>b\"\r\n",     ""},
        {"From: \"a\\\\\" <sip:a@h>;tag=1\r\n",                 ""},
        // A bare URI whose parameters hold an angle bracket: the fuzzer's
        // input, which read as a bare URI first and as a name-address once
        // written again.
        {"From: i:ice;par=u%`<sip:40x@1\xb9" "0\t;\tIa@NVIb>;ta4\r\n", "Bad From"},
        {"From: sip:a@h;tag=1;x=\"<quoted>\"\r\n",              ""},
        // Via entries of separators or blanks alone.
        {"Via: SIP/2.0/UDP h;;,;,,\r\n",                       "Bad Via"},
        {"Via: \t \r\n",                                       "Bad Via"},
        {"Via: SIP/2.0/UDP h, ,SIP/2.0/UDP g\r\n",              "Bad Via"},
        {"Via: SIP/2.0/UDP h;;\r\n",                           ""},
        // Entries of other separators alone, and of brackets.
        {"Via: :;/@<>=\r\n",                                  "Bad Via"},
        {"Via: SIP/2.0/UDP h, <>\"\"?\r\n",                  "Bad Via"},
        {"Via: SIP/2.0/UDP 127.0\xde\xde;received=127\xeb;rport\r\n", ""},
        // The first fault found counts.
        {"CSeq: 1 BYE\r\nCall-ID: a\r\nCall-ID: b\r\n",         "Duplicate Call-ID"},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(r.headers);
        sip_message m(sip_message_parse_t(request_with(r.headers)));
        EXPECT_EQ(std::string(m.malformed ? m.malformed : ""), r.malformed);
        EXPECT_EQ(m.malformed_code, *r.malformed ? 400 : 0);
    }
    // A response's CSeq method is its request's, whatever it is.
    EXPECT_EQ(sip_message(str("SIP/2.0 200 OK\r\nCSeq: 1 BYE\r\n\r\n")).malformed, nullptr);
    // The wrapped CSeq 1 is no CSeq 1.
    EXPECT_EQ(sip_message(sip_message_parse_t(request_with("CSeq: 4294967297 INVITE\r\n"))).cseq, 0u);
    // A new text parsed into the message judges that text alone.
    sip_message m(sip_message_parse_t(request_with("CSeq: 1 BYE\r\n")));
    m = sip_message_parse_t(request_with("CSeq: 1 INVITE\r\n"));
    EXPECT_EQ(m.malformed, nullptr);
    m = sip_message_parse_t(request_with("CSeq: 1 BYE\r\n"));
    m.clear();
    EXPECT_EQ(m.malformed, nullptr);
}

TEST(SipMessageParse, SdpBodies)
{
    for (char const* type : {"application/sdp", "Application/SDP", " application/sdp ; charset=x"}) {
        SCOPED_TRACE(type);
        std::string text = request_with(std::string("Content-Type: ") + type +
                               "\r\nContent-Length: " + std::to_string(sdp_text.size()) + "\r\n") +
            sdp_text;
        sip_message m(sip_message_parse_t(text));
        ASSERT_EQ(m.sdp_bodies.size(), 1u);
        EXPECT_TRUE(m.other_bodies.empty());
        ASSERT_EQ(m.sdp_bodies[0].media.size(), 1u);
        EXPECT_EQ(sip_message_parse_s(m.sdp_bodies[0].media[0].port), "49170");
    }
    // application/sdpx is not SDP.
    sip_message other(sip_message_parse_t(request_with("Content-Type: application/sdpx\r\nContent-Length: 3\r\n") + "v=0"));
    EXPECT_TRUE(other.sdp_bodies.empty());
    EXPECT_EQ(join(other.other_bodies), "v=0");
}

std::string multipart(std::string const& content_type, std::string const& body)
{
    return request_with(
               "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
        body;
}

TEST(SipMessageParse, MultipartBodies)
{
    std::string const xml = "<?xml version=\"1.0\"?>\r\n<info>x</info>\r\n";
    std::string const body = "--unique-boundary-1\r\nContent-Type: application/sdp\r\n\r\n" + sdp_text +
        "\r\n--unique-boundary-1\r\nContent-Type: application/xml\r\nContent-ID: <x@h>\r\n\r\n" + xml +
        "\r\n--unique-boundary-1--\r\n";
    sip_message m(sip_message_parse_t(multipart("multipart/mixed;boundary=\"unique-boundary-1\"", body)));
    ASSERT_EQ(m.sdp_bodies.size(), 1u);
    EXPECT_EQ(sip_message_parse_s(m.sdp_bodies[0].media[0].port), "49170");
    // A part keeps the line end that stood before the next delimiter.
    EXPECT_EQ(join(m.other_bodies), xml + "\r\n");
    EXPECT_EQ(sip_message_parse_s(m.content_type), "multipart/mixed;boundary=\"unique-boundary-1\"");
    EXPECT_EQ(join(m.other_part_headers), "Content-Type: application/xml\r\nContent-ID: <x@h>");

    // Parameter name in any case, unquoted, after other parameters; a part
    // is judged by its own type alone (none: not SDP); a part without header
    // lines starts with its empty line; a preamble is no part, even with an
    // empty line in it.
    std::string const body2 = "pre\r\n\r\namble\r\n--b1\r\n\r\nfirst\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
                              "--b1\r\nX-Other: 1\r\n\r\nthird\r\n--b1\r\ncontent-type :  application/sdp \r\n\r\n" +
        sdp_text + "\r\n--b1--";
    sip_message m2(sip_message_parse_t(multipart("Multipart/Related ; type=application/sdp; BOUNDARY = b1", body2)));
    EXPECT_EQ(join(m2.other_bodies), "first\r\n|second\r\n|third\r\n");
    EXPECT_EQ(join(m2.other_part_headers), "|Content-Type: text/plain|X-Other: 1");
    ASSERT_EQ(m2.sdp_bodies.size(), 1u);
    EXPECT_EQ(sip_message_parse_s(m2.content_type), "Multipart/Related ; type=application/sdp; BOUNDARY = b1");

    // Without the closing delimiter the last part is lost.
    std::string const body3 = "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\ntwo";
    sip_message m3(sip_message_parse_t(multipart("multipart/mixed; boundary=b", body3)));
    EXPECT_EQ(join(m3.other_bodies), "one\r\n");
    EXPECT_EQ(sip_message_parse_s(m3.content_type), "multipart/mixed; boundary=b");

    // Content-Length cuts the multipart text before it is split.
    sip_message m4(sip_message_parse_t(request_with("Content-Type: multipart/mixed;boundary=b\r\nContent-Length: 41\r\n") + body3));
    EXPECT_EQ(join(m4.other_bodies), "one\r\n");

    // A delimiter counts only as a line of its own.
    std::string const body5 = "--b\r\nContent-Type: text/plain\r\n\r\nsee --b here\r\n--bx\r\n--b \r\n"
                              "Content-Type: text/html\r\n\r\ntwo\r\n--b--";
    sip_message m5(sip_message_parse_t(multipart("multipart/mixed; boundary=b", body5)));
    EXPECT_EQ(join(m5.other_bodies), "see --b here\r\n--bx\r\n|two\r\n");
}

// ---- reading headers ------------------------------------------------------------

struct SipMessageAccess : ::testing::Test {
    sip_message m {sip_message_parse_t("INVITE sip:bob@example.com SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1, SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2\r\n"
                     "Route: \"Proxy\" <sip:p1@h;lr>;x=1, <sip:p2@h;lr>\r\n"
                     "Record-Route: <sip:rr@h;lr>\r\n"
                     "Path: <sip:path@h;lr>\r\n"
                     "From: \"Alice\" <sip:alice@h>;tag=abc\r\n"
                     "To: <sip:bob@h>\r\n"
                     "Call-ID: cid@h\r\n"
                     "CSeq: 42 INVITE\r\n"
                     "Max-Forwards: 69\r\n"
                     "Contact: \"A\" <sip:alice@192.0.2.1;transport=tcp>;expires=60, sip:x@h\r\n"
                     "Supported: 100rel, timer\r\n"
                     "Proxy-Authorization: Digest username=\"a\", realm=\"r\"\r\n"
                     "Authorization: Digest username=\"b\", realm=\"s\"\r\n"
                     "Content-Type: text/plain\r\n"
                     "Content-Length: 0\r\n\r\n")};
};

TEST_F(SipMessageAccess, GetHeaderAndGetHeaders)
{
    struct row {
        char const* name;
        char const* header;  // get_header
        char const* headers; // get_headers, joined with "|"
    };
    // clang-format off
    row const rows[] = {
        {"From",                "\"Alice\" <sip:alice@h>;tag=abc", "\"Alice\" <sip:alice@h>;tag=abc"},
        {"f",                   "\"Alice\" <sip:alice@h>;tag=abc", "\"Alice\" <sip:alice@h>;tag=abc"},
        {"FROM",                "\"Alice\" <sip:alice@h>;tag=abc", "\"Alice\" <sip:alice@h>;tag=abc"},
        {"To",                  "<sip:bob@h>",   "<sip:bob@h>"},
        {"T",                   "<sip:bob@h>",   "<sip:bob@h>"},
        {"Call-Id",             "cid@h",         "cid@h"},
        {"call-ID",             "cid@h",         "cid@h"},
        {"i",                   "cid@h",         "cid@h"},
        {"CSeq",                "42 INVITE",     "42 INVITE"},
        {"Content-Type",        "text/plain",    "text/plain"},
        {"c",                   "text/plain",    "text/plain"},
        {"Content-Length",      "",              ""},
        {"l",                   "",              ""},
        {"Expires",             "",              ""},
        {"Max-Forwards",        "69",            "69"},
        {"Contact",             "",              "sip:alice@192.0.2.1;transport=tcp|sip:x@h"},
        {"m",                   "",              "sip:alice@192.0.2.1;transport=tcp|sip:x@h"},
        {"Route",               "",              "sip:p1@h;lr|sip:p2@h;lr"},
        {"Record-Route",        "",              "sip:rr@h;lr"},
        {"path",                "",              "sip:path@h;lr"},
        {"PATH",                "",              "sip:path@h;lr"},
        {"Via",                 "",              "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1|SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2"},
        {"v",                   "",              "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1|SIP/2.0/TCP 192.0.2.2;branch=z9hG4bK2"},
        {"Supported",           "100rel, timer", "100rel| timer"},
        {"proxy-authorization", "Digest username=\"a\", realm=\"r\"", "Digest username=\"a\", realm=\"r\""},
        {"Authorization",       "Digest username=\"b\", realm=\"s\"", "Digest username=\"b\", realm=\"s\""},
        {"X-Missing",           "",              ""},
    };
    // clang-format on
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sip_message_parse_s(m.get_header(str(r.name))), r.header);
        std::vector<str> all = m.get_headers(str(r.name));
        EXPECT_EQ(join(all), r.headers);
    }
    // Single-valued names always give one entry, also an empty one.
    EXPECT_EQ(m.get_headers(str("Expires")).size(), 1u);
    EXPECT_EQ(m.get_headers(str("l")).size(), 1u);
    EXPECT_TRUE(m.get_headers(str("X-Missing")).empty());
}

TEST_F(SipMessageAccess, ClearKeepsKindAndTransportFacts)
{
    m.source = ip_port(str("\xc0\x00\x02\x07", 4), 5060);
    m.transport = transport_type(2);
    m.interface = str("udp0");
    m.received = str("192.0.2.7");
    m.trunk_name = str("trunk");
    m.branch = str("z9hG4bKx");
    m.timeout = m.invite_transaction = m.strict_route = m.secure_only = m.authenticated = true;
    m.auth_attempts = 2;
    m.outbound_proxy = str("sip:op");
    m.routing = str("discover h");
    m.lifetime = 9;
    m.auth_user = str("u");
    m.auth_password = str("p");
    m.call_port = 4;
    m.expires = str("60");
    m.reason_phrase = str("x");
    m.add_other_header(str("X"), str("y"));
    m.other_bodies.push_back(str("b"));
    m.sdp_bodies.emplace_back(sip_message_parse_t(sdp_text));
    ASSERT_FALSE(m.empty());

    m.clear();
    EXPECT_TRUE(m.is_request);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(fields(m), "mf=69");
    EXPECT_TRUE(m.raw.empty() && m.method.empty() && m.request_uri.serialize().empty() && m.reason_phrase.empty());
    EXPECT_EQ(m.status_code, 0);
    EXPECT_EQ(m.max_forwards, 69);
    EXPECT_EQ(m.source, ip_port(str("\xc0\x00\x02\x07", 4), 5060));
    EXPECT_TRUE(m.transport.is_tcp());
    EXPECT_EQ(sip_message_parse_s(m.interface) + sip_message_parse_s(m.received) + sip_message_parse_s(m.trunk_name) + sip_message_parse_s(m.branch), "udp0192.0.2.7trunkz9hG4bKx");
    EXPECT_TRUE(m.timeout && m.invite_transaction && m.strict_route && m.secure_only && m.authenticated);
    EXPECT_EQ(
        sip_message_parse_s(m.outbound_proxy) + "|" + sip_message_parse_s(m.routing) + "|" + sip_message_parse_s(m.auth_user) + sip_message_parse_s(m.auth_password), "sip:op|discover h|up");
    EXPECT_EQ(m.auth_attempts, 2);
    EXPECT_EQ(m.lifetime, 9);
    EXPECT_EQ(m.call_port, 4);

    // A cleared message takes a new text.
    m = str("BYE sip:x@h SIP/2.0\r\nCall-ID: new\r\n\r\n");
    EXPECT_EQ(fields(m), "call_id=new; mf=69");
    EXPECT_FALSE(m.empty());
}

TEST(SipMessageParse, EmptyAndClearOfAResponse)
{
    sip_message m(str("SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\n"));
    EXPECT_FALSE(m.empty());
    m.clear();
    EXPECT_FALSE(m.is_request);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.method.empty());
    sip_message request(str("OPTIONS sip:a@h SIP/2.0\r\n\r\n"));
    EXPECT_FALSE(request.empty());
    request.method = str();
    EXPECT_TRUE(request.empty());
}

TEST(SipMessageParse, ParsingIntoAMessageAppendsToLists)
{
    sip_message m(str("INVITE sip:a@h SIP/2.0\r\nVia: v1\r\nX-A: 1\r\nContact: <sip:c1@h>\r\nExpires: 5\r\n"
                      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nab"));
    m = str("INVITE sip:b@h SIP/2.0\r\nVia: v2\r\nX-A: 2\r\nContact: <sip:c2@h>\r\n\r\n");
    EXPECT_EQ(sip_message_parse_s(m.request_uri.serialize()), "sip:b@h");
    EXPECT_EQ(fields(m), "expires=5; via=v1|v2; contact=<sip:c1@h>|<sip:c2@h>; other=X-A:1|X-A:2; ct=text/plain");
    EXPECT_TRUE(m.other_bodies.empty()) << "no Content-Length in the second text";
}

// ---- comparison -------------------------------------------------------------------

std::string const base_request = "INVITE sip:bob@example.com SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP h1;branch=z9hG4bKa\r\n"
                                 "Route: <sip:p@h;lr>\r\n"
                                 "From: <sip:alice@h>;tag=f1\r\n"
                                 "To: <sip:bob@h>;tag=t1\r\n"
                                 "Call-ID: c1\r\n"
                                 "CSeq: 1 INVITE\r\n"
                                 "Contact: <sip:alice@192.0.2.1>\r\n"
                                 "\r\n";

std::string const base_response = "SIP/2.0 200 OK\r\n"
                                  "Via: SIP/2.0/UDP h1;branch=z9hG4bKa;rport\r\n"
                                  "From: <sip:alice@h>;tag=f1\r\n"
                                  "To: <sip:bob@h>;tag=t1\r\n"
                                  "Call-ID: c1\r\n"
                                  "CSeq: 1 INVITE\r\n"
                                  "RSeq: 7\r\n"
                                  "\r\n";

std::string replace(std::string text, std::string const& from, std::string const& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(SipMessageCompare, Requests)
{
    struct row {
        char const* from;
        char const* to;
        bool equal;
    };
    // clang-format off
    row const rows[] = {
        {"sip:bob@example.com SIP", "sip:carol@example.com SIP", false},
        {"sip:bob@example.com SIP", "sip:BOB@example.com SIP",   false},
        {"sip:bob@example.com SIP", "sip:bob@EXAMPLE.com SIP",   true},
        {"branch=z9hG4bKa\r\n",     "branch=z9hG4bKa, SIP/2.0/UDP h2\r\n", false},
        {"branch=z9hG4bKa\r\n",     "branch=z9hG4bKb\r\n",       true},  // same count
        {"<sip:p@h;lr>",            "<sip:p@h;lr>, <sip:q@h>",   false},
        {"Call-ID: c1",             "Call-ID: C1",               false},
        {"tag=f1",                  "tag=f2",                    false},
        {"tag=t1",                  "tag=t2",                    false},
        {"To: <sip:bob@h>;tag=t1",  "To: <sip:bob@h>",           false},
        {"CSeq: 1 INVITE",          "CSeq: 2 INVITE",            false},
        {"CSeq: 1 INVITE",          "CSeq: 1 invite",            false},
        {"INVITE sip:",             "OPTIONS sip:",              false},
        {"<sip:alice@192.0.2.1>",   "<sip:alice@192.0.2.9>",     true},  // Contact is not compared
        {"Call-ID: c1\r\n",         "Call-ID: c1\r\nX-A: 1\r\n", true},
        {"To: <sip:bob@h>",         "To: \"Bob\" <sip:other@h>", true},  // only tags
    };
    // clang-format on
    sip_message const base(sip_message_parse_t(base_request));
    EXPECT_TRUE(base == sip_message(sip_message_parse_t(base_request)));
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        sip_message const other(sip_message_parse_t(replace(base_request, r.from, r.to)));
        EXPECT_EQ(base == other, r.equal);
        EXPECT_EQ(other == base, r.equal);
        EXPECT_EQ(base != other, !r.equal);
    }
    // A request never equals a response.
    sip_message response(sip_message_parse_t(base_response));
    EXPECT_FALSE(base == response);
    EXPECT_FALSE(response == base);
}

struct SipMessageLog : ::testing::Test {
    void SetUp() override { test_support::open_test_log("sip message fixture"); }
    void TearDown() override
    {
        clear_log();
        log_up = false;
    }
    static std::vector<std::pair<int, std::string>> log_now()
    {
        std::vector<std::pair<int, std::string>> r;
        for (auto const& e : test_support::logged_now())
            r.emplace_back(e.level, e.text);
        return r;
    }
};

TEST_F(SipMessageLog, ResponsesCompare)
{
    struct row {
        char const* from;
        char const* to;
        bool equal;
    };
    // clang-format off
    row const rows[] = {
        {"200 OK",          "180 Ringing",             false},
        {"200 OK",          "200 Fine",                true},   // the reason is not compared
        {"CSeq: 1 INVITE",  "CSeq: 2 INVITE",          false},
        {"CSeq: 1 INVITE",  "CSeq: 1 BYE",             false},
        {"Call-ID: c1",     "Call-ID: c2",             false},
        {"branch=z9hG4bKa;rport\r\n", "branch=z9hG4bKa;rport, SIP/2.0/UDP h2\r\n", false},
        {"branch=z9hG4bKa", "branch=z9hG4bKb",         false},
        {"branch=z9hG4bKa", "branch=z9hG4bKA",         false},
        {"branch=z9hG4bKa", "BRANCH = z9hG4bKa ",      true},
        {"branch=z9hG4bKa", "branch=\"z9hG4bKa\"",     true},
        {"UDP h1;",         "TCP h9:5070;",            true},   // only the branch of the top Via
        {"tag=f1",          "tag=f9",                  false},
        {"tag=t1",          "tag=t9",                  false},
        {"RSeq: 7",         "RSeq: 8",                 false},
        {"RSeq: 7",         "rseq: 7",                 true},
        {"RSeq: 7\r\n",     "",                        false},
        {"To: <sip:bob@h>", "To: <sip:carol@h>",       true},
    };
    // clang-format on
    sip_message const base(sip_message_parse_t(base_response));
    EXPECT_TRUE(base == sip_message(sip_message_parse_t(base_response)));
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        sip_message const other(sip_message_parse_t(replace(base_response, r.from, r.to)));
        EXPECT_EQ(base == other, r.equal);
        EXPECT_EQ(other == base, r.equal);
    }
    EXPECT_TRUE(log_now().empty());

    // Without Via the comparison fails and says so.
    std::string const no_via = replace(base_response, "Via: SIP/2.0/UDP h1;branch=z9hG4bKa;rport\r\n", "");
    sip_message const a(sip_message_parse_t(no_via)), b(sip_message_parse_t(no_via));
    EXPECT_FALSE(a == b);
    auto logged = log_now();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, 2);
    EXPECT_EQ(logged[0].second, "Message without via!");

    // Only in group 1 at level 2 or more detail. A distinct entry first each
    // time, so the log's folding of repeats cannot hide or fake the result.
    auto fresh = [] {
        log_add_message(log_group::general, 9, str("separator"));
        clear_log();
    };
    fresh();
    set_log_level(2);
    EXPECT_FALSE(b == a);
    EXPECT_EQ(log_now().size(), 1u);
    fresh();
    set_log_level(1);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(log_now().empty());
    fresh();
    set_log_level(9);
    set_log_group(1, false);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(log_now().empty());
}

// ---- placeholders in received text ------------------------------------------------

TEST(SipMessageParse, ReceivedPlaceholdersAreNeutralised)
{
    sip_message m(str("INVITE sip:a@h SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z, SIP/2.0/UDP h\r\n"
                      "X-Evil: {x-pre-adr}\r\n"
                      "X-Folded: a\r\n {x-pre-port}\r\n"
                      "X-Plain: {not-a-placeholder}\r\n"
                      "Contact: <sip:{x-pre-adr}>\r\n\r\n"));
    EXPECT_EQ(join(m.via), "SIP/2.0/UDP %7Bx-pre-adr}:%7Bx-pre-port};branch=z|SIP/2.0/UDP h");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-Evil"), str())), "%7Bx-pre-adr}");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-Folded"), str())), "a %7Bx-pre-port}");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-Plain"), str())), "{not-a-placeholder}");
    ASSERT_EQ(m.contact.size(), 1u);
    EXPECT_EQ(sip_message_parse_s(m.contact[0].content()).find("{x-pre-"), std::string::npos);

    // What the system adds itself keeps its placeholders.
    m.add_via(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKown"));
    m.add_other_header(str("P-Charging-Vector"), str("icid-generated-at={x-pre-adr}"));
    m.set_other_header(str("X-Set"), str("{x-pre-port}"));
    m.add_list_element(str("X-List"), {str("{x-pre-trans}")});
    m.store_header(str("X-Stored"), str("{x-pre-adr}"));
    EXPECT_EQ(sip_message_parse_s(m.via.back()), "SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKown");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("P-Charging-Vector"), str())), "icid-generated-at={x-pre-adr}");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-Set"), str())), "{x-pre-port}");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-List"), str())), "{x-pre-trans}");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("X-Stored"), str())), "{x-pre-adr}");
}

// Whatever field a peer's placeholder lands in, and whether it came
// literally or escaped, no value read from the message, nor any value
// rebuilt from those, holds a live placeholder.
TEST(SipMessageParse, NoReceivedValueHoldsALivePlaceholder)
{
    std::vector<std::string> const messages = {
        "INVITE sip:{x-pre-adr}@h;transport=%7Bx-pre-trans%7D?x=%7b%78-pre-adr} SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z\r\n"
        "From: \"{x-pre-adr}\" <sip:%7Bx-pre-adr%7D@h>;tag={x-pre-port}\r\n"
        "To: \"{\\x-pre-adr}\" <sip:b@{x-pre-adr}>;x=\"{x\\-pre-adr}\"\r\n"
        "Call-ID: {x-pre-adr}\r\n"
        "CSeq: 1 {x-pre-adr}\r\n"
        "Contact: <sip:{x-pre-adr}:{x-pre-port}>, \"{\\x-pre-https}\" <sip:%7Bx-pre-adr%7D@h>\r\n"
        "m: {%78-pre-adr} <sip:a@h>;x={x-pre-adr}\r\n"
        "Route: <sip:{x-pre-adr};lr>\r\n"
        "Record-Route: <sip:%7Bx-pre-adr%7D@h;lr>\r\n"
        "Path: <sip:a@h;maddr=%7Bx-pre-adr%7D>\r\n"
        "Expires: {x-pre-port}\r\n"
        "X-Other: {x-pre-adr}\r\n"
        "X-Folded: a\r\n {x-pre-adr}\r\n"
        "\r\n",
        "SIP/2.0 200 {x-pre-adr} and {x-pre-port}\r\n"
        "Via: SIP/2.0/UDP h;branch={x-pre-adr}\r\n"
        "From: <sip:a@h>;tag=1\r\n"
        "To: <sip:{x-pre-adr}>;tag=2\r\n"
        "Contact: \"\\{\\x-pre-adr}\" <sip:%7Bx-pre-adr}@h;%7Bx-pre-http%7D>\r\n"
        "\r\n",
    };
    for (std::string const& text : messages) {
        SCOPED_TRACE(text.substr(0, 40));
        sip_message const m {sip_message_parse_t(text)};
        int looked = 0;
        auto check = [&](str const& v, char const* what) {
            ++looked;
            EXPECT_LT(v.find(pre_reserved), 0) << what << ": " << sip_message_parse_s(v);
        };
        auto check_uri = [&](sip_uri const& u) {
            check(u.serialize(), "URI");
            check(u.get_user(), "user");
            check(u.get_host(), "host");
            check(u.get_parameter(str("transport")), "transport");
            check(u.get_parameter(str("maddr")), "maddr");
            check(u.get_header(str("x")), "URI header");
            // Rebuilt from what was read, as a call leg would.
            sip_uri w(u.get_scheme(), u.get_user(), u.get_host(), u.get_port());
            w.set_parameter(str("maddr"), u.get_parameter(str("maddr")));
            check(w.serialize(), "rebuilt URI");
            sip_uri copy = u;
            copy.set_port(str("5060"));
            check(copy.serialize(), "changed URI");
        };
        auto check_name_addr = [&](from_to_spec const& f) {
            check(f.content(), "content");
            check(f.angle_content(), "angle form");
            check(f.display_name(), "display name");
            check(f.tag(), "tag");
            check(f.extract_parameter(str("x")), "parameter");
            check_uri(f.addr_spec());
            from_to_spec copy = f;
            copy.set_tag(str("new"));
            check(copy.content(), "changed value");
            from_to_spec w {f.addr_spec()};
            w.set_display_name(f.display_name());
            check(w.content(), "rebuilt value");
        };
        check_uri(m.request_uri);
        check(m.method, "method");
        check(m.reason_phrase, "reason");
        for (str const& v : m.via)
            check(v, "Via");
        check_name_addr(m.from);
        check_name_addr(m.to);
        check(m.call_id, "Call-ID");
        check(m.cseq_method, "CSeq method");
        check(m.expires, "Expires");
        for (auto const* list : {&m.contact, &m.route, &m.record_route, &m.path})
            for (from_to_spec const& f : *list)
                check_name_addr(f);
        for (header const& h : m.other_headers)
            check(h.value, "other header");
        for (str const& v : m.get_headers(str("Contact")))
            check(v, "Contact URI");
        EXPECT_GT(looked, 40);
    }
    sip_message const m {sip_message_parse_t(messages[0])};
    EXPECT_EQ(m.contact.size(), 3u);
    EXPECT_EQ(m.route.size(), 1u);
    EXPECT_EQ(m.record_route.size(), 1u);
    EXPECT_EQ(m.path.size(), 1u);
}

// ---- real messages ---------------------------------------------------------------

TEST(SipMessageParse, InviteWithSdp)
{
    std::string const text = "INVITE sip:41@pbx.example.com;user=phone SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds;rport\r\n"
                             "Max-Forwards: 70\r\n"
                             "To: \"Reception\" <sip:41@pbx.example.com>\r\n"
                             "From: \"Alice\" <sip:40@pbx.example.com>;tag=1928301774\r\n"
                             "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
                             "CSeq: 314159 INVITE\r\n"
                             "Contact: <sip:40@192.0.2.10:5060;transport=udp>\r\n"
                             "Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY\r\n"
                             "Supported: replaces, 100rel\r\n"
                             "User-Agent: Desk phone 1.0\r\n"
                             "Content-Type: application/sdp\r\n"
                             "Content-Length: " +
        std::to_string(sdp_text.size()) + "\r\n\r\n" + sdp_text;
    sip_message m(sip_message_parse_t(text));
    EXPECT_TRUE(m.is_request);
    EXPECT_EQ(sip_message_parse_s(m.method), "INVITE");
    EXPECT_EQ(sip_message_parse_s(m.request_uri.get_user()), "41");
    EXPECT_EQ(sip_message_parse_s(m.request_uri.get_parameter(str("user"))), "phone");
    EXPECT_EQ(sip_message_parse_s(m.from.tag()), "1928301774");
    EXPECT_EQ(sip_message_parse_s(m.from.display_name()), "Alice");
    EXPECT_TRUE(m.to.tag().empty());
    EXPECT_EQ(sip_message_parse_s(m.call_id), "a84b4c76e66710@pc33.example.com");
    EXPECT_EQ(m.cseq, 314159u);
    EXPECT_EQ(sip_message_parse_s(m.cseq_method), "INVITE");
    EXPECT_EQ(m.max_forwards, 70);
    EXPECT_EQ(join(m.get_headers(str("Contact"))), "sip:40@192.0.2.10:5060;transport=udp");
    EXPECT_EQ(join(m.get_headers(str("Allow"))), "INVITE| ACK| CANCEL| BYE| REFER| NOTIFY");
    EXPECT_EQ(sip_message_parse_s(m.get_header(str("User-Agent"))), "Desk phone 1.0");
    ASSERT_EQ(m.sdp_bodies.size(), 1u);
    EXPECT_EQ(sip_message_parse_s(m.sdp_bodies[0].media[0].port), "49170");
    EXPECT_TRUE(m.other_bodies.empty());
    EXPECT_EQ(m.other_headers.size(), 3u);
}

TEST(SipMessageParse, RegisterWithFoldingAndCompactNames)
{
    std::string const text = "REGISTER sip:pbx.example.com SIP/2.0\r\n"
                             "v: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKnashds7\r\n"
                             "f: Bob\r\n <sip:bob@pbx.example.com>;tag=456248\r\n"
                             "t: Bob <sip:bob@pbx.example.com>\r\n"
                             "i: 843817637684230@998sdasdh09\r\n"
                             "CSeq: 1826\r\n\tREGISTER\r\n"
                             "m: <sip:bob@192.0.2.20>;expires=7200,\r\n"
                             "   <sip:bob@[2001:db8::20]>;q=0.5\r\n"
                             "Expires: 7200\r\n"
                             "Authorization: Digest username=\"bob\", realm=\"pbx\",\r\n"
                             "  nonce=\"dcd98b7102dd2f0e\", uri=\"sip:pbx.example.com\"\r\n"
                             "l: 0\r\n\r\n";
    sip_message m(sip_message_parse_t(text));
    EXPECT_EQ(sip_message_parse_s(m.method), "REGISTER");
    EXPECT_EQ(sip_message_parse_s(m.from.content()), "Bob <sip:bob@pbx.example.com>;tag=456248");
    EXPECT_EQ(sip_message_parse_s(m.from.tag()), "456248");
    EXPECT_EQ(sip_message_parse_s(m.to.addr_spec().serialize()), "sip:bob@pbx.example.com");
    EXPECT_EQ(sip_message_parse_s(m.call_id), "843817637684230@998sdasdh09");
    EXPECT_EQ(m.cseq, 1826u);
    EXPECT_EQ(sip_message_parse_s(m.cseq_method), "REGISTER");
    EXPECT_EQ(join(m.get_headers(str("m"))), "sip:bob@192.0.2.20|sip:bob@[2001:db8::20]");
    EXPECT_EQ(sip_message_parse_s(m.contact[0].extract_parameter(str("expires"))), "7200");
    EXPECT_EQ(sip_message_parse_s(m.expires), "7200");
    EXPECT_EQ(join(m.get_headers(str("Authorization"))),
        "Digest username=\"bob\", realm=\"pbx\", nonce=\"dcd98b7102dd2f0e\", uri=\"sip:pbx.example.com\"");
    EXPECT_EQ(join(m.via), "SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKnashds7");
}

TEST(SipMessageParse, ResponseWithViasAndRoutes)
{
    std::string const text = "SIP/2.0 200 OK\r\n"
                             "Via: SIP/2.0/UDP proxy2.example.com:5060;branch=z9hG4bK721e4.1, "
                             "SIP/2.0/UDP proxy1.example.com;branch=z9hG4bK2d4790.1;received=192.0.2.111, "
                             "SIP/2.0/UDP [2001:db8::9]:5062;branch=z9hG4bK74bf9;rport=5062\r\n"
                             "Record-Route: <sip:proxy2.example.com;lr>, <sip:proxy1.example.com;lr>\r\n"
                             "Record-Route: <sip:edge.example.com;lr;transport=tcp>\r\n"
                             "Route: <sip:r1.example.com;lr>\r\n"
                             "Route: <sip:r2.example.com;lr>, <sip:r3.example.com;lr>\r\n"
                             "From: Alice <sip:alice@example.com>;tag=9fxced76sl\r\n"
                             "To: Bob <sip:bob@example.com>;tag=314159\r\n"
                             "Call-ID: 2xTb9vxSit55XU7p8@example.com\r\n"
                             "CSeq: 1 INVITE\r\n"
                             "Content-Length: 0\r\n\r\n";
    sip_message m(sip_message_parse_t(text));
    EXPECT_FALSE(m.is_request);
    EXPECT_EQ(m.status_code, 200);
    EXPECT_EQ(sip_message_parse_s(m.reason_phrase), "OK");
    ASSERT_EQ(m.via.size(), 3u);
    EXPECT_EQ(sip_message_parse_s(m.via[2]), "SIP/2.0/UDP [2001:db8::9]:5062;branch=z9hG4bK74bf9;rport=5062");
    EXPECT_EQ(join(m.get_headers(str("Record-Route"))),
        "sip:proxy2.example.com;lr|sip:proxy1.example.com;lr|sip:edge.example.com;lr;transport=tcp");
    EXPECT_EQ(join(m.get_headers(str("Route"))), "sip:r1.example.com;lr|sip:r2.example.com;lr|sip:r3.example.com;lr");
    EXPECT_EQ(sip_message_parse_s(m.to.tag()), "314159");
    EXPECT_TRUE(m.other_headers.empty());
    EXPECT_TRUE(m.sdp_bodies.empty() && m.other_bodies.empty());
    // The same response again compares equal; one with the Vias reordered not.
    EXPECT_TRUE(m == sip_message(sip_message_parse_t(text)));
}

TEST(SipMessageParse, NotifyWithMultipartMixed)
{
    std::string const xml =
        "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"/>\r\n";
    std::string const body = "--boundary42\r\nContent-Type: application/sdp\r\nContent-Disposition: session\r\n\r\n" +
        sdp_text + "\r\n--boundary42\r\nContent-Type: application/dialog-info+xml\r\n\r\n" + xml +
        "\r\n--boundary42--\r\n";
    std::string const text = "NOTIFY sip:alice@192.0.2.10 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKn1\r\n"
                             "From: <sip:pbx@h>;tag=1\r\nTo: <sip:alice@h>;tag=2\r\nCall-ID: n1\r\nCSeq: 2 NOTIFY\r\n"
                             "Event: dialog\r\n"
                             "Content-Type: multipart/mixed; boundary=\"boundary42\"\r\n"
                             "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    sip_message m(sip_message_parse_t(text));
    ASSERT_EQ(m.sdp_bodies.size(), 1u);
    ASSERT_EQ(m.other_bodies.size(), 1u);
    EXPECT_EQ(sip_message_parse_s(m.other_bodies[0]), xml + "\r\n");
    // The message keeps its own type and boundary; each part its headers.
    EXPECT_EQ(sip_message_parse_s(m.content_type), "multipart/mixed; boundary=\"boundary42\"");
    EXPECT_EQ(join(m.sdp_part_headers), "Content-Type: application/sdp\r\nContent-Disposition: session");
    EXPECT_EQ(join(m.other_part_headers), "Content-Type: application/dialog-info+xml");
    EXPECT_EQ(sip_message_parse_s(m.get_other_header(str("Event"), str("o"))), "dialog");
}

// ---- hostile input --------------------------------------------------------------

TEST(SipMessageParse, NulBytesAndTruncatedText)
{
    static char const nul_text[] = "INVITE sip:a\0b@h SIP/2.0\r\nCall-ID: x\0y\r\nX-\0: \0\r\n\0\r\n\r\n";
    std::string const with_nul(nul_text, sizeof(nul_text) - 1);
    sip_message m(sip_message_parse_t(with_nul));
    EXPECT_EQ(sip_message_parse_s(m.call_id), std::string("x\0y", 3));
    EXPECT_EQ(sip_message_parse_s(m.method), "INVITE");

    std::string const full = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=\"z\r\nFrom: \"A <sip:a@h>;tag=1\r\n"
                             "Contact: <sip:a@h, \"x\r\nCSeq: 1 INVITE\r\nContent-Type: multipart/mixed;boundary=b\r\n"
                             "Content-Length: 30\r\n\r\n--b\r\nContent-Type: a/b\r\n\r\nxy\r\n--b--";
    // Every prefix of the text parses without reading past it.
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string const prefix = full.substr(0, n);
        sip_message p(sip_message_parse_t(prefix));
        EXPECT_EQ(sip_message_parse_s(p.raw), prefix);
        (void)p.get_headers(str("Contact"));
        (void)p.get_header(str("CSeq"));
        (void)(p == p);
    }
}

TEST(SipMessageParse, ArbitraryBytesNeverBreakTheParser)
{
    std::string const seed = "INVITE sip:a@h SIP/2.0\r\nVia: a, \"b,c\"\r\nContact: \"x, y\" <sip:c@h>, <sip:d@h>\r\n"
                             " folded\r\nCSeq: 1 INVITE\r\nContent-Type: multipart/mixed; boundary=q\r\n"
                             "Content-Length: 60\r\n\r\n--q\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--q--";
    uint32_t state = 12345;
    auto next = [&]() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    char const specials[] = {'\r', '\n', ' ', '\t', ':', ',', '"', '<', '>', ';', '\\', '\0', '-', '{'};
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        int const changes = 1 + int(next() % 8);
        for (int c = 0; c < changes; ++c) {
            size_t const at = next() % (text.size() + 1);
            switch (next() % 4) {
            case 0:
                text.insert(at, 1, specials[next() % sizeof(specials)]);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1 + next() % 10);
                break;
            case 2:
                if (at < text.size())
                    text[at] = char(next() & 0xff);
                break;
            default:
                text.resize(at);
                break;
            }
        }
        sip_message m(sip_message_parse_t(text));
        ASSERT_EQ(sip_message_parse_s(m.raw), text);
        (void)m.get_headers(str("Contact"));
        (void)m.get_headers(str("Supported"));
        (void)m.get_header(str("From"));
        (void)m.from.tag();
        sip_message copy(m);
        ASSERT_TRUE(copy.is_request == m.is_request && copy.via.size() == m.via.size());
    }
}

TEST(SipMessageParse, HugeInputStaysLinear)
{
    // CPU time, not wall time: a loaded machine must not fail the test.
    std::clock_t const started = std::clock();
    int const n = 100000;

    std::string many = "INVITE sip:a@h SIP/2.0\r\n";
    for (int i = 0; i < n; ++i)
        many += "X-H" + std::to_string(i % 10) + ": v\r\n";
    many += "\r\n";
    sip_message m(sip_message_parse_t(many));
    EXPECT_EQ(m.other_headers.size(), size_t(n));
    EXPECT_EQ(m.get_other_headers(str("X-H3"), str(), false, ',').size(), size_t(n / 10));

    std::string vias = "SIP/2.0 200 OK\r\nVia: h";
    std::string contacts = "\r\nContact: <sip:a@h>";
    for (int i = 0; i < n; ++i) {
        vias += ", h";
        contacts += ",<sip:a@h>";
    }
    sip_message lists(sip_message_parse_t(vias + contacts + "\r\nCall-ID: x\r\n\r\n"));
    EXPECT_EQ(lists.via.size(), size_t(n + 1));
    EXPECT_EQ(lists.contact.size(), size_t(n + 1));

    std::string folded = "INVITE sip:a@h SIP/2.0\r\nX-Long: a";
    for (int i = 0; i < n; ++i)
        folded += "\r\n b";
    sip_message f(sip_message_parse_t(folded + "\r\n\r\n"));
    ASSERT_EQ(f.other_headers.size(), 1u);
    EXPECT_EQ(f.other_headers[0].value.length(), 1 + 2 * n);

    std::string line = "INVITE sip:a@h SIP/2.0\r\nX-Line: " + std::string(1 << 20, 'x') + "\r\n\r\n";
    sip_message l(sip_message_parse_t(line));
    EXPECT_EQ(l.get_other_header(str("X-Line"), str()).length(), 1 << 20);

    // Quadratic work on these sizes would take minutes.
    double const seconds = double(std::clock() - started) / CLOCKS_PER_SEC;
    EXPECT_LT(seconds, 20);
}

} // namespace
