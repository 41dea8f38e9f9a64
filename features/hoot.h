#pragma once
// Paging groups: a one-way announcement of the caller to every member,
// either as one RTP stream to a multicast group or as auto-answered calls
// to every registered device of the members; or recorded and played to the
// members later, one page of a group at a time, oldest first. Built from
// its `cobjs` row for one event; the destructor writes back what changed.
// Under ctrl_run_mutex.

#include <set>

#include "features/frame.h"
#include "foundation/str.h"

// The message store of the voicemail, which sits above the features: the
// daemon's start-up installs it. Unset, nothing is recorded.
struct page_store_services {
    // A new `messages` row of the account from the call object; its id.
    int (*allocate)(int cobj, int account, str const& type) = nullptr;
    // Deletes the row and its file.
    void (*remove)(int row) = nullptr;
};
inline page_store_services page_store;

class hoot {
public:
    static str const state_invite, state_announce, state_speak, state_disconnect, state_no_member, state_pre_record,
        state_record, state_playback;

    // leg 0: the call object's primary leg (none for a playback).
    hoot(int call_object, int leg);
    ~hoot();
    hoot(hoot const&) = delete;
    hoot& operator=(hoot const&) = delete;

    void start();
    void on_connect(str const& call_id);
    void on_error(int code, str const& call_id);
    void on_timeout(str const& name, str const& argument);
    void on_ringback(str const& call_id);
    void on_hangup(bool primary);
    void on_audio_end();
    void on_audio_end_ext(int leg);

    void goto_state(str const& new_state);
    void set_audio_file(str const& files);
    void set_destinations();
    void start_playback();
    void message_playout(int message);
    // Starts the oldest waiting page of the group when none plays.
    static void next_playback(int group);

    str const& get_state() const { return state; }

private:
    int group_row() const;
    str group(str const& column) const;
    void add_destination(str const& id);
    void start_page_leg();
    int call_members(std::set<int> const& members, int primary, bool secure);
    void play_to_members(str const& files);
    void hang_up(int code, char const* reason);
    void failed(char const* log_text, int code, char const* reason);

    cobj_frame frame_;
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    str state;
    str files;
    str destinations;
    str pending_text;
    str message_text;
};

// A caller may page: "*" lets everybody, otherwise the caller's canonical
// name must match one of the blank-separated patterns (0, an outside
// caller, never does).
bool is_member(str const& permissions, int account);
// Mails the administrators that the page could not be played (under
// email_page_failure) and deletes it.
void message_playback_failure(int message);

// Lets call control build the object for calls to paging groups; once at
// start-up.
void install_hoot();
