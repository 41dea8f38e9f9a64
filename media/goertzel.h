#pragma once
// The integer Goertzel filter shared by the DTMF and the call-progress tone
// detectors. The filter state and the powers are 32-bit values; the products
// are formed in 64 bits, so that a loud tone over a long block (an 80 ms
// block near full scale) does not overflow where 32-bit products would. For
// every input whose 32-bit products do not overflow the results are the same.

#include <cstdint>

// Power of the frequency whose coefficient is c (2 cos(2 pi f / 8000) times
// 32768) over n samples.
inline int32_t goertzel_power(int32_t const* x, int n, int32_t c)
{
    int32_t s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        int32_t s = static_cast<int32_t>(((int64_t(s1 >> 8) * c) >> 7) + x[i] - s2);
        s2 = s1;
        s1 = s;
    }
    int64_t a = s1 >> 8, b = s2 >> 8;
    int64_t ab = (a * b) >> 15;
    return static_cast<int32_t>(((a * a) >> 15) + ((b * b) >> 15) - ((ab * c) >> 15));
}
