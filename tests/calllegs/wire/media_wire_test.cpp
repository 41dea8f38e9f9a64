// Legs and their media on the wire: phones over UDP with media sockets of
// their own against the SIP-server half of this process (RTP thread
// included), the test playing call control on the real bus queues. How a leg
// that ends itself is freed, what a transferred caller hears, what a
// stranger's datagrams can change, and that SRTP is never claimed. The half
// starts once per process and is reset for each test (wire_support.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "tests/calllegs/wire/wire_support.h"

namespace {

using namespace std::chrono_literals;
using namespace wire_support;
using test_support::bus_answer;
using test_support::bus_peer;
using test_support::sip_peer;
using test_support::sip_text;

std::string sdp_body(int media_port, std::string const& profile = "RTP/AVP", std::string const& extra = "")
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
        + std::to_string(media_port) + " " + profile + " 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra;
}

std::string invite(std::string const& body)
{
    return "INVITE sip:100@{target} SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "From: <sip:200@{adr}>;tag={tag}\r\n"
           "To: <sip:100@{target}>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:200@{host}>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + body;
}

std::string in_dialog(std::string const& method, int cseq, std::string const& to_tag)
{
    return method + " sip:100@{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                    "From: <sip:200@{adr}>;tag={tag}\r\nTo: <sip:100@{target}>;tag="
        + to_tag + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " " + method
        + "\r\nContent-Length: 0\r\n\r\n";
}

std::string tag_of(std::string const& to)
{
    auto const at = to.find(";tag=");
    return at == std::string::npos ? "" : to.substr(at + 5);
}

// The port of the audio line of an SDP body; 0 when none.
int audio_port(std::string const& body)
{
    auto const at = body.find("m=audio ");
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + 8));
}

// G.711 u-law of one sample (the encoder of the standard, bias 0x84).
uint8_t ulaw(int sample)
{
    int sign = 0;
    if (sample < 0) {
        sample = -sample;
        sign = 0x80;
    }
    if (sample > 32635)
        sample = 32635;
    sample += 0x84;
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1)
        exponent--;
    int const mantissa = (sample >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

// 20 ms of a tone of that frequency in u-law.
std::string tone_payload(int frequency)
{
    std::string p;
    for (int i = 0; i < 160; i++)
        p += char(ulaw(int(8000 * std::sin(2 * M_PI * frequency * i / 8000.0))));
    return p;
}

std::string rtp_packet(uint16_t seq, uint32_t ssrc, std::string const& payload)
{
    uint32_t const ts = uint32_t(seq) * 160u;
    std::string p(12, '\0');
    p[0] = char(0x80);
    p[1] = 0;
    p[2] = char(seq >> 8);
    p[3] = char(seq);
    for (int i = 0; i < 4; i++) {
        p[4 + i] = char(ts >> (24 - 8 * i));
        p[8 + i] = char(ssrc >> (24 - 8 * i));
    }
    return p + payload;
}

// A phone with its media socket, called in through both gates and answered.
struct phone {
    sip_peer sip;
    media_socket media;
    std::string slot;
    std::string own_tag;
    int daemon_port = 0; // the leg's RTP port, from its answer
    uint16_t seq = 1000;
    uint32_t ssrc = 0;

    explicit phone(uint32_t s) : ssrc(s) { }
    bool send_rtp(std::string const& payload) { return media.send_to(daemon_port, rtp_packet(seq++, ssrc, payload)); }
};

// The answers of call control: every call is taken and answered.
std::vector<bus_answer> answering()
{
    return {{"GetDialogPolicy", "", "", "SetDialogPolicy", {}},
        {"GetDialogState", "", "", "SetDialogState", {{"StateCode", "200"}, {"StateReason", "Ok"}}}};
}

// Calls in from the phone; `nth` counts the calls of the test so far.
void call_in(phone& p, bus_peer& peer, int port, size_t nth)
{
    ASSERT_TRUE(p.sip.open(sip_peer::udp, AF_INET, port)) << p.sip.error;
    ASSERT_GT(p.media.port, 0);
    ASSERT_TRUE(p.sip.send(invite(sdp_body(p.media.port))));
    auto policy = wait_bus(peer, "GetDialogPolicy", nth);
    ASSERT_EQ(policy.size(), nth);
    p.slot = policy[nth - 1].field("Call-ID");
    // The answers of the table go down while the bus is pumped.
    ASSERT_EQ(wait_bus(peer, "GetDialogState", nth).size(), nth);
    auto ok = p.sip.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(ok) << p.sip.error;
    p.own_tag = tag_of(ok->header("To"));
    p.daemon_port = audio_port(ok->body);
    ASSERT_GT(p.daemon_port, 0) << ok->body;
    ASSERT_TRUE(p.sip.send(in_dialog("ACK", 1, p.own_tag)));
}

// True when a datagram whose RTP payload is `payload` arrives in time;
// anything else that arrives is passed over.
bool hears(media_socket const& at, std::string const& payload, std::chrono::milliseconds timeout)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        std::string const got = at.receive(left);
        if (got.size() >= 12 && got.substr(12) == payload)
            return true;
    }
}

