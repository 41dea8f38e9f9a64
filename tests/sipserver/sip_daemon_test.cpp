// The SIP ports of the real daemon, seen from outside: which ports it binds,
// what it answers on them (STUN, keep-alives, OPTIONS, malformed input), and
// how it treats stream connections that idle or flood.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string const sip_options_request = "OPTIONS sip:{target} SIP/2.0\r\n"
                                    "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:100@{adr}>;tag={tag}\r\n"
                                    "To: <sip:{target}>\r\n"
                                    "Call-ID: {call-id}\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Content-Length: {content-length}\r\n\r\n";

// The daemon answers OPTIONS on the peer's transport with 200 and Allow.
::testing::AssertionResult sip_answers_options(sip_peer& peer)
{
    peer.new_call();
    if (!peer.send(sip_options_request))
        return ::testing::AssertionFailure() << peer.error;
    auto ok = peer.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}, {"Call-ID", peer.call_id()}, {"Allow", "INVITE"}});
    if (!ok)
        return ::testing::AssertionFailure() << peer.error;
    return ::testing::AssertionSuccess();
}

struct SipDaemon : ::testing::Test {
    static daemon_process* d;
    static bool v6;
    static void SetUpTestSuite()
    {
        v6 = test_support::have_ipv6_loopback();
        d = new daemon_process;
        daemon_process::options o;
        // Logged at level 9 so that the tests can see what was dropped;
        // stream connections accepted without pacing, for the tests open many.
        o.args = {"--log", "9"};
        o.settings["sip_rate"] = "0";
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d && d->running()) << (d ? d->output() : "no daemon"); }
    void TearDown() override { EXPECT_TRUE(d->running()) << d->output(); }
    std::vector<int> families() const { return v6 ? std::vector<int> {AF_INET, AF_INET6} : std::vector<int> {AF_INET}; }
};
daemon_process* SipDaemon::d = nullptr;
bool SipDaemon::v6 = false;

} // namespace

TEST_F(SipDaemon, OptionsAreAnsweredOnEveryPortAndFamily)
{
    for (auto kind : {sip_peer::udp, sip_peer::tcp})
        for (int family : families()) {
            SCOPED_TRACE((kind == sip_peer::udp ? "UDP " : "TCP ") + std::string(family == AF_INET6 ? "v6" : "v4"));
            sip_peer peer;
            ASSERT_TRUE(peer.open(kind, family, kind == sip_peer::udp ? d->sip_udp_port : d->sip_tcp_port))
                << peer.error;
            EXPECT_TRUE(sip_answers_options(peer));
            // The answer goes back along the Via, which the daemon marked with
            // the port the request came from. A new transaction: a repeated
            // one is answered over UDP only.
            peer.new_call();
            auto again = peer.send(sip_options_request);
            ASSERT_TRUE(again);
            auto ok = peer.expect("SIP/2.0 200", {{"Via", "rport=" + std::to_string(peer.port())}});
            EXPECT_TRUE(ok) << peer.error;
        }
}

TEST_F(SipDaemon, KeepAlivesAreAnswered)
{
    std::string const notify = "NOTIFY sip:{target} SIP/2.0\r\n"
                               "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                               "From: <sip:100@{adr}>;tag={tag}\r\n"
                               "To: <sip:{target}>\r\n"
                               "Call-ID: {call-id}\r\n"
                               "CSeq: 2 NOTIFY\r\n"
                               "Event: Keep-Alive\r\n"
                               "Content-Length: {content-length}\r\n\r\n";
    std::string const ping = "PING sip:{target} SIP/2.0\r\n"
                             "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                             "From: <sip:100@{adr}>;tag={tag}\r\n"
                             "To: <sip:{target}>\r\n"
                             "Call-ID: {call-id}\r\n"
                             "CSeq: 3 PING\r\n"
                             "Content-Length: {content-length}\r\n\r\n";
    struct row {
        sip_peer::transport_kind kind;
        std::string request;
        std::string answer; // start line of the expected answer
    };
    std::vector<row> const rows = {
        {sip_peer::udp, notify, "SIP/2.0 200 Keep Alive"},
        // Over a stream a NOTIFY keep-alive is an ordinary NOTIFY: no
        // subscription knows it.
        {sip_peer::tcp, notify, "SIP/2.0 404 Not Available"},
        {sip_peer::udp, ping, "SIP/2.0 200 Keep Alive"},
        {sip_peer::tcp, ping, "SIP/2.0 200 Keep Alive"},
    };
    for (row const& r : rows)
        for (int family : families()) {
            SCOPED_TRACE(r.answer + (r.kind == sip_peer::udp ? " UDP" : " TCP") + (family == AF_INET6 ? " v6" : ""));
            sip_peer peer;
            ASSERT_TRUE(peer.open(r.kind, family, r.kind == sip_peer::udp ? d->sip_udp_port : d->sip_tcp_port))
                << peer.error;
            ASSERT_TRUE(peer.send(r.request));
            auto answer = peer.expect(r.answer, {{"Call-ID", peer.call_id()}});
            EXPECT_TRUE(answer) << peer.error;
        }
}

