#pragma once
// Dialog, presence and list notifications: who watches an account learns
// its calls and feature state as full-state documents. Under
// ctrl_run_mutex.

#include <map>

#include "cti/led.h"
#include "foundation/str.h"

namespace cti {

// The body builders.
str get_identity(str const& uri, str const& display, bool on_hold);
str get_dialog_str(str const& call_state, str const& call_id, str const& direction, str const& from, str const& to,
    str const& from_display, str const& to_display);
str get_dialog_representation(blf_state const& record, int domain);
str get_complete_dialog_xml(int version, str const& entity, str const& dialogs);
// The PIDF document of the account with its records.
str get_presence_xml(int account, std::vector<blf_state> const& records);

// registration 0: the state changed, everyone who watches hears it; else
// that subscription just started and gets the full state.
void notify_dialog(int account, int registration);
void notify_presence(int account, int registration);
// The first NOTIFY of a list subscription by the account.
void notify_dialog_list(int account, int registration);
void notify_presence_list(int account, int registration);
// The accounts of the list in the extension column: name -> account.
void assemble_buddylist(int domain, int account, std::map<str, int>& buddies, str const& column);
// The keys that show the account's own feature state.
void notify_state_change(int account);

} // namespace cti
