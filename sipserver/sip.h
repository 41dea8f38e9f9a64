#pragma once
// The SIP server's entry for received messages, its send path, and the SIP
// stream connections it serves. Everything here runs under srv_run_mutex.

#include <atomic>
#include <map>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "foundation/utils_ip.h"
#include "runtime/connections.h"
#include "runtime/bindings.h"
#include "runtime/tcp.h"
#include "sip/sip_uri.h"
#include "sipserver/transport_type.h"

class sip_message;

// The stream connections by their interface name (the readable peer
// address), and the serving threads by number with the name they serve.
extern std::map<str, sip_connection> sip_connections;
extern std::map<int, str> sip_threads;
// Taken, incremented, by every new connection thread; never reset.
extern int sip_thread_number;
// The caller holds srv_run_mutex.
int sip_connections_size();
// Takes srv_run_mutex itself.
int sip_thread_size();

// Messages received (past the black list and the parser) and sent; read by
// the status reports without the lock.
extern std::atomic<unsigned> sip_receive;
extern std::atomic<unsigned> sip_transmit;

// One received message. `interface` names where it came from (a SIP UDP
// socket, a connection name, or "t:" and a connection name), `transport` is
// "udp", "tcp" or "tls". Texts under 5 bytes and black-listed sources are
// dropped; a malformed message (see sip_message::malformed; on a stream, one
// without Content-Length too) goes no further: a request with a Via is
// answered 400 or 505, anything else is dropped; keep-alive NOTIFYs over UDP
// and PINGs are answered 200 "Keep Alive"; a request then meets
// check_request, which may answer it; every other message goes to
// process_pdu_hook.
void process_pdu(str const& interface, str const& packet, ip_port const& source, str const& transport);

// process_pdu in two steps, so that a receiving thread parses without the
// lock. parse_pdu touches no state of the SIP server (the black list has a
// lock of its own): it drops short texts and black-listed sources (false)
// and otherwise fills message from packet, malformed included. handle_pdu
// does the rest with the same packet; the caller holds srv_run_mutex.
bool parse_pdu(sip_message& message, str const& interface, str const& packet, ip_port const& source,
    str const& transport);
void handle_pdu(sip_message& message, str const& packet);

// Where process_pdu hands every message it does not answer itself, with its
// source, transport, interface, leg and received address filled, in place of
// travel_forward and travel_backward: for tests of the entry alone.
extern void (*process_pdu_hook)(sip_message& message);

// Marks the top Via of a received request with the source: an rport
// parameter gets its value, and received= (also kept in request.received)
// is added when the host differs.
void add_via_received(sip_message& request, ip_port const& source);

// The Contact URI under which the system is reached on an interface; its
// host and port are the placeholders the serializer fills. Only the scheme
// when the interface is unknown.
sip_uri sip_get_contact(str const& interface);

// Writes SIP text on the SIP UDP socket or stream connection named by
// `interface`. A "t:" name wraps the text in a tunnel frame for the
// destination and sends it on the connection named by the rest. The
// transport matters only for the frame.
void send_on_interface(
    str const& interface, ip_port const& destination, str const& data, transport_type const& transport);

// Files a connection in sip_connections under its readable peer address,
// with TOS and linger set; empty when it has no socket or the name is taken.
// The caller holds srv_run_mutex (the accepting socket thread and the send
// path do already).
str file_sip_connection(tcp::connection const& connection, bool accepted, bool use_tls, str const& tls_domain = str());
// A trunk's registration came back, or its provider's address sent a
// request, on the interface: its stream connection (the outer one of a
// tunnel) is the trunk's, and is kept when room runs out. The caller holds
// srv_run_mutex.
void mark_trunk_connection(str const& interface);
// A request on the interface passed the account's credentials: its stream
// connection (the outer one of a tunnel) counts against the account's
// holdings when room runs out. One request proves no connection: only a
// live binding keeps one. The caller holds srv_run_mutex.
void note_connection_account(str const& interface, str const& account);
// The idle time of a new stream connection in seconds: setting
// sip_idle_timeout, 8 when not a positive number.
int sip_idle_timeout();
// Milliseconds until a connection idle for `idle_seconds` since its last
// complete unit times out; 0 once it has.
int connection_time_left(int idle_seconds, rtimestamp const& last_activity, rtimestamp const& now);
// Serves a filed connection until it closes, in the calling thread, under a
// thread number of its own. Waits with srv_run_mutex released, which the
// caller must therefore not hold; removes the connection's registrations and
// its entries at the end.
void sip_tcp_loop(str const& name);

// Accepts one pending connection on the listener and admits it: its thread
// starts now, or when its source's turn comes (accepts are paced per source
// address), or it is closed when its source holds too many. False when no
// connection was pending. The caller holds srv_run_mutex.
bool fork_sip_tcp(tcp_tls_socket& listener);
// Files an accepted connection and starts its thread. The caller holds
// srv_run_mutex, which is given up while the thread is made.
void start_sip_connection(tcp::connection c, bool tls);
// Starts a detached thread serving the connection that sip_threads names
// under the number. The caller holds srv_run_mutex, which is given up while
// the thread is made; when it cannot be made, the entries go.
void run_sip_connection(int thread_number);
