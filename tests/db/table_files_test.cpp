// The files of a persistent table: the exact bytes of both row forms and of
// "index.txt", what is written when, failed writes, damaged files and the
// paced load. Each test runs in a scratch working directory of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/db.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/foundation/test_text.h"

using namespace std::string_literals;
using test_text::make;
using test_text::text;

namespace {

using table_files_cells = std::map<std::string, std::string>;
using strings = std::vector<std::string>;

std::string const table_files_header = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Declared in this order on purpose: files list cells by name, bytewise.
char const* const test_columns[] = {"name", "age", "Zed", "b_x", "empty"};

void table_files_declare(table& t)
{
    for (char const* c : test_columns)
        t.add_column(str(c), c == std::string("name"));
}

// Every declared column of a row whose cell is not empty.
table_files_cells filled(table const& t, int id)
{
    table_files_cells r;
    for (auto const& [column, pos] : t.columns) {
        str const v = t.get(id, column);
        if (!v.empty())
            r[text(column)] = text(v);
    }
    return r;
}

void table_files_put(char const* path, std::string const& content)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size())) << path;
    close(fd);
}

bool exists(char const* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

struct log_line {
    int level;
    std::string text;
    bool operator==(log_line const& o) const { return level == o.level && text == o.text; }
};
[[maybe_unused]] void PrintTo(log_line const& l, std::ostream* os) { *os << "[" << l.level << "] " << l.text; }

// Runs in a fresh working directory with the log captured.
class TableFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("table_files_test");
        ASSERT_TRUE(scratch->ok);
        log_up = true;
        level = 9;
        log_enabled[0] = true;
        take_log();
    }
    void TearDown() override
    {
        log_up = false;
        level = 0;
        scratch.reset();
    }

    static std::vector<log_line> take_log()
    {
        std::vector<log_line> r;
        log_mutex.lock();
        for (auto const& e : log_entries)
            r.push_back({e.level, text(e.text)});
        log_entries.clear();
        log_mutex.unlock();
        // A marker keeps the next message from folding into an earlier one.
        static int marker = 0;
        log_add_message(
            log_group::general, 0, str::sprintf("table files marker %d", str::arg_int(++marker)), str::null);
        log_mutex.lock();
        log_entries.clear();
        log_mutex.unlock();
        return r;
    }

    std::unique_ptr<test_support::scratch_dir> scratch;
};

// A persistent table named "t" over an empty directory, columns declared.
struct fresh_table {
    table t {true};
    explicit fresh_table(bool binary, char const* dir = "t")
    {
        if (binary)
            t.use_binary();
        table_files_declare(t);
        t.read_table(str(dir), 0, 0);
    }
};

void table_files_fill(table& t, int id, table_files_cells const& c)
{
    for (auto const& [column, value] : c)
        t.set(id, make(column), make(value), false, false);
}

}

TEST_F(TableFiles, XmlRowFileBytesAndReload)
{
    struct row {
        char const* what;
        table_files_cells in;
        std::string file; // after the header
    } const rows[] = {
        {"no cell", {}, "<row/>"},
        {"one cell", {{"name", "ab"}}, "<row><name>ab</name></row>"},
        {"name order, not declaration order", {{"name", "x"}, {"age", "42"}, {"Zed", "1"}, {"b_x", "y"}},
            "<row><Zed>1</Zed><age>42</age><b_x>y</b_x><name>x</name></row>"},
        {"escapes", {{"name", "'\"&<>"}}, "<row><name>&apos;&quot;&amp;&lt;&gt;</name></row>"},
        {"a reference is escaped again", {{"age", "&amp;"}}, "<row><age>&amp;amp;</age></row>"},
        {"line ends, tab and high bytes as they are", {{"name", "a\r\nb\tc\xc3\xa4 "}},
            "<row><name>a\r\nb\tc\xc3\xa4 </name></row>"},
        {"white space around a value", {{"Zed", "  x  "}}, "<row><Zed>  x  </Zed></row>"},
    };
    fresh_table f(false);
    int id = 0;
    for (auto const& r : rows) {
        id = f.t.add_row(true);
        table_files_fill(f.t, id, r.in);
        f.t.write_row(id, false);
        std::string const path = "t/" + std::to_string(id) + ".xml";
        EXPECT_EQ(test_support::slurp(path.c_str()), table_files_header + r.file) << r.what;
    }
    table again(true);
    table_files_declare(again);
    again.read_table(str("t"), 0, 0);
    ASSERT_EQ(again.size(), int(std::size(rows)));
    id = 0;
    for (auto const& r : rows) {
        ++id;
        EXPECT_EQ(filled(again, id), r.in) << r.what;
        EXPECT_FALSE(again.rows[id].dirty) << r.what;
    }
    EXPECT_TRUE(take_log().empty());
}

