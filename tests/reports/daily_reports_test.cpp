// The daily reports at a fixed clock: an extension's and an IVR node's calls
// of the day from fixture call records, the queue report, the domain status
// report, and what reaches a real server.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/timestamp.h"
#include "foundation/utils.h"
#include "queues/acd.h"
#include "reports/daily_reports.h"
#include "reports/email.h"
#include "reports/email_template.h"
#include "tests/accounts/accounts_support.h"
#include "tests/reports/mail_support.h"
#include "tests/support/daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/mail_parse.h"
#include "tests/support/smtp_sink.h"
#include "web/dict.h"

namespace {

using namespace accounts_test;
using namespace mail_test;

// Seconds since 1970 of a wall time in Berlin in winter (UTC+1).
long long berlin(int year, int month, int day, int hour, int minute, int second = 0)
{
    tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<long long>(timegm(&t)) - 3600;
}

str stamp(long long seconds, int ms = 0)
{
    return str::sprintf("%d.%03d", str::arg_int(int(seconds)), str::arg_int(ms));
}

class DailyReports : public Accounts {
protected:
    int d = 0;
    account ann, ben, ivr, queue;

    void SetUp() override
    {
        Accounts::SetUp();
        web_pages::init();
        init_timezones();
        init_cdrs_tables();
        ext_cdr.delete_row();
        ivr_cdr.delete_row();
        trunk_cdr.delete_row();
        load_lang_dict(S(slurp(test_support::source_dir() + "/builtin/dict.txt")));
        d = domain("example.com");
        domains.set(d, domains_tz, str("Europe/Berlin"), false, false);
        domains.set(d, domains_language_web, str("de"), false, false);
        domains.set(d, domains_email_from, str("PBX <pbx@example.com>"), true, false);
        ann = extension(d, {"40"});
        ben = extension(d, {"41"});
        ivr = make(d, "ivrnodes", {"70"});
        queue = make(d, "acds", {"80"});
        mail_hooks.acd_stat = &get_acd_stat;
        report_template("email_usr_cdr.htm",
            "<title>{ssi variable date}</title>{ssi variable lang}|{ssi variable acd}|{ssi variable total_calls}|"
            "{ssi variable total_duration}|\r\n{ssi variable history}");
        report_template("email_ivr_cdr.htm",
            "<title>IVR {ssi variable date}</title>{ssi variable lang}|{ssi variable total_calls}|"
            "{ssi variable total_duration}|\r\n{ssi variable history}");
        report_template("email_cdr.htm",
            "<title>Trunks {ssi variable date}</title>{ssi variable lang}|{ssi variable total_calls}|"
            "{ssi variable total_duration}|\r\n{ssi variable history}");
        report_template("email_queue.htm",
            "<title>Queue {ssi variable name}</title>{ssi variable lang}|{ssi variable date}|"
            "{ssi variable total_calls}");
    }
    void TearDown() override
    {
        ntp_set_clock(0);
        mail_hooks = mail_services();
        for (auto id : {ctrl_settings::sys_name, ctrl_settings::email_from, ctrl_settings::email_smtp,
                 ctrl_settings::smtp_starttls, ctrl_settings::smtp_retry_pause, ctrl_settings::smtp_timeout})
            ctrl_write_setting(id, str());
        Accounts::TearDown();
    }

    // The domain's own copy of a template, which shows the variables bare.
    void report_template(char const* name, char const* text)
    {
        int const page = webpages.add_row(false);
        webpages.set(page, webpage_name, str(name), false, false);
        webpages.set(page, webpage_domain, num(d), false, false);
        webpages.set(page, webpage_content, str(text), true, false);
    }
    static void drop_templates() { webpages.delete_row(); }

    static int ext_record(
        int account, long long start, long long connect, long long end, char const* from, char const* to)
    {
        int const row = ext_cdr.add_row(false);
        ext_cdr.set(row, ext_cdr_extension, num(account), false, false);
        ext_cdr.set(row, ext_cdr_start, stamp(start, 250), false, false);
        ext_cdr.set(row, ext_cdr_connect, connect ? stamp(connect, 100) : str(), false, false);
        ext_cdr.set(row, ext_cdr_end, stamp(end, 900), false, false);
        ext_cdr.set(row, ext_cdr_from, str(from), false, false);
        ext_cdr.set(row, ext_cdr_to, str(to), true, false);
        return row;
    }
    static int ivr_record(int account, long long start, int ivr_ms, int ring_ms, int talk_ms, char const* from)
    {
        int const row = ivr_cdr.add_row(false);
        ivr_cdr.set(row, ivr_cdr_user, num(account), false, false);
        ivr_cdr.set(row, ivr_cdr_time_start, stamp(start), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ivr, num(ivr_ms), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ring, num(ring_ms), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_talk, num(talk_ms), false, false);
        ivr_cdr.set(row, ivr_cdr_from, str(from), false, false);
        ivr_cdr.set(row, ivr_cdr_to, str("<sip:70@example.com>"), true, false);
        return row;
    }

