// Legs on the wire: the SIP socket and timer threads of this process serve a
// phone over UDP, and the test plays the call-control half on the real bus
// queues. The half starts once per process and is reset for each test
// (wire_support.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <netinet/in.h>
#include <vector>

#include "bus/queue.h"
#include "calllegs/call_port.h"
#include "calllegs/callhandler.h"
#include "security/auth.h"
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
#include "tests/calllegs/wire/wire_support.h"
#include "tests/support/sdp.h"

namespace {

using namespace std::chrono_literals;
using namespace wire_support;
using test_support::bus_fields;
using test_support::bus_peer;
using test_support::bus_record;
using test_support::sip_peer;
using test_support::sip_text;

std::string const offer_sdp =
    std::string(test_sdp::offer_session) + "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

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
        + offer_sdp;
}

std::string wire_in_dialog(std::string const& method, int cseq, std::string const& to_tag)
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

std::string wire_tag_of(std::string const& to)
{
    auto const at = to.find(";tag=");
    return at == std::string::npos ? "" : to.substr(at + 5);
}

// Every value of a header, one entry per comma-separated element.
std::vector<std::string> elements(sip_text const& m, std::string const& name)
{
    std::vector<std::string> out;
    for (std::string const& v : m.all(name)) {
        size_t at = 0;
        for (;;) {
            size_t const comma = v.find(',', at);
            std::string e = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            e.erase(0, e.find_first_not_of(' '));
            out.push_back(e);
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }
    return out;
}

int cseq_number(sip_text const& m) { return std::atoi(m.header("CSeq").c_str()); }

// A StartDialog toward the phone: the fields every test gives, with the
// row's own added or replacing them. The leg's slot from UpdateCID.
std::string start_outgoing(bus_peer& peer, sip_peer& phone, std::string const& call_id, bus_fields const& own = {})
{
    bus_fields f = {{"CallID", call_id}, {"AlertInfo", ""}, {"URI", "<sip:200@" + phone.host() + ">"},
        {"From", "\"Alice\" <sip:100@pbx.example>"}, {"To", "<sip:200@pbx.example>"}, {"OutboundProxy", ""},
        {"Username", "100"}, {"AnalyseDTMF", "false"}, {"CodecLock", "false"}};
    f = test_support::with_fields(f, own);
    size_t const before = peer.named("UpdateCID").size();
    bus_peer::post("StartDialog", f);
    auto update = wait_bus(peer, "UpdateCID", before + 1);
    if (update.size() != before + 1 || update.back().field("Old") != call_id)
        return "";
    return update.back().field("New");
}

// The reports of one leg.
std::vector<bus_record> of_slot(std::vector<bus_record> const& all, std::string const& slot)
{
    std::vector<bus_record> out;
    for (auto const& r : all)
        if (r.field("Call-ID") == slot)
            out.push_back(r);
    return out;
}

// Pumps the bus until `count` messages of the name arrived for the slot.
std::vector<bus_record> wait_slot(bus_peer& peer, std::string const& name, std::string const& slot, size_t count = 1)
{
    auto const end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        peer.pump();
        auto r = of_slot(peer.named(name), slot);
        if (r.size() >= count || std::chrono::steady_clock::now() > end)
            return r;
        poll(nullptr, 0, 5);
    }
}

std::string const answer_sdp =
    std::string(test_sdp::answer_session) + "m=audio 40002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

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
    std::string const own_tag = wire_tag_of(ringing->header("To"));
    EXPECT_FALSE(own_tag.empty());
    EXPECT_EQ(ringing->header("Supported"), "100rel, replaces, norefersub");
    EXPECT_EQ(ringing->header("Allow"), "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
    EXPECT_NE(ringing->header("Contact").find("sip:100@127.0.0.1:" + std::to_string(port)), std::string::npos)
        << ringing->header("Contact");

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "183"}, {"StateReason", "Session Progress"}});
    auto progress = phone.expect("SIP/2.0 183 Session Progress", {{"Content-Type", "application/sdp"}});
    ASSERT_TRUE(progress) << phone.error;
    EXPECT_NE(progress->body.find("m=audio "), std::string::npos);
    EXPECT_NE(progress->body.find("a=rtpmap:0 pcmu/8000"), std::string::npos);
    EXPECT_EQ(progress->body.find("a=crypto"), std::string::npos);

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "200"}, {"StateReason", "Ok"}});
    auto ok = phone.expect("SIP/2.0 200 Ok", {{"CSeq", "1 INVITE"}, {"Content-Type", "application/sdp"}});
    ASSERT_TRUE(ok) << phone.error;
    EXPECT_EQ(wire_tag_of(ok->header("To")), own_tag);

    ASSERT_TRUE(phone.send(wire_in_dialog("ACK", 1, own_tag)));
    ASSERT_TRUE(phone.send(wire_in_dialog("BYE", 2, own_tag)));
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

