// A queue through the real daemon, its agents and callers scripted phones on
// loopback addresses of their own: the caller is answered and waits, each
// stage rings the next agent of the list, the first answer connects and a
// second is refused, the next caller is offered only once the first is
// connected, an agent that lets it ring is logged out, and the application
// server hears of the calls. The queue's waits are shortened in its row.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/call_audio.h"
#include "tests/support/daemon.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::string const pcmu_answer = std::string(test_sdp::answer_session) +
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

bool registered(sip_peer& phone, daemon_process const& d, std::string const& name)
{
    if (!phone.open(sip_peer::udp, AF_INET, d.sip_udp_port))
        return false;
    phone.send(test_support::register_request(name));
    return bool(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
}

// The caller's call answered by the queue, and acknowledged: its 200.
std::optional<sip_text> answered(sip_peer& caller)
{
    std::string const id = caller.call_id();
    auto ok = caller.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; }, 5000ms);
    if (!ok || ok->status() != 200)
        return std::nullopt;
    std::string contact = ok->header("Contact");
    contact = contact.substr(contact.find('<') + 1);
    contact = contact.substr(0, contact.find('>'));
    caller.send("ACK " + contact + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                "From: " + ok->header("From") + "\r\nTo: " + ok->header("To") + "\r\nCall-ID: {call-id}\r\n"
                "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    return ok;
}

// The next INVITE at the agent's phone for the caller (its From).
std::optional<sip_text> rings(sip_peer& phone, std::string const& caller, std::chrono::milliseconds wait = 5000ms)
{
    return phone.expect([&](sip_text const& m) {
        return m.method() == "INVITE" && m.header("From").find("sip:" + caller + "@") != std::string::npos;
    }, wait);
}

