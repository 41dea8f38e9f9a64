// The notices of an account's events: their gates, the status mail's
// figures, and the missed-call mail with its pictures as a real server and
// mail reader receive it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/timestamp.h"
#include "reports/account_email.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "web/dict.h"

namespace {

using namespace accounts_test;
using namespace mail_test;

class AccountEmail : public Accounts {
protected:
    int d = 0;
    account ann;

    void SetUp() override
    {
        Accounts::SetUp();
        web_pages::init();
        init_timezones();
        load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt")));
        clear_spool();
        d = domain("example.com");
        domains.set(d, domains_email_from, str("PBX <pbx@example.com>"), true, false);
        ann = extension(d, {"40"});
        extensions.set(ann.row, extensions_email_address, str("ann@example.com"), true, false);
    }
    void TearDown() override
    {
        mail_hooks = mail_services();
        for (auto id : {ctrl_settings::smtp_starttls, ctrl_settings::smtp_retry_pause, ctrl_settings::smtp_timeout})
            ctrl_write_setting(id, str());
        Accounts::TearDown();
    }
    void page(char const* name, char const* text) const
    {
        int const row = webpages.add_row(false);
        webpages.set(row, webpage_name, str(name), false, false);
        webpages.set(row, webpage_domain, num(d), false, false);
        webpages.set(row, webpage_content, str(text), true, false);
    }
    int call(char const* from, char const* start) const
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_from, str(from), false, false);
        cobjs.set(c, cobj_to, str("<sip:40@example.com>"), false, false);
        cobjs.set(c, cobj_segment_start, str(start), true, false);
        return c;
    }
};

// No address, or the notice turned "false": nothing; empty lets it through.
TEST_F(AccountEmail, Gates)
{
    page("email_extstatus.htm", "<title>S</title>");
    page("email_missed.htm", "<title>M</title>");
    page("email_black_call.htm", "<title>B</title>");
    page("email_mb_full.htm", "<title>F {ssi variable num}</title>");
    struct row {
        str const& column;
        void (*send)(int);
    } const rows[] = {
        {extensions_email_status, [](int e) { send_extension_status(e); }},
        {extensions_email_missed, [](int e) { send_missed_call(e, 0); }},
        {extensions_email_black_call, [](int e) { send_black_call(e, 0, str("0301")); }},
        {extensions_email_mb_full, [](int e) { send_mb_full(e, 0, 7); }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(s(r.column));
        clear_spool();
        extensions.set(ann.row, r.column, str("false"), true, false);
        r.send(ann.user);
        EXPECT_TRUE(spool_records().empty());
        extensions.set(ann.row, r.column, str(), true, false);
        r.send(ann.user);
        EXPECT_EQ(spool_records().size(), 1u);
        extensions.set(ann.row, extensions_email_address, str(), true, false);
        r.send(ann.user);
        EXPECT_EQ(spool_records().size(), 1u);
        extensions.set(ann.row, extensions_email_address, str("ann@example.com"), true, false);
    }
    clear_spool();
    send_mb_full(ann.user, 0, 7);
    ASSERT_EQ(spool_records().size(), 1u);
    EXPECT_EQ(s(spool_records()[0].subject), "F 7");
    EXPECT_EQ(send_last_call_cdr(ann.user), 0);
}

// The welcome mail from the shipped template: the account, its domain, a
// link to choose the web password (never the password) and where to log
// in; nothing without an address.
TEST_F(AccountEmail, WelcomeFromTheShippedTemplate)
{
    extensions.set(ann.row, extensions_web_password, str("pw<&>1"), false, false);
    extensions.set(ann.row, extensions_email_address, str(), true, false);
    send_welcome_message(ann.user);
    EXPECT_TRUE(spool_records().empty());
    extensions.set(ann.row, extensions_email_address, str("ann@example.com"), true, false);
    ctrl_write_setting(ctrl_settings::c2d_root, str("https://pbx.example.com:8443"));
    send_welcome_message(ann.user);
    ctrl_write_setting(ctrl_settings::c2d_root, str());
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].to), "<ann@example.com>");
    EXPECT_EQ(s(got[0].subject), "Welcome, 40");
    EXPECT_EQ(s(got[0].content_type), "text/html;charset=\"utf-8\"");
    std::string const body = decoded(s(got[0].body));
    for (char const* part : {"Your telephone account is ready in example.com",
             "href=\"https://pbx.example.com:8443/set_password?t=", "href=\"https://pbx.example.com:8443\"",
             "/docs/getting_started.pdf", "/docs/user_guide.pdf"})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    for (char const* secret : {"pw&#60;&#38;&#62;1", "pw<&>1", "pw&lt;"})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << "\n" << body;
    EXPECT_EQ(body.find("{"), std::string::npos) << body;
}

