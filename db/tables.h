#pragma once
// The catalogue: every table of the exchange, the constants that name the
// tables and their columns, and the start-up steps that declare and load them.
//
// Everything here is a global of tables.cpp, built before main in declaration
// order within that one unit. The order across units is not defined, so no
// global constructor of another unit may use these objects or constants;
// start-up code in main and later may.
//
// Like every table access, all of it runs under ctrl_run_mutex
// (foundation/locks.h); load_cdr_tables takes that lock itself.

#include <vector>

#include "db/db.h"
#include "foundation/gstrings.h"
#include "foundation/str.h"

// The tables, in declaration order.
extern table domains;
extern table domain_alias;
extern table users;
extern table user_alias;
extern table extensions;
extern table login;
extern table macs;
extern table cells;
extern table attendants;
extern table auto_callbacks;
extern table callingcards;
extern table hunts;
extern table hoots;
extern table srvflags;
extern table ivrnodes;
extern table acds;
extern table conferences;
extern table orbits;
extern table schedules;
extern table wipers;
extern table registrations;
extern table regidx;
extern table dial_plan;
extern table dial_plan_entry;
extern table cobjs;
extern table legs;
extern table messages;
extern table adrbook;
extern table trunks;
extern table rates;
extern table trunk_cdr;
extern table ext_cdr;
extern table ivr_cdr;
extern table colines;
extern table lamps;
extern table mohs;
extern table button_lists;
extern table buttons;
extern table pnp_parms;
extern table accesslist;
extern table webpages;
extern table certificates;
// What get_table gives for an unknown name: it keeps no rows.
extern table dummy;

// Table names: also the directories below the working directory. The name
// of `login` is c_login of foundation/gstrings.h.
extern str const c_domains;
extern str const c_domain_alias;
extern str const c_users;
extern str const c_user_alias;
extern str const c_extensions;
extern str const c_attendants;
extern str const c_callingcards;
extern str const c_auto_callbacks;
extern str const c_hunts;
extern str const c_hoots;
extern str const c_srvflags;
extern str const c_ivrnodes;
extern str const c_acds;
extern str const c_conferences;
extern str const c_orbits;
extern str const c_schedules;
extern str const c_wipers;
extern str const c_registrations;
extern str const c_regidx;
extern str const c_dial_plan;
extern str const c_dial_plan_entry;
extern str const c_cobjs;
extern str const c_legs;
extern str const c_messages;
extern str const c_adrbook;
extern str const c_trunks;
extern str const c_rates;
extern str const c_trunk_cdr;
extern str const c_ext_cdr;
extern str const c_ivr_cdr;
extern str const c_colines;
extern str const c_lamps;
extern str const c_mohs;
extern str const c_button_lists;
extern str const c_buttons;
extern str const c_pnp_parms;
extern str const c_accesslist;
extern str const c_webpages;
extern str const c_macs;
extern str const c_cells;
extern str const c_certificates;

