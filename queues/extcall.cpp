#include "queues/extcall.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/rates.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "features/cell.h"
#include "features/pin_guard.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "media/prompt_lists.h"
#include "security/auth.h"
#include "security/password.h"
#include "sip/from_to_spec.h"

str const extcall::state_noise("noise");
str const extcall::state_ringing_noaudio("ringing1");
str const extcall::state_ringing_audio("ringing2");
str const extcall::state_notallowed("notallowed");
str const extcall::state_enter_extension("enter_extension");
str const extcall::state_enter_pin("enter_pin");
str const extcall::state_wrong_pin("wrong_pin");
str const extcall::state_enter_number("numw");
str const extcall::state_enter_number_nowarn("num");
str const extcall::state_wait_server("wait_server");
str const extcall::state_id_not_exist("id_not_exist");
str const extcall::state_permission("permission");
str const extcall::state_disconnected("disconnected");
str const extcall::state_empty("empty");
str const extcall::state_connected("connected");
str const extcall::state_busy("busy");
str const extcall::state_error("error");
str const extcall::state_callback_ask("cb1");
str const extcall::state_callback_number("cb2");
str const extcall::state_auth_pin("ap");
str const extcall::state_wrong_auth_pin("wap");
str const extcall::state_auth_cmc("ac");
str const extcall::state_wrong_auth_cmc("wac");
str const extcall::state_wait("wait");

namespace {

str const c_hangup("hang-up");
str const c_send_input("send-input");
str const c_req_timeout("request-timeout");
str const c_busy_text("Busy Here");


bool is_type(int account, char const* type) { return account != 0 && users.get(account, users_type_name) == type; }

str domain_column(int domain, str const& column) { return domains.get(domain, column); }

} // namespace

// A card's switch: "t", or "true" as the other switches of the tables.
bool card_switch(str const& value) { return value == "t" || value == str::t; }

extcall::extcall(int call_object, int l)
    : cobj(call_object)
{
    leg = l != 0 ? l : cobjs.get(cobj, cobj_primary_leg).value();
    call_id = legs.get(leg, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    domain = cobjs.get(cobj, cobj_domain).value();
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, payer);
    frame_.load(cobj, cobj_ivr_var2, code);
    frame_.load(cobj, cobj_ivr_var3, destination_column);
    frame_.load(cobj, cobj_ivr_var5, limit);
    frame_.load(cobj, cobj_ivr_var6, digits);
    frame_.load(cobj, cobj_ivr_var7, tries);
    destination = destination_column.get_field(0, ' ');
    alternatives = destination_column.substr(destination.length()).strip(' ');
}

extcall::~extcall()
{
    frame_.produce(4, alternatives.empty() ? destination : destination + str(" ") + alternatives);
    frame_.write_back(cobj);
}

bool extcall::is_callingcard() const { return is_type(account, "callingcards"); }

int extcall::card_row() const { return is_callingcard() ? users.get(account, users_type_index).value() : 0; }

str extcall::card(str const& column) const
{
    int const row = card_row();
    return row != 0 ? callingcards.get(row, column) : str();
}

bool extcall::leg_has_trunk_and_extension() const
{
    return legs.get(leg, leg_trunk).value() != 0 && legs.get(leg, leg_extension).value() != 0;
}

// ---- the expected code ----

namespace {

// The key of the PIN digests: from the kernel's generator, once per run, so
// that a digest in a row says nothing without it.
str const& pin_key()
{
    static str const key = utils::generate_randbin(32);
    return key;
}

// The digest of the keys so far after one more: "count:hex".
str chain_step(str const& chain, char key)
{
    int const n = chain.get_field(0, ':').value();
    str const before = chain.empty() ? str() : chain.substr(chain.find(str(":")) + 1);
    str const digest = utils::bin2hex(auth_sha256(pin_key() + before + str(&key, 1)), false);
    return cobj_decimal(n + 1) + str(":") + digest;
}

str chain_of(str const& pin)
{
    str chain;
    for (int i = 0; i < pin.length(); i++)
        chain = chain_step(chain, pin[i]);
    return chain;
}

} // namespace

void extcall::expect_pin_of(int owner) { code = str("u") + cobj_decimal(owner); }

