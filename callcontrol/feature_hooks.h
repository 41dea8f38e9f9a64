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

// The star-code feature object (features/starcode.h): its start and the two
// events it takes. Unset, a star-code call ends as for an unknown code.
struct starcode_services {
    void (*start)(int cobj, str const& code) = nullptr;
    void (*on_dtmf)(int cobj, str const& keys) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
};
inline starcode_services starcode_hooks;

// Park orbits (features/orbit.h): parking a held call and the events of a
// parked one.
struct orbit_services {
    int (*park_call)(int account, int leg, str const& orbit) = nullptr;
    void (*on_dtmf)(int cobj, int leg, str const& keys) = nullptr;
    void (*on_timeout)(int cobj, int leg, str const& name, str const& argument) = nullptr;
};
inline orbit_services orbit_hooks;

// Service flags (features/srvflag.h): a call to a flag's account and the end
// of its one prompt. Unset, the call is refused as for a missing target.
struct srvflag_services {
    void (*start)(int cobj) = nullptr;
    void (*on_audio_end)(int cobj, int leg) = nullptr;
};
inline srvflag_services srvflag_hooks;
