// Rows written behind by the writer thread: a change returns at once and
// reaches the disk later with the row's latest value, a delete is never
// undone by an earlier write, a failed write is retried with back-off and
// logged once, and a flush writes everything at once. Locks are live and the
// writer runs, as in the daemon.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "db/backup.h"
#include "db/db.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/log_capture.h"
#include "tests/foundation/test_text.h"

using test_text::text;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string const write_behind_header = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

bool write_behind_exists(std::string const& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits for the condition, looking again every millisecond; false at the
// deadline.
template <class Condition> bool wait_until(Condition&& done, std::chrono::milliseconds timeout = 20s)
{
    auto const deadline = steady::now() + timeout;
    while (!done()) {
        if (steady::now() >= deadline)
            return false;
        timespec t = {0, 1000000};
        nanosleep(&t, nullptr);
    }
    return true;
}

bool all_written()
{
    return wait_until([] { return tables_unwritten() == 0; });
}

std::unique_ptr<table> make(char const* dir, bool binary)
{
    auto t = std::make_unique<table>(true);
    if (binary)
        t->use_binary();
    t->add_column(str("a"), true);
    t->add_column(str("b"), false);
    ctrl_run_mutex.lock();
    t->read_table(str(dir), 0, 0);
    ctrl_run_mutex.unlock();
    return t;
}

// Every row of the table as the disk has it: a fresh table loaded from the
// directory.
std::map<int, std::map<std::string, std::string>> on_disk(char const* dir, bool binary)
{
    auto t = make(dir, binary);
    std::map<int, std::map<std::string, std::string>> r;
    for (auto const& [id, row] : t->rows)
        r[id] = {{"a", text(t->get(id, str("a")))}, {"b", text(t->get(id, str("b")))}};
    return r;
}

std::map<int, std::map<std::string, std::string>> in_memory(table const& t)
{
    std::map<int, std::map<std::string, std::string>> r;
    for (auto const& [id, row] : t.rows)
        r[id] = {{"a", text(t.get(id, str("a")))}, {"b", text(t.get(id, str("b")))}};
    return r;
}

std::vector<std::string> write_behind_log_texts()
{
    drain_log_queue();
    return test_support::log_texts();
}

int write_behind_count_of(std::vector<std::string> const& lines, std::string const& line)
{
    int n = 0;
    for (auto const& l : lines)
        n += l == line;
    return n;
}

// A table whose folder is a file: its writes fail, even for root. Null
// when the file cannot be made.
std::unique_ptr<table> blocked_table()
{
    if (!str("x").write_file(str("blocked")))
        return nullptr;
    auto t = std::make_unique<table>(true);
    t->add_column(str("b"), false);
    t->name = str("blocked");
    return t;
}

struct WriteBehind : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-behind");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = false; // the writer thread shares the tables from here on
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        set_log_file(str());
        test_support::log_distinct_marker("write-behind fixture start");
        drain_log_queue();
        clear_log();
        start_table_writer();
    }
    void TearDown() override
    {
        stop_table_writer();
        log_up = false;
        clear_log();
        scratch.reset();
    }
};

} // namespace

TEST_F(WriteBehind, AChangeReturnsAtOnceAndLandsWithItsLatestValue)
{
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "TLVB" : "XML");
        char const* const dir = binary ? "b" : "x";
        auto t = make(dir, binary);
        std::string const file = std::string(dir) + "/1.xml";
        ctrl_run_mutex.lock();
        for (int n = 1; n <= 100; n++)
            t->set(1, str("b"), str::sprintf("v%d", str::arg_int(n)), true, false);
        // The writer needs the lock to take the row: nothing is on disk yet,
        // and a hundred changes wait as one (with the new next id).
        EXPECT_EQ(text(t->get(1, str("b"))), "v100");
        EXPECT_FALSE(write_behind_exists(file));
        EXPECT_EQ(tables_unwritten(), 2);
        ctrl_run_mutex.unlock();

        ASSERT_TRUE(all_written());
        EXPECT_EQ(test_support::slurp(file.c_str()),
            binary ? std::string("TLVB\x00\x01" "b\x00\x00\x00\x04v100", 15) : write_behind_header + "<row><b>v100</b></row>");
        ctrl_run_mutex.lock();
        EXPECT_FALSE(t->rows.at(1).dirty);
        ctrl_run_mutex.unlock();
    }
    // Once the writer is stopped, a change is written before set returns.
    stop_table_writer();
    auto t = make("s", false);
    t->set(1, str("b"), str("now"), true, false);
    EXPECT_EQ(test_support::slurp("s/1.xml"), write_behind_header + "<row><b>now</b></row>");
}

