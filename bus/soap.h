#pragma once
// The call-control end of the control bus: the dispatcher of the envelopes
// that arrive from the SIP-server half. Runs with ctrl_run_mutex held.

#include "bus/dispatch.h"
#include "foundation/str.h"

// The call-control half's dispatch table, in the order tested.
extern bus_table const soap_table;

// DNSRequest: asks the SIP-server half's resolver for a name ("a", "srv" or
// "naptr"; any other type counts as "a"); DNSResponse brings the answer with
// the argument.
void soap_request_dns(str const& adr, str const& arg, str const& type);

// Dispatches every element of the envelope's body.
void soap_on_request(str const& envelope);
// The same with another table.
void soap_dispatch(str const& envelope, bus_table const& table);
