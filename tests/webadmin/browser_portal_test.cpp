// The user portal in headless Chromium, then a call: two real soft phones
// (baresip) register as 41 and 42; the user 42 logs in to the portal by
// keyboard, switches do-not-disturb on from its main page and opens every
// page of its menu without a console error, on a laptop's and a phone's
// screen. A call from 41 is then refused without ringing 42's phone (42 has
// no mailbox, so the caller hears 480 Temporarily Unavailable).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/dnd_phones.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

} // namespace

TEST(BrowserPortal, AUserSwitchesDoNotDisturbOnAndACallIsRefused)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(baresip);
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["web_long_poll_timeout"] = "5000";
    o.rows = two_extensions({{"password", "pw41-secret"}, {"first_name", "Jo<e>"}},
        {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}, {"mb_enable", "false"}, {"dnd", "false"},
            {"first_name", "Anna"}, {"pacusers", "41"}});
    ASSERT_TRUE(d.start(o)) << d.error;
    dnd_phones phones;
    phones.register_both(d, "pw41-secret", "pw42-secret");
    if (HasFatalFailure())
        return;

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_portal.py";
    std::vector<std::string> args {script, base, "42", "pw-42-user"};
    // Screenshots of each page, for a person to look at, when asked for.
    if (char const* shots = std::getenv("TOLMUND_SHOT_DIR"))
        args.push_back(shots);
    child_result const run = run_child("/usr/bin/python3", args, d.dir(), 160s, true);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    if (std::getenv("TOLMUND_SHOT_DIR"))
        std::printf("%s", run.out.c_str());
    EXPECT_TRUE(has(run.out, "dnd before: Off")) << run.out;
    EXPECT_TRUE(has(run.out, "dnd after: On")) << run.out;
    EXPECT_TRUE(has(run.out, "passed")) << run.out;

    phones.call_is_refused(d);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(has(d.read_file("extensions/2.xml"), "<dnd>true</dnd>"));
}
