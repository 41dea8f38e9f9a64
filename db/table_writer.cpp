// Rows written behind. write_row queues a row's id in its table, write_index
// the table's "index.txt"; the writer thread (or a flush, on the caller's
// thread) takes a batch under ctrl_run_mutex, copying each row's cells and
// the next id of every table whose index is queued, and writes the batch
// without that lock:
//   1. every row and index into a temporary beside its file;
//   2. one sync for the batch (syncfs of the tables' file system; a batch of
//      a few rows syncs each temporary instead);
//   3. the renames over the row files, and the removals of deleted rows;
//   4. each directory synced, so that the renames survive a power cut.
// A file on disk is thereby always one whole value of its row. Batches run
// one at a time and in order, so a later value (or a delete) always lands
// after an earlier one. The indexes of a batch are renamed before its rows:
// a next id is taken in the batch after the id was handed out, so no row
// that came after it (in its table or another that names it) reaches the
// disk before it.
//
// Locks: ctrl_run_mutex (when taken) before the writer's own lock. The
// writer's lock guards every table's queued_ids and the state below; no
// table data is touched without ctrl_run_mutex, and no file work is done
// under either lock.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/db.h"
#include "foundation/trace.h"
#include "foundation/locks.h"

namespace {

using steady = std::chrono::steady_clock;

// Rows the writer takes under ctrl_run_mutex at a time: keeps its hold of
// the lock short. A flush already holds the lock and takes more.
constexpr size_t writer_batch = 512;
constexpr size_t flush_batch = 4096;
// Batches of up to this many rows to write are synced file by file.
constexpr size_t small_batch = 8;
constexpr int first_backoff_ms = 100;
constexpr int last_backoff_ms = 10000;

struct batch_table {
    table* t;
    str name;
    bool binary;
    std::map<str, int> columns;
    bool new_dir = false; // made by this batch: its parent is synced too
};

struct job {
    size_t table_index;
    int id;
    bool remove;
    table::row_cells cells;
    std::string path;
    std::string temp; // empty when no temporary exists
    bool ok = false;
    bool hopeless = false; // too large for one file: not tried again
    bool new_name = false;  // the directory gains or loses a name
    bool index = false;     // "index.txt", holding next
    int next = 0;
};

struct batch {
    std::vector<batch_table> tables;
    std::vector<job> jobs;
};

struct writer_state {
    std::mutex m;
    std::condition_variable work; // the writer: rows queued, a retry due, stop
    std::condition_variable idle; // flushes and destructors: the batch ended
    std::vector<table*> queued_tables;          // tables with queued ids, oldest first
    std::vector<table*> index_tables;           // tables with index_queued
    std::vector<std::pair<table*, int>> retry;  // failed rows, tried again at retry_at
    std::vector<table*> batch_tables;           // tables of the batch in progress
    size_t queued = 0;                          // ids in all queued_ids, and indexes
    size_t in_batch = 0;                        // rows of the batch in progress
    bool busy = false;                          // a batch is between its copy and its end
    bool behind = false;                        // write_row queues
    bool running = false;                       // the thread exists
    bool stopping = false;
    bool failing = false; // the writer's failures are logged once per run of them
    int holds = 0;        // snapshots being taken of the row files: nothing is written
    int backoff_ms = 0;
    steady::time_point retry_at;
    table_writer_counts counts;
    pthread_t thread {};
    // What waits for rows (when_tables_written): called once the rows
    // queued when it came are on disk. Only those: a queue that never runs
    // dry, or a row that keeps failing, holds back none queued before.
    struct waiter {
        std::function<void()> done;
        std::set<std::pair<table*, int>> rows; // not yet on disk; an index as id 0
    };
    std::vector<waiter> waiters;
    std::vector<std::pair<table*, int>> batch_rows; // of the batch in progress
};

std::atomic<writer_state*> the_state {nullptr};

// Made on first use and never destroyed: tables that outlive main (the
// global ones) still find it in their destructors.
writer_state& state()
{
    static writer_state* const s = [] {
        auto* w = new writer_state;
        the_state.store(w, std::memory_order_release);
        return w;
    }();
    return *s;
}

std::string plain(str const& s) { return std::string(reinterpret_cast<char const*>(s.bytes()), size_t(s.length())); }

str failure(char const* format, std::string const& path)
{
    return str::sprintf(format, str::arg_str(str(path.c_str())));
}

bool write_all(int fd, unsigned char const* p, size_t n)
{
    while (n > 0) {
        ssize_t const k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

void enqueue_nolock(writer_state& w, table* t, int id)
{
    if (t->queued_ids.empty())
        w.queued_tables.push_back(t);
    if (t->queued_ids.insert(id).second)
        w.queued++;
}

void enqueue_index_nolock(writer_state& w, table* t)
{
    if (t->index_queued)
        return;
    t->index_queued = true;
    w.index_tables.push_back(t);
    w.queued++;
}

// Failed rows (and indexes, id 0) join the queue again (flushes take them at
// once, the writer once their back-off has passed).
void merge_retries_nolock(writer_state& w)
{
    for (auto const& [t, id] : w.retry) {
        if (id == 0)
            enqueue_index_nolock(w, t);
        else
            enqueue_nolock(w, t, id);
    }
    w.retry.clear();
}

size_t table_slot(batch& b, table* t)
{
    for (size_t i = 0; i < b.tables.size(); i++)
        if (b.tables[i].t == t)
            return i;
    b.tables.push_back(batch_table {t, t->name, t->binary, t->columns});
    return b.tables.size() - 1;
}

// Takes every queued index, first, and up to `budget` queued rows. The
// caller holds ctrl_run_mutex and w.m.
void take_batch_nolock(writer_state& w, batch& b, size_t budget)
{
    for (table* const t : w.index_tables) {
        t->index_queued = false;
        w.queued--;
        job j {table_slot(b, t), 0, false, {}, {}, {}};
        j.index = true;
        j.next = t->index_value();
        b.jobs.push_back(std::move(j));
    }
    w.index_tables.clear();
    while (!w.queued_tables.empty() && b.jobs.size() < budget) {
        table* const t = w.queued_tables.front();
        size_t const ti = table_slot(b, t);
        auto& ids = t->queued_ids;
        for (auto it = ids.begin(); it != ids.end() && b.jobs.size() < budget;) {
            int const id = *it;
            it = ids.erase(it);
            w.queued--;
            job j {ti, id, true, {}, {}, {}};
            auto r = t->rows.find(id);
            if (r != t->rows.end()) {
                // One copy of the row's one block: the table moves on to new
                // values while the batch is written.
                j.remove = false;
                j.cells = r->second.cells;
                r->second.dirty = false;
            }
            b.jobs.push_back(std::move(j));
        }
        if (!ids.empty())
            break;
        w.queued_tables.erase(w.queued_tables.begin());
    }
    w.batch_tables.clear();
    for (batch_table const& bt : b.tables)
        w.batch_tables.push_back(bt.t);
    w.batch_rows.clear();
    for (job const& j : b.jobs)
        w.batch_rows.emplace_back(b.tables[j.table_index].t, j.index ? 0 : j.id);
    w.in_batch = b.jobs.size();
    w.busy = !b.jobs.empty();
}

// A temporary that cannot be kept: removed, its job failed.
void drop_temp(job& j, std::vector<str>& messages)
{
    ::unlink(j.temp.c_str());
    j.temp.clear();
    messages.push_back(failure("Could not write %s", j.path));
}

// The temporary of each job, written whole and closed; `sync` syncs each
// on its own. A failure leaves the job without one.
void write_temporaries(batch& b, bool sync, std::vector<str>& messages)
{
    for (job& j : b.jobs) {
        batch_table& bt = b.tables[j.table_index];
        j.path = plain(j.index ? bt.name + c_index_file : row_file_path(bt.name, j.id));
        // Only a name that comes or goes needs its directory synced; a
        // rewrite over an existing file changes no name.
        j.new_name = j.remove || ::access(j.path.c_str(), F_OK) != 0;
        if (j.remove)
            continue;
        str const content = j.index ? str::sprintf("%d", str::arg_int(j.next))
                                    : row_file_content(bt.columns, j.cells.values(), bt.binary);
        j.cells.clear();
        // Empty content is a row too large for one string: never written as
        // an empty file.
        if (content.empty()) {
            j.hopeless = true;
            continue;
        }
        std::string temp = j.path + ".tmpXXXXXX";
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // The directories on the way, as write_file makes them.
            str::create_path(str(j.path.c_str()));
            bt.new_dir = true;
            temp = j.path + ".tmpXXXXXX";
            fd = ::mkostemp(temp.data(), O_CLOEXEC);
        }
        if (fd < 0) {
            messages.push_back(failure("Could not open %s for writing", j.path));
            continue;
        }
        j.temp = std::move(temp);
        // mkostemp already creates 0600; said again so the mode never depends
        // on the C library.
        ::fchmod(fd, 0600);
        bool ok = write_all(fd, content.bytes(), size_t(content.length()));
        if (ok && sync && ::fdatasync(fd) != 0)
            ok = false;
        if (::close(fd) != 0)
            ok = false;
        if (!ok)
            drop_temp(j, messages);
    }
}

// Writes the batch; no lock is held. Failures leave their job not ok, with
// the file layer's line for each in `messages`.
void write_batch(batch& b, std::vector<str>& messages)
{
    size_t writes = 0;
    for (job const& j : b.jobs)
        writes += !j.remove;
    // A few rows are synced one by one; more at once with one sync of their
    // file system, which costs one journal commit instead of one per row.
    bool const one_sync = writes > small_batch;
    write_temporaries(b, !one_sync, messages);

    std::vector<int> dirs(b.tables.size(), -1);
    for (size_t ti = 0; ti < b.tables.size(); ti++)
        dirs[ti] = ::open(plain(b.tables[ti].name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (one_sync) {
        std::vector<dev_t> synced;
        for (size_t ti = 0; ti < b.tables.size(); ti++) {
            struct stat st;
            bool ok = dirs[ti] >= 0 && ::fstat(dirs[ti], &st) == 0;
            if (ok && std::find(synced.begin(), synced.end(), st.st_dev) != synced.end())
                continue;
            ok = ok && ::syncfs(dirs[ti]) == 0;
            if (ok) {
                synced.push_back(st.st_dev);
                continue;
            }
            for (job& j : b.jobs)
                if (j.table_index == ti && !j.temp.empty())
                    drop_temp(j, messages);
        }
    }

    // The data are on disk: only now may the names point at them.
    std::vector<bool> touched(b.tables.size(), false);
    for (job& j : b.jobs) {
        if (j.remove) {
            j.ok = ::unlink(j.path.c_str()) == 0 || errno == ENOENT;
            if (!j.ok)
                messages.push_back(failure("Cannot remove file %s", j.path));
        } else if (!j.temp.empty()) {
            j.ok = ::rename(j.temp.c_str(), j.path.c_str()) == 0;
            if (!j.ok) {
                // The target cannot be replaced (a directory, say).
                ::unlink(j.temp.c_str());
                messages.push_back(failure("Could not open %s for writing", j.path));
            }
        }
        if (j.ok && j.new_name)
            touched[j.table_index] = true;
    }
    for (size_t ti = 0; ti < b.tables.size(); ti++) {
        int const dfd = dirs[ti];
        if (dfd < 0)
            continue;
        bool synced = !touched[ti] || ::fsync(dfd) == 0;
        ::close(dfd);
        if (synced && b.tables[ti].new_dir) {
            // The new directory's own name, in its parent.
            std::string const dir = plain(b.tables[ti].name);
            size_t const slash = dir.find_last_of('/');
            std::string const parent = slash == std::string::npos || slash == 0 ? "." : dir.substr(0, slash);
            int const pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            synced = pfd >= 0 && ::fsync(pfd) == 0;
            if (pfd >= 0)
                ::close(pfd);
        }
        if (synced)
            continue;
        // The renames may not last: they are done again.
        for (job& j : b.jobs)
            if (j.table_index == ti && j.ok) {
                j.ok = false;
                messages.push_back(failure("Could not write %s", j.path));
            }
    }
}

// Ends the batch: failed rows go back for another try (when rows are
// written behind) and waiting flushes and destructors go on. With
// ctrl_held the failed rows are also marked dirty. Returns the number of
// failed rows. The caller holds w.m.
size_t finish_batch_nolock(writer_state& w, batch& b, bool ctrl_held, std::vector<std::pair<table*, int>>& failed)
{
    size_t n = 0;
    w.counts.batches++;
    for (job const& j : b.jobs) {
        // Written, or given up as too large for one file: nothing more
        // comes of it. A failed row is still awaited, in its retry.
        if (j.ok || j.hopeless)
            for (auto& waiter : w.waiters)
                waiter.rows.erase({b.tables[j.table_index].t, j.index ? 0 : j.id});
        if (j.ok) {
            (j.index ? w.counts.indexes : w.counts.rows)++;
            continue;
        }
        n++;
        w.counts.failures++;
        table* const t = b.tables[j.table_index].t;
        if (ctrl_held && j.index) {
            // The next write_index writes it again.
            t->saved_next_id = 0;
        } else if (ctrl_held) {
            auto r = t->rows.find(j.id);
            if (r != t->rows.end())
                r->second.dirty = true;
        }
        if (!j.hopeless && w.behind)
            failed.emplace_back(t, j.id);
    }
    w.busy = false;
    w.in_batch = 0;
    w.batch_tables.clear();
    w.batch_rows.clear();
    w.idle.notify_all();
    return n;
}

// The callbacks due now that the rows each waited for are written; the
// caller holds w.m and calls them after letting go of it.
std::vector<std::function<void()>> written_nolock(writer_state& w)
{
    std::vector<std::function<void()>> due;
    for (auto it = w.waiters.begin(); it != w.waiters.end();) {
        if (!it->rows.empty()) {
            ++it;
            continue;
        }
        due.push_back(std::move(it->done));
        it = w.waiters.erase(it);
    }
    return due;
}

void call_all(std::vector<std::function<void()>> const& due)
{
    for (auto const& f : due)
        f();
}

void* writer_main(void*)
{
    writer_state& w = state();
    bool last_try = false; // stopping: failed rows get one more try
    for (;;) {
        {
            std::unique_lock<std::mutex> l(w.m);
            for (;;) {
                if (w.holds > 0) {
                    w.work.wait(l);
                    continue;
                }
                if (w.queued > 0)
                    break;
                if (!w.retry.empty() && (steady::now() >= w.retry_at || (w.stopping && !last_try))) {
                    last_try = w.stopping;
                    merge_retries_nolock(w);
                    break;
                }
                if (w.stopping) {
                    w.running = false;
                    w.behind = false;
                    w.idle.notify_all();
                    return nullptr;
                }
                if (w.retry.empty())
                    w.work.wait(l);
                else
                    w.work.wait_until(l, w.retry_at);
            }
        }
        batch b;
        ctrl_run_mutex.lock();
        {
            auto const taken = steady::now();
            std::lock_guard<std::mutex> l(w.m);
            // A flush holds ctrl_run_mutex for the whole of its work: none
            // is in progress here. A hold may have begun meanwhile.
            if (w.holds == 0)
                take_batch_nolock(w, b, writer_batch);
            double const held = std::chrono::duration<double, std::milli>(steady::now() - taken).count();
            w.counts.held_ms_max = std::max(w.counts.held_ms_max, held);
        }
        ctrl_run_mutex.unlock();
        if (b.jobs.empty())
            continue;

        std::vector<str> messages;
        write_batch(b, messages);

        std::vector<std::pair<table*, int>> failed;
        std::vector<std::function<void()>> due;
        bool log_first = false, recovered = false;
        {
            std::lock_guard<std::mutex> l(w.m);
            size_t const n = finish_batch_nolock(w, b, false, failed);
            w.retry.insert(w.retry.end(), failed.begin(), failed.end());
            if (n > 0) {
                log_first = !w.failing;
                w.failing = true;
                w.backoff_ms = w.backoff_ms ? std::min(w.backoff_ms * 2, last_backoff_ms) : first_backoff_ms;
                w.retry_at = steady::now() + std::chrono::milliseconds(w.backoff_ms);
            } else if (w.retry.empty()) {
                recovered = w.failing;
                w.failing = false;
                w.backoff_ms = 0;
            }
            due = written_nolock(w);
        }
        call_all(due);
        // One line for a run of failures, however long: the disk that is
        // full now is full at every retry.
        if (log_first && !messages.empty())
            log_msg(log_group::general, 0, messages.front());
        if (recovered)
            log_msg(log_group::general, 0, str("Table rows are written again"));
    }
}

void flush_at_exit() { flush_tables(); }

} // namespace

void table::queue_row_nolock(int id)
{
    writer_state& w = state();
    bool wake = false, behind;
    {
        std::lock_guard<std::mutex> l(w.m);
        wake = w.queued == 0;
        enqueue_nolock(w, this, id);
        behind = w.behind;
    }
    if (!behind)
        flush_tables();
    else if (wake)
        w.work.notify_one();
}

void table::queue_index_nolock()
{
    writer_state& w = state();
    bool wake = false, behind;
    {
        std::lock_guard<std::mutex> l(w.m);
        wake = w.queued == 0;
        enqueue_index_nolock(w, this);
        behind = w.behind;
    }
    if (!behind)
        flush_tables();
    else if (wake)
        w.work.notify_one();
}

table::~table()
{
    writer_state* const w = the_state.load(std::memory_order_acquire);
    if (!w)
        return;
    std::unique_lock<std::mutex> l(w->m);
    // A batch in progress may still name this table (to queue a failed row
    // again): it ends without ctrl_run_mutex, so waiting here is safe.
    w->idle.wait(l, [&] {
        return std::find(w->batch_tables.begin(), w->batch_tables.end(), this) == w->batch_tables.end();
    });
    if (!queued_ids.empty()) {
        w->queued -= queued_ids.size();
        queued_ids.clear();
        w->queued_tables.erase(std::remove(w->queued_tables.begin(), w->queued_tables.end(), this),
            w->queued_tables.end());
    }
    if (index_queued) {
        w->queued--;
        index_queued = false;
        w->index_tables.erase(std::remove(w->index_tables.begin(), w->index_tables.end(), this),
            w->index_tables.end());
    }
    w->retry.erase(std::remove_if(w->retry.begin(), w->retry.end(), [&](auto const& r) { return r.first == this; }),
        w->retry.end());
    // Its rows will never be written: nobody waits for them any more.
    for (auto& waiter : w->waiters)
        for (auto it = waiter.rows.begin(); it != waiter.rows.end();)
            it = it->first == this ? waiter.rows.erase(it) : std::next(it);
    std::vector<std::function<void()>> const due = written_nolock(*w);
    l.unlock();
    call_all(due);
}

void write_tables_behind()
{
    writer_state& w = state();
    bool first;
    {
        std::lock_guard<std::mutex> l(w.m);
        first = !w.behind;
        w.behind = true;
    }
    // exit() (a port that cannot be opened) loses no queued row. It is
    // called at start-up, alone, or by a caller holding ctrl_run_mutex.
    static bool registered = false;
    if (first && !registered) {
        registered = true;
        std::atexit(flush_at_exit);
    }
}

void start_table_writer()
{
    write_tables_behind();
    writer_state& w = state();
    std::lock_guard<std::mutex> l(w.m);
    if (w.running)
        return;
    w.stopping = false;
    if (pthread_create(&w.thread, nullptr, writer_main, nullptr) != 0) {
        // Without the thread every row is written at once, as before.
        w.behind = false;
        return;
    }
    pthread_setname_np(w.thread, "table-writer");
    w.running = true;
}

void stop_table_writer()
{
    writer_state& w = state();
    {
        std::lock_guard<std::mutex> l(w.m);
        if (!w.running) {
            w.behind = false;
            return;
        }
        w.stopping = true;
    }
    w.work.notify_one();
    pthread_join(w.thread, nullptr);
    std::lock_guard<std::mutex> l(w.m);
    w.stopping = false;
}

void hold_table_writes()
{
    writer_state& w = state();
    ctrl_run_mutex.must_own("hold_table_writes");
    std::lock_guard<std::mutex> l(w.m);
    w.holds++;
}

void release_table_writes()
{
    writer_state& w = state();
    std::lock_guard<std::mutex> l(w.m);
    w.holds--;
    w.work.notify_all();
    w.idle.notify_all();
}

bool flush_tables()
{
    writer_state* const wp = the_state.load(std::memory_order_acquire);
    if (!wp)
        return true;
    writer_state& w = *wp;
    ctrl_run_mutex.must_own("flush_tables");
    std::vector<str> messages;
    std::vector<std::pair<table*, int>> failed;
    std::vector<std::function<void()>> due;
    size_t failures = 0;
    {
        std::unique_lock<std::mutex> l(w.m);
        // The writer's batch in progress ends without ctrl_run_mutex, and
        // so does a snapshot's hold.
        w.idle.wait(l, [&] { return !w.busy && w.holds == 0; });
        if (w.queued == 0 && w.retry.empty()) {
            due = written_nolock(w);
            l.unlock();
            call_all(due);
            return true;
        }
        merge_retries_nolock(w);
        while (w.queued > 0) {
            batch b;
            take_batch_nolock(w, b, flush_batch);
            l.unlock();
            write_batch(b, messages);
            l.lock();
            failures += finish_batch_nolock(w, b, true, failed);
        }
        // Tried again by the writer after its back-off, not here: a flush
        // ends.
        if (!failed.empty()) {
            w.retry.insert(w.retry.end(), failed.begin(), failed.end());
            if (!w.backoff_ms)
                w.backoff_ms = first_backoff_ms;
            w.retry_at = steady::now() + std::chrono::milliseconds(w.backoff_ms);
        }
        due = written_nolock(w);
    }
    call_all(due);
    for (str const& m : messages)
        log_msg(log_group::general, 0, m);
    return failures == 0;
}

void when_tables_written(std::function<void()> done)
{
    writer_state& w = state();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> l(w.m);
        writer_state::waiter waiter {std::move(done), {}};
        for (table* const t : w.queued_tables)
            for (int id : t->queued_ids)
                waiter.rows.emplace(t, id);
        for (table* const t : w.index_tables)
            waiter.rows.emplace(t, 0);
        waiter.rows.insert(w.retry.begin(), w.retry.end());
        if (w.busy)
            waiter.rows.insert(w.batch_rows.begin(), w.batch_rows.end());
        w.waiters.push_back(std::move(waiter));
        due = written_nolock(w);
    }
    call_all(due);
}

bool wait_tables_written(int ms)
{
    ctrl_run_mutex.must_not_own("wait_tables_written");
    {
        // Without the writer's thread (before it starts, after it stops)
        // nothing is written but by a flush: waiting could only run out.
        writer_state& w = state();
        std::lock_guard<std::mutex> l(w.m);
        if (!w.running)
            return w.queued + w.in_batch + w.retry.size() == 0;
    }
    // Shared with the call, which may come after a wait that ran out.
    struct wait_state {
        std::mutex m;
        std::condition_variable written;
        bool done = false;
    };
    auto const s = std::make_shared<wait_state>();
    when_tables_written([s] {
        std::lock_guard<std::mutex> l(s->m);
        s->done = true;
        s->written.notify_all();
    });
    std::unique_lock<std::mutex> l(s->m);
    return s->written.wait_for(l, std::chrono::milliseconds(ms), [&] { return s->done; });
}

int tables_unwritten()
{
    writer_state* const w = the_state.load(std::memory_order_acquire);
    if (!w)
        return 0;
    std::lock_guard<std::mutex> l(w->m);
    return int(w->queued + w->in_batch + w->retry.size());
}

table_writer_counts table_writer_report()
{
    writer_state* const w = the_state.load(std::memory_order_acquire);
    if (!w)
        return {};
    std::lock_guard<std::mutex> l(w->m);
    return w->counts;
}
