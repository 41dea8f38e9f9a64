// Phones provisioned by the real daemon: tftp-hpa's and atftp's clients and
// curl fetch files over TFTP, HTTP and HTTPS; a phone of the test's own
// sends from other loopback addresses, drops acknowledgements and uploads.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/provisioning/tftp_peer.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/ports.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using steady = std::chrono::steady_clock;
using namespace tftp_test;

char const* const daemon_description =
    "<plug-and-play>"
    "<file name=\"fx-long.cfg\"><pattern>long.cfg</pattern><anonymous>true</anonymous></file>"
    "<file name=\"fx-mac.cfg\"><pattern>m-############.cfg</pattern></file>"
    "<file name=\"fx-mac.xml\" encoding=\"xml\"><pattern>x-############.xml</pattern></file>"
    "<file name=\"fx-secure.cfg\"><pattern>secure.cfg</pattern><protocol>https</protocol></file>"
    "<file name=\"desk_common.cfg\"><pattern>desk_common.cfg</pattern><anonymous>true</anonymous></file>"
    "</plug-and-play>";

// A generated file of three blocks: the server's address comes in twice.
std::string const long_template = std::string(700, 'L') + "\n{ip-adr}\n" + std::string(700, 'M') + "\n{ip-adr}\n";

std::string const exact(512, 'e');
std::string big_content()
{
    std::string b;
    for (int i = 0; i < 5000; i++)
        b += char('a' + i * 7 % 26);
    return b;
}

