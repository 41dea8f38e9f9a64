// A phone's request for its file, fed to the web server's request object as
// its connection thread feeds it, over the real tables and the ARP table of
// a fixture file.
#include "provisioning/http_provisioning.h"

#include <sys/stat.h>

#include <memory>

#include "db/oem.h"
#include "db/webpages.h"
#include "foundation/utils.h"
#include "foundation/utils_net.h"
#include "provisioning/pnp.h"
#include "tests/accounts/accounts_support.h"
#include "tests/provisioning/tftp_peer.h"
#include "tests/support/loopback_connection.h"
#include "web/web_hooks.h"

namespace {

using namespace accounts_test;

char const* const http_description =
    "<plug-and-play>"
    "<file name=\"p-anon.cfg\"><pattern>anon.cfg</pattern><anonymous>true</anonymous></file>"
    "<file name=\"p-mac.cfg\"><pattern>m-############.cfg</pattern></file>"
    "<file name=\"p-mac.xml\" encoding=\"xml\"><pattern>x-############.xml</pattern></file>"
    "<file name=\"p-secure.cfg\"><pattern>secure.cfg</pattern><protocol>https</protocol>"
    "<anonymous>true</anonymous></file>"
    "<file name=\"p-empty.cfg\"><pattern>empty.cfg</pattern><anonymous>true</anonymous></file>"
    "<mac-range vendor=\"dst-vendor-a\">0A1B2C</mac-range>"
    "</plug-and-play>";

// The web server's login hooks over the real account tables, as the
// daemon's start-up installs them.
bool login_account_of(str const& name, str const&, int domain, login_account& out)
{
    int const account = domain > 0 ? find_user(domain, name, false) : 0;
    if (account <= 0 || !users.has_row(account))
        return false;
    out.account = account;
    out.domain = domain;
    out.extension = true;
    out.web_pass = get_extension_parm(account, extensions_web_password);
    out.prov_pass = domains.get(domain, domains_prov_pass);
    out.canonical = get_canonical_useratdomain(account);
    return true;
}

class HttpProvisioning : public Accounts {
protected:
    test_support::loopback peer;
    std::unique_ptr<http_request> request;
    str csta_state;
    int d = 0, other = 0;
    account ext41, ext42, star, foreign;

