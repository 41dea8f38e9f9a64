#include "callcontrol/starcodes.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/pending.h"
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

std::set<int> legs_of(int cobj) { return legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false); }

// The account is a party of the call (one of its legs is the account's), or
// its barge list admits an extension that is.
bool may_join(int account, int cobj)
{
    if (account == 0 || cobj == 0)
        return false;
    std::set<int> const parties = legs_of(cobj);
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
            if (parked != 0) {
                starcode_connect(parked, leg, legs.search(leg_reference, cobj_decimal(parked)));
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
            for (int partner : legs_of(other))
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
