// Requests that a page of another site makes the administrator's browser
// send: a link or a form of its own, carrying the session cookie. Each
// action that changes state runs only from a POST of the same origin that
// carries the session's form token; every other way of asking for it
// changes nothing on disk. Sent from 127.0.0.2, so that no loopback
// exemption hides anything.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/archive_support.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"
#include "tests/support/web_client.h"
#include "tests/webadmin/roles.h"
#include "webadmin/actions.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

namespace fs = std::filesystem;

std::vector<table_row> rows()
{
    std::vector<table_row> r = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domains", 2, {{"name", "other.test"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
        {"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}},
        {"domain_alias", 3, {{"domain", "2"}, {"name", "other-alias.test"}}},
        {"dial_plan", 1, {{"domain", "1"}, {"name", "plan-one"}}},
        {"dial_plan", 2, {{"domain", "1"}, {"name", "plan-two"}}},
        {"dial_plan_entry", 1, {{"id", "2"}, {"pref", "100"}, {"pattern", "entry-one"}}},
        {"trunks", 1, {{"domain", "1"}, {"name", "Carrier"}}},
        {"button_lists", 1, {{"domain", "1"}, {"name", "Keys"}}},
        {"adrbook", 1, {{"domain", "1"}, {"number", "4930123"}, {"first", "Ada"}}},
        {"accesslist", 1, {{"adr", "192.0.2.0"}, {"mask", "24"}, {"type", "allow"}}},
    };
    // 41 administers localhost, 42 is its user, 43 administers other.test.
    int const domain_of[] = {0, 1, 1, 2, 1};
    for (int n = 1; n <= 4; n++) {
        std::string const id = std::to_string(n), domain = std::to_string(domain_of[n]);
        std::string const name = std::to_string(40 + n);
        r.push_back({"users", n, {{"alias", id}, {"domain", domain}, {"type", "extensions"}, {"id", id}}});
        r.push_back({"user_alias", n, {{"user", id}, {"domain", domain}, {"name", name}, {"display", name}}});
        std::vector<std::pair<std::string, std::string>> ext = {{"web_pass", "pw-" + name}, {"dnd", "false"}};
        if (n == 1 || n == 3)
            ext.push_back({"admin", "true"});
        r.push_back({"extensions", n, ext});
    }
    return r;
}

using test_text::has;

// How the request reaches the daemon.
enum class way {
    link,          // a GET from another site's link or script: the fields in the query
    no_token,      // a POST of the fields alone
    wrong_token,   // a POST with a token that is not the session's
    other_origin,  // the right token, but an Origin of another site
    other_referer, // the right token, no Origin and a Referer of another site
    own_page,      // the right token from a page of this server
};
char const* const way_names[] = {"link", "no token", "wrong token", "other origin", "other referer", "own page"};

class CrossSite : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::map<std::string, std::string> cookie, token; // by role

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.rows = rows();
        ASSERT_TRUE(d.start(o)) << d.error;
        cookie = webadmin_test::log_in_roles(d);
        for (auto const& [role, id] : cookie) {
            ASSERT_EQ(id.size(), 20u) << role << " could not log in: " << id;
            // What the home page's forms carry (checked where the pages are).
            token[role] = form_token_book::get(id);
        }
    }
    // Rows are written behind: the backup download writes every one first.
    void written() { http_ask(d.http_port, http_get("/pbx.tar", cookie.at("admin"))); }
    std::string row(std::string const& table, int id) const
    {
        return d.read_file(table + "/" + std::to_string(id) + ".xml");
    }
    bool any_row_with(std::string const& table, std::string const& text) const
    {
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(d.dir() + "/" + table, ec))
            if (e.path().extension() == ".xml" && e.path().filename() != "table.xml" &&
                has(archive_support::slurp(e.path().string()), text))
                return true;
        return false;
    }
    // One request from 127.0.0.2 as the role's browser sends it.
    http_answer ask(std::string const& role, std::string const& page, std::string const& query,
        form_fields_list const& fields, way w, bool multipart = false)
    {
        std::string const host = "Host: 127.0.0.1:" + std::to_string(d.http_port) + "\r\n";
        std::string const own = "http://127.0.0.1:" + std::to_string(d.http_port);
        std::string head = "Cookie: session=" + cookie.at(role) + "\r\n";
        if (w == way::link) {
            std::string q = query;
            std::string const f = form_body(fields);
            if (!f.empty())
                q += (q.empty() ? "?" : "&") + f;
            return ask_from(page + q, "GET", host + head + "Referer: http://attacker.example/page.htm\r\n", "", "");
        }
        form_fields_list sent = fields;
        if (w == way::wrong_token)
            sent.push_back({"form_token", std::string(32, 'a')});
        else if (w != way::no_token)
            sent.push_back({"form_token", token.at(role)});
        if (w == way::other_origin)
            head += "Origin: http://attacker.example\r\n";
        else if (w == way::other_referer)
            head += "Referer: http://attacker.example/page.htm\r\n";
        else
            head += "Origin: " + own + "\r\nReferer: " + own + page + "\r\n";
        if (!multipart)
            return ask_from(page + query, "POST", host + head, "application/x-www-form-urlencoded", form_body(sent));
        std::vector<form_part> parts;
        for (auto const& [name, value] : sent)
            parts.push_back({name, value});
        return ask_from(page + query, "POST", host + head, "multipart/form-data; boundary=XyZ",
            multipart_body("XyZ", parts));
    }
    http_answer ask_from(std::string const& target, std::string const& method, std::string const& head,
        std::string const& type, std::string const& body)
    {
        std::string r = method + " " + target + " HTTP/1.1\r\n" + head;
        if (!type.empty())
            r += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        return http_ask(d.http_port, r, 15s, false, "127.0.0.2");
    }
};

