// Two real soft phones (baresip) registered with the daemon as two
// extensions: one calls the other. Each step has a deadline; a step that
// does not happen fails the test with what each side printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/auth.h"
#include "tests/support/bus_peer.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"
#include "tests/runtime/child_process.h"
#include "tests/support/soft_phone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::daemon_process;
using test_support::table_row;

using test_support::baresip;
using test_support::soft_phone;
using test_support::two_extensions;

TEST(SoftPhones, OneExtensionCallsAnother)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    daemon_process::options o;
    o.rows = two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));

    milliseconds const step(10000);
    // Registration needs the registrar and the SIP half's sending.
    if (caller.wait_for("registered successfully", step) == std::string::npos || callee.wait_for("registered successfully", step) == std::string::npos)
        GTEST_FAIL() << "the phones did not register\n41:\n"
                     << caller.output() << "\n42:\n" << callee.output();

    size_t const mark = callee.output().size();
    caller.command("/dial sip:42@localhost");
    // Ringing needs the legs' sending of the INVITE to the binding.
    if (callee.wait_for("answering call", step, mark) == std::string::npos)
        GTEST_FAIL() << "the callee was not rung\n41:\n" << caller.output()
                     << "\n42:\n" << callee.output() << "\ndaemon:\n" << d.output();
    // Connecting needs the response handling of call control.
    if (caller.wait_for("Call established", step) == std::string::npos)
        GTEST_FAIL() << "the call did not connect\n41:\n"
                     << caller.output() << "\n42:\n" << callee.output();
    EXPECT_NE(callee.wait_for("Call established", step, mark), std::string::npos) << callee.output();

    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", step, mark), std::string::npos) << callee.output();
}

} // namespace

namespace {

// Three phones: 41 calls 42, and 43 is the transfer target.
struct three_phones {
    daemon_process d;
    soft_phone p41, p42, p43;
    std::string failure; // why the call could not be set up, empty when it is up

    bool up()
    {
        daemon_process::options o;
        o.rows = two_extensions();
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
        o.rows.push_back({"extensions", 3, {{"password", "pw43-secret"}}});
        if (!d.start(o)) {
            failure = "the daemon did not start: " + d.error;
            return false;
        }
        std::string const base = d.root() + "/phones";
        p41.start(base + "/41", "41", "pw41-secret", d.sip_udp_port);
        p42.start(base + "/42", "42", "pw42-secret", d.sip_udp_port);
        p43.start(base + "/43", "43", "pw43-secret", d.sip_udp_port);
        milliseconds const step(10000);
        for (soft_phone* p : {&p41, &p42, &p43})
            if (p->wait_for("registered successfully", step) == std::string::npos) {
                failure = "the phones did not register\n41:\n" + p41.output() + "\n42:\n" + p42.output() + "\n43:\n" + p43.output();
                return false;
            }
        p41.command("/dial sip:42@localhost");
        // The phones answer by themselves.
        if (p42.wait_for("answering call", step) == std::string::npos) {
            failure = "the callee was not rung\n41:\n" + p41.output() + "\n42:\n" + p42.output();
            return false;
        }
        if (p41.wait_for("Call established", step) == std::string::npos) {
            failure = "the call did not connect\n41:\n" + p41.output() + "\n42:\n" + p42.output();
            return false;
        }
        return true;
    }
};

milliseconds const phone_step(10000);

} // namespace

// The README's way to a first call: tools/add-extensions.sh seeds a
// directory the daemon never ran in (a password with markup in it), two
// phones register with what it wrote, and one calls the other.
TEST(SoftPhones, ExtensionsOfTheSeedingScriptCallEachOther)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    child_result const seeded = run_child("/bin/bash",
        {test_support::source_dir() + "/tools/add-extensions.sh", d.dir(), "41:pw41&<secret>", "42:pw42-secret"},
        d.root(), std::chrono::seconds(60));
    ASSERT_TRUE(seeded.error.empty() && seeded.exit_code == 0) << seeded.error << seeded.out << seeded.err;
    ASSERT_TRUE(d.start()) << d.error;

    std::string const base = d.root() + "/phones";
    soft_phone caller, callee;
    ASSERT_TRUE(caller.start(base + "/41", "41", "pw41&<secret>", d.sip_udp_port));
    ASSERT_TRUE(callee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_NE(caller.wait_for("registered successfully", phone_step), std::string::npos) << caller.output();
    ASSERT_NE(callee.wait_for("registered successfully", phone_step), std::string::npos) << callee.output();
    size_t const mark = callee.output().size();
    caller.command("/dial sip:42@localhost");
    ASSERT_NE(callee.wait_for("answering call", phone_step, mark), std::string::npos) << callee.output();
    EXPECT_NE(caller.wait_for("Call established", phone_step), std::string::npos) << caller.output();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", phone_step, mark), std::string::npos) << callee.output();
    EXPECT_TRUE(d.stop()) << d.output();
}

