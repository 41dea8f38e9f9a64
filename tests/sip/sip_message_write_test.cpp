#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "calllegs/media.h"
#include "db/config.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/bindings.h"
#include "sip/local_addresses.h"
#include "sip/sip_message.h"
#include "sipserver/sbindings.h"
#include "tests/support/text.h"
#include "tests/support/log_capture.h"

namespace {

str sip_message_write_S(std::string const& s) { return str(s.data(), int(s.size())); }
std::string sip_message_write_T(str const& s) { return test_text::text(s); }
str ip(char const* text) { return utils::compact_ip(str(text)); }

transport_type const t_none, t_udp {1}, t_tcp {2}, t_tls {3};

// An SDP body as the call legs write it: addresses as placeholders and an
// SRTP key.
sdp media_body()
{
    sdp d(str("v=0\r\n"
              "o=- 1 2 IN IP4 192.0.2.10\r\n"
              "s=-\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\n"
              "m=audio 6000 RTP/SAVP 0\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0a2V5c2VjcmV0a2V5c2VjcmV0a2V5\r\n"));
    d.origin_address = str("{x-pre-adrs}");
    d.connection_address = str("{x-pre-adrs}");
    return d;
}

// Every test starts with long header names, no RTP binding and one SIP UDP
// socket on the IPv4 any address (and one on the IPv6 any address where the
// host has IPv6), each on an ephemeral port.
class SipMessageWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctrl_write_setting(ctrl_settings::short_header, str());
        // What the SIP server installs when it starts.
        local_addresses.sip_identity = &sip_identity;
        local_addresses.http_identity = &http_identity;
        sip_udp_ports.clear();
        rtp_binding4.clear();
        rtp_binding6.clear();
        udp s4;
        ASSERT_TRUE(s4.set_port(0, ip("0.0.0.0"), false));
        sip_udp_ports[str("udp:1")] = s4;
        port4 = std::to_string(s4.get_port());
        has_v6 = !utils::get_ip_adr(ip("::1")).empty();
        if (has_v6) {
            udp s6;
            ASSERT_TRUE(s6.set_port(0, ip("::"), false));
            sip_udp_ports[str("udp:2")] = s6;
            port6 = std::to_string(s6.get_port());
        }
    }
    void TearDown() override
    {
        ctrl_write_setting(ctrl_settings::short_header, str());
        sip_udp_ports.clear();
        rtp_binding4.clear();
        rtp_binding6.clear();
    }

    static std::string write(sip_message const& m, char const* to = "127.0.0.1", transport_type t = t_udp)
    {
        return sip_message_write_T(m.serialize(ip(to), t));
    }
    static std::string fill(
        char const* text, char const* to = "127.0.0.1", transport_type t = t_udp, char const* interface = "udp:1")
    {
        return sip_message_write_T(replace_x_pre(str(text), ip(to), t, str(interface)));
    }

    static sip_message invite()
    {
        sip_message m(m_invite, from_to_spec(str("\"Alice\" <sip:alice@example.com>;tag=abc")),
            from_to_spec(str("<sip:bob@example.org>")), str("call-1@host"), str());
        m.request_uri = sip_uri(str("sip:bob@example.org"));
        m.cseq = 7;
        m.interface = str("udp:1");
        m.via.push_back(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bK1"));
        m.route.push_back(from_to_spec(str("<sip:proxy.example.org;lr>")));
        m.contact.push_back(from_to_spec(str("<sip:alice@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>")));
        m.other_headers.emplace_back(str("User-Agent"), str("tolmund"));
        m.other_headers.emplace_back(str("P-Charging-Vector"), str("icid-value=1;icid-generated-at={x-pre-adr}"));
        m.expires = str("60");
        return m;
    }

    std::string port4, port6;
    bool has_v6 = false;
};

// ---- building and writing ----