TEST_F(WriteBehind, QueuedChangesFollowEachOtherInOrder)
{
    struct step {
        char const* what;
        void (*act)(table&); // under one hold of the lock, on row 5
        bool file;           // whether 5.xml exists once written
        char const* b;       // its cell b then
    } const steps[] = {
        {"write, then delete", [](table& t) { t.set(5, str("b"), str("w"), true, false), t.delete_row(5); }, false, ""},
        {"delete, then write again",
            [](table& t) { t.delete_row(5), t.set(5, str("b"), str("again"), true, false); }, true, "again"},
        {"write, delete, write",
            [](table& t) {
                t.set(5, str("b"), str("one"), true, false);
                t.delete_row(5);
                t.set(5, str("b"), str("two"), true, false);
            },
            true, "two"},
        {"reset", [](table& t) { t.reset_row(5); }, true, ""},
        {"delete all", [](table& t) { t.delete_row(); }, false, ""},
    };
    auto t = make("o", false);
    for (step const& s : steps) {
        SCOPED_TRACE(s.what);
        ctrl_run_mutex.lock();
        t->set(5, str("b"), str("before"), true, false);
        ctrl_run_mutex.unlock();
        ASSERT_TRUE(all_written());
        ASSERT_TRUE(write_behind_exists("o/5.xml"));
        ctrl_run_mutex.lock();
        s.act(*t);
        ctrl_run_mutex.unlock();
        ASSERT_TRUE(all_written());
        EXPECT_EQ(write_behind_exists("o/5.xml"), s.file);
        if (s.file) {
            EXPECT_EQ(test_support::slurp("o/5.xml"),
                write_behind_header + (*s.b ? "<row><b>" + std::string(s.b) + "</b></row>" : std::string("<row/>")));
        }
    }
}

// Threads change, delete and add rows while the writer writes: once flushed,
// the disk holds exactly what memory holds, whatever batches ran between.
TEST_F(WriteBehind, ConcurrentChangesEndWithTheDiskEqualToMemory)
{
    unsigned const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "TLVB" : "XML");
        char const* const dir = binary ? "cb" : "cx";
        auto t = make(dir, binary);
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; k++) {
            threads.emplace_back([&t, k, seed] {
                std::mt19937 rng(seed + unsigned(k));
                for (int i = 0; i < 1500; i++) {
                    int const id = 1 + int(rng() % 40);
                    unsigned const what = rng() % 10;
                    mutex_lock l(ctrl_run_mutex);
                    if (what < 6) {
                        t->set(id, str("a"), str::sprintf("%d", str::arg_int(int(rng() % 7))), false, false);
                        // Lengths that change, so that a mixed file would show.
                        t->set(id, str("b"), str(std::string(rng() % 3000, char('a' + k)).c_str()), true, false);
                    } else if (what < 9 || rng() % 8 != 0) {
                        t->delete_row(id);
                    } else {
                        t->set(t->add_row(false), str("b"), str("added"), true, false);
                    }
                }
            });
        }
        for (auto& th : threads)
            th.join();
        ctrl_run_mutex.lock();
        EXPECT_TRUE(flush_tables());
        auto const memory = in_memory(*t);
        ctrl_run_mutex.unlock();
        EXPECT_EQ(tables_unwritten(), 0);
        EXPECT_EQ(on_disk(dir, binary), memory);
    }
}

TEST_F(WriteBehind, AFlushWritesEverythingAndAReloadFindsTheLatestValues)
{
    auto t = make("f", true);
    long long const rows_before = table_writer_report().rows;
    ctrl_run_mutex.lock();
    // Highest first: the index file is saved once, not for every new id.
    for (int id = 600; id >= 1; id--)
        t->set(id, str("b"), str::sprintf("first %d", str::arg_int(id)), true, false);
    EXPECT_TRUE(flush_tables());
    EXPECT_EQ(tables_unwritten(), 0);
    EXPECT_EQ(table_writer_report().rows - rows_before, 600);
    for (int id = 1; id <= 600; id++)
        t->set(id, str("b"), str::sprintf("second %d", str::arg_int(id)), true, false);
    t->delete_row(7);
    // Loading the directory again writes what is queued first.
    t->read_table(str("f"), 0, 0);
    EXPECT_EQ(t->count(), 599);
    EXPECT_EQ(text(t->get(600, str("b"))), "second 600");
    EXPECT_FALSE(t->has_row(7));
    ctrl_run_mutex.unlock();
    EXPECT_EQ(tables_unwritten(), 0);
}

