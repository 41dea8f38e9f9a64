#include "features/attendant.h"

#include <cstdio>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/features.h"
#include "accounts/permission.h"
#include "callcontrol/pending.h"
#include "callcontrol/recording.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "features/attendant_email.h"
#include "features/attendant_states.h"
#include "features/cell.h"
#include "features/screening.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"
#include "sipserver/ringtones.h"

str const attendant::c_type_("attendant");
str const attendant::c_reason_missed("missed");
str const attendant::c_complete("c");
str const attendant::c_name_mode("n");
str const attendant::c_select("s");
str const attendant::c_mailbox("m");
str const attendant::c_redir("r");
str const attendant::c_newlanguage("l");
str const attendant::c_escape("*#");
str const attendant::c_pounds("pound");
str const attendant::c_input_lang("lang");
str const attendant::c_direct_dial_by_name("start");

using namespace attendant_names;

namespace {

str const c_timeout("timeout");
str const c_loopout("loopout");
str const c_operator_action("operator");
str const c_press("press");
str const c_answer_wait_action("wait");

// Name recordings of anonymous callers: one counter for the process.
int name_recording_counter = 1;

bool established(int cobj) { return dialog_established(cobjs.get(cobj, cobj_state)); }

void log_app(int level, str const& text) { log_msg(log_group::app, level, text); }

} // namespace

// ---- frame ----

attendant::attendant(int call_object, int l)
    : cobj(call_object)
{
    feature_place const place(cobj, l, "attendants");
    leg = place.leg;
    call_id = place.call_id;
    account = place.account;
    domain = place.domain;
    attendant_row = place.type_row;
    frame_.load(cobj, cobj_ivr_state, state);
    frame_.load(cobj, cobj_ivr_var1, var1_);
    frame_.load(cobj, cobj_ivr_var2, name_file);
    frame_.load(cobj, cobj_ivr_var3, redirect_number);
    frame_.load(cobj, cobj_ivr_var4, letters);
    frame_.load(cobj, cobj_ivr_var6, name_matches);
    frame_.load(cobj, cobj_ivr_var7, var7_);
    files = cobjs.get(cobj, cobj_ivr_files);
    int const blank = var1_.find(str(" "));
    i1_ = target = var1_.get_field(0, ' ').value();
    digits = blank >= 0 ? var1_.substr(blank + 1) : str();
    digits1_ = digits;
    i7_ = loop_count = var7_.value();
}

attendant::~attendant()
{
    if (target != i1_ || digits != digits1_) {
        str text = decimal(target);
        text += ' ';
        text += digits;
        frame_.produce(1, text);
    }
    if (loop_count != i7_)
        frame_.produce(6, decimal(loop_count));
    frame_.write_back(cobj);
}

int attendant::caller_extension() const
{
    int const e = legs.get(leg, leg_extension).value();
    return is_extension(e) ? e : 0;
}

from_to_spec const& attendant::caller_from() const
{
    str const text = cobjs.get(cobj, cobj_from);
    if (!from_parsed_ || text != from_text_) {
        from_text_ = text;
        from_spec_ = text;
        from_parsed_ = true;
    }
    return from_spec_;
}

str attendant::caller_number() const { return get_global_number(domain, caller_from().addr_spec().get_user()); }

void attendant::arm(str const& name, int ms, str const& argument)
{
    timers_clear_ = false;
    soap_dialog_timer_entry_output(call_id, decimal(ms), name, argument);
}

void attendant::cancel_press() { soap_dialog_timer_entry_output(call_id, str(), c_press, str()); }

void attendant::hangup_others()
{
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false))
        if (l != leg)
            leg_hangup(cobj, l, 486, str("Busy Here"));
}

str attendant::cleaned(str const& column) const
{
    return purify_telnumber_input(domain, get_extension_parm(target, column));
}

str attendant::cleaned_cell(int extension_row, str const& column) const
{
    return purify_telnumber_input(domain, extensions.get(extension_row, column));
}

// A forward number that is set and does not lead back to the caller.
bool attendant::usable_forward(str const& number) { return !number.empty() && !redirect_to_source(number); }

