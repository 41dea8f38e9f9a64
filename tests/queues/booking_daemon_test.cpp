// Booking a conference from the user's page against the running daemon:
// the booking row on disk, the invitations mailed to an SMTP sink, each a
// calendar that a real iCalendar parser reads (UTC times, the PIN of the
// invitee's role), and the published entry as a download only for the
// moderator.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// The calendar of a mail (or a downloaded entry) as the parser reads it:
// one "KEY=value" line per property that the test looks at.
char const* const parse_calendar = R"py(
import email, sys, icalendar
raw = open(sys.argv[1], 'rb').read()
if raw.startswith(b'BEGIN:VCALENDAR'):
    data = raw
else:
    data = email.message_from_bytes(raw).get_payload(decode=True)
cal = icalendar.Calendar.from_ical(data)
print('METHOD=' + str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print('DTSTART=' + ev.decoded('dtstart').isoformat())
    print('DTEND=' + ev.decoded('dtend').isoformat())
    print('SUMMARY=' + str(ev.get('summary')))
    print('DESCRIPTION=' + str(ev.get('description')))
    a = ev.get('attendee') or []
    for x in (a if isinstance(a, list) else [a]):
        print('ATTENDEE=' + x.params.get('ROLE') + ' ' + str(x))
    for alarm in ev.walk('VALARM'):
        print('TRIGGER=' + str(alarm.decoded('trigger')))
)py";

std::string parsed(std::string const& dir, std::string const& text)
{
    std::string const file = dir + "/calendar.txt";
    std::ofstream(file, std::ios::binary) << text;
    std::string const script = dir + "/parse.py";
    std::ofstream(script) << parse_calendar;
    return command_output("/usr/bin/python3 " + script + " " + file + " 2>&1");
}

// The value of a column in a row file.
std::string column(std::string const& row, std::string const& name)
{
    size_t const a = row.find("<" + name + ">");
    if (a == std::string::npos)
        return std::string();
    size_t const from = a + name.size() + 2;
    return row.substr(from, row.find("</" + name + ">", from) - from);
}

