// The daemon's web ports at start, through the real binary: a port that is
// taken ends the start-up with exit code 1 and the start-up error file while
// ports are checked, and not otherwise; the command-line ports replace the
// configured ones.

#include "child_process.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int free_port(int* held = nullptr) { return test_support::free_port(SOCK_STREAM, held); }

// A listening socket on the IPv4 any address, where the daemon binds its
// first listener of a bare port: the daemon's bind of that port collides.
class held_port {
public:
    held_port()
    {
        int const probe = free_port();
        if (!probe)
            return;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(probe));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0)
            port = probe;
    }
    ~held_port()
    {
        if (fd >= 0)
            close(fd);
    }
    held_port(held_port const&) = delete;
    held_port& operator=(held_port const&) = delete;

    int port = 0; // 0 when none could be held
private:
    int fd = -1;
};

std::string slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fatal(int port) { return "FATAL: Could not open TCP port " + std::to_string(port) + " for HTTP/HTTPS"; }

// The daemon works in a directory of its own ("--dir"), entered from
// another one, so the start-up error file is seen to land where it works.
// Its configuration opens no LDAP, SNMP or TFTP port.
class Ports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(TOLMUND_BINARY, X_OK), 0) << TOLMUND_BINARY;
        char const* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolmund-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        dir = root + "/work";
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        configure(free_port(), free_port());
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }

    void configure(int http, int https)
    {
        std::ofstream(dir + "/pbx.xml") << "<pbx-config><ip_http_port>" << http << "</ip_http_port><ip_https_port>"
                                        << https << "</ip_https_port><ip_ldap_port></ip_ldap_port>"
                                        << "<ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port></pbx-config>";
    }

    child_result start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--no-daemon", "--dir", dir});
        return run_child(TOLMUND_BINARY, args, root);
    }

    bool error_file_exists() const { return std::filesystem::exists(dir + "/pbx_startup_err.txt"); }
    std::string error_file() const { return slurp(dir + "/pbx_startup_err.txt"); }

    std::string root, dir;
};

TEST_F(Ports, FreePortsAreServed)
{
    int const http = free_port(), https = free_port();
    ASSERT_TRUE(http && https);
    child_result const r = start({"--http-port", std::to_string(http), "--https-port", std::to_string(https)});
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string const h = std::to_string(http), s = std::to_string(https);
    EXPECT_NE(r.err.find("HTTP on 0.0.0.0:" + h), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTPS on 0.0.0.0:" + s), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("LDAP"), std::string::npos) << r.err;
    EXPECT_FALSE(error_file_exists());
}

TEST_F(Ports, IPv4OnlyServesNoIPv6Listener)
{
    int const http = free_port(), https = free_port();
    ASSERT_TRUE(http && https);
    child_result const r =
        start({"--ipv6", "false", "--http-port", std::to_string(http), "--https-port", std::to_string(https)});
    ASSERT_TRUE(r.exited) << r.error << " signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(
        r.err.find("HTTP on 0.0.0.0:" + std::to_string(http) + ", HTTPS on 0.0.0.0:" + std::to_string(https) + ";"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("[::]"), std::string::npos) << r.err;
}

// Taken HTTP and HTTPS ports, given on the command line or configured.
TEST_F(Ports, TakenPortEndsStartUpWithTheErrorFile)
{
    held_port taken;
    ASSERT_NE(taken.port, 0);
    int const free1 = free_port(), free2 = free_port();
    ASSERT_TRUE(free1 && free2);
    std::string const t = std::to_string(taken.port);
    struct row {
        char const* name;
        int configured_http, configured_https;
        std::vector<std::string> args;
    };
    row const rows[] = {
        {"http on the command line", free1, free2, {"--http-port", t, "--https-port", std::to_string(free2)}},
        {"https on the command line", free1, free2, {"--https-port", t}},
        {"http configured", taken.port, free2, {}},
        // 0 is no override: the configured port stays.
        {"http configured, 0 given", taken.port, free2, {"--http-port", "0"}},
        {"https configured", free1, taken.port, {"--http-port", std::to_string(free1)}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(dir + "/pbx_startup_err.txt");
        configure(r.configured_http, r.configured_https);
        child_result const c = start(r.args);
        ASSERT_EQ(c.error, "");
        ASSERT_FALSE(c.timed_out);
        ASSERT_TRUE(c.exited) << "signal " << c.signal;
        EXPECT_EQ(c.exit_code, 1) << c.err;
        ASSERT_TRUE(error_file_exists());
        EXPECT_EQ(error_file(), fatal(taken.port));
        EXPECT_EQ(c.err.find("listening"), std::string::npos) << c.err;
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/pbx_startup_err.txt"));
}

TEST_F(Ports, TakenPortIsPassedOverWithoutPortChecking)
{
    held_port taken;
    ASSERT_NE(taken.port, 0);
    int const https = free_port();
    ASSERT_NE(https, 0);
    child_result const r =
        start({"--no-check-ports", "--http-port", std::to_string(taken.port), "--https-port", std::to_string(https)});
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(error_file_exists());
    EXPECT_EQ(r.err.find("0.0.0.0:" + std::to_string(taken.port)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTPS on 0.0.0.0:" + std::to_string(https)), std::string::npos) << r.err;
}

// The command-line ports replace the configured ones: a taken configured
// port does not matter once another is given.
TEST_F(Ports, CommandLinePortsReplaceTheConfiguredOnes)
{
    held_port taken_http, taken_https;
    ASSERT_TRUE(taken_http.port && taken_https.port);
    configure(taken_http.port, taken_https.port);
    int const http = free_port(), https = free_port();
    ASSERT_TRUE(http && https);
    child_result const r = start({"--http-port", std::to_string(http), "--https-port", std::to_string(https)});
    ASSERT_TRUE(r.exited) << r.error << " signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(error_file_exists());
    EXPECT_NE(r.err.find("HTTP on 0.0.0.0:" + std::to_string(http)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTPS on 0.0.0.0:" + std::to_string(https)), std::string::npos) << r.err;
    // Only in memory: the configuration file keeps its ports.
    EXPECT_NE(slurp(dir + "/pbx.xml").find("<ip_http_port>" + std::to_string(taken_http.port) + "</ip_http_port>"),
        std::string::npos);
}

} // namespace
