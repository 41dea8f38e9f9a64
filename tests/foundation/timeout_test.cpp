// Deferred calls, timers and timer queues, with real serving threads.

#include <gtest/gtest.h>

#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/callback.h"
#include "foundation/timeout.h"
#include "tests/support/text.h"

namespace {
using test_support::alert_file;
std::string timeout_text(str const& s) { return test_text::text(s); }

// What the callbacks saw, in order. Callbacks are plain functions, so their
// state is global.
std::mutex record_lock;
std::vector<std::string> ran;

void record(std::string const& what)
{
    std::lock_guard<std::mutex> l(record_lock);
    ran.push_back(what);
}

std::vector<std::string> take_ran()
{
    std::lock_guard<std::mutex> l(record_lock);
    std::vector<std::string> r;
    r.swap(ran);
    return r;
}

void cb0() { record("f()"); }
void cb1(str const& a) { record("f(" + timeout_text(a) + ")"); }
void cb_int(int n) { record("f(" + std::to_string(n) + ")"); }
void cb2(str const& a, str const& b) { record("f(" + timeout_text(a) + "," + timeout_text(b) + ")"); }
void cb_str_int(str const& a, int n) { record("f(" + timeout_text(a) + "," + std::to_string(n) + ")"); }
void cb3(str const& a, str const& b, str const& c) { record("f(" + timeout_text(a) + "," + timeout_text(b) + "," + timeout_text(c) + ")"); }

// Signalled by callbacks that end a threaded test.
semaphore* done = nullptr;
void record_and_signal(str const& a)
{
    record(timeout_text(a));
    done->signal();
}
void timeout_nothing() { }

int armed(timeout_queue const& q) { return q.size(); }

// The time ms from base, by default from now.
rtimestamp in_ms(int ms, rtimestamp t = rtimestamp::now_precise())
{
    t += rtimestamp::ms2ticks(ms);
    return t;
}

// Counts must come back to where they were: every callback and timer built by
// a test is gone at its end.
class TimerQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        take_ran();
        done = nullptr;
        callbacks_at_start = callback_objects.load();
        timers_at_start = timeout_objects.load();
    }
    void TearDown() override
    {
        EXPECT_EQ(callback_objects.load(), callbacks_at_start);
        EXPECT_EQ(timeout_objects.load(), timers_at_start);
    }
    int callbacks_at_start = 0;
    int timers_at_start = 0;
};

// A serving thread as the runtime runs one: it holds its big lock except
// while it waits, and passes through the serving loop until stopped.
struct serving_thread {
    timeout_queue& q;
    mutex big;
    semaphore wake;
    semaphore started;
    std::atomic<bool> stop {false};
    std::thread th;

    explicit serving_thread(timeout_queue& queue, bool precise = false)
        : q(queue)
    {
        th = std::thread([this, precise] {
            big.lock();
            started.signal();
            while (!stop.load())
                serve_timeout_queue_once(q, wake, &big, precise);
            big.unlock();
        });
        EXPECT_EQ(started.wait(10000), 2);
    }
    ~serving_thread()
    {
        stop.store(true);
        // A due entry wakes the thread (or is found by its next pass).
        timeout t;
        big.lock();
        t.callback(q, 0LL, callback_argument(timeout_nothing));
        big.unlock();
        th.join();
    }
};
}

TEST_F(TimerQueue, CallRunsTheFunctionItsKindNames)
{
    str a("a"), b("b"), c("c");
    struct row {
        callback_argument cb;
        int kind;
        char const* expected; // empty: nothing runs
    } rows[] = {
        {callback_argument(cb0), 1, "f()"}, {callback_argument(cb1, a), 2, "f(a)"},
        {callback_argument(cb_int, -7), 3, "f(-7)"}, {callback_argument(cb2, a, b), 4, "f(a,b)"},
        {callback_argument(cb_str_int, a, 42), 5, "f(a,42)"}, {callback_argument(cb3, a, b, c), 6, "f(a,b,c)"},
        {callback_argument(), 1, ""}, // the placeholder
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(r.cb.kind, r.kind);
        r.cb.call();
        std::vector<std::string> got = take_ran();
        if (*r.expected) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], r.expected);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // Kind 0 and kinds beyond 6 run nothing, whatever the function.
    for (int k : {0, 7, 100, -1}) {
        callback_argument cb(cb0);
        cb.kind = k;
        cb.call();
        EXPECT_TRUE(take_ran().empty()) << k;
    }
}

