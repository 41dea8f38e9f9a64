// Calls between a PCMU phone and a phone of another codec, relayed by the RTP
// thread of this process: two legs bridged the way ConnectCalls bridges them
// (destinations, then the send clock, then the pass-through decision), a
// phone on each side sending a tone in its own codec at the real packet
// pace, and the frequency each side hears measured. Keys pressed as RFC 4733
// events cross the same bridge as events or as tone.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "media/codec.h"
#include "media/codec_map.h"
#include "media/dtmf.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"
#include "tests/support/bus_peer.h"
#include "tests/support/endless_threads.h"
#include "tests/support/rtp_phone.h"

namespace {

using namespace std::chrono_literals;
using test_support::rtp_phone;
using clock_type = std::chrono::steady_clock;

constexpr int event_pt = 101;

void start_rtp_thread()
{
    std::call_once(test_support::rtp_thread_once, [] {
        // From now on the locks lock: two threads share the legs.
        single_thread_mode = false;
        std::thread([] { run_pbxsrv_rtp(); }).detach();
        test_support::mark_endless_threads_started();
    });
}

std::vector<unsigned char> rtp_packet(int pt, bool marker, int seq, unsigned ts, unsigned ssrc, str const& payload)
{
    unsigned char const header[12] = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq),
        uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
        uint8_t(ssrc >> 8), uint8_t(ssrc)};
    // Sized once: growing a vector of 12 made g++ 12 see a copy past its end.
    std::vector<unsigned char> p(sizeof header + size_t(payload.length()));
    std::copy(header, header + sizeof header, p.begin());
    std::copy(payload.bytes(), payload.bytes() + payload.length(), p.begin() + sizeof header);
    return p;
}

int get16(std::vector<unsigned char> const& p, int at) { return (p[at] << 8) | p[at + 1]; }
unsigned get32(std::vector<unsigned char> const& p, int at)
{
    return (unsigned(p[at]) << 24) | (unsigned(p[at + 1]) << 16) | (unsigned(p[at + 2]) << 8) | p[at + 3];
}

str samples_str(std::vector<int16_t> const& v, size_t from, size_t n)
{
    return str(reinterpret_cast<unsigned char const*>(v.data() + from), int(2 * n));
}

std::vector<int16_t> tone(double hz, double amplitude, size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000)));
    return v;
}

