// Who may act inside a call, against the real daemon: 41 calls 42, both with
// passwords, each phone on an address of its own; a stranger on a third
// address has seen the call's Call-ID and tags. What the stranger sends
// inside either dialog must prove the account it speaks for; what it sends
// before proving anything tells it nothing of the accounts and rings nobody.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::digest_credentials;
using test_support::digest_param;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const password_41 = "pw-41-secret";
std::string const password_42 = "pw-42-secret";

// The sender's view of a dialog: where its requests go and the From, To and
// Call-ID they carry.
struct dialog {
    std::string uri, from, to, call_id;
};

struct request {
    std::string method;
    int cseq = 1;
    std::string headers; // each ending in CR LF
    std::string body;
};

std::string text_of(dialog const& d, request const& r, std::string const& authorization = {},
    std::string const& branch = "{branch}")
{
    std::string t = r.method + " " + d.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch
        + ";rport\r\nMax-Forwards: 70\r\nFrom: " + d.from + "\r\nTo: " + d.to + "\r\nCall-ID: " + d.call_id
        + "\r\nCSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\nContact: <sip:x@{host}>\r\n" + r.headers;
    if (!authorization.empty())
        t += "Authorization: " + authorization + "\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + r.body;
}

std::optional<sip_text> final_answer(sip_peer& p, dialog const& d, request const& r)
{
    std::string const cseq = std::to_string(r.cseq) + " " + r.method;
    return p.expect([&](sip_text const& m) {
        return m.is_response() && m.status() >= 200 && m.header("CSeq") == cseq && m.header("Call-ID") == d.call_id;
    });
}

// The URI inside the angle brackets of a Contact.
std::string contact_uri(sip_text const& m)
{
    std::string const c = m.header("Contact");
    size_t const open = c.find('<');
    return open == std::string::npos ? c : c.substr(open + 1, c.find('>') - open - 1);
}

std::string const offer_from_stranger = std::string(test_sdp::offer_session).replace(
    std::string(test_sdp::offer_session).find("c=IN IP4 127.0.0.1"), 18, "c=IN IP4 127.0.0.4")
    + "m=audio 41000 RTP/AVP 0\r\n";

struct DialogPeer : ::testing::Test {
    daemon_process d;
    sip_peer caller, callee, stranger;

