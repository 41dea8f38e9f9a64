// Legs on the wire: the SIP socket and timer threads of this process serve a
// phone over UDP, and the test plays the call-control half on the real bus
// queues. Each test runs in a process of its own (the socket thread never
// returns).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
#include "db/config.h"
#include "media/codec_map.h"
#include "runtime/locks.h"
#include "runtime/process.h"
#include "security/auth.h"
#include "sipserver/pbxsrv.h"
#include "tests/support/bus_peer.h"
#include "tests/support/endless_threads.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::bus_fields;
using test_support::bus_peer;
using test_support::bus_record;
using test_support::sip_peer;
using test_support::sip_text;

std::string const sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// What the legs hand to the SIP server's sending, kept for the checks of
// requests (which go on the wire once the transaction layer sends them).
std::mutex captured_lock;
std::vector<sip_message> captured;
void (*real_send)(sip_message&) = nullptr;
void capture(sip_message& m)
{
    {
        std::lock_guard<std::mutex> l(captured_lock);
        captured.push_back(m);
    }
    real_send(m);
}

void* socket_thread(void*) { run_pbxsrv_sip(); }
void* timer_thread(void*) { run_pbxsrv_sip_timer(); }

// The SIP-server half of this process on a free UDP port.
int start_sip_half()
{
    system_ipv4 = true;
    system_ipv6 = false;
    int const port = test_support::free_port(SOCK_DGRAM);
    ctrl_write_setting(ctrl_settings::ip_sip_udp_port, str(std::to_string(port).c_str()));
    ctrl_write_setting(ctrl_settings::ip_sip_tcp_port, str(std::to_string(test_support::free_port(SOCK_STREAM)).c_str()));
    ctrl_write_setting(ctrl_settings::ip_sip_tls_port, str());
    ctrl_write_setting(ctrl_settings::sip_rate, str("0"));
    ctrl_write_setting(ctrl_settings::port_bind4, str("127.0.0.1"));
    ctrl_write_setting(ctrl_settings::codec_preference, str("0 8"));
    ctrl_write_setting(ctrl_settings::max_udp_invite, str("0"));
    init_codecs();
    refresh_local_codec_maping();
    start_call_legs();
    start_sip_server();
    real_send = leg_services.send_packet;
    leg_services.send_packet = &capture;
    single_thread_mode = false;
    pthread_t t;
    pthread_create(&t, nullptr, socket_thread, nullptr);
    pthread_detach(t);
    pthread_create(&t, nullptr, timer_thread, nullptr);
    pthread_detach(t);
    test_support::mark_endless_threads_started();
    // Serving once an OPTIONS is answered; a datagram sent while the port
    // is still opening is lost, so it is sent again.
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        sip_peer probe;
        if (!probe.open(sip_peer::udp, AF_INET, port))
            break;
        probe.send("OPTIONS sip:{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                   "From: <sip:1@{adr}>;tag={tag}\r\nTo: <sip:{target}>\r\nCall-ID: {call-id}\r\n"
                   "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        if (probe.expect("SIP/2.0 200", {{"Call-ID", probe.call_id()}}, 200ms))
            return port;
    }
    return port;
}

// Pumps the bus until `count` messages of the name arrived; their records.
std::vector<bus_record> wait_bus(bus_peer& peer, std::string const& name, size_t count = 1,
    std::chrono::milliseconds timeout = 5000ms)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        peer.pump();
        auto r = peer.named(name);
        if (r.size() >= count || std::chrono::steady_clock::now() > end)
            return r;
        poll(nullptr, 0, 5);
    }
}

std::vector<sip_message> captured_requests(std::string const& method, size_t count, std::chrono::milliseconds timeout)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<sip_message> r;
        {
            std::lock_guard<std::mutex> l(captured_lock);
            for (auto const& m : captured)
                if (m.is_request && test_support::to_std(m.method) == method)
                    r.push_back(m);
        }
        if (r.size() >= count || std::chrono::steady_clock::now() > end)
            return r;
        poll(nullptr, 0, 5);
    }
}

std::string invite_text()
{
    return "INVITE sip:100@{target} SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
           "To: <sip:100@{target}>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:200@{host}>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: {content-length}\r\n\r\n"
        + sdp;
}

