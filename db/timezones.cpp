#include "db/timezones.h"

#include "foundation/str_internal.h"

#include <cstring>

#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_net.h"
#include "foundation/xml_utils.h"

std::map<str, timezone_entry> zonemap;
static constinit never_destroyed<mutex> map_lock {"map_mutex"};
constinit mutex& map_mutex = map_lock.v;
bool map_initialized = false;
str dict_id("timezones.xml");
str const default_zone("GMT");
str const timezone_entry::c_ampm("ampm");

str (*timezone_lang_dict)(str const& dictionary, str const& key, str const& language) = nullptr;
str (*timezone_db_value)(session& s, str const& name) = nullptr;

namespace {

int const days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1 January 1970 to 1 January of the year.
int first_day_of_year(int year)
{
    return 365 * (year - 1970) + (year - 1969) / 4 - (year - 1901) / 100 + (year - 1601) / 400;
}

// Year and day of the year of a day count from 1970.
void split_days(int days, int& year, int& yday)
{
    // d / 366 never overshoots and falls short by at most one year here.
    int y = 1970 + days / 366;
    while (first_day_of_year(y + 1) <= days)
        y++;
    year = y;
    yday = days - first_day_of_year(y);
}

// The day of the year a rule names, or fallback when none of the month
// matches. wday1 is the weekday of 1 January, 1 Sunday to 7 Saturday.
int find_change_day(int month, int day, int day_of_week, int week, int wday1, bool leap, int fallback)
{
    if (month < 1 || month > 12)
        return fallback;
    int const first = days_before_month[leap][month - 1];
    int const length = days_before_month[leap][month] - first;
    if (day >= 1)
        return day <= length ? first + day - 1 : fallback;
    int found = fallback;
    int counter = week;
    int wday = (wday1 - 1 + first) % 7 + 1;
    for (int i = 0; i < length; i++, wday = wday % 7 + 1) {
        if (wday != day_of_week)
            continue;
        found = first + i;
        if (--counter == 0)
            break;
    }
    return found;
}

bool in_daylight(int c, int r, timezone_entry const& e)
{
    return c == '1' || (c == '2' && r >= e.dst_start_time) || (c == '3' && r < e.dst_stop_time - e.dst_offset);
}

int parse_time(str const& v) { return v.get_field(0, ':').value() * 3600 + v.get_field(1, ':').value() * 60; }

void store_element(timezone_entry& e, str const& name, str const& value)
{
    struct int_field {
        char const* name;
        int timezone_entry::*field;
    };
    static int_field const numbers[] = {
        {"gmt_offset", &timezone_entry::gmt_offset},
        {"dst_offset", &timezone_entry::dst_offset},
        {"dst_start_month", &timezone_entry::dst_start_month},
        {"dst_stop_month", &timezone_entry::dst_stop_month},
        {"dst_start_day", &timezone_entry::dst_start_day},
        {"dst_stop_day", &timezone_entry::dst_stop_day},
        {"dst_start_day_of_week", &timezone_entry::dst_start_day_of_week},
        {"dst_stop_day_of_week", &timezone_entry::dst_stop_day_of_week},
    };
    for (int_field const& f : numbers) {
        if (name == f.name) {
            e.*f.field = value.value();
            return;
        }
    }
    if (name == "dst_start_week_of_month" || name == "dst_stop_week_of_month") {
        int const week = value.strip(str::lws).icmp("last") ? 9 : value.value();
        (name == "dst_start_week_of_month" ? e.dst_start_week_of_month : e.dst_stop_week_of_month) = week;
        return;
    }
    if (name == "dst_start_time") {
        e.dst_start_time = parse_time(value);
        return;
    }
    if (name == "dst_stop_time") {
        e.dst_stop_time = parse_time(value);
        return;
    }
    e.parameters[name] = value;
}

str translate(str const& key, str const& language)
{
    return timezone_lang_dict ? timezone_lang_dict(dict_id, key, language) : key;
}

// Form-value decoding as the web server does it.
str form_decode(str const& text)
{
    unsigned char const* p = text.bytes();
    int const n = text.length();
    str r;
    unsigned char* out = r.writable(n);
    int k = 0;
    for (int i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '+')
            c = ' ';
        else if (c == '&')
            c = '\n';
        else if (c == '=')
            c = ':';
        else if (c == '%' && i + 2 < n && str_internal::hex_digit(p[i + 1]) >= 0 && str_internal::hex_digit(p[i + 2]) >= 0) {
            c = static_cast<unsigned char>(str_internal::hex_digit(p[i + 1]) * 16 + str_internal::hex_digit(p[i + 2]));
            i += 2;
        }
        out[k++] = c;
    }
    return r.leftstr(k);
}

