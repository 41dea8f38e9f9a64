// The datagram socket handle over loopback: binding (both families, the
// IPv6-only rule, busy and illegal ports), sending and receiving, the TOS
// names, receive time stamps, multicast joins, and the shared records with
// their reference counts across threads. Every socket is on an ephemeral port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/trace.h"
#include "tests/support/ports.h"
#include "runtime/udp.h"
#include "tests/support/text.h"
#include "tests/support/log_capture.h"

namespace {

using test_support::have_ipv6_loopback;

std::string udp_s(str const& v) { return test_text::text(v); }

str const udp_lo4(127, 0, 0, 1);

str udp_v6(std::initializer_list<unsigned char> head, unsigned char last)
{
    unsigned char b[16] = {0};
    int i = 0;
    for (unsigned char c : head)
        b[i++] = c;
    b[15] = last;
    return str(b, 16);
}
str const udp_lo6 = udp_v6({}, 1);
str const udp_any6 = udp_v6({}, 0);

#define NEED_IPV6()                                                                                                    \
    do {                                                                                                               \
        if (!have_ipv6_loopback())                                                                                     \
            GTEST_SKIP() << "no IPv6 loopback address on this machine";                                                \
    } while (0)

bool readable_within(udp const& u, int ms)
{
    pollfd p {u.get_socket(), POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Sends the text from `sender` to `destination` and waits up to 2 s until
// `to` can read it.
::testing::AssertionResult delivered(udp& sender, ip_port const& destination, str const& text, udp const& to)
{
    if (!sender.set_destination(destination))
        return ::testing::AssertionFailure() << "no destination";
    if (!sender.send_pdu(text, false))
        return ::testing::AssertionFailure() << "send failed";
    if (!readable_within(to, 2000))
        return ::testing::AssertionFailure() << "nothing arrived within 2 s";
    return ::testing::AssertionSuccess();
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The wall clock on the 8 kHz sample scale of get_timestamp.
unsigned int wall_samples()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned int>(static_cast<unsigned long long>(ts.tv_sec) * 8000ULL +
        static_cast<unsigned long long>(ts.tv_nsec / 1000) / 125ULL);
}

struct line {
    int level;
    std::string text;
    bool operator==(line const& o) const { return level == o.level && text == o.text; }
};
std::ostream& operator<<(std::ostream& o, line const& l) { return o << l.level << " \"" << l.text << "\""; }

// The log up at level 9 with only the general group on, an empty history,
// and the previous log state back afterwards.
struct udp_fixture : ::testing::Test {
    bool saved_up = false;
    int saved_level = 0;
    bool saved_groups[log_groups] = {};
    int marks = 0;

    void SetUp() override
    {
        saved_up = log_up;
        saved_level = get_log_level();
        for (int g = 0; g < log_groups; g++)
            saved_groups[g] = log_enabled[g];
        log_up = true;
        set_log_level(9);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, g == 0);
        set_log_length(1000);
        fresh();
    }
    void TearDown() override
    {
        clear_log();
        drain_log_queue();
        log_up = saved_up;
        set_log_level(saved_level);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, saved_groups[g]);
    }
    // Empties the history after a message of its own, so the next message
    // is never folded into an equal one logged before.
    void fresh()
    {
        log_add_message(log_group::general, 9, str::sprintf("udp test mark %d", str::arg_int(++marks)));
        clear_log();
        drain_log_queue();
    }
    static std::vector<line> lines()
    {
        std::vector<line> r;
        for (test_support::logged& e : test_support::logged_now())
            r.push_back({e.level, std::move(e.text)});
        return r;
    }
    static bool logged(int lvl, std::string const& text)
    {
        for (auto const& l : lines())
            if (l.level == lvl && l.text == text)
                return true;
        return false;
    }
    static bool logged_containing(std::string const& part)
    {
        for (auto const& l : lines())
            if (l.text.find(part) != std::string::npos)
                return true;
        return false;
    }
};

struct family {
    char const* name;
    str address; // loopback
    std::string readable;
    str any;
    std::string any_readable;
    bool v6;
};
std::vector<family> families()
{
    return {{"IPv4", udp_lo4, "127.0.0.1", str(), "", false}, {"IPv6", udp_lo6, "[::1]", udp_any6, "[::]", true}};
}
}

