// The RTP thread relaying between two legs set up in this process: two
// "phones" on loopback sockets send to the legs' RTP ports and read what the
// exchange sends them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "media/codec_map.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"
#include "tests/support/endless_threads.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/text.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

using phone = test_support::rtp_phone;

std::vector<unsigned char> rtp(int pt, int seq, unsigned ts, unsigned ssrc, bool marker, unsigned char fill,
    int length = 160, int csrcs = 0, int extension_words = -1)
{
    std::vector<unsigned char> p;
    p.push_back(uint8_t(0x80 | (extension_words >= 0 ? 0x10 : 0) | csrcs));
    p.push_back(uint8_t((marker ? 0x80 : 0) | pt));
    p.push_back(uint8_t(seq >> 8));
    p.push_back(uint8_t(seq));
    for (int s = 24; s >= 0; s -= 8)
        p.push_back(uint8_t(ts >> s));
    for (int s = 24; s >= 0; s -= 8)
        p.push_back(uint8_t(ssrc >> s));
    for (int i = 0; i < 4 * csrcs; i++)
        p.push_back(0xCC);
    if (extension_words >= 0) {
        p.insert(p.end(), {0xBE, 0xDE, 0, uint8_t(extension_words)});
        for (int i = 0; i < 4 * extension_words; i++)
            p.push_back(0xEE);
    }
    for (int i = 0; i < length; i++)
        p.push_back(uint8_t(fill + (i & 7)));
    return p;
}

unsigned rtp_relay_get32(std::vector<unsigned char> const& p, int at)
{
    return (unsigned(p[at]) << 24) | (unsigned(p[at + 1]) << 16) | (unsigned(p[at + 2]) << 8) | p[at + 3];
}
int rtp_relay_get16(std::vector<unsigned char> const& p, int at) { return (p[at] << 8) | p[at + 1]; }

std::string rtp_relay_text(str const& s) { return test_text::text(s); }

bool rtp_relay_logged(std::string const& needle) { return test_support::logged_containing(needle); }

void rtp_relay_start_rtp_thread()
{
    std::call_once(test_support::rtp_thread_once, [] {
        // From now on the locks lock: two threads share the legs.
        single_thread_mode = false;
        std::thread([] { run_pbxsrv_rtp(); }).detach();
        test_support::mark_endless_threads_started();
    });
}

// First in this file: the RTP thread, once started by the relay cases,
// adds to the same sums.
TEST(rtp_meter, busy_share_and_its_limits)
{
    (void)performance_media_share();
    rtimestamp c = rtimestamp::now_precise();
    rtimestamp a = c;
    a += rtimestamp::ms2ticks(10);
    rtimestamp b = a;
    b += rtimestamp::ms2ticks(30);
    performance_statistics(c, a, b);
    EXPECT_EQ(performance_media_share(), 25);
    EXPECT_EQ(performance_media_share(), 0); // read and reset
    rtimestamp late = c;
    late += rtimestamp::ms2ticks(60);
    rtimestamp end = late;
    end += rtimestamp::ms2ticks(10);
    performance_statistics(c, late, end); // a 60 ms stretch is left out
    performance_statistics(rtimestamp(), a, b);
    EXPECT_EQ(performance_media_share(), 0);
}

class rtp_relay : public ::testing::Test {
protected:
    phone phone_a, phone_b, stranger;
    int a = -1, b = -1;

