// BER elements from an LDAP peer: an element taken is what its header
// promised and writes back to a header of the same meaning; one not taken
// leaves the bytes as they were.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "web/ldap.h"

using ldap::add_tlv;
using ldap::get_tlv;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    str const in(data, static_cast<int>(size));
    str rest = in;
    int tag = -1;
    str value;
    if (!get_tlv(rest, tag, value)) {
        fuzz_expect(rest == in, "a refused element leaves the input", in, rest);
        return 0;
    }
    fuzz_expect(tag == in[0], "the tag is the first byte", in);
    int const used = in.length() - rest.length();
    fuzz_expect(used >= 2 + value.length() && used <= 6 + value.length(), "header of 2 to 6 bytes", in);
    fuzz_expect(in.substr(used - value.length(), value.length()) == value, "the value is the bytes after the header",
        in, value);
    fuzz_expect(in.substr(used) == rest, "the rest follows the element", in, rest);
    str again = add_tlv(tag, value);
    int tag2 = -1;
    str value2;
    fuzz_expect(get_tlv(again, tag2, value2) && again.empty() && tag2 == tag && value2 == value,
        "written back, the element reads the same", value, value2);
    return 0;
}
