// Call detail records through the real daemon: scripted phones place an
// answered and a missed call between two extensions of a domain whose CDR
// list names a file, an HTTP server, a TCP listener and an e-mail address.
// The file below the working directory holds the exact lines, the SOAP
// document reaches a loopback HTTP listener, the template line a loopback
// TCP listener, the e-mails an SMTP sink; the rows are still there after a
// restart.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/utils.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;
using test_support::table_row;

std::string const cdr_sdp_pcmu = test_sdp::pcmu_offer;

using test_support::answer;

std::string const caller_from = "\"Smith, John \\\"JJ\\\"\" <sip:41@localhost>";

std::string cdr_invite()
{
    return "INVITE sip:42@localhost SIP/2.0\r\n"
           "Via: SIP/2.0/UDP {host};branch={branch};rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: " +
        caller_from +
        ";tag={tag}\r\n"
        "To: <sip:42@localhost>\r\n"
        "Call-ID: {call-id}\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:41@{host}>\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: {content-length}\r\n\r\n" +
        cdr_sdp_pcmu;
}

// The first part's text, decoded from its Base64 lines.
std::string base64_text(std::string const& mail)
{
    size_t const part = mail.find("Content-Transfer-Encoding: base64");
    if (part == std::string::npos)
        return "";
    size_t const lf = mail.find("\n\n", part), crlf = mail.find("\r\n\r\n", part);
    size_t const start = lf < crlf ? lf + 2 : crlf + 4;
    size_t const end = mail.find("--b-", start);
    std::string const b = mail.substr(start, end - start);
    str const decoded = utils::decode64(str(b.data(), int(b.size())));
    return std::string(decoded.cbuffer(), size_t(decoded.length()));
}

