// The SNTP server over loopback: the reply byte by byte, its time stamps
// against a set clock, which requests get an answer, the reference
// identifier per family, the sockets ntp_start opens from the setting, and a
// real client (sntp) accepting the answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "db/config.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"
#include "runtime/ntp.h"
#include "runtime/process.h"
#include "runtime/udp.h"
#include "tests/support/ports.h"

namespace {

using test_support::have_ipv6_loopback;

using bytes = std::vector<unsigned char>;

constexpr int ntp_wait_ms = 2000;

std::string ntp_hex(bytes const& b, size_t from, size_t n)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = from; i < from + n && i < b.size(); i++) {
        if (i > from)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

uint32_t get32(bytes const& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
uint64_t get64(bytes const& b, size_t at) { return uint64_t(get32(b, at)) << 32 | get32(b, at + 4); }

// A request of the given length: first byte as given, the rest zero except
// the transmit time stamp (bytes 40..47, as far as the length reaches), by
// which the reply is recognised.
bytes ntp_request(unsigned char first, size_t length, uint64_t transmit)
{
    bytes r(length, 0);
    if (length)
        r[0] = first;
    for (size_t i = 0; i < 8 && 40 + i < length; i++)
        r[40 + i] = static_cast<unsigned char>(transmit >> (56 - 8 * i));
    return r;
}

// A plain client socket on the loopback address of one family.
class client {
public:
    explicit client(int family)
        : family(family)
    {
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a = address(0);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), length()) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~client()
    {
        if (fd >= 0)
            close(fd);
    }
    client(client const&) = delete;
    client& operator=(client const&) = delete;

    bool ok() const { return fd >= 0; }

    bool send(bytes const& data, int port)
    {
        sockaddr_storage a = address(port);
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), length()) ==
            ssize_t(data.size());
    }

    // The next datagram within the wait, with the port it came from; false
    // when none came.
    bool receive(bytes& data, int& from_port)
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, ntp_wait_ms) != 1)
            return false;
        unsigned char buf[2048];
        sockaddr_storage a {};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0)
            return false;
        data.assign(buf, buf + n);
        from_port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        return true;
    }

private:
    sockaddr_storage address(int port) const
    {
        sockaddr_storage a {};
        if (family == AF_INET6) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&a);
            s->sin6_family = AF_INET6;
            s->sin6_addr = in6addr_loopback;
            s->sin6_port = htons(uint16_t(port));
        } else {
            auto* s = reinterpret_cast<sockaddr_in*>(&a);
            s->sin_family = AF_INET;
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            s->sin_port = htons(uint16_t(port));
        }
        return a;
    }
    socklen_t length() const { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    int family;
    int fd = -1;
};

// What the main loop does for a readable server socket: one receive, and a
// non-empty datagram goes to ntp_server with its sender.
bool serve_one(udp& server)
{
    pollfd p {server.get_socket(), POLLIN, 0};
    if (poll(&p, 1, ntp_wait_ms) != 1)
        return false;
    str data;
    ip_port source;
    server.get_pdu(data, source, false);
    if (data.empty())
        return false;
    ntp_server(data, source);
    return true;
}

// The families in use, the port setting and the clock as they were, and both
// server sockets closed afterwards.
class ntp_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ipv4 = system_ipv4;
        saved_ipv6 = system_ipv6;
        saved_port = ctrl_read_registry(ctrl_settings::ip_ntp_port);
        system_ipv4 = true;
        system_ipv6 = have_ipv6_loopback();
    }
    void TearDown() override
    {
        ntp_server4.close();
        ntp_server6.close();
        ntp_set_clock(0);
        system_ipv4 = saved_ipv4;
        system_ipv6 = saved_ipv6;
        ctrl_write_setting(ctrl_settings::ip_ntp_port, saved_port);
    }

    void start(char const* port)
    {
        ctrl_write_setting(ctrl_settings::ip_ntp_port, str(port));
        ntp_start();
    }

    // One request from c to the server of its family, served; the reply or
    // an empty vector.
    bytes exchange(client& c, udp& server, bytes const& req)
    {
        bytes reply;
        int from = 0;
        if (!c.send(req, server.get_port()) || !serve_one(server) || !c.receive(reply, from))
            reply.clear();
        return reply;
    }

    bool saved_ipv4 = false, saved_ipv6 = false;
    str saved_port;
};

// 12:00:00.500 UTC on 1 January 2000.
constexpr unsigned long long y2k_noon_ms = 946728000500ULL;
constexpr uint64_t client_stamp = 0x0123456789ABCDEFULL;

