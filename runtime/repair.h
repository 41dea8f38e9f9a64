#pragma once
// Upgrade and repair of the stored data at start and at a soft restart.

#include <map>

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

// Who each account that a registration names was before a configuration
// document: its row id to its type, name, domain and SIP password.
struct document_snapshot {
    std::map<int, str> accounts;
};
document_snapshot take_document_snapshot();
// After a configuration document, the state a restart would give: the
// memory-only indexes (macs, cells) rebuilt from the new rows, the stored data
// repaired as at start, every registration and list link of an account that
// changed or went ended (its row id may now name someone else), the initial
// password file checked. The caller holds ctrl_run_mutex.
void refresh_after_document(document_snapshot const& before);
