// What the SIP server gives the call legs, on the wire: the digest answers of
// a leg's own requests, the way to a phone through its registration (Path
// or flow), the ring-tone header of the INVITE and the NOTIFY inside a leg
// that call control asks for. The SIP threads of this process serve peers
// over UDP; the test plays call control on the real bus queues. Each test
// runs in a process of its own (the socket thread never returns).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "db/config.h"
#include "sipserver/ringtones.h"
#include "security/auth.h"
#include "tests/calllegs/wire/wire_support.h"
#include "tests/support/sdp.h"

namespace {

using namespace std::chrono_literals;
using namespace wire_support;
using test_support::bus_fields;
using test_support::bus_peer;
using test_support::sip_peer;
using test_support::sip_text;

str services_make(std::string const& s) { return str(s.data(), int(s.size())); }
std::string services_text(str const& v) { return test_support::to_std(v); }

std::string const answer_sdp =
    std::string(test_sdp::answer_session) + "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string request_uri(sip_text const& m)
{
    std::string const& s = m.start_line;
    size_t const a = s.find(' ');
    size_t const b = s.rfind(' ');
    return a == std::string::npos || b <= a ? std::string() : s.substr(a + 1, b - a - 1);
}

// The parameters of a Digest credentials value, quotes removed.
std::map<std::string, std::string> digest_parameters(std::string const& value)
{
    std::map<std::string, std::string> out;
    EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
    size_t at = value.find(' ');
    while (at != std::string::npos && at < value.size()) {
        at = value.find_first_not_of(" ,", at);
        if (at == std::string::npos)
            break;
        size_t const eq = value.find('=', at);
        if (eq == std::string::npos)
            break;
        std::string const name = value.substr(at, eq - at);
        size_t end;
        std::string v;
        if (value[eq + 1] == '"') {
            end = value.find('"', eq + 2);
            v = value.substr(eq + 2, end - eq - 2);
            end++;
        } else {
            end = value.find(',', eq);
            v = value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        }
        out[name] = v;
        at = end;
    }
    return out;
}

// The response value the credentials must carry, by the digest of the
// security unit, from what they name and what the far end knows.
std::string expected_response(std::map<std::string, std::string> const& p, std::string const& password,
    std::string const& method)
{
    auto get = [&](char const* n) {
        auto it = p.find(n);
        return it == p.end() ? str() : services_make(it->second);
    };
    return services_text(auth_md5_hex(get("nonce"), get("username"), get("realm"), services_make(password), services_make(method), get("uri"),
        get("qop"), get("nc"), get("cnonce")));
}

std::string start_call(bus_peer& peer, std::string const& call_id, bus_fields const& own)
{
    bus_fields f = {{"CallID", call_id}, {"AlertInfo", ""}, {"From", "\"Alice\" <sip:100@pbx.example>"},
        {"To", "<sip:200@pbx.example>"}, {"OutboundProxy", ""}, {"AnalyseDTMF", "false"}, {"CodecLock", "false"}};
    f = test_support::with_fields(f, own);
    size_t const before = peer.named("UpdateCID").size();
    bus_peer::post("StartDialog", f);
    auto update = wait_bus(peer, "UpdateCID", before + 1);
    if (update.size() != before + 1 || update.back().field("Old") != call_id)
        return "";
    return update.back().field("New");
}

// A phone's REGISTER taken through the registrar and call control: the
// Contact list (Path entries, then the Contact) that call control is told.
std::string register_phone(sip_peer& sender, bus_peer& peer, std::string const& call_id, std::string const& services_text)
{
    size_t const policies = peer.named("GetRegisterPolicy").size();
    size_t const requests = peer.named("RegisterRequest").size();
    EXPECT_TRUE(sender.send(services_text));
    EXPECT_EQ(wait_bus(peer, "GetRegisterPolicy", policies + 1).size(), policies + 1);
    bus_peer::post("SetRegisterPolicy", {{"CallID", call_id}, {"Found", "true"}});
    auto request = wait_bus(peer, "RegisterRequest", requests + 1);
    if (request.size() != requests + 1)
        return "";
    bus_peer::post("RegisterResponse", {{"CallID", call_id}, {"CSeq", "1"}, {"Code", "200"}, {"Expires", "3600"}});
    auto ok = sender.expect("SIP/2.0 200", {{"Call-ID", call_id}});
    EXPECT_TRUE(ok) << sender.error;
    return request.back().field("Contact");
}

} // namespace

