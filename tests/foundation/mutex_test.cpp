// Locks and semaphores.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "foundation/callback.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "test_support.h"

namespace {
using test_support::alert_file;

using ms = std::chrono::milliseconds;
auto since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count();
}
}

TEST(Mutex, DoesNothingInSingleThreadMode)
{
    single_thread_mode = true; // as at start-up (tests may share a process)
    alert_file log;
    mutex m;
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    m.unlock(); // not even an unbalanced release counts
    EXPECT_EQ(log.text(), "");
}

TEST(Mutex, NestedHoldsWriteAlerts)
{
    single_thread_mode = false;
    alert_file log;
    mutex m;
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    EXPECT_EQ(log.text(), "ALERT: Allocate Mutex\nALERT: Release Mutex\n");
    // The lock is free again: another thread can take it.
    bool taken = false;
    std::thread t([&] {
        m.lock();
        taken = true;
        m.unlock();
    });
    t.join();
    EXPECT_TRUE(taken);
}

TEST(Mutex, AlertsCarryTheNameAndGoNowhereWithoutAFile)
{
    single_thread_mode = false;
    {
        mutex m;
        m.lock();
        m.lock(); // no log file: nothing happens
        m.unlock();
        m.unlock();
    }
    alert_file log;
    {
        mutex m;
        m.set_name("timers");
        m.lock();
        m.lock();
        m.unlock();
        m.unlock();
#ifndef __SANITIZE_THREAD__ // which stops the test at a held lock's destruction
        m.lock();
        // Destroyed while held.
        m.~mutex();
        new (&m) mutex();
#endif
    }
    std::string expect = "ALERT: timers: Allocate Mutex\nALERT: timers: Release Mutex\n";
#ifndef __SANITIZE_THREAD__
    expect += "ALERT: timers: Destroy Mutex\n";
#endif
    EXPECT_EQ(log.text(), expect);
}

TEST(Mutex, ExcludesOtherThreads)
{
    single_thread_mode = false;
    mutex m;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 100000; i++) {
            m.lock();
            counter++;
            m.unlock();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
}

TEST(Semaphore, CountsSignalsBeforeWaits)
{
    semaphore s;
    s.signal();
    s.signal();
    EXPECT_EQ(s.wait(1000), 2);
    EXPECT_EQ(s.wait(1000), 2);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.wait(30), 1);
    EXPECT_GE(since(t0), 25);
}

TEST(Semaphore, ZeroTimeout)
{
    semaphore s;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.wait(0), 1);
    EXPECT_LT(since(t0), 50);
    s.signal();
    EXPECT_EQ(s.wait(0), 2);
}

TEST(Semaphore, WakesAWaiterFromAnotherThread)
{
    single_thread_mode = false;
    semaphore go, done;
    std::thread t([&] {
        if (go.wait(10000) == 2)
            done.signal();
    });
    go.signal();
    EXPECT_EQ(done.wait(10000), 2);
    t.join();
    // One signal releases exactly one wait.
    semaphore one;
    int woken = 0;
    mutex m;
    std::thread w1([&] {
        if (one.wait(200) == 2) {
            m.lock();
            woken++;
            m.unlock();
        }
    });
    std::thread w2([&] {
        if (one.wait(200) == 2) {
            m.lock();
            woken++;
            m.unlock();
        }
    });
    one.signal();
    w1.join();
    w2.join();
    EXPECT_EQ(woken, 1);
}

TEST(Semaphore, UntimedWait)
{
    semaphore s;
    std::thread t([&] { s.signal(); });
    EXPECT_EQ(s.wait(), 2);
    t.join();
}

// Signals from several threads to several sleeping waiters: each signal is
// taken by exactly one wait, none is lost between a waiter's look and its
// sleep, and a waiter that timed out leaves no claim behind.
TEST(Semaphore, ManySignallersAndWaitersLoseNothing)
{
    single_thread_mode = false;
    constexpr int signallers = 4, waiters = 3, per_signaller = 5000;
    semaphore s;
    // Exactly one wait per signal, shared out among the waiters: a lost
    // wake-up leaves a wait asleep with a count there until its deadline.
    std::atomic<int> tickets {0}, taken {0}, failed {0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; w++)
        threads.emplace_back([&] {
            while (tickets.fetch_add(1) < signallers * per_signaller) {
                if (s.wait(5000) == 2)
                    taken++;
                else
                    failed++;
            }
        });
    for (int t = 0; t < signallers; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < per_signaller; i++)
                s.signal();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), signallers * per_signaller);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(s.wait(0), 1) << "no count left over";
    s.signal();
    EXPECT_EQ(s.wait(0), 2);
}

// Threads may still hold the process-wide locks while exit() runs the static
// destructors: none of them is destroyed.
TEST(Mutex, ProcessWideLocksOutliveExit)
{
    EXPECT_EQ(test_support::alerts_of_exit_holding({&log_mutex, &utils::mutex_ip, &callback_mutex}), "");
}
