// The request entry of a call leg: the gates a request passes, the queues
// that hold it while the call-control half has not answered, the dispatch by
// method and the method handlers. Everything runs with srv_run_mutex held.

#include <algorithm>
#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/trace.h"
#include "foundation/utils.h"

namespace {

constexpr int policy_queue_limit = 10;

str const h_supported("Supported"), h_supported_c("k");
str const h_allow_events("Allow-Events"), h_allow_events_c("u");
str const h_allow("Allow");
str const h_user_agent("User-Agent");
str const h_ppi("P-Preferred-Identity");
str const h_privacy("Privacy");
str const h_replaces("Replaces");
str const h_refer_to("Refer-To"), h_refer_to_c("r");
str const h_referred_by("Referred-By"), h_referred_by_c("b");
str const h_refer_sub("Refer-Sub");
str const h_rack("RAck");
str const h_x_client_code("X-ClientCode");
str const h_record("Record");
str const h_event("Event");
str const h_subscription_state("Subscription-State");
str const c_none;
str const c_dtmf_relay("application/dtmf-relay");
str const c_aoc("application/vnd.etsi.aoc+xml");
str const c_sipfrag("message/sipfrag");

// The comma-separated tokens of every value of a header, stripped.
std::vector<str> tokens(sip_message const& m, str const& name, str const& compact)
{
    std::vector<str> out;
    for (str const& v : m.get_other_headers(name, compact, true, ','))
        out.push_back(v.strip(str::lws));
    return out;
}

str transport_text(sip_message const& request)
{
    return utils::readable_ip(request.transport, request.source);
}

// Display name and address only, the address always in angle brackets: no
// tag, no parameters.
str name_address(from_to_spec const& f)
{
    from_to_spec bare(f.addr_spec());
    bare.set_display_name(f.display_name());
    return bare.angle_content();
}

str tagged(str const& name_address, str const& tag)
{
    return tag.empty() ? name_address : name_address + str(";tag=") + tag;
}

bool privacy_id(sip_message const& request)
{
    str const v = request.get_other_header(h_privacy, c_none);
    for (int i = 0;; i++) {
        str const t = v.get_field(i, ' ');
        if (t.empty())
            return false;
        if (t.get_field(0, ';').strip(str::lws) == "id")
            return true;
    }
}

// The key of a Signal value of a DTMF relay body.
int signal_key(str const& value)
{
    if (value.is_number())
        return value.value();
    if (value == "*")
        return 10;
    if (value == "#")
        return 11;
    if (value.length() == 1 && value[0] >= 'A' && value[0] <= 'D')
        return 12 + value[0] - 'A';
    return 16;
}

// The branch parameter of a Via value.
str via_branch(str const& via)
{
    int const semi = via.find(str(";"));
    return semi < 0 ? str() : get_list_element(via.substr(semi + 1), c_branch, ';');
}

// The CANCEL names that INVITE's transaction (RFC 3261 9.2): its CSeq number
// and the branch of an RFC 3261 element, or the whole top Via of an older
// one (both were marked alike on arrival).
bool cancel_of(sip_message const& cancel, sip_message const& invite)
{
    if (cancel.cseq != invite.cseq || cancel.via.empty() || invite.via.empty())
        return false;
    str const branch = via_branch(cancel.via.front());
    if (rfc3261_branch(branch))
        return branch == via_branch(invite.via.front());
    return cancel.via.front() == invite.via.front();
}

// A copy of the session version plus one.
void increment_version(sdp& d) { d.session_version = utils::increment(d.session_version); }

} // namespace

void call_port::check_supported(sip_message const& m)
{
    for (str const& t : tokens(m, h_supported, h_supported_c)) {
        if (t.icmp("callerid"))
            peer_supports_callerid = true;
        else if (t.icmp("100rel"))
            peer_supports_100rel = true;
        else if (t.icmp("from-change"))
            peer_supports_from_change = true;
    }
    for (str const& t : tokens(m, h_allow_events, h_allow_events_c))
        if (t.get_field(0, ';').strip(str::lws).icmp("telephone-event"))
            peer_allows_telephone_event = true;
    if (ctrl_read_registry(ctrl_settings::support_update) != "false")
        for (str const& t : tokens(m, h_allow, c_none))
            if (t.get_field(0, ';').strip(str::lws).icmp("UPDATE"))
                peer_allows_update = true;
    str const ua = m.get_other_header(h_user_agent, c_none);
    if (!ua.empty())
        user_agent = ua;
}

