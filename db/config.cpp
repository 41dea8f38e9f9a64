#include "db/config.h"

#include <cstring>
#include <sys/stat.h>

#include "db/languages.h"
#include "db/oem.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"

str config_file("pbx.xml");
str default_file("default.tar");

str ctrl_setting_names[ctrl_settings::count];
str ctrl_setting_values[ctrl_settings::count];
static constinit never_destroyed<mutex> config_lock {"config_mutex"};
constinit mutex& config_mutex = config_lock.v;

str fix_upgrade_record_start;
str fix_upgrade_record_end;
str fix_upgrade_mailbox_call;
bool fix_upgrade_record_flag = false;

void (*config_codec_preference_changed)() = nullptr;
str (*global_number_hook)(int domain, str const& number) = nullptr;

str purify_telnumber_input(int domain, str const& input)
{
    str number;
    int const n = input.length();
    for (int i = 0; i < n; i++) {
        int const c = input[i];
        if (c >= '0' && c <= '9')
            number += static_cast<char>(c);
        else if (c == '+' && i == 0)
            number += '+';
        else if (c != '-' && c != '(' && c != ')' && c != ' ' && c != '/' && c != '.')
            return input;
    }
    return global_number_hook ? global_number_hook(domain, number) : number;
}
void (*config_syslog_server_changed)(str const& address) = nullptr;
void (*config_sip_ports_changed)() = nullptr;

