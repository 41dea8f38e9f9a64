// Room for SIP stream connections under a crowd of idle strangers: hosts
// that open connections and send nothing, reopening each as soon as the
// daemon closes it, never keep a registered phone's connections from being
// served, nor a new phone from connecting and registering, over TCP or TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

// The bounds hold for the release build; under a sanitizer the daemon runs
// several times slower, on two busy cores in CI.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int slowdown = 5;
#else
constexpr int slowdown = 1;
#endif

// What a registered phone's request may take, and a new phone's connect and
// registration.
constexpr auto answer_bound = 500ms * slowdown;
constexpr auto register_bound = 2000ms * slowdown;

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// Strangers: `per_address` connections from each of `addresses` loopback
// addresses (from 127.0.0.2 on) to the port, which send nothing, or only
// CR LF CR LF every `keep_alive` when it is not zero, and are opened again
// as soon as the daemon closes them. A thread of their own keeps them up
// until the object goes.
class idle_crowd {
public:
    idle_crowd(int port, int addresses, int per_address, std::chrono::milliseconds keep_alive = 0ms)
        : port_(port)
        , keep_alive_(keep_alive)
    {
        for (int a = 0; a < addresses; a++)
            for (int i = 0; i < per_address; i++)
                peers_.push_back({loopback(2 + a), -1});
        for (peer& p : peers_)
            p.fd = open_from(p.source);
        worker_ = std::thread([this] { run(); });
    }
    ~idle_crowd()
    {
        stop_ = true;
        worker_.join();
        for (peer& p : peers_)
            if (p.fd >= 0)
                close(p.fd);
    }
    // Connections the daemon closed and the crowd opened again.
    int reopened() const { return reopened_.load(); }

private:
    struct peer {
        std::string source;
        int fd;
    };
    int open_from(std::string const& source) const { return test_support::start_connect_from(source, port_); }
    void run()
    {
        std::vector<pollfd> set;
        auto next_keep_alive = steady::now() + keep_alive_;
        while (!stop_) {
            set.clear();
            for (peer& p : peers_) {
                if (p.fd < 0)
                    p.fd = open_from(p.source);
                set.push_back({p.fd, POLLIN, 0});
            }
            if (keep_alive_ > 0ms && steady::now() >= next_keep_alive) {
                next_keep_alive = steady::now() + keep_alive_;
                // A connection still being opened takes none; one the
                // daemon closed shows at the poll.
                for (peer const& p : peers_)
                    if (p.fd >= 0)
                        (void)::send(p.fd, "\r\n\r\n", 4, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            int const wait = keep_alive_ > 0ms ? int(std::max<long long>(0,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(next_keep_alive - steady::now())
                                     .count()))
                                               : 50;
            if (poll(set.data(), set.size(), std::min(wait, 50)) <= 0)
                continue;
            for (size_t i = 0; i < set.size(); i++) {
                if (set[i].fd < 0 || !(set[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                ssize_t const n = recv(set[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue;
                close(set[i].fd);
                peers_[i].fd = open_from(peers_[i].source);
                reopened_++;
            }
        }
    }

    int port_;
    std::chrono::milliseconds keep_alive_;
    std::vector<peer> peers_;
    std::atomic<bool> stop_ {false};
    std::atomic<int> reopened_ {0};
    std::thread worker_;
};

// A SIP phone over TLS from a loopback address of its own: a small driver in
// Debian's Python holds the TLS connection (the daemon's certificate is its
// own, not checked here) and passes plain SIP text both ways through pipes.
class tls_phone {
public:
    ~tls_phone()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Starts the driver, which waits for the word to connect: a busy
    // machine's interpreter start is not the daemon's time. A phone across
    // a network waits `flight_delay` before each flight it sends, from its
    // first handshake record on.
    bool prepare(int port, std::string const& source, std::chrono::milliseconds flight_delay = 0ms)
    {
        source_ = source;
        static char const driver[] = R"(
import os, select, socket, ssl, sys, time
delay = int(sys.argv[3]) / 1000.0
os.write(1, b'ready\n')
if os.read(0, 3) != b'go\n':
    sys.exit(1)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), source_address=(sys.argv[2], 0))
c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
t = c.wrap_bio(incoming, outgoing)
def flight():
    data = outgoing.read()
    if data:
        time.sleep(delay)
        s.sendall(data)
def take():
    try:
        data = s.recv(65536)
    except OSError:
        data = b''
    if not data:
        sys.exit(0)
    incoming.write(data)
while True:
    try:
        t.do_handshake()
        flight()
        break
    except ssl.SSLWantReadError:
        flight()
        take()
os.write(1, (str(s.getsockname()[1]) + '\n').encode())
while True:
    ready = select.select([0, s], [], [])[0]
    if 0 in ready:
        data = os.read(0, 65536)
        if not data:
            break
        t.write(data)
        flight()
    if s in ready:
        take()
        while True:
            try:
                data = t.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                sys.exit(0)
            if not data:
                sys.exit(0)
            os.write(1, data)
        flight()
)";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return fail("no pipes");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // A pipe's end may already have had the number (a test run
            // with its standard input closed): then it kept close-on-exec.
            fcntl(0, F_SETFD, 0);
            fcntl(1, F_SETFD, 0);
            execl("/usr/bin/python3", "python3", "-c", driver, std::to_string(port).c_str(), source.c_str(),
                std::to_string(flight_delay.count()).c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return next_line(steady::now() + 30s * slowdown) == "ready" || fail("the driver did not start");
    }
    // Connects; false (with the reason in error) when the handshake is not
    // done within the time.
    bool open(std::chrono::milliseconds timeout)
    {
        if (write(to_, "go\n", 3) != 3)
            return fail("the driver is gone");
        std::string const port = next_line(steady::now() + timeout);
        if (port.empty())
            return fail("no TLS connection within the time");
        local_port_ = std::stoi(port);
        return true;
    }
    // A request of this phone: {host}, {call-id}, {branch}, {tag} filled.
    bool send(std::string text)
    {
        branch_++;
        auto put = [&](std::string const& name, std::string const& value) {
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        };
        put("{host}", source_ + ":" + std::to_string(local_port_));
        put("{call-id}", call_id());
        put("{branch}", "z9hG4bKtls" + std::to_string(branch_));
        put("{tag}", "tls" + std::to_string(local_port_));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t const n = write(to_, text.data() + done, text.size() - done);
            if (n <= 0)
                return fail("the driver is gone");
            done += size_t(n);
        }
        return true;
    }
    // The next response whose start line begins with `start` and whose CSeq
    // is `cseq`; nullopt at the deadline.
    std::optional<sip_text> expect(std::string const& start, std::string const& cseq, std::chrono::milliseconds timeout)
    {
        auto const deadline = steady::now() + timeout;
        for (;;) {
            size_t const end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::optional<sip_text> head = test_support::parse_sip_text(buffer_.substr(0, end + 4));
                size_t const length = head && head->has("Content-Length") ? std::stoul(head->header("Content-Length")) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    std::optional<sip_text> m = test_support::parse_sip_text(buffer_.substr(0, end + 4 + length));
                    buffer_.erase(0, end + 4 + length);
                    if (m && m->start_line.compare(0, start.size(), start) == 0 && m->header("CSeq") == cseq)
                        return m;
                    continue;
                }
            }
            if (!read_some(deadline)) {
                fail("no " + start + " for " + cseq + " within the time");
                return std::nullopt;
            }
        }
    }
    std::string call_id() const
    {
        return "tls-call-" + source_ + "-" + std::to_string(local_port_) + "-" + std::to_string(call_);
    }
    void new_call() { call_++; }

    std::string error;

private:
    bool fail(std::string const& why)
    {
        error = why;
        return false;
    }
    // The driver's next line; empty at the deadline.
    std::string next_line(steady::time_point deadline)
    {
        while (buffer_.find('\n') == std::string::npos)
            if (!read_some(deadline))
                return {};
        std::string const line = buffer_.substr(0, buffer_.find('\n'));
        buffer_.erase(0, line.size() + 1);
        return line;
    }
    bool read_some(steady::time_point deadline)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return false;
        pollfd p {from_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            return false;
        char buf[8192];
        ssize_t const n = read(from_, buf, sizeof buf);
        if (n <= 0)
            return false;
        buffer_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string source_;
    int local_port_ = 0;
    int branch_ = 0;
    int call_ = 0;
    std::string buffer_;
};

std::string register_text(
    std::string const& user, std::string const& transport, int cseq, std::string const& authorization = "")
{
    std::string const aor = "<sip:" + user + "@localhost>";
    return "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/" + transport + " {host};branch={branch}\r\n" +
        "From: " + aor + ";tag={tag}\r\nTo: " + aor + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) +
        " REGISTER\r\nContact: <sip:" + user + "@{host};transport=" + transport + ">\r\nExpires: 3600\r\n" +
        (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "Content-Length: 0\r\n\r\n";
}

std::string options_text(std::string const& transport, int cseq, std::string const& user = "41")
{
    return "OPTIONS sip:localhost SIP/2.0\r\nVia: SIP/2.0/" + transport + " {host};branch={branch}\r\n" +
        "Max-Forwards: 70\r\nFrom: <sip:" + user + "@localhost>;tag={tag}\r\nTo: <sip:localhost>\r\n" +
        "Call-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// A call from outside to 41, as a provider sends it over TCP.
std::string outside_invite(int cseq)
{
    return "INVITE sip:41@localhost SIP/2.0\r\nVia: SIP/2.0/TCP {host};branch={branch}\r\nMax-Forwards: 70\r\n"
           "From: <sip:030123@gw>;tag={tag}\r\nTo: <sip:41@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " +
        std::to_string(cseq) +
        " INVITE\r\nContact: <sip:gw@{host};transport=tcp>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: {content-length}\r\n\r\n" +
        test_sdp::pcmu_offer;
}

// A phone over TCP and over TLS, from an address of its own.
struct phone_pair {
    sip_peer tcp;
    tls_phone tls;
    std::string user;

    ::testing::AssertionResult connect_and_register(daemon_process& d, std::string const& account, std::string const& source)
    {
        user = account;
        tcp.source = source;
        if (!tls.prepare(d.sip_tls_port, source))
            return ::testing::AssertionFailure() << "TLS: " << tls.error;
        auto const t0 = steady::now();
        if (!tcp.open(sip_peer::tcp, AF_INET, d.sip_tcp_port) || !tcp.send(register_text(user, "TCP", 1)))
            return ::testing::AssertionFailure() << "TCP: " << tcp.error;
        auto const left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(register_bound - (steady::now() - t0));
        };
        if (!tcp.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}, std::max(left(), 1ms)))
            return ::testing::AssertionFailure() << "TCP registration: " << tcp.error;
        auto const t1 = steady::now();
        if (!tls.open(register_bound) || !tls.send(register_text(user, "TLS", 1)))
            return ::testing::AssertionFailure() << "TLS: " << tls.error;
        auto const tls_left = std::chrono::duration_cast<std::chrono::milliseconds>(register_bound - (steady::now() - t1));
        if (!tls.expect("SIP/2.0 200", "1 REGISTER", std::max(tls_left, 1ms)))
            return ::testing::AssertionFailure() << "TLS registration: " << tls.error;
        return ::testing::AssertionSuccess();
    }

    // One OPTIONS on each connection: whether each was answered within the
    // bound, on the connection it came on.
    bool ask(int cseq, std::string& why)
    {
        std::string const c = std::to_string(cseq) + " OPTIONS";
        tcp.new_call();
        tls.new_call();
        if (!tcp.send(options_text("TCP", cseq, user)) || !tcp.expect("SIP/2.0 200", {{"CSeq", c}}, answer_bound)) {
            why = "TCP: " + tcp.error;
            return false;
        }
        if (!tls.send(options_text("TLS", cseq, user)) || !tls.expect("SIP/2.0 200", c, answer_bound)) {
            why = "TLS: " + tls.error;
            return false;
        }
        return true;
    }
};

// The number of SIP connection threads the status page shows; -1 when the
// page cannot be read.
int sip_threads_shown(daemon_process& d, std::string const& admin)
{
    test_support::http_answer const a = test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", admin));
    std::string const word = "SIP threads: ";
    size_t const at = a.body.find(word);
    if (at == std::string::npos)
        return -1;
    return std::atoi(a.body.c_str() + at + word.size());
}

} // namespace

