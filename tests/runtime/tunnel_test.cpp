// Tunnel frames: the exact bytes written, round trips for both address
// families and every transport, the header helpers a stream reader uses while
// bytes arrive in pieces, and hostile frames (bad elements, lengths that
// reach past the frame or the buffer) that must be taken apart without
// reading out of bounds and without trusting the claimed values.

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "runtime/tunnel.h"
#include "tests/foundation/test_text.h"

namespace {

str tunnel_hex(char const* text) { return test_text::from_hex(text); }

std::string tunnel_s(str const& v) { return test_text::text(v); }

str tunnel_be32(unsigned int v)
{
    return str(static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v));
}

str tlv(int type, str const& value)
{
    str out;
    add_tlv(out, type, value);
    return out;
}

// "TUNN", the total length (-1: the true one) and the elements.
str tunnel_frame(str const& elements, long long total = -1)
{
    unsigned int t = total < 0 ? unsigned(8 + elements.length()) : unsigned(total);
    return str("TUNN") + tunnel_be32(t) + elements;
}

str const tunnel_v4(192, 0, 2, 1);
str const v6 = tunnel_hex("2001 0db8 0000 0000 0000 0000 0000 0042");

void expect_empty(tunnel_packet const& p, char const* name)
{
    EXPECT_TRUE(p.get_payload().empty()) << name;
    EXPECT_TRUE(p.get_adr().adr.empty()) << name;
    EXPECT_EQ(p.get_adr().port, 0) << name;
    EXPECT_EQ(p.get_transport(), tunnel_packet::port_none) << name;
}

TEST(tunnel, ExactBytesAndBack)
{
    str const payload('P', 100);
    tunnel_packet p;
    p.set_payload(payload);
    p.set_adr(ip_port(tunnel_v4, 5060));
    p.set_transport(tunnel_packet::port_udp);
    str const out = p.serialize();
    str const want = str("TUNN") +
        tunnel_hex("00 00 00 83  02 00 00 04 C0 00 02 01  03 00 00 02 13 C4  04 00 00 01 01  01 00 00 64") + payload;
    ASSERT_EQ(out.length(), 131);
    EXPECT_EQ(tunnel_s(out), tunnel_s(want));

    tunnel_packet q(out);
    EXPECT_EQ(tunnel_s(q.get_payload()), tunnel_s(payload));
    EXPECT_EQ(tunnel_s(q.get_adr().adr), tunnel_s(tunnel_v4));
    EXPECT_EQ(q.get_adr().port, 5060);
    EXPECT_EQ(q.get_transport(), tunnel_packet::port_udp);
}

TEST(tunnel, RoundTripFamiliesTransportsAndSizes)
{
    struct family {
        char const* name;
        str address;
        int overhead;
    };
    family const families[] = {{"IPv4", tunnel_v4, 31}, {"IPv6", v6, 43}};
    tunnel_packet::port_type const transports[] = {
        tunnel_packet::port_none, tunnel_packet::port_udp, tunnel_packet::port_tcp, tunnel_packet::port_tls};
    str const payloads[] = {str(), str("OPTIONS sip:a@b SIP/2.0\r\n\r\n"), str('x', 70000)};
    for (auto const& f : families)
        for (auto t : transports)
            for (auto const& body : payloads) {
                tunnel_packet p;
                p.set_payload(body);
                p.set_adr(ip_port(f.address, 65535));
                p.set_transport(t);
                str const out = p.serialize();
                std::string const what = std::string(f.name) + " transport " + std::to_string(int(t)) + " payload " +
                    std::to_string(body.length());
                EXPECT_EQ(out.length(), body.length() + f.overhead) << what;
                EXPECT_TRUE(tunnel_packet::is_tunnel(out)) << what;
                EXPECT_TRUE(tunnel_packet::is_complete(out)) << what;
                EXPECT_EQ(tunnel_packet::get_length(out), out.length()) << what;
                tunnel_packet q(out);
                EXPECT_EQ(tunnel_s(q.get_payload()), tunnel_s(body)) << what;
                EXPECT_TRUE(q.get_adr() == p.get_adr()) << what;
                // Transport 0 is written as a 0 byte and read back as none.
                EXPECT_EQ(q.get_transport(), t) << what;
            }
}

