#include <gtest/gtest.h>

#include "callcontrol/blacklist.h"
#include "db/timezones.h"
#include "features/srvflag.h"
#include "sipserver/blackwhite.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// 2000-01-01 12:00:00 UTC, on a quarter minute.
constexpr unsigned int quarter = 946728000;

TEST(Srvflag, NextTickIsTheNextQuarterMinute)
{
    struct row {
        char const* time; // seconds.milliseconds
        int seconds;
    };
    row const rows[] = {
        {"946728000.0", 15}, // on the quarter minute: a whole quarter ahead
        {"946728000.999", 15},
        {"946728001.0", 14},
        {"946728007.500", 8},
        {"946728014.0", 1},
        {"946728014.999", 1},
        {"946728015.0", 15},
        {"946728044.0", 1},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.time);
        EXPECT_EQ(srvflag_next_tick(atimestamp(str(r.time))), r.seconds);
    }
    EXPECT_EQ(srvflag_next_tick(atimestamp(quarter + 59)), 1);
}

// Local date texts: year, month, day, time, weekday (1 Sunday).
TEST(Srvflag, ScheduleRangesAreTheHoursOff)
{
    struct row {
        char const* date;
        char const* ranges;
        bool night;
    } const rows[] = {
        {"2026 03 02 12:00:00 2", "", true},
        {"2026 03 02 07:59:59 2", "8:00-17:00", true},
        {"2026 03 02 08:00:00 2", "8:00-17:00", false},
        {"2026 03 02 16:59:59 2", "8:00-17:00", false},
        {"2026 03 02 17:00:00 2", "8:00-17:00", true},
        {"2026 03 02 08:00:00 2", "8-17", false},
        {"2026 03 02 13:29:00 2", "1:30PM-5P", true},
        {"2026 03 02 13:30:00 2", "1:30PM-5P", false},
        {"2026 03 02 16:59:00 2", "1:30PM-5P", false},
        {"2026 03 02 17:00:00 2", "1:30PM-5P", true},
        {"2026 03 02 12:00:00 2", "12:00PM-1PM", false},
        {"2026 03 02 11:59:00 2", "12:00PM-1PM", true},
        // 12AM is midnight, an AM hour is as written.
        {"2026 03 02 00:00:00 2", "12AM-6AM", false},
        {"2026 03 02 05:59:00 2", "12AM-6AM", false},
        {"2026 03 02 06:00:00 2", "12AM-6AM", true},
        {"2026 03 02 12:00:00 2", "12AM-6AM", true},
        {"2026 03 02 00:30:00 2", "12:15A-1A", false},
        // An overnight range never matches: two days need two ranges.
        {"2026 03 02 23:00:00 2", "22:00-6:00", true},
        {"2026 03 02 03:00:00 2", "22:00-6:00", true},
        {"2026 03 02 23:59:59 2", "22:00-24:00", false},
        {"2026 03 02 00:00:00 2", "0:00-1:00", false},
        // Ranges without both ends are skipped; the others count.
        {"2026 03 02 09:00:00 2", "8:00-", true},
        {"2026 03 02 09:00:00 2", "8:00- 9:00-10:00", false},
        {"2026 03 02 09:00:00 2", "900", true},
        {"2026 03 02 09:00:00 2", "--8:00--10:00", false},
        {"2026 03 02 12:00:00 2", "8:00-9:00   11:00-13:00", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.date) + " / " + r.ranges);
        EXPECT_EQ(srvflag_get_schedule(str(r.date), str(r.ranges)), r.night);
    }
}

TEST(Srvflag, HolidaysHoldEveryYear)
{
    struct row {
        char const* date;
        char const* holidays;
        bool holiday;
    } const rows[] = {
        {"2026 12 25 10:00:00 6", "12/25", true},
        {"2031 12 25 10:00:00 5", "1/1 12/25/2026", true},
        {"2026 01 05 10:00:00 2", "01/05", true},
        {"2026 01 05 10:00:00 2", "1/5", true},
        {"2026 01 05 10:00:00 2", "5/1", false},
        {"2026 01 05 10:00:00 2", "", false},
        {"2026 01 05 10:00:00 2", "12/24   1/5", true},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.date) + " / " + r.holidays);
        EXPECT_EQ(srvflag_get_holiday(str(r.date), str(r.holidays)), r.holiday);
    }
}

