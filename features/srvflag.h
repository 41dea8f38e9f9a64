#pragma once
// Time-controlled service flags.

#include "foundation/timestamp.h"

// Re-evaluates the service flags, stores changed states and notifies the
// lamps. Returns the seconds to the next quarter minute of the wall clock
// (1..15): the delay of the next keep-alive tick.
int srvflag_update_state();
// The seconds from `now` to the next quarter minute, 1..15 (15 on the
// quarter minute itself).
int srvflag_next_tick(atimestamp const& now);
