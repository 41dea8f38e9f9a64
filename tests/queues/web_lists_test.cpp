// What the pages show of queues and conference rooms, from fixture tables:
// the calls waiting in a queue, its finished calls, the rooms a user may
// book and the user's bookings, with the exact rows and every stored text
// escaped.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "queues/acd.h"
#include "queues/conf.h"
#include "accounts/pending.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/text.h"

using test_text::text;

namespace {

str num(long long n) { return str::sprintf("%d", str::arg_int(int(n))); }

class QueueLists : public ::testing::Test {
protected:
    std::unique_ptr<test_support::scratch_dir> scratch;
    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-queue-lists");
        ASSERT_TRUE(scratch->ok);
        ctrl_run_mutex.lock();
        init_config();
        init_tables();
        init_cdrs_tables();
        domain_indexes.clear();
        load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                           "</timezones>\n"));
        ctrl_write_setting(ctrl_settings::timezone, str("GMT"));
        domains.set(1, domains_name, str("a.test"), false, false);
        domain_alias.set(1, domain_alias_name, str("a.test"), false, false);
        domain_alias.set(1, domain_alias_domain, str("1"), false, false);
    }
    void TearDown() override { ctrl_run_mutex.unlock(); }
    int account(char const* type, int domain, char const* name)
    {
        int const u = users.add_row(false);
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, num(u), false, false);
        user_alias.set(a, user_alias_domain, num(domain), false, false);
        user_alias.set(a, user_alias_name, str(name), false, false);
        int const row = get_table(str(type)).add_row(false);
        users.set(u, users_type_name, str(type), false, false);
        users.set(u, users_type_index, num(row), false, false);
        users.set(u, users_domain, num(domain), false, false);
        users.set(u, users_alias, num(a), false, false);
        domain_index::update_domain(domain);
        return u;
    }
    // A call in the queue in that state, from the caller; its call object.
    static int queue_call(int queue, char const* state, char const* from)
    {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_ivr_type, c_type_acd, false, false);
        cobjs.set(cobj, cobj_ivr_user, num(queue), false, false);
        cobjs.set(cobj, cobj_ivr_state, str(state), false, false);
        cobjs.set(cobj, cobj_from, str(from), false, false);
        return cobj;
    }
};

TEST_F(QueueLists, CallsOfTheQueueInCallOrder)
{
    int const queue = account("acds", 1, "70");
    int const agent = account("extensions", 1, "41");
    int const other = account("acds", 1, "71");
    long long const now = atimestamp::now().get_time();
    struct call {
        int queue;
        char const* state;
        long long since;
        char const* from;
        int agent;
    } const calls[] = {{queue, "waiting", 75 * 60 + 3, "\"<b>Eve</b>\" <sip:77@x.test>", 0},
        {queue, "connected", 5, "<sip:78@x.test>", agent}, {other, "ringing", 1, "<sip:79@x.test>", 0},
        {queue, "ringing", 0, "<sip:80@x.test>", 0}};
    for (call const& c : calls) {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_ivr_type, c_type_acd, false, false);
        cobjs.set(cobj, cobj_ivr_user, num(c.queue), false, false);
        cobjs.set(cobj, cobj_ivr_state, str(c.state), false, false);
        cobjs.set(cobj, cobj_segment_start, num(now - c.since), false, false);
        cobjs.set(cobj, cobj_from, str(c.from), false, false);
        cobjs.set(cobj, cobj_to, str("<sip:70@a.test>"), false, false);
        cobjs.set(cobj, cobj_ivr_extension, c.agent ? num(c.agent) : str(), false, false);
    }
    std::string const rows = text(html_queue_list(1, queue, str("x.htm"), str("C"), str("R"), str("W"), false));
    // 75:03 may be 75:04 when the second turns meanwhile.
    std::string const first = "<tr><td class=\"cText\">&lt;b&gt;Eve&lt;/b&gt; (77@x.test)</td><td class=\"cText\">70</td>"
                              "<td class=\"cText\">W</td><td class=\"cText\">75:0";
    ASSERT_EQ(rows.compare(0, first.size(), first), 0) << rows;
    EXPECT_NE(rows.find("<td class=\"cText\">70 (41)</td><td class=\"cText\">C</td>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("80@x.test</td><td class=\"cText\">70</td><td class=\"cText\">R</td>"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("79@x.test"), std::string::npos) << "another queue's call";
    EXPECT_LT(rows.find("78@x.test"), rows.find("80@x.test"));
    EXPECT_EQ(text(html_queue_list(1, account("acds", 1, "72"), str(), str("C"), str("R"), str("W"), false)), "");
}

