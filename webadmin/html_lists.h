#pragma once
// Small text builders of the administration pages and lists: one form input,
// one option, a sorted block of rows, the MAC list and the paging index of a
// domain, the times of a trunk call record, and the display texts (times,
// durations, script strings, link templates). They change nothing. Every
// value that lands in HTML is escaped for where it lands. Under
// ctrl_run_mutex like their callers.

#include <map>

#include "foundation/str.h"

class session;

// <input name="..." value="..." class="...">, each attribute escaped.
str get_input(str const& name, str const& value, str const& css_class);
// <option value="..."[ selected="selected"]>text</option> CR LF; selected when
// value equals selected byte for byte.
str add_option(str const& value, str const& text, str const& selected);
// The map's values in key order, each "<tr>%s</tr>\r\n" (rows) or "%s\r\n".
// The values are markup built by the caller, taken as they are.
str get_sorted_list(std::map<str, str> const& rows, bool table_rows);
// A table row (name, MAC address) per extension of the domain with a MAC
// address, in ascending account id.
str html_maclist(int domain);
// The paging links of the session's domain's account list for the page.
str html_user_index(session const& s, str const& page);
// From a trunk_cdr row: start = its start time; when it has a start and a
// connect time, duration = end minus connect in seconds (0 when the end lies
// before the connect). Otherwise duration is left as it was.
void get_call_start_end(int row, str& start, str& duration);

// A stored time (seconds since 1970, optionally "." and milliseconds) as the
// short local date and time of the zone and language.
str get_display_time(str const& time, str const& zone, str const& language, bool with_year);
// Seconds as h:mm:ss, or mm:ss under an hour; the empty text stays empty.
str get_display_duration(str const& seconds);
// For a script string literal in single quotes: CR dropped, quote, backslash
// and line feed escaped (the line feed as \n).
str get_javascript(str const& text);
// "$1" and "$2" replaced by first and second, "$$" by "$"; a "$" before any
// other character (or at the end) disappears with that character.
str substitute_template(str const& pattern, str const& first, str const& second);
