// Name-address header values (From, To, Contact) from the network.

#include <cstddef>
#include <cstdint>

#include "sip/from_to_spec.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str text(data, int(size));
    from_to_spec value(text);
    (void)value.display_name();
    (void)value.tag();
    (void)value.addr_spec().get_host();
    (void)value.extract_parameter(str("expires"));
    (void)value.get_parameters_as_string();
    str content = value.content();
    (void)value.angle_content();
    from_to_spec again(content);
    (void)again.content();
    value.set_tag(str("a1b2c3"));
    value.set_display_name(str("Name \"quoted\""));
    (void)value.content();
    return 0;
}
