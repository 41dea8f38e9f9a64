// SRTP, SRTCP and RTCP on a leg, without the RTP thread: hostile media
// against a keyed leg, what the leg sends on the wire, the compound report
// for a scripted history, the round trip from the peer's sender report,
// and the voice-quality report.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/srtp_peer.h"

using namespace leg_test;

namespace {

str const peer_key("0123456789abcdefghijklmnopqrst");

media_address address(int last, int port)
{
    media_address m;
    m.adr[0] = 127;
    m.adr[3] = uint8_t(last);
    m.length = 4;
    m.port = port;
    return m;
}

// A UDP socket on 127.0.0.1 standing for the phone.
struct phone_socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    phone_socket()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~phone_socket() { close(fd); }
    std::vector<unsigned char> receive(int ms = 5000)
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        std::vector<unsigned char> b(4096);
        ssize_t const n = recv(fd, b.data(), b.size(), 0);
        b.resize(n < 0 ? 0 : size_t(n));
        return b;
    }
};

class srtp_leg : public ::testing::Test {
protected:
    int n = -1;
    srtp_ctx peer; // the phone's sending context, with its key
    srtp_ctx own;  // the phone's receiving context, with the leg's key
    void SetUp() override { start_leg(10); }
    // A fresh keyed leg whose suite has this SRTP tag length.
    void start_leg(int tag)
    {
        reset_table();
        drain_bus();
        n = allocate_call_port(str("srtp-1"), str("tag1"));
        ASSERT_GE(n, 0);
        call_port& c = leg();
        ASSERT_TRUE(c.init(str("srtp-1")));
        c.payload_map.add(0, codec_ulaw);
        c.srtp_tag_length = tag;
        c.remote_key = peer_key;
        c.srtp_key_receive();
        c.srtp_key_send();
        peer = srtp_ctx();
        own = srtp_ctx();
        peer.tag_len = own.tag_len = tag;
        srtp_init(peer, peer_key.leftstr(16), peer_key.substr(16), str("\x0a\x0b\x0c\x0d", 4));
        srtp_init(own, c.local_key.leftstr(16), c.local_key.substr(16), str(static_cast<unsigned char>(0), 4));
    }
    void TearDown() override
    {
        reset_table();
        drain_bus();
    }
    call_port& leg() { return call_ports[n]; }
    // The leg on T.38 by the phone's answer, its UDPTL at 127.0.0.1:port.
    void turn_to_t38(int port)
    {
        call_port& c = leg();
        c.from = from_to_spec(str("\"Fax\" <sip:300@pbx>;tag=f"));
        ASSERT_TRUE(c.open_t38_ports());
        c.fax.set_callerid(str("Fax"));
        sdp const answer {str(("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image "
                               + std::to_string(port) + " udptl t38\r\n")
                                  .c_str())};
        c.process_t38_answer(answer);
    }
    std::vector<unsigned char> packet(uint32_t index, uint32_t ssrc = 0x0a0b0c0d, bool protect = true)
    {
        std::vector<unsigned char> p(12 + 160 + 16, 0x55);
        p[0] = 0x80;
        p[1] = 0;
        p[2] = uint8_t(index >> 8);
        p[3] = uint8_t(index);
        for (int i = 0; i < 4; i++) {
            p[size_t(4 + i)] = 0;
            p[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
        }
        int length = 172;
        if (protect)
            length = srtp_protect(peer, p.data(), 172, 12, index);
        p.resize(size_t(length) + 16);
        p.resize(size_t(length));
        return p;
    }
    void feed(std::vector<unsigned char> p, media_address const& from)
    {
        p.reserve(p.size() + 16);
        leg().on_rtp(p.data(), int(p.size()), from, rtimestamp::now_precise(), 0);
    }
};

// A table of hostile media during a call: none of it is taken, moves the
// media destination or changes the stream, and every packet is handled in
// bounded work.
TEST_F(srtp_leg, hostile_media_moves_nothing)
{
    call_port& c = leg();
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    c.open_latch_window();
    media_address const phone = address(1, 40000), stranger = address(2, 7000);
    auto const first = packet(100);
    feed(first, phone);
    ASSERT_EQ(c.rtp_packets_received, 1);
    ASSERT_EQ(c.rtp_source.port, 40000);
    ASSERT_EQ(c.remote_ssrc, str("\x0a\x0b\x0c\x0d", 4));

    struct row {
        char const* what;
        std::vector<unsigned char> bytes;
        media_address from;
        int failures; // srtp_auth_failures after the row
    };
    auto bad_tag = packet(101);
    bad_tag.back() ^= 1;
    auto bad_payload = packet(102);
    bad_payload[40] ^= 0x80;
    auto forged_ssrc = packet(103, 0x99999999, false);
    forged_ssrc.resize(forged_ssrc.size() + 10, 0);
    std::vector<row> const rows = {
        {"replay of a taken packet", first, phone, 0},
        {"a wrong tag from the peer's address", bad_tag, phone, 1},
        {"a changed payload", bad_payload, phone, 2},
        {"a valid-looking packet from a stranger in the latch window", packet(104), stranger, 2},
        {"a stranger's forged packet", bad_tag, stranger, 2},
        {"plain RTP where SRTP is required", packet(105, 0x0a0b0c0d, false), phone, 3},
        {"a forged new SSRC", forged_ssrc, phone, 4},
        // Read as before the first rollover: refused without a tag.
        {"a jump far ahead that is not the peer's", [&] {
             auto p = packet(40000, 0x0a0b0c0d, false);
             p.resize(p.size() + 10, 0);
             return p;
         }(), phone, 4},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        // The SSRC hold-off is not what stops these.
        c.last_rtp_time += -rtimestamp::ms2ticks(200);
        feed(r.bytes, r.from);
        EXPECT_EQ(c.rtp_packets_received, 1);
        EXPECT_EQ(c.rtp_source.port, 40000);
        EXPECT_EQ(c.rtp_dest.port, 40000);
        EXPECT_EQ(c.remote_ssrc, str("\x0a\x0b\x0c\x0d", 4));
        EXPECT_EQ(c.srtp_auth_failures, r.failures);
    }
    // The peer's own next packets go on being taken, a jump included.
    feed(packet(106), phone);
    EXPECT_EQ(c.rtp_packets_received, 2);
    feed(packet(20000), phone);
    EXPECT_EQ(c.rtp_packets_received, 3);
}

// A peer that changes its SSRC starts a new stream; a captured packet of
// the earlier one, sent again after a silence, is still a replay.
TEST_F(srtp_leg, an_earlier_stream_stays_replayed)
{
    call_port& c = leg();
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    media_address const phone = address(1, 40000);
    auto const a1 = packet(100, 0x0a0b0c0d), a2 = packet(101, 0x0a0b0c0d);
    struct row {
        char const* what;
        std::vector<unsigned char> bytes;
        int received;
        uint32_t ssrc; // the stream taken after the row
    };
    std::vector<row> const rows = {
        {"the first stream", a1, 1, 0x0a0b0c0d},
        {"its next packet", a2, 2, 0x0a0b0c0d},
        {"a new SSRC after a restart", packet(7, 0x01020304), 3, 0x01020304},
        {"the earlier stream's packet again", a1, 3, 0x01020304},
        {"and its later one", a2, 3, 0x01020304},
        {"the new stream goes on", packet(8, 0x01020304), 4, 0x01020304},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        // Past the hold-off for a second sender.
        c.last_rtp_time += -rtimestamp::ms2ticks(200);
        feed(r.bytes, phone);
        EXPECT_EQ(c.rtp_packets_received, r.received);
        unsigned char const id[4] = {
            uint8_t(r.ssrc >> 24), uint8_t(r.ssrc >> 16), uint8_t(r.ssrc >> 8), uint8_t(r.ssrc)};
        EXPECT_EQ(c.remote_ssrc, str(id, 4));
    }
}

// What the leg sends is SRTP under its own key; its RTCP is SRTCP.
TEST_F(srtp_leg, the_leg_sends_srtp_and_srtcp)
{
    call_port& c = leg();
    phone_socket rtp_in, rtcp_in;
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), rtp_in.port));
    ASSERT_TRUE(c.set_destination());
    c.ptime = 20;
    std::string const voice(160, '\x33');
    c.send_rtp_inband_payload(str(voice.c_str()), 0);
    auto got = rtp_in.receive();
    ASSERT_EQ(got.size(), 182u);
    EXPECT_NE(std::string(got.begin() + 12, got.begin() + 172), voice);
    int length = int(got.size());
    uint64_t index = 0;
    ASSERT_EQ(srtp_unprotect(own, got.data(), &length, 12, &index), srtp_ok);
    EXPECT_EQ(std::string(got.begin() + 12, got.begin() + length), voice);

    c.rtcp_dest = ip_port(str("\x7f\x00\x00\x01", 4), rtcp_in.port);
    c.send_rtcp_sr();
    auto report = rtcp_in.receive();
    ASSERT_GE(report.size(), 28u + 14u);
    length = int(report.size());
    ASSERT_EQ(srtcp_unprotect(own, report.data(), &length), srtp_ok);
    EXPECT_EQ(report[1], 200);
    EXPECT_EQ(c.srtcp_index, 1);
}

