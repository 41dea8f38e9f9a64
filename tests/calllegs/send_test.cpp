// What a leg sends, captured where the SIP server would put it on the wire:
// the requests with identity, routing, Contact and credentials, the
// responses, the state code's actions, the response entry and the route sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap.h"
#include "sip/sip_trace.h"
#include "tests/calllegs/leg_test_support.h"
#include "tests/support/sdp.h"

using namespace leg_test;
using test_support::bus_fields;
using test_support::bus_peer;

namespace {

std::string const send_pcmu_sdp =
    std::string(test_sdp::offer_session) + "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

str send_make(std::string const& t) { return str(t.data(), int(t.size())); }

std::string value_of(sip_message const& m, char const* name) { return s(m.get_other_header(str(name), str())); }

std::vector<std::string> header_names(sip_message const& m)
{
    std::vector<std::string> v;
    for (auto const& h : m.other_headers)
        v.push_back(s(h.name));
    return v;
}

std::vector<std::string> routes(sip_message const& m)
{
    std::vector<std::string> v;
    for (auto const& r : m.route)
        v.push_back(s(r.angle_content()));
    return v;
}

std::vector<std::string> route_list(call_port const& c, std::string const& tag)
{
    std::vector<std::string> v;
    auto i = c.route_sets.find(send_make(tag));
    if (i != c.route_sets.end())
        for (auto const& r : i->second.routes)
            v.push_back(s(r.angle_content()));
    return v;
}

std::vector<std::string> const invite_headers
    = {"Supported", "Allow-Events", "Allow", "Accept", "User-Agent"};

class sending : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_table();
        drain_bus();
        ctrl_write_setting(ctrl_settings::max_ring_duration, str("60"));
        ctrl_write_setting(ctrl_settings::app_user_agent, str("tolmund-test"));
    }
    void TearDown() override { reset_table(); }

    // An outgoing leg as StartDialog makes it, with the initial route.
    int outgoing(std::string const& uri = "<sip:200@192.0.2.5:5062>")
    {
        int const n = allocate_call_port(str("out-1@test"), str("own1"));
        if (n < 0 || !call_ports[n].init(str("out-1@test")))
            return -1;
        call_port& c = call_ports[n];
        c.state_received = true;
        c.from = str("\"Alice\" <sip:100@pbx.example>;tag=own1");
        c.to = str("<sip:200@pbx.example>");
        std::vector<from_to_spec> list;
        sip_message::add_to_list(list, send_make(uri));
        c.set_initial_route(list, str(), str());
        return n;
    }

    // A response of the far end to the leg's INVITE.
    sip_message response(int code, std::string const& reason, std::string const& extra, int cseq = 12,
        std::string const& tag = "far1", std::string const& body = "")
    {
        std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason
            + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
              "From: \"Alice\" <sip:100@pbx.example>;tag=own1\r\nTo: <sip:200@pbx.example>"
            + (tag.empty() ? "" : ";tag=" + tag) + "\r\nCall-ID: out-1@test\r\nCSeq: " + std::to_string(cseq)
            + " INVITE\r\n" + extra;
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return sip_message(send_make(t));
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> v;
        for (auto const& m : sent())
            v.push_back(m.is_request ? s(m.method) : std::to_string(m.status_code));
        return v;
    }

    bus_peer peer;
};

} // namespace

