// Keys on an outside call: extension and PIN, the PIN or client matter code
// a dial-plan entry asks for, the number with the card's completion rule and
// speed dials, the call-back offer, redialling, and the PIN that ends a
// running outside call.
#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "queues/extcall.h"
#include "sip/from_to_spec.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Speed dials are a star and at most four more characters.
constexpr int speed_dial_length = 5;

} // namespace

char check_autodial(str const& digits, str const& rule)
{
    int const n = digits.length();
    if (rule == "row")
        return 'T';
    if (rule != "nanpa" || n == 0)
        return ' ';
    if (n >= 3 && digits.leftstr(3) == "011")
        return 'T';
    if (digits[0] == '1') {
        if (n == 11 || (n == 8 && digits.leftstr(4) == "1555"))
            return '#';
        return ' ';
    }
    if (n == 10)
        return '#';
    if (n == 3 && digits.substr(1, 2) == "11" && digits[0] > '1')
        return '#';
    return ' ';
}

bool find_cmc(int account, str const& code)
{
    int const domain = get_domain(account);
    str const mode = domains.get(domain, domains_cmc_mode);
    if (mode.is_number())
        return code.length() == mode.value();
    if (mode == "#")
        return true;
    if (code.empty())
        return false;
    return adrbook.search(adrbook_user, cobj_decimal(account), adrbook_cmc, code) != 0 ||
        adrbook.search(adrbook_domain, cobj_decimal(domain), adrbook_cmc, code) != 0;
}

void extcall::callback_element(str const& number)
{
    int const whom = find_user(domain, payer, false);
    add_wakeup(atimestamp::now().get_time() + 10, whom, c_purpose_callback, number, cobj_decimal(account));
    hangup();
}

// The caller typed the PIN while the outside call runs: that call ends and
// the caller may dial again.
void extcall::end_outside_call()
{
    bool const was_ringing = state == state_ringing_noaudio || state == state_ringing_audio;
    begin_cdr_segment(cobj, str());
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(call_id);
    // The cost so far is the ended call's: it goes into that call's record
    // before the caller's leg starts afresh.
    if (!legs.get(leg, leg_charge_cost).empty())
        send_leg_cdr(cobj, leg);
    for (str const* column : {&cobj_duration_ivr, &cobj_duration_ring, &cobj_duration_talk, &cobj_duration_hold})
        cobjs.set(cobj, *column, str(), false, false);
    legs.set(leg, leg_charge_cost, str(), false, false);
    begin_cdr_segment(cobj, cobj_duration_ivr);
    digits = str();
    goto_state(was_ringing ? state_enter_number_nowarn : state_enter_number);
}

extcall::pin_outcome extcall::pin_key(char k)
{
    if (is_digit(k)) {
        add_pin_key(k);
        if (typed_count() < expected_length())
            return pin_outcome::wait;
        bool const right = expected_matches(digits);
        digits = str();
        if (!pin_checked(right))
            return pin_outcome::ended;
        return right ? pin_outcome::right : pin_outcome::wrong;
    }
    if (k == '#') {
        // Ended early: a wrong PIN like any other.
        digits = str();
        return pin_checked(false) ? pin_outcome::wrong : pin_outcome::ended;
    }
    if (k == '*') {
        digits = str();
        return pin_outcome::again;
    }
    return pin_outcome::other;
}

