#include "db/tables.h"

#include <algorithm>

#include "foundation/trace.h"
#include "foundation/locks.h"

// Built in this order before main (see tables.h): tables, names, columns.

// The tables, in declaration order.
table domains(true);
table domain_alias(true);
table users(true);
table user_alias(true);
table extensions(true);
table login(true);
table macs(false);
table cells(false);
table attendants(true);
table auto_callbacks(false);
table callingcards(true);
table hunts(true);
table hoots(true);
table srvflags(true);
table ivrnodes(true);
table acds(true);
table conferences(true);
table orbits(true);
table schedules(true);
table wipers(true);
table registrations(true);
table regidx(false);
table dial_plan(true);
table dial_plan_entry(true);
table cobjs(false);
table legs(false);
table messages(true);
table adrbook(true);
table trunks(true);
table rates(true);
table trunk_cdr(true);
table ext_cdr(true);
table ivr_cdr(true);
table colines(true);
table lamps(false);
table mohs(true);
table button_lists(true);
table buttons(true);
table pnp_parms(true);
table accesslist(true);
table webpages(true);
table certificates(true);
table dummy(true, table::role::fallback);

// Table names; the name of `login` is c_login of foundation/gstrings.h.
str const c_domains("domains");
str const c_domain_alias("domain_alias");
str const c_users("users");
str const c_user_alias("user_alias");
str const c_extensions("extensions");
str const c_attendants("attendants");
str const c_callingcards("callingcards");
str const c_auto_callbacks("autocallback");
str const c_hunts("hunts");
str const c_hoots("hoots");
str const c_srvflags("srvflags");
str const c_ivrnodes("ivrnodes");
str const c_acds("acds");
str const c_conferences("conferences");
str const c_orbits("orbits");
str const c_schedules("schedules");
str const c_wipers("wipers");
str const c_registrations("registrations");
str const c_regidx("regidx");
str const c_dial_plan("dial_plan");
str const c_dial_plan_entry("dial_plan_entry");
str const c_cobjs("cobjs");
str const c_legs("legs");
str const c_messages("messages");
str const c_adrbook("adrbook");
str const c_trunks("trunks");
str const c_rates("rates");
str const c_trunk_cdr("cdrt");
str const c_ext_cdr("cdre");
str const c_ivr_cdr("cdri");
str const c_colines("colines");
str const c_lamps("lamps");
str const c_mohs("mohs");
str const c_button_lists("button_lists");
str const c_buttons("buttons");
str const c_pnp_parms("pnp_parms");
str const c_accesslist("accesslist");
str const c_webpages("webpages");
str const c_macs("macs");
str const c_cells("cells");
str const c_certificates("certificates");

// domains
str const domains_name("name");
str const domains_display_name("display");
str const domains_cfn_timeout("cfn_timeout");
str const domains_mb_timeout("mb_timeout");
str const domains_mb_size("mb_size");
str const domains_mb_pinsize("mb_pinsize");
str const domains_mb_enter_pin("mb_enter_pin");
str const domains_trust_callerid("trust_callerid");
str const domains_disa_callid("disa_cid");
str const domains_mb_prefix("mb_prefix");
str const domains_max_mb_duration("max_mb_duration");
str const domains_code_park("code_park");
str const domains_code_retrieve("code_retrieve");
str const domains_code_pickup("code_pickup");
str const domains_code_connect("code_connect");
str const domains_code_return("code_return");
str const domains_code_redial("code_redial");
str const domains_code_cfr("code_cfr");
str const domains_code_cfaa("code_cfaa");
str const domains_code_cfae("code_cfae");
str const domains_code_cfad("code_cfad");
str const domains_code_cfbe("code_cfbe");
str const domains_code_cfbd("code_cfbd");
str const domains_code_cfne("code_cfne");
str const domains_code_cfnd("code_cfnd");
str const domains_code_bcide("code_bcide");
str const domains_code_bcidd("code_bcidd");
str const domains_code_banoe("code_banoe");
str const domains_code_banod("code_banod");
str const domains_code_dnde("code_dnde");
str const domains_code_dndd("code_dndd");
str const domains_code_agent_login("code_agent_login");
str const domains_code_agent_logout("code_agent_logout");
str const domains_code_clrvm("code_clrvm");
str const domains_code_intercom("code_intercom");
str const domains_code_govm("code_govm");
str const domains_code_rec("code_rec");
str const domains_code_transfer("code_transfer");
str const domains_code_conference("code_conf");
str const domains_code_trace("code_trace");
str const domains_code_vme("code_vme");
str const domains_code_vmd("code_vmd");
str const domains_code_barge("code_barge");
str const domains_code_listen("code_listen");
str const domains_code_teach("code_teach");
str const domains_code_white("code_white");
str const domains_code_black("code_black");
str const domains_code_page("code_page");
str const domains_code_seize("code_seize");
str const domains_code_unseize("code_unseize");
str const domains_code_callcell("code_callcell");
str const domains_code_wakeup("code_wakeup");
str const domains_code_credit("code_credit");
str const domains_code_cleanup("code_cleanup");
str const domains_code_pickup_cell("code_c1");
str const domains_code_transfer_cell("code_c2");
str const domains_email_from("email_from");
str const domains_email_user("email_user");
str const domains_email_pass("email_pass");
str const domains_email_smtp("email_smtp");
str const domains_email_starttls("email_starttls");
str const domains_email_cdr("email_cdr");
str const domains_default_dialplan("default_dialplan");
str const domains_max_accounts("max_accounts");
str const domains_max_extensions("max_extensions");
str const domains_max_calls("max_calls");
str const domains_mailbox_escape("mailbox_escape");
str const domains_record_annoucement("record_annoucement");
str const domains_lang_audio("lang_audio");
str const domains_lang_tones("lang_tones");
str const domains_moh("moh");
str const domains_tz("tz");
str const domains_dp("dp");
str const domains_country_code("country_code");
str const domains_area_code("area_code");
str const domains_language_web("lang_web");
str const domains_voicemail("voicemail");
str const domains_from_style("from_style");
str const domains_to_style("to_style");
str const domains_canonical_names("canon");
str const domains_park_reminder("park_reminder");
str const domains_emergency_numbers("e911");
str const domains_rec_hunt("rec_hunt");
str const domains_rec_acd("rec_acd");
str const domains_rec_extension("rec_extension");
str const domains_rec_internal("rec_internal");
str const domains_rec_external("rec_external");
str const domains_rec_emergency("rec_911");
str const domains_reset_dnd("reset_dnd");
str const domains_reset_hot("reset_hot");
str const domains_reset_block_cid("reset_block_cid");
str const domains_camp_enabled("camp_enabled");
str const domains_last_cmc("last_cmc");
str const domains_mailbox_call("mailbox_call");
str const domains_code_record_start("record_start");
str const domains_code_record_end("record_end");
str const domains_code_park_call("park_call");
str const domains_code_end_call("end_call");
str const domains_prov_user("prov_user");
str const domains_prov_pass("prov_pass");
str const domains_prov_pin("prov_pin");
str const domains_charge_beep("charge_beep");
str const domains_cdr_adr("cdr_adr");
str const domains_ani("ani");
str const domains_max_regs("max_regs");
str const domains_credit("credit");
str const domains_7digit_cell("seven_digits");
str const domains_email_black_call("email_dom_black_call");
str const domains_ringback_file("rb");
str const domains_cmc_mode("cmcmode");
str const domains_hide_user_alias("hide_user_alias");
str const domains_acct_list_size("acct_list_size");
str const domains_display_mac("display_mac");
str const domains_hyper_link("hyper_link");
str const domains_display_cell("display_cell");
str const domains_display_email("display_email");
str const domains_play_envelope("play_envelope");
str const domains_midnight_logout("midnight_logout");
str const domains_welcome_email("welcome_email");
str const domains_delete_alias("delete_alias");

// domain_alias
str const domain_alias_domain("domain");
str const domain_alias_name("name");

// users
str const users_alias("alias");
str const users_domain("domain");
str const users_type_name("type");
str const users_type_index("id");
str const users_disabled("disabled");
str const users_dialog_state("dialog_state");
str const users_dialog_version("dialog_version");
str const users_dialog_subscribe("dialog_subscribe");
str const users_dial_plan("dial_plan");
str const users_param1("param1");
str const users_param2("param2");
str const users_param3("param3");
str const users_epid("epid");
str const users_ani("ani");
str const users_email_cdr("email_cdr");
str const users_credit("credit");
str const users_ringback_file("rf");
str const users_cdr_time("cdr_time");

// user_alias
str const user_alias_user("user");
str const user_alias_domain("domain");
str const user_alias_name("name");
str const user_alias_display_name("display");

