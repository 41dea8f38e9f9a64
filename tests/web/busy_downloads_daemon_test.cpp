// Downloads of an hour-long message beside the pages: browsers that read as
// fast as the daemon writes, and browsers that read slowly, each from an
// address of its own, with the daemon on four CPUs. A download must not
// keep a connection thread for its whole file: the login page answers
// within half a second while they run, and each download arrives whole.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/audiofile.h"
#include "tests/support/daemon.h"
#include "tests/support/gsm_wav.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;

namespace {

using busy_downloads_clock = std::chrono::steady_clock;

// The bound holds for the release build. Under a sanitizer the daemon runs
// several times slower (and decodes the hour several times slower): the
// bound is wider there, and the message shorter, so that the downloads
// still outlast many page requests.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double busy_downloads_slowdown = 5;
constexpr int busy_downloads_message_seconds = 300;
#else
constexpr double busy_downloads_slowdown = 1;
constexpr int busy_downloads_message_seconds = 3600;
#endif

// A GSM 6.10 WAV file as recordings are stored, its audio from a fixed
// pseudo-random sequence.
std::string busy_downloads_recording(int seconds)
{
    uint32_t const data = uint32_t(seconds) * 25 * 65;
    std::string w = test_support::gsm_wav_header(uint32_t(seconds) * 25);
    w.reserve(w.size() + data);
    uint32_t x = 54321;
    for (uint32_t i = 0; i < data; i++) {
        x = x * 1103515245 + 12345;
        w += char(x >> 16);
    }
    return w;
}

// One browser's download on a socket of its own, read without blocking and
// compared with the expected bytes as they come.
struct busy_download {
    int fd = -1;
    bool fast = true;
    std::string head;
    size_t length = 0;  // announced
    size_t matched = 0; // bytes of the body that equal the expected ones
    bool headed = false;
    bool wrong = false;  // a byte differs, or more came than announced
    bool closed = false; // the daemon closed the connection first
    bool done() const { return headed && matched == length; }
    ~busy_download()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens the connection from `source` and sends the request; a slow reader
// takes a small receive window, so that the daemon's writes meet a full
// socket.
bool busy_downloads_open(busy_download& d, std::string const& source, int port, std::string const& request)
{
    d.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.fd < 0)
        return false;
    if (!d.fast) {
        int const window = 8192;
        setsockopt(d.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in from {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(d.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect and send on loopback: both finish at once.
    if (::connect(d.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return false;
    if (::send(d.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return false;
    return true;
}

// Takes a block read from the connection.
void busy_downloads_take(busy_download& d, char const* data, size_t n, std::string const& expected)
{
    if (!d.headed) {
        d.head.append(data, n);
        size_t const end = d.head.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        d.headed = true;
        http_answer a;
        a.head = d.head.substr(0, end + 2);
        std::string const length = a.header("Content-Length");
        d.length = length == "-" ? 0 : std::stoul(length);
        std::string const rest = d.head.substr(end + 4);
        d.head.resize(end + 2);
        data = rest.data();
        n = rest.size();
        if (n == 0)
            return;
        busy_downloads_take(d, data, n, expected);
        return;
    }
    if (d.matched + n > expected.size() || memcmp(expected.data() + d.matched, data, n) != 0) {
        d.wrong = true;
        return;
    }
    d.matched += n;
}

TEST(BusyDownloads, PagesAnswerWhileFastAndSlowDownloadsRun)
{
    daemon_process d;
    daemon_process::options o;
    o.cpus = 4;
    o.settings["blacklist_attempts"] = "1000";
    // The visitor's session outlives the downloads, however long they take
    // on a busy machine.
    o.settings["web_anonymous_timeout"] = "3600";
    o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}}, {{"web_pass", "pw-42-user"}});
    o.rows.push_back({"messages", 1, {{"user", "1"}, {"filename", "recordings/msg1.wav"}, {"callid", "c1"}}});
    ASSERT_TRUE(d.prepare());
    ASSERT_EQ(mkdir((d.dir() + "/recordings").c_str(), 0700), 0);
    std::string const stored = busy_downloads_recording(busy_downloads_message_seconds);
    std::ofstream(d.dir() + "/recordings/msg1.wav", std::ios::binary) << stored;
    ASSERT_TRUE(d.start(o)) << d.error;
    str const converted = wav_for_browser(str(stored.data(), int(stored.size())));
    std::string const expected(reinterpret_cast<char const*>(converted.bytes()), size_t(converted.length()));
    ASSERT_EQ(expected.size(), 44u + size_t(busy_downloads_message_seconds) * 25 * 640);

    std::string const user = test_support::http_session(d.http_port, "41", "pw-41-user", "user");
    ASSERT_NE(user, "-");
    // The visitor's session, from an address of its own, for the login page.
    std::string const visitor = http_ask(d.http_port, http_get("/"), 10s, false, "127.0.0.200").cookie();
    ASSERT_NE(visitor, "-");

    int const fast = 40, slow = 10;
    std::vector<std::unique_ptr<busy_download>> downloads;
    for (int i = 0; i < fast + slow; i++) {
        auto dl = std::make_unique<busy_download>();
        dl->fast = i < fast;
        std::string const source = (dl->fast ? "127.0.1." : "127.0.2.") + std::to_string(1 + i);
        ASSERT_TRUE(busy_downloads_open(*dl, source, d.http_port, http_get("/message.wav?msg=1", user)))
            << source << ": " << strerror(errno);
        downloads.push_back(std::move(dl));
    }

    // One thread reads them all: the fast ones whenever they can be read,
    // the slow ones a little at a time until the fast ones are done, then
    // as fast as they come.
    std::atomic<bool> fast_done {false};
    // The bytes the fast ones have read, for the pages to be asked as the
    // downloads go on (a browser does not ask a thousand a second).
    std::mutex progress_lock;
    std::condition_variable progress;
    long long fast_read = 0;
    auto const deadline = busy_downloads_clock::now() + std::chrono::seconds(int(300 * busy_downloads_slowdown));
    std::thread reader([&] {
        std::vector<char> buffer(1 << 18);
        auto next_slow_turn = busy_downloads_clock::now();
        while (busy_downloads_clock::now() < deadline) {
            auto const open = [](auto const& dl) { return !dl->done() && !dl->wrong && !dl->closed; };
            if (!fast_done &&
                std::none_of(downloads.begin(), downloads.end(), [&](auto const& dl) { return dl->fast && open(dl); })) {
                std::lock_guard<std::mutex> hold(progress_lock);
                fast_done = true;
                progress.notify_all();
            }
            bool const slow_turn = fast_done || busy_downloads_clock::now() >= next_slow_turn;
            if (slow_turn && !fast_done)
                next_slow_turn = busy_downloads_clock::now() + 50ms;
            std::vector<pollfd> p;
            std::vector<busy_download*> which;
            for (auto& dl : downloads) {
                if (open(dl) && (dl->fast || slow_turn)) {
                    p.push_back(pollfd {dl->fd, POLLIN, 0});
                    which.push_back(dl.get());
                }
            }
            if (which.empty() && fast_done)
                return;
            if (poll(p.data(), nfds_t(p.size()), 10) < 0)
                return;
            for (size_t k = 0; k < p.size(); k++) {
                if (!p[k].revents)
                    continue;
                busy_download& dl = *which[k];
                // A slow reader takes one small block a turn.
                size_t const most = dl.fast || fast_done ? buffer.size() : 4096;
                ssize_t const n = ::recv(dl.fd, buffer.data(), most, MSG_DONTWAIT);
                if (n == 0) {
                    dl.closed = true;
                    continue;
                }
                if (n > 0)
                    busy_downloads_take(dl, buffer.data(), size_t(n), expected);
                if (n > 0 && dl.fast) {
                    std::lock_guard<std::mutex> hold(progress_lock);
                    fast_read += n;
                }
            }
            progress.notify_all();
        }
    });

    // The login page, asked again and again while the fast downloads run:
    // once for each 1/300 of their bytes.
    long long const step = (fast * (long long)expected.size()) / 300;
    long long next_ask = 0;
    double slowest = 0;
    int slowest_at = 0;
    int asked = 0, answered = 0;
    while (!fast_done && busy_downloads_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> hold(progress_lock);
            progress.wait_until(hold, deadline, [&] { return fast_done || fast_read >= next_ask; });
            next_ask = fast_read + step;
        }
        if (fast_done)
            break;
        auto const t0 = busy_downloads_clock::now();
        // From one address after another: the daemon may see the close of
        // a page's connection only after the next comes, and one address
        // holds no more than its share.
        http_answer const page = http_ask(d.http_port, http_get("/login.htm", visitor),
            std::chrono::milliseconds(int(5000 * busy_downloads_slowdown)), false,
            "127.0.3." + std::to_string(1 + asked % 200));
        double const took = std::chrono::duration<double>(busy_downloads_clock::now() - t0).count();
        asked++;
        if (page.status == "HTTP/1.1 200 Ok" && page.body.find("login_password") != std::string::npos)
            answered++;
        else
            ADD_FAILURE() << "ask " << asked << " after " << took << " s: " << page.status;
        if (took > slowest)
            slowest_at = asked;
        slowest = std::max(slowest, took);
    }
    // Nothing more to measure: the slow ones may read at full speed.
    fast_done = true;
    reader.join();

    RecordProperty("pages_asked", asked);
    RecordProperty("slowest_page_ms", int(slowest * 1000));
    RecordProperty("slowest_page_at", slowest_at);
    EXPECT_GE(asked, 3) << "the downloads ended before the pages were asked";
    EXPECT_EQ(answered, asked);
    EXPECT_LT(slowest, 0.5 * busy_downloads_slowdown) << asked << " pages asked";
    for (size_t i = 0; i < downloads.size(); i++) {
        busy_download const& dl = *downloads[i];
        SCOPED_TRACE((dl.fast ? "fast download " : "slow download ") + std::to_string(i));
        EXPECT_TRUE(dl.headed);
        EXPECT_EQ(dl.head.substr(0, dl.head.find("\r\n")), "HTTP/1.1 200 Ok");
        EXPECT_EQ(dl.length, expected.size());
        EXPECT_FALSE(dl.wrong);
        EXPECT_EQ(dl.matched, expected.size());
    }
    EXPECT_TRUE(d.stop()) << d.output();
}

} // namespace
