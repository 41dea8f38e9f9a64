#pragma once
// The running daemon: the long-lived threads of both halves, the control
// timer thread with its keep-alive tick, and the main loop that serves the
// SNMP, SNTP and TFTP sockets, accepts the web connections and polls those
// that wait for their peers; connection threads serve them in turns.
//
// Everything here that touches the tables, the listener lists or the
// counters below runs with ctrl_run_mutex held; each thread gives the lock up
// only around its blocking wait.

#include <pthread.h>

#include "foundation/timestamp.h"
#include "runtime/bindings.h"

// Connection threads running; raised when a thread is created and lowered
// when it ends. Under ctrl_run_mutex.
extern int num_http_threads;
// Limit on num_http_threads: setting http_threads, read once by run_server.
// It bounds the connections served at once, not those open: a connection
// waiting for its peer holds no thread.
extern int max_http_threads;
// Least time between two web connections of one source address that are
// read, in ms: 1000 / http_rate, or 0 (no pacing) when http_rate is 0 or
// less. Read once by run_server.
extern int http_wait;
extern pthread_t soap_thread;  // the control timer thread
extern pthread_t audio_thread; // the audio-file thread

// Starts the threads, opens the service ports and becomes the main loop.
[[noreturn]] void run_server();
// Leaves single-thread mode (locks take effect from here), starts the table
// writer and creates the nine long-lived threads.
void start_threads();
// Binds the calling thread to the CPUs of setting affinity_mask (CPU 0 when
// the setting is not a number).
void process_affinity();

// Thread entries; none returns.
void* qthread_rtp_func(void*);
void* qthread_sip_sockets(void*);
void* qthread_sip_timer(void*);
void* cthread_func(void*);
void* email_loop(void*);
void* web_loop(void*);
void* midnight_loop(void*);
void* logging_loop(void*);

// Accepts the listener's pending connection, if it still has one, and hands
// it to a connection thread (or, paced, parks it until its turn). The
// caller holds ctrl_run_mutex; the listener is non-blocking, so nothing
// here waits. 0, -1 when the connection was closed at once (a black-listed
// source, one that holds its share of connections already, or one the web
// has no room for while none is idle), or the
// errno of a failed accept (EAGAIN when no connection was pending any
// more).
int fork_http(tcp_tls_socket& listener);
// TLS handshakes one source address may have under way at once: a slow
// ClientHello costs its sender a place, never everybody's.
constexpr int http_handshakes_per_source = 4;
// What one source address holds of the web, directory and CSTA ports: its
// connections and, of those, the TLS handshakes not finished. Under
// ctrl_run_mutex.
struct web_source_use {
    int connections = 0;
    int handshakes = 0;
    // When its next new connection may be read (pacing).
    rtimestamp next_turn;
};
// Takes a place for a new connection of the source (a TLS one also a
// handshake place); false, with nothing taken, when it holds its share
// already: `limit` connections, or http_handshakes_per_source handshakes.
bool web_source_take(str const& source, bool tls, int limit);
// Gives back a handshake place (the handshake ended), or the connection's
// place with its handshake place when that is still held.
void web_source_handshake_done(str const& source);
void web_source_release(str const& source, bool handshaking);
// How long, in ms, a connection of the source just taken waits before it
// is read: one source's connections are read no faster than one per
// `pace_ms` (http_wait), while other sources' are not held up by them.
int web_source_pace(str const& source, rtimestamp const& now, int pace_ms);
// The source's current use, for the tests.
web_source_use web_source_of(str const& source);
// Body of one connection thread: takes turns of the web connections whose
// wait ended (a connection waiting for its peer is parked with the main
// loop's poller and holds no thread) until none has come for a while,
// then ends.
void* http_thread_func(void*);

// The call-control half's periodic tick: service flags, statistics, wake-up
// calls, central-office lines. Runs on http_thread_queue and re-arms itself
// for the next quarter minute.
void keep_alive_timer();
// For call-control code that runs long: gives ctrl_run_mutex up for ms
// milliseconds. The caller holds the lock.
void yield_thread(int ms);
bool valid_socket(int descriptor);
int http_thread_size();

// The pieces of the main loop's and the connection threads' decisions, apart
// so that they can be checked on their own.

// The stack of a connection thread in bytes, from setting thread_stack_size
// (1 to 10 MiB, else 4).
long http_thread_stack_size();
// The value to report after an empty pass of the main loop raised its count
// from `before`; 0 when nothing is reported.
unsigned int empty_pass_report(unsigned int before);

// How long a web connection may wait for its peer, in ms: the
// idle time, cut short by a deadline (a request's, a handshake's, the end of
// a pause; empty: none). 0 once the deadline has come.
int http_connection_wait(int idle_ms, rtimestamp const& deadline, rtimestamp const& now);
// How long a listener is left alone after the process ran out of
// descriptors: accepting again at once would only fail again.
constexpr int http_accept_pause_ms = 500;
// Descriptors kept for everything but web connections (SIP over TCP and
// TLS, files, mail, call records) at the least; a quarter of the limit
// where that is more.
constexpr long web_descriptor_reserve = 256;
// The most web, directory and CSTA connections open at once for a process
// that may open `descriptors`. A connection beyond it takes the place of
// the one idle longest, or is refused at once when none is idle.
int web_connection_bound(long descriptors);
// Raises the soft limit of open descriptors to the hard one; the limit
// then.
long raise_descriptor_limit();
// How many connection threads run before a thread leaving the poller no
// longer starts another: two for each of the `cpus` the process may use, at
// least four, within `max_threads` (the setting http_threads).
int connection_pool_threads(int max_threads, int cpus);
// Whether a failed accept means the process or the system has no descriptor
// (or buffer) left for the connection, rather than that none was pending.
bool accept_out_of_resources(int error);
