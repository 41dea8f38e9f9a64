#include "provisioning/lookup.h"

#include <climits>
#include <map>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "foundation/hex_digit.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "provisioning/pnp.h"
#include "sip/enum.h"

namespace {

// The account of an extension row; 0 when its users row is missing.
int extension_account(int row)
{
    return users.search(users_type_index, decimal(row), users_type_name, str("extensions"));
}

} // namespace

bool is_hexchar(char c) { return utils::hex_digit(static_cast<unsigned char>(c)) >= 0; }

bool tftp_match_filename(str const& name, str const& pattern)
{
    int const n = name.length();
    if (n != pattern.length())
        return false;
    for (int i = 0; i < n; i++) {
        char const p = char(pattern[i]), c = char(name[i]);
        if (p == '?')
            continue;
        if (p == '#' ? !is_hexchar(c) : p != c)
            return false;
    }
    return true;
}

str tftp_find_file(str const& name, str const& protocol, bool& auth_required)
{
    for (auto const& [entry_name, e] : pnp_entries) {
        if (e.pattern.empty() || !tftp_match_filename(name, e.pattern))
            continue;
        auth_required = !e.anonymous;
        bool const allowed = (protocol == "tftp" && e.tftp) || (protocol == "http" && e.http) ||
            (protocol == "https" && e.https);
        return allowed ? entry_name : str();
    }
    return str();
}

str get_vendor_id(str const& mac)
{
    auto const v = pnp_macs.find(mac.leftstr(6).toupper());
    return v == pnp_macs.end() ? str() : v->second;
}

bool matches_ua(str const& user_agent)
{
    for (str const& p : pnp_ua)
        if (!eval_naptr_enum(user_agent, str("!") + p + str("!m!")).empty())
            return true;
    return false;
}

std::vector<int> accounts_of_mac(str const& mac)
{
    std::vector<int> out;
    if (mac.empty())
        return out;
    // One account per user name, in the order of the names.
    std::map<str, int> by_name;
    for (int row : macs.search_list(macs_adr, mac, INT_MAX, 0, false)) {
        int const account = macs.get(row, macs_user).value();
        if (account > 0 && users.has_row(account))
            by_name[get_canonical_user_name(account)] = account;
    }
    for (auto const& entry : by_name)
        out.push_back(entry.second);
    return out;
}

std::vector<int> get_user_by_mac(str const& mac)
{
    if (mac.empty())
        return {};
    if (macs.search(macs_adr, mac))
        return accounts_of_mac(mac);
    for (int row : extensions.search_list(extensions_mac, str("*"), INT_MAX, 0, false)) {
        int const account = extension_account(row);
        if (account == 0)
            continue;
        if (log_check_condition(log_group::tftp, 3))
            log_add_message(log_group::tftp, 3, str::sprintf("TFTP: Bound (permanent) %s to %s", str::arg_str(mac),
                str::arg_str(get_canonical_uri(account, 0))));
        set_extension_parm(account, extensions_mac, mac);
        return {account};
    }
    for (int row : extensions.search_list(extensions_mac, str("?"), INT_MAX, 0, false)) {
        int const account = extension_account(row);
        if (account == 0 || !get_registrations(account, str()).empty())
            continue;
        if (log_check_condition(log_group::tftp, 3))
            log_add_message(log_group::tftp, 3, str::sprintf("TFTP: Bound (temporarily) %s to %d", str::arg_str(mac),
                str::arg_int(account)));
        return {account};
    }
    return {};
}

str get_string(str const& field)
{
    int const n = field.length();
    for (int i = 0; i < n; i++)
        if (field[i] == 0)
            return field.leftstr(i);
    return str();
}


str phone_mac(str const& address)
{
    str const mac = utils::ip2mac(address);
    return mac == "000000000000" ? str() : mac;
}
