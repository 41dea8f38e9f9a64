// The e-mail spool and its delivery: header words, record files on disk,
// hostile values from producers, the conversation against scripted and real
// servers (aiosmtpd), greylisting, recordings and the login rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "foundation/utils.h"
#include "reports/email.h"
#include "tests/foundation/test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"

namespace {

std::string smtp_s(str const& v) { return test_text::text(v); }
str smtp_S(std::string const& v) { return str(v.data(), int(v.size())); }

std::string read(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> spool_files()
{
    std::vector<std::string> r;
    if (!std::filesystem::exists("spool"))
        return r;
    for (auto const& e : std::filesystem::directory_iterator("spool"))
        if (e.path().extension() == ".msg")
            r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

TEST(EmailHeaderWords, QEncoding)
{
    struct row {
        char const* name;
        char const* value;
        bool keep;
        char const* out;
    } const rows[] = {
        {"Subject:", "Hello", false, "Subject:Hello"},
        {"Subject:", "Hello world", false, "Subject: =?UTF-8?Q?Hello_world?="},
        {"Subject:", "a?b=c_d\te", false, "Subject: =?UTF-8?Q?a=3Fb=3Dc=5Fd=09e?="},
        {"From:", "J\xc3\xbcrgen <j@example.com>", true, "From: =?UTF-8?Q?J=C3=BCrgen_?= <j@example.com>"},
        {"To:", "<j@example.com>", true, "To:<j@example.com>"},
        // A line break from outside is encoded, never a line of its own.
        {"Subject:", "x\r\nBcc: v@example.com", false, "Subject: =?UTF-8?Q?x=0D=0ABcc:_v@example.com?="},
    };
    for (auto const& r : rows)
        EXPECT_EQ(smtp_s(append_rfc2047_header(str(r.name), str(r.value), r.keep)), r.out) << r.value;
    std::string long_subject;
    for (int i = 0; i < 40; i++)
        long_subject += "word ";
    std::string const folded = smtp_s(append_rfc2047_header(str("Subject:"), smtp_S(long_subject), false));
    std::istringstream lines(folded);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_LE(line.size(), 72u) << line;
        if (n++ > 0) {
            EXPECT_EQ(line.rfind(" =?UTF-8?Q?", 0), 0u) << line;
        }
    }
    EXPECT_GT(n, 2);
}

// A line "." stays single in a part: the client doubles it when it sends,
// and the server takes one off again.
TEST(EmailHeaderWords, LineModeLeavesDotsToTheClient)
{
    str body;
    mime_append(body, str("text/plain"), str("one\n.\n..two\nlast"), true);
    EXPECT_EQ(smtp_s(body), "Content-Type: text/plain\r\n\r\none\r\n.\r\n..two\r\nlast\r\n\r\n");
    email e;
    e.content_type = str("text/plain");
    e.body = str("one\r\n.\r\n..two\rlast\n");
    std::string const text = smtp_s(smtp_message_text(e));
    size_t const head = text.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(text.substr(head + 4), "one\r\n..\r\n...two\r\nlast\r\n\r\n.\r\n");
    EXPECT_NE(text.find("Content-Length: 19\r\n"), std::string::npos) << text;
}

TEST(EmailAddresses, Parse)
{
    struct row {
        char const* in;
        bool ok;
        char const* name;
        char const* address;
    } const rows[] = {
        {"a@b.example", true, "", "a@b.example"},
        {"Name <a@b.example>", true, "Name", "a@b.example"},
        {"\"Doe, John\" <a@b.example>", true, "Doe, John", "a@b.example"},
        {"<a@b.example>", true, "", "a@b.example"},
        {"[a@b.example]", true, "", "a@b.example"},
        {"\"Say \\\"hi\\\"\" <a@b.example>", true, "Say \"hi\"", "a@b.example"},
        {"\"open <a@b.example>", false, "", ""},
        {"Name <>", false, "", ""},
        {"   ", false, "", ""},
        {"", false, "", ""},
    };
    for (auto const& r : rows) {
        str name, address;
        EXPECT_EQ(parse_email_address(str(r.in), name, address), r.ok) << r.in;
        EXPECT_EQ(smtp_s(name), r.name) << r.in;
        EXPECT_EQ(smtp_s(address), r.address) << r.in;
    }
    EXPECT_EQ(smtp_s(get_email_address(str("Name <a@b.example>"))), "Name<a@b.example>");
    EXPECT_EQ(smtp_s(get_email_address(str("a@b.example"))), "<a@b.example>");
    EXPECT_FALSE(valid_email(str("@b.example")));
    EXPECT_FALSE(valid_email(str("nobody")));
    EXPECT_TRUE(valid_email(str("a@b")));
    EXPECT_EQ(smtp_s(get_rfc_compliant_address(str("Name<a@b.example>"))), "<a@b.example>");
    EXPECT_EQ(smtp_s(get_rfc_compliant_address(str("a@b.example"))), "<a@b.example>");
    EXPECT_EQ(smtp_s(get_rfc_compliant_address(str("\"x <y>\" a@b.example"))), "<a@b.example>");
    EXPECT_EQ(smtp_s(email_get_title(str("<html><TITLE>Voicemail</Title></html>"))), "Voicemail");
    EXPECT_TRUE(email_get_title(str("<html><title>none")).empty());
}

TEST(SmtpReplies, RetcodeAndOffers)
{
    str buffer("250-localhost\r\n250-AUTH LOGIN plain\r\n250-STARTTLS\r\n250 SIZE 1\r\n220 next");
    str method;
    bool offered = false;
    EXPECT_EQ(get_retcode(buffer, method, offered), 250);
    EXPECT_EQ(smtp_s(method), "PLAIN");
    EXPECT_EQ(smtp_s(buffer), "220 next");
    EXPECT_EQ(get_retcode(buffer, method, offered), 0);
    str old_form("250 AUTH=LOGIN PLAIN\r\n");
    method = str();
    EXPECT_EQ(get_retcode(old_form, method, offered), 250);
    EXPECT_TRUE(method.empty());
}

// The codes of a server's bytes fed to the reader in the pieces given.
std::vector<int> smtp_codes(std::vector<std::string> const& pieces)
{
    std::vector<int> codes;
    str buffer;
    for (std::string const& p : pieces) {
        buffer += str(p.data(), int(p.size()));
        for (;;) {
            str method;
            bool offered = false;
            int const code = get_retcode(buffer, method, offered);
            if (code == 0)
                break;
            codes.push_back(code);
        }
    }
    return codes;
}

// A reply cut anywhere reads as the same codes as the reply whole, also
// where a line holds a CR that ends nothing.
TEST(SmtpReplies, CodesWholeAndCutAnywhere)
{
    std::string const replies[] = {
        "220 ready\r\n250-one\r\n250 two\r\n",
        "250-a\r250 b\r\n354 go\r\n",
        "\r\x0d2oS\r\n250 x\r\n",
        "250\r\r\n251 y\r\n",
        "220 a\r\r\r\n\r\n221 b\r\n",
        // Blanks before a digit, a sign, a code of 0: no reply line.
        "TplMom ld1\r\n  0 Domaln: 6\r\n2\r\n220 b\r\r\n\r\r2oS\r\n220 c\r~",
        "-12 x\r\n000 y\r\n 25 z\r\n250 ok\r\n",
    };
    EXPECT_EQ(smtp_codes({"-12 x\r\n000 y\r\n 25 z\r\n250 ok\r\n"}), std::vector<int>({250}));
    for (std::string const& r : replies)
        for (size_t cut = 0; cut <= r.size(); cut++)
            EXPECT_EQ(smtp_codes({r.substr(0, cut), r.substr(cut)}), smtp_codes({r})) << "cut at " << cut << " of "
                                                                                     << testing::PrintToString(r);
}

// A working directory with the tables, the settings and a domain whose
// extension has two addresses.
class Spool : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    int domain = 0;
    int user = 0;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-spool");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
        domain = domains.add_row(false);
        domains.set(domain, domains_name, str("example.com"), false, false);
        domains.set(domain, domains_email_from, str("PBX <pbx@example.com>"), false, false);
        domains.set(domain, domains_email_user, str("pbx"), false, false);
        domains.set(domain, domains_email_pass, str("s3cret"), true, false);
        user = users.add_row(false);
        int const ext = extensions.add_row(false);
        extensions.set(ext, extensions_email_address, str(" Ann <ann@example.com> ; bob@example.com;;not an address<"),
            true, false);
        users.set(user, users_type_name, str("extensions"), false, false);
        users.set(user, users_type_index, str::sprintf("%d", ext), false, false);
        users.set(user, users_domain, str::sprintf("%d", domain), true, false);
    }
    void TearDown() override
    {
        for (auto id : {ctrl_settings::email_smtp, ctrl_settings::email_from, ctrl_settings::email_user,
                 ctrl_settings::email_pass, ctrl_settings::smtp_starttls, ctrl_settings::smtp_plain_auth,
                 ctrl_settings::smtp_retry_pause, ctrl_settings::smtp_timeout, ctrl_settings::email_global})
            ctrl_write_setting(id, str());
        scratch.reset();
    }

