// Offer and answer on the wire: phones over UDP against the SIP-server half
// of this process, the test playing call control on the real bus queues.
// Hold and resume by re-INVITE, UPDATE, and a video stream relayed between
// two phones through the transparent ports. The half starts once per
// process and is reset for each test (wire_support.h).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/calllegs/wire/wire_support.h"

namespace {

using namespace std::chrono_literals;
using namespace wire_support;
using test_support::bus_peer;
using test_support::sip_peer;
using test_support::sip_text;

std::string sdp_wire_sdp_body(int version, std::string const& media)
{
    return "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        + media;
}

std::string audio(std::string const& direction)
{
    std::string m = "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    if (!direction.empty())
        m += "a=" + direction + "\r\n";
    return m;
}

std::string sdp_wire_invite(std::string const& body)
{
    return "INVITE sip:100@{target} SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
           "To: <sip:100@{target}>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:200@{host}>\r\n"
           "Allow: INVITE, ACK, BYE, CANCEL, UPDATE\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + body;
}

// A request of the phone inside the dialog, with or without SDP.
std::string sdp_wire_in_dialog(std::string const& method, int cseq, std::string const& to_tag, std::string const& body = "")
{
    std::string t = method + " sip:100@{target} SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                             "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
                             "To: <sip:100@{target}>;tag="
        + to_tag + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " " + method
        + "\r\nContact: <sip:200@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + body;
}

// The phone's answer to a request it received.
std::string phone_answer(sip_text const& request, std::string const& status, std::string const& to_tag,
    std::string const& body = "")
{
    return test_support::answer(request, status, to_tag, body, "200");
}

std::string sdp_wire_tag_of(std::string const& to)
{
    auto const at = to.find(";tag=");
    return at == std::string::npos ? "" : to.substr(at + 5);
}

// The last attribute line of the body (the direction).
std::string last_line(std::string const& body)
{
    std::string b = body;
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r'))
        b.pop_back();
    return b.substr(b.rfind('\n') + 1);
}

std::string origin_version(std::string const& body)
{
    auto const o = body.find("o=");
    auto const end = body.find("\r\n", o);
    std::string const line = body.substr(o, end - o);
    // o=user id version IN ...
    size_t p = 0;
    for (int i = 0; i < 2; i++)
        p = line.find(' ', p) + 1;
    return line.substr(p, line.find(' ', p) - p);
}

// The port of the media line of that kind in an SDP body; 0 when none.
int media_port(std::string const& body, std::string const& kind)
{
    auto const at = body.find("m=" + kind + " ");
    if (at == std::string::npos)
        return 0;
    return std::stoi(body.substr(at + 3 + kind.size()));
}

// A phone's incoming call through both gates and answered: the slot and the
// daemon's tag.
struct answered_call {
    std::string slot;
    std::string own_tag;
    std::string body;
};

answered_call sdp_wire_call_in(sip_peer& phone, bus_peer& peer, std::string const& body)
{
    answered_call c;
    EXPECT_TRUE(phone.send(sdp_wire_invite(body)));
    EXPECT_TRUE(phone.expect("SIP/2.0 100 Trying", {{"Call-ID", phone.call_id()}})) << phone.error;
    auto policy = wait_bus(peer, "GetDialogPolicy");
    if (policy.empty())
        return c;
    c.slot = policy[0].field("Call-ID");
    bus_peer::post("SetDialogPolicy", {{"CallID", c.slot}});
    EXPECT_EQ(wait_bus(peer, "GetDialogState").size(), 1u);
    bus_peer::post("SetDialogState", {{"CallID", c.slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}, {"Content-Type", "application/sdp"}});
    EXPECT_TRUE(ok) << phone.error;
    if (!ok)
        return c;
    c.own_tag = sdp_wire_tag_of(ok->header("To"));
    c.body = ok->body;
    EXPECT_TRUE(phone.send(sdp_wire_in_dialog("ACK", 1, c.own_tag)));
    return c;
}

} // namespace

