// The outbound HTTP client against listeners on loopback: a POST with its
// headers and body, a plain TCP request, the completion on the control timer
// thread, and the addresses it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "mgmt/webclient.h"
#include "tests/support/bus_peer.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_listener.h"

namespace {

using namespace std::chrono_literals;

struct completion {
    std::string tag, request1, request2, body, failure;
    int status = 0;
};

std::mutex done_mutex;
std::condition_variable done_changed;
std::vector<completion> done;

std::string text(str const& v) { return std::string(v.cbuffer(), size_t(v.length())); }

void record(str const& tag, str const& r1, str const& r2, int status, str const& body, str const& failure)
{
    std::lock_guard<std::mutex> l(done_mutex);
    done.push_back({text(tag), text(r1), text(r2), text(body), text(failure), status});
    done_changed.notify_all();
}

std::vector<completion> wait_done(size_t n)
{
    std::unique_lock<std::mutex> l(done_mutex);
    done_changed.wait_for(l, 30s, [&] { return done.size() >= n; });
    return done;
}

class WebClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (single_thread_mode)
            single_thread_mode = false;
        // The client's thread never returns: it ends with the process.
        static std::once_flag started;
        std::call_once(started, [] { std::thread(run_web_client).detach(); });
        set_web_client_timeout_ms(10000);
    }
    test_support::bus_timer_threads timers;
};

TEST_F(WebClient, APostAndAPlainRequestReachTheirListenersAndComplete)
{
    test_support::tcp_listener http(true), line(false);
    ASSERT_GT(http.port, 0);
    ASSERT_GT(line.port, 0);
    str scheme, host, path;
    split_http_url(str::sprintf("http://127.0.0.1:%d/cdr/in", http.port), scheme, host, path);
    EXPECT_EQ(text(scheme), "http");
    EXPECT_EQ(text(host), "127.0.0.1:" + std::to_string(http.port));
    EXPECT_EQ(text(path), "/cdr/in");
    http_client_request(str("7"), scheme, host, path, str("POST"), str("<x/>"),
        str("SOAPAction: Trunk-CDR\r\nContent-Type: text/xml\r\n"), record);
    plain_client_request(str(), str::sprintf("127.0.0.1:%d", line.port), str("a|b\r\n"), record);

    auto const posts = http.wait_for(1, 30s);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0],
        "POST /cdr/in HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http.port) +
            "\r\nSOAPAction: Trunk-CDR\r\nContent-Type: text/xml\r\nContent-Length: 4\r\nConnection: close\r\n\r\n<x/>");
    auto const lines = line.wait_for(1, 30s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "a|b\r\n");

    auto const all = wait_done(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tag, "7");
    EXPECT_EQ(all[0].status, 200);
    EXPECT_EQ(all[0].failure, "");
    EXPECT_EQ(all[0].request2, "/cdr/in");
    EXPECT_EQ(all[1].tag, "");
    EXPECT_EQ(all[1].failure, "");
}

TEST_F(WebClient, UrlsAndAddressesItRefusesOrCompletes)
{
    struct url_case {
        char const* url;
        char const* scheme;
        char const* host;
        char const* path;
    };
    url_case const cases[] = {
        {"https://example.com/a?b", "https", "example.com:443", "/a?b"},
        {"HTTP://example.com", "http", "example.com:80", "/"},
        {"example.com:8080/x", "http", "example.com:8080", "/x"},
        {"http://[::1]/x", "http", "[::1]:80", "/x"},
        {"http://[::1]:81/x", "http", "[::1]:81", "/x"},
    };
    for (auto const& k : cases) {
        str scheme, host, path;
        split_http_url(str(k.url), scheme, host, path);
        EXPECT_EQ(text(scheme), k.scheme) << k.url;
        EXPECT_EQ(text(host), k.host) << k.url;
        EXPECT_EQ(text(path), k.path) << k.url;
    }
    size_t before = 0;
    {
        std::lock_guard<std::mutex> l(done_mutex);
        before = done.size();
    }
    // Nothing is queued for an empty host or one that would add lines.
    http_client_request(str("x"), str("http"), str(), str("/"), str("GET"), str(), str(), record);
    http_client_request(str("x"), str("http"), str("h\r\nX: y"), str("/"), str("GET"), str(), str(), record);
    plain_client_request(str("x"), str(), str("z"), record);
    // A port nobody listens on: completed with a failure, no status.
    int const port = test_support::free_port(SOCK_STREAM);
    http_client_request(str("y"), str("http"), str::sprintf("127.0.0.1:%d", port), str("/"), str("GET"), str(),
        str(), record);
    auto const all = wait_done(before + 1);
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().tag, "y");
    EXPECT_EQ(all.back().status, 0);
    EXPECT_EQ(all.back().failure, "Cannot connect");
}

} // namespace
