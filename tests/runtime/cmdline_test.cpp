// The command line of the daemon, driven through the real binary.

#include "child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string const usage_lines[] = {
    "usage: tolmund",
    "--no-daemon: Do not detach from tty",
    "--dir <dir>: Set root directory",
    "--http-port <n>: set http port",
    "--https-port <n>: set https port",
    "--http-dir <dir>: Set http dir",
    "--version: report version",
    "--log: Set log level",
    "--no-check-ports: Don't check ports during startup",
    "--flash: Assume slow file system",
    "--ipv4 <true|false>: Use IPv4",
    "--ipv6 <true|false>: Use IPv6",
    "--config <f>: read configuration from file f",
    "--pidfile <f>: Write PID to file f",
    "--default <f>: read default config from file f",
};

std::string usage_text()
{
    std::string u;
    for (auto const& line : usage_lines)
        u += line + "\r\n";
    return u;
}

int free_port() { return test_support::free_port(SOCK_STREAM); }

std::string parse_error(std::string const& arg) { return "Error parsing " + arg + "\n" + usage_text(); }

std::string const version_line = std::string("Version: ") + TOLMUND_VERSION + "\n";
std::string const starting_up = "Starting up\n";

class cmdline : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(TOLMUND_BINARY, X_OK), 0) << TOLMUND_BINARY;
        char const* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolmund-cmdline-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        http_port = free_port();
        https_port = free_port();
        ASSERT_NE(http_port, 0);
        ASSERT_NE(https_port, 0);
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }

    // A run that starts up opens the web and SIP ports of its configuration:
    // free ones, and no LDAP, SNMP or TFTP port. Written anew before every run, for
    // a run without any IP family may save the fallback ports into it.
    void write_configurations()
    {
        std::string const xml = "<pbx-config><ip_http_port>" + std::to_string(http_port) +
            "</ip_http_port><ip_https_port>" + std::to_string(https_port) +
            "</ip_https_port><ip_sip_udp_port>" + std::to_string(test_support::free_port(SOCK_DGRAM)) +
            "</ip_sip_udp_port><ip_sip_tcp_port>" + std::to_string(free_port()) +
            "</ip_sip_tcp_port><ip_sip_tls_port>" + std::to_string(free_port()) +
            "</ip_sip_tls_port><ip_ldap_port></ip_ldap_port><ip_snmp_port></ip_snmp_port>"
            "<ip_tftp_port></ip_tftp_port></pbx-config>";
        // The files that the rows name with "--config".
        for (char const* name : {"pbx.xml", "my.xml", "--version"})
            std::ofstream(dir + "/" + name) << xml;
    }

    // "@dir" stands for the test's own directory, "@missing" for a path
    // that does not exist below it, "@http" and "@https" for free ports.
    child_result run(std::vector<std::string> args)
    {
        for (auto& a : args) {
            if (a == "@dir")
                a = dir;
            else if (a == "@missing")
                a = dir + "/missing/deeper";
            else if (a == "@http")
                a = std::to_string(free_port());
            else if (a == "@https")
                a = std::to_string(free_port());
        }
        write_configurations();
        return run_child(TOLMUND_BINARY, args, dir, std::chrono::seconds(60));
    }

    std::string dir;
    int http_port = 0;
    int https_port = 0;
};

std::string describe(std::vector<std::string> const& args)
{
    std::string d = "tolmund";
    for (auto const& a : args)
        d += " '" + a + "'";
    return d;
}

TEST(cmdline_text, usage_is_511_bytes_of_crlf_lines)
{
    std::string const u = usage_text();
    EXPECT_EQ(u.size(), 511u);
    size_t crlf = 0;
    for (size_t i = 0; i < u.size(); i++) {
        if (u[i] == '\n') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(u[i - 1], '\r') << "bare line feed at " << i;
            crlf++;
        }
    }
    EXPECT_EQ(crlf, 15u);
}

TEST(cmdline_text, version_is_four_numbers)
{
    std::string const v = TOLMUND_VERSION;
    int dots = 0;
    bool digit_before = false;
    for (char c : v) {
        if (c == '.') {
            EXPECT_TRUE(digit_before) << v;
            digit_before = false;
            dots++;
        } else {
            EXPECT_TRUE(c >= '0' && c <= '9') << v;
            digit_before = true;
        }
    }
    EXPECT_TRUE(digit_before) << v;
    EXPECT_EQ(dots, 3) << v;
}