// An SRTP call keeps its RTCP both ways with libsrtp as the phone, under
// either suite: the phone reads the leg's sender report, and the leg takes
// the phone's report about it and measures the round trip.
TEST_F(srtp_leg, rtcp_both_ways_with_libsrtp)
{
    REQUIRE_SRTP_PEER();
    for (test_support::srtp_peer_suite const& r : test_support::srtp_peer_suites) {
        SCOPED_TRACE(r.suite);
        start_leg(r.tag);
        call_port& c = leg();
        c.ssrc = str("\x11\x22\x33\x44", 4);
        phone_socket rtp_in, rtcp_in;
        c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), rtp_in.port));
        c.rtcp_dest = ip_port(str("\x7f\x00\x00\x01", 4), rtcp_in.port);
        c.send_rtcp_sr();
        auto const sent = rtcp_in.receive();
        ASSERT_FALSE(sent.empty());
        std::string refusals;
        str const report = test_support::srtp_peer_run(
            {{"unprotect_rtcp", r.suite, c.local_key, str(sent.data(), int(sent.size()))}}, &refusals)[0];
        ASSERT_GE(report.length(), 28) << "the phone could not read the leg's SRTCP: " << refusals;
        EXPECT_EQ(report[1], 200);

        // The phone's audio, then its sender report with a block about the
        // leg's stream: its LSR is the middle of the leg's NTP time.
        std::vector<unsigned char> audio(12 + 160, 0x55);
        unsigned char const head[12] = {0x80, 0, 0, 1, 0, 0, 0, 160, 0x0a, 0x0b, 0x0c, 0x0d};
        std::memcpy(audio.data(), head, 12);
        std::vector<unsigned char> sr = {0x81, 200, 0, 12, 0x0a, 0x0b, 0x0c, 0x0d};
        sr.resize(28, 0);
        unsigned char block[24] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(block + 16, report.bytes() + 10, 4);
        sr.insert(sr.end(), block, block + 24);
        std::vector<str> const from_phone = test_support::srtp_peer_run(
            {{"protect", r.suite, peer_key, str(audio.data(), int(audio.size()))},
                {"protect_rtcp", r.suite, peer_key, str(sr.data(), int(sr.size()))}},
            &refusals);
        ASSERT_FALSE(from_phone[0].empty()) << refusals;
        ASSERT_FALSE(from_phone[1].empty()) << refusals;
        feed(std::vector<unsigned char>(from_phone[0].bytes(), from_phone[0].bytes() + from_phone[0].length()),
            address(1, rtp_in.port));
        EXPECT_EQ(c.rtp_packets_received, 1) << "the leg refused the phone's SRTP";
        std::vector<unsigned char> in(from_phone[1].bytes(), from_phone[1].bytes() + from_phone[1].length());
        c.on_rtcp(in.data(), int(in.size()), address(1, rtp_in.port + 1), rtimestamp::now_precise());
        EXPECT_EQ(c.rtcp_stats.rtt_samples, 1) << "the leg refused the phone's SRTCP";
    }
}

