// Two real soft phones (baresip) talk through the exchange: each plays a tone
// of its own from a file as its microphone and records what it hears, and
// each tone must arrive at the other phone, told by its frequency. Where the
// phones are held to different codecs the exchange has to offer each its
// own, and transcode between them.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::daemon_process;
using test_support::soft_phone;
using test_support::soft_phone_audio;
using test_support::wav_samples;

milliseconds const step(10000);

// One phone's codec: the account's list, the module that brings it, and the
// sample rate of its audio.
struct codec_side {
    char const* codecs; // name[/rate/channels]
    char const* module; // nullptr: G.711, always loaded
    int rate;
};

struct audio_case {
    char const* name;
    codec_side caller, callee;
    // Why the installed phone cannot be the peer of this case; nullptr: it can.
    char const* unfit = nullptr;
};

void PrintTo(audio_case const& c, std::ostream* os) { *os << c.caller.codecs << " to " << c.callee.codecs; }

using test_support::callee_hz;
using test_support::caller_hz;
using test_support::hears_tone;
using test_support::tone;

// The port the phone's audio comes from, as the phone tells it; -1 before.
int rtp_source_port(soft_phone& phone)
{
    std::string const said = "receiving from ";
    size_t const at = phone.wait_for(said, step);
    if (at == std::string::npos)
        return -1;
    size_t const eol = phone.wait_for("\n", step, at);
    if (eol == std::string::npos)
        return -1;
    std::string const from = phone.output().substr(at + said.size(), eol - at - said.size());
    size_t const colon = from.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(from.c_str() + colon + 1);
}

class SoftPhoneAudio : public ::testing::TestWithParam<audio_case> { };

TEST_P(SoftPhoneAudio, ToneArrivesBothWays)
{
    REQUIRE_TOOL(test_support::baresip);
    audio_case const& t = GetParam();
    if (t.unfit)
        GTEST_SKIP() << t.unfit;
    for (codec_side const* s : {&t.caller, &t.callee})
        if (s->module && access((std::string("/usr/lib/baresip/modules/") + s->module + ".so").c_str(), R_OK) != 0)
            GTEST_FAIL() << "baresip has no " << s->module
                         << " module: install the Debian package baresip-core (make test installs it)";

    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    fs::create_directories(base);
    auto audio = [&](std::string const& user, codec_side const& s, double hz) {
        soft_phone_audio a;
        a.source = base + "/tone" + user + ".wav";
        a.record = base + "/heard" + user;
        a.codecs = s.codecs;
        if (s.module)
            a.modules.push_back(s.module);
        EXPECT_TRUE(test_support::write_wav(a.source, tone(hz, s.rate), s.rate));
        return a;
    };
    soft_phone_audio const a41 = audio("41", t.caller, caller_hz), a42 = audio("42", t.callee, callee_hz);
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_udp_port, a41));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port, a42));
    ASSERT_NE(caller.wait_for("registered successfully", step), std::string::npos) << caller.output();
    ASSERT_NE(callee.wait_for("registered successfully", step), std::string::npos) << callee.output();

    caller.command("/dial sip:42@localhost");
    ASSERT_NE(caller.wait_for("Call established", step), std::string::npos) << "41:\n"
                                                                            << caller.output() << "\n42:\n"
                                                                            << callee.output() << "\ndaemon:\n"
                                                                            << d.output();
    ASSERT_NE(callee.wait_for("Call established", step), std::string::npos) << callee.output();

    // Each phone sends in its own codec: the exchange offered each the one
    // it knows.
    for (auto [p, s] : {std::pair(&caller, &t.caller), std::pair(&callee, &t.callee)}) {
        std::string const all(s->codecs), codec = all.substr(0, all.find('/'));
        EXPECT_NE(p->wait_for("Set audio encoder: " + codec + " ", step), std::string::npos) << p->output();
    }

    std::string report;
    EXPECT_TRUE(hears_tone(a42.record, caller_hz, step, report)) << report << "\n42:\n" << callee.output();
    EXPECT_TRUE(hears_tone(a41.record, callee_hz, step, report)) << report << "\n41:\n" << caller.output();

    // The audio came through the exchange, not from the other phone.
    for (soft_phone* p : {&caller, &callee}) {
        int const port = rtp_source_port(*p);
        EXPECT_GT(port, 0) << p->output();
        EXPECT_TRUE(port < test_support::soft_phone_rtp_low || port > test_support::soft_phone_rtp_high)
            << "audio from port " << port << ", a phone's\n"
            << p->output();
    }

    size_t const mark = callee.output().size();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

INSTANTIATE_TEST_SUITE_P(CodecPairs, SoftPhoneAudio,
    ::testing::Values(audio_case {"PCMU_PCMU", {"PCMU", nullptr, 8000}, {"PCMU", nullptr, 8000}},
        audio_case {"PCMU_PCMA", {"PCMU", nullptr, 8000}, {"PCMA", nullptr, 8000}},
        audio_case {"PCMU_G722", {"PCMU", nullptr, 8000}, {"G722/16000/1", "g722", 16000}},
        // baresip 1.0 packs G.726 with the first code in the high half of a
        // byte (AAL2) under the name G726-32, whose RTP packing puts it in
        // the low half: a peer that garbles the audio itself.
        audio_case {"PCMU_G726", {"PCMU", nullptr, 8000}, {"G726-32", "g726", 8000},
            "baresip 1.0 packs G726-32 as AAL2 (first code in the high half of a byte), not as RTP does"},
        audio_case {"PCMU_GSM", {"PCMU", nullptr, 8000}, {"GSM", "gsm", 8000}}),
    [](::testing::TestParamInfo<audio_case> const& i) { return std::string(i.param.name); });

} // namespace
