// The SNMP agent's answers, built and read here byte by byte: the objects
// and their values, what is left out, the requests that get no answer, long
// lengths both ways, and hostile BER that must neither crash nor be answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "callcontrol/teardown.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "mgmt/snmp.h"
#include "reports/email.h"
#include "sipserver/sip.h"
#include "tests/foundation/test_support.h"
#include "tests/support/ports.h"

namespace {

using bytes = std::string;

bytes length_of(size_t n)
{
    if (n < 0x80)
        return bytes(1, char(n));
    if (n < 0x100)
        return bytes {char(0x81), char(n)};
    return bytes {char(0x82), char(n >> 8), char(n & 0xff)};
}
bytes tlv(int tag, bytes const& content) { return bytes(1, char(tag)) + length_of(content.size()) + content; }

bytes oid(std::vector<unsigned> const& arcs)
{
    bytes content(1, char(arcs[0] * 40 + arcs[1]));
    for (size_t i = 2; i < arcs.size(); i++) {
        unsigned v = arcs[i];
        bytes b(1, char(v & 0x7f));
        while (v >>= 7)
            b.insert(b.begin(), char(0x80 | (v & 0x7f)));
        content += b;
    }
    return tlv(0x06, content);
}

// 1.3.6.1.4.1.61847.1 and the sub-identifiers given.
bytes object(std::initializer_list<unsigned> tail)
{
    std::vector<unsigned> arcs {1, 3, 6, 1, 4, 1, snmp_enterprise, 1};
    arcs.insert(arcs.end(), tail);
    return oid(arcs);
}

bytes binding(bytes const& oid_element) { return tlv(0x30, oid_element + bytes {0x05, 0x00}); }

bytes message(std::vector<bytes> const& oids, int pdu = 0xA0, int version = 0, bytes const& community = "s3cret",
    bytes const& request_id = bytes {0x02, 0x02, 0x12, 0x34})
{
    bytes list;
    for (bytes const& o : oids)
        list += binding(o);
    bytes const body = request_id + bytes {0x02, 0x01, 0x00, 0x02, 0x01, 0x00} + tlv(0x30, list);
    return tlv(0x30, tlv(0x02, bytes(1, char(version))) + tlv(0x04, community) + tlv(pdu, body));
}

std::string hex(bytes const& b)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bytes answer(bytes const& request, bytes const& community = "s3cret")
{
    str const a = snmp_answer(str(request.data(), int(request.size())), str(community.data(), int(community.size())));
    return bytes(a.cbuffer(), size_t(a.length()));
}

// A reader of the answer written apart from the agent's.
struct reader {
    bytes const& b;
    size_t at = 0;
    bool ok = true;
    // The content of the next element, which must carry the tag.
    bytes take(int tag)
    {
        if (at + 2 > b.size() || (unsigned char)b[at] != tag) {
            ok = false;
            return bytes();
        }
        size_t n = (unsigned char)b[at + 1];
        at += 2;
        if (n & 0x80) {
            int const k = int(n & 0x7f);
            n = 0;
            for (int i = 0; i < k && at < b.size(); i++)
                n = n << 8 | (unsigned char)b[at++];
        }
        if (at + n > b.size()) {
            ok = false;
            return bytes();
        }
        bytes const c = b.substr(at, n);
        at += n;
        return c;
    }
};

struct parsed_answer {
    bool ok = false;
    bytes community, request_id;
    int error_status = -1, error_index = -1;
    std::vector<std::pair<bytes, bytes>> bindings; // oid element, INTEGER content
};

parsed_answer parse(bytes const& a)
{
    parsed_answer p;
    reader top {a};
    bytes const msg = top.take(0x30);
    reader m {msg};
    bytes const version = m.take(0x02);
    p.community = m.take(0x04);
    bytes const pdu = m.take(0xA2);
    reader r {pdu};
    p.request_id = r.take(0x02);
    bytes const es = r.take(0x02), ei = r.take(0x02);
    bytes const list = r.take(0x30);
    reader l {list};
    while (l.ok && l.at < list.size()) {
        bytes const one = l.take(0x30);
        reader o {one};
        size_t const start = o.at;
        o.take(0x06);
        bytes const element = one.substr(start, o.at - start);
        p.bindings.push_back({element, o.take(0x02)});
        if (!o.ok || o.at != one.size())
            l.ok = false;
    }
    p.ok = top.ok && m.ok && r.ok && l.ok && top.at == a.size() && m.at == msg.size() && r.at == pdu.size() &&
        version == bytes(1, '\0') && es.size() == 1 && ei.size() == 1;
    if (p.ok) {
        p.error_status = es[0];
        p.error_index = ei[0];
    }
    return p;
}

long long value_of(bytes const& content)
{
    long long v = content.empty() || !(content[0] & 0x80) ? 0 : -1;
    for (unsigned char c : content)
        v = v << 8 | c;
    return v;
}

class SnmpAgent : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-snmp");
        ASSERT_TRUE(scratch->ok);
        config_file = str("pbx.xml");
        init_config();
        init_tables();
    }

    // The answer's single binding as a number; -1000 when the answer is not
    // exactly one binding.
    long long one_value(bytes const& request_oid)
    {
        parsed_answer const p = parse(answer(message({request_oid})));
        if (!p.ok || p.bindings.size() != 1 || p.bindings[0].first != request_oid)
            return -1000;
        return value_of(p.bindings[0].second);
    }
};

