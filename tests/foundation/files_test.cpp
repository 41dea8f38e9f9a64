// Reading, writing and listing files, each test in a fresh directory of its own.

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/str.h"
#include "test_support.h"
#include "foundation/trace.h"
#include "tests/support/text.h"

namespace {

std::string files_text(str const& v) { return test_text::text(v); }
str files_make(std::string const& s) { return str(s.data(), int(s.size())); }

struct log_line {
    int level;
    std::string text;
    bool operator==(log_line const& o) const { return level == o.level && text == o.text; }
};
void PrintTo(log_line const& l, std::ostream* os) { *os << "[" << l.level << "] " << l.text; }

// Runs each test in a new empty working directory and captures the log.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("files_test");
        ASSERT_TRUE(scratch->ok);
        dir = scratch->path;
        // The whole log state, not just the switches: another test may have
        // left the memory shrunk to nothing.
        test_support::open_test_log("files test");
        forget_log();
    }
    void TearDown() override
    {
        log_up = false;
        level = 0;
        scratch.reset(); // read-only directories left by a test are opened first
    }

    // Drops what was logged so far; the marker also stops the next message
    // from being folded into an equal one of an earlier case.
    void forget_log()
    {
        static int marker = 0;
        log_add_message(log_group::general, 0, str::sprintf("files test marker %d", str::arg_int(++marker)), str::null);
        log_mutex.lock();
        log_entries.clear();
        log_mutex.unlock();
    }
    std::vector<log_line> take_log()
    {
        std::vector<log_line> r;
        log_mutex.lock();
        for (auto const& e : log_entries)
            r.push_back({e.level, files_text(e.text)});
        log_entries.clear();
        log_mutex.unlock();
        forget_log();
        return r;
    }

    static bool is_dir(char const* p)
    {
        struct stat st;
        return lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool is_file(char const* p)
    {
        struct stat st;
        return lstat(p, &st) == 0 && S_ISREG(st.st_mode);
    }
    static std::string slurp(char const* p) { return test_support::slurp(p); }
    static void put(char const* p, std::string const& content)
    {
        int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    }
    static std::vector<std::string> entries(char const* p) { return test_support::entries(p); }
    static std::vector<std::string> sorted_lines(str const& listing)
    {
        std::vector<std::string> r;
        std::string s = files_text(listing);
        size_t at = 0;
        while (at < s.size()) {
            size_t e = s.find("\r\n", at);
            if (e == std::string::npos) {
                r.push_back("<unterminated>" + s.substr(at));
                break;
            }
            r.push_back(s.substr(at, e - at));
            at = e + 2;
        }
        std::sort(r.begin(), r.end());
        return r;
    }
    static mode_t mode_of(char const* p)
    {
        struct stat st;
        return lstat(p, &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
    }

    std::unique_ptr<test_support::scratch_dir> scratch;
    std::string dir;
};

using strings = std::vector<std::string>;

}

