// The table store: row ids, cells, dirty marks, what reaches the disk,
// triggers and the delete forms.

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "foundation/trace.h"
#include "tests/foundation/test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/text.h"

namespace {

std::string s(str const& v) { return test_text::text(v); }

// What the trigger saw: the table name, the row id and whether the row was
// there when it ran.
struct trigger_call {
    std::string table_name;
    int id;
    bool row_present;
    bool operator==(trigger_call const&) const = default;
};
std::vector<trigger_call> calls;
table* watched = nullptr;

void record_trigger(str const& table_name, int id)
{
    calls.push_back({s(table_name), id, watched && watched->has_row(id)});
}

// A scratch working directory, the log up at level 9 with an empty history,
// and a persistent table "t" with columns a (indexed), b and c.
struct Store : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;
    std::unique_ptr<table> t;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-db");
        ASSERT_TRUE(scratch->ok);
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        set_log_file(str());
        // A distinct line first, so that no test's message folds into the
        // last one of an earlier test.
        test_support::log_distinct_marker("store fixture start");
        drain_log_queue();
        clear_log();
        calls.clear();
        t = make("t", true);
        watched = t.get();
    }
    void TearDown() override
    {
        watched = nullptr;
        log_up = false;
        clear_log();
        t.reset();
        scratch.reset();
    }
    static std::unique_ptr<table> make(char const* dir, bool persistent)
    {
        auto r = std::make_unique<table>(persistent);
        r->add_column(str("a"), true);
        r->add_column(str("b"), false);
        r->add_column(str("c"), false);
        r->name = str(dir);
        return r;
    }
    static std::vector<std::string> log_texts()
    {
        drain_log_queue();
        return test_support::log_texts();
    }
    static bool exists(std::string const& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    static std::vector<int> ids(table const& x)
    {
        std::vector<int> r;
        for (auto const& [id, row] : x.rows)
            r.push_back(id);
        return r;
    }
};

} // namespace

// ---- row ids ----

TEST_F(Store, AddRowHandsOutNextIdSkippingIdsInUse)
{
    struct row {
        char const* what;
        std::vector<int> existing;
        int next_id;
        int expected_id;
        int expected_next_id;
    } const rows[] = {
        {"empty table", {}, 1, 1, 2},
        {"index fell behind rows 5 and 6", {5, 6}, 5, 7, 8},
        {"index fell behind rows 1..3", {1, 2, 3}, 1, 4, 5},
        {"gap below next_id is not reused", {1}, 9, 9, 10},
        {"damaged index 0 starts again at 1", {}, 0, 1, 2},
        {"negative index starts again at 1", {1}, -7, 2, 3},
        {"the last id of the range", {1}, table::max_row_id, table::max_row_id, table::max_row_id + 1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto x = make("ids", false);
        for (int id : r.existing)
            x->set(id, str("b"), str("x"), false, false);
        x->next_id = r.next_id;
        EXPECT_EQ(x->add_row(false), r.expected_id);
        EXPECT_EQ(x->next_id, r.expected_next_id);
        EXPECT_EQ(x->get_index(), r.expected_next_id);
        EXPECT_TRUE(x->has_row(r.expected_id));
        EXPECT_EQ(x->rows.at(r.expected_id).cells.size(), 3u) << "one cell per column";
    }
}

TEST_F(Store, SetOnAMissingRowCreatesItAndMovesNextIdPastIt)
{
    t->set(9, str("b"), str("nine"), false, false);
    EXPECT_TRUE(t->has_row(9));
    EXPECT_EQ(t->next_id, 10);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "10") << "the moved next_id is saved at once";
    EXPECT_FALSE(exists("t/9.xml")) << "without write the row's file waits";
    EXPECT_EQ(t->add_row(false), 10);

    // An id below next_id does not move it back.
    t->set(4, str("b"), str("four"), false, false);
    EXPECT_EQ(t->next_id, 11);
    EXPECT_EQ(t->add_row(false), 11);
}

