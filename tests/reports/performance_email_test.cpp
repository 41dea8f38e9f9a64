// The daily performance mail: its texts, the recipients that parse, and the
// message as a real mail reader sees it (five parts, four pictures).
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/mime.h"
#include "reports/email.h"
#include "reports/performance_email.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "web/dict.h"

namespace {

using namespace accounts_test;
using namespace mail_test;

TEST(PerformanceTexts, UptimeMemoryDate)
{
    web_pages::init();
    init_timezones();
    EXPECT_EQ(s(performance_uptime(86400 + 2 * 3600 + 3 * 60 + 4)), "1 02:03:04");
    EXPECT_EQ(s(performance_uptime(59)), "0 00:00:59");
    EXPECT_EQ(s(performance_memory(10LL * 1048576 + 5)), "10MB ");
    EXPECT_EQ(s(performance_memory(1048575)), "0MB ");
    auto at = [](long long t) { return static_cast<unsigned int>(t); };
    EXPECT_EQ(s(performance_date(at(utc(2026, 3, 2, 0, 0, 5)), str("GMT"))), "2026/03/01");
    EXPECT_EQ(s(performance_date(at(utc(2026, 3, 1, 23, 59, 0)), str("GMT"))), "2026/03/01");
    // 11:30 in Berlin is 10:30 GMT: twelve hours earlier it was still the
    // day before there.
    EXPECT_EQ(s(performance_date(at(utc(2026, 3, 2, 10, 30, 0)), str("Europe/Berlin"))), "2026/03/01");
    EXPECT_EQ(s(performance_date(at(utc(2026, 3, 2, 11, 30, 0)), str("Europe/Berlin"))), "2026/03/02");
}

class PerformanceEmail : public Accounts {
protected:
    void SetUp() override
    {
        Accounts::SetUp();
        web_pages::init();
        init_timezones();
        load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt")));
        clear_spool();
    }
    void TearDown() override
    {
        for (auto id : {ctrl_settings::sys_name, ctrl_settings::email_from, ctrl_settings::email_user})
            ctrl_write_setting(id, str());
        Accounts::TearDown();
    }
};

TEST_F(PerformanceEmail, FivePartsToEachAddress)
{
    ctrl_write_setting(ctrl_settings::email_from, str("PBX <pbx@example.com>"));
    ctrl_write_setting(ctrl_settings::sys_name, str("Office"));
    ctrl_write_setting(ctrl_settings::email_user, str("pbxuser"));
    std::string const pictures[] = {std::string("BM\x01\x02\xff", 5), "BM-calls", "", "BM-mos"};
    send_performance_email(str("ops@example.com;Boss <boss@example.com>;;Nobody <>"), S(pictures[0]),
        S(pictures[1]), S(pictures[2]), S(pictures[3]));
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(s(got[0].to), "<ops@example.com>");
    EXPECT_EQ(s(got[1].to), "Boss<boss@example.com>");
    for (email const& e : got) {
        EXPECT_EQ(e.domain, 0);
        EXPECT_EQ(s(e.from), "PBX<pbx@example.com>");
        EXPECT_EQ(s(e.user), "pbxuser");
        EXPECT_EQ(s(e.subject), "Office: Performance");
        EXPECT_EQ(s(e.transfer_encoding), "");
        std::string const raw = "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: " + s(e.content_type) +
            "\r\n\r\n" + s(e.body);
        test_support::parsed_mail const m = test_support::parse_mail(raw);
        ASSERT_TRUE(m.error.empty()) << m.error;
        EXPECT_EQ(m.defects, 0);
        EXPECT_EQ(m.type, "multipart/related");
        EXPECT_EQ(m.top_encoding, "");
        ASSERT_EQ(m.parts.size(), 5u);
        EXPECT_EQ(m.parts[0].type, "text/html");
        EXPECT_NE(m.parts[0].bytes.find("cid:calls.bmp"), std::string::npos);
        EXPECT_NE(m.parts[0].bytes.find("Sessions: PAC="), std::string::npos);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(m.parts[i + 1].type, "image/bmp");
            EXPECT_EQ(m.parts[i + 1].encoding, "base64");
            EXPECT_EQ(m.parts[i + 1].bytes, pictures[i]) << i;
        }
    }
    char const* const ids[] = {"<performance.bmp>", "<calls.bmp>", "<registrations.bmp>", "<mos.bmp>"};
    for (char const* id : ids)
        EXPECT_NE(s(got[0].body).find(std::string("Content-Id: ") + id), std::string::npos) << id;
}

// What a real server takes: the system's own mail, five parts, no defects.
TEST_F(PerformanceEmail, ReachesTheServer)
{
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    ctrl_write_setting(ctrl_settings::email_from, str("PBX <pbx@example.com>"));
    ctrl_write_setting(ctrl_settings::email_smtp, str::sprintf("127.0.0.1:%d", str::arg_int(sink.port)));
    ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
    ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
    send_performance_email(str("ops@example.com"), str("BM1"), str("BM2"), str("BM3"), str("BM4"));
    bool const was = single_thread_mode;
    single_thread_mode = false;
    EXPECT_TRUE(email_deliver_next());
    single_thread_mode = was;
    ASSERT_FALSE(sink.wait_for("ops@example.com").empty());
    test_support::parsed_mail const m = test_support::parse_mail(sink.messages().at(0));
    for (auto id : {ctrl_settings::email_smtp, ctrl_settings::smtp_starttls, ctrl_settings::smtp_retry_pause,
             ctrl_settings::smtp_timeout})
        ctrl_write_setting(id, str());
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.defects, 0);
    EXPECT_EQ(m.subject, "Performance");
    EXPECT_EQ(m.type, "multipart/related");
    ASSERT_EQ(m.parts.size(), 5u);
    EXPECT_EQ(m.parts[4].bytes, "BM4");
}

TEST_F(PerformanceEmail, NoSenderNoMail)
{
    send_performance_email(str("ops@example.com"), str("BM"), str("BM"), str("BM"), str("BM"));
    EXPECT_TRUE(spool_records().empty());
    ctrl_write_setting(ctrl_settings::email_from, str("pbx@example.com"));
    send_performance_email(str(), str("BM"), str("BM"), str("BM"), str("BM"));
    EXPECT_TRUE(spool_records().empty());
    ctrl_write_setting(ctrl_settings::sys_name, str());
    send_performance_email(str("ops@example.com"), str("BM"), str("BM"), str("BM"), str("BM"));
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].subject), "Performance");
}

} // namespace
