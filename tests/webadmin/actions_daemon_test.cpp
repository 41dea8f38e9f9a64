// The form actions against the running daemon, over HTTP with sessions of
// every type logged in through the real login form. Effects are read from the
// daemon's rows and configuration file on disk.

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"

using namespace std::chrono_literals;
using namespace test_support;
using webadmin_test::page_of;

namespace {

namespace fs = std::filesystem;

// Two domains; accounts 1 to 16, each with alias and extension row of its own
// number. 41 and 43 administer their domains, 42 is a user.
std::vector<table_row> two_domains()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
        {"domain_alias", 3, {{"domain", "2"}, {"name", "other-alias.test"}}},
        {"dial_plan", 1, {{"domain", "2"}, {"name", "plan-two"}}},
        {"dial_plan", 2, {{"domain", "1"}, {"name", "plan-one"}}},
    };
    int const domain_of[] = {0, 1, 1, 2, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 1};
    for (int n = 1; n <= 16; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        std::vector<std::pair<std::string, std::string>> users = {
            {"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}};
        if (n == 4 || n == 14)
            users.push_back({"disabled", "true"});
        rows.push_back({"users", n, users});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}};
        if (n == 1 || n == 3)
            ext.insert(ext.end(), {{"admin", "true"}, {"dnd", "true"}});
        if (n == 9 || n == 10)
            ext.push_back({"email_address", "mail" + name + "@example.test"});
        rows.push_back({"extensions", n, ext});
    }
    return rows;
}

class Actions : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie; // by role
    std::map<std::string, std::string> files;  // put below the daemon's folder before it starts

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = two_domains();
    }
    void start_and_log_in()
    {
        // Plain pages to answer with: the actions, not the pages, are tested.
        // Their forms' token comes with them.
        ASSERT_TRUE(d.prepare()) << d.error;
        for (char const* page : {"reg_index.htm", "dom_index.htm", "usr_index.htm", "usr_monitor.htm"})
            archive_support::put(d.dir() + "/html/" + page, std::string("<html>") + page + "{ssi form_token}</html>");
        for (auto const& [name, content] : files)
            archive_support::put(d.dir() + "/" + name, content);

        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    http_answer send(std::string const& role, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form(page_of(role), cookie.at(role), f));
    }
    // A post from 127.0.0.2 whose page, after the redirect, says `says`.
    http_answer expect_message(std::string const& what, std::string const& role, std::string const& page,
        form_fields_list f, std::string const& says)
    {
        f.push_back({"form_token", form_token_book::get(cookie.at(role))});
        http_answer const a = http_ask(d.http_port, http_post_form(page, cookie.at(role), f), 15s, false, "127.0.0.2");
        EXPECT_TRUE(test_text::has(a.redirect, " 303 ")) << what << ": " << a.redirect << a.status;
        EXPECT_TRUE(test_text::has(a.body, "id=\"form_message\">" + says + "</p>")) << what << ":\n" << a.body;
        return a;
    }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    // The rows of a table whose file holds the text.
    std::vector<std::string> rows_with(std::string const& table, std::string const& text) const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/" + table, ec)) {
            std::string const name = e.path().filename().string();
            std::string const stem = name.substr(0, name.find('.'));
            bool const numbered = !stem.empty() && stem.find_first_not_of("0123456789") == std::string::npos;
            if (numbered && name.substr(stem.size()) == ".xml" &&
                archive_support::slurp(e.path().string()).find(text) != std::string::npos)
                found.push_back(name);
        }
        return found;
    }
};

using test_text::has;

// A post and what its page says after it.
struct refusal_case {
    char const* what;
    char const* role;
    char const* page;
    form_fields_list fields;
    std::string says;
    char const* stays = ""; // a row that must still be there, or ""
};

TEST_F(Actions, PostsBySessionTypeAndDomain)
{
    start_and_log_in();
    struct post {
        char const* what;
        char const* role;
        form_fields_list form;
    };
    std::vector<post> const posts = {
        {"domain admin edits its domain; limits, credit and name are not its own", "dom1",
            {{"editdomain", "Save"}, {"area_code", "212"}, {"credit", "999"}, {"max_calls", "5"}, {"x:max_regs", "7"},
                {"name", "hijack.test"}}},
        {"a domain admin cannot switch domains", "dom1", {{"gotodomain", "2"}}},
        {"so its next edit stays in its domain", "dom1", {{"editdomain", "Save"}, {"display", "T1Moved"}}},
        {"the default dial plan: one of the domain's own", "dom1", {{"editdomain", "Save"}, {"default_dialplan", "2"}}},
        {"never another domain's", "dom1", {{"editdomain", "Save"}, {"default_dialplan", "1"}}},
        {"a domain admin sets its CDR files and e-mail addresses", "dom1",
            {{"editdomain", "Save"}, {"cdr_adr", "file:own.csv mailto:a@example.com"}}},
        {"but sends no CDR to a host of its choice", "dom1",
            {{"editdomain", "Save"}, {"cdr_adr", "file http://198.51.100.1/cdr"}}},
        {"nor to a TCP listener", "dom1", {{"editdomain", "Save"}, {"cdr_adr", "cdr:198.51.100.2:9000"}}},
        {"a user edits no domain", "user", {{"editdomain", "Save"}, {"tz", "UserTZ"}}},
        {"a console user edits no domain", "console", {{"editdomain.x", "3"}, {"mb_prefix", "77"}}},
        {"the administrator switches by name", "admin", {{"gotodomain", "other.test"}}},
        {"and sets credit, never the limits through the domain form", "admin",
            {{"editdomain", "Save"}, {"credit", "50"}, {"max_accounts", "9"}, {"display", "AdminSet"}}},
        {"the administrator sets network CDR destinations", "admin",
            {{"editdomain", "Save"}, {"cdr_adr", "cdr:192.0.2.9:9000 https://192.0.2.9/cdr"}}},
        {"limits through the name form", "admin",
            {{"editdomainname", "Save"}, {"primary_name", "other.test"}, {"alias_name", "other-alias.test"},
                {"max_calls", "8"}}},
        {"the name form is the administrator's", "dom1",
            {{"editdomainname", "Save"}, {"primary_name", "localhost"}, {"max_calls", "99"}}},
        {"bulk disable across domains: refused whole", "dom1",
            {{"disable_selected", "Disable"}, {"extensions_5", "on"}, {"extensions_6", "on"}}},
        {"bulk disable in the domain admin's own domain", "dom1",
            {{"disable_selected", "Disable"}, {"extensions_5", "on"}}},
        {"users have no account right", "user", {{"disable_selected", "Disable"}, {"extensions_7", "on"}}},
        {"the administrator disables anywhere", "admin", {{"disable_selected.x", "1"}, {"extensions_8", "on"}}},
        {"remove e-mail across domains: refused whole", "dom1",
            {{"remove_email", "x"}, {"extensions_9", "on"}, {"extensions_10", "on"}}},
        {"remove e-mail in the session's domain", "dom1", {{"remove_email", "x"}, {"extensions_9", "on"}}},
        {"console users delete nothing", "console", {{"delete_selected", "Delete"}, {"extensions_11", "on"}}},
        {"no delete across domains", "dom1", {{"delete_selected", "Delete"}, {"extensions_12", "on"}}},
        {"delete in its own domain", "dom1", {{"delete_selected", "Delete"}, {"extensions_13", "on"}}},
        {"enable in its own domain", "dom2", {{"enable_selected", "Enable"}, {"extensions_14", "on"}}},
        {"no enable across domains", "dom1", {{"enable_selected", "Enable"}, {"extensions_4", "on"}}},
        {"reset do-not-disturb across domains: refused whole", "dom1",
            {{"acc_action", "reset_dnd"}, {"extensions_1", "on"}, {"extensions_3", "on"}}},
        {"reset do-not-disturb through acc_action", "dom1", {{"acc_action", "reset_dnd"}, {"extensions_1", "on"}}},
        {"settings are the administrator's", "dom1", {{"save", "Save"}, {"sys_name", "T1Name"}}},
        {"domains are created by the administrator only", "user",
            {{"adddomain", "Add"}, {"primary_name", "user.test"}}},
        {"names are deleted by the administrator only", "dom2", {{"domaindel", "other-alias.test"}}},
        {"the administrator deletes a name", "admin", {{"domaindel", "other-alias.test"}}},
        {"one first-chain action: save, not adddomain", "admin",
            {{"save", "Save"}, {"adddomain", "Add"}, {"primary_name", "both.test"}, {"sys_name", "BothSaved"}}},
        {"acc_action names no delete", "dom1", {{"acc_action", "delete_selected"}, {"extensions_15", "on"}}},
        {"a first-chain action and a bulk action in one request", "dom1",
            {{"editdomain", "Save"}, {"mb_size", "33"}, {"disable_selected", "Disable"}, {"extensions_16", "on"}}},
        {"a user's post naming another account acts on none", "user",
            {{"id", "5"}, {"addreg", "Add"}, {"contact", "sip:user-other@192.0.2.1"}}},
        {"a user's post acts on his own account", "user", {{"addreg", "Add"}, {"contact", "sip:user-own@192.0.2.1"}}},
        {"a domain admin opens no account of another domain", "dom1",
            {{"id", "6"}, {"addreg", "Add"}, {"contact", "sip:cross@192.0.2.2"}}},
        {"a domain admin opens one of its own", "dom1",
            {{"id", "15"}, {"addreg", "Add"}, {"contact", "http://example.test/dialog"}}},
        {"a domain created while another is open is a new one", "admin",
            {{"adddomain", "Add"}, {"primary_name", "new.test"}, {"alias_name", "www.new.test"}}},
        {"the administrator renames the open domain through its form", "admin",
            {{"editdomain", "Save"}, {"name", "Renamed.test"}}},
        {"to a name another domain has: refused", "admin", {{"editdomain", "Save"}, {"name", "localhost"}}},
    };
    for (post const& p : posts) {
        http_answer const a = send(p.role, p.form);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << p.what << "\n" << a.head;
    }
    // Every row on disk.
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    std::string const dom1 = row("domains", 1), dom2 = row("domains", 2);
    struct expect {
        char const* what;
        std::string const& text;
        char const* part;
        bool present;
    };
    std::string const u4 = row("users", 4), u5 = row("users", 5), u6 = row("users", 6), u7 = row("users", 7),
                      u8 = row("users", 8), u14 = row("users", 14), e1 = row("extensions", 1),
                      e3 = row("extensions", 3), e9 = row("extensions", 9), e10 = row("extensions", 10);
    expect const expects[] = {
        {"domain 1 area code", dom1, "<area_code>212</area_code>", true},
        {"domain 1 credit", dom1, "<credit>", false},
        {"domain 1 call limit", dom1, "<max_calls>", false},
        {"domain 1 registration limit", dom1, "<max_regs>", false},
        {"domain 1 name", dom1, "<name>localhost</name>", true},
        {"domain 1 display", dom1, "<display>T1Moved</display>", true},
        {"domain 1 default dial plan its own", dom1, "<default_dialplan>2</default_dialplan>", true},
        {"domain 2 untouched by domain 1's admin", dom2, "T1Moved", false},
        {"domain 1's CDR list as its admin may set it", dom1, "<cdr_adr>file:own.csv mailto:a@example.com</cdr_adr>",
            true},
        {"no network CDR destination from a domain admin", dom1, "198.51.100", false},
        {"the administrator's network CDR destinations", dom2,
            "<cdr_adr>cdr:192.0.2.9:9000 https://192.0.2.9/cdr</cdr_adr>", true},
        {"no user's time zone", dom1, "UserTZ", false},
        {"no console user's prefix", dom1, "<mb_prefix>", false},
        {"domain 2 credit", dom2, "<credit>50</credit>", true},
        {"domain 2 display", dom2, "<display>AdminSet</display>", true},
        {"domain 2 account limit", dom2, "<max_accounts>", false},
        {"domain 2 call limit", dom2, "<max_calls>8</max_calls>", true},
        {"domain 2 renamed", dom2, "<name>renamed.test</name>", true},
        {"account 5 disabled", u5, "<disabled>true</disabled>", true},
        {"account 6 of domain 2 not", u6, "<disabled>true</disabled>", false},
        {"account 7 not, by a user", u7, "<disabled>true</disabled>", false},
        {"account 8 by the administrator", u8, "<disabled>true</disabled>", true},
        {"account 9 e-mail removed", e9, "mail49@", false},
        {"account 10 of domain 2 keeps it", e10, "mail50@example.test", true},
        {"account 14 enabled", u14, "<disabled>false</disabled>", true},
        {"account 4 of domain 2 stays disabled", u4, "<disabled>true</disabled>", true},
        {"account 1 do-not-disturb reset", e1, "<dnd>false</dnd>", true},
        {"account 3 of domain 2 keeps it", e3, "<dnd>true</dnd>", true},
    };
    for (expect const& e : expects)
        EXPECT_EQ(has(e.text, e.part), e.present) << e.what << "\n" << e.text;
    EXPECT_FALSE(row("users", 15).empty()) << "deleted through acc_action";
    EXPECT_TRUE(has(dom1, "<mb_size>33</mb_size>")) << dom1;
    EXPECT_TRUE(has(row("users", 16), "<disabled>true</disabled>"));
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<sys_name>BothSaved</sys_name>"));
    EXPECT_TRUE(rows_with("domains", "both.test").empty());
    std::vector<std::string> const own = rows_with("registrations", "user-own@");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(has(d.read_file("registrations/" + own[0]), "<tuser>2</tuser>"));
    EXPECT_TRUE(rows_with("registrations", "cross@").empty());
    EXPECT_TRUE(rows_with("registrations", "user-other@").empty());
    std::vector<std::string> const opened = rows_with("registrations", "http://example.test/dialog");
    ASSERT_EQ(opened.size(), 1u);
    std::string const reg = d.read_file("registrations/" + opened[0]);
    EXPECT_TRUE(has(reg, "<tuser>15</tuser>")) << reg;
    EXPECT_TRUE(has(reg, "<event>dialog</event>")) << reg;
    EXPECT_FALSE(row("users", 11).empty()) << "deleted by a console user";
    EXPECT_FALSE(row("users", 12).empty()) << "deleted across domains";
    EXPECT_TRUE(row("users", 13).empty()) << "not deleted in its own domain";
    EXPECT_FALSE(has(d.read_file("pbx.xml"), "T1Name"));
    EXPECT_TRUE(rows_with("domains", "user.test").empty());
    EXPECT_TRUE(rows_with("domain_alias", "other-alias.test").empty());
    // The rename took the alias row along.
    EXPECT_TRUE(rows_with("domain_alias", "<name>other.test</name>").empty());
    EXPECT_EQ(rows_with("domain_alias", "<name>renamed.test</name>").size(), 1u);
    EXPECT_EQ(rows_with("domain_alias", "<name>localhost</name>").size(), 1u);
    // The new domain is a row of its own, with both names; domain 2, open
    // in the administrator's session, kept its own.
    std::vector<std::string> const created = rows_with("domains", "<name>new.test</name>");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0], "2.xml");
    EXPECT_EQ(rows_with("domain_alias", "new.test").size(), 2u);
}

