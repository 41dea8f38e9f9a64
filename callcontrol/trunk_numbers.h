#pragma once
// Numbers at the border to a trunk: a global number in the form the trunk's
// provider expects (the trunk's `glob`), and the short replacement forms of
// dial-plan entries in their full SIP URI form. Pure functions of their
// inputs and the tables.

#include "foundation/str.h"

// The global number ("+" and digits) in the trunk's form; an empty number,
// or one without "+", comes back unchanged.
str get_trunk_representation(int trunk, str const& number);
// "" -> "sip:\1@\r;user=phone"; "+49*" -> "sip:\+49\1@\r;user=phone";
// "+49" -> "sip:\+49@\r;user=phone"; "0*" and "0" likewise without the
// backslash; anything else unchanged.
str beautify_dialplan_replacement(str const& replacement);
// Every byte a digit; true for the empty text.
bool only_numbers(str const& text);
