// The transaction layer on the wire: the SIP socket and timer threads run in
// this process with live locks, the system's requests and responses go to
// plain sockets of the test on loopback, which record what arrives and when.
// Names resolve through dnsmasq. The threads never end: the tests of the
// process share them, each on a port of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bus/queue.h"
#include "bus/soap.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "runtime/dns.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "sip/sip_message.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/regserv.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "tests/foundation/test_support.h"
#include "tests/support/bus_peer.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/endless_threads.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;
using sip_send_clock_type = std::chrono::steady_clock;

std::string sip_send_text(str const& v) { return test_text::text(v); }
str sip_send_make(std::string const& s) { return str(s.data(), int(s.size())); }
// A moment the milliseconds after another.
rtimestamp sip_send_after(rtimestamp t, int ms)
{
    t += rtimestamp::ms2ticks(ms);
    return t;
}

// A header's value in a message text; empty when absent.
std::string header_of(std::string const& m, std::string const& name)
{
    size_t i = m.find("\r\n" + name + ": ");
    if (i == std::string::npos)
        return {};
    i += name.size() + 4;
    return m.substr(i, m.find("\r\n", i) - i);
}

// A peer of the system on 127.0.0.1: UDP, or a TCP listener that takes one
// connection at a time.
class peer_socket {
public:
    explicit peer_socket(int type)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (type == SOCK_STREAM)
            listen(fd, 4);
        stream = type == SOCK_STREAM;
        port = test_support::local_port(fd);
    }
    ~peer_socket()
    {
        if (conn >= 0)
            close(conn);
        close(fd);
    }
    // The next message (datagram, or what a connection delivers), with when
    // it came; empty at the deadline.
    std::string receive(std::chrono::milliseconds wait, sip_send_clock_type::time_point* when = nullptr)
    {
        auto const deadline = sip_send_clock_type::now() + wait;
        for (;;) {
            int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sip_send_clock_type::now()).count());
            if (left <= 0)
                return {};
            int const watched = stream && conn < 0 ? fd : (stream ? conn : fd);
            pollfd p {watched, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return {};
            if (stream && conn < 0) {
                conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char buf[8192];
            sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(watched, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (when)
                *when = sip_send_clock_type::now();
            if (n <= 0)
                return {};
            if (!stream)
                from_port = ntohs(from.sin_port);
            return std::string(buf, size_t(n));
        }
    }
    void send_to(std::string const& data, int to_port) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(to_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    int fd = -1, conn = -1, port = 0, from_port = 0;
    bool stream = false;
};

int sip_udp = 0;

// The SIP socket and timer threads of the process on a free UDP port of this
// test's own (no stream listener): started by the first test that asks,
// moved to the new port for each later one.
void start_threads()
{
    system_ipv4 = true;
    system_ipv6 = false;
    sip_udp = test_support::free_port(SOCK_DGRAM);
    ctrl_write_setting(ctrl_settings::sip_rate, str("0"));
    ctrl_write_registry(ctrl_settings::ip_sip_tcp_port, str(), false);
    ctrl_write_registry(ctrl_settings::ip_sip_tls_port, str(), false);
    ctrl_write_registry(ctrl_settings::ip_sip_udp_port, sip_send_make(std::to_string(sip_udp)), false);
    single_thread_mode = false;
    test_support::start_sip_threads(run_pbxsrv_sip, run_pbxsrv_sip_timer);
    // Nothing of earlier tests: their requests still repeated, the answers
    // kept for them, their messages on the way up to call control.
    {
        mutex_lock l(srv_run_mutex);
        clear_pending_packets();
    }
    for (str envelope; ctrl_queue_pop(envelope);) { }
    auto const deadline = sip_send_clock_type::now() + 5s;
    for (;;) {
        {
            mutex_lock l(srv_run_mutex);
            if (sip_udp_ports.size() == 1 && sip_udp_ports.begin()->second.get_port() == sip_udp)
                return;
        }
        ASSERT_LT(sip_send_clock_type::now(), deadline) << "the SIP port does not open";
        poll(nullptr, 0, 10);
    }
}

sip_message sip_send_request(str const& method, std::string const& uri, std::string const& call_id)
{
    sip_message m(method, from_to_spec(str("<sip:pbx@127.0.0.1>;tag=own")), from_to_spec(str("<sip:peer@127.0.0.1>")),
        sip_send_make(call_id), str());
    m.request_uri = sip_uri(sip_send_make(uri));
    return m;
}

void send(sip_message const& m)
{
    mutex_lock l(srv_run_mutex);
    send_packet(m);
}

// Seconds from the first arrival to each later one.
std::vector<double> offsets(std::vector<sip_send_clock_type::time_point> const& times)
{
    std::vector<double> r;
    for (auto const& t : times)
        r.push_back(std::chrono::duration<double>(t - times.front()).count());
    return r;
}

} // namespace

TEST(DialogCSeq, CountsWithinADialogAndRandomOutside)
{
    mutex_lock l(srv_run_mutex);
    // Counted from what other tests of the process left registered.
    int const cseqs_before = dialog_cseqs_size(), dialogs_before = get_number_of_dialogs();
    register_dialog(str("d1"), str("tag"));
    unsigned int const n = get_dialog_cseq(m_invite, str("d1"), str("tag"));
    EXPECT_LT(n, 32768u);
    struct row {
        str const* method;
        unsigned int expected;
    } const rows[] = {
        {&m_ack, n}, {&m_cancel, n}, {&m_bye, n + 1}, {&m_invite, n + 2}, {&m_ack, n + 2}, {&m_info, n + 3},
    };
    for (auto const& r : rows)
        EXPECT_EQ(get_dialog_cseq(*r.method, str("d1"), str("tag")), r.expected) << sip_send_text(*r.method);
    // Registering again keeps the count; an ACK before any INVITE gets 0.
    register_dialog(str("d1"), str("tag"));
    EXPECT_EQ(get_dialog_cseq(m_bye, str("d1"), str("tag")), n + 4);
    register_dialog(str("d2"), str());
    EXPECT_EQ(get_dialog_cseq(m_ack, str("d2"), str()), 0u);
    EXPECT_EQ(dialog_cseqs_size(), cseqs_before + 2);
    unregister_dialog(str("d1"), str("tag"));
    EXPECT_EQ(get_number_of_dialogs(), dialogs_before + 1);
    // Outside a dialog: fresh numbers from 1 to 2^31 - 1.
    srand(1);
    unsigned int previous = 0;
    int same = 0;
    for (int i = 0; i < 10000; i++) {
        unsigned int const c = get_dialog_cseq(m_options, str("d1"), str("tag"));
        EXPECT_GE(c, 1u);
        EXPECT_LT(c, 0x80000000u);
        same += c == previous;
        previous = c;
    }
    EXPECT_LT(same, 3);
    unregister_dialog(str("d2"), str());
}

