// The SIP socket thread in this process, with live locks: a changed port
// setting rebinds the ports at once and the waiting loop serves the new ones.
// The thread never returns: the tests of the process share it.

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "db/config.h"
#include "foundation/mutex.h"
#include "runtime/connections.h"
#include "runtime/process.h"
#include "runtime/locks.h"
#include "runtime/tcp.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sip.h"
#include "tests/support/endless_threads.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::sip_peer;

std::string const options_request = "OPTIONS sip:{target} SIP/2.0\r\n"
                                    "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                                    "From: <sip:100@{adr}>;tag={tag}\r\n"
                                    "To: <sip:{target}>\r\n"
                                    "Call-ID: {call-id}\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Content-Length: {content-length}\r\n\r\n";

// Answered within the deadline; over UDP the request is sent again while
// the port may still be opening.
bool answered(sip_peer::transport_kind kind, int port, std::chrono::milliseconds deadline)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        sip_peer peer;
        if (!peer.open(kind, AF_INET, port)) {
            // TCP: the listener is not there (yet); a pause between looks.
            poll(nullptr, 0, 20);
            continue;
        }
        peer.send(options_request);
        if (peer.expect("SIP/2.0 200", {{"Call-ID", peer.call_id()}}, 200ms))
            return true;
    }
    return false;
}

// Writes a port setting as an administrator does, with a port found free
// just before; another process may take it first (a client's ephemeral
// port), so a port the exchange does not answer on is replaced by a fresh
// one. Returns the port that answered, 0 when none did.
int rebind(ctrl_settings::setting setting, sip_peer::transport_kind kind)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int const port = test_support::free_port(kind == sip_peer::udp ? SOCK_DGRAM : SOCK_STREAM);
        ctrl_write_registry(setting, str(std::to_string(port).c_str()), false);
        if (answered(kind, port, 5s))
            return port;
    }
    return 0;
}

} // namespace

TEST(SipSocketLoop, ChangedPortSettingRebindsAndTheLoopServesTheNewPorts)
{
    system_ipv4 = true;
    system_ipv6 = false;
    int const udp_a = test_support::free_port(SOCK_DGRAM);
    int const tcp_a = test_support::free_port(SOCK_STREAM);
    ctrl_write_setting(ctrl_settings::sip_rate, str("0"));
    ctrl_write_registry(ctrl_settings::ip_sip_tls_port, str(), false);
    ctrl_write_registry(ctrl_settings::ip_sip_udp_port, str(std::to_string(udp_a).c_str()), false);
    ctrl_write_registry(ctrl_settings::ip_sip_tcp_port, str(std::to_string(tcp_a).c_str()), false);
    if (single_thread_mode)
        single_thread_mode = false;
    test_support::start_sip_threads(run_pbxsrv_sip, run_pbxsrv_sip_timer);

    EXPECT_TRUE(answered(sip_peer::udp, udp_a, 5s));
    EXPECT_TRUE(answered(sip_peer::tcp, tcp_a, 5s));

    // A connection served across the rebind: it shares the listener's
    // socket, which must not keep the port.
    sip_peer held;
    ASSERT_TRUE(held.open(sip_peer::tcp, AF_INET, tcp_a)) << held.error;
    held.send(options_request);
    ASSERT_TRUE(held.expect("SIP/2.0 200", {{"Call-ID", held.call_id()}})) << held.error;

    // Written as an administrator writes it: the side effect rebinds.
    int const udp_b = rebind(ctrl_settings::ip_sip_udp_port, sip_peer::udp);
    ASSERT_NE(udp_b, 0);
    EXPECT_FALSE(answered(sip_peer::udp, udp_a, 300ms));
    // Every port is opened again, the unchanged TCP listener too; the
    // connection goes on.
    EXPECT_TRUE(answered(sip_peer::tcp, tcp_a, 5s));
    held.new_call();
    held.send(options_request);
    EXPECT_TRUE(held.expect("SIP/2.0 200", {{"Call-ID", held.call_id()}})) << held.error;

    ASSERT_NE(rebind(ctrl_settings::ip_sip_tcp_port, sip_peer::tcp), 0);
    sip_peer gone;
    EXPECT_FALSE(gone.open(sip_peer::tcp, AF_INET, tcp_a));
    EXPECT_TRUE(answered(sip_peer::udp, udp_b, 5s));

    // The process ends with the test: no connection thread may still be
    // about to touch what the exit destroys.
    held.close();
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (sip_thread_size() > 0 && std::chrono::steady_clock::now() < end)
        poll(nullptr, 0, 10);
    EXPECT_EQ(sip_thread_size(), 0);
}

// A connection whose idle time-out is raised while its thread waits (a
// registration over it) is not closed at the old time-out.
TEST(SipConnectionLoop, IdleTimeoutRaisedDuringTheWaitIsKept)
{
    if (single_thread_mode)
        single_thread_mode = false;
    tcp listener;
    str const lo(static_cast<unsigned char>(127), 0, 0, 1);
    ASSERT_TRUE(listener.set_port(0, lo));
    sip_peer client;
    ASSERT_TRUE(client.open(sip_peer::tcp, AF_INET, test_support::local_port(listener.get_socket()))) << client.error;
    pollfd p {listener.get_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Filed, and no other share of the socket kept: the loop's end closes it.
    str name;
    {
        mutex_lock l(srv_run_mutex);
        name = file_sip_connection(tcp::connection(listener), true, false);
        ASSERT_FALSE(name.empty());
        sip_connections.find(name)->second.idle_timeout = 1;
    }
    auto const started = std::chrono::steady_clock::now();
    std::thread serving([name] { sip_tcp_loop(name); });
    // While the thread waits its first second.
    poll(nullptr, 0, 300);
    {
        mutex_lock l(srv_run_mutex);
        sip_connections.find(name)->second.idle_timeout = 2;
    }
    // Past the first second: still open.
    EXPECT_FALSE(client.closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(
        1300ms - (std::chrono::steady_clock::now() - started))));
    EXPECT_TRUE(client.closed_within(5s));
    serving.join();
    EXPECT_EQ(sip_thread_size(), 0);
}
