// The events of a leg in the middle of a call: hold and retrieve, keys, the
// end of its play list, its named timers, and on-demand recording.
#include "accounts/domain.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/features.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/pending.h"
#include "callcontrol/charging.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

namespace {


bool is_hold_state(str const& state) { return state == "recvonly" || state == "sendonly" || state == "inactive"; }

// Whether the standard hold handling applies, as the feature object says.
bool hold_applies(int cobj, int leg, str const& type, bool primary)
{
    if (type == "acd")
        return feature::acd(cobj, leg).on_hold(primary);
    if (type == "hunt")
        return feature::hunt(cobj, leg).on_hold(primary);
    if (type == "hoot")
        return feature::hoot(cobj, leg).on_hold(primary);
    if (type == "attendant")
        return feature::attendant(cobj, leg).on_hold(primary);
    if (type == "extcall")
        return feature::extcall(cobj, leg).on_hold(primary);
    if (type == "caller")
        return feature::caller(cobj, leg).on_hold(primary);
    if (type == "starcode")
        return feature::starcode(cobj).on_hold(primary);
    return false;
}

str music_file(int cobj, int leg, str const& type)
{
    if (type == "acd")
        return feature::acd(cobj, leg).get_moh_file();
    if (type == "hunt")
        return feature::hunt(cobj, leg).get_moh_file();
    return get_moh_file(cobjs.get(cobj, cobj_domain).value());
}

void answer_ok(int leg)
{
    soap_dialog_state_entry_output(
        leg, legs.get(leg, leg_call_id), str(), false, false, false, str(), false, 200, str("Ok"), str(), false);
}

// The keys of an extension's leg: true when they completed a recording code
// (the key then goes no further).
bool collect_record_keys(int cobj, int leg, str const& call_id, str const& key)
{
    rtimestamp const now = rtimestamp::now_precise();
    str digits = legs.get(leg, leg_dtmf_digits);
    rtimestamp const last(legs.get(leg, leg_dtmf_stamp));
    if (!last.empty() && now.diff_ms(last) > dtmf_pause_ms) {
        log_msg(log_group::media, 8, str::sprintf("Received no DTMF for %d seconds, clearing input", now.diff_s(last)));
        digits.clear();
    }
    digits += key;
    // A tail no longer than any code keeps a leg's row small however long
    // the keys go on.
    if (digits.length() > dtmf_digits_kept)
        digits = digits.substr(digits.length() - dtmf_digits_kept);
    legs.set(leg, leg_dtmf_stamp, now.serialize(), false, false);
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str const on = domains.get(domain, domains_code_record_start);
    str const off = domains.get(domain, domains_code_record_end);
    // A matched code starts the next one afresh.
    if (!on.empty() && digits == on) {
        legs.set(leg, leg_dtmf_digits, str(), false, false);
        log_msg(log_group::media, 6, str("Turn recording on"));
        dialog_rec(call_id, str("on"));
        return true;
    }
    if (!off.empty() && digits == off) {
        legs.set(leg, leg_dtmf_digits, str(), false, false);
        log_msg(log_group::media, 6, str("Turn recording off"));
        dialog_rec(call_id, str("off"));
        return true;
    }
    legs.set(leg, leg_dtmf_digits, digits, false, false);
    return false;
}

} // namespace

void dialog_hold(dialog_hold_input const& r)
{
    int const leg = r.call_id.empty() ? 0 : legs.search(leg_call_id, r.call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 1, str::sprintf("Hold: Call %s not found", r.call_id));
        return;
    }
    if (!legs.get(leg, leg_trunk).empty()) {
        log_msg(log_group::app, 6, str("Call hold from trunk"));
        return;
    }
    int const cobj = legs.get(leg, leg_reference).value();
    bool const hold = is_hold_state(r.state);
    if (hold) {
        set_leg_state(leg, c_holding);
        cobjs.set(cobj, cobj_hold_start, atimestamp::now().serialize(), false, false);
    } else {
        set_leg_state(leg, c_connected);
        str const started = cobjs.get(cobj, cobj_hold_start);
        if (!started.empty()) {
            long long const total = cobjs.get(cobj, cobj_duration_hold).value()
                + static_cast<long long>(atimestamp::now().diff_ms(atimestamp(started)));
            cobjs.set(cobj, cobj_duration_hold, str::sprintf("%d", int(total)), false, false);
            cobjs.set(cobj, cobj_hold_start, str(), false, false);
        }
    }
    str const type = cobjs.get(cobj, cobj_ivr_type);
    if (!hold_applies(cobj, leg, type, leg == call_primary_side(cobj)))
        return;
    int const other = call_other_side(cobj, leg);
    if (other == 0)
        return;
    str const other_id = legs.get(other, leg_call_id);
    if (hold) {
        set_leg_state(other, c_onhold);
        soap_set_mohfile(other_id, music_file(cobj, leg, type), 65536, 4);
        answer_ok(leg);
        answer_ok(other);
    } else {
        set_leg_state(other, c_connected);
        calls_connect(other_id, r.call_id, true, false);
    }
}

