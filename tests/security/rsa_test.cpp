// RSA against keys, signatures and encryptions made by the openssl tool;
// RC4 against the vectors of RFC 6229 and a Python implementation.

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils.h"
#include "security/auth.h"
#include "security/rc4.h"
#include "security/rsa.h"
#include "tests/security/crypto_tools.h"

using namespace crypto_tools;

namespace {

// The numbers of an openssl key as its text dump gives them.
std::map<std::string, str> key_fields(std::string const& text)
{
    std::map<std::string, str> f;
    std::istringstream in(text);
    std::string name, hexdigits;
    auto flush = [&] {
        if (!name.empty() && !hexdigits.empty())
            f[name] = utils::hex2bin(to_str(hexdigits));
        hexdigits.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            flush();
            name = line.substr(0, line.find(':'));
            size_t const open = line.find("(0x");
            if (open != std::string::npos) { // "publicExponent: 65537 (0x10001)"
                std::string h = line.substr(open + 3, line.find(')') - open - 3);
                if (h.size() % 2)
                    h = "0" + h;
                hexdigits = h;
            }
            continue;
        }
        for (char c : line)
            if (isxdigit(static_cast<unsigned char>(c)))
                hexdigits += c;
    }
    flush();
    return f;
}

struct openssl_key {
    scratch dir;
    std::map<std::string, str> f;
    rsa_keypair priv; // with the primes
    rsa_keypair plain; // d and n only

    explicit openssl_key(int bits)
    {
        openssl(dir, "genrsa -traditional -out key.pem " + std::to_string(bits));
        openssl(dir, "rsa -in key.pem -pubout -out pub.pem");
        f = key_fields(openssl(dir, "rsa -in key.pem -text -noout"));
        priv.set(f["privateExponent"], f["publicExponent"], f["modulus"], f["prime1"], f["prime2"]);
        plain.set(f["privateExponent"], f["publicExponent"], f["modulus"], str(), str());
    }
};

TEST(RsaTest, RoundTripsWithAndWithoutPrimes)
{
    REQUIRE_TOOL("openssl");
    openssl_key k(1024);
    ASSERT_EQ(k.priv.size(), 128);
    EXPECT_EQ(vint(k.f["exponent1"]), k.priv.dp);
    EXPECT_EQ(vint(k.f["exponent2"]), k.priv.dq);
    rsa_keypair pub;
    pub.set(k.f["publicExponent"], k.f["modulus"]);
    for (int round = 0; round < 8; round++) {
        str block = utils::generate_randbin(128);
        block.set_character(0, 0);
        if (round % 2)
            block.set_character(1, 0); // the number is shorter still
        str const c = pub.encrypt_key(block);
        ASSERT_EQ(c.length(), 128);
        str const viaprimes = k.priv.decrypt_key(c);
        str const viad = k.plain.decrypt_key(c);
        EXPECT_EQ(viaprimes, viad);
        EXPECT_EQ(vint(viaprimes).serialize(128), block);
        EXPECT_NE(viaprimes[0], 0);
    }
    // An encryption whose number has zero bytes at the top keeps the length.
    str small(static_cast<unsigned char>(0), 128);
    small.set_character(127, 2);
    str const c = pub.encrypt_key(small);
    EXPECT_EQ(c.length(), 128);
    EXPECT_EQ(k.priv.decrypt_key(c), str("\x02", 1));
}

TEST(RsaTest, DecryptsWhatOpensslEncrypts)
{
    REQUIRE_TOOL("openssl");
    openssl_key k(2048);
    std::string const secret = "forty-eight bytes of the pre-master secret, here";
    ASSERT_EQ(secret.size(), 48u);
    k.dir.write("secret", secret);
    openssl(k.dir, "pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in secret -out ct");
    str const block = k.priv.decrypt_key(to_str(k.dir.read("ct")));
    ASSERT_EQ(block[0], 2); // type 2 block, its leading zero byte dropped
    EXPECT_EQ(to_std(block.rightstr(48)), secret);
}

