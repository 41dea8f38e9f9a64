// What becomes of a call the attendant rings: answer, ringing, failure,
// hang-up, hold and the named timers; busy, unavailable and refused.
#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "accounts/permission.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/attendant_email.h"
#include "features/attendant_states.h"
#include "features/camp.h"
#include "features/cell.h"
#include "features/screening.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

using namespace attendant_names;

namespace {

// Legs that have not ended: an ended one stays in the table until the SIP
// side confirms its end.
int live_legs(int cobj)
{
    int n = 0;
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false))
        if (legs.get(l, leg_state) != c_terminated)
            n++;
    return n;
}

} // namespace

bool attendant::is_ringing(str const& s) { return s == "noise" || s == "ringing" || s == "redirecting"; }
bool attendant::is_connected(str const& s) { return s == "connected"; }

bool attendant::park_reminder(int extension)
{
    return !is_on_dnd(extension, 0) && !get_registrations(get_hot_seat_account(extension), str()).empty() &&
        extension_call_have_more_calls(extension, true, false);
}

void attendant::on_ringback(str const& id)
{
    soap_dialog_timer_entry_output(id, str(), str("timeout"), str());
    if (!connected())
        set_cobj_state(cobj, c_alerting);
    if (state == "noise")
        goto_state(str("ringing"));
}

bool attendant::on_connect(str const& id)
{
    soap_dialog_timer_clear(id);
    int const answered = legs.search(leg_call_id, id);
    if (answered == 0)
        return true;
    if (state == state_ask_ext) {
        for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false))
            if (l != leg && l != answered)
                leg_hangup(cobj, l, 1487, str("Request Terminated"));
        play_next_ext_file(answered, get_audio_list_ext());
        goto_state(state_ask_ext2);
        return false;
    }
    goto_state(str("connected"));
    return true;
}

void attendant::on_error(int code, str const& id, str const& redirect)
{
    int const failed = legs.search(leg_call_id, id);
    if (failed == 0)
        return;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0 && try_failover(trunk, code, legs.get(failed, leg_number))) {
        int next = 0;
        if (try_external_number(next, cobj, leg, target, legs.get(failed, leg_number),
                get_extension_parm(target, extensions_cell_connect), legs.get(failed, leg_dp_prio).value()) ==
            external_placed) {
            legs.set(next, leg_extension, cobj_decimal(target), true, false);
            notify_dialog(target, 0);
            return;
        }
    }
    // Other registrations still ring: the caller keeps hearing ringback.
    if (live_legs(cobj) != 2)
        return;
    soap_dialog_timer_clear(id);
    if (code >= 300 && code < 400 && !redirect.empty()) {
        sip_uri const uri(from_to_spec(redirect).addr_spec());
        int to = 0;
        int to_domain = 0;
        get_user_domain(uri, to, to_domain);
        int const own = legs.get(failed, leg_extension).value();
        str const govm = domains.get(domain, domains_code_govm);
        if (to_domain == domain && to != 0 && to == own && has_mailbox(own)) {
            goto_mailbox(str("user-busy"));
        } else if (to_domain == domain && !govm.empty() && govm == uri.get_user() && has_mailbox(own)) {
            goto_mailbox(str("user-busy"));
        } else if (to_domain == domain && to_domain != 0) {
            redirect_to_number(uri.get_user());
        } else {
            on_unavailable();
        }
        return;
    }
    if (code == 486)
        on_busy();
    else
        on_unavailable();
}

// The caller is offered a call-back when a camp-on is allowed.
bool attendant::offer_callback(str const& offer)
{
    if (!allow_camp())
        return false;
    set_cobj_state(cobj, c_connected);
    loop_count = 0; // the rounds of the offer heard
    goto_state(offer);
    return true;
}

void attendant::on_busy()
{
    soap_dialog_timer_clear(call_id);
    str const cfb = cleaned(extensions_cfb);
    if (usable_forward(cfb)) {
        if (cfb.icmp("busy"))
            handle_error(str("busy"), 486, str("Busy Here"));
        else
            redirect_to_number(cfb);
        return;
    }
    if (count_user_calls(target) > 0 && offer_callback(str("ask_cb")))
        return;
    send_missed();
    if (has_mailbox(target))
        goto_mailbox(str("user-busy"));
    else
        handle_error(str("busy"), 486, str("Busy Here"));
}

void attendant::on_unavailable()
{
    soap_dialog_timer_clear(call_id);
    str const cfa = cleaned(extensions_cfa);
    if (usable_forward(cfa)) {
        redirect_to_number(cfa);
        return;
    }
    if (count_user_calls(target) > 0 && offer_callback(str("ask_cb2")))
        return;
    if (has_mailbox(target)) {
        goto_mailbox(str("unavailable"));
        return;
    }
    send_missed();
    handle_error(str("busy"), 480, str("Temporarily Unavailable"));
}

void attendant::on_blocked()
{
    send_missed();
    str const cfb = cleaned(extensions_cfb);
    if (usable_forward(cfb))
        redirect_to_number(cfb);
    else
        goto_state(str("blocked"));
}

void attendant::handle_error(str const& new_state, int code, str const& reason)
{
    hangup_others();
    if (attendant_row != 0 || connected()) {
        goto_state(new_state);
        return;
    }
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, code, reason);
}

