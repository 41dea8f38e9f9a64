// The pages of the system and domain administrators that the menus reach
// (e-mail, plug and play, the domain's settings and status, the help) and the
// error pages, against the running daemon with its built-in pages: each page
// renders for its role with the stored values escaped, is refused to the
// other roles in the style of the pages, and its form changes what is stored.

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/sip_peer.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"

using namespace test_support;

namespace {

using test_text::has;

// Two domains as the other administration tests have them: 41 administers
// localhost, 43 other.test, 42 is a user of localhost. Domain 1 has a mail
// account of its own with markup in it and a password that must not show.
std::vector<table_row> system_pages_two_domains()
{
    std::vector<table_row> rows = {
        {"domains", 1,
            {{"name", "localhost"}, {"email_user", "dom<b>user</b>"}, {"email_pass", "dom-mail-secret"},
                {"area_code", "30"}}},
        {"domains", 2, {{"name", "other.test"}, {"area_code", "<i>40</i>"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
    };
    int const domain_of[] = {0, 1, 1, 2, 2, 1, 2};
    for (int n = 1; n <= 6; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        rows.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        rows.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"password", ""}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        rows.push_back({"extensions", n, ext});
    }
    return rows;
}

class SystemPages : public ::testing::Test {
protected:
    daemon_process d;
    std::map<std::string, std::string> cookie; // by role

    void SetUp() override
    {
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000";
        o.settings["allow_empty_passwords"] = "true";
        o.settings["email_smtp"] = "<b>mail</b>.example:587";
        o.settings["email_pass"] = "sys-mail-secret";
        o.settings["email_from"] = "pbx@example.test";
        o.rows = system_pages_two_domains();
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie)
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
    }
    http_answer get(std::string const& path, std::string const& role)
    {
        return http_ask(d.http_port, http_get(path, cookie.at(role)));
    }
    std::string page(std::string const& path, std::string const& role)
    {
        http_answer const a = get(path, role);
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << role << " " << path << "\n" << a.head << a.body;
        return a.body;
    }
    http_answer post(std::string const& path, std::string const& role, form_fields_list const& f)
    {
        return http_ask(d.http_port, http_post_form(path, cookie.at(role), f));
    }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    // The row once it holds every part: a row is written behind the answer.
    std::string row_with(std::string const& table, int id, std::vector<std::string> const& parts) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::string const text = row(table, id);
            bool all = true;
            for (std::string const& p : parts)
                all = all && has(text, p);
            if (all || std::chrono::steady_clock::now() > deadline)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A login in German, through the login form.
    std::string log_in_german(std::string const& account, std::string const& password, std::string const& type)
    {
        std::string const anonymous = http_ask(d.http_port, http_get("/")).cookie();
        std::string const body = "login_account=" + form_escape(account) + "&login_password=" + form_escape(password) +
            "&login_type=" + type + "&lang=de&login=Login";
        http_answer const in =
            http_ask(d.http_port, http_post("/login.htm", anonymous, "application/x-www-form-urlencoded", body));
        return has(in.status, " 302 ") ? in.cookie() : std::string("-");
    }
};

// Parts of a page that the engine left unfilled.
void expect_filled(std::string const& body, std::string const& what)
{
    EXPECT_FALSE(has(body, "{lng")) << what;
    EXPECT_FALSE(has(body, "{ssi")) << what;
    EXPECT_TRUE(has(body, "<link rel=\"stylesheet\" href=\"style.css\">")) << what;
    EXPECT_TRUE(has(body, "<main")) << what;
}

TEST_F(SystemPages, EachPageOpensForItsRolesOnlyAndIsRefusedInTheStyle)
{
    struct page_case {
        char const* path;
        std::vector<char const*> allowed;
        char const* shows; // a text of the page's own
    };
    std::vector<page_case> const cases = {
        {"/reg_email.htm", {"admin"}, "id=\"email_form\""},
        {"/reg_plug_ip.htm", {"admin"}, "id=\"parms_form\""},
        {"/reg_help.htm", {"admin"}, "id=\"plug_ip\""},
        {"/dom_settings.htm", {"admin", "dom1", "dom2"}, "id=\"domain_form\""},
        {"/dom_status.htm", {"admin", "dom1", "dom2"}, "id=\"registration_count\""},
        {"/dom_calls.htm", {"admin", "dom1", "dom2"}, "id=\"calls\""},
        {"/reg_callog.htm", {"admin"}, "id=\"extension_calls\""},
        {"/dom_callog.htm", {"admin", "dom1", "dom2"}, "id=\"extension_calls\""},
        {"/dom_help.htm", {"admin", "dom1", "dom2"}, "id=\"buttons\""},
        {"/dom_buttons.htm", {"admin", "dom1", "dom2"}, "href=\"/dom_help.htm#buttons\""},
    };
    std::vector<char const*> const roles = {"admin", "dom1", "dom2", "user", "console"};
    for (page_case const& c : cases)
        for (char const* role : roles) {
            bool allowed = false;
            for (char const* a : c.allowed)
                allowed = allowed || std::string(a) == role;
            http_answer const a = get(c.path, role);
            std::string const what = std::string(role) + " " + c.path;
            if (allowed) {
                EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << what << "\n" << a.body;
                EXPECT_TRUE(has(a.body, c.shows)) << what << "\n" << a.body;
                expect_filled(a.body, what);
            } else {
                EXPECT_EQ(a.status, "HTTP/1.1 403 Permission Denied") << what << "\n" << a.body;
                EXPECT_FALSE(has(a.body, c.shows)) << what;
                EXPECT_TRUE(has(a.body, "href=\"/style.css\"")) << what << "\n" << a.body;
                EXPECT_TRUE(has(a.body, "<h1>Access denied</h1>")) << what << "\n" << a.body;
                // The way back leads to the role's own start page.
                std::string const home = std::string(role) == "user" ? "usr_index.htm"
                    : std::string(role) == "console"                 ? "usr_monitor.htm"
                                                                     : "dom_index.htm";
                EXPECT_TRUE(has(a.body, "href=\"/" + home + "\"")) << what << "\n" << a.body;
            }
        }
}

// The system settings ask for the administrator's new password in one
// place: in the form of its own while the drawn password stands, in the
// administrator's block after it was replaced; a pair that differs is said
// once.
TEST_F(SystemPages, SettingsAskForTheAdministratorsPasswordOnce)
{
    auto count = [](std::string const& body, std::string const& part) {
        int n = 0;
        for (size_t at = body.find(part); at != std::string::npos; at = body.find(part, at + part.size()))
            n++;
        return n;
    };
    auto expect_one_pair = [&](std::string const& body, std::string const& what) {
        EXPECT_EQ(count(body, "name=\"pw_pass1\""), 1) << what << "\n" << body;
        EXPECT_EQ(count(body, "name=\"pw_pass2\""), 1) << what;
    };
    std::string const drawn = page("/reg_settings.htm", "admin");
    EXPECT_TRUE(has(drawn, "id=\"first_password_form\"")) << drawn;
    expect_one_pair(drawn, "drawn password");

    http_answer const differ = post("/reg_settings.htm", "admin",
        {{"pw_pass1", "Own-admin-pass-1"}, {"pw_pass2", "Own-admin-pass-2"}, {"save", "Save"}});
    EXPECT_TRUE(has(differ.body, "id=\"first_password_form\"")) << differ.head << differ.body;
    expect_one_pair(differ.body, "pair that differs");
    EXPECT_EQ(count(differ.body, "class=\"error\""), 1) << differ.body;

    http_answer const chosen = post("/reg_settings.htm", "admin",
        {{"pw_pass1", "Own-admin-pass-1"}, {"pw_pass2", "Own-admin-pass-1"}, {"save", "Save"}});
    EXPECT_FALSE(has(chosen.body, "id=\"first_password_form\"")) << chosen.head << chosen.body;
    expect_one_pair(chosen.body, "own password");
    expect_one_pair(page("/reg_settings.htm", "admin"), "own password, page again");
}

TEST_F(SystemPages, EmailPageShowsTheSettingsEscapedAndNeverThePassword)
{
    std::string const body = page("/reg_email.htm", "admin");
    EXPECT_TRUE(has(body, "value=\"&#60;b&#62;mail&#60;/b&#62;.example:587\"")) << body;
    EXPECT_FALSE(has(body, "<b>mail</b>")) << body;
    EXPECT_TRUE(has(body, "value=\"pbx@example.test\"")) << body;
    EXPECT_FALSE(has(body, "sys-mail-secret")) << body;
    EXPECT_TRUE(has(body, "<option value=\"true\" selected>STARTTLS")) << body;
    // Every field has its label.
    for (char const* id : {"email_smtp", "smtp_starttls", "email_user", "email_pass", "email_pass2", "email_from",
             "email_global", "email_list_performance", "email_trunk_change", "email_cpu_limit"})
        EXPECT_TRUE(has(body, std::string("<label for=\"") + id + "\"")) << id;
}

TEST_F(SystemPages, EmailSaveChangesTheConfigurationAndKeepsAnUntouchedPassword)
{
    http_answer const saved = post("/reg_email.htm", "admin",
        {{"save", "Save"}, {"email_smtp", "smtp.example.test:2525"}, {"smtp_starttls", "tls"}, {"email_user", "mailer"},
            {"email_pass", ""}, {"email_pass2", ""}, {"email_from", "tel@example.test"}, {"email_global", "true"},
            {"email_list_performance", "a@example.test;b@example.test"}, {"email_trunk_change", "false"}});
    EXPECT_EQ(saved.status, "HTTP/1.1 200 Ok") << saved.body;
    std::string const config = d.read_file("pbx.xml");
    for (char const* part : {"<email_smtp>smtp.example.test:2525</email_smtp>", "<smtp_starttls>tls</smtp_starttls>",
             "<email_user>mailer</email_user>", "<email_from>tel@example.test</email_from>",
             "<email_global>true</email_global>", "<email_trunk_change>false</email_trunk_change>",
             "<email_pass>sys-mail-secret</email_pass>"})
        EXPECT_TRUE(has(config, part)) << part << "\n" << config;
    // The page reads the new values back.
    std::string const body = page("/reg_email.htm", "admin");
    EXPECT_TRUE(has(body, "value=\"smtp.example.test:2525\"")) << body;
    EXPECT_TRUE(has(body, "<option value=\"tls\" selected>")) << body;
    EXPECT_TRUE(has(body, "<option value=\"false\" selected>")) << body;

    // A new password is taken when both fields agree, and not otherwise.
    post("/reg_email.htm", "admin", {{"save", "Save"}, {"email_pass", "one"}, {"email_pass2", "other"}});
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<email_pass>sys-mail-secret</email_pass>"));
    post("/reg_email.htm", "admin", {{"save", "Save"}, {"email_pass", "new-secret"}, {"email_pass2", "new-secret"}});
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<email_pass>new-secret</email_pass>"));

    // A domain administrator's save changes nothing.
    post("/dom_index.htm", "dom1", {{"save", "Save"}, {"email_smtp", "evil.test"}});
    EXPECT_FALSE(has(d.read_file("pbx.xml"), "evil.test"));
}

TEST_F(SystemPages, PlugAndPlayPageSavesSettingsDescriptionAndParameters)
{
    std::string const body = page("/reg_plug_ip.htm", "admin");
    EXPECT_FALSE(has(body, "notbuilt")) << body;
    // The note names what is built and leads to the page that replaces the templates.
    EXPECT_TRUE(has(body, "id=\"pnp_templates\"")) << body;
    EXPECT_TRUE(has(body, "<a href=\"reg_texts.htm\">")) << body;
    EXPECT_FALSE(has(body, "id=\"vlan\"")) << "the shipped description defines no parameter";

    post("/reg_plug_ip.htm", "admin", {{"save", "Save"}, {"tftp_write", "true"}});
    EXPECT_TRUE(has(d.read_file("pbx.xml"), "<tftp_write>true</tftp_write>"));
    EXPECT_TRUE(has(page("/reg_plug_ip.htm", "admin"), "<option value=\"true\" selected>")) << "read back";

    // A new description through the page's own form brings its parameter.
    std::string const description = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plug-and-play>\n"
                                    "<file name=\"zeta.cfg\"><vendor>zeta</vendor><pattern>zeta.cfg</pattern>"
                                    "<parameter name=\"vlan\"><display>VLAN id</display><value>5</value></parameter>"
                                    "</file>\n</plug-and-play>\n";
    post("/reg_plug_ip.htm", "admin", {{"loadcore", "Replace"}, {"pnp", description}});
    std::string const shown = page("/reg_plug_ip.htm", "admin");
    EXPECT_TRUE(has(shown, "<label for=\"vlan\">VLAN id:</label>")) << shown;
    EXPECT_TRUE(has(shown, "id=\"vlan\" type=\"text\" value=\"5\"")) << shown;
    EXPECT_TRUE(has(d.read_file("html/pnp.xml"), "zeta.cfg")) << "stored in the web directory";

    post("/reg_plug_ip.htm", "admin", {{"savepnp", "Save"}, {"vlan", "7\"><b>"}, {"no_such_parm", "1"}});
    EXPECT_TRUE(has(page("/reg_plug_ip.htm", "admin"), "id=\"vlan\" type=\"text\" value=\"7&#34;&#62;&#60;b&#62;\""));
    // Not the domain administrator's to change.
    post("/dom_index.htm", "dom1", {{"savepnp", "Save"}, {"vlan", "9"}});
    EXPECT_TRUE(has(page("/reg_plug_ip.htm", "admin"), "value=\"7&#34;&#62;&#60;b&#62;\""));
}

TEST_F(SystemPages, DomainSettingsShowTheOwnDomainAndSaveIntoIt)
{
    std::string const one = page("/dom_settings.htm", "dom1");
    EXPECT_TRUE(has(one, "id=\"area_code\" name=\"area_code\" value=\"30\"")) << one;
    EXPECT_TRUE(has(one, "value=\"dom&#60;b&#62;user&#60;/b&#62;\"")) << one;
    EXPECT_FALSE(has(one, "dom-mail-secret")) << one;
    std::string const two = page("/dom_settings.htm", "dom2");
    EXPECT_TRUE(has(two, "value=\"&#60;i&#62;40&#60;/i&#62;\"")) << two;
    EXPECT_FALSE(has(two, "dom&#60;b&#62;user")) << two;

    // A save with the password field left empty keeps the stored password.
    post("/dom_settings.htm", "dom1",
        {{"editdomain", "Save"}, {"area_code", "31"}, {"country_code", "49"}, {"e911", "112 110"},
            {"email_user", "office"}, {"email_pass", ""}, {"domains:tz:domain", "Europe/Berlin"}});
    std::vector<std::string> const parts = {"<area_code>31</area_code>", "<country_code>49</country_code>",
        "<e911>112 110</e911>", "<email_user>office</email_user>", "<tz>Europe/Berlin</tz>"};
    std::string const stored = row_with("domains", 1, parts);
    for (std::string const& part : parts)
        EXPECT_TRUE(has(stored, part)) << part << "\n" << stored;
    EXPECT_TRUE(has(stored, "<email_pass>dom-mail-secret</email_pass>")) << stored;
    std::string const again = page("/dom_settings.htm", "dom1");
    EXPECT_TRUE(has(again, "id=\"area_code\" name=\"area_code\" value=\"31\"")) << again;
    EXPECT_TRUE(has(again, "<option value=\"Europe/Berlin\" selected")) << again;
    post("/dom_settings.htm", "dom1", {{"editdomain", "Save"}, {"email_pass", "dom-new"}});
    EXPECT_TRUE(has(row_with("domains", 1, {"<email_pass>dom-new</email_pass>"}), "<email_pass>dom-new</email_pass>"))
        << row("domains", 1);

    // The other domain stays as it was; a user changes nothing (the user's
    // post is answered after its actions ran, and the domain administrator's
    // later one is seen on disk: the user's would be there before it).
    EXPECT_FALSE(has(row("domains", 2), "<area_code>31")) << row("domains", 2);
    post("/usr_index.htm", "user", {{"editdomain", "Save"}, {"area_code", "99"}});
    post("/dom_settings.htm", "dom1", {{"editdomain", "Save"}, {"email_from", "last@example.test"}});
    std::string const last = row_with("domains", 1, {"last@example.test"});
    EXPECT_TRUE(has(last, "<area_code>31</area_code>")) << last;
}

TEST_F(SystemPages, DomainStatusCountsAndListsOnlyTheOwnDomain)
{
    sip_peer local, other;
    ASSERT_TRUE(local.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << local.error;
    local.send(register_request("42"));
    ASSERT_TRUE(local.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << local.error;
    ASSERT_TRUE(other.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << other.error;
    other.send("REGISTER sip:other.test SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
               "From: <sip:44@other.test>;tag={tag}\r\nTo: <sip:44@other.test>\r\n"
               "Call-ID: {call-id}\r\nCSeq: 1 REGISTER\r\nUser-Agent: <script>alert(44)</script>\r\n"
               "Contact: <sip:44@{host}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(other.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << other.error;

    std::string const one = page("/dom_status.htm", "dom1");
    EXPECT_TRUE(has(one, "<td id=\"account_count\">3</td>")) << one;
    EXPECT_TRUE(has(one, "<td id=\"extension_count\">3</td>")) << one;
    EXPECT_TRUE(has(one, "<td id=\"registration_count\">1</td>")) << one;
    EXPECT_TRUE(has(one, "sip:42@localhost")) << one;
    EXPECT_FALSE(has(one, "44@other.test")) << one;

    std::string const two = page("/dom_status.htm", "dom2");
    EXPECT_TRUE(has(two, "<td id=\"registration_count\">1</td>")) << two;
    EXPECT_TRUE(has(two, "<td>sip:44@other.test</td>")) << two;
    EXPECT_TRUE(has(two, "&#60;script&#62;alert(44)&#60;/script&#62;")) << two;
    EXPECT_FALSE(has(two, "<script>")) << two;
    EXPECT_FALSE(has(two, "42@localhost")) << two;

    // The system administrator in a domain sees that domain's alone.
    post("/reg_domains.htm", "admin", {{"gotodomain", "other.test"}});
    std::string const admin = page("/dom_status.htm", "admin");
    EXPECT_TRUE(has(admin, "44@other.test")) << admin;
    EXPECT_FALSE(has(admin, "42@localhost")) << admin;
}

TEST_F(SystemPages, PagesAndErrorsComeInTheSessionsLanguage)
{
    std::string const german = log_in_german("41", "pw-41", "domain");
    ASSERT_EQ(german.size(), 20u) << german;
    for (char const* path : {"/dom_status.htm", "/dom_settings.htm", "/dom_help.htm"}) {
        http_answer const a = http_ask(d.http_port, http_get(path, german));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << path;
        EXPECT_TRUE(has(a.body, "<html lang=\"de\">")) << path << "\n" << a.body;
        expect_filled(a.body, path);
    }
    EXPECT_TRUE(has(http_ask(d.http_port, http_get("/dom_status.htm", german)).body, "Zustand von"));
    EXPECT_TRUE(has(http_ask(d.http_port, http_get("/dom_settings.htm", german)).body, "Ländervorwahl"));

    http_answer const refused = http_ask(d.http_port, http_get("/reg_email.htm", german));
    EXPECT_EQ(refused.status, "HTTP/1.1 403 Permission Denied");
    EXPECT_TRUE(has(refused.body, "<h1>Zugriff verweigert</h1>")) << refused.body;
    EXPECT_TRUE(has(refused.body, "href=\"/dom_index.htm\"")) << refused.body;

    http_answer const missing = http_ask(d.http_port, http_get("/no_such_page.htm", german));
    EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found") << missing.body;
    EXPECT_TRUE(has(missing.body, "<h1>Seite nicht gefunden</h1>")) << missing.body;
    EXPECT_TRUE(has(missing.body, "<html lang=\"de\">")) << missing.body;
}

// The figures and words the lists and the status write into their cells
// come in the session's language too, not only the frame of the page.
TEST_F(SystemPages, ListsAndStatusSayTheirWordsInGerman)
{
    sip_peer phone;
    ASSERT_TRUE(phone.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone.error;
    phone.send(register_request("42"));
    ASSERT_TRUE(phone.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone.error;
    std::string const admin = log_in_german("admin", initial_admin_password(d), "system");
    std::string const domain = log_in_german("41", "pw-41", "domain");
    ASSERT_EQ(admin.size(), 20u);
    ASSERT_EQ(domain.size(), 20u);
    auto body = [&](std::string const& path, std::string const& cookie) {
        http_answer const a = http_ask(d.http_port, http_get(path, cookie));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << path;
        return a.body;
    };
    struct want {
        std::string path;
        bool system;
        std::vector<char const*> present, absent;
    };
    std::vector<want> const pages = {
        {"/dom_accounts.htm", false, {"1 Anm.", "alt=\"Ein Passwort fehlt\""}, {"Regs", "<img src=\"img/urgent.gif\">"}},
        {"/dom_ext.htm?id=2", false, {"<td>Kontakt</td>", "<td>Telefon</td>", "<td>Art</td>"},
            {"User_agent", "<td>Contact</td>", "&#60;sip:"}},
        {"/reg_domains.htm", true,
            {"<td class=\"cStatusText\">Gesamt</td>", "alt=\"Bearbeiten\"", "alt=\"Löschen\"",
                "data-ask=\"Die Domain localhost löschen? Dies ist ihr letzter Name: ihre Konten mit Mailboxen"},
            {">Total<", "<img src=\"img/edit.gif\">", "Delete the"}},
        {"/reg_status.htm", true, {"(Laufzeit: 0 Tage ", "<br>Speicher: ", "Gespräche: 0, ", "Gesendet: "},
            {"(uptime:", " days ", "WAV cache", "Tx: ", "PAC="}},
        {"/reg_calls.htm", true, {"<th scope=\"col\">Dauer</th>", "<th scope=\"col\">Amtsleitung</th>"}, {"CDR:"}},
    };
    for (want const& w : pages) {
        std::string const page = body(w.path, w.system ? admin : domain);
        for (char const* p : w.present)
            EXPECT_TRUE(has(page, p)) << w.path << " lacks " << p << "\n" << page;
        for (char const* a : w.absent)
            EXPECT_FALSE(has(page, a)) << w.path << " has " << a << "\n" << page;
    }
    // The domains page: a delete asks naming the domain and what goes with
    // it; a domain is opened or a name deleted by choosing it; no empty row.
    // A domain with a second name: deleting one name keeps the domain.
    post("/reg_domains.htm", "admin",
        {{"adddomain", "Create"}, {"primary_name", "third.test"}, {"alias_name", "third-alias.test"}});
    std::string const domains = page("/reg_domains.htm", "admin");
    for (char const* p : {"data-ask=\"Delete the domain localhost? This is its last name: its accounts with their "
                          "mailboxes and settings, its trunks, dial plans, address book",
             "data-ask=\"Delete the name third-alias.test? The domain keeps its other names and all its data.\">"
             "third-alias.test</option>",
             "<select name=\"gotodomain\"", "<option value=\"2\">other.test</option>", "<select name=\"domaindel\"",
             "class=\"cSubmit cDelete\""})
        EXPECT_TRUE(has(domains, p)) << "lacks " << p << "\n" << domains;
    for (char const* a : {"<input name=\"gotodomain\"", "<input name=\"domaindel\"", "<td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td>",
             "confirm_delete()"})
        EXPECT_FALSE(has(domains, a)) << "has " << a << "\n" << domains;
    EXPECT_TRUE(has(get("/style.css", "admin").body, ".cSubmit.cDelete {"));
}

TEST_F(SystemPages, MissingFilesAnswerTheStyledNotFoundPage)
{
    struct missing_case {
        char const* path;
        char const* role; // empty: no session
        char const* back;
    };
    std::vector<missing_case> const cases = {
        {"/no_such_page.htm", "admin", "href=\"/reg_index.htm\""},
        {"/dom_no_such.htm", "dom1", "href=\"/dom_index.htm\""},
        {"/img/<b>x</b>.gif", "", "href=\"/login.htm\""},
    };
    for (missing_case const& c : cases) {
        std::string const who = c.role;
        http_answer const a = http_ask(d.http_port, http_get(c.path, who.empty() ? std::string() : cookie.at(who)));
        EXPECT_EQ(a.status, "HTTP/1.1 404 Not Found") << c.path << "\n" << a.body;
        EXPECT_EQ(a.header("Content-Type"), "text/html") << c.path;
        EXPECT_TRUE(has(a.body, "<meta charset=\"utf-8\">")) << c.path;
        EXPECT_TRUE(has(a.body, "<h1>Page not found</h1>")) << a.body;
        EXPECT_TRUE(has(a.body, "href=\"/style.css\"")) << a.body;
        EXPECT_TRUE(has(a.body, c.back)) << c.path << "\n" << a.body;
        EXPECT_FALSE(has(a.body, "<b>x</b>")) << a.body;
    }
}

TEST_F(SystemPages, LoginPageSaysOnceThatTheSessionEnded)
{
    // A cookie of a session the daemon no longer holds, as after a time-out.
    std::string const gone = "ABCDEFGHIJKLMNOPQRST";
    http_answer const away = http_ask(d.http_port, http_get("/reg_status.htm", gone));
    ASSERT_TRUE(has(away.status, " 302 ")) << away.head;
    EXPECT_EQ(away.header("Location"), "login.htm");
    std::string const fresh = away.cookie();
    ASSERT_EQ(fresh.size(), 20u);
    EXPECT_NE(fresh, gone);
    std::string const login = http_ask(d.http_port, http_get("/login.htm", fresh)).body;
    EXPECT_TRUE(has(login, "id=\"expired\"")) << login;
    EXPECT_TRUE(has(login, "Your session has ended.")) << login;
    EXPECT_TRUE(has(login, "href=\"style.css\"")) << login;
    EXPECT_FALSE(has(http_ask(d.http_port, http_get("/login.htm", fresh)).body, "id=\"expired\"")) << "shown once";

    // A first visit and a visit of the login page itself say nothing of it.
    http_answer const first = http_ask(d.http_port, http_get("/reg_status.htm"));
    ASSERT_TRUE(has(first.status, " 302 ")) << first.head;
    EXPECT_FALSE(has(http_ask(d.http_port, http_get("/login.htm", first.cookie())).body, "id=\"expired\""));
    http_answer const direct = http_ask(d.http_port, http_get("/login.htm", "BCDEFGHIJKLMNOPQRSTU"));
    ASSERT_TRUE(has(direct.status, " 302 ")) << direct.head;
    EXPECT_FALSE(has(http_ask(d.http_port, http_get("/login.htm", direct.cookie())).body, "id=\"expired\""));

    // After a real log-out the login page is plain too.
    std::string const id = cookie.at("dom1");
    http_ask(d.http_port, http_get("/logout.htm", id));
    EXPECT_FALSE(has(http_ask(d.http_port, http_get("/login.htm", id)).body, "id=\"expired\""));
}

// Every page of the two administrators' menus, in German: filled, in the
// session's language, and no link on it leads to a page that is missing.
TEST_F(SystemPages, EveryAdministratorPageOpensInGermanAndItsLinksResolve)
{
    std::string const admin = log_in_german("admin", initial_admin_password(d), "system");
    std::string const domain = log_in_german("41", "pw-41", "domain");
    ASSERT_EQ(admin.size(), 20u);
    ASSERT_EQ(domain.size(), 20u);
    struct walk {
        std::string cookie;
        std::vector<char const*> pages;
    };
    std::vector<walk> const walks = {
        {admin,
            {"reg_index.htm", "reg_status.htm", "reg_calls.htm", "reg_callog.htm", "reg_logfile.htm", "reg_domains.htm",
                "reg_edit_domain.htm", "reg_settings.htm", "reg_system.htm", "reg_moh.htm", "reg_certificate.htm",
                "reg_access.htm", "reg_texts.htm", "reg_email.htm", "reg_plug_ip.htm", "reg_help.htm"}},
        {domain,
            {"dom_index.htm", "dom_status.htm", "dom_calls.htm", "dom_callog.htm", "dom_accounts.htm",
                "dom_acclist.htm", "dom_trunks.htm", "dom_dialplans.htm", "dom_adrbook.htm", "dom_settings.htm",
                "dom_help.htm"}},
    };
    std::map<std::string, std::string> checked; // link -> status
    for (walk const& w : walks)
        for (char const* path : w.pages) {
            http_answer const a = http_ask(d.http_port, http_get(std::string("/") + path, w.cookie));
            ASSERT_EQ(a.status, "HTTP/1.1 200 Ok") << path << "\n" << a.body;
            EXPECT_TRUE(has(a.body, "<html lang=\"de\">")) << path;
            expect_filled(a.body, path);
            for (size_t at = a.body.find("href=\""); at != std::string::npos; at = a.body.find("href=\"", at + 1)) {
                std::string link = a.body.substr(at + 6, a.body.find('"', at + 6) - at - 6);
                link = link.substr(0, link.find_first_of("?#"));
                if (link.size() < 5 || link.compare(link.size() - 4, 4, ".htm") != 0 ||
                    link.find("://") != std::string::npos || link == "logout.htm" || link == "login.htm")
                    continue;
                if (link[0] != '/')
                    link = "/" + link;
                if (checked.count(link))
                    continue;
                checked[link] = http_ask(d.http_port, http_get(link, w.cookie)).status;
                EXPECT_EQ(checked[link], "HTTP/1.1 200 Ok") << path << " links to " << link;
            }
        }
    EXPECT_GT(checked.size(), 15u);
}

} // namespace
