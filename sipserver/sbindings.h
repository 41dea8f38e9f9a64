#pragma once
// The SIP listen ports and the identity under which peers reach the system
// on each of them. Guarded by srv_run_mutex.

#include <map>

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "runtime/udp.h"
#include "sipserver/transport_type.h"

// SIP UDP sockets by interface name: "udp:" and a number that is never reused.
extern std::map<str, udp> sip_udp_ports;

// The local address (4 or 16 bytes) and port under which a peer at `peer`
// reaches the system through `interface`. Never fails: with nothing known it
// is the local address toward the peer and port 0.
ip_port sip_identity(str const& interface, transport_type const& transport, str const& peer);

// The interface name of the first SIP UDP socket of the peer's IP version;
// empty when there is none.
str get_default_udp_binding(str const& peer);
