#pragma once

#include "foundation/str.h"

// The protocol vocabulary, built once at start-up and never changed. Where a name
// does not match its value (c_call_id, c_application_xml, c_not_supported, ...)
// the value is what peers and stored data expect: do not "fix" it.

// Transports, schemes and address words
extern str const c_udp;
extern str const c_tcp;
extern str const c_tls;
extern str const c_sip;
extern str const c_sips;
extern str const c_http;
extern str const c_https;
extern str const c_soap;
extern str const c_soaps;
extern str const c_ip;
extern str const c_tftp;
extern str const c_tftps;
extern str const c_rtp;
extern str const c_tcp_socket;
extern str const c_trunk_loopback;
extern str const c_transport;
extern str const c_sipc;
extern str const c_telc;
extern str const c_transporte;
extern str const c_http_css;
extern str const c_https_css;
extern str const c_localhost;
extern str const c_socket_tunnel;

// Directions of trunk lines and calls
extern str const c_input;
extern str const c_output;
extern str const c_dir_in;
extern str const c_dir_out;

// Request methods
extern str const c_register;
extern str const c_post;
extern str const c_get;
extern str const c_put;

// Languages
extern str const lang_en;
extern str const lang_de;
extern str const lang_empty_str;

// Header names
extern str const c_from;
extern str const c_to;
extern str const c_call_id;
extern str const c_cseq;
extern str const c_content_type;
extern str const c_content_length;
extern str const c_mime_version;
extern str const c_contact;
extern str const c_expires;
extern str const c_route;
extern str const c_record_route;
extern str const c_via;
extern str const c_max_forwards;
extern str const c_user_agent;
extern str const c_alert_info;
extern str const c_call_info;
extern str const c_answer_mode;
extern str const c_subscription_state;
extern str const c_remote_party_id;
extern str const c_hprivacy;
extern str const c_reason;
extern str const c_preferred_identity;
extern str const c_asserted_identity;
extern str const c_charging_vector;
extern str const c_sip_etag;
extern str const c_www_authenticate;
extern str const c_authorization;
extern str const c_proxy_authenticate;
extern str const c_proxy_authorization;
extern str const c_authentication_info;
extern str const c_refer_to;
extern str const c_proxy_require;
extern str const c_warning;
extern str const c_event;
extern str const c_supported;
extern str const c_require;
extern str const c_rack;
extern str const c_rseq;
extern str const c_allow_events;
extern str const c_retry_after;
extern str const c_diversion;
extern str const c_related_call;
extern str const c_allow;
extern str const c_content_disposition;
extern str const c_accept;
extern str const c_replaces;

// Compact header names
extern str const c_f;
extern str const c_t;
extern str const c_i;
extern str const c_c;
extern str const c_l;
extern str const c_m;
extern str const c_v;

// Header values and parameters
extern str const c_subscription_state_active;
extern str const c_subscription_state_terminated;
extern str const c_party;
extern str const c_party_called;
extern str const c_party_calling;
extern str const c_screen;
extern str const c_screen_yes;
extern str const c_privacy;
extern str const c_privacy_full;
extern str const c_rpi;
extern str const c_rfc3325;
extern str const c_nohide;
extern str const c_pai;
extern str const c_kelo;
extern str const c_flow_id;
extern str const c_reg_id;
extern str const c_received;
extern str const c_maddr;
extern str const c_rport;
extern str const c_branch;
extern str const c_lr;
extern str const c_path;
extern str const c_lexpires;
extern str const c_supported_list;
extern str const c_100rel;
extern str const c_allow_events_list;
extern str const c_eventlist;
extern str const c_render;
extern str const c_allow_list;
extern str const c_com_nortelnetworks_firewall;
extern str const c_epid;
extern str const c_anonymous;
extern str const c_anonymous_invalid;

// Authentication words
extern str const c_digest;
extern str const c_ntlm;
extern str const c_response;
extern str const c_nonce;
extern str const c_username;
extern str const c_realm;
extern str const c_targetname;
extern str const c_gssapi_data;
extern str const c_uri;
extern str const c_qop;
extern str const c_stale;
extern str const c_opaque;
extern str const c_nextnonce;
extern str const c_cnonce;
extern str const c_nonce_count;