TEST_F(Actions, DomainAdministratorsWithoutTheAccountRight)
{
    o.settings["ac_dom_admin"] = "false";
    start_and_log_in();
    send("dom1", {{"disable_selected", "Disable"}, {"extensions_5", "on"}});
    send("dom1", {{"acc_action", "reset_dnd"}, {"extensions_1", "on"}});
    send("admin", {{"disable_selected", "Disable"}, {"extensions_7", "on"}});
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_FALSE(has(row("users", 5), "<disabled>true</disabled>"));
    EXPECT_TRUE(has(row("extensions", 1), "<dnd>true</dnd>"));
    EXPECT_TRUE(has(row("users", 7), "<disabled>true</disabled>"));
}

// The configuration file is read back after the daemon was killed, so the
// save itself must have written it.
TEST_F(Actions, SettingsLandInTheConfigurationAndSurviveARestart)
{
    start_and_log_in();
    std::string const before = d.read_file("pbx.xml");
    http_answer const a = send("admin",
        {{"save", "Save"}, {"sys_name", "Tolmund <Test>"}, {"log_level", "7"}, {"pw_user", "boss@elsewhere.test"},
            {"pw_pass1", "New-Secret-1"}, {"pw_pass2", "New-Secret-1"}, {"pw_pass", "forged"}, {"no_such_setting", "x"}});
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    // A pair of e-mail passwords that differ refuses its whole form.
    send("admin", {{"save", "Save"}, {"sys_name", "Mismatched"}, {"email_pass", "mail-a"}, {"email_pass2", "mail-b"}});
    std::string const saved = d.read_file("pbx.xml");
    EXPECT_TRUE(has(saved, "<sys_name>Tolmund &lt;Test&gt;</sys_name>")) << saved;
    EXPECT_TRUE(has(saved, "<log_level>7</log_level>")) << saved;
    EXPECT_TRUE(has(saved, "<pw_user>admin</pw_user>")) << saved;
    EXPECT_TRUE(has(saved, "<pw_pass>pbkdf2-sha256$")) << saved;
    EXPECT_FALSE(has(saved, "New-Secret-1"));
    EXPECT_FALSE(has(saved, "forged"));
    EXPECT_FALSE(has(saved, "mail-a"));
    EXPECT_FALSE(has(saved, "Mismatched"));
    EXPECT_FALSE(has(saved, "no_such_setting"));
    EXPECT_NE(saved.substr(saved.find("<pw_pass>")), before.substr(before.find("<pw_pass>")));
    // The first-start password is void now.
    EXPECT_TRUE(d.read_file("initial_admin_password.txt").empty());
    // A save without a new password keeps the one set.
    send("admin", {{"save", "Save"}, {"pw_pass1", ""}, {"pw_pass2", ""}, {"email_pass", "m1"}, {"email_pass2", "m1"}});
    std::string const again = d.read_file("pbx.xml");
    EXPECT_EQ(again.substr(again.find("<pw_pass>"), 120), saved.substr(saved.find("<pw_pass>"), 120));
    EXPECT_TRUE(has(again, "<email_pass>m1</email_pass>")) << again;
    // Nobody's password reaches the log.
    EXPECT_FALSE(has(d.output(), "New-Secret-1"));

    d.stop();
    daemon_process::options restart;
    restart.fresh = true; // the configuration file as the daemon left it
    ASSERT_TRUE(d.start(restart)) << d.error;
    std::string const after = d.read_file("pbx.xml");
    EXPECT_TRUE(has(after, "<sys_name>Tolmund &lt;Test&gt;</sys_name>")) << after;
    EXPECT_TRUE(has(after, "<log_level>7</log_level>"));
    EXPECT_EQ(http_session(d.http_port, "admin", "New-Secret-1", "system").size(), 20u);
}

std::string domain_archive(std::string const& audio)
{
    std::string const doc = "<?xml version=\"1.0\"?>\r\n<domain><domains><display>From the archive</display></domains>"
                            "<users><type>attendants</type><primary>50</primary><pd>50</pd>"
                            "<body><wavfile>1</wavfile></body></users></domain>";
    return archive_support::file_member("domain.xml", doc) + archive_support::file_member("1", audio) +
        archive_support::end_blocks();
}

// Bytes that a text field would lose or a careless split would cut at:
// blanks and tabs at both ends, zero bytes, line breaks and a near-boundary.
char const awkward_bytes[] = " \t\0\x01\r\n--tolmund-b0undar\r\n\xff\xfe\x80 end of audio \t ";
std::string const awkward(awkward_bytes, sizeof awkward_bytes - 1);

TEST_F(Actions, AddDomainFromAnArchiveUploadedAsAFile)
{
    start_and_log_in();
    std::string const boundary = "tolmund-b0undary";
    std::string const body = multipart_body(boundary,
        {{"adddomain", "Add"}, {"primary_name", "  arch.test\t"}, {"alias_name", "alt.arch.test"},
            {"file", domain_archive(awkward), "arch.tar"}});
    http_answer const a = http_ask(
        d.http_port, http_post("/reg_index.htm", cookie["admin"], "multipart/form-data; boundary=" + boundary, body));
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    // The text field lost its blanks, the archive none of its bytes.
    std::vector<std::string> const created = rows_with("domains", "<name>arch.test</name>");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(has(d.read_file("domains/" + created[0]), "<display>From the archive</display>"));
    std::vector<std::string> recordings;
    for (auto const& e : fs::directory_iterator(d.dir() + "/recordings"))
        if (e.path().filename().string().rfind("att", 0) == 0)
            recordings.push_back(e.path().string());
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(archive_support::slurp(recordings[0]), awkward);
}

