#include "cti/csta_services.h"

#include <climits>
#include <set>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "bus/soap_register.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/leg_events.h"
#include "callcontrol/pending.h"
#include "callcontrol/soap_dialog.h"
#include "cti/csta.h"
#include "cti/csta_vocab.h"
#include "cti/notify.h"
#include "db/tables.h"
#include "features/click2dial.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "sip/sip_uri.h"
#include "web/http.h"

namespace cti {

namespace {

// The SOAP 1.1 envelope namespace whole, with its final "/": a client reads
// an envelope of any other namespace as no envelope at all.
str const soap_env_ns("http://schemas.xmlsoap.org/soap/envelope/");

// Values of the documents come from devices and applications: escaped.
str services_x(str const& value) { return xml_tree::txt2xml(value); }

str services_root(char const* name, str const& ns, str const& content, bool crlf)
{
    return csta_declaration + str("<") + str(name) + str(" xmlns=\"") + ns + str("\">") + content + str("</") + str(name) +
        str(crlf ? ">\r\n" : ">");
}


// A connection identifier's call and device.
struct connection_id {
    str call_id, device;
};
connection_id connection_of(std::map<str, str> const& c, str const& name)
{
    auto const inner = csta_children(csta_child(c, name));
    return {csta_text(inner, csta_call_id), csta_text(inner, csta_device_id)};
}

// The last leg of the leg's call other than the leg itself, in row order.
int other_leg(int leg)
{
    int const cobj = legs.get(leg, leg_reference).value();
    int other = 0;
    for (int l : legs.search_list(leg_reference, decimal(cobj), INT_MAX, 0, false))
        if (l != leg)
            other = l;
    return other;
}

// The account of a device the caller may use; 0 when there is none.
int device_account(csta_caller const& c, str const& device)
{
    int const account = device.empty() ? 0 : find_user(device, false);
    return account != 0 && csta_may_use_account(c, account) ? account : 0;
}

void hold(int leg, bool on)
{
    // Call control knows the leg by its dialog's id.
    str const dialog = legs.get(leg, leg_call_id);
    dialog_hold_input in;
    in.call_id = dialog;
    in.state = str(on ? "recvonly" : "sendrecv");
    dialog_hold(in);
    // The phone was not asked to hold and still sends: its partner, now
    // hearing the music, must not hear it too.
    if (!on || legs.get(leg, leg_state) != "holding")
        return;
    int const other = call_other_side(legs.get(leg, leg_reference).value(), leg);
    if (other != 0 && legs.get(other, leg_state) == "onhold")
        soap_stop_relay(dialog, legs.get(other, leg_call_id));
}

// The remaining party of the leg's call goes to the destination; the leg
// (and every other but that party) is hung up. False: no other party.
bool transfer_other_party(int leg, int account, str const& destination, bool deflect)
{
    int const other = other_leg(leg);
    if (other == 0)
        return false;
    int const cobj = legs.get(leg, leg_reference).value();
    cobjs.set(cobj, cobj_primary_leg, decimal(other), false, false);
    if (deflect) {
        legs.set(leg, leg_redirect_num, destination, false, false);
        legs.set(leg, leg_disconnect_reason, c_reason_redirect, false, false);
    }
    dialog_hangup_all_others(cobj, other);
    dial_a_number(legs.get(other, leg_extension).value(), cobj, convert_to_uri(destination, get_domain(account)), str());
    return true;
}

// Starts the account's click-to-dial call; its first leg's Call-ID, empty
// when none was created. Every phone of the account is rung on a leg of
// its own: all of them carry that id, so that it names the call whichever
// phone answers (the first leg ends when another answers).
str start_call(int account, str const& destination, bool auto_answer)
{
    str const first = get_canonical_user_name(account);
    str const call_id = auto_answer ? click2dial_start2(account, first, destination, str())
                                    : click2dial_start(account, first, destination, str());
    int const leg = call_id.empty() ? 0 : legs.search(leg_sip_id, call_id);
    if (leg == 0)
        return call_id;
    for (int l : legs.search_list(leg_reference, legs.get(leg, leg_reference), INT_MAX, 0, false))
        legs.set(l, leg_cti_id, call_id, false, false);
    return call_id;
}

// ---- the features, shared by TCP and SOAP ----

str dnd_value(int account) { return str(get_extension_parm(account, extensions_dnd) == "true" ? "true" : "false"); }

// Empty, or the error for an unknown forwarding type (nothing stored).
str set_forwarding(int account, std::map<str, str> const& top)
{
    str const type = csta_text(top, csta_forwarding_type);
    bool const on = csta_text(top, csta_activate_forward) == "true";
    str const number = on ? csta_text(top, csta_forward_dn) : str();
    if (type == csta_forward_all)
        set_extension_parm(account, extensions_cfa, number);
    else if (type == csta_forward_busy)
        set_extension_parm(account, extensions_cfb, number);
    else if (type == csta_forward_noans) {
        set_extension_parm(account, extensions_cfn, number);
        if (on)
            set_extension_parm(account, extensions_cfn_timeout, decimal(csta_text(top, csta_ring_count).value() * 6));
    } else
        return csta_invalid_forwarding_type;
    return str();
}

// The forwarding list of the account, each item built by the builder.
str forwarding_items(int account, str (*item)(str const&, str const&, str const&, int))
{
    str const cfa = get_extension_parm(account, extensions_cfa);
    str const cfr = get_extension_parm(account, extensions_cfr);
    if (!cfa.empty() || !cfr.empty())
        return item(csta_forward_all, str("true"), cfr.empty() ? cfa : cfr, 0);
    str items;
    str const cfb = get_extension_parm(account, extensions_cfb);
    if (!cfb.empty())
        items += item(csta_forward_busy, str("true"), cfb, 0);
    str const cfn = get_extension_parm(account, extensions_cfn);
    if (!cfn.empty())
        items += item(csta_forward_noans, str("true"), cfn,
            get_extension_parm(account, extensions_cfn_timeout).value() / 6 + 1);
    return items;
}

str mwi_value(int account)
{
    return str(get_extension_parm(account, extensions_vm_indicator).get_field(0, '/').value() != 0 ? "true" : "false");
}

// ---- TCP ----

struct tcp_answer {
    str const& invoke;
    int& status;
    str& status_text;
    str& response;

