#include "media/tone.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/config.h"
#include "tests/media/audio_test_support.h"

using namespace media_test;

namespace {

constexpr int block = 640; // 80 ms

class Tone : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctrl_write_setting(ctrl_settings::tone_gain, "256");
        tone_gain_value = 0;
    }
};

// What one block holds.
enum class sound { silence, t425, busy, dial, faint425, loud425, loudbusy };

std::vector<int16_t> make(sound s, int n, int offset)
{
    std::vector<int16_t> v(n, 0);
    for (int i = 0; i < n; ++i) {
        double t = double(i + offset) / 8000;
        double x = 0;
        switch (s) {
        case sound::silence:
            break;
        case sound::t425:
            x = 3000 * std::sin(2 * M_PI * 425 * t);
            break;
        case sound::busy:
            x = 2000 * (std::sin(2 * M_PI * 480 * t) + std::sin(2 * M_PI * 620 * t));
            break;
        case sound::dial:
            x = 2000 * (std::sin(2 * M_PI * 350 * t) + std::sin(2 * M_PI * 440 * t));
            break;
        case sound::loud425:
            x = 30000 * std::sin(2 * M_PI * 425 * t);
            break;
        case sound::loudbusy:
            x = 16000 * (std::sin(2 * M_PI * 480 * t) + std::sin(2 * M_PI * 620 * t));
            break;
        case sound::faint425:
            x = 100 * std::sin(2 * M_PI * 425 * t);
            break;
        }
        v[i] = static_cast<int16_t>(std::lround(x));
    }
    return v;
}

// A signal given sample by sample (the class of sample i), fed in packets
// of 160 samples; returns the number of the block (from 1) after which the
// flag went up, or 0.
int detect_block(std::function<sound(int)> const& at, int samples, tone_detection& d)
{
    std::vector<int16_t> packet(160);
    for (int i = 0; i < samples; i += 160) {
        for (int j = 0; j < 160; ++j)
            packet[j] = make(at(i + j), 1, i + j)[0];
        bool before = d.disconnected();
        d.calc_tone(to_str(packet));
        if (!before && d.disconnected())
            return (i + 160) / block;
    }
    return 0;
}

// On for `on` blocks, off for `off`, after `lead` silent blocks.
std::function<sound(int)> cadence(sound s, int on, int off, int lead)
{
    return [=](int i) {
        int b = i / block - lead;
        if (b < 0)
            return sound::silence;
        return b % (on + off) < on ? s : sound::silence;
    };
}

} // namespace

// A table of cadences and steady tones, with the block that raises the flag
// (0: never).
TEST_F(Tone, CadencesRaiseTheFlagAtTheirBlock)
{
    struct row {
        char const* name;
        std::function<sound(int)> signal;
        int blocks;
        int expected;
    } const rows[] = {
        // Onsets at blocks 11, 23, ..., 83: the first follows long silence and
        // counts nothing, the seventh makes the count 6, above 5.
        {"425 Hz 480 ms on, 480 ms off", cadence(sound::t425, 6, 6, 10), 200, 83},
        {"425 Hz 160 ms on, 160 ms off", cadence(sound::t425, 2, 2, 10), 200, 35},
        {"busy 640 ms on, 640 ms off", cadence(sound::busy, 8, 8, 10), 300, 107},
        {"steady 425 Hz", cadence(sound::t425, 1000, 0, 10), 100, 48},
        {"near full scale 425 Hz", cadence(sound::loud425, 6, 6, 10), 200, 83},
        {"near full scale busy", cadence(sound::loudbusy, 6, 6, 10), 200, 83},
        {"steady 480 + 620 Hz", cadence(sound::busy, 1000, 0, 10), 100, 48},
        {"dial tone 350 + 440 Hz", cadence(sound::dial, 1000, 0, 10), 200, 0},
        {"silence", cadence(sound::silence, 1, 0, 0), 200, 0},
        {"80 ms periods", cadence(sound::t425, 1, 1, 10), 200, 0},
        {"720 ms periods", cadence(sound::t425, 9, 9, 10), 400, 0},
        {"below the threshold", cadence(sound::faint425, 6, 6, 10), 200, 0},
    };
    for (auto const& r : rows) {
        tone_detection d;
        EXPECT_EQ(detect_block(r.signal, r.blocks * block, d), r.expected) << r.name;
    }
}