TEST_F(udp_fixture, BindSendAndReceiveOnLoopback)
{
    for (auto const& f : families()) {
        SCOPED_TRACE(f.name);
        if (f.v6 && !have_ipv6_loopback())
            continue;
        fresh();
        udp a, b;
        ASSERT_TRUE(a.set_port(0, f.address, true));
        ASSERT_TRUE(b.set_port(0, f.any, false));
        EXPECT_EQ(lines(),
            (std::vector<line> {
                {7, "UDP: Opening socket on " + f.readable}, {9, "UDP: Opening socket on " + f.any_readable}}));
        EXPECT_TRUE(a.open());
        EXPECT_GT(a.get_port(), 0);
        EXPECT_GT(b.get_port(), 0);
        EXPECT_NE(a.get_port(), b.get_port());
        EXPECT_TRUE(a.get_binding() == f.address);
        int fl = fcntl(a.get_socket(), F_GETFL);
        EXPECT_TRUE(fl & O_NONBLOCK) << "descriptors never block";

        ASSERT_TRUE(delivered(a, ip_port(f.address, b.get_port()), str("INVITE sip:x"), b));
        str data;
        ip_port from;
        b.get_pdu(data, from, false);
        EXPECT_EQ(udp_s(data), "INVITE sip:x");
        EXPECT_TRUE(from.adr == f.address);
        EXPECT_EQ(from.port, a.get_port());

        // The answer goes back to the source; received into the caller's buffer.
        ASSERT_TRUE(b.set_destination(from));
        ASSERT_TRUE(b.send_pdu(str("SIP/2.0 200 OK-trailing"), 14, false));
        ASSERT_TRUE(readable_within(a, 2000));
        char buffer[64];
        a.get_pdu(data, from, buffer, int(sizeof buffer), false);
        EXPECT_EQ(udp_s(data), "SIP/2.0 200 OK");
        EXPECT_EQ(from.port, b.get_port());
        EXPECT_FALSE(logged_containing("recvfrom")) << "a datagram read is no error";
    }
}

TEST_F(udp_fixture, AnyAddressTakesTrafficOfEveryLocalAddressAndReportsTheSystemPort)
{
    udp u, sender;
    ASSERT_TRUE(u.set_port(0, str(), true));
    EXPECT_TRUE(logged(7, "UDP: Opening socket on ")) << "no address in the text";
    EXPECT_TRUE(u.get_binding().empty());
    int port = u.get_port();
    ASSERT_GT(port, 0);
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(u.get_socket(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));

    ASSERT_TRUE(sender.set_port(0, udp_lo4, true));
    ASSERT_TRUE(delivered(sender, ip_port(udp_lo4, port), str("x"), u));
    str data;
    ip_port from;
    u.get_pdu(data, from, false);
    EXPECT_EQ(udp_s(data), "x");
    EXPECT_TRUE(from.adr == udp_lo4);
}