// StartDialog through the bus's own dispatcher: UpdateCID, then an INVITE
// with the fixed headers in order, the lr routing of the URI list, the
// Contact of the user name, the credentials and the SDP offer.
TEST_F(sending, start_dialog_sends_the_invite_header_by_header)
{
    bus_fields const fields = {{"CallID", "sd-1@test"}, {"AlertInfo", ""},
        {"URI", "<sip:proxy.example;lr>, <sip:200@192.0.2.5:5062>"}, {"From", "\"Alice\" <sip:100@pbx.example>"},
        {"To", "\"Bob\" <sip:200@pbx.example>"}, {"OutboundProxy", ""}, {"Username", "100"},
        {"Password", "secret"}, {"Picture", "http://pbx.example/alice.png"}, {"Diversion", "<sip:300@pbx.example>"},
        {"AnalyseDTMF", "false"}, {"CodecLock", "false"}};
    ASSERT_TRUE(handle_ssoap(soap_put_in_envelope(bus_peer::element("StartDialog", fields))));
    peer.pump();
    auto update = peer.named("UpdateCID");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].field("Old"), "sd-1@test");
    int const n = std::stoi(update[0].field("New"));
    ASSERT_FALSE(call_ports[n].empty());

    ASSERT_EQ(methods(), std::vector<std::string> {"INVITE"});
    sip_message const& invite = sent()[0];
    EXPECT_EQ(s(invite.request_uri.serialize()), "sip:200@192.0.2.5:5062");
    EXPECT_EQ(routes(invite), std::vector<std::string> {"<sip:proxy.example;lr>"});
    EXPECT_FALSE(invite.strict_route);
    EXPECT_EQ(s(invite.call_id), "sd-1@test");
    EXPECT_EQ(s(invite.from.display_name()), "Alice");
    EXPECT_EQ(s(invite.from.addr_spec().serialize()), "sip:100@pbx.example");
    EXPECT_FALSE(invite.from.tag().empty());
    EXPECT_EQ(s(invite.from.tag()), s(call_ports[n].from.tag()));
    EXPECT_TRUE(invite.to.tag().empty());
    EXPECT_EQ(s(invite.to.addr_spec().serialize()), "sip:200@pbx.example");
    // The fixed set in order, then Diversion (no trunk) and the picture.
    std::vector<std::string> expected = invite_headers;
    expected.push_back("Diversion");
    expected.push_back("Call-Info");
    EXPECT_EQ(header_names(invite), expected);
    EXPECT_EQ(value_of(invite, "Supported"), "100rel, replaces, norefersub");
    EXPECT_EQ(value_of(invite, "Allow-Events"), "refer");
    EXPECT_EQ(value_of(invite, "Allow"), "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
    EXPECT_EQ(value_of(invite, "Accept"), "application/sdp");
    EXPECT_EQ(value_of(invite, "User-Agent"), std::string("tolmund-test/") + TOLMUND_VERSION);
    EXPECT_EQ(value_of(invite, "Diversion"), "<sip:300@pbx.example>");
    EXPECT_EQ(value_of(invite, "Call-Info"), "<http://pbx.example/alice.png>;purpose=icon");
    ASSERT_EQ(invite.contact.size(), 1u);
    EXPECT_EQ(s(invite.contact[0].addr_spec().serialize()), "sip:100@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");
    EXPECT_EQ(s(invite.content_type), "application/sdp");
    ASSERT_EQ(invite.sdp_bodies.size(), 1u);
    EXPECT_FALSE(invite.sdp_bodies[0].media.empty());
    EXPECT_EQ(s(invite.auth_user), "100");
    EXPECT_EQ(s(invite.auth_password), "secret");
    EXPECT_EQ(invite.call_port, n);
    EXPECT_TRUE(invite.outbound_proxy.empty());

    call_port const& c = call_ports[n];
    EXPECT_EQ(c.state_code, 100);
    EXPECT_TRUE(c.invite_pending);
    EXPECT_TRUE(c.invite_timer.pending());
    EXPECT_EQ(s(c.service_access), "NR");
    EXPECT_EQ(c.last_invite_sent.method, m_invite);
}

// The first route without "lr": strict routing.
TEST_F(sending, strict_routing_puts_the_first_hop_in_the_request_uri)
{
    int const n = outgoing("<sip:proxy.example>, <sip:200@192.0.2.5>");
    ASSERT_GE(n, 0);
    call_ports[n].set_state_code(100, str("Trying"));
    ASSERT_EQ(methods(), std::vector<std::string> {"INVITE"});
    EXPECT_EQ(s(sent()[0].request_uri.serialize()), "sip:proxy.example");
    EXPECT_EQ(routes(sent()[0]), std::vector<std::string> {"<sip:200@192.0.2.5>"});
    EXPECT_TRUE(sent()[0].strict_route);
}

