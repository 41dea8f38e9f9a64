// The wake-up list's calls: placed from the keep-alive pass, one per pass,
// through caller objects.
#include <map>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "accounts/wakeup.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "features/caller.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"

namespace {

str identity(str const& user, int domain, str const& display)
{
    from_to_spec f(sip_uri(str("sip"), user, get_canonical_domain_name(domain), str()));
    f.set_display_name(display);
    return f.content();
}

void place_wakeup(int account)
{
    log_msg(log_group::app, 5, str::sprintf("Wakeup call for %s", str::arg_str(get_canonical_useratdomain(account))));
    str display = report_translate(c_purpose_wakeup, get_extension_language(account));
    if (display.empty())
        display = c_purpose_wakeup;
    str const user = get_canonical_user_name(account);
    caller c = caller::call_object(
        account, get_canonical_name(account, str()), identity(c_purpose_wakeup, get_domain(account), display));
    c.start_wakeup(user, user, 60);
    // Made once: the column empties and no element stays behind.
    set_extension_parm(account, extensions_wakeup, str());
}

void place_callback(wakeup_element const& e)
{
    int const domain = get_domain(e.account);
    str const number = purify_telnumber_input(domain, e.number);
    log_msg(log_group::app, 5,
        str::sprintf("Callback call for %s to %s", str::arg_str(get_canonical_useratdomain(e.account)),
            str::arg_str(number)));
    caller c = caller::call_object(e.account, get_canonical_name(e.account, str()), identity(number, domain, number));
    c.start_callback(number, e.argument, str::sprintf("%d", str::arg_int(e.account)), str(), 20);
}

} // namespace

void rebuild_wakeup_list()
{
    wakeup_elements.clear();
    long long const now = static_cast<long long>(ntp_time());
    // Many rooms share a zone and a time: each pair is read off the calendar
    // once.
    std::map<std::pair<str, str>, long long> due;
    for (int account : users.search_list(users_type_name, str("extensions"), 2147483647, 0, false)) {
        str const time = get_extension_parm(account, extensions_wakeup);
        if (time.empty())
            continue;
        str const zone = get_extension_tz(account);
        auto [it, fresh] = due.try_emplace({zone, time}, 0);
        if (fresh)
            it->second = next_wall_time(now, time.get_field(0, ':').value(), time.get_field(1, ':').value(), zone);
        add_wakeup(it->second, account, c_purpose_wakeup, str(), str());
    }
}

void process_wakeup_elements()
{
    if (wakeup_elements.empty() || wakeup_elements.begin()->first > atimestamp::now())
        return;
    wakeup_element const e = wakeup_elements.begin()->second;
    wakeup_elements.erase(wakeup_elements.begin());
    if (e.purpose == c_purpose_wakeup)
        place_wakeup(e.account);
    else if (e.purpose == c_purpose_callback)
        place_callback(e);
}

str set_wakeup(int account, str const& digits)
{
    str text;
    if (digits.length() == 3)
        text = digits.substr(0, 1) + ":" + digits.substr(1);
    else if (digits.length() == 4)
        text = digits.substr(0, 2) + ":" + digits.substr(2);
    set_extension_parm(account, extensions_wakeup, text);
    return text;
}

bool is_24h(str const& digits, bool complete)
{
    int const n = digits.length();
    if (n < 3 || n > 4)
        return false;
    char const tens = digits[n - 2];
    if (tens < '0' || tens > '5')
        return false;
    if (n == 4) {
        int const hour = digits.substr(0, 2).value();
        return digits.substr(0, 2).is_number() && hour >= 0 && hour <= 23;
    }
    return complete || digits[0] > '2';
}
