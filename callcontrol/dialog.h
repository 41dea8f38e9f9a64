#pragma once
// Call control's central-office lines, as start-up and the keep-alive tick
// use them. Under ctrl_run_mutex.

// Frees the central-office line that points at the leg, if any.
void clear_coline(int leg);
// The periodic check of the central-office line seizures.
void process_co_lines();
