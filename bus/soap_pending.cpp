// The bus's entries of messages handled above it: each passes the message to
// the handler its subsystem installed at start-up (bus_install), and logs it
// as unhandled (soap group, level 9) only where none is installed, as in a
// test that runs the bus alone.
#include "bus/soap_handlers.h"

#include "bus/dispatch.h"
#include "bus/soap_vocab.h"

namespace {
str const soap_pending_report_rejected_certificate_name("ReportRejectedCertificate");
}

// The registration questions go to the accounts, the dialog questions to call
// control: both sit above the bus and install their handlers at start-up.
void soap_registration_request_update(str const& body) { bus_unhandled(soap::c_registration_request_update, body); }
void soap_registration_request(str const& body) { bus_unhandled(soap::c_registration_request, body); }
void soap_get_register_policy(str const& body) { bus_unhandled(soap::c_get_register_policy, body); }
void soap_register_expires(str const& body) { bus_unhandled(soap::c_register_expires, body); }
void soap_get_dialog_policy(str const& body) { bus_unhandled(soap::c_get_dialog_policy, body); }
void soap_get_dialog_state(str const& body) { bus_unhandled(soap::c_get_dialog_state, body); }
void soap_blacklist_adr(str const& body) { bus_unhandled(soap::c_blacklist_adr, body); }
void soap_dialog_response(str const& body) { bus_unhandled(soap::c_dialog_response, body); }
void soap_dialog_hangup(str const& body) { bus_unhandled(soap::c_dialog_hangup, body); }
void soap_dialog_eof(str const& body) { bus_unhandled(soap::c_dialog_eof, body); }
void soap_dialog_dtmf(str const& body) { bus_unhandled(soap::c_dialog_dtmf, body); }
void soap_dialog_end(str const& body) { bus_unhandled(soap::c_dialog_end, body); }
void soap_dialog_timeout(str const& body) { bus_unhandled(soap::c_dialog_timeout, body); }
void soap_dialog_hold(str const& body) { bus_unhandled(soap::c_dialog_hold, body); }
void soap_dialog_rec(str const& body) { bus_unhandled(soap::c_dialog_rec, body); }
void soap_dialog_cmc(str const& body) { bus_unhandled(soap::c_dialog_cmc, body); }
void soap_dialog_refer(str const& body) { bus_unhandled(soap::c_dialog_refer, body); }
void soap_trunk_status(str const& body) { bus_unhandled(soap::c_soap_trunk_status, body); }
void soap_admin_email(str const& body) { bus_unhandled(soap::c_soap_admin_email, body); }
void soap_update_cid(str const& body) { bus_unhandled(soap::c_soap_update_cid, body); }
void file_written(str const& body) { bus_unhandled(soap::c_file_written, body); }
void request_tapi(str const& body) { bus_unhandled(soap::c_tapi, body); }
void message(str const& body) { bus_unhandled(soap::c_message, body); }
void request_password(str const& body) { bus_unhandled(soap::c_request_password, body); }
void report_rejected_certificate(str const& body) { bus_unhandled(soap_pending_report_rejected_certificate_name, body); }
