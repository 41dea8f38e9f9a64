// The SIP server's entry and send path: what process_pdu drops, answers and
// hands on, and where send_on_interface writes (UDP ports, stream
// connections, tunnels), over real loopback sockets.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "foundation/trace.h"
#include "tests/support/ports.h"
#include "tests/foundation/test_support.h"
#include "runtime/connections.h"
#include "runtime/locks.h"
#include "runtime/tcp.h"
#include "runtime/tunnel.h"
#include "runtime/udp.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"
#include "tests/support/text.h"

namespace {

using test_support::local_port;

constexpr int wait_ms = 5000; // every network wait ends here at the latest

std::string sip_plain_text(str const& v) { return test_text::text(v); }
str sip_make(std::string const& s) { return str(s.data(), int(s.size())); }

str lo4() { return str(static_cast<unsigned char>(127), 0, 0, 1); }
str sip_v4(int a, int b, int c, int d)
{
    return str(static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
        static_cast<unsigned char>(d));
}

bool readable(int fd)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN);
}

struct handed {
    std::string interface;
    std::string text;
    std::string source;
    std::string transport;
    bool operator==(handed const& o) const
    {
        return interface == o.interface && text == o.text && source == o.source && transport == o.transport;
    }
};
void PrintTo(handed const& h, std::ostream* os)
{
    *os << "{" << h.interface << " " << h.transport << " from " << h.source << ": " << testing::PrintToString(h.text)
        << "}";
}

std::vector<handed> hook_calls;

void record(sip_message& m)
{
    hook_calls.push_back(
        {sip_plain_text(m.interface), sip_plain_text(m.raw), sip_plain_text(utils::readable_ip(m.source)), sip_plain_text(m.transport.serialize())});
}

std::string sip_request(std::string const& method, std::string const& extra, bool via = true)
{
    std::string m = method + " sip:100@example.com SIP/2.0\r\n";
    if (via)
        m += "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK77\r\n";
    return m + "From: <sip:a@example.com>;tag=1\r\nTo: <sip:100@example.com>\r\nCall-ID: ka-" + method +
        "\r\nCSeq: 5 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// A SIP UDP port "udp:1" on loopback and a peer socket that talks to it; a
// stream connection filed in sip_connections with its client end.
class SipEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level = get_log_level();
        log_up = true;
        set_log_level(9);
        for (int g : {0, 1, 13})
            set_log_group(g, true);
        forget_log();
        bw_clear();
        hook_calls.clear();
        process_pdu_hook = record;

        ASSERT_TRUE(port.set_port(0, lo4(), true));
        // Under the lock: the SIP threads another test of the process
        // started may be serving these maps.
        {
            mutex_lock l(srv_run_mutex);
            sip_udp_ports[sip_make("udp:1")] = port;
        }
        ASSERT_TRUE(peer.set_port(0, lo4(), true));
        peer_adr = ip_port(lo4(), peer.get_port());

        ASSERT_TRUE(listener.set_port(0, lo4()));
        client = tcp::connection(ip_port(lo4(), local_port(listener.get_socket())));
        ASSERT_TRUE(readable(listener.get_socket()));
        tcp::connection server(listener);
        ASSERT_GE(server.get_socket(), 0);
        name = utils::readable_ip(server.get_remote_adr());
        sip_connection c(server, true);
        c.interface_name = name;
        {
            mutex_lock l(srv_run_mutex);
            sip_connections.emplace(name, c);
        }
        forget_log(); // the sockets' opening lines
    }
    void TearDown() override
    {
        process_pdu_hook = nullptr;
        {
            mutex_lock l(srv_run_mutex);
            sip_udp_ports.clear();
            sip_connections.clear();
        }
        bw_clear();
        forget_log();
        log_up = false;
        set_log_level(saved_level);
    }

    static void forget_log() { test_support::forget_log(); }
    // Each entry as its level, a blank and its text.
    static std::vector<std::string> take_log()
    {
        std::vector<std::string> r;
        for (auto const& e : test_support::take_log())
            r.push_back(std::to_string(e.level) + " " + e.text);
        return r;
    }

    // The next datagram the peer socket receives; the port sends a marker
    // after whatever it was to send, so "nothing" needs no waiting.
    std::string next_datagram()
    {
        if (!readable(peer.get_socket()))
            return "<timeout>";
        str data;
        ip_port from;
        peer.get_pdu(data, from, false);
        return sip_plain_text(data);
    }
    std::string datagrams_before_marker()
    {
        static std::string const marker = "#marker#";
        port.set_destination(peer_adr);
        port.send_pdu(sip_make(marker), false);
        std::string all;
        for (int i = 0; i < 10; i++) {
            std::string d = next_datagram();
            if (d == marker || d == "<timeout>")
                return all + (d == marker ? "" : d);
            all += d;
        }
        return all;
    }
    // What the client end of the stream connection received, up to a marker.
    std::string stream_before_marker()
    {
        static std::string const marker = "#marker#";
        sip_connections.find(name)->second.send_raw(sip_make(marker));
        std::string r;
        while (r.size() < marker.size() || r.compare(r.size() - marker.size(), marker.size(), marker) != 0) {
            if (!readable(client.get_socket()))
                return r + "<timeout>";
            str part = client.get_pdu();
            if (part.empty())
                return r + "<closed>";
            r += sip_plain_text(part);
        }
        return r.substr(0, r.size() - marker.size());
    }

    udp port, peer;
    ip_port peer_adr;
    tcp listener;
    tcp::connection client;
    str name;
    int saved_level = 0;
};

} // namespace

