// Call records for network listeners through the real daemon: an HTTP
// server and a TCP listener that are down while three calls end, and stay
// down across a stop and a start, get every record, in order, once they
// come back; meanwhile the records wait in a spool file only the daemon can
// read. Every kind of TCP collector gets each line once and soon: one that
// keeps its connection, one that closes after each line, quickly or
// slowly, one that resets after reading; a line left unread comes again.
// A silent listener holds back no other, nor do sixty dead ones. A
// collector that keeps its connection takes records as fast as a busy
// exchange makes them; one that closes with lines unread gets them again.
// Whatever resets a collector sends, each record reaches it at least once
// and at most twice; a dead collector costs the disk a bounded amount per
// record, and the records its full queue refused are counted and told
// once; one removed from the settings has its thread end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

daemon_process::options options(std::string const& destinations)
{
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["cdr_format"] = "$(primary_call_id)|$o";
    o.settings["cdr_retry_interval"] = "100";
    // Calls follow each other from one address faster than a phone makes
    // them.
    o.settings["max_udp_invite"] = "0";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}});
    o.rows[0].columns.push_back({"cdr_adr", destinations});
    return o;
}

// 41 calls 42 and gives up while it rings: two legs, two records. The
// call's Call-ID.
std::string missed_call(sip_peer& caller, sip_peer& callee)
{
    caller.new_call();
    std::string const head = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                             "From: <sip:41@localhost>;tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\n";
    caller.send("INVITE sip:42@localhost SIP/2.0\r\n" + head +
        "CSeq: 1 INVITE\r\nContact: <sip:41@{host}>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: {content-length}\r\n\r\n" +
        std::string(test_sdp::pcmu_offer));
    std::string const branch = caller.branch();
    auto rung = callee.expect("INVITE ");
    EXPECT_TRUE(rung) << callee.error;
    if (!rung)
        return "";
    callee.send(test_support::answer(*rung, "180 Ringing", "b"));
    EXPECT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }))
        << caller.error;
    std::string cancel_head = head;
    cancel_head.replace(cancel_head.find("{branch}"), 8, branch);
    caller.send("CANCEL sip:42@localhost SIP/2.0\r\n" + cancel_head + "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n");
    auto cancel = callee.expect("CANCEL ");
    EXPECT_TRUE(cancel) << callee.error;
    if (cancel) {
        callee.send(test_support::answer(*cancel, "200 OK", "b"));
        callee.send(test_support::answer(*rung, "487 Request Terminated", "b"));
    }
    auto const ended = caller.expect([](sip_text const& m) { return m.status() == 487; });
    EXPECT_TRUE(ended) << caller.error;
    // Acknowledged, so that the legs go at once and many calls can follow.
    if (ended) {
        std::string ack_head = head;
        ack_head.replace(ack_head.find("{branch}"), 8, branch);
        ack_head.replace(ack_head.find("To: <sip:42@localhost>"), 22, "To: " + ended->header("To"));
        caller.send("ACK sip:42@localhost SIP/2.0\r\n" + ack_head + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    }
    return caller.call_id();
}

