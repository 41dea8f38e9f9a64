#include "accounts/wakeup.h"

#include <chrono>

#include "accounts/pending.h"
#include "db/timezones.h"

std::multimap<atimestamp, wakeup_element> wakeup_elements;

void add_wakeup(long long when, int account, str const& purpose, str const& number, str const& argument)
{
    // The multimap puts an equal key after those already there.
    wakeup_elements.emplace(atimestamp(static_cast<unsigned int>(when)), wakeup_element {account, purpose, number, argument});
}

void remove_wakeup(int account, str const& purpose)
{
    for (auto it = wakeup_elements.begin(); it != wakeup_elements.end(); ++it)
        if (it->second.account == account && it->second.purpose == purpose) {
            wakeup_elements.erase(it);
            return;
        }
}

namespace {

bool shows(long long t, str const& zone, int hour, int minute)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
    timezone_entry::get_localtime3(static_cast<unsigned int>(t), zone, offset, year, weekday, month, day, h, m, s);
    return h == hour && m == minute;
}

} // namespace

long long next_wall_time(long long now, int hour, int minute, str const& zone)
{
    int offset = 0, year = 0, weekday = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
    timezone_entry::get_localtime3(static_cast<unsigned int>(now), zone, offset, year, weekday, month, day, h, m, s);
    if (h == hour && m == minute)
        return now;
    int gmt = 0, dst = 0;
    {
        mutex_lock lock(map_mutex);
        auto it = zonemap.find(zone);
        if (it == zonemap.end())
            it = zonemap.find(default_zone);
        if (it != zonemap.end()) {
            gmt = it->second.gmt_offset;
            dst = it->second.dst_offset;
        }
    }
    using namespace std::chrono;
    sys_days const today {std::chrono::year {year} / std::chrono::month {static_cast<unsigned>(month)} /
        std::chrono::day {static_cast<unsigned>(day)}};
    for (int ahead = 0; ahead <= 2; ahead++) {
        long long const wall = static_cast<long long>((today + days {ahead}).time_since_epoch().count()) * 86400LL +
            hour * 3600 + minute * 60 + s;
        long long const standard = wall - gmt;
        long long const daylight = standard - dst;
        bool const daylight_shows = shows(daylight, zone, hour, minute);
        bool const standard_shows = shows(standard, zone, hour, minute);
        if (daylight_shows && daylight > now)
            return daylight;
        if (standard_shows && standard > now)
            return standard;
        if (!daylight_shows && !standard_shows && standard > now)
            return standard; // skipped by the clock
    }
    return now + 86400;
}

long long get_wakeup_timestamp(str const& time, str const& zone)
{
    return next_wall_time(
        static_cast<long long>(ntp_time()), time.get_field(0, ':').value(), time.get_field(1, ':').value(), zone);
}
