#pragma once
// Phone keys: the key vocabulary, the state of each key as the key
// description body ("application/x-buttons") tells it to a phone, and the
// busy-lamp records of a watched account. Under ctrl_run_mutex.

#include <vector>

#include "foundation/str.h"

namespace cti {

// Key types (the "type" column of buttons).
extern str const c_button_type_none, c_button_type_shared, c_button_type_private, c_button_type_extension_short,
    c_button_type_extension_long, c_button_type_flag, c_button_type_park, c_button_type_record, c_button_type_dnd,
    c_button_type_login, c_button_type_intercom, c_button_type_speed, c_button_type_redirect, c_button_type_blf,
    c_button_type_queue, c_button_type_mwi, c_button_type_cell;
// Lamp colours ("c"), actions ("a"), modes ("x"), directions ("b") and the
// cell-phone side ("o") of a key description.
extern str const c_button_color_off, c_button_color_on, c_button_color_onhold, c_button_color_holding,
    c_button_color_pickup, c_button_color_park;
extern str const c_button_action_invite, c_button_action_message, c_button_action_seize, c_button_action_release;
extern str const c_button_mode_flag, c_button_mode_line, c_button_mode_queue, c_button_mode_group,
    c_button_mode_extension, c_button_mode_conference, c_button_mode_mwi;
extern str const c_button_dir_in, c_button_dir_out, c_button_local, c_button_remote;
// Lamp states of a busy-lamp record and the dialog words.
extern str const led_state_on, led_state_off, led_state_hold, led_state_pickup, led_state_park;
extern str const c_initiator, c_recipient, c_dummy;

// The key shows nothing that calls or features change.
bool button_does_not_change(str const& type);
// The key's description depends on the account of the phone showing it.
bool button_depends_on_user(str const& type);

// The key description of one buttons row as the phone of user shows it
// (user matters for dnd, redirect, cell, login and intercom keys only).
str get_button_description(int button, int user);
// The key again to the phones that show it; without force, not for keys
// that never change.
void button_list_update_button(int button, bool force);
// Every key of the binding's account's list, in one message to that binding.
void button_list_welcome_im(int registration);

// One call of a watched account as a lamp shows it.
struct blf_state {
    int cobj = 0;
    int leg = 0;
    str state, direction, call_id, number, from, to, from_display, to_display;
};
// The account's calls appended to list, by its type.
void get_blf_state(std::vector<blf_state>& list, int account);
blf_state get_call_description(int cobj, int account);
blf_state get_call_description_coline(int account);
blf_state get_call_description_flag(int account, str const& flag_state);
void set_from_to(blf_state& record, int cobj);
// The lamps rows of the account: replaced by the list, compared with it
// (state, from, to and number only), deleted.
void write_blf_state(std::vector<blf_state> const& list, int account);
bool no_blf_change(std::vector<blf_state> const& list, int account);
void delete_blf_state(int account);

} // namespace cti
