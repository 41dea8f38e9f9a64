#include "sipserver/sip_send.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "sip/sip_trace.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "sip/enum.h"
#include "sipserver/forward.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"
#include "sipserver/stored_answers.h"

std::map<int, pending_packet> pending_packets;
std::multimap<str, int> pending_packet_callids;
std::map<packet_destination, std::set<int>> pending_packet_destinations;
int pending_number = 0;
answer_table stored_answers;
sip_send_services send_services;

bool dns_send_proc(str const& server, str const& datagram, int port)
{
    udp& socket = server.length() == 16 ? dns_port6 : dns_port4;
    // The destination lives in the socket's shared record; only the resolver
    // sends here, under its lock.
    bool const sent =
        socket.open() && socket.set_destination(ip_port(server, port)) && socket.send_pdu(datagram, false);
    if (!sent)
        log_msg(log_group::sip, 5,
            str::sprintf("DNS: Cannot send to %s", str::arg_str(utils::readable_ip(ip_port(server, port)))));
    return sent;
}

str get_via_protocol(str const& via, int& end)
{
    // The protocol runs to the end of the transport token after the second
    // "/"; blanks may stand around the slashes.
    int i = 0;
    int const n = via.length();
    str protocol;
    for (int slashes = 0; i < n && slashes < 2; i++) {
        if (via[i] == '/')
            slashes++;
        if (via[i] != ' ' && via[i] != '\t')
            protocol += char(via[i]);
    }
    while (i < n && (via[i] == ' ' || via[i] == '\t'))
        i++;
    while (i < n && via[i] != ' ' && via[i] != '\t' && via[i] != ';')
        protocol += char(via[i++]);
    end = i;
    return protocol;
}

str get_via_parameter(str const& via, str const& name)
{
    int semi = 0;
    while (semi < via.length() && via[semi] != ';')
        semi++;
    if (semi >= via.length())
        return str();
    return get_list_element(via.substr(semi + 1), name, ';');
}

