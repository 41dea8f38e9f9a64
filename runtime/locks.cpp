#include "runtime/locks.h"

// Constant-initialised, so it is usable by constructors of other globals.
constinit mutex ctrl_run_mutex;
