#pragma once
// Call-progress tone detection: hears a far end's hang-up that shows only as
// a busy or reorder cadence, or as one steady tone, in the decoded audio a
// leg receives. Used under srv_run_mutex only.

#include <atomic>
#include <cstdint>

#include "foundation/str.h"

class tone_detection {
public:
    tone_detection();
    // Rearms the detector with threshold 50 and repeat 5.
    void clear();
    void set_parameters(int threshold, int repeat);
    // Feeds audio; classifies an 80 ms block each time 640 samples are there.
    void calc_tone(str const& samples);
    void calc_tone(int16_t const* samples, int n);
    // "s" silence, "0".."4" one of 350, 400, 425, 440, 450 Hz alone, "d"
    // 480 + 620 Hz, "n" anything else.
    char decode();
    void calc_power();
    bool disconnected() const { return detected; }

    int32_t const* powers() const { return power; }

private:
    void cadence_step(char c);

    int32_t samples[640];
    int count;
    int32_t power[7];
    char last_class;
    int run_length;
    int cadence_count;
    bool detected;
    int repeat;
    int threshold;
};

// Read once from "tone_gain" at the first use (again only while 0).
extern std::atomic<int> tone_gain_value;
