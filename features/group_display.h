#pragma once
// The From that a group's member phones see: the caller's From with its
// display name shaped by the group's style, so the phone shows that the call
// comes through the group. Under ctrl_run_mutex.

#include <map>

#include "foundation/str.h"

// The From header value for the member calls of the call object's group
// call: "display", "name", "number", "cmc1", "id" (or empty: unchanged) or a
// template of $f (caller's user part), $t (called user part), $g (group
// name), $c (client matter code).
str get_display_style(int call_object, str const& group_name, str const& style);
// The template with each "$" and the letter after it replaced by the
// letter's text ("$$" is one "$"); an unknown letter or a trailing "$"
// vanishes.
str substitute_template(str const& templ, std::map<char, str> const& letters);
