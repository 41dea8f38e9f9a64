#pragma once
// The feature codes that join the dialling phone to a call that exists:
// retrieving a parked call, picking up a ringing call, taking a call back
// from the cell phone, connecting to a given leg; every other code of the
// domain goes to the star-code feature object. Under ctrl_run_mutex.

#include "foundation/str.h"

// True: the code was acted on and nothing more is routed; false: route the
// dialled text as a number.
bool handle_starcodes(int cobj, int leg, int account, int domain, str const& dialled);
