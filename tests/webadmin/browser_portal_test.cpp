// The user portal in headless Chromium: a user logs in by keyboard, switches
// do-not-disturb on from the portal's main page, and opens every page of its
// menu without a console error, on a laptop's and a phone's screen. The
// extension's row then holds the new state.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(BrowserPortal, AUserLogsInAndSwitchesDoNotDisturbOn)
{
    REQUIRE_TOOL("chromium");
    REQUIRE_TOOL("chromedriver");
    REQUIRE_TOOL("/usr/bin/python3");
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["web_long_poll_timeout"] = "5000";
    o.rows = two_extensions({{"web_pass", "pw-41-user"}, {"first_name", "Jo<e>"}, {"dnd", "false"}, {"pacusers", "42"}},
        {{"web_pass", "pw-42-user"}, {"first_name", "Anna"}});
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_portal.py";
    std::vector<std::string> args {script, base, "41", "pw-41-user"};
    // Screenshots of each page, for a person to look at, when asked for.
    if (char const* shots = std::getenv("TOLMUND_SHOT_DIR"))
        args.push_back(shots);
    child_result const run = run_child("/usr/bin/python3", args, d.dir(), 85s, true);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (std::getenv("TOLMUND_SHOT_DIR"))
        std::printf("%s", run.out.c_str());
    EXPECT_TRUE(has(run.out, "dnd after: On")) << run.out;
    EXPECT_TRUE(has(run.out, "passed")) << run.out;
    // The switch reached the extension's row: a new session sees it.
    std::string const cookie =
        http_ask(d.http_port, http_post("/pac_login.htm", "", "application/x-www-form-urlencoded",
                                  "login_account=41&login_password=pw-41-user")).cookie();
    ASSERT_NE(cookie, "-");
    EXPECT_TRUE(has(http_ask(d.http_port, http_get("/ajax.htm?action=pacusers", cookie)).body, "<DND>true</DND>"));
}