namespace {

constexpr int default_lifetime_ms = 32000;

str const c_branch_prefix(";branch=z9hG4bK-");
str const c_rport_parameter(";rport");
str const c_sent_by_placeholder("{x-pre-adr}:{x-pre-port}");
str const c_via_udp("SIP/2.0/UDP ");
str const c_via_tcp("SIP/2.0/TCP ");
str const c_via_tls("SIP/2.0/TLS ");
str const c_via_xxx("SIP/2.0/XXX ");
str const c_tx("Tx");
str const c_tr("Tr");
str const c_loopback_hop("sip:loopback");
str const c_enum("enum");
str const c_or("OR");

// Armed for the first entry of pending_lifetimes.
timeout lifetimes_timer;
// Lifetimes ended per run of the timer.
constexpr int lifetimes_per_run = 64;

// An address as a step writes it: IPv6 in brackets.
str step_address(str const& adr) { return utils::readable_ip(adr, true); }

// What a transaction record is matched by, from its message or, once the
// response is stored, from the stored keys.
bool record_is_request(pending_packet const& p) { return p.prepared_message && p.prepared_message->is_request; }
unsigned int record_cseq(pending_packet const& p) { return p.stored ? p.stored->cseq : p.prepared_message->cseq; }
bool record_cseq_method_is(pending_packet const& p, str const& method)
{
    return p.stored ? p.stored->equals(p.stored->cseq_method, method) : p.prepared_message->cseq_method == method;
}
bool record_from_tag_is(pending_packet const& p, str const& tag)
{
    return p.stored ? p.stored->equals(p.stored->from_tag, tag) : p.prepared_message->from.tag() == tag;
}
int record_status(pending_packet const& p) { return p.stored ? p.stored->status_code : p.prepared_message->status_code; }
str const& record_call_id(pending_packet const& p) { return p.stored ? p.stored_call_id : p.prepared_message->call_id; }
str record_top_via(pending_packet const& p)
{
    if (p.stored)
        return p.stored->copy(p.stored->top_via);
    return p.prepared_message->via.empty() ? str() : p.prepared_message->via.front();
}

// The sent-by of a Via value (host and port after the protocol), stripped.
str via_sent_by(str const& via)
{
    int i = 0;
    int const n = via.length();
    for (int slashes = 0; i < n && slashes < 2; i++)
        if (via[i] == '/')
            slashes++;
    while (i < n && (via[i] == ' ' || via[i] == '\t'))
        i++;
    while (i < n && via[i] != ' ' && via[i] != '\t' && via[i] != ';')
        i++;
    int semi = i;
    while (semi < n && via[semi] != ';')
        semi++;
    return via.substr(i, semi - i).strip(str::lws);
}

// RFC 3261 17.2.3: a request belongs to the transaction of a response when
// the top Vias have the same branch and sent-by. With a "z9hG4bK" branch
// that is the rule itself; an element of RFC 2543 marks no branch, and its
// top Via as a whole must be the same, of which the marks this side added on
// arrival (rport, received) are not part.
bool same_top_via(str const& answered, str const& request)
{
    return get_via_parameter(answered, c_branch) == get_via_parameter(request, c_branch) &&
        via_sent_by(answered).icmp(via_sent_by(request));
}

int stored_count = 0;
long long stored_bytes = 0;

// A response that has left by UDP for good keeps the text it went as and its
// keys, and drops the message (and with it every view into the request it
// answers); the Call-ID index entry is re-pointed at a copy of its own.
void store_response(pending_packet& packet, str const& text)
{
    sip_message const& m = *packet.prepared_message;
    auto stored = stored_response::make(m, text);
    str const call_id(m.call_id.buffer(), m.call_id.length());
    auto const [first, last] = pending_packet_callids.equal_range(m.call_id);
    for (auto i = first; i != last; ++i) {
        auto r = pending_packets.find(i->second);
        if (r == pending_packets.end() || &r->second != &packet)
            continue;
        auto const next = std::next(i);
        auto node = pending_packet_callids.extract(i);
        node.key() = call_id;
        // Back in its place among the entries of the Call-ID.
        pending_packet_callids.insert(next, std::move(node));
        break;
    }
    packet.stored = std::move(stored);
    packet.stored_call_id = call_id;
    packet.prepared_message.reset();
}

// The UDP port a datagram to peer leaves by: the one named (a port of ours
// or a tunnel), else the default for the peer's address.
str udp_interface(str const& named, str const& peer)
{
    bool const tunnel = named.length() > c_socket_tunnel.length() &&
        named.leftstr(c_socket_tunnel.length()) == c_socket_tunnel;
    if (named.empty() || (!tunnel && !sip_udp_ports.count(named)))
        return get_default_udp_binding(peer);
    return named;
}

// The Via with its first word (the protocol) replaced.
str replace_via_protocol(str const& via, str const& protocol)
{
    int i = 0;
    int const n = via.length();
    while (i < n && via[i] != ' ' && via[i] != '\t')
        i++;
    while (i < n && (via[i] == ' ' || via[i] == '\t'))
        i++;
    return protocol + via.substr(i);
}

int new_pending_packet(sip_message const& message)
{
    int const number = --pending_number;
    pending_packet& p = pending_packets[number];
    p.resend_interval = 1;
    link_pending_packet(message.call_id, number);
    int const ms = message.lifetime > 0 ? message.lifetime * 1000 : default_lifetime_ms;
    rtimestamp due = rtimestamp::now_precise();
    due += rtimestamp::ms2ticks(ms);
    bool const first = pending_lifetimes.empty() || due < pending_lifetimes.first_due();
    pending_lifetimes.add(due, number);
    if (first || !lifetimes_timer.pending())
        lifetimes_timer.callback(
            sip_thread_queue, pending_lifetimes.first_due(), callback_argument(&pending_lifetimes_due));
    return number;
}

// A request's own Via, with the branch already stored in the copy.
void add_own_via(sip_message& copy, str const& protocol)
{
    copy.via.insert(copy.via.begin(), protocol + c_sent_by_placeholder + copy.branch + c_rport_parameter);
}

void number_request(sip_message& copy)
{
    copy.cseq = get_dialog_cseq(copy.method, copy.call_id, copy.from.tag());
    copy.branch = c_branch_prefix + get_branch(copy);
}

// A message bound to a live stream connection goes out on it at once, without
// resolution; it is never repeated or moved elsewhere.
// A response written on the connection and forgotten.
void write_on_connection(sip_message& copy, sip_connection& c)
{
    ip_port const remote = c.connection.get_remote_adr();
    transport_type const transport(c.use_tls ? 3 : 2);
    str const text = copy.serialize(remote.adr, transport);
    add_trace(copy, utils::readable_ip(transport, remote), c_tx, text);
    c.send(text);
}

void send_on_connection(sip_message& copy, sip_connection& c)
{
    sip_transmit.fetch_add(1, std::memory_order_relaxed);
    if (!copy.is_request && copy.cseq_method != m_invite) {
        // RFC 3261 17.2.2: over a stream a non-INVITE transaction ends with
        // its response (Timer J is 0); nothing is kept for repetitions.
        write_on_connection(copy, c);
        return;
    }
    int const number = new_pending_packet(copy);
    pending_packet& p = pending_packets[number];
    ip_port const remote = c.connection.get_remote_adr();
    transport_type const transport(c.use_tls ? 3 : 2);
    if (copy.is_request) {
        number_request(copy);
        add_own_via(copy, c.use_tls ? c_via_tls : c_via_tcp);
    }
    p.retransmit = copy.is_request && copy.method != m_ack;
    p.send_interface = copy.interface;
    str const text = copy.serialize(remote.adr, transport);
    p.prepared_message = std::make_unique<sip_message>(copy);
    add_trace(copy, utils::readable_ip(transport, remote), c_tx, text);
    c.send(text);
}

// Step 5.5 of a request: where it may go.
void request_steps(sip_message& copy, pending_packet& p)
{
    if (!copy.routing.empty()) {
        int i = 0;
        int const n = copy.routing.length();
        while (i < n) {
            int e = i;
            while (e < n && copy.routing[e] != '\r' && copy.routing[e] != '\n')
                e++;
            str const line = copy.routing.substr(i, e - i).strip(str::lws);
            if (!line.empty()) {
                p.route_steps.push_back(line);
                p.iterations += 4;
            }
            i = e + 1;
        }
        return;
    }
    if (copy.method == m_cancel) {
        // The CANCEL goes where its INVITE went, with its branch.
        for (auto const& [number, other] : pending_packets) {
            if (!other.prepared_message)
                continue;
            sip_message const& m = *other.prepared_message;
            if (!m.is_request || m.call_id != copy.call_id || m.cseq != copy.cseq ||
                m.from.tag() != copy.from.tag() || !other.current_transport.valid())
                continue;
            p.route_steps.push_back(other.current_transport.serialize() + str(" ") +
                step_address(other.current_destination.adr) +
                str::sprintf(" %d", str::arg_int(other.current_destination.port)));
            copy.branch = m.branch;
            break;
        }
    }
    sip_uri target;
    if (copy.strict_route || copy.route.empty()) {
        if (copy.outbound_proxy == c_loopback_hop) {
            for (auto const& [name, port] : sip_udp_ports) {
                str const binding = port.get_binding();
                bool const v4 = binding.length() == 4 &&
                    (binding == utils::compact_ip(str("0.0.0.0")) || binding == utils::compact_ip(str("127.0.0.1")));
                bool const v6 = binding.length() == 16 &&
                    (binding == utils::compact_ip(str("::")) || binding == utils::compact_ip(str("::1")));
                if (!v4 && !v6)
                    continue;
                p.route_steps.push_back(
                    str::sprintf(v4 ? "udp 127.0.0.1 %d" : "udp ::1 %d", str::arg_int(port.get_port())));
                return;
            }
        } else if (!copy.outbound_proxy.empty()) {
            target = sip_uri(copy.outbound_proxy);
            if (target.get_scheme().empty())
                target.set_scheme(c_sip);
        } else if (copy.request_uri.get_parameter(c_enum).icmp(str::t)) {
            str const domain = convert_tel_to_enum(copy.request_uri.get_user(), copy.request_uri.get_host());
            if (domain.empty()) {
                target = copy.request_uri;
            } else {
                log_msg(log_group::sip, 8,
                    str::sprintf("Converting phone %s into %s", str::arg_str(copy.request_uri.get_user()),
                        str::arg_str(domain)));
                p.route_steps.push_back(str("enum ") + domain);
                return;
            }
        } else {
            target = copy.request_uri;
        }
    } else {
        target = copy.route.front().addr_spec();
    }
    str const maddr = target.get_parameter(c_maddr);
    if (!maddr.empty()) {
        str transport = target.get_parameter(c_transport).tolower();
        if (transport.empty())
            transport = c_udp;
        str port = target.get_port();
        if (port.empty())
            port = transport == c_tls ? str("5061") : str("5060");
        str const rest = transport + str(" ") + maddr + str(" ") + port;
        p.route_steps.push_back(str("aaaa ") + rest);
        p.route_steps.push_back(str("a ") + rest);
        return;
    }
    p.route_steps.push_back(str("url ") + target.serialize());
}

void send_request(sip_message& copy)
{
    copy.cseq = get_dialog_cseq(copy.method, copy.call_id, copy.from.tag());
    char const* missing = copy.from.empty() ? "send_packet: From missing %s"
        : copy.to.empty()                   ? "send_packet: To missing %s"
        : copy.call_id.empty()              ? "send_packet: Call-ID missing %s"
                                            : nullptr;
    if (missing) {
        log_msg(log_group::sip, 0, str::sprintf(missing, str::arg_str(copy.call_id)));
        return;
    }
    int const number = new_pending_packet(copy);
    pending_packet& p = pending_packets[number];
    p.retransmit = copy.method != m_ack;
    copy.branch = c_branch_prefix + get_branch(copy);
    request_steps(copy, p);
    add_own_via(copy, c_via_xxx);
    p.send_interface = copy.interface;
    p.prepared_message = std::make_unique<sip_message>(std::move(copy));
    route_pending_packet(number);
}

// Answers expire in the order they went; one timer for all of them.
timeout answers_timer;
constexpr int answers_per_run = 1024;

void stored_answers_due()
{
    srv_run_mutex.must_own("stored_answers_due");
    stored_answers.expire(rtimestamp::now_precise(), answers_per_run);
    if (!stored_answers.empty())
        answers_timer.callback(sip_thread_queue, stored_answers.first_due(), callback_argument(&stored_answers_due));
}

// A non-INVITE response to an address (nothing to resolve) by UDP leaves at
// once and stays only in the answer table for repetitions of its request:
// no pending packet, no copy of the message. A stateless one (keep false)
// is not kept at all, whatever it answers. False when it must take the way
// of every other message.
bool answer_by_udp(sip_message& copy, str const& host, str const& port, bool keep = true)
{
    if ((keep && copy.cseq_method == m_invite) || copy.secure_only || sip_udp_ports.empty() || !port.is_number() ||
        utils::need_dns(host))
        return false;
    ip_port const destination(utils::compact_ip(host), port.value());
    if (destination.empty())
        return false;
    str const interface = udp_interface(copy.interface, destination.adr);
    copy.interface = interface;
    transport_type const udp(1);
    str const text = copy.serialize(destination.adr, udp);
    send_on_interface(interface, destination, text, udp);
    add_trace(copy, utils::readable_ip(udp, destination), c_tx, text);
    if (!keep)
        return true;
    answer_table::keys keys;
    keys.call_id = copy.call_id;
    keys.from_tag = copy.from.tag();
    keys.cseq_method = copy.cseq_method;
    keys.top_via = copy.via.front();
    keys.cseq = copy.cseq;
    keys.status_code = copy.status_code;
    keys.call_port = copy.call_port;
    rtimestamp due = rtimestamp::now_precise();
    due += rtimestamp::ms2ticks(copy.lifetime > 0 ? copy.lifetime * 1000 : default_lifetime_ms);
    bool const first = stored_answers.empty() || due < stored_answers.first_due();
    stored_answers.add(keys, text, interface, destination, due);
    if (first || !answers_timer.pending())
        answers_timer.callback(sip_thread_queue, stored_answers.first_due(), callback_argument(&stored_answers_due));
    return true;
}

// Where a response goes by its top Via (RFC 3261 18.2.2).
struct response_way {
    str transport, sent_by, received, maddr, rport, port;
};

// False when the response cannot go anywhere (no Via), logged.
bool find_response_way(sip_message const& copy, response_way& w)
{
    if (copy.via.empty()) {
        if (copy.source.adr.empty())
            log_msg(log_group::sip, 3, str("Via is empty, cannot send reply"));
        else
            log_msg(log_group::sip, 3,
                str::sprintf("Via is empty, cannot send reply to %s",
                    str::arg_str(utils::readable_ip(copy.transport, copy.source))));
        return false;
    }
    str const& via = copy.via.front();
    int i = 0;
    int const n = via.length();
    str const protocol = get_via_protocol(via, i);
    while (i < n && (via[i] == ' ' || via[i] == '\t'))
        i++;
    int semi = i;
    while (semi < n && via[semi] != ';')
        semi++;
    w.sent_by = via.substr(i, semi - i).strip(str::lws);
    w.received = get_via_parameter(via, c_received);
    w.maddr = get_via_parameter(via, c_maddr);
    w.rport = get_via_parameter(via, c_rport);
    str& transport = w.transport;
    if (protocol.icmp("SIP/2.0/UDP"))
        transport = c_udp;
    else if (protocol.icmp("SIP/2.0/TCP"))
        transport = c_tcp;
    else if (protocol.icmp("SIP/2.0/TLS"))
        transport = c_tls;
    else {
        log_msg(log_group::sip, 0, str::sprintf("Unsupported transport layer in %s", str::arg_str(protocol)));
        transport = protocol.get_field(3, str(" /\t"));
    }
    // RFC 3261 18.2.2: the answer leaves by the transport the request came
    // by. A datagram whose Via names another transport is answered by
    // datagram, to where that Via (with received and rport) points, and a
    // sent-by without port means the port of datagrams, not of TLS.
    if (!copy.interface.empty() && sip_udp_ports.count(copy.interface) > 0)
        transport = c_udp;
    w.port = get_via_port(w.sent_by);
    if (w.port.empty())
        w.port = transport == c_tls ? str("5061") : str("5060");
    if (!w.rport.empty())
        w.port = w.rport;
    return true;
}

// A response to an address by UDP, without resolution.
bool answer_by_udp(sip_message& copy, response_way const& w, bool keep)
{
    return w.transport == c_udp && w.maddr.empty() &&
        answer_by_udp(copy, w.received.empty() ? get_via_adr(w.sent_by) : w.received, w.port, keep);
}

void send_response(sip_message& copy)
{
    if (copy.cseq_method == m_ack)
        return;
    response_way w;
    if (!find_response_way(copy, w))
        return;
    if (answer_by_udp(copy, w, true))
        return;
    str const& transport = w.transport;
    str const& sent_by = w.sent_by;
    str const& received = w.received;
    str const& maddr = w.maddr;
    str const& rport = w.rport;
    str const& port = w.port;
    int const number = new_pending_packet(copy);
    pending_packet& p = pending_packets[number];
    bool const known = transport == c_udp || transport == c_tcp || transport == c_tls;
    if (!copy.interface.empty() && (transport == c_tcp || transport == c_tls)) {
        p.route_steps.push_back(
            transport + str(" ") + get_via_adr(copy.interface) + str(" ") + get_via_port(copy.interface));
    } else if (!maddr.empty()) {
        str const pt = port.is_number() ? port : str("5060");
        str const rest = transport + str(" ") + maddr + str(" ") + pt;
        p.route_steps.push_back(str("aaaa ") + rest);
        p.route_steps.push_back(str("a ") + rest);
    } else if (received.empty()) {
        str const host = get_via_adr(sent_by);
        if (known) {
            str const rest = transport + str(" ") + host + str(" ") + port;
            p.route_steps.push_back(str("aaaa ") + rest);
            p.route_steps.push_back(str("a ") + rest);
        } else {
            log_msg(log_group::sip, 5, str::sprintf("Unsupported transport layer %s", str::arg_str(copy.via.front())));
        }
    } else {
        str pt = get_via_port(sent_by);
        if (!pt.is_number())
            pt = str("5060");
        if (!rport.empty())
            pt = rport;
        if (!transport.empty())
            p.route_steps.push_back(transport + str(" ") + received + str(" ") + pt);
    }
    p.send_interface = copy.interface;
    p.resend_interval = 1;
    p.retransmit = copy.cseq_method == m_invite &&
        (copy.status_code >= 200 ||
            (copy.status_code >= 180 && !copy.get_other_header(c_rseq, str()).strip(str::lws).empty()));
    p.prepared_message = std::make_unique<sip_message>(std::move(copy));
    route_pending_packet(number);
}

// A leg whose final response was never acknowledged ends without a BYE.
void ack_no_ok_timeout(int slot)
{
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty())
        return;
    call_port& leg = call_ports[slot];
    leg.disconnect_reason = hangup_reason_timeout;
    leg.end_reason = c_or;
    soap_dialog_hangup_request(slot, leg.get_disconnect_reason(), leg.get_vq_report());
    call_port::erase_call_port(slot);
}

} // namespace

