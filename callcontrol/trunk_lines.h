#pragma once
// The trunk services the dial plan reads: whether a restricting line is free
// on a trunk, a line's name, a global number in a trunk's format and the
// short replacement forms of dial-plan entries (a trunk's CO lines as text
// and a line's account are in accounts/colines.h). Pure readers of the
// tables. Under ctrl_run_mutex.

#include "accounts/colines.h"
#include "foundation/str.h"

// The line belongs to the trunk and carries no call.
bool trunk_has_coline_available(int trunk, int line);
// The name of a CO line (its account's primary alias); empty when none.
str coline_name(int line);
// A "+" number in the form the trunk's `glob` asks for; anything else as it
// is.
str get_trunk_representation(int trunk, str const& number);
// Every byte a digit; true for the empty text.
bool only_numbers(str const& text);
// "", "D", "D*", "+D", "+D*" to their SIP URI templates; anything else as it
// is.
str beautify_dialplan_replacement(str const& replacement);