    int trunk_record(long long start, long long connect, long long end, char const* from, int trunk = 3,
        int domain = 0) const
    {
        int const row = trunk_cdr.add_row(false);
        trunk_cdr.set(row, trunk_cdr_start, stamp(start, 250), false, false);
        trunk_cdr.set(row, trunk_cdr_connect, connect ? stamp(connect, 100) : str(), false, false);
        trunk_cdr.set(row, trunk_cdr_end, stamp(end, 600), false, false);
        trunk_cdr.set(row, trunk_cdr_trunk, num(trunk), false, false);
        trunk_cdr.set(row, trunk_cdr_domain, num(domain ? domain : d), false, false);
        trunk_cdr.set(row, trunk_cdr_direction, str("in"), false, false);
        trunk_cdr.set(row, trunk_cdr_from, str(from), false, false);
        trunk_cdr.set(row, trunk_cdr_to, str("<sip:40@example.com>"), false, false);
        trunk_cdr.set(row, trunk_cdr_remote_party, str("0301<2>"), false, false);
        trunk_cdr.set(row, trunk_cdr_local_party, str("40"), false, false);
        trunk_cdr.set(row, trunk_cdr_cost, str("0.12"), true, false);
        return row;
    }

    static void clock_at(long long seconds) { ntp_set_clock(static_cast<unsigned long long>(seconds) * 1000ULL); }

    static std::string body_of(email const& e) { return decoded(s(e.body)); }
};

// The day's connected calls, newest first, at 00:05 and at 23:58 local time:
// a call over midnight counts for the day it ended and shows its start, one
// never connected neither shows nor ends the walk, the day after is passed
// over, and the first record of the day before ends it.
TEST_F(DailyReports, ExtensionCallsOfTheDay)
{
    struct call {
        int account;
        long long start, connect, end;
        char const* from;
    } const calls[] = {
        {ann.user, berlin(2026, 3, 9, 9, 0), berlin(2026, 3, 9, 9, 0, 5), berlin(2026, 3, 9, 9, 5),
            "<sip:41@example.com>"},
        {ann.user, berlin(2026, 3, 9, 23, 58), berlin(2026, 3, 9, 23, 58, 30), berlin(2026, 3, 10, 0, 2),
            "\"41\" <sip:41@example.com>"},
        {ann.user, berlin(2026, 3, 10, 8, 0), berlin(2026, 3, 10, 8, 0, 10), berlin(2026, 3, 10, 8, 1, 40),
            "\"Carl\" <sip:0301234@gw.example.net;user=phone>"},
        {ann.user, berlin(2026, 3, 8, 12, 0), 0, berlin(2026, 3, 8, 12, 1), "<sip:42@example.com>"},
        {ben.user, berlin(2026, 3, 10, 9, 0), berlin(2026, 3, 10, 9, 0, 1), berlin(2026, 3, 10, 9, 10),
            "<sip:40@example.com>"},
        {ann.user, berlin(2026, 3, 10, 14, 30), berlin(2026, 3, 10, 14, 30, 5), berlin(2026, 3, 10, 14, 30, 50),
            "\"Bob <b>\" <sip:bob@other.org>"},
        {ann.user, berlin(2026, 3, 10, 16, 0), 0, berlin(2026, 3, 10, 16, 1), "<sip:43@example.com>"},
        {ann.user, berlin(2026, 3, 11, 0, 1), berlin(2026, 3, 11, 0, 1, 2), berlin(2026, 3, 11, 0, 3),
            "<sip:41@example.com>"},
    };
    for (call const& c : calls)
        ext_record(c.account, c.start, c.connect, c.end, c.from, "<sip:40@example.com>");
    std::string const expected = "de|false|3|05:45|\r\n"
                                 "<tr><td>14:30</td><td>Bob &#60;b&#62; (bob@other.org)</td><td>40</td>"
                                 "<td>00:45</td></tr>\r\n"
                                 "<tr><td>08:00</td><td>Carl (0301234)</td><td>40</td><td>01:30</td></tr>\r\n"
                                 "<tr><td>23:58</td><td>41</td><td>40</td><td>03:30</td></tr>\r\n";
    for (long long now : {berlin(2026, 3, 11, 0, 5), berlin(2026, 3, 10, 23, 58)}) {
        SCOPED_TRACE(now);
        clear_spool();
        clock_at(now);
        send_cdr_email(d, ann.user, str(" ann@example.com ;\r\nBoss <boss@example.com>;not-an-address<"), true);
        std::vector<email> const got = spool_records();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(s(got[0].to), "<ann@example.com>");
        EXPECT_EQ(s(got[1].to), "Boss<boss@example.com>");
        for (email const& e : got) {
            EXPECT_EQ(e.domain, d);
            EXPECT_EQ(s(e.from), "PBX<pbx@example.com>");
            EXPECT_EQ(s(e.subject), "40@example.com: 2026/03/10");
            EXPECT_EQ(s(e.content_type), "text/html;charset=\"utf-8\"");
            EXPECT_EQ(s(e.transfer_encoding), "base64");
            EXPECT_EQ(body_of(e), "<title>2026/03/10</title>" + expected);
        }
    }
}

// No record: no rows, a count of 0 and the zero duration; an account with a
// time of its own is left out at midnight; an empty list queues nothing.
TEST_F(DailyReports, EmptyReportOwnTimeAndNoRecipients)
{
    clock_at(berlin(2026, 3, 11, 0, 5));
    send_cdr_email(d, ben.user, str("ben@example.com"), true);
    std::vector<email> got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body_of(got[0]), "<title>2026/03/10</title>de|false|0|00:00|\r\n");
    clear_spool();
    users.set(ben.user, users_cdr_time, str("18:00"), true, false);
    send_cdr_email(d, ben.user, str("ben@example.com"), true);
    EXPECT_TRUE(spool_records().empty());
    send_cdr_email(d, ben.user, str("ben@example.com"), false);
    EXPECT_EQ(spool_records().size(), 1u);
    clear_spool();
    send_cdr_email(d, 0, str("ben@example.com"), false);
    for (int account : {ann.user, ivr.user, queue.user})
        send_cdr_email(d, account, str(), false);
    EXPECT_TRUE(spool_records().empty());
}

