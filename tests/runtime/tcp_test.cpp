// Stream sockets over loopback: listening, accepting, the source filter on
// accept, connecting, the output queue against slow and vanished peers, the
// record shares of listeners and connections, socket options and the log.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/trace.h"
#include "tests/support/ports.h"
#include "tests/foundation/test_support.h"
#include "runtime/tcp.h"
#include "sipserver/blackwhite.h"
#include "tests/support/text.h"

namespace {

using test_support::local_port;

constexpr int tcp_wait_ms = 5000; // every network wait ends here at the latest

std::string tcp_text(str const& v) { return test_text::text(v); }
str tcp_make(std::string const& s) { return str(s.data(), int(s.size())); }

str tcp_lo4() { return str(static_cast<unsigned char>(127), 0, 0, 1); }
str lo6()
{
    unsigned char b[16] = {0};
    b[15] = 1;
    return str(b, 16);
}
str any6()
{
    unsigned char b[16] = {0};
    return str(b, 16);
}

// Bytes that show their own position, so a reordering or a loss is seen.
std::string pattern(size_t n, unsigned seed = 0)
{
    std::string r(n, '\0');
    for (size_t i = 0; i < n; i++)
        r[i] = char((i * 7 + i / 251 + seed) & 0xff);
    return r;
}

// The events seen within the time-out; 0 when none came.
short tcp_wait_for(int fd, short events, int ms = tcp_wait_ms)
{
    pollfd p {fd, events, 0};
    int n = poll(&p, 1, ms);
    return n > 0 ? p.revents : 0;
}

int int_option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0)
        return -1;
    return v;
}

// The backlog a listening socket was last given.
int backlog(int fd)
{
    tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return -1;
    return int(info.tcpi_sacked); // a listener reports its maximum backlog here
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// The pending output without losing it.
std::string peek_pending(tcp::connection& c)
{
    str p = c.get_pending();
    c.append_pdu(p);
    return tcp_text(p);
}

// Everything the peer has to give until `n` bytes arrived, each read checked
// against the 32 KiB limit.
std::string read_all(tcp::connection& c, size_t n)
{
    std::string r;
    while (r.size() < n) {
        if (!(tcp_wait_for(c.get_socket(), POLLIN) & (POLLIN | POLLHUP | POLLERR)))
            break;
        str part = c.get_pdu();
        EXPECT_LE(part.length(), 32768);
        if (part.empty())
            break;
        r += tcp_text(part);
    }
    return r;
}

struct log_line {
    int level;
    std::string text;
    bool operator==(log_line const& o) const { return level == o.level && text == o.text; }
};
void PrintTo(log_line const& l, std::ostream* os) { *os << "[" << l.level << "] " << l.text; }

// The log up with group 0 at level 9, an empty source filter; each test
// starts with a distinct marker so that no message folds into an earlier one.
class Tcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level = get_log_level();
        saved_group = log_enabled[0];
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        forget_log();
        // What the SIP server installs when it starts.
        tcp_source_allowed = &bw_valid_source;
        bw_clear();
    }
    void TearDown() override
    {
        bw_clear();
        forget_log();
        log_up = false;
        set_log_level(saved_level);
        set_log_group(0, saved_group);
    }

    static void forget_log() { test_support::forget_log(); }
    static std::vector<log_line> take_log()
    {
        std::vector<log_line> r;
        for (auto const& e : test_support::take_log())
            r.push_back({e.level, e.text});
        return r;
    }
    static bool contains(std::vector<log_line> const& log, int lvl, std::string const& t)
    {
        for (auto const& l : log)
            if (l.level == lvl && l.text == t)
                return true;
        return false;
    }

    // A listener on an ephemeral port of `adr`.
    static int listen_on(tcp& l, str const& adr)
    {
        if (!l.set_port(0, adr))
            return -1;
        return local_port(l.get_socket());
    }
    // A connected client and its accepted peer.
    static void make_pair(tcp& l, str const& adr, int port, tcp::connection& client, tcp::connection& server)
    {
        client = tcp::connection(ip_port(adr, port));
        ASSERT_GE(client.get_socket(), 0);
        ASSERT_TRUE(tcp_wait_for(l.get_socket(), POLLIN) & POLLIN);
        server = tcp::connection(l);
        ASSERT_GE(server.get_socket(), 0);
        ASSERT_TRUE(tcp_wait_for(client.get_socket(), POLLOUT) & POLLOUT);
        ASSERT_EQ(int_option(client.get_socket(), SOL_SOCKET, SO_ERROR), 0);
    }
    // Whether a blocking connect to the port is refused.
    static bool refused(str const& adr, int port)
    {
        tcp::connection c;
        c.connect(ip_port(adr, port), false);
        return c.get_socket() < 0;
    }

    int saved_level = 0;
    bool saved_group = false;
};

}