// A stream reader sees the frame grow a byte at a time, with the next frame's
// first bytes already behind it.
TEST(tunnel, SplitFeeding)
{
    tunnel_packet p;
    p.set_payload(str("REGISTER sip:x SIP/2.0\r\n\r\n"));
    p.set_adr(ip_port(v6, 5061));
    p.set_transport(tunnel_packet::port_tls);
    str const one = p.serialize();
    str const stream = one + one.substr(0, 10);
    for (int n = 0; n <= stream.length(); n++) {
        str const got = stream.substr(0, n);
        EXPECT_EQ(tunnel_packet::is_tunnel(got), n >= 4) << n;
        EXPECT_EQ(tunnel_packet::get_length(got), n >= 8 ? one.length() : 0) << n;
        EXPECT_EQ(tunnel_packet::is_complete(got), n >= one.length()) << n;
        tunnel_packet q(got);
        if (n < one.length()) {
            expect_empty(q, "incomplete");
        } else {
            // The bytes of the next frame are not read.
            EXPECT_EQ(tunnel_s(q.get_payload()), tunnel_s(p.get_payload())) << n;
            EXPECT_EQ(q.get_transport(), tunnel_packet::port_tls) << n;
            EXPECT_TRUE(q.get_adr() == p.get_adr()) << n;
        }
    }
}

TEST(tunnel, HeaderHelpers)
{
    struct row {
        char const* name;
        str bytes;
        bool tunnel;
        int length;
        bool complete;
    };
    row const rows[] = {
        {"empty", str(), false, 0, false},
        {"three bytes of the magic", str("TUN"), false, 0, false},
        {"the magic", str("TUNN"), true, 0, false},
        {"magic and two bytes", str("TUNN") + tunnel_hex("00 00"), true, 0, false},
        {"other magic", str("TUNX") + tunnel_be32(8), false, 8, true},
        {"header, length 8", tunnel_frame(str()), true, 8, true},
        {"declared length below the header", tunnel_frame(str(), 4), true, 4, true},
        {"declared length 0", tunnel_frame(str(), 0), true, 0, true},
        {"declared 9, 8 there", tunnel_frame(str(), 9), true, 9, false},
        {"largest declared length", tunnel_frame(str(), 0xFFFFFFFFLL), true, INT_MAX, false},
        {"declared just past int", tunnel_frame(str(), 0x80000000LL), true, INT_MAX, false},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(tunnel_packet::is_tunnel(r.bytes), r.tunnel) << r.name;
        EXPECT_EQ(tunnel_packet::get_length(r.bytes), r.length) << r.name;
        EXPECT_EQ(tunnel_packet::is_complete(r.bytes), r.complete) << r.name;
    }
}

// Frames the parser must leave empty.
TEST(tunnel, RefusedFrames)
{
    str const good = tlv(1, str("INVITE")) + tlv(2, tunnel_v4) + tlv(3, tunnel_hex("13 C4")) + tlv(4, tunnel_hex("02"));
    str wrong_magic = tunnel_frame(good);
    wrong_magic.set_character(0, 't');
    struct row {
        char const* name;
        str bytes;
    };
    row const rows[] = {
        {"empty", str()},
        {"seven bytes", tunnel_frame(good).substr(0, 7)},
        {"lower-case magic", wrong_magic},
        {"no magic", str("SIP/") + tunnel_be32(8 + good.length()) + good},
        {"one byte short of the declared length", tunnel_frame(good).substr(0, 8 + good.length() - 1)},
        {"length beyond the buffer", tunnel_frame(good, 8 + good.length() + 1000)},
        {"length 0xFFFFFFFF", tunnel_frame(good, 0xFFFFFFFFLL)},
        {"declared length below the header", tunnel_frame(good, 4)},
        {"declared length of the header only", tunnel_frame(good, 8)},
        {"element header cut by the declared length", tunnel_frame(good, 12)},
    };
    for (auto const& r : rows) {
        tunnel_packet p;
        p.set_payload(str("stale"));
        p.set_adr(ip_port(v6, 1));
        p.set_transport(tunnel_packet::port_tcp);
        p.parse(r.bytes);
        expect_empty(p, r.name);
    }
}

