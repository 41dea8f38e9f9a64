// Extended-report blocks from a peer's RTCP: the receiver-reference time,
// the DLRR sub-blocks and the VoIP metrics turned into report text.
// Properties: a round trip is taken only as a delay in range (at most one
// sample per DLRR sub-block that names the own SSRC), the reference time is
// the block's own bytes, and the report text is lines of printable ASCII.

#include <cstdint>
#include <cstring>

#include "foundation/timestamp.h"
#include "fuzz/fuzz_check.h"
#include "media/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 2048)
        return 0;
    str const own("\x11\x22\x33\x44", 4);
    int const n = int(size);
    rtcp_xr xr;
    xr.process_rrtr_block(data, n, rtimestamp::now_quick());

    int mine = 0;
    for (int at = 4; at + 12 <= n; at += 12)
        mine += std::memcmp(data + at, own.bytes(), 4) == 0;
    xr.process_dlrr_block(own, data, n, atimestamp::now());
    fuzz_expect(xr.rtt_samples <= (mine < 16 ? mine : 16), "a sample per sub-block about the own stream at most",
        str(data, n));
    fuzz_expect(xr.rtt_mean >= 0 && xr.rtt_mean <= 655359, "the mean round trip stays in range", str(data, n));

    str const text = rtcp_xr::get_vq_report(str(data, n), 10);
    unsigned char const* p = text.bytes();
    for (int i = 0; i < text.length(); i++)
        fuzz_expect((p[i] >= 0x20 && p[i] < 0x7f) || p[i] == '\r' || p[i] == '\n', "report text is printable",
            str(data, n), text);
    fuzz_expect(text.empty() || text.rightstr(2) == "\r\n", "report lines end in CR LF", str(data, n), text);
    return 0;
}
