#pragma once
// The host's own network view: the local address towards a destination (from
// the administrator's explicit routes or the kernel's routing table, cached
// per destination), the hardware addresses of the local interfaces and of LAN
// neighbours, and the DNS servers and search domain. Addresses are compact
// (4 or 16 bytes). Any thread may call these; mutex_ip guards the state and is
// never held across a socket call.

#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"

// Whether the system uses IPv4 and IPv6; set by the start-up from the command
// line (IPv6 only when it can be bound) before the local routes are read.
extern bool system_ipv4;
extern bool system_ipv6;

namespace utils {

extern mutex& mutex_ip; // never destroyed: threads may use it while exit() runs

// Start-up, once the configuration is loaded and before the threads start:
// reads the explicit routes, the interfaces' hardware addresses and the DNS
// configuration. The DNS server list only grows.
void init_ip();
// Rebuilds the explicit routes from the setting ip_routing_list
// ("network/netmask/local" entries separated by blanks).
void init_explicit_routing();

// The local address towards dest, or empty when the host cannot route there
// (failures are not cached, so the next call asks again).
str get_ip_adr(str const& dest);
// The local address towards dest from the cache or the explicit routes, else
// fallback; never asks the kernel. An empty or all-zero dest gives fallback.
str get_ip_replacement(str const& dest, str const& fallback);

std::vector<str> get_dns_servers();
str get_default_domain();
// The local hardware addresses, 12 upper-case hex digits each, in byte order,
// separated by single blanks.
str get_mac_info();
// A neighbour's hardware address from the ARP table as 12 upper-case hex
// digits; empty when it is not there (always for IPv6).
str ip2mac(str const& adr);

void reset_ip_adr_cache();
// Read without the lock, for the memory report.
int ip_adr_cache_size();
// Spoofed sources must not grow the cache without end: a new destination
// that finds it this full empties it first. Legitimate entries are relearned
// at the price of one socket call each.
constexpr int ip_adr_cache_limit = 16384;

// Where "/proc/net/dev", "/proc/net/arp" and "/etc/resolv.conf" are read:
// the directory is put in front of those paths; empty (the default) reads
// the host's own files. Tests point it at fixture files.
void set_ip_files_root(str const& dir);
// Asks the hardware address of the named interface on an open IPv4 socket;
// true with 6 bytes in mac. Replaceable for tests, whose fixture interfaces
// do not exist on the host.
using hardware_address_query = bool (*)(int socket, char const* name, unsigned char* mac);
void set_hardware_address_query(hardware_address_query query);
// Forgets the routes, cache, hardware addresses and DNS servers and domain,
// so that init_ip starts again from nothing.
void reset_ip_state();

} // namespace utils
