// Where the daemon sends requests that passed the entry: the local answers of
// forwarding, seen from a phone over UDP.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "security/auth.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/proven_request.h"
#include "tests/support/sip_peer.h"
#include "tests/support/sdp.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

// A request of the method with the extra header lines; {call-id} and {tag}
// are the peer's.
std::string forward_request(std::string const& method, std::string const& extra, int cseq = 1)
{
    return method + " sip:200@{target} SIP/2.0\r\n"
                    "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:100@{adr}>;tag={tag}\r\n"
                    "To: <sip:200@{target}>\r\n"
                    "Call-ID: {call-id}\r\n"
                    "CSeq: "
        + std::to_string(cseq) + " " + method + "\r\n" + extra + "Content-Length: {content-length}\r\n\r\n";
}

std::string const contact = "Contact: <sip:100@{host}>\r\n";

// The nonce of the 401 that answers a new call's first INVITE (call), with
// no leg made for it; empty when none came.
std::string forward_challenge_nonce(sip_peer& phone, std::string const& call)
{
    auto challenge = phone.expect(
        [&call](sip_text const& m) { return m.status() == 401 && m.header("Call-ID") == call; });
    return challenge ? test_support::digest_param(challenge->header("WWW-Authenticate"), "nonce") : std::string();
}

// The INVITE of a new call again (CSeq 2) with credentials for its
// challenge's nonce, under Call-ID call and From tag tag: past the challenge
// it gets a leg, which checks the password (one no account has) against the
// policy.
std::string forward_answered_invite(int port, std::string const& call, std::string const& tag,
    std::string const& nonce, std::string const& extra)
{
    std::string const uri = "sip:200@127.0.0.1:" + std::to_string(port);
    std::string text = forward_request("INVITE",
        extra + "Authorization: "
            + test_support::digest_credentials("100", "any", "127.0.0.1", nonce, uri, "INVITE") + "\r\n",
        2);
    text.replace(text.find("{tag}"), 5, tag);
    return text.replace(text.find("{call-id}"), 9, call);
}

struct ForwardDaemon : ::testing::Test {
    static daemon_process* d;
    static void SetUpTestSuite()
    {
        d = new daemon_process;
        daemon_process::options o;
        o.args = {"--log", "9"};
        // The tests' address may order configuration documents: such an
        // order is then challenged like any request of an account.
        o.settings["config_order_ip"] = "127.0.0.1";
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d && d->running()) << (d ? d->output() : "no daemon"); }
    void TearDown() override { EXPECT_TRUE(d->running()) << d->output(); }
};
daemon_process* ForwardDaemon::d = nullptr;

} // namespace