struct phones {
    sip_peer caller, callee;
    bool open(daemon_process const& d)
    {
        caller.source = "127.0.0.2";
        callee.source = "127.0.0.3";
        if (!caller.open(sip_peer::udp, AF_INET, d.sip_udp_port) || !callee.open(sip_peer::udp, AF_INET, d.sip_udp_port))
            return false;
        callee.send(test_support::register_request("42"));
        return bool(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
    }
};

// The Call-ID a record names: the SOAP document's PrimaryCallID, or the
// template line's first field.
std::string named_call(std::string const& record)
{
    size_t const at = record.find("<PrimaryCallID>");
    if (at != std::string::npos)
        return record.substr(at + 15, record.find('<', at + 15) - at - 15);
    return record.substr(0, record.find('|'));
}

// `n` missed calls (see missed_call); the lines their records make, each
// the call, its direction and `padded`, what the template writes after them.
std::set<std::string> missed_calls(daemon_process const& d, int n, std::string const& padded)
{
    std::set<std::string> expected;
    phones p;
    EXPECT_TRUE(p.open(d)) << p.callee.error;
    for (int i = 0; i < n; i++) {
        std::string const call = missed_call(p.caller, p.callee);
        EXPECT_FALSE(call.empty()) << "call " << i;
        if (call.empty())
            break;
        expected.insert(call + "|I" + padded);
        expected.insert(call + "|O" + padded);
    }
    return expected;
}

// Three calls while an HTTP server and a TCP listener are down; then the
// daemon stops (or is killed once the spool holds the records) and starts
// again, and the two come back.
void listeners_that_were_down_get_every_record(bool killed)
{
    // The listeners' ports are held until they come: chosen free and let
    // go, one was taken by another program meanwhile.
    int http_held = -1, tcp_held = -1;
    int const http_port = test_support::tcp_listener::reserve(http_held);
    int const tcp_port = test_support::tcp_listener::reserve(tcp_held);
    ASSERT_GT(http_port, 0);
    ASSERT_GT(tcp_port, 0);
    daemon_process::options const o = options("http://127.0.0.1:" + std::to_string(http_port) +
        "/cdr cdr:127.0.0.1:" + std::to_string(tcp_port));
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    std::vector<std::string> calls;
    {
        phones p;
        ASSERT_TRUE(p.open(d)) << p.callee.error;
        for (int i = 0; i < 3; i++)
            calls.push_back(missed_call(p.caller, p.callee));
    }
    // The listeners are still away at the stop; the records wait on disk,
    // for the daemon's eyes only.
    if (killed) {
        // Six records for each listener, no line of the spool yet saying
        // one was done.
        ASSERT_TRUE(test_support::eventually([&] {
            std::string const spool = d.read_file("cdr_spool.txt");
            return std::count(spool.begin(), spool.end(), '\n') == 12 && spool.find("done") == std::string::npos;
        })) << d.read_file("cdr_spool.txt");
        d.stop();
    } else {
        ASSERT_TRUE(d.stop_in_order()) << d.output();
    }
    struct stat st {};
    ASSERT_EQ(stat((d.dir() + "/cdr_spool.txt").c_str(), &st), 0) << d.output();
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(d.start(o)) << d.error;
    test_support::tcp_listener http(true, http_port, test_support::tcp_listener::first_line, http_held),
        tcp(false, tcp_port, test_support::tcp_listener::first_line, tcp_held);
    ASSERT_EQ(http.port, http_port);
    ASSERT_EQ(tcp.port, tcp_port);
    for (auto const& [name, got] : {std::pair {"HTTP", http.wait_for(6, 30s)}, std::pair {"TCP", tcp.wait_for(6, 30s)}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.size(), 6u) << d.output();
        // Two legs of each call, the calls in the order they ended.
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(named_call(got[i]), calls[i / 2]) << i << ": " << got[i];
    }
    // Nothing waits any more: the spool goes.
    bool gone = false;
    for (auto const until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;) {
        gone = stat((d.dir() + "/cdr_spool.txt").c_str(), &st) != 0;
        if (!gone)
            poll(nullptr, 0, 50);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(http.wait_for(7, 500ms).size(), 6u) << "each record once";
}

TEST(CdrDelivery, ListenersThatWereDownGetEveryRecordWhenTheyComeBack)
{
    // An orderly stop writes what waits; a kill finds what was written as
    // the records came.
    for (bool const killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped in order");
        listeners_that_were_down_get_every_record(killed);
    }
}

// How often each record came.
std::map<std::string, int> tally(std::vector<std::string> const& got)
{
    std::map<std::string, int> n;
    for (std::string const& line : got)
        n[line]++;
    return n;
}

// The daemon's threads that deliver call records: the sender and one for
// each listener it serves (a thread started by the sender without a name
// of its own carries the sender's).
int record_threads(pid_t pid)
{
    int n = 0;
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string name;
        if (e->d_name[0] != '.' && std::getline(comm, name) && name.rfind("cdr-", 0) == 0)
            n++;
    }
    closedir(dir);
    return n;
}

// Bytes the daemon caused to be written to the disk so far.
long long disk_writes(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string name; io >> name;) {
        long long value = 0;
        io >> value;
        if (name == "write_bytes:")
            return value;
    }
    return -1;
}

// Lines of the text that name the address (its port not the start of a
// longer one).
int lines_naming(std::string const& text, std::string const& address)
{
    int n = 0;
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
        size_t const after = at + address.size();
        if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after]))) {
            n++;
            at = std::min(text.find('\n', at), text.size() - 1);
        }
    }
    return n;
}