// The identity table by privacy mode.
TEST_F(sending, identity_and_privacy_by_mode)
{
    struct row {
        char const* mode;
        char const* identity;
        bool anonymous;
        bool incoming;
        std::vector<std::pair<std::string, std::string>> headers; // expected, in order
        char const* from;                                         // From without tag
    };
    std::vector<row> const rows = {
        {"RPI", "", true, false, {}, "\"Alice\" <sip:100@pbx.example>"},
        {"", "<sip:555@pbx.example>", false, false, {{"P-Asserted-Identity", "<sip:555@pbx.example>"}},
            "\"Alice\" <sip:100@pbx.example>"},
        {"rfc3325", "<sip:555@pbx.example>", false, false, {{"P-Preferred-Identity", "<sip:555@pbx.example>"}},
            "\"Alice\" <sip:100@pbx.example>"},
        {"nohide", "<sip:555@pbx.example>", true, false,
            {{"P-Preferred-Identity", "<sip:555@pbx.example>"}, {"Privacy", "id"}}, "\"Alice\" <sip:100@pbx.example>"},
        {"false", "", true, false, {}, "Anonymous <sip:anonymous@anonymous.invalid>"},
        {"false", "<sip:555@pbx.example>", false, false, {}, "<sip:555@pbx.example>"},
        {"other", "<sip:555@pbx.example>", true, false,
            {{"P-Asserted-Identity", "<sip:555@pbx.example>"}, {"Privacy", "id"}},
            "Anonymous <sip:anonymous@anonymous.invalid>"},
        {"true", "<sip:555@pbx.example>", true, false,
            {{"Remote-Party-ID", "\"Alice\" <sip:100@pbx.example>;party=calling;screen=yes;privacy=full"}},
            "<sip:555@pbx.example>"},
        {"rpi", "<sip:555@pbx.example>", false, true,
            {{"Remote-Party-ID", "\"Alice\" <sip:100@pbx.example>;party=called;screen=yes"}}, "<sip:555@pbx.example>"},
    };
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " " + r.identity);
        sent().clear();
        c.privacy_mode = str(r.mode);
        c.preferred_identity = str(r.identity);
        c.anonymous = r.anonymous;
        c.incoming = r.incoming;
        c.notify_talk(str("talk"));
        ASSERT_EQ(sent().size(), 1u);
        sip_message const& m = sent()[0];
        std::vector<std::pair<std::string, std::string>> got;
        for (auto const& h : m.other_headers)
            if (s(h.name) != "Event")
                got.emplace_back(s(h.name), s(h.value));
        EXPECT_EQ(got, r.headers);
        from_to_spec bare = m.from;
        EXPECT_EQ(s(bare.tag()), "own1");
        bare.set_tag(str());
        EXPECT_EQ(s(bare.angle_content()), r.from);
    }
}

// The state code on an outgoing leg: one INVITE on the first code below
// 200 only; 1486 cancels with the Reason; nothing after an end.
TEST_F(sending, state_codes_of_an_outgoing_leg)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_state_code(100, str("Trying"));
    c.set_state_code(180, str("Ringing"));
    c.set_state_code(183, str("Progress"));
    EXPECT_EQ(methods(), std::vector<std::string> {"INVITE"});
    EXPECT_EQ(c.state_code, 183);

    c.set_state_code(1486, str("Busy Here"));
    ASSERT_EQ(methods(), (std::vector<std::string> {"INVITE", "CANCEL"}));
    sip_message const& cancel = sent()[1];
    EXPECT_EQ(value_of(cancel, "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
    EXPECT_TRUE(cancel.invite_transaction);
    EXPECT_TRUE(cancel.to.tag().empty());
    EXPECT_TRUE(cancel.contact.empty());
    EXPECT_EQ(c.state_code, 486);
    EXPECT_TRUE(c.hangup_sent);

    c.set_state_code(200, str("Ok"));
    c.set_state_code(180, str("Ringing"));
    c.send_hangup(str("bye"));
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(c.state_code, 486);
}

// The ring timer ends an unanswered outgoing leg with a CANCEL.
TEST_F(sending, ring_timer_cancels)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_ports[n].set_state_code(100, str("Trying"));
    call_port::cancel_timeout_proc(n);
    ASSERT_EQ(methods(), (std::vector<std::string> {"INVITE", "CANCEL"}));
    EXPECT_EQ(s(call_ports[n].disconnect_reason), "timeout");
    EXPECT_TRUE(value_of(sent()[1], "Reason").empty());
    call_port::cancel_timeout_proc(600);
    call_port::cancel_timeout_proc(-1);
    EXPECT_EQ(sent().size(), 2u);
}

