// The daemon's web ports at start, through the real binary: a port that is
// taken ends the start-up with exit code 1 and the start-up error file while
// ports are checked, and not otherwise; the command-line ports replace the
// configured ones.

#include "tests/support/daemon.h"
#include "tests/support/listening_child.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;

int ports_free_port(int* held = nullptr) { return test_support::free_port(SOCK_STREAM, held); }

// A listening socket on the IPv4 any address, where the daemon binds its
// first listener of a bare port: the daemon's bind of that port collides.
class held_port {
public:
    held_port()
    {
        int const probe = ports_free_port();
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

// The start-up error of a port, with its reason.
std::string fatal(int port, std::string const& service, int error = EADDRINUSE)
{
    return "FATAL: Could not open TCP port " + std::to_string(port) + " for " + service + ": " + strerror(error);
}

// The line in which the daemon names the listeners it serves.
std::string serving_line(std::string const& output)
{
    size_t const at = output.find("Serving ");
    if (at == std::string::npos)
        return std::string();
    return output.substr(at, output.find('\n', at) - at);
}

// The daemon works in a directory of its own ("--dir"), entered from
// another one, so the start-up error file is seen to land where it works.
// Its configuration opens no LDAP, SNMP or TFTP port.
class Ports : public ::testing::Test {
protected:
    daemon_process::options with(std::map<std::string, std::string> settings, std::vector<std::string> args)
    {
        daemon_process::options o;
        o.settings = std::move(settings);
        o.args = std::move(args);
        return o;
    }

    bool error_file_exists() const { return std::filesystem::exists(d.dir() + "/pbx_startup_err.txt"); }

    daemon_process d;
};

TEST_F(Ports, FreePortsAreServed)
{
    int http = 0, https = 0;
    daemon_process::options o;
    // Chosen again for each try: another test may take one meanwhile.
    o.choose_ports = [&](daemon_process::options& t) {
        http = ports_free_port();
        https = ports_free_port();
        t.args = {"--http-port", std::to_string(http), "--https-port", std::to_string(https)};
    };
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(http && https);
    std::string const h = std::to_string(http), s = std::to_string(https);
    std::string const line = serving_line(d.output());
    EXPECT_NE(line.find("HTTP on 0.0.0.0:" + h), std::string::npos) << line;
    EXPECT_NE(line.find("HTTPS on 0.0.0.0:" + s), std::string::npos) << line;
    EXPECT_EQ(line.find("LDAP"), std::string::npos) << line;
    EXPECT_FALSE(error_file_exists());
    for (int port : {http, https}) {
        test_support::tcp_client c;
        EXPECT_TRUE(c.connect(port)) << port;
    }
    EXPECT_TRUE(d.stop()) << d.output();
}

TEST_F(Ports, IPv4OnlyServesNoIPv6Listener)
{
    ASSERT_TRUE(d.start(with({}, {"--ipv6", "false"}))) << d.error;
    EXPECT_EQ(serving_line(d.output()),
        "Serving HTTP on 0.0.0.0:" + std::to_string(d.http_port) +
            ", HTTPS on 0.0.0.0:" + std::to_string(d.https_port));
    EXPECT_TRUE(d.stop()) << d.output();
}

// The line before "Serving" that begins with the text; empty when none.
std::string start_up_line(std::string const& output, std::string const& begin)
{
    std::istringstream lines(output.substr(0, output.find("Serving ")));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, begin.size(), begin) == 0)
            return line;
    return std::string();
}

// The operator who starts the daemon in the foreground sees every port it
// serves, with its address, and which side services are off and by which
// setting.
TEST_F(Ports, StartUpLinesNameEveryPort)
{
    struct row {
        char const* name;
        bool side_services;
    } const rows[] = {{"side services on", true}, {"side services and SIP over TLS off", false}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        int snmp = 0, tftp = 0, ntp = 0;
        daemon_process::options o;
        o.args = {"--ipv6", "false"};
        o.choose_ports = [&](daemon_process::options& t) {
            if (!r.side_services) {
                t.settings = {{"ip_sip_tls_port", ""}};
                return;
            }
            snmp = test_support::free_port(SOCK_DGRAM);
            tftp = test_support::free_port(SOCK_DGRAM);
            ntp = test_support::free_port(SOCK_DGRAM);
            t.settings = {{"ip_snmp_port", std::to_string(snmp)}, {"ip_tftp_port", std::to_string(tftp)},
                {"ip_ntp_port", std::to_string(ntp)}};
        };
        ASSERT_TRUE(d.start(o)) << d.error;
        std::string const out = d.output();
        EXPECT_EQ(start_up_line(out, "SIP "),
            "SIP on UDP 0.0.0.0:" + std::to_string(d.sip_udp_port) + ", TCP 0.0.0.0:" +
                std::to_string(d.sip_tcp_port) +
                (r.side_services ? ", TLS 0.0.0.0:" + std::to_string(d.sip_tls_port) : ", TLS off"))
            << out;
        EXPECT_EQ(start_up_line(out, "SNMP "),
            r.side_services ? "SNMP on UDP 0.0.0.0:" + std::to_string(snmp) + ", TFTP on UDP 0.0.0.0:" +
                    std::to_string(tftp) + ", SNTP on UDP 0.0.0.0:" + std::to_string(ntp)
                            : "SNMP off (ip_snmp_port), TFTP off (ip_tftp_port), SNTP off (ip_ntp_port)")
            << out;
        EXPECT_EQ(serving_line(out),
            "Serving HTTP on 0.0.0.0:" + std::to_string(d.http_port) +
                ", HTTPS on 0.0.0.0:" + std::to_string(d.https_port));
        EXPECT_TRUE(d.stop()) << d.output();
    }
}