TEST_F(Files, PurifyFilenameTurnsBackslashesIntoSlashes)
{
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {
        {"", ""},
        {"plain/name.txt", "plain/name.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"\\\\server\\x", "//server/x"},
        {"mixed/a\\b/\\", "mixed/a/b//"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(files_text(purify_filename(str(r.in))), r.out) << r.in;
}

TEST_F(Files, WriteOfEmptyStringCreatesEveryDirectoryOnTheWay)
{
    EXPECT_TRUE(str().write_file(str("a/b/c.txt")));
    EXPECT_TRUE(is_dir("a"));
    EXPECT_TRUE(is_dir("a/b"));
    EXPECT_TRUE(is_file("a/b/c.txt"));
    EXPECT_EQ(slurp("a/b/c.txt"), "");
    EXPECT_EQ(entries("a/b"), strings {"c.txt"}) << "no temporary may be left behind";
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Files, CreatePathMakesDirectoriesBeforeTheLastPart)
{
    struct row {
        char const* name;
        strings made; // every directory below the case's directory afterwards
    } const rows[] = {
        {"x//y/z", {"x", "x/y"}},
        {"d/", {}},
        {"p/q/", {"p"}},
        {"single", {}},
        {"@/abs/more/f", {"abs", "abs/more"}}, // @: this case's directory, absolute
        {"@//abs2//f", {"abs2"}},
        {"b1\\b2\\f", {"b1", "b1/b2"}},
        {"m/./n/f", {"m", "m/n"}},
    };
    int n = 0;
    for (auto const& r : rows) {
        std::string sub = "case" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chdir(sub.c_str()), 0);
        std::string name = r.name;
        if (name[0] == '@')
            name = dir + "/" + sub + name.substr(1);
        str::create_path(files_make(name));
        std::vector<std::string> found;
        std::vector<std::string> todo {"."};
        while (!todo.empty()) {
            std::string d = todo.back();
            todo.pop_back();
            for (auto const& e : entries(d.c_str())) {
                std::string p = d == "." ? e : d + "/" + e;
                EXPECT_TRUE(is_dir(p.c_str())) << r.name << ": " << p << " is no directory";
                found.push_back(p);
                todo.push_back(p);
            }
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, r.made) << name;
        ASSERT_EQ(chdir(".."), 0);
    }
}

TEST_F(Files, WriteAndReadBackRoundTrips)
{
    std::string binary("\0\1\2\r\n\xff\x80 end\0", 12);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 7 + i / 251) & 0xff);
    struct row {
        char const* name;
        std::string content;
    } const rows[] = {
        {"empty.txt", ""},
        {"one.txt", "x"},
        {"binary.bin", binary},
        {"block.txt", std::string(2048, 'b')},
        {"deep/er/big.bin", big},
    };
    for (auto const& r : rows) {
        str content = files_make(r.content);
        ASSERT_TRUE(content.write_file(str(r.name))) << r.name;
        EXPECT_EQ(str::file_size(str(r.name)), int(r.content.size())) << r.name;
        EXPECT_EQ(slurp(r.name), r.content) << r.name;
        str back = str::read_file(str(r.name), false);
        EXPECT_EQ(back.length(), int(r.content.size())) << r.name;
        EXPECT_TRUE(files_text(back) == r.content) << r.name;
    }
    // A rewrite replaces the content whole, also with a shorter one.
    ASSERT_TRUE(str("short").write_file(str("deep/er/big.bin")));
    EXPECT_EQ(slurp("deep/er/big.bin"), "short");
    EXPECT_EQ(entries("deep/er"), strings {"big.bin"});
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Files, ReadFileOfFilesReportedEmptyReadsThemInBlocks)
{
    // The system reports size 0 for its status files; they still have content,
    // this one more than one block of it.
    str smaps = str::read_file(str("/proc/self/smaps"), false);
    EXPECT_GT(smaps.length(), 2048);
    EXPECT_EQ(smaps[smaps.length() - 1], '\n');
    str status = str::read_file(str("/proc/self/status"), false);
    EXPECT_EQ(files_text(status).rfind("Name:", 0), 0u) << files_text(status);
}

TEST_F(Files, ReadFileFailuresGiveEmptyAndSayNothing)
{
    ASSERT_EQ(mkdir("adir", 0700), 0);
    put("a", "ignored");
    struct row {
        char const* name;
    } const rows[] = {
        {""}, {"missing.txt"}, {"nodir/missing.txt"}, {"adir"}, {"a/b"}, // a part of the path is a file
    };
    for (auto const& r : rows) {
        for (bool quiet : {false, true}) {
            EXPECT_TRUE(str::read_file(str(r.name), quiet).empty()) << r.name;
            EXPECT_TRUE(take_log().empty()) << r.name;
        }
    }
}

