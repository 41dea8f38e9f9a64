#include "sipserver/sip.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>

#include "bus/ssoap.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "runtime/locks.h"
#include "runtime/tunnel.h"
#include "security/certificates.h"
#include "sip/sip_message.h"
#include "calllegs/call_port.h"
#include "sip/sip_trace.h"
#include "sipserver/blackwhite.h"
#include "sipserver/forward.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/request_check.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip_send.h"

std::map<str, sip_connection> sip_connections;
std::map<int, str> sip_threads;

int sip_connections_size() { return int(sip_connections.size()); }

int sip_thread_size()
{
    mutex_lock lock(srv_run_mutex);
    return int(sip_threads.size());
}
int sip_thread_number = 0;
std::atomic<unsigned> sip_receive {0};
std::atomic<unsigned> sip_transmit {0};

void (*process_pdu_hook)(sip_message& message) = nullptr;

namespace {

str const c_keep_alive("keep-alive");
str const c_keep_alive_reason("Keep Alive");
str const sip_c_event_compact("o");
str const sip_c_rx("Rx");
str const c_x_pre_adr("{x-pre-adr}");
str const c_x_pre_port("{x-pre-port}");

// NOTIFY keep-alives are a UDP habit; PING is answered on any transport.
// Both need a Via to answer along.
bool is_keep_alive(sip_message const& m)
{
    if (!m.is_request || m.via.empty())
        return false;
    if (m.method == m_ping)
        return true;
    return m.method == m_notify && m.transport.is_udp() &&
        m.get_other_header(c_event, sip_c_event_compact).strip(str::lws).icmp(c_keep_alive);
}

bool is_tunnel_interface(str const& interface)
{
    return interface.length() > c_socket_tunnel.length() &&
        interface.leftstr(c_socket_tunnel.length()) == c_socket_tunnel;
}

// A malformed request is answered with the code its fault calls for (400,
// or 505 for another SIP version), unless it is an ACK or has no Via to
// answer along; a malformed response is dropped. Nothing of it goes further.
// The answer copies what the request has of Call-ID, From, To and CSeq: the
// peer matches it by its Via branch and CSeq method (RFC 3261 17.1.3).
void refuse_malformed(sip_message const& m)
{
    bool const answer = m.is_request && m.method != m_ack && !m.via.empty();
    // Level 5: a flood of junk must not fill the log.
    log_msg(log_group::sip, 5,
        str::sprintf("Malformed %s from %s (%s)%s", str::arg_str(str(m.is_request ? "request" : "response")),
            str::arg_str(utils::readable_ip(m.source)), str::arg_str(str(m.malformed)),
            str::arg_str(str(answer ? ", answered" : ""))));
    if (!answer)
        return;
    sip_message refusal(m.malformed_code, str(m.malformed), m);
    // A From or To that is itself the fault would make the answer as
    // broken: it is left out.
    if (std::strcmp(m.malformed, "Bad From") == 0)
        refusal.from.clear();
    else if (std::strcmp(m.malformed, "Bad To") == 0)
        refusal.to.clear();
    str const wire = refusal.serialize(m.source.adr, m.transport);
    // The answer copies the request's Via, From, To, Call-ID and CSeq: when
    // those are what is broken, the answer would be broken too, and is not
    // sent.
    if (sip_message(wire).malformed) {
        log_msg(log_group::sip, 5, str("Malformed request cannot be answered, dropped"));
        return;
    }
    send_on_interface(m.interface, m.source, wire, m.transport);
}

// What every message must carry to be routed and answered, named in the
// reason; a request's CSeq names its own method.
void check_mandatory(sip_message& m)
{
    if (m.via.empty())
        m.set_malformed(400, "Missing Via");
    else if (m.call_id.empty())
        m.set_malformed(400, "Missing Call-ID");
    else if (m.cseq_method.empty())
        m.set_malformed(400, "Missing CSeq");
    else if (m.from.empty())
        m.set_malformed(400, "Missing From");
    else if (m.to.empty())
        m.set_malformed(400, "Missing To");
    else if (m.is_request && m.cseq_method != m.method)
        m.set_malformed(400, "CSeq Method Mismatch");
}

} // namespace

