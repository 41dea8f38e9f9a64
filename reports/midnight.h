#pragma once
// The midnight thread: every quarter of an hour the automatic reboot, the
// system's midnight job and each domain's and account's nightly work (trunk
// summary, status mails, resets, agent logout, call-record reports). Its
// passes run under ctrl_run_mutex, given up for a second after every mail
// and every changed account so that calls go on.

#include "foundation/str.h"
#include "foundation/timestamp.h"

// What the thread needs of the daemon; start-up fills them. Tests shorten
// the sleeps and watch the reboot.
struct midnight_services {
    // Sleeps the thread; unset, wait_secs.
    void (*sleep)(int seconds) = nullptr;
    // Reboots the machine; it returns only when that failed.
    void (*reboot)() = nullptr;
};
inline midnight_services midnight_hooks;

// The minutes from an account's report time in which a wake-up sends it.
constexpr int cdr_time_limit = 14;

// Sleeps the calling thread n seconds.
void wait_secs(int n);
// The local time of t in the zone lies from 23:56 to 00:10.
bool is_midnight(atimestamp const& t, str const& zone);
// The local hour of t is that of hhmm ("h:mm") and the minute lies in the
// cdr_time_limit minutes from its minute, within the hour. domain and
// account only say whose time it is.
bool is_time(int domain, int account, str const& hhmm, atimestamp const& t, str const& zone);

// A pending reboot ("reboot" setting "wait") becomes due ("next").
void system_midnight_events();
// The domain and account jobs of one wake-up; takes ctrl_run_mutex.
void domain_midnight_events();
// One quarter-hour wake-up: the reboot test, the system's and the domains'
// jobs.
void midnight_wakeup();
// Forgets which midnights and report times were done: the thread's start.
void midnight_reset();

// The thread's body; never returns.
[[noreturn]] void run_midnight_events();
