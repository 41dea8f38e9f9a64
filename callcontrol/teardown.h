#pragma once
// The end of legs and call objects: a leg whose dialog is over, a whole call
// hung up by a feature, a call object without legs, and the collection of
// legs that outlived any call. Under ctrl_run_mutex.

#include <atomic>
#include <cstdint>

#include "foundation/str.h"

// Call objects that ended while "alerting" or "idle", and all the others.
extern std::atomic<std::uint32_t> snmp_call_attempts;
extern std::atomic<std::uint32_t> snmp_calls;

// Ends one leg whose dialog is over; the quality report goes to its `stat`.
void leg_disconnected(int cobj, int leg, str const& quality_report);
// Every leg gets the code and reason; a call object without legs ends now.
void cobj_hangup(int cobj, int code, str const& reason);
void cobj_last_reference_deleted(int cobj);
// The calls of the legs that listen to, teach on or barge into the leg end
// with it, whichever side of the call ended it.
void end_listeners(int leg);
// Ends every call before a stop or a soft restart: each leg is hung up (a
// connected peer gets its BYE once the SIP-server half reads the bus) and
// its record written, and the rows go. The number of legs ended.
int end_all_calls();
// Ends every leg older than the expiry age; runs whenever a call object ends.
void dialog_garbage_collection();
// The age in seconds at which a leg counts as expired.
int leg_expiry_age();
// The 28 lines of an expired leg's dump.
str leg_dump(int leg);
