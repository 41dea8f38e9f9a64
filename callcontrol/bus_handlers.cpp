// The call-control half's handlers of the dialog questions: each message is
// read into its input record and answered by call control.
#include "bus/envelope.h"
#include "bus/soap_handlers.h"
#include "bus/soap_vocab.h"
#include "callcontrol/admission.h"
#include "callcontrol/newcall.h"
#include "foundation/xml_utils.h"

namespace {

struct field_target {
    str const* name;
    str* out;
};

struct field_targets {
    field_target const* list;
    int count;
};

void take_field(void* context, str const& name, str const& value)
{
    auto const& t = *static_cast<field_targets*>(context);
    for (int i = 0; i < t.count; i++)
        if (name == *t.list[i].name)
            *t.list[i].out = xml_tree::xml2txt(value);
}

template <int N> void take_fields(str const& body, field_target const (&list)[N])
{
    field_targets t {list, N};
    bus_read_fields(body, &take_field, &t);
}

} // namespace

void soap_get_dialog_policy(str const& body)
{
    using namespace soap;
    get_dialog_policy_input r;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_transport, &r.transport},
        {&c_header_trunk, &r.trunk},
    };
    take_fields(body, fields);
    get_dialog_policy(r);
}

void soap_get_dialog_state(str const& body)
{
    using namespace soap;
    get_dialog_state_input r;
    str privacy;
    field_target const fields[] = {
        {&c_header_call_id, &r.call_id},
        {&c_header_sip_id, &r.sip_id},
        {&c_header_uri, &r.uri},
        {&c_header_from, &r.from},
        {&c_header_to, &r.to},
        {&c_header_trunk, &r.trunk},
        {&c_header_replaces, &r.replaces},
        {&c_header_codec, &r.codec},
        {&c_header_identity, &r.identity},
        {&c_header_id, &r.id},
        {&c_header_transport, &r.transport},
        {&c_header_privacy, &privacy},
    };
    take_fields(body, fields);
    r.privacy = privacy == "true";
    get_dialog_state(r);
}
