#include "media/dtmf.h"

#include <gtest/gtest.h>

#include "db/config.h"
#include "media/codec.h"
#include "tests/media/audio_test_support.h"

using namespace media_test;

namespace {

class Dtmf : public ::testing::Test {
protected:
    // The gain comes from its setting at the first use, as in the daemon.
    void SetUp() override
    {
        ctrl_write_setting(ctrl_settings::dtmf_gain, "512");
        dtmf_gain_value = 0;
    }
};

// Plays keys (RFC 4733 codes) at a usual line level (each tone about -9
// dBm0), `on` and `off` 10 ms frames each, after `lead` frames of silence.
std::vector<int16_t> play(std::vector<int> const& keys, int on, int off, int lead)
{
    static double const row[12] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941};
    static double const col[12] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1477};
    std::vector<int16_t> out(80 * lead, 0);
    for (int k : keys) {
        auto tone = dual(row[k], col[k], 5000, 80 * on);
        out.insert(out.end(), tone.begin(), tone.end());
        out.insert(out.end(), 80 * off, 0);
    }
    return out;
}

// The same with the synthesizer's own tones.
std::vector<int16_t> synthesize(std::vector<int> const& keys, int on, int off, int lead)
{
    dtmf_synthesizer synth;
    std::vector<int16_t> out(80 * lead, 0);
    int16_t frame[80];
    for (int k : keys) {
        synth.clear();
        for (int i = 0; i < on; ++i) {
            synth.get_samples(k, frame);
            out.insert(out.end(), frame, frame + 80);
        }
        out.insert(out.end(), 80 * off, 0);
    }
    return out;
}

str keys_only(str const& classes)
{
    str r;
    for (int i = 0; i < classes.length(); ++i)
        if (classes[i] != ' ' && classes[i] != '?')
            r += static_cast<char>(classes[i]);
    return r;
}

} // namespace

// Every key, synthesized and fed in packets of odd sizes, comes out as the
// right key sequence, directly and after u-law, A-law and G.726 coding.
TEST_F(Dtmf, SynthesizedKeysAreRecognised)
{
    std::vector<int> keys = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 5, 5};
    auto audio = play(keys, 8, 6, 5);
    for (int const* id : {&codec_linear, &codec_ulaw, &codec_alaw, &codec_g726, &codec_g722}) {
        codec tx, rx;
        dtmf_recognition r;
        for (size_t i = 0; i + 80 <= audio.size(); i += 80)
            r.calc_dtmf(rx.decode(*id, tx.encode(*id, to_str(audio.data() + i, 80)), true));
        EXPECT_EQ(keys_only(r.get_dtmf_nums()), str("123456789*0#55")) << *id;
    }
    // Packets that cut blocks anywhere: 37 samples at a time.
    dtmf_recognition r;
    for (size_t i = 0; i < audio.size(); i += 37)
        r.calc_dtmf(to_str(audio.data() + i, static_cast<int>(std::min<size_t>(37, audio.size() - i))));
    EXPECT_EQ(keys_only(r.get_dtmf_nums()), str("123456789*0#55"));
    EXPECT_TRUE(r.get_dtmf_nums().empty());
}

// The synthesizer's tones (peak 2000 a tone) sit at the edge of the
// default gain's silence level; with the gain setting doubled they are
// recognised key for key.
TEST(DtmfGain, SynthesizedTonesWithRaisedGain)
{
    ctrl_write_setting(ctrl_settings::dtmf_gain, "1024");
    dtmf_gain_value = 0;
    std::vector<int> keys = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto audio = synthesize(keys, 8, 6, 5);
    dtmf_recognition r;
    r.calc_dtmf(to_str(audio));
    EXPECT_EQ(keys_only(r.get_dtmf_nums()), str("0123456789*#"));
    EXPECT_EQ(dtmf_gain_value.load(), 1024);
}

TEST_F(Dtmf, KeyGridFromPureTones)
{
    double const rows[] = {697, 770, 852, 941};
    double const cols[] = {1209, 1336, 1477, 1633};
    char const grid[] = "123A456B789C*0#D";
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            dtmf_recognition r;
            r.calc_dtmf(to_str(dual(rows[i], cols[j], 3000, 160)));
            EXPECT_EQ(r.decode(), grid[4 * i + j]) << rows[i] << "+" << cols[j];
        }
    }
}

TEST_F(Dtmf, BlockClasses)
{
    struct row {
        char const* name;
        std::vector<int16_t> block;
        char expected;
    } const rows[] = {
        {"silence", std::vector<int16_t>(160, 0), ' '},
        {"fax calling tone", sine(1100, 4000, 160), 'F'},
        {"1100 Hz with a row", dual(1100, 770, 3000, 160), '?'},
        {"two rows", dual(697, 941, 3000, 160), '?'},
        {"two columns", dual(1209, 1477, 3000, 160), '?'},
        {"one row alone", sine(852, 4000, 160), '?'},
        {"too faint", dual(697, 1209, 3, 160), ' '},
    };
    for (auto const& r : rows) {
        dtmf_recognition d;
        d.calc_dtmf(to_str(r.block));
        EXPECT_EQ(d.get_current_tone(), '?') << r.name; // one block: history not settled
        EXPECT_EQ(d.count_history(r.expected), r.expected == '?' ? 3 : 1) << r.name;
    }
}

