// The lifetimes of the transaction layer's records (stored responses above
// all: a busy registrar holds two per registration for 32 s), with the locks
// live as in the running daemon. Each thread stands for one SIP server with
// 20,000 live records, its own big lock held for each operation as the SIP
// threads hold theirs. Measured on 1 and 4 threads:
//   per_record_timer  the former way: a timer in each record, armed on the
//                     SIP timer queue and run from it at its end
//   one_queue         an entry in the one lifetime queue of all records,
//                     taken off at its end
// Both record a lifetime that is already over and end it, ahead of every
// live one. The counter bytes_per_lifetime is what each live record carries
// for its lifetime. Time per operation is per thread; items per second is
// the sum over threads.

#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/mutex.h"
#include "foundation/timeout.h"
#include "sipserver/sip_send.h"

namespace {
constexpr int live_records = 20000;

void end_record(int number) { benchmark::DoNotOptimize(number); }

// Lifetimes of the live records, from a minute to an hour ahead: none falls
// due while a benchmark runs.
std::vector<rtimestamp> ahead(unsigned int seed)
{
    std::vector<rtimestamp> due;
    rtimestamp base = rtimestamp::now_precise();
    base += rtimestamp::s2ticks(60);
    unsigned int x = seed;
    for (int i = 0; i < live_records; i++) {
        x = x * 1103515245u + 12345u;
        rtimestamp t = base;
        t += static_cast<long long>(x % 3600000u) * 1000000; // millisecond steps
        due.push_back(t);
    }
    return due;
}

void threads_on(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = false;
}

void BM_lifetime_per_record_timer(benchmark::State& state)
{
    threads_on(state);
    mutex big_lock;
    timeout_queue q;
    std::vector<timeout> records(live_records);
    std::vector<rtimestamp> const due = ahead(12345u + unsigned(state.thread_index()));
    for (int i = 0; i < live_records; i++)
        records[i].callback(q, due[i], callback_argument(&end_record, -1 - i));
    timeout t;
    rtimestamp past;
    past += 1;
    int number = -live_records;
    for (auto _ : state) {
        mutex_lock l(big_lock);
        t.callback(q, past, callback_argument(&end_record, --number));
        q.next();
    }
    for (timeout& r : records)
        r.clear();
    state.SetItemsProcessed(state.iterations());
    // The timer in the record and its entry in the queue's heap and slots.
    state.counters["bytes_per_lifetime"] =
        benchmark::Counter(double(sizeof(timeout) + 24 + 16), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_lifetime_per_record_timer)->Threads(1)->Threads(4)->UseRealTime();

void BM_lifetime_one_queue(benchmark::State& state)
{
    threads_on(state);
    mutex big_lock;
    lifetime_queue q;
    std::vector<rtimestamp> const due = ahead(12345u + unsigned(state.thread_index()));
    for (int i = 0; i < live_records; i++)
        q.add(due[i], -1 - i);
    rtimestamp past;
    past += 1;
    int number = -live_records;
    for (auto _ : state) {
        mutex_lock l(big_lock);
        q.add(past, --number);
        rtimestamp const now = rtimestamp::now_precise();
        end_record(q.take_due(now));
    }
    state.SetItemsProcessed(state.iterations());
    // Its entry in the queue's heap.
    state.counters["bytes_per_lifetime"] =
        benchmark::Counter(double(sizeof(rtimestamp) + 8 + 8), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_lifetime_one_queue)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK_MAIN();
