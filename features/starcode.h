#pragma once
// The star-code call object: a feature code that call control hands over
// takes its action at once, the caller hears the confirmation (or is asked
// for more digits), and the call ends with the last prompt. Built for one
// event from its `cobjs` row; changed columns are written back by the
// destructor. Under ctrl_run_mutex.

#include "foundation/str.h"

class table;

namespace features {

class starcode {
public:
    explicit starcode(int call_object);
    ~starcode();
    starcode(starcode const&) = delete;
    starcode& operator=(starcode const&) = delete;

    void start(str const& code, bool pin_entered);
    void on_dtmf(str const& key);
    void on_audio_end();

    // The state a dialled code leads to, after its action.
    str get_initial_state(str const& code, bool pin_entered);
    void goto_state(str const& new_state);
    str get_audio_list() const;
    bool play_next_audio_file();
    void mute();
    bool keys_secret() const;
    void hangup();
    // The last caller's number into the account's address book with the
    // type ("white", "black"); false when there is no last caller or it was
    // anonymous.
    bool add_to_adrbook(int owner, str const& type);

    int cobj = 0;
    int leg = 0;
    int account = 0;
    int domain = 0;
    str state, var1, var2, var3, files;

private:
    str loaded_state, loaded_var1, loaded_var2, loaded_var3, loaded_files;

    str park(str const& suffix);
    void typed_number();
    // The call object leaves this object, its dialogue columns emptied.
    int give_away();
    void to_mailbox();
    bool agent_logged_in(int queue) const;
    // Log-in or log-out of the account as an agent of one queue, or all.
    str agent(bool in, int queue, str const& queue_name);
    // The redirection typed in var1 for the group named in var2, or all.
    int redirect_groups();
    // The held leg's other party goes on to the destination; false when
    // there is none.
    bool hand_on(int held, str const& destination);
    str recording(str const& code, str const& suffix, bool pin_entered);
    // "*" while announcing or recording a prompt: the column as before, the
    // file gone.
    void delete_recording();
    str conference(str const& suffix);
    void pin_key();
    void hot_desk_key();
    // Counts a wrong PIN; true when it was the last one allowed and the call
    // is ended.
    bool wrong_pin_ends_call(str const& whose);
};

// Night redirection of a group by star code: 1 when the account may
// redirect the group and the row was handled.
int set_nightmode_flag(int domain, int account, int target, table& group_table, str const& flag_column,
    str const& night_column, str const& destination);
// The same for every group of the domain in the table.
int set_nightmode_flags(int account, int domain, table& group_table, str const& flag_column, str const& night_column,
    str const& destination);

// A text spoken digit by digit ("$a/bi_4.wav ..."); characters without a
// prompt are left out.
str spell_digits(str const& text);

} // namespace features

// Installs the object for call control's star codes.
void install_starcode();
