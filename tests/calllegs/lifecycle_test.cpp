#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "foundation/trace.h"
#include "calllegs/media.h"
#include "foundation/utils_ip.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/ports.h"

using namespace leg_test;

namespace {

class lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
    }
    void TearDown() override { reset_table(); }

    // The leg's RTP port, after checking that its sockets are an even/odd
    // pair on loopback.
    static int loopback_pair(call_port const& c)
    {
        std::string rtp_adr, rtcp_adr;
        int rtp_port = 0, rtcp_port = 0;
        EXPECT_TRUE(bound_address(c.rtp_socket.get_socket(), rtp_adr, rtp_port));
        EXPECT_TRUE(bound_address(c.rtcp_socket.get_socket(), rtcp_adr, rtcp_port));
        EXPECT_EQ(rtp_adr, "127.0.0.1");
        EXPECT_EQ(rtcp_adr, "127.0.0.1");
        EXPECT_EQ(rtp_port % 2, 0);
        EXPECT_EQ(rtcp_port, rtp_port + 1);
        return rtp_port;
    }

    // A slot allocated and set up as a leg.
    int new_leg(char const* call_id, bool& ok)
    {
        int const n = allocate_call_port(str(call_id), str("tag"));
        ok = n >= 0 && call_ports[n].init(str(call_id));
        return n;
    }
};

// An even port whose pair is free on loopback now, drawn below the kernel's
// range for outgoing connections so that another test's client socket is
// unlikely to take it before the leg binds it.
int free_even_port()
{
    static std::mt19937 draw(std::random_device {}());
    int const high = test_support::ephemeral_low() - 2, low = high > 20000 ? 16384 : 1024;
    std::uniform_int_distribution<int> pick(low / 2, high / 2);
    for (int attempt = 0; attempt < 64; attempt++) {
        int const p = pick(draw) * 2;
        udp a, b;
        if (a.set_port(p, str("\x7f\x00\x00\x01", 4), false) && b.set_port(p + 1, str("\x7f\x00\x00\x01", 4), false))
            return p;
    }
    return -1;
}

TEST_F(lifecycle, a_new_leg_gets_an_even_odd_pair_on_loopback)
{
    for (int i = 0; i < 8; i++) {
        bool ok = false;
        int const n = new_leg(("pair-" + std::to_string(i)).c_str(), ok);
        ASSERT_TRUE(ok) << i;
        call_port& c = call_ports[n];
        int const rtp_port = loopback_pair(c);
        EXPECT_GE(rtp_port, 49152);
        EXPECT_LT(rtp_port, 64512);
        EXPECT_EQ(c.rtp_socket.get_port(), rtp_port);

        EXPECT_GE(c.rtp_seq, 16384);
        EXPECT_LE(c.rtp_seq, 49151);
        EXPECT_EQ(c.local_key.length(), 30);
        EXPECT_EQ(c.ssrc.length(), 4);
        EXPECT_EQ(s(c.crypto_suite), "AES_CM_128_HMAC_SHA1_32");
        EXPECT_EQ(s(c.media_profile), "RTP/AVP");
        ASSERT_EQ(c.local_sdp.media.size(), 1u);
        m_line const& m = c.local_sdp.media.front();
        EXPECT_EQ(s(m.media), "audio");
        EXPECT_EQ(s(m.port), std::to_string(rtp_port));
        EXPECT_EQ(s(m.direction), "a=sendrecv");
        EXPECT_EQ(s(c.local_sdp.origin_address), "{x-pre-adrs}");
        EXPECT_EQ(c.local_sdp.session_id, c.local_sdp.session_version);
        EXPECT_EQ(std::vector<int>(c.codecs.begin(), c.codecs.end()), (std::vector<int> {2, 3, 7, 8, 5, 4, 1}));
        EXPECT_EQ(c.ptime, 20);
        EXPECT_TRUE(c.symmetric_rtp);
        EXPECT_EQ(c.rtp_timeout_s, 120);
        EXPECT_EQ(c.highest_seq, 32768);
        EXPECT_EQ(c.inband_event_key, -1);
    }
    // Two legs never share a key.
    EXPECT_NE(call_ports[0].local_key, call_ports[1].local_key);
}

