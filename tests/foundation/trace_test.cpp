// The log: filtering, repeat folding, the in-memory list, the log file with
// its line shape, dated names and the deletion of old files, and alerts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <chrono>
#include <unistd.h>
#include <vector>

#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "runtime/ntp.h"
#include "test_support.h"
#include "tests/support/text.h"

namespace {
std::string trace_s(str const& v) { return test_text::text(v); }

// 2024-01-31 23:59:59 UTC in milliseconds.
constexpr unsigned long long jan31_235959 = 1706745599000ULL;
constexpr unsigned long long one_day = 86400000ULL;

str keep_setting;

// A fresh working directory, the clock held, local time UTC, the log up with
// every group on at level 9 and an empty history.
struct log_fixture : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-log");
        ASSERT_TRUE(scratch->ok);
        setenv("TZ", "UTC", 1);
        tzset();
        ntp_set_clock(jan31_235959);
        log_up = true;
        set_log_level(9);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, true);
        set_log_length(100);
        set_log_file(str());
        keep_setting = str();
        log_read_setting = [](char const* name) { return std::string(name) == "log_keep" ? keep_setting : str(); };
        // A first message of its own, not the last test's: two alike in a
        // row would fold, and the count would come out with this test's
        // first message.
        static int fixture_starts = 0;
        add(0, 9, ("fixture start " + std::to_string(++fixture_starts)).c_str());
        drain_log_queue();
        clear_log();
    }
    // Hands the shared log back as the process started it, so that a test
    // which shrinks the memory or names a file leaves nothing to the next.
    void TearDown() override
    {
        clear_log();
        set_log_length(100);
        set_log_file(str());
        log_read_setting = [](char const*) { return str(); };
        ntp_set_clock(0);
        scratch.reset();
    }
    static void add(int group, int lvl, char const* text, char const* attachment = "")
    {
        log_msg(log_group(group), lvl, str(text), str(attachment));
    }
    static std::vector<std::string> memory()
    {
        std::vector<std::string> r;
        log_mutex.lock();
        for (auto const& e : log_entries)
            r.push_back(trace_s(e.text) + (e.attachment.empty() ? "" : "|" + trace_s(e.attachment)));
        log_mutex.unlock();
        return r;
    }
    static std::string file(char const* name)
    {
        std::ifstream f(name, std::ios::binary);
        std::stringstream b;
        b << f.rdbuf();
        return b.str();
    }
    std::set<std::string> files() const
    {
        std::set<std::string> r;
        DIR* d = opendir(".");
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                r.insert(e->d_name);
        closedir(d);
        return r;
    }
};
}

// The state the process starts in, taken before the first test runs: the
// tests of one process share the log, and any of them may run first.
namespace {
struct start_of_process : ::testing::Environment {
    bool up = true;
    bool groups[log_groups] = {};
    int entries_after_empty_message = -1;
    void SetUp() override
    {
        up = log_up;
        for (int g = 0; g < log_groups; g++)
            groups[g] = log_enabled[g];
        log_add_message(log_group::general, 1, str(), str());
        log_mutex.lock();
        entries_after_empty_message = log_entries_size();
        log_mutex.unlock();
        // Leaves nothing behind for the tests: no repeat pending, no entry.
        log_add_message(log_group::general, 1, str("start of the test process"), str());
        drain_log_queue(); // no file is set yet: written nowhere
        log_mutex.lock();
        log_entries.clear();
        log_mutex.unlock();
    }
};
start_of_process* const at_start =
    static_cast<start_of_process*>(::testing::AddGlobalTestEnvironment(new start_of_process));
}

TEST(LogFilter, OnlyGroupZeroIsOnAtStart)
{
    for (int g = 0; g < log_groups; g++)
        EXPECT_EQ(at_start->groups[g], g == 0) << g;
    EXPECT_FALSE(at_start->up);
}

TEST(LogFilter, FirstMessageOfTwoEmptyTextsIsARepeat) { EXPECT_EQ(at_start->entries_after_empty_message, 0); }

