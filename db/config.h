#pragma once
// The numbered settings: the system-wide configuration, one text value per id,
// kept in "pbx.xml" in the working directory.
//
// Code reads settings by id; the configuration file, documents and forms name
// them. Ids never change meaning. Values are text: booleans "true" and
// "false", numbers in decimal, the empty text for "not set".
//
// config_mutex guards the values only while one is copied or assigned. The
// logging thread reads "log_keep" while it holds log_mutex, so nothing here
// logs, or changes the log, while it holds config_mutex.

#include <utility>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"

// The configuration file, relative to the working directory: "pbx.xml" unless
// "--config" names another.
extern str config_file;
// The default configuration: "default.tar" unless "--default" names another.
extern str default_file;

struct ctrl_settings {
    // Id 23 has no name: the switch of log group 11 (web client), which only
    // the start-up and writes by id set.
    enum setting : int {
        log_level = 0,
        log_filename = 1,
        log_length = 2,
        log_keep = 3,
        log_sip_register = 4,
        log_sip_subnot = 5,
        log_sip_options = 6,
        log_sip_dialog = 7,
        log_sip_watchlist = 8,
        log_sip_level = 9,
        log_sip_routing = 10,
        log_event_general = 11,
        log_event_sip = 12,
        log_event_media = 13,
        log_event_app = 14,
        log_event_email = 15,
        log_event_web = 16,
        log_event_register = 17,
        log_event_snmp = 18,
        log_event_ldap = 19,
        log_event_trunk = 20,
        log_event_soap = 21,
        log_event_tftp = 22,
        log_event_pstn = 24,
        log_event_tls = 25,
        reboot = 26,
        show_gain = 27,
        dtmf_gain = 28,
        tone_gain = 29,
        tone_thres = 30,
        tone_repeat = 31,
        affinity_mask = 32,
        mos_threshold = 33,
        email_cpu_limit = 34,
        email_trunk_change = 35,
        email_regstatus = 37,
        email_restart_system = 38,
        email_new_recording = 39,
        email_coline_allocation = 40,
        email_trunk_failover = 41,
        email_emergency_call = 42,
        email_rtp_timeout = 43,
        email_call_timeout = 44,
        email_address_change = 45,
        email_bye_no_media = 46,
        email_cpu_report = 47,
        email_blacklist_ip = 48,
        email_page_failure = 49,
        blacklist_expires = 50,
        blacklist_attempts = 51,
        blacklist_period = 52,
        version = 53,
        blacklist_window = 57,
        code_ipadr = 59,
        code_restore = 60,
        code_fabtest = 61,
        code_version = 62,
        sys_name = 63,
        max_loop = 64,
        extended_status = 65,
        trunk_reinvite = 66,
        ip_http_port = 67,
        ip_https_port = 68,
        ip_sip_udp_port = 69,
        ip_sip_tcp_port = 70,
        ip_sip_tls_port = 71,
        ip_snmp_port = 72,
        ip_snmp_community = 73,
        ip_tftp_port = 74,
        ip_ldap_port = 75,
        ip_replacement_list = 76,
        ip_routing_list = 77,
        c2d_root = 78,
        max_udp_invite = 79,
        tftp_write = 80,
        tftp_log = 81,
        pnp_use_mac = 82,
        port_begin = 83,
        port_end = 84,
        port_bind4 = 85,
        port_bind6 = 86,
        ip_manual_ip1 = 87,
        ip_manual_ip2 = 88,
        http_tls_web = 89,
        http_rate = 90,
        http_threads = 91,
        sip_rate = 92,
        sip_threads = 93,
        pw_user = 94,
        pw_pass = 95,
        pw_trusted = 96,
        password_policy = 97,
        allow_empty_passwords = 98,
        session_timeout = 99,
        timeout_connected = 100,
        timeout_hold = 101,
        timeout_conference = 102,
        allow_pass_through = 103,
        cookie_duration = 104,
        seize_timeout = 105,
        tcpcon_web = 106,
        tcpcon_sip = 107,
        soap_trusted_ip = 108,
        snmp_trusted_ip = 109,
        web_width = 110,
        write_dict = 111,
        cdr_keep = 112,
        cdr_list_size = 113,
        button_speed_on_idle = 114,
        button_speed_on_busy = 115,
        conf_terminate = 116,
        conf_list = 117,
        conf_mute = 118,
        conf_unmute = 119,
        conf_muteall = 120,
        conf_unmuteall = 121,
        min_expires = 122,
        max_expires = 123,
        save_registration = 124,
        cdr_email_size = 125,
        symmetrical_rtp = 126,
        jitter_advance = 127,
        ring180 = 128,
        packet_size = 129,
        rtcp_loss_rle = 130,
        rtcp_dup_rle = 131,
        rtcp_rcpt_times = 132,
        rtcp_rcvr_rtt = 133,
        rtcp_stat_summary = 134,
        rtcp_voip_metrics = 135,
        always_send_ptime = 136,
        max_regs = 137,
        short_header = 138,
        support_update = 139,
        search_audio = 140,
        codec_preference = 141,
        codec_lock = 142,
        mcast_addresses = 143,
        max_calls = 144,
        max_tar = 145,
        nat_udp = 146,
        nat_tcp = 147,
        soap_cdr_adr = 148,
        soap_mailbox_file = 149,
        language_audio = 150,
        language_tones = 151,
        language_web = 152,
        pnp_description = 153,
        ring_description = 154,
        sip_mcast_net = 155,
        message_management = 156,
        loop_detection = 157,
        offer_sdes = 158,
        inband_decoding = 159,
        max_call_duration = 160,
        max_rec_duration = 161,
        ani_dom_admin = 162,
        trunk_dom_admin = 163,
        dp_dom_admin = 164,
        ac_dom_admin = 165,
        perm_sip_pass = 166,
        multiple_hot_destking = 167,
        register_via_count = 168,
        send_recording = 169,
        cdr_type = 170,
        cdr_file_name = 171,
        cdr_field_seperator = 172,
        pref_http_scheme = 173,
        pref_http_address = 174,
        backup_program = 175,
        record_location = 176,
        record_compress = 177,
        hide_dom_alias = 178,
        cdr_format = 179,
        languages_web = 180,
        languages_tones = 181,
        languages_audio = 182,
        app_login_text = 183,
        app_footer = 184,
        app_link = 185,
        app_help = 186,
        app_user_agent = 187,
        app_product = 188,
        app_logo = 189,
        oem_lock = 190,
        timezone = 191,
        ntp_host = 192,
        ip_ntp_port = 193,
        tos_rtp = 194,
        tos_sip = 195,
        diversion_style = 196,
        code_record = 197,
        performance_limit = 198,
        email_list_performance = 199,
        bandwidth = 200,
        cellphone_timeout = 201,
        camp_enabled = 202,
        conf_expiry = 203,
        provision_domain_name = 204,
        email_from = 205,
        email_user = 206,
        email_pass = 207,
        email_smtp = 208,
        smtp_starttls = 209,
        email_global = 210,
        cdr_url_global = 211,
        usr_change_watch = 212,
        usr_change_sippass = 213,
        usr_change_webpass = 214,
        usr_change_iac = 215,
        usr_change_cfnat = 216,
        usr_change_mbe = 217,
        usr_change_tumpu = 218,
        usr_change_mnom = 219,
        usr_change_mea = 220,
        usr_change_sammbe = 221,
        usr_change_asam = 222,
        usr_change_adrbook = 223,
        pac_call_info = 224,
        crm_server_adr = 225,
        max_tcp_length = 226,
        web_client_delay = 227,
        max_ring_duration = 228,
        sangoma_port = 229,
        cdr_call_quality_report = 230,
        hosted_email_address = 231,
        override_thread_limit = 232,
        web_console_disabled = 233,
        syslog_server_ip = 234,
        thread_stack_size = 235,
        sip_log_collection = 236,
        // Peers whose SIP stream connections may carry tunnel frames:
        // blank-separated addresses or prefixes. Empty: no relay is trusted.
        tunnel_peers = 237,
        // What a new domain gets as its provisioning password and PIN.
        domain_prov_pass = 238,
        domain_prov_pin = 239,
        // "true": the TLS servers also speak SSL 3.0 and TLS 1.0 with the
        // RC4 suites, for old phones. Off by default.
        tls_legacy = 240,
        // Seconds a new SIP stream connection may go without a complete
        // message (a registration over it raises its own time).
        sip_idle_timeout = 241,
        // Seconds before a trunk whose registration failed tries again (the
        // first time; each further failure in a row doubles it, up to 16
        // times this).
        trunk_retry_interval = 242,
        // Seconds a web session that has not logged in lives (60 when not
        // a positive number).
        web_anonymous_timeout = 243,
        // Where a music-on-hold RTP stream may come from: blank-separated
        // source addresses, or multicast groups the stream port joins.
        // Empty (the default): no stream is taken.
        moh_rtp_sources = 244,
        // Milliseconds an operator console's long poll waits for a change
        // (120000 when not a positive number).
        web_long_poll_timeout = 245,
        // The SIP recorders a call may be sent to (SetRecording with a "sip:"
        // or "sips:" RecordFile): blank-separated URIs, each matched by
        // its user, host and port. Empty (the default): no recorder call.
        recorder_addresses = 246,
        // Milliseconds before a call record that a network listener did not
        // take is sent again (the first time; each further failure in a row
        // doubles it, up to 64 times this).
        cdr_retry_interval = 247,
        // Milliseconds a web or directory client waits for the answer to a
        // failed credential (5000), and for a redirect (1000); the
        // connection is watched meanwhile, no thread sleeps.
        web_failure_pause = 248,
        web_redirect_pause = 249,
        // Milliseconds from a web request's first byte to its last (header
        // and body; a body beyond 1 MiB gets as long again per MiB), and
        // from a TLS connection's accept to the end of its handshake.
        web_request_timeout = 250,
        web_handshake_timeout = 251,
        // Web, directory and CSTA connections one source address may hold
        // at once; those beyond are closed at the accept.
        web_source_connections = 252,
        // A PEM file below the working directory whose certification
        // authorities the outbound HTTPS client trusts besides the installed
        // and the system's ones. Empty: none.
        web_client_authorities = 253,
        // "true": the SMTP login may go over a connection without TLS. Off
        // by default: the password crosses the network only sealed.
        smtp_plain_auth = 254,
        // Milliseconds the e-mail thread waits for the SMTP server at each
        // step (120000), and pauses after a failed attempt (5000), which is
        // also the first wait before the failed record is tried again.
        smtp_timeout = 255,
        smtp_retry_pause = 256,
        // A private authority for the SMTP server's certificate: its PEM
        // text, or the name of a PEM file. Trusted beside the installed
        // server authorities and those of the operating system.
        smtp_authority = 257,
        // Where event notifications may go over HTTP(S): blank-separated
        // "host:port" addresses that an administrator allows. Empty (the
        // default): an http or https contact receives nothing, so that a
        // contact someone typed cannot make the exchange post anywhere.
        event_http_hosts = 258,
        // Milliseconds before a TFTP block that was not acknowledged is
        // sent again (1000).
        tftp_resend_interval = 259,
        // Seconds before a booked conference's start and after its end in
        // which its PINs already and still admit callers.
        conf_pin_margin = 260,
        // Milliseconds a web connection may sit idle between requests
        // before it is closed (30000).
        web_idle_timeout = 261,
        // Wrong PINs of one account (cell phone, outside call, mailbox),
        // from whatever source, within pin_window seconds that lock its PIN
        // prompts: for pin_expires seconds, doubled with each further lock
        // up to a day. A trunk's callers have no address of their own to
        // black-list, so the account is what guessing is counted against.
        pin_attempts = 262,
        pin_window = 263,
        pin_expires = 264,
        // Milliseconds: the longest wait between two attempts of an e-mail
        // (3600000). The wait starts at smtp_retry_pause and doubles; a
        // record is given up once it has waited 24 times this (a day).
        smtp_retry_limit = 265,
        // Milliseconds the oldest bus message between the two halves may
        // have waited before a new call is refused with 503 and Retry-After,
        // before anything rings: past it the calls already taken are
        // answered too late for their callers (2000). 0: no limit.
        call_setup_wait = 266,
        // Leg slots in use, at most the table's 512 (512).
        call_legs = 267,
        // Leg slots a new call leaves free for the calls already taken: a
        // transfer, a mailbox, a recording (32).
        call_leg_reserve = 268,
        // Where an x-pbx-config MESSAGE may order a configuration document,
        // which replaces the whole installation: blank-separated addresses
        // or prefixes the system administrator names for that alone. Empty
        // (the default): no order is taken from anywhere. Not
        // soap_trusted_ip, which trusts the machine itself for management
        // and so every local program and proxy.
        config_order_ip = 269,
        // Sessions of visitors who have not logged in (a request without a
        // cookie stores one for web_anonymous_timeout), at most this many
        // in all (10000) and from one source address (256): beyond either,
        // the oldest gives way to the new one.
        web_anonymous_sessions = 270,
        web_anonymous_per_source = 271,
        // Logged-in web sessions (each lives session_timeout after its last
        // request) one account may hold (32) and one source address (1000):
        // beyond either, a session never used since its login gives way to
        // the new login; when all are in use, the login is refused.
        web_sessions_per_account = 272,
        web_sessions_per_address = 273,
    };
    static constexpr int count = 274;
    // What a name lookup gives when no setting has the name; never an id.
    static constexpr int not_found = count;
    static constexpr setting web_client_log_switch = setting(23);
};

