#include "features/pickup.h"
#include "features/orbit.h"

#include "accounts/domain.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

#include <vector>

namespace {

// How long an extension's call must have rung before another may take it.
constexpr int min_ringing_ms = 1000;

bool ringing(int cobj, int own)
{
    if (cobj == 0 || cobj == own || cobjs.get(cobj, cobj_state) != c_alerting)
        return false;
    str const type = cobjs.get(cobj, cobj_ivr_type);
    return type == "attendant" || type == "hunt" || type == "acd" || type == "ivrnode";
}

// A live leg of the call rings the account.
bool rings_for(int cobj, int account)
{
    int const primary = call_primary_side(cobj);
    for (int l : legs.search_list(leg_extension, cobj_decimal(account), 2147483647, 0, false))
        if (l != primary && legs.get(l, leg_reference).value() == cobj && legs.get(l, leg_state) != c_terminated)
            return true;
    return false;
}

// Two phones that both take the call the moment it rings would fight over
// it; the second of a second lets the rung one answer.
bool rung_long_enough(int cobj)
{
    str const start = cobjs.get(cobj, cobj_segment_start);
    int const since = start.empty() ? min_ringing_ms : atimestamp::now().diff_ms(atimestamp(start));
    if (since >= min_ringing_ms)
        return true;
    log_msg(log_group::app, 4,
        str::sprintf("Ignoring directed pickup request for call leg because the difference of %d is too short", since));
    return false;
}

// Whoever the call rings for, or belongs to, lets the user see its calls:
// without a pickup list the whole domain is searched, and a call is taken
// only from those whose dialogs the user may watch.
bool may_take(int cobj, int account)
{
    int const owner = cobjs.get(cobj, cobj_ivr_user).value();
    if (owner != 0 && !dialog_permission(owner, account))
        return false;
    int const primary = call_primary_side(cobj);
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false)) {
        int const rung = legs.get(l, leg_extension).value();
        if (l != primary && rung != 0 && legs.get(l, leg_state) != c_terminated && !dialog_permission(rung, account))
            return false;
    }
    return true;
}

void tap_log(str const& text) { log_msg(log_group::app, 5, text); }

} // namespace

namespace features {

int directed_pickup(int account, int leg, str const& target, bool)
{
    int const domain = get_domain(account);
    int const to = target.empty() ? 0 : find_user(domain, target, false);
    if (to == 0 || to == account)
        return 0;
    // The target's calls must be the user's to watch, and the user's own
    // pickup list (when it has one) must name the target.
    if (!dialog_permission(to, account) || !check_permission(account, to, extensions_pickup, true)) {
        log_msg(log_group::app, 7, str::sprintf("User %s has not permission to pick up a call from %s",
                         get_canonical_user_name(account), target));
        return 0;
    }
    int const own = legs.get(leg, leg_reference).value();
    str const type = users.get(to, users_type_name);
    if (type == "extensions") {
        for (int l : legs.search_list(leg_extension, cobj_decimal(to), 2147483647, 0, false)) {
            int const c = legs.get(l, leg_reference).value();
            if (ringing(c, own) && rings_for(c, to) && rung_long_enough(c))
                return call_primary_side(c);
        }
        return 0;
    }
    for (int c : cobjs.search_list(cobj_ivr_user, cobj_decimal(to), 2147483647, 0, false))
        if (ringing(c, own))
            return call_primary_side(c);
    return 0;
}

int undirected_pickup(int account, int leg)
{
    str const list = get_extension_parm(account, extensions_pickup);
    for (int n = 0;; n++) {
        str const name = list.get_field(n, ' ');
        if (name.empty())
            break;
        int const found = features::directed_pickup(account, leg, name, true);
        if (found != 0)
            return found;
    }
    if (list.empty()) {
        int const own = legs.get(leg, leg_reference).value();
        int const domain = get_domain(account);
        for (int c : cobjs.search_list(cobj_domain, cobj_decimal(domain), 2147483647, 0, false))
            if (ringing(c, own) && cobjs.get(c, cobj_ivr_type) != "ivrnode" && may_take(c, account)
                && rung_long_enough(c))
                return call_primary_side(c);
    }
    log_msg(log_group::app, 7, str("Undirected call pickup failed"));
    return 0;
}

bool tap_call(int target, int tapping, str const& mode)
{
    int const call = legs.get(target, leg_reference).value();
    std::vector<int> parties;
    for (int l : legs.search_list(leg_reference, cobj_decimal(call), 2147483647, 0, false))
        if (legs.get(l, leg_state) != c_terminated)
            parties.push_back(l);
    if (call == 0 || parties.size() != 2) {
        tap_log(str::sprintf("Cannot intercept call because there are %d call legs", int(parties.size())));
        return false;
    }
    int const far = parties[0] == target ? parties[1] : parties[0];
    str const target_id = legs.get(target, leg_call_id);
    str const far_id = legs.get(far, leg_call_id);
    str const own_id = legs.get(tapping, leg_call_id);
    legs.set(tapping, leg_tap, mode, false, false);
    // Every mode names the leg it joined: the end of that leg ends the tap,
    // else a barging or teaching phone would stay in a call that is gone.
    legs.set(tapping, leg_listener, cobj_decimal(target), false, false);
    if (mode == "barge") {
        str const ding("$m/dingdong.wav");
        soap_dialog_state_entry_output(tapping, own_id, ding, false, false, false, str(), false, 200, str("Ok"), str(), false);
        soap_set_playfile(target_id, ding, true, false, str());
        soap_set_playfile(far_id, ding, true, false, str());
        soap_add_rtp_destination(own_id, target_id);
        soap_add_rtp_destination(own_id, far_id);
        soap_add_rtp_destination(target_id, own_id);
        soap_add_rtp_destination(far_id, own_id);
    } else if (mode == "teach") {
        soap_dialog_state_entry_output(tapping, own_id, str(), false, false, false, str(), false, 200, str("Ok"), str(), false);
        soap_add_rtp_destination(own_id, target_id);
        soap_add_rtp_destination(target_id, own_id);
        soap_add_rtp_destination(far_id, own_id);
    } else {
        soap_dialog_state_entry_output(tapping, own_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
        soap_set_listener(target_id, own_id, str());
    }
    return true;
}

} // namespace features

void install_pickup() { pickup_hooks = {&features::directed_pickup, &features::undirected_pickup, &features::retrieve_call}; }
