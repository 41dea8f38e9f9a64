#pragma once
// The checks every received request meets before the registrar, a call leg
// or a local answer sees it, in the order of RFC 3261 8.2 (and 16.3 for the
// hop count): Via branches, method, Request-URI scheme, Max-Forwards, the
// To and From of a REGISTER, Require, body type and encoding. A request of
// an RFC 2543 element without tags is first matched to its leg by the
// rules of RFC 3261 17.2.3. Runs under srv_run_mutex.

class sip_message;

// True when the request goes on; false when it was answered here. An ACK
// always goes on (nothing answers one), and so does a method the exchange
// does not know: the routing answers it 501 without looking further.
bool check_request(sip_message& request);
