#pragma once
// Call control's messages about dialogs on the control bus: the builders
// that post to the SIP-server half, and the input records of the questions
// it asks. Under ctrl_run_mutex.

#include "foundation/str.h"

struct get_dialog_policy_input {
    str call_id, from, to, transport, trunk;
    bool trunk_line = false; // on the registering trunk's own line
};

struct get_dialog_state_input {
    str call_id; // the new leg's name on the bus
    str sip_id;  // its SIP Call-ID
    str uri, from, to, trunk, replaces, codec, identity, id, transport;
    bool trunk_line = false; // as the policy was told
    bool privacy = false;
};

// SetDialogPolicy; the credentials only when found.
void soap_dialog_policy_output(bool found, bool trunk, str const& call_id, str const& trusted, str const& realm,
    str const& user, str const& password, str const& challenge_refresh);
// SetDialogCredentials.
void soap_dialog_provide_credentials(str const& call_id, str const& user, str const& password);
// The list the leg's media was last asked to play (leg 0: none), kept so
// that an end of playback that crossed a newer request is known as stale.
void note_leg_play(int leg, str const& play);
// SetDialogState, after the leg (0: none) has taken the state the code
// gives it. With secret_keys the leg is asked for a code: until the next
// state neither half logs its keys.
void soap_dialog_state_entry_output(int leg, str const& call_id, str const& play_file, bool loop, bool alert,
    bool cache, str const& conf_dest, bool analyse_dtmf, int code, str const& reason, str const& picture,
    bool moderator, bool secret_keys = false);
// The leg's keys are secret (the last state entry said so); forgotten when
// the leg ends.
bool leg_keys_secret(int leg);
void forget_leg_keys_secret(int leg);
// A refusal: the code and reason alone.
void soap_dialog_refuse(str const& call_id, int code, str const& reason);

struct start_call_fields {
    str call_id, uri, from, to, outbound_proxy, alert_info, identity;
    bool clip = false;
    str privacy_style, diversion, trunk, registration, other_side;
    bool secure = false;
    str username, password, picture;
    bool accept_redirect = false;
    str codec;
    bool codec_lock = false;
    bool analyse_dtmf = false;
};
// StartDialog.
void soap_start_call(start_call_fields const& f);
// SetCodecs.
void soap_set_codec_preference(str const& call_id, str const& codecs, bool lock);
// SetMohFile; an empty file stops the music.
void soap_set_mohfile(str const& call_id, str const& file, int destination, int delta);
// SetDialogCID.
void soap_set_callerid(str const& call_id, str const& from, str const& to, bool only);
// A blank-separated prompt list with "$a/", "$t/" and "$m/" expanded for
// the call of the leg named by the Call-ID.
str get_play_file(str const& call_id, str const& list);
// ConnectCalls: bridges the media of the two legs (slot or Call-ID each).
void soap_connect_calls(str const& call_a, str const& call_b);
// The media of the leg call_id no longer goes to the leg `to` (a phone held
// by a third party goes on sending; connecting the two again restores it).
void soap_stop_relay(str const& call_id, str const& to);
// SendReinvite: a new media negotiation on the leg. (The SIP-server end's
// handler holds the plain name with the same argument list.)
void soap_send_reinvite_to(str const& call_id);
// MoveIVR: the leg `to` takes over the media state of the leg `from`.
void soap_move_ivr_state(str const& from, str const& to);
// SetListener; an empty add or sub is left out.
void soap_set_listener(str const& call_id, str const& add, str const& sub);
// ChangeRTPDest: the audio of the leg `from` goes to the leg `to` as well.
void soap_add_rtp_destination(str const& from, str const& to);
// DeleteFile: the media side deletes a file below the working directory.
void soap_delete_recorded_file(str const& file);
// ClearDialogTimeout: every named timer of the leg.
void soap_dialog_timer_clear(str const& call_id);
// SendRefer: a REFER to a registered device.
void soap_send_refer(str const& call_id, str const& uri, str const& from, str const& to, str const& outbound_proxy,
    str const& registration);
// SetPlayfile: the leg's party hears the blank-separated list ("$a/", "$t/"
// and "$m/" expanded); an empty speed plays at normal speed.
void soap_set_playfile(str const& call_id, str const& files, bool cache, bool loop, str const& speed);
// SendAOC: the SIP-server half sends the body to the leg's party in an INFO
// request. The body travels escaped like every other field.
void soap_send_aoc(str const& call_id, str const& body);
// FaxDetection: the leg reports a fax tone ("F") or stops listening for it.
void soap_set_fax(str const& call_id, bool on);
// SetPlaybackSpeed of the file playing on the leg: 1 normal, 0 paused,
// above 1 faster, below 0 backwards.
void soap_set_playback_speed(str const& call_id, int speed);
// StartT38: the leg offers T.38 fax.
void soap_start_t38(str const& call_id);