// StartDialog: UpdateCID and the INVITE, checked header by header as the leg
// hands it to the sending and as the phone receives it (lr routing through
// the phone as proxy, the Contact, the fixed headers, the codecs of the
// message); a 183 with 100rel is PRACKed, a 200 ACKed, and the responses come
// back as DialogResponse.
TEST(LegWire, StartDialogInviteAndItsResponses)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const proxy = "<sip:" + phone.host() + ";lr>";
    std::string const slot = start_outgoing(peer, phone, "sd-wire@test",
        {{"URI", proxy + ", <sip:200@" + phone.host() + ">"}, {"Diversion", "<sip:300@pbx.example>"},
            {"Picture", "http://pbx.example/p.png"}, {"Identity", "<sip:555@pbx.example>"},
            {"PrivacyStyle", "rfc3325"}, {"Codec", "speex pcma"}});
    ASSERT_FALSE(slot.empty());
    auto invites = captured_requests("INVITE", 1, 5000ms);
    ASSERT_EQ(invites.size(), 1u);
    sip_message const& invite = invites[0];
    EXPECT_EQ(test_support::to_std(invite.request_uri.serialize()), "sip:200@" + phone.host());
    ASSERT_EQ(invite.route.size(), 1u);
    EXPECT_EQ(test_support::to_std(invite.route[0].angle_content()), proxy);
    EXPECT_EQ(std::to_string(invite.call_port), slot);

    auto wire = phone.expect("INVITE sip:200@" + phone.host() + " SIP/2.0", {{"Call-ID", "sd-wire@test"}});
    ASSERT_TRUE(wire) << phone.error;
    std::string const own = "127.0.0.1:" + std::to_string(port);
    struct header_row {
        char const* name;
        std::string value;
        bool whole; // else: contains
    } const headers[] = {
        {"From", "\"Alice\" <sip:100@pbx.example>;tag=", false},
        {"To", "<sip:200@pbx.example>", true},
        {"Route", proxy, true},
        {"Contact", "<sip:100@" + own, false},
        {"Supported", "100rel, replaces, norefersub", true},
        {"Allow-Events", "refer", true},
        {"Allow", "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE", true},
        {"Accept", "application/sdp", true},
        {"User-Agent", "/", false},
        {"Diversion", "<sip:300@pbx.example>", true},
        {"Call-Info", "<http://pbx.example/p.png>;purpose=icon", true},
        {"P-Preferred-Identity", "<sip:555@pbx.example>", true},
        {"Content-Type", "application/sdp", true},
        {"CSeq", " INVITE", false},
        {"Via", "SIP/2.0/UDP " + own, false},
    };
    for (header_row const& h : headers) {
        std::string const v = wire->header(h.name);
        if (h.whole)
            EXPECT_EQ(v, h.value) << h.name;
        else
            EXPECT_NE(v.find(h.value), std::string::npos) << h.name << ": " << v;
    }
    EXPECT_FALSE(wire->has("Related-Call-ID"));
    // The message's codec list (speex names no codec here): PCMA alone.
    EXPECT_NE(wire->body.find("m=audio "), std::string::npos) << wire->body;
    EXPECT_NE(wire->body.find("a=rtpmap:8 pcma/8000"), std::string::npos) << wire->body;
    EXPECT_EQ(wire->body.find("a=rtpmap:0 "), std::string::npos) << wire->body;
    std::string const from_tag = wire_tag_of(wire->header("From"));
    EXPECT_FALSE(from_tag.empty());

    // A reliable 183 is PRACKed toward the Contact it gave.
    ASSERT_TRUE(phone.send(reply(*wire, "183 Session Progress", "callee1",
        "Contact: <sip:200@{host}>\r\nRequire: 100rel\r\nRSeq: 7\r\n", answer_sdp)));
    auto prack = phone.expect("PRACK sip:200@" + phone.host() + " SIP/2.0", {{"Call-ID", "sd-wire@test"}});
    ASSERT_TRUE(prack) << phone.error;
    EXPECT_EQ(prack->header("RAck"), "7 " + std::to_string(cseq_number(*wire)) + " INVITE");
    EXPECT_EQ(wire_tag_of(prack->header("To")), "callee1");
    EXPECT_EQ(wire_tag_of(prack->header("From")), from_tag);
    EXPECT_GT(cseq_number(*prack), cseq_number(*wire));
    ASSERT_TRUE(phone.send(reply(*prack, "200 OK", "")));

    // The answer is ACKed in the dialog.
    ASSERT_TRUE(phone.send(reply(*wire, "200 OK", "callee1", "Contact: <sip:200@{host}>\r\n", answer_sdp)));
    auto ack = phone.expect("ACK sip:200@" + phone.host() + " SIP/2.0", {{"Call-ID", "sd-wire@test"}});
    ASSERT_TRUE(ack) << phone.error;
    EXPECT_EQ(ack->header("CSeq"), std::to_string(cseq_number(*wire)) + " ACK");
    EXPECT_EQ(wire_tag_of(ack->header("To")), "callee1");

    auto reports = wait_slot(peer, "DialogResponse", slot, 2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].field("Code"), "183");
    EXPECT_EQ(reports[0].field("HasSdp"), "true");
    EXPECT_EQ(reports[1].field("Code"), "200");
}

