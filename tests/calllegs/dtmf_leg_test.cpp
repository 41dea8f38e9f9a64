// Keys and call-progress tones on a leg, without the RTP thread: the receive
// path fed directly, the destination's packet intervals run by hand and its
// packets read from a phone's socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "media/dtmf.h"
#include "media/tone.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/rtp_phone.h"

using namespace leg_test;
using namespace std::chrono_literals;

namespace {

constexpr int event_pt = 101;

std::vector<unsigned char> rtp(int pt, int seq, unsigned ts, std::vector<unsigned char> const& payload)
{
    // Sized once: growing a vector built from a list trips a false
    // array-bounds warning of g++ 12.
    std::vector<unsigned char> p(12 + payload.size());
    unsigned char const header[12] = {0x80, uint8_t(pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
        uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0x0A, 0x0B, 0x0C, 0x0D};
    std::copy(header, header + 12, p.begin());
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

std::vector<unsigned char> event(int code, bool end, int duration)
{
    return {uint8_t(code), uint8_t(end ? 0x8A : 0x0A), uint8_t(duration >> 8), uint8_t(duration)};
}

int get16(std::vector<unsigned char> const& p, int at) { return (p[at] << 8) | p[at + 1]; }
unsigned get32(std::vector<unsigned char> const& p, int at)
{
    return (unsigned(p[at]) << 24) | (unsigned(p[at + 1]) << 16) | (unsigned(p[at + 2]) << 8) | p[at + 3];
}

// 160 samples of a signal as PCMU, continuing at sample `offset`.
std::vector<unsigned char> pcmu(std::function<double(double)> const& signal, int offset)
{
    std::vector<int16_t> v(160);
    for (int i = 0; i < 160; i++)
        v[size_t(i)] = int16_t(std::lround(signal(double(i + offset) / 8000)));
    str const u = codec::encode_ulaw(str(reinterpret_cast<unsigned char const*>(v.data()), 320));
    return std::vector<unsigned char>(u.bytes(), u.bytes() + u.length());
}

double key_signal(char key, double t)
{
    static char const grid[] = "123A456B789C*0#D";
    static double const rows[] = {697, 770, 852, 941}, cols[] = {1209, 1336, 1477, 1633};
    for (int i = 0; i < 16; i++)
        if (grid[i] == key)
            return 6000 * (std::sin(2 * M_PI * rows[i / 4] * t) + std::sin(2 * M_PI * cols[i % 4] * t));
    return 0;
}

std::vector<std::string> dtmf_reports()
{
    std::vector<std::string> r;
    test_support::bus_peer p;
    p.pump();
    for (auto const& rec : p.named("DialogDTMF"))
        r.push_back(rec.field("DTMF"));
    return r;
}

class dtmf_leg : public ::testing::Test {
protected:
    test_support::rtp_phone phone; // the destination's party
    int sl = -1, dl = -1;           // the source leg and the destination leg
    int seq = 100;

    void SetUp() override
    {
        reset_table();
        drain_bus();
        ctrl_write_setting(ctrl_settings::dtmf_gain, str("512"));
        dtmf_gain_value = 0;
        ctrl_write_setting(ctrl_settings::tone_gain, str("256"));
        tone_gain_value = 0;
        sl = allocate_call_port(str("dtmf-s"), str("ts"));
        dl = allocate_call_port(str("dtmf-d"), str("td"));
        ASSERT_TRUE(call_ports[sl].init(str("dtmf-s")));
        ASSERT_TRUE(call_ports[dl].init(str("dtmf-d")));
        src().payload_map.add(0, codec_ulaw);
        src().send_codec = codec_ulaw;
        src().set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), 40000));
        dst().payload_map.add(0, codec_ulaw);
        dst().send_codec = codec_ulaw;
        dst().set_sdp_dest(phone.address());
        // The dialog's remote target: a leg without one sends no INFO.
        dst().route_sets[dst().to.tag()].routes.push_back(from_to_spec(sip_uri(str("sip:bob@192.0.2.5:5060"))));
        src().set_rtp_dest({dl});
    }
    void TearDown() override
    {
        reset_table();
        drain_bus();
    }
    call_port& src() { return call_ports[sl]; }
    call_port& dst() { return call_ports[dl]; }
    void feed(std::vector<unsigned char> p)
    {
        src().on_rtp(p.data(), int(p.size()), loopback(40000), rtimestamp::now_precise(), 0);
    }
    void feed_event(int code, bool end, int duration, unsigned ts) { feed(rtp(event_pt, seq++, ts, event(code, end, duration))); }
    // One packet interval of the destination; the packets it sent.
    std::vector<std::vector<unsigned char>> interval()
    {
        dst().send_rtp();
        std::vector<std::vector<unsigned char>> r;
        for (;;) {
            // Sent synchronously on loopback: what came is there at once.
            auto p = phone.receive(r.empty() ? 50ms : 5ms);
            if (p.empty())
                return r;
            r.push_back(std::move(p));
        }
    }
};