TEST_F(TimerQueue, CallbackCopiesShareTheirStrings)
{
    str a("a call identifier long enough to sit in a block of its own");
    callback_argument cb(cb2, a, str("b"));
    callback_argument copy(cb);
    EXPECT_EQ(copy.s1.bytes(), cb.s1.bytes()); // shared, not copied
    EXPECT_EQ(copy.kind, 4);
    callback_argument other;
    other = cb;
    EXPECT_EQ(other.s1.bytes(), cb.s1.bytes());
    other = other; // assignment to itself changes nothing
    EXPECT_EQ(other.kind, 4);
    other.set_s1(str("x"));
    other.call();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(x,b)"});
    copy.call();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(" + timeout_text(a) + ",b)"});
}

TEST_F(TimerQueue, CallbackObjectsCountEveryConstruction)
{
    int before = callback_objects.load();
    {
        callback_argument a;
        callback_argument b(cb0);
        callback_argument c(cb_int, 1);
        callback_argument d(c);
        EXPECT_EQ(callback_objects.load(), before + 4);
        d = b; // assignment builds nothing
        EXPECT_EQ(callback_objects.load(), before + 4);
        timeout t; // a timer is a callback too
        EXPECT_EQ(callback_objects.load(), before + 5);
    }
    EXPECT_EQ(callback_objects.load(), before);
}

TEST_F(TimerQueue, EmptyQueue)
{
    timeout_queue q;
    EXPECT_EQ(q.wait_id(), 0u);
    EXPECT_EQ(armed(q), 0); // before its map is built
    rtimestamp now;
    now += 77;
    unsigned int id = 99;
    EXPECT_EQ(q.delay(now, id, true), -1);
    EXPECT_EQ(now.diff_ticks(rtimestamp()), 77); // left alone
    EXPECT_EQ(id, 99u);
    q.next(); // does nothing
    EXPECT_TRUE(take_ran().empty());
    q.trigger_wakeup(); // nobody registered: nothing to signal
}

TEST_F(TimerQueue, EqualDueTimesRunInArmingOrder)
{
    timeout_queue q;
    rtimestamp due = in_ms(-1000);
    rtimestamp earlier = due;
    earlier += -1;
    rtimestamp later = due;
    later += 1;
    timeout t[6];
    t[0].callback(q, due, callback_argument(cb1, str("a")));
    t[1].callback(q, later, callback_argument(cb1, str("late")));
    t[2].callback(q, due, callback_argument(cb1, str("b")));
    t[3].callback(q, earlier, callback_argument(cb1, str("early")));
    t[4].callback(q, due, callback_argument(cb1, str("c")));
    t[5].callback(q, due, callback_argument(cb1, str("d")));
    for (int i = 0; i < 7; i++)
        q.next();
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"f(early)", "f(a)", "f(b)", "f(c)", "f(d)", "f(late)"}));
    for (auto& x : t)
        EXPECT_FALSE(x.pending());
}

TEST_F(TimerQueue, IdsGrowByOneForEveryArming)
{
    timeout_queue q;
    timeout a, b;
    // One base for every due time: a pause between the lines (a loaded
    // machine) must not reorder them.
    rtimestamp const base = rtimestamp::now_precise();
    a.callback(q, in_ms(-10, base), callback_argument(timeout_nothing));
    unsigned int first = q.wait_id();
    EXPECT_NE(first, 0u);
    b.callback(q, in_ms(-20, base), callback_argument(timeout_nothing));
    EXPECT_EQ(q.wait_id(), first + 1);
    a.callback(q, in_ms(-30, base), callback_argument(timeout_nothing)); // re-arming is an arming
    EXPECT_EQ(q.wait_id(), first + 2);
    rtimestamp now;
    unsigned int id = 0;
    EXPECT_EQ(q.delay(now, id, false), 0);
    EXPECT_EQ(id, first + 2);
    EXPECT_FALSE(now.empty());
}