// The phone sends its payload until the listener hears it; false at the
// deadline.
bool reaches(phone& from, media_socket const& at, std::string const& payload)
{
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (!from.send_rtp(payload))
            return false;
        if (hears(at, payload, 40ms))
            return true;
    }
    return false;
}

void wait_slot_free(int slot)
{
    auto const end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        srv_run_mutex.lock();
        bool const free = call_ports[slot].empty();
        srv_run_mutex.unlock();
        if (free || std::chrono::steady_clock::now() > end) {
            EXPECT_TRUE(free) << "slot " << slot << " still in use";
            return;
        }
        poll(nullptr, 0, 5);
    }
}

} // namespace

// A ringing incoming call that reaches max_call_duration is refused 480 by
// the leg; the caller's ACK frees the slot, and call control hears of the
// end (DialogHangup, then DialogEND).
TEST(MediaWire, UnansweredCallEndedByMaxDurationFreesItsSlot)
{
    int const port = start_sip_half(true); // the settings as the half started with them
    ctrl_write_setting(ctrl_settings::max_call_duration, str("1"));
    bus_peer peer({{"GetDialogPolicy", "", "", "SetDialogPolicy", {}},
        {"GetDialogState", "", "", "SetDialogState", {{"StateCode", "180"}, {"StateReason", "Ringing"}}}});
    phone a(1);
    ASSERT_TRUE(a.sip.open(sip_peer::udp, AF_INET, port)) << a.sip.error;
    ASSERT_TRUE(a.sip.send(invite(sdp_body(a.media.port))));
    auto policy = wait_bus(peer, "GetDialogPolicy");
    ASSERT_EQ(policy.size(), 1u);
    std::string const slot = policy[0].field("Call-ID");
    ASSERT_EQ(wait_bus(peer, "GetDialogState").size(), 1u);
    ASSERT_TRUE(a.sip.expect("SIP/2.0 180", {{"CSeq", "1 INVITE"}})) << a.sip.error;

    auto refused = a.sip.expect("SIP/2.0 480", {{"CSeq", "1 INVITE"}}, 5000ms);
    ASSERT_TRUE(refused) << a.sip.error;
    ASSERT_TRUE(a.sip.send(in_dialog("ACK", 1, tag_of(refused->header("To")))));

    auto hangup = wait_bus(peer, "DialogHangup");
    ASSERT_EQ(hangup.size(), 1u);
    EXPECT_EQ(hangup[0].field("Call-ID"), slot);
    auto end = wait_bus(peer, "DialogEND");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].field("Call-ID"), slot);
    wait_slot_free(std::stoi(slot));
    // The ACK was taken: the 480 is not repeated.
    EXPECT_FALSE(a.sip.expect("SIP/2.0 480", {}, 700ms));
}

