// The administrator mails: their spool records (sender, recipients, the
// system-name prefix, wrapping, the two-part form with an attachment), the
// on/off settings, and the messages as a real server receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/dispatch.h"
#include "bus/soap_handlers.h"
#include "bus/soap_vocab.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/mime.h"
#include "foundation/utils.h"
#include "reports/email.h"
#include "tests/foundation/test_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"

namespace {

using namespace mail_test;

std::string s(str const& v) { return test_text::text(v); }
str S(std::string const& v) { return str(v.data(), int(v.size())); }

class AdminMail : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-admin-mail");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
        ctrl_write_setting(ctrl_settings::email_from, str("PBX <pbx@example.com>"));
        ctrl_write_setting(ctrl_settings::email_user, str("pbx"));
        ctrl_write_setting(ctrl_settings::email_pass, str("s3cret-pass"));
    }
    void TearDown() override
    {
        for (auto id :
            {ctrl_settings::email_from, ctrl_settings::email_user, ctrl_settings::email_pass, ctrl_settings::sys_name,
                ctrl_settings::email_list_performance, ctrl_settings::email_restart_system, ctrl_settings::email_smtp,
                ctrl_settings::smtp_starttls, ctrl_settings::smtp_retry_pause, ctrl_settings::smtp_timeout})
            ctrl_write_setting(id, str());
        scratch.reset();
    }
};

TEST_F(AdminMail, SpoolRecords)
{
    struct row {
        char const* list;
        char const* sys_name;
        char const* on_off;
        std::vector<std::string> to;
        char const* subject;
    } const rows[] = {
        {"a@example.com;;Bob <b@example.com>", "", "", {"<a@example.com>", "Bob<b@example.com>"}, "Restart"},
        {"", "", "", {}, ""},
        {";;", "", "", {}, ""},
        {"no address<;c@example.com", "", "", {"<c@example.com>"}, "Restart"},
        {"a@example.com", "Branch 7", "", {"<a@example.com>"}, "Branch 7: Restart"},
        {"a@example.com", "", "false", {}, ""},
        {"a@example.com", "", "FALSE", {"<a@example.com>"}, "Restart"},
        {"a@example.com", "", "off", {"<a@example.com>"}, "Restart"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.list) + " / " + r.sys_name + " / " + r.on_off);
        clear_spool();
        ctrl_write_setting(ctrl_settings::email_list_performance, str(r.list));
        ctrl_write_setting(ctrl_settings::sys_name, str(r.sys_name));
        ctrl_write_setting(ctrl_settings::email_restart_system, str(r.on_off));
        send_admin_email(ctrl_settings::email_restart_system, str("Restart"), str("System restart"), str());
        std::vector<email> const got = spool_records();
        ASSERT_EQ(got.size(), r.to.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(s(got[i].to), r.to[i]);
            EXPECT_EQ(s(got[i].from), "PBX<pbx@example.com>");
            EXPECT_EQ(s(got[i].user), "pbx");
            EXPECT_EQ(got[i].domain, 0);
            EXPECT_EQ(s(got[i].subject), r.subject);
            EXPECT_EQ(s(got[i].content_type), "text/plain");
            EXPECT_EQ(s(got[i].transfer_encoding), "");
            EXPECT_EQ(s(got[i].body), "System restart\r\n");
        }
        // The login's password is looked up when the mail goes out.
        for (auto const& f : spool_files())
            EXPECT_EQ(slurp(f).find("s3cret-pass"), std::string::npos);
    }
    clear_spool();
    ctrl_write_setting(ctrl_settings::email_list_performance, str("a@example.com"));
    ctrl_write_setting(ctrl_settings::email_restart_system, str());
    send_service_stopped_email();
    std::vector<email> const stopped = spool_records();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(s(stopped[0].subject), "PBX Stop");
    EXPECT_EQ(s(stopped[0].body), "PBX service is stopped\r\n");
}

