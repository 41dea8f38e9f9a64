#pragma once
// What the SIP-server half sends on its own sockets.

#include "foundation/str.h"

// Sends a DNS query to the server (4 or 16 raw bytes) at port: on dns_port6
// for an IPv6 server, on dns_port4 otherwise. The resolver calls it holding
// its lock, so sends on the two sockets never interleave. False when the
// socket of that family is not open or the send failed.
bool dns_send_proc(str const& server, str const& datagram, int port = 53);

class sip_message;

// The value of a parameter of one Via value (the text after its first ";",
// ";"-separated), matched ignoring case, stripped and unquoted; empty when
// absent.
str get_via_parameter(str const& via, str const& name);

// Sends a message the SIP-server half made or a leg made. A response goes
// back where its top Via says (received and rport before the sent-by), on
// the interface it names. Requests wait for the transaction layer: until it
// is built they are logged and not sent.
void send_packet(sip_message& message);
