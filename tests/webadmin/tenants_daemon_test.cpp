// Two tenants on one exchange, each with its administrator and its users,
// against the running daemon over HTTP: one table of what each role asks of
// the other tenant's things (and of its own). A row is refused, with its
// target on disk as it was (or the answer without the other tenant's data),
// or done, with its effect on disk or in the answer. Rows on disk are read
// after an orderly stop, which writes every row still waiting.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "tests/webadmin/rows.h"

using namespace test_support;
using webadmin_test::row_text;
using webadmin_test::wav;

namespace {

namespace fs = std::filesystem;

std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "PICTURE-BYTES";

// Domain 1 (localhost): 1 an auto attendant (50), 2 its administrator (41),
// 3 a user (42), 6 a hunt group (60) whose hunts row has the id of account
// 5's extensions row, 7 and 8 attendants (57, 58).
// Domain 2 (other.test): 4 its administrator (43), 5 a user (45), 11 an
// extension (51) with a recorded name and a voicemail, 12 an attendant (52).
// 7's second greeting cell names 51's voicemail, as an older form let it.
std::vector<table_row> tenants_fixture_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}, {"prov_pass", "PROV-SECRET-1"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
    };
    struct account {
        int id, domain;
        char const* name;
        char const* type;
        int row;
    };
    account const accounts[] = {{1, 1, "50", "attendants", 1}, {2, 1, "41", "extensions", 2},
        {3, 1, "42", "extensions", 3}, {4, 2, "43", "extensions", 4}, {5, 2, "45", "extensions", 5},
        {6, 1, "60", "hunts", 5}, {7, 1, "57", "attendants", 3}, {8, 1, "58", "attendants", 4},
        {11, 2, "51", "extensions", 11}, {12, 2, "52", "attendants", 2}};
    for (account const& a : accounts) {
        std::string const id = std::to_string(a.id), domain = std::to_string(a.domain);
        rows.push_back(
            {"users", a.id, {{"alias", id}, {"domain", domain}, {"type", a.type}, {"id", std::to_string(a.row)}}});
        rows.push_back({"user_alias", a.id, {{"user", id}, {"domain", domain}, {"name", a.name}, {"display", a.name}}});
    }
    auto extension = [&rows](int row, std::string const& name, std::vector<std::pair<std::string, std::string>> more) {
        more.push_back({"web_pass", "pw-" + name});
        more.push_back({"password", "sip-" + name});
        rows.push_back({"extensions", row, more});
    };
    extension(2, "41", {{"admin", "true"}, {"mac", "0A1B2C000041"}});
    extension(3, "42", {{"first_name", "Own-Three"}, {"mac", "0A1B2C000042"}});
    extension(4, "43", {{"admin", "true"}});
    extension(5, "45", {{"first_name", "Secret-Five"}});
    extension(11, "51", {{"name_use", "true"}});
    rows.push_back({"hunts", 5, {{"display", "Hunt"}}});
    rows.push_back({"attendants", 1, {{"wavfile", "recordings/att1.wav"}}});
    rows.push_back({"attendants", 2, {{"wavfile", "recordings/att12.wav"}}});
    rows.push_back({"attendants", 3, {{"wavfile", "recordings/att7.wav"}, {"wf2", "recordings/msg1.wav"}}});
    rows.push_back({"attendants", 4, {{"wf1", "recordings/att1_8.wav"}}});
    rows.push_back({"messages", 1, {{"user", "11"}, {"filename", "recordings/msg1.wav"}, {"new", "true"}}});
    rows.push_back({"adrbook", 1, {{"domain", "1"}, {"first", "Shared"}, {"number", "+4930111"}, {"speed", "*7"}}});
    rows.push_back({"adrbook", 2, {{"domain", "1"}, {"user", "3"}, {"first", "Mine"}, {"number", "+4930222"}}});
    rows.push_back({"trunks", 1, {{"domain", "1"}, {"name", "Carrier-One"}, {"reg_pass", "TRUNK-PASS"}}});
    rows.push_back({"trunks", 2, {{"domain", "2"}, {"name", "Carrier-Two"}}});
    rows.push_back({"dial_plan", 1, {{"domain", "2"}, {"name", "plan-two"}}});
    rows.push_back({"dial_plan", 2, {{"domain", "1"}, {"name", "plan-one"}}});
    rows.push_back({"dial_plan_entry", 1,
        {{"id", "2"}, {"preference", "1"}, {"trunk", "1"}, {"pattern", "0049*"}, {"replacement", "+49*"}}});
    // A key list of each tenant, and 127.0.0.2 a phones' network.
    rows.push_back({"button_lists", 1, {{"domain", "1"}, {"name", "Keys-One"}}});
    rows.push_back({"button_lists", 2, {{"domain", "2"}, {"name", "Keys-Two"}}});
    rows.push_back({"accesslist", 1, {{"adr", "127.0.0.2"}, {"mask", "32"}, {"type", "true"}}});
    return rows;
}

