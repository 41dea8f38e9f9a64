#pragma once
// A tunnel frame: one SIP message of any transport with the address and port
// of the endpoint it comes from or goes to, carried inside a SIP stream
// connection, so that a relay can pass the traffic of many endpoints over one
// connection. Layout: "TUNN", the total length (4 bytes, header included),
// then elements of 1 byte type, 3 bytes length and the value: 1 the SIP
// message, 2 the raw address, 3 the port, 4 the transport (1 udp, 2 tcp,
// 3 tls). Numbers are unsigned big-endian.
//
// Parsing takes the frame apart and nothing more: the address, port and
// transport are what the sender claims. Whoever receives frames must accept
// them only from a configured relay peer, check the inner address against the
// black list, and never take the claimed transport as stronger than the
// connection the frame came on.

#include "foundation/str.h"
#include "foundation/utils_ip.h"

class tunnel_packet {
public:
    enum port_type : int { port_none = 0, port_udp = 1, port_tcp = 2, port_tls = 3 };

    static str const magic; // "TUNN"

    tunnel_packet() = default;
    explicit tunnel_packet(str const& bytes) { parse(bytes); }

    // Reads the frame at the start of the bytes; an incomplete frame or one
    // without the magic leaves the packet empty. Bytes after the frame's total
    // length are not read, and no value reaches past it. An address that is
    // not 4 or 16 bytes, a port above 65,535 and a transport that is not one
    // byte of 1 to 3 are skipped like unknown elements.
    void parse(str const& bytes);
    void clear();
    // An empty result when the payload does not fit the 3-byte length.
    str serialize() const;

    str const& get_payload() const { return payload; }
    void set_payload(str const& p) { payload = p; }
    ip_port const& get_adr() const { return adr; }
    void set_adr(ip_port const& a) { adr = a; }
    port_type const& get_transport() const { return transport; }
    void set_transport(port_type const& t) { transport = t; }

    static bool is_tunnel(str const& bytes);
    // The total length from the header; 0 until the 8-byte header is there.
    // A length beyond the int range reads as the largest int, which no
    // connection ever buffers.
    static int get_length(str const& bytes);
    static bool is_complete(str const& bytes);

private:
    str payload;
    ip_port adr;
    port_type transport = port_none;
};

// Appends type, size and value. A value has at most 16,777,215 bytes on the
// wire: a longer one is cut there, so the size stays true.
void add_tlv(str& out, int type, str const& value);