// A phone that cuts its SRTCP tags under the 32-bit suite to 4 bytes gets
// its reports taken, and the leg's reports tagged the same way from then on.
TEST_F(srtp_leg, short_srtcp_tags_are_answered_in_kind)
{
    start_leg(4);
    call_port& c = leg();
    c.ssrc = str("\x11\x22\x33\x44", 4);
    phone_socket rtcp_in;
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    feed(packet(1), address(1, 40000));
    ASSERT_EQ(c.rtp_packets_received, 1);
    c.rtcp_dest = ip_port(str("\x7f\x00\x00\x01", 4), rtcp_in.port);
    struct row {
        char const* what;
        int peer_tag;
        int leg_tag; // of the leg's next report
    } const rows[] = {{"before the phone reports", 0, 10}, {"after a short-tagged report", 4, 4}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.peer_tag) {
            std::vector<unsigned char> sr = {0x80, 200, 0, 6, 0x0a, 0x0b, 0x0c, 0x0d};
            sr.resize(28 + 20, 0x01);
            peer.rtcp_tag_len = r.peer_tag;
            int const m = srtcp_protect(peer, sr.data(), 28, 1);
            ASSERT_EQ(m, 28 + 4 + r.peer_tag);
            c.on_rtcp(sr.data(), m, address(1, 40001), rtimestamp::now_precise());
            EXPECT_EQ(s(utils::bin2hex(c.last_sr_ntp, false)), "01010101") << "the short-tagged report was refused";
            c.rtcp_dest = ip_port(str("\x7f\x00\x00\x01", 4), rtcp_in.port);
        }
        c.send_rtcp_sr();
        auto report = rtcp_in.receive();
        ASSERT_GE(report.size(), 28u);
        int length = int(report.size());
        ASSERT_EQ(srtcp_unprotect(own, report.data(), &length), srtp_ok);
        EXPECT_EQ(own.rtcp_tag_len, r.leg_tag);
    }
}

