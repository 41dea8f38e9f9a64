// The configuration document between two running daemons: the system
// administrator downloads it from one, a fresh one fetches it over HTTPS from
// a server whose certificate an installed authority signed (openssl
// s_server), ordered by the maintenance form and by an administrator's
// x-pbx-config MESSAGE. Plain HTTP and an unverified server are refused.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/listening_child.h"
#include "tests/support/ports.h"
#include "tests/support/proven_request.h"
#include "tests/support/sip_peer.h"
#include "tests/support/slowdown.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::http_answer;
using test_support::sip_peer;
using test_support::proven_request;
using test_support::sip_text;

// A server that serves the files of its folder, ended with this object.
struct file_server {
    test_support::listening_child server;
    // openssl s_server -WWW with the certificate (-HTTP when `raw`: each
    // file holds the whole answer, header included), or python's plain
    // HTTP server when cert is empty.
    bool start(std::string const& dir, std::string const& cert, std::string const& key, bool raw = false)
    {
        if (cert.empty())
            return server.start(
                find_program("python3"),
                [](int port) {
                    return std::vector<std::string> {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
                },
                dir);
        return server.start(
            find_program("openssl"),
            [&](int port) {
                return std::vector<std::string> {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                    cert, "-key", key, raw ? "-HTTP" : "-WWW", "-http_server_binmode", "-quiet"};
            },
            dir);
    }
    std::string url(char const* scheme, std::string const& file) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/" + file;
    }
};

// A test authority, a server certificate it signed for 127.0.0.1, and one
// for the same address signed by an authority nobody installed.
bool make_transfer_certificates(std::string const& dir)
{
    std::string const script = "set -e; cd " + dir + R"(
q() { "$@" >/dev/null 2>&1; }
ca() { q openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -days 30 -sha256 -subj "/CN=Transfer $1" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() {
  q openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj "/CN=$1" -addext subjectAltName=IP:127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > $1.ext
  q openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 30 -sha256 -extfile $1.ext
}
ca ca; ca other-ca; leaf good ca; leaf rogue other-ca
echo made)";
    std::string quoted;
    for (char c : script)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return test_support::command_output("bash -c '" + quoted + "'") == "made\n";
}

void put(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

std::string document(std::string const& inner) { return "<?xml version=\"1.0\"?>\r\n<Config>" + inner + "</Config>"; }

// A trunk row as a document sets it.
std::string trunk_entry(int row, std::string const& name)
{
    return "<SetEntry table=\"trunks\" row=\"" + std::to_string(row) + "\"><Column name=\"name\">" + name +
        "</Column><Column name=\"domain\">1</Column><Column name=\"type\">gateway</Column></SetEntry>";
}

// The part of a document that one table's elements make.
std::string table_part(std::string const& doc, std::string const& table)
{
    std::string const start = "<DeleteTable table=\"" + table + "\"/>";
    size_t const a = doc.find(start);
    if (a == std::string::npos)
        return "(no table " + table + ")";
    size_t const b = doc.find("<DeleteTable ", a + start.size());
    return doc.substr(a, (b == std::string::npos ? doc.find("</Config>") : b) - a);
}

char const* const moved_tables[] = {
    "domains", "domain_alias", "users", "user_alias", "extensions", "trunks", "dial_plan", "dial_plan_entry"};

std::string const password_41 = "pw-41-transfer", password_42 = "pw-42-transfer";

class ConfigTransfer : public ::testing::Test {
protected:
    daemon_process from, to;
    std::string certs;

    // The receiver's folder and ports, and the certificates of the test's
    // document server with its authority in the receiver's folder.
    bool prepare_receiver_and_certificates()
    {
        if (!to.prepare())
            return false;
        certs = to.root() + "/certs";
        fs::create_directories(certs);
        if (!make_transfer_certificates(certs))
            return false;
        fs::copy_file(certs + "/ca.pem", to.dir() + "/ca.pem");
        return true;
    }

    void SetUp() override
    {
        REQUIRE_TOOL("openssl");
        REQUIRE_TOOL("python3");
    }

    // The test authority's files, then the installation the document comes
    // from: a domain with a dial plan, an extension, an administrator
    // extension and a trunk.
    void make_certificates_and_start_source()
    {
        ASSERT_TRUE(from.prepare()) << from.error;
        certs = from.root() + "/certs";
        fs::create_directories(certs);
        ASSERT_TRUE(make_transfer_certificates(certs));
        daemon_process::options o;
        o.rows = test_support::two_extensions({{"password", password_41}, {"web_pass", "web-41"}},
            {{"password", password_42}, {"web_pass", "web-42"}, {"admin", "true"}});
        o.rows[0].columns.push_back({"default_dialplan", "1"});
        o.rows[0].columns.push_back({"prov_user", "prov"});
        o.rows[0].columns.push_back({"prov_pass", "prov-secret"});
        o.rows.push_back({"trunks", 1,
            {{"name", "carrier"}, {"domain", "1"}, {"type", "register"}, {"reg_account", "4930123"},
                {"reg_registrar", "192.0.2.9:5060"}, {"reg_pass", "trunk-secret"}}});
        o.rows.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
        o.rows.push_back({"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", "0*"}, {"replacement", "0*"}}});
        // Settings travel with the document: the receiving one keeps these.
        o.settings["message_management"] = "true";
        o.settings["web_client_authorities"] = "ca.pem";
        o.settings["blacklist_attempts"] = "1000";
        ASSERT_TRUE(from.start(o)) << from.error;
    }

    // The source's whole document, as its system administrator downloads
    // it; the source then stops (the document carries its SIP ports).
    std::string source_document()
    {
        make_certificates_and_start_source();
        if (HasFatalFailure())
            return std::string();
        std::string const doc = get(from, "/config.xml", admin(from)).body;
        EXPECT_TRUE(from.stop_in_order()) << from.output();
        return doc;
    }

    // A fresh installation that trusts the test authority.
    void start_fresh(std::map<std::string, std::string> const& settings = {})
    {
        ASSERT_TRUE(to.prepare()) << to.error;
        fs::copy_file(certs + "/ca.pem", to.dir() + "/ca.pem");
        daemon_process::options o;
        o.settings = settings;
        o.settings["web_client_authorities"] = "ca.pem";
        o.settings["blacklist_attempts"] = "1000";
        ASSERT_TRUE(to.start(o)) << to.error;
    }

    // The folder the file servers serve: the document as config.xml, and
    // small documents that each add a trunk of the name (file, trunk).
    std::string serve(std::string const& doc, std::vector<std::pair<std::string, std::string>> const& marks)
    {
        std::string const www = certs + "/www";
        fs::create_directories(www);
        put(www + "/config.xml", doc);
        int row = 7;
        for (auto const& [file, trunk] : marks)
            put(www + "/" + file, document(trunk_entry(row++, trunk)));
        return www;
    }

    static std::string admin(daemon_process const& d)
    {
        return test_support::http_session(d.http_port, "admin", test_support::initial_admin_password(d), "system");
    }

    static http_answer get(daemon_process const& d, std::string const& path, std::string const& cookie)
    {
        return test_support::http_ask(d.http_port, test_support::http_get(path, cookie));
    }

    static void getconfig(daemon_process const& d, std::string const& cookie, std::string const& url)
    {
        http_answer const a = test_support::http_ask(
            d.http_port, test_support::http_post_form("/reg_system.htm", cookie, {{"getconfig", "x"}, {"pnp_uri", url}}));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << url;
    }

    // Polls the system administrator's download until it holds the text.
    static std::string document_holding(daemon_process const& d, std::string const& cookie, std::string const& text)
    {
        std::string doc;
        auto const until = std::chrono::steady_clock::now() + 30s;
        do {
            doc = get(d, "/config.xml", cookie).body;
            if (doc.find(text) != std::string::npos)
                break;
            poll(nullptr, 0, 50);
        } while (std::chrono::steady_clock::now() < until);
        return doc;
    }
};