TEST_F(Actions, UploadedFileRoundTripsByteExact)
{
    start_and_log_in();
    std::string const boundary = "----tolmund7MA4YWxk";
    std::string content = awkward;
    for (int i = 0; i < 256; i++)
        content += char(i);
    content += " \t";
    std::string const body =
        multipart_body(boundary, {{"upload", "Upload"}, {"name", "uploads/blob.bin"}, {"file", content, "blob.bin"}});
    http_answer const a = http_ask(
        d.http_port, http_post("/reg_index.htm", cookie["admin"], "multipart/form-data; boundary=" + boundary, body));
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    EXPECT_EQ(d.read_file("uploads/blob.bin"), content);
    // Not for a domain administrator, and never outside the directory.
    for (auto const& [role, name] : std::vector<std::pair<std::string, std::string>> {
             {"dom1", "uploads/dom.bin"}, {"admin", "../escaped.bin"}, {"admin", "/tmp/tolmund-escaped.bin"}}) {
        std::string const b2 =
            multipart_body(boundary, {{"upload", "Upload"}, {"name", name}, {"file", content, "x.bin"}});
        http_ask(d.http_port, http_post(page_of(role), cookie[role], "multipart/form-data; boundary=" + boundary, b2));
    }
    EXPECT_TRUE(d.read_file("uploads/dom.bin").empty());
    EXPECT_FALSE(fs::exists(d.root() + "/escaped.bin"));
    EXPECT_FALSE(fs::exists("/tmp/tolmund-escaped.bin"));
}

TEST_F(Actions, TruncatedMultipartIsRefusedAndNothingRuns)
{
    start_and_log_in();
    std::string const boundary = "tolmund-cut";
    std::string const body = multipart_body(boundary,
        {{"adddomain", "Add"}, {"primary_name", "cut.test"}, {"file", domain_archive("audio"), "d.tar"}}, false);
    http_answer const a = http_ask(d.http_port,
        http_post("/reg_index.htm", cookie["admin"], "multipart/form-data; boundary=" + boundary, body), 15s, true);
    EXPECT_EQ(a.status.substr(0, 12), "HTTP/1.1 400") << a.head;
    EXPECT_TRUE(a.closed);
    // The daemon serves on, and the session still works.
    EXPECT_EQ(http_ask(d.http_port, http_get("/reg_index.htm", cookie["admin"])).status, "HTTP/1.1 200 Ok");
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(rows_with("domains", "cut.test").empty());
    EXPECT_TRUE(rows_with("domain_alias", "cut.test").empty());
}

// The built-in pages of these forms: every value escaped where it lands,
// secrets never shown, and the forms post what the actions read.
TEST_F(Actions, PagesShowTheStateEscaped)
{
    o.rows.push_back({"extensions", 5, {{"web_pass", "pw-45"}, {"mac", "000413aabbcc"}}});
    start_and_log_in();
    send("admin",
        {{"save", "Save"}, {"sys_name", "A<b>\"c"}, {"log_level", "7"}, {"email_pass", "smtp-secret"},
            {"email_pass2", "smtp-secret"}});
    http_answer const settings = http_ask(d.http_port, http_get("/reg_settings.htm", cookie["admin"]));
    EXPECT_EQ(settings.status, "HTTP/1.1 200 Ok") << settings.head;
    EXPECT_TRUE(has(settings.body, "name=\"sys_name\" value=\"A&#60;b&#62;&#34;c\"")) << settings.body;
    EXPECT_TRUE(has(settings.body, "<option value=\"7\" selected>")) << settings.body;
    EXPECT_TRUE(has(settings.body, "name=\"pw_pass1\""));
    EXPECT_TRUE(has(settings.body, "name=\"save\""));
    EXPECT_FALSE(has(settings.body, "smtp-secret"));
    EXPECT_FALSE(has(settings.body, "pbkdf2"));
    // A domain administrator does not get the page.
    EXPECT_EQ(http_ask(d.http_port, http_get("/reg_settings.htm", cookie["dom1"])).status.substr(9, 3), "403");

    http_answer const domains_page = http_ask(d.http_port, http_get("/reg_domains.htm", cookie["admin"]));
    EXPECT_EQ(domains_page.status, "HTTP/1.1 200 Ok");
    for (char const* field : {"name=\"primary_name\"", "name=\"alias_name\"", "type=\"file\" name=\"file\"",
             "name=\"adddomain\"", "enctype=\"multipart/form-data\"", "name=\"domaindel\""})
        EXPECT_TRUE(has(domains_page.body, field)) << field;

    // Opening a domain by name fills its form.
    http_answer const edit =
        http_ask(d.http_port, http_get("/reg_edit_domain.htm?gotodomain=other.test", cookie["admin"]));
    EXPECT_EQ(edit.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(has(edit.body, "name=\"primary_name\" value=\"other.test\"")) << edit.body;
    EXPECT_TRUE(has(edit.body, "name=\"alias_name\" value=\"other-alias.test\"")) << edit.body;
    EXPECT_TRUE(has(edit.body, "name=\"max_calls\" value=\"\"")) << edit.body;

    // The domain's accounts: paging links and MAC addresses, escaped, for
    // the domain administrator of that domain only.
    http_answer const accounts = http_ask(d.http_port, http_get("/dom_accounts.htm", cookie["dom1"]));
    EXPECT_EQ(accounts.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(has(accounts.body, "<a href=\"dom_accounts.htm?skip=0\">41...")) << accounts.body;
    EXPECT_TRUE(has(accounts.body, "<tr><td>45</td><td>000413AABBCC</td></tr>")) << accounts.body;
    for (char const* field : {"name=\"disable_selected\"", "name=\"enable_selected\"", "name=\"delete_selected\"",
             "name=\"reboot_selected\"", "name=\"acc_action\"", "value=\"reset_dnd\""})
        EXPECT_TRUE(has(accounts.body, field)) << field;
    http_answer const other = http_ask(d.http_port, http_get("/dom_accounts.htm", cookie["dom2"]));
    EXPECT_FALSE(has(other.body, "000413")) << other.body;
}

} // namespace

namespace {

// A form post is answered with a redirect to its page, which says what the
// post did, or why it refused next to the field at fault; the page shows it
// once: a reload or the next page shows no message and no refusal.
TEST_F(Actions, APostLeadsToItsPageWithAMessageShownOnce)
{
    o.settings["password_policy"] = "medium";
    start_and_log_in();
    struct post_case {
        char const* what;
        char const* role;
        char const* page;
        form_fields_list fields;
        char const* message; // the class of the message
        char const* at_field; // the id of the refusal beside its field, or ""
        char const* next;     // the page opened after it
    };
    std::vector<post_case> const cases = {
        {"settings saved", "admin", "/reg_settings.htm", {{"save", "Save"}, {"log_level", "5"}}, "message ok", "",
            "/reg_settings.htm"},
        {"the new password typed differently twice", "admin", "/reg_settings.htm",
            {{"save", "Save"}, {"pw_pass1", "new-secret-1"}, {"pw_pass2", "new-secret-2"}}, "message error",
            "pw_pass1_error", "/reg_settings.htm"},
        {"a port that is none", "admin", "/reg_settings.htm", {{"save", "Save"}, {"ip_sip_udp_port", "99999"}},
            "message error", "ip_sip_udp_port_error", "/reg_settings.htm"},
        {"a port that is no number", "admin", "/reg_settings.htm", {{"save", "Save"}, {"ip_http_port", "8o8o"}},
            "message error", "ip_http_port_error", "/reg_settings.htm"},
        {"an LDAP port that is none", "admin", "/reg_settings.htm", {{"save", "Save"}, {"ip_ldap_port", "99999"}},
            "message error", "ip_ldap_port_error", "/reg_settings.htm"},
        {"more call legs than the leg table holds", "admin", "/reg_settings.htm",
            {{"save", "Save"}, {"call_legs", "1000"}}, "message error", "call_legs_error", "/reg_settings.htm"},
        {"no number of call legs", "admin", "/reg_settings.htm", {{"save", "Save"}, {"call_legs", "0"}},
            "message error", "call_legs_error", "/reg_settings.htm"},
        {"a domain name another domain has", "admin", "/reg_domains.htm",
            {{"adddomain", "Create"}, {"primary_name", "other-alias.test"}}, "message error", "primary_name_error",
            "/reg_domains.htm"},
        {"a domain name that is none", "admin", "/reg_domains.htm",
            {{"adddomain", "Create"}, {"primary_name", "no name!"}}, "message error", "primary_name_error",
            "/reg_domains.htm"},
        {"an extension added", "dom1", "/dom_acclist.htm",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "60"}, {"pass_sip1", "s3cret-60"}},
            "message ok", "", "/dom_acclist.htm"},
        {"an extension that exists", "dom1", "/dom_acclist.htm",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "45"}}, "message error", "account1_error",
            "/dom_acclist.htm"},
        {"a SIP password that is the extension's number", "dom1", "/dom_acclist.htm",
            {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "61"}, {"pass_sip1", "61"}}, "message error",
            "pass_sip1_error", "/dom_acclist.htm"},
        {"an extension's SIP passwords typed differently", "dom1", "/dom_ext.htm?id=5",
            {{"editaccount", "Save"}, {"password", "pair-one-5"}, {"password_again", "pair-two-5"}}, "message error",
            "password_again_error", "/dom_ext.htm?id=5"},
        {"an extension's web passwords typed differently", "dom1", "/dom_ext.htm?id=5",
            {{"editaccount", "Save"}, {"web_pass", "pair-three-5"}, {"web_pass_again", "pair-four-5"}},
            "message error", "web_pass_again_error", "/dom_ext.htm?id=5"},
        {"an extension's passwords typed alike", "dom1", "/dom_ext.htm?id=7",
            {{"editaccount", "Save"}, {"password", "Alike-Pass-47"}, {"password_again", "Alike-Pass-47"},
                {"web_pass", "Alike-Web-47"}, {"web_pass_again", "Alike-Web-47"}},
            "message ok", "", "/dom_ext.htm?id=7"},
        {"a user's passwords typed differently", "user", "/usr_settings.htm",
            {{"editaccount", "passwords"}, {"web_pass", "pair-five-2"}, {"web_pass_again", "pair-six-2"},
                {"password", "pair-seven-2"}, {"password_again", "pair-seven-2"}},
            "message error", "web_pass_again_error", "/usr_settings.htm"},
        {"an extension's web password sent without its repeat", "dom1", "/dom_ext.htm?id=5",
            {{"editaccount", "Save"}, {"web_pass", "lone-web-5"}}, "message error", "web_pass_again_error",
            "/dom_ext.htm?id=5"},
        {"an extension's SIP password of two characters, twice", "dom1", "/dom_ext.htm?id=5",
            {{"editaccount", "Save"}, {"password", "s5"}, {"password_again", "s5"}}, "message error",
            "password_short_error", "/dom_ext.htm?id=5"},
        {"a user's web password of one character, twice", "user", "/usr_settings.htm",
            {{"editaccount", "passwords"}, {"web_pass", "w"}, {"web_pass_again", "w"}}, "message error",
            "web_pass_short_error", "/usr_settings.htm"},
        {"an extension's dial plan set from CSV, as Help says", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,dial_plan\r\nextensions,45,plan-one\r\n"}},
            "message ok", "", "/dom_acclist.htm"},
        {"a dial plan name the domain has", "dom1", "/dom_dialplans.htm",
            {{"adddialplan", "Add"}, {"name", "plan-one"}}, "message error", "", "/dom_dialplans.htm"},
    };
    for (post_case const& c : cases) {
        form_fields_list f = c.fields;
        f.push_back({"form_token", form_token_book::get(cookie.at(c.role))});
        // A form that takes a secret twice says which fields pair up, as the
        // browser sends it.
        if (has(c.what, "passwords typed")) {
            http_answer const form = http_ask(d.http_port, http_get(c.page, cookie.at(c.role)));
            std::string const hint = "name=\"confirm_hint\" value=\"";
            size_t const at = form.body.find(hint);
            ASSERT_NE(at, std::string::npos) << c.what << ": the form pairs no fields:\n" << form.body;
            size_t const from = at + hint.size();
            f.push_back({"confirm_hint", form.body.substr(from, form.body.find('"', from) - from)});
            for (auto const& [name, value] : c.fields)
                EXPECT_TRUE(has(form.body, "name=\"" + name + "\"")) << c.what << ": no field " << name;
        }
        http_answer const a = http_ask(d.http_port, http_post_form(c.page, cookie.at(c.role), f), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(a.redirect, " 303 ")) << c.what << ": " << a.redirect << a.status;
        EXPECT_EQ(a.location, std::string(c.page).substr(1)) << c.what;
        EXPECT_TRUE(has(a.status, " 200 ")) << c.what << ": " << a.status;
        EXPECT_TRUE(has(a.body, std::string("<p class=\"") + c.message + "\"")) << c.what << ":\n" << a.body;
        if (*c.at_field)
            EXPECT_TRUE(has(a.body, std::string("id=\"") + c.at_field + "\"")) << c.what << ":\n" << a.body;
        else
            EXPECT_FALSE(has(a.body, "_error\"")) << c.what << ":\n" << a.body;
        http_answer const next = http_ask(d.http_port, http_get(c.next, cookie.at(c.role)), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(next.status, " 200 ")) << c.what << ": " << next.status;
        EXPECT_FALSE(has(next.body, "id=\"form_message\"")) << c.what << ": shown again:\n" << next.body;
        EXPECT_FALSE(has(next.body, "class=\"error\"")) << c.what << ": a refusal shown again:\n" << next.body;
    }
    // What was refused is not on disk; what was done is, once the rows
    // written behind are out: the orderly stop writes every one.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_EQ(rows_with("user_alias", ">61<").size(), 0u);
    EXPECT_EQ(rows_with("user_alias", ">60<").size(), 1u);
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<log_level>5</log_level>"));
    EXPECT_FALSE(has(d.read_file("pbx.xml"), "99999"));
    EXPECT_FALSE(has(d.read_file("pbx.xml"), "8o8o"));
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<call_legs>512</call_legs>")) << d.read_file("pbx.xml");
    for (char const* refused : {"pair-one-5", "pair-two-5", "pair-three-5", "pair-four-5", "lone-web-5", ">s5<"})
        EXPECT_FALSE(has(row("extensions", 5), refused)) << refused << ": " << row("extensions", 5);
    EXPECT_FALSE(has(row("extensions", 2), "<web_pass>w</web_pass>")) << row("extensions", 2);
    EXPECT_TRUE(has(row("extensions", 7), "Alike-Pass-47")) << row("extensions", 7);
    EXPECT_FALSE(has(row("extensions", 7), "pw-47")) << row("extensions", 7);
    EXPECT_TRUE(has(row("extensions", 5), "pw-45")) << row("extensions", 5);
    EXPECT_TRUE(has(row("extensions", 2), "pw-42")) << row("extensions", 2);
    EXPECT_TRUE(has(row("users", 5), "<dial_plan>2</dial_plan>")) << row("users", 5);
    // The other pair of the same form, typed alike, is stored.
    EXPECT_TRUE(has(row("extensions", 2), "pair-seven-2")) << row("extensions", 2);
}

