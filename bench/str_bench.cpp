// str against std::string and snprintf on the same data. Each benchmark runs
// with the locks live (arg 1, as in the running daemon: the main figures) and
// in single-thread mode (arg 0, as during start-up, locks off: for reference).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/str.h"

namespace {
std::string const text_200 = [] {
    std::string t;
    for (int i = 0; i < 200; i++)
        t += char('a' + i % 26);
    return t;
}();

// std::string on glibc's malloc, as it would run outside this process's
// allocator (the plain std::string here runs on the block allocator).
template <class T> struct glibc_allocator {
    using value_type = T;
    glibc_allocator() = default;
    template <class U> glibc_allocator(glibc_allocator<U> const&) { }
    T* allocate(size_t n) { return static_cast<T*>(std::malloc(n * sizeof(T))); }
    void deallocate(T* p, size_t) { std::free(p); }
    bool operator==(glibc_allocator const&) const { return true; }
};
using glibc_string = std::basic_string<char, std::char_traits<char>, glibc_allocator<char>>;

struct lock_mode {
    explicit lock_mode(benchmark::State& state) { single_thread_mode = state.range(0) == 0; }
    ~lock_mode() { single_thread_mode = false; }
};

void BM_str_copy_drop(benchmark::State& state)
{
    lock_mode mode(state);
    str const source(text_200.c_str());
    for (auto _ : state) {
        str copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_str_copy_drop)->Arg(1)->Arg(0);

// Copy, cut a view and drop both, on 1 to 8 threads, each thread on strings of
// its own as the daemon's threads work on their own messages. Arg 1: locks
// live; arg 0 (one thread only): locks off, for reference.
void BM_str_copy_view_drop(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = state.range(0) == 0;
    str const source(text_200.c_str());
    for (auto _ : state) {
        str copy(source);
        str part = source.substr(50, 100);
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(part);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        single_thread_mode = false;
}
BENCHMARK(BM_str_copy_view_drop)->Arg(1)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_str_copy_view_drop)->Arg(0)->Threads(1)->UseRealTime();

void BM_std_string_copy_view_drop(benchmark::State& state)
{
    std::string const source(text_200);
    for (auto _ : state) {
        std::string copy(source);
        std::string part = source.substr(50, 100);
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(part);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_std_string_copy_view_drop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_std_string_copy_drop(benchmark::State& state)
{
    lock_mode mode(state);
    std::string const source(text_200);
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_std_string_copy_drop)->Arg(1)->Arg(0);

void BM_glibc_string_copy_drop(benchmark::State& state)
{
    lock_mode mode(state);
    glibc_string const source(text_200.c_str());
    for (auto _ : state) {
        glibc_string copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_glibc_string_copy_drop)->Arg(1);

void BM_str_substr(benchmark::State& state)
{
    lock_mode mode(state);
    str const source(text_200.c_str());
    for (auto _ : state) {
        str part = source.substr(50, 100);
        benchmark::DoNotOptimize(part);
    }
}
BENCHMARK(BM_str_substr)->Arg(1)->Arg(0);

void BM_std_string_substr(benchmark::State& state)
{
    lock_mode mode(state);
    std::string const source(text_200);
    for (auto _ : state) {
        std::string part = source.substr(50, 100);
        benchmark::DoNotOptimize(part);
    }
}
BENCHMARK(BM_std_string_substr)->Arg(1)->Arg(0);

void BM_glibc_string_substr(benchmark::State& state)
{
    lock_mode mode(state);
    glibc_string const source(text_200.c_str());
    for (auto _ : state) {
        glibc_string part = source.substr(50, 100);
        benchmark::DoNotOptimize(part);
    }
}
BENCHMARK(BM_glibc_string_substr)->Arg(1);

// A 1,000-byte text built from 25-byte pieces, as a message is built from headers.
void BM_str_append(benchmark::State& state)
{
    lock_mode mode(state);
    str const piece("Via: SIP/2.0/UDP 10.0.0.1");
    for (auto _ : state) {
        str text;
        for (int i = 0; i < 40; i++)
            text += piece;
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_str_append)->Arg(1)->Arg(0);

void BM_std_string_append(benchmark::State& state)
{
    lock_mode mode(state);
    std::string const piece("Via: SIP/2.0/UDP 10.0.0.1");
    for (auto _ : state) {
        std::string text;
        for (int i = 0; i < 40; i++)
            text += piece;
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_std_string_append)->Arg(1)->Arg(0);

void BM_str_sprintf(benchmark::State& state)
{
    lock_mode mode(state);
    str const host("pbx.example.com");
    str const branch("z9hG4bK-524287-1---a6f3e9c1");
    for (auto _ : state) {
        str line = str::sprintf(
            "Via: SIP/2.0/UDP %s:%d;branch=%s;rport\r\n", str::arg_str(host), str::arg_int(5060), str::arg_str(branch));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_str_sprintf)->Arg(1)->Arg(0);

void BM_snprintf(benchmark::State& state)
{
    lock_mode mode(state);
    std::string const host("pbx.example.com");
    std::string const branch("z9hG4bK-524287-1---a6f3e9c1");
    for (auto _ : state) {
        char line[256];
        int n = snprintf(
            line, sizeof line, "Via: SIP/2.0/UDP %s:%d;branch=%s;rport\r\n", host.c_str(), 5060, branch.c_str());
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_snprintf)->Arg(1)->Arg(0);
}

BENCHMARK_MAIN();