// extensions
str const extensions_sip_password("password");
str const extensions_web_password("web_pass");
str const extensions_admin("admin");
str const extensions_dial_plan("dial_plan");
str const extensions_first_name("first_name");
str const extensions_last_name("display_name");
str const extensions_auth_adr("auth_adr");
str const extensions_mb_enable("mb_enable");
str const extensions_mb_timeout("mb_timeout");
str const extensions_mb_pin("mb_pin");
str const extensions_mb_size("mb_size");
str const extensions_email_address("email_address");
str const extensions_email_vmail("email_vmail");
str const extensions_vmail_option("vmail_option");
str const extensions_email_missed("email_missed");
str const extensions_email_mb_full("email_mb_full");
str const extensions_email_all("email_all");
str const extensions_email_status("email_status");
str const extensions_email_black_call("email_black_call");
str const extensions_block_cid("block_cid");
str const extensions_anonymous("anonymous");
str const extensions_cfr("cfr");
str const extensions_cfa("cfa");
str const extensions_cfb("cfb");
str const extensions_cfn("cfn");
str const extensions_cfn_timeout("cfn_timeout");
str const extensions_cfd("cfd");
str const extensions_dnd("dnd");
str const extensions_vm_indicator("vm_indicator");
str const extensions_ua_type("ua_type");
str const extensions_mwi("mwi");
str const extensions_name_use("name_use");
str const extensions_personal("personal");
str const extensions_personal_greetings("personal_greetings");
str const extensions_call_return("call_return");
str const extensions_call_redial("call_redial");
str const extensions_mac("mac");
str const extensions_mailbox_copy("mailbox_access");
str const extensions_barge("barge");
str const extensions_listen("listen");
str const extensions_teach("teach");
str const extensions_disturb("disturb");
str const extensions_intercom("picom");
str const extensions_permission_call("pcall");
str const extensions_callcell("pcc");
str const extensions_change_redirect("predir");
str const extensions_cleanup("cleanup");
str const extensions_log_register("log_register");
str const extensions_rec_extension("rec_extension");
str const extensions_rec_internal("rec_internal");
str const extensions_rec_external("rec_external");
str const extensions_rec_emergency("rec_911");
str const extensions_available_timestamp("avail");
str const extensions_tz("tz");
str const extensions_language_web("lang_web");
str const extensions_language_audio("lang_audio");
str const extensions_dialog_buddies("buddies");
str const extensions_presence_buddies("presence");
str const extensions_lines("lines");
str const extensions_callwaiting("cw");
str const extensions_cell_display("cell_dis");
str const extensions_cell_mwi("cell_mwi");
str const extensions_cell_time("cell_time");
str const extensions_cell_night("cell_night");
str const extensions_cell_hunt("cell_hunt");
str const extensions_cell_acd("cell_acd");
str const extensions_cell_connect("cell_conn");
str const extensions_cell_click2dial("cell_c2d");
str const extensions_hours_mon("hours_mon");
str const extensions_hours_tue("hours_tue");
str const extensions_hours_wed("hours_wed");
str const extensions_hours_thu("hours_thu");
str const extensions_hours_fri("hours_fri");
str const extensions_hours_sat("hours_sat");
str const extensions_hours_sun("hours_sun");
str const extensions_hours_holiday("hours_holiday");
str const extensions_picture("picture");
str const extensions_codecs("codecs");
str const extensions_mailbox_escape("mailbox_escape");
str const extensions_profile("profile");
str const extensions_orbits("orbits");
str const extensions_pickup("pickups");
str const extensions_active_calls("active_calls");
str const extensions_emergency_destination("edest");
str const extensions_emergency_ani("eani");
str const extensions_wakeup("wakeup");
str const extensions_show_acds("showacd");
str const extensions_pacusers("pacusers");
str const extensions_max_regs("max_regs");
str const extensions_adrbook_pref("adrbook_pref");
str const extensions_adrbook_local_extns("include_local");
str const extensions_position("position");
str const extensions_showwac("show_wac");
str const extensions_no_vpa("no_vpa");

// login
str const login_extension("e");
str const login_group("g");
str const login_start("s");
str const login_end("n");
str const login_reason("r");

// macs
str const macs_adr("adr");
str const macs_user("user");

// cells
str const cells_number("number");
str const cells_user("user");

// attendants
str const attendants_excluded("excluded");
str const attendants_wavfile_0("wavfile");
str const attendants_wavfile_1("wf1");
str const attendants_wavfile_2("wf2");
str const attendants_wavfile_3("wf3");
str const attendants_wavfile_4("wf4");
str const attendants_wavfile_5("wf5");
str const attendants_condition_1("wc1");
str const attendants_condition_2("wc2");
str const attendants_condition_3("wc3");
str const attendants_condition_4("wc4");
str const attendants_condition_5("wc5");
str const attendants_flag("flag");
str const attendants_night("night");
str const attendants_timeout("timeout");
str const attendants_operator("operator");
str const attendants_name_trigger("name_trigger");
str const attendants_name_min_digits("min_digits");
str const attendants_first_lang("first_lang");
str const attendants_second_lang("second_lang");
str const attendants_code_0("code_0");
str const attendants_code_1("code_1");
str const attendants_code_2("code_2");
str const attendants_code_3("code_3");
str const attendants_code_4("code_4");
str const attendants_code_5("code_5");
str const attendants_code_6("code_6");
str const attendants_code_7("code_7");
str const attendants_code_8("code_8");
str const attendants_code_9("code_9");
str const attendants_input_0("input_0");
str const attendants_input_1("input_1");
str const attendants_input_2("input_2");
str const attendants_input_3("input_3");
str const attendants_input_4("input_4");
str const attendants_input_5("input_5");
str const attendants_input_6("input_6");
str const attendants_input_7("input_7");
str const attendants_input_8("input_8");
str const attendants_input_9("input_9");
str const attendants_prompt_0("prompt_0");
str const attendants_prompt_1("prompt_1");
str const attendants_prompt_2("prompt_2");
str const attendants_prompt_3("prompt_3");
str const attendants_prompt_4("prompt_4");
str const attendants_prompt_5("prompt_5");
str const attendants_prompt_6("prompt_6");
str const attendants_prompt_7("prompt_7");
str const attendants_prompt_8("prompt_8");
str const attendants_prompt_9("prompt_9");
str const attendants_def_gap("def_gap");
str const attendants_gap_0("gap_0");
str const attendants_gap_1("gap_1");
str const attendants_gap_2("gap_2");
str const attendants_gap_3("gap_3");
str const attendants_gap_4("gap_4");
str const attendants_gap_5("gap_5");
str const attendants_gap_6("gap_6");
str const attendants_gap_7("gap_7");
str const attendants_gap_8("gap_8");
str const attendants_gap_9("gap_9");
str const attendants_completion("completion");
str const attendants_record_code("record_code");
str const attendants_record_ext("record_ext");
str const attendants_verify("verify");
str const attendants_admin_account("admin");
str const attendants_hangup("hangup");
str const attendants_display("display");
str const attendants_say_enter_extension("se");
str const attendants_say_dial_by_name("sd");
str const attendants_say_stay_in_line("sl");
str const attendants_answer_wait("answer_wait");
str const attendants_welcome_loop("welcome_loop");
str const attendants_special_keys("special_key");
str const attendants_play_def("play_def");
str const attendants_def_file("def_file");

// auto_callbacks
str const auto_callback_fuser("fuser");
str const auto_callback_tuser("tuser");
str const auto_callback_number("number");
str const auto_callback_timestamp("ts");
str const auto_callback_active("active");

// callingcards
str const callingcards_block_cid("block_cid");
str const callingcards_num_id("num_id");
str const callingcards_allow_intern("intern");
str const callingcards_callback("callback");
str const callingcards_threshold("balthres");
str const callingcards_autodial("autodial");

// hunts
str const hunts_st1_ext("st1_ext");
str const hunts_st1_dur("st1_dur");
str const hunts_st2_ext("st2_ext");
str const hunts_st2_dur("st2_dur");
str const hunts_st3_ext("st3_ext");
str const hunts_st3_dur("st3_dur");
str const hunts_st4_ext("st4_ext");
str const hunts_melody("melody");
str const hunts_from_header("from_header");
str const hunts_display("display");
str const hunts_flag("flag");
str const hunts_night("night");
str const hunts_rec("rec");
str const hunts_moh("moh");

// hoots
str const hoots_extensions("ext");
str const hoots_display("display");
str const hoots_perm("perm");
str const hoots_mode("mode");
str const hoots_address("ip");
str const hoots_codec("codec");
str const hoots_record("record");

// srvflags
str const srvflags_state("state");
str const srvflags_last_state("last");
str const srvflags_display("display");
str const srvflags_allow_ext("allow_ext");
str const srvflags_mode("mode");
str const srvflags_mon("mon");
str const srvflags_tue("tue");
str const srvflags_wed("wed");
str const srvflags_thu("thu");
str const srvflags_fri("fri");
str const srvflags_sat("sat");
str const srvflags_sun("sun");
str const srvflags_holidays("holiday");
str const srvflags_sound("sound");

