#pragma once
// SIP event notifications of the call-control side: one delivery to one
// registrations row (a NOTIFY in its dialog, or an HTTP POST), the choice of
// an account's recipients, message waiting and feature events. Nothing
// waits for an answer. Under ctrl_run_mutex.

#include "foundation/str.h"

namespace cti {

void send_notify_out(int registration, str const& event, str const& content_type, str const& body);
// registration 0: every current recipient of the account's event.
void send_notify(int user, int registration, str const& event, str const& content_type, str const& body);
// The message-summary body of the account's mailbox.
str get_mwi_body(int user);
// registration 0 also reaches the extension whose hot seat is the account.
void notify_mwi(int user, int registration);
// The as-feature-event body telling the states the flags choose
// (do-not-disturb and the three forwards), with its content type: one
// document alone, two or more as a multipart body. Empty for no flag and for
// an account that is no extension.
str feature_event_body(int user, bool dnd, bool cfa, bool cfb, bool cfn, str& content_type);
void notify_feature_event(int user, bool dnd, bool cfa, bool cfb, bool cfn, int registration);

} // namespace cti

// Fills the accounts' event hooks; at start-up.
void install_cti();
