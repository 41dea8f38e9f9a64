#pragma once
// The page template engine's tables of tags and loop types, and the helpers
// their handlers share. The engine knows the tags of the web server itself;
// the subsystems above it (accounts, calls, the administration) add theirs
// at start-up with register_template_tag and register_template_loop, so that
// the web server needs nothing of them. Everything runs under
// ctrl_run_mutex; registration happens before the first connection.

#include <map>

#include "foundation/str.h"

class http_request;
class session;

// One tag: tag is the whole tag text (its name is field 0, its fields follow,
// blank-separated), file the name of the template it stands in. Called only
// for a request with a session while output is on. Returns 0, or 1 when the
// attribute in which the tag stands is to be dropped.
using template_tag_handler = int (*)(http_request& r, str const& tag, str const& file);
// One loop block: header is the loop type and its fields, body the text to
// fill per row (through http_request::filter_file), file the template's name.
using template_loop_handler = void (*)(http_request& r, str const& header, str const& body, str const& file);

// Adds a tag of a higher layer. A name the engine serves itself, or one
// registered already, stays as it is: false then.
bool register_template_tag(str const& name, template_tag_handler handler);
// Adds a loop type; a type known already stays as it is (false).
bool register_template_loop(str const& type, template_loop_handler handler);

// The handler of a tag name or loop type; null when none is known.
template_tag_handler find_template_tag(str const& name);
template_loop_handler find_template_loop(str const& type);

// Field n of a tag text (0 is the name); the empty text when missing.
inline str tag_field(str const& tag, int n) { return tag.get_field(n, ' '); }
// Fields n and after as one text.
inline str tag_rest(str const& tag, int n) { return tag.get_rest(n, ' '); }

// The request's session; only for handlers, which run with one.
session& tag_session(http_request& r);
// A session variable, created empty when missing.
str& session_var(session& s, str const& name);
// A session variable or null when missing; never creates it.
str const* find_session_var(session const& s, str const& name);
// A variable read as a number (str::value); missing counts as 0.
int session_number(session const& s, str const& name);

// The value a reference of the form table:column:variable names: the column
// of the row whose id the variable holds; with the variable part empty, the
// column of the logged-in account's own record (variable "id", a `users`
// row, its `type` table at its `id` row). Empty when any part is missing.
str get_db_val(session& s, str const& reference);

// Whether the session may read the row of the table into a page: the system
// administrator every row; others only rows of their own domain, and a user
// only his own rows where the table names an owner.
bool template_row_allowed(session const& s, str const& table_name, int row);

// How deep files may include files (the tag "file"): a file that includes
// itself ends there, with a log line.
inline constexpr int template_max_depth = 16;
