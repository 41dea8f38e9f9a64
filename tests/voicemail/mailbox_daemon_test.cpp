// A message left through the real daemon: a scripted phone of 41 calls 42,
// which has no phone registered; 42's mailbox answers, the greeting ends in
// the beep, the caller speaks a tone and hangs up. The message is a row of
// `messages` on disk, its recording holds the caller's tone and only the
// daemon's user may read it, and its e-mail reaches the SMTP server. A
// message cut by a crash or an orderly stop is kept and announced; one whose
// mail cannot be sent stays in the mailbox.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gsm.h>

#include "media/codec.h"
#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/soft_phone.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using test_support::daemon_process;
using test_support::rtp_phone;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

// The samples of a PCMU packet the daemon sent.
std::vector<int16_t> pcmu_samples(std::vector<unsigned char> const& p)
{
    std::vector<int16_t> out;
    if (p.size() <= 12 || (p[1] & 0x7f) != 0)
        return out;
    for (size_t i = 12; i < p.size(); i++)
        out.push_back(int16_t(ulaw2linear[p[i]]));
    return out;
}

// The samples of a WAV of 16-bit PCM, mu-law or GSM in 65-byte blocks.
std::vector<int16_t> wav_samples(std::string const& wav)
{
    std::vector<int16_t> out;
    size_t at = 12;
    int format = 0;
    while (at + 8 <= wav.size()) {
        std::string const id = wav.substr(at, 4);
        uint32_t const n = le32(wav, at + 4);
        size_t const body = at + 8;
        if (id == "fmt ")
            format = uint8_t(wav[body]) | uint8_t(wav[body + 1]) << 8;
        if (id == "data") {
            std::string const data = wav.substr(body, std::min<size_t>(n, wav.size() - body));
            if (format == 1) {
                for (size_t i = 0; i + 1 < data.size(); i += 2)
                    out.push_back(int16_t(uint8_t(data[i]) | uint8_t(data[i + 1]) << 8));
            } else if (format == 7) {
                for (unsigned char c : data)
                    out.push_back(int16_t(ulaw2linear[c]));
            } else if (format == 0x31) {
                gsm g = gsm_create();
                int one = 1;
                gsm_option(g, GSM_OPT_WAV49, &one);
                gsm_signal buf[160];
                for (size_t b = 0; b + 65 <= data.size(); b += 65)
                    for (int half = 0; half < 2; half++) {
                        if (gsm_decode(g, reinterpret_cast<gsm_byte*>(const_cast<char*>(data.data() + b + 33 * half)), buf) < 0)
                            std::memset(buf, 0, sizeof buf);
                        out.insert(out.end(), buf, buf + 160);
                    }
                gsm_destroy(g);
            }
            return out;
        }
        at = body + n + (n & 1);
    }
    return out;
}

std::string slurp(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// 41 calls 42 from a scripted phone, speaks 600 Hz after the greeting's
// beep for some seconds and hangs up; or, with `cut`, calls it while the
// call still runs instead (the daemon stopped or killed).
void leave_message(daemon_process& d, int seconds = 2, std::function<void()> const& cut = {},
    std::chrono::seconds beep_within = 30s)
{
    rtp_phone media;
    sip_peer caller;
    caller.source = "127.0.0.2";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(invite_from_41("42", std::string(test_sdp::offer_session) + "m=audio " + std::to_string(media.port)
        + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"));
    auto ok = caller.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}}, 10000ms);
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    int const to_daemon = audio_port(ok->body);
    ASSERT_NE(to_daemon, 0) << ok->raw;
    caller.send(in_dialog(*ok, "ACK", 1));

    // The phone speaks 600 Hz all along, as phones send; the greeting ends
    // in the 1000 Hz beep, and the recording starts after it.
    int n = 0;
    int beep_packets = 0;
    int received = 0;
    auto next = std::chrono::steady_clock::now();
    auto const until = next + beep_within;
    int after_beep = -1;
    while (std::chrono::steady_clock::now() < until && (after_beep < 0 || n < after_beep)) {
        media.send_to(to_daemon, tone_packet(600, n++, 0x4141));
        next += 20ms;
        for (;;) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            auto const got = media.receive(std::chrono::milliseconds(left.count() > 0 ? left.count() : 0));
            if (got.empty())
                break;
            received++;
            std::vector<int16_t> const s = pcmu_samples(got);
            if (s.size() == 160 && level_at(s, 1000) > 2000 && level_at(s, 600) < 500)
                beep_packets++;
        }
        // The beep lasts a quarter second; then the speech.
        if (after_beep < 0 && beep_packets >= 5)
            after_beep = n + 50 * seconds + 25;
    }
    std::string listing;
    for (auto const& e : std::filesystem::directory_iterator(d.dir()))
        listing += e.path().filename().string() + " ";
    ASSERT_GE(beep_packets, 5) << "no beep heard in " << received << " packets; " << listing << "\n" << d.output();
    if (cut) {
        cut();
        return;
    }

    caller.send(in_dialog(*ok, "BYE", 2));
    ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller.error;

}

