// The SOAP management API as its clients use it: envelopes posted to the web
// port, from the trusted address (127.0.0.1) and from 127.0.0.2, which is
// not trusted, with and without sessions of each role. Every operation is
// checked on the rows on disk; one daemon serves all cases.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/web_client.h"
#include "tests/support/text.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"
#include "webadmin/soap_api.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

namespace fs = std::filesystem;

using test_text::has;

std::vector<table_row> soap_api_rows()
{
    std::vector<table_row> r = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
        // A device that puts markup into what it registers.
        {"registrations", 1,
            {{"fuser", "2"}, {"domain", "1"}, {"contact", "<sip:42@192.0.2.9>;x=\"&a\""},
                {"user_agent", "Phone</Device><Injected/>"}}},
        // Any extension of the domain may log in to the queue 50.
        {"acds", 1, {{"jump", "*"}}},
        {"users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}},
        {"user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "50"}, {"display", "50"}}},
        // A key list of each domain.
        {"button_lists", 1, {{"name", "keys-two"}, {"domain", "2"}}},
        {"button_lists", 2, {{"name", "keys-one"}, {"domain", "1"}}},
    };
    // 41 administers localhost, 42 is its user, 43 administers other.test,
    // 44 is a user of other.test.
    int const domain_of[] = {0, 1, 1, 2, 2};
    for (int n = 1; n <= 4; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        r.push_back({"users", n,
            {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}, {"credit", "10.25"}}});
        r.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"dnd", "false"}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        r.push_back({"extensions", n, ext});
    }
    return r;
}

std::string envelope(std::string const& body)
{
    return "<?xml version=\"1.0\"?><!-- a client --><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:m=\"urn:x\"><soap:Header/><soap:Body>" +
        body + "</soap:Body></soap:Envelope>";
}

// The text of the first element of that name in an answer; "-" for none.
std::string field(std::string const& answer, std::string const& name)
{
    size_t const a = answer.find("<" + name + ">");
    if (a == std::string::npos)
        return "-";
    size_t const from = a + name.size() + 2;
    return answer.substr(from, answer.find("</" + name + ">", from) - from);
}

class SoapApi : public ::testing::Test {
protected:
    static std::unique_ptr<daemon_process> d;
    static std::map<std::string, std::string> cookie;

    static void SetUpTestSuite()
    {
        d = std::make_unique<daemon_process>();
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000";
        o.settings["log_level"] = "9";
        o.rows = soap_api_rows();
        ASSERT_TRUE(d->start(o)) << d->error;
        cookie = webadmin_test::log_in(*d,
            {{"admin", "admin", initial_admin_password(*d), "system"}, {"dom1", "41", "pw-41", "domain"},
                {"user", "42", "pw-42", "user"}});
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    static void TearDownTestSuite() { d.reset(); }

    // Rows are written behind: the backup download writes every one first.
    void written() { http_ask(d->http_port, http_get("/pbx.tar", cookie.at("admin"))); }
    std::string row(std::string const& table, int id)
    {
        written();
        return webadmin_test::row_text(d->read_file(table + "/" + std::to_string(id) + ".xml"));
    }
    // The first row on disk holding the text; empty for none.
    std::string row_with(std::string const& table, std::string const& text)
    {
        written();
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d->dir() + "/" + table, ec)) {
            if (e.path().extension() != ".xml" || e.path().filename() == "table.xml")
                continue;
            std::string const r = webadmin_test::row_text(archive_support::slurp(e.path().string()));
            if (has(r, text))
                return r;
        }
        return std::string();
    }
    bool any_row_with(std::string const& table, std::string const& text) { return !row_with(table, text).empty(); }

    // One post: role "" is no session; token false leaves the form token out.
    static http_answer post(std::string const& body, std::string const& source = "", std::string const& role = "",
        bool token = true, std::string const& type = "text/xml; charset=utf-8")
    {
        std::string const own = "http://127.0.0.1:" + std::to_string(d->http_port);
        std::string r = "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d->http_port) + "\r\n";
        if (!role.empty()) {
            r += "Cookie: session=" + cookie.at(role) + "\r\nOrigin: " + own + "\r\n";
            if (token)
                r += "X-Form-Token: " + form_token_book::get(cookie.at(role)) + "\r\n";
        }
        r += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return http_ask(d->http_port, r, 15s, false, source);
    }
    static std::string call(std::string const& body, std::string const& source = "", std::string const& role = "")
    {
        http_answer const a = post(envelope(body), source, role);
        EXPECT_TRUE(has(a.status, " 200 ")) << a.status << " for " << body;
        return a.body;
    }
};