// domains
extern str const domains_name;
extern str const domains_display_name;
extern str const domains_cfn_timeout;
extern str const domains_mb_timeout;
extern str const domains_mb_size;
extern str const domains_mb_pinsize;
extern str const domains_mb_enter_pin;
extern str const domains_trust_callerid;
extern str const domains_disa_callid;
extern str const domains_mb_prefix;
extern str const domains_max_mb_duration;
extern str const domains_code_park;
extern str const domains_code_retrieve;
extern str const domains_code_pickup;
extern str const domains_code_connect;
extern str const domains_code_return;
extern str const domains_code_redial;
extern str const domains_code_cfr;
extern str const domains_code_cfaa;
extern str const domains_code_cfae;
extern str const domains_code_cfad;
extern str const domains_code_cfbe;
extern str const domains_code_cfbd;
extern str const domains_code_cfne;
extern str const domains_code_cfnd;
extern str const domains_code_bcide;
extern str const domains_code_bcidd;
extern str const domains_code_banoe;
extern str const domains_code_banod;
extern str const domains_code_dnde;
extern str const domains_code_dndd;
extern str const domains_code_agent_login;
extern str const domains_code_agent_logout;
extern str const domains_code_clrvm;
extern str const domains_code_intercom;
extern str const domains_code_govm;
extern str const domains_code_rec;
extern str const domains_code_transfer;
extern str const domains_code_conference;
extern str const domains_code_trace;
extern str const domains_code_vme;
extern str const domains_code_vmd;
extern str const domains_code_barge;
extern str const domains_code_listen;
extern str const domains_code_teach;
extern str const domains_code_white;
extern str const domains_code_black;
extern str const domains_code_page;
extern str const domains_code_seize;
extern str const domains_code_unseize;
extern str const domains_code_callcell;
extern str const domains_code_wakeup;
extern str const domains_code_credit;
extern str const domains_code_cleanup;
extern str const domains_code_pickup_cell;
extern str const domains_code_transfer_cell;
extern str const domains_email_from;
extern str const domains_email_user;
extern str const domains_email_pass;
extern str const domains_email_smtp;
extern str const domains_email_starttls;
extern str const domains_email_cdr;
extern str const domains_default_dialplan;
extern str const domains_max_accounts;
extern str const domains_max_extensions;
extern str const domains_max_calls;
extern str const domains_mailbox_escape;
extern str const domains_record_annoucement;
extern str const domains_lang_audio;
extern str const domains_lang_tones;
extern str const domains_moh;
extern str const domains_tz;
extern str const domains_dp;
extern str const domains_country_code;
extern str const domains_area_code;
extern str const domains_language_web;
extern str const domains_voicemail;
extern str const domains_from_style;
extern str const domains_to_style;
extern str const domains_canonical_names;
extern str const domains_park_reminder;
extern str const domains_emergency_numbers;
extern str const domains_rec_hunt;
extern str const domains_rec_acd;
extern str const domains_rec_extension;
extern str const domains_rec_internal;
extern str const domains_rec_external;
extern str const domains_rec_emergency;
extern str const domains_reset_dnd;
extern str const domains_reset_hot;
extern str const domains_reset_block_cid;
extern str const domains_camp_enabled;
extern str const domains_last_cmc;
extern str const domains_mailbox_call;
extern str const domains_code_record_start;
extern str const domains_code_record_end;
extern str const domains_code_park_call;
extern str const domains_code_end_call;
extern str const domains_prov_user;
extern str const domains_prov_pass;
extern str const domains_prov_pin;
extern str const domains_charge_beep;
extern str const domains_cdr_adr;
extern str const domains_ani;
extern str const domains_max_regs;
extern str const domains_credit;
extern str const domains_7digit_cell;
extern str const domains_email_black_call;
extern str const domains_ringback_file;
extern str const domains_cmc_mode;
extern str const domains_hide_user_alias;
extern str const domains_acct_list_size;
extern str const domains_display_mac;
extern str const domains_hyper_link;
extern str const domains_display_cell;
extern str const domains_display_email;
extern str const domains_play_envelope;
extern str const domains_midnight_logout;
extern str const domains_welcome_email;
extern str const domains_delete_alias;

// domain_alias
extern str const domain_alias_domain;
extern str const domain_alias_name;

// users
extern str const users_alias;
extern str const users_domain;
extern str const users_type_name;
extern str const users_type_index;
extern str const users_disabled;
extern str const users_dialog_state;
extern str const users_dialog_version;
extern str const users_dialog_subscribe;
extern str const users_dial_plan;
extern str const users_param1;
extern str const users_param2;
extern str const users_param3;
extern str const users_epid;
extern str const users_ani;
extern str const users_email_cdr;
extern str const users_credit;
extern str const users_ringback_file;
extern str const users_cdr_time;

// user_alias
extern str const user_alias_user;
extern str const user_alias_domain;
extern str const user_alias_name;
extern str const user_alias_display_name;

