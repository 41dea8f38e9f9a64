#pragma once
// Registrations of devices on the SIP-server half, by the Call-ID of their
// REGISTER or SUBSCRIBE, and the index of their sources. Under srv_run_mutex.

#include <map>
#include <memory>

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "sipserver/transport_type.h"

class sip_message;

struct reg_in {
    ip_port source;
    transport_type transport;
    str call_id;
    // The From of the first registration.
    str from;
    // Set once the registration was answered 200.
    bool confirmed = false;

    // A REGISTER or SUBSCRIBE of this registration's Call-ID.
    void handle_register_request(sip_message& request);
    // Another request under this registration's Call-ID: false when the
    // registration does not take it.
    bool handle_other_request(sip_message& request);
};

extern std::map<str, std::unique_ptr<reg_in>> reg_ins;
// "transport:address:port" (the readable source with its transport name) to
// the Call-IDs of the registrations from there.
extern std::multimap<str, str> ipadr2regs;

// The index key of a transport and source.
str ipadr2regs_key(transport_type const& transport, ip_port const& source);
// Adds the pair unless it is there; removes one pair.
void ipadr2regs_add(str const& key, str const& call_id);
void ipadr2regs_remove(str const& key, str const& call_id);
// Removes the registration and its index entry.
void erase_registration(str const& call_id);

// The Call-ID of the registration the request comes from (its transport and
// source); empty when none or more than one matches.
str find_registration(sip_message const& request);