// A post that was refused says so, whatever its keyword would do: no
// "Added." for an entry not stored, no "Deleted." for another tenant's
// group that is still there; a change posted with the keyword that adds
// says "Saved.".
TEST_F(Actions, RefusedActionsSayRefused)
{
    // Of other.test: a hunt group, a queue and a conference room; of
    // localhost: a hunt group.
    struct extra {
        int id;
        char const* domain;
        char const* type;
        char const* name;
    } const extras[] = {{17, "2", "hunts", "70"}, {18, "2", "acds", "71"}, {19, "2", "conferences", "81"},
        {20, "1", "hunts", "72"}};
    for (extra const& e : extras) {
        std::string const id = std::to_string(e.id), row_id = std::to_string(e.id - 16);
        o.rows.push_back({"users", e.id, {{"alias", id}, {"domain", e.domain}, {"type", e.type}, {"id", row_id}}});
        o.rows.push_back({"user_alias", e.id, {{"user", id}, {"domain", e.domain}, {"name", e.name}, {"display", e.name}}});
        o.rows.push_back({e.type, e.id - 16, {{"display", e.name}}});
    }
    // A trunk of each domain.
    o.rows.push_back({"trunks", 1, {{"domain", "2"}, {"name", "trunk-two"}}});
    o.rows.push_back({"trunks", 2, {{"domain", "1"}, {"name", "trunk-one"}}});
    start_and_log_in();
    std::string const refused = "Refused: nothing was changed.";
    refusal_case const cases[] = {
        {"another tenant's trunk deleted from the list", "dom1", "/dom_trunks.htm", {{"trunkdel", "1"}}, refused,
            "trunks/1.xml"},
        {"another tenant's trunk deleted from its form", "dom1", "/dom_trunks.htm",
            {{"deletetrunk", "Delete"}, {"trunk", "1"}}, refused, "trunks/1.xml"},
        {"a trunk that does not exist deleted", "dom1", "/dom_trunks.htm", {{"trunkdel", "99"}}, refused, ""},
        {"a trunk that does not exist deleted from its form", "dom1", "/dom_trunks.htm",
            {{"deletetrunk", "Delete"}, {"trunk", "99"}}, refused, ""},
        {"another tenant's dial plan deleted", "dom1", "/dom_dialplans.htm", {{"dialplandel", "1"}}, refused,
            "dial_plan/1.xml"},
        {"a dial plan that does not exist deleted", "dom1", "/dom_dialplans.htm", {{"dialplandel", "99"}}, refused, ""},
        {"the own dial plan deleted", "dom1", "/dom_dialplans.htm", {{"dialplandel", "2"}}, "Deleted.", ""},
        {"the own trunk deleted", "dom1", "/dom_trunks.htm", {{"trunkdel", "2"}}, "Deleted.", ""},
        {"an access-list entry that is no address", "admin", "/reg_access.htm",
            {{"addaccess", "Add"}, {"ip", "nowhere"}, {"netmask", "8"}, {"type", "true"}}, refused, ""},
        {"another tenant's hunt group deleted", "dom1", "/dom_accounts.htm",
            {{"delete_selected", "Delete"}, {"hunts_17", "on"}}, refused, "users/17.xml"},
        {"another tenant's queue deleted", "dom1", "/dom_accounts.htm",
            {{"delete_selected", "Delete"}, {"acds_18", "on"}}, refused, "users/18.xml"},
        {"a booking in another tenant's room", "user", "/usr_conf.htm",
            {{"addconf", "Book"}, {"room", "81@other.test"}, {"date", "5/17/2030"}, {"start", "2:00 PM"},
                {"end", "15:30"}, {"name", "Cross"}},
            refused, ""},
        {"another tenant's account changed from CSV", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,first_name\r\nextensions,43,Mallory\r\n"}},
            refused, ""},
        {"an own account changed from CSV", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,first_name\r\nextensions,45,Fifi\r\n"}},
            "Saved.", ""},
        {"the own hunt group deleted", "dom1", "/dom_accounts.htm", {{"delete_selected", "Delete"}, {"hunts_20", "on"}},
            "Deleted.", ""},
    };
    for (refusal_case const& c : cases)
        expect_message(c.what, c.role, c.page, c.fields, c.says);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    for (refusal_case const& c : cases) {
        if (*c.stays) {
            EXPECT_FALSE(d.read_file(c.stays).empty()) << c.what;
        }
    }
    EXPECT_TRUE(has(row("extensions", 5), "Fifi")) << row("extensions", 5);
    EXPECT_FALSE(has(row("extensions", 3), "Mallory")) << row("extensions", 3);
    EXPECT_TRUE(d.read_file("users/20.xml").empty());
    EXPECT_TRUE(d.read_file("dial_plan/2.xml").empty());
    EXPECT_TRUE(d.read_file("trunks/2.xml").empty());
}

