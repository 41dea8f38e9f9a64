#include "runtime/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/trace.h"

udp::udp()
    : ref(new socket_reference)
{
}

udp::udp(udp const& o)
    : ref(o.ref)
{
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
}

udp& udp::operator=(udp const& o)
{
    if (ref == o.ref)
        return *this;
    release_reference();
    ref = o.ref;
    if (ref)
        ref->references.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

udp::~udp() { release_reference(); }

void udp::release_reference()
{
    if (!ref)
        return;
    // acq_rel: the holder that frees the record sees every write the others
    // made to it before they let go.
    if (ref->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (ref->socket >= 0)
            ::close(ref->socket);
        delete ref;
    }
    ref = nullptr;
}

bool udp::set_port(int port, str const& address, bool report)
{
    if (port < 0 || port > 65535) {
        log_msg(log_group::general, 0, str("UDP: Illegal port number"));
        return false;
    }
    if (!ref)
        ref = new socket_reference;
    if (ref->socket >= 0) {
        ::close(ref->socket);
        ref->socket = -1;
    }
    // A port cached for the old socket must not outlive it: the IPv6 path
    // below relies on 0 to ask the system.
    ref->port = 0;
    str readable = address.empty() ? str() : utils::readable_ip(address, true);
    bool const v6 = address.length() == 16;
    bool created = false;
    // Non-blocking from its creation: a leg opens four of these, and each
    // system call here is made under srv_run_mutex.
    int const fd = bind_socket(SOCK_DGRAM | SOCK_NONBLOCK, port, address, created);
    if (!created)
        return false;
    if (fd < 0) {
        int const err = errno;
        if (report && log_check_condition(log_group::general, 0)) {
            if (v6)
                log_msg(log_group::general, 0,
                    readable.empty() ? str::sprintf("UDP: bind() to port %d failed (errno=%d)", str::arg_int(port),
                                           str::arg_int(err))
                                     : str::sprintf("UDP: bind() to port %s:%d failed (errno=%d)",
                                           str::arg_str(readable), str::arg_int(port), str::arg_int(err)));
            else
                log_msg(log_group::general, 0,
                    readable.empty()
                        ? str::sprintf("UDP: bind() to port %d failed", str::arg_int(port))
                        : str::sprintf("UDP: bind() to port %s:%d failed", str::arg_str(readable), str::arg_int(port)));
        }
        ref->socket = -1;
        ref->binding.clear();
        ref->port = 0;
        // The caller names the reason.
        errno = err;
        return false;
    }
    int lvl = report ? 7 : 9;
    log_msg(log_group::general, lvl,
        port < 1 ? str::sprintf("UDP: Opening socket on %s", str::arg_str(readable))
                 : str::sprintf("UDP: Opening socket on %s:%d", str::arg_str(readable), str::arg_int(port)));
    ref->socket = fd;
    ref->binding = address;
    if (!v6)
        ref->port = port;
    return true;
}

void udp::close()
{
    if (!ref)
        return;
    if (ref->socket >= 0)
        ::close(ref->socket);
    ref->socket = -1;
    ref->port = 0;
}

int udp::get_port() const
{
    if (!ref || ref->socket < 0)
        return 0;
    if (ref->port < 1) {
        if (ref->binding.length() == 16) {
            sockaddr_in6 sa;
            socklen_t len = sizeof sa;
            if (getsockname(ref->socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
                return 0;
            ref->port = ntohs(sa.sin6_port);
        } else {
            sockaddr_in sa;
            socklen_t len = sizeof sa;
            if (getsockname(ref->socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
                return 0;
            ref->port = ntohs(sa.sin_port);
        }
    }
    return ref->port;
}

bool udp::set_destination(ip_port const& d)
{
    if (!ref) {
        log_msg(log_group::general, 0, str("UDP::set destination: No socket"));
        return false;
    }
    ref->destination = d;
    if (d.adr.length() == 16) {
        conv6(d, ref->destination_address.v6);
        ref->destination_length = sizeof ref->destination_address.v6;
    } else {
        conv(d, ref->destination_address.v4);
        ref->destination_length = sizeof ref->destination_address.v4;
    }
    return true;
}

bool udp::send_pdu(unsigned char const* data, int length, bool)
{
    if (!ref || ref->destination.port == 0 || ref->destination_length == 0)
        return false;
    auto send = [&] {
        return ::sendto(ref->socket, data, size_t(length), 0,
            reinterpret_cast<sockaddr const*>(&ref->destination_address), ref->destination_length);
    };
    ssize_t sent = send();
    // A socket that queues refusals (IP_RECVERR) reports an earlier
    // datagram's ICMP error on its next send, whatever that one's
    // destination: this datagram did not leave, and goes again. The
    // refusal stays queued for whoever reads the error queue.
    for (int again = 0; again < 2 && sent < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH
                                                     || errno == ENETUNREACH || errno == EHOSTDOWN);
         again++)
        sent = send();
    return sent == ssize_t(length);
}

bool udp::send_pdu(str const& data, int length, bool flag)
{
    if (data.empty())
        return false;
    if (length > data.length())
        length = data.length();
    return send_pdu(data.bytes(), length, flag);
}

bool udp::send_pdu(str const& data, bool flag)
{
    if (data.empty())
        return false;
    return send_pdu(data.bytes(), data.length(), flag);
}

void udp::get_pdu(str& data, ip_port& source, char* buffer, int size, bool)
{
    int fd = ref ? ref->socket : -1;
    bool v6 = ref && ref->binding.length() == 16;
    sockaddr_in6 sa6;
    sockaddr_in sa4;
    sockaddr* sa;
    socklen_t len;
    if (v6) {
        memset(&sa6, 0, sizeof sa6);
        sa = reinterpret_cast<sockaddr*>(&sa6);
        len = sizeof sa6;
    } else {
        memset(&sa4, 0, sizeof sa4);
        sa = reinterpret_cast<sockaddr*>(&sa4);
        len = sizeof sa4;
    }
    ssize_t n = ::recvfrom(fd, buffer, size_t(size > 0 ? size : 0), MSG_DONTWAIT, sa, &len);
    int err = errno;

    // A failed call leaves the cleared buffer and its full length, so the
    // source then reads as the zero address with port 0.
    if (v6 && len == sizeof sa6)
        source = ip_port(str(reinterpret_cast<unsigned char const*>(&sa6.sin6_addr), 16), ntohs(sa6.sin6_port));
    else if (!v6 && len == sizeof sa4)
        source = ip_port(str(reinterpret_cast<unsigned char const*>(&sa4.sin_addr), 4), ntohs(sa4.sin_port));
    else {
        log_msg(log_group::general, 0, str::sprintf("UDP: from size = %d", str::arg_int(int(len))));
        source.clear();
    }

    if (n > 0) {
        data = str(reinterpret_cast<unsigned char const*>(buffer), int(n));
        return;
    }
    data.clear();
    if (n == 0 || !log_check_condition(log_group::general, 5))
        return;
    switch (err) {
    case EBADF:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns EBADF"));
        break;
    case ECONNREFUSED:
        log_add_message(log_group::general, 5,
            str::sprintf("UDP: recvfrom returns ECONNREFUSED %s", str::arg_str(utils::readable_ip(source))));
        break;
    case ENOTCONN:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns ENOTCONN"));
        break;
    case ENOTSOCK:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns ENOTSOCK"));
        break;
    case EAGAIN:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns EAGAIN"));
        break;
    case EINTR:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns EINTR"));
        break;
    case EFAULT:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns EFAULT"));
        break;
    case EINVAL:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns EINVAL"));
        break;
    case ENOENT:
        log_add_message(log_group::general, 5, str("UDP: recvfrom returns ENOENT"));
        break;
    default:
        log_add_message(log_group::general, 5, str::sprintf("UDP: recvfrom returns error %d", str::arg_int(err)));
        break;
    }
}

void udp::get_pdu(str& data, ip_port& source, bool flag)
{
    // Room for any datagram; on the stack, so the receive path allocates
    // only the copy of what arrived.
    char buffer[65536];
    get_pdu(data, source, buffer, int(sizeof buffer), flag);
}

unsigned int udp::get_timestamp(rtimestamp const&) const
{
    timeval tv;
    if (!ref || ioctl(ref->socket, SIOCGSTAMP, &tv) != 0)
        return 0;
    // An 8 kHz sample clock of the wall time, wrapping in 32 bits.
    unsigned long long samples =
        static_cast<unsigned long long>(tv.tv_sec) * 8000ULL + static_cast<unsigned long long>(tv.tv_usec) / 125ULL;
    return static_cast<unsigned int>(samples);
}

int udp::get_tos(str const& value)
{
    int n = value.length();
    int tos;
    if (value.is_number())
        tos = value.value();
    else if (n == 3 && (value[0] | 0x20) == 'c' && (value[1] | 0x20) == 's')
        tos = (value[2] - '0') * 32; // class selector: DSCP 8N, shifted past the ECN bits
    else if (n == 4 && (value[0] | 0x20) == 'a' && (value[1] | 0x20) == 'f')
        tos = 32 * (value[2] - '0') + 8 * (value[3] - '0'); // assured forwarding class and drop precedence
    else if (value.icmp("ef"))
        tos = 184;
    else
        tos = 0;
    return tos < 0 ? 0 : tos > 224 ? 224 : tos;
}

void udp::set_tos(str const& value)
{
    // One byte at the IP level, on IPv6 sockets too.
    unsigned char tos = static_cast<unsigned char>(get_tos(value));
    if (!ref || setsockopt(ref->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        log_msg(log_group::general, 1, str("UDP: TOS could not be set"));
}

void udp::add_membership(str const& group)
{
    bool joined = false;
    if (ref && group.length() == 4) {
        ip_mreq m;
        memset(&m, 0, sizeof m);
        memcpy(&m.imr_multiaddr, group.bytes(), 4);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        joined = setsockopt(ref->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    } else if (ref && group.length() == 16 && ref->binding.length() == 16) {
        // An IPv6 group only on an IPv6 socket: its first four bytes are no
        // IPv4 group.
        ipv6_mreq m;
        memset(&m, 0, sizeof m);
        memcpy(&m.ipv6mr_multiaddr, group.bytes(), 16);
        m.ipv6mr_interface = 0;
        joined = setsockopt(ref->socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
    }
    int lvl = joined ? 8 : 0;
    log_msg(log_group::general, lvl,
        str::sprintf(joined ? "Joined multicast group %s" : "Could not join multicast group %s",
            str::arg_str(utils::readable_ip(group, true))));
}

namespace {

// A stream listener binds its port again at once after a restart, although
// connections it served are still in TIME_WAIT. Only that: a port another
// socket listens on stays taken (no SO_REUSEPORT).
void reuse_address(int fd, int type)
{
    if (type != SOCK_STREAM)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}

int udp::bind_socket(int type, int port, str const& address, bool& created)
{
    created = false;
    int rc;
    int fd;
    if (address.length() == 16) {
        fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in6 sa;
        conv6(ip_port(address, port), sa);
        // On the any address the IPv4 traffic of the port belongs to the
        // IPv4 socket the callers open beside this one.
        static unsigned char const any6[16] = {0};
        if (memcmp(address.bytes(), any6, 16) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        reuse_address(fd, type);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = INADDR_ANY;
        if (address.length() == 4)
            memcpy(&sa.sin_addr, address.bytes(), 4);
        reuse_address(fd, type);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    created = true;
    if (rc != 0) {
        int const err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool udp::conv(ip_port const& a, sockaddr_in& s) { return ip_to_sockaddr(a, s); }

bool udp::conv6(ip_port const& a, sockaddr_in6& s) { return ip_to_sockaddr6(a, s); }