TEST(ResortList, PriorityFirstThenWeightedWithinAPriority)
{
    // Priorities in any order come out lowest first, ties by weight.
    std::vector<str> const fixed = resort_list(str("20 0 b.test 5060\r\n10 0 a.test 5060\r\n30 5 c.test 5060\r\n"));
    ASSERT_EQ(fixed.size(), 3u);
    EXPECT_EQ(sip_send_text(fixed[0]), "10 0 a.test 5060");
    EXPECT_EQ(sip_send_text(fixed[1]), "20 0 b.test 5060");
    EXPECT_EQ(sip_send_text(fixed[2]), "30 5 c.test 5060");
    // A priority of 65536 or more is never used.
    EXPECT_EQ(resort_list(str("65536 1 x.test 5060\r\n")).size(), 0u);

    // Each line in turn is taken with the chance weight / group weight; a
    // pass that takes none starts again at the front. So the first line comes
    // first with p1 / (1 - (1 - p1)(1 - p2)...).
    struct row {
        char const* answer; // one priority
        double first_share; // how often the line "a" comes first
    } const rows[] = {
        {"10 10 a 1\r\n10 90 b 2\r\n", 0.1 / (1 - 0.9 * 0.1)},
        {"10 50 a 1\r\n10 50 b 2\r\n", 0.5 / (1 - 0.5 * 0.5)},
        {"10 90 a 1\r\n10 10 b 2\r\n", 0.9 / (1 - 0.1 * 0.9)},
        {"10 0 a 1\r\n10 100 b 2\r\n", 0.0},
        {"10 0 a 1\r\n10 0 b 2\r\n", 1.0},
        {"10 1 a 1\r\n10 1 b 2\r\n10 2 c 3\r\n", 0.25 / (1 - 0.75 * 0.75 * 0.5)},
    };
    srand(7);
    int const runs = 4000;
    for (auto const& r : rows) {
        int first = 0;
        for (int i = 0; i < runs; i++) {
            std::vector<str> const order = resort_list(str(r.answer));
            ASSERT_FALSE(order.empty());
            first += sip_send_text(order.front()).rfind("10 ", 0) == 0 && sip_send_text(order.front()).find(" a ") != std::string::npos;
        }
        EXPECT_NEAR(double(first) / runs, r.first_share, 0.04) << r.answer;
    }
}

TEST(DestinationSteps, AddressShapesAndServices)
{
    struct row {
        char const* text;
        bool v4, v6;
    } const rows[] = {
        {"192.0.2.7", true, false}, {"2001:db8::1", false, true}, {"example.com", false, false},
        {"1.2.3", false, false}, {"::", false, true}, {"abc", false, false},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(is_ipv4(str(r.text)), r.v4) << r.text;
        EXPECT_EQ(is_ipv6(str(r.text)), r.v6) << r.text;
    }
    EXPECT_TRUE(check_sip_service(str("SIP+D2U")));
    EXPECT_TRUE(check_sip_service(str("E2U+sips")));
    EXPECT_FALSE(check_sip_service(str("E2U+email")));
    EXPECT_FALSE(check_sip_service(str("+SIP")));
    EXPECT_EQ(sip_send_text(get_via_port(str("[2001:db8::1]:5070"))), "5070");
    EXPECT_EQ(sip_send_text(get_via_port(str("host"))), "");
}

// One queue serves the lifetimes of every pending packet: entries come due in
// time order, equal times in the order added, none before its time; an entry
// whose packet is gone (erased before its end) finds nothing.
TEST(Transactions, LifetimesComeDueInTimeOrderFromOneQueue)
{
    lifetime_queue q;
    rtimestamp const t0 = rtimestamp::now_precise();
    auto at = [&](int ms) { return sip_send_after(t0, ms); };
    struct row {
        int ms;
        int number;
    };
    row const added[] = {{32000, -1}, {17000, -2}, {32000, -3}, {500, -4}, {32000, -5}, {17000, -6}};
    for (row const& r : added)
        q.add(at(r.ms), r.number);
    EXPECT_EQ(q.size(), 6);
    EXPECT_EQ(q.first_due().diff_ms(t0), 500);
    EXPECT_EQ(q.take_due(at(499)), 0) << "not due yet";
    std::vector<int> taken;
    for (int number; (number = q.take_due(at(32000))) != 0;)
        taken.push_back(number);
    EXPECT_EQ(taken, (std::vector<int> {-4, -2, -6, -1, -3, -5}));
    EXPECT_TRUE(q.empty());

    mutex_lock l(srv_run_mutex);
    pending_lifetimes.clear();
    int const gone = pending_number - 1000;
    pending_lifetimes.add(t0, gone);
    pending_lifetimes_due();
    EXPECT_TRUE(pending_lifetimes.empty());
    EXPECT_EQ(pending_packets.count(gone), 0u);
}