// Call control connects caller A to B, B hangs up, A is connected to C, C
// hangs up, A is connected to D: A hears each new party's tone, byte for
// byte (pass-through), and each new party hears A.
TEST(MediaWire, CallerTransferredTwiceHearsEachNewParty)
{
    int const port = start_sip_half(true);
    bus_peer peer(answering());
    phone a(0xA), b(0xB), c(0xC), d(0xD);
    call_in(a, peer, port, 1);
    size_t calls = 1;
    int tone = 600;
    for (phone* party : {&b, &c, &d}) {
        SCOPED_TRACE(tone);
        call_in(*party, peer, port, ++calls);
        bus_peer::post("ConnectCalls", {{"CallID", a.slot}, {"CallID", party->slot}});
        std::string const theirs = tone_payload(tone);
        // Whole multiples of 100 Hz: 10 ms of the tone repeat exactly, so a
        // transcoded frame would match too.
        std::string const ours = tone_payload(tone + 100);
        EXPECT_TRUE(reaches(*party, a.media, theirs)) << "A does not hear its new party";
        EXPECT_TRUE(reaches(a, party->media, ours)) << "the new party does not hear A";
        if (party != &d) {
            // The party hangs up: its slot is freed before the next join.
            ASSERT_TRUE(party->sip.send(in_dialog("BYE", 2, party->own_tag)));
            ASSERT_TRUE(party->sip.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << party->sip.error;
            wait_slot_free(std::stoi(party->slot));
        }
        tone += 200;
    }
}

// Latching: a stranger on another host sending during the latch window
// neither takes the stream from the signalled peer nor keeps it when the
// peer speaks; its packets are not relayed, and the peer's own packets are
// never dropped for the stranger's sake.
TEST(MediaWire, StrangerCannotTakeTheAudioInTheLatchWindow)
{
    int const port = start_sip_half(true);
    bus_peer peer(answering());
    phone a(0xA), b(0xB);
    call_in(a, peer, port, 1);
    call_in(b, peer, port, 2);
    bus_peer::post("ConnectCalls", {{"CallID", a.slot}, {"CallID", b.slot}});
    media_socket stranger("127.0.0.2");
    ASSERT_GT(stranger.port, 0);
    std::string const voice_a = tone_payload(700), voice_b = tone_payload(900), noise = std::string(160, 'x');
    uint16_t seq = 1;

    // The stranger speaks first and keeps on while A speaks from its
    // signalled address: A's audio goes through all the same.
    bool heard = false;
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (!heard && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(stranger.send_to(a.daemon_port, rtp_packet(seq++, 0x5555, noise)));
        ASSERT_TRUE(a.send_rtp(voice_a));
        heard = hears(b.media, voice_a, 30ms);
    }
    ASSERT_TRUE(heard) << "the peer's packets were dropped for the stranger's";
    // From now on nothing of the stranger is relayed, while A goes on and
    // after A fell silent for more than 100 ms.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(stranger.send_to(a.daemon_port, rtp_packet(seq++, 0x5555, noise)));
        ASSERT_TRUE(a.send_rtp(voice_a));
    }
    EXPECT_FALSE(hears(b.media, noise, 150ms)) << "the stranger's audio was relayed";
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(stranger.send_to(a.daemon_port, rtp_packet(seq++, 0x5555, noise)));
    EXPECT_FALSE(hears(b.media, noise, 200ms)) << "the stranger took the stream after a silence";
    // B's audio goes to A's signalled address, not to the stranger.
    EXPECT_TRUE(reaches(b, a.media, voice_b));
    EXPECT_FALSE(hears(stranger, voice_b, 100ms)) << "the stream's destination moved to the stranger";
    EXPECT_TRUE(reaches(a, b.media, voice_a));
}

// A stranger who sends to the relay port before the caller has sent
// anything learns nothing and is heard by nobody: before a source is learned
// only the address the SDP or the signalling named is taken. The caller,
// once it speaks, is heard at once.
TEST(MediaWire, StrangerWhoSpeaksBeforeThePeerIsNeverLatched)
{
    int const port = start_sip_half(true);
    bus_peer peer(answering());
    phone a(0xA), b(0xB);
    call_in(a, peer, port, 1);
    call_in(b, peer, port, 2);
    bus_peer::post("ConnectCalls", {{"CallID", a.slot}, {"CallID", b.slot}});
    media_socket stranger("127.0.0.9");
    ASSERT_GT(stranger.port, 0);
    std::string const voice_a = tone_payload(700), voice_b = tone_payload(900), noise = std::string(160, 'x');
    uint16_t seq = 1;
    // The bridge is up once B is heard at A's signalled address.
    ASSERT_TRUE(reaches(b, a.media, voice_b));

    // For a while only the stranger (on A's port) and B send.
    int stranger_heard = 0, b_to_stranger = 0;
    auto const end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(stranger.send_to(a.daemon_port, rtp_packet(seq++, 0x5555, noise)));
        ASSERT_TRUE(b.send_rtp(voice_b));
        if (hears(b.media, noise, 10ms))
            stranger_heard++;
        if (hears(stranger, voice_b, 10ms))
            b_to_stranger++;
    }
    EXPECT_FALSE(hears(b.media, noise, 100ms)) << "B heard the stranger";
    EXPECT_EQ(stranger_heard, 0) << "B heard the stranger";
    EXPECT_EQ(b_to_stranger, 0) << "the stranger received B's audio";
    EXPECT_FALSE(hears(stranger, voice_b, 50ms)) << "the stranger received B's audio";
    // A speaks: heard by B; B goes on reaching A.
    EXPECT_TRUE(reaches(a, b.media, voice_a));
    EXPECT_TRUE(reaches(b, a.media, voice_b));
}

// Datagrams that are not RTP, from a stranger, do not count as media: a
// call whose phone sends nothing is ended by the media time-out all the same
// (10 s, the shortest the setting allows).
TEST(MediaWire, JunkFromAStrangerDoesNotKeepASilentCallAlive)
{
    int const port = start_sip_half(true); // the settings as the half started with them
    ctrl_write_setting(ctrl_settings::timeout_connected, str("10"));
    bus_peer peer(answering());
    phone a(0xA);
    call_in(a, peer, port, 1);
    media_socket stranger("127.0.0.2");
    ASSERT_GT(stranger.port, 0);
    std::string const junk = std::string("\x00\x01\x00\x00", 4) + std::string(16, 'j');
    auto const end = std::chrono::steady_clock::now() + 16s;
    std::optional<sip_text> bye;
    while (!bye && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(stranger.send_to(a.daemon_port, junk));
        bye = a.sip.expect("BYE ", {}, 100ms);
    }
    ASSERT_TRUE(bye) << "the stranger's junk kept the silent call alive";
}

