// Peers that send slowly, each from a host of its own: TLS handshakes and
// request bodies that come a byte a second, with the daemon's own pacing,
// thread count and deadlines. Whoever else comes meanwhile is served at
// once; and logins sent together from one host are checked no more often
// than the black list allows failures.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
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

using slow_clock = std::chrono::steady_clock;

// Under a sanitizer (the worst seen on a loaded machine 1.7 s and 3.5 s)
// the bounds are wider, still below what the slow peers cost before this was
// mended (6 to 23 s).
using test_support::sanitizer_slowdown;

std::string host_address(int n) { return "127.0.0." + std::to_string(n); }

// Peers from 127.0.0.<first> on, each of which sends its text one byte a
// second after a first piece; the bytes go out while the test runs and
// stop when the object goes.
class drippers {
public:
    drippers(int port, int count, int first, std::string const& head, std::string const& rest)
    {
        for (int i = 0; i < count; i++) {
            auto c = std::make_unique<tcp_client>();
            c->source = host_address(first + i);
            if (c->connect(port, 3000ms) && c->send(head))
                connected++;
            peers.push_back(std::move(c));
        }
        text = rest;
        worker = std::thread([this] { run(); });
    }
    ~drippers()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }
    drippers(drippers const&) = delete;
    drippers& operator=(drippers const&) = delete;

    int connected = 0;
    std::atomic<int> sent_rounds {0};

    // Waits until every peer has sent `rounds` bytes after its first piece:
    // the peers are under way, past their first burst. False at the
    // deadline.
    bool under_way(int rounds, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(lock);
        return sent.wait_for(hold, timeout, [&] { return sent_rounds >= rounds; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (size_t at = 0; at < text.size(); at++) {
            // The peer's own pace, not a wait for the daemon.
            if (wake.wait_for(hold, 1s, [this] { return stopping; }))
                return;
            for (auto& c : peers)
                if (c->is_open())
                    c->send(text.substr(at, 1));
            sent_rounds++;
            sent.notify_all();
        }
    }

    std::vector<std::unique_ptr<tcp_client>> peers;
    std::string text;
    std::mutex lock;
    std::condition_variable wake, sent;
    bool stopping = false;
    std::thread worker;
};

class SlowPeers : public ::testing::Test {
protected:
    daemon_process d;
    std::string admin_cookie;

    void start(std::map<std::string, std::string> const& settings)
    {
        daemon_process::options o;
        // The daemon's own pacing of accepted connections (5 a second) and
        // its own deadlines: the setting the slow peers meet in the field.
        o.settings["http_rate"] = "5";
        o.settings["web_redirect_pause"] = "0";
        for (auto const& [name, value] : settings)
            o.settings[name] = value;
        ASSERT_TRUE(d.start(o)) << d.error;
        admin_cookie = test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin_cookie, "-");
    }

    // Seconds one request of its own connection takes, from `source`, or
    // a large number when it is not answered `status`.
    double timed(std::string const& request, std::string const& source, std::string const& status)
    {
        slow_clock::time_point const t = slow_clock::now();
        http_answer const a = http_ask(d.http_port, request, 30000ms, false, source);
        double const took = std::chrono::duration<double>(slow_clock::now() - t).count();
        EXPECT_EQ(a.status, status) << request.substr(0, request.find('\r'));
        return a.status == status ? took : 1e9;
    }

    // curl's own total time of one HTTPS request, from `source`.
    double https_time(std::string const& source)
    {
        child_result const curl = run_child(find_program("curl"),
            {"-k", "-s", "-S", "--interface", source, "--max-time", "30", "-o", "/dev/null", "-w",
                "%{http_code} %{time_total}", "https://127.0.0.1:" + std::to_string(d.https_port) + "/robots.txt"},
            "/", 40s);
        EXPECT_TRUE(curl.exited && curl.exit_code == 0) << curl.err;
        EXPECT_EQ(curl.out.substr(0, 4), "200 ") << curl.out;
        return curl.out.substr(0, 4) == "200 " ? std::stod(curl.out.substr(4)) : 1e9;
    }
};

// The start of a ClientHello record: a handshake record of 512 bytes, of
// which the peers send one byte a second.
std::string const hello_head("\x16\x03\x01\x02\x00", 5);

TEST_F(SlowPeers, HandshakesThatTrickleHoldNoNewHttpsClient)
{
    REQUIRE_TOOL("curl");
    start({});
    drippers slow(d.https_port, 60, 2, hello_head.substr(0, 1), hello_head.substr(1) + std::string(200, '\x01'));
    EXPECT_EQ(slow.connected, 60);
    ASSERT_TRUE(slow.under_way(1, 10s));
    // Twice, as the handshakes go on: each new client is served as on an
    // idle server (some tens of milliseconds), with room for a loaded one.
    for (int client = 0; client < 2; client++) {
        double const took = https_time(host_address(62 + client));
        EXPECT_LT(took, 0.5 * sanitizer_slowdown) << "client " << client << " after " << slow.sent_rounds << " bytes of each handshake";
    }
}

