// The DNS wire format as bytes: the query datagram, names with compression
// pointers (hostile ones included), and answers turned into cache entries or
// refused, each checked against the whole cache afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/utils_ip.h"
#include "runtime/dns.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"

namespace {

using dns = dns_resolver;

std::string dns_message_text(str const& v) { return test_text::text(v); }
str dns_message_make(std::string const& s) { return str(s.data(), int(s.size())); }

std::string hex(std::string const& b)
{
    static char const digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : b) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

// Hex digits to bytes; blanks are for the reader.
std::string from_hex(std::string const& h)
{
    std::string r, digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        r += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return r;
}

std::string u16(int v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string u32(uint32_t v) { return u16(int(v >> 16)) + u16(int(v & 0xFFFF)); }

// An uncompressed name; "" is the root.
std::string wire(std::string const& dotted)
{
    std::string r;
    size_t i = 0;
    while (i < dotted.size()) {
        size_t j = dotted.find('.', i);
        if (j == std::string::npos)
            j = dotted.size();
        r += char(j - i);
        r += dotted.substr(i, j - i);
        i = j + 1;
    }
    return r + '\0';
}

std::string pointer(int offset) { return {char(0xC0 | (offset >> 8)), char(offset & 0xFF)}; }
// The question's name in every reply below.
std::string const to_question = pointer(12);

std::string rr(std::string const& owner, int type, uint32_t ttl, std::string const& rdata, int rclass = 1)
{
    return owner + u16(type) + u16(rclass) + u32(ttl) + u16(int(rdata.size())) + rdata;
}
std::string make_raw4(std::string const& dotted) { return dns_message_text(utils::compact_ip(dns_message_make(dotted))); }
std::string a_rr(std::string const& owner, std::string const& a, uint32_t ttl = 300)
{
    return rr(owner, 1, ttl, make_raw4(a));
}

std::string srv_data(int priority, int weight, int port, std::string const& target)
{
    return u16(priority) + u16(weight) + u16(port) + target;
}
std::string cstring(std::string const& s) { return char(s.size()) + s; }
std::string naptr_data(int order, int preference, std::string const& flags, std::string const& services,
    std::string const& regexp, std::string const& replacement)
{
    return u16(order) + u16(preference) + cstring(flags) + cstring(services) + cstring(regexp) + replacement;
}

// A standard answer: QR set, RD and RA set, one question, the records.
std::string reply(int id, std::string const& qname, int qtype, std::vector<std::string> const& records, int rcode = 0)
{
    std::string r = u16(id) + char(0x81) + char(0x80 | rcode) + u16(1) + u16(int(records.size())) + u16(0) + u16(0);
    r += wire(qname) + u16(qtype) + u16(1);
    for (auto const& x : records)
        r += x;
    return r;
}

using cache_map = std::map<std::string, std::string>;

cache_map cache_content()
{
    cache_map r;
    for (auto const& e : dns_services.answer_cache)
        r[dns_message_text(e.first)] = dns_message_text(e.second.cached_value);
    return r;
}

std::string show(cache_map const& c)
{
    std::string r;
    for (auto const& e : c)
        r += "  [" + e.first + "] = \"" + e.second + "\"\n";
    return r;
}

// ---- make_query, extract_id ----

struct query_case {
    char const* name;
    int id;
    dns::dns_type type;
    char const* expected; // hex; empty: refused
};

// Names of a given shape: n labels of 63 bytes and one of `last` bytes.
std::string long_name(int labels63, int last)
{
    std::string r;
    for (int i = 0; i < labels63; i++)
        r += std::string(63, 'a') + ".";
    return r + std::string(size_t(last), 'b');
}

TEST(DnsQuery, BytesOfTheQueryDatagram)
{
    query_case const cases[] = {
        {"example.net", 0x5a3c, dns::dns_srv, "5a3c 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0021 0001"},
        {"Example.NET", 0x0001, dns::dns_a, "0001 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0001 0001"},
        {"example.net", 0xffff, dns::dns_aaaa,
            "ffff 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 001c 0001"},
        {"example.net", 0x1234, dns::dns_naptr,
            "1234 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0023 0001"},
        // CNAME is never asked on the wire; it goes out as A.
        {"example.net", 0x1234, dns::dns_cname,
            "1234 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0001 0001"},
        // Blanks around the fields go; a trailing dot or an empty field ends
        // the name.
        {" example \t. net\r\n", 7, dns::dns_a,
            "0007 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0001 0001"},
        {"example.net.", 7, dns::dns_a, "0007 0100 0001 0000 0000 0000 07 6578616d706c65 03 6e6574 00 0001 0001"},
        {"example..net", 7, dns::dns_a, "0007 0100 0001 0000 0000 0000 07 6578616d706c65 00 0001 0001"},
        {"pbx1", 0x0102, dns::dns_a, "0102 0100 0001 0000 0000 0000 04 70627831 00 0001 0001"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(dns_message_text(make_query(str(c.name), c.id, c.type))), hex(from_hex(c.expected)));
    }
}

TEST(DnsQuery, LongLabelsAndNamesAreRefused)
{
    struct {
        std::string name;
        bool refused;
    } const cases[] = {
        {std::string(63, 'a') + ".net", false},
        {std::string(64, 'a') + ".net", true},
        {"sip." + std::string(200, 'a') + ".net", true},
        // 255 bytes in wire form, the final zero included, is the limit.
        {long_name(3, 61), false},
        {long_name(3, 62), true},
        {long_name(4, 1), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name.size());
        str const q = make_query(dns_message_make(c.name), 9, dns::dns_a);
        EXPECT_EQ(q.empty(), c.refused);
        if (!c.refused) {
            // The name reads back as it was given.
            str back;
            int next = 0;
            ASSERT_TRUE(get_domain_name(q, 12, back, next));
            EXPECT_EQ(dns_message_text(back), c.name);
            EXPECT_EQ(next + 4, q.length());
        }
    }
}

TEST(DnsQuery, IdIsTheFirstTwoBytes)
{
    EXPECT_EQ(extract_id(dns_message_make(from_hex("5a3c 8180"))), 0x5a3c);
    EXPECT_EQ(extract_id(dns_message_make(from_hex("ffff"))), 0xffff);
    EXPECT_EQ(extract_id(dns_message_make(from_hex("00"))), 0);
    EXPECT_EQ(extract_id(str()), 0);
    for (int id : {1, 0x80, 0x100, 0xabcd, 0xffff})
        EXPECT_EQ(extract_id(make_query("example.net", id, dns::dns_a)), id);
}

// ---- get_domain_name ----

struct name_case {
    char const* title;
    std::string datagram;
    int position;
    bool ok;
    char const* name;
    int next;
};

std::string const header12(12, '\0');
// www.example.net at 12; its zero byte is at 28 and "example" starts at 16.
std::string const base = header12 + wire("www.example.net");

std::string pointer_chain(int pointers)
{
    // A root at 12, then pointers each to the one before it.
    std::string d = header12 + '\0';
    int previous = 12;
    for (int i = 0; i < pointers; i++) {
        int const here = int(d.size());
        d += pointer(previous);
        previous = here;
    }
    return d;
}

TEST(DnsName, ReadsLabelsAndPointers)
{
    name_case const cases[] = {
        {"plain", base, 12, true, "www.example.net", 29},
        {"labels then pointer", base + "\x04mail" + pointer(16), 29, true, "mail.example.net", 36},
        {"pointer only", base + to_question, 29, true, "www.example.net", 31},
        {"pointer to the root", base + pointer(28), 29, true, "", 31},
        {"root", header12 + '\0', 12, true, "", 13},
        {"bytes as they are",
            header12 +
                "\x03"
                "AbC" +
                "\x03"
                "a.b" +
                '\0',
            12, true, "AbC.a.b", 21},
        {"five pointers in a row", pointer_chain(5), 21, true, "", 23},
        {"63-byte label", header12 + wire(std::string(63, 'z')), 12, true, nullptr, 12 + 65},
        {"255 bytes in wire form", header12 + wire(long_name(3, 61)), 12, true, nullptr, 12 + 255},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        str name("stale");
        int next = -1;
        ASSERT_EQ(get_domain_name(dns_message_make(c.datagram), c.position, name, next), c.ok);
        if (c.name)
            EXPECT_EQ(dns_message_text(name), c.name);
        else
            EXPECT_EQ(name.length(), c.next - 12 - 2);
        EXPECT_EQ(next, c.next);
    }
}

TEST(DnsName, HostileAndBrokenNamesFail)
{
    name_case const cases[] = {
        {"pointer to itself", base + pointer(29), 29, false, "", 0},
        {"pointer forward", base + pointer(31) + '\0', 29, false, "", 0},
        {"pointer out of range", base + pointer(0x3fff), 29, false, "", 0},
        {"two pointers in a cycle", header12 + pointer(14) + pointer(12), 14, false, "", 0},
        {"label and pointer loop",
            header12 +
                "\x01"
                "a" +
                pointer(12),
            12, false, "", 0},
        {"labels and pointer loop from later",
            header12 +
                "\x01"
                "a\x01"
                "b" +
                pointer(12) + pointer(14),
            18, false, "", 0},
        {"too many pointers", pointer_chain(40), 12 + 1 + 2 * 39, false, "", 0},
        {"pointer cut after one byte", base + "\xC0", 29, false, "", 0},
        {"label past the end",
            header12 +
                "\x05"
                "ab",
            12, false, "", 0},
        {"no final zero",
            header12 +
                "\x03"
                "www",
            12, false, "", 0},
        {"64-byte label", header12 + wire(std::string(64, 'z')), 12, false, "", 0},
        {"label type 01", header12 + "\x41" + std::string(65, 'z') + '\0', 12, false, "", 0},
        {"256 bytes in wire form", header12 + wire(long_name(3, 62)), 12, false, "", 0},
        {"position past the end", base, int(base.size()), false, "", 0},
        {"negative position", base, -1, false, "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        str name("stale");
        int next = -1;
        EXPECT_FALSE(get_domain_name(dns_message_make(c.datagram), c.position, name, next));
        EXPECT_TRUE(name.empty());
    }
}

TEST(DnsName, ValidAddress)
{
    struct {
        std::string name;
        bool valid;
    } const cases[] = {
        {"example.net", true},
        {"", true},
        {"a\xBF"
         "b",
            true},
        {"a\xC0"
         "b",
            false},
        {"\xFF", false},
        {"sip.\xE9xample.net", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(hex(c.name));
        EXPECT_EQ(valid_adr(dns_message_make(c.name)), c.valid);
    }
}

// ---- process_answer ----

struct answer_case {
    char const* title;
    char const* name;
    dns::dns_type type;
    std::function<std::string(int id)> answer;
    bool taken;
    cache_map cache; // the whole cache afterwards
};

// One pending question, asked of a server that nobody answers for.
class DnsAnswer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dns_services.reset();
        dns_services.set_servers({utils::compact_ip("127.0.0.1")}, test_support::free_port(SOCK_DGRAM));
    }
    void TearDown() override
    {
        dns_services.reset();
        dns_services.set_servers({}, 53);
    }

    // The id of the new question.
    static int ask(char const* name, dns::dns_type type)
    {
        callback_argument nothing;
        std::set<int> before;
        for (auto const& r : dns_services.request_map)
            before.insert(r.first);
        dns_services.request_dns(str(name), type, nothing);
        for (auto const& r : dns_services.request_map)
            if (!before.count(r.first))
                return r.first;
        ADD_FAILURE() << "no new request for " << name;
        return -1;
    }

    static int ttl_of(std::string const& key)
    {
        auto e = dns_services.answer_cache.find(dns_message_make(key));
        return e == dns_services.answer_cache.end() ? -1 : e->second.expiry_timer.seconds();
    }

    // Each case on an empty cache: its own question, the answer to it, then
    // the whole cache.
    static void check_answers(std::span<answer_case const> cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.title);
            dns_services.reset();
            int const id = ask(c.name, c.type);
            std::string const d = c.answer(id);
            EXPECT_EQ(dns_services.process_answer(dns_message_make(d), id), c.taken) << hex(d);
            EXPECT_EQ(cache_content(), c.cache) << show(cache_content());
        }
    }
};

