// The destination resolution of pending packets: each step either sends, or
// waits for a DNS answer (and is worked on again from the cache when it
// comes), or replaces itself by more concrete steps at the head of the list,
// so the resolution is depth-first. A budget of steps bounds the work per
// packet.

#include <vector>

#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "runtime/dns.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sip/enum.h"
#include "sipserver/sip_send.h"

namespace {

str const c_udp_prefix("_sip._udp.");
str const c_tcp_prefix("_sip._tcp.");
str const c_tls_prefix("_sips._tcp.");
str const sip_send_route_c_tx("Tx");

// The words of a NAPTR service split at ":" and "+", up to the first empty
// one.
std::vector<str> service_words(str const& service)
{
    std::vector<str> words;
    int start = 0;
    int const n = service.length();
    for (int i = 0; i <= n; i++) {
        if (i < n && service[i] != ':' && service[i] != '+')
            continue;
        if (i == start)
            break;
        words.push_back(service.substr(start, i - start));
        start = i + 1;
    }
    return words;
}

bool known_transport(str const& t) { return t == c_udp || t == c_tcp || t == c_tls; }

str join(str const& a, str const& b) { return a + str(" ") + b; }
str join(str const& a, str const& b, str const& c) { return a + str(" ") + b + str(" ") + c; }
str join(str const& a, str const& b, str const& c, str const& d) { return join(a, b, c) + str(" ") + d; }

// A step with a transport word of no use (from a bad NAPTR or ENUM rule) goes:
// kept at the head it would spend the whole budget and take the valid
// alternatives behind it down with it.
bool drop_unknown_transport(pending_packet& packet, str const& transport)
{
    log_msg(log_group::sip, 0, str::sprintf("Unknown transport layer %s", str::arg_str(transport)));
    packet.route_steps.pop_front();
    return false;
}

// A DNS answer a step waits for: the packet is worked on again when it comes.
void ask(str const& name, dns_resolver::dns_type type, int number)
{
    callback_argument cb(&route_pending_packet, number);
    dns_services.request_dns(name, type, cb);
}

// The cached answer of the name; false (and a question asked) when there is
// none yet.
bool cached(str const& name, dns_resolver::dns_type type, int number, str& value)
{
    if (dns_services.cache_lookup(name, type, value))
        return true;
    ask(name, type, number);
    return false;
}

bool route_stream_or_udp(int number, pending_packet& packet, str const& step, transport_type const& transport)
{
    packet.route_steps.pop_front();
    set_packet_destination(number, packet, transport,
        ip_port(utils::compact_ip(step.get_field(1, ' ')), step.get_field(2, ' ').value()));
    if (transport.is_udp() && enforce_security_policy(packet))
        return false;
    if (packet.prepared_message->method == m_discover && packet.prepared_message->is_request) {
        if (send_services.add_to_trusted)
            send_services.add_to_trusted(packet.prepared_message->trunk_name, transport, packet.current_destination);
        return false;
    }
    if (transport.is_udp() && packet.retransmit) {
        packet.resend_interval = 1;
        packet.resend_timer.callback(
            sip_thread_queue, rtimestamp::ms2ticks(500), callback_argument(&resend_packet, number));
    }
    // Last: a new connection's thread may be started, which gives the lock up.
    send_a_packet(packet, sip_send_route_c_tx);
    return true;
}

bool route_url(int, pending_packet& packet, str const& step)
{
    sip_uri const uri(step.get_rest(1, ' '));
    packet.route_steps.pop_front();
    str const transport = uri.get_parameter(c_transport).tolower();
    str const host = uri.get_host();
    str port = uri.get_port();
    bool const secure = uri.get_scheme().icmp(c_sips);
    auto& steps = packet.route_steps;
    if (transport.empty() && !utils::need_dns(host)) {
        if (port.empty())
            port = secure ? str("5061") : str("5060");
        steps.push_front(join(secure ? c_tls : c_udp, host, port));
    } else if (transport.empty() && port.empty()) {
        steps.push_front(join(secure ? str("naptrs") : str("naptr"), host));
    } else {
        str const t = transport.empty() ? (secure ? c_tls : c_udp) : transport;
        if (port.empty())
            port = t == c_tls ? str("5061") : str("5060");
        if (system_ipv6)
            steps.push_front(join(str("aaaa"), t, host, port));
        if (system_ipv4)
            steps.push_front(join(str("a"), t, host, port));
    }
    return false;
}

// route_a and route_aaaa.
bool route_address(int number, pending_packet& packet, str const& step, bool v6)
{
    str const transport = step.get_field(1, ' ');
    if (!known_transport(transport))
        return drop_unknown_transport(packet, transport);
    str const host = step.get_field(2, ' ');
    if (v6 ? is_ipv4(host) : is_ipv6(host)) {
        packet.route_steps.pop_front();
        return false;
    }
    str port = step.get_field(3, ' ');
    if (port.empty())
        port = str("5060");
    str address = host;
    if (!(host.length() > 0 && host[0] == '[') && utils::need_dns(host)) {
        str const name = dns_services.resolve_alias(host);
        if (!cached(name, v6 ? dns_resolver::dns_aaaa : dns_resolver::dns_a, number, address))
            return true;
    }
    packet.route_steps.pop_front();
    if (address.empty())
        return false;
    str const first = address.get_field(0, ' ');
    if (utils::need_dns(address))
        packet.route_steps.push_front(join(v6 ? str("aaaa") : str("a"), transport, first, port));
    else if (address[0] == '[')
        packet.route_steps.push_front(join(transport, address, port));
    else
        packet.route_steps.push_front(join(transport, first, port));
    return false;
}

bool route_srv(int number, pending_packet& packet, str const& step)
{
    str const transport = step.get_field(1, ' ');
    if (!known_transport(transport))
        return drop_unknown_transport(packet, transport);
    str const name = dns_services.resolve_alias(step.get_field(2, ' '));
    str answer;
    if (!cached(name, dns_resolver::dns_srv, number, answer))
        return true;
    packet.route_steps.pop_front();
    if (answer.empty())
        return false;
    std::vector<str> const records = resort_list(answer);
    bool const discover = packet.prepared_message->is_request && packet.prepared_message->method == m_discover;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        str const target = r->get_field(2, ' ');
        str const port = r->get_field(3, ' ');
        if (utils::need_dns(target)) {
            if (system_ipv6)
                packet.route_steps.push_front(join(str("aaaa"), transport, target, port));
            if (system_ipv4)
                packet.route_steps.push_front(join(str("a"), transport, target, port));
            if (discover)
                packet.iterations += 4;
        } else {
            packet.route_steps.push_front(join(transport, target, port));
        }
    }
    return false;
}

