#pragma once
// Where received messages go after the entry checks: requests to the
// registrar, a call leg or a local answer; responses to the trunk or leg that
// waits for them. Runs under srv_run_mutex.

#include "foundation/str.h"
#include "foundation/utils_ip.h"

class sip_message;

// Routes a received request; `text` is the request as received.
void travel_forward(sip_message& request, str const& text);
// Routes a received response (or a 408 made up for a transaction that timed
// out).
void travel_backward(sip_message& response);
// The To tag of a dialog-creating request: the first 10 hex digits of the MD5
// of the request-URI, a blank and the Call-ID; the same request-URI and
// Call-ID always give the same tag.
void tag_invite(sip_message& request);
// The transaction key: 32 lower-case hex digits.
str get_branch(sip_message const& request);
// The admission limits of new calls: true refuses. The rate limit counts
// the new calls of each source address (raw bytes) apart, so that a flood
// costs only its sender, and records each admitted call.
bool too_many_requests(str const& address);
bool performance_break();
// Forgets the admitted calls (tests).
void reset_too_many_requests();

// Message: a SIP MESSAGE to the system, handed to the call-control half. Every
// field is written, escaped. An order id (a configuration order) asks for
// the half's decision, which comes back as MessageAnswer and is the SIP
// answer.
void soap_message(str const& from, str const& to, str const& type, str const& body, str const& subject, str const& id,
    str const& order = str());
// The handler of MessageAnswer.
void install_forward_bus_handlers();