// ivrnodes
str const ivrnodes_wavfile("wavfile");
str const ivrnodes_match("match");
str const ivrnodes_match_from("match_from");
str const ivrnodes_match_to("match_to");
str const ivrnodes_soap_uri("soap_uri");
str const ivrnodes_admin_account("admin");
str const ivrnodes_name("display");
str const ivrnodes_timeout("timeout");
str const ivrnodes_mute("mute");

// acds
str const acd_wavfile0("wavfile0");
str const acd_wavfile1("wavfile1");
str const acd_wavfile2("wavfile2");
str const acd_wavfile3("wavfile3");
str const acd_wavfile4("wavfile4");
str const acd_wavfile5("wavfile5");
str const acd_wavfile6("wavfile6");
str const acd_wavfile7("wavfile7");
str const acd_wavfile8("wavfile8");
str const acd_wavfile9("wavfile9");
str const acd_logged_agents("agents");
str const acd_all_agents("all_agents");
str const acd_escalation_agents("escagents");
str const acd_escalation_time("esctime");
str const acd_gap_time("gap_time");
str const acd_distribution("distribution");
str const acd_recover_time("recover_time");
str const acd_melody("melody");
str const acd_email_connect_flag("ecf");
str const acd_email_connect_content("ecc");
str const acd_im_destinations("im");
str const acd_timeout("timeout");
str const acd_redirect("redirect");
str const acd_key0("key0");
str const acd_key1("key1");
str const acd_key2("key2");
str const acd_key3("key3");
str const acd_key4("key4");
str const acd_key5("key5");
str const acd_key6("key6");
str const acd_key7("key7");
str const acd_key8("key8");
str const acd_key9("key9");
str const acd_flag("flag");
str const acd_night("night");
str const acd_admin_account("admin");
str const acd_speed_limit("speed_limit");
str const acd_last_state("last_state");
str const acd_from_header("from_header");
str const acd_display("display");
str const acd_algorithm("algorithm");
str const acd_insert_front("ipos");
str const acd_schedule_delay("delay");
str const acd_agent_usage("usage");
str const acd_jump_in("jump");
str const acd_connect_type("contyp");
str const acd_wait_time("wait_time");
str const acd_wait_target("wait_dest");
str const acd_moh("moh");
str const acd_manager("manager");
str const acd_ringback("ringback");
str const acd_add_cmc("add_cmc");
str const acd_add_adrbook("add_adr");
str const acd_minstaff("minstaff");
str const acd_rec("rec");
str const acd_pull_policy("policy");
str const acd_read_pos("readpos");
str const acd_forced_logout("logout");
str const acd_priority("prio");
str const acd_max_calls("maxcall");
str const acd_multiple_calls("multicall");
str const acd_soap_welcome("soap_welcome");
str const acd_primary_logged_out("primary_logged_out");
str const acd_all_logged_out("all_logged_out");
str const acd_all_unregistered("all_unregistered");

// conferences
str const conferences_name("name");
str const conferences_type("type");
str const conferences_mod_pin("pin");
str const conferences_user_pin("upin");
str const conferences_length("length");
str const conferences_intro("intro");
str const conferences_lang("language");

// orbits
str const orbits_name("name");
str const orbits_moh("moh");
str const orbits_reminder_duration("reminder");

// schedules
str const schedules_confid("id");
str const schedules_name("name");
str const schedules_user_pin("upin");
str const schedules_mod_pin("mpin");
str const schedules_start("start");
str const schedules_end("end");
str const schedules_moderator("moderator");
str const schedules_emails("emails");
str const schedules_record("record");
str const schedules_mod_enter("mod_enter");
str const schedules_mod_exit("mod_exit");

// wipers
str const wiper_context("context");
str const wiper_filename("name");
str const wiper_info("info");

// registrations
str const registrations_domain("domain");
str const registrations_from("from");
str const registrations_to("to");
str const registrations_fuser("fuser");
str const registrations_tuser("tuser");
str const registrations_rdate("date");
str const registrations_adate("ad");
str const registrations_contact("contact");
str const registrations_instance("instance");
str const registrations_callid("callid");
str const registrations_event("event");
str const registrations_parameter("parameter");
str const registrations_www("www");
str const registrations_user_agent("user_agent");
str const registrations_adr("adr");
str const registrations_state("state");
str const registrations_dialog_version("dv");
str const registrations_buttons("buttons");

// regidx
str const regidx_tuser("user");
str const regidx_reg("reg");
str const regidx_event("event");

// dial_plan
str const dial_plan_name("name");
str const dial_plan_domain("domain");
str const dial_plan_global("global");

// dial_plan_entry
str const dial_plan_entry_id("id");
str const dial_plan_entry_preference("preference");
str const dial_plan_entry_trunk("trunk");
str const dial_plan_entry_pattern("pattern");
str const dial_plan_entry_replacement("replacement");
str const dial_plan_entry_cmc("cmc");

// cobjs
str const cobj_cid("id");
str const cobj_primary_leg("leg");
str const cobj_from("from");
str const cobj_to("to");
str const cobj_segment_start("ss");
str const cobj_segment_type("st");
str const cobj_duration_ivr("dw");
str const cobj_duration_ring("dr");
str const cobj_duration_talk("dt");
str const cobj_hold_start("hs");
str const cobj_duration_hold("dh");
str const cobj_termination_reason("tr");
str const cobj_state("state");
str const cobj_ivr_type("type");
str const cobj_ivr_state("is");
str const cobj_ivr_files("if");
str const cobj_ivr_var1("i1");
str const cobj_ivr_var2("i2");
str const cobj_ivr_var3("i3");
str const cobj_ivr_var4("i4");
str const cobj_ivr_var5("i5");
str const cobj_ivr_var6("i6");
str const cobj_ivr_var7("i7");
str const cobj_ivr_user("iu");
str const cobj_ivr_extension("ia");
str const cobj_domain("domain");
str const cobj_clip("clip");
str const cobj_lang("lang");
str const cobj_history("history");
str const cobj_diversion("diversion");
str const cobj_loop("loop");
str const cobj_cmc("cmc");
str const cobj_priority("priority");
str const cobj_co_preference("tp");
str const cobj_priority_911("911");

// legs
str const leg_reference("ref");
str const leg_call_id("id");
str const leg_sip_id("cid");
str const leg_extension("ext");
str const leg_trunk("trunk");
str const leg_registration("reg");
str const leg_inbound("inbound");
str const leg_from("from");
str const leg_to("to");
str const leg_state("state");
str const leg_start("start");
str const leg_connect("connect");
str const leg_dtmf_digits("digits");
str const leg_dtmf_stamp("stamp");
str const leg_connect_symbol("symbol");
str const leg_group_party("party");
str const leg_charge_user("cu");
str const leg_charge_remote_party("cr");
str const leg_charge_price("cp");
str const leg_charge_duration("cd");
str const leg_charge_cost("cc");
str const leg_secure("sec");
str const leg_codec("codec");
str const leg_tap("tap");
str const leg_listener("listener");
str const leg_source("source");
str const leg_rec("rec");
str const leg_picture("pic");
str const leg_dp_prio("prio");
str const leg_cqdr("stat");
str const leg_tapi("tapi");
str const leg_number("number");
str const leg_disconnect_reason("reason");
str const leg_redirect_num("redirect");
str const leg_call_type("type");
str const leg_play("play");
str const leg_cti_id("cti");

// messages
str const messages_user("user");
str const messages_from("from");
str const messages_to("to");
str const messages_start("start");
str const messages_duration("duration");
str const messages_new("new");
str const messages_attribute("urgent");
str const messages_type("type");
str const messages_filename("filename");
str const messages_comment("comment");
str const messages_callid("callid");

// adrbook
str const adrbook_domain("domain");
str const adrbook_user("user");
str const adrbook_number("number");
str const adrbook_first_name("first");
str const adrbook_last_name("name");
str const adrbook_speed("speed");
str const adrbook_display_number("display_number");
str const adrbook_type("type");
str const adrbook_cmc("cmc");
str const adrbook_comment("comment");
str const adrbook_expires("expires");
str const adrbook_agent("agent");

// trunks
str const trunks_name("name");
str const trunks_type("type");
str const trunks_to("to");
str const trunks_domain("domain");
str const trunks_uuid("uuid");
str const trunks_direction("dir");
str const trunks_disabled("dis");
str const trunks_reg_global("global");
str const trunks_reg_display("reg_display");
str const trunks_reg_account("reg_account");
str const trunks_reg_registrar("reg_registrar");
str const trunks_reg_keep("reg_keep");
str const trunks_reg_user("reg_user");
str const trunks_reg_pass("reg_pass");
str const trunks_require("require");
str const trunks_icid_value("icid");
str const trunks_outbound_proxy("outbound_proxy");
str const trunks_ani("remote_party");
str const trunks_dial_extension("dial_extension");
str const trunks_prefix("prefix");
str const trunks_status("status");
str const trunks_status_minor("minor");
str const trunks_trusted("trusted");
str const trunks_accept_redirect("redirect");
str const trunks_rfcrtp("rfcrtp");
str const trunks_use_uuid("use_uuid");
str const trunks_ring180("ring180");
str const trunks_failover("failover");
str const trunks_privacy("privacy");
str const trunks_glob("glob");
str const trunks_request_timeout("request_timeout");
str const trunks_codecs("codecs");
str const trunks_codec_lock("codec_lock");
str const trunks_expires("expires");
str const trunks_send_email("send_email");
str const trunks_from_user("from_user");
str const trunks_tel("tel");
str const trunks_analog("analog");
str const trunks_use_epid("use_epid");
str const trunks_transcode_dtmf("dtmf");
str const trunks_currency("cur");
str const trunks_associated_addresses("aadr");
str const trunks_interoffice("interoffice");
str const trunks_dialplan("dialplan");
str const trunks_trust_line("trust_line");
str const trunks_type_gateway("gateway");
str const trunks_type_proxy("proxy");
str const trunks_type_register("register");

