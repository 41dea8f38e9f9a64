#include "foundation/gstrings.h"

// Truth values
[[maybe_unused]] static str const t("true");
[[maybe_unused]] static str const f("false");

// Transports, schemes and address words
str const c_udp("udp");
str const c_tcp("tcp");
str const c_tls("tls");
str const c_sip("sip");
str const c_sips("sips");
str const c_http("http");
str const c_https("https");
str const c_soap("soap");
str const c_soaps("soaps");
str const c_ip("ip");
str const c_tftp("tftp");
str const c_tftps("tftp/");
str const c_rtp("rtp");
str const c_tcp_socket("tcp_socket");
str const c_trunk_loopback("lo");
str const c_transport("transport");
str const c_sipc("sip:");
str const c_telc("+");
str const c_transporte(";transport=");
str const c_http_css("http://");
str const c_https_css("https://");
str const c_localhost("localhost");
str const c_socket_tunnel("t:");

// Directions of trunk lines and calls
str const c_input("i");
str const c_output("o");
str const c_dir_in("in");
str const c_dir_out("out");

// Request methods
str const c_register("REGISTER");
str const c_post("POST");
str const c_get("GET");
str const c_put("PUT");

// Languages
str const lang_en("en");
str const lang_de("de");
str const lang_empty_str("{}");

// Header names
str const c_from("From");
str const c_to("To");
str const c_call_id("Call-Id");
str const c_cseq("CSeq");
str const c_content_type("Content-Type");
str const c_content_length("Content-Length");
str const c_mime_version("MIME-Version");
str const c_contact("Contact");
str const c_expires("Expires");
str const c_route("Route");
str const c_record_route("Record-Route");
str const c_via("Via");
str const c_max_forwards("Max-Forwards");
str const c_user_agent("User-Agent");
str const c_alert_info("Alert-Info");
str const c_call_info("Call-Info");
str const c_answer_mode("Answer-Mode");
str const c_subscription_state("Subscription-State");
str const c_remote_party_id("Remote-Party-ID");
str const c_hprivacy("Privacy");
str const c_reason("Reason");
str const c_preferred_identity("P-Preferred-Identity");
str const c_asserted_identity("P-Asserted-Identity");
str const c_charging_vector("P-Charging-Vector");
str const c_sip_etag("SIP-ETag");
str const c_www_authenticate("WWW-Authenticate");
str const c_authorization("Authorization");
str const c_proxy_authenticate("Proxy-Authenticate");
str const c_proxy_authorization("Proxy-Authorization");
str const c_authentication_info("Authentication-Info");
str const c_refer_to("Refer-To");
str const c_proxy_require("Proxy-Require");
str const c_warning("Warning");
str const c_event("Event");
str const c_supported("Supported");
str const c_require("Require");
str const c_rack("RAck");
str const c_rseq("RSeq");
str const c_allow_events("Allow-Events");
str const c_retry_after("Retry-After");
str const c_diversion("Diversion");
str const c_related_call("Related-Call-ID");
str const c_allow("Allow");
str const c_content_disposition("Content-Disposition");
str const c_accept("Accept");
str const c_replaces("Replaces");

// Compact header names
str const c_f("f");
str const c_t("t");
str const c_i("i");
str const c_c("c");
str const c_l("l");
str const c_m("m");
str const c_v("v");

