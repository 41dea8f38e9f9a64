#include "sipserver/forward.h"

#include <deque>
#include <map>

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "db/config.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "runtime/locks.h"
#include "security/auth.h"
#include "sip/sip_message.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/pnp.h"
#include "sipserver/policy.h"
#include "sipserver/publish.h"
#include "sipserver/regserv.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "sipserver/trunk.h"

namespace {

str const c_allow("Allow");
str const c_allowed_methods("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
str const c_event_compact("o");
str const c_subject("Subject");
str const c_subject_compact("s");
str const c_ua_profile("ua-profile");
str const c_lo("lo");
str const c_rx("Rx");
str const c_reject("reject");
str const c_sip_scheme("sip");
str const c_sips_scheme("sips");
str const c_star("*");

// Answers built from the request, sent back the way it came.
void answer(sip_message const& request, int code, char const* reason)
{
    sip_message response(code, str(reason), request);
    send_packet(response);
}

// A new call refused for load, before anything rings: the caller may try
// again later, and the calls already taken keep the exchange's time.
sip_message load_refusal(sip_message const& request)
{
    sip_message response(503, str("Service Unavailable"), request);
    response.add_other_header(c_retry_after, c_load_retry_after);
    return response;
}

void refuse_for_load(sip_message const& request) { send_packet(load_refusal(request)); }

// True when a message between the two halves has waited longer than the
// setting allows: the answers to the calls already taken are late, and a
// call taken now would be answered later still. By age, not by count: a
// burst that is read in time is no overload.
bool setup_too_late()
{
    int const limit = ctrl_read_number(ctrl_settings::call_setup_wait, 0);
    return limit > 0 && bus_oldest_wait_ms() > limit;
}

// True when the two legs of a new call would eat into the slots kept for
// the calls already taken (a transfer, a mailbox, a recording).
bool legs_short()
{
    int const reserve = ctrl_read_number(ctrl_settings::call_leg_reserve, 0);
    return call_port_legs_committed() + 2 > call_port_limit() - reserve;
}

bool setting_is_false(ctrl_settings::setting id) { return ctrl_read_registry(id) == str::f; }

bool is_star_contact(from_to_spec const& c) { return c.addr_spec().serialize() == c_star; }

// Step 2: a TLS peer whose connection carries a confirmed registration of the
// identity it claims is taken as authenticated.
void identify_by_transport(sip_message& request)
{
    if (!request.transport.is_tls())
        return;
    // The identity the request acts as is its From (the legs ask the policy
    // about From too): a registration of another identity proves nothing.
    from_to_spec const& claimed = request.from;
    auto const from_there = ipadr2regs.find(ipadr2regs_key(request.transport, request.source));
    if (from_there == ipadr2regs.end())
        return;
    for (str const& id : from_there->second) {
        auto r = reg_ins.find(id);
        if (r == reg_ins.end() || !r->second->confirmed)
            continue;
        if (claimed.addr_spec() == from_to_spec(r->second->from).addr_spec()) {
            log_msg(log_group::sip, 8, str("Packet authenticated by transport layer"));
            request.authenticated = true;
            return;
        }
    }
}

// Step 4: registrations and subscriptions go to the registrar.
void forward_registration(sip_message& request, str const& text, bool had_to_tag)
{
    str const event_header = request.get_other_header(c_event, c_event_compact);
    str const event = event_header.get_field(0, ';').strip(str::lws).tolower();
    if (event == c_ua_profile && !setting_is_false(ctrl_settings::sip_mcast_net)) {
        handle_plug_and_play(request, event_header, request.source);
        return;
    }

    int sip_contacts = 0;
    bool star = false;
    for (auto const& c : request.contact) {
        if (is_star_contact(c))
            star = true;
        str const scheme = c.addr_spec().get_scheme();
        if (scheme.icmp(c_sip_scheme) || scheme.icmp(c_sips_scheme))
            sip_contacts++;
    }
    // A REGISTER without any Contact asks what is bound (RFC 3261 10.3):
    // the registrar proves the account before it answers.
    bool const query = request.contact.empty() && request.method == m_register;
    if (star) {
        // "*" removes every binding of the address-of-record: alone, with
        // Expires 0, and only in a REGISTER (RFC 3261 10.3, step 6). The
        // registrar proves the account before it removes anything.
        if (request.method != m_register || request.contact.size() != 1 || !request.expires.is_number() ||
            request.expires.value() != 0) {
            answer(request, 400, "Invalid Request");
            return;
        }
    } else if (sip_contacts != 1 && !query) {
        answer(request, 500, "Expecting One Contact");
        return;
    }

    auto found = reg_ins.find(request.call_id);
    if (found == reg_ins.end() && request.method == m_subscribe && had_to_tag) {
        sip_message gone(410, str("Gone"), request);
        gone.add_other_header(c_retry_after, str("60"));
        send_packet(gone);
        return;
    }
    // A binding moves to another source only once the registrar has checked
    // the request that asks for it.
    reg_in& r = found != reg_ins.end() ? *found->second : create_registration(request);
    (void)text;
    // Nothing reads the request after the registrar.
    r.handle_register_request(std::move(request));
}

// A new call that no trunk brings must prove the account its From names:
// the call-control half asks that of every such caller, known or not. Its
// first INVITE is challenged here, statelessly, as a proxy does: no leg, no
// slot, no transaction, no 100 Trying, nothing that waits for an ACK, so
// that INVITEs nobody answers cost the calls nothing and draw one packet
// each. The INVITE that answers brings a nonce issued to its own dialog and
// source, which the new leg takes and checks against the caller's policy.
// True when the request was answered; nonce is the one to hand on.
bool challenged_before_leg(sip_message& request, str& nonce)
{
    // A TLS flow of the caller's own registration has proved the account.
    if (request.authenticated)
        return false;
    nonce = issued_stateless_nonce(request);
    if (!nonce.empty())
        return false;
    // An account without a password may pass without any challenge; only
    // its policy, asked by the leg, tells whether it has none. Every other
    // caller's INVITE is then challenged as here: statelessly, the leg
    // freed at once (call_port::unproven_caller).
    if (ctrl_read_registry(ctrl_settings::allow_empty_passwords) == str::t)
        return false;
    // The realm the policy of the From account asks for.
    send_stateless_response(
        challenge_response(request, request.from.addr_spec().get_host(), stateless_nonce(request)));
    return true;
}

// Step 5: a new INVITE becomes a leg, or is refused. The slot, -1 when the
// request was answered.
int admit_invite(sip_message& request, str const& text, bool loopback_trunk)
{
    if (request.contact.empty()) {
        // An element of RFC 2543 (no branch cookie) may leave Contact out;
        // the requests of its call then go to its From address.
        if (request.via.empty() || rfc3261_branch(get_via_parameter(request.via.front(), c_branch))) {
            answer(request, 400, "Bad Request");
            return -1;
        }
        request.contact.push_back(from_to_spec(request.from.addr_spec()));
    }
    str const trunk_name = loopback_trunk ? c_lo : find_trunk(request);
    str nonce;
    if (trunk_name.empty() && challenged_before_leg(request, nonce))
        return -1;
    if (too_many_requests(request.source.adr)) {
        log_msg(log_group::sip, 3, str("DoS protection: Not accepting more calls"));
        // One packet for each INVITE of a flood, and nothing kept to repeat
        // it: a caller that did not hear it repeats its INVITE.
        send_stateless_response(load_refusal(request));
        return -1;
    }
    if (performance_break()) {
        refuse_for_load(request);
        return -1;
    }
    if (setup_too_late()) {
        log_msg(log_group::sip, 3, str("Overload: the call set-ups taken are behind, not accepting more calls"));
        refuse_for_load(request);
        return -1;
    }
    if (legs_short()) {
        log_msg(log_group::sip, 3, str("Overload: the call legs left are kept for the calls taken"));
        refuse_for_load(request);
        return -1;
    }
    int const slot = allocate_call_port(request.call_id, request.to.tag());
    if (slot < 0) {
        refuse_for_load(request);
        return -1;
    }
    call_port& leg = call_ports[slot];
    if (!leg.init(request.call_id)) {
        // Never a leg with dead media.
        answer(request, 503, "Service Unavailable");
        call_port::erase_call_port(slot);
        return -1;
    }
    leg.to = request.from;
    leg.from = request.to;
    leg.extract_routing(request);
    leg.incoming = true;
    leg.set_trunk(trunk_name);
    leg.unproven_caller = trunk_name.empty() && !request.authenticated;
    if (!nonce.empty()) {
        spend_stateless_nonce(nonce);
        leg.used_nonces.insert(nonce);
    }
    leg.interface = request.interface;
    leg.add_log(text, c_rx, utils::readable_ip(request.transport, request.source));

    // The way back to the caller: its registered flow, or the source a UDP
    // Via did not name.
    if (request.transport.is_reliable()) {
        if (sip_connections.count(request.interface)) {
            static std::set<str> const none;
            auto const from_there = ipadr2regs.find(ipadr2regs_key(request.transport, request.source));
            for (str const& id : from_there == ipadr2regs.end() ? none : from_there->second) {
                auto r = reg_ins.find(id);
                if (r == reg_ins.end())
                    continue;
                leg.outbound_proxy = str("sip:") + utils::readable_ip(request.source) + str(";transport=")
                    + r->second->transport.serialize();
                leg.outbound_proxy_used = true;
                log_msg(log_group::sip, 9,
                    str::sprintf("Using outbound proxy %s because of flow-label", str::arg_str(leg.outbound_proxy)));
            }
        }
    } else if (!request.received.empty()) {
        leg.outbound_proxy = str("sip:") + utils::readable_ip(request.source) + str(";transport=udp");
        leg.outbound_proxy_used = true;
        log_msg(log_group::sip, 8,
            str::sprintf("Using outbound proxy %s because UDP packet source did not match the via header",
                str::arg_str(leg.outbound_proxy)));
    }
    return slot;
}

// Step 6: a request for a leg.
void to_leg(sip_message& request, int slot)
{
    call_port& leg = call_ports[slot];
    request.call_port = slot;
    leg.trying_sent = false;
    if (request.to.tag().empty())
        request.to.set_tag(leg.from.tag());
    leg.handle_dialog_request(request);
    if (call_ports[slot].empty())
        return;
    // The leg reports a BYE itself (DialogHangup "bye"): one report only. A
    // request the leg challenged, refused or holds ends nothing.
    bool const ends = request.authenticated &&
        (request.method == m_bye || (request.method == m_ack && leg.get_state_code() > 299));
    if (!ends)
        return;
    if (request.method != m_bye)
        soap_dialog_hangup_request(slot, c_reject, leg.get_vq_report());
    call_port::erase_call_port(slot);
}

// The nonces of the challenges to accounts the server holds no credentials
// for, under srv_run_mutex.
std::set<str> unknown_account_nonces;

// Configuration orders held until the call-control half's MessageAnswer:
// its decision (orders switched on, the sender an administrator, an HTTPS
// address) is the answer, so that a refusal there is told as one. Keyed by
// the transaction (Call-ID, From tag, CSeq): a repetition of an order that
// waits is not handed over again; its answer comes with the first one's.
// Under srv_run_mutex.
struct held_order {
    sip_message request;
    rtimestamp since;
};
std::map<str, held_order> held_orders;
// Orders come from the system's own hosts, one at a time: a handful is
// room enough, and a full table refuses openly. The other half decides at
// once; an order it left undecided past the transaction's 32 s has been
// given up by its sender and makes room.
constexpr size_t max_held_orders = 8;
constexpr int held_order_ms = 32000;

str order_key(sip_message const& request)
{
    return request.call_id + str(" ") + request.from.tag() + str(" ") + str(int(request.cseq), 0);
}

void hand_over_order(sip_message const& request, str const& body)
{
    str const key = order_key(request);
    rtimestamp const now = rtimestamp::now_precise();
    for (auto it = held_orders.begin(); it != held_orders.end();) {
        if (now.diff_ms(it->second.since) <= held_order_ms) {
            ++it;
            continue;
        }
        log_msg(log_group::sip, 3, str("Configuration message: no decision came in time"));
        it = held_orders.erase(it);
    }
    if (held_orders.size() >= max_held_orders) {
        answer(request, 503, "Service Unavailable");
        return;
    }
    held_orders.emplace(key, held_order {request, now});
    soap_message(request.from.angle_content(), request.to.angle_content(), request.content_type, body,
        request.get_other_header(c_subject, c_subject_compact), find_registration(request), key);
}

// MessageAnswer: the call-control half's decision on a held order.
void order_decided(str const& body)
{
    auto const it = held_orders.find(bus_field(body, str("Order")));
    if (it == held_orders.end())
        return;
    int code = bus_field(body, str("Code")).value();
    if (code < 200 || code > 699)
        code = 500;
    sip_message response(code, bus_field(body, str("Explanation")), it->second.request);
    held_orders.erase(it);
    send_packet(response);
}

// Step 7: what no leg takes.
void without_leg(sip_message& request)
{
    auto r = reg_ins.find(request.call_id);
    if (r != reg_ins.end()) {
        // The code says what the text says: 500 would tell the peer the
        // server failed, and a load generator's abort would read it so.
        if (!r->second->handle_other_request(request))
            answer(request, 501, "Not Implemented");
        return;
    }
    if (request.method == m_notify) {
        answer(request, 404, "Not Available");
    } else if (request.method == m_message) {
        str const trunk_name = find_trunk(request);
        auto t = trunk_name.empty() ? srvtrunks.end() : srvtrunks.find(trunk_name);
        if (t != srvtrunks.end() && t->second->apply_security_policy(request))
            return;
        // A configuration order replaces every setting: it must prove the
        // From account's password (call control then wants an administrator)
        // and come from a trusted address; a registered flow alone does not
        // do.
        str const media = media_type_of(request.content_type);
        bool const config = media == c_x_pbx_config;
        // A key press switches the account's forwarding and do-not-disturb:
        // like a configuration order it proves the password, and it counts
        // only from the flow of the binding it names.
        bool const key = media == c_application_buttons;
        // A repetition of an order that waits for its decision is answered
        // with it. Checked before the credentials: its nonce was used once
        // already, and a challenge now would be a final answer before the
        // decision.
        if (config && held_orders.count(order_key(request)))
            return;
        if ((config || key) && t != srvtrunks.end()) {
            answer(request, 403, "Authentication Required");
            return;
        }
        // The document replaces every tenant and the system's own login: no
        // account of a domain, its administrator's included, speaks for all
        // of them. The order takes the system's authority only from where
        // the system administrator named for orders (config_order_ip, empty
        // by default), and is refused before any challenge elsewhere. The
        // management list is no such naming: it trusts the machine itself,
        // and a proxy on it relays every phone from 127.0.0.1.
        if (config &&
            !utils::matches_netmask(request.source.adr,
                ctrl_read_registry(ctrl_settings::config_order_ip).strip(str::lws))) {
            log_msg(log_group::sip, 2,
                str::sprintf("Configuration message from %s refused: not an address named in config_order_ip",
                    str::arg_str(utils::readable_ip(request.source.adr, true))));
            answer(request, 403, "Forbidden");
            return;
        }
        // A text speaks for its From account: it comes from that account's
        // own registered flow, or proves the account's credentials.
        if (t == srvtrunks.end() && !request.authenticated &&
            (config || key || find_registration(request).empty())) {
            // An account that is not registered, or cannot give a
            // configuration order, is challenged as one that can: the
            // answer tells nothing of which accounts exist.
            reg_in* owner = find_registration_of_user(request);
            bool const provable = owner && !((config || key) && owner->password.empty());
            if (provable ? owner->apply_security_policy(request)
                         : challenge_unknown_account(request, unknown_account_nonces))
                return;
            request.authenticated = true;
        }
        str const body = request.other_bodies.empty() ? str() : request.other_bodies.front();
        if (config) {
            hand_over_order(request, body);
            return;
        }
        soap_message(request.from.angle_content(), request.to.angle_content(), request.content_type, body,
            request.get_other_header(c_subject, c_subject_compact), find_registration(request));
        answer(request, 200, "Ok");
    } else if (request.method == m_publish) {
        handle_publish(request);
    } else if (request.method == m_options) {
        sip_message response(200, str("Ok"), request);
        response.add_other_header(c_allow, c_allowed_methods);
        send_packet(response);
    } else if (request.method == m_ack) {
        // Nothing answers an ACK.
    } else if (request.method == m_bye || request.method == m_cancel) {
        answer(request, 481, "Call/Transaction Does Not Exist");
    } else {
        answer(request, 501, "Not Supported");
    }
}

// Time stamps of the new calls admitted within the last second, per source
// address, under srv_run_mutex. The table is bounded: past its size the
// sources that were quiet for a second go, and while it stays full the
// newcomers share one history.
constexpr int invite_burst = 254;
constexpr size_t max_invite_sources = 4096;
std::map<str, std::deque<rtimestamp>> invite_history;
std::deque<rtimestamp> invite_overflow;
rtimestamp invite_sweep;

} // namespace

void travel_forward(sip_message& request, str const& text)
{
    srv_run_mutex.must_own("travel_forward");
    if (request.via.empty())
        return;
    identify_by_transport(request);

    bool const had_to_tag = !request.to.tag().empty();
    bool loopback_trunk = false;
    if (!had_to_tag) {
        if (request.method == m_cancel && request.call_port >= 0) {
            str const local = call_ports[request.call_port].from.tag();
            if (!local.empty())
                request.to.set_tag(local);
        } else if (request.method == m_invite) {
            str const from_tag = request.from.tag();
            if (find_port(request.call_id, from_tag, str()) >= 0) {
                if (!setting_is_false(ctrl_settings::loop_detection)) {
                    tag_invite(request);
                    answer(request, 482, "Loop Detected");
                    return;
                }
                loopback_trunk = true;
            }
            int const existing = find_port(request.call_id, str(), from_tag);
            if (existing >= 0) {
                log_msg(log_group::sip, 8, str("Tagging request with existing tag"));
                request.to.set_tag(call_ports[existing].from.tag());
                request.call_port = existing;
            } else {
                tag_invite(request);
            }
        } else if (request.method == m_register || request.method == m_subscribe || request.method == m_publish
            || request.method == m_options) {
            tag_invite(request);
        }
    }

    if (request.method == m_register || request.method == m_subscribe) {
        forward_registration(request, text, had_to_tag);
        return;
    }
    if (request.method == m_invite && request.call_port < 0) {
        int const slot = admit_invite(request, text, loopback_trunk);
        if (slot < 0)
            return;
        request.call_port = slot;
    }
    if (request.call_port >= 0 && request.call_port < call_port_count && !call_ports[request.call_port].empty()) {
        to_leg(request, request.call_port);
        return;
    }
    without_leg(request);
}

void travel_backward(sip_message& response)
{
    srv_run_mutex.must_own("travel_backward");
    if (response.via.empty() || response.status_code == 100)
        return;
    if (response.cseq_method == m_register) {
        if (trunk* t = trunk_index_callid(response.call_id)) {
            t->on_register_response(response);
            return;
        }
    }
    int const slot = response.call_port;
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty()) {
        log_msg(log_group::sip, 8,
            str::sprintf("Response %d %s for %s goes no further: no leg or trunk waits for it",
                str::arg_int(response.status_code), str::arg_str(response.cseq_method),
                str::arg_str(response.call_id)));
        return;
    }
    call_port& leg = call_ports[slot];
    leg.handle_dialog_response(response);
    if (leg.empty())
        return;
    // A followed redirect has sent a new INVITE: the leg goes on.
    if (response.cseq_method == m_invite && response.status_code > 299 && leg.connect_time.empty()
        && !leg.invite_pending) {
        log_msg(log_group::sip, 5,
            str::sprintf("INVITE Response %d %s: Terminate %s", str::arg_int(response.status_code),
                str::arg_str(response.reason_phrase), str::arg_str(response.call_id)));
        soap_dialog_hangup_request(slot, leg.get_disconnect_reason(), leg.get_vq_report());
        call_port::erase_call_port(slot);
    } else if (response.cseq_method == m_bye && response.status_code > 199) {
        log_msg(log_group::sip, 5, str::sprintf("BYE Response: Terminate %s", str::arg_str(response.call_id)));
        leg.receive_bye_response();
        soap_dialog_hangup_request(slot, leg.get_disconnect_reason(), leg.get_vq_report());
        call_port::erase_call_port(slot);
    }
}

