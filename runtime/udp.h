#pragma once
// The datagram socket handle. Copies share one descriptor through a
// reference-counted record; the last holder closes it. A socket is IPv6 when
// bound to a 16-byte address, IPv4 otherwise.

#include <netinet/in.h>

#include "foundation/str.h"
#include "foundation/utils_ip.h"

class udp {
public:
    struct socket_reference {
        int socket = -1;
        ip_port destination;
        int references = 1;
        int port = 0;
        str binding;
    };

    udp();
    udp(udp const& o);
    udp& operator=(udp const& o);
    ~udp();
    void release_reference();

    bool set_port(int port, str const& address, bool report);
    void close();
    bool open() const { return ref && ref->socket >= 0; }
    int get_socket() const { return ref ? ref->socket : -1; }
    int get_port() const;
    str get_binding() const { return ref ? ref->binding : str(); }
    bool set_destination(ip_port const& d);
    bool send_pdu(unsigned char const* data, int length, bool flag);
    bool send_pdu(str const& data, int length, bool flag);
    bool send_pdu(str const& data, bool flag);

    static bool conv(ip_port const& a, sockaddr_in& s);
    static bool conv6(ip_port const& a, sockaddr_in6& s);

private:
    socket_reference* ref;
};
