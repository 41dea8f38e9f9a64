#pragma once
// The SIP-server end of the control bus: the dispatcher of the envelopes that
// arrive from the call-control half, the leg lookup of its handlers and the
// Reset message. Everything here runs with srv_run_mutex held.

#include <vector>

#include "bus/dispatch.h"
#include "foundation/str.h"

// The services of the SIP-server subsystems that the bus calls, filled in by
// those subsystems when they start (a null entry is skipped): the bus sits
// below them and names none of them.
struct ssoap_services {
    // call_port_map: the slot of a Call-ID, -1 when unmapped.
    int (*call_port_find)(str const& call_id) = nullptr;
    // call_port_map: every slot number, in the map's key order.
    void (*call_port_slots)(std::vector<int>& slots) = nullptr;
    // Hangs the leg up with reason "bye" and frees its slot (which reports
    // DialogEND).
    void (*call_port_end)(int slot) = nullptr;
    void (*call_port_map_clear)() = nullptr;
    // reg_ins and ipadr2regs.
    void (*registrar_clear)() = nullptr;
    void (*connections_clear)() = nullptr;
    void (*mixers_clear)() = nullptr;
    void (*transactions_clear)() = nullptr;
    void (*trunks_clear)() = nullptr;
};
extern ssoap_services bus_services;

// The SIP-server half's dispatch table, in the order tested.
extern bus_table const ssoap_table;

// Dispatches every element of the envelope's body; true when one of them was
// StartDialog. An empty string returns false at once.
bool handle_ssoap(str const& envelope);
// The same with another table (the dispatcher's steps do not depend on it).
bool ssoap_dispatch(str const& envelope, bus_table const& table);

// A leg named by its slot number (decimal) or its SIP Call-ID: the slot, -1
// when the Call-ID is unknown. A number is returned as it is: a handler that
// uses it as a slot checks 0 to 511.
int lookup_index(str const& reference);

// DNSRequest: answers from the DNS cache, or asks the resolver and answers
// when its lookup ends (soap_dns_result_available, with the type and the
// name as the key "TYPE NAME"). DNSResponse carries the name as asked, the
// type text, the cached answer (empty when the name did not resolve) and the
// asker's argument.
void soap_dns_request(str const& body);
void soap_dns_result_available(str const& key, str const& arg);
void soap_dns_response(str const& adr, str const& type, str const& result, str const& arg);

// TrunkStatus: the outcome of a trunk's registration attempt (status code
// and reason phrase), the outcome in words and the metrics report; the last
// two only when not empty.
void soap_trunk_status(str const& trunk, str const& message, str const& minor, str const& report);

// Reset: ends every leg and empties the SIP-server tables. The element's
// content is ignored.
void soap_reset(str const& body);

// ReportRejectedCertificate: a TLS peer's certificate (DER) that was not
// accepted, for the administrator to approve. type is "rc" when this side
// was the TLS server, "rs" when it was the client; subject is the
// certificate's domain name.
void soap_report_rejected_certificate(str const& subject, str const& type, str const& certificate);