// rates
str const rate_trunk("trunk");
str const rate_name("name");
str const rate_prefix("prefix");
str const rate_price("price");
str const rate_period("period");
str const rate_upfront("upfront");

// trunk_cdr
str const trunk_cdr_primary_cid("cid");
str const trunk_cdr_from("f");
str const trunk_cdr_to("t");
str const trunk_cdr_direction("o");
str const trunk_cdr_remote_party("r");
str const trunk_cdr_local_party("l");
str const trunk_cdr_trunk("i");
str const trunk_cdr_cost("u");
str const trunk_cdr_domain("d");
str const trunk_cdr_start("s");
str const trunk_cdr_connect("c");
str const trunk_cdr_end("e");
str const trunk_cdr_ipadr("p");
str const trunk_cdr_quality_report("vq");
str const trunk_cdr_cmc("cmc");
str const trunk_cdr_rec_location("rec");
str const trunk_cdr_type("y");
str const trunk_cdr_ivr_ext("x");

// ext_cdr
str const ext_cdr_primary_cid("cid");
str const ext_cdr_call_id("i");
str const ext_cdr_from("f");
str const ext_cdr_to("t");
str const ext_cdr_direction("o");
str const ext_cdr_extension("u");
str const ext_cdr_redirect("r");
str const ext_cdr_domain("d");
str const ext_cdr_start("s");
str const ext_cdr_connect("c");
str const ext_cdr_end("e");
str const ext_cdr_ipadr("p");
str const ext_cdr_quality_report("vq");
str const ext_cdr_call_type("ct");
str const ext_cdr_cmc("cmc");
str const ext_cdr_rec_location("rec");
str const ext_cdr_type("y");

// ivr_cdr
str const ivr_cdr_primary_cid("cid");
str const ivr_cdr_type("y");
str const ivr_cdr_user("u");
str const ivr_cdr_extension("e");
str const ivr_cdr_from("f");
str const ivr_cdr_to("t");
str const ivr_cdr_domain("d");
str const ivr_cdr_language("l");
str const ivr_cdr_time_start("s");
str const ivr_cdr_duration_ivr("di");
str const ivr_cdr_duration_ring("dr");
str const ivr_cdr_duration_talk("dt");
str const ivr_cdr_duration_hold("dh");
str const ivr_cdr_reason("r");

// colines
str const coline_trunk("trunk");
str const coline_type("type");
str const coline_leg("leg");
str const coline_seized_user("user");
str const coline_seized_timestamp("ts");

// lamps
str const lamp_user("user");
str const lamp_state("state");
str const lamp_from("from");
str const lamp_to("to");
str const lamp_number("number");

// mohs
str const moh_name("name");
str const moh_type("type");
str const moh_file("file");
str const moh_string("string");
str const moh_domain("domain");

// button_lists
str const button_list_name("name");
str const button_list_domain("domain");
str const button_list_user("user");

// buttons
str const buttons_profile("profile");
str const buttons_number("number");
str const buttons_type("type");
str const buttons_parameter("parameter");
str const buttons_user("user");
str const buttons_line("line");
str const buttons_label("label");

// pnp_parms
str const pnp_parm_name("name");
str const pnp_parm_value("value");
str const pnp_parm_active("active");
str const pnp_parm_display("display");
str const pnp_parm_vendor("vendor");

// accesslist
str const accesslist_adr("adr");
str const accesslist_mask("mask");
str const accesslist_type("type");
str const accesslist_reason("reason");
str const accesslist_expires("expires");

// webpages
str const webpage_name("name");
str const webpage_domain("domain");
str const webpage_user("user");
str const webpage_content("content");
str const webpage_timestamp("timestamp");
str const webpage_editor("editor");

// certificates
str const certificate_private("private");
str const certificate_public("public");
str const certificate_subject("subject");
str const certificate_type("type");

