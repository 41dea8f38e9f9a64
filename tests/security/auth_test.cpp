// Digests, HMAC, P_hash and the SIP digest response against published
// vectors and independently computed values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "security/auth.h"

namespace {

std::string hex(str const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(size_t(2 * s.length()));
    for (int i = 0; i < s.length(); i++) {
        r += digits[s.bytes()[i] >> 4];
        r += digits[s.bytes()[i] & 15];
    }
    return r;
}

std::string hex(unsigned char const* p, int n) { return hex(str(p, n)); }

str text(std::string const& s) { return str(s.data(), int(s.size())); }

str filled(unsigned char c, int n) { return str(c, n); }

// Bytes i*mul+add: covers every byte value, the high ones included, so a
// signed-char slip shows up.
str pattern(int n, int mul = 31, int add = 7)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += char((i * mul + add) & 0xff);
    return text(s);
}

std::string md5_class_hex(str const& data)
{
    md5 m;
    m.update(data);
    return std::string(m.final_hex().cbuffer(), 32);
}

std::string sha1_funcs_hex(str const& data)
{
    sha_context c;
    sha1_init(c);
    sha1_update(c, data.bytes(), unsigned(data.length()));
    unsigned char out[20];
    sha1_final(c, out);
    return hex(out, 20);
}

// Feeds data to both digests in pieces whose sizes cycle through `sizes`.
void digest_in_pieces(str const& data, std::vector<int> const& sizes, std::string& md5_out, std::string& sha1_out)
{
    md5 m;
    sha_context c;
    sha1_init(c);
    int pos = 0;
    for (size_t k = 0; pos < data.length(); k++) {
        int n = std::min(sizes[k % sizes.size()], data.length() - pos);
        m.update(data.substr(pos, n));
        sha1_update(c, data.bytes() + pos, unsigned(n));
        pos += n;
    }
    md5_out = hex(m.final_bin());
    unsigned char out[20];
    sha1_final(c, out);
    sha1_out = hex(out, 20);
}

} // namespace

TEST(Md5, Rfc1321TestSuite)
{
    struct row {
        char const* in;
        char const* md5;
    } const rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        str in(r.in);
        str raw = auth_md5(in);
        EXPECT_EQ(raw.length(), 16);
        EXPECT_EQ(hex(raw), r.md5);
        str h = auth_md5_hex(in);
        EXPECT_EQ(h.length(), 32);
        EXPECT_EQ(std::string(h.cbuffer(), size_t(h.length())), r.md5);
        EXPECT_EQ(md5_class_hex(in), r.md5);
        md5 m;
        m.update(in);
        EXPECT_EQ(hex(m.final_bin()), r.md5);
    }
}

TEST(Sha1, Fips180Vectors)
{
    struct row {
        char const* in;
        char const* sha1;
    } const rows[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        str in(r.in);
        str raw = auth_sha1(in);
        EXPECT_EQ(raw.length(), 20);
        EXPECT_EQ(hex(raw), r.sha1);
        EXPECT_EQ(sha1_funcs_hex(in), r.sha1);
    }
}

