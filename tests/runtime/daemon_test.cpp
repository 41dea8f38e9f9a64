// The daemon as a whole: start-up in the foreground and detached, what a
// fresh directory gets, the process's signals, files and log, and the main
// loop's web listeners with their pacing and thread limit. Most of it
// through the real binary; the loop's decisions also on their own.

#include "bus/queue.h"
#include "runtime/server.h"
#include "db/config.h"
#include "foundation/mutex.h"
#include "runtime/ntp.h"
#include "runtime/process.h"
#include "runtime/startup.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "tests/foundation/test_support.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::tcp_client;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

std::string slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

daemon_process::options with_settings(std::map<std::string, std::string> settings)
{
    daemon_process::options o;
    o.settings = std::move(settings);
    return o;
}

// The row files of a table directory (its index is no row).
std::vector<std::string> rows_of(std::string const& table_dir)
{
    std::vector<std::string> rows;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(table_dir, ec))
        if (e.path().extension() == ".xml")
            rows.push_back(slurp(e.path().string()));
    return rows;
}

// The value of <name>...</name> in a row file.
std::string cell(std::string const& row, std::string const& name)
{
    std::string const open = "<" + name + ">", close = "</" + name + ">";
    size_t const a = row.find(open);
    if (a == std::string::npos)
        return std::string();
    size_t const b = row.find(close, a);
    return b == std::string::npos ? std::string() : row.substr(a + open.size(), b - a - open.size());
}

// A field of /proc/<pid>/status, e.g. "SigIgn".
std::string status_field(pid_t pid, std::string const& name)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return std::string();
}

bool signal_in_mask(std::string const& hex_mask, int sig)
{
    unsigned long long const mask = std::stoull(hex_mask, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

std::string link_target(std::string const& path)
{
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// ---------------------------------------------------------------- start-up

TEST(Daemon, ForegroundStartSaysStartingUpFirstAndServes)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    // The log is copied to standard error in the foreground; its lines follow
    // the one line written before the log starts.
    ASSERT_TRUE(d.wait_for_output("Working Directory is " + d.dir(), 10s)) << d.output();
    std::string const err = d.output();
    EXPECT_EQ(err.compare(0, 12, "Starting up\n"), 0) << err;
    EXPECT_NE(err.find(std::string(": Starting up version ") + TOLMUND_VERSION + "\n"), std::string::npos) << err;
    EXPECT_EQ(d.output_out(), "");
    EXPECT_TRUE(d.stop()) << err;
}

// SIGHUP, SIGPIPE and SIGXFSZ are ignored; SIGTERM and SIGINT are caught
// for the orderly stop. The nine long-lived threads and the table writer run
// beside the main loop.
TEST(Daemon, SignalsAndThreads)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    std::string const ignored = status_field(d.pid(), "SigIgn");
    std::string const caught = status_field(d.pid(), "SigCgt");
    ASSERT_FALSE(ignored.empty());
    for (int sig : {SIGHUP, SIGPIPE, SIGXFSZ})
        EXPECT_TRUE(signal_in_mask(ignored, sig)) << sig << " " << ignored;
    for (int sig : {SIGTERM, SIGINT}) {
        EXPECT_FALSE(signal_in_mask(ignored, sig)) << sig << " " << ignored;
        EXPECT_TRUE(signal_in_mask(caught, sig)) << sig << " " << caught;
    }
    EXPECT_GE(std::stoi(status_field(d.pid(), "Threads")), 11);
    kill(d.pid(), SIGHUP);
    EXPECT_TRUE(d.stop()) << d.output();
}

// A first start in an empty directory: the configuration file and the table
// directories appear; the default domain "localhost" is created unless the
// shipped configuration is to be restored (an unnamed system with a default
// file), which this build does not have.
TEST(Daemon, FreshDirectoryGetsItsConfigurationAndDefaultDomain)
{
    struct row {
        char const* name;
        bool fresh;
        std::map<std::string, std::string> settings;
        std::vector<std::string> args;
        char const* log_line;
        bool domain;
    } const rows[] = {
        {"no default file", true, {}, {"--default", ""}, "No domain found, creating default domain", true},
        {"named system", false, {{"sys_name", "pbx1"}}, {}, "No domain found, creating default domain", true},
        // No default is shipped: the system gets its default domain.
        {"default file not found", true, {}, {}, "No domain found, creating default domain", true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        daemon_process d;
        daemon_process::options o;
        o.fresh = r.fresh;
        o.settings = r.settings;
        o.args = r.args;
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(d.wait_for_output(r.log_line, 10s)) << d.output();
        // Rows are written behind: the orderly stop writes what is left.
        ASSERT_TRUE(d.stop_in_order()) << d.output();
        std::string const config = d.read_file("pbx.xml");
        EXPECT_NE(config.find("<pbx-config>"), std::string::npos) << config;
        EXPECT_NE(config.find("<http_threads>50</http_threads>"), std::string::npos) << config;
        std::vector<std::string> const domains = rows_of(d.dir() + "/domains");
        std::vector<std::string> const aliases = rows_of(d.dir() + "/domain_alias");
        if (r.domain) {
            EXPECT_TRUE(fs::is_directory(d.dir() + "/domains"));
            EXPECT_TRUE(fs::is_directory(d.dir() + "/domain_alias"));
            ASSERT_EQ(domains.size(), 1u);
            EXPECT_EQ(cell(domains[0], "name"), "localhost") << domains[0];
            ASSERT_EQ(aliases.size(), 1u);
            EXPECT_EQ(cell(aliases[0], "name"), "localhost") << aliases[0];
        } else {
            EXPECT_TRUE(domains.empty());
        }
    }
}

TEST(Daemon, SecondStartKeepsTheDomainItFound)
{
    daemon_process d;
    daemon_process::options o;
    o.fresh = true;
    o.args = {"--default", ""};
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.wait_for_output("No domain found", 10s)) << d.output();
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
    EXPECT_EQ(d.output().find("No domain found"), std::string::npos) << d.output();
    EXPECT_EQ(rows_of(d.dir() + "/domains").size(), 1u);
    EXPECT_TRUE(d.stop()) << d.output();
}

// A first start in an empty directory is no fault: its log holds no line at
// the level of faults and no alert of a lock taken twice.
TEST(Daemon, AFreshStartLogsNoFault)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string log;
    for (auto const& e : fs::directory_iterator(d.dir()))
        if (e.path().filename().string().rfind("log-", 0) == 0)
            log += d.read_file(e.path().filename().string());
    ASSERT_NE(log.find("Starting up version"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("ALERT", 0), 0u) << log;
        EXPECT_NE(line.rfind("[0]", 0), 0u) << log;
    }
}

