// A certificate the exchange does not accept, met on a real TLS connection:
// a trunk's outbound proxy is openssl s_server presenting a self-signed
// certificate; the exchange's TLS client refuses it, and the certificate
// waits for the administrator as a row of `certificates` with the name it
// carries and the kind "rs" (a server's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/listening_child.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::daemon_process;

// The rows of a table on disk whose text holds every one of the pieces.
std::string row_holding(std::string const& table_dir, std::vector<std::string> const& pieces)
{
    std::error_code e;
    for (auto const& f : fs::directory_iterator(table_dir, e)) {
        std::ifstream in(f.path());
        std::stringstream s;
        s << in.rdbuf();
        std::string const text = s.str();
        bool all = true;
        for (auto const& p : pieces)
            all = all && text.find(p) != std::string::npos;
        if (all)
            return text;
    }
    return {};
}

// The Base64 text between two markers, without line breaks; empty when a
// marker is missing.
std::string base64_between(std::string const& text, std::string const& begin, std::string const& end)
{
    size_t const from = text.find(begin);
    size_t const to = from == std::string::npos ? from : text.find(end, from);
    if (to == std::string::npos)
        return {};
    std::string out;
    for (char c : text.substr(from + begin.size(), to - from - begin.size()))
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

TEST(CertificateReportsDaemon, ProvidersUntrustedCertificateWaitsForApproval)
{
    std::string const openssl = find_program("openssl");
    ASSERT_FALSE(openssl.empty()) << "openssl is not installed";
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    std::string const dir = d.root() + "/provider";
    fs::create_directories(dir);
    child_result const made = run_child(openssl,
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=provider.example.com", "-days", "2", "-keyout",
            "provider.key", "-out", "provider.pem"},
        dir, 60s);
    ASSERT_EQ(made.exit_code, 0) << made.error << made.err;

    test_support::listening_child server;
    ASSERT_TRUE(server.start(
        openssl,
        [](int port) {
            return std::vector<std::string> {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                "provider.pem", "-key", "provider.key", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-quiet"};
        },
        dir))
        << server.error;
    int const port = server.port();

    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    std::string const at = "127.0.0.1:" + std::to_string(port);
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"trunks", 1,
            {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
                {"reg_registrar", at}, {"reg_pass", "secret"}, {"outbound_proxy", "sip:" + at + ";transport=tls"},
                {"expires", "60"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    // The row is written when the report arrives: polled on disk, bounded.
    std::string row;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (row.empty() && std::chrono::steady_clock::now() < deadline) {
        row = row_holding(d.dir() + "/certificates", {"provider.example.com", ">rs<"});
        if (row.empty())
            poll(nullptr, 0, 50);
    }
    ASSERT_FALSE(row.empty()) << d.output();
    // The certificate itself: the Base64 of the one s_server presented.
    std::ifstream pem_file(dir + "/provider.pem");
    std::stringstream pem_text;
    pem_text << pem_file.rdbuf();
    std::string const pem = pem_text.str();
    EXPECT_EQ(base64_between(row, "---BEGIN CERTIFICATE---", "---END CERTIFICATE---"),
        base64_between(pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"))
        << row;

    // Saved for the administrator: the row is on disk once the exchange stops.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_FALSE(row_holding(d.dir() + "/certificates", {"provider.example.com", ">rs<"}).empty());
}

} // namespace
