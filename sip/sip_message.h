#pragma once
// One SIP request or response: start line, the headers the exchange works
// with as fields of their own, every other header in message order, and the
// bodies. Besides the SIP text it carries the transport, routing and
// authentication facts that the SIP server fills on reception and reads when
// it sends. A message has no lock: one thread at a time, under the SIP
// server's lock.

#include <vector>

#include "foundation/str.h"
#include "foundation/utils_ip.h"
#include "sip/from_to_spec.h"
#include "sip/sdp.h"
#include "sip/sip_uri.h"
#include "foundation/transport_type.h"

// Method texts, and "SIP/2.0".
extern str const m_invite, m_ack, m_cancel, m_bye, m_prack, m_update, m_refer, m_info, m_message, m_publish,
    m_subscribe, m_notify, m_register, m_options, m_discover, m_log, m_ping, m_service;
extern str const c_sip_20;

class sip_message {
public:
    sip_message();
    // Parses a received message: every "{x-pre-" in its start line and
    // headers is stored inert, so no value taken from it is ever filled.
    explicit sip_message(str const& text);
    // A new request; the CSeq method is the method when cseq_method is empty.
    sip_message(str const& method, from_to_spec const& from, from_to_spec const& to, str const& call_id,
        str const& cseq_method);
    // A response to request: its From, To, Call-ID, CSeq, Via, Record-Route
    // and Path, interface and call leg; the To tag is the caller's to add.
    sip_message(int code, str const& reason, sip_message const& request);
    sip_message(sip_message const&) = default;
    sip_message& operator=(sip_message const&) = default;
    sip_message(sip_message&&) noexcept = default;
    sip_message& operator=(sip_message&&) noexcept = default;
    ~sip_message() = default;

    // Sets the raw text and parses it into this message: fields the text does
    // not touch keep their values and the lists are appended to.
    sip_message& operator=(str const& text);
    void deassemble();

    // The system's own values: their placeholders are filled when written.
    void store_header(str const& name, str const& value);
    void store_header(str const& line);
    void add_contact(str const& value) { add_to_list(contact, value); }
    void add_route(str const& value) { add_to_list(route, value); }
    void add_record_route(str const& value) { add_to_list(record_route, value); }
    void add_path(str const& value) { add_to_list(path, value); }
    void add_via(str const& value) { add_to_list(via, value); }
    // Name-address entries split at commas outside quotes and angle brackets.
    static void add_to_list(std::vector<from_to_spec>& list, str const& value);
    // Via entries split at commas outside quoted strings; the first empty
    // entry ends the list.
    static void add_to_list(std::vector<str>& list, str const& value);

    str get_header(str const& name) const;
    std::vector<str> get_headers(str const& name) const;
    str get_other_header(str const& name, str const& compact) const;
    std::vector<str> get_other_headers(str const& name, str const& compact, bool split, char separator) const;
    std::vector<header> get_complete_headers(str const& name, str const& compact) const;

    void add_other_header(str const& name, str const& value);
    void add_other_header(str const& name, str const& compact, str const& value);
    void set_other_header(str const& name, str const& value);
    void set_other_header(str const& name, str const& compact, str const& value);
    void set_other_headers(str const& name, str const& compact, std::vector<str> const& values);
    void add_list_element(str const& name, std::vector<str> const& values);
    void remove_other_header(str const& name, str const& compact);

    // A request without method, a response without status code.
    bool empty() const;
    // Empties the SIP text fields; the kind, Max-Forwards and the transport,
    // routing and authentication fields stay.
    void clear();
    // Both are the same transaction message.
    bool operator==(sip_message const& o) const;
    bool operator!=(sip_message const& o) const { return !(*this == o); }

    // The message as SIP text for one destination (4 or 16 raw bytes) and
    // transport, with the local address placeholders filled.
    str serialize(str const& destination, transport_type const& transport) const;

    // The text peers are to see in place of a local IPv4 address, from
    // ip_replacement_list (read once, at first use); the address itself when
    // none is set.
    static str replace_address(str const& address);

    bool is_request = false;
    str raw;
    ip_port source;
    transport_type transport;
    // The SIP UDP socket or stream connection it came in on or leaves by.
    str interface;
    // The source address as text when the top Via names another.
    str received;
    str trunk_name;
    str branch;
    str method; // "SIP/2.0" in a response
    sip_uri request_uri;
    int status_code = 0;
    str reason_phrase;
    from_to_spec from;
    from_to_spec to;
    str call_id;
    unsigned int cseq = 0;
    str cseq_method;
    str expires; // empty when absent
    int max_forwards = 70;
    // A 408 the SIP server made up for a transaction that timed out.
    bool timeout = false;
    // Belongs to the INVITE transaction of the same CSeq number (CANCEL, ACK
    // of a failure): the branch is computed with the method INVITE.
    bool invite_transaction = false;
    int auth_attempts = 0;
    // The next hop is the request URI even with a Route set.
    bool strict_route = false;
    str outbound_proxy;
    // Must not leave by UDP.
    bool secure_only = false;
    // One routing step per line ("discover" and a host, say).
    str routing;
    bool authenticated = false;
    int lifetime = 0; // seconds; 0 for the default
    str auth_user;
    str auth_password;
    int call_port = -1;   // call leg slot, -1 for none
    std::vector<str> via; // top first
    std::vector<from_to_spec> route;
    std::vector<from_to_spec> record_route;
    std::vector<from_to_spec> path;
    std::vector<from_to_spec> contact;
    std::vector<header> other_headers;
    str content_type;
    std::vector<sdp> sdp_bodies;
    std::vector<str> other_bodies;
    // The header lines of each part of a multipart body (without the empty
    // line that ends them), by index into sdp_bodies and other_bodies. A body
    // without an entry is written with its Content-Type alone.
    std::vector<str> sdp_part_headers;
    std::vector<str> other_part_headers;

    // The Content-Length as received; -1 when the message had none (a
    // datagram's body then runs to its end; a stream requires one).
    int content_length = -1;
    // What parsing found wrong, the first fault only: a short text fit for
    // the reason phrase of the answer, and the code it calls for (400, or
    // 505 for an unknown SIP version). Null and 0 for a well-formed message.
    // Parsing never fails; the SIP server decides what to do with it.
    char const* malformed = nullptr;
    int malformed_code = 0;
    void set_malformed(int code, char const* reason)
    {
        if (!malformed) {
            malformed = reason;
            malformed_code = code;
        }
    }

private:
    void split_body(str const& body);
    // True when it became an SDP body.
    bool store_body(str const& content, str const& type);
};

// The media type's part before "/" (or ";"), trimmed, is "multipart".
bool is_multipart(str const& content_type);
// A branch an RFC 3261 element made: the magic cookie "z9hG4bK" and more
// after it (8.1.1.7). The cookie alone makes nothing unique: such a request
// is matched by the rules for RFC 2543 elements.
bool rfc3261_branch(str const& branch);

// The text with its local address placeholders filled for a destination (4
// or 16 raw bytes), transport and interface.
str replace_x_pre(str const& text, str const& destination, transport_type const& transport, str const& interface);
// Fills the address replacement table from ip_replacement_list.
void read_replacements();
