// ReportRejectedCertificate from the SIP server's builder through the bus to
// the call-control handler: one row of `certificates` per subject and
// direction, holding the certificate as text that reads back to its bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/queue.h"
#include "bus/soap.h"
#include "bus/ssoap.h"
#include "callcontrol/certificate_reports.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "runtime/process.h"
#include "security/certificates.h"
#include "tests/foundation/test_support.h"

namespace {

std::vector<int> rows_of(str const& subject)
{
    std::vector<int> r;
    for (int row = certificates.first(); row; row = certificates.next(row))
        if (certificates.get(row, certificate_subject) == subject)
            r.push_back(row);
    return r;
}

// What the SIP server posts reaches call control as it would on the
// control thread.
void certificate_reports_deliver()
{
    str envelope;
    while (ctrl_queue_pop(envelope))
        soap_on_request(envelope);
}

TEST(CertificateReports, RejectedCertificatesBecomeRowsOncePerDirection)
{
    // The tables of a first start, in an empty directory of the test's own.
    test_support::scratch_dir scratch("tolmund-certreports");
    ASSERT_TRUE(scratch.ok);
    bool const threads_before = single_thread_mode;
    single_thread_mode = true;
    config_file = str("pbx.xml");
    init_config();
    init_tables();
    install_certificate_reports();
    str der;
    for (int i = 0; i < 700; i++)
        der += static_cast<unsigned char>(i * 7 + 3);
    str const subject("reject.example.com");

    soap_report_rejected_certificate(subject, certificate::c_rejected_server, der);
    certificate_reports_deliver();
    std::vector<int> rows = rows_of(subject);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(certificates.get(rows[0], certificate_type), certificate::c_rejected_server);
    str const text = certificates.get(rows[0], certificate_public);
    std::string const t(text.cbuffer(), size_t(text.length()));
    EXPECT_EQ(t.rfind("---BEGIN CERTIFICATE---\r\n", 0), 0u) << t;
    EXPECT_NE(t.find("\r\n---END CERTIFICATE---\r\n"), std::string::npos) << t;
    // Lines of 72 characters.
    size_t const first_line = t.find("\r\n", 25);
    EXPECT_EQ(first_line - 25, 72u) << t;
    std::vector<str> const back =
        parse_import_file(text, str("BEGIN CERTIFICATE"), str("END CERTIFICATE"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], der);

    // The same subject and direction again, even with another certificate:
    // nothing new. The other direction: a row of its own.
    soap_report_rejected_certificate(subject, certificate::c_rejected_server, der + str("x"));
    certificate_reports_deliver();
    EXPECT_EQ(rows_of(subject).size(), 1u);
    soap_report_rejected_certificate(subject, certificate::c_rejected_client, der);
    certificate_reports_deliver();
    rows = rows_of(subject);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(certificates.get(rows[1], certificate_type), certificate::c_rejected_client);

    // A subject from a hostile peer cannot add elements to the message.
    str const hostile("x</Subject><Type>default</Type><Subject>y");
    soap_report_rejected_certificate(hostile, certificate::c_rejected_server, der);
    certificate_reports_deliver();
    rows = rows_of(hostile);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(certificates.get(rows[0], certificate_type), certificate::c_rejected_server);
    single_thread_mode = threads_before;
}

// A peer that shows a new subject with every handshake fills the waiting
// list only up to its bound: the oldest reports go, an administrator's own
// certificate stays.
TEST(CertificateReports, WaitingReportsAreBoundedOldestFirst)
{
    test_support::scratch_dir scratch("tolmund-certbound");
    ASSERT_TRUE(scratch.ok);
    bool const threads_before = single_thread_mode;
    single_thread_mode = true;
    config_file = str("pbx.xml");
    init_config();
    init_tables();
    install_certificate_reports();
    int const own = certificates.add_row(false);
    certificates.set(own, certificate_type, certificate::c_default, false, false);
    certificates.set(own, certificate_subject, str("own.example.com"), true, true);

    int const total = max_rejected_certificates + 10;
    for (int i = 0; i < total; i++) {
        soap_report_rejected_certificate(str::sprintf("peer%d.example.com", str::arg_int(i)),
            i % 2 ? certificate::c_rejected_client : certificate::c_rejected_server, str("der"));
        certificate_reports_deliver();
    }
    int rejected = 0;
    for (int row = certificates.first(); row; row = certificates.next(row))
        if (certificates.get(row, certificate_type) != certificate::c_default)
            rejected++;
    EXPECT_EQ(rejected, max_rejected_certificates);
    EXPECT_TRUE(rows_of(str("peer0.example.com")).empty());
    EXPECT_TRUE(rows_of(str("peer9.example.com")).empty());
    EXPECT_EQ(rows_of(str("peer10.example.com")).size(), 1u);
    EXPECT_EQ(rows_of(str::sprintf("peer%d.example.com", str::arg_int(total - 1))).size(), 1u);
    EXPECT_EQ(rows_of(str("own.example.com")).size(), 1u);
    single_thread_mode = threads_before;
}

} // namespace
