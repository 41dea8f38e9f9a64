#pragma once
// The consoles' long polls: waiters for state changes, for the call-list
// token and for instant messages. A waiter gives ctrl_run_mutex up while it
// waits and takes it back before it returns.

#include "foundation/str.h"

// The wait of the AJAX long polls in ms: web_long_poll_timeout, 120000 when
// not a positive number.
int long_poll_timeout_ms();

// Records a change for every waiting console of the domain that watches
// the account (kind "extensions", "calls" or "orbit") and wakes it. Under
// ctrl_run_mutex.
// (In its own namespace: the accounts' entry of that name hands over here.)
namespace console {
void post_state_change(int account, int domain, str const& content, str const& kind);
// A live session waits for changes of the account.
bool watches(int account, int domain);
}
// Empties the session's collected changes. Under ctrl_run_mutex.
void clear_notification_content(str const& session_id);
// Waits for a change of the console's domain; the partial update.
str wait_for_state_change(int timeout_ms, int domain, int account, str const& session_id);
void signal_call_state_change();
// Waits while token is the current call-list token; the current one.
str wait_for_call_state_change(int timeout_ms, str const& token);
void signal_im_agent(int account, str const& text);
// The message that came for the account while waiting, else empty.
str wait_for_im(int timeout_ms, int account);
