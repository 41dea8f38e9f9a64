#pragma once
// Syslog: a few security-relevant events go to the local system log under
// the identity "PBX"; the remote client (runtime/syslog_client.h) sends every
// log entry to a syslog server, through the hook log_remote_syslog.

#include <ctime>

#include "foundation/str.h"

extern char const* const syslog_months[12];

// "Mmm dd hh:mm:ss", the time stamp of a BSD-style syslog line.
str syslog_timestamp(tm* t);

// The local system log. This system writes it itself, as datagrams on the
// local log socket (when there is none, messages are dropped, as the C
// library does): facility daemon, ident "PBX" with the process id.
void init_syslog();
void send_syslog(str const& text);
// Where the local log socket is; tests point it at a sink of their own.
extern str local_syslog_path;