// In-dialog requests of an outgoing leg follow the route set of its answer:
// the Record-Route entries in reverse order as Route, the Contact as
// Request-URI. The ACK and the BYE that a final state code sends both show
// it; the BYE's answer ends the leg once.
TEST(LegWire, InDialogRequestsCarryTheRouteSet)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = start_outgoing(peer, phone, "rs-wire@test");
    ASSERT_FALSE(slot.empty());
    auto invite = phone.expect("INVITE ", {{"Call-ID", "rs-wire@test"}});
    ASSERT_TRUE(invite) << phone.error;
    std::string const rr_a = "<sip:" + phone.host() + ";lr;rr=a>";
    std::string const rr_b = "<sip:" + phone.host() + ";lr;rr=b>";
    ASSERT_TRUE(phone.send(reply(*invite, "200 OK", "callee2",
        "Record-Route: " + rr_b + ", " + rr_a + "\r\nContact: <sip:200@{host};ct=1>\r\n", answer_sdp)));
    std::string const target = "sip:200@" + phone.host() + ";ct=1";
    auto ack = phone.expect("ACK " + target + " SIP/2.0", {{"Call-ID", "rs-wire@test"}});
    ASSERT_TRUE(ack) << phone.error;
    EXPECT_EQ(elements(*ack, "Route"), (std::vector<std::string> {rr_a, rr_b}));

    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "480"}, {"StateReason", "Gone"}});
    auto bye = phone.expect("BYE " + target + " SIP/2.0", {{"Call-ID", "rs-wire@test"}});
    ASSERT_TRUE(bye) << phone.error;
    EXPECT_EQ(elements(*bye, "Route"), (std::vector<std::string> {rr_a, rr_b}));
    EXPECT_EQ(wire_tag_of(bye->header("To")), "callee2");
    EXPECT_EQ(wire_tag_of(bye->header("From")), wire_tag_of(invite->header("From")));
    EXPECT_GT(cseq_number(*bye), cseq_number(*invite));
    EXPECT_NE(bye->header("Contact").find("sip:100@127.0.0.1:" + std::to_string(port)), std::string::npos);
    ASSERT_TRUE(phone.send(reply(*bye, "200 OK", "")));
    auto ended = wait_slot(peer, "DialogEND", slot);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(phone.silent_for(200ms));
    peer.pump();
    EXPECT_EQ(of_slot(peer.named("DialogEND"), slot).size(), 1u);
}

// A 302 with one Contact: followed with a new INVITE to it when the leg may
// (AcceptRedirect), otherwise reported with its target; ACKed either way.
TEST(LegWire, RedirectIsFollowedWhenAllowed)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    struct row {
        char const* call_id;
        bool allowed;
    } const rows[] = {{"redirect-yes@test", true}, {"redirect-no@test", false}};
    for (row const& r : rows) {
        bus_fields own;
        if (r.allowed)
            own.push_back({"AcceptRedirect", "true"});
        std::string const slot = start_outgoing(peer, phone, r.call_id, own);
        ASSERT_FALSE(slot.empty()) << r.call_id;
        auto invite = phone.expect("INVITE sip:200@", {{"Call-ID", r.call_id}});
        ASSERT_TRUE(invite) << phone.error;
        ASSERT_TRUE(phone.send(reply(*invite, "302 Moved Temporarily", "mover", "Contact: <sip:300@{host}>\r\n")));
        auto ack = phone.expect("ACK ", {{"Call-ID", r.call_id}});
        ASSERT_TRUE(ack) << r.call_id << " " << phone.error;
        EXPECT_EQ(ack->header("CSeq"), std::to_string(cseq_number(*invite)) + " ACK");
        EXPECT_EQ(wire_tag_of(ack->header("To")), "mover");
        if (r.allowed) {
            auto again = phone.expect("INVITE sip:300@" + phone.host() + " SIP/2.0", {{"Call-ID", r.call_id}});
            ASSERT_TRUE(again) << phone.error;
            EXPECT_EQ(wire_tag_of(again->header("From")), wire_tag_of(invite->header("From")));
            EXPECT_EQ(wire_tag_of(again->header("To")), "");
            EXPECT_GT(cseq_number(*again), cseq_number(*invite));
            peer.pump();
            EXPECT_TRUE(of_slot(peer.named("DialogResponse"), slot).empty());
        } else {
            auto reports = wait_slot(peer, "DialogResponse", slot, 1);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].field("Code"), "302");
            EXPECT_NE(reports[0].field("Redirect").find("sip:300@"), std::string::npos);
            EXPECT_TRUE(phone.silent_for(200ms));
        }
    }
}

