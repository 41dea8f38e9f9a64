#include "callcontrol/connect.h"

#include "accounts/domain.h"
#include "callcontrol/calls.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"

namespace {

std::set<int> legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

// The name the SIP-server half knows the leg by: the number it reported for
// it, or, for a leg started here whose number has not come back yet, the
// Call-ID the leg was started with (an order sent with neither is lost).
str port_id(int leg)
{
    str const numbered = legs.get(leg, leg_call_id);
    return numbered.empty() ? legs.get(leg, leg_sip_id) : numbered;
}

} // namespace

void calls_connect(str const& a, str const& b, bool answer, bool analyse_a)
{
    soap_set_mohfile(b, str(), 0, -512);
    soap_set_mohfile(a, str(), 0, -512);
    int const leg_a = legs.search(leg_call_id, a);
    int const leg_b = legs.search(leg_call_id, b);
    int const domain = cobjs.get(legs.get(leg_a, leg_reference).value(), cobj_domain).value();
    bool dtmf_a = analyse_a;
    bool dtmf_b = false;
    if (wait_for_record_keys(domain)) {
        dtmf_a = legs.get(leg_a, leg_extension).value() != 0;
        dtmf_b = legs.get(leg_b, leg_extension).value() != 0;
    }
    if (answer) {
        soap_dialog_state_entry_output(leg_b, b, str(), false, false, false, str(), dtmf_b, 200, str("Ok"), str(), false);
        soap_dialog_state_entry_output(leg_a, a, str(), false, false, false, str(), dtmf_a, 200, str("Ok"), str(), false);
    }
    soap_connect_calls(b, a);
}

void connect_two_calls(int cobj, int leg_a, str const& a, int leg_b, str const& b, bool analyse_a)
{
    int const account = legs.get(leg_a, leg_extension).value();
    if (account != 0)
        set_extension_parm(account, extensions_call_return, str());
    soap_dialog_timer_clear(a);
    for (int leg : legs_of(cobj))
        if (leg != leg_a && leg != leg_b)
            leg_hangup(cobj, leg, 1487, str("Request Terminated"));
    calls_connect(a, b, true, analyse_a);
}

void leg_hangup(int cobj, int leg, int code, str const& reason)
{
    if (!legs.has_row(leg) || legs.get(leg, leg_state) == c_terminated)
        return;
    // A hang-up that overtakes the SIP half's naming of the leg (a call
    // cleared just as its other party is being rung) still reaches it.
    soap_dialog_state_entry_output(
        0, port_id(leg), str(), false, false, false, str(), false, code, reason, str(), false);
    if (legs.get(leg, leg_call_type).empty())
        legs.set(leg, leg_call_type, cobjs.get(cobj, cobj_ivr_type), false, false);
    legs.set(leg, leg_state, c_terminated, false, false);
    // The SIP-server half reports no hang-up for a leg ended from here.
    end_listeners(leg);
}

void dialog_hangup_all_others(int cobj, int keep)
{
    if (keep != 0)
        soap_dialog_timer_clear(legs.get(keep, leg_call_id));
    for (int leg : legs_of(cobj))
        if (leg != keep)
            leg_hangup(cobj, leg, 486, str("Busy Here"));
}
