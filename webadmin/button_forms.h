#pragma once
// Button lists from the web: saving a key grid or a CSV list of keys, a
// user's choice of list, and telling the phones to fetch their keys. Under
// ctrl_run_mutex.

#include <vector>

#include "foundation/str.h"
#include "webadmin/actions.h"

// One key of a CSV list.
struct csv_key {
    str number, type, parameter, label;
};
// The keys of the CSV text (";" separated: number, type, parameter, label);
// lines whose number is neither "dnd" nor 1 to 138, or without a type, are
// left out.
std::vector<csv_key> parse_button_csv(str const& text);

// "savebutton": the grid or CSV of a list; a user's edits go to the
// account's own list, which is made on the first save.
void action_savebutton(form_request& q, str const& keyword);
// "editbutton": the list a user's extension uses.
void action_editbutton(form_request& q, str const& keyword);
// Every binding of the account gets its keys and a check-sync event.
void notify_button_change(int account);
