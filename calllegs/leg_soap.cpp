#include "calllegs/leg_soap.h"

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "foundation/xml_utils.h"

using namespace ssoap;

namespace {

str const c_sip_id_start("<SIP-ID>"), c_sip_id_end("</SIP-ID>");
str const c_attachment_start("<Attachment>"), c_attachment_end("</Attachment>");
str const c_status_start("<Status>"), c_status_end("</Status>");

// The element with its Call-ID (the slot) opened; the caller adds fields and
// closes it.
str open(str const& start, int slot)
{
    str b = start;
    bus_add_int(b, c_call_id_start, c_call_id_end, slot);
    return b;
}

str open(str const& start, str const& name)
{
    str b = start;
    bus_add_text(b, c_call_id_start, c_call_id_end, name);
    return b;
}

void post(str& b, str const& end)
{
    b += end;
    soap_send_request(b);
}

} // namespace

void soap_dialog_request_dialog_policy(
    int slot, str const& transport, str const& from, str const& to, str const& trunk, bool trunk_line)
{
    str b = open(c_soap_request_dialog_policy_start, slot);
    bus_add_text(b, c_from_start, c_from_end, from);
    bus_add_text(b, c_to_start, c_to_end, to);
    bus_add_text(b, c_transport_start, c_transport_end, transport);
    bus_add_text(b, c_trunk_start, c_trunk_end, trunk);
    if (trunk_line)
        bus_add_bool(b, c_trunk_line_start, c_trunk_line_end, true);
    post(b, c_soap_request_dialog_policy_end);
}

void soap_dialog_request_dialog_state(int slot, str const& sip_id, str const& from, str const& to, str const& uri,
    str const& transport, int codec, str const& trunk, bool trunk_line, str const& replaces, str const& identity,
    str const& id, bool privacy)
{
    str b = open(c_soap_request_dialog_state_start, slot);
    bus_add_text(b, c_sip_id_start, c_sip_id_end, sip_id);
    bus_add_text(b, c_from_start, c_from_end, from);
    bus_add_text(b, c_to_start, c_to_end, to);
    bus_add_text(b, c_uri_start, c_uri_end, uri);
    bus_add_text(b, c_transport_start, c_transport_end, transport);
    bus_add_int(b, c_codec_start, c_codec_end, codec);
    if (!trunk.empty())
        bus_add_text(b, c_trunk_start, c_trunk_end, trunk);
    if (!trunk.empty() && trunk_line)
        bus_add_bool(b, c_trunk_line_start, c_trunk_line_end, true);
    if (!replaces.empty())
        bus_add_text(b, c_replaces_start, c_replaces_end, replaces);
    if (!identity.empty())
        bus_add_text(b, c_identity_start, c_identity_end, identity);
    if (!id.empty())
        bus_add_text(b, c_id_start, c_id_end, id);
    if (privacy)
        bus_add_bool(b, c_privacy_start, c_privacy_end, true);
    post(b, c_soap_request_dialog_state_end);
}

void soap_dialog_hangup_request(int slot, str const& reason, str const& report)
{
    str b = open(c_soap_dialog_hangup_start, slot);
    bus_add_text(b, c_reason_start, c_reason_end, reason);
    bus_add_text(b, c_report_start, c_report_end, report);
    post(b, c_soap_dialog_hangup_end);
}

void soap_dialog_end(int slot)
{
    str b = open(c_soap_request_dialog_end_start, slot);
    post(b, c_soap_request_dialog_end_end);
}

namespace {

void dialog_response(str b, int code, str const& explanation, unsigned int cseq, str const& method, str const& state,
    str const& redirect, bool has_sdp)
{
    b += c_cseq_start;
    b += str::sprintf("%u", str::arg_unsigned_int(cseq));
    b += c_cseq_end;
    bus_add_int(b, c_code_start, c_code_end, code);
    // Every text of a report is escaped: a method or state token from the
    // wire must not add an element.
    bus_add_text(b, c_method_start, c_method_end, method);
    bus_add_text(b, c_state_start, c_state_end, state);
    bus_add_text(b, c_redirect_start, c_redirect_end, redirect);
    bus_add_text(b, c_explanation_start, c_explanation_end, explanation);
    b += c_hassdp_start;
    b += has_sdp ? str::t : str::f;
    b += c_hassdp_end;
    post(b, c_soap_dialog_response_end);
}

} // namespace