// A final state code on an unanswered outgoing leg cancels its INVITE; above
// 1000 the CANCEL says the call was completed elsewhere.
TEST(LegWire, CancelOfAnOutgoingLegCarriesItsReason)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    struct row {
        char const* call_id;
        char const* code;
        std::string reason; // the CANCEL's Reason header, empty for none
    } const rows[] = {
        {"elsewhere@test", "1486", "SIP;cause=200;text=\"Call completed elsewhere\""},
        {"plain@test", "486", ""},
    };
    for (row const& r : rows) {
        std::string const slot = start_outgoing(peer, phone, r.call_id);
        ASSERT_FALSE(slot.empty());
        auto invite = phone.expect("INVITE ", {{"Call-ID", r.call_id}});
        ASSERT_TRUE(invite) << phone.error;
        ASSERT_TRUE(phone.send(reply(*invite, "180 Ringing", "ringer", "Contact: <sip:200@{host}>\r\n")));
        ASSERT_EQ(wait_slot(peer, "DialogResponse", slot, 1).size(), 1u);
        bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", r.code}, {"StateReason", "Busy Here"}});
        auto cancel = phone.expect("CANCEL " + invite->start_line.substr(7, invite->start_line.size() - 15),
            {{"Call-ID", r.call_id}});
        ASSERT_TRUE(cancel) << r.code << " " << phone.error;
        EXPECT_EQ(cancel->header("CSeq"), std::to_string(cseq_number(*invite)) + " CANCEL");
        EXPECT_EQ(cancel->header("Via"), invite->header("Via"));
        EXPECT_EQ(wire_tag_of(cancel->header("To")), "");
        EXPECT_EQ(cancel->header("Reason"), r.reason) << r.code;
        ASSERT_TRUE(phone.send(reply(*cancel, "200 OK", "")));
        ASSERT_TRUE(phone.send(reply(*invite, "487 Request Terminated", "ringer")));
        auto ack = phone.expect("ACK ", {{"Call-ID", r.call_id}});
        ASSERT_TRUE(ack) << phone.error;
        EXPECT_EQ(ack->header("CSeq"), std::to_string(cseq_number(*invite)) + " ACK");
    }
}

// An INVITE gets one 100; the leg asks for its policy, and only once that
// is answered for its state, with the fields of each question.
TEST(LegWire, AnInviteWaitsAtBothGatesWithOneTrying)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    ASSERT_TRUE(phone.send(invite_text()));
    ASSERT_TRUE(phone.expect("SIP/2.0 100 Trying", {{"Call-ID", phone.call_id()}, {"CSeq", "1 INVITE"}}))
        << phone.error;
    auto policy = wait_bus(peer, "GetDialogPolicy");
    ASSERT_EQ(policy.size(), 1u);
    std::string const slot = policy[0].field("Call-ID");
    std::string const target = "127.0.0.1:" + std::to_string(port);
    // The To as the leg holds it: with the tag the SIP server gave the call.
    std::string const to = policy[0].field("To");
    EXPECT_EQ(to.substr(0, to.find(";tag=") + 5), "<sip:100@" + target + ">;tag=");
    bus_fields const policy_fields = {{"Call-ID", slot},
        {"From", "\"Bob\" <sip:200@127.0.0.1>;tag=" + phone.tag()}, {"To", to},
        {"Transport", "udp:" + phone.host()}, {"Trunk", ""}};
    EXPECT_EQ(policy[0].fields, policy_fields);
    EXPECT_TRUE(peer.named("GetDialogState").empty());
    EXPECT_TRUE(phone.silent_for(100ms));

    bus_peer::post("SetDialogPolicy", {{"CallID", slot}, {"Found", "false"}});
    auto state = wait_bus(peer, "GetDialogState");
    ASSERT_EQ(state.size(), 1u);
    // The tags name the dialog for a later Replaces: the phone's in From,
    // the exchange's own in To.
    bus_fields const state_fields = {{"Call-ID", slot}, {"SIP-ID", phone.call_id()},
        {"From", "\"Bob\" <sip:200@127.0.0.1>;tag=" + phone.tag()}, {"To", to}, {"URI", "sip:100@" + target},
        {"Transport", "udp:" + phone.host()}, {"Codec", "-1"}};
    EXPECT_EQ(state[0].fields, state_fields);
    // No second 100, no second question.
    EXPECT_TRUE(phone.silent_for(200ms));
    peer.pump();
    EXPECT_EQ(peer.named("GetDialogPolicy").size(), 1u);
    EXPECT_EQ(peer.named("GetDialogState").size(), 1u);
}

