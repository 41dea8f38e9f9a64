#pragma once
// Whether a new dialog is authenticated and whether another call may start:
// the dialog policy, the system and domain call limits, the extension's
// call-waiting and line limits, the redirection loop count, joining legs of
// one domain only, and the caller-identity templates. Under ctrl_run_mutex.

#include "callcontrol/soap_dialog.h"
#include "foundation/str.h"

// Answers one GetDialogPolicy with exactly one SetDialogPolicy.
void get_dialog_policy(get_dialog_policy_input const& input);
void get_dialog_policy_extension(int account, get_dialog_policy_input const& input);
// SetDialogCredentials for a call from the trunk; nothing for no trunk.
void provide_credentials(str const& call_id, str const& trunk);
// `count` more call objects may be created in the domain.
bool check_additional_call(int domain, int count);
bool extension_call_have_more_calls(int account, bool call_waiting, bool free_only);
// The same with the extension's row of its type table at hand.
bool extension_row_have_more_calls(int account, int extension_row, bool call_waiting, bool free_only);
// The call objects of both legs belong to one domain.
bool connect_permission(int leg1, int leg2);
// Counts a redirection; true when the count was already above the maximum.
bool check_loop_count(int cobj);
// "$a" ANI name, "$u" user name, "$1".."$3" parameters, "$f" the From's
// user alone, "$$" a dollar; empty as soon as one cannot be filled.
str replace_ani(str const& pattern, int account, str const& from);
