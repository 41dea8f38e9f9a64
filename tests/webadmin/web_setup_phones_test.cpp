// From the browser's forms to a call: an administrator creates a domain and
// two extensions with SIP passwords by posting the pages' forms, and two
// real soft phones register with those credentials in that domain and call
// each other. The pages then show both accounts and their registrations.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/soft_phone.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

// The account id of the edit link the account list gives the name.
std::string edit_id(std::string const& list, std::string const& name)
{
    size_t const row = list.find("<td>" + name);
    if (row == std::string::npos)
        return std::string();
    std::string const link = "dom_ext.htm?id=";
    size_t const at = list.find(link, row);
    if (at == std::string::npos)
        return std::string();
    size_t const from = at + link.size();
    return list.substr(from, list.find('"', from) - from);
}

} // namespace

TEST(WebSetup, DomainAndExtensionsByFormsThenPhonesCall)
{
    REQUIRE_TOOL(baresip);
    daemon_process d;
    daemon_process::options o;
    o.settings["blacklist_attempts"] = "1000";
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const admin = http_session(d.http_port, "admin", initial_admin_password(d), "system");
    ASSERT_EQ(admin.size(), 20u) << admin;
    auto post = [&](std::string const& page, form_fields_list const& f) {
        return http_ask(d.http_port, http_post_form(page, admin, f));
    };
    EXPECT_EQ(post("/reg_domains.htm", {{"adddomain", "Create"}, {"primary_name", "example.test"}}).status,
        "HTTP/1.1 200 Ok");
    http_answer const domains = http_ask(d.http_port, http_get("/reg_domains.htm", admin));
    EXPECT_TRUE(has(domains.body, "<td>example.test</td>")) << domains.body;
    EXPECT_EQ(post("/reg_index.htm", {{"gotodomain", "example.test"}}).status, "HTTP/1.1 200 Ok");
    http_answer const added = post("/dom_acclist.htm",
        {{"addacc", "Add"}, {"type", "extensions"}, {"account1", "201"}, {"first_name1", "Ann"},
            {"pass_sip1", "Sip-201-secret"}, {"pass_web1", "Web-201-secret"}, {"account2", "202"},
            {"first_name2", "Ben"}, {"pass_sip2", "Sip-202-secret"}, {"pass_web2", "Web-202-secret"}});
    EXPECT_EQ(added.status, "HTTP/1.1 200 Ok") << added.head;
    EXPECT_FALSE(has(added.body, "Sip-20")) << "a password shown back";

    http_answer const list = http_ask(d.http_port, http_get("/dom_accounts.htm", admin));
    ASSERT_EQ(list.status, "HTTP/1.1 200 Ok") << list.head;
    std::string const id201 = edit_id(list.body, "201"), id202 = edit_id(list.body, "202");
    ASSERT_FALSE(id201.empty()) << list.body;
    ASSERT_FALSE(id202.empty()) << list.body;

    // The extension form never shows the password; saving the mask keeps it.
    http_answer const form = http_ask(d.http_port, http_get("/dom_ext.htm?id=" + id201, admin));
    EXPECT_TRUE(has(form.body, "value=\"********\"")) << form.body;
    EXPECT_FALSE(has(form.body, "Sip-201-secret")) << form.body;
    EXPECT_TRUE(has(form.body, "value=\"201\"")) << form.body;
    EXPECT_EQ(post("/dom_ext.htm",
                  {{"editaccount", "Save"}, {"alias_hint", "account_names:names"}, {"account_names", "201"},
                      {"password", "********"}, {"web_pass", "********"}, {"display_name", "Andersen"}})
                  .status,
        "HTTP/1.1 200 Ok");

    // The export as a file of its own.
    http_answer const csv = http_ask(d.http_port, http_get("/dom_userlist.csv", admin));
    EXPECT_TRUE(has(csv.body, "201;\"Ann Andersen\";Extension;\"\";\"") || has(csv.body, "201;Ann Andersen;Extension;"))
        << csv.body;
    EXPECT_TRUE(has(csv.body, "202;Ben;Extension;")) << csv.body;

    std::string const base = d.root() + "/phones";
    soft_phone p201, p202;
    p201.domain = p202.domain = "example.test";
    ASSERT_TRUE(p201.start(base + "/201", "201", "Sip-201-secret", d.sip_udp_port));
    ASSERT_TRUE(p202.start(base + "/202", "202", "Sip-202-secret", d.sip_udp_port));
    auto const step = 10000ms;
    for (soft_phone* p : {&p201, &p202})
        ASSERT_NE(p->wait_for("registered successfully", step), std::string::npos)
            << p->output() << "\ndaemon:\n" << d.output();

    // The registrations as the extension page lists them.
    http_answer const regs = http_ask(d.http_port, http_get("/dom_ext.htm?id=" + id202, admin));
    EXPECT_TRUE(has(regs.body, "reg_table")) << regs.body;
    EXPECT_TRUE(has(regs.body, "REGISTER")) << regs.body;
    http_answer const listed = http_ask(d.http_port, http_get("/dom_accounts.htm?view_type=r_extensions", admin));
    EXPECT_TRUE(has(listed.body, "<td>201")) << listed.body;
    EXPECT_TRUE(has(listed.body, "<td>202")) << listed.body;
    EXPECT_TRUE(has(listed.body, "1 Reg.")) << listed.body;

    size_t const mark = p202.output().size();
    p201.command("/dial sip:202@example.test");
    ASSERT_NE(p202.wait_for("answering call", step, mark), std::string::npos)
        << "201:\n" << p201.output() << "\n202:\n" << p202.output() << "\ndaemon:\n" << d.output();
    ASSERT_NE(p201.wait_for("Call established", step), std::string::npos) << p201.output();
    EXPECT_NE(p202.wait_for("Call established", step, mark), std::string::npos) << p202.output();
    p201.command("/hangup");
    EXPECT_NE(p202.wait_for("session closed", step, mark), std::string::npos) << p202.output();
}