TEST_F(Files, FileSizeAndExistence)
{
    ASSERT_EQ(mkdir("adir", 0700), 0);
    put("empty", "");
    put("twelve", "123456789012");
    put("with\\slash", "xy"); // a real backslash in the name
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    struct stat st;
    ASSERT_EQ(stat("adir", &st), 0);
    struct row {
        char const* name;
        int size;
        bool exists;
    } const rows[] = {
        {"", 0, false}, {"missing", 0, false}, {"empty", 0, false}, {"twelve", 12, true},
        {"adir", int(st.st_size), st.st_size > 0}, {"adir/", int(st.st_size), st.st_size > 0},
        {"with\\slash", 0, false}, // read as "with/slash", which is not there
        {"fifo", 0, false},        // must not wait for a writer
    };
    for (auto const& r : rows) {
        EXPECT_EQ(str::file_size(str(r.name)), r.size) << r.name;
        EXPECT_EQ(str::file_exists(str(r.name)), r.exists) << r.name;
    }
    EXPECT_TRUE(str::file_exists(str("adir"))) << "a directory counts as existing";
}

TEST_F(Files, AppendAddsToTheEndAndCreatesWhatIsMissing)
{
    EXPECT_TRUE(str("one ").append_file(str("log/a.txt")));
    EXPECT_TRUE(str("two").append_file(str("log/a.txt")));
    EXPECT_TRUE(str().append_file(str("log/a.txt")));
    EXPECT_EQ(slurp("log/a.txt"), "one two");
    EXPECT_TRUE(str().append_file(str("log/empty.txt")));
    EXPECT_TRUE(is_file("log/empty.txt"));
    EXPECT_EQ(entries("log"), (strings {"a.txt", "empty.txt"}));
    // A rewrite after appends replaces everything.
    EXPECT_TRUE(str("new").write_file(str("log/a.txt")));
    EXPECT_TRUE(str("+").append_file(str("log/a.txt")));
    EXPECT_EQ(slurp("log/a.txt"), "new+");
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Files, BackslashesAreSlashesForTheOperationsThatOpenFiles)
{
    EXPECT_TRUE(str("abc").write_file(str("a\\b.txt")));
    EXPECT_TRUE(is_dir("a"));
    EXPECT_EQ(slurp("a/b.txt"), "abc");
    EXPECT_TRUE(str("def").append_file(str("a\\b.txt")));
    EXPECT_EQ(files_text(str::read_file(str("a\\b.txt"), false)), "abcdef");
    EXPECT_EQ(str::file_size(str("a\\b.txt")), 6);
    EXPECT_TRUE(str::file_exists(str("a\\b.txt")));
    EXPECT_EQ(files_text(str::get_dir(str("a\\"), true)), "b.txt file 6\r\n");
    str::create_path(str("c\\d\\e"));
    EXPECT_TRUE(is_dir("c/d"));
}

TEST_F(Files, RenameAndRemoveTakeTheNamesAsTheyAre)
{
    put("from", "content");
    str::rename_file(str("from"), str("to"));
    EXPECT_FALSE(is_file("from"));
    EXPECT_EQ(slurp("to"), "content");
    // A backslash is part of the name here.
    put("odd\\name", "odd");
    str::rename_file(str("odd\\name"), str("plain"));
    EXPECT_EQ(slurp("plain"), "odd");
    str::remove_file(str("to"), false);
    EXPECT_FALSE(is_file("to"));
    EXPECT_TRUE(take_log().empty());

    ASSERT_EQ(mkdir("a", 0700), 0);
    put("a/b", "x");
    str::rename_file(str("a\\b"), str("c"));
    EXPECT_EQ(slurp("a/b"), "x");
    str::remove_file(str("a\\b"), false);
    EXPECT_EQ(slurp("a/b"), "x");
    EXPECT_EQ(
        take_log(), (std::vector<log_line> {{1, "Cannot rename file a\\b to c"}, {1, "Cannot remove file a\\b"}}));
}

