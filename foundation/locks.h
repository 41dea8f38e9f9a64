#pragma once
// The big locks of the two halves of the process: every thread of a half
// holds its half's lock while it runs logic of that half.

#include "foundation/mutex.h"

// Both are never destroyed: threads hold them while exit() runs the static
// destructors.

// The call-control lock: held by every thread of the call-control half while
// it runs exchange logic, and so around every use of a table.
extern mutex& ctrl_run_mutex;
// The SIP-server lock: transactions, registrations, SIP sockets and
// connections.
extern mutex& srv_run_mutex;
