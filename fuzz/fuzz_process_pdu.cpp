// One UDP datagram into the SIP server's entry, as the socket loop hands it
// on: the first message of the datagram, from a peer on the loopback
// address, arriving on a real SIP UDP port. Property: whatever comes back to
// the peer is a well-formed response to that very request (its Call-ID and
// CSeq), and a well-formed request other than ACK whose answer is routed to
// the peer gets exactly one answer there (none is dropped silently). The
// answer follows the top Via (RFC 3261 18.2.2, RFC 3581): to the source
// when the sent-by names another host or the Via asks for rport, else to the
// sent-by port, which is the peer only when it names the peer's port.

#include <cstddef>
#include <cstdint>

#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "runtime/udp.h"
#include "sip/sip_message.h"
#include "sipserver/sbindings.h"
#include "sipserver/sip_send.h"
#include "sipserver/transport_type.h"
#include "sipserver/sip.h"
#include "fuzz_check.h"

namespace {

str const c_port("udp:1");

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
    }
};

bool answerable(sip_message const& m)
{
    return m.is_request && !m.malformed && m.method != m_ack && !m.via.empty() && !m.call_id.empty() &&
        !m.cseq_method.empty() && !m.from.empty() && !m.to.empty();
}

// Whether the answer to the request goes back to the peer, as the entry
// and the response routing decide it from the top Via.
bool answer_reaches_peer(sip_message const& m, ip_port const& peer)
{
    str const via = m.via.front();
    // Only a plain Via is modelled here: printable text, a bracket closed.
    for (int i = 0; i < via.length(); i++)
        if (via[i] < 0x20 || via[i] > 0x7e)
            return false;
    str const protocol = via.get_field(0, ' ').strip(str::lws);
    if (!protocol.icmp(str("SIP/2.0/UDP")))
        return false;
    if (!get_via_parameter(via, str("maddr")).empty())
        return false;
    int at = 0;
    while (at < via.length() && via[at] != ' ' && via[at] != '\t')
        at++;
    int semi = at;
    while (semi < via.length() && via[semi] != ';')
        semi++;
    str const sent_by = via.substr(at, semi - at).strip(str::lws);
    if (!sent_by.empty() && sent_by[0] == '[' && sent_by.find(str("]")) < 0)
        return false;
    // The entry's reading of the parameters: split at ";", up to the first
    // empty one, the name before "=" in any letter case.
    str const parameters = semi < via.length() ? via.substr(semi + 1) : str();
    bool rport = false;
    for (int i = 0;; i++) {
        str const parameter = parameters.get_field(i, ';').strip(str::lws);
        if (parameter.empty())
            break;
        str const name = parameter.get_field(0, '=').strip(str::lws);
        // A received of its own leads wherever it says.
        if (name.icmp(str("received")))
            return false;
        if (name.icmp(str("rport")))
            rport = true;
    }
    if (rport)
        return true;
    // Another host than the source: the entry adds received and rport.
    if (!(sent_by.leftstr(9) == str("127.0.0.1")) || (sent_by.length() > 9 && sent_by[9] != ':'))
        return true;
    str const port = get_via_port(sent_by);
    return (port.empty() ? 5060 : port.value()) == peer.port;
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
    str const text = utils::get_first_packet(datagram, true);
    if (text.length() < 5)
        return 0;
    sip_message const asked(text);
    {
        mutex_lock l(srv_run_mutex);
        // Each input is an exchange of its own: an earlier input with the
        // same Call-ID and CSeq is no transaction this one repeats.
        clear_pending_packets();
        process_pdu(c_port, text, sockets.peer_adr, str("udp"));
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
    if (answerable(asked) && answer_reaches_peer(asked, sockets.peer_adr))
        fuzz_expect(answers == 1, "a well-formed request is answered once", text);
    else
        fuzz_expect(answers <= 1, "at most one answer", text);
    return 0;
}