namespace {

struct setting_entry {
    char const* name;          // "" for an id without a name
    char const* default_value; // nullptr: init_config leaves the value alone
    bool brand;                // the default is a brand text
};

// clang-format off
constexpr setting_entry setting_table[ctrl_settings::count] = {
    {"log_level", "5", false}, // 0
    {"log_filename", "log-$.txt", false}, // 1
    {"log_length", "100", false}, // 2
    {"log_keep", "3", false}, // 3
    {"log_sip_register", "false", false}, // 4
    {"log_sip_subnot", "false", false}, // 5
    {"log_sip_options", "false", false}, // 6
    {"log_sip_dialog", "false", false}, // 7
    {"log_sip_watchlist", "", false}, // 8
    {"log_sip_level", "7", false}, // 9
    {"log_sip_routing", "false", false}, // 10
    {"log_event_general", "true", false}, // 11
    {"log_event_sip", "true", false}, // 12
    {"log_event_media", "true", false}, // 13
    {"log_event_app", "true", false}, // 14
    {"log_event_email", "true", false}, // 15
    {"log_event_web", "true", false}, // 16
    {"log_event_register", "true", false}, // 17
    {"log_event_snmp", "true", false}, // 18
    {"log_event_ldap", "true", false}, // 19
    {"log_event_trunk", "true", false}, // 20
    {"log_event_soap", "true", false}, // 21
    {"log_event_tftp", "true", false}, // 22
    {"", nullptr, false}, // 23
    {"log_event_pstn", "true", false}, // 24
    {"log_event_tls", "true", false}, // 25
    {"reboot", "", false}, // 26
    {"show_gain", "false", false}, // 27
    {"dtmf_gain", "512", false}, // 28
    {"tone_gain", "256", false}, // 29
    {"tone_thres", "50", false}, // 30
    {"tone_repeat", "5", false}, // 31
    {"affinity_mask", "", false}, // 32
    {"mos_threshold", "30", false}, // 33
    {"email_cpu_limit", "true", false}, // 34
    {"email_trunk_change", "true", false}, // 35
    {"", nullptr, false}, // 36
    {"email_regstatus", "true", false}, // 37
    {"email_restart_system", "true", false}, // 38
    {"email_new_recording", "true", false}, // 39
    {"email_coline_allocation", "true", false}, // 40
    {"email_trunk_failover", "true", false}, // 41
    {"email_emergency_call", "true", false}, // 42
    {"email_rtp_timeout", "true", false}, // 43
    {"email_call_timeout", "true", false}, // 44
    {"email_address_change", "true", false}, // 45
    {"email_bye_no_media", "true", false}, // 46
    {"email_cpu_report", "true", false}, // 47
    {"email_blacklist_ip", "true", false}, // 48
    {"email_page_failure", "true", false}, // 49
    {"blacklist_expires", "3600", false}, // 50
    {"blacklist_attempts", "4", false}, // 51
    {"blacklist_period", "1000", false}, // 52
    {"version", "", false}, // 53
    {"", nullptr, false}, // 54
    {"", nullptr, false}, // 55
    {"", nullptr, false}, // 56
    {"blacklist_window", "900", false}, // 57
    {"", nullptr, false}, // 58
    {"code_ipadr", "", false}, // 59
    {"code_restore", "", false}, // 60
    {"code_fabtest", "", false}, // 61
    {"code_version", "*#5102943#", false}, // 62
    {"sys_name", "", false}, // 63
    {"max_loop", "10", false}, // 64
    {"extended_status", "", false}, // 65
    {"trunk_reinvite", "false", false}, // 66
    {"ip_http_port", "80", false}, // 67
    {"ip_https_port", "443", false}, // 68
    {"ip_sip_udp_port", "5060", false}, // 69
    {"ip_sip_tcp_port", "5060", false}, // 70
    {"ip_sip_tls_port", "5061", false}, // 71
    {"ip_snmp_port", "161", false}, // 72
    {"ip_snmp_community", "", false}, // 73: none built in; empty turns the agent off
    {"ip_tftp_port", "69", false}, // 74
    {"ip_ldap_port", "389", false}, // 75
    {"ip_replacement_list", "", false}, // 76
    {"ip_routing_list", "", false}, // 77
    {"c2d_root", "", false}, // 78
    {"max_udp_invite", "10", false}, // 79
    {"tftp_write", "false", false}, // 80
    {"tftp_log", "true", false}, // 81
    {"pnp_use_mac", "false", false}, // 82
    {"port_begin", "49152", false}, // 83
    {"port_end", "64512", false}, // 84
    {"port_bind4", "", false}, // 85
    {"port_bind6", "", false}, // 86
    {"ip_manual_ip1", nullptr, false}, // 87
    {"ip_manual_ip2", nullptr, false}, // 88
    {"http_tls_web", "", false}, // 89
    {"http_rate", "5", false}, // 90
    {"http_threads", "50", false}, // 91
    {"sip_rate", "2", false}, // 92
    {"sip_threads", "100", false}, // 93
    {"pw_user", "admin", false}, // 94
    {"pw_pass", "", false}, // 95
    {"pw_trusted", "127.0.0.1 [::1]", false}, // 96
    {"password_policy", "medium", false}, // 97
    {"allow_empty_passwords", "false", false}, // 98
    {"session_timeout", "3600", false}, // 99
    {"timeout_connected", "120", false}, // 100
    {"timeout_hold", "3600", false}, // 101
    {"timeout_conference", "3600", false}, // 102
    {"allow_pass_through", "true", false}, // 103
    {"cookie_duration", "2592000", false}, // 104
    {"seize_timeout", "60", false}, // 105
    {"tcpcon_web", "10", false}, // 106
    {"tcpcon_sip", "256", false}, // 107
    {"soap_trusted_ip", "localhost", false}, // 108
    {"snmp_trusted_ip", "", false}, // 109
    {"web_width", "984", false}, // 110
    {"write_dict", "false", false}, // 111
    {"cdr_keep", "7d", false}, // 112
    {"cdr_list_size", "30", false}, // 113
    {"button_speed_on_idle", "false", false}, // 114
    {"button_speed_on_busy", "false", false}, // 115
    {"conf_terminate", "*9", false}, // 116
    {"conf_list", "*0", false}, // 117
    {"conf_mute", "*1", false}, // 118
    {"conf_unmute", "*2", false}, // 119
    {"conf_muteall", "*7", false}, // 120
    {"conf_unmuteall", "*8", false}, // 121
    {"min_expires", "30", false}, // 122
    {"max_expires", "360", false}, // 123
    {"save_registration", "false", false}, // 124
    {"cdr_email_size", "1000", false}, // 125
    {"symmetrical_rtp", "true", false}, // 126
    {"jitter_advance", "true", false}, // 127
    {"ring180", "false", false}, // 128
    {"packet_size", "20", false}, // 129
    {"rtcp_loss_rle", "false", false}, // 130
    {"rtcp_dup_rle", "false", false}, // 131
    {"rtcp_rcpt_times", "false", false}, // 132
    {"rtcp_rcvr_rtt", "true", false}, // 133
    {"rtcp_stat_summary", "false", false}, // 134
    {"rtcp_voip_metrics", "true", false}, // 135
    {"always_send_ptime", "false", false}, // 136
    {"max_regs", "5", false}, // 137
    {"short_header", "false", false}, // 138
    {"support_update", "false", false}, // 139
    {"search_audio", "false", false}, // 140
    {"codec_preference", "0 8 9 18 2 3", false}, // 141
    {"codec_lock", "true", false}, // 142
    {"mcast_addresses", "", false}, // 143
    {"max_calls", "", false}, // 144
    // Read by nothing: a backup is streamed whole, whatever its size, and a
    // bound that left files out lost them at the restore. Kept for the
    // files and documents that name it.
    {"max_tar", "2097152", false}, // 145
    {"nat_udp", "30", false}, // 146
    {"nat_tcp", "180", false}, // 147
    {"soap_cdr_adr", "", false}, // 148
    {"soap_mailbox_file", "", false}, // 149
    {"language_audio", "en", false}, // 150
    {"language_tones", "en", false}, // 151
    {"language_web", "en", false}, // 152
    {"pnp_description", "pnp.xml", false}, // 153
    {"ring_description", "ringtones.xml", false}, // 154
    {"sip_mcast_net", "false", false}, // 155
    {"message_management", "false", false}, // 156
    {"loop_detection", "true", false}, // 157
    {"offer_sdes", "true", false}, // 158
    {"inband_decoding", "true", false}, // 159
    {"max_call_duration", "7200", false}, // 160
    {"max_rec_duration", "3600", false}, // 161
    {"ani_dom_admin", "true", false}, // 162
    {"trunk_dom_admin", "true", false}, // 163
    {"dp_dom_admin", "true", false}, // 164
    {"ac_dom_admin", "true", false}, // 165
    {"perm_sip_pass", "true", false}, // 166
    {"multiple_hot_destking", "false", false}, // 167
    {"register_via_count", "true", false}, // 168
    {"send_recording", "true", false}, // 169
    {"cdr_type", "", false}, // 170
    {"cdr_file_name", "$c/$m/$d.csv", false}, // 171
    {"cdr_field_seperator", ",", false}, // 172
    {"pref_http_scheme", "http", false}, // 173
    {"pref_http_address", "", false}, // 174
    {"backup_program", "", false}, // 175
    {"record_location", "$r/$o/$a/$d-$t-$i-$n.wav", false}, // 176
    {"record_compress", "false", false}, // 177
    {"hide_dom_alias", "false", false}, // 178
    {"cdr_format", "$w$5e$10c$5d", false}, // 179
    {"languages_web", "en", false}, // 180
    {"languages_tones", "en", false}, // 181
    {"languages_audio", "en", false}, // 182
    {"app_login_text", nullptr, true}, // 183
    {"app_footer", nullptr, true}, // 184
    {"app_link", nullptr, true}, // 185
    {"app_help", nullptr, true}, // 186
    {"app_user_agent", nullptr, true}, // 187
    {"app_product", nullptr, true}, // 188
    {"app_logo", "", false}, // 189
    {"oem_lock", "true", false}, // 190
    {"timezone", "GMT", false}, // 191
    {"ntp_host", "pool.ntp.org", false}, // 192
    {"ip_ntp_port", "", false}, // 193
    {"tos_rtp", "ef", false}, // 194
    {"tos_sip", "cs5", false}, // 195
    {"diversion_style", "", false}, // 196
    {"code_record", "false", false}, // 197
    {"performance_limit", "50", false}, // 198
    {"email_list_performance", "", false}, // 199
    {"bandwidth", "", false}, // 200
    {"cellphone_timeout", "20", false}, // 201
    {"camp_enabled", "true", false}, // 202
    {"conf_expiry", "86400", false}, // 203
    {"provision_domain_name", "false", false}, // 204
    {"email_from", "", false}, // 205
    {"email_user", "", false}, // 206
    {"email_pass", "", false}, // 207
    {"email_smtp", "", false}, // 208
    {"smtp_starttls", "true", false}, // 209
    {"email_global", "false", false}, // 210
    {"cdr_url_global", "true", false}, // 211
    {"usr_change_watch", "true", false}, // 212
    {"usr_change_sippass", "true", false}, // 213
    {"usr_change_webpass", "true", false}, // 214
    {"usr_change_iac", "true", false}, // 215
    {"usr_change_cfnat", "true", false}, // 216
    {"usr_change_mbe", "true", false}, // 217
    {"usr_change_tumpu", "true", false}, // 218
    {"usr_change_mnom", "true", false}, // 219
    {"usr_change_mea", "true", false}, // 220
    {"usr_change_sammbe", "true", false}, // 221
    {"usr_change_asam", "true", false}, // 222
    {"usr_change_adrbook", "true", false}, // 223
    {"pac_call_info", "true", false}, // 224
    {"crm_server_adr", "", false}, // 225
    {"max_tcp_length", "16777216", false}, // 226
    {"web_client_delay", "60", false}, // 227
    {"max_ring_duration", "60", false}, // 228
    {"sangoma_port", "7783", false}, // 229
    {"cdr_call_quality_report", "false", false}, // 230
    {"hosted_email_address", "", false}, // 231
    {"override_thread_limit", "false", false}, // 232
    {"web_console_disabled", "false", false}, // 233
    {"syslog_server_ip", "", false}, // 234
    {"thread_stack_size", "4", false}, // 235
    {"sip_log_collection", "true", false}, // 236
    {"tunnel_peers", "", false}, // 237
    {"domain_prov_pass", "qimbrelt", false}, // 238
    {"domain_prov_pin", "8429", false}, // 239
    {"tls_legacy", "false", false}, // 240
    {"sip_idle_timeout", "8", false}, // 241
    {"trunk_retry_interval", "60", false}, // 242
    {"web_anonymous_timeout", "60", false}, // 243
    {"moh_rtp_sources", "", false}, // 244
    {"web_long_poll_timeout", "120000", false}, // 245
    {"recorder_addresses", "", false}, // 246
    {"cdr_retry_interval", "5000", false}, // 247
    {"web_failure_pause", "5000", false}, // 248
    {"web_redirect_pause", "1000", false}, // 249
    {"web_request_timeout", "30000", false}, // 250
    {"web_handshake_timeout", "10000", false}, // 251
    {"web_source_connections", "16", false}, // 252
    {"web_client_authorities", "", false}, // 253
    {"smtp_plain_auth", "false", false}, // 254
    {"smtp_timeout", "120000", false}, // 255
    {"smtp_retry_pause", "5000", false}, // 256
    {"smtp_authority", "", false}, // 257
    {"event_http_hosts", "", false}, // 258
    {"tftp_resend_interval", "1000", false}, // 259
    {"conf_pin_margin", "900", false}, // 260
    {"web_idle_timeout", "30000", false}, // 261
    {"pin_attempts", "5", false}, // 262
    {"pin_window", "900", false}, // 263
    {"pin_expires", "900", false}, // 264
    {"smtp_retry_limit", "3600000", false}, // 265
    {"call_setup_wait", "2000", false}, // 266
    {"call_legs", "512", false}, // 267
    {"call_leg_reserve", "32", false}, // 268
    {"config_order_ip", "", false}, // 269
    {"web_anonymous_sessions", "10000", false}, // 270
    {"web_anonymous_per_source", "256", false}, // 271
    {"web_sessions_per_account", "32", false}, // 272
    {"web_sessions_per_address", "1000", false}, // 273
};
// clang-format on

bool valid_id(int id) { return id >= 0 && id < ctrl_settings::count; }

// The log group that each switch, ids 11 to 25, turns on and off.
constexpr int first_log_switch = 11;
constexpr int log_switch_group[15] = {0, 1, 2, 3, 4, 5, 6, 7, 14, 8, 9, 10, 11, 12, 13};

// Saves run one at a time. The file is written outside config_mutex: a failed
// write logs, and the logging thread takes config_mutex under log_mutex.
constinit mutex config_save_mutex {"config_save_mutex"};

str read_setting_for_log(char const* name)
{
    // The empty name would find the unnamed switch.
    if (!name || !name[0])
        return str();
    ctrl_settings::setting id = ctrl_variable_lookup(str(name));
    if (id == ctrl_settings::not_found)
        return str();
    return ctrl_read_registry(id);
}

// A plain file that is not empty: all the language scan needs to know of a
// prompt.
bool has_content(str const& name)
{
    struct stat st;
    str path = name;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void append_code(str& list, str const& code)
{
    if (!list.empty())
        list += ' ';
    list += code;
}

// Installed tone and audio languages: the directories "audio_<code>" holding
// a ring-back tone or the first prompt.
void scan_languages()
{
    static str const prefix("audio_");
    static str const moh("moh");
    static str const dir("dir");
    static str const ringback("/ringback.wav");
    static str const first_prompt("/bi_1.wav");
    str listing = str::get_dir(str("."), true);
    str tones, audio;
    while (!listing.empty()) {
        str line = listing.get_first_line();
        str name = line.get_field(0, ' ');
        if (line.get_field(1, ' ') != dir || name.length() <= prefix.length() ||
            !name.leftstr(prefix.length()).cmp(prefix))
            continue;
        str code = name.substr(prefix.length());
        if (code == moh)
            continue;
        if (has_content(name + ringback))
            append_code(tones, code);
        if (has_content(name + first_prompt)) {
            append_code(audio, code);
            check_lang_availability(code);
        }
    }
    if (!tones.empty())
        ctrl_write_setting(ctrl_settings::languages_tones, tones);
    if (!audio.empty())
        ctrl_write_setting(ctrl_settings::languages_audio, audio);
}

// What the last init_config found, and whether saves are held back because
// of it. Both under config_save_mutex.
config_read_result last_read = config_read_result::missing;
bool save_held = false;

// -1 when nothing has the name, else its size (an empty file exists too).
long long stat_size(str const& name)
{
    struct stat st;
    str path = name;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Where a damaged file is kept: "<file>.bad", or the first free one of
// "<file>.bad1" to "<file>.bad99", so that no earlier copy is written over.
// A copy with the same bytes serves again. Empty when no copy could be made.
str keep_aside(str const& text)
{
    str const base = config_file + str(".bad");
    for (int i = 0; i < 100; i++) {
        str const name = i == 0 ? base : base + str::sprintf("%d", str::arg_int(i));
        if (stat_size(name) < 0)
            return text.write_file(name) ? name : str();
        if (str::read_file(name, true).cmp(text))
            return name;
    }
    return str();
}

// The first thing the reader found wrong, if anything.
enum class damage { none, empty, unreadable, foreign, cut_short, not_well_formed };

// The administrator's only copy of the settings must survive the saves that
// every start makes: the file is copied aside and not saved over until the
// administrator saves.
void report_damage(damage d, int at, str const& text)
{
    str const copy = d == damage::unreadable ? str() : keep_aside(text);
    str what;
    switch (d) {
    case damage::empty:
        what = str("is empty: settings stay at their defaults");
        break;
    case damage::unreadable:
        what = str("cannot be read: settings stay at their defaults");
        break;
    case damage::foreign:
        what = str("is not a pbx-config document: settings stay at their defaults");
        break;
    case damage::cut_short:
        what = str::sprintf("is cut short at byte %d: settings from there on stay at their defaults", str::arg_int(at));
        break;
    default:
        what = str::sprintf(
            "is not well-formed at byte %d: settings that cannot be read from there on stay at their defaults",
            str::arg_int(at));
        break;
    }
    str const kept = copy.empty() ? str("no copy could be made") : str("the file is kept as ") + copy;
    log_msg(log_group::general, 0,
        str::sprintf("Configuration file %s %s, %s; it is not saved over until the administrator saves the settings",
            str::arg_str(config_file), str::arg_str(what), str::arg_str(kept)),
        str::null);
}

void apply_element(str const& name, str const& value)
{
    static str const record_start("record_start");
    static str const record_end("record_end");
    static str const mailbox_call("mailbox_call");
    ctrl_settings::setting id = ctrl_variable_lookup(name);
    if (id != ctrl_settings::not_found) {
        ctrl_write_setting(id, value);
    } else if (name.cmp(record_start)) {
        fix_upgrade_record_start = value;
        fix_upgrade_record_flag = true;
    } else if (name.cmp(record_end)) {
        fix_upgrade_record_end = value;
        fix_upgrade_record_flag = true;
    } else if (name.cmp(mailbox_call)) {
        fix_upgrade_mailbox_call = value;
    }
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_byte(unsigned char c)
{
    return c > ' ' && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' && c != '&';
}

// The configuration file read strictly: the flat document that save_config
// writes, with blanks, comments and a declaration tolerated where XML allows
// them. Each setting is applied as soon as its element is complete; the
// reading stops at the first byte that no well-formed document could have
// there, so the settings before it keep what the file gave them. One kind of
// damage is read past: a bare "<" in a value whose end tag follows, as a
// hand edit leaves it; the value is taken as written up to its end tag.
class config_reader {
public:
    // Each element as it is complete: the settings by default, as the
    // start-up reads them.
    using sink = void (*)(str const& name, str const& value, void* context);
    explicit config_reader(str const& t, sink f = nullptr, void* c = nullptr)
        : take(f)
        , context(c)
        , text(t)
        , p(t.bytes())
        , n(t.length())
    {
    }

    // The first damage found, none for a well-formed document.
    damage read()
    {
        damage const d = parse();
        if (first != damage::none) {
            at = first_at;
            return first;
        }
        return d;
    }

    // Where the reading stopped, or where its first damage is.
    int position() const { return at; }

private:
    damage parse()
    {
        static char const bom[] = "\xEF\xBB\xBF";
        if (looking_at(bom))
            at += 3;
        if (!skip_misc())
            return damage::cut_short;
        if (at >= n || p[at] != '<')
            return damage::foreign;
        at++;
        str const root = name();
        if (at >= n)
            return damage::cut_short;
        if (!root.cmp(root_name))
            return damage::foreign;
        bool closed = false;
        if (damage d = end_of_tag(closed); d != damage::none)
            return d;
        if (closed)
            return damage::none;
        for (;;) {
            skip_blanks();
            if (at >= n)
                return damage::cut_short;
            if (p[at] != '<')
                return damage::not_well_formed;
            if (looking_at("<!--")) {
                if (!skip_past("-->"))
                    return damage::cut_short;
                continue;
            }
            if (looking_at("</"))
                return end_tag(root);
            if (damage d = element(); d != damage::none)
                return d;
        }
    }

    bool looking_at(char const* s) const
    {
        size_t const k = strlen(s);
        return size_t(n - at) >= k && memcmp(p + at, s, k) == 0;
    }
    void skip_blanks()
    {
        while (at < n && is_blank(p[at]))
            at++;
    }
    // Past the next s; false, at the end, when there is none.
    bool skip_past(char const* s)
    {
        size_t const k = strlen(s);
        void const* f = memmem(p + at, size_t(n - at), s, k);
        if (!f) {
            at = n;
            return false;
        }
        at = int(static_cast<unsigned char const*>(f) - p) + int(k);
        return true;
    }
    // Blanks, the declaration, comments and a document type before the root.
    bool skip_misc()
    {
        for (;;) {
            skip_blanks();
            char const* end = looking_at("<?") ? "?>" : looking_at("<!--") ? "-->" : looking_at("<!") ? ">" : nullptr;
            if (!end)
                return true;
            if (!skip_past(end))
                return false;
        }
    }
    str name()
    {
        int const a = at;
        while (at < n && is_name_byte(p[at]))
            at++;
        return text.view(a, at);
    }
    // The rest of a start tag after its name: attributes (none are written,
    // they are passed over) up to ">" or "/>".
    damage end_of_tag(bool& closed)
    {
        while (at < n && p[at] != '>') {
            if (p[at] == '<' || p[at] == 0)
                return damage::not_well_formed;
            at++;
        }
        if (at >= n)
            return damage::cut_short;
        closed = p[at - 1] == '/';
        at++;
        return damage::none;
    }
    // "</" name blanks ">", the name as expected.
    damage end_tag(str const& expected)
    {
        at += 2;
        str const closing = name();
        if (at >= n)
            return damage::cut_short;
        if (!closing.cmp(expected))
            return damage::not_well_formed;
        skip_blanks();
        if (at >= n)
            return damage::cut_short;
        if (p[at] != '>')
            return damage::not_well_formed;
        at++;
        return damage::none;
    }
    // One setting: "<name/>" or "<name>text</name>", the text without markup.
    damage element()
    {
        at++;
        str const element_name = name();
        if (at >= n)
            return damage::cut_short;
        if (element_name.empty())
            return damage::not_well_formed;
        bool closed = false;
        if (damage d = end_of_tag(closed); d != damage::none)
            return d;
        str value;
        if (!closed) {
            int const a = at;
            void const* lt = memchr(p + a, '<', size_t(n - a));
            if (!lt) {
                at = n;
                return damage::cut_short;
            }
            int const b = int(static_cast<unsigned char const*>(lt) - p);
            // A tail of zero bytes is what a crash leaves of a file whose
            // length was written before its data.
            if (void const* zero = memchr(p + a, 0, size_t(b - a))) {
                at = int(static_cast<unsigned char const*>(zero) - p);
                return damage::not_well_formed;
            }
            at = b;
            if (b + 1 >= n) {
                at = n;
                return damage::cut_short;
            }
            damage const d = looking_at("</") ? end_tag(element_name) : damage::not_well_formed;
            if (d == damage::none) {
                value = xml_tree::xml2txt(text.view(a, b));
            } else {
                // A bare "<" in the value, or an element inside it: when the
                // element's end tag comes later, the value is all before it.
                str const close = str("</") + element_name + str(">");
                void const* c = memmem(p + a, size_t(n - a), close.bytes(), size_t(close.length()));
                if (!c || memchr(p + a, 0, size_t(static_cast<unsigned char const*>(c) - p - a)))
                    return d;
                if (first == damage::none) {
                    first = damage::not_well_formed;
                    first_at = b;
                }
                int const e = int(static_cast<unsigned char const*>(c) - p);
                value = xml_tree::xml2txt(text.view(a, e));
                at = e + close.length();
            }
        }
        if (take)
            take(element_name, value, context);
        else
            apply_element(element_name, value);
        return damage::none;
    }

    static str const root_name;
    sink take;
    void* context;
    str const& text;
    unsigned char const* p;
    int n;
    int at = 0;
    damage first = damage::none;
    int first_at = 0;
};

str const config_reader::root_name("pbx-config");

config_read_result read_config_file()
{
    long long const size = stat_size(config_file);
    if (size < 0)
        return config_read_result::missing;
    str const text = str::read_file(config_file);
    damage d;
    int at = 0;
    if (text.empty()) {
        d = size > 0 ? damage::unreadable : damage::empty;
    } else {
        config_reader reader(text);
        d = reader.read();
        at = reader.position();
    }
    if (d == damage::none)
        return config_read_result::whole;
    report_damage(d, at, text);
    return config_read_result::damaged;
}

int codec_number(str const& field)
{
    struct codec_name {
        char const* name;
        int number;
    };
    static constexpr codec_name names[] = {
        {"ulaw", 0}, {"alaw", 8}, {"gsm", 3}, {"g729", 18}, {"g726", 2}, {"g722", 9}};
    if (field.is_number())
        return field.value();
    for (codec_name const& c : names)
        if (field.icmp(c.name))
            return c.number;
    return -1;
}

bool offered_codec(int n) { return n == 0 || n == 2 || n == 3 || n == 8 || n == 9 || n == 18; }

} // namespace

str ctrl_read_registry(ctrl_settings::setting id)
{
    if (id == ctrl_settings::codec_preference)
        return get_codec_list(str(), str());
    if (!valid_id(id))
        return str();
    config_mutex.lock();
    str r = ctrl_setting_values[id];
    config_mutex.unlock();
    return r;
}

int ctrl_read_number(ctrl_settings::setting id, int fallback)
{
    str const text = ctrl_read_registry(id);
    return text.is_number() && text.value() >= 0 ? text.value() : fallback;
}

void ctrl_write_setting(ctrl_settings::setting id, str const& value)
{
    if (!valid_id(id))
        return;
    config_mutex.lock();
    ctrl_setting_values[id] = value;
    config_mutex.unlock();
}

namespace {
// Under config_mutex: the file's values of overridden settings.
bool overridden[ctrl_settings::count];
str file_values[ctrl_settings::count];
}

void ctrl_override_setting(ctrl_settings::setting id, str const& value)
{
    if (!valid_id(id))
        return;
    config_mutex.lock();
    if (!overridden[id]) {
        overridden[id] = true;
        file_values[id] = ctrl_setting_values[id];
    }
    ctrl_setting_values[id] = value;
    config_mutex.unlock();
}

namespace {

// Stores the value; true when it changed.
bool store_setting(ctrl_settings::setting id, str const& value)
{
    config_mutex.lock();
    bool const changed = !ctrl_setting_values[id].cmp(value);
    if (changed)
        ctrl_setting_values[id] = value;
    // Written for real, even with the overriding value: saved from now on.
    overridden[id] = false;
    config_mutex.unlock();
    return changed;
}

bool is_sip_port_setting(ctrl_settings::setting id)
{
    return id == ctrl_settings::ip_sip_udp_port || id == ctrl_settings::ip_sip_tcp_port ||
        id == ctrl_settings::ip_sip_tls_port;
}

// The side effect of a changed setting. Runs without config_mutex: the
// effects take log_mutex and srv_run_mutex.
void setting_changed(ctrl_settings::setting id, str const& value)
{
    switch (id) {
    case ctrl_settings::log_level:
        set_log_level(value.value());
        break;
    case ctrl_settings::log_filename:
        set_log_file(ctrl_read_registry(id));
        break;
    case ctrl_settings::log_length:
        set_log_length(value.value());
        break;
    case ctrl_settings::codec_preference:
        if (config_codec_preference_changed)
            config_codec_preference_changed();
        break;
    case ctrl_settings::syslog_server_ip:
        if (config_syslog_server_changed)
            config_syslog_server_changed(ctrl_read_registry(id));
        break;
    case ctrl_settings::ip_sip_udp_port:
    case ctrl_settings::ip_sip_tcp_port:
    case ctrl_settings::ip_sip_tls_port:
        if (config_sip_ports_changed)
            config_sip_ports_changed();
        break;
    default:
        if (id >= first_log_switch && id < first_log_switch + 15) {
            bool const on = !value.cmp(str::f);
            set_log_group(log_switch_group[id - first_log_switch], on);
            // The web client has no switch of its own that anyone can name.
            if (id == ctrl_settings::log_event_web)
                set_log_group(11, on);
        }
        break;
    }
}

} // namespace

void ctrl_write_registry(ctrl_settings::setting id, str const& value, bool save)
{
    if (!valid_id(id))
        return;
    if (store_setting(id, value))
        setting_changed(id, value);
    if (save)
        save_config();
}

void ctrl_write_registries(std::vector<std::pair<ctrl_settings::setting, str>> const& writes, bool save)
{
    // The SIP ports are opened again once, with every value of the form:
    // one at a time, each write would open the ports of a state between
    // the old and the new ones (the TCP port moved onto the old TLS port
    // before the TLS port moves on), and fail where the saved ports do not.
    bool sip_ports = false;
    for (auto const& [id, value] : writes) {
        if (!valid_id(id) || !store_setting(id, value))
            continue;
        if (is_sip_port_setting(id))
            sip_ports = true;
        else
            setting_changed(id, value);
    }
    if (sip_ports && config_sip_ports_changed)
        config_sip_ports_changed();
    if (save)
        save_config();
}

str ctrl_variable_lookup(ctrl_settings::setting id)
{
    if (!valid_id(id))
        return str();
    return ctrl_setting_names[id];
}

ctrl_settings::setting ctrl_variable_lookup(str const& name)
{
    for (int i = 0; i < ctrl_settings::count; i++)
        if (ctrl_setting_names[i].icmp(name))
            return ctrl_settings::setting(i);
    return ctrl_settings::setting(ctrl_settings::not_found);
}

str get_codec_list(str const& preferred, str const& list)
{
    int const first = preferred.empty() ? -1 : preferred.value();
    str source = list;
    if (source.empty()) {
        config_mutex.lock();
        source = ctrl_setting_values[ctrl_settings::codec_preference];
        config_mutex.unlock();
    }
    str front, rest;
    for (int i = 0;; i++) {
        str field = source.get_field(i, ' ');
        if (field.empty())
            break;
        int n = codec_number(field);
        if (n < 0 || !offered_codec(n))
            continue;
        str& to = n == first ? front : rest;
        if (!to.empty())
            to += ' ';
        to += str::sprintf("%d", str::arg_int(n));
    }
    if (front.empty())
        return rest;
    if (!rest.empty()) {
        front += ' ';
        front += rest;
    }
    return front;
}

void init_config()
{
    log_read_setting = read_setting_for_log;
    config_mutex.lock();
    for (bool& o : overridden)
        o = false;
    config_mutex.unlock();
    for (int i = 0; i < ctrl_settings::count; i++) {
        setting_entry const& e = setting_table[i];
        // The logging thread looks names up without a lock: after the first
        // run they are never assigned again.
        if (ctrl_setting_names[i] != e.name)
            ctrl_setting_names[i] = str(e.name);
        if (e.brand)
            ctrl_write_setting(ctrl_settings::setting(i), oem::get_default(ctrl_settings::setting(i)));
        else if (e.default_value)
            ctrl_write_setting(ctrl_settings::setting(i), str(e.default_value));
    }
    // No save runs meanwhile, so a temporary of the file is one that a
    // process killed during its save left behind.
    config_save_mutex.lock();
    str::remove_temporaries(config_file);
    config_read_result const result = read_config_file();
    last_read = result;
    save_held = result == config_read_result::damaged;
    config_save_mutex.unlock();
    scan_languages();
}

config_read_result config_last_read()
{
    config_save_mutex.lock();
    config_read_result const r = last_read;
    config_save_mutex.unlock();
    return r;
}

bool ctrl_setting_is_secret(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::pw_pass:
    case ctrl_settings::email_pass:
    case ctrl_settings::ip_snmp_community:
    case ctrl_settings::domain_prov_pass:
    case ctrl_settings::domain_prov_pin:
        return true;
    default:
        return false;
    }
}

namespace {

void write_config_file()
{
    std::vector<std::pair<str, str>> elements;
    config_mutex.lock();
    for (int i = 0; i < ctrl_settings::count; i++)
        if (!ctrl_setting_names[i].empty())
            elements.emplace_back(ctrl_setting_names[i], overridden[i] ? file_values[i] : ctrl_setting_values[i]);
    config_mutex.unlock();
    config_text(elements).write_file(config_file);
}

} // namespace

bool read_config_elements(str const& text, std::vector<std::pair<str, str>>& elements)
{
    config_reader reader(
        text,
        [](str const& name, str const& value, void* c) {
            static_cast<std::vector<std::pair<str, str>>*>(c)->emplace_back(name, value);
        },
        &elements);
    return reader.read() == damage::none;
}

str config_text(std::vector<std::pair<str, str>> const& elements)
{
    xml_tree root(false);
    root.set_name(str("pbx-config"));
    for (auto const& [name, value] : elements)
        root.add_tree(xml_tree(name, value));
    return root.serialize(true);
}

str ctrl_saved_value(ctrl_settings::setting id)
{
    if (!valid_id(id))
        return str();
    config_mutex.lock();
    str const r = overridden[id] ? file_values[id] : ctrl_setting_values[id];
    config_mutex.unlock();
    return r;
}

void save_config()
{
    config_save_mutex.lock();
    // A damaged file stays as it is until the administrator has seen to it.
    if (!save_held)
        write_config_file();
    config_save_mutex.unlock();
}

void save_config_by_administrator()
{
    config_save_mutex.lock();
    save_held = false;
    write_config_file();
    config_save_mutex.unlock();
}

void apply_log_settings()
{
    set_log_level(ctrl_read_registry(ctrl_settings::log_level).value());
    set_log_file(ctrl_read_registry(ctrl_settings::log_filename));
    set_log_length(ctrl_read_registry(ctrl_settings::log_length).value());
    // At start-up each switch sets its own group: id 16 the web group alone,
    // the unnamed id 23 the web client.
    for (int i = 0; i < 15; i++)
        set_log_group(
            log_switch_group[i], !ctrl_read_registry(ctrl_settings::setting(first_log_switch + i)).cmp(str::f));
    if (config_syslog_server_changed)
        config_syslog_server_changed(ctrl_read_registry(ctrl_settings::syslog_server_ip));
}