TEST(Digests, MillionAStreamedInUnevenPieces)
{
    str a('a', 1000000);
    std::string m, s;
    digest_in_pieces(a, {1, 7, 63, 64, 65, 1000, 3, 129, 4096, 55}, m, s);
    EXPECT_EQ(s, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(m, "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(hex(auth_sha1(a)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex(auth_md5(a)), "7707d6ae4e027c70eea2a935c2296f21");
}

// Expected digests of pattern(n) were computed once with an independent
// MD5/SHA-1 implementation. 55 bytes pad within one block, 56..63 need a
// second one, 64 is exactly one block before padding.
TEST(Digests, PaddingBoundaries)
{
    struct row {
        int n;
        char const* md5;
        char const* sha1;
    } const rows[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {1, "89e74e640b8c46257a29de0616794d5d", "5d1be7e9dda1ee8896be5b7e34a85ee16452a7b4"},
        {55, "c9e512626618c9980ef21a96597af94c", "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
        {56, "ecde7caa08e9f5657c863df107cac60a", "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
        {57, "b17b1a018dd6a4d1edda8aca15f17846", "eb0737bed5451790722b2df351829ce117e3d9dd"},
        {63, "2f0301069e1c40af7f6c8f843b1b13f2", "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
        {64, "b6bf87c24b1bc334e2541387a92b981b", "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
        {65, "f168246f08b6134d66bd2a10343fa9f1", "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
        {119, "d5dc3d8264de3aa24dee105910ee27fe", "562ecf8a430f8e1056e3619bae33628e9a1d0a4e"},
        {120, "bcc139b3848923904860d1eefd6e5923", "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f"},
        {127, "27670172396247fa5f68637f13f8933d", "bebc42d2d3d1e5fb8ad8895c2dcef2d68a6c279a"},
        {128, "3e85b70ffc8df5c735ecf2a8f14f1bee", "0060f2a7e34b6e4d459f560197ef93243732a400"},
        {129, "e45ecac9930fe93de302f98ba673ba36", "3a16082d1bf09b604907ec6908b9893ca3e937c0"},
        {1000, "2b1e78d5765de9e10495a01412a1cf22", "414475341017ec91703435a6f290324818f983e9"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.n);
        str in = pattern(r.n);
        EXPECT_EQ(hex(auth_md5(in)), r.md5);
        EXPECT_EQ(md5_class_hex(in), r.md5);
        EXPECT_EQ(hex(auth_sha1(in)), r.sha1);
        EXPECT_EQ(sha1_funcs_hex(in), r.sha1);
    }
}

// Every split of a message into two parts, and several piece patterns, must
// give the one-shot digest: this walks the partial-block index through every
// value on both sides of a block edge.
TEST(Digests, PiecesEqualOneShot)
{
    str msg = pattern(200);
    std::string const m = hex(auth_md5(msg)), s = hex(auth_sha1(msg));
    for (int k = 0; k <= msg.length(); k++) {
        SCOPED_TRACE(k);
        md5 d;
        d.update(msg.substr(0, k));
        d.update(str()); // empty updates change nothing
        d.update(msg.substr(k));
        EXPECT_EQ(hex(d.final_bin()), m);
        sha_context c;
        sha1_init(c);
        sha1_update(c, msg.bytes(), unsigned(k));
        sha1_update(c, msg.bytes() + k, 0);
        sha1_update(c, msg.bytes() + k, unsigned(msg.length() - k));
        unsigned char out[20];
        sha1_final(c, out);
        EXPECT_EQ(hex(out, 20), s);
    }
    std::vector<std::vector<int>> const piece_sizes = {{1}, {3}, {63}, {64}, {65}, {13, 51, 2, 100}, {127, 1}};
    for (auto const& sizes : piece_sizes) {
        std::string pm, ps;
        digest_in_pieces(msg, sizes, pm, ps);
        EXPECT_EQ(pm, m);
        EXPECT_EQ(ps, s);
    }
}

TEST(Digests, HexIsLowerCase)
{
    for (int n = 0; n < 40; n++) {
        str h = auth_md5_hex(pattern(n, 7, n));
        ASSERT_EQ(h.length(), 32);
        for (int i = 0; i < h.length(); i++) {
            unsigned char c = h.bytes()[i];
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << "byte " << int(c);
        }
        EXPECT_EQ(std::string(h.cbuffer(), 32), hex(auth_md5(pattern(n, 7, n))));
    }
}

TEST(Md5, TransformTakesFirst64BytesAndZeroFillsShortBlocks)
{
    str block = pattern(64, 5, 9);
    auto digest_after = [](str const& b) {
        md5 m;
        m.transform(b);
        return hex(m.final_bin());
    };
    std::string const full = digest_after(block);
    EXPECT_NE(full, "d41d8cd98f00b204e9800998ecf8427e"); // the compression did change state

    // Longer input: only the first 64 bytes count.
    EXPECT_EQ(digest_after(block + pattern(30)), full);

    // Short input: the missing bytes are zero.
    str shortb = block.substr(0, 20);
    str padded = shortb + str('\0', 44);
    EXPECT_EQ(digest_after(shortb), digest_after(padded));
    EXPECT_NE(digest_after(shortb), full);
    EXPECT_EQ(digest_after(str()), digest_after(str('\0', 64)));
}

TEST(Md5, EncodeWritesWordsLeastSignificantFirst)
{
    unsigned int words[2] = {0x01020304u, 0xaabbccddu};
    EXPECT_EQ(hex(md5::encode(words, 8)), "04030201ddccbbaa");
    EXPECT_EQ(hex(md5::encode(words, 4)), "04030201");
    EXPECT_EQ(md5::encode(words, 0).length(), 0);
}

TEST(Sha1, GetLongPutLongAreBigEndian)
{
    unsigned char b[4];
    put_long(0x8190a0ffu, b);
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x90);
    EXPECT_EQ(b[2], 0xa0);
    EXPECT_EQ(b[3], 0xff);
    EXPECT_EQ(get_long(b), 0x8190a0ffu);
}

TEST(Digests, PaddingConstants)
{
    ASSERT_EQ(padding.length(), 64);
    EXPECT_EQ(padding.bytes()[0], 0x80);
    EXPECT_EQ(sha1_padding[0], 0x80);
    for (int i = 1; i < 64; i++) {
        EXPECT_EQ(padding.bytes()[i], 0) << i;
        EXPECT_EQ(sha1_padding[i], 0) << i;
    }
}

TEST(Hmac, Rfc2202TestCases)
{
    str const larger_key_data("Test Using Larger Than Block-Size Key - Hash Key First");
    str const larger_both_data("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
    str key4 = pattern(25, 1, 1); // 0x01 .. 0x19
    struct row {
        int no;
        str md5_key;
        str sha_key;
        str data;
        char const* md5;
        char const* sha1;
    } const rows[] = {
        {1, filled(0x0b, 16), filled(0x0b, 20), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d",
            "b617318655057264e28bc0b6fb378c8ef146be00"},
        {2, str("Jefe"), str("Jefe"), str("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {3, filled(0xaa, 16), filled(0xaa, 20), filled(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6",
            "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {4, key4, key4, filled(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79",
            "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {5, filled(0x0c, 16), filled(0x0c, 20), str("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c",
            "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {6, filled(0xaa, 80), filled(0xaa, 80), larger_key_data, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
            "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {7, filled(0xaa, 80), filled(0xaa, 80), larger_both_data, "6f630fad67cda0ee1fb1f562db3aa53e",
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    ASSERT_EQ(hex(key4.substr(0, 2)) + hex(key4.substr(24)), "010219");
    for (auto const& r : rows) {
        SCOPED_TRACE(r.no);
        str m = hmac_md5(r.md5_key, r.data);
        EXPECT_EQ(m.length(), 16);
        EXPECT_EQ(hex(m), r.md5);
        str s = hmac_sha(r.sha_key, r.data);
        EXPECT_EQ(s.length(), 20);
        EXPECT_EQ(hex(s), r.sha1);
    }
}

// Expected values computed once with an independent HMAC implementation for
// keys pattern(n, 17, 3) around the 64-byte block size.
TEST(Hmac, KeySizeAroundBlock)
{
    str data("Hi There, message for the key size checks");
    struct row {
        int key_len;
        char const* md5;
        char const* sha1;
    } const rows[] = {
        {0, "1498761a2982c98d835f6ed1b05d2743", "fd3106c820b0f8f1b0ec86d5ec8135c7c5d1389b"},
        {63, "79dbbbb32d0e4dbb29ecfebfe25c629a", "69115cdec04300ea821e5d44237474948a8935c0"},
        {64, "9c5b681b44e5c5f93a057b481ce7bdfc", "1cf7c15a06f63cba364dd02e086211714b3af59c"},
        {65, "409cae645c96492090feee8df1a04a29", "123a8fdde64ee2243781023f957ed144a32e856d"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.key_len);
        str key = pattern(r.key_len, 17, 3);
        EXPECT_EQ(hex(hmac_md5(key, data)), r.md5);
        EXPECT_EQ(hex(hmac_sha(key, data)), r.sha1);
    }

    // 65 bytes: the key is replaced by its digest; 64 bytes: used as it is.
    str k65 = pattern(65, 17, 3), k64 = pattern(64, 17, 3);
    EXPECT_EQ(hex(hmac_md5(k65, data)), hex(hmac_md5(auth_md5(k65), data)));
    EXPECT_EQ(hex(hmac_sha(k65, data)), hex(hmac_sha(auth_sha1(k65), data)));
    EXPECT_NE(hex(hmac_md5(k64, data)), hex(hmac_md5(auth_md5(k64), data)));
    EXPECT_NE(hex(hmac_sha(k64, data)), hex(hmac_sha(auth_sha1(k64), data)));
    // An empty key is 64 zero bytes.
    EXPECT_EQ(hex(hmac_md5(str(), data)), hex(hmac_md5(str('\0', 64), data)));
    EXPECT_EQ(hex(hmac_sha(str(), data)), hex(hmac_sha(str('\0', 64), data)));
    // Empty data still gives a full-size value.
    EXPECT_EQ(hmac_md5(k64, str()).length(), 16);
    EXPECT_EQ(hmac_sha(k64, str()).length(), 20);
}

// Expected bytes computed once with an independent HMAC-MD5/HMAC-SHA1
// implementation, iterating A(i) = HMAC(secret, A(i-1)), A(0) = seed, and
// concatenating HMAC(secret, A(i) + seed). Secret pattern(48, 13, 101), seed
// "key expansion" followed by pattern(64, 5, 200).
TEST(PHash, WholeBlocksAgainstIndependentValues)
{
    str const secret = pattern(48, 13, 101);
    str const seed = str("key expansion") + pattern(64, 5, 200);
    std::string const md5_full = "55d96a390c88887d3563e76bfbf49e8ff455826989162d46a53ec3cc8e89b1ef"
                                 "c14d335e68d2f70ebb74914bd87bdcc402b2d7ea41ee6e5161f2590eaa1ea11f"
                                 "9a8ff76b9248bd976c0edd23b52f0b18e4cfa0699eb43162fbded6eb9012c527"
                                 "13166a5c1901f406383fb39e6465def903793ba282d104fa328799f59e978c1d";
    std::string const sha_full = "9336db63d76e02f6113e4a4b571f1d21edbf5c37b8ff0a4b3a394baee4702e68"
                                 "2e9fa83d14c33f3de1210b87af785a3f0a18ad0fff5042216c000edccd08e2a3"
                                 "846ca548d9ff3ab6631726e2d809e66fc949abcaf6940adb0519127c576fe2f8"
                                 "9dd8b87359eaa5f4110ecd7fa8d0648624f2d74b4e95ee8f";
    struct row {
        int length;
        int md5_size;
        int sha_size;
    } const rows[] = {
        {1, 16, 20},
        {16, 16, 20},
        {17, 32, 20},
        {20, 32, 20},
        {21, 32, 40},
        {48, 48, 60},
        {104, 112, 120},
        {112, 112, 120},
        {120, 128, 120},
        {0, 0, 0},
        {-5, 0, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.length);
        str m = p_md5(secret, seed, r.length);
        EXPECT_EQ(m.length(), r.md5_size);
        EXPECT_EQ(hex(m), md5_full.substr(0, size_t(2 * r.md5_size)));
        str s = p_sha(secret, seed, r.length);
        EXPECT_EQ(s.length(), r.sha_size);
        EXPECT_EQ(hex(s), sha_full.substr(0, size_t(2 * r.sha_size)));
    }

    // A secret longer than the block is hashed by the HMAC inside.
    str const long_secret = pattern(80, 3, 1);
    EXPECT_EQ(
        hex(p_md5(long_secret, str("seed"), 32)), "3188578af1c53a954c44c035a5a8bdcc9fc70ccf387ab9b520b8d796b98ab3b4");
    EXPECT_EQ(hex(p_sha(long_secret, str("seed"), 40)),
        "8610a8504f792fd47d23d1f5e1ab6494820f2878fc8ef906e19504c4be774ade257f26224b3bcca1");

    // The first block is HMAC(secret, A(1) + seed).
    str a1 = hmac_md5(secret, seed);
    EXPECT_EQ(hex(p_md5(secret, seed, 16)), hex(hmac_md5(secret, a1 + seed)));
}

// Expected responses other than the published one were computed once as
// MD5(HA1 ":" nonce [":" nc ":" cnonce ":" qop] ":" HA2) with an independent
// MD5 implementation.
TEST(DigestResponse, KnownAnswers)
{
    struct row {
        char const *nonce, *user, *realm, *password, *method, *uri, *qop, *nc, *cnonce, *response;
    } const rows[] = {
        // The example of RFC 2617 section 3.5.
        {"dcd98b7102dd2f0e8b11d0f600bfb0c093", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
            "/dir/index.html", "auth", "00000001", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        {"dcd98b7102dd2f0e8b11d0f600bfb0c093", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
            "/dir/index.html", "", "", "", "670fd8c2df070c60b045671b8b24ff02"},
        // qop other than "auth" still leaves HA2 as method and URI only.
        {"4fd2a1c0b3e5", "alice", "example.com", "s3cr3t", "REGISTER", "sip:example.com", "auth-int", "0000000a",
            "f00dcafe", "c2401acf223f92f3241db50b55f4669b"},
        {"4fd2a1c0b3e5", "alice", "example.com", "s3cr3t", "REGISTER", "sip:example.com", "", "", "",
            "dfcc7698eb6d00828738e33e376bc728"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.response);
        str got = auth_md5_hex(str(r.nonce), str(r.user), str(r.realm), str(r.password), str(r.method), str(r.uri),
            str(r.qop), str(r.nc), str(r.cnonce));
        EXPECT_EQ(std::string(got.cbuffer(), size_t(got.length())), r.response);
    }
}

TEST(DigestResponse, ArgumentUse)
{
    auto resp = [](char const* method, char const* qop, char const* nc, char const* cnonce) {
        str r = auth_md5_hex(str("dcd98b7102dd2f0e8b11d0f600bfb0c093"), str("Mufasa"), str("testrealm@host.com"),
            str("Circle Of Life"), str(method), str("/dir/index.html"), str(qop), str(nc), str(cnonce));
        return std::string(r.cbuffer(), size_t(r.length()));
    };
    // Without qop, nc and cnonce do not enter.
    EXPECT_EQ(resp("GET", "", "00000001", "0a4f113b"), "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(resp("GET", "", "00000009", "ffff"), "670fd8c2df070c60b045671b8b24ff02");
    // With qop they do, in the order nc, cnonce, qop.
    EXPECT_NE(resp("GET", "auth", "00000002", "0a4f113b"), "6629fae49393a05397450978507c4ef1");
    EXPECT_NE(resp("GET", "auth", "0a4f113b", "00000001"), "6629fae49393a05397450978507c4ef1");
    // Arguments are taken as given, without case folding.
    EXPECT_NE(resp("get", "auth", "00000001", "0a4f113b"), "6629fae49393a05397450978507c4ef1");
    // The layout equals the one-argument digest of the joined text.
    std::string ha1 = hex(auth_md5(str("Mufasa:testrealm@host.com:Circle Of Life")));
    std::string ha2 = hex(auth_md5(str("GET:/dir/index.html")));
    str joined = text(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2);
    EXPECT_EQ(resp("GET", "auth", "00000001", "0a4f113b"), hex(auth_md5(joined)));
}

// The functions keep no shared state: many threads at once get the same
// values as one thread alone.
TEST(Digests, ConcurrentCallsAgree)
{
    // Strings and blocks are shared between the threads below: the locks
    // must be live (each test runs in a process of its own).
    single_thread_mode = false;
    str const secret = pattern(48, 13, 101);
    str const seed = str("key expansion") + pattern(64, 5, 200);
    std::string const want_pmd5 = hex(p_md5(secret, seed, 104));
    std::string const want_psha = hex(p_sha(secret, seed, 104));
    std::string const want_md5 = hex(auth_md5(pattern(1000)));
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            str const s = pattern(48, 13, 101);
            str const sd = str("key expansion") + pattern(64, 5, 200);
            str const msg = pattern(1000);
            for (int i = 0; i < 200; i++) {
                if (hex(p_md5(s, sd, 104)) != want_pmd5 || hex(p_sha(s, sd, 104)) != want_psha ||
                    hex(auth_md5(msg)) != want_md5)
                    bad[size_t(t)]++;
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
}