TEST_F(SnmpAgent, IntegersInTheShortestForm)
{
    struct integer_case {
        int value;
        char const* hex;
    } const cases[] = {{0, "00"}, {127, "7f"}, {128, "0080"}, {200, "00c8"}, {256, "0100"}, {-1, "ff"}, {-128, "80"},
        {-129, "ff7f"}, {32767, "7fff"}, {32768, "008000"}, {2147483647, "7fffffff"}, {int(0x80000000u), "80000000"}};
    for (integer_case const& c : cases) {
        str const e = get_integer(c.value);
        EXPECT_EQ(hex(bytes(e.cbuffer(), size_t(e.length()))), c.hex) << c.value;
    }
    str bindings;
    add_response(bindings, str("\x06\x01\x2b", 3), 200);
    EXPECT_EQ(hex(bytes(bindings.cbuffer(), size_t(bindings.length()))), "300706012b020200c8");
}

TEST_F(SnmpAgent, EachObjectAnswersItsValue)
{
    for (int i = 0; i < 3; i++)
        cobjs.add_row(false);
    for (int i = 0; i < 4; i++)
        registrations.add_row(false);
    messages.add_row(false);
    int const trunk_legs = 2;
    int const reg = trunks.add_row(false);
    trunks.set(reg, trunks_type, trunks_type_register, false, false);
    trunks.set(reg, trunks_status, str("200"), false, false);
    int const gateway = trunks.add_row(false);
    trunks.set(gateway, trunks_type, str("gateway"), false, false);
    for (int i = 0; i < 5; i++) {
        int const leg = legs.add_row(false);
        if (i < trunk_legs)
            legs.set(leg, leg_trunk, str::sprintf("%d", str::arg_int(gateway)), false, false);
    }
    snmp_call_attempts = 7;
    snmp_calls = 300;
    email_sent = 11;
    email_rejected = 12;
    email_alert = 1;
    sip_receive = 40000;
    sip_transmit = 41000;
    rtp_hangup_no_media = 3;
    rtp_hangup_media_timeout = 129;

    struct object_case {
        std::initializer_list<unsigned> tail;
        long long value;
    } const cases[] = {
        {{1, 0}, 3},
        {{1}, 3},
        {{2, 0}, 4},
        {{3, 0}, 1},
        {{4, 0}, 7},
        {{5, 0}, 300},
        {{7, 0}, 11},
        {{8, 0}, 12},
        {{9, 0}, 1},
        {{10, 0}, 40000},
        {{11, 0}, 41000},
        {{13, 0}, 5},
        {{14, unsigned(gateway)}, trunk_legs},
        {{14, unsigned(reg), 0}, 0},
        {{15, unsigned(reg)}, 200},
        {{17, 0}, 3},
        {{18, 0}, 129},
    };
    for (object_case const& c : cases)
        EXPECT_EQ(one_value(object(c.tail)), c.value) << *c.tail.begin();
    // Gauges the test cannot set: present, and in their range.
    long long const load = one_value(object({6, 0}));
    EXPECT_TRUE(load >= 0 && load <= 100) << load;
    EXPECT_GT(one_value(object({12, 0})), 0);
    EXPECT_GE(one_value(object({16, 0})), 0);
}

