// The spool survives the process: a record spooled while the SMTP server was
// away, then the daemon killed with SIGKILL, goes out once after the restart.
// A domain's own server gets the domain's login or none, never the system's.
// Voicemails of minutes and of an hour reach the server with their
// recordings whole while the web pages answer, in bounded memory.
#include <gtest/gtest.h>

#include <gsm.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/security/crypto_tools.h"
#include "tests/support/daemon.h"
#include "tests/support/gsm_wav.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

using test_support::daemon_process;

// The record files of the daemon's spool.
std::vector<std::string> records(daemon_process const& d)
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/spool", ec))
        if (e.path().extension() == ".msg")
            r.push_back(e.path().filename().string());
    return r;
}

template <class F> bool wait_until(F f, std::chrono::milliseconds limit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        poll(nullptr, 0, 50);
    }
    return true;
}

TEST(EmailDaemon, KilledBetweenSpoolAndDeliveryDeliversOnceAfterRestart)
{
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink; // its port is chosen; it is not running yet
    daemon_process::options o;
    sink.point_at_me(o.settings);
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["email_restart_system"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    // The start-up mail is spooled and its first attempt failed: it waits
    // under its next attempt number (every 100 ms another, so any but the
    // first: a loaded machine looks less often than that).
    ASSERT_TRUE(wait_until(
        [&] {
            auto const r = records(d);
            return r.size() == 1 && r[0].find("-00.msg") == std::string::npos;
        },
        std::chrono::seconds(20)))
        << d.output();
    EXPECT_TRUE(d.stop()); // SIGKILL

    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    ASSERT_TRUE(d.start(o)) << d.error;
    // The record of the first run and the start-up mail of the second, each
    // once.
    ASSERT_TRUE(wait_until([&] { return records(d).empty() && sink.messages().size() >= 2; },
        std::chrono::seconds(30)))
        << d.output();
    std::vector<std::string> const mails = sink.messages();
    EXPECT_EQ(mails.size(), 2u);
    for (auto const& m : mails)
        EXPECT_NE(m.find("PBX system is started"), std::string::npos) << m;
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

// A mail spooled while the SMTP server is away waits for it with a growing
// pause (shortened here: 100 ms doubling up to a second, which gives up only
// after 24 seconds), however many attempts fail meanwhile, and arrives once
// the server is back.
TEST(EmailDaemon, MailQueuedWhileTheServerIsDownArrivesWhenItReturns)
{
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink; // its port is chosen; it is not running yet
    daemon_process::options o;
    sink.point_at_me(o.settings);
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["email_restart_system"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    o.settings["smtp_retry_limit"] = "1000";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    // Down for eight seconds: more than fifty attempts at the shortest
    // pause, far fewer with the pause growing.
    auto const back = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::string last;
    while (std::chrono::steady_clock::now() < back) {
        auto const r = records(d);
        ASSERT_LE(r.size(), 1u);
        if (!r.empty())
            last = r[0];
        poll(nullptr, 0, 50);
    }
    ASSERT_EQ(records(d).size(), 1u) << "the mail was given up while the server was away; last seen " << last;
    EXPECT_GT(std::stoi(last.substr(8, 2)), 1) << last;
    EXPECT_LT(std::stoi(last.substr(8, 2)), 40) << "tried without a growing pause: " << last;

    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    EXPECT_FALSE(sink.wait_for("PBX system is started", std::chrono::seconds(10)).empty()) << d.output();
    EXPECT_TRUE(wait_until([&] { return records(d).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(sink.messages().size(), 1u);
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

// A record that the last run left in the spool, as the daemon writes them;
// it goes out once the daemon runs.
void leave_record(daemon_process& d, std::string const& text)
{
    std::string const spool = d.dir() + "/spool";
    std::filesystem::create_directories(spool);
    ::chmod(spool.c_str(), 0700);
    std::ofstream(spool + "/index.txt") << "1";
    std::string const file = spool + "/0000001-00.msg";
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), 0600);
}

// A root the daemon trusts through its setting smtp_authority, and a leaf
// for "localhost" that a tenant's server serves.
class TenantServer : public ::testing::Test {
protected:
    static crypto_tools::scratch* pki;
    static void SetUpTestSuite() { pki = crypto_tools::new_localhost_pki("TenantRoot"); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("/usr/bin/python3");
        ASSERT_TRUE(pki);
    }
};
crypto_tools::scratch* TenantServer::pki = nullptr;

// Under the default "each domain may use its own mail account", a domain
// whose administrator named its own server (STARTTLS, with a certificate
// that verifies) mails through it with the domain's login, or with none
// when it has none: the system's user and password never reach it. The
// system's server keeps the system's login.
TEST_F(TenantServer, ADomainsOwnServerNeverGetsTheSystemsLogin)
{
    struct row {
        char const* what;
        char const* user;
        char const* password;
        std::vector<std::string> logins; // what the tenant's server is given
    } const rows[] = {
        {"no login of its own", "", "", {}},
        {"a login of its own", "tenant-desk", "tenant-pw", {"tenant-desk:tenant-pw"}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::smtp_sink tenant;
        tenant.tls_cert = pki->file("leaf.pem");
        tenant.tls_key = pki->file("leaf.key");
        tenant.capture_logins = true;
        ASSERT_TRUE(tenant.start_in_temp_dir()) << tenant.error;
        test_support::smtp_sink system; // the system's own server
        system.capture_logins = true;
        ASSERT_TRUE(system.start_in_temp_dir()) << system.error;

        daemon_process d;
        daemon_process::options o;
        o.settings["email_global"] = "false";
        o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(system.port);
        o.settings["email_user"] = "pbx-system";
        o.settings["email_pass"] = "system-secret-pw";
        o.settings["email_from"] = "PBX <pbx@example.com>";
        o.settings["smtp_starttls"] = "true";
        o.settings["smtp_plain_auth"] = "true";
        o.settings["smtp_authority"] = pki->read("root.pem");
        o.settings["smtp_retry_pause"] = "100";
        o.settings["smtp_timeout"] = "5000";
        o.rows = test_support::two_extensions({{"password", "pw41-secret"}}, {{"password", "pw42-secret"}});
        o.rows[0].columns.push_back({"email_smtp", "localhost:" + std::to_string(tenant.port)});
        o.rows[0].columns.push_back({"email_from", "Desk <desk@tenant.example>"});
        o.rows[0].columns.push_back({"email_user", r.user});
        o.rows[0].columns.push_back({"email_pass", r.password});
        ASSERT_TRUE(d.prepare()) << d.error;
        // A missed call's mail of the domain, and one of the system's own.
        leave_record(d, "From: Desk <desk@tenant.example>\r\nTo: u42@example.com\r\nDomain: 1\r\n"
                        "Subject: Missed call from 41\r\nContent-Type: text/plain\r\n\r\nA missed call.\r\n");
        std::ofstream(d.dir() + "/spool/0000002-00.msg", std::ios::binary)
            << "From: PBX <pbx@example.com>\r\nTo: admin@example.com\r\nUser: pbx-system\r\n"
               "Subject: System notice\r\nContent-Type: text/plain\r\n\r\nA notice.\r\n";
        ::chmod((d.dir() + "/spool/0000002-00.msg").c_str(), 0600);
        ASSERT_TRUE(d.start(o)) << d.error;

        EXPECT_FALSE(tenant.wait_for("A missed call.", std::chrono::seconds(30)).empty()) << d.output();
        EXPECT_FALSE(system.wait_for("A notice.", std::chrono::seconds(30)).empty()) << d.output();
        EXPECT_EQ(tenant.logins(), r.logins);
        for (std::string const& login : tenant.logins())
            EXPECT_EQ(login.find("system"), std::string::npos) << login;
        EXPECT_EQ(system.logins(), std::vector<std::string>({"pbx-system:system-secret-pw"}));
        EXPECT_TRUE(tenant.messages().size() == 1 && system.messages().size() == 1);
    }
}

// A recording as the mailbox stores it: GSM 6.10 in 65-byte blocks of two
// frames (WAV49) of a tone that wanders over the voice band, so that no two
// seconds are alike. Returns the samples a decoder makes of it.
std::vector<int16_t> write_gsm_recording(std::string const& path, int seconds)
{
    long long const blocks = seconds * 25LL;
    std::string const h = test_support::gsm_wav_header(uint32_t(blocks));
    std::string data(size_t(blocks * 65), '\0');
    gsm enc = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    double phase = 0;
    gsm_signal frame[160];
    for (long long b = 0; b < blocks; b++)
        for (int half = 0; half < 2; half++) {
            for (int i = 0; i < 160; i++) {
                long long const n = (b * 2 + half) * 160 + i;
                double const hz = 300 + 2500 * (0.5 + 0.5 * std::sin(double(n) / 40000.0));
                phase += 2 * M_PI * hz / 8000;
                frame[i] = gsm_signal(8000 * std::sin(phase));
            }
            gsm_encode(enc, frame, reinterpret_cast<gsm_byte*>(data.data() + b * 65 + 32 * half));
        }
    gsm_destroy(enc);
    std::ofstream(path, std::ios::binary) << h << data;
    ::chmod(path.c_str(), 0600);

    std::vector<int16_t> samples;
    samples.reserve(size_t(blocks * 320));
    gsm dec = gsm_create();
    gsm_option(dec, GSM_OPT_WAV49, &one);
    for (long long b = 0; b < blocks; b++)
        for (int half = 0; half < 2; half++) {
            if (gsm_decode(dec, reinterpret_cast<gsm_byte*>(data.data() + b * 65 + 33 * half), frame) < 0)
                std::fill(frame, frame + 160, gsm_signal(0));
            samples.insert(samples.end(), frame, frame + 160);
        }
    gsm_destroy(dec);
    return samples;
}

// The attachment of the mail decoded: base64 lines up to the closing
// boundary, each line no longer than 76 characters.
std::string attachment_of(std::string const& mail, std::string const& boundary, size_t& longest_line)
{
    size_t const at = mail.find("attachment;filename=");
    if (at == std::string::npos)
        return std::string();
    size_t const start = mail.find("\n\n", at) + 2;
    size_t const end = mail.find("--" + boundary, start);
    if (end == std::string::npos)
        return std::string();
    static signed char table[256];
    static bool const filled = [] {
        std::fill(table, table + 256, -1);
        std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); i++)
            table[uint8_t(alphabet[i])] = int8_t(i);
        return true;
    }();
    (void)filled;
    std::string out;
    out.reserve((end - start) / 4 * 3);
    uint32_t bits = 0;
    int have = 0;
    size_t line = 0;
    longest_line = 0;
    for (size_t i = start; i < end; i++) {
        unsigned char const c = uint8_t(mail[i]);
        if (c == '\n' || c == '\r') {
            longest_line = std::max(longest_line, line);
            line = 0;
            continue;
        }
        line++;
        if (table[c] < 0)
            continue;
        bits = bits << 6 | uint32_t(table[c]);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += char((bits >> have) & 0xff);
        }
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int sanitizer_slowdown = 5;
#else
constexpr int sanitizer_slowdown = 1;
#endif

// The process's peak of resident memory, in kB.
long peak_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A voicemail of four minutes and one of an hour (78 MB of mail text), the
// recording attached as a mail reader plays it: each reaches the server
// whole, decoded sample for sample, in lines a mail server takes; the login
// page answers within half a second all along, and the daemon's memory does
// not grow with the recording. A suite of its own, for its time; under the
// sanitizers, which slow every piece many times over, the long one is twenty
// minutes (26 MB of text), still several times what a connection may queue.
TEST(LongVoicemails, ArriveWholeWhileThePagesAnswer)
{
    REQUIRE_TOOL("/usr/bin/python3");
    struct row {
        char const* what;
        int seconds;
    } const rows[] = {{"four minutes", 240},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        {"twenty minutes", 1200}};
#else
        {"one hour", 3600}};
#endif
    long first_peak = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::smtp_sink sink;
        sink.size_limit = 0;
        ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
        daemon_process d;
        daemon_process::options o;
        sink.point_at_me(o.settings);
        o.settings["smtp_retry_pause"] = "100";
        o.settings["web_redirect_pause"] = "0";
        // The sink stores an hour's mail in seconds: the daemon's own wait.
        o.settings["smtp_timeout"] = "120000";
        o.rows = test_support::two_extensions({{"password", "pw41-secret"}}, {{"password", "pw42-secret"}});
        o.rows.push_back({"messages", 7,
            {{"user", "2"}, {"type", "email"}, {"new", "true"}, {"filename", "recordings/msg7.wav"},
                {"from", "<sip:41@localhost>"}, {"to", "<sip:42@localhost>"}}});
        ASSERT_TRUE(d.prepare()) << d.error;
        std::filesystem::create_directories(d.dir() + "/recordings");
        ::chmod((d.dir() + "/recordings").c_str(), 0700);
        std::vector<int16_t> const samples = write_gsm_recording(d.dir() + "/recordings/msg7.wav", r.seconds);
        std::string const boundary = "b7-voicemail";
        leave_record(d,
            "From: PBX <pbx@example.com>\r\nTo: u42@example.com\r\nSubject: Voicemail from 41\r\n"
            "Content-Type: multipart/mixed;boundary=\"" + boundary + "\"\r\n\r\n"
            "This is a multi-part message in MIME format.\r\n\r\n"
            "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n"
            "A message from 41.\r\n.\r\n..and a line of dots\r\n"
            "--" + boundary + "\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;filename=\"message.wav\"\r\n"
            "Content-Type: audio/wav;name=\"message.wav\"\r\n\r\n7 true\r\n"
            "--" + boundary + "--\r\n");
        ASSERT_TRUE(d.start(o)) << d.error;

        // The login page, from another address, while the mail goes out: a
        // browser's first visit, which gets its session and then the page.
        std::chrono::milliseconds slowest {0};
        int asked = 0;
        std::vector<std::string> mails;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
        while (mails.empty() && std::chrono::steady_clock::now() < until) {
            auto const sent = std::chrono::steady_clock::now();
            std::string const cookie = test_support::http_ask(d.http_port, test_support::http_get("/"),
                std::chrono::milliseconds(5000), false, "127.0.0.2").cookie();
            test_support::http_answer const a = test_support::http_ask(d.http_port,
                test_support::http_get("/login.htm", cookie), std::chrono::milliseconds(5000), false, "127.0.0.2");
            auto const took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
            slowest = std::max(slowest, took);
            asked++;
            if (!records(d).empty()) {
                poll(nullptr, 0, 100);
                continue;
            }
            mails = sink.messages();
        }
        EXPECT_LE(slowest.count(), 500 * sanitizer_slowdown) << "after " << asked << " visits";
        ASSERT_EQ(mails.size(), 1u) << d.output();
        std::string const& mail = mails[0];
        EXPECT_NE(mail.find("A message from 41.\n.\n..and a line of dots\n"), std::string::npos);

        size_t longest = 0;
        std::string const wav = attachment_of(mail, boundary, longest);
        EXPECT_EQ(longest, 72u);
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
        size_t const data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        std::vector<int16_t> got((wav.size() - data - 8) / 2);
        std::memcpy(got.data(), wav.data() + data + 8, got.size() * 2);
        EXPECT_EQ(got.size(), samples.size());
        EXPECT_TRUE(got == samples) << "the recording came changed";
        // Sent, the message leaves the mailbox with its recording.
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(d.dir() + "/recordings/msg7.wav"); },
            std::chrono::seconds(10)));
        // A sanitizer keeps freed memory aside for a while: its peaks tell
        // nothing of what the daemon holds.
        if (sanitizer_slowdown == 1) {
            long const peak = peak_kb(d.pid());
            if (first_peak == 0)
                first_peak = peak;
            else
                EXPECT_LT(peak, first_peak + 16 * 1024) << "an hour's mail took " << (peak - first_peak) / 1024
                                                        << " MB more than four minutes'";
        }
    }
}

} // namespace