TEST_F(Files, GetDirListsEntriesWithAndWithoutDetails)
{
    ASSERT_EQ(mkdir("empty", 0700), 0);
    ASSERT_EQ(mkdir("one", 0700), 0);
    put("one/x", "123456789012");
    ASSERT_EQ(mkdir("mix", 0700), 0);
    ASSERT_EQ(mkdir("mix/sub", 0700), 0);
    put("mix/f", "abc");
    ASSERT_EQ(symlink("sub", "mix/ln"), 0); // to a directory, but not followed
    struct stat sub;
    ASSERT_EQ(lstat("mix/sub", &sub), 0);
    std::string sub_line = "sub dir " + std::to_string(sub.st_size);

    EXPECT_TRUE(str::get_dir(str("/"), false).empty()) << "the trailing slash goes first";
    EXPECT_TRUE(str::get_dir(str("/"), true).empty());
    EXPECT_TRUE(str::get_dir(str("empty"), true).empty());
    EXPECT_TRUE(str::get_dir(str("missing"), false).empty());
    EXPECT_TRUE(str::get_dir(str("one/x"), false).empty()) << "a file is no directory";
    EXPECT_EQ(files_text(str::get_dir(str("one"), true)), "x file 12\r\n");
    EXPECT_EQ(files_text(str::get_dir(str("one/"), false)), "x\r\n");

    struct row {
        char const* name;
        bool details;
        strings lines;
    } const rows[] = {
        {"mix", false, {"f", "ln", "sub"}},
        {"mix/", false, {"f", "ln", "sub"}},
        {"mix", true, {"f file 3", "ln file 3", sub_line}},
        {"mix\\", true, {"f file 3", "ln file 3", sub_line}},
        {".", false, {"empty", "mix", "one"}},
    };
    for (auto const& r : rows) {
        str listing = str::get_dir(str(r.name), r.details);
        EXPECT_EQ(sorted_lines(listing), r.lines) << r.name << " details " << r.details;
    }
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Files, CreatedFilesAndDirectoriesArePrivate)
{
    mode_t old = umask(0);
    str("w").write_file(str("w1/w2/f"));
    str("a").append_file(str("a1/g"));
    str::create_path(str("c1/c2/h"));
    put("was_public", "old");
    ASSERT_EQ(chmod("was_public", 0644), 0);
    str("new").write_file(str("was_public"));
    umask(old);
    struct row {
        char const* name;
        mode_t mode;
    } const rows[] = {
        {"w1", 0700},
        {"w1/w2", 0700},
        {"w1/w2/f", 0600},
        {"a1", 0700},
        {"a1/g", 0600},
        {"c1", 0700},
        {"c1/c2", 0700},
        {"was_public", 0600},
    };
    for (auto const& r : rows)
        EXPECT_EQ(mode_of(r.name), r.mode) << r.name;
    EXPECT_EQ(slurp("was_public"), "new");
}

TEST_F(Files, FailedRewriteKeepsTheOldContent)
{
    // The file system refuses more than 1000 bytes per file: the rewrite fails
    // part of the way, which must not reach the file being replaced.
    put("f.txt", "old content");
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    str big(static_cast<unsigned char const*>(nullptr), 5000);
    bool rewritten = big.write_file(str("f.txt"));
    // Appending writes in place: what fits stays, and the failure is told.
    put("g.txt", std::string(990, 'g'));
    bool appended = str("0123456789abcdefghij").append_file(str("g.txt"));

    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_FALSE(rewritten);
    EXPECT_EQ(slurp("f.txt"), "old content");
    EXPECT_FALSE(appended);
    EXPECT_EQ(slurp("g.txt"), std::string(990, 'g') + "0123456789");
    EXPECT_EQ(entries("."), (strings {"f.txt", "g.txt"})) << "the temporary must be gone";
    EXPECT_EQ(take_log(), (std::vector<log_line> {{0, "Could not write f.txt"}, {0, "Could not write g.txt"}}));
}

TEST_F(Files, RewriteOverADirectoryFailsAndLeavesNoTemporary)
{
    ASSERT_EQ(mkdir("target", 0700), 0);
    EXPECT_FALSE(str("x").write_file(str("target")));
    EXPECT_TRUE(is_dir("target"));
    EXPECT_EQ(entries("."), strings {"target"});
    EXPECT_EQ(take_log(), (std::vector<log_line> {{0, "Could not open target for writing"}}));
}