TEST_F(SipEntry, ShortAndBlackListedPacketsAreDropped)
{
    bw_add_source(sip_v4(192, 0, 2, 66), 32, false);
    unsigned char six[16] = {0x20, 0x01, 0x0d, 0xb8};
    six[15] = 1;
    bw_add_source(str(six, 16), 128, false);
    struct row {
        std::string packet;
        ip_port source;
        std::string log; // "" when nothing is logged
    };
    std::string const ok = sip_request("OPTIONS", "");
    std::vector<row> const rows = {
        {"", peer_adr, ""}, {"ABCD", peer_adr, ""},
        {ok, ip_port(sip_v4(192, 0, 2, 66), 5060), "9 Traffic from 192.0.2.66 ignored"},
        {ok, ip_port(str(six, 16), 5060), "9 Traffic from [2001:db8::1] ignored"},
        {ok, ip_port(str(), 0), "9 Traffic from 0.0.0.0 ignored"}, // no address is no source
    };
    mutex_lock lock(srv_run_mutex);
    // What the process's other threads logged before the lock.
    forget_log();
    for (row const& r : rows) {
        SCOPED_TRACE(r.packet.size());
        process_pdu(sip_make("udp:1"), sip_make(r.packet), r.source, sip_make("udp"));
        EXPECT_TRUE(hook_calls.empty());
        std::vector<std::string> log = take_log();
        EXPECT_EQ(log, r.log.empty() ? std::vector<std::string> {} : std::vector<std::string> {r.log});
    }
    EXPECT_EQ(datagrams_before_marker(), "");
    // Five bytes are enough to be looked at: no start line, and no Via to
    // answer along.
    process_pdu(sip_make("udp:1"), sip_make("ABCDE"), peer_adr, sip_make("udp"));
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(take_log(), std::vector<std::string> {"5 Malformed request from 127.0.0.1:" +
                              std::to_string(peer_adr.port) + " (Bad Request Line)"});
}