// The prompts the build made, where the daemon looks for them (it reads no
// file through a link out of its folder), in a daemon directory prepared.
void copy_prompts(daemon_process& d)
{
    ASSERT_TRUE(d.prepare()) << d.error;
    for (char const* folder : {"audio_en", "audio_moh"})
        std::filesystem::copy(test_support::prompts_dir() + "/" + folder, d.dir() + "/" + folder,
            std::filesystem::copy_options::recursive);
}

// 42's soft phone with its password "pw42-secret", subscribed to its message
// summary: where its first "no messages" stands in its output, npos when
// it never came.
size_t start_lamp_phone(test_support::soft_phone& phone, daemon_process const& d)
{
    test_support::soft_phone_audio with_mwi;
    with_mwi.modules = {"mwi"};
    with_mwi.account_params = ";mwi=yes";
    if (!phone.start(d.root() + "/phones/42", "42", "pw42-secret", d.sip_udp_port, with_mwi))
        return std::string::npos;
    return phone.wait_for("Messages-Waiting: no", 15000ms);
}

// The daemon with the prompts, an SMTP server and 42 mailing its messages
// with the recording attached.
void start_with_mail(daemon_process& d, daemon_process::options& o, test_support::smtp_sink const& sink,
    std::vector<std::pair<std::string, std::string>> ext42)
{
    o.settings["allow_empty_passwords"] = "true";
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings.emplace("email_from", "PBX <pbx@example.com>");
    o.settings.emplace("email_global", "true");
    o.settings.emplace("smtp_retry_pause", "100");
    ext42.push_back({"email_address", "u42@example.com"});
    ext42.push_back({"email_vmail", "attach"});
    o.rows = test_support::two_extensions({{"password", ""}}, ext42);
    copy_prompts(d);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(d.start(o)) << d.error;
}

std::vector<std::string> wait_for_mails(test_support::smtp_sink const& sink, std::chrono::milliseconds limit)
{
    std::vector<std::string> mails;
    for (auto const stop = std::chrono::steady_clock::now() + limit; mails.empty() && std::chrono::steady_clock::now() < stop;) {
        mails = sink.messages();
        if (mails.empty())
            poll(nullptr, 0, 100);
    }
    return mails;
}