TEST_F(SipMessageWrite, RequestIsWrittenInItsFixedOrder)
{
    sip_message const m = invite();
    EXPECT_TRUE(m.is_request);
    EXPECT_EQ(m.max_forwards, 70);
    EXPECT_EQ(write(m),
        "INVITE sip:bob@example.org SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" +
            port4 +
            ";branch=z9hG4bK1\r\n"
            "Route: <sip:proxy.example.org;lr>\r\n"
            "From: \"Alice\" <sip:alice@example.com>;tag=abc\r\n"
            "To: <sip:bob@example.org>\r\n"
            "Call-ID: call-1@host\r\n"
            "CSeq: 7 INVITE\r\n"
            "Max-Forwards: 70\r\n"
            "Contact: <sip:alice@127.0.0.1:" +
            port4 +
            ";transport=udp>\r\n"
            "User-Agent: tolmund\r\n"
            "P-Charging-Vector: icid-value=1;icid-generated-at=127.0.0.1\r\n"
            "Expires: 60\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST_F(SipMessageWrite, WritingChangesNothingAndRepeats)
{
    sip_message const m = invite();
    std::string const first = write(m);
    EXPECT_EQ(write(m), first);
    EXPECT_EQ(sip_message_write_T(m.via[0]), "SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bK1");
}

TEST_F(SipMessageWrite, CSeqDefaults)
{
    sip_message const options(
        m_options, from_to_spec(str("<sip:a@h>")), from_to_spec(str("<sip:b@h>")), str("c"), str());
    EXPECT_EQ(options.cseq, 0u);
    EXPECT_EQ(sip_message_write_T(options.cseq_method), "OPTIONS");
    EXPECT_NE(write(options).find("\r\nCSeq: 0 OPTIONS\r\n"), std::string::npos);

    sip_message cancel(m_cancel, from_to_spec(str("<sip:a@h>")), from_to_spec(str("<sip:b@h>")), str("c"), m_invite);
    cancel.cseq = 4294967295u;
    EXPECT_NE(write(cancel).find("\r\nCSeq: 4294967295 INVITE\r\n"), std::string::npos) << "unsigned decimal";
}

TEST_F(SipMessageWrite, ResponseCarriesTheRequestsPathAndNothingElse)
{
    sip_message request = invite();
    request.via = {str("SIP/2.0/UDP a.example;branch=z9hG4bKa"), str("SIP/2.0/TCP b.example;branch=z9hG4bKb"),
        str("SIP/2.0/UDP c.example;branch=z9hG4bKc")};
    request.record_route = {from_to_spec(str("<sip:p1.example;lr>")), from_to_spec(str("<sip:p2.example;lr>"))};
    request.path = {from_to_spec(str("<sip:edge.example;lr>"))};
    request.call_port = 12;
    request.content_type = str("text/plain");
    request.other_bodies.push_back(str("hello"));
    request.auth_attempts = 1;
    request.secure_only = true;
    request.lifetime = 90;

    sip_message const r(180, str("Ringing"), request);
    EXPECT_FALSE(r.is_request);
    EXPECT_EQ(sip_message_write_T(r.method), "SIP/2.0");
    EXPECT_EQ(r.status_code, 180);
    EXPECT_EQ(r.max_forwards, 0);
    EXPECT_EQ(sip_message_write_T(r.interface), "udp:1");
    EXPECT_EQ(r.call_port, 12);
    EXPECT_EQ(r.cseq, 7u);
    EXPECT_TRUE(r.route.empty());
    EXPECT_TRUE(r.contact.empty());
    EXPECT_TRUE(r.other_headers.empty());
    EXPECT_TRUE(r.expires.empty());
    EXPECT_TRUE(r.content_type.empty());
    EXPECT_TRUE(r.other_bodies.empty());
    EXPECT_EQ(r.auth_attempts, 0);
    EXPECT_FALSE(r.secure_only);
    EXPECT_EQ(r.lifetime, 0);

    EXPECT_EQ(write(r),
        "SIP/2.0 180 Ringing\r\n"
        "Via: SIP/2.0/UDP a.example;branch=z9hG4bKa\r\n"
        "Via: SIP/2.0/TCP b.example;branch=z9hG4bKb\r\n"
        "Via: SIP/2.0/UDP c.example;branch=z9hG4bKc\r\n"
        "Record-Route: <sip:p1.example;lr>\r\n"
        "Record-Route: <sip:p2.example;lr>\r\n"
        "Path: <sip:edge.example;lr>\r\n"
        "From: \"Alice\" <sip:alice@example.com>;tag=abc\r\n"
        "To: <sip:bob@example.org>\r\n"
        "Call-ID: call-1@host\r\n"
        "CSeq: 7 INVITE\r\n"
        "Content-Length: 0\r\n"
        "\r\n");
}

TEST_F(SipMessageWrite, EmptyFieldsAreWrittenEmpty)
{
    sip_message const request(m_options, from_to_spec(str("<sip:a@h>")), from_to_spec(str("<sip:b@h>")), str(), str());
    std::string const r = write(sip_message(200, str(), request));
    EXPECT_EQ(r.rfind("SIP/2.0 200 \r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nCall-ID: \r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 23), "\r\nContent-Length: 0\r\n\r\n");
}

// The answer to a request without From or To has none either, rather than
// an empty "<>" that reads as a broken one.
TEST_F(SipMessageWrite, MissingFromOrToIsLeftOut)
{
    struct row {
        char const* from;
        char const* to;
    };
    for (row const& x : {row {"", "<sip:b@h>"}, row {"<sip:a@h>", ""}, row {"", ""}}) {
        SCOPED_TRACE(std::string(x.from) + " / " + x.to);
        sip_message const request(
            m_options, from_to_spec(str(x.from)), from_to_spec(str(x.to)), str("c"), str());
        std::string const r = write(sip_message(400, str("Missing From"), request));
        EXPECT_EQ(r.find("From:") != std::string::npos, *x.from != 0) << r;
        EXPECT_EQ(r.find("To:") != std::string::npos, *x.to != 0) << r;
        EXPECT_EQ(r.find("<>"), std::string::npos) << r;
        EXPECT_EQ(sip_message(sip_message_write_S(r)).malformed, nullptr) << r;
    }
}

TEST_F(SipMessageWrite, CompactNamesFollowTheSettingOnEveryCall)
{
    sip_message m = invite();
    m.record_route.push_back(from_to_spec(str("<sip:rr.example;lr>")));
    m.path.push_back(from_to_spec(str("<sip:path.example;lr>")));
    m.content_type = str("text/plain");
    m.other_bodies.push_back(str("hi"));
    m.via[0] = str("SIP/2.0/UDP host.example");
    m.contact[0] = from_to_spec(str("<sip:alice@host.example>"));
    m.other_headers.resize(1);

    std::string const long_form = "INVITE sip:bob@example.org SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP host.example\r\n"
                                  "Route: <sip:proxy.example.org;lr>\r\n"
                                  "Record-Route: <sip:rr.example;lr>\r\n"
                                  "Path: <sip:path.example;lr>\r\n"
                                  "From: \"Alice\" <sip:alice@example.com>;tag=abc\r\n"
                                  "To: <sip:bob@example.org>\r\n"
                                  "Call-ID: call-1@host\r\n"
                                  "CSeq: 7 INVITE\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "Contact: <sip:alice@host.example>\r\n"
                                  "User-Agent: tolmund\r\n"
                                  "Expires: 60\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Content-Length: 2\r\n"
                                  "\r\n"
                                  "hi";
    std::string const compact = "INVITE sip:bob@example.org SIP/2.0\r\n"
                                "v: SIP/2.0/UDP host.example\r\n"
                                "Route: <sip:proxy.example.org;lr>\r\n"
                                "Record-Route: <sip:rr.example;lr>\r\n"
                                "Path: <sip:path.example;lr>\r\n"
                                "f: \"Alice\" <sip:alice@example.com>;tag=abc\r\n"
                                "t: <sip:bob@example.org>\r\n"
                                "i: call-1@host\r\n"
                                "CSeq: 7 INVITE\r\n"
                                "Max-Forwards: 70\r\n"
                                "m: <sip:alice@host.example>\r\n"
                                "User-Agent: tolmund\r\n"
                                "Expires: 60\r\n"
                                "c: text/plain\r\n"
                                "l: 2\r\n"
                                "\r\n"
                                "hi";
    struct {
        char const* setting;
        std::string const& expected;
    } const cases[] = {
        {"", long_form},
        {"true", compact},
        {"TRUE", compact},
        {"false", long_form},
        {"yes", long_form},
        {" true", long_form},
        {"true", compact},
    };
    for (auto const& c : cases) {
        ctrl_write_setting(ctrl_settings::short_header, str(c.setting));
        EXPECT_EQ(write(m), c.expected) << "short_header \"" << c.setting << "\"";
    }
}

TEST_F(SipMessageWrite, CryptoLinesLeaveOnlyByTls)
{
    sip_message request = invite();
    request.content_type = str("application/sdp");
    request.sdp_bodies.push_back(media_body());
    sip_message response(200, str("Ok"), request);
    response.content_type = request.content_type;
    response.sdp_bodies = request.sdp_bodies;

    struct {
        sip_message const* m;
        transport_type t;
        bool kept;
    } const cases[] = {
        {&request, t_udp, false},
        {&request, t_tcp, false},
        {&request, t_tls, true},
        {&request, t_none, false},
        {&response, t_udp, false},
        {&response, t_tcp, false},
        {&response, t_tls, true},
    };
    for (auto const& c : cases) {
        std::string const text = write(*c.m, "127.0.0.1", c.t);
        bool const has_key = text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") != std::string::npos;
        EXPECT_EQ(has_key, c.kept) << (c.m->is_request ? "request" : "response") << " transport " << c.t.value;
        size_t const head_end = text.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        std::string const body = text.substr(head_end + 4);
        EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"), std::string::npos);
        EXPECT_EQ(body, sip_message_write_T(replace_x_pre(media_body().serialize(c.kept), ip("127.0.0.1"), c.t, str("udp:1"))));
    }
}

// Received bodies carry keys wherever a peer put them: a session-level
// line, any case, a multipart part without a type of its own, a part judged
// by the type before it. None of them leaves outside TLS.
TEST_F(SipMessageWrite, ReceivedKeysLeaveOnlyByTls)
{
    std::string const key = "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    auto sdp_with = [&](std::string const& session, std::string const& media) {
        return "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + session +
            "m=audio 5000 RTP/SAVP 0\r\n" + media + "a=rtpmap:0 PCMU/8000\r\n";
    };
    std::string const media_key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n";
    struct row {
        char const* what;
        std::string content_type;
        std::string body;
    };
    std::vector<row> const rows = {
        {"session level", "application/sdp", sdp_with(media_key, "")},
        {"upper case name", "application/sdp", sdp_with("", "A=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n")},
        {"upper case attribute", "application/sdp", sdp_with("a=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n", "")},
        {"first part without a type", "multipart/mixed;boundary=b",
            "--b\r\n\r\n" + sdp_with("", media_key) + "--b--\r\n"},
        {"part judged by a text part", "multipart/mixed;boundary=b",
            "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n\r\n" + sdp_with("", media_key) + "--b--\r\n"},
        {"part judged by an sdp part", "multipart/mixed;boundary=b",
            "--b\r\nContent-Type: application/sdp\r\n\r\n" + sdp_with("", "") + "--b\r\n\r\n" +
                sdp_with(media_key, media_key) + "--b--\r\n"},
        {"typed sdp part", "multipart/mixed;boundary=b",
            "--b\r\nContent-Type: application/sdp\r\n\r\n" + sdp_with(media_key, "") + "--b--\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        sip_message m(sip_message_write_S("INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKk\r\nFrom: <sip:a@h>;tag=1\r\n"
                        "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Type: " +
            r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body));
        m.interface = str("udp:1");
        // The same whether it is forwarded or answered with the peer's body.
        sip_message answer(200, str("Ok"), m);
        answer.content_type = m.content_type;
        answer.sdp_bodies = m.sdp_bodies;
        answer.other_bodies = m.other_bodies;
        for (sip_message const* out : {&m, &answer})
            for (transport_type const& t : {t_none, t_udp, t_tcp, t_tls}) {
                std::string const text = write(*out, "127.0.0.1", t);
                EXPECT_EQ(text.find(key) != std::string::npos, t.is_tls()) << "transport " << t.value << "\n" << text;
                size_t const head_end = text.find("\r\n\r\n");
                ASSERT_NE(head_end, std::string::npos);
                std::string const body = text.substr(head_end + 4);
                EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"), std::string::npos);
                EXPECT_NE(body.find("a=rtpmap:0 PCMU/8000\r\n"), std::string::npos) << body;
            }
    }
}

TEST_F(SipMessageWrite, SeveralBodiesGoOutAsOneMultipartBody)
{
    // Over UDP the key stays behind, and the SRTP profile with it.
    std::string const sdp_text = "v=0\r\n"
                                 "o=- 1 2 IN IP4 127.0.0.1\r\n"
                                 "s=-\r\n"
                                 "c=IN IP4 127.0.0.1\r\n"
                                 "t=0 0\r\n"
                                 "m=audio 6000 RTP/AVP 0\r\n"
                                 "a=rtpmap:0 PCMU/8000\r\n";
    auto ending = [](std::string const& type, std::string const& body) {
        return "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct row {
        char const* title;
        char const* content_type;
        std::vector<char const*> others;
        std::vector<char const*> other_headers;
        bool with_sdp;
        std::string written_type;
        std::string body;
    };
    std::vector<row> const rows = {
        {"a multipart type keeps its boundary; each part its headers; a part ends its line",
            "multipart/mixed;boundary=\"b\"", {"keep {x-pre-adr} as is"}, {"Content-Type: text/plain"}, true,
            "multipart/mixed;boundary=\"b\"",
            "--b\r\nContent-Type: application/sdp\r\n\r\n" + sdp_text +
                "--b\r\nContent-Type: text/plain\r\n\r\nkeep {x-pre-adr} as is\r\n--b--\r\n"},
        {"two bodies under a single type get a multipart type of their own", "application/sdp", {"tail\r\n"}, {},
            true, "multipart/mixed;boundary=tolmund-boundary-0",
            "--tolmund-boundary-0\r\nContent-Type: application/sdp\r\n\r\n" + sdp_text +
                "--tolmund-boundary-0\r\n\r\ntail\r\n--tolmund-boundary-0--\r\n"},
        {"a boundary that a body holds is not taken", "text/plain", {"--tolmund-boundary-0", "x"}, {}, false,
            "multipart/mixed;boundary=tolmund-boundary-1",
            "--tolmund-boundary-1\r\n\r\n--tolmund-boundary-0\r\n--tolmund-boundary-1\r\n\r\nx\r\n"
            "--tolmund-boundary-1--\r\n"},
        {"a sender's own multipart text in one body goes out as it is", "multipart/mixed;boundary=q",
            {"--q\r\nContent-Type: text/plain\r\n\r\nx\r\n--q--\r\n"}, {}, false, "multipart/mixed;boundary=q",
            "--q\r\nContent-Type: text/plain\r\n\r\nx\r\n--q--\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        sip_message m = invite();
        m.content_type = str(r.content_type);
        for (char const* b : r.others)
            m.other_bodies.push_back(str(b));
        for (char const* h : r.other_headers)
            m.other_part_headers.push_back(str(h));
        if (r.with_sdp)
            m.sdp_bodies.push_back(media_body());
        std::string const text = write(m);
        std::string const tail = ending(r.written_type, r.body);
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // It reads back to the same bodies.
        sip_message back(str(text.data(), int(text.size())));
        EXPECT_EQ(back.malformed, nullptr);
        EXPECT_EQ(back.sdp_bodies.size(), m.sdp_bodies.size());
        EXPECT_EQ(back.other_bodies.size(), m.other_bodies.size());
    }
}

TEST_F(SipMessageWrite, OnlyAddressBearingFieldsAreFilled)
{
    char const* const ph = "{x-pre-adr}";
    sip_message m(
        m_register, from_to_spec(str("<sip:{x-pre-adr}>")), from_to_spec(str("<sip:{x-pre-adr}>")), str(ph), str());
    m.request_uri = sip_uri(str("sip:{x-pre-adr}"));
    m.via.push_back(str("SIP/2.0/UDP {x-pre-adr}"));
    m.route.push_back(from_to_spec(str("<sip:{x-pre-adr};lr>")));
    m.record_route.push_back(from_to_spec(str("<sip:{x-pre-adr};lr>")));
    m.path.push_back(from_to_spec(str("<sip:{x-pre-adr};lr>")));
    m.contact.push_back(from_to_spec(str("<sip:{x-pre-adr}>")));
    m.other_headers.emplace_back(str("X-{x-pre-adr}"), str(ph));
    m.expires = str(ph);
    m.content_type = str(ph);
    EXPECT_EQ(write(m),
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1\r\n"
        "Route: <sip:127.0.0.1;lr>\r\n"
        "Record-Route: <sip:127.0.0.1;lr>\r\n"
        "Path: <sip:127.0.0.1;lr>\r\n"
        "From: <sip:{x-pre-adr}>\r\n"
        "To: <sip:{x-pre-adr}>\r\n"
        "Call-ID: {x-pre-adr}\r\n"
        "CSeq: 0 REGISTER\r\n"
        "Max-Forwards: 70\r\n"
        "Contact: <sip:127.0.0.1>\r\n"
        "X-{x-pre-adr}: 127.0.0.1\r\n"
        "Expires: {x-pre-adr}\r\n"
        "Content-Type: {x-pre-adr}\r\n"
        "Content-Length: 0\r\n"
        "\r\n");
}

TEST_F(SipMessageWrite, PeersPlaceholdersStayUnfilled)
{
    // A Contact taken over from a peer's message must not pick up our address.
    sip_message const received(str("REGISTER sip:h SIP/2.0\r\nContact: <sip:mallory@{x-pre-adr}>\r\n\r\n"));
    sip_message m = invite();
    m.contact[0] = received.contact[0];
    std::string const text = write(m);
    EXPECT_NE(text.find("Contact: <sip:mallory@%7Bx-pre-adr}>\r\n"), std::string::npos) << text;
}

// What the system adds through the message's own operations is the system's
// text: its placeholders are filled like those of values set directly.
TEST_F(SipMessageWrite, OwnValuesAddedByOperationsAreFilled)
{
    std::string const own = "<sip:100@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>";
    std::string const filled = "<sip:100@127.0.0.1:" + port4 + ";transport=udp>";
    struct row {
        char const* what;
        std::function<void(sip_message&)> add;
        std::string line;
    };
    std::vector<row> const rows = {
        {"add_contact", [&](sip_message& m) { m.add_contact(sip_message_write_S(own)); }, "Contact: " + filled},
        {"add_route", [&](sip_message& m) { m.add_route(sip_message_write_S(own)); }, "Route: " + filled},
        {"add_record_route", [&](sip_message& m) { m.add_record_route(sip_message_write_S(own)); }, "Record-Route: " + filled},
        {"add_path", [&](sip_message& m) { m.add_path(sip_message_write_S(own)); }, "Path: " + filled},
        {"store_header Contact", [&](sip_message& m) { m.store_header(str("Contact"), sip_message_write_S(own)); }, "Contact: " + filled},
        {"store_header m", [&](sip_message& m) { m.store_header(str("m"), sip_message_write_S(own)); }, "Contact: " + filled},
        {"store_header Route", [&](sip_message& m) { m.store_header(str("Route"), sip_message_write_S(own)); }, "Route: " + filled},
        {"store_header path", [&](sip_message& m) { m.store_header(str("Path"), sip_message_write_S(own)); }, "Path: " + filled},
        {"store_header line", [&](sip_message& m) { m.store_header(sip_message_write_S("Record-Route: " + own)); },
            "Record-Route: " + filled},
        {"two entries", [&](sip_message& m) { m.add_contact(sip_message_write_S("\"Desk\" " + own + ";expires=60, " + own)); },
            "Contact: \"Desk\" " + filled + ";expires=60\r\nContact: " + filled},
        {"store_header Via", [&](sip_message& m) { m.store_header(str("Via"), str("SIP/2.0/UDP {x-pre-adr}")); },
            "Via: SIP/2.0/UDP 127.0.0.1"},
        {"request URI", [&](sip_message& m) { m.request_uri = sip_uri(str("sip:100@{x-pre-adr}")); },
            "INVITE sip:100@127.0.0.1 SIP/2.0"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        sip_message m(m_invite, from_to_spec(str("<sip:a@h>")), from_to_spec(str("<sip:b@h>")), str("c"), str());
        m.request_uri = sip_uri(str("sip:b@h"));
        m.interface = str("udp:1");
        r.add(m);
        std::string const text = write(m);
        EXPECT_NE(text.find(r.line + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("x-pre-"), std::string::npos) << text;
    }
}

// A peer's message, and a new message built from its values, go out without
// any of our addresses, whatever form the peer's placeholders took.
TEST_F(SipMessageWrite, ReceivedValuesAreNeverFilled)
{
    sip_message const received(
        str("INVITE sip:{x-pre-adr}@h;transport=%7Bx-pre-trans%7D SIP/2.0\r\n"
            "Via: SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKp\r\n"
            "From: \"{\\x-pre-adr}\" <sip:%7Bx-pre-adr%7D@h>;tag=1\r\n"
            "To: <sip:{x-pre-adr}>\r\n"
            "Call-ID: {x-pre-adr}\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:{x-pre-adr}:{x-pre-port}>, <sip:%7Bx-pre-adr%7D@h;x=%7Bx-pre-port%7D>\r\n"
            "Record-Route: <sip:{%78-pre-adr}@h;lr>\r\n"
            "X-Other: {x-pre-adr}\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 78\r\n\r\n"
            "v=0\r\no=- 1 1 IN IP4 {x-pre-adrs}\r\nc=IN IP4 {x-pre-adrs}\r\nm=audio 9 RTP/AVP 0\r\n"));
    ASSERT_EQ(received.sdp_bodies.size(), 1u);
    for (transport_type const& t : {t_udp, t_tls}) {
        sip_message forwarded = received;
        forwarded.interface = str("udp:1");
        std::string const text = write(forwarded, "127.0.0.1", t);
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find(":" + port4), std::string::npos) << text;
        EXPECT_NE(text.find("Contact: <sip:%7Bx-pre-adr%7D@h;x=%7Bx-pre-port%7D>\r\n"), std::string::npos) << text;
    }
    // A request of our own made of the peer's values.
    sip_uri const from_uri = received.from.addr_spec();
    sip_message m(m_bye, received.to, received.from, received.call_id, str());
    m.interface = str("udp:1");
    m.request_uri = sip_uri(from_uri.get_scheme(), from_uri.get_user(), from_uri.get_host(), from_uri.get_port());
    for (from_to_spec const& c : received.contact) {
        sip_uri u = c.addr_spec();
        u.set_parameter(str("x"), c.addr_spec().get_parameter(str("x")));
        m.contact.emplace_back(u);
    }
    from_to_spec route = received.record_route[0];
    route.set_display_name(received.from.display_name());
    m.route.push_back(route);
    m.add_other_header(str("X-Call"), received.call_id);
    m.add_other_header(str("X-Name"), received.from.display_name());
    std::string const text = write(m);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find(":" + port4), std::string::npos) << text;
}

TEST_F(SipMessageWrite, Ipv6Destination)
{
    if (!has_v6)
        GTEST_SKIP() << "no IPv6 loopback";
    sip_message m = invite();
    m.interface = str("udp:2");
    m.content_type = str("application/sdp");
    m.sdp_bodies.push_back(media_body());
    std::string const text = write(m, "::1");
    EXPECT_NE(text.find("Via: SIP/2.0/UDP [::1]:" + port6 + ";branch=z9hG4bK1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Contact: <sip:alice@[::1]:" + port6 + ";transport=udp>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\no=- 1 2 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\n"), std::string::npos) << text;
}

// ---- placeholders ----

TEST_F(SipMessageWrite, PlaceholderValuesForIpv4)
{
    struct {
        char const* text;
        transport_type t;
        std::string expected;
    } const cases[] = {
        {"{x-pre-adr}:{x-pre-port}", t_udp, "127.0.0.1:" + port4},
        {"{x-pre-adrs}", t_udp, "127.0.0.1"},
        {"{x-pre-ipv}", t_udp, "IP4"},
        {"{x-pre-trans}", t_udp, "udp"},
        {"{x-pre-trans}", t_tcp, "tcp"},
        {"{x-pre-trans}", t_tls, "tls"},
        {"<{x-pre-trans}>", t_none, "<>"},
        {"{x-pre-http}", t_udp, "127.0.0.1"},
        {"{x-pre-https}", t_udp, "127.0.0.1"},
        {"http://{x-pre-http}/x?{x-pre-adr}", t_udp, "http://127.0.0.1/x?127.0.0.1"},
        {"{x-pre-adr with trailing words}!", t_udp, "127.0.0.1!"},
        {"{x-pre-port}{x-pre-port}", t_udp, port4 + port4},
        // The stream listeners are not known here: no port for TCP.
        {"{x-pre-port}", t_tcp, "0"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fill(c.text, "127.0.0.1", c.t), c.expected) << c.text << " transport " << c.t.value;
}

TEST_F(SipMessageWrite, PlaceholderValuesForIpv6)
{
    if (!has_v6)
        GTEST_SKIP() << "no IPv6 loopback";
    struct {
        char const* text;
        std::string expected;
    } const cases[] = {
        {"{x-pre-adr}:{x-pre-port}", "[::1]:" + port6},
        {"{x-pre-adrs}", "::1"},
        {"{x-pre-ipv}", "IP6"},
        {"{x-pre-http}", "[::1]"},
        {"{x-pre-https}", "[::1]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fill(c.text, "::1", t_udp, "udp:2"), c.expected) << c.text;
    EXPECT_EQ(fill("{x-pre-port}", "::1", t_udp, ""), port6) << "the first IPv6 socket without an interface";
    EXPECT_EQ(fill("{x-pre-port}", "::1", t_udp, "udp:1"), port4) << "the named socket wins";
}

TEST_F(SipMessageWrite, MediaAddressPrefersTheRtpBinding)
{
    rtp_binding4 = ip("192.0.2.7");
    EXPECT_EQ(fill("{x-pre-adrs}"), "192.0.2.7");
    EXPECT_EQ(fill("{x-pre-adr}"), "127.0.0.1") << "signalling keeps its own address";
    rtp_binding4 = ip("0.0.0.0");
    EXPECT_EQ(fill("{x-pre-adrs}"), "127.0.0.1") << "the any address means the address toward the peer";
    rtp_binding4 = ip("fd00::7");
    EXPECT_EQ(fill("{x-pre-adrs}"), "127.0.0.1") << "an IPv6 binding does not serve an IPv4 peer";
    if (!has_v6)
        return;
    rtp_binding6 = ip("fd00::7");
    EXPECT_EQ(fill("{x-pre-adrs}", "::1", t_udp, "udp:2"), "fd00::7");
    rtp_binding6 = ip("::");
    EXPECT_EQ(fill("{x-pre-adrs}", "::1", t_udp, "udp:2"), "::1");
}

TEST_F(SipMessageWrite, FillingStopsAtAnUnknownOrUnclosedPlaceholder)
{
    struct {
        char const* text;
        std::string expected;
    } const cases[] = {
        {"{x-pre-foo}{x-pre-adr}", "{x-pre-foo}{x-pre-adr}"},
        {"{x-pre-adr};{x-pre-foo};{x-pre-adr}", "127.0.0.1;{x-pre-foo};{x-pre-adr}"},
        {"{x-pre-}{x-pre-adr}", "{x-pre-}{x-pre-adr}"},
        {"{x-pre-ADR}{x-pre-adr}", "{x-pre-ADR}{x-pre-adr}"},
        {"{x-pre-adrx}", "{x-pre-adrx}"},
        {"{x-pre-adr}:{x-pre-port", "127.0.0.1:{x-pre-port"},
        {"{x-pre-adr", "{x-pre-adr"},
        {"{X-PRE-ADR}", "{X-PRE-ADR}"},
        {"{x-pre", "{x-pre"},
        {"", ""},
        {"{x-pre-{x-pre-adr}}", "{x-pre-{x-pre-adr}}"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fill(c.text), c.expected) << c.text;
}

TEST_F(SipMessageWrite, TextWithoutPlaceholderIsReturnedItself)
{
    str const text("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-{x-pr");
    str const r = replace_x_pre(text, ip("127.0.0.1"), t_udp, str("udp:1"));
    EXPECT_EQ(r.bytes(), text.bytes()) << "no copy";
    EXPECT_EQ(r.length(), text.length());
}

// ---- the replacement table ----
//
// The table is filled once per process, so each of these runs in a fresh
// copy of the test binary and reports its findings on standard error.

class ReplacementTable : public SipMessageWrite {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SipMessageWrite::SetUp();
    }
};

std::string errors;
void check(bool ok, std::string const& what)
{
    if (!ok)
        errors += what + "\n";
}
void check_eq(std::string const& got, std::string const& expected, std::string const& what)
{
    check(got == expected, what + ": got \"" + got + "\", expected \"" + expected + "\"");
}
[[noreturn]] void report()
{
    fputs(errors.c_str(), stderr);
    fflush(stderr);
    _exit(errors.empty() ? 0 : 1);
}
std::string replaced(char const* address) { return sip_message_write_T(sip_message::replace_address(str(address))); }

TEST_F(ReplacementTable, EntriesAndWhatIsSkipped)
{
    auto const child = [&] {
        ctrl_write_setting(ctrl_settings::ip_replacement_list,
            str(" 127.0.0.1/203.0.113.5  host.example/198.51.100.1\t::1/198.51.100.2 [::1]/x 10.0.0.1/ "
                "10.0.0.2/pub.example.com/more 10.0.0.3 10.0.0.4/first 10.0.0.4/second "
                "10.0.0.5/a\n10.0.0.6/b 10.0.0.7/c\r\n"
                "300.0.0.1/d 10.0.0.8 / e 10.0.0.9//x\n"));
        check_eq(replaced("127.0.0.1"), "203.0.113.5", "mapped");
        check_eq(replaced("host.example"), "host.example", "host name key");
        check_eq(replaced("::1"), "::1", "IPv6 key");
        check_eq(replaced("[::1]"), "[::1]", "IPv6 key in brackets");
        check_eq(replaced("10.0.0.1"), "10.0.0.1", "empty replacement");
        check_eq(replaced("10.0.0.2"), "pub.example.com", "up to a further slash");
        check_eq(replaced("10.0.0.3"), "10.0.0.3", "no slash");
        check_eq(replaced("10.0.0.4"), "second", "the later entry wins");
        check_eq(replaced("10.0.0.5"), "a", "entry before a line break");
        check_eq(replaced("10.0.0.6"), "10.0.0.6", "text after a line break up to the next blank");
        check_eq(replaced("10.0.0.7"), "c", "entry after the blank");
        check_eq(replaced("300.0.0.1"), "300.0.0.1", "not an IPv4 address");
        check_eq(replaced("10.0.0.8"), "10.0.0.8", "blanks split the entry");
        check_eq(replaced("10.0.0.9"), "10.0.0.9", "empty text before a further slash");
        check_eq(replaced("192.0.2.1"), "192.0.2.1", "unlisted");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, PlaceholdersPassThroughTheTable)
{
    auto const child = [&] {
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/203.0.113.5 ::1/198.51.100.9"));
        check_eq(fill("{x-pre-adr}:{x-pre-port}"), "203.0.113.5:" + port4, "{x-pre-adr}");
        check_eq(fill("{x-pre-adrs}"), "203.0.113.5", "{x-pre-adrs}");
        check_eq(fill("{x-pre-http}"), "127.0.0.1", "the web identity is not replaced");
        if (has_v6) {
            check_eq(fill("{x-pre-adr}", "::1", t_udp, "udp:2"), "[::1]", "IPv6 is never replaced");
            check_eq(fill("{x-pre-adrs}", "::1", t_udp, "udp:2"), "::1", "IPv6 media is never replaced");
        }
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, ChangingTheSettingLaterChangesNothing)
{
    auto const child = [&] {
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/203.0.113.5"));
        check_eq(fill("{x-pre-adr}"), "203.0.113.5", "first use");
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/198.51.100.1 10.0.0.1/x"));
        read_replacements();
        check_eq(fill("{x-pre-adr}"), "203.0.113.5", "after the change");
        check_eq(replaced("10.0.0.1"), "10.0.0.1", "new entry");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, EmptyTableAtFirstUseStaysEmpty)
{
    auto const child = [&] {
        check_eq(fill("{x-pre-adr}"), "127.0.0.1", "no list");
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/203.0.113.5"));
        check_eq(fill("{x-pre-adr}"), "127.0.0.1", "list set after the first use");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, ReplacementHoldingAPlaceholderIsNotFilledAgain)
{
    auto const child = [&] {
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/{x-pre-adr}"));
        check_eq(fill("<{x-pre-adr}:{x-pre-port}>"), "<{x-pre-adr}:" + port4 + ">", "filled once");
        check_eq(fill("{x-pre-adrs}{x-pre-adrs}"), "{x-pre-adr}{x-pre-adr}", "media address");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, WellFormedEntriesAreLogged)
{
    auto const child = [&] {
        log_up = true;
        set_log_level(5);
        set_log_group(1, true);
        set_log_length(100);
        set_log_file(str());
        ctrl_write_setting(ctrl_settings::ip_replacement_list, str("127.0.0.1/203.0.113.5 host/1.2.3.4"));
        read_replacements();
        std::vector<std::string> const lines = test_support::log_texts();
        int found = 0;
        for (std::string const& l : lines) {
            found += l.find("SIP IP address representation: 127.0.0.1 -> 203.0.113.5") != std::string::npos;
            check(l.find("host") == std::string::npos, "a skipped entry was logged: " + l);
        }
        check(found == 1, "the entry is logged once");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReplacementTable, TwoThreadsUsingItFirstAtOnce)
{
    auto const child = [&] {
        std::string list;
        for (int i = 1; i <= 200; i++)
            list += "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100) + "/public-" + std::to_string(i) +
                " ";
        ctrl_write_setting(ctrl_settings::ip_replacement_list, sip_message_write_S(list));
        single_thread_mode = false; // locks are live from here on
        std::atomic<int> ready {0};
        std::string got[2];
        auto use = [&](int k) {
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            got[k] = replaced(k ? "10.0.1.99" : "10.0.0.1");
        };
        std::thread a(use, 0), b(use, 1);
        a.join();
        b.join();
        check_eq(got[0], "public-1", "first thread");
        check_eq(got[1], "public-199", "second thread");
        report();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