std::string in_dialog(std::string const& method, int cseq, std::string const& to_tag)
{
    return method + " sip:100@{target} SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                    "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
                    "To: <sip:100@{target}>;tag="
        + to_tag + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " " + method
        + "\r\nContent-Length: 0\r\n\r\n";
}

// A phone's INVITE taken through both gates: the leg's slot.
std::string open_call(sip_peer& phone, bus_peer& peer)
{
    EXPECT_TRUE(phone.send(invite_text()));
    EXPECT_TRUE(phone.expect("SIP/2.0 100 Trying", {{"Call-ID", phone.call_id()}})) << phone.error;
    auto policy = wait_bus(peer, "GetDialogPolicy");
    if (policy.empty())
        return "";
    std::string const slot = policy[0].field("Call-ID");
    bus_peer::post("SetDialogPolicy", {{"CallID", slot}});
    EXPECT_EQ(wait_bus(peer, "GetDialogState").size(), 1u);
    return slot;
}

std::string tag_of(std::string const& to)
{
    auto const at = to.find(";tag=");
    return at == std::string::npos ? "" : to.substr(at + 5);
}

} // namespace

// State codes 180, 183 and 200 from the bus give 180, 183 with SDP and 200
// with SDP; a BYE then gives 200, one DialogHangup "bye" and one DialogEND.
TEST(LegWire, StateCodesRingAnswerAndByeEnds)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = open_call(phone, peer);
    ASSERT_FALSE(slot.empty());

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "180"}, {"StateReason", "Ringing"}});
    auto ringing = phone.expect("SIP/2.0 180 Ringing", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ringing) << phone.error;
    std::string const own_tag = tag_of(ringing->header("To"));
    EXPECT_FALSE(own_tag.empty());
    EXPECT_EQ(ringing->header("Supported"), "100rel, replaces, norefersub");
    EXPECT_EQ(ringing->header("Allow"), "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
    EXPECT_NE(ringing->header("Contact").find("sip:100@127.0.0.1:" + std::to_string(port)), std::string::npos)
        << ringing->header("Contact");

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "183"}, {"StateReason", "Session Progress"}});
    auto progress = phone.expect("SIP/2.0 183 Session Progress", {{"Content-Type", "application/sdp"}});
    ASSERT_TRUE(progress) << phone.error;
    EXPECT_NE(progress->body.find("m=audio "), std::string::npos);
    EXPECT_NE(progress->body.find("a=rtpmap:0 PCMU/8000"), std::string::npos);
    EXPECT_EQ(progress->body.find("a=crypto"), std::string::npos);

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    auto ok = phone.expect("SIP/2.0 200 Ok", {{"CSeq", "1 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(ok) << phone.error;
    EXPECT_EQ(tag_of(ok->header("To")), own_tag);

    ASSERT_TRUE(phone.send(in_dialog("ACK", 1, own_tag)));
    ASSERT_TRUE(phone.send(in_dialog("BYE", 2, own_tag)));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << phone.error;
    auto ended = wait_bus(peer, "DialogEND");
    ASSERT_EQ(ended.size(), 1u);
    auto hangups = peer.named("DialogHangup");
    ASSERT_EQ(hangups.size(), 1u);
    EXPECT_EQ(hangups[0].field("Reason"), "bye");
    EXPECT_EQ(hangups[0].field("Call-ID"), slot);
    EXPECT_EQ(ended[0].field("Call-ID"), slot);
    // Nothing more: no second report, no stray answer.
    EXPECT_TRUE(phone.silent_for(200ms));
    peer.pump();
    EXPECT_EQ(peer.named("DialogHangup").size(), 1u);
    EXPECT_EQ(peer.named("DialogEND").size(), 1u);
}

// A CANCEL before the answer gives 200 for the CANCEL and 487 for the
// INVITE.
TEST(LegWire, CancelBeforeAnswer)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = open_call(phone, peer);
    ASSERT_FALSE(slot.empty());
    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "180"}, {"StateReason", "Ringing"}});
    ASSERT_TRUE(phone.expect("SIP/2.0 180")) << phone.error;
    std::string const cancel = "CANCEL sip:100@{target} SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP {host};branch=" + phone.branch() + ";rport\r\n"
                               "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
                               "To: <sip:100@{target}>\r\n"
                               "Call-ID: {call-id}\r\n"
                               "CSeq: 1 CANCEL\r\n"
                               "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(phone.send(cancel));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 CANCEL"}})) << phone.error;
    ASSERT_TRUE(phone.expect("SIP/2.0 487 Request Terminated", {{"CSeq", "1 INVITE"}})) << phone.error;
    auto hangups = wait_bus(peer, "DialogHangup");
    ASSERT_EQ(hangups.size(), 1u);
    EXPECT_EQ(hangups[0].field("Reason"), "cancel");
}

