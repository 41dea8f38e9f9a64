// Whole SIP messages from the network: parse, read the headers the SIP server
// reads, write the message for an IPv4 and an IPv6 peer, and parse the
// written text again.

#include <cstddef>
#include <cstdint>

#include "sip/sip_message.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    static unsigned char const loop4[4] = {127, 0, 0, 1};
    static unsigned char const loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static str const v4(loop4, 4), v6(loop6, 16);
    str text(data, int(size));
    sip_message m(text);
    (void)m.get_header(str("CSeq"));
    (void)m.get_headers(str("Contact"));
    (void)m.get_headers(str("Supported"));
    (void)m.from.tag();
    (void)m.request_uri.get_host();
    str written = m.serialize(v4, transport_type(1));
    (void)m.serialize(v6, transport_type(3));
    sip_message again(written);
    (void)(again == m);
    return 0;
}
