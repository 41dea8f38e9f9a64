#pragma once
// Call control's central-office lines and trunk failover: finding a line for
// a call, seizures that lapse, and whether a failed trunk call tries the next
// dial-plan entry. Under ctrl_run_mutex.

#include "foundation/str.h"

// Frees the central-office line that points at the leg, if any.
void clear_coline(int leg);
// A line of the trunk for a call: the one the account seized on this trunk,
// a line named in an incoming request when it is free on this trunk, else
// the first free line whose type is not the excluded one. A trunk without
// lines gives true and line 0. No line: false, and the administrator hears
// of it (a registering trunk only with its send_email "true").
bool search_free_trunkline(int trunk, str const& excluded_type, int& line, int account, str const& name);
// The seizure of the line is older than seize_timeout, or stamped later
// than now (a clock that went back must not hold a line for ever): released
// now, and true.
bool check_if_seize_expired(int line);
// The periodic check of the central-office line seizures.
void process_co_lines();
// The trunk's failover mode allows a call that failed with the code to go
// to the next dial-plan entry; the failover e-mail goes out when it does.
bool try_failover(int trunk, int code, str const& number);
void send_failover_email(int trunk, int code, str const& number);
