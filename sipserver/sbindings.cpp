// The SIP listen ports and the local identity seen by a peer on each.

#include "sipserver/sbindings.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <sys/eventfd.h>
#include <unistd.h>

#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "runtime/bindings.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sipserver/sip.h"

std::map<str, udp> sip_udp_ports;
std::map<str, tcp_tls_socket> sip_tcp_ports;
int sip_ports_generation = 0;
std::mutex sip_udp_read_mutex;

namespace {

// The setting texts applied last, and the counters behind the names: names
// are never reused, so a transaction that still holds an old name finds no
// socket rather than another one.
str last_udp_port_list, last_tcp_port_list, last_tls_port_list;
int next_udp_number = 1;
int next_tcp_number = 1;
// Cleared after the first call: from then on a port that cannot be opened
// must not end a process that carries calls.
bool starting = true;

// The ports a change of the settings could not open, for the form that
// changed them; written under srv_run_mutex, taken by a web thread.
std::mutex port_failures_mutex;
std::vector<str> port_failures;

// A port that cannot be opened: fatal while the process starts (with the
// port check on), a logged loss afterwards that the change's form reports.
void port_failed(str const& what)
{
    port_not_opened(what, starting);
    if (!starting) {
        std::lock_guard<std::mutex> hold(port_failures_mutex);
        port_failures.push_back(what);
    }
}

void open_udp_ports(str const& list)
{
    str const tos = ctrl_read_registry(ctrl_settings::tos_sip);
    bool const mcast = !ctrl_read_registry(ctrl_settings::sip_mcast_net).cmp(str::f);
    std::list<str> bindings;
    replace_addresses(list, bindings);
    for (str const& text : bindings) {
        port_binding const b = take_port_binding(text, str("SIP: UDP port"), 5060);
        str const name = str::sprintf("udp:%d", str::arg_int(next_udp_number++));
        udp& u = sip_udp_ports[name];
        if (!u.set_port(b.port, b.address, true)) {
            int const err = errno;
            port_failed(str::sprintf("Could not open UDP port %s:%d for SIP: %S",
                str::arg_str(utils::readable_ip(b.address, true)), str::arg_int(b.port), str::arg_cstr(strerror(err))));
        } else {
            u.set_tos(tos);
            // ICMP refusals are queued on the socket with the destination
            // they concern, so that transactions fail over at once.
            int const on = 1;
            if (b.address.length() == 16)
                setsockopt(u.get_socket(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
            else
                setsockopt(u.get_socket(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
            if (b.address.length() != 16 && mcast)
                u.add_membership(str("224.0.1.75"));
            // A burst of registrations (a site's phones after a power cut)
            // outruns the default buffer of a few hundred datagrams, and
            // every datagram dropped costs its sender a 500 ms retransmission.
            // The kernel caps this at net.core.rmem_max.
            int const buffer = sip_udp_receive_buffer;
            setsockopt(u.get_socket(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        if (!u.open())
            sip_udp_ports.erase(name);
    }
}

void open_tcp_listeners(str const& list, bool tls)
{
    std::list<str> bindings;
    replace_addresses(list, bindings);
    for (str const& text : bindings) {
        port_binding const b = take_port_binding(text, str("SIP: Port"), tls ? 5061 : 5060);
        str const name = str::sprintf("%d", str::arg_int(next_tcp_number++));
        tcp_tls_socket& l = sip_tcp_ports.emplace(name, tcp_tls_socket(tls, tcp_tls_socket::undecided)).first->second;
        if (!l.set_port(b.port, b.address))
            port_failed(str::sprintf("Could not open TCP port %d for SIP%S: %S", str::arg_int(b.port),
                str::arg_cstr(tls ? " over TLS" : ""), str::arg_cstr(strerror(errno))));
        // Accepts are paced per source after the accept: the backlog only
        // holds what arrives between two passes of the socket thread.
        l.set_listen_size(128);
        if (l.get_socket() < 0)
            sip_tcp_ports.erase(name);
    }
}

bool unspecified(str const& adr)
{
    unsigned char const* p = adr.bytes();
    for (int i = 0, n = adr.length(); i < n; i++)
        if (p[i])
            return false;
    return true;
}

// A changed port setting rebinds at once; the socket loop is woken to watch
// the new sockets.
void on_sip_ports_changed()
{
    mutex_lock l(srv_run_mutex);
    sip_set_port();
}

} // namespace

ip_port sip_identity(str const& interface, transport_type const& transport, str const& peer)
{
    ip_port r;
    bool const v6 = peer.length() == 16;
    if (!interface.empty() && transport.is_udp()) {
        auto const i = sip_udp_ports.find(interface);
        if (i != sip_udp_ports.end()) {
            r.adr = utils::get_ip_replacement(peer, i->second.get_binding());
            r.port = i->second.get_port();
        }
    } else if (!interface.empty() && transport.is_reliable()) {
        auto const c = sip_connections.find(interface);
        if (c != sip_connections.end()) {
            r = c->second.connection.get_local_adr();
            r.adr = utils::get_ip_replacement(peer, r.adr);
        }
    }
    // TCP and TLS without a connection: the port of the last listener of the
    // transport.
    if (r.port == 0 && transport.is_reliable()) {
        for (auto const& [name, listener] : sip_tcp_ports)
            if (listener.tls == transport.is_tls())
                r.port = listener.get_port();
    } else if (r.port == 0 && transport.is_udp()) {
        for (auto const& [name, socket] : sip_udp_ports)
            if ((socket.get_binding().length() == 16) == v6) {
                r.port = socket.get_port();
                break;
            }
    }
    // A socket bound to the any address: the peer must see the address that
    // actually routes to it.
    if (r.adr.empty() || unspecified(r.adr))
        r.adr = utils::get_ip_adr(peer);
    return r;
}

str get_default_udp_binding(str const& peer)
{
    bool const v6 = peer.length() == 16;
    for (auto const& [name, socket] : sip_udp_ports)
        if ((socket.get_binding().length() == 16) == v6)
            return name;
    return str();
}

void sip_set_port()
{
    srv_run_mutex.must_own("sip_set_port");
    config_sip_ports_changed = on_sip_ports_changed;
    str const udp_list = ctrl_read_registry(ctrl_settings::ip_sip_udp_port);
    str const tcp_list = ctrl_read_registry(ctrl_settings::ip_sip_tcp_port);
    str const tls_list = ctrl_read_registry(ctrl_settings::ip_sip_tls_port);
    if (udp_list == last_udp_port_list && tcp_list == last_tcp_port_list && tls_list == last_tls_port_list) {
        starting = false;
        return;
    }
    last_udp_port_list = udp_list;
    last_tcp_port_list = tcp_list;
    last_tls_port_list = tls_list;
    bool const were_open = !sip_udp_ports.empty() || !sip_tcp_ports.empty();
    // Closed here, not only dropped: an accepted connection shares its
    // listener's socket, which would otherwise keep listening and hold the
    // port while the connection lives.
    for (auto& [name, listener] : sip_tcp_ports)
        listener.close();
    {
        std::lock_guard<std::mutex> reading(sip_udp_read_mutex);
        for (auto& [name, port] : sip_udp_ports)
            port.close();
        sip_udp_ports.clear();
        sip_ports_generation++;
    }
    sip_tcp_ports.clear();
    // Give the system a moment to let go of the ports before they are bound
    // again.
    if (were_open)
        usleep(2000);
    open_udp_ports(udp_list);
    open_tcp_listeners(tcp_list, false);
    open_tcp_listeners(tls_list, true);
    starting = false;
    uint64_t const one = 1;
    if (sip_ports_wakeup_fd() >= 0)
        (void)!write(sip_ports_wakeup_fd(), &one, sizeof one);
}

std::vector<str> take_sip_port_failures()
{
    std::lock_guard<std::mutex> hold(port_failures_mutex);
    std::vector<str> taken;
    taken.swap(port_failures);
    return taken;
}

str take_sip_port_failures_text()
{
    str failed;
    // The same port on IPv4 and IPv6 is told once.
    for (str const& f : take_sip_port_failures())
        if (failed.find(f) < 0)
            failed += (failed.empty() ? str() : str("; ")) + f;
    return failed;
}

int sip_ports_wakeup_fd()
{
    static int const fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void sip_ports_wakeup_clear()
{
    uint64_t count;
    (void)!read(sip_ports_wakeup_fd(), &count, sizeof count);
}