// The row writer sizes and escapes a cell with txt2xml's one table of
// references, and writes it through a bounded writer.
TEST_F(TableFiles, XmlCellsAreWrittenAsTxt2xmlEscapesThem)
{
    std::string every_byte;
    for (int c = 0; c < 256; c++)
        every_byte += char(c);
    std::string const values[] = {
        every_byte,
        "'\"&<>",
        std::string(3000, '&') + std::string(3000, '\'') + std::string(3000, '>'),
        "plain",
        "&amp; stays &amp;amp;",
    };
    fresh_table f(false);
    int id = 0;
    for (std::string const& v : values) {
        ++id;
        SCOPED_TRACE(id);
        str const escaped = xml_tree::txt2xml(make(v));
        EXPECT_EQ(xml_tree::txt2xml_length(make(v)), escaped.length());
        f.t.set(id, str("name"), make(v), true, false);
        EXPECT_EQ(test_support::slurp(("t/" + std::to_string(id) + ".xml").c_str()),
            table_files_header + "<row><name>" + text(escaped) + "</name></row>");
        // The bounded writer: exactly enough room, or nothing written.
        std::vector<unsigned char> buf(size_t(escaped.length()) + 1, 0xee);
        EXPECT_EQ(xml_tree::txt2xml_to(buf.data(), buf.data() + escaped.length(), make(v)), escaped.length());
        EXPECT_EQ(std::string(buf.begin(), buf.end() - 1), text(escaped));
        EXPECT_EQ(buf.back(), 0xee);
        std::vector<unsigned char> small(size_t(escaped.length()), 0xee);
        EXPECT_EQ(xml_tree::txt2xml_to(small.data(), small.data() + small.size() - 1, make(v)), -1);
        EXPECT_EQ(std::count(small.begin(), small.end(), 0xee), long(small.size())) << "nothing written";
    }
    // Read back unchanged.
    table again(true);
    table_files_declare(again);
    again.read_table(str("t"), 0, 0);
    id = 0;
    for (std::string const& v : values)
        EXPECT_EQ(text(again.get(++id, str("name"))), v);
    EXPECT_FALSE(again.any_damaged());
}

TEST_F(TableFiles, TlvbRowFileBytesAndReload)
{
    struct row {
        char const* what;
        table_files_cells in;
        std::string file;
    } const rows[] = {
        {"no cell", {}, "TLVB"},
        {"one cell", {{"name", "ab"}},
            "TLVB\x00\x04name\x00\x00\x00\x02"s
            "ab"},
        {"name order", {{"name", "x"}, {"age", "42"}, {"Zed", "1"}},
            "TLVB"
            "\x00\x03Zed\x00\x00\x00\x01"
            "1"
            "\x00\x03"
            "age\x00\x00\x00\x02"
            "42"
            "\x00\x04name\x00\x00\x00\x01x"s},
        {"raw bytes", {{"name", "'\"&<>\r\n\0z\xff"s}}, "TLVB\x00\x04name\x00\x00\x00\x0a'\"&<>\r\n\0z\xff"s},
        {"a long value", {{"b_x", std::string(300, 'v')}},
            "TLVB\x00\x03"
            "b_x\x00\x00\x01\x2c"s +
                std::string(300, 'v')},
    };
    fresh_table f(true);
    for (auto const& r : rows) {
        int const id = f.t.add_row(true);
        table_files_fill(f.t, id, r.in);
        f.t.write_row(id, false);
        std::string const path = "t/" + std::to_string(id) + ".xml";
        EXPECT_EQ(test_support::slurp(path.c_str()), r.file) << r.what;
    }
    table again(true);
    table_files_declare(again);
    again.read_table(str("t"), 0, 0);
    ASSERT_EQ(again.size(), int(std::size(rows)));
    int id = 0;
    for (auto const& r : rows) {
        ++id;
        EXPECT_EQ(filled(again, id), r.in) << r.what;
    }
}

