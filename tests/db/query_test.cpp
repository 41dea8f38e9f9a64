// Table queries: walking by id, finding by values through an index or by a
// scan, counting and listing.

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "tests/support/text.h"

namespace {

std::string query_s(str const& v) { return test_text::text(v); }

// A memory-only table with columns k, x and y; k indexed when asked. Rows
// are given their k values in the order listed, which is the index order of
// equal values.
struct fixture_row {
    int id;
    char const* k;
    char const* x;
    char const* y;
};

void fill(table& t, bool indexed, std::vector<fixture_row> const& rows)
{
    t.add_column(str("k"), indexed);
    t.add_column(str("x"), false);
    t.add_column(str("y"), false);
    for (auto const& r : rows) {
        t.set(r.id, str("x"), str(r.x), false, false);
        t.set(r.id, str("y"), str(r.y), false, false);
    }
    for (auto const& r : rows)
        t.set(r.id, str("k"), str(r.k), false, false);
}

} // namespace

TEST(Query, EmptyTableFindsNothing)
{
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        table t(false);
        fill(t, indexed, {});
        str const k("k"), x("x"), v("v"), e;
        EXPECT_EQ(t.first(), 0);
        EXPECT_EQ(t.search(), 0);
        EXPECT_EQ(t.last(), 0);
        EXPECT_EQ(t.next(0), 0);
        EXPECT_EQ(t.prev(0), 0);
        EXPECT_EQ(t.first(k, e), 0);
        EXPECT_EQ(t.search(k, e), 0);
        EXPECT_EQ(t.last(k, e), 0);
        EXPECT_EQ(t.search(k, v, x, v), 0);
        EXPECT_EQ(t.search(k, v, x, v, x, v), 0);
        EXPECT_EQ(t.count(k, e), 0);
        EXPECT_EQ(t.count(k, e, x, e), 0);
        EXPECT_FALSE(t.match_leftstr(k, e, x, e));
        EXPECT_TRUE(t.search_list(INT_MAX, 0, false).empty());
        EXPECT_TRUE(t.search_list(k, e, INT_MAX, 0, true).empty());
        EXPECT_TRUE(t.search_greater(k, e, x, e).empty());
        EXPECT_TRUE(t.search_unequal(k, v).empty());
        EXPECT_EQ(t.count(), 0);
        EXPECT_EQ(query_s(t.get_info()), indexed ? "idx=1 size=0 col=3 0 0" : "idx=1 size=0 col=3");
    }
}

TEST(Query, WalkingById)
{
    table t(false);
    fill(t, false, {{2, "", "", ""}, {5, "", "", ""}, {9, "", "", ""}});
    EXPECT_EQ(t.first(), 2);
    EXPECT_EQ(t.search(), 2);
    EXPECT_EQ(t.last(), 9);
    struct row {
        int id;
        int next;
        int prev;
    } const rows[] = {
        {2, 5, 0},
        {5, 9, 2},
        {9, 0, 5},
        {3, 0, 0}, // names no row, though rows lie on both sides
        {0, 0, 0},
        {1, 0, 0},
        {10, 0, 0},
        {-1, 0, 0},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(t.next(r.id), r.next) << r.id;
        EXPECT_EQ(t.prev(r.id), r.prev) << r.id;
    }
}

