#pragma once
// The messages to external application servers: the SOAP documents that an
// IVR node and a call queue post over the outbound HTTP client, those of the
// calling-card service, and what the system reads from an IVR answer.

#include "callcontrol/appserver_fields.h"
#include "foundation/str.h"
#include "mgmt/webclient.h"


// Each returns the whole SOAP document (the system's envelope).
str soap_ivr_input(str const& call_id, str const& output, str const& from, str const& to, str const& ip_address);
str soap_acd_list(str const& queue, acd_welcome_element const& element);
str soap_acd_available(str const& call_id, str const& queue, str const& agent, str const& from, str const& to);
str soap_callingcard_auth(
    str const& call_id, str const& unique_id, str const& account, str const& from, str const& to);
str soap_callingcard_credit(str const& call_id, str const& unique_id, str const& account, str const& destination,
    str const& from, str const& to, str const& parameter1, str const& parameter2, str const& parameter3);
str soap_callingcard_cdr(str const& call_id, str const& unique_id, str const& destination, str const& from,
    str const& to, str const& duration);

// Queues a document as a POST to an "http://" or "https://" URL with the
// action IvrInput (the IVR input and the queue events alike); another URL
// is logged and nothing is queued. ctrl_run_mutex held.
void post_ivr_soap(str const& tag, str const& url, str const& document, http_client_callback callback);

// The Destination of an IVR answer: Envelope, Body, IVROutput, Destination,
// names compared without prefix and case, the last one found winning; empty
// when the answer has none.
str ivr_answer_destination(str const& body);
// What an IVR node does with the answer to its input: the destination to
// route the call to, empty (hang up) for a status outside 2xx or an answer
// without one. Logs as the node's completion does.
str ivr_answer(int status, str const& body);

// Completion of a queue event: only logged.
void acd_web_callback(
    str const& tag, str const& address, str const& path, int status, str const& body, str const& content_type);