// An IVR node's calls: the end is the start plus the three durations, each
// rounded to whole seconds; the row shows the talk time.
TEST_F(DailyReports, IvrCallsOfTheDay)
{
    ivr_record(ivr.user, berlin(2026, 3, 9, 22, 0), 1000, 0, 2000, "<sip:41@example.com>");
    ivr_record(ivr.user, berlin(2026, 3, 9, 23, 59), 30000, 20400, 15600, "\"Dora\" <sip:44@example.com>");
    ivr_record(ivr.user, berlin(2026, 3, 10, 10, 0), 500, 499, 60499, "<sip:0171@gw.example.net;user=phone>");
    ivr_record(ann.user, berlin(2026, 3, 10, 11, 0), 0, 0, 5000, "<sip:41@example.com>");
    clock_at(berlin(2026, 3, 11, 0, 5));
    send_cdr_email(d, ivr.user, str("ivr@example.com"), true);
    std::vector<email> const got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].subject), "70@example.com: IVR 2026/03/10");
    EXPECT_EQ(body_of(got[0]),
        "<title>IVR 2026/03/10</title>de|2|01:16|\r\n"
        "<tr><td>10:00</td><td>0171</td><td>70</td><td>01:00</td></tr>\r\n"
        "<tr><td>23:59</td><td>Dora (44)</td><td>70</td><td>00:16</td></tr>\r\n");
}

// The queue's figures under its display name (else its account name), the
// subject after the domain's display name.
TEST_F(DailyReports, QueueReport)
{
    clock_at(berlin(2026, 3, 11, 0, 5));
    send_cdr_email(d, queue.user, str("q@example.com;;r@example.com"), true);
    std::vector<email> got = spool_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(s(got[0].subject), "Queue 80");
    EXPECT_EQ(body_of(got[0]), "<title>Queue 80</title>de|2026/03/10|0");
    clear_spool();
    acds.set(queue.row, acd_display, str("Sales"), true, false);
    domains.set(d, domains_display_name, str("Head office"), true, false);
    send_acd_email(queue.user, str("q@example.com"));
    got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].subject), "Head office: Queue Sales");
}