std::string const naptr_rule = "!^.*$!sip:info@example.net!";

TEST_F(DnsAnswer, RecordsBecomeCacheEntries)
{
    std::string const v6 = from_hex("20010db8000000000000000000000001");
    answer_case const cases[] = {
        {"one A", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")}); }, true,
            {{"A pbx.example.net", "192.0.2.1"}}},
        {"two A: the last stays", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(
                    id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1"), a_rr(to_question, "192.0.2.2")});
            },
            true, {{"A pbx.example.net", "192.0.2.2"}}},
        {"AAAA", "pbx.example.net", dns::dns_aaaa,
            [&](int id) { return reply(id, "pbx.example.net", 28, {rr(to_question, 28, 300, v6)}); }, true,
            {{"AAAA pbx.example.net", "[2001:db8::1]"}}},
        {"two SRV in answer order", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(20, 0, 5061, wire("backup.example.net"))),
                        rr(to_question, 33, 120, srv_data(10, 60, 5060, wire("pbx.example.net")))});
            },
            true, {{"SRV _sip._udp.example.net", "20 0 backup.example.net 5061\r\n10 60 pbx.example.net 5060\r\n"}}},
        {"SRV target compressed into the question", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                // "pbx" + pointer to "example.net" inside the question (offset 12 + 5 + 5).
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(0, 5, 5060, "\x03pbx" + pointer(22)))});
            },
            true, {{"SRV _sip._udp.example.net", "0 5 pbx.example.net 5060\r\n"}}},
        {"NAPTR with empty flags and the root", "example.net", dns::dns_naptr,
            [](int id) {
                return reply(id, "example.net", 35,
                    {rr(to_question, 35, 300, naptr_data(10, 100, "S", "SIP+D2U", "", wire("_sip._udp.example.net"))),
                        rr(to_question, 35, 300, naptr_data(20, 50, "", "E2U+sip", naptr_rule, wire("")))});
            },
            true,
            {{"NAPTR example.net",
                "10 100 S SIP+D2U - _sip._udp.example.net\r\n20 50 - E2U+sip " + naptr_rule + " \r\n"}}},
        {"CNAME only: no entry of the asked type", "sip.example.net", dns::dns_a,
            [](int id) { return reply(id, "sip.example.net", 1, {rr(to_question, 5, 300, wire("pbx.example.net"))}); },
            true, {{"CNAME sip.example.net", "pbx.example.net"}}},
        {"CNAME and the target's address", "sip.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "sip.example.net", 1,
                    {rr(to_question, 5, 300, "\x03pbx" + pointer(16)), a_rr(pointer(45), "192.0.2.7")});
            },
            true, {{"CNAME sip.example.net", "pbx.example.net"}, {"A pbx.example.net", "192.0.2.7"}}},
        {"chain of three aliases", "a.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "a.example.net", 1,
                    {rr(wire("c.example.net"), 5, 300, wire("d.example.net")),
                        rr(to_question, 5, 300, wire("b.example.net")),
                        rr(wire("b.example.net"), 5, 300, wire("c.example.net")),
                        a_rr(wire("d.example.net"), "192.0.2.9")});
            },
            true,
            {{"CNAME a.example.net", "b.example.net"}, {"CNAME b.example.net", "c.example.net"},
                {"CNAME c.example.net", "d.example.net"}, {"A d.example.net", "192.0.2.9"}}},
        {"the server's spelling of the question", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "PBX.Example.NET", 1, {a_rr(wire("Pbx.EXAMPLE.net"), "192.0.2.1")}); }, true,
            {{"A pbx.example.net", "192.0.2.1"}}},
        {"TTL as a negative number", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1", 0xFFFFFFFF)}); }, true,
            {{"A pbx.example.net", "192.0.2.1"}}},
    };
    check_answers(cases);
}

