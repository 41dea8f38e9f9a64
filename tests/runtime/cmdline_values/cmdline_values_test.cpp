// What the command line sets. The values are process-wide: each test starts
// from the defaults the process began with, whatever ran before it in the
// same process. The parser is the daemon's own (tolmund.cpp, its entry point renamed);
// start-up itself never returns, so the tests stop where it would begin.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/str.h"
#include "runtime/startup.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"

int tolmund_main(int argc, char** argv);

extern bool daemon_profile, check_ports, flash_operation, use_system_ipv4, use_system_ipv6;
extern str config_file, default_file, http_root;

namespace {
std::string s(str const& v) { return test_text::text(v); }

int free_port() { return test_support::free_port(SOCK_STREAM); }

// The process works in a directory of its own, holding configuration files
// (the default one and "a.xml", which a test names) with free web ports and no
// LDAP, SNMP or TFTP port, in case anything reads them.
struct private_directory {
    std::string path;
    private_directory()
    {
        char tmpl[] = "/tmp/tolmund-values-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        path = tmpl;
        std::string const xml = "<pbx-config><ip_http_port>" + std::to_string(free_port()) +
            "</ip_http_port><ip_https_port>" + std::to_string(free_port()) +
            "</ip_https_port><ip_ldap_port></ip_ldap_port><ip_snmp_port></ip_snmp_port>"
            "<ip_tftp_port></ip_tftp_port></pbx-config>";
        for (char const* name : {"pbx.xml", "a.xml"})
            std::ofstream(path + "/" + name) << xml;
        (void)!chdir(path.c_str());
    }
    ~private_directory()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
} const private_dir;

struct argv_of {
    std::vector<std::string> args;
    std::vector<char*> argv;
    explicit argv_of(std::vector<std::string> a)
        : args(std::move(a))
    {
        args.insert(args.begin(), "tolmund");
        for (auto& x : args)
            argv.push_back(x.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(args.size()); }
};

// The parser's verdict: keep_going when start-up would follow, else the exit
// code.
int run(std::vector<std::string> args)
{
    argv_of a(std::move(args));
    command_line cl;
    return parse_command_line(a.argc(), a.argv.data(), cl);
}

// The entry point itself, for command lines that end while they are read.
int run_main(std::vector<std::string> args)
{
    argv_of a(std::move(args));
    return tolmund_main(a.argc(), a.argv.data());
}

// The values the parser sets, as a fresh process has them.
struct cmdline_values_state {
    bool daemon_profile, check_ports, flash_operation, use_system_ipv4, use_system_ipv6;
    str config_file, default_file, http_root;

    static cmdline_values_state now()
    {
        return {::daemon_profile, ::check_ports, ::flash_operation, ::use_system_ipv4, ::use_system_ipv6, ::config_file,
            ::default_file, ::http_root};
    }
    void restore() const
    {
        ::daemon_profile = daemon_profile;
        ::check_ports = check_ports;
        ::flash_operation = flash_operation;
        ::use_system_ipv4 = use_system_ipv4;
        ::use_system_ipv6 = use_system_ipv6;
        ::config_file = config_file;
        ::default_file = default_file;
        ::http_root = http_root;
    }
};

// Taken at the first test's start, after every static initialiser ran and
// before any test parsed a command line.
cmdline_values_state const& process_defaults()
{
    static cmdline_values_state const defaults = cmdline_values_state::now();
    return defaults;
}

// "--dir" moves the process: each test leaves it back in its directory.
struct CmdlineValues : ::testing::Test {
    void SetUp() override { process_defaults().restore(); }
    void TearDown() override
    {
        process_defaults().restore();
        (void)!chdir(private_dir.path.c_str());
    }
};
}

TEST_F(CmdlineValues, DefaultsAndSwitches)
{
    ASSERT_FALSE(private_dir.path.empty());
    EXPECT_TRUE(daemon_profile);
    EXPECT_TRUE(check_ports);
    EXPECT_FALSE(flash_operation);
    EXPECT_EQ(s(config_file), "pbx.xml");
    EXPECT_EQ(s(default_file), "default.tar");
    EXPECT_EQ(s(http_root), "html/");
    ASSERT_EQ(run({"--no-daemon", "--no-check-ports", "--flash", "--config", "a.xml", "--default", ""}), keep_going);
    EXPECT_FALSE(daemon_profile);
    EXPECT_FALSE(check_ports);
    EXPECT_TRUE(flash_operation);
    EXPECT_EQ(s(config_file), "a.xml");
    EXPECT_TRUE(default_file.empty());
}

TEST_F(CmdlineValues, HttpDirEndsInASeparatorOfItsOwnKind)
{
    struct row {
        char const* given;
        char const* root;
    } const rows[] = {
        {"C:\\web", "C:\\web\\"},
        {"/srv/web", "/srv/web/"},
        {"/srv/web/", "/srv/web/"},
        {"C:\\web\\", "C:\\web\\"},
        {"", "/"},
        {"rel", "rel/"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.given);
        ASSERT_EQ(run({"--no-daemon", "--http-dir", r.given}), keep_going);
        EXPECT_EQ(s(http_root), r.root);
    }
}

TEST_F(CmdlineValues, IpFamiliesAreOnOnlyForTrue)
{
    struct row {
        char const* value;
        bool on;
    } const rows[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"false", false}, {"1", false}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.value);
        use_system_ipv4 = use_system_ipv6 = !r.on;
        ASSERT_EQ(run({"--no-daemon", "--ipv4", r.value, "--ipv6", r.value}), keep_going);
        EXPECT_EQ(use_system_ipv4, r.on);
        EXPECT_EQ(use_system_ipv6, r.on);
    }
}

TEST_F(CmdlineValues, DirActsAtOnceAndAFailureIsIgnored)
{
    char tmpl[] = "/tmp/tolmund-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    ASSERT_EQ(run({"--no-daemon", "--dir", "/nonexistent/tolmund", "--flash"}), keep_going);
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, before);

    // "--dir" is applied while the arguments are read: a bad argument after it
    // still finds the process in the new directory.
    EXPECT_EQ(run_main({"--dir", tmpl, "--bogus"}), 1);
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, tmpl);

    ASSERT_EQ(chdir(before), 0);
    rmdir(tmpl);
}

// What main keeps for itself until the configuration is read; the last of a
// repeated option wins.
TEST_F(CmdlineValues, MainKeepsThePortsTheLogLevelAndThePidFile)
{
    struct row {
        std::vector<std::string> args;
        char const* pid_file;
        int log_level, http, https;
    } const rows[] = {
        {{}, "", -1, 0, 0},
        {{"--pidfile", "run.pid", "--log", "7", "--http-port", "8080", "--https-port", "8443"}, "run.pid", 7, 8080,
            8443},
        {{"--http-port", "0", "--https-port", "0", "--log", "-3"}, "", -3, 0, 0},
        {{"--http-port", "81", "--http-port", "82", "--pidfile", "a", "--pidfile", "b"}, "b", -1, 82, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.pid_file);
        argv_of a(r.args);
        command_line cl;
        ASSERT_EQ(parse_command_line(a.argc(), a.argv.data(), cl), keep_going);
        EXPECT_EQ(s(cl.pid_file), r.pid_file);
        EXPECT_EQ(cl.log_level, r.log_level);
        EXPECT_EQ(cl.http_port, r.http);
        EXPECT_EQ(cl.https_port, r.https);
    }
    // The entry point leaves with the parser's code for lines that end early.
    EXPECT_EQ(run_main({"--no-daemon", "--version"}), 0);
    EXPECT_EQ(run_main({"--http-port"}), 1);
}