void attendant::on_timeout(str const& name, str const& argument)
{
    log_msg(log_group::app, 8, str::sprintf("Attendant: Timeout (%s)", name));
    if (name == "press") {
        on_dtmf(argument);
    } else if (name == "timeout" || name == "loopout") {
        hangup();
    } else if (name == "cell") {
        for (int row : cells.search_list(cells_user, cobj_decimal(target), 2147483647, 0, false))
            add_external_number(cobj, leg, target, cells.get(row, cells_number));
    } else if (name == "extension") {
        str const cfn = cleaned(extensions_cfn);
        if (state == state_ask_ext2 || !usable_forward(cfn))
            return;
        hangup_others();
        redirect_to_number(cfn);
    } else if (name == "noanswer") {
        if (state == state_ask_ext2)
            return;
        str const cfn = cleaned(extensions_cfn);
        bool const offer = allow_camp();
        // The extension rang unanswered and is not forwarded: a missed call
        // of its user, whatever the caller is offered next.
        if (is_ringing(state) && (offer || !usable_forward(cfn)))
            send_missed();
        hangup_others();
        if (offer_callback(str("ask_cb2")))
            return;
        if (usable_forward(cfn)) {
            redirect_to_number(cfn);
        } else {
            handle_error(str("no_answer"), 408, str("Request Timeout"));
        }
    } else if (name == "mailbox") {
        if (state == state_ask_ext2)
            return;
        str const symbol = legs.get(leg, leg_connect_symbol);
        str const key = symbol.get_field(0, ' ');
        if (!key.empty() && symbol.get_field(1, ' ') != "mailbox") {
            // A prompt still plays on the leg: its end fires this again.
            legs.set(leg, leg_connect_symbol, key + " mailbox", false, false);
            return;
        }
        // Rung unanswered, then the call-back offer or the mailbox: a
        // missed call of the extension's user all the same.
        if (is_ringing(state))
            send_missed();
        hangup_others();
        if (!offer_callback(str("ask_cb2")) && has_mailbox(target))
            goto_mailbox(str("no-answer"));
    } else if (name == "operator") {
        hangup_others();
        clear_fax();
        int const c = cobj;
        cobj = 0;
        dial_a_number(account, c,
            convert_to_uri(attendants.get(attendant_row, attendants_operator).get_field(0, ' '), domain),
            cobjs.get(c, cobj_to));
    } else if (name == "wait") {
        goto_state(str("welcome"));
        begin_cdr_segment(cobj, cobj_duration_talk);
    }
}

void attendant::on_hangup(bool primary)
{
    if (primary || state == "connected") {
        remove_recording();
        if (is_ringing(state))
            send_missed();
        hangup();
        return;
    }
    if (state == state_ask_ext2)
        goto_state(state_ask_ext);
}

bool attendant::on_hold(bool) { return state == "connected"; }

bool attendant::allow_camp() { return ::allow_camp(cobj, leg, domain, target); }

// ---- e-mail ----

void email_black_call(int extension, int call, str const& number)
{
    if (report_hooks.black_call)
        report_hooks.black_call(extension, call, number);
}

void email_dom_black_call(int call, str const& number, int domain)
{
    if (report_hooks.dom_black_call)
        report_hooks.dom_black_call(call, number, domain);
}

void email_missed_call(int extension, int call)
{
    // One notice a missed call: the ring timers send it and mark the call,
    // and the mailbox the caller then hangs up in must not send it again.
    if (call != 0 && cobjs.get(call, cobj_termination_reason) == attendant::c_reason_missed)
        return;
    if (report_hooks.missed_call)
        report_hooks.missed_call(extension, call);
}

// ---- the dispatchers' entries ----

namespace {

void hook_start(int cobj, int extension, bool attendant_call) { attendant(cobj, 0).start(extension, attendant_call); }
void hook_intercom(int cobj, str const& number) { attendant(cobj, 0).intercom(number); }
void hook_call_cell(int cobj, str const& number) { attendant(cobj, 0).call_cell(number); }
void hook_ringback(int cobj, str const& id) { attendant(cobj, 0).on_ringback(id); }
bool hook_connect(int cobj, str const& id) { return attendant(cobj, 0).on_connect(id); }
void hook_error(int cobj, int code, str const& id, str const& redirect) { attendant(cobj, 0).on_error(code, id, redirect); }
void hook_hangup(int cobj, bool primary) { attendant(cobj, 0).on_hangup(primary); }
bool hook_hold(int cobj, bool primary) { return attendant(cobj, 0).on_hold(primary); }
void hook_dtmf(int cobj, str const& keys) { attendant(cobj, 0).on_dtmf(keys); }
void hook_dtmf_ext(int cobj, str const& id, str const& keys) { attendant(cobj, 0).on_dtmf_ext(id, keys); }
void hook_audio_end(int cobj) { attendant(cobj, 0).on_audio_end(); }
void hook_audio_end_ext(int cobj, str const& id) { attendant(cobj, 0).on_audio_end_ext(id); }
void hook_timeout(int cobj, str const& name, str const& argument) { attendant(cobj, 0).on_timeout(name, argument); }
void hook_start_cleared(int cobj, int extension, str const& to_name)
{
    attendant a(cobj, 0);
    a.carry_to_name(extension, to_name);
    a.start(extension, false, true);
}

} // namespace

void install_attendant()
{
    attendant_hooks = {&hook_start, &hook_intercom, &hook_call_cell, &attendant::direct_mailbox, &hook_ringback, &hook_connect,
        &hook_error, &hook_hangup, &hook_hold, &hook_dtmf, &hook_dtmf_ext, &hook_audio_end, &hook_audio_end_ext,
        &hook_timeout, &hook_start_cleared};
}