// extensions
extern str const extensions_sip_password;
extern str const extensions_web_password;
extern str const extensions_admin;
extern str const extensions_dial_plan;
extern str const extensions_first_name;
extern str const extensions_last_name;
extern str const extensions_auth_adr;
extern str const extensions_mb_enable;
extern str const extensions_mb_timeout;
extern str const extensions_mb_pin;
extern str const extensions_mb_size;
extern str const extensions_email_address;
extern str const extensions_email_vmail;
extern str const extensions_vmail_option;
extern str const extensions_email_missed;
extern str const extensions_email_mb_full;
extern str const extensions_email_all;
extern str const extensions_email_status;
extern str const extensions_email_black_call;
extern str const extensions_block_cid;
extern str const extensions_anonymous;
extern str const extensions_cfr;
extern str const extensions_cfa;
extern str const extensions_cfb;
extern str const extensions_cfn;
extern str const extensions_cfn_timeout;
extern str const extensions_cfd;
extern str const extensions_dnd;
extern str const extensions_vm_indicator;
extern str const extensions_ua_type;
extern str const extensions_mwi;
extern str const extensions_name_use;
extern str const extensions_personal;
extern str const extensions_personal_greetings;
extern str const extensions_call_return;
extern str const extensions_call_redial;
extern str const extensions_mac;
extern str const extensions_mailbox_copy;
extern str const extensions_barge;
extern str const extensions_listen;
extern str const extensions_teach;
extern str const extensions_disturb;
extern str const extensions_intercom;
extern str const extensions_permission_call;
extern str const extensions_callcell;
extern str const extensions_change_redirect;
extern str const extensions_cleanup;
extern str const extensions_log_register;
extern str const extensions_rec_extension;
extern str const extensions_rec_internal;
extern str const extensions_rec_external;
extern str const extensions_rec_emergency;
extern str const extensions_available_timestamp;
extern str const extensions_tz;
extern str const extensions_language_web;
extern str const extensions_language_audio;
extern str const extensions_dialog_buddies;
extern str const extensions_presence_buddies;
extern str const extensions_lines;
extern str const extensions_callwaiting;
extern str const extensions_cell_display;
extern str const extensions_cell_mwi;
extern str const extensions_cell_time;
extern str const extensions_cell_night;
extern str const extensions_cell_hunt;
extern str const extensions_cell_acd;
extern str const extensions_cell_connect;
extern str const extensions_cell_click2dial;
extern str const extensions_hours_mon;
extern str const extensions_hours_tue;
extern str const extensions_hours_wed;
extern str const extensions_hours_thu;
extern str const extensions_hours_fri;
extern str const extensions_hours_sat;
extern str const extensions_hours_sun;
extern str const extensions_hours_holiday;
extern str const extensions_picture;
extern str const extensions_codecs;
extern str const extensions_mailbox_escape;
extern str const extensions_profile;
extern str const extensions_orbits;
extern str const extensions_pickup;
extern str const extensions_active_calls;
extern str const extensions_emergency_destination;
extern str const extensions_emergency_ani;
extern str const extensions_wakeup;
extern str const extensions_show_acds;
extern str const extensions_pacusers;
extern str const extensions_max_regs;
extern str const extensions_adrbook_pref;
extern str const extensions_adrbook_local_extns;
extern str const extensions_position;
extern str const extensions_showwac;
extern str const extensions_no_vpa;

// login
extern str const login_extension;
extern str const login_group;
extern str const login_start;
extern str const login_end;
extern str const login_reason;

// macs
extern str const macs_adr;
extern str const macs_user;

// cells
extern str const cells_number;
extern str const cells_user;

// attendants
extern str const attendants_excluded;
extern str const attendants_wavfile_0;
extern str const attendants_wavfile_1;
extern str const attendants_wavfile_2;
extern str const attendants_wavfile_3;
extern str const attendants_wavfile_4;
extern str const attendants_wavfile_5;
extern str const attendants_condition_1;
extern str const attendants_condition_2;
extern str const attendants_condition_3;
extern str const attendants_condition_4;
extern str const attendants_condition_5;
extern str const attendants_flag;
extern str const attendants_night;
extern str const attendants_timeout;
extern str const attendants_operator;
extern str const attendants_name_trigger;
extern str const attendants_name_min_digits;
extern str const attendants_first_lang;
extern str const attendants_second_lang;
extern str const attendants_code_0;
extern str const attendants_code_1;
extern str const attendants_code_2;
extern str const attendants_code_3;
extern str const attendants_code_4;
extern str const attendants_code_5;
extern str const attendants_code_6;
extern str const attendants_code_7;
extern str const attendants_code_8;
extern str const attendants_code_9;
extern str const attendants_input_0;
extern str const attendants_input_1;
extern str const attendants_input_2;
extern str const attendants_input_3;
extern str const attendants_input_4;
extern str const attendants_input_5;
extern str const attendants_input_6;
extern str const attendants_input_7;
extern str const attendants_input_8;
extern str const attendants_input_9;
extern str const attendants_prompt_0;
extern str const attendants_prompt_1;
extern str const attendants_prompt_2;
extern str const attendants_prompt_3;
extern str const attendants_prompt_4;
extern str const attendants_prompt_5;
extern str const attendants_prompt_6;
extern str const attendants_prompt_7;
extern str const attendants_prompt_8;
extern str const attendants_prompt_9;
extern str const attendants_def_gap;
extern str const attendants_gap_0;
extern str const attendants_gap_1;
extern str const attendants_gap_2;
extern str const attendants_gap_3;
extern str const attendants_gap_4;
extern str const attendants_gap_5;
extern str const attendants_gap_6;
extern str const attendants_gap_7;
extern str const attendants_gap_8;
extern str const attendants_gap_9;
extern str const attendants_completion;
extern str const attendants_record_code;
extern str const attendants_record_ext;
extern str const attendants_verify;
extern str const attendants_admin_account;
extern str const attendants_hangup;
extern str const attendants_display;
extern str const attendants_say_enter_extension;
extern str const attendants_say_dial_by_name;
extern str const attendants_say_stay_in_line;
extern str const attendants_answer_wait;
extern str const attendants_welcome_loop;
extern str const attendants_special_keys;
extern str const attendants_play_def;
extern str const attendants_def_file;

