#pragma once
// Free ports for tests that start listeners or the daemon.

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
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

// The machine has the IPv6 loopback address.
inline bool have_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Held by a test for the whole time it uses a fixed port (SNTP clients ask
// 123 only), so that tests which ctest runs side by side take turns: an
// exclusive lock on a file named after the port, waited for at most
// `seconds`.
class fixed_port_lock {
public:
    fixed_port_lock(int port, int seconds)
    {
        std::string const name = "/tmp/tolmund-test-port-" + std::to_string(port) + ".lock";
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        for (int i = 0; fd_ >= 0 && i < seconds * 20; i++) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            pollfd none {};
            poll(&none, 0, 50);
        }
    }
    ~fixed_port_lock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    fixed_port_lock(fixed_port_lock const&) = delete;
    fixed_port_lock& operator=(fixed_port_lock const&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// UDP `port` of the IPv4 loopback address can be bound now.
inline bool udp_port_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

}
