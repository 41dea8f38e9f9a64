#pragma once
// Service flags: day/night switches, manual (toggled by calling them) or
// following a weekly schedule with holidays in the domain's local time.
// Under ctrl_run_mutex.

#include "foundation/str.h"
#include "foundation/timestamp.h"

// "true" (night service) or "false"; a manual flag never switched answers
// its empty state. "false" for an account that is no service flag.
str get_flag_state(int account);

// Re-evaluates the clock-mode flags, stores changed states and notifies the
// lamps, and expires the access list's entries. Returns the seconds to the
// next quarter minute of the wall clock (1..15): the delay of the next
// keep-alive tick.
int srvflag_update_state();
// The same pass for a given moment.
int srvflag_update_state(atimestamp const& now);
// The seconds from `now` to the next quarter minute, 1..15 (15 on the
// quarter minute itself).
int srvflag_next_tick(atimestamp const& now);

// Schedule evaluation on a local date text "year MM DD hh:mm:ss weekday"
// (weekday 1 Sunday .. 7 Saturday). True outside all listed ranges of the
// day (night), and all day on a holiday.
bool get_abs_state(str const& date, str const& holidays, str const& sun, str const& mon, str const& tue,
    str const& wed, str const& thu, str const& fri, str const& sat);
bool srvflag_get_abs_state(str const& date, int flag_row);
// False within one of the ranges ("8:00-17:00 1:30PM-5P"), else true.
bool srvflag_get_schedule(str const& date, str const& ranges);
// The date is one of the holidays ("12/25 1/1").
bool srvflag_get_holiday(str const& date, str const& holidays);
// The flag row's column of the weekday 1..7 (Sunday first); empty otherwise.
str srvflag_get_day(int weekday);

// The feature object of a call to a service-flag account: a permitted
// extension toggles a manual flag, the caller hears one confirmation and
// the call ends. Changed call object columns are written back on
// destruction.
class srvflag {
public:
    srvflag(int call_object, int leg);
    ~srvflag();
    srvflag(srvflag const&) = delete;
    srvflag& operator=(srvflag const&) = delete;

    bool start();
    void on_dtmf(str const& keys);
    void on_audio_end();

    str get_audio_list();
    bool play_next_audio_file();
    bool check_permission();

private:
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int flag = 0;
    str state, state_loaded;
    str files, files_loaded;
    str var1, var1_loaded;
};

// Lets call control build the object for calls to service flags; once at
// start-up.
void install_srvflag();
