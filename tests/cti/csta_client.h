#pragma once
// A CSTA application's connection to the daemon's web port, from a chosen
// loopback source: framed requests out, whole frames in, each wait with a
// deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

// One CSTA connection: frames out, frames in, each wait with a deadline.
class csta_client {
public:
    csta_client(int port, char const* source)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~csta_client() { ::close(fd); }
    static std::string frame(std::string const& invoke, std::string const& xml)
    {
        size_t const n = 8 + xml.size();
        return std::string {'\0', '\0', char(n >> 8), char(n & 0xff)} + invoke + xml;
    }
    bool send_raw(std::string const& bytes) { return ::send(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()); }
    bool send(std::string const& invoke, std::string const& xml) { return send_raw(frame(invoke, xml)); }
    // The next whole frame, or nothing by the deadline (or on a close).
    std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
    {
        auto const until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buffer.size() >= 4) {
                size_t const n = size_t((unsigned char)buffer[2]) << 8 | (unsigned char)buffer[3];
                if (n >= 8 && buffer.size() >= n) {
                    std::string f = buffer.substr(0, n);
                    buffer.erase(0, n);
                    return f;
                }
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                return std::nullopt;
            char b[8192];
            ssize_t const r = ::recv(fd, b, sizeof b, 0);
            if (r <= 0) {
                closed = true;
                return std::nullopt;
            }
            buffer.append(b, size_t(r));
        }
    }
    std::string ask(std::string const& invoke, std::string const& xml)
    {
        if (!send(invoke, xml))
            return "(not sent)";
        auto f = receive();
        return f ? *f : std::string("(no answer)");
    }
    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string buffer;
};

} // namespace test_support