// The system administrator alone downloads the whole document, passwords
// included; a fresh installation that fetches it over verified HTTPS has the
// same domains, accounts, trunks and dial plans, and its accounts log in
// with their passwords. Plain HTTP and a server of an unknown authority are
// refused and change nothing.
TEST_F(ConfigTransfer, ADocumentMovesToAFreshInstallationOverVerifiedHttps)
{
    make_certificates_and_start_source();
    if (HasFatalFailure())
        return;

    std::string const system = admin(from);
    ASSERT_NE(system, "-");
    http_answer const download = get(from, "/config.xml", system);
    EXPECT_EQ(download.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(download.header("Content-Type"), "application/xml");
    std::string const doc = download.body;
    ASSERT_EQ(doc.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config>", 0), 0u) << doc.substr(0, 200);
    EXPECT_NE(doc.find(">trunk-secret</Column>"), std::string::npos);
    EXPECT_NE(doc.find(">" + password_41 + "</Column>"), std::string::npos);
    // Nobody else gets it, whatever the role.
    std::string const domain_admin = test_support::http_session(from.http_port, "42", "web-42", "domain");
    std::string const user = test_support::http_session(from.http_port, "41", "web-41", "user");
    ASSERT_NE(domain_admin, "-");
    ASSERT_NE(user, "-");
    for (std::string const& cookie : {domain_admin, user, std::string()}) {
        http_answer const a = get(from, "/config.xml", cookie);
        EXPECT_EQ(a.body.find("<SetEntry"), std::string::npos) << a.status;
        EXPECT_EQ(a.body.find("trunk-secret"), std::string::npos) << a.status;
    }
    // The document carries this installation's ports, which the receiving
    // one keeps for itself; this one stops all the same.
    ASSERT_TRUE(from.stop_in_order()) << from.output();

    // The same document on three servers, and a mark to know the fetches
    // before it are done (the client fetches one at a time, in order).
    std::string const www =
        serve(doc, {{"rogue.xml", "by-rogue"}, {"plain.xml", "by-plain"}, {"mark.xml", "after-refusals"}});
    file_server good, rogue, plain;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    ASSERT_TRUE(rogue.start(www, certs + "/rogue.pem", certs + "/rogue.key"));
    ASSERT_TRUE(plain.start(www, "", ""));

    start_fresh();
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    getconfig(to, fresh, rogue.url("https", "rogue.xml"));
    getconfig(to, fresh, plain.url("http", "plain.xml"));
    getconfig(to, fresh, good.url("https", "mark.xml"));
    std::string const marked = document_holding(to, fresh, ">after-refusals<");
    ASSERT_NE(marked.find(">after-refusals<"), std::string::npos) << to.output();
    EXPECT_EQ(marked.find("by-rogue"), std::string::npos);
    EXPECT_EQ(marked.find("by-plain"), std::string::npos);
    EXPECT_NE(to.output().find("refused"), std::string::npos);

    getconfig(to, fresh, good.url("https", "config.xml"));
    std::string const moved = document_holding(to, fresh, ">trunk-secret<");
    for (char const* table : moved_tables)
        EXPECT_EQ(table_part(moved, table), table_part(doc, table)) << table;
    // The accounts are there for real: they log in with their passwords.
    EXPECT_NE(test_support::http_session(to.http_port, "41", "web-41", "user"), "-");
    EXPECT_NE(test_support::http_session(to.http_port, "42", "web-42", "domain"), "-");
}

// After the document, the receiving installation takes configuration orders
// by MESSAGE, from where its system administrator named for them, from a
// proven administrator extension only: the order of 41 (no administrator,
// proven) and an HTTP address are refused with 403 and not fetched, 42's is
// answered 200 and fetched.
TEST_F(ConfigTransfer, AnAdministratorsMessageOrdersAFetch)
{
    std::string const doc = source_document();
    ASSERT_NE(doc.find("<SetEntry"), std::string::npos);
    std::string const www =
        serve(doc, {{"user.xml", "by-user"}, {"plain.xml", "by-plain"}, {"admin.xml", "by-administrator"}});
    file_server good, plain;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    ASSERT_TRUE(plain.start(www, "", ""));
    start_fresh({{"message_management", "true"}, {"config_order_ip", "127.0.0.1"}});
    std::string const fresh = admin(to);
    getconfig(to, fresh, good.url("https", "config.xml"));
    ASSERT_NE(document_holding(to, fresh, ">trunk-secret<").find(">trunk-secret<"), std::string::npos)
        << to.output();

    // The answer says what became of each: refused, or ordered.
    struct order {
        std::string user, password, url;
        int status;
    };
    order const orders[] = {
        {"41", password_41, good.url("https", "user.xml"), 403},
        {"42", password_42, plain.url("http", "plain.xml"), 403},
        {"42", password_42, good.url("https", "admin.xml"), 200},
    };
    // The receiver listens where it did before the document. Each phone
    // registers, then proves its account again for each order.
    sip_peer phone41, phone42;
    ASSERT_TRUE(phone41.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << phone41.error;
    ASSERT_TRUE(phone42.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << phone42.error;
    int cseq = 1;
    auto with_digest = [&](sip_peer& phone, std::string const& method, std::string const& uri, std::string const& user,
                           std::string const& password, std::string const& headers, std::string const& body) {
        return proven_request(phone, cseq, method, uri, user, password, headers, body);
    };
    EXPECT_EQ(with_digest(phone41, "REGISTER", "sip:localhost", "41", password_41, "Expires: 3600\r\n", ""), 200);
    EXPECT_EQ(with_digest(phone42, "REGISTER", "sip:localhost", "42", password_42, "Expires: 3600\r\n", ""), 200);
    for (order const& o : orders) {
        EXPECT_EQ(with_digest(o.user == "41" ? phone41 : phone42, "MESSAGE", "sip:41@localhost", o.user, o.password,
                      "Content-Type: x-pbx-config\r\n", o.url),
            o.status)
            << o.user << " " << o.url;
    }
    std::string const after = document_holding(to, fresh, ">by-administrator<");
    EXPECT_NE(after.find(">by-administrator<"), std::string::npos) << to.output();
    EXPECT_EQ(after.find("by-user"), std::string::npos);
    EXPECT_EQ(after.find("by-plain"), std::string::npos);
}

std::string document_of(std::vector<test_support::table_row> const& rows);

// The text of a document with one setting's value replaced.
std::string with_setting(std::string doc, std::string const& name, std::string const& value)
{
    std::string const start = "<SetSetting name=\"" + name + "\">";
    size_t const a = doc.find(start);
    if (a == std::string::npos)
        return doc;
    size_t const b = doc.find("</SetSetting>", a);
    return doc.replace(a + start.size(), b - a - start.size(), value);
}

// The same with one column of one row replaced.
std::string with_column(std::string doc, std::string const& table, int row, std::string const& column,
    std::string const& value)
{
    size_t const entry = doc.find("<SetEntry table=\"" + table + "\" row=\"" + std::to_string(row) + "\">");
    std::string const start = "<Column name=\"" + column + "\">";
    size_t const a = entry == std::string::npos ? entry : doc.find(start, entry);
    if (a == std::string::npos)
        return doc;
    size_t const b = doc.find("</Column>", a);
    return doc.replace(a + start.size(), b - a - start.size(), value);
}

// A trunk named `mark` at the end of the document: seen in the download
// once the document is applied.
std::string marked(std::string doc, std::string const& mark)
{
    return doc.insert(doc.rfind("</Config>"), trunk_entry(9, mark));
}

// What the maintenance page says of the last document.
std::string outcome_on_page(std::string const& page)
{
    size_t const a = page.find("id=\"config_outcome\">");
    return a == std::string::npos ? "(no outcome on the page)" : page.substr(a, page.find("</p>", a) - a);
}

// A request whose challenge is answered with the account's credentials: the
// final answer's status (0 when none came within the time).
int with_credentials(sip_peer& phone, std::string const& request, std::string const& method, std::string const& uri,
    std::string const& user, std::string const& password)
{
    auto final_answer = [&](std::string const& cseq) {
        return phone.expect([&](sip_text const& m) {
            return m.is_response() && m.status() >= 200 && m.header("CSeq") == cseq + " " + method;
        });
    };
    if (!phone.send(request))
        return 0;
    auto const challenge = final_answer("1");
    if (!challenge || (challenge->status() != 401 && challenge->status() != 407))
        return challenge ? challenge->status() : 0;
    std::string const header = challenge->status() == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    std::string const nonce = test_support::digest_param(challenge->header(header), "nonce");
    std::string again = request;
    size_t const cseq = again.find("CSeq: 1 ");
    again.replace(cseq, 8, "CSeq: 2 ");
    again.insert(again.find("Content-Length:"), (challenge->status() == 401 ? "Authorization: " : "Proxy-Authorization: ") +
            test_support::digest_credentials(user, password, "localhost", nonce, uri, method) + "\r\n");
    if (!phone.send(again))
        return 0;
    auto const answered = final_answer("2");
    return answered ? answered->status() : 0;
}

// A document from another installation, its listen ports and administrator
// login included: the receiver keeps its own ports (it still answers SIP and
// the web there, and its configuration file names them) and its
// administrator logs in as before. A second document sends secrets as the
// page masks them and file names outside the working folder: the mask
// leaves each secret as it was, the file names are not taken, and the
// maintenance page says what was applied and what was kept.
TEST_F(ConfigTransfer, TheReceiverKeepsItsPortsItsAdministratorAndItsSecrets)
{
    make_certificates_and_start_source();
    if (HasFatalFailure())
        return;
    std::string const doc = get(from, "/config.xml", admin(from)).body;
    ASSERT_NE(doc.find("<SetSetting name=\"ip_sip_udp_port\">" + std::to_string(from.sip_udp_port) + "<"),
        std::string::npos);
    // The sender runs on: its ports are busy, as another machine's may be.
    std::string const outside_log = certs + "/outside-log-$.txt";
    std::string masked_doc = with_setting(doc, "pw_pass", "********");
    masked_doc = with_setting(masked_doc, "log_filename", outside_log);
    masked_doc = with_setting(masked_doc, "app_logo", "/etc/passwd");
    masked_doc = with_column(masked_doc, "extensions", 1, "web_pass", "********");
    masked_doc = with_column(masked_doc, "extensions", 1, "password", "********");
    masked_doc = marked(masked_doc, "masked-applied");
    std::string const www = serve(doc, {});
    put(www + "/masked.xml", masked_doc);
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    start_fresh();
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    std::string const own_ports[] = {"<ip_http_port>" + std::to_string(to.http_port) + "</ip_http_port>",
        "<ip_sip_udp_port>" + std::to_string(to.sip_udp_port) + "</ip_sip_udp_port>"};

    getconfig(to, fresh, good.url("https", "config.xml"));
    ASSERT_NE(document_holding(to, fresh, ">trunk-secret<").find(">trunk-secret<"), std::string::npos) << to.output();
    std::string const outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
    // In the page's words: what came, what stayed, what a document does
    // not carry; never the settings' own names.
    for (char const* said :
        {"Applied: ", "the installation now has ", "kept this installation's", "listen ports and addresses",
            "system administrator's login", "greetings, voicemail messages and recordings are not in a document"})
        EXPECT_NE(outcome.find(said), std::string::npos) << said << " in " << outcome;
    for (char const* unsaid : {"ip_sip_udp_port", "ip_http_port", "pw_pass", "pw_user"})
        EXPECT_EQ(outcome.find(unsaid), std::string::npos) << unsaid << " in " << outcome;
    EXPECT_NE(admin(to), "-") << "the receiver's administrator is locked out";
    std::string const config = to.read_file("pbx.xml");
    for (std::string const& port : own_ports)
        EXPECT_NE(config.find(port), std::string::npos) << port;
    // The moved account registers where the receiver listened before.
    sip_peer phone;
    phone.source = "127.0.0.2";
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << phone.error;
    EXPECT_EQ(with_credentials(phone, test_support::register_request("41"), "REGISTER", "sip:localhost", "41",
                  password_41),
        200);

    getconfig(to, fresh, good.url("https", "masked.xml"));
    ASSERT_NE(document_holding(to, fresh, ">masked-applied<").find(">masked-applied<"), std::string::npos)
        << to.output();
    EXPECT_NE(admin(to), "-") << "the mask became the administrator's password";
    EXPECT_NE(test_support::http_session(to.http_port, "41", "web-41", "user"), "-") << "the mask became 41's password";
    phone.new_call();
    EXPECT_EQ(with_credentials(phone, test_support::register_request("41"), "REGISTER", "sip:localhost", "41",
                  password_41),
        200);
    std::string const masked_outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
    EXPECT_NE(masked_outcome.find("secrets sent masked kept as they were"), std::string::npos) << masked_outcome;
    EXPECT_EQ(get(to, "/img/l11.gif", "").body.find("root:"), std::string::npos);
    std::string const masked_config = to.read_file("pbx.xml");
    EXPECT_EQ(masked_config.find("outside-log"), std::string::npos);
    EXPECT_EQ(masked_config.find("/etc/passwd"), std::string::npos);
    EXPECT_EQ(masked_config.find("********"), std::string::npos);
    for (std::string const& port : own_ports)
        EXPECT_NE(masked_config.find(port), std::string::npos) << port;
    bool wrote_outside = false;
    for (auto const& e : fs::directory_iterator(certs))
        wrote_outside |= e.path().filename().string().rfind("outside-log", 0) == 0;
    EXPECT_FALSE(wrote_outside);
}

// After a document whose account 1 is another than the receiver's account
// 1, nothing of the old account follows the row id: its desk phone's MAC
// fetches no account's file (not even with the new domain's provisioning
// password), and a call to the moved account rings no phone that registered
// for the old one.
TEST_F(ConfigTransfer, AfterADocumentNoOldPhoneAnswersForAMovedAccount)
{
    make_certificates_and_start_source();
    if (HasFatalFailure())
        return;
    std::string doc = get(from, "/config.xml", admin(from)).body;
    ASSERT_NE(doc.find("<SetEntry"), std::string::npos);
    ASSERT_TRUE(from.stop_in_order()) << from.output();
    // The receiver: its own 77 in row 1, with a desk phone by MAC and a
    // registered soft phone. Both installations use the same ports (as two
    // on 5060 would): the document changes nothing of where it listens.
    ASSERT_TRUE(to.prepare()) << to.error;
    for (auto const& [setting, port] : std::vector<std::pair<std::string, int>> {{"ip_http_port", to.http_port},
             {"ip_https_port", to.https_port}, {"ip_sip_udp_port", to.sip_udp_port},
             {"ip_sip_tcp_port", to.sip_tcp_port}, {"ip_sip_tls_port", to.sip_tls_port}})
        doc = with_setting(doc, setting, std::to_string(port));
    file_server good;
    ASSERT_TRUE(good.start(serve(doc, {}), certs + "/good.pem", certs + "/good.key"));
    fs::copy_file(certs + "/ca.pem", to.dir() + "/ca.pem");
    fs::create_directories(to.dir() + "/html");
    put(to.dir() + "/html/pnp.xml",
        "<plug-and-play><file name=\"fx-mac.cfg\"><pattern>m-############.cfg</pattern></file></plug-and-play>");
    put(to.dir() + "/html/fx-mac.cfg", "who={loop-start}{account}:{sip-pass};{loop-end}");
    daemon_process::options o;
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}, {"prov_user", "prov"}, {"prov_pass", "old-prov-secret"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"users", 1, {{"alias", "1"}, {"domain", "1"}, {"type", "extensions"}, {"id", "1"}}},
        {"user_alias", 1, {{"user", "1"}, {"domain", "1"}, {"name", "77"}, {"display", "77"}}},
        {"extensions", 1, {{"password", "old-77"}, {"mac", "0A1B2C000077"}}},
    };
    ASSERT_TRUE(to.start(o)) << to.error;
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    auto desk_phone = [&](std::string const& basic) {
        return test_support::http_ask(to.http_port,
            "GET /prov/m-0a1b2c000077.cfg HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " + basic +
                "\r\n\r\n",
            std::chrono::milliseconds(15000), false, "127.0.0.2");
    };
    // "77@localhost:old-prov-secret", then the moved domain's
    // "42@localhost:prov-secret".
    http_answer const before = desk_phone("NzdAbG9jYWxob3N0Om9sZC1wcm92LXNlY3JldA==");
    ASSERT_EQ(before.status, "HTTP/1.1 200 Ok") << before.body;
    ASSERT_EQ(before.body, "who=77:old-77;");
    sip_peer old_phone, caller;
    old_phone.source = "127.0.0.3";
    caller.source = "127.0.0.4";
    ASSERT_TRUE(old_phone.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << old_phone.error;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << caller.error;
    ASSERT_EQ(with_credentials(old_phone, test_support::register_request("77"), "REGISTER", "sip:localhost", "77",
                  "old-77"),
        200);
    ASSERT_NE(get(to, "/reg_status.htm", fresh).body.find("127.0.0.3"), std::string::npos);

    getconfig(to, fresh, good.url("https", "config.xml"));
    ASSERT_NE(document_holding(to, fresh, ">trunk-secret<").find(">trunk-secret<"), std::string::npos) << to.output();
    http_answer const after = desk_phone("NDJAbG9jYWxob3N0OnByb3Ytc2VjcmV0");
    // The file of a MAC that no account has any more names nobody.
    EXPECT_EQ(after.body.find("41:"), std::string::npos) << after.status << " " << after.body;
    EXPECT_EQ(after.body.find(password_41), std::string::npos) << after.body;
    EXPECT_EQ(after.body.find("old-77"), std::string::npos) << after.body;

    // 42 calls 41, the account now in row 1: the old installation's phone
    // hears nothing of it. The call is settled (or still ringing nowhere)
    // by the time the caller's wait for its final answer ended.
    int const status = with_credentials(caller, test_support::pcmu_invite("42", "41"), "INVITE", "sip:41@localhost",
        "42", password_42);
    EXPECT_FALSE(old_phone.expect("INVITE", {}, std::chrono::milliseconds(1000)))
        << "the old phone rang for 41; the caller's answer: " << status;
    // Nor is the old registration listed.
    EXPECT_EQ(get(to, "/reg_status.htm", fresh).body.find("127.0.0.3"), std::string::npos);
}

// A domain's administrator speaks for its domain, not for the system: its
// x-pbx-config order, proven by its password, is refused on the wire and
// changes nothing (no system login, no trust, no other domain's account, no
// row) from wherever the system administrator did not name for orders:
// 127.0.0.1, where a local proxy relays every phone from, and trusted for
// management, included. The same account's order from the address named
// in config_order_ip is taken.
TEST_F(ConfigTransfer, ADomainAdministratorsOrderTakesNothingOutsideItsDomain)
{
    REQUIRE_TOOL("openssl");
    ASSERT_TRUE(prepare_receiver_and_certificates()) << to.error;
    daemon_process::options o;
    o.rows = test_support::two_extensions({{"password", password_41}, {"web_pass", "web-41"}},
        {{"password", password_42}, {"web_pass", "web-42"}, {"admin", "true"}});
    // Another tenant, with an administrator of its own.
    o.rows.push_back({"domains", 2, {{"name", "b.test"}}});
    o.rows.push_back({"domain_alias", 2, {{"domain", "2"}, {"name", "b.test"}}});
    o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "2"}, {"type", "extensions"}, {"id", "3"}}});
    o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "2"}, {"name", "60"}, {"display", "60"}}});
    o.rows.push_back({"extensions", 3, {{"password", "pw-60-b"}, {"web_pass", "web-60"}, {"admin", "true"}}});
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.settings["message_management"] = "true";
    o.settings["soap_trusted_ip"] = "localhost 127.0.0.3";
    o.settings["config_order_ip"] = "127.0.0.3";
    ASSERT_TRUE(to.start(o)) << to.error;

    // Taking the system over: its login, its trust, the other tenant's
    // administrator, a domain of its own, a trunk.
    std::string const takeover = document("<SetSetting name=\"pw_user\">intruder</SetSetting>"
                                          "<SetSetting name=\"soap_trusted_ip\">localhost 127.0.0.50</SetSetting>"
                                          "<SetSetting name=\"pw_trusted\">127.0.0.50</SetSetting>"
                                          "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"web_pass\">"
                                          "taken-over</Column></SetEntry>"
                                          "<SetEntry table=\"domains\" row=\"9\"><Column name=\"name\">planted.test"
                                          "</Column></SetEntry>" +
        trunk_entry(8, "by-domain-administrator"));
    std::string const www = serve(takeover, {{"mark.xml", "from-the-named-address"}});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    std::string const system = admin(to);
    ASSERT_NE(system, "-");
    std::string const before = get(to, "/config.xml", system).body;
    ASSERT_NE(before.find("<SetSetting name=\"pw_user\">"), std::string::npos);

    struct order {
        char const* source;
        std::string url;
        int status;
    } const orders[] = {
        {"127.0.0.1", good.url("https", "config.xml"), 403},
        {"127.0.0.2", good.url("https", "config.xml"), 403},
        {"127.0.0.3", good.url("https", "mark.xml"), 200},
    };
    int cseq = 1;
    for (order const& x : orders) {
        sip_peer phone;
        phone.source = x.source;
        ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << phone.error;
        EXPECT_EQ(proven_request(phone, cseq, "REGISTER", "sip:localhost", "42", password_42, "Expires: 3600\r\n", ""),
            200)
            << x.source;
        EXPECT_EQ(proven_request(phone, cseq, "MESSAGE", "sip:41@localhost", "42", password_42,
                      "Content-Type: x-pbx-config\r\n", x.url),
            x.status)
            << x.source;
    }
    // The client fetches in order: once the mark is there, an order taken
    // before it would have been applied too.
    std::string const after = document_holding(to, system, ">from-the-named-address<");
    ASSERT_NE(after.find(">from-the-named-address<"), std::string::npos) << to.output();
    for (char const* planted : {"intruder", "127.0.0.50", "taken-over", "planted.test", "by-domain-administrator"})
        EXPECT_EQ(after.find(planted), std::string::npos) << planted;
    EXPECT_EQ(after.substr(0, after.find("<DeleteTable")), before.substr(0, before.find("<DeleteTable")));
    EXPECT_NE(admin(to), "-") << "the system administrator's login stays";
    EXPECT_NE(test_support::http_session(to.http_port, "60", "web-60", "domain", "b.test"), "-")
        << "the other tenant's administrator is locked out";
}