TEST_F(SnmpAgent, ObjectsOfNoValueAreLeftOut)
{
    int const gateway = trunks.add_row(false);
    trunks.set(gateway, trunks_type, str("gateway"), false, false);
    // The second and fourth are not objects of the agent; the answer has
    // the others in request order, and no error.
    bytes const first = object({1, 0}), third = object({2, 0});
    std::vector<bytes> const missing = {
        object({19, 0}),
        object({15, unsigned(gateway)}), // not a registering trunk
        object({14, 999}),               // no such trunk
        object({14}),
        object({0}), // taken, but answered with nothing
        object({}),
        oid({1, 3, 6, 1, 4, 1, 61848, 1, 1, 0}),
        oid({1, 3, 6, 1, 2, 1, 1, 1, 0}),
        object({4294967295u}),
    };
    for (bytes const& m : missing) {
        parsed_answer const p = parse(answer(message({first, m, third, m})));
        ASSERT_TRUE(p.ok) << hex(m);
        EXPECT_EQ(p.error_status, 0);
        EXPECT_EQ(p.error_index, 0);
        ASSERT_EQ(p.bindings.size(), 2u) << hex(m);
        EXPECT_EQ(p.bindings[0].first, first);
        EXPECT_EQ(p.bindings[1].first, third);
        EXPECT_EQ(hex(p.request_id), "1234");
        EXPECT_EQ(p.community, "s3cret");
    }
}

TEST_F(SnmpAgent, OnlyAVersionOneGetWithTheCommunityIsAnswered)
{
    bytes const o = object({1, 0});
    ASSERT_TRUE(parse(answer(message({o}))).ok);
    struct refusal {
        char const* name;
        bytes request;
    } const cases[] = {
        {"GetNext", message({o}, 0xA1)},
        {"Set", message({o}, 0xA3)},
        {"GetBulk", message({o}, 0xA5)},
        {"v2c", message({o}, 0xA0, 1)},
        {"v3 number", message({o}, 0xA0, 3)},
        {"wrong community", message({o}, 0xA0, 0, "s3creT")},
        {"longer community", message({o}, 0xA0, 0, "s3cret!")},
        {"shorter community", message({o}, 0xA0, 0, "s3cre")},
        {"empty community", message({o}, 0xA0, 0, "")},
    };
    for (refusal const& c : cases)
        EXPECT_EQ(hex(answer(c.request)), "") << c.name;
}

// Requests and answers past 127 bytes carry long-form lengths, and a long
// community is compared whole.
TEST_F(SnmpAgent, LongLengthsBothWays)
{
    std::vector<bytes> oids;
    for (unsigned n = 1; n <= 18; n++)
        if (n != 14 && n != 15)
            oids.push_back(object({n, 0}));
    std::vector<bytes> const each = oids;
    for (int i = 0; i < 3; i++)
        oids.insert(oids.end(), each.begin(), each.end());
    bytes const community(200, 'c');
    bytes const request = message(oids, 0xA0, 0, community);
    ASSERT_GT(request.size(), 255u);
    bytes const a = answer(request, community);
    EXPECT_EQ((unsigned char)a[1], 0x82);
    parsed_answer const p = parse(a);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.community, community);
    ASSERT_EQ(p.bindings.size(), oids.size());
    for (size_t i = 0; i < oids.size(); i++)
        EXPECT_EQ(p.bindings[i].first, oids[i]) << i;
    EXPECT_EQ(hex(answer(message(oids, 0xA0, 0, bytes(200, 'd')), community)), "");
}

