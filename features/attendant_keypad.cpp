// The keys a caller presses at an attendant: numbers and their end, the
// menu entries, the language key, the mailbox prefix, dial by name, the
// service codes, the call-back offer, the owner's menu and PIN for a call
// from a cell phone; and the called party's choice about an anonymous caller.
#include <climits>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/connect.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/features.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "callcontrol/trunk_lines.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/attendant_states.h"
#include "features/cell.h"
#include "features/screening.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "security/password.h"
#include "sip/enum.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"
#include "sipserver/ringtones.h"

using namespace attendant_names;

namespace {

struct menu_entry {
    str const* input;
    str const* prompt;
    str const* code;
};
menu_entry const menu_entries[10] = {{&attendants_input_0, &attendants_prompt_0, &attendants_code_0},
    {&attendants_input_1, &attendants_prompt_1, &attendants_code_1},
    {&attendants_input_2, &attendants_prompt_2, &attendants_code_2},
    {&attendants_input_3, &attendants_prompt_3, &attendants_code_3},
    {&attendants_input_4, &attendants_prompt_4, &attendants_code_4},
    {&attendants_input_5, &attendants_prompt_5, &attendants_code_5},
    {&attendants_input_6, &attendants_prompt_6, &attendants_code_6},
    {&attendants_input_7, &attendants_prompt_7, &attendants_code_7},
    {&attendants_input_8, &attendants_prompt_8, &attendants_code_8},
    {&attendants_input_9, &attendants_prompt_9, &attendants_code_9}};

bool is_digit(char k) { return k >= '0' && k <= '9'; }

bool contains_any(str const& text, char const* set)
{
    for (int i = 0; i < text.length(); i++)
        for (char const* c = set; *c; c++)
            if (text[i] == *c)
                return true;
    return false;
}

// The menu states, where a key starts a number.
bool is_menu_state(str const& s)
{
    return s == state_ask_extension || s == state_blocked || s == state_busy || s == state_no_answer ||
        s == state_not_existing;
}

// Keys while the call rings or talks leave its timers alone: a stray key
// must not take the no-answer, mailbox or forward timers from the caller.
bool keeps_timers(str const& s)
{
    return attendant::is_ringing(s) || s == state_ask_ext || s == state_ask_ext2 || s == state_connected;
}

} // namespace

bool attendant::allowed(str const& number)
{
    return utils::split_set(attendant_column(attendants_excluded), ' ').count(number) == 0;
}

bool attendant::check_redirect(
    str const& input_column, str const& prompt_column, str const& code_column, char key, bool& may_grow, str& result)
{
    str const input = attendant_column(input_column);
    if (input.empty())
        return false;
    str const code = attendant_column(code_column);
    if (digits == input) {
        if (!code.empty()) {
            digits = purify_telnumber_input(domain, code);
            result = c_redir;
            return true;
        }
        if (attendant_column(prompt_column) == c_input_lang) {
            str const first = attendant_column(attendants_first_lang);
            str const second = attendant_column(attendants_second_lang);
            cobjs.set(cobj, cobj_lang, cobjs.get(cobj, cobj_lang) == second ? first : second, false, false);
            digits = str();
            result = c_newlanguage;
            return true;
        }
    }
    bool const special = attendant_column(attendants_special_keys) != "false";
    bool const pattern = contains_any(input, "xX|[]") || (special && contains_any(input, "*"));
    if (pattern && !code.empty()) {
        str const rule = str("!") + beautify_dialplan_pattern(input) + "!" + beautify_dialplan_replacement(code) + "!i";
        str const uri = eval_naptr_enum(str::sprintf("%s@localhost", digits), rule);
        if (!uri.empty()) {
            digits = purify_telnumber_input(domain, sip_uri(uri).get_user());
            result = c_redir;
            return true;
        }
    }
    if (key == '#' && input == digits + "#" && !code.empty()) {
        digits = code;
        result = c_redir;
        return true;
    }
    if (input.leftstr(digits.length()) == digits)
        may_grow = true;
    return false;
}