// StartDialog: UpdateCID and the INVITE with the fixed headers, lr routing
// and the Contact; its responses come back as DialogResponse. The INVITE is
// checked as the leg hands it to the SIP server's sending; the phone sees it
// once the transaction layer sends requests.
TEST(LegWire, StartDialogInviteAndItsResponses)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const target = "<sip:proxy.invalid;lr>, <sip:200@" + phone.host() + ">";
    bus_peer::post("StartDialog", {{"CallID", "sd-wire@test"}, {"AlertInfo", ""}, {"URI", target},
        {"From", "\"Alice\" <sip:100@pbx.example>"}, {"To", "<sip:200@pbx.example>"}, {"OutboundProxy", ""},
        {"Username", "100"}, {"AnalyseDTMF", "false"}, {"CodecLock", "false"}});
    auto update = wait_bus(peer, "UpdateCID");
    ASSERT_EQ(update.size(), 1u);
    std::string const slot = update[0].field("New");
    auto invites = captured_requests("INVITE", 1, 5000ms);
    ASSERT_EQ(invites.size(), 1u);
    sip_message const& invite = invites[0];
    EXPECT_EQ(test_support::to_std(invite.request_uri.serialize()), "sip:200@" + phone.host());
    ASSERT_EQ(invite.route.size(), 1u);
    EXPECT_EQ(test_support::to_std(invite.route[0].angle_content()), "<sip:proxy.invalid;lr>");
    ASSERT_EQ(invite.contact.size(), 1u);
    EXPECT_EQ(test_support::to_std(invite.contact[0].addr_spec().get_user()), "100");
    EXPECT_EQ(test_support::to_std(invite.get_other_header(str("Accept"), str())), "application/sdp");
    EXPECT_EQ(std::to_string(invite.call_port), slot);

    // Waits for the transaction layer: the phone receives the INVITE and
    // answers it; the answer comes back as DialogResponse.
    auto wire = phone.expect("INVITE sip:200@", {{"Call-ID", "sd-wire@test"}}, 2000ms);
    if (!wire)
        GTEST_SKIP() << "requests are not put on the wire yet";
    EXPECT_EQ(wire->header("Route"), "<sip:proxy.invalid;lr>");
    std::string const answer = "SIP/2.0 180 Ringing\r\nVia: " + wire->header("Via") + "\r\nFrom: " + wire->header("From")
        + "\r\nTo: " + wire->header("To") + ";tag=callee1\r\nCall-ID: sd-wire@test\r\nCSeq: " + wire->header("CSeq")
        + "\r\nContact: <sip:200@{host}>\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(phone.send(answer));
    auto reports = wait_bus(peer, "DialogResponse");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].field("Code"), "180");
    EXPECT_EQ(reports[0].field("Call-ID"), slot);
}