// What the listener got once `n` different records came, or the time is
// over.
std::vector<std::string> until_each_came(
    test_support::tcp_listener& listener, size_t n, std::chrono::milliseconds within)
{
    std::vector<std::string> got;
    test_support::eventually(
        [&] {
            got = listener.wait_for(got.size() + 1, 1s);
            return tally(got).size() >= n;
        },
        within);
    return got;
}

// Three missed calls with a TCP listener that reads as `mode` says: it gets
// each record once, as a line of its own, the calls in order, the two legs
// of each after each other, well within a minute. A listener that resets
// the connection after reading may get a record a second time: never a
// third.
void lines_reach_the_listener(test_support::tcp_listener::lines mode, bool resets = false)
{
    test_support::tcp_listener listener(false, 0, mode);
    ASSERT_GT(listener.port, 0);
    daemon_process d;
    ASSERT_TRUE(d.start(options("cdr:127.0.0.1:" + std::to_string(listener.port)))) << d.error;
    phones p;
    ASSERT_TRUE(p.open(d)) << p.callee.error;
    std::vector<std::string> calls;
    for (int i = 0; i < 3; i++)
        calls.push_back(missed_call(p.caller, p.callee));
    // Well before a request's deadline of 60 s, and with margin for a
    // loaded machine.
    if (resets) {
        // Each record at least once, the first comings in order.
        std::vector<std::string> const got = until_each_came(listener, 6, 30s);
        std::vector<std::string> first;
        for (std::string const& line : got)
            if (std::find(first.begin(), first.end(), line) == first.end())
                first.push_back(line);
        ASSERT_EQ(first.size(), 6u) << d.output();
        for (size_t i = 0; i < first.size(); i++) {
            EXPECT_EQ(first[i].find("\r\n"), first[i].size() - 2) << "one line: " << first[i];
            EXPECT_EQ(named_call(first[i]), calls[i / 2]) << first[i];
        }
        for (auto const& [line, n] : tally(listener.wait_for(13, 3s)))
            EXPECT_LE(n, 2) << line;
        return;
    }
    auto const got = listener.wait_for(6, 30s);
    ASSERT_EQ(got.size(), 6u) << d.output();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].find("\r\n"), got[i].size() - 2) << "one line: " << got[i];
        EXPECT_EQ(named_call(got[i]), calls[i / 2]) << got[i];
    }
    EXPECT_EQ(listener.wait_for(7, 2s).size(), 6u) << "each record once";
}

// The usual collector: it takes one connection and reads it as a stream,
// and keeps it whatever the sender does; the lines follow on it.
TEST(CdrDelivery, ACollectorThatKeepsItsConnectionGetsEachLineAtOnce)
{
    lines_reach_the_listener(test_support::tcp_listener::stream);
}

// One that reads each line as it comes and closes once the sender ends the
// connection.
TEST(CdrDelivery, ACollectorThatReadsUntilTheSenderEndsGetsEachLineOnce)
{
    lines_reach_the_listener(test_support::tcp_listener::each_line);
}

TEST(CdrDelivery, AListenerThatClosesAfterEachLineGetsEachLineOnce)
{
    lines_reach_the_listener(test_support::tcp_listener::first_line);
}

// Slow to close after each line: no line goes on its connection meanwhile,
// to run together with the first or be lost in its close.
TEST(CdrDelivery, AListenerSlowToCloseAfterEachLineGetsEachLineOnce)
{
    lines_reach_the_listener(test_support::tcp_listener::slow_close);
}

// Its reset after reading cannot be told from a reset with the line unread:
// the line may come a second time, never a third.
TEST(CdrDelivery, AListenerThatResetsAfterReadingGetsEachLineAtMostTwice)
{
    lines_reach_the_listener(test_support::tcp_listener::reset_after_line, true);
}

// A listener that closes the connection with a later line unread (a close
// that came late, after the next line) has not taken that line: it comes
// again, first on a new connection, before the next one.
TEST(CdrDelivery, ALineTheListenerLeftUnreadComesAgain)
{
    lines_reach_the_listener(test_support::tcp_listener::drop_next, true);
}

