// Prompts, recordings, music on hold, conferences and paging on real legs,
// driven by the bus messages of the call-control half. The phones are UDP
// sockets on loopback that send tones and measure by frequency what the
// legs send them. The audio thread's work is done by audio_serve_requests
// where the thread would do it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "media/audiofile.h"
#include "media/sconf.h"
#include "media/moh.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/ports.h"

using namespace leg_test;

namespace {

void deliver(std::string const& element)
{
    std::string const envelope
        = std::string(bus_envelope_start) + bus_body_start + element + bus_body_end + bus_envelope_end;
    handle_ssoap(str(envelope.c_str()));
}

std::vector<std::string> bus_messages()
{
    std::vector<std::string> r;
    str envelope;
    while (ctrl_queue_pop(envelope))
        r.push_back(s(envelope));
    return r;
}

int count_of(std::vector<std::string> const& v, std::string const& needle)
{
    int n = 0;
    for (auto const& m : v)
        if (m.find(needle) != std::string::npos)
            n++;
    return n;
}

std::string le(uint32_t v, int n = 4)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += char((v >> (8 * i)) & 0xFF);
    return r;
}

std::vector<int16_t> sine(double hz, double amplitude, int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000)));
    return v;
}

void put_wav(std::string const& name, std::vector<int16_t> const& v)
{
    std::string data;
    for (int16_t x : v)
        data += le(uint16_t(x), 2);
    std::string body = "WAVEfmt " + le(16) + le(1, 2) + le(1, 2) + le(8000) + le(16000) + le(2, 2) + le(16, 2) + "data"
        + le(uint32_t(data.size())) + data;
    std::ofstream(name, std::ios::binary) << "RIFF" + le(uint32_t(body.size())) + body;
}

double level_at(std::vector<int16_t> const& v, double hz, size_t from = 0, size_t to = 0)
{
    if (to == 0 || to > v.size())
        to = v.size();
    if (from >= to)
        return 0;
    double re = 0, im = 0;
    for (size_t i = from; i < to; i++) {
        re += v[i] * std::cos(2 * M_PI * hz * double(i) / 8000);
        im += v[i] * std::sin(2 * M_PI * hz * double(i) / 8000);
    }
    return 2 * std::sqrt(re * re + im * im) / double(to - from);
}

// A phone: a UDP socket on loopback that receives a leg's RTP (u-law) and
// sends its own tone to the leg.
struct phone {
    int fd = -1;
    int port = 0;
    double hz = 0;
    int sent = 0;
    std::vector<int16_t> heard;

    explicit phone(double tone = 0)
        : hz(tone)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~phone() { ::close(fd); }

    // Takes every packet that waits; the leg sent them before this call.
    void drain()
    {
        unsigned char b[2048];
        for (;;) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return;
            ssize_t const n = ::recv(fd, b, sizeof b, 0);
            if (n <= 12)
                continue;
            for (ssize_t i = 12; i < n; i++)
                heard.push_back(ulaw2linear[b[i]]);
        }
    }

    // 20 ms of the tone into the leg's receive path.
    void speak(call_port& leg)
    {
        std::vector<int16_t> const t = sine(hz, 6000, (sent + 1) * 160);
        std::vector<unsigned char> p(12 + 160);
        p[0] = 0x80;
        p[1] = 0;
        p[2] = uint8_t(sent >> 8);
        p[3] = uint8_t(sent);
        unsigned const ts = unsigned(sent) * 160;
        p[4] = uint8_t(ts >> 24);
        p[5] = uint8_t(ts >> 16);
        p[6] = uint8_t(ts >> 8);
        p[7] = uint8_t(ts);
        p[11] = uint8_t(port);
        for (int i = 0; i < 160; i++)
            p[size_t(12 + i)] = linear2ulaw[size_t((t[size_t(sent * 160 + i)] >> 2) + 8192)];
        media_address from;
        from.adr[0] = 127;
        from.adr[3] = 1;
        from.length = 4;
        from.port = port;
        leg.on_rtp(p.data(), int(p.size()), from, rtimestamp::now_precise(), 0);
        sent++;
    }
};