// Reason phrases
extern str const c_ok;
extern str const c_trying;
extern str const c_180_ringing;
extern str const c_session_progress;
extern str const c_accepted;
extern str const c_request_terminated;
extern str const c_call_completed_elsewhere;
extern str const c_busy;
extern str const c_permission_denied;
extern str const c_authentication_required;
extern str const c_not_found;
extern str const c_unspecified_error;
extern str const c_not_available;
extern str const c_too_many_registrations;
extern str const c_bad_event;
extern str const c_not_possible;
extern str const c_line_unavailable;
extern str const c_service_unavailable;
extern str const c_forbidden;
extern str const c_unauthorized;
extern str const c_temporarily_unavailable;
extern str const c_request_timeout;
extern str const c_not_supported;
extern str const c_does_not_exist;
extern str const c_loop_detected;
extern str const c_unsupported_media;
extern str const c_already_exists;
extern str const c_black_listed;

// Event packages, content types and transfer encodings
extern str const c_event_mwi;
extern str const c_event_dialog;
extern str const c_event_x_tapi;
extern str const c_event_presence;
extern str const c_event_presence_winfo;
extern str const c_event_as_feature_event;
extern str const c_x_pbx_config;
extern str const c_type_dialog;
extern str const c_type_mwi;
extern str const c_type_x_tapi;
extern str const c_type_x_www_form_urlencoded;
extern str const c_application_xml;
extern str const c_application_sdp;
extern str const c_application_buttons;
extern str const c_application_dtmf_relay;
extern str const c_message_sipfrag;
extern str const c_text_plain;
extern str const c_text_plain_utf8;
extern str const c_text_html_utf8;
extern str const c_image_bmp;
extern str const c_image_png;
extern str const c_multipart;
extern str const c_multipart_mime;
extern str const c_multipart_mixed;
extern str const c_multipart_alternative;
extern str const c_base64;
extern str const c_quoted_printable;
extern str const c_7bit;
extern str const c_8bit;

// SDP words
extern str const c_sendrecv;
extern str const c_recvonly;
extern str const c_sendonly;
extern str const c_inactive;
extern str const c_active;
extern str const c_multicast;
extern str const c_aprefix;
extern str const c_rtpmap;
extern str const c_ptime;
extern str const c_rtcp;
extern str const c_rtcp_xr;
extern str const c_telephone_event;
extern str const c_crypto_suite_aes0;
extern str const c_crypto_suite_aes32;
extern str const c_crypto_suite_aes80;

// Account types
extern str const c_type_mailbox;
extern str const c_type_attendant;
extern str const c_type_caller;
extern str const c_type_extcall;
extern str const c_type_hunt;
extern str const c_type_acd;
extern str const c_type_hoot;
extern str const c_type_orbit;
extern str const c_type_conference;
extern str const c_type_starcode;
extern str const c_type_srvflag;
extern str const c_type_ivrnode;
extern str const c_type_click2dial;
extern str const c_type_trunk;

// Call states, hang-up reasons, results, login actions and policies
extern str const c_idle;
extern str const c_ringback;
extern str const c_alerting;
extern str const c_connected;
extern str const c_terminated;
extern str const c_onhold;
extern str const c_holding;
extern str const c_seized;
extern str const c_barge;
extern str const c_teach;
extern str const c_listen;
extern str const c_reason_redirect;
extern str const c_reason_normal;
extern str const hangup_reason_cancel;
extern str const hangup_reason_bye;
extern str const hangup_reason_reject;
extern str const hangup_reason_busydetected;
extern str const hangup_reason_oneway;
extern str const hangup_reason_nomedia;
extern str const hangup_reason_callduration;
extern str const hangup_reason_timeout;
extern str const service_access_result_success;
extern str const service_access_result_noringing;
extern str const login_action_logout;
extern str const login_action_login;
extern str const login_action_dnd;
extern str const login_action_registration;
extern str const policy_always;
extern str const policy_challenge;
extern str const c_purpose_wakeup;
extern str const c_purpose_callback;

