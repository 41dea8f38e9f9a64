// The mailbox call: the object over its call object row, the first state,
// the prompt list of every state and what follows its end, the keys of the
// caller's side and of the access code, the timers, the escape to an
// operator, the external voicemail and the Diversion value.
#include <set>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/features.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "features/attendant_email.h"
#include "features/caller.h"
#include "features/cell.h"
#include "features/pin_guard.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "security/password.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"
#include "voicemail/mailbox.h"
#include "voicemail/prompt_lists.h"

str const c_stop_rec("stop");
str const c_stop_comment("comment");
str const c_mailbox("mailbox");

str const mailbox::reason_unknown("unknown");
str const mailbox::reason_user_busy("user-busy");
str const mailbox::reason_no_answer("no-answer");
str const mailbox::reason_unavailable("unavailable");
str const mailbox::reason_unconditional("unconditional");
str const mailbox::reason_time_of_day("time-of-day");
str const mailbox::reason_do_not_disturb("do-not-disturb");
str const mailbox::reason_deflection("deflection");
str const mailbox::reason_follow_me("follow-me");
str const mailbox::reason_out_of_service("out-of-service");
str const mailbox::reason_away("away");

namespace {

str const state_announcement("announcement");
str const state_announcement3("announcement3");
str const state_full("full");
str const state_record("record");
str const state_thanks("thanks");
str const state_thanks2("thanks2");
str const state_after_recording("after_recording");
str const state_ask_pin("ask_pin");
str const state_wait_pin("wait_pin");
str const state_wrong_pin("wrong_pin");
str const state_menu("menu");
str const state_read_messages("read_messages");
str const state_read_a_message_short("read_short");
str const state_read_a_message_env("read_env");
str const state_next_message("next_message");
str const state_message_deleted("message_deleted");
str const state_name_greet("name_greet");
str const state_name_prerec("name_prerec");
str const state_name_rec("name_rec");
str const state_name_postrec("name_postrec");
str const state_name_play("name_play");
str const state_greet_prerec("greet_prerec");
str const state_greet_rec("greet_rec");
str const state_greet_postrec("greet_postrec");
str const state_greet_play("greet_play");
str const state_list_greetings("greet_list");
str const state_pin_greet("pin_greet");
str const state_pin_enter("pin_enter");
str const state_pin_verify("pin_verify");
str const state_starcode("starcode");
str const state_call_back("call_back");
str const state_move_mailbox("move_mailbox");
str const state_move_mailbox_ex("move_mb2");
str const state_move_confirm("move_confirm");
str const state_move_record1("move_rec1");
str const state_move_record2("move_rec2");
str const state_move_mailbox_m1("mm1");
str const state_move_mailbox_m2("mm2");
str const state_move_mailbox_m3("mm3");
str const state_move_mailbox_c1("cc1");
str const state_msg_prerec("rec1");
str const state_msg_rec("rec2");

str const space5("space5");
str const space50("space50");

// Wrong access codes one call may try before it is hung up.
constexpr int pin_tries = 3;

// "$a/<name>.wav".
str prompt(char const* name) { return str("$a/") + str(name) + str(".wav"); }

// Appends an item (itself a list, maybe) with one blank between items.
void add(str& list, str const& item)
{
    if (item.empty())
        return;
    if (!list.empty())
        list += ' ';
    list += item;
}
void add(str& list, char const* name) { add(list, prompt(name)); }

bool one_of(str const& s, std::initializer_list<str const*> states)
{
    for (str const* x : states)
        if (s == *x)
            return true;
    return false;
}

bool reading(str const& s) { return s == state_read_a_message_short || s == state_read_a_message_env; }

// The head of the message queue: its row id, and the spoken number.
int head_row(str const& queue, int* number = nullptr)
{
    str const entry = queue.get_field(0, ' ');
    if (number)
        *number = entry.get_field(1, ':').value();
    return entry.get_field(0, ':').value();
}

str drop_head(str const& queue)
{
    int const blank = queue.find(str(" "));
    return blank < 0 ? str() : queue.substr(blank + 1).strip(str(" "));
}

// A size limit: digits with at most one leading "-", blanks around.
bool size_number(str const& text, int& value)
{
    str const t = text.strip(str(" \t"));
    int i = !t.empty() && t[0] == '-' ? 1 : 0;
    if (i >= t.length())
        return false;
    for (; i < t.length(); i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    value = t.value();
    return true;
}

bool voicemail_message(int row)
{
    str const type = messages.get(row, messages_type);
    return type == messages_type_vmail || type == messages_type_email;
}

} // namespace

str get_mailbox_escape(int domain, int account)
{
    str const own = get_extension_parm(account, extensions_mailbox_escape);
    return own.empty() ? domains.get(domain, domains_mailbox_escape) : own;
}

// ---- the object ----

mailbox::mailbox(int call_object, int l)
    : cobj(call_object)
    , leg(l)
{
    if (leg == 0)
        leg = cobjs.get(cobj, cobj_primary_leg).value();
    call_id = legs.get(leg, leg_call_id);
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_files, files);
    frame_.load(cobj, cobj_ivr_var1, var1);
    frame_.load(cobj, cobj_ivr_var2, var2);
    frame_.load(cobj, cobj_ivr_var3, var3);
    var4_index_ = frame_.load(cobj, cobj_ivr_var4, var4_text_);
    frame_.load(cobj, cobj_ivr_var5, var5);
    var4 = var4_text_.value();
    user = cobjs.get(cobj, cobj_ivr_user).value();
}

mailbox::~mailbox()
{
    frame_.produce(var4_index_, decimal(var4));
    frame_.write_back(cobj);
}

str mailbox::domain_column(str const& column) const { return domains.get(get_domain(user), column); }

void mailbox::arm(str const& name, int ms) { soap_dialog_timer_entry_output(call_id, decimal(ms), name, str()); }

void mailbox::refresh_timer(int seconds) { arm(c_inactive, seconds * 1000 + 300000); }

void mailbox::set_fax(bool on) { soap_set_fax(call_id, on); }

void mailbox::mute()
{
    soap_dialog_state_entry_output(
        leg, call_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false, keys_secret());
}

