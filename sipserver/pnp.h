#pragma once
// Plug-and-play "ua-profile" subscriptions: answered at once, and one NOTIFY
// with the provisioning URL of the phone type. The descriptions of the phone
// types belong to provisioning, which sits above the SIP server and installs
// its lookup at start-up.

#include <map>

#include "foundation/str.h"
#include "foundation/utils_ip.h"

class sip_message;

struct pnp_lookup_services {
    // The first description that fits the phone (empty texts fit any
    // pattern): its URL filled from the variables, and its content type.
    // False when none fits. Called with srv_run_mutex held; takes only the
    // provisioning's own lock.
    bool (*find)(str const& vendor, str const& model, str const& version, std::map<str, str> const& variables,
        str& url, str& content_type) = nullptr;
    // Percent-encoding of a URL value.
    str (*url_encode)(str const& text) = nullptr;
    // Port texts of the listeners suited to a raw address ("" when none).
    str (*http_port)(bool tls, str const& address) = nullptr;
    str (*tftp_port)() = nullptr;
};
extern pnp_lookup_services pnp_lookup;

// At most one answer per source address within this time.
constexpr int pnp_answer_interval_ms = 1000;

// event is the whole Event value of the request. srv_run_mutex held.
void handle_plug_and_play(sip_message const& request, str const& event, ip_port const& source);
