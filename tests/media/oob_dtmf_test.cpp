#include "media/oob_dtmf.h"

#include <gtest/gtest.h>

#include "db/config.h"
#include "media/codec.h"
#include "media/dtmf.h"
#include "tests/media/audio_test_support.h"

TEST(OobDtmf, ReportedCharacters)
{
    struct row {
        int code;
        char sent;
    } const rows[] = {
        {0, '0'},
        {5, '5'},
        {9, '9'},
        {10, '*'},
        {11, '#'},
        {12, 0},
        {15, 0},
        {16, 'R'},
        {31, 'S'},
        {'0', '0'},
        {'7', '7'},
        {'*', '*'},
        {'#', '#'},
        {'F', 'F'},
        {'A', 0},
        {17, 0},
        {-1, 0},
        {30, 0},
    };
    for (auto const& r : rows)
        EXPECT_EQ(dtmf_report_char(r.code), r.sent) << r.code;
}

TEST(OobDtmf, PacketLayout)
{
    str p = get_oob_dtmf(101, true, 0x1234, 0xA1B2C3D4, 0x01020304, 11, 480, false);
    unsigned char const want[16] = {
        0x80, 0x80 | 101, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04, 11, 0x0A, 0x01, 0xE0};
    EXPECT_EQ(p, str(want, 16));
    str e = get_oob_dtmf(96, false, 1, 2, 3, 5, 0xFFFF, true);
    EXPECT_EQ(e[1], 96);
    EXPECT_EQ(e[13], 0x8A);
    EXPECT_EQ(e[14], 0xFF);
    EXPECT_EQ(e[15], 0xFF);
}

namespace {

using step = oob_event_sender::step;
using action = oob_event_sender::action;

} // namespace

// A key sent as events: marker on the first packet only, the duration
// growing by one interval, one timestamp for the whole event, and three end
// packets 160 more than the last.
TEST(OobDtmf, EventSequence)
{
    oob_event_sender s;
    str key("\x00\x00\x10\x00", 4);
    uint32_t ts = 8000;
    std::vector<step> out;
    for (int i = 0; i < 4; ++i) {
        s.refresh(key, 5);
        out.push_back(s.interval(20, ts, true));
        ts += 160;
    }
    s.end_received();
    out.push_back(s.interval(20, ts, true));
    out.push_back(s.interval(20, ts + 160, true));
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].what, action::event) << i;
        EXPECT_EQ(out[i].marker, i == 0) << i;
        EXPECT_EQ(out[i].duration, 160 * (i + 1)) << i;
        EXPECT_EQ(out[i].timestamp, 8000u) << i;
        EXPECT_EQ(out[i].code, 5);
    }
    EXPECT_EQ(out[4].what, action::end);
    EXPECT_EQ(out[4].copies, 3);
    EXPECT_EQ(out[4].duration, 800);
    EXPECT_EQ(out[4].timestamp, 8000u);
    EXPECT_EQ(out[5].what, action::nothing);
    EXPECT_EQ(s.current(), oob_event_sender::state::idle);
    // A refresh of the ended event that comes late starts nothing.
    EXPECT_FALSE(s.refresh(key, 5));
    EXPECT_EQ(s.interval(20, ts + 320, true).what, action::nothing);

    // Refreshes that arrive less often than the packet interval do not end
    // the event: the sender keeps going on its own clock.
    oob_event_sender t;
    t.refresh(key, 1);
    EXPECT_EQ(t.interval(20, 0, true).duration, 160);
    EXPECT_EQ(t.interval(20, 160, true).duration, 320);
    t.refresh(key, 1);
    EXPECT_EQ(t.interval(20, 320, true).duration, 480);
}

// Without telephone-event the key goes out as tone, and once more at its end.
TEST(OobDtmf, ToneFallback)
{
    oob_event_sender s;
    str key("abcd");
    s.refresh(key, 9);
    EXPECT_EQ(s.interval(30, 0, false).what, action::tone);
    EXPECT_EQ(s.interval(30, 240, false).what, action::tone);
    s.end_received();
    step last = s.interval(30, 480, false);
    EXPECT_EQ(last.what, action::tone_end);
    EXPECT_EQ(last.code, 9);
    EXPECT_EQ(s.interval(30, 720, false).what, action::nothing);
}