    void ok(str const& document)
    {
        status = 200;
        status_text = str("Ok");
        response = csta_add_response_header(invoke, document);
    }
    void positive(str const& name) { ok(csta_positive_response(name)); }
    void error(str const& operation)
    {
        status = 500;
        status_text = operation;
        response = csta_add_response_header(invoke, csta_error_response(operation));
    }
};

void feature_service(csta_service service, std::map<str, str> const& top, csta_caller const& c, tcp_answer& a)
{
    str const device = csta_text(top, csta_device);
    int const account = device_account(c, device);
    if (account == 0) {
        if (service == csta_service::set_dnd || service == csta_service::set_mwi)
            log_msg(log_group::app, 5,
                str::sprintf(service == csta_service::set_dnd ? "csta_set_dnd: invalid device id %s"
                                                               : "csta_set_mwi: invalid device id %s",
                    str::arg_str(device)));
        a.error(csta_invalid_device_id);
        return;
    }
    switch (service) {
    case csta_service::get_mwi:
        a.ok(csta_get_mwi_response(mwi_value(account)));
        return;
    case csta_service::set_mwi:
        if (csta_text(top, csta_mwi_on) == "false")
            set_extension_parm(account, extensions_vm_indicator, str());
        notify_mwi(account, 0);
        a.positive(csta_set_mwi_response);
        return;
    case csta_service::get_dnd:
        a.ok(csta_get_dnd_response(dnd_value(account)));
        return;
    case csta_service::set_dnd:
        set_extension_parm(account, extensions_dnd, csta_text(top, csta_dnd_on));
        a.positive(csta_set_dnd_response);
        return;
    case csta_service::get_forwarding:
        a.ok(csta_get_forwarding_response(forwarding_items(account, &csta_build_forwarding_item)));
        return;
    case csta_service::set_forwarding:
        if (str const e = set_forwarding(account, top); !e.empty())
            a.error(e);
        else
            a.positive(csta_set_forwarding_response);
        return;
    default:
        a.error(csta_service_not_supported);
        return;
    }
}

// The leg of a connection the caller may act on; 0 when none.
int usable_leg(csta_caller const& c, str const& call_id)
{
    if (call_id.empty())
        return 0;
    // A call the exchange placed: of the phones it rang, the one that
    // answered, else one still ringing.
    int best = 0, best_rank = -1;
    for (int leg : legs.search_list(leg_cti_id, call_id, INT_MAX, 0, false)) {
        if (!csta_may_use_leg(c, leg))
            continue;
        str const state = legs.get(leg, leg_state);
        int const rank = dialog_established(state) ? 2 : state != c_terminated ? 1 : 0;
        if (rank > best_rank) {
            best = leg;
            best_rank = rank;
        }
    }
    if (best != 0)
        return best;
    // A phone chooses its own Call-ID: another leg may carry the same one.
    for (int leg : legs.search_list(leg_sip_id, call_id, INT_MAX, 0, false))
        if (csta_may_use_leg(c, leg))
            return leg;
    return 0;
}

// The connection a call service acts on, by the element that names it.
str const& first_connection_name(csta_service service)
{
    switch (service) {
    case csta_service::answer_call:
        return csta_call_tobe_answered;
    case csta_service::clear_connection:
        return csta_connection_tobe_cleared;
    case csta_service::consultation_call:
        return csta_existing_call;
    case csta_service::deflect_call:
        return csta_call_tobe_diverted;
    case csta_service::hold_call:
        return csta_call_tobe_held;
    case csta_service::retrieve_call:
        return csta_call_tobe_retrieved;
    default:
        return csta_active_call;
    }
}

void call_service(csta_service service, std::map<str, str> const& top, csta_caller const& c, tcp_answer& a)
{
    if (service == csta_service::generate_digits) {
        a.error(csta_service_not_supported);
        return;
    }
    if (service == csta_service::make_call) {
        str const device = csta_text(top, csta_calling_device);
        int const account = device_account(c, device);
        if (account == 0) {
            a.error(csta_invalid_device_id);
            return;
        }
        if (get_registrations(account, str()).empty()) {
            a.error(csta_invalid_device_state);
            return;
        }
        str const called = csta_text(top, csta_called_directory_number);
        str const call_id = called.empty()
            ? str()
            : start_call(account, called, csta_text(top, csta_auto_originate).icmp(csta_do_not_prompt));
        // An application must not be told of a call that never started.
        if (call_id.empty()) {
            a.error(csta_invalid_called_device_id);
            return;
        }
        a.ok(csta_make_call_response(call_id, device));
        return;
    }
    bool const two_calls = service == csta_service::alternate_call || service == csta_service::reconnect_call ||
        service == csta_service::transfer_call;
    connection_id const active = connection_of(top, first_connection_name(service));
    int const account = device_account(c, active.device);
    if (account == 0) {
        a.error(csta_invalid_device_id);
        return;
    }
    int const leg = usable_leg(c, active.call_id);
    connection_id const held = two_calls ? connection_of(top, csta_held_call) : connection_id {};
    int const held_leg = two_calls ? usable_leg(c, held.call_id) : 0;
    if (leg == 0 || (two_calls && held_leg == 0)) {
        a.error(csta_invalid_callid);
        return;
    }
    switch (service) {
    case csta_service::alternate_call:
        hold(leg, true);
        hold(held_leg, false);
        a.positive(csta_alternate_call_response);
        return;
    case csta_service::answer_call:
        soap_send_notify_talk_output(legs.get(leg, leg_call_id), str("talk"));
        a.positive(csta_answer_call_response);
        return;
    case csta_service::clear_connection:
        cobj_hangup(legs.get(leg, leg_reference).value(), 486, c_busy);
        a.positive(csta_clear_connection_response);
        return;
    case csta_service::consultation_call: {
        // A failed service changes nothing: the call is held only for a
        // consultation that starts, and taken back when it does not.
        str const consulted = csta_text(top, csta_consulted_device);
        if (consulted.empty()) {
            a.error(csta_invalid_called_device_id);
            return;
        }
        hold(leg, true);
        str const call_id = start_call(account, consulted, true);
        if (call_id.empty()) {
            hold(leg, false);
            a.error(csta_invalid_called_device_id);
            return;
        }
        a.ok(csta_consultation_call_response(call_id, active.device));
        return;
    }
    case csta_service::hold_call:
        hold(leg, legs.get(leg, leg_state) != "holding");
        a.positive(csta_hold_call_response);
        return;
    case csta_service::reconnect_call:
        cobj_hangup(legs.get(leg, leg_reference).value(), 486, c_busy);
        hold(held_leg, false);
        a.positive(csta_reconnect_call_response);
        return;
    case csta_service::retrieve_call:
        hold(leg, false);
        a.positive(csta_retrieve_call_response);
        return;
    case csta_service::deflect_call:
    case csta_service::single_step_transfer_call: {
        bool const deflect = service == csta_service::deflect_call;
        str const destination = csta_text(top, deflect ? csta_new_destination : csta_transferred_to);
        if (destination.empty()) {
            a.error(csta_invalid_called_device_id);
            return;
        }
        if (!transfer_other_party(leg, account, destination, deflect)) {
            a.error(csta_invalid_callid);
            return;
        }
        a.positive(deflect ? csta_deflect_call_response : csta_single_step_transfer_response);
        return;
    }
    default:
        a.error(csta_service_not_supported);
        return;
    }
}

// ---- SOAP ----

str soap_document(str const& body)
{
    return csta_declaration + str("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + soap_env_ns + str("\" xmlns:csta=\"") + csta_ed4 +
        str("\"><SOAP-ENV:Body>") + body + str("</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n");
}

void soap_ok(str const& document, int& status, str& status_text, str& response)
{
    status = 200;
    status_text = str("Ok");
    response = document;
}

void soap_fault(str const& reason, str const& operation, int& status, str& status_text, str& response)
{
    status = 500;
    status_text = reason;
    response = csta_failed_soap_response(operation);
}

// A device without a domain part is one of the domain "localhost".
str with_default_domain(str const& device)
{
    int const at = device.find(str("@"));
    if (at >= 0 && at + 1 < device.length())
        return device;
    return (at >= 0 ? device.leftstr(at) : device) + str("@localhost");
}

// The account of the SOAP feature request's device, or the fault answered.
int soap_device(csta_caller const& c, std::map<str, str> const& top, int& status, str& status_text, str& response)
{
    int const account = device_account(c, with_default_domain(csta_text(top, csta_device)));
    if (account == 0)
        soap_fault(csta_invalid_device_id, csta_invalid_device_id, status, status_text, response);
    return account;
}

} // namespace

str csta_call_id_of(int leg)
{
    str const placed = legs.get(leg, leg_cti_id);
    return placed.empty() ? legs.get(leg, leg_sip_id) : placed;
}

bool csta_other_phone_connects(int leg)
{
    str const placed = legs.get(leg, leg_cti_id);
    if (placed.empty())
        return false;
    for (int l : legs.search_list(leg_cti_id, placed, INT_MAX, 0, false)) {
        if (l == leg || legs.get(l, leg_extension) != legs.get(leg, leg_extension))
            continue;
        str const state = legs.get(l, leg_state);
        if (state != c_terminated && state != c_idle)
            return true;
    }
    return false;
}

bool csta_may_use_account(csta_caller const& c, int account)
{
    if (account == 0 || c.type > 3)
        return false;
    if (c.type == 0)
        return true;
    if (get_domain(account) != c.domain)
        return false;
    return c.type == 1 || account == c.account;
}

bool csta_may_use_leg(csta_caller const& c, int leg)
{
    if (leg == 0 || c.type > 3)
        return false;
    if (c.type == 0)
        return true;
    int const account = legs.get(leg, leg_extension).value();
    if (c.type == 1) {
        int const domain =
            account != 0 ? get_domain(account) : cobjs.get(legs.get(leg, leg_reference).value(), cobj_domain).value();
        return domain == c.domain;
    }
    return account != 0 && account == c.account;
}

str csta_get_dnd_response(str const& value)
{
    return services_root("GetDoNotDisturbResponse", csta_ed3, csta_element(csta_dnd_on, value), false);
}

str csta_get_mwi_response(str const& value)
{
    return services_root("GetMessageWaitingIndicatorResponse", csta_ed3, csta_element(csta_mwi_on, value), false);
}

str csta_build_forwarding_item(str const& type, str const& status, str const& number, int ring_count)
{
    str out = str("<forwardListItem>") + csta_element(csta_forwarding_type, type) + csta_element(csta_forward_status, status) +
        csta_element(csta_forward_dn, number);
    if (ring_count != 0)
        out += csta_element(csta_ring_count, decimal(ring_count));
    return out + str("</forwardListItem>");
}

str csta_get_forwarding_response(str const& items)
{
    return services_root("GetForwardingResponse", csta_ed3,
        str("<forwardingList>") +
            (items.empty() ? str("<forwardListItem><forwardStatus>false</forwardStatus></forwardListItem>") : items) +
            str("</forwardingList>"),
        false);
}

str csta_make_call_response(str const& call_id, str const& device)
{
    return services_root("MakeCallResponse", csta_ed4,
        str("<callingDevice>") + csta_element(csta_call_id, call_id) + csta_element(csta_device_id, device) +
            str("</callingDevice>"),
        true);
}

str csta_consultation_call_response(str const& call_id, str const& device)
{
    return services_root("ConsultationCallResponse", csta_ed4,
        str("<initiatedCall>") + csta_element(csta_call_id, call_id) + csta_element(csta_device_id, device) +
            str("</initiatedCall>"),
        true);
}

void csta_feature_request(csta_service service, str const& invoke, str const& body, csta_caller const& c,
    int& status, str& status_text, str& response)
{
    tcp_answer a {invoke, status, status_text, response};
    auto const top = csta_children(body);
    if (service >= csta_service::get_mwi && service <= csta_service::set_forwarding)
        feature_service(service, top, c, a);
    else if (service >= csta_service::alternate_call && service <= csta_service::transfer_call)
        call_service(service, top, c, a);
    else
        a.error(csta_service_not_supported);
}

str csta_positive_soap_response(str const& name)
{
    return soap_document(str("<csta:") + services_x(name) + str("></csta:") + services_x(name) + str(">"));
}

str csta_failed_soap_response(str const& operation)
{
    // The children of a SOAP 1.1 Fault are unqualified and its code is a
    // qualified name: a client finds nothing of a fault written otherwise.
    return soap_document(str("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>CSTA Error"
                             "</faultstring><detail><csta:CSTAErrorCode xmlns:csta=\"") +
        csta_ed4 + str("\"><csta:operation>") + services_x(operation) +
        str("</csta:operation></csta:CSTAErrorCode></detail></SOAP-ENV:Fault>"));
}

str csta_get_dnd_soap_response(str const& value)
{
    return soap_document(str("<csta:GetDoNotDisturbResponse><csta:doNotDisturbOn>") + services_x(value) +
        str("</csta:doNotDisturbOn></csta:GetDoNotDisturbResponse>"));
}

str csta_build_forwarding_soap_item(str const& type, str const& status, str const& number, int ring_count)
{
    str out = str("<csta:forwardListItem><csta:forwardingType>") + services_x(type) +
        str("</csta:forwardingType><csta:forwardStatus>") + services_x(status) + str("</csta:forwardStatus><csta:forwardDN>") +
        services_x(number) + str("</csta:forwardDN>");
    if (ring_count != 0)
        out += str("<csta:ringCount>") + decimal(ring_count) + str("</csta:ringCount>");
    return out + str("</csta:forwardListItem>");
}

str csta_get_forwarding_soap_response(str const& items)
{
    return soap_document(str("<csta:GetForwardingResponse><csta:forwardingList>") +
        (items.empty()
                ? str("<csta:forwardListItem><csta:forwardStatus>false</csta:forwardStatus></csta:forwardListItem>")
                : items) +
        str("</csta:forwardingList></csta:GetForwardingResponse>"));
}

str csta_transfer_call_soap_response(str const& call_id)
{
    return soap_document(str("<csta:TransferCallResponse><csta:transferredCall>") + services_x(call_id) +
        str("</csta:transferredCall></csta:TransferCallResponse>"));
}

str csta_pickup_call_soap_response()
{
    return soap_document(str("<csta:DirectedPickupCallResponse></csta:DirectedPickupCallResponse>"));
}

str csta_clear_call_soap_response() { return soap_document(str("<csta:ClearCallResponse></csta:ClearCallResponse>")); }

str csta_make_call_soap_response(str const& call_id, str const& device)
{
    return soap_document(str("<csta:MakeCallResponse><csta:callingDevice><csta:callID>") + services_x(call_id) +
        str("</csta:callID><csta:deviceID>") + services_x(device) +
        str("</csta:deviceID></csta:callingDevice></csta:MakeCallResponse>"));
}

void csta_set_soap_dnd(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    if (int const account = soap_device(c, top, status, status_text, response)) {
        set_extension_parm(account, extensions_dnd, csta_text(top, csta_dnd_on));
        soap_ok(csta_positive_soap_response(csta_set_dnd_response), status, status_text, response);
    }
}

void csta_get_soap_dnd(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    if (int const account = soap_device(c, top, status, status_text, response))
        soap_ok(csta_get_dnd_soap_response(dnd_value(account)), status, status_text, response);
}

void csta_set_soap_forwarding(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    int const account = soap_device(c, top, status, status_text, response);
    if (account == 0)
        return;
    if (!set_forwarding(account, top).empty())
        soap_fault(csta_invalid_forwarding_type, csta_invalid_forwarding_type, status, status_text, response);
    else
        soap_ok(csta_positive_soap_response(csta_set_forwarding_response), status, status_text, response);
}

void csta_get_soap_forwarding(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    if (int const account = soap_device(c, top, status, status_text, response))
        soap_ok(csta_get_forwarding_soap_response(forwarding_items(account, &csta_build_forwarding_soap_item)),
            status, status_text, response);
}

void csta_make_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    str device = csta_text(top, csta_calling_device);
    str called = csta_text(top, csta_called_directory_number);
    int const at = device.find(str("@"));
    if (at < 0 || at + 1 >= device.length())
        device = with_default_domain(device);
    else if (!called.empty())
        called += device.substr(at);
    int const account = device_account(c, device);
    if (account == 0 || called.empty()) {
        soap_fault(csta_http_error, csta_invalid_called_device_id, status, status_text, response);
        return;
    }
    str const call_id = start_call(account, called, csta_text(top, csta_auto_originate).icmp(csta_do_not_prompt));
    // No Call-ID: no call was created, and the program must know.
    if (call_id.empty()) {
        soap_fault(csta_http_error, csta_invalid_called_device_id, status, status_text, response);
        return;
    }
    soap_ok(csta_make_call_soap_response(call_id, device), status, status_text, response);
}