TEST_F(WriteBehind, AFailedWriteIsRetriedWithBackOffAndLoggedOnce)
{
    auto t = blocked_table();
    ASSERT_TRUE(t);
    table_writer_counts const before = table_writer_report();
    ctrl_run_mutex.lock();
    t->set(1, str("b"), str("one"), true, false);
    t->set(2, str("b"), str("two"), true, false);
    ctrl_run_mutex.unlock();
    // Three rounds of failures of both rows and "index.txt": the first at
    // once, then after 100 and 200 ms.
    ASSERT_TRUE(wait_until([&] { return table_writer_report().failures - before.failures >= 9; }));
    EXPECT_EQ(tables_unwritten(), 3) << "kept for another try";
    // The writer logs after it let go of its lock, so the line may follow
    // the counts a moment later.
    auto const failure_lines = [] {
        std::vector<std::string> const lines = write_behind_log_texts();
        return write_behind_count_of(lines, "Could not open blocked/1.xml for writing") +
            write_behind_count_of(lines, "Could not open blocked/2.xml for writing") +
            write_behind_count_of(lines, "Could not open blocked/index.txt for writing");
    };
    EXPECT_TRUE(wait_until([&] { return failure_lines() >= 1; }));
    EXPECT_EQ(failure_lines(), 1) << "one line for the whole run of failures";

    // Once the directory can be made, the retry writes both rows without any
    // further change.
    str::remove_file(str("blocked"));
    ASSERT_TRUE(all_written());
    EXPECT_EQ(test_support::slurp("blocked/1.xml"), write_behind_header + "<row><b>one</b></row>");
    EXPECT_EQ(test_support::slurp("blocked/2.xml"), write_behind_header + "<row><b>two</b></row>");
    EXPECT_EQ(test_support::slurp("blocked/index.txt"), "3");
    EXPECT_TRUE(wait_until([] { return write_behind_count_of(write_behind_log_texts(), "Table rows are written again") >= 1; }));
    EXPECT_EQ(write_behind_count_of(write_behind_log_texts(), "Table rows are written again"), 1);
}

TEST_F(WriteBehind, AFailedFlushKeepsTheRowDirtyAndSaysSo)
{
    auto t = blocked_table();
    ASSERT_TRUE(t);
    ctrl_run_mutex.lock();
    t->set(1, str("b"), str("one"), true, false);
    EXPECT_FALSE(flush_tables());
    EXPECT_TRUE(t->rows.at(1).dirty);
    EXPECT_EQ(write_behind_count_of(write_behind_log_texts(), "Could not open blocked/1.xml for writing"), 1);
    str::remove_file(str("blocked"));
    EXPECT_TRUE(flush_tables()) << "the failed row is tried again by the next flush";
    EXPECT_FALSE(t->rows.at(1).dirty);
    ctrl_run_mutex.unlock();
    EXPECT_EQ(test_support::slurp("blocked/1.xml"), write_behind_header + "<row><b>one</b></row>");
}

TEST_F(WriteBehind, ADestroyedTableWritesNothingOfWhatItQueued)
{
    {
        auto t = std::make_unique<table>(true);
        t->add_column(str("b"), false);
        t->name = str("gone");
        ctrl_run_mutex.lock();
        for (int id = 1; id <= 50; id++)
            t->add_row(false), t->set(id, str("b"), str("x"), true, false);
        t.reset();
        EXPECT_TRUE(flush_tables());
        ctrl_run_mutex.unlock();
    }
    EXPECT_EQ(tables_unwritten(), 0);
    // Its "index.txt" was queued too.
    EXPECT_EQ(test_support::entries("gone"), std::vector<std::string> {});
}

// A new id reaches "index.txt" through the writer, not under the lock of the
// caller: nothing is written while the lock is held, the writer saves the
// latest next id, a flush saves it at once, and "index.txt" goes back to 1
// after the table is emptied.
TEST_F(WriteBehind, ANewIdIsSavedBehindTheLock)
{
    auto t = make("n", false);
    long long const indexes_before = table_writer_report().indexes;
    ctrl_run_mutex.lock();
    for (int n = 0; n < 3; n++)
        t->set(t->add_row(false), str("b"), str("x"), true, false);
    EXPECT_FALSE(write_behind_exists("n/index.txt")) << "written under the lock";
    EXPECT_EQ(tables_unwritten(), 4) << "three rows and one index";
    ctrl_run_mutex.unlock();
    ASSERT_TRUE(all_written());
    EXPECT_EQ(test_support::slurp("n/index.txt"), "4");
    EXPECT_EQ(table_writer_report().indexes - indexes_before, 1) << "three new ids, one write";

    ctrl_run_mutex.lock();
    t->add_row(false);
    EXPECT_TRUE(flush_tables());
    EXPECT_EQ(test_support::slurp("n/index.txt"), "5");
    t->delete_row();
    EXPECT_TRUE(flush_tables());
    ctrl_run_mutex.unlock();
    EXPECT_EQ(test_support::slurp("n/index.txt"), "1");
    EXPECT_EQ(test_support::entries("n"), std::vector<std::string> {"index.txt"});
}