bool attendant::usable_forward(str const& number, int caller) const
{
    return !number.empty() && !leads_to(number, caller);
}

// ---- start ----

// The other legs ended and every named timer of the caller's leg cleared
// (dialog_hangup_all_others clears them with the legs), unless the caller
// has just done that.
void attendant::start_afresh(str const& text, bool cleared)
{
    if (!cleared)
        dialog_hangup_all_others(cobj, leg);
    if (leg == 0)
        soap_dialog_timer_clear(call_id);
    set_cobj_state(cobj, c_idle);
    digits = text;
    name_file = str();
    redirect_number = str();
    letters = str();
    name_matches = str();
    target = 0;
    loop_count = 0;
    timers_clear_ = true;
}

// An auto attendant's call begins: dial-by-name at once when the attendant
// says so, else the greeting (after the ringback a trunk's caller hears).
void attendant::greet()
{
    if (attendant_row != 0 && attendants.get(attendant_row, attendants_name_trigger).icmp("start")) {
        letters = str();
        goto_state(state_search_name);
        return;
    }
    refresh_hangup_timeout();
    set_cobj_state(cobj, c_connected);
    if (legs.get(leg, leg_trunk).value() != 0) {
        goto_state(state_answer_wait);
    } else {
        goto_state(state_welcome);
        begin_cdr_segment(cobj, cobj_duration_talk);
    }
}

void attendant::start(int extension, bool attendant_call, bool cleared)
{
    start_afresh(extension != 0 ? get_canonical_user_name(extension) : str(), cleared);
    str const number = caller_number();
    str const list = get_white_black_type(extension, number, domain);
    listed_target_ = extension;
    listed_number_ = number;
    listed_type_ = list;
    if (list == "black") {
        log_app(5, str::sprintf("Attendant: Caller %s is on black list, dropping the call", number));
        if (is_extension(extension))
            email_black_call(extension, cobj, number);
        else
            email_dom_black_call(cobj, number, domain);
        set_cobj_state(cobj, c_idle);
        int const c = cobj;
        cobj = 0;
        cobj_hangup(c, 486, str("Black listed Number"));
        return;
    }
    if (attendant_call && call_from_cellphone())
        return;
    set_first_lang();
    if (extension != 0) {
        int const caller = caller_extension();
        if (caller != 0 && !check_permission(extension, caller, extensions_permission_call, true)) {
            if (established(cobj)) {
                goto_state(state_permission_denied);
            } else {
                set_cobj_state(cobj, c_idle);
                int const c = cobj;
                cobj = 0;
                cobj_hangup(c, 403, str("Forbidden"));
            }
            return;
        }
        target = extension;
        route(caller);
        return;
    }
    if (check_night())
        return;
    check_fax();
    greet();
}

void attendant::start(str const& number, bool attendant_call)
{
    start_afresh(number);
    if (attendant_call && call_from_cellphone())
        return;
    set_first_lang();
    if (!number.empty()) {
        target = find_user(domain, number, false);
        goto_extension(0);
        return;
    }
    if (check_night())
        return;
    greet();
}

void attendant::cast(int call_object, int l) { attendant_cast(call_object, l); }

// ---- states and prompts ----

void attendant::goto_state(str const& new_state)
{
    if (new_state == state_connected) {
        set_cobj_state(cobj, c_connected);
        begin_cdr_segment(cobj, cobj_duration_talk);
    } else if (is_ringing(new_state)) {
        begin_cdr_segment(cobj, cobj_duration_ring);
    } else {
        begin_cdr_segment(cobj, cobj_duration_ivr);
    }
    bool const changed = new_state != state;
    if (changed && state == state_ask_record)
        soap_set_recording(call_id, str("recname"), str(), false, false);
    // "press" is armed only while digits or letters are typed.
    bool const typing = state == state_wait_digits || state == state_search_name || state == state_select_name;
    state = new_state;
    if (changed && typing)
        cancel_press();
    if (state == state_ask_record && changed) {
        if (name_file.empty())
            name_file = str::sprintf("recordings/anonymous%d.wav", name_recording_counter++);
        mute();
        soap_set_recording(call_id, str("recname"), name_file, false, false);
        return;
    }
    if (state != state_connected)
        play_next_audio_file(get_audio_list());
}