void extcall::expect_pin(str const& pin) { code = pin.empty() ? str() : str("h") + chain_of(pin); }

int extcall::expected_length() const
{
    if (code.empty())
        return 0;
    if (code[0] == 'u')
        return get_extension_parm(code.substr(1).value(), extensions_mb_pin).length();
    if (code[0] == 'h')
        return code.substr(1).value();
    return 0;
}

void extcall::add_pin_key(char key) { digits = chain_step(digits, key); }

int extcall::typed_count() const { return digits.get_field(0, ':').value(); }

bool extcall::expected_matches(str const& typed) const
{
    if (code.empty() || typed.empty())
        return false;
    str expected;
    if (code[0] == 'u') {
        str const pin = get_extension_parm(code.substr(1).value(), extensions_mb_pin);
        if (pin.empty())
            return false;
        expected = chain_of(pin);
    } else if (code[0] == 'h') {
        expected = code.substr(1);
    }
    return !expected.empty() && equal_in_constant_time(typed, expected);
}

bool extcall::pin_checked(bool right)
{
    str const whom = payer.empty() ? get_canonical_useratdomain(account) : payer;
    // The PIN's owner: the extension whose "mb_pin" is asked, else the
    // account a server's PIN was given for.
    int const owner = !code.empty() && code[0] == 'u' ? code.substr(1).value() : account;
    pin_verdict const verdict = pin_counted(leg, owner, right);
    str const from = legs.get(leg, leg_source);
    if (verdict == pin_verdict::locked) {
        log_msg(log_group::app, 3, str::sprintf("Extcall: call %s from %s hung up: the PINs of %s are locked", call_id,
                                       from, whom));
        int const c = cobj;
        frame_.write_back(c);
        cobj = 0;
        cobj_hangup(c, 403, str("Forbidden"));
        return false;
    }
    if (right) {
        log_msg(log_group::app, 5, str::sprintf("Extcall: right PIN for %s from %s", whom, from));
        tries = str();
        return true;
    }
    int const wrong = tries.value() + 1;
    tries = cobj_decimal(wrong);
    log_msg(log_group::app, 4,
        str::sprintf("Extcall: wrong PIN for %s from %s (%d of %d)", whom, from, wrong, max_pin_tries));
    if (wrong < max_pin_tries)
        return true;
    log_msg(log_group::app, 3, str::sprintf("Extcall: call %s from %s hung up after %d wrong PINs", call_id, from, wrong));
    int const c = cobj;
    frame_.write_back(c);
    cobj = 0;
    cobj_hangup(c, 403, str("Forbidden"));
    return false;
}

// ---- prompts and states ----

str extcall::get_audio_list()
{
    if (state == state_noise || state == state_wait_server)
        return str("$m/noise.wav");
    if (state == state_ringing_noaudio)
        return str("$t/ringback.wav");
    if (state == state_ringing_audio || state == state_connected)
        return str();
    if (state == state_notallowed)
        return str("$a/ex_permission.wav $a/ex_not_allowed.wav space20");
    if (state == state_enter_extension)
        return str("$a/ex_enter_extension_number.wav space20");
    if (state == state_enter_pin || state == state_auth_pin)
        return str("$a/ex_enter_access_code.wav space20");
    if (state == state_wrong_pin || state == state_wrong_auth_pin)
        return str("$a/ex_wrong_pin_try_again.wav space20");
    if (state == state_enter_number) {
        str credit_text;
        str const threshold = card(callingcards_threshold);
        int const charged = find_user(domain, payer, false);
        str const credit = users.get(charged != 0 ? charged : account, users_credit);
        if (is_callingcard() && !threshold.empty() && rate::float_less(credit, threshold))
            credit_text = str("$a/ex_your_credit.wav ") + ivr_floating_point(credit) + str(" space10 ");
        return credit_text + str("$a/ex_enter_number.wav space20");
    }
    if (state == state_enter_number_nowarn)
        return str("$a/ex_enter_number.wav space20");
    if (state == state_id_not_exist || state == state_error || state == state_wrong_auth_cmc)
        return str("$a/ex_wrong_id.wav space20");
    if (state == state_permission)
        return str("$a/ex_permission.wav space20");
    if (state == state_disconnected)
        return str("$a/ex_disconnected.wav space50 $a/busy.wav");
    if (state == state_empty)
        return str("$a/ex_empty.wav space20");
    if (state == state_busy)
        return str("$a/busy.wav space10");
    if (state == state_callback_ask)
        return str("$a/aa_receive_callback.wav $a/bi_press_1.wav $a/mb_enter_callback_number.wav $a/bi_press_2.wav space20");
    if (state == state_callback_number)
        return str("$a/mb_enter_callback_number.wav $a/code_pound_confirm.wav");
    if (state == state_auth_cmc) {
        bool const counted = domain_column(domain, domains_cmc_mode).is_number();
        return str("$a/ex_enter_customer_id.wav ") + (counted ? str() : str("$a/code_pound_confirm.wav ")) +
            str("space20");
    }
    if (state == state_wait)
        return str("$a/pb_hold.wav");
    log_msg(log_group::app, 0, str::sprintf("Extcall: Illegal state %s", state));
    return str();
}

