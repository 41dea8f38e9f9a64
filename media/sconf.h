#pragma once
// Conference mixing: every 10 ms the audio of all participants is added up
// and each participant is sent the sum without its own voice, plus the
// announcement that plays. Everything here runs under srv_run_mutex; the
// mixer has no lock of its own.

#include <cstdint>
#include <map>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "media/audiofile.h"

// What the mixer needs of the call legs, installed by them at start-up (the
// legs sit above the media engine). A null entry does nothing.
struct confmix_services {
    // The leg's output buffer for conference audio (kind 2).
    void (*allocate)(int slot) = nullptr;
    void (*release)(int slot) = nullptr;
    // One 10 ms frame (80 samples) of mixed audio for the leg.
    void (*deliver)(int slot, int16_t const* frame) = nullptr;
};
extern confmix_services mixer_services;

constexpr int confmix_max_slot = 511;

// One conference's mixer.
class confmix {
public:
    struct part {
        int read_index = 0;
        int write_index = 0;
        // Received frames, copied in: a frame costs no allocation.
        int16_t frames[8][80];
        bool has_current = false;
        int16_t const* current = nullptr;
        int level = 0;
        int out_level = 0;
        int threshold = 1024;

        bool is_speaking(int16_t const* frame);
        void monitor(int16_t const* frame);
        int out_size() const
        {
            int const n = write_index - read_index;
            return n < 0 ? n + 8 : n;
        }
        void out_clear() { read_index = write_index = level = out_level = 0; }
    };

    explicit confmix(int id = 0);
    confmix(confmix const&) = delete;
    confmix& operator=(confmix const&) = delete;
    ~confmix();

    void add_participant(int slot);
    void remove_participant(int slot);
    bool empty() const { return parts.empty(); }
    // One received 10 ms frame (160 bytes) of a participant.
    void add_audio(int slot, str const& frame);
    void add_audio(int slot, int16_t const* frame);
    void clear_jitter(int slot);
    // Blank-separated announcement files, after the one that plays.
    void set_play_file(str const& names);
    void mute(bool on) { muted_ = on; }
    bool muted() const { return muted_; }
    bool playing() const { return announcement.is_open(); }
    str playing_name() const { return announcement.name(); }
    str queued() const { return announcement_queue; }
    int participants() const { return int(parts.size()); }

    void start_sending();
    void stop_sending();
    void schedule_next_packet();
    static void next_sample(int id);
    // One mixing cycle of 10 ms.
    void broadcast();

private:
    int id;
    timeout timer;
    rtimestamp due;
    read_file announcement;
    str announcement_queue;
    bool muted_ = false;
    std::map<int, part> parts;
};

// Signal helpers on 80-sample frames.
void add_signal(int32_t* sum, int16_t const* frame);
void sub_signal(int32_t const* sum, int16_t const* frame, int16_t* out);
void clip_signal(int32_t const* sum, int16_t* out);
int16_t max_signal(int16_t const* frame);

// Conference number to mixer. Never destroyed.
extern std::map<int, confmix>& confmixs;

// Conference mixers.
int confmixs_size();
