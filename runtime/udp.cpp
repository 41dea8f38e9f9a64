#include "runtime/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
        ref->references++;
}

udp& udp::operator=(udp const& o)
{
    if (ref == o.ref)
        return *this;
    release_reference();
    ref = o.ref;
    if (ref)
        ref->references++;
    return *this;
}

udp::~udp() { release_reference(); }

void udp::release_reference()
{
    if (!ref)
        return;
    if (--ref->references == 0) {
        if (ref->socket >= 0)
            ::close(ref->socket);
        delete ref;
    }
    ref = nullptr;
}

static void log0(int lvl, str const& text)
{
    if (log_check_condition(0, lvl))
        log_add_message(0, lvl, text, str::null);
}

bool udp::set_port(int port, str const& address, bool report)
{
    if (port < 0 || port > 65535) {
        log0(0, str("UDP: Illegal port number"));
        return false;
    }
    if (!ref)
        ref = new socket_reference;
    if (ref->socket >= 0) {
        ::close(ref->socket);
        ref->socket = -1;
    }
    str readable = address.empty() ? str() : utils::readable_ip(address, true);
    int fd;
    int rc;
    bool v6 = address.length() == 16;
    if (v6) {
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof sa);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(uint16_t(port));
        memcpy(&sa.sin6_addr, address.bytes(), 16);
        static unsigned char const any6[16] = {0};
        if (memcmp(address.bytes(), any6, 16) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = INADDR_ANY;
        if (!readable.empty()) {
            str text = readable;
            if (inet_aton(text.c_str(), &sa.sin_addr) == 0)
                sa.sin_addr.s_addr = INADDR_ANY;
        }
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        int err = errno;
        if (report) {
            if (v6)
                log0(0,
                    readable.empty() ? str::sprintf("UDP: bind() to port %d failed (errno=%d)", str::arg_int(port),
                                           str::arg_int(err))
                                     : str::sprintf("UDP: bind() to port %s:%d failed (errno=%d)",
                                           str::arg_str(readable), str::arg_int(port), str::arg_int(err)));
            else
                log0(0,
                    readable.empty()
                        ? str::sprintf("UDP: bind() to port %d failed", str::arg_int(port))
                        : str::sprintf("UDP: bind() to port %s:%d failed", str::arg_str(readable), str::arg_int(port)));
        }
        ::close(fd);
        ref->socket = -1;
        ref->binding.clear();
        ref->port = 0;
        return false;
    }
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    int lvl = report ? 7 : 9;
    log0(lvl,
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
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        if (getsockname(ref->socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return 0;
        ref->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    return ref->port;
}

bool udp::set_destination(ip_port const& d)
{
    if (!ref) {
        log0(0, str("UDP::set destination: No socket"));
        return false;
    }
    ref->destination = d;
    return true;
}

bool udp::send_pdu(unsigned char const* data, int length, bool)
{
    if (!ref || ref->destination.port == 0)
        return false;
    ssize_t sent;
    if (ref->destination.adr.length() == 16) {
        sockaddr_in6 sa;
        conv6(ref->destination, sa);
        sent = ::sendto(ref->socket, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa;
        conv(ref->destination, sa);
        sent = ::sendto(ref->socket, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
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

bool udp::conv(ip_port const& a, sockaddr_in& s)
{
    memset(&s, 0, sizeof s);
    s.sin_port = htons(uint16_t(a.port));
    if (!a.adr.empty()) {
        s.sin_family = AF_INET;
        memcpy(&s.sin_addr, a.adr.bytes(), a.adr.length() >= 4 ? 4 : size_t(a.adr.length()));
    }
    return true;
}

bool udp::conv6(ip_port const& a, sockaddr_in6& s)
{
    memset(&s, 0, sizeof s);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(uint16_t(a.port));
    if (a.adr.length() == 16)
        memcpy(&s.sin6_addr, a.adr.bytes(), 16);
    return true;
}