// Collectors that end connections with a reset: one that reads all it gets
// and, idle for two seconds, resets (20 records); one that resets its first
// connection with the first line unread and reads every later one (6
// records). Each record reaches it at least once and at most twice; the
// first, once all came and it reset again, is done with by the sender (its
// listener's thread ends) rather than sent again and again.
TEST(CdrDelivery, CollectorsThatResetGetEachRecordAtLeastOnceAndAtMostTwice)
{
    struct reset_case {
        char const* what;
        test_support::tcp_listener::lines mode;
        int calls;
        bool thread_ends;
    };
    for (reset_case const& c : {reset_case {"reads all, resets when idle", test_support::tcp_listener::reset_when_idle,
                                    10, true},
             reset_case {"resets with the first line unread", test_support::tcp_listener::reset_first_unread, 3,
                 false}}) {
        SCOPED_TRACE(c.what);
        test_support::tcp_listener collector(false, 0, c.mode);
        ASSERT_GT(collector.port, 0);
        daemon_process d;
        ASSERT_TRUE(d.start(options("cdr:127.0.0.1:" + std::to_string(collector.port)))) << d.error;
        std::set<std::string> expected;
        {
            phones p;
            ASSERT_TRUE(p.open(d)) << p.callee.error;
            for (int i = 0; i < c.calls; i++) {
                std::string const call = missed_call(p.caller, p.callee);
                expected.insert(call + "|I\r\n");
                expected.insert(call + "|O\r\n");
            }
        }
        std::vector<std::string> got = until_each_came(collector, expected.size(), 40s);
        if (c.thread_ends) {
            EXPECT_TRUE(test_support::eventually([&] { return record_threads(d.pid()) == 1; }, 40s))
                << record_threads(d.pid()) << " threads";
            got = collector.wait_for(0, 0ms);
        }
        std::set<std::string> distinct;
        for (auto const& [line, n] : tally(got)) {
            distinct.insert(line);
            EXPECT_LE(n, 2) << line;
        }
        EXPECT_EQ(distinct, expected) << d.output().substr(0, 3000);
    }
}

// 1,500 records beside a collector that is down: the records waiting for it
// are kept on disk, and each new record costs the disk about its own size
// and the call's own writes (table rows, log), not a copy of all that wait.
// The live collector gets every record.
TEST(CdrDelivery, ADeadCollectorCostsTheDiskABoundedAmountPerRecord)
{
    int held = -1;
    int const dead = test_support::tcp_listener::reserve(held);
    ASSERT_GT(dead, 0);
    test_support::tcp_listener live(false, 0, test_support::tcp_listener::stream);
    ASSERT_GT(live.port, 0);
    daemon_process::options o =
        options("cdr:127.0.0.1:" + std::to_string(dead) + " cdr:127.0.0.1:" + std::to_string(live.port));
    // Lines of some 300 bytes, as a template with many fields makes them:
    // the talk time, 0, right-aligned in 300 columns.
    o.settings["cdr_format"] = "$(primary_call_id)|$o|$300d";
    std::string const padded = "|" + std::string(299, ' ') + "0\r\n";
    // The dead one keeps its records for the whole test.
    o.settings["cdr_retry_interval"] = "60000";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    phones p;
    ASSERT_TRUE(p.open(d)) << p.callee.error;
    long long const before = disk_writes(d.pid());
    ASSERT_GE(before, 0);
    std::set<std::string> expected;
    for (int i = 0; i < 750; i++) {
        std::string const call = missed_call(p.caller, p.callee);
        ASSERT_FALSE(call.empty()) << "call " << i;
        expected.insert(call + "|I" + padded);
        expected.insert(call + "|O" + padded);
    }
    auto const got = live.wait_for(1500, 30s);
    long long const written = disk_writes(d.pid()) - before;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << d.output().substr(0, 3000);
    // The 1000 records that wait are some 700 KB in the spool: written
    // again for each new record they cost hundreds of KB a record. A call's
    // own writes, its records' lines and ends included, stay within a few
    // pages a record.
    std::printf("1500 records with a dead collector: %lld bytes written, %lld a record\n", written, written / 1500);
    EXPECT_LT(written / 1500, 48 * 1024) << written << " bytes for 1500 records";
    // The dead one's queue held 1000 and refused the other 500 openly: the
    // status page counts them, and they are told in a line for the episode,
    // not a line for each record.
    std::string const cookie =
        test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    std::string page;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            page = test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", cookie)).body;
            return page.find("Waiting: 1000 Given up: 500") != std::string::npos;
        },
        20s))
        << page.substr(0, 3000);
    EXPECT_LE(lines_naming(d.output(), "127.0.0.1:" + std::to_string(dead)), 5) << d.output().substr(0, 3000);
    close(held);
}

