// Outside calls through the real daemon, with Kamailio as the provider (its
// registrar and proxy, where the exchange's trunk registers) and a first
// route that refuses with 503: scripted phones on 127.0.0.2 and up.
//
// - Extension 41 dials an outside number: the first route's 503 sends it
//   on to the provider, whose phone rings and answers.
// - A caller outside calls the trunk's number at the provider, which is the
//   calling card: the extension and its PIN, then the number, which goes
//   out to the provider.
// - Three wrong PINs from a phone of the exchange end the call and block
//   the phone's address; on a call from the provider they end the call and
//   leave the provider's address, shared by all outside callers, open.
// - A call through the provider ends with BYE on both sides when its time
//   is up: at the longest call the exchange allows, or when the caller's
//   prepaid credit no longer covers the next period of the trunk's rate.
// - PINs guessed through the provider, call after call (its callers share
//   its address, which is never black-listed): the account whose PIN they
//   guess is locked, a right PIN then refused too, and its owner mailed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/kamailio.h"
#include "tests/support/mail_parse.h"
#include "tests/support/prompt_heard.h"
#include "tests/support/sdp.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/sip_peer.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::kamailio;
using test_support::sip_peer;
using test_support::sip_text;

std::string const trunk_account = "4930123", trunk_password = "trunk-secret", outside = "0301234567";

