// The web server of the running daemon over loopback: plain sockets for
// what a browser cannot show (pipelining, limits, CSTA frames), curl for
// HTTP and HTTPS as a browser speaks them.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "web/http.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::tcp_client;

namespace {

// One answer's header lines and body, read from the front of a stream.
struct web_answer {
    std::string status, head, body;
    std::string header(std::string const& name) const
    {
        size_t const a = head.find("\r\n" + name + ": ");
        if (a == std::string::npos)
            return "-";
        size_t const b = head.find("\r\n", a + 2);
        return head.substr(a + name.size() + 4, b - a - name.size() - 4);
    }
};

// Cuts the first answer off `stream`, reading more from c as needed; its
// body is Content-Length bytes (none without one).
bool next_answer(tcp_client& c, web_answer& out, std::chrono::milliseconds timeout = 10s)
{
    size_t end;
    while ((end = c.received.find("\r\n\r\n")) == std::string::npos)
        if (!c.read_at_least(c.received.size() + 1, timeout))
            return false;
    out.head = c.received.substr(0, end + 2);
    out.status = out.head.substr(0, out.head.find("\r\n"));
    std::string const length = out.header("Content-Length");
    size_t const n = length == "-" ? 0 : std::stoul(length);
    if (!c.read_at_least(end + 4 + n, timeout))
        return false;
    out.body = c.received.substr(end + 4, n);
    c.received.erase(0, end + 4 + n);
    return true;
}

class WebServer : public ::testing::Test {
protected:
    daemon_process d;
    std::string const gif = std::string("GIF89a\x01\x00\x01\x00", 10) + std::string(300, '\x7f');
    void SetUp() override
    {
        ASSERT_TRUE(d.start()) << d.error;
        // A file below the web root, as an installation adds its own.
        ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((d.dir() + "/html/img").c_str(), 0700), 0);
        std::ofstream(d.dir() + "/html/img/alert.gif", std::ios::binary) << gif;
    }
};

