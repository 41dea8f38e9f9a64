// A leg's media side without the RTP thread: the receive path fed directly,
// the media and named timers, the output buffers and the per-leg trace.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "tests/calllegs/leg_test_support.h"

using namespace leg_test;

namespace {

std::vector<std::string> media_leg_bus_messages()
{
    std::vector<std::string> r;
    str envelope;
    while (ctrl_queue_pop(envelope))
        r.push_back(s(envelope));
    return r;
}

class media_leg : public ::testing::Test {
protected:
    int n = -1;
    void SetUp() override
    {
        reset_table();
        drain_bus();
        n = allocate_call_port(str("media-1"), str("tag1"));
        ASSERT_GE(n, 0);
        ASSERT_TRUE(call_ports[n].init(str("media-1")));
        call_ports[n].payload_map.add(0, codec_ulaw);
        call_ports[n].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
    }
    void TearDown() override
    {
        reset_table();
        drain_bus();
    }
    call_port& leg() { return call_ports[n]; }
    void feed(std::vector<unsigned char> p, int port = 40000)
    {
        leg().on_rtp(p.data(), int(p.size()), loopback(port), rtimestamp::now_precise(), 0);
    }
};

// The extended sequence number: wraps count, a repeat is counted but
// dropped, a wild jump is believed only when the next packet follows it.
TEST_F(media_leg, sequence_numbers_extend_and_resync_with_constant_work)
{
    struct step {
        int seq;
        int highest;
        int received;
    };
    std::vector<step> const steps = {
        {65534, 65534, 1},
        {65535, 65535, 2},
        {0, 65536, 3},     // wrap
        {0, 65536, 4},     // repeat: counted, not taken
        {1, 65537, 5},
        {30001, 65537, 6}, // wild jump: not believed yet
        {30002, 95538, 7}, // followed: the sender restarted
        {29990, 95538, 8}, // late packet: the highest stays
    };
    for (auto const& st : steps) {
        feed(rtp_packet(st.seq));
        EXPECT_EQ(leg().highest_seq, st.highest) << st.seq;
        EXPECT_EQ(leg().rtp_packets_received, st.received) << st.seq;
    }
}

TEST_F(media_leg, stun_and_foreign_versions_only_refresh_the_media_time_and_ssrc_changes_wait)
{
    std::vector<unsigned char> stun(20, 0);
    stun[1] = 1;
    feed(stun);
    EXPECT_FALSE(leg().last_rtp_time.empty());
    EXPECT_EQ(leg().rtp_packets_received, 0);
    feed(rtp_packet(10, 0, 0xAAAAAAAA));
    feed(rtp_packet(11, 0, 0xBBBBBBBB)); // a new SSRC within 100 ms is dropped
    EXPECT_EQ(leg().rtp_packets_received, 1);
    EXPECT_EQ(leg().remote_ssrc, str("\xAA\xAA\xAA\xAA", 4));
    leg().last_rtp_time += -rtimestamp::ms2ticks(150);
    feed(rtp_packet(500, 0, 0xBBBBBBBB));
    EXPECT_EQ(leg().remote_ssrc, str("\xBB\xBB\xBB\xBB", 4));
    EXPECT_EQ(leg().rtp_packets_received, 2);
}

TEST_F(media_leg, the_first_event_packet_teaches_the_telephone_event_payload_type)
{
    auto p = rtp_packet(1, 0, 0x01020304, 101, 4);
    p[12] = 5;
    feed(p);
    EXPECT_EQ(leg().remote_event_pt, 101);
}

// Ordered insert into a destination's ring: late frames go before later
// ones, a full ring drops, a third source finds no buffer.
TEST_F(media_leg, output_buffers_keep_timestamp_order_and_their_limits)
{
    call_port& d = leg();
    d.allocate_obuf(7, 0);
    d.allocate_obuf(8, 0);
    d.allocate_obuf(9, 0);
    EXPECT_EQ(d.find_obuf(7, 0), 0);
    EXPECT_EQ(d.find_obuf(8, 0), 1);
    EXPECT_EQ(d.find_obuf(9, 0), -1);
    for (unsigned ts : {160u, 320u, 240u, 0u, 80u})
        d.add_audio(7, 0, codec_ulaw, ts, str("x"));
    auto& b = d.out_buffers[0];
    ASSERT_EQ(b.out_size(), 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(b.frame_timestamps[(b.head + i) % 16], unsigned(i) * 80u);
    for (int i = 0; i < 20; i++)
        d.add_audio(7, 0, codec_ulaw, 400u + 80u * unsigned(i), str("y"));
    EXPECT_EQ(b.out_size(), 15);
    d.free_obuf(7, 0);
    EXPECT_EQ(b.source, -1);
    EXPECT_EQ(b.out_size(), 0);
}

// The media timer: the Reason of the BYE, the e-mail and the hang-up reason
// by what flowed.
TEST_F(media_leg, media_timeout_hangs_up_with_reason_and_tells_the_administrator)
{
    struct timeout_case {
        char const* name;
        bool answered;
        int sent;
        char const* reason;     // in the BYE, empty: no BYE
        char const* email_type; // empty: no e-mail
        char const* subject;
    };
    std::vector<timeout_case> const cases = {
        {"media stopped", true, 5, "Preemption;cause=3;text=\"No Media\"", "email_rtp_timeout", "RTP timeout"},
        {"media never flowed", true, 0, "Preemption;cause=3;text=\"Media Timeout\"", "email_call_timeout",
            "Unconnected call"},
        {"not answered", false, 0, "", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        call_port& l = leg();
        l.from = from_to_spec(sip_uri(str("sip:alice@example.com")));
        l.to = from_to_spec(sip_uri(str("sip:bob@example.com")));
        // The dialog's remote target: a leg without one sends nothing.
        l.route_sets[l.to.tag()].routes.push_back(from_to_spec(sip_uri(str("sip:bob@192.0.2.5:5060"))));
        l.sip_log = str("the trace");
        if (c.answered)
            l.connect_time = rtimestamp::now_quick();
        l.rtp_packets_sent = c.sent;
        l.last_rtp_time.clear();
        l.rtp_timeout_s = 30;
        call_port::rtp_hangup(n);
        EXPECT_FALSE(l.sending);
        EXPECT_TRUE(l.hangup_sent);
        if (*c.reason) {
            ASSERT_EQ(sent().size(), 1u);
            sip_message const& bye = sent().front();
            EXPECT_EQ(bye.method, m_bye);
            auto const reasons = bye.get_other_headers(str("Reason"), str(), false, ',');
            ASSERT_EQ(reasons.size(), 1u);
            EXPECT_EQ(s(reasons.front()), c.reason);
        } else
            EXPECT_TRUE(sent().empty());
        bool email = false;
        for (auto const& m : media_leg_bus_messages())
            if (m.find("AdminEmail") != std::string::npos) {
                email = true;
                EXPECT_NE(m.find(c.email_type), std::string::npos) << m;
                EXPECT_NE(m.find(c.subject), std::string::npos) << m;
                EXPECT_NE(m.find("sip:alice@example.com"), std::string::npos) << m;
                EXPECT_NE(m.find("the trace"), std::string::npos) << m;
            }
        EXPECT_EQ(email, *c.email_type != 0);
    }
}

TEST_F(media_leg, media_that_arrived_rearms_the_timer_for_the_time_left)
{
    leg().connect_time = rtimestamp::now_quick();
    leg().rtp_timeout_s = 30;
    leg().last_rtp_time = rtimestamp::now_quick();
    call_port::rtp_hangup(n);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(leg().hangup_sent);
    EXPECT_TRUE(leg().rtp_timer.pending());
    int const left = leg().rtp_timer.ms();
    EXPECT_GT(left, 29000);
    EXPECT_LE(left, 30000);
}

// The maximum duration counts from the set-up; at its end the leg hangs up
// with its own Reason.
TEST_F(media_leg, maximum_duration_is_armed_at_set_up_and_hangs_up_with_its_reason)
{
    ctrl_write_setting(ctrl_settings::max_call_duration, str("60"));
    int const m = allocate_call_port(str("media-2"), str("tag2"));
    ASSERT_TRUE(call_ports[m].init(str("media-2")));
    EXPECT_TRUE(call_ports[m].abs_timer.pending());
    EXPECT_GT(call_ports[m].abs_timer.ms(), 59000);
    EXPECT_EQ(s(call_ports[m].abs_reason), "Maximum call duration");
    call_ports[m].connect_time = rtimestamp::now_quick();
    call_ports[m].route_sets[call_ports[m].to.tag()].routes.push_back(
        from_to_spec(sip_uri(str("sip:bob@192.0.2.5:5060"))));
    call_port::abs_hangup(m);
    ASSERT_EQ(sent().size(), 1u);
    auto const reasons = sent().front().get_other_headers(str("Reason"), str(), false, ',');
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(s(reasons.front()), "Preemption;cause=3;text=\"Maximum Call Duration\"");
    EXPECT_EQ(s(call_ports[m].disconnect_reason), "duration");
    ctrl_write_setting(ctrl_settings::max_call_duration, str("0"));
    int const k = allocate_call_port(str("media-3"), str("tag3"));
    ASSERT_TRUE(call_ports[k].init(str("media-3")));
    EXPECT_FALSE(call_ports[k].abs_timer.pending());
}

// A named timer armed twice reports once, with its name and argument.
TEST_F(media_leg, a_named_timer_reports_once_on_the_bus)
{
    leg().add_timeout(60000, str("next_hunt"), str("first"));
    leg().add_timeout(1, str("next_hunt"), str("second"));
    leg().add_timeout(60000, str("dropped"), str("x"));
    leg().clear_timeout(str("dropped"));
    semaphore wake;
    sip_thread_queue.register_wakeup(wake);
    std::vector<std::string> reports;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reports.empty() && std::chrono::steady_clock::now() < deadline) {
        serve_timeout_queue_once(sip_thread_queue, wake, nullptr, true);
        for (auto const& m : media_leg_bus_messages())
            if (m.find("DialogTimoutReport") != std::string::npos)
                reports.push_back(m);
    }
    sip_thread_queue.register_wakeup();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("<Arg1>next_hunt</Arg1>"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("<Arg2>second</Arg2>"), std::string::npos) << reports[0];
    EXPECT_TRUE(leg().timers.empty());
    leg().clear_timeouts();
}

// The trace: a header line per message, capped near 64 KiB with one marker,
// keys and credentials never kept.
TEST_F(media_leg, the_trace_is_stamped_capped_and_redacted)
{
    ctrl_write_setting(ctrl_settings::sip_log_collection, str("true"));
    str const message("INVITE sip:b@example.com SIP/2.0\r\n"
                      "Proxy-Authorization: Digest username=\"a\", response=\"0123456789abcdef\"\r\n"
                      "\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n");
    leg().sip_log.clear();
    leg().add_log(message, str("Rx"), str("udp:192.0.2.1:5060"));
    std::string const t = s(leg().sip_log);
    EXPECT_NE(t.find(" Rx: udp:192.0.2.1:5060 ("), std::string::npos) << t;
    EXPECT_EQ(t.find("0123456789abcdef"), std::string::npos) << t;
    EXPECT_EQ(t.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos) << t;
    EXPECT_NE(t.find("Proxy-Authorization: Digest [removed]"), std::string::npos) << t;
    // yyyy/m/d hh:mm:ss
    ASSERT_GT(t.size(), 20u);
    EXPECT_EQ(t[4], '/');

    leg().sip_log = str(static_cast<unsigned char>('x'), 65535);
    leg().add_log(str("one more"), str("Tx"), str("udp:192.0.2.1:5060"));
    EXPECT_NE(s(leg().sip_log).find("one more"), std::string::npos);
    int const full = leg().sip_log.length();
    leg().add_log(str("dropped"), str("Tx"), str("udp:192.0.2.1:5060"));
    leg().add_log(str("dropped"), str("Tx"), str("udp:192.0.2.1:5060"));
    EXPECT_EQ(leg().sip_log.length(), full + 7);
    EXPECT_EQ(s(leg().sip_log.substr(full)), "[...]\r\n");

    ctrl_write_setting(ctrl_settings::sip_log_collection, str("false"));
    leg().sip_log.clear();
    leg().add_log(str("ignored"), str("Tx"), str("udp:192.0.2.1:5060"));
    EXPECT_TRUE(leg().sip_log.empty());
    ctrl_write_setting(ctrl_settings::sip_log_collection, str("true"));
}

} // namespace

namespace {

media_address stranger(int port)
{
    media_address m = loopback(port);
    m.adr[3] = 2; // 127.0.0.2: another host than the signalling peer's
    return m;
}

// What a stranger's datagrams change: nothing a signalled peer set. Junk
// does not refresh the media time; RTP sent in the latch window before the
// peer spoke is not taken (nothing is learned from it); the peer is taken
// at its first packet; after that the stranger's packets are dropped, in
// the window or not.
TEST_F(media_leg, a_stranger_changes_nothing_the_signalled_peer_set)
{
    leg().request_source = ip_port(str("\x7f\x00\x00\x01", 4), 5060);
    std::vector<unsigned char> stun(20, 0);
    stun[1] = 1;
    leg().on_rtp(stun.data(), int(stun.size()), stranger(7000), rtimestamp::now_precise(), 0);
    EXPECT_TRUE(leg().last_rtp_time.empty()) << "junk refreshed the media time";

    leg().open_latch_window();
    auto p = rtp_packet(10, 0, 0x55555555);
    leg().on_rtp(p.data(), int(p.size()), stranger(7000), rtimestamp::now_precise(), 0);
    EXPECT_TRUE(leg().rtp_source.empty()) << "a stranger was learned before the peer spoke";
    EXPECT_EQ(leg().rtp_packets_received, 0);
    EXPECT_TRUE(leg().remote_ssrc.empty());
    EXPECT_EQ(leg().rtp_dest, loopback(40000).get());
    feed(rtp_packet(500, 0, 0xAAAAAAAA));
    EXPECT_EQ(leg().rtp_source, loopback(40000).get()) << "the signalled peer was held off";
    EXPECT_EQ(leg().remote_ssrc, str("\xAA\xAA\xAA\xAA", 4));
    int const received = leg().rtp_packets_received;
    p = rtp_packet(11, 0, 0x55555555);
    leg().on_rtp(p.data(), int(p.size()), stranger(7000), rtimestamp::now_precise(), 0);
    leg().last_rtp_time += -rtimestamp::ms2ticks(150);
    p = rtp_packet(12, 0, 0x55555555);
    leg().on_rtp(p.data(), int(p.size()), stranger(7000), rtimestamp::now_precise(), 0);
    EXPECT_EQ(leg().rtp_source, loopback(40000).get());
    EXPECT_EQ(leg().rtp_packets_received, received);
    EXPECT_EQ(leg().rtp_dest, loopback(40000).get());
}

} // namespace