TEST_F(Store, IdsOutsideTheRangeAreRefusedNotWrapped)
{
    struct row {
        int id;
        bool accepted;
    } const rows[] = {
        {table::max_row_id, true}, // 2^30: the ids are then used up
        {table::max_row_id + 1, false},
        {INT_MAX - 1, false}, // next_id would be INT_MAX: the next add_row wrapped
        {INT_MAX, false},     // next_id would overflow
        {-1, false},
        {INT_MIN, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.id);
        clear_log();
        std::string dir = "range" + std::to_string(r.id);
        auto x = make(dir.c_str(), true);
        x->set(r.id, str("b"), str("v"), true, false);
        EXPECT_EQ(x->has_row(r.id), r.accepted);
        EXPECT_EQ(x->size(), r.accepted ? 1 : 0);
        if (r.accepted) {
            EXPECT_EQ(x->next_id, table::max_row_id + 1);
            EXPECT_TRUE(log_texts().empty());
            // No id is left: the table takes no more rows, and never
            // starts again at 1.
            EXPECT_EQ(x->add_row(false), 0);
            EXPECT_EQ(x->size(), 1);
            EXPECT_EQ(x->next_id, table::max_row_id + 1);
            EXPECT_EQ(log_texts().back(), "Table " + dir + " has no row ids left, ignoring request");
        } else {
            EXPECT_EQ(x->next_id, 1);
            EXPECT_FALSE(exists(dir));
            // The last line (an earlier case's repeats may be reported first).
            auto texts = log_texts();
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back(), s(str::sprintf("Row id %d out of range, ignoring request", r.id)));
            // Neither do the other forms that take an id create anything.
            x->reset_row(r.id);
            std::map<str, str> values {{str("b"), str("w")}};
            x->set(r.id, values);
            EXPECT_EQ(x->size(), 0);
            EXPECT_EQ(x->next_id, 1);
        }
    }
}

// An id from outside just below the cap used to be taken; the next add_row
// then wrapped to 1, handed out the id of a deleted row and wrote
// "index.txt" back to 2.
TEST_F(Store, UsedUpIdsRefuseNewRowsAndKeepTheIndex)
{
    int const first = t->add_row(true);
    t->set(first, str("b"), str("kept"), true, false);
    int const gone = t->add_row(true);
    t->delete_row(gone);
    t->set(INT_MAX - 1, str("b"), str("outside"), true, false);
    EXPECT_FALSE(t->has_row(INT_MAX - 1));
    EXPECT_EQ(test_support::slurp("t/index.txt"), "3");

    t->set(table::max_row_id, str("b"), str("last"), true, false);
    ASSERT_TRUE(t->has_row(table::max_row_id));
    std::string const index = std::to_string(table::max_row_id + 1);
    EXPECT_EQ(test_support::slurp("t/index.txt"), index);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(t->add_row(true), 0);
        EXPECT_EQ(t->add_row(false), 0);
    }
    EXPECT_FALSE(t->has_row(gone)) << "a deleted id is not handed out again";
    EXPECT_EQ(ids(*t), (std::vector<int> {first, table::max_row_id}));
    EXPECT_EQ(s(t->get(first, str("b"))), "kept");
    EXPECT_EQ(test_support::slurp("t/index.txt"), index) << "never moves back";
    EXPECT_EQ(log_texts().back(), "Table t has no row ids left, ignoring request");

    // Loaded again, the table is still used up.
    table again(true);
    again.add_column(str("b"), false);
    again.read_table(str("t"), 0, 0);
    EXPECT_EQ(again.next_id, table::max_row_id + 1);
    EXPECT_EQ(again.add_row(false), 0);
    EXPECT_EQ(again.size(), 2);
}

TEST_F(Store, DontCreateRefusesSetOnAMissingRowAndLogs)
{
    t->dont_create();
    t->next_id = 5;
    t->set(3, str("b"), str("x"), true, true);
    t->set(7, str("b"), str("x"), true, true);
    EXPECT_EQ(t->size(), 0);
    EXPECT_EQ(t->next_id, 5);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(exists("t"));
    // The second line is a repeat, folded by the log.
    EXPECT_EQ(log_texts(), std::vector<std::string> {"Writing to row that does not exist, ignoring request"});
    // Existing rows are set as usual.
    int id = t->add_row(false);
    t->set(id, str("b"), str("x"), false, false);
    EXPECT_EQ(s(t->get(id, str("b"))), "x");
}

