#pragma once
// The table store: every record of the exchange is a row of a named table,
// held whole in memory and, for persistent tables, mirrored one file per row
// into the table's directory.
//
// A table has no lock of its own. Every caller holds ctrl_run_mutex
// (foundation/locks.h) while it touches any table; the trigger runs on the
// caller's thread under that same lock.
//
// Rows are written behind: once the daemon runs, write_row only queues the
// row, and a writer thread writes it outside ctrl_run_mutex (see
// start_table_writer below). Reads always see the value in memory.
//
// Values are text. Row id 0 never names a row: it stands for "no row".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/str.h"

// Row files, "index.txt" and the description file; defined in table_files.cpp.
extern str const c_index_file; // "/index.txt"
extern str const c_table_file; // "/table.xml"
extern str const c_xml;        // ".xml"
extern str const c_tlvb;       // "TLVB"
extern str const c_row;        // "row"
extern str const c_table;      // "table"
extern str const c_index;      // "index"

// A row's file content in the XML or TLVB form, and its path; defined in
// table_files.cpp. Empty content: the row is too large for one string.
str row_file_content(std::map<str, int> const& columns, std::vector<str> const& cells, bool binary);
str row_file_path(str const& name, int id);

class table {
public:
    // Runs after a row's file work when the caller asked for it; the only one
    // in the system watches the trunks.
    using trigger_function = void (*)(str const& table_name, int id);

    // The highest id a row can have, far above any real table. A larger id
    // from outside (a document, a management call, a file name) is refused
    // and logged; a table that has handed out this id refuses new rows
    // rather than starting again at 1 over its existing ones.
    static constexpr int max_row_id = 1 << 30;

    // What a table object is for: a store of rows, or the fallback that
    // get_table gives for an unknown name, which keeps none.
    enum class role { store, fallback };

    // A row's cells in one allocation of exact size: their count, where each
    // ends, then the texts back to back. A handle and a block per cell cost
    // more than the texts themselves (most cells of a wide row are empty or
    // short), and they made up most of a registration's memory.
    class row_cells {
    public:
        row_cells() = default;
        row_cells(row_cells const& o);
        row_cells(row_cells&& o) noexcept
            : block(o.block)
        {
            o.block = nullptr;
        }
        row_cells& operator=(row_cells const& o);
        row_cells& operator=(row_cells&& o) noexcept;
        ~row_cells();

        size_t size() const { return block ? block[0] : 0; }
        bool empty() const { return size() == 0; }
        // Drops the cells from n on, or adds empty ones up to n.
        void resize(size_t n);
        void clear();
        // The cell's bytes, valid until the next change; empty beyond the
        // last cell.
        std::string_view view(size_t i) const;
        // A copy of the cell as a string of its own.
        str operator[](size_t i) const;
        bool equals(size_t i, str const& value) const;
        // Grows the row to i + 1 cells when it is shorter.
        void set(size_t i, str const& value);
        // Sets n cells at once (positions[k] to *values[k]; a later entry
        // for the same cell wins) with one new block at most: setting them
        // one by one rebuilds the block for every length that changes.
        void set_many(int const* positions, str const* const* values, size_t n);
        // Every cell as a string, by position.
        std::vector<str> values() const;
        // Bytes of the allocation, for the memory report and tests.
        size_t allocated() const;

    private:
        uint32_t* block = nullptr; // [count][end of each cell][texts]
        uint32_t text_size() const { return block && block[0] ? block[block[0]] : 0; }
        unsigned char* text() const { return reinterpret_cast<unsigned char*>(block + 1 + block[0]); }
    };

    // Where a row stands in an index (see dbindex).
    using index_entry = std::multimap<str, int>::iterator;