TEST(Srvflag, AbsoluteStateTakesTheDayOfTheWeek)
{
    str const week[] = {str("1:00-2:00"), str("8:00-17:00"), str("8:00-9:00"), str(), str(), str(), str("10-11")};
    auto at = [&](char const* date, char const* holidays) {
        return get_abs_state(
            str(date), str(holidays), week[0], week[1], week[2], week[3], week[4], week[5], week[6]);
    };
    EXPECT_FALSE(at("2026 03 01 01:30:00 1", ""));  // Sunday
    EXPECT_FALSE(at("2026 03 02 12:00:00 2", ""));  // Monday
    EXPECT_TRUE(at("2026 03 03 12:00:00 3", ""));   // Tuesday, after its range
    EXPECT_TRUE(at("2026 03 04 12:00:00 4", ""));   // Wednesday, no ranges
    EXPECT_FALSE(at("2026 03 07 10:30:00 7", ""));  // Saturday
    EXPECT_TRUE(at("2026 03 02 12:00:00 2", "3/2")); // a holiday wins
    EXPECT_TRUE(at("2026 03 02 12:00:00 0", ""));   // no such weekday
    EXPECT_TRUE(at("2026 03 02 12:00:00 8", ""));
    EXPECT_EQ(srvflag_get_day(1), srvflags_sun);
    EXPECT_EQ(srvflag_get_day(7), srvflags_sat);
    EXPECT_TRUE(srvflag_get_day(0).empty());
    EXPECT_TRUE(srvflag_get_day(8).empty());
}

// Central European rules: daylight time from the last Sunday of March at
// 2:00 to the last Sunday of October at 3:00.
char const* const zones = R"(<?xml version="1.0"?>
<timezones dict="zones.txt">
  <zone name="Eu">
    <gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>
    <dst_start_month>3</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>
    <dst_start_week_of_month>LAST</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>
    <dst_stop_month>10</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>
    <dst_stop_week_of_month>LAST</dst_stop_week_of_month><dst_stop_time>3:00</dst_stop_time>
  </zone>
</timezones>
)";

class Flags : public Calls {
protected:
    int d = 0;
    account ada, bob, flag;

    void SetUp() override
    {
        Calls::SetUp();
        zonemap.clear();
        map_initialized = false;
        load_timezones(str(zones));
        d = domain("example.com");
        domains.set(d, domains_tz, str("Eu"), true, false);
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        flag = make(d, "srvflags", {"700"});
        install_srvflag();
        install_dialog_report_handlers();
    }
    void TearDown() override
    {
        zonemap.clear();
        map_initialized = false;
        Calls::TearDown();
    }
    void set(str const& column, char const* value) { srvflags.set(flag.row, column, str(value), true, false); }
    str get(str const& column) { return srvflags.get(flag.row, column); }
};

TEST_F(Flags, ClockFlagFollowsLocalTimeAcrossDaylightSavingAndMidnight)
{
    set(srvflags_mode, "clock");
    struct row {
        unsigned int utc;
        char const* local; // as the zone gives it
        char const* sat;
        char const* sun;
        char const* state;
    } const rows[] = {
        // Spring forward on 29 March 2026: 2:00 CET becomes 3:00 CEST.
        {1774745999, "2026 03 29 01:59:59 1", "", "3:00-4:00", "true"},
        {1774746000, "2026 03 29 03:00:00 1", "", "3:00-4:00", "false"},
        {1774749599, "2026 03 29 03:59:59 1", "", "3:00-4:00", "false"},
        {1774749600, "2026 03 29 04:00:00 1", "", "3:00-4:00", "true"},
        // Fall back on 25 October 2026: 3:00 CEST becomes 2:00 CET, the
        // hour from 2:00 comes twice.
        {1792886400, "2026 10 25 02:00:00 1", "", "2:00-3:00", "false"},
        {1792890000, "2026 10 25 02:00:00 1", "", "2:00-3:00", "false"},
        {1792893599, "2026 10 25 02:59:59 1", "", "2:00-3:00", "false"},
        {1792893600, "2026 10 25 03:00:00 1", "", "2:00-3:00", "true"},
        // Local midnight, an hour before UTC's: Saturday ends, Sunday starts.
        {1774133999, "2026 03 21 23:59:59 7", "0:00-24:00", "", "false"},
        {1774134000, "2026 03 22 00:00:00 1", "0:00-24:00", "", "true"},
        {1774134000, "2026 03 22 00:00:00 1", "", "12AM-1AM", "false"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.local);
        EXPECT_EQ(s(timezone_entry::get_localtime(r.utc, str("Eu"))), r.local);
        set(srvflags_sat, r.sat);
        set(srvflags_sun, r.sun);
        set(srvflags_last_state, "");
        srvflag_update_state(atimestamp(r.utc));
        EXPECT_EQ(s(get(srvflags_state)), r.state);
        EXPECT_EQ(s(get(srvflags_last_state)), r.state);
    }
}

