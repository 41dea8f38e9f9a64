// Extension calls through the real daemon: one daemon holds an extension for
// each rule of the attendant's router, called in turn from a phone on
// another loopback address. (The fork of a call to every registration, the
// first answer bridged and the other fork cancelled, is SoftPhones'.)
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::daemon_process;
using test_support::rtp_phone;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string invite(std::string const& from, std::string const& number) { return test_support::pcmu_invite(from, number); }

// The domain and the extensions by name, each with its own columns; every
// extension's password empty.
std::vector<table_row> attendant_extension_rows(std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> const& list)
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
    ASSERT_TRUE(sink.start_in_temp_dir()) << sink.error;

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["camp_enabled"] = "false"; // outcomes without the call-back offer
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_global"] = "true";
    std::pair<std::string, std::string> const no_mailbox {"mb_enable", "false"};
    o.rows = attendant_extension_rows({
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
    o.rows.push_back(
        {"adrbook", 1, {{"domain", "1"}, {"user", "7"}, {"number", "41"}, {"display_number", "41"}, {"type", "black"}}});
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

    // The first call after the start already meets the black list (its
    // phone, gone, would answer 480).
    caller.send(invite("41", "47"));
    auto blocked = final_answer(caller);
    ASSERT_TRUE(blocked) << caller.error;
    EXPECT_EQ(blocked->status(), 486) << blocked->raw << "\n" << d.output();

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

    std::string const mail = sink.wait_for("u47@example.com", 10000ms);
    EXPECT_FALSE(mail.empty()) << d.output();
    EXPECT_NE(mail.find("41"), std::string::npos) << mail;
}

std::string invite_with(std::string const& from, std::string const& number, std::string const& sdp)
{
    std::string m = invite(from, number);
    return m.substr(0, m.find("\r\n\r\n") + 4) + sdp;
}

// A request of the caller inside the call its INVITE made (the 200 gives
// the dialog), with a body of the type when one is given.
std::string in_dialog(sip_text const& ok, std::string const& method, int cseq, std::string const& type = "",
    std::string const& body = "")
{
    std::string const contact = ok.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    std::string m = method + " " + uri + " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: " + ok.header("From") + "\r\nTo: " + ok.header("To") + "\r\nCall-ID: {call-id}\r\n"
        "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    if (!type.empty())
        m += "Content-Type: " + type + "\r\n";
    return m + "Content-Length: {content-length}\r\n\r\n" + body;
}

// The caller's call to the number answered by the exchange (the attendant
// greets), and acknowledged.
std::optional<sip_text> answered(sip_peer& caller, std::string const& number, std::string const& sdp)
{
    caller.new_call();
    caller.send(invite_with("41", number, sdp));
    std::string const id = caller.call_id();
    auto ok = caller.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; });
    if (!ok || ok->status() != 200)
        return ok ? std::optional<sip_text>() : ok;
    caller.send(in_dialog(*ok, "ACK", 1));
    return ok;
}