namespace {

// A later response of a transaction replaces the earlier one: the answer
// kept for it, stored or pending, is dropped.
void forget_earlier_answer(sip_message const& response)
{
    str const tag = response.from.tag();
    for (stored_answer* a = stored_answers.first(response.call_id); a; a = stored_answers.next(a, response.call_id)) {
        if (a->cseq == response.cseq && a->equals(a->cseq_method, response.cseq_method) &&
            a->equals(a->from_tag, tag)) {
            stored_answers.erase(a);
            break;
        }
    }
    auto const [first, last] = pending_packet_callids.equal_range(response.call_id);
    for (auto i = first; i != last; ++i) {
        auto r = pending_packets.find(i->second);
        if (r == pending_packets.end())
            continue;
        pending_packet const& p = r->second;
        if (record_is_request(p) || record_cseq(p) != response.cseq ||
            !record_cseq_method_is(p, response.cseq_method) || !record_from_tag_is(p, tag))
            continue;
        forget_packet_destination(r->first, r->second);
        pending_packets.erase(r);
        pending_packet_callids.erase(i);
        break;
    }
}

} // namespace

void send_packet(sip_message const& message)
{
    srv_run_mutex.must_own("send_packet");
    if (!message.is_request)
        forget_earlier_answer(message);
    sip_message copy = message;
    if (!copy.interface.empty()) {
        auto c = sip_connections.find(copy.interface);
        if (c != sip_connections.end()) {
            send_on_connection(copy, c->second);
            return;
        }
    }
    if (copy.is_request)
        send_request(copy);
    else
        send_response(copy);
}