TEST_F(Tcp, ListenAndAcceptIPv4)
{
    tcp l;
    int port = listen_on(l, tcp_lo4());
    ASSERT_GT(port, 0);
    EXPECT_EQ(take_log(), (std::vector<log_line> {{7, "TCP: Opening socket on 127.0.0.1:0"}}));
    EXPECT_EQ(l.get_port(), 0); // the port given, not the one chosen
    EXPECT_TRUE(l.get_binding() == tcp_lo4());
    // An accept never waits: the connection may be gone since the poll.
    EXPECT_TRUE(nonblocking(l.get_socket()));
    EXPECT_TRUE(cloexec(l.get_socket()));
    // Bound again at once after a restart; never shared with another
    // listener.
    EXPECT_EQ(int_option(l.get_socket(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(l.get_socket(), SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_EQ(int_option(l.get_socket(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(backlog(l.get_socket()), 10);

    tcp::connection client, server;
    ASSERT_NO_FATAL_FAILURE(make_pair(l, tcp_lo4(), port, client, server));
    EXPECT_TRUE(nonblocking(server.get_socket()));
    EXPECT_TRUE(cloexec(server.get_socket()));
    EXPECT_TRUE(server.get_remote_adr() == client.get_local_adr());
    EXPECT_TRUE(server.get_remote_adr().adr == tcp_lo4());
    EXPECT_TRUE(server.get_local_adr() == ip_port(tcp_lo4(), port));
    EXPECT_TRUE(client.get_remote_adr() == ip_port(tcp_lo4(), port));

    EXPECT_TRUE(client.send_pdu(str("INVITE")));
    EXPECT_FALSE(client.output_pending());
    EXPECT_EQ(read_all(server, 6), "INVITE");
    EXPECT_TRUE(server.send_pdu(str("SIP/2.0 100")));
    EXPECT_EQ(read_all(client, 11), "SIP/2.0 100");
}

// With nothing pending the accept comes back at once, with the reason.
TEST_F(Tcp, AcceptWithNothingPendingReturnsAtOnce)
{
    tcp l;
    ASSERT_GT(listen_on(l, tcp_lo4()), 0);
    ASSERT_TRUE(nonblocking(l.get_socket())); // else the accept below would wait for ever
    tcp::connection c(l);
    EXPECT_EQ(c.get_socket(), -1);
    EXPECT_EQ(c.accept_error(), EAGAIN);
    tcp::connection none;
    EXPECT_EQ(none.accept_error(), 0);
}

// A connection the listener served and closed first leaves its port in
// TIME_WAIT: a listener bound to the port again (a restart) must not fail on
// it, for either family.
TEST_F(Tcp, PortIsBoundAgainWhileServedConnectionsWait)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        if (v6 && !test_support::have_ipv6_loopback())
            continue;
        str const adr = v6 ? lo6() : tcp_lo4();
        tcp l;
        ASSERT_GT(listen_on(l, adr), 0);
        int const port = local_port(l.get_socket());
        tcp::connection client, server;
        ASSERT_NO_FATAL_FAILURE(make_pair(l, adr, port, client, server));
        // The server closes first, the client follows: the server's side of
        // the connection waits in TIME_WAIT.
        server.close();
        ASSERT_TRUE(tcp_wait_for(client.get_socket(), POLLIN) & (POLLIN | POLLHUP));
        EXPECT_TRUE(client.get_pdu().empty());
        client.close();
        l.close();
        tcp again;
        EXPECT_TRUE(again.set_port(port, adr)) << strerror(errno);
        EXPECT_EQ(int_option(again.get_socket(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    }
}

TEST_F(Tcp, ListenAndAcceptIPv6)
{
    tcp l;
    int port = listen_on(l, lo6());
    if (port <= 0)
        GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(contains(take_log(), 7, "TCP: Opening socket on [::1]:0"));
    EXPECT_TRUE(l.get_binding() == lo6());

    tcp::connection client, server;
    ASSERT_NO_FATAL_FAILURE(make_pair(l, lo6(), port, client, server));
    EXPECT_EQ(server.get_remote_adr().adr.length(), 16);
    EXPECT_TRUE(server.get_remote_adr() == client.get_local_adr());
    EXPECT_TRUE(server.get_local_adr() == ip_port(lo6(), port));
    EXPECT_TRUE(server.send_pdu(str("OPTIONS")));
    EXPECT_EQ(read_all(client, 7), "OPTIONS");
}

TEST_F(Tcp, AnyIPv6ListenerTakesNoIPv4)
{
    tcp l;
    if (listen_on(l, any6()) <= 0)
        GTEST_SKIP() << "no IPv6";
    EXPECT_EQ(int_option(l.get_socket(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

TEST_F(Tcp, BlacklistedPeerIsRefused)
{
    tcp l;
    int port = listen_on(l, tcp_lo4());
    ASSERT_GT(port, 0);
    bw_add_source(tcp_lo4(), 32, false);
    take_log();

    tcp::connection client(ip_port(tcp_lo4(), port));
    ASSERT_GE(client.get_socket(), 0);
    ASSERT_TRUE(tcp_wait_for(l.get_socket(), POLLIN) & POLLIN);
    tcp::connection refused_one(l);
    EXPECT_EQ(refused_one.get_socket(), -1);
    ip_port client_local = client.get_local_adr();
    EXPECT_TRUE(refused_one.get_remote_adr() == client_local);
    EXPECT_TRUE(refused_one.get_local_adr().empty());
    EXPECT_EQ(take_log(), (std::vector<log_line> {{8, "Rejecting blacklisted IP address 127.0.0.1"}}));

    // The client finds its connection gone.
    EXPECT_TRUE(tcp_wait_for(client.get_socket(), POLLIN) & (POLLIN | POLLHUP | POLLERR));
    EXPECT_TRUE(client.get_pdu().empty());

    // A refused connection takes no output.
    refused_one.append_pdu(str("queued"));
    EXPECT_FALSE(refused_one.send_pdu(str("abc")));
    EXPECT_FALSE(refused_one.output_pending());
    EXPECT_EQ(take_log(), (std::vector<log_line> {{1, "Could not send via TCP: 3 bytes"}}));

    // An allowed longer prefix inside the blocked one lets the peer in.
    bw_add_source(str(static_cast<unsigned char>(127), 0, 0, 0), 8, false);
    bw_add_source(tcp_lo4(), 32, true);
    tcp::connection client2(ip_port(tcp_lo4(), port));
    ASSERT_TRUE(tcp_wait_for(l.get_socket(), POLLIN) & POLLIN);
    tcp::connection accepted(l);
    EXPECT_GE(accepted.get_socket(), 0);
    EXPECT_FALSE(contains(take_log(), 8, "Rejecting blacklisted IP address 127.0.0.1"));
}

TEST_F(Tcp, NonBlockingConnectToListener)
{
    tcp l;
    int port = listen_on(l, tcp_lo4());
    ASSERT_GT(port, 0);
    take_log();
    tcp::connection c(ip_port(tcp_lo4(), port));
    ASSERT_GE(c.get_socket(), 0);
    EXPECT_TRUE(nonblocking(c.get_socket()));
    EXPECT_TRUE(cloexec(c.get_socket()));
    // Completion shows as writability.
    ASSERT_TRUE(tcp_wait_for(c.get_socket(), POLLOUT) & POLLOUT);
    EXPECT_EQ(int_option(c.get_socket(), SOL_SOCKET, SO_ERROR), 0);
    EXPECT_TRUE(c.get_remote_adr() == ip_port(tcp_lo4(), port));
    EXPECT_TRUE(c.get_local_adr().adr == tcp_lo4());
    EXPECT_EQ(c.get_local_adr().port, local_port(c.get_socket()));
    // Nothing to read yet: a would-block read is empty too.
    EXPECT_TRUE(c.get_pdu().empty());

    // Connecting again drops the first connection: its peer sees the end.
    ASSERT_TRUE(tcp_wait_for(l.get_socket(), POLLIN) & POLLIN);
    tcp::connection first_peer(l);
    ASSERT_GE(first_peer.get_socket(), 0);
    c.connect(ip_port(tcp_lo4(), port), true);
    ASSERT_GE(c.get_socket(), 0);
    ASSERT_TRUE(tcp_wait_for(first_peer.get_socket(), POLLIN) & POLLIN);
    EXPECT_TRUE(first_peer.get_pdu().empty());
    EXPECT_TRUE(tcp_wait_for(c.get_socket(), POLLOUT) & POLLOUT);
    EXPECT_EQ(take_log(), std::vector<log_line>()); // nothing failed
}

TEST_F(Tcp, NonBlockingConnectToClosedPort)
{
    // A bound socket that does not listen: the port stays ours and refuses.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int port = local_port(holder);
    std::string where = "127.0.0.1:" + std::to_string(port);

    for (bool by_read : {true, false}) {
        SCOPED_TRACE(by_read ? "read" : "send");
        take_log();
        tcp::connection c(ip_port(tcp_lo4(), port));
        if (c.get_socket() < 0) {
            // Refused at once: the other way the system may answer.
            EXPECT_TRUE(contains(take_log(), 3, "Could not connect to " + where));
            continue;
        }
        ASSERT_TRUE(tcp_wait_for(c.get_socket(), POLLOUT) & (POLLERR | POLLHUP));
        if (by_read) {
            EXPECT_TRUE(c.get_pdu().empty());
        } else {
            EXPECT_FALSE(c.send_pdu(str("REGISTER")));
            EXPECT_FALSE(c.output_pending());
            EXPECT_EQ(take_log(), (std::vector<log_line> {{5, "Could not send 8 bytes"}}));
        }
    }

    // A blocking connect hears the refusal at once.
    tcp::connection b;
    b.connect(ip_port(tcp_lo4(), port), false);
    EXPECT_EQ(b.get_socket(), -1);
    EXPECT_TRUE(b.get_remote_adr() == ip_port(tcp_lo4(), port));
    EXPECT_EQ(take_log(), (std::vector<log_line> {{3, "Could not connect to " + where}}));
    close(holder);
}

TEST_F(Tcp, BlockingConnectStaysBlocking)
{
    tcp l;
    int port = listen_on(l, tcp_lo4());
    ASSERT_GT(port, 0);
    tcp::connection c;
    c.connect(ip_port(tcp_lo4(), port), false);
    ASSERT_GE(c.get_socket(), 0);
    EXPECT_FALSE(nonblocking(c.get_socket()));
}

// Runs in a child that may open no descriptor at all; exits 0 when every
// socket creation failed the expected way.
static void without_descriptors()
{
    rlimit none;
    getrlimit(RLIMIT_NOFILE, &none);
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    log_up = true;
    set_log_level(9);
    set_log_group(0, true);
    log_add_message(log_group::general, 0, str("child marker"));
    log_mutex.lock();
    log_entries.clear();
    log_mutex.unlock();
    tcp l;
    bool bound = l.set_port(0, tcp_lo4());
    tcp::connection c(ip_port(tcp_lo4(), 5060));
    tcp::connection c6(ip_port(lo6(), 5061));
    std::vector<std::string> expect {"Could not open socket", "Could not open a socket for 127.0.0.1:5060",
        "Could not open a socket for [::1]:5061"};
    std::vector<std::string> got;
    log_mutex.lock();
    for (auto const& e : log_entries)
        if (e.level == 0)
            got.push_back(tcp_text(e.text));
    log_mutex.unlock();
    bool ok = !bound && l.get_socket() == -1 && c.get_socket() == -1 && c6.get_socket() == -1 && got == expect;
    _exit(ok ? 0 : 1);
}

TEST_F(Tcp, SocketsThatCannotBeCreated) { EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(0), ""); }

// The accepted side sends; the client is the peer that reads.
class TcpQueue : public Tcp {
protected:
    void SetUp() override
    {
        Tcp::SetUp();
        port = listen_on(l, tcp_lo4());
        ASSERT_GT(port, 0);
        ASSERT_NO_FATAL_FAILURE(make_pair(l, tcp_lo4(), port, reader, sender));
        take_log();
    }
    tcp l;
    int port = 0;
    tcp::connection reader, sender;
};

TEST_F(TcpQueue, SendWritesAtMost64KiBPerCall)
{
    // Room for the whole first write, so the cap is what stops it.
    int big = 1 << 20;
    setsockopt(sender.get_socket(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_GE(int_option(sender.get_socket(), SOL_SOCKET, SO_SNDBUF), 2 * 65536);

    std::string data = pattern(100000);
    EXPECT_TRUE(sender.send_pdu(tcp_make(data)));
    EXPECT_TRUE(sender.output_pending());
    str rest = sender.get_pending();
    EXPECT_EQ(rest.length(), 34464);
    EXPECT_EQ(tcp_text(rest), data.substr(65536));
    EXPECT_FALSE(sender.output_pending());

    // Queued again and written on the next call with nothing new.
    sender.append_pdu(rest);
    EXPECT_TRUE(sender.output_pending());
    ASSERT_TRUE(tcp_wait_for(sender.get_socket(), POLLOUT) & POLLOUT);
    EXPECT_TRUE(sender.send_pdu(str()));
    EXPECT_FALSE(sender.output_pending());
    EXPECT_EQ(read_all(reader, data.size()), data);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(TcpQueue, AppendQueuesWithoutWriting)
{
    sender.append_pdu(str("SIP/2.0 "));
    sender.append_pdu(str("200 OK"));
    EXPECT_TRUE(sender.output_pending());
    EXPECT_EQ(tcp_text(sender.get_pending()), "SIP/2.0 200 OK");
    EXPECT_FALSE(sender.output_pending());
    EXPECT_TRUE(sender.get_pending().empty());

    sender.append_pdu(str("SIP/2.0 "));
    sender.append_pdu(str("180 Ringing"));
    EXPECT_TRUE(sender.send_pdu(str()));
    EXPECT_FALSE(sender.output_pending());
    EXPECT_EQ(read_all(reader, 19), "SIP/2.0 180 Ringing");
    EXPECT_TRUE(take_log().empty());
}

TEST_F(TcpQueue, WouldBlockKeepsEveryByte)
{
    int small = 4096;
    setsockopt(sender.get_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // A fixed receive buffer: it does not grow while the test looks away.
    setsockopt(reader.get_socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Fill both buffers behind the queue's back until the system refuses,
    // and goes on refusing: bytes still on their way into the peer's buffer
    // (late on a loaded machine) would make room again.
    std::string filler(4096, 'f');
    size_t filled = 0;
    for (int quiet = 0; quiet < 3;) {
        size_t const before = filled;
        for (;;) {
            ssize_t n = send(sender.get_socket(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
                break;
            }
            filled += size_t(n);
            ASSERT_LT(filled, size_t(64) << 20);
        }
        quiet = filled == before ? quiet + 1 : 0;
        tcp_wait_for(sender.get_socket(), POLLOUT, 50);
    }

    std::string a = pattern(3000, 1), b = pattern(5000, 2);
    sender.append_pdu(tcp_make(a));
    EXPECT_TRUE(sender.send_pdu(tcp_make(b)));
    EXPECT_TRUE(sender.output_pending());
    EXPECT_EQ(peek_pending(sender), a + b);
    EXPECT_TRUE(sender.send_pdu(str()));
    EXPECT_EQ(peek_pending(sender), a + b);
    EXPECT_TRUE(take_log().empty());

    // Draining the peer lets the queue out, after the filler and in order.
    std::string got;
    size_t want = filled + a.size() + b.size();
    while (got.size() < want) {
        pollfd p[2] = {
            {reader.get_socket(), POLLIN, 0}, {sender.get_socket(), short(sender.output_pending() ? POLLOUT : 0), 0}};
        ASSERT_GT(poll(p, 2, tcp_wait_ms), 0);
        if (p[1].revents & POLLOUT) {
            ASSERT_TRUE(sender.send_pdu(str()));
        }
        if (p[0].revents & POLLIN) {
            str part = reader.get_pdu();
            ASSERT_FALSE(part.empty());
            got += tcp_text(part);
        }
    }
    EXPECT_EQ(got.substr(filled), a + b);
    EXPECT_FALSE(sender.output_pending());
}

TEST_F(TcpQueue, SlowReaderGetsEveryByteInOrder)
{
    int small = 16384;
    setsockopt(sender.get_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string data = pattern(1000003);
    ASSERT_TRUE(sender.send_pdu(tcp_make(data)));
    ASSERT_TRUE(sender.output_pending());

    std::string got;
    int writes = 0, reads = 0;
    while (got.size() < data.size()) {
        pollfd p[2] = {
            {reader.get_socket(), POLLIN, 0}, {sender.get_socket(), short(sender.output_pending() ? POLLOUT : 0), 0}};
        ASSERT_GT(poll(p, 2, tcp_wait_ms), 0) << "stalled at " << got.size();
        if (p[1].revents & POLLOUT) {
            size_t before = peek_pending(sender).size();
            ASSERT_TRUE(sender.send_pdu(str()));
            size_t after = peek_pending(sender).size();
            ASSERT_LE(after, before);
            ASSERT_LE(before - after, 65536u);
            writes++;
        }
        if (p[0].revents & POLLIN) {
            str part = reader.get_pdu();
            ASSERT_FALSE(part.empty());
            ASSERT_LE(part.length(), 32768);
            got += tcp_text(part);
            reads++;
        }
    }
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(sender.output_pending());
    EXPECT_GE(writes, 15); // a million bytes cannot leave in fewer than 16 writes
    EXPECT_GE(reads, 31);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(TcpQueue, SendErrorEmptiesPending)
{
    // The peer resets: the next write fails.
    reader.set_linger();
    reader.close();
    ASSERT_TRUE(tcp_wait_for(sender.get_socket(), POLLIN) & (POLLIN | POLLHUP | POLLERR));
    sender.append_pdu(str("abc"));
    EXPECT_FALSE(sender.send_pdu(str("hello")));
    EXPECT_FALSE(sender.output_pending());
    EXPECT_TRUE(sender.get_pending().empty());
    EXPECT_EQ(take_log(), (std::vector<log_line> {{5, "Could not send 8 bytes"}}));
    EXPECT_GE(sender.get_socket(), 0); // the connection's owner closes it
}

// A peer that never reads is cut off once max_pending bytes wait for it:
// the queue does not grow beyond, the connection is shut down (the peer
// sees its end after what was written) and the cut is logged.
TEST_F(TcpQueue, PeerThatNeverReadsIsCutOffAtTheBound)
{
    int small = 16384;
    setsockopt(sender.get_socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string const chunk = pattern(65536);
    long long offered = 0;
    bool cut = false;
    for (int i = 0; i < 4 * (tcp::connection::max_pending / 65536) && !cut; i++) {
        cut = !sender.send_pdu(tcp_make(chunk));
        offered += static_cast<long long>(chunk.size());
        ASSERT_LE(peek_pending(sender).size(), size_t(tcp::connection::max_pending));
    }
    ASSERT_TRUE(cut);
    // The queue, the socket buffers and one chunk: nothing grew beyond.
    EXPECT_LE(offered, tcp::connection::max_pending + (16LL << 20));
    EXPECT_FALSE(sender.output_pending());
    bool logged = false;
    for (auto const& l : take_log())
        logged = logged || (l.level == 2 && l.text.find("does not read") != std::string::npos);
    EXPECT_TRUE(logged);
    // What was written still arrives, then the end.
    long long got = 0;
    for (;;) {
        ASSERT_TRUE(tcp_wait_for(reader.get_socket(), POLLIN, 30000) & (POLLIN | POLLHUP | POLLERR)) << got;
        str const part = reader.get_pdu();
        if (part.empty())
            break;
        got += part.length();
    }
    EXPECT_LT(got, offered);
}

TEST_F(TcpQueue, ReadTakesAtMost32KiB)
{
    std::string data = pattern(40000);
    int lowat = int(data.size());
    // Readable only once all of it is there.
    ASSERT_EQ(setsockopt(reader.get_socket(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat), 0);
    ASSERT_TRUE(sender.send_pdu(tcp_make(data)));
    while (sender.output_pending()) {
        ASSERT_TRUE(tcp_wait_for(sender.get_socket(), POLLOUT) & POLLOUT);
        ASSERT_TRUE(sender.send_pdu(str()));
    }
    ASSERT_TRUE(tcp_wait_for(reader.get_socket(), POLLIN) & POLLIN);
    int one = 1;
    setsockopt(reader.get_socket(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    str first = reader.get_pdu();
    EXPECT_EQ(first.length(), 32768);
    str second = reader.get_pdu();
    EXPECT_EQ(second.length(), 40000 - 32768);
    EXPECT_EQ(tcp_text(first) + tcp_text(second), data);
    EXPECT_TRUE(reader.get_pdu().empty()); // would block

    // The peer closes: readable, and the read is empty.
    sender.close();
    ASSERT_TRUE(tcp_wait_for(reader.get_socket(), POLLIN) & POLLIN);
    EXPECT_TRUE(reader.get_pdu().empty());
    EXPECT_GE(reader.get_socket(), 0);
}

TEST_F(TcpQueue, LingerResetsTheConnection)
{
    sender.set_linger();
    linger lg;
    socklen_t len = sizeof lg;
    ASSERT_EQ(getsockopt(sender.get_socket(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 0);
    int peer = reader.get_socket();
    sender.close();
    ASSERT_TRUE(tcp_wait_for(peer, POLLIN) & (POLLIN | POLLHUP | POLLERR));
    char b[16];
    errno = 0;
    EXPECT_EQ(recv(peer, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(TcpQueue, TosIsReadBack)
{
    // Numbers with the two low bits clear: on stream sockets the system keeps
    // its own ECN bits there.
    struct row {
        char const* name;
        int tos;
    } const rows[] = {{"af41", 136}, {"EF", 184}, {"cs5", 160}, {"104", 104}, {"be", 0}, {"300", 224}};
    for (auto const& r : rows) {
        sender.set_tos(str(r.name));
        EXPECT_EQ(int_option(sender.get_socket(), IPPROTO_IP, IP_TOS), r.tos) << r.name;
    }
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Tcp, TosOnIPv6)
{
    tcp l;
    int port = listen_on(l, lo6());
    if (port <= 0)
        GTEST_SKIP() << "no IPv6 loopback";
    tcp::connection client, server;
    ASSERT_NO_FATAL_FAILURE(make_pair(l, lo6(), port, client, server));
    take_log();
    // The IP-level option, not the IPv6 traffic class.
    client.set_tos(str("af11"));
    EXPECT_EQ(int_option(client.get_socket(), IPPROTO_IP, IP_TOS), 40);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Tcp, ListenSizeIsClamped)
{
    tcp l;
    ASSERT_GT(listen_on(l, tcp_lo4()), 0);
    struct row {
        int given, kept;
    } const rows[] = {{500, 128}, {-3, 0}, {64, 64}, {128, 128}, {0, 0}, {1, 1}};
    for (auto const& r : rows) {
        l.set_listen_size(r.given);
        EXPECT_EQ(backlog(l.get_socket()), r.kept) << r.given;
    }

    // The same size again does not listen again: a backlog set behind the
    // record's back survives it, a different size replaces it.
    l.set_listen_size(5);
    ASSERT_EQ(listen(l.get_socket(), 20), 0);
    l.set_listen_size(5);
    EXPECT_EQ(backlog(l.get_socket()), 20);
    l.set_listen_size(200); // clamps to 128
    EXPECT_EQ(backlog(l.get_socket()), 128);
    ASSERT_EQ(listen(l.get_socket(), 20), 0);
    l.set_listen_size(1000); // also 128: no listen
    EXPECT_EQ(backlog(l.get_socket()), 20);

    // Nothing on a closed listener.
    l.close();
    l.set_listen_size(7);
    EXPECT_EQ(l.get_socket(), -1);
    EXPECT_EQ(take_log(), (std::vector<log_line> {{7, "TCP: Opening socket on 127.0.0.1:0"}}));
}

TEST_F(Tcp, BindAgainWithSetPort)
{
    tcp l;
    int old_port = listen_on(l, tcp_lo4());
    ASSERT_GT(old_port, 0);
    tcp shared = l;
    l.set_listen_size(3);
    ASSERT_TRUE(l.set_port(0, tcp_lo4()));
    int new_port = local_port(l.get_socket());
    EXPECT_NE(new_port, old_port);
    EXPECT_EQ(shared.get_socket(), l.get_socket()); // replaced for every holder
    EXPECT_EQ(backlog(l.get_socket()), 10);
    EXPECT_TRUE(refused(tcp_lo4(), old_port));
    EXPECT_FALSE(refused(tcp_lo4(), new_port));

    // Bind failures: a port another listener holds.
    tcp other;
    int busy = listen_on(other, tcp_lo4());
    ASSERT_GT(busy, 0);
    take_log();
    EXPECT_FALSE(l.set_port(busy, tcp_lo4()));
    EXPECT_EQ(l.get_socket(), -1);
    EXPECT_EQ(shared.get_socket(), -1);
    EXPECT_EQ(l.get_port(), 0); // earlier values stay
    EXPECT_TRUE(l.get_binding() == tcp_lo4());
    EXPECT_FALSE(l.set_port(busy, str()));
    std::string p = std::to_string(busy);
    EXPECT_EQ(take_log(),
        (std::vector<log_line> {{0, "Could not bind socket to port " + p + " on IP 127.0.0.1"},
            {0, "Could not bind socket to port " + p}}));

    // A listener closed and opened again.
    shared.close();
    EXPECT_EQ(l.get_socket(), -1);
    ASSERT_TRUE(l.set_port(0, tcp_lo4()));
    EXPECT_EQ(int_option(shared.get_socket(), SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST_F(Tcp, ListenerLivesWhileAnAcceptedConnectionDoes)
{
    auto* l = new tcp;
    int port = listen_on(*l, tcp_lo4());
    ASSERT_GT(port, 0);
    int fd = l->get_socket();
    tcp::connection client, server;
    ASSERT_NO_FATAL_FAILURE(make_pair(*l, tcp_lo4(), port, client, server));
    tcp::connection copy = server;
    delete l;

    // Still listening: a new client completes its connect.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_FALSE(refused(tcp_lo4(), port));

    server.close();
    EXPECT_TRUE(is_open(fd)); // the copy holds the record
    copy.close();
    EXPECT_TRUE(refused(tcp_lo4(), port));
}

TEST_F(Tcp, ClosingTwiceReleasesOnce)
{
    tcp l;
    int port = listen_on(l, tcp_lo4());
    ASSERT_GT(port, 0);
    tcp::connection client, server;
    ASSERT_NO_FATAL_FAILURE(make_pair(l, tcp_lo4(), port, client, server));

    tcp::connection a = server;
    tcp::connection b = a;
    a.close();
    a.close();
    EXPECT_EQ(a.get_socket(), -1);
    server.close();
    // b still holds the record: it writes and the peer reads.
    ASSERT_GE(b.get_socket(), 0);
    EXPECT_TRUE(b.send_pdu(str("still here")));
    EXPECT_EQ(read_all(client, 10), "still here");

    // Assigning over the last share ends the record: the peer sees the end.
    b = tcp::connection();
    EXPECT_EQ(b.get_socket(), -1);
    ASSERT_TRUE(tcp_wait_for(client.get_socket(), POLLIN) & POLLIN);
    EXPECT_TRUE(client.get_pdu().empty());
    b.close();
}

TEST_F(Tcp, DefaultConnection)
{
    tcp::connection c;
    EXPECT_EQ(c.get_socket(), -1);
    EXPECT_TRUE(c.get_local_adr().adr.empty());
    EXPECT_EQ(c.get_local_adr().port, 0);
    EXPECT_TRUE(c.get_remote_adr().adr.empty());
    EXPECT_EQ(c.get_remote_adr().port, 0);
    EXPECT_FALSE(c.output_pending());
    EXPECT_TRUE(c.get_pending().empty());
    EXPECT_TRUE(c.get_pdu().empty());
    c.set_tos(str("ef"));
    c.set_linger();
    EXPECT_TRUE(take_log().empty());

    c.append_pdu(str("lost"));
    EXPECT_FALSE(c.output_pending());
    EXPECT_FALSE(c.send_pdu(str("12345")));
    EXPECT_EQ(take_log(),
        (std::vector<log_line> {{0, "Could not append PDU because no connection reference available"},
            {1, "Could not send via TCP: 5 bytes"}}));
    c.close();
    c.close();
    EXPECT_EQ(c.get_socket(), -1);

    tcp l; // a listener that never opened
    EXPECT_EQ(l.get_socket(), -1);
    EXPECT_EQ(l.get_port(), 0);
    EXPECT_TRUE(l.get_binding().empty());
}

TEST_F(Tcp, MessagesAreFilteredByLevel)
{
    set_log_level(6);
    tcp l;
    ASSERT_GT(listen_on(l, tcp_lo4()), 0);
    tcp::connection c;
    c.send_pdu(str("x"));
    EXPECT_EQ(take_log(), (std::vector<log_line> {{1, "Could not send via TCP: 1 bytes"}}));
    set_log_group(0, false);
    c.send_pdu(str("x"));
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Tcp, AcceptOnAClosedListenerFails)
{
    tcp l;
    tcp::connection c(l);
    EXPECT_EQ(c.get_socket(), -1);
    EXPECT_TRUE(c.get_remote_adr().adr.empty());
    // The failed accept still held a share, which it gives back.
    c.close();
    EXPECT_TRUE(take_log().empty());
}

// Connections of one listener end on several threads while the listener
// handle goes away: exactly one of them closes the listening socket.
TEST_F(Tcp, SharesAreReleasedAcrossThreads)
{
    single_thread_mode = false; // strings are shared between threads from here on
    constexpr int count = 8;
    for (int round = 0; round < 4; round++) {
        auto* l = new tcp;
        int port = listen_on(*l, tcp_lo4());
        ASSERT_GT(port, 0);
        std::vector<tcp::connection> clients(count), servers(count);
        for (int i = 0; i < count; i++)
            ASSERT_NO_FATAL_FAILURE(make_pair(*l, tcp_lo4(), port, clients[i], servers[i]));
        std::vector<std::thread> threads;
        for (int i = 0; i < count; i++)
            threads.emplace_back([c = servers[i]]() mutable {
                tcp::connection copy = c;
                c.close();
                copy.close();
            });
        servers.clear();
        delete l;
        for (auto& t : threads)
            t.join();
        EXPECT_TRUE(refused(tcp_lo4(), port));
        for (auto& c : clients) {
            ASSERT_TRUE(tcp_wait_for(c.get_socket(), POLLIN) & POLLIN);
            EXPECT_TRUE(c.get_pdu().empty());
        }
    }
}