TEST_F(CrossSite, EveryChangeNeedsAPostWithTheSessionsTokenFromItsOwnSite)
{
    struct change {
        char const* what;
        char const* role;
        char const* page;
        form_fields_list fields;
        std::function<bool()> done; // the change is on disk
        bool multipart = false;
        char const* query = ""; // fields a button adds to the page's address
    };
    std::vector<change> const changes = {
        {"a new domain", "admin", "/reg_domains.htm", {{"adddomain", "Add"}, {"primary_name", "new.test"}},
            [&] { return any_row_with("domains", "new.test"); }},
        {"a domain name deleted", "admin", "/reg_domains.htm", {}, [&] { return row("domain_alias", 3).empty(); },
            false, "?domaindel=3"},
        {"the settings: log level", "admin", "/reg_settings.htm", {{"save", "Save"}, {"log_level", "9"}},
            [&] { return has(d.read_file("pbx.xml"), "<log_level>9</log_level>"); }},
        {"an access list entry deleted", "admin", "/reg_access.htm", {},
            [&] { return row("accesslist", 1).empty(); }, false, "?da=1"},
        {"the domain's settings", "dom1", "/dom_settings.htm", {{"editdomain", "Save"}, {"area_code", "555"}},
            [&] { return has(row("domains", 1), "<area_code>555</area_code>"); }},
        {"a new trunk", "dom1", "/dom_trunks.htm", {{"addtrunk", "Add"}, {"name", "NewCarrier"}},
            [&] { return any_row_with("trunks", "NewCarrier"); }},
        {"a trunk deleted", "dom1", "/dom_trunks.htm", {}, [&] { return row("trunks", 1).empty(); }, false,
            "?trunkdel=1"},
        {"a new dial plan", "dom1", "/dom_dialplans.htm", {{"adddialplan", "Add"}, {"name", "plan-three"}},
            [&] { return any_row_with("dial_plan", "plan-three"); }},
        {"a dial plan deleted", "dom1", "/dom_dialplans.htm", {}, [&] { return row("dial_plan", 1).empty(); }, false,
            "?dialplandel=1"},
        {"a dial plan entry deleted", "dom1", "/dom_dialplan_edit.htm", {},
            [&] { return row("dial_plan_entry", 1).empty(); }, false, "?dialentrydel=1"},
        {"a new account", "dom1", "/dom_accounts.htm", {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "60"}},
            [&] { return any_row_with("user_alias", ">60<"); }},
        {"accounts disabled", "dom1", "/dom_accounts.htm", {{"disable_selected", "Disable"}, {"extensions_2", "on"}},
            [&] { return has(row("users", 2), "<disabled>true</disabled>"); }},
        {"a button profile deleted", "dom1", "/dom_accounts.htm", {}, [&] { return row("button_lists", 1).empty(); },
            false, "?bd=1"},
        {"an address book entry deleted", "dom1", "/dom_adrbook.htm", {}, [&] { return row("adrbook", 1).empty(); },
            false, "?adrbookdel=1"},
        {"an address book entry", "user", "/usr_adrbook.htm",
            {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Linked"}, {"number", "5553001"}},
            [&] { return any_row_with("adrbook", "Linked"); }},
        {"an address book uploaded", "dom1", "/dom_adrbook.htm",
            {{"loadadrbook", "Load"}, {"csv", "Uploaded,Entry,5557001\r\n"}},
            [&] { return any_row_with("adrbook", "5557001"); }, true},
    };
    for (change const& c : changes) {
        for (way w : {way::link, way::no_token, way::wrong_token, way::other_origin, way::other_referer}) {
            http_answer const a = ask(c.role, c.page, c.query, c.fields, w, c.multipart);
            written();
            EXPECT_FALSE(a.status.empty()) << c.what << " (" << way_names[int(w)] << "): no answer";
            EXPECT_FALSE(c.done()) << c.what << " happened from a request " << way_names[int(w)] << ": "
                                   << a.status;
        }
        http_answer const a = ask(c.role, c.page, c.query, c.fields, way::own_page, c.multipart);
        written();
        EXPECT_TRUE(has(a.status, " 200 ")) << c.what << ": " << a.status;
        // Answered with the way to the page, which a reload does not post again.
        EXPECT_TRUE(has(a.redirect, " 303 ")) << c.what << ": " << a.redirect;
        EXPECT_TRUE(c.done()) << c.what << " did not happen from the session's own page" ;
    }
}

