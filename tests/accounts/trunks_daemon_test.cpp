#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::kamailio;
using test_support::sip_peer;
using test_support::sip_text;

std::string slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls the provider's location table until the text is in it, with a
// deadline; the table as last read.
std::string table_with(kamailio const& provider, std::string const& text)
{
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    std::string table;
    while (std::chrono::steady_clock::now() < deadline) {
        table = provider.location_table();
        if (table.find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms); // polling the provider's table, with a deadline
    }
    return table;
}

// Polls the trunk's row on disk until its status holds the text.
bool status_holds(daemon_process const& d, std::string const& text)
{
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(d.dir() + "/trunks/1.xml").find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms); // polling the row on disk, with a deadline
    }
    return false;
}

// What a start leaves of the trunks' and CO lines' state on disk: a status
// the SIP side reported before, a call that occupied a line and a seizure
// (one stamped in the future among them) are gone; the configuration stays.
TEST(TrunksDaemon, StartClearsTrunkStatusAndLineState)
{
    daemon_process d;
    daemon_process::options o;
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"trunks", 1, {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"status", "200"}, {"minor", "Registered"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "colines"}, {"id", "1"}}},
        {"users", 2, {{"alias", "2"}, {"domain", "1"}, {"type", "colines"}, {"id", "2"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "801"}}},
        {"user_alias", 2, {{"user", "2"}, {"domain", "1"}, {"name", "802"}}},
        {"colines", 1, {{"trunk", "1"}, {"type", "o"}, {"leg", "12"}, {"user", "5"}, {"ts", "1700000000.0"}}},
        {"colines", 2, {{"trunk", "1"}, {"user", "6"}, {"ts", "4102444800.0"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::string const trunk = slurp(d.dir() + "/trunks/1.xml");
    EXPECT_NE(trunk.find("carrier"), std::string::npos) << trunk;
    EXPECT_EQ(trunk.find("Registered"), std::string::npos) << trunk;
    EXPECT_EQ(trunk.find(">200<"), std::string::npos) << trunk;
    for (char const* file : {"/colines/1.xml", "/colines/2.xml"}) {
        std::string const line = slurp(d.dir() + file);
        SCOPED_TRACE(file);
        EXPECT_NE(line.find("<trunk>1</trunk>"), std::string::npos) << line;
        for (char const* gone : {">12<", ">5<", ">6<", "1700000000", "4102444800"})
            EXPECT_EQ(line.find(gone), std::string::npos) << gone << " in " << line;
    }
    EXPECT_NE(slurp(d.dir() + "/colines/1.xml").find("<type>o</type>"), std::string::npos);
}

// A trunk row as the pages save it: the running exchange sets it up on its
// SIP side at start, registers it at the provider (Kamailio, with Digest),
// and the outcome comes back into the row's status.
TEST(TrunksDaemon, SavedTrunkRegistersAtTheProviderAndItsStatusIsStored)
{
    using namespace std::chrono_literals;
    REQUIRE_TOOL(test_support::kamailio::program);
    REQUIRE_TOOL(test_support::kamailio::control_program);
    test_support::kamailio kamailio;
    ASSERT_TRUE(kamailio.start("4930123", "secret")) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"trunks", 1,
            {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
                {"reg_registrar", "127.0.0.1:" + std::to_string(kamailio.port)}, {"reg_pass", "secret"},
                {"expires", "60"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const table = table_with(kamailio, "AoR: 4930123");
    ASSERT_NE(table.find("AoR: 4930123"), std::string::npos) << table << d.output();
    // The provider holds the binding before its 200 reaches the exchange:
    // the status is in the row once that answer is.
    EXPECT_TRUE(status_holds(d, "200 OK"));
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const trunk = slurp(d.dir() + "/trunks/1.xml");
    EXPECT_NE(trunk.find("200 OK"), std::string::npos) << trunk;
}

// The trunk's line value travels in clear in its REGISTER: whoever sees it
// (here read from the provider's table) and sends a call with it from
// another address is no provider. The same call through the provider rings.
// The trunk's row is one written before trunks could trust their line alone:
// it has no such column, and trusts nothing of the kind.
TEST(TrunksDaemon, LineValueFromAStrangerRingsNothing)
{
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    kamailio provider;
    ASSERT_TRUE(provider.start("4930123", "secret")) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    o.settings["allow_empty_passwords"] = "true";
    o.rows = test_support::two_extensions({{"password", "pw-41-secret"}}, {{"password", ""}});
    // The trunk's number is 42's.
    o.rows.push_back({"user_alias", 3, {{"user", "2"}, {"domain", "1"}, {"name", "4930123"}, {"display", "4930123"}}});
    o.rows.push_back({"trunks", 1,
        {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
            {"reg_registrar", "127.0.0.1:" + std::to_string(provider.port)}, {"reg_pass", "secret"},
            {"expires", "60"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const table = table_with(provider, ";line=");
    size_t const at = table.find(";line=");
    ASSERT_NE(at, std::string::npos) << table << d.output();
    std::string const line = table.substr(at + 6, 8);

    sip_peer callee;
    callee.source = "127.0.0.3";
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("42"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;

    std::string const sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    sip_peer stranger;
    stranger.source = "127.0.0.2";
    ASSERT_TRUE(stranger.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << stranger.error;
    stranger.new_call();
    stranger.send("INVITE sip:4930123@127.0.0.1:" + std::to_string(d.sip_udp_port) + ";line=" + line +
        " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
        "From: <sip:stranger@evil.example>;tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\n"
        "CSeq: 1 INVITE\r\nContact: <sip:stranger@{host}>\r\nMax-Forwards: 70\r\n"
        "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        sdp);
    auto const refused = stranger.expect([](sip_text const& m) { return m.status() >= 300; }, 8000ms);
    ASSERT_TRUE(refused) << "the stranger's call was not refused\n" << d.output();
    EXPECT_GE(refused->status(), 400) << refused->raw;

    // Through the provider the same call is the trunk's and rings 42: the
    // first INVITE 42 sees is this one.
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, provider.port)) << phone.error;
    phone.new_call();
    phone.send("INVITE sip:4930123@{target} SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:caller@{target}>;tag={tag}\r\nTo: <sip:42@localhost>\r\nCall-ID: {call-id}\r\n"
               "CSeq: 1 INVITE\r\nContact: <sip:caller@{host}>\r\nMax-Forwards: 70\r\n"
               "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        sdp);
    auto const rung = callee.expect("INVITE ", {}, 10000ms);
    ASSERT_TRUE(rung) << callee.error << "\n" << d.output();
    EXPECT_NE(rung->header("From").find("caller"), std::string::npos) << rung->raw;
    EXPECT_EQ(rung->header("From").find("stranger"), std::string::npos) << rung->raw;
}

// ---- SIP over TLS to the provider ----

// A certification authority and server certificates made with openssl in
// the folder: "ca" signs "good" (for 127.0.0.1) and "named" (for another
// name); "rogue", an authority nobody installed, signs "foreign" (for
// 127.0.0.1). Each certificate file holds the server's certificate only.
bool make_certificates(std::string const& dir, std::string& why)
{
    std::string const openssl = find_program("openssl");
    if (openssl.empty()) {
        why = test_support::missing_tool("openssl");
        return false;
    }
    auto run = [&](std::vector<std::string> const& args) {
        child_result const r = run_child(openssl, args, dir, 60s);
        if (r.exit_code != 0)
            why += r.error + r.err;
        return r.exit_code == 0;
    };
    auto authority = [&](std::string const& name, std::string const& cn) {
        return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=" + cn, "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", name + ".key", "-out", name + ".pem"});
    };
    auto server = [&](std::string const& name, std::string const& ca, std::string const& alt) {
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << alt << "\n";
        return run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=provider", "-keyout", name + ".key", "-out",
                   name + ".csr"})
            && run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "2", "-sha256", "-extfile", name + ".ext", "-out", name + ".pem"});
    };
    return authority("ca", "Tolmund Test Provider CA") && authority("rogue", "Tolmund Test Rogue CA")
        && server("good", "ca", "IP:127.0.0.1") && server("named", "ca", "DNS:other.example")
        && server("foreign", "rogue", "IP:127.0.0.1");
}

struct tls_case {
    char const* what;
    char const* server; // its certificate and key files, by name
    bool registers;
};

// The certificates are made once for the suite: keys take their time.
class TrunkOverTls : public ::testing::TestWithParam<tls_case> {
protected:
    static inline std::string dir, why;
    static inline bool made = false;

    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/tolmund-certificates-XXXXXX";
        if (!mkdtemp(folder)) {
            why = "no temporary folder";
            return;
        }
        dir = folder;
        made = make_certificates(dir, why);
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

// The trunk registers at the provider over TLS (its outbound proxy names
// the transport) when the provider's chain leads to an authority the
// installation trusts (here installed as a server authority) and the
// certificate names the address asked for; otherwise the REGISTER never
// leaves, and the trunk reports the failure.
TEST_P(TrunkOverTls, RegistersOnlyWithAProviderItCanVerify)
{
    tls_case const& c = GetParam();
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    ASSERT_EQ(access(kamailio::tls_module, R_OK), 0)
        << "Kamailio's TLS module is not installed: install the Debian package kamailio-tls-modules";
    ASSERT_TRUE(made) << why;

    kamailio provider;
    provider.tls_certificate = dir + "/" + c.server + ".pem";
    provider.tls_key = dir + "/" + c.server + ".key";
    ASSERT_TRUE(provider.start("4930123", "secret")) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["trunk_retry_interval"] = "1";
    std::string const at = "127.0.0.1:" + std::to_string(provider.tls_port);
    o.rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"certificates", 1,
            {{"public", slurp(dir + "/ca.pem")}, {"type", "server"}, {"subject", "Tolmund Test Provider CA"}}},
        {"trunks", 1,
            {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
                {"reg_registrar", at}, {"reg_pass", "secret"}, {"outbound_proxy", "sip:" + at + ";transport=tls"},
                {"expires", "2"}}},
    };
    ASSERT_TRUE(d.start(o)) << d.error;

    if (c.registers) {
        std::string const table = table_with(provider, "AoR: 4930123");
        EXPECT_NE(table.find("AoR: 4930123"), std::string::npos) << table << d.output();
        EXPECT_NE(table.find("transport=tls"), std::string::npos) << table;
        EXPECT_TRUE(status_holds(d, "200 OK")) << slurp(d.dir() + "/trunks/1.xml");
        // Refreshed every second on the same connection: later REGISTERs
        // reach the provider, which has still one TLS connection.
        long const first = provider.statistic("core:rcv_requests_register");
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (provider.statistic("core:rcv_requests_register") < first + 2
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms); // polling the provider's counter, with a deadline
        EXPECT_GE(provider.statistic("core:rcv_requests_register"), first + 2);
        std::string const connections = provider.control("core.tcp_info");
        EXPECT_NE(connections.find("opened_tls_connections: 1\n"), std::string::npos) << connections;
        return;
    }
    // Refused before anything was sent: a failure in the row, no binding,
    // and the provider never read a REGISTER.
    EXPECT_TRUE(status_holds(d, "Registration failed")) << slurp(d.dir() + "/trunks/1.xml") << d.output();
    EXPECT_EQ(provider.location_table().find("AoR: 4930123"), std::string::npos);
    EXPECT_EQ(provider.statistic("core:rcv_requests_register"), 0) << provider.control("stats.get_statistics all");
}

INSTANTIATE_TEST_SUITE_P(Providers, TrunkOverTls,
    ::testing::Values(tls_case {"trusted", "good", true}, tls_case {"wrong_name", "named", false},
        tls_case {"untrusted_chain", "foreign", false}),
    [](::testing::TestParamInfo<tls_case> const& i) { return std::string(i.param.what); });

} // namespace
