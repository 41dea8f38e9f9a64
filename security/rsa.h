#pragma once
// RSA keys and the raw primitives of PKCS#1 v1.5, plus the signature
// encoding (EMSA-PKCS1-v1_5) in both directions and key generation.
//
// Private operations are blinded with a random factor that is squared after
// every use, and the Chinese-remainder result is checked with the public
// exponent before it leaves, so a fault cannot reveal a prime.

#include "foundation/str.h"
#include "security/core.h"

// The digests a signature may carry. MD5 is known so that it can be refused;
// md5_sha1 is TLS 1.0's pair of digests, signed without a DigestInfo.
enum class sig_digest { none, md5, sha1, sha256, sha384, sha512, md5_sha1 };

class rsa_keypair {
public:
    vint e, d, n, p, q, dq, dp, cp, cq;

    rsa_keypair() = default;
    // A public key.
    void set(str const& e, str const& n);
    // A private key; with p not zero also the Chinese-remainder values.
    void set(str const& d, str const& e, str const& n, str const& p, str const& q);

    // block^e mod n, as long as the block.
    str encrypt_key(str const& block) const;
    // data^d mod n, minimal form. Blinded; uses the primes when present.
    str decrypt_key(str const& data);
    // signature^e mod n, minimal form.
    static str verify_signature(str const& e, str const& n, str const& signature);

    // The length of the modulus in bytes.
    int size() const { return (n.count_bits() + 7) / 8; }
    // An EMSA-PKCS1-v1_5 signature of a digest, as long as the modulus;
    // empty for a key too short for the encoding.
    str sign(sig_digest kind, str const& digest);
    // Opens the signature and compares the whole block with the encoding of
    // the digest: 00 01 FF..FF 00, DigestInfo, digest, at the exact length.
    static bool verify_pkcs1(str const& e, str const& n, str const& signature, sig_digest kind, str const& digest);
    // The block 00 01 FF..FF 00 DigestInfo digest of k bytes; empty when it
    // does not fit.
    static str emsa_pkcs1(sig_digest kind, str const& digest, int k);

    // A new key of the given modulus length with e = 65537, primes from the
    // kernel's generator. False only for a length below 512 bits.
    bool generate(int bits);

private:
    montgomery mont_n, mont_p, mont_q;
    vint blind, unblind; // r^e and r^-1 mod n, squared after each use
    void prepare();
    vint private_op(vint const& c);
};

// A random probable prime of exactly the given bit length with its top two
// bits set, not 1 modulo 65537: a sieve of small primes, then Miller-Rabin.
vint generate_prime(int bits);
// Miller-Rabin with random bases, after trial division by small primes.
bool is_probable_prime(vint const& v, int rounds);
