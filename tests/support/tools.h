#pragma once
// The outside programs the tests check the daemon against. `make test`
// installs every one of them; a test whose program is missing fails and
// names the Debian package, so that a run without its references is never
// green.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

// The program of that name on PATH (a path is taken as it stands); empty
// when there is none.
inline std::string find_program(char const* name)
{
    std::string const n = name;
    if (n.find('/') != std::string::npos)
        return access(name, X_OK) == 0 ? n : std::string();
    char const* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + n;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

namespace test_support {

// What a shell command writes to its standard output (empty when it cannot
// be started).
inline std::string command_output(std::string const& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    pclose(f);
    return out;
}

// The Debian package that brings a program, for the message of a test that
// cannot find it.
inline char const* package_of(std::string const& program)
{
    std::string const base = program.substr(program.rfind('/') + 1);
    struct row {
        char const* program;
        char const* package;
    } static const rows[] = {{"openssl", "openssl"}, {"curl", "curl"}, {"python3", "python3"}, {"baresip", "baresip"},
        {"sntp", "sntp"}, {"dnsmasq", "dnsmasq-base"}, {"gnutls-cli", "gnutls-bin"}, {"sipp", "sip-tester"},
        {"tar", "tar"}, {"ss", "iproute2"}, {"chromium", "chromium"}, {"chromedriver", "chromium-driver"},
        {"kamailio", "kamailio"}, {"kamcmd", "kamailio"}, {"ldapsearch", "ldap-utils"},
        {"snmpget", "snmp"}, {"snmpwalk", "snmp"}, {"snmpd", "snmpd"}, {"tftp", "tftp-hpa"},
        {"atftp", "atftp"}};
    for (row const& r : rows)
        if (base == r.program)
            return r.package;
    return "that provides it";
}

// Why the program cannot be run; empty when it can.
inline std::string missing_tool(char const* program)
{
    if (!find_program(program).empty())
        return std::string();
    return std::string(program) + " is not installed: install the Debian package " + package_of(program) +
        " (make test installs it)";
}

} // namespace test_support

// Fails the test (and returns from the calling void function) when the
// program is missing.
#define REQUIRE_TOOL(program)                                                                                      \
    do {                                                                                                           \
        std::string const why_missing_ = test_support::missing_tool(program);                                      \
        if (!why_missing_.empty())                                                                                 \
            GTEST_FAIL() << why_missing_;                                                                          \
    } while (0)

// A test that drives the daemon through Chromium. Under ThreadSanitizer it is
// left out: there the daemon's web threads serve the same requests in the
// HTTP tests, and a browser beside a daemon under TSan took a large part of
// that stage's time on two cores. It runs in the release and ASan builds.
#if defined(__SANITIZE_THREAD__)
#define REQUIRE_BROWSER() GTEST_SKIP() << "the browser tests run in the release and ASan builds"
#else
#define REQUIRE_BROWSER()                                                                                          \
    do {                                                                                                           \
        REQUIRE_TOOL("chromium");                                                                                  \
        REQUIRE_TOOL("chromedriver");                                                                              \
    } while (0)
#endif