bool extcall::connected() { return dialog_established(cobjs.get(cobj, cobj_state)); }

bool extcall::play_next_audio_file()
{
    str const list = files.strip(' ');
    str const file = list.get_field(0, ' ');
    files = list.substr(file.length()).strip(' ');
    if (file.empty())
        return false;
    bool const loop = state == state_noise || state == state_ringing_noaudio || state == state_ringing_audio ||
        state == state_wait_server;
    bool const cache = state == state_noise || state == state_ringing_noaudio;
    bool const answered = connected();
    soap_dialog_state_entry_output(leg, call_id, get_play_file(call_id, file), loop, !loop, cache, str(), true,
        answered ? 200 : 183, str(answered ? "Ok" : "Session Progress"), str(), false, keys_secret());
    return true;
}

void extcall::mute()
{
    bool const answered = connected();
    soap_dialog_state_entry_output(leg, call_id, str(), false, false, false, str(), true, answered ? 200 : 183,
        str(answered ? "Ok" : "Session Progress"), str(), false, keys_secret());
}

bool extcall::keys_secret() const
{
    return state == state_enter_pin || state == state_auth_pin || state == state_wrong_pin
        || state == state_wrong_auth_pin;
}

void extcall::hangup()
{
    int const c = cobj;
    frame_.write_back(c);
    cobj = 0;
    cobj_hangup(c, 486, c_busy_text);
}

void extcall::goto_state(str const& s)
{
    state = s;
    if (s == state_connected)
        begin_cdr_segment(cobj, cobj_duration_talk);
    else if (s == state_noise || s == state_ringing_noaudio || s == state_ringing_audio)
        begin_cdr_segment(cobj, cobj_duration_ring);
    else
        begin_cdr_segment(cobj, cobj_duration_ivr);
    if (s == state_busy || s == state_error)
        soap_dialog_timer_entry_output(call_id, str("30000"), c_hangup, str());
    if (s == state_ringing_audio) {
        int const other = call_other_side(cobj, leg);
        soap_dialog_state_entry_output(leg, call_id, str(), false, false, false, str(),
            !legs.get(leg, leg_extension).empty(), 183, str("Session Progress"), str(), false);
        soap_connect_calls(legs.get(other, leg_call_id), call_id);
        return;
    }
    files = get_audio_list();
    if (!files.empty())
        play_next_audio_file();
}

// ---- starts ----

