#pragma once
// The daily performance report to the administrators.

#include "foundation/str.h"

// Mails the day's report with its four graphs (BMP files) to each address of
// the ";"-separated list.
void send_performance_email(
    str const& recipients, str const& performance, str const& calls, str const& registrations, str const& mos);
