// T.38 fax relay of a leg: turning to T.38 by the leg's own offer
// (StartT38) or by accepting the peer's re-INVITE, the T.38 SDP, the UDPTL
// packets of the send clock and those received. SDP on the SIP threads,
// packets on the RTP thread, all under srv_run_mutex.

#include "calllegs/call_port.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "sip/local_addresses.h"

namespace {

constexpr int bind_tries = 10;

int number(str const& text)
{
    str const t = text.strip(str::lws);
    if (t.empty() || t.length() > 5 || !t.is_number())
        return -1;
    int const v = t.value();
    return v < 0 || v > 65535 ? -1 : v;
}

} // namespace

str call_port::t38_identity() const
{
    str const name = from.display_name();
    return name.empty() ? from.addr_spec().get_user() : name;
}

bool call_port::open_t38_ports()
{
    if (t38_socket.open() || t38_socket6.open())
        return true;
    for (int i = 0; i < bind_tries; i++) {
        int const port = get_random_rtp_port();
        bool ok = true;
        if (use_ipv4)
            ok = t38_socket.set_port(port, rtp_binding4, false);
        if (ok && use_ipv6)
            ok = t38_socket6.set_port(port, rtp_binding6, false);
        if (ok && (t38_socket.open() || t38_socket6.open()))
            break;
        t38_socket.close();
        t38_socket6.close();
    }
    if (!t38_socket.open() && !t38_socket6.open()) {
        log_msg(log_group::media, 1, str("Could not allocate T38 port!"));
        return false;
    }
    if (t38_socket.open())
        t38_socket.set_tos(tos);
    if (t38_socket6.open())
        t38_socket6.set_tos(tos);
    media_changed();
    return true;
}

m_line call_port::t38_line() const
{
    m_line m;
    m.media = m_line::m_image;
    m.port = str::sprintf("%d", str::arg_int(t38_socket.open() ? t38_socket.get_port() : t38_socket6.get_port()));
    m.protocol = m_line::m_udptl;
    m.formats.push_back(str("t38"));
    m.attributes.push_back(str("a=T38FaxVersion:0"));
    m.attributes.push_back(str("a=T38MaxBitRate:14400"));
    m.attributes.push_back(str("a=T38FaxRateManagement:transferredTCF"));
    m.attributes.push_back(str("a=T38FaxUdpEC:t38UDPRedundancy"));
    return m;
}

void call_port::t38_sdp()
{
    local_sdp.session_version = utils::increment(local_sdp.session_version);
    local_sdp.media.clear();
    local_sdp.media.push_back(t38_line());
}

bool call_port::start_t38()
{
    if (!fax.empty())
        return true;
    // No identity, no session: refused before any port or INVITE.
    str const identity = t38_identity();
    if (identity.empty()) {
        log_msg(log_group::media, 4, str::sprintf("T.38 for %s refused: no From identity", str::arg_str(call_id)));
        return false;
    }
    if (!open_t38_ports())
        return false;
    ptime = 20;
    t38_sdp();
    send_invite();
    fax.set_callerid(identity);
    open_latch_window();
    return true;
}

void call_port::set_t38_dest(sdp const& s)
{
    ip_port dest;
    dest.adr = utils::compact_ip(s.connection_address);
    for (m_line const& m : s.media) {
        if (m.media != m_line::m_image || m.protocol != m_line::m_udptl)
            continue;
        int const port = number(m.port);
        if (port > 0)
            dest.port = port;
        for (str const& a : m.attributes)
            if (!a.empty() && a[0] == 'c')
                dest.adr = utils::compact_ip(a.get_field(2, ' '));
    }
    t38_dest = dest;
    t38_signalled = dest;
    if (dest.adr.length() == 4 && t38_socket.open())
        t38_socket.set_destination(dest);
    else if (dest.adr.length() == 16 && t38_socket6.open())
        t38_socket6.set_destination(dest);
    open_latch_window();
}