// A busy tone of 500 ms on and off, not aligned with the blocks, is heard
// within its seventh period, as is a reorder tone of 250 ms.
TEST_F(Tone, BusyAndReorderAtLineTiming)
{
    struct row {
        char const* name;
        int period; // samples on, and as many off
    } const rows[] = {{"busy", 4000}, {"reorder", 2000}};
    for (auto const& r : rows) {
        auto signal = [&](int i) {
            int j = i - 20 * block - 123; // long silence first, off the block grid
            if (j < 0)
                return sound::silence;
            return (j / r.period) % 2 == 0 ? sound::busy : sound::silence;
        };
        tone_detection d;
        int b = detect_block(signal, 60 * 2 * r.period, d);
        int onset7 = (20 * block + 123 + 12 * r.period) / block; // block of the 7th onset
        EXPECT_GE(b, onset7 - 1) << r.name;
        EXPECT_LE(b, onset7 + 2) << r.name;
    }
}

// One odd block inside a pause leaves the cadence standing; two in a row
// clear it.
TEST_F(Tone, OddBlocksInsideAPause)
{
    auto with_odd = [](int odd_blocks) {
        return [=](int i) {
            int b = i / block - 10;
            if (b < 0)
                return sound::silence;
            int k = b % 12;
            if (k < 6)
                return sound::t425;
            // Interrupt the third pause only.
            if (b / 12 == 2 && k - 6 < odd_blocks)
                return sound::dial;
            return sound::silence;
        };
    };
    tone_detection one, two;
    EXPECT_EQ(detect_block(with_odd(1), 200 * block, one), 83);
    // The count restarts in the third pause: the onset after it counts 1,
    // and the flag waits for the ninth onset instead of the seventh.
    EXPECT_EQ(detect_block(with_odd(2), 200 * block, two), 83 + 24);
}

TEST_F(Tone, ParametersFlagAndRearm)
{
    tone_detection d;
    d.set_parameters(50, 2);
    // With repeat 2: the fourth onset (count 3) raises the flag.
    EXPECT_EQ(detect_block(cadence(sound::t425, 6, 6, 10), 200 * block, d), 47);
    // Once raised, nothing more is analysed.
    std::vector<int16_t> tone = make(sound::busy, block, 0);
    d.calc_tone(to_str(tone));
    EXPECT_TRUE(d.disconnected());
    // clear rearms it with threshold 50 and repeat 5.
    d.clear();
    EXPECT_FALSE(d.disconnected());
    EXPECT_EQ(detect_block(cadence(sound::t425, 6, 6, 10), 200 * block, d), 83);
    // A high threshold makes the same tone silence.
    tone_detection deaf;
    deaf.set_parameters(1 << 30, 5);
    EXPECT_EQ(detect_block(cadence(sound::t425, 6, 6, 10), 200 * block, deaf), 0);
}

// 1000 samples classify one block and keep 360 for the next.
TEST_F(Tone, PartialBlocksCarryOver)
{
    tone_detection d;
    auto tone = make(sound::t425, 1000, 0);
    d.calc_tone(to_str(tone));
    std::vector<int32_t> first(d.powers(), d.powers() + 7);
    EXPECT_GT(first[2], 50);
    std::vector<int16_t> quiet(280, 0);
    d.calc_tone(to_str(quiet.data(), 279));
    EXPECT_EQ(std::vector<int32_t>(d.powers(), d.powers() + 7), first);
    d.calc_tone(to_str(quiet.data(), 1));
    EXPECT_NE(std::vector<int32_t>(d.powers(), d.powers() + 7), first);
    EXPECT_EQ(d.decode(), '2'); // 360 samples of 425 Hz, then silence
}
