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

// A feature whose handler is not installed (a process without the feature
// libraries): said in the log, so a call that ends for want of it is
// explained.
void feature_no_handler(view const& v, char const* type, char const* event)
{
    log_msg(log_group::app, 5, str::sprintf("Call object %d: feature %s has no handler installed (%s)", v.cobj, type, event));
}

// Ends the call a missing feature would have served, so that it does not
// wait for that feature for ever.
void end_for_missing(view const& v, char const* type, char const* event)
{
    feature_no_handler(v, type, event);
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

// Call control alone (no outside calls installed): the number is refused as
// one that leads nowhere.
void refuse_outside(view const& v)
{
    log_msg(log_group::app, 5, str::sprintf("Call object %d: no outside calls here", v.cobj));
    if (cobjs.has_row(v.cobj))
        cobj_hangup(v.cobj, 404, str("Not Found"));
}

} // namespace

void extcall::start(str const& number)
{
    if (extcall_hooks.start)
        extcall_hooks.start(cobj, number);
    else
        refuse_outside(*this);
}

void extcall::start_with_destination()
{
    if (extcall_hooks.start_with_destination)
        extcall_hooks.start_with_destination(cobj);
    else
        refuse_outside(*this);
}

void extcall::start_with_pin()
{
    if (extcall_hooks.start_with_pin)
        extcall_hooks.start_with_pin(cobj);
    else
        refuse_outside(*this);
}

void extcall::on_ringback(str const& call_id, bool has_sdp)
{
    if (extcall_hooks.on_ringback)
        extcall_hooks.on_ringback(cobj, call_id, has_sdp);
}

bool extcall::on_connect(str const& call_id)
{
    if (extcall_hooks.on_connect)
        return extcall_hooks.on_connect(cobj, call_id);
    refuse_outside(*this);
    return false;
}

void extcall::on_error(int code, str const& explanation, str const& call_id)
{
    if (extcall_hooks.on_error)
        extcall_hooks.on_error(cobj, code, explanation, call_id);
    else
        refuse_outside(*this);
}

void extcall::on_hangup(bool primary)
{
    if (extcall_hooks.on_hangup)
        extcall_hooks.on_hangup(cobj, primary);
    else
        refuse_outside(*this);
}

bool extcall::on_hold(bool primary) { return extcall_hooks.on_hold && extcall_hooks.on_hold(cobj, primary); }

void extcall::on_dtmf(str const& keys)
{
    if (extcall_hooks.on_dtmf)
        extcall_hooks.on_dtmf(cobj, keys);
}

void extcall::on_audio_end()
{
    if (extcall_hooks.on_audio_end)
        extcall_hooks.on_audio_end(cobj);
}

void extcall::on_timeout(str const& name, str const& argument, int l)
{
    if (extcall_hooks.on_timeout)
        extcall_hooks.on_timeout(cobj, name, argument, l);
}

void hunt::on_ringback(str const& call_id)
{
    if (hunt_hooks.on_ringback)
        hunt_hooks.on_ringback(cobj, call_id);
    else
        feature_no_handler(*this, "hunt", "ringback");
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
        feature_no_handler(*this, "acd", "ringback");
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
        feature_no_handler(*this, "caller", "dtmf");
}

void caller::on_audio_end()
{
    if (!caller_hooks.on_audio_end || !caller_hooks.on_audio_end(cobj))
        feature_no_handler(*this, "caller", "audio end");
}

void caller::on_timeout(str const& name, str const& argument)
{
    if (!caller_hooks.on_timeout || !caller_hooks.on_timeout(cobj, name, argument))
        feature_no_handler(*this, "caller", "timeout");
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
        feature_no_handler(*this, "starcode", "dtmf");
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
        feature_no_handler(*this, "ivrnode", "dtmf");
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
        feature_no_handler(*this, "ivrnode", "timeout");
}

} // namespace feature

int get_ringback_code(int leg)
{
    int const trunk = legs.get(leg, leg_trunk).value();
    if (trunk != 0)
        return trunks.get(trunk, trunks_ring180).icmp("true") ? 180 : 183;
    // Only an extension's own phone is told "Ringing" by the setting; an
    // unknown caller hears progress.
    if (legs.get(leg, leg_extension).value() != 0)
        return ctrl_read_registry(ctrl_settings::ring180).icmp("true") ? 180 : 183;
    return 183;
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
