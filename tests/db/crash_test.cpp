// A writer killed at a random moment: every row file it leaves is one whole
// write, old or new, "index.txt" stays ahead of the rows, and the table loads.
// The writer is a forked child that reports each finished write through a
// pipe; the parent kills it with SIGKILL after a random number of reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/db.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/foundation/test_text.h"

using test_text::make;
using test_text::text;

namespace {

constexpr int updated_rows = 8; // rows 1..8 are rewritten over and over
// Each round forks a writer and kills it at a random write; the sanitizer
// builds run every write several times slower, and fewer rounds still kill
// writers at random moments in both formats.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int rounds = 3;
#else
constexpr int rounds = 8;
#endif

// A payload whose length jumps between writes, so that a file written in
// place would show a mix of two lengths.
std::string payload(int id, int gen)
{
    int const length = 100 + int((unsigned(gen) * 7919u + unsigned(id) * 104729u) % 24000u);
    std::string r(size_t(length), ' ');
    for (int i = 0; i < length; i++)
        r[size_t(i)] = char('a' + (gen + id + i) % 26);
    return r;
}

std::string be(unsigned v, int bytes)
{
    std::string r;
    for (int k = bytes - 1; k >= 0; k--)
        r += char((v >> (8 * k)) & 0xff);
    return r;
}

// The one file a write of (id, gen) produces.
std::string row_file(bool binary, int id, int gen)
{
    std::string const g = std::to_string(gen);
    std::string const p = payload(id, gen);
    if (binary)
        return "TLVB" + be(3, 2) + "gen" + be(unsigned(g.size()), 4) + g + be(7, 2) + "payload" +
            be(unsigned(p.size()), 4) + p;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><gen>" + g + "</gen><payload>" + p + "</payload></row>";
}

void declare(table& t, bool binary)
{
    if (binary)
        t.use_binary();
    t.add_column(str("gen"), true);
    t.add_column(str("payload"), false);
}

struct report {
    int id;
    int gen;
};

// The child: loads the table and rewrites rows until it is killed, adding a
// row now and then so that "index.txt" is rewritten too. Never returns.
[[noreturn]] void writer(bool binary, char const* dir, int first_gen, int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    table t(true);
    declare(t, binary);
    t.read_table(str(dir), 0, 0);
    for (int gen = first_gen, i = 0; i < 1000000; gen++, i++) {
        int const id = i % 5 == 4 ? t.add_row(false) : 1 + i % updated_rows;
        t.set(id, str("gen"), str::sprintf("%d", str::arg_int(gen)), false, false);
        t.set(id, str("payload"), make(payload(id, gen)), false, false);
        t.write_row(id, false);
        if (t.rows[id].dirty)
            _exit(2);
        report const r = {id, gen};
        if (write(fd, &r, sizeof r) != ssize_t(sizeof r))
            _exit(3);
    }
    _exit(0);
}

// Reads whole records until `wanted` have come or the pipe ends; false when
// the deadline passes first. One record at a time, so that no more is taken
// than was asked for.
template <typename Record>
bool read_reports(int fd, size_t wanted, std::vector<Record>& out, std::chrono::steady_clock::time_point deadline)
{
    while (out.size() < wanted) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        int const ready = poll(&p, 1, int(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        Record r;
        ssize_t const got = read(fd, &r, sizeof r);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            return true;
        if (got != ssize_t(sizeof r))
            return false;
        out.push_back(r);
    }
    return true;
}

// Runs the child writer in a process of its own, kills it once `kill_after`
// reports have come, and collects every report it finished before it died.
template <typename Record, typename Child>
::testing::AssertionResult run_until_killed(
    Child const& child, size_t kill_after, std::chrono::seconds limit, std::vector<Record>& reports)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
    pid_t const pid = fork();
    if (pid < 0)
        return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool const reached = read_reports(fds[0], kill_after, reports, deadline);
    kill(pid, SIGKILL);
    // Whatever the child finished before it died is still in the pipe.
    bool const drained = read_reports(fds[0], SIZE_MAX, reports, deadline);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!reached || !drained)
        return ::testing::AssertionFailure() << "the writer stalled";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return ::testing::AssertionFailure() << "the writer ended by itself, status " << status;
    return ::testing::AssertionSuccess();
}

}