TEST_F(TableFiles, EitherFormLoadsAndIsWrittenBackInTheTablesOwn)
{
    ASSERT_EQ(mkdir("t", 0700), 0);
    table_files_put("t/1.xml", "TLVB\x00\x04name\x00\x00\x00\x01x"s);
    table_files_put("t/2.xml", table_files_header + "<row><name>y</name></row>");
    for (bool binary : {false, true}) {
        table t(true);
        if (binary)
            t.use_binary();
        table_files_declare(t);
        t.read_table(str("t"), 0, 0);
        EXPECT_EQ(filled(t, 1), (table_files_cells {{"name", "x"}})) << binary;
        EXPECT_EQ(filled(t, 2), (table_files_cells {{"name", "y"}})) << binary;
    }
    fresh_table xml(false);
    xml.t.set(1, str("age"), str("5"), true, false);
    EXPECT_EQ(test_support::slurp("t/1.xml"), table_files_header + "<row><age>5</age><name>x</name></row>");
    EXPECT_EQ(test_support::slurp("t/2.xml"), table_files_header + "<row><name>y</name></row>") << "clean row rewritten";
}

TEST_F(TableFiles, IndexFileHoldsNextId)
{
    fresh_table f(false);
    EXPECT_FALSE(exists("t/index.txt")) << "loading writes nothing";
    f.t.add_row(false);
    f.t.add_row(false);
    f.t.add_row(false);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "4");
    f.t.set(17, str("name"), str("x"), false, false);
    EXPECT_EQ(test_support::slurp("t/index.txt"), "18");
    f.t.delete_row();
    EXPECT_EQ(test_support::slurp("t/index.txt"), "1");
    EXPECT_EQ(test_support::entries("t"), strings {"index.txt"});

    // An unchanged next_id is not written again.
    ASSERT_EQ(unlink("t/index.txt"), 0);
    f.t.write_index();
    EXPECT_FALSE(exists("t/index.txt"));
}

TEST_F(TableFiles, IndexFileIsReadAsANumber)
{
    struct row {
        char const* content; // null: no file
        int next_id;
    } const rows[] = {
        {nullptr, 1},
        {"", 1},
        {"17", 17},
        {" 9\r\n", 9},
        {"12abc", 12},
        {"0", 1},
        {"-5", 1},
        {"1073741825", 1073741825}, // one above the highest row id: used up
        {"1073741826", 1},          // beyond the range
        {"2147483647", 1},
        {"2147483648", 1},  // would overflow
        {"99999999999", 1}, // would wrap to a small number
        {"4294967297", 1},
    };
    ASSERT_EQ(mkdir("t", 0700), 0);
    for (auto const& r : rows) {
        unlink("t/index.txt");
        if (r.content)
            table_files_put("t/index.txt", r.content);
        table t(true);
        table_files_declare(t);
        t.read_table(str("t"), 0, 0);
        EXPECT_EQ(t.next_id, r.next_id) << (r.content ? r.content : "(none)");
        EXPECT_EQ(t.saved_next_id, 0) << "so that the next write_index saves the file";
    }
    // A table that lives in memory still reads its index, and loads no rows.
    table_files_put("t/index.txt", "17");
    table_files_put("t/3.xml", table_files_header + "<row><name>x</name></row>");
    table memory_only(false);
    table_files_declare(memory_only);
    memory_only.read_table(str("t"), 0, 0);
    EXPECT_EQ(memory_only.next_id, 17);
    EXPECT_EQ(memory_only.size(), 0);
}

