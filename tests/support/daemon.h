#pragma once
// The real daemon for black-box tests: `tolmund` in the foreground, in a
// fresh temporary directory of its own, on free ports. Every wait has a
// deadline and none sleeps: output is read by a thread that wakes the
// waiters, the exit is seen through a process descriptor.
//
//     test_support::daemon_process d;
//     ASSERT_TRUE(d.start()) << d.error;
//     ... talk to d.http_port, look at d.output() ...
//
// stop() (and the destructor) kill it; stop_in_order() asks it to stop as an
// operator does, which writes every table row still waiting first.

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace test_support {

using std::chrono::milliseconds;

// The binary under test.
std::string tolmund_binary();
// The checkout it was built from, where its scripts are (tools/).
std::string source_dir();
// The prompts and music on hold made with it (audio_en/, audio_moh/).
std::string prompts_dir();
// The build folder, where tests leave what a reviewer looks at
// (screenshots/).
std::string build_dir();

// One row of a table, written into the daemon's directory before it starts:
// {"domains", 1, {{"name", "localhost"}}}.
struct table_row {
    std::string table;
    int id = 1;
    std::vector<std::pair<std::string, std::string>> columns;
};

// A domain "localhost" and two extensions, 41 (user 1) and 42 (user 2), whose
// "extensions" rows carry the columns given (passwords, web passwords, ...).
inline std::vector<table_row> two_extensions(std::vector<std::pair<std::string, std::string>> const& ext41,
    std::vector<std::pair<std::string, std::string>> const& ext42)
{
    return {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
        {"extensions", 1, ext41},
        {"extensions", 2, ext42},
    };
}

// A domain "localhost" and extensions 41, 42, ... (users 1, 2, ...), one
// for each list of "extensions" columns.
inline std::vector<table_row> numbered_extensions(
    std::vector<std::vector<std::pair<std::string, std::string>>> const& columns)
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}}, {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
    for (int n = 1; n <= int(columns.size()); n++) {
        std::string const id = std::to_string(n), name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", "1"}, {"name", name}, {"display", name}}});
        rows.push_back({"extensions", n, columns[n - 1]});
    }
    return rows;
}

// Today's date in UTC as the daemon names a day's call record file
// ("cdr/<domain>/YYYYMMDD.csv").
inline std::string cdr_file_day()
{
    time_t const now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    char b[16];
    strftime(b, sizeof b, "%Y%m%d", &t);
    return b;
}

class daemon_process {
public:
    struct options {
        // Settings written into "pbx.xml" over the fixture's own: free HTTP,
        // HTTPS and SIP ports, no LDAP, SNMP, TFTP or SNTP port, short web
        // pauses (web_failure_pause, web_redirect_pause; "" gives the
        // daemon's own) and no pacing of accepted web and SIP stream
        // connections (http_rate, sip_rate 0; the tests of the pacing set
        // their rate).
        std::map<std::string, std::string> settings;
        // Table rows written before the start (each table's next id beyond
        // its highest row).
        std::vector<table_row> rows;
        // A fresh directory gets a ready-made key of the installation
        // (made once at build time), for generating one takes seconds under
        // the sanitizers; true leaves the first start to make its own.
        bool own_key = false;
        // No "pbx.xml" at all: the web ports go on the command line, and
        // "--no-check-ports" with them, for the built-in LDAP, SNMP and TFTP
        // ports may be taken on the host.
        bool fresh = false;
        // Arguments after "--no-daemon --dir <directory>".
        std::vector<std::string> args;
        // The arguments alone, as given: for tests of the command line and
        // of the detached daemon.
        bool exact_args = false;
        // Started in dir() itself rather than in its parent.
        bool in_dir = false;
        // More names under which the configuration is written (for
        // "--config").
        std::vector<std::string> config_copies;
        // How long start() waits for the daemon to serve.
        milliseconds start_timeout {30000};
        // For tests that name ports themselves (in `settings` or `args`):
        // called by start() before every try to choose them afresh, so that
        // a try that ended on a port taken meanwhile is repeated. Without it
        // only the fixture's own ports are chosen again.
        std::function<void(options&)> choose_ports;
        // start() tries this often while the daemon ends on a port it could
        // not open.
        int tries = 5;
        // The daemon's limits of open descriptors, soft and hard, as it
        // starts (0: this process's own; a hard limit of 0 is the soft one).
        unsigned long descriptor_limit = 0;
        unsigned long descriptor_hard_limit = 0;
        // The daemon runs on the first this many CPUs of those the test may
        // use (0: on all of them), and sizes its thread pool by them.
        int cpus = 0;
    };

    daemon_process();
    ~daemon_process();
    daemon_process(daemon_process const&) = delete;
    daemon_process& operator=(daemon_process const&) = delete;