// A leg's INVITE challenged by the far end (407 or 401) is sent again with
// credentials whose response the far end's digest accepts; with qop "auth"
// the leg keeps the challenge, and its later requests (the BYE) carry fresh
// credentials under the same header with a higher nonce count.
TEST(LegServices, ChallengedRequestsOfALegCarryTheRightDigest)
{
    int const port = start_sip_half();
    sip_peer far_end;
    ASSERT_TRUE(far_end.open(sip_peer::udp, AF_INET, port)) << far_end.error;
    bus_peer peer;
    struct row {
        char const* what;
        std::string status, challenges, answer_header;
        std::string realm, nonce, qop; // what the answer must name
    } const rows[] = {
        {"407 with qop and opaque", "407 Proxy Authentication Required",
            "Proxy-Authenticate: Digest realm=\"far.example\", nonce=\"n0nce-1\", qop=\"auth-int,auth\", "
            "opaque=\"op-1\", algorithm=MD5\r\n",
            "Proxy-Authorization", "far.example", "n0nce-1", "auth"},
        {"401 without qop or realm, after a Basic one", "401 Unauthorized",
            "WWW-Authenticate: Basic realm=\"x\"\r\nWWW-Authenticate: Digest nonce=\"n0nce-2\", qop=\"auth-int\"\r\n",
            "Authorization", "pbx.example", "n0nce-2", ""},
    };
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const call_id = "auth-" + std::to_string(++n) + "@test";
        std::string const slot = start_call(peer, call_id,
            {{"URI", "<sip:200@" + far_end.host() + ">"}, {"Username", "alice"}, {"Password", "s3cret"}});
        ASSERT_FALSE(slot.empty());
        auto first = far_end.expect("INVITE ", {{"Call-ID", call_id}});
        ASSERT_TRUE(first) << far_end.error;
        EXPECT_FALSE(first->has(r.answer_header));
        ASSERT_TRUE(far_end.send(reply(*first, r.status, "far" + std::to_string(n), r.challenges)));
        ASSERT_TRUE(far_end.expect("ACK ", {{"Call-ID", call_id}})) << far_end.error;
        auto again = far_end.expect("INVITE ", {{"Call-ID", call_id}, {r.answer_header, "Digest"}});
        ASSERT_TRUE(again) << far_end.error;
        auto p = digest_parameters(again->header(r.answer_header));
        EXPECT_EQ(p["username"], "alice");
        EXPECT_EQ(p["realm"], r.realm);
        EXPECT_EQ(p["nonce"], r.nonce);
        EXPECT_EQ(p["uri"], request_uri(*again));
        EXPECT_EQ(p["qop"], r.qop);
        EXPECT_EQ(p["response"], expected_response(p, "s3cret", "INVITE"));
        if (!r.qop.empty()) {
            EXPECT_EQ(p["nc"], "00000001");
            EXPECT_EQ(p["cnonce"].size(), 8u);
            EXPECT_EQ(p["opaque"], "op-1");
        } else {
            EXPECT_EQ(p.count("nc"), 0u);
            EXPECT_EQ(p.count("cnonce"), 0u);
        }

        // Answered; the leg then hangs up with a BYE of its own.
        ASSERT_TRUE(far_end.send(reply(*again, "200 OK", "far" + std::to_string(n),
            "Contact: <sip:200@{host}>\r\n", answer_sdp)));
        auto ack = far_end.expect("ACK ", {{"Call-ID", call_id}});
        ASSERT_TRUE(ack) << far_end.error;
        bus_peer::post("SetDialogState", {{"CallID", slot}, {"StateCode", "480"}, {"StateReason", "Gone"}});
        auto bye = far_end.expect("BYE ", {{"Call-ID", call_id}});
        ASSERT_TRUE(bye) << far_end.error;
        // The answer used count 1; the ACK and the BYE each count one more.
        struct later {
            sip_text const* request;
            char const* method;
            char const* count;
        } const laters[] = {{&*ack, "ACK", "00000002"}, {&*bye, "BYE", "00000003"}};
        for (later const& l : laters) {
            SCOPED_TRACE(l.method);
            if (r.qop.empty()) {
                // Nothing kept: no credentials without a new challenge.
                EXPECT_FALSE(l.request->has(r.answer_header));
                continue;
            }
            auto b = digest_parameters(l.request->header(r.answer_header));
            EXPECT_EQ(b["uri"], request_uri(*l.request));
            EXPECT_EQ(b["nonce"], "n0nce-1");
            EXPECT_EQ(b["realm"], "far.example");
            EXPECT_EQ(b["opaque"], "op-1");
            EXPECT_EQ(b["nc"], l.count);
            EXPECT_EQ(b["cnonce"].size(), 8u);
            EXPECT_NE(b["cnonce"], p["cnonce"]);
            EXPECT_EQ(b["response"], expected_response(b, "s3cret", l.method));
        }
        ASSERT_TRUE(far_end.send(reply(*bye, "200 OK", "")));
        ASSERT_EQ(wait_bus(peer, "DialogEND", size_t(n)).size(), size_t(n));
    }
}

