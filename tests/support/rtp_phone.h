#pragma once
// A plain UDP socket on 127.0.0.1 that plays a phone's media end: it sends
// RTP to a leg's port and reads what the exchange sends back.

#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/utils_ip.h"

namespace test_support {

struct rtp_phone {
    int fd = -1;
    int port = 0;
    rtp_phone()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~rtp_phone() { close(fd); }
    rtp_phone(rtp_phone const&) = delete;
    rtp_phone& operator=(rtp_phone const&) = delete;
    ip_port address() const { return ip_port(str("\x7f\x00\x00\x01", 4), port); }
    void send_to(int to_port, std::vector<unsigned char> const& packet) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(to_port));
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram within the deadline; empty when none came.
    std::vector<unsigned char> receive(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) const
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline.count())) != 1)
            return {};
        std::vector<unsigned char> b(2048);
        ssize_t const n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    void drain() const
    {
        while (!receive(std::chrono::milliseconds(50)).empty()) { }
    }
};

} // namespace test_support
