// The listen ports of the web server, LDAP, SNMP and TFTP, and the web
// server's identity toward a remote address.

#include "runtime/bindings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <unistd.h>

#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/process.h"

// Built first and torn down last of the process-wide objects.
[[gnu::init_priority(101)]] std::list<tcp_tls_socket> http_ports;
std::list<udp> snmp_ports;
std::list<udp> tftp_read_ports;

namespace {

// The setting texts applied last; a call with the same texts opens nothing.
str applied_http, applied_https, applied_ldap;
// Set once http_set_port ran: from then on a port that cannot be opened must
// not end a process that carries calls. http_reopening holds while a later
// call opens its listeners.
bool http_started = false;
bool http_reopening = false;
int http_failures = 0;
str applied_snmp, applied_tftp;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool ends_binding(unsigned char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// The SNMP and TFTP ports: the same procedure on their own list.
void udp_set_port(ctrl_settings::setting id, str& applied, std::list<udp>& list, char const* service, int default_port)
{
    str const setting = ctrl_read_registry(id);
    if (setting == applied)
        return;
    applied = setting;
    list.clear();
    std::list<str> bindings;
    replace_addresses(setting, bindings);
    for (str const& text : bindings) {
        port_binding const b = take_port_binding(text, str(service) + ": Port", default_port);
        list.emplace_back();
        udp& u = list.back();
        if (!u.set_port(b.port, b.address, true))
            log_msg(log_group::general, 0,
                str::sprintf("Could not open UDP port %d for %s", str::arg_int(b.port), str::arg_str(str(service))));
        if (!u.open())
            list.pop_back();
    }
}

} // namespace

void replace_addresses(str const& setting, std::list<str>& bindings)
{
    unsigned char const* const p = setting.bytes();
    int const n = setting.length();
    int i = 0;
    while (i < n) {
        while (i < n && ends_binding(p[i]))
            i++;
        int const start = i;
        int colon = -1;
        bool bracket = false;
        for (; i < n && !ends_binding(p[i]); i++) {
            if (p[i] == '[')
                bracket = true;
            else if (p[i] == ']')
                bracket = false;
            else if (p[i] == ':' && !bracket && colon < 0)
                colon = i;
        }
        if (i == start)
            break;
        str const whole = setting.substr(start, i - start);
        if (colon < 0) {
            if (system_ipv4)
                bindings.push_back(str::sprintf("0.0.0.0/%s", str::arg_str(whole)));
            if (system_ipv6)
                bindings.push_back(str::sprintf("[::]/%s", str::arg_str(whole)));
            continue;
        }
        str address = setting.substr(start, colon - start).strip(str::lws);
        str const port = setting.substr(colon + 1, i - colon - 1).strip(str::lws);
        // "[v6]:port": the address is what stands between the brackets.
        int const n_adr = address.length();
        if (n_adr > 0 && address[0] == '[') {
            int close = 1;
            while (close < n_adr && address[close] != ']')
                close++;
            address = address.substr(1, close - 1).strip(str::lws);
        }
        bindings.push_back(str::sprintf("%s/%s", str::arg_str(address), str::arg_str(port)));
    }
}

namespace {

bool digits_only(str const& text)
{
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

} // namespace

int port_of(str const& text)
{
    int const n = text.length();
    if (n == 0 || n > 5 || !digits_only(text))
        return 0;
    int const port = text.value();
    return port <= 65535 ? port : 0;
}

bool port_setting_valid(str const& setting)
{
    std::list<str> bindings;
    replace_addresses(setting, bindings);
    for (str const& text : bindings) {
        int const slash = text.find(str("/"));
        if (slash < 0 || port_of(text.substr(slash + 1)) == 0)
            return false;
    }
    return !bindings.empty();
}

port_binding take_port_binding(str const& text, str const& what, int default_port)
{
    int const slash = text.find(str("/"));
    str const port = slash < 0 ? str() : text.substr(slash + 1);
    port_binding b {utils::compact_ip(slash < 0 ? text : text.leftstr(slash)), port_of(port)};
    if (b.port != 0)
        return b;
    // A text that is no number is named as it stands: read as a number it
    // would be some other port ("8o8o" as 8, "abc" as 0).
    if (digits_only(port) && port.length() <= 9)
        log_msg(log_group::general, 0,
            str::sprintf("%s number %d is invalid, taking %d instead", str::arg_str(what),
                str::arg_int(port.value()), str::arg_int(default_port)));
    else
        log_msg(log_group::general, 0,
            str::sprintf("%s number \"%s\" is invalid, taking %d instead", str::arg_str(what),
                str::arg_str(port.leftstr(32)), str::arg_int(default_port)));
    b.port = default_port;
    return b;
}

str http_ports_not_opened;

void http_set_port2(str const& setting, bool tls, tcp_tls_socket::protocol protocol, std::list<tcp_tls_socket>* had)
{
    std::list<str> bindings;
    replace_addresses(setting, bindings);
    for (str const& text : bindings) {
        port_binding const b = take_port_binding(text, str("HTTP: Port"), tls ? 443 : 80);
        // A listener it has already for the same binding serves on: binding
        // it anew would meet the old one, which the connections it accepted
        // keep open.
        if (had) {
            auto const same = std::find_if(had->begin(), had->end(), [&](tcp_tls_socket const& o) {
                return o.get_port() == b.port && o.get_binding() == b.address && o.tls == tls && o.proto == protocol;
            });
            if (same != had->end()) {
                http_ports.splice(http_ports.end(), *had, same);
                continue;
            }
        }
        // Named for its service: 389 refused to a user is the directory, not the web.
        char const* const service = protocol == tcp_tls_socket::ldap ? "LDAP" : tls ? "HTTPS" : "HTTP";
        http_ports.emplace_back(tls, protocol);
        tcp_tls_socket& s = http_ports.back();
        if (!s.set_port(b.port, b.address)) {
            // The reason goes with the port: "in use" and "permission denied"
            // call for different remedies.
            port_not_opened(str::sprintf("Could not open TCP port %d for %S: %S", str::arg_int(b.port),
                                str::arg_cstr(service), str::arg_cstr(strerror(errno))),
                !http_reopening);
            http_failures++;
        }
        if (s.get_socket() < 0)
            http_ports.pop_back();
        else
            // Room for a burst of browsers and peers: the main loop takes
            // each at once, but one pass may find a hundred waiting.
            s.set_listen_size(128);
    }
}

void http_set_port()
{
    str const http = ctrl_read_registry(ctrl_settings::ip_http_port);
    str const https = ctrl_read_registry(ctrl_settings::ip_https_port);
    str const ldap = ctrl_read_registry(ctrl_settings::ip_ldap_port);
    // What an earlier change could not open is no news of this one.
    http_ports_not_opened.clear();
    if (http == applied_http && https == applied_https && ldap == applied_ldap)
        return;
    str const had_http = applied_http, had_https = applied_https, had_ldap = applied_ldap;
    applied_http = http;
    applied_https = https;
    applied_ldap = ldap;
    // The listeners it has stay open until the new ones are: a port that
    // cannot be opened then leaves them serving as they were.
    std::list<tcp_tls_socket> had;
    had.swap(http_ports);
    std::set<int> had_sockets;
    for (tcp_tls_socket const& s : had)
        had_sockets.insert(s.get_socket());
    http_failures = 0;
    bool const started = http_started;
    http_started = true;
    http_reopening = started;
    http_set_port2(http, false, tcp_tls_socket::undecided, &had);
    http_set_port2(https, true, tcp_tls_socket::undecided, &had);
    http_set_port2(ldap, false, tcp_tls_socket::ldap, &had);
    if (started && !had_sockets.empty() && http_failures > 0) {
        // A running exchange keeps serving where it served; the settings
        // are tried again at the next change or restart.
        http_ports_not_opened = str::sprintf(
            "the new listen ports could not all be opened; serving on the ones it had (%s, %s, %s)", had_http,
            had_https, had_ldap);
        log_msg(log_group::general, 0, str("HTTP: ") + http_ports_not_opened);
        for (auto it = http_ports.begin(); it != http_ports.end();) {
            auto const next = std::next(it);
            if (had_sockets.count(it->get_socket()))
                had.splice(had.end(), http_ports, it);
            it = next;
        }
        http_ports.clear();
        http_ports.swap(had);
        applied_http = had_http;
        applied_https = had_https;
        applied_ldap = had_ldap;
    }
    http_reopening = false;
    if (!http_ports.empty())
        return;
    log_msg(log_group::general, 0, str("Could not get http port, resetting to use default setting"));
    // For this run only: the operator's ports stay in the configuration file
    // and are tried again at the next start.
    ctrl_override_setting(ctrl_settings::ip_http_port, str("80"));
    ctrl_override_setting(ctrl_settings::ip_https_port, str("443"));
    // Unchanged settings open nothing, so this falls back once at most.
    http_set_port();
}

void snmp_set_port() { udp_set_port(ctrl_settings::ip_snmp_port, applied_snmp, snmp_ports, "SNMP", 161); }

void init_tftp() { udp_set_port(ctrl_settings::ip_tftp_port, applied_tftp, tftp_read_ports, "TFTP", 69); }

str http_identity(str const& remote, bool tls)
{
    int const standard = tls ? 443 : 80;
    int port = 0;
    for (tcp_tls_socket const& s : http_ports)
        if ((s.proto == tcp_tls_socket::undecided || s.proto == tcp_tls_socket::http) && s.tls == tls)
            port = s.get_port();
    // No listener of this kind: no port is known, so the identity takes the
    // standard port's form (the bare address, or "localhost").
    if (port == 0)
        port = standard;
    str const adr = utils::get_ip_adr(remote);
    if (adr.empty())
        return port == standard ? c_localhost : str::sprintf("%s:%d", str::arg_str(c_localhost), str::arg_int(port));
    return port == standard ? utils::readable_ip(adr, true) : utils::readable_ip(ip_port(adr, port));
}

str click_root()
{
    str const root = ctrl_read_registry(ctrl_settings::c2d_root);
    if (!root.empty())
        return root;
    str scheme = ctrl_read_registry(ctrl_settings::pref_http_scheme);
    if (scheme.empty() || scheme == "https") {
        scheme = str("http");
        for (tcp_tls_socket const& s : http_ports)
            if ((s.proto == tcp_tls_socket::undecided || s.proto == tcp_tls_socket::http) && s.tls)
                scheme = str("https");
    }
    // Any address on the Internet picks the interface a reader's browser
    // would reach; this one (a documentation range) is never contacted.
    static str const outside = utils::compact_ip(str("192.0.2.1"));
    return str::sprintf("%s://%s", str::arg_str(scheme), str::arg_str(http_identity(outside, scheme == "https")));
}

str get_http_port(bool tls, str const& address)
{
    for (tcp_tls_socket const& s : http_ports)
        if ((s.proto == tcp_tls_socket::undecided || s.proto == tcp_tls_socket::http) && s.tls == tls &&
            s.get_binding().length() == address.length())
            return str::sprintf("%d", str::arg_int(s.get_port()));
    return str();
}

str get_ldap_port(str const& address)
{
    for (tcp_tls_socket const& s : http_ports)
        if (s.proto == tcp_tls_socket::ldap && s.get_binding().length() == address.length())
            return str::sprintf("%d", str::arg_int(s.get_port()));
    return str();
}