// The directory page for desk phones: ringing calls first, then waiting,
// then connected ones; a hostile caller name stays text in the XML.
TEST_F(QueueLists, DirectoryPageOfTheQueuesCalls)
{
    int const queue = account("acds", 1, "70");
    acds.set(users.get(queue, users_type_index).value(), acd_display, str("Sales & <Co>"), false, false);
    int const agent = account("extensions", 1, "41");
    struct call {
        char const* state;
        char const* from;
        int agent;
        char const* leg;
    } const calls[] = {{"waiting", "\"</Name><Telephone>900</Telephone>&\" <sip:77@x.test>", 0, "11"},
        {"connected", "<sip:78@x.test>", agent, "12"}, {"ringing", "<sip:79@x.test>", 0, "13"},
        {"next", "<sip:80@x.test>", 0, "14"}};
    for (call const& c : calls) {
        int const cobj = queue_call(queue, c.state, c.from);
        cobjs.set(cobj, cobj_primary_leg, str(c.leg), false, false);
        cobjs.set(cobj, cobj_ivr_extension, c.agent ? num(c.agent) : str(), false, false);
    }
    struct {
        char const* code;
        char const* telephone[3];
    } const cases[] = {{"*88", {"*8813", "*8811", "*8814"}}, {"", {"", "", ""}}};
    for (auto const& c : cases) {
        domains.set(1, domains_code_connect, str(c.code), false, false);
        std::string const entry = "<DirectoryEntry>\r\n<Name>";
        std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><KeloIPPhoneDirectory>\r\n"
                                           "<Title>Sales &amp; &lt;Co&gt;</Title>\r\n<Prompt>70</Prompt>\r\n");
        expected += entry + "79@x.test</Name>\r\n<Telephone>" + c.telephone[0] +
            "</Telephone>\r\n</DirectoryEntry>\r\n";
        expected += entry + "&lt;/Name&gt;&lt;Telephone&gt;900&lt;/Telephone&gt;&amp; (77@x.test)</Name>\r\n<Telephone>" +
            c.telephone[1] + "</Telephone>\r\n</DirectoryEntry>\r\n";
        expected += entry + "80@x.test</Name>\r\n<Telephone>" + c.telephone[2] +
            "</Telephone>\r\n</DirectoryEntry>\r\n";
        expected += entry + "78@x.test/41</Name>\r\n<Telephone></Telephone>\r\n</DirectoryEntry>\r\n";
        expected += "</KeloIPPhoneDirectory>\r\n";
        EXPECT_EQ(text(acd_directory_xml(1, queue)), expected) << c.code;
    }
    EXPECT_EQ(text(acd_directory_xml(1, account("acds", 1, "72"))), "") << "no call, no page";
}

