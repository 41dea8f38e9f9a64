// Session descriptions from the network: parse, re-write with and without
// the crypto lines, and parse the written text again.

#include <cstddef>
#include <cstdint>

#include "sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    str text(data, int(size));
    sdp body(text);
    str written = body.serialize(true);
    (void)body.serialize(false);
    sdp again(written);
    (void)again.serialize(true);
    return 0;
}
