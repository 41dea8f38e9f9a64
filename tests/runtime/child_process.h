#pragma once

// Runs a program to its end and collects what it wrote, for black-box tests
// of the daemon's own binary. Every wait is bounded: a child that outlives
// the deadline, or leaves its output pipes open, is killed.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tools.h"

struct child_result {
    std::string error; // why the run itself failed; empty when it ran
    bool timed_out = false;
    bool exited = false; // ended through exit, not by a signal
    int exit_code = -1;
    int signal = 0;
    std::string out; // standard output
    std::string err; // standard error
};

// A started child: its process id and the read ends of its standard output
// and error; on failure pid is -1 and `error` says why.
struct spawned_child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string error;
};

// Starts the program in `cwd` with standard input from /dev/null and its
// output into two pipes. A test that dies takes the child with it.
// descriptors, when its soft limit is not 0, is the child's limit of open
// descriptors, set before it runs a line of its own; cpus, when given, the
// CPUs it may run on.
inline spawned_child spawn_child(std::string const& binary, std::vector<std::string> const& args,
    std::string const& cwd, rlimit descriptors = {}, cpu_set_t const* cpus = nullptr)
{
    spawned_child c;
    // Everything the child needs is built before fork: the test process may
    // have threads, so the child must not allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        c.error = std::string("pipe: ") + strerror(errno);
        return c;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        c.error = std::string("pipe: ") + strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return c;
    }

    pid_t const parent = getpid();
    pid_t const pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        int const null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (descriptors.rlim_cur > 0 && setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            _exit(126);
        if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0)
            _exit(126);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        c.error = std::string("fork: ") + strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return c;
    }
    c.pid = pid;
    c.out_fd = out_pipe[0];
    c.err_fd = err_pipe[0];
    return c;
}

// own_group: the program makes itself the leader of a process group (as a
// driver of a browser does); whatever is left of that group when it ends, or
// at the deadline, is killed with it.
inline child_result run_child(std::string const& binary, std::vector<std::string> const& args, std::string const& cwd,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), bool own_group = false)
{
    child_result r;
    spawned_child const c = spawn_child(binary, args, cwd);
    if (c.pid < 0) {
        r.error = c.error;
        return r;
    }
    pid_t const pid = c.pid;

    // A pid file descriptor lets one poll wait for output and for the exit
    // together, with a single deadline.
    int const pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) {
        r.error = std::string("pidfd_open: ") + strerror(errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(c.out_fd);
        close(c.err_fd);
        return r;
    }

    int fds[2] = {c.out_fd, c.err_fd};
    std::string* sinks[2] = {&r.out, &r.err};
    bool reaped = false;
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (fds[0] >= 0 || fds[1] >= 0 || !reaped) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd p[3];
        int which[3];
        int n = 0;
        for (int k = 0; k < 2; k++) {
            if (fds[k] >= 0) {
                p[n] = {fds[k], POLLIN, 0};
                which[n++] = k;
            }
        }
        if (!reaped) {
            p[n] = {pid_fd, POLLIN, 0};
            which[n++] = 2;
        }
        int const ready = poll(p, n, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            r.error = std::string("poll: ") + strerror(errno);
            break;
        }
        for (int j = 0; j < n; j++) {
            if (!p[j].revents)
                continue;
            int const k = which[j];
            if (k == 2) {
                if (waitpid(pid, &status, 0) == pid)
                    reaped = true;
                continue;
            }
            char buf[4096];
            ssize_t const got = read(fds[k], buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[k]);
                fds[k] = -1;
            }
        }
    }

    if (own_group)
        kill(-pid, SIGKILL);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    close(pid_fd);

    if (!r.timed_out && r.error.empty()) {
        if (WIFEXITED(status)) {
            r.exited = true;
            r.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.signal = WTERMSIG(status);
        }
    }
    return r;
}