TEST_F(DailyReports, PartiesAsTheDomainShowsThem)
{
    struct row {
        char const* party;
        char const* shown;
    } const rows[] = {
        {"\"40\" <sip:40@example.com>", "40"},
        {"<sip:40@example.com>", "40"},
        {"\"Ann\" <sip:40@example.com>", "Ann (40)"},
        {"\"Bob\" <sip:bob@other.org>", "Bob (bob@other.org)"},
        {"<sip:+4930123@gw.example.net;user=phone>", "+4930123"},
        {"\"Eve\" <sip:0301@gw.example.net;user=phone>;tag=1", "Eve (0301)"},
        {"sip:41@example.com", "41"},
    };
    for (row const& r : rows)
        EXPECT_EQ(s(display_in_webinterface(d, str(r.party))), r.shown) << r.party;
}

TEST_F(DailyReports, TimeAndLastCall)
{
    atimestamp const t(static_cast<unsigned int>(berlin(2026, 3, 10, 7, 4, 59)));
    EXPECT_EQ(s(get_time(str("Europe/Berlin"), t)), "7:04");
    EXPECT_EQ(s(get_time(str("UTC"), t)), "6:04");
    EXPECT_EQ(s(get_time(str(), t)), "6:04");
    EXPECT_EQ(s(get_time(str("No/Such_Zone"), t)), "6:04");
    EXPECT_EQ(get_last_call(ann.user), 0);
    int const first = ext_record(ann.user, 100, 0, 200, "<sip:41@example.com>", "<sip:40@example.com>");
    EXPECT_EQ(get_last_call(ann.user), first);
    int const second = ext_record(ann.user, 300, 0, 400, "<sip:41@example.com>", "<sip:40@example.com>");
    ext_record(ben.user, 500, 0, 600, "<sip:40@example.com>", "<sip:41@example.com>");
    EXPECT_EQ(get_last_call(ann.user), second);
}

// The inventory of a domain: the text, its attachment and the subject with
// and without a display name and a system name, the day before at 00:02 and
// the same day at 23:57.
TEST_F(DailyReports, DomainStatus)
{
    ctrl_write_setting(ctrl_settings::email_from, str("PBX <pbx@example.com>"));
    int const other = users.add_row(false);
    users.set(other, users_type_name, str("callbacks"), false, false);
    users.set(other, users_domain, num(d), true, false);
    int const empty = domain("empty.example");
    domains.set(empty, domains_tz, str("Europe/Berlin"), true, false);
    struct row {
        int domain;
        char const* display;
        char const* sys_name;
        long long now;
        char const* subject;
        char const* date;
        char const* name;
        int total, extensions, ivrnodes, acds;
    } const rows[] = {
        {d, "", "", berlin(2026, 3, 11, 0, 2), "Status of example.com", "2026/03/10", "example.com", 5, 2, 1, 1},
        {d, "Head office", "PBX-7", berlin(2026, 3, 10, 23, 57), "PBX-7: Status of Head office (example.com)",
            "2026/03/10", "Head office (example.com)", 5, 2, 1, 1},
        {empty, "", "", berlin(2026, 1, 1, 0, 2), "Status of empty.example", "2025/12/31", "empty.example", 0, 0, 0, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.subject);
        clear_spool();
        clock_at(r.now);
        domains.set(r.domain, domains_display_name, str(r.display), true, false);
        ctrl_write_setting(ctrl_settings::sys_name, str(r.sys_name));
        send_domain_status(r.domain, str("Admin <admin@example.com>;;\tops@example.com\r\n"));
        std::vector<email> const got = spool_records();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(s(got[0].to), "Admin<admin@example.com>");
        EXPECT_EQ(s(got[1].to), "<ops@example.com>");
        EXPECT_EQ(s(got[0].subject), r.subject);
        EXPECT_EQ(got[0].domain, 0);
        std::string const type = s(got[0].content_type);
        ASSERT_EQ(type.rfind("multipart/mixed;boundary=\"", 0), 0u);
        std::string const boundary = type.substr(26, type.size() - 27);
        std::vector<str> const parts = mime_split_up(got[0].body, S(boundary));
        ASSERT_EQ(parts.size(), 3u);
        auto content = [&](str const& part) {
            std::string const p = s(part);
            return decoded(p.substr(p.find("\r\n\r\n") + 4));
        };
        std::string const status = std::string("Status of ") + r.name + " on " + r.date + "\n\n" +
            "Domain Name: " + r.name + "\r\n\r\nTotal: " + std::to_string(r.total) + "\r\n\r\n" +
            "Extensions: " + std::to_string(r.extensions) + "\r\nAttendants: 0\r\nConferences: 0\r\n" +
            "Park Orbits: 0\r\nHuntGroups: 0\r\nACDs: " + std::to_string(r.acds) +
            "\r\nCallingCards: 0\r\nPaging: 0\r\nServiceFlags: 0\r\nIVRnodes: " + std::to_string(r.ivrnodes) +
            "\r\nCOlines: 0\r\n\r\nRegistrations: 0\r\n";
        EXPECT_EQ(content(parts[1]),
            std::string("Please find the attached text file for the accounts & registration status on ") + r.date);
        EXPECT_EQ(content(parts[2]), status);
    }
    clear_spool();
    send_domain_status(d, str("no address<"));
    send_domain_status(d, str());
    EXPECT_TRUE(spool_records().empty());
}