// An unanswered request over UDP is repeated as RFC 3261 says: an INVITE
// doubles its interval without bound, any other request stops at T2 = 4 s.
// A 100 Trying ends an INVITE's repetition. At its lifetime's end the INVITE
// is answered with a local 408, which reaches its call leg.
TEST(Transactions, RetransmissionScheduleOverUdpAnd408AtTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket invitee(SOCK_DGRAM), optionee(SOCK_DGRAM), trying(SOCK_DGRAM);
    int slot;
    {
        mutex_lock l(srv_run_mutex);
        slot = allocate_call_port(str("rt-invite"), str("own"));
        ASSERT_GE(slot, 0);
        call_ports[slot].from.set_tag(str("own"));
    }
    sip_message invite = sip_send_request(m_invite, "sip:x@127.0.0.1:" + std::to_string(invitee.port), "rt-invite");
    invite.call_port = slot;
    invite.lifetime = 17;
    send(invite);
    send(sip_send_request(m_options, "sip:x@127.0.0.1:" + std::to_string(optionee.port), "rt-options"));
    send(sip_send_request(m_invite, "sip:x@127.0.0.1:" + std::to_string(trying.port), "rt-trying"));

    // The third INVITE is answered 100 at once: nothing follows.
    std::string const first = trying.receive(2s);
    ASSERT_FALSE(first.empty());
    std::string const answer = "SIP/2.0 100 Trying\r\nVia: " + header_of(first, "Via") + "\r\nFrom: " +
        header_of(first, "From") + "\r\nTo: " + header_of(first, "To") + "\r\nCall-ID: rt-trying\r\nCSeq: " +
        header_of(first, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    trying.send_to(answer, sip_udp);

    std::vector<sip_send_clock_type::time_point> invites, options;
    std::string invite_text;
    auto const end = sip_send_clock_type::now() + 16s;
    while (sip_send_clock_type::now() < end) {
        sip_send_clock_type::time_point when;
        std::string m = invitee.receive(10ms, &when);
        if (!m.empty()) {
            invites.push_back(when);
            invite_text = m;
        }
        if (!optionee.receive(10ms, &when).empty())
            options.push_back(when);
    }
    std::vector<double> const expected_invite = {0, 0.5, 1.5, 3.5, 7.5, 15.5};
    std::vector<double> const expected_options = {0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5};
    std::vector<double> const got_invite = offsets(invites), got_options = offsets(options);
    ASSERT_EQ(got_invite.size(), expected_invite.size());
    ASSERT_GE(got_options.size(), expected_options.size() - 1);
    // Each repeat is timed from the one before it, as its timer is: a
    // repeat a busy machine sent late moves the later ones with it.
    for (size_t i = 1; i < expected_invite.size(); i++)
        EXPECT_NEAR(got_invite[i] - got_invite[i - 1], expected_invite[i] - expected_invite[i - 1], 0.2)
            << "INVITE " << i;
    for (size_t i = 1; i < got_options.size() && i < expected_options.size(); i++)
        EXPECT_NEAR(got_options[i] - got_options[i - 1], expected_options[i] - expected_options[i - 1], 0.2)
            << "OPTIONS " << i;
    EXPECT_TRUE(trying.receive(100ms).empty()) << "INVITE repeated after its 100";
    // The wire text: our Via with the transport, a branch and rport.
    EXPECT_EQ(header_of(invite_text, "Via").rfind("SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_udp) + ";branch=z9hG4bK-", 0), 0u)
        << invite_text;
    EXPECT_NE(header_of(invite_text, "Via").find(";rport"), std::string::npos);

    // Lifetime 17 s: the 408 ends the leg that never connected.
    auto const deadline = sip_send_clock_type::now() + 3s;
    bool ended = false;
    while (!ended && sip_send_clock_type::now() < deadline) {
        {
            mutex_lock l(srv_run_mutex);
            ended = call_ports[slot].empty();
        }
        poll(nullptr, 0, 20);
    }
    EXPECT_TRUE(ended) << "the 408 did not reach the leg";
}

// Over TCP nothing is repeated: the peer gets one copy on a connection the
// system opened.
TEST(Transactions, NothingIsRepeatedOverTcp)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket server(SOCK_STREAM);
    send(sip_send_request(m_options, "sip:x@127.0.0.1:" + std::to_string(server.port) + ";transport=tcp", "tcp-once"));
    std::string const m = server.receive(3s);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(header_of(m, "Via").rfind("SIP/2.0/TCP ", 0), 0u) << m;
    EXPECT_TRUE(server.receive(1700ms).empty());
}

// Over a stream a non-INVITE transaction ends with its response: no record
// stays for repetitions (they do not come), where over UDP it would stay for
// 32 s. An INVITE's final response stays, for its ACK.
TEST(Transactions, NothingIsKeptOfAResponseOverTcp)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket server(SOCK_STREAM);
    send(sip_send_request(m_options, "sip:x@127.0.0.1:" + std::to_string(server.port) + ";transport=tcp", "tcp-open"));
    ASSERT_FALSE(server.receive(3s).empty());
    struct row {
        char const* method;
        bool kept;
    } const rows[] = {{"REGISTER", false}, {"OPTIONS", false}, {"INVITE", true}};
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.method);
        std::string const call_id = "tcp-answer-" + std::to_string(++n);
        std::string const request_text = std::string(r.method) + " sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" +
            std::to_string(server.port) + ";branch=z9hG4bKtcp" + std::to_string(n) +
            "\r\nFrom: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: " + call_id +
            "\r\nCSeq: 1 " + r.method + "\r\nContent-Length: 0\r\n\r\n";
        {
            mutex_lock l(srv_run_mutex);
            // The connection to this server: one of an earlier test may not
            // have seen its peer's close yet.
            auto const c = std::find_if(sip_connections.begin(), sip_connections.end(),
                [&](auto const& e) { return e.second.connection.get_remote_adr().port == server.port; });
            ASSERT_NE(c, sip_connections.end());
            sip_message received(sip_send_make(request_text));
            received.interface = c->first;
            sip_message response(200, str("OK"), received);
            response.to.set_tag(str("pbx"));
            int const before = pending_packets_size();
            send_packet(response);
            EXPECT_EQ(pending_packet_callids.count(sip_send_make(call_id)), r.kept ? 1u : 0u);
            EXPECT_EQ(pending_packets_size() - before, r.kept ? 1 : 0);
        }
        std::string const answer = server.receive(2s);
        EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(header_of(answer, "Call-ID"), call_id);
    }
}

// A CANCEL goes where its INVITE went, with the INVITE's branch and CSeq,
// whatever its own Request-URI says.
TEST(Transactions, CancelFollowsItsInvite)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket target(SOCK_DGRAM), elsewhere(SOCK_DGRAM);
    {
        mutex_lock l(srv_run_mutex);
        register_dialog(str("cancel-1"), str("own"));
    }
    send(sip_send_request(m_invite, "sip:x@127.0.0.1:" + std::to_string(target.port), "cancel-1"));
    std::string const invite = target.receive(2s);
    ASSERT_FALSE(invite.empty());
    send(sip_send_request(m_cancel, "sip:x@127.0.0.1:" + std::to_string(elsewhere.port), "cancel-1"));
    std::string cancel;
    auto const deadline = sip_send_clock_type::now() + 2s;
    while (cancel.empty() && sip_send_clock_type::now() < deadline) {
        std::string m = target.receive(200ms);
        if (m.rfind("CANCEL ", 0) == 0)
            cancel = m;
    }
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(header_of(cancel, "Via"), header_of(invite, "Via"));
    EXPECT_EQ(header_of(cancel, "CSeq").substr(0, header_of(cancel, "CSeq").find(' ')),
        header_of(invite, "CSeq").substr(0, header_of(invite, "CSeq").find(' ')));
    EXPECT_TRUE(elsewhere.receive(300ms).empty());
}

