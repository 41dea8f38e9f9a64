// Codec negotiation, the local SDP, the remote SDP and the offer/answer
// states of a leg, on real slots with their media sockets on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "bus/queue.h"
#include "bus/ssoap.h"
#include "foundation/utils.h"
#include "tests/calllegs/leg_test_support.h"

using namespace leg_test;

namespace {

std::string sdp_text(std::string const& media, std::string const& connection = "127.0.0.1")
{
    return "v=0\r\no=- 7 7 IN IP4 " + connection + "\r\ns=-\r\nc=IN IP4 " + connection + "\r\nt=0 0\r\n" + media;
}

sdp parse(std::string const& text) { return sdp(str(text.c_str())); }

std::vector<std::string> names(std::list<int> const& ids)
{
    std::vector<std::string> v;
    for (int id : ids)
        v.push_back(s(get_codec_name(id)).substr(0, s(get_codec_name(id)).find('/')));
    return v;
}

std::string name(int id) { return id < 0 ? "" : s(get_codec_name(id)).substr(0, s(get_codec_name(id)).find('/')); }

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t const end = text.find("\r\n", at);
        if (end == std::string::npos) {
            v.push_back(text.substr(at));
            break;
        }
        v.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return v;
}

class negotiation : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
        ctrl_write_setting(ctrl_settings::rtcp_loss_rle, str("false"));
        ctrl_write_setting(ctrl_settings::rtcp_dup_rle, str("false"));
        ctrl_write_setting(ctrl_settings::rtcp_rcpt_times, str("false"));
        ctrl_write_setting(ctrl_settings::rtcp_rcvr_rtt, str("true"));
        ctrl_write_setting(ctrl_settings::rtcp_stat_summary, str("false"));
        ctrl_write_setting(ctrl_settings::rtcp_voip_metrics, str("true"));
        ctrl_write_setting(ctrl_settings::always_send_ptime, str("false"));
        ctrl_write_setting(ctrl_settings::search_audio, str("false"));
        ctrl_write_setting(ctrl_settings::trunk_reinvite, str("false"));
        ctrl_write_setting(ctrl_settings::inband_decoding, str("true"));
    }
    void TearDown() override { reset_table(); }

    // A route to the leg's remote, so that its requests go out.
    static void route(call_port& c)
    {
        c.route_sets[str()].routes.push_back(from_to_spec(str("<sip:200@127.0.0.1:5070>")));
    }
    int leg(std::string const& id)
    {
        int const n = allocate_call_port(str(id.c_str()), str("own"));
        EXPECT_GE(n, 0);
        EXPECT_TRUE(call_ports[n].init(str(id.c_str())));
        return n;
    }
};

} // namespace

TEST_F(negotiation, set_codecs_reads_the_list_and_ends_with_telephone_event)
{
    struct row {
        char const* list;
        std::vector<std::string> codecs;
    };
    row const rows[] = {
        {"", {"pcmu", "pcma", "g722", "g729", "g726-32", "gsm", "telephone-event"}},
        {"pcmu speex pcma", {"pcmu", "pcma", "telephone-event"}},
        {"  8   0\t", {"pcma", "pcmu", "telephone-event"}},
        {"pcmu telephone-event pcma", {"pcmu", "telephone-event", "pcma", "telephone-event"}},
        {"alaw ulaw alaw", {"pcma", "pcmu", "pcma", "telephone-event"}},
    };
    call_port& c = call_ports[leg("codecs@test")];
    for (row const& r : rows) {
        c.set_codecs(str(r.list), true);
        EXPECT_EQ(names(c.codecs), r.codecs) << r.list;
        EXPECT_TRUE(c.codec_lock);
    }
    c.set_codecs(str(), false);
    EXPECT_FALSE(c.codec_lock);
}

TEST_F(negotiation, set_secure_turns_the_profile_to_savp_only)
{
    call_port& c = call_ports[leg("secure@test")];
    EXPECT_EQ(s(c.media_profile), "RTP/AVP");
    c.set_secure(true);
    EXPECT_TRUE(c.secure);
    EXPECT_EQ(s(c.media_profile), "RTP/SAVP");
    c.set_secure(false);
    EXPECT_FALSE(c.secure);
    EXPECT_EQ(s(c.media_profile), "RTP/SAVP");
}