extern str ctrl_setting_names[ctrl_settings::count];
extern str ctrl_setting_values[ctrl_settings::count];
extern mutex& config_mutex; // never destroyed: threads may use it while exit() runs

// The stored value; codec_preference reads back as the filtered codec list.
// Any other number gives the empty text.
str ctrl_read_registry(ctrl_settings::setting id);
// A setting that holds a count or a time: its value when it is a number of
// at least 0, the fallback otherwise.
int ctrl_read_number(ctrl_settings::setting id, int fallback);
// Assigns without side effect and without saving (command-line ports).
void ctrl_write_setting(ctrl_settings::setting id, str const& value);
// A value for this run only (the command line's ports): the configuration
// file keeps the value it had, whatever saves it, until the setting is
// written for real or the configuration is read again.
void ctrl_override_setting(ctrl_settings::setting id, str const& value);
// The normal way to change a setting: stores the value, runs the setting's
// side effect when the value changed, and saves the file when asked to (also
// when nothing changed).
void ctrl_write_registry(ctrl_settings::setting id, str const& value, bool save);
// The same for several settings of one form, in order; the SIP ports, when
// any of them changed, are opened again once, after the last value is in.
void ctrl_write_registries(std::vector<std::pair<ctrl_settings::setting, str>> const& writes, bool save);
// The name of an id; empty for a number that is no id.
str ctrl_variable_lookup(ctrl_settings::setting id);
// The first id whose name equals the name, ignoring letter case;
// ctrl_settings::not_found when none does. The empty name finds id 23.
ctrl_settings::setting ctrl_variable_lookup(str const& name);

