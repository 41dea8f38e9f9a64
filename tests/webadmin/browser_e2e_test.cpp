// A fresh installation, end to end: in headless Chromium the system
// administrator creates a domain, two extensions, a trunk that registers at
// Kamailio (the provider, which asks each call for the trunk's Digest) and a
// dial plan that sends numbers starting with 0 to it. Two baresip phones
// register with the passwords given there and call each other; then one
// calls an outside number, a phone registered at the provider, through the
// trunk. Each call carries a tone each way. Last, the pages show both
// phones registered, and the call records pages both calls with their
// numbers. Screenshots of the steps go to the
// build folder (screenshots/e2e-*.png).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/webadmin/browser_run.h"
#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

namespace fs = std::filesystem;

using test_text::has;

std::chrono::milliseconds const browser_e2e_step(15000);

std::string const browser_e2e_domain = "example.test";
// The trunk's account at the provider, and the outside number, which is a
// phone registered at the provider.
std::string const account = "4930123", account_password = "trunk-secret", outside = "0301234567";

// The lines of the script's output that start with the prefix, without it.
std::vector<std::string> lines_of(std::string const& out, std::string const& prefix)
{
    std::vector<std::string> found;
    for (size_t at = 0; at < out.size();) {
        size_t const end = std::min(out.find('\n', at), out.size());
        if (out.compare(at, prefix.size(), prefix) == 0)
            found.push_back(out.substr(at + prefix.size(), end - at - prefix.size()));
        at = end + 1;
    }
    return found;
}

// The cells of a row as the script prints it (joined by " | ").
std::vector<std::string> cells_of(std::string const& row)
{
    std::vector<std::string> cells;
    for (size_t at = 0;;) {
        size_t const bar = row.find(" | ", at);
        cells.push_back(row.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos)
            return cells;
        at = bar + 3;
    }
}

// Whether a row (start, from, to, talk time, ...) holds the caller and the
// callee, each as the number or a name with the number, and a talk time.
bool row_of(std::string const& row, std::string const& from, std::string const& to)
{
    std::vector<std::string> const cells = cells_of(row);
    auto shows = [](std::string const& cell, std::string const& number) {
        return cell == number || has(cell, "(" + number + ")");
    };
    return cells.size() >= 4 && shows(cells[1], from) && shows(cells[2], to) && !cells[3].empty();
}

std::string joined(std::vector<std::string> const& rows)
{
    std::string out;
    for (std::string const& r : rows)
        out += "  " + r + "\n";
    return out;
}

// A call between two phones: established on both, a tone heard each way,
// ended by the caller. The recordings are removed afterwards, so that the
// next call of a phone is heard in a file of its own.
void call_with_tones(soft_phone& caller, soft_phone_audio const& a_caller, soft_phone& callee,
    soft_phone_audio const& a_callee, std::string const& target, daemon_process& d)
{
    size_t const caller_mark = caller.output().size(), callee_mark = callee.output().size();
    caller.command("/dial " + target);
    ASSERT_NE(callee.wait_for("Call established", browser_e2e_step, callee_mark), std::string::npos)
        << "callee:\n"
        << callee.output() << "\ncaller:\n"
        << caller.output() << "\ndaemon:\n"
        << d.output();
    ASSERT_NE(caller.wait_for("Call established", browser_e2e_step, caller_mark), std::string::npos) << caller.output();
    std::string report;
    EXPECT_TRUE(hears_tone(a_callee.record, caller_hz, browser_e2e_step, report)) << report << "\n" << callee.output();
    EXPECT_TRUE(hears_tone(a_caller.record, callee_hz, browser_e2e_step, report)) << report << "\n" << caller.output();
    caller.command("/hangup");
    EXPECT_NE(callee.wait_for("session closed", browser_e2e_step, callee_mark), std::string::npos)
        << callee.output() << "\ndaemon:\n"
        << d.output();
    EXPECT_NE(caller.wait_for("terminated", browser_e2e_step, caller_mark), std::string::npos) << caller.output();
    std::vector<fs::path> recordings;
    for (std::string const& dir : {a_caller.record, a_callee.record})
        for (auto const& f : fs::directory_iterator(dir))
            recordings.push_back(f.path());
    for (fs::path const& f : recordings)
        fs::remove(f);
}

} // namespace

