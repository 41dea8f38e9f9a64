#pragma once
// The registrar: one binding per REGISTER or SUBSCRIBE dialog, by its
// Call-ID, and the requests the system sends to registered devices.
// Everything here runs on the SIP threads under srv_run_mutex.

#include <array>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/utils_ip.h"
#include "sip/from_to_spec.h"
#include "sipserver/transport_type.h"

class sip_message;
struct leg_registration;

// The most requests a binding keeps waiting for each answer of the
// call-control half; the oldest goes first.
constexpr int reg_queue_limit = 10;

struct reg_in {
    // The NOTIFY dialog the server opens toward a device for one event
    // package it did not subscribe to.
    struct notify_context {
        str call_id;
    };

    // Path (REGISTER) or Record-Route (SUBSCRIBE) entries, then the Contact.
    // As text, parsed when a request goes to the device.
    std::vector<str> route_set;
    ip_port source;
    transport_type transport;
    int expires = 20;
    // Where the latest request came in; answers and requests leave by it.
    str interface;
    bool flow = false;
    bool outbound = false;
    bool path = false;
    bool policy_received = false;
    bool policy_requested = false;
    bool found = false;
    bool challenge_refresh = false;
    bool send_date = false;
    // A 200 was sent: the binding is admitted, its source proven.
    bool confirmed = false;
    bool has_digest = false;
    // The binding's own texts stand in one block (pack_texts); false once
    // one of them was set again.
    bool texts_packed = false;
    // Times the removal timer found a request still waiting for the
    // call-control half and waited again (registration_timer_due).
    unsigned char answer_waits = 0;
    // SHA-256 of what the last RegisterRequest or refresh reported (source,
    // From, To, contacts, event, parameters, instance, WWW contact,
    // User-Agent, Supported, Proxy-Require); not to be compared unless
    // has_digest: the next request must not pass as unchanged. A digest, not
    // the texts: 32 bytes per binding, in place.
    static constexpr int value_count = 11;
    std::array<unsigned char, 32> last_digest {};
    // From and To of the first request as text, parsed where they are used
    // (seldom: a parsed form would take most of the binding's memory), and
    // the From user that the source lookups compare.
    str from;
    str to;
    str from_user;
    // Where the binding is filed in the indexes by address-of-record (its To
    // URI, once a REGISTER was admitted) and by account (its From URI, once
    // known): the hash of each key, 0 while not filed there.
    size_t aor_hash = 0;
    size_t account_hash = 0;
    str call_id;
    str event;
    str event_parameters;
    str user_agent;
    str trusted;
    str realm, user, password;
    timeout removal_timer;

    // What a binding holds while a request is on its way (the requests
    // waiting for the policy and for the call-control half's answer, the
    // open nonces of its challenges) and the NOTIFY dialogs of packages it
    // did not subscribe to: apart, and only while there is any of it. An
    // idle binding, as most are most of the time, pays a pointer for it.
    struct pending_state {
        std::set<str> nonces;
        std::list<sip_message> policy_queue;
        std::list<sip_message> response_queue;
        std::map<str, notify_context> notify_contexts;
    };
    // Made when missing.
    pending_state& state();
    // Dropped once empty.
    void settle();

    reg_in();
    ~reg_in();
    reg_in(reg_in const&) = delete;
    reg_in& operator=(reg_in const&) = delete;

    // A REGISTER or SUBSCRIBE of this binding (exactly one sip/sips Contact).
    // A request that waits for the call-control half (its policy or its
    // answer) is copied into the binding's queue; one the caller is done with
    // (an rvalue) is moved there.
    void handle_register_request(sip_message& request) { handle_register_request(request, false); }
    void handle_register_request(sip_message&& request) { handle_register_request(request, true); }
    // The call-control half's decision on the queued request of that CSeq.
    void register_response(unsigned int cseq, int code, str const& reason, int granted);
    void send_ok(sip_message const& request, str const& require);
    // The trusted-address and Digest checks: true when the request was
    // answered and goes no further.
    bool apply_security_policy(sip_message& request);

    // Requests to the device, along its route set and flow.
    void send_request(sip_message& request);
    void send_message(str const& method, str const& to, str const& from, str const& call_id, str const& type,
        str const& body, std::map<str, str> const& headers);
    void send_notify(str const& event, str const& type, str const& body);
    void clear_notify_context();
    // The removal timer came due: true when a request still waits for the
    // call-control half's policy or answer, and the binding waits another
    // 15 s for it (registration_timer_due).
    bool wait_for_answer();
    // Another request under this binding's Call-ID: false when the binding
    // does not take it (the caller answers it).
    bool handle_other_request(sip_message& request);