// Own list, the remote's map and the bridged leg's remote (hint) give the
// codecs of the next SDP and the codec the leg sends.
TEST_F(negotiation, a_table_of_negotiations)
{
    struct row {
        char const* what;
        char const* own;
        char const* offer;  // remote offer the leg answers; empty: the leg offers
        char const* hint;   // media line the hint slot's remote announced; empty: no hint
        char const* answer; // when the leg offers: the remote's answer
        std::vector<std::string> send_codecs;
        char const* send_codec;
    };
    row const rows[] = {
        {"answer in own order", "pcmu pcma g722", "m=audio 4000 RTP/AVP 9 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
            "", "", {"pcmu", "pcma", "g722", "telephone-event"}, "pcmu"},
        {"only what was offered", "pcmu pcma g722", "m=audio 4000 RTP/AVP 9 8\r\n", "", "", {"pcma", "g722"}, "pcma"},
        {"only telephone-event offered", "pcmu pcma", "m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n",
            "", "", {}, ""},
        {"dynamic names count", "pcma g729", "m=audio 4000 RTP/AVP 97 8\r\na=rtpmap:97 G729/8000\r\n", "", "",
            {"pcma", "g729"}, "pcma"},
        {"telephone-event twice in the own list", "pcmu telephone-event pcma", "", "", "m=audio 4000 RTP/AVP 0\r\n",
            {"pcmu", "pcma", "telephone-event"}, "pcmu"},
        {"hint moves its first codec to the front", "pcmu pcma g722", "", "m=audio 5000 RTP/AVP 9 8\r\n",
            "m=audio 4000 RTP/AVP 9 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
            {"pcma", "pcmu", "g722", "telephone-event"}, "g722"},
        {"hint without a common codec", "pcmu pcma", "", "m=audio 5000 RTP/AVP 3\r\n", "m=audio 4000 RTP/AVP 8\r\n",
            {"pcmu", "pcma", "telephone-event"}, "pcma"},
        {"hint while answering", "pcmu pcma g722", "m=audio 4000 RTP/AVP 0 9 8\r\n", "m=audio 5000 RTP/AVP 8\r\n", "",
            {"pcma", "pcmu", "g722"}, "pcma"},
        {"an answer leading with telephone-event", "pcmu pcma", "",  "",
            "m=audio 4000 RTP/AVP 101 8 0\r\na=rtpmap:101 telephone-event/8000\r\n",
            {"pcmu", "pcma", "telephone-event"}, "pcma"},
        {"an answer leading with comfort noise", "pcmu pcma", "", "", "m=audio 4000 RTP/AVP 13 0\r\n",
            {"pcmu", "pcma", "telephone-event"}, "pcmu"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset_table();
        int const n = leg("table@test");
        call_port& c = call_ports[n];
        c.set_codecs(str(r.own), false);
        if (*r.hint) {
            int const h = leg("hint@test");
            call_ports[h].set_remote_sdp(parse(sdp_text(r.hint)), false);
            c.codec_hint = h;
        }
        if (*r.offer) {
            c.set_remote_sdp(parse(sdp_text(r.offer)), false);
            ASSERT_EQ(c.oa_state, 1);
            c.update_codecs();
            EXPECT_EQ(names(c.send_codecs), r.send_codecs);
            c.set_local_sdp();
            c.determine_send_codec();
        } else {
            c.update_codecs();
            EXPECT_EQ(names(c.send_codecs), r.send_codecs);
            c.set_local_sdp();
            c.oa_state = 3;
            c.set_remote_sdp(parse(sdp_text(r.answer)), false);
            EXPECT_EQ(c.oa_state, 2);
        }
        EXPECT_EQ(name(c.send_codec), r.send_codec);
    }
}

// After the leg answered, its map is the answer's own payload types.
TEST_F(negotiation, the_answer_keeps_the_remote_numbers_and_becomes_the_map)
{
    call_port& c = call_ports[leg("numbers@test")];
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n"
                                    "a=fmtp:96 0-15\r\n")),
        false);
    c.update_codecs();
    c.set_local_sdp();
    m_line const& m = c.local_sdp.media.front();
    std::vector<std::string> formats;
    for (str const& f : m.formats)
        formats.push_back(s(f));
    EXPECT_EQ(formats, (std::vector<std::string> {"0", "96"}));
    std::vector<std::string> attributes;
    for (str const& a : m.attributes)
        attributes.push_back(s(a));
    EXPECT_NE(std::find(attributes.begin(), attributes.end(), "a=rtpmap:96 telephone-event/8000"), attributes.end());
    EXPECT_NE(std::find(attributes.begin(), attributes.end(), "a=fmtp:96 0-16"), attributes.end());
    c.determine_send_codec();
    EXPECT_EQ(c.send_codec, codec_ulaw);
    EXPECT_EQ(c.payload_map.find_local(96), codec_dtmf);
    EXPECT_EQ(c.payload_map.find_local(0), codec_ulaw);
    EXPECT_EQ(c.payload_map.pt_to_codec.size(), 2u);
}

