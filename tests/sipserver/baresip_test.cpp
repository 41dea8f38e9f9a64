// A real client: baresip registers with a password and shows in the
// daemon's registrations table.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;

std::string const password = "bare-Sip-7";

// A child process, killed and reaped when the test leaves.
struct child {
    pid_t pid = -1;
    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string slurp(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(Baresip, RegistersWithAPasswordAndShowsInTheTable)
{
    REQUIRE_TOOL("/usr/bin/baresip");
    daemon_process d;
    daemon_process::options o;
    o.args = {"--log", "9"};
    // Bindings are written to disk, where the test reads them.
    o.settings = {{"save_registration", "true"}};
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "100"}, {"display", "100"}}},
        {"extensions", 1, {{"password", password}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const conf = d.root() + "/baresip";
    std::filesystem::create_directories(conf);
    // A port found free may be taken by another process before baresip binds
    // it; it then quits at once and is started again on a fresh port.
    child client;
    for (int attempt = 0; attempt < 5; attempt++) {
        int const port = test_support::free_sip_listen_port();
        ASSERT_GT(port, 0);
        std::ofstream(conf + "/config") << "sip_listen\t127.0.0.1:" << port << "\n"
                                        << "module_path\t/usr/lib/baresip/modules\n"
                                        << "module\tg711.so\n"
                                        << "module_app\taccount.so\n";
        std::ofstream(conf + "/accounts") << "<sip:100@127.0.0.1:" << d.sip_udp_port
                                          << ";transport=udp>;auth_pass=" << password << ";regint=600\n";
        client.pid = fork();
        ASSERT_GE(client.pid, 0);
        if (client.pid == 0) {
            int const out = open((conf + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            int const in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            // It quits by itself at the latest after 30 s.
            execl("/usr/bin/baresip", "baresip", "-f", conf.c_str(), "-t", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Registering, or quit (or quitting) for want of its port.
        bool reaped = false, lost_port = false;
        auto const deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            reaped = waitpid(client.pid, nullptr, WNOHANG) == client.pid;
            lost_port = reaped || slurp(conf + "/output").find("Address already in use") != std::string::npos;
            if (lost_port || d.wait_for_output("<sns:RegisterResponse>", 50ms))
                break;
        }
        if (!lost_port)
            break;
        if (!reaped) {
            kill(client.pid, SIGKILL);
            waitpid(client.pid, nullptr, 0);
        }
        client.pid = -1;
    }
    ASSERT_GT(client.pid, 0) << slurp(conf + "/output");

    // The call-control half admits the binding: a 200 on the bus.
    ASSERT_TRUE(d.wait_for_output("<sns:RegisterResponse>", 15000ms))
        << d.output() << slurp(conf + "/output");
    ASSERT_TRUE(d.wait_for_output("<Code>200</Code>", 5000ms)) << d.output() << slurp(conf + "/output");
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::string rows;
    for (auto const& e : std::filesystem::directory_iterator(d.dir() + "/registrations"))
        rows += slurp(e.path().string());
    // Its contact (baresip adds a suffix to the user), its agent and the
    // account it registered.
    EXPECT_NE(rows.find("<contact>&lt;sip:100-"), std::string::npos) << rows << slurp(conf + "/output");
    EXPECT_NE(rows.find("<user_agent>baresip"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<tuser>1</tuser>"), std::string::npos) << rows;
}