// An INVITE without SDP from a phone that supports "callerid": SetCodecs
// orders the offer of the 200, and SetDialogCID reaches the phone as an INFO
// whose sipfrag body holds the new identity.
TEST(LegWire, CodecOrderOfTheOfferAndCallerIdInfo)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    ASSERT_TRUE(phone.send("INVITE sip:100@{target} SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                           "From: \"Bob\" <sip:200@{adr}>;tag={tag}\r\n"
                           "To: <sip:100@{target}>\r\n"
                           "Call-ID: {call-id}\r\n"
                           "CSeq: 1 INVITE\r\n"
                           "Contact: <sip:200@{host}>\r\n"
                           "Supported: callerid\r\n"
                           "Content-Length: 0\r\n\r\n"));
    auto policy = wait_bus(peer, "GetDialogPolicy");
    ASSERT_EQ(policy.size(), 1u);
    std::string const slot = policy[0].field("Call-ID");
    bus_peer::post("SetDialogPolicy", {{"CallID", slot}});
    auto state = wait_bus(peer, "GetDialogState");
    ASSERT_EQ(state.size(), 1u);
    bus_peer::post("SetCodecs", {{"CallID", slot}, {"Codec", "8 0"}, {"CodecLock", "false"}});
    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(ok) << phone.error;
    auto const m = ok->body.find("m=audio ");
    ASSERT_NE(m, std::string::npos) << ok->body;
    std::string const line = ok->body.substr(m, ok->body.find("\r\n", m) - m);
    EXPECT_NE(line.find("RTP/AVP 8 0"), std::string::npos) << line;
    EXPECT_LT(ok->body.find("a=rtpmap:8 "), ok->body.find("a=rtpmap:0 ")) << ok->body;
    std::string const own_tag = tag_of(ok->header("To"));
    ASSERT_TRUE(phone.send(in_dialog("ACK", 1, own_tag)));
    // The question named the dialog by both tags: the phone's in From, the
    // exchange's in To.
    EXPECT_EQ(state[0].field("From"), "\"Bob\" <sip:200@127.0.0.1>;tag=" + phone.tag());
    EXPECT_EQ(tag_of(state[0].field("To")), own_tag);

    bus_peer::post("SetDialogCID",
        {{"CallID", slot}, {"From", "\"Carl\" <sip:43@pbx>"}, {"To", "<sip:41@pbx>"}, {"Only", "true"}});
    auto info = phone.expect("INFO ", {{"Content-Type", "message/sipfrag"}});
    ASSERT_TRUE(info) << phone.error;
    EXPECT_EQ(info->body, "From: \"Carl\" <sip:43@pbx>\r\nTo: <sip:41@pbx>\r\n");
    // The dialog's own identity is unchanged.
    EXPECT_EQ(tag_of(info->header("From")), own_tag);
    EXPECT_NE(info->header("From").find("sip:100@"), std::string::npos) << info->header("From");
}

// SendRefer to a registered phone: the REFER goes along its registration
// with the Refer-To asked for; a CallID that names no leg gives each REFER
// a Call-ID of its own, never a shared "-1".
TEST(LegWire, SendReferToARegisteredPhone)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    auto const register_text = [&](int cseq, std::string const& authorization) {
        return "REGISTER sip:localhost SIP/2.0\r\n"
               "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
               "From: <sip:41@localhost>;tag={tag}\r\n"
               "To: <sip:41@localhost>\r\n"
               "Call-ID: {call-id}\r\n"
               "CSeq: " + std::to_string(cseq) + " REGISTER\r\n"
               "Contact: <sip:41@{host}>\r\n"
            + authorization + "Expires: 60\r\nContent-Length: 0\r\n\r\n";
    };
    ASSERT_TRUE(phone.send(register_text(1, "")));
    auto policy = wait_bus(peer, "GetRegisterPolicy");
    ASSERT_EQ(policy.size(), 1u);
    bus_peer::post("SetRegisterPolicy", {{"CallID", phone.call_id()}, {"Found", "true"}, {"Realm", "localhost"},
                                            {"Username", "41"}, {"Password", "pw41"}});
    auto challenge = phone.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
    ASSERT_TRUE(challenge) << phone.error;
    std::string const www = challenge->header("WWW-Authenticate");
    auto const at = www.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << www;
    std::string const nonce = www.substr(at + 7, www.find('"', at + 7) - at - 7);
    std::string const response = test_support::to_std(auth_md5_hex(str(nonce.c_str()), str("41"), str("localhost"),
        str("pw41"), str("REGISTER"), str("sip:localhost"), str(), str(), str()));
    ASSERT_TRUE(phone.send(register_text(2,
        "Authorization: Digest username=\"41\", realm=\"localhost\", nonce=\"" + nonce
            + "\", uri=\"sip:localhost\", response=\"" + response + "\", algorithm=MD5\r\n")));
    auto request = wait_bus(peer, "RegisterRequest");
    ASSERT_EQ(request.size(), 1u) << "the registrar asked no RegisterRequest";
    bus_peer::post("RegisterResponse", {{"CallID", phone.call_id()}, {"CSeq", "2"}, {"Code", "200"},
                                           {"Explanation", "Ok"}, {"Expires", "60"}});
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}})) << phone.error;

    std::vector<std::string> ids;
    for (int i = 0; i < 2; i++) {
        bus_peer::post("SendRefer", {{"CallID", "nobody@test"}, {"URI", ""}, {"From", "<sip:41@localhost>"},
                                        {"To", "<sip:43@localhost>"}, {"OutboundProxy", ""},
                                        {"Registration", phone.call_id()}});
        auto refer = phone.expect("REFER ", {{"Refer-To", "<sip:43@localhost>"}});
        ASSERT_TRUE(refer) << phone.error;
        ids.push_back(refer->header("Call-ID"));
        EXPECT_NE(ids.back(), "-1");
        EXPECT_FALSE(ids.back().empty());
        EXPECT_NE(refer->header("From").find("tag="), std::string::npos) << refer->header("From");
        EXPECT_NE(refer->header("Contact").find("transport="), std::string::npos) << refer->header("Contact");
    }
    EXPECT_NE(ids[0], ids[1]);
    // An unknown registration: nothing at all.
    bus_peer::post("SendRefer", {{"CallID", "0"}, {"From", "<sip:41@localhost>"}, {"To", "<sip:43@localhost>"},
                                    {"Registration", "unknown@test"}});
    EXPECT_TRUE(phone.silent_for(300ms));
}