// Every port the daemon opens has its field on a page, and a number of
// call legs within the table is taken.
TEST_F(Actions, EveryPortHasAField)
{
    start_and_log_in();
    struct field_case {
        char const* page;
        char const* setting;
    } const cases[] = {
        {"/reg_settings.htm", "ip_http_port"}, {"/reg_settings.htm", "ip_https_port"},
        {"/reg_settings.htm", "ip_ldap_port"}, {"/reg_settings.htm", "ip_sip_udp_port"},
        {"/reg_settings.htm", "ip_sip_tcp_port"}, {"/reg_settings.htm", "ip_sip_tls_port"},
        {"/reg_settings.htm", "ip_snmp_port"}, {"/reg_settings.htm", "ip_ntp_port"},
        {"/reg_settings.htm", "port_begin"}, {"/reg_settings.htm", "port_end"}, {"/reg_plug_ip.htm", "ip_tftp_port"},
    };
    for (field_case const& c : cases) {
        http_answer const a = http_ask(d.http_port, http_get(c.page, cookie.at("admin")), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(a.body, std::string("name=\"") + c.setting + "\"")) << c.page << ": " << c.setting;
    }
    expect_message("an LDAP port and a number of legs", "admin", "/reg_settings.htm",
        {{"save", "Save"}, {"ip_ldap_port", "3899"}, {"call_legs", "300"}}, "Saved.");
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<ip_ldap_port>3899</ip_ldap_port>")) << d.read_file("pbx.xml");
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<call_legs>300</call_legs>")) << d.read_file("pbx.xml");
}

// A name refused on the page that adds accounts is marked at the form that
// was sent, not at another; the mark says why, and the name field keeps what
// was typed, once.
TEST_F(Actions, ARefusedNameIsMarkedAtItsOwnFormWithWhyAndWhatWasTyped)
{
    start_and_log_in();
    struct name_case {
        char const* what;
        form_fields_list fields;
        char const* marked;      // the id of the mark
        char const* typed_shown; // the name field's value on the page, or ""
    } const cases[] = {
        {"other accounts with a capital letter", {{"form", "other"}, {"type", "hunts"}, {"account", "500/Reception"}},
            "account_error", "value=\"500/Reception\" required"},
        {"one extension with a capital letter", {{"form", "one"}, {"type", "extensions"}, {"account1", "Ada"}},
            "account1_error", "name=\"account1\" value=\"Ada\""},
        {"one of ten extensions with a capital letter", {{"form", "ten"}, {"type", "extensions"}, {"account3", "Bob"}},
            "ten_error", ""},
        {"other accounts with a name in use", {{"form", "other"}, {"type", "acds"}, {"account", "45"}},
            "account_error", "value=\"45\" required"},
    };
    char const* const marks[] = {"account_error", "account1_error", "ten_error"};
    for (name_case const& c : cases) {
        form_fields_list f = c.fields;
        f.push_back({"addacc", "Add"});
        f.push_back({"form_token", form_token_book::get(cookie.at("dom1"))});
        http_answer const a =
            http_ask(d.http_port, http_post_form("/dom_acclist.htm", cookie.at("dom1"), f), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(a.body, "id=\"form_message\">Not saved: see the field marked below.</p>")) << c.what;
        for (char const* mark : marks)
            EXPECT_EQ(has(a.body, std::string("id=\"") + mark + "\""), std::string(mark) == c.marked)
                << c.what << ": " << mark << "\n" << a.body;
        if (has(c.what, "capital")) {
            EXPECT_TRUE(has(a.body, "only lower-case letters, digits and - _ . +</p>")) << c.what << "\n" << a.body;
        }
        if (*c.typed_shown) {
            EXPECT_TRUE(has(a.body, c.typed_shown)) << c.what << "\n" << a.body;
        }
        if (std::string(c.marked) == "account_error") {
            EXPECT_TRUE(has(a.body, std::string("value=\"") + c.fields[1].second + "\" selected")) << c.what;
        }
        http_answer const again =
            http_ask(d.http_port, http_get("/dom_acclist.htm", cookie.at("dom1")), 15s, false, "127.0.0.2");
        EXPECT_FALSE(has(again.body, "class=\"error\"")) << c.what << ": shown again";
        EXPECT_FALSE(has(again.body, "value=\"500/Reception\"")) << c.what << ": kept again";
    }
}

// A CSV import or change takes each line or refuses it whole, and the answer
// says which line went which way and why: never "Refused: nothing was
// changed." after a change, nor "Added." when a line was dropped.
TEST_F(Actions, CsvAnswersLineByLine)
{
    start_and_log_in();
    std::string const partly = "Some lines were refused; the others were taken:";
    std::string const refused = "Refused: nothing was changed.";
    struct csv_case {
        char const* what;
        char const* field; // "csv" creates, "csv1" changes
        char const* csv;
        std::string says;
        std::vector<std::string> lines; // as listed under the answer
    } const cases[] = {
        {"a change of two lines, one with a one-character password", "csv1",
            "type;alias;first_name;web_pass\r\nextensions;45;OkName;Goodpass-77\r\nextensions;47;BadLine;q\r\n", partly,
            {"Line 2, 45: taken.", "Line 3, 47: refused: the password is too short."}},
        {"an import of two lines, one with a one-character password", "csv",
            "type;alias;web_pass\r\nextensions;105;Goodpass-77\r\nextensions;104;q\r\n", partly,
            {"Line 2, 105: taken.", "Line 3, 104: refused: the password is too short."}},
        {"an import of one refused line", "csv", "type;alias;web_pass\r\nextensions;106;q\r\n", refused,
            {"Line 2, 106: refused: the password is too short."}},
        {"an import of a name in use and a name not valid", "csv",
            "type;alias\r\nextensions;45\r\n\r\nextensions;Reception\r\n", refused,
            {"Line 2, 45: refused: the name is in use already.",
                "Line 4, Reception: refused: a name has only lower-case letters, digits and - _ . +"}},
        {"a change of an account the domain does not have", "csv1", "type;alias;first_name\r\nextensions;43;Mallory\r\n",
            refused, {"Line 2, 43: refused: the domain has no account of this name."}},
        {"an import of every line", "csv", "type;alias;first_name\r\nextensions;107;Seven\r\nhunts;108\r\n", "Added.",
            {"Line 2, 107: taken.", "Line 3, 108: taken."}},
    };
    for (csv_case const& c : cases) {
        http_answer const a = expect_message(c.what, "dom1", "/dom_acclist.htm",
            {{"addacc", "Add"}, {"type", std::string(c.field) == "csv" ? "" : "modify"}, {c.field, c.csv}}, c.says);
        for (std::string const& line : c.lines)
            EXPECT_TRUE(has(a.body, "\">" + line + "</li>")) << c.what << ": " << line << "\n" << a.body;
        // The page of the same post's redirect lists the lines; a second
        // view no longer does.
        http_answer const again =
            http_ask(d.http_port, http_get("/dom_acclist.htm", cookie.at("dom1")), 15s, false, "127.0.0.2");
        EXPECT_FALSE(has(again.body, "csv_lines")) << c.what;
    }
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const e5 = row("extensions", 5), e7 = row("extensions", 7);
    EXPECT_TRUE(has(e5, "OkName") && has(e5, "Goodpass-77")) << e5;
    EXPECT_FALSE(has(e7, "BadLine")) << e7;
    EXPECT_TRUE(has(e7, "<web_pass>pw-47</web_pass>")) << e7;
    EXPECT_EQ(rows_with("user_alias", ">105<").size(), 1u);
    for (char const* missing : {">104<", ">106<", ">Reception<", ">reception<"})
        EXPECT_TRUE(rows_with("user_alias", missing).empty()) << missing;
    EXPECT_EQ(rows_with("user_alias", ">107<").size(), 1u);
    EXPECT_EQ(rows_with("user_alias", ">108<").size(), 1u);
}

} // namespace

namespace {

// Rows beside the two domains: an attendant (21), a queue (22), a hunt group
// (23) and a conference room (24) of localhost, a key list of each domain, a
// message of account 5 and one of account 2.
void add_refusal_rows(std::vector<table_row>& rows)
{
    rows.push_back({"users", 21, {{"alias", "21"}, {"domain", "1"}, {"type", "attendants"}, {"id", "1"}}});
    rows.push_back({"user_alias", 21, {{"user", "21"}, {"domain", "1"}, {"name", "80"}, {"display", "80"}}});
    rows.push_back({"attendants", 1, {{"display", "80"}}});
    rows.push_back({"users", 22, {{"alias", "22"}, {"domain", "1"}, {"type", "acds"}, {"id", "1"}}});
    rows.push_back({"user_alias", 22, {{"user", "22"}, {"domain", "1"}, {"name", "82"}, {"display", "82"}}});
    rows.push_back({"acds", 1, {{"display", "82"}, {"all_agents", "45"}}});
    rows.push_back({"users", 23, {{"alias", "23"}, {"domain", "1"}, {"type", "hunts"}, {"id", "1"}}});
    rows.push_back({"user_alias", 23, {{"user", "23"}, {"domain", "1"}, {"name", "83"}, {"display", "83"}}});
    rows.push_back({"hunts", 1, {{"display", "83"}}});
    rows.push_back({"users", 24, {{"alias", "24"}, {"domain", "1"}, {"type", "conferences"}, {"id", "1"}}});
    rows.push_back({"user_alias", 24, {{"user", "24"}, {"domain", "1"}, {"name", "84"}, {"display", "84"}}});
    rows.push_back({"conferences", 1, {{"display", "84"}}});
    rows.push_back({"button_lists", 1, {{"name", "keys-two"}, {"domain", "2"}}});
    rows.push_back({"button_lists", 2, {{"name", "keys-one"}, {"domain", "1"}}});
    std::string const now = std::to_string(std::time(nullptr)) + ".0";
    for (int const owner : {5, 2})
        rows.push_back({"messages", owner == 5 ? 1 : 2,
            {{"user", std::to_string(owner)}, {"type", "vmail"}, {"new", "true"}, {"start", now},
                {"filename", "recordings/msg" + std::to_string(owner == 5 ? 1 : 2) + ".wav"}}});
    for (table_row& r : rows)
        if (r.table == "extensions" && r.id == 5)
            r.columns.push_back({"profile", "2"});
}

} // namespace

