// The e-mail record and its delivery: the spool text read back the same
// (without the password), header values kept on one line, addresses
// reduced to what SMTP can carry, and one conversation with a real SMTP
// server on loopback (aiosmtpd) that receives the message whole, with a
// body line "." that does not end it early; STARTTLS with a certificate the
// installation must trust and that must name the host, and the two login
// mechanisms behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "db/config.h"
#include "foundation/mutex.h"
#include "reports/email.h"
#include "security/certificates.h"
#include "tests/security/crypto_tools.h"
#include "tests/support/ports.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"
#include "web/http.h"

namespace {

std::string spool_s(str const& v) { return test_text::text(v); }

TEST(EmailRecord, SpoolTextReadsBackTheSame)
{
    email m;
    m.from = str("PBX <pbx@example.com>");
    m.to = str("admin@example.com");
    m.user = str("login");
    m.password = str("s3cret");
    m.subject = str("41 is calling 911!\r\nBcc: victim@example.com");
    m.content_type = str("text/plain; charset=utf-8");
    m.transfer_encoding = str("8bit");
    m.domain = 3;
    m.body = str("line one\r\nFrom: not a header\r\n\r\n.\r\n");
    str const text = m.serialize();
    EXPECT_EQ(spool_s(text).find("Password"), std::string::npos);
    EXPECT_EQ(spool_s(text).find("s3cret"), std::string::npos);
    email const back(text);
    EXPECT_EQ(spool_s(back.from), "PBX <pbx@example.com>");
    EXPECT_EQ(spool_s(back.to), "admin@example.com");
    EXPECT_EQ(spool_s(back.user), "login");
    // The line break of a subject from outside adds no header.
    EXPECT_EQ(spool_s(back.subject), "41 is calling 911!  Bcc: victim@example.com");
    EXPECT_EQ(spool_s(back.content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(spool_s(back.transfer_encoding), "8bit");
    EXPECT_EQ(back.domain, 3);
    EXPECT_EQ(spool_s(back.body), spool_s(m.body));
}

TEST(EmailRecord, EnvelopeAddresses)
{
    struct row {
        char const* in;
        char const* out;
    } const rows[] = {
        {"a@b.example", "<a@b.example>"},
        {"Name<a@b.example>", "<a@b.example>"},
        {"<a@b.example>", "<a@b.example>"},
        {"\"x\" <a@b.example>", "<a@b.example>"},
        {"", ""},
    };
    for (auto const& r : rows)
        EXPECT_EQ(spool_s(get_rfc_compliant_address(str(r.in))), r.out) << r.in;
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
    EXPECT_NE(got.find("Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?="), std::string::npos) << got;
    EXPECT_NE(got.find("first\n.\n..two\nlast"), std::string::npos) << got;
    EXPECT_NE(got.find("X-RcptTo: admin@example.com"), std::string::npos) << got;
}

// The message made a piece at a time, whatever the pieces' size, is the
// message made whole: lines ended and dots doubled across the pieces' edges
// (a CR that ends one piece and an LF that begins the next are one line
// end), the recording in the same base64 lines of 72. A recording that
// shrinks while it is read ends the writing without the end mark, so that
// no server takes the message cut.
TEST_F(Smtp, MessageWrittenInPiecesIsTheMessageWhole)
{
    std::string audio;
    for (int i = 0; i < 100000; i++)
        audio += char((i * 7919) & 0xff);
    std::string const path = dir + "/rec.wav";
    std::ofstream(path, std::ios::binary) << audio;
    str const before("preamble\r\n.dot\n--b\r\nContent-Type: audio/wav\r\n\r\n");
    str const after("\r\n--b\r\nContent-Type: text/plain\r\n\r\nend\r.\n..\r");
    email whole;
    whole.from = str("pbx@example.com");
    whole.to = str("admin@example.com");
    whole.content_type = str("multipart/mixed;boundary=\"b\"");
    whole.body = before + utils::encode64(str(audio.data(), int(audio.size())), 18) + after;
    auto without_date = [](std::string text) {
        size_t const at = text.find("\r\nDate: ");
        return at == std::string::npos ? text : text.erase(at, text.find("\r\n", at + 2) - at);
    };
    std::string const reference = without_date(spool_s(smtp_message_text(whole)));
    ASSERT_NE(reference.find("\r\n..dot\r\n"), std::string::npos);
    auto pieces = [&] {
        email e = whole;
        e.pieces = {mail_piece {before, nullptr, 0},
            mail_piece {str(), stored_file_source(str(path.c_str())), mail_base64_length((long long)audio.size())},
            mail_piece {after, nullptr, 0}};
        return e;
    };
    for (int most : {1, 5, 53, 54, 55, 1000, 49152}) {
        smtp_message_writer w(pieces());
        std::string got;
        for (str piece; !(piece = w.next(most)).empty();)
            got += spool_s(piece);
        EXPECT_TRUE(w.done());
        EXPECT_FALSE(w.broken());
        EXPECT_TRUE(without_date(got) == reference) << most;
    }
    smtp_message_writer cut(pieces());
    std::string got = spool_s(cut.next(1000));
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    for (str piece; !(piece = cut.next(1000)).empty();)
        got += spool_s(piece);
    EXPECT_TRUE(cut.broken());
    EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos);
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

// One PKI for the suite: a root the tests trust or not, and a leaf for
// "localhost" that the sink serves.
class SmtpTls : public Smtp {
protected:
    static crypto_tools::scratch* pki;

    static void SetUpTestSuite() { pki = crypto_tools::new_localhost_pki("MailRoot"); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
        certificate::certmap.clear();
    }

    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        ASSERT_TRUE(pki);
        Smtp::SetUp();
    }

    static void trust_root(bool on)
    {
        certificate::certmap.clear();
        if (on)
            certificate::import(certificate::c_server, str("MailRoot"), str(pki->read("root.pem").c_str()), str());
    }

    static email message(char const* subject)
    {
        email m;
        m.from = str("pbx@example.com");
        m.to = str("admin@example.com");
        m.user = str("pbx");
        m.subject = str(subject);
        m.content_type = str("text/plain");
        m.body = str("sealed body");
        return m;
    }
};
crypto_tools::scratch* SmtpTls::pki = nullptr;

// The sink takes mail only after STARTTLS and a login; each mechanism
// works, a wrong password is a refusal and no mail.
TEST_F(SmtpTls, LoginAfterStartTls)
{
    struct row {
        char const* mechanisms;
        char const* password;
        smtp_outcome outcome;
    } const rows[] = {
        {"PLAIN", "s3cret", smtp_outcome::delivered},
        {"LOGIN", "s3cret", smtp_outcome::delivered},
        {"LOGIN PLAIN", "s3cret", smtp_outcome::delivered},
        {"LOGIN", "wrong", smtp_outcome::refused},
        {"PLAIN", "wrong", smtp_outcome::refused},
    };
    trust_root(true);
    int n = 0;
    for (auto const& r : rows) {
        std::string const sub = dir + "/" + std::to_string(n++);
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        test_support::smtp_sink sink;
        sink.tls_cert = pki->file("leaf.pem");
        sink.tls_key = pki->file("leaf.key");
        sink.user = "pbx";
        sink.password = "s3cret";
        sink.mechanisms = r.mechanisms;
        ASSERT_TRUE(sink.start(sub)) << sink.error;
        std::string const subject = std::string("mechanisms ") + r.mechanisms;
        EXPECT_EQ(smtp_deliver(message(subject.c_str()), str::sprintf("localhost:%d", sink.port), str(r.password),
                      20000),
            r.outcome)
            << r.mechanisms << " " << r.password;
        if (r.outcome == smtp_outcome::delivered) {
            std::string const got = sink.wait_for(std::regex_replace(subject, std::regex(" "), "_"));
            EXPECT_NE(got.find("sealed body"), std::string::npos) << r.mechanisms;
        } else {
            EXPECT_TRUE(sink.messages().empty()) << r.mechanisms;
        }
    }
}

// Without an installed authority that vouches for it, or when it names
// another host, the server's certificate ends the conversation before the
// login: nothing is delivered, and the record is kept for another try.
TEST_F(SmtpTls, CertificateMustBeTrustedAndNameTheHost)
{
    struct row {
        bool trusted;
        char const* host;
        smtp_outcome outcome;
    } const rows[] = {
        {true, "localhost", smtp_outcome::delivered},
        {false, "localhost", smtp_outcome::failed},
        {true, "127.0.0.1", smtp_outcome::failed},
    };
    struct authority_row {
        char const* setting; // "" none, "pem" the text, "file" its path
        smtp_outcome outcome;
    } const authority_rows[] = {
        {"", smtp_outcome::failed},
        {"pem", smtp_outcome::delivered},
        {"file", smtp_outcome::delivered},
        {"leaf", smtp_outcome::failed}, // not an authority
    };
    // The private authority of the setting, with nothing installed.
    for (auto const& r : authority_rows) {
        std::string const sub = dir + "/authority-" + r.setting;
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        trust_root(false);
        std::string const setting = std::string(r.setting) == "pem" ? pki->read("root.pem")
            : std::string(r.setting) == "file"                      ? pki->file("root.pem")
            : std::string(r.setting) == "leaf"                      ? pki->read("leaf.pem")
                                                                    : std::string();
        ctrl_write_setting(ctrl_settings::smtp_authority, str(setting.c_str()));
        test_support::smtp_sink sink;
        sink.tls_cert = pki->file("leaf.pem");
        sink.tls_key = pki->file("leaf.key");
        sink.user = "pbx";
        sink.password = "s3cret";
        ASSERT_TRUE(sink.start(sub)) << sink.error;
        EXPECT_EQ(smtp_deliver(message("authority"), str::sprintf("localhost:%d", sink.port), str("s3cret"), 20000),
            r.outcome)
            << r.setting;
    }
    ctrl_write_setting(ctrl_settings::smtp_authority, str());
    int n = 0;
    for (auto const& r : rows) {
        std::string const sub = dir + "/" + std::to_string(n++);
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        trust_root(r.trusted);
        test_support::smtp_sink sink;
        sink.tls_cert = pki->file("leaf.pem");
        sink.tls_key = pki->file("leaf.key");
        sink.user = "pbx";
        sink.password = "s3cret";
        ASSERT_TRUE(sink.start(sub)) << sink.error;
        EXPECT_EQ(smtp_deliver(message("certificate"), str::sprintf("%s:%d", str(r.host), sink.port), str("s3cret"), 20000),
            r.outcome)
            << r.trusted << " " << r.host;
        if (r.outcome != smtp_outcome::delivered) {
            EXPECT_TRUE(sink.messages().empty());
        }
    }
}

// Without TLS the password goes out only when the installation allows it:
// a sink that asks for a login gets none and refuses the mail; with the
// setting it gets the login. With STARTTLS switched off the sink that
// insists on TLS refuses the mail.
TEST_F(SmtpTls, PlainLoginOnlyWhenAllowed)
{
    for (bool allowed : {false, true}) {
        std::string const sub = dir + (allowed ? "/allowed" : "/refused");
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        test_support::smtp_sink sink;
        sink.user = "pbx";
        sink.password = "s3cret";
        ASSERT_TRUE(sink.start(sub)) << sink.error;
        EXPECT_EQ(smtp_deliver(message("plain login"), str::sprintf("127.0.0.1:%d", sink.port), str("s3cret"), 20000,
                      smtp_tls::none, allowed),
            allowed ? smtp_outcome::delivered : smtp_outcome::refused);
        EXPECT_EQ(sink.wait_for("plain_login", std::chrono::milliseconds(allowed ? 20000 : 200)).empty(), !allowed);
    }
    std::string const sub = dir + "/tls";
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    trust_root(true);
    test_support::smtp_sink sink;
    sink.tls_cert = pki->file("leaf.pem");
    sink.tls_key = pki->file("leaf.key");
    sink.user = "pbx";
    sink.password = "s3cret";
    ASSERT_TRUE(sink.start(sub)) << sink.error;
    EXPECT_EQ(smtp_deliver(message("no tls"), str::sprintf("localhost:%d", sink.port), str("s3cret"), 20000,
                  smtp_tls::none, true),
        smtp_outcome::refused);
    EXPECT_TRUE(sink.messages().empty());
}

// TLS from the first byte (the setting "tls"): the login goes over it; a
// client that waits for a plain greeting there gets nothing and keeps the
// record for another try.
TEST_F(SmtpTls, TlsFromTheFirstByte)
{
    trust_root(true);
    test_support::smtp_sink sink;
    sink.tls_cert = pki->file("leaf.pem");
    sink.tls_key = pki->file("leaf.key");
    sink.implicit_tls = true;
    sink.user = "pbx";
    sink.password = "s3cret";
    ASSERT_TRUE(sink.start(dir)) << sink.error;
    str const server = str::sprintf("localhost:%d", sink.port);
    EXPECT_EQ(smtp_deliver(message("at once"), server, str("s3cret"), 20000, smtp_tls::at_once), smtp_outcome::delivered);
    EXPECT_FALSE(sink.wait_for("at_once").empty());
    EXPECT_EQ(smtp_deliver(message("plain"), server, str("s3cret"), 2000, smtp_tls::starttls), smtp_outcome::failed);
    EXPECT_EQ(sink.messages().size(), 1u);
}

// A server that answers from a script, one reply per command, and keeps
// the commands it got: for the replies real servers rarely send.
class scripted_server {
public:
    // Each step: the reply, sent after the command before it (the first is
    // the greeting). A reply "DATA" stands for reading the message.
    explicit scripted_server(std::vector<std::string> replies)
        : replies_(std::move(replies))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        port = test_support::local_port(fd_);
        if (single_thread_mode)
            single_thread_mode = false;
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        finish();
        ::close(fd_);
    }
    // The commands the server got, once its conversation is over.
    std::vector<std::string> finish()
    {
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
        return commands;
    }
    int port = 0;

private:
    std::vector<std::string> commands;
    int fd_ = -1;
    std::vector<std::string> replies_;
    std::thread thread_;

    void serve()
    {
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return;
        int const c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        std::string in;
        auto line = [&](std::string const& end) {
            for (;;) {
                size_t const at = in.find(end);
                if (at != std::string::npos) {
                    std::string l = in.substr(0, at);
                    in.erase(0, at + end.size());
                    return l;
                }
                pollfd q {c, POLLIN, 0};
                char buf[4096];
                ssize_t k = 0;
                if (::poll(&q, 1, 20000) != 1 || (k = ::recv(c, buf, sizeof buf, 0)) <= 0)
                    return std::string("<closed>");
                in.append(buf, size_t(k));
            }
        };
        for (size_t i = 0; i < replies_.size(); i++) {
            if (i > 0)
                commands.push_back(line(replies_[i - 1] == "354\r\n" ? "\r\n.\r\n" : "\r\n"));
            ::send(c, replies_[i].data(), replies_[i].size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
};

// Replies whose last line is the code alone are complete; an EHLO that
// offers the mechanisms only in the old "AUTH=" form leads to no login, and
// the lower-case "login" is taken.
TEST(SmtpReplies, TheClientReadsWhatServersSend)
{
    struct row {
        char const* ehlo;
        char const* auth_reply; // empty: no AUTH expected
        char const* first_command_after_ehlo;
    } const rows[] = {
        {"250-localhost\r\n250 AUTH=LOGIN PLAIN\r\n", "", "MAIL FROM:<pbx@example.com>"},
        {"250-localhost\r\n250 AUTH login\r\n", "235 ok\r\n", "AUTH LOGIN"},
        {"250\r\n", "", "MAIL FROM:<pbx@example.com>"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.ehlo);
        std::vector<std::string> replies = {"220 hi\r\n", r.ehlo};
        if (*r.auth_reply) {
            replies.push_back("334 VXNlcm5hbWU6\r\n");
            replies.push_back("334 UGFzc3dvcmQ6\r\n");
            replies.push_back(r.auth_reply);
        }
        for (char const* more : {"250\r\n", "250\r\n", "354\r\n", "250\r\n", "221\r\n"})
            replies.push_back(more);
        scripted_server server(replies);
        email m;
        m.from = str("pbx@example.com");
        m.to = str("admin@example.com");
        m.user = str("pbx");
        m.body = str("text");
        smtp_outcome const outcome =
            smtp_deliver(m, str::sprintf("127.0.0.1:%d", server.port), str("pw"), 10000, smtp_tls::starttls, true);
        std::vector<std::string> const commands = server.finish();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], "EHLO localhost");
        EXPECT_EQ(commands[1], r.first_command_after_ehlo);
        if (*r.auth_reply) {
            ASSERT_GE(commands.size(), 4u);
            EXPECT_EQ(commands[2], "cGJ4");
            EXPECT_EQ(commands[3], "cHc=");
        }
        EXPECT_EQ(outcome, smtp_outcome::delivered);
    }
}

} // namespace
