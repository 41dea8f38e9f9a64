#pragma once
// The wake-up list: the calls the exchange places at a set time (an
// extension's wake-up call, a promised call-back), ordered by due time;
// elements due at the same time keep their order of insertion. In memory
// only (call-backs are lost on a restart, wake-up times are rebuilt from the
// extensions' columns), under ctrl_run_mutex. add_wakeup, remove_wakeup and
// get_wakeup_timestamp are declared with the account code's neighbours
// (accounts/pending.h).

#include <map>

#include "foundation/gstrings.h" // c_purpose_wakeup, c_purpose_callback
#include "foundation/str.h"
#include "foundation/timestamp.h"

struct wakeup_element {
    int account = 0;
    str purpose;
    str number;   // call-back: the number to call back
    str argument; // call-back: the calling-card account id
};

extern std::multimap<atimestamp, wakeup_element> wakeup_elements;

// Seconds since 1970 of the next moment at which the zone's wall clock shows
// hour:minute, the seconds of now kept; now itself when it shows that minute.
// Read off the zone's calendar, not as minutes from now, so that a change of
// daylight saving on the way moves the call with the clock. A time the clock
// skips in spring is read as standard time (2:30 rings at 3:30); in the
// doubled hour of autumn the first showing counts.
long long next_wall_time(long long now, int hour, int minute, str const& zone);
