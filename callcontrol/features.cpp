#include "callcontrol/features.h"

#include "callcontrol/calls.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "foundation/trace.h"

namespace feature {

namespace {

// A feature that is not built: said in the log, so a call that ends for
// want of it is explained.
void not_built(view const& v, char const* type, char const* event)
{
    log_msg(log_group::app, 5, str::sprintf("Call object %d: feature %s is not built yet (%s)", v.cobj, type, event));
}

// Ends the call a missing feature would have served, so that it does not
// wait for that feature for ever.
void end_for_missing(view const& v, char const* type, char const* event)
{
    not_built(v, type, event);
    if (cobjs.has_row(v.cobj))
        cobj_hangup(v.cobj, 486, str("Busy Here"));
}

// A leg of the call other than the caller's and `leg` that still rings or
// talks.
bool other_live_leg(int cobj, int leg)
{
    int const primary = call_primary_side(cobj);
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false))
        if (l != leg && l != primary && legs.get(l, leg_state) != c_terminated)
            return true;
    return false;
}

str phrase_of(int code)
{
    switch (code) {
    case 404: return str("Not Found");
    case 480: return str("Temporarily Unavailable");
    case 603: return str("Decline");
    default: return str("Busy Here");
    }
}

} // namespace

// Without the attendant installed (call control alone): an extension rung on
// its registrations; the first answer connects, the caller's end or the last
// failed registration ends the call.
void attendant::on_ringback(str const& call_id)
{
    if (attendant_hooks.on_ringback)
        attendant_hooks.on_ringback(cobj, call_id);
    else
        play_ringback(cobj);
}

bool attendant::on_connect(str const& call_id)
{
    if (attendant_hooks.on_connect)
        return attendant_hooks.on_connect(cobj, call_id);
    begin_cdr_segment(cobj, cobj_duration_talk);
    set_cobj_state(cobj, c_connected);
    return true;
}

void attendant::on_error(int code, str const& call_id, str const& redirect)
{
    if (attendant_hooks.on_error) {
        attendant_hooks.on_error(cobj, code, call_id, redirect);
        return;
    }
    // The caller hears the refusal only when no other binding still rings.
    if (!other_live_leg(cobj, leg)) {
        int const c = code == 404 || code == 480 || code == 603 ? code : 486;
        cobj_hangup(cobj, c, phrase_of(c));
    }
}

