// The responses a leg received to its INVITE and the end of a leg, as the
// SIP-server half reports them.
#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/calls.h"
#include "callcontrol/features.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/pending.h"
#include "db/loadsave.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"

namespace {

bool is_ringing_code(int code) { return code >= 180 && code <= 199; }
bool is_answer_code(int code) { return code >= 200 && code <= 299; }

// A prompt list that names each character of the text that has a prompt
// (digits and the signs * # + - .), one file each; letters are left out, as
// the prompt set has none.
str spell(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        char const c = static_cast<char>(text[i]);
        char const* sign = c == '*' ? "star" : c == '#' ? "pound" : c == '+' ? "plus" : c == '-' ? "minus" : c == '.' ? "dot" : nullptr;
        str item;
        if (c >= '0' && c <= '9')
            item = str::sprintf("$a/bi_%c.wav", c);
        else if (sign)
            item = str::sprintf("$a/bi_%S.wav", sign);
        else
            continue;
        if (!out.empty())
            out += ' ';
        out += item;
    }
    return out;
}

// The instruction to press one key: its own prompt, "press 5".
str press(str const& key)
{
    if (key.length() == 1) {
        char const c = static_cast<char>(key[0]);
        if (c >= '0' && c <= '9')
            return str::sprintf("$a/bi_press_%c.wav", c);
        if (c == '*')
            return c_press_star;
        if (c == '#')
            return c_press_pound;
    }
    return spell(key);
}

// The caller's name for the confirmation prompt.
str caller_name(int cobj, int primary)
{
    int const account = legs.get(primary, leg_extension).value();
    if (account != 0) {
        if (get_extension_parm(account, extensions_name_use).icmp("true"))
            return recorded_name_file(account);
        return spell(get_canonical_user_name(account));
    }
    return spell(from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user());
}

void stop_music(str const& call_id)
{
    if (!call_id.empty())
        soap_set_mohfile(call_id, str(), 0, -512);
}

void set_listener_sub(str const& heard, str const& leaving)
{
    str out = soap::c_set_listener_start;
    bus_add_text(out, soap::c_call_id_start, soap::c_call_id_end, heard);
    bus_add_text(out, soap::c_sub_start, soap::c_sub_end, leaving);
    out += soap::c_set_listener_end;
    soap_send(out);
}

void on_ringing(int cobj, int leg, str const& type, str const& primary_id, dialog_response_input const& r)
{
    set_leg_state(leg, c_alerting);
    if (type != "acd" && type != "caller" && type != "hoot")
        stop_music(primary_id);
    if (type == "attendant")
        feature::attendant(cobj, leg).on_ringback(r.call_id);
    else if (type == "extcall")
        feature::extcall(cobj, leg).on_ringback(r.call_id, r.has_sdp);
    else if (type == "hunt")
        feature::hunt(cobj, leg).on_ringback(r.call_id);
    else if (type == "acd")
        feature::acd(cobj, leg).on_ringback(r.call_id);
    else if (type == "hoot")
        feature::hoot(cobj, leg).on_ringback(r.call_id);
    else if (type != "caller")
        play_ringback(cobj);
}

void on_answer(int cobj, int leg, int primary, str const& type, str const& primary_id, dialog_response_input const& r)
{
    // Only the first answer of a leg counts: a 2xx repeated by the peer (its
    // ACK lost) would connect and charge the call once more. The answer that
    // waited for a confirmation key counts when the key comes.
    if (!legs.get(leg, leg_connect).empty() && !r.confirmed) {
        log_msg(log_group::sip, 8, str::sprintf("Repeated answer of %s ignored", r.call_id));
        return;
    }
    if (legs.get(leg, leg_connect).empty())
        legs.set(leg, leg_connect, atimestamp::now().serialize(), false, false);
    str const symbol = legs.get(leg, leg_connect_symbol);
    str const key = symbol.get_field(0, ' ');
    if (!key.empty()) {
        log_msg(log_group::sip, 8, str("Connect ignored, waiting for confirmation key"));
        str list("space10 ");
        list += caller_name(cobj, primary);
        list += " $a/aa_trying_to_reach.wav ";
        list += press(key);
        list += " space20";
        // The end of each round is reported when the announcement leads to
        // the mailbox.
        bool const alert = symbol.get_field(1, ' ') == "mailbox";
        soap_dialog_state_entry_output(leg, r.call_id, get_play_file(primary_id, list), true, alert, false, str(),
            true, 200, str("Ok"), str(), false);
        return;
    }
    stop_music(primary_id);
    str const cost = legs.get(leg, leg_charge_cost);
    auto connect = [&](bool analyse) { connect_two_calls(cobj, primary, primary_id, leg, r.call_id, analyse); };
    if (type == "hoot") {
        feature::hoot(cobj, leg).on_connect(r.call_id);
    } else if (type == "attendant") {
        if (feature::attendant(cobj, leg).on_connect(r.call_id)) {
            connect(false);
            record_on_connect(cobj, primary, leg, type);
        }
    } else if (type == "extcall") {
        bool const result = feature::extcall(cobj, leg).on_connect(r.call_id);
        set_ivr_user(cobj, 0, type);
        connect(result);
        record_on_connect(cobj, primary, leg, type);
    } else if (type == "hunt" || type == "acd") {
        bool const go = type == "hunt" ? feature::hunt(cobj, leg).on_connect(r.call_id)
                                       : feature::acd(cobj, leg).on_connect(r.call_id);
        if (go) {
            connect(false);
            record_on_connect(cobj, primary, leg, type);
            int const group = cobjs.get(cobj, cobj_ivr_user).value();
            if (group != 0)
                notify_dialog(group, 0);
        }
    } else if (type == "caller") {
        feature::caller(cobj, leg).on_connect(r.call_id);
    } else {
        set_ivr_user(cobj, 0, type);
        connect(false);
    }
    if (legs.has_row(leg))
        dialog_charge(cobj, leg, r.call_id, cost, true);
}

