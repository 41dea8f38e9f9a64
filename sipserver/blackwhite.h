#pragma once
// The SIP source filter: address prefixes allowed or blocked. Its own lock.

#include "foundation/str.h"

// Enters the first `prefix` bits of a raw address (4 or 16 bytes) with the
// allow flag. Only the lengths 32, 30, 29, 28, 27, 26, 25, 24, 16, 8 and 0
// (IPv4) and 128, 64 and 0 (IPv6) are taken.
void bw_add_source(str const& address, int prefix, bool allow);
// True when the raw address is allowed or not listed: the longest listed
// prefix decides. False for a blocked address and any other length.
bool bw_valid_source(str const& address);
// Empties the filter.
void bw_clear();
