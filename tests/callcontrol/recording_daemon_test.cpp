// Recording through the real daemon: extension 41, whose internal calls are
// recorded by its flag, calls 42 from a scripted phone; both phones speak
// PCMU, each its own tone, and after the hang-up the WAV stands below
// recordings/ under the name the default template gives, holding both tones;
// a client matter code the phone sends in the call renames it.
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
#include <regex>
#include <string>
#include <vector>

#include "media/codec.h"
#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using test_support::daemon_process;
using test_support::rtp_phone;
using test_support::sip_peer;
using test_support::sip_text;

std::string offer(int port)
{
    return std::string(test_sdp::offer_session) + "m=audio " + std::to_string(port)
        + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::string answer_sdp(int port)
{
    return std::string(test_sdp::answer_session) + "m=audio " + std::to_string(port)
        + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::string response(sip_text const& request, std::string const& status, std::string const& body = "")
{
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (auto const& v : request.all("Via"))
        t += "Via: " + v + "\r\n";
    t += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (to.find(";tag=") == std::string::npos)
        to += ";tag=callee1";
    t += "To: " + to + "\r\n";
    t += "Call-ID: " + request.header("Call-ID") + "\r\n";
    t += "CSeq: " + request.header("CSeq") + "\r\n";
    t += "Contact: <sip:42@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    t += "Content-Length: {content-length}\r\n\r\n" + body;
    return t;
}

// The call: 41 (recorded by its flag) calls 42, both speak two seconds,
// `mid` runs with the caller's phone and the 200 it got, and 41 hangs up.
void recorded_call(daemon_process& d, std::function<void(sip_peer&, sip_text const&)> const& mid = nullptr)
{
    rtp_phone media41, media42;
    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    sip_peer caller;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(invite_from_41("42", offer(media41.port)));
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    int const to42 = audio_port(rung->body);
    ASSERT_NE(to42, 0) << rung->raw;
    callee.send(response(*rung, "200 OK", answer_sdp(media42.port)));
    ASSERT_TRUE(callee.expect("ACK ")) << callee.error;
    auto ok = caller.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    int const to41 = audio_port(ok->body);
    ASSERT_NE(to41, 0) << ok->raw;
    caller.send(in_dialog(*ok, "ACK", 1));

    // Two seconds of talk, one packet every 20 ms from each phone, as
    // phones send them.
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < 100; n++) {
        media41.send_to(to41, tone_packet(600, n, 0x4141));
        media42.send_to(to42, tone_packet(1300, n, 0x4242));
        next += 20ms;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (left.count() > 0)
            poll(nullptr, 0, int(left.count()));
    }
    if (mid)
        mid(caller, *ok);

    caller.send(in_dialog(*ok, "BYE", 9));
    ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "9 BYE"}})) << caller.error;
    auto bye = callee.expect("BYE ");
    ASSERT_TRUE(bye) << callee.error;
    callee.send(response(*bye, "200 OK"));
}

// The recording in the folder whose name matches, once complete: its header
// counts every byte after it. Empty name at the deadline.
std::pair<std::string, std::string> finished_wav(daemon_process& d, std::string const& folder, std::regex const& name)
{
    std::string wav, found;
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        for (auto const& f : files_in(d.dir() + "/" + folder))
            if (std::regex_match(f, name)) {
                found = f;
                wav = d.read_file(folder + "/" + f);
            }
        if (wav.size() > 44 && wav.compare(0, 4, "RIFF") == 0 && le32(wav, 40) == wav.size() - 44
            && le32(wav, 4) == wav.size() - 8)
            break;
        poll(nullptr, 0, 50);
    }
    return {found, wav};
}

TEST(RecordingThroughTheDaemon, AnsweredCallIsRecordedByTheFlagUnderTheTemplateName)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}, {"rec_internal", "true"}}, {{"password", ""}});
    ASSERT_TRUE(d.start(o)) << d.error;
    recorded_call(d);
    if (HasFatalFailure())
        return;

    // The default template: recordings/<domain>/<account>/<date>-<time>-o-<caller>.wav.
    std::string const folder = "recordings/localhost/41";
    auto const [found, wav] = finished_wav(d, folder, std::regex("[0-9]{8}-[0-9]{6}-o-41\\.wav"));
    ASSERT_FALSE(found.empty()) << "no recording in " << folder << "\n" << d.output();
    ASSERT_GT(wav.size(), 44u + 8000u) << found;
    EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "the recording was not closed";
    // 16-bit linear samples at 8000 Hz, one channel.
    EXPECT_EQ(uint8_t(wav[20]) | uint8_t(wav[21]) << 8, 1);
    EXPECT_EQ(uint8_t(wav[22]), 1);
    EXPECT_EQ(le32(wav, 24), 8000u);
    std::vector<int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    EXPECT_GT(level_at(samples, 600), 1000) << "the caller's side";
    EXPECT_GT(level_at(samples, 1300), 1000) << "the callee's side";
    EXPECT_LT(level_at(samples, 2900), 300) << "a tone nobody spoke";
    // Recordings are the callers' words: for the daemon's user alone.
    struct stat st {};
    ASSERT_EQ(stat((d.dir() + "/" + folder + "/" + found).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

// A template with the client matter code: the recording starts under the
// placeholder, and the code the phone sends in the call (INFO with
// X-ClientCode) renames it. A code that is no number renames nothing.
TEST(RecordingThroughTheDaemon, ClientMatterCodeFromThePhoneRenamesTheRecording)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["record_location"] = "$r/$o/$a/$c-$n.wav";
    o.rows = test_support::two_extensions({{"password", ""}, {"rec_internal", "true"}}, {{"password", ""}});
    ASSERT_TRUE(d.start(o)) << d.error;
    recorded_call(d, [&](sip_peer& caller, sip_text const& ok) {
        int cseq = 2;
        for (char const* code : {"../../evil", "4711"}) {
            std::string info = in_dialog(ok, "INFO", cseq);
            info.insert(info.find("Content-Length"), std::string("X-ClientCode: ") + code + "\r\n");
            caller.send(info);
            EXPECT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " INFO"}})) << caller.error;
            cseq++;
        }
        // The phone's 200 comes before call control has the code: the
        // hang-up waits until the running recording has its new name.
        std::string const renamed = d.dir() + "/recordings/localhost/41/4711-41.wav";
        auto const until = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(renamed) && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 20);
    });
    if (HasFatalFailure())
        return;
    std::string const folder = "recordings/localhost/41";
    auto const [found, wav] = finished_wav(d, folder, std::regex("4711-41\\.wav"));
    std::string listing;
    for (auto const& e : std::filesystem::recursive_directory_iterator(d.dir() + "/recordings"))
        listing += e.path().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0) + "\n";
    ASSERT_FALSE(found.empty()) << "no recording in " << folder << "\n" << listing << d.output();
    EXPECT_GT(wav.size(), 44u + 8000u);
    // Nothing else was written, below the folder or beside it.
    EXPECT_EQ(files_in(d.dir() + "/" + folder).size(), 1u);
    EXPECT_TRUE(files_in(d.dir() + "/recordings/evil").empty());
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/evil-41.wav"));
}

} // namespace