TEST_F(QueueLists, FinishedCallsNewestFirst)
{
    int const queue = account("acds", 1, "70");
    int const agent = account("extensions", 1, "41");
    for (int i = 0; i < 3; i++) {
        int const row = ivr_cdr.add_row(false);
        ivr_cdr.set(row, ivr_cdr_user, num(queue), false, false);
        ivr_cdr.set(row, ivr_cdr_from, str(i == 0 ? "\"A&B\" <sip:77@x.test>" : "<sip:78@x.test>"), false, false);
        ivr_cdr.set(row, ivr_cdr_to, str("<sip:70@a.test>"), false, false);
        // 2011-03-01 08:00:00 GMT plus 10, 20 and 3600 s of waiting, ringing
        // and talking.
        ivr_cdr.set(row, ivr_cdr_time_start, num(1298966400 + i * 86400), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ivr, str("10000"), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ring, str("20000"), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_talk, str("3600000"), false, false);
        ivr_cdr.set(row, ivr_cdr_extension, i == 0 ? num(agent) : str(), false, false);
    }
    std::string const rows = text(get_acd_call_list(queue, 30));
    // No hold time shows as nothing. Caller, number and agent read as the
    // other lists name them: no raw header text.
    std::string const oldest = "<tr><td class=\"cText\">03/01 09:00</td><td class=\"cText\">A&amp;B (77@x.test)</td>"
                               "<td class=\"cText\">70</td><td class=\"cText\">41</td>";
    size_t const at = rows.find(oldest);
    ASSERT_NE(at, std::string::npos) << rows;
    EXPECT_EQ(rows.compare(0, 38, "<tr><td class=\"cText\">03/03 09:00</td>"), 0) << rows;
    EXPECT_NE(rows.find("<td class=\"cText\">00:10</td><td class=\"cText\">00:20</td><td class=\"cText\">1:00:00</td>"
                        "<td class=\"cText\"></td></tr>\r\n"),
        std::string::npos)
        << rows;
    // The count bounds the records.
    std::string const one = text(get_acd_call_list(queue, 1));
    EXPECT_EQ(one.find("<tr>"), one.rfind("<tr>")) << one;
    EXPECT_EQ(text(get_acd_call_list(queue, 0)), "");
}

TEST_F(QueueLists, TheDaysFiguresOfAQueue)
{
    int const queue = account("acds", 1, "70");
    int const ann = account("extensions", 1, "41");
    account("extensions", 1, "42"); // an agent of the queue
    extensions.set(users.get(ann, users_type_index).value(), extensions_first_name, str("Ann <A>"), false, false);
    acds.set(users.get(queue, users_type_index).value(), acd_all_agents, str("42 99"), false, false);
    // Today's calls, whose moment (start plus waiting, ringing and talk)
    // lies an hour ago or, in the first hour of the day, just after
    // midnight; and one of three days ago, older, which ends the walk.
    long long const now = atimestamp::now().get_time();
    int y, m, d;
    long long const today = timezone_entry::get_day_start(static_cast<unsigned int>(now), str("GMT"), y, m, d).get_time();
    long long const moment = std::max(now - 3600, today + 1);
    struct call {
        bool old;
        int agent;
        char const* reason;
        int talk;
    } const calls[] = {{true, ann, "", 60}, {false, 0, "rw", 0}, {false, 0, "soap", 0}, {false, ann, "", 120},
        {false, ann, "", 0}, {false, 0, "hr", 0}};
    for (call const& c : calls) {
        int const row = ivr_cdr.add_row(false);
        ivr_cdr.set(row, ivr_cdr_user, num(queue), false, false);
        ivr_cdr.set(row, ivr_cdr_from, str("\"<b>\" <sip:77@x.test>"), false, false);
        ivr_cdr.set(row, ivr_cdr_to, str("<sip:70@a.test>"), false, false);
        ivr_cdr.set(row, ivr_cdr_time_start, num((c.old ? now - 3 * 86400 : moment) - 40 - c.talk), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ivr, str("30000"), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_ring, str("10000"), false, false);
        ivr_cdr.set(row, ivr_cdr_duration_talk, num(c.talk * 1000), false, false);
        ivr_cdr.set(row, ivr_cdr_extension, c.agent ? num(c.agent) : str(), false, false);
        ivr_cdr.set(row, ivr_cdr_reason, str(c.reason), false, false);
    }
    std::map<str, str> v;
    v[str("keep")] = str("me");
    get_acd_stat(queue, v, false, true);
    auto at = [&](char const* k) { return text(v[str(k)]); };
    char date[16];
    snprintf(date, sizeof date, "%04d/%02d/%02d", y, m, d);
    EXPECT_EQ(at("date"), date);
    EXPECT_EQ(at("total_calls"), "5");
    EXPECT_EQ(at("redirect_waiting"), "1");
    EXPECT_EQ(at("hangup_ringing"), "1");
    EXPECT_EQ(at("reason_soap"), "1");
    EXPECT_EQ(at("total_completed"), "3") << "soap is not subtracted";
    // Two answered calls: 60 s waiting each, 2 minutes of talk in one.
    EXPECT_EQ(at("total_ivr"), "01:00");
    EXPECT_EQ(at("avg_ivr"), "00:30");
    EXPECT_EQ(at("total_talk"), "02:00");
    EXPECT_EQ(at("avg_talk"), "02:00") << "the call without talk does not count";
    EXPECT_EQ(at("total_hold"), "");
    EXPECT_EQ(at("keep"), "me");
    // Ann took two calls today; Bob is configured and took none; 99 is no
    // account. Sorted by user name, escaped.
    EXPECT_EQ(at("agents"),
        "<tr><td class=\"cText\">41</td><td class=\"cText\">Ann &lt;A&gt;</td><td class=\"cText\"></td><td "
        "class=\"cText\">2</td><td class=\"cText\">02:00</td><td class=\"cText\"></td><td class=\"cText\">01:00</td>"
        "<td class=\"cText\"></td></tr>\r\n"
        "<tr><td class=\"cText\">42</td><td class=\"cText\">42</td><td class=\"cText\"></td><td "
        "class=\"cText\">0</td><td class=\"cText\"></td><td class=\"cText\"></td><td class=\"cText\"></td><td "
        "class=\"cText\"></td></tr>\r\n");
    std::string const rows = at("calls");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 5) << rows;
    EXPECT_EQ(rows.find("<b>"), std::string::npos) << rows;
}

