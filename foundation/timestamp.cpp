#include "foundation/timestamp.h"

#include <sys/time.h>

void ntp_gettimeofday(unsigned long long& ms)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    ms = static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + static_cast<unsigned long long>(tv.tv_usec) / 1000ULL;
}

unsigned long ntp_time()
{
    // Through ntp_gettimeofday, so both follow the same clock.
    unsigned long long ms;
    ntp_gettimeofday(ms);
    return static_cast<unsigned long>(ms / 1000ULL);
}
