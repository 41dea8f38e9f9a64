// Two real soft phones for the do-not-disturb tests of the pages: 41 calls
// 42 after 42 switched do-not-disturb on in a browser.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"

namespace test_support {

struct dnd_phones {
    soft_phone p41, p42;
    std::chrono::milliseconds step {15000};

    // Both registered with the SIP passwords of their rows.
    void register_both(daemon_process const& d, std::string const& pw41, std::string const& pw42)
    {
        std::string const phones = d.root() + "/phones";
        ASSERT_TRUE(p41.start(phones + "/41", "41", pw41, d.sip_udp_port)) << p41.output();
        ASSERT_TRUE(p42.start(phones + "/42", "42", pw42, d.sip_udp_port)) << p42.output();
        ASSERT_NE(p41.wait_for("registered successfully", step), std::string::npos) << p41.output();
        ASSERT_NE(p42.wait_for("registered successfully", step), std::string::npos) << p42.output();
    }

    // 41 calls 42 and hears 480 (42 has no mailbox); 42's phone never rings.
    void call_is_refused(daemon_process const& d)
    {
        size_t const mark41 = p41.output().size(), mark42 = p42.output().size();
        p41.command("/dial sip:42@localhost");
        size_t const closed = p41.wait_for("session closed", step, mark41);
        ASSERT_NE(closed, std::string::npos) << p41.output() << "\n42:\n" << p42.output() << "\n" << d.output();
        std::string const line = p41.output().substr(closed, p41.output().find('\n', closed) - closed);
        EXPECT_NE(line.find("480"), std::string::npos) << line;
        std::string const rung = p42.output().substr(mark42);
        EXPECT_EQ(rung.find("ncoming call"), std::string::npos) << p42.output();
        EXPECT_EQ(rung.find("answering call"), std::string::npos) << p42.output();
    }
};

} // namespace test_support
