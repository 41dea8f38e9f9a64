#include "sipserver/sip_send.h"

#include <atomic>

#include "foundation/parse.h"
#include "foundation/trace.h"
#include "sip/sip_message.h"
#include "sipserver/sip.h"
#include "foundation/utils_ip.h"
#include "sipserver/pbxsrv.h"

bool dns_send_proc(str const& server, str const& datagram, int port)
{
    udp& socket = server.length() == 16 ? dns_port6 : dns_port4;
    // The destination lives in the socket's shared record; only the resolver
    // sends here, under its lock.
    bool const sent =
        socket.open() && socket.set_destination(ip_port(server, port)) && socket.send_pdu(datagram, false);
    if (!sent && log_check_condition(1, 5))
        log_add_message(
            1, 5, str::sprintf("DNS: Cannot send to %s", str::arg_str(utils::readable_ip(ip_port(server, port)))));
    return sent;
}

namespace {

// The first c at or after `from`; -1 when none.
int index_of(str const& s, char c, int from = 0)
{
    for (int i = from < 0 ? 0 : from; i < s.length(); i++)
        if (s[i] == c)
            return i;
    return -1;
}

} // namespace

str get_via_parameter(str const& via, str const& name)
{
    int const semi = index_of(via, ';');
    if (semi < 0)
        return str();
    return get_list_element(via.substr(semi + 1), name, ';');
}

namespace {

str const c_received("received");
str const c_rport("rport");

// Where the answer to a request with this top Via goes: the address that
// received names, else the sent-by host; the port that rport names, else the
// sent-by port, else 5060.
bool via_destination(str const& via, ip_port& destination)
{
    // Past "SIP/2.0/transport" and its blanks: the sent-by.
    int i = 0;
    int const n = via.length();
    for (int slashes = 0; i < n && slashes < 2; i++)
        if (via[i] == '/')
            slashes++;
    while (i < n && (via[i] == ' ' || via[i] == '\t'))
        i++;
    while (i < n && via[i] != ' ' && via[i] != '\t' && via[i] != ';')
        i++;
    int semi = i;
    while (semi < n && via[semi] != ';')
        semi++;
    str const sent_by = via.substr(i, semi - i).strip(str::lws);
    str host = get_via_parameter(via, c_received);
    if (host.empty())
        host = get_via_adr(sent_by);
    if (host.empty() || utils::need_dns(host))
        return false;
    int port = get_via_parameter(via, c_rport).value();
    if (port <= 0) {
        // A port follows the last ":" of a bracketed IPv6 reference or the
        // only ":" of anything else.
        int const close = index_of(sent_by, ']');
        int const colon = index_of(sent_by, ':', close < 0 ? 0 : close);
        bool const has_port = colon >= 0 && (close >= 0 || index_of(sent_by, ':', colon + 1) < 0);
        port = has_port ? sent_by.substr(colon + 1).value() : 0;
    }
    if (port <= 0 || port > 65535)
        port = 5060;
    destination = ip_port(utils::compact_ip(host), port);
    return true;
}

} // namespace

void send_packet(sip_message& message)
{
    if (message.is_request) {
        static std::atomic<bool> said {false};
        log_not_built(said, "send_packet: requests wait for the transaction layer, which is not built yet");
        return;
    }
    ip_port destination;
    if (message.via.empty() || !via_destination(message.via.front(), destination)) {
        if (log_check_condition(1, 5))
            log_add_message(1, 5,
                str::sprintf("Response %d for %s has no usable Via", str::arg_int(message.status_code),
                    str::arg_str(message.call_id)));
        return;
    }
    transport_type transport = message.transport;
    if (!transport.valid()) {
        str const& via = message.via.front();
        int const slash = index_of(via, '/', index_of(via, '/') + 1);
        transport = transport_type(via.substr(slash + 1).get_field(0, ' ').get_field(0, ';').strip(str::lws));
    }
    send_on_interface(
        message.interface, destination, message.serialize(destination.adr, transport), transport);
}
