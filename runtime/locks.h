#pragma once
// Locks of the process runtime shared with the libraries it drives.

#include "foundation/mutex.h"

// The call-control lock: held by every thread of the call-control half while
// it runs exchange logic, and so around every use of a table.
extern mutex ctrl_run_mutex;
