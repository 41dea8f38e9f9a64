#pragma once
// CO lines during calls: a call leg occupies a line, its end frees it, and a
// line seized by key press lapses after a while. The lines themselves are
// configured with their trunk (accounts/colines.h). Under ctrl_run_mutex.

#include "foundation/timestamp.h"

// True when the line belongs to the trunk and no call occupies it.
bool trunk_has_coline_available(int trunk, int line);
// The leg occupies the line; a seizure of it ends.
void associate_coline(int line, int leg);
// Frees the line the leg occupies, if any.
void clear_coline(int leg);
// True when the line's seizure has lapsed: older than the seize time-out
// (setting 105, 60 seconds by default), or stamped later than `now`, which
// no real seizure can be (a clock set back or a stamp from elsewhere must not
// hold a line for ever). A line without a seizure has none to lapse: false.
bool coline_seizure_lapsed(int line, atimestamp const& now);
