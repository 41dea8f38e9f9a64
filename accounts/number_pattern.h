#pragma once
// Wildcard number patterns, as permissions and presence lists use them.

#include "foundation/str.h"

// The whole number matches the pattern: "$" one dial character, "%" any
// run of dial characters, "*" anything, "?" one character, "[...]" a set
// with ranges, "\" the next character itself.
bool dialplan_match_tel(str const& number, str const& pattern);
