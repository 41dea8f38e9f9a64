#pragma once
// Trunks of the SIP-server half, by name (the call-control half's row id in
// decimal; "lo" is the loopback trunk, which has no record). A trunk with an
// account registers the system at its provider: DISCOVER (the provider's
// addresses), REGISTER, a refresh at half the granted time, a retry after a
// failure; every outcome goes up as TrunkStatus. Incoming requests are
// matched to their trunk by find_trunk.
//
// Everything here runs under srv_run_mutex; timers carry the trunk's name
// and look the record up again when they fire.

#include <map>
#include <memory>
#include <set>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/timestamp.h"
#include "foundation/transport_type.h"
#include "foundation/utils_ip.h"
#include "sip/from_to_spec.h"
#include "sip/sip_message.h"

// How long the registrar takes and how often it fails, and the report text
// every TrunkStatus carries.
struct registration_metrics {
    int report_interval = 300;
    rtimestamp sent_time;
    rtimestamp last_report;
    str registrar_host;
    int last_delay = 0;
    int last_status = 0;
    int delay_sum = 0;
    int delay_count = 0;
    int success_count = 0;
    int failure_count = 0;
    int timeout_count = 0;
    int unauthorized_count = 0;
    int rdu_count = 0;

    // Just before a REGISTER goes; the name adds nothing to the report.
    void start(str const& registrar, str const& name);
    // A final answer with the interval it gave (0 for failures): the report,
    // or empty when none is due or nothing was pending.
    str end(int code, int expires);
    str serialize(bool per_registration) const;
};

enum class keep_alive_type { none, stun, crlf };

// What a registration cycle is doing, for the one function that moves it on
// (trunk::advance).
enum class trunk_phase {
    idle,        // nothing sent, no timer (new, or disabled)
    discovering, // DISCOVER resolving the provider's addresses
    registering, // REGISTER sent, no final answer yet
    registered,  // 2xx with an interval: refresh timer armed
    waiting,     // failure or no interval: retry timer armed
};

class trunk {
public:
    str name;
    str trunk_name;
    // 8 lower-case hex digits from the kernel's generator: a stranger cannot
    // work out the line of a trunk from its row number. It travels in clear
    // in every REGISTER, so it identifies the trunk only together with the
    // provider's address, unless `trust_line` is set.
    str line;
    // The administrator lets the line value alone identify the trunk, from
    // any address.
    bool trust_line = false;
    str display_name;
    str account;
    str registrar;
    str auth_user;
    // Never logged, traced or shown.
    str password;
    str expires;
    str addresses;
    str icid_value;
    str first_domain;
    str direction;
    str proxy_require;
    str outbound_proxy;
    str uuid;
    std::set<str> domain_names;
    std::set<str> dids;
    str country_code;
    str area_code;
    bool rfc_rtp = false;
    bool analog_trunk = false;
    bool dtmf = false;
    int request_timeout = 0;
    bool use_instance = true;
    std::set<str> challenge_nonces;
    bool firewall = false;
    int service_access_fail_count = 0;
    registration_metrics metrics;
    bool disabled = false;

    // The stored challenge of the last REGISTER answered with qop "auth".
    str auth_qop;
    int auth_nc = 0;
    str auth_realm;
    str auth_nonce;
    str auth_user_used;
    str auth_password_used;
    str auth_opaque;
    str auth_header;

    str call_id;
    str from_tag;
    timeout refresh_timer;
    sip_message register_message;

    int keep_alive_interval = 0;
    timeout keep_alive_timer;
    keep_alive_type keep_alive_kind = keep_alive_type::none;

    std::set<str> trusted_addresses;
    std::set<str> inbound_addresses;
    std::set<str> collect_trusted;
    std::set<str> collect_inbound;

    transport_type flow_transport;
    ip_port flow_address;
    str interface;

    trunk_phase phase = trunk_phase::idle;
    // Failures in a row since the last success: the retry waits longer
    // after each, up to a bound.
    int failures = 0;

    using table = std::map<str, std::unique_ptr<trunk>>;
    // line value to name, registration Call-ID to name.
    static std::map<str, str> index_hash;
    static std::map<str, str> index_callid;
    static table::iterator find_from_index(std::map<str, str> const& index, str const& key);
    void add_to_index(std::map<str, str>& index, str const& key) const;
    void remove_from_index(std::map<str, str>& index, str const& key) const;

    void start_register();
    void send_discover();
    void make_callid();
    from_to_spec get_from() const;
    void send_register();
    void on_register_response(sip_message const& response);
    static void refresh_procedure(str const& name);

    // Mark, then the Digest check with the trunk's own credentials: true
    // when the request was answered (challenged) and goes no further.
    bool apply_security_policy(sip_message& request);
    // The answer of the next REGISTER from the stored challenge; empty when
    // none is stored.
    str get_cnonce_string(str const& method, str const& uri);
    void check_supported(sip_message const& response);
    // After a 2xx with an interval: the keep-alive kind and timer.
    void setup_keep_alive();
    // The seconds to wait after a failure: the retry setting, doubled for
    // each failure in a row before, at most 16 times the setting.
    int retry_seconds() const;

    // Who is named in log lines: the name and, in parentheses, the trunk name.
    str log_name() const;

    // The one place a cycle changes phase, arming the refresh timer for the
    // seconds given or (below 0) clearing it.
    void advance(trunk_phase next, int seconds);
    // No timer left, no REGISTER repeated: for a disabled or deleted trunk.
    void fall_silent();

private:
    void fail(sip_message const& response, str const& status);
};

extern trunk::table srvtrunks;

// The trunk whose REGISTER has this Call-ID; null when none.
trunk* trunk_index_callid(str const& call_id);
// The name of the trunk a received request comes from; empty when none.
str find_trunk(sip_message const& request);
// Whether a request came on the registering trunk's own line: the flow its
// registration made, or the line value of its Contact with the provider's
// address (or with the administrator's trust in the line alone).
bool on_trunk_line(sip_message const& request, str const& name);

// The DISCOVER's findings (called by the destination resolution).
void add_to_inbound(str const& name, str const& address);
void add_to_trusted(str const& name, transport_type const& transport, ip_port const& address);
void finish_trusted_address(str const& name);

void send_keep_alive(str const& name);

void increase_service_access_fail_count(str const& name);
void reset_service_access_fail_count(str const& name);
int get_service_access_fail_count(str const& name);

// The handlers of SetupTrunk, DeleteTrunk and ReregisterTrunk, installed on
// the bus at start-up.
void trunk_setup(str const& body);
void trunk_delete(str const& body);
void trunk_reregister(str const& body);
void install_trunk_bus_handlers();

// What the layers above give the trunks, filled at start-up (a null entry
// is skipped).
struct trunk_services_hooks {
    // The number in global form by the country and area codes.
    str (*global_number)(str const& country_code, str const& area_code, str const& number) = nullptr;
};
extern trunk_services_hooks trunk_services;

// The reason phrase as it may be stored, logged and mailed: control bytes
// (CR and LF above all) dropped, at most 128 bytes.
str clean_reason_phrase(str const& reason);
