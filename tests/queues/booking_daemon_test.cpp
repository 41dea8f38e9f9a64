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

#include "tests/queues/booking_setup.h"
#include "tests/support/daemon.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

using namespace std::chrono_literals;
using namespace test_support;

using booking_test::column;
using booking_test::parsed_calendar;

TEST(Booking, ConferenceBookedFromThePageMailsItsInvitations)
{
    REQUIRE_TOOL("/usr/bin/python3");
    booking_test::booking_daemon b;
    ASSERT_EQ(b.start(), "");
    daemon_process& d = b.d;
    smtp_sink& sink = b.sink;
    std::string const& dir = b.dir;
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
    for (booking_test::invitee const& i : booking_test::invitees(upin, mpin)) {
        SCOPED_TRACE(i.to);
        std::string const mail = sink.wait_for(std::string("To: ") + i.to, 20s);
        ASSERT_FALSE(mail.empty());
        EXPECT_TRUE(test_text::has(mail, "Content-Type: text/calendar; method=REQUEST;")) << mail;
        std::string const cal = parsed_calendar(dir, mail);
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
    std::string const cal = parsed_calendar(dir, entry.body);
    EXPECT_TRUE(test_text::has(cal, "METHOD=PUBLISH\nDTSTART=2030-05-17T12:00:00+00:00\n")) << cal;
    EXPECT_TRUE(test_text::has(cal, "PIN " + upin + ". ")) << cal;
    EXPECT_FALSE(test_text::has(cal, "ATTENDEE")) << cal;
    std::string const other = http_session(d.http_port, "42", "pw-42", "user");
    http_answer const refused = http_ask(d.http_port, http_get("/usr_conf.htm?sched_conf=1", other));
    EXPECT_FALSE(test_text::has(refused.body, "BEGIN:VCALENDAR")) << refused.body;
    EXPECT_NE(refused.header("Content-Type"), entry.header("Content-Type"));
}