class files_leg : public ::testing::Test {
protected:
    std::string dir, old;
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        old = cwd;
        char t[] = "/tmp/tolmund-files-leg-XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        dir = t;
        ASSERT_EQ(chdir(t), 0);
        reset_table();
        drain_bus();
        audio_serve_requests();
    }
    void TearDown() override
    {
        reset_table();
        confmixs.clear();
        audio_serve_requests();
        drain_bus();
        EXPECT_EQ(chdir(old.c_str()), 0);
        std::string const cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // A leg that sends u-law in 20 ms packets to the phone.
    int leg(char const* id, phone& p)
    {
        int const n = allocate_call_port(str(id), str("tag"));
        EXPECT_GE(n, 0);
        call_port& c = call_ports[n];
        EXPECT_TRUE(c.init(str(id)));
        c.payload_map.add(0, codec_ulaw);
        c.send_codec = codec_ulaw;
        c.ptime = 20;
        c.set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), p.port));
        return n;
    }
};

TEST_F(files_leg, a_prompt_list_plays_back_to_back_and_ends_in_one_dialog_eof)
{
    put_wav("a.wav", sine(500, 8000, 1600));
    put_wav("b.wav", sine(1200, 8000, 1600));
    phone p;
    int const n = leg("prompt-1", p);
    deliver("<sns:SetPlayfile><CallID>" + std::to_string(n)
        + "</CallID><PlayLoop>false</PlayLoop><Cache>false</Cache><PlayFile>a.wav space1 b.wav</PlayFile>"
          "<PlayAlert>TRUE</PlayAlert></sns:SetPlayfile>");
    audio_serve_requests();
    std::vector<std::string> messages;
    // 200 ms + 100 ms + 200 ms, then one packet beyond.
    for (int i = 0; i < 30; i++) {
        call_ports[n].send_rtp();
        audio_serve_requests(); // the next file is loaded as the thread would
        for (auto const& m : bus_messages())
            messages.push_back(m);
    }
    p.drain();
    ASSERT_GE(p.heard.size(), 4000u);
    // The first frame waits for the first read (no media yet, under 200).
    EXPECT_GT(level_at(p.heard, 500, 160, 1600), 6000);
    EXPECT_LT(level_at(p.heard, 500, 1800, 2400), 200) << "the pause is silent";
    EXPECT_GT(level_at(p.heard, 1200, 2560, 4000), 6000);
    EXPECT_EQ(count_of(messages, "DialogEOF"), 1);
    EXPECT_EQ(count_of(messages, "a.wav space1 b.wav"), 1);
    EXPECT_TRUE(call_ports[n].play_file.empty());
}

TEST_F(files_leg, a_first_file_that_cannot_be_opened_reports_the_end_at_once)
{
    phone p;
    int const n = leg("prompt-2", p);
    deliver("<sns:SetPlayfile><CallID>" + std::to_string(n)
        + "</CallID><PlayFile> </PlayFile><PlayAlert>true</PlayAlert></sns:SetPlayfile>");
    deliver("<sns:SetPlayfile><CallID>" + std::to_string(n)
        + "</CallID><PlayFile>missing.wav</PlayFile><PlayAlert>true</PlayAlert></sns:SetPlayfile>");
    audio_serve_requests();
    std::vector<std::string> messages;
    for (int i = 0; i < 5; i++) {
        call_ports[n].send_rtp();
        for (auto const& m : bus_messages())
            messages.push_back(m);
    }
    EXPECT_EQ(count_of(messages, "DialogEOF"), 1);
}