// Elements one at a time: what each gives, and that a bad one is skipped
// rather than trusted.
TEST(tunnel, Elements)
{
    struct row {
        char const* name;
        str elements;
        std::string payload;
        std::string address;
        int port;
        int transport;
    };
    row const rows[] = {
        {"all four", tlv(1, str("m")) + tlv(2, tunnel_v4) + tlv(3, tunnel_hex("13C4")) + tlv(4, tunnel_hex("03")), "m", tunnel_s(tunnel_v4), 5060, 3},
        {"payload first or last alike", tlv(4, tunnel_hex("02")) + tlv(1, str("m")), "m", "", 0, 2},
        {"IPv6 address", tlv(2, v6), "", tunnel_s(v6), 0, 0},
        {"address of 5 bytes", tlv(2, tunnel_hex("0102030405")), "", "", 0, 0},
        {"empty address", tlv(2, str()), "", "", 0, 0},
        {"port of 4 bytes", tlv(3, tunnel_hex("00 00 13 C4")), "", "", 5060, 0},
        {"port of 1 byte", tlv(3, tunnel_hex("50")), "", "", 80, 0},
        {"port of 6 bytes, last four count", tlv(3, tunnel_hex("FF FF 00 00 13 C4")), "", "", 5060, 0},
        {"port above 65535", tlv(3, tunnel_hex("00 01 00 00")), "", "", 0, 0},
        {"empty port", tlv(3, str()), "", "", 0, 0},
        {"transport of 2 bytes", tlv(4, tunnel_hex("00 01")), "", "", 0, 0},
        {"transport 0", tlv(4, tunnel_hex("00")), "", "", 0, 0},
        {"transport 4", tlv(4, tunnel_hex("04")), "", "", 0, 0},
        {"transport 255", tlv(4, tunnel_hex("FF")), "", "", 0, 0},
        {"unknown element type 9", tlv(9, str("zz")) + tlv(1, str("m")) + tlv(0, str()) + tlv(255, str("q")), "m", "",
            0, 0},
        {"later element wins", tlv(1, str("a")) + tlv(1, str("b")) + tlv(3, tunnel_hex("0001")) + tlv(3, tunnel_hex("0002")), "b", "",
            2, 0},
        {"bad later element keeps the earlier", tlv(4, tunnel_hex("01")) + tlv(4, tunnel_hex("0102")), "", "", 0, 1},
        {"payload claims more than the frame holds", tunnel_hex("01 00 10 00") + str("abc"), "abc", "", 0, 0},
        {"payload claims 16 MiB", tunnel_hex("01 FF FF FF") + str("abc"), "abc", "", 0, 0},
        {"element header with nothing after it", tlv(1, str("m")) + tunnel_hex("04 00 00"), "m", "", 0, 0},
    };
    for (auto const& r : rows) {
        tunnel_packet p(tunnel_frame(r.elements));
        EXPECT_EQ(tunnel_s(p.get_payload()), r.payload) << r.name;
        EXPECT_EQ(tunnel_s(p.get_adr().adr), r.address) << r.name;
        EXPECT_EQ(p.get_adr().port, r.port) << r.name;
        EXPECT_EQ(int(p.get_transport()), r.transport) << r.name;
    }
}

