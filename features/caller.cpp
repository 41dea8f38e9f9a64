#include "features/caller.h"

#include <set>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/features.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "features/attendant.h"
#include "foundation/trace.h"
#include "media/prompt_lists.h"
#include "sip/sip_uri.h"
#include "sipserver/ringtones.h"

namespace {

str const state_camp("camp");
str const state_mwi("mwi");
str const state_click2dial("c2d");
str const state_click2dial2("c2d2");
str const state_click2conf("c2c");
str const state_wakeup("wakeup");
str const state_callback("cb");

str purpose_of(int cobj) { return cobjs.get(cobj, cobj_ivr_state); }

bool serves(int cobj)
{
    str const p = purpose_of(cobj);
    return p == state_camp || p == state_mwi || p == state_click2dial || p == state_click2dial2 ||
        p == state_click2conf || p == state_wakeup || p == state_callback;
}

int account_of(int cobj) { return cobjs.get(cobj, cobj_ivr_var1).value(); }

void set(int cobj, str const& column, str const& value) { cobjs.set(cobj, column, value, false, false); }

void local_time(int account, int& hour, int& minute)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, second = 0;
    timezone_entry::get_localtime3(
        static_cast<unsigned int>(ntp_time()), get_extension_tz(account), offset, year, weekday, month, day, hour, minute, second);
}

str prompt_list(int cobj)
{
    str const p = purpose_of(cobj);
    int const account = account_of(cobj);
    if (p == state_camp)
        return str::sprintf("$a/aa_extension.wav %s $a/aa_now_available.wav space50",
            str::arg_str(ivr_spell(get_canonical_user_name(account))));
    if (p == state_mwi)
        return str("$a/mb_your_mailbox.wav space50");
    if (p == state_click2dial)
        return str::sprintf("$a/aa_clickdial.wav %s $a/bi_press_1.wav space50",
            str::arg_str(ivr_spell_tel(cobjs.get(cobj, cobj_ivr_var5))));
    if (p == state_click2conf)
        return str("$a/co_welcome_conference.wav $a/co_join.wav space50");
    if (p == state_wakeup) {
        int hour = 0, minute = 0;
        local_time(account, hour, minute);
        str const now = str::sprintf("%d:%d", str::arg_int(hour), str::arg_int(minute));
        return str::sprintf("$a/wk_call.wav space10 $a/wk_curr_time.wav %s space10 $a/wk_snooze.wav %s space50",
            str::arg_str(ivr_time(now, cobjs.get(cobj, cobj_lang))), str::arg_str(ivr_press(1)));
    }
    return str("space20");
}

// What every start keeps: the purpose, the answer time and the first number.
void keep(int cobj, str const& purpose, int seconds, str const& number)
{
    set(cobj, cobj_ivr_state, purpose);
    set(cobj, cobj_ivr_var2, decimal(seconds));
    set(cobj, cobj_ivr_var3, number);
}

void route_to(int cobj, str const& number)
{
    int const account = account_of(cobj);
    dial_a_number(account, cobj, convert_to_uri(number, get_domain(account)), str());
}

} // namespace

caller caller::call_object(int account, str const& from, str const& to)
{
    int const domain = get_domain(account);
    caller c;
    c.cobj = cobjs.add_row(false);
    set(c.cobj, cobj_cid, get_new_call_id());
    set(c.cobj, cobj_ivr_var1, decimal(account));
    set(c.cobj, cobj_domain, decimal(domain));
    set(c.cobj, cobj_lang, get_extension_audio(account, domain));
    set(c.cobj, cobj_from, from);
    set(c.cobj, cobj_to, to);
    set_ivr_user(c.cobj, 0, str("caller"));
    set_cobj_state(c.cobj, c_idle);
    return c;
}

