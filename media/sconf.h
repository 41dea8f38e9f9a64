#pragma once
// Conference mixing.

#include <list>
#include <map>

#include "foundation/str.h"

// One conference's mixer. Its fields are touched only under srv_run_mutex.
struct confmix {
    bool muted = false;
    // Prompt lists to play into the conference, the first one playing.
    std::list<str> play_files;

    void mute(bool on) { muted = on; }
    // Plays the list, or queues it behind the announcement that plays.
    void set_play_file(str const& name) { play_files.push_back(name); }
};

// Conference number to mixer. Never destroyed.
extern std::map<int, confmix>& confmixs;

// Conference mixers.
int confmixs_size();