// Runs that end during parsing, with their whole output.
TEST_F(cmdline, ends_while_parsing)
{
    struct row {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    row const rows[] = {
        {{"--version"}, 0, version_line},
        // Options act in order: nothing starts before "--version" is reached.
        {{"--no-daemon", "--version"}, 0, version_line},
        {{"--version", "--bogus"}, 0, version_line},
        {{"--dir", "@dir", "--config", "x.xml", "--version"}, 0, version_line},
        {{"--bogus"}, 1, parse_error("--bogus")},
        {{"--bogus", "--version"}, 1, parse_error("--bogus")},
        {{"--no-daemon", "--bogus"}, 1, parse_error("--bogus")},
        {{"--dir", "@dir", "--bogus"}, 1, parse_error("--bogus")},
        {{""}, 1, parse_error("")},
        // Whole and case-sensitive comparison.
        {{"--VERSION"}, 1, parse_error("--VERSION")},
        {{"--no-daemon=1"}, 1, parse_error("--no-daemon=1")},
        {{"-no-daemon"}, 1, parse_error("-no-daemon")},
        {{"--ipv4=true"}, 1, parse_error("--ipv4=true")},
        {{"no-daemon"}, 1, parse_error("no-daemon")},
        // A value option given last matches nothing.
        {{"--http-port"}, 1, parse_error("--http-port")},
        {{"--https-port"}, 1, parse_error("--https-port")},
        {{"--http-dir"}, 1, parse_error("--http-dir")},
        {{"--log"}, 1, parse_error("--log")},
        {{"--config"}, 1, parse_error("--config")},
        {{"--pidfile"}, 1, parse_error("--pidfile")},
        {{"--default"}, 1, parse_error("--default")},
        {{"--dir"}, 1, parse_error("--dir")},
        {{"--ipv4"}, 1, parse_error("--ipv4")},
        {{"--ipv6"}, 1, parse_error("--ipv6")},
        {{"--no-daemon", "--http-port", "80", "--https-port"}, 1, parse_error("--https-port")},
        {{"--dir", "@dir", "--pidfile"}, 1, parse_error("--pidfile")},
        // A value is taken whatever it looks like, so the option after it
        // is the one that is examined next.
        {{"--config", "--version", "--bogus"}, 1, parse_error("--bogus")},
        {{"--log", "--bogus", "--version"}, 0, version_line},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(describe(row.args));
        child_result const r = run(row.args);
        ASSERT_EQ(r.error, "");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exit_code, row.code);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// Asked for help, the usage goes to standard output and the run ends well;
// a port that is no port is refused by its option's name before anything
// starts (nothing on standard output, no usage after it).
TEST_F(cmdline, help_is_answered_and_bad_ports_are_refused_by_name)
{
    {
        for (char const* help : {"--help", "-h"}) {
            SCOPED_TRACE(help);
            child_result const r = run({"--no-daemon", help, "--bogus"});
            ASSERT_EQ(r.error, "");
            ASSERT_TRUE(r.exited) << "signal " << r.signal;
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, usage_text());
            EXPECT_EQ(r.err, "");
        }
    }
    struct row {
        char const* option;
        char const* value;
    };
    row const rows[] = {
        {"--http-port", "abc"},
        {"--http-port", "99999"},
        {"--http-port", "65536"},
        {"--http-port", "-80"},
        {"--http-port", "80x"},
        {"--http-port", ""},
        {"--https-port", "abc"},
        {"--https-port", "123456789012345678901"},
    };
    for (row const& w : rows) {
        SCOPED_TRACE(std::string(w.option) + " " + w.value);
        child_result const r = run({"--no-daemon", w.option, w.value});
        ASSERT_EQ(r.error, "");
        ASSERT_FALSE(r.timed_out) << "the daemon started";
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("Error: ") + w.option + " takes a port number from 1 to 65535, not \"" + w.value + "\"\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(cmdline, error_is_the_line_then_exactly_the_usage_text)
{
    child_result const r = run({"--http-port"});
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    std::string const head = "Error parsing --http-port\n";
    ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    std::string const rest = r.err.substr(head.size());
    EXPECT_EQ(rest.size(), 511u);
    EXPECT_EQ(rest, usage_text());
}

// Runs whose command line is accepted and that go on into start-up: in the
// foreground the daemon writes "Starting up" first and comes to serve;
// detached, the parent leaves with 0 without a word and the daemon runs on
// in the directory it was given.
TEST(cmdline_start, accepted_command_lines_start_up)
{
    struct row {
        std::vector<std::string> args;
        bool foreground;
    };
    row const rows[] = {
        {{}, false},
        {{"--no-daemon"}, true},
        {{"--no-daemon", "--no-daemon"}, true},
        {{"--no-check-ports", "--flash"}, false},
        {{"--no-daemon", "--no-check-ports", "--flash"}, true},
        {{"--http-port", "@http", "--https-port", "@https", "--no-daemon"}, true},
        {{"--log", "-3", "--no-daemon"}, true},
        {{"--http-port", "1", "--https-port", "65535", "--http-port", "@http", "--https-port", "@https", "--no-daemon"}, true},
        {{"--http-dir", "C:\\web", "--http-dir", "/srv/web", "--http-dir", "", "--no-daemon"}, true},
        {{"--ipv4", "TRUE", "--ipv6", "yes", "--no-daemon"}, true},
        {{"--ipv4", "false", "--ipv6", "true"}, false},
        {{"--config", "my.xml", "--default", "", "--pidfile", "run.pid", "--no-daemon"}, true},
        // Values that look like options are still values.
        {{"--config", "--version", "--no-daemon"}, true},
        {{"--pidfile", "--no-daemon"}, false},
        {{"--dir", "@dir", "--no-daemon"}, true},
        {{"--dir", "", "--no-daemon"}, true},
        // A directory that cannot be entered is passed over.
        {{"--dir", "@missing", "--no-daemon"}, true},
        {{"--dir", "@missing", "--dir", "@dir"}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(describe(row.args));
        for (int attempt = 0; attempt < 5; attempt++) {
            test_support::daemon_process d;
            test_support::daemon_process::options o;
            o.exact_args = true;
            o.in_dir = true;
            // The files that the rows name with "--config".
            o.config_copies = {"my.xml", "--version"};
            ASSERT_TRUE(d.prepare()) << d.error;
            std::string const dir = d.dir();
            // Ports the row names are chosen afresh for every try: another test
            // may take one before the daemon binds it.
            o.choose_ports = [&row, dir](test_support::daemon_process::options& t) {
                t.args.clear();
                for (auto a : row.args) {
                    if (a == "@dir")
                        a = dir;
                    else if (a == "@missing")
                        a = dir + "/missing/deeper";
                    else if (a == "@http" || a == "@https")
                        a = std::to_string(free_port());
                    t.args.push_back(a);
                }
            };
            if (row.foreground) {
                ASSERT_TRUE(d.start(o)) << d.error;
                std::string const err = d.output();
                EXPECT_EQ(err.compare(0, starting_up.size(), starting_up), 0) << err;
                EXPECT_EQ(err.find("Error parsing"), std::string::npos) << err;
                EXPECT_TRUE(d.stop()) << "it ended by itself:\n" << err;
                EXPECT_EQ(d.output_out(), "");
                break;
            }
            o.choose_ports(o);
            ASSERT_TRUE(d.launch(o)) << d.error;
            ASSERT_TRUE(d.wait_exit(std::chrono::seconds(60)));
            // The fixture's ports were found free, but another test may have
            // taken one before the daemon bound it: the daemon then ends,
            // naming it, and the row is tried on fresh ports.
            if (d.exit_code() != 0 && d.ended_on_a_port() && attempt < 4)
                continue;
            EXPECT_EQ(d.exit_code(), 0);
            // Nothing but where the first start put the administrator's password.
            EXPECT_EQ(d.output(), "The administrator password is in the file initial_admin_password.txt\n");
            EXPECT_EQ(d.output_out(), "");
            std::vector<pid_t> const daemons = test_support::processes_in(d.dir());
            test_support::detached_daemon guard;
            ASSERT_EQ(daemons.size(), 1u);
            guard.pid = daemons[0];
            EXPECT_NE(daemons[0], d.pid());
            EXPECT_TRUE(test_support::kill_and_wait(daemons[0]));
            break;
        }
    }
}

} // namespace
