#include "security/auth.h"

#include <cstring>

#include "foundation/digits.h"

// These run on every TLS record and every digest check: the block work is
// done on raw byte arrays, and the one-call functions, HMAC and P_hash keep
// their contexts on the stack instead of going through str buffers. The
// `md5` class shares the same core, so both paths give the same bytes.

static unsigned char const padding_array[64] = {0x80};
str const padding(padding_array, 64);
unsigned char const sha1_padding[64] = {0x80};

namespace {

inline unsigned int rotl(unsigned int x, int n) { return (x << n) | (x >> (32 - n)); }

inline unsigned int get_le(unsigned char const* p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

inline void put_le(unsigned int v, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

void hex_into(unsigned char const* p, int n, unsigned char* w) { utils::write_hex(w, p, n); }

str to_hex(unsigned char const* p, int n)
{
    str r(static_cast<unsigned char const*>(nullptr), 2 * n);
    hex_into(p, n, r.writable(0) - 2 * n);
    return r;
}

// ---- MD5 core (RFC 1321) ----------------------------------------------------------------------

void md5_init(unsigned int* state, unsigned int* count)
{
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    count[0] = count[1] = 0;
}

#define MD5_STEP(f, a, b, c, d, x, s, ac)                                                                              \
    do {                                                                                                               \
        a += f(b, c, d) + (x) + (ac);                                                                                  \
        a = rotl(a, s) + b;                                                                                            \
    } while (0)
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void md5_compress(unsigned int* state, unsigned char const* block)
{
    unsigned int x[16];
    for (int i = 0; i < 16; i++)
        x[i] = get_le(block + 4 * i);
    unsigned int a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Step 2 of the RFC 1321 reference: fill the partial block, then compress
// whole blocks straight from the input.
void md5_absorb(unsigned int* state, unsigned int* count, unsigned char* buf, unsigned char const* p, unsigned int n)
{
    if (n == 0)
        return;
    unsigned int index = (count[0] >> 3) & 63;
    if ((count[0] += n << 3) < (n << 3))
        count[1]++;
    count[1] += n >> 29;
    unsigned int part = 64 - index;
    unsigned int i = 0;
    if (n >= part) {
        memcpy(buf + index, p, part);
        md5_compress(state, buf);
        for (i = part; i + 63 < n; i += 64)
            md5_compress(state, p + i);
        index = 0;
    }
    memcpy(buf + index, p + i, n - i);
}

void md5_finish(unsigned int* state, unsigned int* count, unsigned char* buf, unsigned char* out)
{
    unsigned char bits[8];
    put_le(count[0], bits);
    put_le(count[1], bits + 4);
    unsigned int index = (count[0] >> 3) & 63;
    unsigned int pad = index < 56 ? 56 - index : 120 - index;
    md5_absorb(state, count, buf, padding_array, pad);
    md5_absorb(state, count, buf, bits, 8);
    for (int i = 0; i < 4; i++)
        put_le(state[i], out + 4 * i);
}

// A stack context for the one-call functions, HMAC and the digest response.
struct md5_ctx {
    static constexpr int size = 16;
    static constexpr int block = 64;
    unsigned int state[4];
    unsigned int count[2];
    unsigned char buf[64];

    md5_ctx() { md5_init(state, count); }
    void update(unsigned char const* p, unsigned int n) { md5_absorb(state, count, buf, p, n); }
    void update(str const& s) { update(s.bytes(), unsigned(s.length())); }
    void final(unsigned char* out) { md5_finish(state, count, buf, out); }
};

struct sha1_ctx {
    static constexpr int size = 20;
    static constexpr int block = 64;
    sha_context c;

    sha1_ctx() { sha1_init(c); }
    void update(unsigned char const* p, unsigned int n) { sha1_update(c, p, n); }
    void final(unsigned char* out) { sha1_final(c, out); }
};

// HMAC with the pads absorbed once; P_hash reuses one keyed value for all
// its rounds.
template <class H> struct hmac_key {
    H inner, outer;

    hmac_key(unsigned char const* key, int n)
    {
        unsigned char k[H::block] = {};
        if (n > H::block) {
            H h;
            h.update(key, unsigned(n));
            h.final(k);
        } else if (n > 0) {
            memcpy(k, key, size_t(n));
        }
        unsigned char pad[H::block];
        for (int i = 0; i < H::block; i++)
            pad[i] = k[i] ^ 0x36;
        inner.update(pad, H::block);
        for (int i = 0; i < H::block; i++)
            pad[i] = k[i] ^ 0x5c;
        outer.update(pad, H::block);
    }

    // HMAC of the concatenation of the two parts.
    void mac(unsigned char const* p1, int n1, unsigned char const* p2, int n2, unsigned char* out) const
    {
        H i = inner;
        i.update(p1, unsigned(n1));
        i.update(p2, unsigned(n2));
        unsigned char d[H::size];
        i.final(d);
        H o = outer;
        o.update(d, H::size);
        o.final(out);
    }
};

template <class H> str hmac(str const& key, str const& data)
{
    hmac_key<H> k(key.bytes(), key.length());
    unsigned char out[H::size];
    k.mac(data.bytes(), data.length(), nullptr, 0, out);
    return str(out, H::size);
}

template <class H> str p_hash(str const& secret, str const& seed, int length)
{
    if (length <= 0)
        return str();
    int const size = H::size;
    int const total = (length + size - 1) / size * size;
    hmac_key<H> k(secret.bytes(), secret.length());
    str out(static_cast<unsigned char const*>(nullptr), total);
    unsigned char* w = out.writable(0) - total;
    unsigned char a[H::size];
    k.mac(seed.bytes(), seed.length(), nullptr, 0, a); // A(1)
    for (int done = 0; done < total; done += size) {
        k.mac(a, size, seed.bytes(), seed.length(), w + done);
        k.mac(a, size, nullptr, 0, a);
    }
    return out;
}

unsigned char const colon = ':';

} // namespace

// ---- md5 ------------------------------------------------------------------------------------

md5::md5() { md5_init(state, count); }

md5::~md5() = default;

// The partial block as 64 raw bytes; the str is grown once and then written
// in place.
static unsigned char* block_bytes(str& buffer)
{
    if (buffer.length() < 64)
        buffer.set_character(63, 0);
    return buffer.writable(0) - buffer.length();
}

void md5::update(str const& data)
{
    if (data.empty())
        return;
    md5_absorb(state, count, block_bytes(buffer), data.bytes(), unsigned(data.length()));
}

str md5::final_bin()
{
    unsigned char out[16];
    md5_finish(state, count, block_bytes(buffer), out);
    return str(out, 16);
}

str md5::final_hex()
{
    unsigned char out[16];
    md5_finish(state, count, block_bytes(buffer), out);
    return to_hex(out, 16);
}

void md5::transform(str const& block)
{
    if (block.length() >= 64) {
        md5_compress(state, block.bytes());
        return;
    }
    unsigned char b[64] = {};
    if (!block.empty())
        memcpy(b, block.bytes(), size_t(block.length()));
    md5_compress(state, b);
}

str md5::encode(unsigned int* words, int length)
{
    if (length <= 0)
        return str();
    str r(static_cast<unsigned char const*>(nullptr), length);
    unsigned char* w = r.writable(0) - length;
    for (int i = 0; i + 3 < length; i += 4)
        put_le(words[i / 4], w + i);
    return r;
}

// ---- SHA-1 (FIPS 180-1) ---------------------------------------------------------------------

unsigned int get_long(unsigned char const* p)
{
    return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | unsigned(p[3]);
}

void put_long(unsigned int value, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

void sha1_init(sha_context& c)
{
    c.count[0] = c.count[1] = 0;
    c.state[0] = 0x67452301;
    c.state[1] = 0xefcdab89;
    c.state[2] = 0x98badcfe;
    c.state[3] = 0x10325476;
    c.state[4] = 0xc3d2e1f0;
}

void sha1_process(sha_context& c, unsigned char const* block)
{
    // The 80-word schedule is kept as a rolling window of 16 words.
    unsigned int w[16];
    for (int i = 0; i < 16; i++)
        w[i] = get_long(block + 4 * i);
    unsigned int a = c.state[0], b = c.state[1], cc = c.state[2], d = c.state[3], e = c.state[4];
    for (int t = 0; t < 80; t++) {
        unsigned int x;
        if (t < 16) {
            x = w[t];
        } else {
            x = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            w[t & 15] = x;
        }
        unsigned int f;
        if (t < 20)
            f = ((b & cc) | (~b & d)) + 0x5a827999;
        else if (t < 40)
            f = (b ^ cc ^ d) + 0x6ed9eba1;
        else if (t < 60)
            f = ((b & cc) | (b & d) | (cc & d)) + 0x8f1bbcdc;
        else
            f = (b ^ cc ^ d) + 0xca62c1d6;
        unsigned int temp = rotl(a, 5) + f + e + x;
        e = d;
        d = cc;
        cc = rotl(b, 30);
        b = a;
        a = temp;
    }
    c.state[0] += a;
    c.state[1] += b;
    c.state[2] += cc;
    c.state[3] += d;
    c.state[4] += e;
}

void sha1_update(sha_context& c, unsigned char const* data, unsigned int length)
{
    if (length == 0)
        return;
    unsigned int index = (c.count[0] >> 3) & 63;
    if ((c.count[0] += length << 3) < (length << 3))
        c.count[1]++;
    c.count[1] += length >> 29;
    unsigned int part = 64 - index;
    unsigned int i = 0;
    if (length >= part) {
        memcpy(c.buffer + index, data, part);
        sha1_process(c, c.buffer);
        for (i = part; i + 63 < length; i += 64)
            sha1_process(c, data + i);
        index = 0;
    }
    memcpy(c.buffer + index, data + i, length - i);
}

void sha1_final(sha_context& c, unsigned char* out)
{
    unsigned char bits[8];
    put_long(c.count[1], bits);
    put_long(c.count[0], bits + 4);
    unsigned int index = (c.count[0] >> 3) & 63;
    sha1_update(c, sha1_padding, index < 56 ? 56 - index : 120 - index);
    sha1_update(c, bits, 8);
    for (int i = 0; i < 5; i++)
        put_long(c.state[i], out + 4 * i);
}

// ---- one-call digests, HMAC, P_hash -----------------------------------------------------------

str auth_md5(str const& data)
{
    md5_ctx h;
    h.update(data);
    unsigned char out[16];
    h.final(out);
    return str(out, 16);
}

str auth_md5_hex(str const& data)
{
    md5_ctx h;
    h.update(data);
    unsigned char out[16];
    h.final(out);
    return to_hex(out, 16);
}

str auth_sha1(str const& data)
{
    sha_context c;
    sha1_init(c);
    if (!data.empty())
        sha1_update(c, data.bytes(), unsigned(data.length()));
    unsigned char out[20];
    sha1_final(c, out);
    return str(out, 20);
}

str hmac_md5(str const& key, str const& data) { return hmac<md5_ctx>(key, data); }

str hmac_sha(str const& key, str const& data) { return hmac<sha1_ctx>(key, data); }

void hmac_sha1_prepare(hmac_sha1_key& k, unsigned char const* key, int length)
{
    unsigned char block[64] = {};
    if (length > 64) {
        sha_context c;
        sha1_init(c);
        sha1_update(c, key, unsigned(length));
        sha1_final(c, block);
    } else if (length > 0)
        std::memcpy(block, key, size_t(length));
    unsigned char pad[64];
    for (int i = 0; i < 64; i++)
        pad[i] = uint8_t(block[i] ^ 0x36);
    sha1_init(k.inner);
    sha1_update(k.inner, pad, 64);
    for (int i = 0; i < 64; i++)
        pad[i] = uint8_t(block[i] ^ 0x5c);
    sha1_init(k.outer);
    sha1_update(k.outer, pad, 64);
}

void hmac_sha1_digest(hmac_sha1_key const& k, unsigned char const* a, int a_length, unsigned char const* b,
    int b_length, unsigned char* out)
{
    sha_context c = k.inner;
    if (a_length > 0)
        sha1_update(c, a, unsigned(a_length));
    if (b_length > 0)
        sha1_update(c, b, unsigned(b_length));
    unsigned char inner[20];
    sha1_final(c, inner);
    c = k.outer;
    sha1_update(c, inner, 20);
    sha1_final(c, out);
}

str p_md5(str const& secret, str const& seed, int length) { return p_hash<md5_ctx>(secret, seed, length); }

str p_sha(str const& secret, str const& seed, int length) { return p_hash<sha1_ctx>(secret, seed, length); }

// ---- SIP digest response ----------------------------------------------------------------------

// HA1 and HA2 are always the plain forms, whatever qop says; the parts are
// fed in pieces so no joined string is built.
str auth_md5_hex(str const& nonce, str const& user, str const& realm, str const& password, str const& method,
    str const& uri, str const& qop, str const& nc, str const& cnonce)
{
    unsigned char d[16], ha1[32], ha2[32];

    md5_ctx h1;
    h1.update(user);
    h1.update(&colon, 1);
    h1.update(realm);
    h1.update(&colon, 1);
    h1.update(password);
    h1.final(d);
    hex_into(d, 16, ha1);

    md5_ctx h2;
    h2.update(method);
    h2.update(&colon, 1);
    h2.update(uri);
    h2.final(d);
    hex_into(d, 16, ha2);

    md5_ctx r;
    r.update(ha1, 32);
    r.update(&colon, 1);
    r.update(nonce);
    r.update(&colon, 1);
    if (!qop.empty()) {
        r.update(nc);
        r.update(&colon, 1);
        r.update(cnonce);
        r.update(&colon, 1);
        r.update(qop);
        r.update(&colon, 1);
    }
    r.update(ha2, 32);
    r.final(d);
    return to_hex(d, 16);
}

// ---- SHA-256 ----

namespace {

unsigned int const sha256_k[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7,
    0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85,
    0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c,
    0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline unsigned int rotr(unsigned int x, int n) { return (x >> n) | (x << (32 - n)); }

// Feeds data to a block hash: fills the partial block first, then runs whole
// blocks straight from the input, and keeps the rest for later.
template <unsigned int Size, typename State, typename Block>
void hash_update(State* state, unsigned char* buffer, unsigned long long& count, unsigned char const* data,
    unsigned int length, Block block)
{
    if (length == 0)
        return;
    unsigned int index = unsigned(count % Size);
    count += length;
    if (index) {
        unsigned int const take = length < Size - index ? length : Size - index;
        std::memcpy(buffer + index, data, take);
        data += take;
        length -= take;
        index += take;
        if (index < Size)
            return;
        block(state, buffer);
    }
    for (; length >= Size; data += Size, length -= Size)
        block(state, data);
    if (length)
        std::memcpy(buffer, data, length);
}

void sha256_block(unsigned int* st, unsigned char const* p)
{
    unsigned int w[64];
    for (int t = 0; t < 16; t++)
        w[t] = get_long(p + 4 * t);
    for (int t = 16; t < 64; t++) {
        unsigned int const s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        unsigned int const s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    unsigned int a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int t = 0; t < 64; t++) {
        unsigned int const t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[t] + w[t];
        unsigned int const t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}

} // namespace

void sha256_init(sha256_context& c)
{
    static unsigned int const h0[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    c.count = 0;
    std::memcpy(c.state, h0, sizeof h0);
}

void sha256_update(sha256_context& c, unsigned char const* data, unsigned int length)
{
    hash_update<64>(c.state, c.buffer, c.count, data, length, sha256_block);
}

void sha256_final(sha256_context& c, unsigned char* out)
{
    unsigned long long const bits = c.count * 8;
    unsigned char tail[8];
    put_long(unsigned(bits >> 32), tail);
    put_long(unsigned(bits), tail + 4);
    unsigned int const index = unsigned(c.count % 64);
    unsigned int const pad = index < 56 ? 56 - index : 120 - index;
    sha256_update(c, sha1_padding, pad);
    sha256_update(c, tail, 8);
    for (int k = 0; k < 8; k++)
        put_long(c.state[k], out + 4 * k);
}

str auth_sha256(str const& data)
{
    sha256_context c;
    sha256_init(c);
    if (!data.empty())
        sha256_update(c, data.bytes(), unsigned(data.length()));
    unsigned char out[32];
    sha256_final(c, out);
    return str(out, 32);
}

// ---- HMAC-SHA256 and P_SHA256 (TLS 1.2) --------------------------------------------------------

namespace {

struct sha256_ctx {
    static constexpr int size = 32;
    static constexpr int block = 64;
    sha256_context c;

    sha256_ctx() { sha256_init(c); }
    void update(unsigned char const* p, unsigned int n) { sha256_update(c, p, n); }
    void final(unsigned char* out) { sha256_final(c, out); }
};

} // namespace

str hmac_sha256(str const& key, str const& data) { return hmac<sha256_ctx>(key, data); }

str p_sha256(str const& secret, str const& seed, int length) { return p_hash<sha256_ctx>(secret, seed, length); }

// ---- SHA-512 and SHA-384 ----

namespace {

unsigned long long const sha512_k[80] = {0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
    0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL,
    0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL,
    0x76f988da831153b5ULL, 0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
    0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL,
    0x81c2c92e47edaee6ULL, 0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL,
    0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL,
    0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL,
    0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL, 0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
    0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL,
    0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

inline unsigned long long rotr64(unsigned long long x, int n) { return (x >> n) | (x << (64 - n)); }

inline unsigned long long load_be64(unsigned char const* p)
{
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

inline void store_be64(unsigned long long v, unsigned char* p)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

void sha512_block(unsigned long long* st, unsigned char const* p)
{
    unsigned long long w[80];
    for (int t = 0; t < 16; t++)
        w[t] = load_be64(p + 8 * t);
    for (int t = 16; t < 80; t++) {
        unsigned long long const s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
        unsigned long long const s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    unsigned long long a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int t = 0; t < 80; t++) {
        unsigned long long const t1 =
            h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + sha512_k[t] + w[t];
        unsigned long long const t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}

} // namespace

void sha512_init(sha512_context& c, bool sha384)
{
    static unsigned long long const h512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
        0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL,
        0x5be0cd19137e2179ULL};
    static unsigned long long const h384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
        0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL,
        0x47b5481dbefa4fa4ULL};
    c.count = 0;
    c.digest_size = sha384 ? 48 : 64;
    std::memcpy(c.state, sha384 ? h384 : h512, sizeof h512);
}

void sha512_update(sha512_context& c, unsigned char const* data, unsigned int length)
{
    hash_update<128>(c.state, c.buffer, c.count, data, length, sha512_block);
}

void sha512_final(sha512_context& c, unsigned char* out)
{
    // The length field is 128 bits; no message here reaches 2^61 bytes.
    unsigned char tail[16] = {};
    store_be64(c.count * 8, tail + 8);
    unsigned int const index = unsigned(c.count % 128);
    unsigned int const pad = index < 112 ? 112 - index : 240 - index;
    static unsigned char const padding[128] = {0x80};
    sha512_update(c, padding, pad);
    sha512_update(c, tail, 16);
    unsigned char full[64];
    for (int k = 0; k < 8; k++)
        store_be64(c.state[k], full + 8 * k);
    std::memcpy(out, full, size_t(c.digest_size));
}

namespace {

str sha512_of(str const& data, bool sha384)
{
    sha512_context c;
    sha512_init(c, sha384);
    if (!data.empty())
        sha512_update(c, data.bytes(), unsigned(data.length()));
    unsigned char out[64];
    sha512_final(c, out);
    return str(out, c.digest_size);
}

struct sha384_ctx {
    static constexpr int size = 48;
    static constexpr int block = 128;
    sha512_context c;

    sha384_ctx() { sha512_init(c, true); }
    void update(unsigned char const* p, unsigned int n) { sha512_update(c, p, n); }
    void final(unsigned char* out) { sha512_final(c, out); }
};

} // namespace

str auth_sha512(str const& data) { return sha512_of(data, false); }

str auth_sha384(str const& data) { return sha512_of(data, true); }

str hmac_sha384(str const& key, str const& data) { return hmac<sha384_ctx>(key, data); }

str p_sha384(str const& secret, str const& seed, int length) { return p_hash<sha384_ctx>(secret, seed, length); }
