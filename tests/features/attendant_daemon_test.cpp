// Extension calls through the real daemon: one daemon holds an extension for
// each rule of the attendant's router, called in turn from a phone on
// another loopback address. (The fork of a call to every registration, the
// first answer bridged and the other fork cancelled, is SoftPhones'.)
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string invite(std::string const& from, std::string const& number) { return test_support::pcmu_invite(from, number); }

// The domain and the extensions by name, each with its own columns; every
// extension's password empty.
std::vector<table_row> extensions(std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> const& list)
{
    std::vector<table_row> rows = {{"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
    int id = 1;
    for (auto const& [name, columns] : list) {
        std::string const n = std::to_string(id);
        rows.push_back({"users", id, {{"alias", n}, {"domain", "1"}, {"type", "extensions"}, {"id", n}}});
        rows.push_back({"user_alias", id, {{"user", n}, {"domain", "1"}, {"name", name}, {"display", name}}});
        auto c = columns;
        c.push_back({"password", ""});
        rows.push_back({"extensions", id, c});
        id++;
    }
    return rows;
}

// A scripted phone registered as the extension.
bool registered(sip_peer& phone, daemon_process const& d, std::string const& name)
{
    if (!phone.open(sip_peer::udp, AF_INET, d.sip_udp_port))
        return false;
    phone.send(test_support::register_request(name));
    return bool(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
}

// The caller's final answer to its current call (a 100 to 199 skipped); a
// refusal is acknowledged.
std::optional<sip_text> final_answer(sip_peer& caller, std::chrono::milliseconds wait = 5000ms)
{
    std::string const id = caller.call_id();
    auto got = caller.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; }, wait);
    if (got && got->status() >= 300) {
        std::string const uri = got->header("To").substr(got->header("To").find('<') + 1);
        caller.send("ACK " + uri.substr(0, uri.find('>')) + " SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                    "From: " + got->header("From") + "\r\nTo: " + got->header("To") + "\r\n"
                    "Call-ID: {call-id}\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    }
    return got;
}

// One extension per rule. The expected outcome: the final code the caller
// gets, or the extension whose phone rings.
TEST(AttendantThroughTheDaemon, ExtensionRules)
{
    REQUIRE_TOOL("/usr/bin/python3");
    test_support::smtp_sink sink;
    char sink_dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(sink_dir), nullptr);
    struct remover {
        std::string dir;
        ~remover() { std::filesystem::remove_all(dir); }
    } const sink_cleanup {sink_dir};
    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_global"] = "true";
    std::pair<std::string, std::string> const no_mailbox {"mb_enable", "false"};
    o.rows = extensions({
        {"41", {}},
        {"42", {no_mailbox}},                                            // rings
        {"43", {no_mailbox, {"dnd", "true"}}},                           // 480
        {"44", {no_mailbox, {"cfa", "42"}}},                             // 42 rings
        {"45", {no_mailbox, {"pcall", "43"}}},                           // 403
        {"46", {no_mailbox}},                                            // not registered: 480
        {"47", {no_mailbox, {"email_address", "u47@example.com"}}},      // black list: 486 and a mail
        {"48", {no_mailbox, {"cfn", "42"}, {"cfn_timeout", "1"}}},       // no answer: 42 rings
        {"49", {no_mailbox, {"cw", "false"}, {"cfb", "42"}}},            // busy: 42 rings
    });
    o.rows.push_back({"adrbook", 1, {{"domain", "1"}, {"user", "7"}, {"number", "41"}, {"type", "black"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p42, p44, p48, p49;
    ASSERT_TRUE(registered(p42, d, "42")) << p42.error;
    ASSERT_TRUE(registered(p44, d, "44")) << p44.error;
    ASSERT_TRUE(registered(p48, d, "48")) << p48.error;
    ASSERT_TRUE(registered(p49, d, "49")) << p49.error;
    for (std::string n : {"43", "45", "47"}) {
        sip_peer p;
        ASSERT_TRUE(registered(p, d, n)) << p.error;
    }

    sip_peer caller;
    caller.source = "127.0.0.2";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;

    // 49 busy: a call of 49's own that it keeps.
    sip_peer p49_out;
    p49_out.source = "127.0.0.3";
    ASSERT_TRUE(p49_out.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << p49_out.error;
    p49_out.send(invite("49", "42"));
    auto busy_call = p42.expect("INVITE ");
    ASSERT_TRUE(busy_call) << p42.error << "\n" << d.output();
    p42.send(answer(*busy_call, "180 Ringing", "b42"));

    struct row {
        char const* number;
        int code;           // the caller's final code, or 0
        sip_peer* rings;    // the phone that rings, or null
    } const rows[] = {
        {"42", 0, &p42},
        {"43", 480, nullptr},
        {"44", 0, &p42},
        {"45", 403, nullptr},
        {"46", 480, nullptr},
        {"48", 0, &p42},
        {"49", 0, &p42},
    };
    std::set<std::string> seen;
    for (auto const& r : rows) {
        caller.new_call();
        caller.send(invite("41", r.number));
        if (r.code != 0) {
            auto got = final_answer(caller);
            ASSERT_TRUE(got) << r.number << " " << caller.error << "\n" << d.output();
            EXPECT_EQ(got->status(), r.code) << r.number << " " << got->raw;
            continue;
        }
        // 48 first rings its own phone; only its no-answer time sends the
        // call on to 42.
        if (std::string(r.number) == "48") {
            auto own = p48.expect("INVITE ");
            ASSERT_TRUE(own) << p48.error;
            p48.send(answer(*own, "180 Ringing", "r48"));
            auto cancel = p48.expect("CANCEL ", {}, 5000ms);
            ASSERT_TRUE(cancel) << p48.error << "\n" << d.output();
            p48.send(answer(*cancel, "200 OK", "r48"));
            p48.send(answer(*own, "487 Request Terminated", "r48"));
        }
        // A retransmission of an earlier case's INVITE is not this call.
        auto rung = r.rings->expect([&](sip_text const& m) {
            return m.method() == "INVITE" && m.header("From").find("sip:41@") != std::string::npos &&
                seen.insert(m.header("Call-ID")).second;
        }, 10000ms);
        ASSERT_TRUE(rung) << r.number << " " << r.rings->error << "\n" << d.output();
        r.rings->send(answer(*rung, "486 Busy Here", "x"));
        auto got = final_answer(caller);
        ASSERT_TRUE(got) << r.number << " " << caller.error;
        EXPECT_EQ(got->status(), 486) << r.number;
    }

    // The address book is read in the background some seconds after the
    // start: until then 47's phone rings (and, gone, fails with 480).
    int code = 0;
    for (auto const until = std::chrono::steady_clock::now() + 30s; code != 486 && std::chrono::steady_clock::now() < until;) {
        caller.new_call();
        caller.send(invite("41", "47"));
        auto got = final_answer(caller);
        ASSERT_TRUE(got) << caller.error;
        code = got->status();
        if (code != 486)
            caller.silent_for(500ms);
    }
    EXPECT_EQ(code, 486);
    std::string const mail = sink.wait_for("u47@example.com", 10000ms);
    EXPECT_FALSE(mail.empty()) << d.output();
    EXPECT_NE(mail.find("41"), std::string::npos) << mail;
}

} // namespace
