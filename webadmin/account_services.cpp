#include "webadmin/account_services.h"

#include <climits>

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/call_delete.h"
#include "callcontrol/messages.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/utils.h"
#include "web/http.h"
#include "web/session.h"
#include "webadmin/permission.h"

namespace {

str value_of(form_request const& q, str const& keyword)
{
    auto const i = q.fields.find(keyword);
    return i == q.fields.end() ? str() : i->second;
}

// The page's account ("id"), when the session may act on it; else 0.
int page_account(form_request const& q)
{
    auto const id = q.s.vars.find(str("id"));
    int const account = id == q.s.vars.end() ? 0 : id->second.value();
    if (account <= 0 || !may_touch_account(q.actor, account))
        return 0;
    // And of the domain the page works in.
    return users.get(account, users_domain).value() == q.domain.value() ? account : 0;
}

} // namespace

void action_sendim(form_request& q, str const&)
{
    int const sender = page_account(q);
    if (!allowed_or_refused(q.s, sender != 0))
        return;
    str const message = value_of(q, str("im_msg"));
    int const domain = get_domain(sender);
    int count = 0;
    str rest = value_of(q, str("im_dest"));
    for (;;) {
        str const word = rest.get_field(0, ' ');
        if (word.empty())
            break;
        int const at = rest.find(str(" "));
        rest = at < 0 ? str() : rest.substr(at + 1);
        int const receiver = find_user(domain, word, false);
        if (receiver == 0 || !text_services.send_im)
            continue;
        count += static_cast<int>(get_registrations(receiver, str()).size());
        text_services.send_im(sender, receiver, message, str("text/plain"), str("IM") + utils::generate_randpat(8));
    }
    q.s.vars[str("im_delivered")] = str::sprintf("%d", str::arg_int(count));
}

void action_clearreg(form_request& q, str const&)
{
    int const account = page_account(q);
    if (allowed_or_refused(q.s, account != 0))
        clear_registrations(account);
}

// Only a registration of the page's account: another tenant's phone must
// not be made to fetch its configuration from here.
void action_checksync(form_request& q, str const& keyword)
{
    int const account = page_account(q);
    int const reg = value_of(q, keyword).value();
    if (!allowed_or_refused(q.s,
            account != 0 && reg > 0 && registrations.has_row(reg) &&
                registrations.get(reg, registrations_tuser).value() == account))
        return;
    send_notify(account, reg, c_check_sync, str(), str());
}

void action_delete_call(form_request& q, str const& keyword)
{
    int const call = value_of(q, keyword).value();
    if (!allowed_or_refused(q.s, call > 0 && cobjs.has_row(call)))
        return;
    if (has_right(q.actor, web_right::system_admin)) {
        web_call_delete(call);
        return;
    }
    if (!allowed_or_refused(q.s,
            cobjs.get(call, cobj_domain).value() == q.actor.domain_id && may_touch_domain(q.actor, q.actor.domain_id)))
        return;
    // The domain's administrator and its operators (console) end any call
    // of the domain; a user only a call it is a party of.
    bool const party = q.actor.account != 0 &&
        legs.search(leg_reference, str::sprintf("%d", str::arg_int(call)), leg_extension,
            str::sprintf("%d", str::arg_int(q.actor.account))) != 0;
    if (allowed_or_refused(q.s, q.actor.type == 1 || q.actor.type == 3 || party))
        cobj_hangup(call, 486, c_busy);
}

str change_login_name(str const& name, str const& host)
{
    if (name.empty() || name.contains_char('@'))
        return name;
    // A longer name may be a telephone number: the account whose global
    // number it is, in the first domain that has one.
    if (name.length() > 5)
        for (int domain : domains.search_list(INT_MAX, 0, false)) {
            str const number = purify_telnumber_input(domain, name);
            if (number.leftstr(1) != "+")
                continue;
            if (int const account = find_user(domain, number, false))
                return get_canonical_useratdomain(account);
        }
    return name + str("@") + host;
}
