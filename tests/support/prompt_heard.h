#pragma once
// Whether a phone heard a prompt: the loudest fifth of a second of the
// prompt file's first second and a half (or all of it), searched in what
// the phone heard by normalised correlation. The search goes on where it
// stopped, so that it can be asked after every packet while the phone
// listens in real time.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"

namespace test_support {

struct prompt_heard {
    static constexpr size_t window = 1600;
    std::vector<int16_t> pattern;
    double energy = 0;
    size_t searched = 0;
    double best = 0;

    // The prompt of audio_en (or "audio_moh/...") of the build's prompts;
    // its loudest part is looked for in the first `head` samples.
    explicit prompt_heard(std::string const& prompt, size_t head = 12000)
    {
        std::string const path =
            prompts_dir() + "/" + (prompt.find('/') == std::string::npos ? "audio_en/" + prompt : prompt);
        auto const file = read_wav(path);
        head = std::min(file.samples.size(), head);
        size_t best_at = 0;
        for (size_t at = 0; at + window <= head; at += 200) {
            double e = 0;
            for (size_t i = 0; i < window; i++)
                e += double(file.samples[at + i]) * file.samples[at + i];
            if (e > energy) {
                energy = e;
                best_at = at;
            }
        }
        if (energy > 0)
            pattern.assign(file.samples.begin() + long(best_at), file.samples.begin() + long(best_at + window));
    }

    // The samples heard since the search began (it starts again when they
    // were cleared); true once the prompt's correlation reached the bar.
    bool in(std::vector<int16_t> const& heard, double bar = 0.8)
    {
        if (searched > heard.size())
            searched = 0;
        for (; !pattern.empty() && searched + window <= heard.size(); searched++) {
            double xy = 0, yy = 0;
            for (size_t i = 0; i < window; i++) {
                xy += double(pattern[i]) * heard[searched + i];
                yy += double(heard[searched + i]) * heard[searched + i];
            }
            if (yy > 0)
                best = std::max(best, xy / std::sqrt(energy * yy));
            if (best >= bar)
                return true;
        }
        return best >= bar;
    }
};

} // namespace test_support
