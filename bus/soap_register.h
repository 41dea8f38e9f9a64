#pragma once
// The call-control end's answers to the registrar: RegisterResponse,
// SetRegisterPolicy, SetPassword and SendNotify, and its decision on a
// MESSAGE the SIP server holds (MessageAnswer), each posted to the
// SIP-server half.

#include "foundation/str.h"

void soap_registration_request_output(
    str const& call_id, unsigned int cseq, int code, str const& explanation, int expires);
// The credentials only when found; ChallengeRefresh only when not empty.
void soap_register_policy_output(bool found, str const& call_id, str const& trusted, str const& realm,
    str const& user, str const& password, str const& challenge_refresh);
void soap_set_password(str const& call_id, str const& password);
// The final answer (code and reason) to the MESSAGE that the SIP server
// handed over under the order id.
void soap_message_answer(str const& order, int code, str const& reason);
// A NOTIFY of the event in the dialog of the registration or subscription
// with the Call-ID.
void soap_send_notify_output(str const& call_id, str const& event, str const& content_type, str const& body);
// A NOTIFY of the event in the dialog of the call leg with the Call-ID
// ("talk" asks a ringing phone to answer).
void soap_send_notify_talk_output(str const& call_id, str const& event);
