#pragma once
// G.722 at 64 kbit/s (6-bit low band, 2-bit high band) for 8000 Hz internal
// audio: each 8 kHz sample becomes one G.722 octet and each octet one sample.

class g722 {
public:
    // The adaptive predictor of a band (block 4 of the Recommendation).
    struct block4 {
        int a[3]; // pole coefficients (a[1], a[2])
        int b[7]; // zero coefficients (b[1]..b[6])
        int d[7]; // quantised differences, d[0] the newest
        int p[3]; // partial reconstructed signals
        int r[3]; // reconstructed signals
        int sz;   // zero-section estimate
        int s;    // signal estimate
        void reset();
        int process(int d0);
    };
    struct block4l : block4 { };
    struct block4h : block4 { };

    struct encoder {
        int sl, sh;     // signal estimates
        int detl, deth; // step sizes
        int nbl, nbh;   // scale-factor logarithms
        int x[24];      // transmit QMF delay line
        block4l low;
        block4h high;
        void reset();
        // Two consecutive 16 kHz samples (14 bits), the earlier first.
        unsigned char process(short first, short second);

        static int const q6[32], iln[32], ilp[32], ihn[3], ihp[3], qm4[16], qm2[4], wl[8], rl42[16], wh[3], rh2[4],
            ilb[32];
    };
    struct decoder {
        int detl, deth;
        int nbl, nbh;
        int xd[12], xs[12]; // receive QMF delay lines
        block4l low;
        block4h high;
        void reset();
        // One 14-bit sample: the mean of the two 16 kHz outputs.
        int process(int low_code, int high_code);

        static int const qm6[64], qm4[16], qm2[4], wl[8], rl42[16], wh[3], rh2[4], ilb[32];
    };

    g722();
    // A new call starts from the reset state.
    void reset();
    void encode(int count, short const* samples, unsigned char* out);
    void decode(int count, short* samples, unsigned char const* in);

private:
    decoder dec;
    encoder enc;
    short last_sample;
};
