#pragma once
// Night service pairs of an attendant or a hunt group: blank-separated
// switches ("#t" in any case: always; else a service flag's alias) and the
// destinations paired with them by position. Under ctrl_run_mutex.

#include "foundation/str.h"

// The index of the first pair whose switch is on, with its destination
// made clean; -1 when none is (the pairs end at the first empty field of
// either list). A switch that names no service flag is logged with the
// format (its %s: the switch) and skipped.
int night_destination(int domain, str const& flags, str const& destinations, char const* not_a_flag, str& destination);
