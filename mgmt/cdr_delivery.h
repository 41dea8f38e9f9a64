#pragma once
// Call records for the network listeners of the CDR destinations: a SOAP
// document POSTed to an HTTP or HTTPS server, a line sent to a TCP listener.
// A record stays queued until its listener took it: in order, in a queue of
// that listener's own (bounded, so that a listener that is away loses only
// its own records, counted and told once for each time its queue was full),
// retried with a back-off that doubles from setting cdr_retry_interval, and
// kept in the spool file "cdr_spool.txt" of the working directory while any
// wait, whatever the state of its listener (away, or connected and taking
// nothing), so that a stop or a crash loses none; the spool is a journal, so
// that a record costs the disk about its own size whatever waits beside it.
// Each listener has a thread of its own, so that one slow or away holds
// back no other; a record that keeps failing is given up after a bound,
// logged and counted, and so are the records of a listener that no
// destination list names any more, whose thread then ends. A TCP listener
// gets each line at least once and at most twice, in a stream on one
// connection kept for it: a line is taken once the collector's system
// acknowledged it, and goes once more should the collector then reset the
// connection with it perhaps unread (see line_connection), or the daemon
// be killed before the collector showed it read it. A collector that takes
// no byte for a minute counts as away: its connection is made anew.

#include "foundation/str.h"

// Any thread: queues a record. `url` is the HTTP(S) destination, `address`
// the "host:port" of a TCP listener; `line` ends with CR LF.
void cdr_delivery_http(str const& url, str const& document, str const& headers);
void cdr_delivery_tcp(str const& address, str const& line);

// Start-up, before the thread runs: the records a spool file kept. A file
// that cannot be read whole is copied aside first.
void cdr_delivery_load();
// The sender thread's body; never returns.
[[noreturn]] void run_cdr_delivery();
// A stop: waits at most `ms` for the queue to empty, then writes what is
// left into the spool (or removes a spool with nothing left). True when
// nothing is lost.
bool cdr_delivery_finish(int ms);

// Records given up since the start.
int cdr_delivery_given_up();
// Records waiting.
int cdr_delivery_size();
