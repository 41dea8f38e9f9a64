// The challenge of a new call, against the real daemon: 41 and 42 with
// passwords, 42 registered. An INVITE that proves nothing is answered with
// one 401 and nothing else, takes nothing a real call needs, and so a flood
// of them from several addresses leaves 41's calls to 42 ringing. The nonce
// of that 401 serves its own dialog once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"

// A named namespace: the test files of a folder are built as one unit.
namespace new_call_challenge {

using namespace std::chrono_literals;
using namespace test_support;

// The passwords of 41, the caller, and 42, the callee.
std::string const password_41 = "41-challenged";
std::string const password_42 = "42-registered";

// An INVITE (or ACK) of the peer's current call from <from>@localhost to 42,
// with the given CSeq, credentials and branch.
std::string call_text(std::string const& method, std::string const& from, int cseq,
    std::string const& authorization = {}, std::string const& to_tag = {}, std::string const& branch = "{branch}")
{
    std::string t = method + " sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch
        + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + from + "@localhost>;tag={tag}\r\nTo: <sip:42@localhost>"
        + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq)
        + " " + method + "\r\nContact: <sip:" + from + "@{host}>\r\n";
    if (!authorization.empty())
        t += "Authorization: " + authorization + "\r\n";
    if (method != "INVITE")
        return t + "Content-Length: 0\r\n\r\n";
    return t + "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + test_sdp::pcmu_offer;
}

// The tag of a To or From value; empty when none.
std::string tag_of(std::string const& value)
{
    size_t const at = value.find(";tag=");
    return at == std::string::npos ? std::string() : value.substr(at + 5, value.find(';', at + 5) - at - 5);
}

// The final answer to the peer's INVITE of CSeq cseq in its current call.
std::optional<sip_text> final_answer(sip_peer& p, int cseq, std::chrono::milliseconds timeout = 5000ms)
{
    std::string const want = std::to_string(cseq) + " INVITE";
    return p.expect(
        [&](sip_text const& m) {
            return m.is_response() && m.status() >= 200 && m.header("CSeq") == want
                && m.header("Call-ID") == p.call_id();
        },
        timeout);
}

struct NewCallChallenge : ::testing::Test {
    daemon_process d;
    sip_peer caller, callee;

    // The daemon's rows and settings; a fixture of its own may change them.
    virtual void configure(daemon_process::options& o)
    {
        o.rows = test_support::two_extensions({{"password", password_41}}, {{"password", password_42}});
    }

