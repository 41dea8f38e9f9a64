// Two real soft phones (baresip) talk through the exchange: each plays a tone
// of its own from a file as its microphone and records what it hears, and
// each tone must arrive at the other phone, told by its frequency. Where the
// phones are held to different codecs the exchange has to offer each its
// own, and transcode between them.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Two phones in a call through the running exchange, each playing its tone
// and recording what it hears, with the settings and rows a case adds.
struct media_call {
    daemon_process d;
    soft_phone caller, callee;
    soft_phone_audio a41, a42;
    std::string failure;

    bool up(daemon_process::options o, std::function<void(std::string const& dir)> const& before = {})
    {
        if (!d.prepare()) {
            failure = "no directory: " + d.error;
            return false;
        }
        if (before)
            before(d.dir());
        if (!d.start(o)) {
            failure = "no daemon: " + d.error;
            return false;
        }
        std::string const base = d.root() + "/phones";
        fs::create_directories(base);
        auto audio = [&](std::string const& user, double hz) {
            soft_phone_audio a;
            a.source = base + "/tone" + user + ".wav";
            a.record = base + "/heard" + user;
            a.codecs = "PCMU";
            test_support::write_wav(a.source, tone(hz, 8000), 8000);
            return a;
        };
        a41 = audio("41", caller_hz);
        a42 = audio("42", callee_hz);
        if (!caller.start(base + "/41", "41", "pw41-secret", d.sip_udp_port, a41)
            || !callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port, a42)) {
            failure = "no phones";
            return false;
        }
        if (caller.wait_for("registered successfully", step) == std::string::npos
            || callee.wait_for("registered successfully", step) == std::string::npos) {
            failure = "not registered:\n" + caller.output() + "\n" + callee.output();
            return false;
        }
        caller.command("/dial sip:42@localhost");
        if (caller.wait_for("Call established", step) == std::string::npos
            || callee.wait_for("Call established", step) == std::string::npos) {
            failure = "no call:\n41:\n" + caller.output() + "\n42:\n" + callee.output() + "\ndaemon:\n" + d.output();
            return false;
        }
        return true;
    }
};

// The exchange plays music on hold to the caller when the callee holds the
// call: the file of the installation's default source (audio_moh/moh.wav,
// here a tone of its own) reaches the caller's phone, told by frequency,
// and the callee's tone no longer does.
TEST(SoftPhoneMedia, HeldCallerHearsTheMusicOnHold)
{
    REQUIRE_TOOL(test_support::baresip);
    double const music_hz = 1100;
    media_call t;
    daemon_process::options o;
    o.rows = test_support::two_extensions();
    bool const up = t.up(o, [&](std::string const& dir) {
        fs::create_directories(dir + "/audio_moh");
        test_support::write_wav(dir + "/audio_moh/moh.wav", tone(music_hz, 8000), 8000);
    });
    ASSERT_TRUE(up) << t.failure;
    std::string report;
    ASSERT_TRUE(hears_tone(t.a41.record, callee_hz, step, report)) << report;
    t.callee.command("/hold");
    EXPECT_TRUE(hears_tone(t.a41.record, music_hz, step, report)) << report << "\n41:\n"
                                                                  << t.caller.output() << "\n42:\n"
                                                                  << t.callee.output();
    size_t const mark = t.callee.output().size();
    t.caller.command("/hangup");
    EXPECT_NE(t.callee.wait_for("session closed", step, mark), std::string::npos) << t.callee.output();
}

// Whether a 20 ms block carries both tones: loud, and each tone holding a
// fifth of its energy at least (a sum of two equal tones gives each half).
bool block_has_both(int16_t const* x, int n, double hz1, double hz2, int rate)
{
    double energy = 0;
    for (int i = 0; i < n; i++)
        energy += double(x[i]) * x[i];
    if (energy < double(n) * 1e6)
        return false;
    std::vector<int32_t> in(x, x + n);
    for (double hz : {hz1, hz2}) {
        int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * hz / rate) * 32768))};
        int32_t power[1];
        goertzel_powers<1>(in.data(), n, c, power);
        if (2 * double(power[0]) * 2147483648.0 / (double(n) * energy) < 0.2)
            return false;
    }
    return true;
}

// Waits until the file exists with the sizes of a finished recording in its
// header (data size at 40 non-zero); false at the deadline.
bool finished_recording(std::string const& dir, std::string const& name, milliseconds timeout)
{
    int const in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        return false;
    fs::create_directories(dir);
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    auto const end = steady_clock::now() + timeout;
    bool done = false;
    for (;;) {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        char h[44];
        if (f.read(h, 44) && (h[40] | h[41] | h[42] | h[43]) != 0) {
            done = true;
            break;
        }
        auto const left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p {in, POLLIN, 0};
        if (poll(&p, 1, int(left)) > 0) {
            char events[4096];
            while (read(in, events, sizeof events) > 0) { }
        }
    }
    close(in);
    return done;
}