std::unique_ptr<daemon_process> SoapApi::d;
std::map<std::string, std::string> SoapApi::cookie;

TEST_F(SoapApi, EveryOperationFromTheTrustedAddressChangesAndReadsTheRows)
{
    struct op {
        char const* what;
        std::string body;
        std::function<void(std::string const&)> check; // the answer, then the rows
    };
    std::string extension_id, trunk_id, plan_id, paging_id;
    std::vector<op> const ops = {
        {"CreateDomain", "<m:CreateDomain><Name>API.test</Name><alias>api2.test api3.test</alias>"
                         "<max_accounts>7</max_accounts><NoSuchColumn>1</NoSuchColumn></m:CreateDomain>",
            [&](std::string const& a) {
                int const id = std::stoi(field(a, "Index"));
                ASSERT_GT(id, 2);
                EXPECT_TRUE(has(row("domains", id), ">7<")) << row("domains", id);
                EXPECT_TRUE(any_row_with("domain_alias", ">api.test<"));
                EXPECT_TRUE(any_row_with("domain_alias", ">api3.test<"));
            }},
        {"CreateDomain again", "<CreateDomain><Name>api2.test</Name></CreateDomain>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Index"), "0"); }},
        {"CreateExtension", "<m:CreateExtension><m:Extension>70</m:Extension><DOMAIN>localhost</DOMAIN>"
                            "<first_name>Ann &amp; Bo</first_name><Bogus>x</Bogus></m:CreateExtension>",
            [&](std::string const& a) {
                extension_id = field(a, "Index");
                ASSERT_NE(extension_id, "0");
                ASSERT_NE(extension_id, "-");
                EXPECT_TRUE(has(row("users", std::stoi(extension_id)), ">extensions<"));
                EXPECT_TRUE(any_row_with("user_alias", ">70<"));
                EXPECT_TRUE(any_row_with("extensions", "Ann &amp; Bo")) << "first name through the extension row";
                // Never an extension that anybody knowing the number may register as.
                EXPECT_TRUE(has(row_with("extensions", "Ann &amp; Bo"), "<password>")) << "a drawn SIP password";
            }},
        {"CreateExtension twice", "<CreateExtension><Extension>70</Extension><Domain>localhost</Domain></CreateExtension>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Index"), "0"); }},
        {"DBGet", "<dbget><Table>users</Table><Index>2</Index><Column><Name>type</Name><Name>credit</Name>"
                  "<Name>type</Name></Column></dbget>",
            [&](std::string const& a) {
                EXPECT_TRUE(has(a, "<Column><Name>credit</Name><Value>10.25</Value></Column><Column><Name>type</Name>"
                                   "<Value>extensions</Value></Column>"))
                    << a;
            }},
        {"DBSet new", "<DBSet><Table>adrbook</Table><Column><Name>first</Name><Value>Zed</Value></Column>"
                      "<Column><Name>number</Name><Value>111</Value></Column><Column><Name>number</Name>"
                      "<Value>5551234</Value></Column><Column><Name>domain</Name><Value>1</Value></Column></DBSet>",
            [&](std::string const& a) {
                int const id = std::stoi(field(a, "Index"));
                ASSERT_GT(id, 0);
                std::string const r = row("adrbook", id);
                EXPECT_TRUE(has(r, "5551234") && has(r, "Zed") && !has(r, ">111<")) << r;
            }},
        {"DBSearch", "<DBSearch><Table>adrbook</Table><Column><Name>number</Name><Value>5551234</Value></Column></DBSearch>",
            [&](std::string const& a) { EXPECT_NE(field(a, "Index"), "-") << a; }},
        {"DBIndex", "<DBIndex><Table>adrbook</Table></DBIndex>",
            [&](std::string const& a) { EXPECT_GT(std::stoi(field(a, "Index")), 1); }},
        {"DBIndex of a table out of reach", "<DBIndex><Table>webpages</Table></DBIndex>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Index"), "-") << a; }},
        {"GetRegistrations escapes what the device sent",
            "<GetRegistrations><Extension>42</Extension><Domain>localhost</Domain></GetRegistrations>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Type"), "REGISTER");
                EXPECT_EQ(field(a, "Contact"), "&lt;sip:42@192.0.2.9&gt;;x=&quot;&amp;a&quot;") << a;
                EXPECT_FALSE(has(a, "<Injected/>")) << a;
            }},
        {"CountRegistrations of a domain", "<CountRegistrations><Domain>localhost</Domain></CountRegistrations>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Result"), "1"); }},
        {"CountRegistrations of an account", "<CountRegistrations><User>41</User><Domain>localhost</Domain></CountRegistrations>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Result"), "0"); }},
        {"SetExtensionParameter", "<SetExtensionParameterRequest><Extension>42@localhost</Extension>"
                                  "<Parameter>dnd</Parameter><Value>true</Value></SetExtensionParameterRequest>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(has(row("extensions", 2), "<dnd>true</dnd>")) << row("extensions", 2);
            }},
        {"SetExtensionParameter unknown", "<SetExtensionParameterRequest><Extension>42@localhost</Extension>"
                                          "<Parameter>DND</Parameter><Value>true</Value></SetExtensionParameterRequest>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Ok"), "false"); }},
        {"add-credit not an amount", "<SetExtensionParameterRequest><Extension>42@localhost</Extension>"
                                     "<Parameter>add-credit</Parameter><Value>1e9</Value></SetExtensionParameterRequest>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "false");
                EXPECT_TRUE(has(row("users", 2), ">10.25<"));
            }},
        {"AddCredit", "<AddCredit><Extension>42</Extension><Domain>localhost</Domain><Amount>2.5</Amount></AddCredit>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_EQ(field(a, "CreditBalance"), "12.75");
                EXPECT_TRUE(has(row("users", 2), ">12.75<"));
            }},
        {"AddCredit to the domain", "<AddCredit><Domain>other.test</Domain><Amount>5</Amount></AddCredit>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "CreditBalance"), "5");
                EXPECT_TRUE(has(row("domains", 2), ">5<"));
            }},
        {"AddCredit of no amount", "<AddCredit><Extension>42</Extension><Domain>localhost</Domain><Amount>-3</Amount></AddCredit>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "false");
                EXPECT_EQ(field(a, "CreditBalance"), "-");
                EXPECT_TRUE(has(row("users", 2), ">12.75<"));
            }},
        {"ReferCall without a call", "<ReferCallRequest><User>42@localhost</User><Destination>43</Destination></ReferCallRequest>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Code"), "481"); }},
        {"AgentLogin to an extension", "<AgentLogin><Agent>42</Agent><Domain>localhost</Domain><Acd>41</Acd></AgentLogin>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Ok"), "false"); }},
        {"AgentLogin", "<AgentLogin><Agent>42</Agent><Domain>localhost</Domain><Acd>50</Acd></AgentLogin>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(has(row("acds", 1), "<agents>42</agents>")) << row("acds", 1);
                EXPECT_TRUE(any_row_with("login", "<g>5</g>"));
            }},
        {"AgentLogin again", "<AgentLogin><Agent>41</Agent><Domain>localhost</Domain><Acd>50</Acd></AgentLogin>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(has(row("acds", 1), "<agents>41 42</agents>")) << row("acds", 1);
            }},
        {"AgentLogout", "<AgentLogout><Agent>42</Agent><Domain>localhost</Domain><Acd>50</Acd></AgentLogout>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(has(row("acds", 1), "<agents>41</agents>")) << row("acds", 1);
            }},
        {"AgentLogout of an agent not logged in", "<AgentLogout><Agent>42</Agent><Domain>localhost</Domain><Acd>50</Acd></AgentLogout>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Ok"), "false"); }},
        {"CreatePaging", "<CreatePaging><Name>80</Name><Domain>localhost</Domain><mode>x-mode</mode></CreatePaging>",
            [&](std::string const& a) {
                paging_id = field(a, "Index");
                ASSERT_NE(paging_id, "0");
                EXPECT_TRUE(any_row_with("hoots", ">x-mode<"));
            }},
        {"DeleteExtension names the paging group", "<DeleteExtension><Extension>80</Extension><Domain>localhost</Domain></DeleteExtension>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "false");
                EXPECT_FALSE(row("users", std::stoi(paging_id)).empty());
            }},
        {"DeletePaging", "<DeletePaging><Name>80</Name><Domain>localhost</Domain></DeletePaging>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(row("users", std::stoi(paging_id)).empty());
            }},
        {"ResetExtension", "<ResetExtensionParameterRequest><Extension>70@localhost</Extension></ResetExtensionParameterRequest>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_FALSE(any_row_with("extensions", "Ann &amp; Bo"));
            }},
        {"DeleteExtension", "<DeleteExtension><Domain>localhost</Domain><Extension>70</Extension></DeleteExtension>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(row("users", std::stoi(extension_id)).empty());
                EXPECT_FALSE(any_row_with("user_alias", ">70<"));
            }},
        {"CreateTrunk", "<CreateTrunk><Name>Carrier</Name><Domain>localhost</Domain><reg_pass>s3cret</reg_pass></CreateTrunk>",
            [&](std::string const& a) {
                trunk_id = field(a, "Index");
                ASSERT_NE(trunk_id, "0");
                EXPECT_TRUE(has(row("trunks", std::stoi(trunk_id)), ">Carrier<"));
            }},
        {"CreateTrunk without a domain", "<CreateTrunk><Name>Carrier</Name></CreateTrunk>",
            [&](std::string const& a) { EXPECT_TRUE(has(a, "<Ok>false</Ok><Index>0</Index>")) << a; }},
        {"CreateDialplan", "<CreateDialplan><Name>Plan A</Name><Domain>localhost</Domain><Entry><Pattern>9*</Pattern>"
                           "<Trunk>Carrier</Trunk><Preference>100</Preference></Entry></CreateDialplan>",
            [&](std::string const& a) {
                plan_id = field(a, "Index");
                ASSERT_NE(plan_id, "0");
                EXPECT_TRUE(has(row("dial_plan", std::stoi(plan_id)), ">Plan A<"));
                EXPECT_TRUE(any_row_with("dial_plan_entry", "<trunk>" + trunk_id + "</trunk>"));
            }},
        {"CreateDialplan adds an entry", "<CreateDialplan><Name>Plan A</Name><Domain>localhost</Domain><Entry>"
                                         "<Pattern>0*</Pattern><Trunk>*</Trunk></Entry></CreateDialplan>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Index"), "0");
                EXPECT_TRUE(any_row_with("dial_plan_entry", "<trunk>*</trunk>"));
            }},
        {"DeleteDialplan", "<DeleteDialplan><Name>Plan A</Name><Domain>localhost</Domain></DeleteDialplan>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(row("dial_plan", std::stoi(plan_id)).empty());
            }},
        {"DeleteTrunk", "<DeleteTrunk><Name>Carrier</Name><Domain>localhost</Domain></DeleteTrunk>",
            [&](std::string const& a) {
                EXPECT_EQ(field(a, "Ok"), "true");
                EXPECT_TRUE(row("trunks", std::stoi(trunk_id)).empty());
            }},
        {"DBSet deletes", "<DBSet><Table>adrbook</Table><Index>1</Index></DBSet>",
            [&](std::string const& a) { EXPECT_EQ(field(a, "Index"), "1"); }},
    };
    for (op const& o : ops) {
        SCOPED_TRACE(o.what);
        std::string const a = call(o.body);
        ASSERT_TRUE(has(a, "<env:Envelope ")) << a;
        o.check(a);
    }
}