    // Every record now in the spool, read back.
    std::vector<email> records()
    {
        std::vector<email> r;
        for (auto const& f : spool_files())
            r.emplace_back(smtp_S(read("spool/" + f)));
        return r;
    }
};

TEST_F(Spool, RecordFilesAreNumberedPrivateAndNeverOverwritten)
{
    ASSERT_EQ(::mkdir("spool", 0755), 0);
    EXPECT_TRUE(send_email(0, str("<pbx@example.com>"), str("<a@example.com>"), str("pbx"), str("s3cret"),
        str("one"), str("text/plain"), str(), str("body")));
    EXPECT_EQ(spool_files(), std::vector<std::string>({"0000001-00.msg"}));
    EXPECT_EQ(read("spool/index.txt"), "1");
    struct stat st {};
    ASSERT_EQ(::stat("spool", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat("spool/0000001-00.msg", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The password is looked up when the record goes out, never spooled.
    EXPECT_EQ(read("spool/0000001-00.msg").find("s3cret"), std::string::npos);
    EXPECT_EQ(read("spool/0000001-00.msg").find("Password"), std::string::npos);

    // A sequence file that went back finds a record in the way: that one
    // stays as it was, the new one takes the next free number.
    std::ofstream("spool/0000002-00.msg") << "From: <x@example.com>\r\nTo: <y@example.com>\r\n\r\nkept";
    EXPECT_TRUE(send_email(0, str("<pbx@example.com>"), str("<a@example.com>"), str(), str(), str("two"),
        str("text/plain"), str(), str("body")));
    EXPECT_EQ(read("spool/0000002-00.msg"), "From: <x@example.com>\r\nTo: <y@example.com>\r\n\r\nkept");
    EXPECT_EQ(spool_files(), std::vector<std::string>({"0000001-00.msg", "0000002-00.msg", "0000003-00.msg"}));
    EXPECT_EQ(smtp_s(email(smtp_S(read("spool/0000003-00.msg"))).subject), "two");

    // Records of earlier versions still give their password.
    email const old(str("From: a@b\r\nTo: c@d\r\nUser: u\r\nPassword: pw\r\nDomain: 12abc\r\n\r\nbody"));
    EXPECT_EQ(smtp_s(old.password), "pw");
    EXPECT_EQ(old.domain, 12);
    EXPECT_EQ(smtp_s(old.serialize()).find("pw"), std::string::npos);
}

TEST_F(Spool, AFailedWriteIsRefused)
{
    std::ofstream("spool") << "not a folder";
    test_support::open_test_log("spool write");
    EXPECT_FALSE(send_email(0, str("<pbx@example.com>"), str("<a@example.com>"), str(), str(), str("lost"),
        str("text/plain"), str(), str("body")));
    bool logged = false;
    for (auto const& l : test_support::logged_now())
        logged = logged || l.text.find("Cannot write the e-mail record") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Values from outside (a caller's name in a subject, a hostile address
// column) give records whose every header line is one of the record's own,
// and messages with no header the producer did not write.
TEST_F(Spool, HostileFieldsGiveCleanRecords)
{
    std::string const huge(3 << 20, 'x');
    struct row {
        char const* what;
        int form; // 1 raw, 2 domain to an address, 3 extension
        int domain_delta; // added to the fixture's domain: 1 names no row
        std::string to, subject, type, body;
        bool spooled;
    } const rows[] = {
        {"subject with CR LF", 2, 0, "v@example.com", "Hi\r\nBcc: w@example.com", "text/plain", "b", true},
        {"name with CR LF", 2, 0, "\"Eve\r\nBcc: w@example.com\" <v@example.com>", "s", "text/plain", "b", true},
        {"content type with LF", 1, 0, "<v@example.com>", "s", "text/plain\nX-Evil: 1", "b", true},
        {"huge body", 3, 0, "", "big", "text/plain", huge, true},
        {"missing domain row", 2, 1, "v@example.com", "s", "text/plain", "b", false},
        {"missing recipient", 2, 0, "", "s", "text/plain", "b", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all("spool");
        bool ok = false;
        if (r.form == 1)
            ok = send_email(domain + r.domain_delta, str("<pbx@example.com>"), smtp_S(r.to), str(), str(), smtp_S(r.subject),
                smtp_S(r.type), str(), smtp_S(r.body));
        else if (r.form == 2)
            ok = send_email(domain + r.domain_delta, smtp_S(r.to), smtp_S(r.subject), smtp_S(r.type), str(), smtp_S(r.body));
        else
            ok = send_email(user, smtp_S(r.subject), smtp_S(r.type), str(), smtp_S(r.body));
        EXPECT_EQ(ok, r.spooled);
        std::vector<email> const got = records();
        if (!r.spooled) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), r.form == 3 ? 2u : 1u);
        for (email const& e : got) {
            for (str const* v : {&e.from, &e.to, &e.user, &e.subject, &e.content_type}) {
                EXPECT_EQ(smtp_s(*v).find('\r'), std::string::npos);
                EXPECT_EQ(smtp_s(*v).find('\n'), std::string::npos);
            }
            EXPECT_EQ(smtp_s(e.body), r.body);
            // Nothing of the value is lost: its line breaks became blanks.
            auto blanks = [](std::string v) {
                for (char& c : v)
                    if (c == '\r' || c == '\n')
                        c = ' ';
                return v;
            };
            EXPECT_EQ(smtp_s(e.subject), blanks(r.subject));
            EXPECT_EQ(smtp_s(e.content_type), blanks(r.type));
            if (r.form == 2) {
                EXPECT_EQ(smtp_s(e.to).substr(smtp_s(e.to).find('<')), "<v@example.com>");
            }
            std::string const text = smtp_s(smtp_message_text(e));
            std::string const head = text.substr(0, text.find("\r\n\r\n") + 2);
            std::istringstream lines(head);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty() || line[0] == ' ' || line == "\r")
                    continue; // folded encoded words
                std::string const name = line.substr(0, line.find(':'));
                EXPECT_TRUE(name == "From" || name == "To" || name == "Subject" || name == "Date" ||
                    name == "MIME-Version" || name == "Content-Type" || name == "Content-Length")
                    << line;
            }
        }
    }
}

TEST_F(Spool, ExtensionAddressesAndSenders)
{
    EXPECT_TRUE(send_email(user, str("vm"), str("text/plain"), str(), str("b")));
    std::vector<email> got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(smtp_s(got[0].to), "Ann<ann@example.com>");
    EXPECT_EQ(smtp_s(got[1].to), "<bob@example.com>");
    EXPECT_EQ(smtp_s(got[0].from), "PBX<pbx@example.com>");
    EXPECT_EQ(smtp_s(got[0].user), "pbx");
    EXPECT_EQ(got[0].domain, domain);
    // With email_global the system's sender and login.
    std::filesystem::remove_all("spool");
    ctrl_write_setting(ctrl_settings::email_global, str("true"));
    ctrl_write_setting(ctrl_settings::email_from, str("sys@example.net"));
    ctrl_write_setting(ctrl_settings::email_user, str("sys"));
    EXPECT_TRUE(send_email(domain, str("c@example.com"), str("s"), str("text/plain"), str(), str("b")));
    got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(smtp_s(got[0].from), "<sys@example.net>");
    EXPECT_EQ(smtp_s(got[0].user), "sys");
}

// Delivery by the thread's own step against aiosmtpd.
class Delivery : public Spool {
protected:
    void SetUp() override
    {
        Spool::SetUp();
        if (single_thread_mode)
            single_thread_mode = false;
        ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
        ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
        ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    }
    void serve(test_support::smtp_sink& sink)
    {
        domains.set(domain, domains_email_smtp, str::sprintf("127.0.0.1:%d", sink.port), true, false);
    }
};

// A greylisting server: the 451 keeps the record, under the next number
// with the next attempt; the next attempt delivers it, once.
TEST_F(Delivery, TemporaryRefusalIsRetriedThenDelivered)
{
    test_support::smtp_sink sink;
    sink.temporary_failures = 1;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    serve(sink);
    int const sent = email_sent, rejected = email_rejected;
    ASSERT_TRUE(send_email(domain, str("v@example.com"), str("greylisted"), str("text/plain"), str(),
        str("line\r\n.\r\nafter the dot")));
    EXPECT_TRUE(email_deliver_next());
    EXPECT_EQ(spool_files(), std::vector<std::string>({"0000002-01.msg"}));
    EXPECT_EQ(email_rejected, rejected + 1);
    EXPECT_EQ(email_alert, 1);
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(spool_files().empty());
    EXPECT_FALSE(email_deliver_next());
    EXPECT_EQ(email_sent, sent + 1);
    EXPECT_EQ(email_alert, 0);
    std::string const got = sink.wait_for("greylisted");
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.find("line\n.\nafter the dot"), std::string::npos) << got;
    EXPECT_EQ(sink.messages().size(), 1u);
}

// A voicemail's placeholder becomes the recording, byte for byte; the row
// of type "email" and its file go once it is sent. A recording that
// cannot be read keeps the record and the row for a later attempt.
TEST_F(Delivery, RecordingsGoOutWholeOrNotAtAll)
{
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    serve(sink);
    std::string audio;
    for (int i = 0; i < 70000; i++)
        audio += char((i * 7919) & 0xff);
    ASSERT_TRUE(smtp_S(audio).write_file(str("recordings/m1.wav")));
    int const row = messages.add_row(false);
    messages.set(row, messages_filename, str("recordings/m1.wav"), false, false);
    messages.set(row, messages_type, str("email"), true, false);
    int const missing = messages.add_row(false);
    messages.set(missing, messages_filename, str("recordings/gone.wav"), false, false);
    messages.set(missing, messages_type, str("email"), true, false);
    auto voicemail = [&](int id, char const* subject) {
        str const boundary = mime_get_boundary();
        str body("This is a multi-part message in MIME format.\r\n\r\n");
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_append(body, str("text/html;charset=\"utf-8\""), utils::encode64(str("<p>new message</p>"), 18), true);
        mime_section(body, boundary);
        mime_add_header(body, str("Content-Transfer-Encoding"), str("base64"));
        mime_add_header(body, str("Content-Disposition"), str("attachment;filename=\"m.wav\""));
        mime_append(body, str("audio/wav;name=\"m.wav\""), str::sprintf("%d true", id), false);
        mime_terminate(body, boundary);
        return send_email(user, str(subject), str("multipart/mixed;boundary=\"") + boundary + str("\""), str(), body);
    };
    ASSERT_TRUE(voicemail(missing, "unreadable"));
    std::vector<std::string> const before = spool_files();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    std::vector<std::string> const after = spool_files();
    ASSERT_EQ(after.size(), 2u);
    int attempts = 0;
    for (auto const& f : after)
        attempts += std::stoi(f.substr(8, 2));
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(messages.has_row(missing));
    EXPECT_TRUE(sink.messages().empty());
    std::filesystem::remove_all("spool");

    ASSERT_TRUE(voicemail(row, "recording"));
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(spool_files().empty());
    // Both addresses get the recording: the first delivery does not take
    // it from the second.
    ASSERT_FALSE(sink.wait_for("recording").empty());
    std::vector<std::string> const mails = sink.messages();
    EXPECT_EQ(mails.size(), 2u);
    for (std::string const& got : mails) {
        size_t const at = got.find("attachment;filename=\"m.wav\"");
        ASSERT_NE(at, std::string::npos);
        size_t const start = got.find("\n\n", at) + 2;
        size_t const end = got.find("--", start);
        std::string encoded;
        for (char c : got.substr(start, end - start))
            if (c != '\r' && c != '\n')
                encoded += c;
        std::string const decoded = smtp_s(utils::decode64(smtp_S(encoded)));
        EXPECT_TRUE(decoded == audio) << decoded.size() << " bytes of " << audio.size();
    }
    EXPECT_FALSE(messages.has_row(row));
    EXPECT_FALSE(std::filesystem::exists("recordings/m1.wav"));
}

// The wait before each attempt: none before the first, then the pause
// doubled up to the limit.
TEST(EmailRetry, TheWaitGrowsToItsLimit)
{
    struct wait_case {
        int attempt;
        long long base, limit, wait;
    };
    for (wait_case const& c : std::vector<wait_case> {{0, 5000, 3600000, 0}, {1, 5000, 3600000, 5000},
             {2, 5000, 3600000, 10000}, {5, 5000, 3600000, 80000}, {10, 5000, 3600000, 2560000},
             {11, 5000, 3600000, 3600000}, {90, 5000, 3600000, 3600000}, {3, 0, 3600000, 0}, {4, 100, 50, 100}})
        EXPECT_EQ(email_retry_wait_ms(c.attempt, c.base, c.limit), c.wait) << c.attempt << " " << c.base;
}

// The record spooled first goes first, whatever its name; one that failed
// waits for its pause while the others go.
TEST_F(Delivery, OldestRecordFirstAndAFailedOneWaits)
{
    ASSERT_TRUE(send_email(domain, str("a@example.com"), str("one"), str("text/plain"), str(), str("b")));
    ASSERT_TRUE(send_email(domain, str("b@example.com"), str("two"), str("text/plain"), str(), str("b")));
    ASSERT_EQ(spool_files(), std::vector<std::string>({"0000001-00.msg", "0000002-00.msg"}));
    // The second was spooled a minute before the first (the sequence went
    // back, say).
    timespec const earlier[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "spool/0000002-00.msg", earlier, 0), 0);
    EXPECT_EQ(smtp_s(get_next_filename()), "spool/0000002-00.msg");

    // Nobody listens: the oldest fails and waits its pause again before
    // its next attempt; meanwhile the other is next.
    int const port = test_support::free_port(SOCK_STREAM);
    domains.set(domain, domains_email_smtp, str::sprintf("127.0.0.1:%d", port), true, false);
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("500"));
    EXPECT_TRUE(email_deliver_next());
    ASSERT_EQ(spool_files(), std::vector<std::string>({"0000001-00.msg", "0000003-01.msg"}));
    EXPECT_EQ(smtp_s(get_next_filename()), "spool/0000001-00.msg");
}