// What the daemon creates is for its own user alone, and its log, even at
// the most detailed level, holds none of the secrets it generated.
TEST(Daemon, FilesArePrivateAndTheLogHoldsNoSecrets)
{
    daemon_process d;
    daemon_process::options o;
    o.fresh = true;
    o.args = {"--default", "", "--log", "9"};
    ASSERT_TRUE(d.start(o)) << d.error;
    // Logged after the domain was made: everything before it is out.
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::vector<std::string> const domains = rows_of(d.dir() + "/domains");
    ASSERT_EQ(domains.size(), 1u);
    std::string log = d.output();
    std::vector<std::string> files = {d.dir() + "/pbx.xml", d.dir() + "/domains", d.dir() + "/domains/1.xml"};
    for (auto const& e : fs::directory_iterator(d.dir()))
        if (e.path().filename().string().rfind("log-", 0) == 0) {
            files.push_back(e.path().string());
            log += slurp(e.path().string());
        }
    for (auto const& f : files) {
        struct stat st { };
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 077, 0u) << f << " mode " << std::oct << (st.st_mode & 0777);
    }
    for (char const* secret : {"prov_pass", "prov_pin"}) {
        std::string const value = cell(domains[0], secret);
        ASSERT_GE(value.size(), 4u) << secret;
        EXPECT_EQ(log.find(value), std::string::npos) << secret << " " << value;
    }
}

// A first start writes the brand's texts as the brand settings' values, and
// the installed languages found in the directory.
TEST(Daemon, FreshDirectoryGetsTheBrandTextsAndItsLanguages)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    fs::create_directories(d.dir() + "/audio_fr");
    std::ofstream(d.dir() + "/audio_fr/bi_1.wav") << "RIFF";
    std::ofstream(d.dir() + "/audio_fr/ringback.wav") << "RIFF";
    daemon_process::options o;
    o.fresh = true;
    o.args = {"--default", ""};
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
    std::string const config = d.read_file("pbx.xml");
    for (char const* brand :
        {"<app_login_text>Tolmund</app_login_text>", "<app_link>http://www.tolmund.net/</app_link>",
            "<app_help>http://help.tolmund.net/</app_help>", "<app_user_agent>Tolmund-PBX</app_user_agent>",
            "<app_product>Tolmund PBX</app_product>", "<app_footer>&amp;copy; The Tolmund developers",
            "<languages_audio>fr</languages_audio>", "<languages_tones>fr</languages_tones>",
            "<version>2.0.4</version>"})
        EXPECT_NE(config.find(brand), std::string::npos) << brand << "\n" << config;
    EXPECT_TRUE(d.stop()) << d.output();
}

// What a start finds damaged in "pbx.xml" (broken inside, cut short, empty,
// garbage) it copies aside and logs; it saves nothing over the file and
// converts nothing as old data, so that no setting or password is lost or
// changed, then or at a later start.
TEST(Daemon, DamagedConfigurationIsKeptAsItIs)
{
    daemon_process d;
    daemon_process::options o;
    o.settings = {{"pw_pass", "admin-secret"}, {"email_pass", "mail-secret"}, {"sys_name", "Main office"},
        {"max_loop", "7"}};
    o.args = {"--default", ""};
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const good = d.read_file("pbx.xml");
    ASSERT_NE(good.find("<pw_pass>admin-secret</pw_pass>"), std::string::npos) << good;
    ASSERT_NE(good.find("<version>2.0.4</version>"), std::string::npos) << good;
    std::vector<std::string> const domains_before = rows_of(d.dir() + "/domains");
    ASSERT_EQ(domains_before.size(), 1u);

    std::string broken = good;
    broken.replace(broken.find("<sys_name>Main office</sys_name>"), 31, "<sys_name>Main office <east></sys_name>");
    struct row {
        char const* name;
        std::string content;
        char const* what;
    } const rows[] = {
        {"broken inside", broken, "is not well-formed at byte"},
        {"cut at 50%", good.substr(0, good.size() / 2), "is cut short at byte"},
        {"cut at 90%", good.substr(0, good.size() * 9 / 10), "is cut short at byte"},
        {"empty", "", "is empty"},
        {"garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0garbage", 16), "is not a pbx-config document"},
    };
    // The web ports on the command line: a damaged file may not hold them.
    daemon_process::options again;
    again.fresh = true;
    again.args = {"--default", ""};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        fs::remove(d.dir() + "/pbx.xml.bad", ec);
        std::ofstream(d.dir() + "/pbx.xml", std::ios::binary | std::ios::trunc) << r.content;
        for (int start = 0; start < 2; start++) {
            SCOPED_TRACE(start == 0 ? "first start" : "later start");
            ASSERT_TRUE(d.start(again)) << d.error;
            std::string const line = std::string("Configuration file pbx.xml ") + r.what;
            ASSERT_TRUE(d.wait_for_output(line, 10s)) << d.output();
            ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
            std::string const out = d.output();
            size_t const at = out.find(line);
            std::string const logged = out.substr(at, out.find('\n', at) - at);
            EXPECT_NE(logged.find("the file is kept as pbx.xml.bad; it is not saved over until the administrator "
                                  "saves the settings"),
                std::string::npos)
                << logged;
            // Level 0: the line stands in the log whatever the threshold.
            size_t const line_start = out.rfind('\n', at);
            EXPECT_EQ(out.compare(line_start + 1, 4, "[0] "), 0) << out.substr(line_start + 1, at - line_start);
            EXPECT_EQ(out.find("Upgrading from"), std::string::npos) << out;
            EXPECT_EQ(out.find("admin-secret"), std::string::npos);
            EXPECT_EQ(d.read_file("pbx.xml.bad"), r.content);
            EXPECT_EQ(d.read_file("pbx.xml"), r.content) << "saved over";
            EXPECT_EQ(rows_of(d.dir() + "/domains"), domains_before);
            EXPECT_TRUE(d.stop_in_order()) << d.output();
            EXPECT_EQ(d.read_file("pbx.xml"), r.content) << "saved over at the stop";
        }
    }
}

