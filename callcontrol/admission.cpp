#include "callcontrol/admission.h"

#include <set>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "sip/from_to_spec.h"

namespace {

// The decimal digits a limit begins with; anything else counts as 0.
unsigned long long leading_number(str const& text)
{
    unsigned long long v = 0;
    for (int i = 0; i < text.length() && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + unsigned(text[i] - '0');
        if (v > 4000000000ULL)
            return v;
    }
    return v;
}

void accept_without_authentication(str const& call_id)
{
    soap_dialog_policy_output(true, true, call_id, str(), str(), str(), str(), str());
}

void no_policy(str const& call_id)
{
    soap_dialog_policy_output(false, false, call_id, str(), str(), str(), str(), str());
}

// No account and no trunk vouch for the caller: it is challenged for the
// account its From names, as a caller whose account exists is, with a
// password nobody knows. No answer tells the two apart, and no callee hears
// of the call.
void unknown_caller(get_dialog_policy_input const& input)
{
    from_to_spec const from(input.from);
    sip_uri const& uri = from.addr_spec();
    soap_dialog_policy_output(true, false, input.call_id, str(), uri.get_host(), uri.get_user(),
        utils::bin2hex(utils::generate_randbin(16), false), str());
}

} // namespace

void get_dialog_policy(get_dialog_policy_input const& input)
{
    // A loop leg is known only by the Call-ID and tag it echoes, which every
    // callee of the exchange has seen: it is checked as a phone is.
    bool const loopback = input.trunk == "lo";
    int trunk = loopback ? 0 : input.trunk.value();
    int account = 0;
    int domain = 0;
    get_user_domain(input.from, account, domain);
    if (account == 0) {
        if (!input.trunk.empty() && !loopback)
            accept_without_authentication(input.call_id);
        else if (loopback)
            no_policy(input.call_id);
        else
            unknown_caller(input);
        return;
    }
    // An account that places no calls itself (a group, a mailbox) is no
    // caller's, unless a trunk brings the call.
    if (trunk == 0 && !loopback && !is_extension(account)) {
        unknown_caller(input);
        return;
    }
    trunk_or_user(trunk, account, input.trunk_line);
    // A call the trunk keeps is a call from outside through it, whatever its
    // From names: taken as the trunk's, without a challenge, and never as
    // the account's (the leg keeps its trunk only with this answer).
    if (trunk != 0) {
        if (trunks.get(trunk, trunks_accept_redirect) == "true")
            log_msg(log_group::app, 7, str("No authentication of user because call comes from trusted trunk"));
        accept_without_authentication(input.call_id);
        return;
    }
    if (account != 0 && is_extension(account))
        get_dialog_policy_extension(account, input);
    else
        no_policy(input.call_id);
}

void get_dialog_policy_extension(int account, get_dialog_policy_input const& input)
{
    from_to_spec const from(input.from);
    sip_uri const& uri = from.addr_spec();
    soap_dialog_policy_output(true, false, input.call_id, get_extension_parm(account, extensions_auth_adr),
        uri.get_host(), uri.get_user(), get_extension_parm(account, extensions_sip_password), str());
}

void provide_credentials(str const& call_id, str const& trunk)
{
    if (trunk.empty())
        return;
    int const t = trunk.value();
    if (t == 0)
        return;
    str user = trunks.get(t, trunks_reg_user);
    if (user.empty())
        user = trunks.get(t, trunks_reg_account);
    soap_dialog_provide_credentials(call_id, user, trunks.get(t, trunks_reg_pass));
}

bool check_additional_call(int domain, int count)
{
    str const system = ctrl_read_registry(ctrl_settings::max_calls);
    if (!system.empty()) {
        int const n = cobjs.count();
        if (static_cast<unsigned long long>(n) + unsigned(count) > leading_number(system)) {
            log_msg(log_group::general, 7,
                str::sprintf("System has already %d calls, rejecting additional %d calls because of maximum %s", n,
                    count, system));
            return false;
        }
    }
    str const limit = domains.get(domain, domains_max_calls);
    if (limit.empty())
        return true;
    int const d = cobjs.count(cobj_domain, cobj_decimal(domain));
    // The domain admits max_calls call objects, as the system limit does.
    if (static_cast<unsigned long long>(d) + unsigned(count) <= leading_number(limit))
        return true;
    log_msg(log_group::general, 7,
        str::sprintf("Domain %s has already %d calls, rejecting additional %d calls because of maximum %s",
            get_canonical_domain_name(domain), d, count, limit));
    return false;
}

bool extension_call_have_more_calls(int account, bool call_waiting, bool free_only)
{
    if (account == 0)
        return true;
    return extension_row_have_more_calls(
        account, users.get(account, users_type_index).value(), call_waiting, free_only);
}

bool extension_row_have_more_calls(int account, int extension_row, bool call_waiting, bool free_only)
{
    if (account == 0)
        return true;
    if (call_waiting && extensions.get(extension_row, extensions_callwaiting) == "false")
        return legs.search(leg_extension, cobj_decimal(account)) == 0;
    str const lines = extensions.get(extension_row, extensions_lines);
    if (lines.empty())
        return true;
    str const a = cobj_decimal(account);
    if (free_only)
        return legs.search(leg_extension, a) == 0;
    unsigned int const max = static_cast<unsigned int>(lines.value());
    std::set<int> calls;
    for (int leg : legs.search_list(leg_extension, a, 2147483647, 0, false)) {
        if (calls.size() >= max)
            break;
        calls.insert(legs.get(leg, leg_reference).value());
    }
    return calls.size() < max;
}

bool connect_permission(int leg1, int leg2)
{
    int const d1 = cobjs.get(legs.get(leg1, leg_reference).value(), cobj_domain).value();
    int const d2 = cobjs.get(legs.get(leg2, leg_reference).value(), cobj_domain).value();
    return d1 == d2;
}

bool check_loop_count(int cobj)
{
    int const max = ctrl_read_registry(ctrl_settings::max_loop).value();
    int const c = cobjs.get(cobj, cobj_loop).value();
    if (c > max) {
        log_msg(log_group::app, 5, str("Too many redirection loops"));
        return true;
    }
    cobjs.set(cobj, cobj_loop, cobj_decimal(c + 1), false, false);
    return false;
}

str replace_ani(str const& pattern, int account, str const& from)
{
    str result;
    int const n = pattern.length();
    int i = 0;
    while (i < n) {
        int const dollar = pattern.substr(i).find(str("$"));
        if (dollar < 0) {
            result += pattern.substr(i);
            return result;
        }
        result += pattern.substr(i, dollar);
        int const at = i + dollar;
        if (at + 1 >= n)
            return result; // a "$" at the very end is dropped
        int const c = pattern[at + 1];
        str value;
        bool account_value = true;
        switch (c) {
        case '$':
            result += '$';
            account_value = false;
            break;
        case 'a':
        case 'A':
            value = account ? get_ani_name(account) : str();
            break;
        case 'u':
        case 'U':
            value = account ? get_canonical_user_name(account) : str();
            break;
        case '1':
            value = users.get(account, users_param1);
            break;
        case '2':
            value = users.get(account, users_param2);
            break;
        case '3':
            value = users.get(account, users_param3);
            break;
        case 'f':
        case 'F':
            if (from.empty())
                return str();
            return from_to_spec(from).addr_spec().get_user();
        default:
            account_value = false;
            break;
        }
        if (account_value) {
            if (account == 0 || value.empty())
                return str();
            result += value;
        }
        i = at + 2;
    }
    return result;
}
