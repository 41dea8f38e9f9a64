#pragma once
// Time stamps: rtimestamp (monotonic, nanoseconds) and atimestamp (wall clock,
// milliseconds since 1970). Both are plain values, copied freely and turned
// into text for table cells; the text forms are part of the stored data.

#include <ctime>

#include "foundation/str.h"

// Wall-clock time. The two clock readers are the process's one source of
// wall-clock time: everything that needs the date or the time of day asks
// them, so the clock can be set from one place.
// Milliseconds since 1970 (seconds * 1000 + microseconds / 1000).
void ntp_gettimeofday(unsigned long long& ms);
// Whole seconds since 1970.
unsigned long ntp_time();
// Holds the clock at a given time (milliseconds since 1970), for tests of
// date roll-over; 0 returns to the system clock.
void ntp_set_clock(unsigned long long ms);

// Clock id behind rtimestamp: 1 (monotonic) unless init_timestamps found the
// monotonic clock refused and fell back to 0 (real time).
extern int used_clock;

class rtimestamp {
public:
    // 10 ms in ticks, and the clock's resolution in microseconds; written by
    // init_timestamps before any thread starts.
    static long long ticks10;
    static int cpu_offset_us;

    rtimestamp()
        : t(0)
    {
    }
    // The form made by serialize; anything other than 16 hexadecimal digits
    // gives the empty time.
    explicit rtimestamp(str const& text);
    rtimestamp(rtimestamp const&) = default;
    rtimestamp& operator=(rtimestamp const&) = default;

    rtimestamp& operator+=(long long const& ticks)
    {
        t += ticks;
        return *this;
    }
    bool operator<(rtimestamp const& o) const { return t < o.t; }
    bool empty() const { return t == 0; }
    void clear() { t = 0; }

    static rtimestamp now_precise();
    static rtimestamp now_quick() { return now_precise(); }
    // Where a cached quick clock would be refreshed; serving loops call it
    // right after they wake up.
    static void set_quick() { }

    long long diff_ticks(rtimestamp const& o) const { return t - o.t; }
    int diff_ms(rtimestamp const& o) const { return static_cast<int>(ticks2ms(t - o.t)); }
    int diff_s(rtimestamp const& o) const { return static_cast<int>(ticks2s(t - o.t)); }

    static long long ms2ticks(int ms) { return static_cast<long long>(ms) * 1000000LL; }
    static long long s2ticks(int s) { return static_cast<long long>(s) * 1000000000LL; }
    // Half a unit is added before the division truncates toward zero: halves
    // round up, and negative differences are not rounded symmetrically.
    static long long ticks2ms(long long const& ticks) { return (ticks + 500000LL) / 1000000LL; }
    static long long ticks2s(long long const& ticks) { return (ticks + 500000000LL) / 1000000000LL; }

    // The reading as a count of 8 kHz samples (low 32 bits).
    unsigned int get_rtp_timestamp() const { return static_cast<unsigned int>(t / 125000LL); }

    // 16 lower-case hexadecimal digits of the eight bytes, lowest byte first.
    str serialize() const;
    void show() const;

private:
    long long t; // nanoseconds of used_clock
};

class atimestamp {
public:
    atimestamp()
        : t(0)
    {
    }
    explicit atimestamp(unsigned int seconds)
        : t(static_cast<unsigned long long>(seconds) * 1000ULL)
    {
    }
    // Seconds, a point and a count of milliseconds: "12.5" is 12,005 ms.
    explicit atimestamp(str const& text);

    static atimestamp now();

    time_t get_time() const { return static_cast<time_t>(t / 1000ULL); }
    int get_ms() const { return static_cast<int>(t % 1000ULL); }

    bool operator<(atimestamp const& o) const { return t < o.t; }
    bool operator>(atimestamp const& o) const { return t > o.t; }
    bool operator>=(atimestamp const& o) const { return !(t < o.t); }
    bool empty() const { return t == 0; }
    void clear() { t = 0; }

    // Whole seconds, truncated toward zero (negative for a later argument).
    int diff_s(atimestamp const& o) const;
    // The low 32 bits of the difference: negative for a later argument.
    int diff_ms(atimestamp const& o) const { return static_cast<int>(static_cast<unsigned int>(t - o.t)); }
    // Exact up to 2,147,483 seconds; the product is formed in 32 bits.
    void add_s(int seconds);

    // t / 1000, a point, t % 1000, without leading zeros: 12,005 ms is "12.5".
    str serialize() const;

private:
    unsigned long long t; // milliseconds since 1970
};

// Chooses the clock behind rtimestamp and sets its two constants; called
// before any thread starts.
void init_timestamps();
// Sleeps the whole time, whatever signals interrupt it.
void sleep_ms(int ms);
void show_timer_features();
