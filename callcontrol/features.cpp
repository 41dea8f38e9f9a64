#include "callcontrol/features.h"

#include "callcontrol/calls.h"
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

void attendant::on_ringback(str const&) { play_ringback(cobj); }

bool attendant::on_connect(str const&)
{
    set_cobj_state(cobj, c_connected);
    return true;
}

void attendant::on_error(int code, str const&, str const&)
{
    // The caller hears the refusal only when no other binding still rings.
    if (!other_live_leg(cobj, leg)) {
        int const c = code == 404 || code == 480 || code == 603 ? code : 486;
        cobj_hangup(cobj, c, phrase_of(c));
    }
}

void attendant::on_hangup(bool primary)
{
    bool const talked = dialog_established(legs.get(leg, leg_state));
    if (primary || talked || !other_live_leg(cobj, leg))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool attendant::on_hold(bool) { return true; }
void attendant::on_dtmf(str const&) { }
void attendant::on_dtmf_ext(str const&, str const&) { }
void attendant::on_audio_end() { }
void attendant::on_audio_end_ext(str const&) { }
void attendant::on_timeout(str const&, str const&) { }

void extcall::on_ringback(str const&, bool) { not_built(*this, "extcall", "ringback"); }
bool extcall::on_connect(str const&) { end_for_missing(*this, "extcall", "connect"); return false; }
void extcall::on_error(int, str const&, str const&) { end_for_missing(*this, "extcall", "error"); }
void extcall::on_hangup(bool) { end_for_missing(*this, "extcall", "hangup"); }
bool extcall::on_hold(bool) { return false; }
void extcall::on_dtmf(str const&) { not_built(*this, "extcall", "dtmf"); }
void extcall::on_audio_end() { not_built(*this, "extcall", "audio end"); }
void extcall::on_timeout(str const&, str const&, int) { not_built(*this, "extcall", "timeout"); }

void hunt::on_ringback(str const&) { not_built(*this, "hunt", "ringback"); }
bool hunt::on_connect(str const&) { end_for_missing(*this, "hunt", "connect"); return false; }
void hunt::on_error(int, str const&) { end_for_missing(*this, "hunt", "error"); }
void hunt::on_hangup(bool) { end_for_missing(*this, "hunt", "hangup"); }
bool hunt::on_hold(bool) { return false; }
void hunt::on_dtmf(str const&) { not_built(*this, "hunt", "dtmf"); }
void hunt::on_audio_end() { not_built(*this, "hunt", "audio end"); }
void hunt::on_timeout(str const&, str const&) { not_built(*this, "hunt", "timeout"); }
str hunt::get_moh_file() { return ::get_moh_file(cobjs.get(cobj, cobj_domain).value()); }

void acd::on_ringback(str const&) { not_built(*this, "acd", "ringback"); }
bool acd::on_connect(str const&) { end_for_missing(*this, "acd", "connect"); return false; }
void acd::on_error(int, str const&) { end_for_missing(*this, "acd", "error"); }
void acd::on_hangup(bool) { end_for_missing(*this, "acd", "hangup"); }
bool acd::on_hold(bool) { return false; }
void acd::on_dtmf(str const&) { not_built(*this, "acd", "dtmf"); }
void acd::on_audio_end() { not_built(*this, "acd", "audio end"); }
void acd::on_timeout(str const&, str const&) { not_built(*this, "acd", "timeout"); }
str acd::get_moh_file() { return ::get_moh_file(cobjs.get(cobj, cobj_domain).value()); }

void hoot::on_ringback(str const&) { not_built(*this, "hoot", "ringback"); }
void hoot::on_connect(str const&) { end_for_missing(*this, "hoot", "connect"); }
void hoot::on_error(int, str const&) { end_for_missing(*this, "hoot", "error"); }
void hoot::on_hangup(bool) { end_for_missing(*this, "hoot", "hangup"); }
bool hoot::on_hold(bool) { return false; }
void hoot::on_audio_end() { not_built(*this, "hoot", "audio end"); }
void hoot::on_audio_end_ext(int) { not_built(*this, "hoot", "audio end"); }
void hoot::on_timeout(str const&, str const&) { not_built(*this, "hoot", "timeout"); }
void hoot::next_playback(int) { }

void caller::on_connect(str const&) { end_for_missing(*this, "caller", "connect"); }
void caller::on_error(int, str const&, str const&) { end_for_missing(*this, "caller", "error"); }
bool caller::on_hold(bool) { return false; }
void caller::on_dtmf(str const&) { not_built(*this, "caller", "dtmf"); }
void caller::on_audio_end() { not_built(*this, "caller", "audio end"); }
void caller::on_timeout(str const&, str const&) { not_built(*this, "caller", "timeout"); }

void mailbox::on_hangup() { end_for_missing(*this, "mailbox", "hangup"); }
void mailbox::on_dtmf(str const&) { not_built(*this, "mailbox", "dtmf"); }
void mailbox::on_audio_end() { not_built(*this, "mailbox", "audio end"); }
void mailbox::on_timeout(str const&, str const&) { not_built(*this, "mailbox", "timeout"); }

void conference::on_hangup() { end_for_missing(*this, "conference", "hangup"); }
void conference::on_dtmf(str const&) { not_built(*this, "conference", "dtmf"); }
void conference::on_audio_end() { not_built(*this, "conference", "audio end"); }

void orbit::on_hangup() { end_for_missing(*this, "orbit", "hangup"); }
void orbit::on_dtmf(str const&) { not_built(*this, "orbit", "dtmf"); }
void orbit::on_audio_end() { not_built(*this, "orbit", "audio end"); }
void orbit::on_timeout(str const&, str const&) { not_built(*this, "orbit", "timeout"); }

bool starcode::on_hold(bool) { return false; }
void starcode::on_dtmf(str const&) { not_built(*this, "starcode", "dtmf"); }
void starcode::on_audio_end() { not_built(*this, "starcode", "audio end"); }

void srvflag::on_dtmf(str const&) { not_built(*this, "srvflag", "dtmf"); }
void srvflag::on_audio_end() { not_built(*this, "srvflag", "audio end"); }

void ivrnode::on_dtmf(str const&) { not_built(*this, "ivrnode", "dtmf"); }
void ivrnode::on_audio_end() { not_built(*this, "ivrnode", "audio end"); }
void ivrnode::on_timeout(str const&, str const&) { not_built(*this, "ivrnode", "timeout"); }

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
