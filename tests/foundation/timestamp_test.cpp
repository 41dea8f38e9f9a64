// Monotonic and wall-clock time stamps and their stored text forms.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "tests/support/log_capture.h"
#include "tests/support/text.h"

namespace {
rtimestamp ticks(long long t)
{
    rtimestamp r;
    r += t;
    return r;
}

long long ticks_of(rtimestamp const& r) { return r.diff_ticks(rtimestamp()); }

unsigned long long ms_of(atimestamp const& a)
{
    return static_cast<unsigned long long>(a.get_time()) * 1000ULL + static_cast<unsigned long long>(a.get_ms());
}

std::string timestamp_text(str const& s) { return test_text::text(s); }

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}

TEST(Rtimestamp, SerializesLowestByteFirstAndReadsBack)
{
    struct row {
        long long t;
        char const* text;
    } const rows[] = {
        {0, "0000000000000000"},
        {1, "0100000000000000"},
        {0x0123456789abcdefLL, "efcdab8967452301"},
        {-1, "ffffffffffffffff"},
        {-2, "feffffffffffffff"},
        {-1000000000LL, "003665c4ffffffff"},
        {LLONG_MIN, "0000000000000080"},
        {LLONG_MAX, "ffffffffffffff7f"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(timestamp_text(ticks(r.t).serialize()), r.text);
        EXPECT_EQ(ticks_of(rtimestamp(str(r.text))), r.t);
    }
    // Upper-case digits read the same.
    EXPECT_EQ(ticks_of(rtimestamp(str("EFCDAB8967452301"))), 0x0123456789abcdefLL);
}

TEST(Rtimestamp, MalformedTextIsTheEmptyTime)
{
    char const* const rows[] = {
        "",
        "010000000000000",   // 15 digits
        "01000000000000000", // 17 digits
        "01000000000000",    // 14 digits
        "0100000000000g00",  // not a digit
        " 100000000000000",  // blank
        "0100000000000-00",
        "efcdab89674523010000", // 20 digits
    };
    for (char const* r : rows) {
        SCOPED_TRACE(r);
        rtimestamp t {str(r)};
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(ticks_of(t), 0);
    }
    // A zero byte inside the text stops the digits.
    unsigned char with_zero[16] = {'0', '1', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 0, '1'};
    EXPECT_TRUE(rtimestamp(str(with_zero, 16)).empty());
}

TEST(Rtimestamp, EmptyClearAddCompare)
{
    rtimestamp a;
    EXPECT_TRUE(a.empty());
    a += 5;
    EXPECT_FALSE(a.empty());
    rtimestamp b = ticks(-3);
    EXPECT_TRUE(b < a); // signed comparison
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a < a);
    b = a;
    EXPECT_EQ(ticks_of(b), 5);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(ticks_of(b), 5);
}

TEST(Rtimestamp, DifferencesRoundHalfUpThenTruncateTowardZero)
{
    struct row {
        long long diff;
        int ms;
        int s;
    } const rows[] = {
        {0, 0, 0},
        {499999, 0, 0},
        {500000, 1, 0},
        {1499999, 1, 0},
        {1500000, 2, 0},
        {-500000, 0, 0},
        {-500001, 0, 0},
        {-700000, 0, 0},
        {-1500000, -1, 0},
        {-1700000, -1, 0},
        {499999999, 500, 0},
        {500000000, 500, 1},
        {1499999999, 1500, 1},
        {-1700000000, -1699, -1},
        {-500000000, -499, 0},
        {86400LL * 1000000000LL, 86400000, 86400},
    };
    long long const base = 123456789012345LL;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.diff);
        rtimestamp later = ticks(base + r.diff);
        rtimestamp earlier = ticks(base);
        EXPECT_EQ(later.diff_ticks(earlier), r.diff);
        EXPECT_EQ(later.diff_ms(earlier), r.ms);
        EXPECT_EQ(later.diff_s(earlier), r.s);
        EXPECT_EQ(rtimestamp::ticks2ms(r.diff), r.ms);
        EXPECT_EQ(rtimestamp::ticks2s(r.diff), r.s);
    }
}