TEST(TableCrash, AKilledWriterLeavesWholeFilesAndALoadableTable)
{
    test_support::scratch_dir scratch("crash_test");
    ASSERT_TRUE(scratch.ok);
    unsigned const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "TLVB" : "XML");
        char const* const dir = binary ? "b" : "x";
        std::map<int, int> on_disk; // id -> gen, as last loaded
        int next_gen = 1;
        for (int round = 0; round < rounds; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<report> reports;
            size_t const kill_after = std::uniform_int_distribution<size_t>(1, 400)(rng);
            ASSERT_TRUE(run_until_killed([&](int fd) { writer(binary, dir, next_gen, fd); }, kill_after,
                std::chrono::seconds(20), reports));
            ASSERT_GE(reports.size(), kill_after);

            std::map<int, int> expected = on_disk;
            int last_gen = next_gen - 1;
            for (report const& r : reports) {
                ASSERT_EQ(r.gen, last_gen + 1) << "reports out of order";
                last_gen = r.gen;
                expected[r.id] = r.gen;
            }
            int const in_flight = last_gen + 1; // the write the kill may have cut

            table t(true);
            declare(t, binary);
            t.read_table(str(dir), 0, 0);
            int caught = 0;
            for (auto const& [id, gen] : expected)
                ASSERT_TRUE(t.has_row(id)) << "row " << id << " was written and is gone";
            for (auto const& [id, r] : t.rows) {
                int const gen = t.get(id, str("gen")).value();
                std::string const path = std::string(dir) + "/" + std::to_string(id) + ".xml";
                std::string const content = test_support::slurp(path.c_str());
                // Whole content of one write: compared byte for byte.
                ASSERT_EQ(content, row_file(binary, id, gen)) << path;
                auto const e = expected.find(id);
                if (e != expected.end() && e->second == gen)
                    continue;
                EXPECT_EQ(gen, in_flight) << path << " holds neither its last write nor the cut one";
                caught++;
            }
            EXPECT_LE(caught, 1);
            for (auto const& [id, r] : t.rows)
                EXPECT_LT(id, t.next_id) << "a row id at or above the saved next id";
            std::string const index = test_support::slurp((std::string(dir) + "/index.txt").c_str());
            ASSERT_FALSE(index.empty());
            EXPECT_EQ(index.find_first_not_of("0123456789"), std::string::npos) << index;
            for (std::string const& name : test_support::entries(dir)) {
                if (name == "index.txt" || name.find(".tmp") != std::string::npos)
                    continue;
                int const id = atoi(name.c_str());
                EXPECT_EQ(name, std::to_string(id) + ".xml");
                EXPECT_TRUE(t.has_row(id)) << name;
            }

            on_disk.clear();
            for (auto const& [id, r] : t.rows)
                on_disk[id] = t.get(id, str("gen")).value();
            next_gen = in_flight + 1;
        }
        // Temporaries of cut writes stay behind; loading has ignored them.
        int temporaries = 0;
        for (std::string const& name : test_support::entries(dir))
            temporaries += name.find(".tmp") != std::string::npos;
        RecordProperty(binary ? "temporaries_tlvb" : "temporaries_xml", temporaries);
    }
}