void extcall::on_dtmf(str const& key)
{
    if (key.length() != 1) {
        log_msg(log_group::app, 0, str::sprintf("Received unknown DTMF %s", key));
        return;
    }
    char const k = key[0];
    bool const digit = is_digit(k);
    auto mute_first = [&] {
        if (digits.empty())
            mute();
    };

    if (state == state_notallowed) {
        if (digit) {
            mute();
            state = state_enter_extension;
            digits = key;
        } else {
            goto_state(state_notallowed);
        }
        return;
    }
    if (state == state_enter_extension) {
        mute_first();
        if (!digit) {
            digits = str();
            goto_state(state_enter_extension);
            return;
        }
        digits += key;
        int const found = find_user(domain, digits, false);
        if (found != 0 && users.get(found, users_type_name) == "extensions") {
            payer = digits;
            digits = str();
            expect_pin_of(found);
            goto_state(state_enter_pin);
        }
        return;
    }
    if (state == state_enter_pin || state == state_wrong_pin) {
        mute_first();
        pin_outcome const o = pin_key(k);
        if (o == pin_outcome::wrong) {
            goto_state(state_wrong_pin);
        } else if (o == pin_outcome::again || o == pin_outcome::other) {
            goto_state(state_enter_pin);
        } else if (o == pin_outcome::right) {
            if (!is_callingcard()) {
                legs.set(leg, leg_extension, cobj_decimal(account), false, false);
                goto_state(state_enter_number);
            } else if (card_switch(card(callingcards_callback))) {
                goto_state(state_callback_ask);
            } else {
                goto_state(state_enter_number);
            }
        }
        return;
    }
    if (state == state_auth_pin || state == state_wrong_auth_pin) {
        state = state_auth_pin;
        mute_first();
        pin_outcome const o = pin_key(k);
        if (o == pin_outcome::right)
            goto_state(state_wait);
        else if (o == pin_outcome::wrong)
            goto_state(state_wrong_auth_pin);
        else if (o == pin_outcome::again)
            goto_state(state_auth_pin);
        return;
    }
    if (state == state_auth_cmc || state == state_wrong_auth_cmc) {
        state = state_auth_cmc;
        mute_first();
        if (digit) {
            digits += key;
            str const mode = domains.get(domain, domains_cmc_mode);
            if (mode.is_number() && digits.length() == mode.value()) {
                cobjs.set(cobj, cobj_cmc, digits, false, false);
                digits = str();
                goto_state(state_wait);
            }
        } else if (k == '#') {
            if (find_cmc(account, digits)) {
                cobjs.set(cobj, cobj_cmc, digits, false, false);
                digits = str();
                goto_state(state_wait);
            } else {
                log_msg(log_group::app, 4, str::sprintf("Extcall: client matter code not accepted on call %s", call_id));
                digits = str();
                goto_state(state_wrong_auth_cmc);
            }
        } else if (k == '*') {
            digits = str();
            goto_state(state_auth_cmc);
        }
        return;
    }
    if (state == state_enter_number || state == state_enter_number_nowarn) {
        mute_first();
        if (digit) {
            digits += key;
            if (!is_callingcard())
                return;
            char const rule = check_autodial(digits, card(callingcards_autodial));
            if (rule == '#')
                on_dtmf(str("#"));
            else if (rule == 'T')
                soap_dialog_timer_entry_output(call_id, str("5000"), str("send-input"), str("#"));
            return;
        }
        if (k == '#') {
            soap_dialog_timer_clear(call_id);
            if (digits.empty())
                return;
            if (digits[0] == '*' && digits.length() > speed_dial_length)
                digits = digits.substr(1);
            destination = digits;
            if (payer.empty())
                payer = get_canonical_user_name(account);
            if (digits[0] == '*') {
                int row = adrbook.search(adrbook_domain, cobj_decimal(domain), adrbook_speed, digits, adrbook_user,
                    cobj_decimal(account));
                if (row == 0)
                    row = adrbook.search(adrbook_domain, cobj_decimal(domain), adrbook_speed, digits, adrbook_user, str());
                digits = row != 0 ? adrbook.get(row, adrbook_number) : str();
            }
            str const number = digits;
            digits = str();
            if (number.empty())
                goto_state(state_error);
            else
                goto_number(number, str());
            return;
        }
        soap_dialog_timer_clear(call_id);
        if (!digits.empty()) {
            digits = str();
            goto_state(state_enter_number_nowarn);
        } else {
            digits = key;
        }
        return;
    }
    if (state == state_id_not_exist) {
        if (digit) {
            mute();
            digits = key;
        } else {
            digits = str();
        }
        goto_state(state_enter_extension);
        return;
    }
    if (state == state_busy || state == state_error) {
        if (leg_has_trunk_and_extension()) {
            digits = key;
            goto_state(state_enter_number_nowarn);
        }
        return;
    }
    if (state == state_callback_ask) {
        if (k == '1') {
            callback_element(from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user());
        } else if (k == '2') {
            digits = str();
            goto_state(state_callback_number);
        }
        return;
    }
    if (state == state_callback_number) {
        mute_first();
        if (digit) {
            digits += key;
        } else if (k == '#' && !digits.empty()) {
            str const number = digits;
            digits = str();
            callback_element(number);
        } else if (k == '*') {
            digits = str();
            goto_state(state_callback_number);
        }
        return;
    }
    if (state == state_connected || state == state_ringing_audio || state == state_ringing_noaudio) {
        add_pin_key(k);
        if (typed_count() == expected_length() && expected_matches(digits))
            end_outside_call();
        return;
    }
}