TEST(Rtimestamp, ConversionsToTicksAreSixtyFourBit)
{
    EXPECT_EQ(rtimestamp::ms2ticks(0), 0);
    EXPECT_EQ(rtimestamp::ms2ticks(10), 10000000LL);
    EXPECT_EQ(rtimestamp::ms2ticks(-5), -5000000LL);
    EXPECT_EQ(rtimestamp::ms2ticks(INT_MAX), 2147483647000000LL);
    EXPECT_EQ(rtimestamp::ms2ticks(INT_MIN), -2147483648000000LL);
    EXPECT_EQ(rtimestamp::s2ticks(3), 3000000000LL);
    EXPECT_EQ(rtimestamp::s2ticks(-2), -2000000000LL);
    EXPECT_EQ(rtimestamp::s2ticks(INT_MAX), 2147483647000000000LL);
    EXPECT_EQ(rtimestamp::ticks2ms(rtimestamp::ms2ticks(123456)), 123456);
    // Half a unit up, then toward zero: whole negative seconds come back one less.
    EXPECT_EQ(rtimestamp::ticks2s(rtimestamp::s2ticks(-77)), -76);
}

TEST(Rtimestamp, InitChoosesTheMonotonicClock)
{
    init_timestamps();
    EXPECT_EQ(used_clock, 1);
    EXPECT_EQ(rtimestamp::ticks10, 10000000LL);
    timespec res;
    ASSERT_EQ(clock_getres(CLOCK_MONOTONIC, &res), 0);
    EXPECT_EQ(rtimestamp::cpu_offset_us, static_cast<int>((res.tv_sec * 1000000000LL + res.tv_nsec) / 1000));
}

TEST(Rtimestamp, NowReadsTheMonotonicClockInNanoseconds)
{
    init_timestamps();
    for (int i = 0; i < 100; i++) {
        long long before = monotonic_ns();
        long long precise = ticks_of(rtimestamp::now_precise());
        long long quick = ticks_of(rtimestamp::now_quick());
        long long after = monotonic_ns();
        EXPECT_LE(before, precise);
        EXPECT_LE(precise, quick);
        EXPECT_LE(quick, after);
    }
}

TEST(Rtimestamp, RtpTimestampAdvancesEightyPerTenMilliseconds)
{
    init_timestamps();
    rtimestamp t = ticks(rtimestamp::s2ticks(5));
    EXPECT_EQ(t.get_rtp_timestamp(), 40000u);
    for (int i = 1; i <= 10; i++) {
        unsigned int before = t.get_rtp_timestamp();
        t += rtimestamp::ticks10;
        EXPECT_EQ(t.get_rtp_timestamp() - before, 80u);
    }
    EXPECT_EQ(t.get_rtp_timestamp(), 40800u);
    // Truncating division, then the low 32 bits.
    EXPECT_EQ(ticks(124999).get_rtp_timestamp(), 0u);
    EXPECT_EQ(ticks(125000).get_rtp_timestamp(), 1u);
    EXPECT_EQ(ticks(125000LL * ((1LL << 32) + 3)).get_rtp_timestamp(), 3u);
    EXPECT_EQ(ticks(-125000LL * 5).get_rtp_timestamp(), static_cast<unsigned int>(-5));
    // Wrapping past 2^32 keeps the step of 80.
    rtimestamp w = ticks(125000LL * 0xffffffe0LL);
    unsigned int before = w.get_rtp_timestamp();
    w += rtimestamp::ticks10;
    EXPECT_EQ(static_cast<unsigned int>(w.get_rtp_timestamp() - before), 80u);
    EXPECT_EQ(w.get_rtp_timestamp(), 0x30u);
}