// Each request outside any dialog or registration gets the answer of its
// kind, and only that one.
TEST_F(ForwardDaemon, LocalAnswersOfEachKind)
{
    struct row {
        char const* what;
        std::string text;
        std::string answer; // start line; empty: no answer at all
        std::vector<sip_peer::header_match> headers;
    };
    std::vector<row> const rows = {
        {"OPTIONS", forward_request("OPTIONS", ""), "SIP/2.0 200 Ok",
            {{"Allow", "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE"}}},
        {"BYE outside a dialog", forward_request("BYE", ""), "SIP/2.0 481 Call/Transaction Does Not Exist", {}},
        {"CANCEL outside a dialog", forward_request("CANCEL", ""), "SIP/2.0 481 Call/Transaction Does Not Exist", {}},
        {"PUBLISH, challenged for its To account", forward_request("PUBLISH", "Event: presence\r\nExpires: 60\r\n"),
            "SIP/2.0 401 Authentication Required", {{"WWW-Authenticate", "Digest"}}},
        {"INFO", forward_request("INFO", ""), "SIP/2.0 501 Not Supported", {}},
        {"an unknown method", forward_request("FROBNICATE", ""), "SIP/2.0 501 Not Supported", {}},
        {"NOTIFY", forward_request("NOTIFY", "Event: dialog\r\n"), "SIP/2.0 404 Not Available", {}},
        {"REGISTER with two contacts",
            forward_request("REGISTER", "Contact: <sip:100@{host}>\r\nContact: <sip:101@{host}>\r\n"),
            "SIP/2.0 500 Expecting One Contact", {}},
        // A query of the bindings (RFC 3261 10.3), challenged like any other.
        {"REGISTER without contact", forward_request("REGISTER", ""), "SIP/2.0 401 Authentication Required", {}},
        // "*" removes bindings only for the proven account.
        {"REGISTER with *", forward_request("REGISTER", "Contact: *\r\nExpires: 0\r\n"), "SIP/2.0 401 Authentication Required",
            {{"WWW-Authenticate", "Digest realm="}}},
        {"REGISTER with * and an expiry", forward_request("REGISTER", "Contact: *\r\nExpires: 60\r\n"),
            "SIP/2.0 400 Invalid Request", {}},
        {"SUBSCRIBE with *", forward_request("SUBSCRIBE", "Contact: *\r\nExpires: 0\r\nEvent: dialog\r\n"),
            "SIP/2.0 400 Invalid Request", {}},
        {"SUBSCRIBE with a To tag, unknown",
            "SUBSCRIBE sip:200@{target} SIP/2.0\r\n"
            "Via: SIP/2.0/{transport} {host};branch={branch};rport\r\n"
            "From: <sip:100@{adr}>;tag={tag}\r\n"
            "To: <sip:200@{target}>;tag=gone1\r\n"
            "Call-ID: {call-id}\r\n"
            "CSeq: 2 SUBSCRIBE\r\n"
            "Event: dialog\r\n" +
                contact + "Content-Length: {content-length}\r\n\r\n",
            "SIP/2.0 410 Gone", {{"Retry-After", "60"}}},
        {"INVITE without contact", forward_request("INVITE", ""), "SIP/2.0 400 Bad Request", {}},
        // Challenged as an account that could answer, which it cannot: the
        // answer tells nothing of which accounts exist.
        {"MESSAGE with a configuration order",
            forward_request("MESSAGE", "Content-Type: x-pbx-config\r\n") + "http://192.0.2.1/cfg.xml",
            "SIP/2.0 401 Authentication Required", {{"WWW-Authenticate", "Digest realm="}}},
        {"MESSAGE with a configuration order and a parameter",
            forward_request("MESSAGE", "Content-Type:  X-PBX-Config ;x=1\r\n") + "http://192.0.2.1/cfg.xml",
            "SIP/2.0 401 Authentication Required", {{"WWW-Authenticate", "Digest realm="}}},
        {"MESSAGE with text from no registered device",
            forward_request("MESSAGE", "Content-Type: text/plain\r\nSubject: hi\r\n") + "hello",
            "SIP/2.0 401 Authentication Required", {{"WWW-Authenticate", "Digest realm="}}},
        {"ACK outside a dialog", forward_request("ACK", ""), "", {}},
    };
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << phone.error;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        phone.new_call();
        ASSERT_TRUE(phone.send(r.text)) << phone.error;
        if (r.answer.empty()) {
            EXPECT_TRUE(phone.silent_for(300ms));
            continue;
        }
        auto headers = r.headers;
        headers.push_back({"Call-ID", phone.call_id()});
        auto answer = phone.expect(r.answer, headers);
        ASSERT_TRUE(answer) << phone.error;
        EXPECT_TRUE(answer->has("Via"));
        // A final answer to an INVITE is repeated until its ACK.
        if (r.text.rfind("INVITE", 0) == 0)
            phone.send("ACK sip:200@{target} SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n"
                       "From: <sip:100@{adr}>;tag={tag}\r\nTo: " + answer->header("To") + "\r\nCall-ID: {call-id}\r\n"
                       "CSeq: " + answer->header("CSeq").substr(0, answer->header("CSeq").find(' ')) + " ACK\r\n"
                       "Content-Length: 0\r\n\r\n");
        // One answer only.
        EXPECT_TRUE(phone.silent_for(100ms)) << "a second answer";
    }
}