// auto_callbacks
extern str const auto_callback_fuser;
extern str const auto_callback_tuser;
extern str const auto_callback_number;
extern str const auto_callback_timestamp;
extern str const auto_callback_active;

// callingcards
extern str const callingcards_block_cid;
extern str const callingcards_num_id;
extern str const callingcards_allow_intern;
extern str const callingcards_callback;
extern str const callingcards_threshold;
extern str const callingcards_autodial;

// hunts
extern str const hunts_st1_ext;
extern str const hunts_st1_dur;
extern str const hunts_st2_ext;
extern str const hunts_st2_dur;
extern str const hunts_st3_ext;
extern str const hunts_st3_dur;
extern str const hunts_st4_ext;
extern str const hunts_melody;
extern str const hunts_from_header;
extern str const hunts_display;
extern str const hunts_flag;
extern str const hunts_night;
extern str const hunts_rec;
extern str const hunts_moh;

// hoots
extern str const hoots_extensions;
extern str const hoots_display;
extern str const hoots_perm;
extern str const hoots_mode;
extern str const hoots_address;
extern str const hoots_codec;
extern str const hoots_record;

// srvflags
extern str const srvflags_state;
extern str const srvflags_last_state;
extern str const srvflags_display;
extern str const srvflags_allow_ext;
extern str const srvflags_mode;
extern str const srvflags_mon;
extern str const srvflags_tue;
extern str const srvflags_wed;
extern str const srvflags_thu;
extern str const srvflags_fri;
extern str const srvflags_sat;
extern str const srvflags_sun;
extern str const srvflags_holidays;
extern str const srvflags_sound;

// ivrnodes
extern str const ivrnodes_wavfile;
extern str const ivrnodes_match;
extern str const ivrnodes_match_from;
extern str const ivrnodes_match_to;
extern str const ivrnodes_soap_uri;
extern str const ivrnodes_admin_account;
extern str const ivrnodes_name;
extern str const ivrnodes_timeout;
extern str const ivrnodes_mute;

