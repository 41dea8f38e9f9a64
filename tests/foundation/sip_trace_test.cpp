// The SIP packet trace: which packets reach the general log, the watch list,
// the hand-over to call legs, and the removal of SRTP keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "sip/sip_trace.h"
#include "foundation/trace.h"
#include "sip/sip_message.h"
#include "tests/foundation/test_support.h"
#include "sipserver/transport_type.h"
#include "tests/support/text.h"

namespace {

using cs = ctrl_settings;

std::string s(str const& v) { return test_text::text(v); }
str t(std::string const& v) { return str(v.data(), int(v.size())); }

using test_support::logged;
std::vector<logged> log_now() { return test_support::logged_now(); }

// Settings as shipped: every class off, nobody watched; the log up at level
// 9 with every group on.
struct sip_trace_fixture : ::testing::Test {
    void SetUp() override
    {
        test_support::open_test_log("sip trace fixture");
        settings("false", "false", "false", "");
        ctrl_write_setting(cs::log_sip_options, str("false"));
        call_port_add_log = nullptr;
    }
    void TearDown() override
    {
        call_port_add_log = nullptr;
        clear_log();
        log_up = false;
    }
    static void settings(char const* reg, char const* subnot, char const* dialog, char const* watch)
    {
        ctrl_write_setting(cs::log_sip_register, str(reg));
        ctrl_write_setting(cs::log_sip_subnot, str(subnot));
        ctrl_write_setting(cs::log_sip_dialog, str(dialog));
        ctrl_write_setting(cs::log_sip_watchlist, str(watch));
    }
};

std::string request(std::string const& method, int n)
{
    return method + " sip:pbx.example SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5060\r\nCall-ID: c" + std::to_string(n) +
        "\r\nCSeq: " + std::to_string(n) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string response(std::string const& method, int n)
{
    return "SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 192.0.2.7:5060\r\nCall-ID: r" + std::to_string(n) +
        "\r\nCSeq: " + std::to_string(n) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(sip_trace_fixture, method_switches_and_watch_list_decide)
{
    struct row {
        bool is_response;
        char const* method;
        char const* reg;
        char const* subnot;
        char const* dialog;
        char const* watch;
        char const* address;
        bool traced;
    };
    char const* const v4 = "udp:192.0.2.7:5060";
    char const* const v6 = "tls:[2001:db8::1]:5061";
    // clang-format off
    row const rows[] = {
        {false, "REGISTER", "false", "true",  "true",  "",                   v4, false},
        {false, "REGISTER", "true",  "false", "false", "",                   v4, true},
        {false, "REGISTER", "",      "false", "false", "",                   v4, true},  // only "false" stops
        {false, "REGISTER", "no",    "false", "false", "",                   v4, true},
        {false, "REGISTER", "false", "false", "false", "192.0.2.7",          v4, true},
        {false, "REGISTER", "false", "false", "false", "192.0.2.8",          v4, false},
        {true,  "REGISTER", "false", "false", "true",  "",                   v4, false}, // a response goes with its request
        {true,  "REGISTER", "true",  "false", "false", "",                   v4, true},
        {false, "SUBSCRIBE","false", "true",  "false", "",                   v4, true},
        {false, "SUBSCRIBE","true",  "false", "true",  "",                   v4, false},
        {false, "NOTIFY",   "false", "true",  "false", "",                   v4, true},
        {true,  "NOTIFY",   "true",  "false", "true",  "",                   v4, false},
        {false, "OPTIONS",  "false", "false", "true",  "",                   v4, true},  // not log_sip_options
        {false, "OPTIONS",  "true",  "true",  "false", "",                   v4, false},
        {false, "INVITE",   "true",  "true",  "false", "",                   v4, false},
        {true,  "INVITE",   "false", "false", "true",  "",                   v4, true},
        {false, "register", "true",  "false", "false", "",                   v4, false}, // methods are case-sensitive
        {false, "REGISTER", "false", "false", "false", "[2001:db8::1]:5060", v6, true},
        {false, "REGISTER", "false", "false", "false", "2001:db8::1",        v6, true},
        {false, "REGISTER", "false", "false", "false", "2001:db8::10",       v6, false},
        {false, "INVITE",   "false", "false", "false", "192.0.2.7",          v6, false},
    };
    // clang-format on
    int n = 0;
    for (row const& r : rows) {
        n++;
        settings(r.reg, r.subnot, r.dialog, r.watch);
        clear_log();
        std::string packet = r.is_response ? response(r.method, n) : request(r.method, n);
        add_trace(sip_message(t(packet)), str(r.address), str("Rx"), t(packet));
        std::vector<logged> got = log_now();
        SCOPED_TRACE("row " + std::to_string(n) + " " + r.method);
        if (!r.traced) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].level, 5);
        EXPECT_EQ(got[0].text, std::string("SIP Rx ") + r.address + ":");
        EXPECT_EQ(got[0].attachment, packet);
    }
}

TEST_F(sip_trace_fixture, log_group_and_level_gate_even_watched_addresses)
{
    struct row {
        bool group_on;
        int level;
        bool traced;
    };
    row const rows[] = {{true, 5, true}, {true, 4, false}, {false, 9, false}, {true, 9, true}};
    settings("false", "false", "true", "192.0.2.7");
    int n = 0;
    for (row const& r : rows) {
        n++;
        set_log_group(1, r.group_on);
        set_log_level(r.level);
        clear_log();
        std::string packet = request("REGISTER", n);
        add_trace(sip_message(t(packet)), str("udp:192.0.2.7:5060"), str("Tx"), t(packet));
        EXPECT_EQ(log_now().size(), r.traced ? 1u : 0u) << "row " << n;
    }
}

TEST(sip_trace, watch_list_entries)
{
    struct row {
        char const* list;
        char const* address;
        bool watched;
    };
    // clang-format off
    row const rows[] = {
        {"",                          "udp:192.0.2.7:5060",     false},
        {"192.0.2.7",                 "udp:192.0.2.7:5060",     true},
        {"192.0.2.7:5060",            "tcp:192.0.2.7:40000",    true},  // ports ignored on both sides
        {"192.0.2.70",                "udp:192.0.2.7:5060",     false}, // no prefix match
        {"192.0.2.7",                 "udp:192.0.2.70:5060",    false},
        {"10.0.0.1    192.0.2.7",     "udp:192.0.2.7:5060",     true},  // runs of blanks
        {"   192.0.2.7",              "udp:192.0.2.7:5060",     true},  // leading blanks
        {"10.0.0.1 10.0.0.2 192.0.2.7", "udp:192.0.2.7:5060",   true},
        {"10.0.0.1\n192.0.2.7",       "udp:192.0.2.7:5060",     false}, // a line end ends the entry
        {"10.0.0.1 \n192.0.2.7",      "udp:192.0.2.7:5060",     false}, // an empty entry ends the search
        {"10.0.0.1\n192.0.2.7",       "udp:10.0.0.1:5060",      true},
        {"[2001:db8::1]:5060",        "tls:[2001:db8::1]:5061", true},
        {"2001:db8::1",               "tls:[2001:db8::1]:5061", true},
        {"[2001:db8::1]",             "udp:[2001:db8::1]:5060", true},
        {"2001:db8::1",               "udp:[2001:db8::10]:5060",false},
        {"2001:db8::1",               "udp:192.0.2.7:5060",     false},
        {"192.0.2.7",                 "192.0.2.7",              true},  // no transport: taken whole
    };
    // clang-format on
    for (row const& r : rows) {
        ctrl_write_setting(cs::log_sip_watchlist, str(r.list));
        EXPECT_EQ(is_on_watchlist(str(r.address)), r.watched) << "[" << r.list << "] " << r.address;
    }
    ctrl_write_setting(cs::log_sip_watchlist, str());
}

TEST(sip_trace, via_host)
{
    struct row {
        char const* text;
        char const* host;
    };
    // clang-format off
    row const rows[] = {
        {"192.0.2.7:5060",       "192.0.2.7"},
        {" 192.0.2.7 :5060",     "192.0.2.7"},
        {"[2001:db8::1]:5060",   "2001:db8::1"},
        {"[ 2001:db8::1 ]",      "2001:db8::1"},
        {"pbx.example",          "pbx.example"},
        {"pbx.example:5061",     "pbx.example"},
        {"",                     ""},
    };
    // clang-format on
    for (row const& r : rows)
        EXPECT_EQ(s(get_via_adr(str(r.text))), r.host) << r.text;
}

TEST(sip_trace, cseq_method_of_parsed_packet)
{
    struct row {
        char const* packet;
        char const* method;
    };
    // clang-format off
    row const rows[] = {
        {"INVITE sip:a@b SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n",                    "INVITE"},
        {"SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\n\r\n",                       "INVITE"},
        {"SIP/2.0 200 OK\r\ncseq:   7    REGISTER \r\n\r\n",                    "REGISTER"},
        {"ACK sip:a@b SIP/2.0\r\nVia: x\r\n\r\n",                               ""},     // no CSeq: a dialog packet
        {"SIP/2.0 200 OK\r\nVia: x\r\n\r\n",                                    ""},
        {"SIP/2.0 200 OK\r\nVia: x\r\n\r\nCSeq: 2 NOTIFY\r\n",                  ""},     // a body is no header
        {"NOTIFY sip:a@b SIP/2.0\nCSeq: 3 NOTIFY\n\nSIP/2.0 200 OK\nCSeq: 1 REFER\n", "NOTIFY"},
    };
    // clang-format on
    for (row const& r : rows)
        EXPECT_EQ(s(sip_message(str(r.packet)).cseq_method), r.method) << r.packet;
    EXPECT_EQ(sip_message(str("OPTIONS x SIP/2.0\r\n\r\n")).call_port, -1);
}

TEST(sip_trace, crypto_keys_are_removed)
{
    struct row {
        std::string packet;
        std::string expected;
    };
    std::string const head = "INVITE sip:a@b SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\nv=0\r\nm=audio 4000 RTP/SAVP 0\r\n";
    // clang-format off
    row const rows[] = {
        // lifetime and MKI stay
        {head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32\r\na=sendrecv\r\n",
         head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[removed]|2^20|1:32\r\na=sendrecv\r\n"},
        // nothing after the key, and the key ends the packet
        {head + "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj",
         head + "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:[removed]"},
        // several lines, one of them at the very end with a lifetime
        {head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjj\r\n"
                "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:kkkkLLLLmmmmNNNNooooPPPPqqqqRRRRssssTTTT\r\n"
                "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:uuuuVVVVwwwwXXXXyyyyZZZZ0000111122223333+/+/|2^31",
         head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[removed]\r\n"
                "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[removed]\r\n"
                "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:[removed]|2^31"},
        // two keys in one line, then a session parameter
        {head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:Zm9vYmFyZm9vYmFy|2^20|1:4;inline:YmFyZm9vYmFyZm9v|2^20|2:4 UNENCRYPTED_SRTCP\r\n",
         head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[removed]|2^20|1:4;inline:[removed]|2^20|2:4 UNENCRYPTED_SRTCP\r\n"},
        // a session parameter right after the key; line feeds only
        {"v=0\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0c2VjcmV0 KDR=1\nm=video 0 RTP/SAVP 31\n",
         "v=0\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:[removed] KDR=1\nm=video 0 RTP/SAVP 31\n"},
        // the attribute name in any case
        {"A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 INLINE:c2VjcmV0c2VjcmV0\r\n",
         "A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 INLINE:[removed]\r\n"},
        // an indented line, with blanks or a tab
        {"v=0\r\n  a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0c2VjcmV0|2^20\r\n\ta=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:b3RoZXJvdGhlcg\r\n",
         "v=0\r\n  a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[removed]|2^20\r\n\ta=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[removed]\r\n"},
        // blanks after "inline:", also before a second key
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline: c2VjcmV0c2VjcmV0|2^20;inline:\t b3RoZXJvdGhlcg\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline: [removed]|2^20;inline:\t [removed]\r\n"},
        // any capitalisation, blanks around "=", all forms at once
        {" A = Crypto:1 AES_CM_128_HMAC_SHA1_80 InLine:  c2VjcmV0c2VjcmV0\n",
         " A = Crypto:1 AES_CM_128_HMAC_SHA1_80 InLine:  [removed]\n"},
        // only a=crypto lines are touched; an empty key has nothing to hide
        {"X-Note: inline:visible\r\na=fmtp:0 inline:visible\r\na=crypto:1 X inline:|2^20\r\n",
         "X-Note: inline:visible\r\na=fmtp:0 inline:visible\r\na=crypto:1 X inline:|2^20\r\n"},
        {"ba=crypto:1 X inline:visible\r\na=cryptic inline\r\na=crypto:1 X inline:  \r\n",
         "ba=crypto:1 X inline:visible\r\na=cryptic inline\r\na=crypto:1 X inline:  \r\n"},
        {"", ""},
    };
    // clang-format on
    for (row const& r : rows) {
        str in = t(r.packet);
        str out = redact_crypto_keys(in);
        EXPECT_EQ(s(out), r.expected) << r.packet;
        if (r.packet == r.expected) {
            EXPECT_EQ(out.bytes(), in.bytes()) << "a packet without keys is not copied";
        }
    }
}

char const* const srtp_offer =
    "INVITE sip:a@b SIP/2.0\r\nCSeq: 9 INVITE\r\nContent-Length: 120\r\n\r\n"
    "v=0\r\nm=audio 4000 RTP/SAVP 0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:T3RoZXJPdGhlck90aGVyT3RoZXJPdGhlck90aGVy|2^20";

TEST_F(sip_trace_fixture, logged_packets_carry_no_keys)
{
    settings("false", "false", "true", "");
    add_trace(sip_message(t(srtp_offer)), str("udp:192.0.2.7:5060"), str("Tx"), t(srtp_offer));
    std::vector<logged> got = log_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].attachment.find("S2V5S2V5"), std::string::npos);
    EXPECT_EQ(got[0].attachment.find("T3RoZXJP"), std::string::npos);
    EXPECT_NE(got[0].attachment.find("inline:[removed]|2^20"), std::string::npos);
    EXPECT_EQ(s(redact_crypto_keys(t(srtp_offer))), got[0].attachment);
}

// The log keeps no digest credentials either, folded lines included; other
// headers and the body stay as they are.
TEST_F(sip_trace_fixture, logged_packets_carry_no_credentials)
{
    settings("false", "false", "true", "");
    std::string const packet = "BYE sip:200@192.0.2.7 SIP/2.0\r\n"
                               "Call-ID: c1\r\n"
                               "CSeq: 2 BYE\r\n"
                               "Authorization: Digest username=\"100\", response=\"5f2a0b9c\"\r\n"
                               "PROXY-AUTHORIZATION: Digest nonce=\"n1\",\r\n\tresponse=\"77aa66bb\"\r\n"
                               "Content-Length: 0\r\n\r\n";
    add_trace(sip_message(t(packet)), str("udp:192.0.2.7:5060"), str("Tx"), t(packet));
    std::vector<logged> got = log_now();
    ASSERT_EQ(got.size(), 1u);
    std::string const& a = got[0].attachment;
    EXPECT_EQ(a.find("5f2a0b9c"), std::string::npos) << a;
    EXPECT_EQ(a.find("77aa66bb"), std::string::npos) << a;
    EXPECT_EQ(a.find("n1"), std::string::npos) << a;
    EXPECT_EQ(a,
        "BYE sip:200@192.0.2.7 SIP/2.0\r\nCall-ID: c1\r\nCSeq: 2 BYE\r\nAuthorization: Digest [removed]\r\n"
        "PROXY-AUTHORIZATION: Digest [removed]\r\nContent-Length: 0\r\n\r\n");
    // Nothing to hide: the packet itself.
    str const plain = t("OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(redact_packet(plain).bytes(), plain.bytes());
}

struct leg_call {
    int port;
    std::string packet, direction, address;
};
std::vector<leg_call> leg_calls;
bool leg_takes = true;

bool record_leg(int port, str const& packet, str const& direction, str const& address)
{
    leg_calls.push_back({port, s(packet), s(direction), s(address)});
    return leg_takes;
}

TEST_F(sip_trace_fixture, call_leg_packets)
{
    struct row {
        int port;
        bool hook;      // the call legs installed their trace
        bool leg_takes; // a leg holds the slot
        char const* reg;
        char const* dialog;
        char const* watch;
        bool to_leg;
        bool logged; // by the trace itself
    };
    // clang-format off
    row const rows[] = {
        {3,   true,  true,  "true",  "true",  "",          true,  false}, // the leg logs for itself
        {0,   true,  true,  "false", "false", "",          true,  false},
        {511, true,  false, "true",  "false", "",          true,  false}, // judged by log_sip_dialog, not the method
        {511, true,  false, "false", "true",  "",          true,  true},
        {7,   false, false, "true",  "false", "",          false, false},
        {7,   false, false, "false", "false", "192.0.2.7", false, true},
        {512, true,  true,  "true",  "false", "",          false, true},  // no slot: outside any call
        {-1,  true,  true,  "false", "true",  "",          false, false},
    };
    // clang-format on
    int n = 0;
    for (row const& r : rows) {
        n++;
        settings(r.reg, "false", r.dialog, r.watch);
        clear_log();
        leg_calls.clear();
        leg_takes = r.leg_takes;
        call_port_add_log = r.hook ? record_leg : nullptr;
        std::string packet = request("REGISTER", n) + "a=crypto:1 X inline:c2VjcmV0c2VjcmV0\r\n";
        sip_message m(t(packet));
        m.call_port = r.port;
        add_trace(m, str("udp:192.0.2.7:5060"), str("Rx"), t(packet));
        SCOPED_TRACE("row " + std::to_string(n));
        ASSERT_EQ(leg_calls.size(), r.to_leg ? 1u : 0u);
        if (r.to_leg) {
            EXPECT_EQ(leg_calls[0].port, r.port);
            EXPECT_EQ(leg_calls[0].direction, "Rx");
            EXPECT_EQ(leg_calls[0].address, "udp:192.0.2.7:5060");
            EXPECT_EQ(leg_calls[0].packet, s(redact_crypto_keys(t(packet))));
            EXPECT_EQ(leg_calls[0].packet.find("c2VjcmV0"), std::string::npos);
        }
        std::vector<logged> got = log_now();
        ASSERT_EQ(got.size(), r.logged ? 1u : 0u);
        if (r.logged) {
            EXPECT_EQ(got[0].attachment.find("c2VjcmV0"), std::string::npos);
        }
    }
}

TEST_F(sip_trace_fixture, dialog_packet_of_a_leg)
{
    struct row {
        char const* dialog;
        char const* watch;
        bool logged;
    };
    row const rows[] = {{"false", "", false}, {"true", "", true}, {"", "", true}, {"false", "[2001:db8::1]", true}};
    int n = 0;
    for (row const& r : rows) {
        n++;
        settings("true", "true", r.dialog, r.watch);
        clear_log();
        std::string packet = request("BYE", n) + "a=crypto:1 X inline:c2VjcmV0c2VjcmV0|2^20\r\n";
        trace_dialog_packet(t(packet), str("Tx"), str("udp:[2001:db8::1]:5060"));
        std::vector<logged> got = log_now();
        ASSERT_EQ(got.size(), r.logged ? 1u : 0u) << "row " << n;
        if (r.logged) {
            EXPECT_EQ(got[0].text, "SIP Tx udp:[2001:db8::1]:5060:");
            EXPECT_EQ(got[0].attachment, s(redact_crypto_keys(t(packet))));
            EXPECT_EQ(got[0].attachment.find("c2VjcmV0"), std::string::npos);
        }
    }
}

} // namespace
