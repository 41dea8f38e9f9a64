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

// Installs the handler on the bus and arms the release of the blocks the
// table holds from an earlier run; once, at start-up.
void install_blacklist();
