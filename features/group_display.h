#pragma once
// What the member phones of a hunt group or queue show as the caller: the
// caller's From with the display name the group's style gives. Under
// ctrl_run_mutex (the call object's columns are read).

#include <map>

#include "foundation/str.h"

// The From header value for the member calls of the call object, by the
// group's display name and style ("display", "name", "number", "cmc1",
// "id" or empty, else a template of $f $t $g $c).
str get_display_style(int cobj, str const& display, str const& style);
// The template with "$" and a letter of the map replaced by its text, "$$"
// by "$"; any other "$" and the character after it are dropped.
str substitute_template(str const& text, std::map<char, str> const& letters);
