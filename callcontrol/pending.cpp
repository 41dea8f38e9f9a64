#include "callcontrol/pending.h"
#include "callcontrol/feature_hooks.h"


#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog.h"
#include "callcontrol/features.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/trunk_lines.h"
#include "db/tables.h"
#include "foundation/trace.h"

// ---- phone state and CTI ----

void (*csta_leg_event)(int leg, str const& from, str const& state, str const& reason) = nullptr;
void notify_csta_application(int leg, str const& from, str const& state, str const& reason)
{
    if (csta_leg_event)
        csta_leg_event(leg, from, state, reason);
}

str (*console_call_data)(int account, int cobj, int leg, bool inbound) = nullptr;
void (*call_list_changed)() = nullptr;
str build_call_data(int account, int cobj, int leg, bool inbound)
{
    return console_call_data ? console_call_data(account, cobj, leg, inbound) : str();
}

void (*tapi_leg_event)(int leg, str const& tapi) = nullptr;
void tapi_state_changed(int leg, str const& tapi)
{
    if (tapi_leg_event)
        tapi_leg_event(leg, tapi);
}

void set_ivr_user(int cobj, int account, str const& type)
{
    int const previous = cobjs.get(cobj, cobj_ivr_user).value();
    cobjs.set(cobj, cobj_ivr_user, account ? cobj_decimal(account) : str(), false, false);
    cobjs.set(cobj, cobj_ivr_type, type, true, false);
    // The old owner's lamps go out, the new one's light up.
    if (previous == account)
        return;
    if (previous != 0)
        notify_dialog(previous, 0);
    if (account != 0)
        notify_dialog(account, 0);
}

void button_release_shared(int line)
{
    colines.set(line, coline_seized_user, str(), false, false);
    colines.set(line, coline_seized_timestamp, str(), true, false);
    notify_dialog(coline_account(line), 0);
}

// ---- CO lines ----

void associate_coline(int line, int leg)
{
    colines.set(line, coline_seized_user, str(), false, false);
    colines.set(line, coline_seized_timestamp, str(), false, false);
    colines.set(line, coline_leg, cobj_decimal(leg), true, false);
    // The phones that show the line see it busy.
    notify_dialog(coline_account(line), 0);
}

// ---- the call list and joining calls ----

int directed_pickup(int account, int leg, str const& target, bool flag)
{
    return pickup_hooks.directed_pickup ? pickup_hooks.directed_pickup(account, leg, target, flag) : 0;
}

void dialog_response_ok(str const& call_id) { }

int undirected_pickup(int account, int leg)
{
    return pickup_hooks.undirected_pickup ? pickup_hooks.undirected_pickup(account, leg) : 0;
}

int retrieve_call(int account, int leg, str const& orbit)
{
    return pickup_hooks.retrieve_call ? pickup_hooks.retrieve_call(account, leg, orbit) : 0;
}

int park_call(int account, int leg, str const& orbit)
{
    return orbit_hooks.park_call ? orbit_hooks.park_call(account, leg, orbit) : 0;
}

void starcode_start(int cobj, str const& code)
{
    if (starcode_hooks.start)
        starcode_hooks.start(cobj, code);
    else
        feature_start(cobj, str("starcode"), code);
}

// ---- features ----

int is_direct_mailbox(int domain, str const& number)
{
    return attendant_hooks.is_direct_mailbox ? attendant_hooks.is_direct_mailbox(domain, number) : 0;
}

void mailbox_set_diversion(int cobj, int account, str const& reason)
{
    if (mailbox_hooks.set_diversion)
        mailbox_hooks.set_diversion(cobj, account, reason);
    else
        cobjs.set(cobj, cobj_diversion, reason, false, false);
}

void mailbox_start(int cobj, bool owner)
{
    if (mailbox_hooks.start) {
        mailbox_hooks.start(cobj, owner);
        return;
    }
    log_msg(log_group::app, 5, str::sprintf("Call object %d: feature mailbox has no handler installed", cobj));
    cobj_hangup(cobj, 404, str("Not Found"));
}

void attendant_start(int cobj, int target, bool attendant_account)
{
    if (attendant_hooks.start) {
        attendant_hooks.start(cobj, target, attendant_account);
        return;
    }
    // Without the attendant installed: an extension is rung on every
    // binding, anything else is a missing target.
    int const leg = call_primary_side(cobj);
    int const caller = legs.get(leg, leg_extension).value();
    if (target != 0 && is_extension(target) && is_on_dnd(target, is_extension(caller) ? caller : 0)) {
        // Unavailable: the mailbox takes the call, else it is refused.
        if (get_extension_parm(target, extensions_mb_enable) != "false") {
            set_ivr_user(cobj, target, str("mailbox"));
            mailbox_set_diversion(cobj, target, str("unavailable"));
            feature_start(cobj, str("mailbox"), str());
        } else {
            cobj_hangup(cobj, 480, str("Temporarily Unavailable"));
        }
        return;
    }
    std::set<int> const regs = target ? get_registrations(target, str()) : std::set<int>();
    if (regs.empty()) {
        cobj_hangup(cobj, 404, str("Not Found"));
        return;
    }
    set_cobj_state(cobj, c_alerting);
    begin_cdr_segment(cobj, cobj_duration_ring);
    initiate_call_to_all_registered_extensions(regs, cobj, leg, cobjs.get(cobj, cobj_from),
        cobjs.get(cobj, cobj_to), 0, target, legs.get(leg, leg_secure) == "true", str(), str(), false);
}

void attendant_start_cleared(int cobj, int target, str const& to_name)
{
    if (attendant_hooks.start_cleared)
        attendant_hooks.start_cleared(cobj, target, to_name);
    else
        attendant_start(cobj, target, false);
}

void attendant_intercom(int cobj, str const& number)
{
    if (attendant_hooks.intercom)
        attendant_hooks.intercom(cobj, number);
    else
        cobj_hangup(cobj, 404, str("Not Found"));
}

void attendant_call_cell(int cobj, str const& number)
{
    if (attendant_hooks.call_cell)
        attendant_hooks.call_cell(cobj, number);
    else
        cobj_hangup(cobj, 404, str("Not Found"));
}

void feature_start(int cobj, str const& type, str const& argument)
{
    if (type == "extcall") {
        feature::extcall(cobj, 0).start(argument);
        return;
    }
    if (type == "mailbox") {
        mailbox_start(cobj, false);
        return;
    }
    if (type == "srvflag" && srvflag_hooks.start) {
        srvflag_hooks.start(cobj);
        return;
    }
    if (type == "acd" && acd_hooks.start) {
        acd_hooks.start(cobj);
        return;
    }
    if (type == "hunt" && hunt_hooks.start) {
        hunt_hooks.start(cobj);
        return;
    }
    if (type == "conference" && conference_hooks.start) {
        conference_hooks.start(cobj);
        return;
    }
    if (type == "ivrnode" && ivrnode_hooks.start) {
        ivrnode_hooks.start(cobj);
        return;
    }
    if (type == "hoot" && hoot_hooks.start) {
        hoot_hooks.start(cobj);
        return;
    }
    log_msg(log_group::app, 5, str::sprintf("Call object %d: feature %s has no handler installed", cobj, type));
    cobj_hangup(cobj, 404, str("Not Found"));
}
