#pragma once
// Where received messages go after the entry checks: requests to their
// target, responses to the transaction or leg that waits for them. Runs
// under srv_run_mutex.

#include "foundation/str.h"

class sip_message;

// Routes a received request; `text` is the request as received. Until the
// registrar, the call legs and the trunks take requests, every request is
// answered as one for no known target (OPTIONS 200 with Allow, NOTIFY 404,
// BYE and CANCEL 481, any other 501; an ACK is dropped), each with a log line.
void travel_forward(sip_message& request, str const& text);
// Routes a received response; until transactions and legs wait for them,
// each is dropped with a log line.
void travel_backward(sip_message& response);