    struct row {
        // Changed since its value was last taken to be written (by the
        // writer thread or a flush); a flush that fails sets it again.
        bool dirty = false;
        row_cells cells; // by column position; at least one per column
        // Its entry in each index, by the index's slot (the index's end()
        // while it has none there), so that a change never searches a value
        // group; null until the row first enters an index. One small array
        // per row, where a hash node per row and index cost a registration
        // (six indexes) more than its texts.
        std::unique_ptr<index_entry[]> entries;
    };

    // Rows in ascending id order, as a std::map, with a hash of the ids on
    // the side: finding a row by id (every get) is a probe into a flat array
    // instead of a walk down a tree of 100,000 nodes. Offers the map
    // operations the store uses; the side table follows every change.
    class row_map {
    public:
        using map_type = std::map<int, row>;
        using iterator = map_type::iterator;
        using const_iterator = map_type::const_iterator;
        using reverse_iterator = map_type::reverse_iterator;
        using const_reverse_iterator = map_type::const_reverse_iterator;

        row_map() = default;
        row_map(row_map const&) = delete;
        row_map& operator=(row_map const&) = delete;

        iterator begin() { return rows.begin(); }
        iterator end() { return rows.end(); }
        const_iterator begin() const { return rows.begin(); }
        const_iterator end() const { return rows.end(); }
        reverse_iterator rbegin() { return rows.rbegin(); }
        reverse_iterator rend() { return rows.rend(); }
        const_reverse_iterator rbegin() const { return rows.rbegin(); }
        const_reverse_iterator rend() const { return rows.rend(); }
        size_t size() const { return rows.size(); }
        bool empty() const { return rows.empty(); }

        iterator find(int id);
        const_iterator find(int id) const;
        size_t count(int id) const { return find(id) != end() ? 1 : 0; }
        // Tree operations: order, not identity.
        iterator upper_bound(int id) { return rows.upper_bound(id); }
        const_iterator upper_bound(int id) const { return rows.upper_bound(id); }
        // A missing id: as std::map::at.
        row& at(int id);
        row const& at(int id) const;
        row& operator[](int id) { return try_emplace(id).first->second; }

        std::pair<iterator, bool> try_emplace(int id);
        template <class... A> iterator emplace_hint(const_iterator hint, A&&... a)
        {
            size_t const before = rows.size();
            iterator it = rows.emplace_hint(hint, std::forward<A>(a)...);
            if (rows.size() != before)
                insert_slot(it);
            return it;
        }
        iterator erase(iterator it);
        size_t erase(int id);
        void clear();
        // Exchanges the rows of two maps; iterators stay with their rows.
        void swap(row_map& other);

    private:
        struct slot {
            iterator it;
            int id = 0;
            bool used = false;
        };
        map_type rows;
        std::vector<slot> slots; // a power of two in size, at most three quarters used
        int shift = 64;          // 64 - log2(slots.size())
        size_t home(int id) const;
        size_t find_slot(int id) const; // slots.size() when absent
        void insert_slot(iterator it);
        void place(iterator it);
        void erase_slot(size_t s);
    };

    // One column's values in order. Equal values keep the order in which the
    // rows received them ("index order"), which decides what first/last find.
    struct dbindex {
        using value_map = std::multimap<str, int>;
        // A copy would hold iterators into the original.
        dbindex() = default;
        dbindex(dbindex const&) = delete;
        dbindex& operator=(dbindex const&) = delete;

        value_map by_value; // value -> row id; a new entry goes behind its equals
        // This index's place in every row's entries; unplaced while new.
        static constexpr size_t unplaced = ~size_t(0);
        size_t slot = unplaced;
        // Rows with an entry here: each row stands in an index once, or not
        // at all with an empty value in a sparse index.
        size_t filed = 0;
        // Empty values get no entry (see skip_empty_in_indexes).
        bool sparse = false;