// The value of a setting in a configuration file ("(none)" when absent).
std::string setting_in(std::string const& config, std::string const& name)
{
    size_t const a = config.find("<" + name + ">");
    if (a == std::string::npos)
        return config.find("<" + name + "/>") == std::string::npos ? "(none)" : "";
    size_t const from = a + name.size() + 2;
    return config.substr(from, config.find("</" + name + ">", from) - from);
}

// A document changes nothing of whom the receiver trusts: the addresses
// trusted for management, passwords, SNMP, tunnels and orders, the
// authorities it checks servers against, its NTP port, its protections (the
// black list's bounds, empty passwords, where its log goes), and its
// certificate and access-list folders stay as they were, while the rest of
// the document is applied.
TEST_F(ConfigTransfer, ADocumentLeavesTheReceiversTrust)
{
    REQUIRE_TOOL("openssl");
    ASSERT_TRUE(prepare_receiver_and_certificates()) << to.error;
    fs::create_directories(to.dir() + "/certs");
    fs::copy_file(certs + "/ca.pem", to.dir() + "/certs/own-root.cer");
    daemon_process::options o;
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.settings["pw_trusted"] = "127.0.0.1";
    o.settings["snmp_trusted_ip"] = "127.0.0.1";
    o.settings["config_order_ip"] = "127.0.0.9";
    o.rows.push_back({"accesslist", 1, {{"adr", "192.0.2.77"}, {"mask", "255.255.255.255"}, {"type", "allow"}}});
    ASSERT_TRUE(to.start(o)) << to.error;
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    std::string const own = to.read_file("pbx.xml");

    struct trust {
        char const* setting;
        char const* sent;
        char const* said; // what the page calls it
    } const trusts[] = {
        {"soap_trusted_ip", "0.0.0.0/0", "trusted addresses and authorities"},
        {"pw_trusted", "0.0.0.0/0", "trusted addresses and authorities"},
        {"snmp_trusted_ip", "0.0.0.0/0", "trusted addresses and authorities"},
        {"tunnel_peers", "192.0.2.66", "trusted addresses and authorities"},
        {"config_order_ip", "0.0.0.0/0", "trusted addresses and authorities"},
        {"message_management", "true", "trusted addresses and authorities"},
        {"web_client_authorities", "other-ca.pem", "trusted addresses and authorities"},
        {"smtp_authority", "other-ca.pem", "trusted addresses and authorities"},
        {"ip_ntp_port", "12345", "listen ports and addresses"},
        {"blacklist_attempts", "1000000", "protections"},
        {"blacklist_expires", "1", "protections"},
        {"blacklist_period", "1", "protections"},
        {"blacklist_window", "1", "protections"},
        {"allow_empty_passwords", "true", "protections"},
        {"syslog_server_ip", "192.0.2.55", "protections"},
    };
    std::string inner;
    for (trust const& t : trusts)
        inner += std::string("<SetSetting name=\"") + t.setting + "\">" + t.sent + "</SetSetting>";
    // Settings that are no part of the receiver's trust travel as before.
    std::pair<char const*, char const*> const travelling[] = {{"sys_name", "Moved exchange"}, {"session_timeout", "1800"}};
    for (auto const& [name, value] : travelling)
        inner += std::string("<SetSetting name=\"") + name + "\">" + value + "</SetSetting>";
    inner += "<DeleteDirectory>certs</DeleteDirectory><DeleteDirectory>accesslist</DeleteDirectory>" +
        trunk_entry(7, "trust-document");
    std::string const www = serve(document(inner), {});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    getconfig(to, fresh, good.url("https", "config.xml"));
    ASSERT_NE(document_holding(to, fresh, ">trust-document<").find(">trust-document<"), std::string::npos)
        << to.output();

    std::string const config = to.read_file("pbx.xml");
    for (auto const& [name, value] : travelling)
        EXPECT_EQ(setting_in(config, name), value) << "the rest of the document is applied";
    std::string const outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
    for (trust const& t : trusts) {
        EXPECT_EQ(setting_in(config, t.setting), setting_in(own, t.setting)) << t.setting;
        EXPECT_NE(outcome.find(std::string("kept this installation's ")), std::string::npos) << outcome;
        EXPECT_NE(outcome.find(t.said), std::string::npos) << t.setting << " kept, in " << outcome;
        EXPECT_EQ(outcome.find(t.setting), std::string::npos) << t.setting << " named, in " << outcome;
    }
    EXPECT_TRUE(fs::exists(to.dir() + "/certs/own-root.cer"));
    EXPECT_TRUE(fs::exists(to.dir() + "/accesslist/1.xml"));
}