// A repeated INVITE meets the stored 180 and is answered with it, not
// routed again.
TEST(Transactions, RepeatedInviteGetsTheStoredProvisionalResponse)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket phone(SOCK_DGRAM);
    std::string const invite = "INVITE sip:200@127.0.0.1:" + std::to_string(sip_udp) +
        " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port) + ";branch=z9hG4bKrep1\r\n"
        "From: <sip:100@127.0.0.1>;tag=ph\r\nTo: <sip:200@127.0.0.1>\r\nCall-ID: rep-1\r\nCSeq: 7 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    {
        mutex_lock l(srv_run_mutex);
        sip_message received(sip_send_make(invite));
        received.interface = sip_udp_ports.begin()->first;
        sip_message ringing(180, str("Ringing"), received);
        ringing.to.set_tag(str("pbx"));
        send_packet(ringing);
    }
    std::string const first = phone.receive(2s);
    ASSERT_EQ(first.rfind("SIP/2.0 180 Ringing", 0), 0u) << first;
    phone.send_to(invite, sip_udp);
    std::string const again = phone.receive(2s);
    EXPECT_EQ(again, first);
    // Nothing else: the INVITE went no further.
    EXPECT_TRUE(phone.receive(300ms).empty());
}

// A repeated non-INVITE request meets its stored final response, kept as
// the text that went out, and gets it again byte for byte, as often as it
// comes; the record shows on the status page with its reason phrase.
TEST(Transactions, RepeatedRequestGetsTheByteIdenticalStoredResponse)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket phone(SOCK_DGRAM);
    struct row {
        char const* method;
        int code;
        char const* reason;
        char const* extra; // header lines of the response
    } const rows[] = {
        {"REGISTER", 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"localhost\", nonce=\"abc\"\r\n"},
        {"REGISTER", 200, "OK", "Contact: <sip:100@127.0.0.1:5062>;expires=3600\r\n"},
        {"OPTIONS", 200, "OK", ""},
        {"SUBSCRIBE", 489, "Bad Event", ""},
    };
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.code));
        std::string const call_id = "stored-" + std::to_string(++n);
        long long stored_bytes_added = 0;
        std::string const sip_send_request = std::string(r.method) + " sip:127.0.0.1:" + std::to_string(sip_udp) +
            " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.port) + ";branch=z9hG4bKst" +
            std::to_string(n) + "\r\nFrom: <sip:100@127.0.0.1>;tag=ph" + std::to_string(n) +
            "\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 3 " + r.method +
            "\r\nContent-Length: 0\r\n\r\n";
        {
            mutex_lock l(srv_run_mutex);
            sip_message received(sip_send_make(sip_send_request));
            received.interface = sip_udp_ports.begin()->first;
            sip_message response(r.code, str(r.reason), received);
            response.to.set_tag(str("pbx"));
            for (std::string rest = r.extra; !rest.empty();) {
                size_t const end = rest.find("\r\n");
                response.store_header(sip_send_make(rest.substr(0, end)));
                rest = rest.substr(end + 2);
            }
            int const count = stored_responses_size();
            int const pending = pending_packets_size();
            long long const bytes = stored_responses_bytes();
            send_packet(response);
            // One record in the answer table of the text's exact size and
            // fixed fields, with the interface's name and the address it
            // went to; no pending packet, nothing of the parsed messages.
            EXPECT_EQ(pending_packets_size(), pending);
            EXPECT_EQ(stored_responses_size(), count + 1);
            stored_bytes_added = stored_responses_bytes() - bytes;
        }
        std::string const first = phone.receive(2s);
        ASSERT_EQ(first.rfind("SIP/2.0 " + std::to_string(r.code) + " " + r.reason + "\r\n", 0), 0u) << first;
        EXPECT_EQ(stored_bytes_added,
            (long long)(sizeof(stored_answer) + first.size() + sip_udp_ports.begin()->first.length() + 4));
        EXPECT_EQ(header_of(first, "Call-ID"), call_id);
        for (int again = 0; again < 2; again++) {
            phone.send_to(sip_send_request, sip_udp);
            EXPECT_EQ(phone.receive(2s), first) << "repetition " << again;
        }
        // Another CSeq of the Call-ID is a new request: no stored answer.
        std::string other = sip_send_request;
        other.replace(other.find("CSeq: 3 "), 8, "CSeq: 4 ");
        phone.send_to(other, sip_udp);
        std::string const next = phone.receive(300ms);
        EXPECT_NE(next, first);
    }
}

// The answer kept for a REGISTER goes once the device has moved on: at
// once for a REGISTER of a later CSeq under the Call-ID (a device sends none
// before the answer to its last one came), a few seconds later once the
// binding was replaced under another Call-ID, answering a repetition the
// same way meanwhile. Other methods, another From tag and a repetition keep
// theirs: kept answers follow the bindings, not the rate of requests.
TEST(Transactions, AKeptRegisterAnswerGoesOnceTheDeviceMovesOn)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket phone(SOCK_DGRAM);
    auto request = [&](std::string const& method, int cseq, std::string const& call_id, std::string const& tag) {
        return std::string(method) + " sip:127.0.0.1:" + std::to_string(sip_udp) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
            std::to_string(phone.port) + ";branch=z9hG4bKmv" + std::to_string(cseq) + "\r\nFrom: <sip:100@127.0.0.1>;tag=" +
            tag + "\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " +
            method + "\r\nContent-Length: 0\r\n\r\n";
    };
    struct row {
        char const* label;
        char const* kept_method; // the answered request
        char const* next_method; // what comes next under the Call-ID
        int next_cseq;
        char const* next_tag;
        bool repetition; // answered from the kept answer
        bool kept;       // the first answer is still held afterwards
    } const rows[] = {
        {"later REGISTER", "REGISTER", "REGISTER", 4, "mv", false, false},
        {"repeated REGISTER", "REGISTER", "REGISTER", 3, "mv", true, true},
        {"earlier REGISTER", "REGISTER", "REGISTER", 2, "mv", false, true},
        {"REGISTER of another From tag", "REGISTER", "REGISTER", 4, "other", false, true},
        {"later OPTIONS", "OPTIONS", "OPTIONS", 4, "mv", false, true},
    };
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.label);
        std::string const call_id = "moved-on-" + std::to_string(++n);
        mutex_lock l(srv_run_mutex);
        int const before = stored_responses_size();
        sip_message received(sip_send_make(request(r.kept_method, 3, call_id, "mv")));
        received.interface = sip_udp_ports.begin()->first;
        sip_message response(200, str("OK"), received);
        response.to.set_tag(str("pbx"));
        send_packet(response);
        ASSERT_EQ(stored_responses_size(), before + 1);
        sip_message next(sip_send_make(request(r.next_method, r.next_cseq, call_id, r.next_tag)));
        next.interface = sip_udp_ports.begin()->first;
        EXPECT_EQ(message_repetition(next, str("udp")), r.repetition);
        EXPECT_EQ(stored_responses_size(), before + (r.kept ? 1 : 0));
        if (!r.kept)
            continue;
        // The binding replaced: a REGISTER answer is due within the brief
        // time, still there for a repetition meanwhile; others keep theirs.
        bool const shortened = std::string(r.kept_method) == "REGISTER";
        stored_answer* const a = stored_answers.first(str(call_id.c_str()));
        ASSERT_NE(a, nullptr);
        rtimestamp const due_before = a->due;
        shorten_register_answers(str(call_id.c_str()));
        EXPECT_EQ(stored_responses_size(), before + 1);
        EXPECT_EQ(a->brief, shortened);
        if (shortened) {
            EXPECT_LE(a->due.diff_ms(rtimestamp::now_precise()), replaced_answer_ms);
            EXPECT_LT(a->due.diff_ms(due_before), 0);
        }
        sip_message again(sip_send_make(request(r.kept_method, 3, call_id, "mv")));
        again.interface = sip_udp_ports.begin()->first;
        EXPECT_TRUE(message_repetition(again, str("udp"))) << "answered from the kept answer";
    }
}