void send_stateless_response(sip_message const& response)
{
    srv_run_mutex.must_own("send_stateless_response");
    // A 100 Trying a leg sent before it answered statelessly must not
    // answer the INVITE's repetitions in place of this answer.
    forget_earlier_answer(response);
    sip_message copy = response;
    if (!copy.interface.empty()) {
        auto c = sip_connections.find(copy.interface);
        if (c != sip_connections.end()) {
            sip_transmit.fetch_add(1, std::memory_order_relaxed);
            write_on_connection(copy, c->second);
            return;
        }
    }
    response_way w;
    if (!find_response_way(copy, w))
        return;
    // Another way (a maddr, a name to resolve) is rare enough to take the
    // way of every response.
    if (!answer_by_udp(copy, w, false))
        send_response(copy);
}

str tls_peer_name(sip_message const& m)
{
    // The server a connection goes to: the outbound proxy, else the first
    // route, else the Request-URI's host. Its certificate must name it.
    sip_uri target;
    if (!m.outbound_proxy.empty() && m.outbound_proxy != c_loopback_hop)
        target = sip_uri(m.outbound_proxy);
    else if (!m.strict_route && !m.route.empty())
        target = m.route.front().addr_spec();
    else
        target = m.request_uri;
    str host = target.get_host();
    if (host.empty())
        host = m.request_uri.get_host();
    return host;
}

