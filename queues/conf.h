#pragma once
// Conference rooms: a call to a room answers, greets, asks for a PIN when
// the room has one, may record the caller's name, and puts the leg into the
// room's mix on the SIP side, where every member hears all others. A
// conference has no row: it is the set of call objects with the same room
// account and conference number. Keys in the room mute, unmute and (for a
// chair) clear the conference or mail its member list. Also what the
// booking pages show of the scheduled rooms. Under ctrl_run_mutex.

#include <functional>
#include <set>

#include "features/frame.h"
#include "foundation/str.h"

class conference {
public:
    static str const role_chair, role_participant, type_open, type_scheduled;
    static str const state_welcome, state_enter_pin, state_wrong_pin, state_ask_name, state_rec_name, state_right_pin,
        state_conference;
    // Wrong PINs a call may enter before it is hung up.
    static constexpr int max_pin_tries = 3;

    // leg 0: the call object's primary leg.
    conference(int call_object, int leg);
    ~conference();
    conference(conference const&) = delete;
    conference& operator=(conference const&) = delete;

    void start();
    // A personal conference of the extension's calls in an open room.
    void user_conference(int account);
    void on_audio_end();
    void on_hangup();
    void on_dtmf(str const& key);

    str get_initial_state() const { return state_welcome; }
    str get_audio_list();
    bool play_next_audio_file();
    void goto_state(str const& new_state);
    void go_into_conference();
    int participants();
    bool any_moderator();
    bool last_moderator();
    str get_intro();
    bool needs_pin() const;
    bool is_recorded();
    str get_mod_enter_action();
    str get_mod_exit_action();
    // Mails the members of the own conference to the account's address.
    void send_participant_list(int account);
    // "recordings/conference<name>.wav": the recording of a booking, named
    // by its conference number (the booking's row id, never its PIN).
    static str get_recording_name(str const& name);

    str const& get_state() const { return state; }
    str const& get_number() const { return number; }

private:
    str room(str const& column) const;
    str schedule_column(str const& column) const;
    void set_number(str const& n);
    std::set<int> members();
    void pin_entry(str const& key);
    void wrong_pin();
    void keypad(str const& key);
    // Every other member is hung up, each logged with its text.
    void hang_up_others(std::function<str(int)> const& log_text);
    void announce(str const& tone);

    cobj_frame frame_;
    str call_id;
    int cobj = 0;
    int leg = 0;
    int account = 0;
    int room_row = 0;
    str state;
    str files;
    str pin;
    str key_code;
    str role_and_schedule;
    str role;
    str schedule;
    str number;
    str name_file;
    str tries;
};

// ConfMute: only the legs that entered as moderators are heard in the mix.
void conference_send_mute(str const& number, bool on);
// CallMute: the leg is not heard in its mix.
void conference_send_call_mute(str const& call_id, bool on);

// Lets call control build the object for calls to conference rooms; once at
// start-up.
void install_conference();

// A select element named id over the scheduled rooms of the account's
// domain (value: the room's number; text: its name and number), or the one
// option "-" with none_text when there is none.
str get_available_rooms(int account, str const& id, str const& none_text);
// The bookings the account moderates, by start and room, two rows each
// (the booking with its delete, calendar and recording links to the page,
// and its hidden details). An ended booking that is not recorded is not
// listed. translate gives a text of the page's dictionary section.
str get_conferences(str const& page, str const& moderator, str const& language,
    str (*translate)(str const& file, str const& item, str const& language));
