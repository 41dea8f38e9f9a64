// Money and emergencies on outside calls, end to end with Kamailio as the
// provider (its registrar and proxy, which asks every call for the trunk's
// Digest): scripted phones of the exchange (extension 41, which has a
// prepaid credit, and 42) on 127.0.0.2 and .3, and scripted phones of the
// outside world registered at the provider.
//
// - A charged call ends when its credit does, also when the caller
//   transferred it to 42, parked it, or the provider repeated its 200.
// - An emergency number goes out although the plan blocks it, the trunk has
//   no rate for it and the caller no credit.
// - A stop (SIGTERM) during a trunk call sends its BYE to the provider and
//   leaves its record.
#include <dirent.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::daemon_process;
using test_support::kamailio;
using test_support::sip_peer;
using test_support::sip_text;

std::string const trunk_account = "4930123", account_password = "trunk-secret", outside = "0301234567";

// Domain localhost: 41, 43, 44 and 45 each with a credit of three periods,
// 42, the park orbit 700, the emergency number 112. The plan blocks every number starting
// with 1 and sends those starting with 0 to the trunk, whose only rate
// (one unit a second) is for those.
std::vector<test_support::table_row> rows(int provider_port, std::string const& credit)
{
    std::vector<test_support::table_row> r = {
        {"domains", 1,
            {{"name", "localhost"}, {"default_dialplan", "1"}, {"code_park", "*85"}, {"e911", "112"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}, {"credit", credit}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "extensions"}, {"id", "2"}}},
        {"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "orbits"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "41"}, {"display", "41"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "42"}, {"display", "42"}}},
        {"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "700"}, {"display", "700"}}},
        {"extensions", 1, {{"password", ""}}},
        {"extensions", 2, {{"password", ""}}},
        {"orbits", 1, {{"reminder", "false"}}},
        {"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}, {"credit", credit}}},
        {"users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "extensions"}, {"id", "4"}, {"credit", credit}}},
        {"users", 6, {{"alias", "6"}, {"domain", "1"}, {"type", "extensions"}, {"id", "5"}, {"credit", credit}}},
        {"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}},
        {"user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "44"}, {"display", "44"}}},
        {"user_alias", 6, {{"user", "6"}, {"domain", "1"}, {"name", "45"}, {"display", "45"}}},
        {"extensions", 3, {{"password", ""}}},
        {"extensions", 4, {{"password", ""}}},
        {"extensions", 5, {{"password", ""}}},
        {"trunks", 1,
            {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", trunk_account},
                {"reg_registrar", "127.0.0.1:" + std::to_string(provider_port)}, {"reg_pass", account_password},
                {"expires", "60"}, {"cur", "EUR"}}},
        {"rates", 1, {{"trunk", "1"}, {"name", "national"}, {"prefix", "0"}, {"price", "1"}, {"period", "1"}}},
        {"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}},
        {"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "-"}, {"pattern", "1*"}, {"replacement", ""}}},
        {"dial_plan_entry", 2,
            {{"id", "1"}, {"preference", "20"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}},
    };
    return r;
}

// A response to a request that keeps its Record-Route, so that the dialog
// runs through the provider as it would.
std::string respond(sip_text const& request, std::string const& status, std::string const& tag,
    std::string const& body = "", std::string const& user = "x")
{
    std::string t = "SIP/2.0 " + status + "\r\n";
    for (auto const& v : request.all("Via"))
        t += "Via: " + v + "\r\n";
    for (auto const& v : request.all("Record-Route"))
        t += "Record-Route: " + v + "\r\n";
    t += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (to.find(";tag=") == std::string::npos && !tag.empty())
        to += ";tag=" + tag;
    t += "To: " + to + "\r\nCall-ID: " + request.header("Call-ID") + "\r\nCSeq: " + request.header("CSeq") + "\r\n";
    t += "Contact: <sip:" + user + "@{host}>\r\n";
    if (!body.empty())
        t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: {content-length}\r\n\r\n" + body;
}

std::string amount_of(std::string const& aoc)
{
    size_t const a = aoc.find("<currency-amount>");
    if (a == std::string::npos)
        return "?";
    size_t const b = aoc.find('<', a + 17);
    return aoc.substr(a + 17, b - a - 17);
}

// One scripted phone: requests the test does not wait for (advice of charge,
// NOTIFY, BYE, OPTIONS) are answered with 200 as they come; each advice is
// kept with its time.
struct phone {
    sip_peer peer;
    std::string user;
    struct advice {
        clock_type::time_point at;
        std::string amount;
    };
    std::vector<advice> advices;

    std::optional<sip_text> wait(std::function<bool(sip_text const&)> const& want, std::chrono::milliseconds t)
    {
        auto got = peer.expect(
            [&](sip_text const& m) {
                if (want(m))
                    return true;
                if (!m.is_response() && m.method() != "ACK") {
                    if (m.method() == "INFO" && m.header("Content-Type").find("aoc") != std::string::npos)
                        advices.push_back({clock_type::now(), amount_of(m.body)});
                    peer.send(respond(m, "200 OK", "", "", user));
                }
                return false;
            },
            t);
        peer.skipped.clear();
        return got;
    }
    std::optional<sip_text> request(std::string const& method, std::chrono::milliseconds t = 15s)
    {
        return wait([&](sip_text const& m) { return !m.is_response() && m.method() == method; }, t);
    }
    std::optional<sip_text> response(std::string const& cseq, int at_least = 200, std::chrono::milliseconds t = 15s)
    {
        return wait([&](sip_text const& m) { return m.status() >= at_least && m.header("CSeq") == cseq; }, t);
    }
    // Answers requests for that long.
    void serve_for(std::chrono::milliseconds t)
    {
        wait([](sip_text const&) { return false; }, t);
    }
};

// An extension's side of a call it placed from the phone: its INVITE, the
// answer, and its requests in the dialog.
struct caller_dialog {
    explicit caller_dialog(phone& on, std::string const& extension = "41")
        : p(on)
        , user(extension)
    {
    }
    phone& p;
    std::string user, target, to, contact;
    int cseq = 1;

    std::string head(std::string const& method, std::string const& uri, int n)
    {
        return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n" +
            "From: <sip:" + user + "@localhost>;tag={tag}\r\nTo: " + to + "\r\nCall-ID: {call-id}\r\nCSeq: " +
            std::to_string(n) + " " + method + "\r\nContact: <sip:" + user + "@{host}>\r\n";
    }
    void invite(std::string const& number)
    {
        target = "sip:" + number + "@localhost";
        to = "<" + target + ">";
        p.peer.send(head("INVITE", target, 1) + "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
            test_sdp::pcmu_offer);
    }
    bool answered()
    {
        auto ok = p.response("1 INVITE");
        if (!ok || ok->status() != 200)
            return false;
        to = ok->header("To");
        std::string const c = ok->header("Contact");
        contact = c.substr(c.find('<') + 1, c.find('>') - c.find('<') - 1);
        p.peer.send(head("ACK", contact, 1) + "Content-Length: 0\r\n\r\n");
        return true;
    }
    // A request in the dialog with extra header lines and a body; the final
    // answer to it.
    std::optional<sip_text> ask(std::string const& method, std::string const& extra, std::string const& body = "")
    {
        int const n = ++cseq;
        std::string m = head(method, contact, n) + extra;
        if (!body.empty())
            m += "Content-Type: application/sdp\r\n";
        p.peer.send(m + "Content-Length: {content-length}\r\n\r\n" + body);
        auto r = p.response(std::to_string(n) + " " + method);
        if (r && method == "INVITE")
            p.peer.send(head("ACK", contact, n) + "Content-Length: 0\r\n\r\n");
        return r;
    }
};

class ChargingKamailio : public ::testing::Test {
protected:
    kamailio provider;
    daemon_process d;
    phone ext41, ext42;
    phone far; // the outside number at the provider

    void start(std::string const& credit, std::string const& far_number = outside)
    {
        REQUIRE_TOOL(kamailio::program);
        REQUIRE_TOOL(kamailio::control_program);
        ASSERT_TRUE(provider.start(trunk_account, account_password, true)) << "Kamailio does not start";
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["trunk_retry_interval"] = "1";
        o.rows = rows(provider.port, credit);
        ASSERT_TRUE(d.start(o)) << d.error;
        ASSERT_TRUE(provider.registered(trunk_account)) << provider.location_table() << d.output();

        far.user = far_number;
        ASSERT_TRUE(far.peer.open(sip_peer::udp, AF_INET, provider.port)) << far.peer.error;
        far.peer.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                      "From: <sip:" + far_number + "@127.0.0.1>;tag={tag}\r\nTo: <sip:" + far_number +
            "@127.0.0.1>\r\nCall-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + far_number +
            "@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(far.peer.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << far.peer.error;

        ext41.user = "41";
        ext41.peer.source = "127.0.0.2";
        ASSERT_TRUE(ext41.peer.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << ext41.peer.error;
        ext42.user = "42";
        ext42.peer.source = "127.0.0.3";
        ASSERT_TRUE(ext42.peer.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << ext42.peer.error;
        ext42.peer.send(test_support::register_request("42"));
        ASSERT_TRUE(ext42.peer.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << ext42.peer.error;
    }

    // The outside phone rings and answers (twice over, when asked: a 200
    // that the provider repeats); its INVITE.
    std::optional<sip_text> far_answers(bool twice)
    {
        auto invite = far.request("INVITE");
        if (!invite)
            return invite;
        std::string const sdp = std::string(test_sdp::answer_session) + "m=audio 41000 RTP/AVP 0\r\n";
        far.peer.send(respond(*invite, "180 Ringing", "far", "", far.user));
        far.peer.send(respond(*invite, "200 OK", "far", sdp, far.user));
        if (twice) {
            far.request("ACK", 5s);
            far.peer.send(respond(*invite, "200 OK", "far", sdp, far.user));
        }
        return invite;
    }
};

// Each way the caller can leave the call or the provider repeat itself: the
// call still ends when three periods of one second are used up, and every
// advice of charge comes a period after the one before.
TEST_F(ChargingKamailio, AChargedCallEndsWhenItsCreditDoes)
{
    enum class how { talks, transfers, parks, answered_twice };
    struct leave_case {
        char const* name;
        how way;
        char const* caller; // each with a credit of its own
    };
    leave_case const cases[] = {
        {"the caller talks on", how::talks, "41"},
        {"the caller transfers it to 42", how::transfers, "43"},
        {"the caller parks it", how::parks, "44"},
        {"the provider repeats its 200", how::answered_twice, "45"},
    };
    start("3");
    if (HasFatalFailure())
        return;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ext41.advices.clear();
        ext42.advices.clear();
        ext41.peer.new_call();
        caller_dialog call {ext41, c.caller};
        call.invite(outside);
        auto const invite = far_answers(c.way == how::answered_twice);
        ASSERT_TRUE(invite) << far.peer.error << "\n" << d.output();
        ASSERT_TRUE(call.answered()) << ext41.peer.error << "\n" << d.output();
        auto const answered_at = clock_type::now();

        if (c.way == how::transfers) {
            auto const accepted = call.ask("REFER", "Refer-To: <sip:42@localhost>\r\nReferred-By: <sip:" + call.user + "@localhost>\r\n");
            ASSERT_TRUE(accepted) << ext41.peer.error;
            EXPECT_EQ(accepted->status(), 202);
            auto const rung = ext42.request("INVITE");
            ASSERT_TRUE(rung) << ext42.peer.error << "\n" << d.output();
            std::string const sdp = std::string(test_sdp::answer_session) + "m=audio 42000 RTP/AVP 0\r\n";
            ext42.peer.send(respond(*rung, "200 OK", "x42", sdp, "42"));
        } else if (c.way == how::parks) {
            std::string const held = std::string(test_sdp::offer_session) +
                "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
            auto const hold = call.ask("INVITE", "", held);
            ASSERT_TRUE(hold && hold->status() == 200) << ext41.peer.error << "\n" << d.output();
            ext41.serve_for(300ms);
            auto const accepted =
                call.ask("REFER", "Refer-To: <sip:*85700@localhost>\r\nReferred-By: <sip:" + call.user + "@localhost>\r\n");
            ASSERT_TRUE(accepted) << ext41.peer.error;
        }

        // The provider's phone is hung up when the credit is gone; the
        // extensions' phones answer what comes meanwhile.
        std::atomic<bool> over {false};
        std::thread serve_extensions([&] {
            while (!over) {
                ext41.serve_for(50ms);
                ext42.serve_for(50ms);
            }
        });
        auto const bye = far.request("BYE", 15s);
        over = true;
        serve_extensions.join();
        ASSERT_TRUE(bye) << far.peer.error << "\n" << d.output();
        far.peer.send(respond(*bye, "200 OK", "", "", far.user));
        auto const lasted = clock_type::now() - answered_at;
        EXPECT_GE(lasted, 2500ms) << "three periods of a second";

        // The advice: one per period, to whoever was connected.
        if (c.way != how::parks) {
            std::vector<phone::advice> all = ext41.advices;
            all.insert(all.end(), ext42.advices.begin(), ext42.advices.end());
            std::vector<std::string> amounts;
            for (auto const& a : all)
                amounts.push_back(a.amount);
            if (c.way == how::talks || c.way == how::answered_twice) {
                EXPECT_EQ(amounts, (std::vector<std::string> {"1", "2", "3"}));
            }
            for (size_t i = 1; i < all.size(); i++)
                EXPECT_GE(all[i].at - all[i - 1].at, 500ms) << "advice " << i << " came early";
        }
        ext41.serve_for(300ms);
        ext42.serve_for(300ms);
    }
}

TEST_F(ChargingKamailio, AnEmergencyNumberGoesOutWithoutCreditOrRate)
{
    // No credit at all; the plan blocks 112 and the trunk has no rate for it.
    start("0", "112");
    if (HasFatalFailure())
        return;
    caller_dialog call {ext41};
    call.invite("112");
    auto const invite = far_answers(false);
    ASSERT_TRUE(invite) << far.peer.error << "\n" << d.output();
    ASSERT_TRUE(call.answered()) << ext41.peer.error << "\n" << d.output();
    // It is not cut off for the credit it does not have.
    EXPECT_FALSE(far.request("BYE", 1500ms)) << d.output();
    auto const bye = call.ask("BYE", "");
    ASSERT_TRUE(bye) << ext41.peer.error;
    ASSERT_TRUE(far.request("BYE", 10s)) << far.peer.error;
}

// The files of the trunk call records below the working directory that name
// the text.
int record_files_naming(daemon_process const& d, std::string const& text)
{
    int n = 0;
    if (DIR* dir = opendir((d.dir() + "/cdrt").c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string const name = e->d_name;
            if (name != "index.txt" && name[0] != '.' && d.read_file("cdrt/" + name).find(text) != std::string::npos)
                n++;
        }
        closedir(dir);
    }
    return n;
}

TEST_F(ChargingKamailio, AStopEndsATrunkCallWithByeAndItsRecord)
{
    start("100");
    if (HasFatalFailure())
        return;
    caller_dialog call {ext41};
    call.invite(outside);
    auto const invite = far_answers(false);
    ASSERT_TRUE(invite) << far.peer.error << "\n" << d.output();
    ASSERT_TRUE(call.answered()) << ext41.peer.error << "\n" << d.output();
    ext41.serve_for(300ms);

    std::thread stopper([&] { EXPECT_TRUE(d.stop_in_order()) << d.output(); });
    auto const bye = far.request("BYE", 15s);
    auto const own = ext41.request("BYE", 5s);
    stopper.join();
    ASSERT_TRUE(bye) << far.peer.error << "\n" << d.output();
    EXPECT_TRUE(own) << ext41.peer.error;
    EXPECT_GE(record_files_naming(d, outside), 1) << "the trunk leg's record";
}

} // namespace