void send_a_packet(pending_packet& packet, str const& label)
{
    ip_port const destination = packet.current_destination;
    if (packet.stored) {
        // Stored only once it left by UDP: the same text to the same place.
        if (sip_udp_ports.empty())
            return;
        str const interface = udp_interface(packet.send_interface, destination.adr);
        packet.send_interface = interface;
        stored_response const& s = *packet.stored;
        str const text = s.copy_text();
        send_on_interface(interface, destination, text, packet.current_transport);
        add_trace(s.call_port, s.copy(s.cseq_method), utils::readable_ip(packet.current_transport, destination),
            label, text);
        return;
    }
    sip_message& m = *packet.prepared_message;
    if (m.is_request && send_services.authentication_result)
        send_services.authentication_result(destination.adr, true);
    transport_type const transport = packet.current_transport;
    if (transport.is_udp()) {
        if (sip_udp_ports.empty())
            return;
        // Only our own Via names the transport; a response echoes the
        // peer's.
        if (m.is_request && !m.via.empty())
            m.via.front() = replace_via_protocol(m.via.front(), c_via_udp);
        str const interface = udp_interface(packet.send_interface, destination.adr);
        m.interface = interface;
        str const text = m.serialize(destination.adr, transport);
        packet.send_interface = interface;
        send_on_interface(interface, destination, text, transport);
        add_trace(m, utils::readable_ip(transport, destination), label, text);
        if (!m.is_request && packet.route_steps.empty())
            store_response(packet, text);
        return;
    }
    if (!transport.is_reliable()) {
        log_msg(log_group::sip, 0,
            str::sprintf("send_a_packet: Transport %s not supported", str::arg_str(transport.serialize())));
        return;
    }
    bool const tls = transport.is_tls();
    if (m.is_request && !m.via.empty())
        m.via.front() = replace_via_protocol(m.via.front(), tls ? c_via_tls : c_via_tcp);
    if (destination.port <= 0)
        return;
    sip_transmit.fetch_add(1, std::memory_order_relaxed);
    str const name = utils::readable_ip(destination);
    packet.send_interface = name;
    m.interface = name;
    auto c = sip_connections.find(name);
    if (c != sip_connections.end()) {
        str const text = m.serialize(destination.adr, transport);
        add_trace(m, utils::readable_ip(transport, destination), label, text);
        c->second.send(text);
        return;
    }
    if (!m.is_request) {
        log_msg(log_group::sip, 6,
            str::sprintf("Response to %s must be sent over existing connection", str::arg_str(name)));
        return;
    }
    tcp::connection connection(destination);
    str const filed = file_sip_connection(connection, false, tls, tls ? tls_peer_name(m) : str());
    c = filed.empty() ? sip_connections.end() : sip_connections.find(filed);
    if (c == sip_connections.end()) {
        connection.close();
        log_msg(log_group::sip, 3, str::sprintf("Could not open a connection to %s", str::arg_str(name)));
        return;
    }
    int const thread_number = ++sip_thread_number;
    sip_threads[thread_number] = name;
    log_msg(log_group::sip, 8,
        str::sprintf("Received SIP connection %d from %s", str::arg_int(thread_number), str::arg_str(name)));
    c->second.idle_timeout = std::max(c->second.idle_timeout, 60);
    str const text = m.serialize(destination.adr, transport);
    add_trace(m, utils::readable_ip(transport, destination), label, text);
    if (tls) {
        // The engine keeps the text until the server's chain and name have
        // passed and the handshake is done; what it gives now is its hello.
        str const records = c->second.engine.filter_output(text);
        if (!records.empty())
            c->second.append_raw(records);
    } else {
        c->second.append_raw(text);
    }
    // Gives srv_run_mutex up while the thread is made.
    run_sip_connection(thread_number);
}

void link_pending_packet(str const& call_id, int number) { pending_packet_callids.emplace(call_id, number); }

void erase_pending_packet(int number, str const& call_id)
{
    auto const [first, last] = pending_packet_callids.equal_range(call_id);
    for (auto i = first; i != last; ++i)
        if (i->second == number) {
            pending_packet_callids.erase(i);
            break;
        }
    auto const r = pending_packets.find(number);
    if (r == pending_packets.end())
        return;
    forget_packet_destination(number, r->second);
    pending_packets.erase(r);
}

