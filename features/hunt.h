#pragma once
// A hunt group's call object: the caller screened against the domain's
// black list and the group's night service, then its members rung in up to
// three stages, each for its own time, and at last the final destination.
// A member named in two successive stages rings on across the change; the
// first to answer is connected. Built from its `cobjs` row for one event;
// the destructor writes the state back when it changed. A handler that
// hands the call on sets cobj to 0 first. Under ctrl_run_mutex.

#include "features/frame.h"
#include "foundation/str.h"

class hunt {
public:
    static str const c_type_;
    static str const state_stage0, state_stage1, state_stage2, state_stage3, state_connected;

    // leg 0: the call object's primary leg.
    hunt(int call_object, int leg);
    ~hunt();
    hunt(hunt const&) = delete;
    hunt& operator=(hunt const&) = delete;

    void start();
    void goto_next_stage();
    // Stops the members only in the old list, calls those only in the new
    // one and arms the stage's timer; true when a member call started or a
    // member leg is still alive.
    bool hunt_stage(str const& new_members, str const& old_members, str const& duration, str const& melody);
    // Not in do-not-disturb and without unconditional forwarding.
    static bool allow_extension(int account);
    void set_audio_file(str const& files);
    str get_moh_file();
    void hangup();

    bool on_connect(str const& call_id);
    void on_error(int code, str const& call_id);
    void on_timeout(str const& name, str const& argument);
    void on_ringback(str const& call_id);
    void on_hangup(bool primary);
    bool on_hold(bool primary);

    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int domain = 0;
    int row = 0; // the group's `hunts` row
    str state;

private:
    cobj_frame frame_;
    str column(str const& name) const;
};

// A stage's ring time: a number as it is, any other text 10 seconds, empty
// none (the stage rings until its members answer or fail).
str get_time(str const& duration);

// Installs the hunt group for call control's dispatchers.
void install_hunt();
