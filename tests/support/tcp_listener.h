#pragma once
// A TCP server on a loopback port (a free one, or the one given) that keeps
// what each connection sent: as an HTTP server it answers 200 once the
// request is whole; as a line listener it closes after the first line end,
// or reads until the sender ends the connection, or, as a collector that
// keeps its connections, keeps each line as it comes and reads on. Its
// thread ends with it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "tests/support/ports.h"

namespace test_support {

class tcp_listener {
public:
    // What a line listener reads of a connection: up to the first line end,
    // to the sender's end, or each line as it comes (one kept each). As a
    // collector that reads a stream: each line as it comes, on the one
    // connection it took, which it keeps even after the sender's end, and
    // takes no other. Or the first line, and then: closes slowly (a few
    // hundred milliseconds later); resets the connection; closes it as soon
    // as more comes, which it leaves unread. Or, on its first connection,
    // reads one line, lets ten more come, keeps them unread a while and
    // closes (its system resets the connection), then reads each line of
    // every later connection as it comes. Or reads each line as it comes and
    // resets the connection once nothing came for two seconds, as many
    // servers end an idle connection. Or, on its first connection, resets it
    // as soon as a line is there, unread, then reads each line of every
    // later connection as it comes. Or, on its first connection, reads
    // nothing, its system taking as much as a large receive buffer holds,
    // and resets it once nothing more came for two seconds; then reads each
    // line of every later connection as it comes.
    enum lines {
        first_line,
        to_the_end,
        each_line,
        stream,
        slow_close,
        reset_after_line,
        drop_next,
        leaves_ten_unread,
        reset_when_idle,
        reset_first_unread,
        holds_unread_then_resets
    };

    // `bound`: a socket already bound (see reserve), taken over.
    explicit tcp_listener(bool http, int on_port = 0, lines mode = first_line, int bound = -1)
        : http_(http)
        , mode_(mode)
    {
        fd_ = bound >= 0 ? bound : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int const one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(on_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && mode == holds_unread_then_resets) {
            // Room for far more than the sender keeps at hand; above the
            // system's cap only where it may be raised.
            int const room = 8 << 20;
            if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
        if (fd_ < 0 || (bound < 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            || listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        pipe2(stop_, O_CLOEXEC);
        if (single_thread_mode)
            single_thread_mode = false;
        thread_ = std::thread([this] { serve(); });
    }
    ~tcp_listener()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int f : {fd_, stop_[0], stop_[1]})
            if (f >= 0)
                close(f);
    }

    // As an HTTP server: the whole answer to a request, instead of the
    // empty 200.
    void answer_with(std::function<std::string(std::string const&)> reply)
    {
        std::lock_guard<std::mutex> l(m_);
        reply_ = std::move(reply);
    }

    // A loopback port held for a listener that is to come: bound, not
    // listening, so that connections to it are refused as to one that is
    // down, and no other program takes it meanwhile. The port; the socket
    // in `bound`, for the constructor. 0 when none was found.
    static int reserve(int& bound)
    {
        bound = -1;
        for (int attempt = 0; attempt < 32 && bound < 0; attempt++) {
            int const port = free_port(SOCK_STREAM);
            // Without SO_REUSEADDR: a bound socket that does not listen
            // would share its port with any other that sets it, and the
            // other's listen would take it first.
            int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (port > 0 && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                bound = fd;
                return port;
            }
            if (fd >= 0)
                close(fd);
        }
        return 0;
    }

    // As a line listener: the next n connections are closed with what they
    // brought unread, which resets them, as a listener in trouble does.
    void close_unread(int n)
    {
        std::lock_guard<std::mutex> l(m_);
        unread_ = n;
    }

    // Waits until n connections have ended (a collector: n lines have
    // come); what they sent.
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m_);
        changed_.wait_for(l, timeout, [&] { return got_.size() >= n; });
        return got_;
    }

    int port = 0;

private:
    static bool whole(std::string const& r)
    {
        size_t const head = r.find("\r\n\r\n");
        if (head == std::string::npos)
            return false;
        size_t const cl = r.find("Content-Length: ");
        size_t const n = cl == std::string::npos || cl > head ? 0 : std::strtoul(r.c_str() + cl + 16, nullptr, 10);
        return r.size() >= head + 4 + n;
    }

