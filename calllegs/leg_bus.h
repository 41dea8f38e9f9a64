#pragma once
// The call-control half's answers to a leg's questions, read from the inner
// text of their bus elements: SetDialogPolicy opens the policy gate,
// SetDialogState the state gate. The SIP-server end's dispatch table routes
// the two elements here. srv_run_mutex held.

#include "foundation/str.h"

void call_port_dialog_policy_set(str const& body);
void call_port_dialog_state_set(str const& body);
// StartDialog, normal form: a new outgoing leg with its slot (UpdateCID),
// route set, identity and INVITE.
void call_port_start_dialog(str const& body);