// StartDialog to a phone registered through an edge proxy that added a Path
// sends the INVITE to the proxy with the Path as Route; to a phone behind a
// NAT (its Via names another port than the one it sent from) along the flow
// its REGISTER came by, not to the Contact it named.
TEST(LegServices, StartDialogFollowsTheRegistrationsPathOrFlow)
{
    int const port = start_sip_half();
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    sip_peer edge, phone;
    ASSERT_TRUE(edge.open(sip_peer::udp, AF_INET, port)) << edge.error;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const e = std::to_string(edge.port()), p = std::to_string(phone.port());
    struct row {
        char const* what;
        std::string call_id;
        sip_peer* sender;
        std::string register_text;
        std::string request_uri, route;
    } const rows[] = {
        {"along Path", "reg-path@test", &edge,
            "REGISTER sip:localhost SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + e + ";branch=z9hG4bKedge1\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKph1\r\n"
            "From: <sip:200@localhost>;tag=ph1\r\nTo: <sip:200@localhost>\r\nCall-ID: reg-path@test\r\n"
            "CSeq: 1 REGISTER\r\nPath: <sip:edge@127.0.0.1:" + e + ";lr>\r\nSupported: path\r\n"
            "Contact: <sip:200@127.0.0.1:" + p + ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
            "sip:200@127.0.0.1:" + p, "<sip:edge@127.0.0.1:" + e + ";lr>"},
        {"to the flow", "reg-flow@test", &phone,
            "REGISTER sip:localhost SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bKph2\r\n"
            "From: <sip:201@localhost>;tag=ph2\r\nTo: <sip:201@localhost>\r\nCall-ID: reg-flow@test\r\n"
            "CSeq: 1 REGISTER\r\nContact: <sip:201@127.0.0.1:9>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
            "sip:201@127.0.0.1:9", ""},
    };
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const contact = register_phone(*r.sender, peer, r.call_id, r.register_text);
        ASSERT_FALSE(contact.empty());
        std::string const call_id = "to-reg-" + std::to_string(++n) + "@test";
        std::string const slot = start_call(peer, call_id, {{"URI", contact}, {"Registration", r.call_id}});
        ASSERT_FALSE(slot.empty());
        auto invite = r.sender->expect("INVITE ", {{"Call-ID", call_id}});
        ASSERT_TRUE(invite) << r.sender->error;
        EXPECT_EQ(request_uri(*invite), r.request_uri);
        EXPECT_EQ(invite->header("Route"), r.route);
        ASSERT_TRUE(r.sender->send(reply(*invite, "486 Busy Here", "busy")));
        ASSERT_TRUE(r.sender->expect("ACK ", {{"Call-ID", call_id}})) << r.sender->error;
    }
}

