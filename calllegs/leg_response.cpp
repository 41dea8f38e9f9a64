// The two ways a leg learns what happens to its dialog: responses from the
// far end, which it acknowledges and reports as DialogResponse, and status
// codes from the call-control half, which set_state_code turns into SIP
// actions. srv_run_mutex held throughout.

#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/trace.h"

namespace {

str const h_require("Require");
str const h_rseq("RSeq");
str const h_authentication_info("Authentication-Info");
str const response_c_none;

// One of the Require values, split at commas and stripped of blanks and
// tabs, is exactly "100rel".
bool requires_100rel(sip_message const& m)
{
    for (str const& v : m.get_other_headers(h_require, response_c_none, true, ','))
        if (v.strip(str(" \t")) == "100rel")
            return true;
    return false;
}

} // namespace

void call_port::handle_dialog_response(sip_message& response)
{
    int const code = response.status_code;
    // Whoever answers the leg's INVITE first is the peer of its dialog.
    if (!incoming && !peer_transport.valid() && response.cseq_method == m_invite && !response.source.adr.empty()) {
        peer_source = response.source;
        peer_transport = response.transport;
    }
    if (code >= 180 && code <= 299 && service_access == "NR") {
        setup_delay_ms = rtimestamp::now_quick().diff_ms(invite_started);
        service_access = str("RG");
        if (!trunk_name.empty() && trunk_name != "0") {
            if (leg_services.get_service_access_fail_count)
                service_failures = leg_services.get_service_access_fail_count(trunk_name);
            if (leg_services.reset_service_access_fail_count)
                leg_services.reset_service_access_fail_count(trunk_name);
        }
    }
    // The INVITE transaction timed out in the SIP server.
    if (code >= 300 && response.timeout && response.cseq_method == m_invite) {
        if (hangup_sent && !incoming && connect_time.empty()) {
            // Cancelled, and no final answer since: the INVITE counts as
            // cancelled (RFC 3261 9.1) and the call is recorded as it would
            // be with the 487 the callee owed.
            response.status_code = 487;
            response.reason_phrase = str("Request Terminated");
        } else
            send_cancel();
    }
    if (code >= 200) {
        // Only the method is compared: the CSeq number is the SIP server's.
        if (!last_request_sent.empty() && last_request_sent.cseq_method == response.cseq_method) {
            log_msg(log_group::sip, 7, str::sprintf("Call %s: Clear last request", str::arg_str(call_id)));
            last_request_sent.clear();
        } else if (!last_invite_sent.empty() && last_invite_sent.cseq_method == response.cseq_method) {
            log_msg(log_group::sip, 7, str::sprintf("Call %s: Clear last INVITE", str::arg_str(call_id)));
            last_invite_sent.clear();
        } else
            log_msg(log_group::sip, 8,
                str::sprintf("Call %s: Response does not correspond to open request", str::arg_str(call_id)));
    }
    process_sdp_attachment(response);
    check_supported(response);
    str const info = response.get_other_header(h_authentication_info, response_c_none);
    if (!info.empty()) {
        str const next = get_list_element(info, str("nextnonce"), ',');
        if (!next.empty())
            auth_nonce = next;
    }
    if (response.cseq_method == m_invite)
        handle_invite_response(response);
    else
        handle_generic_response(response);
}

void call_port::handle_invite_response(sip_message& response)
{
    int const code = response.status_code;
    str const tag = response.to.tag();
    extract_routing(response);
    if (requires_100rel(response)) {
        str const rack = response.get_other_header(h_rseq, response_c_none) + str(" ")
            + str::sprintf("%u", str::arg_unsigned_int(response.cseq)) + str(" ") + response.cseq_method;
        send_prack(tag, rack);
    }
    bool const has_sdp = !response.sdp_bodies.empty();
    if (code >= 200 && code <= 299) {
        invite_timer.clear();
        if (hangup_sent) {
            // The call-control half gave up before the answer came.
            log_msg(log_group::sip, 7, str::sprintf("Call %s disconnected, sending BYE", str::arg_str(call_id)));
            send_ack_ok(response, tag);
            send_bye(tag);
        } else {
            connect_time = rtimestamp::now_quick();
            to.set_tag(tag);
            send_ack_ok(response, tag);
            if (secure && remote_key.empty()) {
                send_bye(tag);
                log_msg(log_group::media, 5, str("Did not receive a SRTP key, sending 415 Unsupported Media Type"));
                soap_dialog_response_request(
                    slot, 415, str("Unsupported Media Type"), response.cseq, response.cseq_method, str(), str(), false);
            }
            log_msg(log_group::media, 7, str("Determine pass-through mode after receiving response"));
            determine_pt_mode();
            for (int d : rtp_dests)
                if (d >= 0 && d < call_port_count && !call_ports[d].empty())
                    call_ports[d].determine_pt_mode();
        }
        invite_pending = false;
    } else if (code >= 300) {
        if (!response.timeout)
            send_ack_nok(response, tag);
        invite_pending = false;
        if (accept_redirect && response.contact.size() == 1 && code < 400) {
            log_msg(log_group::sip, 5, str("Redirecting call"));
            route_set& initial = route_sets[str()];
            initial.routes.clear();
            initial.routes.push_back(from_to_spec(response.contact.front().addr_spec()));
            show_routes(str());
            outbound_proxy.clear();
            send_invite();
            return;
        }
    }
    str const redirect = response.contact.size() == 1 ? response.contact.front().content() : str();
    soap_dialog_response_request(slot, code, response.reason_phrase, response.cseq, response.cseq_method,
        remote_sdp.get_sdp_state(), redirect, has_sdp);
}

void call_port::handle_generic_response(sip_message&) { last_request_sent.clear(); }

void call_port::receive_bye_response()
{
    if (!bye_sent_time.empty())
        bye_delay_ms = rtimestamp::now_quick().diff_ms(bye_sent_time);
}

void call_port::set_state_code(int code, str const& reason)
{
    // The code moves only forward: no return to ringing, and an ended leg
    // stays ended.
    if (state_code >= 200 && code < 200)
        return;
    if (state_code >= 300)
        return;
    if (code > 1000) {
        code -= 1000;
        completed_elsewhere = true;
    }
    int const previous = state_code;
    state_code = code;
    state_reason = reason;
    // The queue is emptied only after the whole pass: a replayed request may
    // come back here.
    std::list<sip_message> queue;
    queue.swap(state_queue);
    for (sip_message& m : queue)
        handle_dialog_request(m);
    if (code == previous)
        return;
    if (code >= 300) {
        send_hangup(hangup_reason_bye);
    } else if (code < 200) {
        if (!incoming) {
            // One INVITE per leg: a later provisional code while it is
            // pending sends nothing.
            if (previous != 0)
                return;
            update_codecs();
            set_local_sdp();
            invite_started = rtimestamp::now_quick();
            service_access = str("NR");
            send_invite();
            return;
        }
        send_ringing();
        if (send_codecs.empty()) {
            log_msg(log_group::media, 5, str::sprintf("Available codec list is empty for %s", str::arg_str(call_id)));
            state_code = 415;
            state_reason = str("Unsupported Media Type");
            send_hangup(hangup_reason_bye);
        }
    } else if (incoming)
        send_connected();
}