// Domain localhost: extension 41 (PIN 4321), 42, the calling card 800,
// which takes the calls that come in on the provider's trunk. Numbers
// beginning with 0 go first to a gateway that refuses (failover on 5xx),
// then to the provider.
std::vector<test_support::table_row> rows(int provider_port, int refuser_port)
{
    return {
        {"domains", 1, {{"name", "localhost"}, {"default_dialplan", "1"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"extensions", 1, {{"password", ""}, {"mb_pin", "4321"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "callingcards"}, {"id", "1"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "800"}, {"display", "800"}}},
        {"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
        {"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
        {"extensions", 2, {{"password", ""}}},
        {"callingcards", 1, {{"intern", "f"}}},
        {"trunks", 1,
            {{"name", "refuser"}, {"domain", "1"}, {"type", "gateway"},
                {"outbound_proxy", "127.0.0.1:" + std::to_string(refuser_port)}, {"failover", "only_5xx"}}},
        {"trunks", 2,
            {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", trunk_account},
                {"reg_registrar", "127.0.0.1:" + std::to_string(provider_port)}, {"reg_pass", trunk_password},
                {"expires", "60"}, {"dial_extension", "800"}}},
        {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
        {"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}},
        {"dial_plan_entry", 2,
            {{"id", "1"}, {"preference", "20"}, {"trunk", "2"}, {"pattern", "0*"}, {"replacement", "0*"}}},
    };
}

// A request of the caller inside the call its INVITE made, through the
// proxies that recorded their route.
std::string extcall_in_dialog(sip_text const& ok, std::string const& method, int cseq, std::string const& type = "",
    std::string const& body = "")
{
    std::string const contact = ok.header("Contact");
    std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    auto const recorded = ok.all("Record-Route");
    std::string route;
    for (auto r = recorded.rbegin(); r != recorded.rend(); ++r)
        route += "Route: " + *r + "\r\n";
    std::string m = method + " " + uri + " SIP/2.0\r\n" + route +
        "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: " + ok.header("From") + "\r\nTo: " + ok.header("To") + "\r\nCall-ID: {call-id}\r\n"
        "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    if (!type.empty())
        m += "Content-Type: " + type + "\r\n";
    return m + "Content-Length: {content-length}\r\n\r\n" + body;
}

// The first route: a gateway on a UDP port of its own that refuses every
// INVITE with 503 and answers anything else with 200.
struct refusing_gateway {
    int fd = -1;
    int port = 0;
    bool open()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return true;
    }
    ~refusing_gateway()
    {
        if (fd >= 0)
            close(fd);
    }
    // The Request-URI line of the INVITE it refused; empty at the deadline.
    std::string refuse(std::chrono::milliseconds timeout)
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return "";
            char buffer[65536];
            sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t const n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            auto const m = test_support::parse_sip_text(std::string(buffer, size_t(n)));
            if (!m || m->is_response() || m->method() == "ACK")
                continue;
            bool const invite = m->method() == "INVITE";
            std::string reply = test_support::answer(*m, invite ? "503 Service Unavailable" : "200 OK", "gw", "", "gw");
            reply.replace(reply.find("{host}"), 6, "127.0.0.1:" + std::to_string(port));
            reply.replace(reply.find("{content-length}"), 16, "0");
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            if (invite)
                return m->raw.substr(0, m->raw.find("\r\n"));
        }
    }
};

// The outside phone's answer, keeping the provider in the dialog's route.
std::string far_answer(sip_text const& request, std::string const& status, std::string const& body = "")
{
    std::string a = test_support::answer(request, status, "far", body, outside);
    std::string rr;
    for (auto const& r : request.all("Record-Route"))
        rr += "Record-Route: " + r + "\r\n";
    size_t const from = a.find("From: ");
    return a.insert(from, rr);
}

std::string const far_sdp = std::string(test_sdp::answer_session) + "m=audio 41000 RTP/AVP 0\r\n";

// The caller's call answered by the exchange, and acknowledged.
std::optional<sip_text> extcall_answered(sip_peer& caller, std::string const& invite)
{
    caller.new_call();
    caller.send(invite);
    std::string const id = caller.call_id();
    auto ok = caller.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; },
        15000ms);
    if (ok && ok->status() == 200)
        caller.send(extcall_in_dialog(*ok, "ACK", 1));
    return ok;
}

// Keys as INFO, each acknowledged; the next CSeq.
int keys(sip_peer& caller, sip_text const& ok, std::string const& k, int cseq)
{
    for (char c : k) {
        caller.send(extcall_in_dialog(ok, "INFO", cseq, "application/dtmf-relay",
            std::string("Signal=") + c + "\r\nDuration=160\r\n"));
        EXPECT_TRUE(caller.expect("SIP/2.0 200", {{"CSeq", std::to_string(cseq) + " INFO"}})) << caller.error;
        cseq++;
    }
    return cseq;
}

// A call of an outside number to the trunk's number at the provider on
// the port (to another of the provider's numbers when `to` names one).
std::string provider_invite(int provider_port, std::string const& from, std::string const& to = trunk_account)
{
    return "INVITE sip:" + to + "@127.0.0.1:" + std::to_string(provider_port) +
        " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
        "From: <sip:" + from + "@127.0.0.1>;tag={tag}\r\nTo: <sip:" + to + "@127.0.0.1>\r\n"
        "Call-ID: {call-id}\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@{host}>\r\n"
        "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" + test_sdp::pcmu_offer;
}

// The outside number's phone, registered at the provider on the port.
bool outside_phone_registered(sip_peer& phone, int provider_port)
{
    if (!phone.open(sip_peer::udp, AF_INET, provider_port))
        return false;
    phone.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:" + outside + "@127.0.0.1>;tag={tag}\r\nTo: <sip:" + outside +
        "@127.0.0.1>\r\nCall-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + outside +
        "@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    return bool(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
}

// The provider, the exchange whose trunk registers there, and the outside
// number's phone, shared by the tests of a suite.
class ThroughTheProvider : public ::testing::Test {
protected:
    static inline kamailio* provider = nullptr;
    static inline daemon_process* d = nullptr;
    static inline sip_peer* far = nullptr; // the outside number at the provider
    static inline bool ready = false;

    static bool start_provider()
    {
        if (!test_support::missing_tool(kamailio::program).empty() || !test_support::missing_tool(kamailio::control_program).empty())
            return false;
        provider = new kamailio;
        return provider->start(trunk_account, trunk_password);
    }
    static void start_exchange(daemon_process::options const& o)
    {
        d = new daemon_process;
        if (!d->start(o) || !provider->registered(trunk_account))
            return;
        far = new sip_peer;
        ready = outside_phone_registered(*far, provider->port);
    }
    static void stop_all()
    {
        delete far;
        delete d;
        delete provider;
        far = nullptr, d = nullptr, provider = nullptr;
        ready = false;
    }

    void SetUp() override
    {
        REQUIRE_TOOL(kamailio::program);
        REQUIRE_TOOL(kamailio::control_program);
        ASSERT_TRUE(ready) << (d ? d->error + "\n" + d->output() : std::string("no daemon"))
                           << (provider ? provider->location_table() : std::string());
    }
};

class OutsideCallsThroughTheProvider : public ThroughTheProvider {
protected:
    static inline refusing_gateway* refuser = nullptr; // the first route

    static void SetUpTestSuite()
    {
        if (!start_provider())
            return;
        refuser = new refusing_gateway;
        if (!refuser->open())
            return;
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["trunk_retry_interval"] = "1";
        o.settings["blacklist_attempts"] = "3";
        // The wrong PINs of these tests, all for 41, would lock its PINs
        // for the next ones: that lock is PinGuessingThroughTheProvider's.
        o.settings["pin_attempts"] = "100";
        o.rows = rows(provider->port, refuser->port);
        start_exchange(o);
    }
    static void TearDownTestSuite()
    {
        stop_all();
        delete refuser;
        refuser = nullptr;
    }

    // The first route refuses the call's INVITE with 503; its Request-URI.
    static std::string refused() { return refuser->refuse(15000ms); }
    // The provider's phone rings and answers; its INVITE.
    static std::optional<sip_text> far_answers()
    {
        auto invite = far->expect([](sip_text const& m) { return !m.is_response() && m.method() == "INVITE"; }, 15000ms);
        if (!invite)
            return invite;
        far->send(far_answer(*invite, "180 Ringing"));
        far->send(far_answer(*invite, "200 OK", far_sdp));
        return invite;
    }
    // A call of an outside number to the trunk's number at the provider.
    static std::string through_provider(std::string const& from) { return provider_invite(provider->port, from); }
    static void far_hangs_up(sip_text const& invite)
    {
        std::string const contact = invite.header("Contact");
        std::string const uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        std::string to = invite.header("To") + ";tag=far";
        std::string route;
        for (auto const& r : invite.all("Record-Route"))
            route += "Route: " + r + "\r\n";
        far->send("BYE " + uri + " SIP/2.0\r\n" + route + "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                  "From: " + to + "\r\nTo: " + invite.header("From") + "\r\nCall-ID: " + invite.header("Call-ID") +
            "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
    }
};

// Extension 41 dials the outside number: the first route refuses with 503,
// the call goes on to the provider, which asks for the trunk's Digest and
// rings its phone; the answer reaches 41.
TEST_F(OutsideCallsThroughTheProvider, RefusedFirstRouteGoesOnToTheProvider)
{
    sip_peer ext41;
    ext41.source = "127.0.0.2";
    ASSERT_TRUE(ext41.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << ext41.error;
    ext41.send(test_support::pcmu_invite("41", outside));
    std::string const line = refused();
    EXPECT_NE(line.find(outside), std::string::npos) << line << "\n" << d->output();
    auto const invite = far_answers();
    ASSERT_TRUE(invite) << far->error << "\n" << d->output();
    std::string const id = ext41.call_id();
    auto ok = ext41.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; }, 15000ms);
    ASSERT_TRUE(ok) << ext41.error << "\n" << d->output();
    EXPECT_EQ(ok->status(), 200);
    ext41.send(extcall_in_dialog(*ok, "ACK", 1));
    far_hangs_up(*invite);
    EXPECT_TRUE(ext41.expect([](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; }, 15000ms))
        << ext41.error << "\n" << d->output();
}

// A caller outside calls the trunk's number at the provider, which hands
// the call to the exchange: the calling card answers, the caller types the
// extension and its PIN, then the number, which goes out to the provider.
TEST_F(OutsideCallsThroughTheProvider, CallingCardFromOutsideWithExtensionAndPinThenANumber)
{
    sip_peer caller;
    caller.source = "127.0.0.3";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, provider->port)) << caller.error;
    auto ok = extcall_answered(caller, through_provider("+49401111"));
    ASSERT_TRUE(ok && ok->status() == 200) << caller.error << "\n" << d->output();
    int cseq = keys(caller, *ok, "41", 2);
    cseq = keys(caller, *ok, "4321", cseq);
    keys(caller, *ok, outside + "#", cseq);
    std::string const line = refused();
    EXPECT_NE(line.find(outside), std::string::npos) << line << "\n" << d->output();
    auto const far_invite = far_answers();
    ASSERT_TRUE(far_invite) << far->error << "\n" << d->output();
    far_hangs_up(*far_invite);
}