bool mailbox::keys_secret() const
{
    if (state == state_announcement)
        return get_extension_parm(user, extensions_mb_pin).length() > 1;
    return one_of(state, {&state_ask_pin, &state_wait_pin, &state_wrong_pin, &state_pin_greet, &state_pin_enter});
}

// The owner calls from a phone registered to the mailbox's account.
bool mailbox::owner_phone() const
{
    return user != 0 && legs.get(leg, leg_extension) == cobjs.get(cobj, cobj_ivr_user);
}

void mailbox::start(bool owner)
{
    str const external = domain_column(domains_voicemail);
    if (!external.empty()) {
        redirect_to_external(external);
        return;
    }
    dialog_hangup_all_others(cobj, leg);
    set_cobj_state(cobj, c_connected);
    set_leg_state(leg, c_connected);
    legs.set(leg, leg_call_type, cobjs.get(cobj, cobj_ivr_type), false, false);
    soap_dialog_timer_clear(call_id);
    refresh_timer(0);
    owner = owner || owner_phone();
    set_fax(true);
    // Nobody talks to a caller in a mailbox: its time is prompt time, so a
    // call that ends here holds no talk time.
    begin_cdr_segment(cobj, cobj_duration_ivr);
    state = get_initial_state(owner);
    files = get_audio_list();
    play_next_audio_file();
}

void mailbox::start_rec_greeting()
{
    dialog_hangup_all_others(cobj, leg);
    set_cobj_state(cobj, c_connected);
    soap_dialog_timer_clear(call_id);
    refresh_timer(0);
    state = state_greet_prerec;
    files = get_audio_list();
    play_next_audio_file();
}

str mailbox::get_initial_state(bool owner)
{
    str const pin = get_extension_parm(user, extensions_mb_pin);
    if (owner) {
        // Only the owner's own phone may skip the code; anyone else who
        // claims the mailbox proves it with a code, and a mailbox without one
        // takes a message from them instead.
        if (!owner_phone()) {
            if (!pin.empty()) {
                var2 = str();
                return state_ask_pin;
            }
        } else if (domain_column(domains_mb_enter_pin) != "false" && !pin.empty()) {
            var2 = str();
            return state_ask_pin;
        } else if (get_extension_parm(user, extensions_name_use).empty()) {
            return state_name_greet;
        } else {
            return enter_usermode();
        }
    }
    int limit = 999999;
    if (!size_number(get_extension_parm(user, extensions_mb_size), limit) &&
        !size_number(domain_column(domains_mb_size), limit))
        limit = 999999;
    for (int i = 0; i < limit; i++) {
        int const count = int(messages.search_list(messages_user, decimal(user), 2147483647, 0, false).size());
        if (count < limit)
            break;
        // Room is made from saved voicemail only: a recorded call or a page
        // is no message the caller may push out.
        int saved = 0;
        for (int row : messages.search_list(messages_user, decimal(user), 2147483647, 0, false))
            if (messages.get(row, messages_new) == "false" && voicemail_message(row)) {
                saved = row;
                break;
            }
        if (saved == 0) {
            email_mb_full(user, cobj, count);
            return state_full;
        }
        if (log_check_condition(log_group::app, 6))
            log_add_message(log_group::app, 6,
                str::sprintf("Deleting saved message %d to make room for new one", str::arg_int(saved)));
        delete_message(saved);
    }
    return limit < 1 ? state_full : state_announcement;
}

void mailbox::load_counts()
{
    int fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private;
    var1 = count_messages(user, fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private);
    var3 = str::sprintf("%d %d %d %d", str::arg_int(fresh), str::arg_int(saved), str::arg_int(fresh_urgent),
        str::arg_int(saved_urgent));
    counted = true;
}

str mailbox::enter_usermode()
{
    load_counts();
    return var1.empty() ? state_menu : state_read_messages;
}

int mailbox::get_msg_new()
{
    if (!counted)
        load_counts();
    return var3.get_field(0, ' ').value();
}

int mailbox::get_msg_old()
{
    if (!counted)
        load_counts();
    return var3.get_field(1, ' ').value();
}

// ---- state changes ----

void mailbox::goto_state(str const& new_state)
{
    str const left = state;
    if (reading(left) || new_state == state_record) {
        int const longest = domain_column(domains_max_mb_duration).value();
        refresh_timer(longest > 0 ? longest : 3300);
    }
    if (new_state == state_menu)
        cleanup_temp(user);
    begin_cdr_segment(cobj, cobj_duration_ivr);
    if (left == state_record && new_state != state_record)
        end_of_recording(cobj, var4, 0);
    state = new_state;
    if (reading(new_state))
        var5 = str("1");
    if (reading(left))
        soap_set_playback_speed(call_id, 1);
    files = get_audio_list();
    if (!files.empty()) {
        if (one_of(left, {&state_record, &state_name_rec, &state_greet_rec, &state_msg_rec, &state_move_record2}))
            soap_set_recording(call_id, c_mailbox, str(), false, false);
        play_next_audio_file();
        return;
    }
    int const longest = domain_column(domains_max_mb_duration).value();
    if (new_state == state_record) {
        var4 = allocate_message(cobj, user, messages_type_com);
        mute();
        soap_set_recording(call_id, c_mailbox, messages.get(var4, messages_filename), true, false);
        if (longest > 0)
            arm(c_stop_rec, longest * 1000);
    } else if (new_state == state_msg_rec) {
        mute();
        var4 = allocate_message(cobj, user, messages_type_msg);
        soap_set_recording(call_id, c_mailbox, messages.get(var4, messages_filename), false, false);
    } else if (new_state == state_name_rec) {
        mute();
        soap_set_recording(call_id, c_mailbox, get_name_file(user), false, false);
    } else if (new_state == state_greet_rec) {
        mute();
        std::set<str> keys = greeting_keys();
        keys.insert(str("1"));
        set_greeting_keys(keys);
        soap_set_recording(call_id, c_mailbox, get_personal_file(user, str("1")), false, false);
    } else if (new_state == state_move_record2) {
        int const row = head_row(var1);
        if (row != 0) {
            str const comment = get_comment_file(row);
            messages.set(row, messages_comment, comment, true, false);
            mute();
            soap_set_recording(call_id, c_mailbox, comment, true, false);
            if (longest > 0)
                arm(c_stop_comment, longest * 1000);
        }
    }
}

