#pragma once

// A peer program that tells nobody when it listens (openssl s_server, a
// plain HTTP server): started on a free TCP port and taken as ready only once
// a socket of its own listens there. A port that answers is not enough: in
// the moment between choosing the port and the program's bind, another
// test's daemon may take it, and the test would then speak to that daemon.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/ports.h"

namespace test_support {

// Process `pid` holds a socket listening on TCP `port`, IPv4 or IPv6.
inline bool process_listens(pid_t pid, int port)
{
    std::set<std::string> inodes;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                    inode))
                continue;
            size_t const colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A")
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert("socket:[" + inode + "]");
        }
    }
    if (inodes.empty())
        return false;
    std::string const folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        char target[128];
        ssize_t const n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && inodes.count(std::string(target, size_t(n)))) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The program, run in a folder with the arguments `args` makes for its port,
// until it ends with this object. A program that ends before it listens (the
// port was taken meanwhile) is started again on another port, a few times;
// every wait is bounded.
class listening_child {
public:
    listening_child() = default;
    listening_child(listening_child const&) = delete;
    listening_child& operator=(listening_child const&) = delete;
    ~listening_child() { stop(); }

    bool start(std::string const& program, std::function<std::vector<std::string>(int)> const& args,
        std::string const& dir, std::chrono::seconds wait = std::chrono::seconds(20))
    {
        auto const until = std::chrono::steady_clock::now() + wait;
        for (int tries = 0; tries < 8 && std::chrono::steady_clock::now() < until; tries++) {
            stop();
            port_ = free_port(SOCK_STREAM);
            if (port_ <= 0) {
                error = "no free port";
                return false;
            }
            child_ = spawn_child(program, args(port_), dir);
            if (child_.pid < 0) {
                error = child_.error;
                return false;
            }
            while (std::chrono::steady_clock::now() < until) {
                if (process_listens(child_.pid, port_)) {
                    error.clear();
                    return true;
                }
                int status = 0;
                if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
                    child_.pid = -1;
                    error = program + " ended before it listened on port " + std::to_string(port_);
                    break;
                }
                poll(nullptr, 0, 20); // the program says nothing when it listens
            }
        }
        if (error.empty())
            error = program + " did not listen in time";
        return false;
    }

    int port() const { return port_; }
    pid_t pid() const { return child_.pid; }
    std::string error;

private:
    void stop()
    {
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            waitpid(child_.pid, nullptr, 0);
        }
        for (int fd : {child_.out_fd, child_.err_fd})
            if (fd >= 0)
                close(fd);
        child_ = spawned_child();
    }

    spawned_child child_;
    int port_ = 0;
};

} // namespace test_support
