#include "features/cell.h"

#include <climits>
#include <vector>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/teardown.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "features/pin_guard.h"
#include "features/srvflag.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "sip/from_to_spec.h"
#include "security/password.h"

namespace {

// The owner of the first `cells` row with exactly this number whose owner is
// in the domain.
int cell_owner(int domain, str const& number)
{
    for (int row : cells.search_list(cells_number, number, INT_MAX, 0, false)) {
        int const user = cells.get(row, cells_user).value();
        if (get_domain(user) == domain)
            return user;
    }
    return 0;
}

// The caller's number of the call object in global form.
str caller_number(int cobj, int domain)
{
    str const user = from_to_spec(cobjs.get(cobj, cobj_from)).addr_spec().get_user();
    return user.empty() ? str() : get_global_number(domain, user);
}


// Binds the calling leg to the owner for this call only: the row in memory
// changes, the disk keeps the leg as it came in.
void bind_leg(int cobj, int leg, int owner, str const& number)
{
    legs.set(leg, leg_extension, decimal(owner), false, false);
    set_cobj_state(cobj, c_connected);
    log_msg(log_group::app, 7,
        str::sprintf("Received call from cell phone %s, extension %s", number, get_canonical_useratdomain(owner)));
}

} // namespace

// The compact address of a leg's source "udp:a.b.c.d:port" or
// "tls:[v6]:port". Empty for a leg on a trunk: its address is the
// carrier's, shared by every caller, and blocking it would cut them all off.
str source_address(int leg)
{
    if (!legs.get(leg, leg_trunk).empty())
        return str();
    str const text = legs.get(leg, leg_source);
    int const colon = text.find(str(":"));
    str rest = colon < 0 ? text : text.substr(colon + 1);
    if (!rest.empty() && rest[0] == '[') {
        int const close = rest.find(str("]"));
        rest = close < 0 ? str() : rest.substr(1, close - 1);
    } else {
        int const port = rest.find(str(":"));
        if (port >= 0)
            rest = rest.leftstr(port);
    }
    return rest.empty() ? str() : utils::compact_ip(rest);
}

int find_cellphone(int domain, str const& number)
{
    if (number.empty())
        return 0;
    int const owner = cell_owner(domain, number);
    if (owner != 0 || domains.get(domain, domains_7digit_cell) != str::t)
        return owner;
    return cell_owner(domain, number.length() > 7 ? number.rightstr(7) : number);
}

bool check_cellphone_time(int account)
{
    str const night = get_extension_parm(account, extensions_cell_night);
    if (night == c_specify) {
        str const date = timezone_entry::get_localtime(atimestamp::now().get_time(), get_extension_tz(account));
        return !get_abs_state(date, get_extension_parm(account, extensions_hours_holiday),
            get_extension_parm(account, extensions_hours_sun), get_extension_parm(account, extensions_hours_mon),
            get_extension_parm(account, extensions_hours_tue), get_extension_parm(account, extensions_hours_wed),
            get_extension_parm(account, extensions_hours_thu), get_extension_parm(account, extensions_hours_fri),
            get_extension_parm(account, extensions_hours_sat));
    }
    if (night.is_number())
        return get_flag_state(night.strip(str(" \t")).value()) == str::f;
    return true;
}

bool check_cellphone(int cobj, int domain, int account, std::set<int>& rows, str& cell_time)
{
    rows = cells.search_list(cells_user, decimal(account), INT_MAX, 0, false);
    cell_time = get_extension_parm(account, extensions_cell_time);
    if (rows.empty() || cell_time.empty())
        return false;
    str const number = caller_number(cobj, domain);
    if (!number.empty() && find_cellphone(domain, number) == account) {
        log_msg(log_group::app, 7, str("Attendant: No forking to the cell phone because call comes from that number"));
        return false;
    }
    return check_cellphone_time(account);
}

