// The features of a fresh domain, end to end: in headless Chromium the
// system administrator creates a domain with three extensions, then from
// the account list an auto attendant whose menu sends a key to an
// extension, an agent group of two agents and a conference room, each
// saved through its form and read back, and a mailbox that mails its
// messages. The administrator finds the domain's star codes under its
// settings and gives the attendant its greeting as a WAV file from the
// attendant's page. Baresip phones register with the passwords given there,
// then reach an extension through the attendant's menu, leave a message
// that arrives by mail with the recording as a WAV file a browser plays,
// and that its owner plays in his own browser from the home of his user
// pages; reach the agent who logged in from the same home through the
// queue, and meet in the room, each call heard both ways; the call records,
// the queue's figures and its agents' login are read again after the calls,
// in the same browser session. Last, a SIP port moved to one that is taken
// is shown as failed, with the port and the reason. Screenshots go to the
// build folder (screenshots/e2e-features-*.png).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/browser_run.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

namespace fs = std::filesystem;

using test_text::has;

std::chrono::milliseconds const step(15000);

std::string const domain = "example.test";
std::string const attendant = "700", queue = "710", room = "720";
std::string const mailbox = "203", mailbox_email = "u203@example.test";

// The account ids the script read from the account list's links, by number.
std::map<std::string, std::string> accounts_of(std::string const& out)
{
    std::map<std::string, std::string> found;
    std::string const prefix = "\naccount: ";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        size_t const start = at + prefix.size(), blank = out.find(' ', start), end = out.find('\n', start);
        if (blank < end)
            found[out.substr(start, blank - start)] = out.substr(blank + 1, end - blank - 1);
    }
    return found;
}

// A word to the browser script, which waits for it on its pipe.
bool tell(std::string const& pipe, std::string const& word)
{
    int const fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string const line = word + "\n";
    bool const sent = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    return sent;
}