// acds
extern str const acd_wavfile0;
extern str const acd_wavfile1;
extern str const acd_wavfile2;
extern str const acd_wavfile3;
extern str const acd_wavfile4;
extern str const acd_wavfile5;
extern str const acd_wavfile6;
extern str const acd_wavfile7;
extern str const acd_wavfile8;
extern str const acd_wavfile9;
extern str const acd_logged_agents;
extern str const acd_all_agents;
extern str const acd_escalation_agents;
extern str const acd_escalation_time;
extern str const acd_gap_time;
extern str const acd_distribution;
extern str const acd_recover_time;
extern str const acd_melody;
extern str const acd_email_connect_flag;
extern str const acd_email_connect_content;
extern str const acd_im_destinations;
extern str const acd_timeout;
extern str const acd_redirect;
extern str const acd_key0;
extern str const acd_key1;
extern str const acd_key2;
extern str const acd_key3;
extern str const acd_key4;
extern str const acd_key5;
extern str const acd_key6;
extern str const acd_key7;
extern str const acd_key8;
extern str const acd_key9;
extern str const acd_flag;
extern str const acd_night;
extern str const acd_admin_account;
extern str const acd_speed_limit;
extern str const acd_last_state;
extern str const acd_from_header;
extern str const acd_display;
extern str const acd_algorithm;
extern str const acd_insert_front;
extern str const acd_schedule_delay;
extern str const acd_agent_usage;
extern str const acd_jump_in;
extern str const acd_connect_type;
extern str const acd_wait_time;
extern str const acd_wait_target;
extern str const acd_moh;
extern str const acd_manager;
extern str const acd_ringback;
extern str const acd_add_cmc;
extern str const acd_add_adrbook;
extern str const acd_minstaff;
extern str const acd_rec;
extern str const acd_pull_policy;
extern str const acd_read_pos;
extern str const acd_forced_logout;
extern str const acd_priority;
extern str const acd_max_calls;
extern str const acd_multiple_calls;
extern str const acd_soap_welcome;
extern str const acd_primary_logged_out;
extern str const acd_all_logged_out;
extern str const acd_all_unregistered;

// conferences
extern str const conferences_name;
extern str const conferences_type;
extern str const conferences_mod_pin;
extern str const conferences_user_pin;
extern str const conferences_length;
extern str const conferences_intro;
extern str const conferences_lang;

// orbits
extern str const orbits_name;
extern str const orbits_moh;
extern str const orbits_reminder_duration;

// schedules
extern str const schedules_confid;
extern str const schedules_name;
extern str const schedules_user_pin;
extern str const schedules_mod_pin;
extern str const schedules_start;
extern str const schedules_end;
extern str const schedules_moderator;
extern str const schedules_emails;
extern str const schedules_record;
extern str const schedules_mod_enter;
extern str const schedules_mod_exit;

// wipers
extern str const wiper_context;
extern str const wiper_filename;
extern str const wiper_info;

// registrations
extern str const registrations_domain;
extern str const registrations_from;
extern str const registrations_to;
extern str const registrations_fuser;
extern str const registrations_tuser;
extern str const registrations_rdate;
extern str const registrations_adate;
extern str const registrations_contact;
extern str const registrations_instance;
extern str const registrations_callid;
extern str const registrations_event;
extern str const registrations_parameter;
extern str const registrations_www;
extern str const registrations_user_agent;
extern str const registrations_adr;
extern str const registrations_state;
extern str const registrations_dialog_version;
extern str const registrations_buttons;

// regidx
extern str const regidx_tuser;
extern str const regidx_reg;
extern str const regidx_event;

// dial_plan
extern str const dial_plan_name;
extern str const dial_plan_domain;
extern str const dial_plan_global;

// dial_plan_entry
extern str const dial_plan_entry_id;
extern str const dial_plan_entry_preference;
extern str const dial_plan_entry_trunk;
extern str const dial_plan_entry_pattern;
extern str const dial_plan_entry_replacement;
extern str const dial_plan_entry_cmc;

// cobjs
extern str const cobj_cid;
extern str const cobj_primary_leg;
extern str const cobj_from;
extern str const cobj_to;
extern str const cobj_segment_start;
extern str const cobj_segment_type;
extern str const cobj_duration_ivr;
extern str const cobj_duration_ring;
extern str const cobj_duration_talk;
extern str const cobj_hold_start;
extern str const cobj_duration_hold;
extern str const cobj_termination_reason;
extern str const cobj_state;
extern str const cobj_ivr_type;
extern str const cobj_ivr_state;
extern str const cobj_ivr_files;
extern str const cobj_ivr_var1;
extern str const cobj_ivr_var2;
extern str const cobj_ivr_var3;
extern str const cobj_ivr_var4;
extern str const cobj_ivr_var5;
extern str const cobj_ivr_var6;
extern str const cobj_ivr_var7;
extern str const cobj_ivr_user;
extern str const cobj_ivr_extension;
extern str const cobj_domain;
extern str const cobj_clip;
extern str const cobj_lang;
extern str const cobj_history;
extern str const cobj_diversion;
extern str const cobj_loop;
extern str const cobj_cmc;
extern str const cobj_priority;
extern str const cobj_co_preference;
extern str const cobj_priority_911;