// A table that reserves ids (the registrar's bindings) writes "index.txt"
// once per block of new ids, naming the end of the block: a reload hands out
// none of the ids given before, whether their rows were saved or not.
TEST_F(WriteBehind, ReservedIdsWriteTheIndexOncePerBlock)
{
    auto t = make("r", false);
    t->reserve_ids(100);
    long long const indexes_before = table_writer_report().indexes;
    int last = 0;
    ctrl_run_mutex.lock();
    for (int n = 0; n < 250; n++) {
        last = t->add_row(false); // in memory only, as a binding's row
        EXPECT_TRUE(flush_tables()); // whatever it queued, written now
    }
    ctrl_run_mutex.unlock();
    ASSERT_TRUE(all_written());
    EXPECT_EQ(last, 250);
    EXPECT_EQ(test_support::slurp("r/index.txt"), "304") << "reserved when id 203 was handed out";
    EXPECT_EQ(table_writer_report().indexes - indexes_before, 3) << "one write per block of 100 ids";

    // The next ids after a reload lie beyond every id handed out.
    auto again = make("r", false);
    again->reserve_ids(100);
    ctrl_run_mutex.lock();
    int const fresh = again->add_row(false);
    EXPECT_TRUE(flush_tables());
    ctrl_run_mutex.unlock();
    EXPECT_GT(fresh, last);
    EXPECT_EQ(test_support::slurp("r/index.txt"), std::to_string(fresh + 1 + 100));

    // Emptied, the table starts again at 1 and says so.
    ctrl_run_mutex.lock();
    again->delete_row();
    EXPECT_TRUE(flush_tables());
    ctrl_run_mutex.unlock();
    EXPECT_EQ(test_support::slurp("r/index.txt"), "1");
}

// Rows 1 to `rows` of the table queued for the writer; ctrl_run_mutex held.
void queue_rows(table& t, int rows)
{
    for (int id = 1; id <= rows; id++)
        t.set(id, str("b"), str("v"), true, false);
}

// What waits for rows 1 to `rows` of the table in folder "w": counts its
// calls and how many of the rows were on disk when it was called.
std::function<void()> count_rows_on_disk(int rows, std::atomic<int>& calls, std::atomic<int>& on_disk_then)
{
    return [rows, &calls, &on_disk_then] {
        int n = 0;
        for (int id = 1; id <= rows; id++)
            n += write_behind_exists("w/" + std::to_string(id) + ".xml");
        on_disk_then = n;
        calls++;
    };
}

// What waits for the rows (a configuration document held on disk until its
// rows are) is called once every row queued before it is on disk, not
// before; with nothing queued it is called at once.
TEST_F(WriteBehind, WhatWaitsForTheRowsIsCalledOnceTheyAreOnDisk)
{
    constexpr int rows = 1500; // a few of the writer's batches
    auto t = make("w", false);
    std::atomic<int> calls {0}, on_disk_then {-1};
    ctrl_run_mutex.lock();
    queue_rows(*t, rows);
    when_tables_written(count_rows_on_disk(rows, calls, on_disk_then));
    // The writer takes nothing while the lock is held.
    EXPECT_EQ(calls.load(), 0);
    ctrl_run_mutex.unlock();
    ASSERT_TRUE(wait_until([&] { return calls.load() > 0; }));
    EXPECT_EQ(on_disk_then.load(), rows);
    ASSERT_TRUE(all_written());
    EXPECT_EQ(calls.load(), 1);

    bool at_once = false;
    when_tables_written([&] { at_once = true; });
    EXPECT_TRUE(at_once);
}

