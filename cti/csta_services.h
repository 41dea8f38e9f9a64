#pragma once
// The CSTA services that read and change a device's features (do not
// disturb, forwarding, message waiting) and that control its calls, over
// TCP and inside the SOAP management API. Under ctrl_run_mutex.
//
// Every request acts for a caller: the system administrator (any device and
// call), a domain administrator (those of its domain) or a user (its own
// account and the calls it is a party of). A device or call outside the
// caller's reach is answered as if it did not exist.

#include <map>

#include "foundation/str.h"

enum class csta_service : int;

namespace cti {

struct csta_caller {
    int type = 4; // 0 system administrator, 1 domain administrator, 2 and 3 user; 4 nobody
    int domain = 0;
    int account = 0;
};

// The call id by which every service (TCP and SOAP) names the leg, MakeCall
// and ConsultationCall answer it and the events carry it: the SIP Call-ID,
// known from the leg's start on (call control's own id of the leg comes
// later, from the SIP side); for a call MakeCall or ConsultationCall
// placed, the id they answered, on the leg of every phone rung.
str csta_call_id_of(int leg);
// Another phone of the leg's account is still on the call the leg's id
// names: the device's connection goes on when this leg ends.
bool csta_other_phone_connects(int leg);

// The account may be read or changed by the caller.
bool csta_may_use_account(csta_caller const& c, int account);
// The leg is of the caller's own account (of its domain for a domain
// administrator).
bool csta_may_use_leg(csta_caller const& c, int leg);

// ---- answer documents ----
str csta_get_dnd_response(str const& value);
str csta_get_mwi_response(str const& value);
str csta_build_forwarding_item(str const& type, str const& status, str const& number, int ring_count);
str csta_get_forwarding_response(str const& items);
str csta_make_call_response(str const& call_id, str const& device);
str csta_consultation_call_response(str const& call_id, str const& device);

// One TCP service of features or call control; the answer is the framed
// response.
void csta_feature_request(csta_service service, str const& invoke, str const& body, csta_caller const& c, int& status,
    str& status_text, str& response);

// ---- SOAP ----
str csta_positive_soap_response(str const& name);
str csta_failed_soap_response(str const& operation);
str csta_get_dnd_soap_response(str const& value);
str csta_build_forwarding_soap_item(str const& type, str const& status, str const& number, int ring_count);
str csta_get_forwarding_soap_response(str const& items);
str csta_transfer_call_soap_response(str const& call_id);
str csta_pickup_call_soap_response();
str csta_clear_call_soap_response();
str csta_make_call_soap_response(str const& call_id, str const& device);

void csta_make_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_clear_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_pickup_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_transfer_soap_call(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_get_soap_dnd(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_set_soap_dnd(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_get_soap_forwarding(csta_caller const& c, str const& body, int& status, str& status_text, str& response);
void csta_set_soap_forwarding(csta_caller const& c, str const& body, int& status, str& status_text, str& response);

// The SOAP operation by its index (0 MakeCall, 1 ClearCall, 2 DirectedPickup,
// 3 TransferCall, 4 GetDoNotDisturb, 5 SetDoNotDisturb, 6 GetForwarding,
// 7 SetForwarding), for the management API's dispatcher.
void csta_soap_operation(int index, int type, int domain, int account, str const& body, int& status,
    str& status_text, str& response);

} // namespace cti