// A second daemon on a working directory that one already uses ends at once
// with a message and 1, before it reads or writes anything there; in the
// foreground and when asked to detach. Once the first has gone, a daemon
// starts there again.
TEST(Daemon, SecondDaemonOnTheSameDirectoryStopsAtOnce)
{
    daemon_process first;
    ASSERT_TRUE(first.start()) << first.error;
    ASSERT_TRUE(first.wait_for_output("Working Directory is", 10s)) << first.output();
    struct stat before { };
    ASSERT_EQ(stat((first.dir() + "/pbx.xml").c_str(), &before), 0);
    std::string const config = first.read_file("pbx.xml");
    for (auto const& args : {std::vector<std::string> {"--no-daemon", "--dir", first.dir()},
             std::vector<std::string> {"--dir", first.dir(), "--pidfile", "second.pid"}}) {
        SCOPED_TRACE(args[0]);
        child_result const r = run_child(test_support::tolmund_binary(), args, first.root());
        ASSERT_TRUE(r.error.empty()) << r.error;
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Another tolmund is running in " + first.dir() + " (tolmund.lock is locked): not starting\n");
        EXPECT_EQ(r.out, "");
    }
    struct stat after { };
    ASSERT_EQ(stat((first.dir() + "/pbx.xml").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "pbx.xml was rewritten";
    EXPECT_EQ(first.read_file("pbx.xml"), config);
    EXPECT_FALSE(fs::exists(first.dir() + "/second.pid"));
    EXPECT_FALSE(fs::exists(first.dir() + "/pbx_startup_err.txt"));
    EXPECT_TRUE(first.running());
    tcp_client c;
    EXPECT_TRUE(c.connect(first.http_port));

    ASSERT_TRUE(first.stop());
    ASSERT_TRUE(first.start()) << first.error;
    EXPECT_TRUE(first.stop()) << first.output();
}

// Temporaries that a kill during a save left beside "pbx.xml" and the
// recordings' index are gone after the next start; other files stay.
TEST(Daemon, LeftoverTemporariesAreRemovedAtStart)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    ASSERT_TRUE(d.stop());
    std::string const config = d.read_file("pbx.xml");
    for (char const* name : {"pbx.xml.tmpQw3rTy", "recordings/index.txt.tmp0a1B2c", "pbx.xml.tmp-not-ours"})
        std::ofstream(d.dir() + "/" + name) << "half a file";
    ASSERT_TRUE(d.start()) << d.error;
    EXPECT_FALSE(fs::exists(d.dir() + "/pbx.xml.tmpQw3rTy"));
    EXPECT_FALSE(fs::exists(d.dir() + "/recordings/index.txt.tmp0a1B2c"));
    EXPECT_TRUE(fs::exists(d.dir() + "/pbx.xml.tmp-not-ours"));
    EXPECT_EQ(d.read_file("recordings/index.txt"), " ");
    EXPECT_TRUE(d.stop()) << d.output();
}

// Detached: the parent leaves with 0 once the daemon serves and writes the
// daemon's PID into the file; relative to "--dir" whichever comes first. The
// daemon reads and writes nothing on the terminal.
TEST(Daemon, DetachedDaemonWritesItsPidFile)
{
    struct row {
        char const* name;
        bool dir_first;
        bool old_file; // a file is there already, open to everyone
    } const rows[] = {
        {"dir first", true, false},
        {"pidfile first", false, false},
        {"old file replaced", true, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        // A port found free may be taken by another test before the daemon
        // opens it; the daemon then ends, naming it: a try on fresh ports.
        std::unique_ptr<daemon_process> tried;
        std::string pid_path;
        for (int attempt = 0; attempt < 5; attempt++) {
            tried = std::make_unique<daemon_process>();
            daemon_process& d = *tried;
            ASSERT_TRUE(d.prepare()) << d.error;
            pid_path = d.dir() + "/run.pid";
            if (r.old_file) {
                std::ofstream(pid_path) << "123456789012";
                chmod(pid_path.c_str(), 0666);
            }
            daemon_process::options o;
            o.exact_args = true;
            o.args = r.dir_first ? std::vector<std::string> {"--dir", d.dir(), "--pidfile", "run.pid"}
                                 : std::vector<std::string> {"--pidfile", "run.pid", "--dir", d.dir()};
            ASSERT_TRUE(d.launch(o)) << d.error;
            ASSERT_TRUE(d.wait_exit(30s));
            if (d.exit_code() == 0 || !d.ended_on_a_port())
                break;
        }
        daemon_process& d = *tried;
        EXPECT_EQ(d.exit_code(), 0);
        // Only where the first start put the administrator's password.
        EXPECT_EQ(d.output(), "The administrator password is in the file initial_admin_password.txt\n");
        EXPECT_EQ(d.output_out(), "");

        std::vector<pid_t> const running = test_support::processes_in(d.dir());
        test_support::detached_daemon guard;
        ASSERT_EQ(running.size(), 1u);
        guard.pid = running[0];
        // The parent left only once the daemon served.
        tcp_client c;
        EXPECT_TRUE(c.connect(d.http_port, 0ms));
        EXPECT_EQ(slurp(pid_path), std::to_string(running[0]));
        EXPECT_FALSE(fs::exists(d.root() + "/run.pid"));
        struct stat st { };
        ASSERT_EQ(stat(pid_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << std::oct << (st.st_mode & 0777);
        for (int fd = 0; fd < 3; fd++)
            EXPECT_EQ(link_target("/proc/" + std::to_string(running[0]) + "/fd/" + std::to_string(fd)), "/dev/null")
                << fd;
        // A session of its own: the caller's terminal and its signals are
        // not the daemon's.
        EXPECT_EQ(getsid(running[0]), running[0]);
        EXPECT_NE(getsid(running[0]), getsid(0));
        EXPECT_TRUE(test_support::kill_and_wait(running[0]));
    }
}

// A link where the PID file should be is not followed: its target stays as
// it was, and the daemon runs all the same.
TEST(Daemon, PidFileLinkIsNotFollowed)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    std::string const target = d.dir() + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), (d.dir() + "/run.pid").c_str()), 0);
    daemon_process::options o;
    o.exact_args = true;
    o.in_dir = true;
    o.args = {"--pidfile", "run.pid"};
    ASSERT_TRUE(d.launch(o)) << d.error;
    ASSERT_TRUE(d.wait_exit(10s));
    EXPECT_EQ(d.exit_code(), 0);
    std::vector<pid_t> const running = test_support::processes_in(d.dir());
    test_support::detached_daemon guard;
    ASSERT_EQ(running.size(), 1u);
    guard.pid = running[0];
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_TRUE(fs::is_symlink(d.dir() + "/run.pid"));
    EXPECT_TRUE(test_support::kill_and_wait(running[0]));
}

// A second daemon on the ports of a running one ends with 1 and its start-up
// error file; the first serves on.
TEST(Daemon, SecondDaemonOnTakenPortsEndsWithTheErrorFile)
{
    daemon_process first;
    ASSERT_TRUE(first.start()) << first.error;
    daemon_process second;
    ASSERT_TRUE(second.launch(with_settings(
        {{"ip_http_port", std::to_string(first.http_port)}, {"ip_https_port", std::to_string(first.https_port)}})))
        << second.error;
    ASSERT_TRUE(second.wait_exit(30s)) << second.output();
    EXPECT_EQ(second.exit_code(), 1) << second.output();
    EXPECT_EQ(second.read_file("pbx_startup_err.txt"),
        "FATAL: Could not open TCP port " + std::to_string(first.http_port) +
            " for HTTP: " + strerror(EADDRINUSE));
    EXPECT_EQ(second.output().find("Serving"), std::string::npos);
    tcp_client c;
    EXPECT_TRUE(c.connect(first.http_port));
    EXPECT_TRUE(first.stop()) << first.output();
}

