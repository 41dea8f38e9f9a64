#pragma once
// The texts of HTTP answers that need no connection: dates, content types,
// the request's If-Modified-Since value.

#include "foundation/str.h"

// Content type by the last four characters of the name (case-sensitive).
str get_content_type(str const& name);
// The time now plus offset seconds in GMT: for offset 0 or less the day
// with the time 00:00:00 ("Sat, 05 Mar 2011 00:00:00 GMT"), above 0 the
// cookie form "Sat, 05-Mar-2011 13:07:09 GMT".
str get_http_date_header(int offset);
// The same for a given moment (seconds since 1970).
str http_date_text(long long now, int offset);
// The header "If-Modified-Since", stripped; empty when absent.
str get_modified_since(str const& header_block);
// "Server: PBX/<version> (Linux)" and CR LF.
str const& http_server_line();
// The Set-Cookie line of the cookie "session" with the value: a bare
// session id, or a login cookie with its Expires attribute.
str session_cookie_header(str const& value, bool secure);
