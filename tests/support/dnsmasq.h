#pragma once
// dnsmasq on a free UDP port of 127.0.0.1 with the records a test gives
// ("--host-record=...", "--srv-host=...", "--naptr-record=..."), serving once
// it answers a query; killed when the object goes. A port taken between
// choosing and binding (tests run in parallel) makes it exit: then another.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/tools.h"

extern char** environ;

namespace test_support {

class dnsmasq {
public:
    // probe: a name among the records whose A query shows it serves.
    bool start(std::vector<std::string> const& records)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_port(SOCK_DGRAM);
            if (port == 0)
                return false;
            if (spawn(records))
                return true;
            stop();
        }
        return false;
    }
    ~dnsmasq() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    int port = 0;
    pid_t pid = -1;

private:
    bool spawn(std::vector<std::string> const& records)
    {
        std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--no-daemon", "--port=" + std::to_string(port),
            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
            "--log-facility=/dev/null", "--local-ttl=300", "--host-record=probe.dnsmasq.test,192.0.2.1"};
        args.insert(args.end(), records.begin(), records.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        int const spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            pid = -1;
            return false;
        }
        // A query for the probe name, answered once it serves.
        static unsigned char const query[] = {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 7,
            'd', 'n', 's', 'm', 'a', 's', 'q', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool serving = false;
        while (!serving && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[512];
                serving = recv(fd, buf, sizeof buf, 0) > 0;
            }
        }
        close(fd);
        return serving;
    }
};

} // namespace test_support
