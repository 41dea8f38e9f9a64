// STUN messages and tunnel frames from the network: parse, check the
// integrity, write again and parse the written bytes.

#include <cstddef>
#include <cstdint>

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
    (void)again.check_integrity(key);

    (void)tunnel_packet::is_tunnel(bytes);
    (void)tunnel_packet::get_length(bytes);
    if (tunnel_packet::is_complete(bytes)) {
        tunnel_packet frame(bytes);
        tunnel_packet copy(frame.serialize());
        (void)copy.serialize();
    }
    return 0;
}
