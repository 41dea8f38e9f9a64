#pragma once
// The primitives of TLS 1.2 that the older suites do not need: AES (block
// encryption only, which is all GCM uses), AES-GCM as an AEAD, and X25519.
// Keys and states are plain values; one object is used by one thread.

#include <cstdint>

#include "foundation/str.h"

class aes_block {
public:
    // A 16- or 32-byte key; false for any other length.
    bool set_key(unsigned char const* key, int length);
    void encrypt(unsigned char const* in, unsigned char* out) const;
    int rounds() const { return nr; }

private:
    uint32_t rk[60];
    int nr = 0;
};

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
