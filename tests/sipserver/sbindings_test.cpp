#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/locks.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"

namespace {

str ip(char const* text) { return utils::compact_ip(str(text)); }

class SipIdentity : public ::testing::Test {
protected:
    void SetUp() override { forget_ports(); }
    void TearDown() override { forget_ports(); }
    // None of the ports and connections another test of the process opened;
    // under the lock of the SIP threads it may have started.
    static void forget_ports()
    {
        mutex_lock l(srv_run_mutex);
        sip_udp_ports.clear();
        sip_tcp_ports.clear();
        sip_connections.clear();
    }

    // A SIP UDP socket on an ephemeral port of the address; its port.
    int open(char const* name, char const* address)
    {
        udp s;
        if (!s.set_port(0, ip(address), false))
            return 0;
        sip_udp_ports[str(name)] = s;
        return s.get_port();
    }

    static bool has_ipv6_loopback() { return !utils::get_ip_adr(ip("::1")).empty(); }

    transport_type const udp_t {1}, tcp_t {2}, tls_t {3};
};

TEST_F(SipIdentity, UdpOnTheAnyAddressAnswersTheAddressTowardThePeer)
{
    int const port = open("udp:1", "0.0.0.0");
    ASSERT_GT(port, 0);
    ip_port const id = sip_identity(str("udp:1"), udp_t, ip("127.0.0.1"));
    EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1"));
    EXPECT_EQ(id.port, port);

    // A peer beyond the loopback gets the interface address that routes there.
    str const far = ip("192.0.2.99");
    str const expected = utils::get_ip_adr(far);
    if (expected.empty())
        return;
    ip_port const far_id = sip_identity(str("udp:1"), udp_t, far);
    EXPECT_EQ(utils::readable_ip(far_id.adr, true), utils::readable_ip(expected, true));
    EXPECT_NE(utils::readable_ip(far_id.adr, true), str("0.0.0.0"));
}

TEST_F(SipIdentity, UdpOnAnAddressAnswersThatAddressAndPort)
{
    int const other = open("udp:1", "0.0.0.0");
    int const port = open("udp:2", "127.0.0.1");
    ASSERT_GT(port, 0);
    ASSERT_NE(port, other);
    ip_port const id = sip_identity(str("udp:2"), udp_t, ip("127.0.0.1"));
    EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1"));
    EXPECT_EQ(id.port, port) << "the named socket, not the first one";
}

TEST_F(SipIdentity, UnknownInterfaceTakesTheFirstPortOfThePeersFamily)
{
    int const first = open("udp:1", "127.0.0.1");
    open("udp:2", "0.0.0.0");
    ASSERT_GT(first, 0);
    for (str const& name : {str("udp:9"), str()}) {
        ip_port const id = sip_identity(name, udp_t, ip("127.0.0.1"));
        EXPECT_EQ(id.port, first);
        EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1"));
    }
}

TEST_F(SipIdentity, Ipv6PeerUsesAnIpv6Socket)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    int const v4 = open("udp:1", "0.0.0.0");
    int const v6 = open("udp:2", "::");
    ASSERT_GT(v4, 0);
    ASSERT_GT(v6, 0);
    ip_port const by_name = sip_identity(str("udp:2"), udp_t, ip("::1"));
    EXPECT_EQ(utils::readable_ip(by_name.adr, true), str("[::1]"));
    EXPECT_EQ(by_name.port, v6);
    ip_port const fallback = sip_identity(str(), udp_t, ip("::1"));
    EXPECT_EQ(fallback.port, v6) << "the first socket is IPv4 and does not count";
    EXPECT_EQ(fallback.adr.length(), 16);
}

TEST_F(SipIdentity, NothingKnownGivesTheLocalAddressAndPortZero)
{
    ip_port const id = sip_identity(str("udp:1"), udp_t, ip("127.0.0.1"));
    EXPECT_EQ(id.port, 0);
    EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1"));
}

TEST_F(SipIdentity, StreamTransportsDoNotTakeUdpPorts)
{
    ASSERT_GT(open("udp:1", "127.0.0.1"), 0);
    for (transport_type const& t : {tcp_t, tls_t}) {
        ip_port const id = sip_identity(str("udp:1"), t, ip("127.0.0.1"));
        EXPECT_EQ(id.port, 0) << t.value;
        EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1")) << t.value;
    }
}

TEST_F(SipIdentity, StreamConnectionAnswersItsLocalAddressAndPort)
{
    tcp listener;
    ASSERT_TRUE(listener.set_port(0, ip("127.0.0.1")));
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(listener.get_socket(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int const port = ntohs(sa.sin_port);
    tcp::connection client(ip_port(ip("127.0.0.1"), port));
    ASSERT_GE(client.get_socket(), 0);
    tcp::connection accepted(listener);
    ASSERT_GE(accepted.get_socket(), 0);

    // A UDP socket of another port must not be taken for the connection.
    ASSERT_GT(open("udp:1", "127.0.0.1"), 0);
    str const name("127.0.0.1:4711");
    sip_connections.emplace(name, sip_connection(accepted, true));
    for (transport_type const& t : {tcp_t, tls_t}) {
        ip_port const id = sip_identity(name, t, ip("127.0.0.1"));
        EXPECT_EQ(id.port, port) << t.value;
        EXPECT_EQ(utils::readable_ip(id.adr, true), str("127.0.0.1")) << t.value;
    }
    EXPECT_EQ(sip_identity(name, udp_t, ip("127.0.0.1")).port, sip_udp_ports.begin()->second.get_port())
        << "UDP does not look in the connection table";
    EXPECT_EQ(sip_identity(str("127.0.0.1:1"), tcp_t, ip("127.0.0.1")).port, 0) << "an unknown connection";
    sip_connections.clear();
}

TEST_F(SipIdentity, DefaultUdpBindingPerFamily)
{
    EXPECT_TRUE(get_default_udp_binding(ip("127.0.0.1")).empty());
    ASSERT_GT(open("udp:2", "127.0.0.1"), 0);
    ASSERT_GT(open("udp:3", "0.0.0.0"), 0);
    EXPECT_EQ(get_default_udp_binding(ip("127.0.0.1")), str("udp:2")) << "the first in map order";
    EXPECT_TRUE(get_default_udp_binding(ip("::1")).empty());
    if (!has_ipv6_loopback())
        return;
    ASSERT_GT(open("udp:4", "::1"), 0);
    EXPECT_EQ(get_default_udp_binding(ip("::1")), str("udp:4"));
    EXPECT_EQ(get_default_udp_binding(ip("127.0.0.1")), str("udp:2"));
}

} // namespace
