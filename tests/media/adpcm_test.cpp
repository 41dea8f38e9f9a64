#include <gtest/gtest.h>

#include "media/g722.h"
#include "media/g726.h"
#include "tests/media/audio_test_support.h"

using namespace media_test;

namespace {

std::vector<int16_t> g726_round_trip(g726::rate r, std::vector<int16_t> const& in)
{
    g726 enc, dec;
    enc.set_rate(r);
    dec.set_rate(r);
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = static_cast<int16_t>(dec.decode(enc.encode(static_cast<uint16_t>(in[i]))));
    return out;
}

} // namespace

// Each code width carries a tone; more bits, less noise.
TEST(G726, EveryRateCarriesATone)
{
    struct row {
        g726::rate r;
        double threshold_db;
    } const rows[] = {{g726::rate_16, 19}, {g726::rate_24, 24}, {g726::rate_32, 33}, {g726::rate_40, 38}};
    for (auto const& r : rows) {
        for (double hz : {500.0, 1004.0, 2500.0}) {
            auto in = sine(hz, 6000, 8000);
            tone_fit fit = fit_tone(g726_round_trip(r.r, in), hz, 1600);
            std::printf("g726 %d bits %.0f Hz: SINAD %.1f dB gain %.3f\n", int(r.r), hz, fit.sinad_db, fit.amplitude / 6000);
            EXPECT_GE(fit.sinad_db, r.threshold_db) << int(r.r) << " bits " << hz << " Hz";
            EXPECT_NEAR(fit.amplitude / 6000, 1.0, 0.12) << int(r.r) << " bits " << hz << " Hz";
        }
    }
}

TEST(G726, InputAndOutputEdges)
{
    // The input is the sample shifted right by 2, toward minus infinity:
    // a signal and its copy floored to multiples of 4 code alike; truncated
    // toward zero instead, the negative half codes differently.
    auto tone = sine(700, 3000, 800);
    std::vector<int16_t> floored, truncated;
    for (int16_t s : tone) {
        floored.push_back(static_cast<int16_t>((s >> 2) * 4));
        truncated.push_back(static_cast<int16_t>(s / 4 * 4));
    }
    auto codes = [](std::vector<int16_t> const& v) {
        g726 e;
        std::vector<unsigned> c;
        for (int16_t s : v)
            c.push_back(e.encode(static_cast<uint16_t>(s)));
        return c;
    };
    EXPECT_EQ(codes(tone), codes(floored));
    EXPECT_NE(codes(tone), codes(truncated));
    g726 x, y;
    EXPECT_EQ(x.encode(static_cast<uint16_t>(-1)), y.encode(static_cast<uint16_t>(-4)));
    EXPECT_EQ(x.encode(3u), y.encode(0u));
    // Bits above the code width are ignored.
    g726 d1, d2;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(d1.decode(0x1F), d2.decode(0xF));
    // Decoded samples stay in 14 bits times 4, whatever the codes.
    g726 d;
    for (int i = 0; i < 20000; ++i) {
        int s = d.decode(i % 3 == 0 ? 7 : (i % 3 == 1 ? 8 : 7));
        EXPECT_LE(s, 32764);
        EXPECT_GE(s, -32768);
        EXPECT_EQ(s % 4, 0);
    }
}

// A decoder fed an encoder's codes from reset stays in step with it: the
// decoder's output equals the encoder's own reconstruction, so two decoders
// of one stream agree sample for sample, and full-scale swings recover.
TEST(G726, DecoderTracksEncoder)
{
    auto in = dual(697, 1477, 7000, 4000);
    auto loud = sine(300, 32000, 4000);
    in.insert(in.end(), loud.begin(), loud.end());
    g726 enc, dec1, dec2;
    std::vector<int16_t> out;
    for (int16_t s : in) {
        unsigned c = enc.encode(static_cast<uint16_t>(s));
        EXPECT_LT(c, 16u);
        EXPECT_NE(c, 0u); // the all-zero code is never sent at 32 kbit/s
        int a = dec1.decode(c);
        EXPECT_EQ(a, dec2.decode(c));
        out.push_back(static_cast<int16_t>(a));
    }
    std::vector<int16_t> tail(out.end() - 2000, out.end());
    tone_fit fit = fit_tone(tail, 300, 0);
    EXPECT_GE(fit.sinad_db, 25);
}

TEST(G722, SizesAndSteps)
{
    g722 c;
    auto in = sine(1000, 8000, 80);
    unsigned char bytes[80];
    c.encode(80, in.data(), bytes);
    short out[80];
    c.decode(80, out, bytes);
    for (short s : out)
        EXPECT_EQ(s % 4, 0);
}