str attendant::process_input(char key)
{
    target = 0;
    if (digits.empty())
        return str();
    str const trigger = attendant_column(attendants_name_trigger);
    if (!trigger.empty() && digits == trigger)
        return c_name_mode;
    bool wait = !trigger.empty() && trigger.leftstr(digits.length()) == digits;
    bool may_grow = false;
    for (auto const& e : menu_entries) {
        str result;
        if (check_redirect(*e.input, *e.prompt, *e.code, key, may_grow, result))
            return result;
    }
    // An entry the caller may still be typing is not cut short by the
    // number's completion.
    wait = wait || may_grow;
    bool const may_dial = allowed(digits);
    str const prefix = domains.get(domain, domains_mb_prefix);
    bool const with_prefix = !prefix.empty() && digits.leftstr(prefix.length()) == prefix;
    if (may_dial && with_prefix) {
        if (domains.get(domain, domains_voicemail).empty()) {
            target = find_user(domain, digits.substr(prefix.length()), false);
            if (is_extension(target))
                return c_mailbox;
        } else {
            log_msg(log_group::app, 7, str("Mailbox prefix ignored because external voicemail in use"));
        }
    }
    str const completion = attendant_column(attendants_completion);
    if (completion.is_number()) {
        int const length = completion.value() + (with_prefix ? prefix.length() : 0);
        if (digits.length() != length)
            return str();
        target = may_dial ? find_user(domain, digits, false) : 0;
        return wait ? str() : c_complete;
    }
    if (completion == c_pounds) {
        if (key != '#')
            return str();
        target = may_dial ? find_user(domain, digits, false) : 0;
        return c_complete;
    }
    target = may_dial ? find_user(domain, digits, false) : 0;
    if (target != 0)
        return c_complete;
    str const domain_text = cobj_decimal(domain);
    if (with_prefix &&
        user_alias.match_leftstr(user_alias_domain, domain_text, user_alias_name, digits.substr(prefix.length())))
        return str();
    if (!wait && !user_alias.match_leftstr(user_alias_domain, domain_text, user_alias_name, digits))
        return c_complete;
    return str();
}

void attendant::act_on(str const& result)
{
    if (result == c_name_mode) {
        letters = str();
        goto_state(state_search_name);
    } else if (result == c_complete) {
        goto_extension_say();
    } else if (result == c_select) {
        goto_state(state_select_name);
    } else if (result == c_mailbox) {
        goto_mailbox(str("unconditional"));
    } else if (result == c_redir) {
        goto_redirect();
    } else if (result == c_newlanguage) {
        goto_state(state_ask_extension);
    } else {
        goto_state(state_wait_digits);
    }
}

// A key that is no digit in the menu: it may begin a service code.
void attendant::code_key(char key)
{
    if (attendant_row == 0)
        return;
    letters += str(&key, 1);
    if (letters == c_escape) {
        goto_state(state_special_code);
        return;
    }
    digits = str();
    goto_state(state_ask_extension);
}

void attendant::menu_key(char key)
{
    bool const special = attendant_column(attendants_special_keys) != "false";
    bool const star_is_digit = !special && key == '*';
    if (!is_digit(key) && key != 'F' && key != 'f' && !star_is_digit) {
        code_key(key);
        return;
    }
    mute();
    digits = str(&key, 1);
    str const result = process_input(key);
    bool const known = result == c_name_mode || result == c_complete || result == c_select || result == c_mailbox ||
        result == c_redir || result == c_newlanguage;
    if (star_is_digit && !known) {
        code_key(key);
        return;
    }
    act_on(result);
}

// The caller may speak the system's own data and version: an extension of
// the exchange on its own line, not a trunk's caller bound by caller ID.
bool attendant::internal_caller() const
{
    int const extension = caller_extension();
    return extension != 0 && legs.get(leg, leg_trunk).empty() && legs.get(leg, leg_charge_user).value() == extension;
}

bool attendant::may_restore() const { return internal_caller() && extension_has_root_permission(leg); }

void attendant::special_key(char key)
{
    letters += str(&key, 1);
    if (key != '#')
        return;
    str const ip = ctrl_read_registry(ctrl_settings::code_ipadr);
    str const version = ctrl_read_registry(ctrl_settings::code_version);
    str const restore = ctrl_read_registry(ctrl_settings::code_restore);
    if (!ip.empty() && letters == ip && internal_caller()) {
        goto_state(state_say_ip);
    } else if (!version.empty() && letters == version && internal_caller()) {
        goto_state(state_say_version);
    } else if (!restore.empty() && letters.length() > restore.length() &&
        letters.leftstr(restore.length()) == restore && may_restore()) {
        // The code, then the administrator's own PIN and "#": a phone left
        // unattended does not wipe the exchange.
        str const pin = letters.substr(restore.length(), letters.length() - restore.length() - 1);
        str const expected = get_extension_parm(caller_extension(), extensions_mb_pin);
        if (!expected.empty() && equal_in_constant_time(pin, expected)) {
            log_msg(log_group::general, 0,
                str::sprintf("Factory restore asked by extension %s", get_canonical_useratdomain(caller_extension())));
            host_command(str("restore the factory configuration"));
            goto_state(state_say_restore);
        } else {
            log_msg(log_group::app, 3,
                str::sprintf("Attendant: wrong PIN for the restore code from %s",
                    get_canonical_useratdomain(caller_extension())));
            letters = str();
            digits = str();
            goto_state(state_ask_extension);
        }
    }
}

