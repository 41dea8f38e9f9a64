// Backup and restore against the real daemon: an installation with rows and
// recordings is backed up, everything is changed, and the archive is
// restored by the daemon as its default configuration at start-up, which
// ends in the soft restart; afterwards every file is as it was.
//
// No running daemon offers the backup yet (the web pages come later), so the
// archive is taken with get_tar from the stopped daemon's directory, which
// is what the daemon's own call reads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include "db/backup.h"
#include "tests/db/archive_support.h"
#include "tests/foundation/test_text.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/sip_peer.h"

using namespace archive_support;
using namespace std::chrono_literals;
using test_support::daemon_process;
using test_text::text;

namespace {

std::string const xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

std::string binary_content(size_t n, int seed)
{
    std::string r(n, '\0');
    for (size_t i = 0; i < n; i++)
        r[i] = char((i * 31 + size_t(seed)) & 0xff);
    return r;
}

// The files of the installation: everything but the logs, the archive
// itself and the operator's own files beside them.
std::map<std::string, std::string> installation(std::string const& dir)
{
    std::map<std::string, std::string> r;
    for (auto const& [name, content] : tree(dir)) {
        // The drawn administrator password belongs to a start, not to the
        // installation's backup.
        if (name.back() == '/' || name == "default.tar" || name.rfind("log", 0) == 0 ||
            name == "initial_admin_password.txt")
            continue;
        r[name] = content;
    }
    return r;
}

// The backup of a directory, as the daemon makes it.
std::string backup_of(std::string const& dir)
{
    char before[4096];
    if (!getcwd(before, sizeof before) || chdir(dir.c_str()) != 0)
        return std::string();
    std::string const archive = text(get_tar());
    return chdir(before) == 0 ? archive : std::string();
}

} // namespace

TEST(BackupDaemon, RestoreRoundTripThroughTheSoftRestart)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    std::string const dir = d.dir();
    put(dir + "/domains/1.xml", xml + "<row><name>example.org</name></row>");
    put(dir + "/domain_alias/1.xml", xml + "<row><domain>1</domain><name>example.org</name></row>");
    put(dir + "/users/1.xml", xml + "<row><alias>1</alias><domain>1</domain><id>1</id><type>extensions</type></row>");
    put(dir + "/user_alias/1.xml", xml + "<row><domain>1</domain><name>40</name><user>1</user></row>");
    put(dir + "/extensions/1.xml", xml + "<row><first_name>Ann</first_name><password>s&lt;cret</password></row>");
    put(dir + "/trunks/1.xml", xml + "<row><domain>1</domain><name>carrier</name><reg_pass>tp</reg_pass></row>");
    put(dir + "/recordings/a.wav", binary_content(100000, 1));
    put(dir + "/recordings/2026/b.wav", binary_content(777, 2));
    put(dir + "/audio_en/bi_1.wav", "prompt");
    daemon_process::options o;
    o.settings = {{"log_level", "5"}};
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 60s)) << d.output();
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    auto const before = installation(dir);
    ASSERT_TRUE(before.count("pbx.xml"));
    ASSERT_TRUE(before.count("extensions/1.xml")) << d.output() << [&] {
        std::string names;
        for (auto const& [name, content] : before)
            names += name + "\n";
        return names;
    }();

    std::string const archive = backup_of(dir);
    ASSERT_FALSE(archive.empty());
    put(dir + "/default.tar", archive);
    child_result const list = run_tar({"-tf", "default.tar"}, dir);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (char const* name : {"pbx.xml\n", "extensions/1.xml\n", "recordings/a.wav\n", "recordings/2026/b.wav\n"})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << list.out;

    // Everything changes; without a domain the next start restores the
    // default configuration, which is the archive.
    put(dir + "/extensions/1.xml", xml + "<row><first_name>Bob</first_name><password>other</password></row>");
    put(dir + "/trunks/2.xml", xml + "<row><name>new</name></row>");
    fs::remove(dir + "/recordings/a.wav");
    put(dir + "/recordings/2026/b.wav", "changed");
    put(dir + "/recordings/new.wav", "new");
    put(dir + "/recordings/new/c.wav", "new");
    for (auto const& e : fs::directory_iterator(dir + "/domains"))
        fs::remove(e.path());
    daemon_process::options changed = o;
    changed.settings["http_threads"] = "9"; // pbx.xml is written anew
    ASSERT_NE(installation(dir), before);

    ASSERT_TRUE(d.start(changed)) << d.error;
    // The start-up's lines come from several threads: each is waited for.
    EXPECT_TRUE(d.wait_for_output("Restoring default configuration", 60s)) << d.output();
    EXPECT_TRUE(d.wait_for_output("Configuration: Successfully loaded configuration", 60s)) << d.output();
    EXPECT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
    std::string const out = d.output();
    EXPECT_EQ(out.find("No domain found"), std::string::npos) << out;
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    auto const after = installation(dir);
    for (auto const& [name, content] : before) {
        auto const it = after.find(name);
        if (it == after.end())
            ADD_FAILURE() << name << " is missing";
        else
            EXPECT_TRUE(it->second == content) << name << ":\n" << it->second << "\ninstead of\n" << content;
    }
    for (auto const& [name, content] : after)
        EXPECT_TRUE(before.count(name)) << name << " was not there before";
    EXPECT_EQ(slurp(dir + "/audio_en/bi_1.wav"), "prompt");
    // The second start drew a password of its own; the restored settings
    // hold the first one, so the file would only mislead.
    EXPECT_FALSE(fs::exists(dir + "/initial_admin_password.txt"));
}

