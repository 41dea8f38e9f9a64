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

// The attendant (features/attendant.h): the start of a call routed to an
// extension or an auto attendant, and the events of such a call, each on an
// object built afresh from the call object. Unset, an extension is rung on
// its registrations and nothing more.
struct attendant_services {
    void (*start)(int cobj, int extension, bool attendant_call) = nullptr;
    void (*intercom)(int cobj, str const& number) = nullptr;
    void (*call_cell)(int cobj, str const& number) = nullptr;
    int (*is_direct_mailbox)(int domain, str const& number) = nullptr;
    void (*on_ringback)(int cobj, str const& call_id) = nullptr;
    bool (*on_connect)(int cobj, str const& call_id) = nullptr;
    void (*on_error)(int cobj, int code, str const& call_id, str const& redirect) = nullptr;
    void (*on_hangup)(int cobj, bool primary) = nullptr;
    bool (*on_hold)(int cobj, bool primary) = nullptr;
    void (*on_dtmf)(int cobj, str const& keys) = nullptr;
    void (*on_dtmf_ext)(int cobj, str const& call_id, str const& keys) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    void (*on_audio_end_ext)(int cobj, str const& call_id) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
    // start(cobj, extension, false) for a call whose other legs and timers
    // dial_a_number has just ended: nothing is left to clear again. to_name
    // as attendant_start_cleared has it.
    void (*start_cleared)(int cobj, int extension, str const& to_name) = nullptr;
};
inline attendant_services attendant_hooks;

// Service flags (features/srvflag.h): a call to a flag's account and the end
// of its one prompt. Unset, the call is refused as for a missing target.
struct srvflag_services {
    void (*start)(int cobj) = nullptr;
    void (*on_audio_end)(int cobj, int leg) = nullptr;
};
inline srvflag_services srvflag_hooks;

// Hunt groups (features/hunt.h): a call to a group and the events of such a
// call, each on an object built afresh from the call object. Unset, a call
// to a group is refused as for a missing target.
struct hunt_services {
    void (*start)(int cobj) = nullptr;
    void (*on_ringback)(int cobj, str const& call_id) = nullptr;
    bool (*on_connect)(int cobj, str const& call_id) = nullptr;
    void (*on_error)(int cobj, int code, str const& call_id) = nullptr;
    void (*on_hangup)(int cobj, bool primary) = nullptr;
    bool (*on_hold)(int cobj, bool primary) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
    str (*get_moh_file)(int cobj) = nullptr;
};
inline hunt_services hunt_hooks;
// Conference rooms (queues/conf.h): a call routed to a room and the events
// of a member's call. Unset, such a call is refused as for a missing target.
struct conference_services {
    void (*start)(int cobj) = nullptr;
    void (*on_hangup)(int cobj, int leg) = nullptr;
    void (*on_dtmf)(int cobj, str const& keys) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    // The call object (already the room's) joins the account's personal
    // conference.
    void (*user_conference)(int cobj, int account) = nullptr;
};
inline conference_services conference_hooks;

// Paging groups (features/hoot.h): live and recorded pages, and the next
// recorded page of a group once its last call object is gone.
struct hoot_services {
    void (*start)(int cobj) = nullptr;
    void (*on_ringback)(int cobj, str const& call_id) = nullptr;
    void (*on_connect)(int cobj, str const& call_id) = nullptr;
    void (*on_error)(int cobj, int code, str const& call_id) = nullptr;
    void (*on_hangup)(int cobj, bool primary) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    void (*on_audio_end_ext)(int cobj, int leg) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
    void (*next_playback)(int group) = nullptr;
};
inline hoot_services hoot_hooks;
// The mailbox (voicemail/mailbox.h): a call handed to an account's mailbox,
// the Diversion value of a call diverted on an account's behalf, and the
// events of a mailbox call, each on an object built afresh from the call
// object's primary leg. Unset, a call to a mailbox is refused as for a
// missing target.
struct mailbox_services {
    void (*start)(int cobj, bool owner) = nullptr;
    void (*start_rec_greeting)(int cobj) = nullptr;
    void (*set_diversion)(int cobj, int account, str const& reason) = nullptr;
    void (*on_dtmf)(int cobj, str const& key) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
    void (*on_hangup)(int cobj) = nullptr;
};
inline mailbox_services mailbox_hooks;