    void set_from(from_to_spec const& value);
    str info() const;
    // Live bindings, for the memory report and tests.
    static int objects;

private:
    std::unique_ptr<pending_state> pending;
    // take: the request may be moved into a queue.
    void handle_register_request(sip_message& request, bool take);
    // Moves the binding's own texts (Call-ID, From, To, credentials, route
    // set, User-Agent, event) into one block of its own, each a view of it,
    // so that an admitted binding holds one block instead of one per text:
    // a block carries a header and rounds its text up to the size of its
    // bin, more than the short texts themselves. Equal texts (the user in
    // the From) keep one copy. The Call-ID's index entries are re-keyed.
    void pack_texts();
    void arm_removal(int seconds);
    void move_source(sip_message const& request);
    // An admitted REGISTER: files the binding under its address-of-record,
    // and the bindings of the same contact under other Call-IDs go (RFC 3261
    // 10.3 step 7: a phone that registers anew after a restart replaces its
    // binding, which would otherwise live on until it expires).
    void file_aor();
    // The answer to a REGISTER without Contact: the admitted bindings of
    // the address-of-record (RFC 3261 10.3 step 6).
    void send_bindings(sip_message const& request);
    // "Contact: *": every other admitted REGISTER binding whose
    // address-of-record (its To URI) is that of record goes, as at its
    // expiry.
    void remove_bindings_of(from_to_spec const& record);
};

extern std::map<str, std::unique_ptr<reg_in>> reg_ins;
// The address-of-record of a URI: user@host, the host in lower case. Admitted
// REGISTER bindings are indexed by that of their To URI (what a new
// registration, a query and a "Contact: *" look at instead of every binding),
// every binding by that of its From URI (the account whose credentials a
// MESSAGE is challenged with).
str aor_key(from_to_spec const& to);
int aor_bindings_size();
// Bindings those two indexes have handed to a lookup, over the process's
// life: what a lookup costs, counted.
extern long long indexed_bindings_visited;
// "transport:address:port" (the readable source with its transport name) to
// the Call-IDs of the bindings from there. A proxy or SBC in front may carry
// thousands of bindings from one source: a set each, so that adding and
// removing one never walks the others.
extern std::map<str, std::set<str>> ipadr2regs;

// The index key of a transport and source.
str ipadr2regs_key(transport_type const& transport, ip_port const& source);
// Adds the pair unless it is there; removes one pair.
void ipadr2regs_add(str const& key, str const& call_id);
void ipadr2regs_remove(str const& key, str const& call_id);

// A phone's registration (not a subscription) was admitted through the
// stream connection to the peer, over TLS or TCP, and lives: the one thing
// that proves a connection when room runs out.
bool carries_binding(ip_port const& peer, bool tls);

// A new binding for a request's Call-ID, from its source and transport.
reg_in& create_registration(sip_message const& request);
// Removes the binding (RegisterExpires to the call-control half); logs an
// unknown Call-ID.
void remove_registration(str const& call_id);
// The removal timer of the binding came due: removes it, unless a request of
// it still waits for the call-control half's policy or answer. Such a
// binding waits another 15 s, up to reg_answer_waits times: removed, its
// nonce would go with it, and the device's repetition of a request whose
// credentials were right would be challenged again.
constexpr int reg_answer_waits = 8;
void registration_timer_due(str const& call_id);
// Every binding, without telling the call-control half (Reset).
void clear_reg_ins();

// The Call-ID of the admitted binding the request comes from (its transport,
// source and From user); empty when none or more than one matches.
str find_registration(sip_message const& request);
// What the binding of a REGISTER Call-ID gives a call leg to its device
// (User-Agent, interface, source, transport, flow, whether a stream
// connection to the source is open); false when there is none.
bool find_registration_binding(str const& call_id, leg_registration& out);
// An admitted binding of the From user and host of the request, any source:
// the one whose credentials a MESSAGE from elsewhere is challenged with.
reg_in* find_registration_of_user(sip_message const& request);
// "eventlist" for a dialog SUBSCRIBE that supports it; else empty.
str check_for_eventlist(sip_message const& request);
// Every value of the header (long or compact name), split at commas and
// joined again with commas.
str get_header_list(sip_message const& request, str const& name, str const& compact);
str reg_ins_info();

// The registrar's handlers of SetRegisterPolicy, RegisterResponse,
// SendNotify, SendNotifyTalk and SendMessage, installed on the bus at
// start-up, and its builders.
void registrar_policy_set(str const& body);
void registrar_response(str const& body);
void registrar_send_notify(str const& body);
void registrar_send_message(str const& body);
// SendNotifyTalk: a NOTIFY with the given Event inside the dialog of the leg
// that the reference (Call-ID or slot number) names.
void registrar_send_notify_talk(str const& body);
void soap_dialog_request_register_policy(str const& call_id, str const& transport, str const& from, str const& to);
void soap_register_request(str const& transport, str const& from, str const& to, str const& call_id,
    unsigned int cseq, str const& expires, str const& contact, str const& event, str const& parameters,
    str const& instance, str const& www, str const& user_agent, str const& supported, str const& proxy_require,
    str const& body);
void soap_register_request_update(str const& call_id, unsigned int cseq, str const& expires, str const& body);
void soap_register_expires_request(str const& call_id);
void soap_send_tapi(str const& call_id, str const& text);
// Installs the registrar's bus handlers.
void install_registrar_bus_handlers();