    void SetUp() override
    {
        rtp_relay_start_rtp_thread();
        log_up = true;
        level = 9;
        log_enabled[2] = true;
        {
            mutex_lock l(log_mutex);
            log_entries.clear();
        }
        mutex_lock l(srv_run_mutex);
        for (int i = 0; i < call_port_count; i++)
            if (!call_ports[i].empty())
                call_port::erase_call_port(i);
        call_port_map.clear();
        next_slot = 0;
        leg_services = call_port_services {};
        system_ipv4 = true;
        system_ipv6 = false;
        ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
        ctrl_write_setting(ctrl_settings::port_begin, str("49152"));
        ctrl_write_setting(ctrl_settings::port_end, str("64512"));
        ctrl_write_setting(ctrl_settings::packet_size, str("20"));
        ctrl_write_setting(ctrl_settings::symmetrical_rtp, str("true"));
        ctrl_write_setting(ctrl_settings::allow_pass_through, str("true"));
        init_codecs();
        refresh_local_codec_maping();
        a = allocate_call_port(str("relay-a"), str("ta"));
        b = allocate_call_port(str("relay-b"), str("tb"));
        ASSERT_TRUE(call_ports[a].init(str("relay-a")));
        ASSERT_TRUE(call_ports[b].init(str("relay-b")));
        for (auto [n, p] : {std::pair {a, &phone_a}, std::pair {b, &phone_b}}) {
            call_port& c = call_ports[n];
            c.payload_map.add(0, codec_ulaw);
            c.payload_map.add(101, codec_dtmf);
            c.send_codec = codec_ulaw;
            c.set_sdp_dest(p->address());
        }
        call_ports[a].set_rtp_dest({b});
        call_ports[b].set_rtp_dest({a});
        call_ports[a].determine_pt_mode();
        call_ports[b].determine_pt_mode();
    }
    void TearDown() override
    {
        mutex_lock l(srv_run_mutex);
        for (int i = 0; i < call_port_count; i++)
            if (!call_ports[i].empty())
                call_port::erase_call_port(i);
        log_up = false;
    }
    int port_of(int n)
    {
        mutex_lock l(srv_run_mutex);
        return call_ports[n].rtp_socket.get_port();
    }
};

TEST_F(rtp_relay, pass_through_rewrites_sequence_timestamp_and_ssrc_and_strips_header_extras)
{
    std::vector<unsigned char> ssrc_b;
    {
        mutex_lock l(srv_run_mutex);
        EXPECT_EQ(call_ports[a].pt_mode, 1);
        EXPECT_EQ(call_ports[b].pt_mode, 1);
        str const s = call_ports[b].ssrc;
        ssrc_b.assign(s.bytes(), s.bytes() + 4);
    }
    EXPECT_TRUE(rtp_relay_logged("relay-b: RTP pass-through mode"));
    int const to_a = port_of(a);

    phone_a.send_to(to_a, rtp(0, 100, 1000, 0x11223344, true, 0x10));
    auto const first = phone_b.receive();
    ASSERT_EQ(first.size(), 172u);
    EXPECT_EQ(first[0], 0x80);
    EXPECT_EQ(first[1], 0x80); // marker kept, payload type of B's map
    EXPECT_EQ(std::vector<unsigned char>(first.begin() + 8, first.begin() + 12), ssrc_b);
    auto const sent = rtp(0, 0, 0, 0, false, 0x10);
    EXPECT_EQ(std::vector<unsigned char>(first.begin() + 12, first.end()),
        std::vector<unsigned char>(sent.begin() + 12, sent.end()));
    int const seq0 = rtp_relay_get16(first, 2);
    unsigned const ts0 = rtp_relay_get32(first, 4);

    // The next packet follows on, with a CSRC and a header extension that
    // are not passed on; the repeat of it is not relayed.
    auto const second_in = rtp(0, 101, 1160, 0x11223344, false, 0x20, 160, 1, 2);
    phone_a.send_to(to_a, second_in);
    phone_a.send_to(to_a, second_in);
    phone_a.send_to(to_a, rtp(0, 102, 1320, 0x11223344, false, 0x30));
    auto const second = phone_b.receive();
    ASSERT_EQ(second.size(), 172u);
    EXPECT_EQ(second[0], 0x80);
    EXPECT_EQ(second[1], 0x00);
    EXPECT_EQ(rtp_relay_get16(second, 2), (seq0 + 1) & 0xFFFF);
    EXPECT_EQ(rtp_relay_get32(second, 4), ts0 + 160);
    EXPECT_EQ(second[12], 0x20);
    auto const third = phone_b.receive();
    ASSERT_EQ(third.size(), 172u);
    EXPECT_EQ(rtp_relay_get16(third, 2), (seq0 + 2) & 0xFFFF);
    EXPECT_EQ(third[12], 0x30);

    // And the other way round, with A's own numbers.
    phone_b.send_to(port_of(b), rtp(0, 7, 5000, 0x55667788, false, 0x40));
    auto const back = phone_a.receive();
    ASSERT_EQ(back.size(), 172u);
    EXPECT_EQ(back[12], 0x40);
    mutex_lock l(srv_run_mutex);
    EXPECT_EQ(call_ports[a].rtp_packets_received, 4);
    EXPECT_EQ(call_ports[b].rtp_packets_sent, 3);
}

