#pragma once
// The SIP listen ports and the identity under which peers reach the system
// on each of them. Guarded by srv_run_mutex.

#include <map>
#include <mutex>
#include <vector>

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "runtime/bindings.h"
#include "runtime/udp.h"
#include "sipserver/transport_type.h"

// SIP UDP sockets by interface name: "udp:" and a number that is never reused.
extern std::map<str, udp> sip_udp_ports;
// SIP TCP and TLS listeners by a decimal number that is never reused; the
// listener's tls flag tells them apart.
extern std::map<str, tcp_tls_socket> sip_tcp_ports;
// Grows by one whenever sip_set_port rebuilt the maps: the socket loop then
// watches the new sockets.
extern int sip_ports_generation;
// Held, inside srv_run_mutex, while sip_set_port closes the SIP UDP sockets
// and moves the generation on. The socket loop takes it alone while it reads
// datagrams without srv_run_mutex: a socket is not closed under the read, nor
// its number handed to another socket.
extern std::mutex sip_udp_read_mutex;
// The receive buffer asked for each SIP UDP socket, in bytes.
constexpr int sip_udp_receive_buffer = 4 << 20;

// Applies ip_sip_udp_port, ip_sip_tcp_port and ip_sip_tls_port when one of
// them changed since the last call: every SIP port and listener is closed
// and opened again under new names. A port that cannot be opened ends the
// process (check_ports set) only at the first call, during start-up; later
// it is logged at level 0 and the other ports stay open. From its first call
// on, a changed port setting calls it again. The caller holds srv_run_mutex.
void sip_set_port();
// The ports that sip_set_port could not open after the start-up, each as
// "Could not open TCP port 5061 for SIP over TLS: Address already in use",
// since the last call: for the form whose change opened them to say so.
std::vector<str> take_sip_port_failures();
// The same as one text for a page: each port once (IPv4 and IPv6 alike),
// joined by "; "; empty when none failed.
str take_sip_port_failures_text();
// Readable after sip_set_port rebuilt the maps, so that the socket loop,
// which may be waiting, watches the new sockets; cleared by the loop.
int sip_ports_wakeup_fd();
void sip_ports_wakeup_clear();

// The local address (4 or 16 bytes) and port under which a peer at `peer`
// reaches the system through `interface`. Never fails: with nothing known it
// is the local address toward the peer and port 0.
ip_port sip_identity(str const& interface, transport_type const& transport, str const& peer);

// The interface name of the first SIP UDP socket of the peer's IP version;
// empty when there is none.
str get_default_udp_binding(str const& peer);