std::string element(std::string const& text, std::string const& name)
{
    size_t const a = text.find("<" + name + ">");
    if (a == std::string::npos)
        return "-";
    size_t const from = a + name.size() + 2;
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

TEST(QueueThroughTheDaemon, AgentsRingAnswerAndTimeOut)
{
    test_support::tcp_listener sink(true);
    ASSERT_NE(sink.port, 0);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["blacklist_attempts"] = "1000";
    std::vector<std::vector<std::pair<std::string, std::string>>> columns(5, {{"password", ""}, {"mb_enable", "false"}});
    // 43 watches the queue on its wall board.
    columns[2].insert(columns[2].end(), {{"web_pass", "pw-43-user"}, {"showacd", "500"}});
    o.rows = test_support::numbered_extensions(columns);
    o.rows.push_back({"users", 9, {{"alias", "9"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
    o.rows.push_back({"user_alias", 9, {{"user", "9"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
    // 41 and 42 are logged in, 43 is an agent of the list that is not; a
    // stage a second, the agents ring three seconds.
    o.rows.push_back({"acds", 1,
        {{"agents", "41 42"}, {"all_agents", "41 42 43"}, {"algorithm", "list"}, {"speed_limit", "1"},
            {"delay", "1"}, {"timeout", "3"}, {"jump", "*"}, {"recover_time", "1"},
            {"soap_welcome", "http://127.0.0.1:" + std::to_string(sink.port) + "/acd"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p41, p42, p43;
    ASSERT_TRUE(registered(p41, d, "41")) << p41.error;
    ASSERT_TRUE(registered(p42, d, "42")) << p42.error;
    ASSERT_TRUE(registered(p43, d, "43")) << p43.error;

    std::string const board = test_support::http_session(d.http_port, "43", "pw-43-user", "user");
    ASSERT_NE(board, "-");
    ASSERT_EQ(test_support::http_ask(d.http_port, test_support::http_post_form("/usr_index.htm", board, {{"sq", "500"}}))
                  .status.substr(0, 12),
        "HTTP/1.1 200");

    sip_peer a, b;
    a.source = "127.0.0.2";
    b.source = "127.0.0.3";
    ASSERT_TRUE(a.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << a.error;
    ASSERT_TRUE(b.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << b.error;

    // The first caller is answered and offered to the first agent of the list.
    a.send(test_support::pcmu_invite("44", "500"));
    ASSERT_TRUE(answered(a)) << a.error << "\n" << d.output();
    auto a41 = rings(p41, "44");
    ASSERT_TRUE(a41) << p41.error << "\n" << d.output();
    p41.send(answer(*a41, "180 Ringing", "t41"));
    // The second caller waits: while the first is offered nobody rings for it.
    b.send(test_support::pcmu_invite("45", "500"));
    ASSERT_TRUE(answered(b)) << b.error;
    // The next stage rings the next agent for the first caller.
    auto a42 = rings(p42, "44");
    ASSERT_TRUE(a42) << p42.error << "\n" << d.output();
    EXPECT_TRUE(p41.silent_for(300ms)) << "41 rang again";
    // The wall board lists the live queue: the first caller rung, the
    // second waiting, in the order they came.
    std::string const calls =
        test_support::http_ask(d.http_port, test_support::http_get("/ajax.htm?action=acd_calls&c=talking&r=ringing&w=waiting", board))
            .body;
    size_t const first_row = calls.find("44");
    size_t const second_row = calls.find("45");
    ASSERT_NE(first_row, std::string::npos) << calls;
    ASSERT_NE(second_row, std::string::npos) << calls;
    EXPECT_LT(first_row, second_row) << calls;
    EXPECT_NE(calls.find("ringing", first_row), std::string::npos) << calls;
    EXPECT_NE(calls.find("waiting", second_row), std::string::npos) << calls;
    EXPECT_EQ(calls.find("waiting"), calls.rfind("waiting")) << calls;
    // Both answer: the first answer connects, the second is ended.
    p42.send(answer(*a42, "200 OK", "t42", pcmu_answer, "42"));
    p41.send(answer(*a41, "200 OK", "t41", pcmu_answer, "41"));
    ASSERT_TRUE(p42.expect("ACK ")) << p42.error << "\n" << d.output();
    auto bye = p41.expect([](sip_text const& m) { return m.method() == "BYE"; }, 5000ms);
    ASSERT_TRUE(bye) << p41.error << "\n" << d.output();
    p41.send(answer(*bye, "200 OK", "t41"));
    // Then the second caller is offered, to the agent left free: 41.
    auto b41 = rings(p41, "45", 8000ms);
    ASSERT_TRUE(b41) << p41.error << "\n" << d.output();
    p41.send(answer(*b41, "180 Ringing", "u41"));
    // 41 lets it ring past the time-out: it is logged out of the queue.
    std::string row;
    for (auto const until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        row = d.read_file("acds/1.xml");
        if (row.find("<agents>42</agents>") != std::string::npos)
            break;
        p41.silent_for(200ms);
    }
    EXPECT_NE(row.find("<agents>42</agents>"), std::string::npos) << row;
    // 42 took a call: it is the last one used.
    EXPECT_NE(row.find("<usage>2</usage>"), std::string::npos) << row;

    // The application server heard of both callers entering the line and of
    // the first being connected.
    auto const posts = sink.wait_for(3, 5000ms);
    ASSERT_GE(posts.size(), 3u);
    std::string const& first = posts[0];
    std::string const body = first.substr(first.find("\r\n\r\n") + 4);
    EXPECT_NE(first.find("POST /acd HTTP/1.1\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("SOAPAction: IvrInput\r\n"), std::string::npos) << first;
    std::string const from = element(body, "From");
    std::string const call_id = element(body, "Call-ID");
    std::string const duration = element(body, "Duration");
    EXPECT_NE(from.find("sip:44@localhost"), std::string::npos) << body;
    EXPECT_TRUE(duration == "0" || duration == "1") << body;
    std::string const head = body.substr(0, body.find("<sns:ACDWelcome>"));
    EXPECT_EQ(body, head + "<sns:ACDWelcome><Queue>sip:500@localhost</Queue><Element><Call-ID>" + call_id +
            "</Call-ID><From>" + from + "</From><To>&lt;sip:500@localhost&gt;</To><Duration>" + duration +
            "</Duration><State>waiting</State></Element></sns:ACDWelcome></env:Body></env:Envelope>\r\n");
    bool connected = false;
    for (auto const& p : posts)
        connected = connected ||
            (p.find("<State>connected</State>") != std::string::npos &&
                p.find("<Extension>42@localhost</Extension>") != std::string::npos);
    EXPECT_TRUE(connected);
}

// An agent's ring that ends unanswered while its caller waits (the agent
// refuses, or the registration is dead and the exchange answers 503) leaves
// the caller first in line: the next agent rings for it, not for the caller
// behind it; and the day's figures count the two callers as two answered
// calls.
TEST(QueueThroughTheDaemon, RefusedRingKeepsTheCallersPlaceAndTheFigures)
{
    for (char const* refusal : {"486 Busy Here", "503 Service Unavailable"}) {
        SCOPED_TRACE(refusal);
        daemon_process d;
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.settings["blacklist_attempts"] = "1000";
        std::vector<std::vector<std::pair<std::string, std::string>>> columns(5, {{"password", ""}, {"mb_enable", "false"}});
        // 43 is the domain's administrator, who reads the figures.
        columns[2].insert(columns[2].end(), {{"web_pass", "pw-43-admin"}, {"admin", "true"}});
        o.rows = test_support::numbered_extensions(columns);
        o.rows.push_back({"users", 9, {{"alias", "9"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 9, {{"user", "9"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
        // A stage every two seconds: 41 first, then 42; they ring long.
        o.rows.push_back({"acds", 1,
            {{"agents", "41 42"}, {"all_agents", "41 42"}, {"algorithm", "list"}, {"speed_limit", "1"},
                {"delay", "2"}, {"timeout", "20"}, {"recover_time", "1"}}});
        ASSERT_TRUE(d.start(o)) << d.error;

        sip_peer p41, p42;
        ASSERT_TRUE(registered(p41, d, "41")) << p41.error;
        ASSERT_TRUE(registered(p42, d, "42")) << p42.error;
        sip_peer a, b;
        a.source = "127.0.0.2";
        b.source = "127.0.0.3";
        ASSERT_TRUE(a.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << a.error;
        ASSERT_TRUE(b.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << b.error;

        a.send(test_support::pcmu_invite("44", "500"));
        auto const a_ok = answered(a);
        ASSERT_TRUE(a_ok) << a.error << "\n" << d.output();
        auto a41 = rings(p41, "44");
        ASSERT_TRUE(a41) << p41.error << "\n" << d.output();
        b.send(test_support::pcmu_invite("45", "500"));
        auto const b_ok = answered(b);
        ASSERT_TRUE(b_ok) << b.error;
        // 41 refuses the first caller: the first caller is still the one
        // offered, to 42 at the next stage.
        p41.send(answer(*a41, refusal, "t41"));
        auto first_at_42 = p42.expect([](sip_text const& m) { return m.method() == "INVITE"; }, 8000ms);
        ASSERT_TRUE(first_at_42) << p42.error << "\n" << d.output();
        EXPECT_NE(first_at_42->header("From").find("sip:44@"), std::string::npos)
            << "the caller behind went first: " << first_at_42->header("From");
        if (first_at_42->header("From").find("sip:44@") == std::string::npos)
            continue;
        p42.send(answer(*first_at_42, "200 OK", "t42", pcmu_answer, "42"));
        ASSERT_TRUE(p42.expect("ACK ")) << p42.error;
        // Then the second caller, to the agent that is free; 41 still
        // refuses the first if it rings there again meanwhile.
        std::optional<sip_text> b41;
        for (auto const until = std::chrono::steady_clock::now() + 8s; !b41 && std::chrono::steady_clock::now() < until;) {
            auto invite = p41.expect([](sip_text const& m) { return m.method() == "INVITE" || m.method() == "CANCEL"; }, 500ms);
            if (invite && invite->method() == "CANCEL")
                p41.send(answer(*invite, "200 OK", "t41"));
            else if (invite && invite->header("From").find("sip:45@") != std::string::npos)
                b41 = invite;
            else if (invite)
                p41.send(answer(*invite, refusal, "t41"));
        }
        ASSERT_TRUE(b41) << p41.error << "\n" << d.output();
        p41.send(answer(*b41, "200 OK", "u41", pcmu_answer, "41"));
        ASSERT_TRUE(p41.expect("ACK ")) << p41.error;

        // Both callers hang up; the agents' phones see their calls end.
        for (auto* caller : {&a, &b}) {
            sip_text const& ok = caller == &a ? *a_ok : *b_ok;
            caller->send(test_support::in_dialog_body(ok, "BYE", 2, "text/plain", ""));
            ASSERT_TRUE(caller->expect("SIP/2.0 200", {{"CSeq", "2 BYE"}})) << caller->error;
        }
        for (auto* agent : {&p42, &p41}) {
            auto bye = agent->expect([](sip_text const& m) { return m.method() == "BYE"; }, 5000ms);
            ASSERT_TRUE(bye) << agent->error;
            agent->send(answer(*bye, "200 OK", "x"));
        }

        // The day's figures on the queue's page: two calls, both answered.
        std::string const admin = test_support::http_session(d.http_port, "43", "pw-43-admin", "domain");
        ASSERT_NE(admin, "-");
        auto figure = [](std::string const& page, std::string const& id) {
            size_t const at = page.find("id=\"" + id + "\">");
            return at == std::string::npos ? std::string("(none)")
                                           : page.substr(at + id.size() + 6, page.find("</dd>", at) - at - id.size() - 6);
        };
        std::string page;
        for (auto const until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            page = test_support::http_ask(d.http_port, test_support::http_get("/dom_acd.htm?id=9", admin)).body;
            if (figure(page, "acd_completed") == "2")
                break;
            p41.silent_for(200ms);
        }
        EXPECT_EQ(figure(page, "acd_total"), "2") << page;
        EXPECT_EQ(figure(page, "acd_completed"), "2") << page;
    }
}

} // namespace