std::string regex_escape(std::string const& v)
{
    std::string out;
    for (char c : v) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

class CdrDaemon : public ::testing::Test {
protected:
    test_support::smtp_sink sink;
    test_support::tcp_listener http {true};
    test_support::tcp_listener tcp {false};
    std::string sink_dir;

    void SetUp() override
    {
        ASSERT_GT(http.port, 0);
        ASSERT_GT(tcp.port, 0);
        char dir[] = "/tmp/tolmund-smtp-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        sink_dir = dir;
        ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(sink_dir, ec);
    }

    daemon_process::options options()
    {
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
        o.settings["email_from"] = "PBX <pbx@example.com>";
        o.settings["email_global"] = "true";
        o.settings["cdr_format"] = "$(primary_call_id)|$o|$5e|$f";
        std::string const list = "file http://127.0.0.1:" + std::to_string(http.port) + "/cdr cdr:127.0.0.1:" +
            std::to_string(tcp.port) + " mailto:admin@example.com";
        o.rows = {
            {"domains", 1, {{"name", "localhost"}, {"cdr_adr", list}}},
            {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
            {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
            {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
            {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
            {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
            // The caller's name as the account gives it, with a comma and
            // quotes.
            {"extensions", 1, {{"password", ""}, {"first_name", "Smith, John \"JJ\""}}},
            {"extensions", 2, {{"password", ""}, {"email_all", "true"}, {"email_address", "bob@example.com"}}},
        };
        return o;
    }
};

TEST_F(CdrDaemon, AnsweredAndMissedCallsReachEveryChannelAndSurviveARestart)
{
    daemon_process d;
    ASSERT_TRUE(d.start(options())) << d.error;

    sip_peer callee;
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    // An answered call, ended by the caller.
    sip_peer caller;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(cdr_invite());
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    callee.send(answer(*rung, "180 Ringing", "callee1"));
    callee.send(answer(*rung, "200 OK", "callee1", cdr_sdp_pcmu));
    ASSERT_TRUE(callee.expect("ACK "));
    auto ok = caller.expect("SIP/2.0 200", {{"CSeq", "1 INVITE"}});
    ASSERT_TRUE(ok) << caller.error << "\n" << d.output();
    std::string const contact = ok->header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    std::string const in_dialog = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\nFrom: " +
        caller_from + ";tag={tag}\r\nTo: " + ok->header("To") + "\r\nCall-ID: {call-id}\r\n";
    caller.send("ACK " + uri + " SIP/2.0\r\n" + in_dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    caller.send("BYE " + uri + " SIP/2.0\r\n" + in_dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller.error;
    auto bye = callee.expect("BYE ");
    ASSERT_TRUE(bye) << callee.error;
    callee.send(answer(*bye, "200 OK", "callee1"));
    std::string const first_cid = regex_escape(caller.call_id());

    // A missed call: the caller gives up while the extension rings.
    caller.new_call();
    std::string const second_cid = regex_escape(caller.call_id());
    caller.send(cdr_invite());
    std::string const branch = caller.branch();
    auto rung2 = callee.expect("INVITE ");
    ASSERT_TRUE(rung2) << callee.error << "\n" << d.output();
    callee.send(answer(*rung2, "180 Ringing", "callee2"));
    ASSERT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }))
        << caller.error;
    caller.send("CANCEL sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch +
        ";rport\r\nMax-Forwards: 70\r\nFrom: " + caller_from +
        ";tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n");
    auto cancel = callee.expect("CANCEL ");
    ASSERT_TRUE(cancel) << callee.error << "\n" << d.output();
    callee.send(answer(*cancel, "200 OK", "callee2"));
    callee.send(answer(*rung2, "487 Request Terminated", "callee2"));
    ASSERT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 487; })) << caller.error;

    // Each leg of both calls reaches the HTTP and the TCP listener.
    std::vector<std::string> const posts = http.wait_for(4, 30s);
    ASSERT_EQ(posts.size(), 4u) << d.output();
    for (auto const& p : posts) {
        EXPECT_EQ(p.rfind("POST /cdr HTTP/1.1\r\n", 0), 0u) << p;
        EXPECT_NE(p.find("\r\nSOAPAction: Trunk-CDR\r\n"), std::string::npos) << p;
        EXPECT_NE(p.find("\r\nContent-Type: text/xml\r\n"), std::string::npos) << p;
        EXPECT_NE(p.find("<sns:CDR><PrimaryCallID>"), std::string::npos) << p;
        EXPECT_NE(p.find("<Domain>localhost</Domain>"), std::string::npos) << p;
        EXPECT_NE(p.find("&quot;Smith, John"), std::string::npos) << p;
    }
    std::vector<std::string> const lines = tcp.wait_for(4, 30s);
    ASSERT_EQ(lines.size(), 4u) << d.output();
    std::regex const line_form(R"(([0-9a-f]+@pbx|[^|]+)\|[IO]\|   4[12]\|"Smith, John .*<sip:41@localhost>.*\r\n)");
    for (auto const& l : lines) {
        EXPECT_TRUE(std::regex_match(l, line_form)) << l;
        EXPECT_EQ(l.find('\r'), l.size() - 2) << l;
    }

    // The file: one line per leg of a domain, the display name quoted.
    std::string const file = "cdr/localhost/" + test_support::cdr_file_day() + ".csv";
    std::string text;
    for (auto const until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        text = d.read_file(file);
        if (std::count(text.begin(), text.end(), '\n') >= 4)
            break;
        poll(nullptr, 0, 50);
    }
    // Exact but for the times, which are whole seconds of the clock; the
    // extension the attendant rang is named on each leg.
    std::string const name = "\"Smith, John \"\"JJ\"\" (41)\"";
    std::string const t = "\\d{14}";
    std::string const source = regex_escape("udp:127.0.0.1:" + std::to_string(caller.port()));
    std::vector<std::string> const expected = {
        "localhost," + first_cid + "," + first_cid + "," + regex_escape(name) + ",42,I,attendant," + t + "," + t +
            "," + t + ",,41,,,," + source + ",42,\r\n",
        "localhost," + first_cid + "," + regex_escape(rung->header("Call-ID")) + "," + regex_escape(name) +
            ",42,O,attendant," + t + "," + t + "," + t + ",,,,,,,42,\r\n",
        "localhost," + second_cid + "," + second_cid + "," + regex_escape(name) + ",42,I,attendant," + t + ",," + t +
            ",,41,,,," + source + ",42,\r\n",
        "localhost," + second_cid + "," + regex_escape(rung2->header("Call-ID")) + "," + regex_escape(name) +
            ",42,O,attendant," + t + ",," + t + ",,,,,,,42,\r\n",
    };
    size_t at = 0;
    for (auto const& want : expected) {
        size_t const end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << text;
        std::string const l = text.substr(at, end + 2 - at);
        EXPECT_TRUE(std::regex_match(l, std::regex(want))) << l << "\n" << want;
        at = end + 2;
    }
    EXPECT_EQ(at, text.size()) << text;

    // The trunk CDR e-mail for every leg, the extension e-mail for the
    // received and the missed call of 42.
    std::string const admin = sink.wait_for("X-RcptTo: admin@example.com");
    EXPECT_NE(admin.find("Subject: =?UTF-8?Q?Trunk_CDR_for_call_with"), std::string::npos) << admin;
    EXPECT_NE(admin.find("multipart/mixed;boundary=\"b-"), std::string::npos) << admin;
    std::string const mine = sink.wait_for("Subject: =?UTF-8?Q?CDR_for_call_with_\"Smith,_John");
    ASSERT_FALSE(mine.empty());
    EXPECT_NE(mine.find("X-RcptTo: bob@example.com"), std::string::npos) << mine;
    std::string const body = base64_text(mine);
    EXPECT_NE(body.find("Direction: I\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Extension: "), std::string::npos) << body;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        int bob = 0, to_admin = 0;
        for (auto const& m : sink.messages()) {
            bob += m.find("X-RcptTo: bob@example.com") != std::string::npos;
            to_admin += m.find("X-RcptTo: admin@example.com") != std::string::npos;
        }
        if (bob >= 3 && to_admin >= 4)
            break;
        poll(nullptr, 0, 50);
    }
    int bob = 0, to_admin = 0;
    for (auto const& m : sink.messages()) {
        bob += m.find("X-RcptTo: bob@example.com") != std::string::npos;
        to_admin += m.find("X-RcptTo: admin@example.com") != std::string::npos;
    }
    // Two call records and the notice of the missed call, which an
    // extension gets unless it turned it off.
    EXPECT_EQ(bob, 3);
    EXPECT_EQ(to_admin, 4);

    // The rows: both legs of the answered call (dialled and received), the
    // missed leg, two IVR records; then again after a restart.
    auto callstat = [&](std::string const& want) {
        std::string page;
        for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
            // Each start writes its configuration, and with it a new
            // administrator password.
            std::string const cookie = test_support::http_session(
                d.http_port, "admin", test_support::initial_admin_password(d), "system");
            page = test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", cookie)).body;
            if (page.find(want) != std::string::npos)
                return page;
            poll(nullptr, 0, 200);
        }
        return page;
    };
    std::string const before = callstat("(trunks/extensions/services): 0/3/2");

    // The day's quality picture for the administrator, with the current
    // six-minute column marked green where it is white.
    auto column_now = [] {
        time_t const now = time(nullptr);
        tm t {};
        gmtime_r(&now, &t);
        return t.tm_hour * 10 + t.tm_min / 6;
    };
    int const x_before = column_now();
    std::string const cookie =
        test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    test_support::http_answer const mos = test_support::http_ask(d.http_port, test_support::http_get("/mos.bmp", cookie));
    int const x_after = column_now();
    EXPECT_EQ(mos.header("Content-Type"), "image/bmp");
    std::string const& bmp = mos.body;
    ASSERT_GT(bmp.size(), 118u) << mos.head;
    auto le32 = [&](size_t at) {
        return unsigned(uint8_t(bmp[at])) | unsigned(uint8_t(bmp[at + 1])) << 8 | unsigned(uint8_t(bmp[at + 2])) << 16 |
            unsigned(uint8_t(bmp[at + 3])) << 24;
    };
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(18), 241u);
    EXPECT_EQ(le32(22), 101u);
    auto pixel = [&](int x, int y) {
        int const byte = uint8_t(bmp[le32(10) + size_t(y) * 124 + size_t(x / 2)]);
        return x % 2 == 0 ? byte >> 4 : byte & 15;
    };
    if (x_before == x_after && x_before % 10 != 0) {
        EXPECT_EQ(pixel(x_before, 50), 3) << x_before; // green
        EXPECT_EQ(pixel(x_before, 40), 2) << x_before; // the silver 2.0 line
        EXPECT_EQ(pixel(x_before, 0), 1) << x_before;  // the black border
    }
    EXPECT_NE(before.find("(trunks/extensions/services): 0/3/2"), std::string::npos) << before;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    ASSERT_TRUE(d.start(options())) << d.error;
    // Read back by the background load a little after the start.
    std::string const after = callstat("(trunks/extensions/services): 0/3/2");
    EXPECT_NE(after.find("(trunks/extensions/services): 0/3/2"), std::string::npos) << after;
}