bool call_port::is_request_loop(sip_message const& request, sip_message const& sent)
{
    return !sent.empty() && request.cseq == sent.cseq && request.cseq_method == sent.cseq_method
        && request.from.tag() == sent.from.tag();
}

bool call_port::request_loop(sip_message const& request) const
{
    return is_request_loop(request, last_invite_sent) || is_request_loop(request, last_request_sent);
}

void call_port::from_change(str const& from_text, str const& to_text)
{
    if (!peer_supports_from_change)
        return;
    str const ft = from.tag(), tt = to.tag();
    from = from_text;
    from.set_tag(ft);
    to = to_text;
    to.set_tag(tt);
}

bool call_port::from_peer(sip_message const& request) const
{
    // Made up in the process (a replay keeps its source): no stranger sent it.
    if (request.source.adr.empty())
        return true;
    // A stream peer may open another connection from the same host.
    auto same = [&request](ip_port const& source, transport_type const& transport) {
        if (!transport.valid() || source.adr.empty() || !source.adr.cmp(request.source.adr))
            return false;
        if (transport.is_reliable())
            return request.transport.is_reliable();
        return transport == request.transport && source.port == request.source.port;
    };
    if (same(peer_source, peer_transport))
        return true;
    leg_registration r;
    if (!peer_registration.empty() && leg_services.find_registration_binding &&
        leg_services.find_registration_binding(peer_registration, r) && same(r.source, r.transport))
        return true;
    // A provider may answer from one address of its trunk and send from
    // another.
    return !trunk_name.empty() && leg_services.find_request_trunk &&
        leg_services.find_request_trunk(request) == trunk_name;
}

bool call_port::apply_security_policy(sip_message& request)
{
    // A replay of a request that passed once is not challenged again.
    if (request.authenticated)
        return false;
    if (request.method == m_ack)
        return false;
    auto refuse = [this, &request] {
        sip_message forbidden(403, str("Forbidden"), request);
        forbidden.add_other_header(h_user_agent, user_agent_value());
        send_response(forbidden);
        return true;
    };
    if (from_peer(request)) {
        if (request.method == m_cancel) {
            if (!challenge_cancel)
                return false;
        } else if (request.method == m_bye) {
            if (!challenge_bye)
                return false;
        } else if (!challenge_other && offer_sent)
            // Once the dialog's INVITE is handled, its peer's other requests
            // are trusted. Not told by the To tag: the SIP server tags the
            // first INVITE before the leg sees it.
            return false;
        // No account to prove: a trunk's call, or a leg the exchange
        // placed.
        if (!caller_account_known())
            return false;
    } else if (!same_address_of_record(request.from.addr_spec(), to.addr_spec())) {
        // Whoever else sends inside the dialog speaks for its remote party
        // or for nobody: an account of its own would not carry that party's
        // rights.
        return refuse();
    }
    // The credentials come first: before the caller has proved its account,
    // no answer tells whether the account exists or where it may be used.
    if (!leg_services.check_credentials)
        return refuse();
    // The INVITE that would open a call for a caller nothing vouches for
    // yet: its challenge, or the refusal of a wrong password, keeps nothing
    // (RFC 3261 8.2.7) and frees the leg at once. Nothing then waits for
    // an ACK, a guess costs no slot, and the next try brings the new nonce
    // to a new leg.
    bool const stateless = unproven_caller && request.method == m_invite && !offer_sent && !state_requested
        && connect_time.empty();
    if (leg_services.check_credentials(slot, request, stateless)) {
        if (stateless)
            end_unproven();
        return true;
    }
    // The trusted addresses restrict where the account may be used from;
    // they do not replace its credentials.
    // A refusal here is not counted toward the black list: the source of a
    // datagram is anyone's to forge.
    if (!policy_trusted.strip(str::lws).empty() && !utils::matches_netmask(request.source.adr, policy_trusted)) {
        return refuse();
    }
    return false;
}

