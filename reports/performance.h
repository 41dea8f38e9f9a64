#pragma once
// The daily statistics of calls and registrations.

#include "foundation/str.h"
#include "foundation/timestamp.h"

// Clears the statistics and starts their periodic sampling timer.
void performance_init();
// Records the number of calls (empty trunk: all calls) for the current slot
// when it exceeds the slot's maximum.
void update_max_calls(str const& trunk, atimestamp const& now, int calls, int legs);
// Likewise for registrations.
void update_max_registrations(atimestamp const& now, int registrations, int devices);
// The day's highest count of calls (or legs) under the trunk's name (empty:
// the whole system), and of registrations.
int get_calls_max(str const& trunk);
int get_registrations_max();
