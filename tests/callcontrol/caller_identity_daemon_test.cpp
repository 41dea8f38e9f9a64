// Who a caller is, against the real daemon: scripted phones over UDP call
// a registered extension with and without P-Preferred-Identity and Digest
// credentials; the table says whether the call is challenged, whether it
// rings, and as whom. Then a stranger's connect code (*601 and a leg id)
// must not cut a call it is no party of.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "security/auth.h"
#include "tests/support/sdp.h"
#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const caller_identity_sdp_pcmu = test_sdp::pcmu_offer;

std::string caller_identity_s(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

std::string caller_identity_digest_param(std::string const& text, std::string const& name)
{
    size_t at = text.find(name + "=\"");
    if (at == std::string::npos)
        return {};
    at += name.size() + 2;
    return text.substr(at, text.find('"', at) - at);
}

std::string credentials(std::string const& user, std::string const& pass, std::string const& realm,
    std::string const& nonce, std::string const& uri)
{
    std::string const response = caller_identity_s(auth_md5_hex(str(nonce.c_str()), str(user.c_str()), str(realm.c_str()),
        str(pass.c_str()), str("INVITE"), str(uri.c_str()), str(), str(), str()));
    return "Digest username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" + uri
        + "\",response=\"" + response + "\",algorithm=MD5";
}

using test_support::answer;

// Extensions 41, 43 and 44 with passwords, 42 (the callee) without; the
// connect code "*601" in the domain.
std::vector<table_row> account_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}, {"code_connect", "*601"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
    };
    int id = 1;
    for (std::string const name : {"41", "42", "43", "44"}) {
        std::string const n = std::to_string(id);
        rows.push_back({"users", id, {{"alias", n}, {"domain", "1"}, {"type", "extensions"}, {"id", n}}});
        rows.push_back({"user_alias", id, {{"user", n}, {"domain", "1"}, {"name", name}, {"display", name}}});
        // No mailbox takes 42's busy calls: the caller sees the refusal.
        rows.push_back({"extensions", id, {{"password", name == "42" ? "" : "pw-" + name}, {"mb_enable", "false"}}});
        id++;
    }
    return rows;
}

struct CallerIdentity : ::testing::Test {
    daemon_process d;
    sip_peer callee;
    std::map<std::string, std::string> settings;

    void SetUp() override
    {
        daemon_process::options o;
        o.settings = settings;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["camp_enabled"] = "false"; // a busy callee ends the call
        o.rows = account_rows();
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
        callee.send(test_support::register_request("42"));
        ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;
    }

    // What became of one INVITE: the challenges it met, the final answer to
    // the caller (0: none yet, the call rings), and the INVITE the callee
    // got.
    struct outcome {
        int challenges = 0;
        int final_status = 0;
        std::optional<sip_text> rung;
    };

    std::string invite_text(std::string const& from, std::string const& ppi, std::string const& to_user, int cseq,
        std::string const& authorization)
    {
        std::string t = "INVITE sip:" + to_user + "@localhost SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                        "Max-Forwards: 70\r\n"
                        "From: <sip:" + from + ">;tag={tag}\r\n"
                        "To: <sip:" + to_user + "@localhost>\r\n"
                        "Call-ID: {call-id}\r\n"
                        "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
                        "Contact: <sip:caller@{host}>\r\n";
        if (!ppi.empty())
            t += "P-Preferred-Identity: " + ppi + "\r\n";
        if (!authorization.empty())
            t += "Authorization: " + authorization + "\r\n";
        return t + "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + caller_identity_sdp_pcmu;
    }