ring_result call_cell(int cobj, int leg, str const& destination)
{
    int const target = ringing_target(cobj, leg, destination);
    if (target == 0)
        return ring_result::not_existing;
    str const to = get_canonical_name(target, cobjs.get(cobj, cobj_to));
    cobjs.set(cobj, cobj_to, to, true, false);
    soap_set_callerid(legs.get(leg, leg_call_id), to, cobjs.get(cobj, cobj_from), false);
    if (!target_takes_a_call(target, destination))
        return ring_result::busy;
    std::vector<str> numbers;
    for (int row : cells.search_list(cells_user, decimal(target), INT_MAX, 0, false))
        numbers.push_back(cells.get(row, cells_number));
    if (is_on_dnd(target, legs.get(leg, leg_extension).value()) || numbers.empty())
        return ring_result::unavailable;
    for (str const& number : numbers)
        add_external_number(cobj, leg, target, number);
    return ring_result::ringing;
}

bool domain_trusts_callerid(int domain)
{
    str const trust = domains.get(domain, domains_trust_callerid);
    return trust == "t" || trust == str::t;
}

cell_caller call_from_cellphone(int cobj, int leg, int& owner)
{
    owner = 0;
    if (!legs.get(leg, leg_extension).empty())
        return cell_caller::stranger;
    int const domain = cobjs.get(cobj, cobj_domain).value();
    str const number = caller_number(cobj, domain);
    if (number.empty())
        return cell_caller::stranger;
    owner = find_cellphone(domain, number);
    if (owner == 0 || get_extension_parm(owner, extensions_mb_pin).empty())
        return cell_caller::stranger;
    if (cobjs.get(cobj, cobj_lang).empty())
        cobjs.set(cobj, cobj_lang, get_extension_language(owner), true, false);
    if (get_extension_parm(owner, extensions_no_vpa) == str::t) {
        log_msg(log_group::app, 7, str::sprintf("Received call from cell phone %s, but VPA is turned off for extension %s",
                                       number, get_canonical_useratdomain(owner)));
        return cell_caller::stranger;
    }
    // A From is whatever the sender wrote: only a trunk that asserts the
    // caller's identity, in a domain that relies on it, spares the PIN.
    int const trunk = legs.get(leg, leg_trunk).value();
    if (domain_trusts_callerid(domain) && trunk != 0 && trunks.get(trunk, trunks_trusted) == str::t) {
        bind_leg(cobj, leg, owner, number);
        return cell_caller::bound;
    }
    set_cobj_state(cobj, c_connected);
    log_msg(log_group::app, 7, str::sprintf("Received call from cell phone %s for extension %s: asking for the PIN",
                                   number, get_canonical_useratdomain(owner)));
    return cell_caller::ask_pin;
}

namespace {

pin_verdict pin_typed(int leg, int owner, str const& pin)
{
    str const expected = get_extension_parm(owner, extensions_mb_pin);
    bool const right = !expected.empty() && equal_in_constant_time(pin, expected);
    return pin_counted(leg, owner, right);
}

} // namespace

bool pin_attempt(int leg, int owner, str const& pin) { return pin_typed(leg, owner, pin) == pin_verdict::admitted; }

pin_result check_cell_pin(int cobj, int leg, int owner, str const& pin, int& tries)
{
    str const number = caller_number(cobj, cobjs.get(cobj, cobj_domain).value());
    str const account = get_canonical_useratdomain(owner);
    pin_verdict const verdict = pin_typed(leg, owner, pin);
    if (verdict == pin_verdict::admitted) {
        bind_leg(cobj, leg, owner, number);
        return pin_result::accepted;
    }
    if (verdict == pin_verdict::locked) {
        // The account's PINs are locked: no further try on this call.
        cobj_hangup(cobj, 403, str("Forbidden"));
        return pin_result::refused;
    }
    tries++;
    log_msg(log_group::app, 5, str::sprintf("Wrong PIN from cell phone %s for extension %s (%d of %d)", number,
                                   account, tries, cell_pin_tries));
    if (tries < cell_pin_tries)
        return pin_result::retry;
    log_msg(log_group::app, 4,
        str::sprintf("Call from cell phone %s for extension %s hung up after %d wrong PINs", number, account, tries));
    cobj_hangup(cobj, 403, str("Forbidden"));
    return pin_result::refused;
}
