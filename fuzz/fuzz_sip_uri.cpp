// SIP URIs from the network: parse, read every part, write, and read the
// written text back to the same parts; a changed URI is rebuilt into a text
// that reads back to the same parts too.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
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
    if (holds_placeholder(text))
        return 0;
    fuzz_expect(same_text(uri_parts(uri), uri_parts(again)), "URI written and read back", uri_parts(uri),
        uri_parts(again));
    (void)(again == uri);

    uri.set_parameter(str("rport"), str());
    uri.set_port(str("5062"));
    str const rebuilt = uri.serialize();
    sip_uri back(rebuilt);
    fuzz_expect(same_text(rebuilt, uri_parts(back)), "changed URI read back", rebuilt, uri_parts(back));
    return 0;
}
