#pragma once
// AES-128 encryption (FIPS-197), table driven, in the counter mode of SRTP
// (AES-CM), and the SRTP key derivation (RFC 3711 section 4.3, rate 0).
// Counter mode decrypts by encrypting the counter again, so only the
// forward cipher exists. Nothing here takes a lock: a context belongs to one
// leg, whose callers serialise it.

#include <cstdint>

#include "foundation/str.h"

// 16 bytes in network order: cipher block, counter block, key or salt.
union v128_t {
    uint8_t v8[16];
    uint32_t v32[4];
};

extern uint8_t aes_sbox[256];
// Each entry: SubBytes and MixColumns of one input byte, four bytes in
// memory order.
extern uint32_t T0[256], T1[256], T2[256], T3[256];

// Builds the tables. Runs during single-threaded start-up before anything
// encrypts, and again (same values) when the RTP thread starts.
void aes_compute_tables();

struct aes_cm_context {
    v128_t counter {};
    v128_t keystream_buffer {};
    // Bytes at the end of keystream_buffer not used yet (0 to 16).
    int bytes_in_buffer = 0;
    v128_t round_keys[11] {};
    str salt;
    str key;
    str session_key;
    str auth_key;
    str session_salt;

    aes_cm_context() { clear(); }
    void clear();
};

// Keys the context: counter = salt with a zero block counter.
void aes_cm_init(aes_cm_context& c, str const& key, str const& salt);
// XORs length bytes of key stream into the buffer. False, and the buffer
// left as it was, when the length would run the 16-bit block counter past
// its end: the caller must then drop the packet, never send it clear.
bool aes_cm_encrypt_block(aes_cm_context& c, unsigned char* buffer, int length);
bool aes_cm_encrypt_block(aes_cm_context& c, str& buffer, int length);
void aes_cm_advance(aes_cm_context& c);
// Derive the session keys into the context and re-key it with them; the
// context was keyed with the master key and salt before.
void aes_cm_prf_rtp(aes_cm_context& c, str const& master_salt);
void aes_cm_prf_rtcp(aes_cm_context& c, str const& master_salt);

// Building blocks.
void aes_cm_expand_key(v128_t const& key, v128_t (&round_keys)[11]);
void aes_cm_encrypt(v128_t* block, v128_t const (&round_keys)[11]);
uint8_t aes_shift(uint8_t x);
uint8_t aes_multiply(uint8_t x, uint8_t y);
uint8_t aes_inverse(uint8_t x);
uint8_t A_times_x_plus_b(uint8_t x);
void v128_copy_octet_string(v128_t& out, str const& s);
