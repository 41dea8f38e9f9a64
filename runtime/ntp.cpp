#include "runtime/ntp.h"

#include <atomic>
#include <sys/time.h>

static std::atomic<unsigned long long> fixed_clock {0};

void ntp_gettimeofday(unsigned long long& ms)
{
    unsigned long long fixed = fixed_clock.load(std::memory_order_relaxed);
    if (fixed) {
        ms = fixed;
        return;
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    ms = static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + static_cast<unsigned long long>(tv.tv_usec) / 1000ULL;
}

unsigned long ntp_time()
{
    unsigned long long ms;
    ntp_gettimeofday(ms);
    return static_cast<unsigned long>(ms / 1000ULL);
}

void ntp_set_clock(unsigned long long ms) { fixed_clock.store(ms, std::memory_order_relaxed); }