// legs
extern str const leg_reference;
extern str const leg_call_id;
extern str const leg_sip_id;
extern str const leg_extension;
extern str const leg_trunk;
extern str const leg_registration;
extern str const leg_inbound;
extern str const leg_from;
extern str const leg_to;
extern str const leg_state;
extern str const leg_start;
extern str const leg_connect;
extern str const leg_dtmf_digits;
extern str const leg_dtmf_stamp;
extern str const leg_connect_symbol;
extern str const leg_group_party;
extern str const leg_charge_user;
extern str const leg_charge_remote_party;
extern str const leg_charge_price;
extern str const leg_charge_duration;
extern str const leg_charge_cost;
extern str const leg_secure;
extern str const leg_codec;
extern str const leg_tap;
extern str const leg_listener;
extern str const leg_source;
extern str const leg_rec;
extern str const leg_picture;
extern str const leg_dp_prio;
extern str const leg_cqdr;
extern str const leg_tapi;
extern str const leg_number;
extern str const leg_disconnect_reason;
extern str const leg_redirect_num;
extern str const leg_call_type;
// The prompt list last asked of the leg's media: an end of playback
// reported for another list is stale.
extern str const leg_play;
// The call id a CTI service answered for a call the exchange placed for an
// account: every leg ringing that account's phones carries it, so the id
// names the call whichever phone answers.
extern str const leg_cti_id;

// messages
extern str const messages_user;
extern str const messages_from;
extern str const messages_to;
extern str const messages_start;
extern str const messages_duration;
extern str const messages_new;
extern str const messages_attribute;
extern str const messages_type;
extern str const messages_filename;
extern str const messages_comment;
extern str const messages_callid;

// adrbook
extern str const adrbook_domain;
extern str const adrbook_user;
extern str const adrbook_number;
extern str const adrbook_first_name;
extern str const adrbook_last_name;
extern str const adrbook_speed;
extern str const adrbook_display_number;
extern str const adrbook_type;
extern str const adrbook_cmc;
extern str const adrbook_comment;
extern str const adrbook_expires;
extern str const adrbook_agent;

// trunks
extern str const trunks_name;
extern str const trunks_type;
extern str const trunks_to;
extern str const trunks_domain;
extern str const trunks_uuid;
extern str const trunks_direction;
extern str const trunks_disabled;
extern str const trunks_reg_global;
extern str const trunks_reg_display;
extern str const trunks_reg_account;
extern str const trunks_reg_registrar;
extern str const trunks_reg_keep;
extern str const trunks_reg_user;
extern str const trunks_reg_pass;
extern str const trunks_require;
extern str const trunks_icid_value;
extern str const trunks_outbound_proxy;
extern str const trunks_ani;
extern str const trunks_dial_extension;
extern str const trunks_prefix;
extern str const trunks_status;
extern str const trunks_status_minor;
extern str const trunks_trusted;
extern str const trunks_accept_redirect;
extern str const trunks_rfcrtp;
extern str const trunks_use_uuid;
extern str const trunks_ring180;
extern str const trunks_failover;
extern str const trunks_privacy;
extern str const trunks_glob;
extern str const trunks_request_timeout;
extern str const trunks_codecs;
extern str const trunks_codec_lock;
extern str const trunks_expires;
extern str const trunks_send_email;
extern str const trunks_from_user;
extern str const trunks_tel;
extern str const trunks_analog;
extern str const trunks_use_epid;
extern str const trunks_transcode_dtmf;
extern str const trunks_currency;
extern str const trunks_associated_addresses;
extern str const trunks_interoffice;
extern str const trunks_dialplan;
// "true": a request whose Request-URI carries the trunk's line value is the
// trunk's from any address. A row without it (written before it existed)
// asks for the provider's address as well.
extern str const trunks_trust_line;
extern str const trunks_type_gateway;
extern str const trunks_type_proxy;
extern str const trunks_type_register;

// rates
extern str const rate_trunk;
extern str const rate_name;
extern str const rate_prefix;
extern str const rate_price;
extern str const rate_period;
extern str const rate_upfront;