// Whatever is refused says "Refused" and leaves every row as it was: no
// "Deleted." for another's message, no "Saved." for a greeting not stored,
// a queue not joined, a key list of another tenant or a password whose
// repeat is itself.
TEST_F(Actions, RefusedChangesSayRefusedAndTouchNothing)
{
    add_refusal_rows(o.rows);
    files = {{"recordings/msg1.wav", webadmin_test::wav(1, 8000, 8)}, {"recordings/msg2.wav", webadmin_test::wav(1, 8000, 8)}};
    start_and_log_in();
    std::string const refused = "Refused: nothing was changed.";
    refusal_case const cases[] = {
        {"another user's voicemail deleted", "user", "/usr_acd.htm", {{"msgdel", "1"}}, refused},
        {"a greeting that is no WAV file", "dom1", "/dom_accounts.htm",
            {{"id", "21"}, {"editfiles", "Save"}, {"wavfile", "<html>not audio</html>"}}, refused},
        {"a mailbox greeting that is no WAV file", "dom1", "/dom_accounts.htm",
            {{"id", "5"}, {"editfiles", "Save"}, {"personal1", "<html>not audio</html>"}}, refused},
        {"a queue login the queue does not allow", "user", "/usr_acd.htm", {{"agentlogin", "Log in"}}, refused},
        {"the account form with another tenant's key list", "dom1", "/dom_accounts.htm",
            {{"id", "5"}, {"editaccount", "Save"}, {"profile", "1"}, {"first_name", "Foreign"}}, refused},
        {"a CSV change naming another tenant's key list", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,profile\r\nextensions,45,keys-two\r\n"}},
            refused},
        {"a CSV change with a one-character web password", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,web_pass\r\nextensions,45,x\r\n"}}, refused},
        {"a password paired with itself", "dom1", "/dom_accounts.htm",
            {{"id", "5"}, {"editaccount", "Save"}, {"web_pass", "Self-Paired-45"}, {"confirm_hint", "web_pass:web_pass"},
                {"first_name", "Selfie"}},
            refused},
        {"the own message is deleted", "user", "/usr_acd.htm", {{"msgdel", "2"}}, "Deleted."},
        {"the own key list by name stays possible", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,profile\r\nextensions,47,keys-one\r\n"}},
            "Saved."},
        {"a CSV change giving another tenant's key list by its id", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"},
                {"csv1", "type;alias;profile;first_name\r\nextensions;45;1;ByIdForeign\r\n"}},
            refused},
        {"the own key list by its id", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type;alias;profile\r\nextensions;47;2\r\n"}},
            "Saved."},
    };
    for (refusal_case const& c : cases)
        expect_message(c.what, c.role, c.page, c.fields, c.says);
    // The system administrator with the other domain open uploads a greeting
    // for an attendant of localhost: not his open domain's, refused.
    http_ask(d.http_port, http_post_form("/reg_access.htm", cookie.at("admin"), {{"gotodomain", "2"}}), 15s, false,
        "127.0.0.2");
    expect_message("a greeting for an attendant of a domain not open", "admin", "/reg_access.htm",
        {{"id", "21"}, {"editfiles", "Save"}, {"wavfile", webadmin_test::wav(1, 8000, 4)}}, refused);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_FALSE(d.read_file("messages/1.xml").empty()) << "the message is still there";
    EXPECT_TRUE(d.read_file("messages/2.xml").empty()) << "the own message is gone";
    EXPECT_FALSE(fs::exists(d.dir() + "/recordings/att21.wav"));
    EXPECT_FALSE(fs::exists(d.dir() + "/recordings/personal5-1.wav"));
    EXPECT_TRUE(has(row("acds", 1), "<display>82</display>")) << row("acds", 1);
    EXPECT_FALSE(has(row("acds", 1), "<agents>")) << row("acds", 1);
    std::string const e5 = row("extensions", 5);
    EXPECT_TRUE(has(e5, "<profile>2</profile>")) << e5;
    EXPECT_TRUE(has(e5, "<web_pass>pw-45</web_pass>")) << e5;
    for (char const* refused_text : {"Foreign", "Selfie", "Self-Paired", "ByIdForeign"})
        EXPECT_FALSE(has(e5, refused_text)) << refused_text << ": " << e5;
    EXPECT_TRUE(has(row("extensions", 7), "<profile>2</profile>")) << row("extensions", 7);
    EXPECT_TRUE(has(row("attendants", 1), "<display>80</display>")) << row("attendants", 1);
    EXPECT_FALSE(has(row("attendants", 1), "<wavfile>")) << row("attendants", 1);
}

// An upload of an extension's recordings answers what became of it: a field
// that names no recording stores nothing and says so, a greeting outside 1
// to 5 (which no page lists or deletes) is refused, greeting 5 is saved.
TEST_F(Actions, RecordingUploadsSayWhatWasStored)
{
    start_and_log_in();
    std::string const wav = webadmin_test::wav(1, 8000, 4);
    std::string const nothing = "Nothing was changed.", refused = "Refused: nothing was changed.";
    struct upload {
        char const* field;
        std::string const& says;
    } const uploads[] = {
        {"personalx", nothing},
        {"name/../ringback", nothing},
        {"personal6", refused},
        {"personal99999999999999999999", refused},
        {"personal-1", refused},
        {"personal5", "Saved."},
    };
    for (upload const& u : uploads)
        expect_message(u.field, "dom1", "/dom_accounts.htm", {{"id", "5"}, {"editfiles", "Save"}, {u.field, wav}},
            u.says);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(fs::exists(d.dir() + "/recordings/personal5-5.wav"));
    for (char const* kept : {"personal5-6.wav", "personal5-99999999999999999999.wav", "personal5--1.wav",
             "ringback5.wav", "name5.wav"})
        EXPECT_FALSE(fs::exists(d.dir() + "/recordings/" + kept)) << kept;
    std::string const e5 = row("extensions", 5);
    EXPECT_TRUE(has(e5, " 5</personal_greetings>")) << e5;
    for (char const* key : {"6", "99999999999999999999", "-1"})
        EXPECT_FALSE(has(e5, std::string(" ") + key + "</personal_greetings>") || has(e5, std::string(" ") + key + " "))
            << key << ": " << e5;
}

// Another tenant's feature account asked for by id is refused as a page, not
// shown as an empty form; its own administrator sees it.
TEST_F(Actions, AnotherTenantsFeaturePagesAreRefused)
{
    add_refusal_rows(o.rows);
    start_and_log_in();
    for (char const* page : {"/dom_att.htm?id=21", "/dom_acd.htm?id=22", "/dom_hunt.htm?id=23", "/dom_conf.htm?id=24"}) {
        http_answer const other = http_ask(d.http_port, http_get(page, cookie.at("dom2")), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(other.status, " 403 ")) << page << ": " << other.status;
        EXPECT_FALSE(has(other.body, "editaccount")) << page << ":\n" << other.body;
        http_answer const own = http_ask(d.http_port, http_get(page, cookie.at("dom1")), 15s, false, "127.0.0.2");
        EXPECT_TRUE(has(own.status, " 200 ")) << page << ": " << own.status;
    }
}

// A new queue has no login patterns: the agents it lists log in to it from
// the portal all the same, and log out again.
TEST_F(Actions, ANewQueuesAgentLogsInFromThePortal)
{
    add_refusal_rows(o.rows);
    start_and_log_in();
    std::string const agent = http_session(d.http_port, "45", "pw-45", "user");
    ASSERT_EQ(agent.size(), 20u) << agent;
    // The portal's wall board offers the agent's queue, under its own tab;
    // the bar leads to the mailbox and the queues.
    http_answer const board = http_ask(d.http_port, http_get("/usr_acd.htm", agent), 15s, false, "127.0.0.2");
    EXPECT_TRUE(has(board.body, "data-queues=\"82\"")) << board.body;
    EXPECT_TRUE(has(board.body, "class=\"sel_tab_menu_middle\"><a class=\"top_nav\" href=\"usr_acd.htm\"")) << board.body;
    EXPECT_TRUE(has(board.body, "href=\"usr_mailbox.htm\"")) << board.body;
    auto post = [&](char const* keyword, char const* label) {
        form_fields_list const f = {{keyword, label}, {"form_token", form_token_book::get(agent)}};
        return http_ask(d.http_port, http_post_form("/usr_acd.htm", agent, f), 15s, false, "127.0.0.2");
    };
    http_answer const in = post("agentlogin", "Log in");
    EXPECT_TRUE(has(in.body, "id=\"form_message\">Saved.</p>")) << in.body;
    EXPECT_TRUE(eventually([&] { return has(row("acds", 1), "<agents>45</agents>"); })) << row("acds", 1);
    http_answer const out = post("agentlogout", "Log out");
    EXPECT_TRUE(has(out.body, "id=\"form_message\">Saved.</p>")) << out.body;
    EXPECT_TRUE(eventually([&] { return !has(row("acds", 1), "<agents>45"); })) << row("acds", 1);
}

