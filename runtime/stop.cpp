#include "runtime/stop.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "bus/queue.h"
#include "callcontrol/teardown.h"
#include "db/config.h"
#include "db/db.h"
#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "foundation/timestamp.h"
#include "media/audiofile.h"
#include "mgmt/cdr_delivery.h"

namespace {

volatile sig_atomic_t stop_signal = 0;
int stop_pipe[2] = {-1, -1};
sigset_t main_loop_mask; // the main thread's, with the stop signals let in

// Only what is safe in a handler: a flag and a write to a non-blocking pipe
// (a full pipe already wakes the loop).
void on_stop_signal(int sig)
{
    int const saved = errno;
    stop_signal = sig;
    if (stop_pipe[1] >= 0) {
        char const c = 's';
        (void)!::write(stop_pipe[1], &c, 1);
    }
    errno = saved;
}

} // namespace

void install_stop_signals()
{
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        stop_pipe[0] = stop_pipe[1] = -1;
    struct sigaction a {};
    a.sa_handler = on_stop_signal;
    sigemptyset(&a.sa_mask);
    // Other threads' blocking calls go on; the main loop's poll returns
    // either way (poll is never restarted), and the pipe is in its set.
    a.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &a, nullptr);
    sigaction(SIGINT, &a, nullptr);
    // Blocked here, in the main thread, before any other thread starts:
    // every thread inherits the block, and the signals come in only while
    // the main loop waits, which is the one place that acts on them. A
    // signal taken by another thread could leave the loop asleep.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &main_loop_mask);
    sigdelset(&main_loop_mask, SIGTERM);
    sigdelset(&main_loop_mask, SIGINT);
}

sigset_t const* stop_wait_mask() { return &main_loop_mask; }

int stop_descriptor() { return stop_pipe[0]; }

bool stop_requested() { return stop_signal != 0; }

namespace {

// The SIP-server half has handled every message posted to it so far (the
// hang-ups of the calls, and with them their BYEs), or the time is up.
void wait_for_sip_half(int ms)
{
    unsigned long const posted = srv_messages_posted.load();
    for (int waited = 0; srv_messages_handled.load() < posted && waited < ms; waited += 5)
        sleep_ms(5);
}

} // namespace

void orderly_stop()
{
    log_msg(log_group::general, 1,
        str::sprintf("Stopping on signal %d with %d table rows to write", str::arg_int(int(stop_signal)),
            str::arg_int(tables_unwritten())));
    // The calls end as calls end: their peers get a BYE, and their records
    // are written and sent before anything is saved.
    int const calls = end_all_calls();
    if (calls > 0)
        wait_for_sip_half(2000);
    // The recordings those calls closed reach the disk whole.
    if (!audio_drain(3000))
        log_msg(log_group::general, 0, str("Stopped with recordings not finished"));
    if (!cdr_delivery_finish(1000))
        log_msg(log_group::general, 0, str("Stopped with call records not kept"));
    // A write that failed may go through a moment later (space freed, say);
    // the stop is still over within a few seconds.
    bool saved = flush_tables();
    for (int attempt = 0; !saved && attempt < 4; attempt++) {
        sleep_ms(500);
        saved = flush_tables();
    }
    save_config();
    if (!saved)
        log_msg(log_group::general, 0,
            str::sprintf("Stopped with %d table rows not written", str::arg_int(tables_unwritten())));
    log_msg(log_group::general, 1, str("Stopped"));
    send_syslog(str("Stopped"));
    drain_log_queue();
    // No exit handlers and no static destructors: the other threads still
    // run, and everything that must last is on disk.
    _exit(saved ? 0 : 1);
}
