// The SIP server's services to real soft phones (baresip): a text message
// from one registered phone reaches the other through the exchange, and a
// call is handed on by REFER.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/tools.h"

namespace {

using test_support::daemon_process;
using test_support::soft_phone;

std::chrono::milliseconds const step(10000);

// 41 writes to 42, whose phone shows the text with its sender; the sender
// proved itself by Digest on the way (baresip answers the challenge).
TEST(BaresipFeatures, TextMessageReachesTheOtherPhone)
{
    REQUIRE_TOOL(test_support::baresip);
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions();
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    std::filesystem::create_directories(base);
    soft_phone sender, receiver;
    sender.contacts = {"\"42\" <sip:42@localhost>"};
    ASSERT_TRUE(sender.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(receiver.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_NE(sender.wait_for("registered successfully", step), std::string::npos) << sender.output();
    ASSERT_NE(receiver.wait_for("registered successfully", step), std::string::npos) << receiver.output();

    // Markup in the text travels on the bus escaped and arrives as sent.
    sender.command("/message Lunch at <noon> & after?");
    EXPECT_NE(receiver.wait_for("sip:41@localhost: \"Lunch at <noon> & after?\"", step), std::string::npos)
        << "42:\n" << receiver.output() << "\n41:\n" << sender.output() << "\ndaemon:\n" << d.output();
}

// Whether the phone's list of active calls comes to hold `n` calls, asked
// again until a deadline.
bool active_calls_become(soft_phone& phone, int n)
{
    std::string const want = "--- Active calls (" + std::to_string(n) + ") ---";
    auto const deadline = std::chrono::steady_clock::now() + step;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t const mark = phone.output().size();
        phone.command("/listcalls");
        size_t const at = phone.wait_for("--- Active calls (", step, mark);
        if (at == std::string::npos)
            return false;
        if (phone.wait_for(") ---", step, at) == std::string::npos)
            return false;
        if (phone.output().compare(at, want.size(), want) == 0)
            return true;
    }
    return false;
}

// 41 calls 42 and hands the call on to 43 (a blind transfer by REFER):
// the exchange accepts the REFER, tells 41 how it went (the sipfrag NOTIFY
// that ends 41's part), and 42 ends up talking with 43.
TEST(BaresipFeatures, BlindTransferByRefer)
{
    REQUIRE_TOOL(test_support::baresip);
    daemon_process d;
    daemon_process::options o;
    o.rows = test_support::two_extensions();
    o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
    o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
    o.rows.push_back({"extensions", 3, {{"password", "pw43-secret"}}});
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = d.root() + "/phones";
    std::filesystem::create_directories(base);
    soft_phone transferor, transferee, target;
    ASSERT_TRUE(transferor.start(base + "/41", "41", "pw41-secret", d.sip_udp_port));
    ASSERT_TRUE(transferee.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_TRUE(target.start(base + "/43", "43", "pw43-secret", d.sip_udp_port));
    for (soft_phone* p : {&transferor, &transferee, &target})
        ASSERT_NE(p->wait_for("registered successfully", step), std::string::npos) << p->output();

    transferor.command("/dial sip:42@localhost");
    ASSERT_NE(transferor.wait_for("Call established", step), std::string::npos) << transferor.output() << d.output();
    ASSERT_NE(transferee.wait_for("Call established", step), std::string::npos) << transferee.output();

    transferor.command("/transfer sip:43@localhost");
    EXPECT_NE(target.wait_for("Call established", step), std::string::npos)
        << "43:\n" << target.output() << "\n41:\n" << transferor.output() << "\n42:\n" << transferee.output()
        << "\ndaemon:\n" << d.output();
    // 41's part is over (baresip ends a transferred call without a word:
    // its list of calls tells), 42's call goes on.
    EXPECT_TRUE(active_calls_become(transferor, 0)) << transferor.output() << "\ndaemon:\n" << d.output();
    EXPECT_TRUE(active_calls_become(transferee, 1)) << transferee.output();
}

} // namespace
