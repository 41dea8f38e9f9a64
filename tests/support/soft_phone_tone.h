#pragma once
// Tones for real soft phones: the tone a phone plays as its microphone, and
// the check that a phone heard a tone, told by its frequency in the
// recording the phone writes of what it hears.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "media/goertzel.h"
#include "tests/support/soft_phone.h"

namespace test_support {

// The caller sends 797 Hz, the called phone 1403 Hz: no DTMF or call-progress
// frequency, and apart enough to tell one from the other. Neither is back in
// phase after a whole number of samples from 40 to 120: a tone that is (800 Hz
// after 40) is predicted by GSM's long-term filter with a gain of one, so a
// decoder that missed the stream's first frames, as one does when the call
// is slow to connect, carries that error for as long as the tone lasts.
double const caller_hz = 797, callee_hz = 1403;

// The tone as a phone's microphone plays it, long enough for every wait.
inline std::vector<int16_t> tone(double hz, int rate)
{
    std::vector<int16_t> v(size_t(rate) * 30);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    return v;
}

// Whether a 20 ms block is the tone: loud enough, and the tone holds most
// of its energy (|X(f)|^2 of a pure tone over n samples is n/2 times its
// energy).
inline bool block_is_tone(int16_t const* x, int n, int32_t const (&c)[1])
{
    std::vector<int32_t> in(x, x + n);
    int32_t power[1];
    goertzel_powers<1>(in.data(), n, c, power);
    double energy = 0;
    for (int i = 0; i < n; i++)
        energy += double(x[i]) * x[i];
    // Below an RMS of 1000 (the tone is sent at 5657) it is no tone.
    if (energy < double(n) * 1e6)
        return false;
    // goertzel_powers gives |X(f)|^2 / 2^31.
    return 2 * double(power[0]) * 2147483648.0 / (double(n) * energy) > 0.7;
}

// How well a recording carries the tone: the most blocks of the tone within
// any 60 blocks (1.2 s) running.
struct tone_measure {
    int blocks = 0;
    int best = 0;
};

inline tone_measure measure(wav_samples const& w, double hz)
{
    tone_measure m;
    if (w.rate <= 0)
        return m;
    int const n = w.rate / 50;
    int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * hz / w.rate) * 32768))};
    std::vector<bool> good;
    for (size_t at = 0; at + size_t(n) <= w.samples.size(); at += size_t(n))
        good.push_back(block_is_tone(w.samples.data() + at, n, c));
    m.blocks = int(good.size());
    int window = 0;
    for (size_t i = 0; i < good.size(); i++) {
        window += good[i];
        if (i >= 60)
            window -= good[i - 60];
        m.best = std::max(m.best, window);
    }
    return m;
}

// The strongest frequency from 200 to 3500 Hz of the last 200 ms heard, for
// the message of a failure.
inline int loudest_hz(wav_samples const& w)
{
    if (w.rate <= 0 || w.samples.size() < size_t(w.rate))
        return 0;
    std::vector<int32_t> x(w.samples.end() - w.rate / 5, w.samples.end());
    int best = 0;
    int32_t most = -1;
    for (int f = 200; f <= 3500; f += 10) {
        int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * f / w.rate) * 32768))};
        int32_t p[1];
        goertzel_powers<1>(x.data(), int(x.size()), c, p);
        if (p[0] > most) {
            most = p[0];
            best = f;
        }
    }
    return best;
}

// The recording of what the phone heard, in its record directory.
inline std::string heard_file(std::string const& dir)
{
    std::error_code e;
    for (auto const& f : std::filesystem::directory_iterator(dir, e)) {
        std::string const name = f.path().filename();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
            return f.path();
    }
    return {};
}

// Waits until the phone has heard the tone at `hz` for 42 of 60 blocks
// running (70 % of 1.2 s: a loaded machine leaves gaps that the phone fills
// with silence, while a wrong or missing tone fails nearly every block),
// woken by the recording's growth; false at the deadline, with what was
// heard in `report`.
inline bool hears_tone(std::string const& dir, double hz, std::chrono::milliseconds timeout, std::string& report)
{
    int const in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY) < 0) {
        report = "no inotify on " + dir;
        if (in >= 0)
            close(in);
        return false;
    }
    auto const end = std::chrono::steady_clock::now() + timeout;
    size_t checked = 0;
    wav_samples w;
    tone_measure m;
    bool found = false;
    for (;;) {
        std::string const file = heard_file(dir);
        if (!file.empty() && std::filesystem::file_size(file) >= checked + 8000) {
            w = test_support::read_wav(file);
            checked = 44 + 2 * w.samples.size();
            m = measure(w, hz);
            if (m.best >= 42) {
                found = true;
                break;
            }
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p {in, POLLIN, 0};
        if (poll(&p, 1, int(left)) > 0) {
            char events[4096];
            while (read(in, events, sizeof events) > 0) { }
        }
    }
    close(in);
    report = dir + ": " + std::to_string(w.samples.size()) + " samples at " + std::to_string(w.rate) + " Hz, " +
        std::to_string(m.blocks) + " blocks, at most " + std::to_string(m.best) + " of 60 running of " +
        std::to_string(int(hz)) + " Hz; loudest lately " + std::to_string(loudest_hz(w)) + " Hz";
    return found;
}

} // namespace test_support