// The response entry: PRACK for 100rel, ACK and route set for a 2xx,
// DialogResponse for each.
TEST_F(sending, responses_are_pracked_acknowledged_and_reported)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_state_code(100, str("Trying"));
    drain_bus();
    sent().clear();

    sip_message early = response(183, "Session Progress",
        "Require: 100rel\r\nRSeq: 7\r\nContact: <sip:200@192.0.2.5:5062>\r\n", 12, "far1", send_pcmu_sdp);
    c.handle_dialog_response(early);
    ASSERT_EQ(methods(), std::vector<std::string> {"PRACK"});
    EXPECT_EQ(value_of(sent()[0], "RAck"), "7 12 INVITE");
    EXPECT_EQ(s(sent()[0].to.tag()), "far1");
    EXPECT_EQ(s(sent()[0].request_uri.serialize()), "sip:200@192.0.2.5:5062");

    sent().clear();
    sip_message ok = response(200, "OK",
        "Record-Route: <sip:a.example;lr>\r\nRecord-Route: <sip:b.example;lr>\r\nContact: <sip:200@192.0.2.5:5062>\r\n",
        12, "far1", send_pcmu_sdp);
    c.handle_dialog_response(ok);
    ASSERT_EQ(methods(), std::vector<std::string> {"ACK"});
    EXPECT_FALSE(c.connect_time.empty());
    EXPECT_FALSE(c.invite_pending);
    EXPECT_FALSE(c.invite_timer.pending());
    EXPECT_TRUE(c.last_invite_sent.empty());
    // The early entry was not fixed: the 2xx replaces it, reversed.
    EXPECT_EQ(route_list(c, "far1"),
        (std::vector<std::string> {"<sip:b.example;lr>", "<sip:a.example;lr>", "<sip:200@192.0.2.5:5062>"}));
    EXPECT_EQ(s(sent()[0].request_uri.serialize()), "sip:200@192.0.2.5:5062");
    EXPECT_EQ(routes(sent()[0]), (std::vector<std::string> {"<sip:b.example;lr>", "<sip:a.example;lr>"}));

    // In-dialog requests follow the route set.
    sent().clear();
    c.send_bye(c.to.tag());
    ASSERT_EQ(methods(), std::vector<std::string> {"BYE"});
    EXPECT_EQ(s(sent()[0].request_uri.serialize()), "sip:200@192.0.2.5:5062");
    EXPECT_EQ(routes(sent()[0]), (std::vector<std::string> {"<sip:b.example;lr>", "<sip:a.example;lr>"}));
    EXPECT_FALSE(c.bye_sent_time.empty());

    peer.pump();
    auto reports = peer.named("DialogResponse");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].field("Code"), "183");
    EXPECT_EQ(reports[0].field("CSeq"), "12");
    EXPECT_EQ(reports[0].field("Method"), "INVITE");
    EXPECT_EQ(reports[0].field("HasSdp"), "true");
    EXPECT_EQ(reports[0].field("Redirect"), "<sip:200@192.0.2.5:5062>");
    EXPECT_EQ(reports[0].field("Explanation"), "Session Progress");
    EXPECT_EQ(reports[1].field("Code"), "200");
    EXPECT_EQ(reports[1].field("State"), "sendrecv");
}

// A 302 with one Contact is followed when allowed, not reported; with two it
// is acknowledged and reported with an empty Redirect.
TEST_F(sending, redirects)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.accept_redirect = true;
    c.set_state_code(100, str("Trying"));
    drain_bus();
    sent().clear();
    sip_message moved = response(302, "Moved Temporarily", "Contact: <sip:300@192.0.2.9>\r\n");
    c.handle_dialog_response(moved);
    ASSERT_EQ(methods(), (std::vector<std::string> {"ACK", "INVITE"}));
    EXPECT_TRUE(sent()[0].invite_transaction);
    EXPECT_EQ(s(sent()[0].to.tag()), "far1");
    EXPECT_EQ(s(sent()[1].request_uri.serialize()), "sip:300@192.0.2.9");
    EXPECT_TRUE(c.invite_pending);
    peer.pump();
    EXPECT_TRUE(peer.named("DialogResponse").empty());

    sent().clear();
    sip_message two = response(302, "Moved Temporarily", "Contact: <sip:300@192.0.2.9>, <sip:301@192.0.2.9>\r\n");
    c.handle_dialog_response(two);
    ASSERT_EQ(methods(), std::vector<std::string> {"ACK"});
    EXPECT_FALSE(c.invite_pending);
    peer.pump();
    auto reports = peer.named("DialogResponse");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].field("Code"), "302");
    EXPECT_EQ(reports[0].field("Redirect"), "");
}

