#pragma once
// The handlers of the call-control half's dispatch table: each takes the raw
// inner text of one received element and answers nothing to the dispatcher.

#include "foundation/str.h"

void soap_registration_request_update(str const& body);
void soap_registration_request(str const& body);
void soap_get_register_policy(str const& body);
void soap_register_expires(str const& body);
void soap_blacklist_adr(str const& body);
void soap_get_dialog_policy(str const& body);
void soap_get_dialog_state(str const& body);
void soap_dialog_response(str const& body);
void soap_dialog_hangup(str const& body);
void soap_dialog_eof(str const& body);
void soap_dialog_dtmf(str const& body);
void soap_dialog_end(str const& body);
void soap_dialog_timeout(str const& body);
void soap_dialog_hold(str const& body);
void soap_dialog_rec(str const& body);
void soap_dialog_cmc(str const& body);
void soap_dialog_refer(str const& body);
void soap_trunk_status(str const& body);
void soap_admin_email(str const& body);
void soap_update_cid(str const& body);
void file_written(str const& body);
void request_tapi(str const& body);
void message(str const& body);
void dns_response(str const& body);
void request_password(str const& body);
void report_rejected_certificate(str const& body);