// The retries' own clock, moved by the test.
long long fake_now = 0;
long long fake_clock() { return fake_now; }

class Retries : public Delivery {
protected:
    long long (*kept)() = nullptr;
    void SetUp() override
    {
        Delivery::SetUp();
        kept = email_clock_ms;
        fake_now = 1000000;
        email_clock_ms = fake_clock;
        // Nobody listens there: every attempt fails.
        domains.set(domain, domains_email_smtp,
            str::sprintf("127.0.0.1:%d", test_support::free_port(SOCK_STREAM)), true, false);
    }
    void TearDown() override
    {
        email_clock_ms = kept;
        ctrl_write_setting(ctrl_settings::smtp_retry_limit, str());
        Delivery::TearDown();
    }
};

// A record is tried until its retries have spanned a day (24 times the
// longest wait): then it is given up, the log and the administrators are
// told, and a voicemail that was to leave the mailbox with its mail stays
// in it.
TEST_F(Retries, ARecordGivenUpAfterADayKeepsItsMessage)
{
    ASSERT_TRUE(smtp_S(std::string(1000, 'a')).write_file(str("recordings/m1.wav")));
    int const row = messages.add_row(false);
    messages.set(row, messages_filename, str("recordings/m1.wav"), false, false);
    messages.set(row, messages_type, str("email"), true, false);
    str const boundary = mime_get_boundary();
    str body("This is a multi-part message in MIME format.\r\n\r\n");
    mime_section(body, boundary);
    mime_append(body, str("audio/wav;name=\"m.wav\""), str::sprintf("%d true", row), false);
    mime_terminate(body, boundary);
    ASSERT_TRUE(send_email(user, str("voicemail"), str("multipart/mixed;boundary=\"") + boundary + str("\""), str(), body));
    ASSERT_EQ(spool_files().size(), 2u);
    ctrl_write_setting(ctrl_settings::email_list_performance, str("admin@example.com"));
    ctrl_write_setting(ctrl_settings::email_from, str("pbx@example.com"));
    int const rejected = email_rejected;
    // Each tried once (the first waits its pause meanwhile), then again
    // after a day and a minute.
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("100"));
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    ASSERT_EQ(spool_files().size(), 2u);
    fake_now += 86460000;
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    EXPECT_EQ(email_rejected, rejected + 4);
    // Both given up; in their place the two notices to the administrators.
    std::vector<email> const left = records();
    ASSERT_EQ(left.size(), 2u);
    for (email const& e : left) {
        EXPECT_EQ(smtp_s(e.subject), "E-mail not delivered");
        EXPECT_NE(smtp_s(e.to).find("admin@example.com"), std::string::npos);
    }
    ASSERT_TRUE(messages.has_row(row));
    EXPECT_EQ(smtp_s(messages.get(row, messages_type)), "vmail");
    EXPECT_TRUE(std::filesystem::exists("recordings/m1.wav"));
    EXPECT_NE(smtp_s(email_last_problem()).find("Gave up"), std::string::npos);
    ctrl_write_setting(ctrl_settings::email_list_performance, str());
}