// The default configuration as a document: a fresh unnamed daemon applies it
// at its first start instead of creating "localhost", says where it came
// from, and saves what it set.
TEST(BackupDaemon, DefaultDocumentAtTheFirstStart)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    put(d.dir() + "/shipped.xml",
        "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config><SetSetting name=\"sys_name\">shipped &amp; "
        "named</SetSetting><SetSetting name=\"http_threads\">12</SetSetting><DeleteTable table=\"domains\"/>"
        "<SetEntry table=\"domains\" row=\"3\"><Column name=\"name\">pbx.example.org</Column></SetEntry>"
        "<SetEntry table=\"domain_alias\" row=\"3\"><Column name=\"domain\">3</Column><Column name=\"name\">"
        "pbx.example.org</Column></SetEntry></Config>");
    daemon_process::options o;
    o.args = {"--default", "shipped.xml"};
    ASSERT_TRUE(d.start(o)) << d.error;
    // The start-up's lines come from several threads: each is waited for.
    EXPECT_TRUE(d.wait_for_output("Restoring default configuration", 60s)) << d.output();
    EXPECT_TRUE(d.wait_for_output("Loading Configuration: Applying the document from shipped.xml", 60s)) << d.output();
    std::string const out = d.output();
    EXPECT_EQ(out.find("No domain found"), std::string::npos) << out;
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::string const config = slurp(d.dir() + "/pbx.xml");
    EXPECT_NE(config.find("<sys_name>shipped &amp; named</sys_name>"), std::string::npos) << config;
    EXPECT_NE(config.find("<http_threads>12</http_threads>"), std::string::npos) << config;
    auto const domains = tree(d.dir() + "/domains");
    ASSERT_TRUE(domains.count("3.xml")) << d.output();
    EXPECT_NE(domains.at("3.xml").find("<name>pbx.example.org</name>"), std::string::npos);
    EXPECT_EQ(domains.count("1.xml"), 0u);
}

// A default document that names the working directory for deletion ("." and
// the other names of it) changes nothing there: the files beside the tables,
// the recordings, the document itself and the lock, which still keeps a
// second daemon out.
TEST(BackupDaemon, DeletingTheWorkingDirectoryIsRefused)
{
    daemon_process d;
    ASSERT_TRUE(d.prepare()) << d.error;
    put(d.dir() + "/keep.txt", "kept");
    put(d.dir() + "/recordings/a.wav", "a");
    fs::create_directory_symlink(".", d.dir() + "/self");
    put(d.dir() + "/shipped.xml",
        "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config><DeleteDirectory>.</DeleteDirectory>"
        "<DeleteDirectory>./</DeleteDirectory><DeleteDirectory>self</DeleteDirectory>"
        "<DeleteDirectory>recordings/..</DeleteDirectory>"
        "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">pbx.example.org</Column></SetEntry>"
        "<SetEntry table=\"domain_alias\" row=\"1\"><Column name=\"domain\">1</Column><Column name=\"name\">"
        "pbx.example.org</Column></SetEntry></Config>");
    daemon_process::options o;
    o.args = {"--default", "shipped.xml"};
    ASSERT_TRUE(d.start(o)) << d.error;
    EXPECT_TRUE(d.wait_for_output("Loading Configuration: Applying the document from shipped.xml", 60s)) << d.output();
    ASSERT_TRUE(d.wait_for_output("Working Directory is", 60s)) << d.output();

    EXPECT_EQ(slurp(d.dir() + "/keep.txt"), "kept");
    EXPECT_EQ(slurp(d.dir() + "/recordings/a.wav"), "a");
    EXPECT_TRUE(fs::exists(d.dir() + "/shipped.xml"));
    EXPECT_TRUE(fs::exists(d.dir() + "/tolmund.lock"));
    EXPECT_TRUE(fs::exists(d.dir() + "/pbx.xml"));
    child_result const second = run_child(test_support::tolmund_binary(), {"--no-daemon", "--dir", d.dir()}, d.root());
    ASSERT_TRUE(second.error.empty()) << second.error;
    EXPECT_TRUE(second.exited && second.exit_code == 1) << second.err;
    EXPECT_NE(second.err.find("Another tolmund is running"), std::string::npos) << second.err;
    EXPECT_TRUE(d.running());
}