// Three wrong PINs for extension 41, typed on a call of 42's phone to the
// card: the exchange ends the call, and the phone's address is blocked (it
// gets no answer any more, while another address does).
TEST_F(OutsideCallsThroughTheProvider, ThreeWrongPinsEndTheCallAndBlockTheSource)
{
    sip_peer caller;
    caller.source = "127.0.0.4";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << caller.error;
    auto ok = extcall_answered(caller, test_support::pcmu_invite("42", "800"));
    ASSERT_TRUE(ok && ok->status() == 200) << caller.error << "\n" << d->output();
    int cseq = keys(caller, *ok, "41", 2);
    cseq = keys(caller, *ok, "1111", cseq);
    cseq = keys(caller, *ok, "2222", cseq);
    keys(caller, *ok, "3333", cseq);
    auto bye = caller.expect([](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; }, 15000ms);
    ASSERT_TRUE(bye) << caller.error << "\n" << d->output();

    auto options = [](sip_peer& p) {
        p.new_call();
        p.send("OPTIONS sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
               "Max-Forwards: 70\r\nFrom: <sip:probe@localhost>;tag={tag}\r\nTo: <sip:localhost>\r\n"
               "Call-ID: {call-id}\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    };
    sip_peer other;
    other.source = "127.0.0.5";
    ASSERT_TRUE(other.open(sip_peer::udp, AF_INET, d->sip_udp_port)) << other.error;
    options(other);
    ASSERT_TRUE(other.expect("SIP/2.0", {{"CSeq", "1 OPTIONS"}})) << other.error;
    options(caller);
    EXPECT_FALSE(caller.expect("SIP/2.0", {{"CSeq", "1 OPTIONS"}}, 1500ms)) << "the blocked address was answered";
}

// Three wrong PINs on a call that came in on the trunk end that call too;
// the provider's address, which every outside caller shares, stays open.
TEST_F(OutsideCallsThroughTheProvider, WrongPinsFromOutsideEndTheCallButNotTheTrunk)
{
    sip_peer caller;
    caller.source = "127.0.0.6";
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, provider->port)) << caller.error;
    auto ok = extcall_answered(caller, through_provider("+49403333"));
    ASSERT_TRUE(ok && ok->status() == 200) << caller.error << "\n" << d->output();
    int cseq = keys(caller, *ok, "41", 2);
    for (char const* wrong : {"1111", "2222", "3333"})
        cseq = keys(caller, *ok, wrong, cseq);
    auto bye = caller.expect([](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; }, 15000ms);
    ASSERT_TRUE(bye) << caller.error << "\n" << d->output();

    ok = extcall_answered(caller, through_provider("+49403333"));
    ASSERT_TRUE(ok) << caller.error << "\n" << d->output();
    EXPECT_EQ(ok->status(), 200) << "the next call through the provider";
}