    // The daemon is killed when the thread that started it ends: start it
    // from a thread that outlives its use.
    //
    // Starts the daemon and waits until it serves (its "Serving" line on
    // standard error). False, with the reason in `error`, when it ended or
    // did not get there in time. When it ended on a port it could not open
    // (its start-up error file says so) and the ports were the fixture's or
    // come from options::choose_ports, it is tried again on fresh ones; so
    // it is when a side service on a port choose_ports set is off.
    bool start(options const& o);
    bool start() { return start(options {}); }
    // Makes the directory and chooses the ports without starting anything,
    // for tests that name them in arguments. launch() does it when needed.
    bool prepare();
    // Starts without waiting: for runs that are expected to end.
    bool launch(options const& o);
    // Kills and reaps it. True when it was still running until then: false
    // when it had ended by itself (a crash, an exit) or never ran.
    bool stop();
    // Sends the signal and waits for the exit; true when it ended with code
    // 0 (every row written, the settings saved). The process is reaped and
    // its output read to the end either way.
    bool stop_in_order(int sig = 15, milliseconds timeout = milliseconds(30000));
    // Waits for the process to end by itself; true when it did.
    bool wait_exit(milliseconds timeout);
    bool running() const { return pid_ > 0 && !reaped_; }
    // After an exit: the code, or -1 when a signal ended it.
    int exit_code() const { return exit_code_; }
    int exit_signal() const { return exit_signal_; }

    // Waits until standard error holds the text (that many times); false at
    // the deadline or when the daemon closed its output without writing it.
    bool wait_for_output(std::string const& text, milliseconds timeout, int times = 1);
    // How often the text stands in standard error so far.
    int count_output(std::string const& text) const;
    std::string output() const;     // standard error so far
    std::string output_out() const; // standard output so far

    pid_t pid() const { return pid_; }
    // The daemon's working directory, and its parent, where the process is
    // started (so that "--dir" is seen to act).
    std::string const& dir() const { return dir_; }
    std::string const& root() const { return root_; }
    // The contents of a file below dir(); empty when there is none.
    std::string read_file(std::string const& name) const;
    // The daemon ended because it could not open a listen port: its start-up
    // error file names one.
    bool ended_on_a_port() const;
    // The daemon serves, but a side service (SNMP, TFTP, SNTP) whose port
    // options::choose_ports set for this try is off: the port was taken.
    bool side_port_passed_over(options const& o, options const& tried) const;
    // Fresh free ports for the fixture's own configuration.
    void choose_ports();

    int http_port = 0;
    int https_port = 0;
    int sip_udp_port = 0;
    int sip_tcp_port = 0;
    int sip_tls_port = 0;
    std::string error;

private:
    bool make_directories();
    bool seed_own_key();
    bool write_config(options const& o);
    bool write_rows(options const& o);
    bool spawn(std::vector<std::string> const& args, std::string const& start_dir, unsigned long soft_descriptors = 0,
        unsigned long hard_descriptors = 0, int cpus = 0);
    void read_output();
    void finish_reader();

    std::string root_, dir_;
    pid_t pid_ = -1;
    int pid_fd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    int exit_signal_ = 0;

    int out_fd_ = -1, err_fd_ = -1;
    int stop_pipe_[2] = {-1, -1}; // ends the reader when the output never closes
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool eof_ = false;
};

// The lines of the log files in a daemon's directory that report a lock
// taken or released while its thread held it already ("ALERT: ... Mutex");
// the destructor of daemon_process fails the running test on any.
std::string lock_alerts(std::string const& dir);

// The processes whose working directory is `dir`: a detached daemon, whose
// parent has left.
std::vector<pid_t> processes_in(std::string const& dir);
// SIGKILL to a process that need not be a child, and a bounded wait until it
// is gone; true when it went.
bool kill_and_wait(pid_t pid, milliseconds timeout = milliseconds(10000));

// Kills a detached daemon when the test leaves its scope.
struct detached_daemon {
    pid_t pid = -1;
    ~detached_daemon()
    {
        if (pid > 0)
            kill_and_wait(pid);
    }
};

// A non-blocking connection from the IPv4 loopback address `source` (empty:
// the system's choice) to the port on 127.0.0.1, under way; -1 when it could
// not be started.
int start_connect_from(std::string const& source, int port);

// A TCP client of the daemon on the loopback address, with a deadline on
// every wait.
class tcp_client {
public:
    tcp_client() = default;
    ~tcp_client();
    tcp_client(tcp_client const&) = delete;
    tcp_client& operator=(tcp_client const&) = delete;

    bool connect(int port, milliseconds timeout = milliseconds(5000));
    // The same from another loopback address ("127.0.0.2"), which no
    // loopback exemption covers.
    bool connect_from(std::string const& source, int port, milliseconds timeout = milliseconds(5000));
    bool send(std::string const& bytes);
    // Reads what arrives until the peer closes or the deadline; true when it
    // closed. What was read is in `received`.
    bool read_until_closed(milliseconds timeout);
    // Reads until `received` holds at least n bytes; false at the deadline
    // or when the peer closed before.
    bool read_at_least(size_t n, milliseconds timeout);
    // True when for the whole time nothing arrives and the peer keeps the
    // connection open.
    bool quiet_for(milliseconds timeout);
    void close();
    bool is_open() const { return fd_ >= 0; }

    std::string received;
    // An IPv4 loopback address ("127.0.0.7") that connect() sends from
    // instead of 127.0.0.1: a client of another host.
    std::string source;

private:
    // One read after waiting for readability: >0 bytes, 0 closed, -1 time-out
    // or error.
    int read_once(milliseconds timeout);
    int fd_ = -1;
};

} // namespace test_support