// A ring tone named by StartDialog adds the header of the tone's first
// vendor line whose User-Agent pattern matches the called phone (taken from
// its registration), with the From and To URIs filled in; an empty value
// adds nothing, and an unknown tone adds nothing.
TEST(LegServices, RingTonesReachTheInvite)
{
    int const port = start_sip_half();
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    read_ring_description(str("<?xml version=\"1.0\"?>\r\n<ringtones>\r\n"
                              "<!-- one tone per kind of call -->\r\n"
                              "<tone name=\"office\" type=\"internal\">\r\n"
                              "  <vendor ua=\"^Kelo-Desk\" type=\"Call-Info\">&lt;{from-uri}&gt;;answer-after=0</vendor>\r\n"
                              "  <vendor ua=\"^Silent\"></vendor>\r\n"
                              "  <vendor>&lt;http://127.0.0.1/ring?to={to-uri}&gt;</vendor>\r\n"
                              "</tone>\r\n"
                              "<tone name=\"door\" type=\"intercom\"><vendor type=\"ANSWER-MODE\">Auto</vendor></tone>\r\n"
                              "<tone type=\"external\"><vendor>dropped</vendor></tone>\r\n"
                              "</ringtones>\r\n"));
    // Another root is not a ring-tone description; a later text adds and
    // replaces tones by name and keeps the others.
    read_ring_description(str("<Ringtones><tone name=\"x\"><vendor>y</vendor></tone></Ringtones>"));
    read_ring_description(str("<ringtones><tone name=\"lobby\" type=\"external\"><vendor>z</vendor></tone>"
                              "</ringtones>"));
    EXPECT_EQ(ringtone_entries_size(), 3);
    EXPECT_EQ(services_text(call_info_auto_answer()), "door");
    EXPECT_EQ(services_text(call_info_internal()), "office");
    EXPECT_EQ(services_text(call_info_external()), "lobby");

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    struct row {
        char const* what;
        std::string tone, user_agent; // empty agent: no registration
        std::string header, value;    // empty header: none of the three
    } const rows[] = {
        {"any phone", "office", "", "Alert-Info", "<http://127.0.0.1/ring?to=sip:200@pbx.example>"},
        {"a phone of the family", "office", "Kelo-Desk/2.1", "Call-Info", "<sip:100@pbx.example>;answer-after=0"},
        {"a line with an empty value", "office", "Silent/1.0", "", ""},
        {"answer mode", "door", "", "Answer-Mode", "Auto"},
        {"unknown tone", "nosuch", "", "", ""},
    };
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const id = std::to_string(++n);
        bus_fields f = {{"URI", "<sip:200@" + phone.host() + ">"}, {"AlertInfo", r.tone}};
        if (!r.user_agent.empty()) {
            std::string const reg = "ring-reg-" + id + "@test";
            std::string const contact = register_phone(phone, peer, reg,
                "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                "From: <sip:200@localhost>;tag=r" + id + "\r\nTo: <sip:200@localhost>\r\nCall-ID: " + reg + "\r\n"
                "CSeq: 1 REGISTER\r\nUser-Agent: " + r.user_agent + "\r\nContact: <sip:200@{host}>\r\n"
                "Expires: 3600\r\nContent-Length: 0\r\n\r\n");
            ASSERT_FALSE(contact.empty());
            f.push_back({"Registration", reg});
        }
        std::string const call_id = "ring-" + id + "@test";
        ASSERT_FALSE(start_call(peer, call_id, f).empty());
        auto invite = phone.expect("INVITE ", {{"Call-ID", call_id}});
        ASSERT_TRUE(invite) << phone.error;
        for (char const* h : {"Alert-Info", "Call-Info", "Answer-Mode"}) {
            if (r.header == h)
                EXPECT_EQ(invite->all(h), std::vector<std::string> {r.value}) << h;
            else
                EXPECT_FALSE(invite->has(h)) << h << ": " << invite->header(h);
        }
        ASSERT_TRUE(phone.send(reply(*invite, "486 Busy Here", "busy")));
        ASSERT_TRUE(phone.expect("ACK ", {{"Call-ID", call_id}})) << phone.error;
    }
}