// The records the spool holds as waiting, by number: a record's line adds
// it (a later line of the same number stands for it), a "done" line takes
// it away.
std::set<std::string> waiting_in_spool(std::string const& spool)
{
    std::set<std::string> waiting;
    for (size_t at = 0, end; (end = spool.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string const line = spool.substr(at, end - at);
        if (line.rfind("done ", 0) == 0)
            waiting.erase(line.substr(5));
        else
            waiting.insert(line.substr(0, line.find(' ')));
    }
    return waiting;
}

// A collector that took the daemon's connection and reads nothing on it:
// its listening socket has the smallest receive buffer, so that its window
// closes after a few lines while its system answers the sender's probes.
// The daemon sends it the records of 75 missed calls (150 lines, each
// `padded` after its call and direction).
struct stalled_collector {
    int held = -1, port = 0, stalled = -1;
    daemon_process d;
    daemon_process::options o;
    std::string const padded = "|" + std::string(299, ' ') + "0\r\n";
    std::set<std::string> expected;

    ~stalled_collector()
    {
        for (int fd : {stalled, held})
            if (fd >= 0)
                close(fd);
    }
    // Fatal failures end the calling test (HasFatalFailure).
    void start()
    {
        port = test_support::tcp_listener::reserve(held);
        ASSERT_GT(port, 0);
        int const smallest = 1;
        ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
        ASSERT_EQ(listen(held, 8), 0);
        o = options("cdr:127.0.0.1:" + std::to_string(port));
        o.settings["cdr_format"] = "$(primary_call_id)|$o|$300d";
        ASSERT_TRUE(d.start(o)) << d.error;
        expected = missed_calls(d, 75, padded);
        ASSERT_EQ(expected.size(), 150u);
        pollfd q {held, POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 10000), 1) << "the daemon did not connect\n" << d.output().substr(0, 3000);
        stalled = accept(held, nullptr, nullptr);
        ASSERT_GE(stalled, 0);
    }
    // A collector that reads each line, on the listening socket: it owns
    // the socket from here on.
    std::unique_ptr<test_support::tcp_listener> reading_collector()
    {
        auto c = std::make_unique<test_support::tcp_listener>(false, port, test_support::tcp_listener::each_line, held);
        held = -1;
        return c;
    }
    // Every record came to the collector, and none more than twice.
    void each_came_at_most_twice(test_support::tcp_listener& collector, std::chrono::milliseconds within)
    {
        auto const came = tally(until_each_came(collector, expected.size(), within));
        int missing = 0;
        for (std::string const& line : expected)
            missing += came.count(line) == 0 ? 1 : 0;
        EXPECT_EQ(missing, 0) << "of " << expected.size() << " records\n" << d.output().substr(0, 3000);
        for (auto const& [line, n] : came) {
            EXPECT_EQ(expected.count(line), 1u) << line;
            EXPECT_LE(n, 2) << line;
        }
    }
};