// The pages the table asks for; the actions answer with any page.
std::map<std::string, std::string> const tenants_test_pages = {
    {"reg_index.htm", "<html>reg_index{ssi form_token}</html>"},
    {"dom_index.htm", "<html>dom_index{ssi form_token}</html>"},
    {"usr_index.htm", "<html>usr_index{ssi form_token}</html>"},
    {"usr_monitor.htm", "<html>usr_monitor{ssi form_token}</html>"},
    {"dom_txt.htm", "<pre>{ssi dial_plan_txt}</pre><script>var trunk = '{ssi trunk_txt}';</script>"},
};

// What a row leaves behind: its target (a file or folder below the daemon's
// directory, or "answer") as it was, holding or lacking a text, or gone.
enum class effect { unchanged, holds, lacks, gone };

struct tenant_case {
    char const* action;
    char const* role;
    char const* target;
    effect expected;
    std::string text;
    // The request; none: the row reads what the row before asked.
    std::function<http_answer()> ask;
};

class Tenants : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie; // by role

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["usr_change_sippass"] = "false";
        o.settings["usr_change_cfnat"] = "false";
        o.settings["web_long_poll_timeout"] = "300";
        o.settings["web_failure_pause"] = "100";
        o.settings["tftp_write"] = "true";
        o.rows = tenants_fixture_rows();
    }

    void start_and_log_in()
    {
        ASSERT_TRUE(d.prepare()) << d.error;
        for (auto const& [page, text] : tenants_test_pages)
            archive_support::put(d.dir() + "/html/" + page, text);
        fs::create_directories(d.dir() + "/recordings");
        fs::create_directories(d.dir() + "/tftp");
        for (auto const& [file, text] : std::map<std::string, std::string> {{"recordings/att1.wav", "OLD-1"},
                 {"recordings/att7.wav", "OWN-7"}, {"recordings/name11.wav", "VOICE-11"},
                 {"recordings/msg1.wav", "MESSAGE-11"}, {"recordings/att12.wav", "GREETING-12"},
                 {"tftp/phone.cfg", "sip_password=TFTP-SECRET\n"}, {"outside.txt", "OUTSIDE-SECRET\n"},
                 {"tftp/desk-0a1b2c000042.cfg", "RAW-42-SECRET\n"}, {"tftp/desk-0a1b2c000041.cfg", "RAW-41\n"},
                 {"tftp/desk-0a-1b-2c-00-00-42.cfg", "DASHED-42-SECRET\n"},
                 {"tftp/desk-0A1B.2C00.0042.cfg", "DOTTED-42-SECRET\n"}})
            archive_support::put(d.dir() + "/" + file, text);
        fs::create_symlink("../outside.txt", d.dir() + "/tftp/out.cfg");
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in(d,
            {{"admin", "admin", initial_admin_password(d), "system"}, {"dom1", "41", "pw-41", "domain"},
                {"dom2", "43@other.test", "pw-43", "domain"}, {"user1", "42", "pw-42", "user"},
                {"user2", "45@other.test", "pw-45", "user"}, {"console1", "42", "pw-42", "console"}});
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
        // The address book is read in the background after the start: the
        // shared entry shows in a search once it is there.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!test_text::has(get("dom1", "/ajax.htm?action=search_suggest&adrbook=Sha").body, "Shared")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the address book was not read";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Every form goes through here (and post_files): one place for what a
    // state-changing request carries besides its fields.
    http_answer post(std::string const& role, std::string const& path, form_fields_list const& fields)
    {
        return http_ask(d.http_port, http_post_form(path, cookie.at(role), fields));
    }
    http_answer post_files(std::string const& role, std::string const& path, std::vector<form_part> const& parts)
    {
        std::string const boundary = "t3n4nt5b0undary";
        return http_ask(d.http_port,
            http_post(path, cookie.at(role), "multipart/form-data; boundary=" + boundary, multipart_body(boundary, parts)));
    }
    http_answer get(std::string const& role, std::string const& path)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)), std::chrono::milliseconds(15000));
    }
    // A phone's request from 127.0.0.2, as curl sends it; credentials as
    // "user:password" or none.
    http_answer phone_get(std::string const& path, std::string const& credentials)
    {
        std::vector<std::string> args = {"-s", "-i", "--max-time", "10", "--interface", "127.0.0.2"};
        if (!credentials.empty())
            args.insert(args.end(), {"-u", credentials});
        args.push_back("http://127.0.0.1:" + std::to_string(d.http_port) + path);
        return curl_answer(args);
    }
    // A phone's upload from 127.0.0.2.
    http_answer phone_put(std::string const& path, std::string const& credentials, std::string const& body)
    {
        std::string const file = d.root() + "/upload.cfg";
        archive_support::put(file, body);
        return curl_answer({"-s", "-i", "--max-time", "10", "--interface", "127.0.0.2", "-u", credentials, "-T", file,
            "http://127.0.0.1:" + std::to_string(d.http_port) + path});
    }
    http_answer curl_answer(std::vector<std::string> const& args)
    {
        child_result const r = run_child(find_program("curl"), args, d.dir(), std::chrono::seconds(15));
        http_answer a;
        size_t const end = r.out.find("\r\n\r\n");
        a.head = r.out.substr(0, end == std::string::npos ? r.out.size() : end + 2);
        a.status = a.head.substr(0, a.head.find("\r\n"));
        a.body = end == std::string::npos ? std::string() : r.out.substr(end + 4);
        return a;
    }

    // The admin password that the user's own phone file gives the phone.
    std::string own_phone_admin_password()
    {
        std::string const file = phone_get("/prov/desk-0a1b2c000042.cfg", "42@localhost:pw-42").body;
        std::string const key = "phone.admin-password=";
        size_t const at = file.find(key);
        if (at == std::string::npos)
            return "none-in-the-file";
        return file.substr(at + key.size(), file.find('\n', at) - at - key.size());
    }

    // The target's text: a file, or every file of a folder in name order
    // (rows in their text form).
    std::string content(std::string const& target) const
    {
        std::string const path = d.dir() + "/" + target;
        if (!fs::is_directory(path))
            return fs::exists(path) ? row_text(archive_support::slurp(path)) : std::string("<no file>");
        std::map<std::string, std::string> files;
        for (auto const& e : fs::directory_iterator(path))
            if (e.is_regular_file() && e.path().filename() != "index.txt")
                files[e.path().filename().string()] = row_text(archive_support::slurp(e.path().string()));
        std::string out;
        for (auto const& [name, text] : files)
            out += name + ": " + text + "\n";
        return out;
    }
};

