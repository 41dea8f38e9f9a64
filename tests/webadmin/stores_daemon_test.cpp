// Address books, music on hold, certificates, the access list, templates,
// translations and the maintenance commands, against the running daemon over
// HTTP with sessions of every type. Effects are read from the rows and files
// on disk and from the pages.

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/phone_certificates.h"
#include "tests/runtime/child_process.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"

using namespace test_support;
using webadmin_test::page_of;
using webadmin_test::row_text;
using webadmin_test::wav;

namespace {

namespace fs = std::filesystem;

using test_text::has;

// Domain 1 (localhost) holds 41 (its administrator), 42 (a user) and 44;
// domain 2 (other.test) 43, its administrator.
std::vector<table_row> stores_fixture_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
    };
    int const domain_of[] = {0, 1, 1, 2, 1};
    for (int n = 1; n <= 4; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"password", "sip-" + name}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        rows.push_back({"extensions", n, ext});
    }
    return rows;
}

class Stores : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie; // by role

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = stores_fixture_rows();
    }
    void start_and_log_in()
    {
        ASSERT_TRUE(d.prepare());
        // The console's page, for the console user's posts.
        archive_support::put(d.dir() + "/html/usr_monitor.htm", "<html>usr_monitor{ssi form_token}</html>");
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
        // The administrator works on domain 1.
        ASSERT_EQ(send("admin", {{"gotodomain", "1"}}).status, "HTTP/1.1 200 Ok");
    }
    // Extension 42 gets the phone's MAC address ("00:15:65:..."), the daemon
    // starts, and in `certs` of its folder an authority of the name signs
    // a certificate for that address.
    void start_with_phone(std::string const& mac, std::string const& root_name, std::string& certs)
    {
        for (auto& r : o.rows)
            if (r.table == "extensions" && r.id == 2)
                r.columns.push_back({"mac", mac});
        ASSERT_NO_FATAL_FAILURE(start_and_log_in());
        certs = d.dir() + "/certs";
        std::string compact;
        for (char ch : mac)
            if (ch != ':')
                compact += ch;
        ASSERT_NO_FATAL_FAILURE(test_support::make_phone_certificates(certs, compact, root_name));
    }
    http_answer send(std::string const& role, form_fields_list const& f, std::string page = std::string())
    {
        return http_ask(d.http_port, http_post_form(page.empty() ? page_of(role) : page, cookie.at(role), f));
    }
    http_answer send_parts(std::string const& role, std::vector<form_part> const& parts, std::string page = std::string())
    {
        std::string const boundary = "xB0undaryx";
        return http_ask(d.http_port,
            http_post(page.empty() ? page_of(role) : page, cookie.at(role), "multipart/form-data; boundary=" + boundary,
                multipart_body(boundary, parts)));
    }
    http_answer get(std::string const& role, std::string const& path)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)));
    }
    // The row files of a table that hold the text, as ids.
    std::vector<int> rows_with(std::string const& table, std::string const& text) const
    {
        std::vector<int> found;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/" + table, ec)) {
            std::string const name = e.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".xml" && name[0] >= '0' && name[0] <= '9' &&
                has(row_text(archive_support::slurp(e.path().string())), text))
                found.push_back(std::stoi(name));
        }
        return found;
    }
    int one_row(std::string const& table, std::string const& text) const
    {
        std::vector<int> const r = rows_with(table, text);
        return r.size() == 1 ? r[0] : 0;
    }
    // The address-book entries a session's lists show, by last name: the
    // shared book and the personal one of the account it has open.
    std::map<std::string, int> listed(std::string const& role)
    {
        archive_support::put(d.dir() + "/html/t_ids.htm", "{ssi adrbook_list}{ssi padrbook_list}");
        std::string const page = get(role, "/t_ids.htm").body;
        std::map<std::string, int> out;
        for (size_t at = 0; (at = page.find("name=address_", at)) != std::string::npos;) {
            at += 13;
            int const id = std::stoi(page.substr(at));
            // display, first, last: the last name is the third cell after.
            size_t cell = at;
            for (int i = 0; i < 3; i++)
                cell = page.find("<td>", cell + 1);
            size_t const a = cell + 4, b = page.find("</td>", a);
            out[page.substr(a, b - a)] = id;
        }
        return out;
    }
    std::string row(std::string const& table, int id) const
    {
        return row_text(d.read_file(table + "/" + std::to_string(id) + ".xml"));
    }
};

} // namespace

