// What the request entry hands on: the responses and requests a leg sends,
// the offer/answer and media steps of its handlers, the dialog state from the
// call-control half, and the SIP server's entry that makes and feeds legs.
// Sending goes through the SIP server's send_packet (leg_services).

#include <atomic>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

namespace {

str const c_rx("Rx");

str random_tag()
{
    return str::sprintf("%u", str::arg_unsigned_int(utils::str2int(utils::generate_randbin(4)) & 0x7FFFFFFF));
}

void send_bare(sip_message& m)
{
    if (leg_services.send_packet)
        leg_services.send_packet(m);
}

} // namespace

void call_port::send_response(sip_message& response)
{
    response.call_port = slot;
    // Every response of the leg carries its own tag.
    if (response.to.tag().empty() && response.status_code > 100)
        response.to.set_tag(incoming ? from.tag() : to.tag());
    send_bare(response);
}

void call_port::send_general_response(int code, str const& reason)
{
    if (last_request.empty())
        return;
    sip_message r(code, reason, last_request);
    send_response(r);
    if (code >= 200)
        last_request.clear();
}

void call_port::send_invite_response(int code, str const& reason)
{
    if (last_invite.empty())
        return;
    sip_message r(code, reason, last_invite);
    if (is_connected(code)) {
        r.sdp_bodies.push_back(local_sdp);
        r.content_type = c_application_sdp;
    }
    if (code >= 200) {
        last_final_code = code;
        last_final_cseq = int(last_invite.cseq);
    }
    send_response(r);
}

void call_port::send_request(sip_message& request)
{
    request.call_port = slot;
    request.interface = interface;
    send_bare(request);
}

void call_port::send_connected()
{
    connect_time = rtimestamp::now_quick();
    update_codecs();
    if (send_codecs.empty()) {
        log_add_message(2, 5, str::sprintf("send_connected: available codec list is empty for %s", call_id));
        send_invite_response(415, str("Unsupported Media Type"));
        return;
    }
    set_local_sdp();
    send_invite_response(200, str("Ok"));
}

void call_port::send_bye()
{
    sip_message bye(m_bye, from, to, call_id, str());
    if (!bye_reason.empty())
        bye.set_other_headers(str("Reason"), str(), {bye_reason});
    send_request(bye);
}

void call_port::send_hangup(str const& reason)
{
    if (hangup_sent)
        return;
    hangup_sent = true;
    leg_active = false;
    disconnect_reason = reason;
    if (!connect_time.empty())
        send_bye();
    else if (incoming && !last_invite.empty() && last_final_code == 0)
        send_invite_response(state_code >= 300 ? state_code : 487,
            state_code >= 300 ? state_reason : str("Request Terminated"));
}

str call_port::get_vq_report() const { return str(); }

void call_port::handle_dtmf(int key)
{
    static char const keys[] = "0123456789*#ABCD";
    if (key < 0 || key > 15)
        return;
    soap_dialog_dtmf(slot, keys[key]);
}

void call_port::send_telephony_event(int) { }

void call_port::update_codecs()
{
    // The codecs of the leg in its order that the peer's description offers.
    send_codecs.clear();
    for (int id : codecs)
        if (id != codec_dtmf && (payload_map.pt_to_codec.empty() || payload_map.find_remote(id) >= 0))
            send_codecs.push_back(id);
}

void call_port::set_local_sdp()
{
    if (local_sdp.media.empty())
        return;
    m_line& audio = local_sdp.media.front();
    audio.formats.clear();
    audio.attributes.clear();
    for (int id : send_codecs) {
        int pt = payload_map.find_remote(id);
        if (pt < 0)
            pt = get_remote_codec(id);
        if (pt < 0)
            continue;
        audio.formats.push_back(str::sprintf("%d", str::arg_int(pt)));
        str name = get_codec_name(id);
        audio.attributes.push_back(str::sprintf("a=rtpmap:%d %s", str::arg_int(pt), name.toupper()));
    }
}