bool attendant::play_next_audio_file(str const& list)
{
    bool const loop = state == state_ringing || state == state_noise || state == state_busy || state == state_answer_wait;
    bool const cache = state == state_noise || state == state_ringing || state == state_answer_wait;
    int code = 200;
    if (state == state_noise)
        code = 100;
    else if (state == state_ringing || state == state_busy || state == state_answer_wait)
        code = get_ringback_code(leg);
    // An answer is "Ok" even before the call is established: it is what
    // establishes it.
    str reason("Ok");
    if (!established(cobj) && code < 200)
        reason = str(code == 180 ? "Ringing" : "Session Progress");
    // The cell phone's code stays out of the log.
    soap_dialog_state_entry_output(leg, call_id, list, loop, !loop, cache, str(), true, code, reason,
        legs.get(leg, leg_picture), false, state == state_cell_pin);
    return true;
}

void attendant::on_audio_end()
{
    if (state == state_welcome) {
        register_operator_timeout();
        digits = str();
        goto_state(state_ask_extension);
    } else if (state == state_ask_extension) {
        str const loops = attendants.get(attendant_row, attendants_welcome_loop);
        if (loops.empty()) {
            goto_state(state_ask_extension);
            return;
        }
        if (++loop_count == loops.value())
            register_welcome_loop_timeout();
        else
            goto_state(state_welcome);
    } else if (state == state_ask_callback || state == state_ask_callback2) {
        // A caller who presses no key is not held in the offer: after it was
        // heard twice the mailbox takes the call, as callers who do not know
        // the keys expect.
        if (++loop_count < offer_rounds)
            play_next_audio_file(get_audio_list());
        else
            end_offer_unanswered();
    } else if (state == state_ringing || state == state_noise || state == state_search_name ||
        state == state_select_name || state == state_ask_ext || state == state_ask_ext2 ||
        state == state_cell_calling || state == state_answer_wait || state == state_cell_pin) {
        play_next_audio_file(get_audio_list());
    } else if (state == state_callback_active) {
        hangup();
    } else if (state == state_redirecting) {
        log_app(5, str::sprintf("Attendant: Redirecting to %s", redirect_number));
        clear_fax();
        int const c = cobj;
        cobj = 0;
        dial_a_number(target, c, convert_to_uri(redirect_number, domain), str());
    } else if (state == state_busy || state == state_no_answer || state == state_not_existing ||
        state == state_blocked) {
        digits = str();
        if (attendant_row != 0)
            goto_state(state_ask_extension);
        else
            hangup();
    } else if (state == state_name_not_existing) {
        goto_state(state_search_name);
    } else if (state == state_say_extension) {
        goto_extension(digits, 0);
    } else if (state == state_ask_prompt) {
        goto_state(state_ask_record);
    } else if (state == state_say_ip || state == state_say_version) {
        digits = str();
        goto_state(state_ask_extension);
    } else if (state == state_say_restore) {
        hangup();
        host_command(str("reboot the machine"));
    } else if (state == state_read_balance) {
        goto_state(state_cell_calling);
    } else if (state == state_cell_wrong_pin) {
        goto_state(state_cell_pin);
    } else {
        log_app(0, str::sprintf("Attendant: Illegal state %s", state));
    }
}

void attendant::refresh_hangup_timeout()
{
    int const seconds = attendants.get(attendant_row, attendants_hangup).value();
    if (attendant_row != 0 && seconds > 0)
        arm(c_timeout, seconds * 1000, str());
}

void attendant::register_reminder(int seconds, str const& name) { arm(name, seconds * 1000, str()); }

void attendant::register_operator_timeout()
{
    str const seconds = attendants.get(attendant_row, attendants_timeout);
    if (seconds.is_number() && !attendants.get(attendant_row, attendants_operator).get_field(0, ' ').empty())
        arm(c_operator_action, seconds.value() * 1000, str());
}

void attendant::register_welcome_loop_timeout()
{
    if (attendants.get(attendant_row, attendants_operator).get_field(0, ' ').empty())
        arm(c_loopout, 1000, str());
    else
        arm(c_operator_action, 1000, str());
}