TEST_F(DnsAnswer, OnlyTheQuestionAndItsAliasesAreCached)
{
    answer_case const cases[] = {
        {"an address for another name", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "pbx.example.net", 1,
                    {a_rr(wire("www.bank.example"), "203.0.113.66"), a_rr(to_question, "192.0.2.1")});
            },
            true, {{"A pbx.example.net", "192.0.2.1"}}},
        {"an alias of another name", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "pbx.example.net", 1,
                    {rr(wire("www.bank.example"), 5, 300, wire("evil.example.org")), a_rr(to_question, "192.0.2.1")});
            },
            true, {{"A pbx.example.net", "192.0.2.1"}}},
        {"SRV of another name", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(wire("_sip._tcp.example.net"), 33, 300, srv_data(1, 1, 5060, wire("x.example.org")))});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"an address of the other family", "pbx.example.net", dns::dns_aaaa,
            [](int id) { return reply(id, "pbx.example.net", 28, {a_rr(to_question, "192.0.2.1")}); }, true,
            {{"AAAA pbx.example.net", ""}}},
        {"class other than IN", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "pbx.example.net", 1, {rr(to_question, 1, 300, make_raw4("192.0.2.1"), 3)});
            },
            true, {{"A pbx.example.net", ""}}},
        {"no record at all", "pbx.example.net", dns::dns_a, [](int id) { return reply(id, "pbx.example.net", 1, {}); },
            true, {{"A pbx.example.net", ""}}},
    };
    check_answers(cases);
}