// What the gates refuse, each on a call of its own: no codec in common
// (415), a source outside the account's trusted addresses (403), an account
// to prove (401, then the INVITE with its credentials goes on to the state
// question).
TEST(LegWire, TheGatesRefuseOnTheWire)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const opus =
        std::string(test_sdp::offer_session) + "m=audio 40000 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n";
    struct row {
        char const* name;
        std::string body;
        bus_fields policy;
        int status;
        char const* reason;
        bool user_agent;
        // Refused with 403 once the account is proved.
        bool refused_after_proof = false;
    } const rows[] = {
        {"no codec in common", opus, {}, 415, "Unsupported Media Type", false},
        // Challenged before the address is looked at: a refusal would tell
        // a stranger that the account exists.
        {"outside the trusted addresses", offer_sdp,
            {{"Trusted", "10.0.0.0/8"}, {"Realm", "pbx"}, {"Username", "200"}, {"Password", "pw"}}, 401,
            "Authentication Required", false, true},
        {"an account to prove", offer_sdp, {{"Realm", "pbx"}, {"Username", "200"}, {"Password", "pw"}}, 401,
            "Authentication Required", false},
    };
    for (row const& r : rows) {
        phone.new_call();
        size_t const asked = peer.named("GetDialogPolicy").size();
        std::string text = invite_text();
        text.replace(text.find(offer_sdp), offer_sdp.size(), r.body);
        ASSERT_TRUE(phone.send(text));
        auto policy = wait_bus(peer, "GetDialogPolicy", asked + 1);
        ASSERT_EQ(policy.size(), asked + 1) << r.name;
        std::string const slot = policy.back().field("Call-ID");
        bus_fields answer = {{"CallID", slot}, {"Found", "true"}};
        answer.insert(answer.end(), r.policy.begin(), r.policy.end());
        size_t const states = peer.named("GetDialogState").size();
        bus_peer::post("SetDialogPolicy", answer);
        auto refusal = phone.expect("SIP/2.0 " + std::to_string(r.status) + " " + r.reason,
            {{"Call-ID", phone.call_id()}, {"CSeq", "1 INVITE"}});
        ASSERT_TRUE(refusal) << r.name << " " << phone.error;
        if (r.user_agent) {
            EXPECT_NE(refusal->header("User-Agent").find('/'), std::string::npos) << r.name;
        }
        peer.pump();
        EXPECT_EQ(peer.named("GetDialogState").size(), states) << r.name;
        if (r.status != 401)
            continue;
        // The challenge names the realm; the INVITE again, with the digest
        // of the account, passes to the state question.
        std::string const challenge = refusal->header("WWW-Authenticate");
        EXPECT_NE(challenge.find("realm=\"pbx\""), std::string::npos) << challenge;
        size_t const n = challenge.find("nonce=\"");
        ASSERT_NE(n, std::string::npos) << challenge;
        std::string const nonce = challenge.substr(n + 7, challenge.find('"', n + 7) - n - 7);
        std::string const uri = "sip:100@127.0.0.1:" + std::to_string(port);
        std::string const response = test_support::to_std(auth_md5_hex(str(nonce.c_str()), str("200"), str("pbx"),
            str("pw"), str("INVITE"), str(uri.c_str()), str(), str(), str()));
        std::string again = invite_text();
        again.replace(again.find("CSeq: 1 INVITE"), 14,
            "CSeq: 2 INVITE\r\nAuthorization: Digest username=\"200\",realm=\"pbx\",nonce=\"" + nonce + "\",uri=\""
                + uri + "\",response=\"" + response + "\",algorithm=MD5");
        ASSERT_TRUE(phone.send(again));
        // The challenge freed its leg: the INVITE that answers it is a new
        // leg, which asks for the policy again.
        policy = wait_bus(peer, "GetDialogPolicy", asked + 2);
        ASSERT_EQ(policy.size(), asked + 2) << r.name;
        std::string const proven_slot = policy.back().field("Call-ID");
        answer.front().second = proven_slot;
        bus_peer::post("SetDialogPolicy", answer);
        if (r.refused_after_proof) {
            auto refused = phone.expect("SIP/2.0 403 Forbidden", {{"Call-ID", phone.call_id()}, {"CSeq", "2 INVITE"}});
            ASSERT_TRUE(refused) << r.name << " " << phone.error;
            EXPECT_NE(refused->header("User-Agent").find('/'), std::string::npos) << r.name;
            peer.pump();
            EXPECT_EQ(peer.named("GetDialogState").size(), states) << r.name;
            continue;
        }
        auto state = wait_bus(peer, "GetDialogState", states + 1);
        ASSERT_EQ(state.size(), states + 1) << phone.error;
        EXPECT_EQ(state.back().field("Call-ID"), proven_slot);
    }
}

