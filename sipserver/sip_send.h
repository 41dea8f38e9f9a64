#pragma once
// What the SIP-server half sends on its own sockets.

#include "foundation/str.h"

// Sends a DNS query to the server (4 or 16 raw bytes) at port: on dns_port6
// for an IPv6 server, on dns_port4 otherwise. The resolver calls it holding
// its lock, so sends on the two sockets never interleave. False when the
// socket of that family is not open or the send failed.
bool dns_send_proc(str const& server, str const& datagram, int port = 53);