// Prompt paths: "$a/" is the prompt directory of the call's language, "$m/" and "$t/" the shared sound directories
extern str const c_file_ringback;
extern str const c_file_redirecting;
extern str const c_file_noise;
extern str const c_file_moh;
extern str const c_file_dingdong;
extern str const c_file_dongding;
extern str const mb_beep;
extern str const bi_charge1;
extern str const bi_charge3;
extern str const bi_from;
extern str const c_press0;
extern str const c_press1;
extern str const c_press2;
extern str const c_press3;
extern str const c_press4;
extern str const c_press5;
extern str const c_press6;
extern str const c_press7;
extern str const c_press8;
extern str const c_press9;
extern str const c_press_pound;
extern str const c_press_star;
extern str const bi_minus;
extern str const ex_your_credit;
extern str const bi_space;
extern str const bi_space2;
extern str const bi_space5;
extern str const bi_spaceh;

// File names, extensions and directories
extern str const c_message_wav;
extern str const c_playback_wav;
extern str const c_certificate_cert;
extern str const c_wav;
extern str const c_bmp;
extern str const c_recordings;
extern str const c_images;
extern str const c_xcgi;
extern str const c_performance_image;
extern str const c_wavein;
extern str const c_click_to_dial;
extern str const c_pac_click_to_dial;
extern str const c_file;

// Single characters
extern str const c_star;
extern str const c_pound;
extern str const c_plus;
extern str const c_minus;
extern str const c_fslash;
extern str const c_bslash;
extern str const c_colon;

// Raw byte values, built from bytes rather than text
// Only a destination for finding the local address of the default route; nothing is sent to it.
extern str const c_public_ip_adr;
extern str const c_0_0_0_0;
extern str const c_00000000;
extern str const c_0000000000000000;
extern str const c_0000000000000001;
extern str const c_127_0_0_1;

// Form fields, keywords and option values
extern str const c_trunk;
extern str const c_dialplan;
extern str const c_button;
extern str const c_notfound;
extern str const c_pickup;
extern str const c_presence;
extern str const c_black;
extern str const c_white;
extern str const c_domain;
extern str const c_search;
extern str const c_maxlen;
extern str const c_user;
extern str const c_console;
extern str const c_login_name;
extern str const c_phone;
extern str const c_lang;
extern str const c_date;
extern str const c_delalias;
extern str const c_id;
extern str const c_queue;
extern str const c_orbit;
extern str const c_filename;
extern str const c_host;
extern str const c_scheme;
extern str const c_ext;
extern str const c_name;
extern str const c_all;
extern str const c_ask;
extern str const c_reject;
extern str const c_display;
extern str const c_custom;
extern str const c_cmc1;
extern str const c_password;
extern str const c_alias_hint;
extern str const c_check_hint;
extern str const c_wav_hint;
extern str const c_image_hint;
extern str const c_update_hint;
extern str const c_skip;
extern str const c_max_accounts;
extern str const c_max_extensions;
extern str const c_max_calls;
extern str const c_max_regs;
extern str const c_registered;
extern str const c_coline;
extern str const c_view_type;
extern str const c_check_sync;
extern str const c_personal;
extern str const c_account_action;
extern str const c_calls;
extern str const c_msg;
extern str const c_on;
extern str const c_off;
extern str const c_vmail_attach;
extern str const c_vmail_plain;
extern str const c_vmail_none;
extern str const c_vmail_read;
extern str const c_vmail_delete;
extern str const c_vmail_keep;
extern str const c_dest;
extern str const c_source;
extern str const c_auth;
extern str const c_selected;
extern str const c_provisioning1;
extern str const c_provisioning2;
extern str const c_specify;
extern str const c_dnd;
extern str const c_login;
extern str const c_cell;
extern str const c_record;
extern str const c_page;
extern str const c_redirect;
extern str const c_mwi;
extern str const c_outbound;
// Not a hidden password: the default value of a new domain's provisioning-password
// setting, which other code compares provisioning passwords with.
extern str const default_domain_password;
