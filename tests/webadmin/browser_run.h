#pragma once
// A browser script run beside a test, read as it writes.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/text.h"

namespace test_support {

// The browser script, run beside the test in one browser session from the
// set-up to the records: its output read as it comes, up to a word or to
// its end, each wait with a deadline. Whatever is left of its process group
// goes with the object.
class browser_run {
public:
    browser_run(std::vector<std::string> const& args, std::string const& cwd)
    {
        child_ = spawn_child("/usr/bin/python3", args, cwd);
        error = child_.error;
        if (child_.pid > 0)
            pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, child_.pid, 0));
    }
    ~browser_run()
    {
        if (child_.pid > 0) {
            kill(-child_.pid, SIGKILL);
            if (!reaped_) {
                kill(child_.pid, SIGKILL);
                waitpid(child_.pid, nullptr, 0);
            }
        }
        for (int fd : {child_.out_fd, child_.err_fd, pid_fd_})
            if (fd >= 0)
                close(fd);
    }

    // Reads until the output holds the line; false at the deadline or when
    // the script ended first.
    bool wait_for_line(std::string const& line, std::chrono::milliseconds timeout)
    {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (!test_text::has("\n" + out, "\n" + line + "\n"))
            if (!step(end) || reaped_)
                return test_text::has("\n" + out, "\n" + line + "\n");
        return true;
    }

    // Reads to the end and reaps the script; its exit code, -1 at the
    // deadline.
    int finish(std::chrono::milliseconds timeout)
    {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (!reaped_ || child_.out_fd >= 0 || child_.err_fd >= 0)
            if (!step(end))
                return -1;
        // Its browser and driver, should they outlive it.
        kill(-child_.pid, SIGKILL);
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::string error, out, err;

private:
    // One wait for output or the end; false at the deadline.
    bool step(std::chrono::steady_clock::time_point end)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || child_.pid <= 0 || pid_fd_ < 0)
            return false;
        pollfd p[3];
        int* fds[3] = {&child_.out_fd, &child_.err_fd, &pid_fd_};
        std::string* sinks[2] = {&out, &err};
        int which[3], n = 0;
        for (int k = 0; k < 3; k++)
            if (*fds[k] >= 0 && (k < 2 || !reaped_)) {
                p[n] = {*fds[k], POLLIN, 0};
                which[n++] = k;
            }
        if (n == 0)
            return true;
        if (poll(p, nfds_t(n), int(left.count()) + 1) < 0)
            return errno == EINTR;
        for (int j = 0; j < n; j++) {
            if (!p[j].revents)
                continue;
            int const k = which[j];
            if (k == 2) {
                reaped_ = waitpid(child_.pid, &status_, 0) == child_.pid;
                continue;
            }
            char buffer[4096];
            ssize_t const got = read(*fds[k], buffer, sizeof buffer);
            if (got > 0) {
                sinks[k]->append(buffer, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(*fds[k]);
                *fds[k] = -1;
            }
        }
        return true;
    }

    spawned_child child_;
    int pid_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace test_support