// 120 idle connections from 12 addresses, on the TCP port or on the TLS
// one, reopened whenever the daemon closes them, with the default bound of
// 100 connections and the default pace: a registered phone's requests over
// TCP and TLS are answered within half a second all the while (its
// connections never give way to the strangers'), and a new phone connects
// and registers over both while the room is taken.
TEST(SipStreamRoom, IdleStrangersLeavePhonesServed)
{
    // Writes to connections the daemon closed fail instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    struct row {
        char const* what;
        bool tls;
        char const* rate;
    };
    for (row const& r : {row {"idle on the TCP port", false, "2"}, row {"idle on the TLS port", true, "2"},
             row {"idle on the TCP port, accepts not paced", false, "0"}}) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.settings["sip_rate"] = r.rate;
        o.settings["allow_empty_passwords"] = "true";
        // Longer than the test: what closes a stranger's connection here is
        // the room another needs, not its idle time.
        o.settings["sip_idle_timeout"] = "60";
        o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}});
        ASSERT_TRUE(d.start(o)) << d.error;
        std::string const admin = test_support::http_session(d.http_port, "admin",
            test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin, "-");

        phone_pair registered;
        ASSERT_TRUE(registered.connect_and_register(d, "41", loopback(30)));

        idle_crowd crowd(r.tls ? d.sip_tls_port : d.sip_tcp_port, 12, 10);
        // The strangers take the room: every connection the daemon serves.
        auto const fill_deadline = steady::now() + 30s * slowdown;
        int shown = 0;
        while ((shown = sip_threads_shown(d, admin)) < 100 && steady::now() < fill_deadline)
            poll(nullptr, 0, 100);
        ASSERT_GE(shown, 100) << "the crowd never took the room";

        // A new phone gets in, over both transports.
        phone_pair newcomer;
        EXPECT_TRUE(newcomer.connect_and_register(d, "42", loopback(31)));

        // The registered phone asks again and again while the strangers'
        // connections give way and come back, until the crowd has reopened
        // more connections than it holds.
        int cseq = 2;
        auto const churn_deadline = steady::now() + 60s * slowdown;
        while ((crowd.reopened() < 120 || cseq < 2 + 15) && steady::now() < churn_deadline) {
            std::string why;
            ASSERT_TRUE(registered.ask(cseq++, why)) << "request " << cseq - 1 << ": " << why;
            poll(nullptr, 0, 20);
        }
        EXPECT_GE(crowd.reopened(), 120) << "the strangers' connections did not come and go";
        // The newcomer's connections are served still.
        std::string why;
        EXPECT_TRUE(newcomer.ask(1000, why)) << why;
        EXPECT_TRUE(d.running()) << d.output();
    }
}

