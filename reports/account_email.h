#pragma once
// The notices of an account's events: HTML mails filled from the file
// store's templates, each behind the gate of its extension or domain
// columns (no address, or the notice turned "false": nothing at all). They
// run under ctrl_run_mutex. The accounts and features reach them through
// report_hooks.

#include "foundation/str.h"

// The extension's status: forwardings, do-not-disturb, mailbox, its live
// registrations.
void send_extension_status(int extension);
// A call to the extension ended unanswered; the template's click-to-dial
// pictures ride along inline.
void send_missed_call(int extension, int call);
// A call from a black-listed number was dropped: to the extension, or to the
// domain's call-record list.
void send_black_call(int extension, int call, str const& number);
void send_dom_black_call(int call, str const& number, int domain);
// The new user's welcome: the account's names, its web password and where
// to log in.
void send_welcome_message(int extension);
// The caller met a full mailbox (count messages).
void send_mb_full(int extension, int call, int count);
// The record of the extension's last call by mail: 0 when it has none.
int send_last_call_cdr(int extension);