TEST_F(TableFiles, LoadingPicksRowFilesByName)
{
    ASSERT_EQ(mkdir("t", 0700), 0);
    std::string const row = table_files_header + "<row><name>x</name></row>";
    for (char const* name : {"12.xml", "12.xml.bak", "x.xml", "0.xml", "-3.xml", "7.XML", "7", "8.txt", "table.xml",
             "2147483647.xml", "99999999999.xml", "4294967309.xml", "12.xml.tmpAbCdEf", "index.txt.tmpXy1234", ".xml"})
        table_files_put((std::string("t/") + name).c_str(), row);
    table_files_put("t/index.txt", "20");
    ASSERT_EQ(mkdir("t/5.xml", 0700), 0); // unreadable as a file
    table_files_put("t/6.xml", "");                   // empty: no row
    // Names the same id again; the row must still stand once in the index.
    table_files_put("t/012.xml", row);

    table t(true);
    table_files_declare(t);
    t.read_table(str("t"), 0, 0);
    std::vector<int> ids;
    for (auto const& [id, r] : t.rows)
        ids.push_back(id);
    EXPECT_EQ(ids, std::vector<int> {12});
    EXPECT_EQ(t.count(str("name"), str("x")), 1);
    EXPECT_EQ(t.indexes.begin()->second.by_value.size(), 1u);
    EXPECT_EQ(t.next_id, 20);
    // Row files that cannot be read, and ids beyond the range, are said.
    std::vector<log_line> log = take_log();
    std::sort(log.begin(), log.end(), [](log_line const& a, log_line const& b) { return a.text < b.text; });
    EXPECT_EQ(log,
        (std::vector<log_line> {
            {0, "Row file t/2147483647.xml has an id out of range, not loaded"},
            {0, "Row file t/4294967309.xml has an id out of range, not loaded"},
            {0, "Row file t/5.xml could not be read whole, not loaded"},
            {0, "Row file t/6.xml could not be read whole, not loaded; copied to t/6.xml.bad"},
            {0, "Row file t/99999999999.xml has an id out of range, not loaded"},
        }));
    EXPECT_EQ(t.damaged, (std::set<int> {5, 6, 2147483647}));
    // A temporary left by a rewrite that died is removed; other names stay.
    struct stat st;
    EXPECT_NE(stat("t/12.xml.tmpAbCdEf", &st), 0);
    EXPECT_NE(stat("t/index.txt.tmpXy1234", &st), 0);
    EXPECT_EQ(stat("t/12.xml.bak", &st), 0);
    EXPECT_EQ(stat("t/x.xml", &st), 0);
}

TEST_F(TableFiles, OnlyDirtyRowsAreWritten)
{
    fresh_table f(false);
    int const id = f.t.add_row(false);
    EXPECT_FALSE(exists(("t/" + std::to_string(id) + ".xml").c_str())) << "a clean new row";
    f.t.set(id, str("name"), str("a"), false, false);
    f.t.write_row(id, false);
    EXPECT_EQ(test_support::slurp("t/1.xml"), table_files_header + "<row><name>a</name></row>");
    EXPECT_FALSE(f.t.rows[id].dirty);

    // A file that differs from the row shows whether the row is written again.
    table_files_put("t/1.xml", "sentinel");
    struct step {
        char const* what;
        void (*op)(table&);
        std::string file;
    } const steps[] = {
        {"write_row of a clean row", [](table& t) { t.write_row(1, false); }, "sentinel"},
        {"set to the same value with write", [](table& t) { t.set(1, str("name"), str("a"), true, true); }, "sentinel"},
        {"set without write", [](table& t) { t.set(1, str("age"), str("3"), false, false); }, "sentinel"},
        {"then write_row", [](table& t) { t.write_row(1, false); }, table_files_header + "<row><age>3</age><name>a</name></row>"},
        {"set with write", [](table& t) { t.set(1, str("age"), str("4"), true, false); },
            table_files_header + "<row><age>4</age><name>a</name></row>"},
    };
    for (auto const& s : steps) {
        s.op(f.t);
        EXPECT_EQ(test_support::slurp("t/1.xml"), s.file) << s.what;
    }

    // Loading marks every row clean: nothing is written back.
    table again(true);
    table_files_declare(again);
    again.read_table(str("t"), 0, 0);
    table_files_put("t/1.xml", "sentinel");
    again.write_row(1, false);
    EXPECT_EQ(test_support::slurp("t/1.xml"), "sentinel");
}

TEST_F(TableFiles, DeletingARowRemovesItsFile)
{
    fresh_table f(true);
    for (int i = 0; i < 4; i++)
        f.t.set(f.t.add_row(false), str("name"), str(i % 2 ? "odd" : "even"), true, false);
    EXPECT_EQ(test_support::entries("t"), (strings {"1.xml", "2.xml", "3.xml", "4.xml", "index.txt"}));
    f.t.delete_row(2);
    EXPECT_EQ(test_support::entries("t"), (strings {"1.xml", "3.xml", "4.xml", "index.txt"}));
    f.t.delete_row(str("name"), str("even"));
    EXPECT_EQ(test_support::entries("t"), (strings {"4.xml", "index.txt"}));
    // A file without a row goes as well, quietly, and a missing one is no error.
    table_files_put("t/9.xml", "orphan");
    f.t.write_row(9, false);
    f.t.write_row(10, false);
    EXPECT_EQ(test_support::entries("t"), (strings {"4.xml", "index.txt"}));
    f.t.delete_row();
    EXPECT_EQ(test_support::entries("t"), strings {"index.txt"});
    EXPECT_EQ(test_support::slurp("t/index.txt"), "1");
    EXPECT_TRUE(take_log().empty());
}

