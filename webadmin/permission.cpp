#include "webadmin/permission.h"

#include "db/config.h"
#include "db/db.h"
#include "db/tables.h"
#include "web/http.h"

namespace {

str session_var(session const& s, char const* name)
{
    auto const i = s.vars.find(str(name));
    return i == s.vars.end() ? str() : i->second;
}

// A domain administrator's right that a setting can withhold.
bool delegated(web_actor const& a, ctrl_settings::setting withheld)
{
    if (a.type == 0)
        return true;
    return a.type == 1 && a.domain_id != 0 && ctrl_read_registry(withheld) != "false";
}

} // namespace

web_actor web_actor::of(session const& s)
{
    web_actor a;
    a.type = s.type;
    a.domain = session_var(s, "domain");
    // Only a domain that exists counts: a session pointed at a deleted one
    // works on nothing.
    int const d = a.domain.value();
    a.domain_id = d > 0 && domains.has_row(d) ? d : 0;
    if (a.type == 2 || a.type == 3)
        a.account = session_var(s, "id").value();
    return a;
}

web_actor web_actor::of(http_request const& r)
{
    if (r.session_link == sessions.end())
        return web_actor();
    return of(r.session_link->second);
}

bool has_right(web_actor const& a, web_right right)
{
    switch (right) {
    case web_right::system_admin:
        return a.type == 0;
    case web_right::domain_admin:
        return a.type == 0 || (a.type == 1 && a.domain_id != 0);
    case web_right::trunks:
        return delegated(a, ctrl_settings::trunk_dom_admin);
    case web_right::dial_plans:
        return delegated(a, ctrl_settings::dp_dom_admin);
    case web_right::accounts:
        return delegated(a, ctrl_settings::ac_dom_admin);
    case web_right::logged_in:
        return a.type >= 0 && a.type <= 3;
    }
    return false;
}

bool may_touch_domain(web_actor const& a, int domain)
{
    if (domain <= 0 || !domains.has_row(domain))
        return false;
    if (a.type == 0)
        return true;
    return a.type >= 1 && a.type <= 3 && domain == a.domain_id;
}

bool may_touch_account(web_actor const& a, int account)
{
    if (account <= 0 || !users.has_row(account))
        return false;
    if (a.type == 0)
        return true;
    if (a.type == 1)
        return a.domain_id != 0 && users.get(account, users_domain).value() == a.domain_id;
    if (a.type == 2 || a.type == 3)
        return account == a.account && users.get(account, users_domain).value() == a.domain_id;
    return false;
}

bool may_touch_alias(web_actor const& a, int alias)
{
    if (alias <= 0 || !user_alias.has_row(alias))
        return false;
    int const account = user_alias.get(alias, user_alias_user).value();
    if (a.type == 0)
        return true;
    return user_alias.get(alias, user_alias_domain).value() == a.domain_id && may_touch_account(a, account);
}

bool may_touch_domain_row(web_actor const& a, table const& t, str const& column, int row)
{
    if (row <= 0 || !t.has_row(row))
        return false;
    if (a.type == 0)
        return true;
    if (a.type != 1 || a.domain_id == 0)
        return false;
    return t.get(row, column).value() == a.domain_id;
}

bool may_set_domain_column(web_actor const& a, str const& column)
{
    if (column == domains_max_accounts || column == domains_max_extensions || column == domains_max_calls ||
        column == domains_max_regs)
        return false;
    if (column == domains_credit || column == domains_name)
        return a.type == 0;
    return a.type == 0 || (a.type == 1 && a.domain_id != 0);
}

bool may_touch_adrbook_book(web_actor const& a, int domain, int owner)
{
    if (domain <= 0 || domain != a.domain_id || !may_touch_domain(a, domain))
        return false;
    if (owner == 0)
        return has_right(a, web_right::domain_admin);
    return may_touch_account(a, owner) && users.get(owner, users_domain).value() == domain;
}

bool may_touch_adrbook_entry(web_actor const& a, int row)
{
    if (row <= 0 || !adrbook.has_row(row))
        return false;
    str const domain = adrbook.get(row, adrbook_domain);
    // Compared as text: a row of "01" is not domain 1's.
    if (a.domain_id == 0 || domain != str::sprintf("%d", str::arg_int(a.domain_id)))
        return false;
    str const user = adrbook.get(row, adrbook_user);
    return may_touch_adrbook_book(a, a.domain_id, user.empty() ? 0 : user.value());
}

bool allowed_or_refused(session& s, bool allowed)
{
    if (!allowed)
        refuse_form(s);
    return allowed;
}
