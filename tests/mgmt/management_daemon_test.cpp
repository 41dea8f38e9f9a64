// The running daemon's management side: its SNMP agent against net-snmp's
// own tools (snmpget from each trusted source reads every object; a walk,
// v2c, a wrong community and an untrusted source get no answer), and the
// day's graphs as the administrator downloads them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

using test_support::daemon_process;

std::string const community = "k33p-0ut";
std::string const arc = ".1.3.6.1.4.1.61847.1";

struct ManagementDaemon : ::testing::Test {
    static daemon_process* d;
    static int port;

    static void SetUpTestSuite()
    {
        daemon_process::options o;
        o.choose_ports = [](daemon_process::options& t) {
            port = test_support::free_port(SOCK_DGRAM);
            t.settings["ip_snmp_port"] = std::to_string(port);
        };
        o.settings["ip_snmp_community"] = community;
        o.settings["snmp_trusted_ip"] = "localhost 127.0.0.2/32";
        o.rows = {
            {"trunks", 1, {{"name", "gateway"}, {"type", "gateway"}}},
            {"trunks", 2, {{"name", "provider"}, {"type", "register"}, {"status", "0"}}},
        };
        d = new daemon_process;
        if (!d->start(o))
            ADD_FAILURE() << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }

    // A tool's standard output and error, the exit status appended.
    static std::string run(std::string const& command)
    {
        return test_support::command_output(command + " 2>&1; echo \"exit $?\"");
    }
    static std::string target() { return "127.0.0.1:" + std::to_string(port); }
};
daemon_process* ManagementDaemon::d = nullptr;
int ManagementDaemon::port = 0;

// "OID value" lines of snmpget -On -Oq, by OID.
std::map<std::string, std::string> values_of(std::string const& out)
{
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t const blank = line.find(' ');
        if (line.rfind(".1.3.6", 0) == 0 && blank != std::string::npos)
            v[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return v;
}

bool is_number(std::string const& s)
{
    if (s.empty())
        return false;
    for (size_t i = s[0] == '-' ? 1 : 0; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return s != "-";
}

TEST_F(ManagementDaemon, SnmpgetReadsEveryObjectFromEachTrustedSource)
{
    REQUIRE_TOOL("snmpget");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->running()) << d->output();
    std::vector<std::string> oids;
    for (int n = 1; n <= 18; n++)
        if (n != 14 && n != 15)
            oids.push_back(arc + "." + std::to_string(n) + ".0");
    oids.push_back(arc + ".14.1");
    oids.push_back(arc + ".15.2");
    std::string list;
    for (auto const& o : oids)
        list += " " + o;
    for (char const* source : {"127.0.0.1", "127.0.0.2"}) {
        std::string const out =
            run("snmpget -v1 -c " + community + " -t 3 -r 1 -On -Oq --clientaddr=" + source + " " + target() + list);
        std::map<std::string, std::string> const v = values_of(out);
        EXPECT_EQ(v.size(), oids.size()) << source << "\n" << out;
        for (auto const& o : oids) {
            auto const it = v.find(o);
            ASSERT_NE(it, v.end()) << source << " " << o << "\n" << out;
            EXPECT_TRUE(is_number(it->second)) << o << ": " << it->second;
        }
        // Nothing is in a call: no call objects, no legs, none on the trunk.
        EXPECT_EQ(v.at(arc + ".1.0"), "0");
        EXPECT_EQ(v.at(arc + ".13.0"), "0");
        EXPECT_EQ(v.at(arc + ".14.1"), "0");
        EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    }
    // SIP traffic counts up; the uptime runs.
    EXPECT_GE(std::stoll(values_of(run("snmpget -v1 -c " + community + " -On -Oq " + target() + " " + arc + ".16.0"))
                             .at(arc + ".16.0")),
        0);
}

TEST_F(ManagementDaemon, RefusalsGetNoAnswer)
{
    REQUIRE_TOOL("snmpget");
    REQUIRE_TOOL("snmpwalk");
    ASSERT_NE(d, nullptr);
    std::string const quick = " -t 0.4 -r 0 -On -Oq ";
    struct refusal {
        char const* name;
        std::string command;
    } const cases[] = {
        {"walk (GetNext)", "snmpwalk -v1 -c " + community + quick + target() + " " + arc},
        {"v2c", "snmpget -v2c -c " + community + quick + target() + " " + arc + ".1.0"},
        {"wrong community", "snmpget -v1 -c public" + quick + target() + " " + arc + ".1.0"},
        {"untrusted source",
            "snmpget -v1 -c " + community + quick + "--clientaddr=127.0.0.3 " + target() + " " + arc + ".1.0"},
    };
    for (refusal const& c : cases) {
        std::string const out = run(c.command);
        EXPECT_NE(out.find("Timeout"), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(arc), std::string::npos) << c.name << "\n" << out;
    }
    // The agent is still there for a good request.
    std::string const out = run("snmpget -v1 -c " + community + " -t 3 -r 1 -On -Oq " + target() + " " + arc + ".2.0");
    EXPECT_EQ(values_of(out).count(arc + ".2.0"), 1u) << out;
}

// The three graphs, each a 241 x 101 BMP of 16 colours: grid and nothing
// else on a fresh system.
TEST_F(ManagementDaemon, TheDaysGraphsAreServed)
{
    ASSERT_NE(d, nullptr);
    std::string const cookie =
        test_support::http_session(d->http_port, "admin", test_support::initial_admin_password(*d), "system");
    ASSERT_NE(cookie, "-");
    for (char const* name : {"/performance.bmp", "/calls.bmp", "/registrations.bmp"}) {
        test_support::http_answer const a = test_support::http_ask(d->http_port, test_support::http_get(name, cookie));
        EXPECT_EQ(a.header("Content-Type"), "image/bmp") << name;
        std::string const& bmp = a.body;
        ASSERT_EQ(bmp.size(), 12642u) << name << "\n" << a.head;
        auto le32 = [&](size_t at) {
            return unsigned(uint8_t(bmp[at])) | unsigned(uint8_t(bmp[at + 1])) << 8 |
                unsigned(uint8_t(bmp[at + 2])) << 16 | unsigned(uint8_t(bmp[at + 3])) << 24;
        };
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_EQ(le32(10), 118u);
        EXPECT_EQ(le32(18), 241u);
        EXPECT_EQ(le32(22), 101u);
        // The frame is black: rows 0 and 100 at x = 120, column 0 at row 30.
        EXPECT_EQ(uint8_t(bmp[118 + 60]) >> 4, 1) << name;
        EXPECT_EQ(uint8_t(bmp[118 + 100 * 124 + 60]) >> 4, 1) << name;
        EXPECT_EQ(uint8_t(bmp[118 + 30 * 124]) >> 4, 1) << name;
    }
    // Not for a visitor without a session.
    test_support::http_answer const anonymous =
        test_support::http_ask(d->http_port, test_support::http_get("/performance.bmp"));
    EXPECT_NE(anonymous.body.size(), 12642u);
}

} // namespace