// One table of posts by every session type; each row says what the post
// must have left on disk afterwards (or must not have).
TEST_F(Stores, AddressBookPostsBySessionType)
{
    start_and_log_in();
    struct post {
        char const* what;
        char const* role;
        form_fields_list form;
    };
    // First the entries every later post works on, each by its owner.
    std::vector<post> const setup = {
        {"shared entry of domain 1", "dom1",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Shared"}, {"last", "One"}, {"number", "5551001"},
                {"speed", "*5"}}},
        {"second shared entry", "dom1",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Shared"}, {"last", "Two"}, {"number", "5551002"}}},
        {"shared entry of domain 2", "dom2",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Other"}, {"last", "Dom"}, {"number", "5552001"}}},
        {"the user's own entry", "user",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Mine"}, {"last", "Own"}, {"number", "5553001"},
                {"speed", "*7"}}},
        {"the console user's entry in the same account's book", "console",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Console"}, {"last", "Entry"},
                {"number", "5553002"}}},
        {"the administrator opens account 4 and adds to its book", "admin", {{"id", "4"}}},
        {"", "admin",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Fours"}, {"last", "Book"}, {"number", "5554001"}}},
    };
    for (post const& p : setup)
        ASSERT_EQ(send(p.role, p.form).status, "HTTP/1.1 200 Ok") << p.what;
    std::map<std::string, int> const dom1_sees = listed("dom1"), user_sees = listed("user"), dom2_sees = listed("dom2"),
                                     admin_sees = listed("admin");
    int const one = dom1_sees.count("One") ? dom1_sees.at("One") : 0;
    int const two = dom1_sees.count("Two") ? dom1_sees.at("Two") : 0;
    int const other = dom2_sees.count("Dom") ? dom2_sees.at("Dom") : 0;
    int const mine = user_sees.count("Own") ? user_sees.at("Own") : 0;
    int const console = user_sees.count("Entry") ? user_sees.at("Entry") : 0;
    int const fours = admin_sees.count("Book") ? admin_sees.at("Book") : 0;
    ASSERT_NE(one * two * other * mine * console * fours, 0) << get("user", "/t_ids.htm").body;
    EXPECT_EQ(dom1_sees.count("Dom") + dom1_sees.count("Own") + dom1_sees.count("Book"), 0u) << "only its own book";
    EXPECT_EQ(user_sees.count("Book") + user_sees.count("Dom"), 0u) << "not account 4's, not domain 2's";

    auto const id = [](int n) { return std::to_string(n); };
    std::vector<post> const posts = {
        {"a user may not write the shared book", "user",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Intruder"}, {"number", "5559001"}}},
        {"a console user neither", "console",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Intruder2"}, {"number", "5559002"}}},
        {"a user may not change another owner's entry", "user",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"adrbook", id(fours)}, {"first", "Hijack"},
                {"number", "1"}}},
        {"a user may not change a shared entry through personal mode", "user",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"adrbook", id(one)}, {"first", "Hijack2"},
                {"number", "1"}}},
        {"another domain's administrator may not delete", "dom2", {{"adrbookdel", id(one)}}},
        {"a user may not delete a shared entry", "user", {{"adrbookdel", id(two)}}},
        {"a user may not delete account 4's entry", "user", {{"adrbookdel", id(fours)}}},
        {"a user deletes his own", "user", {{"adrbookdel", id(console)}}},
        {"a user may not black-list, not even his own", "user",
            {{"black_list", "x"}, {"address_" + id(mine), "on"}, {"address_" + id(one), "on"}}},
        {"the domain administrator white-lists across domains: refused, none listed", "dom1",
            {{"white_list", "x"}, {"address_" + id(one), "on"}, {"address_" + id(other), "on"}}},
        {"the domain administrator white-lists his own", "dom1", {{"white_list", "x"}, {"address_" + id(one), "on"}}},
        {"bulk delete by a user touches only his own", "user",
            {{"delete_address", "x"}, {"address_" + id(two), "on"}, {"address_" + id(fours), "on"}}},
        {"the domain administrator edits a shared entry and takes over its speed code", "dom1",
            {{"addadrbook", "Save"}, {"mode", "domain"}, {"adrbook", id(two)}, {"first", "Shared"}, {"last", "Two"},
                {"number", "5551002"}, {"speed", "*5"}, {"type", "black"}}},
        {"a CSV import into the shared book, twice", "dom1",
            {{"loadadrbook", "Import"}, {"mode", "domain"},
                {"csv", "Ann;Csv;5557001;*9;cm1\r\nnoname;;\r\n;;5557002\r\nBen;Csv;5557003;12;\r\n"}}},
        {"", "dom1",
            {{"loadadrbook", "Import"}, {"mode", "domain"}, {"csv", "Anna;Csv;5557001;*9;cm2\r\n"}}},
        {"a user's import with clear empties only his own book", "user",
            {{"loadadrbook", "Import"}, {"mode", "personal"}, {"clear", "true"}, {"csv", "Cleo;Fresh;5558001\r\n"}}},
        {"another domain's administrator cannot clear domain 1's book", "dom2",
            {{"loadadrbook", "Import"}, {"mode", "domain"}, {"clear", "true"}, {"csv", "Dora;Two;5552002\r\n"}}},
    };
    for (post const& p : posts)
        EXPECT_EQ(send(p.role, p.form).status, "HTTP/1.1 200 Ok") << p.what;

    // The lists show each session only its books: the shared one as its
    // administrators edit it, or as a user sees it.
    archive_support::put(d.dir() + "/html/t_adr.htm",
        "<table id=shared>{ssi adrbook_list t_edit.htm}{ssi dadrbook_list}</table><table id=own>{ssi padrbook_list}</table>");
    std::string const user_page = get("user", "/t_adr.htm").body;
    EXPECT_TRUE(has(user_page, "Cleo")) << user_page;
    EXPECT_TRUE(has(user_page, "Anna"));
    EXPECT_FALSE(has(user_page, "Other")) << "domain 2's book";
    EXPECT_FALSE(has(user_page, "Fours")) << "account 4's book";
    std::string const dom2_page = get("dom2", "/t_adr.htm").body;
    EXPECT_TRUE(has(dom2_page, "Dora")) << dom2_page;
    EXPECT_FALSE(has(dom2_page, "Other")) << "its own clear";
    EXPECT_FALSE(has(dom2_page, "Anna"));

    // Rows are written behind: the daemon stops in order, which writes them.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(has(row("adrbook", fours), "<user>4</user>")) << row("adrbook", fours);
    EXPECT_FALSE(fs::exists(d.dir() + "/adrbook/" + std::to_string(other) + ".xml")) << "cleared by its own domain";
    EXPECT_FALSE(has(row("adrbook", one), "<user>")) << row("adrbook", one);
    struct expect {
        char const* what;
        std::function<bool()> holds;
    };
    std::vector<expect> const expects = {
        {"no shared entry from a user", [&] { return rows_with("adrbook", "Intruder").empty(); }},
        {"no other owner's entry changed", [&] { return rows_with("adrbook", "Hijack").empty(); }},
        {"shared entry one kept", [&] { return fs::exists(d.dir() + "/adrbook/" + id(one) + ".xml"); }},
        {"shared entry two kept", [&] { return fs::exists(d.dir() + "/adrbook/" + id(two) + ".xml"); }},
        {"account 4's entry kept", [&] { return fs::exists(d.dir() + "/adrbook/" + id(fours) + ".xml"); }},
        {"the user's own entry deleted", [&] { return !fs::exists(d.dir() + "/adrbook/" + id(console) + ".xml"); }},
        {"no black list from a user", [&] { return !has(row("adrbook", mine), "black") && !has(row("adrbook", one), "black"); }},
        {"white list in the own domain", [&] { return has(row("adrbook", one), "<type>white</type>"); }},
        {"no white list in another domain", [&] { return !has(row("adrbook", other), "white"); }},
        {"the speed code moved to entry two", [&] {
             return has(row("adrbook", two), "<speed>*5</speed>") && !has(row("adrbook", one), "*5");
         }},
        {"the domain administrator sets the type", [&] { return has(row("adrbook", two), "<type>black</type>"); }},
        {"one row per number after two imports, with the second's names",
            [&] {
                std::vector<int> const r = rows_with("adrbook", "<display_number>5557001</display_number>");
                return r.size() == 1 && has(row("adrbook", r[0]), "<first>Anna</first>") &&
                    has(row("adrbook", r[0]), "<cmc>cm2</cmc>") && has(row("adrbook", r[0]), "<speed>*9</speed>");
            }},
        {"lines without a name or a number are skipped",
            [&] { return rows_with("adrbook", "5557002").empty() && rows_with("adrbook", "noname").empty(); }},
        {"a speed cell without a star is not taken",
            [&] {
                std::vector<int> const r = rows_with("adrbook", "5557003");
                return r.size() == 1 && !has(row("adrbook", r[0]), "<speed>");
            }},
        {"the user's clear removed his own entry", [&] { return !fs::exists(d.dir() + "/adrbook/" + id(mine) + ".xml"); }},
        {"and left the shared book", [&] { return rows_with("adrbook", "Ann").size() == 1; }},
        {"and account 4's book", [&] { return fs::exists(d.dir() + "/adrbook/" + id(fours) + ".xml"); }},
        {"the import went into the user's book", [&] {
             std::vector<int> const r = rows_with("adrbook", "Cleo");
             return r.size() == 1 && has(row("adrbook", r[0]), "<user>2</user>");
         }},
        {"domain 2's import went into domain 2 only", [&] {
             std::vector<int> const r = rows_with("adrbook", "5552002");
             return r.size() == 1 && has(row("adrbook", r[0]), "<domain>2</domain>") &&
                 fs::exists(d.dir() + "/adrbook/" + id(two) + ".xml");
         }},
    };
    for (expect const& e : expects)
        EXPECT_TRUE(e.holds()) << e.what;

}

