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
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/goertzel.h"
#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"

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

// Caller 41 sends 797 Hz, callee 42 sends 1403 Hz: no DTMF or call-progress
// frequency, and apart enough to tell one from the other. Neither is back in
// phase after a whole number of samples from 40 to 120: a tone that is (800 Hz
// after 40) is predicted by GSM's long-term filter with a gain of one, so a
// decoder that missed the stream's first frames, as one does when the call
// is slow to connect, carries that error for as long as the tone lasts.
double const caller_hz = 797, callee_hz = 1403;

// The tone as a phone's microphone plays it, long enough for every wait.
std::vector<int16_t> tone(double hz, int rate)
{
    std::vector<int16_t> v(size_t(rate) * 30);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    return v;
}

// Whether a 20 ms block is the tone: loud enough, and the tone holds most
// of its energy (|X(f)|^2 of a pure tone over n samples is n/2 times its
// energy).
bool block_is_tone(int16_t const* x, int n, int32_t const (&c)[1])
{
    std::vector<int32_t> in(x, x + n);
    int32_t power[1];
    goertzel_powers<1>(in.data(), n, c, power);
    double energy = 0;
    for (int i = 0; i < n; i++)
        energy += double(x[i]) * x[i];
    // Below an RMS of 1000 (the tone is sent at 5657) it is no tone.
    if (energy < double(n) * 1e6)
        return false;
    // goertzel_powers gives |X(f)|^2 / 2^31.
    return 2 * double(power[0]) * 2147483648.0 / (double(n) * energy) > 0.7;
}

// How well a recording carries the tone: the most blocks of the tone within
// any 60 blocks (1.2 s) running.
struct tone_measure {
    int blocks = 0;
    int best = 0;
};

tone_measure measure(wav_samples const& w, double hz)
{
    tone_measure m;
    if (w.rate <= 0)
        return m;
    int const n = w.rate / 50;
    int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * hz / w.rate) * 32768))};
    std::vector<bool> good;
    for (size_t at = 0; at + size_t(n) <= w.samples.size(); at += size_t(n))
        good.push_back(block_is_tone(w.samples.data() + at, n, c));
    m.blocks = int(good.size());
    int window = 0;
    for (size_t i = 0; i < good.size(); i++) {
        window += good[i];
        if (i >= 60)
            window -= good[i - 60];
        m.best = std::max(m.best, window);
    }
    return m;
}

// The strongest frequency from 200 to 3500 Hz of the last 200 ms heard, for
// the message of a failure.
int loudest_hz(wav_samples const& w)
{
    if (w.rate <= 0 || w.samples.size() < size_t(w.rate))
        return 0;
    std::vector<int32_t> x(w.samples.end() - w.rate / 5, w.samples.end());
    int best = 0;
    int32_t most = -1;
    for (int f = 200; f <= 3500; f += 10) {
        int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * f / w.rate) * 32768))};
        int32_t p[1];
        goertzel_powers<1>(x.data(), int(x.size()), c, p);
        if (p[0] > most) {
            most = p[0];
            best = f;
        }
    }
    return best;
}

// The recording of what the phone heard, in its record directory.
std::string heard_file(std::string const& dir)
{
    std::error_code e;
    for (auto const& f : fs::directory_iterator(dir, e)) {
        std::string const name = f.path().filename();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
            return f.path();
    }
    return {};
}

// Waits until the phone has heard the tone at `hz` for 42 of 60 blocks
// running (70 % of 1.2 s: a loaded machine leaves gaps that the phone fills
// with silence, while a wrong or missing tone fails nearly every block),
// woken by the recording's growth; false at the deadline, with what was
// heard in `report`.
bool hears_tone(std::string const& dir, double hz, milliseconds timeout, std::string& report)
{
    int const in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY) < 0) {
        report = "no inotify on " + dir;
        if (in >= 0)
            close(in);
        return false;
    }
    auto const end = steady_clock::now() + timeout;
    size_t checked = 0;
    wav_samples w;
    tone_measure m;
    bool found = false;
    for (;;) {
        std::string const file = heard_file(dir);
        if (!file.empty() && fs::file_size(file) >= checked + 8000) {
            w = test_support::read_wav(file);
            checked = 44 + 2 * w.samples.size();
            m = measure(w, hz);
            if (m.best >= 42) {
                found = true;
                break;
            }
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
    report = dir + ": " + std::to_string(w.samples.size()) + " samples at " + std::to_string(w.rate) + " Hz, " +
        std::to_string(m.blocks) + " blocks, at most " + std::to_string(m.best) + " of 60 running of " +
        std::to_string(int(hz)) + " Hz; loudest lately " + std::to_string(loudest_hz(w)) + " Hz";
    return found;
}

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
    void run(milliseconds how_long, int enough)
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
            auto phone = [](int port) {
                return port >= test_support::soft_phone_rtp_low && port <= test_support::soft_phone_rtp_high
                    && port % 2 == 0;
            };
            if (!phone(sport) && !phone(dport))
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
            if (block_is_tone(x.data(), 160, c1) || block_is_tone(x.data(), 160, c2))
                clear_tone++;
        }
    }
};

// Both phones register over TLS and require SRTP: the exchange takes their
// SDES keys, protects what it relays, and each still hears the other's
// tone; on the wire no packet carries the tone as plain PCMU.
TEST(SoftPhoneSrtp, ToneArrivesEncryptedOverTls)
{
    REQUIRE_TOOL(test_support::baresip);
    if (access("/usr/lib/baresip/modules/srtp.so", R_OK) != 0)
        GTEST_FAIL() << "baresip has no srtp module: install the Debian package baresip-core (make test installs it)";
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    fs::create_directories(base);
    auto audio = [&](std::string const& user, double hz) {
        soft_phone_audio a;
        a.source = base + "/tone" + user + ".wav";
        a.record = base + "/heard" + user;
        a.codecs = "PCMU";
        a.srtp = true;
        EXPECT_TRUE(test_support::write_wav(a.source, tone(hz, 8000), 8000));
        return a;
    };
    soft_phone_audio const a41 = audio("41", caller_hz), a42 = audio("42", callee_hz);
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
        capture.run(step, 100);
        EXPECT_GE(capture.packets, 100);
        EXPECT_EQ(capture.clear_tone, 0) << "of " << capture.packets << " packets";
    } else
        ADD_FAILURE() << "no packet socket on lo (the test needs CAP_NET_RAW): the wire was not checked";

    size_t const mark = callee.output().size();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

} // namespace