// The built-in templates as a real server receives them: the subject, the
// HTML part with the names escaped and every non-ASCII character as a
// reference, read by Python's email package.
TEST_F(DailyReports, BuiltInReportsReachTheServer)
{
    drop_templates();
    test_support::smtp_sink sink;
    ASSERT_TRUE(sink.start(scratch->path)) << sink.error;
    domains.set(d, domains_email_smtp, str::sprintf("127.0.0.1:%d", str::arg_int(sink.port)), true, false);
    ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
    ctrl_write_setting(ctrl_settings::smtp_retry_pause, str("0"));
    ctrl_write_setting(ctrl_settings::smtp_timeout, str("10000"));
    ext_record(ann.user, berlin(2026, 3, 10, 8, 0), berlin(2026, 3, 10, 8, 0, 10), berlin(2026, 3, 10, 8, 1, 40),
        "\"J\xc3\xbcrgen <x>\" <sip:0301234@gw.example.net;user=phone>", "<sip:40@example.com>");
    ivr_record(ivr.user, berlin(2026, 3, 10, 10, 0), 500, 499, 60499, "<sip:0171@gw.example.net;user=phone>");
    clock_at(berlin(2026, 3, 11, 0, 5));
    send_cdr_email(d, ann.user, str("ann@example.com"), true);
    send_cdr_email(d, ivr.user, str("ivr@example.com"), true);
    send_cdr_email(d, queue.user, str("queue@example.com"), true);
    ntp_set_clock(0);
    bool const was = single_thread_mode;
    single_thread_mode = false;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(email_deliver_next());
    single_thread_mode = was;
    ASSERT_FALSE(sink.wait_for("queue@example.com").empty());
    std::map<std::string, test_support::parsed_mail> by_to;
    for (std::string const& raw : sink.messages()) {
        test_support::parsed_mail const m = test_support::parse_mail(raw);
        ASSERT_TRUE(m.error.empty()) << m.error;
        EXPECT_EQ(m.defects, 0) << raw;
        ASSERT_EQ(m.parts.size(), 1u);
        EXPECT_EQ(m.type, "text/html");
        by_to[m.to] = m;
    }
    ASSERT_EQ(by_to.size(), 3u);
    test_support::parsed_mail const& ext = by_to["ann@example.com"];
    EXPECT_EQ(ext.subject, "40@example.com: Ihre Anrufe vom 2026/03/10");
    std::string const& html = ext.parts[0].bytes;
    EXPECT_NE(html.find("<td>08:00</td><td>J&#252;rgen &#60;x&#62; (0301234)</td><td>40</td><td>01:30</td>"),
        std::string::npos)
        << html;
    EXPECT_NE(html.find("Anrufe: 1<br>Gesamtdauer: 01:30"), std::string::npos) << html << ext.subject;
    EXPECT_TRUE(std::all_of(html.begin(), html.end(), [](char c) { return (c & 0x80) == 0; }));
    EXPECT_EQ(by_to["ivr@example.com"].subject, "70@example.com: IVR-Anrufe vom 2026/03/10");
    EXPECT_NE(by_to["ivr@example.com"].parts[0].bytes.find("<td>10:00</td><td>0171</td><td>70</td><td>01:00</td>"),
        std::string::npos);
    EXPECT_EQ(by_to["queue@example.com"].subject, "Warteschlangenbericht 80 2026/03/10");
}