void set_packet_destination(
    int number, pending_packet& packet, transport_type const& transport, ip_port const& destination)
{
    forget_packet_destination(number, packet);
    packet.current_transport = transport;
    packet.current_destination = destination;
    if (transport.valid())
        pending_packet_destinations[packet_destination {transport.value, destination}].insert(number);
}

void forget_packet_destination(int number, pending_packet const& packet)
{
    if (!packet.current_transport.valid())
        return;
    auto const d =
        pending_packet_destinations.find(packet_destination {packet.current_transport.value, packet.current_destination});
    if (d == pending_packet_destinations.end())
        return;
    d->second.erase(number);
    if (d->second.empty())
        pending_packet_destinations.erase(d);
}

void clear_pending_packets()
{
    pending_packets.clear();
    pending_packet_callids.clear();
    pending_packet_destinations.clear();
    stored_answers.clear();
    answers_timer.clear();
}

lifetime_queue pending_lifetimes;

void lifetime_queue::add(rtimestamp const& due, int number)
{
    heap.push_back(entry {due, next_seq++, number});
    std::push_heap(heap.begin(), heap.end(), &later);
}

int lifetime_queue::take_due(rtimestamp const& now)
{
    if (heap.empty() || now < heap.front().due)
        return 0;
    int const number = heap.front().number;
    std::pop_heap(heap.begin(), heap.end(), &later);
    heap.pop_back();
    return number;
}

void pending_lifetimes_due()
{
    srv_run_mutex.must_own("pending_lifetimes_due");
    rtimestamp const now = rtimestamp::now_precise();
    // Each ending may send and so add entries: the next one is taken only
    // after the last has run.
    for (int i = 0; i < lifetimes_per_run; i++) {
        int const number = pending_lifetimes.take_due(now);
        if (number == 0)
            break;
        pending_packet_timeout(number);
    }
    if (!pending_lifetimes.empty())
        lifetimes_timer.callback(
            sip_thread_queue, pending_lifetimes.first_due(), callback_argument(&pending_lifetimes_due));
}

namespace {

// The end of a pending packet: an unanswered request is answered locally
// with the code, an INVITE response without ACK ends its call leg.
void finish_pending_packet(int number, int code, str const& reason)
{
    srv_run_mutex.must_own("finish_pending_packet");
    auto r = pending_packets.find(number);
    if (r == pending_packets.end())
        return;
    pending_packet const& p = r->second;
    str const call_id = record_call_id(p);
    if (!p.final_seen) {
        int const call_port = p.stored ? p.stored->call_port : p.prepared_message->call_port;
        if (record_is_request(p) && p.prepared_message->method != m_ack) {
            sip_message const& m = *p.prepared_message;
            sip_message timeout(code, reason, m);
            timeout.timeout = true;
            // The owner may send anew (and add records) meanwhile.
            travel_backward(timeout);
        } else if (!record_is_request(p) && record_cseq_method_is(p, m_invite) && call_port >= 0 &&
            call_port < call_port_count) {
            int const slot = call_port;
            auto& leg = call_ports[slot];
            int const status = record_status(p);
            // Only the leg's own answer ends it: a challenge or refusal of
            // another INVITE in its dialog (a stranger's, say) that nobody
            // acknowledges ends that transaction alone.
            bool const own = status >= 200 &&
                (leg.connect_time.empty() ? !leg.incoming || !leg.state_requested || leg.get_state_code() >= 300
                                          : status < 300);
            if (!leg.empty() && own) {
                log_msg(log_group::sip, 5,
                    str::sprintf("Did not receive ACK, disconnecting call %s", str::arg_str(call_id)));
                if (leg.connect_time.empty())
                    ack_no_ok_timeout(slot);
                else
                    leg.send_hangup(hangup_reason_timeout);
            }
        }
    }
    erase_pending_packet(number, call_id);
}

} // namespace

void pending_packet_timeout(int number) { finish_pending_packet(number, 408, c_request_timeout); }

void pending_packet_refused(int number) { finish_pending_packet(number, 503, str("Service Unavailable")); }

bool enforce_security_policy(pending_packet& packet)
{
    return packet.prepared_message && packet.prepared_message->secure_only;
}

bool check_authentication(sip_message const& response, pending_packet& packet)
{
    if (response.status_code < 400 || response.status_code > 499)
        return false;
    // One entry per header: a challenge's own parameters are comma-separated.
    std::vector<str> const www = response.get_other_headers(c_www_authenticate, str(), false, ',');
    std::vector<str> const proxy = response.get_other_headers(c_proxy_authenticate, str(), false, ',');
    if (!packet.prepared_message)
        return false;
    sip_message& sent = *packet.prepared_message;
    if ((www.empty() && proxy.empty()) || sent.auth_attempts != 0 || sent.auth_user.empty())
        return false;
    if (!send_services.answer_challenge)
        return false;
    log_msg(log_group::sip, 8, str::sprintf("Answer challenge with username %s", str::arg_str(sent.auth_user)));
    sip_message copy = sent;
    copy.via.clear();
    copy.branch.clear();
    copy.remove_other_header(c_authorization, str());
    copy.remove_other_header(c_proxy_authorization, str());
    sent.auth_attempts++;
    copy.auth_attempts = sent.auth_attempts;
    if (!send_services.answer_challenge(
            response, copy, www, proxy, sent.auth_user, sent.auth_password, sent.call_port))
        return false;
    str destination;
    if (packet.current_transport.valid())
        destination = packet.current_transport.serialize() + str(" ") +
            step_address(packet.current_destination.adr) +
            str::sprintf(" %d ", str::arg_int(packet.current_destination.port)) + packet.send_interface;
    if (!destination.empty())
        copy.routing = destination;
    if (copy.cseq_method != m_cancel)
        copy.cseq++;
    if (copy.method == m_invite) {
        sip_message ack(m_ack, response.from, response.to, response.call_id, str());
        ack.route = sent.route;
        ack.strict_route = sent.strict_route;
        ack.request_uri = sent.request_uri;
        ack.invite_transaction = true;
        ack.cseq = sent.cseq;
        ack.routing = destination;
        ack.interface = sent.interface;
        ack.call_port = sent.call_port;
        send_packet(ack);
    }
    // The packet may be gone once send_packet ran: nothing of it is used.
    send_packet(copy);
    return true;
}

