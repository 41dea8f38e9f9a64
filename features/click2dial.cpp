#include "features/click2dial.h"

#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "sipserver/ringtones.h"

namespace {

// The caller object's start: the call object row, then its first party
// rung on every device. Outside numbers as first party are not placed.
str start(int account, str const& first, str const& destination, str const& tag, bool auto_answer)
{
    char const* const purpose = auto_answer ? "c2d2" : "c2d";
    int const domain = get_domain(account);
    str const a = domain_number(domain, destination);
    str const b = domain_number(domain, first);

    int const cobj = cobjs.add_row(false);
    cobjs.set(cobj, cobj_cid, get_new_call_id(), false, false);
    cobjs.set(cobj, cobj_ivr_var1, cobj_decimal(account), false, false);
    cobjs.set(cobj, cobj_domain, cobj_decimal(domain), false, false);
    cobjs.set(cobj, cobj_lang, get_extension_audio(account, domain), false, false);
    cobjs.set(cobj, cobj_from, a, false, false);
    cobjs.set(cobj, cobj_to, b, false, false);
    cobjs.set(cobj, cobj_ivr_state, str(purpose), false, false);
    cobjs.set(cobj, cobj_ivr_var5, destination, false, false);
    set_ivr_user(cobj, 0, str("caller"));
    set_cobj_state(cobj, c_idle);

    int const target = find_user(domain, first, false);
    std::set<int> const regs = target ? get_registrations(get_hot_seat_account(target), str()) : std::set<int>();
    std::set<int> legs_made;
    if (!regs.empty() && extension_call_have_more_calls(target, true, false))
        // The first party sees the call as its own call to the destination.
        legs_made = initiate_call_to_all_registered_extensions(regs, cobj, 0, b, a, 0, target, false,
            auto_answer ? call_info_auto_answer() : call_info_internal(),
            get_extension_parm(account, extensions_picture), true);
    if (legs_made.empty()) {
        log_msg(log_group::app, 5, str::sprintf("%S: create call failed", str::arg_cstr(purpose)));
        cobj_hangup(cobj, 486, str("Busy Here"));
        return str();
    }
    for (int leg : legs_made) {
        if (!tag.empty())
            legs.set(leg, leg_tapi, str::sprintf("%d %s", str::arg_int(account), str::arg_str(tag)), false, false);
        legs.set(leg, leg_inbound, str("t"), false, false);
    }
    begin_cdr_segment(cobj, cobj_duration_ring);
    // A new outgoing leg has its SIP Call-ID as second identifier until
    // the SIP side names it: that is the call the phone sees.
    int const first_leg = *legs_made.begin();
    str const id = legs.get(first_leg, leg_call_id);
    return id.empty() ? legs.get(first_leg, leg_sip_id) : id;
}

} // namespace

str click2dial_start(int account, str const& first, str const& destination, str const& tag)
{
    return start(account, first, destination, tag, false);
}

str click2dial_start2(int account, str const& first, str const& destination, str const& tag)
{
    return start(account, first, destination, tag, true);
}
