#pragma once
// The texts of the system status tags, apart from where their figures come
// from, so that their forms can be checked with any figures.

#include <list>

#include "foundation/str.h"
#include "foundation/trace.h"

// "y/m/d hh:mm:ss (uptime: D days hh:mm:ss)" for seconds since start-up and
// a local clock; running and days put the words of another language.
str uptime_text(long long seconds_up, int year, int month, int day, int hour, int minute, int second,
    str const& running = str("uptime:"), str const& days = str("days"));
// "N%" of blocks free to unprivileged users; empty when total is 0.
str fsstat_text(unsigned long long available, unsigned long long total);
// The rows of the log view, oldest entry first, every text escaped.
str rlog_rows(std::list<log_entry> const& entries, str const& zone);
// The rows of the address access list, ordered by mask and address.
str list_access(str const& file, str const& language);