namespace {

// What a connection does when it opens, before the next one opens.
enum class opening { asks, registers, authenticates, trunk_calls };

struct opened {
    std::string source;
    opening does;
};

// The provider's gateway trunk, known by its address alone.
std::string const stream_room_provider = "127.0.0.9";

// Opens a TCP connection from the source and does what the row says, each
// request answered; the daemon has extension 41 without a password and 42
// with "pw42-secret", and a trunk whose provider is at
// stream_room_provider.
::testing::AssertionResult open_and_act(daemon_process& d, sip_peer& peer, opened const& o)
{
    peer.source = o.source;
    if (!peer.open(sip_peer::tcp, AF_INET, d.sip_tcp_port))
        return ::testing::AssertionFailure() << peer.error;
    auto answered = [&](std::string const& cseq) -> std::optional<sip_text> {
        return peer.expect([&](sip_text const& m) { return m.is_response() && m.header("CSeq") == cseq; },
            2000ms * slowdown);
    };
    switch (o.does) {
    case opening::asks:
        if (!peer.send(options_text("TCP", 1)) || !answered("1 OPTIONS"))
            return ::testing::AssertionFailure() << "OPTIONS: " << peer.error;
        break;
    case opening::registers:
        if (!peer.send(register_text("41", "TCP", 1)) || !answered("1 REGISTER"))
            return ::testing::AssertionFailure() << "REGISTER: " << peer.error;
        break;
    case opening::trunk_calls: {
        // A call from outside, taken as the trunk's by its address: no
        // challenge. The trunk learns its address shortly after the start.
        auto const until = steady::now() + 10s * slowdown;
        for (int cseq = 1;; cseq++) {
            peer.new_call();
            if (!peer.send(outside_invite(cseq)))
                return ::testing::AssertionFailure() << peer.error;
            // The final answer: a 100 comes before the trunk is looked for.
            std::string const sent = std::to_string(cseq) + " INVITE";
            std::optional<sip_text> const a = peer.expect(
                [&](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == sent; },
                2000ms * slowdown);
            if (!a)
                return ::testing::AssertionFailure() << "INVITE: " << peer.error;
            if (a->status() != 401 && a->status() != 407)
                break;
            if (steady::now() > until)
                return ::testing::AssertionFailure() << "the trunk never took the call: " << a->raw;
        }
        break;
    }
    case opening::authenticates: {
        // 42 is bound over UDP: a message in its name over another flow
        // must prove the credentials.
        sip_peer home;
        home.source = o.source;
        if (!home.open(sip_peer::udp, AF_INET, d.sip_udp_port) || !home.send(register_text("42", "UDP", 1)))
            return ::testing::AssertionFailure() << home.error;
        std::optional<sip_text> const asked = home.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
        if (!asked)
            return ::testing::AssertionFailure() << "REGISTER not challenged: " << home.error;
        std::string const c = asked->header("WWW-Authenticate");
        if (!home.send(register_text("42", "UDP", 2,
                test_support::digest_credentials("42", "pw42-secret", test_support::digest_param(c, "realm"),
                    test_support::digest_param(c, "nonce"), "sip:localhost", "REGISTER"))) ||
            !home.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}}))
            return ::testing::AssertionFailure() << "REGISTER: " << home.error;
        auto message = [](int cseq, std::string const& authorization) {
            std::string text = "MESSAGE sip:41@localhost SIP/2.0\r\nVia: SIP/2.0/TCP {host};branch={branch}\r\n"
                               "From: <sip:42@localhost>;tag={tag}\r\nTo: <sip:41@localhost>\r\n"
                               "Call-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) +
                " MESSAGE\r\nContent-Type: text/plain\r\n";
            if (!authorization.empty())
                text += "Authorization: " + authorization + "\r\n";
            return text + "Content-Length: {content-length}\r\n\r\nhello";
        };
        if (!peer.send(message(1, "")))
            return ::testing::AssertionFailure() << peer.error;
        std::optional<sip_text> const challenge = answered("1 MESSAGE");
        if (!challenge || challenge->status() != 401)
            return ::testing::AssertionFailure() << "no challenge: " << (challenge ? challenge->raw : peer.error);
        std::string const w = challenge->header("WWW-Authenticate");
        std::string const credentials = test_support::digest_credentials("42", "pw42-secret",
            test_support::digest_param(w, "realm"), test_support::digest_param(w, "nonce"), "sip:41@localhost",
            "MESSAGE");
        std::optional<sip_text> const taken = peer.send(message(2, credentials)) ? answered("2 MESSAGE") : std::nullopt;
        if (!taken || taken->status() == 401 || taken->status() == 403)
            return ::testing::AssertionFailure() << "not taken: " << (taken ? taken->raw : peer.error);
        break;
    }
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// When a new connection needs room, one without a registration gives way:
// that of the address or account holding the most such connections, and
// among equals the one idle longest. Not a registered phone's nor a trunk's
// provider's, however long idle; one that carried an authenticated request
// but no binding is no better than a stranger's. An address that holds its
// share of them (a quarter of sip_threads) makes room from its own. The
// rest stay served, the new one is served.
TEST(SipStreamRoom, TheStrangerIdleLongestGivesWay)
{
    signal(SIGPIPE, SIG_IGN);
    struct row {
        char const* what;
        char const* threads;
        std::vector<opened> first;
        int asks_again; // this one sends another OPTIONS after all opened; -1 none
        std::string newcomer;
        size_t gives_way;
    };
    std::vector<row> const rows = {
        {"a registered phone idle longest stays", "3",
            {{loopback(2), opening::registers}, {loopback(3), opening::asks}, {loopback(4), opening::asks}}, -1,
            loopback(5), 1},
        {"a trunk's provider idle longest stays", "3",
            {{stream_room_provider, opening::trunk_calls}, {loopback(3), opening::asks}, {loopback(4), opening::asks}},
            -1, loopback(5), 1},
        {"an authenticated peer idle longest, no binding over it, gives way", "3",
            {{loopback(2), opening::authenticates}, {loopback(3), opening::asks}, {loopback(4), opening::asks}}, -1,
            loopback(5), 0},
        {"the address holding the most gives way before the idle longest", "8",
            {{loopback(2), opening::asks}, {loopback(3), opening::asks}, {loopback(3), opening::asks},
                {loopback(4), opening::asks}, {loopback(5), opening::asks}, {loopback(6), opening::asks},
                {loopback(7), opening::asks}, {loopback(8), opening::asks}},
            -1, loopback(20), 1},
        {"the account holding the most gives way before the idle longest", "8",
            {{loopback(2), opening::asks}, {loopback(3), opening::authenticates}, {loopback(4), opening::authenticates},
                {loopback(5), opening::authenticates}, {loopback(6), opening::asks}, {loopback(7), opening::asks},
                {loopback(8), opening::asks}, {loopback(10), opening::asks}},
            -1, loopback(20), 1},
        {"idle longest, not opened first", "3",
            {{loopback(2), opening::registers}, {loopback(3), opening::asks}, {loopback(4), opening::asks}}, 1,
            loopback(5), 2},
        {"an address past its share makes room from its own", "8",
            {{loopback(4), opening::asks}, {loopback(3), opening::asks}, {loopback(3), opening::asks}}, -1,
            loopback(3), 1},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        daemon_process::options o;
        o.settings["sip_rate"] = "0";
        o.settings["sip_threads"] = r.threads;
        o.settings["allow_empty_passwords"] = "true";
        o.rows = test_support::two_extensions({{"password", ""}}, {{"password", "pw42-secret"}});
        o.rows.push_back({"trunks", 1,
            {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"}, {"outbound_proxy", stream_room_provider},
                {"aadr", stream_room_provider}}});
        ASSERT_TRUE(d.start(o)) << d.error;

        std::vector<sip_peer> peers(r.first.size());
        for (size_t i = 0; i < r.first.size(); i++)
            ASSERT_TRUE(open_and_act(d, peers[i], r.first[i])) << i;
        if (r.asks_again >= 0) {
            sip_peer& again = peers[size_t(r.asks_again)];
            again.new_call();
            ASSERT_TRUE(again.send(options_text("TCP", 2)));
            ASSERT_TRUE(again.expect("SIP/2.0 200", {{"CSeq", "2 OPTIONS"}}, 2000ms * slowdown)) << again.error;
        }

        sip_peer newcomer;
        ASSERT_TRUE(open_and_act(d, newcomer, {r.newcomer, opening::asks}));
        EXPECT_TRUE(peers[r.gives_way].closed_within(2000ms * slowdown)) << "did not give way";
        for (size_t i = 0; i < peers.size(); i++) {
            if (i == r.gives_way)
                continue;
            SCOPED_TRACE(i);
            peers[i].new_call();
            ASSERT_TRUE(peers[i].send(options_text("TCP", 3)));
            EXPECT_TRUE(peers[i].expect("SIP/2.0 200", {{"CSeq", "3 OPTIONS"}}, 2000ms * slowdown)) << peers[i].error;
        }
    }
}

