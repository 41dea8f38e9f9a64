#pragma once
// Permission lists: which accounts one account may act on (barge, listen,
// intercom, call the cell phone, break through do-not-disturb, call at all).
// A list is blank-separated items: "*", a range "low-high" of numeric
// account names, or a number pattern matched against the account's name.
// Here rather than with the features because the dial dispatcher asks them
// too. Under ctrl_run_mutex.

#include "foundation/str.h"

// The account is in the list; `empty_result` answers an empty list. A range
// decides alone for a numeric name: the walk ends there, in or out.
bool check_permission(int account, str const& list, bool empty_result);
// The same for the list in the owner's extension column.
bool check_permission(int owner, int account, str const& column, bool empty_result);

// The called extension is on do-not-disturb for this caller (0: a caller
// from outside): a caller whose "disturb" list names it rings through.
bool is_on_dnd(int called, int caller);
// The same with the called extension's row of its type table at hand.
bool is_on_dnd_row(int called, int called_row, int caller);