// SendNotifyTalk names a leg by its Call-ID or its slot number: a NOTIFY with
// that Event goes inside the leg's answered dialog; a reference to no leg
// sends nothing.
TEST(LegServices, SendNotifyTalkSendsANotifyInTheDialog)
{
    int const port = start_sip_half();
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const call_id = "talk@test";
    std::string const slot = start_call(peer, call_id, {{"URI", "<sip:200@" + phone.host() + ">"}});
    ASSERT_FALSE(slot.empty());
    auto invite = phone.expect("INVITE ", {{"Call-ID", call_id}});
    ASSERT_TRUE(invite) << phone.error;
    ASSERT_TRUE(phone.send(reply(*invite, "200 OK", "ph", "Contact: <sip:200@{host};ct=1>\r\n", answer_sdp)));
    ASSERT_TRUE(phone.expect("ACK ", {{"Call-ID", call_id}})) << phone.error;

    struct row {
        std::string reference, event;
    } const rows[] = {{call_id, "talk"}, {slot, "hold"}};
    std::vector<int> cseqs;
    for (row const& r : rows) {
        SCOPED_TRACE(r.reference);
        bus_peer::post("SendNotifyTalk", {{"CallID", r.reference}, {"Event", r.event}});
        auto notify = phone.expect("NOTIFY ", {{"Call-ID", call_id}, {"Event", r.event}});
        ASSERT_TRUE(notify) << phone.error;
        EXPECT_EQ(request_uri(*notify), "sip:200@" + phone.host() + ";ct=1");
        EXPECT_EQ(notify->header("From"), invite->header("From"));
        EXPECT_NE(notify->header("To").find(";tag=ph"), std::string::npos) << notify->header("To");
        EXPECT_NE(notify->header("CSeq").find(" NOTIFY"), std::string::npos);
        cseqs.push_back(std::atoi(notify->header("CSeq").c_str()));
        ASSERT_TRUE(phone.send(reply(*notify, "200 OK", "")));
    }
    EXPECT_GT(cseqs[1], cseqs[0]);
    // No leg by that name, a slot out of range, a free slot: nothing.
    int const free_slot = (std::atoi(slot.c_str()) + 7) % call_port_count;
    for (std::string const& reference : {std::string("nosuch@test"), std::string("600"), std::to_string(free_slot)})
        bus_peer::post("SendNotifyTalk", {{"CallID", reference}, {"Event", "talk"}});
    EXPECT_TRUE(phone.silent_for(300ms));
}

