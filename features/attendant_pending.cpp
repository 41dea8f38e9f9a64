// The screening checks and cell phones as far as the attendant needs them
// before they are built: no cell phone rings, the intercom and call-cell
// codes refuse the call.
#include "accounts/domain.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/teardown.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/attendant_screening.h"

str get_white_black_type(int account, str const& number, int domain)
{
    str d = account != 0 ? str::sprintf("%d", get_domain(account)) : str::sprintf("%d", domain);
    int row = 0;
    if (account != 0)
        row = adrbook.search(adrbook_number, number, adrbook_user, str::sprintf("%d", account));
    if (row == 0)
        row = adrbook.search(adrbook_number, number, adrbook_domain, d, adrbook_user, str());
    return adrbook.get(row, adrbook_type);
}

bool is_number_anonymous(str const& text)
{
    return !text.empty() && (text.find(str("anonymous")) >= 0 || text.find(str("Anonymous")) >= 0);
}

bool domain_is_canonical(int domain) { return domains.get(domain, domains_canonical_names) != "false"; }

bool check_cellphone(int, int, int, std::set<int>&, str&) { return false; }

bool attendant::has_mailbox(int account) { return get_extension_parm(account, extensions_mb_enable) != "false"; }

int attendant::get_mailbox_timeout(int account)
{
    if (!has_mailbox(account))
        return 100000;
    str const own = get_extension_parm(account, extensions_mb_timeout);
    if (own.is_number())
        return own.value();
    str const dom = domains.get(get_domain(account), domains_mb_timeout);
    return dom.is_number() ? dom.value() : 20;
}

int attendant::get_cfn_timeout(int account)
{
    str const own = get_extension_parm(account, extensions_cfn_timeout);
    if (own.is_number())
        return own.value();
    str const dom = domains.get(get_domain(account), domains_cfn_timeout);
    return dom.is_number() ? dom.value() : 20;
}

bool attendant::add_external_number(str const& number)
{
    redirect_number = number;
    int next = 0;
    if (try_external_number(next, cobj, leg, target, number, get_extension_parm(target, extensions_cell_connect),
            dialplan_first_preference) != external_placed)
        return false;
    legs.set(next, leg_extension, str::sprintf("%d", target), true, false);
    return true;
}

void attendant::intercom(str const&)
{
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, 404, str("Not Found"));
}

void attendant::ask_for_name() { goto_state(str("ask1")); }

void attendant::call_cell(str const&)
{
    int const c = cobj;
    cobj = 0;
    cobj_hangup(c, 404, str("Not Found"));
}

bool attendant::call_from_cellphone() { return false; }
