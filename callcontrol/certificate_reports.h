#pragma once
// The call-control end of ReportRejectedCertificate: a TLS peer's
// certificate that the SIP server did not accept becomes a row of the
// `certificates` table, for the administrator to approve.

#include "foundation/str.h"

// Rejected certificates waiting for approval at most; a new one beyond drops
// the oldest.
constexpr int max_rejected_certificates = 64;

// The message's element body: Subject, Type ("rc" or "rs") and Certificate.
// A subject and type already in the table are left as they are. Runs under
// ctrl_run_mutex on the control timer thread.
void report_rejected_certificate_row(str const& body);

// Installs the handler on the bus; once, at start-up.
void install_certificate_reports();