// The web ports given on the command line hold over a default
// configuration that names others: a document applied at the first start,
// and an archive restored through the soft restart.
TEST(BackupDaemon, CommandLinePortsSurviveARestore)
{
    struct row {
        char const* what;
        bool archive;
    };
    for (row const r : {row {"a document", false}, row {"an archive", true}}) {
        SCOPED_TRACE(r.what);
        daemon_process d;
        ASSERT_TRUE(d.prepare()) << d.error;
        int const http = test_support::free_port(SOCK_STREAM), https = test_support::free_port(SOCK_STREAM);
        int const restored_http = test_support::free_port(SOCK_STREAM);
        int const restored_https = test_support::free_port(SOCK_STREAM);
        // The restored SIP ports are the test's own: an archive without them
        // would open 5060 and 5061, which a running exchange may hold.
        std::map<std::string, std::string> const sip = {{"ip_sip_udp_port", std::to_string(d.sip_udp_port)},
            {"ip_sip_tcp_port", std::to_string(d.sip_tcp_port)}, {"ip_sip_tls_port", std::to_string(d.sip_tls_port)}};
        std::string ports = "<ip_http_port>" + std::to_string(restored_http) + "</ip_http_port><ip_https_port>" +
            std::to_string(restored_https) + "</ip_https_port>";
        std::string sip_settings;
        for (auto const& [name, value] : sip) {
            ports += "<" + name + ">" + value + "</" + name + ">";
            sip_settings += "<SetSetting name=\"" + name + "\">" + value + "</SetSetting>";
        }
        daemon_process::options o;
        o.args = {"--http-port", std::to_string(http), "--https-port", std::to_string(https)};
        if (r.archive) {
            put(d.dir() + "/default.tar",
                // The archive's settings replace the test's: the ports it
                // does not name stay closed, so that tests side by side do
                // not meet on the well-known ones.
                file_member("pbx.xml",
                    xml + "<pbx-config>" + ports +
                        "<ip_ldap_port/><ip_snmp_port/><ip_tftp_port/><ip_ntp_port/></pbx-config>") +
                    file_member("domains/1.xml", xml + "<row><name>pbx.example.org</name></row>") +
                    file_member(
                        "domain_alias/1.xml", xml + "<row><domain>1</domain><name>pbx.example.org</name></row>") +
                    end_blocks());
        } else {
            put(d.dir() + "/shipped.xml",
                "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config><SetSetting name=\"ip_http_port\">" +
                    std::to_string(restored_http) + "</SetSetting><SetSetting name=\"ip_https_port\">" +
                    std::to_string(restored_https) + "</SetSetting>" + sip_settings +
                    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">pbx.example.org"
                    "</Column></SetEntry></Config>");
            o.args.insert(o.args.end(), {"--default", "shipped.xml"});
        }
        ASSERT_TRUE(d.start(o)) << d.error;
        EXPECT_TRUE(d.wait_for_output("Restoring default configuration", 60s)) << d.output();
        if (r.archive) {
            EXPECT_TRUE(d.wait_for_output(": Restart\n", 60s)) << d.output();
        }
        EXPECT_NE(d.output().find("Serving "), std::string::npos);
        for (int port : {http, https}) {
            test_support::tcp_client c;
            EXPECT_TRUE(c.connect(port)) << port << "\n" << d.output();
        }
        for (int port : {restored_http, restored_https}) {
            test_support::tcp_client c;
            EXPECT_FALSE(c.connect(port, 1s)) << port << "\n" << d.output();
        }
        // SIP stays on the ports the restored configuration names.
        test_support::sip_peer phone;
        phone.source = "127.0.0.2";
        ASSERT_TRUE(phone.open(test_support::sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
        phone.send("OPTIONS sip:{target} SIP/2.0\r\n"
                   "Via: SIP/2.0/{transport} {host};branch={branch}\r\n"
                   "From: <sip:100@{adr}>;tag={tag}\r\n"
                   "To: <sip:{target}>\r\n"
                   "Call-ID: {call-id}\r\n"
                   "CSeq: 1 OPTIONS\r\n"
                   "Content-Length: {content-length}\r\n\r\n");
        EXPECT_TRUE(phone.expect("SIP/2.0 ", {{"CSeq", "1 OPTIONS"}})) << phone.error << "\n" << d.output();
        // The configuration file keeps the restored ports for later starts.
        EXPECT_NE(d.read_file("pbx.xml").find("<ip_http_port>" + std::to_string(restored_http) + "</ip_http_port>"),
            std::string::npos);
    }
}
