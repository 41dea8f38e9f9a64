#pragma once
// Classifying a new call: who calls (an account, a trunk, the loopback
// trunk), From, To and the request URI in the exchange's own forms, the
// called account, the call's domain and admission, the call object and its
// inbound leg, and then Replaces or the dialler. Under ctrl_run_mutex.

#include "callcontrol/soap_dialog.h"

void get_dialog_state(get_dialog_state_input const& input);