        // The row's entries are there (the table sees to it).
        void add(int id, row& r, str const& value);
        void remove(row& r);
        // The rows' entries for this index are the table's to reset.
        void clear();
        // The first entry of the value's group in index order, or
        // by_value.end(). Found by hash: a walk down a tree of 100,000
        // values misses the cache at every step.
        value_map::const_iterator group(str const& value) const;
        // The number of entries of the value's group, kept with its head: a
        // count of a common value (every registration without an event)
        // must not walk the group.
        int group_size(str const& value) const;

    private:
        // The first entry of every group, by open addressing in one flat
        // array: a lookup is a probe or two, then the entry itself.
        // 16 bytes: the hash folded to 32 bits beside the group's size. A
        // registration stands in three such tables (account twice, Call-ID),
        // and the slots cost it more than the texts they find.
        struct head_slot {
            uint32_t hash = 0; // 0: free
            int size = 0;
            value_map::iterator it;
        };
        std::vector<head_slot> heads; // a power of two in size, at most three quarters used
        size_t head_count = 0;
        static size_t hash_of(str const& value);
        size_t find_head(str const& value, size_t hash) const; // heads.size() when absent
        void insert_head(value_map::iterator it, size_t hash);
        void erase_head(size_t slot);
        void erase_entry(value_map::iterator it);
    };

    explicit table(bool persistent);
    table(bool persistent, role r);
    // Drops the rows still queued for writing: destroying a table writes
    // nothing.
    ~table();
    table(table const&) = delete;
    table& operator=(table const&) = delete;

    // ---- set-up, at start-up ----
    void add_column(str const& name, bool indexed);
    void dont_create() { create_on_set = false; }
    void use_binary() { binary = true; }
    void set_trigger(trigger_function fn) { trigger = fn; }
    // Its indexes file no row under an empty value: most cells of a wide
    // table's indexed columns are empty in most rows (a binding without an
    // instance, event or parameter), and such an entry costs a row more than
    // its text. A query that leads with an empty value on such a column
    // visits the rows in id order, as one on a column without an index; a
    // count of the empty value is the rows less the filed ones.
    void skip_empty_in_indexes();
    // "index.txt" names an id this many past next_id, and is written again
    // only once next_id passes it: a table that takes rows at a high rate (a
    // registrar's bindings, thousands a second) would otherwise have its
    // index written, synced and renamed for every few rows. The ids skipped
    // after a restart are never used, which is all the index promises.
    void reserve_ids(int block) { id_block = block < 1 ? 1 : block; }
    // The value "index.txt" is to hold.
    int index_value() const;

    // ---- cells and rows ----
    str get(int id, str const& column) const;
    // The cell, as get gives it: a row keeps its cells in one block, so a
    // read is a copy. Empty for a missing row or column.
    str cell(int id, str const& column) const;
    void get(int id, std::map<str, str>& values) const;
    // get(id, column) == value, without copying the cell.
    bool cell_equals(int id, str const& column, str const& value) const;
    // Creates the row when it is missing and create_on_set allows; ids below
    // 1 or above max_row_id are refused and logged.
    void set(int id, str const& column, str const& value, bool write, bool run_trigger);
    // Fills cells without writing; keys that name no column are skipped.
    void set(int id, std::map<str, str> const& values);
    // One column's new text, for set_columns.
    struct column_value {
        str const* column;
        str const* value;
    };
    // Sets several cells of one row, with what setting them one by one in
    // this order gives (cells, index order, a missing row created), but the
    // row's block rebuilt once. Refused whole, logged and nothing set, when a
    // column is not declared; false then and when nothing could be set.
    bool set_columns(int id, column_value const* values, size_t n, bool write, bool run_trigger);
    // 0, logged, when the ids are used up or the table keeps no rows.
    int add_row(bool write);
    void delete_row(int id);
    void delete_row(str const& column, str const& value);
    void delete_row(str const& column1, str const& value1, str const& column2, str const& value2);
    // All rows; ids start again at 1.
    void delete_row();
    // Exchanges rows, indexes and next id with `other`, a table made with
    // the same columns, indexes and creation rule (shadow_of), in one step:
    // a table filled beside this one, off ctrl_run_mutex, takes its place.
    // No file is touched and no trigger runs: the caller writes the rows.
    void swap_rows(table& other);
    // An empty, unnamed table that is not persistent, declared as this one
    // is (read only what start-up fixed: callable without ctrl_run_mutex).
    std::unique_ptr<table> shadow_of() const;
    void reset_row(int id);