// The SDP of a new leg with the default settings, line by line.
TEST_F(negotiation, the_local_sdp_line_by_line)
{
    call_port& c = call_ports[leg("table@sdp")];
    c.update_codecs();
    c.set_local_sdp();
    std::string const id = s(c.local_sdp.session_id);
    std::string const key = s(utils::encode64(c.local_key, 18));
    ASSERT_EQ(c.local_key.length(), 30);
    ASSERT_EQ(key.size(), 40u);
    std::string const port = std::to_string(c.rtp_socket.get_port());
    std::vector<std::string> const expected = {
        "v=0",
        "o=- " + id + " " + id + " IN {x-pre-ipv} {x-pre-adrs}",
        "s=-",
        "c=IN {x-pre-ipv} {x-pre-adrs}",
        "t=0 0",
        "m=audio " + port + " RTP/AVP 0 8 9 18 2 3 101",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + s(utils::encode64(c.local_key, 18)),
        "a=rtpmap:0 pcmu/8000",
        "a=rtpmap:8 pcma/8000",
        "a=rtpmap:9 g722/8000",
        "a=rtpmap:18 g729/8000",
        "a=fmtp:18 annexb=no",
        "a=rtpmap:2 g726-32/8000",
        "a=rtpmap:3 gsm/8000",
        "a=rtpmap:101 telephone-event/8000",
        "a=fmtp:101 0-16",
        "a=rtcp-xr:rcvr-rtt=all voip-metrics",
        "a=sendrecv",
    };
    std::string const text = s(c.local_sdp.serialize(true));
    EXPECT_EQ(lines_of(text), expected);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Rebuilding alone leaves the version; without TLS no crypto line.
    c.set_local_sdp();
    EXPECT_EQ(s(c.local_sdp.session_version), id);
    EXPECT_EQ(s(c.local_sdp.serialize(false)).find("a=crypto"), std::string::npos);
}