void mailbox::goto_next_message(bool advance)
{
    if (advance)
        var1 = drop_head(var1);
    if (!var1.empty()) {
        var4 = head_row(var1);
        goto_state(state_read_a_message_short);
    } else {
        goto_state(state_menu);
    }
}

// ---- keys ----

// The access code, digit by digit: decided at "#" or at the code's length.
// Three wrong codes end the call; each counts toward blocking the source
// and toward locking the account's PINs (features/pin_guard.h), whose lock
// ends the call at once.
void mailbox::pin_key(str const& key)
{
    if (var2.empty())
        mute();
    char const k = key[0];
    if (k >= '0' && k <= '9')
        var2 += key;
    else if (k == '*')
        var2 = str();
    str const pin = get_extension_parm(user, extensions_mb_pin);
    if (k != '#' && var2.length() != pin.length())
        return;
    str const account = get_canonical_useratdomain(user);
    bool const right = !var2.empty() && !pin.empty() && equal_in_constant_time(var2, pin);
    var2 = str();
    // The owner's own phone is never locked out of its own mailbox.
    pin_verdict const verdict = pin_counted(leg, user, right);
    if (verdict == pin_verdict::admitted) {
        goto_state(get_msg_new() > 0 ? state_read_messages : state_menu);
        return;
    }
    int const tries = cobjs.get(cobj, cobj_ivr_var6).value() + 1;
    cobjs.set(cobj, cobj_ivr_var6, decimal(tries), false, false);
    if (verdict == pin_verdict::wrong && tries < pin_tries) {
        log_msg(log_group::app, 5,
            str::sprintf("Mailbox %s: wrong PIN from %s (%d of %d)", account, cobjs.get(cobj, cobj_from), tries, pin_tries));
        goto_state(state_wrong_pin);
        return;
    }
    log_msg(log_group::app, 4,
        verdict == pin_verdict::locked
            ? str::sprintf("Mailbox %s: call from %s hung up: its PINs are locked", account, cobjs.get(cobj, cobj_from))
            : str::sprintf(
                  "Mailbox %s: call from %s hung up after %d wrong PINs", account, cobjs.get(cobj, cobj_from), tries));
    on_hangup();
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, 403, str("Forbidden"));
}

void mailbox::on_dtmf(str const& key)
{
    if (key.length() != 1) {
        if (log_check_condition(log_group::app, 0))
            log_add_message(log_group::app, 0, str::sprintf("Received unknown DTMF %s", str::arg_str(key)));
        return;
    }
    refresh_timer(0);
    char const k = key[0];
    if (k == 'F' || k == 'f') {
        soap_start_t38(call_id);
        return;
    }
    bool const digit = k >= '0' && k <= '9';
    if (state == state_announcement) {
        if (k == '0' && try_escape())
            return;
        if (k == '*') {
            var2 = str();
            goto_state(state_ask_pin);
        } else if (k == '#') {
            soap_dialog_state_entry_output(leg, call_id, mb_beep, false, true, false, str(), true, 200, str("Ok"),
                str(), false, keys_secret());
        } else if (get_extension_parm(user, extensions_mb_pin).length() > 1) {
            mute();
            var2 = digit ? key : str();
            goto_state(state_wait_pin);
        }
    } else if (state == state_full) {
        if (k == '*') {
            var2 = str();
            goto_state(state_ask_pin);
        }
    } else if (state == state_record) {
        if (k == '*' || k == '#') {
            arm(c_inactive, 30000);
            goto_state(state_after_recording);
        } else if (k == 'S') {
            on_hangup();
            int const c = cobj;
            cobj = 0;
            cobj_hangup(c, 486, str("Busy Here"));
        }
    } else if (state == state_after_recording) {
        switch (k) {
        case '0':
            if (!get_mailbox_escape(get_domain(user), user).empty()) {
                send_mwi(user);
                hand_over(0, get_mailbox_escape(get_domain(user), user));
            }
            break;
        case '1':
            delete_message(var4);
            goto_state(state_thanks2);
            break;
        case '2':
            delete_message(var4);
            goto_state(state_announcement3);
            break;
        case '3':
            mark("urgent", bi_space);
            break;
        case '4':
            mark("private", bi_space);
            break;
        case '9':
            send_new_message(var4);
            goto_state(state_thanks);
            break;
        default: break;
        }
    } else if (state == state_ask_pin || state == state_wait_pin) {
        pin_key(key);
    } else if (state == state_wrong_pin) {
        var2 = digit ? key : str();
        goto_state(state_wait_pin);
    } else if (!menu_key(k) && !message_key(k) && !greeting_key(k)) {
        forward_key(k);
    }
}

// The new access code has the domain's length; "1" stores it.
void mailbox::new_pin_key(char k)
{
    int size = domain_column(domains_mb_pinsize).value();
    if (size <= 0)
        size = 4;
    bool const digit = k >= '0' && k <= '9';
    if (state == state_pin_greet || state == state_pin_enter) {
        if (digit) {
            if (state == state_pin_greet)
                var2 = str();
            var2 += k;
            // Measured after every digit, the first included: a one-digit
            // code can be confirmed too.
            if (var2.length() >= size)
                goto_state(state_pin_verify);
            else if (state == state_pin_greet)
                goto_state(state_pin_enter);
        } else if (k == '*') {
            var2 = str();
            goto_state(state == state_pin_greet ? state_menu : state_pin_greet);
        }
    } else if (k == '1' && !var2.empty()) {
        set_extension_parm(user, extensions_mb_pin, var2);
        log_msg(log_group::app, 5,
            str::sprintf("Mailbox %s: the owner set a new PIN", str::arg_str(get_canonical_useratdomain(user))));
        var2 = str();
        goto_state(state_menu);
    } else if (k == '*') {
        var2 = str();
        goto_state(state_menu);
    }
}