void csta_clear_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    int const leg = usable_leg(c, csta_text(csta_children(body), csta_call_to_be_cleared));
    if (leg == 0) {
        soap_fault(csta_http_error, csta_invalid_connection_identifier, status, status_text, response);
        return;
    }
    cobj_hangup(legs.get(leg, leg_reference).value(), 486, c_busy);
    soap_ok(csta_clear_call_soap_response(), status, status_text, response);
}

void csta_pickup_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    str const device = csta_text(top, csta_requesting_device);
    int const account = device_account(c, device);
    if (account == 0) {
        soap_fault(csta_http_error, csta_invalid_called_device_id, status, status_text, response);
        return;
    }
    str const number = domains.get(get_domain(account), domains_code_pickup) + csta_text(top, csta_ringing_device);
    str const from = device.get_field(0, '@');
    click2dial_start2(account, from, number, str());
    soap_ok(csta_pickup_call_soap_response(), status, status_text, response);
}

void csta_transfer_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response)
{
    auto const top = csta_children(body);
    str device = csta_text(top, csta_device_id);
    int const at = device.find(str("@"));
    if (at < 0 || at + 1 >= device.length())
        device = (at >= 0 ? device.leftstr(at) : device) + str("@") + csta_text(top, csta_domain);
    int const account = device_account(c, device);
    int const leg = usable_leg(c, csta_text(top, csta_call_id));
    // The device must be a party of the call it transfers.
    bool party = false;
    if (account != 0 && leg != 0)
        for (int l : legs.search_list(leg_reference, legs.get(leg, leg_reference), INT_MAX, 0, false))
            party = party || legs.get(l, leg_extension).value() == account;
    if (!party) {
        soap_fault(csta_http_error, csta_invalid_callid, status, status_text, response);
        return;
    }
    str const destination = csta_text(top, csta_transferred_to);
    int const other = destination.empty() ? 0 : other_leg(leg);
    if (other == 0) {
        soap_fault(csta_http_error, csta_invalid_called_device_id, status, status_text, response);
        return;
    }
    str const other_id = csta_call_id_of(other);
    transfer_other_party(leg, account, destination, false);
    soap_ok(csta_transfer_call_soap_response(other_id), status, status_text, response);
}

void csta_soap_operation(int index, int type, int domain, int account, str const& body, int& status,
    str& status_text, str& response)
{
    using handler = void (*)(csta_caller const&, str const&, int&, str&, str&);
    static handler const handlers[] = {csta_make_soap_call, csta_clear_soap_call, csta_pickup_soap_call,
        csta_transfer_soap_call, csta_get_soap_dnd, csta_set_soap_dnd, csta_get_soap_forwarding,
        csta_set_soap_forwarding};
    if (index < 0 || index >= int(sizeof handlers / sizeof handlers[0]))
        return;
    csta_caller c;
    c.type = type;
    c.domain = domain;
    c.account = account;
    handlers[index](c, body, status, status_text, response);
}

} // namespace cti
