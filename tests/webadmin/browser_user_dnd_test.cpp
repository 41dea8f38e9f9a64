// From the user's pages to a refused call: two real soft phones (baresip)
// register as 41 and 42; in headless Chromium the user 42 logs in (in
// German), walks his status, call-list (a caller's name in markup shows as
// text) and settings pages, turns do-not-disturb on by the keyboard and sets
// a forward when busy. A call from 41 is then refused without ringing 42's
// phone: 42 has no mailbox, so the caller hears 480 Temporarily Unavailable.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/webadmin/dnd_phones.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

} // namespace

TEST(BrowserUser, TurnsDoNotDisturbOnAndACallIsRefused)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(baresip);

    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.rows = two_extensions({{"password", "pw41-secret"}},
        {{"password", "pw42-secret"}, {"web_pass", "web-42"}, {"mb_enable", "false"}, {"first_name", "Anna"}});
    // A missed call whose caller name is markup, as a From header may carry.
    o.rows.push_back({"cdre", 1,
        {{"u", "2"}, {"ct", "m"}, {"f", "\"<script>document.title='owned'</script>\" <sip:77@x.test>"},
            {"t", "<sip:42@localhost>"}, {"s", "1700000000"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    dnd_phones phones;
    phones.register_both(d, "pw41-secret", "pw42-secret");
    if (HasFatalFailure())
        return;

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_user_pages.py";
    child_result const walk = run_child("/usr/bin/python3", {script, base, "42", "web-42", "de"}, d.dir(), 160s, true);
    ASSERT_TRUE(walk.error.empty()) << walk.error;
    ASSERT_EQ(walk.exit_code, 0) << walk.out << walk.err;
    EXPECT_TRUE(has(walk.out, "state: dnd on")) << walk.out;
    // The status page lists the registered phone, in German.
    EXPECT_TRUE(has(walk.out, "Angemeldete Telefone 1")) << walk.out;
    EXPECT_TRUE(has(walk.out, "Nicht stören")) << walk.out;
    EXPECT_TRUE(has(walk.out, " <script>document.title='owned'</script> (77) 42\"]")) << walk.out;

    phones.call_is_refused(d);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const row = d.read_file("extensions/2.xml");
    EXPECT_TRUE(has(row, "<dnd>true</dnd>")) << row;
    EXPECT_TRUE(has(row, "<cfb>0301234</cfb>")) << row;
    EXPECT_TRUE(has(row, "<web_pass>web-42</web_pass>")) << "the refused pair changed nothing: " << row;
}