// The limits on a call's time, on a daemon of their own: calls last at most
// 3 s, and every call through the provider is charged 0.01 a second.
// 41's credit lasts for hours, 42's and 43's for one second; 43 pays for a
// call from outside through the calling card 800.
class OutsideCallTimeLimits : public ThroughTheProvider {
protected:
    static inline test_support::tcp_listener* records = nullptr;

    static void SetUpTestSuite()
    {
        if (!start_provider())
            return;
        records = new test_support::tcp_listener(false);
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["trunk_retry_interval"] = "1";
        o.settings["max_call_duration"] = "3";
        o.settings["cdr_format"] = "$(primary_call_id)|$e|$x|$d";
        o.rows = {
            {"domains", 1,
                {{"name", "localhost"}, {"default_dialplan", "1"},
                    {"cdr_adr", "cdr:127.0.0.1:" + std::to_string(records->port)}}},
            {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
            {"trunks", 1,
                {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", trunk_account},
                    {"reg_registrar", "127.0.0.1:" + std::to_string(provider->port)}, {"reg_pass", trunk_password},
                    {"expires", "60"}, {"dial_extension", "800"}}},
            {"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "callingcards"}, {"id", "1"}}},
            {"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "800"}, {"display", "800"}}},
            {"callingcards", 1, {{"intern", "f"}}},
            {"rates", 1, {{"trunk", "1"}, {"prefix", "0"}, {"price", "0.01"}, {"period", "1"}}},
            {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
            {"dial_plan_entry", 1,
                {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}},
        };
        char const* const credit[] = {"100", "0.01", "0.01"};
        for (int i = 0; i < 3; i++) {
            std::string const id = std::to_string(i + 1), n = std::to_string(41 + i);
            std::string const row = std::to_string(i < 2 ? i + 1 : 4);
            o.rows.push_back({"users", std::stoi(row),
                {{"alias", row}, {"domain", "1"}, {"type", "extensions"}, {"id", id}, {"credit", credit[i]}}});
            o.rows.push_back({"user_alias", std::stoi(row), {{"user", row}, {"domain", "1"}, {"name", n}, {"display", n}}});
            o.rows.push_back({"extensions", i + 1, {{"password", ""}, {"mb_pin", "4242"}}});
        }
        start_exchange(o);
    }
    static void TearDownTestSuite()
    {
        stop_all();
        delete records;
        records = nullptr;
    }
};

TEST_F(OutsideCallTimeLimits, TheCallEndsWithByeOnBothSides)
{
    struct row {
        char const* caller; // the extension that pays
        bool by_card; // from outside, through the card
        char const* source;
        char const* reason; // in the caller's BYE; empty: none asked for
        int shortest, longest; // talk time in the call records, seconds
    } const rows[] = {
        {"41", false, "127.0.0.2", "Maximum Call Duration", 2, 4},
        {"42", false, "127.0.0.3", "", 1, 2},
        {"43", true, "127.0.0.4", "", 1, 3},
    };
    size_t lines_before = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.caller) + (r.by_card ? " by card" : ""));
        sip_peer phone;
        phone.source = r.source;
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, r.by_card ? provider->port : d->sip_udp_port)) << phone.error;
        if (r.by_card) {
            auto ok = extcall_answered(phone, provider_invite(provider->port, "+49405555"));
            ASSERT_TRUE(ok && ok->status() == 200) << phone.error << "\n" << d->output();
            int const cseq = keys(phone, *ok, std::string(r.caller) + "4242", 2);
            keys(phone, *ok, outside + "#", cseq);
        } else {
            phone.send(test_support::pcmu_invite(r.caller, outside));
        }
        auto invite = far->expect([](sip_text const& m) { return !m.is_response() && m.method() == "INVITE"; }, 15000ms);
        ASSERT_TRUE(invite) << far->error << "\n" << d->output();
        far->send(far_answer(*invite, "200 OK", far_sdp));
        std::string const id = phone.call_id();
        if (!r.by_card) {
            auto ok = phone.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; }, 15000ms);
            ASSERT_TRUE(ok && ok->status() == 200) << phone.error << "\n" << d->output();
            phone.send(extcall_in_dialog(*ok, "ACK", 1));
        }

        // Nobody hangs up: the exchange ends both sides of the call.
        auto const is_bye = [](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; };
        auto bye = phone.expect(is_bye, 10000ms);
        ASSERT_TRUE(bye) << "the caller stays in the call\n" << d->output();
        phone.send(test_support::answer(*bye, "200 OK", "x", "", r.caller));
        if (*r.reason) {
            EXPECT_NE(bye->header("Reason").find(r.reason), std::string::npos) << bye->raw;
        }
        auto far_bye = far->expect(is_bye, 10000ms);
        ASSERT_TRUE(far_bye) << "the outside party stays in the call\n" << d->output();
        EXPECT_EQ(far_bye->header("Call-ID"), invite->header("Call-ID"));
        far->send(test_support::answer(*far_bye, "200 OK", "far", "", outside));

        // The records of both legs: the caller's and the trunk's, each with
        // the time talked until the limit.
        auto const lines = records->wait_for(lines_before + 2, 15000ms);
        ASSERT_GE(lines.size(), lines_before + 2) << d->output();
        for (size_t i = lines_before; i < lines.size(); i++) {
            std::string const& line = lines[i];
            EXPECT_EQ(line.rfind(id + "|", 0), 0u) << line;
            int const talked = std::atoi(line.substr(line.rfind('|') + 1).c_str());
            EXPECT_GE(talked, r.shortest) << line;
            EXPECT_LE(talked, r.longest) << line;
        }
        EXPECT_NE((lines[lines_before] + lines[lines_before + 1]).find("|provider|"), std::string::npos);
        lines_before = lines.size();
    }
}