// A locally made 408 cancels and is reported without ACK; a 2xx after the
// hang-up is acknowledged, followed by BYE, and still reported.
TEST_F(sending, local_timeout_and_late_answer)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_state_code(100, str("Trying"));
    drain_bus();
    sent().clear();
    sip_message timeout = response(408, "Request Timeout", "", 12, "");
    timeout.timeout = true;
    c.handle_dialog_response(timeout);
    EXPECT_EQ(methods(), std::vector<std::string> {"CANCEL"});
    peer.pump();
    ASSERT_EQ(peer.named("DialogResponse").size(), 1u);

    int const m = outgoing();
    ASSERT_GE(m, 0);
    call_port& d = call_ports[m];
    d.set_state_code(100, str("Trying"));
    d.send_hangup(str("bye"));
    sent().clear();
    sip_message late = response(200, "OK", "Contact: <sip:200@192.0.2.5:5062>\r\n", 12, "far2", send_pcmu_sdp);
    d.handle_dialog_response(late);
    ASSERT_EQ(methods(), (std::vector<std::string> {"ACK", "BYE"}));
    EXPECT_EQ(s(sent()[1].to.tag()), "far2");
    peer.pump();
    auto reports = peer.named("DialogResponse");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].field("Code"), "200");
}

// SRTP required and no key in the answer: BYE and a 415 report before the
// 2xx report.
TEST_F(sending, secure_answer_without_key)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.secure = true;
    c.set_state_code(100, str("Trying"));
    EXPECT_TRUE(sent()[0].secure_only);
    drain_bus();
    sent().clear();
    sip_message ok = response(200, "OK", "Contact: <sip:200@192.0.2.5:5062>\r\n", 12, "far1", send_pcmu_sdp);
    c.handle_dialog_response(ok);
    EXPECT_EQ(methods(), (std::vector<std::string> {"ACK", "BYE"}));
    peer.pump();
    auto reports = peer.named("DialogResponse");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].field("Code"), "415");
    EXPECT_EQ(reports[0].field("Explanation"), "Unsupported Media Type");
    EXPECT_EQ(reports[0].field("HasSdp"), "false");
    EXPECT_EQ(reports[1].field("Code"), "200");
}

// Route sets from requests and responses.
TEST_F(sending, route_sets_per_tag)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    sip_message invite(send_make("INVITE sip:100@pbx SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nFrom: <sip:1@x>;tag=caller\r\n"
                            "To: <sip:100@pbx>\r\nCall-ID: out-1@test\r\nCSeq: 1 INVITE\r\n"
                            "Record-Route: <sip:a;lr>, <sip:b;lr>\r\nContact: <sip:c>\r\nContent-Length: 0\r\n\r\n"));
    c.extract_routing(invite);
    EXPECT_EQ(route_list(c, "caller"), (std::vector<std::string> {"<sip:a;lr>", "<sip:b;lr>", "<sip:c>"}));

    c.extract_routing(response(180, "Ringing", "Contact: <sip:fork1>\r\n", 1, "f1"));
    c.extract_routing(response(200, "OK", "Record-Route: <sip:a;lr>, <sip:b;lr>\r\nContact: <sip:c>\r\n", 1, "f2"));
    EXPECT_EQ(route_list(c, "f1"), std::vector<std::string> {"<sip:fork1>"});
    EXPECT_EQ(route_list(c, "f2"), (std::vector<std::string> {"<sip:b;lr>", "<sip:a;lr>", "<sip:c>"}));
    EXPECT_FALSE(c.route_sets[str("f1")].confirmed);
    EXPECT_TRUE(c.route_sets[str("f2")].confirmed);
    // A later 180 of the fixed tag, a response without Contact and an error
    // response change nothing.
    c.extract_routing(response(180, "Ringing", "Contact: <sip:other>\r\n", 1, "f2"));
    c.extract_routing(response(183, "Progress", "", 1, "f3"));
    c.extract_routing(response(486, "Busy", "Contact: <sip:busy>\r\n", 1, "f4"));
    EXPECT_EQ(route_list(c, "f2"), (std::vector<std::string> {"<sip:b;lr>", "<sip:a;lr>", "<sip:c>"}));
    EXPECT_EQ(c.route_sets.count(str("f3")), 0u);
    EXPECT_EQ(c.route_sets.count(str("f4")), 0u);
}

