// Overload of call set-ups through the real daemon: SIPp calls an extension
// (a SIPp server registered as it) at a rate the exchange does not keep up
// with, its admission limit set low. Every call either completes, answered
// within two seconds, or is refused with 503 and Retry-After before
// anything rings; the exchange sends no BYE of its own into a call.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;

// The last cumulative count of a line of SIPp's screen ("Successful call",
// "Failed call"), or of a message line ("503 <----------"); -1 when absent.
long overload_screen_count(std::string const& screen, std::regex const& line)
{
    long n = -1;
    for (std::sregex_iterator i(screen.begin(), screen.end(), line), end; i != end; ++i)
        n = std::stol((*i)[1]);
    return n;
}

TEST(Overload, NewCallsAreRefusedEarlyAndAnsweredOnesKept)
{
#if defined(__SANITIZE_THREAD__)
    // The property is timed (an answer within two seconds); a daemon under
    // ThreadSanitizer runs several times slower than its admission limit
    // assumes. It runs in the release and ASan builds.
    GTEST_SKIP() << "a timed load test: it runs in the release and ASan builds";
#endif
    REQUIRE_TOOL("sipp");
    int const uas_port = test_support::free_port(SOCK_DGRAM);
    ASSERT_NE(uas_port, 0);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    // All calls come from one address: no rate limit per source. Past 20
    // messages waiting on the bus, new calls are refused.
    o.settings["max_udp_invite"] = "0";
    o.settings["call_setup_backlog"] = "20";
    // Ten callers and the callee 1010, registered at the SIPp server.
    o.rows = {{"domains", 1, {{"name", "localhost"}}}, {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
    for (int n = 1; n <= 11; n++) {
        std::string const id = std::to_string(n), name = std::to_string(999 + n);
        o.rows.push_back({"users", n, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
        o.rows.push_back({"user_alias", n, {{"user", id}, {"domain", "1"}, {"name", name}, {"display", name}}});
        o.rows.push_back({"extensions", n, {{"password", ""}, {"mb_enable", "false"}}});
    }
    o.rows.push_back({"registrations", 1,
        {{"domain", "1"}, {"fuser", "11"}, {"tuser", "11"},
            {"contact", "sip:1010@127.0.0.1:" + std::to_string(uas_port)}, {"date", "0100000000000000"},
            {"ad", std::to_string(std::time(nullptr) + 3600) + ".0"}}});
    ASSERT_TRUE(d.prepare()) << d.error;
    // SIPp's files go below the daemon's folder, where they are read back.
    std::string const dir = d.dir();
    std::string const scenarios = test_support::source_dir() + "/bench/sipp/";
    // The callee answers whatever comes for eight seconds.
    child_result callee;
    std::thread runner([&] {
        callee = run_child(find_program("sipp"),
            {"-sf", scenarios + "call_uas.xml", "-i", "127.0.0.1", "-p", std::to_string(uas_port), "-mi", "127.0.0.1",
                "-mp", std::to_string(test_support::free_port(SOCK_DGRAM)), "-nostdin", "-timeout", "8s"},
            dir, 20s);
    });
    ASSERT_TRUE(test_support::udp_port_taken_within(uas_port)) << "SIPp did not start";
    ASSERT_TRUE(d.start(o)) << d.error;

    {
        std::ofstream csv(dir + "/callers.csv");
        csv << "SEQUENTIAL\n";
        for (int i = 0; i < 10; i++)
            csv << 1000 + i << ";1010\n";
    }
    // 200 calls a second for three seconds; an answer later than two
    // seconds fails the call.
    child_result const caller = run_child(find_program("sipp"),
        {"-sf", scenarios + "call_uac_refusable.xml", "-inf", dir + "/callers.csv", "-i", "127.0.0.1", "-p",
            std::to_string(test_support::free_port(SOCK_DGRAM)), "-mi", "127.0.0.1", "-mp",
            std::to_string(test_support::free_port(SOCK_DGRAM)), "-m", "600", "-r", "200", "-l", "1000",
            "-recv_timeout", "2000", "-timeout", "15s", "-nostdin", "-trace_screen", "-screen_file",
            dir + "/screen.txt", "-trace_msg", "-message_file", dir + "/messages.txt", "-trace_err", "-error_file",
            dir + "/errors.txt", "127.0.0.1:" + std::to_string(d.sip_udp_port)},
        dir, 30s);
    runner.join();
    EXPECT_FALSE(caller.timed_out) << caller.err;
    std::string const screen = d.read_file("screen.txt");
    std::string const errors = d.read_file("errors.txt");
    long const ok = overload_screen_count(screen, std::regex(R"(Successful call\s+\|\s+\d+\s+\|\s+(\d+))"));
    long const failed = overload_screen_count(screen, std::regex(R"(Failed call\s+\|\s+\d+\s+\|\s+(\d+))"));
    long const refused = overload_screen_count(screen, std::regex(R"(\n\s+503 <-+\s+(\d+))"));
    EXPECT_EQ(failed, 0) << errors.substr(0, 4000) << "\n" << screen << d.output();
    // The exchange was overloaded, and took calls all the same.
    EXPECT_GT(refused, 0) << screen;
    EXPECT_GT(ok - refused, 0) << screen;

    // Every 503 asks the caller to come back later; no BYE came from the
    // exchange into a call.
    std::string const messages = d.read_file("messages.txt");
    std::regex const received(R"(message received \[\d+\] bytes :\s*\n\s*\n([^\n]*)\n)");
    int refusals = 0, byes = 0;
    for (std::sregex_iterator i(messages.begin(), messages.end(), received), end; i != end; ++i) {
        std::string const start = (*i)[1];
        if (start.rfind("SIP/2.0 503", 0) == 0) {
            refusals++;
            size_t const next = messages.find("\n-----", size_t(i->position(0)) + size_t(i->length(0)));
            std::string const text = messages.substr(size_t(i->position(0)), next == std::string::npos
                    ? std::string::npos
                    : next - size_t(i->position(0)));
            EXPECT_NE(text.find("Retry-After:"), std::string::npos) << text;
        }
        byes += start.rfind("BYE ", 0) == 0;
    }
    // A 503 the exchange repeats before the caller's ACK reaches it is one
    // refusal on SIPp's screen and two in its trace.
    EXPECT_GE(refusals, refused);
    EXPECT_EQ(byes, 0);
}

} // namespace
