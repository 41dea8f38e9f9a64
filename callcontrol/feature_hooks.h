#pragma once
// What the star codes ask of the attendant features, which sit above call
// control: the daemon's start-up installs their functions. Unset, nothing is
// found and the code goes on as for no match.

#include "foundation/str.h"

struct pickup_services {
    // features/pickup.h directed_pickup, undirected_pickup, retrieve_call.
    int (*directed_pickup)(int account, int leg, str const& target, bool flag) = nullptr;
    int (*undirected_pickup)(int account, int leg) = nullptr;
    int (*retrieve_call)(int account, int leg, str const& orbit) = nullptr;
};
inline pickup_services pickup_hooks;
