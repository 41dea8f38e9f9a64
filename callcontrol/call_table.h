#pragma once
// Views over the rows of call objects and legs: the status table of the
// system administrator's page, the leg of a SIP dialog within a domain, and
// a caller entered into an address book. Under ctrl_run_mutex.
// (search_callid is declared in callcontrol/pending.h.)

#include "foundation/str.h"

// The rows of every call object and its legs, without the enclosing table
// element; every cell HTML-escaped, for numbers and names came from callers.
str call_html_table();
// The caller of the call object (a From with user=phone) in the address book
// of the domain (user 0) or of the user, expiring in `days` days (none for
// 0 or less): the row id, an existing entry unchanged; 0 when the caller
// cannot be entered.
int call_add_adrbook(int cobj, int user, int domain, int days);
