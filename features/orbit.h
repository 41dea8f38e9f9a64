#pragma once
// Park orbits: a held call parked on an orbit account waits there with music
// until a star code retrieves it, and reminds its parker when it waits too
// long. An orbit holds one call: the call object whose `iu` names it. Under
// ctrl_run_mutex.

#include "foundation/str.h"

namespace features {

// The user's leg in state "holding" whose call was put on hold last; 0 when
// the user holds no call.
int locate_leg(int user);
// Parks the user's held call on the named orbit of the user's domain, or
// with an empty name on the first free orbit of the user's `orbits` list;
// the orbit account, 0 when nothing was parked.
int park_call(int user, int leg, str const& orbit_name);
// The call object parked on the named orbit (or waiting in the named IVR
// node); without a name the first parked call of the user's orbits, or of
// the domain when the list is empty; 0 when none.
int retrieve_call(int user, int leg, str const& orbit_name);
// The orbit's music on hold: its own source when that serves the orbit's
// domain, else the domain's.
str orbit_moh_file(int orbit);

} // namespace features

// Installs parking and the parked call's events for call control.
void install_orbits();