TEST_F(TimerQueue, ReArmingReplacesTheEntry)
{
    timeout_queue q;
    timeout t;
    t.callback(q, in_ms(-5), callback_argument(cb1, str("first")));
    t.callback(q, in_ms(-5), callback_argument(cb1, str("second")));
    EXPECT_EQ(armed(q), 1);
    q.next();
    q.next();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(second)"});
    EXPECT_EQ(q.wait_id(), 0u);

    // Arming on another queue leaves nothing behind on the first.
    timeout_queue other;
    t.callback(q, in_ms(-5), callback_argument(cb1, str("here")));
    t.callback(other, in_ms(-5), callback_argument(cb1, str("there")));
    EXPECT_EQ(q.wait_id(), 0u);
    EXPECT_EQ(armed(q), 0);
    EXPECT_EQ(armed(other), 1);
    q.next();
    other.next();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(there)"});
}

TEST_F(TimerQueue, ClearedOrDestroyedTimersNeverRun)
{
    timeout_queue q;
    timeout cleared;
    cleared.callback(q, in_ms(-5), callback_argument(cb1, str("cleared")));
    EXPECT_TRUE(cleared.pending());
    cleared.clear();
    EXPECT_FALSE(cleared.pending());
    cleared.clear(); // clearing an idle timer is harmless
    {
        auto gone = std::make_unique<timeout>();
        gone->callback(q, in_ms(-5), callback_argument(cb1, str("destroyed")));
    }
    timeout kept;
    kept.callback(q, in_ms(-1), callback_argument(cb1, str("kept")));
    EXPECT_EQ(armed(q), 1);
    for (int i = 0; i < 3; i++)
        q.next();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(kept)"});
}

TEST_F(TimerQueue, DelayOfOverdueAndFutureEntries)
{
    struct row {
        long long ticks; // as given to callback
        int min_delay, max_delay;
    } const rows[] = {
        {0, 0, 0},
        {-rtimestamp::s2ticks(5), 0, 0},
        {rtimestamp::s2ticks(10), 9000, 10000},
        {rtimestamp::ms2ticks(1), 0, 1},
        // Further ahead than an int of milliseconds holds: never "due now".
        {rtimestamp::s2ticks(30 * 86400), 2147483647, 2147483647},
        {rtimestamp::s2ticks(3000 * 86400), 2147483647, 2147483647},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.ticks);
        timeout_queue q;
        timeout t;
        t.callback(q, r.ticks, callback_argument(timeout_nothing));
        rtimestamp now;
        unsigned int id = 0;
        rtimestamp before = rtimestamp::now_precise();
        int d = q.delay(now, id, true);
        rtimestamp after = rtimestamp::now_precise();
        EXPECT_GE(d, r.min_delay);
        EXPECT_LE(d, r.max_delay);
        EXPECT_EQ(id, q.wait_id());
        EXPECT_FALSE(now < before);
        EXPECT_FALSE(after < now);
    }
    // A negative delay is due now, not in the past.
    timeout_queue q;
    timeout t;
    t.callback(q, -rtimestamp::s2ticks(5), callback_argument(timeout_nothing));
    EXPECT_GT(t.ms(), -1000);
    EXPECT_LE(t.ms(), 0);
}

TEST_F(TimerQueue, CopiesOfArmedTimersFireOnceEach)
{
    timeout_queue q;
    timeout a;
    a.callback(q, in_ms(-5), callback_argument(cb1, str("a")));
    timeout b(a);
    EXPECT_TRUE(b.pending());
    EXPECT_EQ(timeout_text(b.serialize()), timeout_text(a.serialize())); // same due time
    EXPECT_NE(q.wait_id(), 0u);
    for (int i = 0; i < 3; i++)
        q.next();
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"f(a)", "f(a)"}));
    EXPECT_FALSE(a.pending());
    EXPECT_FALSE(b.pending());

    // A copy of an idle timer is idle with the placeholder callback.
    timeout c(a);
    EXPECT_FALSE(c.pending());
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.function, nullptr);
}

