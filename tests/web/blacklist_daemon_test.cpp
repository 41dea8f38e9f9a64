// The address black list as a browser on another host meets it: pages,
// style sheets and images are no failed logins, a wrong password is one, and
// the account's successful login forgets its failures. Black-listed is
// observed as the daemon shows it: a connection closed without an answer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_login;

namespace {

std::string const browser = "127.0.0.7";

class WebBlackList : public ::testing::Test {
protected:
    daemon_process d;
    std::string password;

    void SetUp() override
    {
        daemon_process::options o;
        // The default count of failures (4) black-lists; the pauses are
        // short so that the test waits for nothing.
        o.settings["http_rate"] = "0";
        o.settings["web_failure_pause"] = "20";
        o.settings["web_redirect_pause"] = "0";
        ASSERT_TRUE(d.start(o)) << d.error;
        password = test_support::initial_admin_password(d);
        ASSERT_FALSE(password.empty());
    }

    http_answer ask(std::string const& request) { return http_ask(d.http_port, request, 10000ms, false, browser); }

    // The browser's host is served (any answer at all).
    bool served() { return !ask(http_get("/robots.txt")).status.empty(); }

    std::string anonymous_cookie()
    {
        http_answer const a = ask(http_get("/"));
        EXPECT_EQ(a.status, "HTTP/1.1 302 Moved Temporarily");
        return a.cookie();
    }
};

TEST_F(WebBlackList, OnlyWrongPasswordsCountAndALoginForgetsThem)
{
    enum kind { pages, login, wrong_password };
    struct row {
        char const* what;
        kind k;
        int times;
        bool served_after;
    } const rows[] = {
        {"twenty page loads with their style sheet and images", pages, 20, true},
        {"the administrator's login", login, 1, true},
        {"three wrong passwords", wrong_password, 3, true},
        {"the administrator's login forgets them", login, 1, true},
        {"three wrong passwords again", wrong_password, 3, true},
        {"a fourth", wrong_password, 1, false},
    };
    char const* const files[] = {"/login.htm", "/style.css", "/img/l11.gif", "/favicon.ico", "/robots.txt"};
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < r.times; i++) {
            std::string const cookie = anonymous_cookie();
            ASSERT_NE(cookie, "-");
            if (r.k == pages) {
                http_answer const a = ask(http_get(files[i % 5], cookie));
                EXPECT_FALSE(a.status.empty()) << files[i % 5];
            } else if (r.k == login) {
                http_answer const in = ask(http_login(cookie, "admin", password, "system"));
                ASSERT_EQ(in.status, "HTTP/1.1 302 Moved Temporarily");
                http_answer const home = ask(http_get(in.header("Location")[0] == '/' ? in.header("Location")
                                                                                       : "/" + in.header("Location"),
                    in.cookie()));
                EXPECT_EQ(home.status, "HTTP/1.1 200 Ok");
                EXPECT_NE(home.body.find("<html"), std::string::npos);
            } else {
                http_answer const refused = ask(http_login(cookie, "admin", "wrong-" + std::to_string(i), "system"));
                EXPECT_EQ(refused.status, "HTTP/1.1 200 Ok");
            }
        }
        EXPECT_EQ(served(), r.served_after);
    }
    // Another host is not concerned.
    EXPECT_FALSE(http_ask(d.http_port, http_get("/robots.txt")).status.empty());
}

// Connections a host opened before it was black-listed are no way round
// the black list: the wrong passwords on some of its kept-alive
// connections block it, and the right password on another one, opened
// before, then logs nobody in.
TEST_F(WebBlackList, ConnectionsOpenBeforeTheBlockLogNobodyIn)
{
    std::string const guesser = "127.0.0.8";
    // One answer on a kept-alive connection: its status line and cookie,
    // or an empty status when the daemon closed it or said nothing.
    auto over = [](test_support::tcp_client& c, std::string const& request) {
        http_answer out;
        c.received.clear();
        if (!c.send(request))
            return out;
        size_t end;
        while ((end = c.received.find("\r\n\r\n")) == std::string::npos)
            if (!c.read_at_least(c.received.size() + 1, 10000ms))
                return out;
        out.head = c.received.substr(0, end + 2);
        out.status = out.head.substr(0, out.head.find("\r\n"));
        std::string const length = out.header("Content-Length");
        c.read_at_least(end + 4 + (length == "-" ? 0 : std::stoul(length)), 10000ms);
        return out;
    };
    constexpr int guesses = 4; // the default count that black-lists
    std::vector<std::unique_ptr<test_support::tcp_client>> connections;
    std::vector<std::string> cookies;
    for (int i = 0; i <= guesses; i++) {
        connections.push_back(std::make_unique<test_support::tcp_client>());
        ASSERT_TRUE(connections.back()->connect_from(guesser, d.http_port));
        http_answer const first = over(*connections.back(), http_get("/"));
        ASSERT_EQ(first.status, "HTTP/1.1 302 Moved Temporarily") << i;
        cookies.push_back(first.cookie());
    }
    for (int i = 0; i < guesses; i++) {
        http_answer const refused = over(*connections[i], http_login(cookies[i], "admin", "guess-" + std::to_string(i), "system"));
        if (i + 1 < guesses) {
            EXPECT_EQ(refused.status, "HTTP/1.1 200 Ok") << i;
        }
    }
    test_support::tcp_client& last = *connections[guesses];
    http_answer const right = over(last, http_login(cookies[guesses], "admin", password, "system"));
    EXPECT_EQ(right.cookie(), "-") << right.head;
    EXPECT_EQ(right.status.find(" 302 "), std::string::npos) << right.head;
    // The connection is closed, not merely refused once.
    EXPECT_TRUE(last.read_until_closed(10000ms));
    EXPECT_TRUE(http_ask(d.http_port, http_get("/robots.txt"), 10000ms, false, guesser).status.empty());
}

} // namespace
