#pragma once
// The system's own addresses that the writer's placeholders ("{x-pre-adr}",
// "{x-pre-adrs}", "{x-pre-http}", ...) stand for. They belong to the layers
// above the messages: the SIP server installs its lookups when it starts, and
// the call legs set the RTP bindings.

#include "foundation/str.h"
#include "foundation/transport_type.h"
#include "foundation/utils_ip.h"

// The raw IPv4 (4 bytes) and IPv6 (16 bytes) addresses the RTP ports bind to,
// from port_bind4 and port_bind6; all zero bytes for the any address. Empty
// until the first call leg allocates its ports.
inline str rtp_binding4;
inline str rtp_binding6;

struct local_address_services {
    // The SIP address and port the system is reached at from a peer, over a
    // transport, on an interface (sipserver/sbindings.h sip_identity).
    ip_port (*sip_identity)(str const& interface, transport_type const& transport, str const& peer) = nullptr;
    // "host:port" of the web server as a remote peer reaches it
    // (runtime/bindings.h http_identity).
    str (*http_identity)(str const& remote, bool tls) = nullptr;
};
// Unset entries read as the empty address.
inline local_address_services local_addresses;