// However many packets a key's event has, it is reported once; A to D are
// relayed but not reported.
TEST_F(dtmf_leg, an_rfc4733_key_is_reported_once_and_queued_for_the_destination)
{
    src().payload_map.add(event_pt, codec_dtmf);
    src().set_analyse_dtmf(true);
    struct row {
        int code;
        char const* reported; // empty: not reported
    } const rows[] = {{5, "5"}, {10, "*"}, {11, "#"}, {0, "0"}, {12, ""}, {15, ""}};
    unsigned ts = 8000;
    for (row const& r : rows) {
        SCOPED_TRACE(r.code);
        for (int i = 1; i <= 8; i++) {
            feed_event(r.code, false, 160 * i, ts);
            // The destination holds the event frame alone: timestamp bytes
            // of the source packet, then the code.
            auto const& b = dst().out_buffers[dst().find_obuf(sl, 0)];
            ASSERT_EQ(b.out_size(), 1);
            ASSERT_EQ(b.frames[b.head].length(), 5);
            EXPECT_EQ(b.frames[b.head][4], r.code);
            EXPECT_EQ(b.frame_codecs[b.head], codec_dtmf);
        }
        for (int i = 0; i < 3; i++)
            feed_event(r.code, true, 160 * 9, ts);
        EXPECT_EQ(dst().out_buffers[dst().find_obuf(sl, 0)].out_size(), 0);
        auto const reports = dtmf_reports();
        if (*r.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], r.reported);
        } else
            EXPECT_TRUE(reports.empty());
        ts += 4000;
    }
}

// Events from a party that never negotiated telephone-event are learned from
// their form, reported once, and offered as one INFO to a destination whose
// party announced the package: they cannot be relayed in the media.
TEST_F(dtmf_leg, an_event_that_was_not_negotiated_goes_on_as_info)
{
    for (bool allows : {true, false}) {
        SCOPED_TRACE(allows ? "package announced" : "no package");
        TearDown();
        SetUp();
        src().set_analyse_dtmf(true);
        dst().peer_allows_telephone_event = allows;
        sent().clear();
        for (int i = 1; i <= 6; i++)
            feed_event(9, false, 160 * i, 4000);
        for (int i = 0; i < 3; i++)
            feed_event(9, true, 160 * 7, 4000);
        EXPECT_EQ(src().remote_event_pt, event_pt);
        EXPECT_EQ(dtmf_reports(), std::vector<std::string> {"9"});
        std::vector<std::string> infos;
        for (sip_message const& m : sent())
            if (m.method == m_info && !m.other_bodies.empty())
                infos.push_back(s(m.other_bodies.front()));
        if (allows)
            EXPECT_EQ(infos, std::vector<std::string> {"Signal= 9\r\nDuration= 160"});
        else
            EXPECT_TRUE(infos.empty());
        // Nothing of the event reaches the destination's media.
        for (auto const& p : interval())
            EXPECT_NE(p[1] & 0x7F, event_pt);
    }
}