int kelo_week_index(int week) { return week <= 5 ? week : 5; }

int change_day_index(int day) { return day <= 1 ? day + 6 : day - 1; }

int gmt_hour_q5(int offset)
{
    static int const table[][2] = {
        {-43200, 0},
        {-39600, 1},
        {-36000, 2},
        {-32400, 3},
        {-28800, 4},
        {-25200, 5},
        {-21600, 6},
        {-18000, 7},
        {-14400, 9},
        {-12600, 8},
        {-10800, 11},
        {-9000, 10},
        {-7200, 13},
        {-5400, 12},
        {-3600, 14},
        {0, 15},
        {3600, 16},
        {7200, 17},
        {10800, 18},
        {12600, 19},
        {14400, 20},
        {16200, 21},
        {18000, 22},
        {19800, 23},
        {20700, 24},
        {21600, 25},
        {23400, 26},
        {25200, 27},
        {28800, 28},
        {32400, 29},
        {34200, 30},
        {36000, 31},
        {39600, 32},
        {43200, 33},
        {46800, 34},
    };
    for (auto const& row : table) {
        if (row[0] == offset)
            return row[1];
    }
    return 15;
}

str number(int v) { return str::sprintf("%d", v); }

// The tags of one change (start or stop) of the rule; false when the suffix
// names none.
bool change_tag(str const& suffix, int month, int day, int day_of_week, int week, int time, str& answer)
{
    int const hours = time / 3600;
    int const minutes = (time % 3600) / 60;
    if (suffix == "month")
        answer = number(month);
    else if (suffix == "day")
        answer = day >= 1 ? number(day) : str();
    else if (suffix == "day0")
        answer = number(day);
    else if (suffix == "dayp")
        answer = day >= 1 && day <= 5 ? number(7 * day - 6) : str();
    else if (suffix == "hour")
        answer = number(hours);
    else if (suffix == "secs")
        answer = number(time);
    else if (suffix == "time")
        answer = str::sprintf("%02d:%02d", hours, minutes);
    else if (suffix == "wday")
        answer = number(day_of_week);
    else if (suffix == "last")
        answer = week >= 6 ? str("1") : str("0");
    else if (suffix == "week")
        answer = number(week);
    else
        return false;
    return true;
}

str kelo_string(timezone_entry const& e)
{
    int const a = e.dst_start_time, b = e.dst_stop_time;
    if (e.dst_start_day < 1)
        return str::sprintf("%d %d.%d.%d %d:%d:%d %d.%d.%d %d:%d:%d", e.dst_offset, e.dst_start_month,
            kelo_week_index(e.dst_start_week_of_month), change_day_index(e.dst_start_day_of_week), a / 3600,
            (a % 3600) / 60, a % 60, e.dst_stop_month, kelo_week_index(e.dst_stop_week_of_month),
            change_day_index(e.dst_stop_day_of_week), b / 3600, (b % 3600) / 60, b % 60);
    return str::sprintf("%d %d.%d %d:%d:%d %d.%d %d:%d:%d", e.dst_offset, e.dst_start_day, e.dst_start_month, a / 3600,
        (a % 3600) / 60, a % 60, e.dst_stop_day, e.dst_stop_month, b / 3600, (b % 3600) / 60, b % 60);
}

str spa_string(timezone_entry const& e)
{
    int const a = e.dst_start_time, b = e.dst_stop_time;
    if (e.dst_start_day > 0)
        return str::sprintf("start=%d/%d/0/%d:%d;end=%d/%d/0/%d:%d;save=%d", e.dst_start_month, e.dst_start_day,
            a / 3600, (a % 3600) / 60, e.dst_stop_month, e.dst_stop_day, b / 3600, (b % 3600) / 60,
            e.dst_offset / 3600);
    int const start_week = e.dst_start_week_of_month > 5 ? -1 : e.dst_start_week_of_month;
    int const stop_week = e.dst_stop_week_of_month > 5 ? -1 : e.dst_stop_week_of_month;
    return str::sprintf("start=%d/%d/%d/%d:%d;end=%d/%d/%d/%d:%d;save=%d", e.dst_start_month, start_week,
        change_day_index(e.dst_start_day_of_week), a / 3600, (a % 3600) / 60, e.dst_stop_month, stop_week,
        change_day_index(e.dst_stop_day_of_week), b / 3600, (b % 3600) / 60, e.dst_offset / 3600);
}

