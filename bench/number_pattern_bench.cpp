// The wildcard number matcher (permissions, log-in patterns, presence
// lists): a typical pattern, and the worst case of many "*" against a long
// number that almost matches. The reference is the recursive backtracking
// matcher the exchange had before, whose work grows exponentially with the
// number of "*"; it runs on a small case only, which is already slow.

#include <benchmark/benchmark.h>

#include <string>

#include "accounts/number_pattern.h"

namespace {

bool dial_char(int c) { return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-'; }

// The former matcher, reduced to what the cases below use.
bool backtrack(char const* n, char const* p)
{
    for (;;) {
        if (!*p)
            return !*n;
        if (*p == '*') {
            for (char const* k = n;; k++) {
                if (backtrack(k, p + 1))
                    return true;
                if (!*k)
                    return false;
            }
        }
        if (*p == '%') {
            for (char const* k = n;; k++) {
                if (backtrack(k, p + 1))
                    return true;
                if (!*k || !dial_char(*k))
                    return false;
            }
        }
        if (*n != *p)
            return false;
        n++, p++;
    }
}

std::string stars(int count) // "*1*1...*12": never matches a run of 1s
{
    std::string p;
    for (int i = 0; i < count; i++)
        p += "*1";
    return p + "2";
}

void typical(benchmark::State& state)
{
    str const pattern("4[0-9]%");
    str const number("4711");
    for (auto _ : state)
        benchmark::DoNotOptimize(dialplan_match_tel(number, pattern));
}
BENCHMARK(typical);

void worst_case(benchmark::State& state)
{
    std::string const p = stars(127);
    std::string const n(size_t(state.range(0)), '1');
    str const pattern(p.data(), int(p.size()));
    str const number(n.data(), int(n.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(dialplan_match_tel(number, pattern));
}
BENCHMARK(worst_case)->Arg(64)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

void worst_case_small(benchmark::State& state)
{
    std::string const p = stars(5);
    std::string const n(40, '1');
    str const pattern(p.data(), int(p.size()));
    str const number(n.data(), int(n.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(dialplan_match_tel(number, pattern));
}
BENCHMARK(worst_case_small)->Unit(benchmark::kMicrosecond);

void reference_backtracking_small(benchmark::State& state)
{
    std::string const p = stars(5);
    std::string const n(40, '1');
    for (auto _ : state)
        benchmark::DoNotOptimize(backtrack(n.c_str(), p.c_str()));
}
BENCHMARK(reference_backtracking_small)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
