#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/tools.h"

namespace {

using test_support::daemon_process;

std::string slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a start leaves of the trunks' and CO lines' state on disk: a status
// the SIP side reported before, a call that occupied a line and a seizure
// (one stamped in the future among them) are gone; the configuration stays.
TEST(TrunksDaemon, StartClearsTrunkStatusAndLineState)
{
    daemon_process d;
    daemon_process::options o;
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"trunks", 1, {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"status", "200"}, {"minor", "Registered"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "colines"}, {"id", "1"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "colines"}, {"id", "2"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "801"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "802"}}},
        {"colines", 1, {{"trunk", "1"}, {"type", "o"}, {"leg", "12"}, {"user", "5"}, {"ts", "1700000000.0"}}},
        {"colines", 2, {{"trunk", "1"}, {"user", "6"}, {"ts", "4102444800.0"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::string const trunk = slurp(d.dir() + "/trunks/1.xml");
    EXPECT_NE(trunk.find("carrier"), std::string::npos) << trunk;
    EXPECT_EQ(trunk.find("Registered"), std::string::npos) << trunk;
    EXPECT_EQ(trunk.find(">200<"), std::string::npos) << trunk;
    for (char const* file : {"/colines/1.xml", "/colines/2.xml"}) {
        std::string const line = slurp(d.dir() + file);
        SCOPED_TRACE(file);
        EXPECT_NE(line.find("<trunk>1</trunk>"), std::string::npos) << line;
        for (char const* gone : {">12<", ">5<", ">6<", "1700000000", "4102444800"})
            EXPECT_EQ(line.find(gone), std::string::npos) << gone << " in " << line;
    }
    EXPECT_NE(slurp(d.dir() + "/colines/1.xml").find("<type>o</type>"), std::string::npos);
}

// A trunk row as the pages save it: the running exchange sets it up on its
// SIP side at start, registers it at the provider (Kamailio, with Digest),
// and the outcome comes back into the row's status.
TEST(TrunksDaemon, SavedTrunkRegistersAtTheProviderAndItsStatusIsStored)
{
    using namespace std::chrono_literals;
    REQUIRE_TOOL(test_support::kamailio::program);
    REQUIRE_TOOL(test_support::kamailio::control_program);
    test_support::kamailio kamailio;
    ASSERT_TRUE(kamailio.start("4930123", "secret")) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"trunks", 1,
            {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
                {"reg_registrar", "127.0.0.1:" + std::to_string(kamailio.port)}, {"reg_pass", "secret"},
                {"expires", "60"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    auto registered = [&] {
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (kamailio.location_table().find("AoR: 4930123") != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms); // polling the provider's table, with a deadline
        }
        return false;
    };
    ASSERT_TRUE(registered()) << kamailio.location_table() << d.output();
    // The provider holds the binding before its 200 reaches the exchange:
    // the status is in the row once that answer is.
    auto const stored = std::chrono::steady_clock::now() + 20s;
    while (slurp(d.dir() + "/trunks/1.xml").find("200 OK") == std::string::npos
        && std::chrono::steady_clock::now() < stored)
        std::this_thread::sleep_for(100ms); // polling the row on disk, with a deadline
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const trunk = slurp(d.dir() + "/trunks/1.xml");
    EXPECT_NE(trunk.find("200 OK"), std::string::npos) << trunk;
}

} // namespace