namespace {

struct column_decl {
    str const* name;
    bool indexed;
};

// Each table's columns in the order that fixes their positions.
constexpr column_decl domains_columns[] = {
    {&domains_name, true},
    {&domains_display_name, false},
    {&domains_cfn_timeout, false},
    {&domains_mb_timeout, false},
    {&domains_mb_size, false},
    {&domains_mb_pinsize, false},
    {&domains_mb_enter_pin, false},
    {&domains_trust_callerid, false},
    {&domains_disa_callid, false},
    {&domains_mb_prefix, false},
    {&domains_max_mb_duration, false},
    {&domains_code_park, false},
    {&domains_code_retrieve, false},
    {&domains_code_pickup, false},
    {&domains_code_connect, false},
    {&domains_code_return, false},
    {&domains_code_redial, false},
    {&domains_code_cfr, false},
    {&domains_code_cfaa, false},
    {&domains_code_cfae, false},
    {&domains_code_cfad, false},
    {&domains_code_cfbe, false},
    {&domains_code_cfbd, false},
    {&domains_code_cfne, false},
    {&domains_code_cfnd, false},
    {&domains_code_bcide, false},
    {&domains_code_bcidd, false},
    {&domains_code_banoe, false},
    {&domains_code_banod, false},
    {&domains_code_dnde, false},
    {&domains_code_dndd, false},
    {&domains_code_agent_login, false},
    {&domains_code_agent_logout, false},
    {&domains_code_clrvm, false},
    {&domains_code_intercom, false},
    {&domains_code_govm, false},
    {&domains_code_rec, false},
    {&domains_code_transfer, false},
    {&domains_code_conference, false},
    {&domains_code_trace, false},
    {&domains_code_vme, false},
    {&domains_code_vmd, false},
    {&domains_code_barge, false},
    {&domains_code_listen, false},
    {&domains_code_teach, false},
    {&domains_code_white, false},
    {&domains_code_black, false},
    {&domains_code_page, false},
    {&domains_code_seize, false},
    {&domains_code_unseize, false},
    {&domains_code_callcell, false},
    {&domains_code_wakeup, false},
    {&domains_code_credit, false},
    {&domains_code_cleanup, false},
    {&domains_code_pickup_cell, false},
    {&domains_code_transfer_cell, false},
    {&domains_email_from, false},
    {&domains_email_user, false},
    {&domains_email_pass, false},
    {&domains_email_smtp, false},
    {&domains_email_starttls, false},
    {&domains_email_cdr, false},
    {&domains_default_dialplan, false},
    {&domains_max_accounts, false},
    {&domains_max_extensions, false},
    {&domains_max_calls, false},
    {&domains_mailbox_escape, false},
    {&domains_record_annoucement, false},
    {&domains_lang_audio, false},
    {&domains_lang_tones, false},
    {&domains_moh, false},
    {&domains_tz, false},
    {&domains_dp, false},
    {&domains_country_code, false},
    {&domains_area_code, false},
    {&domains_language_web, false},
    {&domains_voicemail, false},
    {&domains_from_style, false},
    {&domains_to_style, false},
    {&domains_canonical_names, false},
    {&domains_park_reminder, false},
    {&domains_emergency_numbers, false},
    {&domains_rec_hunt, false},
    {&domains_rec_acd, false},
    {&domains_rec_extension, false},
    {&domains_rec_internal, false},
    {&domains_rec_external, false},
    {&domains_rec_emergency, false},
    {&domains_reset_dnd, false},
    {&domains_reset_hot, false},
    {&domains_reset_block_cid, false},
    {&domains_camp_enabled, false},
    {&domains_last_cmc, false},
    {&domains_mailbox_call, false},
    {&domains_code_record_start, false},
    {&domains_code_record_end, false},
    {&domains_code_park_call, false},
    {&domains_code_end_call, false},
    {&domains_prov_user, false},
    {&domains_prov_pass, false},
    {&domains_prov_pin, false},
    {&domains_charge_beep, false},
    {&domains_cdr_adr, false},
    {&domains_ani, false},
    {&domains_max_regs, false},
    {&domains_credit, false},
    {&domains_7digit_cell, false},
    {&domains_email_black_call, false},
    {&domains_ringback_file, false},
    {&domains_cmc_mode, false},
    {&domains_hide_user_alias, false},
    {&domains_acct_list_size, false},
    {&domains_display_mac, false},
    {&domains_hyper_link, false},
    {&domains_display_cell, false},
    {&domains_display_email, false},
    {&domains_play_envelope, false},
    {&domains_midnight_logout, false},
    {&domains_welcome_email, false},
    {&domains_delete_alias, false},
};
constexpr column_decl domain_alias_columns[] = {
    {&domain_alias_domain, true},
    // Every request looks its host up here: indexed, not scanned.
    {&domain_alias_name, true},
};
constexpr column_decl users_columns[] = {
    {&users_alias, false},
    {&users_domain, true},
    {&users_type_name, true},
    {&users_type_index, true},
    {&users_disabled, false},
    {&users_dialog_state, false},
    {&users_dialog_version, false},
    {&users_dialog_subscribe, false},
    {&users_dial_plan, false},
    {&users_param1, false},
    {&users_param2, false},
    {&users_param3, false},
    {&users_epid, true},
    {&users_ani, false},
    {&users_email_cdr, false},
    {&users_credit, false},
    {&users_ringback_file, false},
    {&users_cdr_time, false},
};
constexpr column_decl user_alias_columns[] = {
    {&user_alias_user, true},
    {&user_alias_domain, true},
    // Every request looks its user up by name: indexed, not scanned.
    {&user_alias_name, true},
    {&user_alias_display_name, false},
};
constexpr column_decl extensions_columns[] = {
    {&extensions_sip_password, false},
    {&extensions_web_password, false},
    {&extensions_admin, false},
    {&extensions_dial_plan, false},
    {&extensions_first_name, false},
    {&extensions_last_name, false},
    {&extensions_auth_adr, false},
    {&extensions_mb_enable, false},
    {&extensions_mb_timeout, false},
    {&extensions_mb_pin, false},
    {&extensions_mb_size, false},
    {&extensions_email_address, false},
    {&extensions_email_vmail, false},
    {&extensions_vmail_option, false},
    {&extensions_email_missed, false},
    {&extensions_email_mb_full, false},
    {&extensions_email_all, false},
    {&extensions_email_status, false},
    {&extensions_email_black_call, false},
    {&extensions_block_cid, false},
    {&extensions_anonymous, false},
    {&extensions_cfr, true},
    {&extensions_cfa, false},
    {&extensions_cfb, false},
    {&extensions_cfn, false},
    {&extensions_cfn_timeout, false},
    {&extensions_cfd, false},
    {&extensions_dnd, false},
    {&extensions_vm_indicator, false},
    {&extensions_ua_type, false},
    {&extensions_mwi, false},
    {&extensions_name_use, false},
    {&extensions_personal, false},
    {&extensions_personal_greetings, false},
    {&extensions_call_return, false},
    {&extensions_call_redial, false},
    {&extensions_mac, true},
    {&extensions_mailbox_copy, false},
    {&extensions_barge, false},
    {&extensions_listen, false},
    {&extensions_teach, false},
    {&extensions_disturb, false},
    {&extensions_intercom, false},
    {&extensions_permission_call, false},
    {&extensions_callcell, false},
    {&extensions_change_redirect, false},
    {&extensions_cleanup, false},
    {&extensions_log_register, false},
    {&extensions_rec_extension, false},
    {&extensions_rec_internal, false},
    {&extensions_rec_external, false},
    {&extensions_rec_emergency, false},
    {&extensions_available_timestamp, false},
    {&extensions_tz, false},
    {&extensions_language_web, false},
    {&extensions_language_audio, false},
    {&extensions_dialog_buddies, false},
    {&extensions_presence_buddies, false},
    {&extensions_lines, false},
    {&extensions_callwaiting, false},
    {&extensions_cell_display, false},
    {&extensions_cell_mwi, false},
    {&extensions_cell_time, false},
    {&extensions_cell_night, false},
    {&extensions_cell_hunt, false},
    {&extensions_cell_acd, false},
    {&extensions_cell_connect, false},
    {&extensions_cell_click2dial, false},
    {&extensions_hours_mon, false},
    {&extensions_hours_tue, false},
    {&extensions_hours_wed, false},
    {&extensions_hours_thu, false},
    {&extensions_hours_fri, false},
    {&extensions_hours_sat, false},
    {&extensions_hours_sun, false},
    {&extensions_hours_holiday, false},
    {&extensions_picture, false},
    {&extensions_codecs, false},
    {&extensions_mailbox_escape, false},
    {&extensions_profile, false},
    {&extensions_orbits, false},
    {&extensions_pickup, false},
    {&extensions_active_calls, false},
    {&extensions_emergency_destination, false},
    {&extensions_emergency_ani, false},
    {&extensions_wakeup, false},
    {&extensions_show_acds, false},
    {&extensions_pacusers, false},
    {&extensions_max_regs, false},
    {&extensions_adrbook_pref, false},
    {&extensions_adrbook_local_extns, false},
    {&extensions_position, false},
    {&extensions_showwac, false},
    {&extensions_no_vpa, false},
};
constexpr column_decl login_columns[] = {
    {&login_extension, true},
    {&login_group, true},
    {&login_start, false},
    {&login_end, false},
    {&login_reason, false},
};
constexpr column_decl macs_columns[] = {
    {&macs_adr, true},
    {&macs_user, true},
};
constexpr column_decl cells_columns[] = {
    {&cells_number, true},
    {&cells_user, true},
};
constexpr column_decl attendants_columns[] = {
    {&attendants_excluded, false},
    {&attendants_wavfile_0, false},
    {&attendants_wavfile_1, false},
    {&attendants_wavfile_2, false},
    {&attendants_wavfile_3, false},
    {&attendants_wavfile_4, false},
    {&attendants_wavfile_5, false},
    {&attendants_condition_1, false},
    {&attendants_condition_2, false},
    {&attendants_condition_3, false},
    {&attendants_condition_4, false},
    {&attendants_condition_5, false},
    {&attendants_flag, false},
    {&attendants_night, false},
    {&attendants_timeout, false},
    {&attendants_operator, false},
    {&attendants_name_trigger, false},
    {&attendants_name_min_digits, false},
    {&attendants_first_lang, false},
    {&attendants_second_lang, false},
    {&attendants_code_0, false},
    {&attendants_code_1, false},
    {&attendants_code_2, false},
    {&attendants_code_3, false},
    {&attendants_code_4, false},
    {&attendants_code_5, false},
    {&attendants_code_6, false},
    {&attendants_code_7, false},
    {&attendants_code_8, false},
    {&attendants_code_9, false},
    {&attendants_input_0, false},
    {&attendants_input_1, false},
    {&attendants_input_2, false},
    {&attendants_input_3, false},
    {&attendants_input_4, false},
    {&attendants_input_5, false},
    {&attendants_input_6, false},
    {&attendants_input_7, false},
    {&attendants_input_8, false},
    {&attendants_input_9, false},
    {&attendants_prompt_0, false},
    {&attendants_prompt_1, false},
    {&attendants_prompt_2, false},
    {&attendants_prompt_3, false},
    {&attendants_prompt_4, false},
    {&attendants_prompt_5, false},
    {&attendants_prompt_6, false},
    {&attendants_prompt_7, false},
    {&attendants_prompt_8, false},
    {&attendants_prompt_9, false},
    {&attendants_def_gap, false},
    {&attendants_gap_0, false},
    {&attendants_gap_1, false},
    {&attendants_gap_2, false},
    {&attendants_gap_3, false},
    {&attendants_gap_4, false},
    {&attendants_gap_5, false},
    {&attendants_gap_6, false},
    {&attendants_gap_7, false},
    {&attendants_gap_8, false},
    {&attendants_gap_9, false},
    {&attendants_completion, false},
    {&attendants_record_code, false},
    {&attendants_record_ext, false},
    {&attendants_verify, false},
    {&attendants_admin_account, false},
    {&attendants_hangup, false},
    {&attendants_display, false},
    {&attendants_say_enter_extension, false},
    {&attendants_say_dial_by_name, false},
    {&attendants_say_stay_in_line, false},
    {&attendants_answer_wait, false},
    {&attendants_welcome_loop, false},
    {&attendants_special_keys, false},
    {&attendants_play_def, false},
    {&attendants_def_file, false},
};
constexpr column_decl auto_callbacks_columns[] = {
    {&auto_callback_fuser, false},
    {&auto_callback_tuser, false},
    {&auto_callback_number, false},
    {&auto_callback_timestamp, false},
    {&auto_callback_active, false},
};
constexpr column_decl callingcards_columns[] = {
    {&callingcards_block_cid, false},
    {&callingcards_num_id, false},
    {&callingcards_allow_intern, false},
    {&callingcards_callback, false},
    {&callingcards_threshold, false},
    {&callingcards_autodial, false},
};
constexpr column_decl hunts_columns[] = {
    {&hunts_st1_ext, false},
    {&hunts_st1_dur, false},
    {&hunts_st2_ext, false},
    {&hunts_st2_dur, false},
    {&hunts_st3_ext, false},
    {&hunts_st3_dur, false},
    {&hunts_st4_ext, false},
    {&hunts_melody, false},
    {&hunts_from_header, false},
    {&hunts_display, false},
    {&hunts_flag, false},
    {&hunts_night, false},
    {&hunts_rec, false},
    {&hunts_moh, false},
};
constexpr column_decl hoots_columns[] = {
    {&hoots_extensions, false},
    {&hoots_display, false},
    {&hoots_perm, false},
    {&hoots_mode, false},
    {&hoots_address, false},
    {&hoots_codec, false},
    {&hoots_record, false},
};
constexpr column_decl srvflags_columns[] = {
    {&srvflags_state, false},
    {&srvflags_last_state, false},
    {&srvflags_display, false},
    {&srvflags_allow_ext, false},
    {&srvflags_mode, false},
    {&srvflags_mon, false},
    {&srvflags_tue, false},
    {&srvflags_wed, false},
    {&srvflags_thu, false},
    {&srvflags_fri, false},
    {&srvflags_sat, false},
    {&srvflags_sun, false},
    {&srvflags_holidays, false},
    {&srvflags_sound, false},
};
constexpr column_decl ivrnodes_columns[] = {
    {&ivrnodes_wavfile, false},
    {&ivrnodes_match, false},
    {&ivrnodes_match_from, false},
    {&ivrnodes_match_to, false},
    {&ivrnodes_soap_uri, false},
    {&ivrnodes_admin_account, false},
    {&ivrnodes_name, false},
    {&ivrnodes_timeout, false},
    {&ivrnodes_mute, false},
};
constexpr column_decl acds_columns[] = {
    {&acd_wavfile0, false},
    {&acd_wavfile1, false},
    {&acd_wavfile2, false},
    {&acd_wavfile3, false},
    {&acd_wavfile4, false},
    {&acd_wavfile5, false},
    {&acd_wavfile6, false},
    {&acd_wavfile7, false},
    {&acd_wavfile8, false},
    {&acd_wavfile9, false},
    {&acd_logged_agents, false},
    {&acd_all_agents, false},
    {&acd_escalation_agents, false},
    {&acd_escalation_time, false},
    {&acd_gap_time, false},
    {&acd_distribution, false},
    {&acd_recover_time, false},
    {&acd_melody, false},
    {&acd_email_connect_flag, false},
    {&acd_email_connect_content, false},
    {&acd_im_destinations, false},
    {&acd_timeout, false},
    {&acd_redirect, false},
    {&acd_key0, false},
    {&acd_key1, false},
    {&acd_key2, false},
    {&acd_key3, false},
    {&acd_key4, false},
    {&acd_key5, false},
    {&acd_key6, false},
    {&acd_key7, false},
    {&acd_key8, false},
    {&acd_key9, false},
    {&acd_flag, false},
    {&acd_night, false},
    {&acd_admin_account, false},
    {&acd_speed_limit, false},
    {&acd_last_state, false},
    {&acd_from_header, false},
    {&acd_display, false},
    {&acd_algorithm, false},
    {&acd_insert_front, false},
    {&acd_schedule_delay, false},
    {&acd_agent_usage, false},
    {&acd_jump_in, false},
    {&acd_connect_type, false},
    {&acd_wait_time, false},
    {&acd_wait_target, false},
    {&acd_moh, false},
    {&acd_manager, false},
    {&acd_ringback, false},
    {&acd_add_cmc, false},
    {&acd_add_adrbook, false},
    {&acd_minstaff, false},
    {&acd_rec, false},
    {&acd_pull_policy, false},
    {&acd_read_pos, false},
    {&acd_forced_logout, false},
    {&acd_priority, false},
    {&acd_max_calls, false},
    {&acd_multiple_calls, false},
    {&acd_soap_welcome, false},
    {&acd_primary_logged_out, false},
    {&acd_all_logged_out, false},
    {&acd_all_unregistered, false},
};
constexpr column_decl conferences_columns[] = {
    {&conferences_name, false},
    {&conferences_type, false},
    {&conferences_mod_pin, true},
    {&conferences_user_pin, true},
    {&conferences_length, false},
    {&conferences_intro, false},
    {&conferences_lang, false},
};
constexpr column_decl orbits_columns[] = {
    {&orbits_name, false},
    {&orbits_moh, false},
    {&orbits_reminder_duration, false},
};
constexpr column_decl schedules_columns[] = {
    {&schedules_confid, true},
    {&schedules_name, false},
    {&schedules_user_pin, true},
    {&schedules_mod_pin, true},
    {&schedules_start, false},
    {&schedules_end, false},
    {&schedules_moderator, true},
    {&schedules_emails, false},
    {&schedules_record, false},
    {&schedules_mod_enter, false},
    {&schedules_mod_exit, false},
};
constexpr column_decl wipers_columns[] = {
    {&wiper_context, true},
    {&wiper_filename, true},
    {&wiper_info, false},
};
constexpr column_decl registrations_columns[] = {
    {&registrations_domain, false},
    {&registrations_from, false},
    {&registrations_to, false},
    {&registrations_fuser, true},
    {&registrations_tuser, true},
    {&registrations_rdate, false},
    {&registrations_adate, false},
    {&registrations_contact, false},
    {&registrations_instance, true},
    {&registrations_callid, true},
    {&registrations_event, true},
    {&registrations_parameter, true},
    {&registrations_www, false},
    {&registrations_user_agent, false},
    {&registrations_adr, false},
    {&registrations_state, false},
    {&registrations_dialog_version, false},
    {&registrations_buttons, false},
};
constexpr column_decl regidx_columns[] = {
    {&regidx_tuser, true},
    {&regidx_reg, true},
    {&regidx_event, false},
};
constexpr column_decl dial_plan_columns[] = {
    {&dial_plan_name, false},
    {&dial_plan_domain, true},
    {&dial_plan_global, false},
};
constexpr column_decl dial_plan_entry_columns[] = {
    {&dial_plan_entry_id, true},
    {&dial_plan_entry_preference, false},
    {&dial_plan_entry_trunk, false},
    {&dial_plan_entry_pattern, false},
    {&dial_plan_entry_replacement, false},
    {&dial_plan_entry_cmc, false},
};
constexpr column_decl cobjs_columns[] = {
    {&cobj_cid, true},
    {&cobj_primary_leg, false},
    {&cobj_from, false},
    {&cobj_to, false},
    {&cobj_segment_start, false},
    {&cobj_segment_type, false},
    {&cobj_duration_ivr, false},
    {&cobj_duration_ring, false},
    {&cobj_duration_talk, false},
    {&cobj_hold_start, false},
    {&cobj_duration_hold, false},
    {&cobj_termination_reason, false},
    {&cobj_state, false},
    {&cobj_ivr_type, true},
    {&cobj_ivr_state, true},
    {&cobj_ivr_files, false},
    {&cobj_ivr_var1, false},
    {&cobj_ivr_var2, false},
    {&cobj_ivr_var3, false},
    {&cobj_ivr_var4, false},
    {&cobj_ivr_var5, false},
    {&cobj_ivr_var6, false},
    {&cobj_ivr_var7, false},
    {&cobj_ivr_user, true},
    {&cobj_ivr_extension, true},
    {&cobj_domain, true},
    {&cobj_clip, false},
    {&cobj_lang, false},
    {&cobj_history, false},
    {&cobj_diversion, false},
    {&cobj_loop, false},
    {&cobj_cmc, false},
    {&cobj_priority, false},
    {&cobj_co_preference, false},
};
constexpr column_decl legs_columns[] = {
    {&leg_reference, true},
    {&leg_call_id, true},
    {&leg_sip_id, true},
    {&leg_extension, true},
    {&leg_trunk, true},
    {&leg_registration, false},
    {&leg_inbound, false},
    {&leg_from, false},
    {&leg_to, false},
    {&leg_state, false},
    {&leg_start, false},
    {&leg_connect, false},
    {&leg_dtmf_digits, false},
    {&leg_dtmf_stamp, false},
    {&leg_connect_symbol, false},
    {&leg_group_party, false},
    {&leg_charge_user, false},
    {&leg_charge_remote_party, false},
    {&leg_charge_price, false},
    {&leg_charge_duration, false},
    {&leg_charge_cost, false},
    {&leg_secure, false},
    {&leg_codec, false},
    {&leg_tap, false},
    {&leg_listener, false},
    {&leg_source, false},
    {&leg_rec, false},
    {&leg_picture, false},
    {&leg_dp_prio, false},
    {&leg_cqdr, false},
    {&leg_tapi, false},
    {&leg_number, false},
    {&leg_disconnect_reason, false},
    {&leg_redirect_num, false},
    {&leg_call_type, false},
    {&leg_play, false},
    {&leg_cti_id, true},
};
constexpr column_decl messages_columns[] = {
    {&messages_user, true},
    {&messages_from, false},
    {&messages_to, false},
    {&messages_start, true},
    {&messages_duration, false},
    {&messages_new, false},
    {&messages_attribute, false},
    {&messages_type, false},
    {&messages_filename, true},
    {&messages_comment, true},
    {&messages_callid, true},
};
constexpr column_decl adrbook_columns[] = {
    {&adrbook_domain, true},
    {&adrbook_user, true},
    {&adrbook_number, true},
    {&adrbook_first_name, false},
    {&adrbook_last_name, false},
    {&adrbook_speed, true},
    {&adrbook_display_number, false},
    {&adrbook_type, false},
    {&adrbook_cmc, true},
    {&adrbook_comment, false},
    {&adrbook_expires, true},
    {&adrbook_agent, false},
};
constexpr column_decl trunks_columns[] = {
    {&trunks_name, false},
    {&trunks_type, false},
    {&trunks_to, false},
    {&trunks_domain, true},
    {&trunks_uuid, false},
    {&trunks_direction, false},
    {&trunks_disabled, false},
    {&trunks_reg_global, false},
    {&trunks_reg_display, false},
    {&trunks_reg_account, false},
    {&trunks_reg_registrar, false},
    {&trunks_reg_keep, false},
    {&trunks_reg_user, false},
    {&trunks_reg_pass, false},
    {&trunks_require, false},
    {&trunks_icid_value, false},
    {&trunks_outbound_proxy, false},
    {&trunks_ani, false},
    {&trunks_dial_extension, false},
    {&trunks_prefix, false},
    {&trunks_status, false},
    {&trunks_status_minor, false},
    {&trunks_trusted, false},
    {&trunks_accept_redirect, false},
    {&trunks_rfcrtp, false},
    {&trunks_use_uuid, false},
    {&trunks_ring180, false},
    {&trunks_failover, false},
    {&trunks_privacy, false},
    {&trunks_glob, false},
    {&trunks_request_timeout, false},
    {&trunks_codecs, false},
    {&trunks_codec_lock, false},
    {&trunks_expires, false},
    {&trunks_send_email, false},
    {&trunks_from_user, false},
    {&trunks_tel, false},
    {&trunks_analog, false},
    {&trunks_use_epid, false},
    {&trunks_transcode_dtmf, false},
    {&trunks_currency, false},
    {&trunks_associated_addresses, false},
    {&trunks_interoffice, false},
    {&trunks_dialplan, false},
    {&trunks_trust_line, false},
};
constexpr column_decl rates_columns[] = {
    {&rate_trunk, true},
    {&rate_name, false},
    {&rate_prefix, true},
    {&rate_price, false},
    {&rate_period, false},
    {&rate_upfront, false},
};
constexpr column_decl trunk_cdr_columns[] = {
    {&trunk_cdr_primary_cid, false},
    {&trunk_cdr_from, false},
    {&trunk_cdr_to, false},
    {&trunk_cdr_direction, false},
    {&trunk_cdr_remote_party, false},
    {&trunk_cdr_local_party, true},
    {&trunk_cdr_trunk, true},
    {&trunk_cdr_cost, false},
    {&trunk_cdr_domain, true},
    {&trunk_cdr_start, false},
    {&trunk_cdr_connect, false},
    {&trunk_cdr_end, false},
    {&trunk_cdr_ipadr, false},
    {&trunk_cdr_quality_report, false},
    {&trunk_cdr_cmc, false},
    {&trunk_cdr_rec_location, false},
    {&trunk_cdr_type, false},
    {&trunk_cdr_ivr_ext, false},
};
constexpr column_decl ext_cdr_columns[] = {
    {&ext_cdr_primary_cid, false},
    {&ext_cdr_call_id, true},
    {&ext_cdr_from, false},
    {&ext_cdr_to, false},
    {&ext_cdr_direction, false},
    {&ext_cdr_extension, true},
    {&ext_cdr_redirect, false},
    {&ext_cdr_domain, false},
    {&ext_cdr_start, false},
    {&ext_cdr_connect, false},
    {&ext_cdr_end, false},
    {&ext_cdr_ipadr, false},
    {&ext_cdr_quality_report, false},
    {&ext_cdr_call_type, false},
    {&ext_cdr_cmc, false},
    {&ext_cdr_rec_location, false},
    {&ext_cdr_type, false},
};
constexpr column_decl ivr_cdr_columns[] = {
    {&ivr_cdr_primary_cid, false},
    {&ivr_cdr_type, false},
    {&ivr_cdr_user, true},
    {&ivr_cdr_extension, true},
    {&ivr_cdr_from, false},
    {&ivr_cdr_to, false},
    {&ivr_cdr_domain, true},
    {&ivr_cdr_language, false},
    {&ivr_cdr_time_start, false},
    {&ivr_cdr_duration_ivr, false},
    {&ivr_cdr_duration_ring, false},
    {&ivr_cdr_duration_talk, false},
    {&ivr_cdr_duration_hold, false},
    {&ivr_cdr_reason, false},
};
constexpr column_decl colines_columns[] = {
    {&coline_trunk, true},
    {&coline_type, false},
    {&coline_leg, true},
    {&coline_seized_user, true},
    {&coline_seized_timestamp, false},
};
constexpr column_decl lamps_columns[] = {
    {&lamp_user, true},
    {&lamp_state, false},
    {&lamp_from, false},
    {&lamp_to, false},
    {&lamp_number, false},
};
constexpr column_decl mohs_columns[] = {
    {&moh_name, false},
    {&moh_type, false},
    {&moh_file, false},
    {&moh_string, false},
    {&moh_domain, false},
};
constexpr column_decl button_lists_columns[] = {
    {&button_list_name, false},
    {&button_list_domain, true},
    {&button_list_user, true},
};
constexpr column_decl buttons_columns[] = {
    {&buttons_profile, true},
    {&buttons_number, true},
    {&buttons_type, false},
    {&buttons_parameter, false},
    {&buttons_user, true},
    {&buttons_line, true},
    {&buttons_label, true},
};
constexpr column_decl pnp_parms_columns[] = {
    {&pnp_parm_name, true},
    {&pnp_parm_value, false},
    {&pnp_parm_active, false},
    {&pnp_parm_display, false},
    {&pnp_parm_vendor, false},
};
constexpr column_decl accesslist_columns[] = {
    {&accesslist_adr, false},
    {&accesslist_mask, false},
    {&accesslist_type, false},
    {&accesslist_reason, false},
    {&accesslist_expires, true},
};
constexpr column_decl webpages_columns[] = {
    {&webpage_name, true},
    {&webpage_domain, false},
    {&webpage_user, false},
    {&webpage_content, false},
    {&webpage_timestamp, false},
    {&webpage_editor, false},
};
constexpr column_decl certificates_columns[] = {
    {&certificate_private, false},
    {&certificate_public, false},
    {&certificate_subject, true},
    {&certificate_type, false},
};

template <std::size_t n> void declare(table& t, column_decl const (&columns)[n])
{
    for (column_decl const& c : columns)
        t.add_column(*c.name, c.indexed);
}

template <std::size_t n> void load(table& t, str const& name, column_decl const (&columns)[n])
{
    declare(t, columns);
    t.read_table(name, 0, 0);
}

struct named_table {
    str const* name;
    table* t;
};

// The names callers from outside may use, in the order they are tried.
// "webpages" is not among them, nor "legs".
constexpr str const* existing_names[] = {&c_domains, &c_domain_alias, &c_users, &c_user_alias, &c_registrations,
    &c_regidx, &c_dial_plan, &c_dial_plan_entry, &c_extensions, &c_login, &c_attendants, &c_trunks, &c_hunts, &c_hoots,
    &c_srvflags, &c_ivrnodes, &c_conferences, &c_orbits, &c_schedules, &c_wipers, &c_adrbook, &c_cobjs, &c_ivr_cdr,
    &c_messages, &c_acds, &c_callingcards, &c_auto_callbacks, &c_colines, &c_lamps, &c_mohs, &c_button_lists,
    &c_buttons, &c_pnp_parms, &c_accesslist, &c_macs, &c_cells, &c_rates, &c_trunk_cdr, &c_ext_cdr, &c_certificates};

// What get_table knows: "webpages" is found here although it does not
// "exist" for outside callers; "legs" is not.
constexpr named_table known_tables[] = {{&c_domains, &domains}, {&c_domain_alias, &domain_alias}, {&c_users, &users},
    {&c_user_alias, &user_alias}, {&c_registrations, &registrations}, {&c_regidx, &regidx}, {&c_dial_plan, &dial_plan},
    {&c_dial_plan_entry, &dial_plan_entry}, {&c_extensions, &extensions}, {&c_login, &login},
    {&c_attendants, &attendants}, {&c_callingcards, &callingcards}, {&c_auto_callbacks, &auto_callbacks},
    {&c_trunks, &trunks}, {&c_hunts, &hunts}, {&c_hoots, &hoots}, {&c_srvflags, &srvflags}, {&c_ivrnodes, &ivrnodes},
    {&c_acds, &acds}, {&c_conferences, &conferences}, {&c_orbits, &orbits}, {&c_schedules, &schedules},
    {&c_wipers, &wipers}, {&c_adrbook, &adrbook}, {&c_cobjs, &cobjs}, {&c_ivr_cdr, &ivr_cdr}, {&c_messages, &messages},
    {&c_colines, &colines}, {&c_lamps, &lamps}, {&c_mohs, &mohs}, {&c_button_lists, &button_lists},
    {&c_buttons, &buttons}, {&c_pnp_parms, &pnp_parms}, {&c_accesslist, &accesslist}, {&c_webpages, &webpages},
    {&c_macs, &macs}, {&c_cells, &cells}, {&c_rates, &rates}, {&c_trunk_cdr, &trunk_cdr}, {&c_ext_cdr, &ext_cdr},
    {&c_certificates, &certificates}};

// The tables that load_cdr_tables reads, in its order.
constexpr named_table background_tables[] = {{&c_trunk_cdr, &trunk_cdr}, {&c_ext_cdr, &ext_cdr}, {&c_ivr_cdr, &ivr_cdr},
    {&c_rates, &rates}, {&c_adrbook, &adrbook}};

// Set once load_cdr_tables has read the background tables.
bool background_loaded = false;
// The background tables clear_tables emptied in memory while a restored
// archive may bring their files back: they must be looked at again.
std::vector<table const*> stale_background;

bool background_is_stale(table const& t)
{
    return std::find(stale_background.begin(), stale_background.end(), &t) != stale_background.end();
}

// A background table is named as soon as it is declared, and takes its next
// row id from disk, above the index file and every row file: a row added
// before the background load then gets an id of its own and is written to
// its own file, which the load reads back, instead of being lost or
// overwriting a stored row.
void name_background_table(table& t, str const& name)
{
    if (!t.name.empty() && !background_is_stale(t))
        return;
    t.name = name;
    t.read_ids();
}

// Reads a background table from disk. Rows held so far have been written to
// files the load reads back; one whose write failed is kept from memory.
void read_background_table(table& t, str const& name, int pause, int every)
{
    std::map<int, std::map<str, str>> unsaved;
    for (auto const& [id, r] : t.rows) {
        if (r.dirty)
            t.get(id, unsaved[id]);
    }
    for (auto& [id, values] : unsaved) {
        t.write_row(id, false);
        if (!t.rows[id].dirty)
            values.clear();
    }
    t.read_table(name, pause, every);
    for (auto const& [id, values] : unsaved) {
        if (values.empty() || t.has_row(id))
            continue;
        t.set(id, values);
        t.write_row(id, false);
    }
}

} // namespace

