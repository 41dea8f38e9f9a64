#include "foundation/utils_net.h"

#include <atomic>
#include <cstring>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

// Stay false until start-up has copied (and probed) the command-line choices.
bool system_ipv4 = false;
bool system_ipv6 = false;

namespace utils {

namespace {
constinit never_destroyed<mutex> ip_lock {"mutex_ip"};
}
constinit mutex& mutex_ip = ip_lock.v;

namespace {

struct explicit_routing {
    str network; // already ANDed with the netmask
    str netmask;
    str local_adr;
};

std::vector<explicit_routing> explicit_routings;
std::map<str, str> ip_adr_cache;
// Mirrors the cache size so that the memory report can read it unlocked.
std::atomic<int> ip_adr_cache_count {0};
std::set<str> mac_adr;
std::vector<str> dns_server;
str dns_domain;

str files_root;

bool ioctl_hardware_address(int socket, char const* name, unsigned char* mac)
{
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(socket, SIOCGIFHWADDR, &request) < 0)
        return false;
    memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return true;
}

hardware_address_query hardware_address = ioctl_hardware_address;

// An unreadable file reads as empty.
str read_host_file(char const* path)
{
    str root;
    {
        mutex_lock hold(mutex_ip);
        root = files_root;
    }
    if (root.empty())
        return str::read_file(path, true);
    return str::read_file(root + path, true);
}

// Placeholder addresses that many hosts show at once do not identify this
// one.
bool is_valid_mac(str const& mac)
{
    int b0 = mac[0], b1 = mac[1], b2 = mac[2];
    if (b0 != 0)
        return true;
    return !((b1 == 0x00 && b2 == 0x00) || (b1 == 0x1A && b2 == 0x1B) || (b1 == 0x2A && b2 == 0x2B));
}

void add_dns_server_nolock(str const& adr)
{
    mutex_ip.must_own("add_dns_server");
    for (str const& s : dns_server)
        if (s == adr)
            return;
    dns_server.push_back(adr);
}

str route_nolock(str const& dest)
{
    for (explicit_routing const& r : explicit_routings)
        if (r.network.length() == dest.length() && dest.l_and(r.netmask) == r.network)
            return r.local_adr;
    return str();
}

void cache_store_nolock(str const& dest, str const& adr)
{
    if (int(ip_adr_cache.size()) >= ip_adr_cache_limit && ip_adr_cache.find(dest) == ip_adr_cache.end())
        ip_adr_cache.clear();
    ip_adr_cache[dest] = adr;
    ip_adr_cache_count.store(int(ip_adr_cache.size()), std::memory_order_relaxed);
}

// The source address the kernel picks for dest; a UDP connect sends nothing.
str ask_kernel(str const& dest)
{
    bool const v6 = dest.length() == 16;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return str();
    str result;
    if (v6) {
        sockaddr_in6 to;
        ip_to_sockaddr6(ip_port(dest, 5060), to);
        sockaddr_in6 me;
        socklen_t n = sizeof me;
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&me), &n) == 0 && me.sin6_family == AF_INET6)
            result = str(reinterpret_cast<unsigned char const*>(&me.sin6_addr), 16);
    } else {
        sockaddr_in to;
        ip_to_sockaddr(ip_port(dest.empty() ? c_0_0_0_0 : dest, 5060), to);
        sockaddr_in me;
        socklen_t n = sizeof me;
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&me), &n) == 0 && me.sin_family == AF_INET)
            result = str(reinterpret_cast<unsigned char const*>(&me.sin_addr), 4);
    }
    close(s);
    return result;
}

void scan_interfaces_nolock()
{
    str text = read_host_file("/proc/net/dev");
    while (!text.empty()) {
        str line = text.get_first_line();
        if (line.get_field(1, ':').empty())
            continue; // the two title lines
        str name = line.get_field(0, ':').strip(str::lws);
        if (name.empty())
            continue;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            log_msg(log_group::general, 1, str::sprintf("Unable to open device %s:", str::arg_str(name)));
            continue;
        }
        char c_name[IFNAMSIZ];
        int n = name.length() < IFNAMSIZ - 1 ? name.length() : IFNAMSIZ - 1;
        memcpy(c_name, name.bytes(), size_t(n));
        c_name[n] = 0;
        unsigned char mac[6];
        if (hardware_address(s, c_name, mac)) {
            str m(mac, 6);
            if ((mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) != 0 && is_valid_mac(m))
                mac_adr.insert(m);
        }
        close(s);
    }
}

