// Certificates from TLS peers and PEM text from the administrator: the DER
// readers of the certificate store and of the root store on any bytes.
// Properties: nothing is accepted as a server's chain while no authority is
// installed; PEM text of the bytes decodes to the same bytes; an element
// written by set_tlv reads back whole.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "foundation/utils.h"
#include "security/certificates.h"
#include "security/certs.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str const bytes(data, int(size));

    certificate const read(certificate::c_default, std::vector<str> {bytes}, bytes);
    (void)certificate::filter_domain(read.get_subject());
    (void)read.matches_name(str("a.example.com"));
    certificate const checked(certificate::c_server, std::vector<str> {bytes, bytes}, str());
    fuzz_expect(checked.get_modulo().empty() && checked.get_domain().empty(),
        "a chain was accepted with nothing installed", bytes, checked.get_modulo());

    str name, common_name;
    parse_certificate(bytes, name, common_name);

    str const text = str("-----BEGIN CERTIFICATE-----\r\n") + utils::encode64(bytes, 16) +
        str("\r\n-----END CERTIFICATE-----\r\n");
    std::vector<str> const blocks =
        parse_import_file(text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
    fuzz_expect(blocks.size() == 1 && blocks[0] == bytes, "PEM text did not decode to its bytes", bytes,
        blocks.empty() ? str() : blocks[0]);

    int const tag = size ? data[0] : 0x30;
    str element = set_tlv(tag, bytes);
    int got = -1;
    str value;
    get_tlv(element, got, value);
    fuzz_expect(got == tag && value == bytes && element.empty(), "set_tlv did not read back", bytes, value);
    return 0;
}
