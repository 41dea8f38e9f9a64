// The cost of a log call: the check that suppresses a message must cost next
// to nothing, since every subsystem guards its messages with it on every
// packet. Also a message folded as a repeat, and one that is recorded.

#include <benchmark/benchmark.h>

#include "foundation/trace.h"

namespace {
void setup_log(benchmark::State& state)
{
    single_thread_mode = state.range(0) == 0;
    log_up = true;
    set_log_level(5);
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, g != 2);
    set_log_file(str());
    set_log_length(100);
}

// Level above the threshold: the formatter never runs.
void BM_log_suppressed_by_level(benchmark::State& state)
{
    setup_log(state);
    str const call_id("a84b4c76e66710@pc33.example.com");
    for (auto _ : state) {
        log_msg(log_group::sip, 9, str::sprintf("SIP: retransmitting %s", str::arg_str(call_id)), str::null);
        benchmark::ClobberMemory();
    }
    single_thread_mode = false;
}
BENCHMARK(BM_log_suppressed_by_level)->Arg(1)->Arg(0);

void BM_log_suppressed_by_group(benchmark::State& state)
{
    setup_log(state);
    for (auto _ : state) {
        log_msg(log_group::media, 0, str("media"), str::null);
        benchmark::ClobberMemory();
    }
    single_thread_mode = false;
}
BENCHMARK(BM_log_suppressed_by_group)->Arg(1)->Arg(0);

// The same check on 1 and 4 threads at once, with the locks live, while the
// switches are atomics every thread reads.
void BM_log_suppressed_threads(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        setup_log(state);
        single_thread_mode = false;
    }
    for (auto _ : state) {
        log_msg(log_group::sip, 9, str("never"), str::null);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_log_suppressed_threads)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// The same message again: only counted.
void BM_log_folded_repeat(benchmark::State& state)
{
    setup_log(state);
    str const text("Registration refreshed for 41@example.com");
    log_add_message(log_group::general, 5, text, str::null);
    for (auto _ : state)
        log_add_message(log_group::general, 5, text, str::null);
    drain_log_queue();
    single_thread_mode = false;
}
BENCHMARK(BM_log_folded_repeat)->Arg(1)->Arg(0);

// A message that is recorded and queued (the logging thread's writing is
// measured apart, by draining every 64 entries without a file).
void BM_log_recorded(benchmark::State& state)
{
    setup_log(state);
    str const a("Call from 41"), b("Call from 42");
    int n = 0;
    for (auto _ : state) {
        log_add_message(log_group::general, 5, (n & 1) ? a : b, str::null);
        if (++n % 64 == 0) {
            state.PauseTiming();
            drain_log_queue();
            state.ResumeTiming();
        }
    }
    drain_log_queue();
    single_thread_mode = false;
}
BENCHMARK(BM_log_recorded)->Arg(1)->Arg(0);
}

BENCHMARK_MAIN();
