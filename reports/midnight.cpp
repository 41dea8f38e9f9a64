#include "reports/midnight.h"

#include <cerrno>
#include <ctime>
#include <map>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/locks.h"
#include "foundation/trace.h"
#include "accounts/pending.h"
#include "reports/daily_reports.h"

namespace {

struct local_clock {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

local_clock midnight_local(atimestamp const& t, str const& zone)
{
    local_clock c;
    int offset = 0, weekday = 0;
    timezone_entry::get_localtime3(static_cast<unsigned int>(t.get_time()), zone, offset, c.year, weekday, c.month,
        c.day, c.hour, c.minute, c.second);
    return c;
}

int day_key(local_clock const& c) { return c.year * 10000 + c.month * 100 + c.day; }

// The night a moment belongs to: its local day, the last minutes before
// midnight counting for the day after.
int night_of(atimestamp const& t, str const& zone)
{
    return day_key(midnight_local(atimestamp(static_cast<unsigned int>(t.get_time()) + 240), zone));
}

// What was done, so that no wake-up does it twice and none that comes late
// (a long pass, a clock that jumped) skips it: the night or day last done per
// domain and account, and the previous wake-up.
struct done_state {
    atimestamp previous;
    int system = 0;
    std::map<int, int> domain_night, account_night, account_time;
};
done_state done;

void sleep_for(int seconds)
{
    if (midnight_hooks.sleep)
        midnight_hooks.sleep(seconds);
    else
        wait_secs(seconds);
}

void midnight_pause_control()
{
    ctrl_run_mutex.unlock();
    sleep_for(1);
    ctrl_run_mutex.lock();
}

// The night of the zone is due at this wake-up: it is midnight there, or
// midnight passed since the previous one, and it is not done yet.
bool night_due(std::map<int, int>& seen, int key, atimestamp const& now, str const& zone)
{
    int const night = night_of(now, zone);
    auto const i = seen.find(key);
    if (i != seen.end() && i->second == night)
        return false;
    if (!is_midnight(now, zone) && (done.previous.empty() || night_of(done.previous, zone) == night))
        return false;
    seen[key] = night;
    return true;
}

bool parse_hhmm(str const& hhmm, int& hour, int& minute)
{
    int const colon = hhmm.find(str(":"));
    if (colon < 0)
        return false;
    hour = hhmm.substr(0, colon).value();
    minute = hhmm.substr(colon + 1).value();
    return true;
}

// The account's own report time is due: a wake-up in its window, or the
// time passed since the previous wake-up; once a day.
bool time_due(int domain, int account, str const& hhmm, atimestamp const& now, str const& zone)
{
    local_clock const c = midnight_local(now, zone);
    int const today = day_key(c);
    auto const i = done.account_time.find(account);
    if (i != done.account_time.end() && i->second == today)
        return false;
    bool due = is_time(domain, account, hhmm, now, zone);
    int hour = 0, minute = 0;
    if (!due && !done.previous.empty() && parse_hhmm(hhmm, hour, minute)) {
        long long const late = (c.hour * 60 + c.minute - hour * 60 - minute) * 60LL + c.second;
        due = late >= 0 && static_cast<long long>(now.get_time()) - late > done.previous.get_time();
    }
    if (due)
        done.account_time[account] = today;
    return due;
}

// Sets the extension parameter of each extension of the domain that holds
// `from` (any non-empty value when from is null) to `to`, each followed by
// its status mail and a pause.
void reset_extensions(int domain, str const& column, char const* from, str const& to)
{
    for (int user : users.search_list(users_domain, decimal(domain), users_type_name, str("extensions"), 2147483647, 0, false)) {
        str const value = get_extension_parm(user, column);
        if (from ? value != from : value.empty())
            continue;
        set_extension_parm(user, column, to);
        // The hot-desk login mails the status itself when it changes.
        if (column != extensions_cfr)
            email_extension_status(user);
        midnight_pause_control();
    }
}

} // namespace

void wait_secs(int n)
{
    timespec t = {n, 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

bool is_midnight(atimestamp const& t, str const& zone)
{
    local_clock const c = midnight_local(t, zone);
    return (c.hour == 23 && c.minute >= 56) || (c.hour == 0 && c.minute <= 10);
}

bool is_time(int, int, str const& hhmm, atimestamp const& t, str const& zone)
{
    int hour = 0, minute = 0;
    if (!parse_hhmm(hhmm, hour, minute))
        return false;
    local_clock const c = midnight_local(t, zone);
    return c.hour == hour && c.minute >= minute && c.minute < minute + cdr_time_limit;
}

void system_midnight_events()
{
    if (ctrl_read_registry(ctrl_settings::reboot) == "wait")
        ctrl_write_registry(ctrl_settings::reboot, str("next"), true);
}

void domain_midnight_events()
{
    ctrl_run_mutex.lock();
    atimestamp const now = atimestamp::now();
    std::map<int, bool> midnight;
    for (int d = domains.first(); d != 0; d = domains.next(d))
        midnight[d] = night_due(done.domain_night, d, now, get_domain_tz(d));

    for (auto const& [d, due] : midnight) {
        if (!due || !domains.has_row(d))
            continue;
        str const list = domains.get(d, domains_email_cdr);
        if (list.empty())
            continue;
        send_trunk_cdr_summary(0, d, list);
        midnight_pause_control();
    }
    str const hosted = ctrl_read_registry(ctrl_settings::hosted_email_address);
    if (!hosted.empty()) {
        for (auto const& [d, due] : midnight) {
            if (!due || !domains.has_row(d))
                continue;
            send_domain_status(d, hosted);
            midnight_pause_control();
        }
    }

    std::vector<int> accounts;
    for (int u = users.first(); u != 0; u = users.next(u))
        if (!users.get(u, users_email_cdr).empty())
            accounts.push_back(u);
    for (int u : accounts) {
        if (!users.has_row(u))
            continue;
        str const list = users.get(u, users_email_cdr);
        int const d = users.get(u, users_domain).value();
        str const zone = users.get(u, users_type_name) == "extensions" ? get_extension_tz(u) : get_domain_tz(d);
        str const hhmm = users.get(u, users_cdr_time);
        if (!hhmm.empty() && time_due(d, u, hhmm, now, zone))
            send_cdr_email(d, u, list, false);
        if (night_due(done.account_night, u, now, zone)) {
            send_cdr_email(d, u, list, true);
            midnight_pause_control();
        }
    }

    struct reset {
        str const& flag;
        str const& column;
        char const* from;
        char const* to;
    } const resets[] = {
        {domains_reset_dnd, extensions_dnd, "true", "false"},
        {domains_reset_hot, extensions_cfr, nullptr, ""},
        {domains_reset_block_cid, extensions_block_cid, "true", "false"},
    };
    for (reset const& r : resets)
        for (auto const& [d, due] : midnight)
            if (due && domains.get(d, r.flag) == "true")
                reset_extensions(d, r.column, r.from, str(r.to));

    for (auto const& [d, due] : midnight) {
        if (!due || domains.get(d, domains_midnight_logout) != "true")
            continue;
        for (int user : users.search_list(users_domain, decimal(d), users_type_name, str("acds"), 2147483647, 0, false)) {
            int const row = users.get(user, users_type_index).value();
            if (acds.has_row(row))
                acds.set(row, acd_logged_agents, str(), true, false);
            midnight_pause_control();
        }
    }
    done.previous = now;
    ctrl_run_mutex.unlock();
}

void midnight_wakeup()
{
    if (ctrl_read_registry(ctrl_settings::reboot) == "next") {
        ctrl_run_mutex.lock();
        bool const idle = legs.size() == 0;
        if (idle) {
            ctrl_write_registry(ctrl_settings::reboot, str(), true);
            log_msg(log_group::general, 0, str("Automatic reboot"));
        }
        ctrl_run_mutex.unlock();
        // Calls go on while the machine goes down or the reboot failed.
        if (idle) {
            sleep_for(10);
            if (midnight_hooks.reboot)
                midnight_hooks.reboot();
            log_msg(log_group::general, 0, str("Reboot failed"));
            sleep_for(60);
        }
    }
    atimestamp const now = atimestamp::now();
    str const zone = get_system_tz();
    int const night = night_of(now, zone);
    bool const crossed = !done.previous.empty() && night_of(done.previous, zone) != night;
    if (night != done.system && (is_midnight(now, zone) || crossed)) {
        done.system = night;
        system_midnight_events();
    }
    domain_midnight_events();
}

void midnight_reset()
{
    done = done_state {};
    done.previous = atimestamp::now();
}

void run_midnight_events()
{
    sleep_for(10);
    load_cdr_tables();
    sleep_for(10);
    midnight_reset();
    for (;;) {
        local_clock const c = midnight_local(atimestamp::now(), str());
        sleep_for((15 - c.minute % 15) * 60);
        midnight_wakeup();
    }
}