TEST_F(Store, IdZeroNamesNoRow)
{
    t->set(0, str("b"), str("x"), true, true);
    EXPECT_EQ(t->size(), 0);
    EXPECT_FALSE(t->has_row(0));
    EXPECT_EQ(s(t->get(0, str("b"))), "");
    t->write_row(0, true);
    t->delete_row(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(t->next_id, 1);
}

// ---- cells and columns ----

TEST_F(Store, GetGivesTheCellOrEmpty)
{
    int id = t->add_row(false);
    t->set(id, str("b"), str("bee"), false, false);
    struct row {
        int id;
        char const* column;
        char const* expected;
    } const rows[] = {
        {id, "b", "bee"},
        {id, "a", ""},     // an empty cell
        {id, "zz", ""},    // no such column
        {id + 1, "b", ""}, // no such row
        {0, "b", ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.column);
        EXPECT_EQ(s(t->get(r.id, str(r.column))), r.expected);
        EXPECT_EQ(s(t->cell(r.id, str(r.column))), r.expected) << "the cell itself, as get copies it";
    }
}

TEST_F(Store, GetIntoAMapListsEveryColumnAndSetFromAMapSkipsUnknownKeys)
{
    int id = t->add_row(false);
    std::map<str, str> in {{str("a"), str("1")}, {str("c"), str("3")}, {str("nope"), str("x")}};
    t->set(id, in);
    EXPECT_FALSE(t->has_column(str("nope")));
    EXPECT_TRUE(t->rows.at(id).dirty) << "changed but not written";
    EXPECT_FALSE(exists("t/1.xml"));
    EXPECT_TRUE(calls.empty());

    std::map<str, str> out {{str("stale"), str("x")}};
    t->get(id, out);
    std::map<std::string, std::string> got;
    for (auto const& [k, v] : out)
        got[s(k)] = s(v);
    EXPECT_EQ(got, (std::map<std::string, std::string> {{"a", "1"}, {"b", ""}, {"c", "3"}}));
    // The index followed the change.
    EXPECT_EQ(t->search(str("a"), str("1")), id);

    t->get(id + 5, out);
    EXPECT_TRUE(out.empty()) << "a missing row clears the map";
}

TEST_F(Store, AddColumnGrowsRowsAndBuildsOrDropsIndexes)
{
    int id1 = t->add_row(false);
    int id2 = t->add_row(false);
    t->set(id1, str("b"), str("v"), false, false);
    t->set(id2, str("b"), str("v"), false, false);

    t->add_column(str("d"), false);
    EXPECT_EQ(t->get_column(str("d")), 3);
    EXPECT_EQ(t->rows.at(id1).cells.size(), 4u);
    EXPECT_EQ(s(t->get(id1, str("d"))), "");

    struct row {
        char const* column;
        int position;
    } const positions[] = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"", -1}, {"e", -1}};
    for (auto const& r : positions)
        EXPECT_EQ(t->get_column(str(r.column)), r.position) << r.column;

    // Declaring again keeps the position; only the index changes.
    t->add_column(str("b"), true);
    EXPECT_EQ(t->get_column(str("b")), 1);
    ASSERT_EQ(t->indexes.count(1), 1u);
    EXPECT_EQ(t->indexes.at(1).by_value.size(), 2u);
    EXPECT_EQ(t->count(str("b"), str("v")), 2);
    t->add_column(str("b"), false);
    EXPECT_EQ(t->indexes.count(1), 0u);
    EXPECT_EQ(t->count(str("b"), str("v")), 2) << "scanned now";
    t->add_column(str(""), true);
    EXPECT_EQ(t->columns.size(), 4u);
}

TEST_F(Store, EveryColumnOfAWideTableIsFoundByItsNameAlone)
{
    // Names that share their leading characters, far more than the first
    // lookup array holds: each is found by a copy of its text, at its own
    // position, in get, set and the queries.
    table w(false);
    std::vector<std::string> names;
    for (int i = 0; i < 120; i++)
        names.push_back("c" + std::to_string(i));
    for (auto const& n : names)
        w.add_column(str(n.c_str()), n.back() == '3'); // some searched by index
    int const id = w.add_row(false);
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        std::string const copy = names[i];
        EXPECT_EQ(w.get_column(str(copy.c_str())), int(i));
        w.set(id, str(copy.c_str()), str(("v" + copy).c_str()), false, false);
    }
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(s(w.rows.at(id).cells[i]), "v" + names[i]) << "the cell of its own position";
        EXPECT_EQ(s(w.get(id, str(names[i].c_str()))), "v" + names[i]);
        EXPECT_EQ(w.search(str(names[i].c_str()), str(("v" + names[i]).c_str())), id);
    }
    for (char const* stranger : {"c", "c120", "c1 ", "C1", "c01", ""}) {
        SCOPED_TRACE(stranger);
        EXPECT_EQ(w.get_column(str(stranger)), -1);
        EXPECT_FALSE(w.has_column(str(stranger)));
        EXPECT_EQ(s(w.get(id, str(stranger))), "");
    }

    // Declared afresh in another order after the names were dropped: the
    // new positions hold, none of the old.
    w.columns.clear();
    EXPECT_EQ(w.get_column(str("c0")), -1) << "no column is declared";
    w.add_column(str("c7"), false);
    w.add_column(str("c0"), false);
    EXPECT_EQ(w.get_column(str("c7")), 0);
    EXPECT_EQ(w.get_column(str("c0")), 1);
    EXPECT_EQ(w.get_column(str("c1")), -1);
}

// ---- index order ----

