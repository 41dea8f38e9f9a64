#pragma once
// Wall-clock time. These two functions are the process's one source of
// wall-clock time: everything that needs the date or the time of day asks
// them, so the clock can be set from one place.

// Milliseconds since 1970 (seconds * 1000 + microseconds / 1000).
void ntp_gettimeofday(unsigned long long& ms);
// Whole seconds since 1970.
unsigned long ntp_time();

// Holds the clock at a given time (milliseconds since 1970), for tests of
// date roll-over; 0 returns to the system clock.
void ntp_set_clock(unsigned long long ms);