    // The caller's INVITE; a challenge is answered once with the given
    // credentials (none: the challenge stands).
    outcome place(sip_peer& caller, std::string const& from, std::string const& ppi, std::string const& to_user,
        std::string const& user, std::string const& password)
    {
        outcome o;
        std::string authorization;
        for (int cseq = 1; cseq <= 2; cseq++) {
            caller.send(invite_text(from, ppi, to_user, cseq, authorization));
            // Either the caller's final answer or the callee's INVITE.
            std::optional<sip_text> final;
            auto const end = std::chrono::steady_clock::now() + 5s;
            while (!final && std::chrono::steady_clock::now() < end) {
                final = caller.expect(
                    [&](sip_text const& m) {
                        return m.is_response() && m.status() >= 200
                            && m.header("CSeq") == std::to_string(cseq) + " INVITE";
                    },
                    50ms);
                if (!final && (o.rung = callee.expect("INVITE ", {}, 50ms)))
                    return o;
            }
            if (!final)
                return o;
            o.final_status = final->status();
            caller.send("ACK sip:" + to_user + "@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch="
                + caller.branch() + ";rport\r\nFrom: <sip:" + from + ">;tag={tag}\r\nTo: " + final->header("To")
                + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " ACK\r\nContent-Length: 0\r\n\r\n");
            if (final->status() != 401 && final->status() != 407)
                break;
            o.challenges++;
            if (user.empty())
                break;
            std::string const www = final->header(final->status() == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
            authorization = credentials(user, password, caller_identity_digest_param(www, "realm"), caller_identity_digest_param(www, "nonce"),
                "sip:" + to_user + "@localhost");
        }
        o.rung = callee.expect("INVITE ", {}, 500ms);
        return o;
    }
};

TEST_F(CallerIdentity, PreferredIdentityNeverReplacesTheCheckedCaller)
{
    struct row {
        char const* name;
        std::string from;
        std::string ppi;
        std::string user, password; // the credentials the caller answers with
        bool challenged;
        bool rings;
        std::string seen_as; // the caller the callee sees
    };
    std::vector<row> const rows = {
        {"no identity header, no credentials", "41@localhost", "", "", "", true, false, ""},
        {"foreign identity, no credentials", "41@localhost", "<sip:nobody@nowhere.invalid>", "", "", true, false, ""},
        {"a third account's identity and password", "41@localhost", "<sip:43@localhost>", "43", "pw-43", true, false,
            ""},
        {"a third account's identity, From's password", "41@localhost", "<sip:43@localhost>", "41", "pw-41", true,
            true, "sip:41@"},
        {"From's own identity and password", "41@localhost", "<sip:41@localhost>", "41", "pw-41", true, true,
            "sip:41@"},
        // Challenged as a known caller is, with a password nobody knows.
        {"unknown From naming an account", "nobody@nowhere.invalid", "<sip:41@localhost>", "", "", true, false, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        sip_peer caller;
        ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
        outcome const o = place(caller, r.from, r.ppi, "42", r.user, r.password);
        EXPECT_EQ(o.challenges > 0, r.challenged) << o.final_status;
        ASSERT_EQ(bool(o.rung), r.rings) << o.final_status << "\n" << (o.rung ? o.rung->raw : "");
        if (!o.rung) {
            EXPECT_GE(o.final_status, 400);
            continue;
        }
        EXPECT_NE(o.rung->header("From").find(r.seen_as), std::string::npos) << o.rung->raw;
        EXPECT_EQ(o.rung->header("From").find("43@"), std::string::npos) << o.rung->raw;
        // The callee is busy: the call ends on both sides.
        callee.send(answer(*o.rung, "486 Busy Here", "busy"));
        EXPECT_TRUE(callee.expect("ACK ", {}, 3000ms)) << callee.error;
        EXPECT_TRUE(caller.expect([](sip_text const& m) { return m.is_response() && m.status() >= 400; }))
            << caller.error;
    }
}

// 41 talks to 42; 43, no party of that call and with no right to barge in,
// dials the connect code with each leg id in turn: refused every time, and
// neither 41 nor 42 is hung up.
TEST_F(CallerIdentity, ConnectCodeOfANonPartyCutsNothing)
{
    sip_peer a;
    ASSERT_TRUE(a.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << a.error;
    outcome const o = place(a, "41@localhost", "", "42", "41", "pw-41");
    ASSERT_TRUE(o.rung) << o.final_status;
    callee.send(answer(*o.rung, "200 OK", "talk", caller_identity_sdp_pcmu));
    ASSERT_TRUE(callee.expect("ACK ")) << callee.error;
    auto ok = a.expect("SIP/2.0 200", {{"CSeq", "2 INVITE"}});
    ASSERT_TRUE(ok) << a.error;
    a.send("ACK sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "From: <sip:41@localhost>;tag={tag}\r\nTo: "
        + ok->header("To") + "\r\nCall-ID: {call-id}\r\nCSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n");

    for (int leg = 1; leg <= 4; leg++) {
        SCOPED_TRACE(leg);
        sip_peer stranger;
        ASSERT_TRUE(stranger.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << stranger.error;
        outcome const code = place(stranger, "43@localhost", "", "*601" + std::to_string(leg), "43", "pw-43");
        EXPECT_FALSE(code.rung);
        EXPECT_GE(code.final_status, 300);
    }
    auto is_bye = [](sip_text const& m) { return m.method() == "BYE"; };
    EXPECT_FALSE(callee.expect(is_bye, 800ms)) << "the callee was hung up";
    EXPECT_FALSE(a.expect(is_bye, 200ms)) << "the caller was hung up";
}

// With loop detection off, a request that echoes the Call-ID and From tag of
// an INVITE the exchange sent is taken as a loop leg. The callee of such an
// INVITE knows both: its forged INVITE in 41's name is challenged as any
// phone's would be, and rings nobody.
struct LoopedCaller : CallerIdentity {
    LoopedCaller() { settings["loop_detection"] = "false"; }
};

TEST_F(LoopedCaller, AnEchoedCallIdAndTagIsChallenged)
{
    sip_peer a;
    ASSERT_TRUE(a.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << a.error;
    outcome const o = place(a, "41@localhost", "", "42", "41", "pw-41");
    ASSERT_TRUE(o.rung) << o.final_status;
    std::string const call_id = o.rung->header("Call-ID");
    std::string const from = o.rung->header("From");
    std::string const tag = from.substr(from.find(";tag=") + 5);
    ASSERT_FALSE(tag.empty()) << from;

    callee.send("INVITE sip:42@localhost SIP/2.0\r\n"
                "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
                "Max-Forwards: 70\r\n"
                "From: <sip:41@localhost>;tag=" + tag + "\r\n"
                "To: <sip:42@localhost>\r\n"
                "Call-ID: " + call_id + "\r\n"
                "CSeq: 7 INVITE\r\n"
                "Contact: <sip:42@{host}>\r\n"
                "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + caller_identity_sdp_pcmu);
    auto answer = callee.expect(
        [](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == "7 INVITE"; });
    ASSERT_TRUE(answer) << callee.error;
    EXPECT_EQ(answer->status(), 401) << answer->raw;
    // The forged call never reaches a phone (the first call's INVITE may be
    // sent again: it is still unanswered).
    EXPECT_FALSE(callee.expect(
        [&](sip_text const& m) { return m.method() == "INVITE" && m.header("Call-ID") != call_id; }, 800ms));
}

} // namespace