// Rows 3 and then 1 receive the same value: the index keeps them in that
// order, a scan in id order.
TEST(Query, IndexOrderDecidesFirstAndLast)
{
    struct row {
        bool indexed;
        int search, first, last, next_of_3, prev_of_1, next_of_1, prev_of_3;
    } const rows[] = {
        {true, 3, 3, 1, 1, 3, 0, 0},
        {false, 1, 1, 3, 0, 0, 3, 1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.indexed);
        table t(false);
        fill(t, r.indexed, {{2, "other", "", ""}, {3, "v", "", ""}, {1, "v", "", ""}, {4, "w", "", ""}});
        str const k("k"), v("v");
        EXPECT_EQ(t.search(k, v), r.search);
        EXPECT_EQ(t.first(k, v), r.first);
        EXPECT_EQ(t.last(k, v), r.last);
        EXPECT_EQ(t.next(3, k), r.next_of_3);
        EXPECT_EQ(t.prev(1, k), r.prev_of_1);
        EXPECT_EQ(t.next(1, k), r.next_of_1);
        EXPECT_EQ(t.prev(3, k), r.prev_of_3);
        EXPECT_EQ(t.count(k, v), 2);

        // Walking a value's group backwards from last() visits every row once.
        std::vector<int> walked;
        for (int id = t.last(k, v); id; id = t.prev(id, k))
            walked.push_back(id);
        EXPECT_EQ(walked, r.indexed ? (std::vector<int> {1, 3}) : (std::vector<int> {3, 1}));

        // Neighbours of another value are never reached.
        EXPECT_EQ(t.next(2, k), 0);
        EXPECT_EQ(t.prev(4, k), 0);
        EXPECT_EQ(t.next(7, k), 0) << "no such row";
        EXPECT_EQ(t.next(3, str("nope")), 0);
    }
}

TEST(Query, SeveralPairsMatchOnEveryPair)
{
    // k: group "a" in index order 4, 2, 6, 1; x and y decide among them.
    std::vector<fixture_row> const data = {
        {4, "a", "1", "p"},
        {2, "a", "1", "q"},
        {6, "a", "2", "p"},
        {1, "a", "1", "p"},
        {3, "b", "1", "p"},
    };
    struct row {
        bool indexed;
        int first_a1, last_a1, search_a1p, count_a1, count_a1_empty, search_b2;
    } const rows[] = {
        {true, 4, 1, 4, 3, 0, 0},
        {false, 1, 4, 1, 3, 0, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.indexed);
        table t(false);
        fill(t, r.indexed, data);
        str const k("k"), x("x"), y("y"), a("a"), b("b"), one("1"), two("2"), p("p"), e;
        EXPECT_EQ(t.first(k, a, x, one), r.first_a1);
        EXPECT_EQ(t.search(k, a, x, one), r.first_a1);
        EXPECT_EQ(t.last(k, a, x, one), r.last_a1);
        EXPECT_EQ(t.search(k, a, x, one, y, p), r.search_a1p);
        EXPECT_EQ(t.count(k, a, x, one), r.count_a1);
        EXPECT_EQ(t.count(k, a, x, e), r.count_a1_empty);
        EXPECT_EQ(t.search(k, b, x, two), r.search_b2);
        EXPECT_EQ(t.search(k, a, x, two, y, p), 6);
        EXPECT_EQ(t.search(k, a, x, two, y, str("q")), 0);
        // The leading pair need not be the indexed column.
        EXPECT_EQ(t.first(x, one, k, a), 1);
        EXPECT_EQ(t.last(x, one, k, a), 4);
        EXPECT_EQ(t.count(y, p), 4);
    }
}

TEST(Query, AnUndeclaredColumnMatchesNothing)
{
    table t(false);
    fill(t, true, {{1, "a", "1", "p"}});
    str const k("k"), x("x"), a("a"), one("1"), no("nope"), e;
    EXPECT_EQ(t.search(k, a), 1);
    EXPECT_EQ(t.search(no, e), 0);
    EXPECT_EQ(t.first(k, a, no, e), 0);
    EXPECT_EQ(t.search(k, a, x, one, no, e), 0);
    EXPECT_EQ(t.last(k, a, no, e), 0);
    EXPECT_EQ(t.count(no, e), 0);
    EXPECT_EQ(t.count(k, a, no, e), 0);
    EXPECT_FALSE(t.match_leftstr(k, a, no, e));
    EXPECT_FALSE(t.match_leftstr(no, e, x, e));
    EXPECT_TRUE(t.search_list(k, a, no, e, INT_MAX, 0, false).empty());
    EXPECT_TRUE(t.search_list(k, a, no, e, INT_MAX, 0, true).empty());
    EXPECT_TRUE(t.search_greater(k, e, no, e).empty());
    EXPECT_TRUE(t.search_greater(no, e, k, a).empty());
    EXPECT_TRUE(t.search_unequal(no, a).empty());
    EXPECT_EQ(t.next(1, no), 0);
    EXPECT_EQ(t.prev(1, no), 0);
}

