#pragma once
// What call control uses of its neighbours above it, reached through hooks
// installed at start-up: teardown and responses of legs, connecting and
// replacing calls, the call list, star codes handled by feature objects, the
// CO lines, phone state and CTI, and the feature objects. Each least version
// says what it does; those that would have to answer a caller refuse the
// call with the code for a missing target. Under ctrl_run_mutex.

#include "callcontrol/cdr.h"
#include "callcontrol/charging.h"
#include "callcontrol/recording.h"
#include "callcontrol/teardown.h"
#include "foundation/str.h"

// ---- teardown and the legs' answers ----
// cobj_hangup is in callcontrol/teardown.h.
// Sends the code and reason to the leg and marks it "terminated".
void leg_hangup(int cobj, int leg, int code, str const& reason);
// Hangs up every leg of the call object but `keep`.
void dialog_hangup_all_others(int cobj, int keep);

// Answers both legs (when asked) and bridges their media; the music on
// both stops.
void calls_connect(str const& a, str const& b, bool answer, bool analyse_a);
// Connects the answering leg b with the caller's leg a and ends every other
// leg of the call object with 1487 "Request Terminated".
void connect_two_calls(int cobj, int leg_a, str const& a, int leg_b, str const& b, bool analyse_a);

// ---- call records, charging and recording ----
// begin_cdr_segment and send_leg_cdr are in callcontrol/cdr.h.
// Recording and client matter codes: callcontrol/recording.h.

// ---- phone state and CTI ----
void notify_csta_application(int leg, str const& from, str const& state, str const& reason);
// The CSTA events of a leg, installed by the CTI side (null: none are sent).
extern void (*csta_leg_event)(int leg, str const& from, str const& state, str const& reason);
// The consoles' fragment of the account's leg; the builder is installed by
// the web administration (null: empty).
str build_call_data(int account, int cobj, int leg, bool inbound);
extern str (*console_call_data)(int account, int cobj, int leg, bool inbound);
// A leg changed its state or ended: the pages that list the calls look
// again. Installed by the web administration; null: nobody lists.
extern void (*call_list_changed)();
void tapi_state_changed(int leg, str const& tapi);
// The text call-control events of a leg, installed by the CTI side (null:
// none are sent).
extern void (*tapi_leg_event)(int leg, str const& tapi);
// Which feature serves the call object, and for which account.
void set_ivr_user(int cobj, int account, str const& type);
// Releases the CO line the account had seized.
void button_release_shared(int line);

// ---- CO lines ----
// search_free_trunkline is in callcontrol/dialog.h.
void associate_coline(int line, int leg);

// ---- the call list and joining calls ----
// The leg of the domain whose SIP Call-ID is the given one; 0 when none.
int search_callid(int domain, str const& call_id, str const& from_tag, str const& to_tag);
int directed_pickup(int account, int leg, str const& target, bool flag);
void replace_call(int leg, int new_leg, bool flag);
void starcode_connect(int target_cobj, int leg, int target_leg);
// A 200 from the leg, as the response handling takes it.
void dialog_response_ok(str const& call_id);
int undirected_pickup(int account, int leg);
// The call object parked in the orbit (or the account's orbits); 0: none.
int retrieve_call(int account, int leg, str const& orbit);
// Parks the call the account holds on the named orbit; the orbit account, 0
// when not parked. The least version parks nothing.
int park_call(int account, int leg, str const& orbit);
// The star-code feature object started on the call object with the code.
void starcode_start(int cobj, str const& code);

// ---- features ----
// check_permission and is_on_dnd: accounts/permission.h.
// The extension whose mailbox the number names; 0 when none.
int is_direct_mailbox(int domain, str const& number);
// The Diversion value of a call diverted on the account's behalf; without
// the mailbox installed, the reason alone.
void mailbox_set_diversion(int cobj, int account, str const& reason);
// The account recorded in the call object (set_ivr_user) takes the call in
// its mailbox; owner: the caller is the mailbox's owner whatever leg it
// comes from (a PIN is still asked of anyone but the owner's own phone).
void mailbox_start(int cobj, bool owner);
// The feature objects a call object is handed to. The attendant rings an
// extension's registrations, unless it is on do-not-disturb for the caller
// (then its mailbox, or 480 without one); every other one refuses the call
// as a missing target until it is built.
void attendant_start(int cobj, int target, bool attendant_account);
// The same for an extension, on a call whose other legs and timers were
// ended just before. to_name, when not empty, is the call's To as it was
// named for the target (see named_to).
void attendant_start_cleared(int cobj, int target, str const& to_name);
void attendant_intercom(int cobj, str const& number);
// The call object becomes an attendant call of the leg with every feature
// variable empty (a star code's take-over); the leg's music stops.
void attendant_cast(int cobj, int leg);
void attendant_call_cell(int cobj, str const& number);
void feature_start(int cobj, str const& type, str const& argument);
