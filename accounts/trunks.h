#pragma once
// The trunks' side of the account code: the trigger on the trunks table.
//
// Header-only while the account code has no library of its own: it needs
// only the table store, and the store never calls into it except through the
// trigger that trunk set-up installs, so db links nothing of accounts/.

#include "db/tables.h"

// The SIP-server half's entry points for trunk changes, installed by that
// half when it starts; a change before then has nowhere to go and is dropped.
inline void (*trunk_removed)(int id) = nullptr;
inline void (*trunk_changed)(int id) = nullptr;

// Runs after a trunk's row was written or removed: a row whose name is empty
// is gone and the trunk goes with it; any other change sets it up again.
inline void trunk_trigger(str const& table_name, int id)
{
    if (trunks.get(id, trunks_name).empty()) {
        if (trunk_removed)
            trunk_removed(id);
    } else if (trunk_changed) {
        trunk_changed(id);
    }
}

// After every trunk row has been set up at start-up: from now on each write
// of a trunk row reaches the SIP-server half.
inline void setup_trunks() { trunks.set_trigger(trunk_trigger); }
