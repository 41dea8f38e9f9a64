#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"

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

} // namespace
