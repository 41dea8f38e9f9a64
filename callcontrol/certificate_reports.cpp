#include "callcontrol/certificate_reports.h"

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "db/tables.h"
#include "foundation/trace.h"

namespace {

// The kinds of ReportRejectedCertificate: a client's and a server's.
str const c_rejected_client("rc"), c_rejected_server("rs");

bool is_rejected(int row)
{
    str const type = certificates.get(row, certificate_type);
    return type == c_rejected_client || type == c_rejected_server;
}

// A peer can present a new subject with every handshake: the waiting
// reports are bounded, the oldest (lowest row) going first. Rows the
// administrator made of other kinds are never touched.
void make_room()
{
    int count = 0;
    for (int row = certificates.first(); row; row = certificates.next(row))
        if (is_rejected(row))
            count++;
    for (int row = certificates.first(); row && count >= max_rejected_certificates;) {
        int const following = certificates.next(row);
        if (is_rejected(row)) {
            certificates.delete_row(row);
            count--;
        }
        row = following;
    }
}

} // namespace

void report_rejected_certificate_row(str const& body)
{
    str const subject = bus_field(body, str("Subject"));
    str const type = bus_field(body, str("Type"));
    str const text = bus_field(body, str("Certificate"));
    // Reported once per subject and direction, whatever the certificate.
    for (int row = certificates.first(); row; row = certificates.next(row))
        if (certificates.get(row, certificate_subject) == subject && certificates.get(row, certificate_type) == type)
            return;
    log_msg(log_group::tls, 6,
        str::sprintf(
            "Adding rejected certificate for %s to the certificate list for manual approval", str::arg_str(subject)));
    make_room();
    int const row = certificates.add_row(false);
    certificates.set(row, certificate_public, text, false, false);
    certificates.set(row, certificate_type, type, false, false);
    certificates.set(row, certificate_subject, subject, true, true);
}

void install_certificate_reports()
{
    bus_install(str("ReportRejectedCertificate"), &report_rejected_certificate_row);
}