    void serve()
    {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            int const c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (mode_ == reset_when_idle) {
                collect_lines(c, 2000);
                reset(c);
                continue;
            }
            if (mode_ == reset_first_unread && connections_++ == 0) {
                pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                poll(q, 2, 20000);
                reset(c);
                continue;
            }
            if (mode_ == holds_unread_then_resets && connections_++ == 0) {
                hold_unread(c);
                reset(c);
                continue;
            }
            if (mode_ == each_line || mode_ == reset_first_unread || mode_ == holds_unread_then_resets || (mode_ == leaves_ten_unread && connections_++ > 0)) {
                collect_lines(c);
                close(c);
                continue;
            }
            if (mode_ == leaves_ten_unread) {
                leave_ten_unread(c);
                close(c);
                continue;
            }
            if (mode_ == stream) {
                collect_lines(c);
                // Held, unread, until the listener ends; no other is taken.
                pollfd q {stop_[0], POLLIN, 0};
                poll(&q, 1, -1);
                close(c);
                return;
            }
            if (!http_ && take_unread()) {
                pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                poll(q, 2, 20000);
                close(c);
                continue;
            }
            std::string r;
            auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                if (http_ ? whole(r) : mode_ != to_the_end && r.find("\r\n") != std::string::npos)
                    break;
                pollfd q {c, POLLIN, 0};
                if (poll(&q, 1, 200) <= 0)
                    continue;
                char buf[4096];
                ssize_t const k = read(c, buf, sizeof buf);
                if (k <= 0)
                    break;
                r.append(buf, size_t(k));
            }
            if (http_) {
                std::function<std::string(std::string const&)> reply;
                {
                    std::lock_guard<std::mutex> l(m_);
                    reply = reply_;
                }
                std::string const ok = reply ? reply(r)
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!write(c, ok.data(), ok.size());
            }
            // A line listener has the line before it decides how to close.
            if (http_)
                close(c);
            {
                std::lock_guard<std::mutex> l(m_);
                got_.push_back(r);
                changed_.notify_all();
            }
            if (!http_) {
                after_first_line(c);
                close(c);
            }
        }
    }

    // Closed with a reset, whatever it left unread.
    static void reset(int c)
    {
        linger const now {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(c);
    }

    // What the line modes do between the first line and the close.
    void after_first_line(int c)
    {
        if (mode_ == slow_close) {
            pollfd q {stop_[0], POLLIN, 0};
            poll(&q, 1, 300);
        } else if (mode_ == reset_after_line) {
            linger const now {1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        } else if (mode_ == drop_next) {
            pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            poll(q, 2, 20000);
        }
    }

    // One line read, exactly; ten more let come and left unread for two
    // seconds, well past the time it takes to acknowledge them.
    void leave_ten_unread(int c)
    {
        std::string line;
        char ch;
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             line.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
            pollfd q {c, POLLIN, 0};
            if (poll(&q, 1, 200) > 0 && read(c, &ch, 1) == 1)
                line += ch;
            else if (q.revents)
                return;
        }
        {
            std::lock_guard<std::mutex> l(m_);
            got_.push_back(line);
            changed_.notify_all();
        }
        std::vector<char> unread(1 << 16);
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until;) {
            ssize_t const k = recv(c, unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
            if (k > 0 && std::count(unread.begin(), unread.begin() + k, '\n') >= 10)
                break;
            pollfd q {stop_[0], POLLIN, 0};
            if (poll(&q, 1, 20) != 0)
                return;
        }
        pollfd q {stop_[0], POLLIN, 0};
        poll(&q, 1, 2000);
    }

    // Reads nothing; returns once what its system took stayed the same for
    // two seconds, at most a minute, or the listener ends.
    void hold_unread(int c)
    {
        int last = -1;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto still_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            int queued = 0;
            if (ioctl(c, FIONREAD, &queued) != 0)
                return;
            auto const now = std::chrono::steady_clock::now();
            if (queued != last) {
                last = queued;
                still_since = now;
            } else if (queued > 0 && now - still_since >= std::chrono::seconds(2)) {
                return;
            }
            pollfd q {stop_[0], POLLIN, 0};
            if (poll(&q, 1, 50) != 0)
                return;
        }
    }

    bool take_unread()
    {
        std::lock_guard<std::mutex> l(m_);
        if (unread_ == 0)
            return false;
        unread_--;
        return true;
    }

    // Each line as it comes, until the peer closes, nothing came for
    // `idle_ms` (-1: no limit) or the listener ends.
    void collect_lines(int c, int idle_ms = -1)
    {
        std::string r;
        for (;;) {
            pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(q, 2, idle_ms) <= 0 || (q[1].revents & POLLIN))
                return;
            char buf[4096];
            ssize_t const k = read(c, buf, sizeof buf);
            if (k <= 0)
                return;
            r.append(buf, size_t(k));
            for (size_t end; (end = r.find("\r\n")) != std::string::npos; r.erase(0, end + 2)) {
                std::lock_guard<std::mutex> l(m_);
                got_.push_back(r.substr(0, end + 2));
                changed_.notify_all();
            }
        }
    }

    bool http_;
    lines mode_ = first_line;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> got_;
    std::function<std::string(std::string const&)> reply_;
    int unread_ = 0;
    int connections_ = 0;
};

} // namespace test_support