// The same set-up in headless Chromium, through the pages and their forms
// alone; then the account list of registered extensions and the
// registration tables show both phones.
TEST(WebSetup, InTheBrowserThenTheRegistrationsShowBothPhones)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_TOOL(baresip);
    daemon_process d;
    ASSERT_TRUE(d.start()) << d.error;
    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = source_dir() + "/tests/webadmin/browser_setup.py";
    std::string const password = initial_admin_password(d);
    child_result const set_up = run_child("/usr/bin/python3",
        {script, base, password, "setup", "example.test", "301:Sip-301-secret", "302:Sip-302-secret"}, d.dir(), 160s,
        true);
    ASSERT_TRUE(set_up.error.empty()) << set_up.error;
    ASSERT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;
    EXPECT_TRUE(has(set_up.out, "Phone 301")) << set_up.out;

    soft_phone p301, p302;
    p301.domain = p302.domain = "example.test";
    ASSERT_TRUE(p301.start(d.root() + "/phones/301", "301", "Sip-301-secret", d.sip_udp_port));
    ASSERT_TRUE(p302.start(d.root() + "/phones/302", "302", "Sip-302-secret", d.sip_udp_port));
    for (soft_phone* p : {&p301, &p302})
        ASSERT_NE(p->wait_for("registered successfully", 10000ms), std::string::npos) << p->output();

    child_result const checked =
        run_child("/usr/bin/python3", {script, base, password, "check", "example.test", "301", "302"}, d.dir(), 160s, true);
    ASSERT_TRUE(checked.error.empty()) << checked.error;
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_TRUE(has(checked.out, "1 Reg.")) << checked.out;
    // One registration table per phone, each with its contact.
    EXPECT_TRUE(has(checked.out, "REGISTER 301 sip:301-")) << checked.out;
    EXPECT_TRUE(has(checked.out, "REGISTER 302 sip:302-")) << checked.out;
}