bool table_exists(str const& name)
{
    for (str const* n : existing_names) {
        if (*n == name)
            return true;
    }
    return false;
}

table& get_table(str const& name)
{
    for (named_table const& k : known_tables) {
        if (*k.name == name)
            return *k.t;
    }
    log_msg(log_group::general, 0, str::sprintf("Table %s not found", str::arg_str(name)), str::null);
    return dummy;
}

namespace {

void clear_and_flush(std::vector<table*> const& cleared)
{
    for (table* t : cleared) {
        t->delete_row();
        for (named_table const& b : background_tables)
            if (b.t == t && !background_is_stale(*t))
                stale_background.push_back(t);
    }
    // The files of the emptied tables are gone before a restore writes its
    // own: no removal (nor an older write) is left to land on them.
    flush_tables();
}

} // namespace

void clear_tables()
{
    clear_and_flush({&domains, &domain_alias, &users, &user_alias, &extensions, &login, &attendants, &auto_callbacks,
        &callingcards, &hunts, &hoots, &srvflags, &ivrnodes, &acds, &conferences, &orbits, &schedules, &wipers,
        &registrations, &regidx, &dial_plan, &dial_plan_entry, &cobjs, &ivr_cdr, &adrbook, &messages, &trunks,
        &colines, &lamps, &mohs, &button_lists, &buttons, &pnp_parms, &accesslist, &webpages, &rates, &trunk_cdr,
        &ext_cdr, &certificates});
}

