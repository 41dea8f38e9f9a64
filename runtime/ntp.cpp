#include "runtime/ntp.h"

#include <atomic>
#include <cstring>
#include <sys/time.h>

#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "foundation/utils_net.h"
#include "runtime/process.h"
#include "runtime/udp.h"

udp ntp_server4;
udp ntp_server6;

namespace {

constexpr int ntp_packet_size = 48;
// Seconds from the NTP era (1900) to the Unix epoch (1970).
constexpr unsigned long long ntp_unix_offset = 2208988800ULL;
// 2^32 / 1000, truncated: 999 ms still fits the 32-bit fraction.
constexpr unsigned long long ntp_fraction_per_ms = 4294967ULL;

constexpr unsigned char ntp_mode_client = 3;
// No leap warning, version 3, mode 4 (server).
constexpr unsigned char ntp_reply_flags = 0x1C;
constexpr unsigned char ntp_stratum = 2;
// 2^-18 s, about 4 microseconds.
constexpr unsigned char ntp_precision = 0xEE;

void put32(unsigned char* p, unsigned long v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}

void ntp_start()
{
    str const setting = ctrl_read_registry(ctrl_settings::ip_ntp_port);
    if (!setting.is_number())
        return;
    int const port = setting.value();
    // The socket layer logs a port it cannot bind; that family stays silent.
    if (system_ipv4)
        ntp_server4.set_port(port, c_0_0_0_0, true);
    if (system_ipv6)
        ntp_server6.set_port(port, c_0000000000000000, true);
}

void ntp_server(str const& request, ip_port const& from)
{
    // Only well-formed client requests (at least the 48-byte header, mode 3)
    // are answered: a server or broadcast packet sent here, possibly spoofed,
    // must not start an exchange between two servers.
    if (request.length() < ntp_packet_size || (request.bytes()[0] & 0x07) != ntp_mode_client)
        return;

    unsigned char reply[ntp_packet_size] = {};
    reply[0] = ntp_reply_flags;
    reply[1] = ntp_stratum;
    reply[2] = 0; // poll
    reply[3] = ntp_precision;
    // Root delay, root dispersion and the reference timestamp stay 0.
    str const local = utils::get_ip_adr(from.adr);
    if (local.length() == 4)
        memcpy(reply + 12, local.bytes(), 4);
    else
        memcpy(reply + 12, "IPv6", 4);
    // The client's transmit timestamp goes back as the originate timestamp:
    // clients match the reply to their request by it and drop a reply that
    // carries 0 there.
    memcpy(reply + 24, request.bytes() + 40, 8);

    // One reading of the clock for both timestamps.
    atimestamp const now = atimestamp::now();
    unsigned long const seconds =
        static_cast<unsigned long>((static_cast<unsigned long long>(now.get_time()) + ntp_unix_offset) & 0xFFFFFFFFULL);
    unsigned long const fraction =
        static_cast<unsigned long>(static_cast<unsigned long long>(now.get_ms()) * ntp_fraction_per_ms);
    put32(reply + 32, seconds); // receive
    put32(reply + 36, fraction);
    put32(reply + 40, seconds); // transmit
    put32(reply + 44, fraction);

    udp& socket = from.adr.length() == 16 ? ntp_server6 : ntp_server4;
    socket.set_destination(from);
    socket.send_pdu(reply, ntp_packet_size, false);
}
