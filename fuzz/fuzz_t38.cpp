// UDPTL packets from a fax peer. Properties: the highest sequence number
// taken only moves forward (16-bit serial numbers), the sender's state stays
// one of its two, a packet that is refused leaves the state alone, and every
// packet the endpoint writes is taken by another endpoint.

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "media/t38.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 2048)
        return 0;
    t38 fax;
    fax.set_callerid(str("fuzz"));
    str const in(data, int(size));
    // The input as a run of packets, each behind a length byte.
    for (size_t at = 0; at < size;) {
        size_t const n = data[at] < size - at - 1 ? data[at] : size - at - 1;
        int const seq_before = fax.rx_seq;
        int const state_before = fax.state;
        bool const taken = fax.recv(data + at + 1, int(n));
        if (taken && seq_before >= 0)
            fuzz_expect(int16_t(uint16_t(fax.rx_seq - seq_before)) > 0, "a taken packet is newer", in);
        if (!taken)
            fuzz_expect(fax.state == state_before, "a refused packet leaves the state", in);
        fuzz_expect(fax.state == 0 || fax.state == 1, "the sender's state is one of two", in);
        at += 1 + n;
    }
    // What the endpoint sends, another one takes, in order.
    t38 peer;
    peer.set_callerid(str("peer"));
    str last;
    for (int tick = 0; tick < 6; tick++) {
        if (tick == 2)
            fax.recv_ind(1);
        str const packet = fax.send();
        // Between indications the last packet goes out again: one copy counts.
        if (packet.empty() || packet == last)
            continue;
        last = packet;
        fuzz_expect(peer.recv(packet), "the peer takes what is sent", in, packet);
    }
    return 0;
}