int files_holding(std::string const& folder, std::string const& text);

// The access and black list, the installation's own key and the
// certificates its administrator approved are whom it trusts too: a
// document that empties those tables and plants rows of its own (an address
// allowed from anywhere, a key the sender knows) changes none of them, and
// the page says so, while the rest of the document is applied.
TEST_F(ConfigTransfer, ADocumentLeavesTheReceiversAccessListAndKeys)
{
    ASSERT_TRUE(prepare_receiver_and_certificates()) << to.error;
    daemon_process::options o;
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.rows.push_back({"accesslist", 1, {{"adr", "192.0.2.77"}, {"mask", "32"}, {"type", "false"}}});
    ASSERT_TRUE(to.start(o)) << to.error;
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");

    struct planted {
        char const* table;
        char const* said; // what the page calls it
        char const* own;  // a text of the receiver's own rows
        std::string entry;
    } const cases[] = {
        {"accesslist", "access and black lists", "192.0.2.77",
            "<SetEntry table=\"accesslist\" row=\"5\"><Column name=\"adr\">0.0.0.0</Column><Column "
            "name=\"mask\">0</Column><Column name=\"type\">true</Column><Column name=\"reason\">planted"
            "</Column></SetEntry>"},
        {"certificates", "certificates", "default",
            "<SetEntry table=\"certificates\" row=\"1\"><Column name=\"type\">default</Column><Column "
            "name=\"subject\">planted</Column><Column name=\"private\">planted</Column><Column "
            "name=\"public\">planted</Column></SetEntry>"},
    };
    std::string inner;
    for (planted const& p : cases)
        inner += std::string("<DeleteTable table=\"") + p.table + "\"/>" + p.entry;
    inner += trunk_entry(7, "trust-tables-document");
    std::string const www = serve(document(inner), {});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    getconfig(to, fresh, good.url("https", "config.xml"));
    ASSERT_NE(document_holding(to, fresh, ">trust-tables-document<").find(">trust-tables-document<"),
        std::string::npos)
        << to.output();
    std::string const outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
    // Every row it holds on disk.
    ASSERT_TRUE(to.stop_in_order()) << to.output();
    for (planted const& p : cases) {
        std::string const folder = to.dir() + "/" + p.table;
        EXPECT_EQ(files_holding(folder, "planted"), 0) << p.table;
        EXPECT_GE(files_holding(folder, p.own), 1) << p.table;
        EXPECT_NE(outcome.find(p.said), std::string::npos) << p.table << " kept, in " << outcome;
    }
}