// An agent's logged-in periods on a day, seen at 14:30 of it (the day
// starts 14.5 hours before now): the text of each period, the time logged
// in and the span from the first login to the last logout.
TEST_F(QueueLists, LoginPeriodsOfAnAgent)
{
    long long const now = atimestamp::now().get_time();
    long long const day = now - (14 * 3600 + 30 * 60);
    auto at = [day](int h, int m) { return num(day + h * 3600 + m * 60); };
    struct period {
        str start, end;
    };
    struct {
        char const* name;
        std::vector<period> periods;
        char const* text;
        bool logged_in_now = true;
    } const cases[] = {
        {"closed and open", {{at(8, 0), at(12, 0)}, {at(13, 0), str()}}, "08:00-12:00 13:00- (05:30 / 06:30)"},
        {"open since the day before", {{at(-2, 0), str()}}, ""},
        {"ends after the day", {{at(20, 0), at(26, 0)}}, "20:00-24:00 (04:00 / 04:00)"},
        {"in one second", {{at(9, 0), at(9, 0)}}, ""},
        // Left open by a stop, while the queue's list no longer has the
        // agent: shown as the queue's page shows him, not logged in.
        {"open, but not logged in now", {{at(8, 0), at(12, 0)}, {at(13, 0), str()}}, "08:00-12:00 (04:00 / 04:00)",
            false},
    };
    int agent = 40;
    for (auto const& c : cases) {
        agent++;
        for (period const& p : c.periods) {
            int const row = login.add_row(false);
            login.set(row, login_extension, num(agent), false, true);
            login.set(row, login_group, str("70"), false, true);
            login.set(row, login_start, p.start, false, false);
            login.set(row, login_end, p.end, false, false);
        }
        EXPECT_EQ(text(get_login_duration(agent, 70, atimestamp(num(day)), c.logged_in_now)), c.text) << c.name;
    }
}