str get_pending_packets()
{
    str out;
    for (auto const& [number, p] : pending_packets) {
        // The Request-URI and the reason phrase come from devices.
        str what;
        if (p.stored) {
            // "SIP/2.0 code reason" on the first line of the text.
            str const line = p.stored->copy_text().get_field(0, '\r');
            str const reason = line.get_rest(2, ' ');
            what = str::sprintf("%d ", str::arg_int(p.stored->status_code)) + xml_tree::txt2xml(reason);
        } else {
            sip_message const& m = *p.prepared_message;
            what = m.is_request ? m.method + str(" ") + xml_tree::txt2xml(m.request_uri.serialize())
                                : str::sprintf("%d ", str::arg_int(m.status_code)) + xml_tree::txt2xml(m.reason_phrase);
        }
        out += str::sprintf("%d %d %s<br>\r\n", str::arg_int(number), str::arg_int(int(p.route_steps.size())),
            str::arg_str(what));
    }
    return out;
}

int pending_packets_size() { return int(pending_packets.size()); }
int stored_responses_size() { return stored_count + stored_answers.size(); }
long long stored_responses_bytes() { return stored_bytes + stored_answers.bytes(); }
int stored_responses_kb() { return int(stored_responses_bytes() / 1024); }

std::unique_ptr<stored_response, stored_response::release> stored_response::make(sip_message const& m, str const& text)
{
    // A key the text does not hold (it should) follows the text.
    str const values[3] = {m.from.tag(), m.cseq_method, m.via.empty() ? str() : m.via.front()};
    int places[3];
    int size = int(sizeof(stored_response)) + text.length();
    for (int i = 0; i < 3; i++) {
        places[i] = values[i].empty() ? 0 : text.find(values[i]);
        if (places[i] < 0)
            size += values[i].length();
    }
    void* block = ::operator new(size_t(size));
    auto* s = new (block) stored_response;
    std::unique_ptr<stored_response, release> held(s);
    auto* bytes = reinterpret_cast<unsigned char*>(s + 1);
    if (text.length() > 0)
        memcpy(bytes, text.buffer(), size_t(text.length()));
    int end = text.length();
    field* const fields[3] = {&s->from_tag, &s->cseq_method, &s->top_via};
    for (int i = 0; i < 3; i++) {
        fields[i]->length = values[i].length();
        if (places[i] >= 0) {
            fields[i]->at = places[i];
            continue;
        }
        memcpy(bytes + end, values[i].buffer(), size_t(values[i].length()));
        fields[i]->at = end;
        end += values[i].length();
    }
    s->length = text.length();
    s->block = size;
    s->cseq = m.cseq;
    s->status_code = m.status_code;
    s->call_port = m.call_port;
    stored_count++;
    stored_bytes += size;
    return held;
}

void stored_response::release::operator()(stored_response* s) const
{
    if (!s)
        return;
    stored_count--;
    stored_bytes -= s->size();
    s->~stored_response();
    ::operator delete(static_cast<void*>(s));
}

// ---- retransmission and the repetition filter ----

void resend_packet(int number)
{
    srv_run_mutex.must_own("resend_packet");
    auto r = pending_packets.find(number);
    if (r == pending_packets.end()) {
        log_msg(log_group::sip, 0,
            str::sprintf("resend_packet: Could not find packet with number %d", str::arg_int(-number)));
        return;
    }
    pending_packet& p = r->second;
    bool const request = record_is_request(p);
    if (p.retransmit && !p.current_destination.adr.empty() && p.current_transport.is_udp() &&
        !(request && p.prepared_message->method == m_discover)) {
        if (request && p.prepared_message->method == m_invite)
            p.resend_interval *= 2;
        else if (p.resend_interval < 8)
            p.resend_interval *= 2;
        send_a_packet(p, c_tr);
        p.resend_timer.callback(sip_thread_queue, rtimestamp::ms2ticks(p.resend_interval * 500),
            callback_argument(&resend_packet, number));
        return;
    }
    // Not (or no longer) repeated over UDP: on to the next destination.
    if (p.route_steps.empty())
        return;
    str const step = p.route_steps.front();
    str const kind = step.get_field(0, ' ');
    if (!kind.icmp(c_udp) && !kind.icmp(c_tcp) && !kind.icmp(c_tls)) {
        route_pending_packet(number);
        return;
    }
    set_packet_destination(number, p, transport_type(kind),
        ip_port(utils::compact_ip(step.get_field(1, ' ')), step.get_field(2, ' ').value()));
    p.route_steps.pop_front();
    bool const again = p.retransmit && p.current_transport.is_udp();
    if (again) {
        p.resend_interval = 1;
        p.resend_timer.callback(sip_thread_queue, rtimestamp::ms2ticks(500), callback_argument(&resend_packet, number));
    }
    send_a_packet(p, c_tx);
}