// Without a sender nothing is queued, and the reason is logged once.
TEST_F(AdminMail, NoSenderNoMail)
{
    ctrl_write_setting(ctrl_settings::email_list_performance, str("a@example.com;b@example.com"));
    for (char const* from : {"", "   "}) {
        ctrl_write_setting(ctrl_settings::email_from, str(from));
        test_support::open_test_log("admin mail without sender");
        send_admin_email(ctrl_settings::email_restart_system, str("Restart"), str("System restart"), str());
        EXPECT_TRUE(spool_records().empty());
        int said = 0;
        for (auto const& l : test_support::logged_now())
            said += l.text == "No from address for sending text email";
        EXPECT_EQ(said, 1);
    }
}

// Long text is wrapped to 72 columns; with an attachment it goes unwrapped
// in the first of two Base64 parts, and the message itself has no transfer
// encoding.
TEST_F(AdminMail, WrappedTextOrTwoParts)
{
    ctrl_write_setting(ctrl_settings::email_list_performance, str("a@example.com"));
    std::string text;
    while (text.size() < 200)
        text += "word" + std::to_string(text.size()) + " ";
    text.pop_back();
    send_admin_email(ctrl_settings::email_trunk_change, str("Wrapped"), S(text), str());
    std::vector<email> got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    std::string const body = s(got[0].body);
    std::istringstream lines(body);
    std::string joined;
    int count = 0;
    for (std::string line; std::getline(lines, line); count++) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        EXPECT_LE(line.size(), 72u) << line;
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_GE(count, 3);
    EXPECT_EQ(joined, text);

    clear_spool();
    std::string const attachment = "Total: 3\r\n\r\nExtensions: 2\r\n";
    send_admin_email(ctrl_settings::email_trunk_change, str("Two parts"), S(text), S(attachment));
    got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    std::string const type = s(got[0].content_type);
    ASSERT_EQ(type.rfind("multipart/mixed;boundary=\"b-", 0), 0u) << type;
    std::string const boundary = type.substr(26, type.size() - 27);
    EXPECT_EQ(boundary.size(), 28u);
    EXPECT_EQ(s(got[0].transfer_encoding), "");
    std::string const expected = "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
        "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\n" + s(utils::encode64(S(text), 18)) +
        "\r\n\r\n--" + boundary + "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\n" +
        s(utils::encode64(S(attachment), 18)) + "\r\n\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(s(got[0].body), expected);
}

// What the SIP-server half asks for: mailed under the setting its type
// names (in any letter case), with its attachment; nothing without a
// subject, for a name that is no setting, or with the setting "false".
TEST_F(AdminMail, MessagesOfTheSipServerHalf)
{
    install_admin_email_messages();
    ctrl_write_setting(ctrl_settings::email_list_performance, str("a@example.com"));
    ctrl_write_setting(ctrl_settings::sys_name, str("PBX-7"));
    struct row {
        char const* body;
        char const* subject; // empty: nothing queued
        char const* content; // the start of the body
    } const rows[] = {
        {"<Type>email_cpu_limit</Type><Subject>CPU Limit</Subject><Body>CPU limit exceeded, rejecting incoming "
         "call</Body>",
            "PBX-7: CPU Limit", "CPU limit exceeded, rejecting incoming call\r\n"},
        {"<Type>EMAIL_RTP_TIMEOUT</Type><Subject>RTP timeout</Subject><Body>The call &lt;a&gt;</Body>"
         "<Attachment>INVITE sip:x SIP/2.0</Attachment>",
            "PBX-7: RTP timeout", "This is a multi-part message in MIME format.\r\n"},
        {"<Type>email_cpu_limit</Type><Body>no subject</Body>", "", ""},
        {"<Type>no_such_setting</Type><Subject>S</Subject>", "", ""},
        {"<Subject>S</Subject>", "", ""},
        {"<Type>email_bye_no_media</Type><Subject>User disconnects call </Subject>", "", ""},
    };
    ctrl_write_setting(ctrl_settings::email_bye_no_media, str("false"));
    for (row const& r : rows) {
        SCOPED_TRACE(r.body);
        clear_spool();
        soap_admin_email(str(r.body));
        std::vector<email> const got = spool_records();
        ASSERT_EQ(got.size(), *r.subject ? 1u : 0u);
        if (got.empty())
            continue;
        EXPECT_EQ(s(got[0].subject), r.subject);
        EXPECT_EQ(s(got[0].body).rfind(r.content, 0), 0u) << s(got[0].body);
    }
    ctrl_write_setting(ctrl_settings::email_bye_no_media, str());
    clear_spool();
    soap_admin_email(str("<Type>email_rtp_timeout</Type><Subject>RTP timeout</Subject><Body>The call &lt;a&gt;</Body>"
                         "<Attachment>INVITE sip:x SIP/2.0</Attachment>"));
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    std::vector<str> const parts = mime_split_up(got[0].body, got[0].content_type.substr(26, 28));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_NE(s(parts[1]).find(s(utils::encode64(str("The call <a>"), 18))), std::string::npos) << s(parts[1]);
    EXPECT_NE(s(parts[2]).find(s(utils::encode64(str("INVITE sip:x SIP/2.0"), 18))), std::string::npos);
    bus_install(soap::c_soap_admin_email, nullptr);
}

