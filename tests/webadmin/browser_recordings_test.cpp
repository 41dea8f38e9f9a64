// An extension's recordings from the pages to a caller: the domain's
// administrator uploads a personal greeting on the extension's form and a
// caller of the mailbox hears it; in headless Chromium the user then finds
// it on his mailbox page, plays it, uploads his recorded name and deletes
// the greeting with its button, and the next caller hears the mailbox
// announced by the name instead.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/prompt_heard.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/soft_phone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

constexpr double greeting_hz = 800;

std::string tone_wav(std::string const& path, double hz)
{
    std::vector<int16_t> tone(2 * 8000);
    for (size_t s = 0; s < tone.size(); s++)
        tone[s] = int16_t(10000 * std::sin(2 * M_PI * hz * double(s) / 8000));
    EXPECT_TRUE(write_wav(path, tone, 8000)) << path;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 41 calls 42, whom no phone answers: its mailbox takes the call. True once
// the condition holds on what 41 hears.
bool caller_hears(daemon_process& d, std::function<bool(scripted_phone&)> const& heard, std::string& why)
{
    scripted_phone p;
    if (!p.open("41", 0, d.sip_udp_port) || !p.call("42")) {
        why = p.sip.error + "\n" + d.output();
        return false;
    }
    bool const ok = talk({&p}, 12000ms, [&] { return heard(p); });
    p.hang_up();
    why = "heard " + std::to_string(p.heard.size()) + " samples, " + std::to_string(p.gaps) + " gaps";
    return ok;
}

} // namespace

TEST(BrowserRecordings, AGreetingUploadedIsHeardPlayedAndDeleted)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");

    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["allow_empty_passwords"] = "true";
    o.rows = numbered_extensions({
        {{"password", ""}, {"admin", "true"}, {"web_pass", "web-41"}},
        {{"password", ""}, {"web_pass", "web-42"}, {"mb_pin", "1234"}, {"name_use", "false"}},
    });
    ASSERT_TRUE(d.prepare()) << d.error;
    for (char const* folder : {"audio_en", "audio_moh"})
        std::filesystem::copy(
            prompts_dir() + "/" + folder, d.dir() + "/" + folder, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(d.start(o)) << d.error;

    // The extension's form, as the domain's administrator sends it.
    std::string const admin = http_session(d.http_port, "41", "web-41", "domain");
    ASSERT_EQ(admin.size(), 20u) << admin;
    std::string const greeting = tone_wav(d.dir() + "/greeting-upload.wav", greeting_hz);
    std::string const boundary = "r3cordings";
    http_answer const up = http_ask(d.http_port,
        http_post("/dom_ext.htm", admin, "multipart/form-data; boundary=" + boundary,
            multipart_body(boundary,
                {{"id", "2"}, {"form_token", form_token_book::get(admin)}, {"editfiles", "Upload"},
                    {"personal1", greeting, "greeting.wav"}})),
        15s, false, "127.0.0.2");
    EXPECT_TRUE(has(up.body, "id=\"form_message\">Saved.</p>")) << up.status << up.body;
    EXPECT_TRUE(has(up.body, "id=\"delete_personal1\"")) << "the form lists the greeting:\n" << up.body;

    std::string why;
    EXPECT_TRUE(caller_hears(d, [](scripted_phone& p) { return p.heard.size() >= 1600 && p.recent(greeting_hz, 200) > 2500; }, why))
        << "the caller did not hear the greeting: " << why;

    std::string const name_wav = d.dir() + "/name-upload.wav";
    tone_wav(name_wav, 500);
    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_recordings.py";
    child_result const walk =
        run_child("/usr/bin/python3", {script, base, "42", "web-42", "personal1", name_wav}, d.dir(), 160s, true);
    ASSERT_TRUE(walk.error.empty()) << walk.error;
    EXPECT_EQ(walk.exit_code, 0) << walk.out << walk.err << "\n" << d.output();
    for (char const* line : {"step: opened\nrecording: name absent\nrecording: personal1 present\nrecording: personal2 absent",
             "played: 200 audio/wav", "answer: Saved.\nstep: uploaded\nrecording: name present\nrecording: personal1 present",
             "answer: Deleted.\nstep: deleted\nrecording: name present\nrecording: personal1 absent"})
        EXPECT_TRUE(has(walk.out, line)) << line << "\n" << walk.out;

    // The greeting gone, the mailbox is announced by the name just given.
    prompt_heard announced("mb_this_is_the_mailbox_of.wav");
    ASSERT_FALSE(announced.pattern.empty());
    EXPECT_TRUE(caller_hears(d, [&](scripted_phone& p) { return announced.in(p.heard); }, why)) << why;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const row = d.read_file("extensions/2.xml");
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/recordings/personal2-1.wav"));
    EXPECT_TRUE(std::filesystem::exists(d.dir() + "/recordings/name2.wav"));
    EXPECT_FALSE(has(row, "personal2-1.wav")) << row;
    EXPECT_TRUE(has(row, "<name_use>true</name_use>")) << row;
}
