#pragma once
// An authority and a phone's certificate it signed, made with openssl, for
// the tests of phones that log in by their TLS client certificate, and the
// phone's request.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/tools.h"

namespace test_support {

// In the folder: an authority's root (root.pem, root.key) and a phone's
// certificate it signed for the MAC address (phone.pem, phone.key).
inline void make_phone_certificates(std::string const& folder, std::string const& mac, std::string const& root_name)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/req.cnf", std::ios::binary | std::ios::trunc)
        << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
           "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
           "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:"
        << mac << "\n";
    std::string const openssl = find_program("openssl");
    for (std::vector<std::string> const& args : std::vector<std::vector<std::string>> {
             {"req", "-x509", "-config", "req.cnf", "-extensions", "ca", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 "root.key", "-out", "root.pem", "-subj", "/CN=" + root_name, "-days", "30", "-sha256"},
             {"req", "-new", "-config", "req.cnf", "-newkey", "rsa:2048", "-nodes", "-keyout", "phone.key", "-out",
                 "phone.csr", "-subj", "/CN=" + mac},
             {"x509", "-req", "-in", "phone.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial", "-out",
                 "phone.pem", "-extfile", "req.cnf", "-extensions", "leaf", "-days", "10", "-sha256"}}) {
        child_result const c = run_child(openssl, args, folder, std::chrono::seconds(60));
        ASSERT_TRUE(c.exited && c.exit_code == 0) << args[0] << "\n" << c.err;
    }
}

// A phone's HTTPS request with its client certificate (certs: the folder
// above), from an address of its own: "200" when an installed authority
// vouches for it, "401" when it is asked for credentials.
inline std::string phone_https_status(int https_port, std::string const& certs)
{
    child_result const c = run_child(find_program("curl"),
        {"-k", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--interface", "127.0.0.2",
            "--cert", certs + "/phone.pem", "--key", certs + "/phone.key",
            "https://127.0.0.1:" + std::to_string(https_port) + "/usr_index.htm?auth=basic"},
        "/", std::chrono::seconds(30));
    EXPECT_TRUE(c.exited && c.exit_code == 0) << c.err;
    return c.out;
}

} // namespace test_support