// Detached, a start that cannot open its ports is not reported as a
// success: the parent waits for the daemon's verdict, says why on standard
// error and leaves with 1; no PID file is written and no daemon is left.
TEST(Daemon, DetachedStartThatFailsSaysWhyAndEndsWithOne)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    // A listener on the IPv4 any address, where the daemon binds first.
    int held = -1;
    int const taken = test_support::free_port(SOCK_STREAM, &held);
    ASSERT_NE(taken, 0);
    daemon_process::options o;
    o.exact_args = true;
    o.args = {"--dir", d.dir(), "--pidfile", "run.pid"};
    o.settings = {{"ip_http_port", std::to_string(taken)}};
    ASSERT_TRUE(d.launch(o)) << d.error;
    bool const ended = d.wait_exit(30s);
    close(held);
    test_support::detached_daemon guard;
    std::vector<pid_t> const left = test_support::processes_in(d.dir());
    if (!left.empty())
        guard.pid = left[0];
    ASSERT_TRUE(ended);
    EXPECT_EQ(d.exit_code(), 1);
    std::string const fatal =
        "FATAL: Could not open TCP port " + std::to_string(taken) + " for HTTP: " + strerror(EADDRINUSE);
    EXPECT_NE(d.output().find(fatal + "\n"), std::string::npos) << d.output();
    EXPECT_EQ(d.read_file("pbx_startup_err.txt"), fatal);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(d.dir() + "/run.pid"));
}

// A restart right after the web port served requests binds the same ports:
// the connections the daemon closed first wait in TIME_WAIT and must not
// keep the listeners out for a minute.
TEST(Daemon, RestartAfterServedRequestsBindsTheSamePorts)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    int const http = d.http_port;
    for (int i = 0; i < 3; i++) {
        tcp_client c;
        ASSERT_TRUE(c.connect(http));
        ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
        // The daemon answers and closes first.
        ASSERT_TRUE(c.read_until_closed(10s));
    }
    EXPECT_TRUE(d.stop()) << d.output();
    daemon_process::options o;
    o.tries = 1; // on the same ports, or not at all
    ASSERT_TRUE(d.start(o)) << d.error;
    EXPECT_EQ(d.http_port, http);
    tcp_client c;
    EXPECT_TRUE(c.connect(http));
    EXPECT_TRUE(d.stop()) << d.output();
}

// The DNS client's sockets are opened once (a second opening would drop an
// answer in flight), and the SIP socket thread that serves them sleeps
// until a datagram comes: no thread of the idle daemon waits in poll with a
// time-out.
TEST(Daemon, DnsSocketsOpenOnceAndTheirThreadSleeps)
{
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    ASSERT_TRUE(d.start(o)) << d.error;
    // The IPv4 DNS socket (on a port of the system's choice) and the SIP UDP
    // port, each opened once.
    std::string const opening = "UDP: Opening socket on 0.0.0.0\n";
    std::string const sip = "UDP: Opening socket on 0.0.0.0:" + std::to_string(d.sip_udp_port) + "\n";
    ASSERT_TRUE(d.wait_for_output(opening, 10s)) << d.output();
    EXPECT_FALSE(d.wait_for_output(opening, 1s, 2)) << d.output();
    EXPECT_EQ(d.count_output(opening), 1) << d.output();
    EXPECT_EQ(d.count_output(sip), 1) << d.output();

    // The threads blocked without a time-out, by /proc/<pid>/task/<tid>/syscall:
    // poll is system call 7 (time-out its third argument), epoll_wait 232 and
    // epoll_pwait 281 (time-out the fourth; -1: none). The SIP socket thread
    // is among the epoll waiters.
    std::string const tasks = "/proc/" + std::to_string(d.pid()) + "/task";
    auto pollers = [&] {
        std::vector<std::string> r;
        std::error_code ec;
        for (auto const& t : fs::directory_iterator(tasks, ec)) {
            if (t.path().filename() == std::to_string(d.pid()))
                continue; // the main loop
            std::istringstream in(slurp(t.path().string() + "/syscall"));
            std::string nr, a1, a2, a3, a4;
            in >> nr >> a1 >> a2 >> a3 >> a4;
            if (nr == "7")
                r.push_back(a3);
            else if (nr == "232" || nr == "281")
                r.push_back("epoll " + a4);
        }
        return r;
    };
    std::vector<std::string> found;
    auto has_epoll = [&] {
        return std::any_of(found.begin(), found.end(), [](std::string const& t) { return t.rfind("epoll ", 0) == 0; });
    };
    for (auto const deadline = steady::now() + 10s; !has_epoll() && steady::now() < deadline;) {
        found = pollers();
        if (!has_epoll())
            poll(nullptr, 0, 20); // a pause between two looks
    }
    EXPECT_TRUE(has_epoll());
    ASSERT_FALSE(found.empty());
    for (std::string const& timeout : found)
        EXPECT_TRUE(timeout == "0xffffffff" || timeout == "epoll 0xffffffff") << timeout;
    EXPECT_TRUE(d.stop()) << d.output();
}

// ------------------------------------------------------- web connections

// A file that needs no session: answered at once (a page first sends the
// browser to the login page, after a pause).
std::string const request = "GET /robots.txt HTTP/1.0\r\n\r\n";

// The first bytes of an answer.
bool answered(tcp_client& c, std::chrono::milliseconds timeout)
{
    return c.read_at_least(7, timeout) && c.received.compare(0, 7, "HTTP/1.") == 0;
}

// ---------------------------------------------------------------- stopping

namespace {

constexpr int burst_aliases = 800;  // each rewritten by the start-up repair
constexpr int burst_orphans = 800;  // each deleted by it

void put(std::string const& path, std::string const& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// A database whose repair at start-up changes thousands of rows, all written
// behind: every alias "tel:..." becomes "+..." and gains its display number,
// and every extension that no account owns is deleted.
void write_burst_database(std::string const& dir)
{
    std::string const xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    for (char const* t : {"domains", "users", "user_alias", "extensions"})
        fs::create_directories(dir + "/" + t);
    put(dir + "/domains/1.xml", xml + "<row><name>localhost</name></row>");
    for (int i = 1; i <= burst_aliases; i++) {
        std::string const n = std::to_string(i);
        put(dir + "/users/" + n + ".xml", xml + "<row><alias>" + n + "</alias><id>" + n + "</id><type>hunts</type></row>");
        put(dir + "/user_alias/" + n + ".xml",
            xml + "<row><domain>1</domain><name>tel:" + std::to_string(4000 + i) + "</name><user>" + n + "</user></row>");
    }
    for (int i = 1; i <= burst_orphans; i++)
        put(dir + "/extensions/" + std::to_string(i) + ".xml", xml + "<row><first_name>x</first_name></row>");
}

// What the repair leaves, checked file by file.
void expect_burst_saved(std::string const& dir)
{
    for (int i = 1; i <= burst_aliases; i++) {
        std::string const row = slurp(dir + "/user_alias/" + std::to_string(i) + ".xml");
        std::string const number = "+" + std::to_string(4000 + i);
        ASSERT_EQ(cell(row, "name"), number) << i << ": " << row;
        ASSERT_EQ(cell(row, "display"), number) << i << ": " << row;
    }
    EXPECT_TRUE(rows_of(dir + "/extensions").empty());
    std::vector<std::string> const domains = rows_of(dir + "/domains");
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(cell(domains[0], "code_connect"), "*601") << domains[0];
}

int row_files(std::string const& table_dir)
{
    int n = 0;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(table_dir, ec))
        n += e.path().extension() == ".xml";
    return n;
}

// The count the daemon logs when it stops: "Stopping on signal %d with %d
// table rows to write"; -1 when the line is missing.
int rows_left_at_stop(std::string const& output, int sig)
{
    std::string const head = "Stopping on signal " + std::to_string(sig) + " with ";
    size_t const a = output.find(head);
    return a == std::string::npos ? -1 : std::atoi(output.c_str() + a + head.size());
}

} // namespace

