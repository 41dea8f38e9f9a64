#pragma once
// E-mail building blocks shared with SIP bodies, the administrator e-mails
// and the e-mail thread.

#include <vector>

#include "db/config.h"
#include "foundation/mime.h"
#include "foundation/str.h"

// Unless the setting is "false", mails the text (wrapped at 72 characters)
// to the administrator address list.
void send_admin_email(ctrl_settings::setting on_off, str const& subject, str const& text, str const& attachment);
// The e-mail thread's body; never returns.
[[noreturn]] void run_email_client();