TEST(RsaTest, SignaturesAgreeWithOpenssl)
{
    REQUIRE_TOOL("openssl");
    openssl_key k(2048);
    std::string const message = "The quick brown fox jumps over the lazy dog, twice over.";
    k.dir.write("msg", message);
    struct row {
        char const* name;
        sig_digest kind;
        str (*hash)(str const&);
    } const rows[] = {{"sha256", sig_digest::sha256, auth_sha256}, {"sha1", sig_digest::sha1, auth_sha1}};
    for (row const& r : rows) {
        openssl(k.dir, std::string("dgst -") + r.name + " -sign key.pem -out sig msg");
        str const theirs = to_str(k.dir.read("sig"));
        str const digest = r.hash(to_str(message));
        EXPECT_TRUE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], theirs, r.kind, digest)) << r.name;
        // PKCS#1 v1.5 signing is deterministic: ours must be the same bytes.
        str const ours = k.priv.sign(r.kind, digest);
        EXPECT_EQ(ours, theirs) << r.name;
        k.dir.write("oursig", to_std(ours));
        openssl(k.dir, std::string("dgst -") + r.name + " -verify pub.pem -signature oursig msg");
        // The raw opening ends in the digest.
        str const opened = rsa_keypair::verify_signature(k.f["publicExponent"], k.f["modulus"], theirs);
        EXPECT_EQ(opened[0], 1);
        EXPECT_EQ(opened.rightstr(digest.length()), digest);
        // The wrong digest kind or another message is refused.
        EXPECT_FALSE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], theirs,
            r.kind == sig_digest::sha1 ? sig_digest::sha256 : sig_digest::sha1,
            r.kind == sig_digest::sha1 ? auth_sha256(to_str(message)) : auth_sha1(to_str(message))));
        EXPECT_FALSE(rsa_keypair::verify_pkcs1(
            k.f["publicExponent"], k.f["modulus"], theirs, r.kind, r.hash(to_str(message + "."))));
    }
}

// Blocks that carry the right digest at their end but are not the exact
// encoding: each must be refused although the raw opening ends correctly.
TEST(RsaTest, ForgedPaddingsAreRefused)
{
    REQUIRE_TOOL("openssl");
    openssl_key k(1024);
    int const n = 128;
    str const digest = auth_sha256(str("signed text"));
    str const good = rsa_keypair::emsa_pkcs1(sig_digest::sha256, digest, n);
    ASSERT_EQ(good.length(), n);
    str const info = good.substr(n - 51, 19);
    auto block = [&](str const& head, str const& tail) {
        // head, then FF bytes, then tail, n bytes in all.
        return head + str(static_cast<unsigned char>(0xff), n - head.length() - tail.length()) + tail;
    };
    str const zero(static_cast<unsigned char>(0), 1);
    str const garbage = utils::generate_randbin(20);
    struct row {
        char const* what;
        str b;
    } const rows[] = {
        {"block type 2", block(str("\0\x02", 2), zero + info + digest)},
        {"block type 0", block(str("\0\0", 2), zero + info + digest)},
        {"no zero after the padding", block(str("\0\x01", 2), str("\xff", 1) + info + digest)},
        {"garbage after the digest", block(str("\0\x01", 2), zero + info + digest + garbage)},
        {"garbage in place of the padding", str("\0\x01\xff\0", 4) + garbage + utils::generate_randbin(n - 4 - 20 - 52) + zero + info + digest},
        {"short padding, garbage hidden inside", block(str("\0\x01\xff\xff\xff\xff\xff\xff\xff\xff\0", 11), garbage + info + digest)},
        {"SHA-1 DigestInfo before a SHA-256 digest",
            block(str("\0\x01", 2), zero + str("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15) + digest)},
        {"DigestInfo without the NULL parameters",
            block(str("\0\x01", 2), zero + str("\x30\x2f\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20", 17) + digest)},
        {"DigestInfo with a longer length field",
            block(str("\0\x01", 2), zero + str("\x30\x81\x31", 3) + info.substr(2) + digest)},
        {"only the digest", block(str("\0\x01", 2), zero + digest)},
    };
    for (row const& r : rows) {
        ASSERT_EQ(r.b.length(), n) << r.what;
        // The private key makes a signature whose opening is exactly the block.
        str const sig = vint(k.priv.decrypt_key(r.b)).serialize(n);
        str const opened = rsa_keypair::verify_signature(k.f["publicExponent"], k.f["modulus"], sig);
        ASSERT_EQ(vint(opened).serialize(n), r.b) << r.what;
        EXPECT_EQ(opened.rightstr(digest.length()), r.b.rightstr(digest.length()));
        EXPECT_FALSE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], sig, sig_digest::sha256, digest))
            << r.what;
    }
    str const sig = vint(k.priv.decrypt_key(good)).serialize(n);
    EXPECT_TRUE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], sig, sig_digest::sha256, digest));
    // A signature value of the modulus or above, and one longer than it.
    str const big = (vint(sig) + vint(k.f["modulus"])).serialize(0);
    EXPECT_FALSE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], big, sig_digest::sha256, digest));
    EXPECT_FALSE(rsa_keypair::verify_pkcs1(
        k.f["publicExponent"], k.f["modulus"], zero + zero + sig, sig_digest::sha256, digest));
    // MD5 is not a digest a signature is checked with.
    EXPECT_FALSE(rsa_keypair::verify_pkcs1(k.f["publicExponent"], k.f["modulus"], sig, sig_digest::none, digest));
}