// A request without a route set is not sent and not remembered.
TEST_F(sending, no_route_set_sends_nothing)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.route_sets.clear();
    c.forward_info(str("hello"));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(c.last_request_sent.empty());
}

namespace {
bool test_trunk(str const& name, leg_trunk& out)
{
    if (name != "t1")
        return false;
    out.public_address = ip_port(str("\xc6\x33\x64\x07", 4), 5080);
    out.icid_value = str("icid-1");
    out.domains = str("example.net other.net");
    out.rfc_rtp = true;
    out.dtmf = true;
    return true;
}
} // namespace

// The trunk binding: Contact, charging vector, media flags; unbinding
// restores the symmetric-RTP setting.
TEST_F(sending, trunk_binding)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    c.set_trunk(str("lo"));
    EXPECT_EQ(s(c.contact.serialize()), "sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}");

    leg_services.find_trunk = &test_trunk;
    c.set_trunk(str("unknown"));
    EXPECT_EQ(s(c.trunk_name), "unknown");
    EXPECT_TRUE(c.symmetric_rtp);
    c.set_trunk(str("t1"));
    EXPECT_EQ(s(c.contact.serialize()), "sip:198.51.100.7:5080;transport=udp");
    EXPECT_EQ(s(c.orig_ioi), "example.net");
    EXPECT_FALSE(c.symmetric_rtp);
    EXPECT_TRUE(c.transcode_dtmf);
    c.policy_user = str("trunkuser");
    c.send_aoc_info(str("<aoc/>"));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(value_of(sent()[0], "P-Charging-Vector"),
        "icid-value=icid-1;icid-generated-at={x-pre-adr};orig-ioi=example.net");
    EXPECT_EQ(s(sent()[0].contact[0].addr_spec().serialize()), "sip:trunkuser@198.51.100.7:5080;transport=udp");
    EXPECT_EQ(s(sent()[0].content_type), "application/vnd.etsi.aoc+xml");

    c.set_trunk(str());
    EXPECT_TRUE(c.symmetric_rtp);
    EXPECT_TRUE(c.icid_value.empty());
    EXPECT_FALSE(c.transcode_dtmf);
}

// DTMF relay bodies.
TEST_F(sending, telephone_event_bodies)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    struct row {
        char key;
        char const* body;
    };
    std::vector<row> const rows = {{'5', "Signal= 5\r\nDuration= 160"}, {0, "Signal= 0\r\nDuration= 160"},
        {11, "Signal= #\r\nDuration= 160"}, {12, "Signal= A\r\nDuration= 160"}, {16, "Signal= F\r\nDuration= 160"}};
    for (row const& r : rows) {
        sent().clear();
        call_ports[n].send_telephone_event(r.key);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(s(sent()[0].content_type), "application/dtmf-relay");
        ASSERT_EQ(sent()[0].other_bodies.size(), 1u);
        EXPECT_EQ(s(sent()[0].other_bodies[0]), r.body);
    }
}

// The leg's trace keeps neither SRTP keys nor digest credentials.
TEST_F(sending, trace_hides_keys_and_credentials)
{
    int const n = outgoing();
    ASSERT_GE(n, 0);
    std::string const packet = "INVITE sip:1@x SIP/2.0\r\n"
                               "Authorization: Digest username=\"100\", response=\"0123456789abcdef\"\r\n"
                               "proxy-authorization :Digest nonce=\"abc\",\r\n response=\"fedcba9876543210\"\r\n"
                               "Content-Length: 0\r\n\r\n"
                               "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    call_ports[n].add_log(send_make(packet), str("Tx"), str("udp:127.0.0.1:5060"));
    std::string const log = s(call_ports[n].sip_log);
    EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos) << log;
    EXPECT_EQ(log.find("fedcba9876543210"), std::string::npos) << log;
    EXPECT_EQ(log.find("abc\""), std::string::npos) << log;
    EXPECT_EQ(log.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: Digest [removed]"), std::string::npos) << log;
    EXPECT_NE(log.find("Content-Length: 0"), std::string::npos) << log;
}