// What the remote's last SDP and the settings change in the audio line.
TEST_F(negotiation, local_sdp_variants)
{
    struct row {
        char const* what;
        char const* remote;  // media part of the remote SDP, empty: none
        char const* always_ptime;
        bool xr;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        char const* last;
    };
    row const rows[] = {
        {"sendonly is mirrored", "m=audio 4000 RTP/AVP 0\r\na=sendonly\r\n", "false", true, {}, {}, "a=recvonly"},
        {"recvonly is mirrored", "m=audio 4000 RTP/AVP 0\r\na=recvonly\r\n", "false", true, {}, {}, "a=sendonly"},
        {"inactive", "m=audio 4000 RTP/AVP 0\r\na=inactive\r\n", "false", true, {}, {}, "a=inactive"},
        {"explicit sendrecv", "m=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n", "false", true, {}, {}, "a=sendrecv"},
        {"session-level hold", "a=sendonly\r\nm=audio 4000 RTP/AVP 0\r\n", "false", true, {}, {}, "a=recvonly"},
        {"remote ptime wins", "m=audio 4000 RTP/AVP 0\r\na=ptime:30\r\n", "false", true, {"a=ptime:30"}, {}, "a=sendrecv"},
        {"always_send_ptime", "", "true", true, {"a=ptime:20"}, {}, "a=sendrecv"},
        {"no ptime by default", "", "false", true, {}, {"a=ptime:20"}, "a=sendrecv"},
        {"no extended reports", "", "false", false, {}, {"a=rtcp-xr:rcvr-rtt=all voip-metrics"}, "a=sendrecv"},
        {"a codec without static type the remote never named", "", "false", true, {}, {"a=rtpmap:96 l16/8000"},
            "a=sendrecv"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset_table();
        ctrl_write_setting(ctrl_settings::always_send_ptime, str(r.always_ptime));
        ctrl_write_setting(ctrl_settings::rtcp_rcvr_rtt, str(r.xr ? "true" : "false"));
        ctrl_write_setting(ctrl_settings::rtcp_voip_metrics, str(r.xr ? "true" : "false"));
        call_port& c = call_ports[leg("variants@test")];
        if (*r.remote)
            c.set_remote_sdp(parse(sdp_text(r.remote)), false);
        c.set_codecs(str("pcmu l16"), false);
        c.update_codecs();
        c.set_local_sdp();
        std::vector<std::string> lines = lines_of(s(c.local_sdp.serialize(true)));
        for (auto const& p : r.present)
            EXPECT_NE(std::find(lines.begin(), lines.end(), p), lines.end()) << p;
        for (auto const& a : r.absent)
            EXPECT_EQ(std::find(lines.begin(), lines.end(), a), lines.end()) << a;
        bool any_xr = false;
        for (auto const& l : lines)
            any_xr = any_xr || l.rfind("a=rtcp-xr", 0) == 0;
        EXPECT_EQ(any_xr, r.xr);
        EXPECT_EQ(lines.back(), r.last);
    }
    ctrl_write_setting(ctrl_settings::rtcp_rcvr_rtt, str("true"));
    ctrl_write_setting(ctrl_settings::rtcp_voip_metrics, str("true"));
}

// A leg asked to be secure offers RTP/SAVP with its key; a new key
// replaces the crypto line alone.
TEST_F(negotiation, a_secure_leg_offers_its_key)
{
    call_port& c = call_ports[leg("crypto@test")];
    c.set_secure(true);
    ASSERT_EQ(c.local_key.length(), 30);
    c.update_codecs();
    c.set_local_sdp();
    m_line const& m = c.local_sdp.media.front();
    EXPECT_EQ(s(m.protocol), "RTP/SAVP");
    std::string const line = "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + s(utils::encode64(c.local_key, 18));
    std::string const built = s(c.local_sdp.serialize(true));
    EXPECT_NE(built.find(line + "\r\n"), std::string::npos) << built;
    // Without TLS the writer leaves the key out.
    EXPECT_EQ(s(c.local_sdp.serialize(false)).find("a=crypto"), std::string::npos);
    c.local_key = str("abcdefghijklmnopqrstuvwxyz0123");
    c.update_sdp_crypto();
    std::string const renewed = s(c.local_sdp.serialize(true));
    EXPECT_EQ(renewed.find(line), std::string::npos);
    EXPECT_NE(renewed.find("a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + s(utils::encode64(c.local_key, 18))),
        std::string::npos);

    // No key: no crypto line, and the profile stays as it was built.
    call_port& plain = call_ports[leg("plain@test")];
    plain.local_key.clear();
    plain.media_profile = str("RTP/SAVP");
    plain.update_codecs();
    plain.set_local_sdp();
    EXPECT_EQ(s(plain.local_sdp.media.front().protocol), "RTP/AVP");
    std::string const before = s(plain.local_sdp.serialize(true));
    EXPECT_EQ(before.find("a=crypto"), std::string::npos);
    plain.update_sdp_crypto();
    EXPECT_EQ(s(plain.local_sdp.serialize(true)), before);
}

TEST_F(negotiation, port_index_and_connection_lines)
{
    struct row {
        char const* media;
        char const* profile;
        int index;
    };
    row const rows[] = {{"audio", "RTP/AVP", 0}, {"image", "udptl", 1}, {"video", "RTP/AVP", 2},
        {"video", "RTP/SAVP", 2}, {"video", "udptl", 0}, {"image", "RTP/AVP", 0}, {"application", "udptl", 0}};
    for (row const& r : rows) {
        m_line m;
        m.media = str(r.media);
        m.protocol = str(r.profile);
        EXPECT_EQ(get_port_index(m), r.index) << r.media << " " << r.profile;
    }
    sdp d = parse(sdp_text("m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.9\r\na=sendrecv\r\n"
                           "m=video 4002 RTP/AVP 96\r\nc=IN IP4 192.0.2.10\r\na=rtpmap:96 H264/90000\r\n",
        "192.0.2.1"));
    patch_c_lines(d, str("{x-pre-adrs}"));
    std::string const text = s(d.serialize(true));
    EXPECT_EQ(text.find("192.0.2."), std::string::npos) << text;
    EXPECT_NE(text.find("o=- 7 7 IN {x-pre-ipv} {x-pre-adrs}\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=audio 4000 RTP/AVP 0\r\nc=IN {x-pre-ipv} {x-pre-adrs}\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=video 4002 RTP/AVP 96\r\nc=IN {x-pre-ipv} {x-pre-adrs}\r\na=rtpmap:96 H264/90000"),
        std::string::npos);
}

// Every remote SDP moves the offer/answer state: 3 to 2, anything else to 1.
TEST_F(negotiation, remote_sdp_moves_the_offer_answer_state)
{
    int const expected[] = {1, 1, 1, 2, 1, 1};
    call_port& c = call_ports[leg("states@test")];
    for (int before = 0; before <= 5; before++) {
        c.oa_state = before;
        c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/AVP 0\r\n")), false);
        EXPECT_EQ(c.oa_state, expected[before]) << before;
    }
    c.oa_state = 7;
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/AVP 0\r\n")), false);
    EXPECT_EQ(c.oa_state, 7);
}

TEST_F(negotiation, an_answer_sets_address_codec_dtmf_and_rtcp)
{
    call_port& c = call_ports[leg("answer@test")];
    ASSERT_TRUE(c.inband_decoding);
    c.update_codecs();
    c.set_local_sdp();
    c.oa_state = 3;
    EXPECT_TRUE(c.set_remote_sdp(
        parse(sdp_text("m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n", "192.0.2.5")), false));
    EXPECT_EQ(c.oa_state, 2);
    EXPECT_EQ(c.sdp_dest, ip_port(str("\xc0\x00\x02\x05", 4), 4000));
    EXPECT_EQ(c.send_codec, codec_alaw);
    EXPECT_FALSE(c.inband_decoding);
    EXPECT_EQ(c.rtcp_dest, ip_port(str("\xc0\x00\x02\x05", 4), 4001));
    EXPECT_EQ(names(c.payload_map.preference), (std::vector<std::string> {"pcma", "pcmu", "telephone-event"}));
    EXPECT_EQ(c.rtp_dest, c.sdp_dest);
}

TEST_F(negotiation, remote_sdp_details)
{
    ip_port const media(str("\xc0\x00\x02\x05", 4), 4000);
    struct row {
        char const* what;
        char const* media;
        ip_port rtcp;
        int ptime;
        char const* remote_ptime;
    };
    row const rows[] = {
        {"rtcp with its own address", "m=audio 4000 RTP/AVP 0\r\na=rtcp:5005 IN IP4 192.0.2.7\r\n",
            ip_port(str("\xc0\x00\x02\x07", 4), 5005), 20, ""},
        {"rtcp port alone", "m=audio 4000 RTP/AVP 0\r\na=rtcp:5005\r\n", ip_port(media.adr, 5005), 20, ""},
        {"ptime 30", "m=audio 4000 RTP/AVP 0\r\na=ptime:30\r\n", ip_port(media.adr, 4001), 30, "30"},
        {"ptime 25", "m=audio 4000 RTP/AVP 0\r\na=ptime:25\r\n", ip_port(media.adr, 4001), 20, ""},
        {"ptime 0", "m=audio 4000 RTP/AVP 0\r\na=ptime:0\r\n", ip_port(media.adr, 4001), 20, ""},
        {"ptime that wraps", "m=audio 4000 RTP/AVP 0\r\na=ptime:4294967306\r\n", ip_port(media.adr, 4001), 20, ""},
        {"media-level address", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.8\r\n",
            ip_port(str("\xc0\x00\x02\x08", 4), 4001), 20, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset_table();
        call_port& c = call_ports[leg("details@test")];
        c.set_remote_sdp(parse(sdp_text(r.media, "192.0.2.5")), false);
        EXPECT_EQ(c.rtcp_dest, r.rtcp);
        EXPECT_EQ(c.ptime, r.ptime);
        EXPECT_EQ(s(c.remote_ptime), r.remote_ptime);
    }

    // The first payload type of a codec stays; a static number wins over a
    // later rtpmap for the same codec.
    call_port& c = call_ports[leg("maps@test")];
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/AVP 0 96 97 98\r\na=rtpmap:96 PCMU/8000\r\n"
                                    "a=rtpmap:97 PCMA/8000\r\na=rtpmap:98 PCMA/8000\r\na=rtpmap:300 G722/8000\r\n"
                                    "a=rtcp-xr:rcvr-rtt=all\r\n")),
        false);
    EXPECT_EQ(c.payload_map.find_local(96), -1);
    EXPECT_EQ(c.payload_map.find_local(0), codec_ulaw);
    EXPECT_EQ(c.payload_map.find_remote(codec_alaw), 97);
    EXPECT_EQ(c.payload_map.find_local(98), -1);
    EXPECT_EQ(c.payload_map.find_remote(codec_g722), -1);
    EXPECT_EQ(s(c.rtcp_xr_mode), "rcvr-rtt=all");
    EXPECT_TRUE(c.inband_decoding);
}