void put(std::string const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string daemon_read(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProvisioningDaemon : ::testing::Test {
    static daemon_process* d;
    static int tftp_port;

    static void SetUpTestSuite()
    {
        d = new daemon_process;
        ASSERT_TRUE(d->prepare()) << d->error;
        std::string const dir = d->dir();
        ASSERT_EQ(mkdir((dir + "/html").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/tftp").c_str(), 0700), 0);
        put(dir + "/html/pnp.xml", daemon_description);
        put(dir + "/html/fx-long.cfg", long_template);
        put(dir + "/html/fx-mac.cfg", "who={loop-start}{account}:{sip-pass};{loop-end}");
        put(dir + "/html/fx-mac.xml", "<cfg>{loop-start}<a>{account}</a>{loop-end}</cfg>");
        put(dir + "/html/fx-secure.cfg", "secure {mac}");
        put(dir + "/tftp/exact.bin", exact);
        put(dir + "/tftp/big.bin", big_content());
        daemon_process::options o;
        o.settings["tftp_resend_interval"] = "150";
        o.settings["tftp_write"] = "true";
        o.settings["pw_trusted"] = "127.0.0.1";
        o.settings["web_failure_pause"] = "100";
        o.rows = test_support::two_extensions({{"password", "s41"}, {"web_pass", "pw41"}},
            {{"password", "s42"}, {"mac", "*"}});
        o.choose_ports = [](daemon_process::options& t) {
            tftp_port = test_support::free_port(SOCK_DGRAM);
            t.settings["ip_tftp_port"] = std::to_string(tftp_port);
        };
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d && d->running()) << (d ? d->output() : "no daemon"); }
    void TearDown() override { EXPECT_TRUE(d->running()) << d->output(); }

    static std::string generated_long() { return std::string(700, 'L') + "\n127.0.0.1\n" + std::string(700, 'M') + "\n127.0.0.1\n"; }
};
daemon_process* ProvisioningDaemon::d = nullptr;
int ProvisioningDaemon::tftp_port = 0;

TEST_F(ProvisioningDaemon, RealClientsFetchGeneratedAndRawFiles)
{
    REQUIRE_TOOL("tftp");
    REQUIRE_TOOL("atftp");
    std::string const port = std::to_string(tftp_port);
    struct row {
        std::string name, content; // content "" : the server has no such file
    } const rows[] = {
        {"long.cfg", generated_long()},
        {"exact.bin", exact},
        {"big.bin", big_content()},
        {"desk_common.cfg", ""}, // checked by its first line below
        {"missing.cfg", ""},
    };
    for (row const& r : rows) {
        for (std::string const client : {"tftp", "atftp"}) {
            SCOPED_TRACE(client + " " + r.name);
            std::string const out = d->root() + "/" + client + "-" + r.name;
            unlink(out.c_str());
            std::vector<std::string> const args = client == "tftp"
                ? std::vector<std::string> {"-m", "binary", "127.0.0.1", port, "-c", "get", r.name, out}
                : std::vector<std::string> {"-g", "-r", r.name, "-l", out, "127.0.0.1", port};
            child_result const c = run_child(find_program(client.c_str()), args, "/", 20s);
            ASSERT_TRUE(c.exited) << c.error;
            if (r.name == "missing.cfg") {
                EXPECT_NE((c.out + c.err).find("File Not Found"), std::string::npos) << c.out << c.err;
                continue;
            }
            EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
            if (r.name == "desk_common.cfg")
                EXPECT_EQ(daemon_read(out).rfind("# Settings every desk phone", 0), 0u) << daemon_read(out);
            else
                EXPECT_TRUE(daemon_read(out) == r.content) << daemon_read(out).size() << " bytes";
        }
    }
}

TEST_F(ProvisioningDaemon, BlocksAreSentAgainAfterTheSettingsInterval)
{
    phone const p("127.0.0.2"), third("127.0.0.3");
    p.send(tftp_port, rrq("long.cfg"));
    int from = 0;
    std::string const first = p.receive(from);
    ASSERT_EQ(first, data(1, generated_long().substr(0, 512)));
    int const transfer = from;
    // The acknowledgement is lost: the block comes again, after the
    // interval of the setting (150 ms), long before the default second.
    auto const sent = steady::now();
    EXPECT_EQ(p.receive(from), first);
    EXPECT_GE(steady::now() - sent, 100ms);
    // A stranger's datagram gets ERROR 5 from the transfer's port.
    third.send(transfer, ack(1));
    EXPECT_EQ(third.receive(from), error(5, "Unknown transfer ID"));
    EXPECT_EQ(from, transfer);
    p.send(transfer, ack(1));
    std::string next;
    do
        next = p.receive(from);
    while (next == first);
    EXPECT_EQ(next, data(2, generated_long().substr(512, 512)));
    // Never acknowledged again: four sendings in all, then silence; at the
    // daemon's own second apart they would take three seconds.
    auto const second = steady::now();
    auto last = second;
    int sendings = 1;
    while (p.receive(from, 1500) == next) {
        sendings++;
        last = steady::now();
    }
    EXPECT_EQ(sendings, 4);
    EXPECT_LT(last - second, 2500ms);
}

TEST_F(ProvisioningDaemon, UploadsStoredOnlyFromTrustedNetworks)
{
    REQUIRE_TOOL("tftp");
    // tftp-hpa from the trusted address stores the file, private.
    std::string const local = d->root() + "/upload.cfg";
    std::string const content = big_content().substr(0, 1300);
    put(local, content);
    child_result const c = run_child(find_program("tftp"),
        {"-m", "binary", "127.0.0.1", std::to_string(tftp_port), "-c", "put", local, "phone-up.cfg"}, "/", 20s);
    ASSERT_TRUE(c.exited) << c.error;
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    EXPECT_TRUE(daemon_read(d->dir() + "/tftp/phone-up.cfg") == content);
    struct stat st {};
    ASSERT_EQ(stat((d->dir() + "/tftp/phone-up.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // From elsewhere, or out of the folder: refused.
    phone const stranger("127.0.0.2"), trusted("127.0.0.1");
    int from = 0;
    stranger.send(tftp_port, wrq("phone-x.cfg"));
    EXPECT_EQ(stranger.receive(from), error(2, "Access violation"));
    for (char const* name : {"../pbx.xml", "/tmp/x.cfg", "sub/x.cfg", "a\\x.cfg"}) {
        trusted.send(tftp_port, wrq(name));
        EXPECT_EQ(trusted.receive(from), error(2, "Access violation")) << name;
    }
    struct stat none {};
    EXPECT_NE(stat((d->dir() + "/tftp/phone-x.cfg").c_str(), &none), 0);
}

struct curl_result {
    std::string code, type, body;
};

curl_result curl(std::string const& url, std::vector<std::string> const& extra = {})
{
    std::string const out = ProvisioningDaemon::d->root() + "/curl-body";
    unlink(out.c_str());
    std::vector<std::string> args {"-s", "-k", "--max-time", "15", "-o", out, "-w", "%{http_code} %{content_type}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    child_result const c = run_child(find_program("curl"), args, "/", 20s);
    curl_result r;
    r.code = c.out.substr(0, 3);
    r.type = c.out.size() > 4 ? c.out.substr(4) : "";
    r.body = daemon_read(out);
    return r;
}

TEST_F(ProvisioningDaemon, CurlFetchesWithAndWithoutCredentials)
{
    REQUIRE_TOOL("curl");
    std::string const http = "http://127.0.0.1:" + std::to_string(d->http_port);
    std::string const https = "https://127.0.0.1:" + std::to_string(d->https_port);
    std::vector<std::string> const from2 {"--interface", "127.0.0.2"};
    std::vector<std::string> const good {"--interface", "127.0.0.2", "-u", "41@localhost:pw41"};
    std::vector<std::string> const wrong {"--interface", "127.0.0.3", "-u", "41@localhost:nope"};
    struct row {
        std::string url;
        std::vector<std::string> args;
        std::string code, type, body; // body "" checks none
    } const rows[] = {
        {http + "/prov/long.cfg", from2, "200", "text/plain", generated_long()},
        {http + "/provisioning/long.cfg", {}, "200", "text/plain", generated_long()},
        {http + "/prov/m-0a1b2c000041.cfg", from2, "401", "text/plain", "Unauthorized request\r\n"},
        {http + "/prov/m-0a1b2c000041.cfg", wrong, "400", "text/html", ""},
        {http + "/prov/m-0a1b2c000041.cfg", good, "200", "text/plain", "who=41:s41;"},
        {http + "/prov/x-0a1b2c000041.xml", good, "200", "text/xml", "<cfg><a>41</a></cfg>"},
        {http + "/prov/none.cfg", from2, "404", "text/html", ""},
        // Only over HTTPS, and credentials in the address only there.
        {http + "/prov/secure.cfg", good, "404", "text/html", ""},
        {https + "/prov/secure.cfg", good, "200", "text/plain", "secure 000000000000"},
        {https + "/prov/secure.cfg?authorization=Basic%20NDFAbG9jYWxob3N0OnB3NDE%3D", from2, "200", "text/plain", ""},
        {http + "/prov/m-0a1b2c000041.cfg?authorization=Basic%20NDFAbG9jYWxob3N0OnB3NDE%3D", from2, "401", "text/plain",
            ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.url);
        curl_result const c = curl(r.url, r.args);
        EXPECT_EQ(c.code, r.code) << c.body;
        EXPECT_EQ(c.type.substr(0, r.type.size()), r.type);
        if (!r.body.empty()) {
            EXPECT_EQ(c.body, r.body);
        }
    }
}

} // namespace
