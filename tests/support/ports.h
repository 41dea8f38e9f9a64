#pragma once
// Free ports for tests that start listeners or the daemon.

#include <netinet/in.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// The lowest port the kernel hands out for outgoing connections.
inline int ephemeral_low()
{
    int low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    return low;
}

// A socket of the type bound to `port` (0: the kernel chooses) of the IPv6
// any address (dual-stack, so the port is free on both families), or of the
// IPv4 any address where IPv6 is off: the bound port, 0 when it failed. With
// `held` the socket stays open (a TCP one listening) and is returned there.
inline int bind_port(int type, int port, int* held)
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
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(uint16_t(port));
        } else {
            reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(uint16_t(port));
        }
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int bound = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        if (bound && held && (type != SOCK_STREAM || listen(fd, 4) == 0)) {
            *held = fd;
            return bound;
        }
        close(fd);
        if (bound && !held)
            return bound;
        if (!bound && errno == EADDRINUSE)
            return 0;
    }
    return 0;
}

// Reserves `port` for this test process against every other one that
// chooses through free_port: a port found free is let go before the program
// meant to have it binds it, and in that moment another test running side
// by side could find it free too. A lock on the port's byte of one shared
// file, held by this process; the oldest of many reservations, long since
// bound or given up, is let go. False when another process holds it.
inline bool reserve_port(int port)
{
    static std::mutex guard;
    static int fd = -1;
    static std::deque<int> held;
    static std::set<int> mine;
    std::lock_guard<std::mutex> lock(guard);
    if (mine.count(port))
        return false; // this process chose it already
    if (fd < 0)
        fd = open("/tmp/tolmund-test-free-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true; // no file: as before, only the bind decides
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &l) != 0)
        return false;
    held.push_back(port);
    mine.insert(port);
    if (held.size() > 512) {
        l.l_type = F_UNLCK;
        l.l_start = held.front();
        fcntl(fd, F_OFD_SETLK, &l);
        mine.erase(held.front());
        held.pop_front();
    }
    return true;
}

// A free port of the type, with the socket kept open in *held when given,
// reserved for this process (reserve_port). Chosen at random below the
// kernel's range for outgoing connections: a port from that range, once let
// go, can become another test's client port before the listener that was
// meant to have it binds it.
inline int free_port(int type, int* held = nullptr)
{
    static thread_local std::mt19937 draw(std::random_device {}() ^ unsigned(getpid()));
    int const high = ephemeral_low() - 1, low = high > 20000 ? 16384 : 1024;
    if (high > low) {
        std::uniform_int_distribution<int> pick(low, high);
        for (int attempt = 0; attempt < 64; ++attempt) {
            int const port = bind_port(type, pick(draw), held);
            if (port && reserve_port(port))
                return port;
            if (port && held) {
                close(*held);
                *held = -1;
            }
        }
    }
    return bind_port(type, 0, held);
}

// A port for a SIP user agent that listens on it by UDP and TCP, and on the
// next one for TLS (as baresip does): all three found free.
inline int free_sip_listen_port()
{
    int port = 0;
    for (int attempt = 0; attempt < 32; attempt++) {
        port = free_port(SOCK_DGRAM);
        int tcp = -1, tls = -1;
        bool const free =
            bind_port(SOCK_STREAM, port, &tcp) == port && bind_port(SOCK_STREAM, port + 1, &tls) == port + 1 &&
            reserve_port(port + 1);
        if (tcp >= 0)
            close(tcp);
        if (tls >= 0)
            close(tls);
        if (free)
            break;
    }
    return port;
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

// `port` of the IPv4 loopback address.
inline sockaddr_in loopback_v4(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Something accepts connections on TCP `port` of the IPv4 loopback address.
inline bool tcp_port_listening(int port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in const a = loopback_v4(port);
    bool const ok = connect(fd, reinterpret_cast<sockaddr const*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// UDP `port` of the IPv4 loopback address can be bound now.
inline bool udp_port_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in const a = loopback_v4(port);
    bool const free = bind(fd, reinterpret_cast<sockaddr const*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

// A peer program that tells nobody when it listens (SIPp): its UDP port
// taken is the sign. Generous, as a loaded two-core machine starts a
// program slowly; one that never binds fails its test at the deadline.
inline bool udp_port_taken_within(int port, int seconds = 30)
{
    for (int waited_ms = 0; udp_port_free(port); waited_ms += 10) {
        if (waited_ms >= seconds * 1000)
            return false;
        poll(nullptr, 0, 10);
    }
    return true;
}

}