TEST_F(TimerQueue, AssignmentArmsLikeTheSource)
{
    timeout_queue q;
    timeout src, dst;
    src.callback(q, in_ms(-5), callback_argument(cb1, str("src")));
    dst.callback(q, in_ms(-10), callback_argument(cb1, str("dst")));
    dst = src; // disarms dst's own entry, arms it like src
    EXPECT_EQ(timeout_text(dst.serialize()), timeout_text(src.serialize()));
    dst = dst;
    EXPECT_TRUE(dst.pending());
    for (int i = 0; i < 3; i++)
        q.next();
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"f(src)", "f(src)"}));

    // From an idle source: disarmed, but keeps its own callback.
    timeout idle;
    dst.callback(q, in_ms(-5), callback_argument(cb1, str("own")));
    dst = idle;
    EXPECT_FALSE(dst.pending());
    EXPECT_EQ(dst.kind, 2);
    EXPECT_EQ(timeout_text(dst.s1), "own");
    q.next();
    EXPECT_TRUE(take_ran().empty());
}

TEST_F(TimerQueue, ArmedTimerReportsItsDueTime)
{
    timeout_queue q;
    timeout t;
    EXPECT_EQ(t.ms(), 0);
    EXPECT_EQ(t.seconds(), 0);
    EXPECT_TRUE(t.serialize().empty());
    EXPECT_FALSE(t.pending());
    rtimestamp due = in_ms(60000);
    t.callback(q, due, callback_argument(timeout_nothing));
    EXPECT_EQ(timeout_text(t.serialize()), timeout_text(due.serialize()));
    EXPECT_EQ(rtimestamp(t.serialize()).diff_ticks(due), 0);
    EXPECT_GT(t.ms(), 59000);
    EXPECT_LE(t.ms(), 60000);
    t.clear();
    EXPECT_EQ(t.ms(), 0);
    EXPECT_TRUE(t.serialize().empty());
}

TEST_F(TimerQueue, SecondsRoundHalfUp)
{
    // The clock moves between taking the due time and reading; a row is
    // checked only when both happened within 0.4 ms, which keeps the rounding
    // exact.
    struct row {
        int delay_ms;
        int ms;
        int seconds;
    } const rows[] = {
        {1499, 1499, 1}, {1500, 1500, 2}, {2499, 2499, 2}, {500, 500, 1}, {499, 499, 0}, {0, 0, 0},
        {-3000, -2999, -2}, // overdue: half a unit up, then toward zero
    };
    timeout_queue q;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.delay_ms);
        bool checked = false;
        for (int attempt = 0; attempt < 1000 && !checked; attempt++) {
            timeout t;
            rtimestamp before = rtimestamp::now_precise();
            rtimestamp due = before;
            due += rtimestamp::ms2ticks(r.delay_ms);
            t.callback(q, due, callback_argument(timeout_nothing));
            int ms = t.ms();
            int s = t.seconds();
            rtimestamp after = rtimestamp::now_precise();
            if (after.diff_ticks(before) > 400000)
                continue;
            EXPECT_EQ(ms, r.ms);
            EXPECT_EQ(s, r.seconds);
            checked = true;
        }
        EXPECT_TRUE(checked);
    }
}

TEST_F(TimerQueue, DeadlinesAreOnTheMonotonicClock)
{
    for (unsigned int ms : {0u, 1u, 999u, 1000u, 1500u, 4294967295u}) {
        SCOPED_TRACE(ms);
        timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        timespec ts = timeout_queue::ms2ts(ms);
        clock_gettime(CLOCK_MONOTONIC, &after);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        long long const add = static_cast<long long>(ms) * 1000000LL;
        long long const got = ts.tv_sec * 1000000000LL + ts.tv_nsec;
        EXPECT_GE(got, before.tv_sec * 1000000000LL + before.tv_nsec + add);
        EXPECT_LE(got, after.tv_sec * 1000000000LL + after.tv_nsec + add);
    }
}