str ntp_address(str const& ip)
{
    str const port = ctrl_read_registry(ctrl_settings::ip_ntp_port);
    if (!port.is_number())
        return ctrl_read_registry(ctrl_settings::ntp_host);
    str const local = utils::get_ip_adr(ip);
    if (port.value() == 123)
        return utils::readable_ip(local, false);
    return str::sprintf("%s:%s", utils::readable_ip(local, true), port);
}

// The account's domain: its own cell, else the domain of its canonical name.
int account_domain(int account)
{
    if (account == 0)
        return 0;
    int const domain = users.get(account, users_domain).value();
    if (domain != 0)
        return domain;
    return user_alias.get(users.get(account, users_alias).value(), user_alias_domain).value();
}

} // namespace

// ---- daylight-saving tables ----

str timezone_entry::get_dst_table(int year)
{
    auto const found = dst_tables.find(year);
    if (found != dst_tables.end())
        return found->second;
    bool const leap = is_leap(year);
    int const n = leap ? 366 : 365;
    str table;
    unsigned char* p = table.writable(n);
    memset(p, '0', size_t(n));
    if (dst_offset != 0) {
        int const wday1 = (first_day_of_year(year) + 4) % 7 + 1;
        if (dst_start_month > dst_stop_month)
            memset(p, '1', size_t(n));
        int const start = find_change_day(
            dst_start_month, dst_start_day, dst_start_day_of_week, dst_start_week_of_month, wday1, leap, 0);
        p[start] = '2';
        memset(p + start + 1, '1', size_t(n - start - 1));
        int const stop = find_change_day(
            dst_stop_month, dst_stop_day, dst_stop_day_of_week, dst_stop_week_of_month, wday1, leap, start);
        p[stop] = '3';
        for (int i = stop + 1; i < n && p[i] != '2'; i++)
            p[i] = '0';
    }
    dst_tables.emplace(year, table);
    return table;
}

// ---- conversions ----

void timezone_entry::get_localtime3(unsigned int t, str const& zone, int& offset, int& year, int& weekday, int& month,
    int& day, int& hour, int& minute, int& second)
{
    offset = 0;
    mutex_lock lock(map_mutex);
    auto it = zonemap.find(zone);
    if (it == zonemap.end())
        it = zonemap.find(default_zone);
    if (it == zonemap.end())
        return;
    timezone_entry& e = it->second;
    unsigned int const s = t + static_cast<unsigned int>(e.gmt_offset);
    offset = e.gmt_offset;
    int const days = static_cast<int>(s / 86400);
    int wday = (days + 4) % 7;
    int r = static_cast<int>(s - static_cast<unsigned int>(days) * 86400);
    int y, yday;
    split_days(days, y, yday);
    if (e.dst_offset != 0 && in_daylight(e.get_dst_table(y)[yday], r, e)) {
        r += e.dst_offset;
        offset += e.dst_offset;
    }
    if (r > 86399) {
        r -= 86400;
        wday = (wday + 1) % 7;
        if (++yday >= (is_leap(y) ? 366 : 365)) {
            y++;
            yday = 0;
        }
    }
    bool const leap = is_leap(y);
    int m = 1;
    while (m < 12 && yday >= days_before_month[leap][m])
        m++;
    year = y;
    weekday = wday;
    month = m;
    day = yday - days_before_month[leap][m - 1] + 1;
    hour = r / 3600;
    minute = (r % 3600) / 60;
    second = r % 60;
}

