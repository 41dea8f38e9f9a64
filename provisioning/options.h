#pragma once
// The select elements of the forms that offer the phones' provisioning
// dial plans and ring melodies. Under ctrl_run_mutex.

#include <vector>

#include "foundation/str.h"

class session;

// The names of the dial plans of "dialplans.xml", in file order.
std::vector<str> provisioning_dialplan_names();
// A select element named by the column part of the reference (a column
// reference table:column:variable), with the current value from it; texts
// translated in the section "dialplans.xml", else the name.
str get_dialplan_options(session& s, str const& reference, str const& empty_item, str const& language);
// The same over the ring melodies, named by the reference, the current value
// from the setting of that name or else from the column reference.
str get_ringtone_options(session& s, str const& reference, str const& empty_item, str const& language);
// The tags list_dialplans and list_melodies.
void install_provisioning_tags();
