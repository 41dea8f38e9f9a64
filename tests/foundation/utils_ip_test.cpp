#include "foundation/utils.h"
#include "sipserver/transport_type.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_text.h"

using test_text::make;
using test_text::text;
using test_text::visible;

namespace {

std::string hex(str const& s)
{
    static char const d[] = "0123456789abcdef";
    std::string r;
    for (int i = 0; i < s.length(); ++i) {
        r += d[s[i] >> 4];
        r += d[s[i] & 15];
    }
    return r;
}

str bytes_of(std::string const& hex_text)
{
    std::string b;
    for (size_t i = 0; i + 1 < hex_text.size(); i += 2)
        b += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return make(b);
}

std::string const loopback6 = "00000000000000000000000000000001";

TEST(UtilsIpCompact, text_to_bytes)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        // IPv4: four fields, each value's low byte; missing or non-numeric is 0
        {"192.168.1.10", "c0a8010a"},
        {"10.1", "0a010000"},
        {"", "00000000"},
        {"example.com", "00000000"},
        {"1.2.3.4:5060", "01020304"},
        {"256.1.2.-1", "000102ff"},
        {" 1. 2.3.4", "01020304"},
        {"1..2.3.4", "01020304"},
        {".1.2.3.4", "01020304"},
        {"1.2.3.4.5", "01020304"},
        {"[1.2.3.4]", "01020304"},
        {"[]", "00000000"},
        {"4294967297.2.3.4", "01020304"},
        // IPv6 and every place of the "::"
        {"::1", loopback6},
        {"[::1]", loopback6},
        {"::", "00000000000000000000000000000000"},
        {"[::]", "00000000000000000000000000000000"},
        {"fe80::1", "fe800000000000000000000000000001"},
        {"FE80::A", "fe80000000000000000000000000000a"},
        {"1:2::3", "00010002000000000000000000000003"},
        {"1::", "00010000000000000000000000000000"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"2001:db8:0:0:1:0:0:1", "20010db8000000000001000000000001"},
        {"2001:db8::1:0:0:1", "20010db8000000000001000000000001"},
        {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
        {"1::3:4:5:6:7:8", "00010000000300040005000600070008"},
        {"::ffff:a00:1", "00000000000000000000ffff0a000001"},
        // a group of more than four digits keeps its last four
        {"12345::1", "23450000000000000000000000000001"},
        // malformed text still gives 16 bytes, from whatever digits there are:
        // no embedded IPv4, no zone, no port inside brackets
        {"::ffff:1.2.3.4", "000000000000000000000000ffff0304"},
        {"fe80::1%eth0", "fe80000000000000000000000000e000"},
        {"[::1]:5060", "00000000000000000000000000105060"},
        {"1:2:3:4:5:6:7:8:9", "00010002000300040005000600070008"},
        {"::::::::::::::::::::::::::::::", "00000000000000000000000000000000"},
        {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f", "00010002000300040005000600070008"},
        {"xyz::g", "00000000000000000000000000000000"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(hex(utils::compact_ip(make(r.in))), r.want) << "'" << r.in << "'";
}

TEST(UtilsIpReadable, bytes_to_text)
{
    struct row {
        std::string in;
        bool brackets;
        std::string want;
    };
    row const rows[] = {
        {"c0a8010a", false, "192.168.1.10"},
        {"c0a8010a", true, "192.168.1.10"},
        {"00000000", false, "0.0.0.0"},
        {"ffffffff", false, "255.255.255.255"},
        {loopback6, false, "::1"},
        {loopback6, true, "[::1]"},
        {"00000000000000000000000000000000", false, "::"},
        {"fe80000000000000000000000000000a", false, "fe80::a"},
        {"fe80000000000000000000000000000a", true, "[fe80::a]"},
        {"00010000000200030004000500060007", false, "1::2:3:4:5:6:7"},
        {"00010000000000020000000000030004", false, "1::2:0:0:3:4"},
        {"00010000000200000000000300040005", false, "1:0:2::3:4:5"},
        {"00010002000300040005000600070008", false, "1:2:3:4:5:6:7:8"},
        {"00010002000300040005000600070000", false, "1:2:3:4:5:6:7::"},
        {"00000002000300040005000600070008", false, "::2:3:4:5:6:7:8"},
        {"abcdef01000000000000000000000000", false, "abcd:ef01::"},
        {"20010db8000000000000000000000001", false, "2001:db8::1"},
        {"00ab0c0000000000000000000000f00d", false, "ab:c00::f00d"},
        {"00000000000000000000ffff0a000001", false, "::ffff:a00:1"},
        // any other length prints as the unset address
        {"", false, "0.0.0.0"},
        {"", true, "0.0.0.0"},
        {"010203", false, "0.0.0.0"},
        {"0102030405", false, "0.0.0.0"},
        {"000000000000000000000000000001", true, "0.0.0.0"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text(utils::readable_ip(bytes_of(r.in), r.brackets)), r.want) << r.in;
}

TEST(UtilsIpReadable, every_zero_pattern_round_trips)
{
    // Each of the 256 patterns of zero groups, once with small and once with
    // four-digit groups: the text names the same bytes, with and without
    // brackets.
    for (int mask = 0; mask < 256; ++mask) {
        for (unsigned base : {1u, 0xa000u}) {
            unsigned char b[16];
            for (int k = 0; k < 8; ++k) {
                unsigned v = (mask >> k) & 1 ? 0 : base + unsigned(k) * 0x111;
                b[2 * k] = static_cast<unsigned char>(v >> 8);
                b[2 * k + 1] = static_cast<unsigned char>(v);
            }
            str adr(b, 16);
            str plain = utils::readable_ip(adr, false);
            str bracketed = utils::readable_ip(adr, true);
            EXPECT_EQ(hex(utils::compact_ip(plain)), hex(adr)) << text(plain);
            EXPECT_EQ(hex(utils::compact_ip(bracketed)), hex(adr)) << text(bracketed);
            EXPECT_FALSE(utils::need_dns(plain)) << text(plain);
            EXPECT_LE(plain.length(), 39);
        }
    }
    for (std::string v4 : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.200.9"})
        EXPECT_EQ(text(utils::readable_ip(utils::compact_ip(make(v4)), false)), v4);
}

TEST(UtilsIpReadable, address_and_port)
{
    struct row {
        std::string adr;
        int port;
        int transport;
        std::string want_plain, want_transport;
    };
    row const rows[] = {
        {"01020304", 5060, 1, "1.2.3.4:5060", "udp:1.2.3.4:5060"},
        {loopback6, 5060, 2, "[::1]:5060", "tcp:[::1]:5060"},
        {"20010db8000000000000000000000001", 5061, 3, "[2001:db8::1]:5061", "tls:[2001:db8::1]:5061"},
        {"", 5060, 0, "0.0.0.0:5060", ":0.0.0.0:5060"},
        {"01020304", 0, 7, "1.2.3.4:0", ":1.2.3.4:0"},
        {loopback6, 65535, 0, "[::1]:65535", ":[::1]:65535"},
        {"0a000001", -1, 1, "10.0.0.1:-1", "udp:10.0.0.1:-1"},
    };
    for (auto const& r : rows) {
        ip_port a(bytes_of(r.adr), r.port);
        EXPECT_EQ(text(utils::readable_ip(a)), r.want_plain) << r.adr;
        EXPECT_EQ(text(utils::readable_ip(transport_type(r.transport), a)), r.want_transport) << r.adr;
    }
}

TEST(TransportType, serialize_and_via_host)
{
    struct trow {
        int value;
        std::string want;
    };
    trow const trows[] = {{1, "udp"}, {2, "tcp"}, {3, "tls"}, {0, ""}, {4, ""}, {-1, ""}};
    for (auto const& r : trows)
        EXPECT_EQ(text(transport_type(r.value).serialize()), r.want) << r.value;
    EXPECT_EQ(transport_type().value, 0);

    struct vrow {
        std::string in, want;
    };
    vrow const vrows[] = {
        {"1.2.3.4:5060", "1.2.3.4"},
        {" host.example :5060", "host.example"},
        {"[::1]:5060", "::1"},
        {"[ fe80::1 ]", "fe80::1"},
        {"  plain  ", "  plain  "},
        {"host", "host"},
        {"[::1", "["},
        {"a:[b]", "b"},
        {"]x:1", "]x"},
        {"", ""},
    };
    for (auto const& r : vrows)
        EXPECT_EQ(text(get_via_adr(make(r.in))), r.want) << "'" << r.in << "'";
}

TEST(UtilsIpLiteral, need_dns_and_is_address)
{
    struct row {
        std::string in;
        bool need_dns, is_address;
    };
    row const rows[] = {
        {"1.2.3.4", false, true},
        {"1.2.3.4.5", true, false},
        {"1.2.3", true, false},
        {"fe80::1", false, false},
        {"::1", false, false},
        {"DEAD:beef::", false, false},
        {"abc", true, false},
        {"[fe80::1]", false, false},
        {"[anything]", false, false},
        {"1.2.3.256", true, false},
        {"1.2.3.-1", true, false},
        {" 1.2.3.4", false, true},
        {"1.2.3.4 ", false, true},
        {"example.com", true, false},
        {"1.2.3.4:5060", true, false},
        {"1:2", true, false},
        {"", true, false},
        {"[]", true, false},
        {"1..2.3.4", false, true},
        {"1.2.3.4.", false, true},
        {"1.2.3.4\r\n", true, true},
        {"1.2.3.4\r\n.5", true, false},
        // a number that wraps around 32 bits is still out of range
        {"4294967296.1.2.3", true, false},
        {"1.2.3.99999999999999999999", true, false},
        {"001.002.003.004", false, true},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(utils::need_dns(make(r.in)), r.need_dns) << "need_dns '" << test_text::visible(r.in) << "'";
        EXPECT_EQ(utils::is_address(make(r.in)), r.is_address) << "is_address '" << test_text::visible(r.in) << "'";
    }
}

TEST(UtilsIpClass, ipv4_classes)
{
    struct row {
        int a, b, c, d;
        bool is_private, is_public, zeroconf;
    };
    row const rows[] = {
        {10, 0, 0, 1, true, false, false},
        {10, 255, 255, 255, true, false, false},
        {11, 0, 0, 1, false, true, false},
        {192, 168, 1, 1, true, false, false},
        {192, 169, 1, 1, false, true, false},
        {172, 16, 0, 1, true, false, false},
        {172, 31, 255, 255, true, false, false},
        {172, 15, 0, 1, false, true, false},
        {172, 32, 0, 1, false, true, false},
        {169, 254, 1, 1, true, true, true},
        {169, 253, 1, 1, false, true, false},
        {0, 0, 0, 0, true, false, false},
        {0, 0, 0, 1, false, true, false},
        {255, 255, 255, 255, true, false, false},
        {255, 255, 255, 254, false, true, false},
        {127, 0, 0, 1, false, false, false},
        {127, 0, 0, 2, false, true, false},
        {8, 8, 8, 8, false, true, false},
    };
    for (auto const& r : rows) {
        std::string name =
            std::to_string(r.a) + "." + std::to_string(r.b) + "." + std::to_string(r.c) + "." + std::to_string(r.d);
        EXPECT_EQ(utils::is_private_address(r.a, r.b, r.c, r.d), r.is_private) << name;
        EXPECT_EQ(utils::is_public_address(r.a, r.b, r.c, r.d), r.is_public) << name;
        EXPECT_EQ(utils::is_zeroconf_address(r.a, r.b, r.c, r.d), r.zeroconf) << name;
        str adr = utils::compact_ip(make(name));
        EXPECT_EQ(utils::is_private_address(adr), r.is_private) << name;
        EXPECT_EQ(utils::is_public_address(adr), r.is_public) << name;
    }
    // The compact forms read the first four bytes, 0 past the end.
    EXPECT_TRUE(utils::is_private_address(str()));
    EXPECT_FALSE(utils::is_public_address(str()));
    EXPECT_TRUE(utils::is_private_address(bytes_of("0a00000100000000000000000000beef")));
}

TEST(UtilsIpNetmask, access_lists)
{
    struct row {
        std::string adr, list;
        bool want;
    };
    row const rows[] = {
        {"10.200.1.1", "10.0.0.0/8", true},
        {"11.0.0.1", "10.0.0.0/8", false},
        {"192.168.5.6", "192.168.0.0/16 10.0.0.1 localhost", true},
        {"10.0.0.1", "192.168.0.0/16 10.0.0.1 localhost", true},
        {"127.0.0.1", "192.168.0.0/16 10.0.0.1 localhost", true},
        {"10.0.0.2", "192.168.0.0/16 10.0.0.1 localhost", false},
        {"127.0.0.2", "192.168.0.0/16 10.0.0.1 localhost", false},
        {"127.0.0.1", "LocalHost", true},
        {"::1", "localhost", false},
        {"172.20.1.1", "172.16.0.0/12", true},
        {"172.32.0.1", "172.16.0.0/12", false},
        {"192.168.1.129", "192.168.1.128/25", true},
        {"192.168.1.127", "192.168.1.128/25", false},
        {"1.2.3.4", "1.2.3.4/32", true},
        {"1.2.3.5", "1.2.3.4/32", false},
        {"1.2.3.5", "1.2.3.4/31", true},
        {"1.2.3.6", "1.2.3.4/31", false},
        {"10.1.1.1", "1.1.1.1\t10.0.0.0/8\r\n2.2.2.2", true},
        {"2.2.2.2", "1.1.1.1\t10.0.0.0/8\r\n2.2.2.2", true},
        {"3.3.3.3", "1.1.1.1\t10.0.0.0/8\r\n2.2.2.2", false},
        // no usable prefix length: the whole entry is one address
        {"10.0.0.0", "10.0.0.0/33", true},
        {"10.0.0.5", "10.0.0.0/33", false},
        {"10.0.0.0", "10.0.0.0/-1", true},
        {"10.0.0.5", "10.0.0.0/-1", false},
        {"10.0.0.0", "10.0.0.0/", true},
        {"5.5.5.5", "10.0.0.0/abc", false},
        {"5.5.5.5", "10.0.0.0/+0", false},
        {"5.5.5.5", "10.0.0.0/4294967296", false},
        {"5.5.5.5", "10.0.0.0/0x", false},
        // "/0" of IPv4 admits every address, IPv6 included
        {"1.2.3.4", "0.0.0.0/0", true},
        {"::1", "0.0.0.0/0", true},
        {"fe80::1", "0.0.0.0/0", true},
        // otherwise a prefix admits only its own family: an IPv6 address never
        // matches an IPv4 prefix by its first four bytes
        {"a00:1::", "10.0.0.0/8", false},
        {"::ffff:a00:1", "10.0.0.0/8", false},
        {"fe80::1", "fe80::/10", true},
        {"febf::1", "fe80::/10", true},
        {"fec0::1", "fe80::/10", false},
        {"254.128.0.1", "fe80::/10", false},
        {"2001:db8::5", "[2001:db8::]/32", true},
        {"2001:db9::5", "[2001:db8::]/32", false},
        {"2001:db8::1", "2001:db8::1/128", true},
        {"2001:db8::2", "2001:db8::1/128", false},
        {"2001:db8::2", "2001:db8::1/127", false},
        {"2001:db8::3", "2001:db8::2/127", true},
        {"::1", "::/0", true},
        {"1.2.3.4", "::/0", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::2", "2001:db8::1", false},
        {"1.2.3.4", "", false},
        {"1.2.3.4", " \t\r\n ", false},
        {"0.0.0.0", "example.com", true},
    };
    for (auto const& r : rows)
        EXPECT_EQ(utils::matches_netmask(utils::compact_ip(make(r.adr)), make(r.list)), r.want)
            << r.adr << " in '" << test_text::visible(r.list) << "'";

    // An unset address belongs to no family.
    EXPECT_TRUE(utils::matches_netmask(str(), make("0.0.0.0/0")));
    EXPECT_FALSE(utils::matches_netmask(str(), make("0.0.0.0/8")));
    EXPECT_FALSE(utils::matches_netmask(str(), make("0.0.0.0")));
}

TEST(UtilsIpPort, value_semantics)
{
    str const v4 = utils::compact_ip(make("1.2.3.4"));
    str const v6 = bytes_of("01020304000000000000000000000000");
    struct row {
        ip_port a;
        bool empty;
    };
    row const rows[] = {
        {ip_port(), true},
        {ip_port(v4, 0), true},
        {ip_port(str(), 5060), true},
        {ip_port(v4, 5060), false},
        {ip_port(v6, 1), false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(r.a.empty(), r.empty) << text(utils::readable_ip(r.a));

    struct eq_row {
        ip_port a, b;
        bool equal;
    };
    eq_row const eq_rows[] = {
        {ip_port(v4, 5060), ip_port(utils::compact_ip(make("1.2.3.4")), 5060), true},
        {ip_port(v4, 5060), ip_port(v4, 5061), false},
        {ip_port(v4, 5060), ip_port(utils::compact_ip(make("1.2.3.5")), 5060), false},
        {ip_port(v4, 5060), ip_port(v6, 5060), false},
        {ip_port(), ip_port(str(), 0), true},
        {ip_port(), ip_port(str(), 5060), false},
    };
    for (auto const& r : eq_rows) {
        EXPECT_EQ(r.a == r.b, r.equal) << text(utils::readable_ip(r.a)) << " " << text(utils::readable_ip(r.b));
        EXPECT_EQ(r.a != r.b, !r.equal);
    }

    ip_port a(v6, 5060);
    ip_port b(a);
    ip_port c;
    c = a;
    EXPECT_TRUE(b == a);
    EXPECT_TRUE(c == a);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(a == ip_port());
    EXPECT_EQ(a.port, 0);
    EXPECT_TRUE(a.adr.empty());
    EXPECT_FALSE(b == a); // the copies keep their own value
    EXPECT_EQ(text(utils::readable_ip(b)), "[102:304::]:5060");
}

TEST(UtilsIpMalformed, random_text_keeps_the_invariants)
{
    // Fixed seed: a failure names the input and reproduces.
    std::mt19937 gen(20240611);
    std::string const alphabet = "0123456789abcdefABCDEF:.[]/% -+\tx\r\n";
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        int len = int(gen() % 48);
        for (int i = 0; i < len; ++i)
            in += alphabet[gen() % alphabet.size()];
        str adr = utils::compact_ip(make(in));
        ASSERT_TRUE(adr.length() == 4 || adr.length() == 16) << visible(in);
        // The text of any compact address reads back as the same bytes.
        str back = utils::readable_ip(adr, round & 1);
        EXPECT_EQ(hex(utils::compact_ip(back)), hex(adr)) << visible(in) << " -> " << text(back);
        if (utils::is_address(make(in))) {
            EXPECT_EQ(adr.length(), 4) << visible(in);
        }
        utils::need_dns(make(in));
        utils::matches_netmask(adr, make(in));
        utils::matches_netmask(adr, make(in + " " + in));
    }
}

}
