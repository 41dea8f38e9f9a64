#include "calllegs/leg_identity.h"

#include <vector>

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "foundation/xml_utils.h"
#include "media/codec_map.h"

using namespace ssoap;

namespace {

struct field_reader {
    struct entry {
        str const* name;
        str* single;              // the last value counts
        std::vector<str>* many;   // every value in order
    };
    entry const* list;
    int count;

    static void take(void* context, str const& name, str const& value)
    {
        auto const& r = *static_cast<field_reader*>(context);
        for (int i = 0; i < r.count; i++)
            if (name == *r.list[i].name) {
                str const v = xml_tree::xml2txt(value);
                if (r.list[i].single)
                    *r.list[i].single = v;
                else
                    r.list[i].many->push_back(v);
            }
    }
};

template <int N> void read_fields(str const& body, field_reader::entry const (&list)[N])
{
    field_reader r {list, N};
    bus_read_fields(body, &field_reader::take, &r);
}

// The slot a CallID names; null outside 0 to 511 and for a free slot, whose
// next call would otherwise inherit the identity or credentials.
call_port* identity_slot_of(str const& call_id)
{
    int const n = lookup_index(call_id);
    return n >= 0 && n < call_port_count && !call_ports[n].empty() ? &call_ports[n] : nullptr;
}

} // namespace

void leg_set_dialog_credentials(str const& body)
{
    str call_id, user, password;
    field_reader::entry const fields[] = {
        {&c_header_call_id, &call_id, nullptr},
        {&c_header_username, &user, nullptr},
        {&c_header_password, &password, nullptr},
    };
    read_fields(body, fields);
    if (call_port* c = identity_slot_of(call_id)) {
        c->policy_user = user;
        c->policy_password = password;
    }
}

void leg_set_dialog_cid(str const& body)
{
    str call_id, from, to, only;
    field_reader::entry const fields[] = {
        {&c_header_call_id, &call_id, nullptr},
        {&c_header_from, &from, nullptr},
        {&c_header_to, &to, nullptr},
        {&c_header_only, &only, nullptr},
    };
    read_fields(body, fields);
    if (call_port* c = identity_slot_of(call_id))
        c->send_cid(from, to, only == "true");
}

void leg_set_listener(str const& body)
{
    str call_id;
    std::vector<str> add, sub;
    field_reader::entry const fields[] = {
        {&c_header_call_id, &call_id, nullptr},
        {&c_header_add, nullptr, &add},
        {&c_header_sub, nullptr, &sub},
    };
    read_fields(body, fields);
    call_port* c = identity_slot_of(call_id);
    if (!c)
        return;
    // Listeners are named by their CallIDs; unknown ones are ignored one by
    // one by the leg.
    for (str const& a : add)
        c->add_listener(lookup_index(a));
    for (str const& s : sub)
        c->sub_listener(lookup_index(s));
}

void install_leg_identity_handlers()
{
    bus_install(c_soap_set_dialog_credentials, &leg_set_dialog_credentials);
    bus_install(c_soap_set_dialog_cid, &leg_set_dialog_cid);
    bus_install(c_soap_set_listener, &leg_set_listener);
}
