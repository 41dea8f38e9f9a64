#pragma once
// What the leg tests share: a clean slot table, the sending captured where
// the SIP server would put it on the wire, the settings a leg reads, and
// request texts.

#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "db/config.h"
#include "runtime/process.h"
#include "tests/support/bus_peer.h"

namespace leg_test {

inline std::vector<sip_message>& sent()
{
    static std::vector<sip_message> v;
    return v;
}

inline std::string s(str const& v) { return test_support::to_std(v); }

// As if both halves had read every message posted so far: every freed slot
// is settled (call control has seen its leg end).
inline void bus_read()
{
    ctrl_messages_handled.store(ctrl_messages_posted.load());
    srv_messages_handled.store(srv_messages_posted.load());
}

// Every slot free and settled, the cursor at 0, sending captured, the media sockets on
// loopback, the codec registry up.
inline void reset_table()
{
    for (int i = 0; i < call_port_count; i++)
        if (!call_ports[i].empty())
            call_ports[i].clear();
    call_port_map.clear();
    next_slot = 0;
    bus_read();
    sent().clear();
    leg_services = call_port_services {};
    leg_services.send_packet = [](sip_message& m) { sent().push_back(m); };
    system_ipv4 = true;
    system_ipv6 = false;
    alloc_port_begin = alloc_port_end = 0;
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::port_begin, str("49152"));
    ctrl_write_setting(ctrl_settings::port_end, str("64512"));
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8 9 18 2 3"));
    ctrl_write_setting(ctrl_settings::timeout_connected, str("120"));
    ctrl_write_setting(ctrl_settings::timeout_hold, str("300"));
    ctrl_write_setting(ctrl_settings::packet_size, str("20"));
    ctrl_write_setting(ctrl_settings::symmetrical_rtp, str("true"));
    ctrl_write_setting(ctrl_settings::tos_rtp, str("ef"));
    ctrl_write_setting(ctrl_settings::support_update, str("false"));
    init_codecs();
    refresh_local_codec_maping();
    install_call_port_bus_services();
}

// Drops what earlier steps posted to the call-control half.
inline void drain_bus()
{
    str envelope;
    while (ctrl_queue_pop(envelope)) { }
    bus_read();
}

// A media source on 127.0.0.1 at the port.
inline media_address loopback(int port)
{
    media_address m;
    m.adr[0] = 127;
    m.adr[3] = 1;
    m.length = 4;
    m.port = port;
    return m;
}

// An RTP packet of the payload type with a payload of 0xFF bytes.
inline std::vector<unsigned char> rtp_packet(
    int seq, unsigned ts = 0, unsigned ssrc = 0x01020304, int pt = 0, int length = 160)
{
    std::vector<unsigned char> p = {0x80, uint8_t(pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
        uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
        uint8_t(ssrc)};
    p.resize(12 + size_t(length), 0xFF);
    return p;
}

// The local address and port a socket is bound to.
inline bool bound_address(int fd, std::string& address, int& port)
{
    sockaddr_in a {};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET)
        return false;
    unsigned char const* b = reinterpret_cast<unsigned char const*>(&a.sin_addr);
    address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "."
        + std::to_string(b[3]);
    port = ntohs(a.sin_port);
    return true;
}

} // namespace leg_test
