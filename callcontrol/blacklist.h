#pragma once
// The call-control end of BlackListAdr: a source that the SIP server blocked
// after failed authentications is reported to the administrator, kept in
// the `accesslist` table with the moment of the block, and released again
// after the setting blacklist_expires.

#include "foundation/str.h"
#include "foundation/timestamp.h"

// The message's element body: Adr, State and Reason. A cleared source
// (State "false") changes nothing. Runs under ctrl_run_mutex on the control
// timer thread.
void blacklist_report(str const& body);

// Releases every access-list entry whose block began more than
// blacklist_expires seconds before now: out of the source filter and out of
// the table, each with a log line. Entries without a moment are the
// administrator's and never expire. The seconds until the next entry is due,
// -1 when none is waiting. Under ctrl_run_mutex.
int blacklist_expire(atimestamp const& now);

// The administrator lifts the block of an `accesslist` row before its time:
// out of the source filter and out of the table, with a log line. False when
// there is no such row. Under ctrl_run_mutex.
bool blacklist_lift(int row);

// The administrator's own entries of the access list, straight into the
// SIP server's source filter (address packed, 4 or 16 bytes). Nothing
// before start-up hands the filter in.
void access_filter_add(str const& address, int prefix, bool allow);
void access_filter_sub(str const& address, int prefix);

// Installs the handler on the bus and arms the release of the blocks the
// table holds from an earlier run; once, at start-up. The source filter is
// the SIP server's, below the bus: start-up hands its two entries in.
void install_blacklist(
    void (*filter_add)(str const& address, int prefix, bool allow), void (*filter_sub)(str const& address, int prefix));