// Both forms as aiosmtpd receives them, read by Python's email package.
TEST_F(AdminMail, ReachTheServerAndParse)
{
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    ctrl_write_setting(ctrl_settings::email_smtp, str::sprintf("127.0.0.1:%d", str::arg_int(sink.port)));
    ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
    ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
    ctrl_write_setting(ctrl_settings::email_list_performance, str("Admin <admin@example.com>"));
    ctrl_write_setting(ctrl_settings::sys_name, str("Zentrale M\xc3\xbcnchen"));
    bool const was = single_thread_mode;
    single_thread_mode = false;
    test_support::open_test_log("admin mail delivery");
    std::string const attachment = "Domain Name: example.com\r\n\r\nTotal: 4\r\n";
    send_admin_email(ctrl_settings::email_restart_system, str("PBX Start"), str("PBX system is started"), str());
    send_text_email(str("Admin <admin@example.com>"), str("Status of example.com"), str("See the file"), S(attachment));
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    EXPECT_FALSE(email_deliver_next());
    single_thread_mode = was;
    ASSERT_FALSE(sink.wait_for("Status").empty());
    std::vector<std::string> const mails = sink.messages();
    ASSERT_EQ(mails.size(), 2u);
    int plain = 0, multipart = 0;
    for (std::string const& raw : mails) {
        test_support::parsed_mail const m = test_support::parse_mail(raw);
        ASSERT_TRUE(m.error.empty()) << m.error;
        EXPECT_EQ(m.defects, 0) << raw;
        EXPECT_EQ(m.from, "PBX <pbx@example.com>");
        EXPECT_EQ(m.to, "Admin <admin@example.com>");
        if (m.type == "text/plain") {
            plain++;
            EXPECT_EQ(m.subject, "Zentrale M\xc3\xbcnchen: PBX Start");
            ASSERT_EQ(m.parts.size(), 1u);
            EXPECT_EQ(m.parts[0].bytes.substr(0, 21), "PBX system is started");
        } else {
            multipart++;
            EXPECT_EQ(m.type, "multipart/mixed");
            EXPECT_EQ(m.top_encoding, "");
            EXPECT_EQ(m.subject, "Zentrale M\xc3\xbcnchen: Status of example.com");
            ASSERT_EQ(m.parts.size(), 2u);
            for (auto const& p : m.parts) {
                EXPECT_EQ(p.type, "text/plain");
                EXPECT_EQ(p.encoding, "base64");
            }
            EXPECT_EQ(m.parts[0].bytes, "See the file");
            EXPECT_EQ(m.parts[1].bytes, attachment);
        }
        EXPECT_EQ(raw.find("s3cret-pass"), std::string::npos);
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(multipart, 1);
    for (auto const& l : test_support::logged_now()) {
        EXPECT_EQ(l.text.find("s3cret-pass"), std::string::npos) << l.text;
        EXPECT_EQ(l.attachment.find("s3cret-pass"), std::string::npos);
    }
}

} // namespace