// The wall clock stepped forward by a day (the first time fix after a bad
// real-time clock) during an outage: every record now looks a day old by
// its file's time. None is given up for it; each waits its own pause on the
// retries' clock, and the span its retries really took survives in the
// record.
TEST_F(Retries, AWallClockStepGivesUpNoMail)
{
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("1000"));
    ctrl_write_setting(ctrl_settings::smtp_retry_limit, str("1000"));
    ASSERT_TRUE(send_email(domain, str("a@example.com"), str("one"), str("text/plain"), str(), str("b")));
    EXPECT_TRUE(email_deliver_next());
    ASSERT_EQ(spool_files(), std::vector<std::string>({"0000002-01.msg"}));
    timespec const day_ago[2] = {{std::time(nullptr) - 90000, 0}, {std::time(nullptr) - 90000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "spool/0000002-01.msg", day_ago, 0), 0);
    // Its pause runs on the retries' clock, whatever the wall clock did.
    EXPECT_TRUE(get_next_filename().empty());
    fake_now += 1000;
    EXPECT_EQ(smtp_s(get_next_filename()), "spool/0000002-01.msg");
    EXPECT_TRUE(email_deliver_next());
    ASSERT_EQ(spool_files(), std::vector<std::string>({"0000003-02.msg"})) << "given up for the wall clock's step";
    EXPECT_EQ(email(smtp_S(read("spool/0000003-02.msg"))).to.empty(), false);
    EXPECT_EQ(read("spool/0000003-02.msg").rfind("Retried-For: 1000\r\n", 0), 0u);
    // Its retries really span 24 s (24 times the limit): then it goes.
    fake_now += 22000;
    EXPECT_TRUE(email_deliver_next());
    EXPECT_EQ(spool_files(), std::vector<std::string>({"0000004-03.msg"}));
    fake_now += 4000;
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(spool_files().empty());
}