void call_port::set_dialog_policy(str const& trusted, str const& realm, str const& user, str const& password,
    bool cancel, bool bye, bool other, bool keep_trunk)
{
    policy_trusted = trusted;
    policy_realm = realm;
    policy_user = user;
    policy_password = password;

    challenge_cancel = cancel;
    challenge_bye = bye;
    challenge_other = other;
    policy_received = true;
    if (!keep_trunk)
        set_trunk(str());
    // The queue is emptied only after the whole pass: a replayed request may
    // come back here.
    std::list<sip_message> queue;
    queue.swap(policy_queue);
    for (sip_message& m : queue) {
        handle_dialog_request(m);
        // An unproven INVITE's answer ended the leg.
        if (empty())
            return;
    }
}

void call_port::refuse_offer(sip_message const& request, int code, str const& reason)
{
    // Refusing the INVITE that would open the call ends the leg: its state
    // follows, so that the ACK frees the slot.
    if (request.method == m_invite && connect_time.empty() && state_code < 200) {
        state_code = code;
        state_reason = reason;
    }
    sip_message refused(code, reason, request);
    send_response(refused);
}

void call_port::handle_dialog_request(sip_message& request)
{
    // The INVITE that makes an incoming leg names its peer.
    if (incoming && !peer_transport.valid() && request.method == m_invite) {
        peer_source = request.source;
        peer_transport = request.transport;
        if (leg_services.find_registration)
            peer_registration = leg_services.find_registration(request);
    }
    if (request.method == m_ack) {
        // An ACK cannot be challenged: from anyone but the peer it is
        // dropped, with the answer or media it might carry.
        if (!from_peer(request))
            return;
        request.authenticated = true;
    }
    // What the peer tells of itself; a stranger's word changes nothing.
    if (from_peer(request)) {
        check_supported(request);
        request_source = request.source;
        request_transport = request.transport;
    }

    if (request.method == m_ack) {
        if (!last_invite.empty() && request.cseq == last_invite.cseq) {
            last_invite.clear();
            if (!request.sdp_bodies.empty())
                process_sdp_attachment(request);
        }
        return;
    }

    if (request_loop(request)) {
        sip_message loop(482, str("Loop Detected"), request);
        send_response(loop);
        return;
    }

    if (incoming && !policy_received) {
        // The INVITE's own CANCEL ends it while it waits: it must not wait
        // for the INVITE's answer, which would leave it nothing to cancel.
        if (request.method == m_cancel && from_peer(request) && cancel_held_invite(request, policy_queue, false))
            return;
        if (!policy_requested) {
            // The policy is asked about From, the identity the call is
            // classified by: call control honours P-Preferred-Identity only
            // when it names that same account (or comes from a trunk).
            trunk_line = !trunk_name.empty() && leg_services.on_trunk_line
                && leg_services.on_trunk_line(request, trunk_name);
            soap_dialog_request_dialog_policy(slot, transport_text(request), request.from.content(),
                request.to.content(), trunk_name, trunk_line);
            policy_requested = true;
        }
        // An unproven caller's repeated INVITE is not held twice: its answer
        // is one, and the 100 below already went.
        bool const repeated = unproven_caller && std::any_of(policy_queue.begin(), policy_queue.end(),
            [&request](sip_message const& held) {
                return held.method == request.method && held.cseq == request.cseq;
            });
        if (!repeated) {
            policy_queue.push_back(request);
            if (int(policy_queue.size()) > policy_queue_limit) {
                log_add_message(log_group::sip, 4,
                    str::sprintf("Security has %d pending packets", str::arg_int(int(policy_queue.size()))));
                policy_queue.pop_front();
            }
        }
        // At once, also for a caller that proves nothing yet: with the
        // stateless answer that may follow it is two packets, and a caller
        // that hears nothing repeats its INVITE, which costs more.
        if (!trying_sent) {
            sip_message trying(100, str("Trying"), request);
            send_response(trying);
            trying_sent = true;
        }
        return;
    }

    if (apply_security_policy(request))
        return;
    request.authenticated = true;

    // Every offer is decided here, before call control is asked to ring.
    if (str const why = unanswerable_offer(request); !why.empty()) {
        log_msg(log_group::media, 5, why);
        refuse_offer(request, 488, str("Not Acceptable Here"));
        return;
    }
    if (!process_sdp_attachment(request)) {
        log_add_message(log_group::media, 5, str("process sdp returned failed"));
        refuse_offer(request, 415, str("Unsupported Media Type"));
        return;
    }

    if (!state_received) {
        if (request.method == m_cancel && cancel_held_invite(request, state_queue, true))
            return;
        if (!state_requested && request.method != m_invite) {
            // Only an INVITE asks for a call. Whatever else reaches a leg
            // whose INVITE never got through (challenged, refused) finds no
            // transaction to cancel and no dialog: it is answered, and the
            // callee hears nothing.
            sip_message none(481, str("Call/Transaction Does Not Exist"), request);
            send_response(none);
            return;
        }
        if (!state_requested) {
            str const registration
                = leg_services.find_registration ? leg_services.find_registration(request) : str();
            // The tags name the dialog for a later Replaces: the device's in
            // From, the exchange's own in To.
            soap_dialog_request_dialog_state(slot, call_id, tagged(name_address(request.from), request.from.tag()),
                tagged(name_address(request.to), from.tag()),
                request.request_uri.serialize(), transport_text(request), send_codec, trunk_name, trunk_line,
                request.get_other_header(h_replaces, c_none), request.get_other_header(h_ppi, c_none), registration,
                privacy_id(request));
            state_requested = true;
        }
        state_queue.push_back(request);
        if (!trying_sent) {
            sip_message trying(100, str("Trying"), request);
            send_response(trying);
            trying_sent = true;
        }
        return;
    }

    if (request.method == m_invite) {
        // A retransmitted or older INVITE is dropped without answer.
        if (!last_invite.empty() && request.cseq <= last_invite.cseq)
            return;
        last_invite = request;
        handle_dialog_invite_request(request);
        return;
    }
    str const& m = request.method;
    if (m == m_cancel) {
        // A CANCEL belongs to the INVITE transaction it names (RFC 3261
        // 9.2), not to the order of the dialog's other requests: a PRACK or
        // UPDATE with a higher number must not hide it.
        // An INVITE refused already has nothing left to cancel: a second
        // final answer and a second hang-up would follow its first.
        bool const refused = last_final_code >= 300 && last_final_cseq == int(last_invite.cseq);
        if (cancels_invite(request) && !refused)
            handle_dialog_cancel_request(request);
        else {
            sip_message none(481, str("Call/Transaction Does Not Exist"), request);
            send_response(none);
        }
        return;
    }
    if (!last_request.empty() && request.cseq <= last_request.cseq)
        return;
    last_request = request;
    if (m == m_bye)
        handle_dialog_bye_request(request);
    else if (m == m_info)
        handle_dialog_info_request(request);
    else if (m == m_refer)
        handle_dialog_refer_request(request);
    else if (m == m_prack)
        handle_dialog_prack_request(request);
    else if (m == m_update)
        handle_dialog_update_request(request);
    else if (m == m_options)
        handle_dialog_options_request(request);
    else if (m == m_notify)
        handle_dialog_notify_request(request);
    else
        send_general_response(501, str("Not Implemented"));
}

