#pragma once
// The call-control end's set of bus texts: tags its builders write, names its
// dispatcher and handlers compare, shared with the SOAP management interface,
// the CSTA request handling and the posts to application servers. Peers and
// stored transcripts rely on these bytes, misspellings included.

#include "foundation/str.h"

namespace soap {

// The envelope (see bus/envelope.h for the texts).
extern str const c_env_start, c_env_end, c_body_start, c_body_end;
extern str const c_envelope; // Envelope
extern str const c_header; // Header
extern str const c_body; // Body
// "<OtherHeader name=": left open, the builder appends the quoted header name and ">".
extern str const c_other_start, c_other_end;

extern str const c_registration_request; // RegisterRequest
extern str const c_registration_request_update; // RRU
extern str const c_get_register_policy; // GetRegisterPolicy
extern str const c_register_expires; // RegisterExpires
extern str const c_get_dialog_policy; // GetDialogPolicy
extern str const c_get_dialog_state; // GetDialogState
extern str const c_dialog_response; // DialogResponse
extern str const c_dialog_hangup; // DialogHangup
extern str const c_dialog_eof; // DialogEOF
extern str const c_dialog_dtmf; // DialogDTMF
extern str const c_dialog_end; // DialogEND
extern str const c_dialog_timeout; // DialogTimoutReport
extern str const c_dialog_hold; // DialogHold
extern str const c_dialog_rec; // DialogRec
extern str const c_dialog_cmc; // CMC
extern str const c_dialog_refer; // DialogRefer
extern str const c_file_written; // FileWritten
extern str const c_blacklist_adr; // BlackListAdr
extern str const c_tapi; // TAPI
extern str const c_message; // Message
extern str const c_dns_response; // DNSResponse
extern str const c_request_password; // RequestPassword
extern str const c_soap_trunk_status; // TrunkStatus
extern str const c_soap_admin_email; // AdminEmail
extern str const c_soap_update_cid; // UpdateCID
extern str const c_reset_start, c_reset_end; // Reset
extern str const c_set_register_policy_start, c_set_register_policy_end; // SetRegisterPolicy
extern str const c_set_dialog_policy_start, c_set_dialog_policy_end; // SetDialogPolicy
extern str const c_set_dialog_state_start, c_set_dialog_state_end; // SetDialogState
extern str const c_start_dialog_start, c_start_dialog_end; // StartDialog
extern str const c_set_codecs_start, c_set_codecs_end; // SetCodecs
extern str const c_send_password_start, c_send_password_end; // SendPassword
extern str const c_send_refer_start, c_send_refer_end; // SendRefer
extern str const c_send_reinvite_start, c_send_reinvite_end; // SendReinvite
extern str const c_set_recording_start, c_set_recording_end; // SetRecording
extern str const c_change_record_filename_start, c_change_record_filename_end; // ChangeRecordFilename
extern str const c_set_fax_detection_start, c_set_fax_detection_end; // FaxDetection
extern str const c_set_playfile_start, c_set_playfile_end; // SetPlayfile
extern str const c_set_mohfile_start, c_set_mohfile_end; // SetMohFile
extern str const c_change_destination_start, c_change_destination_end; // ChangeRTPDest
extern str const c_connect_calls_start, c_connect_calls_end; // ConnectCalls
extern str const c_registration_response_start, c_registration_response_end; // RegisterResponse
extern str const c_set_dialog_timeout_start, c_set_dialog_timeout_end; // SetDialogTimeout
extern str const c_set_playback_speed_start, c_set_playback_speed_end; // SetPlaybackSpeed
extern str const c_start_t38_start, c_start_t38_end; // StartT38
extern str const c_dns_request_start, c_dns_request_end; // DNSRequest
extern str const c_clear_dialog_timeout_start, c_clear_dialog_timeout_end; // ClearDialogTimeout
extern str const c_conference_annoucement_start, c_conference_annoucement_end; // PlayConferenceAnnoucement
extern str const c_conf_mute_start, c_conf_mute_end; // ConfMute
extern str const c_call_mute_start, c_call_mute_end; // CallMute
extern str const c_setup_trunk_start, c_setup_trunk_end; // SetupTrunk
extern str const c_delete_trunk_start, c_delete_trunk_end; // DeleteTrunk
extern str const c_reregister_trunk_start, c_reregister_trunk_end; // ReregisterTrunk
extern str const c_send_notify_start, c_send_notify_end; // SendNotify
extern str const c_send_notify_talk_start, c_send_notify_talk_end; // SendNotifyTalk
extern str const c_send_message_start, c_send_message_end; // SendMessage
extern str const c_set_password_start, c_set_password_end; // SetPassword
extern str const c_send_aoc_start, c_send_aoc_end; // SendAOC
extern str const c_message_answer_start, c_message_answer_end; // MessageAnswer
extern str const c_move_ivr_start, c_move_ivr_end; // MoveIVR
extern str const c_set_callerid_start, c_set_callerid_end; // SetDialogCID
extern str const c_set_listener_start, c_set_listener_end; // SetListener
extern str const c_delete_file_start, c_delete_file_end; // DeleteFile
extern str const c_provide_dialog_credentials_start, c_provide_dialog_credentials_end; // SetDialogCredentials
extern str const c_ivr_input_start, c_ivr_input_end; // IVRInput
extern str const c_acd_available_start, c_acd_available_end; // ACDAvailable
extern str const c_acd_welcome_start, c_acd_welcome_end; // ACDWelcome
extern str const c_callingcard_auth_start, c_callingcard_auth_end; // CallingCardLogin
extern str const c_callingcard_credit_start, c_callingcard_credit_end; // CallingCardCredit
extern str const c_callingcard_cdr_start, c_callingcard_cdr_end; // CallingCardCDR
extern str const c_create_extension_response_start, c_create_extension_response_end; // CreateExtensionResponse
extern str const c_delete_extension_response_start, c_delete_extension_response_end; // DeleteExtensionResponse
extern str const c_refer_call_response_start, c_refer_call_response_end; // ReferCallResponse
extern str const c_db_set_response_start, c_db_set_response_end; // DBSetResponse
extern str const c_db_get_response_start, c_db_get_response_end; // DBGetResponse
extern str const c_db_search_response_start, c_db_search_response_end; // DBSearchResponse
extern str const c_db_index_response_start, c_db_index_response_end; // DBIndexResponse
extern str const c_set_ext_response_start, c_set_ext_response_end; // SetExtensionParameterResponse
extern str const c_create_paging_response_start, c_create_paging_response_end; // CreatePagingResponse
extern str const c_delete_paging_response_start, c_delete_paging_response_end; // DeletePagingResponse
extern str const c_create_dialplan_response_start, c_create_dialplan_response_end; // CreateDialplanResponse
extern str const c_delete_dialplan_response_start, c_delete_dialplan_response_end; // DeleteDialplanResponse
extern str const c_create_trunk_response_start, c_create_trunk_response_end; // CreateTrunkResponse
extern str const c_delete_trunk_response_start, c_delete_trunk_response_end; // DeleteTrunkResponse
extern str const c_add_credit_response_start, c_add_credit_response_end; // AddCreditResponse
extern str const c_get_reg_response_start, c_get_reg_response_end; // GetRegResponse
extern str const c_agent_login_response_start, c_agent_login_response_end; // AgentLoginResponse
extern str const c_agent_logout_response_start, c_agent_logout_response_end; // AgentLogoutResponse
extern str const c_create_domain_response_start, c_create_domain_response_end; // CreateDomainResponse
extern str const c_soap_refer_call; // ReferCallRequest
extern str const c_soap_db_set; // DBSet
extern str const c_soap_db_get; // DBGet
extern str const c_soap_db_search; // DBSearch
extern str const c_soap_db_index; // DBIndex
extern str const c_soap_set_ext; // SetExtensionParameterRequest
extern str const c_soap_reset_ext; // ResetExtensionParameterRequest
extern str const c_soap_create_ext; // CreateExtension
extern str const c_soap_delete_ext; // DeleteExtension
extern str const c_soap_create_pg; // CreatePaging
extern str const c_soap_delete_pg; // DeletePaging
extern str const c_soap_create_dialplan; // CreateDialplan
extern str const c_soap_delete_dialplan; // DeleteDialplan
extern str const c_soap_create_trunk; // CreateTrunk
extern str const c_soap_delete_trunk; // DeleteTrunk
extern str const c_soap_add_credit; // AddCredit
extern str const c_soap_get_registrations; // GetRegistrations
extern str const c_soap_agent_login; // AgentLogin
extern str const c_soap_agent_logout; // AgentLogout
extern str const c_soap_count_registrations; // CountRegistrations
extern str const c_soap_create_domain; // CreateDomain
extern str const c_code_start, c_code_end; // Code
extern str const c_explanation_start, c_explanation_end; // Explanation
extern str const c_order_start, c_order_end; // Order
extern str const c_event_start, c_event_end; // Event
extern str const c_type_start, c_type_end; // Type
extern str const c_adr_start, c_adr_end; // Adr
extern str const c_body2_start, c_body2_end; // Body
extern str const c_expires_start, c_expires_end; // Expires
extern str const c_call_id_start, c_call_id_end; // CallID
extern str const c_unique_id_start, c_unique_id_end; // UniqueID
extern str const c_id_start, c_id_end; // ID
extern str const c_add_start, c_add_end; // Add
extern str const c_sub_start, c_sub_end; // Sub
extern str const c_cseq_start, c_cseq_end; // CSeq
extern str const c_found_start, c_found_end; // Found
extern str const c_trusted_start, c_trusted_end; // Trusted
extern str const c_speed_start, c_speed_end; // Speed
extern str const c_realm_start, c_realm_end; // Realm
extern str const c_username_start, c_username_end; // Username
extern str const c_password_start, c_password_end; // Password
extern str const c_media_destination_start, c_media_destination_end; // MediaDestination
extern str const c_challenge_refresh_start, c_challenge_refresh_end; // ChallengeRefresh
extern str const c_play_file_start, c_play_file_end; // PlayFile
extern str const c_moh_file_start, c_moh_file_end; // MOHFile
extern str const c_moh_destination_start, c_moh_destination_end; // MOHDestination
extern str const c_moh_delta_start, c_moh_delta_end; // MOHDelta
extern str const c_play_loop_start, c_play_loop_end; // PlayLoop
extern str const c_play_alert_start, c_play_alert_end; // PlayAlert
extern str const c_record_compress_start, c_record_compress_end; // RecordCompress
extern str const c_cache_start, c_cache_end; // Cache
extern str const c_fax_start, c_fax_end; // Fax
extern str const c_record_file_start, c_record_file_end; // RecordFile
extern str const c_conf_dest_start, c_conf_dest_end; // ConfDest
extern str const c_destination_start, c_destination_end; // Destination
extern str const c_p1_start, c_p1_end; // Parameter1
extern str const c_p2_start, c_p2_end; // Parameter2
extern str const c_p3_start, c_p3_end; // Parameter3
extern str const c_conference_start, c_conference_end; // Conference
extern str const c_mute_start, c_mute_end; // Mute
extern str const c_analyse_dtmf_start, c_analyse_dtmf_end; // AnalyseDTMF
extern str const c_secret_keys_start, c_secret_keys_end; // SecretKeys
extern str const c_alert_info_start, c_alert_info_end; // AlertInfo
extern str const c_identity_start, c_identity_end; // Identity
extern str const c_clip_start, c_clip_end; // CLIP
extern str const c_privacy_style_start, c_privacy_style_end; // PrivacyStyle
extern str const c_state_start, c_state_end; // State
extern str const c_extension_start, c_extension_end; // Extension
extern str const c_state_code_start, c_state_code_end; // StateCode
extern str const c_state_reason_start, c_state_reason_end; // StateReason
extern str const c_conf_moderator_start, c_conf_moderator_end; // Moderator
extern str const c_arg_start, c_arg_end; // Arg
extern str const c_arg1_start, c_arg1_end; // Arg1
extern str const c_arg2_start, c_arg2_end; // Arg2
extern str const c_uri_start, c_uri_end; // URI
extern str const c_trunk_start, c_trunk_end; // Trunk
extern str const c_codec_start, c_codec_end; // Codec
extern str const c_codec_lock_start, c_codec_lock_end; // CodecLock
extern str const c_registration_start, c_registration_end; // Registration
extern str const c_secure_start, c_secure_end; // Secure
extern str const c_diversion_start, c_diversion_end; // Diversion
extern str const c_picture_start, c_picture_end; // Picture
extern str const c_accept_redirect_start, c_accept_redirect_end; // AcceptRedirect
extern str const c_from_start, c_from_end; // From
extern str const c_to_start, c_to_end; // To
extern str const c_agent_start, c_agent_end; // Agent
extern str const c_queue_start, c_queue_end; // Queue
extern str const c_duration_start, c_duration_end; // Duration
extern str const c_hangup_start, c_hangup_end; // Reason
extern str const c_method_start, c_method_end; // Method
extern str const c_aoc_start, c_aoc_end; // AOC
extern str const c_outbound_start, c_outbound_end; // OutboundProxy
extern str const c_rfcrtp_start, c_rfcrtp_end; // RfcRtp
extern str const c_analog_trunk_start, c_analog_trunk_end; // AnalogTrunk
extern str const c_dtmf_start, c_dtmf_end; // DTMF
extern str const c_use_uuid_start, c_use_uuid_end; // UseUUID
extern str const c_uuid_start, c_uuid_end; // UUID
extern str const c_did_start, c_did_end; // DID
extern str const c_country_code_start, c_country_code_end; // CountryCode
extern str const c_area_code_start, c_area_code_end; // AreaCode
extern str const c_only_start, c_only_end; // Only
extern str const c_ring180_start, c_ring180_end; // Ring180
extern str const c_direction_start, c_direction_end; // Direction
extern str const c_disable_start, c_disable_end; // Disabled
extern str const c_proxyrequire_start, c_proxyrequire_end; // ProxyRequire
extern str const c_address_start, c_address_end; // Address
extern str const c_trust_line_start, c_trust_line_end; // TrustLine
extern str const c_keep_start, c_keep_end; // Keepalive
extern str const c_request_timeout_start, c_request_timeout_end; // RequestTimeout
extern str const c_domains_start, c_domains_end; // Domains
extern str const c_name_start, c_name_end; // Name
extern str const c_value_start, c_value_end; // Value
extern str const c_column_start, c_column_end; // Column
extern str const c_index_start, c_index_end; // Index
extern str const c_display_name_start, c_display_name_end; // DisplayName
extern str const c_trunk_name_start, c_trunk_name_end; // TrunkName
extern str const c_account_start, c_account_end; // Account
extern str const c_icid_value_start, c_icid_value_end; // IcidValue
extern str const c_registrar_start, c_registrar_end; // Registrar
extern str const c_output_start, c_output_end; // Output
extern str const c_ipadr_start, c_ipadr_end; // IpAdr
extern str const c_other_side_start, c_other_side_end; // OtherSide
extern str const c_ok_start, c_ok_end; // Ok
extern str const c_credit_balance_start, c_credit_balance_end; // CreditBalance
extern str const c_reg_start, c_reg_end; // Registration
extern str const c_reg_type_start, c_reg_type_end; // Type
extern str const c_reg_target_start, c_reg_target_end; // Target
extern str const c_reg_contact_start, c_reg_contact_end; // Contact
extern str const c_reg_device_start, c_reg_device_end; // Device
extern str const c_interoffice_start, c_interoffice_end; // InterOffice
extern str const c_dialplan_start, c_dialplan_end; // DialPlan
extern str const c_element_start, c_element_end; // Element
extern str const c_header_call_id; // Call-ID
extern str const c_header_sip_id; // SIP-ID
extern str const c_header_from; // From
extern str const c_header_to; // To
extern str const c_header_expires; // Expires
extern str const c_header_cseq; // CSeq
extern str const c_header_contact; // Contact
extern str const c_header_transport; // Transport
extern str const c_header_trunk; // Trunk
extern str const c_header_trunk_line; // TrunkLine
extern str const c_header_replaces; // Replaces
extern str const c_header_code; // Code
extern str const c_header_method; // Method
extern str const c_header_state; // State
extern str const c_header_reason; // Reason
extern str const c_header_id; // Id
extern str const c_header_file; // File
extern str const c_header_report; // Report
extern str const c_header_dtmf; // DTMF
extern str const c_header_arg; // Arg
extern str const c_header_arg1; // Arg1
extern str const c_header_arg2; // Arg2
extern str const c_header_refer_to; // ReferTo
extern str const c_header_cmc; // Cmc
extern str const c_header_user; // User
extern str const c_header_domain; // Domain
extern str const c_header_referred_by; // ReferredBy
extern str const c_header_explanation; // Explanation
extern str const c_header_redirect; // Redirect
extern str const c_header_hassdp; // HasSdp
extern str const c_header_event; // Event
extern str const c_header_message; // Message
extern str const c_header_minor; // Minor
extern str const c_header_instance; // Instance
extern str const c_header_www; // WWW
extern str const c_header_user_agent; // UserAgent
extern str const c_header_supported; // Supported
extern str const c_header_proxy_require; // ProxyRequire
extern str const c_header_uri; // URI
extern str const c_header_extension; // Extension
extern str const c_header_parameter; // Parameter
extern str const c_header_codec; // Codec
extern str const c_header_privacy; // Privacy
extern str const c_header_identity; // Identity
extern str const c_header_column; // Column
extern str const c_header_index; // Index
extern str const c_header_body; // Body
extern str const c_header_attachment; // Attachment
extern str const c_header_table; // Table
extern str const c_header_name; // Name
extern str const c_header_value; // Value
extern str const c_header_skip; // Skip
extern str const c_header_back; // Back
extern str const c_header_delete_table; // DeleteTable
extern str const c_header_set_setting; // SetSetting
extern str const c_header_keep_pass; // KeepPassword
extern str const c_header_delete_directory; // DeleteDirectory
extern str const c_header_set_entry; // SetEntry
extern str const c_header_config; // Config
extern str const c_header_max; // Max
extern str const c_header_type; // Type
extern str const c_header_subject; // Subject
extern str const c_header_adr; // Adr
extern str const c_header_result; // Result
extern str const c_header_entry; // Entry
extern str const c_header_amount; // Amount
extern str const c_header_agent; // Agent
extern str const c_header_acd; // Acd
extern str const c_header_alias; // alias
extern str const c_soap_user; // User
extern str const c_soap_destination; // Destination
extern str const c_csta_start_application_session; // StartApplicationSession
extern str const c_csta_stop_application_session; // StopApplicationSession
extern str const c_csta_reset_application_session_timer; // ResetApplicationSessionTimer
extern str const c_csta_get_features; // GetCSTAFeatures
extern str const c_csta_get_switching_function_caps; // GetSwitchingFunctionCaps
extern str const c_csta_get_logical_device_info; // GetLogicalDeviceInformation
extern str const c_csta_get_snapshot_device; // SnapshotDevice
extern str const c_csta_get_switching_function_devices; // GetSwitchingFunctionDevices
extern str const c_csta_monitor_start; // MonitorStart
extern str const c_csta_monitor_stop; // MonitorStop
extern str const c_csta_alternate_call; // AlternateCall
extern str const c_csta_answer_call; // AnswerCall
extern str const c_csta_clear_connection; // ClearConnection
extern str const c_csta_consultation_call; // ConsultationCall
extern str const c_csta_deflect_call; // DeflectCall
extern str const c_csta_generate_digits; // GenerateDigits
extern str const c_csta_hold_call; // HoldCall
extern str const c_csta_make_call; // MakeCall
extern str const c_csta_reconnect_call; // ReconnectCall
extern str const c_csta_retrieve_call; // RetrieveCall
extern str const c_csta_single_step_transfer_call; // SingleStepTransferCall
extern str const c_csta_transfer_call; // TransferCall
extern str const c_csta_directed_pickup_call; // DirectedPickupCall
extern str const c_csta_clear_call; // ClearCall
extern str const c_csta_pickup_call; // DirectedPickup
extern str const c_csta_get_mwi; // GetMessageWaitingIndicator
extern str const c_csta_set_mwi; // SetMessageWaitingIndicator
extern str const c_csta_get_dnd; // GetDoNotDisturb
extern str const c_csta_set_dnd; // SetDoNotDisturb
extern str const c_csta_get_forwarding; // GetForwarding
extern str const c_csta_set_forwarding; // SetForwarding
extern str const c_csta_invoke_id; // invokeID

} // namespace soap