// A request under the Call-ID of a registration that the registration does
// not take (a load generator's abort of a registration, say) is refused as
// not implemented, with the code that says so: not 500, which tells the peer
// the server failed. The registration (only challenged) stays as it was.
TEST_F(ForwardDaemon, ARequestUnderARegistrationsCallIdIsNotImplemented)
{
    sip_peer phone;
    phone.source = "127.0.0.2";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << phone.error;
    for (char const* method : {"BYE", "INFO"}) {
        SCOPED_TRACE(method);
        phone.new_call();
        ASSERT_TRUE(phone.send(forward_request("REGISTER", contact))) << phone.error;
        auto challenge = phone.expect("SIP/2.0 401", {{"Call-ID", phone.call_id()}, {"CSeq", "1 REGISTER"}});
        ASSERT_TRUE(challenge) << phone.error << d->output();
        ASSERT_TRUE(phone.send(forward_request(method, "", 2))) << phone.error;
        auto refused = phone.expect(
            std::string("SIP/2.0 501 Not Implemented"), {{"Call-ID", phone.call_id()}, {"CSeq", std::string("2 ") + method}});
        EXPECT_TRUE(refused) << phone.error;
        // Challenged again as before: the binding still waits for credentials.
        ASSERT_TRUE(phone.send(forward_request("REGISTER", contact, 3))) << phone.error;
        EXPECT_TRUE(phone.expect("SIP/2.0 401", {{"Call-ID", phone.call_id()}, {"CSeq", "3 REGISTER"}})) << phone.error;
    }
}

// Dialog-creating requests get a To tag that depends only on the request-URI
// and the Call-ID.
TEST_F(ForwardDaemon, ToTagOfALocalAnswerComesFromUriAndCallId)
{
    sip_peer a, b;
    ASSERT_TRUE(a.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << a.error;
    ASSERT_TRUE(b.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << b.error;
    std::string const call_id = "same-call@test";
    std::string const text = "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                             "From: <sip:100@{adr}>;tag={tag}\r\n"
                             "To: <sip:200@127.0.0.1>\r\n"
                             "Call-ID: "
        + call_id
        + "\r\n"
          "CSeq: 1 OPTIONS\r\n"
          "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(a.send(text));
    ASSERT_TRUE(b.send(text));
    auto first = a.expect("SIP/2.0 200");
    auto second = b.expect("SIP/2.0 200");
    ASSERT_TRUE(first) << a.error;
    ASSERT_TRUE(second) << b.error;
    std::string const expected = std::string(auth_md5_hex(str(("sip:200@127.0.0.1 " + call_id).c_str())).leftstr(10).c_str());
    EXPECT_NE(first->header("To").find(";tag=" + expected), std::string::npos) << first->header("To");
    EXPECT_EQ(first->header("To"), second->header("To"));
}

// An INVITE that carries, as its From tag, the tag of a leg this system made
// under the same Call-ID came back to it: 482. The leg is a proven caller's
// (41's, with its password): a caller that proves nothing keeps no leg.
TEST_F(ForwardDaemon, AnInviteThatComesBackIsALoop)
{
    daemon_process own;
    daemon_process::options o;
    o.rows = test_support::numbered_extensions({{{"password", "pw41"}}});
    ASSERT_TRUE(own.start(o)) << own.error;
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, own.sip_udp_port)) << phone.error;
    phone.new_call();
    std::string const sdp =
        std::string(test_sdp::offer_session) + "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::string const uri = "sip:42@localhost";
    auto invite = [&](int cseq, std::string const& authorization) {
        return "INVITE " + uri
            + " SIP/2.0\r\n"
              "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:41@localhost>;tag={tag}\r\n"
              "To: <"
            + uri + ">\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\n"
            + "Contact: <sip:41@{host}>\r\n" + authorization
            + "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + sdp;
    };
    ASSERT_TRUE(phone.send(invite(1, "")));
    std::string const nonce = forward_challenge_nonce(phone, phone.call_id());
    ASSERT_FALSE(nonce.empty()) << phone.error;
    ASSERT_TRUE(phone.send(invite(2,
        "Authorization: " + test_support::digest_credentials("41", "pw41", "localhost", nonce, uri, "INVITE")
            + "\r\n")));
    // Proven, the call has a leg, which asks call control for the call.
    ASSERT_TRUE(phone.expect("SIP/2.0 100", {{"CSeq", "2 INVITE"}})) << phone.error << own.output();
    // The leg's own tag: what the daemon gave the INVITE's To.
    std::string const own_tag = auth_md5_hex(str((uri + " " + phone.call_id()).c_str())).leftstr(10).c_str();
    std::string const back = "INVITE " + uri
        + " SIP/2.0\r\n"
          "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
          "From: <sip:42@localhost>;tag="
        + own_tag
        + "\r\n"
          "To: <sip:300@{target}>\r\n"
          "Call-ID: {call-id}\r\n"
          "CSeq: 7 INVITE\r\n"
        + contact + "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(phone.send(back));
    auto loop = phone.expect("SIP/2.0 482 Loop Detected", {{"CSeq", "7 INVITE"}});
    EXPECT_TRUE(loop) << phone.error;
}

