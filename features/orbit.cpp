#include "features/orbit.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

namespace {

str const park_reminder("park_reminder");
constexpr int reminder_retry_ms = 20000;

bool occupied(int orbit) { return cobjs.search(cobj_ivr_user, cobj_decimal(orbit)) != 0; }

// The parked call takes its place: the parker's leg ends, the parked party
// is answered with music, and the parker is reminded in time.
void orbit_start(int cobj, int leg)
{
    str const id = legs.get(leg, leg_call_id);
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(id);
    soap_dialog_state_entry_output(leg, id, str(), false, false, false, str(), true, 200, str("Ok"), str(), false);
    set_cobj_state(cobj, c_connected);
    int const orbit = cobjs.get(cobj, cobj_ivr_user).value();
    soap_set_mohfile(id, features::orbit_moh_file(orbit), 65536, 4);
    int const parker = cobjs.get(cobj, cobj_ivr_extension).value();
    if (parker == 0 || !is_extension(parker))
        return;
    int const row = users.get(orbit, users_type_index).value();
    str time = orbits.get(row, orbits_reminder_duration);
    if (time.empty())
        time = domains.get(get_domain(orbit), domains_park_reminder);
    if (time.empty() || time == "false")
        return;
    int seconds = time.is_number() ? time.value() : 0;
    if (seconds < 1)
        seconds = 60;
    soap_dialog_timer_entry_output(id, str::sprintf("%d", seconds * 1000), park_reminder, str());
}

void orbit_on_dtmf(int cobj, int, str const& keys)
{
    if (keys.length() == 1)
        cobjs.set(cobj, cobj_ivr_var1, cobjs.get(cobj, cobj_ivr_var1) + keys, false, false);
    else
        log_msg(log_group::app, 0, str::sprintf("Received unknown DTMF %s", keys));
}

void orbit_on_timeout(int cobj, int leg, str const& name, str const&)
{
    if (name != park_reminder)
        return;
    int const parker = cobjs.get(cobj, cobj_ivr_extension).value();
    // Reachable now: a phone where the parker sits and a free line, so the
    // parked call rings the parker rather than falling to busy handling.
    if (parker != 0 && attendant::park_reminder(parker)) {
        log_msg(log_group::app, 5, str("Park reminder"));
        set_ivr_user(cobj, 0, str("attendant"));
        attendant_start(cobj, parker, false);
        return;
    }
    log_msg(log_group::app, 5, str("Park reminder failed, retry in 20 seconds"));
    soap_dialog_timer_entry_output(
        legs.get(leg, leg_call_id), str::sprintf("%d", reminder_retry_ms), park_reminder, str());
}

} // namespace

namespace features {

int locate_leg(int user)
{
    int best = 0;
    str best_time;
    for (int l : legs.search_list(leg_extension, cobj_decimal(user), 2147483647, 0, false)) {
        if (legs.get(l, leg_state) != c_holding)
            continue;
        str const held = cobjs.get(legs.get(l, leg_reference).value(), cobj_hold_start);
        // A call without a hold time loses against any with one; on equal
        // times the lower row stays.
        if (best == 0
            || (!held.empty() && (best_time.empty() || atimestamp(best_time) < atimestamp(held)))) {
            best = l;
            best_time = held;
        }
    }
    return best;
}

// Wakes the consoles that watch the orbit; the fragment says no more.
void tell_consoles_of_orbit(int user)
{
    if (user == 0)
        return;
    int const domain = get_domain(user);
    if (state_change_watched(user, domain))
        post_state_change(user, domain, build_po_data(user), str("orbit"));
}

int park_call(int user, int, str const& orbit_name)
{
    int const held = locate_leg(user);
    if (held == 0) {
        log_msg(log_group::app, 5,
            str::sprintf("Could not find call of user %s that should be parked", get_canonical_user_name(user)));
        return 0;
    }
    int const domain = get_domain(user);
    int orbit = 0;
    if (!orbit_name.empty()) {
        int const found = find_user(domain, orbit_name, false);
        if (found == 0 || !is_orbit(found) || occupied(found))
            return 0;
        log_msg(log_group::app, 8, str::sprintf("Parking call on orbit %s", orbit_name));
        orbit = found;
    } else {
        str const list = get_extension_parm(user, extensions_orbits).strip(str(" \t\r\n"));
        if (list.empty())
            return 0;
        for (int n = 0; orbit == 0; n++) {
            str const name = list.get_field(n, ' ');
            if (name.empty())
                break;
            int const found = find_user(domain, name, false);
            if (found != 0 && is_orbit(found) && !occupied(found))
                orbit = found;
        }
        if (orbit == 0) {
            log_msg(log_group::app, 5,
                str::sprintf("The call of user %s cannot be parked as there was no free orbit available in %s",
                    get_canonical_user_name(user), list));
            return 0;
        }
    }
    int const cobj = legs.get(held, leg_reference).value();
    int const parked = call_other_side(cobj, held);
    if (parked == 0)
        return 0;
    set_ivr_user(cobj, orbit, str("orbit"));
    cobjs.set(cobj, cobj_ivr_extension, cobj_decimal(user), false, false);
    cobjs.set(cobj, cobj_primary_leg, cobj_decimal(parked), false, false);
    orbit_start(cobj, parked);
    notify_dialog(orbit, 0);
    tell_consoles_of_orbit(orbit);
    return orbit;
}

int find_parked_call(int user, str const& orbit_name);

int retrieve_call(int user, int, str const& orbit_name)
{
    int const parked = find_parked_call(user, orbit_name);
    // The consoles that show the orbit see it emptied.
    if (parked != 0)
        tell_consoles_of_orbit(cobjs.get(parked, cobj_ivr_user).value());
    return parked;
}

int find_parked_call(int user, str const& orbit_name)
{
    int const domain = get_domain(user);
    if (!orbit_name.empty()) {
        int const found = find_user(domain, orbit_name, false);
        if (found == 0)
            return 0;
        str const type = users.get(found, users_type_name);
        if (type != "orbits" && type != "ivrnodes")
            return 0;
        return cobjs.search(cobj_ivr_user, cobj_decimal(found));
    }
    str const list = get_extension_parm(user, extensions_orbits).strip(str(" \t\r\n"));
    if (!list.empty()) {
        for (int n = 0;; n++) {
            str const name = list.get_field(n, ' ');
            if (name.empty())
                return 0;
            int const found = find_user(domain, name, false);
            if (found == 0 || !is_orbit(found))
                continue;
            int const parked = cobjs.search(cobj_ivr_user, cobj_decimal(found));
            if (parked != 0)
                return parked;
        }
    }
    for (int c : cobjs.search_list(cobj_domain, cobj_decimal(domain), 2147483647, 0, false))
        if (cobjs.get(c, cobj_ivr_type) == "orbit")
            return c;
    return 0;
}

str orbit_moh_file(int orbit)
{
    int const domain = get_domain(orbit);
    int const moh = orbits.get(users.get(orbit, users_type_index).value(), orbits_moh).value();
    if (moh != 0 && mohs.has_row(moh)) {
        str const owner = mohs.get(moh, moh_domain);
        if (owner.empty() || owner.value() == domain)
            return mohs.get(moh, moh_string);
    }
    return get_moh_file(domain);
}

} // namespace features

void install_orbits()
{
    orbit_hooks = {&features::park_call, &orbit_on_dtmf, &orbit_on_timeout};
}
