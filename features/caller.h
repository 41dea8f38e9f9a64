#pragma once
// Wake-up and call-back calls.

// Places the wake-up and call-back calls that are due.
void process_wakeup_elements();
// Rebuilds the pending wake-up calls from the extensions' wake-up columns.
void rebuild_wakeup_list();