TEST_F(Flags, PassWritesOnlyAtScheduleEdgesAndAnswersTheNextQuarter)
{
    set(srvflags_mode, "clock");
    set(srvflags_mon, "8:00-17:00");
    unsigned int const monday_9 = 1774857600; // 2026-03-30 09:00 CEST
    unsigned int const monday_18 = monday_9 + 9 * 3600;
    EXPECT_EQ(srvflag_update_state(atimestamp(monday_9)), 15);
    EXPECT_EQ(s(get(srvflags_state)), "false");
    // Switched by hand: the next passes within the same hours leave it.
    set(srvflags_state, "true");
    EXPECT_EQ(srvflag_update_state(atimestamp(monday_9 + 16)), 14);
    EXPECT_EQ(s(get(srvflags_state)), "true");
    // The edge in the evening brings it back to the schedule.
    srvflag_update_state(atimestamp(monday_18));
    EXPECT_EQ(s(get(srvflags_state)), "true");
    EXPECT_EQ(s(get(srvflags_last_state)), "true");
    set(srvflags_state, "false");
    srvflag_update_state(atimestamp(monday_18 + 15));
    EXPECT_EQ(s(get(srvflags_state)), "false");
    // A manual flag is not the schedule's.
    set(srvflags_mode, "");
    set(srvflags_last_state, "");
    srvflag_update_state(atimestamp(monday_9));
    EXPECT_EQ(s(get(srvflags_state)), "false");
    EXPECT_EQ(s(get(srvflags_last_state)), "");
    // The flag's state as others ask for it.
    EXPECT_EQ(s(get_flag_state(flag.user)), "false");
    EXPECT_EQ(s(get_flag_state(ada.user)), "false");
    set(srvflags_state, "");
    EXPECT_EQ(s(get_flag_state(flag.user)), "");
    set(srvflags_mode, "clock");
    set(srvflags_sun, "0:00-24:00");
    set(srvflags_mon, "0:00-24:00");
    set(srvflags_tue, "0:00-24:00");
    set(srvflags_wed, "0:00-24:00");
    set(srvflags_thu, "0:00-24:00");
    set(srvflags_fri, "0:00-24:00");
    set(srvflags_sat, "0:00-24:00");
    EXPECT_EQ(s(get_flag_state(flag.user)), "false");
    set(srvflags_mon, "");
    set(srvflags_tue, "");
    set(srvflags_wed, "");
    set(srvflags_thu, "");
    set(srvflags_fri, "");
    set(srvflags_sat, "");
    set(srvflags_sun, "");
    EXPECT_EQ(s(get_flag_state(flag.user)), "true");
}

