#pragma once
// A day's history of the system's load, calls and registrations in 240 slots
// of six minutes, and its graphs (241 x 101 BMP, x the slot, y the percentage
// of the day's highest value). Everything here runs under ctrl_run_mutex.

#include "foundation/str.h"
#include "foundation/timestamp.h"

class bmp_image;

constexpr int perf_slots = 240;            // six minutes each
constexpr int perf_samples_per_slot = 120; // one every 3 seconds

// The load history.
extern int perf_sec_data[perf_samples_per_slot];
extern int perf_sec_index;
extern int perf_day_max[perf_slots];
extern int perf_day_avg[perf_slots];
extern int perf_day_index;

// Two counts per slot, each the highest seen in the slot. A slot not
// written today keeps yesterday's values.
class trunk_usage {
public:
    trunk_usage();
    void clear();
    void set_max(int first, int second, atimestamp const& time);
    int get_max() const;
    str get_image() const;
    void paint_graph(bmp_image& image, int max, int const* values, int colour) const;

    int first_max[perf_slots];
    int second_max[perf_slots];
    int last_slot;
};

// Clears the load history, aligns its slot with the clock and starts the
// sampling timer.
void performance_init();
// One load sample from the media meter; re-arms itself.
void performance_probe();
// One load sample taken at `now`: closes a slot every 120 samples and, at
// the end of the day's cycle, sends the performance e-mail.
void performance_sample(int load, atimestamp const& now);
// Forgets every history (a new process starts without one).
void performance_reset();

// The call objects and legs (empty trunk: the whole system) seen at `now`.
void update_max_calls(str const& trunk, atimestamp const& now, int calls, int legs);
// The registrations proper (`plain`) and all rows with subscriptions (`all`).
void update_max_registrations(atimestamp const& now, int all, int plain);
int get_calls_max(str const& trunk);
int get_registrations_max();

// The graphs as BMP files.
str performance_image();
str get_calls_image(str const& trunk);
str get_registrations_image();

// The bytes as an unsigned big-endian number (0 for none).
int retrieve_integer(str const& bytes);
