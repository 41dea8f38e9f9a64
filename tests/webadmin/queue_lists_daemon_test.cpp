// The queues and conference rooms an operator names, against the running
// daemon: the portal's "pacqueue" and "pacconf" and the attendant console's
// full answer show the same accounts in their two forms.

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

TEST(QueueListsDaemon, PortalAndConsoleShowTheNamedQueueAndRoom)
{
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["web_console_disabled"] = "false";
    // 41 names the queue 500 and the room 800, an item "8*" and a disabled
    // queue 502; the queue has an agent that is no account.
    o.rows = test_support::two_extensions({{"web_pass", "pw-41-user"}, {"pacusers", "500 8* 800 502"}}, {});
    auto account = [&](int id, char const* type, int row, char const* name) {
        std::string const i = std::to_string(id);
        o.rows.push_back({"users", id, {{"alias", i}, {"domain", "1"}, {"type", type}, {"id", std::to_string(row)}}});
        o.rows.push_back({"user_alias", id, {{"user", i}, {"domain", "1"}, {"name", name}, {"display", name}}});
    };
    account(3, "acds", 1, "500");
    o.rows.push_back({"acds", 1, {{"agents", "x<y>"}}});
    account(4, "conferences", 1, "800");
    o.rows.push_back({"conferences", 1, {{"name", "Board & co"}, {"type", "open"}}});
    o.rows.push_back(
        {"users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "acds"}, {"id", "2"}, {"disabled", "true"}}});
    o.rows.push_back({"user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "502"}, {"display", "502"}}});
    o.rows.push_back({"acds", 2, {{"agents", "41"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    auto ajax = [&](std::string const& cookie, std::string const& query) {
        return http_ask(d.http_port, http_get("/ajax.htm?" + query, cookie));
    };
    std::string const portal = http_session(d.http_port, "41", "pw-41-user", "user");
    std::string const console = http_session(d.http_port, "41", "pw-41-user", "console");
    ASSERT_NE(portal, "-");
    ASSERT_NE(console, "-");
    std::string const head = "<?xml version=\"1.0\"?>\r\n<ResultSet>", tail = "</ResultSet>\r\n";
    EXPECT_EQ(ajax(portal, "action=pacqueue").body,
        head + "<Acd><N>500</N><Agent><A>x&#60;y&#62;</A><S></S></Agent></Acd>" + tail);
    EXPECT_EQ(
        ajax(portal, "action=pacconf").body, head + "<Conf><N>800</N><D>Board &#38; co</D><T>open</T></Conf>" + tail);
    http_answer const full = ajax(console, "action=waccalls&token=start");
    ASSERT_EQ(full.status, "HTTP/1.1 200 Ok");
    std::string const rooms = "<conferences><conference><account>800</account><displayName>Board &amp; co"
                              "</displayName><type>open</type></conference></conferences>";
    std::string const queues = "<queues><queue><account>500</account><agents><agent><account>x&lt;y&gt;</account>"
                               "<status></status></agent></agents></queue></queues>";
    EXPECT_NE(full.body.find(rooms + queues + "</resultSet>\r\n"), std::string::npos) << full.body;
}

} // namespace
