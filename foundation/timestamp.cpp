#include "foundation/timestamp.h"
#include "foundation/str_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "foundation/trace.h"

#include <sys/time.h>

int used_clock = 1;
long long rtimestamp::ticks10 = 10000000LL;
int rtimestamp::cpu_offset_us = 0;

using str_internal::hex_digit;

namespace {
}

// Read in place rather than through an intermediate byte string: a stamp is
// exactly eight bytes, so only 16 digits can form one.
rtimestamp::rtimestamp(str const& text)
    : t(0)
{
    if (text.length() != 16)
        return;
    unsigned char const* p = text.bytes();
    unsigned long long v = 0;
    for (int k = 0; k < 8; k++) {
        int hi = hex_digit(p[2 * k]);
        int lo = hex_digit(p[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return;
        v |= static_cast<unsigned long long>((hi << 4) | lo) << (8 * k);
    }
    t = static_cast<long long>(v);
}

// Left at zero when the clock fails: the accepted clock was tested at start.
rtimestamp rtimestamp::now_precise()
{
    timespec ts {};
    clock_gettime(static_cast<clockid_t>(used_clock), &ts);
    rtimestamp r;
    r.t = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return r;
}

str rtimestamp::serialize() const
{
    unsigned long long v = static_cast<unsigned long long>(t);
    str r;
    unsigned char* w = r.writable(16);
    for (int k = 0; k < 8; k++) {
        unsigned char const b = static_cast<unsigned char>(v >> (8 * k));
        w = utils::write_hex(w, &b, 1);
    }
    return r;
}

void rtimestamp::show() const
{
    log_msg(log_group::general, 5, str::sprintf("tick: %s", str::arg_str(serialize())), str::null);
}

atimestamp::atimestamp(str const& text)
    : t(static_cast<unsigned long long>(text.get_field(0, '.').uvalue()) * 1000ULL + text.get_field(1, '.').uvalue())
{
}

atimestamp atimestamp::now()
{
    atimestamp r;
    ntp_gettimeofday(r.t);
    return r;
}

int atimestamp::diff_s(atimestamp const& o) const
{
    long long d = static_cast<long long>(t - o.t);
    return static_cast<int>(d / 1000);
}

void atimestamp::add_s(int seconds)
{
    // 32-bit product, wrapped rather than left undefined beyond the range.
    int ms = static_cast<int>(static_cast<unsigned int>(seconds) * 1000U);
    t += static_cast<unsigned long long>(static_cast<long long>(ms));
}

str atimestamp::serialize() const
{
    char b[48];
    int n = snprintf(b, sizeof b, "%llu.%llu", t / 1000ULL, t % 1000ULL);
    return str(b, n);
}

void sleep_ms(int ms)
{
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

void init_timestamps()
{
    timespec res {};
    if (clock_getres(static_cast<clockid_t>(used_clock), &res) != 0) {
        used_clock = 0;
        clock_getres(static_cast<clockid_t>(used_clock), &res);
    }
    rtimestamp::ticks10 = rtimestamp::ms2ticks(10);
    rtimestamp::cpu_offset_us =
        static_cast<int>((static_cast<long long>(res.tv_sec) * 1000000000LL + res.tv_nsec) / 1000);
}

void show_timer_features()
{
    log_msg(log_group::general, 8,
        str::sprintf("Scheduler precision is %d us", str::arg_int(rtimestamp::cpu_offset_us)), str::null);
}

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