TEST_F(SlowPeers, BodiesThatTrickleHoldNoPage)
{
    start({});
    std::string const head = "POST /login.htm HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 100\r\n\r\nl";
    drippers slow(d.http_port, 100, 2, head, std::string(99, 'o'));
    // Every host got its connection: one each is no reason to refuse.
    EXPECT_EQ(slow.connected, 100);
    ASSERT_TRUE(slow.under_way(1, 10s));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // A browser's first visit: a session and the way to the login page.
        std::string const visitor = host_address(102 + round);
        slow_clock::time_point const t = slow_clock::now();
        http_answer const first = http_ask(d.http_port, http_get("/"), 30000ms, false, visitor);
        EXPECT_EQ(first.status, "HTTP/1.1 302 Moved Temporarily");
        EXPECT_LT(std::chrono::duration<double>(slow_clock::now() - t).count(), sanitizer_slowdown);
        EXPECT_LT(timed(http_get("/login.htm", first.cookie()), visitor, "HTTP/1.1 200 Ok"), sanitizer_slowdown);
        EXPECT_LT(timed(http_get("/reg_status.htm", admin_cookie), "127.0.0.1", "HTTP/1.1 200 Ok"), sanitizer_slowdown);
    }
}

// Sixteen logins sent together on sixteen connections from one host, the
// right password among them: at most blacklist_attempts of the wrong ones
// are checked (answered with the login page again); the others are refused
// unchecked. The right one logs in only when it is checked before the limit
// is reached, and a login forgets the failures of its account counted
// before it (fewer than the limit, or it would have been refused): the
// wrong ones read after it may spend the limit again. A failure counts
// before the next attempt of its host is checked, so with the limit of
// failures reached no attempt logs in, whatever its password: the right
// password sent afterwards is refused.
TEST_F(SlowPeers, LoginsSentTogetherAreCheckedNoMoreThanTheLimit)
{
    // Room for the sixteen and the visits that fetched their sessions.
    // No pacing either: all sixteen are read at once.
    start({{"web_failure_pause", "200"}, {"web_source_connections", "64"}, {"http_rate", "0"}});
    std::string const password = test_support::initial_admin_password(d);
    int const limit = 4; // blacklist_attempts, the daemon's own
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::string const source = host_address(2 + round);
        int const right = round * 5; // 0, 5, 10, 15
        std::vector<std::unique_ptr<tcp_client>> peers;
        std::vector<std::string> requests;
        for (int i = 0; i < 16; i++) {
            http_answer const first = http_ask(d.http_port, http_get("/"), 15000ms, false, source);
            std::string const anonymous = first.cookie();
            ASSERT_NE(anonymous, "-") << i << ": " << first.status;
            requests.push_back(
                test_support::http_login(anonymous, "admin", i == right ? password : "wrong-" + std::to_string(i), "system"));
            auto c = std::make_unique<tcp_client>();
            c->source = source;
            ASSERT_TRUE(c->connect(d.http_port));
            peers.push_back(std::move(c));
        }
        for (int i = 0; i < 16; i++)
            peers[i]->send(requests[i]);
        int checked = 0, logged_in = 0;
        for (int i = 0; i < 16; i++) {
            std::string const status = answer_status(*peers[i], 15000ms);
            if (status == "HTTP/1.1 200 Ok" || status == "HTTP/1.1 302 Moved Temporarily")
                checked++;
            if (status == "HTTP/1.1 302 Moved Temporarily")
                logged_in++;
            else
                EXPECT_TRUE(status.empty() || status == "HTTP/1.1 200 Ok" || status.find(" 403 ") != std::string::npos)
                    << i << ": " << status;
        }
        int const failed = checked - logged_in;
        EXPECT_LE(logged_in, 1);
        // Those a login forgot: at most one short of the limit.
        int const forgotten = logged_in > 0 ? limit - 1 : 0;
        EXPECT_LE(failed, limit + forgotten) << logged_in << " logged in";
        // Only when the failures after any login surely reach the limit.
        if (failed - forgotten < limit)
            continue;
        // The limit is reached: the right password no longer logs in from
        // this host, whether its connection is taken or not.
        http_answer const again = http_ask(d.http_port, http_get("/"), 15000ms, false, source);
        if (again.cookie() == "-")
            continue;
        tcp_client late;
        late.source = source;
        if (!late.connect(d.http_port))
            continue;
        late.send(test_support::http_login(again.cookie(), "admin", password, "system"));
        EXPECT_NE(answer_status(late, 15000ms), "HTTP/1.1 302 Moved Temporarily");
    }
}

TEST_F(SlowPeers, UploadsBeyondTheLimitAreAnswered413)
{
    REQUIRE_TOOL("curl");
    // The administrator's own limit below the upload.
    start({{"max_tcp_length", "8388608"}});
    std::string const file = d.dir() + "/upload.bin";
    std::ofstream(file, std::ios::binary) << std::string(11 << 20, 'u');
    struct row {
        char const* what;
        std::string cookie, source;
    } const rows[] = {
        {"without a session", "", "127.0.0.2"},
        {"of the administrator, beyond max_tcp_length", admin_cookie, "127.0.0.1"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"-s", "-S", "--interface", r.source, "--max-time", "30", "-o", "/dev/null",
            "-w", "%{http_code}", "--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"};
        if (!r.cookie.empty())
            args.insert(args.end(), {"-H", "Cookie: session=" + r.cookie});
        args.push_back("http://127.0.0.1:" + std::to_string(d.http_port) + "/upload.htm");
        child_result const curl = run_child(find_program("curl"), args, "/", 40s);
        EXPECT_EQ(curl.out, "413") << curl.err;
    }
    // The server goes on serving.
    EXPECT_EQ(http_ask(d.http_port, http_get("/robots.txt"), 15000ms, false, "127.0.0.2").status, "HTTP/1.1 200 Ok");
}

} // namespace