// Hold and resume by the caller: the call stays up through both re-INVITEs
// and ends with the caller's hang-up.
TEST(SoftPhones, HoldAndResume)
{
    REQUIRE_TOOL(baresip);
    three_phones t;
    if (!t.up())
        GTEST_FAIL() << t.failure;
    size_t const mark = t.p42.output().size();
    t.p41.command("/hold");
    EXPECT_NE(t.p41.wait_for("hold", phone_step), std::string::npos) << t.p41.output();
    t.p41.command("/resume");
    EXPECT_NE(t.p41.wait_for("resume", phone_step), std::string::npos) << t.p41.output();
    EXPECT_EQ(t.p42.output().find("session closed", mark), std::string::npos) << t.p42.output();
    t.p41.command("/hangup");
    EXPECT_NE(t.p42.wait_for("session closed", phone_step, mark), std::string::npos) << t.p42.output();
}

// A blind transfer: 42 sends 41 on to 43 and leaves; 41 and 43 talk.
TEST(SoftPhones, BlindTransfer)
{
    REQUIRE_TOOL(baresip);
    three_phones t;
    if (!t.up())
        GTEST_FAIL() << t.failure;
    size_t const mark41 = t.p41.output().size();
    t.p42.command("/transfer sip:43@localhost");
    EXPECT_NE(t.p43.wait_for("answering call", phone_step), std::string::npos) << t.p43.output();
    EXPECT_NE(t.p43.wait_for("Call established", phone_step), std::string::npos) << t.p43.output();
    // The transferring phone ends its own call once told the transfer went
    // through (the NOTIFY); the exchange's BYE may find it gone.
    EXPECT_NE(t.p42.wait_for("transferring call to sip:43@localhost", phone_step), std::string::npos)
        << t.p42.output();
    EXPECT_EQ(t.p41.output().find("session closed", mark41), std::string::npos) << t.p41.output();
    t.p43.command("/hangup");
    EXPECT_NE(t.p41.wait_for("session closed", phone_step, mark41), std::string::npos) << t.p41.output();
}

namespace {

using test_support::sip_peer;
using test_support::sip_text;

std::string const peer_sdp = "v=0\r\n"
                             "o=- 1 1 IN IP4 127.0.0.1\r\n"
                             "s=-\r\n"
                             "c=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n";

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

// The answer to a 401 or 407: the header line (with CR LF) that carries it.
std::string digest_answer(sip_text const& challenge, std::string const& user, std::string const& password,
    std::string const& method, std::string const& uri)
{
    bool const proxy = challenge.status() == 407;
    std::string const c = challenge.header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    std::string const nonce = challenge_value(c, "nonce"), realm = challenge_value(c, "realm");
    bool const qop = challenge_value(c, "qop").find("auth") != std::string::npos;
    std::string const nc = qop ? "00000001" : "", cnonce = qop ? "0a4f113b" : "";
    std::string const response = test_support::to_std(auth_md5_hex(str(nonce.c_str()), str(user.c_str()),
        str(realm.c_str()), str(password.c_str()), str(method.c_str()), str(uri.c_str()), str(qop ? "auth" : ""),
        str(nc.c_str()), str(cnonce.c_str())));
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

// Registers a scripted phone as `user`, answering the digest challenge.
bool register_peer(sip_peer& p, std::string const& user, std::string const& password, std::string& why)
{
    auto const text = [&](int cseq, std::string const& authorization) {
        return "REGISTER sip:localhost SIP/2.0\r\n"
               "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
               "From: <sip:" + user + "@localhost>;tag={tag}\r\n"
               "To: <sip:" + user + "@localhost>\r\n"
               "Call-ID: {call-id}\r\n"
               "CSeq: " + std::to_string(cseq) + " REGISTER\r\n"
               "Contact: <sip:" + user + "@{host}>\r\n"
            + authorization + "Expires: 60\r\nContent-Length: 0\r\n\r\n";
    };
    p.send(text(1, ""));
    auto challenge = p.expect("SIP/2.0 401", {{"CSeq", "1 REGISTER"}});
    if (!challenge) {
        why = "no challenge to the REGISTER: " + p.error;
        return false;
    }
    p.send(text(2, digest_answer(*challenge, user, password, "REGISTER", "sip:localhost")));
    if (!p.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}})) {
        why = "the REGISTER with credentials was not taken: " + p.error;
        return false;
    }
    return true;
}

