#pragma once

#include <csignal>

// An orderly stop: SIGTERM and SIGINT end the daemon once its calls are
// ended (as if each caller hung up: a message being left is kept and
// announced; BYE to their peers, their records written and queued for their
// listeners, what these do not take kept in the spool), the recordings they
// closed are on disk, every queued table row is written and the
// configuration saved. The signal handler only notes
// the signal and wakes the main loop through a pipe; the work is done by the
// main loop, with ctrl_run_mutex held.

// Installs the handlers of SIGTERM and SIGINT. Start-up calls it before the
// tables are loaded: a stop asked for during start-up is served by the main
// loop's first pass.
void install_stop_signals();
// The signal mask for the main loop's wait (ppoll): the stop signals are
// blocked everywhere else from install_stop_signals on.
sigset_t const* stop_wait_mask();
// The read end of the handler's pipe, for the main loop to poll; -1 before
// install_stop_signals.
int stop_descriptor();
// A stop signal has arrived.
bool stop_requested();
// Ends the calls, writes every queued row, saves the configuration and the
// log, and ends the process: exit code 0, or 1 when rows could not be written. The caller
// holds ctrl_run_mutex and never gets it back, so nothing changes a table
// after the last write.
[[noreturn]] void orderly_stop();
