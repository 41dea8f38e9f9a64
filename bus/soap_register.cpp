#include "bus/soap_register.h"

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"

using namespace soap;

// The answers of every registration: each written with its envelope in one
// block.
void soap_registration_request_output(
    str const& call_id, unsigned int cseq, int code, str const& explanation, int expires)
{
    str const cseq_text(cseq, 0);
    str const code_text(code, 0);
    str const expires_text(expires, 0);
    soap_send_element(c_registration_response_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_cseq_start, &c_cseq_end, &cseq_text},
            {&c_code_start, &c_code_end, &code_text}, {&c_explanation_start, &c_explanation_end, &explanation},
            {&c_expires_start, &c_expires_end, &expires_text}},
        c_registration_response_end);
}

void soap_register_policy_output(bool found, str const& call_id, str const& trusted, str const& realm,
    str const& user, str const& password, str const& challenge_refresh)
{
    str const& found_text = found ? str::t : str::f;
    auto when_found = [found](str const& text) { return found ? &text : nullptr; };
    soap_send_element(c_set_register_policy_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_found_start, &c_found_end, &found_text},
            {&c_trusted_start, &c_trusted_end, when_found(trusted)},
            {&c_realm_start, &c_realm_end, when_found(realm)},
            {&c_username_start, &c_username_end, when_found(user)},
            {&c_password_start, &c_password_end, when_found(password)},
            {&c_challenge_refresh_start, &c_challenge_refresh_end,
                challenge_refresh.empty() ? nullptr : when_found(challenge_refresh)}},
        c_set_register_policy_end);
}

void soap_set_password(str const& call_id, str const& password)
{
    str out = c_set_password_start;
    bus_add_text(out, c_id_start, c_id_end, call_id);
    bus_add_text(out, c_password_start, c_password_end, password);
    out += c_set_password_end;
    soap_send(out);
}

void soap_message_answer(str const& order, int code, str const& reason)
{
    str const code_text(code, 0);
    soap_send_element(c_message_answer_start,
        {{&c_order_start, &c_order_end, &order}, {&c_code_start, &c_code_end, &code_text},
            {&c_explanation_start, &c_explanation_end, &reason}},
        c_message_answer_end);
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
