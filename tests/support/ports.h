#pragma once
// Free ports for tests that start listeners or the daemon.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// A socket of the type bound to port 0 of the IPv6 any address (dual-stack,
// so the port is free on both families), or of the IPv4 any address where
// IPv6 is off: its port, 0 when none was found. With `hold` the socket stays
// open (a TCP one listening) and is returned in *held.
inline int free_port(int type, int* held = nullptr)
{
    for (int family : {AF_INET6, AF_INET}) {
        int fd = socket(family, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_storage a {};
        a.ss_family = sa_family_t(family);
        if (family == AF_INET6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        if (port && held && (type != SOCK_STREAM || listen(fd, 4) == 0)) {
            *held = fd;
            return port;
        }
        close(fd);
        if (port && !held)
            return port;
    }
    return 0;
}

// The local port of a bound socket, -1 when it cannot be read.
inline int local_port(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return -1;
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}
