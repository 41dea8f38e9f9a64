#pragma once
// The integer Goertzel filters shared by the DTMF and the call-progress tone
// detectors. The filter states and the powers are 32-bit values; the
// products are formed in 64 bits, so that a loud tone over a long block (an
// 80 ms block near full scale) does not overflow where 32-bit products
// would. For every input whose 32-bit products do not overflow the results
// are the same.

#include <cstdint>

// Powers of the K frequencies whose coefficients are c (2 cos(2 pi f / 8000)
// times 32768) over n samples, all filters in one pass over the block.
template <int K> void goertzel_powers(int32_t const* x, int n, int32_t const (&c)[K], int32_t (&power)[K])
{
    int32_t s1[K] = {}, s2[K] = {};
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < K; ++k) {
            int32_t s = static_cast<int32_t>(((int64_t(s1[k] >> 8) * c[k]) >> 7) + x[i] - s2[k]);
            s2[k] = s1[k];
            s1[k] = s;
        }
    }
    for (int k = 0; k < K; ++k) {
        int64_t a = s1[k] >> 8, b = s2[k] >> 8;
        int64_t ab = (a * b) >> 15;
        power[k] = static_cast<int32_t>(((a * a) >> 15) + ((b * b) >> 15) - ((ab * c[k]) >> 15));
    }
}
