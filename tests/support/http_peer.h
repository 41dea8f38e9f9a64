#pragma once
// The Python application server of the outbound HTTP client's tests and
// benchmark (tests/mgmt/http_peer.py) on a free loopback port, over TLS when
// given a certificate and key. It ends with this object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

class http_peer {
public:
    // `log` gets a line with the path of each request whose head arrived.
    http_peer(std::string const& script, std::string const& log_file, std::string const& cert = {},
        std::string const& key = {})
        : log(log_file)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (cert.empty())
                execl("/usr/bin/python3", "python3", script.c_str(), log.c_str(), nullptr);
            else
                execl("/usr/bin/python3", "python3", script.c_str(), log.c_str(), cert.c_str(), key.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        // The whole line: the server ends when its line end finds no reader.
        std::string line;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p {out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char c[64];
            ssize_t const k = read(out[0], c, sizeof c);
            if (k <= 0)
                break;
            line.append(c, size_t(k));
        }
        close(out[0]);
        port = atoi(line.c_str());
    }
    ~http_peer()
    {
        if (stdin_fd >= 0)
            close(stdin_fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    http_peer(http_peer const&) = delete;
    http_peer& operator=(http_peer const&) = delete;

    // The paths of the requests that reached the server, a line each.
    std::string requests() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string address(char const* host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(port); }

    std::string log;
    int port = 0;
    pid_t pid = -1;
    int stdin_fd = -1;
};

} // namespace test_support
