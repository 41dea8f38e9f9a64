#include "callcontrol/starcodes.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/tables.h"

namespace {

// The code is set and the dialled text begins with it; the rest after it.
bool code_prefix(int domain, str const& column, str const& dialled, str& rest)
{
    str const code = domains.get(domain, column);
    if (code.empty() || dialled.length() < code.length() || dialled.leftstr(code.length()) != code)
        return false;
    rest = dialled.substr(code.length());
    return true;
}

std::set<int> starcodes_legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

// The account is a party of the call (one of its legs is the account's), or
// its barge list admits an extension that is.
bool may_join(int account, int cobj)
{
    if (account == 0 || cobj == 0)
        return false;
    std::set<int> const parties = starcodes_legs_of(cobj);
    for (int l : parties)
        if (legs.get(l, leg_extension).value() == account)
            return true;
    for (int l : parties) {
        int const party = legs.get(l, leg_extension).value();
        if (party != 0 && check_permission(account, party, extensions_barge, false))
            return true;
    }
    return false;
}

void start_starcode_object(int cobj, int account, str const& dialled)
{
    set_ivr_user(cobj, account, str("starcode"));
    starcode_start(cobj, dialled);
}

} // namespace

// The call object becomes a plain call of its leg: the feature that held
// it lets go, and its music stops.
void attendant_cast(int cobj, int leg)
{
    for (str const* c : {&cobj_ivr_user, &cobj_ivr_state, &cobj_ivr_files, &cobj_ivr_var1, &cobj_ivr_var2,
             &cobj_ivr_var3, &cobj_ivr_var4, &cobj_ivr_var5, &cobj_ivr_var6, &cobj_ivr_var7})
        cobjs.set(cobj, *c, str(), false, false);
    cobjs.set(cobj, cobj_ivr_type, str("attendant"), false, false);
    cobjs.set(cobj, cobj_primary_leg, cobj_decimal(leg), false, false);
    soap_set_mohfile(legs.get(leg, leg_call_id), str(), 0, -512);
}

void starcode_connect(int target_cobj, int leg, int target_leg)
{
    str const id = legs.get(leg, leg_call_id);
    str const target_id = legs.get(target_leg, leg_call_id);
    int const old = legs.get(leg, leg_reference).value();
    str const from = cobjs.get(target_cobj, cobj_from);
    str const to = cobjs.get(target_cobj, cobj_to);
    str const type = cobjs.get(target_cobj, cobj_ivr_type);
    if (type != "hunt" && type != "acd") {
        soap_dialog_timer_clear(target_id);
        dialog_hangup_all_others(target_cobj, target_leg);
        attendant_cast(target_cobj, target_leg);
        // A plain connected call: either party's hang-up ends it.
        cobjs.set(target_cobj, cobj_ivr_state, str("connected"), false, false);
    }
    legs.set(leg, leg_reference, cobj_decimal(target_cobj), false, false);
    soap_set_callerid(id, to, from, false);
    calls_connect(target_id, id, true, false);
    set_leg_state(target_leg, c_connected);
    dialog_response_input r;
    r.call_id = id;
    r.code = 200;
    dialog_response(r);
    if (old != 0 && old != target_cobj)
        cobj_hangup(old, 486, str("Busy Here"));
}

bool handle_starcodes(int cobj, int leg, int account, int domain, str const& dialled)
{
    str rest;
    // 1. Retrieve.
    if (code_prefix(domain, domains_code_retrieve, dialled, rest)) {
        if (rest.empty() && get_extension_parm(account, extensions_orbits) == "*") {
            start_starcode_object(cobj, account, dialled);
            return true;
        }
        if (rest == "*") {
            int const found = cobjs.search(cobj_ivr_user, cobj_decimal(account), cobj_ivr_type, str("mailbox"));
            if (found != 0) {
                set_ivr_user(cobj, account, str("starcode"));
                starcode_connect(found, leg, call_primary_side(found));
                return true;
            }
        } else {
            int const parked = retrieve_call(account, leg, rest);
            // The parked party is the call's primary leg; the lowest leg
            // may be the parker's, ended but not yet gone.
            int const waiting = parked ? call_primary_side(parked) : 0;
            if (waiting != 0 && legs.get(waiting, leg_state) != c_terminated) {
                starcode_connect(parked, leg, waiting);
                return true;
            }
        }
    }
    // 2. Pickup.
    if (code_prefix(domain, domains_code_pickup, dialled, rest)) {
        int const ringing = rest.empty() ? undirected_pickup(account, leg) : directed_pickup(account, leg, rest, true);
        if (ringing != 0) {
            int const other = legs.get(ringing, leg_reference).value();
            dialog_hangup_all_others(other, ringing);
            starcode_connect(other, leg, ringing);
            return true;
        }
    }
    // 3. Taking a call back from the cell phone: the whole text is the code.
    str const cell = domains.get(domain, domains_code_pickup_cell);
    if (!cell.empty() && dialled == cell) {
        for (int l : legs.search_list(leg_extension, cobj_decimal(account), 2147483647, 0, false)) {
            if (legs.get(l, leg_trunk).empty())
                continue;
            int const other = legs.get(l, leg_reference).value();
            leg_hangup(other, l, 486, str("Busy Here"));
            for (int partner : starcodes_legs_of(other))
                if (partner != l) {
                    starcode_connect(other, leg, partner);
                    return true;
                }
        }
    }
    // 4. Connecting to a leg by its row id: only a party of that call, or
    // an extension allowed to barge into it, and nobody is hung up before
    // the join (starcode_connect ends the other legs once it joins).
    if (code_prefix(domain, domains_code_connect, dialled, rest) && rest.is_number()) {
        int const target = rest.value();
        if (target != leg && legs.has_row(target) && connect_permission(leg, target)
            && may_join(account, legs.get(target, leg_reference).value())) {
            starcode_connect(legs.get(target, leg_reference).value(), leg, target);
            return true;
        }
    }
    // 5. The codes of the star-code object.
    if (!match_rest_of_starcodes(domain, dialled))
        return false;
    start_starcode_object(cobj, account, dialled);
    if (account != 0) {
        int const line = colines.search(coline_seized_user, cobj_decimal(account));
        if (line != 0)
            button_release_shared(line);
    }
    return true;
}
