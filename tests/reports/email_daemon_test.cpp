// The spool survives the process: a record spooled while the SMTP server was
// away, then the daemon killed with SIGKILL, goes out once after the restart.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/smtp_sink.h"

namespace {

using test_support::daemon_process;

// The record files of the daemon's spool.
std::vector<std::string> records(daemon_process const& d)
{
    std::vector<std::string> r;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/spool", ec))
        if (e.path().extension() == ".msg")
            r.push_back(e.path().filename().string());
    return r;
}

template <class F> bool wait_until(F f, std::chrono::milliseconds limit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        poll(nullptr, 0, 50);
    }
    return true;
}

TEST(EmailDaemon, KilledBetweenSpoolAndDeliveryDeliversOnceAfterRestart)
{
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink; // its port is chosen; it is not running yet
    daemon_process::options o;
    sink.point_at_me(o.settings);
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["email_restart_system"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    // The start-up mail is spooled and its first attempt failed: it waits
    // under its next attempt number (every 100 ms another, so any but the
    // first: a loaded machine looks less often than that).
    ASSERT_TRUE(wait_until(
        [&] {
            auto const r = records(d);
            return r.size() == 1 && r[0].find("-00.msg") == std::string::npos;
        },
        std::chrono::seconds(20)))
        << d.output();
    EXPECT_TRUE(d.stop()); // SIGKILL

    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    ASSERT_TRUE(d.start(o)) << d.error;
    // The record of the first run and the start-up mail of the second, each
    // once.
    ASSERT_TRUE(wait_until([&] { return records(d).empty() && sink.messages().size() >= 2; },
        std::chrono::seconds(30)))
        << d.output();
    std::vector<std::string> const mails = sink.messages();
    EXPECT_EQ(mails.size(), 2u);
    for (auto const& m : mails)
        EXPECT_NE(m.find("PBX system is started"), std::string::npos) << m;
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

// A mail spooled while the SMTP server is away waits for it with a growing
// pause (shortened here: 100 ms doubling up to a second, which gives up only
// after 24 seconds), however many attempts fail meanwhile, and arrives once
// the server is back.
TEST(EmailDaemon, MailQueuedWhileTheServerIsDownArrivesWhenItReturns)
{
    char dir[] = "/tmp/tolmund-smtp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const sink_dir = dir;
    test_support::smtp_sink sink; // its port is chosen; it is not running yet
    daemon_process::options o;
    sink.point_at_me(o.settings);
    o.settings["email_list_performance"] = "admin@example.com";
    o.settings["email_restart_system"] = "true";
    o.settings["smtp_retry_pause"] = "100";
    o.settings["smtp_retry_limit"] = "1000";
    daemon_process d;
    ASSERT_TRUE(d.start(o)) << d.error;
    // Down for eight seconds: more than fifty attempts at the shortest
    // pause, far fewer with the pause growing.
    auto const back = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::string last;
    while (std::chrono::steady_clock::now() < back) {
        auto const r = records(d);
        ASSERT_LE(r.size(), 1u);
        if (!r.empty())
            last = r[0];
        poll(nullptr, 0, 50);
    }
    ASSERT_EQ(records(d).size(), 1u) << "the mail was given up while the server was away; last seen " << last;
    EXPECT_GT(std::stoi(last.substr(8, 2)), 1) << last;
    EXPECT_LT(std::stoi(last.substr(8, 2)), 40) << "tried without a growing pause: " << last;

    ASSERT_TRUE(sink.start(sink_dir)) << sink.error;
    EXPECT_FALSE(sink.wait_for("PBX system is started", std::chrono::seconds(10)).empty()) << d.output();
    EXPECT_TRUE(wait_until([&] { return records(d).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(sink.messages().size(), 1u);
    d.stop();
    std::error_code ec;
    std::filesystem::remove_all(sink_dir, ec);
}

} // namespace