// The accounts of a document whose rows give the receiver's row ids to
// other accounts, every secret sent as the page masks it. A masked secret
// keeps the receiver's value only for the same account (the same name in
// the same domain, wherever its row): 41@a.test and 77@i.test keep their
// own passwords in each other's rows, and 50@a.test, which the receiver
// never had, gets a new one, no other account's. The page says so.
TEST_F(ConfigTransfer, AMaskedSecretStaysWithItsOwnAccount)
{
    REQUIRE_TOOL("openssl");
    ASSERT_TRUE(prepare_receiver_and_certificates()) << to.error;
    struct account {
        int row;
        std::string name;
        int domain;
        std::string password, web_pass;
    };
    auto rows_of = [](std::vector<std::string> const& domain_names, std::vector<account> const& accounts) {
        std::vector<test_support::table_row> rows;
        for (int d = 1; d <= int(domain_names.size()); d++) {
            rows.push_back({"domains", d, {{"name", domain_names[size_t(d - 1)]}}});
            rows.push_back({"domain_alias", d, {{"domain", std::to_string(d)}, {"name", domain_names[size_t(d - 1)]}}});
        }
        for (account const& a : accounts) {
            std::string const id = std::to_string(a.row), domain = std::to_string(a.domain);
            rows.push_back({"users", a.row, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
            rows.push_back({"user_alias", a.row, {{"user", id}, {"domain", domain}, {"name", a.name}, {"display", a.name}}});
            rows.push_back({"extensions", a.row, {{"password", a.password}, {"web_pass", a.web_pass}}});
        }
        return rows;
    };
    daemon_process::options o;
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.rows = rows_of({"i.test", "a.test"},
        {{1, "77", 1, "sip-i77", "web-i77"}, {2, "41", 2, "sip-a41", "web-a41"}});
    ASSERT_TRUE(to.start(o)) << to.error;
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");

    // The document: the domains' ids swapped, 41@a.test in row 1, 77@i.test
    // in row 2, and 50@a.test new in row 3.
    std::string doc = document_of(rows_of({"a.test", "i.test"},
        {{1, "41", 1, "********", "********"}, {2, "77", 2, "********", "********"},
            {3, "50", 1, "********", "********"}}));
    doc.insert(doc.rfind("</Config>"), trunk_entry(7, "masked-accounts"));
    std::string const www = serve(doc, {});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));
    getconfig(to, fresh, good.url("https", "config.xml"));
    std::string const after = document_holding(to, fresh, ">masked-accounts<");
    ASSERT_NE(after.find(">masked-accounts<"), std::string::npos) << to.output();

    auto column_of = [&](int row, std::string const& column) {
        std::string const part = table_part(after, "extensions");
        size_t const entry = part.find("<SetEntry table=\"extensions\" row=\"" + std::to_string(row) + "\">");
        if (entry == std::string::npos)
            return std::string("(no row)");
        std::string const start = "<Column name=\"" + column + "\">";
        size_t const a = part.find(start, entry);
        return part.substr(a + start.size(), part.find("</Column>", a) - a - start.size());
    };
    struct expected {
        int row;
        char const* account;
        std::string password, web_pass; // empty: a new one, nobody's here
    } const cases[] = {
        {1, "41@a.test", "sip-a41", "web-a41"},
        {2, "77@i.test", "sip-i77", "web-i77"},
        {3, "50@a.test", "", ""},
    };
    std::set<std::string> const receivers = {"sip-i77", "web-i77", "sip-a41", "web-a41"};
    for (expected const& e : cases) {
        std::string const password = column_of(e.row, "password"), web_pass = column_of(e.row, "web_pass");
        if (!e.password.empty()) {
            EXPECT_EQ(password, e.password) << e.account;
            EXPECT_EQ(web_pass, e.web_pass) << e.account;
            continue;
        }
        for (std::string const& secret : {password, web_pass}) {
            EXPECT_EQ(receivers.count(secret), 0u) << e.account << " got " << secret;
            EXPECT_GE(secret.size(), 8u) << e.account << " got " << secret;
            EXPECT_EQ(secret.find('*'), std::string::npos) << e.account << " got " << secret;
        }
    }
    EXPECT_NE(test_support::http_session(to.http_port, "41", "web-a41", "user", "a.test"), "-");
    EXPECT_EQ(test_support::http_session(to.http_port, "41", "web-i77", "user", "a.test"), "-");
    std::string const outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
    EXPECT_NE(outcome.find("4 secrets sent masked kept as they were"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("2 secrets sent masked belong to no account here"), std::string::npos) << outcome;
}

// A document cut on the way changes nothing: one whose header announced more
// than came, and one without a length that ends in the middle (the server
// closed in order). The installation is as before, and says why.
TEST_F(ConfigTransfer, ADocumentCutAtHalfChangesNothing)
{
    std::string const doc = source_document();
    ASSERT_NE(doc.find(">trunk-secret<"), std::string::npos);
    // Files that hold the whole answer, header included.
    std::string const www = certs + "/raw";
    fs::create_directories(www);
    std::string const half = doc.substr(0, doc.size() / 2);
    std::string const mark = document(trunk_entry(7, "after-the-cut"));
    put(www + "/length.xml",
        "HTTP/1.0 200 ok\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + half);
    put(www + "/close.xml", "HTTP/1.0 200 ok\r\nContent-Type: application/xml\r\n\r\n" + half);
    put(www + "/mark.xml", "HTTP/1.0 200 ok\r\nContent-Length: " + std::to_string(mark.size()) + "\r\n\r\n" + mark);
    file_server raw;
    ASSERT_TRUE(raw.start(www, certs + "/good.pem", certs + "/good.key", true));

    start_fresh();
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    std::string const before = get(to, "/config.xml", fresh).body;
    ASSERT_NE(before.find("<DeleteTable table=\"users\"/>"), std::string::npos);
    getconfig(to, fresh, raw.url("https", "length.xml"));
    getconfig(to, fresh, raw.url("https", "close.xml"));
    getconfig(to, fresh, raw.url("https", "mark.xml"));
    std::string const after = document_holding(to, fresh, ">after-the-cut<");
    ASSERT_NE(after.find(">after-the-cut<"), std::string::npos) << to.output();
    EXPECT_EQ(after.substr(0, after.find("<DeleteTable")), before.substr(0, before.find("<DeleteTable")));
    for (char const* table : moved_tables) {
        if (std::string(table) != "trunks") {
            EXPECT_EQ(table_part(after, table), table_part(before, table)) << table;
        }
    }
    EXPECT_EQ(after.find("trunk-secret"), std::string::npos);
    EXPECT_NE(to.output().find("before its end; dropped"), std::string::npos);
    EXPECT_NE(to.output().find("it is not whole; nothing applied"), std::string::npos);
}

// A fetch that brings no document says on the maintenance page why: a
// server whose certificate no trusted authority signed, an address nobody
// answers at, an answer cut short, and a whole answer that is text.
TEST_F(ConfigTransfer, AFetchThatFailsSaysWhy)
{
    ASSERT_TRUE(from.prepare()) << from.error;
    certs = from.root() + "/certs";
    fs::create_directories(certs);
    ASSERT_TRUE(make_transfer_certificates(certs));
    std::string const www = certs + "/raw";
    fs::create_directories(www);
    std::string const text = "Service temporarily down, try later.";
    put(www + "/text.xml",
        "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
            text);
    put(www + "/cut.xml", "HTTP/1.0 200 ok\r\nContent-Length: 4000\r\n\r\n" + document(trunk_entry(7, "cut")));
    put(www + "/rogue.xml", "HTTP/1.0 200 ok\r\nContent-Length: 2\r\n\r\nno");
    file_server raw, rogue;
    ASSERT_TRUE(raw.start(www, certs + "/good.pem", certs + "/good.key", true));
    ASSERT_TRUE(rogue.start(www, certs + "/rogue.pem", certs + "/rogue.key", true));
    // Bound, never listening: a connection there is refused.
    int const held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bound_length = sizeof bound;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    int const nobody = ntohs(bound.sin_port);
    start_fresh();
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    struct failure_case {
        std::string url, says;
    } const cases[] = {
        {rogue.url("https", "rogue.xml"), "no answer: the certificate of 127.0.0.1 was rejected: it did not verify"},
        {"https://127.0.0.1:" + std::to_string(nobody) + "/config.xml",
            "no answer: 127.0.0.1:" + std::to_string(nobody) + " could not be reached"},
        {raw.url("https", "cut.xml"), "was cut off after"},
        {raw.url("https", "text.xml"), "the answer is no configuration document: it is not XML"},
    };
    for (failure_case const& c : cases) {
        getconfig(to, fresh, c.url);
        std::string outcome;
        for (auto const until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             poll(nullptr, 0, 50)) {
            outcome = outcome_on_page(get(to, "/reg_system.htm", fresh).body);
            if (outcome.find("Fetching") == std::string::npos && outcome.find(c.url) != std::string::npos)
                break;
        }
        EXPECT_NE(outcome.find(c.says), std::string::npos) << c.url << ": " << outcome << "\n" << to.output();
        EXPECT_EQ(outcome.find("could not be reached, its certificate did not verify"), std::string::npos) << outcome;
    }
    close(held);
}

// The document of an installation of 10,000 accounts moves, and the
// exchange keeps answering while it is applied: a SIP OPTIONS every 50 ms
// and a web page between them, each within half a second.
// A suite of its own: the sanitizers' trees give each suite its own time.
struct ConfigTransferAtScale : ConfigTransfer { };

TEST_F(ConfigTransferAtScale, TenThousandAccountsApplyWhileTheExchangeAnswers)
{
    std::string const source = source_document();
    ASSERT_NE(source.find("<SetEntry"), std::string::npos);
    // The source's rows of account 41, repeated with their own ids, numbers
    // and passwords.
    auto entry = [&](std::string const& table) {
        std::string const part = table_part(source, table);
        size_t const a = part.find("<SetEntry ");
        return a == std::string::npos ? std::string() : part.substr(a, part.find("</SetEntry>", a) + 11 - a);
    };
    auto replace_all = [](std::string text, std::string const& what, std::string const& by) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
            text.replace(at, what.size(), by);
        return text;
    };
    std::string const user = entry("users"), alias = entry("user_alias"), extension = entry("extensions");
    ASSERT_NE(user.find("row=\"1\""), std::string::npos) << user;
    ASSERT_NE(user.find("<Column name=\"id\">1<"), std::string::npos) << user;
    ASSERT_NE(alias.find("<Column name=\"user\">1<"), std::string::npos) << alias;
    ASSERT_NE(extension.find(password_41), std::string::npos) << extension;
    // Under the sanitizers, which slow every row many times over, a quarter
    // of them: still far beyond the client's former 4 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    int const accounts = 2500;
#else
    int const accounts = 10000;
#endif
    std::string users = "<DeleteTable table=\"users\"/>", aliases = "<DeleteTable table=\"user_alias\"/>",
                extensions = "<DeleteTable table=\"extensions\"/>";
    for (int i = 1; i <= accounts; i++) {
        std::string const id = std::to_string(i), number = std::to_string(100000 + i);
        // Each account its own rows: the user names its extension row, the
        // alias its user, as a restart's repair wants them.
        users += replace_all(replace_all(replace_all(user, "row=\"1\"", "row=\"" + id + "\""), ">41<",
                                 ">" + number + "<"),
            "<Column name=\"id\">1<", "<Column name=\"id\">" + id + "<");
        aliases += replace_all(replace_all(replace_all(alias, "row=\"1\"", "row=\"" + id + "\""), ">41<",
                                   ">" + number + "<"),
            "<Column name=\"user\">1<", "<Column name=\"user\">" + id + "<");
        extensions += replace_all(replace_all(extension, "row=\"1\"", "row=\"" + id + "\""), password_41,
            "pw-" + number);
    }
    std::string const big = "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config>" +
        table_part(source, "domains") + table_part(source, "domain_alias") + users + aliases + extensions +
        "</Config>";
    ASSERT_GT(big.size(), size_t(accounts) * 1600) << "an installation of this size";
    std::string const www = serve(big, {});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));

    start_fresh();
    std::string const fresh = admin(to);
    ASSERT_NE(fresh, "-");
    sip_peer probe;
    probe.source = "127.0.0.2";
    ASSERT_TRUE(probe.open(sip_peer::udp, AF_INET, to.sip_udp_port)) << probe.error;
    // One probe: an OPTIONS answered, then the front page; the time each took.
    auto probe_once = [&](std::chrono::milliseconds& sip_took, std::chrono::milliseconds& web_took) {
        auto const sent = std::chrono::steady_clock::now();
        if (!probe.send("OPTIONS sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                        "Max-Forwards: 70\r\nFrom: <sip:probe@localhost>;tag={tag}\r\nTo: <sip:localhost>\r\n"
                        "Call-ID: {call-id}\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"))
            return false;
        bool const answer = probe.expect("SIP/2.0 200", {}, 5000ms).has_value();
        sip_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        probe.new_call();
        auto const asked = std::chrono::steady_clock::now();
        bool const page = get(to, "/", "").status.find("HTTP/1.1 ") != std::string::npos;
        web_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        return answer && page;
    };
    // What the machine gives before the order: on loaded cores an answer
    // takes longer whatever the exchange does, and the bound allows for it.
    std::chrono::milliseconds base_sip {0}, base_web {0};
    for (int i = 0; i < 20; i++) {
        std::chrono::milliseconds sip_took {0}, web_took {0};
        ASSERT_TRUE(probe_once(sip_took, web_took)) << probe.error;
        base_sip = std::max(base_sip, sip_took);
        base_web = std::max(base_web, web_took);
        poll(nullptr, 0, 20);
    }
    double const contention_before = test_support::cpu_contention();
    getconfig(to, fresh, good.url("https", "config.xml"));
    std::string const last = to.dir() + "/extensions/" + std::to_string(accounts) + ".xml";
    auto const until = std::chrono::steady_clock::now() + 180s;
    int probes = 0;
    std::chrono::milliseconds slowest_sip {0}, slowest_web {0};
    while (!fs::exists(last) && std::chrono::steady_clock::now() < until) {
        std::chrono::milliseconds sip_took {0}, web_took {0};
        ASSERT_TRUE(probe_once(sip_took, web_took)) << probe.error;
        slowest_sip = std::max(slowest_sip, sip_took);
        slowest_web = std::max(slowest_web, web_took);
        probes++;
        poll(nullptr, 0, 50);
    }
    ASSERT_TRUE(fs::exists(last)) << to.output();
    // The sanitizers slow the apply and the repair after it many times over
    // (an answer took 3.6 s under ASan on eight busy cores): the bound that
    // shows the fault holds for the daemon as it is shipped. The apply and
    // the refresh after it (about 0.1 s on an idle core) keep the lock for
    // their CPU time, which shared cores stretch: the bound grows with the
    // contention measured before and after, and with the slowest answer
    // before the order.
    double const contention = std::max(contention_before, test_support::cpu_contention());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    long long const bound = 15000 * contention;