// Taken HTTP and HTTPS ports, given on the command line or configured.
TEST_F(Ports, TakenPortEndsStartUpWithTheErrorFile)
{
    held_port taken;
    ASSERT_NE(taken.port, 0);
    std::string const t = std::to_string(taken.port);
    constexpr int free1 = -1, free2 = -2; // a free port, chosen for each row
    struct row {
        char const* name;
        int configured_http, configured_https, configured_ldap;
        std::vector<std::string> args;
        char const* service; // named in the message: the operator knows what to move
    };
    row const rows[] = {
        {"http on the command line", free1, free2, 0, {"--http-port", t, "--https-port", "free2"}, "HTTP"},
        {"https on the command line", free1, free2, 0, {"--https-port", t}, "HTTPS"},
        {"http configured", taken.port, free2, 0, {}, "HTTP"},
        // 0 is no override: the configured port stays.
        {"http configured, 0 given", taken.port, free2, 0, {"--http-port", "0"}, "HTTP"},
        {"https configured", free1, taken.port, 0, {"--http-port", "free1"}, "HTTPS"},
        {"ldap configured", free1, free2, taken.port, {}, "LDAP"},
    };
    // What another test's listener on one of the free ports looks like: the
    // start stopped at that port, before the taken one.
    auto const another_port_taken = [&](std::string const& error) {
        std::string const lead = "FATAL: Could not open TCP port ", in_use = std::string(": ") + strerror(EADDRINUSE);
        return error.rfind(lead, 0) == 0 && error.rfind(lead + std::to_string(taken.port) + " ", 0) != 0 &&
            error.size() > in_use.size() && error.compare(error.size() - in_use.size(), in_use.size(), in_use) == 0;
    };
    for (row const& given : rows) {
        SCOPED_TRACE(given.name);
        // The free ports are chosen as late as can be, yet a test beside
        // this one may bind one of them first: then the row is tried again
        // on others. A daemon that fails on the wrong port every time
        // still fails the row.
        std::string error;
        for (int attempt = 0; attempt < 5; attempt++) {
            row r = given;
            int const f1 = ports_free_port(), f2 = ports_free_port();
            ASSERT_TRUE(f1 && f2);
            for (int* p : {&r.configured_http, &r.configured_https})
                *p = *p == free1 ? f1 : *p == free2 ? f2 : *p;
            for (std::string& a : r.args)
                a = a == "free1" ? std::to_string(f1) : a == "free2" ? std::to_string(f2) : a;
            ASSERT_TRUE(d.prepare()) << d.error;
            std::filesystem::remove(d.dir() + "/pbx_startup_err.txt");
            ASSERT_TRUE(d.launch(with({{"ip_http_port", std::to_string(r.configured_http)},
                                          {"ip_https_port", std::to_string(r.configured_https)},
                                          {"ip_ldap_port", r.configured_ldap ? std::to_string(r.configured_ldap) : ""}},
                r.args)))
                << d.error;
            ASSERT_TRUE(d.wait_exit(30s)) << d.output();
            EXPECT_EQ(d.exit_code(), 1) << d.output();
            ASSERT_TRUE(error_file_exists());
            error = d.read_file("pbx_startup_err.txt");
            if (!another_port_taken(error))
                break;
        }
        EXPECT_EQ(error, fatal(taken.port, given.service));
        // On standard error too, where the operator looks.
        EXPECT_NE(d.output().find(fatal(taken.port, given.service) + "\n"), std::string::npos) << d.output();
        EXPECT_EQ(d.output().find("Serving"), std::string::npos) << d.output();
    }
    EXPECT_FALSE(std::filesystem::exists(d.root() + "/pbx_startup_err.txt"));
}

