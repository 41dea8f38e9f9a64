#include "foundation/locks.h"

// Constant-initialised, so they are usable by constructors of other globals.
namespace {
constinit never_destroyed<mutex> ctrl_lock {"ctrl_run_mutex"};
constinit never_destroyed<mutex> srv_lock {"srv_run_mutex"};
}
constinit mutex& ctrl_run_mutex = ctrl_lock.v;
constinit mutex& srv_run_mutex = srv_lock.v;