// The destination sends the event in the form its party takes: RFC 4733
// packets (marker first, duration growing by one interval, one timestamp,
// three end packets sharing a sequence number) or the key's tone, one packet
// per interval while the event lasts and one more at its end.
TEST_F(dtmf_leg, the_destination_sends_events_or_tone_as_its_party_negotiated)
{
    for (bool events : {true, false}) {
        SCOPED_TRACE(events ? "events" : "tone");
        TearDown();
        SetUp();
        src().payload_map.add(event_pt, codec_dtmf);
        if (events)
            dst().payload_map.add(event_pt, codec_dtmf);
        feed(rtp(0, seq++, 0, pcmu([](double) { return 0.0; }, 0)));
        interval();
        int const refreshes = 5;
        std::vector<std::vector<unsigned char>> sent;
        for (int i = 1; i <= refreshes; i++) {
            feed_event(8, false, 160 * i, 1600);
            auto const got = interval();
            ASSERT_EQ(got.size(), 1u) << i;
            sent.push_back(got[0]);
        }
        feed_event(8, true, 160 * (refreshes + 1), 1600);
        auto const last = interval();
        auto const after = interval(); // back to audio (or nothing to send)
        if (events) {
            ASSERT_EQ(last.size(), 3u);
            unsigned const ts = get32(sent[0], 4);
            for (int i = 0; i < refreshes; i++) {
                auto const& p = sent[size_t(i)];
                ASSERT_EQ(p.size(), 16u);
                EXPECT_EQ(p[1], uint8_t((i == 0 ? 0x80 : 0) | event_pt)) << i;
                EXPECT_EQ(get32(p, 4), ts);
                EXPECT_EQ(get16(p, 2), (get16(sent[0], 2) + i) & 0xFFFF);
                EXPECT_EQ(p[12], 8);
                EXPECT_EQ(p[13], 0x0A);
                EXPECT_EQ(get16(p, 14), 160 * (i + 1));
            }
            for (auto const& e : last) {
                EXPECT_EQ(e, last[0]);
                EXPECT_EQ(e[13], 0x8A);
                EXPECT_EQ(get16(e, 2), (get16(sent.back(), 2) + 1) & 0xFFFF);
                EXPECT_EQ(get32(e, 4), ts);
                EXPECT_EQ(get16(e, 14), 160 * (refreshes + 1));
            }
            // The next audio packet starts a talk spurt.
            for (auto const& p : after)
                EXPECT_EQ(p[1], 0x80) << "marker and PCMU";
            EXPECT_EQ(dst().rtp_packets_sent, 1 + refreshes + 3 + int(after.size()));
        } else {
            ASSERT_EQ(last.size(), 1u);
            sent.push_back(last[0]);
            // Every tone packet carries the key: 852 + 1336 Hz.
            for (auto const& p : sent) {
                ASSERT_EQ(p.size(), 12u + 160u);
                EXPECT_EQ(p[1] & 0x7F, 0);
                str const pcm = codec::decode_ulaw(str(p.data() + 12, 160));
                dtmf_recognition detector;
                ctrl_write_setting(ctrl_settings::dtmf_gain, str("1024"));
                dtmf_gain_value = 0;
                detector.calc_dtmf(pcm);
                EXPECT_EQ(detector.decode(), '8');
            }
        }
    }
}