// trunk_cdr
extern str const trunk_cdr_primary_cid;
extern str const trunk_cdr_from;
extern str const trunk_cdr_to;
extern str const trunk_cdr_direction;
extern str const trunk_cdr_remote_party;
extern str const trunk_cdr_local_party;
extern str const trunk_cdr_trunk;
extern str const trunk_cdr_cost;
extern str const trunk_cdr_domain;
extern str const trunk_cdr_start;
extern str const trunk_cdr_connect;
extern str const trunk_cdr_end;
extern str const trunk_cdr_ipadr;
extern str const trunk_cdr_quality_report;
extern str const trunk_cdr_cmc;
extern str const trunk_cdr_rec_location;
extern str const trunk_cdr_type;
extern str const trunk_cdr_ivr_ext;

// ext_cdr
extern str const ext_cdr_primary_cid;
extern str const ext_cdr_call_id;
extern str const ext_cdr_from;
extern str const ext_cdr_to;
extern str const ext_cdr_direction;
extern str const ext_cdr_extension;
extern str const ext_cdr_redirect;
extern str const ext_cdr_domain;
extern str const ext_cdr_start;
extern str const ext_cdr_connect;
extern str const ext_cdr_end;
extern str const ext_cdr_ipadr;
extern str const ext_cdr_quality_report;
extern str const ext_cdr_call_type;
extern str const ext_cdr_cmc;
extern str const ext_cdr_rec_location;
extern str const ext_cdr_type;

// ivr_cdr
extern str const ivr_cdr_primary_cid;
extern str const ivr_cdr_type;
extern str const ivr_cdr_user;
extern str const ivr_cdr_extension;
extern str const ivr_cdr_from;
extern str const ivr_cdr_to;
extern str const ivr_cdr_domain;
extern str const ivr_cdr_language;
extern str const ivr_cdr_time_start;
extern str const ivr_cdr_duration_ivr;
extern str const ivr_cdr_duration_ring;
extern str const ivr_cdr_duration_talk;
extern str const ivr_cdr_duration_hold;
extern str const ivr_cdr_reason;

// colines
extern str const coline_trunk;
extern str const coline_type;
extern str const coline_leg;
extern str const coline_seized_user;
extern str const coline_seized_timestamp;

// lamps
extern str const lamp_user;
extern str const lamp_state;
extern str const lamp_from;
extern str const lamp_to;
extern str const lamp_number;

// mohs
extern str const moh_name;
extern str const moh_type;
extern str const moh_file;
extern str const moh_string;
extern str const moh_domain;

// button_lists
extern str const button_list_name;
extern str const button_list_domain;
extern str const button_list_user;

// buttons
extern str const buttons_profile;
extern str const buttons_number;
extern str const buttons_type;
extern str const buttons_parameter;
extern str const buttons_user;
extern str const buttons_line;
extern str const buttons_label;

// pnp_parms
extern str const pnp_parm_name;
extern str const pnp_parm_value;
extern str const pnp_parm_active;
extern str const pnp_parm_display;
extern str const pnp_parm_vendor;

// accesslist
extern str const accesslist_adr;
extern str const accesslist_mask;
extern str const accesslist_type;
extern str const accesslist_reason;
extern str const accesslist_expires;

// webpages
extern str const webpage_name;
extern str const webpage_domain;
extern str const webpage_user;
extern str const webpage_content;
extern str const webpage_timestamp;
extern str const webpage_editor;

// certificates
extern str const certificate_private;
extern str const certificate_public;
extern str const certificate_subject;
extern str const certificate_type;

// True for the names that callers from outside (web forms, management calls,
// configuration documents) may address; ask it before get_table.
bool table_exists(str const& name);
// The table of that name; an unknown name is logged and yields `dummy`.
table& get_table(str const& name);
// Every row of the tables a restore may replace goes, with its file.
void clear_tables();
// Before a backup is restored: every row of the named tables (those the
// archive carries) goes, with its file; other names are passed over.
void clear_tables(std::vector<str> const& names);
// Declares the columns and reads the directories of the tables loaded at
// start-up; again at every soft restart.
void init_tables();
// Once, after start-up: the call-record tables get their columns; their rows
// come later, from load_cdr_tables.
void init_cdrs_tables();
// The rates get their columns and their rows at once (charging depends on
// them from the first call); load_cdr_tables reads them again.
void init_rate_table();
// The midnight thread's background load of the call-record, rate and address
// book tables, giving ctrl_run_mutex up for 10 ms after every 100 rows; rows
// queued for writing are waited for before the lock is taken. The caller
// does not hold ctrl_run_mutex.
void load_cdr_tables();