// A destination that cannot take the packets as they are falls back to
// transcoding, says why, and sends on its own clock.
TEST_F(rtp_relay, fallback_to_transcoding_logs_its_reason_and_keeps_the_audio_flowing)
{
    struct fallback_case {
        char const* name;
        int ptime;
        bool pcma_only;
        std::string line;
        int payload_type;
        size_t length;
    };
    std::string const codecs = "Different Codecs (local " + rtp_relay_text(get_codec_name(codec_ulaw)) + ", remote "
        + rtp_relay_text(get_codec_name(codec_alaw)) + "), callid relay-a, falling back to transcoding";
    std::vector<fallback_case> const cases = {
        {"packet size", 30, false, "Different packet size (30 and 20), callid relay-a, falling back to transcoding", 0,
            12 + 240},
        {"codec", 20, true, codecs, 8, 12 + 160},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        phone_b.drain();
        {
            mutex_lock l(srv_run_mutex);
            call_port& d = call_ports[b];
            d.ptime = c.ptime;
            if (c.pcma_only) {
                d.payload_map.clear();
                d.payload_map.add(8, codec_alaw);
                d.send_codec = codec_alaw;
            }
        }
        int const to_a = port_of(a);
        for (int i = 0; i < 6; i++)
            phone_a.send_to(to_a, rtp(0, 300 + i, 8000 + 160 * unsigned(i), 0xABCDEF01, i == 0, 0x50));
        auto const out = phone_b.receive();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[1] & 0x7F, c.payload_type);
        EXPECT_EQ(out.size(), c.length);
        EXPECT_TRUE(rtp_relay_logged(c.line)) << c.line;
        mutex_lock l(srv_run_mutex);
        EXPECT_EQ(call_ports[b].pt_mode, 0);
        EXPECT_TRUE(call_ports[b].sending);
    }
}

// A new source address takes the stream only inside the window after an
// offer/answer; outside it a stranger's packets are not relayed.
TEST_F(rtp_relay, a_stranger_outside_the_latch_window_is_not_relayed)
{
    int const to_a = port_of(a);
    phone_a.send_to(to_a, rtp(0, 1, 160, 0x01010101, false, 0x60));
    ASSERT_FALSE(phone_b.receive().empty());
    {
        mutex_lock l(srv_run_mutex);
        call_ports[a].latch_until.clear();
    }
    stranger.send_to(to_a, rtp(0, 2, 320, 0x01010101, false, 0x70));
    phone_a.send_to(to_a, rtp(0, 3, 480, 0x01010101, false, 0x80));
    auto const next = phone_b.receive();
    ASSERT_EQ(next.size(), 172u);
    EXPECT_EQ(next[12], 0x80); // the stranger's packet never came through
    {
        mutex_lock l(srv_run_mutex);
        EXPECT_TRUE(call_ports[a].rtp_source == phone_a.address());
        EXPECT_EQ(call_ports[a].rtp_packets_received, 2);
        // Not even inside a fresh window does a stranger take the stream
        // from the signalled peer.
        call_ports[a].open_latch_window();
    }
    stranger.send_to(to_a, rtp(0, 4, 640, 0x01010101, false, 0x90));
    EXPECT_TRUE(phone_b.receive(300ms).empty());
    {
        mutex_lock l(srv_run_mutex);
        EXPECT_TRUE(call_ports[a].rtp_source == phone_a.address());
        // A peer whose media comes from an address its SDP did not name
        // (behind NAT) is followed by a new address inside the window.
        call_ports[a].set_sdp_dest(ip_port(str("\xc0\x00\x02\x01", 4), 4000));
        call_ports[a].open_latch_window();
    }
    stranger.send_to(to_a, rtp(0, 5, 800, 0x01010101, false, 0x90));
    auto const moved = phone_b.receive();
    ASSERT_EQ(moved.size(), 172u);
    EXPECT_EQ(moved[12], 0x90);
    mutex_lock l(srv_run_mutex);
    EXPECT_TRUE(call_ports[a].rtp_source == stranger.address());
    EXPECT_TRUE(call_ports[a].rtp_dest == stranger.address()); // symmetric RTP follows it
}