// Accepts not paced, an address that reopens whatever gives way still makes
// room at most twice a second: its second new connection in a row waits,
// accepted, until half a second has passed since its first made room, and
// the strangers' connections stay until then.
TEST(SipStreamRoom, AnAddressMakesRoomAtItsPace)
{
    signal(SIGPIPE, SIG_IGN);
    daemon_process d;
    daemon_process::options o;
    o.settings["sip_rate"] = "0";
    // An address's share, a quarter of this, is 2: the new ones from one
    // address make room from the others'.
    o.settings["sip_threads"] = "8";
    ASSERT_TRUE(d.start(o)) << d.error;

    std::vector<sip_peer> strangers(8);
    for (size_t i = 0; i < strangers.size(); i++)
        ASSERT_TRUE(open_and_act(d, strangers[i], {loopback(3 + int(i)), opening::asks})) << i;

    sip_peer first, second;
    // Taken before the first connects: the daemon makes room when it
    // accepts, earlier than the test hears the answer on it, and that gap
    // grows on busy cores.
    auto const made_room = steady::now();
    ASSERT_TRUE(open_and_act(d, first, {loopback(20), opening::asks}));
    EXPECT_TRUE(strangers[0].closed_within(2000ms * slowdown)) << "did not give way";
    second.source = loopback(20);
    ASSERT_TRUE(second.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << second.error;
    ASSERT_TRUE(second.send(options_text("TCP", 1)));
    ASSERT_TRUE(second.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}}, 3000ms * slowdown)) << second.error;
    EXPECT_GE(steady::now() - made_room, 495ms) << "room was made again at once";
    EXPECT_TRUE(strangers[1].closed_within(2000ms * slowdown)) << "the next idle longest did not give way";
    for (size_t i = 2; i < strangers.size(); i++) {
        strangers[i].new_call();
        ASSERT_TRUE(strangers[i].send(options_text("TCP", 2)));
        EXPECT_TRUE(strangers[i].expect("SIP/2.0 200", {{"CSeq", "2 OPTIONS"}}, 2000ms * slowdown))
            << i << ": " << strangers[i].error;
    }
}

