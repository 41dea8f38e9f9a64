#include "callcontrol/colines.h"

#include "accounts/colines.h"
#include "accounts/pending.h"
#include "db/config.h"
#include "db/tables.h"

namespace {

str decimal(int n) { return str::sprintf("%d", n); }

} // namespace

bool trunk_has_coline_available(int trunk, int line)
{
    return colines.has_row(line) && colines.get(line, coline_trunk).value() == trunk
        && colines.get(line, coline_leg).empty();
}

void associate_coline(int line, int leg)
{
    if (!colines.has_row(line))
        return;
    colines.set(line, coline_seized_user, str(), false, false);
    colines.set(line, coline_seized_timestamp, str(), false, false);
    colines.set(line, coline_leg, decimal(leg), false, false);
    int const account = coline_account(line);
    if (account != 0)
        notify_dialog(account, 0);
}

void clear_coline(int leg)
{
    int const line = colines.search(coline_leg, decimal(leg));
    if (line == 0)
        return;
    colines.set(line, coline_leg, str(), false, false);
    int const account = coline_account(line);
    if (account != 0)
        notify_dialog(account, 0);
}

bool coline_seizure_lapsed(int line, atimestamp const& now)
{
    if (colines.get(line, coline_seized_user).empty())
        return false;
    str const stamp = colines.get(line, coline_seized_timestamp);
    if (stamp.empty())
        return true;
    atimestamp const seized(stamp);
    if (seized > now)
        return true;
    str const setting = ctrl_read_registry(ctrl_settings::seize_timeout);
    long long const timeout = setting.is_number() && setting.value() >= 0 ? setting.value() : 60;
    return now.get_time() - seized.get_time() >= timeout;
}
