#pragma once
// libsrtp as the SRTP peer of a test (tests/support/srtp_peer.py, with
// Debian's python3-pylibsrtp): a standard implementation to check the
// exchange's SRTP and SRTCP against, both ways.

#include <string>
#include <vector>

#include "foundation/str.h"
#include "foundation/utils.h"
#include "tests/support/daemon.h"
#include "tests/support/tools.h"

namespace test_support {

// The Debian python, which has Debian's modules (another python3 on the
// path may not).
inline char const* const srtp_peer_python = "/usr/bin/python3";

// Why libsrtp cannot be the peer; empty when it can.
inline std::string srtp_peer_missing()
{
    if (command_output(std::string(srtp_peer_python) + " -c 'import pylibsrtp; print(1)' 2>/dev/null") == "1\n")
        return std::string();
    return "pylibsrtp is not installed: install the Debian package python3-pylibsrtp (make test installs it)";
}

// The two suites with a tag: libsrtp's name for each and its SRTP tag bytes.
struct srtp_peer_suite {
    char const* suite;
    int tag;
};
inline srtp_peer_suite const srtp_peer_suites[] = {{"80", 10}, {"32", 4}};

// One step: "protect", "unprotect", "protect_rtcp" or "unprotect_rtcp" of a
// packet under a suite ("80" or "32") and a 30-byte SDES key.
struct srtp_peer_step {
    std::string op;
    std::string suite;
    str key;
    str packet;
};

// Each step's result as bytes; empty for a step libsrtp refused (its reason
// goes to `refusals`). Steps with the same direction and key share a session.
inline std::vector<str> srtp_peer_run(std::vector<srtp_peer_step> const& steps, std::string* refusals = nullptr)
{
    std::string command = std::string(srtp_peer_python) + " " + source_dir() + "/tests/support/srtp_peer.py";
    for (srtp_peer_step const& s : steps)
        command += " " + s.op + ":" + s.suite + ":" + utils::bin2hex(s.key, false).c_str() + ":"
            + utils::bin2hex(s.packet, false).c_str();
    std::string const out = command_output(command + " 2>&1");
    std::vector<str> results;
    for (size_t at = 0; at < out.size() && results.size() < steps.size();) {
        size_t eol = out.find('\n', at);
        if (eol == std::string::npos)
            eol = out.size();
        std::string const line = out.substr(at, eol - at);
        if (line.rfind("refused:", 0) == 0 && refusals)
            *refusals += line + "\n";
        results.push_back(line.rfind("refused:", 0) == 0 ? str() : utils::hex2bin(str(line.c_str())));
        at = eol + 1;
    }
    if (results.size() < steps.size() && refusals)
        *refusals += out;
    results.resize(steps.size());
    return results;
}

} // namespace test_support

// Fails the test (and returns from the calling void function) when libsrtp
// cannot be the peer.
#define REQUIRE_SRTP_PEER()                                                                                        \
    do {                                                                                                           \
        std::string const why_missing_ = test_support::srtp_peer_missing();                                        \
        if (!why_missing_.empty())                                                                                 \
            GTEST_FAIL() << why_missing_;                                                                          \
    } while (0)
