#include "reports/performance.h"

#include <map>

#include "db/config.h"
#include "db/timezones.h"
#include "foundation/locks.h"
#include "foundation/timeout.h"
#include "reports/image.h"
#include "reports/performance_email.h"
#include "sipserver/pbxsrv.h"

int perf_sec_data[perf_samples_per_slot];
int perf_sec_index = 0;
int perf_day_max[perf_slots];
int perf_day_avg[perf_slots];
int perf_day_index = 0;

namespace {

constexpr int graph_width = perf_slots + 1;
constexpr int graph_height = 101;
enum perf_colour { perf_white = 0, perf_black = 1, perf_grey = 2, perf_green = 3, perf_blue = 4, perf_red = 5, perf_marker_green = 6 };

never_destroyed<timeout> perf_poll_storage;
timeout& perf_poll = perf_poll_storage.v;
std::map<str, trunk_usage> perf_day_calls;
trunk_usage perf_day_registrations;
bmp_image image_template;

// The minute of the day in the system time zone. Counts are pushed for
// every new call leg: the zone is looked up once a minute, not per count.
int minute_of_day(atimestamp const& t)
{
    static long long cached_minute = -1;
    static int cached_value = 0;
    long long const minute = static_cast<long long>(t.get_time()) / 60;
    if (minute != cached_minute) {
        int offset = 0, year = 0, weekday = 0, month = 0, day = 0, hour = 0, min = 0, second = 0;
        timezone_entry::get_localtime3(static_cast<unsigned int>(t.get_time()), get_system_tz(), offset, year, weekday,
            month, day, hour, min, second);
        cached_minute = minute;
        cached_value = hour * 60 + min;
    }
    return cached_value;
}

void init_image_template()
{
    if (!image_template.empty())
        return;
    image_template.set_size(graph_width, graph_height, 4);
    image_template.set_index(perf_white, 255, 255, 255);
    image_template.set_index(perf_black, 0, 0, 0);
    image_template.set_index(perf_grey, 192, 192, 192);
    image_template.set_index(perf_green, 0, 255, 0);
    image_template.set_index(perf_blue, 255, 0, 0);
    image_template.set_index(perf_red, 0, 0, 255);
    image_template.set_index(perf_marker_green, 0, 255, 0);
    for (int i = 0; i <= 24; i++)
        if (i % 6 != 0)
            image_template.set_vline(10 * i, 0, perf_grey, graph_height);
    for (int y : {25, 75})
        image_template.set_hline(0, y, perf_grey, graph_width);
    for (int x : {0, 60, 120, 180, 240})
        image_template.set_vline(x, 0, perf_black, graph_height);
    for (int y : {0, 50, 100})
        image_template.set_hline(0, y, perf_black, graph_width);
}

// The column of the slot being filled.
void draw_marker(bmp_image& image)
{
    if (perf_day_index != 0)
        image.set_vline(perf_day_index + 1, 1, perf_marker_green, 99);
}

void arm_probe()
{
    perf_poll.callback(http_thread_queue, rtimestamp::s2ticks(3), callback_argument(performance_probe));
}

void mail_the_day()
{
    if (ctrl_read_registry(ctrl_settings::email_cpu_report) == "false")
        return;
    str const list = ctrl_read_registry(ctrl_settings::email_list_performance);
    if (list.empty())
        return;
    send_performance_email(
        list, performance_image(), get_calls_image(str()), get_registrations_image(), get_mos_image(false));
}

} // namespace

void performance_init()
{
    ctrl_run_mutex.must_own("performance_init");
    perf_day_index = minute_of_day(atimestamp::now()) / 6;
    perf_sec_index = 0;
    for (int& v : perf_sec_data)
        v = 0;
    for (int i = 0; i < perf_slots; i++)
        perf_day_max[i] = perf_day_avg[i] = 0;
    arm_probe();
}

void performance_probe()
{
    performance_sample(get_performance(), atimestamp::now());
    arm_probe();
}

void performance_sample(int load, atimestamp const& now)
{
    ctrl_run_mutex.must_own("performance_sample");
    perf_sec_data[perf_sec_index] = load;
    if (++perf_sec_index < perf_samples_per_slot)
        return;
    perf_sec_index = 0;
    int sum = 0, max = 0;
    for (int v : perf_sec_data) {
        sum += v;
        if (v > max)
            max = v;
    }
    perf_day_max[perf_day_index] = max;
    perf_day_avg[perf_day_index] = (sum + perf_samples_per_slot / 2) / perf_samples_per_slot;
    perf_day_index++;
    if (perf_day_index == perf_slots) {
        perf_day_index = 0;
        mail_the_day();
    } else if (perf_day_index == perf_slots / 2) {
        // The 3-second cycle runs late by its own work: realigned once a
        // day, the wrap to slot 0 stays near local midnight.
        perf_day_index = minute_of_day(now) / 6;
    }
}