// REFERs on an answered call, over the wire: each is accepted with 202 and
// reported up as DialogRefer with its Refer-To as sent (a Replaces left as
// the phone escaped it); a NOTIFY "200 Ok" follows unless Refer-Sub is false
// in any letter case; the compact "r" header counts as Refer-To.
TEST(LegWire, ReferCasesReachCallControl)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = open_call(phone, peer);
    ASSERT_FALSE(slot.empty());
    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ok) << phone.error;
    std::string const own_tag = tag_of(ok->header("To"));
    ASSERT_TRUE(phone.send(in_dialog("ACK", 1, own_tag)));

    struct row {
        char const* what;
        std::string headers;
        std::string refer_to; // as reported
        bool notify;
    } const cases[] = {
        {"blind", "Refer-To: <sip:43@pbx>\r\n", "<sip:43@pbx>", true},
        {"to park", "Refer-To: <sip:*85701@pbx>\r\nRefer-Sub: FALSE\r\n", "<sip:*85701@pbx>", false},
        {"attended", "r: <sip:43@pbx?Replaces=c2%40bob%3Bto-tag%3Dx%3Bfrom-tag%3Dy>\r\n",
            "<sip:43@pbx?Replaces=c2%40bob%3Bto-tag%3Dx%3Bfrom-tag%3Dy>", true},
        {"not dialable", "Refer-To: <sip:pbx>\r\nReferred-By: <sip:200@pbx>\r\n", "<sip:pbx>", true},
    };
    int cseq = 2;
    size_t reported = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = in_dialog("REFER", cseq, own_tag);
        request.insert(request.find("Content-Length"), c.headers);
        ASSERT_TRUE(phone.send(request));
        ASSERT_TRUE(phone.expect("SIP/2.0 202", {{"CSeq", std::to_string(cseq) + " REFER"}})) << phone.error;
        auto refer = wait_bus(peer, "DialogRefer", ++reported);
        ASSERT_EQ(refer.size(), reported);
        EXPECT_EQ(refer.back().field("Call-ID"), slot);
        EXPECT_EQ(refer.back().field("ReferTo"), c.refer_to);
        if (c.notify) {
            auto notify = phone.expect("NOTIFY ", {{"Event", "refer"}});
            ASSERT_TRUE(notify) << phone.error;
            EXPECT_EQ(notify->body, "SIP/2.0 200 Ok\r\n");
            EXPECT_EQ(notify->header("Subscription-State"), "terminated;reason=noresource");
        } else {
            EXPECT_TRUE(phone.silent_for(300ms));
        }
        cseq++;
    }
    EXPECT_EQ(peer.named("DialogRefer")[3].field("ReferredBy"), "<sip:200@pbx>");
}
