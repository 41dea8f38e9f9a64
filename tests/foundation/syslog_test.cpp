// Syslog: the datagram's bytes on the wire, and the local system log.

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/syslog_client.h"
#include "foundation/trace.h"
#include "runtime/ntp.h"
#include "test_support.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"

namespace {
std::string syslog_s(str const& v) { return test_text::text(v); }

// One datagram from a descriptor, waiting at most two seconds.
std::string receive(int fd)
{
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return "<nothing arrived>";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

// Reads away whatever datagrams are waiting.
void flush(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) { }
}

tm march5()
{
    tm t {};
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 9;
    return t;
}
}

TEST(Syslog, PriorityFromLevel)
{
    struct row {
        int level, pri;
    } const rows[] = {{0, 128}, {1, 129}, {4, 132}, {5, 133}, {6, 133}, {7, 134}, {8, 135}, {9, 135}, {-1, 127}};
    for (auto const& r : rows)
        EXPECT_EQ(syslog_client::get_pri_value(16, r.level), r.pri) << r.level;
}

TEST(Syslog, TimeStamp)
{
    tm t = march5();
    EXPECT_EQ(syslog_s(syslog_client::get_timestamp(&t)), "Mar 05 07:08:09");
    t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23;
    EXPECT_EQ(syslog_s(syslog_client::get_timestamp(&t)), "Dec 31 23:08:09");
    t.tm_mon = 12;
    EXPECT_EQ(syslog_s(syslog_client::get_timestamp(&t)), "Jan 31 23:08:09");
}

// The client binds local port 514 and the server is this host's port 514, so
// the datagrams come back to the client's own socket on loopback: that socket
// is the listener here. Binding 514 needs root.
TEST(Syslog, DatagramsOnTheWire)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding port 514 needs root";
    test_support::fixed_port_lock turn(514, 60);
    ASSERT_TRUE(turn.held());
    log_up = true;
    set_log_level(9);
    sl_client.set_host_name();
    std::string host = syslog_s(sl_client.get_host_name());
    ASSERT_FALSE(host.empty());

    for (char const* server : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(server);
        set_syslog_server_ip(str(server));
        udp const& sock = sl_client.get_socket();
        ASSERT_TRUE(sock.open());
        EXPECT_EQ(sock.get_binding().length(), server[0] == '[' ? 16 : 4);
        EXPECT_EQ(sock.get_port(), 514);
        int fd = sock.get_socket();

        tm t = march5();
        sl_client.send_syslog(5, str("hello"), str(), &t);
        EXPECT_EQ(receive(fd), "<133>Mar 05 07:08:09 " + host + " hello ") << "ends in a blank";

        sl_client.send_syslog(0, str("call"), str("INVITE sip:a\r\nVia: b"), &t);
        EXPECT_EQ(receive(fd), "<128>Mar 05 07:08:09 " + host + " call INVITE sip:a\r\nVia: b");

        std::string big(2000, 'x');
        sl_client.send_syslog(9, str("packet"), str(big.c_str()), &t);
        std::string got = receive(fd);
        EXPECT_EQ(got.size(), 1024u);
        EXPECT_EQ(got.substr(0, 5), "<135>");
    }

    // Through the log: every entry the logging thread writes is sent.
    set_syslog_server_ip(str("127.0.0.1"));
    setenv("TZ", "UTC", 1);
    tzset();
    ntp_set_clock(1709622489000ULL); // 2024-03-05 07:08:09 UTC
    set_log_file(str());
    drain_log_queue(); // what the reconfiguration logged itself
    flush(sl_client.get_socket().get_socket());
    log_add_message(log_group::general, 7, str("through the log"), str());
    drain_log_queue();
    EXPECT_EQ(receive(sl_client.get_socket().get_socket()), "<134>Mar 05 07:08:09 " + host + " through the log ");

    // Disabled: nothing more is sent.
    set_syslog_server_ip(str());
    drain_log_queue();
    flush(sl_client.get_socket().get_socket());
    tm t = march5();
    sl_client.send_syslog(5, str("silent"), str(), &t);
    pollfd p {sl_client.get_socket().get_socket(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
    ntp_set_clock(0);
}

// Without port 514 (another program has it, or the process lacks the
// privileges) the client still sends, from a port the system picks.
TEST(Syslog, SendsFromAnotherPortWhen514IsTaken)
{
    test_support::fixed_port_lock turn(514, 60);
    ASSERT_TRUE(turn.held());
    // An IPv6 server moves the client off the IPv4 port 514 it may hold.
    set_syslog_server_ip(str("[::1]"));
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(514);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(server);
        GTEST_SKIP() << "port 514 cannot be bound: it needs root";
    }
    test_support::open_test_log("syslog fallback");
    set_syslog_server_ip(str("127.0.0.1"));
    std::vector<test_support::logged> said = test_support::take_log();
    udp const& sock = sl_client.get_socket();
    ASSERT_TRUE(sock.open());
    EXPECT_NE(sock.get_port(), 514);
    EXPECT_NE(sock.get_port(), 0);
    bool told = false;
    for (auto const& l : said) {
        EXPECT_NE(l.text, "UDP::set destination: No socket");
        told = told || l.text == "syslog messages will be sent to 127.0.0.1";
    }
    EXPECT_TRUE(told);

    sl_client.set_host_name();
    tm t = march5();
    sl_client.send_syslog(5, str("hello"), str(), &t);
    EXPECT_EQ(receive(server), "<133>Mar 05 07:08:09 " + syslog_s(sl_client.get_host_name()) + " hello ");
    set_syslog_server_ip(str());
    close(server);
}

TEST(Syslog, LocalSystemLogSink)
{
    // A sink of our own in place of the machine's log socket.
    char dir[] = "/tmp/tolmund-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log";
    int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    local_syslog_path = str(path.c_str());
    init_syslog();
    send_syslog(str("Starting up"));
    std::string got = receive(sink);
    std::string tail = "PBX[" + std::to_string(getpid()) + "]: PBX: Starting up";
    EXPECT_EQ(got.substr(0, 4), "<29>");
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_EQ(got.size(), 4 + 15 + 1 + tail.size()) << got;

    // Without a log socket, messages are dropped quietly.
    local_syslog_path = str("/nonexistent/log");
    send_syslog(str("dropped"));
    close(sink);
    unlink(path.c_str());
    rmdir(dir);
}