TEST(Query, SearchListTakesMaxSkipAndDirection)
{
    // "v" on rows 2, 4, 6 and 8, given in the order 8, 2, 6, 4; "w" elsewhere.
    std::vector<fixture_row> const data = {
        {8, "v", "", ""},
        {2, "v", "", ""},
        {6, "v", "", ""},
        {4, "v", "", ""},
        {1, "w", "", ""},
        {3, "w", "", ""},
        {5, "w", "", ""},
        {7, "w", "", ""},
    };
    struct row {
        bool indexed;
        int max, skip;
        bool reverse;
        std::set<int> expected;
    } const rows[] = {
        {false, 2, 1, false, {4, 6}},
        {false, 1, 0, true, {8}},
        {false, 2, 1, true, {4, 6}},
        {false, INT_MAX, 0, false, {2, 4, 6, 8}},
        {false, INT_MAX, 3, false, {8}},
        {false, INT_MAX, 4, false, {}},
        {false, 0, 0, false, {}},
        {false, -1, 0, true, {}},
        {false, 3, -5, false, {2, 4, 6}}, // a negative skip skips nothing
        // Through the index: the first rows in index order.
        {true, 2, 0, false, {2, 8}},
        {true, 2, 1, false, {2, 6}},
        {true, INT_MAX, 0, false, {2, 4, 6, 8}},
        // Reverse never uses the index: the highest ids.
        {true, 2, 0, true, {6, 8}},
        {true, 2, 1, true, {4, 6}},
        {true, 1, 0, true, {8}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::Message() << r.indexed << " max " << r.max << " skip " << r.skip << " rev " << r.reverse);
        table t(false);
        fill(t, r.indexed, data);
        EXPECT_EQ(t.search_list(str("k"), str("v"), r.max, r.skip, r.reverse), r.expected);
    }
}

TEST(Query, SearchListWithoutAndWithMorePairs)
{
    table t(false);
    fill(t, true, {{3, "v", "1", "p"}, {1, "v", "1", "q"}, {2, "v", "2", "p"}, {5, "v", "1", "p"}, {4, "w", "1", "p"}});
    str const k("k"), x("x"), y("y"), v("v"), one("1"), p("p");
    struct row {
        int pairs, max, skip;
        bool reverse;
        std::set<int> expected;
    } const rows[] = {
        {0, 2, 0, false, {1, 2}},
        {0, 2, 1, false, {2, 3}},
        {0, 2, 0, true, {4, 5}},
        {0, INT_MAX, 0, false, {1, 2, 3, 4, 5}},
        {2, 2, 0, false, {1, 3}}, // index order 3, 1, 5
        {2, 1, 1, false, {1}},
        {2, 1, 0, true, {5}},
        {2, INT_MAX, 0, true, {1, 3, 5}},
        {3, 1, 0, false, {3}},
        {3, INT_MAX, 0, false, {3, 5}},
        {3, 1, 0, true, {5}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pairs << " max " << r.max << " skip " << r.skip << " rev " << r.reverse);
        std::set<int> got = r.pairs == 0 ? t.search_list(r.max, r.skip, r.reverse)
            : r.pairs == 2               ? t.search_list(k, v, x, one, r.max, r.skip, r.reverse)
                                         : t.search_list(k, v, x, one, y, p, r.max, r.skip, r.reverse);
        EXPECT_EQ(got, r.expected);
    }
}

