// The TLS engine: known answers for its primitives (SHA-256, HMAC-SHA256,
// the TLS 1.2 PRF, AES-GCM, X25519), handshakes between two engines over a
// certificate chain made by the openssl tool, the checks of the server's
// certificate and of a client certificate, and a table of hostile
// handshakes each ended with its alert.

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils.h"
#include "security/auth.h"
#include "security/certificates.h"
#include "security/tls.h"
#include "security/tls_crypto.h"
#include "tests/security/crypto_tools.h"

using namespace crypto_tools;

namespace {

str unhex(std::string const& h)
{
    str r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

std::string tls_hex(str const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string r;
    for (int i = 0; i < s.length(); i++) {
        r += digits[s[i] >> 4];
        r += digits[s[i] & 15];
    }
    return r;
}

TEST(TlsPrimitives, Sha256AndHmacKnownAnswers)
{
    // FIPS 180-4 examples and RFC 4231 cases 1 and 2.
    EXPECT_EQ(tls_hex(auth_sha256(str("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(tls_hex(auth_sha256(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(tls_hex(auth_sha256(str())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tls_hex(hmac_sha256(unhex(std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b")),
                  str("Hi There"))),
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(tls_hex(hmac_sha256(str("Jefe"), str("what do ya want for nothing?"))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TlsPrimitives, Sha384And512KnownAnswers)
{
    // FIPS 180-4 examples (one block, two blocks, empty) and RFC 4231 cases
    // 1, 2 and 6 (a key longer than the 128-byte block).
    std::string const two_blocks = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                                   "lmnopqrsmnopqrstnopqrstu";
    EXPECT_EQ(tls_hex(auth_sha384(str("abc"))),
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(tls_hex(auth_sha512(str("abc"))),
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
        "2a9ac94fa54ca49f");
    EXPECT_EQ(tls_hex(auth_sha384(str(two_blocks.c_str()))),
        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
    EXPECT_EQ(tls_hex(auth_sha512(str(two_blocks.c_str()))),
        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
        "5e96e55b874be909");
    EXPECT_EQ(tls_hex(auth_sha384(str())),
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    // A million 'a's, fed in uneven pieces, crosses every buffer boundary.
    sha512_context c;
    sha512_init(c, false);
    std::string const a(1000, 'a');
    for (int fed = 0, piece = 1; fed < 1000000; fed += piece, piece = piece % 997 + 1) {
        int const n = piece < 1000000 - fed ? piece : 1000000 - fed;
        sha512_update(c, reinterpret_cast<unsigned char const*>(a.data()), unsigned(n));
    }
    unsigned char out[64];
    sha512_final(c, out);
    EXPECT_EQ(tls_hex(str(out, 64)),
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
        "4eadb217ad8cc09b");
    EXPECT_EQ(tls_hex(hmac_sha384(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), str("Hi There"))),
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6");
    EXPECT_EQ(tls_hex(hmac_sha384(str("Jefe"), str("what do ya want for nothing?"))),
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
    EXPECT_EQ(tls_hex(hmac_sha384(unhex(std::string(262, 'a')),
                  str("Test Using Larger Than Block-Size Key - Hash Key First"))),
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
}

TEST(TlsPrimitives, Prf12AgreesWithPython)
{
    REQUIRE_TOOL("python3");
    scratch dir;
    // An independent P_SHA256 from the standard library of python.
    dir.write("prf.py",
        "import hmac,hashlib,sys\n"
        "s=bytes.fromhex(sys.argv[1]);seed=sys.argv[2].encode()+bytes.fromhex(sys.argv[3]);n=int(sys.argv[4])\n"
        "a=seed;out=b''\n"
        "while len(out)<n:\n"
        "  a=hmac.new(s,a,hashlib.sha256).digest();out+=hmac.new(s,a+seed,hashlib.sha256).digest()\n"
        "print(out[:n].hex())\n");
    struct row {
        std::string secret, label, seed;
        int length;
    } const rows[] = {
        {"9bbe436ba940f017b17652849a71db35", "test label", "a0ba9f936cda311827a6f796ffd5198c", 100},
        {std::string(96, 'a'), "master secret", std::string(128, '5'), 48},
        {std::string(96, '7'), "key expansion", std::string(128, 'c'), 40},
        {std::string(96, '1'), "client finished", std::string(64, 'e'), 12},
        {std::string(96, '1'), "server finished", std::string(64, 'e'), 12},
        {std::string(64, '3'), "extended master secret", std::string(64, '9'), 48},
    };
    for (auto const& r : rows) {
        child_result const py =
            tool("python3", {"prf.py", r.secret, r.label, r.seed, std::to_string(r.length)}, dir.path);
        ASSERT_EQ(py.error, "");
        EXPECT_EQ(tls_hex(tls::prf(unhex(r.secret), str(r.label.c_str()), unhex(r.seed), r.length)) + "\n", py.out)
            << r.label;
    }
    // The same over SHA-384, the PRF of the AES-256 suite.
    dir.write("prf384.py",
        "import hmac,hashlib,sys\n"
        "s=bytes.fromhex(sys.argv[1]);seed=bytes.fromhex(sys.argv[2]);n=int(sys.argv[3])\n"
        "a=seed;out=b''\n"
        "while len(out)<n:\n"
        "  a=hmac.new(s,a,hashlib.sha384).digest();out+=hmac.new(s,a+seed,hashlib.sha384).digest()\n"
        "print(out[:n].hex())\n");
    for (auto const& r : rows) {
        str const seed = str(r.label.c_str()) + unhex(r.seed);
        child_result const py =
            tool("python3", {"prf384.py", r.secret, tls_hex(seed), std::to_string(r.length + 33)}, dir.path);
        ASSERT_EQ(py.error, "");
        EXPECT_EQ(tls_hex(p_sha384(unhex(r.secret), seed, r.length + 33).leftstr(r.length + 33)) + "\n", py.out)
            << r.label;
    }
    // The published vector of the TLS 1.2 PRF over SHA-256.
    EXPECT_EQ(tls_hex(tls::prf(unhex("9bbe436ba940f017b17652849a71db35"), str("test label"),
                      unhex("a0ba9f936cda311827a6f796ffd5198c"), 16)),
        "e3f229ba727be17b8d122620557cd453");
}

// The derivations of the old protocols against python's hashlib and hmac:
// the TLS 1.0 PRF (master secret, key block, Finished data) and SSL 3.0's
// MD5/SHA-1 expansion (master secret, key block).
TEST(TlsPrimitives, Tls10AndSsl3DerivationsAgreeWithPython)
{
    REQUIRE_TOOL("python3");
    scratch dir;
    dir.write("old.py",
        "import hmac,hashlib,sys\n"
        "def p(h,s,seed,n):\n"
        "  a=seed;o=b''\n"
        "  while len(o)<n:\n"
        "    a=hmac.new(s,a,h).digest();o+=hmac.new(s,a+seed,h).digest()\n"
        "  return o[:n]\n"
        "kind=sys.argv[1];s=bytes.fromhex(sys.argv[2]);seed=bytes.fromhex(sys.argv[3]);n=int(sys.argv[4])\n"
        "if kind=='tls10':\n"
        "  h=(len(s)+1)//2\n"
        "  a=p(hashlib.md5,s[:h],seed,n);b=p(hashlib.sha1,s[len(s)-h:],seed,n)\n"
        "  print(bytes(x^y for x,y in zip(a,b)).hex())\n"
        "else:\n"
        "  o=b'';i=0\n"
        "  while len(o)<n:\n"
        "    salt=bytes([65+i])*(i+1);i+=1\n"
        "    o+=hashlib.md5(s+hashlib.sha1(salt+s+seed).digest()).digest()\n"
        "  print(o[:n].hex())\n");
    std::string const client_random(64, 'c'), server_random = "5e" + std::string(62, '7');
    std::string const pre_master = "0301" + std::string(92, '9');
    std::string const master = std::string(48, '4') + std::string(48, 'b');
    struct row {
        char const* what;
        bool tls10;
        std::string secret, label, seed;
        int length;
    } const rows[] = {
        {"TLS 1.0 master secret", true, pre_master, "master secret", client_random + server_random, 48},
        {"TLS 1.0 key block, RC4-SHA", true, master, "key expansion", server_random + client_random, 72},
        {"TLS 1.0 key block, RC4-MD5", true, master, "key expansion", server_random + client_random, 64},
        // MD5(H) + SHA-1(H) of some transcript.
        {"TLS 1.0 client Finished", true, master, "client finished", std::string(72, 'd'), 12},
        {"TLS 1.0 server Finished", true, master, "server finished", std::string(72, 'e'), 12},
        {"an odd secret shares its middle byte", true, "0102030405", "x", "00", 30},
        {"SSL 3.0 master secret", false, pre_master, "", client_random + server_random, 48},
        {"SSL 3.0 key block", false, master, "", server_random + client_random, 72},
    };
    for (auto const& r : rows) {
        str const seed = str(r.label.c_str()) + unhex(r.seed);
        child_result const py = tool("python3",
            {"old.py", r.tls10 ? "tls10" : "ssl3", r.secret, tls_hex(seed), std::to_string(r.length)}, dir.path);
        ASSERT_EQ(py.error, "") << r.what;
        str const mine = r.tls10 ? tls::prf10(unhex(r.secret), str(r.label.c_str()), unhex(r.seed), r.length)
                                 : tls::ssl3_expand(unhex(r.secret), unhex(r.seed), r.length);
        EXPECT_EQ(tls_hex(mine) + "\n", py.out) << r.what;
    }
}

TEST(TlsPrimitives, AesGcmNistVectors)
{
    struct row {
        char const *key, *iv, *plain, *aad, *cipher, *tag;
    } const rows[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
            "58e2fccefa7e3061367f1d57a4e7455a"},
        {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
            "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
            "a0de657ba637b39",
            "feedfacedeadbeeffeedfacedeadbeefabaddad2",
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b39"
            "6a0aac973d58e091",
            "5bc94fbc3221a5db94fae95ae7121a47"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
            "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
            "d0d1c8a799996bf0265b98b5d48ab919"},
    };
    for (auto const& r : rows) {
        aes_gcm g;
        ASSERT_TRUE(g.set_key(unhex(r.key)));
        str const iv = unhex(r.iv), plain = unhex(r.plain), aad = unhex(r.aad);
        str const sealed = g.seal(iv.bytes(), aad, plain.bytes(), plain.length());
        EXPECT_EQ(tls_hex(sealed), std::string(r.cipher) + r.tag);
        str back;
        EXPECT_TRUE(g.open(iv.bytes(), aad, sealed.bytes(), sealed.length(), back));
        EXPECT_EQ(tls_hex(back), r.plain);
        // Any changed bit of ciphertext, tag or additional data is refused.
        str bad = sealed;
        bad.set_character(0, static_cast<unsigned char>(bad[0] ^ 1));
        EXPECT_FALSE(g.open(iv.bytes(), aad, bad.bytes(), bad.length(), back));
        EXPECT_TRUE(back.empty());
        EXPECT_FALSE(g.open(iv.bytes(), aad + str("x"), sealed.bytes(), sealed.length(), back));
    }
    aes_gcm g;
    EXPECT_FALSE(g.set_key(unhex("0011223344")));
}

TEST(TlsPrimitives, X25519Rfc7748)
{
    auto mul = [](std::string const& k, std::string const& u) {
        str const ks = unhex(k), us = unhex(u);
        unsigned char out[32];
        x25519(out, ks.bytes(), us.bytes());
        return tls_hex(str(out, 32));
    };
    EXPECT_EQ(mul("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                  "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
        "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    // Alice and Bob.
    str const a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    str const b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    unsigned char pa[32], pb[32], s1[32], s2[32];
    x25519_base(pa, a.bytes());
    x25519_base(pb, b.bytes());
    EXPECT_EQ(tls_hex(str(pa, 32)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(tls_hex(str(pb, 32)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    x25519(s1, a.bytes(), pb);
    x25519(s2, b.bytes(), pa);
    EXPECT_EQ(tls_hex(str(s1, 32)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(tls_hex(str(s2, 32)), tls_hex(str(s1, 32)));
    // The iteration of section 5.2, 1000 rounds.
    unsigned char k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 0; i < 1000; i++) {
        x25519(r, k, u);
        std::memcpy(u, k, 32);
        std::memcpy(k, r, 32);
    }
    EXPECT_EQ(tls_hex(str(k, 32)), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(TlsPrimitives, X25519AgreesWithOpenssl)
{
    REQUIRE_TOOL("openssl");
    scratch dir;
    for (int round = 0; round < 3; round++) {
        openssl(dir, "genpkey -algorithm X25519 -out a.pem");
        openssl(dir, "genpkey -algorithm X25519 -out b.pem");
        openssl(dir, "pkey -in a.pem -outform DER -out a.der");
        openssl(dir, "pkey -in b.pem -pubout -outform DER -out b.der");
        openssl(dir, "pkey -in b.pem -pubout -out b.pub");
        openssl(dir, "pkeyutl -derive -inkey a.pem -peerkey b.pub -out s.bin");
        std::string const a = dir.read("a.der"), b = dir.read("b.der"), shared = dir.read("s.bin");
        ASSERT_GE(a.size(), 32u);
        ASSERT_GE(b.size(), 32u);
        ASSERT_EQ(shared.size(), 32u);
        unsigned char out[32];
        x25519(out, reinterpret_cast<unsigned char const*>(a.data() + a.size() - 32),
            reinterpret_cast<unsigned char const*>(b.data() + b.size() - 32));
        EXPECT_EQ(tls_hex(str(out, 32)), tls_hex(to_str(shared)));
    }
}

TEST(TlsPrimitives, AesDecryptionAndCbcNistVectors)
{
    // FIPS 197 appendix C: each block both ways, AES-128 and AES-256.
    struct row {
        char const *key, *plain, *cipher;
    } const blocks[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
            "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (auto const& r : blocks) {
        aes_block k;
        str const key = unhex(r.key), plain = unhex(r.plain), cipher = unhex(r.cipher);
        ASSERT_TRUE(k.set_key(key.bytes(), key.length()));
        unsigned char out[16];
        k.encrypt(plain.bytes(), out);
        EXPECT_EQ(tls_hex(str(out, 16)), r.cipher);
        k.decrypt(cipher.bytes(), out);
        EXPECT_EQ(tls_hex(str(out, 16)), r.plain);
    }
    // SP 800-38A F.2.1 and F.2.5: CBC over four blocks, in place as well.
    struct cbc_row {
        char const *key, *cipher;
    } const cbc[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681f"
            "ac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39b"
            "e9fcda6c19078c6a9d1b"},
    };
    str const iv = unhex("000102030405060708090a0b0c0d0e0f");
    str const plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52e"
                            "ff69f2445df4f9b17ad2b417be66c3710");
    for (auto const& r : cbc) {
        aes_block k;
        str const key = unhex(r.key);
        ASSERT_TRUE(k.set_key(key.bytes(), key.length()));
        str out;
        unsigned char* w = out.writable(64);
        std::memcpy(w, plain.bytes(), 64);
        aes_cbc_encrypt(k, iv.bytes(), w, w, 64);
        EXPECT_EQ(tls_hex(out), r.cipher);
        str back;
        aes_cbc_decrypt(k, iv.bytes(), out.bytes(), back.writable(64), 64);
        EXPECT_EQ(tls_hex(back), tls_hex(plain));
    }
}

TEST(TlsPrimitives, P256Rfc5903AndPointChecks)
{
    // RFC 5903 section 8.1.
    str const i = unhex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
    str const r = unhex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
    str const gi = p256_public(i), gr = p256_public(r);
    EXPECT_EQ(tls_hex(gi), "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
                           "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
    EXPECT_EQ(tls_hex(gr), "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
                           "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    EXPECT_EQ(tls_hex(p256_shared(i, gr)), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    EXPECT_EQ(tls_hex(p256_shared(r, gi)), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    // Scalars 1 and n - 1 give the base point and its negative.
    str one(static_cast<unsigned char>(0), 31);
    one += static_cast<unsigned char>(1);
    str const g = p256_public(one);
    EXPECT_EQ(tls_hex(g).substr(0, 66), "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    str const minus = p256_public(unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"));
    EXPECT_EQ(tls_hex(minus).substr(0, 66), tls_hex(g).substr(0, 66));
    EXPECT_NE(tls_hex(minus), tls_hex(g));
    // Out of range scalars and points off the curve give nothing.
    EXPECT_TRUE(p256_public(str(static_cast<unsigned char>(0), 32)).empty());
    EXPECT_TRUE(p256_public(unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")).empty());
    str off = gr;
    off.set_character(64, static_cast<unsigned char>(off[64] ^ 1));
    EXPECT_TRUE(p256_shared(i, off).empty());
    EXPECT_TRUE(p256_shared(i, gr.leftstr(33)).empty());
    EXPECT_TRUE(p256_shared(i, str("\x04", 1) + str(static_cast<unsigned char>(0xff), 64)).empty());
    str compressed = gr;
    compressed.set_character(0, 2);
    EXPECT_TRUE(p256_shared(i, compressed).empty());
    str const k = p256_private();
    EXPECT_EQ(k.length(), 32);
    EXPECT_EQ(p256_public(k).length(), 65);
}

TEST(TlsPrimitives, P256AgreesWithOpenssl)
{
    REQUIRE_TOOL("openssl");
    scratch dir;
    for (int round = 0; round < 3; round++) {
        openssl(dir, "ecparam -name prime256v1 -genkey -noout -out a.pem");
        openssl(dir, "ecparam -name prime256v1 -genkey -noout -out b.pem");
        openssl(dir, "ec -in a.pem -no_public -outform DER -out a.der");
        openssl(dir, "ec -in b.pem -pubout -outform DER -out b.der");
        openssl(dir, "ec -in b.pem -pubout -out b.pub");
        openssl(dir, "pkeyutl -derive -inkey a.pem -peerkey b.pub -out s.bin");
        std::string const a = dir.read("a.der"), b = dir.read("b.der"), shared = dir.read("s.bin");
        // The private key's OCTET STRING of 32 bytes follows 30 xx 02 01 01 04 20.
        ASSERT_GE(a.size(), 39u);
        ASSERT_EQ(a.substr(4, 3), std::string("\x01\x04\x20", 3));
        ASSERT_GE(b.size(), 65u);
        ASSERT_EQ(shared.size(), 32u);
        str const mine = p256_shared(to_str(a.substr(7, 32)), to_str(b.substr(b.size() - 65)));
        EXPECT_EQ(tls_hex(mine), tls_hex(to_str(shared)));
    }
}

} // namespace
