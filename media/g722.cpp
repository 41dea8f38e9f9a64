#include "media/g722.h"

#include <cstring>

namespace {

inline int saturate(int v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return v;
}

// The transmit and receive quadrature mirror filter, half of its 24 taps.
int const qmf_coeffs[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

} // namespace

int const g722::encoder::q6[32] = {0, 35, 72, 110, 150, 190, 233, 276, 323, 370, 422, 473, 530, 587, 650, 714, 786, 858,
    940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0, 0};
int const g722::encoder::iln[32] = {0, 63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
    13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 0};
int const g722::encoder::ilp[32] = {0, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
    41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
int const g722::encoder::ihn[3] = {0, 1, 0};
int const g722::encoder::ihp[3] = {0, 3, 2};
int const g722::encoder::qm4[16] = {
    0, -20456, -12896, -8968, -6288, -4240, -2584, -1200, 20456, 12896, 8968, 6288, 4240, 2584, 1200, 0};
int const g722::encoder::qm2[4] = {-7408, -1616, 7408, 1616};
int const g722::encoder::wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
int const g722::encoder::rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
int const g722::encoder::wh[3] = {0, -214, 798};
int const g722::encoder::rh2[4] = {2, 1, 2, 1};
int const g722::encoder::ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714,
    2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

int const g722::decoder::qm6[64] = {-136, -136, -136, -136, -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360, -8576, -7856, -7192, -6576, -6000, -5456, -4944, -4464, -4008, -3576, -3168, -2776, -2400,
    -2032, -1688, -1360, -1040, -728, 24808, 21904, 19008, 16704, 14984, 13512, 12280, 11192, 10232, 9360, 8576, 7856,
    7192, 6576, 6000, 5456, 4944, 4464, 4008, 3576, 3168, 2776, 2400, 2032, 1688, 1360, 1040, 728, 432, 136, -432,
    -136};
int const g722::decoder::qm4[16] = {
    0, -20456, -12896, -8968, -6288, -4240, -2584, -1200, 20456, 12896, 8968, 6288, 4240, 2584, 1200, 0};
int const g722::decoder::qm2[4] = {-7408, -1616, 7408, 1616};
int const g722::decoder::wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
int const g722::decoder::rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
int const g722::decoder::wh[3] = {0, -214, 798};
int const g722::decoder::rh2[4] = {2, 1, 2, 1};
int const g722::decoder::ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714,
    2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

void g722::block4::reset() { std::memset(this, 0, sizeof *this); }

int g722::block4::process(int d0)
{
    // RECONS and PARREC
    d[0] = d0;
    r[0] = saturate(s + d0);
    p[0] = saturate(sz + d0);

    // UPPOL2
    int sg0 = p[0] >> 15, sg1 = p[1] >> 15, sg2 = p[2] >> 15;
    int wd1 = saturate(a[1] * 4);
    int wd2 = sg0 == sg1 ? -wd1 : wd1;
    if (wd2 > 32767)
        wd2 = 32767;
    int wd3 = (wd2 >> 7) + (sg0 == sg2 ? 128 : -128);
    wd3 += (a[2] * 32512) >> 15;
    if (wd3 > 12288)
        wd3 = 12288;
    else if (wd3 < -12288)
        wd3 = -12288;
    int ap2 = wd3;

    // UPPOL1
    wd1 = sg0 == sg1 ? 192 : -192;
    wd2 = (a[1] * 32640) >> 15;
    int ap1 = saturate(wd1 + wd2);
    wd3 = saturate(15360 - ap2);
    if (ap1 > wd3)
        ap1 = wd3;
    else if (ap1 < -wd3)
        ap1 = -wd3;

    // UPZERO
    wd1 = d0 == 0 ? 0 : 128;
    int sgd = d0 >> 15;
    int bp[7];
    for (int i = 1; i < 7; ++i) {
        wd2 = (d[i] >> 15) == sgd ? wd1 : -wd1;
        bp[i] = saturate(wd2 + ((b[i] * 32640) >> 15));
    }

    // DELAYA
    for (int i = 6; i > 0; --i) {
        d[i] = d[i - 1];
        b[i] = bp[i];
    }
    for (int i = 2; i > 0; --i) {
        r[i] = r[i - 1];
        p[i] = p[i - 1];
    }
    a[1] = ap1;
    a[2] = ap2;

    // FILTEP, FILTEZ, PREDIC
    int sp = saturate(((a[1] * saturate(r[1] + r[1])) >> 15) + ((a[2] * saturate(r[2] + r[2])) >> 15));
    int z = 0;
    for (int i = 6; i > 0; --i)
        z += (b[i] * saturate(d[i] + d[i])) >> 15;
    sz = saturate(z);
    s = saturate(sp + sz);
    return s;
}

void g722::encoder::reset()
{
    sl = sh = 0;
    detl = 32;
    deth = 8;
    nbl = nbh = 0;
    std::memset(x, 0, sizeof x);
    low.reset();
    high.reset();
}

namespace {

// LOGSCL/LOGSCH and SCALEL/SCALEH: the new scale-factor logarithm and step.
inline void scale(int& nb, int& det, int w, int limit, int shift, int const* ilb)
{
    nb = ((nb * 127) >> 7) + w;
    if (nb < 0)
        nb = 0;
    else if (nb > limit)
        nb = limit;
    int i = (nb >> 6) & 31;
    int k = shift - (nb >> 11);
    int v = k < 0 ? ilb[i] << -k : ilb[i] >> k;
    det = v << 2;
}

} // namespace

unsigned char g722::encoder::process(short first, short second)
{
    // Transmit QMF: the earlier sample enters first.
    std::memmove(x, x + 2, 22 * sizeof x[0]);
    x[22] = first;
    x[23] = second;
    int sumeven = 0, sumodd = 0;
    for (int i = 0; i < 12; ++i) {
        sumodd += x[2 * i] * qmf_coeffs[i];
        sumeven += x[2 * i + 1] * qmf_coeffs[11 - i];
    }
    int xlow = (sumeven + sumodd) >> 13;
    int xhigh = (sumeven - sumodd) >> 13;

    // Low band: SUBTRA, QUANTL, INVQAL, LOGSCL, SCALEL, block 4.
    int el = saturate(xlow - sl);
    int wd = el >= 0 ? el : -(el + 1);
    // The first level above the difference: the levels rise with i, so a
    // binary search over 1..30 finds what a scan would.
    int lo = 1, hi = 30;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (wd < ((q6[mid] * detl) >> 12))
            hi = mid;
        else
            lo = mid + 1;
    }
    int i = lo;
    int ilow = el < 0 ? iln[i] : ilp[i];
    int ril = ilow >> 2;
    int dlow = (detl * qm4[ril]) >> 15;
    scale(nbl, detl, wl[rl42[ril]], 18432, 8, ilb);
    sl = low.process(dlow);

    // High band: SUBTRA, QUANTH, INVQAH, LOGSCH, SCALEH, block 4.
    int eh = saturate(xhigh - sh);
    wd = eh >= 0 ? eh : -(eh + 1);
    int mih = wd >= ((564 * deth) >> 12) ? 2 : 1;
    int ihigh = eh < 0 ? ihn[mih] : ihp[mih];
    int dhigh = (deth * qm2[ihigh]) >> 15;
    scale(nbh, deth, wh[rh2[ihigh]], 22528, 10, ilb);
    sh = high.process(dhigh);

    return static_cast<unsigned char>(ihigh << 6 | ilow);
}

void g722::decoder::reset()
{
    detl = 32;
    deth = 8;
    nbl = nbh = 0;
    std::memset(xd, 0, sizeof xd);
    std::memset(xs, 0, sizeof xs);
    low.reset();
    high.reset();
}

int g722::decoder::process(int low_code, int high_code)
{
    // Low band: the 6-bit inverse quantiser for the output, the 4-bit one
    // for the predictor.
    int rlow = low.s + ((detl * qm6[low_code]) >> 15);
    if (rlow > 16383)
        rlow = 16383;
    else if (rlow < -16384)
        rlow = -16384;
    int ril = low_code >> 2;
    int dlow = (detl * qm4[ril]) >> 15;
    scale(nbl, detl, wl[rl42[ril]], 18432, 8, ilb);
    low.process(dlow);

    int dhigh = (deth * qm2[high_code]) >> 15;
    int rhigh = dhigh + high.s;
    if (rhigh > 16383)
        rhigh = 16383;
    else if (rhigh < -16384)
        rhigh = -16384;
    scale(nbh, deth, wh[rh2[high_code]], 22528, 10, ilb);
    high.process(dhigh);

    // Receive QMF: difference and sum of the bands into their delay lines.
    std::memmove(xd + 1, xd, 11 * sizeof xd[0]);
    std::memmove(xs + 1, xs, 11 * sizeof xs[0]);
    xd[0] = rlow - rhigh;
    xs[0] = rlow + rhigh;
    int xout1 = 0, xout2 = 0;
    for (int i = 0; i < 12; ++i) {
        xout2 += xd[i] * qmf_coeffs[i];
        xout1 += xs[i] * qmf_coeffs[11 - i];
    }
    int first = saturate(xout1 >> 12);
    int second = saturate(xout2 >> 12);
    return (first + second) / 2;
}

g722::g722() { reset(); }

void g722::reset()
{
    dec.reset();
    enc.reset();
    last_sample = 0;
}

void g722::encode(int count, short const* samples, unsigned char* out)
{
    for (int i = 0; i < count; ++i) {
        int x = samples[i] / 4;
        int mid = (last_sample + x) / 2;
        out[i] = enc.process(static_cast<short>(mid), static_cast<short>(x));
        last_sample = static_cast<short>(x);
    }
}

void g722::decode(int count, short* samples, unsigned char const* in)
{
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<short>(dec.process(in[i] & 63, in[i] >> 6) * 4);
}