void caller::start_camp(str const& number, bool swap, int seconds)
{
    keep(cobj, state_camp, seconds, number);
    set(cobj, cobj_ivr_var6, str(swap ? "t" : "f"));
    if (!create_call(number, str(), false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void caller::start_mwi(str const& number, int seconds)
{
    keep(cobj, state_mwi, seconds, number);
    if (!create_call(number, str(), false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool caller::start_clickdial(str const& number, str const& destination, str const& tag, int seconds)
{
    return start_click(state_click2dial, number, destination, tag, seconds, false);
}

bool caller::start_clickdial2(str const& number, str const& destination, str const& tag, int seconds)
{
    return start_click(state_click2dial2, number, destination, tag, seconds, true);
}

bool caller::start_click(
    str const& purpose, str const& number, str const& destination, str const& tag, int seconds, bool auto_answer)
{
    keep(cobj, purpose, seconds, number);
    set(cobj, cobj_ivr_var5, destination);
    if (create_call(number, tag, auto_answer))
        return true;
    log_msg(log_group::app, 5, str::sprintf("%s: create call failed", str::arg_str(purpose)));
    cobj_hangup(cobj, 486, str("Busy Here"));
    return false;
}

void caller::start_clickconf(str const& number, str const& destination, int seconds)
{
    keep(cobj, state_click2conf, seconds, number);
    set(cobj, cobj_ivr_var5, destination);
    if (!create_call(number, str(), false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void caller::start_wakeup(str const& number, str const& name, int seconds)
{
    keep(cobj, state_wakeup, seconds, number);
    set(cobj, cobj_ivr_var5, name);
    if (!create_call(number, str(), false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

void caller::start_callback(str const& number, str const& card, str const& user, str const& tag, int seconds)
{
    keep(cobj, state_callback, seconds, number);
    set(cobj, cobj_ivr_var4, user);
    set(cobj, cobj_ivr_var5, card);
    if (!create_call(number, tag, false))
        cobj_hangup(cobj, 486, str("Busy Here"));
}

bool caller::create_call(str const& number, str const& tag, bool auto_answer)
{
    int const account = account_of(cobj);
    str const tapi = tag.empty() ? str() : str::sprintf("%d %s", str::arg_int(account), str::arg_str(tag));
    int const target = find_user(get_domain(account), number, false);
    if (target == 0) {
        int out = 0;
        if (try_external_number(out, cobj, leg, account, number, str(), dialplan_first_preference) != external_placed)
            return false;
        if (!tapi.empty())
            legs.set(out, leg_tapi, tapi, false, false);
        begin_cdr_segment(cobj, cobj_duration_ring);
        return true;
    }
    std::set<int> const regs = get_registrations(get_hot_seat_account(target), str());
    bool const cell = get_extension_parm(account, extensions_cell_click2dial) == "t";
    if (regs.empty() && !cell)
        return false;
    if (!extension_call_have_more_calls(target, true, false))
        return false;
    if (!regs.empty()) {
        std::set<int> const made = initiate_call_to_all_registered_extensions(regs, cobj, 0, cobjs.get(cobj, cobj_to),
            cobjs.get(cobj, cobj_from), 0, target, false, auto_answer ? call_info_auto_answer() : call_info_internal(),
            get_extension_parm(account, extensions_picture), true);
        for (int l : made) {
            if (!tapi.empty())
                legs.set(l, leg_tapi, tapi, false, false);
            legs.set(l, leg_inbound, str("t"), false, false);
        }
    }
    if (cell) {
        int const row = cells.first(cells_user, decimal(account));
        if (row == 0)
            return false;
        int out = 0;
        if (try_external_number(out, cobj, leg, account, cells.get(row, cells_number), str(),
                dialplan_first_preference) != external_placed)
            return false;
        legs.set(out, leg_extension, decimal(account), false, false);
    }
    begin_cdr_segment(cobj, cobj_duration_ring);
    return true;
}

void caller::turn_from_to_around()
{
    str const from = cobjs.get(cobj, cobj_from);
    set(cobj, cobj_from, cobjs.get(cobj, cobj_to));
    set(cobj, cobj_to, from);
}

void caller::goto_callcard()
{
    set_ivr_user(cobj, cobjs.get(cobj, cobj_ivr_var5).value(), str("extcall"));
    set(cobj, cobj_ivr_var1, get_canonical_user_name(cobjs.get(cobj, cobj_ivr_var4).value()));
    int const handed = cobj;
    cobj = 0;
    feature::extcall(handed, 0).start_with_destination();
}

str caller::snooze_text(int hour, int minute)
{
    minute += 5;
    if (minute > 59) {
        minute -= 60;
        hour++;
    }
    if (hour == 24)
        hour = 0;
    return str::sprintf("%d:%d", str::arg_int(hour), str::arg_int(minute));
}

namespace {

bool on_connect(int cobj, int, str const& call_id)
{
    if (!serves(cobj))
        return false;
    int const answered = legs.search(leg_call_id, call_id);
    if (answered == 0)
        return true;
    cobj = legs.get(answered, leg_reference).value();
    set(cobj, cobj_primary_leg, decimal(answered));
    for (int l : legs.search_list(leg_reference, decimal(cobj), 2147483647, 0, false))
        if (l != answered)
            soap_dialog_state_entry_output(0, legs.get(l, leg_call_id), str(), false, false, false, str(), false,
                1487, str("Request Terminated"), str(), false);
    str const purpose = purpose_of(cobj);
    soap_dialog_timer_entry_output(call_id, decimal(cobjs.get(cobj, cobj_ivr_var2).value() * 1000), purpose, str());
    if (purpose == state_click2dial2) {
        set_cobj_state(cobj, c_idle);
        caller c {cobj, answered};
        c.turn_from_to_around();
        route_to(cobj, cobjs.get(cobj, cobj_ivr_var5));
        return true;
    }
    set_cobj_state(cobj, c_connected);
    begin_cdr_segment(cobj, cobj_duration_ivr);
    soap_dialog_state_entry_output(answered, call_id, prompt_list(cobj), true, purpose == state_callback, false,
        str(), true, 200, str("Ok"), str(), false);
    return true;
}

bool on_dtmf(int cobj, int leg, str const& key)
{
    if (!serves(cobj))
        return false;
    if (key.length() != 1) {
        if (log_check_condition(log_group::app, 0))
            log_add_message(log_group::app, 0, str::sprintf("Caller: Received unknown DTMF %s", str::arg_str(key)));
        return true;
    }
    int const answered = leg != 0 ? leg : cobjs.get(cobj, cobj_primary_leg).value();
    soap_dialog_timer_clear(legs.get(answered, leg_call_id));
    str const purpose = purpose_of(cobj);
    int const account = account_of(cobj);
    caller c {cobj, answered};
    if (purpose == state_camp) {
        if (key == "1") {
            set_ivr_user(cobj, 0, str("attendant"));
            if (cobjs.get(cobj, cobj_ivr_var6) == "t")
                c.turn_from_to_around();
            attendant(cobj, 0).start(get_canonical_user_name(account), false);
        } else if (key == "2") {
            cobj_hangup(cobj, 486, str("Busy Here"));
        }
    } else if (purpose == state_mwi) {
        if (key == "1") {
            set_ivr_user(cobj, account, str("mailbox"));
            mailbox_set_diversion(cobj, account, str("follow-me"));
            mailbox_start(cobj, true);
        }
    } else if (purpose == state_click2dial) {
        if (key == "1") {
            set_cobj_state(cobj, c_idle);
            // The destination sees the account calling, as from its phone.
            c.turn_from_to_around();
            route_to(cobj, cobjs.get(cobj, cobj_ivr_var5));
        }
    } else if (purpose == state_click2conf) {
        if (key == "1")
            route_to(cobj, cobjs.get(cobj, cobj_ivr_var3));
    } else if (purpose == state_wakeup) {
        if (key == "1") {
            int hour = 0, minute = 0;
            local_time(account, hour, minute);
            set_extension_parm(account, extensions_wakeup, caller::snooze_text(hour, minute));
            cobj_hangup(cobj, 486, str("Busy Here"));
        }
    } else if (purpose == state_callback) {
        c.goto_callcard();
    }
    return true;
}

bool on_audio_end(int cobj)
{
    if (!serves(cobj))
        return false;
    if (purpose_of(cobj) == state_callback) {
        caller c {cobj, 0};
        c.goto_callcard();
    }
    return true;
}

bool on_timeout(int cobj, str const&, str const&)
{
    if (!serves(cobj))
        return false;
    log_msg(log_group::app, 6, str("Caller: No answer from called party, hanging up"));
    cobj_hangup(cobj, 486, str("Busy Here"));
    return true;
}

bool on_error(int cobj, int code, str const& call_id, str const&)
{
    if (!serves(cobj))
        return false;
    int const failed = legs.search(leg_call_id, call_id);
    if (failed == 0)
        return true;
    int const trunk = legs.get(failed, leg_trunk).value();
    if (trunk != 0 && try_failover(trunk, code, legs.get(failed, leg_number))) {
        int next = 0;
        if (try_external_number(next, cobj, failed, account_of(cobj), legs.get(failed, leg_number), str(),
                legs.get(failed, leg_dp_prio).value()) == external_placed)
            return true;
    }
    int live = 0;
    for (int l : legs.search_list(leg_reference, decimal(cobj), 2147483647, 0, false))
        if (legs.get(l, leg_state) != c_terminated)
            live++;
    if (live <= 1) {
        log_msg(log_group::app, 6, str("Caller: Called party rejected"));
        cobj_hangup(cobj, 486, str("Busy Here"));
    }
    return true;
}

} // namespace

void install_caller() { caller_hooks = {&on_connect, &on_error, &on_dtmf, &on_audio_end, &on_timeout}; }
