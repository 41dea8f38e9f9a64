#pragma once
// The call-control half's commands that change one setting of a leg: its
// credentials, the identity shown to its device, its listeners and its
// codec preference. None is answered; a CallID that names no slot in 0 to
// 511 drops the command. srv_run_mutex held.

#include "foundation/str.h"

void leg_set_dialog_credentials(str const& body);
void leg_set_dialog_cid(str const& body);
void leg_set_listener(str const& body);
void leg_set_codecs(str const& body);
// Installs the four on the bus; at start-up.
void install_leg_identity_handlers();
