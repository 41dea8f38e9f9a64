// Allocate/release pairs of the block allocator against glibc malloc/free,
// single-threaded and with two threads. Arg 1: the string lock is live, as in
// the running daemon; arg 0: single-thread mode, as during start-up.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "foundation/str.h"

namespace {
void set_mode(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = state.range(1) == 0;
}

void BM_block_pair(benchmark::State& state)
{
    set_mode(state);
    size_t n = size_t(state.range(0));
    for (auto _ : state) {
        void* p = str::malloc(n);
        benchmark::DoNotOptimize(p);
        str::free(p);
    }
    if (state.thread_index() == 0)
        single_thread_mode = false;
}
BENCHMARK(BM_block_pair)->Args({64, 1})->Args({1024, 1})->Args({64, 0})->Args({1024, 0});
BENCHMARK(BM_block_pair)->Args({64, 1})->Args({1024, 1})->Threads(2);

void BM_glibc_pair(benchmark::State& state)
{
    size_t n = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(n);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_glibc_pair)->Args({64, 1})->Args({1024, 1});
BENCHMARK(BM_glibc_pair)->Args({64, 1})->Args({1024, 1})->Threads(2);
}

BENCHMARK_MAIN();