// What the fuzz corpus holds, checked in every test run: damaged and hostile
// BER gets no answer.
TEST_F(SnmpAgent, MalformedRequestsGetNoAnswer)
{
    bytes const good = message({object({1, 0}), object({2, 0})});
    ASSERT_TRUE(parse(answer(good)).ok);
    std::vector<std::pair<std::string, bytes>> cases;
    for (size_t n = 0; n < good.size(); n++)
        cases.push_back({"cut at " + std::to_string(n), good.substr(0, n)});
    cases.push_back({"trailing byte", good + bytes(1, '\0')});
    cases.push_back({"not a sequence", bytes(1, 0x31) + good.substr(1)});
    bytes longer = good;
    longer[1] = char(longer[1] + 1);
    cases.push_back({"message longer than the datagram", longer});
    bytes shorter = good;
    shorter[1] = char(shorter[1] - 1);
    cases.push_back({"message shorter than the datagram", shorter});
    cases.push_back({"indefinite length", bytes {0x30, char(0x80)} + good.substr(2) + bytes(2, '\0')});
    cases.push_back(
        {"length of five bytes", bytes {0x30, char(0x85), 0, 0, 0, 0, char(good.size() - 2)} + good.substr(2)});
    cases.push_back({"huge length", bytes {0x30, char(0x83), char(0xff), char(0xff), char(0xff)} + good.substr(2)});
    cases.push_back({"multi-byte tag", bytes {0x3f, 0x01, 0x00}});
    auto with_request_id = [](bytes const& id) { return message({object({1, 0})}, 0xA0, 0, "s3cret", id); };
    cases.push_back({"request-id of 5 bytes", with_request_id(bytes {0x02, 0x05, 1, 2, 3, 4, 5})});
    cases.push_back({"request-id empty", with_request_id(bytes {0x02, 0x00})});
    cases.push_back({"request-id not an integer", with_request_id(bytes {0x04, 0x01, 0x01})});
    auto with_list = [](bytes const& list) {
        bytes const body = bytes {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00} + list;
        return tlv(0x30, tlv(0x02, bytes(1, '\0')) + tlv(0x04, "s3cret") + tlv(0xA0, body));
    };
    bytes const o = object({1, 0});
    cases.push_back({"binding without a value", with_list(tlv(0x30, tlv(0x30, o)))});
    cases.push_back({"binding with two values", with_list(tlv(0x30, tlv(0x30, o + bytes {5, 0, 5, 0})))});
    cases.push_back({"binding whose oid is not one", with_list(tlv(0x30, tlv(0x30, tlv(0x04, "x") + bytes {5, 0})))});
    cases.push_back({"binding past its list", with_list(bytes {0x30, 0x03, 0x30, 0x10, 0x06})});
    cases.push_back({"no bindings list", with_list(bytes())});
    cases.push_back({"bytes after the list", with_list(tlv(0x30, binding(o)) + bytes {5, 0})});
    cases.push_back({"sub-identifier cut off", message({tlv(0x06, bytes {0x2b, 6, 1, 4, 1, char(0x83)})})});
    cases.push_back({"sub-identifier with padding",
        message({tlv(0x06, bytes {0x2b, 6, 1, 4, 1, char(0x80), char(0x83), char(0xe2), 0x17, 1, 1})})});
    cases.push_back({"sub-identifier past 32 bits",
        message({tlv(0x06,
            bytes {0x2b, 6, 1, 4, 1, char(0x83), char(0xe2), 0x17, 1, char(0x90), char(0x80), char(0x80), char(0x80),
                0x01})})});
    for (auto const& [name, request] : cases)
        EXPECT_EQ(hex(answer(request)), "") << name << ": " << hex(request);
}

// A client socket on a loopback address of its own.
int client_on(char const* address)
{
    int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The trusted list and the community setting decide, per source, whether a
// good request is answered at all; the agent's socket and handler are the
// daemon's, fed as its main loop feeds them.
TEST_F(SnmpAgent, TrustedSourcesAndTheCommunitySetting)
{
    udp agent;
    int const port = test_support::free_port(SOCK_DGRAM);
    ASSERT_TRUE(agent.set_port(port, utils::compact_ip(str("127.0.0.1")), true));
    struct trust_case {
        char const* trusted;
        char const* community;
        char const* source;
        bool answered;
    } const cases[] = {
        {"", "s3cret", "127.0.0.1", false},
        {"localhost", "s3cret", "127.0.0.1", true},
        {"localhost", "s3cret", "127.0.0.2", false},
        {" 127.0.0.1 127.0.0.2\t", "s3cret", "127.0.0.2", true},
        {"127.0.0.0/24", "s3cret", "127.0.0.20", true},
        {"127.0.1.0/24", "s3cret", "127.0.0.20", false},
        {"127.0.0.2/32", "s3cret", "127.0.0.3", false},
        {"127.0.0.0/8", "", "127.0.0.2", false}, // no community: the agent is off
        {"127.0.0.0/8", "s3cret", "127.0.0.2", true},
    };
    bytes const request = message({object({1, 0})});
    for (trust_case const& c : cases) {
        ctrl_write_setting(ctrl_settings::snmp_trusted_ip, str(c.trusted));
        ctrl_write_setting(ctrl_settings::ip_snmp_community, str(c.community));
        int const fd = client_on(c.source);
        ASSERT_GE(fd, 0) << c.source;
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(request.size()));
        pollfd p {agent.get_socket(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        str data;
        ip_port from;
        agent.get_pdu(data, from, false);
        on_snmp_pdu(agent, data, from);
        // A marker from the same socket after the handler: what arrives
        // before it is the handler's answer.
        agent.set_destination(from);
        agent.send_pdu(str("end"), false);
        int answers = 0;
        for (;;) {
            pollfd q {fd, POLLIN, 0};
            ASSERT_EQ(poll(&q, 1, 2000), 1);
            char buffer[1500];
            ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
            if (bytes(buffer, size_t(n > 0 ? n : 0)) == "end")
                break;
            answers++;
            EXPECT_EQ(parse(bytes(buffer, size_t(n > 0 ? n : 0))).bindings.size(), 1u);
        }
        EXPECT_EQ(answers, c.answered ? 1 : 0) << c.trusted << " / " << c.community << " / " << c.source;
        close(fd);
    }
}

} // namespace
