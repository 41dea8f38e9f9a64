// Allocate/release pairs and bursts of the block allocator against glibc
// malloc/free, on one and several threads. Arg 1: the locks are live, as in
// the running daemon; arg 0: single-thread mode (locks off), as during start-up.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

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

// Bursts: a thread takes n blocks, then gives them all back, as a message is
// parsed into many small objects and dropped. Larger than a thread's cache,
// so the bins are reached. Locks live; sizes cycle over the small bins.
size_t const burst_sizes[8] = {24, 40, 64, 100, 160, 256, 48, 32};

void BM_block_burst(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = false;
    size_t const n = size_t(state.range(0));
    std::vector<void*> blocks(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++)
            blocks[i] = str::malloc(burst_sizes[i & 7]);
        for (size_t i = 0; i < n; i++)
            str::free(blocks[i]);
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_block_burst)->Arg(100)->Arg(1000)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_glibc_burst(benchmark::State& state)
{
    size_t const n = size_t(state.range(0));
    std::vector<void*> blocks(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++)
            blocks[i] = std::malloc(burst_sizes[i & 7]);
        for (size_t i = 0; i < n; i++)
            std::free(blocks[i]);
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_glibc_burst)->Arg(100)->Arg(1000)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
}

BENCHMARK_MAIN();
