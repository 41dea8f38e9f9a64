// The SIP listen ports from their settings (numbering, rebinding, failures),
// the identity of each interface, the Via marking of received requests, the
// Contact of an interface and the leg lookup of received messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sip/sip_message.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"
#include "tests/foundation/test_support.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"

namespace {

std::string sip_ports_text(str const& v) { return test_text::text(v); }
str sip_ports_make(std::string const& s) { return str(s.data(), int(s.size())); }
str sip_ports_ip(char const* t) { return utils::compact_ip(str(t)); }

class SipPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        system_ipv4 = true;
        system_ipv6 = test_support::have_ipv6_loopback();
        log_up = true;
        set_log_level(9);
        set_log_group(0, true);
        set_log_group(1, true);
        test_support::forget_log();
    }
    void TearDown() override
    {
        mutex_lock l(srv_run_mutex);
        sip_udp_ports.clear();
        sip_tcp_ports.clear();
        sip_connections.clear();
        log_up = false;
    }
    static void settings(std::string const& udp, std::string const& tcp, std::string const& tls)
    {
        ctrl_write_setting(ctrl_settings::ip_sip_udp_port, sip_ports_make(udp));
        ctrl_write_setting(ctrl_settings::ip_sip_tcp_port, sip_ports_make(tcp));
        ctrl_write_setting(ctrl_settings::ip_sip_tls_port, sip_ports_make(tls));
    }
    static void apply()
    {
        mutex_lock l(srv_run_mutex);
        sip_set_port();
    }
    // "name family port" of every UDP port, in map order.
    static std::vector<std::string> udp_ports()
    {
        std::vector<std::string> r;
        for (auto const& [name, u] : sip_udp_ports)
            r.push_back(sip_ports_text(name) + (u.get_binding().length() == 16 ? " v6 " : " v4 ") + std::to_string(u.get_port()));
        return r;
    }
    static std::vector<std::string> listeners()
    {
        std::vector<std::string> r;
        for (auto const& [name, l] : sip_tcp_ports)
            r.push_back(sip_ports_text(name) + (l.tls ? " tls " : " tcp ") + (l.get_binding().length() == 16 ? "v6 " : "v4 ") +
                std::to_string(l.get_port()));
        return r;
    }
    static bool logged(std::string const& line)
    {
        for (auto const& e : test_support::logged_now())
            if (std::to_string(e.level) + " " + e.text == line)
                return true;
        return false;
    }
};

} // namespace

