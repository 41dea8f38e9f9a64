#include "security/tls_crypto.h"

#include <cstring>

#include "foundation/utils.h"

// ---- AES ----------------------------------------------------------------------------------------

namespace {

unsigned char const sbox[256] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7,
    0xab, 0x76, 0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7,
    0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3,
    0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a,
    0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb,
    0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50,
    0x3c, 0x9f, 0xa8, 0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f,
    0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06,
    0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c,
    0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f,
    0x4b, 0xbd, 0x8b, 0x8a, 0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d,
    0x9e, 0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1,
    0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

inline unsigned char xtime(unsigned char x) { return static_cast<unsigned char>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// One round table: column j of MixColumns(SubBytes) for input byte x in
// row 0; the other rows are rotations of it.
struct round_table {
    uint32_t t[256];
    round_table()
    {
        for (int x = 0; x < 256; x++) {
            unsigned char const s = sbox[x];
            unsigned char const s2 = xtime(s);
            unsigned char const s3 = static_cast<unsigned char>(s2 ^ s);
            t[x] = uint32_t(s2) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | s3;
        }
    }
};

round_table const te;

inline unsigned char gmul(unsigned char a, unsigned char b)
{
    unsigned char r = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1)
            r ^= a;
    return r;
}

// The inverse cipher: InvSubBytes and InvMixColumns (14, 9, 13, 11) in one
// table, the S-box's inverse for the last round.
struct inverse_tables {
    unsigned char inv_sbox[256];
    uint32_t t[256];
    inverse_tables()
    {
        for (int x = 0; x < 256; x++)
            inv_sbox[sbox[x]] = static_cast<unsigned char>(x);
        for (int x = 0; x < 256; x++) {
            unsigned char const s = inv_sbox[x];
            t[x] = uint32_t(gmul(s, 14)) << 24 | uint32_t(gmul(s, 9)) << 16 | uint32_t(gmul(s, 13)) << 8 |
                gmul(s, 11);
        }
    }
};

inverse_tables const td;

inline uint32_t rotr8(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline uint32_t load_be(unsigned char const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store_be(uint32_t v, unsigned char* p)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t sub_word(uint32_t w)
{
    return uint32_t(sbox[w >> 24]) << 24 | uint32_t(sbox[(w >> 16) & 0xff]) << 16 |
        uint32_t(sbox[(w >> 8) & 0xff]) << 8 | sbox[w & 0xff];
}

} // namespace

bool aes_block::set_key(unsigned char const* key, int length)
{
    if (length != 16 && length != 32) {
        nr = 0;
        return false;
    }
    int const nk = length / 4;
    nr = nk + 6;
    for (int i = 0; i < nk; i++)
        rk[i] = load_be(key + 4 * i);
    unsigned char rcon = 1;
    for (int i = nk; i < 4 * (nr + 1); i++) {
        uint32_t t = rk[i - 1];
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        rk[i] = rk[i - nk] ^ t;
    }
    // Round keys in reverse order, the inner ones through InvMixColumns.
    for (int r = 0; r <= nr; r++)
        for (int j = 0; j < 4; j++) {
            uint32_t const w = rk[4 * (nr - r) + j];
            dk[4 * r + j] = (r == 0 || r == nr) ? w
                                                : td.t[sbox[w >> 24]] ^ rotr8(td.t[sbox[(w >> 16) & 0xff]], 8) ^
                    rotr8(td.t[sbox[(w >> 8) & 0xff]], 16) ^ rotr8(td.t[sbox[w & 0xff]], 24);
        }
    return true;
}

void aes_block::decrypt(unsigned char const* in, unsigned char* out) const
{
    uint32_t s0 = load_be(in) ^ dk[0], s1 = load_be(in + 4) ^ dk[1], s2 = load_be(in + 8) ^ dk[2],
             s3 = load_be(in + 12) ^ dk[3];
    uint32_t const* k = dk + 4;
    for (int r = 1; r < nr; r++, k += 4) {
        uint32_t const t0 = td.t[s0 >> 24] ^ rotr8(td.t[(s3 >> 16) & 0xff], 8) ^ rotr8(td.t[(s2 >> 8) & 0xff], 16) ^
            rotr8(td.t[s1 & 0xff], 24) ^ k[0];
        uint32_t const t1 = td.t[s1 >> 24] ^ rotr8(td.t[(s0 >> 16) & 0xff], 8) ^ rotr8(td.t[(s3 >> 8) & 0xff], 16) ^
            rotr8(td.t[s2 & 0xff], 24) ^ k[1];
        uint32_t const t2 = td.t[s2 >> 24] ^ rotr8(td.t[(s1 >> 16) & 0xff], 8) ^ rotr8(td.t[(s0 >> 8) & 0xff], 16) ^
            rotr8(td.t[s3 & 0xff], 24) ^ k[2];
        uint32_t const t3 = td.t[s3 >> 24] ^ rotr8(td.t[(s2 >> 16) & 0xff], 8) ^ rotr8(td.t[(s1 >> 8) & 0xff], 16) ^
            rotr8(td.t[s0 & 0xff], 24) ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    unsigned char const* is = td.inv_sbox;
    auto last = [is](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(is[a >> 24]) << 24 | uint32_t(is[(b >> 16) & 0xff]) << 16 | uint32_t(is[(c >> 8) & 0xff]) << 8 |
            is[d & 0xff];
    };
    store_be(last(s0, s3, s2, s1) ^ k[0], out);
    store_be(last(s1, s0, s3, s2) ^ k[1], out + 4);
    store_be(last(s2, s1, s0, s3) ^ k[2], out + 8);
    store_be(last(s3, s2, s1, s0) ^ k[3], out + 12);
}

void aes_cbc_encrypt(aes_block const& key, unsigned char const* iv, unsigned char const* in, unsigned char* out, int length)
{
    unsigned char chain[16];
    std::memcpy(chain, iv, 16);
    for (int at = 0; at + 16 <= length; at += 16) {
        for (int i = 0; i < 16; i++)
            chain[i] ^= in[at + i];
        key.encrypt(chain, chain);
        std::memcpy(out + at, chain, 16);
    }
}

void aes_cbc_decrypt(aes_block const& key, unsigned char const* iv, unsigned char const* in, unsigned char* out, int length)
{
    unsigned char chain[16], next[16], plain[16];
    std::memcpy(chain, iv, 16);
    for (int at = 0; at + 16 <= length; at += 16) {
        std::memcpy(next, in + at, 16);
        key.decrypt(next, plain);
        for (int i = 0; i < 16; i++)
            out[at + i] = plain[i] ^ chain[i];
        std::memcpy(chain, next, 16);
    }
}

void aes_block::encrypt(unsigned char const* in, unsigned char* out) const
{
    uint32_t s0 = load_be(in) ^ rk[0], s1 = load_be(in + 4) ^ rk[1], s2 = load_be(in + 8) ^ rk[2],
             s3 = load_be(in + 12) ^ rk[3];
    uint32_t const* k = rk + 4;
    for (int r = 1; r < nr; r++, k += 4) {
        uint32_t const t0 = te.t[s0 >> 24] ^ rotr8(te.t[(s1 >> 16) & 0xff], 8) ^ rotr8(te.t[(s2 >> 8) & 0xff], 16) ^
            rotr8(te.t[s3 & 0xff], 24) ^ k[0];
        uint32_t const t1 = te.t[s1 >> 24] ^ rotr8(te.t[(s2 >> 16) & 0xff], 8) ^ rotr8(te.t[(s3 >> 8) & 0xff], 16) ^
            rotr8(te.t[s0 & 0xff], 24) ^ k[1];
        uint32_t const t2 = te.t[s2 >> 24] ^ rotr8(te.t[(s3 >> 16) & 0xff], 8) ^ rotr8(te.t[(s0 >> 8) & 0xff], 16) ^
            rotr8(te.t[s1 & 0xff], 24) ^ k[2];
        uint32_t const t3 = te.t[s3 >> 24] ^ rotr8(te.t[(s0 >> 16) & 0xff], 8) ^ rotr8(te.t[(s1 >> 8) & 0xff], 16) ^
            rotr8(te.t[s2 & 0xff], 24) ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(sbox[a >> 24]) << 24 | uint32_t(sbox[(b >> 16) & 0xff]) << 16 |
            uint32_t(sbox[(c >> 8) & 0xff]) << 8 | sbox[d & 0xff];
    };
    store_be(last(s0, s1, s2, s3) ^ k[0], out);
    store_be(last(s1, s2, s3, s0) ^ k[1], out + 4);
    store_be(last(s2, s3, s0, s1) ^ k[2], out + 8);
    store_be(last(s3, s0, s1, s2) ^ k[3], out + 12);
}

// ---- GCM ----------------------------------------------------------------------------------------

namespace {

uint64_t const last4[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0, 0xe100, 0xfd20, 0xd940,
    0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};

inline uint64_t load64(unsigned char const* p)
{
    return uint64_t(load_be(p)) << 32 | load_be(p + 4);
}
inline void store64(uint64_t v, unsigned char* p)
{
    store_be(uint32_t(v >> 32), p);
    store_be(uint32_t(v), p + 4);
}

} // namespace

bool aes_gcm::set_key(str const& key)
{
    key_set = false;
    if (!block.set_key(key.bytes(), key.length()))
        return false;
    unsigned char const zero[16] = {};
    unsigned char h[16];
    block.encrypt(zero, h);
    uint64_t vh = load64(h), vl = load64(h + 8);
    table_hi[0] = table_lo[0] = 0;
    table_hi[8] = vh;
    table_lo[8] = vl;
    for (int i = 4; i > 0; i >>= 1) {
        uint64_t const t = (vl & 1) * 0xe1000000ull;
        vl = (vh << 63) | (vl >> 1);
        vh = (vh >> 1) ^ (t << 32);
        table_hi[i] = vh;
        table_lo[i] = vl;
    }
    for (int i = 2; i <= 8; i *= 2)
        for (int j = 1; j < i; j++) {
            table_hi[i + j] = table_hi[i] ^ table_hi[j];
            table_lo[i + j] = table_lo[i] ^ table_lo[j];
        }
    key_set = true;
    return true;
}

// y = (y xor block) · H
void aes_gcm::ghash_block(uint64_t& y_hi, uint64_t& y_lo, unsigned char const* p) const
{
    unsigned char x[16];
    store64(y_hi ^ load64(p), x);
    store64(y_lo ^ load64(p + 8), x + 8);
    int lo = x[15] & 0xf;
    uint64_t zh = table_hi[lo], zl = table_lo[lo];
    for (int i = 15; i >= 0; i--) {
        lo = x[i] & 0xf;
        int const hi = x[i] >> 4;
        if (i != 15) {
            int const rem = int(zl & 0xf);
            zl = (zh << 60) | (zl >> 4);
            zh = (zh >> 4) ^ (last4[rem] << 48) ^ table_hi[lo];
            zl ^= table_lo[lo];
        }
        int const rem = int(zl & 0xf);
        zl = (zh << 60) | (zl >> 4);
        zh = (zh >> 4) ^ (last4[rem] << 48) ^ table_hi[hi];
        zl ^= table_lo[hi];
    }
    y_hi = zh;
    y_lo = zl;
}

void aes_gcm::ghash(str const& aad, unsigned char const* c, int n, unsigned char* out) const
{
    uint64_t yh = 0, yl = 0;
    unsigned char tail[16];
    auto absorb = [&](unsigned char const* p, int len) {
        for (; len >= 16; p += 16, len -= 16)
            ghash_block(yh, yl, p);
        if (len > 0) {
            std::memset(tail, 0, 16);
            std::memcpy(tail, p, size_t(len));
            ghash_block(yh, yl, tail);
        }
    };
    absorb(aad.bytes(), aad.length());
    absorb(c, n);
    store64(uint64_t(aad.length()) * 8, tail);
    store64(uint64_t(n) * 8, tail + 8);
    ghash_block(yh, yl, tail);
    store64(yh, out);
    store64(yl, out + 8);
}

// Counter mode from counter block 2 (block 1 masks the tag).
void aes_gcm::ctr(unsigned char const* nonce12, unsigned char const* in, unsigned char* out, int n) const
{
    unsigned char counter[16], stream[16];
    std::memcpy(counter, nonce12, 12);
    uint32_t count = 2;
    for (int done = 0; done < n; done += 16, count++) {
        store_be(count, counter + 12);
        block.encrypt(counter, stream);
        int const take = n - done < 16 ? n - done : 16;
        for (int i = 0; i < take; i++)
            out[done + i] = in[done + i] ^ stream[i];
    }
}

str aes_gcm::seal(unsigned char const* nonce12, str const& aad, unsigned char const* plain, int length) const
{
    str result;
    unsigned char* out = result.writable(length + 16);
    ctr(nonce12, plain, out, length);
    unsigned char s[16], j0[16];
    ghash(aad, out, length, s);
    std::memcpy(j0, nonce12, 12);
    store_be(1, j0 + 12);
    unsigned char mask[16];
    block.encrypt(j0, mask);
    for (int i = 0; i < 16; i++)
        out[length + i] = s[i] ^ mask[i];
    return result;
}

bool aes_gcm::open(unsigned char const* nonce12, str const& aad, unsigned char const* sealed, int length,
    str& plain) const
{
    plain.clear();
    if (length < 16)
        return false;
    int const n = length - 16;
    unsigned char s[16], j0[16], mask[16];
    ghash(aad, sealed, n, s);
    std::memcpy(j0, nonce12, 12);
    store_be(1, j0 + 12);
    block.encrypt(j0, mask);
    unsigned char diff = 0;
    for (int i = 0; i < 16; i++)
        diff |= static_cast<unsigned char>(s[i] ^ mask[i] ^ sealed[n + i]);
    if (diff != 0)
        return false;
    if (n > 0)
        ctr(nonce12, sealed, plain.writable(n), n);
    return true;
}

// ---- X25519 -------------------------------------------------------------------------------------

namespace {

// Field elements modulo 2^255 - 19 in five 51-bit limbs.
using fe = uint64_t[5];
using tls_crypto_u128 = unsigned __int128;
uint64_t const mask51 = (uint64_t(1) << 51) - 1;

void fe_carry(fe h)
{
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 4; i++) {
            h[i + 1] += h[i] >> 51;
            h[i] &= mask51;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= mask51;
    }
}

void fe_add(fe out, fe const a, fe const b)
{
    for (int i = 0; i < 5; i++)
        out[i] = a[i] + b[i];
    fe_carry(out);
}

// a - b + 4p keeps every limb positive for carried inputs.
void fe_sub(fe out, fe const a, fe const b)
{
    out[0] = a[0] + 0x1fffffffffffb4ull - b[0];
    for (int i = 1; i < 5; i++)
        out[i] = a[i] + 0x1ffffffffffffcull - b[i];
    fe_carry(out);
}

void fe_mul(fe out, fe const a, fe const b)
{
    uint64_t const b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
    tls_crypto_u128 r0 = tls_crypto_u128(a[0]) * b[0] + tls_crypto_u128(a[1]) * b4 + tls_crypto_u128(a[2]) * b3 + tls_crypto_u128(a[3]) * b2 + tls_crypto_u128(a[4]) * b1;
    tls_crypto_u128 r1 = tls_crypto_u128(a[0]) * b[1] + tls_crypto_u128(a[1]) * b[0] + tls_crypto_u128(a[2]) * b4 + tls_crypto_u128(a[3]) * b3 + tls_crypto_u128(a[4]) * b2;
    tls_crypto_u128 r2 = tls_crypto_u128(a[0]) * b[2] + tls_crypto_u128(a[1]) * b[1] + tls_crypto_u128(a[2]) * b[0] + tls_crypto_u128(a[3]) * b4 + tls_crypto_u128(a[4]) * b3;
    tls_crypto_u128 r3 = tls_crypto_u128(a[0]) * b[3] + tls_crypto_u128(a[1]) * b[2] + tls_crypto_u128(a[2]) * b[1] + tls_crypto_u128(a[3]) * b[0] + tls_crypto_u128(a[4]) * b4;
    tls_crypto_u128 r4 = tls_crypto_u128(a[0]) * b[4] + tls_crypto_u128(a[1]) * b[3] + tls_crypto_u128(a[2]) * b[2] + tls_crypto_u128(a[3]) * b[1] + tls_crypto_u128(a[4]) * b[0];
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    out[0] = uint64_t(r0) & mask51;
    out[1] = uint64_t(r1) & mask51;
    out[2] = uint64_t(r2) & mask51;
    out[3] = uint64_t(r3) & mask51;
    out[4] = uint64_t(r4) & mask51;
    out[0] += 19 * uint64_t(r4 >> 51);
    fe_carry(out);
}

void fe_mul_small(fe out, fe const a, uint64_t k)
{
    tls_crypto_u128 carry = 0;
    for (int i = 0; i < 5; i++) {
        tls_crypto_u128 const v = tls_crypto_u128(a[i]) * k + carry;
        out[i] = uint64_t(v) & mask51;
        carry = v >> 51;
    }
    out[0] += 19 * uint64_t(carry);
    fe_carry(out);
}

void fe_invert(fe out, fe const z)
{
    // z^(p-2): p - 2 = 2^255 - 21, bits 254..0 all set except bits 2 and 4.
    fe r, t;
    std::memcpy(r, z, sizeof(fe));
    for (int bit = 253; bit >= 0; bit--) {
        fe_mul(t, r, r);
        if (bit == 2 || bit == 4)
            std::memcpy(r, t, sizeof(fe));
        else
            fe_mul(r, t, z);
    }
    std::memcpy(out, r, sizeof(fe));
}

void fe_cswap(fe a, fe b, uint64_t swap)
{
    uint64_t const m = 0 - swap;
    for (int i = 0; i < 5; i++) {
        uint64_t const x = m & (a[i] ^ b[i]);
        a[i] ^= x;
        b[i] ^= x;
    }
}

uint64_t load_le64(unsigned char const* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void store_le64(uint64_t v, unsigned char* p)
{
    for (int i = 0; i < 8; i++, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

void fe_from_bytes(fe h, unsigned char const* s)
{
    uint64_t const w0 = load_le64(s), w1 = load_le64(s + 8), w2 = load_le64(s + 16), w3 = load_le64(s + 24);
    h[0] = w0 & mask51;
    h[1] = (w0 >> 51 | w1 << 13) & mask51;
    h[2] = (w1 >> 38 | w2 << 26) & mask51;
    h[3] = (w2 >> 25 | w3 << 39) & mask51;
    h[4] = (w3 >> 12) & mask51; // the top bit is ignored
}

void fe_to_bytes(unsigned char* s, fe const in)
{
    fe h;
    std::memcpy(h, in, sizeof(fe));
    fe_carry(h);
    // h < 2p now; subtract p once when h >= p.
    uint64_t q = (h[0] + 19) >> 51;
    q = (h[1] + q) >> 51;
    q = (h[2] + q) >> 51;
    q = (h[3] + q) >> 51;
    q = (h[4] + q) >> 51;
    h[0] += 19 * q;
    for (int i = 0; i < 4; i++) {
        h[i + 1] += h[i] >> 51;
        h[i] &= mask51;
    }
    h[4] &= mask51;
    store_le64(h[0] | h[1] << 51, s);
    store_le64(h[1] >> 13 | h[2] << 38, s + 8);
    store_le64(h[2] >> 26 | h[3] << 25, s + 16);
    store_le64(h[3] >> 39 | h[4] << 12, s + 24);
}

} // namespace

void x25519(unsigned char* out, unsigned char const* scalar, unsigned char const* point)
{
    unsigned char k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    fe x1, x2 = {1}, z2 = {0}, x3, z3 = {1};
    fe_from_bytes(x1, point);
    std::memcpy(x3, x1, sizeof(fe));
    uint64_t swap = 0;
    fe a, aa, b, bb, e, c, d, da, cb, t;
    for (int pos = 254; pos >= 0; pos--) {
        uint64_t const bit = (k[pos / 8] >> (pos & 7)) & 1;
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;
        fe_add(a, x2, z2);
        fe_mul(aa, a, a);
        fe_sub(b, x2, z2);
        fe_mul(bb, b, b);
        fe_sub(e, aa, bb);
        fe_add(c, x3, z3);
        fe_sub(d, x3, z3);
        fe_mul(da, d, a);
        fe_mul(cb, c, b);
        fe_add(t, da, cb);
        fe_mul(x3, t, t);
        fe_sub(t, da, cb);
        fe_mul(t, t, t);
        fe_mul(z3, x1, t);
        fe_mul(x2, aa, bb);
        fe_mul_small(t, e, 121665);
        fe_add(t, aa, t);
        fe_mul(z2, e, t);
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_to_bytes(out, x2);
    std::memset(k, 0, sizeof k);
}

void x25519_base(unsigned char* out, unsigned char const* scalar)
{
    unsigned char base[32] = {9};
    x25519(out, scalar, base);
}

// ---- P-256 --------------------------------------------------------------------------------------

namespace {

// Field elements modulo p = 2^256 - 2^224 + 2^192 + 2^96 - 1 in Montgomery
// form (times 2^256), four 64-bit limbs, least significant first. Every
// operation runs the same steps whatever the values.
struct p256_fe {
    uint64_t v[4];
};

uint64_t const p256_p[4] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
uint64_t const p256_n[4] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull, 0xffffffff00000000ull};

// r = a - p when that does not borrow (a holds `carry` above its limbs).
void p256_reduce_once(uint64_t* r, uint64_t const* a, uint64_t carry)
{
    uint64_t t[4], borrow = 0;
    for (int i = 0; i < 4; i++) {
        tls_crypto_u128 const d = tls_crypto_u128(a[i]) - p256_p[i] - borrow;
        t[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    // Keep a when it was below p: borrow out and no carry in.
    uint64_t const keep = 0 - (borrow & (carry ^ 1));
    for (int i = 0; i < 4; i++)
        r[i] = (a[i] & keep) | (t[i] & ~keep);
}

void p256_add(p256_fe& r, p256_fe const& a, p256_fe const& b)
{
    uint64_t s[4], carry = 0;
    for (int i = 0; i < 4; i++) {
        tls_crypto_u128 const t = tls_crypto_u128(a.v[i]) + b.v[i] + carry;
        s[i] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
    p256_reduce_once(r.v, s, carry);
}

void p256_sub(p256_fe& r, p256_fe const& a, p256_fe const& b)
{
    uint64_t d[4], borrow = 0;
    for (int i = 0; i < 4; i++) {
        tls_crypto_u128 const t = tls_crypto_u128(a.v[i]) - b.v[i] - borrow;
        d[i] = uint64_t(t);
        borrow = uint64_t(t >> 64) & 1;
    }
    // Add p back when it borrowed.
    uint64_t const mask = 0 - borrow;
    uint64_t carry = 0;
    for (int i = 0; i < 4; i++) {
        tls_crypto_u128 const t = tls_crypto_u128(d[i]) + (p256_p[i] & mask) + carry;
        r.v[i] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
}

// Montgomery product a·b·2^-256 mod p; -p^-1 mod 2^64 is 1.
void p256_mul(p256_fe& r, p256_fe const& a, p256_fe const& b)
{
    uint64_t t[6] = {};
    for (int i = 0; i < 4; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; j++) {
            tls_crypto_u128 const x = tls_crypto_u128(a.v[j]) * b.v[i] + t[j] + carry;
            t[j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        tls_crypto_u128 x = tls_crypto_u128(t[4]) + carry;
        t[4] = uint64_t(x);
        t[5] = uint64_t(x >> 64);
        uint64_t const m = t[0];
        x = tls_crypto_u128(m) * p256_p[0] + t[0];
        carry = uint64_t(x >> 64);
        for (int j = 1; j < 4; j++) {
            x = tls_crypto_u128(m) * p256_p[j] + t[j] + carry;
            t[j - 1] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        x = tls_crypto_u128(t[4]) + carry;
        t[3] = uint64_t(x);
        t[4] = t[5] + uint64_t(x >> 64);
    }
    p256_reduce_once(r.v, t, t[4]);
}

struct p256_constants {
    p256_fe one, r2, b, three;
    p256_constants()
    {
        // 2^256 mod p, then doubled 256 times: 2^512 mod p.
        p256_fe x {};
        uint64_t zero[4] = {}, borrow = 0;
        for (int i = 0; i < 4; i++) {
            tls_crypto_u128 const d = tls_crypto_u128(zero[i]) - p256_p[i] - borrow;
            x.v[i] = uint64_t(d);
            borrow = uint64_t(d >> 64) & 1;
        }
        one = x;
        for (int i = 0; i < 256; i++)
            p256_add(x, x, x);
        r2 = x;
        unsigned char const b_bytes[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55, 0x76,
            0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60,
            0x4b};
        p256_fe raw {};
        for (int i = 0; i < 32; i++)
            raw.v[3 - i / 8] |= uint64_t(b_bytes[i]) << (8 * (7 - i % 8));
        p256_mul(b, raw, r2);
        p256_add(three, one, one);
        p256_add(three, three, one);
    }
};

p256_constants const& p256c()
{
    static p256_constants const c;
    return c;
}

// 32 big-endian bytes into limbs; false when the value is not below `limit`.
bool p256_load(uint64_t* out, unsigned char const* in, uint64_t const* limit)
{
    for (int i = 0; i < 4; i++) {
        out[i] = 0;
        for (int j = 0; j < 8; j++)
            out[i] = out[i] << 8 | in[(3 - i) * 8 + j];
    }
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        tls_crypto_u128 const d = tls_crypto_u128(out[i]) - limit[i] - borrow;
        borrow = uint64_t(d >> 64) & 1;
    }
    return borrow == 1;
}

void p256_store(unsigned char* out, uint64_t const* in)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++)
            out[(3 - i) * 8 + j] = static_cast<unsigned char>(in[i] >> (8 * (7 - j)));
}

void p256_from_plain(p256_fe& r, uint64_t const* plain)
{
    p256_fe a;
    std::memcpy(a.v, plain, sizeof a.v);
    p256_mul(r, a, p256c().r2);
}

void p256_to_plain(uint64_t* out, p256_fe const& a)
{
    p256_fe one {};
    one.v[0] = 1;
    p256_fe r;
    p256_mul(r, a, one);
    std::memcpy(out, r.v, sizeof r.v);
}

// a^(p-2): the inverse (0 for 0). The exponent is public.
void p256_invert(p256_fe& r, p256_fe const& a)
{
    uint64_t e[4];
    std::memcpy(e, p256_p, sizeof e);
    e[0] -= 2;
    p256_fe acc = p256c().one;
    for (int bit = 255; bit >= 0; bit--) {
        p256_mul(acc, acc, acc);
        if ((e[bit / 64] >> (bit % 64)) & 1)
            p256_mul(acc, acc, a);
    }
    r = acc;
}

// Projective points (X : Y : Z); the point at infinity is (0 : 1 : 0).
struct p256_point {
    p256_fe x, y, z;
};

// Complete addition for a = -3 (Renes, Costello and Batina, algorithm 4):
// right for doubling and for infinity too, with no branch on the values.
void point_add(p256_point& out, p256_point const& p, p256_point const& q)
{
    p256_fe const& b = p256c().b;
    p256_fe t0, t1, t2, t3, t4, x3, y3, z3;
    p256_mul(t0, p.x, q.x);
    p256_mul(t1, p.y, q.y);
    p256_mul(t2, p.z, q.z);
    p256_add(t3, p.x, p.y);
    p256_add(t4, q.x, q.y);
    p256_mul(t3, t3, t4);
    p256_add(t4, t0, t1);
    p256_sub(t3, t3, t4);
    p256_add(t4, p.y, p.z);
    p256_add(x3, q.y, q.z);
    p256_mul(t4, t4, x3);
    p256_add(x3, t1, t2);
    p256_sub(t4, t4, x3);
    p256_add(x3, p.x, p.z);
    p256_add(y3, q.x, q.z);
    p256_mul(x3, x3, y3);
    p256_add(y3, t0, t2);
    p256_sub(y3, x3, y3);
    p256_mul(z3, b, t2);
    p256_sub(x3, y3, z3);
    p256_add(z3, x3, x3);
    p256_add(x3, x3, z3);
    p256_sub(z3, t1, x3);
    p256_add(x3, t1, x3);
    p256_mul(y3, b, y3);
    p256_add(t1, t2, t2);
    p256_add(t2, t1, t2);
    p256_sub(y3, y3, t2);
    p256_sub(y3, y3, t0);
    p256_add(t1, y3, y3);
    p256_add(y3, t1, y3);
    p256_add(t1, t0, t0);
    p256_add(t0, t1, t0);
    p256_sub(t0, t0, t2);
    p256_mul(t1, t4, y3);
    p256_mul(t2, t0, y3);
    p256_mul(y3, x3, z3);
    p256_add(y3, y3, t2);
    p256_mul(x3, x3, t3);
    p256_sub(x3, x3, t1);
    p256_mul(z3, t4, z3);
    p256_mul(t1, t3, t0);
    p256_add(z3, z3, t1);
    out.x = x3;
    out.y = y3;
    out.z = z3;
}

void point_cswap(p256_point& a, p256_point& b, uint64_t swap)
{
    uint64_t const m = 0 - swap;
    p256_fe* fa[3] = {&a.x, &a.y, &a.z};
    p256_fe* fb[3] = {&b.x, &b.y, &b.z};
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 4; i++) {
            uint64_t const t = m & (fa[k]->v[i] ^ fb[k]->v[i]);
            fa[k]->v[i] ^= t;
            fb[k]->v[i] ^= t;
        }
}

// Scalar times point by a Montgomery ladder over all 256 bits; the affine
// X (and Y) as big-endian bytes; false for the point at infinity.
bool point_multiply(unsigned char* x_out, unsigned char* y_out, unsigned char const* scalar, p256_point const& p)
{
    p256_point r0 {}, r1 = p;
    r0.y = p256c().one;
    uint64_t swap = 0;
    for (int bit = 255; bit >= 0; bit--) {
        uint64_t const b = (scalar[31 - bit / 8] >> (bit % 8)) & 1;
        swap ^= b;
        point_cswap(r0, r1, swap);
        swap = b;
        point_add(r1, r0, r1);
        point_add(r0, r0, r0);
    }
    point_cswap(r0, r1, swap);
    uint64_t z_plain[4];
    p256_to_plain(z_plain, r0.z);
    if ((z_plain[0] | z_plain[1] | z_plain[2] | z_plain[3]) == 0)
        return false;
    p256_fe zi, ax, ay;
    p256_invert(zi, r0.z);
    p256_mul(ax, r0.x, zi);
    p256_mul(ay, r0.y, zi);
    uint64_t plain[4];
    p256_to_plain(plain, ax);
    p256_store(x_out, plain);
    if (y_out) {
        p256_to_plain(plain, ay);
        p256_store(y_out, plain);
    }
    return true;
}

// The affine point of 04 X Y when it lies on y^2 = x^3 - 3x + b.
bool point_load(p256_point& out, str const& encoded)
{
    if (encoded.length() != 65 || encoded[0] != 4)
        return false;
    uint64_t x[4], y[4];
    if (!p256_load(x, encoded.bytes() + 1, p256_p) || !p256_load(y, encoded.bytes() + 33, p256_p))
        return false;
    p256_from_plain(out.x, x);
    p256_from_plain(out.y, y);
    out.z = p256c().one;
    p256_fe lhs, rhs, t;
    p256_mul(lhs, out.y, out.y);
    p256_mul(rhs, out.x, out.x);
    p256_sub(rhs, rhs, p256c().three);
    p256_mul(rhs, rhs, out.x);
    p256_add(rhs, rhs, p256c().b);
    p256_sub(t, lhs, rhs);
    return (t.v[0] | t.v[1] | t.v[2] | t.v[3]) == 0;
}

bool scalar_in_range(str const& scalar)
{
    uint64_t k[4];
    return scalar.length() == 32 && p256_load(k, scalar.bytes(), p256_n) && (k[0] | k[1] | k[2] | k[3]) != 0;
}

} // namespace

str p256_private()
{
    for (;;) {
        str const k = utils::generate_randbin(32);
        if (scalar_in_range(k))
            return k;
    }
}

str p256_public(str const& scalar)
{
    if (!scalar_in_range(scalar))
        return str();
    static str const g = [] {
        unsigned char const b[65] = {
            0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40,
            0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2,
            0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e,
            0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
        return str(b, 65);
    }();
    p256_point base;
    point_load(base, g);
    unsigned char out[65];
    out[0] = 4;
    if (!point_multiply(out + 1, out + 33, scalar.bytes(), base))
        return str();
    return str(out, 65);
}

str p256_shared(str const& scalar, str const& peer_point)
{
    p256_point peer;
    if (!scalar_in_range(scalar) || !point_load(peer, peer_point))
        return str();
    unsigned char x[32];
    if (!point_multiply(x, nullptr, scalar.bytes(), peer))
        return str();
    return str(x, 32);
}
