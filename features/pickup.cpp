#include "features/pickup.h"
#include "features/orbit.h"
#include "features/hunt.h"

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

// Queue states of a call, as the queue keeps them.
str const pickup_queue_ringing("ringing");
str const pickup_queue_next("next");
str const pickup_queue_waiting("waiting");

bool ringing(int cobj, int own)
{
    if (cobj == 0 || cobj == own || cobjs.get(cobj, cobj_state) != c_alerting)
        return false;
    str const type = cobjs.get(cobj, cobj_ivr_type);
    return type == "attendant" || type == "hunt" || type == "acd" || type == "ivrnode";
}

// A hunt-group call may be taken until a member has answered it.
bool pickup_hunt_open(int cobj) { return cobjs.get(cobj, cobj_ivr_state) != hunt::state_connected; }

// A queue call that rings an agent, is offered next or waits in the line.
bool pickup_queue_offered(int cobj)
{
    str const state = cobjs.get(cobj, cobj_ivr_state);
    return state == pickup_queue_ringing || state == pickup_queue_next || state == pickup_queue_waiting;
}

// Of a queue's calls: the one that rings an agent, else the one offered
// next, else the one that has waited longest. Callers of the same
// millisecond keep the order they came in, as in the queue itself.
int pickup_queue_pick(std::vector<int> const& calls)
{
    for (str const* s : {&pickup_queue_ringing, &pickup_queue_next})
        for (int c : calls)
            if (cobjs.get(c, cobj_ivr_state) == *s)
                return c;
    int best = 0;
    atimestamp best_since;
    for (int c : calls) {
        if (cobjs.get(c, cobj_ivr_state) != pickup_queue_waiting)
            continue;
        atimestamp const since(cobjs.get(c, cobj_segment_start));
        if (best == 0 || since < best_since) {
            best = c;
            best_since = since;
        }
    }
    return best;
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

int directed_pickup(int account, int leg, str const& target, bool flag)
{
    int const domain = get_domain(account);
    int const to = target.empty() ? 0 : find_user(domain, target, false);
    if (to == account)
        return 0;
    // The target's calls must be the user's to watch, and the user's own
    // pickup list (when it has one) must name the target.
    if (to != 0 && (!dialog_permission(to, account) || !check_permission(account, to, extensions_pickup, true))) {
        log_msg(log_group::app, 7, str::sprintf("User %s has not permission to pick up a call from %s",
                         get_canonical_user_name(account), target));
        return 0;
    }
    int const own = legs.get(leg, leg_reference).value();
    str const type = to != 0 ? users.get(to, users_type_name) : str();
    if (type == "extensions") {
        for (int l : legs.search_list(leg_extension, cobj_decimal(to), 2147483647, 0, false)) {
            int const c = legs.get(l, leg_reference).value();
            if (ringing(c, own) && rings_for(c, to) && rung_long_enough(c))
                return call_primary_side(c);
        }
        return 0;
    }
    if (type != "hunts" && type != "acds" && type != "ivrnodes") {
        if (flag)
            log_msg(log_group::app, 7,
                str::sprintf("Cannot perform directed pick up for account %s with type %s", target, type));
        return 0;
    }
    std::vector<int> calls;
    for (int c : cobjs.search_list(cobj_ivr_user, cobj_decimal(to), 2147483647, 0, false))
        if (c != own && call_primary_side(c) != 0)
            calls.push_back(c);
    if (type == "acds")
        return call_primary_side(pickup_queue_pick(calls));
    for (int c : calls)
        if (type == "ivrnodes" || pickup_hunt_open(c))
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
        int const found = features::directed_pickup(account, leg, name, false);
        if (found != 0)
            return found;
    }
    if (list.empty()) {
        int const own = legs.get(leg, leg_reference).value();
        int const domain = get_domain(account);
        std::vector<int> hunts, attendants, queue;
        for (int c : cobjs.search_list(cobj_domain, cobj_decimal(domain), 2147483647, 0, false)) {
            if (c == own || call_primary_side(c) == 0)
                continue;
            str const type = cobjs.get(c, cobj_ivr_type);
            if (type == "hunt" && pickup_hunt_open(c))
                hunts.push_back(c);
            else if (type == "attendant" && ringing(c, own))
                attendants.push_back(c);
            else if (type == "acd" && pickup_queue_offered(c))
                queue.push_back(c);
        }
        auto take = [&](int c) { return may_take(c, account) && rung_long_enough(c); };
        for (auto const* group : {&hunts, &attendants})
            for (int c : *group)
                if (take(c))
                    return call_primary_side(c);
        std::vector<int> takeable;
        for (int c : queue)
            if (take(c))
                takeable.push_back(c);
        if (int const c = pickup_queue_pick(takeable))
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