// SIPp as a provider on a UDP port of loopback for one call, in a thread of
// its own; its messages are traced to a file.
struct cdr_provider {
    int port = test_support::free_port(SOCK_DGRAM);
    child_result result;
    std::thread runner;

    ~cdr_provider()
    {
        if (runner.joinable())
            runner.join();
    }
    void start(std::string const& dir)
    {
        std::vector<std::string> const args = {"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
            "-nostdin", "-timeout", "40s", "-timeout_error"};
        if (single_thread_mode)
            single_thread_mode = false;
        runner = std::thread([this, args, dir] { result = run_child(find_program("sipp"), args, dir, 45s); });
    }
    // SIPp tells nobody when it listens: its port taken is the sign.
    bool bound() const { return test_support::udp_port_taken_within(port); }
};

TEST_F(CdrDaemon, ACallThroughATrunkGivesATrunkRecord)
{
    std::string const missing = test_support::missing_tool("sipp");
    ASSERT_TRUE(missing.empty()) << missing;
    cdr_provider uas;
    ASSERT_NE(uas.port, 0);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["cdr_format"] = "$(primary_call_id)|$o|$x|$R|$e";
    o.rows = {
        {"domains", 1,
            {{"name", "localhost"}, {"default_dialplan", "1"},
                {"cdr_adr", "file cdr:127.0.0.1:" + std::to_string(tcp.port)}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"password", ""}}},
        {"trunks", 1,
            {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"},
                {"outbound_proxy", "127.0.0.1:" + std::to_string(uas.port)}}},
        {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
        {"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "20"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}},
    };
    // The provider holds its port before the exchange starts.
    ASSERT_TRUE(d.prepare()) << d.error;
    uas.start(d.root());
    ASSERT_TRUE(uas.bound()) << "SIPp did not start";
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    std::string const head = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                             "From: <sip:41@localhost>;tag={tag}\r\n";
    phone.send("INVITE sip:0301234567@localhost SIP/2.0\r\n" + head +
        "To: <sip:0301234567@localhost>\r\nCall-ID: {call-id}\r\nCSeq: 1 INVITE\r\nContact: <sip:41@{host}>\r\n"
        "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        cdr_sdp_pcmu);
    auto const ok = phone.expect(
        [](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == "1 INVITE"; },
        20s);
    ASSERT_TRUE(ok) << phone.error << "\n" << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->start_line << "\n" << d.output();
    std::string const dialog = head + "To: " + ok->header("To") + "\r\nCall-ID: {call-id}\r\n";
    phone.send("ACK sip:0301234567@localhost SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    phone.send("BYE sip:0301234567@localhost SIP/2.0\r\n" + dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, 10s)) << phone.error;

    // The caller's leg and the trunk's: the trunk leg names its trunk and
    // the charged extension.
    std::vector<std::string> const lines = tcp.wait_for(2, 30s);
    ASSERT_EQ(lines.size(), 2u) << d.output();
    std::string const pcid = phone.call_id();
    EXPECT_EQ(lines[0], pcid + "|I||41@localhost|41\r\n");
    EXPECT_EQ(lines[1], pcid + "|O|provider|41@localhost|\r\n");

    std::string const file = "cdr/localhost/" + test_support::cdr_file_day() + ".csv";
    std::string text;
    for (auto const until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        text = d.read_file(file);
        if (std::count(text.begin(), text.end(), '\n') >= 2)
            break;
        poll(nullptr, 0, 50);
    }
    std::string const t = "\\d{14}";
    std::regex const trunk_line("localhost," + regex_escape(pcid) + ",[0-9a-f]{8}@pbx,41,0301234567,O,trunk," + t +
        "," + t + "," + t + ",provider,41,0301234567,,,,,\r\n");
    size_t const second = text.find("\r\n") + 2;
    ASSERT_NE(second, std::string::npos + 2) << text;
    EXPECT_TRUE(std::regex_match(text.substr(second), trunk_line)) << text;

    // One trunk record, the caller's dialled call, one IVR record.
    std::string page;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        std::string const cookie = test_support::http_session(
            d.http_port, "admin", test_support::initial_admin_password(d), "system");
        page = test_support::http_ask(d.http_port, test_support::http_get("/reg_status.htm", cookie)).body;
        if (page.find("(trunks/extensions/services): 1/1/1") != std::string::npos)
            break;
        poll(nullptr, 0, 200);
    }
    EXPECT_NE(page.find("(trunks/extensions/services): 1/1/1"), std::string::npos) << page.substr(0, 2000);
    if (uas.runner.joinable())
        uas.runner.join();
    EXPECT_EQ(uas.result.exit_code, 0) << uas.result.out << uas.result.err;
}

} // namespace

namespace {

// A called phone that takes the exchange's CANCEL (200) and never sends the
// 487 its INVITE owes.
std::string const silent_callee_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee without 487">
  <recv request="INVITE" />
  <send>
    <![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]silent[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:42@[local_ip]:[local_port]>
Content-Length: 0

    ]]>
  </send>
  <recv request="CANCEL" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]silent[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="45000" />
</scenario>
)";

} // namespace