// A re-INVITE with a=sendonly: 200 with a=recvonly and DialogHold
// "sendonly"; the next with a=sendrecv resumes; an UPDATE is answered with
// the leg's SDP under a newer version, one without SDP with no body.
TEST(SdpWire, HoldResumeAndUpdate)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    answered_call const call = sdp_wire_call_in(phone, peer, sdp_wire_sdp_body(1, audio("")));
    ASSERT_FALSE(call.own_tag.empty());
    EXPECT_EQ(last_line(call.body), "a=sendrecv");
    EXPECT_NE(call.body.find("m=audio "), std::string::npos);
    EXPECT_NE(call.body.find(" RTP/AVP 0 101\r\n"), std::string::npos) << call.body;
    EXPECT_NE(call.body.find("a=fmtp:101 0-16"), std::string::npos);
    // Over UDP the key stays home.
    EXPECT_EQ(call.body.find("a=crypto"), std::string::npos);

    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("INVITE", 2, call.own_tag, sdp_wire_sdp_body(2, audio("sendonly")))));
    auto held = phone.expect("SIP/2.0 200", {{"CSeq", "2 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(held) << phone.error;
    EXPECT_EQ(last_line(held->body), "a=recvonly") << held->body;
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("ACK", 2, call.own_tag)));
    auto holds = wait_bus(peer, "DialogHold");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].field("Call-ID"), call.slot);
    EXPECT_EQ(holds[0].field("State"), "sendonly");

    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("INVITE", 3, call.own_tag, sdp_wire_sdp_body(3, audio("sendrecv")))));
    auto resumed = phone.expect("SIP/2.0 200", {{"CSeq", "3 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(resumed) << phone.error;
    EXPECT_EQ(last_line(resumed->body), "a=sendrecv") << resumed->body;
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("ACK", 3, call.own_tag)));
    holds = wait_bus(peer, "DialogHold", 2);
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[1].field("State"), "sendrecv");

    // Hold by the address 0.0.0.0.
    std::string const zero = "v=0\r\no=- 1 4 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + audio("");
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("INVITE", 4, call.own_tag, zero)));
    auto zero_held = phone.expect("SIP/2.0 200", {{"CSeq", "4 INVITE"}});
    ASSERT_TRUE(zero_held) << phone.error;
    EXPECT_EQ(last_line(zero_held->body), "a=recvonly") << zero_held->body;
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("ACK", 4, call.own_tag)));
    holds = wait_bus(peer, "DialogHold", 3);
    ASSERT_EQ(holds.size(), 3u);
    EXPECT_EQ(holds[2].field("State"), "sendonly");

    std::string const before = origin_version(resumed->body);
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("UPDATE", 5, call.own_tag, sdp_wire_sdp_body(5, audio("sendrecv")))));
    auto updated = phone.expect("SIP/2.0 200", {{"CSeq", "5 UPDATE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(updated) << phone.error;
    EXPECT_EQ(last_line(updated->body), "a=sendrecv");
    EXPECT_NE(origin_version(updated->body), before);
    EXPECT_NE(updated->body.find(" RTP/AVP 0 101\r\n"), std::string::npos) << updated->body;

    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("UPDATE", 6, call.own_tag)));
    auto bare = phone.expect("SIP/2.0 200", {{"CSeq", "6 UPDATE"}});
    ASSERT_TRUE(bare) << phone.error;
    EXPECT_TRUE(bare->body.empty());

    // An offer without a common codec is refused; the session stays.
    std::string const opus = sdp_wire_sdp_body(7, "m=audio 40000 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n");
    ASSERT_TRUE(phone.send(sdp_wire_in_dialog("UPDATE", 7, call.own_tag, opus)));
    ASSERT_TRUE(phone.expect("SIP/2.0 415", {{"CSeq", "7 UPDATE"}})) << phone.error;
    EXPECT_TRUE(phone.silent_for(200ms));
}