// A response of the scripted phone to a request it received, its own tag in
// To when the request had none there.
std::string soft_phone_respond(sip_text const& request, std::string const& status, std::string const& tag,
    std::string const& body = "")
{
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (auto const& v : request.all("Via"))
        t += "Via: " + v + "\r\n";
    t += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (to.find(";tag=") == std::string::npos && !tag.empty())
        to += ";tag=" + tag;
    t += "To: " + to + "\r\n";
    t += "Call-ID: " + request.header("Call-ID") + "\r\n";
    t += "CSeq: " + request.header("CSeq") + "\r\n";
    t += "Contact: <sip:42@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + body;
}

std::string tag_of(std::string const& header)
{
    auto const at = header.find(";tag=");
    if (at == std::string::npos)
        return {};
    return header.substr(at + 5, header.find_first_of(";> ", at + 5) - (at + 5));
}

std::string uri_of(std::string const& header)
{
    auto const a = header.find('<');
    if (a == std::string::npos)
        return header;
    return header.substr(a + 1, header.find('>', a) - a - 1);
}

// A daemon with extensions 41, 42 and 43.
bool start_three(daemon_process& d, std::map<std::string, std::string> const& settings = {},
    std::vector<std::pair<std::string, std::string>> const& ext42 = {{"password", "pw42-secret"}})
{
    daemon_process::options o;
    o.settings = settings;
    o.rows = two_extensions({{"password", "pw41-secret"}}, ext42);
    o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
    o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
    o.rows.push_back({"extensions", 3, {{"password", "pw43-secret"}}});
    return d.start(o);
}

} // namespace