TEST(Query, MatchLeftstrLooksForAPrefixAmongTheLeadingValuesRows)
{
    struct row {
        char const* value1;
        char const* prefix;
        bool expected;
    } const rows[] = {
        {"d1", "", true},  // any row with the value
        {"d3", "", false}, // no row with the value
        {"d1", "12", true},
        {"d1", "123", true},
        {"d1", "1234", false}, // longer than every cell of d1
        {"d1", "13", false},
        {"d1", "9", true},  // the second row of d1
        {"d2", "9", false}, // 9xx belongs to d1 only
        {"d2", "55", true},
        {"d1", "A", false}, // case matters
        {"d1", "a", true},
    };
    for (bool indexed : {false, true}) {
        table t(false);
        fill(t, indexed, {{1, "d1", "123", ""}, {2, "d2", "555", ""}, {3, "d1", "90", ""}, {4, "d1", "ab", ""}});
        for (auto const& r : rows)
            EXPECT_EQ(t.match_leftstr(str("k"), str(r.value1), str("x"), str(r.prefix)), r.expected)
                << indexed << " " << r.value1 << " " << r.prefix;
    }
}

TEST(Query, SearchGreaterTakesValuesNotBelowTheBound)
{
    struct row {
        char const* bound;
        char const* y;
        std::set<int> expected;
    } const rows[] = {
        {"", "p", {1, 2, 4, 5}}, // every row with y = p
        {"b", "p", {2, 4, 5}},
        {"ba", "p", {2, 4, 5}},
        {"c", "p", {4, 5}},
        {"d", "p", {5}},
        {"b", "q", {3}},   // equal to the bound counts
        {"ba", "q", {}},   // "b" is a proper prefix of "ba": below it
        {"\xff", "p", {}}, // bytes compare unsigned
        {"\x7f", "p", {5}},
    };
    for (bool indexed : {false, true}) {
        table t(false);
        fill(t, indexed,
            {{4, "c", "", "p"}, {1, "a", "", "p"}, {2, "bb", "", "p"}, {3, "b", "", "q"}, {5, "\x80", "", "p"}});
        for (auto const& r : rows)
            EXPECT_EQ(t.search_greater(str("k"), str(r.bound), str("y"), str(r.y)), r.expected)
                << indexed << " " << r.bound;
    }
}

TEST(Query, SearchUnequalScansEveryRow)
{
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        table t(false);
        fill(t, indexed, {{1, "a", "", ""}, {2, "", "", ""}, {3, "b", "", ""}, {4, "a", "", ""}});
        EXPECT_EQ(t.search_unequal(str("k"), str("")), (std::set<int> {1, 3, 4}));
        EXPECT_EQ(t.search_unequal(str("k"), str("a")), (std::set<int> {2, 3}));
        EXPECT_EQ(t.search_unequal(str("k"), str("zz")), (std::set<int> {1, 2, 3, 4}));
    }
}

TEST(Query, CountOnAnIndexedColumnCountsTheEmptyValueOfNewRows)
{
    table t(false);
    t.add_column(str("k"), true);
    t.add_column(str("x"), false);
    t.add_row(false);
    t.add_row(false);
    int filled = t.add_row(false);
    t.set(filled, str("k"), str("v"), false, false);
    EXPECT_EQ(t.count(str("k"), str("")), 2);
    EXPECT_EQ(t.count(str("k"), str("v")), 1);
    EXPECT_EQ(t.count(str("x"), str("")), 3);
    EXPECT_EQ(t.first(str("k"), str("")), 1);
    EXPECT_EQ(t.last(str("k"), str("")), 2);
    EXPECT_EQ(query_s(t.get_info()), "idx=4 size=3 col=2 3 3");
}