TEST_F(WebServer, StoredFilesKeepAliveRevalidateAndPipeline)
{
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    ASSERT_TRUE(c.send("GET /img/alert.gif HTTP/1.1\r\nHost: x\r\n\r\n"));
    web_answer first;
    ASSERT_TRUE(next_answer(c, first)) << c.received;
    EXPECT_EQ(first.status, "HTTP/1.1 200 Ok");
    for (char const* h : {"Date", "Server", "Keep-Alive", "Last-Modified"})
        EXPECT_NE(first.header(h), "-") << h << "\n" << first.head;
    EXPECT_EQ(first.body, gif);

    // On the same connection: a matching If-Modified-Since, a missing file
    // and the file again, written in one piece.
    ASSERT_TRUE(c.send("GET /img/alert.gif HTTP/1.1\r\nIf-Modified-Since: " + first.header("Last-Modified") +
        "\r\n\r\nGET /img/<b>x</b>.gif HTTP/1.1\r\n\r\nGET /img/alert.gif HTTP/1.1\r\n\r\n"));
    web_answer revalidated, missing, again;
    ASSERT_TRUE(next_answer(c, revalidated)) << c.received;
    ASSERT_TRUE(next_answer(c, missing)) << c.received;
    ASSERT_TRUE(next_answer(c, again)) << c.received;
    EXPECT_EQ(revalidated.status, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(revalidated.body, "");
    EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found");
    EXPECT_NE(missing.body.find("File img/&#60;b&#62;x&#60;/b&#62;.gif not found"), std::string::npos) << missing.body;
    EXPECT_EQ(again.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(again.body, first.body);
    EXPECT_TRUE(c.quiet_for(300ms)); // kept open, nothing more
}

// The threads of the daemon, as the kernel counts them.
int daemon_threads(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// Many browsers at once, some keeping their connections and some opening one
// per request: every request is answered whole on its own connection (a
// wake-up meant for an ended connection never reaches a new one in its
// place), no kept connection is closed, and the connection threads stay
// within two for each CPU (at least four), however many connections are
// busy at once: more would only queue for the lock.
TEST_F(WebServer, BusyBrowsersAreAnsweredWholeByAFewThreads)
{
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    int const pool = CPU_COUNT(&cpus) > 2 ? 2 * CPU_COUNT(&cpus) : 4;
    // Started, and no web connection yet: no connection thread runs.
    int const base = daemon_threads(d.pid());

    int const kept = 3 * pool + 8, churning = 8;
    int const kept_requests = 60, churned_requests = 20;
    std::atomic<int> answered {0}, wrong {0};
    std::atomic<int> running {kept + churning};
    std::vector<std::string> failures(size_t(kept + churning));
    std::vector<std::thread> browsers;
    std::string const request = "GET /img/alert.gif HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kept; i++)
        browsers.emplace_back([&, i] {
            tcp_client c;
            if (!c.connect_from("127.0.0." + std::to_string(2 + i), d.http_port)) {
                failures[size_t(i)] = "no connection";
            } else {
                for (int k = 0; k < kept_requests; k++) {
                    web_answer a;
                    if (!c.send(request) || !next_answer(c, a)) {
                        failures[size_t(i)] = "request " + std::to_string(k) + " not answered: " + c.received;
                        break;
                    }
                    (a.status == "HTTP/1.1 200 Ok" && a.body == gif ? answered : wrong)++;
                }
                if (failures[size_t(i)].empty() && !c.quiet_for(0ms))
                    failures[size_t(i)] = "closed";
            }
            running--;
        });
    for (int i = 0; i < churning; i++)
        browsers.emplace_back([&, i] {
            for (int k = 0; k < churned_requests; k++) {
                tcp_client c;
                web_answer a;
                if (!c.connect_from("127.0.1." + std::to_string(2 + i), d.http_port) ||
                    !c.send("GET /img/alert.gif HTTP/1.1\r\nConnection: close\r\n\r\n") || !next_answer(c, a)) {
                    failures[size_t(kept + i)] = "request " + std::to_string(k) + " not answered: " + c.received;
                    break;
                }
                (a.status == "HTTP/1.1 200 Ok" && a.body == gif ? answered : wrong)++;
            }
            running--;
        });
    int most = base;
    for (auto const until = std::chrono::steady_clock::now() + 120s;
         running > 0 && std::chrono::steady_clock::now() < until;) {
        most = std::max(most, daemon_threads(d.pid()));
        std::this_thread::sleep_for(2ms);
    }
    for (std::thread& t : browsers)
        t.join();
    for (size_t i = 0; i < failures.size(); i++)
        EXPECT_EQ(failures[i], "") << "browser " << i;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(answered, kept * kept_requests + churning * churned_requests);
    EXPECT_LE(most - base, pool) << "threads at most " << most << ", before " << base;
}

TEST_F(WebServer, RobotsTxtIsAPageOfTheStore)
{
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    ASSERT_TRUE(c.send("GET /robots.txt HTTP/1.1\r\n\r\n"));
    web_answer a;
    ASSERT_TRUE(next_answer(c, a)) << c.received;
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
    EXPECT_NE(a.header("Date"), "-");
    EXPECT_NE(a.header("Server"), "-");
    EXPECT_FALSE(a.body.empty());
    // A page: never cached, so no stamp to revalidate.
    EXPECT_EQ(a.header("Last-Modified"), "-");
}

// The web attendant console's libraries come whole from the packed Debian
// files, on one connection, without a session and past the template engine.
TEST_F(WebServer, BrowserLibrariesAreServedAsPacked)
{
    struct {
        char const* path;
        char const* debian;
    } const cases[] = {
        {"/wac/js/library/jquery.js", "/usr/share/javascript/jquery/jquery.min.js"},
        {"/wac/js/library/prototype.js", "/usr/share/javascript/prototype/prototype.js"},
    };
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    for (auto const& k : cases) {
        std::ifstream in(k.debian, std::ios::binary);
        std::string const expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(expected.empty()) << k.debian;
        ASSERT_TRUE(c.send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        web_answer a;
        ASSERT_TRUE(next_answer(c, a, 20s)) << k.path;
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << k.path;
        EXPECT_TRUE(a.body == expected) << k.path << ": " << a.body.size() << " bytes, not " << expected.size();
    }
}

TEST_F(WebServer, HttpTenClosesAfterTheReply)
{
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    ASSERT_TRUE(c.send("GET /img/alert.gif HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.read_until_closed(10s));
    EXPECT_EQ(c.received.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << c.received.substr(0, 200);
}

TEST_F(WebServer, ABodyOverTheLimitIsAnswered413AndClosesTheConnection)
{
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    std::string const head = "POST /upload HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    std::string const chunk(65536, 'x');
    bool closed = false;
    for (size_t sent = head.size(); sent < 1200000 && !closed; sent += chunk.size())
        closed = !c.send(chunk);
    EXPECT_TRUE(c.read_until_closed(10s));
    // Refused once its header announced it, and the rest dropped unread.
    EXPECT_EQ(c.received.substr(0, c.received.find("\r\n")), "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(c.received.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(WebServer, ACstaFrameWrittenInTwoHalvesIsAnsweredOnce)
{
    tcp_client c;
    ASSERT_TRUE(c.connect(d.http_port));
    std::string const xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetCSTAFeatures xmlns=\"x\"></GetCSTAFeatures>";
    str const f = csta_frame(str("0815"), str(xml.c_str()));
    std::string const frame(f.cbuffer(), size_t(f.length()));
    ASSERT_TRUE(c.send(frame.substr(0, 30)));
    EXPECT_TRUE(c.quiet_for(300ms)); // half a frame is no request
    ASSERT_TRUE(c.send(frame.substr(30)));
    ASSERT_TRUE(c.read_at_least(8, 10s));
    size_t const length = size_t(uint8_t(c.received[2])) << 8 | uint8_t(c.received[3]);
    ASSERT_TRUE(c.read_at_least(length, 10s));
    EXPECT_EQ(c.received.substr(4, 4), "0815");
    // No application session on the connection: refused, but answered.
    EXPECT_NE(c.received.find("<operation>invalidSessionID</operation>"), std::string::npos) << c.received;
    EXPECT_EQ(c.received.size(), length); // one answer for one frame
    EXPECT_TRUE(c.quiet_for(300ms));
}

TEST_F(WebServer, CurlOverHttpAndHttps)
{
    REQUIRE_TOOL("curl");
    std::string const curl = find_program("curl");
    struct row {
        std::string url, expected;
    };
    row const rows[] = {
        {"http://127.0.0.1:" + std::to_string(d.http_port) + "/img/alert.gif", "200 image/gif"},
        {"https://127.0.0.1:" + std::to_string(d.https_port) + "/img/alert.gif", "200 image/gif"},
        {"https://127.0.0.1:" + std::to_string(d.https_port) + "/robots.txt", "200 text/plain"},
        {"http://127.0.0.1:" + std::to_string(d.http_port) + "/img/none.gif", "404 text/html"},
    };
    for (row const& r : rows) {
        // Twice over one connection: keep-alive through TLS as well.
        child_result const c = run_child(curl,
            {"-k", "-s", "-S", "--max-time", "15", "-o", "/dev/null", "-o", "/dev/null", "-w",
                "%{http_code} %{content_type} %{num_connects}\\n", r.url, r.url},
            "/", 20s);
        ASSERT_TRUE(c.exited && c.exit_code == 0) << c.err;
        EXPECT_EQ(c.out, r.expected + " 1\n" + r.expected + " 0\n") << r.url;
    }
}

TEST_F(WebServer, LargeTftpFilesAreStreamedAndTheConnectionGoesOn)
{
    REQUIRE_TOOL("curl");
    std::string const curl = find_program("curl");
    // The files of "tftp/" go to phones with credentials or to a trusted
    // address: this one.
    d.stop();
    daemon_process::options o;
    o.settings["pw_trusted"] = "127.0.0.1";
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string content;
    for (int i = 0; i < 300001; i++)
        content += char('a' + i * 7 % 26);
    ASSERT_EQ(mkdir((d.dir() + "/tftp").c_str(), 0700), 0);
    std::ofstream(d.dir() + "/tftp/big.cfg", std::ios::binary) << content;
    std::string const url = "http://127.0.0.1:" + std::to_string(d.http_port) + "/tftp/big.cfg";
    std::string const out = d.root() + "/fetched";
    // The file twice over one connection: the second request follows the
    // first stream's last byte.
    child_result const c = run_child(curl,
        {"-s", "-S", "--max-time", "15", "-o", out, "-o", out + "2", "-w", "%{http_code} %{size_download} %{num_connects}\n",
            url, url},
        "/", 20s);
    ASSERT_TRUE(c.exited && c.exit_code == 0) << c.err;
    EXPECT_EQ(c.out, "200 300001 1\n200 300001 0\n");
    for (std::string const& f : {out, out + "2"}) {
        std::ifstream in(f, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == content) << f << ": " << got.size() << " bytes";
    }
}

}
