// `make run` as a user who is not root: the standard ports below 1024 are
// passed over whatever RUN_ARGS adds, or the daemon ends on the first of
// them it cannot open. The Makefile is read in a folder of its own (the
// checkout may be closed to other users) and only printed (`make -n`).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"

namespace {

namespace fs = std::filesystem;

// The daemon's command line that `make -n run` prints, with the arguments
// given to make, as an unprivileged user.
child_result printed_run(std::string const& dir, std::vector<std::string> const& make_args)
{
    std::vector<std::string> args;
    std::string program = "/usr/bin/make";
    if (geteuid() == 0) {
        program = "/usr/bin/setpriv";
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/make"};
    }
    args.insert(args.end(), {"-n", "-f", dir + "/Makefile", "run"});
    args.insert(args.end(), make_args.begin(), make_args.end());
    return run_child(program, args, dir, std::chrono::seconds(30));
}

std::string daemon_line(std::string const& out)
{
    std::size_t const at = out.find("exec build/tolmund");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

TEST(MakeRun, UnprivilegedUserKeepsTheDaemonOffPortsItCannotOpen)
{
    char pattern[] = "/tmp/tolmund-make-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string const dir = pattern;
    fs::copy_file(test_support::source_dir() + "/Makefile", dir + "/Makefile");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
            fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir + "/Makefile", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
            fs::perms::others_read);
    struct row {
        char const* name;
        std::vector<std::string> make_args;
        char const* web;
    } const rows[] = {
        {"the Makefile's ports", {}, "--http-port 8080 --https-port 8443"},
        {"ports of RUN_ARGS", {"RUN_ARGS=--http-port 9080 --https-port 9443"}, "--http-port 9080 --https-port 9443"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        child_result const c = printed_run(dir, r.make_args);
        ASSERT_EQ(c.exit_code, 0) << c.error << c.err;
        std::string const line = daemon_line(c.out);
        ASSERT_FALSE(line.empty()) << c.out;
        EXPECT_NE(line.find("--no-check-ports"), std::string::npos) << line;
        EXPECT_NE(line.find(r.web), std::string::npos) << line;
    }
    fs::remove_all(dir);
}

// `make extensions` hands the domain given to it on to the script, and none
// when none is given (the script then takes "localhost").
TEST(MakeRun, ExtensionsGoToTheDomainGiven)
{
    std::string const makefile = test_support::source_dir() + "/Makefile";
    struct row {
        char const* name;
        std::vector<std::string> make_args;
        std::string line;
    } const rows[] = {
        {"no domain", {"EXT=41:secret-41"}, "tools/add-extensions.sh  \"" + test_support::source_dir() + "/run\" 41:secret-41"},
        {"a domain", {"EXT=41:secret-41 42:secret-42", "DOMAIN=example.com"},
            "tools/add-extensions.sh -d \"example.com\" \"" + test_support::source_dir() + "/run\" 41:secret-41 42:secret-42"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"-n", "-f", makefile, "extensions"};
        args.insert(args.end(), r.make_args.begin(), r.make_args.end());
        child_result const c = run_child("/usr/bin/make", args, test_support::source_dir(), std::chrono::seconds(30));
        ASSERT_EQ(c.exit_code, 0) << c.error << c.err;
        EXPECT_NE(c.out.find(r.line), std::string::npos) << c.out;
    }
}

} // namespace