// A phone whose answers were lost repeats its REGISTER every T2 (4 s) at
// most, also after a registration of the same contact under another
// Call-ID replaced its binding (a load generator overlaps them). Each
// repetition answered from the kept answer keeps it the brief time again:
// with the binding gone, nothing else could answer the repetition, and it
// would be challenged anew (its nonce went with the binding) although its
// credentials were right. An answer kept its full time keeps its time.
TEST(Transactions, AReplacedBindingsAnswerLastsWhileItsDeviceRepeats)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket phone(SOCK_DGRAM);
    auto request = [&](std::string const& call_id) {
        return "REGISTER sip:127.0.0.1:" + std::to_string(sip_udp) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
            std::to_string(phone.port) + ";branch=z9hG4bKrp2\r\nFrom: <sip:100@127.0.0.1>;tag=rp\r\n"
            "To: <sip:100@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 2 REGISTER\r\n"
            "Authorization: Digest username=\"100\",nonce=\"n1\",response=\"r1\"\r\nContent-Length: 0\r\n\r\n";
    };
    for (bool const replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "binding replaced" : "binding kept");
        std::string const call_id = std::string("repeats-") + (replaced ? "replaced" : "kept");
        str const id(call_id.c_str());
        mutex_lock l(srv_run_mutex);
        sip_message received(sip_send_make(request(call_id)));
        received.interface = sip_udp_ports.begin()->first;
        sip_message ok(200, str("Ok"), received);
        ok.to.set_tag(str("pbx"));
        send_packet(ok);
        std::string const first = phone.receive(2s);
        ASSERT_EQ(first.rfind("SIP/2.0 200 Ok\r\n", 0), 0u) << first;
        stored_answer* const a = stored_answers.first(id);
        ASSERT_NE(a, nullptr);
        rtimestamp const full_due = a->due;
        if (replaced)
            shorten_register_answers(id);
        for (int repetition = 1; repetition <= 3; repetition++) {
            SCOPED_TRACE(repetition);
            rtimestamp const now = rtimestamp::now_precise();
            // The brief time nearly over, as when the repetition comes 4 s
            // after the last: 100 ms are left.
            if (replaced)
                stored_answers.shorten(a, sip_send_after(now, 100));
            sip_message again(sip_send_make(request(call_id)));
            again.interface = sip_udp_ports.begin()->first;
            ASSERT_TRUE(message_repetition(again, str("udp")));
            EXPECT_EQ(phone.receive(2s), first);
            if (replaced) {
                EXPECT_GE(a->due.diff_ms(now), replaced_answer_ms - 100) << "kept the brief time again";
                EXPECT_LE(a->due.diff_ms(now), replaced_answer_ms + 100);
            } else {
                EXPECT_EQ(a->due.diff_ms(full_due), 0) << "an answer kept its full time is not kept longer";
            }
            // Past the 100 ms the answer had left, it is still there.
            stored_answers.expire(sip_send_after(now, 1000), 1000);
            ASSERT_EQ(stored_answers.first(id), a);
        }
        // Gone once its device stopped repeating.
        stored_answers.expire(sip_send_after(replaced ? a->due : full_due, 1), 1000000);
        EXPECT_EQ(stored_answers.first(id), nullptr);
    }
}

// Answers whose life was cut short expire by their own order, mixed with
// those kept their full time: the table always gives back the one due first.
TEST(Transactions, ShortenedAnswersExpireInDueOrderWithTheRest)
{
    answer_table t;
    rtimestamp const t0 = rtimestamp::now_precise();
    auto at = [&](int ms) { return sip_send_after(t0, ms); };
    std::vector<stored_answer*> made;
    for (int i = 0; i < 6; i++) {
        answer_table::keys k;
        std::string const id = "order-" + std::to_string(i);
        k.call_id = str(id.c_str());
        k.cseq = 1;
        t.add(k, str("SIP/2.0 200 OK\r\n\r\n"), str("udp"), ip_port(str("127.0.0.1"), 5060), at(32000 + i * 100));
        made.push_back(t.first(k.call_id));
    }
    // Shortened out of order: 3 to 5 s, 1 to 4 s, 5 to 6 s; 1 again to later
    // (no change).
    t.shorten(made[3], at(5000));
    t.shorten(made[1], at(4000));
    t.shorten(made[5], at(6000));
    t.shorten(made[1], at(9000));
    EXPECT_EQ(t.first_due().diff_ms(t0), 4000);
    struct step {
        int now_ms;
        int dropped;
        int left;
        int next_due_ms; // -1: empty
    } const steps[] = {{3999, 0, 6, 4000}, {4000, 1, 5, 5000}, {6000, 2, 3, 32000}, {32150, 1, 2, 32200},
        {40000, 2, 0, -1}};
    for (step const& s : steps) {
        SCOPED_TRACE(s.now_ms);
        EXPECT_EQ(t.expire(at(s.now_ms), 100), s.dropped);
        EXPECT_EQ(t.size(), s.left);
        if (s.next_due_ms >= 0) {
            EXPECT_EQ(t.first_due().diff_ms(t0), s.next_due_ms);
        } else {
            EXPECT_TRUE(t.empty());
        }
    }
}

