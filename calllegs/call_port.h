#pragma once
// The call legs' side of the SIP packet trace. Header-only until the call
// legs exist: the foundation must not link them, so they reach the trace
// only through the hook below, which they install when they start.

#include "foundation/str.h"

// Slots of the call_ports array; a message's call_port indexes it.
constexpr int call_port_count = 512;

// Keeps a packet with the leg in that slot (its own trace, shown with its
// call) and writes it to the general log when the leg's rules say so
// (trace_dialog_packet). False when no leg holds the slot; the trace then
// logs the packet itself under the same rules. The packet arrives with its
// SRTP keys already removed.
inline bool (*call_port_add_log)(int port, str const& packet, str const& direction, str const& address) = nullptr;
