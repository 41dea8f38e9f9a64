// The SIP listen ports and the local identity seen by a peer on each.

#include "sipserver/sbindings.h"

#include "foundation/utils_net.h"
#include "sipserver/sip.h"

std::map<str, udp> sip_udp_ports;

namespace {

bool unspecified(str const& adr)
{
    unsigned char const* p = adr.bytes();
    for (int i = 0, n = adr.length(); i < n; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

ip_port sip_identity(str const& interface, transport_type const& transport, str const& peer)
{
    ip_port r;
    bool const v6 = peer.length() == 16;
    if (!interface.empty() && transport.is_udp()) {
        auto const i = sip_udp_ports.find(interface);
        if (i != sip_udp_ports.end()) {
            r.adr = utils::get_ip_replacement(peer, i->second.get_binding());
            r.port = i->second.get_port();
        }
    } else if (!interface.empty() && transport.is_reliable()) {
        auto const c = sip_connections.find(interface);
        if (c != sip_connections.end()) {
            r = c->second.connection.get_local_adr();
            r.adr = utils::get_ip_replacement(peer, r.adr);
        }
    }
    // TCP and TLS without a connection: the port of the last listener of the
    // transport once the SIP listeners exist.
    if (r.port == 0 && transport.is_udp()) {
        for (auto const& [name, socket] : sip_udp_ports)
            if ((socket.get_binding().length() == 16) == v6) {
                r.port = socket.get_port();
                break;
            }
    }
    // A socket bound to the any address: the peer must see the address that
    // actually routes to it.
    if (r.adr.empty() || unspecified(r.adr))
        r.adr = utils::get_ip_adr(peer);
    return r;
}

str get_default_udp_binding(str const& peer)
{
    bool const v6 = peer.length() == 16;
    for (auto const& [name, socket] : sip_udp_ports)
        if ((socket.get_binding().length() == 16) == v6)
            return name;
    return str();
}