namespace {

int trigger_calls;
std::vector<std::pair<std::string, int>> trigger_seen;
void table_files_record_trigger(str const& name, int id)
{
    trigger_calls++;
    trigger_seen.push_back({text(name), id});
}

}

TEST_F(TableFiles, WriteRowRunsTheTriggerAfterItsFileWork)
{
    trigger_seen.clear();
    fresh_table f(false);
    f.t.set_trigger(table_files_record_trigger);
    f.t.set(3, str("name"), str("x"), false, false);
    f.t.write_row(3, true);
    f.t.write_row(4, true); // no row: its file removed, trigger still runs
    f.t.write_row(0, true); // never
    f.t.write_row(3, false);
    EXPECT_EQ(trigger_seen, (std::vector<std::pair<std::string, int>> {{"t", 3}, {"t", 4}}));

    table memory_only(false);
    table_files_declare(memory_only);
    memory_only.read_table(str("m"), 0, 0);
    memory_only.set_trigger(table_files_record_trigger);
    memory_only.set(1, str("name"), str("x"), true, true);
    memory_only.write_row(1, true);
    EXPECT_EQ(trigger_seen.size(), 2u) << "a table in memory runs no trigger";
    EXPECT_FALSE(exists("m"));
}

TEST_F(TableFiles, ATableWithoutANameWritesNothing)
{
    trigger_seen.clear();
    table t(true);
    table_files_declare(t);
    t.set_trigger(table_files_record_trigger);
    int const id = t.add_row(true);
    t.set(id, str("name"), str("x"), true, true);
    t.write_description();
    EXPECT_TRUE(t.rows[id].dirty) << "kept for a write once the table has a name";
    EXPECT_EQ(t.saved_next_id, 0);
    EXPECT_EQ(test_support::entries("."), strings {});
    EXPECT_FALSE(exists("/index.txt"));
    EXPECT_FALSE(exists("/1.xml"));
    EXPECT_EQ(trigger_seen.size(), 2u) << "the trigger runs all the same";
}

namespace {

// Runs fn where a read-only directory really refuses writes: as root in a
// child that has become nobody (the scratch directory and the given paths
// handed over to it).
// The result is fn's, or a code above 100 when the child could not run it.
int without_root(std::vector<char const*> const& paths, int (*fn)())
{
    if (geteuid() != 0)
        return fn();
    uid_t const nobody = 65534;
    if (chown(".", nobody, nobody) != 0)
        return 101;
    for (char const* p : paths)
        if (chown(p, nobody, nobody) != 0)
            return 102;
    pid_t const pid = fork();
    if (pid < 0)
        return 103;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(104);
        _exit(fn());
    }
    int const pfd = int(syscall(SYS_pidfd_open, pid, 0));
    pollfd p = {pfd, POLLIN, 0};
    int const ready = pfd >= 0 ? poll(&p, 1, 20000) : -1;
    if (pfd >= 0)
        close(pfd);
    if (ready != 1)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || ready != 1)
        return 105;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 106;
}

}