namespace {

long resident_kb()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

// A burst of answers (a registrar's challenges and OKs) is held for its
// lifetime and then gives its memory back to the system: the process's
// resident size returns close to where it was, rather than staying at the
// burst's peak for good. The resident size is the whole process's, and so
// the earlier tests' of this one: the burst runs in a fresh copy of the
// test binary, which tells what it found on standard error.
TEST(Transactions, StoredAnswersGiveTheirMemoryBackWhenTheyExpire)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's allocator keeps freed blocks in quarantine: what is given
    // back is the system allocator's to show, in the release build.
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory";
#endif
    auto const fail = [](std::string const& what) {
        fputs((what + "\n").c_str(), stderr);
        fflush(stderr);
        _exit(1);
    };
    auto const child = [&] {
        start_threads();
        if (::testing::Test::HasFailure())
            fail("the SIP threads do not start");
        peer_socket phone(SOCK_DGRAM);
        int const burst = 60000;
        int const base = stored_responses_size();
        long const before = resident_kb();
        {
            mutex_lock l(srv_run_mutex);
            for (int i = 0; i < burst; i++) {
                std::string const sip_send_request = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:" +
                    std::to_string(phone.port) + ";branch=z9hG4bKburst" + std::to_string(i) +
                    "\r\nFrom: <sip:100@127.0.0.1>;tag=b" + std::to_string(i) +
                    "\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: burst-" + std::to_string(i) +
                    "\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
                sip_message received(sip_send_make(sip_send_request));
                received.interface = sip_udp_ports.begin()->first;
                sip_message response(401, str("Unauthorized"), received);
                response.to.set_tag(str("pbx"));
                response.store_header(sip_send_make("WWW-Authenticate: Digest realm=\"localhost\", nonce=\"" +
                    std::string(300, char('a' + i % 26)) + "\", algorithm=MD5"));
                response.lifetime = 1;
                send_packet(response);
            }
        }
        long const peak = resident_kb();
        std::string const sizes = "resident: " + std::to_string(before) + " kB before, " + std::to_string(peak) +
            " kB at the peak, ";
        if (peak - before <= 20000)
            fail(sizes + "the burst should take some 40 MB");
        auto const deadline = sip_send_clock_type::now() + 20s;
        for (;;) {
            {
                mutex_lock l(srv_run_mutex);
                if (stored_responses_size() <= base)
                    break;
            }
            if (sip_send_clock_type::now() > deadline)
                fail("the answers did not expire");
            poll(nullptr, 0, 20);
        }
        long const after = resident_kb();
        if (after - before >= (peak - before) / 4)
            fail(sizes + std::to_string(after) + " kB after");
        _exit(0);
    };
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

namespace {

// What came up to the call-control half: the DNSResponse elements.
std::vector<std::string> dns_responses(std::chrono::milliseconds wait)
{
    std::vector<std::string> r;
    auto const deadline = sip_send_clock_type::now() + wait;
    while (r.empty() && sip_send_clock_type::now() < deadline) {
        str e;
        while (ctrl_queue_pop(e)) {
            std::string const t = sip_send_text(e);
            if (t.find("<sns:DNSResponse>") != std::string::npos)
                r.push_back(t);
        }
        if (r.empty())
            poll(nullptr, 0, 10);
    }
    return r;
}

} // namespace

// sip:example.test resolves through NAPTR, SRV and A to the port the SRV
// record names; with two SRV targets over TCP a refused one fails over to
// the next; DNSRequest is answered from the server and from the cache.
TEST(Resolution, NaptrSrvAndAWithFailoverAndDnsOverTheBus)
{
    peer_socket udp_peer(SOCK_DGRAM), tcp_peer(SOCK_STREAM);
    int const refused = test_support::free_port(SOCK_STREAM);
    std::string const udp_port = std::to_string(udp_peer.port), tcp_port = std::to_string(tcp_peer.port);
    test_support::dnsmasq dns;
    ASSERT_TRUE(dns.start({"--host-record=host.example.test,127.0.0.1",
        "--naptr-record=example.test,10,100,S,SIP+D2U,,_sip._udp.example.test",
        "--srv-host=_sip._udp.example.test,host.example.test," + udp_port + ",10,10",
        "--naptr-record=failover.test,10,100,S,SIP+D2T,,_sip._tcp.failover.test",
        "--srv-host=_sip._tcp.failover.test,host.example.test," + std::to_string(refused) + ",10,0",
        "--srv-host=_sip._tcp.failover.test,host.example.test," + tcp_port + ",20,0"}))
        << "dnsmasq does not start " << test_support::missing_tool("/usr/sbin/dnsmasq");
    dns_services.set_servers({utils::compact_ip(str("127.0.0.1"))}, dns.port);
    ASSERT_NO_FATAL_FAILURE(start_threads());

    send(sip_send_request(m_options, "sip:x@example.test", "dns-udp"));
    std::string const m = udp_peer.receive(5s);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.rfind("OPTIONS sip:x@example.test SIP/2.0", 0), 0u) << m;

    send(sip_send_request(m_options, "sip:x@failover.test", "dns-failover"));
    std::string const t = tcp_peer.receive(5s);
    ASSERT_FALSE(t.empty()) << "no failover to the second SRV target";
    EXPECT_EQ(header_of(t, "Call-ID"), "dns-failover");

    // From the cache (the A record is there now), then from the server.
    soap_request_dns(str("host.example.test"), str("cached<1>"), str("a"));
    auto const cached = dns_responses(3s);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_NE(cached[0].find("<Adr>host.example.test</Adr><Type>a</Type><Result>127.0.0.1</Result>"
                             "<Arg>cached&lt;1&gt;</Arg>"),
        std::string::npos)
        << cached[0];
    // Cached during the resolution above: the resolver's text of the answer.
    soap_request_dns(str("_sip._udp.example.test"), str("srv"), str("srv"));
    auto const srv = dns_responses(3s);
    ASSERT_EQ(srv.size(), 1u);
    EXPECT_NE(srv[0].find("<Type>srv</Type><Result>10 10 host.example.test " + udp_port + "\r\n</Result><Arg>srv</Arg>"),
        std::string::npos)
        << srv[0];
    // Not asked before: from the server.
    soap_request_dns(str("probe.dnsmasq.test"), str("asked"), str("a"));
    auto const asked = dns_responses(3s);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("<Adr>probe.dnsmasq.test</Adr><Type>a</Type><Result>192.0.2.1</Result><Arg>asked</Arg>"),
        std::string::npos)
        << asked[0];
    // A name that does not resolve: one answer, empty.
    soap_request_dns(str("nowhere.test"), str("none"), str());
    auto const none = dns_responses(5s);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_NE(none[0].find("<Type>a</Type><Result></Result><Arg>none</Arg>"), std::string::npos) << none[0];
}

