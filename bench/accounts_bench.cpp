// The lookups every request makes, at the size of a large installation:
// 10,000 extensions in 100 domains, each with a name and a number alias,
// two REGISTER bindings and a dialog subscription. Every lookup takes
// ctrl_run_mutex as the control thread does, and runs on several threads
// at once, so the figures include the lock.
//
// The scan is the reference: the same name found by walking the alias table,
// which is what a lookup without the name index costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "runtime/locks.h"
#include "runtime/process.h"

namespace {

constexpr int domain_count = 100;
constexpr int per_domain = 100;
constexpr int account_count = domain_count * per_domain;

str num(int n) { return str::sprintf("%d", n); }

int domain_ids[domain_count];
int account_ids[account_count];

// Rows only in memory: the figures are the lookups, not the disk.
void build()
{
    char dir[] = "/tmp/tolmund-accounts-bench.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    single_thread_mode = true;
    config_file = str("pbx.xml");
    init_config();
    init_tables();
    rtimestamp end = rtimestamp::now_precise();
    end += rtimestamp::s2ticks(3600);
    str const life = end.serialize();
    for (int d = 0; d < domain_count; d++) {
        int const domain = domains.add_row(false);
        domain_ids[d] = domain;
        str const name = str::sprintf("d%d.example", d);
        domains.set(domain, domains_name, name, false, false);
        domains.set(domain, domains_country_code, str("49"), false, false);
        domains.set(domain, domains_area_code, str("030"), false, false);
        int const host = domain_alias.add_row(false);
        domain_alias.set(host, domain_alias_domain, num(domain), false, false);
        domain_alias.set(host, domain_alias_name, name, false, false);
        for (int u = 0; u < per_domain; u++) {
            int const i = d * per_domain + u;
            int const user = users.add_row(false);
            int const row = extensions.add_row(false);
            account_ids[i] = user;
            str const names[] = {num(100 + u), str::sprintf("+49301%05d", i)};
            int first = 0;
            for (str const& n : names) {
                int const alias = user_alias.add_row(false);
                if (first == 0)
                    first = alias;
                user_alias.set(alias, user_alias_user, num(user), false, false);
                user_alias.set(alias, user_alias_domain, num(domain), false, false);
                user_alias.set(alias, user_alias_name, n, false, false);
            }
            users.set(user, users_alias, num(first), false, false);
            users.set(user, users_domain, num(domain), false, false);
            users.set(user, users_type_name, str("extensions"), false, false);
            users.set(user, users_type_index, num(row), false, false);
            for (char const* event : {"", "", "dialog"}) {
                int const reg = registrations.add_row(false);
                registrations.set(reg, registrations_tuser, num(user), false, false);
                registrations.set(reg, registrations_event, str(event), false, false);
                registrations.set(reg, registrations_rdate, life, false, false);
            }
        }
    }
    domain_index::update_domains();
    single_thread_mode = false;
}

void ensure_built()
{
    static std::once_flag once;
    std::call_once(once, build);
}

// A spread of keys: consecutive iterations touch different rows.
int pick(std::atomic<unsigned>& counter) { return int((counter.fetch_add(7919) * 2654435761u) % account_count); }

void BM_find_user(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    int found = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        str const name = num(100 + i % per_domain);
        mutex_lock lock(ctrl_run_mutex);
        found += find_user(domain_ids[i / per_domain], name, false) == account_ids[i];
    }
    if (found != int(state.iterations()))
        state.SkipWithError("an account was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_user)->Threads(1)->Threads(4)->UseRealTime();

// user@host: the host lookup, then the name.
void BM_find_user_at_host(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    int found = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        str const text = str::sprintf("%d@D%d.example", 100 + i % per_domain, i / per_domain);
        mutex_lock lock(ctrl_run_mutex);
        found += find_user(text, false) == account_ids[i];
    }
    if (found != int(state.iterations()))
        state.SkipWithError("an account was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_user_at_host)->Threads(1)->Threads(4)->UseRealTime();

// A number from any domain, as a trunk call finds its extension.
void BM_find_tel_user(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    int found = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        str const number = str::sprintf("+49301%05d", i);
        mutex_lock lock(ctrl_run_mutex);
        found += find_tel_user(number) == account_ids[i];
    }
    if (found != int(state.iterations()))
        state.SkipWithError("an account was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_tel_user)->Threads(1)->Threads(4)->UseRealTime();

void BM_get_registrations(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    size_t bindings = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        mutex_lock lock(ctrl_run_mutex);
        bindings += get_registrations(account_ids[i], str()).size();
    }
    if (bindings != 2 * size_t(state.iterations()))
        state.SkipWithError("a binding was missing");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_registrations)->Threads(1)->Threads(4)->UseRealTime();

// The reference: the same lookup as a walk over every alias row.
void BM_find_user_by_scan(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    int found = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        str const name = num(100 + i % per_domain);
        str const domain = num(domain_ids[i / per_domain]);
        mutex_lock lock(ctrl_run_mutex);
        for (int row = user_alias.first(); row != 0; row = user_alias.next(row)) {
            if (user_alias.get(row, user_alias_name) == name && user_alias.get(row, user_alias_domain) == domain) {
                found += user_alias.get(row, user_alias_user).value() == account_ids[i];
                break;
            }
        }
    }
    if (found != int(state.iterations()))
        state.SkipWithError("an account was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_find_user_by_scan)->Threads(1)->UseRealTime();

} // namespace

namespace {
// The floor under every lookup above: a key made, the lock taken, one cell
// read.
void BM_lock_key_and_one_cell(benchmark::State& state)
{
    ensure_built();
    static std::atomic<unsigned> counter {0};
    int found = 0;
    for (auto _ : state) {
        int const i = pick(counter);
        str const name = num(100 + i % per_domain);
        mutex_lock lock(ctrl_run_mutex);
        found += user_alias.get(account_ids[i], user_alias_name).length();
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_lock_key_and_one_cell)->Threads(1)->UseRealTime();
} // namespace
BENCHMARK_MAIN();
