// Music on hold uploaded through the administrator's page is what a held
// caller hears: two real soft phones (baresip) talk through the exchange, the
// callee holds the call, and the caller's recording must carry the uploaded
// tone, told by its frequency from the phones' own tones.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace test_support;

milliseconds const moh_step(10000);

// The music: apart from the phones' own tones (test_support::caller_hz and
// callee_hz) and from DTMF.
double const music_hz = 553;


TEST(MusicOnHold, UploadedFileIsPlayedToTheHeldCaller)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    daemon_process::options o;
    o.rows = two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    // The administrator replaces the shipped source (row 1, shared by every
    // domain) by an upload: a mono 8 kHz WAV of the music tone.
    std::string const base = d.root() + "/phones";
    fs::create_directories(base);
    ASSERT_TRUE(write_wav(base + "/music.wav", tone(music_hz, 8000), 8000));
    std::string music;
    {
        std::ifstream in(base + "/music.wav", std::ios::binary);
        music.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string const admin = http_session(d.http_port, "admin", initial_admin_password(d), "system");
    ASSERT_EQ(admin.size(), 20u) << admin;
    std::string const boundary = "mohB0undary";
    http_answer const up = http_ask(d.http_port,
        http_post("/reg_moh.htm", admin, "multipart/form-data; boundary=" + boundary,
            multipart_body(boundary,
                {{"moh", "1"}, {"name", "Music"}, {"type", "file"}, {"file", "music.wav"}, {"domain", ""},
                    {"upload", music, "music.wav"}, {"savemoh", "Save"}})));
    ASSERT_NE(up.body.find("id=\"moh_saved\""), std::string::npos) << up.body;
    ASSERT_TRUE(fs::is_regular_file(d.dir() + "/audio_moh/music.wav"));

    auto audio = [&](std::string const& user, double hz) {
        soft_phone_audio a;
        a.source = base + "/tone" + user + ".wav";
        a.record = base + "/heard" + user;
        EXPECT_TRUE(write_wav(a.source, tone(hz, 8000), 8000));
        return a;
    };
    soft_phone_audio const a41 = audio("41", caller_hz), a42 = audio("42", callee_hz);
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_udp_port, a41));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port, a42));
    ASSERT_NE(caller.wait_for("registered successfully", moh_step), std::string::npos) << caller.output();
    ASSERT_NE(callee.wait_for("registered successfully", moh_step), std::string::npos) << callee.output();

    caller.command("/dial sip:42@localhost");
    ASSERT_NE(caller.wait_for("Call established", moh_step), std::string::npos) << caller.output() << d.output();
    ASSERT_NE(callee.wait_for("Call established", moh_step), std::string::npos) << callee.output();
    std::string report;
    // First the callee's own voice, then, held, the music.
    ASSERT_TRUE(hears_tone(a41.record, callee_hz, moh_step, report)) << report;
    callee.command("/hold");
    EXPECT_TRUE(hears_tone(a41.record, music_hz, moh_step, report)) << report << "\n42:\n" << callee.output();

    size_t const mark = callee.output().size();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", moh_step, mark), std::string::npos) << callee.output();
}

} // namespace
