#pragma once
// Syslog: every log entry also goes, when a server is set, as one BSD-style
// datagram to UDP port 514 of that server; a few security-relevant events go
// to the local system log under the identity "PBX".

#include <ctime>

#include "foundation/str.h"
#include "runtime/udp.h"

extern char const* const syslog_months[12];

class syslog_client {
public:
    void init_syslog(str const& address);
    void set_host_name();
    str get_host_name() const { return host_name; }
    static int get_pri_value(int facility, int level);
    static str get_timestamp(tm* t);
    void send_syslog(int level, str const& text, str const& attachment, tm* t);
    // The socket the datagrams leave from (for tests and diagnostics).
    udp const& get_socket() const { return socket; }

private:
    bool enabled = false;
    udp socket;
    str host_name;
};

// Used by the logging thread under log_mutex.
extern syslog_client& sl_client; // never destroyed: the logging thread may outlive exit

// Reconfigures sl_client under log_mutex, so that no datagram is built from a
// half-changed client.
void set_syslog_server_ip(str const& address);

// The local system log. This system writes it itself, as datagrams on the
// local log socket (when there is none, messages are dropped, as the C
// library does): facility daemon, ident "PBX" with the process id.
void init_syslog();
void send_syslog(str const& text);
// Where the local log socket is; tests point it at a sink of their own.
extern str local_syslog_path;
