// Overload of call set-ups through the real daemon: SIPp calls an extension
// (a SIPp server registered as it) faster than the exchange keeps up with,
// or with more calls held open than its leg table holds. Every call either
// completes, answered in time, or is refused with 503 and Retry-After
// before anything rings; the exchange sends no BYE of its own into a call.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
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

// What SIPp's caller saw of an overload run: its screen's counts, and from
// its message trace the 503s received (each checked for Retry-After) and
// the BYEs the exchange sent into calls.
struct overload_run {
    long ok = -1, failed = -1, refused = -1;
    int refusals = 0, byes = 0;
    std::string screen, errors, log;
};

struct overload_load {
    int rate;      // calls started per second
    int calls;     // calls in all
    int hold_ms;   // from the ACK to the caller's BYE
    int answer_ms; // an answer later than this fails the call
};

// A daemon with ten callers and the callee 1010 (a SIPp server registered
// as it), the settings given, and SIPp's caller calling it under the load.
// Refusals 503 without Retry-After fail the test.
overload_run run_overload(std::map<std::string, std::string> const& settings, overload_load const& load)
{
    overload_run r;
    int const uas_port = test_support::free_port(SOCK_DGRAM);
    EXPECT_NE(uas_port, 0);
    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    // All calls come from one address: no rate limit per source.
    o.settings["max_udp_invite"] = "0";
    for (auto const& [name, value] : settings)
        o.settings[name] = value;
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
    if (!d.prepare()) {
        ADD_FAILURE() << d.error;
        return r;
    }
    // SIPp's files go below the daemon's folder, where they are read back.
    std::string const dir = d.dir();
    std::string const scenarios = test_support::source_dir() + "/bench/sipp/";
    // The whole run, from the first call to the last BYE, with margin.
    int const run_s = load.calls / load.rate + (load.hold_ms + load.answer_ms) / 1000 + 6;
    // The callee answers whatever comes until the run is over.
    child_result callee;
    std::thread runner([&] {
        callee = run_child(find_program("sipp"),
            {"-sf", scenarios + "call_uas.xml", "-i", "127.0.0.1", "-p", std::to_string(uas_port), "-mi", "127.0.0.1",
                "-mp", std::to_string(test_support::free_port(SOCK_DGRAM)), "-nostdin", "-timeout",
                std::to_string(run_s) + "s"},
            dir, std::chrono::seconds(run_s + 10));
    });
    bool const started = test_support::udp_port_taken_within(uas_port) && d.start(o);
    if (!started) {
        runner.join();
        ADD_FAILURE() << "SIPp or the daemon did not start: " << d.error;
        return r;
    }
    {
        std::ofstream csv(dir + "/callers.csv");
        csv << "SEQUENTIAL\n";
        for (int i = 0; i < 10; i++)
            csv << 1000 + i << ";1010\n";
    }
    child_result const caller = run_child(find_program("sipp"),
        {"-sf", scenarios + "call_uac_refusable.xml", "-inf", dir + "/callers.csv", "-i", "127.0.0.1", "-p",
            std::to_string(test_support::free_port(SOCK_DGRAM)), "-mi", "127.0.0.1", "-mp",
            std::to_string(test_support::free_port(SOCK_DGRAM)), "-m", std::to_string(load.calls), "-r",
            std::to_string(load.rate), "-l", "1000", "-d", std::to_string(load.hold_ms), "-recv_timeout",
            std::to_string(load.answer_ms), "-timeout", std::to_string(run_s) + "s", "-nostdin", "-trace_screen",
            "-screen_file", dir + "/screen.txt", "-trace_msg", "-message_file", dir + "/messages.txt", "-trace_err",
            "-error_file", dir + "/errors.txt", "127.0.0.1:" + std::to_string(d.sip_udp_port)},
        dir, std::chrono::seconds(run_s + 15));
    runner.join();
    EXPECT_FALSE(caller.timed_out) << caller.err;
    r.screen = d.read_file("screen.txt");
    r.errors = d.read_file("errors.txt");
    r.log = d.output();
    r.ok = overload_screen_count(r.screen, std::regex(R"(Successful call\s+\|\s+\d+\s+\|\s+(\d+))"));
    r.failed = overload_screen_count(r.screen, std::regex(R"(Failed call\s+\|\s+\d+\s+\|\s+(\d+))"));
    r.refused = overload_screen_count(r.screen, std::regex(R"(\n\s+503 <-+\s+(\d+))"));

    std::string const messages = d.read_file("messages.txt");
    std::regex const received(R"(message received \[\d+\] bytes :\s*\n\s*\n([^\n]*)\n)");
    for (std::sregex_iterator i(messages.begin(), messages.end(), received), end; i != end; ++i) {
        std::string const start = (*i)[1];
        if (start.rfind("SIP/2.0 503", 0) == 0) {
            r.refusals++;
            size_t const next = messages.find("\n-----", size_t(i->position(0)) + size_t(i->length(0)));
            std::string const text = messages.substr(size_t(i->position(0)), next == std::string::npos
                    ? std::string::npos
                    : next - size_t(i->position(0)));
            EXPECT_NE(text.find("Retry-After:"), std::string::npos) << text;
        }
        r.byes += start.rfind("BYE ", 0) == 0;
    }
    return r;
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
    // 200 calls a second for three seconds, each held 0.2 s; an answer
    // later than two seconds (five under ASan) fails the call. Past a
    // quarter of a second that a bus message waits, new calls are refused.
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized daemon answers two to three times slower: on a loaded
    // machine its first calls passed two seconds before the gate's quarter
    // of a second had.
    int const answer_ms = 5000;
#else
    int const answer_ms = 2000;
#endif
    overload_run const r = run_overload({{"call_setup_wait", "250"}}, {200, 600, 200, answer_ms});
    // Every call either completed or was refused before ringing.
    EXPECT_EQ(r.failed, 0) << r.errors.substr(0, 4000) << "\n" << r.screen << r.log;
    // The exchange was overloaded, and took calls all the same.
    EXPECT_GT(r.refused, 0) << r.screen;
    EXPECT_GT(r.ok - r.refused, 0) << r.screen;
    // A 503 the exchange repeats before the caller's ACK reaches it is one
    // refusal on SIPp's screen and two in its trace.
    EXPECT_GE(r.refusals, r.refused);
    // No BYE came from the exchange into a call.
    EXPECT_EQ(r.byes, 0);
}

// More calls than the leg table holds, each held three seconds: the table
// set to 40 slots (20 two-party calls), 4 of them kept for the calls taken,
// and 100 calls a second for six seconds. Every call beyond what fits is
// refused 503 with Retry-After before it rings; every caller gets a final
// answer; no answered call is ended by the exchange.
TEST(Overload, CallsBeyondTheLegTableAreRefusedBeforeRinging)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a timed load test: it runs in the release and ASan builds";
#endif
    REQUIRE_TOOL("sipp");
    overload_run const r =
        run_overload({{"call_legs", "40"}, {"call_leg_reserve", "4"}, {"call_setup_wait", "0"}}, {100, 600, 3000, 4000});
    EXPECT_EQ(r.failed, 0) << r.errors.substr(0, 4000) << "\n" << r.screen << r.log;
    // At most 18 calls are up at once, each for three seconds: of 600
    // calls in six seconds most are refused, and those that fit answered.
    EXPECT_GE(r.refused, 600 - 6 * 18) << r.screen;
    EXPECT_GT(r.ok - r.refused, 0) << r.screen;
    EXPECT_GE(r.refusals, r.refused);
    EXPECT_EQ(r.byes, 0);
}

} // namespace
