// An outside number through the dial plan, against the real daemon: an
// extension (a scripted phone) dials a number that no account holds, the
// plan sends it to a trunk whose outbound proxy is SIPp as the provider on
// loopback; the call connects and ends with BYE. A number the plan blocks
// is refused with 404 and nothing of it reaches the provider. A provider
// that refuses with 503 makes a failover trunk go on with the next entry. A
// "Try Loopback" leg comes back in, is challenged like any caller, and rings
// the account of another domain.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "security/auth.h"
#include "tests/runtime/child_process.h"
#include "tests/support/sdp.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const outside_sdp_pcmu = test_sdp::pcmu_offer;

// Domain localhost with extension 41 (no password), a gateway trunk whose
// outbound proxy is the provider, and the domain's plan: 0900 numbers
// blocked, every other number starting with 0 to the trunk.
std::vector<table_row> outside_call_rows(int provider_port)
{
    return {
        {"domains", 1, {{"name", "localhost"}, {"default_dialplan", "1"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"password", ""}}},
        {"trunks", 1,
            {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"},
                {"outbound_proxy", "127.0.0.1:" + std::to_string(provider_port)}}},
        {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
        {"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "-"}, {"pattern", "0900*"}, {"replacement", ""}}},
        {"dial_plan_entry", 2,
            {{"id", "1"}, {"preference", "20"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}},
    };
}

std::string invite(std::string const& number, int cseq)
{
    return "INVITE sip:" + number +
        "@localhost SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:41@localhost>;tag={tag}\r\n"
        "To: <sip:" +
        number +
        "@localhost>\r\n"
        "Call-ID: {call-id}\r\n"
        "CSeq: " +
        std::to_string(cseq) +
        " INVITE\r\n"
        "Contact: <sip:41@{host}>\r\n"
        "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        outside_sdp_pcmu;
}

std::string in_dialog(std::string const& method, std::string const& number, sip_text const& answer, int cseq)
{
    return method + " sip:" + number +
        "@localhost SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:41@localhost>;tag={tag}\r\n"
        "To: " +
        answer.header("To") +
        "\r\n"
        "Call-ID: {call-id}\r\n"
        "CSeq: " +
        std::to_string(cseq) + " " + method +
        "\r\n"
        "Content-Length: 0\r\n\r\n";
}

// The final answer to the INVITE of that CSeq.
std::optional<sip_text> final_answer(sip_peer& phone, int cseq, std::chrono::milliseconds wait)
{
    std::string const want = std::to_string(cseq) + " INVITE";
    return phone.expect(
        [&](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == want; }, wait);
}

int count(std::string const& text, std::string const& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// SIPp as a provider on a UDP port of loopback, for one call, in a thread of
// its own; its messages are traced to a file.
struct provider {
    int port = test_support::free_port(SOCK_DGRAM);
    std::string trace;
    child_result result;
    std::thread runner;

    ~provider()
    {
        if (runner.joinable())
            runner.join();
    }
    // The scenario arguments: "-sn uas", or "-sf <file>".
    void start(std::string const& dir, std::string const& name, std::vector<std::string> scenario)
    {
        trace = dir + "/" + name + "-messages.log";
        std::vector<std::string> args = scenario;
        for (std::string const a : {"-i", "127.0.0.1", "-p", "", "-m", "1", "-nostdin", "-trace_msg", "-message_file",
                 "", "-timeout", "40s", "-timeout_error"})
            args.push_back(a);
        args[scenario.size() + 3] = std::to_string(port);
        args[scenario.size() + 9] = trace;
        // The provider may run before the exchange is spawned: the allocator
        // must take its locks from here on.
        if (single_thread_mode)
            single_thread_mode = false;
        runner = std::thread([this, args, dir] { result = run_child(find_program("sipp"), args, dir, 45s); });
    }
    // SIPp tells nobody when it listens: its port taken is the sign. The
    // wait is bounded; a provider that never binds fails the test.
    bool bound() const { return test_support::udp_port_taken_within(port); }
    // Why SIPp never bound its port: waits for it to end, and what it said.
    std::string why_not_bound()
    {
        if (runner.joinable())
            runner.join();
        return result.error + " exit " + std::to_string(result.exit_code) + (result.timed_out ? " (timed out)" : "")
            + "\n" + result.err + result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
    }
    // Waits for SIPp to end; what it received.
    std::string finish()
    {
        if (runner.joinable())
            runner.join();
        std::string messages;
        if (FILE* f = fopen(trace.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                messages.append(buf, n);
            fclose(f);
        }
        return messages;
    }
};

// A provider that refuses every call with 503.
std::string const busy_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy provider">
  <recv request="INVITE" />
  <send>
    <![CDATA[
      SIP/2.0 503 Service Unavailable
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]busy[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK" />
</scenario>
)";

TEST(OutsideCall, DialPlanSendsTheCallToTheTrunkAndBlocksWhatItBlocks)
{
    std::string const missing = test_support::missing_tool("sipp");
    ASSERT_TRUE(missing.empty()) << missing;
    provider uas;
    ASSERT_NE(uas.port, 0);

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = outside_call_rows(uas.port);
    // The provider holds its port before the exchange starts and binds its
    // own media ports, which could otherwise take it.
    ASSERT_TRUE(d.prepare()) << d.error;
    uas.start(d.root(), "provider", {"-sn", "uas"});
    ASSERT_TRUE(uas.bound()) << "SIPp did not start: " << uas.why_not_bound();
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;

    // Blocked by the plan: refused, and no leg is started.
    phone.send(invite("09001234", 1));
    auto const refused = final_answer(phone, 1, 10s);
    ASSERT_TRUE(refused) << phone.error;
    EXPECT_EQ(refused->status(), 404);
    phone.send(in_dialog("ACK", "09001234", *refused, 1));

    // Through the trunk: the provider answers, the call connects.
    phone.new_call();
    phone.send(invite("0301234567", 1));
    auto const ok = final_answer(phone, 1, 20s);
    ASSERT_TRUE(ok) << phone.error << "\n" << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->start_line << "\n" << d.output();
    phone.send(in_dialog("ACK", "0301234567", *ok, 1));
    phone.send(in_dialog("BYE", "0301234567", *ok, 2));
    auto const bye_ok = phone.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, 10s);
    EXPECT_TRUE(bye_ok) << phone.error;

    // The provider saw exactly one call, which ended with the exchange's
    // BYE: SIPp ends with 0 only when its scenario ran through.
    std::string const messages = uas.finish();
    EXPECT_TRUE(uas.result.error.empty()) << uas.result.error;
    EXPECT_FALSE(uas.result.timed_out);
    EXPECT_EQ(uas.result.exit_code, 0) << uas.result.out << uas.result.err;
    EXPECT_EQ(count(messages, "INVITE sip:"), 1) << messages;
    EXPECT_EQ(count(messages, "09001234"), 0) << messages;
    EXPECT_GE(count(messages, "INVITE sip:0301234567@127.0.0.1"), 1) << messages;
    EXPECT_GE(count(messages, "BYE sip:"), 1) << messages;
}

} // namespace

namespace {

// The first trunk's provider refuses with 503 and the trunk fails over on
// 5xx: the call goes on with the plan's next entry, the second trunk, and
// connects there.
TEST(OutsideCall, FailedTrunkFailsOverToTheNextEntry)
{
    std::string const missing = test_support::missing_tool("sipp");
    ASSERT_TRUE(missing.empty()) << missing;
    provider busy, good;
    ASSERT_NE(busy.port, 0);
    ASSERT_NE(good.port, 0);

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = outside_call_rows(busy.port);
    for (auto& r : o.rows)
        if (r.table == "trunks")
            r.columns.push_back({"failover", "only_5xx"});
    o.rows.push_back({"trunks", 2,
        {{"name", "second"}, {"domain", "1"}, {"type", "gateway"},
            {"outbound_proxy", "127.0.0.1:" + std::to_string(good.port)}}});
    o.rows.push_back({"dial_plan_entry", 3,
        {{"id", "1"}, {"preference", "30"}, {"trunk", "2"}, {"pattern", "0*"}, {"replacement", "0*"}}});
    ASSERT_TRUE(d.prepare()) << d.error;

    std::string const scenario = d.root() + "/busy.xml";
    if (FILE* f = fopen(scenario.c_str(), "w")) {
        fputs(busy_scenario.c_str(), f);
        fclose(f);
    }
    busy.start(d.root(), "busy", {"-sf", scenario});
    good.start(d.root(), "good", {"-sn", "uas"});
    ASSERT_TRUE(busy.bound());
    ASSERT_TRUE(good.bound());
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(invite("0301234567", 1));
    auto const ok = final_answer(phone, 1, 20s);
    ASSERT_TRUE(ok) << phone.error;
    ASSERT_EQ(ok->status(), 200) << ok->start_line << "\n" << d.output();
    phone.send(in_dialog("ACK", "0301234567", *ok, 1));
    phone.send(in_dialog("BYE", "0301234567", *ok, 2));
    EXPECT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, 10s)) << phone.error;

    std::string const refused = busy.finish();
    std::string const answered = good.finish();
    EXPECT_EQ(busy.result.exit_code, 0) << busy.result.out << busy.result.err;
    EXPECT_EQ(good.result.exit_code, 0) << good.result.out << good.result.err;
    EXPECT_EQ(count(refused, "INVITE sip:0301234567@127.0.0.1"), 1) << refused;
    EXPECT_EQ(count(answered, "INVITE sip:0301234567@127.0.0.1"), 1) << answered;
    EXPECT_GE(count(answered, "BYE sip:"), 1) << answered;
}

} // namespace

namespace {

std::string text_of(str const& v) { return std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length())); }

std::string digest_param(std::string const& text, std::string const& name)
{
    size_t at = text.find(name + "=\"");
    if (at == std::string::npos)
        return {};
    at += name.size() + 2;
    return text.substr(at, text.find('"', at) - at);
}

// A "Try Loopback" entry sends a number that is an account of another
// domain back into the exchange. The loop leg comes in as a new call and is
// challenged like any caller (the calling extension has a password); it
// answers with that account's credentials, and the account of the other
// domain rings and answers.
TEST(OutsideCall, LoopbackLegIsAuthenticatedAndReachesTheAccount)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    // A loop leg is told from a real loop only with the detection off.
    o.settings["loop_detection"] = "false";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}, {"default_dialplan", "1"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domains", 2, {{"name", "branch.test"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "branch.test"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"password", "pw-41"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "2"}, {"type", "extensions"}, {"id", "2"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "2"}, {"name", "77"}, {"display", "77"}}},
        {"user_alias", 3, {{"user", "2"}, {"domain", "2"}, {"name", "0777123"}, {"display", "0777123"}}},
        {"extensions", 2, {{"password", ""}}},
        {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
        {"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "*"}, {"pattern", "0*"}, {"replacement", "0*"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send("REGISTER sip:branch.test SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                "From: <sip:77@branch.test>;tag={tag}\r\nTo: <sip:77@branch.test>\r\n"
                "Call-ID: {call-id}\r\nCSeq: 1 REGISTER\r\n"
                "Contact: <sip:77@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(invite("0777123", 1));
    auto const challenge = final_answer(phone, 1, 10s);
    ASSERT_TRUE(challenge) << phone.error;
    ASSERT_TRUE(challenge->status() == 401 || challenge->status() == 407) << challenge->start_line;
    phone.send(in_dialog("ACK", "0777123", *challenge, 1));
    std::string const www = challenge->header(challenge->status() == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
    std::string const realm = digest_param(www, "realm"), nonce = digest_param(www, "nonce");
    std::string const uri = "sip:0777123@localhost";
    std::string const response = text_of(auth_md5_hex(str(nonce.c_str()), str("41"), str(realm.c_str()), str("pw-41"),
        str("INVITE"), str(uri.c_str()), str(), str(), str()));
    std::string authorized = invite("0777123", 2);
    authorized.insert(authorized.find("Content-Type:"),
        std::string(challenge->status() == 401 ? "Authorization" : "Proxy-Authorization") +
            ": Digest username=\"41\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" + uri + "\",response=\"" +
            response + "\",algorithm=MD5\r\n");
    phone.send(authorized);

    // The loop leg reaches extension 77 of the other domain.
    auto const rung = callee.expect("INVITE ", {}, 15s);
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    std::string ok = "SIP/2.0 200 OK\r\n";
    for (auto const& v : rung->all("Via"))
        ok += "Via: " + v + "\r\n";
    ok += "From: " + rung->header("From") + "\r\nTo: " + rung->header("To") +
        ";tag=callee77\r\nCall-ID: " + rung->header("Call-ID") + "\r\nCSeq: " + rung->header("CSeq") +
        "\r\nContact: <sip:77@{host}>\r\nContent-Type: application/sdp\r\n"
        "Content-Length: {content-length}\r\n\r\n" +
        outside_sdp_pcmu;
    callee.send(ok);

    auto const answered = final_answer(phone, 2, 15s);
    ASSERT_TRUE(answered) << phone.error;
    EXPECT_EQ(answered->status(), 200) << answered->start_line;
    phone.send(in_dialog("ACK", "0777123", *answered, 2));
    phone.send(in_dialog("BYE", "0777123", *answered, 3));
    EXPECT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "3 BYE"}}, 10s)) << phone.error;
    // The end reaches the account through the loop.
    EXPECT_TRUE(callee.expect("BYE ", {}, 10s)) << callee.error;
}

} // namespace

