// The user portal's AJAX words against the running daemon: the portal
// document of an owner and the extensions he watches, do-not-disturb
// toggling, and instant messages between two portals.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_post;
using test_support::http_session;

namespace {

using clock_type = std::chrono::steady_clock;

class Portal : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["web_long_poll_timeout"] = "20000";
        // 41 watches 42 and 45, a name that is no account, a pattern (not
        // expanded) and the service flag 80 (not an extension). Names and
        // texts carry markup, as a caller's or an import's may.
        o.rows = test_support::two_extensions(
            {{"web_pass", "pw-41-user"}, {"first_name", "Jo<e>"}, {"display_name", "Smith & 'Co'"},
                {"dnd", "false"}, {"pacusers", "45 42 nobody 4* 80 42 800 500 8*"}},
            {{"web_pass", "pw-42-user"}, {"first_name", "Anna"}, {"display_name", "Jones"}, {"vm_indicator", "2/5"},
                {"dnd", "true"}});
        for (auto& row : o.rows)
            if (row.table == "users" && row.id == 2)
                row.columns.push_back({"credit", "12.50"});
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "45"}, {"display", "45"}}});
        o.rows.push_back({"extensions", 3, {{"first_name", "Bob"}, {"display_name", "<b>Baker</b>"}}});
        o.rows.push_back({"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "srvflags"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "80"}, {"display", "80"}}});
        o.rows.push_back({"srvflags", 1, {{"display", "Night"}}});
        // A queue 500 with three agents (one of them no account) and a
        // conference room 800 without calls.
        o.rows.push_back({"users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "500"}, {"display", "500"}}});
        o.rows.push_back({"acds", 1, {{"agents", "41 42 9<9>"}}});
        o.rows.push_back({"users", 6, {{"alias", "6"}, {"domain", "1"}, {"type", "conferences"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 6, {{"user", "6"}, {"domain", "1"}, {"name", "800"}, {"display", "800"}}});
        o.rows.push_back({"conferences", 1, {{"name", "Team <A>"}, {"type", "moderated"}}});
        // A disabled extension 76: its alias is still found by get_user_id.
        o.rows.push_back({"users", 7, {{"alias", "7"}, {"domain", "1"}, {"type", "extensions"}, {"id", "7"},
                                          {"disabled", "true"}}});
        o.rows.push_back({"user_alias", 7, {{"user", "7"}, {"domain", "1"}, {"name", "76"}, {"display", "76"}}});
        o.rows.push_back({"extensions", 7, {{"first_name", "Off"}}});
    }
    void start() { ASSERT_TRUE(d.start(o)) << d.error; }
    http_answer ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, http_get("/ajax.htm?" + query, cookie));
    }
    // A word that changes something, as the portal's script posts it: with
    // the session's form token.
    http_answer post_ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, http_post("/ajax.htm?" + query, cookie, "text/plain", ""));
    }
    std::string user(char const* name, char const* password)
    {
        return http_session(d.http_port, name, password, "user");
    }
};

std::string const head = "<?xml version=\"1.0\"?>\r\n<ResultSet>";
std::string const tail = "</ResultSet>\r\n";

// 41 is an agent of queue 500: its state there follows its DND.
std::string me41(char const* dnd)
{
    return std::string("<Me><Account>41</Account><F>Jo&#60;e&#62;</F><D>Smith &#38; &#39;Co&#39;</D><DND>") + dnd +
        "</DND><VM>0/0</VM><Credit>0</Credit><R>0</R><ParkOrbit>0</ParkOrbit><AS><ACD><Q>500</Q><S>" +
        (std::string(dnd) == "true" ? "dnd" : "not registered") + "</S></ACD></AS></Me>";
}

// The watched ones in order of the name, without the owner's defaults; 42
// is an agent of 500 as well, 45 none.
std::string const watched41 =
    "<Ex><Account>42</Account><F>Anna</F><D>Jones</D><DND>true</DND><VM>2/5</VM><Credit>12.50</Credit>"
    "<R>0</R><ParkOrbit>0</ParkOrbit><AS><ACD><Q>500</Q><S>dnd</S></ACD></AS></Ex>"
    "<Ex><Account>45</Account><F>Bob</F><D>&#60;b&#62;Baker&#60;/b&#62;</D><DND></DND><VM></VM><Credit></Credit>"
    "<R>0</R><ParkOrbit>0</ParkOrbit></Ex>";