// The maintenance page's answers say what happened: a fetch is under way
// (and its outcome, once the answer came, stands on the page), an address
// that is no HTTPS one, an upload outside the working folder, a backup cut
// off on the way and a restore without a default configuration are each
// refused with the reason, never "Saved.".
TEST_F(Actions, MaintenanceAnswersSayWhatHappened)
{
    start_and_log_in();
    http_answer const backup = http_ask(d.http_port, http_get("/pbx.tar", cookie.at("admin")));
    ASSERT_GT(backup.body.size(), 2048u) << backup.status;
    // Nobody listens there: the fetch ends without an answer.
    int held = -1;
    int const closed_port = free_port(SOCK_STREAM, &held);
    ASSERT_GT(closed_port, 0);
    close(held);
    std::string const nowhere = "https://127.0.0.1:" + std::to_string(closed_port) + "/config.xml";
    struct answer_case {
        char const* what;
        form_fields_list fields;
        std::string says;
    } const cases[] = {
        {"a fetch over plain HTTP", {{"getconfig", "Fetch"}, {"pnp_uri", "http://127.0.0.1:1/c.xml"}},
            "Refused, nothing was changed: only an https:// address is fetched"},
        {"a fetch over HTTPS", {{"getconfig", "Fetch"}, {"pnp_uri", nowhere}},
            "Fetching the configuration from " + nowhere},
        {"an upload above the working folder", {{"upload", "Upload"}, {"name", "../up_escape.txt"}, {"file", "x"}},
            "Refused, nothing was stored: the file name leaves the working folder."},
        {"an upload without content", {{"upload", "Upload"}, {"name", "empty.txt"}, {"file", ""}},
            "Nothing was changed."},
        {"an upload inside it", {{"upload", "Upload"}, {"name", "uploads/up.txt"}, {"file", "up"}},
            "Uploaded: uploads/up.txt"},
        {"a backup cut off on the way", {{"savetar", "Restore"}, {"tar", backup.body.substr(0, backup.body.size() / 2)}},
            "Refused, nothing was restored: the archive is damaged or cut off."},
        {"a restore without a default configuration", {{"restore", "Restore"}},
            "Refused: there is no default configuration to restore."},
    };
    for (answer_case const& c : cases)
        expect_message(c.what, "admin", "/reg_system.htm", c.fields, c.says);
    EXPECT_EQ(d.read_file("uploads/up.txt"), "up");
    EXPECT_FALSE(fs::exists(d.root() + "/up_escape.txt"));
    // What came of the fetch, once its answer (none) is in.
    std::string page;
    EXPECT_TRUE(eventually([&] {
        page = http_ask(d.http_port, http_get("/reg_system.htm", cookie.at("admin"))).body;
        return has(page, "id=\"config_outcome\">Refused: " + nowhere);
    })) << page;
    EXPECT_TRUE(has(page, "no answer")) << page;
}

// Every action the pages post, as localhost's administrator, with a row of
// other.test's, a row that does not exist or nothing selected: the answer
// says that nothing was done, and nothing was.
TEST_F(Actions, ForeignMissingOrNoRowsAreAnsweredAsSuch)
{
    add_refusal_rows(o.rows);
    o.rows.push_back({"trunks", 1, {{"domain", "2"}, {"name", "trunk-two"}, {"type", "register"}}});
    o.rows.push_back({"trunks", 2, {{"domain", "1"}, {"name", "trunk-one"}, {"type", "register"}}});
    o.rows.push_back(
        {"dial_plan_entry", 1, {{"id", "1"}, {"preference", "1"}, {"trunk", "1"}, {"pattern", "^0(.*)"}}});
    o.rows.push_back({"adrbook", 1, {{"domain", "2"}, {"first", "Foreign"}, {"number", "0301"}, {"type", "white"}}});
    o.rows.push_back({"adrbook", 2, {{"domain", "1"}, {"first", "Own"}, {"number", "0302"}}});
    start_and_log_in();
    std::string const refused = "Refused: nothing was changed.", nothing = "Nothing was changed.";
    refusal_case const cases[] = {
        {"another tenant's trunk saved", "dom1", "/dom_trunks.htm",
            {{"savetrunk", "Save"}, {"trunk", "1"}, {"text", "name=hijacked\r\n"}}, refused},
        {"a missing trunk saved", "dom1", "/dom_trunks.htm", {{"savetrunk", "Save"}, {"trunk", "99"}}, refused},
        {"a trunk added with another tenant's id", "dom1", "/dom_trunks.htm",
            {{"addtrunk", "Add"}, {"trunk", "1"}, {"name", "hijacked"}}, refused},
        {"a trunk added with a missing id", "dom1", "/dom_trunks.htm",
            {{"addtrunk", "Add"}, {"trunk", "99"}, {"name", "ghost"}}, refused},
        {"another tenant's trunk deleted from the list", "dom1", "/dom_trunks.htm",
            {{"delete_trunks", "Delete"}, {"register_1", "on"}}, refused},
        {"a missing trunk deleted from the list", "dom1", "/dom_trunks.htm",
            {{"delete_trunks", "Delete"}, {"register_99", "on"}}, refused},
        {"no trunk selected to delete", "dom1", "/dom_trunks.htm", {{"delete_trunks", "Delete"}}, nothing},
        {"the own and another tenant's trunk disabled", "dom1", "/dom_trunks.htm",
            {{"disable_trunks", "Disable"}, {"register_1", "on"}, {"register_2", "on"}}, refused},
        {"no trunk selected to disable", "dom1", "/dom_trunks.htm", {{"disable_trunks", "Disable"}}, nothing},
        {"no trunk selected to enable", "dom1", "/dom_trunks.htm", {{"enable_trunks", "Enable"}}, nothing},
        {"rates of another tenant's trunk", "dom1", "/dom_trunks.htm",
            {{"setrates", "Save"}, {"trunk", "1"}, {"rates", "0049,1,60,60\r\n"}}, refused},
        {"another tenant's trunk registered again", "dom1", "/dom_trunks.htm", {{"trunkreg", "1"}}, refused},
        {"another tenant's dial plan saved", "dom1", "/dom_dialplans.htm",
            {{"savedial", "Save"}, {"dialplan", "1"}, {"name", "hijacked"}}, refused},
        {"another tenant's dial plan entry deleted", "dom1", "/dom_dialplans.htm", {{"dialentrydel", "1"}}, refused},
        {"a missing dial plan entry deleted", "dom1", "/dom_dialplans.htm", {{"dialentrydel", "99"}}, refused},
        {"another tenant's registrations cleared", "dom1", "/dom_accounts.htm",
            {{"clear_reg", "Clear"}, {"extensions_10", "on"}}, refused},
        {"no account selected to clear", "dom1", "/dom_accounts.htm", {{"clear_reg", "Clear"}}, nothing},
        {"another tenant's e-mail address removed", "dom1", "/dom_accounts.htm",
            {{"acc_action", "remove_email"}, {"extensions_10", "on"}}, refused},
        {"the own and another tenant's e-mail address removed", "dom1", "/dom_accounts.htm",
            {{"acc_action", "remove_email"}, {"extensions_9", "on"}, {"extensions_10", "on"}}, refused},
        {"no account selected to remove the e-mail address", "dom1", "/dom_accounts.htm",
            {{"acc_action", "remove_email"}}, nothing},
        {"no account selected to delete", "dom1", "/dom_accounts.htm", {{"delete_selected", "Delete"}}, nothing},
        {"no account selected to disable", "dom1", "/dom_accounts.htm", {{"disable_selected", "Disable"}}, nothing},
        {"another tenant's address deleted", "dom1", "/dom_adrbook.htm", {{"adrbookdel", "1"}}, refused},
        {"a missing address deleted", "dom1", "/dom_adrbook.htm", {{"adrbookdel", "99"}}, refused},
        {"another tenant's address changed", "dom1", "/dom_adrbook.htm",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"adrbook", "1"}, {"first", "Hijacked"}}, refused},
        {"another tenant's address deleted from the list", "dom1", "/dom_adrbook.htm",
            {{"delete_address", "Delete"}, {"entry_1", "on"}}, refused},
        {"no address selected to delete", "dom1", "/dom_adrbook.htm", {{"delete_address", "Delete"}}, nothing},
        {"another tenant's address black-listed", "dom1", "/dom_adrbook.htm",
            {{"black_list", "Black"}, {"entry_1", "on"}}, refused},
        {"no address selected to white-list", "dom1", "/dom_adrbook.htm", {{"white_list", "White"}}, nothing},
        {"an address book of no entry loaded", "dom1", "/dom_adrbook.htm",
            {{"loadadrbook", "Load"}, {"mode", "domain"}, {"csv", "\r\n"}}, refused},
        {"a missing conference deleted", "user", "/usr_conf.htm", {{"delete_conf", "99"}}, refused},
        {"another tenant's key list deleted", "dom1", "/dom_buttons.htm", {{"bd", "1"}}, refused},
        {"another tenant's key list copied", "dom1", "/dom_buttons.htm", {{"bc", "1"}}, refused},
        {"a key list without a name", "dom1", "/dom_buttons.htm", {{"addbutton", "Add"}, {"name", " "}}, refused},
        {"a registration without a contact", "user", "/usr_status.htm", {{"addreg", "Add"}, {"contact", ""}, {"x", "1"}},
            refused},
        {"a missing call ended", "dom1", "/dom_calls.htm", {{"delete_call", "99"}}, refused},
        {"a recording deleted without its name", "user", "/usr_mailbox.htm", {{"deletewav", "true"}, {"file", ""}},
            refused},
        {"a recording that does not exist deleted", "user", "/usr_mailbox.htm",
            {{"deletewav", "true"}, {"file", "personal3"}}, nothing},
        {"a missing registration asked to check", "user", "/usr_status.htm", {{"checksync", "99"}}, refused},
        {"a CSV change of a column no account has", "dom1", "/dom_acclist.htm",
            {{"addacc", "Change"}, {"type", "modify"}, {"csv1", "type,alias,no_such_column\r\nextensions,45,x\r\n"}},
            refused},
        {"a configuration address with a line break", "admin", "/reg_system.htm",
            {{"getconfig", "Load"}, {"pnp_uri", "https://127.0.0.1/a\r\nHost: b"}},
            "Refused, nothing was changed: the address holds a blank or a line break: nothing was fetched"},
    };
    for (refusal_case const& c : cases)
        expect_message(c.what, c.role, c.page, c.fields, c.says);
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const t1 = row("trunks", 1), t2 = row("trunks", 2);
    EXPECT_TRUE(has(t1, "trunk-two") && !has(t1, "hijacked") && !has(t1, "<dis>true")) << t1;
    EXPECT_TRUE(has(t2, "trunk-one") && !has(t2, "<dis>true")) << t2;
    EXPECT_TRUE(rows_with("trunks", "hijacked").empty());
    EXPECT_TRUE(rows_with("trunks", "ghost").empty());
    EXPECT_TRUE(has(row("dial_plan", 1), "plan-two")) << row("dial_plan", 1);
    EXPECT_FALSE(row("dial_plan_entry", 1).empty());
    EXPECT_TRUE(has(row("extensions", 10), "mail50@example.test")) << row("extensions", 10);
    EXPECT_TRUE(has(row("extensions", 9), "mail49@example.test")) << row("extensions", 9);
    std::string const a1 = row("adrbook", 1);
    EXPECT_TRUE(has(a1, "Foreign") && has(a1, "white") && !has(a1, "Hijacked")) << a1;
    EXPECT_FALSE(row("adrbook", 2).empty());
    EXPECT_FALSE(row("button_lists", 1).empty());
    EXPECT_TRUE(rows_with("button_lists", "Copy").empty());
    EXPECT_FALSE(has(row("extensions", 5), ">x<")) << row("extensions", 5);
}