// The status mail: the parameters as stored, the messages as new/saved,
// and of the registrations those that count and those shown.
TEST_F(AccountEmail, StatusFigures)
{
    page("email_extstatus.htm",
        "<title>{ssi variable name}</title>{ssi variable dnd}|{ssi variable cfa}|{ssi variable mb_timeout}|"
        "{ssi variable cfn_timeout}|{ssi variable messages}|{ssi variable registrations}|{ssi variable user}\r\n"
        "{ssi variable regtable}");
    extensions.set(ann.row, extensions_dnd, str("true"), false, false);
    extensions.set(ann.row, extensions_cfa, str("41"), true, false);
    mail_hooks.has_mailbox = [](int) { return true; };
    mail_hooks.mailbox_timeout = [](int) { return 25; };
    mail_hooks.cfn_timeout = [](int) { return 15; };
    mail_hooks.count_messages = [](int, int& fresh, int& saved) {
        fresh = 3;
        saved = 5;
    };
    rtimestamp future = rtimestamp::now_precise();
    future += rtimestamp::s2ticks(120);
    struct reg {
        char const* contact;
        char const* event;
    } const regs[] = {{"<sip:40@10.0.0.1>", ""}, {"<sip:40@10.0.0.2>", "dialog"}};
    for (reg const& r : regs) {
        int const row = registrations.add_row(false);
        registrations.set(row, registrations_tuser, num(ann.user), false, false);
        registrations.set(row, registrations_event, str(r.event), false, false);
        registrations.set(row, registrations_contact, str(r.contact), false, false);
        registrations.set(row, registrations_adr, str("udp:10.0.0.1:5060"), false, false);
        registrations.set(row, registrations_user_agent, str("Phone <1>"), false, false);
        registrations.set(row, registrations_rdate, future.serialize(), true, false);
    }
    send_extension_status(ann.user);
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].subject), "40");
    std::string const body = decoded(s(got[0].body));
    std::string const head = "true|41|25|15|3/5|1|" + std::to_string(ann.user) + "\r\n";
    ASSERT_EQ(body.substr(0, body.find("\r\n") + 2), "<title>40</title>" + head);
    EXPECT_NE(body.find("<tr><td>&#60;sip:40@10.0.0.1&#62; (udp:10.0.0.1:5060)</td><td>Phone &#60;1&#62;</td><td>1"),
        std::string::npos)
        << body;
    EXPECT_EQ(body.find("10.0.0.2"), std::string::npos);
    mail_hooks.has_mailbox = [](int) { return false; };
    clear_spool();
    send_extension_status(ann.user);
    EXPECT_NE(decoded(s(spool_records()[0].body)).find("true|41||15|"), std::string::npos);
}

// Without pictures a plain HTML mail without "start" when the call has none;
// with two, a multipart/related mail of three parts that a real server
// takes and Python reads without defects.
TEST_F(AccountEmail, MissedCallWithPictures)
{
    page("email_missed.htm", "<title>Missed {ssi variable dest}</title>[{ssi variable start}]");
    send_missed_call(ann.user, call("\"Bob\" <sip:0301@gw.example.net>", ""));
    std::vector<email> got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].content_type), "text/html;charset=\"utf-8\"");
    EXPECT_EQ(decoded(s(got[0].body)), "<title>Missed 0301</title>[]");
    clear_spool();

    webpages.delete_row();
    page("email_missed.htm", "<title>Missed {ssi variable dest}</title>{ssi c2d dest call.png book.png}");
    mail_hooks.click2dial_link = [](int, str const& number) { return str("http://pbx.example.com/c2d?n=") + number; };
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    domains.set(d, domains_email_smtp, str::sprintf("127.0.0.1:%d", str::arg_int(sink.port)), true, false);
    ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
    ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
    send_missed_call(ann.user, call("<sip:0302@gw.example.net>", "1768000000.000"));
    got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].content_type).rfind("multipart/related;boundary=\"", 0), 0u);
    EXPECT_EQ(s(got[0].transfer_encoding), "");
    EXPECT_NE(s(got[0].body).find("Content-Id: <call.png>"), std::string::npos);
    EXPECT_NE(s(got[0].body).find("Content-Id: <book.png>"), std::string::npos);
    bool const was = single_thread_mode;
    single_thread_mode = false;
    EXPECT_TRUE(email_deliver_next());
    single_thread_mode = was;
    ASSERT_FALSE(sink.wait_for("ann@example.com").empty());
    test_support::parsed_mail const m = test_support::parse_mail(sink.messages().at(0));
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.defects, 0);
    EXPECT_EQ(m.type, "multipart/related");
    ASSERT_EQ(m.parts.size(), 3u);
    EXPECT_EQ(m.parts[0].type, "text/html");
    EXPECT_NE(m.parts[0].bytes.find("cid:call.png"), std::string::npos);
    EXPECT_EQ(m.parts[1].type, "image/png");
    EXPECT_EQ(m.parts[2].type, "image/png");
}

} // namespace