TEST_F(Store, SetMovesTheRowBehindItsEqualsEvenWithTheSameValue)
{
    for (int i = 0; i < 3; i++)
        t->add_row(false);
    t->set(3, str("a"), str("v"), false, false);
    t->set(1, str("a"), str("v"), false, false);
    EXPECT_EQ(t->first(str("a"), str("v")), 3);
    t->rows.at(3).dirty = false;
    t->set(3, str("a"), str("v"), false, false);
    EXPECT_EQ(t->first(str("a"), str("v")), 1);
    EXPECT_EQ(t->last(str("a"), str("v")), 3);
    EXPECT_FALSE(t->rows.at(3).dirty) << "moved, but the cell did not change";

    // A rebuild puts equals in id order again.
    t->refresh(0);
    EXPECT_EQ(t->first(str("a"), str("v")), 1);
    EXPECT_EQ(t->last(str("a"), str("v")), 3);
    EXPECT_EQ(s(t->get_info()), "idx=4 size=3 col=3 3 3");
}

// An index that comes or goes leaves the order of the others as it was, and
// each row stands once in every index.
TEST_F(Store, AnIndexThatComesOrGoesKeepsTheOthersOrder)
{
    for (int i = 0; i < 3; i++)
        t->add_row(false);
    t->set(3, str("a"), str("v"), false, false);
    t->set(1, str("a"), str("v"), false, false);
    t->set(2, str("b"), str("w"), false, false);
    auto order_of_a = [&] {
        std::vector<int> ids;
        for (int id = t->first(str("a"), str("v")); id != 0; id = t->next(id, str("a")))
            ids.push_back(id);
        return ids;
    };
    std::vector<int> const index_order = {3, 1};
    ASSERT_EQ(order_of_a(), index_order);
    t->add_column(str("b"), true);
    EXPECT_EQ(order_of_a(), index_order) << "an index came";
    EXPECT_EQ(t->first(str("b"), str("w")), 2);
    EXPECT_EQ(t->prev(3, str("b")), 1) << "rows without b, in id order";
    t->add_column(str("c"), true);
    t->set(1, str("c"), str("x"), false, false);
    t->add_column(str("b"), false);
    EXPECT_EQ(order_of_a(), index_order) << "an index went";
    EXPECT_EQ(t->first(str("c"), str("x")), 1);
    for (auto const& [pos, ix] : t->indexes) {
        EXPECT_EQ(ix.by_value.size(), t->rows.size()) << pos;
        EXPECT_EQ(ix.filed, t->rows.size()) << pos;
    }
    t->delete_row(1);
    EXPECT_EQ(order_of_a(), std::vector<int> {3});
    EXPECT_EQ(t->first(str("c"), str("x")), 0);
    EXPECT_EQ(t->indexes.at(0).filed, 2u);
}

// ---- dirty marks and what is written ----

