// A conference booked in headless Chromium, end to end: the user books the
// room from his page for this hour (and once years ahead); the booking is a
// row on disk with its PINs, the invitations reach an SMTP sink, each a
// calendar that a real iCalendar parser reads (the booked minute in UTC, the
// PIN of the invitee's role); then scripted phones enter the room with the
// booking's PINs and hear each other, while the PIN of the later booking
// opens nothing now. Screenshots go to the build folder
// (screenshots/booking-*.png).

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/queues/booking_setup.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/scripted_phone.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/text.h"
#include "tests/support/tools.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using test_text::has;

using booking_test::column;

// Seconds since 1970 as the parser writes a UTC time.
std::string booking_iso_utc(long long seconds)
{
    time_t const t = time_t(seconds);
    tm u {};
    gmtime_r(&t, &u);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &u);
    return text;
}

} // namespace

TEST(BrowserBooking, BookedInTheBrowserMailedAndTheRoomOpensWithItsPins)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    booking_test::booking_daemon b;
    ASSERT_EQ(b.start(), "");
    daemon_process& d = b.d;
    smtp_sink& sink = b.sink;
    std::string const& dir = b.dir;
    // The prompts and tones, read when they play.
    std::filesystem::copy(prompts_dir(), d.dir(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);

    child_result const run = run_child("/usr/bin/python3",
        {source_dir() + "/tests/webadmin/browser_booking.py", "http://127.0.0.1:" + std::to_string(d.http_port), "41",
            "pw-41", "81", "Europe/Berlin", "42; guest@example.com ;mod@example.com", TOLMUND_SCREENSHOTS},
        d.dir(), 130s, true);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    size_t const at = run.out.find("\nbooked: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    long long start = 0, end = 0;
    ASSERT_EQ(sscanf(run.out.c_str() + at, "\nbooked: %lld %lld", &start, &end), 2) << run.out;

    // The row of the booking, written behind the change.
    std::string row, later;
    for (auto const until = std::chrono::steady_clock::now() + 10s;
         (column(row, "mpin").empty() || column(later, "upin").empty()) &&
         std::chrono::steady_clock::now() < until;) {
        row = d.read_file("schedules/1.xml");
        later = d.read_file("schedules/2.xml");
        poll(nullptr, 0, 50);
    }
    std::string const upin = column(row, "upin"), mpin = column(row, "mpin");
    std::string const later_pin = column(later, "upin");
    ASSERT_EQ(upin.size(), 6u) << row;
    ASSERT_EQ(mpin.size(), 6u) << row;
    ASSERT_EQ(later_pin.size(), 6u) << later;
    EXPECT_NE(upin, mpin);
    EXPECT_NE(later_pin, upin);
    EXPECT_EQ(column(row, "start"), std::to_string(start)) << row;
    EXPECT_EQ(column(row, "end"), std::to_string(end)) << row;
    // The page lists both bookings, the title as text, with their PINs.
    EXPECT_TRUE(has(run.out, "booking: Plan <b>&amp; | ")) << run.out;
    EXPECT_TRUE(has(run.out, " | " + mpin + " | " + upin)) << run.out;

    // The invitees by address: each a calendar at the booked minute in UTC
    // with the PIN of its role; the later booking invited nobody.
    for (booking_test::invitee const& i : booking_test::invitees(upin, mpin)) {
        SCOPED_TRACE(i.to);
        std::string const mail = sink.wait_for(std::string("To: ") + i.to, 20s);
        ASSERT_FALSE(mail.empty());
        std::string const cal = booking_test::parsed_calendar(dir, mail);
        EXPECT_TRUE(has(cal, "METHOD=REQUEST\n")) << cal;
        EXPECT_TRUE(has(cal, "DTSTART=" + booking_iso_utc(start) + "\n")) << cal;
        EXPECT_TRUE(has(cal, "DTEND=" + booking_iso_utc(end) + "\n")) << cal;
        EXPECT_TRUE(has(cal, "SUMMARY=Plan <b>&amp;\n")) << cal;
        EXPECT_TRUE(has(cal, "PIN " + i.pin + ". ")) << cal;
        EXPECT_TRUE(has(cal, std::string(": ") + i.role + ".")) << cal;
    }
    EXPECT_EQ(sink.messages().size(), 3u);

    // Now is the booked time: the user PIN and the moderator PIN let two
    // phones into the room, and each hears the other.
    scripted_phone p42, p43, p41;
    ASSERT_TRUE(p42.open("42", 1000, d.sip_udp_port)) << p42.sip.error;
    ASSERT_TRUE(p43.open("43", 1450, d.sip_udp_port)) << p43.sip.error;
    ASSERT_TRUE(p42.call("81")) << p42.sip.error << d.output();
    ASSERT_TRUE(p43.call("81")) << p43.sip.error << d.output();
    ASSERT_TRUE(p42.press(upin)) << p42.sip.error;
    ASSERT_TRUE(p43.press(mpin)) << p43.sip.error;
    EXPECT_TRUE(talk({&p42, &p43}, 20s, [&] { return p42.recent(1450) > 300 && p43.recent(1000) > 300; }))
        << d.output();
    // The later booking's PIN is wrong today: the third try ends the call.
    ASSERT_TRUE(p41.open("41", 350, d.sip_udp_port)) << p41.sip.error;
    ASSERT_TRUE(p41.call("81")) << p41.sip.error;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(p41.press(later_pin)) << p41.sip.error;
    auto bye = p41.sip.expect("BYE ", {}, 8000ms);
    ASSERT_TRUE(bye) << p41.sip.error << d.output();
    p41.sip.send(answer(*bye, "200 OK", "x"));
    EXPECT_TRUE(p42.hang_up());
    EXPECT_TRUE(p43.hang_up());
}