// Every keyword the dispatcher runs as a change, and every value of
// "acc_action", from the dispatcher's own lists: a keyword added later is
// covered without a row here. Each is asked for by a link, a post without
// the token and a post from another origin, as the system administrator,
// with fields that would let most of them act; nothing on disk changes and
// the daemon keeps running (restart and shutdown are among them).
TEST_F(CrossSite, NoActionOfTheDispatcherRunsFromAnotherSite)
{
    std::vector<form_fields_list> asks;
    form_fields_list const common = {{"extensions_2", "on"}, {"trunks_1", "on"}, {"primary_name", "cross.test"},
        {"name", "Crossed"}, {"first", "Crossed"}, {"number", "5559999"}, {"account1", "77"}, {"type", "extensions"},
        {"contact", "sip:77@192.0.2.7"}, {"csv", "Crossed,Entry,5559998\r\n"}, {"log_level", "9"},
        {"adr", "198.51.100.0"}, {"mask", "24"}};
    for (str const& k : state_changing_form_keywords()) {
        form_fields_list f = common;
        f.push_back({std::string(reinterpret_cast<char const*>(k.bytes()), size_t(k.length())), "1"});
        asks.push_back(f);
    }
    for (str const& v : account_action_values()) {
        form_fields_list f = common;
        f.push_back({"acc_action", std::string(reinterpret_cast<char const*>(v.bytes()), size_t(v.length()))});
        asks.push_back(f);
    }
    ASSERT_GT(asks.size(), 60u);
    // Every file of the daemon's folder but its logs, by path: its size and
    // time (a file is rewritten whole through a new one, whose time is new).
    auto files = [&] {
        std::map<std::string, std::string> out;
        // The daemon writes a file whole through a temporary one it renames:
        // a name that vanishes while the walk passes is passed over, and the
        // walk goes on with the rest of its folder.
        std::function<void(fs::path const&)> walk = [&](fs::path const& dir) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                fs::path const p = it->path();
                std::error_code gone;
                fs::file_status const st = fs::symlink_status(p, gone);
                if (gone)
                    continue;
                if (fs::is_directory(st)) {
                    walk(p);
                    continue;
                }
                if (!fs::is_regular_file(st) || p.extension() == ".log" || p.extension() == ".txt" ||
                    p.extension() == ".tar")
                    continue;
                auto const size = fs::file_size(p, gone);
                auto const time = fs::last_write_time(p, gone);
                if (!gone)
                    out[p.string().substr(d.dir().size())] =
                        std::to_string(size) + " " + std::to_string(time.time_since_epoch().count());
            }
            if (ec && ec != std::errc::no_such_file_or_directory)
                ADD_FAILURE() << "walking " << dir << ": " << ec.message();
        };
        walk(d.dir());
        return out;
    };
    written();
    auto const before = files();
    // All keywords one way, then the folder compared: a change names the
    // way; the file names the kind of row. The system administrator passes
    // every right, so only the token stands in the way; the other ways and
    // roles are in the table above.
    for (auto const& [role, page] : std::vector<std::pair<std::string, std::string>> {{"admin", "/reg_index.htm"}}) {
        for (way w : {way::link, way::no_token, way::other_origin}) {
            for (form_fields_list const& f : asks) {
                http_answer const a = ask(role, page, "", f, w);
                EXPECT_FALSE(a.status.empty()) << role << " " << f.back().first << " (" << way_names[int(w)]
                                               << "): no answer";
            }
            written();
            ASSERT_TRUE(d.running()) << role << " (" << way_names[int(w)] << ") stopped the daemon";
            auto const after = files();
            for (auto const& [path, content] : after) {
                auto const i = before.find(path);
                EXPECT_TRUE(i != before.end() && i->second == content)
                    << role << " (" << way_names[int(w)] << ") changed " << path;
            }
            for (auto const& [path, content] : before)
                EXPECT_TRUE(after.count(path)) << role << " (" << way_names[int(w)] << ") removed " << path;
        }
    }
}

