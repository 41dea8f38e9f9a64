#pragma once
// Process-wide values the command line sets once and the libraries read for
// the life of the process, and the objects that exist before main runs.

#include <list>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/timestamp.h"

// Detach from the terminal; "--no-daemon" clears it.
extern bool daemon_profile;
// A web or SIP listen port that cannot be opened ends the process;
// "--no-check-ports" clears it.
extern bool check_ports;
// Audio files stay cached after their last reader ("--flash").
extern bool flash_operation;
// The command line's IP family choices, copied into system_ipv4/6 at start.
extern bool use_system_ipv4;
extern bool use_system_ipv6;

// The values below the runtime that the command line also sets:
// config_file and default_file (db/config.h), http_root (db/webpages.h),
// system_ipv4 and system_ipv6 (foundation/utils_net.h).
#include "db/config.h"
#include "db/webpages.h"
#include "foundation/utils_net.h"

// Taken at the end of start-up: the uptime's origin.
extern rtimestamp start_time;
// Control-bus messages from the SIP-server half waiting for the call-control
// half; under ctrl_queue_mutex.
extern std::list<str> ctrl_queue;
extern mutex ctrl_queue_mutex;
// The periodic keep-alive tick of the control half.
extern timeout keep_alive_timeout;

// The write end of the pipe on which a detached daemon tells the parent that
// started it how its start-up went; -1 in the foreground and once told.
extern int startup_report_fd;
// Start-up cannot go on (a listen port cannot be opened): the reason goes
// into "pbx_startup_err.txt" and on standard error, which a detached daemon
// still shares with its parent, and the process ends with code 1.
[[noreturn]] void startup_failed(str const& message);
// A listen port that cannot be opened, named with its service and reason
// ("Could not open TCP port 389 for LDAP: Permission denied"). While the
// process starts with the port check on, this ends it as startup_failed
// does, the text led by "FATAL: ". Otherwise (started with
// "--no-check-ports", or a port changed later) the port is left out and
// the log says so, at level 0.
void port_not_opened(str const& what, bool starting);
// The ports are open: a waiting parent leaves with 0, and a detached daemon
// lets go of the caller's standard output and error.
void startup_done();
