#include "foundation/utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "db/config.h"
#include "foundation/trace.h"
#include "runtime/process.h"
#include "test_support.h"
#include "test_text.h"

using test_text::text;

namespace {

str ip(char const* t) { return utils::compact_ip(t); }

std::string readable(str const& adr) { return text(utils::readable_ip(adr, false)); }

// Leaves nothing behind for the next test in the same process.
class UtilsNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings store installs its reader when it starts; the routes
        // read theirs through it.
        log_read_setting = [](char const* name) {
            return std::string(name) == "ip_routing_list" ? ctrl_read_registry(ctrl_settings::ip_routing_list) : str();
        };
    }
    void TearDown() override
    {
        utils::set_ip_files_root(str());
        utils::set_hardware_address_query(nullptr);
        ctrl_write_setting(ctrl_settings::ip_routing_list, str());
        utils::reset_ip_state();
    }

    static void set_routes(char const* list)
    {
        ctrl_write_setting(ctrl_settings::ip_routing_list, list);
        utils::init_explicit_routing();
    }
};

// Writes a fixture file below the scratch directory.
void put(test_support::scratch_dir const& d, char const* name, std::string const& content)
{
    str path = str((d.path + name).c_str());
    str::create_path(path);
    ASSERT_TRUE(str(content.data(), int(content.size())).write_file(path));
}

TEST_F(UtilsNet, explicit_routes)
{
    // The second entry's network is not a network address: it is masked on
    // reading. The third has no usable local address and makes no route.
    set_routes("10.0.0.0/255.0.0.0/192.168.1.5 172.16.9.9/255.255.0.0/10.9.9.9 "
               "192.168.0.0/255.255.0.0/0.0.0.0 10.1.0.0/255.255.0.0/172.31.0.1");
    str const fallback = ip("198.51.100.7");
    struct row {
        char const* dest;
        char const* expected; // readable
    } const rows[] = {
        {"10.1.2.3", "192.168.1.5"}, // first route that applies wins
        {"10.255.255.255", "192.168.1.5"},
        {"172.16.200.1", "10.9.9.9"},
        {"172.17.0.1", "198.51.100.7"},
        {"192.168.1.1", "198.51.100.7"},
        {"11.0.0.1", "198.51.100.7"},
        {"::ffff:10.1.2.3", "198.51.100.7"}, // an IPv4 route never applies to 16 bytes
        {"0a01:0203::", "198.51.100.7"},
        {"0.0.0.0", "198.51.100.7"},
        {"::", "198.51.100.7"},
    };
    for (row const& r : rows)
        EXPECT_EQ(readable(utils::get_ip_replacement(ip(r.dest), fallback)), r.expected) << r.dest;
    EXPECT_EQ(text(utils::get_ip_replacement(str(), fallback)), text(fallback));
    // Only route answers are cached.
    EXPECT_EQ(utils::ip_adr_cache_size(), 3);
}

TEST_F(UtilsNet, get_ip_adr_through_route_then_cache)
{
    set_routes("10.0.0.0/255.0.0.0/192.168.1.5");
    EXPECT_EQ(readable(utils::get_ip_adr(ip("10.1.2.3"))), "192.168.1.5");
    EXPECT_EQ(utils::ip_adr_cache_size(), 1);

    // With the route gone the cache still answers, for both functions.
    set_routes("");
    EXPECT_EQ(readable(utils::get_ip_adr(ip("10.1.2.3"))), "192.168.1.5");
    EXPECT_EQ(readable(utils::get_ip_replacement(ip("10.1.2.3"), ip("1.2.3.4"))), "192.168.1.5");
    EXPECT_EQ(utils::ip_adr_cache_size(), 1);

    utils::reset_ip_adr_cache();
    EXPECT_EQ(utils::ip_adr_cache_size(), 0);
    EXPECT_EQ(readable(utils::get_ip_replacement(ip("10.1.2.3"), ip("1.2.3.4"))), "1.2.3.4");
    // A cached answer hides the zero-address rule of the replacement.
    set_routes("0.0.0.0/0.0.0.0/192.168.1.5");
    EXPECT_EQ(readable(utils::get_ip_adr(ip("0.0.0.0"))), "192.168.1.5");
    EXPECT_EQ(readable(utils::get_ip_replacement(ip("0.0.0.0"), ip("1.2.3.4"))), "1.2.3.4");
}

