#pragma once
// What the rest of the system reads of the call legs' media set-up.

#include "foundation/str.h"

// The raw IPv4 (4 bytes) and IPv6 (16 bytes) addresses the RTP ports bind to,
// from port_bind4 and port_bind6; all zero bytes for the any address. Empty
// until the first call leg allocates its ports.
inline str rtp_binding4;
inline str rtp_binding6;
