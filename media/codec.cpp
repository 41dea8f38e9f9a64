#include "media/codec.h"

#include <atomic>
#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
}

#include "foundation/trace.h"


// ---- G.711 ----

namespace {

// u-law code of a 14-bit sample: magnitude clipped at 8159 and biased by 33;
// segment and step with the seven bits inverted, top bit set for >= 0.
constexpr unsigned char ulaw_of(int v)
{
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > 8159)
        v = 8159;
    v += 33;
    int seg = 0;
    while (seg < 8 && v > (0x40 << seg) - 1)
        ++seg;
    if (seg >= 8)
        return static_cast<unsigned char>(0x7F ^ mask);
    return static_cast<unsigned char>(((seg << 4) | ((v >> (seg + 1)) & 0xF)) ^ mask);
}

constexpr int16_t linear_of_ulaw(int u)
{
    u = ~u & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// A-law code of a 16-bit sample (13 significant bits).
constexpr unsigned char alaw_of(int v)
{
    v >>= 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v > (0x20 << seg) - 1)
        ++seg;
    if (seg >= 8)
        return static_cast<unsigned char>(0x7F ^ mask);
    int a = seg << 4;
    a |= seg < 2 ? (v >> 1) & 0xF : (v >> seg) & 0xF;
    return static_cast<unsigned char>(a ^ mask);
}

constexpr int linear_of_alaw(int a)
{
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

constexpr std::array<unsigned char, 16384> make_linear2ulaw()
{
    std::array<unsigned char, 16384> t {};
    for (int i = 0; i < 16384; ++i)
        t[i] = ulaw_of(i - 8192);
    return t;
}

constexpr std::array<int16_t, 256> make_ulaw2linear()
{
    std::array<int16_t, 256> t {};
    for (int i = 0; i < 256; ++i)
        t[i] = linear_of_ulaw(i);
    return t;
}

constexpr int distance(int a, int b) { return a > b ? a - b : b - a; }

// Codes of one sign in order of magnitude: index 0 is the quietest.
constexpr int alaw_index(int a) { return (a ^ 0x55) & 0x7F; }
constexpr int alaw_code(int sign, int index) { return (sign | index) ^ 0x55; }
constexpr int ulaw_index(int u) { return ~u & 0x7F; }
constexpr int ulaw_code(int sign, int index) { return ~(index | (sign ^ 0x80)) & 0xFF; }

// u-law to A-law: the A-law code of the same sign whose level is nearest to
// the u-law code's (the code the A-law encoder picks, or a neighbour of it);
// of two as near, the quieter.
constexpr std::array<unsigned char, 256> make_ulaw2alaw()
{
    std::array<unsigned char, 256> t {};
    for (int u = 0; u < 256; ++u) {
        int lu = linear_of_ulaw(u);
        int sign = u & 0x80;
        int first = alaw_code(sign, alaw_index(alaw_of(lu)));
        int best = -1;
        for (int d = -1; d <= 1; ++d) {
            int k = alaw_index(first) + d;
            if (k < 0 || k > 127)
                continue;
            int a = alaw_code(sign, k);
            if (best < 0 || distance(linear_of_alaw(a), lu) < distance(linear_of_alaw(best), lu))
                best = a;
        }
        t[u] = static_cast<unsigned char>(best);
    }
    return t;
}

// A-law to u-law: of the u-law codes near the A-law level that convert back
// to this A-law code, the one nearest in level, so that A-law through u-law
// and back keeps the code wherever the u-law steps allow.
constexpr std::array<unsigned char, 256> make_alaw2ulaw()
{
    std::array<unsigned char, 256> back = make_ulaw2alaw();
    std::array<unsigned char, 256> t {};
    for (int a = 0; a < 256; ++a) {
        int la = linear_of_alaw(a);
        int first = ulaw_of(la / 4);
        int sign = first & 0x80;
        int best = -1;
        for (int d = -3; d <= 3; ++d) {
            int k = ulaw_index(first) + d;
            if (k < 0 || k > 127)
                continue;
            int u = ulaw_code(sign, k);
            if (back[u] != a)
                continue;
            if (best < 0 || distance(linear_of_ulaw(u), la) < distance(linear_of_ulaw(best), la))
                best = u;
        }
        t[a] = static_cast<unsigned char>(best < 0 ? first : best);
    }
    return t;
}

} // namespace

