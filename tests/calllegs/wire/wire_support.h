#pragma once
// What the wire tests of the legs share: the SIP-server half of the test
// process on a free UDP port, the legs' sending captured on its way to the
// transaction layer, and waits with deadlines on the bus and the capture.
// The socket threads never return: the tests of a process share them, and
// each test after the first finds the half reset to where the first began.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
#include "db/config.h"
#include "media/codec_map.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/sip_send.h"
#include "tests/support/bus_peer.h"
#include "tests/support/endless_threads.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"

namespace wire_support {

using namespace std::chrono_literals;
using test_support::bus_peer;
using test_support::bus_record;
using test_support::sip_peer;

// What the legs hand to the SIP server's sending, kept for the checks of
// requests (which go on the wire once the transaction layer sends them).
inline std::mutex captured_lock;
inline std::vector<sip_message> captured;
inline void (*real_send)(sip_message&) = nullptr;
inline void capture(sip_message& m)
{
    {
        std::lock_guard<std::mutex> l(captured_lock);
        captured.push_back(m);
    }
    real_send(m);
}

// Another test of this process ran on the half before: its settings go back
// to those the half started with (the ports aside: each test has its own),
// and call control's Reset (as at a soft restart) ends its calls,
// registrations and transactions. Once the half has handled the Reset, what
// those calls reported to call control is dropped below.
inline void reset_sip_half(std::vector<str> const& started_settings)
{
    for (int i = 0; i < ctrl_settings::count; i++) {
        auto const s = ctrl_settings::setting(i);
        if (s == ctrl_settings::ip_sip_udp_port || s == ctrl_settings::ip_sip_tcp_port || s == ctrl_settings::ip_sip_tls_port)
            continue;
        if (ctrl_setting_values[i] != started_settings[size_t(i)])
            ctrl_write_setting(s, started_settings[size_t(i)]);
    }
    soap_reset();
    unsigned long const posted = srv_messages_posted.load();
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (srv_messages_handled.load() < posted && std::chrono::steady_clock::now() < end)
        poll(nullptr, 0, 5);
}

// The SIP-server half of this process on a free UDP port; with_rtp: the
// RTP thread too (media sockets read and relayed). The threads are the
// process's, started by the first test; each later test moves them to ports
// of its own and finds the half reset.
inline int start_sip_half(bool with_rtp = false)
{
    static std::vector<str> started_settings;
    if (!started_settings.empty())
        reset_sip_half(started_settings);
    system_ipv4 = true;
    system_ipv6 = false;
    int const port = test_support::free_port(SOCK_DGRAM);
    ctrl_write_setting(ctrl_settings::sip_rate, str("0"));
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8"));
    ctrl_write_setting(ctrl_settings::packet_size, str("20"));
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("0"));
    // The tests play call control and let calls in without a password, as
    // it does for a trunk's: the SIP server's own challenge of new calls,
    // before any leg, is not what they test.
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    if (started_settings.empty())
        for (int i = 0; i < ctrl_settings::count; i++)
            started_settings.push_back(ctrl_setting_values[i]); // as stored: the codec list reads otherwise
    init_codecs();
    refresh_local_codec_maping();
    start_call_legs();
    start_sip_server();
    {
        std::lock_guard<std::mutex> l(captured_lock);
        captured.clear();
    }
    real_send = leg_services.send_packet;
    leg_services.send_packet = &capture;
    single_thread_mode = false;
    ctrl_write_registry(ctrl_settings::ip_sip_tls_port, str(), false);
    ctrl_write_registry(ctrl_settings::ip_sip_tcp_port,
        str(std::to_string(test_support::free_port(SOCK_STREAM)).c_str()), false);
    ctrl_write_registry(ctrl_settings::ip_sip_udp_port, str(std::to_string(port).c_str()), false);
    test_support::start_sip_threads(run_pbxsrv_sip, run_pbxsrv_sip_timer);
    // Nothing of earlier tests: their requests still repeated, the answers
    // kept for them, their messages on the way up to call control.
    {
        mutex_lock l(srv_run_mutex);
        clear_pending_packets();
    }
    for (str envelope; ctrl_queue_pop(envelope);) { }
    if (with_rtp)
        std::call_once(test_support::rtp_thread_once, [] {
            std::thread([] { run_pbxsrv_rtp(); }).detach();
            test_support::mark_endless_threads_started();
        });
    // Serving once an OPTIONS is answered; a datagram sent while the port
    // is still opening is lost, so it is sent again.
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        sip_peer probe;
        if (!probe.open(sip_peer::udp, AF_INET, port))
            break;
        probe.send("OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                   "From: <sip:1@{adr}>;tag={tag}\r\nTo: <sip:{target}>\r\nCall-ID: {call-id}\r\n"
                   "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        if (probe.expect("SIP/2.0 200", {{"Call-ID", probe.call_id()}}, 200ms))
            return port;
    }
    return port;
}

// Pumps the bus until `count` messages of the name arrived; their records.
inline std::vector<bus_record> wait_bus(bus_peer& peer, std::string const& name, size_t count = 1,
    std::chrono::milliseconds timeout = 5000ms)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        peer.pump();
        auto r = peer.named(name);
        if (r.size() >= count || std::chrono::steady_clock::now() > end)
            return r;
        poll(nullptr, 0, 5);
    }
}

inline std::vector<sip_message> captured_requests(std::string const& method, size_t count, std::chrono::milliseconds timeout)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<sip_message> r;
        {
            std::lock_guard<std::mutex> l(captured_lock);
            for (auto const& m : captured)
                if (m.is_request && test_support::to_std(m.method) == method)
                    r.push_back(m);
        }
        if (r.size() >= count || std::chrono::steady_clock::now() > end)
            return r;
        poll(nullptr, 0, 5);
    }
}

// A peer's answer to a request it received: Via, From, To (given the tag
// when it has none), Call-ID and CSeq copied.
inline std::string reply(test_support::sip_text const& request, std::string const& status, std::string const& to_tag,
    std::string const& extra = "", std::string const& body = "")
{
    std::string to = request.header("To");
    if (!to_tag.empty() && to.find(";tag=") == std::string::npos)
        to += ";tag=" + to_tag;
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (std::string const& v : request.all("Via"))
        t += "Via: " + v + "\r\n";
    t += "From: " + request.header("From") + "\r\nTo: " + to + "\r\nCall-ID: " + request.header("Call-ID")
        + "\r\nCSeq: " + request.header("CSeq") + "\r\n" + extra;
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A UDP socket on a loopback address standing for a phone's media port;
// another address of 127/8 ("127.0.0.2") stands for a stranger's host.
struct media_socket {
    int fd = -1;
    int port = 0;
    explicit media_socket(char const* address = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
    }
    ~media_socket() { close(fd); }
    media_socket(media_socket const&) = delete;
    media_socket& operator=(media_socket const&) = delete;
    bool send_to(int to, std::string const& data) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(to));
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a)
            == ssize_t(data.size());
    }
    // The next datagram, empty at the deadline.
    std::string receive(std::chrono::milliseconds timeout) const
    {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) <= 0)
            return "";
        char buffer[2048];
        ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }
};

} // namespace wire_support