// |X(f)|^2 of the samples (Goertzel).
double power_at(std::vector<int16_t> const& x, double hz)
{
    double const c = 2 * std::cos(2 * M_PI * hz / 8000);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        double const s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency of the audio from 200 to 3500 Hz, and the share
// of the audio's energy that lies in it (1 for a pure tone).
struct heard {
    double hz = 0;
    double purity = 0;
};

// Share of the 20 ms blocks of the audio in which the tone at `hz` holds
// most of the block's energy: a glitch of the packet pace spoils a block or
// two, a wrong or missing tone all of them.
double blocks_with_tone(std::vector<int16_t> const& x, double hz)
{
    int good = 0, blocks = 0;
    for (size_t at = 0; at + 160 <= x.size(); at += 160, blocks++) {
        std::vector<int16_t> const block(x.begin() + long(at), x.begin() + long(at) + 160);
        double energy = 0;
        for (int16_t v : block)
            energy += double(v) * v;
        if (energy > 0 && 2 * power_at(block, hz) / (160 * energy) > 0.8)
            good++;
    }
    return blocks == 0 ? 0 : double(good) / blocks;
}

heard transcoded_listen(std::vector<int16_t> const& x)
{
    heard h;
    if (x.empty())
        return h;
    double best = -1;
    for (double f = 200; f <= 3500; f += 5) {
        double const p = power_at(x, f);
        if (p > best) {
            best = p;
            h.hz = f;
        }
    }
    double energy = 0;
    for (int16_t v : x)
        energy += double(v) * v;
    h.purity = energy > 0 ? 2 * best / (double(x.size()) * energy) : 0;
    return h;
}

// What one phone receives: packets by sequence number, and all of them in
// the order they came.
struct received {
    std::map<int, std::vector<unsigned char>> packets;
    std::vector<std::vector<unsigned char>> arrived;
    void take(std::vector<unsigned char> p)
    {
        if (p.size() < 12)
            return;
        arrived.push_back(p);
        packets[get16(p, 2)] = std::move(p);
    }
};

// The phones send at the packet pace, one packet each per 20 ms tick for
// `ticks` ticks (an empty packet: none that tick), and read in between,
// until 200 ms after the last tick.
using packets_of_tick = std::function<std::vector<std::vector<unsigned char>>(int)>;
void exchange(rtp_phone& a, int to_a, rtp_phone& b, int to_b, int ticks, packets_of_tick const& packet_a,
    packets_of_tick const& packet_b, received& heard_a, received& heard_b)
{
    auto const start = clock_type::now();
    auto const end = start + 20ms * (ticks + 10);
    int sent = 0;
    while (sent < ticks || clock_type::now() < end) {
        auto const due = start + 20ms * sent;
        auto const now = clock_type::now();
        if (sent < ticks && now >= due) {
            for (auto const& p : packet_a(sent))
                a.send_to(to_a, p);
            for (auto const& p : packet_b(sent))
                b.send_to(to_b, p);
            sent++;
            continue;
        }
        auto const until = sent < ticks ? due : end;
        int const wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        if (poll(fds, 2, wait) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            heard_a.take(a.receive(0ms));
        if (fds[1].revents & POLLIN)
            heard_b.take(b.receive(0ms));
    }
}

class transcoded_call : public ::testing::Test {
protected:
    rtp_phone phone_a, phone_b;
    int a = -1, b = -1;

    void SetUp() override
    {
        start_rtp_thread();
        log_up = true;
        level = 9;
        log_enabled[2] = true;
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
        ctrl_write_setting(ctrl_settings::dtmf_gain, str("1024"));
        dtmf_gain_value = 0;
        init_codecs();
        refresh_local_codec_maping();
        str envelope;
        while (ctrl_queue_pop(envelope)) { }
    }
    void TearDown() override
    {
        mutex_lock l(srv_run_mutex);
        for (int i = 0; i < call_port_count; i++)
            if (!call_ports[i].empty())
                call_port::erase_call_port(i);
        log_up = false;
    }

    // Leg A talks PCMU to phone A, leg B the codec under test to phone B;
    // each side offers telephone-event when asked. Then the bridge.
    void bridge(int b_codec, int b_pt, bool a_events, bool b_events)
    {
        mutex_lock l(srv_run_mutex);
        a = allocate_call_port(str("call-a"), str("ta"));
        b = allocate_call_port(str("call-b"), str("tb"));
        ASSERT_TRUE(call_ports[a].init(str("call-a")));
        ASSERT_TRUE(call_ports[b].init(str("call-b")));
        struct side {
            int n;
            int codec;
            int pt;
            bool events;
            rtp_phone* phone;
        };
        for (side const& s : {side {a, codec_ulaw, 0, a_events, &phone_a}, side {b, b_codec, b_pt, b_events, &phone_b}}) {
            call_port& c = call_ports[s.n];
            c.payload_map.add(s.pt, s.codec);
            if (s.events)
                c.payload_map.add(event_pt, codec_dtmf);
            c.send_codec = s.codec;
            c.set_sdp_dest(s.phone->address());
        }
        call_ports[a].set_rtp_dest({b});
        call_ports[b].set_rtp_dest({a});
        call_ports[a].start_sending();
        call_ports[b].start_sending();
        call_ports[a].determine_pt_mode();
        call_ports[b].determine_pt_mode();
    }
    int port_of(int n)
    {
        mutex_lock l(srv_run_mutex);
        return call_ports[n].rtp_socket.get_port();
    }
};

struct codec_case {
    char const* name;
    int const* id;
    int pt;
};

codec_case const far_codecs[] = {
    {"PCMA", &codec_alaw, 8},
    {"GSM", &codec_gsm, 3},
    {"G.729", &codec_g729, 18},
    {"G.722", &codec_g722, 9},
    {"G.726-32", &codec_g726, 96},
};

// Decodes a phone's packets of one payload type in sequence order and
// keeps the audio from the packet at `skip` on. The decoder starts with the
// stream, as a phone's does: a GSM decoder started later never builds up
// the long-term prediction of a steady tone.
std::vector<int16_t> decode_stream(received const& r, int codec_id, int pt, size_t skip)
{
    codec rx;
    std::vector<int16_t> out;
    size_t i = 0;
    for (auto const& [seq, p] : r.packets) {
        if ((p[1] & 0x7F) != pt)
            continue;
        if (i++ == skip)
            out.clear();
        str const pcm = rx.decode(codec_id, str(p.data() + 12, int(p.size()) - 12), true);
        size_t const n = size_t(pcm.length()) / 2;
        size_t const at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, pcm.bytes(), 2 * n);
    }
    return out;
}

} // namespace