TEST_F(files_leg, a_call_is_recorded_in_both_directions)
{
    phone pa(600), pb(1300);
    int const a = leg("rec-a", pa);
    int const b = leg("rec-b", pb);
    deliver("<sns:ConnectCalls><CallID>" + std::to_string(a) + "</CallID><CallID>" + std::to_string(b)
        + "</CallID></sns:ConnectCalls>");
    deliver("<sns:SetRecording><CallID>" + std::to_string(a)
        + "</CallID><ID>tape</ID><RecordCompress>false</RecordCompress><RecordFile>recordings/call.wav</RecordFile>"
          "<Append>false</Append></sns:SetRecording>");
    ASSERT_EQ(call_ports[a].recordings.count(str("tape")), 1u);
    call_ports[a].pt_mode = call_ports[b].pt_mode = 0;
    for (int i = 0; i < 50; i++) {
        pa.speak(call_ports[a]);
        pb.speak(call_ports[b]);
        call_ports[a].send_rtp();
        call_ports[b].send_rtp();
    }
    deliver("<sns:SetRecording><CallID>" + std::to_string(a)
        + "</CallID><ID>tape</ID><RecordFile></RecordFile></sns:SetRecording>");
    audio_serve_requests();
    std::vector<std::string> const messages = bus_messages();
    EXPECT_EQ(count_of(messages, "<File>recordings/call.wav</File><Status>ok</Status>"), 1);
    std::ifstream f("recordings/call.wav", std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GT(text.size(), 44u + 8000);
    std::vector<int16_t> samples((text.size() - 44) / 2);
    std::memcpy(samples.data(), text.data() + 44, samples.size() * 2);
    EXPECT_GT(level_at(samples, 600, 1600), 3000) << "the caller's side";
    EXPECT_GT(level_at(samples, 1300, 1600), 3000) << "the callee's side";
}

TEST_F(files_leg, recordings_stay_below_the_working_directory)
{
    phone p;
    int const n = leg("rec-c", p);
    for (std::string const name : {"../escape.wav", "/etc/tolmund.wav", "a/../../b.wav", "sip:rec@198.51.100.1"}) {
        SCOPED_TRACE(name);
        deliver("<sns:SetRecording><CallID>" + std::to_string(n) + "</CallID><ID>x</ID><RecordFile>" + name
            + "</RecordFile></sns:SetRecording>");
        EXPECT_TRUE(call_ports[n].recordings.empty());
    }
    deliver("<sns:SetRecording><CallID>" + std::to_string(n)
        + "</CallID><ID>x</ID><RecordFile>ok.wav</RecordFile></sns:SetRecording>");
    ASSERT_EQ(call_ports[n].recordings.size(), 1u);
    deliver("<sns:ChangeRecordFilename><CallID>" + std::to_string(n)
        + "</CallID><ID>x</ID><RecordFile>../moved.wav</RecordFile></sns:ChangeRecordFilename>");
    deliver("<sns:SetRecording><CallID>" + std::to_string(n)
        + "</CallID><ID>x</ID><RecordFile></RecordFile></sns:SetRecording>");
    audio_serve_requests();
    EXPECT_TRUE(std::ifstream("ok.wav").good());
    EXPECT_FALSE(std::ifstream("../moved.wav").good());
}

// A "sip:" RecordFile calls the recorder when, and only when, the
// administrator named it: the new leg sends an INVITE there with the
// recorded call's parties, hears the recorded leg, and is hung up by the
// empty RecordFile of its key.
TEST_F(files_leg, a_recorder_call_goes_only_to_a_configured_address_and_hears_the_leg)
{
    ctrl_write_setting(ctrl_settings::recorder_addresses, str("sip:rec@127.0.0.1:5099 sips:other@example.org"));
    phone caller(650), recorder;
    int const a = leg("rec-sip-a", caller);
    call_ports[a].incoming = true;
    call_ports[a].from = from_to_spec(str("\"Alice\" <sip:41@pbx>;tag=x"));
    call_ports[a].to = from_to_spec(str("<sip:42@pbx>"));
    struct refused_case {
        char const* uri;
    };
    for (refused_case const r : {refused_case {"sip:rec@127.0.0.2:5099"}, refused_case {"sip:rec@127.0.0.1"},
             refused_case {"sip:other@127.0.0.1:5099"}, refused_case {"sips:rec@127.0.0.1:5099"}}) {
        SCOPED_TRACE(r.uri);
        sent().clear();
        deliver("<sns:SetRecording><CallID>" + std::to_string(a) + "</CallID><ID>tape</ID><RecordFile>"
            + r.uri + "</RecordFile></sns:SetRecording>");
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(call_ports[a].listeners.empty());
    }
    sent().clear();
    deliver("<sns:SetRecording><CallID>" + std::to_string(a)
        + "</CallID><ID>tape</ID><RecordFile>sip:rec@127.0.0.1:5099</RecordFile></sns:SetRecording>");
    ASSERT_EQ(call_ports[a].listeners.size(), 1u);
    int const r = *call_ports[a].listeners.begin();
    ASSERT_FALSE(sent().empty());
    sip_message const& invite = sent()[0];
    EXPECT_EQ(s(invite.method), "INVITE");
    EXPECT_EQ(s(invite.request_uri.get_user()), "rec");
    EXPECT_EQ(s(invite.request_uri.get_port()), "5099");
    EXPECT_EQ(s(invite.from.addr_spec().get_user()), "41") << "the recorded leg's remote party";
    EXPECT_EQ(s(invite.to.addr_spec().get_user()), "42") << "the recorded leg's local party";
    EXPECT_FALSE(invite.from.tag().empty());
    EXPECT_TRUE(invite.to.tag().empty());
    EXPECT_TRUE(call_ports[a].recordings.empty()) << "no file";

    // The recorder's media end hears what the recorded leg receives.
    call_ports[r].payload_map.add(0, codec_ulaw);
    call_ports[r].send_codec = codec_ulaw;
    call_ports[r].ptime = 20;
    call_ports[r].set_sdp_dest(ip_port(str("\x7f\x00\x00\x01", 4), recorder.port));
    call_ports[a].pt_mode = call_ports[r].pt_mode = 0;
    for (int i = 0; i < 30; i++) {
        caller.speak(call_ports[a]);
        call_ports[a].send_rtp();
        call_ports[r].send_rtp();
    }
    recorder.drain();
    ASSERT_GE(recorder.heard.size(), 1600u);
    EXPECT_GT(level_at(recorder.heard, 650, 800), 2000);

    // The empty RecordFile of the key ends the recorder call.
    sent().clear();
    deliver("<sns:SetRecording><CallID>" + std::to_string(a)
        + "</CallID><ID>tape</ID><RecordFile></RecordFile></sns:SetRecording>");
    EXPECT_TRUE(call_ports[a].listeners.empty());
    bool ended = false;
    for (sip_message const& m : sent())
        ended = ended || s(m.method) == "CANCEL" || s(m.method) == "BYE";
    EXPECT_TRUE(ended || call_ports[r].empty()) << "the recorder leg is hung up";
    ctrl_write_setting(ctrl_settings::recorder_addresses, str());
}

TEST_F(files_leg, a_held_caller_hears_the_music_on_hold_file)
{
    ASSERT_EQ(::mkdir("audio_moh", 0700), 0);
    put_wav("audio_moh/music.wav", sine(900, 8000, 8000));
    phone p;
    int const n = leg("held-1", p);
    deliver("<sns:SetMohFile><CallID>" + std::to_string(n)
        + "</CallID><MOHFile>audio_moh/music.wav</MOHFile><MOHVolume>65536</MOHVolume>"
          "<MOHDestination>65536</MOHDestination><MOHDelta>0</MOHDelta></sns:SetMohFile>");
    audio_serve_requests();
    for (int i = 0; i < 25; i++)
        call_ports[n].send_rtp();
    p.drain();
    ASSERT_GE(p.heard.size(), 3200u);
    EXPECT_GT(level_at(p.heard, 900, 800), 6000);
    // An empty source stops the music at once.
    deliver("<sns:SetMohFile><CallID>" + std::to_string(n) + "</CallID><MOHFile></MOHFile></sns:SetMohFile>");
    p.heard.clear();
    for (int i = 0; i < 5; i++)
        call_ports[n].send_rtp();
    p.drain();
    EXPECT_LT(level_at(p.heard, 900), 100);
}

// A music stream on a port of the exchange, sent over IPv4 and over IPv6:
// heard from the configured source, ignored from anyone while the setting
// is empty or names another address.
TEST_F(files_leg, a_held_caller_hears_the_music_stream_from_the_configured_source_only)
{
    struct family_case {
        int family;
        char const* source;
        char const* other;
    };
    for (family_case const fc : {family_case {AF_INET, "127.0.0.1", "::1"}, family_case {AF_INET6, "::1", "127.0.0.1"}}) {
        SCOPED_TRACE(fc.source);
        if (fc.family == AF_INET6 && !test_support::have_ipv6_loopback()) {
            std::printf("no IPv6 loopback: the IPv6 stream is not tried\n");
            continue;
        }
        int const port = test_support::free_port(SOCK_DGRAM);
        ASSERT_GT(port, 0);
        phone p;
        int const n = leg(fc.family == AF_INET ? "held-rtp4" : "held-rtp6", p);
        int const sender = ::socket(fc.family, SOCK_DGRAM, 0);
        sockaddr_storage to {};
        socklen_t to_length = 0;
        if (fc.family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(to);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            to_length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(to);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(uint16_t(port));
            to_length = sizeof a;
        }
        std::vector<int16_t> const tone = sine(1000, 8000, 8000);
        int seq = 0;
        // Packets of 20 ms, taken in by the stream as the RTP thread would.
        auto stream = [&](int packets) {
            moh_rtp& r = moh_rtps.at(port);
            for (int k = 0; k < packets; k++, seq++) {
                unsigned char pkt[12 + 160] = {0x80, 0};
                pkt[3] = uint8_t(seq);
                pkt[11] = 0x42;
                for (int i = 0; i < 160; i++)
                    pkt[12 + i] = linear2ulaw[size_t((tone[size_t((seq * 160 + i) % 8000)] >> 2) + 8192)];
                ASSERT_EQ(::sendto(sender, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), to_length),
                    ssize_t(sizeof pkt));
                pollfd w {r.socket(), POLLIN, 0};
                ASSERT_EQ(::poll(&w, 1, 2000), 1);
                r.receive();
            }
        };
        deliver("<sns:SetMohFile><CallID>" + std::to_string(n) + "</CallID><MOHFile>rtp:" + std::to_string(port)
            + "</MOHFile><MOHVolume>65536</MOHVolume></sns:SetMohFile>");
        ASSERT_EQ(moh_rtps.count(port), 1u);
        ASSERT_GE(moh_rtps.at(port).socket(), 0);
        for (char const* refused : {"", fc.other}) {
            SCOPED_TRACE(std::string("configured: ") + refused);
            ctrl_write_setting(ctrl_settings::moh_rtp_sources, str(refused));
            p.heard.clear();
            stream(4);
            for (int i = 0; i < 10; i++)
                call_ports[n].send_rtp();
            p.drain();
            EXPECT_LT(level_at(p.heard, 1000), 100) << "the stream is taken from an address not configured";
        }

        ctrl_write_setting(ctrl_settings::moh_rtp_sources, str(fc.source));
        p.heard.clear();
        for (int i = 0; i < 20; i++) {
            stream(1);
            call_ports[n].send_rtp();
        }
        p.drain();
        EXPECT_GT(level_at(p.heard, 1000, 1600), 5000);
        ctrl_write_setting(ctrl_settings::moh_rtp_sources, str());
        deliver("<sns:SetMohFile><CallID>" + std::to_string(n) + "</CallID><MOHFile></MOHFile></sns:SetMohFile>");
        ::close(sender);
        reset_table();
    }
}