TEST_F(Stores, AddressBookListOrderLimitAndEscapes)
{
    start_and_log_in();
    // Twelve entries: the list shows the ten with the smallest numbers.
    for (int n = 12; n >= 1; n--)
        ASSERT_EQ(send("dom1",
                      {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", n == 3 ? "<b>x</b>" : "F" + std::to_string(n)},
                          {"last", "L"}, {"number", "55500" + std::string(n < 10 ? "0" : "") + std::to_string(n)}})
                      .status,
            "HTTP/1.1 200 Ok");
    archive_support::put(d.dir() + "/html/t_list.htm", "{ssi adrbook_list}");
    std::string const page = get("dom1", "/t_list.htm").body;
    size_t last = 0;
    for (int n = 1; n <= 10; n++) {
        std::string const number = "55500" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        size_t const at = page.find(number);
        ASSERT_NE(at, std::string::npos) << number << "\n" << page;
        EXPECT_GT(at, last) << "in order";
        last = at;
    }
    EXPECT_FALSE(has(page, "5550011"));
    EXPECT_FALSE(has(page, "<b>x</b>")) << "escaped";
    // The search narrows it, letters without regard to case.
    ASSERT_EQ(send("dom1", {{"searchadrbook", "Go"}, {"search", "f1"}, {"maxlen", "50"}}).status, "HTTP/1.1 200 Ok");
    std::string const found = get("dom1", "/t_list.htm").body;
    EXPECT_TRUE(has(found, "F1<") && has(found, "F10") && has(found, "F12"));
    EXPECT_FALSE(has(found, "F2<"));
}