// A domain without a sender or a login of its own, under the default "each
// domain may use its own mail account", sends as the system, with the
// system's server: nothing is dropped for the empty sender.
TEST_F(Delivery, ADomainWithoutItsOwnSenderSendsAsTheSystem)
{
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    domains.set(domain, domains_email_from, str(), false, false);
    domains.set(domain, domains_email_user, str(), false, false);
    domains.set(domain, domains_email_pass, str(), true, false);
    ctrl_write_setting(ctrl_settings::email_smtp, str::sprintf("127.0.0.1:%d", sink.port));
    ctrl_write_setting(ctrl_settings::email_from, str("PBX <system@example.net>"));
    ASSERT_TRUE(send_email(user, str("welcome"), str("text/plain"), str(), str("b")));
    ASSERT_EQ(records().size(), 2u);
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(email_deliver_next());
    EXPECT_TRUE(spool_files().empty());
    ASSERT_FALSE(sink.wait_for("welcome").empty());
    std::vector<std::string> const mails = sink.messages();
    ASSERT_EQ(mails.size(), 2u);
    for (std::string const& got : mails)
        EXPECT_NE(got.find("system@example.net"), std::string::npos) << got;
    // Without any sender the mail cannot go: the page that sets mail up
    // says so.
    ctrl_write_setting(ctrl_settings::email_from, str());
    EXPECT_FALSE(send_email(user, str("lost"), str("text/plain"), str(), str("b")));
    EXPECT_NE(smtp_s(email_last_problem()).find("No sender address"), std::string::npos);
}