void clear_tables(std::vector<str> const& names)
{
    std::vector<table*> cleared;
    for (str const& name : names)
        for (named_table const& k : known_tables)
            if (*k.name == name)
                cleared.push_back(k.t);
    clear_and_flush(cleared);
}

void init_tables()
{
    load(domains, c_domains, domains_columns);
    load(domain_alias, c_domain_alias, domain_alias_columns);
    load(users, c_users, users_columns);
    load(user_alias, c_user_alias, user_alias_columns);
    load(extensions, c_extensions, extensions_columns);
    load(login, c_login, login_columns);
    load(macs, c_macs, macs_columns);
    load(cells, c_cells, cells_columns);

    load(attendants, c_attendants, attendants_columns);
    load(auto_callbacks, c_auto_callbacks, auto_callbacks_columns);
    load(callingcards, c_callingcards, callingcards_columns);
    load(hunts, c_hunts, hunts_columns);
    load(hoots, c_hoots, hoots_columns);
    load(srvflags, c_srvflags, srvflags_columns);
    load(ivrnodes, c_ivrnodes, ivrnodes_columns);
    load(acds, c_acds, acds_columns);
    load(conferences, c_conferences, conferences_columns);
    load(orbits, c_orbits, orbits_columns);
    load(schedules, c_schedules, schedules_columns);
    load(wipers, c_wipers, wipers_columns);

    // A binding has no instance, event or parameter as a rule: no index
    // entries for those.
    registrations.skip_empty_in_indexes();
    registrations.reserve_ids(4096);
    load(registrations, c_registrations, registrations_columns);
    load(regidx, c_regidx, regidx_columns);
    load(dial_plan, c_dial_plan, dial_plan_columns);
    load(dial_plan_entry, c_dial_plan_entry, dial_plan_entry_columns);

    // Call objects and legs are made with add_row only: a set on a gone row
    // must not bring it back.
    cobjs.dont_create();
    load(cobjs, c_cobjs, cobjs_columns);
    legs.dont_create();
    load(legs, c_legs, legs_columns);

    // Read now as well as by load_cdr_tables: the black list, speed dials
    // and client matter codes live here, and a call in the first seconds
    // must not get past a black-listed number.
    adrbook.use_binary();
    declare(adrbook, adrbook_columns);
    name_background_table(adrbook, c_adrbook);
    read_background_table(adrbook, c_adrbook, 0, 1);

    load(messages, c_messages, messages_columns);
    load(trunks, c_trunks, trunks_columns);
    load(colines, c_colines, colines_columns);
    load(lamps, c_lamps, lamps_columns);
    load(mohs, c_mohs, mohs_columns);
    load(button_lists, c_button_lists, button_lists_columns);
    load(buttons, c_buttons, buttons_columns);
    load(pnp_parms, c_pnp_parms, pnp_parms_columns);
    load(accesslist, c_accesslist, accesslist_columns);

    webpages.use_binary();
    load(webpages, c_webpages, webpages_columns);

    load(certificates, c_certificates, certificates_columns);

    // After a restore: the background tables were emptied in memory and
    // their restored files lie on disk. Once the background load is past, it
    // will not come again, so they are read here; before it, taking the next
    // row ids from disk is enough until it runs.
    for (named_table const& b : background_tables) {
        if (!background_is_stale(*b.t))
            continue;
        if (background_loaded)
            read_background_table(*b.t, *b.name, 0, 0);
        else
            name_background_table(*b.t, *b.name);
    }
    stale_background.clear();
}

