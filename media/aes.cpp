#include "media/aes.h"

#include <cstring>
#include <mutex>

uint8_t aes_sbox[256];
uint32_t T0[256], T1[256], T2[256], T3[256];

namespace {

// Row i of the affine matrix is the column that bit i of the input selects:
// bits i to i+4 (mod 8), so A·x is x ^ rotl(x,1) ^ ... ^ rotl(x,4).
uint8_t const A[8] = {0x1F, 0x3E, 0x7C, 0xF8, 0xF1, 0xE3, 0xC7, 0x8F};
uint8_t const b = 0x63;

uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    uint8_t const bytes[4] = {b0, b1, b2, b3};
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

void aes_init_sbox()
{
    for (int x = 0; x < 256; x++)
        aes_sbox[x] = A_times_x_plus_b(aes_inverse(uint8_t(x)));
}

// One full round: SubBytes, ShiftRows and MixColumns through the tables,
// then the round key.
inline void aes_round(v128_t& state, v128_t const& round_key)
{
    uint8_t const* s = state.v8;
    uint32_t const w0 = T0[s[0]] ^ T1[s[5]] ^ T2[s[10]] ^ T3[s[15]] ^ round_key.v32[0];
    uint32_t const w1 = T0[s[4]] ^ T1[s[9]] ^ T2[s[14]] ^ T3[s[3]] ^ round_key.v32[1];
    uint32_t const w2 = T0[s[8]] ^ T1[s[13]] ^ T2[s[2]] ^ T3[s[7]] ^ round_key.v32[2];
    uint32_t const w3 = T0[s[12]] ^ T1[s[1]] ^ T2[s[6]] ^ T3[s[11]] ^ round_key.v32[3];
    state.v32[0] = w0;
    state.v32[1] = w1;
    state.v32[2] = w2;
    state.v32[3] = w3;
}

inline void aes_final_round(v128_t& state, v128_t const& round_key)
{
    v128_t out;
    for (int j = 0; j < 4; j++)
        for (int r = 0; r < 4; r++)
            out.v8[4 * j + r] = aes_sbox[state.v8[(4 * j + 5 * r) & 15]];
    for (int j = 0; j < 4; j++)
        state.v32[j] = out.v32[j] ^ round_key.v32[j];
}

inline void aes_add_in_subkey(v128_t& state, v128_t const& round_key)
{
    for (int j = 0; j < 4; j++)
        state.v32[j] ^= round_key.v32[j];
}

inline void block_counter_clear(v128_t& counter)
{
    counter.v8[14] = 0;
    counter.v8[15] = 0;
}

void derive(aes_cm_context& c, str const& master_salt, uint8_t label_key, uint8_t label_salt, uint8_t label_auth)
{
    v128_copy_octet_string(c.counter, master_salt);
    block_counter_clear(c.counter);
    unsigned char outputs[3][20];
    int const lengths[3] = {16, 16, 20};
    uint8_t const labels[3] = {label_key, label_salt, label_auth};
    for (int i = 0; i < 3; i++) {
        std::memset(outputs[i], 0, sizeof outputs[i]);
        block_counter_clear(c.counter);
        c.counter.v8[7] = uint8_t(c.salt[7] ^ labels[i]);
        c.bytes_in_buffer = 0;
        aes_cm_encrypt_block(c, outputs[i], lengths[i]);
    }
    c.session_key = str(outputs[0], 16);
    c.session_salt = str(outputs[1], 16);
    c.auth_key = str(outputs[2], 20);
    str const session_key = c.session_key;
    str const session_salt = c.session_salt;
    aes_cm_init(c, session_key, session_salt);
}

} // namespace

