#pragma once
// The independent references of the cryptography tests: the openssl command
// line tool and python3, each run with a deadline in a temporary directory.
// A test whose tool is missing fails and names its package (REQUIRE_TOOL).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/str.h"
#include "foundation/utils.h"
#include "tests/runtime/child_process.h"
#include "tests/support/text.h"

namespace crypto_tools {

inline std::string to_std(str const& s) { return test_text::text(s); }
inline str to_str(std::string const& s) { return str(s.data(), int(s.size())); }

// A directory of its own, removed with its files at the end.
class scratch {
public:
    scratch()
    {
        char tmpl[] = "/tmp/tolmund_sec_XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~scratch()
    {
        if (!path.empty())
            run_child("/bin/rm", {"-rf", path}, "/", std::chrono::seconds(20));
    }
    scratch(scratch const&) = delete;
    scratch& operator=(scratch const&) = delete;

    std::string file(std::string const& name) const { return path + "/" + name; }
    void write(std::string const& name, std::string const& content) const
    {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    std::string read(std::string const& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string path;
};

// Runs the tool (by name, on PATH) in dir; the result of a failed or slow
// run carries its error output in `error`.
inline child_result tool(std::string const& name, std::vector<std::string> const& args, std::string const& dir,
    std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    // The system's own interpreter when there is one: a version manager's
    // shim on PATH costs a shell and its start-up on every run.
    std::string bin = name == "python3" && access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                                                : find_program(name.c_str());
    child_result r;
    if (bin.empty()) {
        r.error = name + " not found";
        return r;
    }
    r = run_child(bin, args, dir, timeout);
    if (r.error.empty() && (r.timed_out || !r.exited || r.exit_code != 0))
        r.error = name + " failed (" + (r.timed_out ? "timed out" : "exit " + std::to_string(r.exit_code)) + "): " + r.err;
    return r;
}

// openssl with its arguments split at blanks, in dir; fails the test on error.
inline std::string openssl(scratch const& dir, std::string const& args)
{
    std::vector<std::string> v;
    std::istringstream in(args);
    for (std::string w; in >> w;)
        v.push_back(w);
    child_result const r = tool("openssl", v, dir.path);
    EXPECT_EQ(r.error, "") << "openssl " << args;
    return r.out;
}

// In dir: a root authority named root_name (root.pem, root.key) and a leaf
// for "localhost" that it signed (leaf.pem, leaf.key), as a server serves it.
inline void make_localhost_pki(scratch const& dir, std::string const& root_name)
{
    dir.write("req.cnf",
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
        "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
        "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost\n");
    openssl(dir, "req -x509 -config req.cnf -extensions ca -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj /CN="
            + root_name + " -days 30 -sha256");
    openssl(dir, "req -new -config req.cnf -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost");
    openssl(dir, "x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -out leaf.pem -extfile req.cnf "
                 "-extensions leaf -days 10 -sha256");
}

// Such a PKI in a scratch folder of its own, for a suite; null without
// openssl.
inline scratch* new_localhost_pki(std::string const& root_name)
{
    if (find_program("openssl").empty())
        return nullptr;
    scratch* dir = new scratch;
    make_localhost_pki(*dir, root_name);
    return dir;
}

// Splits a client's flight of TLS records before its first ChangeCipherSpec:
// bytes keeps the records before it (Certificate, ClientKeyExchange,
// CertificateVerify), the result is the rest (ChangeCipherSpec, Finished),
// which a client holding its handshake sends later. Empty when the bytes hold
// no ChangeCipherSpec.
inline str split_before_change_cipher_spec(str& bytes)
{
    for (int at = 0; at + 5 <= bytes.length(); at += 5 + (bytes[at + 3] << 8 | bytes[at + 4]))
        if (bytes[at] == 20) {
            str const rest = bytes.substr(at);
            bytes = bytes.substr(0, at);
            return rest;
        }
    return str();
}

} // namespace crypto_tools
