// The ACDWelcome notices a queue posts to its application server.
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "queues/acd.h"

void acd::get_call_info(acd_welcome_element& element, int call_object, str const& state)
{
    atimestamp const now = atimestamp::now();
    element.call_id = cobjs.get(call_object, cobj_cid);
    element.from = cobjs.get(call_object, cobj_from);
    element.to = cobjs.get(call_object, cobj_to);
    element.state = state.empty() ? cobjs.get(call_object, cobj_ivr_state) : state;
    int const connected = cobjs.get(call_object, cobj_ivr_extension).value();
    element.extension = connected != 0 ? get_canonical_useratdomain(connected) : str();
    element.duration = now.diff_s(atimestamp(cobjs.get(call_object, cobj_segment_start)));
    int const agent = cobjs.get(call_object, cobj_ivr_var3).value();
    element.agent = agent != 0 ? get_canonical_user_name(agent) : str();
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
        queue_hooks.post(url, get_canonical_uri(queue_account, 0), element);
}
