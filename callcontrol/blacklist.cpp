#include "callcontrol/blacklist.h"

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/soap_vocab.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "accounts/report_hooks.h"
#include "runtime/locks.h"

namespace {

// The SIP server's source filter, handed in at start-up.
struct {
    void (*add)(str const&, int, bool) = nullptr;
    void (*sub)(str const&, int) = nullptr;
} filter;

constexpr int default_expires = 3600;

// One timer for the earliest release; every report and every walk arms it
// again for whatever is due next.
timeout release_timer;

int expires_setting()
{
    str const text = ctrl_read_registry(ctrl_settings::blacklist_expires);
    return text.is_number() && text.value() >= 0 ? text.value() : default_expires;
}

void release_due();

void arm_release(int seconds)
{
    if (seconds < 0) {
        release_timer.clear();
        return;
    }
    release_timer.callback(http_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(release_due));
}

void release_due() { arm_release(blacklist_expire(atimestamp::now())); }

// The row's address without the brackets of an IPv6 text, as the
// administrator's rows hold it.
str row_address(str const& adr)
{
    if (adr.length() > 2 && adr[0] == '[' && adr[adr.length() - 1] == ']')
        return adr.substr(1, adr.length() - 2);
    return adr;
}

} // namespace

void blacklist_report(str const& body)
{
    ctrl_run_mutex.must_own("blacklist_report");
    str const adr = row_address(bus_field(body, str("Adr")));
    str const reason = bus_field(body, str("Reason"));
    str const state = bus_field(body, str("State"));
    if (!state.empty() && !state.icmp(str::t))
        return;
    str const binary = utils::compact_ip(adr);
    if (binary.length() != 4 && binary.length() != 16)
        return;
    int const bits = binary.length() * 8;
    int const seconds = expires_setting();
    str const attempts = ctrl_read_registry(ctrl_settings::blacklist_attempts);
    str const subject = str::sprintf("Address %s has been blacklisted", adr);
    str const text = str::sprintf("The IP address %s has been blacklisted for %d minutes because there were %d "
                                  "unsuccessful authentication attempts (%s).",
        adr, (seconds + 30) / 60, attempts.is_number() ? attempts.value() : 4, reason);
    report_admin_email(ctrl_settings::email_blacklist_ip, subject, text, str());
    log_msg(log_group::app, 5, text);

    str const mask = str::sprintf("%d", bits);
    int row = accesslist.first(accesslist_adr, adr, accesslist_mask, mask);
    if (!row) {
        row = accesslist.add_row(false);
        accesslist.set(row, accesslist_adr, adr, false, false);
        accesslist.set(row, accesslist_mask, mask, false, false);
    }
    if (filter.add)
        filter.add(binary, bits, false);
    accesslist.set(row, accesslist_expires, atimestamp::now().serialize(), false, false);
    accesslist.set(row, accesslist_reason, reason, false, false);
    accesslist.set(row, accesslist_type, str::f, true, true);
    // A block that ends before the timer's next due time moves it earlier.
    int const due = release_timer.pending() ? release_timer.seconds() : -1;
    if (due < 0 || due > seconds + 1)
        arm_release(seconds + 1);
}

int blacklist_expire(atimestamp const& now)
{
    ctrl_run_mutex.must_own("blacklist_expire");
    int const limit = expires_setting();
    int next = -1;
    for (int row = accesslist.first(); row;) {
        int const following = accesslist.next(row);
        str const moment = accesslist.get(row, accesslist_expires);
        if (!moment.empty()) {
            int const age = now.diff_s(atimestamp(moment));
            if (age > limit) {
                str const adr = accesslist.get(row, accesslist_adr);
                if (filter.sub)
                    filter.sub(utils::compact_ip(adr), accesslist.get(row, accesslist_mask).value());
                accesslist.delete_row(row);
                log_msg(log_group::app, 5, str::sprintf("The IP address %s is no longer blacklisted", adr));
            } else {
                // Due once its age is past the limit in whole seconds.
                int const wait = limit - age + 1;
                if (next < 0 || wait < next)
                    next = wait;
            }
        }
        row = following;
    }
    return next;
}

bool blacklist_lift(int row)
{
    ctrl_run_mutex.must_own("blacklist_lift");
    if (!accesslist.has_row(row))
        return false;
    str const adr = accesslist.get(row, accesslist_adr);
    if (filter.sub)
        filter.sub(utils::compact_ip(adr), accesslist.get(row, accesslist_mask).value());
    accesslist.delete_row(row);
    log_msg(log_group::app, 5, str::sprintf("The IP address %s is no longer blacklisted: released by the administrator", adr));
    return true;
}

void access_filter_add(str const& address, int prefix, bool allow)
{
    if (filter.add)
        filter.add(address, prefix, allow);
}

void access_filter_sub(str const& address, int prefix)
{
    if (filter.sub)
        filter.sub(address, prefix);
}

void install_blacklist(
    void (*filter_add)(str const& address, int prefix, bool allow), void (*filter_sub)(str const& address, int prefix))
{
    filter.add = filter_add;
    filter.sub = filter_sub;
    bus_install(soap::c_blacklist_adr, &blacklist_report);
    // Blocks of an earlier run are released on time too; the first walk
    // runs on the control timer thread, as every later one.
    arm_release(0);
}