void attendant::wait_digits_key(char key)
{
    if (is_digit(key)) {
        digits += str(&key, 1);
        act_on(process_input(key));
    } else if (key == '#') {
        str const result = process_input(key);
        if (result == c_name_mode || result == c_select || result == c_mailbox || result == c_redir ||
            result == c_newlanguage)
            act_on(result);
        else
            goto_extension_say();
    } else if (key == '*') {
        digits = str();
        goto_state(state_ask_extension);
    }
}

void attendant::name_key(char key)
{
    if (is_digit(key)) {
        if (state == state_name_not_existing) {
            letters = str();
            // The next letters start a new name, as in "search_name".
            state = state_search_name;
        }
        if (letters.empty())
            mute();
        letters += str(&key, 1);
        str const result = process_name_input();
        if (result == c_complete) {
            if (target == 0) {
                letters = str();
                goto_state(state_name_not_existing);
            } else {
                digits = get_canonical_user_name(target);
                goto_extension_say();
            }
        } else if (result == c_select) {
            goto_state(state_select_name);
        }
    } else if (key == '*') {
        if (!letters.empty()) {
            letters = str();
            goto_state(state_search_name);
        } else {
            digits = str();
            goto_state(state_ask_extension);
        }
    } else if (key == '#' && !letters.empty()) {
        std::map<int, str> matches;
        find_name_matches(attendant_row, domain, matches, letters);
        setup_match_list(name_matches, matches);
        goto_state(state_select_name);
    }
}

void attendant::select_key(char key)
{
    if (key >= '1' && key <= '9') {
        int const account = name_matches.get_field(key - '1', ' ').value();
        if (account == 0)
            return;
        target = account;
        digits = get_canonical_user_name(account);
        goto_extension_say();
        return;
    }
    goto_state(state_ask_extension);
}

void attendant::callback_key(char key)
{
    if (key == '1') {
        int const row = auto_callbacks.add_row(false);
        int const caller = legs.get(leg, leg_extension).value();
        bool const idle = legs.count(leg_extension, cobj_decimal(target)) == 0;
        auto_callbacks.set(row, auto_callback_active, idle ? str("true") : str("false"), false, false);
        auto_callbacks.set(row, auto_callback_fuser, caller != 0 ? cobj_decimal(caller) : str(), false, false);
        auto_callbacks.set(row, auto_callback_tuser, cobj_decimal(target), false, false);
        auto_callbacks.set(
            row, auto_callback_number, caller != 0 ? get_canonical_user_name(caller) : caller_number(), false, false);
        auto_callbacks.set(row, auto_callback_timestamp, atimestamp::now().serialize(), false, false);
        auto_callbacks.write_row(row, false);
        goto_state(state_callback_active);
    } else if (key == '2' && has_mailbox(target)) {
        goto_mailbox(str("deflection"));
    } else if (key == '*' && attendant_row != 0) {
        digits = str();
        goto_state(state_ask_extension);
    }
}

void attendant::cell_menu_key(char key)
{
    cell_options const offered = offered_cell_options();
    int n = 1;
    int const outside = n++;
    int const callback = offered.callback ? n++ : 0;
    int const voicemail = offered.mailbox ? n++ : 0;
    int const assistant = n++;
    int const chosen = is_digit(key) ? key - '0' : -1;
    if (chosen == outside) {
        if (domains.get(domain, domains_disa_callid) != "false")
            legs.set(leg, leg_extension, cobj_decimal(target), false, false);
        int const c = cobj;
        int const t = target;
        // The row is the outside call's from here on.
        cobj = 0;
        set_ivr_user(c, t, c_type_extcall);
        if (domain_trusts_callerid(domain))
            feature::extcall(c, 0).start_with_destination();
        else
            feature::extcall(c, 0).start_with_pin();
    } else if (chosen == callback) {
        int const card = users.first(users_domain, cobj_decimal(domain), users_type_name, str("callingcards"));
        add_wakeup(atimestamp::now().get_time() + 10, target, str("callback"), caller_number(), cobj_decimal(card));
        hangup();
    } else if (chosen == voicemail) {
        hand_to_mailbox(str("unconditional"), true);
    } else if (chosen == assistant) {
        if (users.get(target, users_credit).empty()) {
            refresh_hangup_timeout();
            set_cobj_state(cobj, c_connected);
            goto_state(state_welcome);
        } else {
            goto_state(state_read_balance);
        }
    }
}

