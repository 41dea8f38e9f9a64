// RTP payloads from outside through the transcoder's decoders, and the
// decoded audio through the DTMF and tone detectors. The first byte picks
// the codec id, the second whether GSM hands out everything. Property: each
// decoder gives exactly the samples its frame rules allow, in range.

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "media/codec.h"
#include "media/dtmf.h"
#include "media/tone.h"

namespace {

void expect_samples(str const& out, int step_of_4, char const* what)
{
    int n = out.length() / 2;
    unsigned char const* p = out.bytes();
    for (int i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, p + 2 * i, 2);
        if (step_of_4)
            fuzz_expect(s % 4 == 0 && s <= 32764, what, out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    dtmf_gain_value = 512;
    tone_gain_value = 256;
    int id = data[0] % 12;
    bool all = data[1] & 1;
    str payload(data + 2, static_cast<int>(size - 2));
    int n = payload.length();
    codec c;
    str out = c.decode(id, payload, all);
    int len = out.length();
    if (id == codec_linear) {
        fuzz_expect(out == payload, "l16 is passed through", payload, out);
    } else if (id == codec_cn) {
        fuzz_expect(len == 0, "cn decodes to nothing", payload, out);
    } else if (id == codec_g726) {
        fuzz_expect(len == 4 * n, "g726: two samples a byte", payload, out);
        expect_samples(out, true, "g726: 14 bits times 4");
    } else if (id == codec_g722) {
        fuzz_expect(len == 2 * n, "g722: one sample a byte", payload, out);
        expect_samples(out, true, "g722: 14 bits times 4");
    } else if (id == codec_g729) {
        fuzz_expect(len == n / 10 * frame_bytes, "g729: whole frames only", payload, out);
    } else if (id == codec_gsm) {
        int decoded = n % 33 == 0 ? n / 33 * 320 : n / 65 * 640;
        int want = all || decoded < frame_bytes ? decoded : frame_bytes;
        fuzz_expect(len == want, "gsm: whole frames, 10 ms unless all", payload, out);
    } else {
        fuzz_expect(len == 2 * n, "u-law: one sample a byte", payload, out);
    }
    dtmf_recognition r;
    r.calc_dtmf(out);
    str keys = r.get_dtmf_nums();
    fuzz_expect(keys.length() <= len / 320 + 1, "at most one class a block", out, keys);
    tone_detection t;
    t.calc_tone(out);
    // Coding the audio again gives the codec's frame sizes.
    str again = c.encode(id, out);
    if (id == codec_g726)
        fuzz_expect(again.length() == (len / 2 + 1) / 2, "g726: a byte per two samples", out, again);
    return 0;
}