// A class is recorded once, when it has held for two blocks after another.
TEST_F(Dtmf, HistoryRules)
{
    auto key = [](int k, int blocks) { return play({k}, 2 * blocks, 0, 0); };
    std::vector<int16_t> silent_block(160, 0);

    dtmf_recognition r;
    r.calc_dtmf(to_str(std::vector<int16_t>(480, 0))); // settle on silence
    r.get_dtmf_nums();
    auto k5 = key(5, 3);
    r.calc_dtmf(to_str(k5.data(), 160));
    EXPECT_TRUE(r.get_dtmf_nums().empty());
    r.calc_dtmf(to_str(k5.data() + 160, 160));
    EXPECT_EQ(r.get_dtmf_nums(), str("5")); // at the second block
    EXPECT_EQ(r.get_current_tone(), '?');
    r.calc_dtmf(to_str(k5.data() + 320, 160));
    EXPECT_EQ(r.get_current_tone(), '5');
    EXPECT_TRUE(r.get_dtmf_nums().empty());
    r.calc_dtmf(to_str(std::vector<int16_t>(320, 0)));
    EXPECT_EQ(r.get_dtmf_nums(), str(" "));

    // One block of a key between silences gives no key.
    auto k7 = key(7, 1);
    r.calc_dtmf(to_str(k7));
    r.calc_dtmf(to_str(std::vector<int16_t>(320, 0)));
    EXPECT_EQ(r.get_dtmf_nums(), str(" "));

    // Same key twice across one silent block: twice; held long: once.
    auto k9 = key(9, 2);
    r.calc_dtmf(to_str(k9));
    r.calc_dtmf(to_str(silent_block));
    r.calc_dtmf(to_str(k9));
    auto held = key(9, 20);
    r.calc_dtmf(to_str(std::vector<int16_t>(480, 0)));
    r.calc_dtmf(to_str(held));
    EXPECT_EQ(keys_only(r.get_dtmf_nums()), str("999"));

    // 100 samples then 60: the block completes at the 60th.
    dtmf_recognition s;
    auto k1 = key(1, 4);
    s.calc_dtmf(to_str(k1.data(), 100));
    EXPECT_EQ(s.count_history('1'), 0);
    s.calc_dtmf(to_str(k1.data() + 100, 60));
    EXPECT_EQ(s.count_history('1'), 1);
    s.clear();
    EXPECT_EQ(s.count_history('?'), 3);
}

TEST_F(Dtmf, SynthesizerTones)
{
    dtmf_synthesizer a;
    str first = a.get_samples(11);
    str second = a.get_samples(11);
    ASSERT_EQ(first.length(), 160);
    // Continuous: the second call goes on where the first stopped, so 160
    // samples of 941 + 1477 Hz come out whole.
    auto both = from_str(first + second);
    tone_fit f1 = fit_tone(both, 941, 0), f2 = fit_tone(both, 1477, 0);
    EXPECT_NEAR(f1.amplitude, 2000, 60);
    EXPECT_NEAR(f2.amplitude, 2000, 60);

    // Key 12 and beyond: silence, state untouched.
    auto silent = from_str(a.get_samples(12));
    for (int16_t s : silent)
        EXPECT_EQ(s, 0);
    // ... and goes on after it as if it had not been asked: the third tone
    // frame equals a fresh synthesizer's third.
    dtmf_synthesizer b;
    b.get_samples(11);
    b.get_samples(11);
    EXPECT_EQ(a.get_samples(11), b.get_samples(11));

    // Switching keys restarts both tables.
    dtmf_synthesizer c;
    c.get_samples(1);
    EXPECT_EQ(c.get_samples(2), dtmf_synthesizer().get_samples(2));

    // No sample exceeds 3998 in magnitude.
    for (int k = 0; k < 12; ++k) {
        dtmf_synthesizer d;
        for (int i = 0; i < 100; ++i)
            for (int16_t s : from_str(d.get_samples(k)))
                EXPECT_LE(std::abs(s), 3998);
    }
}

// Keys near full scale are recognised like quiet ones: the filters do not
// overflow.
TEST_F(Dtmf, LoudKeys)
{
    double const rows[] = {697, 770, 852, 941};
    double const cols[] = {1209, 1336, 1477, 1633};
    char const grid[] = "123A456B789C*0#D";
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            dtmf_recognition r;
            r.calc_dtmf(to_str(dual(rows[i], cols[j], 16000, 160)));
            EXPECT_EQ(r.decode(), grid[4 * i + j]) << rows[i] << "+" << cols[j];
        }
    }
}
