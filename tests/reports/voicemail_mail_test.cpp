// The voicemail e-mail as a real server receives it: the filled template in
// the owner's language with the caller's name escaped, and the recording
// attached byte for byte, read by Python's email package.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "voicemail/mailbox.h"
#include "web/dict.h"

namespace {

using namespace accounts_test;
using mail_test::slurp;

class VoicemailMail : public Accounts {
protected:
    void TearDown() override
    {
        report_hooks = report_services();
        for (auto id : {ctrl_settings::smtp_starttls, ctrl_settings::smtp_retry_pause, ctrl_settings::smtp_timeout})
            ctrl_write_setting(id, str());
        Accounts::TearDown();
    }
};

TEST_F(VoicemailMail, ReachesTheServerWithTheRecordingByteExact)
{
    web_pages::init();
    load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt")));
    report_hooks.send_email = &send_email;
    report_hooks.filter_file = &filter_file;
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    int const d = domain("example.com");
    domains.set(d, domains_email_from, str("PBX <pbx@example.com>"), false, false);
    domains.set(d, domains_email_smtp, str::sprintf("127.0.0.1:%d", str::arg_int(sink.port)), false, false);
    domains.set(d, domains_language_web, str("de"), true, false);
    ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
    ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
    account const owner = extension(d, {"40"});
    set_extension_parm(owner.user, extensions_email_address, str("Ann <ann@example.com>"));
    set_extension_parm(owner.user, extensions_email_vmail, str("attach"));
    set_extension_parm(owner.user, extensions_vmail_option, str("keep"));
    // A WAV header and every byte value, CR LF and a lone dot line included.
    std::string wav = "RIFF\x24\x10\x00\x00WAVEfmt ";
    wav.append("\x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00" "data", 24);
    for (int i = 0; i < 20000; i++)
        wav += char((i * 131) & 0xff);
    wav += "\r\n.\r\n";
    ASSERT_EQ(::mkdir("recordings", 0700), 0);
    std::ofstream("recordings/m7.wav", std::ios::binary) << wav;
    int const row = messages.add_row(false);
    messages.set(row, messages_user, num(owner.user), false, false);
    messages.set(row, messages_from, str("\"Carl <Wei\xc3\x9f>\" <sip:0301@example.com>;tag=9"), false, false);
    messages.set(row, messages_duration, str("12"), false, false);
    messages.set(row, messages_type, str("vmail"), false, false);
    messages.set(row, messages_new, str("true"), false, false);
    messages.set(row, messages_filename, str("recordings/m7.wav"), true, false);

    mailbox::send_vmail(row);
    bool const was = single_thread_mode;
    single_thread_mode = false;
    EXPECT_TRUE(email_deliver_next());
    single_thread_mode = was;
    ASSERT_FALSE(sink.wait_for("m7.wav").empty());
    ASSERT_EQ(sink.messages().size(), 1u);
    test_support::parsed_mail const m = test_support::parse_mail(sink.messages()[0]);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.defects, 0);
    EXPECT_EQ(m.type, "multipart/mixed");
    EXPECT_EQ(m.to, "Ann <ann@example.com>");
    EXPECT_EQ(m.subject, "Sprachnachricht von Carl <Wei\xc3\x9f> (0301)");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].type, "text/html");
    std::string const& html = m.parts[0].bytes;
    EXPECT_NE(html.find("<p>Hallo 40,</p>"), std::string::npos) << html;
    EXPECT_NE(html.find("Carl &#60;Wei&#223;&#62; (0301): 12 Sekunden."), std::string::npos) << html;
    EXPECT_EQ(m.parts[1].type, "audio/wav");
    EXPECT_EQ(m.parts[1].filename, "m7.wav");
    EXPECT_EQ(m.parts[1].encoding, "base64");
    EXPECT_TRUE(m.parts[1].bytes == wav) << m.parts[1].bytes.size() << " bytes of " << wav.size();
    // "keep": the message stays as it was.
    EXPECT_TRUE(messages.has_row(row));
    EXPECT_EQ(s(messages.get(row, messages_type)), "vmail");
}

} // namespace