// The RTP payload types the codec preference allows, in order, separated by
// blanks: from list, or the codec_preference setting when list is empty; the
// payload type in preferred (when not empty) goes to the front.
str get_codec_list(str const& preferred, str const& list);

// Passwords and keys: never copied into a web session or a page, never
// logged; forms take them write-only and show them masked.
bool ctrl_setting_is_secret(ctrl_settings::setting id);

// Sets every default (the brand texts from oem::get_default), then reads
// config_file over them without side effects, and scans the working
// directory for installed languages. The caller applies the log and syslog
// settings afterwards (apply_log_settings).
//
// A config_file that exists but is empty, cut short or not well-formed is
// damaged: the settings read before the damage keep their values, the rest
// their defaults; the file is copied aside, the damage logged at level 0, and
// nothing is saved over the file until the administrator saves
// (save_config_by_administrator).
void init_config();
// What the last init_config found.
enum class config_read_result {
    missing, // no file: a new installation
    whole,   // read to its end
    damaged, // copied aside and held (above)
};
config_read_result config_last_read();
// Writes every named setting to config_file, replacing it whole; nothing
// while a damaged file is held.
void save_config();
// The administrator's save: writes the file even over a damaged one, which
// from then on is no longer held.
void save_config_by_administrator();
// The elements of a configuration file's text, (name, value) in file order,
// as init_config reads them. False when the text is not a whole pbx-config
// document (what was read before the damage is in elements).
bool read_config_elements(str const& text, std::vector<std::pair<str, str>>& elements);
// A configuration file's text holding these elements, as save_config writes.
str config_text(std::vector<std::pair<str, str>> const& elements);
// The value save_config writes for the setting: the file's own, not a value
// the command line set for this run.
str ctrl_saved_value(ctrl_settings::setting id);
// What the start-up does after each init_config: level, file, length, one log
// group per switch (id 16 group 5 alone, id 23 group 11) and the syslog server.
void apply_log_settings();

