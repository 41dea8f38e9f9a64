#pragma once
// Trunks of the SIP-server half, by name (the call-control half's row id in
// decimal; "lo" is the loopback trunk). Under srv_run_mutex.

#include <map>
#include <memory>

#include "foundation/str.h"

class sip_message;

class trunk {
public:
    str name;
    // The Call-ID of the trunk's own REGISTER.
    str register_call_id;

    // A request the trunk's security policy answered itself (refused or
    // challenged): true.
    bool apply_security_policy(sip_message& request);
    void on_register_response(sip_message& response);
};

extern std::map<str, std::unique_ptr<trunk>> srvtrunks;

// The trunk whose REGISTER has this Call-ID; null when none.
trunk* trunk_index_callid(str const& call_id);
// The name of the trunk a received request comes from; empty when none.
str find_trunk(sip_message const& request);