bool mailbox::menu_key(char k)
{
    bool const digit = k >= '0' && k <= '9';
    if (state == state_menu) {
        switch (k) {
        case '1':
            goto_state(state_read_messages);
            break;
        case '2':
            goto_state(state_pin_greet);
            break;
        case '3':
            goto_state(state_name_prerec);
            break;
        case '4':
            goto_state(state_greet_prerec);
            break;
        case '5':
            goto_state(state_msg_prerec);
            break;
        case '9':
            goto_state(state_list_greetings);
            break;
        case '*':
            var2 = str("*");
            goto_state(state_starcode);
            break;
        default:
            break;
        }
    } else if (state == state_read_messages) {
        if (k == '#')
            goto_next_message(false);
        else if (k == '*')
            goto_state(state_menu);
    } else if (state == state_starcode) {
        if (digit)
            var2 += k;
        else if (k == '#' && !var2.empty())
            hand_over(user, var2);
        else if (k == '*')
            goto_state(state_menu);
    } else if (state == state_call_back) {
        if (k == '1' && !var2.empty())
            hand_over(user, var2);
        else if (k == '*')
            goto_state(state_next_message);
    } else if (state == state_list_greetings) {
        if (k == '0' || k == '9') {
            set_extension_parm(user, extensions_personal, str());
            set_extension_parm(user, extensions_name_use, str(k == '0' ? "true" : "false"));
            goto_state(state_menu);
        } else if (k >= '1' && k <= '5') {
            str const greeting(k, 1);
            if (greeting_keys().count(greeting)) {
                set_extension_parm(user, extensions_personal, get_personal_file(user, greeting));
                goto_state(state_menu);
            }
        } else if (k == '*') {
            goto_state(state_menu);
        }
    } else if (one_of(state, {&state_pin_greet, &state_pin_enter, &state_pin_verify})) {
        new_pin_key(k);
    } else {
        return false;
    }
    return true;
}

// The head row of the queue, when it is one of the account's messages.
int mailbox::own_head() const
{
    int const row = head_row(var1);
    return row != 0 && messages.has_row(row) && messages.get(row, messages_user).value() == user ? row : 0;
}

bool mailbox::message_key(char k)
{
    if (!reading(state) && state != state_next_message)
        return state == state_message_deleted;
    str const lang = call_lang(cobj);
    bool const has_move2 = wav_available(prompt("mb_to_move2"), lang);
    switch (k) {
    case '0': {
        str list;
        std::pair<char const*, int> const help[] = {{"mb_reverse", 1}, {"mb_stop_playback", 2}, {"mb_fastforward", 3},
            {"mb_to_repeat", 4}, {"mb_to_envelope", 5}, {has_move2 ? "mb_to_move2" : "mb_to_move", 6},
            {"mb_to_delete", 7}, {"mb_to_callback", 8}, {"mb_to_save", 9}};
        for (auto const& [name, digit] : help) {
            add(list, name);
            add(list, ivr_press(digit));
        }
        add(list, bi_space2);
        files = list;
        play_next_audio_file();
        break;
    }
    case '4':
        goto_state(state_read_a_message_short);
        break;
    case '5':
        goto_state(state_read_a_message_env);
        break;
    case '6':
        var2 = str();
        goto_state(has_move2 ? state_move_mailbox_ex : state_move_mailbox);
        break;
    case '7': {
        int const row = own_head();
        var1 = drop_head(var1);
        if (row != 0) {
            str const id = messages.get(row, messages_callid);
            if (id.empty()) {
                delete_message(row);
                send_mwi(user);
            } else {
                delete_message(id);
            }
        }
        goto_state(state_message_deleted);
        break;
    }
    case '8': {
        int const row = own_head();
        if (row == 0)
            break;
        str const name = get_spell_name(messages.get(row, messages_from), get_domain(user));
        if (name.empty() || !ivr_spellable(name))
            break;
        messages.set(row, messages_new, str("false"), true, false);
        send_mwi(user);
        var2 = name;
        goto_state(state_call_back);
        break;
    }
    case '9': {
        int const row = own_head();
        if (row != 0) {
            str const id = messages.get(row, messages_callid);
            if (id.empty())
                mark_row_as_read(row);
            else
                mark_as_read(id);
        }
        goto_next_message(true);
        break;
    }
    case '#':
        goto_next_message(true);
        break;
    case '*':
        goto_state(state_menu);
        break;
    case '1':
    case '2':
    case '3': {
        if (!reading(state))
            break;
        int speed = var5.value();
        if (k == '1')
            speed = speed < 0 ? speed - 1 : -1;
        else if (k == '2')
            speed = var5.empty() || var5 == "1" ? 0 : 1;
        else
            speed = speed < 2 ? 2 : speed + 1;
        soap_set_playback_speed(call_id, speed);
        var5 = decimal(speed);
        break;
    }
    default:
        break;
    }
    return true;
}

bool mailbox::greeting_key(char k)
{
    bool const name = one_of(state, {&state_name_postrec, &state_name_play});
    bool const greeting = one_of(state, {&state_greet_postrec, &state_greet_play});
    if (state == state_name_greet) {
        if (k == '1') {
            goto_state(state_name_prerec);
        } else if (k == '2') {
            set_extension_parm(user, extensions_name_use, str("false"));
            goto_state(enter_usermode());
        }
    } else if (one_of(state, {&state_name_rec, &state_greet_rec})) {
        if (k == '#' || k == '*')
            goto_state(state == state_name_rec ? state_name_postrec : state_greet_postrec);
    } else if (name || greeting) {
        bool const playing = state == state_name_play || state == state_greet_play;
        if (playing && (k == '#' || k == '*')) {
            goto_state(name ? state_name_postrec : state_greet_postrec);
        } else if (k == '1') {
            goto_state(name ? state_name_play : state_greet_play);
        } else if (k == '2') {
            if (name)
                set_extension_parm(user, extensions_name_use, str("true"));
            else
                set_extension_parm(user, extensions_personal, get_personal_file(user, str("1")));
            goto_state(enter_usermode());
        } else if (k == '3') {
            goto_state(name ? state_name_prerec : state_greet_prerec);
        } else if (k == '4') {
            if (name) {
                set_extension_parm(user, extensions_name_use, str("false"));
            } else {
                remove_working_file(get_personal_file(user, str("1")), true);
                std::set<str> keys = greeting_keys();
                keys.erase(str("1"));
                set_greeting_keys(keys);
            }
            goto_state(enter_usermode());
        } else if (k == '*') {
            goto_state(enter_usermode());
        }
    } else {
        return one_of(state, {&state_name_prerec, &state_greet_prerec, &state_msg_prerec});
    }
    return true;
}