// A key whose end packets are lost ends after a few missed refreshes; a late
// refresh of it does not start it again, and the source's audio flows. Audio
// from the source ends an event at once.
TEST_F(dtmf_leg, a_lost_end_or_audio_from_the_source_ends_the_event)
{
    src().payload_map.add(event_pt, codec_dtmf);
    dst().payload_map.add(event_pt, codec_dtmf);
    feed_event(3, false, 160, 1600);
    int events = 0;
    std::vector<std::vector<unsigned char>> got;
    for (int i = 0; i < 40 && got.size() != 3; i++) {
        got = interval();
        if (got.size() == 1 && (got[0][1] & 0x7F) == event_pt)
            events++;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][13], 0x8A);
    EXPECT_EQ(events, oob_event_sender::lost_end_samples / 160);
    // The late refresh is dropped; the audio behind it is sent.
    feed_event(3, false, 160 * 30, 1600);
    feed(rtp(0, seq++, 1760, pcmu([](double t) { return 3000 * std::sin(2 * M_PI * 1000 * t); }, 0)));
    auto const audio = interval();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0][1] & 0x7F, 0);

    // Audio after an event ends it: three end packets, then the audio.
    feed_event(4, false, 160, 3200);
    ASSERT_EQ(interval().size(), 1u);
    feed(rtp(0, seq++, 3360, pcmu([](double t) { return 3000 * std::sin(2 * M_PI * 1000 * t); }, 0)));
    auto const ends = interval();
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0][12], 4);
    EXPECT_EQ(ends[0][13], 0x8A);
    // A phone that sends audio beside its events: the late refresh of the
    // ended key starts no second key press.
    feed_event(4, false, 320, 3200);
    feed(rtp(0, seq++, 3520, pcmu([](double t) { return 3000 * std::sin(2 * M_PI * 1000 * t); }, 0)));
    auto const resumed = interval();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0][1], 0x80);
}

// In-band keys from a phone's audio are recognised in order and reported;
// towards a party that announced the telephone-event package, a key that did
// not travel as an event is also sent as INFO.
TEST_F(dtmf_leg, inband_keys_are_recognised_and_offered_as_info)
{
    struct row {
        char const* name;
        bool source_events; // the source negotiated telephone-event
        bool peer_allows;   // the destination's party announced the package
        bool info_expected;
    } const rows[] = {
        {"no events here, package there", false, true, true},
        {"no package there", false, false, false},
        {"events negotiated here", true, true, false},
    };
    std::string const keys = "159*#0";
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        if (r.source_events)
            src().payload_map.add(event_pt, codec_dtmf);
        src().inband_decoding = true;
        src().set_analyse_dtmf(true);
        dst().peer_allows_telephone_event = r.peer_allows;
        sent().clear();
        // Each key 80 ms, then 60 ms of silence.
        int offset = 0;
        for (char k : keys) {
            for (int i = 0; i < 4; i++, offset += 160)
                feed(rtp(0, seq++, unsigned(offset), pcmu([k](double t) { return key_signal(k, t); }, offset)));
            for (int i = 0; i < 3; i++, offset += 160)
                feed(rtp(0, seq++, unsigned(offset), pcmu([](double) { return 0.0; }, offset)));
        }
        std::vector<std::string> want;
        for (char k : keys)
            want.push_back(std::string(1, k));
        // Audio is searched until the party's first event arrives, also
        // where events were negotiated.
        EXPECT_EQ(dtmf_reports(), want);
        std::vector<std::string> infos;
        for (sip_message const& m : sent())
            if (m.method == m_info && !m.other_bodies.empty())
                infos.push_back(s(m.other_bodies.front()));
        if (r.info_expected) {
            ASSERT_EQ(infos.size(), keys.size());
            for (size_t i = 0; i < keys.size(); i++)
                EXPECT_EQ(infos[i], std::string("Signal= ") + keys[i] + "\r\nDuration= 160");
        } else
            EXPECT_TRUE(infos.empty());
    }
}

