#include "features/srvflag.h"

#include "accounts/domain.h"
#include "accounts/number_pattern.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/blacklist.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/locks.h"
#include "foundation/trace.h"

namespace {

str const c_clock("clock");
str const state_on("on");
str const state_off("off");
str const state_invalid("invalid");

// Hour and minute of a schedule time "H", "H:MM", with "P"/"PM" for the
// afternoon and "A"/"AM" for the morning (12AM is midnight).
void schedule_time(str const& text, int& hour, int& minute)
{
    hour = text.get_field(0, ':').value();
    int const colon = text.find(str(":"));
    minute = colon < 0 ? 0 : text.substr(colon + 1).value();
    int const n = text.length();
    bool const pm = (n >= 2 && text.rightstr(2) == "PM") || (n >= 1 && text.rightstr(1) == "P");
    bool const am = (n >= 2 && text.rightstr(2) == "AM") || (n >= 1 && text.rightstr(1) == "A");
    if (pm && hour != 12)
        hour += 12;
    else if (am && hour == 12)
        hour = 0;
}

// Calls each blank-separated item of the text until `f` returns true.
template <class F> bool any_item(str const& text, F f)
{
    for (int i = 0;; i++) {
        str const item = text.get_field(i, ' ');
        if (item.empty())
            return false;
        if (f(item))
            return true;
    }
}

str local_date(unsigned int now, int account) { return timezone_entry::get_localtime(now, get_domain_tz(get_domain(account))); }

} // namespace

int srvflag_next_tick(atimestamp const& now) { return 15 - static_cast<int>(now.get_time() % 15); }

bool srvflag_get_holiday(str const& date, str const& holidays)
{
    int const month = date.get_field(1, ' ').value();
    int const day = date.get_field(2, ' ').value();
    return any_item(holidays, [&](str const& entry) {
        return entry.get_field(0, '/').value() == month && entry.get_field(1, '/').value() == day;
    });
}

bool srvflag_get_schedule(str const& date, str const& ranges)
{
    str const time = date.get_field(3, ' ');
    int const h = time.get_field(0, ':').value();
    int const m = time.get_field(1, ':').value();
    return !any_item(ranges, [&](str const& range) {
        str const from = range.get_field(0, '-');
        str const to = range.get_field(1, '-');
        if (from.empty() || to.empty())
            return false;
        int fh, fm, th, tm;
        schedule_time(from, fh, fm);
        schedule_time(to, th, tm);
        bool const after_start = h > fh || (h == fh && m >= fm);
        bool const before_end = h < th || (h == th && m < tm);
        return after_start && before_end;
    });
}

str srvflag_get_day(int weekday)
{
    static str const* const days[] = {&srvflags_sun, &srvflags_mon, &srvflags_tue, &srvflags_wed, &srvflags_thu,
        &srvflags_fri, &srvflags_sat};
    return weekday >= 1 && weekday <= 7 ? *days[weekday - 1] : str();
}

bool get_abs_state(str const& date, str const& holidays, str const& sun, str const& mon, str const& tue,
    str const& wed, str const& thu, str const& fri, str const& sat)
{
    if (srvflag_get_holiday(date, holidays))
        return true;
    str const* const days[] = {&sun, &mon, &tue, &wed, &thu, &fri, &sat};
    int const weekday = date.get_field(4, ' ').value();
    return srvflag_get_schedule(date, weekday >= 1 && weekday <= 7 ? *days[weekday - 1] : str());
}

bool srvflag_get_abs_state(str const& date, int flag_row)
{
    if (srvflag_get_holiday(date, srvflags.get(flag_row, srvflags_holidays)))
        return true;
    str const day = srvflag_get_day(date.get_field(4, ' ').value());
    return srvflag_get_schedule(date, day.empty() ? str() : srvflags.get(flag_row, day));
}

str get_flag_state(int account)
{
    if (users.get(account, users_type_name) != c_srvflags) {
        log_msg(log_group::app, 3, str::sprintf("Account %s is not a service flag", get_canonical_useratdomain(account)));
        return str::f;
    }
    int const row = users.get(account, users_type_index).value();
    if (srvflags.get(row, srvflags_mode) == c_clock)
        return srvflag_get_abs_state(local_date(atimestamp::now().get_time(), account), row) ? str::t : str::f;
    return srvflags.get(row, srvflags_state);
}

int srvflag_update_state() { return srvflag_update_state(atimestamp::now()); }

