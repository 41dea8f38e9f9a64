#pragma once
// The one-click services of an account page: instant messages, clearing
// registrations, asking a phone to re-read its configuration, ending a call.
// Each acts only on what the session may touch (webadmin/permission.h).
// Under ctrl_run_mutex.

#include "webadmin/actions.h"

void action_sendim(form_request& q, str const& keyword);
void action_clearreg(form_request& q, str const& keyword);
void action_checksync(form_request& q, str const& keyword);
void action_delete_call(form_request& q, str const& keyword);

// The address a login name is looked up under: a short name in the host's
// domain, a longer one as a telephone number of any domain.
str change_login_name(str const& name, str const& host);
