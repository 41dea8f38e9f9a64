#pragma once
// The CO lines of a trunk as the trunk's configuration sees them: each line a
// `colines` row with an account of type "colines" whose `id` is that row.
// The list text is the lines' names separated by blanks, each followed by
// ":" and its type ("i" or "o") when it has one. Under ctrl_run_mutex.
//
// Occupying and releasing lines during calls is call control's
// (callcontrol/dialog.h, callcontrol/pending.h).

#include "foundation/str.h"

// Makes the trunk's lines match the list: lines whose name the list holds
// keep their account and take the listed type, lines it does not name are
// deleted with their account, new names become new lines. Every line kept or
// created gets the permission as its dialog permission. New accounts are
// created in the trunk's own domain, each through a fresh set of session
// variables, so that a line never takes over an existing account.
void set_co_lines(int trunk, str const& lines, str const& permission);
// The list text of the trunk's lines in row-id order and the dialog
// permission of the first of them; lines without an account are left out.
void get_co_lines(int trunk, str& lines, str& permission);
// The account of a CO line; 0 when there is none.
int coline_account(int line);
// Start-up: no call occupies a line and no seizure outlives a restart.
void clear_co_line_state();
