#pragma once
// The midnight thread of the reports.
//
// Header-only while the reports have no library of their own; it calls down
// into the table store, which links nothing of reports/.

#include <cerrno>
#include <ctime>

#include "db/tables.h"

inline void midnight_sleep(int seconds)
{
    timespec t = {seconds, 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

// The thread's body. The large record tables are read only once the other
// threads run, so that start-up does not wait for them; the quarter-hour jobs
// (automatic reboot, system and domain midnight work) join the loop with the
// reports.
[[noreturn]] inline void run_midnight_events()
{
    midnight_sleep(10);
    load_cdr_tables();
    midnight_sleep(10);
    for (;;)
        midnight_sleep(15 * 60);
}