TEST_F(SipEntry, MalformedMessagesGoNoFurther)
{
    std::string const head = "INVITE sip:100@example.com SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK9\r\n"
                             "From: <sip:a@example.com>;tag=1\r\nTo: <sip:100@example.com>\r\nCall-ID: bad-1\r\n";
    struct row {
        char const* title;
        std::string packet;
        bool stream;
        int code; // of the answer; 0: none
        char const* reason;
        bool handed; // went on to the transaction layer
    };
    std::vector<row> const rows = {
        {"well-formed", head + "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n", false, 0, "", true},
        {"two CSeq headers", head + "CSeq: 7 INVITE\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n", false, 400,
            "Duplicate CSeq", false},
        {"a CSeq that wraps to 1", head + "CSeq: 4294967297 INVITE\r\nContent-Length: 0\r\n\r\n", false, 400,
            "Bad CSeq", false},
        {"a Content-Length that wraps to 1", head + "CSeq: 7 INVITE\r\nContent-Length: 4294967297\r\n\r\nx",
            false, 400, "Bad Content-Length", false},
        {"another SIP version",
            "INVITE sip:100@example.com SIP/7.0\r\n" + head.substr(head.find("\r\n") + 2) +
                "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n",
            false, 505, "Version Not Supported", false},
        {"a From that reads differently once written",
            "INVITE sip:100@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK9\r\n"
            "From: sip:alice@example.com>,tag=evil\r\nTo: <sip:100@example.com>\r\nCall-ID: bad-1\r\n"
            "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n",
            false, 400, "Bad From", false},
        {"no Content-Length over UDP: the body runs to the end",
            head + "CSeq: 7 INVITE\r\nContent-Type: application/sdp\r\n\r\nbody", false, 0, "", true},
        // An RFC 2543 element may leave it out: the message ends at its
        // empty line.
        {"no Content-Length on a stream", head + "CSeq: 7 INVITE\r\n\r\n", true, 0, "", true},
        // The answer would copy the broken Via and CSeq: it is not sent.
        {"a malformed request whose answer would be malformed too",
            "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/TCP [2001:db8:0;branch=z9hG4bK-1\r\n"
            "From: <sip:40@example.com>;tag=a\r\nTo: <sip:40@example.com>\r\nCall-ID: bad-1\r\n"
            "CSeq: 2 REGISTER\r\nCSeq: 1 Iuri=\"sip:example.com\",\r\nContent-Length: 0\r\n\r\n",
            false, 0, "", false},
        {"a malformed ACK is not answered", "ACK sip:100@example.com SIP/2.0\r\n" +
                head.substr(head.find("\r\n") + 2) + "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n",
            false, 0, "", false},
        {"a malformed response is dropped",
            "SIP/2.0 4294967496 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK9\r\nCSeq: 7 INVITE\r\n"
            "Content-Length: 0\r\n\r\n",
            false, 0, "", false},
    };
    mutex_lock lock(srv_run_mutex);
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        hook_calls.clear();
        if (r.stream)
            process_pdu(name, sip_make(r.packet), client.get_local_adr(), sip_make("tcp"));
        else
            process_pdu(sip_make("udp:1"), sip_make(r.packet), peer_adr, sip_make("udp"));
        std::string const sent = r.stream ? stream_before_marker() : datagrams_before_marker();
        EXPECT_EQ(hook_calls.size(), r.handed ? 1u : 0u);
        if (!r.code) {
            EXPECT_EQ(sent, "");
            continue;
        }
        sip_message answer(sip_make(sent));
        EXPECT_FALSE(answer.is_request);
        EXPECT_EQ(answer.status_code, r.code);
        EXPECT_EQ(sip_plain_text(answer.reason_phrase), r.reason);
        EXPECT_EQ(sip_plain_text(answer.call_id), "bad-1");
        ASSERT_EQ(answer.via.size(), 1u);
        EXPECT_EQ(sip_plain_text(answer.via[0]), "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK9");
    }
    // A tunnel frame holds one whole message, as a datagram does.
    hook_calls.clear();
    process_pdu(sip_make("t:" + sip_plain_text(name)), sip_make(head + "CSeq: 7 INVITE\r\n\r\n"), peer_adr, sip_make("tcp"));
    EXPECT_EQ(hook_calls.size(), 1u);
}

TEST_F(SipEntry, MessagesAreHandedOnWithWhereTheyCameFrom)
{
    std::string const invite = sip_request("INVITE", "");
    struct row {
        std::string interface;
        ip_port source;
        std::string transport;
        std::string expected_transport;
    };
    std::vector<row> const rows = {
        {"udp:1", ip_port(sip_v4(192, 0, 2, 7), 5070), "udp", "udp"},
        {sip_plain_text(name), ip_port(sip_v4(192, 0, 2, 8), 5071), "TCP", "tcp"},
        {"t:" + sip_plain_text(name), ip_port(sip_v4(192, 0, 2, 9), 5072), "tls", "tls"},
        {"udp:1", ip_port(sip_v4(192, 0, 2, 7), 5070), "sctp", ""},
    };
    mutex_lock lock(srv_run_mutex);
    for (row const& r : rows) {
        hook_calls.clear();
        process_pdu(sip_make(r.interface), sip_make(invite), r.source, sip_make(r.transport));
        EXPECT_EQ(hook_calls,
            (std::vector<handed> {{r.interface, invite, sip_plain_text(utils::readable_ip(r.source)), r.expected_transport}}));
    }
}