TEST_F(udp_fixture, PortsGivenOrAskedForAndTheCacheAcrossCloseAndRebind)
{
    // IPv4 with a port: the text carries it and get_port gives it.
    udp probe;
    ASSERT_TRUE(probe.set_port(0, udp_lo4, true));
    int p4 = probe.get_port();
    probe.close();
    EXPECT_FALSE(probe.open());
    EXPECT_EQ(probe.get_socket(), -1);
    EXPECT_EQ(probe.get_port(), 0);
    EXPECT_TRUE(probe.get_binding() == udp_lo4) << "close keeps the binding";

    udp u;
    fresh();
    ASSERT_TRUE(u.set_port(p4, udp_lo4, true));
    EXPECT_TRUE(logged(7, "UDP: Opening socket on 127.0.0.1:" + std::to_string(p4)));
    EXPECT_EQ(u.get_port(), p4);

    // Rebinding the open record as IPv6: the port of the old socket must not
    // be reported for the new one.
    if (!have_ipv6_loopback())
        return;
    int fd_before = u.get_socket();
    ASSERT_TRUE(u.set_port(0, udp_lo6, true));
    EXPECT_FALSE(fd_open(fd_before) && fd_before != u.get_socket()) << "the old descriptor is closed";
    int p6 = u.get_port();
    sockaddr_in6 sa {};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(u.get_socket(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(p6, ntohs(sa.sin6_port));

    // IPv6 with a given port on a fresh record: the port is looked up.
    u.close();
    udp w;
    fresh();
    ASSERT_TRUE(w.set_port(p6, udp_lo6, false));
    EXPECT_TRUE(logged(9, "UDP: Opening socket on [::1]:" + std::to_string(p6)));
    EXPECT_EQ(w.get_port(), p6);
}

TEST_F(udp_fixture, IPv6AnyAddressIsIPv6OnlySoAnIPv4SocketSharesItsPort)
{
    NEED_IPV6();
    udp u6;
    ASSERT_TRUE(u6.set_port(0, udp_any6, true));
    EXPECT_TRUE(logged(7, "UDP: Opening socket on [::]"));
    int port = u6.get_port();
    ASSERT_GT(port, 0);
    int only = -1;
    socklen_t len = sizeof only;
    ASSERT_EQ(getsockopt(u6.get_socket(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 1);

    // A dual-stack socket would hold the IPv4 port too and make this fail.
    udp u4;
    ASSERT_TRUE(u4.set_port(port, str(), true));
    udp sender;
    ASSERT_TRUE(sender.set_port(0, udp_lo4, true));
    ASSERT_TRUE(delivered(sender, ip_port(udp_lo4, port), str("v4"), u4));
    str data;
    ip_port from;
    u4.get_pdu(data, from, false);
    EXPECT_EQ(udp_s(data), "v4");
    u6.get_pdu(data, from, false);
    EXPECT_TRUE(data.empty()) << "the IPv4 datagram reached the IPv6 socket";

    // IPv6 traffic to the port does arrive on the IPv6 socket.
    udp sender6;
    ASSERT_TRUE(sender6.set_port(0, udp_lo6, true));
    ASSERT_TRUE(delivered(sender6, ip_port(udp_lo6, port), str("v6"), u6));
    u6.get_pdu(data, from, false);
    EXPECT_EQ(udp_s(data), "v6");
    EXPECT_TRUE(from.adr == udp_lo6);
}

TEST_F(udp_fixture, ASpecificIPv6AddressLeavesIPv6OnlyAlone)
{
    NEED_IPV6();
    int system_default = -1;
    {
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        socklen_t len = sizeof system_default;
        ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &system_default, &len), 0);
        close(fd);
    }
    if (system_default != 0)
        GTEST_SKIP() << "IPv6 sockets are IPv6-only by default here";
    // An IPv4-mapped address binds only while the option is off; the system
    // itself turns it on for any other specific address.
    str mapped = udp_v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0}, 1);
    udp u;
    ASSERT_TRUE(u.set_port(0, mapped, true));
    int only = -1;
    socklen_t len = sizeof only;
    ASSERT_EQ(getsockopt(u.get_socket(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 0);

    udp sender;
    ASSERT_TRUE(sender.set_port(0, udp_lo4, true));
    ASSERT_TRUE(delivered(sender, ip_port(udp_lo4, u.get_port()), str("mapped"), u));
    str data;
    ip_port from;
    u.get_pdu(data, from, false);
    EXPECT_EQ(udp_s(data), "mapped");
    EXPECT_TRUE(from.adr == mapped) << "the IPv4 sender in IPv6 form";
    EXPECT_EQ(from.port, sender.get_port());
}

TEST_F(udp_fixture, BindToABusyPortFailsClosesTheRecordAndReportsOnlyWhenAsked)
{
    struct row {
        char const* name;
        str address;
        bool v6;
        bool report;
        std::string text; // "%d" stands for the port
    };
    row const rows[] = {
        {"IPv4 any, reported", str(), false, true, "UDP: bind() to port %d failed"},
        {"IPv4 loopback, reported", udp_lo4, false, true, "UDP: bind() to port 127.0.0.1:%d failed"},
        {"IPv4 any, quiet", str(), false, false, ""},
        {"IPv4 loopback, quiet", udp_lo4, false, false, ""},
        {"IPv6 any, reported", udp_any6, true, true,
            "UDP: bind() to port [::]:%d failed (errno=" + std::to_string(EADDRINUSE) + ")"},
        {"IPv6 loopback, reported", udp_lo6, true, true,
            "UDP: bind() to port [::1]:%d failed (errno=" + std::to_string(EADDRINUSE) + ")"},
        {"IPv6 loopback, quiet", udp_lo6, true, false, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.v6 && !have_ipv6_loopback())
            continue;
        udp holder;
        ASSERT_TRUE(holder.set_port(0, r.address, true));
        int port = holder.get_port();

        // The failing handle was open and shared: both lose the socket.
        udp u;
        ASSERT_TRUE(u.set_port(0, r.address, true));
        int old_fd = u.get_socket();
        udp copy(u);
        fresh();
        EXPECT_FALSE(u.set_port(port, r.address, r.report));
        EXPECT_FALSE(u.open());
        EXPECT_EQ(copy.get_socket(), -1);
        EXPECT_EQ(u.get_port(), 0);
        EXPECT_TRUE(u.get_binding().empty());
        EXPECT_FALSE(fd_open(old_fd));
        std::vector<line> expected;
        if (!r.text.empty()) {
            std::string t = r.text;
            t.replace(t.find("%d"), 2, std::to_string(port));
            expected.push_back({0, t});
        }
        EXPECT_EQ(lines(), expected);
        EXPECT_TRUE(holder.open()) << "the holder of the port is untouched";
    }
}

TEST_F(udp_fixture, IllegalPortNumbersChangeNothing)
{
    for (int port : {65536, -1, 100000}) {
        SCOPED_TRACE(port);
        udp u;
        ASSERT_TRUE(u.set_port(0, udp_lo4, true));
        int fd = u.get_socket();
        int bound = u.get_port();
        fresh();
        EXPECT_FALSE(u.set_port(port, udp_lo4, true));
        EXPECT_FALSE(u.set_port(port, str(), false)) << "reported whatever the flag";
        EXPECT_EQ(lines(), (std::vector<line> {{0, "UDP: Illegal port number"}}))
            << "the second call folds into the first";
        EXPECT_EQ(u.get_socket(), fd);
        EXPECT_TRUE(fd_open(fd));
        EXPECT_EQ(u.get_port(), bound);
        EXPECT_TRUE(u.get_binding() == udp_lo4);
    }
}

TEST_F(udp_fixture, SendingNeedsADestinationAndData)
{
    udp a, b;
    ASSERT_TRUE(a.set_port(0, udp_lo4, true));
    ASSERT_TRUE(b.set_port(0, udp_lo4, true));
    fresh();
    EXPECT_FALSE(a.send_pdu(str("x"), false)) << "no destination yet: port 0";
    ASSERT_TRUE(a.set_destination(ip_port(udp_lo4, b.get_port())));
    EXPECT_FALSE(a.send_pdu(str(), false));
    EXPECT_FALSE(a.send_pdu(str(), 0, false));
    if (have_ipv6_loopback()) {
        ASSERT_TRUE(a.set_destination(ip_port(udp_lo6, b.get_port())));
        EXPECT_FALSE(a.send_pdu(str("x"), false)) << "an IPv4 socket cannot reach an IPv6 address";
    }
    EXPECT_TRUE(lines().empty()) << "sending logs nothing";

    udp released(a);
    released.release_reference();
    EXPECT_FALSE(released.open());
    EXPECT_EQ(released.get_socket(), -1);
    EXPECT_EQ(released.get_port(), 0);
    EXPECT_FALSE(released.send_pdu(str("x"), false));
    EXPECT_FALSE(released.set_destination(ip_port(udp_lo4, 5060)));
    EXPECT_EQ(lines(), (std::vector<line> {{0, "UDP::set destination: No socket"}}));
    EXPECT_TRUE(a.open()) << "the other handle keeps the record";
}

TEST_F(udp_fixture, ReceivingEmptyTruncatedAndLargestDatagrams)
{
    udp a, b;
    ASSERT_TRUE(a.set_port(0, udp_lo4, true));
    ASSERT_TRUE(b.set_port(0, udp_lo4, true));
    ASSERT_TRUE(a.set_destination(ip_port(udp_lo4, b.get_port())));
    fresh();

    // Zero length: nothing in data, the sender in source, no error.
    unsigned char const none[1] = {0};
    ASSERT_TRUE(a.send_pdu(none, 0, false));
    ASSERT_TRUE(readable_within(b, 2000));
    str data("left over");
    ip_port from;
    b.get_pdu(data, from, false);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(from.adr == udp_lo4);
    EXPECT_EQ(from.port, a.get_port());
    EXPECT_TRUE(lines().empty());

    // The caller's buffer bounds what is kept.
    ASSERT_TRUE(a.send_pdu(str("abcdefgh"), false));
    ASSERT_TRUE(readable_within(b, 2000));
    char small[4];
    b.get_pdu(data, from, small, int(sizeof small), false);
    EXPECT_EQ(udp_s(data), "abcd");

    // The largest IPv4 datagram arrives whole through the own buffer.
    std::string big(65507, 'z');
    big[0] = 'A';
    big.back() = 'Z';
    ASSERT_TRUE(a.send_pdu(str(big.data(), int(big.size())), false));
    ASSERT_TRUE(readable_within(b, 2000));
    b.get_pdu(data, from, false);
    EXPECT_EQ(data.length(), 65507);
    EXPECT_TRUE(udp_s(data) == big);
}

TEST_F(udp_fixture, NothingPendingAndClosedSocketsAreReportedAtLevelFive)
{
    udp u;
    ASSERT_TRUE(u.set_port(0, udp_lo4, true));
    fresh();
    str data("stale");
    ip_port from(udp_lo4, 5060);
    u.get_pdu(data, from, false);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(from.port, 0) << "the source is what the cleared address buffer holds";
    EXPECT_TRUE(from.adr.empty() || from.adr == str(0, 0, 0, 0)) << udp_s(utils::readable_ip(from));
    EXPECT_EQ(lines(), (std::vector<line> {{5, "UDP: recvfrom returns EAGAIN"}}));

    u.close();
    fresh();
    data = str("stale");
    u.get_pdu(data, from, false);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(lines(), (std::vector<line> {{5, "UDP: recvfrom returns EBADF"}}));

    // Below level 5 a receive error is not logged.
    set_log_level(4);
    fresh();
    udp v;
    ASSERT_TRUE(v.set_port(0, udp_lo4, true));
    v.get_pdu(data, from, false);
    EXPECT_TRUE(lines().empty());
}

TEST_F(udp_fixture, MessagesGoToTheGeneralGroup)
{
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, g != 0);
    udp busy, u;
    ASSERT_TRUE(busy.set_port(0, udp_lo4, true));
    ASSERT_TRUE(u.set_port(0, udp_lo4, true));
    u.set_port(70000, udp_lo4, true);
    str data;
    ip_port from;
    u.get_pdu(data, from, false);
    u.add_membership(udp_lo4);
    u.set_port(busy.get_port(), udp_lo4, true);
    u.set_tos(str("ef"));
    udp none;
    none.release_reference();
    none.set_destination(ip_port(udp_lo4, 1));
    EXPECT_TRUE(lines().empty());
}

TEST(udp_tos, NamesAndNumbers)
{
    struct row {
        char const* text;
        int tos;
    } const rows[] = {
        {"46", 46},
        {"0", 0},
        {"184", 184},
        {"224", 224},
        {"225", 224},
        {"300", 224},
        {"-5", 0},
        {" 32 ", 32},
        {"cs0", 0},
        {"CS0", 0},
        {"cs1", 32},
        {"cs2", 64},
        {"cs3", 96},
        {"cs4", 128},
        {"cs5", 160},
        {"Cs6", 192},
        {"cS7", 224},
        {"cs9", 224},
        {"af11", 40},
        {"af12", 48},
        {"af13", 56},
        {"AF11", 40},
        {"af21", 72},
        {"af22", 80},
        {"af23", 88},
        {"af31", 104},
        {"af32", 112},
        {"Af33", 120},
        {"af41", 136},
        {"af42", 144},
        {"aF43", 152},
        {"EF", 184},
        {"ef", 184},
        {"Ef", 184},
        {"be", 0},
        {"", 0},
        {"garbage", 0},
        {"cs", 0},
        {"cs10", 0},
        {"af1", 0},
        {"af111", 0},
        {"efx", 0},
        {"ef ", 0},
        {"cs/", 0},
    };
    for (auto const& r : rows)
        EXPECT_EQ(udp::get_tos(str(r.text)), r.tos) << '"' << r.text << '"';
}

TEST_F(udp_fixture, SetTosWritesTheIpLevelByteOnBothFamilies)
{
    for (auto const& f : families()) {
        SCOPED_TRACE(f.name);
        if (f.v6 && !have_ipv6_loopback())
            continue;
        udp u;
        ASSERT_TRUE(u.set_port(0, f.address, true));
        for (char const* value : {"ef", "af41", "cs3", "46", "0"}) {
            SCOPED_TRACE(value);
            u.set_tos(str(value));
            int tos = -1;
            socklen_t len = sizeof tos;
            ASSERT_EQ(getsockopt(u.get_socket(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
            EXPECT_EQ(tos, udp::get_tos(str(value)));
        }
    }
    fresh();
    udp closed;
    closed.set_tos(str("ef"));
    EXPECT_EQ(lines(), (std::vector<line> {{1, "UDP: TOS could not be set"}}));
}

TEST_F(udp_fixture, TimestampOfTheLastDatagramFollowsTheWallClock)
{
    udp a, b;
    ASSERT_TRUE(a.set_port(0, udp_lo4, true));
    ASSERT_TRUE(b.set_port(0, udp_lo4, true));
    ASSERT_TRUE(a.set_destination(ip_port(udp_lo4, b.get_port())));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        unsigned int before = wall_samples();
        ASSERT_TRUE(a.send_pdu(str("rtcp"), false));
        ASSERT_TRUE(readable_within(b, 2000));
        str data;
        ip_port from;
        b.get_pdu(data, from, false);
        ASSERT_EQ(udp_s(data), "rtcp");
        unsigned int stamp = b.get_timestamp(rtimestamp());
        unsigned int after = wall_samples();
        // Differences on the wrapping 32-bit clock; one sample of slack for
        // the truncation of both readings.
        EXPECT_GE(int(stamp - before), -1) << "stamped before it was sent";
        EXPECT_GE(int(after - stamp), -1) << "stamped in the future";
        EXPECT_LT(int(after - before), 2 * 8000);
    }
}

TEST_F(udp_fixture, JoiningAnIPv4GroupMatchesWhatTheSystemHolds)
{
    udp u;
    ASSERT_TRUE(u.set_port(0, str(), true));
    str group(224, 0, 1, 75);
    fresh();
    u.add_membership(group);
    bool joined = logged(8, "Joined multicast group 224.0.1.75");
    bool refused = logged(0, "Could not join multicast group 224.0.1.75");
    EXPECT_NE(joined, refused) << "exactly one of the two lines";
    EXPECT_EQ(lines().size(), 1u);

    // Joining again tells whether the first join took place: without a
    // multicast route both fail, and the log must say so.
    ip_mreq m {};
    memcpy(&m.imr_multiaddr, group.bytes(), 4);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    int rc = setsockopt(u.get_socket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    int err = errno;
    EXPECT_NE(rc, 0) << "the system could join where the socket refused";
    EXPECT_EQ(joined, rc != 0 && err == EADDRINUSE);
}

TEST_F(udp_fixture, SixteenByteGroupsNeverJoinTheirFirstFourBytesAsIPv4)
{
    // Its first four bytes read as 224.0.1.75.
    str group = udp_v6({0xe0, 0x00, 0x01, 0x4b}, 0);
    udp u;
    ASSERT_TRUE(u.set_port(0, str(), true));
    fresh();
    u.add_membership(group);
    EXPECT_EQ(
        lines(), (std::vector<line> {{0, "Could not join multicast group " + udp_s(utils::readable_ip(group, true))}}));
    EXPECT_EQ(udp_s(utils::readable_ip(group, true)), "[e000:14b::]");
    ip_mreq m {};
    memcpy(&m.imr_multiaddr, group.bytes(), 4);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    int rc = setsockopt(u.get_socket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    EXPECT_FALSE(rc != 0 && errno == EADDRINUSE) << "the socket is a member of 224.0.1.75";

    // Other lengths are no group at all.
    fresh();
    u.add_membership(str());
    EXPECT_EQ(lines(), (std::vector<line> {{0, "Could not join multicast group 0.0.0.0"}}));
}

TEST_F(udp_fixture, SixteenByteGroupsJoinOnIPv6Sockets)
{
    NEED_IPV6();
    udp u;
    ASSERT_TRUE(u.set_port(0, udp_any6, true));

    // Not a multicast address: refused by the system, refused in the log.
    fresh();
    u.add_membership(udp_lo6);
    EXPECT_EQ(lines(), (std::vector<line> {{0, "Could not join multicast group [::1]"}}));

    str group = udp_v6({0xff, 0x02}, 0x75);
    fresh();
    u.add_membership(group);
    bool joined = logged(8, "Joined multicast group [ff02::75]");
    bool refused = logged(0, "Could not join multicast group [ff02::75]");
    EXPECT_NE(joined, refused) << "exactly one of the two lines";
    ipv6_mreq m {};
    memcpy(&m.ipv6mr_multiaddr, group.bytes(), 16);
    int rc = setsockopt(u.get_socket(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    int err = errno;
    EXPECT_NE(rc, 0) << "the system could join where the socket refused";
    EXPECT_EQ(joined, rc != 0 && err == EADDRINUSE);
}

TEST_F(udp_fixture, CopiesShareTheDescriptorAndTheLastHolderClosesIt)
{
    auto* a = new udp;
    ASSERT_TRUE(a->set_port(0, udp_lo4, true));
    int fd = a->get_socket();
    int port = a->get_port();
    auto* b = new udp(*a);
    EXPECT_EQ(b->get_socket(), fd);
    EXPECT_EQ(b->get_port(), port);
    {
        udp c(*b);
        udp d;
        d = c;
        EXPECT_EQ(d.get_socket(), fd);
    }
    EXPECT_TRUE(fd_open(fd)) << "dropped copies leave it open";
    delete a;
    EXPECT_TRUE(fd_open(fd));
    EXPECT_TRUE(b->open());
    delete b;
    EXPECT_FALSE(fd_open(fd)) << "the last holder closes";
}

TEST_F(udp_fixture, AssignmentReleasesWhatTheTargetHeld)
{
    udp x, y;
    ASSERT_TRUE(x.set_port(0, udp_lo4, true));
    ASSERT_TRUE(y.set_port(0, udp_lo4, true));
    int fx = x.get_socket(), fy = y.get_socket();

    udp x2(x);
    x = y;
    EXPECT_EQ(x.get_socket(), fy);
    EXPECT_TRUE(fd_open(fx)) << "x2 still holds the first record";
    x2 = y;
    EXPECT_FALSE(fd_open(fx)) << "its last holder moved on";

    x = x;
    EXPECT_TRUE(fd_open(fy));
    EXPECT_EQ(x.get_socket(), fy);

    // Rebinding through one handle replaces the socket for every sharer.
    ASSERT_TRUE(x.set_port(0, udp_lo4, true));
    EXPECT_EQ(y.get_socket(), x.get_socket());
    EXPECT_EQ(x2.get_port(), x.get_port());
    int fresh_fd = x.get_socket();
    // close on one handle closes the shared socket.
    y.close();
    EXPECT_FALSE(x.open());
    EXPECT_FALSE(fd_open(fresh_fd));
}

TEST_F(udp_fixture, ReferenceCountsSurviveCopiesOnManyThreads)
{
    auto* base = new udp;
    ASSERT_TRUE(base->set_port(0, udp_lo4, true));
    int const fd = base->get_socket();
    udp keeper(*base);

    constexpr int thread_count = 8;
    constexpr int rounds = 20000;
    std::vector<udp> seeds(thread_count, *base);
    delete base;

    single_thread_mode = false; // the allocator is shared between threads from here on
    std::atomic<int> ready {0};
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++)
        threads.emplace_back([&, t] {
            udp mine = std::move(seeds[t]);
            ready.fetch_add(1);
            while (ready.load() < thread_count) { }
            for (int i = 0; i < rounds; i++) {
                udp c(mine);
                udp d;
                d = c;
                udp e(d);
                e = keeper;
                if (e.get_socket() != fd || c.get_socket() != fd)
                    wrong.fetch_add(1);
            }
            mine.release_reference();
        });
    for (auto& th : threads)
        th.join();
    seeds.clear();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(fd_open(fd)) << "the keeper still holds it";
    keeper.release_reference();
    EXPECT_FALSE(fd_open(fd)) << "the last share closed it";
}

// A socket that queues refusals, as the SIP ports do: a datagram to a port
// nobody listens on comes back as an ICMP error, which the kernel reports on
// the socket's next send. The next datagram, to a live peer, still leaves,
// and the refusal stays queued with the destination it concerns.
TEST_F(udp_fixture, RefusalOfOneDestinationDoesNotLoseTheNextDatagram)
{
    udp a, live, dead;
    ASSERT_TRUE(a.set_port(0, udp_lo4, true));
    ASSERT_TRUE(live.set_port(0, udp_lo4, true));
    ASSERT_TRUE(dead.set_port(0, udp_lo4, true));
    int const on = 1;
    ASSERT_EQ(setsockopt(a.get_socket(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    int const gone = dead.get_port();
    dead.close();

    ASSERT_TRUE(a.set_destination(ip_port(udp_lo4, gone)));
    ASSERT_TRUE(a.send_pdu(str("INVITE sip:dead"), false));
    pollfd p {a.get_socket(), 0, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_TRUE(p.revents & POLLERR) << "the refusal is pending";

    ASSERT_TRUE(a.set_destination(ip_port(udp_lo4, live.get_port())));
    EXPECT_TRUE(a.send_pdu(str("INVITE sip:live"), false));
    ASSERT_TRUE(readable_within(live, 2000)) << "the live peer got nothing";
    str data;
    ip_port from;
    live.get_pdu(data, from, false);
    EXPECT_EQ(udp_s(data), "INVITE sip:live");

    char byte;
    iovec io {&byte, 1};
    sockaddr_in to {};
    char control[512];
    msghdr m {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ASSERT_GE(recvmsg(a.get_socket(), &m, MSG_ERRQUEUE | MSG_DONTWAIT), 0) << "the refusal was kept";
    EXPECT_EQ(ntohs(to.sin_port), gone);
}

TEST(udp_conv, SocketAddresses)
{
    sockaddr_in a;
    memset(&a, 0xff, sizeof a);
    EXPECT_TRUE(udp::conv(ip_port(str(), 5060), a));
    EXPECT_EQ(a.sin_family, 0) << "an empty address leaves the family unspecified";
    EXPECT_EQ(a.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(a.sin_port), 5060);

    EXPECT_TRUE(udp::conv(ip_port(str(192, 0, 2, 7), 5061), a));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0xc0000207u);
    EXPECT_EQ(ntohs(a.sin_port), 5061);

    sockaddr_in6 b;
    memset(&b, 0xff, sizeof b);
    EXPECT_TRUE(udp::conv6(ip_port(udp_lo6, 5062), b));
    EXPECT_EQ(b.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&b.sin6_addr, &in6addr_loopback, 16), 0);
    EXPECT_EQ(ntohs(b.sin6_port), 5062);
    EXPECT_EQ(b.sin6_flowinfo, 0u);
    EXPECT_EQ(b.sin6_scope_id, 0u);

    EXPECT_TRUE(udp::conv6(ip_port(udp_lo4, 5063), b));
    EXPECT_EQ(memcmp(&b.sin6_addr, &in6addr_any, 16), 0) << "a 4-byte address gives the any address";
    EXPECT_EQ(ntohs(b.sin6_port), 5063);
}
