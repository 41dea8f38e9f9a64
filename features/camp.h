#pragma once
// Camp-on: a caller who found an extension busy or unavailable asks to be
// called back (a row of autocallback); once both are free the exchange
// calls the waiting caller and, at "1", the extension. Under
// ctrl_run_mutex.

// Whether the caller of this call may camp on the account: never where the
// domain (else the setting) turned camp-on off or the caller is on a black
// list; a caller from outside only from a white list or a known cell phone.
bool allow_camp(int call_object, int leg, int domain, int account);
// The account may have become free: starts the first request that now can.
void check_callbacks(int account);
// Starts the call-back of one request row.
void initiate_camp(int request);

// Installs check_callbacks where call control sees an account go free.
void install_camp();