void call_port::handle_dialog_invite_request(sip_message& invite)
{
    if (state_code < 200) {
        offer_sent = true;
        return;
    }
    if (state_code >= 300) {
        send_invite_response(state_code, state_reason);
        offer_sent = true;
        return;
    }
    if (!offer_sent) {
        send_connected();
        offer_sent = true;
        return;
    }
    if (!fax.empty()) {
        // On fax every offer gets the T.38 description (not twice).
        send_invite_response(200, str("Ok"), local_sdp);
        return;
    }
    auto hold_timeout = [] {
        int t = ctrl_read_registry(ctrl_settings::timeout_hold).value();
        return t < 10 ? 10 : t;
    };
    if (attachment_state != 0) {
        set_rtp_timeout(hold_timeout());
        offer_sent = true;
        return;
    }
    update_codecs();
    if (cn_mode && !local_key.empty()) {
        // Coming back from hold under SRTP: a fresh key for the new session.
        local_key = utils::generate_randbin(30);
        srtp_key_send();
        update_sdp_crypto();
        increment_version(local_sdp);
    }
    set_local_sdp();
    send_update();
    str const direction = remote_sdp.get_sdp_state();
    soap_dialog_hold_request(slot, direction);
    if (direction == "recvonly" || direction == "sendonly" || direction == "inactive") {
        cn_mode = true;
        cn_ticks = 0;
        set_rtp_timeout(hold_timeout());
        determine_pt_mode();
    } else {
        if (cn_mode && !local_key.empty()) {
            ssrc = utils::generate_randbin(4);
            rtp_seq = (utils::rand() & 0x7fff) + 16384;
            srtp_key_send();
        }
        cn_mode = false;
        talkspurt = false;
        for (int d : rtp_dests)
            if (d >= 0 && d < call_port_count && !call_ports[d].empty())
                call_ports[d].clear_jitter(slot, 0);
        int t = ctrl_read_registry(ctrl_settings::timeout_connected).value();
        set_rtp_timeout(t < 10 ? 10 : t);
        determine_pt_mode();
    }
    offer_sent = true;
}

