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

// ---- bookings of scheduled rooms ----

// Books a conference in the room (its name in the moderator's domain) on
// the date from start to end (the moderator's local time), with two fresh
// PINs, and mails the invitations. The booking's row; 0 (and a log line)
// when the moderator, the room, the times or a free PIN are missing.
int setup_conference(str const& moderator, str const& room, str const& date, str const& start, str const& end,
    str const& name, str const& emails, str const& record, str const& mod_enter, str const& mod_exit);
// length digits from the kernel's generator that no booking has as either
// PIN; empty when none was found.
str get_unique_pin(int length, str const& room);
// UTC seconds of a local date ("month/day/year", today when empty) and
// time ("h:m[:s]", "PM" or "P" after it) in the zone; 0 when invalid.
unsigned int get_time(str const& zone, str const& date, str const& time);
// Whether the booking's PINs admit a caller now: from its start to its end,
// widened on both sides by the setting conf_pin_margin.
bool schedule_in_time(int row, unsigned int now);
// The booking as a calendar entry to publish (the user PIN); empty when it
// has no start, end or moderator.
str get_calendar_entry(int row);
// One meeting request per invitee, with the PIN of the invitee's role.
void send_conference_invitation(int row);
// A calendar text value escaped and folded at 60 characters.
str escape_calendar_content(str const& text);
// UTC seconds as a calendar UTC date-time; the account is not used.
str get_date_time(int account, str const& seconds);

// A select element named id over the scheduled rooms of the account's
// domain (value: the room's number; text: its name and number), or the one
// option "-" with none_text when there is none.
str get_available_rooms(int account, str const& id, str const& none_text);
// The bookings the account moderates, by start and room, two rows each
// (the booking with its delete, calendar and recording links to the page,
// and its hidden details). An ended booking that is not recorded is not
// listed (it is deleted). translate gives a text of the page's dictionary section.
// post_button, when given, makes the delete link a button of the page's
// token form: a deletion is a posted change.
str get_conferences(str const& page, str const& moderator, str const& language,
    str (*translate)(str const& file, str const& item, str const& language),
    str (*post_button)(str const& address, str const& inner, str const& attributes) = nullptr);