// IVR nodes (voicemail/ivrnode.h): a call routed to a node and the events
// of such a call, each on an object built afresh from the call object.
// Unset, a call to a node is refused as for a missing target.
struct ivrnode_services {
    void (*start)(int cobj) = nullptr;
    void (*on_dtmf)(int cobj, int leg, str const& key) = nullptr;
    void (*on_audio_end)(int cobj, int leg) = nullptr;
    void (*on_timeout)(int cobj, int leg, str const& name, str const& argument) = nullptr;
};
inline ivrnode_services ivrnode_hooks;

// The calls the exchange places itself (features/caller.h): the events of a
// call object of type "caller" whose purpose the installed object serves.
// Each returns false for a purpose it does not serve; such a call (and any
// while unset) ends where it would wait for its feature.
struct caller_services {
    bool (*on_connect)(int cobj, int leg, str const& call_id) = nullptr;
    bool (*on_error)(int cobj, int code, str const& call_id, str const& redirect) = nullptr;
    bool (*on_dtmf)(int cobj, int leg, str const& key) = nullptr;
    bool (*on_audio_end)(int cobj) = nullptr;
    bool (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
};
inline caller_services caller_hooks;

// ACD queues (queues/acd.h): a call routed to a queue and every event of it,
// each on an object built afresh from the call object. Unset, the call is
// refused as for a missing target.
struct acd_services {
    void (*start)(int cobj) = nullptr;
    void (*on_ringback)(int cobj, str const& call_id) = nullptr;
    bool (*on_connect)(int cobj, str const& call_id) = nullptr;
    void (*on_error)(int cobj, int code, str const& call_id) = nullptr;
    void (*on_hangup)(int cobj, bool primary) = nullptr;
    bool (*on_hold)(int cobj, bool primary) = nullptr;
    void (*on_dtmf)(int cobj, str const& keys) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument) = nullptr;
    str (*get_moh_file)(int cobj) = nullptr;
    void (*before_leaving_queue)(int cobj) = nullptr;
    // The queue's calls as a directory page for desk phones; empty when it
    // has none.
    str (*directory_xml)(int domain, int queue) = nullptr;
};
inline acd_services acd_hooks;

// Camp-on (features/camp.h): an extension's last call leg has ended, so a
// call-back waiting for it (or by it) may start. Unset, nothing starts.
struct camp_services {
    void (*check_callbacks)(int account) = nullptr;
};
inline camp_services camp_hooks;

// Outside calls (queues/extcall.h): a call that an account places towards a
// number through the dial plan, a call to a calling card, the outside access
// of the attendant's menu, and every event of such a call, each on an object
// built afresh from the call object. Unset, such a call is refused as for a
// missing target.
struct extcall_services {
    void (*start)(int cobj, str const& number) = nullptr;
    void (*start_with_destination)(int cobj) = nullptr;
    void (*start_with_pin)(int cobj) = nullptr;
    void (*on_ringback)(int cobj, str const& call_id, bool has_audio) = nullptr;
    bool (*on_connect)(int cobj, str const& call_id) = nullptr;
    void (*on_error)(int cobj, int code, str const& reason, str const& call_id) = nullptr;
    void (*on_hangup)(int cobj, bool primary) = nullptr;
    bool (*on_hold)(int cobj, bool primary) = nullptr;
    void (*on_dtmf)(int cobj, str const& key) = nullptr;
    void (*on_audio_end)(int cobj) = nullptr;
    void (*on_timeout)(int cobj, str const& name, str const& argument, int leg) = nullptr;
};
inline extcall_services extcall_hooks;