// SendRefer: call control asks a registered phone to place a call. The REFER
// reaches the phone's registration with Refer-To and a Contact of the
// exchange; without a leg of that name it gets a fresh random Call-ID (never
// "-1", never the same twice). An unknown registration sends nothing.
TEST(LegServices, SendReferReachesARegisteredPhone)
{
    int const port = start_sip_half();
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, port)) << phone.error;
    bus_peer peer;
    std::string const reg = "refer-reg@test";
    ASSERT_FALSE(register_phone(phone, peer, reg,
        "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
        "From: <sip:200@localhost>;tag=rr\r\nTo: <sip:200@localhost>\r\nCall-ID: " + reg + "\r\n"
        "CSeq: 1 REGISTER\r\nContact: <sip:200@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n")
                     .empty());

    std::vector<std::string> call_ids;
    for (int i = 0; i < 2; i++) {
        bus_peer::post("SendRefer", {{"CallID", "nosuch@test"}, {"URI", "sip:ignored@test"},
                                        {"From", "<sip:200@localhost>"}, {"To", "<sip:300@localhost>"},
                                        {"OutboundProxy", ""}, {"Registration", reg}});
        auto refer = phone.expect("REFER ");
        ASSERT_TRUE(refer) << phone.error;
        EXPECT_EQ(request_uri(*refer), "sip:200@" + phone.host());
        EXPECT_EQ(refer->header("Refer-To"), "<sip:300@localhost>");
        EXPECT_NE(refer->header("From").find("sip:200@localhost"), std::string::npos);
        EXPECT_NE(refer->header("To").find("sip:200@localhost"), std::string::npos);
        EXPECT_NE(refer->header("CSeq").find(" REFER"), std::string::npos);
        EXPECT_FALSE(refer->header("Contact").empty());
        EXPECT_EQ(refer->header("Contact").find("{x-pre"), std::string::npos) << "placeholders filled";
        std::string const id = refer->header("Call-ID");
        EXPECT_NE(id, "-1");
        EXPECT_GE(id.size(), 10u) << id;
        call_ids.push_back(id);
        ASSERT_TRUE(phone.send(reply(*refer, "202 Accepted", "")));
    }
    EXPECT_NE(call_ids[0], call_ids[1]);

    bus_peer::post("SendRefer", {{"CallID", "nosuch@test"}, {"From", "<sip:200@localhost>"},
                                    {"To", "<sip:300@localhost>"}, {"Registration", "unknown@test"}});
    EXPECT_TRUE(phone.silent_for(300ms));
}

// A TAPI request names its client's registration by Call-ID: from that
// client's own address it is answered and handed up; from anywhere else it
// is refused and goes no further.
TEST(LegServices, TapiOnlyFromTheClientsOwnAddress)
{
    int const port = start_sip_half();
    ctrl_write_setting(ctrl_settings::allow_empty_passwords, str("true"));
    sip_peer client, other;
    ASSERT_TRUE(client.open(sip_peer::udp, AF_INET, port)) << client.error;
    other.source = "127.0.0.3";
    ASSERT_TRUE(other.open(sip_peer::udp, AF_INET, port)) << other.error;
    bus_peer peer;
    // The client subscribes to the "x-tapi" event; its requests then name
    // that subscription's Call-ID.
    std::string const reg = "tapi-reg@test";
    ASSERT_FALSE(register_phone(client, peer, reg,
        "SUBSCRIBE sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
        "From: <sip:200@localhost>;tag=tr\r\nTo: <sip:200@localhost>\r\nCall-ID: " + reg + "\r\n"
        "CSeq: 1 SUBSCRIBE\r\nEvent: x-tapi\r\nContact: <sip:200@{host}>\r\nExpires: 3600\r\n"
        "Content-Length: 0\r\n\r\n")
                     .empty());
    auto tapi = [&](int cseq, std::string const& body) {
        return "INFO sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:200@localhost>;tag=tr\r\nTo: <sip:200@localhost>\r\nCall-ID: " + reg + "\r\nCSeq: "
            + std::to_string(cseq) + " INFO\r\nContent-Type: Application/X-TAPI ; v=1\r\n"
              "Content-Length: {content-length}\r\n\r\n" + body;
    };
    ASSERT_TRUE(other.send(tapi(10, "Action: MakeCall\r\nNumber: 900\r\n")));
    auto refused = other.expect("SIP/2.0 ");
    ASSERT_TRUE(refused) << other.error;
    EXPECT_EQ(refused->status(), 403) << refused->raw;

    ASSERT_TRUE(client.send(tapi(11, "Action: MakeCall\r\nNumber: 901 & <x>\r\n")));
    auto ok = client.expect("SIP/2.0 ");
    ASSERT_TRUE(ok) << client.error;
    EXPECT_EQ(ok->status(), 200) << ok->raw;
    auto up = wait_bus(peer, "TAPI", 1);
    ASSERT_EQ(up.size(), 1u) << "only the client's own request goes up";
    EXPECT_EQ(up[0].field("Call-ID"), reg);
    EXPECT_EQ(up[0].field("State"), "Action: MakeCall\r\nNumber: 901 & <x>\r\n");
}