TEST(Atimestamp, StoredTextReadsAndWritesBack)
{
    struct row {
        char const* in;
        unsigned long long ms;
        char const* out;
    } const rows[] = {
        {"12", 12000, "12.0"},
        {".5", 5000, "5.0"}, // leading points are skipped: 5 seconds
        {"12.5", 12005, "12.5"},
        {"12.7", 12007, "12.7"},
        {"12.007", 12007, "12.7"},
        {"12.500", 12500, "12.500"},
        {"12.50", 12050, "12.50"},
        {"0.999", 999, "0.999"},
        {"12..5", 12005, "12.5"}, // a run of points counts as one
        {" +12.5", 12005, "12.5"},
        {"12.5.9", 12005, "12.5"},
        {"12x.5y", 12005, "12.5"},
        {"1700000000.123", 1700000000123ULL, "1700000000.123"},
        {"4294967295.0", 4294967295000ULL, "4294967295.0"},
        {"", 0, "0.0"},
        {"abc", 0, "0.0"},
        {"0.0", 0, "0.0"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        atimestamp a(str(r.in));
        EXPECT_EQ(ms_of(a), r.ms);
        EXPECT_EQ(timestamp_text(a.serialize()), r.out);
        EXPECT_EQ(ms_of(atimestamp(a.serialize())), r.ms);
    }
}

TEST(Atimestamp, SecondsConstructorAndParts)
{
    atimestamp a(12u);
    EXPECT_EQ(a.get_time(), 12);
    EXPECT_EQ(a.get_ms(), 0);
    EXPECT_EQ(timestamp_text(a.serialize()), "12.0");
    atimestamp big(4294967295u);
    EXPECT_EQ(ms_of(big), 4294967295000ULL); // formed in 64 bits
    atimestamp b(str("1700000000.42"));
    EXPECT_EQ(b.get_time(), 1700000000);
    EXPECT_EQ(b.get_ms(), 42);
    EXPECT_TRUE(atimestamp().empty());
    EXPECT_FALSE(b.empty());
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST(Atimestamp, ComparisonsAndDifferences)
{
    atimestamp early(str("100.0"));
    atimestamp late(str("102.999"));
    EXPECT_TRUE(early < late);
    EXPECT_FALSE(late < early);
    EXPECT_TRUE(late > early);
    EXPECT_FALSE(early > late);
    EXPECT_TRUE(late >= early);
    EXPECT_TRUE(late >= late);
    EXPECT_FALSE(early >= late);

    EXPECT_EQ(late.diff_ms(early), 2999);
    EXPECT_EQ(early.diff_ms(late), -2999);
    EXPECT_EQ(late.diff_s(early), 2); // truncated, not rounded
    EXPECT_EQ(late.diff_s(late), 0);
    EXPECT_EQ(early.diff_s(late), -2);
    // diff_ms keeps the low 32 bits of the difference.
    atimestamp far(str("4294967.296"));
    EXPECT_EQ(far.diff_ms(atimestamp()), 0);
    EXPECT_EQ(far.diff_s(atimestamp()), 4294967);
}

TEST(Atimestamp, AddSeconds)
{
    struct row {
        char const* start;
        int add;
        char const* result;
    } const rows[] = {
        {"10.5", 5, "15.5"},
        {"10.5", -5, "5.5"},
        {"10.5", 0, "10.5"},
        {"0.0", 2147483, "2147483.0"}, // the largest exact argument
        {"3000000.1", -2147483, "852517.1"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.start);
        atimestamp a(str(r.start));
        a.add_s(r.add);
        EXPECT_EQ(timestamp_text(a.serialize()), r.result);
    }
}

TEST(Atimestamp, NowFollowsTheSetClock)
{
    ntp_set_clock(1700000000123ULL);
    atimestamp a = atimestamp::now();
    EXPECT_EQ(a.get_time(), 1700000000);
    EXPECT_EQ(a.get_ms(), 123);
    EXPECT_EQ(timestamp_text(a.serialize()), "1700000000.123");
    ntp_set_clock(86400000ULL);
    EXPECT_EQ(timestamp_text(atimestamp::now().serialize()), "86400.0");
    ntp_set_clock(0);
    EXPECT_LE(std::llabs(static_cast<long long>(atimestamp::now().get_time()) - time(nullptr)), 2);
}

namespace {
std::vector<std::string> take_log()
{
    std::vector<std::string> r;
    log_mutex.lock();
    for (auto const& e : log_entries)
        r.push_back(timestamp_text(e.text));
    log_entries.clear();
    log_mutex.unlock();
    return r;
}
}

TEST(Rtimestamp, ShowAndSchedulerPrecisionAreLoggedAtTheirLevels)
{
    init_timestamps();
    std::string const precision = "Scheduler precision is " + std::to_string(rtimestamp::cpu_offset_us) + " us";
    struct row {
        int level;
        bool group_on;
        bool tick;
        bool precision;
    } const rows[] = {
        {9, true, true, true},
        {8, true, true, true},
        {7, true, true, false},
        {5, true, true, false},
        {4, true, false, false},
        {9, false, false, false},
    };
    test_support::open_test_log("timestamp test");
    long long n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.level);
        level = r.level;
        log_enabled[0] = r.group_on;
        rtimestamp t = ticks(++n); // a new text each time, never folded
        t.show();
        show_timer_features();
        std::vector<std::string> expected;
        if (r.tick)
            expected.push_back("tick: " + timestamp_text(t.serialize()));
        if (r.precision)
            expected.push_back(precision);
        EXPECT_EQ(take_log(), expected);
    }
    log_enabled[0] = true;
    level = 0;
    log_up = false;
}