// One PKI for the logins: a root, a leaf for "localhost".
class Logins : public Delivery { };

// A server that answers from a script and keeps what it got, for replies
// real servers rarely send.
class script_server {
public:
    explicit script_server(std::vector<std::string> replies)
        : replies_(std::move(replies))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        port = test_support::local_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~script_server()
    {
        finish();
        ::close(fd_);
    }
    // Every byte the client sent, once the conversation is over.
    std::string finish()
    {
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
        return got;
    }
    int port = 0;

private:
    std::string got;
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
        size_t lines = 0;
        for (size_t i = 0; i < replies_.size(); i++) {
            // One reply per line the client sent.
            while (i > 0 && lines < i) {
                pollfd q {c, POLLIN, 0};
                char buf[4096];
                ssize_t k = 0;
                if (::poll(&q, 1, 3000) != 1 || (k = ::recv(c, buf, sizeof buf, 0)) <= 0) {
                    ::close(c);
                    return;
                }
                got.append(buf, size_t(k));
                lines = size_t(std::count(got.begin(), got.end(), '\n'));
            }
            ::send(c, replies_[i].data(), replies_[i].size(), MSG_NOSIGNAL);
        }
        // Whatever follows the last reply.
        pollfd q {c, POLLIN, 0};
        char buf[4096];
        ssize_t k = 0;
        while (::poll(&q, 1, 500) == 1 && (k = ::recv(c, buf, sizeof buf, 0)) > 0)
            got.append(buf, size_t(k));
        ::close(c);
    }
};

