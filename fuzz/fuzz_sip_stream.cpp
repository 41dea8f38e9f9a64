// A SIP stream connection fed bytes from the network in pieces: framing of
// keep-alives, STUN, tunnel frames and SIP messages, until the stream can no
// longer be framed.

#include <cstddef>
#include <cstdint>

#include "runtime/connections.h"
#include "sipserver/sip.h"

namespace {
void drop(sip_message&) { }
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > 262144)
        return 0;
    process_pdu_hook = drop;
    sip_connection c(tcp::connection(), true);
    c.interface_name = str("127.0.0.1:5060");
    c.keep_alive_mode = data[0] & 1;
    // The first byte also sets the piece size, so one input is fed whole
    // and in small pieces across runs.
    size_t const piece = 1 + (data[0] >> 1);
    for (size_t at = 1; at < size; at += piece) {
        size_t const n = size - at < piece ? size - at : piece;
        if (!c.on_input(str(data + at, int(n))))
            break;
    }
    return 0;
}