// SIGTERM or SIGINT while start-up's changes are still being written behind:
// the daemon writes every one, exits with 0, and a second start finds them
// all (nothing left to repair, nothing written again). The stop comes during
// start-up (the signal waits for the main loop) or once it serves.
TEST(DaemonStop, ASignalDuringABurstOfRowChangesSavesEveryChange)
{
    struct row {
        char const* what;
        int sig;
        char const* when;  // the output line after which the signal is sent
        bool mid_burst;    // and only once the writer has deleted some rows
    } const rows[] = {
        {"SIGTERM once serving", SIGTERM, "Serving ", false},
        {"SIGTERM while the writer is at it", SIGTERM, "Serving ", true},
        {"SIGINT during start-up", SIGINT, ": Starting up version ", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        ASSERT_TRUE(d.prepare()) << d.error;
        write_burst_database(d.dir());
        daemon_process::options o;
        o.settings = {{"log_level", "5"}};
        ASSERT_TRUE(d.launch(o)) << d.error;
        ASSERT_TRUE(d.wait_for_output(r.when, 90s)) << d.output();
        if (r.mid_burst) {
            auto const deadline = steady::now() + 30s;
            while (row_files(d.dir() + "/extensions") == burst_orphans && steady::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
        auto const signalled = steady::now();
        ASSERT_TRUE(d.stop_in_order(r.sig)) << "code " << d.exit_code() << ", signal " << d.exit_signal() << "\n"
                                             << d.output();
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - signalled);
        std::string const out = d.output();
        int const left = rows_left_at_stop(out, r.sig);
        EXPECT_GE(left, 0) << out;
        EXPECT_NE(out.find(": Stopped\n"), std::string::npos) << out;
        std::string const tag = r.mid_burst ? "mid_burst" : r.sig == SIGTERM ? "serving" : "start_up";
        RecordProperty("rows_left_" + tag, left);
        RecordProperty("stop_ms_" + tag, int(took.count()));
        expect_burst_saved(d.dir());
        std::string const alias_file = slurp(d.dir() + "/user_alias/1.xml");

        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(d.wait_for_output("Working Directory is", 10s)) << d.output();
        EXPECT_EQ(d.output().find("Database sanity check"), std::string::npos) << "repaired twice:\n" << d.output();
        ASSERT_TRUE(d.stop_in_order()) << d.output();
        expect_burst_saved(d.dir());
        EXPECT_EQ(slurp(d.dir() + "/user_alias/1.xml"), alias_file);
    }
}

TEST(DaemonWeb, RequestIsAnsweredAndTheConnectionClosed)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        tcp_client c;
        ASSERT_TRUE(c.connect(d.http_port));
        ASSERT_TRUE(c.send(request));
        EXPECT_TRUE(c.read_until_closed(10s));
        EXPECT_EQ(c.received.compare(0, 9, "HTTP/1.0 "), 0) << c.received; // the request's own version
    }
    EXPECT_TRUE(d.stop()) << d.output();
}

// Two connections of one source that arrive together are read 1000 /
// http_rate ms apart, and so are two of which the first was answered and
// closed before the second came; with http_rate 0 there is no pacing, and
// another source's connection is not held up by the first's pacing.
TEST(DaemonWeb, AcceptedConnectionsArePaced)
{
    struct row {
        char const* rate;
        char const* second_source; // "": the first's
        bool one_after_other; // the second connects once the first is answered
        int at_least_ms; // the second answer, from the moment the first connected
        int below_ms;    // 0: no bound
    } const rows[] = {
        {"5", "", false, 200, 0},
        {"1", "", false, 1000, 0},
        {"1", "", true, 1000, 0},
        {"0", "", false, 0, 1000},
        {"1", "127.0.0.2", false, 0, 900},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.rate) + " " + r.second_source + (r.one_after_other ? " one after the other" : ""));
        daemon_process d;
        ASSERT_TRUE(d.start(with_settings({{"http_rate", r.rate}}))) << d.error;
        tcp_client a, b;
        b.source = r.second_source;
        auto const t0 = steady::now();
        ASSERT_TRUE(a.connect(d.http_port));
        if (r.one_after_other) {
            ASSERT_TRUE(a.send(request));
            EXPECT_TRUE(answered(a, 10s)) << a.received;
            EXPECT_TRUE(a.read_until_closed(10s)) << a.received;
            ASSERT_TRUE(b.connect(d.http_port));
            ASSERT_TRUE(b.send(request));
        } else {
            ASSERT_TRUE(b.connect(d.http_port));
            ASSERT_TRUE(a.send(request));
            ASSERT_TRUE(b.send(request));
            EXPECT_TRUE(answered(a, 10s)) << a.received;
        }
        EXPECT_TRUE(answered(b, 10s)) << b.received;
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
        // The answers' status lines: a refusal comes at once, unpaced.
        EXPECT_GE(ms, r.at_least_ms) << a.received.substr(0, a.received.find('\r')) << " / "
                                     << b.received.substr(0, b.received.find('\r'));
        if (r.below_ms) {
            EXPECT_LT(ms, r.below_ms);
        }
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

// A connection that waits for its peer holds no connection thread: with
// http_threads 2 and two idle connections open, a third is served at once,
// and the idle ones stay open.
TEST(DaemonWeb, IdleConnectionsHoldNoThread)
{
    for (char const* rate : {"5", "0"}) {
        SCOPED_TRACE(rate);
        daemon_process d;
        ASSERT_TRUE(d.start(with_settings({{"http_rate", rate}, {"http_threads", "2"}}))) << d.error;
        tcp_client a, b, third;
        a.source = "127.0.0.2";
        b.source = "127.0.0.3";
        third.source = "127.0.0.4";
        ASSERT_TRUE(a.connect(d.http_port));
        ASSERT_TRUE(b.connect(d.http_port));
        ASSERT_TRUE(a.send("GET / HTTP/1.1\r\n")); // a head that does not end
        ASSERT_TRUE(third.connect(d.http_port));
        ASSERT_TRUE(third.send(request));
        EXPECT_TRUE(answered(third, 10s)) << third.received;
        EXPECT_TRUE(a.quiet_for(0ms));
        EXPECT_TRUE(b.quiet_for(0ms));
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

TEST(DaemonWeb, NoConnectionIsTakenWithoutThreads)
{
    daemon_process d;
    ASSERT_TRUE(d.start(with_settings({{"http_threads", "0"}}))) << d.error;
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port)); // the system's backlog takes it
    ASSERT_TRUE(c.send(request));
    EXPECT_TRUE(c.quiet_for(500ms));
    EXPECT_TRUE(d.stop()) << d.output();
}