// What the client sends to replies of every class: a 4xx keeps the record
// for later, never drops it; a refused STARTTLS starts no handshake; the
// login goes out only under TLS unless the setting allows it, and its
// secret never reaches the log.
TEST(SmtpConversation, RepliesDecideTheEnd)
{
    if (single_thread_mode)
        single_thread_mode = false;
    struct row {
        char const* what;
        std::vector<std::string> replies;
        smtp_tls mode;
        bool plain_auth;
        smtp_outcome outcome;
        char const* sent;     // must be among the bytes the client sent
        char const* not_sent; // must not be
    } const rows[] = {
        {"greylisted at MAIL", {"220 hi\r\n", "250 ok\r\n", "451 later\r\n"}, smtp_tls::none, false,
            smtp_outcome::failed, "MAIL FROM:<pbx@example.com>", "RCPT"},
        {"4xx at the greeting", {"421 busy\r\n"}, smtp_tls::none, false, smtp_outcome::failed, "", "EHLO"},
        {"5xx at RCPT", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 no\r\n"}, smtp_tls::none, false,
            smtp_outcome::refused, "RCPT TO:<admin@example.com>", "DATA"},
        {"STARTTLS refused", {"220 hi\r\n", "250-hi\r\n250 STARTTLS\r\n", "454 not now\r\n"}, smtp_tls::starttls,
            false, smtp_outcome::failed, "STARTTLS\r\n", "\x16\x03"},
        {"no login in the clear", {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN LOGIN\r\n", "250 ok\r\n"},
            smtp_tls::none, false, smtp_outcome::failed, "MAIL FROM", "AUTH"},
        {"login in the clear when allowed", {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN\r\n", "235 ok\r\n", "250\r\n",
            "250\r\n", "354\r\n", "250\r\n", "221\r\n"}, smtp_tls::none, true, smtp_outcome::delivered,
            "AUTH PLAIN cGJ4AHBieABwdw==\r\n", "STARTTLS"},
        {"LOGIN prompts", {"220 hi\r\n", "250-hi\r\n250 AUTH login\r\n", "334 VXNlcm5hbWU6\r\n",
            "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n", "250\r\n", "250\r\n", "354\r\n", "250\r\n", "221\r\n"},
            smtp_tls::none, true, smtp_outcome::delivered, "AUTH LOGIN\r\ncGJ4\r\ncHc=\r\n", ""},
        {"PLAIN answered with 334", {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN\r\n", "334 \r\n"}, smtp_tls::none,
            true, smtp_outcome::refused, "AUTH PLAIN", "MAIL"},
        {"second EHLO after 502", {"220 hi\r\n", "502 no\r\n", "250-hi\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n",
            "250\r\n", "250\r\n", "354\r\n", "250\r\n", "221\r\n"}, smtp_tls::starttls, true,
            smtp_outcome::delivered, "EHLO localhost\r\nEHLO localhost\r\nMAIL", "AUTH"},
        {"closed after QUIT", {"220 hi\r\n", "250\r\n", "250\r\n", "250\r\n", "354\r\n", "250\r\n"},
            smtp_tls::none, false, smtp_outcome::delivered, "QUIT\r\n", ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::open_test_log(r.what);
        script_server server(r.replies);
        email m;
        m.from = str("PBX<pbx@example.com>");
        m.to = str("<admin@example.com>");
        m.user = str("pbx");
        m.content_type = str("text/plain");
        m.body = str("text");
        smtp_outcome const outcome =
            smtp_deliver(m, str::sprintf("127.0.0.1:%d", server.port), str("pw"), 5000, r.mode, r.plain_auth);
        std::string const sent = server.finish();
        EXPECT_EQ(outcome, r.outcome) << sent;
        EXPECT_NE(sent.find(r.sent), std::string::npos) << sent;
        if (*r.not_sent) {
            EXPECT_EQ(sent.find(r.not_sent), std::string::npos) << sent;
        }
        for (auto const& l : test_support::logged_now()) {
            EXPECT_EQ(l.text.find("cGJ4AHBieABwdw"), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("cHc="), std::string::npos) << l.text;
        }
    }
}

// A connect that fails at once ends the attempt at once: no wait on a
// socket that does not exist.
TEST(SmtpConversation, AConnectThatFailsAtOnceIsNoWait)
{
    int const port = test_support::free_port(SOCK_STREAM);
    email m;
    m.from = str("pbx@example.com");
    m.to = str("admin@example.com");
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(smtp_deliver(m, str::sprintf("127.0.0.1:%d", port), str(), 20000), smtp_outcome::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
