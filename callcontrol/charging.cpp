#include "callcontrol/charging.h"

#include <climits>
#include <cstdio>

#include "accounts/rates.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "foundation/gstrings.h"

namespace {

str decimal(long long n)
{
    char buf[24];
    return str(buf, std::snprintf(buf, sizeof buf, "%lld", n));
}

str const c_busy_here("Busy Here");

} // namespace

void dialog_charge(int cobj, int leg, str const& call_id, str const& amount, bool first)
{
    int charged = 0;
    for (int l : legs.search_list(leg_reference, decimal(cobj), 2147483647, 0, false))
        if (l != leg) {
            charged = l;
            break;
        }
    if (charged == 0)
        return;
    str const period_text = legs.get(charged, leg_charge_duration);
    if (period_text.empty())
        return;
    // The period becomes a timer in milliseconds: a day at most, 60 s for
    // anything that is no period.
    long long period = period_text.is_number() ? period_text.value() : 0;
    if (period < 1 || period > 86400)
        period = 60;
    int const account = legs.get(charged, leg_charge_user).value();
    str const price_field = legs.get(charged, leg_charge_price);
    str const price = price_field.get_field(0, ' ');
    str const currency = price_field.get_field(1, ' ');

    if (!amount.empty())
        rate::charge_extension(account, amount);
    if (!rate::enough_credit(account, price)) {
        cobj_hangup(cobj, 486, c_busy_here);
        return;
    }
    if (first) {
        // The credit at the start bounds the call: the periods it covers now,
        // and a second more for the last tick to end it the usual way.
        long long const periods = rate::periods_covered(account, price);
        if (periods >= 0) {
            long long ms = periods * period * 1000 + 1000;
            if (periods > LLONG_MAX / 86400000LL || ms > INT_MAX)
                ms = INT_MAX;
            soap_dialog_timer_entry_output(call_id, decimal(ms), c_timeout_charge_end, str());
        }
    }
    rate::charge_extension(account, price);
    str const cost = rate::float_add(legs.get(charged, leg_charge_cost), price);
    legs.set(charged, leg_charge_cost, cost, true, false);
    soap_dialog_timer_entry_output(call_id, decimal(period * 1000), c_timeout_charge, str());
    if (!first) {
        str const beep = domains.get(cobjs.get(cobj, cobj_domain).value(), domains_charge_beep);
        if (beep != "never") {
            bool const more = rate::enough_credit(account, price);
            if (!more)
                soap_set_playfile(call_id, bi_charge3, true, false, str());
            else if (beep == "always")
                soap_set_playfile(call_id, bi_charge1, true, false, str());
        }
    }
    soap_send_aoc(call_id, rate::get_aoc(cost, currency));
}

void dialog_charge_end(int cobj) { cobj_hangup(cobj, 486, c_busy_here); }