// The settings form is stored whole or not at all: a field refused beside
// valid ones leaves those as they were. The system administrator's new
// password keeps at least the users' rule, which the form states.
TEST_F(Actions, SettingsAreStoredWholeOrNotAtAll)
{
    start_and_log_in();
    std::string const marked = "Not saved: see the field marked below.";
    http_answer const port = expect_message("a valid level beside a port that is none", "admin", "/reg_settings.htm",
        {{"save", "Save"}, {"log_level", "7"}, {"sys_name", "Changed-Name"}, {"ip_http_port", "99999"}}, marked);
    EXPECT_TRUE(has(port.body, "id=\"ip_http_port_error\"")) << port.body;
    http_answer const legs = expect_message("a valid name beside a number of legs out of range", "admin",
        "/reg_settings.htm", {{"save", "Save"}, {"sys_name", "Changed-Name"}, {"call_legs", "77777"}}, marked);
    struct password_case {
        char const* what;
        char const* password;
    } const passwords[] = {{"the login name", "admin"}, {"too short", "Ab3$x"}};
    for (password_case const& c : passwords) {
        http_answer const a = expect_message(c.what, "admin", "/reg_settings.htm",
            {{"save", "Save"}, {"pw_pass1", c.password}, {"pw_pass2", c.password}, {"log_level", "8"}}, marked);
        EXPECT_TRUE(has(a.body, "id=\"pw_pass1_short_error\"")) << c.what << ":\n" << a.body;
        EXPECT_TRUE(has(a.body, "A password has at least 6 characters. It is not the login name.")) << a.body;
        EXPECT_EQ(http_session(d.http_port, "admin", c.password, "system"), "-") << c.what;
    }
    // The password link and the users' forms say their rule too.
    http_answer const user_form = http_ask(d.http_port, http_get("/usr_settings.htm", cookie.at("user")), 15s, false, "127.0.0.2");
    EXPECT_TRUE(has(user_form.body, "id=\"password_rule\">A password has at least 6 characters.</p>")) << user_form.body;
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const config = d.read_file("pbx.xml");
    for (char const* refused : {"<log_level>7<", "<log_level>8<", "Changed-Name", "99999", "77777"})
        EXPECT_FALSE(has(config, refused)) << refused << ":\n" << config;
}

// New SIP ports saved on the settings page, the TCP port moving onto the
// port TLS had: the ports are opened once, as saved, and the page says
// "Saved.", not the failure of a state between the old and the new ports
// (TCP and TLS on one port) that was never saved.
TEST_F(Actions, SavedSipPortsOpenOnceAsSaved)
{
    start_and_log_in();
    int const udp = free_port(SOCK_DGRAM), tls = free_port(SOCK_STREAM);
    ASSERT_TRUE(udp > 0 && tls > 0);
    int const tcp = d.sip_tls_port;
    expect_message("SIP ports moved on", "admin", "/reg_settings.htm",
        {{"save", "Save"}, {"ip_sip_udp_port", std::to_string(udp)}, {"ip_sip_tcp_port", std::to_string(tcp)},
            {"ip_sip_tls_port", std::to_string(tls)}},
        "Saved.");
    EXPECT_TRUE(tcp_port_listening(tcp)) << d.output();
    EXPECT_TRUE(tcp_port_listening(tls)) << d.output();
    EXPECT_FALSE(udp_port_free(udp)) << d.output();
    std::string const config = d.read_file("pbx.xml");
    EXPECT_TRUE(has(config, "<ip_sip_tls_port>" + std::to_string(tls) + "</ip_sip_tls_port>")) << config;
}

// A domain archive given under "Create a domain" is answered with what came
// in, not a bare "Added.".
TEST_F(Actions, ADomainArchiveIsAnsweredWithWhatCameIn)
{
    start_and_log_in();
    expect_message("a domain from an archive", "admin", "/reg_domains.htm",
        {{"adddomain", "Create"}, {"primary_name", "arch.test"}, {"file", domain_archive("audio")}},
        "The domain was created from the archive: arch.test: 1 account, 0 trunks, 0 dial plans, "
        "0 address book entries, 0 voicemail messages, 1 audio file (greetings, recorded names, messages, "
        "announcements)");
    // A domain without an archive is still "Added.".
    expect_message("a domain by name", "admin", "/reg_domains.htm",
        {{"adddomain", "Create"}, {"primary_name", "plain.test"}}, "Added.");
}

// The domains page offers each domain's archive to the system administrator
// (and the link gives the archive); a domain's administrator gets neither.
TEST_F(Actions, TheDomainsPageOffersEachDomainsArchiveToTheSystemAdministrator)
{
    start_and_log_in();
    http_answer const page = http_ask(d.http_port, http_get("/reg_domains.htm", cookie.at("admin")));
    EXPECT_TRUE(has(page.body, "<a class=\"domain_archive\" href=\"domain.tar?domain=1\" download=\"localhost.tar\">"))
        << page.body;
    EXPECT_TRUE(has(page.body, "href=\"domain.tar?domain=2\"")) << page.body;
    EXPECT_TRUE(has(page.body, "id=\"archive_note\"")) << page.body;
    http_answer const archive = http_ask(d.http_port, http_get("/domain.tar?domain=2", cookie.at("admin")), 60s);
    EXPECT_EQ(archive.status, "HTTP/1.1 200 Ok") << archive.head;
    EXPECT_EQ(archive.header("Content-Type"), "application/x-tar");
    EXPECT_TRUE(has(archive.body, "domain.xml"));
    for (char const* role : {"dom1", "dom2", "user"}) {
        http_answer const other = http_ask(d.http_port, http_get("/reg_domains.htm", cookie.at(role)));
        EXPECT_FALSE(has(other.body, "domain.tar?domain=")) << role << "\n" << other.body;
        http_answer const refused = http_ask(d.http_port, http_get("/domain.tar?domain=1", cookie.at(role)));
        EXPECT_NE(refused.status, "HTTP/1.1 200 Ok") << role;
        EXPECT_FALSE(has(refused.body, "domain.xml")) << role;
    }
}

// "Applied" under "Fetch a configuration" tells of the document in the
// page's words; a backup restored after it leaves no word of it there.
TEST_F(Actions, AnAppliedDocumentIsToldUntilABackupReplacesIt)
{
    files["default.tar"] = "<?xml version=\"1.0\"?>\r\n<Config><SetSetting name=\"sys_name\">From-Default</SetSetting>"
                           "</Config>";
    start_and_log_in();
    http_answer const backup = http_ask(d.http_port, http_get("/pbx.tar", cookie.at("admin")), 60s);
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok") << backup.head;
    expect_message("the default configuration", "admin", "/reg_system.htm", {{"getconfig", "Fetch"}, {"pnp_uri", ""}},
        "The configuration was applied from default.tar: the settings and tables; the installation now has 2 "
        "domains, 16 accounts, 0 trunks, 2 dial plans; greetings, voicemail messages and recordings are not in a "
        "document (a backup carries them)");
    std::string const applied = http_ask(d.http_port, http_get("/reg_system.htm", cookie.at("admin"))).body;
    EXPECT_TRUE(has(applied, "id=\"config_outcome\">Applied: default.tar (")) << applied;
    expect_message("a backup", "admin", "/reg_system.htm", {{"savetar", "Restore"}, {"tar", backup.body}},
        "The backup was restored and the exchange restarted. Left out: accesslist (this installation's access and "
        "black lists are kept)");
    std::string const restored = http_ask(d.http_port, http_get("/reg_system.htm", cookie.at("admin"))).body;
    EXPECT_FALSE(has(restored, "id=\"config_outcome\"")) << restored;
    EXPECT_FALSE(has(restored, "Applied: ")) << restored;
}

// The portal's mailbox page names the time a call rings before the mailbox
// answers as call control takes it: the extension's own, else its domain's,
// else 20 seconds; a mailbox switched off takes none.
TEST_F(Actions, ThePortalsMailboxPageNamesTheRingingTime)
{
    for (table_row& r : o.rows)
        if (r.table == "extensions" && r.id == 2)
            r.columns.push_back({"mb_timeout", "35"});
        else if (r.table == "extensions" && r.id == 6)
            r.columns.push_back({"mb_enable", "false"});
    start_and_log_in();
    std::string const own = http_ask(d.http_port, http_get("/usr_mailbox.htm", cookie.at("user"))).body;
    EXPECT_TRUE(has(own,
        "id=\"mailbox_time\">A call you do not answer reaches your mailbox once it has rung for 35 "
        "seconds (set by your administrator; the pages do not change it).</p>"))
        << own;
    EXPECT_FALSE(has(own, "the time your settings give")) << own;
    std::string const fallback = http_session(d.http_port, "41", "pw-41", "user");
    ASSERT_EQ(fallback.size(), 20u);
    std::string const domain = http_ask(d.http_port, http_get("/usr_mailbox.htm", fallback)).body;
    EXPECT_TRUE(has(domain, "once it has rung for 20 seconds")) << domain;
    std::string const off_session = http_session(d.http_port, "46@other.test", "pw-46", "user");
    ASSERT_EQ(off_session.size(), 20u);
    std::string const off = http_ask(d.http_port, http_get("/usr_mailbox.htm", off_session)).body;
    EXPECT_TRUE(
        has(off, "id=\"mailbox_time\">Your mailbox is switched off: calls you do not answer do not reach it.</p>"))
        << off;
}