TEST_F(Files, RewriteInReadOnlyDirectoryKeepsTheOldContent)
{
    // Root may create files in any directory, so the write runs in a child
    // that has given up root; without root it runs here.
    ASSERT_EQ(mkdir("ro", 0700), 0);
    put("ro/f.txt", "old");
    ASSERT_EQ(chmod("ro/f.txt", 0666), 0);
    auto attempt = [this]() -> int {
        if (str("new content").write_file(str("ro/f.txt")))
            return 1;
        if (take_log() != std::vector<log_line> {{0, "Could not open ro/f.txt for writing"}})
            return 2;
        return 0;
    };
    int result;
    if (geteuid() != 0) {
        ASSERT_EQ(chmod("ro", 0500), 0);
        result = attempt();
    } else {
        uid_t const nobody = 65534;
        ASSERT_EQ(chown(".", nobody, nobody), 0);
        ASSERT_EQ(chown("ro", nobody, nobody), 0);
        ASSERT_EQ(chmod("ro", 0500), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(3);
            _exit(attempt());
        }
        int pfd = int(syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pfd, 0);
        pollfd p = {pfd, POLLIN, 0};
        int ready = poll(&p, 1, 10000);
        close(pfd);
        if (ready != 1)
            kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(ready, 1) << "the child did not finish";
        ASSERT_TRUE(WIFEXITED(status));
        result = WEXITSTATUS(status);
    }
    EXPECT_EQ(result, 0) << "1: the write succeeded, 2: other log lines, 3: could not drop root";
    EXPECT_EQ(slurp("ro/f.txt"), "old");
    EXPECT_EQ(entries("ro"), strings {"f.txt"});
}

TEST_F(Files, FailuresAreLoggedOnceWithTheCleanedPathUpToTheLevel)
{
    put("plain", "a file, not a directory");
    ASSERT_EQ(mkdir("adir", 0700), 0);
    struct row {
        char const* what;
        int log_level;
        void (*op)();
        std::vector<log_line> lines;
    } const rows[] = {
        {"write below a file", 9, [] { str("x").write_file(str("plain/x.txt")); },
            {{0, "Could not open plain/x.txt for writing"}}},
        {"write with backslashes", 9, [] { str("x").write_file(str("plain\\y.txt")); },
            {{0, "Could not open plain/y.txt for writing"}}},
        {"append below a file", 9, [] { str("x").append_file(str("plain\\z.txt")); },
            {{0, "Could not open plain/z.txt for writing"}}},
        {"append to a directory", 9, [] { str("x").append_file(str("adir")); },
            {{0, "Could not open adir for writing"}}},
        {"read of a missing file", 9, [] { str::read_file(str("nothing"), false); }, {}},
        {"rename of a missing file", 9, [] { str::rename_file(str("m1"), str("m2")); },
            {{1, "Cannot rename file m1 to m2"}}},
        {"remove of a missing file", 9, [] { str::remove_file(str("gone"), false); }, {{1, "Cannot remove file gone"}}},
        {"quiet remove of a missing file", 9, [] { str::remove_file(str("gone"), true); }, {}},
        {"rename below the level", 0, [] { str::rename_file(str("m3"), str("m4")); }, {}},
        {"remove below the level", 0, [] { str::remove_file(str("gone2"), false); }, {}},
        {"write at level 0", 0, [] { str("x").write_file(str("plain/w.txt")); },
            {{0, "Could not open plain/w.txt for writing"}}},
    };
    for (auto const& r : rows) {
        level = r.log_level;
        r.op();
        level = 9;
        EXPECT_EQ(take_log(), r.lines) << r.what;
    }
    // With group 0 switched off nothing is logged at all.
    log_enabled[0] = false;
    str::remove_file(str("gone3"), false);
    log_enabled[0] = true;
    EXPECT_TRUE(take_log().empty());
}