TEST(MailboxThroughTheDaemon, UnansweredCallLeavesAMessage)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;

    daemon_process d;
    daemon_process::options o;
    start_with_mail(d, o, sink, {{"password", ""}});
    if (HasFatalFailure())
        return;

    leave_message(d);
    if (HasFatalFailure())
        return;

    // The recording, once the audio thread closed it, and the row naming it.
    std::string found, wav;
    for (auto const stop = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < stop;) {
        for (auto const& f : files_in(d.dir() + "/recordings"))
            if (std::regex_match(f, std::regex("msg[0-9]+\\.wav"))) {
                found = f;
                wav = d.read_file("recordings/" + f);
            }
        if (wav.size() > 60 && wav.compare(0, 4, "RIFF") == 0 && le32(wav, 4) == wav.size() - 8)
            break;
        poll(nullptr, 0, 50);
    }
    ASSERT_FALSE(found.empty()) << d.output();
    struct stat st {};
    ASSERT_EQ(stat((d.dir() + "/recordings/" + found).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
    std::vector<int16_t> const samples = wav_samples(wav);
    ASSERT_GT(samples.size(), 8000u) << found;
    EXPECT_GT(level_at(samples, 600), 1000) << "the caller's tone";
    EXPECT_LT(level_at(samples, 1000), 300) << "the beep is not part of the message";

    bool row = false;
    for (auto const stop = std::chrono::steady_clock::now() + 10s; !row && std::chrono::steady_clock::now() < stop;) {
        for (auto const& f : files_in(d.dir() + "/messages"))
            if (f != "index.txt" && f != "table.xml") {
                std::string const text = slurp(d.dir() + "/messages/" + f);
                row = row || (text.find("recordings/" + found) != std::string::npos && text.find("vmail") != std::string::npos);
            }
        if (!row)
            poll(nullptr, 0, 50);
    }
    EXPECT_TRUE(row) << "no message row on disk naming " << found;

    std::vector<std::string> const mails = wait_for_mails(sink, 20s);
    ASSERT_EQ(mails.size(), 1u) << d.output();
    EXPECT_NE(mails[0].find("u42@example.com"), std::string::npos);
    EXPECT_NE(mails[0].find("audio/wav"), std::string::npos);
}

// Under the default "each domain may use its own mail account", a domain
// without a sender of its own mails its voicemail with the system's sender
// and server, as a new administrator following the README sets them.
TEST(MailboxThroughTheDaemon, ADomainWithoutItsOwnSenderMailsWithTheSystems)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    o.settings["email_global"] = "false";
    start_with_mail(d, o, sink, {{"password", ""}});
    if (HasFatalFailure())
        return;
    leave_message(d);
    if (HasFatalFailure())
        return;
    std::vector<std::string> const mails = wait_for_mails(sink, 20s);
    ASSERT_EQ(mails.size(), 1u) << d.output();
    EXPECT_NE(mails[0].find("u42@example.com"), std::string::npos);
    EXPECT_NE(mails[0].find("pbx@example.com"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("audio/wav"), std::string::npos);
}

// Without any sender the message's mail cannot go: the administrator sees
// why on the page that sets mail up.
TEST(MailboxThroughTheDaemon, AMailWithoutAnySenderIsShownOnTheMailPage)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    o.settings["email_global"] = "false";
    o.settings["email_from"] = "";
    start_with_mail(d, o, sink, {{"password", ""}});
    if (HasFatalFailure())
        return;
    leave_message(d);
    if (HasFatalFailure())
        return;
    std::string page;
    for (auto const until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        std::string const cookie =
            test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
        page = test_support::http_ask(d.http_port, test_support::http_get("/reg_email.htm", cookie)).body;
        if (page.find("id=\"email_problem\"") != std::string::npos)
            break;
        poll(nullptr, 0, 200);
    }
    size_t const at = page.find("id=\"email_problem\"");
    ASSERT_NE(at, std::string::npos) << page.substr(0, 3000);
    EXPECT_NE(page.find("No sender address", at), std::string::npos) << page.substr(at, 300);
    EXPECT_TRUE(sink.messages().empty());
}

// 42 rings unanswered; the caller, from an extension, is offered "There is
// no answer. To be called back, press 1. To leave a message, press 2." and
// presses nothing: after hearing it twice the mailbox answers and takes the
// message. 42 gets one missed-call mail and the message's.
TEST(MailboxThroughTheDaemon, ACallerWhoPressesNothingAtTheOfferLeavesAMessage)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    start_with_mail(d, o, sink, {{"password", ""}, {"cfn_timeout", "2"}, {"mb_timeout", "60"}});
    if (HasFatalFailure())
        return;
    sip_peer phone;
    phone.source = "127.0.0.3";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(register_request("42"));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;
    // The phone rings and is never answered; it ends its ringing when the
    // exchange cancels it.
    std::thread ringing([&] {
        auto rung = phone.expect("INVITE ", {}, 15000ms);
        if (!rung)
            return;
        phone.send(answer(*rung, "180 Ringing", "r42"));
        if (auto cancel = phone.expect("CANCEL ", {}, 15000ms)) {
            phone.send(answer(*cancel, "200 OK", "r42"));
            phone.send(answer(*rung, "487 Request Terminated", "r42"));
        }
    });
    leave_message(d, 2, {}, 60s);
    ringing.join();
    if (HasFatalFailure())
        return;
    std::vector<std::string> mails;
    for (auto const stop = std::chrono::steady_clock::now() + 20s;
         mails.size() < 2 && std::chrono::steady_clock::now() < stop;) {
        mails = sink.messages();
        if (mails.size() < 2)
            poll(nullptr, 0, 100);
    }
    ASSERT_EQ(mails.size(), 2u) << d.output();
    int with_recording = 0;
    for (std::string const& m : mails)
        with_recording += m.find("audio/wav") != std::string::npos;
    EXPECT_EQ(with_recording, 1);
    poll(nullptr, 0, 1000);
    EXPECT_EQ(sink.messages().size(), 2u) << "one missed-call mail";
}

