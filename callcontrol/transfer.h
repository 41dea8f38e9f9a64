#pragma once
// Call transfer: a REFER a leg received (blind, to a park orbit, or attended
// with Replaces), and the joining of a call that a new INVITE with Replaces
// takes over (replace_call, declared in callcontrol/pending.h). Under
// ctrl_run_mutex.

#include "foundation/str.h"

// One DialogRefer: the Call-ID is the bus name of the leg that received the
// REFER; ReferredBy and UserAgent are not used.
struct dialog_refer_input {
    str call_id, refer_to, referred_by, user_agent;
};

void dialog_refer(dialog_refer_input const& input);
// Installs the handler of DialogRefer on the bus; at start-up.
void start_call_transfer();