// One daemon: an auto attendant reached by keys sent as INFO and as RTP
// events rings the extension typed; an attendant with night service always
// on sends the call to its night destination; a hunt group rings its
// stages one after the other, the member of both stages without a second
// INVITE, and ends with 486 when its last stage has nobody.
TEST(AttendantThroughTheDaemon, KeypadNightServiceAndHuntGroup)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["camp_enabled"] = "false"; // outcomes without the call-back offer
    std::pair<std::string, std::string> const no_mailbox {"mb_enable", "false"};
    o.rows = attendant_extension_rows({{"41", {no_mailbox}}, {"42", {no_mailbox}}, {"43", {no_mailbox}}});
    auto account = [&](int id, char const* type, char const* name, char const* row) {
        std::string const n = std::to_string(id);
        o.rows.push_back({"users", id, {{"alias", n}, {"domain", "1"}, {"type", type}, {"id", row}}});
        o.rows.push_back({"user_alias", id, {{"user", n}, {"domain", "1"}, {"name", name}, {"display", name}}});
    };
    account(4, "attendants", "800", "1");
    o.rows.push_back({"attendants", 1, {{"completion", "2"}, {"verify", "false"}, {"hangup", "60"}}});
    account(5, "hunts", "700", "1");
    o.rows.push_back({"hunts", 1, {{"st1_ext", "42"}, {"st1_dur", "1"}, {"st2_ext", "42 43"}, {"st2_dur", "1"}}});
    account(6, "attendants", "801", "2");
    o.rows.push_back({"attendants", 2, {{"flag", "#t"}, {"night", "43"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p42, p43;
    ASSERT_TRUE(registered(p42, d, "42")) << p42.error;
    ASSERT_TRUE(registered(p43, d, "43")) << p43.error;
    sip_peer caller;
    caller.source = "127.0.0.2";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    std::set<std::string> seen;
    auto rings = [&](sip_peer& phone, std::chrono::milliseconds wait) {
        return phone.expect([&](sip_text const& m) {
            return m.method() == "INVITE" && seen.insert(m.header("Call-ID")).second;
        }, wait);
    };
    auto bye = [&](sip_text const& ok, int cseq) {
        caller.send(in_dialog(ok, "BYE", cseq));
        caller.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " BYE"}});
    };

    // Keys as INFO: "4" and "2" complete the number by its count.
    auto ok = answered(caller, "800", test_sdp::pcmu_offer);
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    int cseq = 2;
    for (char k : std::string("42")) {
        caller.send(in_dialog(*ok, "INFO", cseq, "application/dtmf-relay",
            std::string("Signal=") + k + "\r\nDuration=160\r\n"));
        ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " INFO"}})) << caller.error;
        cseq++;
    }
    auto rung = rings(p42, 5000ms);
    ASSERT_TRUE(rung) << p42.error << "\n" << d.output();
    EXPECT_NE(rung->header("From").find("sip:41@"), std::string::npos) << rung->raw;
    p42.send(answer(*rung, "486 Busy Here", "b1"));
    bye(*ok, cseq);

    // Keys as RTP events on the media the exchange answered with.
    rtp_phone media;
    std::string const offer = std::string(test_sdp::offer_session) + "m=audio " + std::to_string(media.port) +
        " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    ok = answered(caller, "800", offer);
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    std::smatch port;
    ASSERT_TRUE(std::regex_search(ok->body, port, std::regex("m=audio ([0-9]+) "))) << ok->body;
    int const to_port = std::stoi(port[1]);
    int seq = 1;
    uint32_t ts = 1000;
    for (int key : {4, 3}) {
        for (int i = 0; i < 3; i++)
            media.send_to(to_port, test_support::rtp_event_packet(key, false, 160 * (i + 1), seq++, ts, 101, 0x4711));
        for (int i = 0; i < 3; i++)
            media.send_to(to_port, test_support::rtp_event_packet(key, true, 640, seq++, ts, 101, 0x4711));
        ts += 2000;
    }
    rung = rings(p43, 5000ms);
    ASSERT_TRUE(rung) << p43.error << "\n" << d.output();
    p43.send(answer(*rung, "486 Busy Here", "b2"));
    bye(*ok, 3);

    // Night service always on: 801 goes to 43 without a greeting.
    caller.new_call();
    caller.send(invite("41", "801"));
    rung = rings(p43, 5000ms);
    ASSERT_TRUE(rung) << p43.error << "\n" << d.output();
    p43.send(answer(*rung, "486 Busy Here", "b3"));
    auto refused = final_answer(caller);
    ASSERT_TRUE(refused) << caller.error;
    EXPECT_EQ(refused->status(), 486);

    // The hunt group: 42 alone for a second, then 42 and 43, then nobody.
    caller.new_call();
    caller.send(invite("41", "700"));
    auto const t0 = std::chrono::steady_clock::now();
    auto first = rings(p42, 5000ms);
    ASSERT_TRUE(first) << p42.error << "\n" << d.output();
    p42.send(answer(*first, "180 Ringing", "h42"));
    auto second = rings(p43, 5000ms);
    ASSERT_TRUE(second) << p43.error << "\n" << d.output();
    auto const t1 = std::chrono::steady_clock::now();
    EXPECT_GE(t1 - t0, 900ms);
    p43.send(answer(*second, "180 Ringing", "h43"));
    // 42 rings on: no CANCEL and no second INVITE until the last stage.
    auto cancel42 = p42.expect("CANCEL ", {}, 5000ms);
    ASSERT_TRUE(cancel42) << p42.error;
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 900ms);
    for (auto const& m : p42.skipped)
        EXPECT_FALSE(m.method() == "INVITE" && m.header("Call-ID") != first->header("Call-ID")) << m.raw;
    p42.send(answer(*cancel42, "200 OK", "h42"));
    p42.send(answer(*first, "487 Request Terminated", "h42"));
    auto cancel43 = p43.expect("CANCEL ", {}, 5000ms);
    ASSERT_TRUE(cancel43) << p43.error;
    p43.send(answer(*cancel43, "200 OK", "h43"));
    p43.send(answer(*second, "487 Request Terminated", "h43"));
    auto end = final_answer(caller);
    ASSERT_TRUE(end) << caller.error << "\n" << d.output();
    EXPECT_EQ(end->status(), 486);
}

