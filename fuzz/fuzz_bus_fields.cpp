// Field values that come from outside (Call-IDs, headers, reports) written
// into a bus message and read back: the message keeps exactly its fields, in
// order, with the values unchanged; then the same bytes as a whole envelope
// through the SIP-server end's reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "foundation/xml_utils.h"

namespace {

struct read_fields {
    int count = 0;
    str values[3];
    bool names_ok = true;
};

void on_field(void* context, str const& name, str const& value)
{
    auto& r = *static_cast<read_fields*>(context);
    static str const expected[3] = {str("CallID"), str("Realm"), str("Password")};
    if (r.count < 3) {
        r.names_ok = r.names_ok && name == expected[r.count];
        r.values[r.count] = xml_tree::xml2txt(value);
    }
    r.count++;
}

struct read_elements {
    int count = 0;
    read_fields fields;
};

void on_element(void* context, str const& name, str const& body)
{
    auto& r = *static_cast<read_elements*>(context);
    r.count++;
    bus_read_fields(body, &on_field, &r.fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    str const all(data, int(size));
    // Three values cut at the first two NUL bytes.
    str v[3];
    int k = 0, from = 0;
    for (int i = 0; i < int(size) && k < 2; i++)
        if (data[i] == 0) {
            v[k++] = all.substr(from, i - from);
            from = i + 1;
        }
    v[k] = all.substr(from);

    str b(soap::c_set_dialog_policy_start);
    bus_add_text(b, soap::c_call_id_start, soap::c_call_id_end, v[0]);
    bus_add_text(b, soap::c_realm_start, soap::c_realm_end, v[1]);
    bus_add_text(b, soap::c_password_start, soap::c_password_end, v[2]);
    b += soap::c_set_dialog_policy_end;
    read_elements r;
    str root;
    if (!bus_read_envelope(soap_put_in_envelope(b), soap::c_envelope, soap::c_body, root, &on_element, &r))
        abort();
    if (r.count != 1 || r.fields.count != 3 || !r.fields.names_ok)
        abort();
    for (int i = 0; i < 3; i++)
        if (r.fields.values[i] != v[i])
            abort();
    if (bus_mask_passwords(b).find(str("<Password>********</Password>")) < 0)
        abort();

    // The raw bytes as an envelope: read without a crash, whatever they hold.
    read_elements any;
    (void)bus_read_envelope(all, soap::c_envelope, soap::c_body, root, &on_element, &any);
    (void)bus_mask_passwords(all);
    return 0;
}