namespace {

// A change reported by the write-behind child: row id took gen. `flushed`
// marks a report sent after flush_tables returned: every change reported up
// to it is on disk.
struct behind_report {
    int id;
    int gen;
    int flushed;
};

// The child with the writer thread: changes rows under ctrl_run_mutex and
// leaves them to the writer, flushing after every sixteenth change. Killed
// at a random report, most often while the writer is in a batch.
[[noreturn]] void behind_writer(bool binary, char const* dir, int first_gen, int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    single_thread_mode = false;
    table t(true);
    declare(t, binary);
    ctrl_run_mutex.lock();
    t.read_table(str(dir), 0, 0);
    ctrl_run_mutex.unlock();
    start_table_writer();
    for (int gen = first_gen, i = 0; i < 1000000; gen++, i++) {
        ctrl_run_mutex.lock();
        int const id = i % 25 == 24 ? t.add_row(false) : 1 + i % updated_rows;
        t.set(id, str("gen"), str::sprintf("%d", str::arg_int(gen)), false, false);
        t.set(id, str("payload"), make(payload(id, gen)), false, false);
        t.write_row(id, false);
        bool const flush = i % 16 == 15;
        if (flush && !flush_tables())
            _exit(2);
        ctrl_run_mutex.unlock();
        behind_report const r = {id, gen, flush ? 1 : 0};
        if (write(fd, &r, sizeof r) != ssize_t(sizeof r))
            _exit(3);
    }
    _exit(0);
}

}

// Rows written behind, the writer killed at a random moment: every row file
// is one whole value of its row, every row flushed before the kill is there
// with that value or a later one, and the table loads.
TEST(TableCrash, AKilledWriteBehindKeepsEveryFlushedRowWhole)
{
    test_support::scratch_dir scratch("crash_behind");
    ASSERT_TRUE(scratch.ok);
    unsigned const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "TLVB" : "XML");
        char const* const dir = binary ? "b" : "x";
        std::map<int, int> on_disk; // id -> gen, as last loaded
        int next_gen = 1;
        for (int round = 0; round < rounds; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<behind_report> reports;
            size_t const kill_after = std::uniform_int_distribution<size_t>(1, 300)(rng);
            ASSERT_TRUE(run_until_killed([&](int fd) { behind_writer(binary, dir, next_gen, fd); }, kill_after,
                std::chrono::seconds(30), reports));

            // What each row must hold at least (its value at the last
            // flush), and every value it ever had.
            std::map<int, int> flushed = on_disk;
            std::map<int, std::set<int>> history;
            for (auto const& [id, gen] : on_disk)
                history[id].insert(gen);
            std::map<int, int> latest = on_disk;
            int last_gen = next_gen - 1;
            for (behind_report const& r : reports) {
                ASSERT_EQ(r.gen, last_gen + 1) << "reports out of order";
                last_gen = r.gen;
                latest[r.id] = r.gen;
                history[r.id].insert(r.gen);
                if (r.flushed)
                    flushed = latest;
            }
            int const in_flight = last_gen + 1; // a change the kill may have cut

            table t(true);
            declare(t, binary);
            t.read_table(str(dir), 0, 0);
            for (auto const& [id, gen] : flushed) {
                ASSERT_TRUE(t.has_row(id)) << "row " << id << " was flushed and is gone";
                EXPECT_GE(t.get(id, str("gen")).value(), gen) << "row " << id << " went back behind its flush";
            }
            for (auto const& [id, r] : t.rows) {
                int const gen = t.get(id, str("gen")).value();
                std::string const path = std::string(dir) + "/" + std::to_string(id) + ".xml";
                ASSERT_EQ(test_support::slurp(path.c_str()), row_file(binary, id, gen)) << path;
                if (gen != in_flight) {
                    EXPECT_TRUE(history[id].count(gen)) << path << " holds a value its row never had: " << gen;
                }
                EXPECT_LT(id, t.next_id) << "a row id at or above the saved next id";
            }

            on_disk.clear();
            for (auto const& [id, r] : t.rows)
                on_disk[id] = t.get(id, str("gen")).value();
            next_gen = in_flight + 1;
        }
    }
}

