#pragma once
// SIP stream connections: one TCP (or TLS) connection carrying SIP messages
// and, on the same byte stream, blank-line keep-alives, STUN messages and
// tunnel frames. The object owns the receive buffer, cuts the stream into
// those units and hands each SIP message to process_pdu.
//
// Everything here runs under srv_run_mutex: the serving thread holds it
// around reading and on_input, other threads send on a connection only after
// finding it in sip_connections under the same lock.

#include <set>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_text.h"
#include "runtime/tcp.h"
#include "runtime/tunnel.h"
#include "security/tls.h"

class sip_connection {
public:
    // The most bytes a connection buffers; a longer unit can never be cut.
    static constexpr int max_input = 65536;

    // Live objects, copies included; changed under srv_run_mutex or before
    // the object is shared.
    static int objects;

    // The key in sip_connections: the readable peer address.
    str interface_name;
    // Received bytes (after TLS) not consumed yet.
    str input;
    bool use_tls = false;
    // The TLS engine of a TLS connection: server role when accepted, client
    // role otherwise. Data handed to send waits in it until the handshake
    // is complete, so nothing goes out before the peer was verified.
    tls engine;
    tcp::connection connection;
    bool accepted;
    int idle_timeout = 8; // seconds; only ever raised
    std::set<str> registration_keys;
    rtimestamp last_activity;
    // 1: blank-line keep-alives are echoed (RFC 5626 outbound).
    int keep_alive_mode = 0;
    // A peer the administrator named: a trunk's (its registration came
    // back over it, or its provider's address sent a request over it) or a
    // tunnel relay's (frames were taken from it, carrying other phones'
    // traffic). Like a phone's live binding, that keeps it when room runs
    // out.
    bool named_peer = false;
    // The account the last authenticated request over it spoke for
    // ("user@realm"); empty when none did. A connection with no binding
    // counts against its account's holdings as well as its address's.
    str account;
    // When it was filed. Until its first request is heard, or for a short
    // while (its handshake's and first request's time), it gives way after
    // the others of parties that hold as many.
    rtimestamp admitted;
    // A SIP message or tunnel frame was consumed from it.
    bool heard_request = false;
    // Chosen to give way to a new connection: its thread ends it at its
    // next wake-up, and it no longer counts against the bound.
    bool giving_way = false;

    sip_connection(tcp::connection const& connection, bool accepted);
    sip_connection(sip_connection const& o);
    sip_connection& operator=(sip_connection const& o);
    ~sip_connection();

    // Appends the bytes and consumes every complete unit, in stream order.
    // False when the stream can no longer be framed (a malformed header, a
    // unit longer than max_input, a tunnel frame shorter than its header):
    // the caller closes the connection.
    bool on_input(str const& data);
    // Through the TLS engine on a TLS connection.
    void send(str const& data);
    // Writes now what the socket takes; the rest waits in the queue.
    bool send_raw(str const& data);
    // Queues without writing: the first request on a connection still being
    // opened.
    void append_raw(str const& data);
    // One STUN message cut from the stream.
    void on_stun(str const& message);

private:
    // Where the framing of `input` stands: a message that arrives in small
    // pieces is not searched again from its start.
    utils::packet_scanner scan;
};

// Delivers one tunnelled message as coming from the interface "t:" + name.
// `peer` and `outer_tls` describe the connection the frame came on: frames
// are taken only from a peer named in tunnel_peers, the claimed source must
// pass the black list, and the claimed transport is never taken as stronger
// than the connection's own. False when the frame was not taken for the
// peer it came from.
bool process_tunnel(str const& name, tunnel_packet const& frame, ip_port const& peer, bool outer_tls);
// The address is named in the tunnel_peers setting.
bool is_tunnel_peer(str const& address);

int sip_connection_objects();

// The SIP server, above the transport, takes every message a stream
// connection or tunnel frame carries (sipserver/sip.h process_pdu); it
// installs this when it starts. Unset, the message is dropped.
extern void (*stream_process_pdu)(str const& interface, str const& packet, ip_port const& source, str const& transport);