TEST_F(Store, DirtyMarksAndWhatReachesTheDisk)
{
    struct row {
        char const* what;
        void (*act)(table&); // on row 1, created clean with b = "x"
        bool dirty;          // afterwards
        bool file;           // the row's file exists afterwards
    } const rows[] = {
        {"nothing", [](table&) {}, false, false},
        {"set to another value", [](table& x) { x.set(1, str("b"), str("y"), false, false); }, true, false},
        {"set to the same value", [](table& x) { x.set(1, str("b"), str("x"), false, false); }, false, false},
        {"set to the same value with write", [](table& x) { x.set(1, str("b"), str("x"), true, true); }, false, false},
        {"set with write", [](table& x) { x.set(1, str("b"), str("y"), true, false); }, false, true},
        {"set then write_row",
            [](table& x) {
                x.set(1, str("b"), str("y"), false, false);
                x.set(1, str("c"), str("z"), false, false);
                x.write_row(1, false);
            },
            false, true},
        {"set an undeclared column", [](table& x) { x.set(1, str("q"), str("y"), true, true); }, false, false},
        {"reset_row", [](table& x) { x.reset_row(1); }, false, true},
        {"reset_row after a set back",
            [](table& x) {
                x.set(1, str("b"), str("y"), false, false);
                x.set(1, str("b"), str("x"), false, false);
                x.reset_row(1);
            },
            false, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto x = make("d", true);
        x->add_row(false);
        x->set(1, str("b"), str("x"), false, false);
        x->rows.at(1).dirty = false; // as if loaded from disk
        r.act(*x);
        ASSERT_TRUE(x->has_row(1));
        EXPECT_EQ(x->rows.at(1).dirty, r.dirty);
        EXPECT_EQ(exists("d/1.xml"), r.file);
        str::remove_file(str("d/1.xml"), true);
    }
}

TEST_F(Store, NewRowsAreDirtyOnlyWhenTheyHoldSomething)
{
    int clean = t->add_row(false);
    EXPECT_FALSE(t->rows.at(clean).dirty);
    EXPECT_FALSE(exists("t/1.xml"));
    EXPECT_EQ(test_support::slurp("t/index.txt"), "2") << "every new id is saved";

    int written = t->add_row(true);
    EXPECT_FALSE(t->rows.at(written).dirty);
    EXPECT_TRUE(exists("t/2.xml")) << "an empty row is written all the same";

    t->set(7, str("b"), str(""), false, false);
    EXPECT_FALSE(t->rows.at(7).dirty) << "created empty: nothing to write";
    t->set(8, str("b"), str("v"), false, false);
    EXPECT_TRUE(t->rows.at(8).dirty);
    t->write_row(7, false);
    t->write_row(8, false);
    EXPECT_FALSE(exists("t/7.xml"));
    EXPECT_TRUE(exists("t/8.xml"));
    EXPECT_EQ(test_support::entries("t"), (std::vector<std::string> {"2.xml", "8.xml", "index.txt"}));
}

TEST_F(Store, TablesWithoutDiskOrNameWriteNothing)
{
    struct row {
        char const* what;
        bool persistent;
        char const* name;
        bool trigger_runs;
    } const rows[] = {
        {"memory only", false, "mem", false},
        {"not yet named", true, "", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        calls.clear();
        auto x = make(r.name, r.persistent);
        x->set_trigger(record_trigger);
        watched = x.get();
        int id = x->add_row(true);
        x->set(id, str("b"), str("v"), true, true);
        EXPECT_TRUE(x->rows.at(id).dirty) << "kept until it can be written";
        EXPECT_EQ(x->saved_next_id, 0);
        x->delete_row(id);
        EXPECT_EQ(test_support::entries("."), std::vector<std::string> {});
        EXPECT_EQ(calls.size(), r.trigger_runs ? 3u : 0u);
    }
}

TEST_F(Store, AFailedWriteKeepsTheRowDirtyAndNextIdUnsaved)
{
    // A file where the directory should be: the writes fail, even for root.
    ASSERT_TRUE(str("x").write_file(str("blocked")));
    auto x = make("blocked", true);
    int id = x->add_row(false);
    EXPECT_EQ(x->saved_next_id, 0) << "index.txt could not be written";
    x->set(id, str("b"), str("v"), true, false);
    EXPECT_TRUE(x->rows.at(id).dirty) << "to be written again";

    // Once the directory can be made, the next write catches up on both.
    str::remove_file(str("blocked"));
    x->write_row(id, false);
    EXPECT_FALSE(x->rows.at(id).dirty);
    EXPECT_TRUE(exists("blocked/1.xml"));
    x->add_row(false);
    EXPECT_EQ(x->saved_next_id, 3);
    EXPECT_EQ(test_support::slurp("blocked/index.txt"), "3");
}

// ---- triggers ----

TEST_F(Store, TriggerRunsAfterTheFileWorkWhenAsked)
{
    struct row {
        char const* what;
        void (*act)(table&); // on row 1 (b = "x", clean) and row 2
        std::vector<trigger_call> expected;
    } const rows[] = {
        {"set with write and trigger", [](table& x) { x.set(1, str("b"), str("y"), true, true); }, {{"t", 1, true}}},
        {"set of an unchanged cell with write and trigger", [](table& x) { x.set(1, str("b"), str("x"), true, true); },
            {{"t", 1, true}}},
        {"set with write only", [](table& x) { x.set(1, str("b"), str("y"), true, false); }, {}},
        {"set with trigger but no write", [](table& x) { x.set(1, str("b"), str("y"), false, true); }, {}},
        {"set creating a row", [](table& x) { x.set(5, str("b"), str("y"), true, true); }, {{"t", 5, true}}},
        {"add_row(true)", [](table& x) { x.add_row(true); }, {{"t", 3, true}}},
        {"add_row(false)", [](table& x) { x.add_row(false); }, {}},
        {"write_row(id, true)", [](table& x) { x.write_row(2, true); }, {{"t", 2, true}}},
        {"write_row(id, false)", [](table& x) { x.write_row(2, false); }, {}},
        {"write_row of a missing row", [](table& x) { x.write_row(9, true); }, {{"t", 9, false}}},
        {"reset_row", [](table& x) { x.reset_row(2); }, {{"t", 2, true}}},
        {"delete_row(id): the row is gone", [](table& x) { x.delete_row(1); }, {{"t", 1, false}}},
        {"delete_row of a missing row", [](table& x) { x.delete_row(9); }, {}},
        {"delete_row(column, value)", [](table& x) { x.delete_row(str("b"), str("x")); }, {{"t", 1, false}}},
        {"delete_row()", [](table& x) { x.delete_row(); }, {{"t", 1, false}, {"t", 2, false}}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto x = make("t", true);
        x->add_row(false);
        x->add_row(false);
        x->set(1, str("b"), str("x"), true, false);
        x->set_trigger(record_trigger);
        watched = x.get();
        calls.clear();
        r.act(*x);
        EXPECT_EQ(calls, r.expected);
        x->delete_row();
    }
}

TEST_F(Store, TriggerSeesTheWrittenFile)
{
    t->set_trigger([](str const& table_name, int id) {
        calls.push_back({test_support::slurp((s(table_name) + "/" + std::to_string(id) + ".xml").c_str()), id, true});
    });
    t->set(1, str("b"), str("v"), true, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].table_name, "<missing>");
    EXPECT_NE(calls[0].table_name.find("v"), std::string::npos);
}

// ---- delete forms ----

TEST_F(Store, DeleteFormsRemoveTheMatchingRowsInTheirOrder)
{
    // Rows 1..5: a = v,w,v,v,w given in the order 3, 1, 4, 2, 5 (index order
    // differs from id order); b = p,p,q,p,q.
    struct row {
        char const* what;
        bool indexed;
        void (*act)(table&);
        std::vector<int> deleted; // in trigger order
    } const rows[] = {
        {"by id", true, [](table& x) { x.delete_row(4); }, {4}},
        {"by value, indexed: index order", true, [](table& x) { x.delete_row(str("a"), str("v")); }, {3, 1, 4}},
        {"by value, scanned: id order", false, [](table& x) { x.delete_row(str("a"), str("v")); }, {1, 3, 4}},
        {"by value on an unindexed column", true, [](table& x) { x.delete_row(str("b"), str("q")); }, {3, 5}},
        {"by value: empty value", true, [](table& x) { x.delete_row(str("a"), str("")); }, {}},
        {"by two values, indexed", true, [](table& x) { x.delete_row(str("a"), str("v"), str("b"), str("p")); },
            {1, 4}},
        {"by two values, scanned", false, [](table& x) { x.delete_row(str("a"), str("w"), str("b"), str("q")); }, {5}},
        {"undeclared first column", true, [](table& x) { x.delete_row(str("zz"), str("v")); }, {}},
        {"undeclared second column", true, [](table& x) { x.delete_row(str("a"), str("v"), str("zz"), str("")); }, {}},
        {"all", true, [](table& x) { x.delete_row(); }, {1, 2, 3, 4, 5}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto x = make("del", true);
        if (!r.indexed)
            x->add_column(str("a"), false);
        for (int i = 0; i < 5; i++)
            x->add_row(false);
        char const* a[] = {"", "v", "w", "v", "v", "w"};
        char const* b[] = {"", "p", "p", "q", "p", "q"};
        for (int id : {3, 1, 4, 2, 5}) {
            x->set(id, str("a"), str(a[id]), true, false);
            x->set(id, str("b"), str(b[id]), true, false);
        }
        x->set_trigger(record_trigger);
        watched = x.get();
        calls.clear();
        r.act(*x);
        std::vector<int> deleted;
        for (auto const& c : calls) {
            EXPECT_FALSE(c.row_present);
            deleted.push_back(c.id);
        }
        EXPECT_EQ(deleted, r.deleted);
        for (int id = 1; id <= 5; id++) {
            bool gone = std::find(r.deleted.begin(), r.deleted.end(), id) != r.deleted.end();
            EXPECT_EQ(x->has_row(id), !gone) << id;
            EXPECT_EQ(exists("del/" + std::to_string(id) + ".xml"), !gone) << id;
        }
        // The index holds exactly the rows that are left.
        if (r.indexed) {
            EXPECT_EQ(x->indexes.at(0).by_value.size(), x->rows.size());
            EXPECT_EQ(x->indexes.at(0).filed, x->rows.size());
        }
        x->delete_row();
    }
}

TEST_F(Store, DeleteAllRestartsIdsAtOneAndSavesIt)
{
    t->add_row(true);
    t->add_row(true);
    t->set(2, str("a"), str("v"), true, false);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "3");
    t->delete_row();
    EXPECT_EQ(t->size(), 0);
    EXPECT_EQ(t->next_id, 1);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "1");
    EXPECT_EQ(test_support::entries("t"), std::vector<std::string> {"index.txt"});
    EXPECT_EQ(t->search(str("a"), str("v")), 0);
    EXPECT_TRUE(t->indexes.at(0).by_value.empty());
    EXPECT_EQ(t->add_row(false), 1);
}

TEST_F(Store, DeleteByIdSavesAMovedNextId)
{
    int id = t->add_row(false);
    t->next_id = 40; // moved without a save
    t->delete_row(id);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "40");
    EXPECT_EQ(t->saved_next_id, 40);
}