void performance_reset()
{
    perf_poll.clear();
    perf_sec_index = perf_day_index = 0;
    for (int& v : perf_sec_data)
        v = 0;
    for (int i = 0; i < perf_slots; i++)
        perf_day_max[i] = perf_day_avg[i] = 0;
    perf_day_calls.clear();
    perf_day_registrations.clear();
}

trunk_usage::trunk_usage()
{
    for (int i = 0; i < perf_slots; i++)
        first_max[i] = second_max[i] = 0;
    last_slot = 0;
}

void trunk_usage::clear()
{
    ctrl_run_mutex.must_own("trunk_usage::clear");
    for (int i = 0; i < perf_slots; i++)
        first_max[i] = second_max[i] = 0;
    last_slot = 0;
}

void trunk_usage::set_max(int first, int second, atimestamp const& time)
{
    ctrl_run_mutex.must_own("trunk_usage::set_max");
    // The nearest slot: 23:57 and later belong to tomorrow's slot 0, and
    // are dropped rather than written over today's first slot.
    int const slot = (minute_of_day(time) + 3) / 6;
    if (slot < 0 || slot >= perf_slots)
        return;
    if (slot != last_slot) {
        first_max[slot] = first;
        second_max[slot] = second;
        last_slot = slot;
        return;
    }
    if (first > first_max[slot])
        first_max[slot] = first;
    if (second > second_max[slot])
        second_max[slot] = second;
}

int trunk_usage::get_max() const
{
    int max = 0;
    for (int i = 0; i < perf_slots; i++) {
        if (first_max[i] > max)
            max = first_max[i];
        if (second_max[i] > max)
            max = second_max[i];
    }
    return max;
}

str trunk_usage::get_image() const
{
    init_image_template();
    bmp_image image = image_template;
    draw_marker(image);
    int const max = get_max();
    paint_graph(image, max, first_max, perf_blue);
    paint_graph(image, max, second_max, perf_red);
    return image.serialize();
}

void trunk_usage::paint_graph(bmp_image& image, int max, int const* values, int colour) const
{
    if (max <= 0)
        return;
    auto const height = [max](int v) { return static_cast<int>(static_cast<long long>(v) * 100 / max); };
    int y = height(values[0]);
    for (int x = 0; x < perf_slots; x++) {
        int const target = height(values[x]);
        while (y != target) {
            image.set_pixel(x, y, colour);
            y += target > y ? 1 : -1;
        }
        image.set_pixel(x, y, colour);
    }
    for (; y >= 0; y--)
        image.set_pixel(perf_slots, y, colour);
}

void update_max_calls(str const& trunk, atimestamp const& now, int calls, int legs)
{
    perf_day_calls[trunk].set_max(calls, legs, now);
}

void update_max_registrations(atimestamp const& now, int all, int plain)
{
    perf_day_registrations.set_max(plain, all, now);
}

int get_calls_max(str const& trunk)
{
    auto const it = perf_day_calls.find(trunk);
    return it == perf_day_calls.end() ? 0 : it->second.get_max();
}

int get_registrations_max() { return perf_day_registrations.get_max(); }

str performance_image()
{
    ctrl_run_mutex.must_own("performance_image");
    init_image_template();
    bmp_image image = image_template;
    str const limit_setting = ctrl_read_registry(ctrl_settings::performance_limit);
    int const limit = limit_setting.value();
    if (!limit_setting.empty() && limit >= 1 && limit <= 99)
        image.set_hline(0, limit, perf_blue, graph_width);
    draw_marker(image);
    for (int x = 0; x < perf_slots; x++) {
        int const average = perf_day_avg[x], max = perf_day_max[x];
        if (average >= 1)
            image.set_vline(x, 1, perf_green, average);
        if (max > average)
            image.set_vline(x, average + 1, perf_blue, max - average);
    }
    return image.serialize();
}

str get_calls_image(str const& trunk)
{
    ctrl_run_mutex.must_own("get_calls_image");
    auto const it = perf_day_calls.find(trunk);
    return it == perf_day_calls.end() ? trunk_usage().get_image() : it->second.get_image();
}

str get_registrations_image()
{
    ctrl_run_mutex.must_own("get_registrations_image");
    return perf_day_registrations.get_image();
}

int retrieve_integer(str const& bytes)
{
    unsigned int v = 0;
    for (int i = 0; i < bytes.length(); i++)
        v = v << 8 | static_cast<unsigned int>(bytes[i]);
    return static_cast<int>(v);
}