// What waits for the rows waits for those queued before it only: a row
// queued after it that keeps failing (as a queue that never runs dry) holds
// it back no more than a moment, and the rows before it are all on disk
// when it is called.
TEST_F(WriteBehind, WhatWaitsForTheRowsWaitsOnlyForThoseQueuedBeforeIt)
{
    constexpr int rows = 1500; // a few of the writer's batches
    auto t = make("w", false);
    auto blocked = blocked_table();
    ASSERT_TRUE(blocked);
    std::atomic<int> calls {0}, on_disk_then {-1};
    ctrl_run_mutex.lock();
    queue_rows(*t, rows);
    when_tables_written(count_rows_on_disk(rows, calls, on_disk_then));
    blocked->set(1, str("b"), str("later"), true, false);
    ctrl_run_mutex.unlock();
    EXPECT_TRUE(wait_until([&] { return calls.load() > 0; })) << "held back by a row queued after it";
    EXPECT_EQ(on_disk_then.load(), rows);
    EXPECT_GT(tables_unwritten(), 0) << "the later row still fails";

    // The blocked row written at last, nothing is called again.
    str::remove_file(str("blocked"));
    ASSERT_TRUE(all_written());
    EXPECT_EQ(test_support::slurp("blocked/1.xml"), write_behind_header + "<row><b>later</b></row>");
    EXPECT_EQ(calls.load(), 1);
}

// A row that failed before the wait began is waited for: the call comes
// only once it is on disk.
TEST_F(WriteBehind, WhatWaitsForTheRowsWaitsForAFailedRowBeforeIt)
{
    auto blocked = blocked_table();
    ASSERT_TRUE(blocked);
    table_writer_counts const before = table_writer_report();
    ctrl_run_mutex.lock();
    blocked->set(1, str("b"), str("first"), true, false);
    ctrl_run_mutex.unlock();
    ASSERT_TRUE(wait_until([&] { return table_writer_report().failures - before.failures >= 2; }));
    std::atomic<int> calls {0};
    std::atomic<bool> on_disk_then {false};
    when_tables_written([&] {
        on_disk_then = write_behind_exists("blocked/1.xml");
        calls++;
    });
    // Another round of failures: still not called.
    table_writer_counts const failed_once = table_writer_report();
    ASSERT_TRUE(wait_until([&] { return table_writer_report().failures > failed_once.failures; }));
    EXPECT_EQ(calls.load(), 0);
    str::remove_file(str("blocked"));
    ASSERT_TRUE(wait_until([&] { return calls.load() > 0; }));
    EXPECT_TRUE(on_disk_then.load());
    ASSERT_TRUE(all_written());
    EXPECT_EQ(calls.load(), 1);
}

// The background load of the call-record tables and a backup each flush
// what is queued before they read the disk. Rows still waiting to be
// written (a configuration document's thousands, held here by the writer's
// hold) are waited for without ctrl_run_mutex: the rest of the exchange
// takes the lock again and again meanwhile, and the reader ends once they
// are on disk.
TEST_F(WriteBehind, ReadersOfTheDiskWaitForQueuedRowsWithoutTheLock)
{
    struct reader {
        char const* what;
        std::function<void()> read;
    } const readers[] = {
        {"the record tables' load", [] { load_cdr_tables(); }},
        {"a backup",
            [] {
                mutex_lock l(ctrl_run_mutex);
                str why;
                backup_stream(why);
            }},
    };
    constexpr int rows = 1500;
    auto t = make("w", false);
    ctrl_run_mutex.lock();
    init_cdrs_tables();
    init_rate_table();
    ctrl_run_mutex.unlock();
    int round = 0;
    for (reader const& r : readers) {
        SCOPED_TRACE(r.what);
        ctrl_run_mutex.lock();
        for (int id = 1; id <= rows; id++)
            t->set(id, str("b"), str::sprintf("round %d", str::arg_int(round)), true, false);
        hold_table_writes();
        ctrl_run_mutex.unlock();
        std::atomic<bool> started {false}, done {false}, stop {false};
        std::thread reading([&] {
            started = true;
            r.read();
            done = true;
        });
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        // Another thread of the exchange, taking the lock as a page or a
        // call does.
        std::atomic<int> taken {0};
        std::thread other([&] {
            while (!stop) {
                ctrl_run_mutex.lock();
                taken++;
                ctrl_run_mutex.unlock();
                timespec pause = {0, 1000000};
                nanosleep(&pause, nullptr);
            }
        });
        bool const lock_free = wait_until([&] { return taken.load() >= 200; }, 10s);
        bool const waited = !done.load();
        release_table_writes();
        bool const ended = wait_until([&] { return done.load(); }, 30s);
        stop = true;
        other.join();
        if (ended)
            reading.join();
        else
            reading.detach();
        EXPECT_TRUE(lock_free) << "the lock was taken " << taken.load() << " times while the rows waited";
        EXPECT_TRUE(waited) << "it ended before the rows were written";
        ASSERT_TRUE(ended);
        ASSERT_TRUE(all_written());
        auto const disk = on_disk("w", false);
        ASSERT_EQ(disk.size(), size_t(rows));
        EXPECT_EQ(disk.at(rows).at("b"), "round " + std::to_string(round));
        round++;
    }
}
