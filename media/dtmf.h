#pragma once
// DTMF carried as sound: the recogniser of keys (and of the fax calling
// tone) in received audio, and the synthesizer of key tones. Internal audio:
// 16-bit samples at 8000 Hz. Used under srv_run_mutex only.

#include <atomic>
#include <cstdint>

#include "foundation/str.h"

class dtmf_recognition {
public:
    dtmf_recognition();
    ~dtmf_recognition() = default;
    void clear();
    // Feeds audio; classifies a 20 ms block each time 160 samples are there.
    void calc_dtmf(str const& samples);
    void calc_dtmf(int16_t const* samples, int n);
    // The class of the full block: a key, "F" (1100 Hz), " " or "?".
    char decode();
    void calc_power();
    // The classes recorded so far, once each; empties them.
    str get_dtmf_nums();
    char get_current_tone() const;
    int count_history(char c) const;

    int32_t const* powers() const { return power; }

    // No power log while the keys of a code are typed: the powers tell the
    // key. Switched off, it stays quiet until a block of silence (or of the
    // fax tone) has passed, for the tone of the code's last key may still be
    // arriving (events become tone here) after the menu that ends the code
    // began.
    void hide_keys(bool on);

private:
    bool quiet = false;
    bool quiet_until_no_key = false;
    int32_t samples[160];
    int count;
    str digits;
    int32_t power[9];
    char history[3];
};

class dtmf_synthesizer {
public:
    dtmf_synthesizer() = default;
    // Restarts the tone's phase; the key stays.
    void clear();
    // 80 samples (160 bytes) of the tone of key 0..11 (RFC 4733 codes: 10
    // "*", 11 "#"); silence for any other key.
    str get_samples(int key);
    void get_samples(int key, int16_t* out);

private:
    int pos_low = 0;
    int pos_high = 0;
    int key = 0;
};

// Read once from "dtmf_gain" at the first use (again only while 0).
extern std::atomic<int> dtmf_gain_value;
