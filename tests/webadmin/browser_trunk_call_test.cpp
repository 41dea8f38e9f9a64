// From the browser to an outside call: in headless Chromium a domain
// administrator adds a trunk that registers at Kamailio (the provider) and a
// dial plan that sends numbers starting with 0 to it; the trunk list shows it
// registered. An extension then dials an outside number, which reaches a
// phone registered at the provider, through that trunk.

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

std::string const outside_number = "0301234";

// A response to a request that reached a peer, with its Vias, its route
// set and the peer's tag.
std::string answer_to(
    sip_text const& request, int status, std::string const& reason, std::string const& contact, std::string const& body)
{
    std::string m = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (std::string const& via : request.all("Via"))
        m += "Via: " + via + "\r\n";
    for (std::string const& route : request.all("Record-Route"))
        m += "Record-Route: " + route + "\r\n";
    m += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (!has(to, "tag="))
        to += ";tag=outside1";
    m += "To: " + to + "\r\nCall-ID: " + request.header("Call-ID") + "\r\nCSeq: " + request.header("CSeq") + "\r\n";
    if (!contact.empty())
        m += "Contact: " + contact + "\r\n";
    if (!body.empty())
        m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
}

std::string phone_request(std::string const& method, int cseq, std::string const& to, std::string const& body)
{
    std::string m = method + " sip:" + outside_number +
        "@localhost SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:42@localhost>;tag={tag}\r\n"
        "To: " +
        to +
        "\r\n"
        "Call-ID: {call-id}\r\n"
        "CSeq: " +
        std::to_string(cseq) + " " + method + "\r\nContact: <sip:42@{host}>\r\n";
    if (!body.empty())
        m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: {content-length}\r\n\r\n" + body;
}

// The CSeq of the trunk's binding at the provider; 0 when there is none.
int provider_cseq(std::string const& table)
{
    size_t const aor = table.find("AoR: 4930123");
    size_t const at = aor == std::string::npos ? aor : table.find("CSeq: ", aor);
    return at == std::string::npos ? 0 : std::atoi(table.c_str() + at + 6);
}

} // namespace

TEST(BrowserTrunk, DomainAdministratorAddsATrunkAndAPlanThenAnExtensionCallsOut)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    kamailio provider;
    ASSERT_TRUE(provider.start("4930123", "provider-secret")) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["allow_empty_passwords"] = "true";
    o.settings["trunk_retry_interval"] = "1";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"web_pass", "pw-41"}, {"admin", "true"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
        {"extensions", 2, {{"password", ""}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_trunks.py";
    child_result const set_up = run_child("/usr/bin/python3",
        {script, base, "41", "pw-41", "127.0.0.1:" + std::to_string(provider.port), "4930123", "provider-secret",
            outside_number},
        d.dir(), 160s, true);
    ASSERT_TRUE(set_up.error.empty()) << set_up.error;
    ASSERT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err << "\n" << provider.location_table();
    EXPECT_TRUE(has(set_up.out, "tested: Entry 10: sip:" + outside_number + "@")) << set_up.out;
    EXPECT_TRUE(has(provider.location_table(), "AoR: 4930123")) << provider.location_table();

    // The outside number is a phone registered at the provider.
    sip_peer outside;
    ASSERT_TRUE(outside.open(sip_peer::udp, AF_INET, provider.port)) << outside.error;
    std::string const aor = "<sip:" + outside_number + "@127.0.0.1>";
    outside.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                 "Max-Forwards: 70\r\nFrom: " +
        aor + ";tag={tag}\r\nTo: " + aor + "\r\nCall-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nContact: <sip:" +
        outside_number + "@{host}>\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(outside.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}, 10s)) << outside.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    std::string const to = "<sip:" + outside_number + "@localhost>";
    phone.send(phone_request("INVITE", 1, to, std::string(test_sdp::pcmu_offer)));

    // Through the trunk and the provider to the outside phone.
    auto const invite = outside.expect("INVITE sip:" + outside_number + "@", {}, 20s);
    ASSERT_TRUE(invite) << outside.error << "\n" << d.output();
    std::string const answer_body =
        std::string(test_sdp::answer_session) + "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    ASSERT_TRUE(outside.send_raw(
        answer_to(*invite, 200, "OK", "<sip:" + outside_number + "@" + outside.host() + ">", answer_body)));

    auto const ok = phone.expect(
        [](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == "1 INVITE"; }, 20s);
    ASSERT_TRUE(ok) << phone.error << "\n" << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->start_line;
    phone.send(phone_request("ACK", 1, ok->header("To"), std::string()));
    EXPECT_TRUE(outside.expect("ACK", {}, 10s)) << outside.error;

    phone.send(phone_request("BYE", 2, ok->header("To"), std::string()));
    auto const bye = outside.expect("BYE", {}, 10s);
    ASSERT_TRUE(bye) << outside.error;
    outside.send_raw(answer_to(*bye, 200, "OK", std::string(), std::string()));
    EXPECT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, 10s)) << phone.error;

    // The list's REGISTER button registers the trunk again at once: the
    // provider sees a REGISTER with a higher CSeq long before the refresh.
    int const before = provider_cseq(provider.location_table());
    ASSERT_GT(before, 0) << provider.location_table();
    std::string const admin = http_session(d.http_port, "41", "pw-41", "domain");
    ASSERT_EQ(admin.size(), 20u) << admin;
    http_answer const page = http_ask(d.http_port, http_post_form("/dom_trunks.htm?trunkreg=1", admin, {}));
    EXPECT_EQ(page.status, "HTTP/1.1 200 Ok");
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    int after = before;
    while (after <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms); // polling the provider's table, with a deadline
        after = provider_cseq(provider.location_table());
    }
    EXPECT_GT(after, before) << provider.location_table();
}