TEST_F(negotiation, hold_by_address_gives_a_recvonly_answer)
{
    call_port& c = call_ports[leg("hold@test")];
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/AVP 0\r\n", "0.0.0.0")), false);
    EXPECT_EQ(s(c.remote_sdp.get_sdp_state()), "sendonly");
    c.update_codecs();
    c.set_local_sdp();
    EXPECT_EQ(lines_of(s(c.local_sdp.serialize(true))).back(), "a=recvonly");
}

// SDES: a key is taken only over TLS, only for the suites that
// authenticate, only when it decodes to 30 bytes.
TEST_F(negotiation, remote_crypto)
{
    std::string const key30 = s(utils::encode64(str("0123456789abcdefghijklmnopqrst"), 18));
    std::string const key16 = s(utils::encode64(str("0123456789abcdef"), 18));
    struct row {
        char const* what;
        std::string crypto;
        bool tls;
        bool taken;
        char const* suite;
        int tag;
        int tag_length;
    };
    row const rows[] = {
        {"80-bit suite over TLS", "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + key30 + "|2^20|1:32\r\n", true, true,
            "AES_CM_128_HMAC_SHA1_80", 3, 10},
        {"32-bit suite over TLS", "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + key30 + "\r\n", true, true,
            "AES_CM_128_HMAC_SHA1_32", 2, 4},
        {"the same over UDP", "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + key30 + "\r\n", false, false, "", 0, 0},
        {"no authentication", "a=crypto:1 AES_CM_128_HMAC_SHA1_0 inline:" + key30 + "\r\n", true, false, "", 0, 0},
        {"short key", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key16 + "\r\n", true, false, "", 0, 0},
        {"unknown suite first", "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" + key30 + "\r\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:"
            + key30 + "\r\n", true, true, "AES_CM_128_HMAC_SHA1_80", 4, 10},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset_table();
        call_port& c = call_ports[leg("keys@test")];
        str const own = c.local_key;
        c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/SAVP 0\r\n" + r.crypto)), r.tls);
        if (r.taken) {
            EXPECT_EQ(s(c.remote_key), "0123456789abcdefghijklmnopqrst");
            EXPECT_EQ(s(c.crypto_suite), r.suite);
            EXPECT_EQ(c.crypto_tag, r.tag);
            EXPECT_EQ(c.srtp_tag_length, r.tag_length);
            EXPECT_EQ(s(c.media_profile), "RTP/SAVP");
            EXPECT_EQ(c.local_key, own);
            // Both directions keyed: the receiving context with the
            // peer's key, and the leg's own key offered back.
            EXPECT_TRUE(c.srtp.recv_ctx.keyed);
            EXPECT_EQ(c.srtp.recv_ctx.tag_len, r.tag_length);
            EXPECT_TRUE(c.srtp_active());
            c.update_codecs();
            c.set_local_sdp();
            EXPECT_NE(s(c.local_sdp.serialize(true)).find("a=crypto"), std::string::npos);
        } else {
            EXPECT_TRUE(c.remote_key.empty());
            // No key from the remote: the leg stops offering one.
            EXPECT_TRUE(c.local_key.empty());
        }
    }
    // A key taken once survives an SDP without one.
    reset_table();
    call_port& c = call_ports[leg("keep@test")];
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/SAVP 0\r\n" + rows[0].crypto)), true);
    c.set_remote_sdp(parse(sdp_text("m=audio 4000 RTP/SAVP 0\r\n")), true);
    EXPECT_EQ(s(c.remote_key), "0123456789abcdefghijklmnopqrst");
    EXPECT_FALSE(c.local_key.empty());
}

// send_update moves the state as the dialog allows and sends what it asks.
TEST_F(negotiation, send_update_states_and_messages)
{
    struct row {
        int before;
        int state_code;
        int after;
    };
    row const rows[] = {{0, 183, 3}, {2, 200, 3}, {3, 200, 3}, {1, 183, 4}, {1, 200, 5}, {4, 183, 4}, {4, 200, 5},
        {5, 200, 5}};
    for (row const& r : rows) {
        reset_table();
        call_port& c = call_ports[leg("update@test")];
        route(c);
        c.update_codecs();
        c.set_local_sdp();
        c.oa_state = r.before;
        c.state_code = r.state_code;
        c.offer_sent = true;
        c.send_update();
        EXPECT_EQ(c.oa_state, r.after) << r.before << " " << r.state_code;
        EXPECT_EQ(s(c.local_sdp.mark), r.after == 3 ? "offer" : "answer");
    }

    reset_table();
    call_port& c = call_ports[leg("refused@test")];
    route(c);
    c.update_codecs();
    c.set_local_sdp();
    c.offer_sent = true;
    c.state_code = 487;
    c.send_update();
    EXPECT_TRUE(sent().empty());
    // Ringing with 180: a plain 180 to the waiting INVITE.
    c.state_code = 183;
    c.ring_180 = true;
    c.last_invite = sip_message(str("INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                                    "From: <sip:2@pbx>;tag=a\r\nTo: <sip:1@pbx>\r\nCall-ID: refused@test\r\nCSeq: 1 INVITE\r\n"
                                    "Content-Length: 0\r\n\r\n"));
    c.send_update();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].status_code, 180);
    EXPECT_TRUE(sent()[0].sdp_bodies.empty());

    // An answered call without an INVITE waiting re-offers: UPDATE when the
    // peer allows it, else re-INVITE.
    sent().clear();
    c.ring_180 = false;
    c.last_invite.clear();
    c.state_code = 200;
    c.oa_state = 2;
    c.send_update();
    c.peer_allows_update = true;
    c.oa_state = 2;
    c.send_update();
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(s(sent()[0].method), "INVITE");
    EXPECT_EQ(s(sent()[1].method), "UPDATE");
    for (sip_message const& m : sent()) {
        EXPECT_EQ(s(m.content_type), "application/sdp");
        ASSERT_EQ(m.sdp_bodies.size(), 1u);
        EXPECT_EQ(s(m.get_other_header(str("Allow"), str())), "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
        EXPECT_EQ(s(m.get_other_header(str("Supported"), str())), "100rel, replaces, norefersub");
    }
}