TEST_F(files_leg, three_phones_in_a_conference_hear_the_others_and_an_announcement)
{
    put_wav("ann.wav", sine(1800, 4000, 8000));
    phone p[3] = {phone(400), phone(700), phone(1100)};
    int n[3];
    for (int i = 0; i < 3; i++) {
        n[i] = leg(("conf-" + std::to_string(i)).c_str(), p[i]);
        call_ports[n[i]].set_conf_dest(5);
    }
    ASSERT_EQ(confmixs.count(5), 1u);
    deliver("<sns:PlayConferenceAnnoucement><Conference>5</Conference><Name>ann.wav</Name>"
            "</sns:PlayConferenceAnnoucement>");
    audio_serve_requests();
    for (int tick = 0; tick < 50; tick++) {
        for (int i = 0; i < 3; i++)
            p[i].speak(call_ports[n[i]]);
        // The mixer's 20 ms tick, as the RTP thread runs it.
        confmixs.at(5).broadcast();
        confmixs.at(5).broadcast();
        for (int i = 0; i < 3; i++)
            call_ports[n[i]].send_rtp();
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        p[i].drain();
        ASSERT_GE(p[i].heard.size(), 6000u);
        for (int o = 0; o < 3; o++)
            if (o == i)
                EXPECT_LT(level_at(p[i].heard, p[o].hz, 800), 300) << "hears itself";
            else
                EXPECT_GT(level_at(p[i].heard, p[o].hz, 800), 3000) << "misses phone " << o;
        EXPECT_GT(level_at(p[i].heard, 1800, 800), 2500) << "misses the announcement";
    }
    // Mute: only moderators are heard.
    deliver("<sns:ConfMute><Conference>5</Conference><Mute>true</Mute></sns:ConfMute>");
    EXPECT_TRUE(confmixs.at(5).muted());
    for (int i = 0; i < 3; i++)
        call_ports[n[i]].set_conf_dest(0);
    EXPECT_EQ(confmixs.count(5), 0u) << "the last leg takes the mixer with it";
}

