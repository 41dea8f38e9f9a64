#pragma once
// The proof that a request which changes state was sent by a page of this
// server made for the same session: a POST, of the same origin, carrying the
// session's form token. A session cookie rides every navigation the browser
// makes, a link on another site included; the token does not. Under
// ctrl_run_mutex.

#include <map>

#include "foundation/str.h"

class http_request;
class session;

// The form field that carries the token; scripts send it in the header
// "X-Form-Token" instead.
extern str const form_token_name;

// The session's token, drawn from the kernel's generator when first asked.
str const& session_form_token(session& s);
// A login or a logout starts with a new one.
void drop_form_token(session& s);

// The request names no other site: its Origin header, else its Referer,
// is absent or names the host of the Host header.
bool same_origin(str const& header);

// May the request being routed change state? A POST of the same origin
// whose token (the field, else the header) is its session's. The field is
// taken out of fields, so that no action reads it. Null when it may, else
// why not.
char const* change_refusal(http_request& r, std::map<str, str>& fields);
void log_refused_change(http_request& r, char const* why);
// The same, the refusal logged.
bool may_change_state(http_request& r, std::map<str, str>& fields);

// In place of a link that changed state: a button that posts the token
// form of the page's footer to the address (page and query). inner is
// markup; attributes, when not empty, follow the button's own.
str post_button(str const& address, str const& inner, str const& attributes = str());