// The CPU time the process has used so far, in clock ticks.
long long cpu_ticks(pid_t pid)
{
    std::string const stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the name, which ends with the last ")": utime and
    // stime are the 12th and 13th of them.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; i++) {
        if (i == 12)
            utime = std::stoll(field);
        if (i == 13)
            stime = std::stoll(field);
    }
    return utime + stime;
}

int open_descriptors(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec))
        n++;
    return n;
}

// Out of descriptors, the main loop does not spin on the readable listener:
// it says so once, leaves the listener alone for a while and takes the
// waiting connections once descriptors are free again.
TEST(DaemonWeb, RunningOutOfDescriptorsIsToldOnceWithoutSpinning)
{
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    // Start-up work still under way (the table writer's files, say) holds
    // descriptors for a moment: the count is taken once it has settled, so
    // that the room below is what the listener really gets.
    int settled = open_descriptors(d.pid());
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline &&
               std::chrono::steady_clock::now() - since < 300ms) {
            std::this_thread::sleep_for(10ms);
            int const n = open_descriptors(d.pid());
            if (n != settled) {
                settled = n;
                since = std::chrono::steady_clock::now();
            }
        }
    }
    // One connection served before the limit: the sanitizers check the type
    // of an object the first time they meet it by reading its memory through
    // a pipe, which a process out of descriptors cannot open, and would take
    // a sound object for a broken one.
    {
        tcp_client first;
        ASSERT_TRUE(first.connect(d.http_port));
        ASSERT_TRUE(first.send(request));
        ASSERT_TRUE(first.read_until_closed(20s));
    }
    // Room for three more descriptors, from now on.
    rlimit limit {};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << strerror(errno);
    limit.rlim_cur = rlim_t(settled + 3);
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);

    std::vector<std::unique_ptr<tcp_client>> clients;
    for (int i = 0; i < 10; i++) {
        clients.push_back(std::make_unique<tcp_client>());
        ASSERT_TRUE(clients.back()->connect(d.http_port)) << i; // the system's backlog takes it
    }
    std::string const told = "HTTP: Cannot accept a connection on port " + std::to_string(d.http_port);
    ASSERT_TRUE(d.wait_for_output(told, 10s)) << d.output();
    long long const before = cpu_ticks(d.pid());
    // A second of waiting connections: a spinning loop would burn it whole.
    EXPECT_TRUE(clients.back()->quiet_for(1000ms)) << d.output();
    long long const used = cpu_ticks(d.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one second";
    EXPECT_EQ(d.count_output(told), 1) << d.output();

    // Descriptors free again: the waiting connections are served (the
    // closed ones end at once).
    for (size_t i = 0; i + 1 < clients.size(); i++)
        clients[i]->close();
    tcp_client& waiting = *clients.back();
    ASSERT_TRUE(waiting.send(request));
    EXPECT_TRUE(waiting.read_until_closed(20s));
    EXPECT_EQ(waiting.received.compare(0, 9, "HTTP/1.0 "), 0) << waiting.received;
    EXPECT_TRUE(d.stop()) << d.output();
}

// ------------------------------------------------ the loop's own decisions

// The time a web connection may wait: its idle time, cut short by a
// deadline (a request's, a handshake's, a pause's end); 0 once it has come.
TEST(ServerPieces, ConnectionDeadline)
{
    rtimestamp const t0 = rtimestamp::now_precise();
    auto at = [&t0](int ms) {
        rtimestamp t = t0;
        t += rtimestamp::ms2ticks(ms);
        return t;
    };
    struct row {
        int idle_s;
        int deadline_ms; // after t0; -1: none
        int now_ms;      // after t0
        int want;
    } const rows[] = {
        {30, -1, 0, 30000},        // nothing pending: the idle time
        {30, -1, 999999, 30000},
        {30, 30000, 0, 30000},     // the request has all its time
        {30, 30000, 10000, 20000}, // bytes trickled for 10 s: 20 s left
        {30, 30000, 29999, 1},
        {30, 30000, 30000, 0},     // over: the connection closes
        {30, 30000, 45000, 0},
        {5, 30000, 10000, 5000},   // a shorter idle time still holds
        {180, 30000, 0, 30000},    // CSTA's longer idle time does not lift the bound
        {30, 100, 50, 50},         // any bound, however short
    };
    for (row const& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.idle_s << " s idle, deadline " << r.deadline_ms << ", at " << r.now_ms);
        rtimestamp const deadline = r.deadline_ms < 0 ? rtimestamp() : at(r.deadline_ms);
        EXPECT_EQ(http_connection_wait(r.idle_s * 1000, deadline, at(r.now_ms)), r.want);
    }
}

// The places of one source: its connections, and its TLS handshakes under
// way, each bounded; an entry goes with its last connection.
TEST(ServerPieces, SourcePlaces)
{
    str const a(static_cast<unsigned char>(127), 0, 0, 7);
    str const b(static_cast<unsigned char>(127), 0, 0, 8);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(web_source_take(a, false, 3)) << i;
    EXPECT_FALSE(web_source_take(a, false, 3));
    EXPECT_TRUE(web_source_take(b, false, 3)); // another source has its own
    web_source_release(a, false);
    EXPECT_TRUE(web_source_take(a, false, 3));
    for (int i = 0; i < 3; i++)
        web_source_release(a, false);
    web_source_release(b, false);
    EXPECT_EQ(web_source_of(a).connections, 0);

    for (int i = 0; i < http_handshakes_per_source; i++)
        EXPECT_TRUE(web_source_take(a, true, 100)) << i;
    EXPECT_FALSE(web_source_take(a, true, 100));
    EXPECT_TRUE(web_source_take(a, false, 100)); // plain HTTP is not held up
    web_source_handshake_done(a);
    EXPECT_TRUE(web_source_take(a, true, 100));
    EXPECT_EQ(web_source_of(a).handshakes, http_handshakes_per_source);
    EXPECT_EQ(web_source_of(a).connections, http_handshakes_per_source + 2);
    web_source_release(a, false); // the plain one
    web_source_release(a, false); // the one whose handshake ended
    for (int i = 0; i < http_handshakes_per_source; i++)
        web_source_release(a, true);
    EXPECT_EQ(web_source_of(a).connections, 0);
    EXPECT_EQ(web_source_of(a).handshakes, 0);
}