TEST_F(UtilsNet, get_ip_adr_through_kernel)
{
    set_routes("");
    EXPECT_EQ(readable(utils::get_ip_adr(ip("127.0.0.1"))), "127.0.0.1");
    EXPECT_EQ(readable(utils::get_ip_adr(ip("127.8.9.10"))), "127.0.0.1");
    // An empty destination stands for 0.0.0.0, which Linux routes locally.
    EXPECT_EQ(readable(utils::get_ip_adr(str())), "127.0.0.1");
    EXPECT_EQ(utils::ip_adr_cache_size(), 3);
    // Learned from the kernel, seen by the replacement through the cache.
    EXPECT_EQ(readable(utils::get_ip_replacement(ip("127.0.0.1"), ip("1.2.3.4"))), "127.0.0.1");

    // The kernel refuses to connect to broadcast without SO_BROADCAST: no
    // address, and nothing cached.
    EXPECT_EQ(utils::get_ip_adr(ip("255.255.255.255")).length(), 0);
    EXPECT_EQ(utils::ip_adr_cache_size(), 3);
}

TEST_F(UtilsNet, get_ip_adr_through_kernel_ipv6)
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool const has_v6 = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    if (!has_v6)
        GTEST_SKIP() << "no IPv6 loopback on this host";
    EXPECT_EQ(readable(utils::get_ip_adr(ip("::1"))), "::1");
    EXPECT_EQ(utils::get_ip_adr(ip("::1")).length(), 16);
}

TEST_F(UtilsNet, cache_is_capped)
{
    set_routes("10.0.0.0/255.0.0.0/192.168.1.5");
    auto dest = [](int i) { return str(10, (i >> 16) & 255, (i >> 8) & 255, i & 255); };
    for (int i = 0; i < utils::ip_adr_cache_limit; i++)
        utils::get_ip_adr(dest(i));
    EXPECT_EQ(utils::ip_adr_cache_size(), utils::ip_adr_cache_limit);
    // A known destination does not count as new.
    EXPECT_EQ(readable(utils::get_ip_adr(dest(0))), "192.168.1.5");
    EXPECT_EQ(utils::ip_adr_cache_size(), utils::ip_adr_cache_limit);
    // One more empties it first; answers stay right.
    EXPECT_EQ(readable(utils::get_ip_adr(dest(utils::ip_adr_cache_limit))), "192.168.1.5");
    EXPECT_EQ(utils::ip_adr_cache_size(), 1);
    EXPECT_EQ(readable(utils::get_ip_replacement(dest(7), ip("1.2.3.4"))), "192.168.1.5");
    EXPECT_EQ(utils::ip_adr_cache_size(), 2);
}