TEST_F(SoapApi, AReadLeavesTheDiskAlone)
{
    // A row file that the daemon has not loaded: a write of that row would
    // remove it.
    std::string const stray = d->dir() + "/trunks/77.xml";
    archive_support::put(stray, "<?xml version=\"1.0\"?><row><name>Stray</name></row>");
    call("<DBGet><Table>trunks</Table><Index>77</Index><Column><Name>name</Name></Column></DBGet>");
    written();
    EXPECT_TRUE(fs::exists(stray));
}

TEST_F(SoapApi, ATextThatIsNoEnvelopeIsRefused)
{
    http_answer const a = post("<Message><Body><DBIndex><Table>users</Table></DBIndex></Body></Message>");
    EXPECT_TRUE(has(a.status, " 500 ")) << a.status;
    EXPECT_FALSE(has(a.body, "DBIndexResponse"));
    http_answer const b = post(envelope("<Unknown/>"));
    EXPECT_TRUE(has(b.status, " 200 ")) << b.status;
    EXPECT_TRUE(b.body.empty()) << b.body;
}

TEST_F(SoapApi, OnlyTheTrustedAddressAndAdministratorsReachTheApi)
{
    struct ask {
        char const* what;
        char const* source;
        char const* role;
        bool token;
        char const* number; // the extension CreateExtension asks for
        char const* domain;
        bool created;
        int status; // 0: a 200 with the refusal inside
    };
    std::vector<ask> const asks = {
        {"anonymous from 127.0.0.2", "127.0.0.2", "", true, "71", "localhost", false, -1},
        {"a user session", "127.0.0.2", "user", true, "72", "localhost", false, 0},
        {"a user session from the trusted address", "", "user", true, "73", "localhost", false, 0},
        {"the domain administrator in another domain", "127.0.0.2", "dom1", true, "74", "other.test", false, 0},
        {"the domain administrator in its domain", "127.0.0.2", "dom1", true, "75", "localhost", true, 0},
        {"the system administrator without the form token", "127.0.0.2", "admin", false, "76", "other.test", false,
            403},
        {"the system administrator", "127.0.0.2", "admin", true, "77", "other.test", true, 0},
        {"the trusted address", "", "", true, "78", "other.test", true, 0},
    };
    for (ask const& k : asks) {
        SCOPED_TRACE(k.what);
        http_answer const a = post(envelope(std::string("<CreateExtension><Extension>") + k.number +
                                       "</Extension><Domain>" + k.domain + "</Domain></CreateExtension>"),
            k.source, k.role, k.token);
        if (k.status == 0) {
            EXPECT_TRUE(has(a.status, " 200 ")) << a.status;
            EXPECT_EQ(field(a.body, "Index") != "0", k.created) << a.body;
        } else if (k.status > 0)
            EXPECT_TRUE(has(a.status, " " + std::to_string(k.status) + " ")) << a.status;
        else
            EXPECT_FALSE(has(a.body, "CreateExtensionResponse")) << a.body;
        EXPECT_EQ(any_row_with("user_alias", std::string(">") + k.number + "<"), k.created);
    }

    // What else a domain administrator may not do.
    struct refusal {
        char const* what;
        std::string body;
        char const* element;
        char const* refused; // the element's text when refused
    };
    std::vector<refusal> const refusals = {
        {"read any table", "<DBGet><Table>users</Table><Index>3</Index><Column><Name>type</Name></Column></DBGet>",
            "Value", "-"},
        {"write any table", "<DBSet><Table>users</Table><Index>1</Index><Column><Name>type</Name><Value>acds</Value>"
                            "</Column></DBSet>",
            "Index", "0"},
        {"another domain's registrations", "<GetRegistrations><Extension>43</Extension><Domain>other.test</Domain>"
                                           "</GetRegistrations>",
            "Ok", "false"},
        {"another domain's account", "<SetExtensionParameterRequest><Extension>44@other.test</Extension><Parameter>"
                                     "dnd</Parameter><Value>true</Value></SetExtensionParameterRequest>",
            "Ok", "false"},
        {"move its account", "<SetExtensionParameterRequest><Extension>42@localhost</Extension><Parameter>"
                             "domain</Parameter><Value>2</Value></SetExtensionParameterRequest>",
            "Ok", "false"},
        {"another domain's trunk", "<CreateTrunk><Name>Theirs</Name><Domain>other.test</Domain></CreateTrunk>",
            "Index", "0"},
        {"a domain", "<CreateDomain><Name>mine.test</Name></CreateDomain>", "Index", "0"},
        {"credit", "<AddCredit><Domain>localhost</Domain><Amount>100</Amount></AddCredit>", "Ok", "false"},
        {"delete another domain's account", "<DeleteExtension><Extension>44</Extension><Domain>other.test</Domain>"
                                            "</DeleteExtension>",
            "Ok", "false"},
    };
    for (refusal const& r : refusals) {
        SCOPED_TRACE(r.what);
        std::string const a = call(r.body, "127.0.0.2", "dom1");
        EXPECT_EQ(field(a, r.element), r.refused) << a;
    }
    EXPECT_TRUE(has(row("users", 1), ">extensions<"));
    EXPECT_TRUE(has(row("users", 2), "<domain>1</domain>"));
    EXPECT_TRUE(has(row("extensions", 4), "<dnd>false</dnd>"));
    EXPECT_FALSE(row("users", 4).empty());
    EXPECT_FALSE(any_row_with("domain_alias", ">mine.test<"));
}

