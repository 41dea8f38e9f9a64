#pragma once
// The SIP-server end's set of bus texts. A text the call-control end needs too
// exists in both sets, at times under another name; each end uses only its own.
// Peers and stored transcripts rely on these bytes, misspellings included.

#include "foundation/str.h"

namespace ssoap {

// The envelope (see bus/envelope.h for the texts).
extern str const c_env_start, c_env_end, c_body_start, c_body_end;
extern str const c_body_empty; // <env:Body/>
extern str const c_envelope; // Envelope
extern str const c_body; // Body
// The DNS record types of DNSRequest and DNSResponse.
extern str const c_a, c_srv, c_naptr;

extern str const c_soap_register_expires_start, c_soap_register_expires_end; // RegisterExpires
extern str const c_soap_register_request_start, c_soap_register_request_end; // RegisterRequest
extern str const c_soap_dialog_response_start, c_soap_dialog_response_end; // DialogResponse
extern str const c_soap_dialog_hangup_start, c_soap_dialog_hangup_end; // DialogHangup
extern str const c_soap_dialog_refer_start, c_soap_dialog_refer_end; // DialogRefer
extern str const c_soap_dialog_rec_start, c_soap_dialog_rec_end; // DialogRec
extern str const c_soap_cmc_start, c_soap_cmc_end; // CMC
extern str const c_soap_dialog_hold_start, c_soap_dialog_hold_end; // DialogHold
extern str const c_soap_request_dialog_policy_start, c_soap_request_dialog_policy_end; // GetDialogPolicy
extern str const c_soap_request_dialog_state_start, c_soap_request_dialog_state_end; // GetDialogState
extern str const c_soap_request_register_policy_start, c_soap_request_register_policy_end; // GetRegisterPolicy
extern str const c_soap_request_dialog_dtmf_start, c_soap_request_dialog_dtmf_end; // DialogDTMF
extern str const c_soap_request_dialog_end_start, c_soap_request_dialog_end_end; // DialogEND
extern str const c_soap_request_dialog_eof_start, c_soap_request_dialog_eof_end; // DialogEOF
extern str const c_soap_trunk_status_start, c_soap_trunk_status_end; // TrunkStatus
extern str const c_soap_admin_email_start, c_soap_admin_email_end; // AdminEmail
extern str const c_soap_file_written_start, c_soap_file_written_end; // FileWritten
extern str const c_soap_blacklist_adr_start, c_soap_blacklist_adr_end; // BlackListAdr
extern str const c_soap_send_tapi_start, c_soap_send_tapi_end; // TAPI
extern str const c_soap_request_password_start, c_soap_request_password_end; // RequestPassword
extern str const c_soap_message_start, c_soap_message_end; // Message
extern str const c_soap_dialog_timout_report_start, c_soap_dialog_timout_report_end; // DialogTimoutReport
extern str const c_soap_dns_response_start, c_soap_dns_response_end; // DNSResponse
extern str const c_soap_set_dialog_timeout; // SetDialogTimeout
extern str const c_soap_clear_dialog_timeout; // ClearDialogTimeout
extern str const c_soap_set_dialog_policy; // SetDialogPolicy
extern str const c_soap_set_dialog_state; // SetDialogState
extern str const c_soap_start_dialog; // StartDialog
extern str const c_soap_set_codecs; // SetCodecs
extern str const c_soap_send_refer; // SendRefer
extern str const c_soap_send_reinvite; // SendReinvite
extern str const c_soap_set_dialog_cid; // SetDialogCID
extern str const c_soap_set_listener; // SetListener
extern str const c_soap_set_register_policy; // SetRegisterPolicy
extern str const c_soap_reset; // Reset
extern str const c_soap_register_response; // RegisterResponse
extern str const c_soap_setup_trunk; // SetupTrunk
extern str const c_soap_delete_trunk; // DeleteTrunk
extern str const c_soap_reregister_trunk; // ReregisterTrunk
extern str const c_soap_set_dialog_credentials; // SetDialogCredentials
extern str const c_soap_send_notify; // SendNotify
extern str const c_soap_send_notify_talk; // SendNotifyTalk
extern str const c_soap_delete_file; // DeleteFile
extern str const c_soap_fax_detection; // FaxDetection
extern str const c_soap_call_mute; // CallMute
extern str const c_soap_conf_mute; // ConfMute
extern str const c_soap_play_conference_annoucement; // PlayConferenceAnnoucement
extern str const c_soap_start_t38; // StartT38
extern str const c_soap_set_recording; // SetRecording
extern str const c_soap_change_record_filename; // ChangeRecordFilename
extern str const c_soap_set_playfile; // SetPlayfile
extern str const c_soap_set_playback_speed; // SetPlaybackSpeed
extern str const c_soap_set_mohfile; // SetMohFile
extern str const c_soap_change_rtp_dest; // ChangeRTPDest
extern str const c_soap_connect_calls; // ConnectCalls
extern str const c_soap_send_message; // SendMessage
extern str const c_soap_dns_request; // DNSRequest
extern str const c_soap_send_password; // SendPassword
extern str const c_soap_set_password; // SetPassword
extern str const c_soap_move_ivr; // MoveIVR
extern str const c_soap_send_aoc; // SendAOC
extern str const c_soap_message_answer; // MessageAnswer
extern str const c_call_id_start, c_call_id_end; // Call-ID
extern str const c_transport_start, c_transport_end; // Transport
extern str const c_trunk_start, c_trunk_end; // Trunk
extern str const c_trunk_line_start, c_trunk_line_end; // TrunkLine
extern str const c_replaces_start, c_replaces_end; // Replaces
extern str const c_index_start, c_index_end; // Index
extern str const c_user_start, c_user_end; // User
extern str const c_domain_start, c_domain_end; // Domain
extern str const c_from_start, c_from_end; // From
extern str const c_to_start, c_to_end; // To
extern str const c_file_start, c_file_end; // File
extern str const c_report_start, c_report_end; // Report
extern str const c_message_start, c_message_end; // Message
extern str const c_minor_start, c_minor_end; // Minor
extern str const c_expires_start, c_expires_end; // Expires
extern str const c_contact_start, c_contact_end; // Contact
extern str const c_instance_start, c_instance_end; // Instance
extern str const c_www_start, c_www_end; // WWW
extern str const c_user_agent_start, c_user_agent_end; // UserAgent
extern str const c_supported_start, c_supported_end; // Supported
extern str const c_proxy_require_start, c_proxy_require_end; // ProxyRequire
extern str const c_method_start, c_method_end; // Method
extern str const c_state_start, c_state_end; // State
extern str const c_reason_start, c_reason_end; // Reason
extern str const c_cmc_start, c_cmc_end; // Cmc
extern str const c_redirect_start, c_redirect_end; // Redirect
extern str const c_explanation_start, c_explanation_end; // Explanation
extern str const c_hassdp_start, c_hassdp_end; // HasSdp
extern str const c_cseq_start, c_cseq_end; // CSeq
extern str const c_uri_start, c_uri_end; // URI
extern str const c_codec_start, c_codec_end; // Codec
extern str const c_identity_start, c_identity_end; // Identity
extern str const c_privacy_start, c_privacy_end; // Privacy
extern str const c_arg_start, c_arg_end; // Arg
extern str const c_arg1_start, c_arg1_end; // Arg1
extern str const c_arg2_start, c_arg2_end; // Arg2
extern str const c_code_start, c_code_end; // Code
extern str const c_dtmf_start, c_dtmf_end; // DTMF
extern str const c_refer_to_start, c_refer_to_end; // ReferTo
extern str const c_referred_by_start, c_referred_by_end; // ReferredBy
extern str const c_event_start, c_event_end; // Event
extern str const c_parameters_start, c_parameters_end; // Parameters
extern str const c_id_start, c_id_end; // Id
extern str const c_subject_start, c_subject_end; // Subject
extern str const c_order_start, c_order_end; // Order
extern str const c_body2_start, c_body2_end; // Body
extern str const c_type_start, c_type_end; // Type
extern str const c_adr_start, c_adr_end; // Adr
extern str const c_result_start, c_result_end; // Result
extern str const c_header_call_id; // CallID
extern str const c_header_id; // ID
extern str const c_header_add; // Add
extern str const c_header_sub; // Sub
extern str const c_header_event; // Event
extern str const c_header_type; // Type
extern str const c_header_adr; // Adr
extern str const c_header_body; // Body
extern str const c_header_name; // Name
extern str const c_header_code; // Code
extern str const c_header_cseq; // CSeq
extern str const c_header_explanation; // Explanation
extern str const c_header_arg; // Arg
extern str const c_header_arg1; // Arg1
extern str const c_header_arg2; // Arg2
extern str const c_header_expires; // Expires
extern str const c_header_trusted; // Trusted
extern str const c_header_realm; // Realm
extern str const c_header_username; // Username
extern str const c_header_password; // Password
extern str const c_header_found; // Found
extern str const c_header_media_destination; // MediaDestination
extern str const c_header_diversion; // Diversion
extern str const c_header_picture; // Picture
extern str const c_header_cache; // Cache
extern str const c_header_codec; // Codec
extern str const c_header_codec_lock; // CodecLock
extern str const c_header_challenge_cancel; // ChallengeCancel
extern str const c_header_challenge_bye; // ChallengeBye
extern str const c_header_challenge_other; // ChallengeOther
extern str const c_header_challenge_refresh; // ChallengeRefresh
extern str const c_header_play_file; // PlayFile
extern str const c_header_speed; // Speed
extern str const c_header_moh_file; // MOHFile
extern str const c_header_moh_destination; // MOHDestination
extern str const c_header_moh_delta; // MOHDelta
extern str const c_header_moh_volume; // MOHVolume
extern str const c_header_play_loop; // PlayLoop
extern str const c_header_play_alert; // PlayAlert
extern str const c_header_record_file; // RecordFile
extern str const c_header_fax; // Fax
extern str const c_header_record_compress; // RecordCompress
extern str const c_header_conf_dest; // ConfDest
extern str const c_header_conference; // Conference
extern str const c_header_mute; // Mute
extern str const c_header_analyze_dtmf; // AnalyseDTMF
extern str const c_header_secret_keys; // SecretKeys
extern str const c_header_state_code; // StateCode
extern str const c_header_state_reason; // StateReason
extern str const c_header_conf_moderator; // Moderator
extern str const c_header_duration; // Duration
extern str const c_header_append; // Append
extern str const c_header_uri; // URI
extern str const c_header_from; // From
extern str const c_header_to; // To
extern str const c_header_outbound; // OutboundProxy
extern str const c_header_domains; // Domains
extern str const c_header_rfcrtp; // RfcRtp
extern str const c_header_analog_trunk; // AnalogTrunk
extern str const c_header_dtmf; // DTMF
extern str const c_header_use_uuid; // UseUUID
extern str const c_header_accept_redirect; // AcceptRedirect
extern str const c_header_ring180; // Ring180
extern str const c_header_direction; // Direction
extern str const c_header_disabled; // Disabled
extern str const c_header_proxyrequire; // ProxyRequire
extern str const c_header_uuid; // UUID
extern str const c_header_did; // DID
extern str const c_header_area_code; // AreaCode
extern str const c_header_country_code; // CountryCode
extern str const c_header_address; // Address
extern str const c_header_trust_line; // TrustLine
extern str const c_header_display_name; // TrunkName
extern str const c_header_reg_display; // DisplayName
extern str const c_header_reg_account; // Account
extern str const c_header_icid_value; // IcidValue
extern str const c_header_aoc; // AOC
extern str const c_header_reg_registrar; // Registrar
extern str const c_header_index; // Index
extern str const c_header_reg_user; // Username
extern str const c_header_reg_pass; // Password
extern str const c_header_reg_stun; // Stun
extern str const c_header_reg_keep; // Keepalive
extern str const c_header_request_timeout; // RequestTimeout
extern str const c_header_alert_info; // AlertInfo
extern str const c_header_trunk; // Trunk
extern str const c_header_registration; // Registration
extern str const c_header_secure; // Secure
extern str const c_header_other_side; // OtherSide
extern str const c_header_identity; // Identity
extern str const c_header_clip; // CLIP
extern str const c_header_privacy_style; // PrivacyStyle
extern str const c_header_other_header; // OtherHeader
extern str const c_header_method; // Method
extern str const c_header_only; // Only

} // namespace ssoap