// ---- reset_row ----

TEST_F(Store, ResetRowEmptiesTheRowAndWritesOnlyWhatChanged)
{
    t->set_trigger(record_trigger);

    // Already empty and clean: nothing written, the trigger runs.
    int empty = t->add_row(false);
    t->reset_row(empty);
    EXPECT_FALSE(exists("t/1.xml"));
    EXPECT_EQ(calls, (std::vector<trigger_call> {{"t", empty, true}}));

    // Cells emptied and written.
    calls.clear();
    t->set(2, str("a"), str("v"), false, false);
    t->set(2, str("c"), str("w"), true, false);
    t->reset_row(2);
    EXPECT_EQ(s(t->get(2, str("a"))), "");
    EXPECT_EQ(s(t->get(2, str("c"))), "");
    EXPECT_EQ(t->search(str("a"), str("v")), 0);
    EXPECT_FALSE(t->rows.at(2).dirty);
    EXPECT_TRUE(exists("t/2.xml"));
    EXPECT_EQ(calls, (std::vector<trigger_call> {{"t", 2, true}}));

    // A missing id gains an empty clean row, not written.
    calls.clear();
    t->reset_row(6);
    EXPECT_TRUE(t->has_row(6));
    EXPECT_FALSE(t->rows.at(6).dirty);
    EXPECT_FALSE(exists("t/6.xml"));
    EXPECT_EQ(t->next_id, 7);
    EXPECT_EQ(calls, (std::vector<trigger_call> {{"t", 6, true}}));
}