TEST(SoapApiText, SecretsAreMaskedForTheLog)
{
    struct c {
        char const* in;
        char const* out;
    };
    c const cases[] = {
        {"<x:Password>abc</x:Password>", "<x:Password>********</x:Password>"},
        {"<reg_pass>abc</reg_pass><email_pass>d</email_pass>", "<reg_pass>********</reg_pass><email_pass>********</email_pass>"},
        {"<prov_pin>1</prov_pin><PIN>2</PIN><name>n</name>", "<prov_pin>********</prov_pin><PIN>********</PIN><name>n</name>"},
        {"<Column><Name>password</Name><Value>abc</Value></Column><Column><Name>first</Name><Value>Ann</Value></Column>",
            "<Column><Name>password</Name><Value>********</Value></Column><Column><Name>first</Name><Value>Ann</Value>"
            "</Column>"},
        {"<Parameter>prov_pass</Parameter><Value>q</Value>", "<Parameter>prov_pass</Parameter><Value>********</Value>"},
        {"<Extension>42</Extension>", "<Extension>42</Extension>"},
    };
    for (c const& k : cases)
        EXPECT_EQ(std::string(soap_mask_secrets(str(k.in)).c_str()), k.out);
}

TEST(SoapApiText, AnAmountIsDigitsWithAnOptionalFraction)
{
    for (char const* good : {"5", "2.5", "0.01", "100"})
        EXPECT_TRUE(soap_valid_amount(str(good))) << good;
    for (char const* bad : {"", "-3", "+3", "1e9", "2.", ".5", "1.2.3", " 5", "5 ", "0x10", "1,5"})
        EXPECT_FALSE(soap_valid_amount(str(bad))) << bad;
}