void tag_invite(sip_message& request)
{
    str const digest = auth_md5_hex(request.request_uri.serialize() + str(" ") + request.call_id);
    request.to.set_tag(digest.leftstr(10));
}

str get_branch(sip_message const& request)
{
    str key = request.call_id;
    key += ' ';
    if (!request.via.empty()) {
        str const branch = get_via_parameter(request.via.front(), c_branch);
        if (!branch.empty()) {
            key += branch;
            key += ' ';
        }
    }
    key += str::sprintf("%d", str::arg_int(int(request.cseq)));
    key += request.invite_transaction ? m_invite : request.method;
    return auth_md5_hex(key);
}

bool too_many_requests(str const& address)
{
    int const limit = ctrl_read_registry(ctrl_settings::max_udp_invite).value();
    if (limit <= 0)
        return false;
    rtimestamp const now = rtimestamp::now_quick();
    auto quiet = [&now](std::deque<rtimestamp> const& h) { return h.empty() || now.diff_ms(h.back()) > 999; };
    auto it = invite_history.find(address);
    // At most one sweep a second: a stream of new sources must not make
    // every INVITE walk the whole table.
    if (it == invite_history.end() && invite_history.size() >= max_invite_sources &&
        (invite_sweep.empty() || now.diff_ms(invite_sweep) > 999)) {
        invite_sweep = now;
        for (auto i = invite_history.begin(); i != invite_history.end();)
            i = quiet(i->second) ? invite_history.erase(i) : std::next(i);
    }
    std::deque<rtimestamp>& history = it != invite_history.end() ? it->second
        : invite_history.size() < max_invite_sources              ? invite_history[address]
                                                                  : invite_overflow;
    while (!history.empty() && now.diff_ms(history.front()) > 999)
        history.pop_front();
    int const count = int(history.size());
    if (count >= invite_burst || count > limit)
        return true;
    history.push_back(now);
    return false;
}

