#pragma once
// Upgrade and repair of the stored data at start and at a soft restart.

#include "db/db.h"
#include "foundation/str.h"

// Converts data of older versions, fills per-domain settings that must not be
// empty, removes rows that point to nothing, rebuilds the memory-only indexes.
void fix_upgrades();
// Re-bases stored registrations on the monotonic clock, clears run-time state,
// loads the SIP address filter from `accesslist`.
void fix_restart();
// Recomputes the dialable number of every address-book entry.
void fix_addressbook();
// Deletes every row of the table that no `users` row of that type points to.
void delete_orphan(table& t, str const& account_type);
// A new random password of 16 characters, a new random PIN of 10 digits.
str get_password();
str get_pin();