TEST(LogFilter, CheckCondition)
{
    struct row {
        bool up;
        int threshold;
        int group_off;
        int group, lvl;
        bool logged;
    } const rows[] = {
        {false, 9, -1, 0, 0, false}, // nothing before the log is up
        {true, 5, -1, 0, 5, true},   // equal to the threshold
        {true, 5, -1, 0, 6, false},  // one above
        {true, 5, 3, 3, 0, false},   // group switched off
        {true, 5, 3, 4, 0, true},
        {true, 5, -1, 20, 0, true}, // outside 0..14: level only
        {true, 5, -1, -1, 6, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.group);
        log_up = r.up;
        set_log_level(r.threshold);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, g != r.group_off);
        EXPECT_EQ(log_check_condition(log_group(r.group), r.lvl), r.logged);
    }
    set_log_group(99, false); // ignored
    EXPECT_EQ(get_log_level(), 5);
}

// The switches are read by every thread on every log call while settings
// change them: no data race (the thread sanitizer build checks this).
TEST(LogFilter, SwitchesChangeWhileOtherThreadsAsk)
{
    single_thread_mode = false;
    constexpr int asks = 100000;
    std::atomic<int> asked {0};
    std::atomic<int> answered_yes {0};
    std::atomic<int> finished {0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 2; t++)
        askers.emplace_back([&] {
            int yes = 0;
            for (int n = 0; n < asks; n++)
                yes += log_check_condition(log_group(n % log_groups), n % 10);
            asked.fetch_add(asks);
            answered_yes.fetch_add(yes);
            finished.fetch_add(1);
        });
    // The settings change all the while the askers run.
    for (int i = 0; finished.load() < 2; i++) {
        set_log_level(i % 10);
        set_log_group(i % log_groups, i % 3 != 0);
        set_log_stderr(false);
        log_up = i % 2 == 0;
    }
    for (auto& t : askers)
        t.join();
    EXPECT_EQ(asked.load(), 2 * asks);
    EXPECT_LE(answered_yes.load(), 2 * asks);
    log_up = true;
    set_log_level(9);
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, true);
}

TEST_F(log_fixture, RepeatsAreFolded)
{
    add(0, 3, "a");
    add(0, 3, "a");
    add(0, 4, "a");
    add(0, 3, "b");
    add(0, 3, "b", "one");
    add(0, 3, "b", "two");
    add(0, 3, "b", "two"); // never followed by another: never reported
    EXPECT_EQ(memory(), (std::vector<std::string> {"a", "Last message repeated 3 times", "b", "b|one", "b|two"}));
    log_mutex.lock();
    EXPECT_EQ(log_entries.begin()->level, 3);
    EXPECT_EQ(std::next(log_entries.begin())->level, 4) << "the repeat line has the level of the latest repeat";
    log_mutex.unlock();
}

TEST_F(log_fixture, OnceIsSaidOnceAndOnlyWhenLogged)
{
    std::atomic<bool> said {false};
    log_up = false;
    log_once(said, "mailbox: no handler installed");
    EXPECT_FALSE(said) << "nothing taken before the log is up";
    log_up = true;
    set_log_level(8);
    log_once(said, "mailbox: no handler installed");
    EXPECT_FALSE(said) << "level 9 only";
    set_log_level(9);
    set_log_group(0, false);
    log_once(said, "mailbox: no handler installed");
    EXPECT_FALSE(said) << "group 0 only";
    set_log_group(0, true);
    log_once(said, "mailbox: no handler installed");
    add(0, 9, "between");
    log_once(said, "mailbox: no handler installed");
    EXPECT_TRUE(said);
    EXPECT_EQ(memory(), (std::vector<std::string> {"mailbox: no handler installed", "between"}));
    log_mutex.lock();
    EXPECT_EQ(log_entries.begin()->level, 9);
    log_mutex.unlock();
}

TEST_F(log_fixture, MemoryKeepsTheLatestEntries)
{
    set_log_length(2);
    add(0, 1, "one");
    add(0, 1, "two");
    add(0, 1, "three");
    EXPECT_EQ(memory(), (std::vector<std::string> {"two", "three"}));
    set_log_length(0);
    set_log_file(str("all.txt"));
    add(0, 1, "four");
    EXPECT_TRUE(memory().empty());
    drain_log_queue();
    EXPECT_NE(file("all.txt").find("four"), std::string::npos) << "the file still gets every entry";
}

