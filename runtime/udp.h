#pragma once
// The datagram socket handle. Copies share one descriptor through a
// reference-counted record; the last holder closes it. A socket is IPv6 when
// bound to a 16-byte address, IPv4 otherwise. Descriptors are non-blocking and
// every receive is one call, so one loop can serve many sockets.

#include <atomic>
#include <netinet/in.h>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "foundation/utils_ip.h"

class udp {
public:
    struct socket_reference {
        int socket = -1;
        ip_port destination;
        // The destination as the system takes it, made once by
        // set_destination: media sockets send to it for every packet.
        union {
            sockaddr_in v4;
            sockaddr_in6 v6;
        } destination_address {};
        socklen_t destination_length = 0;
        // Handles sharing the record. Atomic: handles of one socket are copied
        // and dropped on several threads; everything else in the record is
        // used by one thread at a time.
        std::atomic<int> references {1};
        int port = 0; // below 1: ask the system
        str binding;  // 16 bytes: an IPv6 socket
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
    // One non-blocking receive. `data` is empty when nothing was read.
    void get_pdu(str& data, ip_port& source, char* buffer, int size, bool flag);
    void get_pdu(str& data, ip_port& source, bool flag);
    // Arrival of the last datagram on an 8 kHz clock of the wall time.
    unsigned int get_timestamp(rtimestamp const&) const;
    void set_tos(str const& value);
    static int get_tos(str const& value);
    void add_membership(str const& group);

    // A socket of `type` (SOCK_DGRAM, SOCK_STREAM) for the family of the raw
    // address (16 bytes: IPv6, only IPv6 traffic on the any address; else
    // IPv4, the any address unless it has 4 bytes), bound to the port. -1
    // with `created` false when no socket could be made, with `created` true
    // when the bind failed (errno holds why).
    static int bind_socket(int type, int port, str const& address, bool& created);
    static bool conv(ip_port const& a, sockaddr_in& s);
    static bool conv6(ip_port const& a, sockaddr_in6& s);

private:
    socket_reference* ref;
};
