#include "provisioning/http_provisioning.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/oem.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "foundation/utils_text.h"
#include "provisioning/config_file.h"
#include "provisioning/lookup.h"
#include "sipserver/blackwhite.h"
#include "web/http.h"
#include "web/login.h"
#include "web/web_hooks.h"

namespace {

str parameter(std::map<str, str> const& parameters, char const* name)
{
    auto const p = parameters.find(str(name));
    return p == parameters.end() ? str() : p->second;
}

// Every account that shares a MAC with the account, each once, in the
// order the table yields them.
std::vector<int> sharing_a_mac(int account)
{
    std::vector<int> out;
    for (int own : macs.search_list(macs_user, decimal(account), INT_MAX, 0, false))
        for (int row : macs.search_list(macs_adr, macs.get(own, macs_adr), INT_MAX, 0, false)) {
            int const user = macs.get(row, macs_user).value();
            if (user > 0 && std::find(out.begin(), out.end(), user) == out.end())
                out.push_back(user);
        }
    return out;
}

// The accounts a MAC named in the request stands for, limited to those the
// login may see; such a lookup never binds a waiting extension.
std::vector<int> explicit_mac_accounts(str const& mac, std::vector<int> const& visible, int domain)
{
    std::vector<int> out;
    for (int a : accounts_of_mac(mac.toupper()))
        if (visible.empty() ? get_domain(a) == domain : std::find(visible.begin(), visible.end(), a) != visible.end())
            out.push_back(a);
    return out;
}

} // namespace

void process_provisioning(http_request& r, str const& name, str const& request, std::map<str, str>& parameters)
{
    log_msg(log_group::tftp, 8, str::sprintf("Received request for file %s", str::arg_str(name)));
    bool auth_required = false;
    str const entry = tftp_find_file(name, str(r.secure ? "https" : "http"), auth_required);
    if (entry.empty()) {
        r.error(str("404 Not Found"), str("File ") + name + str(" not found"));
        log_msg(log_group::tftp, 8, str::sprintf("Error finding %s, Send back 404 Not Found", str::arg_str(name)));
        return;
    }
    log_msg(log_group::tftp, 8, str::sprintf("PnP file is %s", str::arg_str(entry)));
    bool const use_mac = ctrl_read_registry(ctrl_settings::pnp_use_mac) == "true";
    log_msg(log_group::tftp, 9, str::sprintf("Trust MAC address is %S", str::arg_cstr(use_mac ? "true" : "false")));
    str const address = r.connection.get_remote_adr().adr;
    str const mac = phone_mac(address);
    log_msg(log_group::tftp, 8,
        str::sprintf("MAC for IP %s is %s", str::arg_str(utils::readable_ip(address, false)),
            str::arg_str(mac.empty() ? str("not in ARP table") : mac)));
    str const vendor = get_vendor_id(mac);
    if (use_mac && vendor.empty() && !mac.empty())
        log_msg(log_group::tftp, 7, str::sprintf("Could not identify phone vendor for MAC %s", str::arg_str(mac)));

    std::vector<int> users;
    str named;
    if (use_mac && !vendor.empty())
        users = get_user_by_mac(mac);
    if (users.empty() && auth_required) {
        if (!mac.empty())
            log_msg(log_group::tftp, 8,
                str::sprintf("MAC %s is not assigned to any extension. Look for auth info.", str::arg_str(mac)));
        str credentials = utils::get_header(request).get_record_content(str("Authorization"), ':', str::lws);
        // Credentials in the address end up in histories and proxies' logs:
        // taken only where nobody between could read them.
        if (credentials.empty() && r.secure)
            credentials = parameter(parameters, "authorization");
        int user = 0, domain = 0;
        if (!r.get_authentication(request, credentials, user, domain)) {
            if (credentials.empty()) {
                r.challenge(oem::get_default(ctrl_settings::app_product));
                log_msg(log_group::tftp, 8, str("No Auth: Challenge the sender"));
            } else {
                r.error(str("400 Check Authorization"), str("Check the password settings on your device"));
                log_msg(log_group::tftp, 7,
                    user ? str::sprintf("Invalid Auth from user %s: 400 Check Authorization to the sender",
                               str::arg_str(get_canonical_useratdomain(user)))
                         : str("Invalid Auth from unknown user: 400 Check Authorization to the sender"));
            }
            return;
        }
        // The MAC the request names: "?mac=", else one in the file's name
        // (with or without separators) that names a phone the login sees.
        named = parameter(parameters, "mac");
        for (str const& candidate : raw_file_owner_of(name).macs)
            if (named.empty() && !explicit_mac_accounts(candidate, {}, domain).empty())
                named = candidate;
        if (user != 0) {
            std::vector<int> shared = sharing_a_mac(user);
            if (!named.empty()) {
                if (std::find(shared.begin(), shared.end(), user) == shared.end())
                    shared.push_back(user);
                users = explicit_mac_accounts(named, shared, domain);
            } else
                users = shared.empty() ? std::vector<int> {user} : shared;
        } else if (domain != 0) {
            if (!named.empty()) {
                users = explicit_mac_accounts(named, {}, domain);
                log_msg(log_group::tftp, 9,
                    str::sprintf("Found %d users for domain authenticated account with explicit mac %s",
                        str::arg_int(int(users.size())), str::arg_str(named)));
            } else if (!vendor.empty()) {
                users = get_user_by_mac(mac);
                log_msg(log_group::tftp, 9,
                    str::sprintf("Found %d users for domain authenticated account with mac %s",
                        str::arg_int(int(users.size())), str::arg_str(mac)));
            }
        }
    }

    // The request's own words never stand in for what the server saw, and
    // its credentials are no template value.
    parameters.erase(str("authorization"));
    parameters[str("ip")] = address;
    parameters[str("mac")] = mac.empty() && !users.empty() ? named.toupper() : mac;
    parameters[str("filename")] = name;
    str const content = tftp_get_config(users, entry, parameters);
    if (content.empty()) {
        r.error(str("404 Not Found"), str("File ") + name + str(" is empty"));
        log_msg(log_group::tftp, 8,
            str::sprintf("Error generating or finding %s, Send back 404 Not Found", str::arg_str(entry)));
        return;
    }
    bool const xml = content[0] == '<';
    r.send_file(content, str(xml ? "text/xml" : "text/plain"), str(), true);
    log_msg(log_group::tftp, 9,
        str::sprintf(xml ? "Sending xml config file %s" : "Sending text config file %s", str::arg_str(entry)));
}

void install_http_provisioning()
{
    web_services.process_provisioning = process_provisioning;
    web_services.matches_ua = matches_ua;
    web_services.phone_network = bw_listed_allowed;
}
