// SIP URIs from the network: parse, read every part, change one, re-write,
// and read the re-written text back.

#include <cstddef>
#include <cstdint>

#include "sip/sip_uri.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str text(data, int(size));
    sip_uri uri(text);
    str parts = uri.get_scheme() + uri.get_user() + uri.get_pass() + uri.get_host() + uri.get_port();
    (void)parts;
    (void)uri.has_parameter(str("transport"));
    (void)uri.get_parameter(str("lr"));
    (void)uri.num_parameters();
    (void)uri.get_header(str("Subject"));
    str written = uri.serialize();
    sip_uri again(written);
    (void)again.serialize();
    (void)(again == uri);
    uri.set_parameter(str("rport"), str());
    uri.set_port(str("5062"));
    (void)uri.serialize();
    return 0;
}