void attendant::cell_pin_key(char key)
{
    if (is_digit(key)) {
        if (letters.empty())
            mute();
        // A PIN is short; a stream of keys is not kept.
        if (letters.length() < 32)
            letters += str(&key, 1);
        return;
    }
    if (key == '*') {
        letters = str();
        return;
    }
    if (key != '#')
        return;
    int tries = loop_count;
    pin_result const r = check_cell_pin(cobj, leg, target, letters, tries);
    loop_count = tries;
    letters = str();
    if (r == pin_result::refused) {
        cobj = 0;
        return;
    }
    if (r == pin_result::retry) {
        goto_state(state_cell_wrong_pin);
        return;
    }
    loop_count = 0;
    refresh_hangup_timeout();
    goto_state(state_cell_calling);
}

void attendant::complete_anonymous_intercept()
{
    std::set<int> cell_rows;
    str cell_time;
    bool const cells_now = check_cellphone(cobj, domain, target, cell_rows, cell_time);
    std::set<int> const regs = get_registrations(get_hot_seat_account(target), str());
    if (regs.empty() && !cells_now) {
        log_msg(log_group::app, 5, str("Attendant: Registration lost while anonymous call intercept"));
        on_unavailable();
        return;
    }
    if (!extension_call_have_more_calls(target, true, false)) {
        log_msg(log_group::app, 5, str("Attendant: Extension has too many calls to complete anonymous intercept"));
        on_unavailable();
        return;
    }
    int const mailbox_timeout = get_mailbox_timeout(target);
    bool const cfn = !cleaned(extensions_cfn).empty();
    int const cfn_timeout = get_cfn_timeout(target);
    soap_dialog_timer_entry_output(call_id, str(), str("timeout"), str());
    if (mailbox_timeout == no_timer) {
        if (!cfn && cfn_timeout != no_timer)
            register_reminder(cfn_timeout, timer_noanswer);
    } else {
        register_reminder(mailbox_timeout, attendant_names::timer_mailbox);
    }
    if (cfn && cfn_timeout != no_timer)
        register_reminder(cfn_timeout, timer_extension);
    ring_registrations(
        regs, cells_now ? cell_rows : std::set<int>(), cell_time, cobjs.get(cobj, cobj_from), true, caller_extension());
    goto_state(state_ask_ext);
}

void attendant::on_dtmf(str const& key)
{
    if (key.length() != 1) {
        log_msg(log_group::app, 0, str::sprintf("Attendant: Received unknown DTMF %s", key));
        return;
    }
    if (!keeps_timers(state)) {
        soap_dialog_timer_clear(call_id);
        refresh_hangup_timeout();
    }
    char const k = static_cast<char>(key[0]);
    str const s = state == state_welcome ? state_ask_extension : state;
    if (is_menu_state(s)) {
        menu_key(k);
    } else if (s == state_special_code) {
        special_key(k);
    } else if (s == state_wait_digits) {
        wait_digits_key(k);
    } else if (s == state_search_name || s == state_name_not_existing) {
        name_key(k);
    } else if (s == state_select_name) {
        select_key(k);
    } else if (is_ringing(s)) {
        if (k == '*' && attendant_row != 0) {
            digits = str();
            cancel();
            goto_state(state_ask_extension);
        }
    } else if (s == state_ask_callback || s == state_ask_callback2) {
        callback_key(k);
    } else if (s == state_cell_calling) {
        cell_menu_key(k);
    } else if (s == state_cell_pin || s == state_cell_wrong_pin) {
        cell_pin_key(k);
    } else if (s == state_ask_record) {
        if (k == '#')
            complete_anonymous_intercept();
    }
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    if (state == state_wait_digits || (state == state_search_name && !letters.empty()))
        register_key(3, str("#"));
    else
        register_key(0, str());
}

void attendant::on_audio_end_ext(str const& id)
{
    int const l = legs.search(leg_call_id, id);
    if (l != 0 && state == state_ask_ext2)
        play_next_ext_file(l, get_audio_list_ext());
}

void attendant::on_dtmf_ext(str const& id, str const& key)
{
    int const l = legs.search(leg_call_id, id);
    if (l == 0)
        return;
    if (key.length() != 1) {
        log_msg(log_group::app, 0, str::sprintf("Attendant: Received unknown DTMF %s", key));
        return;
    }
    if (state != state_ask_ext2)
        return;
    char const k = static_cast<char>(key[0]);
    if (k == '1') {
        remove_recording();
        connect_two_calls(cobj, leg, call_id, l, id, true);
        goto_state(state_connected);
    } else if (k == '2' && has_mailbox(target)) {
        remove_recording();
        goto_mailbox(str("deflection"));
    } else if (k == '3') {
        remove_recording();
        on_busy();
    }
}

void setup_match_list(str& list, std::map<int, str> const& matches)
{
    list = str();
    for (auto const& m : matches) {
        if (!list.empty())
            list += " ";
        list += cobj_decimal(m.first);
    }
}
