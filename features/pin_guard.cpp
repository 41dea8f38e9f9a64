#include "features/pin_guard.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <map>

#include "accounts/domain.h"
#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "features/cell.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "sipserver/blackwhite.h"

namespace {

// An account's wrong PINs within the window, oldest first, and its lock.
struct pin_record {
    std::deque<rtimestamp> wrong;
    rtimestamp locked_until; // empty: not locked
    int locks = 0;           // locks in a row: each lasts twice the one before
};
std::map<int, pin_record> pin_records;

constexpr int pin_longest_lock = 86400;

// The lock after `before` locks in a row: the first, doubled each time, at
// most a day.
int pin_lock_seconds(int first, int before)
{
    long long seconds = first;
    for (int i = 0; i < before && seconds < pin_longest_lock; i++)
        seconds *= 2;
    return int(std::min<long long>(seconds, pin_longest_lock));
}

int pin_setting(ctrl_settings::setting id, int fallback)
{
    str const text = ctrl_read_registry(id);
    return text.is_number() && text.value() > 0 ? text.value() : fallback;
}

// Mail of a lock, once per lock: the owner, the domain's administrators and
// addresses, and the system's administrator learn that someone is
// guessing, and from where.
void pin_lock_mail(int account, int leg, int seconds, int attempts, int window)
{
    str const who = get_canonical_useratdomain(account);
    str const subject = str::sprintf("PIN of %s locked", who);
    str const text = str::sprintf("The PIN of %s has been refused for %d minutes because it was typed wrong %d times "
                                  "within %d minutes, the last time by %s from %s.",
        who, (seconds + 59) / 60, attempts, (window + 59) / 60, legs.get(leg, leg_from), legs.get(leg, leg_source));
    str const type("text/plain;charset=\"utf-8\"");
    str const body = utils::encode64(text, 18);
    report_email(account, subject, type, str("base64"), body);
    int const domain = get_domain(account);
    // The domain's administrators, each at the own address.
    for (int other : users.search_list(users_domain, decimal(domain), INT_MAX, 0, false))
        if (other != account && is_extension(other) && get_extension_parm(other, extensions_admin) == "true")
            report_email(other, subject, type, str("base64"), body);
    // And its notice addresses, as for its other alarms.
    str const list = domains.get(domain, domains_email_cdr);
    if (report_hooks.send_email_to)
        for (str const& item : utils::split_list(list, ';')) {
            str const address = item.strip(str::lws);
            if (!address.empty())
                report_hooks.send_email_to(domain, address, subject, type, str("base64"), body);
        }
    report_admin_email(ctrl_settings::email_blacklist_ip, subject, text, str());
}

} // namespace

bool pin_locked(int account, rtimestamp const& now)
{
    auto const r = pin_records.find(account);
    return r != pin_records.end() && !r->second.locked_until.empty() && now < r->second.locked_until;
}

pin_verdict pin_counted(int leg, int account, bool right, rtimestamp const& now)
{
    ctrl_run_mutex.must_own("pin_counted");
    // The owner's own phone, proven by its own credentials, is never locked
    // out by its owner's typos: neither its PINs nor its address (behind a
    // NAT address, the whole office's). The call's own limit stays.
    if (legs.get(leg, leg_extension).value() == account)
        return right ? pin_verdict::admitted : pin_verdict::wrong;
    str const who = get_canonical_useratdomain(account);
    // A PIN typed on an answered call proves the round trip: from an address
    // of its own a wrong one counts toward blocking it like a password.
    str const address = source_address(leg);
    if (!address.empty())
        authentication_result(now, address, right, who, str("pin"));
    if (pin_locked(account, now)) {
        log_msg(log_group::app, 4,
            str::sprintf("PIN of %s refused: locked after wrong PINs (call from %s)", who, legs.get(leg, leg_from)));
        return pin_verdict::locked;
    }
    auto r = pin_records.find(account);
    if (right) {
        // The owner is back: the next lock, if any, starts short again.
        if (r != pin_records.end())
            pin_records.erase(r);
        return pin_verdict::admitted;
    }
    int const attempts = pin_setting(ctrl_settings::pin_attempts, 5);
    int const window = pin_setting(ctrl_settings::pin_window, 900);
    int const expires = pin_setting(ctrl_settings::pin_expires, 900);
    if (r == pin_records.end())
        r = pin_records.emplace(account, pin_record()).first;
    pin_record& p = r->second;
    // A day after the last lock ended, the next starts short again.
    if (p.locks > 0 && now.diff_ticks(p.locked_until) >= rtimestamp::s2ticks(pin_longest_lock))
        p.locks = 0;
    while (!p.wrong.empty() && now.diff_ticks(p.wrong.front()) >= rtimestamp::s2ticks(window))
        p.wrong.pop_front();
    p.wrong.push_back(now);
    if (int(p.wrong.size()) < attempts)
        return pin_verdict::wrong;
    int const seconds = pin_lock_seconds(expires, p.locks);
    p.locks++;
    p.wrong.clear();
    p.locked_until = now;
    p.locked_until += rtimestamp::s2ticks(seconds);
    log_msg(log_group::app, 2,
        str::sprintf("PIN of %s locked for %d seconds after %d wrong PINs within %d seconds, the last from %s (%s)", who,
            seconds, attempts, window, legs.get(leg, leg_from), legs.get(leg, leg_source)));
    pin_lock_mail(account, leg, seconds, attempts, window);
    return pin_verdict::locked;
}

void pin_guard_clear() { pin_records.clear(); }