TEST(Booking, ConferenceBookedFromThePageMailsItsInvitations)
{
    REQUIRE_TOOL("/usr/bin/python3");
    ASSERT_EQ(command_output("/usr/bin/python3 -c 'import icalendar; print(1)'"), "1\n")
        << "python3-icalendar is not installed (make test installs it)";
    char dir[] = "/tmp/tolmund-booking-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct remover {
        std::string dir;
        ~remover() { std::filesystem::remove_all(dir); }
    } const cleanup {dir};
    smtp_sink sink;
    ASSERT_TRUE(sink.start(dir)) << sink.error;

    daemon_process d;
    daemon_process::options o;
    o.settings["email_smtp"] = "127.0.0.1:" + std::to_string(sink.port);
    o.settings["email_from"] = "PBX <pbx@example.com>";
    o.settings["email_global"] = "true";
    o.settings["blacklist_attempts"] = "1000";
    o.rows = {
        {"domains", 1, {{"name", "localhost"}, {"tz", "Europe/Berlin"}}},
        {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
    };
    struct account {
        int id;
        char const* name;
        char const* type;
        std::vector<std::pair<std::string, std::string>> row;
    } const accounts[] = {
        {1, "41", "extensions", {{"web_pass", "pw-41"}, {"email_address", "Mo <mod@example.com>"}}},
        {2, "42", "extensions", {{"web_pass", "pw-42"}, {"email_address", "b@example.com"}}},
        {3, "43", "extensions", {{"web_pass", "pw-43"}}},
        {4, "81", "conferences", {{"type", "scheduled"}, {"name", "Board"}, {"length", "6"}}},
    };
    for (account const& a : accounts) {
        std::string const id = std::to_string(a.id);
        o.rows.push_back({"users", a.id, {{"alias", id}, {"domain", "1"}, {"type", a.type}, {"id", id}}});
        o.rows.push_back({"user_alias", a.id, {{"user", id}, {"domain", "1"}, {"name", a.name}}});
        o.rows.push_back({a.type, a.id, a.row});
    }
    ASSERT_TRUE(d.start(o)) << d.error;
    std::string const moderator = http_session(d.http_port, "41", "pw-41", "user");
    ASSERT_EQ(moderator.size(), 20u) << moderator;

    http_answer const booked = http_ask(d.http_port,
        http_post_form("/usr_conf.htm", moderator,
            {{"room", "81"}, {"date", "5/17/2030"}, {"start", "2:00 PM"}, {"end", "15:30"}, {"name", "Plan, <b>"},
                {"emails", "42; guest@example.com ;mod@example.com;43;nobody"}, {"record", "false"},
                {"mod_enter", "no_mod"}, {"mod_exit", "no_change"}, {"addconf", "Book"}}));
    EXPECT_EQ(booked.status, "HTTP/1.1 200 Ok") << booked.head;
    EXPECT_FALSE(test_text::has(booked.body, "conf_refused")) << booked.body;
    // The row is written behind the change: read again up to a deadline.
    std::string row;
    for (auto const until = std::chrono::steady_clock::now() + 10s;
         column(row, "mpin").empty() && std::chrono::steady_clock::now() < until;)
        row = d.read_file("schedules/1.xml"), poll(nullptr, 0, 50);
    std::string const upin = column(row, "upin"), mpin = column(row, "mpin");
    ASSERT_EQ(upin.size(), 6u) << row;
    ASSERT_EQ(mpin.size(), 6u) << row;
    EXPECT_NE(upin, mpin);
    // 14:00 in Berlin in May is 12:00 UTC.
    EXPECT_EQ(column(row, "start"), "1905249600") << row;
    EXPECT_TRUE(test_text::has(booked.body, "<td>Plan, &lt;b&gt;</td>")) << booked.body;

    // 42 by its account's address, the guest, the moderator himself; 43 has
    // no address and "nobody" is none: no mail for them.
    struct invitee {
        char const* to;
        std::string pin;
        char const* role;
    } const invitees[] = {{"b@example.com", upin, "user"}, {"guest@example.com", upin, "user"},
        {"mod@example.com", mpin, "moderator"}};
    for (invitee const& i : invitees) {
        SCOPED_TRACE(i.to);
        std::string const mail = sink.wait_for(std::string("To: ") + i.to, 20s);
        ASSERT_FALSE(mail.empty());
        EXPECT_TRUE(test_text::has(mail, "Content-Type: text/calendar; method=REQUEST;")) << mail;
        std::string const cal = parsed(dir, mail);
        EXPECT_TRUE(test_text::has(cal, "METHOD=REQUEST\n")) << cal;
        EXPECT_TRUE(test_text::has(cal, "DTSTART=2030-05-17T12:00:00+00:00\n")) << cal;
        EXPECT_TRUE(test_text::has(cal, "DTEND=2030-05-17T13:30:00+00:00\n")) << cal;
        EXPECT_TRUE(test_text::has(cal, "SUMMARY=Plan, <b>\n")) << cal;
        EXPECT_TRUE(test_text::has(cal, "PIN " + i.pin + ". ")) << cal;
        EXPECT_TRUE(test_text::has(cal, std::string(": ") + i.role + ".")) << cal;
        EXPECT_TRUE(test_text::has(cal, "ATTENDEE=CHAIR mailto:mod@example.com\n") ||
            test_text::has(cal, "ATTENDEE=CHAIR MAILTO:mod@example.com\n"))
            << cal;
        EXPECT_TRUE(test_text::has(cal, "TRIGGER=-1 day, 23:45:00\n")) << cal;
    }
    EXPECT_EQ(sink.messages().size(), 3u);

    // The published entry: the moderator's to download, with the user PIN.
    http_answer const entry = http_ask(d.http_port, http_get("/usr_conf.htm?sched_conf=1", moderator));
    EXPECT_EQ(entry.header("Content-Type"), "text/calendar;charset=\"utf-8\"") << entry.head;
    std::string const cal = parsed(dir, entry.body);
    EXPECT_TRUE(test_text::has(cal, "METHOD=PUBLISH\nDTSTART=2030-05-17T12:00:00+00:00\n")) << cal;
    EXPECT_TRUE(test_text::has(cal, "PIN " + upin + ". ")) << cal;
    EXPECT_FALSE(test_text::has(cal, "ATTENDEE")) << cal;
    std::string const other = http_session(d.http_port, "42", "pw-42", "user");
    http_answer const refused = http_ask(d.http_port, http_get("/usr_conf.htm?sched_conf=1", other));
    EXPECT_FALSE(test_text::has(refused.body, "BEGIN:VCALENDAR")) << refused.body;
    EXPECT_NE(refused.header("Content-Type"), entry.header("Content-Type"));
}

} // namespace
