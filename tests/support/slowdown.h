// How much slower the daemon runs under a sanitizer than as shipped. A
// time bound that a test asserts is multiplied by it: several times slower
// is the sanitizers' own cost, and CI may run four such tests at once on two
// cores.

#pragma once

#include <algorithm>
#include <ctime>

namespace test_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizer_slowdown = 5;
#else
inline constexpr double sanitizer_slowdown = 1;
#endif

// How many times longer than alone a thread's work takes on these cores
// now: the wall time of a fixed piece of CPU work over the CPU time it took.
// About 1 on idle cores; 3 or more where busy loops and other tests share
// them. A bound on work the daemon does (not on waking it) is multiplied by
// it, measured close to that work.
inline double cpu_contention()
{
    auto nanoseconds = [](clockid_t clock) {
        timespec t {};
        clock_gettime(clock, &t);
        return t.tv_sec * 1000000000LL + t.tv_nsec;
    };
    long long const cpu0 = nanoseconds(CLOCK_THREAD_CPUTIME_ID), wall0 = nanoseconds(CLOCK_MONOTONIC);
    long long cpu = 0;
    volatile unsigned long sum = 0;
    // 50 ms of CPU; at most ten seconds of wall time on a starved machine.
    while ((cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) < 50000000LL &&
        nanoseconds(CLOCK_MONOTONIC) - wall0 < 10000000000LL) {
        for (int i = 0; i < 10000; i++)
            sum = sum + i;
    }
    long long const wall = nanoseconds(CLOCK_MONOTONIC) - wall0;
    return cpu > 0 ? std::max(1.0, double(wall) / double(cpu)) : 1.0;
}

} // namespace test_support
