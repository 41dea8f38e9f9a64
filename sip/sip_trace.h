#pragma once
// The SIP packet trace: every packet the transport receives or sends passes
// here. A call leg's packet goes to the leg's own trace; any other enters the
// general log (group 1, level 5) when its class is switched on in the
// settings or the remote host is on the watch list. SRTP keys never reach a
// trace or the log.

#include "foundation/str.h"
#include "sip/sip_message.h"
// Slots of the call_ports array; a message's call_port indexes it.
constexpr int call_port_count = 512;

// The call legs above install this hook at start. Keeps a packet with the leg in that slot (its own trace, shown with its
// call) and writes it to the general log when the leg's rules say so
// (trace_dialog_packet). False when no leg holds the slot; the trace then
// logs the packet itself under the same rules. The packet arrives with its
// SRTP keys already removed.
inline bool (*call_port_add_log)(int port, str const& packet, str const& direction, str const& address) = nullptr;

// address: transport ":" address ":" port, an IPv6 address in brackets, as
// utils::readable_ip writes it; direction: "Rx" or "Tx"; packet: the whole
// packet text.
void add_trace(sip_message const& message, str const& address, str const& direction, str const& packet);
// The same for a packet known by its call leg slot (-1 for none) and CSeq
// method alone.
void add_trace(int call_port, str const& cseq_method, str const& address, str const& direction, str const& packet);

// True when the host of address (the transport dropped, the port ignored)
// equals the host of an entry of the log_sip_watchlist setting.
bool is_on_watchlist(str const& address);

// The packet with the key of every "a=crypto" line replaced by
// crypto_key_placeholder; lifetime, MKI and session parameters stay. The
// packet itself (no copy) when it holds no key. Anything that logs or keeps
// packet text calls this first.
str redact_crypto_keys(str const& packet);
extern str const crypto_key_placeholder;
// The packet with the credentials of every Authorization and
// Proxy-Authorization header (all after the scheme word) replaced by
// crypto_key_placeholder, and its SRTP keys removed as above: what a trace
// or the log may keep. The packet itself when there is nothing to hide.
str redact_packet(str const& packet);

// The general-log half of a call leg's trace: logs the packet, keys removed,
// when log_sip_dialog is not "false" or the address is watched.
void trace_dialog_packet(str const& packet, str const& direction, str const& address);