    void SetUp() override
    {
        daemon_process::options o;
        o.rows = test_support::two_extensions({{"password", password_41}}, {{"password", password_42}});
        // Every guess here is deliberate: the black list stays out of it.
        o.settings = {{"blacklist_attempts", "1000"}};
        ASSERT_TRUE(d.start(o)) << d.error;
        caller.source = "127.0.0.2";
        callee.source = "127.0.0.3";
        stranger.source = "127.0.0.4";
        for (sip_peer* p : {&caller, &callee, &stranger})
            ASSERT_TRUE(p->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p->error;
        ASSERT_NO_FATAL_FAILURE(register_phone(callee, "42", password_42));
    }

    // A request, its challenge and the request again with the password: the
    // final answer, or the first one when it was no challenge.
    std::optional<sip_text> with_password(
        sip_peer& p, dialog const& dl, request r, std::string const& user, std::string const& password)
    {
        if (!p.send(text_of(dl, r)))
            return std::nullopt;
        auto challenge = final_answer(p, dl, r);
        if (!challenge || challenge->status() != 401)
            return challenge;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        r.cseq++;
        if (!p.send(text_of(dl, r, digest_credentials(user, password, "localhost", nonce, dl.uri, r.method))))
            return std::nullopt;
        return final_answer(p, dl, r);
    }

    void register_phone(sip_peer& p, std::string const& user, std::string const& password)
    {
        std::string const aor = "<sip:" + user + "@localhost>";
        dialog const dl {"sip:localhost", aor + ";tag=" + p.tag(), aor, p.call_id()};
        auto ok = with_password(p, dl, {"REGISTER", 1, "Expires: 3600\r\n", ""}, user, password);
        ASSERT_TRUE(ok) << p.error << d.output();
        ASSERT_EQ(ok->status(), 200) << ok->raw;
        p.new_call();
    }

    // The caller's first INVITE to 42 and its answer (a challenge expected).
    dialog invite_to_42(sip_peer& p, std::string const& from_user)
    {
        return {"sip:42@localhost", "<sip:" + from_user + "@localhost>;tag=" + p.tag(), "<sip:42@localhost>",
            p.call_id()};
    }

    // 41's INVITE to 42, its challenge acknowledged, and the INVITE again
    // with the password (CSeq 2): the branch of that one.
    void invite_as_41(dialog const& out, std::string& branch)
    {
        request invite {"INVITE", 1, "Content-Type: application/sdp\r\n", test_sdp::pcmu_offer};
        ASSERT_TRUE(caller.send(text_of(out, invite)));
        auto challenge = final_answer(caller, out, invite);
        ASSERT_TRUE(challenge) << caller.error << d.output();
        ASSERT_EQ(challenge->status(), 401) << challenge->raw;
        ASSERT_TRUE(caller.send("ACK sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + caller.branch()
            + ";rport\r\nFrom: " + out.from + "\r\nTo: " + challenge->header("To") + "\r\nCall-ID: " + out.call_id
            + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n"));
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        invite.cseq = 2;
        ASSERT_TRUE(caller.send(
            text_of(out, invite, digest_credentials("41", password_41, "localhost", nonce, out.uri, "INVITE"))));
        branch = caller.branch();
    }

    // 41 calls 42, proves its password, 42 answers: the two dialogs as each
    // phone sees them.
    void call_up(dialog& at_caller, dialog& at_callee)
    {
        dialog const out = invite_to_42(caller, "41");
        std::string branch;
        ASSERT_NO_FATAL_FAILURE(invite_as_41(out, branch));

        auto rung = callee.expect("INVITE ");
        ASSERT_TRUE(rung) << callee.error << d.output();
        callee.send(test_support::answer(*rung, "180 Ringing", "callee1"));
        callee.send(test_support::answer(*rung, "200 OK", "callee1", test_sdp::pcmu_offer));
        ASSERT_TRUE(callee.expect("ACK ")) << callee.error;
        at_callee = {contact_uri(*rung), rung->header("To") + ";tag=callee1", rung->header("From"),
            rung->header("Call-ID")};

        auto ok = caller.expect("SIP/2.0 200", {{"CSeq", "2 INVITE"}});
        ASSERT_TRUE(ok) << caller.error << d.output();
        at_caller = {contact_uri(*ok), out.from, ok->header("To"), out.call_id};
        ASSERT_TRUE(caller.send("ACK " + at_caller.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
            "From: " + at_caller.from + "\r\nTo: " + at_caller.to + "\r\nCall-ID: " + at_caller.call_id
            + "\r\nCSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n"));
    }
};

} // namespace

// Whatever the stranger sends into either dialog is challenged for the party
// it names, and a guessed password does not pass: no transfer, no moved
// media, no hang-up. The phones' own requests still work, and so do 41's
// from another address of its own once its password is proven.
TEST_F(DialogPeer, StrangerInsideADialogMustProveTheAccount)
{
    dialog at_caller, at_callee;
    ASSERT_NO_FATAL_FAILURE(call_up(at_caller, at_callee));

    struct row {
        char const* what;
        bool caller_side; // else the callee's dialog
        request r;
        int status; // without credentials and with a wrong password
    };
    std::string const refer = "Refer-To: <sip:0123456789@localhost>\r\nReferred-By: <sip:41@localhost>\r\n";
    std::string const dtmf = "Content-Type: application/dtmf-relay\r\n";
    std::string const sdp = "Content-Type: application/sdp\r\n";
    std::vector<row> const rows = {
        {"REFER to an outside number", true, {"REFER", 10, refer, ""}, 401},
        {"INFO with a key", true, {"INFO", 20, dtmf, "Signal=5\r\nDuration=160\r\n"}, 401},
        {"UPDATE", true, {"UPDATE", 30, "", ""}, 401},
        {"re-INVITE moving the media to the stranger", true, {"INVITE", 40, sdp, offer_from_stranger}, 401},
        {"BYE", true, {"BYE", 50, "", ""}, 401},
        {"REFER in the callee's dialog", false, {"REFER", 10, refer, ""}, 401},
        {"INFO in the callee's dialog", false, {"INFO", 20, dtmf, "Signal=7\r\n"}, 401},
        {"re-INVITE in the callee's dialog", false, {"INVITE", 30, sdp, offer_from_stranger}, 401},
        {"BYE in the callee's dialog", false, {"BYE", 40, "", ""}, 401},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        dialog const& dl = r.caller_side ? at_caller : at_callee;
        ASSERT_TRUE(stranger.send(text_of(dl, r.r)));
        auto challenge = final_answer(stranger, dl, r.r);
        ASSERT_TRUE(challenge) << stranger.error << d.output();
        EXPECT_EQ(challenge->status(), r.status) << challenge->raw;
        if (challenge->status() != 401)
            continue;
        EXPECT_NE(challenge->header("WWW-Authenticate").find("realm=\"localhost\""), std::string::npos)
            << challenge->raw;
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        request guessed = r.r;
        guessed.cseq++;
        std::string const user = r.caller_side ? "41" : "42";
        ASSERT_TRUE(stranger.send(
            text_of(dl, guessed, digest_credentials(user, "guess", "localhost", nonce, dl.uri, guessed.method))));
        auto again = final_answer(stranger, dl, guessed);
        ASSERT_TRUE(again) << stranger.error;
        EXPECT_EQ(again->status(), 401) << again->raw;
    }
    // Another party's name in From speaks for nobody in this dialog.
    dialog posing = at_caller;
    posing.from = "<sip:42@localhost>" + at_caller.from.substr(at_caller.from.find(';'));
    request const posed {"INFO", 60, "", ""};
    ASSERT_TRUE(stranger.send(text_of(posing, posed)));
    auto refused = final_answer(stranger, posing, posed);
    ASSERT_TRUE(refused) << stranger.error;
    EXPECT_EQ(refused->status(), 403) << refused->raw;

    // The callee heard of none of it: no BYE, no offer, no transfer.
    EXPECT_TRUE(callee.silent_for(300ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
    // The call is up: the caller's own INFO is answered.
    request const own {"INFO", 100, "", ""};
    ASSERT_TRUE(caller.send(text_of(at_caller, own)));
    auto ok = final_answer(caller, at_caller, own);
    ASSERT_TRUE(ok) << caller.error;
    EXPECT_EQ(ok->status(), 200) << ok->raw;

    // 41 from a second address of its own proves its password and is heard.
    sip_peer second;
    second.source = "127.0.0.5";
    ASSERT_TRUE(second.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << second.error;
    auto proven = with_password(second, at_caller, {"INFO", 110, "", ""}, "41", password_41);
    ASSERT_TRUE(proven) << second.error;
    EXPECT_EQ(proven->status(), 200) << proven->raw;

    // The caller's BYE still ends the call on both sides.
    request const bye {"BYE", 120, "", ""};
    ASSERT_TRUE(caller.send(text_of(at_caller, bye)));
    auto bye_ok = final_answer(caller, at_caller, bye);
    ASSERT_TRUE(bye_ok) << caller.error;
    EXPECT_EQ(bye_ok->status(), 200) << bye_ok->raw;
    auto bye_in = callee.expect("BYE ");
    ASSERT_TRUE(bye_in) << callee.error << d.output();
    EXPECT_EQ(bye_in->header("Call-ID"), at_callee.call_id);
}

// Before its caller has proven anything, a new call or text is challenged,
// whatever account From names (one that exists, one that does not, one that
// is not registered, one registered elsewhere): the answers are alike, and
// the callee never rings.
TEST_F(DialogPeer, ChallengeComesFirstWhateverFromNames)
{
    struct row {
        char const* what;
        char const* method;
        char const* from_user;
    } const rows[] = {
        {"INVITE from an account", "INVITE", "41"},
        {"INVITE from no account", "INVITE", "99"},
        {"INVITE from a registered account", "INVITE", "42"},
        {"MESSAGE from an account not registered", "MESSAGE", "41"},
        {"MESSAGE from no account", "MESSAGE", "99"},
        {"MESSAGE from an account registered elsewhere", "MESSAGE", "42"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        stranger.new_call();
        dialog const dl = invite_to_42(stranger, r.from_user);
        bool const invite = std::string(r.method) == "INVITE";
        request const q {r.method, 1, invite ? "Content-Type: application/sdp\r\n" : "Content-Type: text/plain\r\n",
            invite ? test_sdp::pcmu_offer : "hello"};
        ASSERT_TRUE(stranger.send(text_of(dl, q)));
        auto answer = final_answer(stranger, dl, q);
        ASSERT_TRUE(answer) << stranger.error << d.output();
        EXPECT_EQ(answer->start_line, "SIP/2.0 401 Authentication Required");
        EXPECT_NE(answer->header("WWW-Authenticate").find("Digest realm=\"localhost\""), std::string::npos)
            << answer->raw;
        EXPECT_FALSE(answer->has("Warning")) << answer->raw;
    }
    EXPECT_TRUE(callee.silent_for(300ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
}

// A stranger's INVITE is challenged and never answered with credentials;
// the requests it sends after it find no call to cancel or end, and the
// callee never rings.
TEST_F(DialogPeer, RequestsAfterAChallengedInviteStartNoCall)
{
    struct row {
        char const* what;
        char const* method;
        bool to_tag; // with the To tag of the challenge
        bool same_branch; // the INVITE's branch: its CANCEL
        int status;
    } const rows[] = {
        // The INVITE's transaction is over: nothing to cancel.
        {"CANCEL", "CANCEL", false, true, 481},
        {"BYE", "BYE", true, false, 481},
        // The INVITE got no dialog: an INFO finds none to prove itself in.
        {"INFO", "INFO", true, false, 501},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        stranger.new_call();
        dialog dl = invite_to_42(stranger, "41");
        request const invite {"INVITE", 1, "Content-Type: application/sdp\r\n", test_sdp::pcmu_offer};
        ASSERT_TRUE(stranger.send(text_of(dl, invite)));
        std::string const branch = stranger.branch();
        auto challenge = final_answer(stranger, dl, invite);
        ASSERT_TRUE(challenge) << stranger.error << d.output();
        ASSERT_EQ(challenge->status(), 401) << challenge->raw;
        if (r.to_tag)
            dl.to = challenge->header("To");
        request const next {r.method, r.same_branch ? 1 : 2, "", ""};
        ASSERT_TRUE(stranger.send(text_of(dl, next, {}, r.same_branch ? branch : "{branch}")));
        auto answer = final_answer(stranger, dl, next);
        ASSERT_TRUE(answer) << stranger.error;
        EXPECT_EQ(answer->status(), r.status) << answer->raw;
        EXPECT_TRUE(callee.silent_for(300ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
    }
}

// A CANCEL belongs to the INVITE transaction it names (RFC 3261 9.2): one
// with the INVITE's CSeq but another branch cancels nothing; the INVITE's
// own, without a To tag, ends the ringing at once.
TEST_F(DialogPeer, CancelCancelsOnlyItsOwnInvite)
{
    dialog const out = invite_to_42(caller, "41");
    request const invite {"INVITE", 2, "", ""};
    std::string branch;
    ASSERT_NO_FATAL_FAILURE(invite_as_41(out, branch));
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << d.output();
    callee.send(test_support::answer(*rung, "180 Ringing", "callee1"));
    // Ringback toward the caller, as 180 or 183.
    ASSERT_TRUE(caller.expect([](sip_text const& m) {
        return (m.status() == 180 || m.status() == 183) && m.header("CSeq") == "2 INVITE";
    })) << caller.error;

    request const cancel {"CANCEL", 2, "", ""};
    ASSERT_TRUE(caller.send(text_of(out, cancel, {}, "z9hG4bK-not-the-invites")));
    auto stray = final_answer(caller, out, cancel);
    ASSERT_TRUE(stray) << caller.error;
    EXPECT_EQ(stray->status(), 481) << stray->raw;
    EXPECT_TRUE(callee.silent_for(300ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);

    ASSERT_TRUE(caller.send(text_of(out, cancel, {}, branch)));
    auto ok = final_answer(caller, out, cancel);
    ASSERT_TRUE(ok) << caller.error;
    EXPECT_EQ(ok->status(), 200) << ok->raw;
    auto terminated = final_answer(caller, out, invite);
    ASSERT_TRUE(terminated) << caller.error;
    EXPECT_EQ(terminated->status(), 487) << terminated->raw;
    auto cancel_in = callee.expect("CANCEL ");
    ASSERT_TRUE(cancel_in) << callee.error << d.output();
    EXPECT_EQ(cancel_in->header("Call-ID"), rung->header("Call-ID"));
}

// 42 has two registrations and the first one's phone is gone (its port
// refuses): that fork is dropped, the live phone rings and answers.
TEST_F(DialogPeer, DeadForkIsDroppedAndTheLiveOneRings)
{
    {
        sip_peer gone;
        gone.source = "127.0.0.6";
        ASSERT_TRUE(gone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << gone.error;
        ASSERT_NO_FATAL_FAILURE(register_phone(gone, "42", password_42));
    }
    // The registration made in SetUp came first: make the dead one first by
    // registering the live phone again under a new binding.
    sip_peer live;
    live.source = "127.0.0.7";
    ASSERT_TRUE(live.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << live.error;
    ASSERT_NO_FATAL_FAILURE(register_phone(live, "42", password_42));
    callee.close();

    dialog const out = invite_to_42(caller, "41");
    request const invite {"INVITE", 2, "", ""};
    std::string branch;
    ASSERT_NO_FATAL_FAILURE(invite_as_41(out, branch));
    auto rung = live.expect("INVITE ");
    ASSERT_TRUE(rung) << live.error << d.output();
    live.send(test_support::answer(*rung, "200 OK", "live1", test_sdp::pcmu_offer));
    // The first final answer the caller gets: the live phone's, not a
    // refusal for the dead ones.
    auto ok = final_answer(caller, out, invite);
    ASSERT_TRUE(ok) << caller.error << d.output();
    EXPECT_EQ(ok->status(), 200) << ok->raw;
}

namespace {

// Two tenants with the same numbers: 41 and 42 in a.test and in b.test.
std::vector<table_row> two_tenants()
{
    std::vector<table_row> rows;
    for (int domain : {1, 2}) {
        std::string const name = domain == 1 ? "a.test" : "b.test";
        std::string const ds = std::to_string(domain);
        rows.push_back({"domains", domain, {{"name", name}}});
        rows.push_back({"domain_alias", domain, {{"domain", ds}, {"name", name}}});
        for (int n : {41, 42}) {
            int const id = (domain - 1) * 2 + (n - 40);
            std::string const is = std::to_string(id);
            rows.push_back({"users", id, {{"alias", is}, {"domain", ds}, {"type", "extensions"}, {"id", is}}});
            rows.push_back({"user_alias", id, {{"user", is}, {"domain", ds}, {"name", std::to_string(n)},
                                                  {"display", std::to_string(n)}}});
            rows.push_back({"extensions", id, {{"password", "pw-" + is}}});
        }
    }
    return rows;
}

} // namespace

// 41's registered flow in a.test vouches for 41@a.test only: a text from it
// in the name of 41@b.test is challenged and 42@b.test gets nothing; in its
// own name it goes through.
TEST(TenantFlow, RegisteredFlowSpeaksForItsOwnTenantOnly)
{
    daemon_process d;
    daemon_process::options o;
    o.rows = two_tenants();
    o.settings = {{"blacklist_attempts", "1000"}};
    ASSERT_TRUE(d.start(o)) << d.error;

    struct phone {
        sip_peer peer;
        std::string user, domain, password;
    };
    phone a41 {{}, "41", "a.test", "pw-1"}, b42 {{}, "42", "b.test", "pw-4"}, a42 {{}, "42", "a.test", "pw-2"};
    a41.peer.source = "127.0.0.2";
    b42.peer.source = "127.0.0.3";
    a42.peer.source = "127.0.0.4";
    for (phone* p : {&a41, &b42, &a42}) {
        ASSERT_TRUE(p->peer.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p->peer.error;
        std::string const aor = "<sip:" + p->user + "@" + p->domain + ">";
        dialog const dl {"sip:" + p->domain, aor + ";tag=" + p->peer.tag(), aor, p->peer.call_id()};
        request r {"REGISTER", 1, "Expires: 3600\r\n", ""};
        ASSERT_TRUE(p->peer.send(text_of(dl, r)));
        auto challenge = final_answer(p->peer, dl, r);
        ASSERT_TRUE(challenge) << p->peer.error << d.output();
        ASSERT_EQ(challenge->status(), 401) << challenge->raw;
        r.cseq = 2;
        ASSERT_TRUE(p->peer.send(text_of(dl, r,
            digest_credentials(p->user, p->password, p->domain,
                digest_param(challenge->header("WWW-Authenticate"), "nonce"), dl.uri, "REGISTER"))));
        auto ok = final_answer(p->peer, dl, r);
        ASSERT_TRUE(ok) << p->peer.error;
        ASSERT_EQ(ok->status(), 200) << ok->raw;
        p->peer.new_call();
    }

    struct row {
        char const* what;
        std::string from, to;
        int status;
        phone* reached; // who gets the text; null: nobody
    } const rows[] = {
        {"in the name of the other tenant's 41", "41@b.test", "42@b.test", 401, nullptr},
        {"in its own name", "41@a.test", "42@a.test", 200, &a42},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        a41.peer.new_call();
        dialog const dl {"sip:" + r.to, "<sip:" + r.from + ">;tag=" + a41.peer.tag(), "<sip:" + r.to + ">",
            a41.peer.call_id()};
        request const m {"MESSAGE", 1, "Content-Type: text/plain\r\n", "hi"};
        ASSERT_TRUE(a41.peer.send(text_of(dl, m)));
        auto answer = final_answer(a41.peer, dl, m);
        ASSERT_TRUE(answer) << a41.peer.error << d.output();
        EXPECT_EQ(answer->status(), r.status) << answer->raw;
        if (r.reached) {
            auto got = r.reached->peer.expect([](sip_text const& t) { return t.method() == "MESSAGE"; });
            ASSERT_TRUE(got) << r.reached->peer.error;
            EXPECT_NE(got->header("From").find(r.from), std::string::npos) << got->raw;
        }
        EXPECT_TRUE(b42.peer.silent_for(300ms)) << (b42.peer.skipped.empty() ? "" : b42.peer.skipped.back().raw);
    }
}
