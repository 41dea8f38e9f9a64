#pragma once
// One G.726 ADPCM coder in the fixed-point form of the Recommendation, with
// uniform PCM in and out; used either as encoder or as decoder.

#include <cstdint>

class g726 {
public:
    // The code width in bits.
    enum rate : int32_t { rate_16 = 2, rate_24 = 3, rate_32 = 4, rate_40 = 5 };

    g726();
    void reset();
    void set_rate(rate r);
    // The low 16 bits as a signed sample; returns a code of `rate` bits.
    unsigned encode(unsigned sample);
    // The code's low `rate` bits; returns the 16-bit sample (14 bits times 4).
    int decode(unsigned code);
    // Same rate and same adaptive state: an encoder and a decoder of its
    // codes stay equal sample for sample.
    bool operator==(g726 const&) const = default;

private:
    int encode_decode(int value, bool encoding);

    // The units of the Recommendation; part 1 runs before the code is known,
    // part 2 after.
    int adaptive_quantizer(int d, int y) const;
    int inverse_adaptive_quantizer(int i, int y) const;
    int quantizer_scale_factor_adaptation1() const;
    void quantizer_scale_factor_adaptation2(int i, int y);
    int adaptation_speed_control1() const;
    void adaptation_speed_control2(int i, int y, int tr, int tdp);
    void adaptative_predictor_and_reconstructed_signal_calculator1(int& se, int& sez) const;
    int adaptative_predictor_and_reconstructed_signal_calculator2(int dq, int se, int sez, int tr);
    int tone_and_transition_detector1(int dq) const;
    void tone_and_transition_detector2(int tr, int tdp);
    static int difference_signal_computation(int sl, int se);
    static int output_limiting(int sr);

    int32_t rate_;
    int32_t a1, a2;
    int32_t ap;
    int32_t b1, b2, b3, b4, b5, b6;
    int32_t dml;
    int32_t dms;
    int32_t dq1, dq2, dq3, dq4, dq5, dq6;
    int32_t pk1, pk2;
    int32_t sr1, sr2;
    int32_t td;
    int32_t yl;
    int32_t yu;
    // The new a2 after LIMC and before TRIGB, for TONE.
    int32_t a2p_;
};
