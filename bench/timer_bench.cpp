// Timer operations with the locks live, as in the running daemon: each thread
// works on a queue of its own that holds 10,000 live timers (the SIP timer,
// RTP and control threads each serve their own queue, and other threads arm
// timers on them). Measured on 1 and 4 threads:
//   arm_clear  arming an idle timer and clearing it again
//   rearm      re-arming an armed timer to a new due time
//   fire       arming an overdue timer and running it from the queue (the
//              copy of its callback and the call)
// Time per operation is per thread; items per second is the sum over threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/timeout.h"

namespace {
constexpr int live_timers = 10000;
constexpr int spare_times = 4096;

void take_call_id(str const& id) { benchmark::DoNotOptimize(id.bytes()); }

// A queue with its live timers, each carrying a call-id-like argument, due
// over a minute an hour ahead so that none falls due while a benchmark runs.
struct loaded_queue {
    timeout_queue q;
    std::vector<timeout> timers;
    std::vector<rtimestamp> due;
    callback_argument cb;
    explicit loaded_queue(unsigned int seed)
        : timers(live_timers)
        , cb(take_call_id, str("a84b4c76e66710@pc33.example.com"))
    {
        rtimestamp base = rtimestamp::now_precise();
        base += rtimestamp::s2ticks(3600);
        unsigned int x = seed;
        for (int i = 0; i < live_timers + spare_times; i++) {
            x = x * 1103515245u + 12345u;
            rtimestamp t = base;
            t += static_cast<long long>(x % 60000000u) * 1000; // microsecond steps
            due.push_back(t);
        }
        for (int i = 0; i < live_timers; i++)
            timers[i].callback(q, due[i], cb);
    }
    ~loaded_queue()
    {
        for (auto& t : timers)
            t.clear();
    }
    rtimestamp const& spare(int k) const { return due[live_timers + (k & (spare_times - 1))]; }
};

// Locks live from the start: the first thread leaves single-thread mode
// before any thread touches a queue.
void threads_on(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = false;
}

void BM_timer_arm_clear(benchmark::State& state)
{
    threads_on(state);
    loaded_queue lq(12345u + unsigned(state.thread_index()));
    timeout t;
    int k = 0;
    for (auto _ : state) {
        t.callback(lq.q, lq.spare(k++), lq.cb);
        t.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_timer_arm_clear)->Threads(1)->Threads(4)->UseRealTime();

void BM_timer_rearm(benchmark::State& state)
{
    threads_on(state);
    loaded_queue lq(12345u + unsigned(state.thread_index()));
    int i = 0, k = 0;
    for (auto _ : state) {
        lq.timers[i].callback(lq.q, lq.spare(k++), lq.cb);
        if (++i == live_timers)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_timer_rearm)->Threads(1)->Threads(4)->UseRealTime();

void BM_timer_fire(benchmark::State& state)
{
    threads_on(state);
    loaded_queue lq(12345u + unsigned(state.thread_index()));
    timeout t;
    // Long overdue: ahead of every live timer.
    rtimestamp past;
    past += 1;
    for (auto _ : state) {
        t.callback(lq.q, past, lq.cb);
        lq.q.next();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_timer_fire)->Threads(1)->Threads(4)->UseRealTime();

// The hand-over between two threads that each bus message makes: one thread
// signals the semaphore another sleeps on (a post waking the other half's
// timer thread), which answers on a second one. Round trips per second, with
// the waking thread signalling again as soon as it runs, as a poster does.
void BM_semaphore_ping_pong(benchmark::State& state)
{
    single_thread_mode = false;
    semaphore ping, pong;
    std::atomic<bool> stop {false};
    std::thread other([&] {
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.signal();
        }
    });
    for (auto _ : state) {
        ping.signal();
        pong.wait();
    }
    stop = true;
    ping.signal();
    other.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_semaphore_ping_pong)->UseRealTime();

// Signals to a semaphore nobody sleeps on, from several threads, as timers
// armed while their thread is awake do.
void BM_semaphore_signal_awake(benchmark::State& state)
{
    single_thread_mode = false;
    static semaphore s;
    for (auto _ : state)
        s.signal();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_semaphore_signal_awake)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK_MAIN();