// Pacing counts per source: one source's new connections are read one per
// http_wait, in turn, while another source's first is read at once.
TEST(ServerPieces, PacingWait)
{
    // Sources of their own in each run: a source keeps its pace for a
    // while after its last connection.
    static unsigned char run = 0;
    run++;
    str const a(static_cast<unsigned char>(127), run, 0, 17);
    str const b(static_cast<unsigned char>(127), run, 0, 18);
    rtimestamp const start = rtimestamp::now_precise();
    auto later = [&](int ms) {
        rtimestamp t = start;
        t += rtimestamp::ms2ticks(ms);
        return t;
    };
    struct row {
        char const* name;
        str const* source;
        rtimestamp now;
        int pace;
        int expected;
    } const rows[] = {
        {"first connection", &a, start, 200, 0},
        {"a second at once waits its turn", &a, start, 200, 200},
        {"a third waits behind it", &a, later(50), 200, 350},
        {"another source is not held up", &b, later(50), 200, 0},
        {"its turn comes on its own", &a, later(600), 200, 0},
        {"half way", &a, later(700), 200, 100},
        {"no pacing", &a, later(700), 0, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(web_source_take(*r.source, false, 100));
        EXPECT_EQ(web_source_pace(*r.source, r.now, r.pace), r.expected);
    }
    for (row const& r : rows)
        web_source_release(*r.source, false);
    // A source whose last connection closed keeps its next turn, so that
    // closing each connection before the next escapes no pace...
    EXPECT_EQ(web_source_of(a).connections, 0);
    EXPECT_FALSE(web_source_of(a).next_turn.empty());
    // ...until that turn has passed: the next new connection of any source
    // forgets it then.
    str const c(static_cast<unsigned char>(127), run, 0, 19);
    ASSERT_TRUE(web_source_take(c, false, 100));
    EXPECT_EQ(web_source_pace(c, rtimestamp::now_precise(), 1), 0);
    web_source_release(c, false);
    rtimestamp turn = rtimestamp::now_precise();
    turn += rtimestamp::ms2ticks(2);
    for (auto const until = std::chrono::steady_clock::now() + 10s;
         rtimestamp::now_precise() < turn && std::chrono::steady_clock::now() < until;)
        poll(nullptr, 0, 1);
    ASSERT_TRUE(web_source_take(b, false, 100));
    EXPECT_TRUE(web_source_of(c).next_turn.empty());
    web_source_release(b, false);
}

TEST(ServerPieces, EmptyPassesAreReportedEveryThirtySeconds)
{
    std::vector<unsigned int> reported;
    for (unsigned int before = 0; before < 250; before++)
        if (unsigned int const r = empty_pass_report(before))
            reported.push_back(before * 1000 + r);
    // The 61st empty pass reports 30, the 121st 60.
    EXPECT_EQ(reported, (std::vector<unsigned int> {60030, 120060, 180090, 240120}));
}

// What the web may hold of the descriptors: the rest stays for SIP
// connections, files, mail and call records, a quarter of the limit and
// never less than the reserve.
TEST(ServerPieces, WebConnectionBoundLeavesRoom)
{
    struct row {
        long descriptors;
        int want;
    } const rows[] = {
        {1024, 1024 - int(web_descriptor_reserve)},
        {4096, 3072},
        {1048576, 786432},
        {300, 44},
        {100, 16}, // a limit that leaves the web almost nothing still lets it serve
    };
    for (row const& r : rows)
        EXPECT_EQ(web_connection_bound(r.descriptors), r.want) << r.descriptors;
}

// Two connection threads per CPU, at least four, and never more than the
// setting allows.
TEST(ServerPieces, ConnectionPoolThreads)
{
    struct row {
        int max_threads, cpus, want;
    } const rows[] = {
        {50, 1, 4},
        {50, 2, 4},
        {50, 3, 6},
        {50, 8, 16},
        {50, 64, 50},
        {2, 8, 2},
        {0, 8, 0},
    };
    for (row const& r : rows)
        EXPECT_EQ(connection_pool_threads(r.max_threads, r.cpus), r.want) << r.max_threads << " " << r.cpus;
}

TEST(ServerPieces, ThreadStackSize)
{
    struct row {
        char const* setting;
        long mib;
    } const rows[] = {{"4", 4}, {"1", 1}, {"10", 10}, {"0", 4}, {"11", 4}, {"-2", 4}, {"abc", 4}, {"", 4}, {" 7", 7}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.setting);
        ctrl_write_setting(ctrl_settings::thread_stack_size, str(r.setting));
        EXPECT_EQ(http_thread_stack_size(), r.mib * 1048576L);
    }
}

std::vector<int> cpus_of(cpu_set_t const& s)
{
    std::vector<int> r;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &s))
            r.push_back(i);
    return r;
}

// The mask's bits are CPUs; anything but a number binds to CPU 0. A set the
// system refuses (CPUs it does not offer) leaves the thread as it was.
TEST(ServerPieces, AffinityFollowsTheMask)
{
    single_thread_mode = false; // the settings and the allocator are shared with a thread
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    struct row {
        char const* mask;
        std::vector<int> cpus;
    } const rows[] = {{"", {0}}, {"abc", {0}}, {"1", {0}}, {"6", {1, 2}}, {"3", {0, 1}}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.mask);
        ctrl_write_setting(ctrl_settings::affinity_mask, str(r.mask));
        std::vector<int> expected;
        for (int c : r.cpus)
            if (CPU_ISSET(c, &allowed))
                expected.push_back(c);
        if (expected.empty())
            expected = cpus_of(allowed);
        std::vector<int> got;
        std::thread t([&] {
            process_affinity();
            cpu_set_t now;
            if (pthread_getaffinity_np(pthread_self(), sizeof now, &now) == 0)
                got = cpus_of(now);
        });
        t.join();
        EXPECT_EQ(got, expected);
    }
}

// Debian's stock client asks port 123 only: the daemon serves it there when
// "ip_ntp_port" says so, and the client takes its answer.
TEST(Daemon, RealSntpClientAcceptsItsAnswer)
{
    REQUIRE_TOOL("sntp");
    std::string const sntp = find_program("sntp");
    if (geteuid() != 0)
        GTEST_SKIP() << "sntp asks port 123 only, which needs root to bind";
    test_support::fixed_port_lock turn(123, 60);
    ASSERT_TRUE(turn.held());
    bool const free123 = test_support::udp_port_free(123);
    if (!free123)
        GTEST_SKIP() << "port 123 is in use on this machine";

    daemon_process d;
    daemon_process::options o;
    o.settings = {{"ip_ntp_port", "123"}};
    ASSERT_TRUE(d.start(o)) << d.error;
    child_result const res = run_child(sntp, {"-j", "-t", "2", "127.0.0.1"}, "/", std::chrono::seconds(20));
    ASSERT_EQ(res.error, "");
    ASSERT_FALSE(res.timed_out);
    ASSERT_TRUE(res.exited);
    EXPECT_EQ(res.exit_code, 0) << "out: " << res.out << "\nerr: " << res.err;
    EXPECT_NE(res.out.find("\"stratum\":2"), std::string::npos) << res.out;
    EXPECT_TRUE(d.stop()) << d.output();
}