TEST_F(negotiation, send_reinvite_picks_the_leg_or_refuses)
{
    auto pair = [&](char const* trunk_a, char const* trunk_b, int oa_a, int oa_b) {
        reset_table();
        int const a = leg("reinvite-a@test");
        int const b = leg("reinvite-b@test");
        for (int n : {a, b}) {
            call_port& c = call_ports[n];
            route(c);
            c.state_code = 200;
            c.offer_sent = true;
            c.update_codecs();
            c.set_local_sdp();
        }
        call_ports[a].trunk_name = str(trunk_a);
        call_ports[b].trunk_name = str(trunk_b);
        call_ports[a].oa_state = oa_a;
        call_ports[b].oa_state = oa_b;
        call_ports[a].add_rtp_dest(b);
        call_ports[b].add_rtp_dest(a);
        return std::make_pair(a, b);
    };
    // a answered its remote's offer: b re-offers, with a newer version.
    auto [a, b] = pair("", "", 5, 2);
    str const version = call_ports[b].local_sdp.session_version;
    call_ports[a].send_reinvite();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(s(sent()[0].call_id), "reinvite-b@test");
    EXPECT_EQ(s(sent()[0].method), "INVITE");
    EXPECT_EQ(s(call_ports[b].local_sdp.session_version), s(utils::increment(version)));
    EXPECT_EQ(call_ports[b].oa_state, 3);

    // a on a trunk, b not: b.
    std::tie(a, b) = pair("7", "", 2, 2);
    call_ports[a].send_reinvite();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(s(sent()[0].call_id), "reinvite-b@test");

    // Both on trunks: only with trunk_reinvite.
    std::tie(a, b) = pair("7", "8", 5, 5);
    call_ports[a].send_reinvite();
    EXPECT_TRUE(sent().empty());
    ctrl_write_setting(ctrl_settings::trunk_reinvite, str("true"));
    call_ports[a].send_reinvite();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(s(sent()[0].call_id), "reinvite-a@test");
    ctrl_write_setting(ctrl_settings::trunk_reinvite, str("false"));

    // Neither has answered an offer: nobody.
    std::tie(a, b) = pair("", "", 2, 2);
    call_ports[a].send_reinvite();
    EXPECT_TRUE(sent().empty());

    // The target's offer is still open and its peer allows no UPDATE.
    std::tie(a, b) = pair("", "", 5, 3);
    call_ports[a].send_reinvite();
    EXPECT_TRUE(sent().empty());

    // Two relay slots: no other side.
    std::tie(a, b) = pair("", "", 5, 2);
    int const third = leg("reinvite-c@test");
    call_ports[a].add_rtp_dest(third);
    call_ports[a].send_reinvite();
    EXPECT_TRUE(sent().empty());
}