    void SetUp() override
    {
        Accounts::SetUp();
        // The ARP table names the loopback peer with a MAC of the vendor.
        ASSERT_TRUE(tftp_test::load_description(http_description,
            {{"p-anon.cfg", "anon mac={mac} file={attribute filename} who={loop-start}{account};{loop-end}|"},
                {"p-mac.cfg", "who={loop-start}{account}:{sip-pass};{loop-end}"},
                {"p-mac.xml", "<cfg>{loop-start}<a>{account}</a>{loop-end}</cfg>"}, {"p-secure.cfg", " secure"}},
            "127.0.0.1", "0a:1b:2c:00:00:aa"));
        for (auto pause : {ctrl_settings::web_redirect_pause, ctrl_settings::web_failure_pause})
            ctrl_write_setting(pause, str("0"));
        install_http_provisioning();
        web_services.find_domain = [](str const& name) { return find_domain(name); };
        web_services.find_login_account = login_account_of;

        d = domain("pbx.example");
        other = domain("other.example");
        ext41 = extension(d, {"41"});
        ext42 = extension(d, {"42"});
        star = extension(d, {"43"});
        foreign = extension(other, {"51"});
        extensions.set(ext41.row, extensions_web_password, str("pw41"), false, false);
        extensions.set(ext41.row, extensions_sip_password, str("s41"), true, false);
        extensions.set(ext42.row, extensions_sip_password, str("s42"), true, false);
        extensions.set(star.row, extensions_sip_password, str("s43"), true, false);
        extensions.set(foreign.row, extensions_sip_password, str("s51"), true, false);
        // 41 and 42 share a desk phone; the foreign domain has a phone of
        // its own.
        set_extension_parm(ext41.user, extensions_mac, str("0A1B2C000041"));
        set_extension_parm(ext42.user, extensions_mac, str("0A1B2C000041"));
        set_extension_parm(foreign.user, extensions_mac, str("0A1B2C000051"));
        set_extension_parm(star.user, extensions_mac, str("*"));
        request = std::make_unique<http_request>(peer.accept());
        ASSERT_GE(request->connection.get_socket(), 0);
    }
    void TearDown() override
    {
        request.reset();
        utils::set_ip_files_root(str());
        for (auto pause : {ctrl_settings::web_redirect_pause, ctrl_settings::web_failure_pause})
            ctrl_write_setting(pause, str());
        ctrl_write_setting(ctrl_settings::pnp_use_mac, str());
        web_services = web_hooks();
    }
    std::string get(std::string const& path, std::string const& headers = "")
    {
        request->on_input(S("GET " + path + " HTTP/1.1\r\nHost: pbx.example\r\n" + headers + "\r\n"), csta_state, -1);
        return s(request->connection.get_pending());
    }
    static std::string basic(char const* credentials)
    {
        return "Authorization: Basic " + s(utils::encode64(str(credentials), 2147483647)) + "\r\n";
    }
    static std::string status(std::string const& answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string body(std::string const& answer)
    {
        size_t const at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
    static std::string type(std::string const& answer)
    {
        size_t const a = answer.find("\r\nContent-Type: ");
        return a == std::string::npos ? "" : answer.substr(a + 16, answer.find("\r\n", a + 2) - a - 16);
    }
};

TEST_F(HttpProvisioning, AnswersByEntryAndCredentials)
{
    std::string const good = basic("41@pbx.example:pw41");
    std::string const wrong = basic("41@pbx.example:nope");
    std::string url_credentials = s(utils::encode64(str("41@pbx.example:pw41"), 2147483647));
    for (size_t at; (at = url_credentials.find('=')) != std::string::npos;)
        url_credentials.replace(at, 1, "%3D");
    struct row {
        std::string path, headers, status, type, body; // body: "" checks none
    } const rows[] = {
        // Anonymous: no credentials, no account; the MAC is the ARP
        // table's, and the request's own words stand in for nothing.
        {"/prov/anon.cfg?mac=FFFFFFFFFFFF&filename=../x", "", "HTTP/1.1 200 Ok", "text/plain",
            "anon mac=0A1B2C0000AA file=anon.cfg who=|"},
        {"/prov/m-0a1b2c000041.cfg", "", "HTTP/1.1 401 Unauthorized", "text/plain", "Unauthorized request\r\n"},
        {"/prov/m-0a1b2c000041.cfg", wrong, "HTTP/1.1 400 Check Authorization", "text/html", ""},
        // An account gets the accounts that share its phone.
        {"/prov/m-0a1b2c000041.cfg", good, "HTTP/1.1 200 Ok", "text/plain", "who=41:s41;42:s42;"},
        {"/prov/x-0a1b2c000041.xml", good, "HTTP/1.1 200 Ok", "text/xml", "<cfg><a>41</a><a>42</a></cfg>"},
        // A MAC named in the request reaches only phones the login shares.
        {"/prov/m-0a1b2c000041.cfg?mac=0A1B2C000041", good, "HTTP/1.1 200 Ok", "text/plain", "who=41:s41;42:s42;"},
        {"/prov/m-0a1b2c000041.cfg?mac=0A1B2C000051", good, "HTTP/1.1 200 Ok", "text/plain", "who="},
        {"/prov/m-0a1b2c000041.cfg?mac=0A1B2C0000FF", good, "HTTP/1.1 200 Ok", "text/plain", "who="},
        // Credentials in the address count only over HTTPS.
        {"/prov/m-0a1b2c000041.cfg?authorization=Basic%20" + url_credentials, "", "HTTP/1.1 401 Unauthorized",
            "text/plain", ""},
        {"/prov/secure.cfg", "", "HTTP/1.1 404 Not Found", "text/html", ""},
        {"/prov/empty.cfg", "", "HTTP/1.1 404 Not Found", "text/html", ""},
        {"/prov/none.cfg", "", "HTTP/1.1 404 Not Found", "text/html", ""},
        {"/provisioning/anon.cfg", "", "HTTP/1.1 200 Ok", "text/plain", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.path + " " + r.headers);
        std::string const answer = get(r.path, r.headers);
        EXPECT_EQ(status(answer), r.status) << answer;
        EXPECT_EQ(type(answer), r.type) << answer;
        if (!r.body.empty()) {
            EXPECT_EQ(body(answer), r.body);
        }
    }
    std::string const challenge = get("/prov/m-0a1b2c000041.cfg");
    EXPECT_NE(challenge.find("\r\nWww-Authenticate: Basic REALM=\"" + s(oem::get_default(ctrl_settings::app_product)) +
                  "\"\r\n"),
        std::string::npos)
        << challenge;
    EXPECT_NE(body(get("/prov/secure.cfg")).find("File secure.cfg not found"), std::string::npos);
    EXPECT_NE(body(get("/prov/empty.cfg")).find("File empty.cfg is empty"), std::string::npos);
    // Nothing asked above bound the waiting extension.
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "*");
}

TEST_F(HttpProvisioning, PhoneKnownByItsMacBindsAWaitingExtensionOnce)
{
    // Without trust in MACs the phone must give credentials.
    EXPECT_EQ(status(get("/prov/m-0a1b2c0000aa.cfg")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "*");

    ctrl_write_setting(ctrl_settings::pnp_use_mac, str("true"));
    for (int i = 0; i < 3; i++) {
        std::string const answer = get("/prov/m-0a1b2c0000aa.cfg");
        EXPECT_EQ(status(answer), "HTTP/1.1 200 Ok") << i;
        EXPECT_EQ(body(answer), "who=43:s43;") << i;
    }
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "0A1B2C0000AA");
    EXPECT_EQ(macs.search_list(macs_adr, str("0A1B2C0000AA"), 100, 0, false).size(), 1u);
    // Credentials with a named MAC never bind another waiting extension.
    ctrl_write_setting(ctrl_settings::pnp_use_mac, str("false"));
    set_extension_parm(ext42.user, extensions_mac, str("*"));
    EXPECT_EQ(body(get("/prov/m-0a1b2c0000bb.cfg?mac=0A1B2C0000BB", basic("41@pbx.example:pw41"))), "who=");
    EXPECT_EQ(s(extensions.get(ext42.row, extensions_mac)), "*");
}

} // namespace