namespace {

// A record added by the child: its id in the records table, and whether a
// flush had returned when it was sent (every id added up to it is saved).
struct added_report {
    int id;
    int flushed;
};

void declare_refs(table& t) { t.add_column(str("record"), true); }

// The child: adds records with the writer thread running and never waits
// for "index.txt": deletes every third record again (its file comes and
// goes), and every fourth one is named by a row of a second table and then
// deleted: its id is on disk only in that row. Flushes after every 64th
// record.
[[noreturn]] void adding_writer(char const* records_dir, char const* refs_dir, int fd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    single_thread_mode = false;
    table records(true), refs(true);
    declare(records, true);
    declare_refs(refs);
    ctrl_run_mutex.lock();
    records.read_table(str(records_dir), 0, 0);
    refs.read_table(str(refs_dir), 0, 0);
    ctrl_run_mutex.unlock();
    start_table_writer();
    for (int i = 0; i < 1000000; i++) {
        ctrl_run_mutex.lock();
        int const id = records.add_row(false);
        records.set(id, str("gen"), str::sprintf("%d", str::arg_int(i)), false, false);
        records.set(id, str("payload"), make(payload(id, i)), false, false);
        records.write_row(id, false);
        if (i % 3 == 2 && records.has_row(id - 1))
            records.delete_row(id - 1);
        if (i % 4 == 3) {
            int const ref = refs.add_row(false);
            refs.set(ref, str("record"), str::sprintf("%d", str::arg_int(id)), true, false);
            records.delete_row(id);
        }
        bool const flush = i % 64 == 63;
        if (flush && !flush_tables())
            _exit(2);
        ctrl_run_mutex.unlock();
        added_report const r = {id, flush ? 1 : 0};
        if (write(fd, &r, sizeof r) != ssize_t(sizeof r))
            _exit(3);
    }
    _exit(0);
}

// The highest id among the row files of a directory.
int highest_row_file(char const* dir)
{
    int highest = 0;
    for (std::string const& name : test_support::entries(dir)) {
        int const id = atoi(name.c_str());
        if (name == std::to_string(id) + ".xml")
            highest = std::max(highest, id);
    }
    return highest;
}

}

// "index.txt" written behind, the process killed at a random moment: the
// file is still ahead of every row file and of every id another table's
// stored rows name, and after a reload a new row takes an id above all of
// these and above every id added before the last flush. An id is never
// handed out twice.
TEST(TableCrash, AKilledIndexWriteBehindNeverHandsOutAnIdTwice)
{
    test_support::scratch_dir scratch("crash_index");
    ASSERT_TRUE(scratch.ok);
    unsigned const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    char const* const records_dir = "records";
    char const* const refs_dir = "refs";
    int saved = 0; // ids below this were handed out before a flush
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<added_report> reports;
        size_t const kill_after = std::uniform_int_distribution<size_t>(1, 400)(rng);
        ASSERT_TRUE(run_until_killed([&](int fd) { adding_writer(records_dir, refs_dir, fd); }, kill_after,
            std::chrono::seconds(30), reports));
        for (added_report const& r : reports) {
            ASSERT_GE(r.id, 1);
            if (r.flushed)
                saved = std::max(saved, r.id + 1);
        }

        int const highest = highest_row_file(records_dir);
        // "index.txt" as the kill left it: renamed before the rows of its
        // batch, so already ahead of every stored id.
        int const index = atoi(test_support::slurp((std::string(records_dir) + "/index.txt").c_str()).c_str());
        table records(true), refs(true);
        declare(records, true);
        declare_refs(refs);
        records.read_table(str(records_dir), 0, 0);
        refs.read_table(str(refs_dir), 0, 0);
        int named = 0;
        for (auto const& [ref, r] : refs.rows)
            named = std::max(named, refs.get(ref, str("record")).value());
        int const refs_highest = highest_row_file(refs_dir);
        // (A kill before the first batch leaves no file at all.)
        if (highest > 0) {
            EXPECT_GT(index, highest) << "index.txt behind a row file";
        }
        if (named > 0) {
            EXPECT_GT(index, named) << "index.txt behind an id a stored row names";
        }

        int const id = records.add_row(false);
        EXPECT_GT(id, highest) << "a new record took the id of a stored one";
        EXPECT_GT(id, named) << "a new record took an id that a stored row names";
        EXPECT_GE(id, saved) << "a new record took an id added before a flush";
        int const ref = refs.add_row(false);
        EXPECT_GT(ref, refs_highest);
        // The ids this load handed out are in use from now on.
        saved = std::max(saved, id + 1);
    }
}
