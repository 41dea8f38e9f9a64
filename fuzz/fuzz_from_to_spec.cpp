// Name-address header values (From, To, Contact) from the network: the
// written forms (angle form, and the stored form after a change) read back
// to the same display name, address, tag and parameters.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "sip/from_to_spec.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str text(data, int(size));
    from_to_spec value(text);
    (void)value.addr_spec().get_host();
    (void)value.extract_parameter(str("expires"));
    str const angle = value.angle_content();
    if (holds_placeholder(text))
        return 0;
    expect_same_name_addr(value, from_to_spec(angle), "angle form read back");
    fuzz_expect(value.content() == neutralise_placeholders(text), "unchanged value keeps its text", value.content(), text);

    value.set_tag(str("a1b2c3"));
    str const changed = value.content();
    expect_same_name_addr(value, from_to_spec(changed), "changed value read back");
    value.set_display_name(str("Name \"quoted\""));
    str const named = value.content();
    expect_same_name_addr(value, from_to_spec(named), "renamed value read back");
    return 0;
}