TEST(Query, RowsDeletedLeaveNoTraceInTheIndex)
{
    table t(false);
    fill(t, true, {{1, "v", "", ""}, {2, "v", "", ""}, {3, "v", "", ""}});
    t.delete_row(2);
    EXPECT_EQ(t.search_list(str("k"), str("v"), INT_MAX, 0, false), (std::set<int> {1, 3}));
    EXPECT_EQ(t.next(1, str("k")), 3);
    EXPECT_EQ(t.prev(3, str("k")), 1);
    EXPECT_EQ(t.count(str("k"), str("v")), 2);
    EXPECT_EQ(query_s(t.get_info()), "idx=4 size=2 col=3 2 2");
}

// Many random changes against a plain model of index order: every group's
// first, last, walk and count stay right, also while group heads come and
// go, and a table without the index lists the same rows.
TEST(Query, IndexFollowsManyChanges)
{
    std::mt19937 random(4711);
    table indexed(false), scanned(false);
    indexed.add_column(str("k"), true);
    scanned.add_column(str("k"), false);
    std::map<std::string, std::vector<int>> groups; // value -> ids in index order
    auto forget = [&](int id) {
        for (auto& [value, ids] : groups)
            std::erase(ids, id);
    };
    auto value_of = [&](unsigned n) { return n % 7 == 0 ? std::string() : "v" + std::to_string(n % 60); };

    for (int step = 0; step < 4000; step++) {
        unsigned const op = random() % 10;
        int const id = int(random() % 400) + 1;
        std::string const value = value_of(random());
        if (op < 6) {
            indexed.set(id, str(value.c_str()), str(value.c_str()), false, false); // undeclared: ignored
            indexed.set(id, str("k"), str(value.c_str()), false, false);
            scanned.set(id, str("k"), str(value.c_str()), false, false);
            forget(id);
            groups[value].push_back(id);
        } else if (op < 8) {
            indexed.delete_row(id);
            scanned.delete_row(id);
            forget(id);
        } else if (op < 9) {
            int fresh = indexed.add_row(false);
            EXPECT_EQ(scanned.add_row(false), fresh);
            groups[""].push_back(fresh);
        } else {
            indexed.delete_row(str("k"), str(value.c_str()));
            scanned.delete_row(str("k"), str(value.c_str()));
            groups[value].clear();
        }
        if (step % 97 != 0 && step != 3999)
            continue;
        SCOPED_TRACE(step);
        ASSERT_EQ(indexed.size(), scanned.size());
        auto const& ix = indexed.indexes.at(0);
        ASSERT_EQ(ix.by_value.size(), indexed.rows.size());
        ASSERT_EQ(ix.filed, indexed.rows.size());
        for (unsigned n = 0; n < 61; n++) {
            std::string const v = n == 60 ? "absent" : value_of(n);
            str const key(v.c_str());
            std::vector<int> const& ids = groups[v];
            SCOPED_TRACE(v);
            EXPECT_EQ(indexed.first(str("k"), key), ids.empty() ? 0 : ids.front());
            EXPECT_EQ(indexed.last(str("k"), key), ids.empty() ? 0 : ids.back());
            EXPECT_EQ(indexed.count(str("k"), key), int(ids.size()));
            std::vector<int> walked;
            for (int at = indexed.first(str("k"), key); at; at = indexed.next(at, str("k")))
                walked.push_back(at);
            EXPECT_EQ(walked, ids);
            std::set<int> const all(ids.begin(), ids.end());
            EXPECT_EQ(indexed.search_list(str("k"), key, INT_MAX, 0, false), all);
            EXPECT_EQ(scanned.search_list(str("k"), key, INT_MAX, 0, false), all);
            EXPECT_EQ(scanned.count(str("k"), key), int(ids.size()));
        }
    }
}