void soap_dialog_response_request(int slot, int code, str const& explanation, unsigned int cseq, str const& method,
    str const& state, str const& redirect, bool has_sdp)
{
    dialog_response(open(c_soap_dialog_response_start, slot), code, explanation, cseq, method, state, redirect, has_sdp);
}

void soap_dialog_no_leg(str const& call_id)
{
    // Named by its Call-ID, which is never a slot number, the leg fails as
    // a callee that is not there: the caller is refused, an answered call
    // goes on without it.
    soap_update_call_id(call_id, call_id);
    dialog_response(open(c_soap_dialog_response_start, call_id), 503, str("Service Unavailable"), 1, str("INVITE"),
        str(), str(), false);
}

void soap_update_call_id(str const& old_id, str const& new_id)
{
    soap_send_request(str::sprintf("<sns:UpdateCID><Old>%s</Old><New>%s</New></sns:UpdateCID>",
        str::arg_str(xml_tree::txt2xml(old_id)), str::arg_str(xml_tree::txt2xml(new_id))));
}

void soap_dialog_hold_request(int slot, str const& state)
{
    str b = open(c_soap_dialog_hold_start, slot);
    bus_add_text(b, c_state_start, c_state_end, state);
    post(b, c_soap_dialog_hold_end);
}

void soap_dialog_rec_request(int slot, str const& state)
{
    str b = open(c_soap_dialog_rec_start, slot);
    bus_add_text(b, c_state_start, c_state_end, state);
    post(b, c_soap_dialog_rec_end);
}

void soap_dialog_refer_request(int slot, str const& refer_to, str const& referred_by, str const& user_agent)
{
    str b = open(c_soap_dialog_refer_start, slot);
    bus_add_text(b, c_refer_to_start, c_refer_to_end, refer_to);
    bus_add_text(b, c_referred_by_start, c_referred_by_end, referred_by);
    bus_add_text(b, c_user_agent_start, c_user_agent_end, user_agent);
    post(b, c_soap_dialog_refer_end);
}

void soap_send_cmc(int slot, str const& cmc)
{
    str b = open(c_soap_cmc_start, slot);
    bus_add_text(b, c_cmc_start, c_cmc_end, cmc);
    post(b, c_soap_cmc_end);
}

void soap_dialog_dtmf(int slot, char key, bool secret)
{
    auto body = [slot](char k) {
        str b = open(c_soap_request_dialog_dtmf_start, slot);
        bus_add_text(b, c_dtmf_start, c_dtmf_end, str(k, 1));
        b += c_soap_request_dialog_dtmf_end;
        return b;
    };
    if (secret)
        soap_send_request_shown(body(key), body('*'));
    else
        soap_send_request(body(key));
}

void soap_dialog_eof(int slot, str const& file)
{
    str b = open(c_soap_request_dialog_eof_start, slot);
    bus_add_text(b, c_file_start, c_file_end, file);
    post(b, c_soap_request_dialog_eof_end);
}

void soap_file_written(str const& file, bool ok)
{
    str b = c_soap_file_written_start;
    bus_add_text(b, c_file_start, c_file_end, file);
    // Call control keeps a lost recording from being reported as written.
    bus_add_text(b, c_status_start, c_status_end, ok ? str("ok") : str("failed"));
    post(b, c_soap_file_written_end);
}

void soap_admin_email(str const& type, str const& subject, str const& body, str const& attachment)
{
    str b = c_soap_admin_email_start;
    bus_add_text(b, c_type_start, c_type_end, type);
    bus_add_text(b, c_subject_start, c_subject_end, subject);
    if (!body.empty())
        bus_add_text(b, c_body2_start, c_body2_end, body);
    if (!attachment.empty())
        bus_add_text(b, c_attachment_start, c_attachment_end, attachment);
    post(b, c_soap_admin_email_end);
}