bool parse_pdu(sip_message& message, str const& interface, str const& packet, ip_port const& source,
    str const& transport)
{
    if (packet.length() < 5)
        return false;
    if (!bw_valid_source(source.adr)) {
        log_msg(log_group::sip, 9,
            str::sprintf("Traffic from %s ignored", str::arg_str(utils::readable_ip(source.adr, true))));
        return false;
    }
    message = sip_message(packet);
    message.source = source;
    message.transport = transport_type(transport);
    message.interface = interface;
    // A stream message without Content-Length (an RFC 2543 element's) was
    // cut at its empty line: it has no body, and is served.
    check_mandatory(message);
    return true;
}

void process_pdu(str const& interface, str const& packet, ip_port const& source, str const& transport)
{
    srv_run_mutex.must_own("process_pdu");
    sip_message message;
    if (parse_pdu(message, interface, packet, source, transport))
        handle_pdu(message, packet);
}

void handle_pdu(sip_message& message, str const& packet)
{
    srv_run_mutex.must_own("handle_pdu");
    if (message.malformed) {
        refuse_malformed(message);
        return;
    }
    str const& interface = message.interface;
    ip_port const& source = message.source;
    str const transport = message.transport.serialize();
    sip_receive.fetch_add(1, std::memory_order_relaxed);
    if (is_keep_alive(message)) {
        sip_message answer(200, c_keep_alive_reason, message);
        send_on_interface(interface, source, answer.serialize(source.adr, message.transport), message.transport);
        return;
    }

    // The local tag is ours: the To tag of a request, the From tag of a
    // response.
    str const local_tag = message.is_request ? message.to.tag() : message.from.tag();
    str const remote_tag = message.is_request ? message.from.tag() : message.to.tag();
    message.call_port = find_port(message.call_id, local_tag, remote_tag);
    // The address text is made only when the trace may take the packet.
    if (message.call_port >= 0 || log_check_condition(log_group::sip, 5))
        add_trace(message, utils::readable_ip(message.transport, source), sip_c_rx, packet);

    if (message_repetition(message, transport)) {
        log_msg(log_group::sip, 9, str("Message repetition, packet dropped"));
        return;
    }
    if (message.is_request) {
        add_via_received(message, source);
        if (!check_request(message))
            return;
    }
    if (process_pdu_hook) {
        process_pdu_hook(message);
        return;
    }
    if (message.is_request)
        travel_forward(message, packet);
    else
        travel_backward(message);
}