constexpr std::array<unsigned char, 16384> linear2ulaw = make_linear2ulaw();
constexpr std::array<int16_t, 256> ulaw2linear = make_ulaw2linear();
constexpr std::array<unsigned char, 256> loc_aud_ulaw2alaw = make_ulaw2alaw();
constexpr std::array<unsigned char, 256> loc_aud_alaw2ulaw = make_alaw2ulaw();

static_assert(linear2ulaw[8192] == 0xFF && linear2ulaw[16383] == 0x80 && linear2ulaw[0] == 0x00);
static_assert(ulaw2linear[0x80] == 32124 && ulaw2linear[0x00] == -32124 && ulaw2linear[0x7F] == 0);
static_assert(loc_aud_ulaw2alaw[0xFF] == 0xD5 && loc_aud_ulaw2alaw[0x80] == 0xAA);

namespace {

inline int16_t sample_at(unsigned char const* p, int i)
{
    int16_t s;
    std::memcpy(&s, p + 2 * i, 2);
    return s;
}

inline void put_sample(unsigned char* p, int i, int16_t s) { std::memcpy(p + 2 * i, &s, 2); }

} // namespace

str codec::encode_ulaw(str const& samples)
{
    int n = samples.length() / 2;
    str out;
    if (n == 0)
        return out;
    unsigned char const* p = samples.bytes();
    unsigned char* o = out.writable(n);
    for (int i = 0; i < n; ++i)
        o[i] = linear2ulaw[sample_at(p, i) / 4 + 8192];
    return out;
}

str codec::decode_ulaw(str const& codes)
{
    int n = codes.length();
    str out;
    if (n == 0)
        return out;
    unsigned char const* p = codes.bytes();
    unsigned char* o = out.writable(2 * n);
    for (int i = 0; i < n; ++i)
        put_sample(o, i, ulaw2linear[p[i]]);
    return out;
}

namespace {

str convert(str const& codes, std::array<unsigned char, 256> const& table)
{
    int n = codes.length();
    str out;
    if (n == 0)
        return out;
    unsigned char const* p = codes.bytes();
    unsigned char* o = out.writable(n);
    for (int i = 0; i < n; ++i)
        o[i] = table[p[i]];
    return out;
}

} // namespace

str codec::convert_ulaw_to_alaw(str const& codes) { return convert(codes, loc_aud_ulaw2alaw); }
str codec::convert_alaw_to_ulaw(str const& codes) { return convert(codes, loc_aud_alaw2ulaw); }

// ---- byte order ----

bool codec::check_representation = false;
bool codec::need_swap = false;

void codec::check_rep()
{
    unsigned char const b[2] = {1, 2};
    uint16_t v;
    std::memcpy(&v, b, 2);
    need_swap = v != 513;
    check_representation = true;
}

str codec::swap_short(str const& s)
{
    int n = s.length() / 2;
    str out;
    if (n == 0)
        return out;
    unsigned char const* p = s.bytes();
    unsigned char* o = out.writable(2 * n);
    for (int i = 0; i < n; ++i) {
        o[2 * i] = p[2 * i + 1];
        o[2 * i + 1] = p[2 * i];
    }
    return out;
}

str codec::file_to_short(str const& s)
{
    if (!check_representation)
        check_rep();
    return need_swap ? swap_short(s) : s;
}

str codec::short_to_file(str const& s)
{
    if (!check_representation)
        check_rep();
    return need_swap ? swap_short(s) : s;
}

// ---- the transcoder ----

bool codec::valid_media_type(int id)
{
    return id == codec_ulaw || id == codec_alaw || id == codec_gsm || id == codec_linear || id == codec_g726 ||
        id == codec_g722 || id == codec_g729;
}

codec::codec()
    : gsm_dec(nullptr)
    , gsm_enc(nullptr)
    , g729_enc(nullptr)
    , g729_dec(nullptr)
{
    g726_enc.set_rate(g726::rate_32);
    g726_dec.set_rate(g726::rate_32);
    clear();
}