int srvflag_update_state(atimestamp const& now)
{
    ctrl_run_mutex.must_own("srvflag_update_state");
    unsigned int const seconds = now.get_time();
    for (int row = srvflags.first(); row; row = srvflags.next(row)) {
        if (srvflags.get(row, srvflags_mode) != c_clock)
            continue;
        int const account = users.search(users_type_index, str::sprintf("%d", row), users_type_name, c_srvflags);
        str const computed = srvflag_get_abs_state(local_date(seconds, account), row) ? str::t : str::f;
        // Written only at a schedule edge, so a flag switched by hand keeps
        // its state until the schedule changes again.
        if (srvflags.get(row, srvflags_last_state) == computed)
            continue;
        srvflags.set(row, srvflags_last_state, computed, true, false);
        if (srvflags.get(row, srvflags_state) != computed) {
            srvflags.set(row, srvflags_state, computed, true, false);
            if (account != 0)
                notify_dialog(account, 0);
        }
    }
    blacklist_expire(now);
    return srvflag_next_tick(now);
}

srvflag::srvflag(int call_object, int given_leg)
    : cobj(call_object)
    , leg(given_leg ? given_leg : cobjs.get(call_object, cobj_primary_leg).value())
{
    call_id = legs.get(leg, leg_call_id);
    account = cobjs.get(cobj, cobj_ivr_user).value();
    flag = users.get(account, users_type_index).value();
    state = state_loaded = cobjs.get(cobj, cobj_ivr_state);
    files = files_loaded = cobjs.get(cobj, cobj_ivr_files);
    var1 = var1_loaded = cobjs.get(cobj, cobj_ivr_var1);
}

srvflag::~srvflag()
{
    // The call may have ended while the event was handled.
    if (cobj == 0 || !cobjs.has_row(cobj))
        return;
    bool changed = false;
    auto put = [&](str const& column, str const& now, str const& loaded) {
        if (now != loaded) {
            cobjs.set(cobj, column, now, false, false);
            changed = true;
        }
    };
    put(cobj_ivr_state, state, state_loaded);
    put(cobj_ivr_files, files, files_loaded);
    put(cobj_ivr_var1, var1, var1_loaded);
    if (changed)
        cobjs.set(cobj, cobj_ivr_state, state, true, false);
}

bool srvflag::start()
{
    dialog_hangup_all_others(cobj, leg);
    set_cobj_state(cobj, c_connected);
    if (check_permission()) {
        if (srvflags.get(flag, srvflags_mode) != c_clock) {
            bool const on = srvflags.get(flag, srvflags_state) != str::t;
            srvflags.set(flag, srvflags_state, on ? str::t : str::f, true, false);
            state = on ? state_on : state_off;
            notify_dialog(account, 0);
        }
    } else {
        state = state_invalid;
    }
    begin_cdr_segment(cobj, cobj_duration_talk);
    files = get_audio_list();
    return play_next_audio_file();
}

bool srvflag::check_permission()
{
    str const allow = srvflags.get(flag, srvflags_allow_ext);
    if (allow.empty())
        return false;
    int const ext = legs.get(leg, leg_extension).value();
    if (ext == 0)
        return false;
    str const name = get_canonical_user_name(ext);
    return any_item(allow, [&](str const& pattern) { return dialplan_match_tel(name, pattern); });
}

str srvflag::get_audio_list()
{
    if (srvflags.get(flag, srvflags_mode) == c_clock)
        return str("$a/code_unavailable.wav");
    if (state == state_invalid)
        return str("$a/ex_permission.wav");
    str const sound = srvflags.get(flag, srvflags_sound);
    bool const on = state == state_on;
    if (sound == "night")
        return str(on ? "$a/bi_night_on.wav" : "$a/bi_night_off.wav");
    if (sound == "service")
        return str(on ? "$a/bi_active.wav" : "$a/bi_inactive.wav");
    return str(on ? "$m/bi_gong1.wav" : "$m/bi_gong2.wav");
}

bool srvflag::play_next_audio_file()
{
    if (files.empty())
        return false;
    str const file = files.get_field(0, ' ');
    int const at = files.find(file);
    files = files.substr(at + file.length()).strip(str(" \t\r\n"));
    soap_dialog_state_entry_output(
        leg, call_id, file, false, true, false, str(), true, 200, str("Ok"), str(), false);
    return true;
}

void srvflag::on_dtmf(str const&) { }

void srvflag::on_audio_end() { cobj_hangup(cobj, 486, str("Busy Here")); }

namespace {

void srvflag_hook_start(int cobj) { srvflag(cobj, 0).start(); }
void srvflag_hook_audio_end(int cobj, int leg) { srvflag(cobj, leg).on_audio_end(); }

} // namespace

void install_srvflag() { srvflag_hooks = {&srvflag_hook_start, &srvflag_hook_audio_end}; }
