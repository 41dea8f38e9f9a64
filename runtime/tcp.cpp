#include "runtime/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/trace.h"
#include "runtime/udp.h"

bool (*tcp_source_allowed)(str const& address) = nullptr;

namespace {

constexpr int send_chunk = 65536;    // the most one send_pdu writes
constexpr int receive_chunk = 32768; // the most one get_pdu reads

bool to_ip_port(sockaddr_storage const& ss, ip_port& a)
{
    if (ss.ss_family == AF_INET6) {
        auto const& s = reinterpret_cast<sockaddr_in6 const&>(ss);
        a.adr = str(reinterpret_cast<unsigned char const*>(&s.sin6_addr), 16);
        a.port = ntohs(s.sin6_port);
        return true;
    }
    if (ss.ss_family == AF_INET) {
        auto const& s = reinterpret_cast<sockaddr_in const&>(ss);
        a.adr = str(reinterpret_cast<unsigned char const*>(&s.sin_addr), 4);
        a.port = ntohs(s.sin_port);
        return true;
    }
    return false;
}

bool set_nonblocking(int fd)
{
    int on = 1;
    return ioctl(fd, FIONBIO, &on) == 0;
}

}

// ---- tcp: the listener ----

tcp::tcp()
    : ref(new socket_reference)
{
}

tcp::tcp(tcp const& o)
    : ref(o.ref)
{
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
}

