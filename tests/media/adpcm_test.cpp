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
            std::printf(
                "g726 %d bits %.0f Hz: SINAD %.1f dB gain %.3f\n", int(r.r), hz, fit.sinad_db, fit.amplitude / 6000);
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
    g726 enc, dec;
    std::vector<int16_t> out;
    int apart = 0;
    for (int16_t s : in) {
        unsigned c = enc.encode(static_cast<uint16_t>(s));
        EXPECT_LT(c, 16u);
        EXPECT_NE(c, 0u); // the all-zero code is never sent at 32 kbit/s
        out.push_back(static_cast<int16_t>(dec.decode(c)));
        apart += !(enc == dec);
    }
    EXPECT_EQ(apart, 0);
    for (g726::rate r : {g726::rate_16, g726::rate_24, g726::rate_40}) {
        g726 e, d;
        e.set_rate(r);
        d.set_rate(r);
        int n = 0;
        for (int16_t s : in) {
            d.decode(e.encode(static_cast<uint16_t>(s)));
            n += !(e == d);
        }
        EXPECT_EQ(n, 0) << int(r);
    }
    std::vector<int16_t> tail(out.end() - 2000, out.end());
    tone_fit fit = fit_tone(tail, 300, 0);
    EXPECT_GE(fit.sinad_db, 25);
}

// The encoder's own decoder (the predictors and step sizes of both bands)
// and the receiving decoder move in step, octet for octet.
TEST(G722, DecoderTracksEncoder)
{
    g722::encoder e;
    g722::decoder d;
    e.reset();
    d.reset();
    auto in = dual(440, 2900, 1500, 4000);
    int apart = 0;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        unsigned char b = e.process(static_cast<short>(in[i] / 4), static_cast<short>(in[i + 1] / 4));
        d.process(b & 63, b >> 6);
        auto same = [](g722::block4 const& x, g722::block4 const& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
        apart += !(same(e.low, d.low) && same(e.high, d.high) && e.detl == d.detl && e.deth == d.deth &&
            e.nbl == d.nbl && e.nbh == d.nbh);
    }
    EXPECT_EQ(apart, 0);
}

// Each 8 kHz sample goes in as the midpoint from the previous one and
// itself; from reset the previous one is 0.
TEST(G722, EightKilohertzInput)
{
    g722 c;
    g722::encoder e;
    e.reset();
    short const in[3] = {4000, 4000, -1203};
    unsigned char out[3];
    c.encode(3, in, out);
    EXPECT_EQ(out[0], e.process(500, 1000));
    EXPECT_EQ(out[1], e.process(1000, 1000));
    EXPECT_EQ(out[2], e.process(349, -300)); // (1000 + -300) / 2, -1203 / 4 toward zero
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
