// SRTP and SRTCP from a peer. Properties: a packet the receiver refuses
// changes nothing it keeps (streams, index estimates, replay lists) and
// leaves the buffer's length alone; what the sender protects, a fresh
// receiver takes back byte for byte, once, and refuses a second time. The
// first byte picks the suite.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "media/srtp.h"

namespace {

str const key("0123456789abcdefghijklmnopqrst");

struct pair {
    srtp_ctx tx, rx;
    explicit pair(int tag)
    {
        aes_compute_tables();
        tx.tag_len = rx.tag_len = tag;
        srtp_init(tx, key.leftstr(16), key.substr(16), str("\x11\x22\x33\x44", 4));
        srtp_init(rx, key.leftstr(16), key.substr(16), str(static_cast<unsigned char>(0), 4));
    }
};

bool same_streams(srtp_ctx const& a, srtp_ctx const& b)
{
    for (int i = 0; i < srtp_max_streams; i++) {
        srtp_stream const& x = a.streams[i];
        srtp_stream const& y = b.streams[i];
        if (x.ssrc != y.ssrc || x.last_used != y.last_used || x.roc != y.roc || x.seq_started != y.seq_started
            || x.s_l != y.s_l || x.rtp_replay.highest != y.rtp_replay.highest
            || x.rtp_replay.window != y.rtp_replay.window || x.rtcp_replay.highest != y.rtcp_replay.highest
            || x.rtcp_replay.window != y.rtcp_replay.window)
            return false;
    }
    return a.uses == b.uses;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static pair p80(10), p32(4);
    pair& p = data[0] & 1 ? p32 : p80;
    bool const rtcp = data[0] & 2;
    str const in(data + 1, int(size - 1));
    int const n = in.length();

    // As received: refused, or taken; a refusal changes nothing.
    std::vector<unsigned char> buffer(data + 1, data + size);
    buffer.resize(size + 32);
    srtp_ctx const before = p.rx;
    int length = n;
    uint64_t index = 0;
    srtp_result const r = rtcp ? srtcp_unprotect(p.rx, buffer.data(), &length)
                               : srtp_unprotect(p.rx, buffer.data(), &length, 12, &index);
    if (r != srtp_ok) {
        fuzz_expect(length == n, "a refused packet keeps its length", in);
        fuzz_expect(same_streams(before, p.rx), "a refused packet changes no stream", in);
    } else {
        fuzz_expect(length >= 0 && length < n, "a taken packet loses its trailer", in);
    }

    // As sent: the bytes as a clear packet, protected and taken back.
    if (n < 12)
        return 0;
    pair fresh(data[0] & 1 ? 4 : 10);
    std::vector<unsigned char> packet(data + 1, data + size);
    packet.resize(size + 32);
    uint32_t const sequence = (uint32_t(data[3]) << 8) | data[4];
    int const sent = rtcp ? srtcp_protect(fresh.tx, packet.data(), n, sequence)
                          : srtp_protect(fresh.tx, packet.data(), n, 12, sequence);
    fuzz_expect(sent == n + (rtcp ? 4 + srtcp_tag_length : fresh.tx.tag_len), "the trailer's length", in);
    std::vector<unsigned char> copy = packet;
    length = sent;
    srtp_result const back = rtcp ? srtcp_unprotect(fresh.rx, packet.data(), &length)
                                  : srtp_unprotect(fresh.rx, packet.data(), &length, 12, &index);
    fuzz_expect(back == srtp_ok && length == n && std::memcmp(packet.data(), data + 1, size_t(n)) == 0,
        "protected, then taken back, is the packet", in);
    length = sent;
    srtp_result const again = rtcp ? srtcp_unprotect(fresh.rx, copy.data(), &length)
                                   : srtp_unprotect(fresh.rx, copy.data(), &length, 12, &index);
    fuzz_expect(again == srtp_replayed, "the same packet twice is a replay", in);
    return 0;
}