// Header values and parameters
str const c_subscription_state_active("active;expires=");
str const c_subscription_state_terminated("terminated;reason=noresource");
str const c_party("party");
str const c_party_called("called");
str const c_party_calling("calling");
str const c_screen("screen");
str const c_screen_yes("yes");
str const c_privacy("privacy");
str const c_privacy_full("full");
str const c_rpi("rpi");
str const c_rfc3325("rfc3325");
str const c_nohide("nohide");
str const c_pai("pai");
str const c_kelo("kelo");
str const c_flow_id("flow-id");
str const c_reg_id("reg-id");
str const c_received("received");
str const c_maddr("maddr");
str const c_rport("rport");
str const c_branch("branch");
str const c_lr("lr");
str const c_path("path");
str const c_lexpires("expires");
str const c_supported_list("100rel, replaces, norefersub");
str const c_100rel("100rel");
str const c_allow_events_list("refer");
str const c_eventlist("eventlist");
str const c_render("render");
str const c_allow_list("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
str const c_com_nortelnetworks_firewall("com.nortelnetworks.firewall");
str const c_epid("epid");
str const c_anonymous("anonymous");
str const c_anonymous_invalid("\"Anonymous\" <sip:anonymous@anonymous.invalid>");

// Authentication words
str const c_digest("Digest");
str const c_ntlm("NTLM");
str const c_response("response");
str const c_nonce("nonce");
str const c_username("username");
str const c_realm("realm");
str const c_targetname("targetname");
str const c_gssapi_data("gssapi-data");
str const c_uri("uri");
str const c_qop("qop");
str const c_stale("stale");
str const c_opaque("opaque");
str const c_nextnonce("nextnonce");
str const c_cnonce("cnonce");
str const c_nonce_count("nc");

// Reason phrases
str const c_ok("Ok");
str const c_trying("Trying");
str const c_180_ringing("Ringing");
str const c_session_progress("Session Progress");
str const c_accepted("Accepted");
str const c_request_terminated("Request Terminated");
str const c_call_completed_elsewhere("Call Completed Elsewhere");
str const c_busy("Busy Here");
str const c_permission_denied("Permission Denied");
str const c_authentication_required("Authentication Required");
str const c_not_found("Not Found");
str const c_unspecified_error("Unspecified Error");
str const c_not_available("Not Available");
str const c_too_many_registrations("Too Many Registrations");
str const c_bad_event("Bad Event");
str const c_not_possible("Registration Not Possible");
str const c_line_unavailable("Line Unavailable");
str const c_service_unavailable("Service Unavailable");
str const c_forbidden("Forbidden");
str const c_unauthorized("Unauthorized");
str const c_temporarily_unavailable("Temporarily Unavailable");
str const c_request_timeout("Request Timeout");
str const c_not_supported("Not Implemented");
str const c_does_not_exist("Call/Transaction Does Not Exist");
str const c_loop_detected("Loop Detected");
str const c_unsupported_media("Unsupported Media Type");
str const c_already_exists("Already Exists");
str const c_black_listed("Black listed Number");

// Event packages, content types and transfer encodings
str const c_event_mwi("message-summary");
str const c_event_dialog("dialog");
str const c_event_x_tapi("x-tapi");
str const c_event_presence("presence");
str const c_event_presence_winfo("presence.winfo");
str const c_event_as_feature_event("as-feature-event");
str const c_x_pbx_config("x-pbx-config");
str const c_type_dialog("application/dialog-info+xml");
str const c_type_mwi("application/simple-message-summary");
str const c_type_x_tapi("application/x-tapi");
str const c_type_x_www_form_urlencoded("application/x-www-form-urlencoded");
str const c_application_xml("text/xml");
str const c_application_sdp("application/sdp");
str const c_application_buttons("application/x-buttons");
str const c_application_dtmf_relay("application/dtmf-relay");
str const c_message_sipfrag("message/sipfrag");
str const c_text_plain("text/plain");
str const c_text_plain_utf8("text/plain;charset=\"us-ascii\"");
str const c_text_html_utf8("text/html;charset=\"utf-8\"");
str const c_image_bmp("image/bmp");
str const c_image_png("image/png");
str const c_multipart("multipart");
str const c_multipart_mime("multipart/mixed;boundary=");
str const c_multipart_mixed("multipart/mixed");
str const c_multipart_alternative("multipart/alternative;boundary=");
str const c_base64("base64");
str const c_quoted_printable("quoted-printable");
str const c_7bit("7bit");
str const c_8bit("8bit");

// SDP words
str const c_sendrecv("sendrecv");
str const c_recvonly("recvonly");
str const c_sendonly("sendonly");
str const c_inactive("inactive");
str const c_active("active");
str const c_multicast("multicast");
str const c_aprefix("a=");
str const c_rtpmap("rtpmap");
str const c_ptime("ptime");
str const c_rtcp("rtcp");
str const c_rtcp_xr("rtcp-xr");
str const c_telephone_event("telephone-event");
str const c_crypto_suite_aes0("AES_CM_128_HMAC_SHA1_0");
str const c_crypto_suite_aes32("AES_CM_128_HMAC_SHA1_32");
str const c_crypto_suite_aes80("AES_CM_128_HMAC_SHA1_80");

// Account types
str const c_type_mailbox("mailbox");
str const c_type_attendant("attendant");
str const c_type_caller("caller");
str const c_type_extcall("extcall");
str const c_type_hunt("hunt");
str const c_type_acd("acd");
str const c_type_hoot("hoot");
str const c_type_orbit("orbit");
str const c_type_conference("conference");
str const c_type_starcode("starcode");
str const c_type_srvflag("srvflag");
str const c_type_ivrnode("ivrnode");
str const c_type_click2dial("click2dial");
str const c_type_trunk("trunk");

// Call states, hang-up reasons, results, login actions and policies
str const c_idle("idle");
str const c_ringback("ringback");
str const c_alerting("alerting");
str const c_connected("connected");
str const c_terminated("terminated");
str const c_onhold("onhold");
str const c_holding("holding");
str const c_seized("seized");
str const c_barge("barge");
str const c_teach("teach");
str const c_listen("listen");
str const c_reason_redirect("redirected");
str const c_reason_normal("normal");
str const hangup_reason_cancel("cancel");
str const hangup_reason_bye("bye");
str const hangup_reason_reject("reject");
str const hangup_reason_busydetected("busy");
str const hangup_reason_oneway("oneway");
str const hangup_reason_nomedia("nomedia");
str const hangup_reason_callduration("duration");
str const hangup_reason_timeout("timeout");
str const service_access_result_success("RG");
str const service_access_result_noringing("NR");
str const login_action_logout("logout");
str const login_action_login("login");
str const login_action_dnd("dnd");
str const login_action_registration("reg");
str const policy_always("always");
str const policy_challenge("challenge");
str const c_purpose_wakeup("wakeup");
str const c_purpose_callback("callback");

// Prompt paths: "$a/" is the prompt directory of the call's language, "$m/" and "$t/" the shared sound directories
str const c_file_ringback("$t/ringback.wav");
str const c_file_redirecting("$a/pb_hold_redirect.wav");
str const c_file_noise("$m/noise.wav");
str const c_file_moh("moh.wav");
str const c_file_dingdong("$m/dingdong.wav");
str const c_file_dongding("$m/dongding.wav");
str const mb_beep("$m/mb_beep.wav");
str const bi_charge1("$m/bi_charge1.wav");
str const bi_charge3("$m/bi_charge3.wav");
str const bi_from("$a/bi_from.wav");
str const c_press0("$a/bi_press_0.wav");
str const c_press1("$a/bi_press_1.wav");
str const c_press2("$a/bi_press_2.wav");
str const c_press3("$a/bi_press_3.wav");
str const c_press4("$a/bi_press_4.wav");
str const c_press5("$a/bi_press_5.wav");
str const c_press6("$a/bi_press_6.wav");
str const c_press7("$a/bi_press_7.wav");
str const c_press8("$a/bi_press_8.wav");
str const c_press9("$a/bi_press_9.wav");
str const c_press_pound("$a/bi_press_pound.wav");
str const c_press_star("$a/bi_press_star.wav");
str const bi_minus("$a/bi_minus.wav");
str const ex_your_credit("$a/ex_your_credit.wav");
str const bi_space("space10");
str const bi_space2("space20");
str const bi_space5("space50");
str const bi_spaceh("space5");

// File names, extensions and directories
str const c_message_wav("message.wav");
str const c_playback_wav("playback.wav");
str const c_certificate_cert("certificate.cert");
str const c_wav(".wav");
str const c_bmp(".bmp");
str const c_recordings("recordings");
str const c_images("images");
str const c_xcgi("x.cgi");
str const c_performance_image("performance");
str const c_wavein("wavein");
str const c_click_to_dial("remote_call.htm");
str const c_pac_click_to_dial("pac_remote_call.htm");
str const c_file("file");

// Single characters
str const c_star("*");
str const c_pound("#");
str const c_plus("+");
str const c_minus("-");
str const c_fslash("/");
str const c_bslash("\\");
str const c_colon(": ");

// Raw byte values, built from bytes rather than text
namespace {
// Any routable public address serves: it is only a destination for finding the
// local address of the default route.
unsigned char const public_ip_adr_bytes[4] = {198, 41, 0, 4};
unsigned char const zero4_bytes[4] = {0, 0, 0, 0};
unsigned char const zero8_bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
unsigned char const zero16_bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
unsigned char const ipv6_loopback_bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
unsigned char const ipv4_loopback_bytes[4] = {127, 0, 0, 1};
} // namespace
str const c_public_ip_adr(public_ip_adr_bytes, int(sizeof public_ip_adr_bytes));
str const c_0_0_0_0(zero4_bytes, int(sizeof zero4_bytes));
str const c_00000000(zero8_bytes, int(sizeof zero8_bytes));
str const c_0000000000000000(zero16_bytes, int(sizeof zero16_bytes));
str const c_0000000000000001(ipv6_loopback_bytes, int(sizeof ipv6_loopback_bytes));
str const c_127_0_0_1(ipv4_loopback_bytes, int(sizeof ipv4_loopback_bytes));

// Form fields, keywords and option values
str const c_trunk("trunk");
str const c_dialplan("dialplan");
str const c_button("button");
str const c_notfound("notfound");
str const c_pickup("pickup");
str const c_presence("presence");
str const c_black("black");
str const c_white("white");
str const c_domain("domain");
str const c_search("search");
str const c_maxlen("maxlen");
str const c_user("user");
str const c_console("console");
str const c_login_name("login_name");
str const c_phone("phone");
str const c_lang("lang");
str const c_date("date");
str const c_delalias("delalias");
str const c_id("id");
str const c_queue("queue");
str const c_orbit("orbit");
str const c_filename("filename");
str const c_host("host");
str const c_scheme("scheme");
str const c_ext("ext");
str const c_name("name");
str const c_all("all");
str const c_ask("ask");
str const c_reject("reject");
str const c_display("display");
str const c_custom("custom");
str const c_cmc1("cmc1");
str const c_password("password");
str const c_alias_hint("alias_hint");
str const c_check_hint("check_hint");
str const c_wav_hint("wav_hint");
str const c_image_hint("image_hint");
str const c_update_hint("update_hint");
str const c_skip("skip");
str const c_max_accounts("max_accounts");
str const c_max_extensions("max_extensions");
str const c_max_calls("max_calls");
str const c_max_regs("max_regs");
str const c_registered("registered");
str const c_coline("coline");
str const c_view_type("view_type");
str const c_check_sync("check-sync");
str const c_personal("personal");
str const c_account_action("acc_action");
str const c_calls("calls");
str const c_msg("msg");
str const c_on("on");
str const c_off("off");
str const c_vmail_attach("attach");
str const c_vmail_plain("plain");
str const c_vmail_none("none");
str const c_vmail_read("read");
str const c_vmail_delete("delete");
str const c_vmail_keep("keep");
str const c_dest("dest");
str const c_source("src");
str const c_auth("auth");
str const c_selected(" selected=\"selected\"");
str const c_provisioning1("provisioning");
str const c_provisioning2("prov");
str const c_specify("specify");
str const c_dnd("dnd");
str const c_login("login");
str const c_cell("cell");
str const c_record("record");
str const c_page("page");
str const c_redirect("redirect");
str const c_mwi("mwi");
str const c_outbound("outbound");
// Default of the provisioning-password setting, not a built-in password.
str const default_domain_password("qimbrelt");
