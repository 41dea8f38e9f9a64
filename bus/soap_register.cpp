#include "bus/soap_register.h"

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"

using namespace soap;

void soap_registration_request_output(
    str const& call_id, unsigned int cseq, int code, str const& explanation, int expires)
{
    str out = c_registration_response_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_cseq_start, c_cseq_end, str::sprintf("%u", cseq));
    bus_add_int(out, c_code_start, c_code_end, code);
    bus_add_text(out, c_explanation_start, c_explanation_end, explanation);
    bus_add_int(out, c_expires_start, c_expires_end, expires);
    out += c_registration_response_end;
    soap_send(out);
}

void soap_register_policy_output(bool found, str const& call_id, str const& trusted, str const& realm,
    str const& user, str const& password, str const& challenge_refresh)
{
    str out = c_set_register_policy_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_bool(out, c_found_start, c_found_end, found);
    if (found) {
        bus_add_text(out, c_trusted_start, c_trusted_end, trusted);
        bus_add_text(out, c_realm_start, c_realm_end, realm);
        bus_add_text(out, c_username_start, c_username_end, user);
        bus_add_text(out, c_password_start, c_password_end, password);
        if (!challenge_refresh.empty())
            bus_add_text(out, c_challenge_refresh_start, c_challenge_refresh_end, challenge_refresh);
    }
    out += c_set_register_policy_end;
    soap_send(out);
}

void soap_set_password(str const& call_id, str const& password)
{
    str out = c_set_password_start;
    bus_add_text(out, c_id_start, c_id_end, call_id);
    bus_add_text(out, c_password_start, c_password_end, password);
    out += c_set_password_end;
    soap_send(out);
}

void soap_send_notify_output(str const& call_id, str const& event, str const& content_type, str const& body)
{
    str out = c_send_notify_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_event_start, c_event_end, event);
    bus_add_text(out, c_type_start, c_type_end, content_type);
    bus_add_text(out, c_body2_start, c_body2_end, body);
    out += c_send_notify_end;
    soap_send(out);
}

void soap_send_notify_talk_output(str const& call_id, str const& event)
{
    str out = c_send_notify_talk_start;
    bus_add_text(out, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(out, c_event_start, c_event_end, event);
    out += c_send_notify_talk_end;
    soap_send(out);
}