    // ---- accessors ----
    bool has_row(int id) const { return id != 0 && rows.find(id) != rows.end(); }
    bool has_column(str const& column_name) const { return get_column(column_name) >= 0; }
    int get_column(str const& column_name) const; // -1 when not declared
    int count() const { return static_cast<int>(rows.size()); }
    int size() const { return static_cast<int>(rows.size()); }
    str get_name() const { return name; }
    int get_index() const { return next_id; }
    void refresh(int position);
    void check() { }

    // ---- queries: never change the table ----
    // Through an index on the leading column the candidates come in index
    // order, otherwise in id order.
    int first() const;
    int search() const { return first(); }
    int last() const;
    int next(int id) const;
    int prev(int id) const;
    int next(int id, str const& column) const;
    int prev(int id, str const& column) const;
    int first(str const& column, str const& value) const;
    int search(str const& column, str const& value) const;
    int first(str const& column1, str const& value1, str const& column2, str const& value2) const;
    int search(str const& column1, str const& value1, str const& column2, str const& value2) const;
    int search(str const& column1, str const& value1, str const& column2, str const& value2, str const& column3,
        str const& value3) const;
    int last(str const& column, str const& value) const;
    int last(str const& column1, str const& value1, str const& column2, str const& value2) const;
    int count(str const& column, str const& value) const;
    int count(str const& column1, str const& value1, str const& column2, str const& value2) const;
    bool match_leftstr(str const& column1, str const& value1, str const& column2, str const& prefix) const;
    // At most max ids after passing over skip matches; reverse takes the
    // highest ids (and never the index). The set is ascending either way.
    std::set<int> search_list(int max, int skip, bool reverse) const;
    std::set<int> search_list(str const& column, str const& value, int max, int skip, bool reverse) const;
    std::set<int> search_list(str const& column1, str const& value1, str const& column2, str const& value2, int max,
        int skip, bool reverse) const;
    std::set<int> search_list(str const& column1, str const& value1, str const& column2, str const& value2,
        str const& column3, str const& value3, int max, int skip, bool reverse) const;
    std::set<int> search_greater(str const& column1, str const& value1, str const& column2, str const& value2) const;
    std::set<int> search_unequal(str const& column, str const& value) const;
    // "idx=%d size=%d col=%d" and the entry counts of every index.
    str get_info() const;
    // The table in a configuration document: a DeleteTable element, then a
    // SetEntry per row in ascending id with a Column per column in name
    // order. Defined in config_document.cpp.
    str serialize() const;

    // ---- files on disk; defined in table_files.cpp ----
    // Empties the table, names it dir and loads the directory; with pause > 0
    // gives ctrl_run_mutex up for pause ms after every `every` row files.
    // next_id ends above every row file found, loaded or not.
    void read_table(str const& dir, int pause, int every);
    // next_id from the index file; saved_next_id stays, so the next
    // write_index saves the file.
    void read_index();
    // read_index, then next_id raised above every row file in the directory,
    // without loading any: for a table whose rows are loaded later, so that a
    // row added before that never takes the id of a stored one.
    void read_ids();
    // One row file into the table (either form, known by content). A file
    // that cannot be read whole makes no row and changes none: it is copied
    // aside (its name with ".bad"), logged at level 0 and noted in `damaged`.
    void read_row(int id);
    // Brings the row's file up to date: a dirty row is written, a missing row
    // has its file removed; then the trigger runs when asked.
    // Id 0 or a table that is not persistent: nothing at all, no trigger.
    // A table without a name touches no file (its rows stay dirty, to be
    // written once it has one) but still runs the trigger.
    // Written behind (write_tables_behind): the row is queued and the call
    // returns. Otherwise it is written at once, and a failed write keeps the
    // row dirty so that the next write_row retries; the failure is logged.
    void write_row(int id, bool run_trigger);
    // Saves next_id when it moved since the last save; persistent and named
    // tables only. Written behind like the rows: queued, and written by the
    // writer with the value next_id has when the batch is taken, before the
    // rows of that batch. A failure is tried again (written at once: the
    // next write_index retries) and logged. An index that lags after a crash
    // hands out no stored id: the loader raises next_id above every row file.
    void write_index();
    void write_description();
    void read_description();