void reset_too_many_requests()
{
    invite_history.clear();
    invite_overflow.clear();
    invite_sweep = rtimestamp();
}

bool performance_break()
{
    str const setting = ctrl_read_registry(ctrl_settings::performance_limit);
    if (setting.strip(str::lws).empty())
        return false;
    int const limit = setting.value();
    int const meter = get_performance();
    if (limit < 1 || limit > 99 || meter <= limit)
        return false;
    log_msg(log_group::general, 2, str("CPU limit exceeded, rejecting incoming call"));
    soap_admin_email(ctrl_variable_lookup(ctrl_settings::email_cpu_limit), str("CPU Limit"),
        str::sprintf("CPU meter shows %d, which is over the threshold of %d. Therefore, a new call has been rejected",
            str::arg_int(meter), str::arg_int(limit)),
        str());
    return true;
}

void install_forward_bus_handlers() { bus_install(ssoap::c_soap_message_answer, &order_decided); }

void soap_message(str const& from, str const& to, str const& type, str const& body, str const& subject, str const& id,
    str const& order)
{
    using namespace ssoap;
    str b = c_soap_message_start;
    bus_add_text(b, c_from_start, c_from_end, from);
    bus_add_text(b, c_to_start, c_to_end, to);
    bus_add_text(b, c_type_start, c_type_end, type);
    bus_add_text(b, c_body2_start, c_body2_end, body);
    bus_add_text(b, c_subject_start, c_subject_end, subject);
    bus_add_text(b, c_id_start, c_id_end, id);
    if (!order.empty())
        bus_add_text(b, c_order_start, c_order_end, order);
    b += c_soap_message_end;
    soap_send_request(b);
}