// The file of the message the account's mailbox is recording now, as its
// row on disk names it; empty while there is none.
std::string recording_message(std::string const& folder, std::string const& account)
{
    std::error_code ec;
    for (auto const& f : fs::directory_iterator(folder, ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string const row((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t const name = row.find("<filename>recordings/");
        if (has(row, "<user>" + account + "</user>") && has(row, "<type>com</type>") && name != std::string::npos)
            return row.substr(name + 21, row.find('<', name + 21) - name - 21);
    }
    return std::string();
}

// The bytes a phone has sent in its call so far, as its audio dump holds
// them.
uintmax_t sent_bytes(soft_phone_audio const& a)
{
    std::error_code ec;
    uintmax_t most = 0;
    for (auto const& f : fs::directory_iterator(a.record, ec))
        if (has(f.path().filename().string(), "-enc.wav"))
            most = std::max(most, fs::file_size(f.path(), ec));
    return most;
}

// Each phone's recordings go, so that its next call is heard in a file of
// its own.
void forget_recordings(std::vector<soft_phone_audio const*> const& audio)
{
    std::vector<fs::path> files;
    for (soft_phone_audio const* a : audio)
        for (auto const& f : fs::directory_iterator(a->record))
            files.push_back(f.path());
    for (fs::path const& f : files)
        fs::remove(f);
}

} // namespace

TEST(BrowserFeatures, AttendantQueueAndRoomMadeInTheBrowserThenPhonesUseThem)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(baresip);

    smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    sink.point_at_me(o.settings);
    o.settings["email_global"] = "true";
    ASSERT_TRUE(d.start(o)) << d.error;
    // The prompts and tones, read when they play.
    fs::copy(prompts_dir(), d.dir(), fs::copy_options::recursive | fs::copy_options::skip_existing);

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const go = d.dir() + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << go;
    // The attendant's greeting as the administrator has it: 8 kHz mono PCM.
    std::string const greeting = d.root() + "/greeting.wav";
    ASSERT_TRUE(write_wav(greeting, tone(caller_hz, 8000), 8000));
    // A port some other program holds, for the SIP TLS listener at the end.
    int held = -1;
    int const busy = free_port(SOCK_STREAM, &held);
    ASSERT_GT(busy, 0);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } const hold_busy {held};
    browser_run browser({source_dir() + "/tests/webadmin/browser_features.py", base, initial_admin_password(d), domain,
                            TOLMUND_SCREENSHOTS, go, attendant, queue, room, "1", "202", "202 203", "5", mailbox, mailbox_email,
                            greeting, std::to_string(busy), "201:Sip-201-secret", "202:Sip-202-secret", "203:Sip-203-secret"},
        d.dir());
    ASSERT_TRUE(browser.error.empty()) << browser.error;
    ASSERT_TRUE(browser.wait_for_line("ready", 300s)) << browser.out << browser.err;
    std::map<std::string, std::string> const accounts = accounts_of(browser.out);
    for (std::string const& n : {attendant, queue, room, mailbox})
        EXPECT_EQ(accounts.count(n), 1u) << n << "\n" << browser.out;
    // The star codes, each with what it does, where the Settings tile
    // promises them.
    EXPECT_TRUE(has(browser.out, "codes: ")) << browser.out;
    for (char const* code : {"*64 Log in as an agent", "*97 Go to your own mailbox", "*98 Record your greetings"})
        EXPECT_TRUE(has(browser.out, code)) << code << "\n" << browser.out;
    // The page says whose settings they are, in its title as well.
    EXPECT_TRUE(has(browser.out, "\ntitle: Settings of " + domain + " \xc2\xb7 ")) << browser.out;
    // The attendant's page names the code that records its greeting, and
    // plays the file uploaded there.
    EXPECT_TRUE(has(browser.out, "dials the code *98 followed by this attendant's number")) << browser.out;
    EXPECT_TRUE(has(browser.out, "\ngreeting: 200 " + std::to_string(fs::file_size(greeting)) + "\n")) << browser.out;

    std::string const phones = d.root() + "/phones";
    fs::create_directories(phones);
    auto audio = [&](std::string const& name, double hz) {
        soft_phone_audio a;
        a.source = phones + "/tone-" + name + ".wav";
        a.record = phones + "/heard-" + name;
        a.codecs = "PCMU";
        EXPECT_TRUE(write_wav(a.source, tone(hz, 8000), 8000));
        return a;
    };
    soft_phone_audio const a201 = audio("201", caller_hz), a202 = audio("202", callee_hz);
    soft_phone p201, p202;
    p201.domain = p202.domain = domain;
    ASSERT_TRUE(p201.start(phones + "/201", "201", "Sip-201-secret", d.sip_udp_port, a201));
    ASSERT_TRUE(p202.start(phones + "/202", "202", "Sip-202-secret", d.sip_udp_port, a202));
    for (soft_phone* p : {&p201, &p202})
        ASSERT_NE(p->wait_for("registered successfully", step), std::string::npos) << p->output() << "\ndaemon:\n"
                                                                                   << d.output();

    // 201 and 202 in a call: each hears the other, then 201 hangs up.
    auto talk_then_hang_up = [&](size_t mark201, size_t mark202) {
        std::string report;
        EXPECT_TRUE(hears_tone(a202.record, caller_hz, step, report)) << report << "\n" << p202.output();
        EXPECT_TRUE(hears_tone(a201.record, callee_hz, step, report)) << report << "\n" << p201.output();
        p201.command("/hangup");
        EXPECT_NE(p202.wait_for("session closed", step, mark202), std::string::npos) << p202.output();
        EXPECT_NE(p201.wait_for("terminated", step, mark201), std::string::npos) << p201.output();
        forget_recordings({&a201, &a202});
    };

    // The attendant answers; the menu's key connects the caller to 202, and
    // each hears the other.
    {
        size_t const mark201 = p201.output().size(), mark202 = p202.output().size();
        p201.command("/dial sip:" + attendant + "@" + domain);
        ASSERT_NE(p201.wait_for("Call established", step, mark201), std::string::npos) << p201.output() << d.output();
        EXPECT_EQ(p202.output().find("Call established", mark202), std::string::npos) << p202.output();
        // Baresip sends a key typed in a call as a telephone event.
        p201.command("1");
        ASSERT_NE(p202.wait_for("Call established", step, mark202), std::string::npos)
            << p202.output() << "\ncaller:\n" << p201.output() << "\ndaemon:\n" << d.output();
        talk_then_hang_up(mark201, mark202);
    }

    // 203 has no phone: the mailbox answers. Its message row on disk shows
    // the recording begun; once the phone has sent a second and a half more
    // of its tone, the caller ends the message with # as the prompt asks,
    // and it reaches the owner's mail with the recording attached.
    {
        size_t const mark201 = p201.output().size();
        p201.command("/dial sip:" + mailbox + "@" + domain);
        ASSERT_NE(p201.wait_for("Call established", step, mark201), std::string::npos) << p201.output() << d.output();
        std::string file;
        auto const until = std::chrono::steady_clock::now() + 2 * step;
        while ((file = recording_message(d.dir() + "/messages", accounts.at(mailbox))).empty()
            && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 50);
        ASSERT_FALSE(file.empty()) << "no recording began\n" << p201.output() << "\ndaemon:\n" << d.output();
        uintmax_t const begun = sent_bytes(a201);
        while (sent_bytes(a201) < begun + 24000 && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 50);
        EXPECT_GE(sent_bytes(a201), begun + 24000) << "the phone sent too little";
        p201.command("#");
        std::string const mail = sink.wait_for(mailbox_email, 2 * step);
        p201.command("/hangup");
        EXPECT_NE(p201.wait_for("terminated", step, mark201), std::string::npos) << p201.output();
        ASSERT_FALSE(mail.empty()) << "no mail reached the sink\n" << d.output();
        parsed_mail const m = parse_mail(mail);
        ASSERT_TRUE(m.error.empty()) << m.error;
        EXPECT_TRUE(has(m.to, mailbox_email)) << m.to;
        bool attached = false;
        for (mail_part const& part : m.parts)
            if (part.type == "audio/wav") {
                attached = true;
                EXPECT_EQ(part.filename, file);
                ASSERT_GT(part.bytes.size(), 44u) << "a message of some length";
                EXPECT_EQ(part.bytes.compare(0, 4, "RIFF"), 0) << part.bytes.substr(0, 16);
                // 16-bit PCM, mono, 8 kHz, which browsers and mail readers
                // play (GSM, as stored, they do not).
                auto le16 = [&part](size_t at) { return unsigned(uint8_t(part.bytes[at])) | unsigned(uint8_t(part.bytes[at + 1])) << 8; };
                EXPECT_EQ(le16(20), 1u) << "format";
                EXPECT_EQ(le16(22), 1u) << "channels";
                EXPECT_EQ(le16(24), 8000u) << "rate";
                EXPECT_EQ(le16(34), 16u) << "bits";
                // A second of speech at least.
                EXPECT_GT(part.bytes.size(), 44u + 16000u) << "a message of some length";
            }
        EXPECT_TRUE(attached) << mail.substr(0, 2000);
        forget_recordings({&a201, &a202});
    }

    // Its owner, from the home of his user pages, plays it in the browser to
    // its end.
    {
        ASSERT_TRUE(tell(go, "user")) << "the script has no pipe open\n" << browser.out << browser.err;
        ASSERT_TRUE(browser.wait_for_line("user done", 90s)) << browser.out << browser.err;
        EXPECT_TRUE(has(browser.out, "\nplayed: ")) << browser.out;
        EXPECT_FALSE(has(browser.out, "FAIL: ")) << browser.out;
    }

    // 202 logs in to his queues from the portal; the queue's caller reaches
    // him, and each hears the other.
    {
        ASSERT_TRUE(tell(go, "agent")) << "the script has no pipe open\n" << browser.out << browser.err;
        ASSERT_TRUE(browser.wait_for_line("agent: As an agent of the queues you are logged in.", 60s))
            << browser.out << browser.err;
        size_t const mark201 = p201.output().size(), mark202 = p202.output().size();
        p201.command("/dial sip:" + queue + "@" + domain);
        ASSERT_NE(p202.wait_for("Call established", 2 * step, mark202), std::string::npos)
            << p202.output() << "\ncaller:\n" << p201.output() << "\ndaemon:\n" << d.output();
        ASSERT_NE(p201.wait_for("Call established", step, mark201), std::string::npos) << p201.output() << d.output();
        talk_then_hang_up(mark201, mark202);
    }

    // Two phones meet in the room; each hears the other through the mix.
    {
        size_t const mark201 = p201.output().size(), mark202 = p202.output().size();
        p201.command("/dial sip:" + room + "@" + domain);
        ASSERT_NE(p201.wait_for("Call established", step, mark201), std::string::npos) << p201.output() << d.output();
        p202.command("/dial sip:" + room + "@" + domain);
        ASSERT_NE(p202.wait_for("Call established", step, mark202), std::string::npos) << p202.output() << d.output();
        std::string report;
        EXPECT_TRUE(hears_tone(a202.record, caller_hz, 2 * step, report)) << report << "\n" << p202.output();
        EXPECT_TRUE(hears_tone(a201.record, callee_hz, 2 * step, report)) << report << "\n" << p201.output();
        for (soft_phone* p : {&p201, &p202})
            p->command("/hangup");
        EXPECT_NE(p201.wait_for("terminated", step, mark201), std::string::npos) << p201.output();
        EXPECT_NE(p202.wait_for("terminated", step, mark202), std::string::npos) << p202.output();
        forget_recordings({&a201, &a202});
    }

    // The records, in the same browser session.
    ASSERT_TRUE(tell(go, "records")) << "the script has no pipe open\n" << browser.out << browser.err;
    EXPECT_EQ(browser.finish(120s), 0) << browser.out << browser.err;
    // The calls, each with the number the caller dialled.
    for (std::string const& n : {attendant, mailbox, queue, room})
        EXPECT_TRUE(has(browser.out, " | " + n + " | ") || has(browser.out, "(" + n + ")")) << n << "\n" << browser.out;
    // The queue's page: the one call of the day, answered by 202.
    size_t const figures = browser.out.find("\ntext: dom_acd.htm ");
    ASSERT_NE(figures, std::string::npos) << browser.out;
    std::string const page = browser.out.substr(figures, browser.out.find('\n', figures + 1) - figures);
    EXPECT_TRUE(has(page, " Calls 1 Answered 1 ")) << page;
    EXPECT_TRUE(has(page, " 202 ")) << page;
    // Its agents, the one who logged in and the one who did not.
    EXPECT_TRUE(has(browser.out, "\nagents: 202 Phone 202 Logged in | 203 Phone 203 Not logged in")) << browser.out;
    // The port that was taken, named with its reason, not "Saved.".
    size_t const port = browser.out.find("\nport: ");
    ASSERT_NE(port, std::string::npos) << browser.out;
    std::string const answer = browser.out.substr(port, browser.out.find('\n', port + 1) - port);
    EXPECT_TRUE(has(answer, "Saved, but a port could not be opened: Could not open TCP port " + std::to_string(busy)
                    + " for SIP over TLS: Address already in use.")) << answer;
}
