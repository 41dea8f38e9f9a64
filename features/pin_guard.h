#pragma once
// Wrong PINs counted per account, whatever the source. A caller through a
// trunk has no address of its own (the carrier's is every caller's), so
// the black list of sources cannot stop one who guesses call after call:
// the account the PIN belongs to is what the guesses are counted against.
// The cell-phone PIN, the outside-call and calling-card PIN and the
// mailbox PIN all pass here. State in memory, under ctrl_run_mutex.

#include "foundation/str.h"
#include "foundation/timestamp.h"

enum class pin_verdict {
    admitted, // right, and the account's PINs are not locked
    wrong,    // wrong; the call may let the caller try again
    locked,   // the account's PINs are locked: refused, right or wrong
};

// One PIN typed on the leg for the account. A leg with an address of its
// own (not a trunk's) has the result counted for that source too, as a
// password's. A wrong PIN counts against the account: pin_attempts of them
// within pin_window seconds lock its PINs for pin_expires seconds, doubled
// with each further lock up to a day; the lock is logged at level 2 and
// mailed once to the account's owner, the domain's administrators (its
// extensions marked "admin") and notice addresses ("email_cdr"), and the
// system's administrator. A leg that already is the account's (its own phone, proven
// by its SIP credentials) is never locked out, and its typing errors lock
// nobody.
pin_verdict pin_counted(int leg, int account, bool right, rtimestamp const& now = rtimestamp::now_quick());

// Whether the account's PINs are locked at the moment.
bool pin_locked(int account, rtimestamp const& now);

// Forgets every count and lock (tests, and a restart of the tables).
void pin_guard_clear();