// A STUN binding request on the SIP UDP port is answered with the address
// and port it came from.
TEST_F(SipDaemon, StunBindingRequestIsAnsweredWithTheMappedAddress)
{
    for (int family : families()) {
        SCOPED_TRACE(family == AF_INET6 ? "v6" : "v4");
        sip_peer peer;
        ASSERT_TRUE(peer.open(sip_peer::udp, family, d->sip_udp_port)) << peer.error;
        std::string request = {0, 1, 0, 0};
        std::string const id = "0123456789abcdef";
        request += id;
        ASSERT_TRUE(peer.send_raw(request));
        std::string const answer = peer.receive_raw();
        ASSERT_GE(answer.size(), 20u);
        EXPECT_EQ(answer.substr(0, 2), std::string("\x01\x01", 2));
        EXPECT_EQ(answer.substr(4, 16), id);
        // Walk the attributes to MAPPED-ADDRESS (type 1).
        std::string mapped;
        for (size_t at = 20; at + 4 <= answer.size();) {
            int const type = (uint8_t(answer[at]) << 8) | uint8_t(answer[at + 1]);
            size_t const length = size_t((uint8_t(answer[at + 2]) << 8) | uint8_t(answer[at + 3]));
            if (type == 1)
                mapped = answer.substr(at + 4, length);
            at += 4 + ((length + 3) & ~size_t(3));
        }
        ASSERT_EQ(mapped.size(), family == AF_INET6 ? 20u : 8u);
        EXPECT_EQ(int(mapped[1]), family == AF_INET6 ? 2 : 1);
        EXPECT_EQ((uint8_t(mapped[2]) << 8) | uint8_t(mapped[3]), peer.port());
        if (family == AF_INET)
            EXPECT_EQ(mapped.substr(4), std::string("\x7f\x00\x00\x01", 4));
        else
            EXPECT_EQ(mapped.substr(4), std::string(15, '\0') + "\x01");
        // Answered, the port still serves SIP.
        EXPECT_TRUE(sip_answers_options(peer));
    }
}