TEST_F(TableFiles, AFailedWriteKeepsTheRowDirtyAndTheIndexUnsaved)
{
    {
        fresh_table f(false);
        f.t.set(f.t.add_row(false), str("name"), str("old"), true, false);
        ASSERT_EQ(test_support::slurp("t/index.txt"), "2");
    }
    // Each step's result: 0 when it behaved, else the number of the check.
    int const result = without_root({"t", "t/1.xml", "t/index.txt"}, [] {
        table t(true);
        table_files_declare(t);
        t.read_table(str("t"), 0, 0);
        take_log();
        if (chmod("t", 0500) != 0)
            return 1;
        t.set(1, str("name"), str("new"), true, false);
        if (!t.rows[1].dirty)
            return 2;
        int const id = t.add_row(false);
        if (id != 2 || t.next_id != 3 || t.saved_next_id == 3)
            return 3;
        if (take_log() !=
            std::vector<log_line> {
                {0, "Could not open t/1.xml for writing"}, {0, "Could not open t/index.txt for writing"}})
            return 4;
        if (test_support::slurp("t/1.xml") != table_files_header + "<row><name>old</name></row>" ||
            test_support::slurp("t/index.txt") != "2")
            return 5;
        if (test_support::entries("t") != strings {"1.xml", "index.txt"})
            return 6; // no temporary left behind
        // The next write of each retries, with nothing changed in between.
        if (chmod("t", 0700) != 0)
            return 7;
        t.write_row(1, false);
        t.write_index();
        if (t.rows[1].dirty || t.saved_next_id != 3)
            return 8;
        if (test_support::slurp("t/1.xml") != table_files_header + "<row><name>new</name></row>" ||
            test_support::slurp("t/index.txt") != "3")
            return 9;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(TableFiles, AFileInTheWayOfARowKeepsItDirty)
{
    ASSERT_EQ(mkdir("t", 0700), 0);
    ASSERT_EQ(mkdir("t/1.xml", 0700), 0);
    fresh_table f(true);
    EXPECT_EQ(take_log(), (std::vector<log_line> {{0, "Row file t/1.xml could not be read whole, not loaded"}}));
    EXPECT_EQ(f.t.next_id, 2) << "id 1 is taken on disk";
    int const id = 1;
    f.t.set(id, str("name"), str("x"), true, false);
    EXPECT_TRUE(f.t.rows[id].dirty);
    EXPECT_EQ(take_log(), (std::vector<log_line> {{0, "Could not open t/1.xml for writing"}}));
    ASSERT_EQ(rmdir("t/1.xml"), 0);
    f.t.write_row(id, false);
    EXPECT_FALSE(f.t.rows[id].dirty);
    EXPECT_EQ(test_support::slurp("t/1.xml"), "TLVB\x00\x04name\x00\x00\x00\x01x"s);
}

// A row file that cannot be read whole used to load as far as it went (or
// as an empty row): a truncated domain lost its name, and the next write of
// the row saved the loss over the file. Now such a file makes no row, stays
// as it is, is copied aside and is said at level 0.
TEST_F(TableFiles, RowFilesThatCannotBeReadWholeAreSetAside)
{
    struct row {
        char const* what;
        std::string file;
        bool whole;
        table_files_cells expected;
    } const rows[] = {
        {"empty file", "", false, {}},
        {"TLVB alone", "TLVB", true, {}},
        {"value cut short",
            "TLVB\x00\x04name\x00\x00\x00\x05"s
            "ab",
            false, {}},
        {"huge value length",
            "TLVB\x00\x04name\xff\xff\xff\xff"s
            "abc",
            false, {}},
        {"value length cut short", "TLVB\x00\x04name\x00\x00"s, false, {}},
        {"name cut short", "TLVB\x00\x09name"s, false, {}},
        {"one byte of a record", "TLVB\x00"s, false, {}},
        {"bytes after the last record",
            "TLVB\x00\x03"
            "age\x00\x00\x00\x01"
            "1"
            "\x00"s,
            false, {}},
        {"unknown and empty names are skipped",
            "TLVB\x00\x03xyz\x00\x00\x00\x01"
            "1"
            "\x00\x00\x00\x00\x00\x01"
            "2"
            "\x00\x03"
            "age\x00\x00\x00\x01"
            "3"s,
            true, {{"age", "3"}}},
        {"a later record of the same column wins",
            "TLVB\x00\x03"
            "age\x00\x00\x00\x01"
            "1"
            "\x00\x03"
            "age\x00\x00\x00\x01"
            "2"s,
            true, {{"age", "2"}}},
        {"binary garbage", "\x00\x01\x02\xff"s, false, {}},
        {"text garbage", "garbage", false, {}},
        {"XML with another root", table_files_header + "<table><name>x</name></table>", false, {}},
        {"XML cut in a child", table_files_header + "<row><name>ab</name><age>3", false, {}},
        {"XML cut after a child", table_files_header + "<row><name>ab</name><age>3</age>", false, {}},
        {"XML cut in the end tag", table_files_header + "<row><name>ab</name></ro", false, {}},
        {"XML cut in the root tag", table_files_header + "<ro", false, {}},
        {"XML cut in the header", "<?xml vers", false, {}},
        {"XML nothing but a header", table_files_header, false, {}},
        {"XML with text after the root", table_files_header + "<row><name>a</name></row>x", false, {}},
        {"XML with stray text", table_files_header + "<row>junk<name>a</name></row>", false, {}},
        {"XML child without its end tag", table_files_header + "<row><name>a<age>1</age></row>", false, {}},
        {"XML without header", "<row><name>a&amp;b</name></row>", true, {{"name", "a&b"}}},
        {"XML empty root", table_files_header + "<row/>", true, {}},
        {"XML unknown children, blanks and repeats",
            table_files_header + "<row>\r\n <zzz>1</zzz><name>a</name> <name>b</name><age/></row>\r\n", true, {{"name", "b"}}},
        {"XML with comments", table_files_header + "<!-- c --><row><!-- d --><name>a</name></row>", true, {{"name", "a"}}},
        {"XML child with markup inside", table_files_header + "<row><name><i>x</i></name></row>", true, {{"name", "<i>x</i>"}}},
    };
    ASSERT_EQ(mkdir("t", 0700), 0);
    int id = 0;
    for (auto const& r : rows)
        table_files_put(("t/" + std::to_string(++id) + ".xml").c_str(), r.file);
    table_files_put("t/index.txt", "5");
    for (int load = 1; load <= 2; load++) {
        SCOPED_TRACE(load);
        take_log();
        table t(true);
        table_files_declare(t);
        t.read_table(str("t"), 0, 0);
        std::vector<log_line> const log = take_log();
        id = 0;
        for (auto const& r : rows) {
            ++id;
            SCOPED_TRACE(r.what);
            std::string const path = "t/" + std::to_string(id) + ".xml";
            EXPECT_EQ(t.has_row(id), r.whole);
            EXPECT_EQ(filled(t, id), r.expected);
            EXPECT_EQ(t.damaged_row(id), !r.whole);
            EXPECT_EQ(test_support::slurp(path.c_str()), r.file) << "the file stays as it was";
            if (r.whole) {
                EXPECT_EQ(t.rows[id].cells.size(), std::size(test_columns));
                EXPECT_FALSE(exists((path + ".bad").c_str()));
            } else {
                EXPECT_EQ(test_support::slurp((path + ".bad").c_str()), r.file);
                EXPECT_FALSE(exists((path + ".bad.1").c_str())) << "the same bytes are copied once";
                log_line const said {
                    0, "Row file " + path + " could not be read whole, not loaded; copied to " + path + ".bad"};
                EXPECT_EQ(std::count(log.begin(), log.end(), said), 1);
            }
        }
        EXPECT_TRUE(t.any_damaged());
        // Every loaded row stands in the index exactly once.
        EXPECT_EQ(t.indexes.begin()->second.by_value.size(), t.rows.size());
        EXPECT_EQ(t.indexes.begin()->second.filed, t.rows.size());
        // No new row takes the id of a file on disk, readable or not.
        EXPECT_EQ(t.add_row(false), int(std::size(rows)) + 1);
        ASSERT_EQ(unlink("t/index.txt"), 0);
        table_files_put("t/index.txt", "5");
    }

    // A copy with other bytes already there is kept; the new one goes beside.
    table_files_put("t/1.xml.bad", "older");
    table t(true);
    table_files_declare(t);
    t.read_table(str("t"), 0, 0);
    EXPECT_EQ(test_support::slurp("t/1.xml.bad"), "older");
    EXPECT_EQ(test_support::slurp("t/1.xml.bad.1"), "");
    EXPECT_TRUE(exists("t/1.xml.bad.1"));
}

TEST_F(TableFiles, CellsOfUndeclaredColumnsAreDroppedOnTheNextWrite)
{
    ASSERT_EQ(mkdir("t", 0700), 0);
    table_files_put("t/1.xml", table_files_header + "<row><gone>x</gone><name>a</name></row>");
    fresh_table f(false);
    EXPECT_EQ(filled(f.t, 1), (table_files_cells {{"name", "a"}}));
    f.t.set(1, str("age"), str("2"), true, false);
    EXPECT_EQ(test_support::slurp("t/1.xml"), table_files_header + "<row><age>2</age><name>a</name></row>");
}

TEST_F(TableFiles, ReadRowAgainKeepsTheIndexConsistent)
{
    fresh_table f(false);
    f.t.set(1, str("name"), str("a"), true, false);
    f.t.set(2, str("name"), str("a"), true, false);
    table_files_put("t/1.xml", table_files_header + "<row><name>b</name></row>");
    f.t.read_row(1);
    EXPECT_EQ(f.t.get(1, str("name")), str("b"));
    EXPECT_EQ(f.t.count(str("name"), str("a")), 1);
    EXPECT_EQ(f.t.count(str("name"), str("b")), 1);
    EXPECT_EQ(f.t.indexes.begin()->second.by_value.size(), 2u);
    f.t.read_row(0);
    f.t.read_row(-1);
    f.t.read_row(7); // no file
    EXPECT_EQ(f.t.size(), 2);
}

TEST_F(TableFiles, DescriptionFile)
{
    fresh_table f(false);
    f.t.add_column(str("a<b"), false);
    f.t.write_description();
    EXPECT_EQ(test_support::slurp("t/table.xml"),
        table_files_header +
            "<table><row>Zed</row><row>a&lt;b</row><row>age</row><row>b_x</row><row>empty</row>"
            "<row index=\"true\">name</row></table>");

    // Loading skips the description file.
    table loaded(true);
    table_files_declare(loaded);
    loaded.read_table(str("t"), 0, 0);
    EXPECT_EQ(loaded.size(), 0);

    table_files_put("t/table.xml",
        table_files_header +
            "<table><row>b</row><row index=\"true\">a</row><row></row><x>c</x>"
            "<row index=\"false\">c</row></table>");
    f.t.read_description();
    std::map<std::string, int> columns;
    for (auto const& [name, pos] : f.t.columns)
        columns[text(name)] = pos;
    EXPECT_EQ(columns, (std::map<std::string, int> {{"b", 0}, {"a", 1}, {"c", 2}}));
    std::vector<int> indexed;
    for (auto const& [pos, index] : f.t.indexes)
        indexed.push_back(pos);
    EXPECT_EQ(indexed, std::vector<int> {1});
    EXPECT_EQ(f.t.size(), 0);

    table_files_put("t/table.xml", table_files_header + "<columns><row>b</row></columns>");
    f.t.read_description();
    EXPECT_TRUE(f.t.columns.empty());

    table bare(true);
    bare.read_table(str("e"), 0, 0);
    bare.write_description();
    EXPECT_EQ(test_support::slurp("e/table.xml"), table_files_header + "<table/>");
}

namespace {

struct pacing_case {
    int files;
    int pause;
    int every;
    std::set<int> seen; // table sizes another thread finds during the load
};

// Loads `files` rows while this thread holds ctrl_run_mutex and another
// thread keeps trying to take it; returns the table sizes that thread saw.
std::set<int> sizes_seen_during_load(pacing_case const& c)
{
    static int round = 0;
    std::string const dir = "p" + std::to_string(++round);
    {
        table w(true);
        table_files_declare(w);
        w.read_table(make(dir), 0, 0);
        for (int i = 0; i < c.files; i++)
            w.set(w.add_row(false), str("name"), str::sprintf("n%d", str::arg_int(i)), true, false);
    }
    table t(true);
    table_files_declare(t);
    std::set<int> seen;
    std::atomic<bool> loading {true};
    std::atomic<bool> started {false};
    ctrl_run_mutex.lock();
    std::thread other([&] {
        started = true;
        while (loading) {
            ctrl_run_mutex.lock();
            // Under the lock: the loader is in a pause, or has finished.
            if (loading)
                seen.insert(t.size());
            ctrl_run_mutex.unlock();
            sched_yield();
        }
    });
    while (!started)
        sched_yield();
    t.read_table(make(dir), c.pause, c.every);
    EXPECT_EQ(t.size(), c.files);
    loading = false;
    ctrl_run_mutex.unlock();
    other.join();
    return seen;
}

}

TEST_F(TableFiles, PacedLoadingGivesTheLockUpAfterEveryBatch)
{
    single_thread_mode = false;
    pacing_case const cases[] = {
        {350, 10, 100, {100, 200, 300}},
        {250, 50, 100, {100, 200}},
        {5, 50, 2, {2, 4}},
        {100, 50, 100, {100}}, // the lock is given up after the last batch too
        {99, 50, 100, {}},
        {350, 0, 100, {}},
        {350, -1, 100, {}},
    };
    for (auto const& c : cases) {
        std::set<int> const seen = sizes_seen_during_load(c);
        // On a busy machine a pause may pass before the other thread is
        // scheduled; what it sees is then fewer batches, never a size between
        // two, and never nothing when the load pauses at all.
        SCOPED_TRACE(std::to_string(c.files) + " files, pause " + std::to_string(c.pause));
        if (c.seen.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_FALSE(seen.empty());
            for (int s : seen)
                EXPECT_TRUE(c.seen.count(s)) << s;
        }
    }
}