void dialog_dtmf(dialog_dtmf_input const& r)
{
    int const leg = r.call_id.empty() ? 0 : legs.search(leg_call_id, r.call_id);
    if (leg == 0) {
        log_msg(log_group::media, 1, str::sprintf("DTMF: Call %s not found", r.call_id));
        return;
    }
    // The first field is the key; a second one ("mailbox") is its action.
    str const key = legs.get(leg, leg_connect_symbol).get_field(0, ' ');
    if (!key.empty() && key == r.dtmf) {
        log_msg(log_group::sip, 8, str("Connect by confirmation key"));
        legs.set(leg, leg_connect_symbol, str(), false, false);
        dialog_response_input ok;
        ok.call_id = r.call_id;
        ok.code = 200;
        ok.explanation = str("Ok");
        ok.confirmed = true;
        dialog_response(ok);
        return;
    }
    int const cobj = legs.get(leg, leg_reference).value();
    str const type = cobjs.get(cobj, cobj_ivr_type);
    log_msg(log_group::media, 6, str::sprintf("Received DTMF %s", leg_keys_secret(leg) ? str("*") : r.dtmf));
    if (legs.get(leg, leg_extension).value() != 0 && collect_record_keys(cobj, leg, r.call_id, r.dtmf))
        return;
    if (leg != call_primary_side(cobj)) {
        if (type == "attendant")
            feature::attendant(cobj, leg).on_dtmf_ext(r.call_id, r.dtmf);
        return;
    }
    if (type == "mailbox")
        feature::mailbox(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "attendant")
        feature::attendant(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "hunt")
        feature::hunt(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "acd")
        feature::acd(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "starcode")
        feature::starcode(cobj).on_dtmf(r.dtmf);
    else if (type == "conference")
        feature::conference(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "orbit")
        feature::orbit(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "srvflag")
        feature::srvflag(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "ivrnode")
        feature::ivrnode(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "extcall")
        feature::extcall(cobj, leg).on_dtmf(r.dtmf);
    else if (type == "caller")
        feature::caller(cobj, leg).on_dtmf(r.dtmf);
}

void dialog_eof(dialog_eof_input const& r)
{
    int const leg = r.call_id.empty() ? 0 : legs.search(leg_call_id, r.call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 8, str::sprintf("EOF: Call %s not found", r.call_id));
        return;
    }
    // The end of a list that a newer request replaced while the report was
    // on its way: taken as the newer one's end, it cut that prompt short.
    if (!r.file.empty() && r.file != legs.get(leg, leg_play)) {
        log_msg(log_group::sip, 8, str::sprintf("EOF: %s of call %s is no longer playing", r.file, r.call_id));
        return;
    }
    if (check_mailbox_action(leg))
        return;
    int const cobj = legs.get(leg, leg_reference).value();
    str const type = cobjs.get(cobj, cobj_ivr_type);
    if (leg != call_primary_side(cobj)) {
        if (type == "attendant")
            feature::attendant(cobj, leg).on_audio_end_ext(r.call_id);
        else if (type == "hoot")
            feature::hoot(cobj, leg).on_audio_end_ext(leg);
        return;
    }
    if (type == "mailbox")
        feature::mailbox(cobj, leg).on_audio_end();
    else if (type == "attendant")
        feature::attendant(cobj, leg).on_audio_end();
    else if (type == "hunt")
        feature::hunt(cobj, leg).on_audio_end();
    else if (type == "hoot")
        feature::hoot(cobj, leg).on_audio_end();
    else if (type == "acd")
        feature::acd(cobj, leg).on_audio_end();
    else if (type == "conference")
        feature::conference(cobj, leg).on_audio_end();
    else if (type == "orbit")
        feature::orbit(cobj, leg).on_audio_end();
    else if (type == "starcode")
        feature::starcode(cobj).on_audio_end();
    else if (type == "extcall")
        feature::extcall(cobj, leg).on_audio_end();
    else if (type == "srvflag")
        feature::srvflag(cobj, leg).on_audio_end();
    else if (type == "ivrnode")
        feature::ivrnode(cobj, leg).on_audio_end();
    else if (type == "caller")
        feature::caller(cobj, leg).on_audio_end();
}

void dialog_timeout(dialog_timeout_input const& r)
{
    int const leg = r.call_id.empty() ? 0 : legs.search(leg_call_id, r.call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 1, str::sprintf("Timeout: Call %s not found", r.call_id));
        return;
    }
    int const cobj = legs.get(leg, leg_reference).value();
    if (r.arg1 == c_timeout_charge) {
        dialog_charge(cobj, leg, r.call_id, str(), false);
        return;
    }
    if (r.arg1 == c_timeout_charge_end) {
        dialog_charge_end(cobj);
        return;
    }
    str const type = cobjs.get(cobj, cobj_ivr_type);
    if (type == "attendant")
        feature::attendant(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "hunt")
        feature::hunt(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "hoot")
        feature::hoot(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "extcall")
        feature::extcall(cobj, leg).on_timeout(r.arg1, r.arg2, leg);
    else if (type == "acd")
        feature::acd(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "mailbox")
        feature::mailbox(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "caller")
        feature::caller(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "ivrnode")
        feature::ivrnode(cobj, leg).on_timeout(r.arg1, r.arg2);
    else if (type == "orbit")
        feature::orbit(cobj, leg).on_timeout(r.arg1, r.arg2);
}
