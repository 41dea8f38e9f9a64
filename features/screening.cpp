#include "features/screening.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/pending.h"
#include "callcontrol/ringing.h"
#include "callcontrol/soap_dialog.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "sipserver/ringtones.h"

namespace {

// The first of the texts that is a number, as a number; else the default.
int seconds_of(str const& first, str const& second, int fallback)
{
    if (first.is_number())
        return first.strip(str(" \t")).value();
    if (second.is_number())
        return second.strip(str(" \t")).value();
    return fallback;
}

} // namespace

str get_white_black_type(int account, str const& number, int domain)
{
    str domain_text = decimal(domain);
    int entry = 0;
    if (account != 0) {
        domain_text = decimal(get_domain(account));
        entry = adrbook.search(adrbook_number, number, adrbook_user, decimal(account));
    }
    if (entry == 0)
        entry = adrbook.search(adrbook_number, number, adrbook_domain, domain_text, adrbook_user, str());
    return entry ? adrbook.get(entry, adrbook_type) : str();
}

bool is_number_anonymous(str const& text)
{
    static str const lower("anonymous"), upper("Anonymous");
    return !text.empty() && (text.find(lower) >= 0 || text.find(upper) >= 0);
}

bool has_mailbox(int account) { return get_extension_parm(account, extensions_mb_enable) != str::f; }

int mailbox_timeout_of(int extension_row, int domain)
{
    if (extensions.get(extension_row, extensions_mb_enable) == str::f)
        return 100000;
    return seconds_of(extensions.get(extension_row, extensions_mb_timeout), domains.get(domain, domains_mb_timeout), 20);
}

int cfn_timeout_of(int extension_row, int domain)
{
    return seconds_of(
        extensions.get(extension_row, extensions_cfn_timeout), domains.get(domain, domains_cfn_timeout), 20);
}

int get_mailbox_timeout(int account)
{
    return mailbox_timeout_of(users.get(account, users_type_index).value(), get_domain(account));
}

int get_cfn_timeout(int account)
{
    return cfn_timeout_of(users.get(account, users_type_index).value(), get_domain(account));
}

bool extension_has_root_permission(int leg)
{
    int const account = legs.get(leg, leg_extension).value();
    return account != 0 && get_extension_parm(account, extensions_admin) == str::t;
}

bool domain_is_canonical(int domain) { return domains.get(domain, domains_canonical_names) != str::f; }

bool add_external_number(int cobj, int leg, int target, str const& number)
{
    int new_leg = 0;
    int const result = try_external_number(new_leg, cobj, leg, target, number,
        get_extension_parm(target, extensions_cell_connect), dialplan_first_preference);
    if (result != external_placed)
        return false;
    // The outside leg counts and shows as a call of the target.
    if (new_leg != 0)
        legs.set(new_leg, leg_extension, decimal(target), true, false);
    notify_dialog(target, 0);
    return true;
}

int ringing_target(int cobj, int leg, str const& destination)
{
    dialog_hangup_all_others(cobj, leg);
    soap_dialog_timer_clear(legs.get(leg, leg_call_id));
    set_cobj_state(cobj, c_idle);
    return find_user(cobjs.get(cobj, cobj_domain).value(), destination, false);
}

bool target_takes_a_call(int target, str const& destination)
{
    if (extension_call_have_more_calls(target, true, true))
        return true;
    log_msg(log_group::app, 5, str::sprintf("Extension %s has already maximum number of calls", destination));
    return false;
}

ring_result intercom(int cobj, int leg, str const& destination)
{
    int const target = ringing_target(cobj, leg, destination);
    if (target == 0)
        return ring_result::not_existing;
    if (!target_takes_a_call(target, destination))
        return ring_result::busy;
    int const caller = legs.get(leg, leg_extension).value();
    if (is_on_dnd(target, caller))
        return ring_result::unavailable;
    std::set<int> const registrations = get_registrations(get_hot_seat_account(target), str());
    if (registrations.empty())
        return ring_result::unavailable;
    str const to = get_canonical_name(target, cobjs.get(cobj, cobj_to));
    cobjs.set(cobj, cobj_to, to, true, false);
    bool const secure = legs.get(leg, leg_secure) == str::t;
    str const picture = caller ? get_extension_parm(caller, extensions_picture) : str();
    str const alert = registrations.size() == 1 ? call_info_auto_answer() : call_info_internal();
    initiate_call_to_all_registered_extensions(
        registrations, cobj, leg, cobjs.get(cobj, cobj_from), to, 0, target, secure, alert, picture, false);
    return ring_result::ringing;
}