TEST_F(SipEntry, KeepAlivesAreAnsweredAtOnce)
{
    struct row {
        char const* title;
        std::string packet;
        char const* transport;
        bool answered;
    };
    std::vector<row> const rows = {
        {"NOTIFY keep-alive over UDP", sip_request("NOTIFY", "Event: keep-alive\r\n"), "udp", true},
        {"letter case and compact form", sip_request("NOTIFY", "o: Keep-Alive\r\n"), "UDP", true},
        {"NOTIFY keep-alive over TCP", sip_request("NOTIFY", "Event: keep-alive\r\n"), "tcp", false},
        {"NOTIFY keep-alive without Via", sip_request("NOTIFY", "Event: keep-alive\r\n", false), "udp", false},
        {"NOTIFY of another event", sip_request("NOTIFY", "Event: presence\r\n"), "udp", false},
        {"PING over UDP", sip_request("PING", ""), "udp", true},
        {"PING over TCP", sip_request("PING", ""), "tcp", true},
        {"PING without Via", sip_request("PING", "", false), "udp", false},
        {"OPTIONS", sip_request("OPTIONS", ""), "udp", false},
    };
    mutex_lock lock(srv_run_mutex);
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        hook_calls.clear();
        process_pdu(sip_make("udp:1"), sip_make(r.packet), peer_adr, sip_make(r.transport));
        std::string const sent = datagrams_before_marker();
        if (!r.answered) {
            EXPECT_EQ(sent, "");
            // Without a Via a request can be neither answered nor routed: it
            // ends at the entry.
            EXPECT_EQ(hook_calls.size(), r.packet.find("Via:") == std::string::npos ? 0u : 1u);
            continue;
        }
        EXPECT_TRUE(hook_calls.empty());
        sip_message answer(sip_make(sent));
        sip_message asked(sip_make(r.packet));
        EXPECT_FALSE(answer.is_request);
        EXPECT_EQ(answer.status_code, 200);
        EXPECT_EQ(sip_plain_text(answer.reason_phrase), "Keep Alive");
        EXPECT_EQ(sip_plain_text(answer.call_id), sip_plain_text(asked.call_id));
        EXPECT_EQ(answer.cseq, 5u);
        EXPECT_EQ(sip_plain_text(answer.cseq_method), sip_plain_text(asked.method));
        ASSERT_EQ(answer.via.size(), 1u);
        EXPECT_EQ(sip_plain_text(answer.via[0]), sip_plain_text(asked.via[0]));
    }
}

TEST_F(SipEntry, PingOnAStreamIsAnsweredOnTheStream)
{
    mutex_lock lock(srv_run_mutex);
    process_pdu(name, sip_make(sip_request("PING", "")), client.get_local_adr(), sip_make("tcp"));
    std::string const sent = stream_before_marker();
    sip_message answer(sip_make(sent));
    EXPECT_EQ(answer.status_code, 200);
    EXPECT_EQ(sip_plain_text(answer.reason_phrase), "Keep Alive");
    EXPECT_TRUE(hook_calls.empty());
}

TEST_F(SipEntry, SendOnInterface)
{
    std::string const text_out = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ip_port const far(sip_v4(192, 0, 2, 7), 5070);
    struct row {
        char const* title;
        std::string interface;
        ip_port destination;
        transport_type transport;
        std::string datagrams; // what the peer socket receives
        std::string stream;    // what the stream's client receives ("frame:N": a tunnel frame of transport N)
        std::string log;       // "" when nothing is logged
    };
    std::string const conn = sip_plain_text(name);
    std::vector<row> const rows = {
        {"UDP port", "udp:1", peer_adr, transport_type(1), text_out, "", ""},
        {"UDP port, destination without port", "udp:1", ip_port(lo4(), 0), transport_type(1), "", "", ""},
        {"stream connection", conn, far, transport_type(2), "", text_out, ""},
        {"tunnel with TLS", "t:" + conn, far, transport_type(3), "", "frame:3", ""},
        {"tunnel with TCP", "t:" + conn, far, transport_type(2), "", "frame:2", ""},
        {"tunnel with UDP", "t:" + conn, far, transport_type(1), "", "frame:1", ""},
        {"tunnel without transport", "t:" + conn, far, transport_type(), "", "frame:1", ""},
        {"unknown socket", "nowhere", far, transport_type(1), "", "", "3 Could not send on socket nowhere"},
        {"unknown tunnel", "t:nowhere", far, transport_type(2), "", "", "3 Could not send on socket t:nowhere"},
        {"bare tunnel prefix", "t:", far, transport_type(2), "", "", "3 Could not send on socket t:"},
    };
    mutex_lock lock(srv_run_mutex);
    // What the process's other threads logged before the lock.
    forget_log();
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        send_on_interface(sip_make(r.interface), r.destination, sip_make(text_out), r.transport);
        EXPECT_EQ(take_log(), r.log.empty() ? std::vector<std::string> {} : std::vector<std::string> {r.log});
        EXPECT_EQ(datagrams_before_marker(), r.datagrams);
        std::string const stream = stream_before_marker();
        if (r.stream.rfind("frame:", 0) != 0) {
            EXPECT_EQ(stream, r.stream);
            continue;
        }
        tunnel_packet frame(sip_make(stream));
        EXPECT_EQ(tunnel_packet::get_length(sip_make(stream)), int(stream.size()));
        EXPECT_EQ(int(frame.get_transport()), r.stream[6] - '0');
        EXPECT_TRUE(frame.get_adr() == far);
        EXPECT_EQ(sip_plain_text(frame.get_payload()), text_out);
    }
}