std::string basic(std::string const& user, std::string const& password) { return user + ":" + password; }

TEST_F(Tenants, EachRoleReachesOnlyItsOwnTenant)
{
    start_and_log_in();
    REQUIRE_TOOL("curl");
    std::map<std::string, std::string> before;
    std::vector<tenant_case> const cases = {
        // Uploaded greetings and pictures are named by the system.
        {"greeting upload whose prefix spells the other tenant's recorded name", "dom1", "recordings/name11.wav",
            effect::unchanged, "",
            [&] {
                return post_files("dom1", "/dom_index.htm",
                    {{"id", "1"}, {"editaccount", "Save"}, {"wav_hint", "g:wavfile:name1"}, {"g", wav(1, 8000, 5), "g.wav"}});
            }},
        {"the same upload: the attendant's own greeting", "dom1", "recordings/att1.wav", effect::holds, "WAVEfmt", {}},
        {"a greeting cell typed with the other tenant's voicemail", "dom1", "attendants/4.xml", effect::unchanged, "",
            [&] {
                return post("dom1", "/dom_index.htm",
                    {{"id", "8"}, {"editaccount", "Save"}, {"wf1", "recordings/msg1.wav"}});
            }},
        {"a user's picture upload aimed at his SIP password", "user1", "extensions/3.xml", effect::unchanged, "",
            [&] {
                return post_files("user1", "/usr_index.htm",
                    {{"editaccount", "Save"}, {"image_hint", "p:password:x"}, {"p", png, "p.png"}});
            }},
        {"and no picture file of a prefix from the form", "user1", "recordings/x3.bmp", effect::gone, "", {}},
        {"an administrator's picture upload", "dom1", "recordings/img2.bmp", effect::holds, "PICTURE-BYTES",
            [&] {
                return post_files("dom1", "/dom_index.htm",
                    {{"id", "2"}, {"editaccount", "Save"}, {"image_hint", "p:picture:zz"}, {"p", png, "p.png"}});
            }},
        {"the picture's address in the row", "dom1", "extensions/2.xml", effect::holds,
            "<picture>http://{x-pre-http}/images/img2.bmp</picture>", {}},
        // The domain's export and the deletion of an account touch only the
        // account's own files, whatever a cell names.
        {"export of domain 1", "admin", "answer", effect::lacks, "MESSAGE-11",
            [&] { return get("admin", "/domain.tar?domain=localhost"); }},
        {"the export carries the attendant's own greeting", "admin", "answer", effect::holds, "OWN-7", {}},
        {"export of a domain by a name no domain has", "admin", "answer", effect::lacks, "domain.xml",
            [&] { return get("admin", "/domain.tar?domain=nowhere.test"); }},
        {"deletion of an attendant whose cell names the other tenant's voicemail", "dom1", "recordings/msg1.wav",
            effect::unchanged, "",
            [&] { return post("dom1", "/dom_index.htm", {{"delete_selected", "Delete"}, {"attendants_7", "on"}}); }},
        {"the attendant's own greeting goes with it", "dom1", "recordings/att7.wav", effect::gone, "", {}},
        // "Me" is an extension's: a hunt group's row id names another
        // tenant's extension.
        {"the portal's Me for a hunt group opened by the administrator", "dom1", "answer", effect::lacks,
            "Secret-Five",
            [&] {
                get("dom1", "/dom_index.htm?id=6");
                return get("dom1", "/ajax.htm?action=pacusers");
            }},
        {"the console's me for it", "dom1", "answer", effect::lacks, "Secret-Five",
            [&] { return get("dom1", "/ajax.htm?action=waccalls&token=start"); }},
        {"the user's own Me", "user2", "answer", effect::holds, "Secret-Five",
            [&] { return get("user2", "/ajax.htm?action=pacusers"); }},
        // The domain's calls are its administrators'.
        {"call list for a user", "user1", "answer", effect::holds, "403 Forbidden",
            [&] { return get("user1", "/ajax.htm?action=call_list&domain=true&token=x"); }},
        {"call list for a console user", "console1", "answer", effect::holds, "403 Forbidden",
            [&] { return get("console1", "/ajax.htm?action=call_list&domain=true&token=x"); }},
        {"call list for the domain's administrator", "dom1", "answer", effect::holds, "<Calls>",
            [&] { return get("dom1", "/ajax.htm?action=call_list&domain=true&token=x"); }},
        // A personal address book changes the owner's entries only, and only
        // from a whole, good text.
        {"personal import with the shared book's speed code", "user1", "adrbook/1.xml", effect::unchanged, "",
            [&] {
                return post("user1", "/usr_index.htm",
                    {{"loadadrbook", "Load"}, {"mode", "personal"}, {"csv", "Ann;Bee;+4930333;*7\r\n"}});
            }},
        {"the imported entry with its code", "user1", "adrbook", effect::holds, "<first>Ann</first>", {}},
        {"a text over the line limit with clear", "user1", "adrbook/2.xml", effect::unchanged, "",
            [&] {
                // One entry, then lines without a name up to one over the limit.
                std::string csv = "Z;Z;+4930999;\r\n";
                for (int i = 1; i < 20001; i++)
                    csv += ";;1;\r\n";
                return post("user1", "/usr_index.htm",
                    {{"loadadrbook", "Load"}, {"mode", "personal"}, {"clear", "true"}, {"csv", csv}});
            }},
        {"and none of its lines", "user1", "adrbook", effect::lacks, "<first>Z</first>", {}},
        {"a text without one entry, with clear", "user1", "adrbook", effect::holds, "<first>Mine</first>",
            [&] {
                return post("user1", "/usr_index.htm",
                    {{"loadadrbook", "Load"}, {"mode", "personal"}, {"clear", "true"}, {"csv", "no entry here\r\n"}});
            }},
        // Files of the provisioning folder go to phones with credentials, and
        // never through a link out of the folder.
        {"a provisioning file without credentials", "none", "answer", effect::lacks, "TFTP-SECRET",
            [&] { return phone_get("/tftp/phone.cfg", ""); }},
        {"with wrong credentials", "none", "answer", effect::lacks, "TFTP-SECRET",
            [&] { return phone_get("/tftp/phone.cfg", basic("42@localhost", "wrong")); }},
        {"with a phone's credentials", "none", "answer", effect::holds, "TFTP-SECRET",
            [&] { return phone_get("/tftp/phone.cfg", basic("42@localhost", "pw-42")); }},
        {"a link out of the folder", "none", "answer", effect::lacks, "OUTSIDE-SECRET",
            [&] { return phone_get("/tftp/out.cfg", basic("42@localhost", "pw-42")); }},
        // A phone's file holds the phone's own secrets, never the domain's
        // provisioning password, and nothing in it opens a colleague's file
        // or page.
        {"a user's own phone file", "none", "answer", effect::holds, "account.1.password=sip-42",
            [&] { return phone_get("/prov/desk-0a1b2c000042.cfg", basic("42@localhost", "pw-42")); }},
        {"without the domain's provisioning password", "none", "answer", effect::lacks, "PROV-SECRET-1", {}},
        {"the colleague's file with the phone's admin password from it", "none", "answer", effect::lacks, "sip-41",
            [&] {
                return phone_get("/prov/desk-0a1b2c000041.cfg", basic("41@localhost", own_phone_admin_password()));
            }},
        {"the colleague's page with it", "none", "answer", effect::lacks, "usr_index",
            [&] { return phone_get("/usr_index.htm?auth=basic", basic("41@localhost", own_phone_admin_password())); }},
        {"the domain's provisioning password opens no account's page", "none", "answer", effect::lacks, "usr_index",
            [&] { return phone_get("/usr_index.htm?auth=basic", basic("41@localhost", "PROV-SECRET-1")); }},
        {"the account's own password does", "none", "answer", effect::holds, "usr_index",
            [&] { return phone_get("/usr_index.htm?auth=basic", basic("42@localhost", "pw-42")); }},
        {"but it downloads a phone's file of the domain", "none", "answer", effect::holds, "sip-41",
            [&] {
                return phone_get("/prov/desk-0a1b2c000041.cfg?mac=0A1B2C000041", basic("41@localhost", "PROV-SECRET-1"));
            }},
        // A phone's raw file is its domain's: read by the phone's account and
        // the domain's administrators, written by these administrators.
        {"another tenant's user reads a phone's raw file", "none", "answer", effect::lacks, "RAW-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a1b2c000042.cfg", basic("45@other.test", "pw-45")); }},
        {"another tenant's administrator", "none", "answer", effect::lacks, "RAW-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a1b2c000042.cfg", basic("43@other.test", "pw-43")); }},
        {"the phone's own account", "none", "answer", effect::holds, "RAW-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a1b2c000042.cfg", basic("42@localhost", "pw-42")); }},
        {"the domain's administrator", "none", "answer", effect::holds, "RAW-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a1b2c000042.cfg", basic("41@localhost", "pw-41")); }},
        {"another tenant's user overwrites it", "none", "tftp/desk-0a1b2c000042.cfg", effect::unchanged, "",
            [&] { return phone_put("/tftp/desk-0a1b2c000042.cfg", basic("45@other.test", "pw-45"), "FOREIGN\n"); }},
        {"and is told so", "none", "answer", effect::holds, "HTTP/1.1 403 ", {}},
        // A MAC written with separators names its phone as well.
        {"another tenant's user reads a raw file named with a dashed MAC", "none", "answer", effect::lacks,
            "DASHED-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a-1b-2c-00-00-42.cfg", basic("45@other.test", "pw-45")); }},
        {"the phone's own account reads it", "none", "answer", effect::holds, "DASHED-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a-1b-2c-00-00-42.cfg", basic("42@localhost", "pw-42")); }},
        {"the domain's administrator", "none", "answer", effect::holds, "DASHED-42-SECRET",
            [&] { return phone_get("/tftp/desk-0a-1b-2c-00-00-42.cfg", basic("41@localhost", "pw-41")); }},
        {"another tenant's user reads one named with a dotted MAC", "none", "answer", effect::lacks,
            "DOTTED-42-SECRET",
            [&] { return phone_get("/tftp/desk-0A1B.2C00.0042.cfg", basic("45@other.test", "pw-45")); }},
        // The MAC in the file's name names the phone as "?mac=" does.
        {"a phone's file by its name with the domain's provisioning password", "none", "answer", effect::holds,
            "sip-41",
            [&] { return phone_get("/prov/desk-0a1b2c000041.cfg", basic("41@localhost", "PROV-SECRET-1")); }},
        {"its header names the phone", "none", "answer", effect::holds, "desk phone 0A1B2C000041.", {}},
        // A raw file goes out before the phone's template.
        {"another tenant's user puts one before a phone's template", "none", "tftp/desk-0a1b2c000042.xml",
            effect::gone, "",
            [&] { return phone_put("/tftp/desk-0a1b2c000042.xml", basic("45@other.test", "pw-45"), "FOREIGN\n"); }},
        {"another tenant's administrator", "none", "tftp/desk-0a1b2c000042.xml", effect::gone, "",
            [&] { return phone_put("/tftp/desk-0a1b2c000042.xml", basic("43@other.test", "pw-43"), "FOREIGN\n"); }},
        {"the phone's own user, no administrator", "none", "tftp/desk-0a1b2c000042.xml", effect::gone, "",
            [&] { return phone_put("/tftp/desk-0a1b2c000042.xml", basic("42@localhost", "pw-42"), "MINE\n"); }},
        {"a user writes a file of the system", "none", "tftp/common.cfg", effect::gone, "",
            [&] { return phone_put("/tftp/common.cfg", basic("42@localhost", "pw-42"), "MINE\n"); }},
        // The default trusted addresses match none: the system administrator
        // writes a file of the system with his own login.
        {"the system administrator's login with a wrong password", "none", "tftp/guessed.cfg", effect::gone, "",
            [&] { return phone_put("/tftp/guessed.cfg", basic("admin", "not-the-password"), "GUESS\n"); }},
        {"is refused", "none", "answer", effect::holds, "HTTP/1.1 403 ", {}},
        {"the system administrator's login", "none", "tftp/shared.cfg", effect::holds, "BY-SYSTEM-ADMIN",
            [&] { return phone_put("/tftp/shared.cfg", basic("admin", initial_admin_password(d)), "BY-SYSTEM-ADMIN\n"); }},
        {"the domain's administrator writes a phone's file", "none", "tftp/desk-0a1b2c000041.cfg", effect::holds,
            "BY-ADMIN-41",
            [&] { return phone_put("/tftp/desk-0a1b2c000041.cfg", basic("41@localhost", "pw-41"), "BY-ADMIN-41\n"); }},
        // A key list of another tenant is no account's to use.
        {"another tenant's key list for an account", "dom2", "extensions/5.xml", effect::unchanged, "",
            [&] { return post("dom2", "/dom_index.htm", {{"id", "5"}, {"editaccount", "Save"}, {"profile", "1"}}); }},
        {"a key list of the own domain", "dom2", "extensions/11.xml", effect::holds, "<profile>2</profile>",
            [&] { return post("dom2", "/dom_index.htm", {{"id", "11"}, {"editaccount", "Save"}, {"profile", "2"}}); }},
        // The texts of a dial plan and a trunk, for their own domain.
        {"dial plan text", "dom1", "answer", effect::holds, "0049*", [&] { return get("dom1", "/dom_txt.htm?dialplan=2"); }},
        {"another domain's dial plan text", "dom2", "answer", effect::lacks, "0049*",
            [&] { return get("dom2", "/dom_txt.htm?dialplan=2"); }},
        {"trunk text", "dom1", "answer", effect::holds, "# Trunk 1 in domain localhost",
            [&] { return get("dom1", "/dom_txt.htm?trunk=1"); }},
        {"without the trunk's password", "dom1", "answer", effect::lacks, "TRUNK-PASS", {}},
        {"another domain's trunk text", "dom2", "answer", effect::lacks, "Carrier-One",
            [&] { return get("dom2", "/dom_txt.htm?trunk=1"); }},
        // An access-list entry is an address or nothing.
        {"access for a name that is no address", "admin", "accesslist", effect::lacks, "<adr>0.0.0.0</adr>",
            [&] {
                return post("admin", "/reg_index.htm",
                    {{"addaccess", "x"}, {"ip", "nowhere"}, {"netmask", "8"}, {"type", "true"}});
            }},
        {"access for an empty address", "admin", "accesslist", effect::lacks, "<mask>0</mask>",
            [&] {
                return post(
                    "admin", "/reg_index.htm", {{"addaccess", "x"}, {"ip", ""}, {"netmask", "0"}, {"type", "true"}});
            }},
        {"access for a network", "admin", "accesslist", effect::holds, "<adr>10.0.0.0</adr>",
            [&] {
                return post("admin", "/reg_index.htm",
                    {{"addaccess", "x"}, {"ip", "10.0.0.0"}, {"netmask", "8"}, {"type", "true"}});
            }},
    };
    for (auto const& c : cases)
        if (std::string(c.target) != "answer")
            before[c.target] = content(c.target);
    std::vector<std::string> answers;
    http_answer last;
    for (auto const& c : cases) {
        if (c.ask)
            last = c.ask();
        answers.push_back(last.status + "\n" + last.head + "\n" + last.body);
    }
    ASSERT_TRUE(d.stop_in_order()) << d.output();
    for (size_t i = 0; i < cases.size(); i++) {
        tenant_case const& c = cases[i];
        std::string const now = std::string(c.target) == "answer" ? answers[i] : content(c.target);
        std::string const label = std::string(c.action) + " (" + c.role + ", " + c.target + ")";
        switch (c.expected) {
        case effect::unchanged:
            EXPECT_EQ(now, before[c.target]) << label << ": refused, nothing changed";
            break;
        case effect::holds:
            EXPECT_TRUE(test_text::has(now, c.text)) << label << ": done, holds " << c.text << "\n" << now.substr(0, 2000);
            break;
        case effect::lacks:
            EXPECT_FALSE(test_text::has(now, c.text)) << label << ": refused, without " << c.text << "\n" << now.substr(0, 2000);
            break;
        case effect::gone:
            EXPECT_EQ(now, "<no file>") << label << ": gone";
            break;
        }
    }
}

} // namespace
