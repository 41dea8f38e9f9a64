#include "media/srtp.h"

#include <cstring>

#include "foundation/trace.h"
#include "foundation/utils.h"


namespace {

constexpr int replay_window = 64;

bool valid_tag(int n) { return n == 10 || n == 4; }

void srtp_put32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(unsigned char const* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The entry of an SSRC, or null.
srtp_stream* find_stream(srtp_ctx& c, uint32_t ssrc)
{
    for (srtp_stream& s : c.streams)
        if (s.last_used != 0 && s.ssrc == ssrc)
            return &s;
    return nullptr;
}

// Where a stream that has just proved itself goes: its own entry, a free
// one, or the one unused longest.
srtp_stream& keep_stream(srtp_ctx& c, srtp_stream* found, srtp_stream const& fresh)
{
    srtp_stream* s = found;
    if (!s) {
        s = &c.streams[0];
        for (srtp_stream& e : c.streams)
            if (e.last_used < s->last_used)
                s = &e;
        *s = fresh;
    }
    s->last_used = ++c.uses;
    return *s;
}

void log_mismatch(unsigned char const* received, int n)
{
    // Only what came in: the expected tag would hand a forger the answer.
    log_msg(log_group::media, 8,
        str::sprintf("SRTP MAC mismatch: received %s", str::arg_str(utils::bin2hex(str(received, n), false))));
}

} // namespace

int srtp_suite_tag_length(str const& suite)
{
    if (suite == c_crypto_suite_aes80)
        return 10;
    if (suite == c_crypto_suite_aes32)
        return 4;
    return 0;
}

bool srtp_equal(unsigned char const* a, unsigned char const* b, int n)
{
    unsigned char d = 0;
    for (int i = 0; i < n; i++)
        d |= uint8_t(a[i] ^ b[i]);
    return d == 0;
}

bool srtp_replay::fresh(uint64_t index) const
{
    if (!started || index > highest)
        return true;
    uint64_t const age = highest - index;
    if (age >= uint64_t(replay_window))
        return false;
    return (window & (uint64_t(1) << age)) == 0;
}

void srtp_replay::add(uint64_t index)
{
    if (!started) {
        started = true;
        highest = index;
        window = 1;
        return;
    }
    if (index > highest) {
        uint64_t const shift = index - highest;
        window = shift >= uint64_t(replay_window) ? 0 : window << shift;
        window |= 1;
        highest = index;
        return;
    }
    uint64_t const age = highest - index;
    if (age < uint64_t(replay_window))
        window |= uint64_t(1) << age;
}

void srtp_ctx::clear()
{
    ssrc.clear();
    tag_len = 0;
    rtcp_tag_len = srtcp_tag_length;
    roc = 0;
    rtp_ctx.clear();
    rtcp_ctx.clear();
    rtp_auth = {};
    rtcp_auth = {};
    keyed = false;
    for (srtp_stream& s : streams)
        s = {};
    uses = 0;
}

srtp_stream const* srtp_ctx::stream(uint32_t id) const
{
    for (srtp_stream const& s : streams)
        if (s.last_used != 0 && s.ssrc == id)
            return &s;
    return nullptr;
}

void srtp_init(srtp_ctx& c, str const& master_key, str const& master_salt, str const& ssrc)
{
    c.ssrc = ssrc;
    c.roc = 0;
    c.rtcp_tag_len = srtcp_tag_length;
    for (srtp_stream& s : c.streams)
        s = {};
    c.uses = 0;
    aes_cm_init(c.rtp_ctx, master_key, master_salt);
    aes_cm_prf_rtp(c.rtp_ctx, master_salt);
    aes_cm_init(c.rtcp_ctx, master_key, master_salt);
    aes_cm_prf_rtcp(c.rtcp_ctx, master_salt);
    hmac_sha1_prepare(c.rtp_auth, c.rtp_ctx.auth_key.bytes(), c.rtp_ctx.auth_key.length());
    hmac_sha1_prepare(c.rtcp_auth, c.rtcp_ctx.auth_key.bytes(), c.rtcp_ctx.auth_key.length());
    c.keyed = master_key.length() == 16 && master_salt.length() == 14;
}

void srtp_set_index(srtp_ctx& c, uint32_t roc, unsigned int sequence)
{
    v128_t& k = c.rtp_ctx.counter;
    str const& salt = c.rtp_ctx.session_salt;
    unsigned char r[4];
    srtp_put32(r, roc);
    for (int i = 0; i < 4; i++)
        k.v8[8 + i] = uint8_t(salt[8 + i] ^ r[i]);
    k.v8[12] = uint8_t(salt[12] ^ ((sequence >> 8) & 0xFF));
    k.v8[13] = uint8_t(salt[13] ^ (sequence & 0xFF));
    k.v8[14] = 0;
    k.v8[15] = 0;
    c.rtp_ctx.bytes_in_buffer = 0;
}

void srtp_set_ssrc(srtp_ctx& c, unsigned char const* ssrc)
{
    str const& salt = c.rtp_ctx.session_salt;
    for (int i = 0; i < 4; i++)
        c.rtp_ctx.counter.v8[4 + i] = uint8_t(salt[4 + i] ^ ssrc[i]);
}

void srtcp_set_index(srtp_ctx& c, uint32_t index)
{
    // RFC 3711 section 4.1.1: the whole 31-bit index, in bytes 10 to 13;
    // bytes 8 and 9 keep the salt.
    v128_t& k = c.rtcp_ctx.counter;
    str const& salt = c.rtcp_ctx.session_salt;
    unsigned char x[4];
    srtp_put32(x, index & 0x7FFFFFFF);
    k.v8[8] = uint8_t(salt[8]);
    k.v8[9] = uint8_t(salt[9]);
    for (int i = 0; i < 4; i++)
        k.v8[10 + i] = uint8_t(salt[10 + i] ^ x[i]);
    k.v8[14] = 0;
    k.v8[15] = 0;
    c.rtcp_ctx.bytes_in_buffer = 0;
}

void srtcp_set_ssrc(srtp_ctx& c, unsigned char const* ssrc)
{
    str const& salt = c.rtcp_ctx.session_salt;
    for (int i = 0; i < 4; i++)
        c.rtcp_ctx.counter.v8[4 + i] = uint8_t(salt[4 + i] ^ ssrc[i]);
}

int srtp_protect(srtp_ctx& c, unsigned char* packet, int length, int header, uint32_t index)
{
    if (!c.keyed || !valid_tag(c.tag_len) || header < 12 || header > length)
        return -1;
    c.roc = index >> 16;
    srtp_set_index(c, c.roc, index & 0xFFFF);
    srtp_set_ssrc(c, packet + 8);
    if (!aes_cm_encrypt_block(c.rtp_ctx, packet + header, length - header))
        return -1;
    unsigned char r[4], mac[20];
    srtp_put32(r, c.roc);
    hmac_sha1_digest(c.rtp_auth, packet, length, r, 4, mac);
    std::memcpy(packet + length, mac, size_t(c.tag_len));
    return length + c.tag_len;
}

srtp_result srtp_unprotect(srtp_ctx& c, unsigned char* packet, int* length, int header, uint64_t* index)
{
    int const n = *length - c.tag_len;
    if (!c.keyed || !valid_tag(c.tag_len) || header < 12 || n < header)
        return srtp_bad;
    unsigned int const seq = (unsigned(packet[2]) << 8) | packet[3];
    uint32_t const ssrc = get32(packet + 8);
    srtp_stream* const found = find_stream(c, ssrc);
    srtp_stream fresh;
    fresh.ssrc = ssrc;
    fresh.roc = c.roc;
    srtp_stream const& s = found ? *found : fresh;
    // RFC 3711 appendix A: the ROC that puts the sequence number nearest
    // the highest one taken.
    uint32_t v = s.roc;
    if (s.seq_started) {
        if (s.s_l < 32768) {
            if (int(seq) - int(s.s_l) > 32768)
                v = s.roc - 1;
        } else if (int(s.s_l) - 32768 > int(seq))
            v = s.roc + 1;
    }
    uint64_t const i = (uint64_t(v) << 16) | seq;
    if (s.seq_started && v == s.roc - 1 && s.roc == 0)
        return srtp_replayed; // before the first rollover: older than anything
    if (!s.rtp_replay.fresh(i))
        return srtp_replayed;
    unsigned char r[4], mac[20];
    srtp_put32(r, v);
    hmac_sha1_digest(c.rtp_auth, packet, n, r, 4, mac);
    if (!srtp_equal(mac, packet + n, c.tag_len)) {
        log_mismatch(packet + n, c.tag_len);
        return srtp_auth_fail;
    }
    srtp_set_index(c, v, seq);
    srtp_set_ssrc(c, packet + 8);
    if (!aes_cm_encrypt_block(c.rtp_ctx, packet + header, n - header))
        return srtp_bad;
    srtp_stream& kept = keep_stream(c, found, fresh);
    kept.rtp_replay.add(i);
    if (!kept.seq_started) {
        kept.seq_started = true;
        kept.roc = v;
        kept.s_l = uint16_t(seq);
    } else if (v == kept.roc + 1) {
        kept.roc = v;
        kept.s_l = uint16_t(seq);
    } else if (v == kept.roc && seq > kept.s_l)
        kept.s_l = uint16_t(seq);
    *length = n;
    *index = i;
    return srtp_ok;
}

int srtcp_protect(srtp_ctx& c, unsigned char* packet, int length, uint32_t index)
{
    int const tag = c.rtcp_tag_len == 4 && c.tag_len == 4 ? 4 : srtcp_tag_length;
    if (!c.keyed || !valid_tag(c.tag_len) || length < 8 || index > 0x7FFFFFFF)
        return -1;
    srtcp_set_index(c, index);
    srtcp_set_ssrc(c, packet + 4);
    if (!aes_cm_encrypt_block(c.rtcp_ctx, packet + 8, length - 8))
        return -1;
    srtp_put32(packet + length, index | 0x80000000u);
    length += 4;
    unsigned char mac[20];
    hmac_sha1_digest(c.rtcp_auth, packet, length, nullptr, 0, mac);
    std::memcpy(packet + length, mac, size_t(tag));
    return length + tag;
}

namespace {

// One reading of a received SRTCP packet, with its tag `tag` bytes long.
srtp_result srtcp_open(srtp_ctx& c, unsigned char* packet, int* length, int tag)
{
    int const n = *length - tag; // authenticated portion
    if (n < 12)
        return srtp_bad;
    uint32_t const word = get32(packet + n - 4);
    uint32_t const index = word & 0x7FFFFFFF;
    uint32_t const ssrc = get32(packet + 4);
    srtp_stream* const found = find_stream(c, ssrc);
    unsigned char mac[20];
    hmac_sha1_digest(c.rtcp_auth, packet, n, nullptr, 0, mac);
    if (!srtp_equal(mac, packet + n, tag))
        return srtp_auth_fail;
    if (found && !found->rtcp_replay.fresh(index))
        return srtp_replayed;
    if (word & 0x80000000u) {
        srtcp_set_index(c, index);
        srtcp_set_ssrc(c, packet + 4);
        if (!aes_cm_encrypt_block(c.rtcp_ctx, packet + 8, n - 4 - 8))
            return srtp_bad;
    }
    srtp_stream fresh;
    fresh.ssrc = ssrc;
    fresh.roc = c.roc;
    keep_stream(c, found, fresh).rtcp_replay.add(index);
    c.rtcp_tag_len = tag;
    *length = n - 4;
    return srtp_ok;
}

} // namespace

srtp_result srtcp_unprotect(srtp_ctx& c, unsigned char* packet, int* length)
{
    if (!c.keyed || !valid_tag(c.tag_len))
        return srtp_bad;
    srtp_result r = srtcp_open(c, packet, length, srtcp_tag_length);
    if (r != srtp_ok && r != srtp_replayed && c.tag_len == 4) {
        srtp_result const short_tag = srtcp_open(c, packet, length, 4);
        if (short_tag != srtp_auth_fail || r == srtp_bad)
            r = short_tag;
    }
    if (r == srtp_auth_fail)
        log_mismatch(packet + *length - srtcp_tag_length, srtcp_tag_length);
    return r;
}