// PINs guessed by callers through the provider, where they all share its
// address: the cell-phone PIN (a call from the owner's cell number to the
// auto attendant), the calling card's PIN of an extension, and the mailbox
// PIN, each behind a number of its own at the provider. The account is
// locked after four wrong PINs in ten minutes, for ten minutes.
class PinGuessingThroughTheProvider : public ThroughTheProvider {
protected:
    static inline test_support::smtp_sink* sink = nullptr;
    static inline std::vector<std::string> const guessed_numbers = {"4930124", "4930125", "4930126", "4930127"};

    static void SetUpTestSuite()
    {
        if (!start_provider())
            return;
        sink = new test_support::smtp_sink;
        if (!sink->start_in_temp_dir())
            return;
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["trunk_retry_interval"] = "1";
        o.settings["pin_attempts"] = "4";
        o.settings["pin_window"] = "600";
        o.settings["pin_expires"] = "600";
        o.settings["email_global"] = "true";
        sink->point_at_me(o.settings);
        // 41: the calling card's PIN; 42: a cell phone; 43 and 44: mailboxes;
        // 44 administers the domain.
        o.rows = test_support::numbered_extensions({
            {{"password", ""}, {"mb_pin", "4321"}, {"email_address", "u41@example.com"}},
            {{"password", ""}, {"mb_pin", "5678"}, {"email_address", "u42@example.com"},
                {"cell_dis", "+49401112222"}},
            {{"password", ""}, {"mb_pin", "2468"}, {"email_address", "u43@example.com"}},
            {{"password", ""}, {"mb_pin", "1357"}, {"admin", "true"}, {"email_address", "admin44@example.com"}},
        });
        o.rows[0].columns.push_back({"email_cdr", "office@example.com"});
        o.rows[0].columns.push_back({"default_dialplan", "1"});
        o.rows.push_back({"users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "callingcards"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "800"}, {"display", "800"}}});
        o.rows.push_back({"callingcards", 1, {{"intern", "f"}}});
        o.rows.push_back({"users", 6, {{"alias", "6"}, {"domain", "1"}, {"type", "attendants"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 6, {{"user", "6"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
        o.rows.push_back({"attendants", 1, {{"display", "Main"}}});
        char const* const targets[] = {"800", "500", "43", "44"};
        for (int i = 0; i < 4; i++)
            o.rows.push_back({"trunks", i + 1,
                {{"name", "provider" + std::to_string(i + 1)}, {"domain", "1"}, {"type", "register"},
                    {"reg_account", guessed_numbers[size_t(i)]},
                    {"reg_registrar", "127.0.0.1:" + std::to_string(provider->port)}, {"reg_pass", "any"},
                    {"expires", "60"}, {"dial_extension", targets[i]}}});
        o.rows.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
        o.rows.push_back({"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}});
        d = new daemon_process;
        if (!d->prepare())
            return;
        // The mailbox's prompts: without them its greeting would end at
        // once and a message be recorded.
        for (char const* folder : {"audio_en", "audio_moh"})
            std::filesystem::copy(test_support::prompts_dir() + "/" + folder, d->dir() + "/" + folder,
                std::filesystem::copy_options::recursive);
        if (!d->start(o))
            return;
        for (auto const& number : guessed_numbers)
            if (!provider->registered(number))
                return;
        ready = true;
    }
    static void TearDownTestSuite()
    {
        stop_all();
        delete sink;
        sink = nullptr;
    }

    // A call through the provider that the exchange answers; keys sent
    // into it by `type`, and the exchange's BYE awaited by `ended`.
    struct guess_call {
        sip_peer caller;
        std::optional<sip_text> ok;
        int cseq = 2;
        void type(std::string const& k) { cseq = keys(caller, *ok, k, cseq); }
        bool ended(std::chrono::milliseconds wait)
        {
            return bool(caller.expect([](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; }, wait));
        }
    };
};

// One table: each PIN, guessed wrong three times on a first call (which
// the exchange ends) and once on a second, is locked from then on: the
// second call ends at the fourth wrong PIN, a third call that types the
// right PIN is ended too; the owner, the domain's administrator and its
// notice address each hear of it by mail, once.
TEST_F(PinGuessingThroughTheProvider, WrongPinsLockTheAccountWhateverTheCall)
{
    struct guess_case {
        char const* what;
        char const* number;  // the provider's number of the service
        char const* from;    // the caller's number
        char const* before;  // keys before the PIN
        char const* pin;     // the right PIN
        char const* end;     // the key that ends a PIN, if one does
        char const* owner;   // the owner's address
        char const* account; // the locked account, as the mail names it
    } const cases[] = {
        {"the cell phone's PIN", "4930125", "+49401112222", "", "5678", "#", "u42@example.com", "42@localhost"},
        {"the calling card's PIN", "4930124", "+49402223333", "41", "4321", "", "u41@example.com", "41@localhost"},
        {"the mailbox PIN", "4930126", "+49403334444", "*", "2468", "", "u43@example.com", "43@localhost"},
    };
    for (guess_case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto call = [&] {
            auto g = std::make_unique<guess_call>();
            g->caller.source = "127.0.0.9";
            EXPECT_TRUE(g->caller.open(sip_peer::udp, AF_INET, provider->port)) << g->caller.error;
            g->ok = extcall_answered(g->caller, provider_invite(provider->port, c.from, c.number));
            EXPECT_TRUE(g->ok && g->ok->status() == 200) << g->caller.error << "\n" << d->output();
            if (g->ok && g->ok->status() == 200)
                g->type(c.before);
            return g;
        };
        std::string const pin = c.pin;
        // Wrong PINs of the PIN's length.
        auto wrong = [&](int i) { return std::string(pin.size(), char('0' + i)) + c.end; };

        auto first = call();
        ASSERT_TRUE(first->ok && first->ok->status() == 200);
        for (int i = 1; i <= 3; i++)
            first->type(wrong(i));
        EXPECT_TRUE(first->ended(15000ms)) << "three wrong PINs end the call\n" << d->output();

        auto second = call();
        ASSERT_TRUE(second->ok && second->ok->status() == 200);
        second->type(wrong(4));
        EXPECT_TRUE(second->ended(15000ms)) << "the fourth wrong PIN locks the account\n" << d->output();

        auto third = call();
        ASSERT_TRUE(third->ok && third->ok->status() == 200);
        third->type(pin + c.end);
        EXPECT_TRUE(third->ended(15000ms)) << "the right PIN during the lock\n" << d->output();

        // The mails of this lock to an address, by their decoded subject.
        std::string const subject = std::string("PIN of ") + c.account + " locked";
        auto lock_mails = [&](std::string const& to) {
            int n = 0;
            for (auto const& m : sink->messages())
                if (m.find("To: <" + to + ">") != std::string::npos && test_support::parse_mail(m).subject == subject)
                    n++;
            return n;
        };
        for (char const* to : {c.owner, "admin44@example.com", "office@example.com"}) {
            EXPECT_TRUE(test_support::eventually([&] { return lock_mails(to) > 0; }, 20000ms)) << to;
            EXPECT_EQ(lock_mails(to), 1) << to << ": one mail per lock";
        }
    }
}

// The owner's own phone is never locked out of its own mailbox: while the
// PINs of 44 are locked by wrong ones through the provider, 44's phone
// still enters with the PIN, also after its own wrong PINs, from an
// address the black list does not spare.
TEST_F(PinGuessingThroughTheProvider, TheOwnersPhoneEntersItsLockedMailbox)
{
    // Three wrong PINs on a first call, the fourth on a second: locked.
    for (char const* keys : {"*111122223333", "*4444"}) {
        guess_call g;
        g.caller.source = "127.0.0.10";
        ASSERT_TRUE(g.caller.open(sip_peer::udp, AF_INET, provider->port)) << g.caller.error;
        g.ok = extcall_answered(g.caller, provider_invite(provider->port, "+49405556666", "4930127"));
        ASSERT_TRUE(g.ok && g.ok->status() == 200) << g.caller.error << "\n" << d->output();
        g.type(keys);
        EXPECT_TRUE(g.ended(15000ms)) << keys << "\n" << d->output();
    }
    test_support::scripted_phone own;
    ASSERT_TRUE(own.open("44", 0, d->sip_udp_port)) << own.sip.error;
    ASSERT_TRUE(own.register_afresh()) << own.sip.error << "\n" << d->output();
    // Its owner's typos, six wrong PINs on two calls, each ended after the
    // third: they neither lock its PINs nor cut its phone off the exchange.
    for (int n = 0; n < 2; n++) {
        ASSERT_TRUE(own.call("44")) << own.sip.error << "\n" << d->output();
        EXPECT_TRUE(own.press("999988887777")) << own.sip.error;
        auto bye = own.sip.expect([](sip_text const& m) { return !m.is_response() && m.method() == "BYE"; }, 15000ms);
        ASSERT_TRUE(bye) << "three wrong PINs end the call\n" << d->output();
        own.sip.send(test_support::answer(*bye, "200 OK", "own", "", "44"));
    }
    ASSERT_TRUE(own.register_afresh()) << "the phone is cut off: " << own.sip.error << "\n" << d->output();
    ASSERT_TRUE(own.call("44")) << own.sip.error << "\n" << d->output();
    test_support::prompt_heard menu("mb_main_menu.wav");
    ASSERT_FALSE(menu.pattern.empty());
    own.press("1357");
    bool const heard = test_support::talk({&own}, 15000ms, [&] { return menu.in(own.heard); });
    EXPECT_TRUE(heard) << d->output();
    own.hang_up();
}

} // namespace