codec::codec(codec const&)
    : codec()
{
}

codec::~codec() { release_coders(); }

void codec::release_coders()
{
    if (gsm_dec)
        gsm_destroy(gsm_dec);
    if (gsm_enc)
        gsm_destroy(gsm_enc);
    if (g729_enc)
        closeBcg729EncoderChannel(g729_enc);
    if (g729_dec)
        closeBcg729DecoderChannel(g729_dec);
    gsm_dec = gsm_enc = nullptr;
    g729_enc = nullptr;
    g729_dec = nullptr;
}

// The GSM and G.729A states are made when a call first codes with them: a
// slot whose calls never do (most of the 512, all of them at start-up) keeps
// none, and the libraries' blocks are fresh either way.
void codec::clear()
{
    release_coders();
    g726_enc.reset();
    g726_dec.reset();
    g722_codec.reset();
}

void codec::marker(int codec_id)
{
    if (codec_id == codec_gsm && gsm_enc) {
        gsm_destroy(gsm_enc);
        gsm_enc = nullptr;
    } else if (codec_id == codec_g729 && g729_enc) {
        closeBcg729EncoderChannel(g729_enc);
        g729_enc = nullptr;
    }
}

str codec::encode(int codec_id, str const& samples)
{
    str out;
    if (codec_id == codec_g722) {
        int n = samples.length() / 2;
        if (n == 0)
            return out;
        unsigned char const* p = samples.bytes();
        unsigned char* o = out.writable(n);
        int16_t buf[frame_samples];
        for (int done = 0; done < n; done += frame_samples) {
            int k = n - done < frame_samples ? n - done : frame_samples;
            std::memcpy(buf, p + 2 * done, 2 * k);
            g722_codec.encode(k, buf, o + done);
        }
        return out;
    }
    if (codec_id == codec_gsm) {
        unsigned char const* p;
        int n;
        str joined;
        if (gsm_in.empty()) {
            p = samples.bytes();
            n = samples.length();
        } else {
            gsm_in += samples;
            joined = gsm_in;
            p = joined.bytes();
            n = joined.length();
        }
        int frames = n / 320;
        if (frames > 0) {
            unsigned char* o = out.writable(frames * 33);
            gsm_signal buf[160];
            if (!gsm_enc)
                gsm_enc = gsm_create();
            for (int i = 0; i < frames; ++i) {
                std::memcpy(buf, p + 320 * i, 320);
                gsm_encode(gsm_enc, buf, o + 33 * i);
            }
        }
        if (joined.empty())
            gsm_in = str(p + 320 * frames, n - 320 * frames);
        else
            gsm_in = joined.substr(320 * frames);
        return out;
    }
    gsm_in.clear();
    if (codec_id == codec_linear)
        return samples;
    if (codec_id == codec_cn)
        return out;
    if (codec_id == codec_alaw) {
        int n = samples.length() / 2;
        if (n == 0)
            return out;
        unsigned char const* p = samples.bytes();
        unsigned char* o = out.writable(n);
        for (int i = 0; i < n; ++i)
            o[i] = loc_aud_ulaw2alaw[linear2ulaw[sample_at(p, i) / 4 + 8192]];
        return out;
    }
    if (codec_id == codec_g729) {
        int frames = samples.length() / frame_bytes;
        if (frames == 0)
            return out;
        unsigned char const* p = samples.bytes();
        unsigned char* o = out.writable(frames * 10);
        int16_t buf[frame_samples];
        if (!g729_enc)
            g729_enc = initBcg729EncoderChannel(0);
        for (int i = 0; i < frames; ++i) {
            std::memcpy(buf, p + frame_bytes * i, frame_bytes);
            uint8_t len = 0;
            bcg729Encoder(g729_enc, buf, o + 10 * i, &len);
        }
        return out;
    }
    if (codec_id == codec_g726) {
        int n = samples.length() / 2;
        if (n == 0)
            return out;
        unsigned char const* p = samples.bytes();
        unsigned char* o = out.writable((n + 1) / 2);
        for (int i = 0; i + 1 < n; i += 2) {
            unsigned lo = g726_enc.encode(static_cast<uint16_t>(sample_at(p, i)));
            unsigned hi = g726_enc.encode(static_cast<uint16_t>(sample_at(p, i + 1)));
            o[i / 2] = static_cast<unsigned char>(lo | hi << 4);
        }
        // A lone last sample fills the low half; the high half codes silence.
        if (n & 1) {
            unsigned lo = g726_enc.encode(static_cast<uint16_t>(sample_at(p, n - 1)));
            unsigned hi = g726_enc.encode(0);
            o[n / 2] = static_cast<unsigned char>(lo | hi << 4);
        }
        return out;
    }
    return encode_ulaw(samples);
}