// Twelve new calls within a second: eleven are admitted, the twelfth is
// refused as every call refused for load is, 503 with Retry-After (501 would
// tell a provider never to try again), and once: the refusal is not repeated
// as an answer that waits for its ACK is.
TEST(ForwardAdmission, TheTwelfthInviteWithinASecondIsRefused)
{
    daemon_process d;
    daemon_process::options o;
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    std::vector<std::string> call_ids;
    // Challenges take nothing and count nothing: the INVITEs that answer
    // them, sent at once, are the new calls.
    std::vector<std::string> nonces, tags;
    for (int i = 0; i < 12; i++) {
        phone.new_call();
        call_ids.push_back(phone.call_id());
        tags.push_back(phone.tag());
        ASSERT_TRUE(phone.send(forward_request("INVITE", contact)));
        nonces.push_back(forward_challenge_nonce(phone, phone.call_id()));
        ASSERT_FALSE(nonces.back().empty()) << phone.error;
    }
    for (int i = 0; i < 12; i++)
        ASSERT_TRUE(phone.send(forward_answered_invite(d.sip_udp_port, call_ids[i], tags[i], nonces[i], contact)));
    // The first answer to each call decides: 100 for an admitted one, 503
    // for a refused one (admitted legs may send more later).
    std::map<std::string, int> first;
    while (first.size() < call_ids.size()) {
        auto answer = phone.expect([&first](sip_text const& m) {
            return m.is_response() && m.header("CSeq") == "2 INVITE" && !first.count(m.header("Call-ID"));
        });
        ASSERT_TRUE(answer) << phone.error;
        first[answer->header("Call-ID")] = answer->status();
        if (answer->status() >= 300) {
            EXPECT_EQ(answer->start_line, "SIP/2.0 503 Service Unavailable");
            EXPECT_FALSE(answer->header("Retry-After").empty()) << answer->raw;
        }
    }
    int admitted = 0, refused = 0;
    std::string refused_call;
    for (auto const& [call_id, status] : first) {
        if (status == 503) {
            refused++;
            refused_call = call_id;
        } else {
            admitted++;
        }
    }
    EXPECT_EQ(admitted, 11);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(refused_call, call_ids.back());
    // Unacknowledged, a kept answer would come again 0.5 s later.
    auto again = phone.expect([&refused_call](sip_text const& m) {
        return m.is_response() && m.header("Call-ID") == refused_call && m.header("CSeq") == "2 INVITE";
    }, 1500ms);
    EXPECT_FALSE(again) << "the refusal was repeated: " << again->raw;
}