std::set<str> mailbox::greeting_keys() const
{
    std::set<str> keys;
    str const list = get_extension_parm(user, extensions_personal_greetings);
    for (int i = 0;; i++) {
        str const k = list.get_field(i, ' ');
        if (k.empty())
            break;
        keys.insert(k);
    }
    return keys;
}

void mailbox::set_greeting_keys(std::set<str> const& keys)
{
    str joined;
    for (str const& k : keys)
        add(joined, k);
    set_extension_parm(user, extensions_personal_greetings, joined);
}

// The account that var2 names in the mailbox's domain; 0 when none.
int mailbox::target() const { return var2.empty() ? 0 : find_user(get_domain(user), var2, false); }

// Back to the menu after a composed message (or, with vmail_too, after a
// voicemail message); otherwise on with the queue, or its next message.
void mailbox::after_forward(bool vmail_too, bool queue)
{
    str const type = messages.has_row(var4) ? messages.get(var4, messages_type) : str();
    if (type == messages_type_msg || (vmail_too && type == messages_type_vmail))
        goto_state(state_menu);
    else if (queue)
        goto_next_message(false);
    else
        goto_state(state_next_message);
}

void mailbox::mark(char const* attribute, str const& pause)
{
    if (messages.has_row(var4) && messages.get(var4, messages_user).value() == user)
        messages.set(var4, messages_attribute, str(attribute), true, false);
    files = prompt(str(attribute) == "urgent" ? "mb_message_urgent" : "mb_message_private");
    add(files, pause);
    play_next_audio_file();
}

// "to" and the target's recorded name, else its number spelled.
void mailbox::add_target_announcement(int account)
{
    str const canonical = get_canonical_user_name(account);
    if (get_extension_parm(account, extensions_name_use).icmp("true")) {
        add(files, "bi_to");
        add(files, get_name_file(account));
    } else if (ivr_spellable(canonical)) {
        add(files, "bi_to");
        add(files, "aa_extension");
        add(files, ivr_spell(canonical));
    }
}

bool mailbox::forward_key(char k)
{
    bool const digit = k >= '0' && k <= '9';
    bool const has_move2 = wav_available(prompt("mb_to_move2"), call_lang(cobj));
    str const& confirm = has_move2 ? state_move_mailbox_ex : state_move_confirm;
    if (state == state_msg_rec) {
        if (k == '#' || k == '*') {
            var1 = decimal(var4) + str(":1");
            goto_state(state_move_mailbox_ex);
        }
    } else if (state == state_move_mailbox_ex) {
        switch (k) {
        case '1':
        case '2':
            var2 = str();
            goto_state(k == '1' ? state_move_mailbox_m1 : state_move_mailbox_c1);
            break;
        case '3':
            goto_state(state_move_record1);
            break;
        case '4':
            mark("urgent", bi_space2);
            break;
        case '5':
            mark("private", bi_space2);
            break;
        case '*':
            after_forward(false, false);
            break;
        default:
            break;
        }
    } else if (state == state_move_mailbox_m1) {
        mute();
        if (digit) {
            var2 += k;
        } else if (k == '#') {
            int const to = target();
            if (!takes_messages(to)) {
                goto_state(state_move_mailbox_m2);
            } else if (int const row = own_head()) {
                var1 = drop_head(var1);
                messages.set(row, messages_type, messages_type_vmail, false, false);
                messages.set(row, messages_user, decimal(to), false, false);
                messages.set(row, messages_new, str("true"), true, false);
                send_new_message(row);
                files = prompt("mb_moving");
                add_target_announcement(to);
                play_next_audio_file();
                var2 = str();
                send_mwi(user);
            } else {
                var1 = drop_head(var1);
            }
        } else {
            goto_state(state_move_mailbox_ex);
        }
    } else if (state == state_move_mailbox_m2 || state == state_move_mailbox_m3) {
        if (k == '#' || k == '*')
            after_forward(false, true);
    } else if (state == state_move_mailbox_c1) {
        mute();
        if (digit) {
            var2 += k;
        } else if (k == '*') {
            var2 = str();
            goto_state(state_move_mailbox_c1);
        } else if (k == '#') {
            if (var2.empty()) {
                after_forward(true, true);
                return true;
            }
            int const to = target();
            int const row = own_head();
            bool const copied = to != 0 && row != 0 && copy_a_message(to, user, row, var2);
            files = prompt(copied ? "mb_copied" : "aa_not_existing");
            if (copied && is_extension(to))
                add_target_announcement(to);
            play_next_audio_file();
            var2 = str();
        } else {
            goto_state(state_move_mailbox_ex);
        }
    } else if (state == state_move_mailbox) {
        mute();
        if (digit) {
            var2 += k;
            if (target() != 0)
                on_dtmf(str("#"));
        } else if (k == '#') {
            if (target() == 0) {
                var2 = str();
                files = prompt("mb_move_noexist");
                play_next_audio_file();
            } else {
                goto_state(state_move_confirm);
            }
        } else if (k == '*') {
            if (var2.empty()) {
                goto_state(state_next_message);
            } else {
                var2 = str();
                goto_state(state_move_mailbox);
            }
        }
    } else if (state == state_move_confirm) {
        int const to = target();
        if (k == '1' && to != 0) {
            int const row = own_head();
            var1 = drop_head(var1);
            if (row != 0) {
                if (takes_messages(to)) {
                    messages.set(row, messages_user, decimal(to), false, false);
                    messages.set(row, messages_new, str("true"), true, false);
                    send_new_message(row);
                    files = prompt("mb_moving");
                    send_mwi(user);
                } else {
                    files = prompt("mb_move_noexist");
                }
                play_next_audio_file();
            }
        } else if (k == '2') {
            goto_state(state_move_record1);
        } else if (k == '3' && to != 0) {
            if (int const row = own_head()) {
                if (copy_a_message(to, user, row, var2)) {
                    var2 = str();
                    goto_state(state_move_mailbox);
                } else {
                    files = prompt("mb_move_noexist");
                    play_next_audio_file();
                }
            }
        } else if (k == '*') {
            var2 = str();
            goto_state(state_next_message);
        }
    } else if (state == state_move_record1) {
        if (k == '#')
            goto_state(state_move_record2);
        else if (k == '*')
            goto_state(confirm);
    } else if (state == state_move_record2) {
        if (k == '*')
            if (int const row = own_head())
                messages.set(row, messages_comment, str(), true, false);
        if (k == '#' || k == '*')
            goto_state(confirm);
    } else {
        return false;
    }
    return true;
}

