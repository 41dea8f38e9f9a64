#pragma once
// Picking up ringing calls and retrieving parked ones, as the star codes
// ask for them. Under ctrl_run_mutex.

#include "foundation/str.h"

namespace features {

// The caller's leg of a call that rings for the account named `target` in
// the account's domain, when the account's `pickups` list admits it: a call
// ringing the extension, a hunt-group call no member has answered, the
// queue's call that rings an agent, else the one offered next, else the one
// waiting longest, or an IVR node's call; 0 when none. `flag` logs a target
// whose calls cannot be picked up.
int directed_pickup(int account, int leg, str const& target, bool flag);
// The first call found for an account of the `pickups` list, or with an
// empty list the domain's first open hunt-group call, else its first
// ringing extension call, else a queue call as above; 0 when none.
int undirected_pickup(int account, int leg);
// The tapping leg joins the established call of the target leg: "barge"
// (all three hear each other), "teach" (heard by the target only) or
// anything else to listen (heard by nobody); false unless that call has
// exactly two legs.
bool tap_call(int target, int tapping, str const& mode);
} // namespace features

// Installs the two, with retrieving a parked call (features/orbit.h), for
// call control's star codes.
void install_pickup();