void extcall::start(str const& number)
{
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_idle);
    destination = number.get_field(0, ' ');
    alternatives = str();
    payer = str();
    code = str();
    limit = str();
    tries = str();
    if (!number.empty()) {
        payer = get_canonical_user_name(account);
        // An emergency call asks for no code or PIN first.
        str const flag = is_emergency_placement(cobj, number)
            ? str()
            : get_call_flag(account, number, cobjs.get(cobj, cobj_co_preference).value());
        if (flag == "c") {
            state = state_auth_cmc;
            digits = str();
            files = get_audio_list();
            play_next_audio_file();
        } else if (flag == "p") {
            state = state_auth_pin;
            digits = str();
            expect_pin_of(account);
            files = get_audio_list();
            play_next_audio_file();
        } else {
            code = str();
            goto_number(number, str());
        }
        return;
    }
    // A card that offers a call-back leaves the call unanswered: its prompts
    // are early media.
    if (!is_callingcard() || !card_switch(card(callingcards_callback)))
        set_cobj_state(cobj, c_connected);
    if (is_type(account, "extensions")) {
        state = state_enter_number;
    } else {
        state = state_enter_extension;
        if (legs.get(leg, leg_extension).empty()) {
            str const user = from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user();
            str const global = user.empty() ? str() : get_global_number(domain, user);
            int const owner = global.empty() ? 0 : find_cellphone(domain, global);
            if (owner != 0) {
                payer = get_canonical_user_name(owner);
                digits = str();
                // The From is whatever the sender wrote: only a domain that
                // trusts caller ID spares the owner's PIN.
                if (domain_trusts_callerid(domain)) {
                    state = state_enter_number;
                } else {
                    expect_pin_of(owner);
                    state = state_enter_pin;
                }
            }
        }
    }
    files = get_audio_list();
    play_next_audio_file();
}

void extcall::start_with_destination()
{
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_connected);
    state = state_enter_number;
    digits = str();
    files = get_audio_list();
    play_next_audio_file();
}

void extcall::start_with_pin()
{
    soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_connected);
    state = state_enter_pin;
    digits = str();
    tries = str();
    expect_pin_of(account);
    files = get_audio_list();
    play_next_audio_file();
}

// ---- placing ----

void extcall::goto_number(str const& number, str const& time_limit)
{
    if (is_callingcard()) {
        int const local = find_user(domain, number, false);
        if (local != 0 && card_switch(card(callingcards_allow_intern))) {
            log_msg(log_group::app, 7, str::sprintf("Extcall: Dialling internal account %s", number));
            int const c = cobj;
            frame_.write_back(c);
            cobj = 0;
            dial_a_number(local, c, convert_to_uri(number, domain), str());
            return;
        }
    }
    destination = number;
    limit = time_limit;
    if (try_number(number, dialplan_first_preference))
        return;
    if (connected())
        goto_state(state_notallowed);
    else {
        int const c = cobj;
        frame_.write_back(c);
        cobj = 0;
        cobj_hangup(c, 404, str("Not Found"));
    }
}

bool extcall::try_number(str const& number, int preference)
{
    int charged = find_user(domain, payer, false);
    if (charged == 0)
        charged = account;
    int out = 0;
    int const result = try_external_number(out, cobj, leg, charged, number, str(), preference);
    if (result == external_placed) {
        destination = number;
        goto_state(state_noise);
        return true;
    }
    if (result == external_no_credit) {
        goto_state(state_empty);
        return true;
    }
    if (result == external_routed) {
        cobj = 0;
        return true;
    }
    return false;
}

// ---- events ----

void extcall::on_ringback(str const&, bool has_audio)
{
    soap_dialog_timer_entry_output(cobjs.get(cobj, cobj_cid), str(), c_req_timeout, str());
    if (!connected())
        set_cobj_state(cobj, c_alerting);
    if ((state == state_noise || state == state_ringing_noaudio) && has_audio) {
        soap_dialog_state_entry_output(leg, call_id, str(), false, false, false, str(), false, 183,
            str("Session Progress"), str(), false);
        digits = str();
        goto_state(state_ringing_audio);
    } else if (state == state_noise) {
        digits = str();
        goto_state(state_ringing_noaudio);
    }
}

bool extcall::on_connect(str const&)
{
    soap_dialog_timer_entry_output(cobjs.get(cobj, cobj_cid), str(), c_req_timeout, str());
    set_cobj_state(cobj, c_connected);
    if (limit.is_number())
        soap_dialog_timer_entry_output(call_id, cobj_decimal(limit.value() * 1000), c_hangup, str());
    if (state != state_connected) {
        digits = str();
        goto_state(state_connected);
    }
    return legs.get(leg, leg_extension).value() != 0;
}

