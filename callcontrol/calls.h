#pragma once
// Call objects (rows of `cobjs`) and their legs (rows of `legs`): creating a
// leg, finding the sides of a call, the two state vocabularies with their
// watchers, a call's language and ringback file, and the Call-IDs the
// exchange makes. Everything here runs with ctrl_run_mutex held and takes no
// lock of its own; "none" is the id 0 or the empty text.

#include "foundation/gstrings.h"
#include "foundation/str.h"

// The states of call objects and legs (c_idle, c_ringback, c_alerting,
// c_connected, c_terminated, c_onhold, c_holding) and c_file_ringback are
// the shared texts of foundation/gstrings.h.
// Texts of the call-control unit.
extern str const c_call_id_trailer; // "@pbx"
extern str const c_timeout_charge;  // "tocrg"
// The end of the periods the credit covered when the call was answered.
extern str const c_timeout_charge_end; // "tocrgend"
extern str const cmc_placeholder;   // "%cmc%"
extern str const c_tape;            // "tape"

bool is_leg(int id);
bool is_cobj(int id);
// Adds a leg row of the call object; its state starts empty and nothing is
// sent on the bus.
int leg_create(bool inbound, str const& id, str const& cid, str const& from, str const& to, int cobj, bool secure);
int call_primary_side(int cobj);
// The first leg of the call object (ascending id) that is not `leg`; leg 0
// stands for the primary leg.
int call_other_side(int cobj, int leg);
// A call claimed by both: the trunk's when it has associated addresses and
// serves the account's domain, otherwise the account's.
void trunk_or_user(int& trunk, int& user, bool on_line);
bool dialog_established(str const& state);
// A changed state is written and its watchers told; a terminated leg stays
// terminated.
void set_leg_state(int leg, str const& state);
void notify_leg_state(int leg);
// Also opens the call's timing (`ss`) when it is empty, changed or not.
void set_cobj_state(int cobj, str const& state);
void notify_call_object_state(int cobj);
str call_lang(int cobj);
str get_ringback_file(int account);
// Eight lower-case hexadecimal digits and "@pbx".
str get_new_call_id();
// Decimal text of an id.
str cobj_decimal(int id);
