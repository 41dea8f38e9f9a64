#pragma once
// The SIP source filter: address prefixes allowed or blocked. Its own lock.

#include "foundation/str.h"
#include "foundation/timestamp.h"

// Enters the first `prefix` bits of a raw address (4 or 16 bytes) with the
// allow flag. Only the lengths 32, 30, 29, 28, 27, 26, 25, 24, 16, 8 and 0
// (IPv4) and 128, 64 and 0 (IPv6) are taken.
void bw_add_source(str const& address, int prefix, bool allow);
// True when the raw address is allowed or not listed: the longest listed
// prefix decides. False for a blocked address and any other length.
bool bw_valid_source(str const& address);
// True only when the longest listed prefix of the raw address allows it:
// a network the administrator named, not merely one nobody blocked.
bool bw_listed_allowed(str const& address);
// Removes the entry of that prefix of the address.
void bw_sub_source(str const& address, int prefix);
// Empties the filter and the failure records.
void bw_clear();

// One authentication of a source against an account. A failure counts
// toward blocking the source: blacklist_attempts failures within the window
// (the longer of blacklist_window seconds and blacklist_period ms) block it,
// whatever accounts they tried. A success of an account forgets only the
// failures against that account; one without an account changes nothing.
// Blocking, and forgetting every failure of a source, are reported with
// BlackListAdr. A source with an allowed entry at any prefix length is never
// counted. A zero time expires nothing.
void authentication_result(
    rtimestamp const& time, str const& address, bool success, str const& user, str const& reason);
// How many more failures the source may have before it is blocked: 0 when
// it is blocked, INT_MAX when an allowed entry exempts it.
int authentication_failures_left(rtimestamp const& time, str const& address);
// BlackListAdr: the address text, blocked or cleared, and the reason.
void soap_blacklist_adr(str const& address, bool state, str const& reason);

int authentication_failures_size();
int authentication_list_size();