TEST_F(SipPorts, ListsOpenOnePortPerBindingNumberedOnward)
{
    int const a = test_support::free_port(SOCK_DGRAM), b = test_support::free_port(SOCK_DGRAM);
    int const t = test_support::free_port(SOCK_STREAM), s1 = test_support::free_port(SOCK_STREAM);
    int const s2 = test_support::free_port(SOCK_STREAM);
    std::string const A = std::to_string(a), B = std::to_string(b), T = std::to_string(t);
    std::string const S1 = std::to_string(s1), S2 = std::to_string(s2);
    settings(A + " " + B, T, S1 + " 127.0.0.1:" + S2);
    apply();
    // The numbers go on over the process: bindings of earlier tests took
    // the first ones. The lists come in the order of the names' text.
    int u = INT_MAX, l = INT_MAX;
    for (auto const& [name, socket] : sip_udp_ports)
        u = std::min(u, std::atoi(sip_ports_text(name).c_str() + 4));
    for (auto const& [name, listener] : sip_tcp_ports)
        l = std::min(l, std::atoi(sip_ports_text(name).c_str()));
    auto udp_name = [&](int i) { return "udp:" + std::to_string(u + i); };
    auto tcp_name = [&](int i) { return std::to_string(l + i); };
    std::vector<std::string> udp, tcp;
    if (system_ipv6) {
        udp = {udp_name(0) + " v4 " + A, udp_name(1) + " v6 " + A, udp_name(2) + " v4 " + B, udp_name(3) + " v6 " + B};
        tcp = {tcp_name(0) + " tcp v4 " + T, tcp_name(1) + " tcp v6 " + T, tcp_name(2) + " tls v4 " + S1,
            tcp_name(3) + " tls v6 " + S1, tcp_name(4) + " tls v4 " + S2};
    } else {
        udp = {udp_name(0) + " v4 " + A, udp_name(1) + " v4 " + B};
        tcp = {tcp_name(0) + " tcp v4 " + T, tcp_name(1) + " tls v4 " + S1, tcp_name(2) + " tls v4 " + S2};
    }
    std::sort(udp.begin(), udp.end());
    std::sort(tcp.begin(), tcp.end());
    EXPECT_EQ(udp_ports(), udp);
    EXPECT_EQ(listeners(), tcp);

    // Unchanged settings: the very same sockets stay.
    int const fd = sip_udp_ports.begin()->second.get_socket();
    apply();
    EXPECT_EQ(udp_ports(), udp);
    EXPECT_EQ(sip_udp_ports.begin()->second.get_socket(), fd);

    // Only the TLS list changes: every port is opened again, under new names.
    settings(A + " " + B, T, S1);
    apply();
    std::vector<std::string> names;
    for (auto const& [name, socket] : sip_udp_ports)
        names.push_back(sip_ports_text(name));
    std::vector<std::string> expected = system_ipv6
        ? std::vector<std::string> {udp_name(4), udp_name(5), udp_name(6), udp_name(7)}
        : std::vector<std::string> {udp_name(2), udp_name(3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(sip_tcp_ports.size(), system_ipv6 ? 4u : 2u);
    std::vector<std::string> listener_names;
    for (auto const& [name, listener] : sip_tcp_ports)
        listener_names.push_back(sip_ports_text(name));
    EXPECT_EQ(*std::min_element(listener_names.begin(), listener_names.end(),
                  [](std::string const& x, std::string const& y) { return std::atoi(x.c_str()) < std::atoi(y.c_str()); }),
        tcp_name(system_ipv6 ? 5 : 3));
}

TEST_F(SipPorts, EmptySettingsOpenNothing)
{
    settings("", "", "");
    apply();
    EXPECT_TRUE(sip_udp_ports.empty());
    EXPECT_TRUE(sip_tcp_ports.empty());
}

TEST_F(SipPorts, InvalidPortTakesTheDefaultOfItsKind)
{
    // The default ports may be taken on this host: not fatal here.
    check_ports = false;
    int const a = test_support::free_port(SOCK_DGRAM);
    settings("127.0.0.1:" + std::to_string(a) + " 127.0.0.1:70000 127.0.0.1:8o8o", "127.0.0.1:0", "127.0.0.1:0");
    apply();
    EXPECT_TRUE(logged("0 SIP: UDP port number 70000 is invalid, taking 5060 instead"));
    // Named as it stands, not as port 8.
    EXPECT_TRUE(logged("0 SIP: UDP port number \"8o8o\" is invalid, taking 5060 instead"));
    EXPECT_TRUE(logged("0 SIP: Port number 0 is invalid, taking 5060 instead"));
    EXPECT_TRUE(logged("0 SIP: Port number 0 is invalid, taking 5061 instead"));
    bool found = false;
    for (auto const& [name, u] : sip_udp_ports)
        found = found || u.get_port() == a;
    EXPECT_TRUE(found);
    for (auto const& [name, l] : sip_tcp_ports)
        EXPECT_EQ(l.get_port(), l.tls ? 5061 : 5060);
}

// At a rebind a busy port is logged and left out; the process and the other
// ports go on. (At the start the same ends the process: black-box tested.)
TEST_F(SipPorts, BusyPortAtRebindIsLoggedNotFatal)
{
    check_ports = true;
    int const a = test_support::free_port(SOCK_DGRAM);
    int const t = test_support::free_port(SOCK_STREAM);
    settings("127.0.0.1:" + std::to_string(a), "127.0.0.1:" + std::to_string(t), "");
    apply();
    ASSERT_EQ(sip_udp_ports.size(), 1u);
    int const first = std::atoi(sip_ports_text(sip_udp_ports.begin()->first).c_str() + 4);

    int held_udp = -1, held_tcp = -1;
    int const busy = test_support::free_port(SOCK_DGRAM, &held_udp);
    int const busy_tcp = test_support::free_port(SOCK_STREAM, &held_tcp);
    ASSERT_GT(busy, 0);
    settings("127.0.0.1:" + std::to_string(busy) + " 127.0.0.1:" + std::to_string(a),
        "127.0.0.1:" + std::to_string(busy_tcp) + " 127.0.0.1:" + std::to_string(t), "");
    test_support::forget_log();
    take_sip_port_failures();
    apply();
    close(held_udp);
    close(held_tcp);
    // The reason goes with the port: "in use" and "permission denied" call
    // for different remedies.
    std::string const reason = std::string(": ") + strerror(EADDRINUSE);
    EXPECT_TRUE(
        logged("0 Could not open UDP port 127.0.0.1:" + std::to_string(busy) + " for SIP" + reason + "; left out"));
    EXPECT_TRUE(logged("0 Could not open TCP port " + std::to_string(busy_tcp) + " for SIP" + reason + "; left out"));
    // The form whose change it was says so, once.
    EXPECT_EQ(take_sip_port_failures(),
        (std::vector<str> {str(("Could not open UDP port 127.0.0.1:" + std::to_string(busy) + " for SIP" + reason).c_str()),
            str(("Could not open TCP port " + std::to_string(busy_tcp) + " for SIP" + reason).c_str())}));
    EXPECT_TRUE(take_sip_port_failures().empty());
    // The busy port took a name too, which is not reused.
    EXPECT_EQ(udp_ports(), std::vector<std::string> {"udp:" + std::to_string(first + 2) + " v4 " + std::to_string(a)});
    ASSERT_EQ(sip_tcp_ports.size(), 1u);
    EXPECT_EQ(sip_tcp_ports.begin()->second.get_port(), t);
}

TEST_F(SipPorts, StreamIdentityWithoutConnectionTakesTheLastListenerOfItsKind)
{
    int const t = test_support::free_port(SOCK_STREAM);
    int const s1 = test_support::free_port(SOCK_STREAM), s2 = test_support::free_port(SOCK_STREAM);
    int const u = test_support::free_port(SOCK_DGRAM);
    settings("127.0.0.1:" + std::to_string(u), "127.0.0.1:" + std::to_string(t),
        "127.0.0.1:" + std::to_string(s1) + " 127.0.0.1:" + std::to_string(s2));
    apply();
    str const peer = sip_ports_ip("127.0.0.1");
    struct row {
        char const* interface;
        transport_type transport;
        int port;
    };
    std::vector<row> const rows = {
        {"nothing", transport_type(3), s2},
        {"", transport_type(2), t},
        {"udp:1", transport_type(1), u},
        {"nothing", transport_type(1), u},
        {"udp:1", transport_type(0), 0},
    };
    mutex_lock l(srv_run_mutex);
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.interface) + " " + sip_ports_text(r.transport.serialize()));
        ip_port const id = sip_identity(str(r.interface), r.transport, peer);
        EXPECT_EQ(id.port, r.port);
        EXPECT_EQ(sip_ports_text(utils::readable_ip(id.adr, true)), "127.0.0.1");
    }
}

