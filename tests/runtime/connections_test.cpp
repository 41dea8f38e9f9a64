// SIP stream connections: the framing of keep-alives, STUN, tunnel frames
// and SIP messages fed whole, byte by byte and split at every point; the
// trust rules for tunnel frames; the STUN answer; and the serving loop over
// real loopback connections, which closes oversized, malformed, idle and
// vanished streams.

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "db/config.h"
#include "tests/support/ports.h"
#include "tests/foundation/test_support.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "runtime/connections.h"
#include "runtime/locks.h"
#include "runtime/stun.h"
#include "runtime/tcp.h"
#include "runtime/tunnel.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/sip.h"
#include "tests/support/text.h"

namespace {

using test_support::local_port;

constexpr int wait_ms = 5000; // every network wait ends here at the latest

std::string connections_text(str const& v) { return test_text::text(v); }
str connections_make(std::string const& s) { return str(s.data(), int(s.size())); }

str lo4() { return str(static_cast<unsigned char>(127), 0, 0, 1); }
str v4(int a, int b, int c, int d)
{
    return str(static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
        static_cast<unsigned char>(d));
}

short wait_for(int fd, short events, int ms = wait_ms)
{
    pollfd p {fd, events, 0};
    return poll(&p, 1, ms) > 0 ? p.revents : 0;
}

// ---- what process_pdu handed on ----

struct unit {
    std::string interface;
    std::string text;
    std::string source;
    std::string transport;
    bool operator==(unit const& o) const
    {
        return interface == o.interface && text == o.text && source == o.source && transport == o.transport;
    }
};
void PrintTo(unit const& u, std::ostream* os)
{
    *os << "{" << u.interface << " " << u.transport << " from " << u.source << ": " << testing::PrintToString(u.text)
        << "}";
}

std::vector<unit> received; // under srv_run_mutex
semaphore* arrivals = nullptr;

void record(sip_message& m)
{
    received.push_back(
        {connections_text(m.interface), connections_text(m.raw), connections_text(utils::readable_ip(m.source)), connections_text(m.transport.serialize())});
    if (arrivals)
        arrivals->signal();
}

std::vector<unit> take_received()
{
    mutex_lock lock(srv_run_mutex);
    std::vector<unit> r;
    r.swap(received);
    return r;
}

// ---- stream pieces ----

std::string sip(char const* method, std::string const& body = "", bool length = true)
{
    std::string m = std::string(method) + " sip:100@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bK" +
        method + "\r\nFrom: <sip:a@example.com>;tag=1\r\nTo: <sip:100@example.com>\r\nCall-ID: " + method +
        "@host\r\nCSeq: 1 " + method + "\r\n";
    if (length)
        m += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return m + "\r\n" + body;
}

std::string frame(std::string const& payload, str const& adr, int port, int transport)
{
    tunnel_packet t;
    t.set_payload(connections_make(payload));
    t.set_adr(ip_port(adr, port));
    t.set_transport(tunnel_packet::port_type(transport));
    return connections_text(t.serialize());
}

std::string be32(unsigned v) { return std::string {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string stun_header(int type, int length, char id_fill)
{
    std::string h {char(type >> 8), char(type), char(length >> 8), char(length)};
    return h + std::string(16, id_fill);
}

// Placeholders for the connection's own name and peer in expected units.
constexpr char const* self = "<self>";
constexpr char const* tunnel_self = "t:<self>";

class Connections : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level = get_log_level();
        log_up = true;
        set_log_level(9);
        for (int g : {0, 1, 13})
            set_log_group(g, true);
        forget_log();
        // What the SIP server installs when it starts.
        stream_process_pdu = &process_pdu;
        tcp_source_allowed = &bw_valid_source;
        bw_clear();
        bw_add_source(v4(192, 0, 2, 66), 32, false);
        ctrl_write_setting(ctrl_settings::tunnel_peers, str());
        process_pdu_hook = record;
        take_received();
        port = listener.set_port(0, lo4()) ? local_port(listener.get_socket()) : -1;
        ASSERT_GT(port, 0);
        ASSERT_NO_FATAL_FAILURE(open_pair());
        forget_log(); // the sockets' opening lines
    }
    void TearDown() override
    {
        process_pdu_hook = nullptr;
        arrivals = nullptr;
        ctrl_write_setting(ctrl_settings::tunnel_peers, str());
        bw_clear();
        take_received();
        forget_log();
        log_up = false;
        set_log_level(saved_level);
    }

    // A new loopback connection: the client end and the accepted one.
    void open_pair()
    {
        client = tcp::connection(ip_port(lo4(), port));
        ASSERT_GE(client.get_socket(), 0);
        ASSERT_TRUE(wait_for(listener.get_socket(), POLLIN) & POLLIN);
        server = tcp::connection(listener);
        ASSERT_GE(server.get_socket(), 0);
        ASSERT_TRUE(wait_for(client.get_socket(), POLLOUT) & POLLOUT);
        name = connections_text(utils::readable_ip(server.get_remote_adr()));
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
    static bool logged(std::vector<std::string> const& log, std::string const& line)
    {
        for (auto const& l : log)
            if (l == line)
                return true;
        return false;
    }

    // Everything that reached the client up to a marker the server sends
    // last, so that "nothing was sent" needs no waiting for an absence.
    std::string drain_client(sip_connection& c)
    {
        static std::string const marker = "#end-of-test-output#";
        c.send_raw(connections_make(marker));
        std::string r;
        while (r.size() < marker.size() || r.compare(r.size() - marker.size(), marker.size(), marker) != 0) {
            if (!(wait_for(client.get_socket(), POLLIN) & POLLIN))
                return r + "<timeout>";
            str part = client.get_pdu();
            if (part.empty())
                return r + "<closed>";
            r += connections_text(part);
        }
        return r.substr(0, r.size() - marker.size());
    }

    // The expected unit with the placeholders filled in.
    unit resolve(unit u) const
    {
        if (u.interface == self)
            u.interface = name;
        else if (u.interface == tunnel_self)
            u.interface = "t:" + name;
        if (u.source == self)
            u.source = name;
        return u;
    }

    tcp listener;
    int port = 0;
    tcp::connection client, server;
    std::string name;
    int saved_level = 0;
};

struct framing_case {
    char const* title;
    std::string stream;
    std::vector<unit> units;
    std::string rest = ""; // left in the buffer (complete streams: compared)
    bool ok = true;
    std::string sent = ""; // echoed keep-alives
    int mode = 0;
    bool relay = false; // the peer is named in tunnel_peers
    bool tls = false;
};

// The stream fed in the given pieces to a fresh connection; stops at the
// first piece the connection refuses.
struct feed_result {
    std::vector<unit> units;
    std::string rest;
    bool ok = true;
    std::string sent;
    bool named_peer = false;
};

} // namespace

TEST_F(Connections, FramingWholeSplitAndByteByByte)
{
    std::string const a = sip("OPTIONS");
    std::string const b = sip("MESSAGE", "hello");
    std::string const c = sip("INFO", "", false);
    std::string const compact = "NOTIFY sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKn\r\nf: <sip:a@h>;tag=1\r\n"
                                "t: <sip:x@h>\r\ni: n@h\r\nCSeq: 1 NOTIFY\r\nl: 3\r\n\r\nabc";
    std::string const promised =
        "MESSAGE sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKp\r\nContent-Length: 10\r\n\r\nabcd";
    std::string const binding = stun_header(0x0001, 0, 'A');
    std::string const other_stun = stun_header(0x0111, 4, 'B') + std::string {0, 9, 0, 0};
    str const inner = v4(192, 0, 2, 7);
    str const blocked = v4(192, 0, 2, 66);
    std::string const p1 = sip("SUBSCRIBE");
    std::string const p2 = sip("PUBLISH", "xyz");

    std::vector<framing_case> const cases = {
        {"keep-alive, silent in mode 0", "\r\n\r\n", {}},
        {"keep-alive echoed in mode 1", "\r\n\r\n", {}, "", true, "\r\n\r\n", 1},
        {"blank runs between messages echoed in mode 1", "\r\n" + a + "\r\n\r\n" + b + " \n",
            {{self, a, self, "tcp"}, {self, b, self, "tcp"}}, "", true, "\r\n\r\n\r\n \n", 1},
        {"blank runs between messages dropped in mode 0", "\r\n" + a + "\r\n\r\n" + b,
            {{self, a, self, "tcp"}, {self, b, self, "tcp"}}},
        // An RFC 2543 element may send none: the message ends at its empty
        // line and is served, and the next starts there.
        {"no Content-Length ends at the empty line", c + a, {{self, c, self, "tcp"}, {self, a, self, "tcp"}}},
        {"Content-Length and compact l frame the body", b + compact,
            {{self, b, self, "tcp"}, {self, compact, self, "tcp"}}},
        {"two messages in order", a + b, {{self, a, self, "tcp"}, {self, b, self, "tcp"}}},
        {"promised body waits", a + promised, {{self, a, self, "tcp"}}, promised},
        {"header without empty line waits", "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n", {},
            "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n"},
        {"nineteen STUN-like bytes wait", std::string {0, 1} + std::string(17, 'q'), {},
            std::string {0, 1} + std::string(17, 'q')},
        {"STUN of another type is consumed", other_stun + a, {{self, a, self, "tcp"}}},
        {"TUNN and two bytes wait", a + std::string("TUNN\0\0", 6), {{self, a, self, "tcp"}},
            std::string("TUNN\0\0", 6)},
        {"tunnel frames from a relay; a TLS claim on TCP is TCP",
            frame(p1, inner, 5070, 3) + frame(p2, inner, 5071, 1) + frame(a, inner, 5072, 2) + b,
            {{tunnel_self, p1, "192.0.2.7:5070", "tcp"}, {tunnel_self, p2, "192.0.2.7:5071", "udp"},
                {tunnel_self, a, "192.0.2.7:5072", "tcp"}, {self, b, self, "tcp"}},
            "", true, "", 0, true},
        {"tunnel frame on TLS keeps TLS", frame(p1, inner, 5070, 3) + frame(p2, inner, 5070, 2) + a,
            {{tunnel_self, p1, "192.0.2.7:5070", "tls"}, {tunnel_self, p2, "192.0.2.7:5070", "tcp"},
                {self, a, self, "tls"}},
            "", true, "", 0, true, true},
        {"tunnel frame from a peer that is no relay is dropped", frame(p1, inner, 5070, 2) + a,
            {{self, a, self, "tcp"}}},
        {"tunnel frame claiming a black-listed source is dropped", frame(p1, blocked, 5070, 2) + a,
            {{self, a, self, "tcp"}}, "", true, "", 0, true},
        {"tunnel frame without transport is dropped", frame(p1, inner, 5070, 0) + a, {{self, a, self, "tcp"}}, "", true,
            "", 0, true},
        {"Content-Length that is no number", a + "INFO sip:x SIP/2.0\r\nContent-Length: 1x\r\n\r\n",
            {{self, a, self, "tcp"}}, "", false},
        {"two different Content-Lengths", "INFO sip:x SIP/2.0\r\nContent-Length: 1\r\nl: 2\r\n\r\nab", {}, "", false},
        {"Content-Length beyond the buffer limit", "INFO sip:x SIP/2.0\r\nContent-Length: 70000\r\n\r\n", {}, "",
            false},
        {"tunnel frame shorter than its header", a + "TUNN" + be32(4) + b, {{self, a, self, "tcp"}}, "", false, "", 0,
            true},
        {"tunnel frame beyond the buffer limit", "TUNN" + be32(70000), {}, "", false, "", 0, true},
        {"STUN beyond the buffer limit", stun_header(0x0001, 0xffff, 'C'), {}, "", false},
        {"more than 65,536 bytes without an empty line", a + std::string(65537, 'x'), {{self, a, self, "tcp"}}, "",
            false},
        {"65,536 bytes without an empty line wait", std::string(65536, 'x'), {}, std::string(65536, 'x')},
    };

    auto feed = [&](framing_case const& k, std::vector<std::string> const& pieces) {
        ctrl_write_setting(ctrl_settings::tunnel_peers, str(k.relay ? "127.0.0.1" : ""));
        sip_connection conn(server, true);
        conn.interface_name = connections_make(name);
        conn.keep_alive_mode = k.mode;
        conn.use_tls = k.tls;
        feed_result r;
        {
            mutex_lock lock(srv_run_mutex);
            for (std::string const& piece : pieces)
                if (!(r.ok = conn.on_input(connections_make(piece))))
                    break;
        }
        r.units = take_received();
        r.rest = connections_text(conn.input);
        r.sent = drain_client(conn);
        r.named_peer = conn.named_peer;
        return r;
    };

    for (framing_case const& k : cases) {
        SCOPED_TRACE(k.title);
        std::vector<unit> expected;
        for (unit const& u : k.units)
            expected.push_back(resolve(u));

        std::vector<std::vector<std::string>> feedings;
        feedings.push_back({k.stream});
        std::vector<std::string> bytes;
        for (char ch : k.stream)
            bytes.push_back(std::string(1, ch));
        feedings.push_back(bytes);
        // Every split point of the short streams; a few of the long ones.
        for (size_t cut = 1; cut < k.stream.size(); cut += k.stream.size() < 2000 ? 1 : 9973)
            feedings.push_back({k.stream.substr(0, cut), k.stream.substr(cut)});

        for (size_t f = 0; f < feedings.size(); f++) {
            SCOPED_TRACE(f == 0 ? "whole" : f == 1 ? "byte by byte" : "split at " + std::to_string(f - 1));
            feed_result r = feed(k, feedings[f]);
            ASSERT_EQ(r.units, expected);
            ASSERT_EQ(r.ok, k.ok);
            if (k.ok) {
                ASSERT_EQ(r.rest, k.rest);
                ASSERT_EQ(r.sent, k.sent);
            }
            // A relay whose frames were taken is the administrator's, kept
            // when room runs out; no other peer becomes one by a frame.
            ASSERT_EQ(r.named_peer, k.relay && k.ok && k.stream.find("TUNN") != std::string::npos);
        }
    }
}

TEST_F(Connections, UnitsAreLogged)
{
    struct row {
        char const* title;
        std::string stream;
        bool relay;
        std::string line;
    };
    std::string const p = sip("OPTIONS");
    std::vector<row> const rows = {
        {"STUN of another type", stun_header(0x0111, 0, 'B'), false, "8 STUN: Type 273 not handled"},
        {"unknown tunnel transport", frame(p, v4(192, 0, 2, 7), 5060, 0), true, "1 Unhandled tunnel protocol"},
        {"no relay", frame(p, v4(192, 0, 2, 7), 5060, 1), false,
            "4 Tunnel frame from " + name + " ignored: not a tunnel peer"},
        {"black-listed inner source", frame(p, v4(192, 0, 2, 66), 5060, 1), true,
            "9 Tunnel traffic from 192.0.2.66 ignored"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        ctrl_write_setting(ctrl_settings::tunnel_peers, str(r.relay ? "127.0.0.1" : ""));
        sip_connection conn(server, true);
        conn.interface_name = connections_make(name);
        mutex_lock lock(srv_run_mutex);
        EXPECT_TRUE(conn.on_input(connections_make(r.stream)));
        EXPECT_TRUE(conn.input.empty());
        EXPECT_TRUE(logged(take_log(), r.line));
        EXPECT_TRUE(take_received().empty());
    }
}

TEST_F(Connections, TunnelPeersSetting)
{
    struct row {
        char const* setting;
        str address;
        bool peer;
    };
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 5;
    row const rows[] = {
        {"", v4(127, 0, 0, 1), false}, {"127.0.0.1", v4(127, 0, 0, 1), true},
        {"192.0.2.1 127.0.0.1", v4(127, 0, 0, 1), true}, {"192.0.2.1", v4(127, 0, 0, 1), false},
        {"192.0.2.0/24", v4(192, 0, 2, 200), true}, {"2001:db8::5", str(v6, 16), true},
        {"2001:db8::5", v4(32, 1, 13, 184), false}, {"0.0.0.0/0", str(), false}, // no address is no peer
    };
    for (row const& r : rows) {
        ctrl_write_setting(ctrl_settings::tunnel_peers, str(r.setting));
        EXPECT_EQ(is_tunnel_peer(r.address), r.peer) << r.setting;
    }
}

TEST_F(Connections, StunBindingRequestIsAnsweredWithThePeerAddress)
{
    std::string const id = "0123456789abcdef";
    std::string const request = std::string {0, 1, 0, 0} + id;
    std::string const after = sip("OPTIONS");
    for (size_t cut : {size_t(0), size_t(1), size_t(19), size_t(20), size_t(21)}) {
        SCOPED_TRACE(cut);
        sip_connection conn(server, true);
        conn.interface_name = connections_make(name);
        std::string const stream = request + after;
        {
            mutex_lock lock(srv_run_mutex);
            EXPECT_TRUE(conn.on_input(connections_make(stream.substr(0, cut))));
            EXPECT_TRUE(conn.on_input(connections_make(stream.substr(cut))));
        }
        EXPECT_EQ(take_received(), (std::vector<unit> {{name, after, name, "tcp"}}));
        EXPECT_FALSE(conn.last_activity.empty());
        std::string const sent = drain_client(conn);
        stun_packet answer(connections_make(sent));
        EXPECT_EQ(answer.type, 0x0101);
        EXPECT_EQ(connections_text(answer.transaction_id), id);
        EXPECT_EQ(int(sent.size()), stun_packet::get_length(connections_make(sent)));
        EXPECT_EQ(connections_text(answer.mapped_address), connections_text(stun_packet::get_adr(1, lo4(), local_port(client.get_socket()))));
    }
}

TEST_F(Connections, KeepAliveUpdatesLastActivity)
{
    sip_connection conn(server, true);
    EXPECT_TRUE(conn.last_activity.empty());
    rtimestamp const before = rtimestamp::now_quick();
    mutex_lock lock(srv_run_mutex);
    EXPECT_TRUE(conn.on_input(connections_make("\r\n\r\n")));
    EXPECT_FALSE(conn.last_activity < before);
    EXPECT_TRUE(conn.input.empty());
}

TEST_F(Connections, NothingLeavesATlsConnectionInTheClear)
{
    sip_connection conn(server, true);
    conn.interface_name = connections_make(name);
    conn.use_tls = true;
    conn.keep_alive_mode = 1;
    conn.send(connections_make("INVITE secret"));
    EXPECT_TRUE(conn.on_input(connections_make("\r\n\r\n")));
    // The request and the echoed keep-alive wait in the engine until a
    // handshake is complete.
    EXPECT_EQ(drain_client(conn), "");
    EXPECT_FALSE(conn.engine.is_established());
}

TEST_F(Connections, SendAndAppend)
{
    sip_connection conn(server, true);
    EXPECT_TRUE(conn.send_raw(connections_make("one ")));
    conn.append_raw(connections_make("two "));
    EXPECT_TRUE(server.output_pending());
    conn.send(connections_make("three"));
    EXPECT_FALSE(server.output_pending());
    EXPECT_EQ(drain_client(conn), "one two three");
}

TEST_F(Connections, LiveObjectsCountCopies)
{
    mutex_lock lock(srv_run_mutex);
    int const base = sip_connection_objects();
    {
        sip_connection a(server, true);
        EXPECT_EQ(sip_connection_objects(), base + 1);
        EXPECT_TRUE(a.accepted);
        EXPECT_EQ(a.idle_timeout, 8);
        EXPECT_EQ(a.keep_alive_mode, 0);
        EXPECT_FALSE(a.use_tls);
        a.interface_name = connections_make(name);
        a.input = connections_make("partial");
        a.idle_timeout = 60;
        a.registration_keys.insert(connections_make("reg-1"));
        {
            sip_connection b(a);
            EXPECT_EQ(sip_connection_objects(), base + 2);
            EXPECT_EQ(connections_text(b.interface_name), name);
            EXPECT_EQ(connections_text(b.input), "partial");
            EXPECT_EQ(b.idle_timeout, 60);
            EXPECT_EQ(b.registration_keys.size(), 1u);
            EXPECT_EQ(b.connection.get_socket(), server.get_socket());
            sip_connection c(client, false);
            EXPECT_EQ(sip_connection_objects(), base + 3);
            c = b;
            EXPECT_EQ(sip_connection_objects(), base + 3);
            EXPECT_EQ(c.connection.get_socket(), server.get_socket());
        }
        EXPECT_EQ(sip_connection_objects(), base + 1);
        size_t const filed = sip_connections.size();
        sip_connections.emplace(a.interface_name, a);
        EXPECT_EQ(sip_connection_objects(), base + 2);
        EXPECT_EQ(sip_connections_size(), int(filed + 1));
        sip_connections.erase(a.interface_name);
    }
    EXPECT_EQ(sip_connection_objects(), base);
}

// ---- the serving loop over a real connection ----

class ServedConnection : public Connections {
protected:
    void SetUp() override
    {
        Connections::SetUp();
        single_thread_mode = false; // locks are live from here on
        arrivals = &arrived;
        ASSERT_NO_FATAL_FAILURE(file());
    }
    void TearDown() override
    {
        // A loop still running is ended through its socket, never left behind.
        if (serving.joinable()) {
            if (done.wait(0) != 2) {
                ::shutdown(served_fd, SHUT_RDWR);
                done.wait(wait_ms);
            }
            serving.join();
        }
        {
            mutex_lock lock(srv_run_mutex);
            sip_connections.erase(filed);
        }
        Connections::TearDown();
    }

    // Files the accepted end; the loop holds the only share from then on, so
    // that its close reaches the peer.
    void file()
    {
        {
            mutex_lock lock(srv_run_mutex);
            filed = file_sip_connection(server, true, false);
        }
        ASSERT_EQ(connections_text(filed), name);
        served_fd = server.get_socket();
        server = tcp::connection();
    }
    void start()
    {
        serving = std::thread([this] {
            sip_tcp_loop(filed);
            done.signal();
        });
    }
    // Waits for n more messages handed to process_pdu.
    bool await(int n)
    {
        for (int i = 0; i < n; i++)
            if (arrived.wait(wait_ms) != 2)
                return false;
        return true;
    }
    // The loop ended within the time-out and forgot the connection; a peer
    // still open sees the end of the stream (a reset: linger is 0).
    void expect_closed_and_forgotten(bool peer_open = true)
    {
        ASSERT_EQ(done.wait(wait_ms), 2) << "the serving loop did not end";
        serving.join();
        if (peer_open) {
            EXPECT_TRUE(wait_for(client.get_socket(), POLLIN) & (POLLIN | POLLHUP | POLLERR));
            EXPECT_TRUE(client.get_pdu().empty());
        }
        mutex_lock lock(srv_run_mutex);
        EXPECT_EQ(sip_connections.count(filed), 0u);
        EXPECT_EQ(sip_threads.size(), 0u);
    }
    // Writes everything the loop takes; the peer may reset the connection
    // on the way, which the caller sees as the loop ending.
    void write(std::string const& bytes)
    {
        client.send_pdu(connections_make(bytes));
        for (int i = 0; client.output_pending() && i < 1000; i++) {
            if (!(wait_for(client.get_socket(), POLLOUT) & POLLOUT))
                break;
            client.send_pdu(str());
        }
    }
    std::string read_client(size_t n)
    {
        std::string got;
        while (got.size() < n && (wait_for(client.get_socket(), POLLIN) & POLLIN)) {
            str part = client.get_pdu();
            if (part.empty())
                break;
            got += connections_text(part);
        }
        return got;
    }

    semaphore arrived;
    semaphore done;
    std::thread serving;
    str filed;
    int served_fd = -1;
};

TEST_F(ServedConnection, FilingTheConnection)
{
    mutex_lock lock(srv_run_mutex);
    auto it = sip_connections.find(filed);
    ASSERT_NE(it, sip_connections.end());
    EXPECT_EQ(connections_text(it->second.interface_name), name);
    EXPECT_TRUE(it->second.accepted);
    EXPECT_FALSE(it->second.use_tls);
    EXPECT_EQ(it->second.connection.get_socket(), served_fd);
    // The same peer twice is refused.
    EXPECT_TRUE(file_sip_connection(it->second.connection, true, false).empty());
    EXPECT_TRUE(file_sip_connection(tcp::connection(), true, false).empty());
    sip_connections.erase(it);
}

TEST_F(ServedConnection, SplitAndMergedWritesReachProcessPduInOrder)
{
    start();
    std::string const a = sip("OPTIONS");
    std::string const b = sip("MESSAGE", "body");
    std::string const c = sip("INFO");
    write(a.substr(0, 10));
    write(a.substr(10) + b.substr(0, b.size() - 2));
    ASSERT_TRUE(await(1));
    EXPECT_EQ(sip_thread_size(), 1);
    write(b.substr(b.size() - 2) + "\r\n" + c);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(
        take_received(), (std::vector<unit> {{name, a, name, "tcp"}, {name, b, name, "tcp"}, {name, c, name, "tcp"}}));
    {
        mutex_lock lock(srv_run_mutex);
        EXPECT_FALSE(sip_connections.find(filed)->second.last_activity.empty());
    }
    client.close();
    expect_closed_and_forgotten(false);
}

TEST_F(ServedConnection, KeepAliveEchoInOutboundMode)
{
    {
        mutex_lock lock(srv_run_mutex);
        sip_connections.find(filed)->second.keep_alive_mode = 1;
    }
    start();
    write("\r\n\r\n");
    EXPECT_EQ(read_client(4), "\r\n\r\n");
    write("\r\n");
    EXPECT_EQ(read_client(2), "\r\n");
}

TEST_F(ServedConnection, StreamsThatCloseTheConnection)
{
    struct row {
        char const* title;
        std::string stream;
        std::string line;
    };
    std::vector<row> const rows = {
        {"more than 65,536 bytes without an empty line", std::string(70000, 'x'), "4 Received too long packet"},
        {"Content-Length that is no number", "INFO sip:x SIP/2.0\r\nContent-Length: x\r\n\r\n",
            "4 SIP stream on %s cannot be framed, closing connection"},
        {"tunnel frame shorter than its header", "TUNN" + be32(3),
            "4 SIP stream on %s cannot be framed, closing connection"},
    };
    bool first = true;
    for (row const& r : rows) {
        SCOPED_TRACE(r.title);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(open_pair());
            ASSERT_NO_FATAL_FAILURE(file());
        }
        first = false;
        start();
        write(r.stream);
        expect_closed_and_forgotten();
        std::string line = r.line;
        if (auto at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, name);
        EXPECT_TRUE(logged(take_log(), line));
        EXPECT_TRUE(take_received().empty());
    }
}

TEST_F(ServedConnection, PeerCloseEndsTheLoop)
{
    start();
    write(sip("OPTIONS"));
    ASSERT_TRUE(await(1));
    client.close();
    expect_closed_and_forgotten(false);
    // Nothing is left to send on.
    mutex_lock lock(srv_run_mutex);
    send_on_interface(connections_make(name), ip_port(), connections_make("late"), transport_type(2));
    EXPECT_TRUE(logged(take_log(), "3 Could not send on socket " + name));
}

TEST_F(ServedConnection, IdleConnectionTimesOut)
{
    {
        mutex_lock lock(srv_run_mutex);
        sip_connections.find(filed)->second.idle_timeout = 1;
    }
    start();
    expect_closed_and_forgotten();
    EXPECT_TRUE(logged(take_log(), "6 SIP TCP/TLS timeout on " + name + ", closing connection"));
}

// A peer that sends requests and never reads their answers is cut off once
// a bounded backlog of answers waits for it, instead of the queue growing
// with every request under the SIP lock; the loop ends and forgets it.
TEST_F(ServedConnection, PeerThatNeverReadsIsCutOff)
{
    int small = 16384;
    setsockopt(served_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client.get_socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    start();
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += sip("PING");
    long long sent = 0;
    bool cut = false;
    // Six times the bound in requests: the answers, larger still, would
    // have had to wait.
    while (!cut && sent < 6LL * tcp::connection::max_pending) {
        cut = !client.send_pdu(connections_make(burst));
        sent += static_cast<long long>(burst.size());
        // Drained whole before the next burst: the client is a connection
        // with the same bound, and a backlog of its own would cut it first.
        while (!cut && client.output_pending()) {
            // Slow under a sanitizer on a loaded machine: a long wait.
            short const ready = wait_for(client.get_socket(), POLLOUT, 60000);
            ASSERT_TRUE(ready) << "the loop stopped reading after " << sent << " bytes";
            cut = !client.send_pdu(str()) || (ready & (POLLERR | POLLHUP));
        }
    }
    ASSERT_TRUE(cut) << sent << " bytes of requests and no end";
    expect_closed_and_forgotten(false);
    // Either end bounds what waits: the backlog reached its bound, or (on a
    // loaded machine) the loop had stopped reading behind its blocked
    // answers and the idle time-out ended the connection before the
    // backlog could grow. The bound itself is checked in TcpQueue.
    bool told = false;
    std::string log;
    for (std::string const& l : take_log()) {
        told = told || (l.rfind("2 TCP: " + name + " does not read", 0) == 0) ||
            (l.rfind("6 SIP TCP/TLS timeout on " + name, 0) == 0) ||
            // Ended with a request half read: the same time-out.
            (l.rfind("4 SIP transport layer timeout", 0) == 0);
        log += l + "\n";
    }
    EXPECT_TRUE(told) << log;
}

TEST_F(ServedConnection, AnswersGoBackOnTheConnection)
{
    std::string const answer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    start();
    write(sip("OPTIONS"));
    ASSERT_TRUE(await(1));
    {
        mutex_lock lock(srv_run_mutex);
        send_on_interface(connections_make(name), ip_port(), connections_make(answer), transport_type(2));
    }
    EXPECT_EQ(read_client(answer.size()), answer);
}
