#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../foundation/test_support.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "foundation/trace.h"
#include "db/webpages.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "tests/support/text.h"

namespace {

using timezones_cs = ctrl_settings;

std::string timezones_s(str const& v) { return test_text::text(v); }

str S(std::string const& v) { return str(v.data(), int(v.size())); }

// The shipped description, read from the source tree.
std::string builtin_description()
{
    // __FILE__ may be relative to the build tree (ccache rewrites paths).
    std::ifstream f(std::string(TOLMUND_SOURCE_DIR) + "/builtin/timezones.xml", std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

void reset_zones()
{
    zonemap.clear();
    map_initialized = false;
    dict_id = str("timezones.xml");
    timezone_lang_dict = nullptr;
    timezone_db_value = nullptr;
}

// Rules written the way the description gives them, for the provisioning
// and table cases.
char const* const fixture = R"(<?xml version="1.0"?>
<!-- test zones -->
<timezones dict="zones.txt">
  <other><gmt_offset>99</gmt_offset></other>
  <zone name="Eu">
    <gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>
    <dst_start_month>3</dst_start_month><dst_start_day>0</dst_start_day>
    <dst_start_day_of_week>1</dst_start_day_of_week><dst_start_week_of_month>LAST</dst_start_week_of_month>
    <dst_start_time>2:00</dst_start_time>
    <dst_stop_month>10</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>
    <dst_stop_week_of_month>Last</dst_stop_week_of_month><dst_stop_time>3:00</dst_stop_time>
    <ampm>24</ampm><Label>x</Label>
  </zone>
  <zone name="Newfie"><gmt_offset>-12600</gmt_offset><dst_offset>0</dst_offset></zone>
  <zone name="Nepal"><gmt_offset>20700</gmt_offset></zone>
  <zone name="Line"><gmt_offset>50400</gmt_offset></zone>
  <zone name="Fixed">
    <gmt_offset>-18000</gmt_offset><dst_offset>1800</dst_offset>
    <dst_start_month>3</dst_start_month><dst_start_day>25</dst_start_day><dst_start_time>1:30</dst_start_time>
    <dst_stop_month>9</dst_stop_month><dst_stop_day>2</dst_stop_day><dst_stop_time>23:45</dst_stop_time>
  </zone>
  <zone name="Week5">
    <gmt_offset>0</gmt_offset><dst_offset>3600</dst_offset>
    <dst_start_month>2</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>
    <dst_start_week_of_month>5</dst_start_week_of_month>
    <dst_stop_month>11</dst_stop_month><dst_stop_day_of_week>7</dst_stop_day_of_week>
    <dst_stop_week_of_month>2</dst_stop_week_of_month>
  </zone>
  <zone name="West"><gmt_offset>-3600</gmt_offset></zone>
  <zone name="Eu"><gmt_offset>7200</gmt_offset></zone>
</timezones>
)";

class timezones_test : public ::testing::Test {
protected:
    void SetUp() override { reset_zones(); }
    void TearDown() override { reset_zones(); }
};

class builtin_zones_test : public timezones_test {
protected:
    void SetUp() override
    {
        reset_zones();
        std::string const text = builtin_description();
        ASSERT_FALSE(text.empty());
        load_timezones(S(text));
    }
};

TEST_F(builtin_zones_test, local_times_around_the_changes)
{
    struct row {
        char const* zone;
        unsigned int utc;
        char const* local;
        int offset;
    };
    row const rows[] = {
        // Central Europe: the hour from 2:00 is skipped, the hour from 2:00 is doubled.
        {"Europe/Berlin", 1711846799, "2024 03 31 01:59:59 1", 3600},
        {"Europe/Berlin", 1711846800, "2024 03 31 03:00:00 1", 7200},
        {"Europe/Berlin", 1729990799, "2024 10 27 02:59:59 1", 7200},
        {"Europe/Berlin", 1729990800, "2024 10 27 02:00:00 1", 3600},
        {"Europe/London", 1711846799, "2024 03 31 00:59:59 1", 0},
        {"Europe/London", 1711846800, "2024 03 31 02:00:00 1", 3600},
        {"Europe/Helsinki", 1729990800, "2024 10 27 03:00:00 1", 7200},
        {"Europe/Moscow", 1719835200, "2024 07 01 15:00:00 2", 10800},
        // US rule: second Sunday of March, first Sunday of November.
        {"America/New_York", 1710053999, "2024 03 10 01:59:59 1", -18000},
        {"America/New_York", 1710054000, "2024 03 10 03:00:00 1", -14400},
        {"America/New_York", 1730613599, "2024 11 03 01:59:59 1", -14400},
        {"America/New_York", 1730613600, "2024 11 03 01:00:00 1", -18000},
        {"America/Phoenix", 1719835200, "2024 07 01 05:00:00 2", -25200},
        {"America/Los_Angeles", 1719835200, "2024 07 01 05:00:00 2", -25200},
        {"Pacific/Honolulu", 1719835200, "2024 07 01 02:00:00 2", -36000},
        // Southern hemisphere: daylight time over the new year.
        {"Australia/Sydney", 1712419199, "2024 04 07 02:59:59 1", 39600},
        {"Australia/Sydney", 1712419200, "2024 04 07 02:00:00 1", 36000},
        {"Australia/Sydney", 1728143999, "2024 10 06 01:59:59 1", 36000},
        {"Australia/Sydney", 1728144000, "2024 10 06 03:00:00 1", 39600},
        {"Australia/Sydney", 1735651800, "2025 01 01 00:30:00 4", 39600},
        {"Australia/Brisbane", 1735651800, "2024 12 31 23:30:00 3", 36000},
        {"Australia/Adelaide", 1705276800, "2024 01 15 10:30:00 2", 37800},
        {"Pacific/Auckland", 1705276800, "2024 01 15 13:00:00 2", 46800},
        // Chile changes at midnight after the first Saturday.
        {"America/Santiago", 1725767999, "2024 09 07 23:59:59 7", -14400},
        {"America/Santiago", 1725768000, "2024 09 08 01:00:00 1", -10800},
        {"America/Santiago", 1712458799, "2024 04 06 23:59:59 7", -10800},
        {"America/Santiago", 1712458800, "2024 04 06 23:00:00 7", -14400},
        {"America/Sao_Paulo", 1705276800, "2024 01 14 21:00:00 1", -10800},
        {"Asia/Kolkata", 1717200000, "2024 06 01 05:30:00 7", 19800},
        {"Asia/Kathmandu", 1717200000, "2024 06 01 05:45:00 7", 20700},
        {"Asia/Tokyo", 1717200000, "2024 06 01 09:00:00 7", 32400},
        {"Africa/Johannesburg", 1717200000, "2024 06 01 02:00:00 7", 7200},
        // Leap year 2000 and names the table does not hold.
        {"UTC", 951782400, "2000 02 29 00:00:00 3", 0},
        {"UTC", 978220800, "2000 12 31 00:00:00 1", 0},
        {"Mars/Olympus", 1719835200, "2024 07 01 12:00:00 2", 0},
    };
    for (row const& r : rows) {
        int offset = -1;
        EXPECT_EQ(timezones_s(timezone_entry::get_localtime2(r.utc, str(r.zone), offset)), r.local) << r.zone << " " << r.utc;
        EXPECT_EQ(offset, r.offset) << r.zone << " " << r.utc;
        EXPECT_EQ(timezones_s(timezone_entry::get_localtime(r.utc, str(r.zone))), r.local);
    }
}

TEST_F(builtin_zones_test, local_time_to_utc)
{
    struct row {
        char const* zone;
        int year, month, day, hour, minute, second;
        int utc;
    };
    row const rows[] = {
        {"Europe/Berlin", 2024, 7, 10, 14, 0, 0, 1720612800},
        // The missing hour reads as daylight time: 2:30 is 1:30 standard.
        {"Europe/Berlin", 2024, 3, 31, 2, 30, 0, 1711845000},
        {"Europe/Berlin", 2024, 3, 31, 1, 30, 0, 1711845000},
        // The doubled hour reads as its later occurrence.
        {"Europe/Berlin", 2024, 10, 27, 2, 30, 0, 1729992600},
        {"Europe/Berlin", 2024, 10, 27, 1, 30, 0, 1729985400},
        {"Europe/Berlin", 2024, 10, 27, 3, 0, 0, 1729994400},
        {"Australia/Sydney", 2024, 4, 7, 2, 30, 0, 1712421000},
        {"Australia/Sydney", 2024, 4, 7, 1, 30, 0, 1712413800},
        {"America/New_York", 2024, 11, 3, 1, 0, 0, 1730613600},
        {"Nowhere", 2024, 7, 1, 12, 0, 0, 1719835200},
        {"UTC", 2000, 2, 29, 0, 0, 0, 951782400},
        {"UTC", 1999, 12, 31, 0, 0, 0, 0},
        {"UTC", 2100, 1, 1, 0, 0, 0, 0},
        {"UTC", 2024, 13, 1, 0, 0, 0, 0},
        {"UTC", 2024, 0, 1, 0, 0, 0, 0},
        {"UTC", 2024, 1, 32, 0, 0, 0, 0},
        {"UTC", 2024, 1, 1, 24, 0, 0, 0},
        {"UTC", 2024, 1, 1, 0, 60, 0, 0},
        {"UTC", 2024, 1, 1, 0, 0, 60, 0},
    };
    for (row const& r : rows)
        EXPECT_EQ(timezone_entry::get_time(str(r.zone), r.year, r.month, r.day, r.hour, r.minute, r.second), r.utc)
            << r.zone << " " << r.year << "-" << r.month << "-" << r.day << " " << r.hour;
}

TEST_F(builtin_zones_test, day_start_is_local_midnight)
{
    int year = 0, month = 0, day = 0;
    atimestamp const start = timezone_entry::get_day_start(1720612800, str("Europe/Berlin"), year, month, day);
    EXPECT_EQ(start.get_time(), 1720562400);
    EXPECT_EQ(year, 2024);
    EXPECT_EQ(month, 7);
    EXPECT_EQ(day, 10);
    // 1:30 UTC on 1 January is still 31 December in New York.
    EXPECT_EQ(
        timezone_entry::get_day_start(1704072600, str("America/New_York"), year, month, day).get_time(), 1703998800);
    EXPECT_EQ(day, 31);
}

TEST_F(builtin_zones_test, date_texts_are_utc)
{
    unsigned int const t = 1797170709; // Sunday 13 December 2026 14:05:09 UTC
    EXPECT_EQ(timezones_s(timezone_entry::get_email_time(t)), "Sun, 13 Dec 2026 14:05:09 -0000");
    EXPECT_EQ(timezones_s(timezone_entry::get_http_time(t)), "Dec, 13 2026 14:05:09 GMT");
    EXPECT_EQ(timezones_s(timezone_entry::get_gmt_time(t)), "Sun, 13 Dec 2026 14:05:09 GMT");
    EXPECT_EQ(timezones_s(timezone_entry::get_gmt_time(951782400 + 3723)), "Tue, 29 Feb 2000 01:02:03 GMT");
    EXPECT_EQ(timezones_s(timezone_entry::get_email_time(951782400 + 3723)), "Tue, 29 Feb 2000 01:02:03 -0000");
}

TEST_F(builtin_zones_test, zone_list_keeps_the_description_order)
{
    str const html = timezone_options_html(str("tz"), str("Europe/Berlin"), str(), str("en"));
    std::string const h = timezones_s(html);
    EXPECT_EQ(h.rfind("<select id=\"tz\" name=\"tz\" class=\"cCombo\"><option value=\"UTC\">UTC</option>\r\n", 0), 0u);
    EXPECT_NE(
        h.find("<option value=\"Europe/Berlin\" selected=\"selected\">Europe/Berlin</option>\r\n"), std::string::npos);
    EXPECT_LT(h.find("Europe/London"), h.find("Asia/Tokyo"));
    EXPECT_LT(h.find("Asia/Tokyo"), h.find("America/New_York"));
    EXPECT_NE(h.find("<option value=\"GMT\">GMT</option>\r\n</select>"), std::string::npos) << "GMT comes last";
}

TEST_F(timezones_test, daylight_saving_tables)
{
    load_timezones(str(fixture));
    timezone_entry eu = zonemap.at(str("Eu"));
    struct row {
        char const* zone;
        int year;
        int length;
        int day;
        char expected;
    };
    row const rows[] = {
        // 2024: last Sunday of March is 31 March (day 90), of October 27 October (day 300).
        {"Eu", 2024, 366, 0, '0'},
        {"Eu", 2024, 366, 89, '0'},
        {"Eu", 2024, 366, 90, '2'},
        {"Eu", 2024, 366, 91, '1'},
        {"Eu", 2024, 366, 299, '1'},
        {"Eu", 2024, 366, 300, '3'},
        {"Eu", 2024, 366, 301, '0'},
        {"Eu", 2023, 365, 84, '2'},  // 26 March 2023
        {"Eu", 2023, 365, 301, '3'}, // 29 October 2023
        {"Eu", 2100, 365, 0, '0'},
        // Fixed dates: 25 March and 2 September.
        {"Fixed", 2023, 365, 83, '2'},
        {"Fixed", 2024, 366, 84, '2'},
        {"Fixed", 2024, 366, 245, '3'},
        {"Fixed", 2024, 366, 246, '0'},
        // Week 5 in a February with four Sundays: the last, 26 February 2023.
        {"Week5", 2023, 365, 56, '2'},
        {"Week5", 2023, 365, 49, '0'},
        // Second Saturday of November 2023: 11 November.
        {"Week5", 2023, 365, 314, '3'},
        {"Nepal", 2024, 366, 100, '0'},
        {"Nepal", 2000, 366, 365, '0'},
    };
    for (row const& r : rows) {
        str const table = zonemap.at(str(r.zone)).get_dst_table(r.year);
        ASSERT_EQ(table.length(), r.length) << r.zone << " " << r.year;
        EXPECT_EQ(table[r.day], r.expected) << r.zone << " " << r.year << " day " << r.day;
    }
    // A later element of the same name overwrites only the fields it gives.
    EXPECT_EQ(eu.gmt_offset, 7200);
    EXPECT_EQ(eu.dst_offset, 3600);
    EXPECT_EQ(eu.dst_start_week_of_month, 9);
    EXPECT_EQ(eu.dst_stop_week_of_month, 9);
    EXPECT_EQ(eu.dst_stop_time, 10800);
    EXPECT_EQ(eu.index, 8);
    EXPECT_EQ(zonemap.at(str("Fixed")).dst_stop_time, 23 * 3600 + 45 * 60);
    EXPECT_EQ(zonemap.at(str("GMT")).index, 999999);
    EXPECT_EQ(zonemap.count(str("other")), 0u);
    EXPECT_EQ(timezones_s(dict_id), "zones.txt");
}

TEST_F(timezones_test, southern_table_is_daylight_at_both_ends_of_the_year)
{
    load_timezones(str(R"(<timezones><zone name="South"><gmt_offset>36000</gmt_offset><dst_offset>3600</dst_offset>
        <dst_start_month>10</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>
        <dst_start_week_of_month>1</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>
        <dst_stop_month>4</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>
        <dst_stop_week_of_month>1</dst_stop_week_of_month><dst_stop_time>3:00</dst_stop_time></zone></timezones>)"));
    str const t = zonemap.at(str("South")).get_dst_table(2024);
    // 7 April 2024 is day 97, 6 October day 279.
    std::string const expected =
        std::string(97, '1') + "3" + std::string(279 - 98, '0') + "2" + std::string(366 - 280, '1');
    EXPECT_EQ(timezones_s(t), expected);
}

TEST_F(timezones_test, unread_description_leaves_outputs_alone)
{
    int offset = 5, year = 11, weekday = 12, month = 13, day = 14, hour = 15, minute = 16, second = 17;
    timezone_entry::get_localtime3(
        1719835200, str("Europe/Berlin"), offset, year, weekday, month, day, hour, minute, second);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(year, 11);
    EXPECT_EQ(second, 17);
    EXPECT_EQ(timezones_s(timezone_entry::get_gmt_time(0)), "Sun, 0 Dec 0 00:00:00 GMT");
}

TEST_F(timezones_test, broken_description_leaves_only_gmt)
{
    load_timezones(str("<zones><zone name=\"A\"><gmt_offset>60</gmt_offset></zone></zones>"));
    EXPECT_TRUE(map_initialized);
    ASSERT_EQ(zonemap.size(), 1u);
    EXPECT_EQ(zonemap.begin()->first, str("GMT"));
    EXPECT_EQ(timezones_s(timezone_entry::get_localtime(3600, str("A"))), "1970 01 01 01:00:00 5");
    reset_zones();
    load_timezones(str());
    EXPECT_EQ(zonemap.size(), 1u);
}

TEST_F(timezones_test, unnamed_zone_moves_the_date_texts)
{
    load_timezones(str("<timezones><zone><gmt_offset>3600</gmt_offset></zone></timezones>"));
    EXPECT_EQ(timezones_s(timezone_entry::get_gmt_time(0)), "Thu, 1 Jan 1970 01:00:00 GMT");
    EXPECT_EQ(timezones_s(timezone_entry::get_http_time(0)), "Jan, 1 1970 01:00:00 GMT");
}

TEST_F(timezones_test, month_and_day_names)
{
    struct row {
        int n;
        char const* month;
        char const* day;
    };
    row const rows[] = {
        {0, "Dec", "Sun"},
        {1, "Jan", "Sun"},
        {2, "Feb", "Mon"},
        {7, "Jul", "Sat"},
        {8, "Aug", "Sun"},
        {11, "Nov", "Sun"},
        {12, "Dec", "Sun"},
        {-1, "Dec", "Sun"},
    };
    for (row const& r : rows) {
        EXPECT_EQ(timezones_s(get_month(r.n)), r.month) << r.n;
        EXPECT_EQ(timezones_s(get_day(r.n)), r.day) << r.n;
    }
}

TEST_F(timezones_test, provisioning_tags)
{
    load_timezones(str(fixture));
    struct row {
        char const* zone;
        char const* tag;
        char const* answer;
    };
    row const rows[] = {
        {"Newfie", "gmt-offset", "-12600"},
        {"Newfie", "gmt-string", "GMT-03:30"},
        {"Newfie", "gmt-hourminute", "-3:30"},
        {"Newfie", "gmt-hour 12", "9"},
        {"Newfie", "gmt-hour-q5", "8"},
        {"Newfie", "dst-kelo", ""},
        {"Newfie", "dst-spa", ""},
        {"Newfie", "dst-enable", "0"},
        {"Newfie", "dst-enable yes", "0"},
        {"Nepal", "gmt-string", "GMT+05:45"},
        {"Nepal", "gmt-hourminute", "5:45"},
        {"Nepal", "gmt-hour-q5", "24"},
        {"Nepal", "gmt-hour", "5"},
        {"Line", "gmt-hour-q5", "15"},
        {"West", "gmt-hour-q5", "14"},
        {"Eu", "GMT-STRING", "GMT+02:00"},
        {"Eu", "dst-kelo", "3600 3.5.7 2:0:0 10.5.7 3:0:0"},
        {"Eu", "dst-spa", "start=3/-1/7/2:0;end=10/-1/7/3:0;save=1"},
        {"Eu", "dst-start-time", "02:00"},
        {"Eu", "dst-start-last", "1"},
        {"Eu", "dst-start-day", ""},
        {"Eu", "dst-start-day0", "0"},
        {"Eu", "dst-start-dayp", ""},
        {"Eu", "dst-start-week", "9"},
        {"Eu", "dst-start-wday", "1"},
        {"Eu", "dst-start-month", "3"},
        {"Eu", "dst-start-hour", "2"},
        {"Eu", "dst-start-secs", "7200"},
        {"Eu", "dst-stop-month", "10"},
        {"Eu", "dst-stop-time", "03:00"},
        {"Eu", "dst-stop-secs", "10800"},
        {"Eu", "dst-fixed", "0"},
        {"Eu", "dst-offset", "3600"},
        {"Eu", "dst-enable", "1"},
        {"Eu", "dst-enable YES", "yes"},
        {"Eu", "ampm", "24"},
        {"Eu", "Label", ""},
        {"Eu", "label", ""},
        {"Eu", "dst-start-time x", ""},
        {"Eu", "dst-start-bogus", ""},
        {"Fixed", "dst-fixed", "1"},
        {"Fixed", "dst-start-day", "25"},
        {"Fixed", "dst-stop-day", "2"},
        {"Fixed", "dst-stop-dayp", "8"},
        {"Fixed", "dst-start-dayp", ""},
        {"Fixed", "dst-stop-time", "23:45"},
        {"Fixed", "dst-kelo", "1800 25.3 1:30:0 2.9 23:45:0"},
        {"Fixed", "dst-spa", "start=3/25/0/1:30;end=9/2/0/23:45;save=0"},
        {"Fixed", "gmt-string", "GMT-05:00"},
        {"Week5", "dst-kelo", "3600 2.5.7 0:0:0 11.2.6 0:0:0"},
        {"Week5", "dst-spa", "start=2/5/7/0:0;end=11/2/6/0:0;save=1"},
        {"Week5", "dst-stop-last", "0"},
        {"West", "enum 0 west=1", "1"},
        {"Eu", "enum 0 west=1", "0"},
        {"West", "ENUM 0 East=2 WEST=a+b%41", "a bA"},
        {"West", "enum d%2Bx", "d+x"},
        {"Unknown", "gmt-offset", ""},
        {"Unknown", "ntp-adr", ""},
        {"Unknown", "ampm", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(timezones_s(timezone_entry::get_parameter(str(r.zone), str(r.tag), str())), r.answer)
            << r.zone << " [" << r.tag << "]";
}

TEST_F(timezones_test, ntp_address_follows_the_settings)
{
    load_timezones(str(fixture));
    str const saved_port = ctrl_read_registry(timezones_cs::ip_ntp_port);
    str const saved_host = ctrl_read_registry(timezones_cs::ntp_host);
    str const saved_routes = ctrl_read_registry(timezones_cs::ip_routing_list);
    // Phones in 10/8 and 2001:db8::/32 are reached through explicit routes;
    // loopback through the kernel.
    ctrl_write_setting(timezones_cs::ip_routing_list, str("10.0.0.0/255.0.0.0/192.168.1.2 2001:db8::/ffff:ffff::/2001:db8::5"));
    // The settings store installs the routes' reader when it starts.
    log_read_setting = [](char const* name) {
        return std::string(name) == "ip_routing_list" ? ctrl_read_registry(timezones_cs::ip_routing_list) : str();
    };
    utils::init_explicit_routing();
    utils::reset_ip_adr_cache();
    ctrl_write_setting(timezones_cs::ntp_host, str("pool.example.org"));
    struct row {
        char const* port;
        char const* phone;
        char const* answer;
    };
    row const rows[] = {
        {"", "10.0.0.9", "pool.example.org"},
        {"abc", "10.0.0.9", "pool.example.org"},
        {"123", "10.0.0.9", "192.168.1.2"},
        {"123", "2001:db8::9", "2001:db8::5"},
        {"123", "127.0.0.1", "127.0.0.1"},
        {"1123", "10.0.0.9", "192.168.1.2:1123"},
        {"1123", "2001:db8::9", "[2001:db8::5]:1123"},
    };
    for (row const& r : rows) {
        ctrl_write_setting(timezones_cs::ip_ntp_port, str(r.port));
        EXPECT_EQ(
            timezones_s(timezone_entry::get_parameter(str("Eu"), str("NTP-ADR"), utils::compact_ip(str(r.phone)))), r.answer)
            << r.port << " " << r.phone;
    }
    ctrl_write_setting(timezones_cs::ip_ntp_port, saved_port);
    ctrl_write_setting(timezones_cs::ntp_host, saved_host);
    ctrl_write_setting(timezones_cs::ip_routing_list, saved_routes);
    utils::init_explicit_routing();
    utils::reset_ip_adr_cache();
}

TEST_F(timezones_test, start_up_reads_the_built_in_description)
{
    test_support::scratch_dir dir("tzinit");
    ASSERT_TRUE(dir.ok);
    web_pages::init();
    init_timezones();
    ASSERT_TRUE(map_initialized);
    ASSERT_EQ(zonemap.count(str("Australia/Sydney")), 1u);
    EXPECT_EQ(zonemap.at(str("Australia/Sydney")).gmt_offset, 36000);
    EXPECT_EQ(timezones_s(timezone_entry::get_parameter(str("America/New_York"), str("ampm"), str())), "12");
    // Read once: a second call keeps what is there.
    zonemap.erase(str("Australia/Sydney"));
    init_timezones();
    EXPECT_EQ(zonemap.count(str("Australia/Sydney")), 0u);
}

TEST_F(timezones_test, selection_list_marks_the_current_zone)
{
    load_timezones(str(fixture));
    timezone_lang_dict = [](str const& dictionary, str const& key, str const& language) {
        return str::sprintf("%s/%s/%s", dictionary, language, key);
    };
    struct row {
        char const* current;
        int marked;
    };
    row const rows[] = {{"West", 1}, {"GMT", 1}, {"", 0}, {"west", 0}, {"Mars", 0}};
    for (row const& r : rows) {
        std::string const h = timezones_s(timezone_options_html(str("zone"), str(r.current), str(), str("de")));
        int marked = 0;
        for (size_t p = h.find("selected="); p != std::string::npos; p = h.find("selected=", p + 1))
            marked++;
        EXPECT_EQ(marked, r.marked) << r.current;
    }
    std::string const h = timezones_s(timezone_options_html(str("zone"), str("Nepal"), str("none"), str("de")));
    EXPECT_EQ(h,
        "<select id=\"zone\" name=\"zone\" class=\"cCombo\">"
        "<option value=\"\">zones.txt/de/none</option>\r\n"
        "<option value=\"Newfie\">zones.txt/de/Newfie</option>\r\n"
        "<option value=\"Nepal\" selected=\"selected\">zones.txt/de/Nepal</option>\r\n"
        "<option value=\"Line\">zones.txt/de/Line</option>\r\n"
        "<option value=\"Fixed\">zones.txt/de/Fixed</option>\r\n"
        "<option value=\"Week5\">zones.txt/de/Week5</option>\r\n"
        "<option value=\"West\">zones.txt/de/West</option>\r\n"
        "<option value=\"Eu\">zones.txt/de/Eu</option>\r\n"
        "<option value=\"GMT\">zones.txt/de/GMT</option>\r\n"
        "</select>");
}

TEST_F(timezones_test, selection_list_reads_the_setting_of_that_name)
{
    test_support::scratch_dir dir("tzopt");
    ASSERT_TRUE(dir.ok);
    init_config();
    load_timezones(str(fixture));
    str const saved = ctrl_read_registry(timezones_cs::timezone);
    ctrl_write_setting(timezones_cs::timezone, str("Fixed"));
    // The session is only handed on to the web layer's hook, so an opaque
    // stand-in does.
    alignas(16) unsigned char stand_in[64] = {};
    session& page = *reinterpret_cast<session*>(stand_in);
    timezone_db_value = [](session&, str const&) { return str("West"); };
    std::string const h = timezones_s(get_timezone_options(page, str("TimeZone"), str(), str()));
    EXPECT_NE(h.find("<option value=\"Fixed\" selected=\"selected\">"), std::string::npos);
    std::string const other = timezones_s(get_timezone_options(page, str("tz"), str(), str()));
    EXPECT_NE(other.find("<option value=\"West\" selected=\"selected\">"), std::string::npos);
    ctrl_write_setting(timezones_cs::timezone, saved);
}

TEST_F(timezones_test, zone_of_account_domain_and_system)
{
    test_support::scratch_dir dir("tztest");
    ASSERT_TRUE(dir.ok);
    init_tables();
    str const saved = ctrl_read_registry(timezones_cs::timezone);
    ctrl_write_setting(timezones_cs::timezone, str("Europe/Paris"));

    domains.set(1, domains_tz, str("Asia/Tokyo"), false, false);
    domains.set(2, domains_name, str("plain.example"), false, false);
    extensions.set(7, extensions_tz, str("America/Denver"), false, false);
    // Account 10 has its own zone; 11 takes its domain's; 12 finds its domain
    // through its name; 13 is in a domain without a zone.
    users.set(10, users_type_index, str("7"), false, false);
    users.set(10, users_domain, str("1"), false, false);
    users.set(11, users_domain, str("1"), false, false);
    user_alias.set(5, user_alias_domain, str("1"), false, false);
    users.set(12, users_alias, str("5"), false, false);
    users.set(13, users_domain, str("2"), false, false);

    struct row {
        int account;
        char const* zone;
    };
    row const rows[] = {{10, "America/Denver"}, {11, "Asia/Tokyo"}, {12, "Asia/Tokyo"}, {13, "Europe/Paris"},
        {0, "Europe/Paris"}, {99, "Europe/Paris"}};
    for (row const& r : rows)
        EXPECT_EQ(timezones_s(get_extension_tz(r.account)), r.zone) << r.account;
    EXPECT_EQ(timezones_s(get_domain_tz(1)), "Asia/Tokyo");
    EXPECT_EQ(timezones_s(get_domain_tz(2)), "Europe/Paris");
    EXPECT_EQ(timezones_s(get_system_tz()), "Europe/Paris");

    clear_tables();
    ctrl_write_setting(timezones_cs::timezone, saved);
}

} // namespace