// Elements that older configuration files held; the upgrade step moves them
// into the domain table and saves the file, which drops them.
extern str fix_upgrade_record_start;
extern str fix_upgrade_record_end;
extern str fix_upgrade_mailbox_call;
extern bool fix_upgrade_record_flag;

// A hook the SIP server installs at start-up; until then it is null and
// nothing happens in its place.
//
// Rebuilds the media side's codec list after codec_preference changed. The
// SIP server installs it and takes srv_run_mutex inside; it is called without
// config_mutex held.
extern void (*config_codec_preference_changed)();
// The domain's global form of a number ("+" country code ...): the accounts
// install it when their library is linked in; the web server's number
// clean-up formats through it. Null: numbers stay as they are.
extern str (*global_number_hook)(int domain, str const& number);
// A number typed with digits, a leading "+" and the separators "-", "(",
// ")", blank, "/" and ".": its global form for the domain (through
// global_number_hook). Any other text comes back unchanged.
str purify_telnumber_input(int domain, str const& input);
// Called with the new syslog_server_ip at start and on each change: the
// runtime's syslog client (runtime/syslog_client.h), installed at start-up.
extern void (*config_syslog_server_changed)(str const& address);
// Rebinds the SIP ports after one of the three SIP port settings changed.
// The SIP server installs it and takes srv_run_mutex inside; called without
// config_mutex held.
extern void (*config_sip_ports_changed)();
