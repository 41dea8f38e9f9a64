#pragma once
// The call legs' side of the SIP packet trace. Header-only until the call
// legs exist: the foundation must not link them, so they reach the trace
// only through the hook below, which they install when they start.

#include <map>

#include "foundation/str.h"

// Slots of the call_ports array; a message's call_port indexes it.
constexpr int call_port_count = 512;

// Keeps a packet with the leg in that slot (its own trace, shown with its
// call) and writes it to the general log when the leg's rules say so
// (trace_dialog_packet). False when no leg holds the slot; the trace then
// logs the packet itself under the same rules. The packet arrives with its
// SRTP keys already removed.
inline bool (*call_port_add_log)(int port, str const& packet, str const& direction, str const& address) = nullptr;

// Call-ID to slot; several legs may share a Call-ID (a forked call). Under
// srv_run_mutex.
extern std::multimap<str, int> call_port_map;

// The dialog tags of the leg in each slot: ours and the peer's. Empty while
// the slot is free.
struct call_port_tags {
    str local_tag;
    str remote_tag;
};
extern call_port_tags call_port_dialog[call_port_count];

// Among the slots under the Call-ID, the first whose local tag equals a
// non-empty `local_tag`, else the first whose remote tag equals a non-empty
// `remote_tag`; -1 when none. The caller holds srv_run_mutex.
int find_port(str const& call_id, str const& local_tag, str const& remote_tag);