// ---- prompts ----

// The owner's recorded name, or the user name spelled; empty when neither
// may be said. In "after_recording" the name file counts only with name_use
// "true" in any case.
str mailbox::user_name_part(bool spelled_only)
{
    str const name = get_canonical_user_name(user);
    if (!spelled_only && get_extension_parm(user, extensions_name_use).icmp("true"))
        return get_name_file(user);
    return ivr_spellable(name) ? ivr_spell(name) : str();
}

str mailbox::announcement_list()
{
    str list;
    // A greeting whose file is not there (a configuration document carries
    // the row, not the recording) would leave the caller only the beep: the
    // standard announcement stands in, as for an extension without one.
    str const named = get_extension_parm(user, extensions_personal);
    str const personal = !named.empty() && str::file_exists(named) ? named : str();
    if (!personal.empty()) {
        add(list, personal);
    } else {
        str const name = get_canonical_user_name(user);
        str const name_file = get_name_file(user);
        bool const recorded = str::file_exists(name_file);
        if (get_extension_parm(user, extensions_name_use) != "false" && (recorded || ivr_spellable(name))) {
            add(list, "mb_this_is_the_mailbox_of");
            add(list, recorded ? name_file : ivr_spell(name));
        } else {
            add(list, "mb_you_have_reached");
        }
    }
    if (personal.empty() || domain_column(domains_record_annoucement) != "false") {
        add(list, "mb_leave_msg_after_tone");
        if (!get_mailbox_escape(get_domain(user), user).empty()) {
            add(list, "mb_connect_operator");
            add(list, ivr_press(0));
            add(list, bi_space2);
        }
    }
    add(list, mb_beep);
    return list;
}

str mailbox::message_count_list()
{
    int const n = get_msg_new(), s = get_msg_old();
    str list = prompt("mb_you_have");
    if (n > 0) {
        add(list, n == 1 ? prompt("bi_1f") : ivr_number(n));
        add(list, "mb_new");
    }
    if (n > 0 && s > 0)
        add(list, "mb_and");
    if (s > 0) {
        add(list, s == 1 ? prompt("bi_1f") : ivr_number(s));
        add(list, "mb_saved");
    }
    if (n + s == 0) {
        add(list, ivr_number(0));
        add(list, "mb_messages");
        add(list, bi_space2);
    } else {
        add(list, n + s == 1 ? "mb_message" : "mb_messages");
    }
    return list;
}

str mailbox::current_message_list()
{
    int number = 0;
    int const row = head_row(var1, &number);
    if (row == 0)
        return str();
    str const mark = messages.get(row, messages_attribute);
    int const domain = get_domain(user);
    str list;
    bool envelope = state == state_read_a_message_env;
    if (state == state_read_a_message_short) {
        add(list, "mb_number");
        add(list, ivr_number(number));
        envelope = domains.get(domain, domains_play_envelope) == "true";
    }
    if (envelope) {
        add(list, "bi_received");
        add(list, ivr_time(atimestamp(messages.get(row, messages_start)), atimestamp::now(),
                      ctrl_read_registry(ctrl_settings::language_audio), get_extension_tz(user)));
        str const spell = get_spell_name(messages.get(row, messages_from), domain);
        if (ivr_spellable(spell)) {
            add(list, "bi_from");
            add(list, ivr_spell_tel(spell));
        }
    }
    if (mark == "urgent")
        add(list, "mb_marked_urgent");
    else if (mark == "private")
        add(list, "mb_marked_private");
    add(list, messages.get(row, messages_filename));
    return list;
}

str mailbox::greeting_list()
{
    std::set<str> const keys = greeting_keys();
    str list, kept;
    bool dropped = false;
    for (str const& k : keys) {
        int const n = k.value();
        str const file = get_personal_file(user, k);
        if (k.is_number() && n >= 1 && n <= 5 && str::file_exists(file)) {
            add(list, "aa_for");
            add(list, file);
            add(list, ivr_press(n));
            add(list, bi_space);
            add(kept, k);
        } else {
            str::remove_file(file, true);
            dropped = true;
        }
    }
    if (dropped)
        set_extension_parm(user, extensions_personal_greetings, kept);
    str const name = get_canonical_user_name(user);
    bool const uses_name = get_extension_parm(user, extensions_name_use).icmp("true");
    if (uses_name || ivr_spellable(name)) {
        add(list, "aa_for");
        add(list, "mb_this_is_the_mailbox_of");
        add(list, uses_name ? get_name_file(user) : ivr_spell(name));
        add(list, ivr_press(0));
        add(list, bi_space);
    }
    add(list, "aa_for");
    add(list, "mb_you_have_reached");
    add(list, ivr_press(9));
    add(list, space50);
    return list;
}

str mailbox::next_message_list()
{
    str list = prompt("mb_end_of_message");
    add(list, "mb_to_repeat");
    add(list, ivr_press(4));
    add(list, space5);
    add(list, "mb_to_delete");
    add(list, ivr_press(7));
    add(list, space5);
    int const row = head_row(var1);
    if (row != 0 && messages.has_row(row) &&
        ivr_spellable(get_spell_name(messages.get(row, messages_from), get_domain(user)))) {
        add(list, "mb_to_callback");
        add(list, ivr_press(8));
        add(list, space5);
    }
    if (domain_column(domains_play_envelope) == "true") {
        add(list, "mb_to_envelope");
        add(list, ivr_press(5));
        add(list, space5);
    }
    add(list, "mb_to_help");
    add(list, ivr_press(0));
    add(list, bi_space2);
    return list;
}

