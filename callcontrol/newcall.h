#pragma once
// Classifying a new call: who calls (an account, a trunk, the loopback
// trunk), From, To and the request URI in the exchange's own forms, the
// called account, the call's domain and admission, the call object and its
// inbound leg, and then Replaces or the dialler. Under ctrl_run_mutex.

#include "callcontrol/soap_dialog.h"

void get_dialog_state(get_dialog_state_input const& input);

// A Replaces header value: the Call-ID before the first ";" and the two tags.
struct replaces_value {
    str call_id, to_tag, from_tag;
};
replaces_value parse_replaces(str const& value);
// Both tags of a Replaces value against the leg's dialog: the to-tag is the
// exchange's own tag, the from-tag the peer's.
bool replaces_tags_match(int leg, str const& to_tag, str const& from_tag);
// The account is a party of the call object, or may pick up one of its
// extensions.
bool may_replace(int caller, int cobj);