str timezone_entry::get_localtime2(unsigned int t, str const& zone, int& offset)
{
    int year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    get_localtime3(t, zone, offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf("%d %02d %02d %02d:%02d:%02d %d", year, month, day, hour, minute, second, weekday + 1);
}

str timezone_entry::get_localtime(unsigned int t, str const& zone)
{
    int offset;
    return get_localtime2(t, zone, offset);
}

int timezone_entry::get_time(str const& zone, int year, int month, int day, int hour, int minute, int second)
{
    if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return 0;
    int const yday = days_before_month[is_leap(year)][month - 1] + day - 1;
    int const wall = hour * 3600 + minute * 60 + second;
    unsigned int u =
        static_cast<unsigned int>(first_day_of_year(year) + yday) * 86400U + static_cast<unsigned int>(wall);
    mutex_lock lock(map_mutex);
    auto it = zonemap.find(zone);
    if (it == zonemap.end())
        return static_cast<int>(u);
    timezone_entry& e = it->second;
    u -= static_cast<unsigned int>(e.gmt_offset);
    // A day beyond the month's end falls outside the table and reads as
    // standard time.
    if (e.dst_offset != 0 && in_daylight(e.get_dst_table(year)[yday], wall, e))
        u -= static_cast<unsigned int>(e.dst_offset);
    return static_cast<int>(u);
}

atimestamp timezone_entry::get_day_start(unsigned int t, str const& zone, int& year, int& month, int& day)
{
    int offset, weekday = 0, hour = 0, minute = 0, second = 0;
    get_localtime3(t, zone, offset, year, weekday, month, day, hour, minute, second);
    return atimestamp(static_cast<unsigned int>(get_time(zone, year, month, day, 0, 0, 0)));
}

str timezone_entry::get_email_time(unsigned int t)
{
    int offset, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    get_localtime3(t, str::null, offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf("%s, %02d %s %04d %02d:%02d:%02d -0000", get_day(weekday + 1), day, get_month(month), year,
        hour, minute, second);
}

str timezone_entry::get_http_time(unsigned int t)
{
    int offset, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    get_localtime3(t, str::null, offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf("%s, %d %d %02d:%02d:%02d GMT", get_month(month), day, year, hour, minute, second);
}

str timezone_entry::get_gmt_time(unsigned int t)
{
    int offset, year = 0, weekday = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    get_localtime3(t, str::null, offset, year, weekday, month, day, hour, minute, second);
    return str::sprintf(
        "%s, %d %s %d %02d:%02d:%02d GMT", get_day(weekday + 1), day, get_month(month), year, hour, minute, second);
}

str get_month(int month)
{
    static str const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 11 ? names[month - 1] : names[11];
}

str get_day(int day)
{
    static str const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return day >= 2 && day <= 7 ? names[day - 1] : names[0];
}

// ---- the description ----

void load_timezones(str const& description)
{
    timezone_entry gmt;
    gmt.index = 999999;
    zonemap[default_zone] = gmt;

    int counter = 1;
    str names;
    xml_tree const root(description, true);
    if (root.get_name() == "timezones") {
        str const dict = root.get_attribute(str("dict"));
        if (!dict.empty())
            dict_id = dict;
        str body = root.get_body();
        while (!body.empty()) {
            xml_tree const zone(xml_tree::get_segment(body), false);
            if (zone.get_name() != "zone")
                continue;
            str const name = zone.get_attribute(str("name"));
            timezone_entry& e = zonemap[name];
            e.index = counter++;
            names += ' ';
            names += name;
            str elements = zone.get_body();
            while (!elements.empty()) {
                xml_tree const element(xml_tree::get_segment(elements), false);
                if (!element.get_name().empty())
                    store_element(e, element.get_name(), element.get_content());
            }
        }
    }
    if (counter > 1)
        log_msg(log_group::general, 7, str::sprintf("Found time zones%s", names), str::null);
    map_initialized = true;
}

void init_timezones()
{
    if (map_initialized)
        return;
    load_timezones(web_pages::get_file(str("timezones.xml")));
}

// ---- zones of the system, a domain, an account ----

str get_system_tz() { return ctrl_read_registry(ctrl_settings::timezone); }

str get_domain_tz(int domain)
{
    str const tz = domains.get(domain, domains_tz);
    return tz.empty() ? get_system_tz() : tz;
}

str get_extension_tz(int account)
{
    str const tz = extensions.get(users.get(account, users_type_index).value(), extensions_tz);
    return tz.empty() ? get_domain_tz(account_domain(account)) : tz;
}

// ---- provisioning values ----

str timezone_entry::get_parameter(str const& zone, str const& tag, str const& ip)
{
    timezone_entry e;
    {
        mutex_lock lock(map_mutex);
        auto const it = zonemap.find(zone);
        if (it == zonemap.end())
            return str();
        e = it->second;
    }
    str const t = tag.tolower();

    if (t == "ntp-adr")
        return ntp_address(ip);
    int const hours = e.gmt_offset / 3600;
    int const minutes = (e.gmt_offset % 3600) / 60;
    if (t == "gmt-offset")
        return number(e.gmt_offset);
    if (t == "gmt-hourminute")
        return str::sprintf(
            "%S%d:%02d", e.gmt_offset < 0 ? "-" : "", hours < 0 ? -hours : hours, minutes < 0 ? -minutes : minutes);
    if (t == "gmt-string")
        return str::sprintf("GMT%S%02d:%02d", e.gmt_offset < 0 ? "-" : "+", hours < 0 ? -hours : hours,
            minutes < 0 ? -minutes : minutes);
    if (t == "dst-fixed")
        return e.dst_start_day >= 1 ? str("1") : str("0");
    if (t == "dst-offset")
        return number(e.dst_offset);
    if (t == "dst-kelo")
        return e.dst_offset == 0 ? str() : kelo_string(e);
    if (t == "dst-spa")
        return e.dst_offset == 0 ? str() : spa_string(e);
    str answer;
    static str const start_prefix("dst-start-"), stop_prefix("dst-stop-");
    if (t.leftstr(start_prefix.length()) == start_prefix &&
        change_tag(t.substr(start_prefix.length()), e.dst_start_month, e.dst_start_day, e.dst_start_day_of_week,
            e.dst_start_week_of_month, e.dst_start_time, answer))
        return answer;
    if (t.leftstr(stop_prefix.length()) == stop_prefix &&
        change_tag(t.substr(stop_prefix.length()), e.dst_stop_month, e.dst_stop_day, e.dst_stop_day_of_week,
            e.dst_stop_week_of_month, e.dst_stop_time, answer))
        return answer;

    str const word = t.get_field(0, ' ');
    if (word == "dst-enable") {
        if (e.dst_offset == 0)
            return str("0");
        str const second_word = t.get_field(1, ' ');
        return second_word.empty() ? str("1") : second_word;
    }
    if (word == "gmt-hour")
        return number(t.get_field(1, ' ').value() + hours);
    if (word == "gmt-hour-q5")
        return number(gmt_hour_q5(e.gmt_offset));
    if (word == "enum") {
        // The choices keep their letter case: only the tag word was lowered.
        str value = tag.get_field(1, ' ');
        for (int i = 2;; i++) {
            str const pair = tag.get_field(i, ' ');
            if (pair.empty())
                break;
            if (pair.get_field(0, '=').icmp(zone)) {
                int const eq = pair.find(str("="));
                value = eq < 0 ? str() : pair.substr(eq + 1);
                break;
            }
        }
        return form_decode(value);
    }

    auto const p = e.parameters.find(t);
    return p == e.parameters.end() ? str() : p->second;
}

// ---- the selection list ----

str get_timezone_options(session& s, str const& name, str const& empty_label, str const& language)
{
    ctrl_settings::setting const id = ctrl_variable_lookup(name);
    str current;
    if (id != ctrl_settings::not_found)
        current = ctrl_read_registry(id);
    else if (timezone_db_value)
        current = timezone_db_value(s, name);
    return timezone_options_html(name, current, empty_label, language);
}

str timezone_options_html(str const& name, str const& current, str const& empty_label, str const& language)
{
    str r = str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">", name, name);
    if (!empty_label.empty())
        r += str::sprintf("<option value=\"\">%s</option>\r\n", xml_tree::txt2xml(translate(empty_label, language)));
    std::multimap<int, str> lines;
    {
        mutex_lock lock(map_mutex);
        for (auto const& z : zonemap) {
            lines.emplace(z.second.index,
                // Names and their translations come from files an
                // administrator may upload: text, never markup.
                str::sprintf("<option value=\"%s\"%s>%s</option>\r\n", xml_tree::txt2xml(z.first),
                    current == z.first ? c_selected : str::null, xml_tree::txt2xml(translate(z.first, language))));
        }
    }
    for (auto const& l : lines)
        r += l.second;
    r += "</select>";
    return r;
}
