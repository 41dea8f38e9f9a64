#include "runtime/process.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/trace.h"

bool daemon_profile = true;
bool check_ports = true;
bool flash_operation = false;
bool use_system_ipv4 = true;
bool use_system_ipv6 = true;


rtimestamp start_time;
std::list<str> ctrl_queue;
constinit mutex ctrl_queue_mutex {"ctrl_queue_mutex"};
timeout keep_alive_timeout;

int startup_report_fd = -1;

void startup_failed(str const& message)
{
    message.write_file(str("pbx_startup_err.txt"));
    fprintf(stderr, "%s\n", str(message).c_str());
    fflush(stderr);
    if (startup_report_fd >= 0)
        (void)!write(startup_report_fd, "1", 1);
    // Static destructors run after this: nothing may log from them.
    log_up = false;
    exit(1);
}

void port_not_opened(str const& what, bool starting)
{
    if (starting && check_ports) {
        str const message = str("FATAL: ") + what;
        log_msg(log_group::general, 0, message);
        startup_failed(message);
    }
    log_msg(log_group::general, 0, what + str("; left out"));
}

void startup_done()
{
    if (startup_report_fd < 0)
        return;
    // The caller's terminal or pipe is let go before the parent leaves, so
    // whoever reads it sees its end with the parent's exit.
    int const null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    (void)!write(startup_report_fd, "0", 1);
    close(startup_report_fd);
    startup_report_fd = -1;
}
