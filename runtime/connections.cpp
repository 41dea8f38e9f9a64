#include "runtime/connections.h"

#include <atomic>

#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "runtime/stun.h"
#include "runtime/tcp.h"

int sip_connection::objects = 0;

namespace {

constexpr int stun_header = 20;

bool connections_is_blank(unsigned char c) { return c == ' ' || c == '\r' || c == '\n'; }

} // namespace

sip_connection::sip_connection(tcp::connection const& c, bool a)
    : connection(c)
    , accepted(a)
{
    objects++;
}

sip_connection::sip_connection(sip_connection const& o)
    : interface_name(o.interface_name)
    , input(o.input)
    , use_tls(o.use_tls)
    , engine(o.engine)
    , connection(o.connection)
    , accepted(o.accepted)
    , idle_timeout(o.idle_timeout)
    , registration_keys(o.registration_keys)
    , last_activity(o.last_activity)
    , keep_alive_mode(o.keep_alive_mode)
    , named_peer(o.named_peer)
    , account(o.account)
    , admitted(o.admitted)
    , heard_request(o.heard_request)
    , giving_way(o.giving_way)
    , scan(o.scan)
{
    objects++;
}

sip_connection& sip_connection::operator=(sip_connection const& o)
{
    interface_name = o.interface_name;
    input = o.input;
    use_tls = o.use_tls;
    engine = o.engine;
    connection = o.connection;
    accepted = o.accepted;
    idle_timeout = o.idle_timeout;
    registration_keys = o.registration_keys;
    last_activity = o.last_activity;
    keep_alive_mode = o.keep_alive_mode;
    named_peer = o.named_peer;
    account = o.account;
    admitted = o.admitted;
    heard_request = o.heard_request;
    giving_way = o.giving_way;
    scan = o.scan;
    return *this;
}

sip_connection::~sip_connection() { objects--; }

bool sip_connection::on_input(str const& data)
{
    // An empty buffer shares the received block instead of copying it.
    if (input.empty())
        input = data;
    else
        input += data;

    // Drops the first n bytes; what is left stays a view of the same block.
    auto consume = [this](int n) {
        input = input.substr(n);
        scan.consumed();
    };

    while (!input.empty()) {
        unsigned char const* p = input.bytes();
        int const n = input.length();

        // Blank-line keep-alives; outbound clients expect their run back.
        int blanks = 0;
        while (blanks < n && connections_is_blank(p[blanks]))
            blanks++;
        if (blanks > 0) {
            str run = input.view(0, blanks);
            consume(blanks);
            last_activity = rtimestamp::now_quick();
            if (keep_alive_mode == 1)
                send(run);
            continue;
        }

        // STUN: no SIP message begins with byte 0 or 1, so a partial one
        // waits instead of being searched for an empty line.
        if (n >= 2 && p[0] <= 1 && p[1] != 0) {
            if (n < stun_header)
                return true;
            int const size = stun_header + (p[2] << 8 | p[3]);
            if (size > max_input)
                return false;
            if (n < size)
                return true;
            str message = input.view(0, size);
            consume(size);
            last_activity = rtimestamp::now_quick();
            on_stun(message);
            continue;
        }

        if (tunnel_packet::is_tunnel(input)) {
            int const size = tunnel_packet::get_length(input); // 0 until the header is there
            // A frame shorter than its own header can never be cut.
            if ((n >= 8 && size < 8) || size > max_input)
                return false;
            if (!tunnel_packet::is_complete(input))
                return true;
            tunnel_packet frame(input);
            consume(size);
            last_activity = rtimestamp::now_quick();
            heard_request = true;
            if (process_tunnel(interface_name, frame, connection.get_remote_adr(), use_tls))
                named_peer = true;
            continue;
        }

        // A message arriving in small pieces: only the new bytes are looked at.
        utils::packet_state state;
        str message = scan.first_packet(input, state, max_input);
        if (state == utils::packet_state::broken) {
            // The stream cannot be cut any further; a whole header whose
            // lengths cannot be read or disagree is shown to the parser
            // first, which answers it, and the connection closes after.
            str const header = utils::get_header(input);
            if (!header.empty() && stream_process_pdu)
                stream_process_pdu(interface_name, header, connection.get_remote_adr(), use_tls ? c_tls : c_tcp);
            return false;
        }
        if (state == utils::packet_state::incomplete)
            return true;
        consume(utils::get_leading_whitespace(input) + message.length());
        if (stream_process_pdu)
            stream_process_pdu(interface_name, message, connection.get_remote_adr(), use_tls ? c_tls : c_tcp);
        last_activity = rtimestamp::now_quick();
        heard_request = true;
    }
    return true;
}

void sip_connection::send(str const& data)
{
    if (use_tls) {
        str const records = engine.filter_output(data);
        if (!records.empty())
            send_raw(records);
        return;
    }
    send_raw(data);
}

bool sip_connection::send_raw(str const& data) { return connection.send_pdu(data); }

void sip_connection::append_raw(str const& data) { connection.append_pdu(data); }

void sip_connection::on_stun(str const& message)
{
    stun_packet request(message);
    if (request.type != 1) {
        log_msg(log_group::sip, 8, str::sprintf("STUN: Type %d not handled", str::arg_int(request.type)));
        return;
    }
    // The same answer the UDP ports give: where the request came from.
    ip_port const peer = connection.get_remote_adr();
    stun_packet answer(0x0101, request.transaction_id);
    answer.mapped_address = stun_packet::get_adr(peer.adr.length() == 16 ? 2 : 1, peer.adr, peer.port);
    send(answer.serialize());
}

bool is_tunnel_peer(str const& address)
{
    if (address.length() != 4 && address.length() != 16)
        return false;
    str const peers = ctrl_read_registry(ctrl_settings::tunnel_peers);
    return !peers.empty() && utils::matches_netmask(address, peers);
}

bool process_tunnel(str const& name, tunnel_packet const& frame, ip_port const& peer, bool outer_tls)
{
    // A frame names any source and transport it likes: only a relay the
    // administrator named may speak for other endpoints.
    if (!is_tunnel_peer(peer.adr)) {
        log_msg(log_group::sip, 4,
            str::sprintf("Tunnel frame from %s ignored: not a tunnel peer", str::arg_str(utils::readable_ip(peer))));
        return false;
    }
    str transport;
    switch (frame.get_transport()) {
    case tunnel_packet::port_udp:
        transport = c_udp;
        break;
    case tunnel_packet::port_tcp:
        transport = c_tcp;
        break;
    case tunnel_packet::port_tls:
        // What the relay claims cannot be stronger than what it sent it on.
        transport = outer_tls ? c_tls : c_tcp;
        break;
    default:
        log_msg(log_group::general, 1, str("Unhandled tunnel protocol"));
        return true;
    }
    ip_port const& source = frame.get_adr();
    if (tcp_source_allowed && !tcp_source_allowed(source.adr)) {
        log_msg(log_group::sip, 9,
            str::sprintf("Tunnel traffic from %s ignored", str::arg_str(utils::readable_ip(source.adr, true))));
        return true;
    }
    if (stream_process_pdu)
        stream_process_pdu(c_socket_tunnel + name, frame.get_payload(), source, transport);
    return true;
}

void (*stream_process_pdu)(str const& interface, str const& packet, ip_port const& source, str const& transport) =
    nullptr;

int sip_connection_objects() { return sip_connection::objects; }


