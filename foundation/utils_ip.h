#pragma once
// IP addresses. An address is held compact: a str of 4 bytes (IPv4) or 16
// bytes (IPv6), most significant byte first; `ip_port` pairs one with a port.
// No state and no lock: any thread may call these.

#include "foundation/str.h"
#include "foundation/transport_type.h"

struct ip_port {
    str adr;      // compact address; empty when unset
    int port = 0; // 0 when unset

    ip_port() = default;
    ip_port(str const& a, int p)
        : adr(a)
        , port(p)
    {
    }
    bool operator==(ip_port const& o) const { return port == o.port && adr.cmp(o.adr); }
    bool operator!=(ip_port const& o) const { return !(*this == o); }
    bool empty() const { return adr.empty() || port == 0; }
    void clear()
    {
        adr.clear();
        port = 0;
    }
};

struct sockaddr_in;
struct sockaddr_in6;
// The socket address of an IPv4 (no address: family left unset, the any
// address) or IPv6 address and port.
bool ip_to_sockaddr(ip_port const& a, sockaddr_in& s);
bool ip_to_sockaddr6(ip_port const& a, sockaddr_in6& s);

namespace utils {

// The compact form of an address text: dotted IPv4 (missing or non-numeric
// parts are 0, so a host name gives 0.0.0.0) or IPv6 in colon-hex, brackets
// allowed. Malformed IPv6 still gives 16 bytes.
str compact_ip(str const& text);
// Dotted decimal for 4 bytes, compressed lower-case IPv6 for 16 (in "[" "]"
// when brackets is set), "0.0.0.0" for any other length.
str readable_ip(str const& adr, bool brackets);
// "a.b.c.d:port" or "[v6]:port".
str readable_ip(ip_port const& a);
// "udp:a.b.c.d:port" or "udp:[v6]:port"; the transport word is empty for none.
str readable_ip(transport_type const& t, ip_port const& a);

// The text is a host name rather than an IPv4 or IPv6 literal.
bool need_dns(str const& host);
// The text is a dotted IPv4 address (blanks around the numbers allowed).
bool is_address(str const& text);

// 10/8, 172.16/12, 192.168/16, 169.254/16, 0.0.0.0 and 255.255.255.255.
bool is_private_address(int a, int b, int c, int d);
// Anything but 10/8, 172.16/12, 192.168/16, 0.0.0.0, 255.255.255.255 and
// exactly 127.0.0.1: not the negation of is_private_address.
bool is_public_address(int a, int b, int c, int d);
bool is_zeroconf_address(int a, int b, int c, int d);
// The same on the first four bytes of a compact address (0 beyond its end).
bool is_private_address(str const& adr);
bool is_public_address(str const& adr);

// The compact address matches an entry of a whitespace-separated access list:
// "net/len" prefixes (IPv4 or IPv6; each matches only its own family, except
// that an IPv4 "/0" matches every address), single addresses and "localhost"
// (127.0.0.1 only).
bool matches_netmask(str const& adr, str const& list);

}