uint8_t aes_shift(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

uint8_t aes_multiply(uint8_t x, uint8_t y)
{
    uint8_t r = 0;
    while (y) {
        if (y & 1)
            r ^= x;
        x = aes_shift(x);
        y >>= 1;
    }
    return r;
}

uint8_t aes_inverse(uint8_t x)
{
    if (x == 0)
        return 0;
    for (int y = 1; y < 256; y++)
        if (aes_multiply(x, uint8_t(y)) == 1)
            return uint8_t(y);
    return 0;
}

uint8_t A_times_x_plus_b(uint8_t x)
{
    uint8_t r = b;
    for (int i = 0; i < 8; i++)
        if (x & (1 << i))
            r ^= A[i];
    return r;
}

void aes_compute_tables()
{
    // Once: a second run (the RTP thread's start) would write the tables
    // while a SIP thread derives keys from them.
    static std::once_flag done;
    std::call_once(done, [] {
    aes_init_sbox();
    for (int x = 0; x < 256; x++) {
        uint8_t const s = aes_sbox[x];
        uint8_t const s2 = aes_shift(s);
        uint8_t const s3 = uint8_t(s2 ^ s);
        T0[x] = column(s2, s, s, s3);
        T1[x] = column(s3, s2, s, s);
        T2[x] = column(s, s3, s2, s);
        T3[x] = column(s, s, s3, s2);
    }
    });
}

void v128_copy_octet_string(v128_t& out, str const& s)
{
    for (int i = 0; i < 16; i++)
        out.v8[i] = uint8_t(s[i]);
}

void aes_cm_expand_key(v128_t const& key, v128_t (&round_keys)[11])
{
    uint8_t w[176];
    std::memcpy(w, key.v8, 16);
    uint8_t rcon = 1;
    for (int i = 4; i < 44; i++) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        if (i % 4 == 0) {
            uint8_t const first = t[0];
            t[0] = uint8_t(aes_sbox[t[1]] ^ rcon);
            t[1] = aes_sbox[t[2]];
            t[2] = aes_sbox[t[3]];
            t[3] = aes_sbox[first];
            rcon = aes_shift(rcon);
        }
        for (int k = 0; k < 4; k++)
            w[4 * i + k] = uint8_t(w[4 * (i - 4) + k] ^ t[k]);
    }
    for (int r = 0; r < 11; r++)
        std::memcpy(round_keys[r].v8, w + 16 * r, 16);
}

void aes_cm_encrypt(v128_t* block, v128_t const (&round_keys)[11])
{
    aes_add_in_subkey(*block, round_keys[0]);
    for (int r = 1; r < 10; r++)
        aes_round(*block, round_keys[r]);
    aes_final_round(*block, round_keys[10]);
}

void aes_cm_context::clear()
{
    bytes_in_buffer = 0;
    salt.clear();
    key.clear();
    session_key.clear();
    auth_key.clear();
    session_salt.clear();
}

void aes_cm_init(aes_cm_context& c, str const& key, str const& salt)
{
    aes_compute_tables();
    c.salt = salt;
    c.key = key;
    v128_copy_octet_string(c.counter, salt);
    block_counter_clear(c.counter);
    c.bytes_in_buffer = 0;
    v128_t k;
    v128_copy_octet_string(k, key);
    aes_cm_expand_key(k, c.round_keys);
}

void aes_cm_advance(aes_cm_context& c)
{
    c.keystream_buffer = c.counter;
    aes_cm_encrypt(&c.keystream_buffer, c.round_keys);
    c.bytes_in_buffer = 16;
    // The carry stops at byte 14: the block counter wraps within 16 bits.
    if (++c.counter.v8[15] == 0)
        ++c.counter.v8[14];
}

bool aes_cm_encrypt_block(aes_cm_context& c, unsigned char* buffer, int length)
{
    if (length <= 0)
        return true;
    int const block_counter = (c.counter.v8[14] << 8) | c.counter.v8[15];
    if (block_counter + length > 65535)
        return false;
    if (length <= c.bytes_in_buffer) {
        uint8_t const* k = c.keystream_buffer.v8 + 16 - c.bytes_in_buffer;
        for (int i = 0; i < length; i++)
            buffer[i] ^= k[i];
        c.bytes_in_buffer -= length;
        return true;
    }
    int at = 0;
    for (uint8_t const* k = c.keystream_buffer.v8 + 16 - c.bytes_in_buffer; at < c.bytes_in_buffer; at++)
        buffer[at] ^= k[at];
    while (length - at >= 16) {
        aes_cm_advance(c);
        uint32_t w[4];
        std::memcpy(w, buffer + at, 16);
        for (int j = 0; j < 4; j++)
            w[j] ^= c.keystream_buffer.v32[j];
        std::memcpy(buffer + at, w, 16);
        at += 16;
    }
    if (at < length) {
        aes_cm_advance(c);
        for (int i = 0; at < length; i++, at++)
            buffer[at] ^= c.keystream_buffer.v8[i];
    }
    c.bytes_in_buffer = 0;
    return true;
}

bool aes_cm_encrypt_block(aes_cm_context& c, str& buffer, int length)
{
    if (buffer.empty())
        return true;
    if (length > buffer.length())
        length = buffer.length();
    // Checked before the buffer is made writable: a refused length leaves
    // a shared buffer shared.
    int const block_counter = (c.counter.v8[14] << 8) | c.counter.v8[15];
    if (block_counter + length > 65535)
        return false;
    return aes_cm_encrypt_block(c, buffer.buffer(), length);
}

void aes_cm_prf_rtp(aes_cm_context& c, str const& master_salt) { derive(c, master_salt, 0x00, 0x02, 0x01); }

void aes_cm_prf_rtcp(aes_cm_context& c, str const& master_salt) { derive(c, master_salt, 0x03, 0x05, 0x04); }