void init_cdrs_tables()
{
    trunk_cdr.use_binary();
    declare(trunk_cdr, trunk_cdr_columns);
    name_background_table(trunk_cdr, c_trunk_cdr);
    ext_cdr.use_binary();
    declare(ext_cdr, ext_cdr_columns);
    name_background_table(ext_cdr, c_ext_cdr);
    ivr_cdr.use_binary();
    declare(ivr_cdr, ivr_cdr_columns);
    name_background_table(ivr_cdr, c_ivr_cdr);
}

void init_rate_table()
{
    declare(rates, rates_columns);
    name_background_table(rates, c_rates);
    // Read now, not with the large record tables: a call placed before the
    // background load reached the rates would go through a rated trunk
    // uncharged. The table is small; the background load reads it again.
    read_background_table(rates, c_rates, 0, 1);
}

void load_cdr_tables()
{
    for (named_table const& b : background_tables) {
        // Reading a table flushes every queued row first, under the lock: a
        // document's thousands of rows still queued would hold the exchange
        // for all of their writing. They are waited for here, off the lock;
        // a disk that keeps failing them leaves the flush to try once, as
        // ever.
        wait_tables_written(30000);
        mutex_lock lock(ctrl_run_mutex);
        read_background_table(*b.t, *b.name, 10, 100);
        if (b.t->count() > 0)
            log_msg(log_group::general, 5,
                str::sprintf("Table %s: Finished reading %d rows", str::arg_str(*b.name), str::arg_int(b.t->count())),
                str::null);
    }
    mutex_lock lock(ctrl_run_mutex);
    background_loaded = true;
}