// A new event replaces the old one, which gets no end packets.
TEST(OobDtmf, NextEventReplaces)
{
    oob_event_sender s;
    s.refresh(str("k1k1"), 1);
    EXPECT_TRUE(s.interval(20, 0, true).marker);
    s.refresh(str("k2k2"), 2);
    step n = s.interval(20, 160, true);
    EXPECT_EQ(n.what, action::event);
    EXPECT_TRUE(n.marker);
    EXPECT_EQ(n.code, 2);
    EXPECT_EQ(n.duration, 160);
    EXPECT_EQ(n.timestamp, 160u);
}

// Lost end packets: the event ends after a few missing refreshes with the
// usual end packets, a late refresh of it starts nothing, and audio from the
// source ends an event at once.
TEST(OobDtmf, LostEndPackets)
{
    oob_event_sender s;
    str key("lost");
    s.refresh(key, 3);
    int ts = 0, events = 0;
    step st;
    do {
        st = s.interval(20, ts, true);
        ts += 160;
        events += st.what == action::event;
    } while (st.what == action::event && events < 1000);
    EXPECT_EQ(st.what, action::end);
    EXPECT_EQ(st.copies, 3);
    EXPECT_EQ(events, oob_event_sender::lost_end_samples / 160);
    EXPECT_EQ(st.duration, (events + 1) * 160);
    EXPECT_FALSE(s.refresh(key, 3));
    EXPECT_EQ(s.interval(20, ts, true).what, action::nothing);
    s.end_received();
    EXPECT_EQ(s.interval(20, ts, true).what, action::nothing);
    // The next press of the same key (a new timestamp) goes out.
    EXPECT_TRUE(s.refresh(str("new!"), 3));
    EXPECT_TRUE(s.interval(20, ts, true).marker);

    oob_event_sender a;
    a.refresh(key, 4);
    a.interval(20, 0, true);
    a.audio_received();
    EXPECT_EQ(a.interval(20, 160, true).what, action::end);
    EXPECT_EQ(a.interval(20, 320, true).what, action::nothing);
    // A phone that sends audio beside its events: the key stays one event.
    EXPECT_FALSE(a.refresh(key, 4));
    EXPECT_EQ(a.interval(20, 480, true).what, action::nothing);
}

// A key held for minutes never wraps the 16-bit duration.
TEST(OobDtmf, DurationNeverWraps)
{
    oob_event_sender s;
    str key("long");
    int last = 0;
    for (int i = 0; i < 3000; ++i) {
        s.refresh(key, 0);
        step st = s.interval(60, 480u * i, true);
        ASSERT_EQ(st.what, action::event);
        ASSERT_GE(st.duration, last);
        ASSERT_LE(st.duration, 0xFFFF);
        last = st.duration;
    }
    s.end_received();
    EXPECT_EQ(s.interval(60, 0, true).duration, 0xFFFF);
}

// A key relayed as tone: one packet per interval in the send codec, which
// the far side hears as that key.
TEST(OobDtmf, TonePayloadCarriesTheKey)
{
    ctrl_write_setting(ctrl_settings::dtmf_gain, "1024");
    dtmf_gain_value = 0;
    struct row {
        int const* id;
        int ptime;
        int bytes;
    } const rows[] = {{&codec_ulaw, 20, 160}, {&codec_alaw, 30, 240}, {&codec_g726, 20, 80}, {&codec_g722, 20, 160}};
    for (auto const& r : rows) {
        dtmf_synthesizer synth;
        codec tx, rx;
        dtmf_recognition heard;
        for (int i = 0; i < 200 / r.ptime; ++i) {
            str p = dtmf_tone_payload(synth, tx, *r.id, 11, r.ptime, i > 0);
            ASSERT_EQ(p.length(), r.bytes) << *r.id;
            heard.calc_dtmf(rx.decode(*r.id, p, true));
        }
        heard.calc_dtmf(media_test::to_str(std::vector<int16_t>(480, 0)));
        EXPECT_EQ(heard.get_dtmf_nums(), str("# ")) << *r.id;
    }
    dtmf_synthesizer synth;
    codec tx;
    EXPECT_TRUE(dtmf_tone_payload(synth, tx, codec_ulaw, 1, 0, true).empty());
}