// ---- a row's cells ----

// Cells changed in any order and to any length read back as set, the others
// untouched; a row grown or cut keeps what it still holds.
TEST(StoreRowCells, CellsReadBackAsSetWhateverTheOrderAndLength)
{
    struct step {
        char const* what;
        int resize; // -1: a set instead
        size_t cell;
        std::string value;
    };
    std::string const long_text(5000, 'x');
    step const steps[] = {
        {"the first cell of an empty row", -1, 0, "a"},
        {"beyond the end grows the row", -1, 4, "fifth"},
        {"a middle cell longer", -1, 2, "middle value"},
        {"the same cell shorter", -1, 2, "m"},
        {"the first cell longer, the rest shifted", -1, 0, "first and longer"},
        {"the last cell emptied", -1, 4, ""},
        {"a long text in the middle", -1, 1, long_text},
        {"grown to eight", 8, 0, ""},
        {"a new cell", -1, 7, "eighth"},
        {"cut to three", 3, 0, ""},
        {"a cell of the same length in place", -1, 2, "n"},
        {"cut to none", 0, 0, ""},
        {"set again after that", -1, 1, "b"},
    };
    table::row_cells cells;
    std::vector<std::string> expected;
    for (step const& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.resize >= 0) {
            cells.resize(size_t(st.resize));
            expected.resize(size_t(st.resize));
        } else {
            cells.set(st.cell, str(st.value.data(), int(st.value.size())));
            if (expected.size() <= st.cell)
                expected.resize(st.cell + 1);
            expected[st.cell] = st.value;
        }
        ASSERT_EQ(cells.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(s(cells[i]), expected[i]) << "cell " << i;
            EXPECT_EQ(std::string(cells.view(i)), expected[i]) << "cell " << i;
            EXPECT_TRUE(cells.equals(i, str(expected[i].data(), int(expected[i].size())))) << "cell " << i;
        }
        EXPECT_EQ(s(cells[expected.size()]), "") << "beyond the last cell";
        std::vector<str> const all = cells.values();
        ASSERT_EQ(all.size(), expected.size());
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_EQ(s(all[i]), expected[i]);
        table::row_cells const copy(cells);
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(std::string(copy.view(i)), expected[i]) << "copy, cell " << i;
    }
    EXPECT_FALSE(cells.equals(1, str("B"))) << "the comparison is case-sensitive";
    EXPECT_FALSE(cells.equals(1, str("bb")));
}

// A wide row keeps its texts, not a handle per column: a row of a hundred
// columns with a few short values costs what those values need and a few
// bytes per column.
TEST_F(Store, AWideRowCostsItsTextsNotItsColumns)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
#endif
    table wide(false);
    for (int c = 0; c < 100; c++)
        wide.add_column(str::sprintf("col%d", str::arg_int(c)), false);
    int const n = 2000;
    str const value("a value of twenty b.");
    auto fill = [&](int id) {
        for (int c = 0; c < 100; c += 10)
            wide.set(id, str::sprintf("col%d", str::arg_int(c)), value, false, false);
    };
    fill(1);
    long long const before = test_support::held_bytes();
    for (int id = 2; id < 2 + n; id++)
        fill(id);
    long long const per_row = (test_support::held_bytes() - before) / n;
    // Ten texts of 20 bytes, 400 bytes of cell ends, the row's map node and
    // its hash slot: measured at 721. A handle of 32 bytes per column and a
    // block per text came to 3,329.
    EXPECT_LT(per_row, 1000) << "bytes per row";
    EXPECT_GT(per_row, 400) << "the count must see the rows";
    EXPECT_EQ(s(wide.get(2 + n / 2, str("col90"))), "a value of twenty b.");
    EXPECT_EQ(s(wide.get(2 + n / 2, str("col91"))), "");
}