    void SetUp() override
    {
        daemon_process::options o;
        configure(o);
        ASSERT_TRUE(d.start(o)) << d.error;
        caller.source = "127.0.0.2";
        callee.source = "127.0.0.3";
        for (sip_peer* p : {&caller, &callee})
            ASSERT_TRUE(p->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p->error;
        ASSERT_NO_FATAL_FAILURE(register_42());
    }

    void register_42()
    {
        ASSERT_TRUE(callee.send(test_support::register_request("42")));
        auto challenge = callee.expect("SIP/2.0 401");
        ASSERT_TRUE(challenge) << callee.error << d.output();
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        std::string again = test_support::register_request("42");
        again.replace(again.find("CSeq: 1"), 7, "CSeq: 2");
        again.insert(again.find("Content-Length"),
            "Authorization: " + digest_credentials("42", password_42, "localhost", nonce, "sip:localhost", "REGISTER")
                + "\r\n");
        ASSERT_TRUE(callee.send(again));
        auto ok = callee.expect("SIP/2.0 200", {{"CSeq", "2 REGISTER"}});
        ASSERT_TRUE(ok) << callee.error << d.output();
    }

    // 41's first INVITE of a new call and its challenge, acknowledged; the
    // nonce it gave.
    std::string challenged(std::string& to_tag)
    {
        caller.new_call();
        caller.skipped.clear();
        if (!caller.send(call_text("INVITE", "41", 1)))
            return {};
        auto challenge = final_answer(caller, 1);
        if (!challenge || challenge->status() != 401) {
            ADD_FAILURE() << (challenge ? challenge->raw : caller.error);
            return {};
        }
        to_tag = tag_of(challenge->header("To"));
        caller.send(call_text("ACK", "41", 1, {}, to_tag, caller.branch()));
        return digest_param(challenge->header("WWW-Authenticate"), "nonce");
    }

    std::string credentials(std::string const& nonce)
    {
        return digest_credentials("41", password_41, "localhost", nonce, "sip:42@localhost", "INVITE");
    }

    // 41 gives up the call that rang 42 (its INVITE of CSeq cseq, sent with
    // branch): the CANCEL ends it on both sides, each INVITE answered 487.
    void cancel(sip_text const& rung, int cseq, std::string const& branch, std::string const& from = "41")
    {
        ASSERT_TRUE(caller.send(call_text("CANCEL", from, cseq, {}, {}, branch)));
        auto cancelled = callee.expect("CANCEL ");
        ASSERT_TRUE(cancelled) << callee.error << d.output();
        callee.send(test_support::answer(*cancelled, "200 OK", "ring42"));
        callee.send(test_support::answer(rung, "487 Request Terminated", "ring42"));
        EXPECT_TRUE(callee.expect("ACK ")) << callee.error;
        auto terminated = final_answer(caller, cseq);
        ASSERT_TRUE(terminated) << caller.error << d.output();
        EXPECT_EQ(terminated->status(), 487) << terminated->raw;
        caller.send(call_text("ACK", from, cseq, {}, tag_of(terminated->header("To")), branch));
    }

    struct real_calls {
        int calls = 0, rang = 0;
        std::vector<std::string> failures;
    };

    // 41 calls 42 with its password every half second from start until end,
    // each call given up once it rings.
    real_calls call_until(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end)
    {
        real_calls r;
        auto next_call = start;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_until(next_call);
            next_call += 500ms;
            r.calls++;
            std::string to_tag;
            std::string const nonce = challenged(to_tag);
            if (nonce.empty()) {
                r.failures.push_back("call " + std::to_string(r.calls) + ": no challenge");
                continue;
            }
            caller.send(call_text("INVITE", "41", 2, credentials(nonce)));
            std::string const branch = caller.branch();
            auto rung = callee.expect("INVITE ");
            if (!rung) {
                auto refused = final_answer(caller, 2, 100ms);
                r.failures.push_back("call " + std::to_string(r.calls) + " at "
                    + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count())
                    + " ms: " + (refused ? refused->start_line : "no answer"));
                continue;
            }
            r.rang++;
            cancel(*rung, 2, branch);
        }
        return r;
    }
};

// Everything the peer receives within the time.
std::vector<sip_text> received_within(sip_peer& p, std::chrono::milliseconds time)
{
    std::vector<sip_text> all;
    auto const end = std::chrono::steady_clock::now() + time;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return all;
        auto m = p.expect([](sip_text const&) { return true; }, left);
        if (!m)
            return all;
        all.push_back(*m);
    }
}

std::string transcript(std::vector<sip_text> const& messages)
{
    std::string t;
    for (sip_text const& m : messages)
        t += m.start_line + " (" + m.header("CSeq") + ")\n";
    return t;
}