// The compound report for a scripted history, byte for byte where the
// clock does not enter: the sender report with its block, the source
// description, and the extended report with the blocks the peer chose.
TEST_F(srtp_leg, compound_report_of_a_scripted_history)
{
    call_port& c = leg();
    c.remote_key.clear(); // plain, to read the bytes
    c.local_key.clear();
    c.ssrc = str("\x11\x22\x33\x44", 4);
    c.set_sdes(str("41@pbx"));
    c.rtcp_stats.set_mode(str("pkt-loss-rle voip-metrics"));
    c.send_codec = codec_ulaw;
    c.ptime = 20;
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    for (int s : {1, 2, 3, 5}) {
        auto p = packet(uint32_t(s), 0x0a0b0c0d, false);
        p[4] = 0;
        p[6] = uint8_t((s * 160) >> 8);
        p[7] = uint8_t(s * 160);
        feed(p, address(1, 40000));
    }
    ASSERT_EQ(c.rtp_packets_received, 4);
    c.rtp_packets_sent = 7;
    c.rtp_octets_sent = 1120;
    c.rtp_timestamp = 0x01020304;
    phone_socket rtcp_in;
    c.rtcp_dest = ip_port(str("\x7f\x00\x00\x01", 4), rtcp_in.port);
    c.send_rtcp_sr();
    auto const r = rtcp_in.receive();
    ASSERT_GE(r.size(), 52u);
    auto hex = [&](size_t at, size_t len) { return s(utils::bin2hex(str(r.data() + at, int(len)), false)); };
    // Sender report: one block about the peer, 1 of 5 lost (51/256).
    EXPECT_EQ(hex(0, 8), "81c8000c11223344");
    EXPECT_EQ(hex(16, 24), "01020304" "00000007" "00000460" "0a0b0c0d" "33000001" "00000005");
    // (the jitter of the loop's clock in between), no sender report yet.
    EXPECT_EQ(hex(44, 8), "00000000" "00000000");
    // Source description: the CNAME as kept (with its zero byte), one
    // zero byte, padded to 20.
    EXPECT_EQ(hex(52, 20), "81ca00041122334401073431407062780000" "0000");
    // Extended report: loss RLE of 1,2,3,(4),5 from sequence 1, then the
    // VoIP metrics.
    EXPECT_EQ(hex(72, 24), "80cf000e11223344" "010000030a0b0c0d" "00010006f4000000");
    EXPECT_EQ(hex(96, 8), "070000080a0b0c0d");
    EXPECT_EQ(r.size(), 96u + 36u);
    // The report kept for the hang-up has the leg's metric lines.
    std::string const vq = s(c.get_vq_report());
    EXPECT_EQ(vq.find("VQSessionReport: CallTerm\r\nLocalMetrics:\r\n"), 0u) << vq;
    EXPECT_NE(vq.find("\r\nCallID:srtp-1\r\n"), std::string::npos) << vq;
    EXPECT_NE(vq.find("\r\nRemoteAddr:IP=127.0.0.1 PORT=40000 SSRC=0x0a0b0c0d\r\n"), std::string::npos) << vq;
    EXPECT_NE(vq.find("\r\nx-SIPterm:SDC=OK\r\n"), std::string::npos) << vq;
    EXPECT_NE(vq.find("\r\nQualityEst:MOSLQ=4.1 MOSCQ="), std::string::npos) << vq;
    EXPECT_NE(vq.find("\r\nSessionDesc:PT=0 PD=pcmu SR=8000 FD=20 FO=0 FPP=1 PPS=50 PLC=3\r\n"), std::string::npos)
        << vq;
    EXPECT_EQ(vq.find("RemoteMetrics:"), std::string::npos) << vq;
    // The report re-arms itself on the RTP queue.
    call_port::send_rtcp_update(n);
    EXPECT_TRUE(c.rtcp_timer.pending());
    // BYE goes once per start of sending.
    c.rtcp_started = true;
    c.send_rtcp_bye(str("Disconnect Call"));
    c.send_rtcp_bye(str("Disconnect Call"));
    int byes = 0;
    for (auto p = rtcp_in.receive(500); !p.empty(); p = rtcp_in.receive(200))
        byes += p.size() > 1 && p[1] == 203;
    EXPECT_EQ(byes, 1);
}

