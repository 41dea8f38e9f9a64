#pragma once
// Presence publications (PUBLISH, event state of RFC 3903) and the
// administration messages that carry credentials to the SIP-server half:
// SendPassword for a publication, SetPassword for a registration binding.
// Everything here runs with srv_run_mutex held.

#include <map>
#include <memory>
#include <set>

#include "foundation/str.h"
#include "foundation/timeout.h"

class sip_message;

// At most this many publications are kept; a new one beyond is refused.
constexpr int max_publishers = 1024;

struct publisher {
    str index;
    str entity_tag;
    timeout expiry;
    std::set<str> nonces;
    str user, password;
    // The PUBLISH waiting for the account's credentials.
    std::unique_ptr<sip_message> held;
    // The published state, for the phone-state subsystem.
    str event, content_type, body;
    bool credentials = false;

    // User part of the To URI, "@", host part.
    static str get_index(sip_message const& request);
    static void set_password(str const& index, str const& user, str const& password);
    // True when the request must go no further (401 or 403 sent).
    bool apply_security_policy(sip_message& request);
    void send_response(sip_message& request);
    void refresh(int seconds);
};

extern std::map<str, publisher> publishers;

// A PUBLISH outside any dialog: held, credentials asked for, answered.
void handle_publish(sip_message& request);
void erase_publisher(str const& index);
// The state a device last published for an index ("user@host"): event,
// content type and body; false when there is none.
bool published_state(str const& index, str& event, str& content_type, str& body);

// RequestPassword to the call-control half.
void soap_request_password(str const& index, str const& user, str const& domain);
// Bus handlers of SendPassword and SetPassword; installed at start-up.
void publish_send_password(str const& body);
void registrar_set_password(str const& body);
void install_publish_bus_handlers();
