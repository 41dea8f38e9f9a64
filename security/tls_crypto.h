#pragma once
// The primitives of TLS 1.2 that the older suites do not need: AES (both
// directions: CBC decrypts), AES-GCM as an AEAD, X25519 and P-256.
// Keys and states are plain values; one object is used by one thread.

#include <cstdint>

#include "foundation/str.h"

class aes_block {
public:
    // A 16- or 32-byte key; false for any other length.
    bool set_key(unsigned char const* key, int length);
    void encrypt(unsigned char const* in, unsigned char* out) const;
    void decrypt(unsigned char const* in, unsigned char* out) const;
    int rounds() const { return nr; }

private:
    uint32_t rk[60];
    uint32_t dk[60]; // the schedule of the equivalent inverse cipher
    int nr = 0;
};

// CBC over whole blocks (the record layer pads): in and out may be the same
// buffer; iv is the 16 bytes before the first block.
void aes_cbc_encrypt(aes_block const& key, unsigned char const* iv, unsigned char const* in, unsigned char* out, int length);
void aes_cbc_decrypt(aes_block const& key, unsigned char const* iv, unsigned char const* in, unsigned char* out, int length);

class aes_gcm {
public:
    bool set_key(str const& key);
    bool ready() const { return key_set; }
    // Ciphertext followed by the 16-byte tag.
    str seal(unsigned char const* nonce12, str const& aad, unsigned char const* plain, int length) const;
    // The plaintext of ciphertext+tag; false when the tag does not match
    // (nothing of the plaintext is given out then).
    bool open(unsigned char const* nonce12, str const& aad, unsigned char const* sealed, int length, str& plain) const;

private:
    aes_block block;
    uint64_t table_hi[16], table_lo[16]; // multiples of H for 4-bit GHASH
    bool key_set = false;

    void ghash_block(uint64_t& y_hi, uint64_t& y_lo, unsigned char const* p) const;
    void ghash(str const& aad, unsigned char const* c, int n, unsigned char* out) const;
    void ctr(unsigned char const* nonce12, unsigned char const* in, unsigned char* out, int n) const;
};

// RFC 7748: out = scalar · point (u coordinates, 32 bytes little-endian).
void x25519(unsigned char* out, unsigned char const* scalar, unsigned char const* point);
// The public value of a private scalar (the base point 9).
void x25519_base(unsigned char* out, unsigned char const* scalar);

// P-256 (secp256r1) for ECDHE: a private scalar is 32 bytes big-endian in
// 1 .. n-1 (p256_private makes one from the kernel's generator), a public
// point the 65-byte uncompressed form 04 X Y.
str p256_private();
// The public point of a private scalar; empty for a scalar out of range.
str p256_public(str const& scalar);
// The 32-byte X of scalar times the peer's point; empty when the point is
// not on the curve (or the result is the point at infinity).
str p256_shared(str const& scalar, str const& peer_point);