// The fake hardware-address request: what each fixture interface answers.
struct fake_interface {
    char const* name;
    unsigned char mac[6];
};
fake_interface const fake_interfaces[] = {
    {"lo", {0, 0, 0, 0, 0, 0}},
    {"eth0", {0x02, 0xAB, 0xCD, 0xEF, 0x00, 0x11}},
    {"eth1", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
    {"vm0", {0x00, 0x00, 0x00, 0x12, 0x34, 0x56}},
    {"vm1", {0x00, 0x1A, 0x1B, 0x00, 0x00, 0x01}},
    {"vm2", {0x00, 0x2A, 0x2B, 0x00, 0x00, 0x02}},
    {"vrrp0", {0x00, 0x00, 0x5E, 0x00, 0x01, 0x01}},
    {"eth2", {0x00, 0x1A, 0x1C, 0x00, 0x00, 0x01}},
    {"again", {0x02, 0xAB, 0xCD, 0xEF, 0x00, 0x11}},
};
std::vector<std::string> asked;

bool fake_query(int, char const* name, unsigned char* mac)
{
    asked.push_back(name);
    for (fake_interface const& f : fake_interfaces)
        if (!strcmp(f.name, name)) {
            memcpy(mac, f.mac, 6);
            return true;
        }
    return false;
}

TEST_F(UtilsNet, interfaces_from_fixture)
{
    test_support::scratch_dir d("utils_net");
    ASSERT_TRUE(d.ok);
    put(d, "/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
        "    lo: 1234 12 0 0 0 0 0 0 1234 12\n"
        "  eth0: 99 1 0 0 0 0 0 0 99 1\n"
        "  eth1:99 1 0 0 0 0 0 0 99 1\n"
        "   vm0: 0 0 0 0 0 0 0 0 0 0\n"
        "   vm1: 0 0 0 0 0 0 0 0 0 0\n"
        "   vm2: 0 0 0 0 0 0 0 0 0 0\n"
        " vrrp0: 0 0 0 0 0 0 0 0 0 0\n"
        "  eth2: 0 0 0 0 0 0 0 0 0 0\n"
        "  gone: 0 0 0 0 0 0 0 0 0 0\n"
        " again: 0 0 0 0 0 0 0 0 0 0\n"
        "     : 0 0 0\n"
        "  down:\n");
    utils::set_ip_files_root(str(d.path.c_str()));
    utils::set_hardware_address_query(fake_query);
    asked.clear();
    utils::init_ip();
    EXPECT_EQ(asked,
        (std::vector<std::string> {"lo", "eth0", "eth1", "vm0", "vm1", "vm2", "vrrp0", "eth2", "gone", "again"}));
    EXPECT_EQ(text(utils::get_mac_info()), "00005E000101 001A1C000001 001A2B3C4D5E 02ABCDEF0011");

    // The scan starts again from nothing.
    put(d, "/proc/net/dev", "  eth1: 0 0\n");
    utils::init_ip();
    EXPECT_EQ(text(utils::get_mac_info()), "001A2B3C4D5E");
    put(d, "/proc/net/dev", "");
    utils::init_ip();
    EXPECT_EQ(text(utils::get_mac_info()), "");
}

TEST_F(UtilsNet, name_servers_from_fixture)
{
    test_support::scratch_dir d("utils_net");
    ASSERT_TRUE(d.ok);
    utils::set_ip_files_root(str(d.path.c_str()));
    utils::set_hardware_address_query(fake_query);
    bool const old_v4 = system_ipv4, old_v6 = system_ipv6;
    struct row {
        char const* resolv; // nullptr: no file
        bool v4, v6;
        std::vector<std::string> servers; // readable
        char const* domain;
    } const rows[] = {
        {"nameserver 192.168.1.1\nnameserver 8.8.8.8\nsearch example.com other.org\n", true, true,
            {"192.168.1.1", "8.8.8.8"}, "example.com"},
        {"nameserver 1.1.1.1\r\nnameserver 1.1.1.1\r\nnameserver 2001:db8::1\r\n", true, false,
            {"1.1.1.1", "2001:db8::1"}, ""},
        {"domain a.org\nsearch b.org\nsearch c.org d.org\nnameserver 10.0.0.53", true, false, {"10.0.0.53"}, "c.org"},
        {"nameserver\t10.0.0.54\n", true, false, {"10.0.0.54"}, ""},
        // Host names and comments give no server: the defaults step in.
        {"nameserver dns.example.com\n# nameserver 9.9.9.9\nnameserver\n", true, false, {"127.0.0.1"}, ""},
        {"nameserver dns.example.com\n", true, true,
            {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3", "127.0.0.1"}, ""},
        {"", false, true, {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"}, ""},
        {nullptr, true, false, {"127.0.0.1"}, ""},
        {nullptr, false, false, {}, ""},
    };
    for (row const& r : rows) {
        utils::reset_ip_state();
        str::remove_file(str((d.path + "/etc/resolv.conf").c_str()), true);
        if (r.resolv)
            put(d, "/etc/resolv.conf", r.resolv);
        system_ipv4 = r.v4;
        system_ipv6 = r.v6;
        utils::init_ip();
        std::vector<std::string> got;
        for (str const& s : utils::get_dns_servers())
            got.push_back(readable(s));
        std::vector<std::string> want;
        for (std::string const& s : r.servers)
            want.push_back(readable(ip(s.c_str())));
        EXPECT_EQ(got, want) << (r.resolv ? r.resolv : "<no file>");
        EXPECT_EQ(text(utils::get_default_domain()), r.domain) << (r.resolv ? r.resolv : "<no file>");
    }

    // The list only grows: a second start adds the new server behind the old.
    utils::reset_ip_state();
    put(d, "/etc/resolv.conf", "nameserver 192.0.2.1\n");
    utils::init_ip();
    put(d, "/etc/resolv.conf", "nameserver 192.0.2.2\nnameserver 192.0.2.1\n");
    utils::init_ip();
    std::vector<std::string> got;
    for (str const& s : utils::get_dns_servers())
        got.push_back(readable(s));
    EXPECT_EQ(got, (std::vector<std::string> {"192.0.2.1", "192.0.2.2"}));
    system_ipv4 = old_v4;
    system_ipv6 = old_v6;
}

TEST_F(UtilsNet, neighbours_from_fixture)
{
    test_support::scratch_dir d("utils_net");
    ASSERT_TRUE(d.ok);
    put(d, "/proc/net/arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.10     0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
        "192.168.1.11     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "192.168.1.12     0x1         0x2         0:1a:2b:3c:4d:5e      *        eth0\n"
        "192.168.1.12     0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth0\n"
        "192.168.1.100    0x1         0x2         11:22:33:44:55:66     *        eth0\n"
        "192.168.1.13     0x1         0x2\n");
    utils::set_ip_files_root(str(d.path.c_str()));
    struct row {
        char const* adr;
        char const* mac;
    } const rows[] = {
        {"192.168.1.10", "001A2B3C4D5E"},
        {"192.168.1.11", "000000000000"}, // incomplete entry
        {"192.168.1.12", "AABBCCDDEEFF"}, // a malformed word passes to the next line
        {"192.168.1.100", "112233445566"},
        {"192.168.1.1", ""}, // not a prefix match
        {"192.168.1.13", ""},
        {"10.0.0.1", ""},
        {"::1", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(text(utils::ip2mac(ip(r.adr))), r.mac) << r.adr;

    put(d, "/proc/net/arp", "");
    EXPECT_EQ(text(utils::ip2mac(ip("192.168.1.10"))), "");
}

} // namespace