void read_resolver_nolock()
{
    str const blanks(" \t");
    str text = read_host_file("/etc/resolv.conf");
    while (!text.empty()) {
        str line = text.get_first_line();
        str word = line.get_field(0, blanks);
        if (word == "nameserver") {
            str adr = line.get_field(1, blanks);
            if (!adr.empty() && !need_dns(adr))
                add_dns_server_nolock(compact_ip(adr));
        } else if (word == "search") {
            dns_domain = line.get_field(1, blanks);
        }
    }
    if (!dns_server.empty())
        return;
    if (system_ipv6) {
        add_dns_server_nolock(compact_ip("FEC0:0:0:FFFF::1"));
        add_dns_server_nolock(compact_ip("FEC0:0:0:FFFF::2"));
        add_dns_server_nolock(compact_ip("FEC0:0:0:FFFF::3"));
    }
    if (system_ipv4)
        add_dns_server_nolock(compact_ip("127.0.0.1"));
}

} // namespace

void init_explicit_routing()
{
    mutex_lock hold(mutex_ip);
    explicit_routings.clear();
    str list = log_read_setting("ip_routing_list");
    while (!list.empty()) {
        str entry = list.get_field(0, ' ');
        list = list.get_rest(1, ' ');
        str network = compact_ip(entry.get_field(0, '/'));
        str netmask = compact_ip(entry.get_field(1, '/'));
        str local = compact_ip(entry.get_field(2, '/'));
        if (local == c_0_0_0_0 || local == c_0000000000000000)
            continue;
        explicit_routings.push_back(explicit_routing {network.l_and(netmask), netmask, local});
    }
}

void init_ip()
{
    mutex_lock hold(mutex_ip);
    mac_adr.clear();
    init_explicit_routing();
    scan_interfaces_nolock();
    read_resolver_nolock();
}

str get_ip_adr(str const& dest)
{
    {
        mutex_lock hold(mutex_ip);
        auto i = ip_adr_cache.find(dest);
        if (i != ip_adr_cache.end())
            return i->second;
        str local = route_nolock(dest);
        if (!local.empty()) {
            cache_store_nolock(dest, local);
            return local;
        }
    }
    str local = ask_kernel(dest);
    if (!local.empty()) {
        mutex_lock hold(mutex_ip);
        cache_store_nolock(dest, local);
    }
    return local;
}

str get_ip_replacement(str const& dest, str const& fallback)
{
    if (dest.empty() || dest == c_0_0_0_0 || dest == c_0000000000000000)
        return fallback;
    mutex_lock hold(mutex_ip);
    auto i = ip_adr_cache.find(dest);
    if (i != ip_adr_cache.end())
        return i->second;
    str local = route_nolock(dest);
    if (local.empty())
        return fallback;
    cache_store_nolock(dest, local);
    return local;
}

std::vector<str> get_dns_servers()
{
    mutex_lock hold(mutex_ip);
    return dns_server;
}

str get_default_domain()
{
    mutex_lock hold(mutex_ip);
    return dns_domain;
}

str get_mac_info()
{
    mutex_lock hold(mutex_ip);
    str r;
    for (str const& m : mac_adr) {
        if (!r.empty())
            r += ' ';
        r += bin2hex(m, true);
    }
    return r;
}

str ip2mac(str const& adr)
{
    str const ip = readable_ip(adr, false);
    str text = read_host_file("/proc/net/arp");
    while (!text.empty()) {
        str line = text.get_first_line();
        if (line.get_field(0, ' ') != ip)
            continue;
        str hw = line.get_field(3, ' ');
        if (hw.length() != 17)
            continue;
        str r;
        unsigned char* p = r.writable(12);
        for (int i = 0; i < 6; i++) {
            p[2 * i] = static_cast<unsigned char>(hw[3 * i]);
            p[2 * i + 1] = static_cast<unsigned char>(hw[3 * i + 1]);
        }
        return r.toupper();
    }
    return str();
}

void reset_ip_adr_cache()
{
    mutex_lock hold(mutex_ip);
    ip_adr_cache.clear();
    ip_adr_cache_count.store(0, std::memory_order_relaxed);
}

int ip_adr_cache_size() { return ip_adr_cache_count.load(std::memory_order_relaxed); }

void set_ip_files_root(str const& dir)
{
    mutex_lock hold(mutex_ip);
    files_root = dir;
}

void set_hardware_address_query(hardware_address_query query)
{
    mutex_lock hold(mutex_ip);
    hardware_address = query ? query : ioctl_hardware_address;
}

void reset_ip_state()
{
    mutex_lock hold(mutex_ip);
    explicit_routings.clear();
    ip_adr_cache.clear();
    ip_adr_cache_count.store(0, std::memory_order_relaxed);
    mac_adr.clear();
    dns_server.clear();
    dns_domain.clear();
}

} // namespace utils