namespace {

// An incoming call from a phone that supports 100rel, both gates open.
int incoming_call(std::string const& call_id)
{
    std::string const t = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-in1\r\n"
                          "From: \"Bob\" <sip:200@pbx>;tag=peer1\r\nTo: <sip:100@pbx>\r\nCall-ID: "
        + call_id
        + "\r\nCSeq: 1 INVITE\r\nContact: <sip:200@127.0.0.1:5070>\r\nSupported: 100rel\r\n"
          "Content-Type: application/sdp\r\nContent-Length: "
        + std::to_string(send_pcmu_sdp.size()) + "\r\n\r\n" + send_pcmu_sdp;
    sip_message invite {send_make(t)};
    invite.source = ip_port(str("\x7f\x00\x00\x01", 4), 5070);
    invite.transport = transport_type(1);
    int const n = call_port_incoming_invite(invite);
    if (n < 0)
        return n;
    call_ports[n].set_dialog_policy(str(), str(), str(), str(), false, false, false, false);
    call_ports[n].state_received = true;
    return n;
}

} // namespace

// The state code on an incoming leg: ringing and answer with the leg's SDP,
// the code only forward, a repeated final response suppressed.
TEST_F(sending, state_codes_of_an_incoming_leg)
{
    int const n = incoming_call("in-1@test");
    ASSERT_GE(n, 0);
    call_port& c = call_ports[n];
    sent().clear();
    c.set_state_code(180, str("Ringing"));
    c.set_state_code(183, str("Session Progress"));
    c.set_state_code(180, str("Ringing"));
    c.set_state_code(200, str("Ok"));
    c.set_state_code(180, str("Ringing"));
    ASSERT_EQ(methods(), (std::vector<std::string> {"180", "183", "180", "200"}));
    for (auto const& m : sent()) {
        SCOPED_TRACE(m.status_code);
        EXPECT_EQ(m.sdp_bodies.size(), 1u);
        EXPECT_EQ(s(m.content_type), "application/sdp");
        std::vector<std::string> names = invite_headers;
        if (m.status_code < 200) {
            names.push_back("Require");
            names.push_back("RSeq");
            EXPECT_EQ(value_of(m, "Require"), "100rel");
            EXPECT_EQ(value_of(m, "RSeq"), "1");
        }
        EXPECT_EQ(header_names(m), names);
        EXPECT_EQ(s(m.to.tag()), s(c.from.tag()));
        ASSERT_EQ(m.contact.size(), 1u);
        EXPECT_EQ(s(m.contact[0].addr_spec().get_user()), "100");
    }
    EXPECT_EQ(s(sent()[1].reason_phrase), "Session Progress");
    EXPECT_FALSE(c.connect_time.empty());

    // With ring_180 a plain 180.
    int const m = incoming_call("in-2@test");
    ASSERT_GE(m, 0);
    sent().clear();
    call_ports[m].set_ring_180(true);
    call_ports[m].set_state_code(180, str("Ringing"));
    ASSERT_EQ(methods(), std::vector<std::string> {"180"});
    EXPECT_TRUE(sent()[0].sdp_bodies.empty());

    // A final error code once, not again for the same INVITE.
    sent().clear();
    call_ports[m].set_state_code(486, str("Busy Here"));
    call_ports[m].send_invite_response(486, str("Busy Here"));
    ASSERT_EQ(methods(), std::vector<std::string> {"486"});
}

// A hang-up of an unanswered incoming leg always sends a final code: 408 for
// a time-out, 480 otherwise; once.
TEST_F(sending, hangup_of_an_unanswered_incoming_leg_is_final)
{
    struct row {
        char const* call_id;
        int code; // state code before, 0 for none
        char const* reason;
        std::string expected;
    };
    std::vector<row> const rows = {
        {"h-1@test", 180, "bye", "480"},
        {"h-2@test", 183, "timeout", "408"},
        {"h-3@test", 0, "duration", "480"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.call_id);
        int const n = incoming_call(r.call_id);
        ASSERT_GE(n, 0);
        if (r.code)
            call_ports[n].set_state_code(r.code, str("Ringing"));
        sent().clear();
        call_ports[n].send_hangup(str(r.reason));
        call_ports[n].send_hangup(str("bye"));
        ASSERT_EQ(methods(), std::vector<std::string> {r.expected});
        EXPECT_EQ(s(call_ports[n].disconnect_reason), r.reason);
        EXPECT_FALSE(call_ports[n].leg_active);
    }
}