void attendant::on_hangup(bool primary)
{
    if (attendant_hooks.on_hangup) {
        attendant_hooks.on_hangup(cobj, primary);
        return;
    }
    bool const talked = dialog_established(legs.get(leg, leg_state));
    // The caller gave up while the extension rang: a missed call.
    if (primary && cobjs.get(cobj, cobj_state) == c_alerting)
        cobjs.set(cobj, cobj_termination_reason, str("missed"), false, false);
    if (primary || talked || !other_live_leg(cobj, leg))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool attendant::on_hold(bool primary) { return attendant_hooks.on_hold ? attendant_hooks.on_hold(cobj, primary) : true; }

void attendant::on_dtmf(str const& keys)
{
    if (attendant_hooks.on_dtmf)
        attendant_hooks.on_dtmf(cobj, keys);
}

void attendant::on_dtmf_ext(str const& call_id, str const& keys)
{
    if (attendant_hooks.on_dtmf_ext)
        attendant_hooks.on_dtmf_ext(cobj, call_id, keys);
}

void attendant::on_audio_end()
{
    if (attendant_hooks.on_audio_end)
        attendant_hooks.on_audio_end(cobj);
}

void attendant::on_audio_end_ext(str const& call_id)
{
    if (attendant_hooks.on_audio_end_ext)
        attendant_hooks.on_audio_end_ext(cobj, call_id);
}

void attendant::on_timeout(str const& name, str const& argument)
{
    if (attendant_hooks.on_timeout)
        attendant_hooks.on_timeout(cobj, name, argument);
}

namespace {

str const extcall_noise("noise");
str const extcall_ringing1("ringing1");
str const extcall_ringing2("ringing2");
str const extcall_connected("connected");
str const extcall_empty("empty");

int caller_leg(view const& v) { return call_primary_side(v.cobj); }

str extcall_list(str const& state)
{
    if (state == extcall_noise)
        return str("$m/noise.wav");
    if (state == extcall_ringing1)
        return str("$t/ringback.wav");
    if (state == extcall_empty)
        return str("$a/ex_empty.wav space20");
    return str();
}

// The first file of the state's prompt list to the caller; the rest stays
// in the row for the end of this one.
void extcall_play(view const& v)
{
    str const state = cobjs.get(v.cobj, cobj_ivr_state);
    str const list = cobjs.get(v.cobj, cobj_ivr_files).strip(str(" "));
    str const file = list.get_field(0, ' ');
    cobjs.set(v.cobj, cobj_ivr_files, list.substr(file.length()).strip(str(" ")), false, false);
    if (file.empty())
        return;
    int const leg = caller_leg(v);
    str const id = legs.get(leg, leg_call_id);
    bool const loop = state == extcall_noise || state == extcall_ringing1 || state == extcall_ringing2;
    bool const answered = dialog_established(cobjs.get(v.cobj, cobj_state));
    soap_dialog_state_entry_output(leg, id, get_play_file(id, file), loop, !loop,
        state == extcall_noise || state == extcall_ringing1, str(), true, answered ? 200 : 183,
        str(answered ? "Ok" : "Session Progress"), str(), false);
}

void extcall_goto(view const& v, str const& state)
{
    cobjs.set(v.cobj, cobj_ivr_state, state, false, false);
    if (state == extcall_ringing2) {
        int const leg = caller_leg(v);
        str const id = legs.get(leg, leg_call_id);
        int const other = call_other_side(v.cobj, leg);
        soap_dialog_state_entry_output(leg, id, str(), false, false, false, str(),
            !legs.get(leg, leg_extension).empty(), 183, str("Session Progress"), str(), false);
        soap_connect_calls(legs.get(other, leg_call_id), id);
        return;
    }
    cobjs.set(v.cobj, cobj_ivr_files, extcall_list(state), false, false);
    extcall_play(v);
}

void cancel_request_timeout(view const& v)
{
    soap_dialog_timer_entry_output(cobjs.get(v.cobj, cobj_cid), str(), str("request-timeout"), str());
}

// One placing attempt from the preference on; true when the call went on
// (placed, out of credit, or handed to the router).
bool extcall_try(view const& v, str const& number, int preference)
{
    int const account = cobjs.get(v.cobj, cobj_ivr_user).value();
    int leg = 0;
    int const result = try_external_number(leg, v.cobj, caller_leg(v), account, number, str(), preference);
    if (result == external_placed) {
        cobjs.set(v.cobj, cobj_ivr_var3, number, false, false);
        extcall_goto(v, extcall_noise);
        return true;
    }
    if (result == external_no_credit) {
        extcall_goto(v, extcall_empty);
        return true;
    }
    return result == external_routed;
}

} // namespace

void extcall::start(str const& number)
{
    int const leg = caller_leg(*this);
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(legs.get(leg, leg_call_id));
    set_cobj_state(cobj, c_idle);
    cobjs.set(cobj, cobj_ivr_var3, number, false, false);
    int const account = cobjs.get(cobj, cobj_ivr_user).value();
    // An emergency call asks for no code or PIN first.
    str const flag = is_emergency_placement(cobj, number)
        ? str()
        : get_call_flag(account, number, cobjs.get(cobj, cobj_co_preference).value());
    if (flag == "c" || flag == "p") {
        // The entry wants a code or the PIN first; placing without it would
        // pass the check the administrator asked for.
        not_built(*this, "extcall", "PIN or client matter code entry");
        cobj_hangup(cobj, 403, str("Forbidden"));
        return;
    }
    if (!extcall_try(*this, number, dialplan_first_preference))
        cobj_hangup(cobj, 404, str("Not Found"));
}

void extcall::on_ringback(str const&, bool has_sdp)
{
    cancel_request_timeout(*this);
    begin_cdr_segment(cobj, cobj_duration_ring);
    if (!dialog_established(cobjs.get(cobj, cobj_state)))
        set_cobj_state(cobj, c_alerting);
    str const state = cobjs.get(cobj, cobj_ivr_state);
    if ((state == extcall_noise || state == extcall_ringing1) && has_sdp) {
        int const l = caller_leg(*this);
        soap_dialog_state_entry_output(l, legs.get(l, leg_call_id), str(), false, false, false, str(), false, 183,
            str("Session Progress"), str(), false);
        extcall_goto(*this, extcall_ringing2);
    } else if (state == extcall_noise) {
        extcall_goto(*this, extcall_ringing1);
    }
}

bool extcall::on_connect(str const&)
{
    cancel_request_timeout(*this);
    begin_cdr_segment(cobj, cobj_duration_talk);
    set_cobj_state(cobj, c_connected);
    cobjs.set(cobj, cobj_ivr_state, extcall_connected, false, false);
    return legs.get(caller_leg(*this), leg_extension).value() != 0;
}

void extcall::on_error(int code, str const& explanation, str const& call_id)
{
    int const failed = legs.search(leg_call_id, call_id);
    if (failed == 0)
        return;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0 && try_failover(trunk, code, legs.get(failed, leg_number)) &&
        extcall_try(*this, cobjs.get(cobj, cobj_ivr_var3).get_field(0, ' '), legs.get(failed, leg_dp_prio).value()))
        return;
    if (cobjs.get(cobj, cobj_state) == c_connected)
        cobj_hangup(cobj, 486, str("Busy Here"));
    else
        cobj_hangup(cobj, code, explanation.empty() ? phrase_of(code) : explanation);
}

