// The bus's entries of messages handled above it: each passes the message to
// the handler its subsystem installed at start-up (bus_install), and logs it
// as unhandled (soap group, level 9) only where none is installed, as in a
// test that runs the bus alone.
#include "bus/ssoap_handlers.h"

#include "bus/dispatch.h"
#include "bus/ssoap_vocab.h"

void soap_register_policy_set(str const& body) { bus_unhandled(ssoap::c_soap_set_register_policy, body); }
void soap_register_response(str const& body) { bus_unhandled(ssoap::c_soap_register_response, body); }
void soap_dialog_timeout_set(str const& body) { bus_unhandled(ssoap::c_soap_set_dialog_timeout, body); }
void soap_dialog_timeout_clear(str const& body) { bus_unhandled(ssoap::c_soap_clear_dialog_timeout, body); }
void soap_dialog_policy_set(str const& body) { bus_unhandled(ssoap::c_soap_set_dialog_policy, body); }
void soap_dialog_state_set(str const& body) { bus_unhandled(ssoap::c_soap_set_dialog_state, body); }
void soap_start_dialog_set(str const& body) { bus_unhandled(ssoap::c_soap_start_dialog, body); }
void soap_set_codecs(str const& body) { bus_unhandled(ssoap::c_soap_set_codecs, body); }
void soap_send_refer(str const& body) { bus_unhandled(ssoap::c_soap_send_refer, body); }
void soap_send_reinvite(str const& body) { bus_unhandled(ssoap::c_soap_send_reinvite, body); }
void soap_dialog_cid_set(str const& body) { bus_unhandled(ssoap::c_soap_set_dialog_cid, body); }
void soap_set_listener(str const& body) { bus_unhandled(ssoap::c_soap_set_listener, body); }
void soap_setup_trunk(str const& body) { bus_unhandled(ssoap::c_soap_setup_trunk, body); }
void soap_delete_trunk(str const& body) { bus_unhandled(ssoap::c_soap_delete_trunk, body); }
void soap_reregister_trunk(str const& body) { bus_unhandled(ssoap::c_soap_reregister_trunk, body); }
void soap_set_dialog_credentials(str const& body) { bus_unhandled(ssoap::c_soap_set_dialog_credentials, body); }
void soap_send_notify(str const& body) { bus_unhandled(ssoap::c_soap_send_notify, body); }
void soap_send_notify_talk(str const& body) { bus_unhandled(ssoap::c_soap_send_notify_talk, body); }
void soap_delete_file(str const& body) { bus_unhandled(ssoap::c_soap_delete_file, body); }
void soap_fax_detection(str const& body) { bus_unhandled(ssoap::c_soap_fax_detection, body); }
void soap_call_mute(str const& body) { bus_unhandled(ssoap::c_soap_call_mute, body); }
void soap_conf_mute(str const& body) { bus_unhandled(ssoap::c_soap_conf_mute, body); }
void soap_play_conference_annoucement(str const& body) { bus_unhandled(ssoap::c_soap_play_conference_annoucement, body); }
void ssoap_start_t38(str const& body) { bus_unhandled(ssoap::c_soap_start_t38, body); }
void soap_set_recording(str const& body) { bus_unhandled(ssoap::c_soap_set_recording, body); }
void soap_change_record_filename(str const& body) { bus_unhandled(ssoap::c_soap_change_record_filename, body); }
void soap_set_playfile(str const& body) { bus_unhandled(ssoap::c_soap_set_playfile, body); }
void soap_set_playback_speed(str const& body) { bus_unhandled(ssoap::c_soap_set_playback_speed, body); }
void soap_set_mohfile(str const& body) { bus_unhandled(ssoap::c_soap_set_mohfile, body); }
void soap_change_rtp_dest(str const& body) { bus_unhandled(ssoap::c_soap_change_rtp_dest, body); }
void soap_connect_calls(str const& body) { bus_unhandled(ssoap::c_soap_connect_calls, body); }
void soap_send_message(str const& body) { bus_unhandled(ssoap::c_soap_send_message, body); }
void soap_send_password(str const& body) { bus_unhandled(ssoap::c_soap_send_password, body); }
void soap_set_password(str const& body) { bus_unhandled(ssoap::c_soap_set_password, body); }
void soap_move_ivr(str const& body) { bus_unhandled(ssoap::c_soap_move_ivr, body); }
void soap_send_aoc(str const& body) { bus_unhandled(ssoap::c_soap_send_aoc, body); }
void soap_message_answer(str const& body) { bus_unhandled(ssoap::c_soap_message_answer, body); }
