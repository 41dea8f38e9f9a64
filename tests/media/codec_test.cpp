#include "media/codec.h"

#include <gtest/gtest.h>

#include "tests/media/audio_test_support.h"

using namespace media_test;

namespace {

// Sends the signal through a sending and a receiving transcoder, 10 ms at a
// time as the send clock does, and returns what the receiver decodes.
std::vector<int16_t> round_trip(int id, std::vector<int16_t> const& in, codec& tx, codec& rx)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i + frame_samples <= in.size(); i += frame_samples) {
        str payload = tx.encode(id, to_str(in.data() + i, frame_samples));
        std::vector<int16_t> got = from_str(rx.decode(id, payload, true));
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

struct snr_case {
    char const* name;
    int const* id;
    double threshold_db; // the least SINAD the coder must keep
};

} // namespace

// A test tone through each coder comes back above its SNR threshold, at two
// levels and two frequencies.
TEST(Transcoder, RoundTripKeepsToneAboveThreshold)
{
    snr_case const cases[] = {
        {"pcmu", &codec_ulaw, 35},
        {"pcma", &codec_alaw, 35},
        {"l16", &codec_linear, 70},
        {"g726", &codec_g726, 32},
        {"g722", &codec_g722, 40},
        {"gsm", &codec_gsm, 21},
        {"g729", &codec_g729, 18},
    };
    for (auto const& c : cases) {
        for (double hz : {440.0, 1004.0}) {
            for (double level : {3000.0, 12000.0}) {
                codec tx, rx;
                auto in = sine(hz, level, 8000);
                auto out = round_trip(*c.id, in, tx, rx);
                ASSERT_GE(out.size() + 160, in.size()) << c.name;
                tone_fit fit = fit_tone(out, hz, 1600);
                std::printf("%s %.0f Hz level %.0f: SINAD %.1f dB, gain %.3f\n", c.name, hz, level, fit.sinad_db,
                    fit.amplitude / level);
                EXPECT_GE(fit.sinad_db, c.threshold_db) << c.name << " " << hz << " Hz level " << level;
                // The tone keeps its level within 1 dB.
                EXPECT_NEAR(fit.amplitude / level, 1.0, 0.12) << c.name << " " << hz << " Hz level " << level;
            }
        }
    }
}

namespace {

std::vector<int16_t> samples_of(std::initializer_list<int> v)
{
    std::vector<int16_t> r;
    for (int x : v)
        r.push_back(static_cast<int16_t>(x));
    return r;
}

} // namespace

TEST(Transcoder, G711CodesAtTheEdges)
{
    struct row {
        int sample;
        int ulaw;
        int alaw;
    } const rows[] = {
        {0, 0xFF, 0xD5},
        {32767, 0x80, 0xAA},
        {-32768, 0x00, 0x2A},
        {-1, 0xFF, 0xD5},
        {-2, 0xFF, 0xD5},
        {-3, 0xFF, 0xD5},
    };
    codec c;
    for (auto const& r : rows) {
        auto in = samples_of({r.sample});
        str u = c.encode(codec_ulaw, to_str(in));
        str a = c.encode(codec_alaw, to_str(in));
        ASSERT_EQ(u.length(), 1);
        ASSERT_EQ(a.length(), 1);
        EXPECT_EQ(u[0], r.ulaw) << r.sample;
        EXPECT_EQ(a[0], r.alaw) << r.sample;
    }
    EXPECT_EQ(from_str(c.decode(codec_ulaw, str(static_cast<unsigned char>(0x80), 1), true))[0], 32124);
    EXPECT_EQ(from_str(c.decode(codec_ulaw, str(static_cast<unsigned char>(0x00), 1), true))[0], -32124);
}