#else
    long long const bound = 500 * contention;
#endif
    EXPECT_LT(slowest_sip.count(), std::max<long long>(bound, 4 * base_sip.count() + 250))
        << probes << " probes; before the order at most " << base_sip.count() << " ms; contention " << contention;
    EXPECT_LT(slowest_web.count(), std::max<long long>(bound, 4 * base_web.count() + 250))
        << probes << " probes; before the order at most " << base_web.count() << " ms; contention " << contention;
    // The accounts are there: the last one logs in with its password.
    EXPECT_NE(test_support::http_session(to.http_port, std::to_string(100000 + accounts), "web-41", "user"), "-");
}

// An installation of many accounts, each with a password that starts with
// `password` and ends with its number: rows as the fixture writes them, and
// the same rows as a document's text.
std::vector<test_support::table_row> many_accounts(int accounts, std::string const& password)
{
    std::vector<test_support::table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}}, {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}}};
    for (int i = 1; i <= accounts; i++) {
        std::string const id = std::to_string(i), number = std::to_string(100000 + i);
        rows.push_back({"users", i, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", i, {{"user", id}, {"domain", "1"}, {"name", number}, {"display", number}}});
        rows.push_back({"extensions", i, {{"password", password + number}, {"web_pass", "web-" + number}}});
    }
    return rows;
}

// The rows as a document holds them: each table cleared, then its rows, the
// tables in the document's order.
std::string document_of(std::vector<test_support::table_row> const& rows)
{
    std::string inner;
    for (char const* table : {"domains", "domain_alias", "users", "user_alias", "extensions"}) {
        inner += std::string("<DeleteTable table=\"") + table + "\"/>";
        for (auto const& r : rows) {
            if (r.table != table)
                continue;
            inner += "<SetEntry table=\"" + r.table + "\" row=\"" + std::to_string(r.id) + "\">";
            for (auto const& [column, value] : r.columns)
                inner += "<Column name=\"" + column + "\">" + value + "</Column>";
            inner += "</SetEntry>";
        }
    }
    return document(inner);
}

// Row files of a table folder that hold the text (the writer's temporaries
// are no rows yet).
int files_holding(std::string const& folder, std::string const& text)
{
    int n = 0;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(folder, ec)) {
        std::string const name = e.path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0)
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string const content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        n += content.find(text) != std::string::npos;
    }
    return n;
}