void call_port::handle_dialog_bye_request(sip_message& bye)
{
    sip_message ok(200, c_ok, bye);
    if (!contact.empty())
        ok.add_contact(contact.serialize());
    send_response(ok);

    if (rtp_received && rtp_dests.size() == 1) {
        int const other = *rtp_dests.begin();
        if (other >= 0 && other < call_port_count) {
            call_port& peer = call_ports[other];
            rtimestamp const now = rtimestamp::now_quick();
            int const silence = now.diff_ms(peer.last_rtp_time);
            if (!peer.last_rtp_time.empty() && silence > 5000) {
                log_add_message(log_group::app, 6,
                    str::sprintf("The call port %d local sdp mode %s, remote sdp mode %s, other port %d local sdp "
                                 "mode %s, remote sdp mode %s",
                        str::arg_int(slot), local_sdp.get_sdp_state(), remote_sdp.get_sdp_state(), str::arg_int(other),
                        peer.local_sdp.get_sdp_state(), peer.remote_sdp.get_sdp_state()));
                str const body = str::sprintf(
                    "One side of the call between %s and %s did not receive media for %d.%d s and the other side of "
                    "the call disconnected the call. The address of the other side was %s (User-Agent=%s). You may "
                    "use this email as hint for a potential problem. The SIP messages are attached.\r\n\r\n",
                    from.addr_spec().serialize(), to.addr_spec().serialize(), str::arg_int(silence / 1000),
                    str::arg_int(silence % 1000 / 100), utils::readable_ip(peer.request_source), peer.user_agent);
                str const attachment
                    = str::sprintf("\n\n%s\n\n==============================\n\n%s\n\n", sip_log, peer.sip_log);
                log_add_message(log_group::sip, 6, attachment);
                soap_admin_email(ctrl_variable_lookup(ctrl_settings::email_bye_no_media),
                    str("User disconnects call "), body, attachment);
            }
        }
    }
    end_reason = str("AN");
    send_rtcp_bye(str("Call Disconnected"));
    soap_dialog_hangup_request(slot, hangup_reason_bye, get_vq_report());
}

bool call_port::cancels_invite(sip_message const& cancel) const
{
    return !last_invite.empty() && cancel_of(cancel, last_invite);
}

bool call_port::cancel_held_invite(sip_message& cancel, std::list<sip_message>& queue, bool reported)
{
    for (auto held = queue.begin(); held != queue.end(); ++held) {
        if (held->method != m_invite || !cancel_of(cancel, *held))
            continue;
        sip_message ok(200, c_ok, cancel);
        send_response(ok);
        state_code = 487;
        state_reason = str("Request Terminated");
        sip_message terminated(487, state_reason, *held);
        send_response(terminated);
        queue.erase(held);
        // Call control heard of the call only when the INVITE asked for it.
        if (reported)
            soap_dialog_hangup_request(slot, hangup_reason_cancel, get_vq_report());
        return true;
    }
    return false;
}