namespace {

// The REGISTER of register_text taking the binding back (Expires: 0).
std::string deregister_text(std::string const& user, int cseq, std::string const& authorization = "")
{
    std::string text = register_text(user, "TCP", cseq, authorization);
    text.replace(text.find("Expires: 3600"), 13, "Expires: 0");
    return text;
}

// Opens a TCP connection from the source and takes 42's binding back with
// its password: challenged, then answered 200, and nothing bound.
::testing::AssertionResult deregister_42(daemon_process& d, sip_peer& peer, std::string const& source)
{
    peer.source = source;
    if (!peer.open(sip_peer::tcp, AF_INET, d.sip_tcp_port) || !peer.send(deregister_text("42", 1)))
        return ::testing::AssertionFailure() << peer.error;
    std::optional<sip_text> const asked = peer.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}}, 2000ms * slowdown);
    if (!asked)
        return ::testing::AssertionFailure() << "not challenged: " << peer.error;
    std::string const c = asked->header("WWW-Authenticate");
    std::string const credentials = test_support::digest_credentials("42", "pw42-secret",
        test_support::digest_param(c, "realm"), test_support::digest_param(c, "nonce"), "sip:localhost", "REGISTER");
    if (!peer.send(deregister_text("42", 2, credentials)) ||
        !peer.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}}, 2000ms * slowdown))
        return ::testing::AssertionFailure() << "not taken: " << peer.error;
    return ::testing::AssertionSuccess();
}

} // namespace

