// The ACD wall board against the running daemon: an agent's page picks one of
// the queues its extension may show ("sq"), and the wall board's two AJAX
// words then answer that queue's calls and day's figures, each viewer its own
// queue's, whatever another viewer asked for before.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_session;

namespace {

std::string const wallboard_head = "<?xml version=\"1.0\"?>\r\n<ResultSet>";
std::string const wallboard_tail = "</ResultSet>\r\n";

// One agent row of the figures, as the page puts it in a table (HTML), then
// escaped once more for the XML answer: no calls, no login today.
std::string agent_row(std::string const& name, std::string const& display)
{
    std::string const cell = "&lt;td class=&quot;cText&quot;&gt;";
    std::string const end = "&lt;/td&gt;";
    return "&lt;tr&gt;" + cell + name + end + cell + display + end + cell + end + cell + "0" + end + cell + end + cell +
        end + cell + end + cell + end + "&lt;/tr&gt;\r\n";
}

// The figures of a day without finished queue calls (their records are
// read only by the background load).
std::string figures(std::string const& agents)
{
    return wallboard_head +
        "<RedirectWaiting>0</RedirectWaiting><RedirectRinging>0</RedirectRinging><HangupWaiting>0"
        "</HangupWaiting><HangupRinging>0</HangupRinging><UserInteraction>0</UserInteraction><Agents>" +
        agents + "</Agents>" + wallboard_tail;
}

class WallBoard : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        // Domain 1: the agent 41 may show the queue 500 (and a name that is
        // no account), not the queue 501, of which it is no agent; 42
        // answers in 500 and 501 and carries markup in its names. Domain 2: 43 may show its own queue 500,
        // whose agent is 44.
        o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}, {"showacd", "500 nobody"}},
            {{"first_name", "<b>Ann"}, {"display_name", "A & B"}});
        auto account = [&](int id, char const* domain, char const* type, int row, char const* name) {
            std::string const i = std::to_string(id);
            o.rows.push_back(
                {"users", id, {{"alias", i}, {"domain", domain}, {"type", type}, {"id", std::to_string(row)}}});
            o.rows.push_back({"user_alias", id, {{"user", i}, {"domain", domain}, {"name", name}, {"display", name}}});
        };
        account(3, "1", "acds", 1, "500");
        o.rows.push_back({"acds", 1, {{"all_agents", "42"}, {"agents", "42"}}});
        account(4, "1", "acds", 2, "501");
        o.rows.push_back({"acds", 2, {{"all_agents", "42"}}});
        o.rows.push_back({"domains", 2, {{"name", "other.test"}}});
        o.rows.push_back({"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}});
        account(5, "2", "extensions", 3, "43");
        o.rows.push_back({"extensions", 3, {{"web_pass", "pw-43-user"}, {"showacd", "500"}}});
        account(6, "2", "acds", 3, "500");
        o.rows.push_back({"acds", 3, {{"all_agents", "44"}}});
        account(7, "2", "extensions", 4, "44");
        o.rows.push_back({"extensions", 4, {{"first_name", "Zoe"}}});
    }
    void start() { ASSERT_TRUE(d.start(o)) << d.error; }
    http_answer ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, http_get("/ajax.htm?" + query, cookie));
    }
    http_answer pick(std::string const& cookie, std::string const& queue)
    {
        return http_ask(d.http_port, test_support::http_post_form("/usr_index.htm", cookie, {{"sq", queue}}));
    }
};

TEST_F(WallBoard, EachViewerSeesTheQueueItsPagePicked)
{
    start();
    std::string const s41 = http_session(d.http_port, "41", "pw-41-user", "user");
    std::string const s43 = http_session(d.http_port, "43@other.test", "pw-43-user", "user");
    ASSERT_NE(s41, "-");
    ASSERT_NE(s43, "-");
    std::string const calls = "action=acd_calls&c=%3Cb%3Etalking&r=ringing&w=waiting&f=x";

    // No queue picked yet: neither word is answered.
    for (char const* q : {"action=acd_agents", calls.c_str()})
        EXPECT_EQ(ajax(s41, q).status, "HTTP/1.1 404 Not Found") << q;
    // A queue the extension may not show, a name that is no account, or
    // another domain's queue by its number, leave the choice empty.
    for (char const* queue : {"501", "nobody", "600", ""}) {
        ASSERT_EQ(pick(s41, queue).status.substr(0, 12), "HTTP/1.1 200") << queue;
        EXPECT_EQ(ajax(s41, "action=acd_agents").status, "HTTP/1.1 404 Not Found") << queue;
    }

    ASSERT_EQ(pick(s41, "500").status.substr(0, 12), "HTTP/1.1 200");
    ASSERT_EQ(pick(s43, "500").status.substr(0, 12), "HTTP/1.1 200");
    // The same queue name in two domains is two queues: each viewer gets
    // its own figures and agents, the second one right after the first.
    std::string const board41 = figures(agent_row("42", "&amp;lt;b&amp;gt;Ann A &amp;amp; B"));
    std::string const board43 = figures(agent_row("44", "Zoe"));
    for (int round = 0; round < 2; round++) {
        http_answer const a41 = ajax(s41, "action=acd_agents");
        EXPECT_EQ(a41.status, "HTTP/1.1 200 Ok");
        EXPECT_EQ(a41.header("Content-Type"), "text/xml");
        EXPECT_EQ(a41.body, board41) << round;
        http_answer const a43 = ajax(s43, "action=acd_agents");
        EXPECT_EQ(a43.body, board43) << round;
    }
    // No call waits in either queue: empty lists, for any labels.
    EXPECT_EQ(ajax(s41, calls).body, wallboard_head + "<Calls></Calls>" + wallboard_tail);
    EXPECT_EQ(ajax(s43, "action=acd_calls&c=C&r=R&w=W").body, wallboard_head + "<Calls></Calls>" + wallboard_tail);

    // A later pick of a queue it may not show keeps the one it has.
    ASSERT_EQ(pick(s41, "501").status.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(ajax(s41, "action=acd_agents").body, board41);
}

} // namespace