TEST_F(log_fixture, LinesHaveTheirExactShape)
{
    set_log_file(str("log-$.txt"));
    add(0, 5, "text");
    add(1, 7, "with attachment", "INVITE sip:x\r\nVia: y");
    drain_log_queue();
    EXPECT_EQ(files(), (std::set<std::string> {"log-2024-01-31.txt"}));
    EXPECT_EQ(file("log-2024-01-31.txt"),
        "[5] 20240131235959: text\n[7] 20240131235959: with attachment\nINVITE sip:x\r\nVia: y\n");
    struct stat st;
    ASSERT_EQ(stat("log-2024-01-31.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    tm t {};
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 9;
    EXPECT_EQ(trace_s(get_log_line(0, str("x"), str(), &t)), "[0] 20240305070809: x");
}

TEST_F(log_fixture, DateRollOverOpensTheNewFileAndRemovesTheOneOfKeepDaysAgo)
{
    keep_setting = str("7");
    set_log_file(str("log-$.txt"));
    // Files of earlier days: the one 7 days before Feb 1 goes, older ones stay.
    for (char const* old : {"log-2024-01-25.txt", "log-2024-01-24.txt", "log-2024-01-26.txt"})
        std::ofstream(old) << "old\n";
    add(0, 1, "before midnight");
    drain_log_queue();
    ntp_set_clock(jan31_235959 + 2000); // 2024-02-01 00:00:01
    add(0, 1, "after midnight");
    drain_log_queue();
    EXPECT_EQ(files(),
        (std::set<std::string> {
            "log-2024-01-24.txt", "log-2024-01-26.txt", "log-2024-01-31.txt", "log-2024-02-01.txt"}));
    EXPECT_EQ(file("log-2024-02-01.txt"), "[1] 20240201000001: after midnight\n");
    EXPECT_EQ(file("log-2024-01-31.txt"), "[1] 20240131235959: before midnight\n");
}

TEST_F(log_fixture, TheEntrysOwnTimeDecidesTheFile)
{
    set_log_file(str("log-$.txt"));
    add(0, 1, "late on the 31st");
    ntp_set_clock(jan31_235959 + one_day); // queued, not yet written
    add(0, 1, "on the 1st");
    drain_log_queue();
    EXPECT_EQ(file("log-2024-01-31.txt"), "[1] 20240131235959: late on the 31st\n");
    EXPECT_EQ(file("log-2024-02-01.txt"), "[1] 20240201235959: on the 1st\n");
}

TEST_F(log_fixture, PatternsWithoutDateAndEmptyPatterns)
{
    keep_setting = str("1");
    set_log_file(str("fixed.txt"));
    std::ofstream("fixed-2024-01-30.txt") << "x";
    add(0, 1, "one");
    drain_log_queue();
    ntp_set_clock(jan31_235959 + one_day);
    add(0, 1, "two");
    drain_log_queue();
    EXPECT_EQ(file("fixed.txt"), "[1] 20240131235959: one\n[1] 20240201235959: two\n");
    EXPECT_EQ(files(), (std::set<std::string> {"fixed-2024-01-30.txt", "fixed.txt"}));

    set_log_file(str());
    add(0, 1, "three");
    drain_log_queue();
    EXPECT_EQ(file("fixed.txt"), "[1] 20240131235959: one\n[1] 20240201235959: two\n");
    EXPECT_EQ(memory().back(), "three");
}

TEST_F(log_fixture, AlertsGoToTheCurrentLogFile)
{
    single_thread_mode = false;
    set_log_file(str("log-$.txt"));
    add(0, 1, "first");
    drain_log_queue();
    mutex m;
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    // The next day's file takes the alerts from then on.
    ntp_set_clock(jan31_235959 + one_day);
    add(0, 1, "second");
    drain_log_queue();
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    EXPECT_EQ(file("log-2024-01-31.txt"), "[1] 20240131235959: first\nALERT: Allocate Mutex\nALERT: Release Mutex\n");
    EXPECT_EQ(file("log-2024-02-01.txt"), "[1] 20240201235959: second\nALERT: Allocate Mutex\nALERT: Release Mutex\n");
    // With the log closed, alerts go nowhere.
    clear_log();
    EXPECT_LT(alert_descriptor.load(), 0);
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    EXPECT_EQ(file("log-2024-02-01.txt"), "[1] 20240201235959: second\nALERT: Allocate Mutex\nALERT: Release Mutex\n");
    // The next entry reopens the same file for appending.
    add(0, 1, "third");
    drain_log_queue();
    EXPECT_EQ(file("log-2024-02-01.txt"),
        "[1] 20240201235959: second\nALERT: Allocate Mutex\nALERT: Release Mutex\n[1] 20240201235959: third\n");
}

namespace {
// Standard error into a file while this lives.
struct captured_stderr {
    char path[64] = "/tmp/tolmund-stderr-XXXXXX";
    int saved;
    captured_stderr()
    {
        int fd = mkstemp(path);
        fflush(stderr);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~captured_stderr()
    {
        dup2(saved, 2);
        close(saved);
        unlink(path);
    }
    std::string text() const { return test_support::slurp(path); }
};
}

// A symbolic link in the log file's place is not followed; that is said on
// standard error and to the local system log, once.
TEST_F(log_fixture, ASymbolicLinkIsNotFollowed)
{
    int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::string sink_path = scratch->path + "/syslog";
    strcpy(sa.sun_path, sink_path.c_str());
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    str const saved_syslog_path = local_syslog_path;
    local_syslog_path = str(sink_path.c_str());

    std::ofstream("target.txt") << "precious\n";
    ASSERT_EQ(symlink("target.txt", "log-2024-01-31.txt"), 0);
    set_log_file(str("log-$.txt"));
    std::string said;
    {
        captured_stderr err;
        add(0, 1, "first");
        add(0, 1, "second");
        drain_log_queue();
        said = err.text();
    }
    EXPECT_EQ(file("target.txt"), "precious\n");
    EXPECT_EQ(said, "Log file log-2024-01-31.txt is a symbolic link, not opened\n") << "once";
    char buf[512];
    pollfd p {sink, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ssize_t n = recv(sink, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, size_t(n)).find("PBX: Log file log-2024-01-31.txt is a symbolic link, not opened"),
        std::string::npos);
    EXPECT_EQ(recv(sink, buf, sizeof buf, MSG_DONTWAIT), -1) << "said once";
    EXPECT_LT(alert_descriptor.load(), 0) << "no log file open";

    // The link gone, the next entry opens a file of its own.
    unlink("log-2024-01-31.txt");
    add(0, 1, "third");
    drain_log_queue();
    EXPECT_EQ(file("log-2024-01-31.txt"), "[1] 20240131235959: third\n");
    local_syslog_path = saved_syslog_path;
    close(sink);
}

// Programs run by the system must not inherit the log, whichever file (or
// /dev/null) sits behind its descriptor.
TEST_F(log_fixture, TheLogDescriptorIsClosedOnExec)
{
    auto cloexec = [](int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
    set_log_file(str("log-$.txt"));
    add(0, 1, "first");
    drain_log_queue();
    int fd = alert_descriptor.load();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    ntp_set_clock(jan31_235959 + one_day); // the next file goes behind the same number
    add(0, 1, "second");
    drain_log_queue();
    EXPECT_EQ(alert_descriptor.load(), fd);
    EXPECT_TRUE(cloexec(fd)) << "after a roll-over";
    clear_log();
    EXPECT_TRUE(cloexec(fd)) << "with the log closed";
    add(0, 1, "third");
    drain_log_queue();
    EXPECT_TRUE(cloexec(fd)) << "after reopening";
}

// The logging thread never returns, so it runs in a child process that leaves
// with _exit once the file is complete (or a deadline passes).
TEST_F(log_fixture, TheLoggingThreadWritesEntriesInOrder)
{
    std::string expect;
    for (int i = 0; i < 50; i++)
        expect += "[2] 20240131235959: entry " + std::to_string(i) + "\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        single_thread_mode = false;
        set_log_file(str("thread.txt"));
        std::thread(run_logging_loop).detach();
        for (int i = 0; i < 50; i++) {
            std::string text = "entry " + std::to_string(i);
            add(0, 2, text.c_str());
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (file("thread.txt") != expect && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        _exit(file("thread.txt") == expect ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file("thread.txt"), expect);
}