str codec::decode(int codec_id, str const& payload, bool all)
{
    str out;
    int n = payload.length();
    unsigned char const* p = payload.bytes();
    if (codec_id == codec_gsm) {
        if (n > 0) {
            gsm_signal buf[160];
            if (!gsm_dec)
                gsm_dec = gsm_create();
            if (n % 33 == 0) {
                int frames = n / 33;
                gsm_out.clear();
                unsigned char* o = gsm_out.writable(frames * 320);
                for (int i = 0; i < frames; ++i) {
                    if (gsm_decode(gsm_dec, const_cast<gsm_byte*>(p + 33 * i), buf) < 0)
                        std::memset(buf, 0, sizeof buf);
                    std::memcpy(o + 320 * i, buf, 320);
                }
            } else {
                int frames = n / 65;
                gsm_out.clear();
                unsigned char* o = gsm_out.writable(frames * 640);
                int on = 1;
                gsm_option(gsm_dec, GSM_OPT_WAV49, &on);
                for (int i = 0; i < frames; ++i) {
                    for (int half = 0; half < 2; ++half) {
                        if (gsm_decode(gsm_dec, const_cast<gsm_byte*>(p + 65 * i + 33 * half), buf) < 0)
                            std::memset(buf, 0, sizeof buf);
                        std::memcpy(o + 640 * i + 320 * half, buf, 320);
                    }
                }
                int off = 0;
                gsm_option(gsm_dec, GSM_OPT_WAV49, &off);
            }
        }
        if (all) {
            out = gsm_out;
            gsm_out.clear();
            return out;
        }
        out = gsm_out.leftstr(frame_bytes < gsm_out.length() ? frame_bytes : gsm_out.length());
        gsm_out = gsm_out.substr(out.length());
        return out;
    }
    if (n == 0)
        return out;
    if (codec_id == codec_linear)
        return payload;
    if (codec_id == codec_cn)
        return out;
    if (codec_id == codec_alaw) {
        unsigned char* o = out.writable(2 * n);
        for (int i = 0; i < n; ++i)
            put_sample(o, i, ulaw2linear[loc_aud_alaw2ulaw[p[i]]]);
        return out;
    }
    if (codec_id == codec_g729) {
        int frames = n / 10;
        if (frames == 0)
            return out;
        unsigned char* o = out.writable(frames * frame_bytes);
        int16_t buf[frame_samples];
        if (!g729_dec)
            g729_dec = initBcg729DecoderChannel();
        for (int i = 0; i < frames; ++i) {
            bcg729Decoder(g729_dec, p + 10 * i, 10, 0, 0, 0, buf);
            std::memcpy(o + frame_bytes * i, buf, frame_bytes);
        }
        return out;
    }
    if (codec_id == codec_g726) {
        unsigned char* o = out.writable(4 * n);
        for (int i = 0; i < n; ++i) {
            put_sample(o, 2 * i, static_cast<int16_t>(g726_dec.decode(p[i] & 0xF)));
            put_sample(o, 2 * i + 1, static_cast<int16_t>(g726_dec.decode(p[i] >> 4)));
        }
        return out;
    }
    if (codec_id == codec_g722) {
        unsigned char* o = out.writable(2 * n);
        int16_t buf[frame_samples];
        for (int done = 0; done < n; done += frame_samples) {
            int k = n - done < frame_samples ? n - done : frame_samples;
            g722_codec.decode(k, buf, p + done);
            std::memcpy(o + 2 * done, buf, 2 * k);
        }
        return out;
    }
    return decode_ulaw(payload);
}
