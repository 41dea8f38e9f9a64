#pragma once
// Syslog: every log entry also goes, when a server is set, as one BSD-style
// datagram to UDP port 514 of that server. The log reaches this client
// through its hook log_remote_syslog, which set_syslog_server_ip installs.

#include <ctime>

#include "foundation/str.h"
#include "foundation/syslog_client.h"
#include "runtime/udp.h"

class syslog_client {
public:
    void init_syslog(str const& address);
    void set_host_name();
    str get_host_name() const { return host_name; }
    static int get_pri_value(int facility, int level);
    static str get_timestamp(tm* t) { return syslog_timestamp(t); }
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
// half-changed client, and installs the log's hook to it.
void set_syslog_server_ip(str const& address);
