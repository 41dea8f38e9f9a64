#pragma once
// The handlers of the SIP-server half's dispatch table: each takes the raw
// inner text of one received element and answers nothing to the dispatcher.
// (soap_reset is in bus/ssoap.h.)

#include "foundation/str.h"

void soap_register_policy_set(str const& body);
void soap_register_response(str const& body);
void soap_dialog_timeout_set(str const& body);
void soap_dialog_timeout_clear(str const& body);
void soap_dialog_policy_set(str const& body);
void soap_dialog_state_set(str const& body);
void soap_start_dialog_set(str const& body);
void soap_set_codecs(str const& body);
void soap_send_refer(str const& body);
void soap_send_reinvite(str const& body);
void soap_dialog_cid_set(str const& body);
void soap_set_listener(str const& body);
void soap_setup_trunk(str const& body);
void soap_delete_trunk(str const& body);
void soap_reregister_trunk(str const& body);
void soap_set_dialog_credentials(str const& body);
void soap_send_notify(str const& body);
void soap_send_notify_talk(str const& body);
void soap_delete_file(str const& body);
void soap_fax_detection(str const& body);
void soap_call_mute(str const& body);
void soap_conf_mute(str const& body);
void soap_play_conference_annoucement(str const& body);
void ssoap_start_t38(str const& body);
void soap_set_recording(str const& body);
void soap_change_record_filename(str const& body);
void soap_set_playfile(str const& body);
void soap_set_playback_speed(str const& body);
void soap_set_mohfile(str const& body);
void soap_change_rtp_dest(str const& body);
void soap_connect_calls(str const& body);
void soap_send_message(str const& body);
void soap_dns_request(str const& body);
void soap_send_password(str const& body);
void soap_set_password(str const& body);
void soap_move_ivr(str const& body);
void soap_send_aoc(str const& body);
void soap_message_answer(str const& body);
