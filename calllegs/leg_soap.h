#pragma once
// The messages the call legs post to the call-control half. A leg is named
// by its slot number in the Call-ID field.

#include "foundation/str.h"

// `trunk_line`: the request came on the trunk's own registered line (its
// registration's flow, or the line value its provider echoes).
void soap_dialog_request_dialog_policy(
    int slot, str const& transport, str const& from, str const& to, str const& trunk, bool trunk_line);
void soap_dialog_request_dialog_state(int slot, str const& sip_id, str const& from, str const& to, str const& uri,
    str const& transport, int codec, str const& trunk, bool trunk_line, str const& replaces, str const& identity,
    str const& id, bool privacy);
void soap_dialog_hangup_request(int slot, str const& reason, str const& report);
void soap_dialog_end(int slot);
void soap_dialog_response_request(int slot, int code, str const& explanation, unsigned int cseq, str const& method,
    str const& state, str const& redirect, bool has_sdp);
// A leg that call control asked for under its own Call-ID now has a slot.
void soap_update_call_id(str const& old_id, str const& new_id);
// A leg that call control asked for under its own Call-ID got no slot: it
// is named on the bus by that Call-ID and fails with 503.
void soap_dialog_no_leg(str const& call_id);
void soap_dialog_hold_request(int slot, str const& state);
void soap_dialog_rec_request(int slot, str const& state);
void soap_dialog_refer_request(int slot, str const& refer_to, str const& referred_by, str const& user_agent);
void soap_send_cmc(int slot, str const& cmc);
// A secret key (typed while a code is asked for) is logged as "*".
void soap_dialog_dtmf(int slot, char key, bool secret);
// The leg's play list (as SetPlayfile set it) came to its end.
void soap_dialog_eof(int slot, str const& file);
// FileWritten: a recording is finished; Status "ok" when every piece of it
// reached the disk, "failed" when the file is missing or short.
void soap_file_written(str const& file, bool ok);
void soap_admin_email(str const& type, str const& subject, str const& body, str const& attachment);