TEST(BrowserEndToEnd, FreshInstallationSetUpInTheBrowserThenPhonesCallAndTheRecordsShowIt)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(baresip);
    REQUIRE_TOOL(kamailio::program);
    REQUIRE_TOOL(kamailio::control_program);
    kamailio provider;
    ASSERT_TRUE(provider.start(account, account_password, true)) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    o.settings["trunk_retry_interval"] = "1";
    ASSERT_TRUE(d.start(o)) << d.error;

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_e2e.py";
    std::string const password = initial_admin_password(d);
    std::string const shots = TOLMUND_SCREENSHOTS;
    std::string const go = d.dir() + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << go;
    browser_run browser({script, base, password, browser_e2e_domain, shots, go, "127.0.0.1:" + std::to_string(provider.port),
                            account, account_password, outside, "2", "1", "201:Sip-201-secret", "202:Sip-202-secret"},
        d.dir());
    ASSERT_TRUE(browser.error.empty()) << browser.error;
    ASSERT_TRUE(browser.wait_for_line("ready", 180s)) << browser.out << browser.err << "\n" << provider.location_table();
    EXPECT_TRUE(has(browser.out, "tested: Entry 10: sip:" + outside + "@")) << browser.out;
    ASSERT_TRUE(provider.registered(account)) << provider.location_table();

    std::string const phones = d.root() + "/phones";
    fs::create_directories(phones);
    auto audio = [&](std::string const& name, double hz) {
        soft_phone_audio a;
        a.source = phones + "/tone-" + name + ".wav";
        a.record = phones + "/heard-" + name;
        a.codecs = "PCMU";
        EXPECT_TRUE(write_wav(a.source, tone(hz, 8000), 8000));
        return a;
    };
    soft_phone_audio const a201 = audio("201", caller_hz), a202 = audio("202", callee_hz),
                           a_out = audio("outside", callee_hz);

    soft_phone far;
    far.domain = "127.0.0.1";
    ASSERT_TRUE(far.start(phones + "/outside", outside, "unused", provider.port, a_out));
    soft_phone p201, p202;
    p201.domain = p202.domain = browser_e2e_domain;
    ASSERT_TRUE(p201.start(phones + "/201", "201", "Sip-201-secret", d.sip_udp_port, a201));
    ASSERT_TRUE(p202.start(phones + "/202", "202", "Sip-202-secret", d.sip_udp_port, a202));
    for (soft_phone* p : {&far, &p201, &p202})
        ASSERT_NE(p->wait_for("registered successfully", browser_e2e_step), std::string::npos) << p->output() << "\ndaemon:\n"
                                                                                   << d.output();
    ASSERT_TRUE(provider.registered(outside)) << provider.location_table();

    // Inside the domain, then out through the trunk and the provider.
    call_with_tones(p201, a201, p202, a202, "sip:202@" + browser_e2e_domain, d);
    if (HasFatalFailure())
        return;
    call_with_tones(p201, a201, far, a_out, "sip:" + outside + "@" + browser_e2e_domain, d);
    if (HasFatalFailure())
        return;
    // The provider challenged the call and let it through with the trunk's
    // credentials.
    EXPECT_GE(provider.statistic("core:rcv_requests_invite"), 2) << provider.control("stats.get_statistics all");

    // The records, in the same browser session.
    {
        int const fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "the script has no pipe open\n" << browser.out << browser.err;
        EXPECT_EQ(write(fd, "records\n", 8), 8);
        close(fd);
    }
    EXPECT_EQ(browser.finish(120s), 0) << browser.out << browser.err;
    // Both phones registered, each with its contact.
    EXPECT_TRUE(has(browser.out, "1 Reg.")) << browser.out;
    EXPECT_TRUE(has(browser.out, "REGISTER 201 sip:201-")) << browser.out;
    EXPECT_TRUE(has(browser.out, "REGISTER 202 sip:202-")) << browser.out;
    for (std::string const label : {"", "domain "}) {
        std::vector<std::string> const calls = lines_of(browser.out, label + "extension call: ");
        std::vector<std::string> const trunk_calls = lines_of(browser.out, label + "trunk call: ");
        // One row per call, newest first: the outside call, then 201 to 202;
        // both answered, so each with a talk time.
        ASSERT_EQ(calls.size(), 2u) << label << "\n" << browser.out;
        EXPECT_TRUE(row_of(calls[0], "201", outside)) << joined(calls);
        EXPECT_TRUE(row_of(calls[1], "201", "202")) << joined(calls);
        ASSERT_EQ(trunk_calls.size(), 1u) << label << "\n" << browser.out;
        EXPECT_TRUE(row_of(trunk_calls[0], "201", outside)) << joined(trunk_calls);
        EXPECT_TRUE(has(trunk_calls[0], "| carrier")) << joined(trunk_calls);
    }
    // Across all domains each call names its domain.
    for (std::string const& row : lines_of(browser.out, "extension call: "))
        EXPECT_EQ(cells_of(row).back(), browser_e2e_domain) << row;

    // The same pages in German: every text of theirs translated.
    std::string const anonymous = http_ask(d.http_port, http_get("/")).cookie();
    http_answer const in = http_ask(d.http_port,
        http_post("/login.htm", anonymous, "application/x-www-form-urlencoded",
            "login_account=admin&login_password=" + form_escape(password) + "&login_type=system&lang=de&login=Login"));
    ASSERT_TRUE(has(in.status, " 302 ")) << in.head;
    std::string const german = in.cookie();
    http_answer const system_page = http_ask(d.http_port, http_get("/reg_callog.htm", german));
    http_ask(d.http_port, http_get("/reg_edit_domain.htm?gotodomain=" + browser_e2e_domain, german));
    http_answer const domain_page = http_ask(d.http_port, http_get("/dom_callog.htm", german));
    for (http_answer const* page : {&system_page, &domain_page}) {
        EXPECT_EQ(page->status, "HTTP/1.1 200 Ok") << page->head;
        for (char const* text : {"<html lang=\"de\">", "<h1>Verbindungsdaten", "Gespräche der Nebenstellen",
                 "Gespräche über Amtsleitungen", ">Beginn<", ">Von<", ">An<", ">Gesprächsdauer<"})
            EXPECT_TRUE(has(page->body, text)) << text << "\n" << page->body;
        for (char const* text : {"Call records", "Talk time", "Calls of the", "{lng", "{ssi"})
            EXPECT_FALSE(has(page->body, text)) << text << "\n" << page->body;
        EXPECT_TRUE(has(page->body, "<td>" + outside + "</td>")) << page->body;
    }
    EXPECT_TRUE(has(system_page.body, ">Domain<")) << system_page.body;
    EXPECT_TRUE(has(domain_page.body, ">Amtsleitung<")) << domain_page.body;
}
