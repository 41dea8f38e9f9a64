// An outside number through the dial plan, against the real daemon: an
// extension (a scripted phone) dials a number that no account holds, the
// plan sends it to a trunk whose outbound proxy is SIPp as the provider on
// loopback; the call connects and ends with BYE. A number the plan blocks
// is refused with 404 and nothing of it reaches the provider. A provider
// that refuses with 503 makes a failover trunk go on with the next entry.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/child_process.h"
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

std::string const sdp_pcmu = "v=0\r\n"
                             "o=- 1 1 IN IP4 127.0.0.1\r\n"
                             "s=-\r\n"
                             "c=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n";

// Domain localhost with extension 41 (no password), a gateway trunk whose
// outbound proxy is the provider, and the domain's plan: 0900 numbers
// blocked, every other number starting with 0 to the trunk.
std::vector<table_row> rows(int provider_port)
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
    return "INVITE sip:" + number + "@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:41@localhost>;tag={tag}\r\n"
           "To: <sip:" + number + "@localhost>\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
           "Contact: <sip:41@{host}>\r\n"
           "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + sdp_pcmu;
}

std::string in_dialog(std::string const& method, std::string const& number, sip_text const& answer, int cseq)
{
    return method + " sip:" + number + "@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:41@localhost>;tag={tag}\r\n"
           "To: " + answer.header("To") + "\r\n"
           "Call-ID: {call-id}\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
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
        for (std::string const a : {"-i", "127.0.0.1", "-p", "", "-m", "1", "-nostdin", "-trace_msg",
                 "-message_file", "", "-timeout", "40s", "-timeout_error"})
            args.push_back(a);
        args[scenario.size() + 3] = std::to_string(port);
        args[scenario.size() + 9] = trace;
        runner = std::thread([this, args, dir] { result = run_child(find_program("sipp"), args, dir, 45s); });
    }
    // SIPp tells nobody when it listens: its port taken is the sign. The
    // wait is bounded; a provider that never binds fails the test.
    bool bound() const
    {
        auto const until = std::chrono::steady_clock::now() + 10s;
        while (test_support::udp_port_free(port) && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 10);
        return !test_support::udp_port_free(port);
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
    o.rows = rows(uas.port);
    ASSERT_TRUE(d.start(o)) << d.error;
    uas.start(d.root(), "provider", {"-sn", "uas"});
    ASSERT_TRUE(uas.bound()) << "SIPp did not start";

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
    o.rows = rows(busy.port);
    for (auto& r : o.rows)
        if (r.table == "trunks")
            r.columns.push_back({"failover", "only_5xx"});
    o.rows.push_back({"trunks", 2,
        {{"name", "second"}, {"domain", "1"}, {"type", "gateway"},
            {"outbound_proxy", "127.0.0.1:" + std::to_string(good.port)}}});
    o.rows.push_back({"dial_plan_entry", 3,
        {{"id", "1"}, {"preference", "30"}, {"trunk", "2"}, {"pattern", "0*"}, {"replacement", "0*"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const scenario = d.root() + "/busy.xml";
    if (FILE* f = fopen(scenario.c_str(), "w")) {
        fputs(busy_scenario.c_str(), f);
        fclose(f);
    }
    busy.start(d.root(), "busy", {"-sf", scenario});
    good.start(d.root(), "good", {"-sn", "uas"});
    ASSERT_TRUE(busy.bound());
    ASSERT_TRUE(good.bound());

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