void attendant::register_key(int seconds, str const& argument)
{
    if (cobj == 0)
        return;
    if (seconds == 0)
        cancel_press();
    else
        arm(c_press, seconds * 1000, argument);
}

void attendant::mute()
{
    soap_dialog_state_entry_output(
        leg, call_id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false, state == state_cell_pin);
}

bool attendant::connected() { return established(cobj); }

void attendant::cancel()
{
    soap_dialog_timer_clear(call_id);
    hangup_others();
}

void attendant::hangup()
{
    int const c = cobj;
    if (c != 0 && cobjs.has_row(c))
        cobj_hangup(c, 486, str("Busy Here"));
}

void attendant::remove_recording()
{
    if (name_file.empty())
        return;
    // Only the counter's own names are ever stored here.
    if (name_file.leftstr(20) == "recordings/anonymous")
        std::remove(name_file.c_str());
    name_file = str();
}

void attendant::end_offer_unanswered()
{
    bool const busy = state == state_ask_callback;
    if (has_mailbox(target))
        goto_mailbox(busy ? str("user-busy") : str("no-answer"));
    else if (busy)
        handle_error(str("busy"), 486, str("Busy Here"));
    else
        handle_error(str("no_answer"), 408, str("Request Timeout"));
}

void attendant::send_missed()
{
    if (target == 0)
        return;
    email_missed_call(target, cobj);
    cobjs.set(cobj, cobj_termination_reason, c_reason_missed, false, false);
}

void attendant::set_first_lang()
{
    str const lang = attendants.get(attendant_row, attendants_first_lang);
    if (attendant_row == 0 || lang.empty())
        return;
    log_app(7, str::sprintf("Attendant: Set language to first language %s", lang));
    cobjs.set(cobj, cobj_lang, lang, false, false);
}
namespace {

// The file of a greeting field of an attendant account; empty for any other
// field or account.
str greeting_file(int account, str const& field)
{
    if (users.get(account, users_type_name) != c_attendants)
        return str();
    return account_column_file(c_attendants, field, account);
}

} // namespace

str attendant::get_wavfile(int account) { return greeting_file(account, attendants_wavfile_0); }

str attendant::get_attendant_file(int account, str const& index)
{
    return greeting_file(account, str("wf") + index);
}

str attendant::html_file(int account, str const& field)
{
    str const file = greeting_file(account, field);
    return file.empty() ? str() : str::read_file(file, false);
}

str attendant::html_wavfile(int user, str const& kind, str const&)
{
    str const file = greeting_file(user, kind);
    return str::file_exists(file) ? file : str();
}

void attendant::remove_file(int account, str const& field)
{
    clear_account_file(c_attendants, field, account);
}

str attendant::html_wavlink(int user, str const& kind, str const& page)
{
    return html_wavfile(user, kind, page).empty() ? str() : recording_links_html(kind, page);
}

str recording_links_html(str const& key, str const& page)
{
    auto plain = [](str const& text) {
        str out;
        for (int i = 0; i < text.length(); i++) {
            int const c = text[i];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-')
                out += static_cast<char>(c);
        }
        return out;
    };
    str const k = plain(key);
    // A change of state is posted with the session's token: a link (a GET)
    // would be refused.
    return str::sprintf("<a href=\"playback.wav?file=%s\" class=\"cText\" target=\"_blank\" id=\"play_%s\"><img "
                        "src=\"img/speaker.gif\" alt=\"&#9654;\"/></a><button type=\"submit\" class=\"link\" "
                        "form=\"post_action\" formaction=\"%s?deletewav=true&amp;file=%s\" id=\"delete_%s\" "
                        "onclick=\"return confirm_delete();\"><img src=\"img/delete.gif\" alt=\"&#10005;\"/></button>",
        str::arg_str(k), str::arg_str(k), str::arg_str(plain(page)), str::arg_str(k), str::arg_str(k));
}

void host_command(str const& command)
{
    log_msg(log_group::general, 0, str::sprintf("Attendant: service code asks the host to %s", command));
    if (attendant_host_command)
        attendant_host_command(command);
}