    // The fields are open to the loader, the exporter and the tests; change
    // them only through the members above, which keep the indexes in step.
    str name; // also the directory, relative to the working directory
    int next_id = 1;
    int saved_next_id = 0;      // the index file's value as last queued
    int id_block = 1;           // see reserve_ids
    std::map<str, int> columns; // name -> position, 0.. in declaration order
    row_map rows;               // ascending ids
    bool persistent;            // only persistent tables touch the disk
    bool create_on_set = true;  // set() may create a missing row
    bool binary = false;        // rows written in the TLVB form
    trigger_function trigger = nullptr;
    std::map<int, dbindex> indexes; // column position -> its index, indexed columns only
    bool keeps_rows = true;         // false for the fallback table
    bool sparse_indexes = false;    // see skip_empty_in_indexes
    // Ids of the row files that the last load could not read whole (or whose
    // id is out of range): their rows are missing from memory but not gone,
    // so nothing may be deleted because they seem missing.
    std::set<int> damaged;
    bool damaged_row(int id) const { return damaged.count(id) != 0; }
    bool any_damaged() const { return !damaged.empty(); }
    // Ids whose file is to be brought up to date: written, or removed when
    // the row is gone by then. Under the writer's lock (table_writer.cpp).
    std::unordered_set<int> queued_ids;
    // "index.txt" is to be written; under the writer's lock.
    bool index_queued = false;

private:
    // Column positions by a hash of the name, beside `columns`: every get
    // and set names its column, and a walk down the tree of names compared
    // half a dozen of them each time. Rebuilt by add_column; passed over
    // while its size disagrees with `columns` (a caller cleared that itself).
    // Most callers name a column by its declared constant, whose block
    // column_names shares: the same bytes are then the same name, found
    // without reading it.
    struct column_slot {
        size_t hash = 0; // 0: free
        int pos = -1;
    };
    struct column_address {
        unsigned char const* bytes = nullptr; // nullptr: free
        int length = 0;
        int pos = -1;
    };
    std::vector<column_slot> column_slots;       // a power of two in size, at most half used
    std::vector<column_address> column_addresses; // the same size
    std::vector<str> column_names;               // by position; keeps the blocks above alive
    void rebuild_column_slots();

    // Up to three (column, value) conditions; the first leads and picks the
    // index. undeclared is set when any named column is unknown.
    struct conditions {
        int count = 0;
        int pos[3] = {-1, -1, -1};
        str const* value[3] = {nullptr, nullptr, nullptr};
        bool undeclared = false;
        void add(table const& t, str const& column, str const& value);
    };
    // Visits matching rows in the leading index's order or in id order
    // (backwards when asked); visit(id) returns false to stop.
    // The index a query leading with the value on the column goes through;
    // null when it must visit the rows instead.
    dbindex const* leading_index(int pos, str const& value) const;
    template <class Visit> void visit_matches_nolock(conditions const& c, bool backwards, Visit&& visit) const;
    bool matches_nolock(row const& r, conditions const& c, int from) const;
    std::set<int> list_nolock(conditions const& c, int max, int skip, bool reverse) const;
    // The first (or, backwards, the last) match; 0 when none.
    int find_nolock(conditions const& c, bool backwards) const;
    int count_nolock(conditions const& c) const;
    conditions make_conditions(str const& column1, str const& value1) const;
    conditions make_conditions(str const& column1, str const& value1, str const& column2, str const& value2) const;
    void add_to_indexes_nolock(int id, row& r);
    void remove_from_indexes_nolock(row& r);
    // The row's entries, one per index, each the index's end() while new.
    void give_entries_nolock(row& r);
    // After an index came or went: every index gets its slot in map order,
    // every row's entries move to match (a new index has none).
    void reslot_indexes_nolock();
    // Queues the row's file for writing (table_writer.cpp); written at once
    // unless rows are written behind.
    void queue_row_nolock(int id);
    // The same for "index.txt".
    void queue_index_nolock();
};

