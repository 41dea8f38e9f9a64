#include "runtime/locks.h"

// Constant-initialised, so they are usable by constructors of other globals.
constinit mutex ctrl_run_mutex;
constinit mutex srv_run_mutex;