// The process is killed (SIGKILL) while the rows of a large document it has
// applied are still being written: started again, it is the installation
// before the document or the one after it, every account alike, never a
// mix of both.
TEST_F(ConfigTransferAtScale, AKillWhileADocumentIsWrittenLeavesOneInstallationOrTheOther)
{
    REQUIRE_TOOL("openssl");
    // Rows enough for a few dozen batches of the writer: the kill comes
    // after the first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    int const accounts = 1500;
#else
    int const accounts = 3000;
#endif
    ASSERT_TRUE(prepare_receiver_and_certificates()) << to.error;
    daemon_process::options o;
    o.settings["web_client_authorities"] = "ca.pem";
    o.settings["blacklist_attempts"] = "1000";
    o.rows = many_accounts(accounts, "pw-old-");
    std::string const www = serve(document_of(many_accounts(accounts, "pw-new-")), {});
    file_server good;
    ASSERT_TRUE(good.start(www, certs + "/good.pem", certs + "/good.key"));

    // Killed as soon as the first row of the document is on disk. On busy
    // cores the writer may finish before this thread is scheduled to see
    // that row: such a try shows nothing, and is made again on a fresh
    // receiver.
    constexpr int tries = 3;
    std::vector<std::unique_ptr<daemon_process>> spare;
    daemon_process* r = &to;
    std::string folder;
    int written = 0;
    for (int attempt = 1;; attempt++) {
        if (attempt > 1) {
            spare.push_back(std::make_unique<daemon_process>());
            r = spare.back().get();
            ASSERT_TRUE(r->prepare()) << r->error;
            fs::copy_file(certs + "/ca.pem", r->dir() + "/ca.pem");
        }
        ASSERT_TRUE(r->start(o)) << r->error;
        std::string const fresh = admin(*r);
        ASSERT_NE(fresh, "-");
        folder = r->dir() + "/extensions";
        getconfig(*r, fresh, good.url("https", "config.xml"));
        auto const until = std::chrono::steady_clock::now() + 180s;
        while (files_holding(folder, "pw-new-") == 0 && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 5);
        ASSERT_TRUE(r->stop()) << r->output();
        written = files_holding(folder, "pw-new-");
        ASSERT_GT(written, 0) << r->output();
        if (written < accounts || attempt == tries)
            break;
    }
    // Else the kill came too late to show anything.
    EXPECT_LT(written, accounts) << "every row was written before the kill, in each of " << tries << " tries";

    daemon_process::options again = o;
    again.rows.clear();
    // The start reads every row again, and repairs what it finds.
    again.start_timeout = 180s;
    ASSERT_TRUE(r->start(again)) << r->error;
    // Stopped in order, every row it holds is on disk: the rows it started
    // with, and what the start made of them.
    ASSERT_TRUE(r->stop_in_order(15, 120s)) << r->output();
    int const old_ones = files_holding(folder, "pw-old-"), new_ones = files_holding(folder, "pw-new-");
    EXPECT_TRUE((old_ones == accounts && new_ones == 0) || (new_ones == accounts && old_ones == 0))
        << old_ones << " accounts as before, " << new_ones << " as after, of " << accounts;
}