// Key generation: the key works and openssl's check of its numbers holds.
TEST(RsaTest, GeneratesWorkingKeys)
{
    REQUIRE_TOOL("python3");
    auto const t0 = std::chrono::steady_clock::now();
    rsa_keypair k;
    ASSERT_TRUE(k.generate(2048));
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << "2048-bit key generated in " << ms.count() << " ms\n";
    EXPECT_EQ(k.n.count_bits(), 2048);
    EXPECT_EQ(k.e, vint(65537));
    EXPECT_EQ(k.p * k.q, k.n);
    str const digest = auth_sha256(str("x"));
    str const sig = k.sign(sig_digest::sha256, digest);
    EXPECT_TRUE(rsa_keypair::verify_pkcs1(k.e.serialize(0), k.n.serialize(0), sig, sig_digest::sha256, digest));
    // Python checks primality (its own Miller-Rabin with 40 bases) and the
    // private exponent.
    scratch dir;
    dir.write("key.txt", to_std(utils::bin2hex(k.p.serialize(0), false)) + " " +
            to_std(utils::bin2hex(k.q.serialize(0), false)) + " " + to_std(utils::bin2hex(k.d.serialize(0), false)));
    dir.write("check.py",
        "import random\n"
        "p, q, d = (int(x, 16) for x in open('key.txt').read().split())\n"
        "def prime(n):\n"
        "    s, r = 0, n - 1\n"
        "    while r % 2 == 0: s, r = s + 1, r // 2\n"
        "    for _ in range(40):\n"
        "        x = pow(random.randrange(2, n - 1), r, n)\n"
        "        if x in (1, n - 1): continue\n"
        "        for _ in range(s - 1):\n"
        "            x = x * x % n\n"
        "            if x == n - 1: break\n"
        "        else: return False\n"
        "    return True\n"
        "print(prime(p), prime(q), (d * 65537) % ((p - 1) * (q - 1)) == 1)\n");
    child_result const r = tool("python3", {"check.py"}, dir.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "True True True\n");
}

