// The operator console against the running daemon: its first request gets
// the whole state, the next ones wait for the changes of the extensions it
// watches; and the call lists of the administration pages. Every answer is
// read by a strict XML parser (Python's expat).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using console_clock_type = std::chrono::steady_clock;

double seconds_since(console_clock_type::time_point t) { return std::chrono::duration<double>(console_clock_type::now() - t).count(); }

using test_text::has;

// What the script prints for the document, or "PARSE ERROR ..." when the
// document is not well-formed XML. The script gets the document as its file.
std::string run_python_on(std::string const& dir, std::string const& document, std::string const& script)
{
    static int n = 0;
    std::string const file = dir + "/answer" + std::to_string(++n) + ".xml";
    std::ofstream(file, std::ios::binary) << document;
    std::string const program = dir + "/read" + std::to_string(n) + ".py";
    std::ofstream(program) << "import sys, xml.etree.ElementTree as E\n"
                              "try:\n"
                              "    root = E.parse(sys.argv[1]).getroot()\n"
                              "except Exception as e:\n"
                              "    sys.stdout.write('PARSE ERROR %s' % e)\n"
                              "    sys.exit(0)\n"
                           << script;
    std::string out;
    FILE* p = popen(("python3 " + program + " " + file).c_str(), "r");
    if (!p)
        return "no python3";
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, got);
    pclose(p);
    return out;
}

