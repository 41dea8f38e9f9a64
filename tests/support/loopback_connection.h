#pragma once
// A web connection for tests that feed an http_request in the test's own
// thread: an accepted loopback connection, as the connection thread has one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "runtime/tcp.h"

namespace test_support {

// The client's end stays open with the accepted one.
struct loopback {
    tcp listener;
    tcp::connection client;
    tcp::connection accept()
    {
        str const lo(static_cast<unsigned char>(127), 0, 0, 1);
        if (listener.get_socket() < 0 && !listener.set_port(0, lo))
            return tcp::connection();
        sockaddr_storage ss {};
        socklen_t len = sizeof ss;
        getsockname(listener.get_socket(), reinterpret_cast<sockaddr*>(&ss), &len);
        client = tcp::connection(ip_port(lo, ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)));
        pollfd p {listener.get_socket(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return tcp::connection();
        return tcp::connection(listener);
    }
};

} // namespace test_support
