// One UDP datagram into the SIP server's entry, as the socket loop hands it
// on: the first message of the datagram, from a peer on the loopback
// address, arriving on a real SIP UDP port. Property: whatever comes back to
// the peer is a well-formed response to that very request (its Call-ID and
// CSeq), and a well-formed request other than ACK, REGISTER, SUBSCRIBE or
// an INVITE that became a leg whose Via leads back to the peer gets exactly
// one answer (none is dropped silently).
//
// A new call's INVITE that answers its challenge brings the nonce of the
// 401, which proves itself with a key drawn when the server first
// challenges: no seed can hold one. The text {stateless} in an input stands
// for the nonce the server gives that very request (its Call-ID, From tag
// and source), as the peer that was challenged has it; such an INVITE
// becomes a leg, which must have spent the nonce, and is let go after the
// input.

#include <cstddef>
#include <cstdint>

#include "calllegs/call_port.h"
#include "foundation/gstrings.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "runtime/udp.h"
#include "sip/sip_message.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip.h"
#include "sipserver/policy.h"
#include "sipserver/sip_send.h"
#include "fuzz_check.h"

namespace {

str const c_port("udp:1");
str const c_stateless_mark("{stateless}");

struct loopback_pair {
    udp port, peer;
    ip_port peer_adr;
    bool ready = false;
    loopback_pair()
    {
        str const lo(static_cast<unsigned char>(127), 0, 0, 1);
        ready = port.set_port(0, lo, false) && peer.set_port(0, lo, false);
        peer_adr = ip_port(lo, peer.get_port());
        sip_udp_ports[c_port] = port;
        // A leg opens its media ports on the system's IPv4 side.
        system_ipv4 = true;
    }
};

// The registrar answers a REGISTER or SUBSCRIBE once the call-control half
// has said over the bus what account it names; that half does not run here,
// so the answer of a well-formed one comes after the input, if at all.
bool answerable(sip_message const& m)
{
    return m.is_request && !m.malformed && m.method != m_ack && m.method != m_register &&
        m.method != m_subscribe && !m.via.empty() && !m.call_id.empty() && !m.cseq_method.empty() &&
        !m.from.empty() && !m.to.empty();
}

// The transport of a Via as the send path reads it.
bool via_is_udp(str const& via)
{
    int end = 0;
    return get_via_protocol(via, end).icmp("SIP/2.0/UDP");
}

// An answer along the Via comes back to the peer's own port only over UDP
// and when the entry marks the top Via with that port (rport): a Via that
// names the loopback address and another port without rport, or another
// transport, is answered where it asks. So is a Via with maddr (RFC 3261
// section 18.2.2: the response goes to that address, before received and
// rport), unless it names the peer's own address; a name there is looked up
// first, and its answer comes later, if at all.
bool answer_reaches(sip_message const& m, ip_port const& peer)
{
    sip_message marked = m;
    add_via_received(marked, peer);
    if (marked.via.empty() || !via_is_udp(marked.via.front()))
        return false;
    str const maddr = get_via_parameter(marked.via.front(), c_maddr);
    if (!maddr.empty() && (utils::need_dns(maddr) || utils::compact_ip(maddr) != peer.adr))
        return false;
    return marked.via.front().find(str::sprintf(";rport=%d", str::arg_int(peer.port))) >= 0;
}

// The text with every {stateless} replaced by the nonce the server's
// challenge gives the request from the peer.
str with_issued_nonce(str const& text, ip_port const& peer)
{
    int at = text.find(c_stateless_mark);
    if (at < 0)
        return text;
    sip_message request(text);
    request.source = peer;
    str nonce;
    {
        mutex_lock l(srv_run_mutex);
        nonce = stateless_nonce(request);
    }
    str out;
    str rest = text;
    for (; at >= 0; at = rest.find(c_stateless_mark)) {
        out += rest.leftstr(at);
        out += nonce;
        rest = rest.substr(at + c_stateless_mark.length());
    }
    return out + rest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65535)
        return 0;
    static loopback_pair sockets;
    if (!sockets.ready)
        return 0;
    str const datagram(data, int(size));
    // STUN goes elsewhere before the entry.
    if (size > 7 && data[0] <= 1)
        return 0;
    str const first = utils::get_first_packet(datagram, true);
    if (first.length() < 5)
        return 0;
    str const text = with_issued_nonce(first, sockets.peer_adr);
    sip_message const asked(text);
    bool leg_made = false;
    {
        mutex_lock l(srv_run_mutex);
        // Each input is an exchange of its own: an earlier input with the
        // same Call-ID and CSeq is no transaction this one repeats.
        clear_pending_packets();
        process_pdu(c_port, text, sockets.peer_adr, str("udp"));
        // A new call's leg answers once the call-control half has sent its
        // policy, as the registrar does.
        leg_made = asked.method == m_invite && call_port_first(asked.call_id) >= 0;
    }
    // Loopback datagrams are queued before the send returns.
    int answers = 0;
    for (;;) {
        str reply;
        ip_port from;
        sockets.peer.get_pdu(reply, from, false);
        if (reply.empty())
            break;
        answers++;
        sip_message const answer(reply);
        fuzz_expect(asked.is_request, "only requests are answered", text, reply);
        fuzz_expect(!answer.is_request && !answer.malformed, "the answer is a well-formed response", text, reply);
        fuzz_expect(answer.call_id == asked.call_id, "the answer carries the request's Call-ID", text, reply);
        fuzz_expect(answer.cseq == asked.cseq && answer.cseq_method == asked.cseq_method,
            "the answer carries the request's CSeq", text, reply);
        fuzz_expect(answer.via.size() == asked.via.size(), "the answer carries every Via", text, reply);
    }
    if (answerable(asked) && !leg_made && answer_reaches(asked, sockets.peer_adr))
        fuzz_expect(answers == 1, "a well-formed request is answered once", text);
    else
        fuzz_expect(answers <= 1, "at most one answer", text);
    {
        // A leg the input made holds media ports and a slot: the next
        // input starts without it.
        mutex_lock l(srv_run_mutex);
        if (text != first && leg_made) {
            // The leg took the challenge's nonce: it opens no other leg.
            sip_message again = asked;
            again.source = sockets.peer_adr;
            fuzz_expect(issued_stateless_nonce(again).empty(), "a nonce a leg took is spent", text);
        }
        for (int slot = call_port_first(asked.call_id); slot >= 0; slot = call_port_first(asked.call_id))
            call_port::erase_call_port(slot);
    }
    return 0;
}
