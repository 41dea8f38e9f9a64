#pragma once
// The small questions asked before a call rings, is diverted or refused:
// white and black lists, anonymous callers, mailbox and no-answer times,
// administrator rights; and the ringing steps built on them (an outside leg
// for a target, the intercom). Do-not-disturb and permission lists are in
// accounts/permission.h. Under ctrl_run_mutex.

#include "foundation/str.h"

// The list type ("white", "black", other) of a number for an account: its
// own address book first, then its domain's shared entries; with account 0
// only the given domain's. Empty when the number has no entry. The number is
// compared as given (global form).
str get_white_black_type(int account, str const& number, int domain);
// The caller text holds "anonymous" or "Anonymous".
bool is_number_anonymous(str const& text);
// The extension has a mailbox unless its "mb_enable" is "false".
bool has_mailbox(int account);
// Seconds before the mailbox takes an unanswered call: the extension's, the
// domain's, else 20; 100000 (no reminder) without a mailbox.
int get_mailbox_timeout(int account);
// Seconds before forwarding on no answer: the extension's, the domain's,
// else 20.
int get_cfn_timeout(int account);
// The same two from the extension's row of its type table and its domain,
// for a caller that already holds them.
int mailbox_timeout_of(int extension_row, int domain);
int cfn_timeout_of(int extension_row, int domain);
// The leg's account is an administrator extension.
bool extension_has_root_permission(int leg);
// The domain names its accounts canonically unless "canon" is "false".
bool domain_is_canonical(int domain);

// Places an outside leg of the call object from `leg` to the number through
// the target's dial plan, with the target's "cell_conn" as its connect
// symbol; the new leg counts as a call of the target. False when nothing
// was placed (nothing else changes then).
bool add_external_number(int cobj, int leg, int target, str const& number);

// Where a ringing step of the attendant ended.
enum class ring_result {
    not_existing, // no such account: state "not_existing"
    busy,         // no further call possible: the busy outcome
    unavailable,  // do-not-disturb or nothing to ring: the unavailable outcome
    ringing,      // legs are out: state "noise"
};
// The first steps of ringing a destination for the attendant: the other
// legs are hung up, pending timers cleared and the call object made idle.
// The account the destination names in the call's domain, 0 when none.
int ringing_target(int cobj, int leg, str const& destination);
// The target can take one more call; otherwise that is logged.
bool target_takes_a_call(int target, str const& destination);
// The intercom to the extension named by `destination` in the call's
// domain: the other legs are hung up, pending timers cleared, the call object
// made idle, the "to" column set to the target and every registration of
// its hot-seat account rung (auto-answer alert for a single phone).
ring_result intercom(int cobj, int leg, str const& destination);