TEST_F(ntp_fixture, ReplyByteByByte)
{
    start("0");
    ASSERT_TRUE(ntp_server4.open());
    client c(AF_INET);
    ASSERT_TRUE(c.ok());
    ntp_set_clock(y2k_noon_ms);
    bytes const reply = exchange(c, ntp_server4, ntp_request(0x1B, 48, client_stamp));
    ASSERT_EQ(reply.size(), 48u);

    struct field {
        char const* name;
        size_t offset, size;
        char const* expected;
    };
    field const fields[] = {
        {"leap, version, mode", 0, 1, "1C"},
        {"stratum", 1, 1, "02"},
        {"poll", 2, 1, "00"},
        {"precision", 3, 1, "EE"},
        {"root delay", 4, 4, "00 00 00 00"},
        {"root dispersion", 8, 4, "00 00 00 00"},
        {"reference identifier", 12, 4, "7F 00 00 01"},
        {"reference timestamp", 16, 8, "00 00 00 00 00 00 00 00"},
        {"originate timestamp", 24, 8, "01 23 45 67 89 AB CD EF"},
        {"receive timestamp", 32, 8, "BC 18 6A C0 7F FF FF 6C"},
        {"transmit timestamp", 40, 8, "BC 18 6A C0 7F FF FF 6C"},
    };
    size_t covered = 0;
    for (field const& f : fields) {
        EXPECT_EQ(f.offset, covered) << f.name;
        EXPECT_EQ(ntp_hex(reply, f.offset, f.size), f.expected) << f.name;
        covered = f.offset + f.size;
    }
    EXPECT_EQ(covered, 48u);
}

TEST_F(ntp_fixture, TimestampsFollowTheClock)
{
    start("0");
    ASSERT_TRUE(ntp_server4.open());
    client c(AF_INET);
    ASSERT_TRUE(c.ok());
    struct row {
        unsigned long long clock_ms;
        uint32_t seconds, fraction;
    };
    row const rows[] = {
        {y2k_noon_ms, 3155716800u, 2147483500u},
        {1700000000000ULL, 3908988800u, 0u},
        {1700000000001ULL, 3908988800u, 4294967u},
        // The largest fraction still fits 32 bits.
        {1700000000999ULL, 3908988800u, 4290672033u},
        // The NTP era ends early in 2036: the seconds wrap to 0.
        {2085978495999ULL, 4294967295u, 4290672033u},
        {2085978496000ULL, 0u, 0u},
        {2085978497250ULL, 1u, 1073741750u},
    };
    for (row const& r : rows) {
        ntp_set_clock(r.clock_ms);
        bytes const reply = exchange(c, ntp_server4, ntp_request(0x23, 48, client_stamp));
        ASSERT_EQ(reply.size(), 48u) << r.clock_ms;
        EXPECT_EQ(get32(reply, 32), r.seconds) << r.clock_ms;
        EXPECT_EQ(get32(reply, 36), r.fraction) << r.clock_ms;
        EXPECT_EQ(get64(reply, 40), get64(reply, 32)) << r.clock_ms;
    }
}

TEST_F(ntp_fixture, SystemClockWhenNotSet)
{
    start("0");
    ASSERT_TRUE(ntp_server4.open());
    client c(AF_INET);
    ASSERT_TRUE(c.ok());
    auto ntp_seconds = [](atimestamp t) { return uint32_t(uint64_t(t.get_time()) + 2208988800ULL); };
    uint32_t const before = ntp_seconds(atimestamp::now());
    bytes const reply = exchange(c, ntp_server4, ntp_request(0x1B, 48, client_stamp));
    uint32_t const after = ntp_seconds(atimestamp::now());
    ASSERT_EQ(reply.size(), 48u);
    EXPECT_GE(get32(reply, 40), before);
    EXPECT_LE(get32(reply, 40), after);
    EXPECT_LT(get32(reply, 44), 4294967u * 1000u);
}

