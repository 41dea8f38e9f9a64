#pragma once
// An authority and a phone's certificate it signed, made with openssl, for
// the tests of phones that log in by their TLS client certificate.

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

} // namespace test_support
