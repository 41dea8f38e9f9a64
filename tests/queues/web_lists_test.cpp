// What the pages show of queues and conference rooms, from fixture tables:
// the calls waiting in a queue, its finished calls, the rooms a user may
// book and the user's bookings, with the exact rows and every stored text
// escaped.

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/gstrings.h"
#include "foundation/timestamp.h"
#include "queues/acd.h"
#include "queues/conf.h"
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
    // No hold time shows as nothing.
    std::string const oldest = "<tr><td class=\"cText\">03/01 09:00</td><td class=\"cText\">&quot;A&amp;B&quot; "
                               "&lt;sip:77@x.test&gt;</td><td class=\"cText\">&lt;sip:70@a.test&gt;</td>";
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
    for (call const& c : calls) {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_ivr_type, c_type_acd, false, false);
        cobjs.set(cobj, cobj_ivr_user, num(queue), false, false);
        cobjs.set(cobj, cobj_ivr_state, str(c.state), false, false);
        cobjs.set(cobj, cobj_from, str(c.from), false, false);
    }
    std::vector<std::string> waiting;
    for (str const& caller : acd::get_waiting_calls(queue))
        waiting.push_back(text(caller));
    EXPECT_EQ(waiting, (std::vector<std::string> {"78@x.test", "Ann (77@x.test)"}));
    EXPECT_TRUE(acd::get_waiting_calls(account("acds", 1, "71")).empty());
}

} // namespace