TEST_F(DnsAnswer, RecordsWhoseDataDoesNotFitAreSkipped)
{
    answer_case const cases[] = {
        {"A of two bytes", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(
                    id, "pbx.example.net", 1, {rr(to_question, 1, 300, u16(0xC000)), a_rr(to_question, "192.0.2.3")});
            },
            true, {{"A pbx.example.net", "192.0.2.3"}}},
        {"A of five bytes", "pbx.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "pbx.example.net", 1, {rr(to_question, 1, 300, make_raw4("192.0.2.1") + "x")});
            },
            true, {{"A pbx.example.net", ""}}},
        {"AAAA of four bytes", "pbx.example.net", dns::dns_aaaa,
            [](int id) { return reply(id, "pbx.example.net", 28, {rr(to_question, 28, 300, make_raw4("192.0.2.1"))}); },
            true, {{"AAAA pbx.example.net", ""}}},
        {"SRV without a target", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33, {rr(to_question, 33, 300, u16(1) + u16(1) + u16(5060))});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"SRV target running into the next record", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                // The target's labels go on in the owner name of the record after it.
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(1, 1, 5060, "\x03pbx")),
                        a_rr(wire("example.net"), "192.0.2.1")});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"SRV target with a trailing byte", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(1, 1, 5060, wire("pbx.example.net") + "x"))});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"SRV target running past the datagram", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(
                    id, "_sip._udp.example.net", 33, {rr(to_question, 33, 300, srv_data(1, 1, 5060, "\x03pbx"))});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"SRV with port 0", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(1, 1, 0, wire("pbx.example.net"))),
                        rr(to_question, 33, 300, srv_data(2, 1, 5060, wire("b.example.net")))});
            },
            true, {{"SRV _sip._udp.example.net", "2 1 b.example.net 5060\r\n"}}},
        {"SRV target with a pointer byte in a label", "_sip._udp.example.net", dns::dns_srv,
            [](int id) {
                return reply(id, "_sip._udp.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(1, 1, 5060, "\x03p\xC1x" + wire("net")))});
            },
            true, {{"SRV _sip._udp.example.net", ""}}},
        {"NAPTR string longer than its data", "example.net", dns::dns_naptr,
            [](int id) {
                return reply(id, "example.net", 35, {rr(to_question, 35, 300, u16(10) + u16(10) + "\x01S\x07SIP")});
            },
            true, {{"NAPTR example.net", ""}}},
        {"NAPTR without replacement", "example.net", dns::dns_naptr,
            [](int id) {
                return reply(id, "example.net", 35,
                    {rr(to_question, 35, 300, u16(10) + u16(10) + cstring("S") + cstring("SIP+D2U") + cstring("")),
                        rr(to_question, 35, 300,
                            naptr_data(20, 10, "S", "SIP+D2T", "", wire("_sip._tcp.example.net")))});
            },
            true, {{"NAPTR example.net", "20 10 S SIP+D2T - _sip._tcp.example.net\r\n"}}},
        {"CNAME with a trailing byte", "sip.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "sip.example.net", 1, {rr(to_question, 5, 300, wire("pbx.example.net") + "x")});
            },
            true, {{"A sip.example.net", ""}}},
        {"CNAME to an invalid name", "sip.example.net", dns::dns_a,
            [](int id) {
                return reply(id, "sip.example.net", 1, {rr(to_question, 5, 300, "\x03p\xE9x" + wire("net"))});
            },
            true, {{"A sip.example.net", ""}}},
    };
    check_answers(cases);
}