bool call_port::process_t38_offer(sdp const& offer)
{
    // The offer is answered here, with the pending re-INVITE's 200: no
    // offer of the leg's own crosses it.
    if (fax.empty()) {
        if (!open_t38_ports())
            return false;
        str const identity = t38_identity();
        fax.set_callerid(identity.empty() ? call_id : identity);
        ptime = 20;
    }
    m_line const* line = nullptr;
    for (m_line const& m : offer.media)
        if (m.media == m_line::m_image && m.protocol == m_line::m_udptl && number(m.port) > 0) {
            line = &m;
            break;
        }
    if (!line)
        return false;
    set_t38_dest(offer);
    m_line answer = *line;
    answer.port = t38_line().port;
    // The peer's connection lines are its own, not this system's.
    std::vector<str> kept;
    for (str const& a : answer.attributes)
        if (a.empty() || a[0] != 'c')
            kept.push_back(a);
    answer.attributes.assign(kept.begin(), kept.end());
    local_sdp.session_version = utils::increment(local_sdp.session_version);
    local_sdp.media.clear();
    local_sdp.media.push_back(answer);
    oa_state = 5;
    send_invite_response(200, str("Ok"), local_sdp);
    fax.start_receiving();
    start_sending();
    return true;
}

void call_port::process_t38_answer(sdp const& answer)
{
    set_t38_dest(answer);
    fax.start_receiving();
    start_sending();
}

void call_port::send_t38()
{
    str const packet = fax.send();
    if (packet.empty())
        return;
    if (t38_dest.adr.length() == 4 && t38_socket.open())
        t38_socket.send_pdu(packet, false);
    else if (t38_dest.adr.length() == 16 && t38_socket6.open())
        t38_socket6.send_pdu(packet, false);
}

bool call_port::t38_signalled_by(ip_port const& a) const
{
    return !a.adr.empty()
        && ((valid_destination(t38_signalled) && a == t38_signalled)
            || (!request_source.adr.empty() && a.adr == request_source.adr)
            || (!peer_source.adr.empty() && a.adr == peer_source.adr));
}

bool call_port::t38_signalled_by(media_address const& from) const
{
    return (valid_destination(t38_signalled) && from.same(t38_signalled))
        || (!request_source.adr.empty() && from.same_host(request_source))
        || (!peer_source.adr.empty() && from.same_host(peer_source));
}

void call_port::on_t38(unsigned char const* data, int length, media_address const& from, rtimestamp const& now)
{
    if (fax.empty() || length <= 0)
        return;
    // The rule of the audio stream: the signalled address or the signalling
    // peer's host always takes the stream from a source that was not
    // signalled, and is never displaced by one; anyone else takes it only
    // inside the latch window and only from another unsignalled source,
    // never before a source is learned.
    bool const moved = !from.same(t38_source);
    bool const signalled = t38_signalled_by(from);
    if (moved && !signalled && !may_relatch(t38_signalled_by(t38_source), t38_source.empty(), now))
        return;
    // A sender that takes the stream numbers its packets afresh: what one
    // that lost it counted holds nothing up.
    int const seq_before = fax.rx_seq;
    if (moved)
        fax.rx_seq = -1;
    if (!fax.recv(data, length)) {
        if (moved)
            fax.rx_seq = seq_before;
        return;
    }
    if (moved) {
        t38_source = from.get();
        if (!from.same(t38_dest)) {
            log_msg(log_group::media, 6,
                str::sprintf("Receiving T.38 from %s", str::arg_str(utils::readable_ip(from.get()))));
            t38_dest = from.get();
            if (t38_dest.adr.length() == 4 && t38_socket.open())
                t38_socket.set_destination(t38_dest);
            else if (t38_dest.adr.length() == 16 && t38_socket6.open())
                t38_socket6.set_destination(t38_dest);
        }
    }
    last_rtp_time = now;
}