namespace {
timeout* self_timer = nullptr;
timeout_queue* self_queue = nullptr;
int self_runs = 0;
void rearm_self(int n)
{
    record("run " + std::to_string(n));
    // The timer is idle while its callback runs.
    if (self_timer->pending())
        record("still pending");
    if (++self_runs < 3)
        self_timer->callback(*self_queue, -1LL, callback_argument(rearm_self, n + 1));
    else if (done)
        done->signal();
}

struct owner {
    timeout t;
};
owner* doomed = nullptr;
void destroy_owner(str const& what)
{
    delete doomed;
    doomed = nullptr;
    record(timeout_text(what)); // the copy's strings outlive the owner
}
}

TEST_F(TimerQueue, CallbackMayReArmItsOwnTimerOrDestroyItsOwner)
{
    timeout_queue q;
    timeout t;
    self_timer = &t;
    self_queue = &q;
    self_runs = 0;
    t.callback(q, -1LL, callback_argument(rearm_self, 1));
    for (int i = 0; i < 5; i++)
        q.next();
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"run 1", "run 2", "run 3"}));
    EXPECT_FALSE(t.pending());

    int timers = timeout_objects.load();
    doomed = new owner;
    doomed->t.callback(q, -1LL, callback_argument(destroy_owner, str("owner gone")));
    q.next();
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(take_ran(), std::vector<std::string> {"owner gone"});
    EXPECT_EQ(timeout_objects.load(), timers);
}

namespace {
}

// A callback that arms timers while the queue still held timeout_mutex would
// re-enter it, which the lock reports as an alert.
TEST_F(TimerQueue, CallbackRunsWithTheTimerLockFree)
{
    single_thread_mode = false;
    alert_file alerts;
    timeout_queue q;
    timeout t;
    self_timer = &t;
    self_queue = &q;
    self_runs = 0;
    t.callback(q, -1LL, callback_argument(rearm_self, 1));
    for (int i = 0; i < 3; i++)
        q.next();
    EXPECT_EQ(take_ran().size(), 3u);
    EXPECT_EQ(alerts.text(), "");
}

namespace {
// Armed before main by a static constructor, whichever unit's run first.
struct armed_at_start {
    timeout t;
    armed_at_start()
    {
        t.callback(http_thread_queue, rtimestamp::s2ticks(7200), callback_argument(cb1, str("static")));
    }
};
armed_at_start static_timer;
}

TEST_F(TimerQueue, TimerArmedByAStaticConstructorIsInItsQueue)
{
    EXPECT_TRUE(static_timer.t.pending());
    rtimestamp now;
    unsigned int id = 0;
    // The entry is still there: the queue was not built again after it.
    EXPECT_GT(http_thread_queue.delay(now, id, false), 3600 * 1000);
    EXPECT_EQ(id, http_thread_queue.wait_id());
    EXPECT_NE(id, 0u);
}

TEST_F(TimerQueue, GlobalQueuesWorkFromTheStart)
{
    timeout_queue* queues[] = {&sip_thread_queue, &rtp_thread_queue, &http_thread_queue};
    EXPECT_NE(queues[0], queues[1]);
    EXPECT_NE(queues[1], queues[2]);
    for (timeout_queue* q : queues) {
        timeout t;
        t.callback(*q, -1LL, callback_argument(cb1, str("global")));
        q->next();
        EXPECT_FALSE(t.pending());
    }
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"f(global)", "f(global)", "f(global)"}));
}

