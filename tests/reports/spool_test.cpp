// The e-mail record and its delivery: the spool text read back the same
// (without the password), header values kept on one line, addresses
// reduced to what SMTP can carry, and one conversation with a real SMTP
// server on loopback (aiosmtpd) that receives the message whole, with a
// body line "." that does not end it early.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "reports/email.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"

namespace {

std::string s(str const& v) { return test_text::text(v); }

TEST(EmailRecord, SpoolTextReadsBackTheSame)
{
    email m;
    m.from = str("PBX <pbx@example.com>");
    m.to = str("admin@example.com");
    m.user = str("login");
    m.subject = str("41 is calling 911!\r\nBcc: victim@example.com");
    m.content_type = str("text/plain; charset=utf-8");
    m.transfer_encoding = str("8bit");
    m.domain = 3;
    m.body = str("line one\r\nFrom: not a header\r\n\r\n.\r\n");
    str const text = m.serialize();
    EXPECT_EQ(s(text).find("Password"), std::string::npos);
    email const back(text);
    EXPECT_EQ(s(back.from), "PBX <pbx@example.com>");
    EXPECT_EQ(s(back.to), "admin@example.com");
    EXPECT_EQ(s(back.user), "login");
    // The line break of a subject from outside adds no header.
    EXPECT_EQ(s(back.subject), "41 is calling 911!  Bcc: victim@example.com");
    EXPECT_EQ(s(back.content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(s(back.transfer_encoding), "8bit");
    EXPECT_EQ(back.domain, 3);
    EXPECT_EQ(s(back.body), s(m.body));
}

TEST(EmailRecord, Addresses)
{
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {
        {"a@b.example", "a@b.example"},
        {"Name <a@b.example>", "a@b.example"},
        {"  <a@b.example>  ", "a@b.example"},
        {"\"x\" <a@b.example", ""},
        {"@b.example", ""},
        {"nobody", ""},
        {"a@b.example>\r\nRCPT TO:<c@d", ""},
        {"a b@c", ""},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(s(bare_email_address(str(r.in))), r.out) << r.in;
}

class Smtp : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char d[] = "/tmp/tolmund-smtp-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Smtp, OneMessageReachesTheServerWhole)
{
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(dir)) << sink.error;
    email m;
    m.from = str("PBX <pbx@example.com>");
    m.to = str("Admin <admin@example.com>");
    m.subject = str("Grüße");
    m.content_type = str("text/plain; charset=utf-8");
    m.body = str("first\n.\n..two\nlast");
    EXPECT_EQ(smtp_deliver(m, str::sprintf("127.0.0.1:%d", sink.port), str(), 10000), smtp_outcome::delivered);
    std::string const got = sink.wait_for("first");
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.find("Subject: =?utf-8?B?R3LDvMOfZQ==?="), std::string::npos) << got;
    EXPECT_NE(got.find("first\n.\n..two\nlast"), std::string::npos) << got;
    EXPECT_NE(got.find("X-RcptTo: admin@example.com"), std::string::npos) << got;
}

TEST_F(Smtp, NoServerIsAFailureToRetry)
{
    int const port = test_support::free_port(SOCK_STREAM);
    email m;
    m.from = str("pbx@example.com");
    m.to = str("admin@example.com");
    EXPECT_EQ(smtp_deliver(m, str::sprintf("127.0.0.1:%d", port), str(), 5000), smtp_outcome::failed);
    EXPECT_EQ(smtp_deliver(m, str("no-such-host.invalid"), str(), 5000), smtp_outcome::failed);
}

} // namespace