// Every offer over UDP is decided before call control is asked to ring:
// the feedback profile is answered in kind with plain RTP, and what cannot
// be answered (a key only TLS may carry, a transport the legs do not speak)
// is refused 488 before anything rings.
TEST(MediaWire, EveryOfferIsDecidedBeforeItRings)
{
    struct row {
        char const* profile;
        char const* extra;
        int status;
        char const* answered; // the answer's profile for a 200
    };
    std::string const key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    std::vector<row> const rows = {
        {"RTP/AVP", "", 200, "RTP/AVP"},
        {"RTP/AVPF", "", 200, "RTP/AVPF"},
        {"RTP/AVPF", "a=rtcp-fb:* nack\r\n", 200, "RTP/AVPF"},
        {"RTP/SAVP", key.c_str(), 488, ""},
        {"RTP/SAVPF", key.c_str(), 488, ""},
        {"RTP/SAVPF", "", 488, ""},
        {"UDP/TLS/RTP/SAVPF", "a=fingerprint:sha-256 00:11\r\n", 488, ""},
    };
    int const port = start_sip_half(true);
    bus_peer peer(answering());
    size_t policies = 0, states = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " " + r.extra);
        phone a(0xA);
        ASSERT_TRUE(a.sip.open(sip_peer::udp, AF_INET, port)) << a.sip.error;
        ASSERT_TRUE(a.sip.send(invite(sdp_body(a.media.port, r.profile, r.extra))));
        auto policy = wait_bus(peer, "GetDialogPolicy", ++policies);
        ASSERT_EQ(policy.size(), policies);
        // Only an offer that can be answered reaches call control, whose
        // answers go down while the bus is pumped.
        if (r.status == 200)
            ++states;
        EXPECT_EQ(wait_bus(peer, "GetDialogState", states + 1, 300ms).size(), states);
        auto answer = a.sip.expect([](sip_text const& m) { return m.is_response() && m.status() >= 200; });
        ASSERT_TRUE(answer) << a.sip.error;
        EXPECT_EQ(answer->status(), r.status) << answer->raw;
        ASSERT_TRUE(a.sip.send(in_dialog("ACK", 1, tag_of(answer->header("To")))));
        if (r.status == 200) {
            EXPECT_NE(answer->body.find(std::string(" ") + r.answered + " 0"), std::string::npos) << answer->body;
            EXPECT_EQ(answer->body.find("a=crypto"), std::string::npos) << answer->body;
            // The call stays up: no BYE follows the answer.
            EXPECT_FALSE(a.sip.expect("BYE ", {}, 300ms));
            ASSERT_TRUE(a.sip.send(in_dialog("BYE", 2, tag_of(answer->header("To")))));
            ASSERT_TRUE(a.sip.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << a.sip.error;
        }
        wait_slot_free(std::stoi(policy[policies - 1].field("Call-ID")));
    }
}

// An offer of SRTP only (RTP/SAVP with a key) cannot be answered while the
// legs send plain RTP: 488, never a 200 with plain media; the slot is freed
// by the ACK.
TEST(MediaWire, SrtpOfferGetsNoPlainRtpAnswer)
{
    int const port = start_sip_half(true);
    bus_peer peer(answering());
    phone a(0xA);
    ASSERT_TRUE(a.sip.open(sip_peer::udp, AF_INET, port)) << a.sip.error;
    ASSERT_TRUE(a.sip.send(invite(sdp_body(a.media.port, "RTP/SAVP",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"))));
    auto policy = wait_bus(peer, "GetDialogPolicy");
    ASSERT_EQ(policy.size(), 1u);
    // Call control would be asked next, and answer 200 at once.
    wait_bus(peer, "GetDialogState", 1, 300ms);
    auto answer = a.sip.expect([](sip_text const& m) { return m.is_response() && m.status() >= 200; });
    ASSERT_TRUE(answer) << a.sip.error;
    EXPECT_EQ(answer->status(), 488) << answer->raw;
    EXPECT_EQ(answer->body.find("RTP/AVP"), std::string::npos) << answer->raw;
    ASSERT_TRUE(a.sip.send(in_dialog("ACK", 1, tag_of(answer->header("To")))));
    wait_slot_free(std::stoi(policy[0].field("Call-ID")));
}
