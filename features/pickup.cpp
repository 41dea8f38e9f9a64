#include "features/pickup.h"
#include "features/orbit.h"

#include "accounts/domain.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "callcontrol/pending.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"

namespace {

// How long an extension's call must have rung before another may take it.
constexpr int min_ringing_ms = 1000;

bool ringing(int cobj, int own)
{
    if (cobj == 0 || cobj == own || cobjs.get(cobj, cobj_state) != c_alerting)
        return false;
    str const type = cobjs.get(cobj, cobj_ivr_type);
    return type == "attendant" || type == "hunt" || type == "acd" || type == "ivrnode";
}

// A live leg of the call rings the account.
bool rings_for(int cobj, int account)
{
    int const primary = call_primary_side(cobj);
    for (int l : legs.search_list(leg_extension, cobj_decimal(account), 2147483647, 0, false))
        if (l != primary && legs.get(l, leg_reference).value() == cobj && legs.get(l, leg_state) != c_terminated)
            return true;
    return false;
}

} // namespace

namespace features {

int directed_pickup(int account, int leg, str const& target, bool)
{
    int const domain = get_domain(account);
    int const to = target.empty() ? 0 : find_user(domain, target, false);
    if (to == 0 || to == account)
        return 0;
    if (!check_permission(account, to, extensions_pickup, true)) {
        log_msg(log_group::app, 7, str::sprintf("User %s has not permission to pick up a call from %s",
                         get_canonical_user_name(account), target));
        return 0;
    }
    int const own = legs.get(leg, leg_reference).value();
    str const type = users.get(to, users_type_name);
    if (type == "extensions") {
        for (int l : legs.search_list(leg_extension, cobj_decimal(to), 2147483647, 0, false)) {
            int const c = legs.get(l, leg_reference).value();
            if (!ringing(c, own) || !rings_for(c, to))
                continue;
            // Two phones that both take the call the moment it rings would
            // fight over it; the second of a second lets the rung one answer.
            str const start = cobjs.get(c, cobj_segment_start);
            int const since = start.empty() ? min_ringing_ms : atimestamp::now().diff_ms(atimestamp(start));
            if (since < min_ringing_ms) {
                log_msg(log_group::app, 4,
                    str::sprintf("Ignoring directed pickup request for call leg because the difference of %d is too short",
                        since));
                continue;
            }
            return call_primary_side(c);
        }
        return 0;
    }
    for (int c : cobjs.search_list(cobj_ivr_user, cobj_decimal(to), 2147483647, 0, false))
        if (ringing(c, own))
            return call_primary_side(c);
    return 0;
}

int undirected_pickup(int account, int leg)
{
    str const list = get_extension_parm(account, extensions_pickup);
    for (int n = 0;; n++) {
        str const name = list.get_field(n, ' ');
        if (name.empty())
            break;
        int const found = features::directed_pickup(account, leg, name, true);
        if (found != 0)
            return found;
    }
    if (list.empty()) {
        int const own = legs.get(leg, leg_reference).value();
        int const domain = get_domain(account);
        for (int c : cobjs.search_list(cobj_domain, cobj_decimal(domain), 2147483647, 0, false))
            if (ringing(c, own) && cobjs.get(c, cobj_ivr_type) != "ivrnode")
                return call_primary_side(c);
    }
    log_msg(log_group::app, 7, str("Undirected call pickup failed"));
    return 0;
}

} // namespace features

void install_pickup() { pickup_hooks = {&features::directed_pickup, &features::undirected_pickup, &features::retrieve_call}; }
