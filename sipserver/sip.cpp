#include "sipserver/sip.h"

#include <atomic>
#include <cerrno>
#include <poll.h>

#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "runtime/locks.h"
#include "runtime/tunnel.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sbindings.h"

std::map<str, sip_connection> sip_connections;
std::map<int, str> sip_threads;

void (*process_pdu_hook)(sip_message& message) = nullptr;

namespace {

str const c_keep_alive("keep-alive");
str const c_keep_alive_reason("Keep Alive");
str const c_event_compact("o");

int next_thread_number = 0; // under srv_run_mutex

// NOTIFY keep-alives are a UDP habit; PING is answered on any transport.
// Both need a Via to answer along.
bool is_keep_alive(sip_message const& m)
{
    if (!m.is_request || m.via.empty())
        return false;
    if (m.method == m_ping)
        return true;
    return m.method == m_notify && m.transport.is_udp() &&
        m.get_other_header(c_event, c_event_compact).strip(str::lws).icmp(c_keep_alive);
}

bool is_tunnel_interface(str const& interface)
{
    return interface.length() > c_socket_tunnel.length() &&
        interface.leftstr(c_socket_tunnel.length()) == c_socket_tunnel;
}

// A malformed request is answered with the code its fault calls for (400,
// or 505 for another SIP version), unless it is an ACK or has no Via to
// answer along; a malformed response is dropped. Nothing of it goes further.
void refuse_malformed(sip_message const& m)
{
    bool const answer = m.is_request && !m.via.empty() && m.method != m_ack;
    if (log_check_condition(1, 4))
        log_add_message(1, 4,
            str::sprintf("Malformed %s from %s (%s)%s", str::arg_str(str(m.is_request ? "request" : "response")),
                str::arg_str(utils::readable_ip(m.source)), str::arg_str(str(m.malformed)),
                str::arg_str(str(answer ? ", answered" : ""))));
    if (!answer)
        return;
    sip_message refusal(m.malformed_code, str(m.malformed), m);
    send_on_interface(m.interface, m.source, refusal.serialize(m.source.adr, m.transport), m.transport);
}

void log_connection(int level, char const* format, str const& name)
{
    if (log_check_condition(1, level))
        log_add_message(1, level, str::sprintf(format, str::arg_str(name)));
}

} // namespace

void process_pdu(str const& interface, str const& packet, ip_port const& source, str const& transport)
{
    srv_run_mutex.must_own("process_pdu");
    if (packet.length() < 5)
        return;
    if (!bw_valid_source(source.adr)) {
        if (log_check_condition(1, 9))
            log_add_message(
                1, 9, str::sprintf("Traffic from %s ignored", str::arg_str(utils::readable_ip(source.adr, true))));
        return;
    }
    sip_message message(packet);
    message.source = source;
    message.transport = transport_type(transport);
    message.interface = interface;

    // A stream is cut into messages by their Content-Length; a tunnel frame
    // carries one whole message, as a datagram does.
    if (message.transport.is_reliable() && message.content_length < 0 && !is_tunnel_interface(interface))
        message.set_malformed(400, "Missing Content-Length");
    if (message.malformed) {
        refuse_malformed(message);
        return;
    }
    if (is_keep_alive(message)) {
        sip_message answer(200, c_keep_alive_reason, message);
        send_on_interface(interface, source, answer.serialize(source.adr, message.transport), message.transport);
        return;
    }
    if (process_pdu_hook) {
        process_pdu_hook(message);
        return;
    }
    static std::atomic<bool> said {false};
    if (!said.load(std::memory_order_relaxed) && log_check_condition(0, 9) && !said.exchange(true))
        log_add_message(0, 9, str("process_pdu: transaction matching is not built yet"));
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
        port->second.send_pdu(data, false);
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
        log_connection(3, "Could not send on socket %s", interface);
        return;
    }
    c->second.send(out);
}

str file_sip_connection(tcp::connection const& connection, bool accepted, bool use_tls)
{
    if (connection.get_socket() < 0)
        return str();
    mutex_lock lock(srv_run_mutex);
    str const name = utils::readable_ip(connection.get_remote_adr());
    if (sip_connections.count(name)) {
        log_connection(3, "Connection %s is already served", name);
        return str();
    }
    sip_connection c(connection, accepted);
    c.interface_name = name;
    c.use_tls = use_tls;
    // TLS: the engine is prepared here (server role when accepted, client
    // role otherwise) once it exists.
    c.connection.set_tos(ctrl_read_registry(ctrl_settings::tos_sip));
    c.connection.set_linger();
    sip_connections.emplace(name, c);
    return name;
}

void sip_tcp_loop(str const& name)
{
    srv_run_mutex.lock();
    int const number = ++next_thread_number;
    sip_threads.emplace(number, name);
    auto it = sip_connections.find(name);
    if (it != sip_connections.end())
        it->second.last_activity = rtimestamp::now_quick();

    // Only this thread erases the entry, so `it` stays valid while the lock
    // is held; it is looked up again after every wait.
    while (it != sip_connections.end()) {
        sip_connection* c = &it->second;
        // A share of its own keeps the descriptor open while the lock is
        // released.
        tcp::connection socket = c->connection;
        int const fd = socket.get_socket();
        if (fd < 0)
            break;
        pollfd p {fd, short(POLLIN | (socket.output_pending() ? POLLOUT : 0)), 0};
        int const wait_ms = c->idle_timeout > 0 ? c->idle_timeout * 1000 : 1000;
        srv_run_mutex.unlock();
        int const ready = poll(&p, 1, wait_ms);
        int const error = errno;
        srv_run_mutex.lock();
        rtimestamp::set_quick();
        it = sip_connections.find(name);
        if (it == sip_connections.end())
            break;
        c = &it->second;
        if (ready < 0) {
            if (error == EINTR)
                continue;
            break;
        }
        if (ready == 0) {
            log_connection(6, "SIP TCP/TLS timeout on %s, closing connection", name);
            break;
        }
        if (p.revents & POLLOUT)
            c->send_raw(str());
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        str data = socket.get_pdu();
        if (data.empty()) {
            if (socket.output_pending())
                log_connection(4, "Connection refused on %s", name);
            break;
        }
        if (c->use_tls) {
            // TLS: data = engine.filter_input(data), then send_raw of
            // engine.filter_output(str()) for the handshake replies, goes
            // here once the engine exists. Until then a TLS stream cannot be
            // read.
            log_connection(4, "SIP TLS on %s is not built yet, closing connection", name);
            break;
        }
        bool const framed = c->on_input(data);
        it = sip_connections.find(name);
        if (it == sip_connections.end())
            break;
        c = &it->second;
        if (c->input.length() > sip_connection::max_input) {
            log_connection(4, "Received too long packet", name);
            break;
        }
        if (!framed) {
            log_connection(4, "SIP stream on %s cannot be framed, closing connection", name);
            break;
        }
        if (rtimestamp::now_quick().diff_ticks(c->last_activity) > rtimestamp::s2ticks(c->idle_timeout)) {
            log_connection(4, "SIP transport layer timeout", name);
            break;
        }
    }

    it = sip_connections.find(name);
    if (it != sip_connections.end()) {
        if (!it->second.registration_keys.empty())
            remove_all_registrations(it->second.registration_keys);
        sip_connections.erase(it);
    }
    sip_threads.erase(number);
    srv_run_mutex.unlock();
}