TEST(ViaReceived, TopViaIsMarkedWithTheSource)
{
    struct row {
        char const* via;
        char const* source;
        int port;
        char const* marked;   // the top Via afterwards
        char const* received; // the message's received address
    };
    std::vector<row> const rows = {
        {"SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1;rport", "192.0.2.7", 5070,
            "SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1;rport=5070", ""},
        // No rport is added where the Via asked for none.
        {"SIP/2.0/UDP pc.example.com:5060;branch=z9hG4bK1", "192.0.2.7", 5070,
            "SIP/2.0/UDP pc.example.com:5060;branch=z9hG4bK1;received=192.0.2.7", "192.0.2.7"},
        {"SIP/2.0/UDP pc.example.com:5060", "192.0.2.7", 5070, "SIP/2.0/UDP pc.example.com:5060;received=192.0.2.7",
            "192.0.2.7"},
        {"SIP/2.0/UDP pc.example.com;branch=z9hG4bK1;rport", "192.0.2.7", 5070,
            "SIP/2.0/UDP pc.example.com;branch=z9hG4bK1;rport=5070;received=192.0.2.7", "192.0.2.7"},
        {"SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1", "192.0.2.7", 5070,
            "SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1", ""},
        // IPv6: the host compared without brackets and case.
        {"SIP/2.0/UDP [2001:DB8::7]:5060;branch=z9hG4bK1", "2001:db8::7", 5070,
            "SIP/2.0/UDP [2001:DB8::7]:5060;branch=z9hG4bK1", ""},
        {"SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK1", "2001:db8::7", 5070,
            "SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK1;received=2001:db8::7", "2001:db8::7"},
        {"SIP/2.0/TCP [2001:db8::9];branch=z9hG4bK1;rport", "2001:db8::7", 5070,
            "SIP/2.0/TCP [2001:db8::9];branch=z9hG4bK1;rport=5070;received=2001:db8::7", "2001:db8::7"},
        // Spacing around the slashes and the parameters.
        {"SIP / 2.0 / UDP   192.0.2.7:5060 ; branch=z9hG4bK1 ; rport", "192.0.2.7", 6000,
            "SIP / 2.0 / UDP 192.0.2.7:5060;branch=z9hG4bK1;rport=6000", ""},
        // An rport with a value the peer made up is overwritten.
        {"SIP/2.0/UDP 192.0.2.7:5060;rport=1;branch=z9hG4bK1", "192.0.2.7", 5070,
            "SIP/2.0/UDP 192.0.2.7:5060;rport=5070;branch=z9hG4bK1", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.via);
        sip_message m(sip_ports_make(std::string("OPTIONS sip:a@example.com SIP/2.0\r\nVia: ") + r.via +
            "\r\nVia: SIP/2.0/UDP second.example.com\r\nFrom: <sip:b@example.com>;tag=1\r\n"
            "To: <sip:a@example.com>\r\nCall-ID: v\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
        ASSERT_EQ(m.via.size(), 2u);
        add_via_received(m, ip_port(sip_ports_ip(r.source), r.port));
        EXPECT_EQ(sip_ports_text(m.via[0]), r.marked);
        EXPECT_EQ(sip_ports_text(m.via[1]), "SIP/2.0/UDP second.example.com");
        EXPECT_EQ(sip_ports_text(m.received), r.received);
    }
    sip_message none(sip_ports_make(std::string("OPTIONS sip:a@example.com SIP/2.0\r\nCall-ID: v\r\n\r\n")));
    add_via_received(none, ip_port(sip_ports_ip("192.0.2.7"), 5070));
    EXPECT_TRUE(none.via.empty());
}

TEST_F(SipPorts, ContactOfEachKindOfInterface)
{
    int const u = test_support::free_port(SOCK_DGRAM);
    settings("127.0.0.1:" + std::to_string(u), "", "");
    apply();
    ASSERT_EQ(sip_udp_ports.size(), 1u);
    std::string const port_name = sip_ports_text(sip_udp_ports.begin()->first);
    mutex_lock l(srv_run_mutex);
    tcp::connection none;
    sip_connection plain(none, true), secure(none, true);
    secure.use_tls = true;
    sip_connections.emplace(sip_ports_make("192.0.2.1:5060"), plain);
    sip_connections.emplace(sip_ports_make("192.0.2.2:5061"), secure);
    struct row {
        char const* interface;
        char const* contact;
    };
    std::vector<row> const rows = {
        {port_name.c_str(), "sip:{x-pre-adr}:{x-pre-port}"},
        {"t:192.0.2.1:5060", "sip:{x-pre-adr}:{x-pre-port}"},
        {"192.0.2.1:5060", "sip:{x-pre-adr}:{x-pre-port};transport=tcp"},
        {"192.0.2.2:5061", "sip:{x-pre-adr}:{x-pre-port};transport=tls"},
        {"udp:99", "sip:"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.interface);
        EXPECT_EQ(sip_ports_text(sip_get_contact(str(r.interface)).serialize()), r.contact);
    }
    EXPECT_TRUE(logged("4 Socket udp:99 not found"));
}

namespace {
std::vector<int> handed_slots;
void record_slot(sip_message& m) { handed_slots.push_back(m.call_port); }
} // namespace

// Received messages find their leg by Call-ID and the tag that is ours (To
// of a request, From of a response) or else the peer's.
TEST_F(SipPorts, MessagesFindTheirLeg)
{
    call_port_map.emplace(sip_ports_make("c1"), 7);
    call_ports[7].from.set_tag(sip_ports_make("ours7"));
    call_ports[7].to.set_tag(sip_ports_make("theirs7"));
    call_port_map.emplace(sip_ports_make("c1"), 9);
    call_ports[9].from.set_tag(sip_ports_make("ours9"));
    call_ports[9].to.set_tag(sip_ports_make("theirs9"));
    struct row {
        char const* start;
        char const* from_tag;
        char const* to_tag;
        char const* call_id;
        int slot;
    };
    std::vector<row> const rows = {
        {"BYE sip:a@example.com SIP/2.0", "theirs9", "ours9", "c1", 9},
        {"BYE sip:a@example.com SIP/2.0", "theirs9", "", "c1", 9},
        {"BYE sip:a@example.com SIP/2.0", "x", "ours7", "c1", 7},
        {"BYE sip:a@example.com SIP/2.0", "x", "y", "c1", -1},
        {"BYE sip:a@example.com SIP/2.0", "theirs9", "ours9", "other", -1},
        // A response: the From tag is ours; failing that the To tag is the
        // peer's.
        {"SIP/2.0 200 OK", "ours7", "", "c1", 7},
        {"SIP/2.0 200 OK", "nobody", "theirs9", "c1", 9},
        {"SIP/2.0 200 OK", "", "", "c1", -1},
    };
    process_pdu_hook = record_slot;
    mutex_lock l(srv_run_mutex);
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.start) + " " + r.from_tag + " " + r.to_tag);
        handed_slots.clear();
        std::string const m = std::string(r.start) +
            "\r\nVia: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1\r\nFrom: <sip:b@example.com>;tag=" + r.from_tag +
            "\r\nTo: <sip:a@example.com>" + (*r.to_tag ? std::string(";tag=") + r.to_tag : "") +
            "\r\nCall-ID: " + r.call_id + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
        unsigned const before = sip_receive.load();
        process_pdu(sip_ports_make("udp:1"), sip_ports_make(m), ip_port(sip_ports_ip("192.0.2.7"), 5060), sip_ports_make("udp"));
        EXPECT_EQ(handed_slots, std::vector<int> {r.slot});
        EXPECT_EQ(sip_receive.load(), before + 1);
    }
    process_pdu_hook = nullptr;
    call_port_map.clear();
    call_ports[7].clear();
    call_ports[9].clear();
}