TEST_F(Flags, PassExpiresAccessListEntriesAfterTheLimit)
{
    install_blacklist(&bw_add_source, &bw_sub_source);
    bw_clear();
    atimestamp const now(quarter);
    struct row {
        char const* adr;
        int age; // seconds; -1: no moment (the administrator's entry)
        bool stays;
    } const rows[] = {
        {"192.0.2.1", 3600, true},
        {"192.0.2.2", 3601, false},
        {"192.0.2.3", -1, true},
        {"192.0.2.4", 10, true},
    };
    std::vector<int> ids;
    for (row const& r : rows) {
        int const id = accesslist.add_row(false);
        accesslist.set(id, accesslist_adr, str(r.adr), false, false);
        accesslist.set(id, accesslist_mask, str("32"), false, false);
        accesslist.set(id, accesslist_type, str("false"), false, false);
        accesslist.set(id, accesslist_expires, r.age < 0 ? str() : atimestamp(quarter - r.age).serialize(), true, false);
        bw_add_source(utils::compact_ip(str(r.adr)), 32, false);
        ids.push_back(id);
    }
    EXPECT_EQ(srvflag_update_state(now), 15);
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(rows[i].adr);
        EXPECT_EQ(accesslist.has_row(ids[i]), rows[i].stays);
        EXPECT_EQ(bw_valid_source(utils::compact_ip(str(rows[i].adr))), !rows[i].stays);
    }
    bw_clear();
}

// A call from an extension to the flag's number: the prompt it hears.
class FlagCalls : public Flags {
protected:
    int calls = 0;

    // From an extension's number, or from a number on a trunk of the
    // domain.
    std::string call(char const* from, bool on_trunk = false)
    {
        std::string trunk;
        if (on_trunk) {
            int const t = trunks.add_row(false);
            trunks.set(t, trunks_name, str("carrier"), false, false);
            trunks.set(t, trunks_domain, num(d), true, false);
            trunk = std::to_string(t);
        }
        std::string const id = "c" + std::to_string(++calls);
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:700@example.com"},
                {"From", std::string("<sip:") + from + "@example.com>;tag=f1"}, {"To", "<sip:700@example.com>"},
                {"Trunk", trunk}, {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""},
                {"Transport", "udp:192.0.2.7:5060"}, {"Privacy", "false"}});
        std::string played;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("StateCode") == "200")
                played = m.field("PlayFile");
        // The prompt's end releases the call.
        auto after = bus.ask("DialogEOF", {{"Call-ID", id}, {"File", played}});
        bool released = false;
        for (auto const& m : after)
            if (m.name == "SetDialogState" && m.field("StateCode") == "486")
                released = true;
        EXPECT_TRUE(released) << from;
        EXPECT_EQ(s(legs.get(legs.search(leg_call_id, S(id)), leg_state)), "terminated") << from;
        return played;
    }
};

TEST_F(FlagCalls, PermittedCallerTogglesTheStateOnDisk)
{
    set(srvflags_allow_ext, "4? 5%");
    set(srvflags_sound, "night");
    struct row {
        char const* from;
        char const* mode;
        char const* prompt; // the end of the file's path
        char const* state;  // afterwards
    } const rows[] = {
        {"41", "", "bi_night_on.wav", "true"}, // never switched: on
        {"41", "", "bi_night_off.wav", "false"},
        {"41", "", "bi_night_on.wav", "true"},
        {"4711", "", "ex_permission.wav", "true"}, // from outside
        {"41", "clock", "code_unavailable.wav", "true"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " " + r.mode + " " + r.prompt);
        set(srvflags_mode, r.mode);
        std::string const played = call(r.from, std::string(r.from) == "4711");
        EXPECT_NE(played.find(r.prompt), std::string::npos) << played;
        EXPECT_EQ(s(get(srvflags_state)), r.state);
    }
    set(srvflags_mode, "");
    set(srvflags_allow_ext, "");
    EXPECT_NE(call("42").find("ex_permission.wav"), std::string::npos);
    set(srvflags_allow_ext, "41");
    EXPECT_NE(call("42").find("ex_permission.wav"), std::string::npos);
    set(srvflags_sound, "service");
    EXPECT_NE(call("41").find("bi_inactive.wav"), std::string::npos);
    set(srvflags_sound, "");
    EXPECT_NE(call("41").find("bi_gong1.wav"), std::string::npos);
    // The state is on disk: the tables read back hold it.
    int const row = flag.row;
    init_tables();
    EXPECT_EQ(s(srvflags.get(row, srvflags_state)), "true");
}

} // namespace
