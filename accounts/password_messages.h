#pragma once
// RequestPassword: the SIP server asks for the credentials of the account a
// presence publication speaks for; the answer is SendPassword.

#include "foundation/str.h"

// The message's element body: Index, User and Domain. Every request is
// answered once; an unknown domain or account gets the Index alone. Under
// ctrl_run_mutex on the control timer thread.
void request_password_message(str const& body);
void soap_send_password(str const& index, str const& username, str const& password);
// Installs the handler on the bus; once, at start-up.
void install_password_messages();
