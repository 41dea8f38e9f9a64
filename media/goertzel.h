#pragma once
// The integer Goertzel filter shared by the DTMF and the call-progress tone
// detectors. Signed 32-bit arithmetic as the detectors' thresholds assume:
// products wrap as they do in 32 bits (defined here through unsigned
// multiplication) instead of being undefined.

#include <cstdint>

inline int32_t mul32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Power of the frequency whose coefficient is c (2 cos(2 pi f / 8000) times
// 32768) over n samples.
inline int32_t goertzel_power(int32_t const* x, int n, int32_t c)
{
    int32_t s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        int32_t s = static_cast<int32_t>(
            static_cast<uint32_t>(mul32(s1 >> 8, c) >> 7) + static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(s2));
        s2 = s1;
        s1 = s;
    }
    int32_t a = s1 >> 8, b = s2 >> 8;
    return static_cast<int32_t>(static_cast<uint32_t>(mul32(a, a) >> 15) + static_cast<uint32_t>(mul32(b, b) >> 15) -
        static_cast<uint32_t>(mul32(mul32(a, b) >> 15, c) >> 15));
}