// A connection that sends nothing is closed by the daemon after its idle
// time (30 s, here 4 s), and so is one whose request header trickles in a
// line at a time: a header has its request time (30 s, here 2 s) from its
// first byte, whatever comes. The threads' places are free again afterwards.
TEST(Daemon, IdleConnectionIsClosed)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["web_idle_timeout"] = "4000";
    o.settings["web_request_timeout"] = "2000";
    ASSERT_TRUE(d.start(o)) << d.error;
    tcp_client idle, slow;
    ASSERT_TRUE(idle.connect(d.http_port));
    ASSERT_TRUE(slow.connect(d.http_port));
    auto const opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    // A header line every 300 ms, well within the idle time, until the
    // daemon closes (or 15 s went by).
    bool slow_closed = false;
    while (!slow_closed && std::chrono::steady_clock::now() - opened < 15s) {
        if (slow.quiet_for(300ms)) {
            (void)slow.send("X-Slow: 1\r\n");
            continue;
        }
        slow_closed = slow.read_until_closed(5s);
    }
    EXPECT_TRUE(slow_closed);
    auto const slow_lasted = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(slow_lasted, 1900ms);
    EXPECT_LT(slow_lasted, 10s) << "the trickle does not hold it open";
    EXPECT_TRUE(slow.received.empty()) << slow.received;
    EXPECT_TRUE(idle.read_until_closed(15s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 3900ms);
    EXPECT_TRUE(idle.received.empty());
    tcp_client next;
    ASSERT_TRUE(next.connect(d.http_port));
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(next.read_until_closed(10s));
    EXPECT_EQ(next.received.rfind("HTTP/1.1 302", 0), 0u) << next.received;
    EXPECT_TRUE(d.stop()) << d.output();
}

} // namespace

// The tick re-arms itself for the next quarter minute of the wall clock:
// 15 - (seconds % 15) seconds ahead, 1 to 15.
TEST(ServerPieces, KeepAliveTickRearmsForTheNextQuarterMinute)
{
    keep_alive_timeout.clear();
    long long const before_s = (long long)(ntp_time());
    keep_alive_timer();
    ASSERT_TRUE(keep_alive_timeout.pending());
    int const ms = keep_alive_timeout.ms();
    EXPECT_GT(ms, 0);
    EXPECT_LE(ms, 15000);
    if ((long long)(ntp_time()) == before_s) {
        EXPECT_NEAR(ms, (15 - before_s % 15) * 1000, 200);
    }
    keep_alive_timeout.clear();
}

TEST(ServerPieces, ControlQueueSize)
{
    EXPECT_EQ(ctrl_queue_size(), 0);
    ctrl_queue.push_back(str("a"));
    ctrl_queue.push_back(str("b"));
    EXPECT_EQ(ctrl_queue_size(), 2);
    ctrl_queue.clear();
    EXPECT_TRUE(valid_socket(0));
    EXPECT_FALSE(valid_socket(-1));
}

// ------------------------------------------- start-up's units, in-process

// Each case works in a directory of its own with the settings and tables
// read from it, and puts the process-wide values back.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tolmund-startup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        saved_default = default_file;
        saved_daemon = daemon_profile;
        init_config();
        init_tables();
        domains.delete_row();
        domain_alias.delete_row();
    }
    void TearDown() override
    {
        default_file = saved_default;
        daemon_profile = saved_daemon;
        set_log_stderr(false);
        legs.delete_row();
        cobjs.delete_row();
        domains.delete_row();
        domain_alias.delete_row();
        ASSERT_EQ(chdir(before), 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<std::string> domain_names()
    {
        std::vector<std::string> names;
        for (int id = domains.first(); id; id = domains.next(id))
            names.push_back(std::string(reinterpret_cast<char const*>(domains.get(id, str("name")).bytes()),
                size_t(domains.get(id, str("name")).length())));
        return names;
    }

    std::string dir;
    char before[4096];
    str saved_default;
    bool saved_daemon = true;
};

TEST_F(StartUp, ReloadReadsTheConfigurationAndNoCallSurvives)
{
    std::ofstream("pbx.xml") << "<pbx-config><log_level>7</log_level><http_threads>9</http_threads></pbx-config>";
    int const leg = legs.add_row(false);
    legs.set(leg, leg_call_id, str("abc"), false, false);
    cobjs.add_row(false);
    ASSERT_EQ(legs.size(), 1);
    ASSERT_EQ(cobjs.size(), 1);
    daemon_profile = false;
    reload_config();
    EXPECT_EQ(legs.size(), 0);
    EXPECT_EQ(cobjs.size(), 0);
    EXPECT_TRUE(ctrl_read_registry(ctrl_settings::http_threads).cmp(str("9")));
    EXPECT_EQ(get_log_level(), 7);
    // In the foreground the log is copied to standard error.
    EXPECT_TRUE(log_stderr);
}

TEST_F(StartUp, InitSetupCreatesLocalhostOnlyWhenThereIsNoDomain)
{
    default_file = str();
    init_setup();
    EXPECT_EQ(domain_names(), std::vector<std::string> {"localhost"});
    init_setup();
    EXPECT_EQ(domain_names(), std::vector<std::string> {"localhost"});
}

// An unnamed system with a default file restores it instead; a named one,
// one without a default file, or one whose default cannot be restored gets
// "localhost". None shipped is the usual first start, said below the
// levels of faults; one that is there and cannot be applied is a fault.
TEST_F(StartUp, InitSetupRestoresTheDefaultOfAnUnnamedSystem)
{
    struct row {
        char const* name;
        char const* sys_name;
        char const* default_name;
        char const* content;  // written under default_name; nullptr: none
        char const* line;     // logged about the default; nullptr: nothing
        int level;            // of that line
    } const rows[] = {
        {"unnamed, default missing", "", "missing.tar", nullptr, "No default configuration missing.tar to restore", 3},
        {"named", "pbx1", "missing.tar", nullptr, nullptr, 0},
        {"no default file", "", "", nullptr, nullptr, 0},
        {"unnamed, default damaged", "", "damaged.tar", "not an archive", "Restoring default configuration", 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        domains.delete_row();
        domain_alias.delete_row();
        ctrl_write_setting(ctrl_settings::sys_name, str(r.sys_name));
        default_file = str(r.default_name);
        if (r.content) {
            ASSERT_TRUE(str(r.content).write_file(default_file));
        }
        test_support::open_test_log("init setup");
        init_setup();
        int line_level = -1;
        bool created = false, faults = false;
        for (auto const& e : test_support::logged_now()) {
            if (r.line && e.text == r.line)
                line_level = e.level;
            if (e.text == "No domain found, creating default domain")
                created = e.level > 0;
            // A line of the test log's own marker is no fault.
            faults |= e.level == 0 && e.text.find("init setup") == std::string::npos;
        }
        log_up = false;
        if (r.content)
            str::remove_file(default_file);
        EXPECT_EQ(line_level, r.line ? r.level : -1);
        // Only a default that is there and cannot be applied is a fault.
        EXPECT_EQ(faults, r.content != nullptr);
        // Whatever the restore did, the system gets its default domain.
        EXPECT_TRUE(created);
        EXPECT_EQ(domain_names(), std::vector<std::string> {"localhost"});
        // A default that cannot be found is not half restored.
        EXPECT_FALSE(fs::exists("pbx.xml"));
    }
}

TEST_F(StartUp, LoadWebConfigWithoutUrl)
{
    default_file = str("missing.tar");
    load_web_config(str());
    EXPECT_EQ(domain_names(), std::vector<std::string> {"localhost"});
    domains.delete_row();
    domain_alias.delete_row();
    default_file = str();
    load_web_config(str());
    EXPECT_EQ(domain_names(), std::vector<std::string> {"localhost"});
}