TEST_F(Ports, TakenPortIsPassedOverWithoutPortChecking)
{
    held_port taken;
    ASSERT_NE(taken.port, 0);
    int https = 0;
    std::string line;
    // Without port checking a free port that another test takes meanwhile is
    // passed over too: then it is tried again on another.
    for (int attempt = 0; attempt < 5; attempt++) {
        https = ports_free_port();
        ASSERT_NE(https, 0);
        ASSERT_TRUE(d.start(with({},
            {"--no-check-ports", "--http-port", std::to_string(taken.port), "--https-port", std::to_string(https)})))
            << d.error;
        line = serving_line(d.output());
        if (line.find("HTTPS on 0.0.0.0:" + std::to_string(https)) != std::string::npos)
            break;
        d.stop();
    }
    EXPECT_FALSE(error_file_exists());
    EXPECT_EQ(line.find("0.0.0.0:" + std::to_string(taken.port)), std::string::npos) << line;
    EXPECT_NE(line.find("HTTPS on 0.0.0.0:" + std::to_string(https)), std::string::npos) << line;
    // The operator reads that the port was left out, with its reason; a
    // start that goes on has nothing fatal to say.
    EXPECT_TRUE(d.wait_for_output(
        "Could not open TCP port " + std::to_string(taken.port) + " for HTTP: " + strerror(EADDRINUSE) + "; left out\n",
        10s))
        << d.output();
    EXPECT_EQ(d.output().find("FATAL"), std::string::npos) << d.output();
    EXPECT_TRUE(d.stop()) << d.output();
}

// The command-line ports replace the configured ones: a taken configured
// port does not matter once another is given.
TEST_F(Ports, CommandLinePortsReplaceTheConfiguredOnes)
{
    held_port taken_http, taken_https;
    ASSERT_TRUE(taken_http.port && taken_https.port);
    int http = 0, https = 0;
    auto o = with(
        {{"ip_http_port", std::to_string(taken_http.port)}, {"ip_https_port", std::to_string(taken_https.port)}}, {});
    o.choose_ports = [&](daemon_process::options& t) {
        http = ports_free_port();
        https = ports_free_port();
        t.args = {"--http-port", std::to_string(http), "--https-port", std::to_string(https)};
    };
    ASSERT_TRUE(d.start(o)) << d.error;
    EXPECT_FALSE(error_file_exists());
    std::string const line = serving_line(d.output());
    EXPECT_NE(line.find("HTTP on 0.0.0.0:" + std::to_string(http)), std::string::npos) << line;
    EXPECT_NE(line.find("HTTPS on 0.0.0.0:" + std::to_string(https)), std::string::npos) << line;
    // The override holds for this run only: however often the start-up saves
    // the configuration, the file keeps its own ports.
    std::string const saved = d.read_file("pbx.xml");
    EXPECT_NE(saved.find("<ip_http_port>" + std::to_string(taken_http.port) + "</ip_http_port>"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<ip_https_port>" + std::to_string(taken_https.port) + "</ip_https_port>"), std::string::npos)
        << saved;
    EXPECT_TRUE(d.stop()) << d.output();
}

// When no web listener can be opened the web ports fall back to 80 and 443
// for this run only: the operator's ports stay in "pbx.xml", however often
// the start-up saves it, and are tried again at the next start.
TEST_F(Ports, FallbackPortsAreNotSaved)
{
    held_port taken_http, taken_https;
    ASSERT_TRUE(taken_http.port && taken_https.port);
    std::string const h = std::to_string(taken_http.port), s = std::to_string(taken_https.port);
    // IPv4 only: the held ports are IPv4 ones.
    ASSERT_TRUE(d.start(with({{"ip_http_port", h}, {"ip_https_port", s}}, {"--no-check-ports", "--ipv6", "false"})))
        << d.error;
    EXPECT_TRUE(d.wait_for_output("Could not get http port, resetting to use default setting", 10s)) << d.output();
    std::string const saved = d.read_file("pbx.xml");
    EXPECT_NE(saved.find("<ip_http_port>" + h + "</ip_http_port>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<ip_https_port>" + s + "</ip_https_port>"), std::string::npos) << saved;
    EXPECT_TRUE(d.stop()) << d.output();
}

} // namespace

// The tests' own choice of ports: tests run side by side, each in a process
// of its own, and a port one chose must not be chosen by another before its
// program binds it; a program is taken as listening only on its own socket.
TEST(TestPorts, APortChosenHereIsNotChosenByAnotherTestProcess)
{
    int const port = test_support::free_port(SOCK_DGRAM);
    ASSERT_GT(port, 0);
    // Let go at once, as a test does before its program binds it.
    pid_t const other = fork();
    if (other == 0)
        _exit(test_support::reserve_port(port) ? 1 : 0);
    ASSERT_GT(other, 0);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process could choose port " << port;
    EXPECT_FALSE(test_support::reserve_port(port)) << "chosen twice in one process";
}

TEST(TestPorts, OnlyTheProgramsOwnSocketShowsItListening)
{
    int held = -1;
    int const port = test_support::free_port(SOCK_STREAM, &held);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(test_support::process_listens(getpid(), port));
    // Another program: the port answers, but not its socket.
    test_support::listening_child python;
    ASSERT_TRUE(python.start(
        find_program("python3"),
        [](int p) {
            return std::vector<std::string> {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(p)};
        },
        "/tmp"))
        << python.error;
    EXPECT_TRUE(test_support::tcp_port_listening(port));
    EXPECT_FALSE(test_support::process_listens(python.pid(), port));
    EXPECT_TRUE(test_support::process_listens(python.pid(), python.port()));
    EXPECT_FALSE(test_support::process_listens(getpid(), python.port()));
    close(held);
    EXPECT_FALSE(test_support::process_listens(getpid(), port));
}