// SDP with a stream the leg does not handle goes on to the relay slot, which
// offers it to its own remote with this system's ports; the refusal comes
// back to the INVITE that waits.
TEST_F(negotiation, a_video_offer_is_forwarded_and_a_refusal_returns)
{
    std::string const av = "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                           "m=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n";
    int const a = leg("fwd-a@test");
    int const b = leg("fwd-b@test");
    for (int n : {a, b}) {
        call_port& c = call_ports[n];
        route(c);
        c.state_code = 200;
        c.offer_sent = true;
        c.oa_state = 5;
        c.update_codecs();
        c.set_local_sdp();
    }
    call_ports[a].add_rtp_dest(b);
    call_ports[b].add_rtp_dest(a);
    call_port& c = call_ports[a];
    sip_message reinvite(str(("INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK9\r\n"
                              "From: <sip:2@pbx>;tag=far\r\nTo: <sip:1@pbx>;tag=own\r\nCall-ID: fwd-a@test\r\n"
                              "CSeq: 2 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: "
        + std::to_string(sdp_text(av, "192.0.2.5").size()) + "\r\n\r\n" + sdp_text(av, "192.0.2.5"))
                             .c_str()));
    ASSERT_TRUE(c.process_sdp_attachment(reinvite));
    EXPECT_EQ(c.attachment_state, 2);
    EXPECT_EQ(call_ports[b].attachment_state, 2);
    // The own remote's video goes to 192.0.2.5:4002 through the leg's port;
    // b has a port of its own for the far side.
    ASSERT_TRUE(c.transparent_ports.count(2));
    EXPECT_EQ(c.transparent_ports[2].dest, ip_port(str("\xc0\x00\x02\x05", 4), 4002));
    EXPECT_TRUE(c.transparent_ports[2].socket.open());
    ASSERT_TRUE(call_ports[b].transparent_ports.count(2));
    int const b_video = call_ports[b].transparent_ports[2].socket.get_port();
    ASSERT_GT(b_video, 0);
    // 100 to the re-INVITE, then b's re-INVITE with the forwarded SDP.
    ASSERT_EQ(sent().size(), 2u);
    bool const trying_last = !sent()[1].is_request;
    EXPECT_EQ(sent()[trying_last ? 1 : 0].status_code, 100);
    EXPECT_EQ(s(sent()[trying_last ? 1 : 0].call_id), "fwd-a@test");
    sip_message const& offer = sent()[trying_last ? 0 : 1];
    EXPECT_EQ(s(offer.method), "INVITE");
    EXPECT_EQ(s(offer.call_id), "fwd-b@test");
    ASSERT_EQ(offer.sdp_bodies.size(), 1u);
    std::string const text = s(offer.sdp_bodies[0].serialize(false));
    EXPECT_NE(text.find("m=video " + std::to_string(b_video) + " RTP/AVP 96\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio " + std::to_string(call_ports[b].rtp_socket.get_port()) + " RTP/AVP 0\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("a=sendonly"), std::string::npos) << text;
    EXPECT_EQ(text.find("192.0.2.5"), std::string::npos) << text;
    EXPECT_NE(text.find("o=- " + s(call_ports[b].local_sdp.session_id) + " "), std::string::npos) << text;

    // The far end refuses b's re-INVITE: a's INVITE gets the same answer.
    c.last_invite = reinvite;
    sent().clear();
    sip_message refusal(str("SIP/2.0 488 Not Acceptable Here\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK7\r\n"
                            "From: <sip:1@pbx>;tag=own\r\nTo: <sip:2@pbx>;tag=far2\r\nCall-ID: fwd-b@test\r\n"
                            "CSeq: 3 INVITE\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(call_ports[b].process_sdp_attachment(refusal));
    EXPECT_EQ(call_ports[b].attachment_state, 0);
    EXPECT_EQ(c.attachment_state, 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].status_code, 488);
    EXPECT_EQ(s(sent()[0].reason_phrase), "Not Acceptable Here");
}

// With search_audio the same SDP is the leg's own: no forwarding.
TEST_F(negotiation, search_audio_handles_mixed_sdp_as_audio)
{
    ctrl_write_setting(ctrl_settings::search_audio, str("true"));
    int const a = leg("search-a@test");
    int const b = leg("search-b@test");
    call_ports[a].add_rtp_dest(b);
    call_ports[a].set_remote_sdp(
        parse(sdp_text("m=audio 4000 RTP/AVP 0\r\nm=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")), false);
    EXPECT_EQ(call_ports[a].attachment_state, 0);
    EXPECT_EQ(call_ports[a].sdp_dest.port, 4000);
    EXPECT_TRUE(call_ports[a].transparent_ports.empty());
    ctrl_write_setting(ctrl_settings::search_audio, str("false"));
}

// SetCodecs and SendReinvite from the bus reach the leg.
TEST_F(negotiation, bus_set_codecs_and_send_reinvite)
{
    install_leg_sdp_bus_handlers();
    int const n = leg("bus-codecs@test");
    test_support::bus_peer::post("SetCodecs",
        {{"CallID", std::to_string(n)}, {"Codec", "pcma g722"}, {"CodecLock", "TRUE"}});
    test_support::bus_peer::post("SendReinvite", {{"CallID", std::to_string(n)}});
    str envelope;
    while (srv_queue_pop(envelope))
        handle_ssoap(envelope);
    EXPECT_EQ(names(call_ports[n].codecs), (std::vector<std::string> {"pcma", "g722", "telephone-event"}));
    EXPECT_TRUE(call_ports[n].codec_lock);
    // No media peer: nothing is sent.
    EXPECT_TRUE(sent().empty());
}