// A datagram that is neither STUN (8 bytes or more, first byte 0 or 1) nor
// a whole SIP message is dropped with a line naming it.
TEST_F(SipDaemon, DatagramsThatAreNeitherStunNorSipAreLogged)
{
    sip_peer peer;
    ASSERT_TRUE(peer.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << peer.error;
    ASSERT_TRUE(peer.send_raw(std::string("\x00\x01\x00\x00\x00\x00\x07", 7)));
    EXPECT_TRUE(d->wait_for_output(
        "Illegal pdu(127.0.0.1:" + std::to_string(peer.port()) + "=7): 00010000000007", 5s))
        << d->output();
    ASSERT_TRUE(peer.send_raw("INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h"));
    EXPECT_TRUE(d->wait_for_output("Illegal pdu(127.0.0.1:" + std::to_string(peer.port()) + "=", 5s, 2))
        << d->output();
    // Eight bytes from 0 are STUN, not logged as illegal.
    ASSERT_TRUE(peer.send_raw(std::string("\x00\x01\x00\x00\x00\x00\x00\x08", 8)));
    EXPECT_TRUE(sip_answers_options(peer));
    EXPECT_EQ(d->count_output("Illegal pdu(127.0.0.1:" + std::to_string(peer.port()) + "="), 2) << d->output();
}

// A burst on one UDP port, longer than one wake of the socket loop takes in,
// mixing requests answered locally, malformed ones answered 400 and junk that
// is dropped: every answer comes, in the order of the requests.
TEST_F(SipDaemon, BurstOnOnePortIsAnsweredInOrder)
{
    std::string const ping = "PING sip:{target} SIP/2.0\r\n"
                             "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                             "From: <sip:100@{adr}>;tag={tag}\r\n"
                             "To: <sip:{target}>\r\n"
                             "Call-ID: {call-id}\r\n"
                             "CSeq: %d %s\r\n"
                             "Content-Length: {content-length}\r\n\r\n";
    auto request = [&](int cseq, char const* method) {
        std::string text = ping;
        std::string const line = std::to_string(cseq) + " " + method;
        text.replace(text.find("%d %s"), 5, line);
        return text;
    };
    for (int family : families()) {
        SCOPED_TRACE(family == AF_INET6 ? "v6" : "v4");
        sip_peer peer;
        ASSERT_TRUE(peer.open(sip_peer::udp, family, d->sip_udp_port)) << peer.error;
        struct answer {
            int cseq;
            std::string start;
        };
        std::vector<answer> expected;
        for (int i = 1; i <= 90; i++) {
            peer.new_call();
            switch (i % 3) {
            case 0:
                ASSERT_TRUE(peer.send(request(i, "PING")));
                expected.push_back({i, "SIP/2.0 200 Keep Alive"});
                break;
            case 1:
                ASSERT_TRUE(peer.send(request(i, "OPTIONS")));
                expected.push_back({i, "SIP/2.0 400 CSeq Method Mismatch"});
                break;
            default:
                ASSERT_TRUE(peer.send_raw("junk " + std::to_string(i)));
                break;
            }
        }
        for (answer const& a : expected) {
            auto m = peer.expect([](sip_text const&) { return true; });
            ASSERT_TRUE(m) << peer.error << " (waited for CSeq " << a.cseq << ")";
            EXPECT_EQ(m->start_line.compare(0, a.start.size(), a.start), 0) << m->start_line;
            EXPECT_EQ(m->header("CSeq").substr(0, std::to_string(a.cseq).size() + 1), std::to_string(a.cseq) + " ")
                << m->header("CSeq");
        }
    }
}

// Received SIP messages, by what the daemon does with each: answered with a
// class of status, or dropped (nothing comes back). After each the daemon
// answers the next request on the same transport.
TEST_F(SipDaemon, TortureMessagesGetTheirClassOfAnswer)
{
    std::string const tail = "From: <sip:100@{adr}>;tag={tag}\r\n"
                             "To: <sip:{target}>\r\n"
                             "Call-ID: {call-id}\r\n";
    struct row {
        char const* what;
        std::string text;
        int answer; // status class 2, 4, 5; 0: dropped
    };
    std::vector<row> const rows = {
        {"unusual spacing and folding",
            "OPTIONS sip:{target} SIP/2.0\r\n"
            "Via  :  SIP / 2.0 / {transport}   {host}  ;  branch={branch}\r\n"
            "From:\r\n <sip:100@{adr}>\r\n\t;tag={tag}\r\n"
            "To : <sip:{target}>\r\n"
            "Call-ID:{call-id}\r\n"
            "CSeq  :  1    OPTIONS\r\n"
            "Content-Length: {content-length}\r\n\r\n",
            2},
        {"escaped user and unknown headers",
            "OPTIONS sip:%61lice%20x@{target};unknownparam=%41 SIP/2.0\r\n"
            "Via: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail +
                "CSeq: 1 OPTIONS\r\nX-Unknown-Header: " + std::string(2000, 'x') +
                "\r\nNewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
                "Content-Length: {content-length}\r\n\r\n",
            2},
        {"compact header names",
            "OPTIONS sip:{target} SIP/2.0\r\nv: SIP/2.0/{transport} {host};branch={branch}\r\n"
            "f: <sip:100@{adr}>;tag={tag}\r\nt: <sip:{target}>\r\ni: {call-id}\r\nCSeq: 1 OPTIONS\r\n"
            "l: {content-length}\r\n\r\n",
            2},
        {"unknown method", "NEWMETHOD sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail + "CSeq: 1 NEWMETHOD\r\nContent-Length: {content-length}\r\n\r\n",
            5},
        // 416 Unsupported URI Scheme.
        {"unknown scheme in the request URI",
            "OPTIONS nobodyknowsthisscheme:totallyopaquecontent SIP/2.0\r\n"
            "Via: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail + "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            4},
        {"BYE outside a dialog", "BYE sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail + "CSeq: 1 BYE\r\nContent-Length: {content-length}\r\n\r\n",
            4},
        {"two CSeq headers", "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail + "CSeq: 1 OPTIONS\r\nCSeq: 2 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            4},
        {"CSeq number beyond 2^32",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" + tail +
                "CSeq: 4294967297 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            4},
        {"unknown SIP version", "OPTIONS sip:{target} SIP/7.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" +
                tail + "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            5},
        // 400 Missing Call-ID: the peer matches it by branch and CSeq.
        {"no Call-ID",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n"
            "From: <sip:100@{adr}>;tag={tag}\r\nTo: <sip:{target}>\r\nCSeq: 1 OPTIONS\r\n"
            "Content-Length: {content-length}\r\n\r\n",
            4},
        {"no Via", "OPTIONS sip:{target} SIP/2.0\r\n" + tail + "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            0},
        {"CSeq method other than the request's",
            "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" + tail +
                "CSeq: 1 INVITE\r\nContent-Length: {content-length}\r\n\r\n",
            4},
        {"no From", "OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n"
                    "To: <sip:{target}>\r\nCall-ID: {call-id}\r\nCSeq: 1 OPTIONS\r\n"
                    "Content-Length: {content-length}\r\n\r\n",
            4},
        // rport asks for the answer at the source rather than at the Via's
        // own address.
        {"IPv6 reference in the URI and Via",
            "OPTIONS sip:[2001:db8::10]:5070 SIP/2.0\r\nVia: SIP/2.0/{transport} [2001:db8::9]:5060;branch={branch};rport\r\n" +
                tail + "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            2},
        {"a response nobody waits for",
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" + tail +
                "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            0},
        {"a malformed ACK", "ACK sip:{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n" + tail +
                "CSeq: 1 ACK\r\nCSeq: 2 ACK\r\nContent-Length: {content-length}\r\n\r\n",
            0},
        {"not SIP at all", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: {content-length}\r\n\r\n", 0},
    };
    for (auto kind : {sip_peer::udp, sip_peer::tcp})
        for (row const& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (kind == sip_peer::udp ? " over UDP" : " over TCP"));
            sip_peer peer;
            ASSERT_TRUE(peer.open(kind, AF_INET, kind == sip_peer::udp ? d->sip_udp_port : d->sip_tcp_port))
                << peer.error;
            ASSERT_TRUE(peer.send(r.text)) << peer.error;
            if (r.answer) {
                // Matched as the peer's transaction would match it: by the
                // branch of its Via (the Call-ID may be what is missing).
                auto answer = peer.expect("SIP/2.0 " + std::to_string(r.answer), {{"Via", peer.branch()}});
                EXPECT_TRUE(answer) << peer.error;
            }
            // The next request on the same socket or connection is answered
            // (and a dropped message had no answer before it).
            bool const answered = sip_answers_options(peer);
            EXPECT_TRUE(answered);
            if (!r.answer)
                for (sip_text const& s : peer.skipped)
                    ADD_FAILURE() << "answered: " << s.start_line;
        }
}

// Three messages of RFC 4475 by their exact answer, each from a host of its
// own: an INVITE in RFC 2543 form (no branch, no From tag, no Contact, no
// Max-Forwards, no Content-Length) is a call like any other and is
// challenged; a Request-Line with two blanks between its elements, or with
// blanks after the version, is refused.
TEST_F(SipDaemon, RequestLinesOfTheTortureTestsGetTheirAnswers)
{
    struct row {
        char const* what;
        std::string text;
        int status;
        bool datagram_only = false; // no Content-Length: its body is the rest of the datagram
    };
    std::string const dialog = "Via: SIP/2.0/{transport} {host};branch={branch}\r\nMax-Forwards: 70\r\n"
                               "From: <sip:100@{adr}>;tag={tag}\r\nTo: <sip:{target}>\r\nCall-ID: {call-id}\r\n";
    std::vector<row> const rows = {
        {"inv2543",
            "INVITE sip:UserB@{target} SIP/2.0\r\n"
            "Via: SIP/2.0/{transport} {host}\r\n"
            "From: <sip:+13035551111@ift.client.atlanta.example.com;user=phone>\r\n"
            "Record-Route: <sip:UserB@biloxi.example.com;maddr=ss1.biloxi.example.com>\r\n"
            "To: sip:+16505552222@ss1.atlanta.example.com;user=phone\r\n"
            "Call-ID: {call-id}\r\n"
            "CSeq: 56 INVITE\r\n"
            "Content-Type: application/sdp\r\n\r\n"
            "v=0\r\no=mhandley 29739 7272939 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
            "m=audio 49217 RTP/AVP 0\r\n",
            401, true},
        {"lwsstart",
            "INVITE  sip:vivekg@{target}  SIP/2.0\r\n" + dialog +
                "CSeq: 1 INVITE\r\nContact: <sip:100@{host}>\r\nContent-Length: {content-length}\r\n\r\n",
            400},
        {"trws", "OPTIONS sip:{target} SIP/2.0  \r\n" + dialog + "CSeq: 1 OPTIONS\r\nContent-Length: {content-length}\r\n\r\n",
            400},
    };
    int host = 2;
    for (auto kind : {sip_peer::udp, sip_peer::tcp})
        for (row const& r : rows) {
            if (r.datagram_only && kind != sip_peer::udp)
                continue;
            SCOPED_TRACE(std::string(r.what) + (kind == sip_peer::udp ? " over UDP" : " over TCP"));
            sip_peer peer;
            peer.source = "127.0.0." + std::to_string(host++);
            ASSERT_TRUE(peer.open(kind, AF_INET, kind == sip_peer::udp ? d->sip_udp_port : d->sip_tcp_port))
                << peer.error;
            peer.new_call();
            ASSERT_TRUE(peer.send(r.text)) << peer.error;
            std::string const id = peer.call_id();
            auto answer = peer.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; });
            ASSERT_TRUE(answer) << peer.error << "\n" << d->output();
            EXPECT_EQ(answer->status(), r.status) << answer->start_line;
            EXPECT_TRUE(sip_answers_options(peer));
        }
}

TEST_F(SipDaemon, StreamThatGrowsBeyondTheCapIsClosed)
{
    sip_peer peer;
    ASSERT_TRUE(peer.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << peer.error;
    // A header that never ends: more than 64 KiB without a whole message.
    std::string junk = "OPTIONS sip:x SIP/2.0\r\nX-Long: " + std::string(70000, 'a');
    peer.send_raw(junk);
    EXPECT_TRUE(peer.closed_within(5s));
}

TEST_F(SipDaemon, IdleStreamIsClosedAfterItsTimeout)
{
    sip_peer quiet, busy;
    ASSERT_TRUE(quiet.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << quiet.error;
    auto const opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(busy.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << busy.error;
    // Open for the idle time-out (8 s), then closed.
    EXPECT_FALSE(quiet.closed_within(6s));
    EXPECT_TRUE(quiet.closed_within(8s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 7s);
    EXPECT_TRUE(d->wait_for_output("SIP TCP/TLS timeout on 127.0.0.1:" + std::to_string(quiet.port()), 2s))
        << d->output();
}

// The TLS listener accepts; until the handshake is served a TLS connection
// is closed on its first input.
TEST_F(SipDaemon, TlsConnectionIsAcceptedAndClosedOnItsFirstInput)
{
    sip_peer peer;
    ASSERT_TRUE(peer.open(sip_peer::tcp, AF_INET, d->sip_tls_port)) << peer.error;
    EXPECT_FALSE(peer.closed_within(300ms));
    ASSERT_TRUE(peer.send_raw(std::string("\x16\x03\x01\x00\x05hello", 10)));
    EXPECT_TRUE(peer.closed_within(5s));
    // The listener serves the next one.
    sip_peer next;
    EXPECT_TRUE(next.open(sip_peer::tcp, AF_INET, d->sip_tls_port)) << next.error;
}

// A source in the access list as blocked gets no answer; others are served.
TEST(SipDaemonAccess, BlockedSourceIsIgnored)
{
    if (!test_support::have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    o.rows = {{"accesslist", 1, {{"adr", "::1"}, {"mask", "128"}, {"type", "false"}}}};
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer blocked, served;
    ASSERT_TRUE(blocked.open(sip_peer::udp, AF_INET6, d.sip_udp_port)) << blocked.error;
    ASSERT_TRUE(served.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << served.error;
    ASSERT_TRUE(blocked.send(sip_options_request));
    EXPECT_TRUE(sip_answers_options(served));
    EXPECT_TRUE(d.wait_for_output("Traffic from [::1] ignored", 5s)) << d.output();
    EXPECT_TRUE(blocked.silent_for(300ms));
    // A stream from the blocked address is refused at the accept.
    sip_peer stream;
    ASSERT_TRUE(stream.open(sip_peer::tcp, AF_INET6, d.sip_tcp_port)) << stream.error;
    EXPECT_TRUE(stream.closed_within(5s));
    EXPECT_TRUE(d.wait_for_output("Rejecting blacklisted IP address [::1]", 5s)) << d.output();
}

// The three port settings, with addresses and lists: what is bound answers,
// what is not stays silent.
TEST(SipDaemonPorts, PortsAreBoundAsTheSettingsSay)
{
    daemon_process d;
    daemon_process::options o;
    int udp_a = 0, udp_b = 0, tcp_a = 0;
    o.choose_ports = [&](daemon_process::options& x) {
        udp_a = test_support::free_port(SOCK_DGRAM);
        udp_b = test_support::free_port(SOCK_DGRAM);
        tcp_a = test_support::free_port(SOCK_STREAM);
        // UDP: two ports, the first on the IPv4 loopback address only.
        x.settings["ip_sip_udp_port"] = "127.0.0.1:" + std::to_string(udp_a) + " " + std::to_string(udp_b);
        x.settings["ip_sip_tcp_port"] = std::to_string(tcp_a);
        x.settings["ip_sip_tls_port"] = "";
    };
    ASSERT_TRUE(d.start(o)) << d.error;
    bool const v6 = test_support::have_ipv6_loopback();
    struct row {
        sip_peer::transport_kind kind;
        int family;
        int port;
        bool bound;
    };
    std::vector<row> rows = {
        {sip_peer::udp, AF_INET, udp_a, true},
        {sip_peer::udp, AF_INET, udp_b, true},
        {sip_peer::tcp, AF_INET, tcp_a, true},
    };
    if (v6) {
        rows.push_back({sip_peer::udp, AF_INET6, udp_a, false});
        rows.push_back({sip_peer::udp, AF_INET6, udp_b, true});
        rows.push_back({sip_peer::tcp, AF_INET6, tcp_a, true});
    }
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.port) + (r.family == AF_INET6 ? " v6" : " v4"));
        sip_peer peer;
        ASSERT_TRUE(peer.open(r.kind, r.family, r.port)) << peer.error;
        if (r.bound)
            EXPECT_TRUE(sip_answers_options(peer));
        else {
            ASSERT_TRUE(peer.send(sip_options_request));
            EXPECT_TRUE(peer.silent_for(300ms));
        }
    }
    // No TLS listener: the port that the fixture chose for it is not bound.
    sip_peer tls;
    EXPECT_FALSE(tls.open(sip_peer::tcp, AF_INET, d.sip_tls_port));
}

// A SIP port that is taken ends the start with code 1 and the reason in the
// start-up error file.
TEST(SipDaemonPorts, BusyPortEndsTheStart)
{
    struct row {
        char const* setting;
        int type;
        char const* message;
    };
    for (row const& r : {row {"ip_sip_udp_port", SOCK_DGRAM, "FATAL: Could not open UDP port 0.0.0.0:"},
             row {"ip_sip_tcp_port", SOCK_STREAM, "FATAL: Could not open TCP port "}}) {
        SCOPED_TRACE(r.setting);
        int held = -1;
        int const port = test_support::free_port(r.type, &held);
        ASSERT_GT(port, 0);
        daemon_process d;
        daemon_process::options o;
        o.settings[r.setting] = std::to_string(port);
        ASSERT_TRUE(d.launch(o)) << d.error;
        ASSERT_TRUE(d.wait_exit(30s)) << d.output();
        close(held);
        EXPECT_EQ(d.exit_code(), 1) << d.output();
        EXPECT_NE(d.read_file("pbx_startup_err.txt").find(std::string(r.message) + std::to_string(port)),
            std::string::npos)
            << d.read_file("pbx_startup_err.txt");
    }
}

// Stream connections are accepted at most `sip_rate` per second, and none
// while `sip_threads` connections of registered phones are served.
TEST(SipDaemonAdmission, AcceptsArePacedAndLimited)
{
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    o.settings["sip_rate"] = "2"; // one accept per 500 ms
    o.settings["sip_threads"] = "2";
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}});
    ASSERT_TRUE(d.start(o)) << d.error;

    // Phones, registered: their connections never give way to a stranger's.
    auto phone = [&](sip_peer& peer, std::string const& user) {
        ASSERT_TRUE(peer.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << peer.error;
        EXPECT_TRUE(sip_answers_options(peer));
        std::string const aor = "<sip:" + user + "@localhost>";
        ASSERT_TRUE(peer.send("REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/TCP {host};branch={branch}\r\n"
                              "From: " + aor + ";tag={tag}\r\nTo: " + aor + "\r\nCall-ID: {call-id}\r\n"
                              "CSeq: 1 REGISTER\r\nContact: <sip:" + user + "@{host};transport=tcp>\r\n"
                              "Expires: 3600\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_TRUE(peer.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << peer.error;
    };
    auto const t0 = std::chrono::steady_clock::now();
    sip_peer a, b, c;
    phone(a, "41");
    phone(b, "42");
    auto const paced = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(paced, 450ms);
    EXPECT_TRUE(d.wait_for_output("Current number of SIP threads 2 has reached maximum 2", 2s)) << d.output();

    // The third waits in the backlog until a served one ends.
    ASSERT_TRUE(c.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << c.error;
    ASSERT_TRUE(c.send(sip_options_request));
    EXPECT_TRUE(c.silent_for(1000ms));
    a.close();
    auto ok = c.expect("SIP/2.0 200", {{"Call-ID", c.call_id()}}, 5000ms);
    EXPECT_TRUE(ok) << c.error;
}

namespace {

// Whether the daemon closed the connection: end of stream or reset, after
// reading (and dropping) whatever it sent.
bool peer_closed(int fd)
{
    char buf[4096];
    for (;;) {
        ssize_t const n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

bool write_all(int fd, std::string const& bytes)
{
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    size_t done = 0;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t const n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS && errno != ENOTCONN)
            return false;
        else
            poll(nullptr, 0, 5);
    }
    return done == bytes.size();
}

// openssl s_client on the port, its standard input a pipe: what the test
// writes there goes out as TLS records, one per write. Its output is
// dropped; it ends when the daemon closes the connection.
struct tls_client {
    pid_t pid = -1;
    int input = -1;

    bool start(int port)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            int const null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string const target = "127.0.0.1:" + std::to_string(port);
            execlp("openssl", "openssl", "s_client", "-connect", target.c_str(), "-tls1_2", "-quiet", nullptr);
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
        return pid > 0;
    }
    bool ended()
    {
        int status;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == pid;
    }
    ~tls_client()
    {
        if (input >= 0)
            close(input);
        if (pid > 0 && !ended()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// Peers that send too slowly to complete anything are closed within the
// idle time-out, whatever the transport and however the bytes trickle:
// nothing at all, a TLS handshake, a header, a body, a TLS record. The
// time-out counts the stream's units, not the bytes; meanwhile a normal
// client is served.
TEST(SipDaemonSlowPeers, AreClosedWithinTheTimeOut)
{
    // Writes to a peer the daemon closed fail instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    daemon_process d;
    daemon_process::options o;
    o.settings["sip_rate"] = "0";
    o.settings["sip_idle_timeout"] = "2";
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const header = "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKslow\r\n"
                               "From: <sip:100@127.0.0.1>;tag=slow\r\nTo: <sip:200@127.0.0.1>\r\n"
                               "Call-ID: slow-peer\r\nCSeq: 1 OPTIONS\r\n";
    std::string const with_body = header + "Content-Type: text/plain\r\nContent-Length: 400\r\n\r\n";
    struct row {
        char const* what;
        bool tls;
        bool established; // through openssl s_client: each byte its own record
        std::string lead; // sent at once
        std::string trickle; // then one byte every 250 ms
    };
    // A ClientHello record header promising more than ever comes.
    std::string const hello_start("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03", 11);
    std::vector<row> const rows = {
        {"TCP, silent", false, false, "", ""},
        {"TCP, header trickles", false, false, "", header},
        {"TCP, body trickles", false, false, with_body, std::string(400, 'x')},
        {"TLS, silent", true, false, "", ""},
        {"TLS, handshake trickles", true, false, "", hello_start + std::string(300, '\x01')},
        {"TLS, header trickles in records", true, true, "", header},
        {"TLS, body trickles in records", true, true, with_body, std::string(400, 'x')},
    };
    struct peer {
        int fd = -1; // the connection, or s_client's input
        tls_client client;
        size_t sent = 0;
        std::chrono::steady_clock::time_point start;
        double closed_after = -1; // seconds
    };
    std::vector<peer> peers(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        row const& r = rows[i];
        peer& p = peers[i];
        p.start = std::chrono::steady_clock::now();
        if (r.established) {
            ASSERT_TRUE(p.client.start(d.sip_tls_port)) << r.what;
            p.fd = p.client.input;
        } else
            p.fd = test_support::start_connect_from("127.0.0.1", r.tls ? d.sip_tls_port : d.sip_tcp_port);
        ASSERT_GE(p.fd, 0) << r.what;
        if (!r.lead.empty()) {
            ASSERT_TRUE(write_all(p.fd, r.lead)) << r.what;
        }
    }

    // The normal client asks while the slow ones trickle; its answer is
    // looked for between the trickles, so that waiting for it never delays
    // them.
    sip_peer normal;
    ASSERT_TRUE(normal.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << normal.error;
    normal.new_call();
    ASSERT_TRUE(normal.send(sip_options_request)) << normal.error;
    auto const deadline = std::chrono::steady_clock::now() + 12s;
    bool served = false;
    size_t open = peers.size();
    while ((open > 0 || !served) && std::chrono::steady_clock::now() < deadline) {
        if (!served)
            served = normal.expect("SIP/2.0 200", {{"CSeq", "1 OPTIONS"}, {"Call-ID", normal.call_id()}}, 250ms)
                         .has_value();
        else
            poll(nullptr, 0, 250);
        for (size_t i = 0; i < rows.size(); i++) {
            peer& p = peers[i];
            if (p.closed_after >= 0)
                continue;
            if (rows[i].established ? p.client.ended() : peer_closed(p.fd)) {
                p.closed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
                open--;
                continue;
            }
            if (p.sent < rows[i].trickle.size())
                (void)!write(p.fd, rows[i].trickle.data() + p.sent++, 1);
        }
    }
    EXPECT_TRUE(served) << "the normal client was not answered";
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_GE(peers[i].closed_after, 0) << "never closed";
        EXPECT_GE(peers[i].closed_after, 1.5) << "closed before the time-out";
        EXPECT_LE(peers[i].closed_after, 4.0) << "not closed within the time-out";
        if (!rows[i].established)
            close(peers[i].fd);
    }
}

// Fifty idle connections opened at once from one address (a host that
// floods, or a crowd behind one NAT) are accepted at that address's pace:
// a phone on another address connects and registers meanwhile.
TEST(SipDaemonAdmission, IdleConnectionsFromOneAddressDoNotKeepOthersOut)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["sip_rate"] = "2";
    o.settings["allow_empty_passwords"] = "true";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
        {"extensions", 1, {{"password", ""}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    std::vector<int> idle;
    for (int i = 0; i < 50; i++) {
        int const fd = test_support::start_connect_from("127.0.0.2", d.sip_tcp_port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto const t0 = std::chrono::steady_clock::now();
    sip_peer phone;
    phone.source = "127.0.0.3";
    ASSERT_TRUE(phone.open(sip_peer::tcp, AF_INET, d.sip_tcp_port)) << phone.error;
    ASSERT_TRUE(phone.send("REGISTER sip:localhost SIP/2.0\r\n"
                           "Via: SIP/2.0/TCP {host};branch={branch}\r\n"
                           "From: <sip:42@localhost>;tag={tag}\r\n"
                           "To: <sip:42@localhost>\r\n"
                           "Call-ID: {call-id}\r\n"
                           "CSeq: 1 REGISTER\r\n"
                           "Contact: <sip:42@{host};transport=tcp>\r\n"
                           "Expires: 3600\r\n"
                           "Content-Length: {content-length}\r\n\r\n"));
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}, 3000ms);
    EXPECT_TRUE(ok) << phone.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    for (int fd : idle)
        close(fd);
}

// Accepting, serving and closing a stream connection takes the SIP server's
// lock once at a time: the daemon's log reports none taken twice.
TEST_F(SipDaemon, StreamConnectionsTakeTheLockOnce)
{
    for (char const* source : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(source);
        sip_peer peer;
        peer.source = source;
        ASSERT_TRUE(peer.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << peer.error;
        EXPECT_TRUE(sip_answers_options(peer));
        peer.close();
    }
    // A connection that ends without a message.
    sip_peer silent;
    ASSERT_TRUE(silent.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << silent.error;
    silent.close();
    sip_peer last;
    ASSERT_TRUE(last.open(sip_peer::tcp, AF_INET, d->sip_tcp_port)) << last.error;
    EXPECT_TRUE(sip_answers_options(last));
    EXPECT_EQ(test_support::lock_alerts(d->dir()), "");
}