TEST_F(QueueLists, RoomsAndBookings)
{
    int const user = account("extensions", 1, "41");
    EXPECT_EQ(text(get_available_rooms(user, str("room"), str("<none>"))),
        "<select id=\"room\" name=\"room\" class=\"cCombo\">\r\n<option value=\"-\">&lt;none&gt;</option>\r\n</select>\r\n");
    int const open = account("conferences", 1, "80");
    int const sched = account("conferences", 1, "81");
    int const named = account("conferences", 1, "82");
    conferences.set(users.get(open, users_type_index).value(), conferences_type, str("open"), false, false);
    conferences.set(users.get(sched, users_type_index).value(), conferences_type, str("scheduled"), false, false);
    conferences.set(users.get(named, users_type_index).value(), conferences_type, str("scheduled"), false, false);
    conferences.set(users.get(named, users_type_index).value(), conferences_name, str("Board & <Co>"), false, false);
    EXPECT_EQ(text(get_available_rooms(user, str("room"), str("none"))),
        "<select id=\"room\" name=\"room\" class=\"cCombo\">\r\n<option value=\"81\">81</option>\r\n"
        "<option value=\"82\">Board &amp; &lt;Co&gt; (82)</option>\r\n</select>\r\n");

    long long const now = atimestamp::now().get_time();
    struct booking {
        char const* title;
        long long start;
        long long end;
        char const* record;
    } const bookings[] = {{"Later <x>", now + 7200, now + 9000, "false"}, {"Soon", now + 3600, now + 5400, "true"},
        {"Over", now - 90000, now - 86400, "false"}};
    for (booking const& b : bookings) {
        int const row = schedules.add_row(false);
        schedules.set(row, schedules_name, str(b.title), false, false);
        schedules.set(row, schedules_confid, num(sched), false, false);
        schedules.set(row, schedules_moderator, num(user), false, false);
        schedules.set(row, schedules_start, num(b.start), false, false);
        schedules.set(row, schedules_end, num(b.end), false, false);
        schedules.set(row, schedules_record, str(b.record), false, false);
        schedules.set(row, schedules_mod_pin, str("1234"), false, false);
        schedules.set(row, schedules_user_pin, str("5678"), false, false);
    }
    int const foreign = schedules.add_row(false);
    schedules.set(foreign, schedules_moderator, str("99"), false, false);
    ctrl_write_setting(ctrl_settings::conf_expiry, str("3600"));
    std::string const list = text(get_conferences(str("/usr_conf.htm?x=1"), num(user), str("en"), nullptr));
    size_t const soon = list.find("<tr><td>Soon (R)</td>");
    size_t const later = list.find("<tr><td>Later &lt;x&gt;</td>");
    ASSERT_NE(soon, std::string::npos) << list;
    ASSERT_NE(later, std::string::npos) << list;
    EXPECT_LT(soon, later) << "by start";
    EXPECT_EQ(list.find("Over"), std::string::npos) << "ended, not recorded";
    EXPECT_NE(list.find("<td>81</td><td>1234</td><td>5678</td><td> <a href=\"usr_conf.htm?delete_conf=2\" onclick=\"return "
                        "confirm_delete();\"><img src=\"img/delete.gif\"></a> <a href=\"usr_conf.htm?sched_conf=2\"><img "
                        "src=\"img/calendar.gif\"></a> <img src=\"img/down_arrow.png\" onclick=\"return "
                        "show_details('conf_2');\" /></td></tr>\r\n<tr id=conf_2 style=\"display:none\">"),
        std::string::npos)
        << list;
}