TEST_F(Portal, PacusersAnswersTheOwnerAndTheWatchedExtensions)
{
    start();
    std::string const s41 = user("41", "pw-41-user");
    std::string const s42 = user("42", "pw-42-user");
    ASSERT_NE(s41, "-");
    ASSERT_NE(s42, "-");
    struct row {
        std::string cookie;
        std::string query;
        std::string body;
    } const cases[] = {
        {s41, "action=pacusers", head + me41("false") + watched41 + tail},
        {s41, "action=pacusers&token=t%3C1%3E", head + me41("false") + watched41 + "<Token>t&#60;1&#62;</Token>" + tail},
        // 42 watches nobody; its own VM and credit are set.
        {s42, "action=pacusers",
            head +
                "<Me><Account>42</Account><F>Anna</F><D>Jones</D><DND>true</DND><VM>2/5</VM><Credit>12.50</Credit>"
                "<R>0</R><ParkOrbit>0</ParkOrbit><AS><ACD><Q>500</Q><S>dnd</S></ACD></AS></Me>" +
                tail},
    };
    for (row const& c : cases) {
        http_answer const a = ajax(c.cookie, c.query);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << c.query;
        EXPECT_EQ(a.header("Content-Type"), "text/xml") << c.query;
        EXPECT_EQ(a.body, c.body) << c.query;
    }
}

TEST_F(Portal, QueueAndConferenceListsOfTheNamedAccounts)
{
    start();
    std::string const s41 = user("41", "pw-41-user");
    std::string const s42 = user("42", "pw-42-user");
    ASSERT_NE(s41, "-");
    ASSERT_NE(s42, "-");
    struct row {
        std::string cookie;
        std::string query;
        std::string body;
    } const cases[] = {
        // 41 is not registered, 42 has DND on, the third names no account.
        {s41, "action=pacqueue",
            head +
                "<Acd><N>500</N><Agent><A>41</A><S>not registered</S></Agent><Agent><A>42</A><S>dnd</S></Agent>"
                "<Agent><A>9&#60;9&#62;</A><S></S></Agent></Acd>" +
                tail},
        // A room without calls is listed without participants; "8*" names none.
        {s41, "action=pacconf", head + "<Conf><N>800</N><D>Team &#60;A&#62;</D><T>moderated</T></Conf>" + tail},
        // 42 names neither.
        {s42, "action=pacqueue", head + tail},
        {s42, "action=pacconf", head + tail},
    };
    for (row const& c : cases) {
        http_answer const a = ajax(c.cookie, c.query);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << c.query;
        EXPECT_EQ(a.body, c.body) << c.query;
    }
}

TEST_F(Portal, PacdndTogglesTheOwnersRow)
{
    // An empty or odd value becomes "true".
    for (auto& row : o.rows)
        if (row.table == "extensions" && row.id == 1)
            for (auto& c : row.columns)
                if (c.first == "dnd")
                    c.second = "maybe";
    start();
    std::string const s41 = user("41", "pw-41-user");
    ASSERT_NE(s41, "-");
    for (char const* expected : {"true", "false", "true"}) {
        http_answer const a = post_ajax(s41, "action=pacdnd");
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
        EXPECT_EQ(a.body, head + tail);
        EXPECT_EQ(ajax(s41, "action=pacusers").body, head + me41(expected) + watched41 + tail) << expected;
    }
    // Only the owner's own row changes: 42 stays as it was.
    std::string const s42 = user("42", "pw-42-user");
    EXPECT_NE(ajax(s42, "action=pacusers").body.find("<DND>true</DND>"), std::string::npos);
}