TEST(Transcoder, G711TablesRoundTrip)
{
    str all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<unsigned char>(i);
    // u-law decoded and coded again gives every code back but 0x7F (zero).
    str back = codec::encode_ulaw(codec::decode_ulaw(all));
    ASSERT_EQ(back.length(), 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(back[i], i == 0x7F ? 0xFF : i) << i;
    // A code converted to the other law and back keeps its level within
    // the coarser step there, and its sign.
    str ua = codec::convert_alaw_to_ulaw(codec::convert_ulaw_to_alaw(all));
    str au = codec::convert_ulaw_to_alaw(codec::convert_alaw_to_ulaw(all));
    for (int i = 0; i < 256; ++i) {
        int lu = ulaw2linear[i];
        int back = ulaw2linear[ua[i]];
        EXPECT_LE(std::abs(lu - back), std::abs(lu) / 16 + 16) << i;
        EXPECT_EQ(ua[i] & 0x80, i & 0x80) << i;
        EXPECT_EQ(au[i] & 0x80, i & 0x80) << i;
    }
    // Where the laws share a level the conversion is exact: u-law 0xFF (0)
    // is A-law 0xD5, the A-law codes of the loudest levels come back whole.
    EXPECT_EQ(codec::convert_ulaw_to_alaw(str(static_cast<unsigned char>(0xFF), 1))[0], 0xD5);
    EXPECT_EQ(au[0xAA], 0xAA);
    EXPECT_EQ(au[0x2A], 0x2A);
}

TEST(Transcoder, GsmBuffersPartialFrames)
{
    codec c;
    auto tone = sine(700, 5000, 400);
    EXPECT_TRUE(c.encode(codec_gsm, to_str(tone.data(), 80)).empty());
    EXPECT_EQ(c.encode(codec_gsm, to_str(tone.data() + 80, 80)).length(), 33);
    EXPECT_EQ(c.encode(codec_gsm, to_str(tone)).length(), 66); // two frames, 80 samples kept
    EXPECT_EQ(c.encode(codec_gsm, to_str(tone.data(), 80)).length(), 33);

    // Decoding hands out 10 ms per call unless asked for everything.
    codec tx, rx;
    str frame = tx.encode(codec_gsm, to_str(sine(700, 5000, 160)));
    ASSERT_EQ(frame.length(), 33);
    EXPECT_EQ(rx.decode(codec_gsm, frame, false).length(), 160);
    EXPECT_EQ(rx.decode(codec_gsm, str(), false).length(), 160);
    EXPECT_EQ(rx.decode(codec_gsm, str(), false).length(), 0);
    EXPECT_EQ(rx.decode(codec_gsm, frame + frame, true).length(), 640);
    EXPECT_EQ(rx.decode(codec_gsm, str(), true).length(), 0);

    // A frame without the GSM signature decodes to silence.
    str bad = frame;
    bad.set_character(0, 0x00);
    auto silent = from_str(rx.decode(codec_gsm, bad, true));
    ASSERT_EQ(silent.size(), 160u);
    for (int16_t s : silent)
        EXPECT_EQ(s, 0);
}

TEST(Transcoder, GsmWav49DoubleFrames)
{
    codec c;
    str p65(static_cast<unsigned char>(0x55), 65);
    EXPECT_EQ(c.decode(codec_gsm, p65, true).length(), 640);
    str p66 = c.encode(codec_gsm, to_str(sine(500, 4000, 320)));
    ASSERT_EQ(p66.length(), 66);
    EXPECT_EQ(c.decode(codec_gsm, p66, true).length(), 640);
    // Bytes after the last double frame are ignored.
    EXPECT_EQ(c.decode(codec_gsm, p65 + str(static_cast<unsigned char>(1), 10), true).length(), 640);
}

TEST(Transcoder, FrameSizesPerCodec)
{
    struct row {
        int const* id;
        int samples;
        int bytes;
    } const rows[] = {
        {&codec_ulaw, 80, 80},
        {&codec_alaw, 80, 80},
        {&codec_g726, 80, 40},
        {&codec_g722, 80, 80},
        {&codec_g729, 80, 10},
        {&codec_g729, 170, 20},
        {&codec_linear, 80, 160},
        {&codec_cn, 80, 0},
        {&codec_dtmf, 80, 80},
    };
    for (auto const& r : rows) {
        codec c;
        str p = c.encode(*r.id, to_str(sine(800, 3000, r.samples)));
        EXPECT_EQ(p.length(), r.bytes) << *r.id;
    }
    codec c;
    EXPECT_EQ(c.decode(codec_g729, str(static_cast<unsigned char>(0), 25), true).length(), 320);
    EXPECT_EQ(c.decode(codec_g726, str(static_cast<unsigned char>(0), 40), true).length(), 160);
    EXPECT_EQ(c.decode(codec_g722, str(static_cast<unsigned char>(0), 80), true).length(), 160);
    EXPECT_TRUE(c.decode(codec_cn, str(static_cast<unsigned char>(0), 10), true).empty());
    // An id without a coder of its own is u-law.
    EXPECT_EQ(c.decode(codec_dtmf, str(static_cast<unsigned char>(0x80), 4), true),
        c.decode(codec_ulaw, str(static_cast<unsigned char>(0x80), 4), true));
    EXPECT_FALSE(codec::valid_media_type(codec_dtmf));
    EXPECT_FALSE(codec::valid_media_type(codec_cn));
    for (int id = 2; id <= 8; ++id)
        EXPECT_TRUE(codec::valid_media_type(id)) << id;
}

TEST(Transcoder, G726PacksEarlierSampleLow)
{
    codec c;
    g726 ref;
    auto in = samples_of({9000, -9000});
    str p = c.encode(codec_g726, to_str(in));
    ASSERT_EQ(p.length(), 1);
    unsigned lo = ref.encode(static_cast<uint16_t>(9000));
    unsigned hi = ref.encode(static_cast<uint16_t>(-9000));
    EXPECT_EQ(p[0], static_cast<int>(lo | hi << 4));
    EXPECT_NE(lo, hi);
}

// A copy is a fresh transcoder: no buffered audio, no coder state.
TEST(Transcoder, CopyStartsFresh)
{
    codec a;
    a.encode(codec_gsm, to_str(sine(600, 4000, 80)));
    auto tone = sine(600, 4000, 800);
    str warm = a.encode(codec_g726, to_str(tone));
    codec b(a);
    codec fresh;
    EXPECT_EQ(b.encode(codec_gsm, to_str(tone.data(), 80)).length(), 0);
    EXPECT_EQ(b.encode(codec_g726, to_str(tone)), fresh.encode(codec_g726, to_str(tone)));
}

// A new call on a slot starts its adaptive coders afresh: the second call's
// payload equals a fresh transcoder's.
TEST(Transcoder, NewCallResetsAdaptiveCoders)
{
    auto first = sine(900, 9000, 800);
    auto second = sine(300, 2000, 800);
    for (int const* id : {&codec_g726, &codec_g722, &codec_gsm, &codec_g729}) {
        codec slot, fresh;
        slot.encode(*id, to_str(first));
        slot.decode(*id, slot.encode(*id, to_str(first)), true);
        slot.clear();
        EXPECT_EQ(slot.encode(*id, to_str(second)), fresh.encode(*id, to_str(second))) << *id;
        str p = fresh.encode(*id, to_str(second));
        codec fresh_rx;
        EXPECT_EQ(slot.decode(*id, p, true), fresh_rx.decode(*id, p, true)) << *id;
    }
}

// A talk spurt restarts the GSM and G.729A encoders: what follows the marker
// is coded as by a fresh transcoder, and a marker before any audio is no
// fault.
TEST(Transcoder, MarkerRestartsTheEncoder)
{
    auto first = sine(700, 8000, 800);
    auto second = sine(400, 3000, 800);
    for (int const* id : {&codec_gsm, &codec_g729}) {
        codec cold, warm, fresh;
        cold.marker(*id);
        EXPECT_EQ(cold.encode(*id, to_str(second)), fresh.encode(*id, to_str(second))) << *id;
        warm.encode(*id, to_str(first));
        str const running = warm.encode(*id, to_str(second));
        warm.marker(*id);
        codec fresh2;
        str const restarted = warm.encode(*id, to_str(second));
        EXPECT_EQ(restarted, fresh2.encode(*id, to_str(second))) << *id;
        EXPECT_NE(restarted, running) << *id;
    }
}

TEST(Transcoder, ByteOrderHelpers)
{
    codec::check_rep();
    EXPECT_TRUE(codec::check_representation);
    auto in = samples_of({0x0102, -2});
    str s = to_str(in);
    str swapped = codec::swap_short(s);
    EXPECT_EQ(swapped[0], s[1]);
    EXPECT_EQ(swapped[1], s[0]);
    EXPECT_EQ(codec::swap_short(swapped), s);
    // File order is little-endian.
    unsigned char const le[4] = {0x02, 0x01, 0xFE, 0xFF};
    auto host = from_str(codec::file_to_short(str(le, 4)));
    EXPECT_EQ(host[0], 0x0102);
    EXPECT_EQ(host[1], -2);
    EXPECT_EQ(codec::short_to_file(codec::file_to_short(str(le, 4))), str(le, 4));
}