void call_port::handle_dialog_cancel_request(sip_message& cancel)
{
    sip_message ok(200, c_ok, cancel);
    send_response(ok);
    if (connect_time.empty()) {
        send_invite_response(487, str("Request Terminated"));
        state_code = 487;
    } else
        send_bye();
    soap_dialog_hangup_request(slot, hangup_reason_cancel, get_vq_report());
}

void call_port::handle_dialog_info_request(sip_message& info)
{
    str const type = info.content_type.get_field(0, ';').tolower().strip(str::lws);
    str const body = info.other_bodies.empty() ? str() : info.other_bodies.front();
    if (!body.empty() && type == c_dtmf_relay) {
        str rest = body;
        while (!rest.empty()) {
            str const line = rest.get_first_line();
            int const eq = line.find(str("="));
            if (eq < 0 || line.leftstr(eq) != "Signal")
                continue;
            int const key = signal_key(line.substr(eq + 1).strip(str::lws));
            log_add_message(log_group::sip, 8,
                str::sprintf("Received INFO DTMF %s", keys_secret ? str("*") : decimal(key)));
            if (analyse_dtmf)
                handle_dtmf(key);
            send_telephony_event(key);
        }
    }
    // Advice of charge and text go on to the bridged legs.
    if (!body.empty() && type == c_aoc)
        send_aoc(body);
    else if (!body.empty() && type == c_text_plain)
        forward_info_message(body);
    str const cmc = info.get_other_header(h_x_client_code, c_none);
    if (!cmc.empty())
        soap_send_cmc(slot, cmc);
    str const record = info.get_other_header(h_record, c_none);
    str const wanted = record.strip(str::lws).tolower();
    if (last_request.empty())
        return;
    sip_message ok(200, c_ok, last_request);
    if (!record.empty()) {
        // Only a change goes on: a phone repeating "on" costs call control
        // nothing.
        if ((wanted == "on" || wanted == "off") && wanted != record_state) {
            record_state = wanted;
            soap_dialog_rec_request(slot, wanted);
        }
        ok.add_other_header(h_record, record);
    }
    send_response(ok);
    last_request.clear();
}

void call_port::handle_dialog_prack_request(sip_message& prack)
{
    send_general_response(200, c_ok);
    str const rack = prack.get_other_header(h_rack, c_none);
    if (leg_services.stop_message_repetition)
        leg_services.stop_message_repetition(call_id, rack.get_field(1, ' ').value(), rack.get_field(2, ' '));
}

void call_port::handle_dialog_refer_request(sip_message& refer)
{
    send_general_response(202, str("Accepted"));
    str const refer_to = refer.get_other_header(h_refer_to, h_refer_to_c);
    str const referred_by = refer.get_other_header(h_referred_by, h_referred_by_c);
    refer_sub = refer.get_other_header(h_refer_sub, c_none);
    if (!refer_sub.icmp("false")) {
        sip_message notify(m_notify, from, to, call_id, str());
        notify.content_type = c_sipfrag;
        notify.other_bodies.push_back(str("SIP/2.0 200 Ok\r\n"));
        notify.add_other_header(h_subscription_state, str("terminated;reason=noresource"));
        notify.add_other_header(h_event, str("refer"));
        send_request(notify);
    }
    soap_dialog_refer_request(slot, refer_to, referred_by, refer.get_other_header(h_user_agent, c_none));
}

void call_port::handle_dialog_update_request(sip_message& update)
{
    bool const has_sdp = !update.sdp_bodies.empty();
    if (has_sdp) {
        update_codecs();
        increment_version(local_sdp);
        set_local_sdp();
        set_offer_answer_hint();
        oa_state = 5;
        determine_send_codec();
    }
    if (last_request.empty())
        return;
    sip_message ok(200, c_ok, last_request);
    if (!contact.empty())
        ok.add_contact(contact.serialize());
    if (has_sdp) {
        set_offer_answer_hint();
        ok.sdp_bodies.push_back(local_sdp);
        ok.content_type = c_application_sdp;
    }
    send_response(ok);
    last_request.clear();
}

void call_port::handle_dialog_notify_request(sip_message&) { send_general_response(200, c_ok); }

void call_port::handle_dialog_options_request(sip_message&) { send_general_response(200, c_ok); }
