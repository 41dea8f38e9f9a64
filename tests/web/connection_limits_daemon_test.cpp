// What one hostile peer can cost the web server: connections that pipe
// failed logins and go, bodies and TLS handshakes that never end, requests
// over the size limit or framed by Transfer-Encoding. Each is sent from
// another host of 127/8; the administrator on 127.0.0.1 must still be
// served, and every connection thread must end.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"
#include "tests/support/slowdown.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::answer_status;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::tcp_client;

namespace {

using connection_limits_clock_type = std::chrono::steady_clock;

// The entries of a folder of the process in /proc ("task": its threads,
// "fd": its open descriptors), as the kernel counts them.
int proc_entries(pid_t pid, char const* folder)
{
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

int thread_count(pid_t pid) { return proc_entries(pid, "task"); }

// Polls until the daemon has no more threads than `idle`; false at the
// deadline.
bool threads_back_to(daemon_process& d, int idle, std::chrono::milliseconds timeout)
{
    connection_limits_clock_type::time_point const deadline = connection_limits_clock_type::now() + timeout;
    while (thread_count(d.pid()) > idle) {
        if (connection_limits_clock_type::now() > deadline)
            return false;
        // A connection thread's end shows nowhere but in /proc: looked at
        // again after a short while.
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Work timed on these cores, and the bound it is held to: what it takes on
// an idle machine, grown by the sanitizer's cost and by the contention for
// the cores measured just before and after it, and never beyond `most`,
// which is kept below what the fault the test guards would take.
struct loaded_time {
    double took = 0, contention = 1;
    double bound(double alone, double most) const
    {
        return std::min(most, alone * test_support::sanitizer_slowdown * contention);
    }
};

template <class Work> loaded_time time_loaded(Work&& work)
{
    loaded_time t;
    double const before = test_support::cpu_contention();
    connection_limits_clock_type::time_point const start = connection_limits_clock_type::now();
    work();
    t.took = std::chrono::duration<double>(connection_limits_clock_type::now() - start).count();
    t.contention = std::max(before, test_support::cpu_contention());
    return t;
}

std::string const imf_date = "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT";

class ConnectionLimits : public ::testing::Test {
protected:
    daemon_process d;
    std::string admin_cookie;
    int idle_threads = 0;
    static constexpr double failure_pause_seconds = 60;

    void SetUp() override
    {
        daemon_process::options o;
        // No pacing of the accepts, and no black list: what is measured is
        // the cost of the connections themselves.
        o.settings["http_rate"] = "0";
        o.settings["blacklist_attempts"] = "1000000";
        o.settings["web_redirect_pause"] = "0";
        o.settings["web_request_timeout"] = "1000";
        o.settings["web_handshake_timeout"] = "1000";
        // A failed login's answer waits far longer than any page may take,
        // so that a thread held for one shows.
        o.settings["web_failure_pause"] = std::to_string(int(failure_pause_seconds * 1000));
        ASSERT_TRUE(d.start(o)) << d.error;
        admin_cookie = test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin_cookie, "-");
        ASSERT_EQ(admin_page().status, "HTTP/1.1 200 Ok");
        idle_threads = thread_count(d.pid());
        ASSERT_GT(idle_threads, 0);
    }

    http_answer admin_page(std::chrono::milliseconds timeout = 15000ms)
    {
        return http_ask(d.http_port, http_get("/reg_index.htm", admin_cookie), timeout);
    }

    // The administrator's page, answered while the peers hold their
    // connections: within tens of milliseconds on a quiet machine, when
    // no thread is free never. Two seconds (ten under a sanitizer) leave
    // room for a loaded test machine; the bound grows with the contention
    // for these cores, measured just before and after (a sanitized daemon
    // on two cores shared with busy loops took ten seconds), and stays at
    // most half the peers' pause after each failed login, so that a thread
    // held for one still fails it.
    void expect_admin_served()
    {
        double const most = failure_pause_seconds / 2;
        http_answer a;
        loaded_time const t = time_loaded([&] { a = admin_page(std::chrono::milliseconds(int(most * 1000))); });
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
        EXPECT_LT(t.took, t.bound(2.0, most)) << "contention " << t.contention;
    }
};

TEST_F(ConnectionLimits, PipedFailedLoginsOfClosedConnectionsEndAtOnce)
{
    std::string const anonymous = http_ask(d.http_port, http_get("/")).cookie();
    ASSERT_NE(anonymous, "-");
    std::string wrong;
    for (int i = 0; i < 10; i++)
        wrong += test_support::http_login(anonymous, "admin", "wrong-" + std::to_string(i), "system");
    for (int i = 0; i < 100; i++) {
        tcp_client c;
        c.source = "127.0.0.7";
        // The daemon may close one at once: the source holds its share.
        if (c.connect(d.http_port))
            c.send(wrong);
    }
    expect_admin_served();
    EXPECT_TRUE(threads_back_to(d, idle_threads, 10s)) << thread_count(d.pid()) << " threads, idle " << idle_threads;
}

TEST_F(ConnectionLimits, SlowBodiesEndAtTheirDeadline)
{
    std::vector<std::unique_ptr<tcp_client>> peers;
    for (int i = 0; i < 100; i++) {
        auto c = std::make_unique<tcp_client>();
        c->source = "127.0.0.8";
        if (c->connect(d.http_port))
            c->send("POST /login.htm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 100\r\n\r\nlogin");
        peers.push_back(std::move(c));
    }
    expect_admin_served();
    EXPECT_TRUE(threads_back_to(d, idle_threads, 10s)) << thread_count(d.pid()) << " threads, idle " << idle_threads;
    // Each was closed without an answer to its body.
    for (auto& c : peers) {
        EXPECT_TRUE(c->read_until_closed(5s));
        EXPECT_EQ(c->received, "");
    }
}

TEST_F(ConnectionLimits, SlowTlsHandshakesEndAndHttpsServesOthers)
{
    REQUIRE_TOOL("curl");
    std::vector<std::unique_ptr<tcp_client>> peers;
    for (int i = 0; i < 55; i++) {
        auto c = std::make_unique<tcp_client>();
        c->source = "127.0.0.9";
        // The first byte of a ClientHello record, and no more.
        if (c->connect(d.https_port))
            c->send("\x16");
        peers.push_back(std::move(c));
    }
    child_result const curl = run_child(find_program("curl"),
        {"-k", "-s", "-S", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
            "https://127.0.0.1:" + std::to_string(d.https_port) + "/robots.txt"},
        "/", 10s);
    EXPECT_TRUE(curl.exited && curl.exit_code == 0) << curl.err;
    EXPECT_EQ(curl.out, "200");
    for (auto& c : peers)
        EXPECT_TRUE(c->read_until_closed(5s));
    EXPECT_TRUE(threads_back_to(d, idle_threads, 10s)) << thread_count(d.pid()) << " threads, idle " << idle_threads;
}

// Requests the server must not answer as they stand: each is refused and
// its connection closed, and nothing that followed it in the stream is read
// as a request of its own.
TEST_F(ConnectionLimits, OverLongAndTransferEncodedRequestsAreRefused)
{
    std::string const mib(1048576, 'a');
    struct row {
        char const* what;
        std::string request;
        std::string status; // of the one answer; empty: none at all
    } const rows[] = {
        {"a body of 1 MiB with its header", "POST /login.htm HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + mib,
            "HTTP/1.1 413 Content Too Large"},
        {"Content-Length and chunked",
            "POST /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            "0\r\n\r\nGET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
        {"chunked alone",
            "POST /robots.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "26\r\nGET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
        {"chunked in other letters",
            "GET /robots.txt HTTP/1.1\r\nHost: x\r\ntransfer-encoding:  Chunked\r\n\r\n"
            "0\r\n\r\nGET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        tcp_client c;
        c.source = "127.0.0.10";
        ASSERT_TRUE(c.connect(d.http_port));
        c.send(r.request);
        EXPECT_TRUE(c.read_until_closed(10s));
        size_t answers = 0;
        for (size_t at = c.received.find("HTTP/1."); at != std::string::npos; at = c.received.find("HTTP/1.", at + 1))
            answers++;
        EXPECT_EQ(answers, r.status.empty() ? 0u : 1u) << c.received.substr(0, 300);
        EXPECT_EQ(c.received.substr(0, c.received.find("\r\n")), r.status);
    }
    EXPECT_EQ(admin_page().status, "HTTP/1.1 200 Ok");
}

TEST_F(ConnectionLimits, DatesAreHttpDatesAndPagesRefuseFrames)
{
    ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d.dir() + "/html/img").c_str(), 0700), 0);
    std::ofstream(d.dir() + "/html/img/alert.gif", std::ios::binary) << "GIF89a-test";
    ASSERT_EQ(mkdir((d.dir() + "/html/lib").c_str(), 0700), 0);
    std::ofstream(d.dir() + "/html/lib/t.css", std::ios::binary) << "p {}";
    std::regex const date(imf_date);
    struct row {
        char const* what;
        std::string path;
        std::string cookie;
        bool page; // a page of the administration: never in a frame
    } const rows[] = {
        {"a page", "/reg_index.htm", admin_cookie, true},
        {"an error page", "/x.cgi", "", true},
        {"a stored file", "/img/alert.gif", "", false},
        {"a file of a folder", "/lib/t.css", "", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        http_answer const a = http_ask(d.http_port, http_get(r.path, r.cookie), 15000ms, false, "127.0.0.11");
        ASSERT_FALSE(a.status.empty());
        std::string const when = a.header("Date");
        EXPECT_TRUE(std::regex_match(when, date)) << when;
        // The time of the answer, not of the day's start.
        struct tm g {};
        ASSERT_NE(strptime(when.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g), nullptr) << when;
        long long const sent = static_cast<long long>(timegm(&g));
        EXPECT_LE(std::llabs(sent - static_cast<long long>(time(nullptr))), 5) << when;
        if (r.page) {
            EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
            EXPECT_EQ(a.header("Content-Security-Policy"), "frame-ancestors 'none'");
            continue;
        }
        std::string const modified = a.header("Last-Modified");
        EXPECT_TRUE(std::regex_match(modified, date)) << modified;
        http_answer const again =
            http_ask(d.http_port, "GET " + r.path + " HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + modified + "\r\n\r\n");
        EXPECT_EQ(again.status, r.path == "/img/alert.gif" ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 Ok");
    }
}

int open_descriptors(pid_t pid) { return proc_entries(pid, "fd"); }

// Connections that are opened and then say nothing, each from its own
// loopback address; all are opened at once, so that a server that stops
// accepting costs the test one deadline, not one for each.
struct silent_connections {
    std::vector<int> fds;
    ~silent_connections()
    {
        for (int fd : fds)
            ::close(fd);
    }
    void open(std::string const& source, int port)
    {
        int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << strerror(errno);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int const rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    // How many are connected (or were, and were closed by the server) by the
    // deadline.
    int settled(std::chrono::milliseconds timeout)
    {
        auto const deadline = connection_limits_clock_type::now() + timeout;
        std::vector<bool> done(fds.size(), false);
        int n = 0;
        while (n < int(fds.size()) && connection_limits_clock_type::now() < deadline) {
            std::vector<pollfd> p;
            std::vector<size_t> which;
            for (size_t i = 0; i < fds.size(); i++)
                if (!done[i]) {
                    p.push_back(pollfd {fds[i], POLLOUT, 0});
                    which.push_back(i);
                }
            if (poll(p.data(), nfds_t(p.size()), 100) < 0)
                break;
            for (size_t k = 0; k < p.size(); k++)
                if (p[k].revents) {
                    done[which[k]] = true;
                    n++;
                }
        }
        return n;
    }
};

// Connections waiting in the system's backlog of the listener on the
// loopback port, not yet accepted (-1: no such listener).
int accept_queue(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "0A" || local.size() < 5 || std::stoi(local.substr(local.size() - 4), nullptr, 16) != port)
            continue;
        return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Polls until the process's count of open descriptors has not changed for
// `still`; the count then, or at the deadline.
int settled_descriptors(pid_t pid, std::chrono::milliseconds still, std::chrono::milliseconds timeout)
{
    auto const deadline = connection_limits_clock_type::now() + timeout;
    int settled = open_descriptors(pid);
    auto since = connection_limits_clock_type::now();
    while (connection_limits_clock_type::now() < deadline && connection_limits_clock_type::now() - since < still) {
        // Nothing announces the last accept but the count itself.
        std::this_thread::sleep_for(10ms);
        int const n = open_descriptors(pid);
        if (n != settled) {
            settled = n;
            since = connection_limits_clock_type::now();
        }
    }
    return settled;
}

// The test process may open at least `needed` descriptors (its side of the
// connections it opens): its soft limit raised to the hard one.
void raise_own_descriptor_limit(rlim_t needed)
{
    rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, needed) << "this test opens that many connections";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0) << strerror(errno);
}

// Two thousand idle web connections from 125 hosts, 16 each (the share of
// one source): with the usual soft limit of 1,024 descriptors, whether the
// hard limit leaves room for them all or not, SIP over TCP and the login
// page answer at once, and the web connections leave room for the rest.
TEST(IdleWebConnections, LeaveSipOverTcpAndTheLoginPageAnswering)
{
    // The test's own side of the connections.
    raise_own_descriptor_limit(2300);
    ASSERT_FALSE(HasFatalFailure());

    struct row {
        char const* what;
        unsigned long soft, hard;
        bool all_held; // the daemon can hold every idle connection
    } const rows[] = {
        {"no more room than the soft limit", 1024, 1024, false},
        {"a hard limit with room", 1024, 4096, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.descriptor_limit = r.soft;
        o.descriptor_hard_limit = r.hard;
        // The idle connections stay for the whole test.
        o.settings["web_idle_timeout"] = "600000";
        ASSERT_TRUE(d.start(o)) << d.error;
        // Without the connections: what the daemon holds of its own.
        int const before = settled_descriptors(d.pid(), 300ms, 10s);

        silent_connections idle;
        // A connection the backlog has no room for is lost to a peer that
        // says nothing: each host's connections wait for room there.
        auto const opening = connection_limits_clock_type::now() + 15s;
        for (int host = 0; host < 125; host++) {
            while (accept_queue(d.http_port) > 64 && connection_limits_clock_type::now() < opening)
                std::this_thread::sleep_for(1ms);
            for (int k = 0; k < 16; k++) {
                idle.open("127.0.0." + std::to_string(2 + host), d.http_port);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
        idle.settled(10s);
        // A connection the system's backlog had no room for is completed
        // by the retransmitted handshake, seconds later.
        int const during = settled_descriptors(d.pid(), 300ms, 10s);
        if (r.all_held) {
            EXPECT_GE(during, before + 2000) << "the daemon held " << during - before << " of the connections";
        }
        // Room stays for the rest: SIP connections, files, mail, records.
        EXPECT_LE(during, int(r.hard) - 128) << "descriptors open with the idle connections";

        // Each answers at once: within half a second on an idle machine,
        // at most half of the time a peer is given to answer.
        std::chrono::milliseconds const deadline(int(5000 * test_support::sanitizer_slowdown));
        double const most = std::chrono::duration<double>(deadline).count() / 2;
        test_support::sip_peer phone;
        phone.source = "127.0.0.200";
        bool answer = false;
        loaded_time const sip = time_loaded([&] {
            if (!phone.open(test_support::sip_peer::tcp, AF_INET, d.sip_tcp_port) ||
                !phone.send("OPTIONS sip:{target} SIP/2.0\r\n"
                            "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                            "From: <sip:100@{adr}>;tag={tag}\r\n"
                            "To: <sip:{target}>\r\n"
                            "Call-ID: {call-id}\r\n"
                            "CSeq: 1 OPTIONS\r\n"
                            "Content-Length: {content-length}\r\n\r\n"))
                return;
            answer = phone.expect("SIP/2.0 ", {{"CSeq", "1 OPTIONS"}}, deadline).has_value();
        });
        EXPECT_TRUE(answer) << phone.error;
        EXPECT_LT(sip.took, sip.bound(0.5, most)) << "contention " << sip.contention;

        // A browser's first visit: the new session's cookie, then the page.
        http_answer first, login;
        loaded_time const visit = time_loaded([&] {
            first = http_ask(d.http_port, http_get("/"), deadline, false, "127.0.0.201");
            login = http_ask(d.http_port, http_get("/login.htm", first.cookie()), deadline, false, "127.0.0.201");
        });
        EXPECT_EQ(first.status, "HTTP/1.1 302 Moved Temporarily");
        EXPECT_EQ(login.status, "HTTP/1.1 200 Ok");
        EXPECT_NE(login.body.find("login_password"), std::string::npos);
        EXPECT_LT(visit.took, visit.bound(0.5, most)) << "contention " << visit.contention;
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

// At the bound of open web connections (44 at a limit of 300 descriptors),
// a new connection takes the place of one waiting for a whole request
// (idle, or with a request begun and not complete), of the addresses
// holding the most the one waiting longest; when every open one is being
// answered, it is refused at once, and said so.
TEST(IdleWebConnections, BeyondTheBoundTheLongestWaitingGivesWayOrTheNewIsRefused)
{
    // 300 descriptors, 256 of them kept for the rest of the exchange.
    int const bound = 44;
    struct row {
        char const* what;
        std::string held; // what each connection at the bound has sent
        char const* status; // the new connection's answer
        bool first_closed;  // the daemon closed the first of those held
        char const* redirect_pause = "0";
    } const rows[] = {
        {"idle ones", "", "HTTP/1.1 302 Moved Temporarily", true},
        {"requests under way", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 302 Moved Temporarily", true},
        {"bodies under way",
            "POST /login.htm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 100\r\n\r\nlogin",
            "HTTP/1.1 302 Moved Temporarily", true},
        // Each is being answered (its redirect held for the pause): none
        // waits for its peer.
        {"answers under way", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 503 Service Unavailable", false,
            "600000"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.descriptor_limit = 300;
        o.settings["web_idle_timeout"] = "600000";
        o.settings["web_request_timeout"] = "600000";
        o.settings["web_redirect_pause"] = r.redirect_pause;
        // Each connection that gives way or is refused is logged: the lines
        // between keep the log from folding a full-web line said again.
        o.settings["log_level"] = "9";
        ASSERT_TRUE(d.start(o)) << d.error;
        std::vector<std::unique_ptr<tcp_client>> held;
        for (int i = 0; i < bound; i++) {
            held.push_back(std::make_unique<tcp_client>());
            ASSERT_TRUE(held.back()->connect_from("127.0.0." + std::to_string(2 + i / 16), d.http_port)) << i;
            if (!r.held.empty()) {
                ASSERT_TRUE(held.back()->send(r.held));
            }
            // Accepted, in this order, before the next: the first is the
            // one idle longest.
            ASSERT_TRUE(held.back()->quiet_for(50ms)) << i;
        }
        // Which of the held the daemon has closed so far, each looked at
        // once more.
        std::vector<bool> closed(held.size(), false);
        auto const count_closed = [&] {
            int n = 0;
            for (size_t j = 0; j < held.size(); j++) {
                if (!closed[j])
                    closed[j] = held[j]->read_until_closed(0ms);
                n += closed[j] ? 1 : 0;
            }
            return n;
        };
        // New ones, which stay open: each takes the place of one held long
        // (or is refused, and the held stay).
        std::vector<std::unique_ptr<tcp_client>> newer;
        for (size_t i = 0; i < 4; i++) {
            newer.push_back(std::make_unique<tcp_client>());
            ASSERT_TRUE(newer.back()->connect_from("127.0.0.60", d.http_port)) << i;
            ASSERT_TRUE(newer.back()->send(http_get("/")));
            // A deadline, not a bound: a loaded sanitized build takes longer.
            std::chrono::milliseconds const deadline(int(5000 * test_support::sanitizer_slowdown));
            EXPECT_TRUE(newer.back()->read_at_least(strlen(r.status), deadline)) << i;
            EXPECT_EQ(newer.back()->received.substr(0, strlen(r.status)), r.status) << i;
            if (!r.first_closed) {
                EXPECT_FALSE(held[i]->read_until_closed(300ms)) << i;
                continue;
            }
            // One held connection gives way for each new one.
            auto const until = connection_limits_clock_type::now() + deadline;
            while (count_closed() < int(i) + 1 && connection_limits_clock_type::now() < until)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(count_closed(), int(i) + 1) << i;
        }
        // The daemon ranks them by when it read each one's start, which on
        // loaded cores need not follow the 50 ms between their opening: so
        // those that gave way are the older ones, not the very first four.
        // One that had waited less than half of the others gives way never.
        for (size_t j = 0; j < held.size(); j++)
            if (closed[j]) {
                EXPECT_LT(j, held.size() / 2) << "a connection that had waited less gave way";
            }
        // The others are still open.
        EXPECT_TRUE(held.back()->quiet_for(100ms));
        EXPECT_TRUE(d.stop()) << d.output();
        // The log says once that the web has no room, not at each new one;
        // read once the stop has written out all the log thread held.
        EXPECT_EQ(d.count_output("the most there is room for"), 1) << d.output();
    }
}


// At the same bound, held by 44 idle connections of one address each: a
// new connection from an address that holds one more, being answered (its
// redirect held for the pause), is refused, its address holding the most;
// one from an address of its own takes an idle one's place.
TEST(IdleWebConnections, BeyondTheBoundANewOneOfTheAddressHoldingTheMostIsRefused)
{
    int const bound = 44;
    daemon_process d;
    daemon_process::options o;
    o.descriptor_limit = 300;
    o.settings["web_idle_timeout"] = "600000";
    o.settings["web_redirect_pause"] = "600000";
    ASSERT_TRUE(d.start(o)) << d.error;
    std::vector<std::unique_ptr<tcp_client>> held;
    for (int i = 0; i < bound; i++) {
        held.push_back(std::make_unique<tcp_client>());
        ASSERT_TRUE(held.back()->connect_from("127.0.0." + std::to_string(2 + i), d.http_port)) << i;
        // Accepted, in this order, before the next.
        ASSERT_TRUE(held.back()->quiet_for(50ms)) << i;
    }
    // Which of the held the daemon has closed so far, each looked at once
    // more.
    std::vector<bool> gone(held.size(), false);
    auto const closed = [&] {
        int n = 0;
        for (size_t j = 0; j < held.size(); j++) {
            gone[j] = gone[j] || held[j]->read_until_closed(0ms);
            n += gone[j] ? 1 : 0;
        }
        return n;
    };
    std::chrono::milliseconds const deadline(int(5000 * test_support::sanitizer_slowdown));
    struct row {
        char const* what;
        char const* source;
        bool refused;
    } const rows[] = {
        {"an address holding as many: an idle one gives way", "127.0.0.60", false},
        {"the address holding the most", "127.0.0.60", true},
        {"another address of its own: an idle one gives way", "127.0.0.61", false},
    };
    std::vector<std::unique_ptr<tcp_client>> newer;
    int gave_way = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        newer.push_back(std::make_unique<tcp_client>());
        ASSERT_TRUE(newer.back()->connect_from(r.source, d.http_port));
        ASSERT_TRUE(newer.back()->send(http_get("/")));
        if (r.refused) {
            EXPECT_EQ(answer_status(*newer.back(), deadline), "HTTP/1.1 503 Service Unavailable");
            EXPECT_FALSE(held.back()->read_until_closed(300ms));
            EXPECT_EQ(closed(), gave_way);
            continue;
        }
        gave_way++;
        auto const until = connection_limits_clock_type::now() + deadline;
        while (closed() < gave_way && connection_limits_clock_type::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(closed(), gave_way);
        // Its answer is held for the pause: it is served, and waits for no
        // request, once its request is read.
        EXPECT_TRUE(newer.back()->quiet_for(std::chrono::milliseconds(int(500 * test_support::sanitizer_slowdown))));
    }
    EXPECT_TRUE(d.stop()) << d.output();
}


// Slow heads: each connection sends the start of a request and no more,
// from 48 addresses (16 each, the share of one source, fill the 768 web
// connections of a limit of 1,024), and is opened again whenever the
// daemon closes it, until the object goes. With `every`, each is also
// closed and opened again by its peer that often, so that none of them is
// ever old: their turns spread evenly over the period.
class renewed_slow_heads {
public:
    renewed_slow_heads(int port, int count, int sources, std::chrono::milliseconds every = 0ms)
        : period(every)
    {
        auto const now = connection_limits_clock_type::now();
        for (int i = 0; i < count; i++)
            slots.push_back(slot {-1, "127.0.0." + std::to_string(2 + i % sources), now - period * i / count});
        for (slot& s : slots)
            open(s, port);
        worker = std::thread([this, port] { renew(port); });
    }
    ~renewed_slow_heads()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
        for (slot& s : slots)
            if (s.fd >= 0)
                ::close(s.fd);
    }
    renewed_slow_heads(renewed_slow_heads const&) = delete;
    renewed_slow_heads& operator=(renewed_slow_heads const&) = delete;

    // Waits until the renewing has gone round `rounds` more times.
    bool renewed(int rounds, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(lock);
        int const until = passes + rounds;
        return wake.wait_for(hold, timeout, [&] { return passes >= until; });
    }

private:
    struct slot {
        int fd;
        std::string source;
        connection_limits_clock_type::time_point opened;
    };
    static void open(slot& s, int port)
    {
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0)
            return;
        sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, s.source.c_str(), &from.sin_addr);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(s.fd);
            s.fd = -1;
        }
    }
    // Every 100 ms: the head goes out on each connection that has
    // connected since, and each one the daemon closed, or that has been
    // open for the period, is opened again.
    void renew(int port)
    {
        static char const head[] = "GET /login.htm HTTP/1.1\r\nHost: x\r\nUser-Agent: slow";
        std::vector<bool> sent(slots.size(), false);
        std::unique_lock<std::mutex> hold(lock);
        while (!stopping) {
            hold.unlock();
            std::vector<pollfd> p;
            for (slot const& s : slots)
                p.push_back(pollfd {s.fd, POLLIN | POLLOUT, 0});
            poll(p.data(), nfds_t(p.size()), 0);
            auto const now = connection_limits_clock_type::now();
            for (size_t i = 0; i < slots.size(); i++) {
                slot& s = slots[i];
                char drop[256];
                bool const due = period > 0ms && now - s.opened >= period;
                if (s.fd < 0 || due || (p[i].revents & (POLLERR | POLLHUP)) ||
                    ((p[i].revents & POLLIN) && recv(s.fd, drop, sizeof drop, MSG_DONTWAIT) <= 0)) {
                    if (s.fd >= 0)
                        ::close(s.fd);
                    open(s, port);
                    s.opened = now;
                    sent[i] = false;
                } else if (!sent[i] && (p[i].revents & POLLOUT)) {
                    sent[i] = ::send(s.fd, head, sizeof head - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
                }
            }
            hold.lock();
            passes++;
            wake.notify_all();
            wake.wait_for(hold, 100ms, [this] { return stopping; });
        }
    }

    std::chrono::milliseconds const period;
    std::vector<slot> slots;
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    int passes = 0;
};

// A daemon at a hard limit of 1,024 descriptors, 768 web connections, and
// room in this process for its side of as many slow heads and more.
void start_with_1024_descriptors(daemon_process& d)
{
    raise_own_descriptor_limit(2000);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    daemon_process::options o;
    o.descriptor_limit = 1024;
    o.descriptor_hard_limit = 1024;
    ASSERT_TRUE(d.start(o)) << d.error;
}

// Waits until the heads fill the 768 web connections of the daemon, which
// held `daemon_own` descriptors without them (a connection the backlog had
// no room for comes with the retransmitted handshake, seconds later): the
// descriptors they hold.
int filled_by(daemon_process& d, renewed_slow_heads& heads, int daemon_own)
{
    auto const filling = connection_limits_clock_type::now() + 30s;
    int held = 0;
    while ((held = open_descriptors(d.pid()) - daemon_own) < 760 && connection_limits_clock_type::now() < filling)
        heads.renewed(1, 5s);
    return held;
}

// 1,600 slow heads from 48 addresses, renewed whenever closed, at a hard
// limit of 1,024 descriptors: they would hold every web connection the
// daemon has room for, and no browser would be served but with 503. A
// connection of theirs, whose addresses hold the most, gives way to a new
// one, and the login page answers.
TEST(IdleWebConnections, RenewedSlowHeadsLeaveTheLoginPageAnswering)
{
    daemon_process d;
    start_with_1024_descriptors(d);
    ASSERT_FALSE(HasFatalFailure());
    int const daemon_own = settled_descriptors(d.pid(), 300ms, 10s);
    renewed_slow_heads heads(d.http_port, 1600, 48);
    ASSERT_GE(filled_by(d, heads, daemon_own), 760) << "the slow heads did not fill the web connections";

    for (int visit = 0; visit < 3; visit++) {
        SCOPED_TRACE("visit " + std::to_string(visit));
        std::string const browser = "127.0.0." + std::to_string(201 + visit);
        // Two seconds on an idle machine; a browser that waited for a head
        // to reach its request timeout (30 s) would take far longer.
        std::chrono::milliseconds const deadline(int(5000 * test_support::sanitizer_slowdown));
        http_answer first, login;
        loaded_time const t = time_loaded([&] {
            first = http_ask(d.http_port, http_get("/"), deadline, false, browser);
            login = http_ask(d.http_port, http_get("/login.htm", first.cookie()), deadline, false, browser);
        });
        EXPECT_EQ(first.status, "HTTP/1.1 302 Moved Temporarily");
        EXPECT_EQ(login.status, "HTTP/1.1 200 Ok");
        EXPECT_NE(login.body.find("login_password"), std::string::npos);
        EXPECT_LT(t.took, t.bound(2.0, 15.0)) << "contention " << t.contention;
        ASSERT_TRUE(heads.renewed(2, 10s));
    }
}


// The same 768 slow heads, each closed and opened again by its peer every
// 2 s, so that none of them waits long. Beside them the system
// administrator uploads a file beyond the ordinary request size at 200 KB/s
// for 7 s, and a browser's head takes 6 s to arrive: each from an address
// that holds that one connection. The slow heads' addresses hold the most,
// and theirs give way: the upload arrives whole and the page is answered.
TEST(IdleWebConnections, SlowHeadsOpenedAgainAndAgainLeaveAnUploadAndASlowHeadArriving)
{
    daemon_process d;
    start_with_1024_descriptors(d);
    ASSERT_FALSE(HasFatalFailure());
    std::string const admin =
        test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    ASSERT_NE(admin, "-");
    int const daemon_own = settled_descriptors(d.pid(), 300ms, 10s);
    renewed_slow_heads heads(d.http_port, 768, 48, 2000ms);
    ASSERT_GE(filled_by(d, heads, daemon_own), 760) << "the slow heads did not fill the web connections";

    // 20,000 bytes every 100 ms; a piece of the head every 500 ms.
    std::chrono::milliseconds const step(100);
    size_t const per_step = 20000;
    int const head_pieces = 13, steps_per_piece = 5;
    std::string content(per_step * 70 - 1000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = char((i * 2654435761u) >> 13);
    std::string const boundary = "tolmund-slow-upload";
    std::string const upload = test_support::http_post("/reg_index.htm", admin,
        "multipart/form-data; boundary=" + boundary,
        test_support::multipart_body(
            boundary, {{"upload", "Upload"}, {"name", "uploads/slow.bin"}, {"file", content, "slow.bin"}}));
    ASSERT_GT(upload.size(), size_t(1048576)) << "more than a request may be without the administrator's session";
    std::string const head = "GET /robots.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: a browser on a slow line\r\n\r\n";
    size_t const piece = (head.size() + head_pieces - 1) / head_pieces;

    tcp_client uploader, browser;
    ASSERT_TRUE(uploader.connect_from("127.0.0.100", d.http_port));
    ASSERT_TRUE(browser.connect_from("127.0.0.101", d.http_port));
    bool upload_open = true, head_open = true;
    size_t uploaded = 0, headed = 0;
    auto next = connection_limits_clock_type::now();
    for (int k = 0; (upload_open && uploaded < upload.size()) || (head_open && headed < head.size()); k++) {
        if (upload_open && uploaded < upload.size()) {
            size_t const n = std::min(per_step, upload.size() - uploaded);
            upload_open = uploader.send(upload.substr(uploaded, n));
            uploaded += n;
        }
        if (head_open && headed < head.size() && k % steps_per_piece == 0) {
            size_t const n = std::min(piece, head.size() - headed);
            head_open = browser.send(head.substr(headed, n));
            headed += n;
        }
        // The pace of a slow line, not a race with the daemon.
        next += step;
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(upload_open) << "the upload was cut after " << uploaded << " bytes";
    EXPECT_TRUE(head_open) << "the slow head was cut after " << headed << " bytes";
    std::chrono::milliseconds const deadline(int(15000 * test_support::sanitizer_slowdown));
    EXPECT_EQ(answer_status(browser, deadline), "HTTP/1.1 200 Ok");
    // The form's answer sends the browser on to the page.
    EXPECT_EQ(answer_status(uploader, deadline), "HTTP/1.1 303 See Other");
    EXPECT_TRUE(d.read_file("uploads/slow.bin") == content) << "the file stored is not the one uploaded";
    // The slow heads went on meanwhile.
    EXPECT_TRUE(heads.renewed(2, 10s));
}


// Cookieless requests of one source, sent together on one connection: the
// session cookie of each answer, in order ("-" for an answer without one);
// fewer when the answers stop coming.
std::vector<std::string> cookieless_visits(int port, std::string const& source, int count)
{
    std::vector<std::string> cookies;
    tcp_client c;
    if (!c.connect_from(source, port))
        return cookies;
    std::string requests;
    for (int i = 0; i < count; i++)
        requests += http_get("/");
    if (!c.send(requests))
        return cookies;
    size_t at = 0;
    while (int(cookies.size()) < count) {
        size_t const end = c.received.find("\r\n\r\n", at);
        http_answer a;
        if (end != std::string::npos) {
            a.head = c.received.substr(at, end + 2 - at);
            std::string const length = a.header("Content-Length");
            size_t const next = end + 4 + (length == "-" ? 0 : std::stoul(length));
            if (next <= c.received.size()) {
                cookies.push_back(a.cookie());
                at = next;
                continue;
            }
        }
        if (!c.read_at_least(c.received.size() + 1, 20s))
            break;
    }
    return cookies;
}

// The web sessions the status page counts (logged in or not, but the
// phones'); -1 when the page does not say.
int status_page_sessions(int port, std::string const& admin_cookie)
{
    http_answer const page = http_ask(port, http_get("/reg_status.htm", admin_cookie));
    size_t const cell = page.body.find("id=\"sessions\">");
    if (cell == std::string::npos)
        return -1;
    size_t const digits = page.body.find_first_of("0123456789", cell);
    return digits == std::string::npos ? -1 : std::stoi(page.body.substr(digits));
}

// Whether the cookie names a session that lives: its login page is served,
// where a gone one is sent to a new session first.
bool session_lives(int port, std::string const& cookie)
{
    return http_ask(port, http_get("/login.htm", cookie)).status == "HTTP/1.1 200 Ok";
}

// A flood of requests without a cookie, each of which stores a visitor's
// session, from a few sources and from many: the sessions stay within the
// share of a source and the bound of all. A source beyond its share loses
// its own oldest; beyond the bound of all, the source that holds the most
// gives way, so that the sources end with even shares, each of its newest
// visits, and those who came first keep theirs as well as the last.
TEST(VisitorSessions, ACookielessFloodStaysWithinTheBounds)
{
    int const per_source = 40, overall = 300;
    struct row {
        char const* what;
        int sources, visits; // visits of each source
        int held;            // visitors' sessions held after the flood
    } const rows[] = {
        {"a few sources, each beyond its share", 3, 200, 3 * per_source},
        {"many sources, together beyond the bound", 12, per_source, overall},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000000";
        o.settings["web_anonymous_per_source"] = std::to_string(per_source);
        o.settings["web_anonymous_sessions"] = std::to_string(overall);
        ASSERT_TRUE(d.start(o)) << d.error;
        std::string const admin =
            test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin, "-");
        std::vector<std::vector<std::string>> cookies;
        for (int source = 0; source < r.sources; source++) {
            cookies.push_back(cookieless_visits(d.http_port, "127.0.0." + std::to_string(2 + source), r.visits));
            ASSERT_EQ(int(cookies.back().size()), r.visits);
        }
        // The administrator's own session besides the visitors'.
        EXPECT_EQ(status_page_sessions(d.http_port, admin), r.held + 1);
        // Looked at the first and the last visit of each source, on either
        // side of its share's border and of the even share's. Those kept
        // are looked at first: a visit with a session that is gone stores
        // a new one, which may take the place of another.
        int const share = std::min(r.visits, per_source);
        bool const bound_reached = r.sources * share > overall;
        // Sources that hold as many give way by the age of their oldest:
        // the even shares end a visit or two apart.
        int const even = overall / r.sources;
        for (bool const kept_ones : {true, false}) {
            for (int source = 0; source < r.sources; source++) {
                for (int k : std::set<int> {0, r.visits - per_source - 1, r.visits - per_source, r.visits - even - 3,
                         r.visits - even + 2, r.visits - 1}) {
                    if (k < 0)
                        continue;
                    bool kept = k >= r.visits - per_source;
                    if (bound_reached) {
                        if (k > r.visits - even - 3 && k < r.visits - even + 2)
                            continue;
                        kept = k >= r.visits - even + 2;
                    }
                    if (kept != kept_ones)
                        continue;
                    EXPECT_EQ(session_lives(d.http_port, cookies[size_t(source)][size_t(k)]), kept)
                        << "visit " << k << " of source " << source;
                }
            }
        }
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

// A browser's first visit from the source: its session's cookie, after it
// fetched the login page as a browser does.
std::string visit_login_page(int port, std::string const& source)
{
    http_answer const first = http_ask(port, http_get("/"), 15000ms, false, source);
    if (http_ask(port, http_get("/login.htm", first.cookie()), 15000ms, false, source).status != "HTTP/1.1 200 Ok")
        return "-";
    return first.cookie();
}

// The login form posted from the source with the cookie of its visit.
http_answer log_in_from(int port, std::string const& source, std::string const& cookie, std::string const& account,
    std::string const& password)
{
    return http_ask(port, test_support::http_login(cookie, account, password, "user"), 15000ms, false, source);
}

// A user's own page with the session: served (200), or the way to the login
// page when the session is gone.
std::string user_page(int port, std::string const& source, std::string const& cookie)
{
    return http_ask(port, http_get("/usr_index.htm", cookie), 15000ms, false, source).status;
}

// A browser that has its login page and then waits while others visit
// without cookies: from many addresses, which together fill the visitors'
// bound, or from its own address (an office behind one address) beyond the
// address's share. Its login still goes through when it comes; a wrong
// password first is told as such, on the session the browser now has.
TEST(VisitorSessions, ALoginGoesThroughAfterAFloodOfVisitors)
{
    int const per_source = 8, overall = 20;
    struct row {
        char const* what;
        std::vector<std::string> flood; // one cookieless visit of each source listed, per_source + 2 of each
        bool visit_lives;               // the visitor's own session is still there at its login
        bool wrong_first;               // a wrong password before the right one
    } const rows[] = {
        {"many addresses beyond the bound of all", {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, true, false},
        {"its own address beyond its share", {"127.0.0.2"}, false, false},
        {"its own address, and a wrong password first", {"127.0.0.2"}, false, true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000000";
        o.settings["web_redirect_pause"] = "0";
        o.settings["web_failure_pause"] = "0";
        o.settings["web_anonymous_per_source"] = std::to_string(per_source);
        o.settings["web_anonymous_sessions"] = std::to_string(overall);
        o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-user"}});
        ASSERT_TRUE(d.start(o)) << d.error;
        std::string const browser = "127.0.0.2";
        std::string const visit = visit_login_page(d.http_port, browser);
        ASSERT_NE(visit, "-");
        for (std::string const& source : r.flood)
            ASSERT_EQ(int(cookieless_visits(d.http_port, source, per_source + 2).size()), per_source + 2);
        if (r.visit_lives) {
            EXPECT_TRUE(session_lives(d.http_port, visit)) << "the visitor's session gave way to the flood";
        }
        std::string now = visit;
        if (r.wrong_first) {
            // The login page says so, and gives the browser the session it
            // now has.
            http_answer const wrong = log_in_from(d.http_port, browser, visit, "41", "not-the-password");
            EXPECT_EQ(wrong.status, "HTTP/1.1 200 Ok");
            EXPECT_NE(wrong.body.find("The account or the password is wrong."), std::string::npos) << wrong.body;
            ASSERT_NE(wrong.cookie(), "-") << wrong.head;
            now = wrong.cookie();
        }
        http_answer const in = log_in_from(d.http_port, browser, now, "41", "pw-41-user");
        EXPECT_EQ(in.status, "HTTP/1.1 302 Moved Temporarily") << in.head << in.body;
        EXPECT_EQ(in.header("Location"), "usr_index.htm") << in.head;
        ASSERT_NE(in.cookie(), "-");
        EXPECT_EQ(user_page(d.http_port, browser, in.cookie()), "HTTP/1.1 200 Ok");
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

// One account logged in again and again, from several addresses, never
// using the sessions it gets: the account holds no more sessions than its
// bound, the oldest unused giving way, and the session a user works with
// goes on working. When every session in the way is in use, the least
// recently used gives way: a login is never refused for room, so a script
// that logs in for each request locks nobody out. The same at one address
// that several accounts share, where the account holding the most gives way.
TEST(LoggedInSessions, RepeatedLoginsStayWithinTheBoundsOfAccountAndAddress)
{
    int const per_account = 3, per_address = 5;
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000000";
    o.settings["web_redirect_pause"] = "0";
    o.settings["web_sessions_per_account"] = std::to_string(per_account);
    o.settings["web_sessions_per_address"] = std::to_string(per_address);
    o.rows = test_support::numbered_extensions(
        {{{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-user"}}, {{"web_pass", "pw-43-user"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin =
        test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    ASSERT_NE(admin, "-");
    auto log_in = [&](std::string const& source, std::string const& account) {
        return log_in_from(d.http_port, source, visit_login_page(d.http_port, source), account, "pw-" + account + "-user");
    };

    // The session a user works with.
    http_answer const working = log_in("127.0.0.2", "41");
    ASSERT_EQ(working.header("Location"), "usr_index.htm") << working.head;
    ASSERT_EQ(user_page(d.http_port, "127.0.0.2", working.cookie()), "HTTP/1.1 200 Ok");
    // A remembered login, never used: it gives way like the others.
    http_answer const remembered = http_ask(d.http_port,
        test_support::http_login(visit_login_page(d.http_port, "127.0.0.3"), "41", "pw-41-user", "user", true), 15000ms,
        false, "127.0.0.3");
    ASSERT_EQ(remembered.header("Location"), "usr_index.htm") << remembered.head;
    // Logins of the same account that are never used.
    std::vector<std::string> unused;
    for (int i = 0; i < 4 * per_account; i++) {
        http_answer const in = log_in("127.0.0." + std::to_string(3 + i % 3), "41");
        ASSERT_EQ(in.header("Location"), "usr_index.htm") << "login " << i << "\n" << in.head << in.body;
        unused.push_back(in.cookie());
    }
    // The administrator's session and the account's bound.
    EXPECT_EQ(status_page_sessions(d.http_port, admin), 1 + per_account);
    EXPECT_EQ(user_page(d.http_port, "127.0.0.2", working.cookie()), "HTTP/1.1 200 Ok");
    // The newest logins are those kept beside it; the first are gone.
    for (size_t k = unused.size() - (per_account - 1); k < unused.size(); k++)
        EXPECT_EQ(user_page(d.http_port, "127.0.0.3", unused[k]), "HTTP/1.1 200 Ok") << "login " << k;
    EXPECT_NE(user_page(d.http_port, "127.0.0.3", unused[0]), "HTTP/1.1 200 Ok");
    // Now each of the account's sessions is in use; the user works on. A
    // further login takes the place of the least recently used one, and the
    // sessions in use more recently go on. (The page's count holds the
    // visitors' sessions too: a cookie of a gone session asking for a page
    // is given one, so each such probe is counted.)
    int probes = 1; // unused[0] above
    auto gone = [&](std::string const& source, std::string const& cookie) {
        probes++;
        return user_page(d.http_port, source, cookie) != "HTTP/1.1 200 Ok";
    };
    EXPECT_EQ(user_page(d.http_port, "127.0.0.2", working.cookie()), "HTTP/1.1 200 Ok");
    http_answer const further = log_in("127.0.0.4", "41");
    EXPECT_EQ(further.header("Location"), "usr_index.htm") << further.head << further.body;
    EXPECT_EQ(status_page_sessions(d.http_port, admin), 1 + per_account + probes);
    size_t const least = unused.size() - (per_account - 1);
    EXPECT_TRUE(gone("127.0.0.3", unused[least])) << "the least recently used gives way";
    EXPECT_EQ(user_page(d.http_port, "127.0.0.3", unused[least + 1]), "HTTP/1.1 200 Ok");
    EXPECT_EQ(user_page(d.http_port, "127.0.0.2", working.cookie()), "HTTP/1.1 200 Ok");
    // The remembered login's cookie restores a session within the bound.
    http_answer const back =
        http_ask(d.http_port, http_get("/usr_index.htm", remembered.cookie()), 15000ms, false, "127.0.0.3");
    EXPECT_NE(back.header("Location"), "login.htm") << back.head;
    EXPECT_EQ(status_page_sessions(d.http_port, admin), 1 + per_account + probes);
    EXPECT_EQ(user_page(d.http_port, "127.0.0.2", working.cookie()), "HTTP/1.1 200 Ok");
    // The portal's login is bounded alike: the least recently used of the
    // web sessions (the restored one is used since) gives way to it.
    EXPECT_EQ(user_page(d.http_port, "127.0.0.3", remembered.cookie()), "HTTP/1.1 200 Ok");
    http_answer const portal = http_ask(d.http_port,
        test_support::http_post_form("/pac_login.htm", "", {{"login_account", "41"}, {"login_password", "pw-41-user"}}),
        15000ms, false, "127.0.0.4");
    EXPECT_NE(portal.header("Location"), "-") << portal.head << portal.body;
    EXPECT_TRUE(gone("127.0.0.4", further.cookie()));
    for (std::string const& id : {working.cookie(), remembered.cookie()})
        EXPECT_EQ(user_page(d.http_port, "127.0.0.2", id), "HTTP/1.1 200 Ok");

    // One address that accounts share: 42 logs in as often as its bound
    // lets it, unused, and 43 twice, in use; 43's next login takes the
    // place of 42's oldest, the account that holds the most there.
    std::string const office = "127.0.0.9";
    std::vector<std::string> of_42, of_43;
    for (int i = 0; i < per_account; i++)
        of_42.push_back(log_in(office, "42").cookie());
    for (int i = 0; i < per_address - per_account; i++) {
        of_43.push_back(log_in(office, "43").cookie());
        ASSERT_EQ(user_page(d.http_port, office, of_43.back()), "HTTP/1.1 200 Ok");
    }
    http_answer const third = log_in(office, "43");
    ASSERT_EQ(third.header("Location"), "usr_index.htm") << third.head << third.body;
    EXPECT_NE(user_page(d.http_port, office, of_42[0]), "HTTP/1.1 200 Ok");
    for (std::string const& id : {of_42[1], of_42[2], of_43[0], of_43[1], third.cookie()})
        EXPECT_EQ(user_page(d.http_port, office, id), "HTTP/1.1 200 Ok");
    // Every session there is in use now: 43, holding the most there, gives
    // up its least recently used to 42's login, whose other sessions stay.
    http_answer const crowded = log_in(office, "42");
    EXPECT_EQ(crowded.header("Location"), "usr_index.htm") << crowded.head << crowded.body;
    EXPECT_NE(user_page(d.http_port, office, of_43[0]), "HTTP/1.1 200 Ok");
    for (std::string const& id : {of_42[1], of_42[2], of_43[1], third.cookie(), crowded.cookie()})
        EXPECT_EQ(user_page(d.http_port, office, id), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(d.stop()) << d.output();
}

} // namespace
