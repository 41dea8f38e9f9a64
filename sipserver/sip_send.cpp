#include "sipserver/sip_send.h"

#include "foundation/trace.h"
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