str mailbox::get_audio_list()
{
    str const lang = call_lang(cobj);
    auto available = [&](char const* name) { return wav_available(prompt(name), lang); };
    str list;
    if (state == state_announcement) {
        list = announcement_list();
    } else if (state == state_announcement3) {
        add(list, "mb_leave_msg_after_tone");
        add(list, mb_beep);
    } else if (state == state_full) {
        add(list, "mb_full");
    } else if (state == state_thanks) {
        add(list, "mb_thank_you_for_message");
    } else if (state == state_thanks2 || state == state_message_deleted) {
        add(list, "mb_message_deleted");
    } else if (state == state_after_recording) {
        add(list, "mb_after_recording");
        if (!get_mailbox_escape(get_domain(user), user).empty()) {
            add(list, "mb_connect_operator");
            add(list, ivr_press(0));
        }
        add(list, bi_space);
        add(list, "mb_to_send");
        add(list, user_name_part(false));
        add(list, ivr_press(9));
        add(list, bi_space2);
    } else if (state == state_ask_pin) {
        add(list, "ex_enter_access_code");
    } else if (state == state_wrong_pin) {
        add(list, "mb_wrong_pin");
        add(list, bi_space2);
    } else if (state == state_menu) {
        for (char const* p : {"mb_main_menu", "mb_main_menu1", "mb_main_menu2", "mb_main_menu3", "mb_main_menu4"})
            add(list, p);
        if (available("mb_enter_choice2")) {
            add(list, "mb_enter_choice2");
            add(list, ivr_press(5));
        }
        add(list, "mb_main_menu9");
        add(list, space50);
    } else if (state == state_read_messages) {
        list = message_count_list();
    } else if (reading(state)) {
        list = current_message_list();
    } else if (state == state_next_message) {
        list = next_message_list();
    } else if (state == state_name_greet) {
        for (char const* p : {"mb_no_name_ask1", "mb_no_name_ask2", "mb_no_name_ask3"})
            add(list, p);
        add(list, bi_space2);
    } else if (state == state_name_prerec) {
        add(list, "mb_record_name_start");
        add(list, mb_beep);
    } else if (state == state_name_postrec || state == state_greet_postrec) {
        add(list, "mb_record_name_verify");
        add(list, bi_space2);
    } else if (state == state_name_play) {
        add(list, get_name_file(user));
    } else if (state == state_greet_prerec) {
        add(list, "mb_record_greet_start");
        add(list, mb_beep);
    } else if (state == state_greet_play) {
        add(list, get_personal_file(user, str("1")));
    } else if (state == state_list_greetings) {
        list = greeting_list();
    } else if (state == state_pin_greet) {
        add(list, "mb_pin_greet");
        add(list, bi_space2);
    } else if (state == state_pin_verify) {
        add(list, "mb_pin_verify1");
        add(list, ivr_spell(var2));
        add(list, "mb_pin_verify2");
        add(list, bi_space2);
    } else if (state == state_starcode) {
        add(list, bi_space2);
    } else if (state == state_call_back) {
        add(list, "mb_callback_number");
        add(list, ivr_spell(var2));
        for (char const* p : {"mb_confirm", "bi_press_1", "mb_cancel", "bi_press_star"})
            add(list, p);
        add(list, bi_space2);
    } else if (state == state_move_mailbox) {
        add(list, "mb_move_mailbox");
        add(list, bi_space2);
    } else if (state == state_move_mailbox_ex) {
        add(list, "mb_move");
        add(list, ivr_press(1));
        add(list, "mb_copy");
        add(list, ivr_press(2));
        if (messages.get(var4, messages_type) != messages_type_msg) {
            add(list, "mb_to_comment");
            add(list, ivr_press(3));
        }
        if (available("mb_to_mark_urgent")) {
            add(list, "mb_to_mark_urgent");
            add(list, ivr_press(4));
        }
        if (available("mb_to_mark_private")) {
            add(list, "mb_to_mark_private");
            add(list, ivr_press(5));
        }
        add(list, bi_space2);
    } else if (state == state_move_confirm) {
        add(list, "mb_to_send");
        add(list, ivr_spell(var2));
        add(list, ivr_press(1));
        add(list, bi_space);
        add(list, "mb_to_comment");
        add(list, ivr_press(2));
        add(list, bi_space);
        add(list, "mb_to_copy");
        add(list, ivr_press(3));
        add(list, bi_space2);
    } else if (state == state_move_record1) {
        add(list, "code_record_start");
        add(list, mb_beep);
    } else if (state == state_move_mailbox_m1) {
        add(list, "code_speeda");
        add(list, bi_space2);
    } else if (state == state_move_mailbox_m2) {
        add(list, "aa_not_existing");
        add(list, bi_space2);
    } else if (state == state_move_mailbox_m3) {
        add(list, bi_space);
    } else if (state == state_move_mailbox_c1) {
        add(list, "mb_sendmessagerecipalm");
        add(list, bi_space2);
    } else if (state == state_msg_prerec) {
        add(list, "mb_recordmessage");
        add(list, mb_beep);
    } else if (!one_of(state, {&state_record, &state_wait_pin, &state_name_rec, &state_greet_rec, &state_pin_enter,
                   &state_move_record2, &state_msg_rec})) {
        if (log_check_condition(log_group::app, 0))
            log_add_message(log_group::app, 0, str::sprintf("Mailbox: Illegal state %s", str::arg_str(state)));
    }
    return list;
}

bool mailbox::play_next_audio_file()
{
    if (files.empty())
        return false;
    if (reading(state) && !var5.empty()) {
        // At another speed the items go one by one, each end bringing the
        // next.
        str const item = files.get_field(0, ' ');
        int const blank = files.find(str(" "));
        files = blank < 0 ? str() : files.substr(blank + 1).strip(str(" \t"));
        soap_set_playfile(call_id, item, false, false, var5);
        return true;
    }
    soap_dialog_state_entry_output(
        leg, call_id, files, false, true, false, str(), true, 200, str("Ok"), str(), false, keys_secret());
    files = str();
    return true;
}

void mailbox::release()
{
    begin_cdr_segment(cobj, str());
    soap_dialog_state_entry_output(
        leg, call_id, str(), false, false, false, str(), false, 487, str("Temporarily Unavailable"), str(), false);
}

