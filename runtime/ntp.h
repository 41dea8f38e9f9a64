#pragma once
// Wall-clock time and the SNTP server. The two clock readers are the
// process's one source of wall-clock time: everything that needs the date or
// the time of day asks them, so the clock can be set from one place.

// The clock readers themselves sit in the foundation (foundation/timestamp.h),
// which every layer may read.
#include "foundation/timestamp.h"

class udp;
class str;
struct ip_port;

// The SNTP server's sockets, unbound until ntp_start; the main loop reads
// them and hands every non-empty datagram to ntp_server.
extern udp ntp_server4;
extern udp ntp_server6;

// Binds both sockets to the port of setting ip_ntp_port, one per IP family in
// use; a setting that is not a number (the empty default) leaves the server
// off. Read once: a later change takes effect at the next start.
void ntp_start();
// Answers one client request at once with the wall-clock time. Stateless;
// runs on the main loop under ctrl_run_mutex.
void ntp_server(str const& request, ip_port const& from);