// Every case is followed by a good request with a stamp of its own: the
// first reply after an unanswered case must be the marker's, so no reply
// to the case came before it, and no wait for an absence is needed.
TEST_F(ntp_fixture, OnlyClientRequestsOfFullLengthAreAnswered)
{
    start("0");
    ASSERT_TRUE(ntp_server4.open());
    client c(AF_INET);
    ASSERT_TRUE(c.ok());
    struct row {
        char const* name;
        unsigned char first;
        size_t length;
        bool answered;
    };
    row const rows[] = {
        {"version 3 client", 0x1B, 48, true},
        {"version 4 client", 0x23, 48, true},
        // Leap bits and version are not read.
        {"unsynchronised version 4 client", 0xE3, 48, true},
        {"version 1 client", 0x0B, 48, true},
        {"with key id and digest", 0x23, 68, true},
        {"server mode", 0x1C, 48, false},
        {"symmetric active", 0x19, 48, false},
        {"broadcast", 0x1D, 48, false},
        {"control", 0x1E, 48, false},
        {"mode 0", 0x18, 48, false},
        {"47 bytes", 0x1B, 47, false},
        {"one byte", 0x1B, 1, false},
    };
    uint64_t stamp = 1;
    for (row const& r : rows) {
        uint64_t const case_stamp = stamp++, marker_stamp = stamp++;
        ASSERT_TRUE(c.send(ntp_request(r.first, r.length, case_stamp), ntp_server4.get_port())) << r.name;
        ASSERT_TRUE(serve_one(ntp_server4)) << r.name;
        ASSERT_TRUE(c.send(ntp_request(0x1B, 48, marker_stamp), ntp_server4.get_port())) << r.name;
        ASSERT_TRUE(serve_one(ntp_server4)) << r.name;

        bytes reply;
        int from = 0;
        ASSERT_TRUE(c.receive(reply, from)) << r.name;
        if (r.answered) {
            ASSERT_EQ(reply.size(), 48u) << r.name;
            EXPECT_EQ(get64(reply, 24), case_stamp) << r.name;
            EXPECT_EQ(ntp_hex(reply, 0, 4), "1C 02 00 EE") << r.name;
            ASSERT_TRUE(c.receive(reply, from)) << r.name;
        }
        ASSERT_EQ(reply.size(), 48u) << r.name;
        EXPECT_EQ(get64(reply, 24), marker_stamp) << r.name << ": answered although it should not be";
    }
}

// Each family is answered from its own socket, with the local IPv4 address
// or "IPv6" as reference identifier.
TEST_F(ntp_fixture, EachFamilyAnswersFromItsOwnSocket)
{
    if (!system_ipv6)
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    start("0");
    ASSERT_TRUE(ntp_server4.open());
    ASSERT_TRUE(ntp_server6.open());
    ASSERT_NE(ntp_server4.get_port(), ntp_server6.get_port());
    struct row {
        int family;
        udp* server;
        char const* reference;
    };
    row const rows[] = {
        {AF_INET, &ntp_server4, "7F 00 00 01"}, {AF_INET6, &ntp_server6, "49 50 76 36"}, // "IPv6"
    };
    for (row const& r : rows) {
        client c(r.family);
        ASSERT_TRUE(c.ok()) << r.family;
        ASSERT_TRUE(c.send(ntp_request(0x23, 48, client_stamp), r.server->get_port()));
        ASSERT_TRUE(serve_one(*r.server));
        bytes reply;
        int from = 0;
        ASSERT_TRUE(c.receive(reply, from)) << r.family;
        ASSERT_EQ(reply.size(), 48u);
        EXPECT_EQ(from, r.server->get_port()) << r.family;
        EXPECT_EQ(ntp_hex(reply, 12, 4), r.reference) << r.family;
        EXPECT_EQ(get64(reply, 24), client_stamp) << r.family;
    }
}

TEST_F(ntp_fixture, StartOpensTheSocketsOfTheSetting)
{
    struct row {
        char const* setting;
        bool ipv4, ipv6;
        bool open4, open6;
    };
    row const rows[] = {
        {"", true, true, false, false},
        {"ntp", true, true, false, false},
        {"12x", true, true, false, false},
        {"1 2", true, true, false, false},
        {"-", true, true, false, false},
        // A number, but no port: the socket layer refuses it.
        {"-5", true, true, false, false},
        {"70000", true, true, false, false},
        {"0", true, true, true, true},
        {" 0 ", true, true, true, true},
        {"0", true, false, true, false},
        {"0", false, true, false, true},
    };
    bool const v6 = have_ipv6_loopback();
    for (row const& r : rows) {
        if (r.ipv6 && !r.ipv4 && !v6)
            continue;
        system_ipv4 = r.ipv4;
        system_ipv6 = r.ipv6 && v6;
        start(r.setting);
        EXPECT_EQ(ntp_server4.open(), r.open4) << '"' << r.setting << '"';
        EXPECT_EQ(ntp_server6.open(), r.open6 && v6) << '"' << r.setting << '"';
        ntp_server4.close();
        ntp_server6.close();
    }
}