// The resident memory of a process, in KiB (0 when it cannot be read).
long long resident_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return 0;
}

// The system administrator downloads the document of an installation of
// 10,000 accounts, tens of megabytes: it arrives whole, as long as its
// head announced, every account in it. It is made as it is read: while its
// reader pauses, the daemon holds a small part of it and answers pages.
TEST_F(ConfigTransferAtScale, TheDocumentOfTenThousandAccountsDownloadsWhole)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    int const accounts = 2500;
#else
    int const accounts = 10000;
#endif
    daemon_process::options o;
    o.rows = many_accounts(accounts, "pw-");
    // Tens of thousands of rows to read, under the sanitizers too.
    o.start_timeout = 180s;
    ASSERT_TRUE(from.start(o)) << from.error;
    std::string const cookie = admin(from);
    ASSERT_NE(cookie, "-");
    ASSERT_EQ(get(from, "/reg_system.htm", cookie).status, "HTTP/1.1 200 Ok");
    // Only the build as shipped is measured (below).
    [[maybe_unused]] long long const before = resident_kib(from.pid());

    test_support::tcp_client c;
    c.source = "127.0.0.2";
    ASSERT_TRUE(c.connect(from.http_port));
    ASSERT_TRUE(c.send(test_support::http_get("/config.xml", cookie)));
    // The head and the first bytes; then the reader pauses.
    ASSERT_TRUE(c.read_at_least(64 * 1024, 120s)) << c.received.substr(0, 300) << from.output();
    size_t const head_end = c.received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string const head = c.received.substr(0, head_end + 2);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 Ok\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: application/xml\r\n"), std::string::npos) << head;
    size_t const at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    long long const length = std::stoll(head.substr(at + 16));
    ASSERT_GT(length, accounts * 1600LL) << "an installation of this size";
    // The daemon answers a page meanwhile, from another connection.
    EXPECT_EQ(get(from, "/reg_system.htm", cookie).status, "HTTP/1.1 200 Ok");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Held whole, the document alone would take its length (and its answer
    // a copy more). The sanitizers keep what is freed for a while, so only
    // the build as shipped shows it.
    long long const during = resident_kib(from.pid());
    ASSERT_GT(before, 0);
    EXPECT_LT((during - before) * 1024, length / 2)
        << "the daemon grew by " << (during - before) << " KiB for a document of " << length << " bytes";
#endif
    ASSERT_TRUE(c.read_at_least(head_end + 4 + size_t(length), 120s))
        << c.received.size() << " bytes of " << head_end + 4 + size_t(length) << "\n" << from.output();
    std::string const doc = c.received.substr(head_end + 4);
    ASSERT_EQ(doc.size(), size_t(length));
    EXPECT_EQ(doc.rfind("<?xml ", 0), 0u);
    EXPECT_EQ(doc.substr(doc.size() - 9), "</Config>");
    int users = 0;
    for (size_t i = doc.find("<SetEntry table=\"users\""); i != std::string::npos;
         i = doc.find("<SetEntry table=\"users\"", i + 1))
        users++;
    EXPECT_EQ(users, accounts);
    EXPECT_NE(doc.find(">pw-" + std::to_string(100000 + accounts) + "<"), std::string::npos);
}

} // namespace