// Two phones bridged; phone A adds video by re-INVITE: the offer goes on to
// phone B with a port of this system, phone B's answer comes back to phone A
// with another, and video datagrams then flow both ways through them.
TEST(SdpWire, VideoIsRelayedThroughTransparentPorts)
{
    int const port = start_sip_half(true);
    sip_peer phone_a, phone_b;
    ASSERT_TRUE(phone_a.open(sip_peer::udp, AF_INET, port)) << phone_a.error;
    ASSERT_TRUE(phone_b.open(sip_peer::udp, AF_INET, port)) << phone_b.error;
    bus_peer peer;
    answered_call const a = sdp_wire_call_in(phone_a, peer, sdp_wire_sdp_body(1, audio("")));
    ASSERT_FALSE(a.own_tag.empty());

    // The outgoing leg to phone B, answered.
    bus_peer::post("StartDialog", {{"CallID", "video-b@test"}, {"URI", "<sip:200@" + phone_b.host() + ">"},
        {"From", "<sip:100@pbx.example>"}, {"To", "<sip:200@pbx.example>"}, {"AnalyseDTMF", "false"},
        {"CodecLock", "false"}, {"OtherSide", a.slot}});
    auto update = wait_bus(peer, "UpdateCID");
    ASSERT_EQ(update.size(), 1u);
    std::string const b_slot = update[0].field("New");
    auto b_invite = phone_b.expect("INVITE sip:200@", {{"Call-ID", "video-b@test"}});
    ASSERT_TRUE(b_invite) << phone_b.error;
    ASSERT_TRUE(phone_b.send(phone_answer(*b_invite, "200 OK", "bee", sdp_wire_sdp_body(1, audio("")))));
    ASSERT_TRUE(phone_b.expect("ACK ", {{"Call-ID", "video-b@test"}})) << phone_b.error;
    bus_peer::post("SetDialogState", {{"CallID", b_slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    ASSERT_EQ(wait_bus(peer, "DialogResponse").size(), 1u);
    {
        // Once the state code has reached leg B, what ConnectCalls does:
        // each leg relays to the other.
        int const sa = std::stoi(a.slot), sb = std::stoi(b_slot);
        auto const end = std::chrono::steady_clock::now() + 5s;
        bool connected = false;
        while (!connected && std::chrono::steady_clock::now() < end) {
            srv_run_mutex.lock();
            if (call_ports[sb].get_state_code() == 200) {
                call_ports[sa].add_rtp_dest(sb);
                call_ports[sb].add_rtp_dest(sa);
                connected = true;
            }
            srv_run_mutex.unlock();
            if (!connected)
                poll(nullptr, 0, 5);
        }
        ASSERT_TRUE(connected);
    }

    media_socket video_a, video_b;
    ASSERT_GT(video_a.port, 0);
    ASSERT_GT(video_b.port, 0);
    std::string const video_line = " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    ASSERT_TRUE(phone_a.send(sdp_wire_in_dialog("INVITE", 2, a.own_tag,
        sdp_wire_sdp_body(2, audio("") + "m=video " + std::to_string(video_a.port) + video_line))));
    ASSERT_TRUE(phone_a.expect("SIP/2.0 100", {{"CSeq", "2 INVITE"}})) << phone_a.error;

    auto reoffer = phone_b.expect("INVITE sip:200@", {{"Call-ID", "video-b@test"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(reoffer) << phone_b.error;
    int const port_b = media_port(reoffer->body, "video");
    ASSERT_GT(port_b, 0) << reoffer->body;
    EXPECT_NE(port_b, video_a.port);
    EXPECT_NE(reoffer->body.find("a=rtpmap:96 H264/90000"), std::string::npos) << reoffer->body;
    ASSERT_TRUE(phone_b.send(phone_answer(*reoffer, "200 OK", "bee",
        sdp_wire_sdp_body(2, audio("") + "m=video " + std::to_string(video_b.port) + video_line))));

    auto answered = phone_a.expect("SIP/2.0 200", {{"CSeq", "2 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(answered) << phone_a.error;
    int const port_a = media_port(answered->body, "video");
    ASSERT_GT(port_a, 0) << answered->body;
    EXPECT_NE(port_a, video_b.port);
    ASSERT_TRUE(phone_a.send(sdp_wire_in_dialog("ACK", 2, a.own_tag)));

    // Phone A's video reaches phone B, and back; a lost datagram on
    // loopback is not expected, but the send is repeated until the deadline.
    // A control report (RTCP) is no relayed frame: an exchange's own report
    // may reach a port a test chose, from a call of a test beside this one.
    auto media = [](media_socket const& at, std::chrono::milliseconds wait) {
        auto const end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= end)
                return std::string();
            std::string const got = at.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            bool const report = got.size() >= 2 && (uint8_t(got[0]) >> 6) == 2 && uint8_t(got[1]) >= 200 &&
                uint8_t(got[1]) <= 204;
            if (!report)
                return got;
        }
    };
    auto relay = [&](media_socket const& from, int to, media_socket const& at, std::string const& data) {
        auto const end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (!from.send_to(to, data))
                return std::string();
            std::string const got = media(at, 200ms);
            if (!got.empty())
                return got;
        }
        return std::string();
    };
    std::string const frame_a(172, 'a');
    std::string const frame_b(172, 'b');
    EXPECT_EQ(relay(video_a, port_a, video_b, frame_a), frame_a);
    EXPECT_EQ(relay(video_b, port_b, video_a, frame_b), frame_b);

    // A stranger on another host sends to the video port after more than
    // 100 ms of silence: its datagrams go nowhere and the stream's
    // destination stays phone A's signalled port.
    media_socket stranger("127.0.0.2");
    ASSERT_GT(stranger.port, 0);
    std::string const frame_x(172, 'x');
    EXPECT_EQ(media(video_b, 150ms), "");
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(stranger.send_to(port_a, frame_x));
        EXPECT_EQ(media(video_b, 60ms), "") << "the stranger's video was relayed";
    }
    EXPECT_EQ(relay(video_b, port_b, video_a, frame_b), frame_b);
    EXPECT_EQ(media(stranger, 100ms), "") << "the stream moved to the stranger";
    EXPECT_EQ(relay(video_a, port_a, video_b, frame_a), frame_a);

    // Back to audio only: the leg answers itself, one stream for one.
    ASSERT_TRUE(phone_a.send(sdp_wire_in_dialog("INVITE", 3, a.own_tag, sdp_wire_sdp_body(3, audio("")))));
    auto audio_only = phone_a.expect("SIP/2.0 200", {{"CSeq", "3 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(audio_only) << phone_a.error;
    EXPECT_EQ(media_port(audio_only->body, "video"), 0) << audio_only->body;
    EXPECT_GT(media_port(audio_only->body, "audio"), 0) << audio_only->body;
    EXPECT_EQ(last_line(audio_only->body), "a=sendrecv");
}