TEST_F(TimerQueue, ServingThreadRunsDueEntriesInOrder)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    timeout_queue q;
    {
        serving_thread server(q);
        timeout t[4];
        rtimestamp due = in_ms(20);
        server.big.lock(); // as a thread of the same side arms its timers
        t[0].callback(q, due, callback_argument(cb1, str("1")));
        t[1].callback(q, due, callback_argument(cb1, str("2")));
        t[2].callback(q, due, callback_argument(cb1, str("3")));
        t[3].callback(q, due, callback_argument(record_and_signal, str("last")));
        server.big.unlock();
        ASSERT_EQ(finished.wait(10000), 2);
        EXPECT_GE(rtimestamp::now_precise().diff_ms(due), 0); // nothing ran early
    }
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"f(1)", "f(2)", "f(3)", "last"}));
    EXPECT_EQ(q.wait_id(), 0u);
}

namespace {
std::atomic<long long> ran_at_ticks {0};
void note_time(str const& a)
{
    ran_at_ticks.store(rtimestamp::now_precise().diff_ticks(rtimestamp()));
    record(timeout_text(a));
    done->signal();
}
}

TEST_F(TimerQueue, EarlierEntryWakesTheSleepingThread)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    timeout_queue q;
    timeout far, near;
    far.callback(q, rtimestamp::s2ticks(60), callback_argument(cb1, str("far")));
    {
        serving_thread server(q);
        // Holding the big lock means the thread has let it go, which it does
        // only to sleep, registered on the queue, until the far entry.
        server.big.lock();
        rtimestamp armed = rtimestamp::now_precise();
        rtimestamp due = armed;
        due += rtimestamp::ms2ticks(30);
        near.callback(q, due, callback_argument(note_time, str("near")));
        server.big.unlock();
        ASSERT_EQ(finished.wait(20000), 2);
        rtimestamp ran;
        ran += ran_at_ticks.load();
        // It slept again for the new delay. Delays are whole milliseconds
        // rounded half up, so the entry may run up to half a millisecond early.
        rtimestamp earliest = due;
        earliest += -rtimestamp::ms2ticks(1);
        EXPECT_FALSE(ran < earliest);
        EXPECT_LT(ran.diff_ms(armed), 10000); // far before the old entry was due
        EXPECT_TRUE(far.pending());
    }
    far.clear();
    EXPECT_EQ(take_ran(), std::vector<std::string> {"near"});
}

// Which re-armings must wake a thread asleep on the queue's first entry: the
// registered semaphore holds a count afterwards exactly when the entry the
// thread sleeps on is no longer the soonest. No serving thread: the signal
// itself is looked at.
TEST_F(TimerQueue, ReArmingThatBringsTheFirstEntryForwardSignals)
{
    struct row {
        char const* what;
        int first_ms, second_ms; // the two entries, armed in this order
        bool move_first;         // re-arm the first entry, else the second
        int new_ms;
        bool wakes;
    };
    row const rows[] = {
        {"first entry brought forward", 60000, 120000, true, 0, true},
        {"first entry brought a little forward", 60000, 120000, true, 30000, true},
        {"second entry brought before the first", 60000, 120000, false, 0, true},
        {"first entry put back behind the second", 60000, 120000, true, 180000, false},
        {"second entry moved, still behind the first", 60000, 120000, false, 90000, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        timeout_queue q;
        semaphore s;
        q.register_wakeup(s);
        timeout first, second;
        first.callback(q, in_ms(r.first_ms), callback_argument(timeout_nothing));
        second.callback(q, in_ms(r.second_ms), callback_argument(timeout_nothing));
        // The first arming signalled; the thread has since woken, looked and
        // gone to sleep on the first entry.
        while (s.wait(0) == 2) {
        }
        (r.move_first ? first : second).callback(q, in_ms(r.new_ms), callback_argument(timeout_nothing));
        EXPECT_EQ(s.wait(0), r.wakes ? 2 : 1);
        q.register_wakeup();
    }
}

// The thread sleeps until its only entry, due in a minute; that very timer is
// re-armed for a few milliseconds ahead (as an expiry cut short is): the
// thread must wake for it, not sleep the minute out.
TEST_F(TimerQueue, FirstEntryReArmedSoonerWakesTheSleepingThread)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    timeout_queue q;
    timeout t;
    t.callback(q, rtimestamp::s2ticks(60), callback_argument(record_and_signal, str("late")));
    {
        serving_thread server(q);
        // Holding the big lock means the thread is asleep on the entry.
        server.big.lock();
        rtimestamp const armed = rtimestamp::now_precise();
        t.callback(q, rtimestamp::ms2ticks(20), callback_argument(record_and_signal, str("sooner")));
        server.big.unlock();
        ASSERT_EQ(finished.wait(20000), 2) << "the thread slept through the re-armed entry";
        EXPECT_LT(rtimestamp::now_precise().diff_ms(armed), 20000);
    }
    EXPECT_EQ(take_ran(), std::vector<std::string> {"sooner"});
}