bool message_repetition(sip_message const& message, str const&)
{
    srv_run_mutex.must_own("message_repetition");
    str const tag = message.from.tag();
    if (message.is_request && message.method != m_ack) {
        for (stored_answer* a = stored_answers.first(message.call_id), *after = nullptr; a; a = after) {
            after = stored_answers.next(a, message.call_id);
            if (!a->equals(a->from_tag, tag) || !a->equals(a->cseq_method, message.cseq_method))
                continue;
            if (a->cseq < message.cseq && message.method == m_register) {
                // A device sends no new REGISTER before the answer to its
                // last one came (RFC 3261 10.2): the answers kept for the
                // earlier CSeqs are no longer asked for. Kept for their 32 s,
                // they would follow the rate of requests, not the bindings.
                stored_answers.erase(a);
                continue;
            }
            if (a->cseq != message.cseq ||
                (!message.via.empty() && !same_top_via(a->copy(a->top_via), message.via.front())))
                continue;
            // The same text to the same place.
            ip_port const destination = a->destination();
            str const interface = udp_interface(a->copy(a->interface), destination.adr);
            str const text = a->text();
            transport_type const udp(1);
            send_on_interface(interface, destination, text, udp);
            add_trace(a->call_port, a->copy(a->cseq_method), utils::readable_ip(udp, destination), c_tr, text);
            // The answer of a replaced binding, asked for again: the device
            // has not had it yet, and its next repetition (within T2) must
            // find it too. Once its binding is gone, nothing else could
            // answer it: the nonce its credentials answered went with the
            // binding, and it would be challenged again.
            if (a->brief) {
                rtimestamp due = rtimestamp::now_precise();
                due += rtimestamp::ms2ticks(replaced_answer_ms);
                stored_answers.prolong(a, due);
            }
            return true;
        }
    }
    // The walk may send (a challenge answered): numbers first.
    std::vector<int> numbers;
    auto const [first, last] = pending_packet_callids.equal_range(message.call_id);
    for (auto i = first; i != last; ++i)
        numbers.push_back(i->second);
    for (int number : numbers) {
        auto r = pending_packets.find(number);
        if (r == pending_packets.end())
            continue;
        pending_packet& p = r->second;
        if (record_cseq(p) != message.cseq || !record_from_tag_is(p, tag))
            continue;
        bool const request = record_is_request(p);
        if (!message.is_request) {
            if (request && p.prepared_message->method == m_ack && message.cseq_method == m_invite) {
                // A final response to an acknowledged INVITE came again.
                send_a_packet(p, c_tr);
                return true;
            }
            if (!record_cseq_method_is(p, message.cseq_method))
                continue;
            if (message.status_code >= 200)
                p.final_seen = true;
            p.resend_timer.clear();
            if (check_authentication(message, p))
                return true;
            return message.status_code < 180;
        }
        if (message.method != m_ack) {
            // A repetition carries the top Via of the request answered;
            // an ACK (below) is not held to it, for the ACK of a 2xx is a
            // transaction of its own with a branch of its own.
            if (!request && record_cseq_method_is(p, message.cseq_method) && !p.resend_timer.pending() &&
                (message.via.empty() || same_top_via(record_top_via(p), message.via.front()))) {
                if (p.current_transport.is_udp())
                    send_a_packet(p, c_tr);
                return true;
            }
            continue;
        }
        if (!request && record_cseq_method_is(p, m_invite) && record_status(p) >= 200) {
            p.final_seen = true;
            p.resend_timer.clear();
        }
    }
    return false;
}

void shorten_register_answers(str const& call_id)
{
    srv_run_mutex.must_own("shorten_register_answers");
    rtimestamp due = rtimestamp::now_precise();
    due += rtimestamp::ms2ticks(replaced_answer_ms);
    bool any = false;
    for (stored_answer* a = stored_answers.first(call_id); a; a = stored_answers.next(a, call_id))
        if (a->equals(a->cseq_method, m_register)) {
            stored_answers.shorten(a, due);
            any = true;
        }
    if (any)
        answers_timer.callback(sip_thread_queue, stored_answers.first_due(), callback_argument(&stored_answers_due));
}

void stop_message_repetition(str const& call_id, unsigned int cseq, str const& method)
{
    srv_run_mutex.must_own("stop_message_repetition");
    auto const [first, last] = pending_packet_callids.equal_range(call_id);
    for (auto i = first; i != last; ++i) {
        auto r = pending_packets.find(i->second);
        if (r == pending_packets.end())
            continue;
        pending_packet const& p = r->second;
        if (!record_is_request(p) && record_status(p) < 200 && record_cseq(p) == cseq &&
            record_cseq_method_is(p, method)) {
            r->second.resend_timer.clear();
            return;
        }
    }
}

// ---- the dialog CSeq registry ----

namespace {

struct dialog_cseq {
    unsigned int next_cseq = 0;
    unsigned int invite_cseq = 0;
};

std::map<str, dialog_cseq> dialog_cseqs;

str dialog_key(str const& call_id, str const& tag)
{
    return tag.empty() ? call_id : call_id + str(" ") + tag;
}

} // namespace

void register_dialog(str const& call_id, str const& tag)
{
    auto const [i, added] = dialog_cseqs.try_emplace(dialog_key(call_id, tag));
    if (added)
        i->second.next_cseq = unsigned(utils::rand()) & 0x7fff;
}

void unregister_dialog(str const& call_id, str const& tag) { dialog_cseqs.erase(dialog_key(call_id, tag)); }

unsigned int get_dialog_cseq(str const& method, str const& call_id, str const& tag)
{
    auto i = dialog_cseqs.find(dialog_key(call_id, tag));
    if (i == dialog_cseqs.end())
        // Outside a dialog: 1 to 2^31 - 1, as RFC 3261 asks.
        return unsigned(utils::rand() % 0x7fffffff) + 1;
    if (method == m_ack || method == m_cancel)
        return i->second.invite_cseq;
    unsigned int const n = i->second.next_cseq++;
    if (method == m_invite)
        i->second.invite_cseq = n;
    return n;
}

int dialog_cseqs_size() { return int(dialog_cseqs.size()); }
int get_number_of_dialogs() { return int(dialog_cseqs.size()); }
