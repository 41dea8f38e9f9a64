#pragma once
// The call-control end of the dialog reports and of the leg timers: the
// handlers of the reports the SIP-server half sends about its legs, and the
// two builders that arm and clear a leg's named timers there.

#include "foundation/str.h"

// SetDialogTimeout: arms the leg's timer `name` to run out after `expires`
// milliseconds with the argument; an empty `expires` cancels it.
void soap_dialog_timer_entry_output(str const& call_id, str const& expires, str const& name, str const& argument);
// ClearDialogTimeout: cancels every named timer of the leg.

// Installs the handlers of GetDialogPolicy and GetDialogState on the bus. At
// start-up, before the bus runs.
void install_dialog_question_handlers();
// Installs the handlers of DialogResponse, DialogHangup, DialogEOF,
// DialogDTMF, DialogEND, DialogTimoutReport, DialogHold, DialogRec, CMC and
// UpdateCID on the bus. At start-up, before the bus runs.
void install_dialog_report_handlers();
