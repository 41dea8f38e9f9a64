// The ACDWelcome notices a queue posts to its application server.
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "bus/queue.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "queues/acd.h"

namespace {

void add_element(str& out, char const* tag, str const& value)
{
    out += '<';
    out += tag;
    out += '>';
    out += xml_tree::txt2xml(value);
    out += "</";
    out += tag;
    out += '>';
}

} // namespace

void acd::get_call_info(acd_welcome_element& element, int call_object, str const& state)
{
    atimestamp const now = atimestamp::now();
    element.call_id = cobjs.get(call_object, cobj_cid);
    element.from = cobjs.get(call_object, cobj_from);
    element.to = cobjs.get(call_object, cobj_to);
    element.state = state.empty() ? cobjs.get(call_object, cobj_ivr_state) : state;
    int const connected = cobjs.get(call_object, cobj_ivr_extension).value();
    element.agent_address = connected != 0 ? get_canonical_useratdomain(connected) : str();
    element.duration = now.diff_s(atimestamp(cobjs.get(call_object, cobj_segment_start)));
    int const agent = cobjs.get(call_object, cobj_ivr_var3).value();
    element.agent_name = agent != 0 ? get_canonical_user_name(agent) : str();
}

str acd::welcome_body(int queue_account, acd_welcome_element const& e)
{
    // Every text is escaped: names and the state come from accounts and
    // callers as much as the addresses do.
    str body("<sns:ACDWelcome>");
    add_element(body, "Queue", get_canonical_uri(queue_account, 0));
    body += "<Element>";
    add_element(body, "Call-ID", e.call_id);
    add_element(body, "From", e.from);
    add_element(body, "To", e.to);
    body += str::sprintf("<Duration>%d</Duration>", e.duration);
    add_element(body, "State", e.state);
    if (!e.agent_address.empty())
        add_element(body, "Extension", e.agent_address);
    if (!e.agent_name.empty())
        add_element(body, "Agent", e.agent_name);
    if (!e.reason.empty())
        add_element(body, "Reason", e.reason);
    body += "</Element></sns:ACDWelcome>";
    return soap_put_in_envelope(body);
}

void acd::soap_acd_call(int queue_account, int call_object, str const& state, str const& reason)
{
    int const row = users.get(queue_account, users_type_index).value();
    str const url = acds.get(row, acd_soap_welcome);
    if (url.empty())
        return;
    acd_welcome_element element;
    get_call_info(element, call_object, state);
    if (!reason.empty())
        element.reason = reason;
    if (queue_hooks.post)
        queue_hooks.post(url, welcome_body(queue_account, element), str("SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n"));
}