// An extension whose internal calls are recorded: the exchange writes one
// WAV file of the call that carries both phones' tones (the sum of both
// directions), told by frequency, with a header whose sizes match the file.
TEST(SoftPhoneMedia, ACallIsRecordedInBothDirections)
{
    REQUIRE_TOOL(test_support::baresip);
    media_call t;
    daemon_process::options o;
    o.rows = test_support::two_extensions({{"password", "pw41-secret"}, {"rec_internal", "true"}},
        {{"password", "pw42-secret"}});
    o.settings["record_location"] = "$r/call-$i.wav";
    o.settings["record_compress"] = "false";
    ASSERT_TRUE(t.up(o)) << t.failure;
    std::string report;
    // Both directions flow before the call ends.
    ASSERT_TRUE(hears_tone(t.a41.record, callee_hz, step, report)) << report;
    ASSERT_TRUE(hears_tone(t.a42.record, caller_hz, step, report)) << report;
    size_t const mark = t.callee.output().size();
    t.caller.command("/hangup");
    EXPECT_NE(t.callee.wait_for("session closed", step, mark), std::string::npos) << t.callee.output();

    std::string const dir = t.d.dir() + "/recordings";
    ASSERT_TRUE(finished_recording(dir, "call-o.wav", milliseconds(30000))) << t.d.output();
    std::string const path = dir + "/call-o.wav";
    wav_samples const w = test_support::read_wav(path);
    ASSERT_EQ(w.rate, 8000);
    EXPECT_EQ(fs::file_size(path), 44 + 2 * w.samples.size());
    std::ifstream f(path, std::ios::binary);
    char h[44];
    ASSERT_TRUE(f.read(h, 44));
    auto u32 = [&](int at) {
        return uint32_t(uint8_t(h[at])) | uint32_t(uint8_t(h[at + 1])) << 8 | uint32_t(uint8_t(h[at + 2])) << 16
            | uint32_t(uint8_t(h[at + 3])) << 24;
    };
    EXPECT_EQ(u32(40), 2 * w.samples.size());
    EXPECT_EQ(u32(4), 36 + 2 * w.samples.size());
    int both = 0;
    for (size_t at = 0; at + 160 <= w.samples.size(); at += 160)
        both += block_has_both(w.samples.data() + at, 160, caller_hz, callee_hz, 8000);
    // Each phone heard the other for 1.2 s before the hang-up, but the two
    // directions need not have started together on a loaded machine: half
    // a second of both is plenty, a lost direction gives none.
    EXPECT_GE(both, 25) << "blocks with both tones, of " << w.samples.size() / 160;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// u-law byte to linear.
int16_t ulaw(uint8_t u)
{
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// Watches the loopback's UDP datagrams to and from the phones' RTP ports
// (a packet socket: needs the raw-network capability) and counts those
// whose 160-byte payload, read as PCMU, is one of the two tones.
struct media_capture {
    int fd = -1;
    int packets = 0, clear_tone = 0;
    bool open()
    {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd < 0)
            return false;
        sockaddr_ll a {};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_IP);
        a.sll_ifindex = int(if_nametoindex("lo"));
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~media_capture()
    {
        if (fd >= 0)
            close(fd);
    }
    // Only the packets to or from the exchange's ports of this call: the
    // soft phones of tests running beside this one share the phones' range.
    void run(milliseconds how_long, int enough, std::vector<int> const& exchange_ports)
    {
        auto const end = steady_clock::now() + how_long;
        int32_t const c1[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * caller_hz / 8000) * 32768))};
        int32_t const c2[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * callee_hz / 8000) * 32768))};
        while (packets < enough) {
            auto const left = duration_cast<milliseconds>(end - steady_clock::now()).count();
            if (left <= 0)
                return;
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            unsigned char buf[2048];
            ssize_t const n = recv(fd, buf, sizeof buf, 0);
            if (n < int(sizeof(iphdr) + sizeof(udphdr)))
                continue;
            auto const* ip = reinterpret_cast<iphdr const*>(buf);
            if (ip->protocol != IPPROTO_UDP)
                continue;
            size_t const ihl = size_t(ip->ihl) * 4;
            auto const* udp = reinterpret_cast<udphdr const*>(buf + ihl);
            int const sport = ntohs(udp->source), dport = ntohs(udp->dest);
            auto ours = [&](int port) {
                return std::find(exchange_ports.begin(), exchange_ports.end(), port) != exchange_ports.end();
            };
            if (!ours(sport) && !ours(dport))
                continue;
            unsigned char const* rtp = buf + ihl + sizeof(udphdr);
            int const len = int(n) - int(ihl + sizeof(udphdr));
            // RTP version 2, payload type 0, at least 160 bytes of payload.
            if (len < 12 + 160 || (rtp[0] & 0xC0) != 0x80 || (rtp[1] & 0x7F) != 0)
                continue;
            packets++;
            std::vector<int16_t> x(160);
            for (int i = 0; i < 160; i++)
                x[size_t(i)] = ulaw(rtp[12 + i]);
            if (test_support::block_is_tone(x.data(), 160, c1) || test_support::block_is_tone(x.data(), 160, c2))
                clear_tone++;
        }
    }
};

// A daemon with extensions 41 and 42 for phones of which some require SRTP
// (baresip's srtp module, SIP over TLS).
class SoftPhoneSrtp : public ::testing::Test {
protected:
    daemon_process d;
    std::string base;