TEST_F(Stores, MusicOnHoldUploads)
{
    // The place of one upload is taken by a folder: its write must fail.
    ASSERT_TRUE(d.prepare());
    fs::create_directories(d.dir() + "/audio_moh/taken.wav");
    start_and_log_in();
    struct upload {
        char const* what;
        char const* role;
        std::string name, file, bytes;
        bool stored;      // the file is on disk afterwards
        bool row;         // a source row of that name exists
        char const* page; // what the page says
    };
    std::vector<upload> const uploads = {
        {"a mono 8 kHz WAV", "admin", "Jazz", "jazz.wav", wav(), true, true, "moh_saved"},
        {"a stereo WAV is refused", "admin", "Stereo", "stereo.wav", wav(2), false, true, "moh_failed"},
        {"16 kHz is refused", "admin", "Wide", "wide.wav", wav(1, 16000), false, true, "moh_failed"},
        {"text is refused", "admin", "Text", "text.wav", "<html>", false, true, "moh_failed"},
        {"a name with a directory part", "admin", "Escape", "../escape.wav", wav(), false, true, "moh_failed"},
        {"an absolute name", "admin", "Absolute", "/tmp/absolute.wav", wav(), false, true, "moh_failed"},
        {"a write that fails is not reported as created", "admin", "Taken", "taken.wav", wav(), false, true,
            "moh_failed"},
        {"a domain administrator may not", "dom1", "Dom", "dom.wav", wav(), false, false, nullptr},
        {"a user neither", "user", "Usr", "usr.wav", wav(), false, false, nullptr},
    };
    for (upload const& u : uploads) {
        http_answer const a = send_parts(u.role,
            {{"savemoh", "Save"}, {"name", u.name}, {"type", "file"}, {"file", u.file}, {"domain", ""},
                {"upload", u.bytes, "x.wav"}},
            "/reg_moh.htm");
        if (u.page) {
            EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << u.what;
            EXPECT_TRUE(has(a.body, std::string("id=\"") + u.page + "\"")) << u.what << "\n" << a.body;
        }
        std::string const path = d.dir() + "/audio_moh/" + u.file;
        EXPECT_EQ(fs::is_regular_file(path), u.stored) << u.what;
    }
    EXPECT_FALSE(fs::exists(d.dir() + "/escape.wav"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.wav"));
    EXPECT_EQ(archive_support::slurp(d.dir() + "/audio_moh/jazz.wav"), wav());
    // A source without upload names its file as given; empty name changes nothing.
    send("admin", {{"savemoh", "Save"}, {"name", "Plain"}, {"type", "file"}, {"file", "plain.wav"}}, "/reg_moh.htm");
    send("admin", {{"savemoh", "Save"}, {"name", ""}, {"type", "file"}, {"file", "none.wav"}}, "/reg_moh.htm");
    // Editing loads the form; deleting removes the row.
    std::string const list = get("admin", "/reg_moh.htm").body;
    size_t const link = list.find("\">Jazz</a>");
    ASSERT_NE(link, std::string::npos) << list;
    std::string const jazz = list.substr(list.rfind("editmoh=", link) + 8, link - list.rfind("editmoh=", link) - 8);
    std::string const edit = get("admin", "/reg_moh.htm?editmoh=" + jazz).body;
    EXPECT_TRUE(has(edit, "value=\"Jazz\"")) << edit;
    EXPECT_TRUE(has(edit, "value=\"jazz.wav\""));
    send("admin", {{"deletemoh", "Delete"}, {"moh", jazz}}, "/reg_moh.htm");
    EXPECT_FALSE(has(get("admin", "/reg_moh.htm").body, ">Jazz<"));

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    for (upload const& u : uploads)
        EXPECT_EQ(rows_with("mohs", "<name>" + u.name + "</name>").size(), u.name == "Jazz" || !u.row ? 0u : 1u)
            << u.what;
    EXPECT_FALSE(fs::exists(d.dir() + "/mohs/" + jazz + ".xml"));
    int const taken = one_row("mohs", "<name>Taken</name>");
    EXPECT_FALSE(has(row("mohs", taken), "<file>")) << "the failed file is not named: " << row("mohs", taken);
    EXPECT_TRUE(has(row("mohs", one_row("mohs", "Plain")), "<string>file:plain.wav</string>"));
    EXPECT_TRUE(rows_with("mohs", "none.wav").empty());
}

TEST_F(Stores, CertificatesAccessListAndTemplatesBySessionType)
{
    start_and_log_in();
    // A root made by openssl: an authority's certificate.
    std::string const work = d.dir() + "/ca";
    fs::create_directories(work);
    REQUIRE_TOOL("openssl");
    child_result const made = run_child(find_program("openssl"),
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=Test Root CA", "-addext", "basicConstraints=critical,CA:TRUE"},
        work, std::chrono::seconds(60));
    ASSERT_TRUE(made.exited && made.exit_code == 0) << made.err;
    std::string const root = archive_support::slurp(work + "/ca.pem");
    struct post {
        char const* what;
        char const* role;
        form_fields_list form;
    };
    std::vector<post> const posts = {
        {"a domain administrator installs no root", "dom1", {{"importcert", "x"}, {"type", "server"}, {"public", root}}},
        {"an unknown type is refused", "admin", {{"importcert", "x"}, {"type", "default"}, {"public", root}}},
        {"a text without certificate is refused", "admin", {{"importcert", "x"}, {"type", "server"}, {"public", "junk"}}},
        {"the administrator installs a root", "admin", {{"importcert", "x"}, {"type", "server"}, {"public", root}}},
        {"the same root again replaces it", "admin", {{"importcert", "x"}, {"type", "server"}, {"public", root}}},
        {"a domain administrator adds no network", "dom1",
            {{"addaccess", "x"}, {"ip", "10.9.0.0"}, {"netmask", "16"}, {"type", "true"}}},
        {"a network", "admin", {{"addaccess", "x"}, {"ip", "10.0.0.0"}, {"netmask", "8"}, {"type", "true"}}},
        {"the same again", "admin", {{"addaccess", "x"}, {"ip", "10.0.0.0"}, {"netmask", "8"}, {"type", "true"}}},
        {"a prefix too long", "admin", {{"addaccess", "x"}, {"ip", "10.1.0.0"}, {"netmask", "33"}, {"type", "true"}}},
        {"a prefix the filter ignores is stored", "admin",
            {{"addaccess", "x"}, {"ip", "10.2.0.0"}, {"netmask", "20"}, {"type", "false"}}},
        {"not an address", "admin", {{"addaccess", "x"}, {"ip", "nowhere"}, {"netmask", "8"}, {"type", "true"}}},
        {"IPv6", "admin", {{"addaccess", "x"}, {"ip", "2001:db8::"}, {"netmask", "64"}, {"type", "false"}}},
        {"a template by the administrator", "admin",
            {{"templates", "x"}, {"page", "t_new.htm"}, {"domain", ""}, {"user", ""}, {"content", "<p>edited</p>"}}},
        {"the same page again changes the one row", "admin",
            {{"templates", "x"}, {"page", "t_new.htm"}, {"domain", ""}, {"user", ""}, {"content", "<p>again</p>"}}},
        {"a template name leaving the store", "admin",
            {{"templates", "x"}, {"page", "../t_out.htm"}, {"content", "<p>out</p>"}}},
        {"an absolute template name", "admin", {{"templates", "x"}, {"page", "/t_abs.htm"}, {"content", "<p>abs</p>"}}},
        {"a domain administrator's template", "dom1",
            {{"templates", "x"}, {"page", "t_dom.htm"}, {"content", "<p>dom</p>"}}},
        {"and the keyword is used up: no later action runs", "dom1",
            {{"templates", "x"}, {"page", "t_dom2.htm"}, {"addadrbook", "x"}, {"mode", "domain"}, {"first", "Late"},
                {"number", "1234"}}},
        {"a translation by the administrator", "admin",
            {{"translation", "x"}, {"page", "reg_status.htm"}, {"lang", "en"}, {"content", "title: Zustand\tX\r\n"}}},
        {"a translation by a user", "user",
            {{"translation", "x"}, {"page", "reg_status.htm"}, {"lang", "en"}, {"content", "title: Hacked\r\n"}}},
    };
    for (post const& p : posts)
        EXPECT_EQ(send(p.role, p.form).status, "HTTP/1.1 200 Ok") << p.what;

    EXPECT_EQ(get("dom1", "/t_new.htm").body, "<p>again</p>");
    EXPECT_NE(get("dom1", "/t_out.htm").status, "HTTP/1.1 200 Ok");
    // The editor loads what was saved, the TAB kept inside one cell.
    std::string const loaded = get("admin", "/ajax.htm?action=load_translation&page=reg_status.htm&lang=en").body;
    EXPECT_TRUE(has(loaded, "title: Zustand\tX")) << loaded;
    EXPECT_TRUE(get("user", "/ajax.htm?action=load_translation&page=reg_status.htm&lang=en").body.empty());
    EXPECT_TRUE(has(get("admin", "/ajax.htm?action=load_template&page=t_new.htm").body, "&lt;p&gt;again"));
    EXPECT_TRUE(get("user", "/ajax.htm?action=load_template&page=t_new.htm").body.empty());
    // The pages the administrator reads it on; translated into the running
    // dictionary at once.
    EXPECT_TRUE(has(get("admin", "/reg_status.htm").body, "Zustand"));

    // The lists link the rows to delete: the certificate page shows the root
    // and the installation's own; the access list its networks.
    auto link_id = [](std::string const& page, std::string const& keyword, std::string const& near) {
        size_t const at = page.find(near);
        if (at == std::string::npos)
            return std::string();
        size_t const k = page.find(keyword + "=", at);
        if (k == std::string::npos)
            return std::string();
        size_t const from = k + keyword.size() + 1;
        return page.substr(from, page.find('"', from) - from);
    };
    std::string const certs = get("admin", "/reg_certificate.htm").body;
    std::string const root_id = link_id(certs, "deletecert", "Test Root CA");
    size_t const def = certs.find(">default<");
    ASSERT_NE(def, std::string::npos) << certs;
    std::string const own_id = link_id(certs.substr(certs.rfind("<tr", def)), "deletecert", "<td>");
    ASSERT_FALSE(root_id.empty() || own_id.empty()) << certs;
    send("admin", {{"deletecert", own_id}}, "/reg_certificate.htm");
    send("dom1", {{"deletecert", root_id}});
    EXPECT_TRUE(has(get("admin", "/reg_certificate.htm").body, "Test Root CA"));
    send("admin", {{"deletecert", root_id}}, "/reg_certificate.htm");
    EXPECT_FALSE(has(get("admin", "/reg_certificate.htm").body, "Test Root CA"));
    std::string const access = get("admin", "/reg_access.htm").body;
    std::string const net = link_id(access, "da", "10.0.0.0/8");
    ASSERT_FALSE(net.empty()) << access;
    send("dom1", {{"da", net}});
    EXPECT_TRUE(has(get("admin", "/reg_access.htm").body, "10.0.0.0/8"));
    send("admin", {{"da", net}}, "/reg_access.htm");
    EXPECT_FALSE(has(get("admin", "/reg_access.htm").body, "10.0.0.0/8"));

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_TRUE(rows_with("certificates", "<type>server</type>").empty());
    EXPECT_EQ(rows_with("certificates", "<type>default</type>").size(), 1u) << "the own row stays";
    EXPECT_TRUE(rows_with("accesslist", "<adr>10.0.0.0</adr>").empty());
    EXPECT_TRUE(rows_with("accesslist", "10.9.0.0").empty());
    EXPECT_TRUE(rows_with("accesslist", "10.1.0.0").empty());
    EXPECT_TRUE(has(row("accesslist", one_row("accesslist", "<mask>20</mask>")), "<type>false</type>"));
    EXPECT_EQ(rows_with("accesslist", "[2001:db8::]").size(), 1u);
    EXPECT_EQ(rows_with("webpages", "<name>t_new.htm</name>").size(), 1u);
    EXPECT_TRUE(rows_with("webpages", "t_out.htm").empty());
    EXPECT_TRUE(rows_with("webpages", "t_abs.htm").empty());
    EXPECT_TRUE(rows_with("webpages", "<name>t_dom").empty());
    EXPECT_TRUE(rows_with("adrbook", "Late").empty());
    std::vector<int> const dict = rows_with("webpages", "<name>dict.txt</name>");
    ASSERT_EQ(dict.size(), 1u);
    EXPECT_FALSE(has(row("webpages", dict[0]), "Hacked"));
}

TEST_F(Stores, MaintenanceCommandsBySessionType)
{
    // The shipped ring-tone description, posted back with a mark of its own.
    std::string const rings = archive_support::slurp(source_dir() + "/builtin/ringtones.xml") + "<!-- edited -->";
    ASSERT_GT(rings.size(), 30u);
    // Two scheduled conferences: one of the user's account, one of 44's.
    o.rows.push_back({"schedules", 1, {{"moderator", "2"}, {"name", "own"}}});
    o.rows.push_back({"schedules", 2, {{"moderator", "4"}, {"name", "other"}}});
    start_and_log_in();
    struct post {
        char const* what;
        char const* role;
        form_fields_list form;
    };
    std::vector<post> const posts = {
        {"a domain administrator reboots nothing", "dom1", {{"restart", "x"}}},
        {"a user neither", "user", {{"pbxrestart", "x"}}},
        {"an image button counts", "admin", {{"restart.x", "4"}, {"restart.y", "7"}}},
        {"", "admin", {{"shutdown", "x"}}},
        {"", "admin", {{"pbxstop", "x"}}},
        {"", "admin", {{"pbxrestart", "x"}}},
        {"", "admin", {{"upgradepbx", "x"}}},
        {"", "admin", {{"restartsysservice", "x"}}},
        {"restore without a default configuration is passed over", "admin", {{"restore", "x"}}},
        {"getconfig over plain HTTP is refused", "admin", {{"getconfig", "x"}, {"pnp_uri", "http://127.0.0.1:1/c.xml"}}},
        {"a domain administrator's getconfig", "dom1", {{"getconfig", "x"}, {"pnp_uri", ""}}},
        {"a domain administrator's upload", "dom1", {{"upload", "x"}, {"name", "dom_up.txt"}, {"file", "dom"}}},
        {"upload above the directory", "admin", {{"upload", "x"}, {"name", "../up_escape.txt"}, {"file", "x"}}},
        {"upload to an absolute name", "admin", {{"upload", "x"}, {"name", "/tmp/up_abs.txt"}, {"file", "x"}}},
        {"upload below the directory", "admin", {{"upload", "x"}, {"name", "audio_en/up.txt"}, {"file", "uploaded"}}},
        {"a domain administrator's restore from an archive", "dom1", {{"savetar", "x"}, {"tar", "not a tar"}}},
        {"quick statistics", "admin", {{"quickdump", "x"}}},
        {"a user deletes no conference of another moderator", "user", {{"delete_conf", "2"}}},
        {"a user deletes his own conference", "user", {{"delete_conf", "1"}}},
        {"the administrator replaces the ring tones", "admin", {{"loadcore", "x"}, {"ringtones", rings}}},
        {"a domain administrator replaces no ring tones", "dom1", {{"loadcore", "x"}, {"ringtones", rings + "<!-- dom -->"}}},
    };
    for (post const& p : posts)
        EXPECT_EQ(send(p.role, p.form).status, "HTTP/1.1 200 Ok") << p.what;
    std::string const host = d.read_file("host_commands.txt");
    EXPECT_EQ(host,
        "reboot the machine\npower off the machine\nstop the PBX service\nrestart the PBX service\nupgrade the PBX\n"
        "restart the system services\n");
    EXPECT_FALSE(fs::exists(d.dir() + "/dom_up.txt"));
    EXPECT_FALSE(fs::exists(fs::path(d.dir()).parent_path() / "up_escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/up_abs.txt"));
    EXPECT_EQ(d.read_file("audio_en/up.txt"), "uploaded");
    EXPECT_EQ(d.read_file("html/ringtones.xml"), rings);
    EXPECT_TRUE(fs::exists(d.dir() + "/dump/quickinfo_1.txt") || fs::exists(d.dir() + "/dump/quickinfo_0.txt"));
    // The daemon still serves its domains: nothing was restored.
    EXPECT_TRUE(fs::exists(d.dir() + "/domains/2.xml"));
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    EXPECT_FALSE(fs::exists(d.dir() + "/schedules/1.xml"));
    EXPECT_TRUE(fs::exists(d.dir() + "/schedules/2.xml"));
    // No log line names a session id.
    for (auto const& [role, id] : cookie)
        EXPECT_FALSE(has(d.output(), id)) << role;
}

// Where the content of the DER element at `at` starts and where the
// element ends.
std::pair<size_t, size_t> der_span(std::string const& der, size_t at)
{
    size_t length = static_cast<unsigned char>(der.at(at + 1)), header = 2;
    if (length & 0x80) {
        size_t const n = length & 0x7f;
        length = 0;
        for (size_t i = 0; i < n; i++)
            length = length << 8 | static_cast<unsigned char>(der.at(at + 2 + i));
        header += n;
    }
    return {at + header, at + header + length};
}

// The elements of a DER SEQUENCE, each whole (tag, length and content).
std::vector<std::string> der_items(std::string const& der)
{
    std::vector<std::string> items;
    auto const [first, end] = der_span(der, 0);
    for (size_t at = first; at < end;) {
        size_t const next = der_span(der, at).second;
        items.push_back(der.substr(at, next - at));
        at = next;
    }
    return items;
}

std::string der_element(unsigned char tag, std::string const& content)
{
    std::string length;
    for (size_t n = content.size(); n > 0; n >>= 8)
        length.insert(length.begin(), static_cast<char>(n & 0xff));
    if (content.size() >= 0x80)
        length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    else
        length = std::string(1, static_cast<char>(content.size()));
    return std::string(1, static_cast<char>(tag)) + length + content;
}

// A phone's TLS client certificate counts once the administrator uploads the
// root that signed it through the certificate page: before, the phone is
// asked for credentials; after, it is logged in by its certificate.
TEST_F(Stores, UploadedRootMakesAClientCertificateTrusted)
{
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("curl");
    std::string certs;
    ASSERT_NO_FATAL_FAILURE(start_with_phone("00:15:65:aa:bb:cd", "Uploaded Root", certs));
    auto phone_asks = [&] { return phone_https_status(d.https_port, certs); };
    EXPECT_EQ(phone_asks(), "401");
    // A domain administrator cannot install it; the administrator can.
    std::string const root = archive_support::slurp(certs + "/root.pem");
    send("dom1", {{"importcert", "Install"}, {"type", "client"}, {"public", root}}, "/dom_index.htm");
    EXPECT_EQ(phone_asks(), "401");
    http_answer const a =
        send("admin", {{"importcert", "Install"}, {"type", "client"}, {"public", root}}, "/reg_certificate.htm");
    EXPECT_TRUE(has(a.body, "Uploaded Root")) << a.body;
    EXPECT_EQ(phone_asks(), "200");
    // Deleting it takes the trust away again.
    int const row = one_row("certificates", "Uploaded Root");
    send("admin", {{"deletecert", std::to_string(row)}}, "/reg_certificate.htm");
    EXPECT_EQ(phone_asks(), "401");
}

// A root the management API writes into the certificates table is trusted at
// once, and no longer once the API deletes its row: the store follows the
// table, not only the certificate page.
TEST_F(Stores, ARootSetThroughTheManagementApiIsTrustedAtOnce)
{
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("curl");
    std::string certs;
    ASSERT_NO_FATAL_FAILURE(start_with_phone("00:15:65:aa:bb:cf", "Api Root", certs));
    auto phone_asks = [&] { return phone_https_status(d.https_port, certs); };
    auto soap = [&](std::string const& body) {
        std::string const envelope = "<?xml version=\"1.0\"?><soap:Envelope "
                                     "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
            body + "</soap:Body></soap:Envelope>";
        http_answer const a = http_ask(d.http_port,
            "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
        EXPECT_TRUE(has(a.status, " 200 ")) << a.status << a.body;
        size_t const at = a.body.find("<Index>");
        return at == std::string::npos ? std::string() : a.body.substr(at + 7, a.body.find("</Index>") - at - 7);
    };
    EXPECT_EQ(phone_asks(), "401");
    std::string const row = soap("<DBSet><Table>certificates</Table><Column><Name>subject</Name><Value>Api Root"
                                 "</Value></Column><Column><Name>type</Name><Value>client</Value></Column><Column>"
                                 "<Name>public</Name><Value>" +
        archive_support::slurp(certs + "/root.pem") + "</Value></Column></DBSet>");
    ASSERT_FALSE(row.empty());
    ASSERT_NE(row, "0");
    EXPECT_EQ(phone_asks(), "200");
    soap("<DBSet><Table>certificates</Table><Index>" + row + "</Index></DBSet>");
    EXPECT_EQ(phone_asks(), "401");
}

// A root that the default configuration's document sets in the
// certificates table is trusted as soon as the document is applied.
TEST_F(Stores, ARootTheDefaultDocumentSetsIsTrustedAtOnce)
{
    REQUIRE_TOOL("openssl");
    REQUIRE_TOOL("curl");
    o.args = {"--default", "shipped.xml"};
    std::string certs;
    ASSERT_NO_FATAL_FAILURE(start_with_phone("00:15:65:aa:bb:d0", "Document Root", certs));
    EXPECT_EQ(phone_https_status(d.https_port, certs), "401");
    archive_support::put(d.dir() + "/shipped.xml",
        "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config><SetEntry table=\"certificates\" row=\"9\">"
        "<Column name=\"subject\">Document Root</Column><Column name=\"type\">client</Column>"
        "<Column name=\"public\">" + archive_support::slurp(certs + "/root.pem") + "</Column></SetEntry></Config>");
    http_answer const a = send("admin", {{"restore", "Restore"}}, "/reg_system.htm");
    EXPECT_TRUE(has(a.body, "The default configuration was restored")) << a.body;
    EXPECT_EQ(phone_https_status(d.https_port, certs), "200");
}

// A phone that resumes its TLS session is not logged in by a certificate
// whose authority the administrator removed since: the sessions that carry
// a client's certificate end with the change, and the phone, asked again,
// has nobody to vouch for it. openssl s_client saves and offers the session.
TEST_F(Stores, RemovedRootEndsTheResumedSessionsOfItsPhones)
{
    REQUIRE_TOOL("openssl");
    std::string certs;
    ASSERT_NO_FATAL_FAILURE(start_with_phone("00:15:65:aa:bb:ce", "Removed Root", certs));
    send("admin", {{"importcert", "Install"}, {"type", "client"}, {"public", archive_support::slurp(certs + "/root.pem")}},
        "/reg_certificate.htm");
    // The table writer puts the row on disk behind the answer.
    int row = 0;
    ASSERT_TRUE(eventually([&] { return (row = one_row("certificates", "Removed Root")) != 0; })) << d.output();
    // From an address of its own, as a phone on the network comes.
    auto phone_asks = [&](std::string const& session) {
        std::string const cmd =
            "printf 'GET /usr_index.htm?auth=basic HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | " +
            find_program("openssl") + " s_client -connect 127.0.0.1:" + std::to_string(d.https_port) +
            " -bind 127.0.0.2:0 -tls1_2 -ign_eof -cert phone.pem -key phone.key " + session + " 2>&1";
        child_result const c = run_child("/bin/sh", {"-c", cmd}, certs, std::chrono::seconds(30));
        EXPECT_TRUE(c.exited) << c.out;
        return c.out;
    };
    struct step {
        char const* what;
        char const* session;
        bool remove_first;
        char const* handshake;
        char const* answer;
    } const steps[] = {
        {"a full handshake logs the phone in", "-sess_out phone.sess", false, "New, TLSv1.2", "HTTP/1.1 200"},
        {"and so does its resumption", "-sess_in phone.sess", false, "Reused, TLSv1.2", "HTTP/1.1 200"},
        {"the authority removed, the session is not resumed", "-sess_in phone.sess", true, "New, TLSv1.2",
            "HTTP/1.1 401"},
        {"nor later", "-sess_in phone.sess", false, "New, TLSv1.2", "HTTP/1.1 401"},
    };
    for (step const& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.remove_first) {
            send("admin", {{"deletecert", std::to_string(row)}}, "/reg_certificate.htm");
            ASSERT_FALSE(has(get("admin", "/reg_certificate.htm").body, "Removed Root"));
        }
        std::string const out = phone_asks(s.session);
        EXPECT_TRUE(has(out, s.handshake)) << out;
        EXPECT_TRUE(has(out, s.answer)) << out;
    }
}

// A certificate of the system's own for a domain installs with its key in
// openssl's default form (PKCS#8) as well as in PKCS#1, and is then served
// under that name; one without its key, with another's, an encrypted one or
// an EC key is refused, and the page says which.
TEST_F(Stores, DomainCertificateWithPkcs8KeyInstalls)
{
    REQUIRE_TOOL("openssl");
    start_and_log_in();
    std::string const work = d.dir() + "/own";
    fs::create_directories(work);
    std::string const openssl = find_program("openssl");
    for (std::vector<std::string> const& args : std::vector<std::vector<std::string>> {
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "p8.key", "-out", "p8.pem", "-days", "30",
                 "-subj", "/CN=p8.example.com"},
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "p1.key", "-out", "p1.pem", "-days", "30",
                 "-subj", "/CN=p1.example.com"},
             {"rsa", "-in", "p1.key", "-traditional", "-out", "p1.rsa"},
             {"rsa", "-in", "p1.key", "-traditional", "-outform", "DER", "-out", "p1.der"},
             {"pkcs8", "-topk8", "-in", "p1.key", "-v2", "aes-128-cbc", "-passout", "pass:secret", "-out", "p1.enc"},
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ec.key",
                 "-out", "ec.pem", "-days", "30", "-subj", "/CN=ec.example.com"},
             {"ec", "-in", "ec.key", "-out", "ec.sec1"}}) {
        child_result const c = run_child(openssl, args, work, std::chrono::seconds(60));
        ASSERT_TRUE(c.exited && c.exit_code == 0) << args[0] << "\n" << c.err;
    }
    auto file = [&](char const* name) { return archive_support::slurp(work + "/" + name); };
    // p1's key with one of its numbers changed and all else kept: the
    // modulus is still the certificate's. RSAPrivateKey: version, n, e, d, p,
    // q, d mod (p-1), d mod (q-1), q^-1 mod p.
    std::vector<std::string> const parts = der_items(file("p1.der"));
    ASSERT_EQ(parts.size(), 9u);
    auto integer = [](std::string const& content) { return der_element(0x02, content); };
    std::string const d_content = parts[3].substr(der_span(parts[3], 0).first);
    ASSERT_GT(d_content.size(), 200u);
    struct changed_key {
        char const* name;
        int part;
        std::string element;
    } const changed[] = {
        {"altered_d", 3, [&] {
             std::string d = d_content;
             d[128] = static_cast<char>(d[128] ^ 0x5a);
             return integer(d);
         }()},
        {"cut_d", 3, integer(d_content.substr(0, d_content.size() - 1))},
        {"other_e", 2, integer(std::string("\x03", 1))},
    };
    for (changed_key const& k : changed) {
        std::string body;
        for (size_t i = 0; i < parts.size(); i++)
            body += int(i) == k.part ? k.element : parts[i];
        archive_support::put(work + "/" + k.name + ".der", der_element(0x30, body));
        child_result const c = run_child(openssl,
            {"base64", "-in", std::string(k.name) + ".der", "-out", std::string(k.name) + ".b64"}, work,
            std::chrono::seconds(60));
        ASSERT_TRUE(c.exited && c.exit_code == 0) << c.err;
        archive_support::put(work + "/" + k.name + ".rsa",
            "-----BEGIN RSA PRIVATE KEY-----\n" + file((std::string(k.name) + ".b64").c_str()) +
                "-----END RSA PRIVATE KEY-----\n");
    }
    ASSERT_NE(file("p8.key").find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(file("ec.sec1").find("BEGIN EC PRIVATE KEY"), std::string::npos);
    // Each refusal names its reason.
    char const* const no_key = "Refused, nothing was changed: a certificate of this exchange needs its private key.";
    char const* const not_its = "Refused, nothing was changed: the key does not belong to the certificate.";
    char const* const ec = "Refused, nothing was changed: an EC key is not taken; give the RSA key of the certificate.";
    char const* const unread =
        "Refused, nothing was changed: the key could not be read; give an unencrypted RSA key in PEM.";
    struct row {
        char const* what;
        char const* certificate;
        char const* key;
        char const* says;
        char const* subject;
        size_t rows; // of the subject, after the post
    } const rows[] = {
        {"no key", "p8.pem", nullptr, no_key, "p8.example.com", 0},
        {"another certificate's key", "p8.pem", "p1.rsa", not_its, "p8.example.com", 0},
        {"an EC key for an RSA certificate", "p8.pem", "ec.key", ec, "p8.example.com", 0},
        {"an EC certificate with its PKCS#8 key", "ec.pem", "ec.key", ec, "ec.example.com", 0},
        {"an EC certificate with its key in its own form", "ec.pem", "ec.sec1", ec, "ec.example.com", 0},
        {"its own key, encrypted", "p1.pem", "p1.enc", unread, "p1.example.com", 0},
        {"a PKCS#8 key", "p8.pem", "p8.key", "Saved.", "p8.example.com", 1},
        {"its own key with the private exponent altered", "p1.pem", "altered_d.rsa", not_its, "p1.example.com", 0},
        {"its own key with the private exponent cut", "p1.pem", "cut_d.rsa", not_its, "p1.example.com", 0},
        {"its own key with another public exponent", "p1.pem", "other_e.rsa", not_its, "p1.example.com", 0},
        {"a PKCS#1 key", "p1.pem", "p1.rsa", "Saved.", "p1.example.com", 1},
    };
    for (auto const& r : rows) {
        form_fields_list f = {{"importcert", "Install"}, {"type", "domain"}, {"public", file(r.certificate)}};
        if (r.key)
            f.push_back({"private", file(r.key)});
        http_answer const a = send("admin", f, "/reg_certificate.htm");
        EXPECT_TRUE(has(a.body, std::string("id=\"form_message\">") + r.says + "</p>")) << r.what << "\n" << a.body;
        // The page lists what is installed.
        EXPECT_EQ(has(a.body, r.subject), r.rows > 0) << r.what;
    }
    // The HTTPS port presents it for its name.
    child_result const c = run_child("/bin/sh",
        {"-c", "echo | " + openssl + " s_client -connect 127.0.0.1:" + std::to_string(d.https_port) +
                " -servername p8.example.com -tls1_2 2>&1"},
        work, std::chrono::seconds(30));
    EXPECT_NE(c.out.find("subject=CN = p8.example.com"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Verify return code: 18"), std::string::npos) << c.out;
    // Kept with the key as it was given.
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    int const row = one_row("certificates", "<subject>p8.example.com</subject>");
    ASSERT_NE(row, 0);
    EXPECT_TRUE(has(row_text(archive_support::slurp(d.dir() + "/certificates/" + std::to_string(row) + ".xml")),
        "BEGIN PRIVATE KEY"));
    EXPECT_EQ(rows_with("certificates", "<subject>p1.example.com</subject>").size(), 1u);
}

// The backup the maintenance page offers restores on a fresh installation
// through the same page: the address book and the music of the first are
// there afterwards, and the fresh installation keeps its own
// administrator's login (the first's password does not log in there).
TEST_F(Stores, BackupDownloadedThroughThePagesRestoresOnAFreshInstallation)
{
    start_and_log_in();
    ASSERT_EQ(send("dom1",
                  {{"addadrbook", "Save"}, {"mode", "domain"}, {"first", "Backed"}, {"last", "Up"}, {"number", "5556001"}})
                  .status,
        "HTTP/1.1 200 Ok");
    send_parts("admin",
        {{"savemoh", "Save"}, {"name", "Kept"}, {"type", "file"}, {"file", "kept.wav"}, {"upload", wav(), "kept.wav"}},
        "/reg_moh.htm");
    // The page links the archive; only the administrator gets it.
    ASSERT_TRUE(has(get("admin", "/reg_system.htm").body, "href=\"pbx.tar\""));
    EXPECT_NE(get("dom1", "/pbx.tar").status, "HTTP/1.1 200 Ok");
    http_answer const backup = get("admin", "/pbx.tar");
    ASSERT_EQ(backup.status, "HTTP/1.1 200 Ok");
    ASSERT_GT(backup.body.size(), 1024u);
    std::string const first_password = initial_admin_password(d);
    ASSERT_TRUE(d.stop_in_order()) << d.output();

    // A fresh installation on ports of its own, kept by the command line
    // over the restored settings.
    daemon_process fresh;
    ASSERT_TRUE(fresh.prepare());
    daemon_process::options f;
    f.args = {"--http-port", std::to_string(fresh.http_port), "--https-port", std::to_string(fresh.https_port)};
    ASSERT_TRUE(fresh.start(f)) << fresh.error;
    std::string const admin = http_session(fresh.http_port, "admin", initial_admin_password(fresh), "system");
    ASSERT_EQ(admin.size(), 20u);
    // A damaged archive is refused whole and changes nothing.
    std::string const boundary = "tarB0undary";
    auto restore = [&](std::string const& archive) {
        http_ask(fresh.http_port,
            http_post("/reg_system.htm", admin, "multipart/form-data; boundary=" + boundary,
                multipart_body(boundary, {{"tar", archive, "pbx.tar"}, {"savetar", "Restore"}})),
            std::chrono::milliseconds(30000));
    };
    restore(backup.body.substr(0, backup.body.size() / 2));
    EXPECT_EQ(http_session(fresh.http_port, "admin", first_password, "system"), "-") << "nothing was restored";
    restore(backup.body);
    ASSERT_TRUE(fresh.wait_for_output(": Restart\n", std::chrono::seconds(60))) << fresh.output();
    // The fresh installation's administrator logs in, and sees the first's
    // book; the first's password opens nothing here.
    EXPECT_EQ(http_session(fresh.http_port, "admin", first_password, "system"), "-");
    std::string const again = http_session(fresh.http_port, "admin", initial_admin_password(fresh), "system");
    ASSERT_EQ(again.size(), 20u) << fresh.output();
    ASSERT_EQ(http_ask(fresh.http_port, http_post_form("/reg_index.htm", again, {{"gotodomain", "1"}})).status,
        "HTTP/1.1 200 Ok");
    archive_support::put(fresh.dir() + "/html/t_book.htm", "{ssi adrbook_list}");
    // The book is among the tables read in the background after a start.
    bool book = false;
    for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !book && std::chrono::steady_clock::now() < until;) {
        book = has(http_ask(fresh.http_port, http_get("/t_book.htm", again)).body, "5556001");
        if (!book)
            fresh.wait_for_output("Table adrbook: Finished reading", std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(book);
    EXPECT_TRUE(has(http_ask(fresh.http_port, http_get("/reg_moh.htm", again)).body, ">Kept<"));
}

// The administrator in headless Chromium: downloads the backup from the
// maintenance page, uploads music on hold and adds an address-book entry
// through the pages, with no console error and every resource loaded.
TEST_F(Stores, BrowserWalkThroughTheMaintenancePages)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    start_and_log_in();
    std::string const music = d.root() + "/browser.wav";
    archive_support::put(music, wav(1, 8000, 4000));
    // Screenshots to look at go where TOLMUND_BROWSER_SHOTS says.
    char const* const wanted = getenv("TOLMUND_BROWSER_SHOTS");
    std::string const shots = wanted ? std::string(wanted) : d.root() + "/shots";
    fs::create_directories(shots);
    child_result const walked = run_child("/usr/bin/python3",
        {source_dir() + "/tests/webadmin/browser_stores.py", "http://127.0.0.1:" + std::to_string(d.http_port),
            initial_admin_password(d), "1", music, shots},
        d.dir(), std::chrono::seconds(160), true);
    ASSERT_TRUE(walked.error.empty()) << walked.error;
    EXPECT_EQ(walked.exit_code, 0) << walked.out << walked.err;
    EXPECT_TRUE(has(walked.out, "backup: ")) << walked.out;
    EXPECT_EQ(archive_support::slurp(d.dir() + "/audio_moh/browser.wav"), wav(1, 8000, 4000));
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::vector<int> const entry = rows_with("adrbook", "<display_number>5550199</display_number>");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_TRUE(has(row("adrbook", entry[0]), "<domain>1</domain>"));
    EXPECT_TRUE(has(row("adrbook", entry[0]), "<speed>*19</speed>"));
    EXPECT_EQ(rows_with("mohs", "<file>browser.wav</file>").size(), 1u);
}