TEST_F(DnsAnswer, BrokenAnswersEndTheQuestionAsAFailure)
{
    auto alias_loop = [](int id) {
        return reply(id, "a.example.net", 1,
            {rr(to_question, 5, 300, wire("b.example.net")), rr(wire("b.example.net"), 5, 300, wire("a.example.net")),
                a_rr(wire("b.example.net"), "192.0.2.1")});
    };
    auto long_chain = [](int id) {
        std::vector<std::string> records;
        for (int i = 0; i < 12; i++)
            records.push_back(rr(i ? wire("n" + std::to_string(i) + ".example.net") : to_question, 5, 300,
                wire("n" + std::to_string(i + 1) + ".example.net")));
        return reply(id, "a.example.net", 1, records);
    };
    auto owner_loop = [](int id) {
        // A good record first, then one whose owner points at itself.
        std::string d = reply(id, "a.example.net", 1, {a_rr(to_question, "192.0.2.1")});
        int const here = int(d.size());
        d += pointer(here) + u16(1) + u16(1) + u32(300) + u16(4) + make_raw4("192.0.2.2");
        d[7] = 2;
        return d;
    };
    auto truncated = [](int id) {
        std::string d = reply(id, "a.example.net", 1, {a_rr(to_question, "192.0.2.1")});
        return d.substr(0, d.size() - 2);
    };
    auto missing_records = [](int id) {
        std::string d = reply(id, "a.example.net", 1, {a_rr(to_question, "192.0.2.1")});
        d[7] = 3;
        return d;
    };
    auto forward_pointer = [](int id) {
        return reply(id, "a.example.net", 1, {a_rr(to_question, "192.0.2.1"), a_rr(pointer(0x3ff0), "192.0.2.2")});
    };
    struct {
        char const* title;
        std::function<std::string(int)> answer;
    } const cases[] = {
        {"alias loop", alias_loop},
        {"alias chain too long", long_chain},
        {"owner name pointing at itself", owner_loop},
        {"record cut short", truncated},
        {"fewer records than counted", missing_records},
        {"pointer out of range", forward_pointer},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        dns_services.reset();
        int const id = ask("a.example.net", dns::dns_a);
        // Taken, so that the question ends; nothing of it is cached but the
        // negative entry.
        EXPECT_TRUE(dns_services.process_answer(dns_message_make(c.answer(id)), id));
        EXPECT_EQ(cache_content(), (cache_map {{"A a.example.net", ""}})) << show(cache_content());
        EXPECT_EQ(ttl_of("A a.example.net"), 60);
    }

    // A chain of eight aliases is still followed.
    dns_services.reset();
    int const id = ask("a.example.net", dns::dns_a);
    std::vector<std::string> records;
    for (int i = 0; i < 8; i++)
        records.push_back(rr(i ? wire("n" + std::to_string(i) + ".example.net") : to_question, 5, 300,
            wire("n" + std::to_string(i + 1) + ".example.net")));
    records.push_back(a_rr(wire("n8.example.net"), "192.0.2.8"));
    EXPECT_TRUE(dns_services.process_answer(dns_message_make(reply(id, "a.example.net", 1, records)), id));
    str v;
    EXPECT_TRUE(dns_services.cache_lookup("a.example.net", dns::dns_a, v));
    EXPECT_EQ(dns_message_text(v), "192.0.2.8");
    EXPECT_EQ(dns_message_text(dns_services.resolve_alias("a.example.net")), "n8.example.net");
}

