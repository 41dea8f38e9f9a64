#pragma once
// Message digests and what is built directly on them: MD5, SHA-1, one-call
// digests of a string, HMAC-MD5 and HMAC-SHA1, the TLS 1.0 expansions P_MD5
// and P_SHA1, and the SIP digest response. Raw digests are the digest bytes;
// hex digests are lower-case, two digits per byte.

#include "foundation/str.h"

// One MD5 computation; no reset, one object serves one message.
class md5 {
public:
    md5();
    ~md5();
    void update(str const& data);
    str final_bin();
    str final_hex();
    void transform(str const& block);
    static str encode(unsigned int* words, int length);

private:
    unsigned int state[4];
    unsigned int count[2];
    str buffer;
};

struct sha_context {
    unsigned int count[2];
    unsigned int state[5];
    unsigned char buffer[64];
};

void sha1_init(sha_context& c);
void sha1_update(sha_context& c, unsigned char const* data, unsigned int length);
void sha1_final(sha_context& c, unsigned char* out);
void sha1_process(sha_context& c, unsigned char const* block);
unsigned int get_long(unsigned char const* p);
void put_long(unsigned int value, unsigned char* out);

str auth_md5(str const& data);
str auth_md5_hex(str const& data);
str auth_sha1(str const& data);
// SHA-256 (FIPS 180-4): certificate signatures and TLS 1.2.
struct sha256_context {
    unsigned long long count; // bytes taken so far
    unsigned int state[8];
    unsigned char buffer[64];
};
void sha256_init(sha256_context& c);
void sha256_update(sha256_context& c, unsigned char const* data, unsigned int length);
void sha256_final(sha256_context& c, unsigned char* out);
str auth_sha256(str const& data);
// SHA-512 and SHA-384 (FIPS 180-4): the TLS 1.2 suites with AES-256.
struct sha512_context {
    unsigned long long count; // bytes taken so far
    unsigned long long state[8];
    unsigned char buffer[128];
    int digest_size; // 64, or 48 for SHA-384
};
void sha512_init(sha512_context& c, bool sha384);
void sha512_update(sha512_context& c, unsigned char const* data, unsigned int length);
// Writes digest_size bytes.
void sha512_final(sha512_context& c, unsigned char* out);
str auth_sha512(str const& data);
str auth_sha384(str const& data);
str hmac_md5(str const& key, str const& data);
str hmac_sha(str const& key, str const& data);
// HMAC-SHA1 with the key's two pads hashed once: a tag then costs the
// digests of the message alone, without allocating (SRTP, per packet).
struct hmac_sha1_key {
    sha_context inner;
    sha_context outer;
};
void hmac_sha1_prepare(hmac_sha1_key& k, unsigned char const* key, int length);
// The 20-byte HMAC of the two pieces joined (b may be empty).
void hmac_sha1_digest(hmac_sha1_key const& k, unsigned char const* a, int a_length, unsigned char const* b,
    int b_length, unsigned char* out);
str p_md5(str const& secret, str const& seed, int length);
str p_sha(str const& secret, str const& seed, int length);
// The TLS 1.2 forms over SHA-256.
str hmac_sha256(str const& key, str const& data);
str p_sha256(str const& secret, str const& seed, int length);
str hmac_sha384(str const& key, str const& data);
str p_sha384(str const& secret, str const& seed, int length);
// The SIP digest response.
str auth_md5_hex(str const& nonce, str const& user, str const& realm, str const& password, str const& method,
    str const& uri, str const& qop, str const& nc, str const& cnonce);

extern str const padding;
extern unsigned char const sha1_padding[64];