bool route_naptr(int number, pending_packet& packet, str const& step, bool secure, bool enum_mode)
{
    str const argument = step.get_rest(1, ' ');
    // A host, or a URI.
    sip_uri const uri(argument.contains_char(':') ? argument : str("sip:") + argument);
    str const host = dns_services.resolve_alias(uri.get_host());
    str answer;
    if (!cached(host, dns_resolver::dns_naptr, number, answer))
        return true;
    packet.route_steps.pop_front();
    auto& steps = packet.route_steps;
    if (answer.empty()) {
        str port = uri.get_port();
        str const t = secure ? c_tls : c_udp;
        if (port.empty())
            port = secure ? str("5061") : str("5060");
        if (system_ipv4)
            steps.push_front(join(str("a"), t, host, port));
        if (system_ipv6)
            steps.push_front(join(str("aaaa"), t, host, port));
        if (!secure) {
            steps.push_front(join(str("srv"), c_udp, c_udp_prefix + host));
            steps.push_front(join(str("srv"), c_tcp, c_tcp_prefix + host));
        }
        steps.push_front(join(str("srv"), c_tls, c_tls_prefix + host));
        return false;
    }
    std::vector<str> collected;
    str const user = packet.prepared_message->request_uri.get_user();
    for (str const& record : resort_list(answer)) {
        str const service = record.get_field(3, ' ');
        if (!check_sip_service(service))
            continue;
        bool s = false, a = false, u = false, p = false;
        set_flags(record.get_field(2, ' '), s, a, u, p);
        str const regexp = record.get_field(4, ' ');
        str const replacement = record.get_field(5, ' ');
        str target;
        if (!regexp.empty() && regexp != str("-"))
            target = eval_naptr_enum(user, regexp);
        if (target.empty())
            target = replacement;
        if (target.empty())
            continue;
        // The service words up to the first empty one.
        bool sip = false, sips = false, d2u = false, d2t = false, e2u = false;
        for (str const& w : service_words(service)) {
            sip = sip || w.icmp("SIP");
            sips = sips || w.icmp("SIPS");
            d2u = d2u || w.icmp("D2U");
            d2t = d2t || w.icmp("D2T");
            e2u = e2u || w.icmp("E2U");
        }
        str t, port;
        if (!enum_mode && sip && d2u) {
            t = c_udp;
            port = str("5060");
        } else if (!enum_mode && sip && d2t) {
            t = c_tcp;
            port = str("5060");
        } else if (!enum_mode && sips && d2t) {
            t = c_tls;
            port = str("5061");
        } else if (enum_mode && e2u) {
            t = str("?");
            port = str("5060");
        } else {
            continue;
        }
        if (p)
            log_msg(log_group::sip, 1, str("P Flag on NAPTR record ignored"));
        if (!s && !a && !u && !p)
            log_msg(log_group::sip, 1, str("NAPTR: No flag set"));
        str const address_transport = enum_mode ? c_udp : t;
        if (s)
            collected.push_back(join(str("srv"), t, target));
        if (a) {
            if (system_ipv6)
                collected.push_back(join(str("aaaa"), address_transport, target, port));
            if (system_ipv4)
                collected.push_back(join(str("a"), address_transport, target, port));
        }
        if (u) {
            if (enum_mode) {
                packet.prepared_message->request_uri = sip_uri(target);
                steps.clear();
                collected.clear();
            }
            collected.push_back(join(str("url"), target));
        }
    }
    for (str const& c : collected)
        steps.push_front(c);
    return false;
}