namespace {

// A parameter of a challenge ("nonce", "realm", "qop"); empty when absent.
std::string challenge_value(std::string const& challenge, std::string const& name)
{
    for (size_t at = challenge.find(name + "="); at != std::string::npos; at = challenge.find(name + "=", at + 1)) {
        if (at > 0 && challenge[at - 1] != ' ' && challenge[at - 1] != ',')
            continue;
        size_t v = at + name.size() + 1;
        if (v < challenge.size() && challenge[v] == '"')
            return challenge.substr(v + 1, challenge.find('"', v + 1) - v - 1);
        return challenge.substr(v, challenge.find_first_of(", ", v) - v);
    }
    return {};
}

std::string to_std(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

// The header line that answers a 401 or 407 for an INVITE.
std::string invite_credentials(sip_text const& challenge, std::string const& user, std::string const& password,
    std::string const& uri)
{
    bool const proxy = challenge.status() == 407;
    std::string const c = challenge.header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    std::string const nonce = challenge_value(c, "nonce"), realm = challenge_value(c, "realm");
    bool const qop = challenge_value(c, "qop").find("auth") != std::string::npos;
    std::string const nc = qop ? "00000001" : "", cnonce = qop ? "5e1f00d2" : "";
    std::string const response = to_std(auth_md5_hex(str(nonce.c_str()), str(user.c_str()), str(realm.c_str()),
        str(password.c_str()), str("INVITE"), str(uri.c_str()), str(qop ? "auth" : ""), str(nc.c_str()),
        str(cnonce.c_str())));
    std::string h = std::string(proxy ? "Proxy-Authorization" : "Authorization") + ": Digest username=\"" + user
        + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response
        + "\", algorithm=MD5";
    if (qop)
        h += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    std::string const opaque = challenge_value(c, "opaque");
    if (!opaque.empty())
        h += ", opaque=\"" + opaque + "\"";
    return h + "\r\n";
}

// Sends `count` new INVITEs from the peer at once; the number refused 503,
// judged by the first answer to each.
int flood_invites(sip_peer& flooder, int count)
{
    std::set<std::string> calls;
    for (int i = 0; i < count; i++) {
        flooder.new_call();
        calls.insert(flooder.call_id());
        if (!flooder.send(forward_request("INVITE", contact)))
            return -1;
    }
    int refused = 0;
    std::set<std::string> answered;
    while (answered.size() < calls.size()) {
        auto a = flooder.expect([&](sip_text const& m) {
            return m.is_response() && calls.count(m.header("Call-ID")) && !answered.count(m.header("Call-ID"));
        });
        if (!a)
            return -1;
        answered.insert(a->header("Call-ID"));
        if (a->status() == 503 && !a->header("Retry-After").empty())
            refused++;
    }
    return refused;
}

} // namespace

// One source's INVITE flood is refused to that source only: a phone on
// another address places its authenticated call in the same second.
TEST(ForwardAdmission, AFloodFromOneSourceLeavesOtherCallersTheirCalls)
{
    daemon_process d;
    daemon_process::options o;
    std::string const password = "pw-41-secret";
    o.rows = test_support::two_extensions({{"password", password}}, {{"password", ""}});
    o.settings["allow_empty_passwords"] = "true";
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer callee, caller, flooder;
    callee.source = "127.0.0.3";
    caller.source = "127.0.0.2";
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    ASSERT_TRUE(flooder.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << flooder.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    auto invite = [&](int cseq, std::string const& authorization) {
        return "INVITE sip:42@localhost SIP/2.0\r\n"
               "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:41@localhost>;tag={tag}\r\n"
               "To: <sip:42@localhost>\r\n"
               "Call-ID: {call-id}\r\n"
               "CSeq: "
            + std::to_string(cseq) + " INVITE\r\n" + authorization
            + "Contact: <sip:41@{host}>\r\n"
              "Content-Length: {content-length}\r\n\r\n";
    };

    // Each of the caller's INVITEs follows a burst well past the limit from
    // the flooder, within the same second.
    EXPECT_GE(flood_invites(flooder, 20), 9);
    ASSERT_TRUE(caller.send(invite(1, "")));
    auto challenge = caller.expect([](sip_text const& m) { return m.status() >= 200; });
    ASSERT_TRUE(challenge) << caller.error;
    ASSERT_TRUE(challenge->status() == 401 || challenge->status() == 407) << challenge->raw;
    caller.send("ACK sip:42@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP {host};branch=" + caller.branch() + ";rport\r\n"
                "Max-Forwards: 70\r\n"
                "From: <sip:41@localhost>;tag={tag}\r\n"
                "To: " + challenge->header("To") + "\r\n"
                "Call-ID: {call-id}\r\n"
                "CSeq: 1 ACK\r\n"
                "Content-Length: 0\r\n\r\n");

    EXPECT_GE(flood_invites(flooder, 20), 9);
    ASSERT_TRUE(caller.send(invite(2, invite_credentials(*challenge, "41", password, "sip:42@localhost"))));
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
    // Nothing refused the caller meanwhile.
    auto refused = caller.expect([](sip_text const& m) { return m.status() >= 300; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(refused) << refused->raw;
}

// A configuration order is answered with what became of it: refused (403)
// where the call-control half refuses it, an administrator's order of an
// HTTPS address ordered (200). A refused order changes nothing: the
// maintenance page names no fetch of its address. The phones send from an
// address of their own, the one named for orders; orders are switched on
// (message_management) on one installation, off on the other.
TEST(ForwardOrders, ARefusedConfigurationOrderIsAnswered403AndChangesNothing)
{
    std::string const password_41 = "pw-41-order", password_42 = "pw-42-order";
    daemon_process on, off;
    for (daemon_process* d : {&on, &off}) {
        daemon_process::options o;
        o.rows =
            test_support::two_extensions({{"password", password_41}}, {{"password", password_42}, {"admin", "true"}});
        o.settings["message_management"] = d == &on ? "true" : "false";
        o.settings["config_order_ip"] = "127.0.0.2";
        o.settings["blacklist_attempts"] = "1000";
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    // Nobody answers there: an order that is taken is seen on the page as a
    // fetch of that address, whatever becomes of the fetch.
    int const nowhere = test_support::free_port(SOCK_STREAM);
    ASSERT_GT(nowhere, 0);
    auto address = [&](char const* scheme, char const* file) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(nowhere) + "/" + file;
    };

    struct row {
        char const* what;
        daemon_process& d;
        std::string user, password, url;
        int status;
    } const rows[] = {
        {"an extension that is no administrator", on, "41", password_41, address("https", "by-41.xml"), 403},
        {"an administrator's plain HTTP address", on, "42", password_42, address("http", "plain.xml"), 403},
        {"an administrator where orders are off", off, "42", password_42, address("https", "off.xml"), 403},
        {"an administrator's HTTPS address", on, "42", password_42, address("https", "by-42.xml"), 200},
    };
    int cseq = 1;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const system =
            test_support::http_session(r.d.http_port, "admin", test_support::initial_admin_password(r.d), "system");
        ASSERT_NE(system, "-");
        auto page = [&] {
            return test_support::http_ask(r.d.http_port, test_support::http_get("/reg_system.htm", system)).body;
        };
        sip_peer phone;
        phone.source = "127.0.0.2";
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, r.d.sip_udp_port)) << phone.error;
        ASSERT_EQ(test_support::proven_request(
                      phone, cseq, "REGISTER", "sip:localhost", r.user, r.password, "Expires: 3600\r\n", ""),
            200);
        EXPECT_EQ(test_support::proven_request(phone, cseq, "MESSAGE", "sip:41@localhost", r.user, r.password,
                      "Content-Type: x-pbx-config\r\n", r.url),
            r.status);
        if (r.status == 403) {
            // The answer came after the decision: nothing was ordered.
            EXPECT_EQ(page().find(r.url), std::string::npos);
            continue;
        }
        EXPECT_TRUE(test_support::eventually([&] { return page().find(r.url) != std::string::npos; })) << page();
    }
}