// A caller that proves nothing, whose policy comes late: one 100 Trying
// at once, then the 401 of the account, sent once, and the leg is gone. The INVITE sent again (the 401 lost) meets no
// 100 kept for it: a new leg asks again, and the answer is a 401 again.
TEST(LegWire, ALatePolicyGivesOneTryingThenOneChallenge)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const invite = phone.fill(invite_text());
    bus_fields const policy = {{"Found", "true"}, {"Realm", "pbx"}, {"Username", "200"}, {"Password", "pw"}};
    for (size_t asked = 1; asked <= 2; asked++) {
        SCOPED_TRACE(asked);
        ASSERT_TRUE(phone.send_raw(invite));
        auto question = wait_bus(peer, "GetDialogPolicy", asked);
        ASSERT_EQ(question.size(), asked);
        ASSERT_TRUE(phone.expect("SIP/2.0 100 Trying", {{"CSeq", "1 INVITE"}})) << phone.error;
        bus_fields answer = {{"CallID", question.back().field("Call-ID")}};
        answer.insert(answer.end(), policy.begin(), policy.end());
        bus_peer::post("SetDialogPolicy", answer);
        auto challenge = phone.expect([](sip_text const& m) { return m.status() >= 200; });
        ASSERT_TRUE(challenge) << phone.error;
        EXPECT_EQ(challenge->status(), 401) << challenge->raw;
        EXPECT_EQ(challenge->header("CSeq"), "1 INVITE");
        // A 401 kept for an ACK would come again after 500 ms.
        EXPECT_TRUE(phone.silent_for(800ms)) << (phone.skipped.empty() ? "" : phone.skipped.back().raw);
    }
    peer.pump();
    EXPECT_TRUE(peer.named("GetDialogState").empty());
}

// The CSeq order of a ringing call: an INVITE that is not newer than the one
// held is dropped without answer (one with the same number would be a
// retransmission, which the SIP server answers), a newer request is served. One of the
// system's own INVITEs that comes back to it is a loop: 482.
TEST(LegWire, CSeqOrderAndLoops)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = open_call(phone, peer);
    ASSERT_FALSE(slot.empty());
    bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "180"}, {"StateReason", "Ringing"}});
    auto ringing = phone.expect("SIP/2.0 180");
    ASSERT_TRUE(ringing) << phone.error;
    std::string const own_tag = wire_tag_of(ringing->header("To"));
    struct row {
        std::string method;
        int cseq;
        int answer; // 0: dropped without an answer
    } const rows[] = {{"INVITE", 0, 0}, {"OPTIONS", 3, 200}, {"INVITE", 0, 0}, {"INFO", 4, 200}};
    for (row const& r : rows) {
        std::string text = wire_in_dialog(r.method, r.cseq, own_tag);
        if (r.method == "INVITE")
            text.replace(text.find("Content-Length: 0\r\n\r\n"), 21,
                "Contact: <sip:200@{host}>\r\nContent-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n"
                    + offer_sdp);
        ASSERT_TRUE(phone.send(text));
        std::string const cseq = std::to_string(r.cseq) + " " + r.method;
        if (r.answer == 0) {
            EXPECT_FALSE(phone.expect("SIP/2.0 ", {{"CSeq", cseq}}, 300ms)) << cseq;
        } else {
            EXPECT_TRUE(phone.expect("SIP/2.0 " + std::to_string(r.answer), {{"CSeq", cseq}})) << cseq << phone.error;
        }
    }

    // The system's own INVITE, sent back to it by the phone.
    std::string const out = start_outgoing(peer, phone, "loop-wire@test");
    ASSERT_FALSE(out.empty());
    auto invite = phone.expect("INVITE ", {{"Call-ID", "loop-wire@test"}});
    ASSERT_TRUE(invite) << phone.error;
    std::string back = invite->raw;
    back.insert(back.find("\r\n") + 2, "Via: SIP/2.0/UDP " + phone.host() + ";branch=z9hG4bKloop1\r\n");
    ASSERT_TRUE(phone.send_raw(back));
    auto loop = phone.expect("SIP/2.0 482 Loop Detected", {{"Call-ID", "loop-wire@test"}});
    ASSERT_TRUE(loop) << phone.error;
    EXPECT_EQ(loop->header("CSeq"), invite->header("CSeq"));
}