// The bus command that bridges two legs: before it the legs hear nobody,
// after it each phone hears the other; a muted leg is heard by nobody.
TEST_F(rtp_relay, connect_calls_from_the_bus_relays_both_ways)
{
    auto deliver = [](std::string const& element) {
        std::string const envelope
            = std::string(bus_envelope_start) + bus_body_start + element + bus_body_end + bus_envelope_end;
        mutex_lock l(srv_run_mutex);
        handle_ssoap(str(envelope.c_str()));
    };
    {
        mutex_lock l(srv_run_mutex);
        install_call_port_bus_services();
        call_ports[a].set_rtp_dest({});
        call_ports[b].set_rtp_dest({});
    }
    int const to_a = port_of(a), to_b = port_of(b);
    phone_a.send_to(to_a, rtp(0, 1, 160, 0x0A0A0A0A, false, 0x10));
    // Read by the RTP thread before the connection, however late a loaded
    // machine lets it run: otherwise it would be relayed after all.
    for (auto const end = std::chrono::steady_clock::now() + 5s;;) {
        {
            mutex_lock l(srv_run_mutex);
            if (call_ports[a].rtp_packets_received == 1)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the RTP thread did not read the packet";
        poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(phone_b.receive(200ms).empty());

    deliver("<sns:ConnectCalls><CallID>relay-a</CallID><CallID>" + std::to_string(b) + "</CallID></sns:ConnectCalls>");
    {
        mutex_lock l(srv_run_mutex);
        EXPECT_EQ(call_ports[a].rtp_dests, std::set<int>({b}));
        EXPECT_EQ(call_ports[b].rtp_dests, std::set<int>({a}));
    }
    phone_a.send_to(to_a, rtp(0, 2, 320, 0x0A0A0A0A, false, 0x20));
    auto const forth = phone_b.receive();
    ASSERT_EQ(forth.size(), 172u);
    EXPECT_EQ(forth[12], 0x20);
    phone_b.send_to(to_b, rtp(0, 50, 8000, 0x0B0B0B0B, false, 0x30));
    auto const back = phone_a.receive();
    ASSERT_EQ(back.size(), 172u);
    EXPECT_EQ(back[12], 0x30);

    deliver("<sns:CallMute><CallID>relay-a</CallID><Mute>true</Mute></sns:CallMute>");
    phone_a.send_to(to_a, rtp(0, 3, 480, 0x0A0A0A0A, false, 0x40));
    phone_b.send_to(to_b, rtp(0, 51, 8160, 0x0B0B0B0B, false, 0x50));
    auto const still = phone_a.receive();
    ASSERT_EQ(still.size(), 172u);
    EXPECT_EQ(still[12], 0x50);
    EXPECT_TRUE(phone_b.receive(200ms).empty());
    mutex_lock l(srv_run_mutex);
    EXPECT_EQ(call_ports[a].rtp_packets_received, 3);
}

} // namespace
