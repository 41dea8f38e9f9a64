// What a leg sends: the requests of its dialog (identity, charging, route
// set, Contact and credentials added by send_request), the responses it
// builds from the stored requests, the hang-up, and the SIP server's entry
// that makes and feeds legs. Sending goes through the SIP server's
// send_packet (leg_services). srv_run_mutex held throughout.

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "sip/sip_trace.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "sip/enum.h"

namespace {

str const c_rx("Rx");

str const send_h_supported("Supported"), v_supported("100rel, replaces, norefersub");
str const send_h_allow_events("Allow-Events"), v_allow_events("refer");
str const send_h_allow("Allow"), v_allow("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
str const h_accept("Accept");
str const send_h_user_agent("User-Agent");
str const h_rpid("Remote-Party-ID");
str const send_h_ppi("P-Preferred-Identity");
str const h_pai("P-Asserted-Identity");
str const send_h_privacy("Privacy");
str const h_charging_vector("P-Charging-Vector");
str const h_diversion("Diversion");
str const h_related("Related-Call-ID");
str const h_call_info("Call-Info");
str const h_answer_mode("Answer-Mode");
str const h_alert_info("Alert-Info");
str const send_h_require("Require");
str const send_h_rseq("RSeq");
str const send_h_rack("RAck");
str const h_reason("Reason");
str const send_h_event("Event");
str const send_c_none;
str const c_anonymous_name("Anonymous");
// RFC 3323's URI for a withheld identity.
str const c_anonymous_uri("sip:anonymous@anonymous.invalid");
str const c_completed_elsewhere("SIP;cause=200;text=\"Call completed elsewhere\"");
str const send_c_aoc("application/vnd.etsi.aoc+xml");
str const send_c_dtmf_relay("application/dtmf-relay");
str const send_c_sipfrag("message/sipfrag");

str send_random_tag()
{
    return str::sprintf("%u", str::arg_unsigned_int(utils::str2int(utils::generate_randbin(4)) & 0x7FFFFFFF));
}

void send_bare(sip_message& m)
{
    if (leg_services.send_packet)
        leg_services.send_packet(m);
}

// The headers every INVITE and INVITE response carries, in this order.
void add_capabilities(sip_message& m)
{
    m.add_other_header(send_h_supported, v_supported);
    m.add_other_header(send_h_allow_events, v_allow_events);
    m.add_other_header(send_h_allow, v_allow);
    m.add_other_header(h_accept, c_application_sdp);
    m.add_other_header(send_h_user_agent, user_agent_value());
}

// The user name of the leg's policy names the Contact user unless it is
// empty or a full address.
bool policy_user_is_address(str const& user)
{
    int const at = user.find(str("@"));
    return user.empty() || (at >= 0 && at + 1 < user.length());
}

void anonymous_from(sip_message& request)
{
    str const tag = request.from.tag();
    from_to_spec a(c_anonymous_uri);
    a.set_display_name(c_anonymous_name);
    a.set_tag(tag);
    request.from = a;
}

void from_takes(sip_message& request, str const& identity)
{
    str const tag = request.from.tag();
    from_to_spec f(identity);
    f.set_tag(tag);
    request.from = f;
}

// The identity and privacy headers of a request by the privacy mode.
void apply_identity(sip_message& request, str const& mode, str const& identity, bool anonymous, bool incoming)
{
    bool const has_identity = !identity.empty();
    if (mode.icmp("true") || mode.icmp("rpi")) {
        if (!has_identity)
            return;
        from_to_spec rpid = request.from;
        rpid.set_tag(str()); // remove_tag leaves the text unmarked
        rpid.set_parm(str("party"), incoming ? str("called") : str("calling"));
        rpid.set_parm(str("screen"), str("yes"));
        if (anonymous)
            rpid.set_parm(str("privacy"), str("full"));
        request.add_other_header(h_rpid, rpid.angle_content());
        from_takes(request, identity);
    } else if (mode.icmp("nohide")) {
        if (has_identity)
            request.add_other_header(send_h_ppi, identity);
        if (anonymous)
            request.add_other_header(send_h_privacy, str("id"));
    } else if (mode.icmp("false")) {
        if (has_identity)
            from_takes(request, identity);
        if (anonymous)
            anonymous_from(request);
    } else {
        if (has_identity)
            request.add_other_header(mode.icmp("rfc3325") ? send_h_ppi : h_pai, identity);
        if (anonymous) {
            request.add_other_header(send_h_privacy, str("id"));
            anonymous_from(request);
        }
    }
}

// "{from-uri}" and "{to-uri}" of a ring-tone value.
str fill_ringtone(str const& value, sip_message const& invite)
{
    struct variable {
        char const* name;
        str value;
    };
    variable const variables[] = {{"{from-uri}", invite.from.addr_spec().serialize()},
        {"{to-uri}", invite.to.addr_spec().serialize()}};
    str out = value;
    for (variable const& v : variables) {
        str const name(v.name);
        for (int guard = 0; guard < 16; guard++) {
            int const at = out.find(name);
            if (at < 0)
                break;
            out = out.leftstr(at) + v.value + out.substr(at + name.length());
        }
    }
    return out;
}

} // namespace

str user_agent_value()
{
    return ctrl_read_registry(ctrl_settings::app_user_agent) + str("/") + str(TOLMUND_VERSION);
}

void call_port::send_request(sip_message& request)
{
    apply_identity(request, privacy_mode, preferred_identity, anonymous, incoming);
    if (!icid_value.empty() && !orig_ioi.empty())
        request.add_other_header(h_charging_vector,
            str::sprintf("icid-value=%s;icid-generated-at={x-pre-adr};orig-ioi=%s", str::arg_str(icid_value),
                str::arg_str(orig_ioi)));

    // The route set of the dialog the To tag names; an ACK of a failure
    // falls back to the initial one and counts as out of dialog.
    str const tag = request.to.tag();
    bool out_of_dialog = tag.empty();
    auto rs = route_sets.find(tag);
    if (rs == route_sets.end() && request.method == m_ack) {
        rs = route_sets.find(str());
        out_of_dialog = true;
    }
    if (rs == route_sets.end() || rs->second.routes.empty())
        return;
    std::list<from_to_spec> const& routes = rs->second.routes;
    request.route.clear();
    if (routes.front().addr_spec().has_parameter(str("lr"))) {
        // Loose routing: the remote target is the request-URI.
        auto const last = std::prev(routes.end());
        for (auto i = routes.begin(); i != last; ++i)
            request.route.push_back(*i);
        request.request_uri = last->addr_spec();
    } else {
        // Strict routing: the first hop is the request-URI, the target goes
        // last in Route.
        request.request_uri = routes.front().addr_spec();
        for (auto i = std::next(routes.begin()); i != routes.end(); ++i)
            request.route.push_back(*i);
        request.strict_route = true;
    }

    add_contact(request, policy_user_is_address(policy_user) ? request.from.addr_spec().get_user() : policy_user);
    if (out_of_dialog || outbound_proxy_used)
        request.outbound_proxy = outbound_proxy;
    request.interface = interface;
    request.auth_user = policy_user;
    request.auth_password = policy_password;
    if (!auth_header.empty() && leg_services.get_cnonce_string) {
        str const answer = leg_services.get_cnonce_string(slot, request.method, request.request_uri.serialize());
        if (!answer.empty())
            request.add_other_header(auth_header, answer);
    }
    request.call_port = slot;

    if (request.method == m_invite) {
        if (!last_invite_sent.empty())
            log_msg(
                log_group::sip, 5, str::sprintf("Call %s: Last INVITE request not finished", str::arg_str(call_id)));
        last_invite_sent = request;
    } else if (request.method != m_ack) {
        if (!last_request_sent.empty())
            log_msg(log_group::sip, 5, str::sprintf("Call %s: Last request not finished", str::arg_str(call_id)));
        last_request_sent = request;
    }
    send_bare(request);
}

void call_port::send_response(sip_message& response)
{
    response.call_port = slot;
    // Every response of the leg carries its own tag.
    if (response.to.tag().empty() && response.status_code > 100)
        response.to.set_tag(incoming ? from.tag() : to.tag());
    send_bare(response);
}

void call_port::send_invite()
{
    sip_message invite(m_invite, from, to, call_id, str());
    oa_state = 3;
    set_offer_answer_hint();
    invite.sdp_bodies.push_back(local_sdp);
    invite.content_type = c_application_sdp;
    add_capabilities(invite);
    if (!alert_info.empty())
        set_ringtone_entry(invite, alert_info, user_agent);
    if (!diversion.empty() && (trunk_name.empty() || accept_redirect))
        invite.add_other_header(h_diversion, diversion);
    if (!related.empty())
        invite.add_other_header(h_related, related);
    if (!picture.empty())
        invite.add_other_header(h_call_info, str::sprintf("<%s>;purpose=icon", str::arg_str(picture)));
    invite.secure_only = secure;
    invite_pending = true;
    if (!offer_sent) {
        int const ring = ctrl_read_registry(ctrl_settings::max_ring_duration).value();
        if (ring >= 1)
            invite_timer.callback(
                sip_thread_queue, rtimestamp::ms2ticks(ring * 1000), callback_argument(&cancel_timeout_proc, slot));
    }
    offer_sent = true;
    send_request(invite);
}

void call_port::cancel_timeout_proc(int n)
{
    if (n < 0 || n >= call_port_count || call_ports[n].empty())
        return;
    call_ports[n].send_hangup(hangup_reason_timeout);
}

bool call_port::repeat_response(int code)
{
    int const cseq = int(last_invite.cseq);
    if (code >= 200 && code == last_final_code && last_final_cseq == cseq)
        return true;
    last_final_code = code;
    last_final_cseq = cseq;
    return false;
}

void call_port::send_invite_response(int code, str const& reason)
{
    if (last_invite.empty() || repeat_response(code))
        return;
    sip_message r(code, reason, last_invite);
    copy_routing_to_response(r, last_invite);
    add_capabilities(r);
    // A call refused for want of resources may come back later.
    if (code == 503)
        r.add_other_header(c_retry_after, c_load_retry_after);
    if (code > 100 && code < 200 && peer_supports_100rel) {
        r.add_other_header(send_h_require, str("100rel"));
        r.add_other_header(send_h_rseq, str("1"));
    }
    if (!picture.empty())
        r.add_other_header(h_call_info, str::sprintf("<%s>;purpose=icon", str::arg_str(picture)));
    send_response(r);
}

void call_port::send_invite_response(int code, str const& reason, sdp const& body)
{
    if (last_invite.empty() || repeat_response(code))
        return;
    sip_message r(code, reason, last_invite);
    copy_routing_to_response(r, last_invite);
    r.content_type = c_application_sdp;
    r.sdp_bodies.push_back(body);
    add_capabilities(r);
    if (code > 100 && code < 200 && peer_supports_100rel) {
        r.add_other_header(send_h_require, str("100rel"));
        r.add_other_header(send_h_rseq, str("1"));
    }
    if (!picture.empty())
        r.add_other_header(h_call_info, str::sprintf("<%s>;purpose=icon", str::arg_str(picture)));
    send_response(r);
}

void call_port::send_general_response(
    int code, str const& reason, unsigned int cseq, str const& method, str const& header, str const& value)
{
    if (last_request.empty() || last_request.cseq != cseq || last_request.cseq_method != method)
        return;
    sip_message r(code, reason, last_request);
    copy_routing_to_response(r, last_request);
    r.add_other_header(send_h_user_agent, user_agent_value());
    if (!header.empty())
        r.add_other_header(header, value);
    send_response(r);
    if (code >= 200)
        last_request.clear();
}

void call_port::send_general_response(int code, str const& reason)
{
    if (last_request.empty())
        return;
    send_general_response(code, reason, last_request.cseq, last_request.cseq_method, str(), str());
}

void call_port::send_ringing()
{
    if (send_codecs.empty())
        update_codecs();
    if (send_codecs.empty())
        return;
    if (local_sdp.empty())
        set_local_sdp();
    send_update();
}

void call_port::send_connected()
{
    connect_time = rtimestamp::now_quick();
    send_ringing();
    if (!send_codecs.empty())
        return;
    state_code = 415;
    state_reason = str("Unsupported Media Type");
    log_msg(log_group::media, 5,
        str::sprintf("send_connected: available codec list is empty for %s", str::arg_str(call_id)));
    // Nothing was answered: the INVITE gets the 415, not a BYE.
    connect_time.clear();
    send_hangup(hangup_reason_bye);
}

void call_port::send_update()
{
    if (state_code <= 100)
        return;
    if (state_code >= 300) {
        log_msg(log_group::sip, 8,
            str::sprintf("Update: Don't update codecs because call is in state %d", str::arg_int(state_code)));
        return;
    }
    if (is_ringing(state_code) && ring_180) {
        send_invite_response(180, str("Ringing"));
        return;
    }
    if (attachment_state == 0 && send_codecs.empty())
        return;
    int const before = oa_state;
    switch (oa_state) {
    case 0:
    case 2:
    case 3:
        oa_state = 3;
        break;
    case 1:
    case 4:
        oa_state = state_code <= 199 ? 4 : 5;
        break;
    default:
        break;
    }
    set_offer_answer_hint();
    // The answer given early is now final.
    if (before == 4 && oa_state == 5 && !last_invite.empty()) {
        send_invite_response(state_code, state_reason, local_sdp);
        return;
    }
    if (attachment_state == 0 && (oa_state == 4 || oa_state == 5))
        determine_send_codec();
    if (!last_invite.empty()) {
        if (attachment_state == 0)
            send_invite_response(state_code, state_reason, local_sdp);
        else
            send_invite_response(state_code, state_reason, get_other_sdp_body());
        return;
    }
    str method;
    if (peer_allows_update)
        method = m_update;
    else if (state_code >= 200 && offer_sent)
        method = m_invite;
    else
        return;
    sip_message request(method, from, to, call_id, str());
    request.sdp_bodies.push_back(attachment_state != 0 ? get_other_sdp_body() : local_sdp);
    request.content_type = c_application_sdp;
    add_capabilities(request);
    request.secure_only = secure;
    send_request(request);
}

void call_port::send_ack_ok(sip_message const& response, str const& tag)
{
    to.set_tag(tag);
    sip_message ack(m_ack, response.from, response.to, call_id, str());
    ack.interface = interface;
    send_request(ack);
}

void call_port::send_ack_nok(sip_message const& response, str const& tag)
{
    sip_message ack(m_ack, response.from, response.to, call_id, str());
    ack.interface = interface;
    ack.invite_transaction = true;
    if (!tag.empty() && ack.to.tag().empty())
        ack.to.set_tag(tag);
    send_request(ack);
}

void call_port::send_cancel()
{
    if (!trunk_name.empty() && setup_delay_ms < 0 && leg_services.increase_service_access_fail_count)
        leg_services.increase_service_access_fail_count(trunk_name);
    if (!invite_pending)
        return;
    sip_message cancel(m_cancel, from, to, call_id, str());
    cancel.to.set_tag(str());
    if (completed_elsewhere)
        cancel.add_other_header(h_reason, c_completed_elsewhere);
    cancel.invite_transaction = true;
    send_request(cancel);
}

void call_port::send_prack(str const& tag, str const& rack)
{
    sip_message prack(m_prack, from, to, call_id, str());
    prack.to.set_tag(tag);
    prack.set_other_header(send_h_rack, rack);
    to.set_tag(tag);
    send_request(prack);
}

void call_port::send_bye(str const& tag)
{
    to.set_tag(tag);
    sip_message bye(m_bye, from, to, call_id, str());
    if (!bye_reason.empty())
        bye.add_other_header(h_reason, bye_reason);
    bye_sent_time = rtimestamp::now_quick();
    send_request(bye);
}

void call_port::notify_talk(str const& event)
{
    sip_message notify(m_notify, from, to, call_id, str());
    notify.add_other_header(send_h_event, event);
    send_request(notify);
}

void call_port::forward_info(str const& text)
{
    sip_message info(m_info, from, to, call_id, str());
    info.content_type = c_text_plain;
    info.other_bodies.push_back(text);
    send_request(info);
}

void call_port::send_aoc_info(str const& xml)
{
    sip_message info(m_info, from, to, call_id, str());
    info.content_type = send_c_aoc;
    info.other_bodies.push_back(xml);
    send_request(info);
}

void call_port::send_telephone_event(char key)
{
    static char const keys[] = "0123456789*#ABCD";
    int k = static_cast<unsigned char>(key);
    if (k >= '0' && k <= '9')
        k -= '0';
    char const c = k >= 0 && k <= 15 ? keys[k] : 'F';
    sip_message info(m_info, from, to, call_id, str());
    info.content_type = send_c_dtmf_relay;
    info.other_bodies.push_back(str::sprintf("Signal= %c\r\nDuration= 160", str::arg_char(c)));
    send_request(info);
}

void call_port::send_cid(str const& from_text, str const& to_text, bool only)
{
    if (peer_supports_callerid) {
        sip_message info(m_info, from, to, call_id, str());
        info.content_type = send_c_sipfrag;
        info.other_bodies.push_back(str("From: ") + from_text + str::crlf + str("To: ") + to_text + str::crlf);
        send_request(info);
        return;
    }
    str const ft = from.tag(), tt = to.tag();
    from = from_text;
    from.set_tag(ft);
    to = to_text;
    to.set_tag(tt);
    if (peer_supports_from_change && !only) {
        sip_message info(m_info, from, to, call_id, str());
        send_request(info);
    }
}

void call_port::set_ringtone_entry(sip_message& invite, str const& tone, str const& agent)
{
    std::vector<leg_ringtone> entries;
    if (leg_services.find_ringtone && leg_services.find_ringtone(tone, entries)) {
        for (leg_ringtone const& e : entries) {
            if (!e.user_agent.empty() && ere_match(agent, e.user_agent, true).empty())
                continue;
            if (e.value.empty())
                return;
            str const value = fill_ringtone(e.value, invite);
            str const type = e.type.tolower();
            if (type == "call-info")
                invite.add_other_header(h_call_info, value);
            else if (type == "answer-mode")
                invite.add_other_header(h_answer_mode, value);
            else
                invite.add_other_header(h_alert_info, value);
            return;
        }
    }
    log_msg(log_group::sip, 3, str::sprintf("Could not find ringtone %s", str::arg_str(tone)));
}

void call_port::send_hangup(str const& reason)
{
    if (hangup_sent)
        return;
    hangup_sent = true;
    disconnect_reason = reason;
    end_reason = str("OR");
    send_rtcp_bye(str("Disconnect Call"));
    if (!connect_time.empty())
        send_bye(to.tag());
    else if (incoming) {
        // An INVITE still held at a gate is answered too.
        for (auto* queue : {&state_queue, &policy_queue})
            for (sip_message const& m : *queue)
                if (last_invite.empty() && m.method == m_invite)
                    last_invite = m;
        // Always a final code: the call-control half may not have given one
        // (call-duration limit, media time-out, release of the slot).
        // The state follows what was sent, so that the ACK of this answer
        // frees the slot and a later INVITE sees the leg ended.
        if (state_code < 300) {
            if (reason == hangup_reason_timeout) {
                state_code = 408;
                state_reason = str("Request Timeout");
            } else {
                state_code = 480;
                state_reason = str("Temporarily Unavailable");
            }
        }
        send_invite_response(state_code, state_reason);
    } else
        send_cancel();
    // The RTCP BYE ("Disconnect Call") belongs to the media engine.
    sending = false;
    local_sdp.set_sdp_state(str("sendrecv"));
    leg_active = false;
    set_rtp_timeout(8);
}

void call_port::ack_no_ok_timeout(int n)
{
    if (n < 0 || n >= call_port_count || call_ports[n].empty())
        return;
    call_port& c = call_ports[n];
    c.disconnect_reason = hangup_reason_timeout;
    c.end_reason = str("OR");
    soap_dialog_hangup_request(n, c.get_disconnect_reason(), c.get_vq_report());
    erase_call_port(n);
}

void call_port::end_unproven()
{
    int const n = slot;
    disconnect_reason = hangup_reason_reject;
    end_reason = str("OR");
    soap_dialog_hangup_request(n, get_disconnect_reason(), get_vq_report());
    erase_call_port(n);
}



int call_port_incoming_invite(sip_message& invite)
{
    str const tag = send_random_tag();
    int const s = allocate_call_port(invite.call_id, tag);
    if (s < 0) {
        sip_message busy(503, str("Service Unavailable"), invite);
        busy.add_other_header(c_retry_after, c_load_retry_after);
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