    void SetUp() override
    {
        REQUIRE_TOOL(test_support::baresip);
        if (access("/usr/lib/baresip/modules/srtp.so", R_OK) != 0)
            GTEST_FAIL() << "baresip has no srtp module: install the Debian package baresip-core (make test installs it)";
        daemon_process::options o;
        o.rows = test_support::two_extensions();
        ASSERT_TRUE(d.start(o)) << d.error;
        base = d.root() + "/phones";
        fs::create_directories(base);
    }
    // The user's phone playing the tone, PCMU only, with SRTP required or
    // without keys.
    soft_phone_audio audio(std::string const& user, double hz, bool srtp)
    {
        soft_phone_audio a;
        a.source = base + "/tone" + user + ".wav";
        a.record = base + "/heard" + user;
        a.codecs = "PCMU";
        a.srtp = srtp;
        EXPECT_TRUE(test_support::write_wav(a.source, tone(hz, 8000), 8000));
        return a;
    }
};

// Both phones register over TLS and require SRTP: the exchange takes their
// SDES keys, protects what it relays, and each still hears the other's
// tone; on the wire no packet carries the tone as plain PCMU.
TEST_F(SoftPhoneSrtp, ToneArrivesEncryptedOverTls)
{
    soft_phone_audio const a41 = audio("41", caller_hz, true), a42 = audio("42", callee_hz, true);
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_tls_port, a41));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_tls_port, a42));
    ASSERT_NE(caller.wait_for("registered successfully", step), std::string::npos) << caller.output();
    ASSERT_NE(callee.wait_for("registered successfully", step), std::string::npos) << callee.output();

    media_capture capture;
    bool const capturing = capture.open();

    caller.command("/dial sip:42@localhost");
    ASSERT_NE(caller.wait_for("Call established", step), std::string::npos) << "41:\n"
                                                                            << caller.output() << "\n42:\n"
                                                                            << callee.output() << "\ndaemon:\n"
                                                                            << d.output();
    ASSERT_NE(callee.wait_for("Call established", step), std::string::npos) << callee.output();

    // The phones refuse plain media (srtp-mand): the tones arrive only when
    // the exchange's SRTP is right both ways.
    std::string report;
    EXPECT_TRUE(hears_tone(a42.record, caller_hz, step, report)) << report << "\n42:\n" << callee.output();
    EXPECT_TRUE(hears_tone(a41.record, callee_hz, step, report)) << report << "\n41:\n" << caller.output();

    if (capturing) {
        std::vector<int> const ports = {rtp_source_port(caller), rtp_source_port(callee)};
        ASSERT_GT(ports[0], 0) << caller.output();
        ASSERT_GT(ports[1], 0) << callee.output();
        capture.run(step, 100, ports);
        EXPECT_GE(capture.packets, 100);
        EXPECT_EQ(capture.clear_tone, 0) << "of " << capture.packets << " packets";
    } else
        ADD_FAILURE() << "no packet socket on lo (the test needs CAP_NET_RAW): the wire was not checked";

    size_t const mark = callee.output().size();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

// A phone that requires SRTP (over TLS) calls a plain phone (over UDP,
// without keys): the plain phone is offered plain RTP it can take, never
// RTP/SAVP without a key, and each hears the other.
TEST_F(SoftPhoneSrtp, SrtpCallerReachesAPlainPhone)
{
    soft_phone_audio const a41 = audio("41", caller_hz, true), a42 = audio("42", callee_hz, false);
    soft_phone caller, callee;
    callee.sip_trace = true;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_tls_port, a41));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port, a42));
    ASSERT_NE(caller.wait_for("registered successfully", step), std::string::npos) << caller.output();
    ASSERT_NE(callee.wait_for("registered successfully", step), std::string::npos) << callee.output();

    caller.command("/dial sip:42@localhost");
    ASSERT_NE(callee.wait_for("Call established", step), std::string::npos) << "42:\n"
                                                                            << callee.output() << "\n41:\n"
                                                                            << caller.output() << "\ndaemon:\n"
                                                                            << d.output();
    ASSERT_NE(caller.wait_for("Call established", step), std::string::npos) << caller.output();

    // The offer the plain phone received.
    std::string const& trace = callee.output();
    size_t const invite = trace.find("INVITE sip:42");
    ASSERT_NE(invite, std::string::npos) << trace;
    size_t const m = trace.find("m=audio ", invite);
    ASSERT_NE(m, std::string::npos) << trace.substr(invite);
    std::string const media = trace.substr(m, trace.find_first_of("\r\n", m) - m);
    EXPECT_NE(media.find(" RTP/AVP "), std::string::npos) << media;
    EXPECT_EQ(trace.find("a=crypto", invite), std::string::npos) << trace.substr(invite);

    std::string report;
    EXPECT_TRUE(hears_tone(a42.record, caller_hz, step, report)) << report << "\n42:\n" << callee.output();
    EXPECT_TRUE(hears_tone(a41.record, callee_hz, step, report)) << report << "\n41:\n" << caller.output();

    size_t const mark = callee.output().size();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

} // namespace