bool route_discover(int number, pending_packet& packet, str const& step)
{
    str const target = step.get_field(1, ' ');
    str const host = get_via_adr(target);
    int const port = get_via_port(target).value();
    str const& trunk = packet.prepared_message->trunk_name;
    if (is_ipv4(host) || is_ipv6(host) || is_ipv6(target)) {
        if (send_services.add_to_inbound)
            send_services.add_to_inbound(trunk, target);
        packet.route_steps.pop_front();
        return false;
    }
    str const name = dns_services.resolve_alias(host);
    str a, aaaa;
    if (!cached(name, dns_resolver::dns_a, number, a))
        return true;
    if (!cached(name, dns_resolver::dns_aaaa, number, aaaa))
        return true;
    packet.route_steps.pop_front();
    for (str const* answer : {&a, &aaaa}) {
        if (answer->empty())
            continue;
        str address = answer->get_field(0, ' ');
        // The port must stay apart from an IPv6 address's own colons.
        if (is_ipv6(address))
            address = str("[") + address + str("]");
        if (port > 0)
            address += str::sprintf(":%d", str::arg_int(port));
        if (utils::need_dns(get_via_adr(address)))
            packet.route_steps.push_front(join(str("discover"), address));
        else if (send_services.add_to_inbound)
            send_services.add_to_inbound(trunk, address);
    }
    return false;
}

} // namespace

void route_pending_packet(int number)
{
    srv_run_mutex.must_own("route_pending_packet");
    auto r = pending_packets.find(number);
    if (r == pending_packets.end()) {
        log_msg(log_group::sip, 4, str::sprintf("Could not find packet with number %d", str::arg_int(-number)));
        return;
    }
    pending_packet& packet = r->second;
    while (!packet.route_steps.empty()) {
        str const step = packet.route_steps.front();
        log_msg(log_group::sip, 9, str::sprintf("Resolve %d: %s", str::arg_int(-number), str::arg_str(step)));
        if (packet.iterations == 0) {
            log_msg(log_group::sip, 1,
                str::sprintf(
                    "Cannot route packet %d (too many iterations): %s", str::arg_int(-number), str::arg_str(step)));
            packet.route_steps.clear();
            return;
        }
        packet.iterations--;
        str const kind = step.get_field(0, ' ');
        bool done;
        if (kind == c_udp)
            done = route_stream_or_udp(number, packet, step, transport_type(1));
        else if (kind == c_tcp)
            done = route_stream_or_udp(number, packet, step, transport_type(2));
        else if (kind == c_tls)
            done = route_stream_or_udp(number, packet, step, transport_type(3));
        else if (kind == str("url"))
            done = route_url(number, packet, step);
        else if (kind == str("enum")) {
            str const user = packet.prepared_message->request_uri.get_user();
            if (user.empty() || user[0] != '+')
                log_msg(log_group::sip, 5,
                    str::sprintf("ENUM: Routing call to Request-URI %s (leading '+' missing in the dial plan?)",
                        str::arg_str(user)));
            done = route_naptr(number, packet, step, false, true);
        } else if (kind == str("naptr"))
            done = route_naptr(number, packet, step, false, false);
        else if (kind == str("naptrs"))
            done = route_naptr(number, packet, step, true, false);
        else if (kind == str("srv"))
            done = route_srv(number, packet, step);
        else if (kind == str("a"))
            done = route_address(number, packet, step, false);
        else if (kind == str("aaaa"))
            done = route_address(number, packet, step, true);
        else if (kind == str("discover"))
            done = route_discover(number, packet, step);
        else {
            log_msg(log_group::sip, 0, str::sprintf("Internal error: Unknown DNS resolve type %s", str::arg_str(kind)));
            packet.route_steps.pop_front();
            done = false;
        }
        // The packet may be gone once a worker sent (the lock may have been
        // given up): nothing of it is touched after that.
        if (done)
            return;
    }
    if (packet.prepared_message && packet.prepared_message->is_request &&
        packet.prepared_message->method == m_discover) {
        sip_message const& m = *packet.prepared_message;
        str const trunk = m.trunk_name;
        str const call_id = m.call_id;
        if (send_services.finish_trusted_address)
            send_services.finish_trusted_address(trunk);
        erase_pending_packet(number, call_id);
        return;
    }
    log_msg(log_group::sip, 6, str::sprintf("Could not determine destination address on %d", str::arg_int(-number)));
}