void mailbox::on_audio_end()
{
    if (play_next_audio_file())
        return;
    bool const has_move2 = wav_available(prompt("mb_to_move2"), call_lang(cobj));
    if (state == state_announcement || state == state_announcement3) {
        goto_state(state_record);
    } else if (one_of(state, {&state_full, &state_thanks, &state_thanks2})) {
        release();
    } else if (state == state_record) {
        goto_state(state_thanks);
    } else if (one_of(state, {&state_after_recording, &state_menu, &state_name_greet, &state_name_postrec,
                   &state_greet_postrec, &state_move_mailbox_ex})) {
        goto_state(state);
    } else if (state == state_wrong_pin) {
        goto_state(state_ask_pin);
    } else if (one_of(state, {&state_read_messages, &state_message_deleted, &state_move_confirm})) {
        goto_next_message(false);
    } else if (reading(state)) {
        goto_state(state_next_message);
    } else if (state == state_next_message) {
        int const row = head_row(var1);
        goto_next_message(true);
        if (row != 0 && messages.has_row(row))
            messages.set(row, messages_new, str("false"), true, false);
    } else if (state == state_name_prerec) {
        goto_state(state_name_rec);
    } else if (state == state_name_rec || state == state_name_play) {
        goto_state(state_name_postrec);
    } else if (state == state_greet_prerec) {
        goto_state(state_greet_rec);
    } else if (state == state_greet_rec || state == state_greet_play) {
        goto_state(state_greet_postrec);
    } else if (state == state_move_record1) {
        goto_state(state_move_record2);
    } else if (state == state_move_record2) {
        goto_state(has_move2 ? state_move_mailbox_ex : state_move_confirm);
    } else if (state == state_move_mailbox_m1) {
        goto_state(state_move_mailbox_m3);
    } else if (state == state_move_mailbox_m2) {
        goto_state(var1.empty() ? state_menu : state_move_mailbox_ex);
    } else if (state == state_move_mailbox_m3) {
        if (messages.has_row(var4) && messages.get(var4, messages_type) == messages_type_msg)
            goto_state(state_menu);
        else
            goto_next_message(false);
    } else if (state == state_msg_prerec) {
        goto_state(state_msg_rec);
    }
}

void mailbox::on_hangup()
{
    if (state == state_record) {
        end_of_recording(cobj, var4, 1);
        send_new_message(var4);
    } else if (one_of(state, {&state_announcement, &state_announcement3, &state_full})) {
        email_missed_call(user, cobj);
    } else if (state == state_after_recording) {
        send_new_message(var4);
    }
    if (get_extension_parm(user, extensions_mwi) != "false")
        notify_mwi(user, 0);
    cleanup_temp(user);
    begin_cdr_segment(cobj, str());
}

// ---- timers and leaving the mailbox ----

void mailbox::on_timeout(str const& name, str const&)
{
    if (name == c_stop_rec) {
        if (state == state_record) {
            arm(c_inactive, 30000);
            goto_state(state_after_recording);
        }
    } else if (name == c_stop_comment) {
        if (state == state_move_record2)
            goto_state(wav_available(prompt("mb_to_move2"), call_lang(cobj)) ? state_move_mailbox_ex
                                                                              : state_move_confirm);
    } else if (name == c_inactive) {
        on_hangup();
        int const c = cobj;
        cobj = 0;
        cobj_hangup(c, 486, str("Busy Here"));
    }
}

// The call leaves the mailbox for a number dialled in the account's domain;
// the new destination owns the row from here on.
void mailbox::hand_over(int account, str const& number)
{
    set_fax(false);
    begin_cdr_segment(cobj, str());
    int const c = cobj;
    cobj = 0;
    dial_a_number(account, c, convert_to_uri(number, get_domain(user)), str());
}

bool mailbox::try_escape()
{
    str const destination = get_mailbox_escape(get_domain(user), user);
    if (destination.empty())
        return false;
    hand_over(0, destination);
    return true;
}

void mailbox::redirect_to_external(str const& destination)
{
    int const domain = get_domain(user);
    str const dial = replace_ani(destination, user, str());
    sip_uri const uri = convert_to_uri(dial, domain);
    set_fax(false);
    str const target = uri.serialize();
    if (log_check_condition(log_group::app, 6))
        log_add_message(log_group::app, 6,
            str::sprintf("Redirecting to external voicemail account %s destination %s",
                str::arg_str(get_canonical_user_name(user)), str::arg_str(target)));
    set_ivr_user(cobj, user, str("extcall"));
    int const c = cobj;
    cobj = 0;
    feature::extcall(c, leg).start(target);
}

void mailbox::call_cell(int account)
{
    if (get_extension_parm(account, extensions_cell_mwi) != "true")
        return;
    int const domain = get_domain(account);
    str const from = get_canonical_name(account, str());
    int const ring = ctrl_read_registry(ctrl_settings::cellphone_timeout).empty()
        ? 20
        : ctrl_read_registry(ctrl_settings::cellphone_timeout).value();
    for (int row : cells.search_list(cells_user, decimal(account), 2147483647, 0, false)) {
        str const number = cells.get(row, cells_number);
        str const to = str("<") + convert_to_uri(number, domain).serialize() + str(">");
        caller::call_object(account, from, to).start_mwi(number, ring);
    }
}

void mailbox::set_diversion(int call_object, int account, str const& reason)
{
    str value;
    if (ctrl_read_registry(ctrl_settings::diversion_style) == "sip")
        value = get_canonical_name(account, str());
    else
        value = str("<tel:") + get_canonical_user_name(account) + str(">");
    value += str(";reason=") + reason + str(";screen=no;privacy=off");
    cobjs.set(call_object, cobj_diversion, value, true, false);
}

// ---- the dispatchers' entries ----

namespace {

void mailbox_call_hook_start(int cobj, bool owner) { mailbox(cobj, 0).start(owner); }
void hook_start_rec_greeting(int cobj) { mailbox(cobj, 0).start_rec_greeting(); }
void mailbox_call_hook_dtmf(int cobj, str const& key) { mailbox(cobj, 0).on_dtmf(key); }
void mailbox_call_hook_audio_end(int cobj) { mailbox(cobj, 0).on_audio_end(); }
void mailbox_call_hook_timeout(int cobj, str const& name, str const& argument) { mailbox(cobj, 0).on_timeout(name, argument); }
void hook_hangup(int cobj) { mailbox(cobj, 0).on_hangup(); }

} // namespace

void install_mailbox()
{
    mailbox_hooks = {&mailbox_call_hook_start, &hook_start_rec_greeting, &mailbox::set_diversion, &mailbox_call_hook_dtmf, &mailbox_call_hook_audio_end,
        &mailbox_call_hook_timeout, &hook_hangup};
}