// Text and advice-of-charge INFO bodies, and INFO keys, go on to the bridged
// leg.
TEST_F(dtmf_leg, info_bodies_go_to_the_bridged_leg)
{
    dst().peer_allows_telephone_event = true;
    struct row {
        char const* type;
        char const* body;
        char const* forwarded_type;
        char const* forwarded_body;
    } const rows[] = {
        {"text/plain", "hello there", "text/plain", "hello there"},
        {"application/vnd.etsi.aoc+xml", "<aoc/>", "application/vnd.etsi.aoc+xml", "<aoc/>"},
        {"application/dtmf-relay", "Signal=7\r\nDuration=250\r\n", "application/dtmf-relay", "Signal= 7\r\nDuration= 160"},
        {"application/unknown", "x", "", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.type);
        sent().clear();
        sip_message info(m_info, src().to, src().from, src().call_id, str());
        info.content_type = str(r.type);
        info.other_bodies.push_back(str(r.body));
        src().handle_dialog_info_request(info);
        std::vector<sip_message> forwarded;
        for (sip_message const& m : sent())
            if (m.method == m_info)
                forwarded.push_back(m);
        if (!*r.forwarded_type) {
            EXPECT_TRUE(forwarded.empty());
            continue;
        }
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(s(forwarded[0].call_id), "dtmf-d");
        EXPECT_EQ(s(forwarded[0].content_type), r.forwarded_type);
        ASSERT_EQ(forwarded[0].other_bodies.size(), 1u);
        EXPECT_EQ(s(forwarded[0].other_bodies.front()), r.forwarded_body);
    }
}

// Call-progress tones in a trunk leg's audio raise the hang-up flag at the
// block the cadence reaches (80 ms blocks, four packets each) and arm the
// hang-up; a busy cadence ends the call with "busy".
TEST_F(dtmf_leg, call_progress_tones_raise_the_flag_and_busy_ends_the_call)
{
    auto single = [](double hz) { return [hz](double t) { return 3000 * std::sin(2 * M_PI * hz * t); }; };
    auto pair = [](double a, double b) {
        return [a, b](double t) { return 2000 * (std::sin(2 * M_PI * a * t) + std::sin(2 * M_PI * b * t)); };
    };
    struct row {
        char const* name;
        std::function<double(double)> tone;
        int on, off; // blocks; off 0: steady
        int blocks;
        int expected; // the block after which the flag is up; 0 never
    } const rows[] = {
        {"busy 425 Hz 480 ms on, 480 ms off", single(425), 6, 6, 200, 83},
        {"reorder 480 + 620 Hz 160 ms on, 160 ms off", pair(480, 620), 2, 2, 200, 35},
        {"steady 425 Hz", single(425), 1000, 0, 100, 48},
        {"dial tone 350 + 440 Hz", pair(350, 440), 1000, 0, 100, 0},
        {"720 ms periods", single(425), 9, 9, 300, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        call_port& l = src();
        l.tone_detect = true;
        l.from = from_to_spec(sip_uri(str("sip:alice@example.com")));
        l.to = from_to_spec(sip_uri(str("sip:bob@example.com")));
        l.route_sets[l.to.tag()].routes.push_back(from_to_spec(sip_uri(str("sip:bob@192.0.2.5:5060"))));
        l.connect_time = rtimestamp::now_quick();
        int raised = 0;
        int const lead = 10;
        for (int p = 0; p < r.blocks * 4 && raised == 0; p++) {
            int const b = p / 4 - lead;
            bool const on = b >= 0 && b % (r.on + r.off) < r.on;
            feed(rtp(0, seq++, unsigned(160 * p), pcmu(on ? r.tone : [](double) { return 0.0; }, 160 * p)));
            if (l.tones.disconnected()) {
                raised = (p + 1) / 4;
                EXPECT_EQ((p + 1) % 4, 0);
                EXPECT_TRUE(l.rtp_timer.pending());
                EXPECT_EQ(l.rtp_timeout_s, 0);
            }
        }
        EXPECT_EQ(raised, r.expected);
        if (raised == 0)
            continue;
        // The hang-up the timer makes 10 ms later.
        sent().clear();
        call_port::rtp_hangup(sl);
        EXPECT_EQ(s(l.get_disconnect_reason()), "busy");
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].method, m_bye);
        auto const reasons = sent()[0].get_other_headers(str("Reason"), str(), false, ',');
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(s(reasons.front()), "Preemption;cause=3;text=\"Busy Tone\"");
    }
}

} // namespace