// Where a request goes when its steps need no DNS: the step lists the sender
// gives, a step with a transport word of no use (dropped, so the valid
// alternative behind it is still tried), URI literals, maddr and a next hop.
// No port is open, so nothing leaves; the record shows the destination.
TEST(DestinationSteps, LiteralDestinationsAndUnknownTransports)
{
    test_support::open_test_log("steps");
    system_ipv4 = true;
    system_ipv6 = false;
    struct row {
        char const* uri;
        char const* routing;
        char const* next_hop;
        char const* destination; // transport and address as text
        bool unknown_logged;
    } const rows[] = {
        {"sip:x@192.0.2.1", "a ? 192.0.2.9 5060\nudp 192.0.2.7 5070", "", "udp:192.0.2.7:5070", true},
        {"sip:x@192.0.2.1", "srv ? _sip._udp.x.test\nudp 192.0.2.7 5071", "", "udp:192.0.2.7:5071", true},
        {"sip:x@192.0.2.7", "", "", "udp:192.0.2.7:5060", false},
        {"sip:x@192.0.2.1:5080;maddr=192.0.2.8", "", "", "udp:192.0.2.8:5080", false},
        {"sip:x@example.test", "", "192.0.2.5:5090", "udp:192.0.2.5:5090", false},
    };
    mutex_lock l(srv_run_mutex);
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.uri + std::string(" ") + r.routing);
        test_support::forget_log();
        sip_message m = sip_send_request(m_options, r.uri, "steps-" + std::to_string(++n));
        m.routing = str(r.routing);
        m.outbound_proxy = str(r.next_hop);
        send_packet(m);
        auto const p = pending_packets.find(pending_number);
        ASSERT_NE(p, pending_packets.end());
        EXPECT_EQ(sip_send_text(utils::readable_ip(p->second.current_transport, p->second.current_destination)), r.destination);
        bool unknown = false;
        for (auto const& e : test_support::logged_now())
            unknown = unknown || e.text == "Unknown transport layer ?";
        EXPECT_EQ(unknown, r.unknown_logged);
    }
}

// The status page lists the packets newest first; what devices wrote (the
// Request-URI, the reason phrase) is escaped.
TEST(PendingPackets, StatusLinesEscapeWhatDevicesWrote)
{
    mutex_lock l(srv_run_mutex);
    clear_pending_packets();
    int const first = pending_number - 1;
    std::string const invite = "INVITE sip:200@192.0.2.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKs\r\n"
                               "From: <sip:100@192.0.2.9>;tag=ph\r\nTo: <sip:200@192.0.2.1>\r\nCall-ID: html-1\r\n"
                               "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    sip_message received(sip_send_make(invite));
    sip_message response(486, str("Busy <b>&</b>"), received);
    send_packet(response);
    sip_message options = sip_send_request(m_options, "sip:a&b@192.0.2.1", "html-2");
    options.routing = str("udp 192.0.2.1 5060");
    send_packet(options);
    EXPECT_EQ(pending_packets_size(), 2);
    EXPECT_EQ(sip_send_text(get_pending_packets()),
        std::to_string(first - 1) + " 0 OPTIONS sip:a&amp;b@192.0.2.1<br>\r\n" + std::to_string(first) +
            " 0 486 Busy &lt;b&gt;&amp;&lt;/b&gt;<br>\r\n");
}

// A UDP destination that refuses (ICMP port unreachable) moves the request
// on to its next step at once.
TEST(Transactions, RefusedUdpDestinationFailsOver)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    peer_socket second(SOCK_DGRAM);
    int const closed = test_support::free_port(SOCK_DGRAM);
    sip_message m = sip_send_request(m_options, "sip:x@192.0.2.1", "udp-refused");
    m.routing = sip_send_make("udp 127.0.0.1 " + std::to_string(closed) + "\nudp 127.0.0.1 " + std::to_string(second.port));
    send(m);
    // Without the failover it would be repeated to the closed port only.
    std::string const got = second.receive(2s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(header_of(got, "Call-ID"), "udp-refused");
}

// Packets with no step left at a destination that refuses are finished by
// the first refusal (an unanswered request gets its local answer); later
// refusals find nothing left to walk, and packets elsewhere stay as they
// were. Before, they stayed pending and every refusal walked them all again.
TEST(Transactions, RefusalFinishesThePacketsOfItsDestinationOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    struct row {
        int refused; // packets sent to a closed port, nothing behind it
        int elsewhere; // packets sent to a live port that never answers
    };
    std::vector<row> const rows = {{1, 0}, {10000, 0}, {200, 3}};
    int round = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.refused) + " refused, " + std::to_string(r.elsewhere) + " elsewhere");
        peer_socket live(SOCK_DGRAM);
        int const closed = test_support::free_port(SOCK_DGRAM);
        int before;
        {
            mutex_lock l(srv_run_mutex);
            before = pending_packets_size();
            for (int i = 0; i < r.refused + r.elsewhere; i++) {
                sip_message m = sip_send_request(m_options, "sip:x@192.0.2.1",
                    "refused-" + std::to_string(round) + "-" + std::to_string(i));
                int const port = i < r.refused ? closed : live.port;
                m.routing = sip_send_make("udp 127.0.0.1 " + std::to_string(port));
                send_packet(m);
            }
        }
        round++;
        ip_port const refusing(utils::compact_ip(str("127.0.0.1")), closed);
        ip_port const alive(utils::compact_ip(str("127.0.0.1")), live.port);
        auto const deadline = sip_send_clock_type::now() + 5s;
        int left = -1, at_closed = -1, at_live = -1;
        for (;;) {
            {
                mutex_lock l(srv_run_mutex);
                left = pending_packets_size() - before;
                at_closed = at_live = 0;
                for (auto const& [number, p] : pending_packets) {
                    at_closed += p.current_destination == refusing;
                    at_live += p.current_destination == alive;
                }
            }
            if (left == r.elsewhere || sip_send_clock_type::now() > deadline)
                break;
            poll(nullptr, 0, 10);
        }
        EXPECT_EQ(left, r.elsewhere) << "packets at the refusing destination were not finished";
        EXPECT_EQ(at_closed, 0);
        EXPECT_EQ(at_live, r.elsewhere);
        mutex_lock l(srv_run_mutex);
        clear_pending_packets();
    }
}

