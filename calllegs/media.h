#pragma once
// What the rest of the system reads of the call legs' media set-up: the RTP
// bindings, kept with the other local addresses the SIP writer fills in.

#include "sip/local_addresses.h"