TEST_F(CrossSite, TheConsoleChangesNothingWithoutTheToken)
{
    // Do-not-disturb of the user's own extension (row 2) through the
    // portal's AJAX word.
    auto dnd = [&] { return has(row("extensions", 2), "<dnd>true</dnd>"); };
    for (way w : {way::link, way::no_token, way::wrong_token, way::other_origin, way::other_referer}) {
        ask("user", "/ajax.htm", "?action=pacdnd", {}, w);
        written();
        EXPECT_FALSE(dnd()) << "do-not-disturb switched by a request " << way_names[int(w)];
    }
    ask("user", "/ajax.htm", "?action=pacdnd", {}, way::own_page);
    written();
    EXPECT_TRUE(dnd()) << d.output();
    // A script of the page sends the token as a header.
    std::string const host = "Host: 127.0.0.1:" + std::to_string(d.http_port) + "\r\n";
    http_answer const a = ask_from("/ajax.htm?action=pacdnd", "POST",
        host + "Cookie: session=" + cookie.at("user") + "\r\nX-Form-Token: " + token.at("user") + "\r\n",
        "text/plain", "");
    EXPECT_TRUE(has(a.status, " 200 ")) << a.status;
    written();
    EXPECT_FALSE(dnd());
    // Reading goes on as before, by GET.
    http_answer const read = ask_from("/ajax.htm?action=pacusers", "GET",
        host + "Cookie: session=" + cookie.at("user") + "\r\n", "", "");
    EXPECT_TRUE(has(read.body, "<Me>")) << read.status << read.body;
}

TEST_F(CrossSite, ATokenIsTheSessionsOwnAndANewLoginGetsANewOne)
{
    // The domain administrator's token does not serve the user's session.
    form_fields_list const f = {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Borrowed"},
        {"number", "5553002"}, {"form_token", token.at("dom1")}};
    std::string const host = "Host: 127.0.0.1:" + std::to_string(d.http_port) + "\r\n";
    ask_from("/usr_adrbook.htm", "POST", host + "Cookie: session=" + cookie.at("user") + "\r\n",
        "application/x-www-form-urlencoded", form_body(f));
    written();
    EXPECT_FALSE(any_row_with("adrbook", "Borrowed"));
    // A logout and a login again: the token of the earlier login is void.
    std::string const old = token.at("user");
    http_ask(d.http_port, http_get("/logout.htm", cookie.at("user")));
    std::string const again = http_session(d.http_port, "42", "pw-42", "user");
    ASSERT_EQ(again.size(), 20u);
    std::string const fresh = form_token_book::get(again);
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, old);
    form_fields_list g = {{"addadrbook", "Save"}, {"mode", "personal"}, {"first", "Stale"}, {"number", "5553003"},
        {"form_token", old}};
    ask_from("/usr_adrbook.htm", "POST", host + "Cookie: session=" + again + "\r\n",
        "application/x-www-form-urlencoded", form_body(g));
    written();
    EXPECT_FALSE(any_row_with("adrbook", "Stale"));
    g.back().second = fresh;
    ask_from("/usr_adrbook.htm", "POST", host + "Cookie: session=" + again + "\r\n",
        "application/x-www-form-urlencoded", form_body(g));
    written();
    EXPECT_TRUE(any_row_with("adrbook", "Stale"));
}

TEST_F(CrossSite, PagesPostWhereTheyLinkedAChange)
{
    // The lists that offered a link to delete now offer a button of the
    // footer's form, which carries the token.
    struct list_page {
        char const* role;
        char const* page;
        char const* change; // the address of the change, as the link had it
    };
    for (auto const& [role, t] : token)
        EXPECT_EQ(t.size(), 32u) << role << ": the home page carries no form token";
    for (list_page const& p : std::vector<list_page> {{"admin", "/reg_domains.htm", "reg_domains.htm?domaindel="},
             {"admin", "/reg_access.htm", "reg_access.htm?da="},
             {"dom1", "/dom_dialplans.htm", "dom_dialplans.htm?dialplandel="}}) {
        http_answer const a = http_ask(d.http_port, http_get(p.page, cookie.at(p.role)));
        EXPECT_TRUE(has(a.body, std::string("formaction=\"") + p.change)) << p.page << ":\n" << a.head << a.body;
        EXPECT_FALSE(has(a.body, std::string("href=\"") + p.change)) << p.page;
        EXPECT_TRUE(has(a.body, "<form id=\"post_action\" method=\"post\" hidden><input type=\"hidden\" "
                                "name=\"form_token\" value=\"" + token.at(p.role) + "\">"))
            << p.page;
    }
}

} // namespace