// GMT whole hours: at 00:05 on the 11th the window is the 10th from 00:00
// to 24:00 (Berlin 01:00 to 01:00); a record that began before the window
// ends the walk even with records of the window before it.
TEST_F(DailyReports, TrunkCallWindow)
{
    long long const day = berlin(2026, 3, 10, 1, 0); // 00:00 GMT
    int const old_in_window = trunk_record(day + 3600, day + 3610, day + 3620, "<sip:1@gw>");
    int const before = trunk_record(day - 1800, day - 1790, day - 1700, "<sip:2@gw>");
    int const first = trunk_record(day, 0, day + 20, "<sip:3@gw>");
    int const late = trunk_record(day + 86400 - 600, day + 86400 - 590, day + 86400 - 500, "<sip:4@gw>");
    int const next_day = trunk_record(day + 86400 + 120, day + 86400 + 130, day + 86400 + 200, "<sip:5@gw>");
    int const other_trunk = trunk_record(day + 7200, 0, day + 7300, "<sip:6@gw>", 4);
    int const other_domain = trunk_record(day + 7200, 0, day + 7300, "<sip:7@gw>", 3, d + 100);
    atimestamp const now(static_cast<unsigned int>(day + 86400 + 300));
    EXPECT_EQ(get_0_hours_ago(now).get_time(), day + 86400);
    EXPECT_EQ(get_24_hours_ago(now).get_time(), day);
    struct row {
        int trunk, domain;
        std::set<int> ids;
    } const rows[] = {
        {0, 0, {first, late, other_trunk, other_domain}},
        {3, 0, {first, late, other_domain}},
        {0, d, {first, late, other_trunk}},
        {3, d, {first, late}},
    };
    for (row const& r : rows) {
        std::set<int> ids;
        get_trunk_cdr(now, ids, r.trunk, r.domain);
        EXPECT_EQ(ids, r.ids) << r.trunk << " " << r.domain;
    }
    (void)old_in_window, (void)before, (void)next_day;
}

// The summary's rows in record order, the durations (none for a call never
// answered, hours from an hour on), the totals and the subject after the
// domain's display name; an empty window still mails an empty table.
TEST_F(DailyReports, TrunkSummary)
{
    long long const day = berlin(2026, 3, 10, 1, 0);
    trunk_record(day + 3600, day + 3600, day + 3600 + 3725, "\"Ann <a>\" <sip:0301@gw.example.net;user=phone>");
    trunk_record(day + 7200, 0, day + 7260, "<sip:0302@gw.example.net;user=phone>");
    trunk_record(day + 86400 - 600, day + 86400 - 600, day + 86400 - 535, "<sip:0303@gw.example.net;user=phone>");
    clock_at(day + 86400 + 300);
    send_trunk_cdr_summary(0, d, str(" a@example.com ;Boss <boss@example.com>;nothing"));
    std::vector<email> got = spool_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(s(got[0].to), "<a@example.com>");
    EXPECT_EQ(s(got[1].to), "Boss<boss@example.com>");
    EXPECT_EQ(got[0].domain, d);
    EXPECT_EQ(s(got[0].subject), "Trunks 2026/03/10");
    EXPECT_EQ(s(got[0].content_type), "text/html;charset=\"utf-8\"");
    EXPECT_EQ(s(got[0].transfer_encoding), "base64");
    std::string const cell = "<td>in</td>";
    EXPECT_EQ(body_of(got[0]),
        "<title>Trunks 2026/03/10</title>de|3|1:03:10|\r\n"
        "<tr><td>2:00</td>" + cell + "<td>Ann &#60;a&#62; (0301@gw.example.net)</td><td>40</td><td>0301&#60;2&#62;</td><td>40</td>"
        "<td>1:02:05</td><td>0.12</td></tr>\r\n"
        "<tr><td>3:00</td>" + cell + "<td>0302</td><td>40</td><td>0301&#60;2&#62;</td><td>40</td><td></td>"
        "<td>0.12</td></tr>\r\n"
        "<tr><td>0:50</td>" + cell + "<td>0303</td><td>40</td><td>0301&#60;2&#62;</td><td>40</td><td>01:05</td>"
        "<td>0.12</td></tr>\r\n");
    clear_spool();
    domains.set(d, domains_display_name, str("Head office"), true, false);
    clock_at(day + 5 * 86400);
    send_trunk_cdr_summary(0, d, str("a@example.com"));
    got = spool_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(s(got[0].subject), "Head office (example.com): Trunks 2026/03/14");
    EXPECT_EQ(body_of(got[0]), "<title>Trunks 2026/03/14</title>de|0|00:00|\r\n");
}

} // namespace
