#pragma once
// Ringing an account: one outgoing leg and one StartDialog per
// registration. Under ctrl_run_mutex.

#include <set>

#include "foundation/str.h"

// Opens a leg per registration (ascending id) in the call object; `leg` is
// the other side, whose bus name goes as OtherSide. From and To reach the
// phones in the local form of the call's domain. The rung account's
// watchers are told once, after all. Returns the new legs.
std::set<int> initiate_call_to_all_registered_extensions(std::set<int> const& registrations, int cobj, int leg,
    str const& from, str const& to, int identity_account, int account, bool secure, str const& alert_info,
    str const& picture, bool analyse_dtmf);