// An INVITE that proves nothing, from an account or from no account, is
// answered with one 401 alone: no 100 Trying, no repetition of the 401. Its
// repetition gets the same answer again, statelessly, and the ACK of the 401
// draws nothing.
TEST_F(NewCallChallenge, UnprovenInviteDrawsOneChallengeAndNothingElse)
{
    for (char const* from : {"41", "77"}) {
        SCOPED_TRACE(from);
        caller.new_call();
        caller.skipped.clear();
        std::string const invite = caller.fill(call_text("INVITE", from, 1));
        ASSERT_TRUE(caller.send_raw(invite));
        auto first = caller.expect([](sip_text const& m) { return m.is_response(); });
        ASSERT_TRUE(first) << caller.error << d.output();
        EXPECT_EQ(first->status(), 401) << first->raw;
        EXPECT_NE(first->header("WWW-Authenticate").find("realm=\"localhost\""), std::string::npos) << first->raw;
        std::string const to_tag = tag_of(first->header("To"));
        EXPECT_FALSE(to_tag.empty()) << first->raw;
        // The 401 would be repeated after 0.5, 1.5 and 3.5 s were it kept.
        EXPECT_TRUE(caller.silent_for(2000ms)) << (caller.skipped.empty() ? "" : caller.skipped.back().raw);

        ASSERT_TRUE(caller.send_raw(invite));
        auto again = caller.expect([](sip_text const& m) { return m.is_response(); });
        ASSERT_TRUE(again) << caller.error;
        EXPECT_EQ(again->status(), 401) << again->raw;
        EXPECT_EQ(tag_of(again->header("To")), to_tag) << again->raw;

        ASSERT_TRUE(caller.send(call_text("ACK", from, 1, {}, to_tag, caller.branch())));
        EXPECT_TRUE(caller.silent_for(1000ms)) << (caller.skipped.empty() ? "" : caller.skipped.back().raw);
    }
    // Nobody was rung.
    EXPECT_TRUE(callee.silent_for(100ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
}

// The nonce of a new call's 401 opens that call once: proven, the INVITE
// rings 42. The same INVITE again after the call ended, or the nonce brought
// by another call, is challenged anew and rings nobody; so is a wrong
// password.
TEST_F(NewCallChallenge, NonceServesItsOwnCallOnce)
{
    std::string to_tag;
    std::string const nonce = challenged(to_tag);
    ASSERT_FALSE(nonce.empty());
    std::string const proven = caller.fill(call_text("INVITE", "41", 2, credentials(nonce)));
    ASSERT_TRUE(caller.send_raw(proven));
    std::string const branch = caller.branch();
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << d.output();
    ASSERT_NO_FATAL_FAILURE(cancel(*rung, 2, branch));

    struct row {
        char const* what;
        std::function<std::string()> invite;
    };
    std::vector<row> const rows = {
        // A new branch: not a repetition of the answered transaction.
        {"the proven INVITE again after its call ended",
            [&] { return caller.fill(call_text("INVITE", "41", 2, credentials(nonce))); }},
        {"the nonce in another call",
            [&] {
                caller.new_call();
                return caller.fill(call_text("INVITE", "41", 2, credentials(nonce)));
            }},
        {"a wrong password with the call's own nonce",
            [&] {
                std::string tag;
                std::string const fresh = challenged(tag);
                return caller.fill(call_text("INVITE", "41", 2,
                    digest_credentials("41", "guess", "localhost", fresh, "sip:42@localhost", "INVITE")));
            }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        caller.skipped.clear();
        ASSERT_TRUE(caller.send_raw(r.invite()));
        auto answer = final_answer(caller, 2);
        ASSERT_TRUE(answer) << caller.error << d.output();
        EXPECT_EQ(answer->status(), 401) << answer->raw;
        caller.send(call_text("ACK", "41", 2, {}, tag_of(answer->header("To")), caller.branch()));
    }
    EXPECT_TRUE(callee.silent_for(300ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
}

// The nonces of new calls' 401s tell an onlooker nothing of the exchange:
// neither when it first challenged nor how many challenges it has made
// since. Successive nonces have no digit in common at every position and no
// field that grows from one to the next; each is still 40 lower-case hex
// digits, as a phone takes any nonce.
TEST_F(NewCallChallenge, NoncesShowNoClockAndNoCount)
{
    std::vector<std::string> nonces;
    for (int i = 0; i < 16; i++) {
        std::string to_tag;
        nonces.push_back(challenged(to_tag));
        ASSERT_EQ(nonces.back().size(), 40u) << nonces.back();
        ASSERT_EQ(nonces.back().find_first_not_of("0123456789abcdef"), std::string::npos) << nonces.back();
    }
    for (size_t at = 0; at < 40; at++) {
        bool same = true;
        for (std::string const& n : nonces)
            same = same && n[at] == nonces.front()[at];
        EXPECT_FALSE(same) << "every nonce has " << nonces.front()[at] << " at " << at;
    }
    for (size_t width = 2; width <= 8; width++)
        for (size_t at = 0; at + width <= 40; at++) {
            bool growing = true;
            for (size_t i = 1; i < nonces.size() && growing; i++)
                growing = nonces[i].substr(at, width) > nonces[i - 1].substr(at, width);
            EXPECT_FALSE(growing) << "digits " << at << " to " << at + width - 1 << " count up: "
                                  << nonces.front() << " .. " << nonces.back();
        }
}

// Unproven INVITEs to 42, 30 a second from three addresses for 20 s, never
// acknowledged, while 41 calls 42 every half second with its password:
// every one of 41's calls rings 42.
TEST_F(NewCallChallenge, FloodOfUnprovenInvitesLeavesRealCallsRinging)
{
    std::vector<std::unique_ptr<sip_peer>> flooders;
    for (char const* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        flooders.push_back(std::make_unique<sip_peer>());
        flooders.back()->source = source;
        ASSERT_TRUE(flooders.back()->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << flooders.back()->error;
    }
    auto const flood_time = 20s;
    auto const start = std::chrono::steady_clock::now();
    auto const end = start + flood_time;
    std::atomic<int> sent {0};
    std::atomic<bool> send_failed {false};
    // Paced by the clock: one INVITE every 1/30 s, the three addresses in
    // turn; a late turn is not made up.
    std::thread flood([&] {
        auto next = start;
        for (int n = 0; std::chrono::steady_clock::now() < end; n++) {
            std::this_thread::sleep_until(next);
            sip_peer& p = *flooders[n % flooders.size()];
            p.new_call();
            if (!p.send(call_text("INVITE", "41", 1)))
                send_failed = true;
            sent++;
            next = std::max(next + std::chrono::microseconds(1000000 / 30), std::chrono::steady_clock::now());
        }
    });

    real_calls const real = call_until(start, end);
    flood.join();
    EXPECT_FALSE(send_failed);
    EXPECT_GE(sent.load(), 300) << "the flood was not sent";
    // Enough calls to span the flood.
    EXPECT_GE(real.calls, 8);
    EXPECT_EQ(real.rang, real.calls) << ::testing::PrintToString(real.failures);
}

// An INVITE that brings its call's own nonce with wrong credentials (a
// wrong password, an account that does not exist, another user name) and is
// never acknowledged draws one 401 that says the password does not match,
// and at most one packet more: nothing is repeated while an answer kept for
// an ACK would be (0.5, 1.5 and 3.5 s after it). The nonce of that 401
// serves the right password: 41's next try rings 42.
TEST_F(NewCallChallenge, WrongCredentialsDrawOneAnswerAndNoRepetition)
{
    struct row {
        char const* what;
        char const* from;
        char const* user;
        std::string password;
    };
    std::vector<row> const rows = {
        {"a wrong password", "41", "41", "guess"},
        {"an account that does not exist", "77", "77", "guess"},
        {"another user name", "41", "42", password_41},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        caller.new_call();
        caller.skipped.clear();
        ASSERT_TRUE(caller.send(call_text("INVITE", r.from, 1)));
        auto challenge = final_answer(caller, 1);
        ASSERT_TRUE(challenge) << caller.error << d.output();
        ASSERT_EQ(challenge->status(), 401) << challenge->raw;
        caller.send(call_text("ACK", r.from, 1, {}, tag_of(challenge->header("To")), caller.branch()));
        std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
        caller.skipped.clear();
        ASSERT_TRUE(caller.send(call_text("INVITE", r.from, 2,
            digest_credentials(r.user, r.password, "localhost", nonce, "sip:42@localhost", "INVITE"))));
        std::vector<sip_text> const answers = received_within(caller, 4500ms);
        EXPECT_LE(answers.size(), 2u) << transcript(answers);
        int finals = 0;
        std::string next_nonce;
        for (sip_text const& m : answers) {
            EXPECT_EQ(m.header("CSeq"), "2 INVITE") << m.raw;
            if (m.status() < 200)
                continue;
            finals++;
            EXPECT_EQ(m.status(), 401) << m.raw;
            EXPECT_NE(m.header("Warning").find("Password does not match"), std::string::npos) << m.raw;
            next_nonce = digest_param(m.header("WWW-Authenticate"), "nonce");
        }
        EXPECT_EQ(finals, 1) << transcript(answers);
        if (std::string(r.from) != "41" || std::string(r.user) != "41")
            continue;
        ASSERT_FALSE(next_nonce.empty());
        ASSERT_TRUE(caller.send(call_text("INVITE", "41", 3, credentials(next_nonce))));
        std::string const branch = caller.branch();
        auto rung = callee.expect("INVITE ");
        ASSERT_TRUE(rung) << callee.error << d.output();
        ASSERT_NO_FATAL_FAILURE(cancel(*rung, 3, branch));
    }
    // Nobody was rung by the wrong credentials.
    EXPECT_TRUE(callee.silent_for(100ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);
}

// Empty passwords allowed: 43 has none, 41 and 42 have theirs.
struct EmptyPasswordsAllowed : NewCallChallenge {
    void configure(daemon_process::options& o) override
    {
        o.settings["allow_empty_passwords"] = "true";
        o.rows = test_support::numbered_extensions(
            {{{"password", password_41}}, {{"password", password_42}}, {{"password", ""}}});
    }
};

// Only an account that has no password calls without a challenge: 41 (a
// password) and 77 (no account) get one 401, at most a 100 Trying before it,
// and no repetition; 41 proves its password with that 401's nonce and
// rings 42; 43 rings 42 at once.
TEST_F(EmptyPasswordsAllowed, OnlyAnAccountWithoutPasswordPassesUnchallenged)
{
    for (char const* from : {"41", "77"}) {
        SCOPED_TRACE(from);
        caller.new_call();
        caller.skipped.clear();
        ASSERT_TRUE(caller.send(call_text("INVITE", from, 1)));
        std::vector<sip_text> answers = received_within(caller, 2000ms);
        ASSERT_LE(answers.size(), 2u) << transcript(answers) << d.output();
        if (answers.size() == 2) {
            EXPECT_EQ(answers.front().status(), 100) << answers.front().raw;
            answers.erase(answers.begin());
        }
        ASSERT_EQ(answers.size(), 1u) << transcript(answers) << d.output();
        EXPECT_EQ(answers.front().status(), 401) << answers.front().raw;
        std::string const nonce = digest_param(answers.front().header("WWW-Authenticate"), "nonce");
        EXPECT_FALSE(nonce.empty()) << answers.front().raw;
        caller.send(call_text("ACK", from, 1, {}, tag_of(answers.front().header("To")), caller.branch()));
        if (std::string(from) != "41")
            continue;
        ASSERT_TRUE(caller.send(call_text("INVITE", "41", 2, credentials(nonce))));
        std::string const branch = caller.branch();
        auto rung = callee.expect("INVITE ");
        ASSERT_TRUE(rung) << callee.error << d.output();
        EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
        ASSERT_NO_FATAL_FAILURE(cancel(*rung, 2, branch));
    }
    EXPECT_TRUE(callee.silent_for(100ms)) << (callee.skipped.empty() ? "" : callee.skipped.back().raw);

    caller.new_call();
    caller.skipped.clear();
    ASSERT_TRUE(caller.send(call_text("INVITE", "43", 1)));
    std::string const branch = caller.branch();
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << d.output();
    EXPECT_NE(rung->header("From").find("sip:43@"), std::string::npos) << rung->raw;
    ASSERT_NO_FATAL_FAILURE(cancel(*rung, 1, branch, "43"));
}

// A fixture of its own: the flood runs 20 s.
struct WrongPasswordFlood : NewCallChallenge {};

// INVITEs that answer their 401 with their own nonce and a wrong password
// for 41, 30 a second for 20 s, never acknowledged, while 41 calls 42 every
// half second with its password: every one of 41's calls rings 42. The
// guesses come from many addresses, three from each, as a spread attack
// does: none reaches the black list's four failures.
TEST_F(WrongPasswordFlood, GuessedPasswordsLeaveRealCallsRinging)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    int const rate = 15;
#else
    int const rate = 30;
#endif
    auto const flood_time = 20s;
    int const per_source = 3;
    int const sources = rate * int(flood_time.count()) / per_source + 1;
    std::vector<std::unique_ptr<sip_peer>> flooders;
    for (int i = 0; i < sources; i++) {
        flooders.push_back(std::make_unique<sip_peer>());
        flooders.back()->source = "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
        ASSERT_TRUE(flooders.back()->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << flooders.back()->error;
    }
    auto const start = std::chrono::steady_clock::now();
    auto const end = start + flood_time;
    std::atomic<int> guessed {0};
    std::atomic<int> unchallenged {0};
    // Paced by the clock; a late turn is not made up.
    std::thread flood([&] {
        auto next = start;
        for (int n = 0; std::chrono::steady_clock::now() < end && n / per_source < sources; n++) {
            std::this_thread::sleep_until(next);
            next = std::max(next + std::chrono::microseconds(1000000 / rate), std::chrono::steady_clock::now());
            sip_peer& p = *flooders[n / per_source];
            p.new_call();
            p.skipped.clear();
            if (!p.send(call_text("INVITE", "41", 1))) {
                unchallenged++;
                continue;
            }
            auto challenge = final_answer(p, 1, 2000ms);
            if (!challenge || challenge->status() != 401) {
                unchallenged++;
                continue;
            }
            std::string const nonce = digest_param(challenge->header("WWW-Authenticate"), "nonce");
            if (p.send(call_text("INVITE", "41", 2,
                    digest_credentials("41", "guess", "localhost", nonce, "sip:42@localhost", "INVITE"))))
                guessed++;
        }
    });

    real_calls const real = call_until(start, end);
    flood.join();
    EXPECT_EQ(unchallenged.load(), 0);
    EXPECT_GE(guessed.load(), rate * int(flood_time.count()) * 3 / 4) << "the flood was not sent";
    EXPECT_GE(real.calls, 8);
    EXPECT_EQ(real.rang, real.calls) << ::testing::PrintToString(real.failures);
}

} // namespace new_call_challenge