// An extension with two registrations whose first is dead: its port is
// closed, or it takes the INVITE and never answers. The second still
// rings, and its answer connects the caller.
TEST(AttendantThroughTheDaemon, DeadFirstRegistrationStillRingsTheOthers)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    std::pair<std::string, std::string> const no_mailbox {"mb_enable", "false"};
    o.rows = attendant_extension_rows({{"41", {no_mailbox}}, {"42", {no_mailbox}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    sip_peer caller;
    caller.source = "127.0.0.2";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    for (bool const closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed port" : "silent phone");
        // Each round binds afresh: the first contact the dead one.
        sip_peer clear;
        clear.source = "127.0.0.3";
        ASSERT_TRUE(clear.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << clear.error;
        std::string unbind = test_support::register_request("42");
        unbind.replace(unbind.find("Contact: <sip:42@{host}>"), 24, "Contact: *");
        unbind.replace(unbind.find("Expires: 3600"), 13, "Expires: 0");
        clear.send(unbind);
        ASSERT_TRUE(clear.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << clear.error;
        sip_peer dead, live;
        dead.source = "127.0.0.4";
        live.source = "127.0.0.5";
        ASSERT_TRUE(registered(dead, d, "42")) << dead.error;
        ASSERT_TRUE(registered(live, d, "42")) << live.error;
        if (closed)
            dead.close();
        caller.new_call();
        caller.send(invite("41", "42"));
        auto rung = live.expect("INVITE ", {}, 5000ms);
        ASSERT_TRUE(rung) << live.error << "\n" << d.output();
        live.send(answer(*rung, "180 Ringing", "l42"));
        // The dead contact was rung too (a closed port answers nothing).
        if (!closed) {
            EXPECT_TRUE(dead.expect("INVITE ", {}, 2000ms)) << dead.error;
        }
        // Long enough for a dead contact's failure to come back.
        EXPECT_TRUE(live.silent_for(1500ms)) << (live.skipped.empty() ? "" : live.skipped.back().raw);
        live.send(answer(*rung, "200 OK", "l42", test_sdp::pcmu_offer));
        auto got = final_answer(caller, 5000ms);
        ASSERT_TRUE(got) << caller.error << "\n" << d.output();
        EXPECT_EQ(got->status(), 200) << got->raw << "\n" << d.output();
        if (!got || got->status() != 200)
            continue;
        caller.send(in_dialog(*got, "ACK", 1));
        EXPECT_TRUE(live.expect("ACK ", {}, 5000ms)) << live.error;
        caller.send(in_dialog(*got, "BYE", 2));
        EXPECT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller.error;
        auto bye = live.expect("BYE ", {}, 5000ms);
        ASSERT_TRUE(bye) << live.error;
        live.send(answer(*bye, "200 OK", "l42"));
    }
}

} // namespace