TEST_F(Portal, AnInstantMessageReachesTheOtherPortalsWaitEscaped)
{
    start();
    std::string const s41 = user("41", "pw-41-user");
    std::string const s42 = user("42", "pw-42-user");
    ASSERT_NE(s41, "-");
    ASSERT_NE(s42, "-");
    auto wait = std::async(std::launch::async, [&] { return ajax(s42, "action=wait_for_im"); });
    // A message given before the wait has begun is dropped: sent again until
    // the wait answers (the time-out, 20 s, is far beyond).
    clock_type::time_point const deadline = clock_type::now() + 40s;
    do {
        http_answer const sent = post_ajax(s41, "action=sendim&im_dest=42&im_msg=%3Cb%3Ehi%3C%2Fb%3E%20%26%20bye");
        ASSERT_EQ(sent.status, "HTTP/1.1 200 Ok");
    } while (wait.wait_for(2s) != std::future_status::ready && clock_type::now() < deadline);
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    http_answer const a = wait.get();
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.body, head + "<IM>&lt;b&gt;hi&lt;/b&gt; &amp; bye</IM>" + tail);
    // A message to a name that is no account is refused at once.
    EXPECT_EQ(post_ajax(s41, "action=sendim&im_dest=nobody&im_msg=x").status, "HTTP/1.1 404 Not Found");
}

TEST_F(Portal, UserIdAndTypeAnswerBareTexts)
{
    start();
    std::string const s41 = user("41", "pw-41-user");
    ASSERT_NE(s41, "-");
    struct row {
        char const* query;
        char const* body;
    } const cases[] = {
        {"action=get_user_id&user=42", "2"},
        {"action=get_user_id&user=500", "5"},
        {"action=get_user_id&user=76", "7"}, // disabled, still an alias of the domain
        {"action=get_user_id&user=nobody", ""},
        {"action=get_user_id", ""},
        {"action=get_user_type&user=500", "acds"},
        {"action=get_user_type&user=800", "conferences"},
        {"action=get_user_type&user=42", "extensions"},
        {"action=get_user_type&user=80", "srvflags"},
        {"action=get_user_type&user=%3Cx%3E", ""},
    };
    for (row const& c : cases) {
        http_answer const a = ajax(s41, c.query);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << c.query;
        EXPECT_EQ(a.header("Content-Type"), "text/xml") << c.query;
        EXPECT_EQ(a.body, c.body) << c.query;
    }
}

TEST_F(Portal, PaccallsAnswersThePortalStateAfterAWatchedChange)
{
    start();
    std::string const s41 = user("41", "pw-41-user");
    std::string const s42 = user("42", "pw-42-user");
    ASSERT_NE(s41, "-");
    ASSERT_NE(s42, "-");
    // 41 watches 42: a change of 42 (its DND, switched from its own portal)
    // wakes 41's wait. A change made before the wait has begun is made
    // again until the wait answers; the time-out (20 s) is far beyond.
    clock_type::time_point const began = clock_type::now();
    auto poll = std::async(std::launch::async, [&] { return ajax(s41, "action=paccalls"); });
    clock_type::time_point const deadline = clock_type::now() + 40s;
    do
        ASSERT_EQ(post_ajax(s42, "action=pacdnd").status, "HTTP/1.1 200 Ok");
    while (poll.wait_for(2s) != std::future_status::ready && clock_type::now() < deadline);
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    http_answer const a = poll.get();
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - began).count(), 18.0) << "answered by the change";
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(a.header("Content-Type"), "text/xml");
    // The whole portal state, as pacusers gives it, without a token: the
    // session id is no text for a page.
    std::string const now = ajax(s41, "action=pacusers").body;
    EXPECT_EQ(a.body.rfind(head + me41("false") + "<Ex><Account>42</Account>", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("<Ex><Account>45</Account>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<Token>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(s41), std::string::npos);
    EXPECT_EQ(a.body.size() >= tail.size() ? a.body.substr(a.body.size() - tail.size()) : a.body, tail);
    EXPECT_EQ(now.substr(0, now.find("<Ex>")), a.body.substr(0, a.body.find("<Ex>")));
}

} // namespace