// An index that skips empty values (a registration's instance, event and
// parameter) answers every query as the scan does: a query that leads with
// the empty value walks the rows in id order, one with a value goes through
// the index, and a count of the empty value is the rows less the filed ones.
TEST(Query, SparseIndexAnswersAsTheScanAndFilesNoEmptyValue)
{
    std::mt19937 random(815);
    table sparse(false), scanned(false);
    sparse.skip_empty_in_indexes();
    for (table* t : {&sparse, &scanned}) {
        t->add_column(str("k"), t == &sparse);
        t->add_column(str("y"), false);
    }
    auto value_of = [](unsigned n) { return n % 3 == 0 ? std::string() : "v" + std::to_string(n % 20); };
    auto both = [&](auto&& change) {
        change(sparse);
        change(scanned);
    };
    for (int step = 0; step < 3000; step++) {
        unsigned const op = random() % 10;
        int const id = int(random() % 300) + 1;
        str const value(value_of(random()).c_str());
        str const y(random() % 2 ? "p" : "q");
        if (op < 6) {
            both([&](table& t) {
                t.set(id, str("k"), value, false, false);
                t.set(id, str("y"), y, false, false);
            });
        } else if (op < 8) {
            both([&](table& t) { t.delete_row(id); });
        } else if (op < 9) {
            int const fresh = sparse.add_row(false);
            EXPECT_EQ(scanned.add_row(false), fresh);
        } else {
            both([&](table& t) { t.delete_row(str("k"), value, str("y"), y); });
        }
        if (step % 101 != 0 && step != 2999)
            continue;
        SCOPED_TRACE(step);
        ASSERT_EQ(sparse.size(), scanned.size());
        auto const& ix = sparse.indexes.at(0);
        EXPECT_EQ(ix.by_value.size(), ix.filed);
        EXPECT_TRUE(ix.by_value.empty() || !ix.by_value.begin()->first.empty()) << "an empty value was filed";
        for (unsigned n = 0; n < 21; n++) {
            str const key(n == 20 ? "absent" : value_of(n).c_str());
            SCOPED_TRACE(query_s(key));
            EXPECT_EQ(sparse.count(str("k"), key), scanned.count(str("k"), key));
            EXPECT_EQ(sparse.count(str("k"), key, str("y"), str("p")), scanned.count(str("k"), key, str("y"), str("p")));
            EXPECT_EQ(sparse.search_list(str("k"), key, INT_MAX, 0, false),
                scanned.search_list(str("k"), key, INT_MAX, 0, false));
            EXPECT_EQ(sparse.search_list(str("k"), key, str("y"), str("q"), INT_MAX, 0, false),
                scanned.search_list(str("k"), key, str("y"), str("q"), INT_MAX, 0, false));
            EXPECT_EQ(sparse.search_greater(str("k"), key, str("y"), str("p")),
                scanned.search_greater(str("k"), key, str("y"), str("p")));
            if (key.empty()) {
                // Id order, as the scan.
                EXPECT_EQ(sparse.first(str("k"), key), scanned.first(str("k"), key));
                EXPECT_EQ(sparse.last(str("k"), key), scanned.last(str("k"), key));
                for (int at = sparse.first(str("k"), key); at; at = sparse.next(at, str("k")))
                    EXPECT_EQ(sparse.next(at, str("k")), scanned.next(at, str("k"))) << at;
                for (int at = sparse.last(str("k"), key); at; at = sparse.prev(at, str("k")))
                    EXPECT_EQ(sparse.prev(at, str("k")), scanned.prev(at, str("k"))) << at;
            } else {
                std::set<int> walked;
                for (int at = sparse.first(str("k"), key); at; at = sparse.next(at, str("k")))
                    walked.insert(at);
                EXPECT_EQ(walked, scanned.search_list(str("k"), key, INT_MAX, 0, false));
            }
        }
    }
    // The empty value is not filed: a table of many empty rows keeps no
    // entry for them, and deleting them by that value finds them all.
    both([&](table& t) { t.delete_row(str("k"), str()); });
    EXPECT_EQ(sparse.count(str("k"), str()), 0);
    EXPECT_EQ(sparse.size(), scanned.size());
    EXPECT_EQ(sparse.indexes.at(0).by_value.size(), size_t(sparse.size()));
}
