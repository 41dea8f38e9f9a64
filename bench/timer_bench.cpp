// Timer operations on one queue that holds 10,000 live timers: arming an idle
// timer, re-arming an armed one, and firing a due entry (next(), with the copy
// of the callback and its call). Arg 1: the locks are live, as in the running
// daemon; arg 0: single-thread mode, as during start-up.

#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/timeout.h"

namespace {
constexpr int live_timers = 10000;
constexpr int batch = 1000;

void take_call_id(str const& id) { benchmark::DoNotOptimize(id.bytes()); }

// Due times spread over a minute, far enough ahead that none falls due while
// a benchmark runs.
struct spread {
    std::vector<rtimestamp> due;
    explicit spread(int n)
    {
        rtimestamp base = rtimestamp::now_precise();
        base += rtimestamp::s2ticks(3600);
        unsigned int x = 12345;
        for (int i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            rtimestamp t = base;
            t += static_cast<long long>(x % 60000000u) * 1000; // microsecond steps
            due.push_back(t);
        }
    }
};

// A queue with its live timers, each carrying a call-id-like argument.
struct loaded_queue {
    timeout_queue q;
    std::vector<timeout> timers;
    spread times;
    callback_argument cb;
    loaded_queue()
        : timers(live_timers)
        , times(live_timers + 4096)
        , cb(take_call_id, str("a84b4c76e66710@pc33.example.com"))
    {
        for (int i = 0; i < live_timers; i++)
            timers[i].callback(q, times.due[i], cb);
    }
    ~loaded_queue()
    {
        for (auto& t : timers)
            t.clear();
    }
};

void set_mode(benchmark::State& state) { single_thread_mode = state.range(0) == 0; }

void BM_timer_arm(benchmark::State& state)
{
    set_mode(state);
    {
        loaded_queue lq;
        std::vector<timeout> extra(batch);
        int k = 0;
        while (state.KeepRunningBatch(batch)) {
            for (auto& t : extra)
                t.callback(lq.q, lq.times.due[k++ & 4095], lq.cb);
            state.PauseTiming();
            for (auto& t : extra)
                t.clear();
            state.ResumeTiming();
        }
    }
    single_thread_mode = false;
}
BENCHMARK(BM_timer_arm)->Arg(1)->Arg(0);

void BM_timer_rearm(benchmark::State& state)
{
    set_mode(state);
    {
        loaded_queue lq;
        int i = 0, k = 0;
        for (auto _ : state) {
            lq.timers[i].callback(lq.q, lq.times.due[k], lq.cb);
            if (++i == live_timers)
                i = 0;
            k = (k + 1) & 4095;
        }
    }
    single_thread_mode = false;
}
BENCHMARK(BM_timer_rearm)->Arg(1)->Arg(0);

void BM_timer_fire(benchmark::State& state)
{
    set_mode(state);
    {
        loaded_queue lq;
        std::vector<timeout> due(batch);
        // Long overdue: ahead of every live timer, in arming order.
        rtimestamp past;
        past += 1;
        while (state.KeepRunningBatch(batch)) {
            state.PauseTiming();
            for (auto& t : due)
                t.callback(lq.q, past, lq.cb);
            state.ResumeTiming();
            for (int n = 0; n < batch; n++)
                lq.q.next();
        }
    }
    single_thread_mode = false;
}
BENCHMARK(BM_timer_fire)->Arg(1)->Arg(0);
}

BENCHMARK_MAIN();