tcp& tcp::operator=(tcp const& o)
{
    if (ref == o.ref)
        return *this;
    release(ref);
    ref = o.ref;
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

tcp::~tcp() { release(ref); }

void tcp::release(socket_reference* r)
{
    if (!r)
        return;
    // acq_rel: the thread that frees sees every use made by the others.
    if (r->references.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    if (r->socket >= 0)
        ::close(r->socket);
    delete r;
}

bool tcp::set_port(int port, str const& address)
{
    if (!ref)
        ref = new socket_reference;
    if (ref->socket >= 0) {
        ::close(ref->socket);
        ref->socket = -1;
    }
    str readable = address.empty() ? str() : utils::readable_ip(address, true);
    bool created = false;
    int const fd = udp::bind_socket(SOCK_STREAM, port, address, created);
    if (!created) {
        log_msg(log_group::general, 0, str("Could not open socket"));
        return false;
    }
    if (fd < 0) {
        int const err = errno;
        log_msg(log_group::general, 0,
            readable.empty() ? str::sprintf("Could not bind socket to port %d", str::arg_int(port))
                             : str::sprintf("Could not bind socket to port %d on IP %s", str::arg_int(port),
                                   str::arg_str(readable)));
        errno = err;
        return false;
    }
    log_msg(log_group::general, 7,
        str::sprintf("TCP: Opening socket on %s:%d", str::arg_str(readable), str::arg_int(port)));
    // Non-blocking: a connection that another thread took, or that the peer
    // gave up, between the poll and the accept must not stop the caller.
    if (!set_nonblocking(fd) || ::listen(fd, 10) != 0) {
        int const err = errno;
        ::close(fd);
        log_msg(log_group::general, 0, str("Could not listen"));
        errno = err;
        return false;
    }
    ref->socket = fd;
    ref->listen_size = 10;
    ref->port = port;
    ref->binding = address;
    return true;
}

void tcp::set_listen_size(int size)
{
    if (!ref || ref->socket < 0)
        return;
    if (size < 0)
        size = 0;
    if (size > 128)
        size = 128;
    if (size == ref->listen_size)
        return;
    ref->listen_size = size;
    if (::listen(ref->socket, size) != 0) {
        ::close(ref->socket);
        ref->socket = -1;
        log_msg(log_group::general, 0, str("Could not listen"));
    }
}

void tcp::close()
{
    if (!ref || ref->socket < 0)
        return;
    ::close(ref->socket);
    ref->socket = -1;
}

// ---- tcp::connection ----

tcp::connection::connection()
    : ref(nullptr)
{
}

tcp::connection::connection(tcp& listener)
    : ref(new con_ref)
{
    socket_reference* l = listener.ref;
    if (l) {
        l->references.fetch_add(1, std::memory_order_relaxed);
        ref->listener = l;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    int fd = ::accept4(l ? l->socket : -1, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        ref->accept_error = errno;
        return;
    }
    to_ip_port(ss, ref->remote);
    if (tcp_source_allowed && !tcp_source_allowed(ref->remote.adr)) {
        log_msg(log_group::general, 8,
            str::sprintf(
                "Rejecting blacklisted IP address %s", str::arg_str(utils::readable_ip(ref->remote.adr, true))));
        ::close(fd);
        return;
    }
    ref->socket = fd;
    get_local_adr();
    if (!set_nonblocking(fd)) {
        ::close(fd);
        ref->socket = -1;
        log_msg(log_group::general, 0, str("Could not set non blocking IO"));
    }
}

tcp::connection::connection(ip_port const& destination)
    : ref(nullptr)
{
    connect(destination, true);
}

tcp::connection::connection(connection const& o)
    : ref(o.ref)
{
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
}

tcp::connection& tcp::connection::operator=(connection const& o)
{
    if (ref == o.ref)
        return *this;
    close();
    ref = o.ref;
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

tcp::connection::~connection() { close(); }

void tcp::connection::close()
{
    con_ref* r = ref;
    // Forget the record first: a second close releases nothing.
    ref = nullptr;
    if (!r || r->references.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    if (r->socket >= 0)
        ::close(r->socket);
    r->socket = -1;
    socket_reference* l = r->listener;
    delete r;
    tcp::release(l);
}

void tcp::connection::connect(ip_port const& destination, bool nonblocking)
{
    close();
    ref = new con_ref;
    ref->remote = destination;
    int fd;
    sockaddr_storage ss;
    socklen_t len;
    if (destination.adr.length() == 16) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp::conv6(destination, reinterpret_cast<sockaddr_in6&>(ss));
        len = sizeof(sockaddr_in6);
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // An empty address stays an all-zero structure with the port.
        udp::conv(destination, reinterpret_cast<sockaddr_in&>(ss));
        len = sizeof(sockaddr_in);
    }
    if (fd < 0) {
        log_msg(log_group::general, 0,
            str::sprintf("Could not open a socket for %s", str::arg_str(utils::readable_ip(destination))));
        return;
    }
    if (nonblocking && !set_nonblocking(fd)) {
        ::close(fd);
        log_msg(log_group::general, 0, str("Could not set socket for non blocking IO"));
        return;
    }
    // In progress is not a failure: the caller sees completion as
    // writability and a refusal as a failing send or an empty read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
        log_msg(log_group::general, 3,
            str::sprintf("Could not connect to %s", str::arg_str(utils::readable_ip(destination))));
        ::close(fd);
        return;
    }
    ref->socket = fd;
}

bool tcp::connection::send_pdu(str const& data)
{
    if (!ref || ref->socket < 0) {
        log_msg(log_group::general, 1, str::sprintf("Could not send via TCP: %d bytes", str::arg_int(data.length())));
        if (ref)
            ref->pending.clear();
        return false;
    }
    if (!room_for(data.length()))
        return false;
    str& pending = ref->pending;
    // An empty queue shares the caller's block instead of copying it.
    if (pending.empty())
        pending = data;
    else
        pending += data;
    if (pending.empty())
        return true;
    int n = pending.length() < send_chunk ? pending.length() : send_chunk;
    ssize_t sent = ::send(ref->socket, pending.bytes(), size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        log_msg(log_group::general, 5, str::sprintf("Could not send %d bytes", str::arg_int(pending.length())));
        pending.clear();
        return false;
    }
    // The rest stays a view of the same block: no copy per write.
    if (int(sent) >= pending.length())
        pending.clear();
    else
        pending = pending.substr(int(sent));
    return true;
}

void tcp::connection::append_pdu(str const& data)
{
    if (!ref) {
        log_msg(log_group::general, 0, str("Could not append PDU because no connection reference available"));
        return;
    }
    if (!room_for(data.length()))
        return;
    if (ref->pending.empty())
        ref->pending = data;
    else
        ref->pending += data;
}

bool tcp::connection::room_for(int more)
{
    // One message always fits an empty queue: the bound is on a backlog
    // that grows because the peer does not read.
    str& pending = ref->pending;
    if (pending.empty() || pending.length() + more <= max_pending)
        return true;
    log_msg(log_group::general, 2,
        str::sprintf("TCP: %s does not read, %d bytes wait for it: closing the connection",
            str::arg_str(utils::readable_ip(ref->remote)), str::arg_int(pending.length() + more)));
    pending.clear();
    // Shut down rather than closed: the thread that serves the connection
    // may be waiting on the descriptor; it sees the end and closes it.
    if (ref->socket >= 0)
        ::shutdown(ref->socket, SHUT_RDWR);
    return false;
}

str tcp::connection::get_pending()
{
    if (!ref)
        return str();
    str r = ref->pending;
    ref->pending.clear();
    return r;
}

bool tcp::connection::output_pending() const { return ref && !ref->pending.empty(); }

str tcp::connection::get_pdu()
{
    if (!ref || ref->socket < 0)
        return str();
    unsigned char buffer[receive_chunk];
    ssize_t n = ::recv(ref->socket, buffer, sizeof buffer, 0);
    if (n <= 0)
        return str();
    return str(buffer, int(n));
}

ip_port tcp::connection::get_local_adr() const
{
    if (!ref)
        return ip_port();
    if (ref->local.port == 0 && ref->socket >= 0) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        memset(&ss, 0, sizeof ss);
        if (getsockname(ref->socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !to_ip_port(ss, ref->local))
            ref->local.clear();
    }
    return ref->local;
}

void tcp::connection::set_tos(str const& value)
{
    if (!ref || ref->socket < 0)
        return;
    // The IP-level option, on IPv6 sockets too.
    unsigned char tos = static_cast<unsigned char>(udp::get_tos(value));
    if (setsockopt(ref->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        log_msg(log_group::general, 1, str("TCP: TOS could not be set"));
}

void tcp::connection::set_linger()
{
    if (!ref || ref->socket < 0)
        return;
    // Closing resets the connection instead of draining it.
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    if (setsockopt(ref->socket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        int err = errno;
        log_msg(log_group::general, 1, str::sprintf("TCP: SO_LINGER could not be set, code %d", str::arg_int(err)));
    }
}