// Extension 41 is the operator (and administers the domain); it watches "4*"
// (with a run of blanks in the list). 42 carries hostile texts in every
// field the console shows; 43 lets only 49 watch it; 44 is plain; 50 is not
// in the list.
std::vector<table_row> console_rows()
{
    std::vector<table_row> rows = {
        {"domains", 1, {{"name", "localhost"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
    };
    struct ext {
        int id;
        char const* name;
        std::vector<std::pair<std::string, std::string>> user, extension;
    } const exts[] = {
        {1, "41", {}, {{"web_pass", "pw-41"}, {"password", "pw41-secret"}, {"admin", "true"}, {"pacusers", "4*   5x"}}},
        {2, "42", {{"credit", "1<2&3"}},
            {{"web_pass", "pw-42"}, {"password", "pw42-secret"}, {"first_name", " <b>\"Eve\" & 'Co'</b>"},
                {"display_name", "]]> <!--"}, {"dnd", "true"}, {"cfb", "200<x>&"}, {"vm_indicator", "a&b"}}},
        {3, "43", {{"dialog_subscribe", "49"}}, {{"web_pass", "pw-43"}, {"dnd", "true"}}},
        {4, "44", {}, {{"web_pass", "pw-44"}, {"password", "pw44-secret"}}},
        {5, "50", {}, {{"web_pass", "pw-50"}, {"dnd", "true"}}},
    };
    for (ext const& e : exts) {
        std::string const id = std::to_string(e.id);
        std::vector<std::pair<std::string, std::string>> user = {
            {"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}};
        user.insert(user.end(), e.user.begin(), e.user.end());
        rows.push_back({"users", e.id, user});
        rows.push_back({"user_alias", e.id, {{"user", id}, {"domain", "1"}, {"name", e.name}, {"display", e.name}}});
        rows.push_back({"extensions", e.id, e.extension});
    }
    return rows;
}

class Console : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;
    std::string console, admin41;

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        o.settings["web_long_poll_timeout"] = "1500";
        o.rows = console_rows();
    }
    void start()
    {
        ASSERT_TRUE(d.start(o)) << d.error;
        console = http_session(d.http_port, "41", "pw-41", "console");
        admin41 = http_session(d.http_port, "41", "pw-41", "domain");
        ASSERT_EQ(console.size(), 20u) << console;
        ASSERT_EQ(admin41.size(), 20u) << admin41;
    }
    http_answer ajax(std::string const& cookie, std::string const& query)
    {
        return http_ask(d.http_port, http_get("/ajax.htm?" + query, cookie));
    }
    // The domain administrator's account form: one column of an extension.
    void set_column(int account, std::string const& column, std::string const& value)
    {
        http_answer const a = http_ask(d.http_port,
            http_post_form("/dom_index.htm", admin41,
                {{"id", std::to_string(account)}, {"editaccount", "Save"}, {column, value}}));
        ASSERT_FALSE(a.status.empty());
    }
    std::string py(std::string const& document, std::string const& script)
    {
        return run_python_on(d.root(), document, script);
    }
};

TEST_F(Console, StartGivesTheWholeStateOfTheWatchedExtensions)
{
    start();
    http_answer const a = ajax(console, "action=waccalls&token=start");
    ASSERT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    EXPECT_EQ(a.header("Content-Type"), "text/xml");
    EXPECT_FALSE(has(a.body, console)) << "the session id stays in its cookie";
    // In name order; 43 does not let 41 watch it, 50 is not in the list, the
    // operator itself is "me".
    std::string const summary = py(a.body,
        "print(root.tag, root.findtext('responseType'))\n"
        "print('me', root.find('me').findtext('account'), root.find('me').findtext('doNotDisturb'))\n"
        "print('watched', ' '.join(e.findtext('account') for e in root.find('extensions').findall('extension')))\n"
        "e = root.find('extensions').find('extension')\n"
        "for n in ('firstName', 'lastName', 'doNotDisturb', 'voicemail', 'credit', 'registered'):\n"
        "    print(n, repr(e.findtext(n)))\n"
        "print('busy', repr(e.find('forward').findtext('busy')))\n");
    EXPECT_EQ(summary,
        "resultSet full\n"
        "me 41 \n"
        "watched 42 44\n"
        "firstName ' <b>\"Eve\" & \\'Co\\'</b>'\n"
        "lastName ']]> <!--'\n"
        "doNotDisturb 'true'\n"
        "voicemail 'a&b'\n"
        "credit '1<2&3'\n"
        "registered 'false'\n"
        "busy '200<x>&'\n")
        << a.body;
}

TEST_F(Console, NextRequestWaitsForAChangeOfAWatchedExtension)
{
    start();
    ASSERT_EQ(ajax(console, "action=waccalls&token=start").status, "HTTP/1.1 200 Ok");

    // A change before the poll has begun to wait is not kept for it, so the
    // DND of 42 is switched to and fro until the poll answers with it.
    console_clock_type::time_point const deadline = console_clock_type::now() + 40s;
    http_answer a;
    bool on = false;
    do {
        auto poll = std::async(std::launch::async, [&] { return ajax(console, "action=waccalls&token=next"); });
        do
            set_column(2, "dnd", (on = !on) ? "true" : "false");
        while (poll.wait_for(1s) != std::future_status::ready && console_clock_type::now() < deadline);
        ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
        a = poll.get();
    } while (!has(a.body, "<Extensions>") && console_clock_type::now() < deadline);
    ASSERT_EQ(a.status, "HTTP/1.1 200 Ok");
    std::string const summary = py(a.body,
        "print(root.findtext('responseType'))\n"
        "x = root.find('Extensions')\n"
        "print(sorted(set(e.findtext('account') for e in x.findall('extension'))))\n"
        "print(x.findall('extension')[-1].findtext('firstName'))\n");
    EXPECT_EQ(summary, "partial\n['42']\n <b>\"Eve\" & 'Co'</b>\n") << a.body;
}

TEST_F(Console, ChangesTheConsoleDoesNotWatchWakeNothing)
{
    start();
    ASSERT_EQ(ajax(console, "action=waccalls&token=start").status, "HTTP/1.1 200 Ok");
    // 43 refuses the operator, 50 is not in its list, a first name is no
    // column the console is told of: the poll ends at its time-out (1.5 s
    // plus a pause of 0.5 to 1 s) with nothing in it.
    console_clock_type::time_point const t = console_clock_type::now();
    auto poll = std::async(std::launch::async, [&] { return ajax(console, "action=waccalls&token="); });
    bool on = false;
    while (poll.wait_for(200ms) != std::future_status::ready && seconds_since(t) < 20) {
        on = !on;
        set_column(3, "dnd", on ? "true" : "false");
        set_column(5, "dnd", on ? "true" : "false");
        set_column(2, "first_name", on ? "A" : "B");
    }
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
    http_answer const a = poll.get();
    double const took = seconds_since(t);
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok");
    EXPECT_EQ(py(a.body, "print(root.findtext('responseType'), [c.tag for c in root])\n"),
        "partial ['responseType']\n")
        << a.body;
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 10.0);
}

// A call between two watched extensions: the console is told of it, the call
// lists show it to the administrators of its domain and to the system's, and
// not to another domain's.
TEST_F(Console, CallsReachTheConsoleAndTheCallLists)
{
    REQUIRE_TOOL(baresip);
    o.rows.push_back({"domains", 2, {{"name", "other.test"}}});
    o.rows.push_back({"domain_alias", 2, {{"domain", "2"}, {"name", "other.test"}}});
    o.rows.push_back({"users", 6, {{"alias", "6"}, {"domain", "2"}, {"type", "extensions"}, {"id", "6"}}});
    o.rows.push_back({"user_alias", 6, {{"user", "6"}, {"domain", "2"}, {"name", "61"}, {"display", "61"}}});
    o.rows.push_back({"extensions", 6, {{"web_pass", "pw-61"}, {"admin", "true"}}});
    // A page with the call list tag, asking for every domain's calls.
    ASSERT_TRUE(d.prepare()) << d.error;
    std::filesystem::create_directories(d.dir() + "/html");
    std::ofstream(d.dir() + "/html/calls_tag.htm") << "<table>{ssi call_list}</table>";
    start();
    std::string const admin2 = http_session(d.http_port, "61@other.test", "pw-61", "domain");
    std::string const system = http_session(d.http_port, "admin", initial_admin_password(d), "system");
    ASSERT_EQ(admin2.size(), 20u);
    ASSERT_EQ(system.size(), 20u);
    ASSERT_EQ(ajax(console, "action=waccalls&token=start").status, "HTTP/1.1 200 Ok");

    soft_phone p42, p44;
    std::string const base = d.root() + "/phones";
    ASSERT_TRUE(p42.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_TRUE(p44.start(base + "/44", "44", "pw44-secret", d.sip_udp_port));
    std::chrono::milliseconds const step(10000);
    ASSERT_NE(p42.wait_for("registered successfully", step), std::string::npos) << p42.output();
    ASSERT_NE(p44.wait_for("registered successfully", step), std::string::npos) << p44.output();

    // 42 calls 44, whose phone answers by itself; the console is told of
    // the legs. It polls all the while (a change is kept only for a poll
    // that waits), until a call came or the hang-up is long past.
    console_clock_type::time_point const deadline = console_clock_type::now() + 40s;
    std::atomic<bool> hung_up {false};
    auto polls = std::async(std::launch::async, [&] {
        http_answer got;
        while (console_clock_type::now() < deadline) {
            got = ajax(console, "action=waccalls&token=next");
            if (has(got.body, "<Calls>") || hung_up)
                break;
        }
        return got;
    });
    p42.command("/dial sip:44@localhost");
    ASSERT_NE(p42.wait_for("Call established", step), std::string::npos) << p42.output();
    // A change reaches only a poll that waits: on a loaded machine the call's
    // first changes may fall before the first poll arrives. Holding and
    // resuming changes the call again until a poll has seen it.
    for (int i = 0; i < 8 && polls.wait_for(3s) != std::future_status::ready; i++)
        p42.command(i % 2 == 0 ? "/hold" : "/resume");
    std::string call;
    auto check_call = [&](http_answer const& a) {
        call = py(a.body,
        "c = root.find('Calls').find('Call')\n"
        "print([x.tag for x in c])\n"
        "print(c.findtext('from'), c.findtext('to'), c.findtext('type'), bool(c.findtext('id')))\n");
    EXPECT_EQ(call,
        "['id', 'type', 'to', 'from', 'state', 'start', 'trunk', 'display']\n"
        "42 44 attendant True\n")
        << a.body;
    };

    // The call list: every call for the system's administrator, the own
    // domain's for the others, whatever they ask. A stale token is answered
    // after the pause.
    std::string const count_calls = "print(root.tag, root.findtext('Token') is not None, len(root.find('Calls')))\n";
    struct row {
        std::string const* cookie;
        char const* flag;
        char const* expected;
    } const rows[] = {
        {&system, "false", "ResultSet True 1\n"},
        {&admin41, "false", "ResultSet True 1\n"},
        {&admin41, "true", "ResultSet True 1\n"},
        {&admin2, "false", "ResultSet True 0\n"},
        {&admin2, "true", "ResultSet True 0\n"},
    };
    for (row const& r : rows) {
        http_answer const list = ajax(*r.cookie, std::string("action=call_list&token=stale&domain=") + r.flag);
        EXPECT_EQ(list.status, "HTTP/1.1 200 Ok") << list.head;
        EXPECT_EQ(py(list.body, count_calls), r.expected) << r.flag << "\n" << list.body;
    }
    // The tag: the rows of the domain's calls, each with its end link, for
    // the administrators of the domain and of the system; none for another
    // domain's.
    std::pair<std::string const*, int> const tag_rows[] = {{&system, 1}, {&admin41, 1}, {&admin2, 0}};
    for (auto const& [cookie, rows] : tag_rows) {
        http_answer const page = http_ask(d.http_port, http_get("/calls_tag.htm", *cookie));
        EXPECT_EQ(page.status, "HTTP/1.1 200 Ok");
        size_t count = 0;
        for (size_t at = page.body.find("?delete_call="); at != std::string::npos;
             at = page.body.find("?delete_call=", at + 1))
            count++;
        EXPECT_EQ(count, size_t(rows)) << page.body;
        EXPECT_EQ(has(page.body, "<tr><td>"), rows > 0) << page.body;
    }
    p42.command("/hangup");
    hung_up = true;
    ASSERT_EQ(polls.wait_for(60s), std::future_status::ready);
    check_call(polls.get());
}

// The console page in headless Chromium: it shows the two watched extensions,
// and the caller's state changes within two seconds of the call starting.
class ConsolePage : public Console, public ::testing::WithParamInterface<char const*> { };

TEST_P(ConsolePage, ShowsACallWithinTwoSeconds)
{
    REQUIRE_TOOL(baresip);
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    start();
    soft_phone p42, p44;
    std::string const base = d.root() + "/phones";
    ASSERT_TRUE(p42.start(base + "/42", "42", "pw42-secret", d.sip_udp_port));
    ASSERT_TRUE(p44.start(base + "/44", "44", "pw44-secret", d.sip_udp_port));
    std::chrono::milliseconds const step(10000);
    ASSERT_NE(p42.wait_for("registered successfully", step), std::string::npos) << p42.output();
    ASSERT_NE(p44.wait_for("registered successfully", step), std::string::npos) << p44.output();

    // The script bounds its own run (80 s); its lines are read as they come.
    std::string const command = "/usr/bin/python3 " + source_dir() + "/tests/webadmin/console_browser.py http://127.0.0.1:" +
        std::to_string(d.http_port) + " 41 pw-41 " + GetParam() + " 42 44 2>&1";
    FILE* script = popen(command.c_str(), "r");
    ASSERT_NE(script, nullptr);
    std::string out;
    auto next_line = [&]() {
        char line[4096];
        if (!fgets(line, sizeof line, script))
            return std::string();
        out += line;
        return std::string(line);
    };
    std::string line;
    while (!(line = next_line()).empty() && line != "ready\n") {
    }
    bool const ready = line == "ready\n";
    double established = 0, changed = 0;
    if (ready) {
        p42.command("/dial sip:44@localhost");
        if (p42.wait_for("Call established", step) != std::string::npos)
            established = std::chrono::duration<double>(console_clock_type::now().time_since_epoch()).count();
        while (!(line = next_line()).empty())
            if (line.rfind("changed ", 0) == 0)
                changed = std::stod(line.substr(8));
    } else
        while (!next_line().empty()) {
        }
    int const status = pclose(script);
    ASSERT_TRUE(ready) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, "passed")) << out;
    ASSERT_GT(established, 0) << p42.output();
    ASSERT_GT(changed, 0) << out;
    // The page may show the call while it rings, before it is up.
    EXPECT_LT(changed - established, 2.0) << out;
    p42.command("/hangup");
}

INSTANTIATE_TEST_SUITE_P(Pages, ConsolePage, ::testing::Values("usr_monitor.htm", "wac.htm"),
    [](::testing::TestParamInfo<char const*> const& info) {
        return std::string(info.param).substr(0, std::string(info.param).find('.'));
    });

} // namespace