// The round trip comes from the peer's sender report about the leg's
// stream; reports from another host are dropped; with SRTP only SRTCP
// with the right tag is read; the peer's VoIP metrics are kept.
TEST_F(srtp_leg, round_trip_from_the_peer_s_sender_report)
{
    call_port& c = leg();
    c.ssrc = str("\x11\x22\x33\x44", 4);
    c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    feed(packet(1), address(1, 40000));
    ASSERT_EQ(c.rtp_packets_received, 1);
    uint32_t const a = ntp_middle(atimestamp::now());
    auto const drawn = std::chrono::steady_clock::now();
    // LSR 0.3 s ago, held 0.1 s by the peer: 0.2 s round trip, plus the
    // time this test takes to deliver the report (long on a loaded machine).
    uint32_t const lsr = a - 19661, dlsr = 6554;
    std::vector<unsigned char> sr = {0x81, 200, 0, 12, 0x0a, 0x0b, 0x0c, 0x0d};
    sr.resize(28, 0);
    sr[10] = 0xAB;
    sr[13] = 0xCD;
    unsigned char block[24] = {0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < 4; i++) {
        block[16 + i] = uint8_t(lsr >> (24 - 8 * i));
        block[20 + i] = uint8_t(dlsr >> (24 - 8 * i));
    }
    block[15] = 80; // interarrival jitter
    sr.insert(sr.end(), block, block + 24);
    // An XR with a VoIP metrics block; and a block whose length runs past
    // the packet, which ends the walk.
    std::vector<unsigned char> xr = {0x80, 207, 0, 11, 0x0a, 0x0b, 0x0c, 0x0d, 7, 0, 0, 8};
    xr.resize(12 + 32, 0);
    xr[25] = 0xc8; // round-trip delay 200 ms
    std::vector<unsigned char> compound = sr;
    compound.insert(compound.end(), xr.begin(), xr.end());
    std::vector<unsigned char> broken = {0x80, 207, 0, 2, 0x0a, 0x0b, 0x0c, 0x0d, 7, 0, 0xff, 0xff};
    compound.insert(compound.end(), broken.begin(), broken.end());

    auto protect = [&](std::vector<unsigned char> p, uint32_t index) {
        p.resize(p.size() + 20);
        int const m = srtcp_protect(peer, p.data(), int(p.size()) - 20, index);
        p.resize(size_t(m));
        return p;
    };
    auto plain = compound;
    c.on_rtcp(plain.data(), int(plain.size()), address(1, 40001), rtimestamp::now_precise());
    EXPECT_EQ(c.rtcp_stats.rtt_samples, 0) << "plain RTCP taken under SRTP";
    auto foreign = protect(compound, 1);
    c.on_rtcp(foreign.data(), int(foreign.size()), address(2, 40001), rtimestamp::now_precise());
    EXPECT_EQ(c.rtcp_stats.rtt_samples, 0) << "RTCP from another host taken";
    auto good = protect(compound, 2);
    c.on_rtcp(good.data(), int(good.size()), address(1, 40001), rtimestamp::now_precise());
    ASSERT_EQ(c.rtcp_stats.rtt_samples, 1);
    long long const taken_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - drawn).count();
    EXPECT_GE(c.rtcp_stats.rtt_mean, 13107 - 400);
    EXPECT_LE(c.rtcp_stats.rtt_mean, 13107 + 400 + taken_us * 65536 / 1000000);
    EXPECT_EQ(c.remote_jitter, 80);
    EXPECT_EQ(s(utils::bin2hex(c.last_sr_ntp, false)), "ab0000cd");
    ASSERT_EQ(c.remote_voip_metrics.length(), 36);
    // The same SRTCP packet again is a replay.
    c.on_rtcp(good.data(), int(good.size()), address(1, 40001), rtimestamp::now_precise());
    EXPECT_EQ(c.rtcp_stats.rtt_samples, 1);
    std::string const vq = s(c.get_vq_report());
    EXPECT_NE(vq.find("RemoteMetrics:\r\n"), std::string::npos) << vq;
    EXPECT_NE(vq.find("Delay:RTD=200 ESD=0 IAJ=10\r\n"), std::string::npos) << vq;
}

} // namespace