void on_connection_refused(str const& transport, ip_port const& destination)
{
    srv_run_mutex.must_own("on_connection_refused");
    log_msg(log_group::sip, 5,
        str::sprintf(
            "Connection refused on %s:%s", str::arg_str(transport), str::arg_str(utils::readable_ip(destination))));
    transport_type const t(transport);
    // Taken out whole: what moves on joins another destination, what has no
    // step left is finished, so no later refusal walks these again.
    auto const d = pending_packet_destinations.find(packet_destination {t.value, destination});
    if (d == pending_packet_destinations.end()) {
        log_msg(log_group::sip, 2, str("Could not find packet for connection refused"));
        return;
    }
    std::set<int> const numbers = std::move(d->second);
    pending_packet_destinations.erase(d);
    // Newest first, as before.
    for (int number : numbers) {
        auto r = pending_packets.find(number);
        if (r == pending_packets.end() || r->second.current_transport != t ||
            !(r->second.current_destination == destination))
            continue;
        // Out of the index: the packet is no longer at this destination.
        r->second.current_transport.clear();
        route_pending_packet(number);
        r = pending_packets.find(number);
        if (r != pending_packets.end() && !r->second.current_transport.valid() && r->second.route_steps.empty())
            pending_packet_refused(number);
    }
}

std::vector<str> resort_list(str const& answer)
{
    struct line {
        unsigned int priority, weight;
        str text;
    };
    std::vector<line> lines;
    int i = 0;
    int const n = answer.length();
    while (i < n) {
        int e = i;
        while (e < n && answer[e] != '\r' && answer[e] != '\n')
            e++;
        str const text = answer.substr(i, e - i);
        if (!text.strip(str::lws).empty())
            lines.push_back({text.get_field(0, ' ').uvalue(), text.get_field(1, ' ').uvalue(), text});
        i = e + 1;
    }
    std::vector<str> result;
    unsigned int lower = 0;
    for (;;) {
        // The smallest priority at or above the bound.
        unsigned int priority = 65536;
        for (auto const& l : lines)
            if (l.priority < 65536 && l.priority >= lower && l.priority < priority)
                priority = l.priority;
        if (priority == 65536)
            break;
        lower = priority + 1;
        std::vector<line> group;
        unsigned int total = 0;
        for (auto const& l : lines)
            if (l.priority == priority) {
                group.push_back(l);
                total += l.weight;
            }
        size_t k = 0;
        while (!group.empty()) {
            if (k >= group.size())
                k = 0;
            unsigned int const r = unsigned(utils::rand()) % 32768u;
            if (total * r <= group[k].weight * 32768u) {
                result.push_back(group[k].text);
                total -= group[k].weight;
                group.erase(group.begin() + long(k));
            } else {
                k++;
            }
        }
    }
    return result;
}

bool check_sip_service(str const& service)
{
    for (str const& w : service_words(service))
        if (w.icmp(c_sip) || w.icmp(c_sips))
            return true;
    return false;
}

void set_flags(str const& flags, bool& s, bool& a, bool& u, bool& p)
{
    for (int i = 0; i < flags.length(); i++) {
        int const c = flags[i] | 0x20;
        s = s || c == 's';
        a = a || c == 'a';
        u = u || c == 'u';
        p = p || c == 'p';
    }
}

bool is_ipv4(str const& text)
{
    int dots = 0;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        if (c == '.')
            dots++;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

bool is_ipv6(str const& text)
{
    bool colon = false;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        if (c == ':')
            colon = true;
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return colon;
}
