// A call the exchange places for an extension to an outside number presents
// the extension, as the extension's own calls do: MakeCall over CSTA (the
// phone answers by itself) and in SOAP (the phone answers and presses 1)
// reach a phone registered at the provider (Kamailio, which asks each call
// for the trunk's Digest) with the extension in From, never the number it
// dialled.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cti/csta_client.h"
#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::kamailio;
using test_support::sip_peer;
using test_support::sip_text;

std::string const make_call_trunk_account = "4930777", make_call_trunk_password = "trunk-secret",
                  make_call_outside = "0307654321";

std::string make_call_between(std::string const& s, std::string const& a, std::string const& b)
{
    size_t const i = s.find(a);
    if (i == std::string::npos)
        return "";
    size_t const j = s.find(b, i + a.size());
    return j == std::string::npos ? "" : s.substr(i + a.size(), j - i - a.size());
}

// A request of the peer inside the dialog the exchange's INVITE made.
std::string make_call_in_dialog(sip_text const& invite, std::string const& tag, std::string const& method, int cseq,
    std::string const& type, std::string const& body)
{
    std::string const contact = invite.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: " + invite.header("To") + ";tag=" + tag + "\r\nTo: " + invite.header("From") + "\r\nCall-ID: " +
        invite.header("Call-ID") + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Type: " + type +
        "\r\nContent-Length: {content-length}\r\n\r\n" + body;
}

TEST(MakeCallKamailio, AnOutsideCallPresentsTheExtension)
{
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    kamailio provider;
    ASSERT_TRUE(provider.start(make_call_trunk_account, make_call_trunk_password, true)) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    o.settings["allow_empty_passwords"] = "true";
    // The management program's host.
    o.settings["soap_trusted_ip"] = "127.0.0.3";
    o.rows = test_support::two_extensions({{"password", ""}, {"web_pass", "pw-41-user"}}, {{"password", ""}});
    for (auto& row : o.rows)
        if (row.table == "domains")
            row.columns.push_back({"default_dialplan", "1"});
    o.rows.push_back({"trunks", 1,
        {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", make_call_trunk_account},
            {"reg_registrar", "127.0.0.1:" + std::to_string(provider.port)}, {"reg_pass", make_call_trunk_password},
            {"expires", "60"}}});
    o.rows.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
    o.rows.push_back({"dial_plan_entry", 1,
        {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(provider.registered(make_call_trunk_account)) << provider.location_table() << d.output();

    // The outside number: a phone registered at the provider.
    sip_peer far;
    far.source = "127.0.0.4";
    ASSERT_TRUE(far.open(sip_peer::udp, AF_INET, provider.port)) << far.error;
    std::string const aor = "<sip:" + make_call_outside + "@127.0.0.1>";
    far.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\nFrom: " + aor +
        ";tag={tag}\r\nTo: " + aor + "\r\nCall-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nContact: <sip:" +
        make_call_outside + "@{host}>\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(far.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << far.error;

    // Extension 41's phone, on a host of its own.
    sip_peer phone;
    phone.source = "127.0.0.2";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(test_support::register_request("41"));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;

    test_support::csta_client app(d.http_port, "127.0.0.2");
    ASSERT_TRUE(app.connected);
    std::string const start = app.ask("0001",
        "<StartApplicationSession><applicationInfo><applicationSpecificInfo><SessionLoginInfo><userName>41</userName>"
        "<password>pw-41-user</password><domain>localhost</domain></SessionLoginInfo></applicationSpecificInfo>"
        "</applicationInfo></StartApplicationSession>");
    ASSERT_NE(start.find("StartApplicationSessionPosResponse"), std::string::npos) << start;

    struct make_call_case {
        char const* what;
        bool soap;
        bool press_one; // the phone is asked to press 1 first
    } const cases[] = {{"CSTA, answering by itself", false, false}, {"SOAP, pressing 1", true, true}};
    int n = 0;
    for (make_call_case const& k : cases) {
        SCOPED_TRACE(k.what);
        std::string const tag = "ph41-" + std::to_string(++n);
        std::string call_id;
        if (k.soap) {
            std::string const envelope =
                "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                "<soap:Body><MakeCall><callingDevice>41@localhost</callingDevice><calledDirectoryNumber>" +
                make_call_outside + "</calledDirectoryNumber></MakeCall></soap:Body></soap:Envelope>";
            test_support::http_answer const a = test_support::http_ask(d.http_port,
                test_support::http_post("/soap", "", "text/xml", envelope, "127.0.0.1"), 15000ms, false, "127.0.0.3");
            EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.body;
            call_id = make_call_between(a.body, "<csta:callID>", "</csta:callID>");
        } else {
            std::string const a = app.ask("0002",
                "<MakeCall><callingDevice>41@localhost</callingDevice><calledDirectoryNumber>" + make_call_outside +
                    "</calledDirectoryNumber><autoOriginate>doNotPrompt</autoOriginate></MakeCall>");
            call_id = make_call_between(a, "<callID>", "</callID>");
        }
        ASSERT_FALSE(call_id.empty());

        // The exchange rings the extension's phone first, which answers.
        auto invite = phone.expect("INVITE ", {}, 15000ms);
        ASSERT_TRUE(invite) << phone.error << d.output();
        EXPECT_EQ(invite->header("Call-ID"), call_id);
        phone.send(test_support::answer(*invite, "200 OK", tag, test_sdp::pcmu_offer, "41"));
        ASSERT_TRUE(phone.expect("ACK ", {{"Call-ID", invite->header("Call-ID")}})) << phone.error;
        if (k.press_one) {
            phone.send(make_call_in_dialog(*invite, tag, "INFO", 1, "application/dtmf-relay",
                "Signal=1\r\nDuration=160\r\n"));
            ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 INFO"}})) << phone.error;
        }

        // The provider delivers the call: the extension is its caller.
        auto outside = far.expect("INVITE ", {}, 15000ms);
        ASSERT_TRUE(outside) << far.error << d.output();
        std::string const from = outside->header("From");
        EXPECT_NE(from.find("sip:41@"), std::string::npos) << from;
        EXPECT_EQ(from.find(make_call_outside), std::string::npos) << from;

        // Declined: the exchange ends the extension's side too.
        far.send(test_support::answer(*outside, "603 Decline", "far", "", make_call_outside));
        auto bye = phone.expect("BYE ", {}, 15000ms);
        ASSERT_TRUE(bye) << phone.error << d.output();
        phone.send(test_support::answer(*bye, "200 OK", tag, "", "41"));
        far.new_call();
        phone.new_call();
    }
}

} // namespace