void on_failure(int cobj, int leg, str const& type, dialog_response_input const& r)
{
    if (type == "attendant")
        feature::attendant(cobj, leg).on_error(r.code, r.call_id, r.redirect);
    else if (type == "hunt")
        feature::hunt(cobj, leg).on_error(r.code, r.call_id);
    else if (type == "acd")
        feature::acd(cobj, leg).on_error(r.code, r.call_id);
    else if (type == "hoot")
        feature::hoot(cobj, leg).on_error(r.code, r.call_id);
    else if (type == "extcall")
        feature::extcall(cobj, leg).on_error(r.code, r.explanation, r.call_id);
    else if (type == "caller")
        feature::caller(cobj, leg).on_error(r.code, r.call_id, r.redirect);
    else if (legs.count(leg_reference, cobj_decimal(cobj)) <= 2)
        cobj_hangup(cobj, r.code, r.explanation);
    if (legs.has_row(leg))
        leg_hangup(cobj, leg, 486, str("Busy Here"));
}

} // namespace

void play_ringback(int cobj)
{
    int const primary = call_primary_side(cobj);
    if (primary == 0)
        return;
    int const code = get_ringback_code(primary);
    soap_dialog_state_entry_output(primary, legs.get(primary, leg_call_id), str("$t/ringback.wav"), true, false,
        false, str(), true, code, str(code == 180 ? "Ringing" : "Session Progress"), str(), false);
}

void dialog_response(dialog_response_input const& r)
{
    int const leg = legs.search(leg_call_id, r.call_id);
    if (leg == 0 || r.call_id.empty() || legs.get(leg, leg_state) == c_terminated)
        return;
    int const cobj = legs.get(leg, leg_reference).value();
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    int const primary = call_primary_side(cobj);
    if (leg == primary) {
        log_msg(log_group::sip, 1, str("Received response for primary call"));
        return;
    }
    str const type = cobjs.get(cobj, cobj_ivr_type);
    str const primary_id = primary != 0 ? legs.get(primary, leg_call_id) : str();
    if (is_ringing_code(r.code))
        on_ringing(cobj, leg, type, primary_id, r);
    else if (is_answer_code(r.code))
        on_answer(cobj, leg, primary, type, primary_id, r);
    else if (r.code >= 300)
        on_failure(cobj, leg, type, r);
}

void dialog_hangup(dialog_hangup_input const& r)
{
    int const leg = r.call_id.empty() ? 0 : legs.search(leg_call_id, r.call_id);
    if (leg == 0) {
        log_msg(log_group::sip, 8, str::sprintf("Hangup: Call %s not found", r.call_id));
        return;
    }
    int const heard = legs.get(leg, leg_listener).value();
    if (heard != 0 && legs.get(leg, leg_tap) == "listen" && legs.has_row(heard))
        set_listener_sub(legs.get(heard, leg_call_id), r.call_id);
    int const cobj = legs.get(leg, leg_reference).value();
    end_listeners(leg);
    feature_leg_hangup(cobj, leg);
    leg_disconnected(cobj, leg, r.report);
}

void feature_leg_hangup(int cobj, int leg)
{
    int const primary = call_primary_side(cobj);
    if (legs.has_row(leg) && legs.get(leg, leg_state) != c_terminated) {
        str const type = cobjs.get(cobj, cobj_ivr_type);
        bool const flag = leg == primary;
        if (type == "mailbox")
            feature::mailbox(cobj, leg).on_hangup();
        else if (type == "attendant")
            feature::attendant(cobj, leg).on_hangup(flag);
        else if (type == "conference")
            feature::conference(cobj, leg).on_hangup();
        else if (type == "orbit")
            feature::orbit(cobj, leg).on_hangup();
        else if (type == "extcall")
            feature::extcall(cobj, leg).on_hangup(flag);
        else if (type == "hoot")
            feature::hoot(cobj, leg).on_hangup(flag);
        else if (type == "hunt")
            feature::hunt(cobj, leg).on_hangup(flag);
        else if (type == "acd")
            feature::acd(cobj, leg).on_hangup(flag);
        else
            cobj_hangup(cobj, 486, str("Busy Here"));
    }
}