namespace {

// The answer to a request of the exchange, with its dialog headers.
std::string answer_request(sip_text const& m)
{
    std::string r = "SIP/2.0 200 OK\r\n";
    for (std::string const& via : m.all("Via"))
        r += "Via: " + via + "\r\n";
    r += "From: " + m.header("From") + "\r\nTo: " + m.header("To") + "\r\nCall-ID: " + m.header("Call-ID")
        + "\r\nCSeq: " + m.header("CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    return r;
}

std::string element(std::string const& body, std::string const& name)
{
    size_t const at = body.find("<" + name + ">");
    if (at == std::string::npos)
        return {};
    size_t const from = at + name.size() + 2;
    return body.substr(from, body.find('<', from) - from);
}

// A call through a trunk with a rate is charged by the period against the
// caller's credit: an advice of charge (INFO) at the answer and at every
// further period with the cost so far, then, when the credit no longer
// covers a period, the call is hung up on both sides.
TEST(OutsideCall, ChargedCallIsAdvisedEveryPeriodUntilTheCreditRunsOut)
{
    std::string const missing = test_support::missing_tool("sipp");
    ASSERT_TRUE(missing.empty()) << missing;
    provider uas;
    ASSERT_NE(uas.port, 0);

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = outside_call_rows(uas.port);
    for (auto& r : o.rows) {
        if (r.table == "users")
            r.columns.push_back({"credit", "0.20"});
        if (r.table == "trunks")
            r.columns.push_back({"cur", "EUR"});
    }
    // One period is a second: 0.10 each, so the credit covers two.
    o.rows.push_back({"rates", 1, {{"trunk", "1"}, {"name", "all"}, {"prefix", "*"}, {"price", "0.10"}, {"period", "1"}}});
    // The provider holds its port before the exchange starts and binds its
    // own media ports, which could otherwise take it.
    ASSERT_TRUE(d.prepare()) << d.error;
    uas.start(d.root(), "provider", {"-sn", "uas"});
    ASSERT_TRUE(uas.bound()) << "SIPp did not start: " << uas.why_not_bound();
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(invite("0301234567", 1));
    auto const ok = final_answer(phone, 1, 20s);
    ASSERT_TRUE(ok) << phone.error << "\n" << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->start_line << "\n" << d.output();
    phone.send(in_dialog("ACK", "0301234567", *ok, 1));

    // Every request of the exchange is answered; the advices are kept in
    // order until the BYE.
    std::vector<std::string> advices;
    auto const started = std::chrono::steady_clock::now();
    std::optional<sip_text> bye;
    while (!bye) {
        auto m = phone.expect([](sip_text const& t) { return !t.is_response(); }, 30s);
        ASSERT_TRUE(m) << phone.error << "\n" << d.output();
        phone.send(answer_request(*m));
        if (m->method() == "BYE")
            bye = m;
        else if (m->method() == "INFO" && m->header("Content-Type") == "application/vnd.etsi.aoc+xml")
            advices.push_back(element(m->body, "currency-amount") + " " + element(m->body, "currency-id"));
    }
    auto const lasted = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(advices, (std::vector<std::string> {"0.10 EUR", "0.20 EUR"}));
    // Two periods of a second, hung up at the start of the third.
    EXPECT_GE(lasted, 1500ms);
    EXPECT_LT(lasted, 25s);

    // The provider's side ended too, with the exchange's BYE.
    std::string const messages = uas.finish();
    EXPECT_EQ(uas.result.exit_code, 0) << uas.result.out << uas.result.err;
    EXPECT_GE(count(messages, "BYE sip:"), 1) << messages;

    // The credit is spent on disk.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const user = d.read_file("users/1.xml");
    EXPECT_NE(user.find("<credit>0.00</credit>"), std::string::npos) << user;
}

} // namespace