void extcall::on_hangup(bool primary)
{
    if (primary || cobjs.get(cobj, cobj_ivr_state) == extcall_connected)
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool extcall::on_hold(bool) { return cobjs.get(cobj, cobj_ivr_state) == extcall_connected; }
void extcall::on_dtmf(str const&) { }

void extcall::on_audio_end()
{
    str const state = cobjs.get(cobj, cobj_ivr_state);
    if (!cobjs.get(cobj, cobj_ivr_files).empty())
        extcall_play(*this);
    else if (state == extcall_empty)
        extcall_goto(*this, state);
}

void extcall::on_timeout(str const& name, str const&, int l)
{
    if (name == "request-timeout")
        on_error(408, str("Request Timeout"), legs.get(l, leg_call_id));
    else if (log_check_condition(log_group::app, 0))
        log_add_message(log_group::app, 0, str::sprintf("Hangup reason: %s", name));
}

void hunt::on_ringback(str const& call_id)
{
    if (hunt_hooks.on_ringback)
        hunt_hooks.on_ringback(cobj, call_id);
    else
        not_built(*this, "hunt", "ringback");
}
bool hunt::on_connect(str const& call_id)
{
    if (hunt_hooks.on_connect)
        return hunt_hooks.on_connect(cobj, call_id);
    end_for_missing(*this, "hunt", "connect");
    return false;
}
void hunt::on_error(int code, str const& call_id)
{
    if (hunt_hooks.on_error)
        hunt_hooks.on_error(cobj, code, call_id);
    else
        end_for_missing(*this, "hunt", "error");
}
void hunt::on_hangup(bool primary)
{
    if (hunt_hooks.on_hangup)
        hunt_hooks.on_hangup(cobj, primary);
    else
        end_for_missing(*this, "hunt", "hangup");
}
bool hunt::on_hold(bool primary) { return hunt_hooks.on_hold ? hunt_hooks.on_hold(cobj, primary) : false; }
// A group's caller hears ringback or music: keys and the end of a list
// change nothing.
void hunt::on_dtmf(str const&) { }
void hunt::on_audio_end() { }
void hunt::on_timeout(str const& name, str const& argument)
{
    if (hunt_hooks.on_timeout)
        hunt_hooks.on_timeout(cobj, name, argument);
}
str hunt::get_moh_file()
{
    return hunt_hooks.get_moh_file ? hunt_hooks.get_moh_file(cobj) : ::get_moh_file(cobjs.get(cobj, cobj_domain).value());
}

void acd::on_ringback(str const& call_id)
{
    if (acd_hooks.on_ringback)
        acd_hooks.on_ringback(cobj, call_id);
    else
        not_built(*this, "acd", "ringback");
}
bool acd::on_connect(str const& call_id)
{
    if (acd_hooks.on_connect)
        return acd_hooks.on_connect(cobj, call_id);
    end_for_missing(*this, "acd", "connect");
    return false;
}
void acd::on_error(int code, str const& call_id)
{
    if (acd_hooks.on_error)
        acd_hooks.on_error(cobj, code, call_id);
    else
        end_for_missing(*this, "acd", "error");
}
void acd::on_hangup(bool primary)
{
    if (acd_hooks.on_hangup)
        acd_hooks.on_hangup(cobj, primary);
    else
        end_for_missing(*this, "acd", "hangup");
}
bool acd::on_hold(bool primary) { return acd_hooks.on_hold && acd_hooks.on_hold(cobj, primary); }
void acd::on_dtmf(str const& keys)
{
    if (acd_hooks.on_dtmf)
        acd_hooks.on_dtmf(cobj, keys);
}
void acd::on_audio_end()
{
    if (acd_hooks.on_audio_end)
        acd_hooks.on_audio_end(cobj);
    else
        end_for_missing(*this, "acd", "audio end");
}
void acd::on_timeout(str const& name, str const& argument)
{
    if (acd_hooks.on_timeout)
        acd_hooks.on_timeout(cobj, name, argument);
}
void acd::before_leaving_queue()
{
    if (acd_hooks.before_leaving_queue)
        acd_hooks.before_leaving_queue(cobj);
}
str acd::get_moh_file()
{
    return acd_hooks.get_moh_file ? acd_hooks.get_moh_file(cobj) : ::get_moh_file(cobjs.get(cobj, cobj_domain).value());
}

void hoot::on_ringback(str const& call_id)
{
    if (hoot_hooks.on_ringback)
        hoot_hooks.on_ringback(cobj, call_id);
}

void hoot::on_connect(str const& call_id)
{
    if (hoot_hooks.on_connect)
        hoot_hooks.on_connect(cobj, call_id);
    else
        end_for_missing(*this, "hoot", "connect");
}

void hoot::on_error(int code, str const& call_id)
{
    if (hoot_hooks.on_error)
        hoot_hooks.on_error(cobj, code, call_id);
    else
        end_for_missing(*this, "hoot", "error");
}

void hoot::on_hangup(bool primary)
{
    if (hoot_hooks.on_hangup)
        hoot_hooks.on_hangup(cobj, primary);
    else
        end_for_missing(*this, "hoot", "hangup");
}

// A page goes one way: nothing to hold.
bool hoot::on_hold(bool) { return false; }

void hoot::on_audio_end()
{
    if (hoot_hooks.on_audio_end)
        hoot_hooks.on_audio_end(cobj);
}

void hoot::on_audio_end_ext(int l)
{
    if (hoot_hooks.on_audio_end_ext)
        hoot_hooks.on_audio_end_ext(cobj, l);
}

void hoot::on_timeout(str const& name, str const& argument)
{
    if (hoot_hooks.on_timeout)
        hoot_hooks.on_timeout(cobj, name, argument);
}

void hoot::next_playback(int account)
{
    if (hoot_hooks.next_playback)
        hoot_hooks.next_playback(account);
}

void caller::on_connect(str const& call_id)
{
    if (!caller_hooks.on_connect || !caller_hooks.on_connect(cobj, leg, call_id))
        end_for_missing(*this, "caller", "connect");
}

void caller::on_error(int code, str const& call_id, str const& redirect)
{
    if (!caller_hooks.on_error || !caller_hooks.on_error(cobj, code, call_id, redirect))
        end_for_missing(*this, "caller", "error");
}

bool caller::on_hold(bool) { return false; }

void caller::on_dtmf(str const& keys)
{
    if (!caller_hooks.on_dtmf || !caller_hooks.on_dtmf(cobj, leg, keys))
        not_built(*this, "caller", "dtmf");
}

void caller::on_audio_end()
{
    if (!caller_hooks.on_audio_end || !caller_hooks.on_audio_end(cobj))
        not_built(*this, "caller", "audio end");
}

void caller::on_timeout(str const& name, str const& argument)
{
    if (!caller_hooks.on_timeout || !caller_hooks.on_timeout(cobj, name, argument))
        not_built(*this, "caller", "timeout");
}

void mailbox::on_hangup()
{
    if (mailbox_hooks.on_hangup)
        mailbox_hooks.on_hangup(cobj);
    else
        end_for_missing(*this, "mailbox", "hangup");
}

void mailbox::on_dtmf(str const& keys)
{
    if (mailbox_hooks.on_dtmf)
        mailbox_hooks.on_dtmf(cobj, keys);
}

void mailbox::on_audio_end()
{
    if (mailbox_hooks.on_audio_end)
        mailbox_hooks.on_audio_end(cobj);
    else
        end_for_missing(*this, "mailbox", "audio end");
}

void mailbox::on_timeout(str const& name, str const& argument)
{
    if (mailbox_hooks.on_timeout)
        mailbox_hooks.on_timeout(cobj, name, argument);
    else
        end_for_missing(*this, "mailbox", "timeout");
}

void conference::on_hangup()
{
    if (conference_hooks.on_hangup)
        conference_hooks.on_hangup(cobj, leg);
    else
        end_for_missing(*this, "conference", "hangup");
}

void conference::on_dtmf(str const& keys)
{
    if (conference_hooks.on_dtmf)
        conference_hooks.on_dtmf(cobj, keys);
}

void conference::on_audio_end()
{
    if (conference_hooks.on_audio_end)
        conference_hooks.on_audio_end(cobj);
}

// The parked party is alone in the orbit: its hang-up ends the call.
void orbit::on_hangup()
{
    if (cobjs.has_row(cobj))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void orbit::on_dtmf(str const& keys)
{
    if (orbit_hooks.on_dtmf)
        orbit_hooks.on_dtmf(cobj, leg, keys);
}

void orbit::on_audio_end() { }

void orbit::on_timeout(str const& name, str const& argument)
{
    if (orbit_hooks.on_timeout)
        orbit_hooks.on_timeout(cobj, leg, name, argument);
}

bool starcode::on_hold(bool) { return true; }

void starcode::on_dtmf(str const& keys)
{
    if (starcode_hooks.on_dtmf)
        starcode_hooks.on_dtmf(cobj, keys);
    else
        not_built(*this, "starcode", "dtmf");
}

void starcode::on_audio_end()
{
    if (starcode_hooks.on_audio_end)
        starcode_hooks.on_audio_end(cobj);
    else
        end_for_missing(*this, "starcode", "audio end");
}

// A service-flag call ignores every key.
void srvflag::on_dtmf(str const&) { }

void srvflag::on_audio_end()
{
    if (srvflag_hooks.on_audio_end)
        srvflag_hooks.on_audio_end(cobj, leg);
    else
        end_for_missing(*this, "srvflag", "audio end");
}

void ivrnode::on_dtmf(str const& keys)
{
    if (ivrnode_hooks.on_dtmf)
        ivrnode_hooks.on_dtmf(cobj, leg, keys);
    else
        not_built(*this, "ivrnode", "dtmf");
}

void ivrnode::on_audio_end()
{
    if (ivrnode_hooks.on_audio_end)
        ivrnode_hooks.on_audio_end(cobj, leg);
    else
        end_for_missing(*this, "ivrnode", "audio end");
}

void ivrnode::on_timeout(str const& name, str const& argument)
{
    if (ivrnode_hooks.on_timeout)
        ivrnode_hooks.on_timeout(cobj, leg, name, argument);
    else
        not_built(*this, "ivrnode", "timeout");
}

} // namespace feature

int get_ringback_code(int leg)
{
    int const trunk = legs.get(leg, leg_trunk).value();
    if (trunk != 0)
        return trunks.get(trunk, trunks_ring180).icmp("true") ? 180 : 183;
    return ctrl_read_registry(ctrl_settings::ring180) == "true" ? 180 : 183;
}

bool check_mailbox_action(int leg)
{
    str const symbol = legs.get(leg, leg_connect_symbol);
    if (symbol.get_field(0, ' ').empty() || symbol.get_field(1, ' ') != "mailbox")
        return false;
    int const cobj = legs.get(leg, leg_reference).value();
    dialog_timeout_input t;
    t.call_id = legs.get(call_primary_side(cobj), leg_call_id);
    t.arg1 = str("mailbox");
    dialog_timeout(t);
    return true;
}