// While the collector reads nothing, the 150 records wait in the spool all
// the same, so that a kill loses none. A collector that reads, there at the
// next start, gets each of them, none more than twice.
TEST(CdrDelivery, RecordsForACollectorThatReadsNothingSurviveAKill)
{
    stalled_collector c;
    c.start();
    if (HasFatalFailure())
        return;
    // Every record waits in the spool, a few of them (those the collector's
    // system took before its window closed) as having gone once.
    std::string spool;
    auto gone_once = [&] {
        int n = 0;
        for (size_t at = spool.find(" 1\n"); at != std::string::npos; at = spool.find(" 1\n", at + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(test_support::eventually([&] {
        spool = c.d.read_file("cdr_spool.txt");
        return waiting_in_spool(spool).size() == c.expected.size() && gone_once() >= 2;
    })) << waiting_in_spool(spool).size() << " of " << c.expected.size() << " records in the spool, " << gone_once()
        << " of them as having gone once";
    c.d.stop();
    close(c.stalled);
    c.stalled = -1;

    auto const collector = c.reading_collector();
    ASSERT_EQ(collector->port, c.port);
    ASSERT_TRUE(c.d.start(c.o)) << c.d.error;
    c.each_came_at_most_twice(*collector, 60s);
}

// A collector whose system answers but takes no byte: within a minute with
// lines unacknowledged the sender ends that connection as a lost host's (the
// system's user timeout for unacknowledged data where it counts a closed
// window too, as here, else the sender's own 60 s) and connects anew, and a
// collector that reads there gets every record, none more than twice. A
// suite of its own, so that its wait runs beside the others.
TEST(CdrDeliveryStall, ACollectorThatTakesNothingIsConnectedAnew)
{
    stalled_collector c;
    c.start();
    if (HasFatalFailure())
        return;
    // The reading collector takes the next connection; the stalled one
    // stays open and unread.
    auto const collector = c.reading_collector();
    ASSERT_EQ(collector->port, c.port);
    c.each_came_at_most_twice(*collector, 90s);
    // The sender let the stalled connection go: after the bytes its window
    // took, it ends.
    char buffer[4096];
    ssize_t got = 0;
    test_support::eventually([&] {
        pollfd p {c.stalled, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            return false;
        got = recv(c.stalled, buffer, sizeof buffer, 0);
        return got <= 0;
    });
    EXPECT_LE(got, 0) << "the stalled connection is still open";
}

// A collector removed from the settings: its listener's thread ends and the
// records that waited for it are given up (the status page counts them), at
// once and across a restart alike.
TEST(CdrDelivery, ARemovedCollectorsThreadEndsAndItsRecordsAreGivenUp)
{
    int held = -1;
    int const dead = test_support::tcp_listener::reserve(held);
    ASSERT_GT(dead, 0);
    daemon_process::options o = options("");
    o.settings["soap_cdr_adr"] = "cdr:127.0.0.1:" + std::to_string(dead);
    o.settings["cdr_retry_interval"] = "1000";
    auto status = [](daemon_process const& d) {
        std::string const cookie =
            test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        return test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", cookie)).body;
    };
    for (bool const restart : {false, true}) {
        SCOPED_TRACE(restart ? "across a restart" : "at once");
        daemon_process d;
        ASSERT_TRUE(d.start(o)) << d.error;
        {
            phones p;
            ASSERT_TRUE(p.open(d)) << p.callee.error;
            missed_call(p.caller, p.callee);
        }
        // The sender and the dead collector's own thread.
        ASSERT_TRUE(test_support::eventually([&] { return record_threads(d.pid()) == 2; }, 20s))
            << record_threads(d.pid());
        if (restart) {
            ASSERT_TRUE(d.stop_in_order()) << d.output();
            daemon_process::options again = o;
            again.settings["soap_cdr_adr"] = "";
            ASSERT_TRUE(d.start(again)) << d.error;
        } else {
            std::string const cookie =
                test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
            test_support::http_ask(d.http_port,
                test_support::http_post_form("/reg_settings.htm", cookie, {{"save", "Save"}, {"soap_cdr_adr", ""}}));
        }
        EXPECT_TRUE(test_support::eventually([&] { return record_threads(d.pid()) == 1; }, 30s))
            << record_threads(d.pid()) << " threads";
        std::string page;
        EXPECT_TRUE(test_support::eventually(
            [&] {
                page = status(d);
                return page.find("Waiting: 0 Given up: 2") != std::string::npos;
            },
            20s))
            << page.substr(0, 3000);
    }
    close(held);
}

// A listener that takes connections and never answers holds back no other:
// the line listener beside it gets its records at once.
TEST(CdrDelivery, ASilentListenerHoldsBackNoOther)
{
    int const silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 64), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    test_support::tcp_listener listener(false);
    ASSERT_GT(listener.port, 0);
    daemon_process d;
    ASSERT_TRUE(d.start(options("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cdr cdr:127.0.0.1:" +
        std::to_string(listener.port))))
        << d.error;
    {
        phones p;
        ASSERT_TRUE(p.open(d)) << p.callee.error;
        for (int i = 0; i < 3; i++)
            missed_call(p.caller, p.callee);
    }
    EXPECT_EQ(listener.wait_for(6, 20s).size(), 6u) << d.output();
    close(silent);
}

// Sixty collectors that are down, each of them keeping its records for its
// retries, beside one that is up: the live one gets every record of 25
// calls, at once; the dead ones' records take no room of its own.
TEST(CdrDelivery, DeadCollectorsCostALiveOneNoRecord)
{
    std::vector<int> held(60, -1);
    std::string destinations;
    for (int& h : held) {
        int const port = test_support::tcp_listener::reserve(h);
        ASSERT_GT(port, 0);
        destinations += "cdr:127.0.0.1:" + std::to_string(port) + " ";
    }
    test_support::tcp_listener live(false, 0, test_support::tcp_listener::each_line);
    ASSERT_GT(live.port, 0);
    daemon_process d;
    ASSERT_TRUE(d.start(options(destinations + "cdr:127.0.0.1:" + std::to_string(live.port)))) << d.error;
    std::vector<std::string> calls;
    {
        phones p;
        ASSERT_TRUE(p.open(d)) << p.callee.error;
        for (int i = 0; i < 25; i++)
            calls.push_back(missed_call(p.caller, p.callee));
    }
    auto const got = live.wait_for(50, 30s);
    ASSERT_EQ(got.size(), 50u) << d.output().substr(0, 3000);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(named_call(got[i]), calls[i / 2]) << got[i];
    EXPECT_EQ(live.wait_for(51, 1s).size(), 50u) << "each record once";
    for (int h : held)
        close(h);
}

// A busy exchange: 1500 calls, two records each, made at up to 100 calls a
// second, to a collector that keeps its connection. Every record comes,
// once, and soon after the last call.
TEST(CdrDelivery, AKeepingCollectorTakesRecordsAsFastAsTheyAreMade)
{
    test_support::tcp_listener listener(false, 0, test_support::tcp_listener::stream);
    ASSERT_GT(listener.port, 0);
    daemon_process d;
    ASSERT_TRUE(d.start(options("cdr:127.0.0.1:" + std::to_string(listener.port)))) << d.error;
    phones p;
    ASSERT_TRUE(p.open(d)) << p.callee.error;
    std::set<std::string> expected;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1500; i++) {
        std::this_thread::sleep_until(start + i * 10ms);
        std::string const call = missed_call(p.caller, p.callee);
        ASSERT_FALSE(call.empty()) << "call " << i;
        expected.insert(call + "|I\r\n");
        expected.insert(call + "|O\r\n");
    }
    auto const made = std::chrono::steady_clock::now() - start;
    auto const got = listener.wait_for(3000, 20s);
    auto const all = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), 3000u) << "made in " << std::chrono::duration_cast<std::chrono::milliseconds>(made).count()
                                 << " ms\n" << d.output().substr(0, 3000);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(listener.wait_for(3001, 1s).size(), 3000u) << "each record once";
    std::printf("3000 records made in %lld ms, all taken in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(made).count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all).count()));
}

// A collector that reads one line, lets ten more come and closes with them
// unread, well after they were acknowledged: its system's reset says they
// may not have been read, and they come again on the next connection.
TEST(CdrDelivery, LinesACollectorClosedUnreadComeAgain)
{
    int held = -1;
    int const port = test_support::tcp_listener::reserve(held);
    ASSERT_GT(port, 0);
    daemon_process d;
    ASSERT_TRUE(d.start(options("cdr:127.0.0.1:" + std::to_string(port)))) << d.error;
    std::set<std::string> expected;
    {
        phones p;
        ASSERT_TRUE(p.open(d)) << p.callee.error;
        for (int i = 0; i < 6; i++) {
            std::string const call = missed_call(p.caller, p.callee);
            expected.insert(call + "|I\r\n");
            expected.insert(call + "|O\r\n");
        }
    }
    // The twelve records wait while the collector is down, then come
    // together.
    test_support::tcp_listener collector(false, port, test_support::tcp_listener::leaves_ten_unread, held);
    ASSERT_EQ(collector.port, port);
    std::set<std::string> got;
    for (auto const until = std::chrono::steady_clock::now() + 30s;
         got != expected && std::chrono::steady_clock::now() < until;) {
        auto const lines = collector.wait_for(got.size() + 1, 1s);
        got = std::set<std::string>(lines.begin(), lines.end());
    }
    EXPECT_EQ(got, expected) << d.output().substr(0, 3000);
}

// A collector whose system takes more lines than the sender keeps at
// hand on one connection (lines of some 4,000 bytes, 400 of them, made
// while it is connected), which reads none of them and resets the
// connection: no line is lost with it. Every record comes, none more than
// twice.
TEST(CdrDelivery, LinesACollectorHeldUnreadBeyondWhatIsKeptAtHandAllComeAgain)
{
    test_support::tcp_listener collector(false, 0, test_support::tcp_listener::holds_unread_then_resets);
    ASSERT_GT(collector.port, 0);
    daemon_process::options o = options("cdr:127.0.0.1:" + std::to_string(collector.port));
    o.settings["cdr_format"] = "$(primary_call_id)|$o|$1000d|$1000d|$1000d|$1000d";
    std::string const column = "|" + std::string(999, ' ') + "0";
    std::string const padded = column + column + column + column + "\r\n";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    std::set<std::string> const expected = missed_calls(d, 200, padded);
    ASSERT_EQ(expected.size(), 400u);
    std::vector<std::string> const got = until_each_came(collector, expected.size(), 120s);
    auto const came = tally(got);
    int twice = 0, more = 0, missing = 0;
    for (auto const& [line, n] : came) {
        twice += n == 2 ? 1 : 0;
        more += n > 2 ? 1 : 0;
        EXPECT_EQ(expected.count(line), 1u) << line;
    }
    for (std::string const& line : expected)
        missing += came.count(line) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0) << "of " << expected.size() << " records; " << twice << " came twice\n"
                          << d.output().substr(0, 3000);
    EXPECT_EQ(more, 0) << "records that came more than twice";
}