// Extension 42 is registered twice, by a soft phone and by a scripted phone:
// a call rings both, the soft phone's 200 connects, and the scripted phone's
// fork is cancelled as completed elsewhere.
TEST(SoftPhones, EveryRegistrationRingsAndTheOtherForkIsCancelled)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    ASSERT_TRUE(start_three(d)) << d.error;
    sip_peer second;
    ASSERT_TRUE(second.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << second.error;
    std::string why;
    ASSERT_TRUE(register_peer(second, "42", "pw42-secret", why)) << why << "\n" << d.output();

    std::string const base = d.root() + "/phones";
    soft_phone p41, p42;
    ASSERT_TRUE(p41.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(p42.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_NE(p41.wait_for("registered successfully", phone_step), std::string::npos) << p41.output();
    ASSERT_NE(p42.wait_for("registered successfully", phone_step), std::string::npos) << p42.output();

    p41.command("/dial sip:42@localhost");
    auto invite = second.expect("INVITE ", {}, phone_step);
    ASSERT_TRUE(invite) << second.error << "\n" << d.output();
    second.send(soft_phone_respond(*invite, "180 Ringing", "fork2"));
    ASSERT_NE(p42.wait_for("answering call", phone_step), std::string::npos) << p42.output();
    ASSERT_NE(p41.wait_for("Call established", phone_step), std::string::npos) << p41.output();

    auto cancel = second.expect("CANCEL ", {{"Call-ID", invite->header("Call-ID")}}, phone_step);
    ASSERT_TRUE(cancel) << second.error;
    EXPECT_NE(cancel->header("Reason").find("Call completed elsewhere"), std::string::npos) << cancel->raw;
    second.send(soft_phone_respond(*cancel, "200 OK", "fork2"));
    second.send(soft_phone_respond(*invite, "487 Request Terminated", "fork2"));
    EXPECT_TRUE(second.expect("ACK ", {{"Call-ID", invite->header("Call-ID")}}, phone_step)) << second.error;

    size_t const mark = p41.output().size();
    p42.command("/hangup");
    EXPECT_NE(p41.wait_for("session closed", phone_step, mark), std::string::npos) << p41.output();
}

// Calls that do not connect: the caller is told the code of the reason. 42
// has no mailbox, which would otherwise take the busy and unanswered calls.
TEST(SoftPhones, FailedCallsGiveTheirCode)
{
    REQUIRE_TOOL(baresip);
    struct row {
        char const* what;
        char const* dial;
        char const* callee_answer; // what the scripted 42 answers, or nullptr
        char const* code;          // as the caller's phone reports it
    } const cases[] = {
        {"busy", "sip:42@localhost", "486 Busy Here", "486"},
        {"no answer", "sip:42@localhost", "180 Ringing", "480"},
        {"unknown number", "sip:4999@localhost", nullptr, "404"},
    };
    // The ring time is made short for the call that is never answered.
    daemon_process d;
    // A refusal ends the call, without the call-back offer.
    ASSERT_TRUE(start_three(d, {{"max_ring_duration", "1"}, {"camp_enabled", "false"}},
                    {{"password", "pw42-secret"}, {"mb_enable", "false"}}))
        << d.error;
    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    std::string why;
    ASSERT_TRUE(register_peer(callee, "42", "pw42-secret", why)) << why;
    soft_phone p41;
    ASSERT_TRUE(p41.start(d.root() + "/phones/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_NE(p41.wait_for("registered successfully", phone_step), std::string::npos) << p41.output();
    for (row const& c : cases) {
        SCOPED_TRACE(c.what);
        size_t const mark = p41.output().size();
        p41.command(std::string("/dial ") + c.dial);
        if (c.callee_answer) {
            auto invite = callee.expect("INVITE ", {}, phone_step);
            ASSERT_TRUE(invite) << callee.error;
            callee.send(soft_phone_respond(*invite, c.callee_answer, "busy42"));
            if (std::string(c.callee_answer).compare(0, 3, "180") == 0) {
                // Rung until the ring time ends: the exchange gives up.
                auto cancel = callee.expect("CANCEL ", {{"Call-ID", invite->header("Call-ID")}}, phone_step);
                ASSERT_TRUE(cancel) << callee.error << "\n" << d.output();
                callee.send(soft_phone_respond(*cancel, "200 OK", "busy42"));
                callee.send(soft_phone_respond(*invite, "487 Request Terminated", "busy42"));
            }
            EXPECT_TRUE(callee.expect("ACK ", {{"Call-ID", invite->header("Call-ID")}}, phone_step)) << callee.error;
        }
        size_t const closed = p41.wait_for("session closed", phone_step, mark);
        ASSERT_NE(closed, std::string::npos) << p41.output();
        std::string const line = p41.output().substr(closed, p41.output().find('\n', closed) - closed);
        EXPECT_NE(line.find(c.code), std::string::npos) << line;
    }
}

// An attended transfer. The transferor, extension 42, is a scripted phone
// (the installed soft phone cannot send a REFER with Replaces): 41 calls 42,
// 42 consults 43, then refers 41 to 43 replacing its consultation call. 41
// and 43 end up talking to each other, and both calls of 42 end.
TEST(SoftPhones, AttendedTransfer)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    ASSERT_TRUE(start_three(d)) << d.error;
    sip_peer t42;
    ASSERT_TRUE(t42.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << t42.error;
    std::string why;
    ASSERT_TRUE(register_peer(t42, "42", "pw42-secret", why)) << why;
    std::string const base = d.root() + "/phones";
    soft_phone p41, p43;
    ASSERT_TRUE(p41.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(p43.start(base + "/43", "43", "pw43-secret", d.sip_udp_port));
    ASSERT_NE(p41.wait_for("registered successfully", phone_step), std::string::npos) << p41.output();
    ASSERT_NE(p43.wait_for("registered successfully", phone_step), std::string::npos) << p43.output();

    // 41 calls 42, which answers.
    p41.command("/dial sip:42@localhost");
    auto first = t42.expect("INVITE ", {}, phone_step);
    ASSERT_TRUE(first) << t42.error;
    std::string const tag1 = "xfer1";
    t42.send(soft_phone_respond(*first, "200 OK", tag1, peer_sdp));
    ASSERT_TRUE(t42.expect("ACK ", {{"Call-ID", first->header("Call-ID")}}, phone_step)) << t42.error;
    ASSERT_NE(p41.wait_for("Call established", phone_step), std::string::npos) << p41.output();

    // 42 consults 43 on a call of its own, answering the challenge.
    t42.new_call();
    std::string const consult_id = t42.call_id();
    auto const invite = [&](int cseq, std::string const& authorization) {
        return "INVITE sip:43@localhost SIP/2.0\r\n"
               "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:42@localhost>;tag={tag}\r\n"
               "To: <sip:43@localhost>\r\n"
               "Call-ID: {call-id}\r\n"
               "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
               "Contact: <sip:42@{host}>\r\n"
            + authorization + "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + peer_sdp;
    };
    t42.send(invite(1, ""));
    auto consult = t42.expect([&](sip_text const& m) {
        return m.header("Call-ID") == consult_id && m.header("CSeq").find("INVITE") != std::string::npos
            && m.status() >= 200;
    }, phone_step);
    ASSERT_TRUE(consult) << t42.error;
    if (consult->status() == 401 || consult->status() == 407) {
        std::string const to = consult->header("To");
        t42.send("ACK sip:43@localhost SIP/2.0\r\nVia: " + consult->header("Via") + "\r\nFrom: "
            + consult->header("From") + "\r\nTo: " + to + "\r\nCall-ID: {call-id}\r\nCSeq: 1 ACK\r\n"
            "Content-Length: 0\r\n\r\n");
        t42.send(invite(2, digest_answer(*consult, "42", "pw42-secret", "INVITE", "sip:43@localhost")));
        consult = t42.expect([&](sip_text const& m) {
            return m.header("Call-ID") == consult_id && m.header("CSeq") == "2 INVITE" && m.status() >= 200;
        }, phone_step);
        ASSERT_TRUE(consult) << t42.error << "\n" << d.output();
    }
    ASSERT_EQ(consult->status(), 200) << consult->raw;
    ASSERT_NE(p43.wait_for("Call established", phone_step), std::string::npos) << p43.output();
    std::string const consult_to = consult->header("To");
    std::string const consult_cseq = consult->header("CSeq");
    t42.send("ACK " + uri_of(consult->header("Contact")) + " SIP/2.0\r\n"
             "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
             "From: <sip:42@localhost>;tag={tag}\r\nTo: " + consult_to + "\r\nCall-ID: {call-id}\r\nCSeq: "
        + consult_cseq.substr(0, consult_cseq.find(' ')) + " ACK\r\nContent-Length: 0\r\n\r\n");

    // The REFER on the first call, naming the consultation call to replace.
    std::string const replaces = consult_id + "%3Bto-tag%3D" + tag_of(consult_to) + "%3Bfrom-tag%3D" + t42.tag();
    std::string const in_first = " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                                 "From: " + first->header("To") + ";tag=" + tag1 + "\r\nTo: " + first->header("From")
        + "\r\nCall-ID: " + first->header("Call-ID") + "\r\n";
    std::string const target = uri_of(first->header("Contact"));
    t42.send("REFER " + target + in_first + "CSeq: 1 REFER\r\nContact: <sip:42@{host}>\r\n"
             "Refer-To: <sip:43@localhost?Replaces=" + replaces + ">\r\n"
             "Referred-By: <sip:42@localhost>\r\nContent-Length: 0\r\n\r\n");
    auto accepted = t42.expect("SIP/2.0 202", {{"CSeq", "1 REFER"}}, phone_step);
    ASSERT_TRUE(accepted) << t42.error << "\n" << d.output();

    // Both calls of 42 end; what else comes in the dialogs is answered.
    bool bye_first = false, bye_consult = false;
    auto const end = steady_clock::now() + phone_step;
    while (!(bye_first && bye_consult) && steady_clock::now() < end) {
        auto m = t42.expect([](sip_text const& m) { return !m.is_response(); },
            duration_cast<milliseconds>(end - steady_clock::now()));
        if (!m)
            break;
        t42.send(soft_phone_respond(*m, "200 OK", ""));
        if (m->method() == "BYE") {
            bye_first = bye_first || m->header("Call-ID") == first->header("Call-ID");
            bye_consult = bye_consult || m->header("Call-ID") == consult_id;
        }
    }
    EXPECT_TRUE(bye_first) << "the transferred call of 42 did not end\n" << d.output();
    EXPECT_TRUE(bye_consult) << "the consultation call of 42 did not end\n" << d.output();

    // 41 and 43 stay up, joined: the hang-up of one ends the other.
    // 43 is offered its new party's media after every hang-up of the
    // transfer was sent: neither 41 nor 43 was hung up, and they are joined,
    // for the hang-up of one ends the other.
    ASSERT_NE(p43.wait_for("got re-INVITE", phone_step), std::string::npos) << p43.output();
    EXPECT_EQ(p41.output().find("session closed"), std::string::npos) << p41.output();
    EXPECT_EQ(p43.output().find("session closed"), std::string::npos) << p43.output();
    size_t const mark41 = p41.output().size();
    p43.command("/hangup");
    EXPECT_NE(p41.wait_for("session closed", phone_step, mark41), std::string::npos) << p41.output();
}