TEST_F(ntp_fixture, BothFamiliesOnTheConfiguredPort)
{
    int const port = test_support::free_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    start(std::to_string(port).c_str());
    ASSERT_TRUE(ntp_server4.open());
    EXPECT_EQ(ntp_server4.get_port(), port);
    if (system_ipv6) {
        ASSERT_TRUE(ntp_server6.open());
        EXPECT_EQ(ntp_server6.get_port(), port);
    }
    client c(AF_INET);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(exchange(c, ntp_server4, ntp_request(0x1B, 48, client_stamp)).size(), 48u);
}

// Serves both server sockets on a thread of its own, as the main loop does,
// until stopped.
class server_thread {
public:
    server_thread()
    {
        // Strings and locks are shared with the test's thread from here on.
        single_thread_mode = false;
        if (pipe2(stop, O_CLOEXEC) != 0)
            stop[0] = stop[1] = -1;
        worker = std::thread([this] { run(); });
    }
    ~server_thread()
    {
        finish();
        for (int fd : stop)
            if (fd >= 0)
                close(fd);
    }
    server_thread(server_thread const&) = delete;
    server_thread& operator=(server_thread const&) = delete;

    // Stops the thread; the number of datagrams it handed to ntp_server.
    int finish()
    {
        if (worker.joinable()) {
            if (stop[1] < 0 || write(stop[1], "x", 1) != 1)
                ADD_FAILURE() << "cannot stop the server thread";
            worker.join();
        }
        return served;
    }

private:
    void run()
    {
        for (;;) {
            pollfd p[3] = {
                {stop[0], POLLIN, 0}, {ntp_server4.get_socket(), POLLIN, 0}, {ntp_server6.get_socket(), POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents)
                return;
            for (udp* u : {&ntp_server4, &ntp_server6}) {
                pollfd& q = u == &ntp_server4 ? p[1] : p[2];
                if (!(q.revents & POLLIN))
                    continue;
                str data;
                ip_port source;
                u->get_pdu(data, source, false);
                if (!data.empty()) {
                    ntp_server(data, source);
                    served++;
                }
            }
        }
    }

    int stop[2] = {-1, -1};
    int served = 0;
    std::thread worker;
};

// The stock client asks port 123 only, so this needs root and a free port.
// The clock is set in the past: the offset the client reports shows that it
// took the time from these replies.
TEST_F(ntp_fixture, RealClientAcceptsTheReplies)
{
    REQUIRE_TOOL("sntp");
    std::string const sntp = find_program("sntp");
    if (geteuid() != 0)
        GTEST_SKIP() << "sntp asks port 123 only, which needs root to bind";
    test_support::fixed_port_lock turn(123, 60);
    ASSERT_TRUE(turn.held());
    start("123");
    if (!ntp_server4.open())
        GTEST_SKIP() << "port 123 is in use on this machine";

    struct row {
        char const* host;
        udp* server;
    };
    row const rows[] = {{"127.0.0.1", &ntp_server4}, {"::1", &ntp_server6}};
    for (row const& r : rows) {
        if (!r.server->open())
            continue;
        ntp_set_clock(y2k_noon_ms);
        double const now_s = double(time(nullptr));
        server_thread serving;
        child_result const res = run_child(sntp, {"-j", "-t", "2", r.host}, "/", std::chrono::seconds(20));
        EXPECT_EQ(serving.finish(), 1) << r.host;
        ASSERT_EQ(res.error, "") << r.host;
        ASSERT_FALSE(res.timed_out) << r.host;
        ASSERT_TRUE(res.exited) << r.host;
        EXPECT_EQ(res.exit_code, 0) << r.host << "\nout: " << res.out << "\nerr: " << res.err;
        EXPECT_NE(res.out.find("\"stratum\":2"), std::string::npos) << res.out;
        EXPECT_NE(res.out.find("\"leap\":\"no-leap\""), std::string::npos) << res.out;
        size_t const at = res.out.find("\"offset\":");
        ASSERT_NE(at, std::string::npos) << res.out;
        double const offset = strtod(res.out.c_str() + at + 9, nullptr);
        // The client's clock ran on while it asked, however long that took
        // on a loaded machine: the offset lies between the two readings.
        double const after_s = double(time(nullptr));
        double const y2k_s = double(y2k_noon_ms) / 1000.0;
        EXPECT_GE(offset, y2k_s - after_s - 2.0) << res.out;
        EXPECT_LE(offset, y2k_s - now_s + 2.0) << res.out;
    }
}

}
