#pragma once
// The daily performance report to the administrators.

#include "foundation/str.h"

// Mails the day's report with its four graphs (BMP files) to each address of
// the ";"-separated list, in the system's own name.
void send_performance_email(
    str const& recipients, str const& performance, str const& calls, str const& registrations, str const& mos);

// "Sessions: PAC=%d, HTTP=%d; Threads: SIP=%d, HTTP=%d".
str get_session_stat();

// The report's texts: uptime "d hh:mm:ss", memory "nMB ", the day of the
// moment twelve hours before now in the zone "yyyy/mm/dd", and the subject
// after "sys_name: " when the system has a name.
str performance_uptime(long long seconds);
str performance_memory(long long bytes);
str performance_date(unsigned int now, str const& zone);
str performance_subject(str const& title);