// Dates and times typed in the booking form, in the moderator's zone.
TEST_F(QueueLists, BookingTimes)
{
    int y, m, d;
    timezone_entry::get_day_start(static_cast<unsigned int>(atimestamp::now().get_time()), str("GMT"), y, m, d);
    auto utc = [](int year, int month, int day, int hour, int minute) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        return static_cast<unsigned int>(timegm(&t));
    };
    struct {
        char const* date;
        char const* time;
        unsigned int expected;
    } const cases[] = {
        {"5/17/24", "9:30 PM", utc(2024, 5, 17, 21, 30)},
        {"5/17/2024", "9:30P", utc(2024, 5, 17, 21, 30)},
        {"5/17/24", "12:15 PM", utc(2024, 5, 17, 12, 15)},
        {"5/17/24", "12:15 AM", utc(2024, 5, 17, 12, 15)},
        {"5/17", "10:00", utc(y, 5, 17, 10, 0)},
        {"2024-05-17", "10:00", 0},
        {"5/17/24", "", 0},
        {"5/17/24", "24:00", 0},
        {"5/17/1999", "10:00", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(get_time(str("GMT"), str(c.date), str(c.time)), c.expected) << c.date << " " << c.time;
}

// A PIN is drawn again while any booking, of any room, has it; when every
// PIN is taken there is none rather than a shared one.
TEST_F(QueueLists, BookingPinsAreUnique)
{
    EXPECT_EQ(text(get_unique_pin(6, str("81"))).size(), 6u);
    for (int digit = 0; digit < 9; digit++) {
        int const row = schedules.add_row(false);
        schedules.set(row, schedules_confid, num(80 + digit % 3), false, false);
        schedules.set(row, digit % 2 ? schedules_user_pin : schedules_mod_pin, num(digit), false, true);
    }
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(text(get_unique_pin(1, str("81"))), "9");
    int const row = schedules.add_row(false);
    schedules.set(row, schedules_user_pin, str("9"), false, true);
    EXPECT_EQ(text(get_unique_pin(1, str("81"))), "");
}

// Booking writes one row with PINs of the room's length; what is refused
// writes none.
TEST_F(QueueLists, BookingAConference)
{
    int const user = account("extensions", 1, "41");
    int const room = account("conferences", 1, "81");
    int const open = account("extensions", 1, "82");
    int const row = users.get(room, users_type_index).value();
    conferences.set(row, conferences_type, str("scheduled"), false, false);
    struct {
        char const* moderator;
        char const* room;
        char const* length;
        char const* date;
        size_t pin_length; // 0: refused
    } const cases[] = {{"41", "81", "3", "5/17/30", 6}, {"41", "81", "", "5/17/30", 6}, {"41", "81", "8", "5/17/30", 8},
        {"41", "81", "4", "2030-05-17", 0}, {"41", "82", "4", "5/17/30", 0}, {"41", "99", "4", "5/17/30", 0},
        {"0", "81", "4", "5/17/30", 0}};
    for (auto const& c : cases) {
        conferences.set(row, conferences_length, str(c.length), false, false);
        int const before = schedules.count(schedules_moderator, num(user));
        str const moderator = str(c.moderator) == "41" ? num(user) : str(c.moderator);
        int const made = setup_conference(moderator, str(c.room), str(c.date), str("2:00 PM"), str("15:30"),
            str("Plan\r\nX-Injected: 1"), str(), str("true"), str("no_mod"), str("mute_all"));
        SCOPED_TRACE(std::string(c.room) + " " + c.length + " " + c.date);
        if (c.pin_length == 0) {
            EXPECT_EQ(made, 0);
            EXPECT_EQ(schedules.count(schedules_moderator, num(user)), before);
            continue;
        }
        ASSERT_NE(made, 0);
        (void)open;
        EXPECT_EQ(text(schedules.get(made, schedules_confid)), text(num(room)));
        EXPECT_EQ(text(schedules.get(made, schedules_moderator)), text(num(user)));
        EXPECT_EQ(text(schedules.get(made, schedules_start)), std::to_string(1905256800));
        EXPECT_EQ(text(schedules.get(made, schedules_end)), std::to_string(1905262200));
        EXPECT_EQ(text(schedules.get(made, schedules_name)), "Plan  X-Injected: 1");
        EXPECT_EQ(text(schedules.get(made, schedules_mod_exit)), "mute_all");
        std::string const upin = text(schedules.get(made, schedules_user_pin));
        std::string const mpin = text(schedules.get(made, schedules_mod_pin));
        EXPECT_EQ(upin.size(), c.pin_length);
        EXPECT_EQ(mpin.size(), c.pin_length);
        EXPECT_NE(upin, mpin);
        EXPECT_EQ(upin.find_first_not_of("0123456789"), std::string::npos);
    }
}

// A booking's PINs admit callers from the margin before its start to the
// margin after its end.
TEST_F(QueueLists, BookingPinsWorkAroundTheirTime)
{
    int const row = schedules.add_row(false);
    schedules.set(row, schedules_start, str("100000"), false, false);
    schedules.set(row, schedules_end, str("103600"), false, false);
    struct {
        char const* margin;
        unsigned int now;
        bool in;
    } const cases[] = {{"900", 99100, true}, {"900", 99099, false}, {"900", 104500, true}, {"900", 104501, false},
        {"0", 99999, false}, {"0", 100000, true}, {"0", 103600, true}, {"0", 103601, false}, {"x", 99999, false}};
    for (auto const& c : cases) {
        ctrl_write_setting(ctrl_settings::conf_pin_margin, str(c.margin));
        EXPECT_EQ(schedule_in_time(row, c.now), c.in) << c.margin << " " << c.now;
    }
    int const unset = schedules.add_row(false);
    EXPECT_FALSE(schedule_in_time(unset, 100000)) << "a booking without times admits nobody";
}

// Calendar texts: separators escaped, line breaks written as \n, long
// values folded; times in UTC.
TEST_F(QueueLists, CalendarTexts)
{
    struct {
        char const* in;
        char const* out;
    } const cases[] = {{"a, b, c\nd", "a\\, b\\, c\\nd"}, {"x;y\\z\r\n", "x\\;y\\\\z\\n"},
        {"Dial 0301234567 (Board room) and enter the PIN 123456. Your role: user.",
            "Dial 0301234567 (Board room) and enter the PIN 123456. Your\r\n  role: user."}};
    for (auto const& c : cases)
        EXPECT_EQ(text(escape_calendar_content(str(c.in))), c.out);
    EXPECT_EQ(text(get_date_time(0, str("1715947200"))), "20240517T120000Z");
}

// The published entry of a booking: in UTC, with the reminder inside the
// event and the same UID for the same booking.
TEST_F(QueueLists, CalendarEntryOfABooking)
{
    load_timezones(str("<?xml version=\"1.0\"?>\n<timezones><zone name=\"GMT\"><gmt_offset>0</gmt_offset></zone>"
                       "<zone name=\"Plus2\"><gmt_offset>7200</gmt_offset></zone></timezones>\n"));
    int const user = account("extensions", 1, "41");
    extensions.set(users.get(user, users_type_index).value(), str("tz"), str("Plus2"), false, false);
    int const room = account("conferences", 1, "81");
    conferences.set(users.get(room, users_type_index).value(), conferences_type, str("scheduled"), false, false);
    int const made = setup_conference(num(user), str("81"), str("5/17/2024"), str("14:00"), str("15:00"), str("Plan"),
        str(), str("false"), str("no_mod"), str("no_change"));
    ASSERT_NE(made, 0);
    std::string const entry = text(get_calendar_entry(made));
    EXPECT_EQ(entry.compare(0, 60, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:PUBLISH\r\nPRODID:-//PBX/"), 0) << entry;
    EXPECT_NE(entry.find("\r\nBEGIN:VEVENT\r\nDTSTART:20240517T120000Z\r\nDTEND:20240517T130000Z\r\nDTSTAMP:"),
        std::string::npos)
        << entry;
    EXPECT_EQ(entry.find("ORGANIZER"), std::string::npos);
    EXPECT_EQ(entry.find("ATTENDEE"), std::string::npos);
    size_t const uid = entry.find("\r\nUID:");
    ASSERT_NE(uid, std::string::npos);
    EXPECT_EQ(entry.substr(uid + 38, 2), " \r") << "32 hexadecimal digits, a blank";
    EXPECT_NE(entry.find("BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
                         "END:VEVENT\r\nEND:VCALENDAR\r\n"),
        std::string::npos);
    EXPECT_EQ(text(get_calendar_entry(made)).substr(uid, 40), entry.substr(uid, 40));
    schedules.set(made, schedules_end, str(), false, false);
    EXPECT_EQ(text(get_calendar_entry(made)), "");
}

// A deleted booking takes its recording with it; the list deletes what
// ended longer ago than the expiry unless it was recorded.
TEST_F(QueueLists, BookingsAreDeleted)
{
    int const user = account("extensions", 1, "41");
    int const room = account("conferences", 1, "81");
    ASSERT_EQ(mkdir("recordings", 0700), 0);
    long long const now = atimestamp::now().get_time();
    auto booking = [&](long long end, char const* record) {
        int const row = schedules.add_row(false);
        schedules.set(row, schedules_confid, num(room), false, false);
        schedules.set(row, schedules_moderator, num(user), false, false);
        schedules.set(row, schedules_start, num(end - 600), false, false);
        schedules.set(row, schedules_end, num(end), false, false);
        schedules.set(row, schedules_record, str(record), false, false);
        schedules.set(row, schedules_mod_pin, num(row + 1000), true, false);
        str("RIFF").write_file(conference_recording_file(num(row)));
        return row;
    };
    int const gone = booking(now - 7200, "false");
    int const kept = booking(now - 7200, "true");
    int const recent = booking(now - 600, "false");
    int const deleted = booking(now + 600, "false");
    ctrl_write_setting(ctrl_settings::conf_expiry, str("3600"));
    get_conferences(str("usr_conf.htm"), num(user), str("en"), nullptr);
    EXPECT_FALSE(schedules.has_row(gone));
    EXPECT_FALSE(str::file_exists(conference_recording_file(num(gone))));
    EXPECT_TRUE(schedules.has_row(kept));
    EXPECT_TRUE(str::file_exists(conference_recording_file(num(kept))));
    EXPECT_TRUE(schedules.has_row(recent));
    delete_schedule(deleted);
    EXPECT_FALSE(schedules.has_row(deleted));
    EXPECT_FALSE(str::file_exists(conference_recording_file(num(deleted))));
}

} // namespace

namespace {

// The agent's state word, first rule that holds; and the callers still
// waiting in a queue, each once.
TEST_F(QueueLists, AgentStatesAndWaitingCallers)
{
    int const queue = account("acds", 1, "70");
    int const queue_row = users.get(queue, users_type_index).value();
    int const seat = account("extensions", 1, "49");
    auto registered = [](int who) {
        int const reg = registrations.add_row(false);
        registrations.set(reg, registrations_tuser, num(who), false, false);
    };
    registered(seat);
    auto ago = [](int seconds) {
        rtimestamp t = rtimestamp::now_precise();
        t += -rtimestamp::s2ticks(seconds);
        return t.serialize();
    };
    struct row {
        char const* name;
        bool dnd;
        bool registers;
        char const* hot_seat;
        int ended_ago; // -1: never ended a call
        bool leg;
        char const* recover_time;
        char const* state;
    } const rows[] = {
        {"41", true, true, "", -1, true, "", "dnd"},
        {"42", false, false, "", -1, false, "", "not registered"},
        // Only the seat's registrations count, not its own.
        {"43", false, false, "49", -1, false, "", "available"},
        {"44", false, true, "nobody", -1, false, "", "available"},
        {"45", false, true, "", 2, true, "", "recovering"},
        {"46", false, true, "", 6, false, "", "available"},
        {"47", false, true, "", 6, false, "10", "recovering"},
        {"48", false, true, "", -1, true, "0", "in call"},
    };
    for (row const& r : rows) {
        int const agent = account("extensions", 1, r.name);
        int const ext = users.get(agent, users_type_index).value();
        extensions.set(ext, extensions_dnd, str(r.dnd ? "true" : "false"), false, false);
        if (*r.hot_seat)
            extensions.set(ext, extensions_cfr, str(r.hot_seat), false, false);
        if (r.registers)
            registered(agent);
        if (r.ended_ago >= 0)
            extensions.set(ext, extensions_available_timestamp, ago(r.ended_ago), false, false);
        if (r.leg)
            legs.set(legs.add_row(false), leg_extension, num(agent), false, false);
        acds.set(queue_row, acd_recover_time, str(r.recover_time), false, false);
        EXPECT_EQ(text(get_agent_info(queue_row, str(r.name), 1)), r.state) << r.name;
    }
    EXPECT_EQ(text(get_agent_info(queue_row, str("nobody"), 1)), "");
    EXPECT_EQ(text(get_agent_info(queue_row, str("41"), 2)), "");

    struct call {
        char const* state;
        char const* from;
    } const calls[] = {{"waiting", "\"Ann\" <sip:77@x.test>"}, {"init", "\"Ann\" <sip:77@x.test>"},
        {"next", "<sip:78@x.test>"}, {"ringing", "\"Carl\" <sip:79@x.test>"}, {"connected", "\"Dan\" <sip:80@x.test>"}};
    for (call const& c : calls)
        queue_call(queue, c.state, c.from);
    std::vector<std::string> waiting;
    for (str const& caller : acd::get_waiting_calls(queue))
        waiting.push_back(text(caller));
    EXPECT_EQ(waiting, (std::vector<std::string> {"78@x.test", "Ann (77@x.test)"}));
    EXPECT_TRUE(acd::get_waiting_calls(account("acds", 1, "71")).empty());
}

} // namespace