TEST(RsaTest, SmallPrimality)
{
    int const primes[] = {2, 3, 5, 7, 8191, 65537};
    int const composites[] = {1, 4, 9, 15, 561, 8193, 65535};
    for (int p : primes)
        EXPECT_TRUE(is_probable_prime(vint(p), 8)) << p;
    for (int c : composites)
        EXPECT_FALSE(is_probable_prime(vint(c), 8)) << c;
    // A Carmichael number (Fermat's test passes for every base prime to it)
    // whose factors all lie beyond the sieve's primes: Miller-Rabin decides.
    vint const carmichael = vint(17257) * vint(34513) * vint(51769);
    EXPECT_EQ(vint(2).mod_pow(carmichael - vint(1), carmichael), vint(1));
    EXPECT_FALSE(is_probable_prime(carmichael, 8));
    EXPECT_TRUE(is_probable_prime((vint(1) << 127) - vint(1), 8));
    EXPECT_FALSE(is_probable_prime((vint(1) << 128) + vint(1), 8));
}

TEST(Rc4Test, Rfc6229Vectors)
{
    struct row {
        char const* key;
        char const* first32;
    } const rows[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (row const& r : rows) {
        cipher_rc4 c;
        c.setup(utils::hex2bin(str(r.key)));
        str const out = c.encrypt(str(static_cast<unsigned char>(0), 32));
        EXPECT_EQ(to_std(utils::bin2hex(out, false)), r.first32) << r.key;
    }
}

// Random keys and messages against a Python RC4; split and repeated calls
// continue one stream.
TEST(Rc4Test, AgreesWithPythonAndContinuesTheStream)
{
    REQUIRE_TOOL("python3");
    scratch dir;
    std::string input, ours;
    for (int round = 0; round < 20; round++) {
        str const key = utils::generate_randbin(1 + round * 13 % 256);
        str const msg = utils::generate_randbin(1 + round * 97);
        input += to_std(utils::bin2hex(key, false)) + " " + to_std(utils::bin2hex(msg, false)) + "\n";
        cipher_rc4 c;
        c.setup(key);
        int const cut = msg.length() / 3;
        str out = c.encrypt(msg.leftstr(cut));
        out += c.encrypt(msg.substr(cut));
        ours += to_std(utils::bin2hex(out, false)) + "\n";
        cipher_rc4 back;
        back.setup(key);
        EXPECT_EQ(back.encrypt(out), msg);
    }
    dir.write("in.txt", input);
    dir.write("rc4.py",
        "for line in open('in.txt'):\n"
        "    k, m = (bytes.fromhex(x) for x in line.split())\n"
        "    s = list(range(256)); j = 0\n"
        "    for i in range(256):\n"
        "        j = (j + s[i] + k[i % len(k)]) % 256; s[i], s[j] = s[j], s[i]\n"
        "    i = j = 0; out = bytearray()\n"
        "    for b in m:\n"
        "        i = (i + 1) % 256; j = (j + s[i]) % 256; s[i], s[j] = s[j], s[i]\n"
        "        out.append(b ^ s[(s[i] + s[j]) % 256])\n"
        "    print(out.hex())\n");
    child_result const r = tool("python3", {"rc4.py"}, dir.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, ours);
    // An empty key acts as a key of zero bytes.
    cipher_rc4 a, b;
    a.setup(str());
    b.setup(str(static_cast<unsigned char>(0), 1));
    EXPECT_EQ(a.encrypt(str("abcdef")), b.encrypt(str("abcdef")));
}

TEST(Sha256Test, PublishedDigestsAndPieces)
{
    EXPECT_EQ(to_std(utils::bin2hex(auth_sha256(str()), false)),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_std(utils::bin2hex(auth_sha256(str("abc")), false)),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_std(utils::bin2hex(auth_sha256(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")), false)),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    for (int len : {55, 56, 63, 64, 65, 200}) {
        str const msg = utils::generate_randbin(len);
        sha256_context c;
        sha256_init(c);
        for (int i = 0; i < len; i += 7)
            sha256_update(c, msg.bytes() + i, unsigned(std::min(7, len - i)));
        unsigned char out[32];
        sha256_final(c, out);
        EXPECT_EQ(str(out, 32), auth_sha256(msg)) << len;
    }
}

} // namespace
