#pragma once
// Call control's named timers of a leg, as the SIP-server end of the bus
// receives them: SetDialogTimeout arms or cancels one, ClearDialogTimeout
// cancels all. srv_run_mutex held; the timers run on the SIP timer queue.

#include "foundation/str.h"

void call_port_dialog_timeout_set(str const& body);
void call_port_dialog_timeout_clear(str const& body);