// Each method of an answered call reaches its handler: its answer on the
// wire and its report on the bus.
TEST(LegWire, EachMethodReachesItsHandler)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const slot = open_call(phone, peer);
    ASSERT_FALSE(slot.empty());
    bus_peer::post("SetDialogState",
        {{"CallID", slot}, {"StateCode", "200"}, {"StateReason", "Ok"}, {"AnalyseDTMF", "true"}});
    auto ok = phone.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ok) << phone.error;
    std::string const own_tag = wire_tag_of(ok->header("To"));
    ASSERT_TRUE(phone.send(wire_in_dialog("ACK", 1, own_tag)));
    struct row {
        std::string method;
        std::string headers;
        std::string type;
        std::string body;
        int status;
        std::string report;       // the bus message, empty for none
        bus_fields report_fields; // checked beside Call-ID
        std::string answer_header; // name: value the answer carries
    } const rows[] = {
        {"OPTIONS", "", "", "", 200, "", {}, ""},
        {"NOTIFY", "Event: talk\r\n", "", "", 200, "", {}, ""},
        {"MESSAGE", "", "text/plain", "hello", 501, "", {}, ""},
        {"INFO", "", "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 200, "DialogDTMF", {{"DTMF", "5"}},
            ""},
        {"INFO", "X-ClientCode: 1234\r\n", "", "", 200, "CMC", {{"Cmc", "1234"}}, ""},
        {"INFO", "Record: on\r\n", "", "", 200, "DialogRec", {{"State", "on"}}, "Record: on"},
        {"REFER", "Refer-To: <sip:300@pbx>\r\nReferred-By: <sip:200@pbx>\r\nRefer-Sub: false\r\n", "", "", 202,
            "DialogRefer", {{"ReferTo", "<sip:300@pbx>"}, {"ReferredBy", "<sip:200@pbx>"}}, ""},
        {"UPDATE", "", "", "", 200, "", {}, ""},
    };
    int cseq = 10;
    for (row const& r : rows) {
        std::string text = wire_in_dialog(r.method, cseq, own_tag);
        std::string tail = r.headers;
        if (!r.type.empty())
            tail += "Content-Type: " + r.type + "\r\n";
        tail += "Content-Length: {content-length}\r\n\r\n" + r.body;
        text.replace(text.find("Content-Length: 0\r\n\r\n"), 21, tail);
        size_t const before = r.report.empty() ? 0 : peer.named(r.report).size();
        ASSERT_TRUE(phone.send(text));
        std::string const cseq_text = std::to_string(cseq) + " " + r.method;
        auto answer = phone.expect("SIP/2.0 " + std::to_string(r.status), {{"CSeq", cseq_text}});
        ASSERT_TRUE(answer) << cseq_text << " " << phone.error;
        EXPECT_EQ(wire_tag_of(answer->header("To")), own_tag) << cseq_text;
        if (!r.answer_header.empty()) {
            size_t const colon = r.answer_header.find(':');
            EXPECT_EQ(answer->header(r.answer_header.substr(0, colon)), r.answer_header.substr(colon + 2));
        }
        if (!r.report.empty()) {
            auto reports = wait_bus(peer, r.report, before + 1);
            ASSERT_EQ(reports.size(), before + 1) << cseq_text;
            EXPECT_EQ(reports.back().field("Call-ID"), slot);
            for (auto const& f : r.report_fields)
                EXPECT_EQ(reports.back().field(f.first), f.second) << cseq_text << " " << f.first;
        }
        cseq++;
    }
    EXPECT_TRUE(phone.silent_for(200ms));

    // A REFER that keeps its implicit subscription (compact Refer-To): 202,
    // then one NOTIFY in the dialog whose sipfrag body reports the transfer,
    // and DialogRefer with the target.
    size_t const refers = peer.named("DialogRefer").size();
    std::string refer = wire_in_dialog("REFER", cseq, own_tag);
    refer.replace(refer.find("Content-Length: 0\r\n\r\n"), 21,
        "r: <sip:301@pbx>\r\nb: <sip:200@pbx>\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(phone.send(refer));
    auto accepted = phone.expect("SIP/2.0 202", {{"CSeq", std::to_string(cseq) + " REFER"}});
    ASSERT_TRUE(accepted) << phone.error;
    auto notify = phone.expect("NOTIFY ", {{"Event", "refer"}});
    ASSERT_TRUE(notify) << phone.error;
    EXPECT_EQ(notify->header("Content-Type"), "message/sipfrag");
    EXPECT_EQ(notify->header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(notify->body, "SIP/2.0 200 Ok\r\n");
    EXPECT_EQ(notify->header("Call-ID"), accepted->header("Call-ID"));
    auto reports = wait_bus(peer, "DialogRefer", refers + 1);
    ASSERT_EQ(reports.size(), refers + 1);
    EXPECT_EQ(reports.back().field("ReferTo"), "<sip:301@pbx>");
    EXPECT_EQ(reports.back().field("ReferredBy"), "<sip:200@pbx>");
}

// The paging form: a leg without dialog that sends the codec of the payload
// type to the destination (loopback here: no group to join in a test) until
// call control ends it; an unknown form takes a slot and sends nothing.
TEST(LegWire, PagingSendsMediaWithoutADialog)
{
    int const port = start_sip_half();
    std::thread([] { run_pbxsrv_rtp(); }).detach();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    struct row {
        char const* call_id;
        char const* form; // "{port}": the listener's
        int payload_type; // -1: nothing is sent
    } const rows[] = {{"page-pcma@test", "ip:127.0.0.1:{port}:8", 8}, {"page-odd@test", "tel:127.0.0.1:{port}:0", -1}};
    for (row const& r : rows) {
        int const listener = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        std::string form = r.form;
        form.replace(form.find("{port}"), 6, std::to_string(ntohs(a.sin_port)));
        size_t const before = peer.named("UpdateCID").size();
        bus_peer::post("StartDialog",
            {{"CallID", r.call_id}, {"MediaDestination", form}, {"To", "<sip:paging@pbx.example>"}});
        auto update = wait_bus(peer, "UpdateCID", before + 1);
        ASSERT_EQ(update.size(), before + 1);
        std::string const slot = update.back().field("New");
        pollfd p {listener, POLLIN, 0};
        // Silence is withheld up to a second before a packet keeps the
        // stream alive.
        int const ready = poll(&p, 1, r.payload_type < 0 ? 300 : 3000);
        if (r.payload_type < 0) {
            EXPECT_EQ(ready, 0) << r.call_id;
        } else {
            ASSERT_EQ(ready, 1) << r.call_id;
            unsigned char packet[2048];
            ssize_t const got = recv(listener, packet, sizeof packet, 0);
            ASSERT_GE(got, 12);
            EXPECT_EQ(packet[0], 0x80);
            EXPECT_EQ(packet[1] & 0x7f, r.payload_type);
            EXPECT_EQ(got, 12 + 160) << "20 ms of G.711";
        }
        ::close(listener);
        bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "600"}});
        auto ended = wait_slot(peer, "DialogEND", slot);
        ASSERT_EQ(ended.size(), 1u) << r.call_id;
        auto hangups = of_slot(peer.named("DialogHangup"), slot);
        ASSERT_EQ(hangups.size(), 1u);
        EXPECT_EQ(hangups[0].field("Reason"), "bye");
    }
    // Never a SIP message.
    EXPECT_TRUE(phone.silent_for(100ms));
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
    std::string const own_tag = wire_tag_of(ok->header("To"));
    ASSERT_TRUE(phone.send(wire_in_dialog("ACK", 1, own_tag)));
    // The question named the dialog by both tags: the phone's in From, the
    // exchange's in To.
    EXPECT_EQ(state[0].field("From"), "\"Bob\" <sip:200@127.0.0.1>;tag=" + phone.tag());
    EXPECT_EQ(wire_tag_of(state[0].field("To")), own_tag);

    bus_peer::post("SetDialogCID",
        {{"CallID", slot}, {"From", "\"Carl\" <sip:43@pbx>"}, {"To", "<sip:41@pbx>"}, {"Only", "true"}});
    auto info = phone.expect("INFO ", {{"Content-Type", "message/sipfrag"}});
    ASSERT_TRUE(info) << phone.error;
    EXPECT_EQ(info->body, "From: \"Carl\" <sip:43@pbx>\r\nTo: <sip:41@pbx>\r\n");
    // The dialog's own identity is unchanged.
    EXPECT_EQ(wire_tag_of(info->header("From")), own_tag);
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
    std::string const own_tag = wire_tag_of(ok->header("To"));
    ASSERT_TRUE(phone.send(wire_in_dialog("ACK", 1, own_tag)));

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
        std::string request = wire_in_dialog("REFER", cseq, own_tag);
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