// Several columns of a row set at once give what setting them one by one in
// the same order gives: the cells, the dirty mark, the order of every index
// and the row found by each indexed value; a column the table does not
// declare refuses the whole write, so nothing of it is set.
TEST_F(Store, SetColumnsEqualsTheSameColumnsSetOneByOne)
{
    using change = std::pair<char const*, std::string>;
    struct row {
        char const* what;
        int id;
        std::vector<change> changes;
        bool accepted;
    } const rows[] = {
        {"one cell grows", 2, {{"b", "a much longer text"}}, true},
        {"several lengths change", 2, {{"a", ""}, {"b", "bbbbbbbb"}, {"c", "c"}}, true},
        {"same lengths, written in place", 2, {{"b", "zz"}, {"c", "dd"}}, true},
        {"both indexed columns", 2, {{"d", "w2"}, {"a", "v2"}}, true},
        {"the same column twice, the last wins", 2, {{"b", "1"}, {"c", "x"}, {"b", "22"}}, true},
        {"the same column set away and back", 2, {{"b", "other"}, {"b", "b2"}}, true},
        {"an unchanged indexed value moves the row behind its equals", 1, {{"a", "v"}, {"b", "new"}}, true},
        {"nothing changes", 3, {{"a", "v"}, {"b", "b3"}, {"c", "cc"}}, true},
        {"the first and the last column", 3, {{"a", "first"}, {"d", "last one"}}, true},
        {"a missing row is created", 9, {{"b", "fresh"}, {"d", "w"}}, true},
        {"an unknown column among known ones", 2, {{"b", "changed"}, {"q", "x"}, {"c", "changed"}}, false},
        {"only an unknown column", 2, {{"q", "x"}}, false},
    };
    auto prepare = [](char const* dir) {
        auto x = make(dir, true);
        x->add_column(str("d"), true);
        for (int id = 1; id <= 3; id++) {
            x->add_row(false);
            x->set(id, str("a"), str("v"), false, false);
            x->set(id, str("b"), str::sprintf("b%d", id), false, false);
            x->set(id, str("c"), str("cc"), false, false);
            x->set(id, str("d"), str("w"), false, false);
            x->rows.at(id).dirty = false;
        }
        return x;
    };
    // Every row's cells and dirty mark, and every index's entries in order.
    auto state = [](table const& x) {
        std::vector<std::string> out;
        for (auto const& [id, r] : x.rows) {
            std::map<str, str> cells;
            x.get(id, cells);
            std::string line = std::to_string(id) + (r.dirty ? " dirty" : " clean");
            for (auto const& [column, value] : cells)
                line += " " + s(column) + "=" + s(value);
            out.push_back(line);
        }
        for (auto const& [pos, ix] : x.indexes)
            for (auto const& [value, id] : ix.by_value)
                out.push_back("index " + std::to_string(pos) + " " + s(value) + " " + std::to_string(id));
        return out;
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        auto one_by_one = prepare("one");
        auto at_once = prepare("once");
        std::vector<std::pair<str, str>> texts;
        for (auto const& [column, value] : r.changes)
            texts.emplace_back(str(column), str(value.c_str()));
        std::vector<table::column_value> values;
        for (auto const& [column, value] : texts)
            values.push_back({&column, &value});
        std::vector<std::string> const before = state(*at_once);

        bool const done = at_once->set_columns(r.id, values.data(), values.size(), false, false);
        EXPECT_EQ(done, r.accepted);
        if (!r.accepted) {
            EXPECT_EQ(state(*at_once), before) << "a refused write sets nothing";
            continue;
        }
        for (auto const& [column, value] : texts)
            one_by_one->set(r.id, column, value, false, false);
        EXPECT_EQ(state(*at_once), state(*one_by_one));
        // The row is found by each of its indexed values.
        for (char const* column : {"a", "d"}) {
            str const value = at_once->get(r.id, str(column));
            EXPECT_EQ(at_once->search_list(str(column), value, 100, 0, false).count(r.id), 1u) << column;
        }
    }
}

// With write the row reaches the disk holding every new cell, and the
// trigger runs once after it.
TEST_F(Store, SetColumnsWithWriteWritesTheRowWhole)
{
    t->set_trigger(record_trigger);
    t->add_row(false);
    t->set(1, str("b"), str("x"), false, false);
    t->rows.at(1).dirty = false;
    str const b("b"), c("c"), vb("new b"), vc("new c");
    table::column_value const values[] = {{&b, &vb}, {&c, &vc}};
    ASSERT_TRUE(t->set_columns(1, values, 2, true, true));
    EXPECT_FALSE(t->rows.at(1).dirty);
    ASSERT_TRUE(exists("t/1.xml"));
    auto back = make("t", true);
    back->read_row(1);
    EXPECT_EQ(s(back->get(1, b)), "new b");
    EXPECT_EQ(s(back->get(1, c)), "new c");
    EXPECT_EQ(calls, (std::vector<trigger_call> {{"t", 1, true}}));
}
