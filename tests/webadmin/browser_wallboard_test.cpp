// The queue's wall board of a live queue, in headless Chromium: scripted
// phones on loopback addresses of their own are the agents and the
// callers. While one caller rings the agents and another has hung up
// waiting, the viewer (an agent of the queue's list not logged in) opens the
// board from his home page, logs himself in with its button and picks the
// queue; the board shows the ringing call, the day's hang-up and the agents'
// states, then follows the queue as callers join and an agent answers; his
// portal, in the same browser, lists the waiting caller and the agents'
// states.
// Screenshots go to the build folder (screenshots/wallboard-*.png).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/webadmin/browser_run.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

std::string const wallboard_answer_sdp = std::string(test_sdp::answer_session) +
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// The next INVITE at the agent's phone for the caller (its From).
std::optional<sip_text> wallboard_rings(sip_peer& phone, std::string const& caller)
{
    return phone.expect([&](sip_text const& m) {
        return m.method() == "INVITE" && m.header("From").find("sip:" + caller + "@") != std::string::npos;
    }, 8000ms);
}

// An agent's phone ringing for a caller of the queue. The queue ends a ring
// nobody answers after a while and rings again, and a browser that starts
// slowly on a busy machine outlasts a ring: the ring to answer is the latest.
struct agent_ring {
    sip_peer& phone;
    std::string caller;
    std::string tag;
    std::optional<sip_text> invite;

    // Rings and cancels that came meanwhile are taken as a phone takes
    // them: a new ring is answered "180" and becomes the current one; a
    // cancelled one is ended "487".
    void follow()
    {
        while (auto m = phone.expect([&](sip_text const& t) { return is_ring(t) || t.method() == "CANCEL"; }, 0ms)) {
            if (m->method() == "CANCEL") {
                phone.send(answer(*m, "200 OK", tag));
                if (!invite || invite->header("Call-ID") != m->header("Call-ID"))
                    continue;
                phone.send(answer(*invite, "487 Request Terminated", tag));
                invite.reset();
            } else {
                invite = m;
                phone.send(answer(*m, "180 Ringing", tag));
            }
        }
    }
    // The ring to answer now: the latest, or the next when the last was
    // just cancelled.
    bool ringing()
    {
        follow();
        return invite || rings();
    }
    // Waits for the first ring.
    bool rings()
    {
        invite = phone.expect([&](sip_text const& t) { return is_ring(t); }, 8000ms);
        if (invite)
            phone.send(answer(*invite, "180 Ringing", tag));
        return invite.has_value();
    }
    bool is_ring(sip_text const& t) const
    {
        return t.method() == "INVITE" && t.header("From").find("sip:" + caller + "@") != std::string::npos;
    }
};

} // namespace

