#pragma once
// Call control's central-office lines, as start-up and the keep-alive tick
// use them. Under ctrl_run_mutex.

#include "callcontrol/colines.h"

// The periodic check of the central-office line seizures.
void process_co_lines();