// The caller gives up while 42 rings; 42 confirms the CANCEL but never ends
// its INVITE. The INVITE ends 64*T1 (32 s) after the CANCEL all the same: the
// call is over and 42 has a missed call, within a minute.
TEST(SilentCallee, ACancelledInviteWithoutAFinalAnswerIsAMissedCall)
{
    std::string const missing = test_support::missing_tool("sipp");
    ASSERT_TRUE(missing.empty()) << missing;
    int const sipp_port = test_support::free_port(SOCK_DGRAM);
    ASSERT_NE(sipp_port, 0);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", ""}}, {{"password", ""}, {"web_pass", "pw-42-user"}});
    ASSERT_TRUE(d.prepare()) << d.error;
    std::string const scenario = d.root() + "/silent.xml";
    if (FILE* f = fopen(scenario.c_str(), "w")) {
        fputs(silent_callee_scenario.c_str(), f);
        fclose(f);
    }
    if (single_thread_mode)
        single_thread_mode = false;
    child_result sipp;
    std::thread runner([&] {
        sipp = run_child(find_program("sipp"),
            {"-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-m", "1", "-nostdin"}, d.root(),
            55s);
    });
    struct joiner {
        std::thread& t;
        ~joiner() { t.join(); }
    } join_at_end {runner};
    ASSERT_TRUE(test_support::udp_port_taken_within(sipp_port)) << "SIPp did not start";
    ASSERT_TRUE(d.start(o)) << d.error;

    // 42's binding names SIPp's port.
    sip_peer registrar_client;
    ASSERT_TRUE(registrar_client.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << registrar_client.error;
    std::string reg = test_support::register_request("42");
    std::string const own_contact = "Contact: <sip:42@{host}>";
    reg.replace(reg.find(own_contact), own_contact.size(),
        "Contact: <sip:42@127.0.0.1:" + std::to_string(sipp_port) + ">");
    registrar_client.send(reg);
    ASSERT_TRUE(registrar_client.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << registrar_client.error;

    // From another host than the exchange's own.
    sip_peer caller;
    caller.source = "127.0.0.3";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(cdr_invite());
    std::string const branch = caller.branch();
    ASSERT_TRUE(caller.expect([](sip_text const& m) { return m.status() == 180 || m.status() == 183; }, 10s))
        << caller.error << "\n" << d.output();
    caller.send("CANCEL sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch +
        ";rport\r\nMax-Forwards: 70\r\nFrom: " + caller_from +
        ";tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n");
    auto const terminated = caller.expect([](sip_text const& m) { return m.status() == 487; });
    ASSERT_TRUE(terminated) << caller.error;
    caller.send("ACK sip:42@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + branch +
        ";rport\r\nMax-Forwards: 70\r\nFrom: " + caller_from + ";tag={tag}\r\nTo: " + terminated->header("To") +
        "\r\nCall-ID: {call-id}\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");

    // 42's missed calls, within a minute of the CANCEL.
    test_support::http_answer const in = test_support::http_ask(d.http_port,
        test_support::http_post("/pac_login.htm", "", "application/x-www-form-urlencoded",
            "login_account=42&login_password=pw-42-user"));
    std::string const cookie = in.cookie();
    ASSERT_NE(cookie, "-") << in.status;
    std::string const missed_from_41 = "formaction=\"pac_remote_call.htm?dest=41\"";
    std::string page;
    for (auto const until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        page = test_support::http_ask(d.http_port, test_support::http_get("/pac_missed.htm", cookie)).body;
        if (page.find(missed_from_41) != std::string::npos)
            break;
        poll(nullptr, 0, 500);
    }
    EXPECT_NE(page.find(missed_from_41), std::string::npos) << page << "\n" << d.output();
}