namespace {

// The next message of that name the call-control half was sent, its whole
// envelope; empty at the deadline. Others are passed over.
std::string next_up(std::string const& element, std::chrono::milliseconds wait)
{
    auto const deadline = sip_send_clock_type::now() + wait;
    while (sip_send_clock_type::now() < deadline) {
        str e;
        while (ctrl_queue_pop(e)) {
            std::string const t = sip_send_text(e);
            if (t.find("<sns:" + element + ">") != std::string::npos)
                return t;
        }
        poll(nullptr, 0, 10);
    }
    return {};
}

// The next request of that method a device socket receives (repetitions of
// earlier ones are passed over); empty at the deadline.
std::string next_request(peer_socket& s, std::string const& method, std::chrono::milliseconds wait)
{
    auto const deadline = sip_send_clock_type::now() + wait;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sip_send_clock_type::now());
        if (left.count() <= 0)
            return {};
        std::string const m = s.receive(left);
        if (m.rfind(method + " ", 0) == 0)
            return m;
    }
}

std::string body_of(std::string const& m)
{
    size_t const at = m.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : m.substr(at + 4);
}

} // namespace

// The system's own requests to a registered device (NOTIFY and MESSAGE, asked
// for by call control) take the way the registration came: along its Path
// through the edge proxy that added it, or, for a device behind NAT without
// one, to the flow it registered from rather than to the Contact it named.
TEST(RequestsToDevices, NotifyAndMessageFollowPathOrFlow)
{
    ASSERT_NO_FATAL_FAILURE(start_threads());
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    // The tests after this one in the process meet the default again: with
    // empty passwords allowed, a request they expect challenged would pass.
    struct empty_passwords_reset {
        ~empty_passwords_reset() { ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("false")); }
    } const reset;
    {
        mutex_lock l(srv_run_mutex);
        install_registrar_bus_handlers();
    }
    peer_socket edge(SOCK_DGRAM), phone(SOCK_DGRAM);
    std::string const e = std::to_string(edge.port), p = std::to_string(phone.port);
    struct row {
        char const* what;
        std::string call_id, user;
        std::string register_text;
        peer_socket* sender;
        peer_socket* reached; // where the requests must arrive
        std::string request_uri, route;
    } const rows[] = {
        {"along Path", "path-1", "100",
            "REGISTER sip:localhost SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + e + ";branch=z9hG4bKedge1\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKph1\r\n"
            "From: <sip:100@localhost>;tag=ph1\r\nTo: <sip:100@localhost>\r\nCall-ID: path-1\r\n"
            "CSeq: 1 REGISTER\r\nPath: <sip:edge@127.0.0.1:" + e + ";lr>\r\nSupported: path\r\n"
            "Contact: <sip:100@127.0.0.1:" + p + ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
            &edge, &edge, "sip:100@127.0.0.1:" + p, "<sip:edge@127.0.0.1:" + e + ";lr>"},
        {"to the flow", "flow-1", "101",
            "REGISTER sip:localhost SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bKph2\r\n"
            "From: <sip:101@localhost>;tag=ph2\r\nTo: <sip:101@localhost>\r\nCall-ID: flow-1\r\n"
            "CSeq: 1 REGISTER\r\nContact: <sip:101@127.0.0.1:9>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
            &phone, &phone, "sip:101@127.0.0.1:9", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        r.sender->send_to(r.register_text, sip_udp);
        ASSERT_FALSE(next_up("GetRegisterPolicy", 5s).empty());
        test_support::bus_peer::post("SetRegisterPolicy", {{"CallID", r.call_id}, {"Found", "true"}});
        ASSERT_FALSE(next_up("RegisterRequest", 5s).empty());
        test_support::bus_peer::post(
            "RegisterResponse", {{"CallID", r.call_id}, {"CSeq", "1"}, {"Code", "200"}, {"Expires", "3600"}});
        std::string const ok = r.sender->receive(5s);
        ASSERT_EQ(ok.rfind("SIP/2.0 200", 0), 0u) << ok;

        test_support::bus_peer::post("SendNotify", {{"CallID", r.call_id}, {"Event", "message-summary"},
            {"Type", "application/simple-message-summary"}, {"Body", "Messages-Waiting: yes\r\n"}});
        std::string const notify = next_request(*r.reached, "NOTIFY", 5s);
        ASSERT_FALSE(notify.empty()) << "no NOTIFY came";
        EXPECT_EQ(notify.substr(0, notify.find("\r\n")), "NOTIFY " + r.request_uri + " SIP/2.0");
        EXPECT_EQ(header_of(notify, "Route"), r.route) << notify;
        EXPECT_EQ(header_of(notify, "Event"), "message-summary") << notify;
        // A package the binding did not subscribe to: a dialog of its own,
        // ended at once.
        std::string const dialog = header_of(notify, "Call-ID");
        EXPECT_NE(dialog, r.call_id);
        EXPECT_NE(dialog.find("@pbx"), std::string::npos) << notify;
        EXPECT_EQ(header_of(notify, "Subscription-State"), "terminated;reason=noresource") << notify;
        EXPECT_EQ(body_of(notify), "Messages-Waiting: yes\r\n") << notify;

        test_support::bus_peer::post("SendMessage", {{"CallID", "im-" + r.call_id}, {"ID", r.call_id},
            {"From", "<sip:200@localhost>"}, {"To", "<sip:" + r.user + "@localhost>"}, {"Method", "MESSAGE"},
            {"Type", "text/plain"}, {"Body", "hello"}});
        std::string const message = next_request(*r.reached, "MESSAGE", 5s);
        ASSERT_FALSE(message.empty()) << "no MESSAGE came";
        EXPECT_EQ(message.substr(0, message.find("\r\n")), "MESSAGE " + r.request_uri + " SIP/2.0");
        EXPECT_EQ(header_of(message, "Route"), r.route) << message;
        EXPECT_EQ(header_of(message, "Call-ID"), "im-" + r.call_id) << message;
        EXPECT_EQ(body_of(message), "hello") << message;
    }
}