TEST(BrowserWallBoard, ShowsTheLiveQueueAndFollowsIt)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["blacklist_attempts"] = "1000";
    std::vector<std::vector<std::pair<std::string, std::string>>> columns(7, {{"password", ""}, {"mb_enable", "false"}});
    // 43 watches the queue on the board and in his portal, and is on its
    // list, not logged in.
    columns[2].insert(columns[2].end(), {{"web_pass", "pw-43-user"}, {"showacd", "500"}, {"pacusers", "500"}});
    o.rows = numbered_extensions(columns);
    o.rows.push_back({"users", 9, {{"alias", "9"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
    o.rows.push_back({"user_alias", 9, {{"user", "9"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
    // A stage a second; agents ring long enough not to be logged out.
    o.rows.push_back({"acds", 1,
        {{"agents", "41 42"}, {"all_agents", "41 42 43"}, {"algorithm", "list"}, {"speed_limit", "1"},
            {"delay", "1"}, {"timeout", "900"}, {"jump", "*"}, {"recover_time", "1"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    sip_peer p41, p42;
    for (auto [phone, name] : {std::pair{&p41, "41"}, std::pair{&p42, "42"}}) {
        ASSERT_TRUE(phone->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone->error;
        phone->send(register_request(name));
        ASSERT_TRUE(phone->expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone->error;
    }

    // 44 rings the agents; 45 waits behind it and hangs up.
    scripted_phone a, b, c;
    ASSERT_TRUE(a.open("44", 0, d.sip_udp_port)) << a.sip.error;
    ASSERT_TRUE(b.open("45", 0, d.sip_udp_port)) << b.sip.error;
    ASSERT_TRUE(c.open("46", 0, d.sip_udp_port)) << c.sip.error;
    ASSERT_TRUE(a.call("500")) << a.sip.error << d.output();
    agent_ring a41 {p41, "44", "t41", {}};
    ASSERT_TRUE(a41.rings()) << p41.error << d.output();
    agent_ring a42 {p42, "44", "t42", {}};
    ASSERT_TRUE(a42.rings()) << p42.error << d.output();
    ASSERT_TRUE(b.call("500")) << b.sip.error << d.output();
    ASSERT_TRUE(b.hang_up()) << b.sip.error;

    std::string const go = d.dir() + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << go;
    browser_run browser({source_dir() + "/tests/webadmin/browser_wallboard.py",
                            "http://127.0.0.1:" + std::to_string(d.http_port), "43", "pw-43-user", "500", go,
                            TOLMUND_SCREENSHOTS},
        d.dir());
    ASSERT_TRUE(browser.error.empty()) << browser.error;
    auto stop_browser = [&] {
        int const fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << "the script has no pipe open\n" << browser.out << browser.err;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "stop\n", 5), 5);
            close(fd);
        }
    };
    ASSERT_TRUE(browser.wait_for_line("ready", 120s)) << browser.out << browser.err;
    EXPECT_TRUE(test_text::has(browser.out, "\nstate: As an agent of the queues you are logged in.\n")) << browser.out;

    // The ringing call, the caller who hung up waiting, and the agents: 43
    // logged in now, 41 and 42 in the list without a login of today.
    EXPECT_TRUE(browser.wait_for_line("calls: 44 / 500 / ringing", 20s)) << browser.out << browser.err;
    EXPECT_TRUE(browser.wait_for_line("counts: 0 0 1 0 0", 20s)) << browser.out << browser.err;
    EXPECT_TRUE(browser.wait_for_line("agents: 41 out 0; 42 out 0; 43 in 0", 20s)) << browser.out << browser.err;

    // A caller joins behind the first: the board lists it waiting.
    ASSERT_TRUE(c.call("500")) << c.sip.error << d.output();
    EXPECT_TRUE(browser.wait_for_line("calls: 44 / 500 / ringing; 46 / 500 / waiting", 20s))
        << browser.out << browser.err;

    // 42 answers the first: it talks, and the second rings the agent left.
    ASSERT_TRUE(a41.ringing()) << p41.error << d.output();
    ASSERT_TRUE(a42.ringing()) << p42.error << d.output();
    p42.send(answer(*a42.invite, "200 OK", "t42", wallboard_answer_sdp, "42"));
    ASSERT_TRUE(p42.expect("ACK ")) << p42.error << d.output();
    std::string const ring41 = a41.invite->header("Call-ID");
    auto cancel = p41.expect(
        [&](sip_text const& m) { return m.method() == "CANCEL" && m.header("Call-ID") == ring41; }, 8000ms);
    ASSERT_TRUE(cancel) << p41.error << d.output();
    p41.send(answer(*cancel, "200 OK", "t41"));
    p41.send(answer(*a41.invite, "487 Request Terminated", "t41"));
    auto c41 = wallboard_rings(p41, "46");
    ASSERT_TRUE(c41) << p41.error << d.output();
    p41.send(answer(*c41, "180 Ringing", "u41"));
    EXPECT_TRUE(browser.wait_for_line("calls: 44 / 500 (42) / talking; 46 / 500 / ringing", 20s))
        << browser.out << browser.err;

    // With both agents busy a third caller waits; the portal's list of the
    // queue names it and each agent's state (43 has no phone).
    scripted_phone e;
    ASSERT_TRUE(e.open("47", 0, d.sip_udp_port)) << e.sip.error;
    ASSERT_TRUE(e.call("500")) << e.sip.error << d.output();
    EXPECT_TRUE(browser.wait_for_line("calls: 44 / 500 (42) / talking; 46 / 500 / ringing; 47 / 500 / waiting", 20s))
        << browser.out << browser.err;
    {
        int const fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "the script has no pipe open\n" << browser.out << browser.err;
        EXPECT_EQ(write(fd, "portal\n", 7), 7);
        close(fd);
    }
    EXPECT_TRUE(browser.wait_for_line("portal: 500 | 47 | 43 (not registered), 41 (in call), 42 (in call)", 30s))
        << browser.out << browser.err;

    stop_browser();
    EXPECT_EQ(browser.finish(60s), 0) << browser.out << browser.err;
    EXPECT_FALSE(test_text::has(browser.out, "FAIL")) << browser.out;
    // The page's login is the queue's: 43 joins its agents on disk, at the
    // front as the queue's jump pattern lets everyone in.
    std::string row;
    for (auto const until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        row = d.read_file("acds/1.xml");
        if (test_text::has(row, "<agents>43 41 42</agents>"))
            break;
        p41.silent_for(100ms);
    }
    EXPECT_TRUE(test_text::has(row, "<agents>43 41 42</agents>")) << row;
}
