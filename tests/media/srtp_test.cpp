// AES-128 (FIPS-197), AES counter mode and the SRTP key derivation
// (RFC 3711 appendix B), SRTP and SRTCP protection with their replay lists,
// and the SRTCP counter layout checked against openssl.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "media/aes.h"
#include "media/srtp.h"
#include "tests/support/srtp_peer.h"
#include "tests/support/tools.h"

namespace {

str srtp_hex(char const* h) { return utils::hex2bin(str(h)); }
std::string tohex(unsigned char const* p, int n) { return utils::bin2hex(str(p, n), false).c_str(); }
std::string tohex(str const& s) { return utils::bin2hex(s, false).c_str(); }

class aes_test : public ::testing::Test {
protected:
    void SetUp() override { aes_compute_tables(); }
};

TEST_F(aes_test, fips197_appendix_c1)
{
    v128_t key, block;
    v128_copy_octet_string(key, srtp_hex("000102030405060708090a0b0c0d0e0f"));
    v128_copy_octet_string(block, srtp_hex("00112233445566778899aabbccddeeff"));
    v128_t round_keys[11];
    aes_cm_expand_key(key, round_keys);
    aes_cm_encrypt(&block, round_keys);
    EXPECT_EQ(tohex(block.v8, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // The last round key of the FIPS-197 appendix A.1 expansion.
    v128_copy_octet_string(key, srtp_hex("2b7e151628aed2a6abf7158809cf4f3c"));
    aes_cm_expand_key(key, round_keys);
    EXPECT_EQ(tohex(round_keys[10].v8, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
}

TEST_F(aes_test, sbox_and_field)
{
    EXPECT_EQ(aes_sbox[0x00], 0x63);
    EXPECT_EQ(aes_sbox[0x53], 0xed);
    EXPECT_EQ(aes_sbox[0xff], 0x16);
    EXPECT_EQ(aes_inverse(0), 0);
    EXPECT_EQ(aes_multiply(0x57, 0x83), 0xc1);
    EXPECT_EQ(aes_shift(0x80), 0x1b);
}

TEST_F(aes_test, counter_mode_rfc3711_b2)
{
    aes_cm_context c;
    aes_cm_init(c, srtp_hex("2b7e151628aed2a6abf7158809cf4f3c"), srtp_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
    unsigned char stream[48] = {};
    ASSERT_TRUE(aes_cm_encrypt_block(c, stream, 48));
    EXPECT_EQ(tohex(stream, 48),
        "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0");
    EXPECT_EQ(c.bytes_in_buffer, 0);
}

TEST_F(aes_test, key_derivation_rfc3711_b3)
{
    str const master_key = srtp_hex("e1f97a0d3e018be0d64fa32c06de4139");
    str const master_salt = srtp_hex("0ec675ad498afeebb6960b3aabe6");
    aes_cm_context c;
    aes_cm_init(c, master_key, master_salt);
    aes_cm_prf_rtp(c, master_salt);
    EXPECT_EQ(tohex(c.session_key), "c61e7a93744f39ee10734afe3ff7a087");
    EXPECT_EQ(tohex(c.session_salt.leftstr(14)), "30cbbc08863d8c85d49db34a9ae1");
    EXPECT_EQ(tohex(c.auth_key), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
    // The context now runs on the session key and salt.
    EXPECT_EQ(tohex(c.key), "c61e7a93744f39ee10734afe3ff7a087");
    EXPECT_EQ(tohex(c.counter.v8, 16), "30cbbc08863d8c85d49db34a9ae10000");
}

TEST_F(aes_test, keystream_edges)
{
    aes_cm_context c;
    aes_cm_init(c, srtp_hex("2b7e151628aed2a6abf7158809cf4f3c"), srtp_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
    // Twice with the same counter gives the bytes back.
    unsigned char data[37];
    for (int i = 0; i < 37; i++)
        data[i] = uint8_t(i * 7);
    unsigned char copy[37];
    std::memcpy(copy, data, 37);
    aes_cm_encrypt_block(c, data, 37);
    EXPECT_NE(std::memcmp(copy, data, 37), 0);
    aes_cm_init(c, srtp_hex("2b7e151628aed2a6abf7158809cf4f3c"), srtp_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
    aes_cm_encrypt_block(c, data, 37);
    EXPECT_EQ(std::memcmp(copy, data, 37), 0);

    // 5 bytes out of 10 left use bytes 6 to 10 of the block and leave 5.
    aes_cm_init(c, srtp_hex("2b7e151628aed2a6abf7158809cf4f3c"), srtp_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
    aes_cm_advance(c);
    c.bytes_in_buffer = 10;
    unsigned char five[5] = {};
    aes_cm_encrypt_block(c, five, 5);
    EXPECT_EQ(tohex(five, 5), tohex(c.keystream_buffer.v8 + 6, 5));
    EXPECT_EQ(c.bytes_in_buffer, 5);

    // The block counter wraps within its two bytes.
    c.counter.v8[13] = 0x42;
    c.counter.v8[14] = 0xFF;
    c.counter.v8[15] = 0xFF;
    aes_cm_advance(c);
    EXPECT_EQ(c.counter.v8[13], 0x42);
    EXPECT_EQ(c.counter.v8[14], 0);
    EXPECT_EQ(c.counter.v8[15], 0);

    // A length that would run the block counter past its end leaves the
    // buffer as it was and says so: the caller drops the packet.
    c.counter.v8[14] = 0xFF;
    c.counter.v8[15] = 0xF0;
    unsigned char big[300] = {};
    EXPECT_FALSE(aes_cm_encrypt_block(c, big, 300));
    for (unsigned char x : big)
        ASSERT_EQ(x, 0);
    str empty;
    EXPECT_TRUE(aes_cm_encrypt_block(c, empty, 10));
    EXPECT_TRUE(empty.empty());
}

// ---- SRTP ----

struct srtp_pair {
    srtp_ctx tx, rx;
    explicit srtp_pair(int tag, str const& ssrc = str("\x11\x22\x33\x44", 4))
    {
        str const key = srtp_hex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
        tx.tag_len = rx.tag_len = tag;
        srtp_init(tx, key.leftstr(16), key.substr(16), ssrc);
        srtp_init(rx, key.leftstr(16), key.substr(16), str(static_cast<unsigned char>(0), 4));
    }
};

// An RTP packet of 160 bytes of payload; the vector has room for the tag.
std::vector<unsigned char> rtp_packet(uint32_t index, unsigned char fill)
{
    std::vector<unsigned char> p(12 + 160 + 16, 0);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(index >> 8);
    p[3] = uint8_t(index);
    p[8] = 0x11;
    p[9] = 0x22;
    p[10] = 0x33;
    p[11] = 0x44;
    std::memset(p.data() + 12, fill, 160);
    return p;
}

std::vector<unsigned char> rtcp_packet()
{
    // A sender report without a report block, then an SDES.
    std::vector<unsigned char> p(28 + 20 + 32, 0);
    unsigned char const sr[8] = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(p.data(), sr, 8);
    for (int i = 8; i < 48; i++)
        p[size_t(i)] = uint8_t(i);
    return p;
}

TEST(srtp, suites_and_tag_lengths)
{
    EXPECT_EQ(srtp_suite_tag_length(c_crypto_suite_aes80), 10);
    EXPECT_EQ(srtp_suite_tag_length(c_crypto_suite_aes32), 4);
    EXPECT_EQ(srtp_suite_tag_length(c_crypto_suite_aes0), 0);
    EXPECT_EQ(srtp_suite_tag_length(str("F8_128_HMAC_SHA1_80")), 0);
    // A context without a tag neither sends nor accepts anything.
    srtp_pair s(0);
    auto p = rtp_packet(1, 0x55);
    EXPECT_EQ(srtp_protect(s.tx, p.data(), 172, 12, 1), -1);
    int length = 172;
    uint64_t index = 0;
    EXPECT_EQ(srtp_unprotect(s.rx, p.data(), &length, 12, &index), srtp_bad);
}

TEST(srtp, round_trip_tags_and_tampering)
{
    for (int tag : {10, 4}) {
        SCOPED_TRACE(tag);
        srtp_pair s(tag);
        auto p = rtp_packet(1000, 0x55);
        int const n = srtp_protect(s.tx, p.data(), 172, 12, 1000);
        ASSERT_EQ(n, 172 + tag);
        // The payload on the wire is not the clear one.
        EXPECT_NE(p[12], 0x55);
        EXPECT_NE(p[100], 0x55);
        auto wire = p;

        // Every single flipped bit (header, payload, tag) is refused and
        // changes nothing in the receiver.
        for (int at : {1, 3, 9, 12, 150, n - 1}) {
            auto bad = wire;
            bad[size_t(at)] ^= 0x01;
            int length = n;
            uint64_t index = 0;
            EXPECT_EQ(srtp_unprotect(s.rx, bad.data(), &length, 12, &index), srtp_auth_fail) << at;
            EXPECT_EQ(length, n);
            EXPECT_EQ(s.rx.stream(0x11223344), nullptr);
        }
        int length = n;
        uint64_t index = 0;
        ASSERT_EQ(srtp_unprotect(s.rx, p.data(), &length, 12, &index), srtp_ok);
        EXPECT_EQ(length, 172);
        EXPECT_EQ(index, 1000u);
        for (int i = 12; i < 172; i++)
            ASSERT_EQ(p[size_t(i)], 0x55);
        // The same packet again is a replay.
        auto again = wire;
        length = n;
        EXPECT_EQ(srtp_unprotect(s.rx, again.data(), &length, 12, &index), srtp_replayed);
    }
}

TEST(srtp, replay_window_and_reordering)
{
    srtp_pair s(10);
    std::vector<std::vector<unsigned char>> sent;
    for (uint32_t i = 0; i < 200; i++) {
        auto p = rtp_packet(500 + i, uint8_t(i));
        ASSERT_GT(srtp_protect(s.tx, p.data(), 172, 12, 500 + i), 0);
        sent.push_back(p);
    }
    auto take = [&](int k) {
        auto p = sent[size_t(k)];
        int length = 182;
        uint64_t index = 0;
        return srtp_unprotect(s.rx, p.data(), &length, 12, &index);
    };
    // Out of order within the window: taken once each.
    EXPECT_EQ(take(10), srtp_ok);
    EXPECT_EQ(take(5), srtp_ok);
    EXPECT_EQ(take(7), srtp_ok);
    EXPECT_EQ(take(5), srtp_replayed);
    EXPECT_EQ(take(150), srtp_ok);
    // More than 64 behind the highest: refused as too old, authentic or not.
    EXPECT_EQ(take(80), srtp_replayed);
    EXPECT_EQ(take(87), srtp_ok);
    EXPECT_EQ(take(150), srtp_replayed);
    EXPECT_EQ(take(199), srtp_ok);
}

// Each SSRC is a stream of its own: a peer's new SSRC starts its index and
// replay list afresh, and the packets of an earlier one stay replays, for as
// many SSRCs as the receiver remembers.
TEST(srtp, streams_keep_their_replay_lists)
{
    srtp_pair s(10);
    auto sent = [&](uint32_t ssrc, uint32_t index) {
        auto p = rtp_packet(index & 0xFFFF, 0x42);
        for (int i = 0; i < 4; i++)
            p[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
        int const n = srtp_protect(s.tx, p.data(), 172, 12, index);
        p.resize(size_t(n));
        return p;
    };
    auto take = [&](std::vector<unsigned char> p) {
        int length = int(p.size());
        uint64_t index = 0;
        return srtp_unprotect(s.rx, p.data(), &length, 12, &index);
    };
    auto const a1 = sent(0xA, 1000), a2 = sent(0xA, 1001);
    struct row {
        char const* what;
        std::vector<unsigned char> packet;
        srtp_result expected;
    } const rows[] = {
        {"the first stream", a1, srtp_ok},
        {"its next packet", a2, srtp_ok},
        {"a new SSRC with an index of its own", sent(0xB, 5), srtp_ok},
        {"the earlier stream's packet again", a1, srtp_replayed},
        {"and its later one", a2, srtp_replayed},
        {"the new stream goes on", sent(0xB, 6), srtp_ok},
        {"the earlier stream goes on where it was", sent(0xA, 1002), srtp_ok},
    };
    for (row const& r : rows)
        EXPECT_EQ(take(r.packet), r.expected) << r.what;
    ASSERT_NE(s.rx.stream(0xA), nullptr);
    EXPECT_EQ(s.rx.stream(0xA)->s_l, 1002);
    ASSERT_NE(s.rx.stream(0xB), nullptr);
    EXPECT_EQ(s.rx.stream(0xB)->s_l, 6);

    // SRTCP keeps its replay list by the sender's SSRC too.
    auto report = [&](uint32_t ssrc, uint32_t index) {
        auto p = rtcp_packet();
        for (int i = 0; i < 4; i++)
            p[size_t(4 + i)] = uint8_t(ssrc >> (24 - 8 * i));
        int const n = srtcp_protect(s.tx, p.data(), 48, index);
        p.resize(size_t(n));
        return p;
    };
    auto take_report = [&](std::vector<unsigned char> p) {
        int length = int(p.size());
        return srtcp_unprotect(s.rx, p.data(), &length);
    };
    auto const ra = report(0xA, 40);
    EXPECT_EQ(take_report(ra), srtp_ok);
    EXPECT_EQ(take_report(report(0xB, 0)), srtp_ok);
    EXPECT_EQ(take_report(ra), srtp_replayed);

    // Past the number of streams kept, the one unused longest is forgotten
    // and the others are kept.
    for (uint32_t k = 0; k < uint32_t(srtp_max_streams) - 1; k++)
        EXPECT_EQ(take(sent(0x100 + k, 1)), srtp_ok) << k;
    EXPECT_EQ(s.rx.stream(0xA), nullptr);
    EXPECT_NE(s.rx.stream(0xB), nullptr);
    EXPECT_EQ(take(sent(0xB, 6)), srtp_replayed);
}

TEST(srtp, rollover_follows_sender)
{
    srtp_pair s(4);
    // The sending counter 0x0001FFFF is ROC 1 and sequence 0xFFFF; the
    // next packet is ROC 2, sequence 0.
    uint32_t const first = 0x0001FFF0;
    for (uint32_t i = first; i < first + 40; i++) {
        auto p = rtp_packet(i & 0xFFFF, 0x33);
        int const n = srtp_protect(s.tx, p.data(), 172, 12, i);
        ASSERT_GT(n, 0);
        if (i == 0x0001FFFF) {
            EXPECT_EQ(s.tx.roc, 1u);
        }
        if (i == 0x00020000) {
            EXPECT_EQ(s.tx.roc, 2u);
        }
        // The receiver joined at ROC 1: give it that start.
        if (i == first)
            s.rx.roc = 1;
        int length = n;
        uint64_t index = 0;
        ASSERT_EQ(srtp_unprotect(s.rx, p.data(), &length, 12, &index), srtp_ok) << std::hex << i;
        EXPECT_EQ(index, i);
    }
    ASSERT_NE(s.rx.stream(0x11223344), nullptr);
    EXPECT_EQ(s.rx.stream(0x11223344)->roc, 2u);
}

TEST(srtp, sequence_jumps_cost_one_tag_each)
{
    // A peer's wild jumps are judged by the index estimate: a packet from
    // half the sequence space away is taken as the previous or next
    // rollover, and refused by its tag when it is not.
    srtp_pair s(10);
    auto p = rtp_packet(100, 0x10);
    int n = srtp_protect(s.tx, p.data(), 172, 12, 100);
    int length = n;
    uint64_t index = 0;
    ASSERT_EQ(srtp_unprotect(s.rx, p.data(), &length, 12, &index), srtp_ok);
    // Sequence 40000 at ROC 0, sent honestly: a jump forward is taken.
    p = rtp_packet(30000, 0x10);
    n = srtp_protect(s.tx, p.data(), 172, 12, 30000);
    length = n;
    EXPECT_EQ(srtp_unprotect(s.rx, p.data(), &length, 12, &index), srtp_ok);
    EXPECT_EQ(index, 30000u);
    // Before the first rollover a number that would belong to ROC -1 is
    // refused without a tag computation.
    srtp_pair t(10);
    p = rtp_packet(10, 0x10);
    n = srtp_protect(t.tx, p.data(), 172, 12, 10);
    length = n;
    ASSERT_EQ(srtp_unprotect(t.rx, p.data(), &length, 12, &index), srtp_ok);
    p = rtp_packet(60000, 0x10);
    n = srtp_protect(t.tx, p.data(), 172, 12, 60000);
    length = n;
    EXPECT_EQ(srtp_unprotect(t.rx, p.data(), &length, 12, &index), srtp_replayed);
}

// ---- SRTCP ----

TEST(srtcp, round_trip_replay_and_clear_flag)
{
    // SRTCP's tag is 80 bits under both suites; the 32-bit one shortens
    // SRTP's only.
    for (int tag : {10, 4}) {
        SCOPED_TRACE(tag);
        srtp_pair s(tag);
        auto p = rtcp_packet();
        auto const clear = p;
        int const n = srtcp_protect(s.tx, p.data(), 48, 7);
        ASSERT_EQ(n, 48 + 4 + 10);
        EXPECT_EQ(std::memcmp(p.data(), clear.data(), 8), 0);
        EXPECT_NE(std::memcmp(p.data() + 8, clear.data() + 8, 40), 0);
        EXPECT_EQ(tohex(p.data() + 48, 4), "80000007");
        auto wire = p;
        int length = n;
        ASSERT_EQ(srtcp_unprotect(s.rx, p.data(), &length), srtp_ok);
        EXPECT_EQ(length, 48);
        EXPECT_EQ(std::memcmp(p.data(), clear.data(), 48), 0);
        length = n;
        EXPECT_EQ(srtcp_unprotect(s.rx, wire.data(), &length), srtp_replayed);

        // A wrong tag is refused and leaves the list alone.
        auto bad = rtcp_packet();
        int m = srtcp_protect(s.tx, bad.data(), 48, 8);
        bad[size_t(m - 1)] ^= 0x80;
        length = m;
        EXPECT_EQ(srtcp_unprotect(s.rx, bad.data(), &length), srtp_auth_fail);
        ASSERT_NE(s.rx.stream(0x11223344), nullptr);
        EXPECT_EQ(s.rx.stream(0x11223344)->rtcp_replay.highest, 7u);

        // Index word with the top bit clear: authenticated, taken unencrypted,
        // without the index word and tag.
        auto plain = rtcp_packet();
        unsigned char word[4] = {0x00, 0x00, 0x00, 0x09};
        std::memcpy(plain.data() + 48, word, 4);
        unsigned char mac[20];
        hmac_sha1_digest(s.tx.rtcp_auth, plain.data(), 52, nullptr, 0, mac);
        std::memcpy(plain.data() + 52, mac, 10);
        length = 62;
        ASSERT_EQ(srtcp_unprotect(s.rx, plain.data(), &length), srtp_ok);
        EXPECT_EQ(length, 48);
        EXPECT_EQ(std::memcmp(plain.data(), clear.data(), 48), 0);
    }
}

// Some peers cut their SRTCP tags under the 32-bit suite to 4 bytes as
// their SRTP ones: taken under that suite only, and answered in kind.
TEST(srtcp, short_tags_under_the_32_bit_suite)
{
    struct row {
        int suite_tag;  // the suite's SRTP tag length, both sides
        int sender_tag; // the SRTCP tag the peer sends
        srtp_result expected;
        int learned; // the receiver's rtcp_tag_len afterwards
    } const rows[] = {
        {4, 4, srtp_ok, 4},
        {4, 10, srtp_ok, 10},
        {10, 10, srtp_ok, 10},
        {10, 4, srtp_auth_fail, 10},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.suite_tag) + "/" + std::to_string(r.sender_tag));
        srtp_pair s(r.suite_tag);
        s.tx.rtcp_tag_len = r.sender_tag;
        auto p = rtcp_packet();
        auto const clear = p;
        int const n = srtcp_protect(s.tx, p.data(), 48, 3);
        // Only the 32-bit suite ever sends short tags.
        ASSERT_EQ(n, 48 + 4 + (r.suite_tag == 4 ? r.sender_tag : 10));
        if (r.suite_tag == 10 && r.sender_tag == 4) {
            // A short tag forged onto the packet by hand.
            unsigned char mac[20];
            hmac_sha1_digest(s.tx.rtcp_auth, p.data(), 52, nullptr, 0, mac);
            std::memcpy(p.data() + 52, mac, 4);
        }
        int length = 48 + 4 + r.sender_tag;
        EXPECT_EQ(srtcp_unprotect(s.rx, p.data(), &length), r.expected);
        EXPECT_EQ(s.rx.rtcp_tag_len, r.learned);
        if (r.expected == srtp_ok) {
            EXPECT_EQ(length, 48);
            EXPECT_EQ(std::memcmp(p.data(), clear.data(), 48), 0);
        }
    }
}

std::string run(std::string const& command) { return test_support::command_output(command); }

TEST(srtcp, index_above_65536_in_the_rfc_layout)
{
    std::string const openssl = find_program("openssl");
    if (openssl.empty())
        GTEST_FAIL() << test_support::missing_tool("openssl");
    char dir_template[] = "/tmp/srtcp-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string const dir = dir_template;
    srtp_pair s(10);
    for (uint32_t index : {5u, 5u + 65536u, 0x7FFFFFFEu}) {
        SCOPED_TRACE(index);
        auto p = rtcp_packet();
        auto const clear = p;
        int const n = srtcp_protect(s.tx, p.data(), 48, index);
        ASSERT_EQ(n, 62);
        // The RFC's IV: session salt (14 bytes) shifted by 16 bits, XOR the
        // SSRC at bytes 4..7 and the 31-bit index at bytes 10..13.
        str salt = s.tx.rtcp_ctx.session_salt.leftstr(14);
        unsigned char iv[16] = {};
        for (int i = 0; i < 14; i++)
            iv[i] = uint8_t(salt[i]);
        for (int i = 0; i < 4; i++)
            iv[4 + i] ^= clear[size_t(4 + i)];
        iv[10] ^= uint8_t(index >> 24);
        iv[11] ^= uint8_t(index >> 16);
        iv[12] ^= uint8_t(index >> 8);
        iv[13] ^= uint8_t(index);
        std::string const in = dir + "/in", out = dir + "/out";
        FILE* f = fopen(in.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(clear.data() + 8, 1, 40, f);
        fclose(f);
        std::string const cmd = openssl + " enc -aes-128-ctr -nosalt -K " + tohex(s.tx.rtcp_ctx.session_key)
            + " -iv " + tohex(iv, 16) + " -in " + in + " -out " + out + " && od -An -tx1 -v " + out
            + " | tr -d ' \\n'";
        EXPECT_EQ(run(cmd), tohex(p.data() + 8, 40));
        // The tag: HMAC-SHA1 of the authenticated portion with the RTCP
        // session authentication key, by openssl too.
        f = fopen(in.c_str(), "wb");
        fwrite(p.data(), 1, 52, f);
        fclose(f);
        std::string const mac = run(openssl + " dgst -sha1 -mac HMAC -macopt hexkey:"
            + tohex(s.tx.rtcp_ctx.auth_key) + " " + in + " | sed 's/.*= //' | tr -d '\\n'");
        EXPECT_EQ(mac.substr(0, 20), tohex(p.data() + 52, 10));
    }
    // Beyond 31 bits the sender stops instead of reusing an index.
    auto p = rtcp_packet();
    EXPECT_EQ(srtcp_protect(s.tx, p.data(), 48, 0x80000000u), -1);
    run("rm -rf " + dir);
}

// libsrtp as the peer: what one side protects the other takes, SRTP and
// SRTCP, under both suites.
TEST(srtp, interoperates_with_libsrtp)
{
    REQUIRE_SRTP_PEER();
    str const ours = srtp_hex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
    str const theirs = srtp_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab");
    for (test_support::srtp_peer_suite const& r : test_support::srtp_peer_suites) {
        SCOPED_TRACE(r.suite);
        srtp_ctx tx, rx;
        tx.tag_len = rx.tag_len = r.tag;
        srtp_init(tx, ours.leftstr(16), ours.substr(16), str("\x11\x22\x33\x44", 4));
        srtp_init(rx, theirs.leftstr(16), theirs.substr(16), str(static_cast<unsigned char>(0), 4));
        auto rtp = rtp_packet(1000, 0x5a);
        str const clear_rtp(rtp.data(), 172);
        int const rtp_n = srtp_protect(tx, rtp.data(), 172, 12, 1000);
        ASSERT_EQ(rtp_n, 172 + r.tag);
        auto rtcp = rtcp_packet();
        str const clear_rtcp(rtcp.data(), 48);
        int const rtcp_n = srtcp_protect(tx, rtcp.data(), 48, 7);
        ASSERT_EQ(rtcp_n, 48 + 4 + 10);
        std::string refusals;
        std::vector<str> const got = test_support::srtp_peer_run({{"unprotect", r.suite, ours, str(rtp.data(), rtp_n)},
                                                                   {"unprotect_rtcp", r.suite, ours, str(rtcp.data(), rtcp_n)},
                                                                   {"protect", r.suite, theirs, clear_rtp},
                                                                   {"protect_rtcp", r.suite, theirs, clear_rtcp}},
            &refusals);
        EXPECT_EQ(tohex(got[0]), tohex(clear_rtp)) << "libsrtp did not take our SRTP: " << refusals;
        EXPECT_EQ(tohex(got[1]), tohex(clear_rtcp)) << "libsrtp did not take our SRTCP: " << refusals;

        ASSERT_EQ(got[2].length(), 172 + r.tag) << refusals;
        std::vector<unsigned char> in(got[2].bytes(), got[2].bytes() + got[2].length());
        int length = int(in.size());
        uint64_t index = 0;
        ASSERT_EQ(srtp_unprotect(rx, in.data(), &length, 12, &index), srtp_ok) << "libsrtp's SRTP refused";
        EXPECT_EQ(tohex(in.data(), length), tohex(clear_rtp));
        std::vector<unsigned char> report(got[3].bytes(), got[3].bytes() + got[3].length());
        length = int(report.size());
        ASSERT_EQ(srtcp_unprotect(rx, report.data(), &length), srtp_ok) << "libsrtp's SRTCP refused";
        EXPECT_EQ(tohex(report.data(), length), tohex(clear_rtcp));
    }
}

TEST(srtp, payload_against_openssl)
{
    // The SRTP counter of RFC 3711 4.1.1 for ROC 3, sequence 0x1234.
    std::string const openssl = find_program("openssl");
    if (openssl.empty())
        GTEST_FAIL() << test_support::missing_tool("openssl");
    char dir_template[] = "/tmp/srtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string const dir = dir_template;
    srtp_pair s(10);
    uint32_t const index = (3u << 16) | 0x1234;
    auto p = rtp_packet(0x1234, 0x5a);
    auto const clear = p;
    ASSERT_EQ(srtp_protect(s.tx, p.data(), 172, 12, index), 182);
    str salt = s.tx.rtp_ctx.session_salt.leftstr(14);
    unsigned char iv[16] = {};
    for (int i = 0; i < 14; i++)
        iv[i] = uint8_t(salt[i]);
    for (int i = 0; i < 4; i++)
        iv[4 + i] ^= clear[size_t(8 + i)];
    iv[11] ^= 3;
    iv[12] ^= 0x12;
    iv[13] ^= 0x34;
    std::string const in = dir + "/in", out = dir + "/out";
    FILE* f = fopen(in.c_str(), "wb");
    fwrite(clear.data() + 12, 1, 160, f);
    fclose(f);
    EXPECT_EQ(run(openssl + " enc -aes-128-ctr -nosalt -K " + tohex(s.tx.rtp_ctx.session_key) + " -iv "
                  + tohex(iv, 16) + " -in " + in + " -out " + out + " && od -An -tx1 -v " + out + " | tr -d ' \\n'"),
        tohex(p.data() + 12, 160));
    // Tag over header, encrypted payload and the ROC.
    f = fopen(in.c_str(), "wb");
    fwrite(p.data(), 1, 172, f);
    unsigned char const roc[4] = {0, 0, 0, 3};
    fwrite(roc, 1, 4, f);
    fclose(f);
    std::string const mac = run(openssl + " dgst -sha1 -mac HMAC -macopt hexkey:" + tohex(s.tx.rtp_ctx.auth_key)
        + " " + in + " | sed 's/.*= //' | tr -d '\\n'");
    EXPECT_EQ(mac.substr(0, 20), tohex(p.data() + 172, 10));
    run("rm -rf " + dir);
}

} // namespace
