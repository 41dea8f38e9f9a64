#pragma once
// Picking up ringing calls and retrieving parked ones, as the star codes
// ask for them. Under ctrl_run_mutex.

#include "foundation/str.h"

namespace features {

// The caller's leg of a call that rings for the account named `target` in
// the account's domain, when the account's `pickups` list admits it; 0 when
// none.
int directed_pickup(int account, int leg, str const& target, bool flag);
// The first call that rings for an account of the `pickups` list, or with
// an empty list any ringing extension, hunt-group or queue call of the
// domain; 0 when none.
int undirected_pickup(int account, int leg);
} // namespace features

// Installs the two, with retrieving a parked call (features/orbit.h), for
// call control's star codes.
void install_pickup();
