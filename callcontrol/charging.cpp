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

str const c_busy_here("Busy Here");

} // namespace

void dialog_charge(int cobj, int leg, str const& call_id, str const& amount, bool first)
{
    // The money is the charged leg's: its timers ride it, wherever a
    // transfer or a park takes it, and the party it is connected to now
    // hears the tones and gets the advice.
    int const charged = leg;
    str const period_text = legs.get(charged, leg_charge_duration);
    if (period_text.empty())
        return;
    int const party = call_other_side(cobj, charged);
    str const party_id = party != 0 ? legs.get(party, leg_call_id) : str();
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
    if (!first && !party_id.empty()) {
        str const beep = domains.get(cobjs.get(cobj, cobj_domain).value(), domains_charge_beep);
        if (beep != "never") {
            bool const more = rate::enough_credit(account, price);
            if (!more)
                soap_set_playfile(party_id, bi_charge3, true, false, str());
            else if (beep == "always")
                soap_set_playfile(party_id, bi_charge1, true, false, str());
        }
    }
    if (!party_id.empty())
        soap_send_aoc(party_id, rate::get_aoc(cost, currency));
}

void dialog_charge_end(int cobj) { cobj_hangup(cobj, 486, c_busy_here); }
