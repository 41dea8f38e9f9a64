// STUN messages and tunnel frames from the network: parse, check the
// integrity, write again with a MESSAGE-INTEGRITY that must verify, and
// parse the written bytes; a tunnel frame written again reads back the same.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "runtime/stun.h"
#include "runtime/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    static str const key("fuzz-key");
    str bytes(data, int(size));

    stun_packet stun(bytes);
    (void)stun.check_integrity(key);
    stun.add_message_integrity(key);
    str written = stun.serialize();
    stun_packet again(written);
    // A message too long for its 16-bit length field cannot carry one.
    if (written.length() <= 20 + 65535)
        fuzz_expect(again.check_integrity(key), "written MESSAGE-INTEGRITY verifies");
    fuzz_expect(again.type == stun.type && again.transaction_id.length() == 16, "STUN header read back");

    (void)tunnel_packet::is_tunnel(bytes);
    (void)tunnel_packet::get_length(bytes);
    if (tunnel_packet::is_complete(bytes)) {
        tunnel_packet frame(bytes);
        str const once = frame.serialize();
        tunnel_packet copy(once);
        fuzz_expect(copy.serialize() == once, "tunnel frame read back", once, copy.serialize());
    }
    return 0;
}