void add_via_received(sip_message& request, ip_port const& source)
{
    if (request.via.empty())
        return;
    str const& via = request.via.front();
    unsigned char const* p = via.bytes();
    int const n = via.length();
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Past "SIP/2.0/", the transport token and the blanks behind it (blanks
    // around the slashes are allowed).
    int i = 0;
    for (int slashes = 0; i < n && slashes < 2; i++)
        if (p[i] == '/')
            slashes++;
    while (i < n && blank(p[i]))
        i++;
    while (i < n && !blank(p[i]) && p[i] != ';')
        i++;
    int const protocol_end = i;
    while (i < n && blank(p[i]))
        i++;
    int semi = i;
    while (semi < n && p[semi] != ';')
        semi++;
    str const sent_by = via.substr(i, semi - i).strip(str::lws);
    str const parameters = semi < n ? via.substr(semi + 1).strip(str::lws) : str();

    str const address = utils::readable_ip(source.adr, false);
    bool mismatch;
    if (!sent_by.empty() && sent_by[0] == '[')
        mismatch = !get_via_adr(sent_by).icmp(address);
    else {
        int colon = 0;
        while (colon < sent_by.length() && sent_by[colon] != ':')
            colon++;
        mismatch = !(sent_by.leftstr(colon) == address);
    }

    bool rport = false, foreign_received = false;
    str rebuilt;
    unsigned char const* q = parameters.bytes();
    int const m = parameters.length();
    for (int k = 0; k < m;) {
        int e = k;
        while (e < m && q[e] != ';')
            e++;
        str const parameter = parameters.substr(k, e - k).strip(str::lws);
        if (parameter.empty()) {
            k = e + 1;
            continue;
        }
        int eq = 0;
        while (eq < parameter.length() && parameter[eq] != '=')
            eq++;
        str const name = parameter.leftstr(eq).strip(str::lws);
        if (name.icmp(c_rport)) {
            rport = true;
            rebuilt += str::sprintf(";rport=%d", str::arg_int(source.port));
        } else if (name.icmp(c_received)) {
            // Only this side says where the request came from: a received
            // the sender wrote would stand before ours, and the answer
            // would go where it says.
            foreign_received = true;
        } else {
            rebuilt += str(";") + parameter;
        }
        k = e + 1;
    }
    // rport gets its value only where the Via asked for it (RFC 3581): an
    // element that did not may not read it, and an RFC 2543 one may refuse
    // the answer.
    bool const rebuild = rport || foreign_received;
    str result = rebuild ? via.leftstr(protocol_end).strip(str::lws) + str(" ") + sent_by + rebuilt : via;
    if (mismatch) {
        result += str(";received=") + address;
        request.received = address;
    }
    if (rebuild || mismatch)
        request.via.front() = result;
}

sip_uri sip_get_contact(str const& interface)
{
    sip_uri uri;
    uri.set_scheme(c_sip);
    bool const udp = sip_udp_ports.count(interface) > 0;
    auto const c = udp || is_tunnel_interface(interface) ? sip_connections.end() : sip_connections.find(interface);
    if (!udp && !is_tunnel_interface(interface) && c == sip_connections.end()) {
        log_msg(log_group::sip, 4, str::sprintf("Socket %s not found", str::arg_str(interface)));
        return uri;
    }
    uri.set_host(c_x_pre_adr);
    uri.set_port(c_x_pre_port);
    if (c != sip_connections.end())
        uri.set_parameter(c_transport, c->second.use_tls ? c_tls : c_tcp);
    return uri;
}

void send_on_interface(
    str const& interface, ip_port const& destination, str const& data, transport_type const& transport)
{
    srv_run_mutex.must_own("send_on_interface");
    auto const port = sip_udp_ports.find(interface);
    if (port != sip_udp_ports.end()) {
        if (destination.port <= 0)
            return;
        port->second.set_destination(destination);
        if (port->second.send_pdu(data, false))
            sip_transmit.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    str name = interface;
    str out = data;
    if (interface.length() > c_socket_tunnel.length() &&
        interface.leftstr(c_socket_tunnel.length()) == c_socket_tunnel) {
        tunnel_packet frame;
        frame.set_adr(destination);
        frame.set_payload(data);
        frame.set_transport(transport.is_tcp() ? tunnel_packet::port_tcp
                : transport.is_tls()           ? tunnel_packet::port_tls
                                               : tunnel_packet::port_udp);
        out = frame.serialize();
        name = interface.substr(c_socket_tunnel.length());
    }
    auto const c = sip_connections.find(name);
    // An empty frame: the text does not fit one.
    if (c == sip_connections.end() || out.empty()) {
        log_msg(log_group::sip, 3, str::sprintf("Could not send on socket %s", str::arg_str(interface)));
        return;
    }
    c->second.send(out);
    sip_transmit.fetch_add(1, std::memory_order_relaxed);
}

str file_sip_connection(tcp::connection const& connection, bool accepted, bool use_tls, str const& tls_domain)
{
    srv_run_mutex.must_own("file_sip_connection");
    if (connection.get_socket() < 0)
        return str();
    str const name = utils::readable_ip(connection.get_remote_adr());
    if (sip_connections.count(name)) {
        log_msg(log_group::sip, 3, str::sprintf("Connection %s is already served", str::arg_str(name)));
        return str();
    }
    sip_connection c(connection, accepted);
    c.interface_name = name;
    c.use_tls = use_tls;
    c.idle_timeout = sip_idle_timeout();
    // Its idle time counts from now, not from when its thread first runs:
    // a connection just admitted is never the one idle longest.
    c.last_activity = rtimestamp::now_quick();
    c.admitted = c.last_activity;
    if (use_tls) {
        c.engine.set_description(str("SIP ") + name);
        c.engine.allow_legacy(ctrl_read_registry(ctrl_settings::tls_legacy) == "true");
        // A phone that reconnects skips the key exchange; its session is
        // kept for this port alone.
        c.engine.enable_session(str("SIP ") + utils::readable_ip(connection.get_local_adr()));
        if (!accepted) {
            // The server's certificate must name the SIP domain asked for.
            c.engine.set_domain(tls_domain);
            c.engine.start_client();
            c.append_raw(c.engine.filter_output(str()));
        }
    }
    c.connection.set_tos(ctrl_read_registry(ctrl_settings::tos_sip));
    c.connection.set_linger();
    sip_connections.emplace(name, c);
    return name;
}

namespace {

// The stream connection a message on the interface came over: the outer one
// of a tunnel; null for a datagram port or a connection gone.
sip_connection* stream_of(str const& interface)
{
    str const name = is_tunnel_interface(interface) ? interface.substr(c_socket_tunnel.length()) : interface;
    auto const c = sip_connections.find(name);
    return c == sip_connections.end() ? nullptr : &c->second;
}

} // namespace

void mark_trunk_connection(str const& interface)
{
    srv_run_mutex.must_own("mark_trunk_connection");
    if (sip_connection* c = stream_of(interface))
        c->named_peer = true;
}

void note_connection_account(str const& interface, str const& account)
{
    srv_run_mutex.must_own("note_connection_account");
    if (sip_connection* c = stream_of(interface))
        if (c->account != account)
            c->account = account;
}

int sip_idle_timeout()
{
    int const seconds = ctrl_read_registry(ctrl_settings::sip_idle_timeout).value();
    return seconds > 0 ? seconds : 8;
}

int connection_time_left(int idle_seconds, rtimestamp const& last_activity, rtimestamp const& now)
{
    long long const idle_ms = 1000LL * (idle_seconds > 0 ? idle_seconds : 1);
    long long const left = idle_ms - (now.diff_ticks(last_activity) / rtimestamp::ms2ticks(1));
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

namespace {

// The connection's loop, entered and left with srv_run_mutex held; it is
// given up only while the thread waits. Ends when the connection should
// close; the caller removes it.
void serve_connection(str const& name)
{
    auto it = sip_connections.find(name);
    if (it != sip_connections.end())
        it->second.last_activity = rtimestamp::now_quick();

    // Only this thread erases the entry, so `it` stays valid while the lock
    // is held; it is looked up again after every wait.
    while (it != sip_connections.end()) {
        sip_connection* c = &it->second;
        if (c->giving_way)
            break;
        // A share of its own keeps the descriptor open while the lock is
        // released.
        tcp::connection socket = c->connection;
        int const fd = socket.get_socket();
        if (fd < 0)
            break;
        // The time-out runs from the last complete unit (message,
        // keep-alive, STUN or tunnel frame): bytes that trickle in without
        // completing one, a TLS handshake included, never move it, so a slow
        // peer holds its thread no longer than a silent one.
        int const left = connection_time_left(c->idle_timeout, c->last_activity, rtimestamp::now_quick());
        if (left <= 0) {
            bool const partial = !c->input.empty() || (c->use_tls && !c->engine.is_established());
            if (partial)
                log_msg(log_group::sip, 4, str::sprintf("SIP transport layer timeout", str::arg_str(name)));
            else
                log_msg(log_group::sip, 6,
                    str::sprintf("SIP TCP/TLS timeout on %s, closing connection", str::arg_str(name)));
            if (c->use_tls && c->engine.is_established()) {
                c->engine.send_alert(tls::close_notify, 1);
                c->send_raw(c->engine.filter_output(str()));
            }
            break;
        }
        pollfd p {fd, short(POLLIN | (socket.output_pending() ? POLLOUT : 0)), 0};
        srv_run_mutex.unlock();
        int const ready = poll(&p, 1, left);
        int const error = errno;
        srv_run_mutex.lock();
        rtimestamp::set_quick();
        it = sip_connections.find(name);
        if (it == sip_connections.end())
            break;
        c = &it->second;
        // Shut down to make room: what the wake-up shows is no refusal.
        if (c->giving_way)
            break;
        if (ready < 0) {
            if (error == EINTR)
                continue;
            break;
        }
        // A time-out (or a raised idle time) is judged at the top.
        if (ready == 0)
            continue;
        // A refused connect reports an error with POLLOUT: the output stays
        // queued, so the close below reads as a refusal.
        if ((p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)))
            c->send_raw(str());
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        str data = socket.get_pdu();
        // A server whose handshake fails takes nothing of what waits for
        // it, just as one that refuses the connection.
        auto refused = [&] {
            str const transport = c->use_tls ? c_tls : c_tcp;
            ip_port const peer = socket.get_remote_adr();
            // The connection goes first (its registrations with it): the
            // packets move on to their next destination, which may be a
            // new connection.
            std::set<str> keys = c->registration_keys;
            if (!keys.empty())
                remove_all_registrations(keys);
            sip_connections.erase(name);
            on_connection_refused(transport, peer);
        };
        if (data.empty()) {
            if (socket.output_pending()) {
                log_msg(log_group::sip, 5, str::sprintf("Connection refused on %s", str::arg_str(name)));
                refused();
            }
            break;
        }
        if (c->use_tls) {
            bool const was_established = c->engine.is_established();
            data = c->engine.filter_input(data);
            str const records = c->engine.filter_output(str());
            if (!records.empty())
                c->send_raw(records);
            str subject, rejected;
            if (c->engine.take_rejected_report(subject, rejected)) {
                log_msg(log_group::sip, 4,
                    str::sprintf("SIP TLS peer %s presented a certificate that was not accepted", str::arg_str(name)));
                soap_report_rejected_certificate(subject,
                    c->engine.is_server() ? certificate::c_rejected_client : certificate::c_rejected_server, rejected);
            }
            if (c->engine.is_closed()) {
                log_msg(log_group::sip, 6, str::sprintf("SIP TLS on %s ended, closing connection", str::arg_str(name)));
                if (!c->accepted && !was_established)
                    refused();
                break;
            }
            // Handshake records or a partial record: the time-out at the top
            // of the loop counts them like any other bytes.
            if (data.empty())
                continue;
        }
        bool const framed = c->on_input(data);
        it = sip_connections.find(name);
        if (it == sip_connections.end())
            break;
        c = &it->second;
        if (c->input.length() > sip_connection::max_input) {
            log_msg(log_group::sip, 4, str::sprintf("Received too long packet", str::arg_str(name)));
            break;
        }
        if (!framed) {
            log_msg(log_group::sip, 4,
                str::sprintf("SIP stream on %s cannot be framed, closing connection", str::arg_str(name)));
            break;
        }
    }
}

// After the loop: the registrations bound to the connection go first, then
// the connection (which closes it) and the thread's entry.
void finish_connection(str const& name, int number)
{
    auto const it = sip_connections.find(name);
    if (it != sip_connections.end()) {
        if (!it->second.registration_keys.empty())
            remove_all_registrations(it->second.registration_keys);
        sip_connections.erase(name);
    }
    sip_threads.erase(number);
}

void* sip_tcp_thread_func(void* argument)
{
    // Named from inside: the thread is detached.
    pthread_setname_np(pthread_self(), "sip-stream");
    int const number = int(reinterpret_cast<intptr_t>(argument));
    srv_run_mutex.lock();
    auto const t = sip_threads.find(number);
    if (t == sip_threads.end()) {
        log_msg(log_group::sip, 2, str::sprintf("SIP thread %d not found", str::arg_int(number)));
        srv_run_mutex.unlock();
        return nullptr;
    }
    str const name = t->second;
    serve_connection(name);
    finish_connection(name, number);
    log_msg(log_group::sip, 8, str::sprintf("Release SIP thread %d", str::arg_int(number)));
    srv_run_mutex.unlock();
    return nullptr;
}

} // namespace

void sip_tcp_loop(str const& name)
{
    srv_run_mutex.lock();
    int const number = ++sip_thread_number;
    sip_threads.emplace(number, name);
    serve_connection(name);
    finish_connection(name, number);
    srv_run_mutex.unlock();
}

void run_sip_connection(int thread_number)
{
    srv_run_mutex.must_own("run_sip_connection");
    str const setting = ctrl_read_registry(ctrl_settings::thread_stack_size);
    int mib = setting.empty() ? 4 : setting.value();
    if (mib < 1 || mib > 10)
        mib = 4;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, size_t(mib) << 20);
    pthread_t thread;
    srv_run_mutex.unlock();
    int const error = pthread_create(
        &thread, &attributes, sip_tcp_thread_func, reinterpret_cast<void*>(intptr_t(thread_number)));
    srv_run_mutex.lock();
    pthread_attr_destroy(&attributes);
    if (error == 0)
        return;
    log_msg(log_group::general, 0,
        str::sprintf("PBX failed to create thread, error %d, current threads %d", str::arg_int(error),
            str::arg_int(int(sip_threads.size()))));
    // Nobody would serve it: close it rather than keep it registered.
    auto const t = sip_threads.find(thread_number);
    if (t != sip_threads.end())
        finish_connection(str(t->second), thread_number);
}