// One missed call, its two records tried again at once after each
// failure (the interval being 1 ms): the status page comes to show both
// given up and nothing waiting.
void both_records_given_up(daemon_process::options o)
{
    o.settings["cdr_retry_interval"] = "1";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    {
        phones p;
        ASSERT_TRUE(p.open(d)) << p.callee.error;
        missed_call(p.caller, p.callee);
    }
    std::string page;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::string const cookie =
                test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
            page = test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", cookie)).body;
            return page.find("Waiting: 0 Given up: 2") != std::string::npos;
        },
        40s))
        << page.substr(0, 3000);
}

// HTTP(S) listeners that take a record's POST and give no answer to act on
// (a close without an answer, an answer cut short): the document may have
// been taken, so it goes a second time and no third; then it is given up
// and counted. A listener that refuses with a status said it did not take
// the document: it gets it again at each try, up to the limit.
TEST(CdrDelivery, AnHttpListenerThatGivesNoAnswerGetsEachDocumentAtMostTwice)
{
    struct http_case {
        char const* what;
        char const* answer;
        int sends; // of each document
    };
    for (http_case const& c : {http_case {"closes without an answer", "", 2},
             http_case {"answer cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 2},
             http_case {"refuses", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", 20}}) {
        SCOPED_TRACE(c.what);
        test_support::tcp_listener listener(true);
        ASSERT_GT(listener.port, 0);
        std::string const answer = c.answer;
        listener.answer_with([answer](std::string const&) { return answer; });
        both_records_given_up(options("http://127.0.0.1:" + std::to_string(listener.port) + "/cdr"));
        // Each request whole: the two legs' documents, each sent as often
        // as the case says.
        auto const requests = tally(listener.wait_for(2 * c.sends + 1, 1s));
        EXPECT_EQ(requests.size(), 2u);
        for (auto const& [request, n] : requests)
            EXPECT_EQ(n, c.sends) << request.substr(0, 200);
    }
}

// A listener that is never there: each record is tried a bounded number of
// times (here quickly, the interval being 1 ms) and then given up; the
// status page counts it, and nothing waits any more.
TEST(CdrDelivery, ARecordThatCannotGoIsGivenUpAndCounted)
{
    int held = -1;
    int const port = test_support::tcp_listener::reserve(held);
    ASSERT_GT(port, 0);
    both_records_given_up(options("cdr:127.0.0.1:" + std::to_string(port)));
    close(held);
}

} // namespace