TEST_F(files_leg, a_multicast_page_reaches_a_listener)
{
    // The listener joins the group; the leg pages it.
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int const port = ntohs(a.sin_port);
    ip_mreq m {};
    m.imr_multiaddr.s_addr = inet_addr("239.255.53.1");
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no multicast on this host";
    }
    put_wav("page.wav", sine(750, 8000, 4000));
    // The send sockets are opened once per process; another test may have
    // closed them.
    if (multicast_ports4.empty()) {
        udp u;
        ASSERT_TRUE(u.set_port(0, str(static_cast<unsigned char>(0), 4), true));
        multicast_ports4.push_back(u);
    }
    // StartDialog in the paging form, then the page to play.
    deliver("<sns:StartDialog><CallID>page-1</CallID><MediaDestination>ip:239.255.53.1:" + std::to_string(port)
        + ":0</MediaDestination><To>sip:all@pbx</To></sns:StartDialog>");
    int const n = lookup_index(str("page-1"));
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    ASSERT_TRUE(c.multicast);
    deliver("<sns:SetPlayfile><CallID>" + std::to_string(n) + "</CallID><PlayFile>page.wav</PlayFile></sns:SetPlayfile>");
    audio_serve_requests();
    for (int i = 0; i < 20; i++)
        c.send_rtp();
    std::vector<int16_t> heard;
    unsigned char b[2048];
    for (;;) {
        pollfd p {fd, POLLIN, 2000};
        if (::poll(&p, 1, heard.size() >= 3000 ? 0 : 2000) <= 0)
            break;
        ssize_t const r = ::recv(fd, b, sizeof b, 0);
        for (ssize_t i = 12; i < r; i++)
            heard.push_back(ulaw2linear[b[i]]);
    }
    ::close(fd);
    ASSERT_GE(heard.size(), 3000u);
    EXPECT_GT(level_at(heard, 750, 320), 6000);
}

} // namespace