// An element may claim more than its frame: it is cut at the frame's end, so
// the next frame's bytes never become part of this one.
TEST(tunnel, ElementNeverReachesPastTheFrame)
{
    str const first = tunnel_frame(tunnel_hex("01 00 01 00") + str("abc"));
    str const second = tunnel_frame(tlv(1, str("NEXT")));
    tunnel_packet p(first + second);
    EXPECT_EQ(tunnel_s(p.get_payload()), "abc");
    EXPECT_EQ(tunnel_packet::get_length(first + second), first.length());

    // A declared length shorter than the elements cuts the last one.
    str const elements = tlv(3, tunnel_hex("13C4")) + tlv(1, str("abcdef"));
    tunnel_packet q(tunnel_frame(elements, 8 + elements.length() - 2));
    EXPECT_EQ(q.get_adr().port, 5060);
    EXPECT_EQ(tunnel_s(q.get_payload()), "abcd");
}

TEST(tunnel, ClearAndReuse)
{
    tunnel_packet p(tunnel_frame(tlv(1, str("m")) + tlv(2, tunnel_v4) + tlv(3, tunnel_hex("13C4")) + tlv(4, tunnel_hex("01"))));
    ASSERT_EQ(tunnel_s(p.get_payload()), "m");
    p.clear();
    expect_empty(p, "cleared");
    p.parse(tunnel_frame(tlv(4, tunnel_hex("02"))));
    EXPECT_EQ(p.get_transport(), tunnel_packet::port_tcp);
    EXPECT_TRUE(p.get_payload().empty());
    EXPECT_TRUE(p.get_adr().adr.empty());
}

TEST(tunnel, AddTlv)
{
    struct row {
        int type;
        str value;
        str want;
    };
    row const rows[] = {
        {1, str("abc"), tunnel_hex("01 00 00 03") + str("abc")},
        {4, tunnel_hex("03"), tunnel_hex("04 00 00 01 03")},
        {2, str(), tunnel_hex("02 00 00 00")},
        {3, str('z', 0x10203), tunnel_hex("03 01 02 03") + str('z', 0x10203)},
    };
    for (auto const& r : rows) {
        str out("pre");
        add_tlv(out, r.type, r.value);
        EXPECT_EQ(tunnel_s(out), tunnel_s(str("pre") + r.want)) << r.type;
    }
}

TEST(tunnel, SerializeEmptyPacket)
{
    // No address, port 0, no transport: still every element, in order.
    EXPECT_EQ(tunnel_s(tunnel_packet().serialize()),
        tunnel_s(str("TUNN") + tunnel_hex("00 00 00 1B  02 00 00 00  03 00 00 02 00 00  04 00 00 01 00  01 00 00 00")));
}

// Random bytes behind the magic, with a total length that fits the buffer
// half of the time: the parse stays inside the frame (the sanitizer build
// checks that) and only ever takes well-formed values.
TEST(tunnel, RandomFrames)
{
    std::mt19937 gen(4242);
    for (int i = 0; i < 3000; i++) {
        int const n = int(gen() % 64);
        std::string body(size_t(n), '\0');
        for (auto& c : body)
            c = char(gen() % 4 == 0 ? gen() % 5 : gen() & 0xFF);
        long long total = i % 2 ? 8 + n - long(gen() % (n + 1)) : long(gen());
        str const bytes = tunnel_frame(str(body.data(), n), total);
        tunnel_packet p(bytes);
        EXPECT_LE(p.get_payload().length(), n);
        int const a = p.get_adr().adr.length();
        EXPECT_TRUE(a == 0 || a == 4 || a == 16) << a;
        EXPECT_GE(p.get_adr().port, 0);
        EXPECT_LE(p.get_adr().port, 0xFFFF);
        EXPECT_GE(int(p.get_transport()), 0);
        EXPECT_LE(int(p.get_transport()), 3);
    }
}

} // namespace
