#pragma once
// Named time zones. The host clock is never asked for a local time: every zone
// the system knows, with its standard offset and daylight-saving rule, comes
// from the description "timezones.xml", read once at start-up. Unknown names
// convert as "GMT".

#include <map>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/timestamp.h"

class session;

class timezone_entry {
public:
    int index = 0;      // order in the description, from 1; 999999 for "GMT"
    int gmt_offset = 0; // seconds, east positive
    int dst_offset = 0; // 0: no daylight saving
    int dst_start_month = 0;
    int dst_start_day = 0;           // day of the month; 0 or less: the weekday rule
    int dst_start_day_of_week = 0;   // 1 Sunday .. 7 Saturday
    int dst_start_week_of_month = 0; // 1..5 the n-th, 9 the last
    int dst_start_time = 0;          // second of the local standard day
    int dst_stop_month = 0;
    int dst_stop_day = 0;
    int dst_stop_day_of_week = 0;
    int dst_stop_week_of_month = 0;
    int dst_stop_time = 0; // second of the local daylight (wall-clock) day
    // Per year one character per day: '0' standard, '1' daylight, '2' the
    // change to daylight, '3' the change back. Built on demand under
    // map_mutex.
    std::map<int, str> dst_tables;
    // The further elements of the zone's description, by element name.
    std::map<str, str> parameters;

    // The parameter that selects the 12-hour clock (value "12").
    static str const c_ampm;

    str get_dst_table(int year);

    // outputs: total offset applied, year, weekday (0 Sunday), month, day,
    // hour, minute, second. Before the description is read only the offset
    // is written (0).
    static void get_localtime3(unsigned int t, str const& zone, int& offset, int& year, int& weekday, int& month,
        int& day, int& hour, int& minute, int& second);
    // "year MM DD hh:mm:ss weekday", weekday 1 (Sunday) to 7.
    static str get_localtime2(unsigned int t, str const& zone, int& offset);
    static str get_localtime(unsigned int t, str const& zone);
    // UTC seconds of a local wall time; 0 for values out of range. The hour
    // skipped in spring reads as daylight time, the doubled hour in autumn as
    // its later occurrence.
    static int get_time(str const& zone, int year, int month, int day, int hour, int minute, int second);
    // Local midnight that starts the local day of t.
    static atimestamp get_day_start(unsigned int t, str const& zone, int& year, int& month, int& day);

    static str get_email_time(unsigned int t);
    static str get_http_time(unsigned int t);
    static str get_gmt_time(unsigned int t);

    // A value of the zone for phone provisioning or display: a provisioning
    // tag (matched without regard to case) or a parameter of the zone. ip is
    // the compact address of the phone, used by "ntp-adr". Empty for an
    // unknown zone.
    static str get_parameter(str const& zone, str const& tag, str const& ip);
};

extern std::map<str, timezone_entry> zonemap;
extern mutex& map_mutex; // never destroyed: threads may use it while exit() runs
extern bool map_initialized;
extern str dict_id;
extern str const default_zone;

// Reads the description once; later calls return at once.
void init_timezones();
// The reading itself, from the text of a description: adds to zonemap and
// sets map_initialized. Tests feed their own descriptions through it.
void load_timezones(str const& description);

str get_month(int month);
str get_day(int day);

str get_system_tz();
str get_domain_tz(int domain);
str get_extension_tz(int account);

// The select element of a form field listing every zone, in description
// order; the current value comes from the setting of that name or from the
// page's database field.
str get_timezone_options(session& s, str const& name, str const& empty_label, str const& language);
// The same with the current value given.
str timezone_options_html(str const& name, str const& current, str const& empty_label, str const& language);

// Hooks of the web layer, installed at its start-up; while null, labels stay
// untranslated and database fields read as empty.
extern str (*timezone_lang_dict)(str const& dictionary, str const& key, str const& language);
extern str (*timezone_db_value)(session& s, str const& name);