bool call_port::process_sdp_attachment(sip_message const& message)
{
    if (message.sdp_bodies.empty())
        return true;
    sdp const& offer = message.sdp_bodies.front();
    m_line const* audio = nullptr;
    for (m_line const& m : offer.media)
        if (m.media == m_line::m_audio && !m.empty()) {
            audio = &m;
            break;
        }
    if (!audio)
        return true;
    codec_map remote;
    for (str const& f : audio->formats) {
        if (!f.is_number())
            continue;
        int const pt = f.value();
        if (pt < 0 || pt > 127)
            continue;
        str const map = audio->get_rtpmap(pt);
        // A peer's names are looked up, never registered.
        int const id = map.empty() ? get_local_codec(pt) : find_local_codec(map.get_field(1, ' '));
        if (id > 0)
            remote.add(pt, id);
    }
    bool common = false;
    for (int id : codecs)
        if (id != codec_dtmf && remote.find_remote(id) >= 0)
            common = true;
    if (!common)
        return false;
    payload_map = remote;
    remote_sdp = offer;
    return true;
}

void call_port::set_state_code(int code, str const& reason)
{
    if (code > 1000) {
        code -= 1000;
        completed_elsewhere = true;
    }
    bool changed = false;
    bool const forward = state_code >= 300 ? false : (state_code >= 200 ? code >= 200 : true);
    if (forward && code != state_code) {
        state_code = code;
        state_reason = reason;
        changed = true;
    }
    std::list<sip_message> queue;
    queue.swap(state_queue);
    for (sip_message& m : queue)
        handle_dialog_request(m);
    if (!changed)
        return;
    if (is_terminated(code)) {
        if (last_final_code == 0)
            send_hangup(hangup_reason_bye);
    } else if (is_connected(code)) {
        if (incoming && connect_time.empty() && offer_sent)
            send_connected();
    } else if (incoming && offer_sent && code > 100)
        send_invite_response(code, reason);
}

void call_port::extract_routing(sip_message const& request)
{
    route_set rs;
    rs.confirmed = true;
    for (from_to_spec const& r : request.record_route)
        rs.routes.push_back(r);
    if (!request.contact.empty())
        rs.routes.push_back(request.contact.front());
    route_sets[request.from.tag()] = rs;
}

void call_port::set_trunk(str const& name) { trunk_name = name; }

int call_port_incoming_invite(sip_message& invite)
{
    str const tag = random_tag();
    int const s = allocate_call_port(invite.call_id, tag);
    if (s < 0) {
        sip_message busy(501, str("Temporarily Unavailable"), invite);
        send_bare(busy);
        return -1;
    }
    call_port& c = call_ports[s];
    if (!c.init(invite.call_id)) {
        // No leg is set up with dead media.
        sip_message failed(503, str("Service Unavailable"), invite);
        failed.to.set_tag(tag);
        send_bare(failed);
        call_port::erase_call_port(s);
        return -1;
    }
    c.from = invite.to;
    c.from.set_tag(tag);
    c.to = invite.from;
    c.extract_routing(invite);
    c.incoming = true;
    c.interface = invite.interface;
    c.set_trunk(invite.trunk_name);
    c.add_log(invite.raw, c_rx, utils::readable_ip(invite.source));
    c.handle_dialog_request(invite);
    return s;
}

void call_port_request(int slot, sip_message& request)
{
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty())
        return;
    call_ports[slot].handle_dialog_request(request);
}

// The full response entry (PRACK, ACK, redirects, DialogResponse) comes with
// the sending side of the legs; until then a final answer to the INVITE moves
// the state code, so that forwarding ends a failed leg.
void call_port::handle_dialog_response(sip_message& response)
{
    static std::atomic<bool> said {false};
    log_not_built(said, "call_port::handle_dialog_response: the response entry of the legs is not built yet");
    if (response.cseq_method == m_invite && response.status_code >= 200)
        set_state_code(response.status_code, response.reason_phrase);
}

void call_port::receive_bye_response() { bye_answered = rtimestamp::now_quick(); }