// A PCMU phone and a phone of each other codec exchange two tones for a
// second: each hears the other's frequency, cleanly, through the transcoding
// legs.
TEST_F(transcoded_call, pcmu_to_each_codec_carries_the_tone_both_ways)
{
    double const hz_a = 1000, hz_b = 600;
    int const packets = 60; // 1.2 s at 20 ms
    for (codec_case const& c : far_codecs) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bridge(*c.id, c.pt, false, false);
        auto const speech_a = tone(hz_a, 8000, 160 * packets);
        auto const speech_b = tone(hz_b, 8000, 160 * packets);
        codec enc_a, enc_b;
        received heard_a, heard_b;
        exchange(
            phone_a, port_of(a), phone_b, port_of(b), packets,
            [&](int k) -> std::vector<std::vector<unsigned char>> {
                return {rtp_packet(0, k == 0, 1000 + k, 160u * unsigned(k), 0xA0A0A0A0,
                    enc_a.encode(codec_ulaw, samples_str(speech_a, 160 * size_t(k), 160)))};
            },
            [&](int k) -> std::vector<std::vector<unsigned char>> {
                return {rtp_packet(c.pt, k == 0, 5000 + k, 9000u + 160u * unsigned(k), 0xB0B0B0B0,
                    enc_b.encode(*c.id, samples_str(speech_b, 160 * size_t(k), 160)))};
            },
            heard_a, heard_b);
        // The coders settle over the first 200 ms.
        auto const at_a = decode_stream(heard_a, codec_ulaw, 0, 10);
        auto const at_b = decode_stream(heard_b, *c.id, c.pt, 10);
        heard const ha = transcoded_listen(at_a), hb = transcoded_listen(at_b);
        std::printf("%s: PCMU side hears %.0f Hz (purity %.2f, %zu samples), %s side hears %.0f Hz (purity %.2f, "
                    "%zu samples)\n",
            c.name, ha.hz, ha.purity, at_a.size(), c.name, hb.hz, hb.purity, at_b.size());
        // At least 0.5 s of audio arrived each way.
        EXPECT_GE(at_a.size(), 4000u);
        EXPECT_GE(at_b.size(), 4000u);
        EXPECT_NEAR(ha.hz, hz_b, 10);
        EXPECT_NEAR(hb.hz, hz_a, 10);
        // A loaded machine delays a packet now and then, and the leg's
        // clock then plays a gap; a wrong or missing tone spoils every block.
        EXPECT_GT(blocks_with_tone(at_a, hz_b), 0.7);
        EXPECT_GT(blocks_with_tone(at_b, hz_a), 0.7);
        mutex_lock l(srv_run_mutex);
        EXPECT_EQ(call_ports[a].pt_mode, 0);
        EXPECT_EQ(call_ports[b].pt_mode, 0);
    }
}

namespace {

// Phone A's stream with a key press: audio for 10 ticks, then the key as
// RFC 4733 events refreshed every tick for 10 ticks, three end packets,
// then audio again.
std::vector<std::vector<unsigned char>> key_press_stream(int k, int key, codec& enc, std::vector<int16_t> const& speech)
{
    unsigned const event_ts = 1600;
    if (k >= 10 && k < 20) {
        int const duration = 160 * (k - 9);
        str const payload(reinterpret_cast<unsigned char const*>(std::string {char(key), 10, char(duration >> 8),
                              char(duration & 0xFF)}.data()),
            4);
        return {rtp_packet(event_pt, k == 10, 1000 + k, event_ts, 0xA0A0A0A0, payload)};
    }
    if (k == 20) {
        std::vector<std::vector<unsigned char>> ends;
        for (int i = 0; i < 3; i++) {
            unsigned char const e[4] = {uint8_t(key), 0x8A, uint8_t(1760 >> 8), uint8_t(1760 & 0xFF)};
            ends.push_back(rtp_packet(event_pt, false, 1000 + k + i, event_ts, 0xA0A0A0A0, str(e, 4)));
        }
        return ends;
    }
    int const seq = k < 10 ? 1000 + k : 1002 + k;
    return {rtp_packet(
        0, k == 21, seq, 160u * unsigned(k), 0xA0A0A0A0, enc.encode(codec_ulaw, samples_str(speech, 160 * size_t(k), 160)))};
}

} // namespace

