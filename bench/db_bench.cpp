// The table store at the size of a busy exchange's call-record table: 100,000
// rows with an indexed column. Inserting, an indexed lookup, a scan of every
// row, and the cold load of a directory of 20,000 row files into a new table
// object (the page cache is warm: the files were written in set-up).
// Locks are live, as in the running daemon.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ftw.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/db.h"
#include "foundation/str.h"
#include "runtime/locks.h"

namespace {

constexpr int table_rows = 100000;
constexpr int file_rows = 20000;

char const* const column_names[] = {"call_id", "from", "to", "start", "duration", "trunk", "domain", "status"};
constexpr int column_count = int(sizeof column_names / sizeof column_names[0]);

struct columns_t {
    str names[column_count];
    columns_t()
    {
        for (int c = 0; c < column_count; c++)
            names[c] = str(column_names[c]);
    }
};
columns_t const& columns()
{
    static columns_t const c;
    return c;
}

void declare(table& t)
{
    // The call id leads the lookups; the domain is indexed as the schema does
    // for the columns that group rows.
    for (int c = 0; c < column_count; c++)
        t.add_column(columns().names[c], c == 0 || c == 6);
}

str call_id(int i) { return str::sprintf("%d-a84b4c76e66710@pc33.example.com", str::arg_int(i * 7919)); }

// Fills row id with the cells of record i.
void fill(table& t, int id, int i)
{
    columns_t const& c = columns();
    t.set(id, c.names[0], call_id(i), false, false);
    t.set(id, c.names[1],
        str::sprintf("\"Alice %d\" <sip:%d@example.com>", str::arg_int(i), str::arg_int(100 + i % 900)), false, false);
    t.set(id, c.names[2], str::sprintf("sip:%d@example.com", str::arg_int(200 + i % 700)), false, false);
    t.set(id, c.names[3], str::sprintf("%d", str::arg_int(1700000000 + i)), false, false);
    t.set(id, c.names[4], str::sprintf("%d", str::arg_int(i % 3600)), false, false);
    t.set(id, c.names[5], str::sprintf("%d", str::arg_int(i % 4)), false, false);
    t.set(id, c.names[6], str::sprintf("domain%d.example.com", str::arg_int(i % 20)), false, false);
    t.set(id, c.names[7], i % 11 ? str("answered") : str("missed"), false, false);
}

// The filled table shared by the read benchmarks; lives in memory only.
table& big_table()
{
    static table* t = [] {
        single_thread_mode = false;
        table* r = new table(false);
        declare(*r);
        for (int i = 0; i < table_rows; i++)
            fill(*r, r->add_row(false), i);
        return r;
    }();
    return *t;
}

void BM_insert_100k(benchmark::State& state)
{
    single_thread_mode = false;
    for (auto _ : state) {
        auto t = std::make_unique<table>(false);
        declare(*t);
        for (int i = 0; i < table_rows; i++)
            fill(*t, t->add_row(false), i);
        benchmark::DoNotOptimize(t->size());
        state.PauseTiming(); // the destruction is not part of the insert
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * table_rows);
}
BENCHMARK(BM_insert_100k)->Unit(benchmark::kMillisecond);

// The same without formatting the values: the store's own share. Call ids
// are unique; the other cells come from a pool of records.
void BM_insert_100k_prebuilt(benchmark::State& state)
{
    single_thread_mode = false;
    constexpr int pool = 4096;
    columns_t const& c = columns();
    std::vector<str> ids;
    ids.reserve(table_rows);
    for (int i = 0; i < table_rows; i++)
        ids.push_back(call_id(i));
    std::vector<str> values;
    {
        table source(false);
        declare(source);
        for (int i = 0; i < pool; i++) {
            int const id = source.add_row(false);
            fill(source, id, i);
            for (int k = 1; k < column_count; k++)
                values.push_back(source.get(id, c.names[k]));
        }
    }
    for (auto _ : state) {
        auto t = std::make_unique<table>(false);
        declare(*t);
        for (int i = 0; i < table_rows; i++) {
            int const id = t->add_row(false);
            t->set(id, c.names[0], ids[size_t(i)], false, false);
            str const* v = &values[size_t(i % pool) * (column_count - 1)];
            for (int k = 1; k < column_count; k++)
                t->set(id, c.names[k], v[k - 1], false, false);
        }
        benchmark::DoNotOptimize(t->size());
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * table_rows);
}
BENCHMARK(BM_insert_100k_prebuilt)->Unit(benchmark::kMillisecond);

void BM_indexed_lookup(benchmark::State& state)
{
    table& t = big_table();
    // Keys in random order, so the lookups do not walk the tree in order.
    std::vector<str> keys;
    for (int i = 0; i < 4096; i++)
        keys.push_back(call_id(int(std::mt19937(unsigned(i))() % table_rows)));
    str const& column = columns().names[0];
    size_t k = 0;
    int found = 0;
    for (auto _ : state) {
        found += t.search(column, keys[k]) != 0;
        k = (k + 1) & 4095;
    }
    benchmark::DoNotOptimize(found);
    if (found != int(state.iterations()))
        state.SkipWithError("a key was not found");
}
BENCHMARK(BM_indexed_lookup);

// A lookup through the index followed by reading two cells of the row: what
// a handler does with the row it found.
void BM_indexed_lookup_and_get(benchmark::State& state)
{
    table& t = big_table();
    std::vector<str> keys;
    for (int i = 0; i < 4096; i++)
        keys.push_back(call_id(int(std::mt19937(unsigned(i))() % table_rows)));
    columns_t const& c = columns();
    size_t k = 0;
    int total = 0;
    for (auto _ : state) {
        int const id = t.search(c.names[0], keys[k]);
        total += t.get(id, c.names[2]).length() + t.get(id, c.names[4]).length();
        k = (k + 1) & 4095;
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_indexed_lookup_and_get);

// A value held by no row in a column without index: every row is compared.
void BM_scan_unindexed(benchmark::State& state)
{
    table& t = big_table();
    str const& column = columns().names[2];
    str const missing("sip:none@example.com");
    for (auto _ : state)
        benchmark::DoNotOptimize(t.search(column, missing));
    state.SetItemsProcessed(int64_t(state.iterations()) * table_rows);
}
BENCHMARK(BM_scan_unindexed)->Unit(benchmark::kMicrosecond);

// Listing the newest 50 missed calls: a reverse scan with a limit.
void BM_search_list_newest(benchmark::State& state)
{
    table& t = big_table();
    columns_t const& c = columns();
    str const missed("missed");
    for (auto _ : state)
        benchmark::DoNotOptimize(t.search_list(c.names[7], missed, 50, 0, true).size());
}
BENCHMARK(BM_search_list_newest)->Unit(benchmark::kMicrosecond);

// The rows of one domain through its index, counted.
void BM_count_indexed_group(benchmark::State& state)
{
    table& t = big_table();
    str const domain("domain7.example.com");
    for (auto _ : state)
        benchmark::DoNotOptimize(t.count(columns().names[6], domain));
}
BENCHMARK(BM_count_indexed_group);

// A directory of row files written once per process, removed at exit.
struct row_directory {
    std::string root;
    str xml_dir, tlvb_dir;
    row_directory()
    {
        std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/db_bench.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return;
        root = buf.data();
        xml_dir = str((root + "/cdrx").c_str());
        tlvb_dir = str((root + "/cdrb").c_str());
        // Queued and written in batches: set-up, not the figure.
        write_tables_behind();
        for (bool binary : {false, true}) {
            table t(true);
            if (binary)
                t.use_binary();
            declare(t);
            t.read_table(binary ? tlvb_dir : xml_dir, 0, 0);
            for (int i = 0; i < file_rows; i++) {
                int const id = t.add_row(false);
                fill(t, id, i);
                t.write_row(id, false);
            }
            flush_tables();
        }
        stop_table_writer();
    }
    ~row_directory()
    {
        if (!root.empty())
            nftw(
                root.c_str(), [](char const* p, struct stat const*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};
row_directory& files()
{
    static row_directory d;
    return d;
}

void cold_load(benchmark::State& state, bool binary)
{
    single_thread_mode = false;
    row_directory& d = files();
    if (d.root.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    int loaded = 0;
    for (auto _ : state) {
        auto t = std::make_unique<table>(true);
        if (binary)
            t->use_binary();
        declare(*t);
        // No pause: the pacing of the background load is time given away on
        // purpose, not work.
        t->read_table(binary ? d.tlvb_dir : d.xml_dir, 0, 0);
        loaded = t->size();
        state.PauseTiming(); // destroying the table writes nothing
        t.reset();
        state.ResumeTiming();
    }
    if (loaded != file_rows)
        state.SkipWithError("not every row loaded");
    state.SetItemsProcessed(int64_t(state.iterations()) * file_rows);
}

void BM_cold_load_20k_xml(benchmark::State& state) { cold_load(state, false); }
BENCHMARK(BM_cold_load_20k_xml)->Unit(benchmark::kMillisecond);

void BM_cold_load_20k_tlvb(benchmark::State& state) { cold_load(state, true); }
BENCHMARK(BM_cold_load_20k_tlvb)->Unit(benchmark::kMillisecond);

// One changed row written to its file: the cost every change of a persistent
// record pays (a temporary file and a rename).
void BM_write_row(benchmark::State& state)
{
    single_thread_mode = false;
    row_directory& d = files();
    if (d.root.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    table t(true);
    declare(t);
    t.read_table(str((d.root + "/w").c_str()), 0, 0);
    int const id = t.add_row(false);
    fill(t, id, 1);
    int n = 0;
    str const& column = columns().names[4];
    for (auto _ : state) {
        t.set(id, column, str::sprintf("%d", str::arg_int(++n)), true, false);
    }
}
BENCHMARK(BM_write_row)->Unit(benchmark::kMicrosecond);

// How long a set that changes a persistent row holds ctrl_run_mutex, with
// several threads changing rows of one table: written at once (the writer
// stopped, as before the write-behind), and queued for the writer thread.
// hold_us is the mean time from taking the lock to giving it up.
void set_under_lock(benchmark::State& state, bool behind)
{
    single_thread_mode = false;
    row_directory& d = files();
    if (d.root.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    static table* t = nullptr;
    if (state.thread_index() == 0) {
        if (behind)
            start_table_writer();
        else
            stop_table_writer();
        t = new table(true);
        declare(*t);
        mutex_lock l(ctrl_run_mutex);
        t->read_table(str((d.root + (behind ? "/hb" : "/hs")).c_str()), 0, 0);
        for (int i = 64 * 8; i >= 1; i--)
            fill(*t, i, i);
        flush_tables();
    }
    str const& column = columns().names[4];
    int const first = 1 + state.thread_index() * 64;
    int n = 0;
    double held = 0;
    for (auto _ : state) {
        str const value = str::sprintf("%d", str::arg_int(++n));
        ctrl_run_mutex.lock();
        auto const a = std::chrono::steady_clock::now();
        t->set(first + n % 64, column, value, true, false);
        auto const b = std::chrono::steady_clock::now();
        ctrl_run_mutex.unlock();
        held += std::chrono::duration<double, std::micro>(b - a).count();
    }
    state.counters["hold_us"] = benchmark::Counter(held, benchmark::Counter::kAvgIterations);
    if (state.thread_index() == 0) {
        // Waits for the rest before the table goes.
        {
            mutex_lock l(ctrl_run_mutex);
            flush_tables();
        }
        stop_table_writer();
        delete t;
        t = nullptr;
    }
}

void BM_set_hold_written_at_once(benchmark::State& state) { set_under_lock(state, false); }
BENCHMARK(BM_set_hold_written_at_once)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_set_hold_written_behind(benchmark::State& state) { set_under_lock(state, true); }
BENCHMARK(BM_set_hold_written_behind)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// How long adding a call record (a new row id, its cells, its write) holds
// ctrl_run_mutex with the writer thread running, several threads adding to
// one table: the new id must reach "index.txt" too. hold_us is the mean time
// from taking the lock to giving it up.
void BM_add_row_hold_written_behind(benchmark::State& state)
{
    single_thread_mode = false;
    row_directory& d = files();
    if (d.root.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    static table* t = nullptr;
    if (state.thread_index() == 0) {
        start_table_writer();
        t = new table(true);
        t->use_binary();
        declare(*t);
        mutex_lock l(ctrl_run_mutex);
        t->read_table(str((d.root + "/ha" + std::to_string(state.threads())).c_str()), 0, 0);
    }
    int n = state.thread_index() * 1000000;
    double held = 0;
    for (auto _ : state) {
        n++;
        ctrl_run_mutex.lock();
        auto const a = std::chrono::steady_clock::now();
        int const id = t->add_row(false);
        fill(*t, id, n);
        t->write_row(id, false);
        auto const b = std::chrono::steady_clock::now();
        ctrl_run_mutex.unlock();
        held += std::chrono::duration<double, std::micro>(b - a).count();
    }
    state.counters["hold_us"] = benchmark::Counter(held, benchmark::Counter::kAvgIterations);
    if (state.thread_index() == 0) {
        {
            mutex_lock l(ctrl_run_mutex);
            flush_tables();
        }
        stop_table_writer();
        delete t;
        t = nullptr;
    }
}
BENCHMARK(BM_add_row_hold_written_behind)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The writer's sustained rate: 100,000 rows of a call-record table changed
// under the lock, then written by the writer thread alone. rows_per_s is
// what it sustained from the first change to the last file; set_ms the
// changes themselves, held_ms_max the writer's longest hold of the lock.
void BM_writer_100k_changed_rows(benchmark::State& state)
{
    single_thread_mode = false;
    row_directory& d = files();
    if (d.root.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    bool const binary = state.range(0) != 0;
    auto t = std::make_unique<table>(true);
    if (binary)
        t->use_binary();
    declare(*t);
    start_table_writer();
    {
        mutex_lock l(ctrl_run_mutex);
        t->read_table(str((d.root + (binary ? "/wb" : "/wx")).c_str()), 0, 0);
        for (int i = table_rows; i >= 1; i--)
            fill(*t, i, i);
    }
    int round = 0;
    double rows_per_s = 0, set_ms = 0;
    for (auto _ : state) {
        round++;
        auto const a = std::chrono::steady_clock::now();
        {
            mutex_lock l(ctrl_run_mutex);
            str const& column = columns().names[4];
            for (int i = 1; i <= table_rows; i++)
                t->set(i, column, str::sprintf("%d", str::arg_int(round * 7 + i)), true, false);
        }
        auto const b = std::chrono::steady_clock::now();
        while (tables_unwritten() != 0) {
            timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        auto const c = std::chrono::steady_clock::now();
        set_ms += std::chrono::duration<double, std::milli>(b - a).count();
        rows_per_s += table_rows / std::chrono::duration<double>(c - a).count();
    }
    state.counters["rows_per_s"] = benchmark::Counter(rows_per_s, benchmark::Counter::kAvgIterations);
    state.counters["set_ms"] = benchmark::Counter(set_ms, benchmark::Counter::kAvgIterations);
    state.counters["held_ms_max"] = table_writer_report().held_ms_max;
    stop_table_writer();
}
BENCHMARK(BM_writer_100k_changed_rows)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
