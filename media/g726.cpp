#include "media/g726.h"

// The blocks work on plain signed values where the Recommendation keeps
// two's-complement and sign-magnitude bit fields; every value stays inside
// the width the Recommendation gives it, so the results are the same.
// Floating values (dq1..dq6, sr1, sr2): exponent in bits 6..9, mantissa in
// bits 0..5, and negative (1024 less) when the sign is set.

namespace {

struct rate_tables {
    int levels;      // decision levels of QUAN
    int const* quan; // QUAN's decision levels, log domain
    int const* dqln; // RECONST: log of the reconstruction level by code
    int const* w;    // FUNCTW, times 32
    int const* f;    // FUNCTF, times 512
};

int const quan_16[] = {261};
int const dqln_16[] = {116, 365, 365, 116};
int const w_16[] = {-704, 14048, 14048, -704};
int const f_16[] = {0, 0xE00, 0xE00, 0};

int const quan_24[] = {8, 218, 331};
int const dqln_24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
int const w_24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
int const f_24[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

int const quan_32[] = {-124, 80, 178, 246, 300, 349, 400};
int const dqln_32[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
int const w_32[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904, 35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
int const f_32[] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

int const quan_40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
int const dqln_40[] = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566, 566, 539, 514,
    488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
int const w_40[] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008, 8960, 11456, 14080, 16928, 22272,
    22272, 16928, 14080, 11456, 8960, 7008, 5728, 4512, 3200, 1856, 1312, 1280, 1248, 768, 448, 448};
int const f_40[] = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200, 0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00,
    0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0};

rate_tables const tables[4] = {
    {1, quan_16, dqln_16, w_16, f_16},
    {3, quan_24, dqln_24, w_24, f_24},
    {7, quan_32, dqln_32, w_32, f_32},
    {15, quan_40, dqln_40, w_40, f_40},
};

inline rate_tables const& table_of(int rate) { return tables[rate - 2]; }

// floor(log2(v)) + 1 for v > 0, 0 for 0: the exponent of the floating formats.
inline int exponent(int v) { return v > 0 ? 32 - __builtin_clz(static_cast<unsigned>(v)) : 0; }

// ---- the fixed-point blocks ----

inline int LIMA(int ap) { return ap >= 256 ? 64 : ap >> 2; }

inline int MIX(int al, int yu, int yl)
{
    int dif = yu - (yl >> 6);
    int prod = dif >= 0 ? (dif * al) >> 6 : -((-dif * al) >> 6);
    return (yl >> 6) + prod;
}

// An (16-bit coefficient) times SRn (floating): the product of the
// predictor, 16-bit.
inline int FMULT(int an, int srn)
{
    int q = an >> 2;
    int anmag = q >= 0 ? q : (-q) & 0x1FFF;
    int anexp = exponent(anmag);
    int anmant = anmag == 0 ? 32 : (anmag << 6) >> anexp;
    int srnexp = (srn >> 6) & 15;
    int srnmant = srn & 63;
    int wanexp = srnexp + anexp;
    int wanmant = (srnmant * anmant + 48) >> 4;
    int wanmag = wanexp <= 26 ? (wanmant << 7) >> (26 - wanexp) : ((wanmant << 7) << (wanexp - 26)) & 32767;
    return ((an < 0) != (srn < 0)) ? -wanmag : wanmag;
}

inline void ACCUM(int const (&wa)[2], int const (&wb)[6], int& se, int& sez)
{
    int sezi = wb[0] + wb[1] + wb[2] + wb[3] + wb[4] + wb[5];
    int sei = sezi + wa[1] + wa[0];
    sez = sezi >> 1;
    se = sei >> 1;
}

inline int SUBTA(int sl, int se) { return sl - se; }

// Log of the magnitude: 4-bit exponent, 7-bit mantissa.
inline int LOGARITHM(int d)
{
    int dqm = d < 0 ? -d : d;
    int e = exponent(dqm >> 1);
    return (e << 7) + (((dqm << 7) >> e) & 127);
}

inline int SUBTB(int dl, int y) { return dl - (y >> 2); }

inline int QUAN(int rate, int dln, bool negative)
{
    rate_tables const& t = table_of(rate);
    int i = 0;
    while (i < t.levels && dln >= t.quan[i])
        ++i;
    int top = (1 << rate) - 1;
    if (negative)
        return top - i;
    // The all-zero code is not sent where the smallest level is minus
    // infinity: the smallest positive difference goes out as "minus zero".
    if (i == 0 && t.dqln[0] == -2048)
        return top;
    return i;
}

inline int RECONST(int rate, int i) { return table_of(rate).dqln[i]; }

inline int ADDA(int dqln, int y) { return dqln + (y >> 2); }

// Magnitude of the quantised difference; the sign is kept by the caller.
inline int ANTILOGA(int dql)
{
    if (dql < 0)
        return 0;
    int dex = (dql >> 7) & 15;
    int dqt = 128 + (dql & 127);
    return (dqt << 7) >> (14 - dex);
}

inline int FILTD(int wi, int y) { return y + ((wi - y) >> 5); }
inline int FILTE(int yup, int yl) { return yl + yup + ((-yl) >> 6); }
inline int FUNCTW(int rate, int i) { return table_of(rate).w[i]; }

inline int LIMB(int yut)
{
    if (yut < 544)
        return 544;
    if (yut > 5120)
        return 5120;
    return yut;
}

inline int FILTA(int fi, int dms) { return dms + ((fi - dms) >> 5); }
inline int FILTB(int fi, int dml) { return dml + (((fi << 2) - dml) >> 7); }
inline int FILTC(int ax, int ap) { return ap + (((ax << 9) - ap) >> 4); }
inline int FUNCTF(int rate, int i) { return table_of(rate).f[i]; }

inline int SUBTC(int dms, int dml, int tdp, int y)
{
    int dif = (dms << 2) - dml;
    if (dif < 0)
        dif = -dif;
    return (y >= 1536 && dif < (dml >> 3) && tdp == 0) ? 0 : 1;
}

inline int TRIGA(int tr, int app) { return tr ? 256 : app; }

// Sum of the estimate and the signed difference.
inline int ADDB(int dq, bool dq_negative, int se) { return dq_negative ? se - dq : se + dq; }
inline int ADDC(int dq, bool dq_negative, int sez) { return dq_negative ? sez - dq : sez + dq; }

inline int mag_to_float(int mag, bool negative)
{
    int e = exponent(mag);
    int f = mag == 0 ? 32 : (e << 6) + ((mag << 6) >> e);
    return negative ? f - 1024 : f;
}

inline int FLOATA(int dqmag, bool negative) { return mag_to_float(dqmag, negative); }

inline int FLOATB(int sr)
{
    if (sr <= -32768)
        return mag_to_float(0, true);
    return sr < 0 ? mag_to_float(-sr, true) : mag_to_float(sr, false);
}

inline int XOR(bool dq_negative, int dqn) { return dq_negative != (dqn < 0) ? 1 : 0; }

inline int UPB(int rate, int u, int bn, int dqmag)
{
    int ulb = rate == 5 ? -(bn >> 9) : -(bn >> 8);
    int ugb = dqmag == 0 ? 0 : (u == 0 ? 128 : -128);
    return bn + ugb + ulb;
}

inline int TRIGB(int tr, int v) { return tr ? 0 : v; }

inline int UPA2(int pk0, int pk1, int pk2, int a1, int a2, bool sigpk)
{
    int uga2 = 0;
    if (!sigpk) {
        int fa1 = a1 < -8191 ? -8191 * 4 : a1 > 8191 ? 8191 * 4 : a1 * 4;
        int fa = (pk0 ^ pk1) ? fa1 : -fa1;
        uga2 = ((pk0 ^ pk2) ? -16384 : 16384) + fa;
        uga2 >>= 7;
    }
    return a2 + uga2 - (a2 >> 7);
}

inline int LIMC(int a2t)
{
    if (a2t > 12288)
        return 12288;
    if (a2t < -12288)
        return -12288;
    return a2t;
}

inline int UPA1(int pk0, int pk1, int a1, bool sigpk)
{
    int uga1 = sigpk ? 0 : ((pk0 ^ pk1) ? -192 : 192);
    return a1 + uga1 - (a1 >> 8);
}

inline int LIMD(int a1t, int a2p)
{
    int a1ul = 15360 - a2p;
    if (a1t > a1ul)
        return a1ul;
    if (a1t < -a1ul)
        return -a1ul;
    return a1t;
}

inline int TONE(int a2p) { return a2p < -11776 ? 1 : 0; }

inline int TRANS(int td, int yl, int dqmag)
{
    int ylint = yl >> 15;
    int ylfrac = (yl >> 10) & 31;
    int thr1 = (32 + ylfrac) << ylint;
    int thr2 = ylint > 9 ? 31 << 10 : thr1;
    int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    return td == 1 && dqmag > dqthr ? 1 : 0;
}

inline int LIMO(int sr)
{
    if (sr > 8191)
        return 8191;
    if (sr < -8192)
        return -8192;
    return sr;
}

} // namespace

g726::g726()
{
    reset();
    set_rate(rate_32);
}

void g726::reset()
{
    a1 = a2 = 0;
    ap = 0;
    b1 = b2 = b3 = b4 = b5 = b6 = 0;
    dml = dms = 0;
    dq1 = dq2 = dq3 = dq4 = dq5 = dq6 = 32;
    pk1 = pk2 = 0;
    sr1 = sr2 = 32;
    td = 0;
    yl = 34816;
    yu = 544;
    a2p_ = 0;
}

void g726::set_rate(rate r) { rate_ = r; }

unsigned g726::encode(unsigned sample)
{
    int s = static_cast<int16_t>(sample & 0xFFFF);
    return static_cast<unsigned>(encode_decode(s >> 2, true));
}

int g726::decode(unsigned code) { return encode_decode(static_cast<int>(code & ((1u << rate_) - 1)), false) * 4; }

int g726::adaptation_speed_control1() const { return LIMA(ap); }

int g726::quantizer_scale_factor_adaptation1() const { return MIX(adaptation_speed_control1(), yu, yl); }

void g726::adaptative_predictor_and_reconstructed_signal_calculator1(int& se, int& sez) const
{
    int const wa[2] = {FMULT(a1, sr1), FMULT(a2, sr2)};
    int const wb[6] = {FMULT(b1, dq1), FMULT(b2, dq2), FMULT(b3, dq3), FMULT(b4, dq4), FMULT(b5, dq5), FMULT(b6, dq6)};
    ACCUM(wa, wb, se, sez);
}

int g726::difference_signal_computation(int sl, int se) { return SUBTA(sl, se); }

int g726::adaptive_quantizer(int d, int y) const { return QUAN(rate_, SUBTB(LOGARITHM(d), y), d < 0); }

// The magnitude of dq; its sign is the code's top bit, kept by the caller
// (so that a negative zero stays negative, as in sign-magnitude form).
int g726::inverse_adaptive_quantizer(int i, int y) const { return ANTILOGA(ADDA(RECONST(rate_, i), y)); }

int g726::tone_and_transition_detector1(int dqmag) const { return TRANS(td, yl, dqmag); }

int g726::output_limiting(int sr) { return LIMO(sr); }

void g726::tone_and_transition_detector2(int tr, int tdp) { td = TRIGB(tr, tdp); }

void g726::adaptation_speed_control2(int i, int y, int tr, int tdp)
{
    int fi = FUNCTF(rate_, i);
    dms = FILTA(fi, dms);
    dml = FILTB(fi, dml);
    ap = TRIGA(tr, FILTC(SUBTC(dms, dml, tdp, y), ap));
}

void g726::quantizer_scale_factor_adaptation2(int i, int y)
{
    yu = LIMB(FILTD(FUNCTW(rate_, i), y));
    yl = FILTE(yu, yl);
}

int g726::encode_decode(int value, bool encoding)
{
    int y = quantizer_scale_factor_adaptation1();
    int se, sez;
    adaptative_predictor_and_reconstructed_signal_calculator1(se, sez);
    int i = encoding ? adaptive_quantizer(difference_signal_computation(value, se), y) : value;
    bool dq_negative = (i >> (rate_ - 1)) & 1;
    int dqmag = inverse_adaptive_quantizer(i, y);
    int tr = tone_and_transition_detector1(dqmag);

    // Predictor, part 2.
    int sr = ADDB(dqmag, dq_negative, se);
    int dqsez = ADDC(dqmag, dq_negative, sez);
    int pk0 = dqsez < 0 ? 1 : 0;
    bool sigpk = dqsez == 0;
    sr2 = sr1;
    sr1 = FLOATB(sr);
    b1 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq1), b1, dqmag));
    b2 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq2), b2, dqmag));
    b3 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq3), b3, dqmag));
    b4 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq4), b4, dqmag));
    b5 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq5), b5, dqmag));
    b6 = TRIGB(tr, UPB(rate_, XOR(dq_negative, dq6), b6, dqmag));
    a2p_ = LIMC(UPA2(pk0, pk1, pk2, a1, a2, sigpk));
    a1 = TRIGB(tr, LIMD(UPA1(pk0, pk1, a1, sigpk), a2p_));
    a2 = TRIGB(tr, a2p_);
    dq6 = dq5;
    dq5 = dq4;
    dq4 = dq3;
    dq3 = dq2;
    dq2 = dq1;
    dq1 = FLOATA(dqmag, dq_negative);
    pk2 = pk1;
    pk1 = pk0;

    int tdp = TONE(a2p_);
    tone_and_transition_detector2(tr, tdp);
    adaptation_speed_control2(i, y, tr, tdp);
    quantizer_scale_factor_adaptation2(i, y);
    return encoding ? i : output_limiting(sr);
}