// A key pressed on the PCMU phone is reported once to the call-control half
// and reaches the far phone as RFC 4733 events when it negotiated them (a
// first packet with the marker, a duration growing by one interval per
// packet under one timestamp, three end packets with one sequence number),
// and as the key's tone in its audio when it did not.
TEST_F(transcoded_call, a_key_press_crosses_the_bridge_as_events_or_as_tone)
{
    struct key_case {
        char const* name;
        codec_case far;
        bool far_events;
    };
    key_case const cases[] = {
        {"events to G.729", {"G.729", &codec_g729, 18}, true},
        {"tone to PCMA", {"PCMA", &codec_alaw, 8}, false},
    };
    int const key = 5;
    for (key_case const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bridge(*c.far.id, c.far.pt, true, c.far_events);
        {
            mutex_lock l(srv_run_mutex);
            call_ports[a].set_analyse_dtmf(true);
        }
        auto const speech_a = tone(1000, 3000, 160 * 40);
        auto const speech_b = tone(600, 3000, 160 * 40);
        codec enc_a, enc_b;
        received heard_a, heard_b;
        exchange(
            phone_a, port_of(a), phone_b, port_of(b), 40,
            [&](int k) { return key_press_stream(k, key, enc_a, speech_a); },
            [&](int k) -> std::vector<std::vector<unsigned char>> {
                return {rtp_packet(c.far.pt, k == 0, 5000 + k, 9000u + 160u * unsigned(k), 0xB0B0B0B0,
                    enc_b.encode(*c.far.id, samples_str(speech_b, 160 * size_t(k), 160)))};
            },
            heard_a, heard_b);

        test_support::bus_peer peer;
        peer.pump();
        auto const reports = peer.named("DialogDTMF");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].field("DTMF"), "5");

        if (c.far_events) {
            std::vector<std::vector<unsigned char>> events, ends;
            size_t audio_after = 0;
            for (auto const& p : heard_b.arrived) {
                if ((p[1] & 0x7F) != event_pt) {
                    if (!ends.empty() && (p[1] & 0x7F) == c.far.pt)
                        audio_after++;
                    continue;
                }
                ASSERT_EQ(p.size(), 16u);
                EXPECT_EQ(p[12], key);
                ((p[13] & 0x80) ? ends : events).push_back(p);
            }
            ASSERT_GE(events.size(), 5u);
            ASSERT_EQ(ends.size(), 3u);
            unsigned const ts = get32(events[0], 4);
            EXPECT_EQ(events[0][1] & 0x80, 0x80);
            for (size_t i = 0; i < events.size(); i++) {
                EXPECT_EQ(get32(events[i], 4), ts);
                EXPECT_EQ(get16(events[i], 14), 160 * int(i + 1)) << i;
                EXPECT_EQ(get16(events[i], 2), (get16(events[0], 2) + int(i)) & 0xFFFF) << i;
                if (i > 0) {
                    EXPECT_EQ(events[i][1] & 0x80, 0) << i;
                }
            }
            for (auto const& e : ends) {
                EXPECT_EQ(get16(e, 2), (get16(events.back(), 2) + 1) & 0xFFFF);
                EXPECT_EQ(get32(e, 4), ts);
                EXPECT_EQ(get16(e, 14), get16(events.back(), 14) + 160);
            }
            // The audio goes on after the key.
            EXPECT_GE(audio_after, 5u);
        } else {
            // The far phone hears the key once, in its own codec. It listens
            // with twice the default gain: the synthesized key's level sits at
            // the default gain's limit of silence.
            for (auto const& p : heard_b.arrived)
                EXPECT_EQ(p[1] & 0x7F, c.far.pt);
            auto const pcm = decode_stream(heard_b, *c.far.id, c.far.pt, 0);
            dtmf_recognition detector;
            detector.calc_dtmf(samples_str(pcm, 0, pcm.size()));
            std::string keys;
            std::string const all = test_support::to_std(detector.get_dtmf_nums());
            for (char ch : all)
                if (ch != ' ' && ch != '?')
                    keys += ch;
            EXPECT_EQ(keys, "5") << all;
        }
    }
}