TEST_F(DnsAnswer, ErrorCodesAndForeignDatagrams)
{
    answer_case const cases[] = {
        {"name error", "pbx.example.net", dns::dns_aaaa, [](int id) { return reply(id, "pbx.example.net", 28, {}, 3); },
            true, {{"AAAA pbx.example.net", ""}}},
        {"refused", "pbx.example.net", dns::dns_srv, [](int id) { return reply(id, "pbx.example.net", 33, {}, 5); },
            true, {{"SRV pbx.example.net", ""}}},
        {"server failure", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")}, 2); }, false, {}},
        {"not implemented", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {}, 4); }, false, {}},
        {"a query, not an answer", "pbx.example.net", dns::dns_a,
            [](int id) { return dns_message_text(make_query("pbx.example.net", id, dns::dns_a)); }, false, {}},
        {"opcode 2", "pbx.example.net", dns::dns_a,
            [](int id) {
                std::string d = reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")});
                d[2] = char(0x91);
                return d;
            },
            false, {}},
        {"another name", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "www.example.net", 1, {a_rr(to_question, "192.0.2.1")}); }, false, {}},
        {"another type", "pbx.example.net", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 28, {a_rr(to_question, "192.0.2.1")}); }, false, {}},
        {"another class", "pbx.example.net", dns::dns_a,
            [](int id) {
                std::string d = reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")});
                d[12 + 17 + 3] = 3;
                return d;
            },
            false, {}},
        {"two questions", "pbx.example.net", dns::dns_a,
            [](int id) {
                std::string d = reply(id, "pbx.example.net", 1, {});
                d[5] = 2;
                return d + wire("pbx.example.net") + u16(1) + u16(1);
            },
            false, {}},
        {"no question", "pbx.example.net", dns::dns_a,
            [](int id) {
                return u16(id) + "\x81\x80" + u16(0) + u16(1) + u16(0) + u16(0) +
                    a_rr(wire("pbx.example.net"), "192.0.2.1");
            },
            false, {}},
        {"header only", "pbx.example.net", dns::dns_a, [](int id) { return u16(id) + "\x81\x80"; }, false, {}},
        {"an error code with a question in a pointer loop", "pbx.example.net", dns::dns_a,
            [](int id) {
                return u16(id) + "\x81\x83" + u16(1) + u16(0) + u16(0) + u16(0) + pointer(12) + u16(1) + u16(1);
            },
            false, {}},
    };
    check_answers(cases);

    // An answer to no question in flight is not looked at.
    dns_services.reset();
    int const id = ask("pbx.example.net", dns::dns_a);
    int const other = id == 0xffff ? 1 : id + 1;
    EXPECT_FALSE(
        dns_services.process_answer(dns_message_make(reply(other, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")})), other));
    EXPECT_TRUE(cache_content().empty());
}

TEST_F(DnsAnswer, LifetimeComesFromTheTtlWithAFloor)
{
    struct {
        char const* title;
        dns::dns_type type;
        std::function<std::string(int)> answer;
        char const* key;
        int seconds;
    } const cases[] = {
        {"TTL 5", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1", 5)}); },
            "A pbx.example.net", 60},
        {"TTL 0", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1", 0)}); },
            "A pbx.example.net", 60},
        {"TTL 2^31", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1", 0x80000000u)}); },
            "A pbx.example.net", 60},
        {"TTL 3600", dns::dns_a,
            [](int id) { return reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1", 3600)}); },
            "A pbx.example.net", 3600},
        {"SRV: the shortest", dns::dns_srv,
            [](int id) {
                return reply(id, "pbx.example.net", 33,
                    {rr(to_question, 33, 300, srv_data(1, 1, 5060, wire("a.example.net"))),
                        rr(to_question, 33, 120, srv_data(1, 1, 5060, wire("b.example.net"))),
                        rr(to_question, 33, 200, srv_data(1, 1, 5060, wire("c.example.net")))});
            },
            "SRV pbx.example.net", 120},
        {"NAPTR: the shortest", dns::dns_naptr,
            [](int id) {
                return reply(id, "pbx.example.net", 35,
                    {rr(to_question, 35, 900, naptr_data(1, 1, "S", "SIP+D2U", "", wire("a.example.net"))),
                        rr(to_question, 35, 600, naptr_data(1, 1, "S", "SIP+D2T", "", wire("b.example.net")))});
            },
            "NAPTR pbx.example.net", 600},
        {"negative", dns::dns_a, [](int id) { return reply(id, "pbx.example.net", 1, {}, 3); }, "A pbx.example.net",
            60},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        dns_services.reset();
        int const id = ask("pbx.example.net", c.type);
        ASSERT_TRUE(dns_services.process_answer(dns_message_make(c.answer(id)), id));
        EXPECT_EQ(ttl_of(c.key), c.seconds);
    }
}

TEST_F(DnsAnswer, KeysFoldCase)
{
    int const id = ask("Pbx.Example.NET", dns::dns_a);
    ASSERT_TRUE(
        dns_services.process_answer(dns_message_make(reply(id, "pbx.example.net", 1, {a_rr(to_question, "192.0.2.1")})), id));
    str v;
    EXPECT_TRUE(dns_services.cache_lookup("PBX.EXAMPLE.NET", dns::dns_a, v));
    EXPECT_EQ(dns_message_text(v), "192.0.2.1");
    EXPECT_TRUE(dns_services.cache_lookup("pbx.example.net", dns::dns_a, v));
    EXPECT_FALSE(dns_services.cache_lookup("pbx.example.net", dns::dns_aaaa, v));
    EXPECT_TRUE(v.empty());
}

TEST(DnsType, Texts)
{
    EXPECT_STREQ(get_type(dns::dns_a), "A");
    EXPECT_STREQ(get_type(dns::dns_srv), "SRV");
    EXPECT_STREQ(get_type(dns::dns_cname), "CNAME");
    EXPECT_STREQ(get_type(dns::dns_naptr), "NAPTR");
    EXPECT_STREQ(get_type(dns::dns_aaaa), "AAAA");
    EXPECT_STREQ(get_type(static_cast<dns::dns_type>(7)), "SRV");
    EXPECT_STREQ(get_type(static_cast<dns::dns_type>(-1)), "SRV");
}

} // namespace