TEST_F(lifecycle, port_range_settings)
{
    // Begin above end: the built-in range.
    ctrl_write_setting(ctrl_settings::port_begin, str("60000"));
    ctrl_write_setting(ctrl_settings::port_end, str("50000"));
    alloc_port_begin = alloc_port_end = 0;
    for (int i = 0; i < 50; i++) {
        int const p = call_port::get_random_rtp_port();
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 49152);
        EXPECT_LT(p, 57344);
        EXPECT_EQ(alloc_current_port, p);
    }
    // The range is read once.
    ctrl_write_setting(ctrl_settings::port_begin, str("30000"));
    ctrl_write_setting(ctrl_settings::port_end, str("30002"));
    EXPECT_GE(call_port::get_random_rtp_port(), 49152);
}

TEST_F(lifecycle, no_free_pair_fails_the_leg_and_a_short_timeout_is_raised)
{
    // The pair is free when probed; a socket elsewhere on the machine may
    // still take it before the leg binds it, so a lost race draws again.
    int p = -1, first = -1;
    bool ok = false;
    for (int attempt = 0; attempt < 8 && !ok; attempt++) {
        reset_table();
        ctrl_write_setting(ctrl_settings::timeout_connected, str("5"));
        p = free_even_port();
        ASSERT_GT(p, 0);
        alloc_port_begin = p;
        alloc_port_end = p + 2;
        first = new_leg("first", ok);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(call_ports[first].rtp_socket.get_port(), p);
    EXPECT_EQ(call_ports[first].rtcp_socket.get_port(), p + 1);
    EXPECT_EQ(call_ports[first].rtp_timeout_s, 10);

    int const second = new_leg("second", ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(call_ports[second].rtp_socket.open());
    EXPECT_FALSE(call_ports[second].rtcp_socket.open());
}

// Once the process has threads, legs take pairs bound ahead of time off the
// lock; the pairs follow the range and are given out with the type of
// service already set.
TEST_F(lifecycle, legs_with_threads_take_ready_pairs_that_follow_the_range)
{
    // No refill runs while the mode changes: it reads the mode in every
    // string copy. The refill shares the string allocator.
    stop_leg_port_reserve();
    bool const threads_before = single_thread_mode;
    single_thread_mode = false;
    bool ok = false;
    int const starter = new_leg("starter", ok);
    ASSERT_TRUE(ok);
    // The reserve fills to its depth on its own thread.
    std::vector<int> ready;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ready = leg_port_reserve_ports()).size() < 32 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(ready.size(), 32u);
    std::set<int> const reserved(ready.begin(), ready.end());
    std::set<int> given {call_ports[starter].rtp_socket.get_port()};
    for (int i = 0; i < 8; i++) {
        int const n = new_leg(("ready-" + std::to_string(i)).c_str(), ok);
        ASSERT_TRUE(ok) << i;
        call_port& c = call_ports[n];
        int const rtp_port = loopback_pair(c);
        EXPECT_TRUE(reserved.count(rtp_port)) << rtp_port;
        EXPECT_TRUE(given.insert(rtp_port).second) << rtp_port;
        EXPECT_EQ(c.rtp_socket.get_port(), rtp_port);
        EXPECT_EQ(alloc_current_port, rtp_port);
        EXPECT_EQ(s(c.local_sdp.media.front().port), std::to_string(rtp_port));
        for (int fd : {c.rtp_socket.get_socket(), c.rtcp_socket.get_socket()}) {
            unsigned char tos = 0;
            socklen_t len = sizeof tos;
            ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
            EXPECT_EQ(tos, udp::get_tos(str("ef")));
        }
    }
    // A pair still in the reserve is held: no leg binding its own takes it.
    int held = -1;
    for (int p : ready)
        if (!given.count(p))
            held = p;
    ASSERT_GT(held, 0);
    udp probe;
    EXPECT_FALSE(probe.set_port(held, str("\x7f\x00\x00\x01", 4), false));

    // A new range: the pairs of the old one are closed at once and the leg
    // gets its pair from the new range.
    int p = -1, narrow = -1;
    ok = false;
    for (int attempt = 0; attempt < 8 && !ok; attempt++) {
        p = free_even_port();
        ASSERT_GT(p, 0);
        alloc_port_begin = p;
        alloc_port_end = p + 2;
        narrow = new_leg(("narrow-" + std::to_string(attempt)).c_str(), ok);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(call_ports[narrow].rtp_socket.get_port(), p);
    EXPECT_EQ(call_ports[narrow].rtcp_socket.get_port(), p + 1);
    EXPECT_TRUE(leg_port_reserve_ports().empty());
    EXPECT_TRUE(probe.set_port(held, str("\x7f\x00\x00\x01", 4), false));
    probe.close();

    stop_leg_port_reserve();
    single_thread_mode = threads_before;
}

TEST_F(lifecycle, an_invite_without_media_ports_is_refused_and_its_slot_freed)
{
    udp blocker;
    int p = -1;
    for (int attempt = 0; attempt < 8 && !blocker.open(); attempt++) {
        p = free_even_port();
        ASSERT_GT(p, 0);
        blocker.set_port(p, str("\x7f\x00\x00\x01", 4), false);
    }
    ASSERT_TRUE(blocker.open());
    alloc_port_begin = p;
    alloc_port_end = p + 2;
    test_support::bus_peer peer;
    sip_message invite(str("INVITE sip:100@pbx SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                           "From: <sip:200@pbx>;tag=p1\r\nTo: <sip:100@pbx>\r\nCall-ID: dead-media\r\n"
                           "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(call_port_incoming_invite(invite), -1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].status_code, 503);
    EXPECT_TRUE(call_ports[0].empty());
    EXPECT_EQ(call_port_map_size(), 0);
    peer.pump();
    EXPECT_TRUE(peer.named("GetDialogPolicy").empty());
    EXPECT_TRUE(peer.named("GetDialogState").empty());
}

TEST_F(lifecycle, erasing_gives_exactly_one_dialog_end_and_detaches_the_peers)
{
    bool ok = false;
    int const a = new_leg("relay", ok);
    ASSERT_TRUE(ok);
    int const b = new_leg("relay-b", ok);
    ASSERT_TRUE(ok);
    int const c = new_leg("relay-c", ok);
    ASSERT_TRUE(ok);
    int const monitor = new_leg("monitor", ok);
    ASSERT_TRUE(ok);
    // b and c relay to a and a to b; monitor listens to a.
    call_ports[b].rtp_dests.insert(a);
    call_ports[c].rtp_dests.insert(a);
    call_ports[a].rtp_dests.insert(b);
    call_ports[a].listeners.insert(monitor);
    int const rtp_fd = call_ports[a].rtp_socket.get_socket();
    ASSERT_GE(rtp_fd, 0);

    test_support::bus_peer peer;
    call_port::erase_call_port(a);
    peer.pump();
    auto ends = peer.named("DialogEND");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].field("Call-ID"), std::to_string(a));
    EXPECT_EQ(peer.records().size(), 1u);

    EXPECT_TRUE(call_ports[a].empty());
    EXPECT_FALSE(call_ports[a].rtp_socket.open());
    EXPECT_FALSE(call_ports[a].rtcp_socket.open());
    EXPECT_TRUE(call_ports[a].local_key.empty());
    EXPECT_TRUE(call_ports[a].codecs.empty());
    EXPECT_EQ(call_port_first(str("relay")), -1);
    EXPECT_TRUE(call_ports[b].rtp_dests.empty());
    EXPECT_TRUE(call_ports[c].rtp_dests.empty());
    EXPECT_TRUE(call_ports[monitor].hangup_sent);
    EXPECT_EQ(s(call_ports[monitor].get_disconnect_reason()), "bye");
    EXPECT_FALSE(call_ports[b].empty());

    // Out of range: nothing at all.
    call_port::erase_call_port(-1);
    call_port::erase_call_port(512);
    peer.pump();
    EXPECT_EQ(peer.named("DialogEND").size(), 1u);
}

TEST_F(lifecycle, a_freed_slot_is_set_up_afresh)
{
    bool ok = false;
    int const n = new_leg("old", ok);
    ASSERT_TRUE(ok);
    call_port& c = call_ports[n];
    c.incoming = true;
    c.policy_received = true;
    c.state_code = 486;
    c.trying_sent = true;
    c.peer_supports_100rel = true;
    c.state_queue.push_back(sip_message());
    c.user_agent = str("ua");
    call_port::erase_call_port(n);
    // Call control has read the old leg's end: the slot is free to reuse.
    drain_bus();
    next_slot = n;
    ASSERT_EQ(allocate_call_port(str("new"), str("t")), n);
    ASSERT_TRUE(c.init(str("new")));
    EXPECT_FALSE(c.incoming);
    EXPECT_FALSE(c.policy_received);
    EXPECT_EQ(c.state_code, 0);
    EXPECT_FALSE(c.trying_sent);
    EXPECT_FALSE(c.peer_supports_100rel);
    EXPECT_TRUE(c.state_queue.empty());
    EXPECT_TRUE(c.user_agent.empty());
    EXPECT_EQ(s(c.call_id), "new");
}

} // namespace

namespace {

TEST_F(lifecycle, both_families_share_the_port_pair)
{
    udp probe;
    str const loop6 = utils::compact_ip(str("::1"));
    if (!probe.set_port(0, loop6, false))
        GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    system_ipv6 = true;
    rtp_binding6 = loop6; // what port_bind6 = ::1 gives on the first allocation
    bool ok = false;
    int const n = new_leg("dual", ok);
    ASSERT_TRUE(ok);
    call_port const& c = call_ports[n];
    ASSERT_TRUE(c.rtp_socket6.open());
    ASSERT_TRUE(c.rtcp_socket6.open());
    EXPECT_EQ(c.rtp_socket6.get_port(), c.rtp_socket.get_port());
    EXPECT_EQ(c.rtcp_socket6.get_port(), c.rtp_socket.get_port() + 1);
    EXPECT_EQ(c.rtp_socket6.get_binding().length(), 16);
    call_port::erase_call_port(n);
    EXPECT_FALSE(call_ports[n].rtp_socket6.open());
    EXPECT_FALSE(call_ports[n].rtcp_socket6.open());
}

} // namespace

namespace {

// A peer that ends frees the buffer it fed in its partner: a caller
// transferred twice has both buffers free for its next party, not two
// leftovers and none for the third. A monitor that ends first is off the
// list of the leg it listened to.
TEST_F(lifecycle, an_ended_leg_leaves_no_buffer_and_no_list_behind)
{
    bool ok = false;
    int const caller = new_leg("caller", ok);
    ASSERT_TRUE(ok);
    for (char const* id : {"first-party", "second-party", "third-party"}) {
        SCOPED_TRACE(id);
        int const party = new_leg(id, ok);
        ASSERT_TRUE(ok);
        call_ports[caller].set_rtp_dest({party});
        call_ports[party].set_rtp_dest({caller});
        EXPECT_GE(call_ports[caller].find_obuf(party, 0), 0) << "no buffer for the new party";
        EXPECT_GE(call_ports[party].find_obuf(caller, 0), 0);
        call_port::erase_call_port(party);
        EXPECT_LT(call_ports[caller].find_obuf(party, 0), 0);
        for (auto const& b : call_ports[caller].out_buffers)
            EXPECT_LT(b.source, 0);
        EXPECT_TRUE(call_ports[caller].rtp_dests.empty());
    }

    int const monitor = new_leg("monitor", ok);
    ASSERT_TRUE(ok);
    call_ports[caller].add_listener(monitor);
    ASSERT_EQ(call_ports[caller].listeners.count(monitor), 1u);
    call_port::erase_call_port(monitor);
    EXPECT_EQ(call_ports[caller].listeners.count(monitor), 0u);
}

// Whatever a free slot still held (relay targets, listeners, buffers,
// addresses) is gone when the slot is set up for a new call.
TEST_F(lifecycle, init_resets_relay_targets_listeners_and_buffers)
{
    bool ok = false;
    int const other = new_leg("other", ok);
    ASSERT_TRUE(ok);
    int const n = new_leg("before", ok);
    ASSERT_TRUE(ok);
    call_port::erase_call_port(n);
    call_port& c = call_ports[n];
    c.rtp_dests.insert(other);
    c.listeners.insert(other);
    c.out_buffers[0].source = other;
    c.out_buffers[0].kind = 0;
    c.rtp_source = ip_port(utils::compact_ip(str("192.0.2.9")), 4000);
    c.remote_ssrc = str("abcd");
    drain_bus();
    next_slot = n;
    ASSERT_EQ(allocate_call_port(str("after"), str("t")), n);
    ASSERT_TRUE(c.init(str("after")));
    EXPECT_TRUE(c.rtp_dests.empty());
    EXPECT_TRUE(c.listeners.empty());
    EXPECT_LT(c.find_obuf(other, 0), 0);
    EXPECT_TRUE(c.rtp_source.adr.empty());
    EXPECT_TRUE(c.remote_ssrc.empty());
}

// The tone detector of a new leg works with the settings tone_thres and
// tone_repeat: a steady 425 Hz tone is a hang-up tone at the default
// threshold and silence under one far above its power.
TEST_F(lifecycle, tone_detection_takes_its_settings)
{
    std::string tone;
    for (int i = 0; i < 8000 * 4; i++) {
        int16_t const v = int16_t(8000 * std::sin(2 * M_PI * 425 * i / 8000.0));
        tone.append(reinterpret_cast<char const*>(&v), 2);
    }
    struct row {
        char const* threshold;
        char const* repeat;
        bool heard;
    };
    // The detector's input gain, as the default setting gives it.
    ctrl_write_setting(ctrl_settings::tone_gain, str("256"));
    tone_gain_value.store(0);
    for (row const& r : {row {"50", "5", true}, row {"2000000000", "5", false}}) {
        SCOPED_TRACE(r.threshold);
        ctrl_write_setting(ctrl_settings::tone_thres, str(r.threshold));
        ctrl_write_setting(ctrl_settings::tone_repeat, str(r.repeat));
        bool ok = false;
        int const n = new_leg("tones", ok);
        ASSERT_TRUE(ok);
        call_ports[n].tones.calc_tone(str(tone.data(), int(tone.size())));
        EXPECT_EQ(call_ports[n].tones.disconnected(), r.heard);
        call_port::erase_call_port(n);
    }
    ctrl_write_setting(ctrl_settings::tone_thres, str("50"));
    ctrl_write_setting(ctrl_settings::tone_repeat, str("5"));
}

// A peer's IPv6 address on a leg with IPv4 sockets only is refused and
// closes nothing: a later IPv4 address is still reached.
TEST_F(lifecycle, an_unreachable_family_keeps_the_sockets)
{
    bool ok = false;
    int const n = new_leg("family", ok);
    ASSERT_TRUE(ok);
    call_port& c = call_ports[n];
    ASSERT_TRUE(c.rtp_socket.open());
    ASSERT_FALSE(c.rtp_socket6.open());
    c.sdp_dest = ip_port(utils::compact_ip(str("2001:db8::5")), 4000);
    EXPECT_FALSE(c.set_destination());
    EXPECT_TRUE(c.rtp_socket.open());
    EXPECT_TRUE(c.rtcp_socket.open());
    c.sdp_dest = ip_port(utils::compact_ip(str("127.0.0.1")), 4000);
    EXPECT_TRUE(c.set_destination());
    EXPECT_TRUE(c.rtp_socket.open());
    EXPECT_EQ(c.rtp_dest, c.sdp_dest);
}

} // namespace
