#include "calllegs/leg_named_timers.h"

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "foundation/xml_utils.h"

namespace {

struct timer_fields {
    str call_id, name, argument, expires;
    bool has_expires = false;
};

void take(void* context, str const& name, str const& value)
{
    auto& f = *static_cast<timer_fields*>(context);
    if (name == ssoap::c_header_call_id)
        f.call_id = xml_tree::xml2txt(value);
    else if (name == ssoap::c_header_arg1)
        f.name = xml_tree::xml2txt(value);
    else if (name == ssoap::c_header_arg2)
        f.argument = xml_tree::xml2txt(value);
    else if (name == ssoap::c_header_expires)
        f.expires = xml_tree::xml2txt(value);
}

// The leg the bus name gives; null for a slot outside the table or free.
call_port* named_timers_leg_named(str const& call_id)
{
    int const n = lookup_index(call_id);
    if (n < 0 || n >= call_port_count || call_ports[n].empty())
        return nullptr;
    return &call_ports[n];
}

} // namespace

void call_port_dialog_timeout_set(str const& body)
{
    timer_fields f;
    bus_read_fields(body, &take, &f);
    call_port* c = named_timers_leg_named(f.call_id);
    if (!c)
        return;
    if (f.expires.empty()) {
        c->clear_timeout(f.name);
        return;
    }
    // Not a number: 0, so it runs out at the next turn of the queue.
    int const ms = f.expires.value();
    c->add_timeout(ms > 0 ? ms : 0, f.name, f.argument);
}

void call_port_dialog_timeout_clear(str const& body)
{
    timer_fields f;
    bus_read_fields(body, &take, &f);
    call_port* c = named_timers_leg_named(f.call_id);
    if (c)
        c->clear_timeouts();
}
