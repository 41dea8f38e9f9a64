#pragma once
// E-mail building blocks shared with SIP bodies, the administrator e-mails
// and the e-mail thread.

#include <vector>

#include "db/config.h"
#include "foundation/str.h"

// The parts of a MIME multipart body between "--" boundary lines: a non-empty
// preamble first, each part with its headers, empty line and content (with
// the CR LF before the next delimiter); ends at the closing delimiter. A part
// not followed by a delimiter is not returned. A delimiter counts only at the
// start of a line and when "--" or the line end (after blanks) follows it.
std::vector<str> mime_split_up(str const& body, str const& boundary);

// Unless the setting is "false", mails the text (wrapped at 72 characters)
// to the administrator address list.
void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment);
// The e-mail thread's body; never returns.
[[noreturn]] void run_email_client();