TEST_F(TimerQueue, ArmingOnAnEmptyQueueWakesTheThreadFromAnotherThread)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    serving_thread server(sip_thread_queue, true);
    timeout t;
    // Armed from a thread that does not hold the serving side's big lock.
    std::thread other([&] { t.callback(sip_thread_queue, 0LL, callback_argument(record_and_signal, str("woken"))); });
    other.join();
    ASSERT_EQ(finished.wait(20000), 2);
    EXPECT_EQ(take_ran(), std::vector<std::string> {"woken"});
}

TEST_F(TimerQueue, ServingThreadCallbackReArmsItsOwnTimer)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    timeout_queue q;
    timeout t;
    self_timer = &t;
    self_queue = &q;
    self_runs = 0;
    {
        serving_thread server(q);
        server.big.lock();
        t.callback(q, rtimestamp::ms2ticks(1), callback_argument(rearm_self, 1));
        server.big.unlock();
        ASSERT_EQ(finished.wait(10000), 2);
    }
    EXPECT_EQ(take_ran(), (std::vector<std::string> {"run 1", "run 2", "run 3"}));
    EXPECT_FALSE(t.pending());
}

namespace {
constexpr int arming_threads = 4;
constexpr int timers_per_thread = 100;
constexpr int final_round = 1000;
std::atomic<int> final_fires[arming_threads * timers_per_thread];
std::atomic<int> final_total {0};
void fired(str const& who, int round)
{
    if (round != final_round)
        return;
    int index = static_cast<int>(who.uvalue());
    final_fires[index].fetch_add(1);
    if (final_total.fetch_add(1) + 1 == arming_threads * timers_per_thread)
        done->signal();
}
}

// Several threads arm, re-arm and clear timers on two queues served by two
// threads; only the last arming of each timer may count, and it fires once.
TEST_F(TimerQueue, ManyThreadsArmOnServedQueues)
{
    single_thread_mode = false;
    semaphore finished;
    done = &finished;
    for (auto& f : final_fires)
        f.store(0);
    final_total.store(0);
    timeout_queue q1, q2;
    std::vector<timeout> timers(arming_threads * timers_per_thread);
    {
        serving_thread s1(q1), s2(q2, true);
        std::vector<std::thread> armers;
        for (int th = 0; th < arming_threads; th++) {
            armers.emplace_back([&, th] {
                unsigned int seed = static_cast<unsigned int>(th);
                for (int round = 0; round < 200; round++) {
                    for (int k = 0; k < timers_per_thread; k++) {
                        int index = th * timers_per_thread + k;
                        timeout_queue& q = (rand_r(&seed) & 1) ? q1 : q2;
                        if (rand_r(&seed) % 5 == 0)
                            timers[index].clear();
                        else
                            timers[index].callback(q, rtimestamp::ms2ticks(rand_r(&seed) % 3),
                                callback_argument(fired, str(index, 0), round));
                    }
                }
                for (int k = 0; k < timers_per_thread; k++) {
                    int index = th * timers_per_thread + k;
                    timers[index].callback(index % 2 ? q1 : q2, rtimestamp::ms2ticks(1),
                        callback_argument(fired, str(index, 0), final_round));
                }
            });
        }
        for (auto& a : armers)
            a.join();
        ASSERT_EQ(finished.wait(20000), 2);
    }
    for (int i = 0; i < arming_threads * timers_per_thread; i++)
        EXPECT_EQ(final_fires[i].load(), 1) << i;
    for (auto& t : timers)
        EXPECT_FALSE(t.pending());
    EXPECT_EQ(q1.wait_id(), 0u);
    EXPECT_EQ(q2.wait_id(), 0u);
}