// ---- rows written behind; defined in table_writer.cpp ----
//
// A queued row is written as a whole file (a temporary, then a rename), so
// a file on disk is always one whole value of its row, old or new. The
// writer takes a batch of queued rows under ctrl_run_mutex, copying their
// cells, and writes the batch without it: temporaries, one sync for the
// batch, renames, each directory synced. A row changed again before it is
// taken is written once, with its latest value; a row deleted before it is
// taken has its file removed, and batches follow each other in order, so a
// delete is never undone by an older write. A failed write stays queued and
// is tried again with back-off; the writer logs the first failure of a run.

// From now on write_row queues rows instead of writing them. Start-up calls
// it before the tables are loaded; the rows queued until the writer starts
// are written by the writer, by a flush, or at exit.
void write_tables_behind();
// Starts the writer thread (and write_tables_behind). Locks must be live:
// single_thread_mode is false.
void start_table_writer();
// Ends the writer thread once it has written everything queued, and makes
// write_row write at once again (also when no thread runs). The caller must
// not hold ctrl_run_mutex.
void stop_table_writer();
// Writes every queued row now, on the caller's thread, after the writer's
// batch in progress: for an orderly stop, a soft restart, a backup, a
// reload. The caller holds ctrl_run_mutex. False when a row could not be
// written: it stays dirty and queued, and the failure is logged.
bool flush_tables();
// While a hold lasts the writer thread writes no row and a flush waits for
// its end: a backup links the row files into its snapshot without
// ctrl_run_mutex, as they were when it flushed. Held under ctrl_run_mutex,
// right after a flush; released without needing it. (Without a writer
// thread rows are written at once, hold or not.)
void hold_table_writes();
void release_table_writes();
// Rows queued and not yet written (the batch in progress and failed rows
// waiting for another try included).
int tables_unwritten();
// Calls `done` once every row queued before this call (a failed one waiting
// for its retry included) is on disk, or given up as too large for one
// file; rows queued after it hold nothing back, so that a busy exchange or
// a row that keeps failing delays it no more than the rows it waits for.
// Called at once when nothing is queued now, else on the writer's thread or
// the flushing one (or a destroyed table's), without the writer's lock
// (ctrl_run_mutex held when a flush runs it): it takes no lock of the
// tables.
void when_tables_written(std::function<void()> done);
// Waits, without ctrl_run_mutex, until every row queued before the call is
// on disk (as when_tables_written), at most `ms` milliseconds: a reader that
// must flush first then finds little left to write under the lock. False
// when the time ran out (a disk that keeps failing), or at once when no
// writer's thread runs and rows wait (only a flush writes them then).
bool wait_tables_written(int ms);
// What was written since the process started, by the writer and by flushes:
// rows written or removed, failed attempts, batches.
struct table_writer_counts {
    long long rows = 0;
    long long indexes = 0; // "index.txt" files written
    long long failures = 0;
    long long batches = 0;
    double held_ms_max = 0; // the writer's longest hold of ctrl_run_mutex
};
table_writer_counts table_writer_report();