void extcall::on_error(int code_in, str const& reason, str const& failed_call_id)
{
    int const failed = legs.search(leg_call_id, failed_call_id);
    if (failed == 0)
        return;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0) {
        if (try_failover(trunk, code_in, legs.get(failed, leg_number)) &&
            try_number(destination, legs.get(failed, leg_dp_prio).value()))
            return;
        if (cobj == 0)
            return;
        str const next = alternatives.get_field(0, ' ');
        if (!next.empty()) {
            destination = next;
            alternatives = alternatives.substr(next.length()).strip(' ');
            if (try_number(next, dialplan_first_preference))
                return;
        }
        if (cobj == 0)
            return;
    }
    if (cobjs.get(cobj, cobj_state) == c_connected) {
        goto_state(code_in == 486 ? state_busy : state_error);
        return;
    }
    int const c = cobj;
    frame_.write_back(c);
    cobj = 0;
    cobj_hangup(c, code_in, reason.empty() ? c_busy_text : reason);
}

void extcall::on_hangup(bool primary)
{
    if (primary) {
        hangup();
        return;
    }
    if (state != state_connected)
        return;
    if (leg_has_trunk_and_extension())
        goto_state(state_busy);
    else
        hangup();
}

void extcall::on_timeout(str const& name, str const& argument, int event_leg)
{
    if (name == c_hangup) {
        // The outside party goes at once; the caller hears why and then
        // goes too.
        log_msg(log_group::app, 5, str("Trunk: Disconnect timeout"));
        dialog_hangup_all_others(cobj, leg);
        goto_state(state_disconnected);
        return;
    }
    if (name == c_send_input) {
        on_dtmf(argument);
        return;
    }
    if (name == c_req_timeout) {
        on_error(408, str("Request Timeout"), legs.get(event_leg, leg_call_id));
        return;
    }
    log_msg(log_group::app, 0, str::sprintf("Hangup reason: %s", name));
}

void extcall::redial_or_hangup()
{
    if (leg_has_trunk_and_extension()) {
        digits = str();
        goto_state(state_enter_number_nowarn);
    } else {
        hangup();
    }
}

void extcall::on_audio_end()
{
    if (play_next_audio_file())
        return;
    if (state == state_notallowed || state == state_enter_extension || state == state_enter_pin ||
        state == state_enter_number_nowarn || state == state_id_not_exist || state == state_permission ||
        state == state_empty || state == state_callback_ask || state == state_auth_pin || state == state_auth_cmc)
        goto_state(state);
    else if (state == state_wrong_pin)
        goto_state(state_enter_pin);
    else if (state == state_enter_number)
        goto_state(state_enter_number_nowarn);
    else if (state == state_wrong_auth_pin)
        goto_state(state_auth_pin);
    else if (state == state_wrong_auth_cmc)
        goto_state(state_auth_cmc);
    else if (state == state_disconnected)
        hangup();
    else if (state == state_busy || state == state_error)
        redial_or_hangup();
    else if (state == state_wait)
        goto_number(destination, str());
}

bool extcall::on_hold(bool) { return state == state_connected; }

// ---- installation ----

namespace {

void hook_start(int cobj, str const& number) { extcall(cobj, 0).start(number); }
void hook_start_with_destination(int cobj) { extcall(cobj, 0).start_with_destination(); }
void hook_start_with_pin(int cobj) { extcall(cobj, 0).start_with_pin(); }
void hook_ringback(int cobj, str const& id, bool audio) { extcall(cobj, 0).on_ringback(id, audio); }
bool hook_connect(int cobj, str const& id) { return extcall(cobj, 0).on_connect(id); }
void hook_error(int cobj, int code, str const& reason, str const& id) { extcall(cobj, 0).on_error(code, reason, id); }
void hook_hangup(int cobj, bool primary) { extcall(cobj, 0).on_hangup(primary); }
bool hook_hold(int cobj, bool primary) { return extcall(cobj, 0).on_hold(primary); }
void hook_dtmf(int cobj, str const& key) { extcall(cobj, 0).on_dtmf(key); }
void hook_audio_end(int cobj) { extcall(cobj, 0).on_audio_end(); }
void hook_timeout(int cobj, str const& name, str const& argument, int leg)
{
    extcall(cobj, 0).on_timeout(name, argument, leg);
}

} // namespace

void install_extcall()
{
    extcall_hooks = {&hook_start, &hook_start_with_destination, &hook_start_with_pin, &hook_ringback, &hook_connect,
        &hook_error, &hook_hangup, &hook_hold, &hook_dtmf, &hook_audio_end, &hook_timeout};
}
