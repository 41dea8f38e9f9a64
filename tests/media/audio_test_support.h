#pragma once
// Test signals and their measurement for the media tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/str.h"

// gtest shows a str as its text.
inline void PrintTo(str const& s, std::ostream* os) { *os << '"' << std::string(s.cbuffer(), s.length()) << '"'; }

namespace media_test {

inline std::vector<int16_t> sine(double hz, double amplitude, int n, double phase = 0)
{
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000 + phase)));
    return v;
}

// Sum of sines (a DTMF key or a dual call-progress tone).
inline std::vector<int16_t> dual(double f1, double f2, double amplitude, int n)
{
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(
            std::lround(amplitude * (std::sin(2 * M_PI * f1 * i / 8000) + std::sin(2 * M_PI * f2 * i / 8000))));
    return v;
}

inline str to_str(int16_t const* p, int n) { return str(reinterpret_cast<unsigned char const*>(p), 2 * n); }
inline str to_str(std::vector<int16_t> const& v) { return to_str(v.data(), static_cast<int>(v.size())); }

inline std::vector<int16_t> from_str(str const& s)
{
    std::vector<int16_t> v(s.length() / 2);
    if (!v.empty())
        std::memcpy(v.data(), s.bytes(), 2 * v.size());
    return v;
}

// The tone at `hz` fitted to out[from..] (amplitude and phase: a coder's
// delay and phase shift are no noise); SINAD in dB of the fit against the
// rest, and the fitted amplitude.
struct tone_fit {
    double sinad_db;
    double amplitude;
};

inline tone_fit fit_tone(std::vector<int16_t> const& out, double hz, int from)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < out.size(); ++i) {
        double s = std::sin(2 * M_PI * hz * i / 8000), c = std::cos(2 * M_PI * hz * i / 8000);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += out[i] * s;
        yc += out[i] * c;
    }
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double sig = 0, err = 0;
    for (size_t i = from; i < out.size(); ++i) {
        double f = a * std::sin(2 * M_PI * hz * i / 8000) + b * std::cos(2 * M_PI * hz * i / 8000);
        sig += f * f;
        err += (out[i] - f) * (out[i] - f);
    }
    return {err <= 0 ? 200 : 10 * std::log10(sig / err), std::sqrt(a * a + b * b)};
}

} // namespace media_test