// The owner's soft phone learns of the message as it arrives: it subscribed
// to its message summary at registration, and do-not-disturb sends the call
// to the mailbox at once.
TEST(MailboxThroughTheDaemon, ArrivingMessageLightsTheSoftPhonesLamp)
{
    REQUIRE_TOOL(test_support::baresip);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", "pw42-secret"}, {"dnd", "true"}});
    copy_prompts(d);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(d.start(o)) << d.error;

    test_support::soft_phone phone;
    size_t const none = start_lamp_phone(phone, d);
    ASSERT_NE(none, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();

    leave_message(d);
    if (HasFatalFailure())
        return;
    size_t const waiting = phone.wait_for("Messages-Waiting: yes", 20000ms, none);
    ASSERT_NE(waiting, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();
    EXPECT_NE(phone.output().find("Voice-Message: 1/0", waiting), std::string::npos) << phone.output();
    EXPECT_EQ(phone.output().find("Incoming call"), std::string::npos) << "do-not-disturb rang the phone";
}


// The rows of `messages` on disk.
std::vector<std::string> message_rows(daemon_process const& d)
{
    std::vector<std::string> rows;
    for (auto const& f : files_in(d.dir() + "/messages"))
        if (f != "index.txt" && f != "table.xml")
            rows.push_back(slurp(d.dir() + "/messages/" + f));
    return rows;
}

// The one message's recording, once its header says it is whole, and its
// row once that is a kept message ("vmail" with a duration).
struct kept_message {
    std::string file, wav, row;
};
kept_message wait_for_kept_message(daemon_process const& d, std::chrono::milliseconds limit)
{
    kept_message m;
    for (auto const stop = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < stop;
        poll(nullptr, 0, 50)) {
        m = kept_message {};
        for (auto const& f : files_in(d.dir() + "/recordings"))
            if (std::regex_match(f, std::regex("msg[0-9]+\\.wav"))) {
                m.file = f;
                m.wav = d.read_file("recordings/" + f);
            }
        if (m.wav.size() <= 60 || m.wav.compare(0, 4, "RIFF") != 0 || le32(m.wav, 4) != m.wav.size() - 8)
            continue;
        for (std::string const& row : message_rows(d))
            if (row.find("recordings/" + m.file) != std::string::npos && row.find(">vmail<") != std::string::npos
                && std::regex_search(row, std::regex("<duration>[1-9][0-9]*</duration>")))
                m.row = row;
        if (!m.row.empty())
            return m;
    }
    return m;
}

// A power cut in the middle of a message: the daemon killed after five
// seconds of the caller's tone. At the next start the message is there,
// playable and about five seconds long, and its owner gets its mail.
TEST(MailboxThroughTheDaemon, MessageCutByACrashIsKeptAfterTheRestart)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    start_with_mail(d, o, sink, {{"password", ""}});
    if (HasFatalFailure())
        return;

    leave_message(d, 5, [&] { EXPECT_TRUE(d.stop()) << "SIGKILL"; });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(d.start(o)) << d.error;

    kept_message const m = wait_for_kept_message(d, 20s);
    ASSERT_FALSE(m.row.empty()) << "no kept message: " << m.file << " " << m.wav.size() << "\n" << d.output();
    std::vector<int16_t> const samples = wav_samples(m.wav);
    // At most about a second lost at the cut.
    EXPECT_GE(samples.size(), 8000u * 4) << m.file;
    EXPECT_LE(samples.size(), 8000u * 6) << m.file;
    EXPECT_GT(level_at(samples, 600), 1000) << "the caller's tone";
    std::smatch duration;
    ASSERT_TRUE(std::regex_search(m.row, duration, std::regex("<duration>([0-9]+)</duration>"))) << m.row;
    EXPECT_GE(std::stoi(duration[1]), 4) << m.row;
    EXPECT_LE(std::stoi(duration[1]), 6) << m.row;

    std::vector<std::string> const mails = wait_for_mails(sink, 20s);
    ASSERT_EQ(mails.size(), 1u) << d.output();
    EXPECT_NE(mails[0].find("u42@example.com"), std::string::npos);
    EXPECT_NE(mails[0].find("audio/wav"), std::string::npos);
}

// An orderly stop in the middle of a message ends the call as the caller's
// hang-up would: the owner's lamp lights before the daemon is gone, the
// message is kept with its length, and its mail goes out.
TEST(MailboxThroughTheDaemon, MessageCutByAStopIsKeptLitAndMailed)
{
    REQUIRE_TOOL(test_support::baresip);
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;
    daemon_process d;
    daemon_process::options o;
    start_with_mail(d, o, sink, {{"password", "pw42-secret"}, {"dnd", "true"}});
    if (HasFatalFailure())
        return;

    test_support::soft_phone phone;
    size_t const none = start_lamp_phone(phone, d);
    ASSERT_NE(none, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();

    leave_message(d, 3, [&] { EXPECT_TRUE(d.stop_in_order()) << d.output(); });
    if (HasFatalFailure())
        return;
    size_t const waiting = phone.wait_for("Messages-Waiting: yes", 10000ms, none);
    ASSERT_NE(waiting, std::string::npos) << phone.output() << "\ndaemon:\n" << d.output();
    EXPECT_NE(phone.output().find("Voice-Message: 1/0", waiting), std::string::npos) << phone.output();

    kept_message const m = wait_for_kept_message(d, 1s);
    ASSERT_FALSE(m.row.empty()) << "no kept message after the stop: " << m.file << "\n" << d.output();
    EXPECT_GE(wav_samples(m.wav).size(), 8000u * 2) << m.file;

    ASSERT_TRUE(d.start(o)) << d.error;
    std::vector<std::string> const mails = wait_for_mails(sink, 20s);
    ASSERT_EQ(mails.size(), 1u) << d.output();
    EXPECT_NE(mails[0].find("audio/wav"), std::string::npos);
}

// The spool's records and their texts.
std::vector<std::string> spool_texts(daemon_process const& d)
{
    std::vector<std::string> texts;
    for (auto const& f : files_in(d.dir() + "/spool"))
        if (f.size() > 4 && f.substr(f.size() - 4) == ".msg")
            texts.push_back(slurp(d.dir() + "/spool/" + f));
    return texts;
}

// A message that is to leave the mailbox once mailed stays in it when its
// mail cannot be sent: the server stays away until the mail is given up
// (its pauses shortened: 20 ms up to 200 ms, given up after 4.8 s), and the
// administrators are told, by a mail that goes out once the server is back.
TEST(MailboxThroughTheDaemon, MessageWhoseMailFailsStaysInTheMailbox)
{
    REQUIRE_TOOL("/usr/bin/python3");
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink; // not running yet
    daemon_process d;
    daemon_process::options o;
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["email_restart_system"] = "false";
    o.settings["smtp_retry_limit"] = "200";
    o.settings["smtp_retry_pause"] = "20";
    start_with_mail(d, o, sink, {{"password", ""}, {"vmail_option", "delete"}});
    if (HasFatalFailure())
        return;

    leave_message(d);
    if (HasFatalFailure())
        return;
    // The message's mail is given up and the notice to the administrators
    // waits in its place.
    bool given_up = false;
    for (auto const stop = std::chrono::steady_clock::now() + 20s; !given_up && std::chrono::steady_clock::now() < stop;) {
        bool recording = false, notice = false;
        for (std::string const& t : spool_texts(d)) {
            recording = recording || t.find("audio/wav") != std::string::npos;
            notice = notice || t.find("could not be") != std::string::npos;
        }
        given_up = notice && !recording;
        if (!given_up)
            poll(nullptr, 0, 20);
    }
    EXPECT_TRUE(given_up) << d.output();
    // Its row becomes a kept message again; rows are written behind, so it
    // reaches the disk after the spool shows the give-up, and is awaited
    // while the daemon runs.
    kept_message const m = wait_for_kept_message(d, 10s);
    std::string rows_seen;
    for (std::string const& row : message_rows(d))
        rows_seen += row + "\n";
    ASSERT_FALSE(m.row.empty()) << "the message left the mailbox with its mail: " << m.file << "\n" << rows_seen;
    EXPECT_GT(wav_samples(m.wav).size(), 8000u);
    EXPECT_TRUE(d.stop());

    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    o.settings["smtp_retry_limit"] = "3600000";
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const notice = sink.wait_for("could not be", 20s);
    ASSERT_FALSE(notice.empty()) << d.output();
    EXPECT_NE(notice.find("E-mail_not_delivered"), std::string::npos) << notice;
    EXPECT_NE(notice.find("admin@example.com"), std::string::npos) << notice;
    EXPECT_NE(notice.find("u42@example.com"), std::string::npos) << notice;
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

} // namespace

// A message whose recording holds no byte at all (the caller hung up as it
// began) is mailed with its attachment empty at the next attempt: trying it
// again could never make the recording longer. The first attempt finds no
// server; the recording is then emptied (or was empty when the daemon
// started: the message is there all the same) and the server started.
void an_empty_recording_is_mailed(bool empty_at_start)
{
    REQUIRE_TOOL("/usr/bin/python3");
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    test_support::smtp_sink sink; // not running yet
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    for (char const* folder : {"spool", "recordings"}) {
        std::filesystem::create_directories(d.dir() + "/" + folder);
        ::chmod((d.dir() + "/" + folder).c_str(), 0700);
    }
    auto put = [&](std::string const& name, std::string const& text) {
        std::ofstream(d.dir() + "/" + name, std::ios::binary) << text;
        ::chmod((d.dir() + "/" + name).c_str(), 0600);
    };
    if (empty_at_start)
        put("recordings/msg1.wav", "");
    else
        ASSERT_TRUE(test_support::write_wav(d.dir() + "/recordings/msg1.wav", std::vector<int16_t>(8000, 1000), 8000));
    ::chmod((d.dir() + "/recordings/msg1.wav").c_str(), 0600);
    put("spool/0000001-00.msg",
        "From: PBX <pbx@example.com>\r\nTo: u42@example.com\r\nSubject: New message\r\n"
        "Content-Type: multipart/mixed; boundary=\"b0und\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n"
        "--b0und\r\nContent-Type: text/plain\r\n\r\nA new message from 41.\r\n"
        "--b0und\r\nContent-Type: audio/wav;name=\"msg1.wav\"\r\nContent-Transfer-Encoding: base64\r\n\r\n1 true\r\n"
        "--b0und--\r\n");
    daemon_process::options o;
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_global"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    o.rows = test_support::two_extensions({{"password", "pw41-secret"}},
        {{"password", "pw42-secret"}, {"email_address", "u42@example.com"}, {"email_vmail", "attach"}});
    o.rows.push_back({"messages", 1,
        {{"user", "2"}, {"type", "vmail"}, {"new", "true"}, {"filename", "recordings/msg1.wav"},
            {"start", std::to_string(std::time(nullptr)) + ".0"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    if (!empty_at_start)
        ::truncate((d.dir() + "/recordings/msg1.wav").c_str(), 0);
    ASSERT_TRUE(sink.start(dir)) << sink.error;
    std::vector<std::string> const mails = wait_for_mails(sink, 20s);
    ASSERT_EQ(mails.size(), 1u) << d.output();
    EXPECT_NE(mails[0].find("u42@example.com"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("A new message from 41."), std::string::npos) << mails[0];
    size_t const part = mails[0].find("Content-Type: audio/wav");
    ASSERT_NE(part, std::string::npos) << mails[0];
    EXPECT_EQ(mails[0].find("1 true", part), std::string::npos) << "the placeholder went out:\n" << mails[0] << d.output();
    // The record leaves the spool once the server's last answer is read,
    // which may come after the sink holds the mail.
    EXPECT_TRUE(test_support::eventually([&] { return spool_texts(d).empty(); }, 10s)) << "the record waits still";
}

TEST(MailboxThroughTheDaemon, AnEmptyRecordingIsMailedAtOnce)
{
    for (bool const empty_at_start : {false, true}) {
        SCOPED_TRACE(empty_at_start ? "empty when the daemon started" : "emptied while it ran");
        an_empty_recording_is_mailed(empty_at_start);
    }
}