TEST_F(TimerQueue, NextIfTakesOnlyTheEntryItWasAskedFor)
{
    timeout_queue q;
    timeout x, y;
    rtimestamp now = rtimestamp::now_precise();
    rtimestamp in_an_hour = now;
    in_an_hour += rtimestamp::s2ticks(3600);
    x.callback(q, now, callback_argument(cb1, str("x")));
    y.callback(q, in_an_hour, callback_argument(cb1, str("y")));
    unsigned int const x_id = q.wait_id();

    // Due later than the time given: not taken.
    rtimestamp before = now;
    before += -1;
    EXPECT_FALSE(q.next_if(x_id, before));
    EXPECT_FALSE(q.next_if(x_id + 1, now)) << "another id";
    EXPECT_TRUE(x.pending());

    // Cleared after the serving thread saw it as due: the hour-ahead entry is
    // first now, and must not run in its place.
    x.clear();
    EXPECT_FALSE(q.next_if(x_id, now));
    EXPECT_TRUE(y.pending());
    EXPECT_FALSE(q.next_if(q.wait_id(), now)) << "first, but not due";

    x.callback(q, now, callback_argument(cb1, str("x again")));
    EXPECT_TRUE(q.next_if(q.wait_id(), now));
    EXPECT_FALSE(x.pending());
    EXPECT_TRUE(y.pending());
    EXPECT_EQ(take_ran(), std::vector<std::string> {"f(x again)"});
}

namespace {
std::atomic<int> runs_checked {0};
std::atomic<int> runs_early {0};
// The argument is the entry's due time: running before it is the fault.
void check_not_early(str const& due_text)
{
    rtimestamp due(due_text);
    if (rtimestamp::now_precise() < due)
        runs_early.fetch_add(1);
    runs_checked.fetch_add(1);
}
}

// Threads clear and re-arm timers due now while a thread serves the queue, in
// which timers due in an hour wait: nothing may run before its time, however
// the clearing falls between the serving thread's look and its taking.
TEST_F(TimerQueue, NothingRunsEarlyWhileOtherThreadsClearAndReArm)
{
    single_thread_mode = false;
    runs_checked.store(0);
    runs_early.store(0);
    timeout_queue q;
    constexpr int far_timers = 8;
    timeout far[far_timers];
    for (auto& t : far) {
        rtimestamp due = in_ms(3600 * 1000);
        t.callback(q, due, callback_argument(check_not_early, due.serialize()));
    }
    {
        serving_thread server(q, true);
        std::atomic<bool> stop {false};
        std::vector<std::thread> armers;
        for (int th = 0; th < 3; th++) {
            armers.emplace_back([&, th] {
                unsigned int seed = static_cast<unsigned int>(th + 1);
                timeout mine[8];
                while (!stop.load(std::memory_order_relaxed)) {
                    for (auto& t : mine) {
                        unsigned int r = rand_r(&seed);
                        if (r % 3 == 0) {
                            t.clear();
                        } else {
                            rtimestamp due = in_ms(int(r % 4) - 1); // just overdue to 2 ms ahead
                            t.callback(q, due, callback_argument(check_not_early, due.serialize()));
                        }
                    }
                }
                for (auto& t : mine)
                    t.clear();
            });
        }
        // Enough runs to meet the clearing often, with a deadline.
        rtimestamp deadline = in_ms(3000);
        while (runs_checked.load() < 10000 && rtimestamp::now_precise() < deadline)
            std::this_thread::yield();
        stop.store(true);
        for (auto& a : armers)
            a.join();
    }
    EXPECT_EQ(runs_early.load(), 0) << "of " << runs_checked.load() << " runs";
    EXPECT_GT(runs_checked.load(), 0);
    for (auto& t : far)
        EXPECT_TRUE(t.pending());
    EXPECT_EQ(q.size(), far_timers);
}