namespace {

// A leg on T.38: UDPTL goes to the address of the peer's SDP, a CNG from
// the peer brings CED with the earlier IFP repeated, a stranger outside
// the latch window moves nothing, and old sequence numbers are ignored.
TEST_F(srtp_leg, udptl_redundancy_ced_and_latching)
{
    call_port& c = leg();
    phone_socket udptl;
    turn_to_t38(udptl.port);
    ASSERT_EQ(c.t38_dest.port, udptl.port);
    c.send_rtp();
    auto p = udptl.receive();
    EXPECT_EQ(s(utils::bin2hex(str(p.data(), int(p.size())), false)), "000001000000");
    // The peer's CNG from its signalled address.
    media_address const peer_addr = address(1, udptl.port), stranger = address(2, 9000);
    unsigned char const cng[] = {0x00, 0x01, 0x01, 0x02, 0x00, 0x00};
    rtimestamp const before = c.last_rtp_time;
    c.latch_until.clear();
    c.on_t38(cng, sizeof cng, peer_addr, rtimestamp::now_precise());
    EXPECT_NE(c.last_rtp_time.diff_ticks(before), 0);
    c.send_rtp();
    p = udptl.receive();
    EXPECT_EQ(s(utils::bin2hex(str(p.data(), int(p.size())), false)), "00010104" "0001" "0100");
    // A stranger's packet, even a valid one, changes nothing.
    unsigned char const later[] = {0x00, 0x09, 0x01, 0x02, 0x00, 0x00};
    c.on_t38(later, sizeof later, stranger, rtimestamp::now_precise());
    EXPECT_EQ(c.t38_dest.port, udptl.port);
    EXPECT_EQ(c.fax.rx_seq, 1);
    // The same sequence number again is ignored.
    c.fax.state = 0;
    c.on_t38(cng, sizeof cng, peer_addr, rtimestamp::now_precise());
    EXPECT_EQ(c.fax.state, 0);
}

} // namespace

namespace {

// T.38 latches as audio does: while the latch window is open a stranger
// takes no stream from the signalled peer, and one that speaks before the
// peer is not taken at all: neither the destination nor the sequence
// numbers move.
TEST_F(srtp_leg, udptl_latching_follows_the_audio_rule)
{
    struct step {
        char const* what;
        bool from_peer;
        int seq;
        int dest_port; // 0: the peer's signalled port
        int rx_seq;
    };
    struct story {
        char const* name;
        std::vector<step> steps;
    };
    phone_socket udptl;
    std::vector<story> const stories = {
        {"the peer speaks first",
            {{"the peer's first packet", true, 1, 0, 1}, {"a stranger far ahead", false, 30001, 0, 1},
                {"the peer goes on", true, 2, 0, 2}, {"the stranger again", false, 30002, 0, 2},
                {"the peer after it", true, 3, 0, 3}}},
        {"a stranger speaks first",
            {{"a stranger far ahead", false, 30001, 0, -1}, {"the peer takes its stream", true, 1, 0, 1},
                {"the stranger once more", false, 30002, 0, 1}, {"the peer goes on", true, 2, 0, 2}}},
    };
    for (story const& st : stories) {
        SCOPED_TRACE(st.name);
        call_port& c = leg();
        c.t38_source.clear();
        c.fax.clear();
        // The answer opens the latch window.
        turn_to_t38(udptl.port);
        ASSERT_FALSE(c.latch_until.empty());
        media_address const peer_addr = address(1, udptl.port), stranger = address(2, 9000);
        for (step const& x : st.steps) {
            SCOPED_TRACE(x.what);
            unsigned char const packet[] = {uint8_t(x.seq >> 8), uint8_t(x.seq), 0x01, 0x00, 0x00, 0x00};
            c.on_t38(packet, sizeof packet, x.from_peer ? peer_addr : stranger, rtimestamp::now_precise());
            EXPECT_EQ(c.t38_dest.port, x.dest_port ? x.dest_port : udptl.port);
            EXPECT_EQ(c.fax.rx_seq, x.rx_seq);
        }
    }
}

} // namespace