// One host fills sip_threads with connections of one account, each having
// taken the account's binding back with its password (which proves the
// password, and binds nothing, so no limit of registrations applies), and
// opens more: a new phone from another address still connects and
// registers over TCP and TLS within two seconds, its requests are
// answered, and so are requests on new connections from a third address.
TEST(SipStreamRoom, OneAccountsConnectionsWithoutBindingsLeaveRoom)
{
    signal(SIGPIPE, SIG_IGN);
    daemon_process d;
    daemon_process::options o;
    o.settings["sip_rate"] = "0";
    o.settings["sip_threads"] = "8";
    o.settings["allow_empty_passwords"] = "true";
    // Longer than the test: what closes the host's connections here is the
    // room another needs, not their idle time.
    o.settings["sip_idle_timeout"] = "60";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", "pw42-secret"}});
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const host = loopback(2);
    std::vector<sip_peer> held(8);
    for (size_t i = 0; i < held.size(); i++)
        ASSERT_TRUE(deregister_42(d, held[i], host)) << i;
    // Four more, beyond the room: they wait for it or take the host's own.
    std::vector<sip_peer> more(4);
    for (sip_peer& p : more) {
        p.source = host;
        ASSERT_TRUE(p.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << p.error;
        ASSERT_TRUE(p.send(deregister_text("42", 1)));
    }

    phone_pair newcomer;
    ASSERT_TRUE(newcomer.connect_and_register(d, "41", loopback(31)));
    for (int cseq = 2; cseq < 5; cseq++) {
        std::string why;
        EXPECT_TRUE(newcomer.ask(cseq, why)) << cseq << ": " << why;
    }
    // Requests on new connections of another address, one after another.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        sip_peer asking;
        asking.source = loopback(32);
        ASSERT_TRUE(asking.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << asking.error;
        ASSERT_TRUE(asking.send(options_text("TCP", 1)));
        EXPECT_TRUE(asking.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}}, 2000ms * slowdown)) << asking.error;
    }
    EXPECT_TRUE(d.running()) << d.output();
}