// A trusted DBSet on an extension's row takes what the account form would:
// no key list of another domain, no web password below the minimum. A
// refused one changes nothing of the row.
TEST_F(SoapApi, DBSetOnAnExtensionTakesWhatItsFormWould)
{
    struct set_case {
        char const* what;
        std::string columns;
        std::string index; // the answer's
    } const cases[] = {
        {"another domain's key list", "<Column><Name>profile</Name><Value>1</Value></Column>"
                                      "<Column><Name>first_name</Name><Value>Foreign</Value></Column>", "0"},
        {"a one-character web password", "<Column><Name>web_pass</Name><Value>x</Value></Column>", "0"},
        {"the own domain's key list", "<Column><Name>profile</Name><Value>2</Value></Column>", "2"},
    };
    for (set_case const& c : cases) {
        std::string const a = call("<DBSet><Table>extensions</Table><Index>2</Index>" + c.columns + "</DBSet>");
        EXPECT_EQ(field(a, "Index"), c.index) << c.what << ": " << a;
    }
    std::string const r = row("extensions", 2);
    EXPECT_TRUE(has(r, "<profile>2</profile>")) << r;
    EXPECT_TRUE(has(r, "<web_pass>pw-42</web_pass>")) << r;
    EXPECT_FALSE(has(r, "Foreign")) << r;
}

// CreateExtension with another domain's key list makes no account at all:
// the request is refused as the account form refuses it. The own list is
// taken.
TEST_F(SoapApi, CreateExtensionWithAForeignKeyListCreatesNothing)
{
    struct create_case {
        char const* what;
        char const* number;
        char const* profile;
        bool created;
    } const cases[] = {
        {"another domain's key list", "61", "1", false},
        {"the own domain's key list", "62", "2", true},
    };
    for (create_case const& c : cases) {
        std::string const a = call(std::string("<CreateExtension><Extension>") + c.number +
            "</Extension><Domain>localhost</Domain><profile>" + c.profile + "</profile>"
            "<first_name>Made-" + c.number + "</first_name></CreateExtension>");
        EXPECT_EQ(field(a, "Index") != "0", c.created) << c.what << ": " << a;
        EXPECT_EQ(any_row_with("user_alias", std::string(">") + c.number + "<"), c.created) << c.what;
        EXPECT_EQ(any_row_with("extensions", std::string("Made-") + c.number), c.created) << c.what;
    }
    std::string const own = row_with("extensions", "Made-62");
    EXPECT_TRUE(has(own, "<profile>2</profile>")) << own;
}

} // namespace