// Strangers on the TCP port that keep their connections alive with CR LF
// CR LF every 100 ms, from 12 addresses, reopened whenever the daemon
// closes them, more than sip_threads: a new phone across a network, which
// waits 150 ms before each flight it sends, connects and registers every
// time, over TLS (its handshake takes three such flights) and over TCP.
TEST(SipStreamRoom, KeptAliveStrangersLeaveASlowPhoneRegistering)
{
    signal(SIGPIPE, SIG_IGN);
    constexpr auto flight_delay = 150ms;
    for (bool const tls : {true, false}) {
        SCOPED_TRACE(tls ? "over TLS" : "over TCP");
        daemon_process d;
        daemon_process::options o;
        o.settings["sip_threads"] = "24";
        o.settings["allow_empty_passwords"] = "true";
        o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}});
        ASSERT_TRUE(d.start(o)) << d.error;
        std::string const admin = test_support::http_session(d.http_port, "admin",
            test_support::initial_admin_password(d), "system");
        ASSERT_NE(admin, "-");

        idle_crowd crowd(d.sip_tcp_port, 12, 4, 100ms);
        auto const fill_deadline = steady::now() + 30s * slowdown;
        int shown = 0;
        while ((shown = sip_threads_shown(d, admin)) < 24 && steady::now() < fill_deadline)
            poll(nullptr, 0, 100);
        ASSERT_GE(shown, 24) << "the crowd never took the room";

        int registered = 0;
        std::string failures;
        for (int i = 0; i < 8; i++) {
            std::string const source = loopback(40 + i);
            std::string why;
            if (tls) {
                tls_phone phone;
                ASSERT_TRUE(phone.prepare(d.sip_tls_port, source, flight_delay)) << phone.error;
                // Its own three flights come on top of the daemon's time.
                if (phone.open(register_bound + 2 * flight_delay) && phone.send(register_text("41", "TLS", 1)) &&
                    phone.expect("SIP/2.0 200", "1 REGISTER", register_bound + flight_delay))
                    registered++;
                else
                    why = phone.error.empty() ? "no answer" : phone.error;
            } else {
                sip_peer phone;
                phone.source = source;
                bool const opened = phone.open(sip_peer::tcp, AF_INET, d.sip_tcp_port);
                // The phone's own pace, not a wait for the daemon.
                if (opened)
                    poll(nullptr, 0, int(flight_delay.count()));
                if (opened && phone.send(register_text("41", "TCP", 1)) &&
                    phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}, register_bound))
                    registered++;
                else
                    why = phone.error.empty() ? "no answer" : phone.error;
            }
            if (!why.empty())
                failures += "\n" + source + ": " + why;
        }
        EXPECT_EQ(registered, 8) << failures;
        EXPECT_GT(crowd.reopened(), 0) << "the strangers' connections did not come and go";
        EXPECT_TRUE(d.running()) << d.output();
    }
}
