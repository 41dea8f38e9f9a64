#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../foundation/test_support.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/oem.h"
#include "db/timezones.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "runtime/process.h"
#include "runtime/syslog_client.h"
#include "tests/support/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"

namespace {

using test_support::scratch_dir;
using test_support::slurp;
using config_cs = ctrl_settings;

std::string config_s(str const& v) { return test_text::text(v); }

struct named_setting {
    int id;
    char const* name;
    char const* default_value; // nullptr: brand text or no default, empty here
};

// Every named setting with its default, in id order.
// clang-format off
named_setting const expected_settings[] = {
    {0, "log_level", "5"},
    {1, "log_filename", "log-$.txt"},
    {2, "log_length", "100"},
    {3, "log_keep", "3"},
    {4, "log_sip_register", "false"},
    {5, "log_sip_subnot", "false"},
    {6, "log_sip_options", "false"},
    {7, "log_sip_dialog", "false"},
    {8, "log_sip_watchlist", ""},
    {9, "log_sip_level", "7"},
    {10, "log_sip_routing", "false"},
    {11, "log_event_general", "true"},
    {12, "log_event_sip", "true"},
    {13, "log_event_media", "true"},
    {14, "log_event_app", "true"},
    {15, "log_event_email", "true"},
    {16, "log_event_web", "true"},
    {17, "log_event_register", "true"},
    {18, "log_event_snmp", "true"},
    {19, "log_event_ldap", "true"},
    {20, "log_event_trunk", "true"},
    {21, "log_event_soap", "true"},
    {22, "log_event_tftp", "true"},
    {24, "log_event_pstn", "true"},
    {25, "log_event_tls", "true"},
    {26, "reboot", ""},
    {27, "show_gain", "false"},
    {28, "dtmf_gain", "512"},
    {29, "tone_gain", "256"},
    {30, "tone_thres", "50"},
    {31, "tone_repeat", "5"},
    {32, "affinity_mask", ""},
    {33, "mos_threshold", "30"},
    {34, "email_cpu_limit", "true"},
    {35, "email_trunk_change", "true"},
    {37, "email_regstatus", "true"},
    {38, "email_restart_system", "true"},
    {39, "email_new_recording", "true"},
    {40, "email_coline_allocation", "true"},
    {41, "email_trunk_failover", "true"},
    {42, "email_emergency_call", "true"},
    {43, "email_rtp_timeout", "true"},
    {44, "email_call_timeout", "true"},
    {45, "email_address_change", "true"},
    {46, "email_bye_no_media", "true"},
    {47, "email_cpu_report", "true"},
    {48, "email_blacklist_ip", "true"},
    {49, "email_page_failure", "true"},
    {50, "blacklist_expires", "3600"},
    {51, "blacklist_attempts", "4"},
    {52, "blacklist_period", "1000"},
    {53, "version", ""},
    {57, "blacklist_window", "900"},
    {59, "code_ipadr", ""},
    {60, "code_restore", ""},
    {61, "code_fabtest", ""},
    {62, "code_version", "*#5102943#"},
    {63, "sys_name", ""},
    {64, "max_loop", "10"},
    {65, "extended_status", ""},
    {66, "trunk_reinvite", "false"},
    {67, "ip_http_port", "80"},
    {68, "ip_https_port", "443"},
    {69, "ip_sip_udp_port", "5060"},
    {70, "ip_sip_tcp_port", "5060"},
    {71, "ip_sip_tls_port", "5061"},
    {72, "ip_snmp_port", "161"},
    {73, "ip_snmp_community", ""},
    {74, "ip_tftp_port", "69"},
    {75, "ip_ldap_port", "389"},
    {76, "ip_replacement_list", ""},
    {77, "ip_routing_list", ""},
    {78, "c2d_root", ""},
    {79, "max_udp_invite", "10"},
    {80, "tftp_write", "false"},
    {81, "tftp_log", "true"},
    {82, "pnp_use_mac", "false"},
    {83, "port_begin", "49152"},
    {84, "port_end", "64512"},
    {85, "port_bind4", ""},
    {86, "port_bind6", ""},
    {87, "ip_manual_ip1", nullptr}, // no default
    {88, "ip_manual_ip2", nullptr}, // no default
    {89, "http_tls_web", ""},
    {90, "http_rate", "5"},
    {91, "http_threads", "50"},
    {92, "sip_rate", "2"},
    {93, "sip_threads", "100"},
    {94, "pw_user", "admin"},
    {95, "pw_pass", ""},
    {96, "pw_trusted", "127.0.0.1 [::1]"},
    {97, "password_policy", "medium"},
    {98, "allow_empty_passwords", "false"},
    {99, "session_timeout", "3600"},
    {100, "timeout_connected", "120"},
    {101, "timeout_hold", "3600"},
    {102, "timeout_conference", "3600"},
    {103, "allow_pass_through", "true"},
    {104, "cookie_duration", "2592000"},
    {105, "seize_timeout", "60"},
    {106, "tcpcon_web", "10"},
    {107, "tcpcon_sip", "256"},
    {108, "soap_trusted_ip", "localhost"},
    {109, "snmp_trusted_ip", ""},
    {110, "web_width", "984"},
    {111, "write_dict", "false"},
    {112, "cdr_keep", "7d"},
    {113, "cdr_list_size", "30"},
    {114, "button_speed_on_idle", "false"},
    {115, "button_speed_on_busy", "false"},
    {116, "conf_terminate", "*9"},
    {117, "conf_list", "*0"},
    {118, "conf_mute", "*1"},
    {119, "conf_unmute", "*2"},
    {120, "conf_muteall", "*7"},
    {121, "conf_unmuteall", "*8"},
    {122, "min_expires", "30"},
    {123, "max_expires", "360"},
    {124, "save_registration", "false"},
    {125, "cdr_email_size", "1000"},
    {126, "symmetrical_rtp", "true"},
    {127, "jitter_advance", "true"},
    {128, "ring180", "false"},
    {129, "packet_size", "20"},
    {130, "rtcp_loss_rle", "false"},
    {131, "rtcp_dup_rle", "false"},
    {132, "rtcp_rcpt_times", "false"},
    {133, "rtcp_rcvr_rtt", "true"},
    {134, "rtcp_stat_summary", "false"},
    {135, "rtcp_voip_metrics", "true"},
    {136, "always_send_ptime", "false"},
    {137, "max_regs", "5"},
    {138, "short_header", "false"},
    {139, "support_update", "false"},
    {140, "search_audio", "false"},
    {141, "codec_preference", "0 8 9 18 2 3"},
    {142, "codec_lock", "true"},
    {143, "mcast_addresses", ""},
    {144, "max_calls", ""},
    {145, "max_tar", "2097152"},
    {146, "nat_udp", "30"},
    {147, "nat_tcp", "180"},
    {148, "soap_cdr_adr", ""},
    {149, "soap_mailbox_file", ""},
    {150, "language_audio", "en"},
    {151, "language_tones", "en"},
    {152, "language_web", "en"},
    {153, "pnp_description", "pnp.xml"},
    {154, "ring_description", "ringtones.xml"},
    {155, "sip_mcast_net", "false"},
    {156, "message_management", "false"},
    {157, "loop_detection", "true"},
    {158, "offer_sdes", "true"},
    {159, "inband_decoding", "true"},
    {160, "max_call_duration", "7200"},
    {161, "max_rec_duration", "3600"},
    {162, "ani_dom_admin", "true"},
    {163, "trunk_dom_admin", "true"},
    {164, "dp_dom_admin", "true"},
    {165, "ac_dom_admin", "true"},
    {166, "perm_sip_pass", "true"},
    {167, "multiple_hot_destking", "false"},
    {168, "register_via_count", "true"},
    {169, "send_recording", "true"},
    {170, "cdr_type", ""},
    {171, "cdr_file_name", "$c/$m/$d.csv"},
    {172, "cdr_field_seperator", ","},
    {173, "pref_http_scheme", "http"},
    {174, "pref_http_address", ""},
    {175, "backup_program", ""},
    {176, "record_location", "$r/$o/$a/$d-$t-$i-$n.wav"},
    {177, "record_compress", "false"},
    {178, "hide_dom_alias", "false"},
    {179, "cdr_format", "$w$5e$10c$5d"},
    {180, "languages_web", "en"},
    {181, "languages_tones", "en"},
    {182, "languages_audio", "en"},
    {183, "app_login_text", nullptr}, // brand text
    {184, "app_footer", nullptr}, // brand text
    {185, "app_link", nullptr}, // brand text
    {186, "app_help", nullptr}, // brand text
    {187, "app_user_agent", nullptr}, // brand text
    {188, "app_product", nullptr}, // brand text
    {189, "app_logo", ""},
    {190, "oem_lock", "true"},
    {191, "timezone", "GMT"},
    {192, "ntp_host", "pool.ntp.org"},
    {193, "ip_ntp_port", ""},
    {194, "tos_rtp", "ef"},
    {195, "tos_sip", "cs5"},
    {196, "diversion_style", ""},
    {197, "code_record", "false"},
    {198, "performance_limit", "50"},
    {199, "email_list_performance", ""},
    {200, "bandwidth", ""},
    {201, "cellphone_timeout", "20"},
    {202, "camp_enabled", "true"},
    {203, "conf_expiry", "86400"},
    {204, "provision_domain_name", "false"},
    {205, "email_from", ""},
    {206, "email_user", ""},
    {207, "email_pass", ""},
    {208, "email_smtp", ""},
    {209, "smtp_starttls", "true"},
    {210, "email_global", "false"},
    {211, "cdr_url_global", "true"},
    {212, "usr_change_watch", "true"},
    {213, "usr_change_sippass", "true"},
    {214, "usr_change_webpass", "true"},
    {215, "usr_change_iac", "true"},
    {216, "usr_change_cfnat", "true"},
    {217, "usr_change_mbe", "true"},
    {218, "usr_change_tumpu", "true"},
    {219, "usr_change_mnom", "true"},
    {220, "usr_change_mea", "true"},
    {221, "usr_change_sammbe", "true"},
    {222, "usr_change_asam", "true"},
    {223, "usr_change_adrbook", "true"},
    {224, "pac_call_info", "true"},
    {225, "crm_server_adr", ""},
    {226, "max_tcp_length", "16777216"},
    {227, "web_client_delay", "60"},
    {228, "max_ring_duration", "60"},
    {229, "sangoma_port", "7783"},
    {230, "cdr_call_quality_report", "false"},
    {231, "hosted_email_address", ""},
    {232, "override_thread_limit", "false"},
    {233, "web_console_disabled", "false"},
    {234, "syslog_server_ip", ""},
    {235, "thread_stack_size", "4"},
    {236, "sip_log_collection", "true"},
    {237, "tunnel_peers", ""},
    {238, "domain_prov_pass", "qimbrelt"},
    {239, "domain_prov_pin", "8429"},
    {240, "tls_legacy", "false"},
    {241, "sip_idle_timeout", "8"},
    {242, "trunk_retry_interval", "60"},
    {243, "web_anonymous_timeout", "60"},
    {244, "moh_rtp_sources", ""},
    {245, "web_long_poll_timeout", "120000"},
    {246, "recorder_addresses", ""},
    {247, "cdr_retry_interval", "5000"},
    {248, "web_failure_pause", "5000"},
    {249, "web_redirect_pause", "1000"},
    {250, "web_request_timeout", "30000"},
    {251, "web_handshake_timeout", "10000"},
    {252, "web_source_connections", "16"},
    {253, "web_client_authorities", ""},
    {254, "smtp_plain_auth", "false"},
    {255, "smtp_timeout", "120000"},
    {256, "smtp_retry_pause", "5000"},
    {257, "smtp_authority", ""},
    {258, "event_http_hosts", ""},
    {259, "tftp_resend_interval", "1000"},
    {260, "conf_pin_margin", "900"},
    {261, "web_idle_timeout", "30000"},
    {262, "pin_attempts", "5"},
    {263, "pin_window", "900"},
    {264, "pin_expires", "900"},
    {265, "smtp_retry_limit", "3600000"},
    {266, "call_setup_wait", "2000"},
    {267, "call_legs", "512"},
    {268, "call_leg_reserve", "32"},
    {269, "config_order_ip", ""},
    {270, "web_anonymous_sessions", "10000"},
    {271, "web_anonymous_per_source", "256"},
    {272, "web_sessions_per_account", "32"},
    {273, "web_sessions_per_address", "1000"},
};
// clang-format on

std::string const declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

bool is_brand(int id) { return id >= config_cs::app_login_text && id <= config_cs::app_product; }

// What a fresh installation holds: the brand texts for the brand settings,
// the table's default for the others.
std::string expected_default(named_setting const& e)
{
    if (is_brand(e.id))
        return config_s(oem::get_default(config_cs::setting(e.id)));
    return e.default_value ? e.default_value : "";
}

// The file a fresh installation gets, built from the table above.
std::string default_file()
{
    std::string r = declaration + "<pbx-config>";
    for (named_setting const& e : expected_settings) {
        std::string v = config_s(xml_tree::txt2xml(str(expected_default(e).c_str())));
        if (v.empty())
            r += "<" + std::string(e.name) + "/>";
        else
            r += "<" + std::string(e.name) + ">" + v + "</" + e.name + ">";
    }
    return r + "</pbx-config>";
}

void write_text(char const* name, std::string const& text)
{
    ASSERT_TRUE(str(text.data(), int(text.size())).write_file(str(name)));
}

// The texts now in the in-memory log.
std::vector<std::string> log_texts()
{
    std::vector<std::string> r;
    for (test_support::logged const& e : test_support::logged_now())
        r.push_back(std::to_string(e.level) + " " + e.text);
    return r;
}

bool config_logged(std::string const& text)
{
    for (std::string const& t : log_texts())
        if (t == text)
            return true;
    return false;
}

// A scratch working directory with a fresh configuration; the log's global
// switches are put back afterwards.
class Config : public ::testing::Test {
protected:
    scratch_dir dir {"tolmund-config"};
    bool saved_up = log_up;
    int saved_level = level;
    bool saved_enabled[log_groups];

    void SetUp() override
    {
        ASSERT_TRUE(dir.ok);
        for (int g = 0; g < log_groups; g++)
            saved_enabled[g] = log_enabled[g];
        config_file = str("pbx.xml");
        config_codec_preference_changed = nullptr;
        fix_upgrade_record_start = str();
        fix_upgrade_record_end = str();
        fix_upgrade_mailbox_call = str();
        fix_upgrade_record_flag = false;
        // The two settings without a default keep what they had.
        ctrl_write_setting(config_cs::ip_manual_ip1, str());
        ctrl_write_setting(config_cs::ip_manual_ip2, str());
        ctrl_write_setting(config_cs::web_client_log_switch, str());
        init_config();
    }
    void TearDown() override
    {
        config_codec_preference_changed = nullptr;
        log_up = saved_up;
        set_log_level(saved_level);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, saved_enabled[g]);
        clear_log();
    }
};

TEST_F(Config, FreshDirectoryGetsEveryDefaultByteForByte)
{
    EXPECT_EQ(slurp("pbx.xml"), "<missing>") << "reading writes nothing";
    save_config();
    std::string const text = slurp("pbx.xml");

    // The head and tail as they must look, written out by hand.
    std::string const head = declaration +
        "<pbx-config><log_level>5</log_level><log_filename>log-$.txt</log_filename><log_length>100</log_length>"
        "<log_keep>3</log_keep><log_sip_register>false</log_sip_register>";
    EXPECT_EQ(text.substr(0, head.size()), head);
    std::string const tail = "<thread_stack_size>4</thread_stack_size><sip_log_collection>true</sip_log_collection>"
                             "<tunnel_peers/><domain_prov_pass>qimbrelt</domain_prov_pass>"
                             "<domain_prov_pin>8429</domain_prov_pin><tls_legacy>false</tls_legacy>"
                             "<sip_idle_timeout>8</sip_idle_timeout><trunk_retry_interval>60</trunk_retry_interval>"
                             "<web_anonymous_timeout>60</web_anonymous_timeout>"
                             "<moh_rtp_sources/><web_long_poll_timeout>120000</web_long_poll_timeout>"
                             "<recorder_addresses/><cdr_retry_interval>5000</cdr_retry_interval>"
                             "<web_failure_pause>5000</web_failure_pause>"
                             "<web_redirect_pause>1000</web_redirect_pause>"
                             "<web_request_timeout>30000</web_request_timeout>"
                             "<web_handshake_timeout>10000</web_handshake_timeout>"
                             "<web_source_connections>16</web_source_connections>"
                             "<web_client_authorities/>"
                             "<smtp_plain_auth>false</smtp_plain_auth>"
                             "<smtp_timeout>120000</smtp_timeout>"
                             "<smtp_retry_pause>5000</smtp_retry_pause>"
                             "<smtp_authority/>"
                             "<event_http_hosts/>"
                             "<tftp_resend_interval>1000</tftp_resend_interval>"
                             "<conf_pin_margin>900</conf_pin_margin>"
                             "<web_idle_timeout>30000</web_idle_timeout>"
                             "<pin_attempts>5</pin_attempts><pin_window>900</pin_window>"
                             "<pin_expires>900</pin_expires>"
                             "<smtp_retry_limit>3600000</smtp_retry_limit>"
                             "<call_setup_wait>2000</call_setup_wait><call_legs>512</call_legs>"
                             "<call_leg_reserve>32</call_leg_reserve><config_order_ip/>"
                             "<web_anonymous_sessions>10000</web_anonymous_sessions>"
                             "<web_anonymous_per_source>256</web_anonymous_per_source>"
                             "<web_sessions_per_account>32</web_sessions_per_account>"
                             "<web_sessions_per_address>1000</web_sessions_per_address></pbx-config>";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "no line end after the root";
    // The unnamed id 23 and the unlisted 36 leave no trace between their
    // neighbours; empty values close themselves.
    EXPECT_NE(
        text.find("<log_event_tftp>true</log_event_tftp><log_event_pstn>true</log_event_pstn>"), std::string::npos);
    EXPECT_NE(text.find("<email_trunk_change>true</email_trunk_change><email_regstatus>true</email_regstatus>"),
        std::string::npos);
    EXPECT_NE(
        text.find("<version/><blacklist_window>900</blacklist_window><code_ipadr/><code_restore/>"), std::string::npos);
    EXPECT_NE(text.find("<log_event_tls>true</log_event_tls><reboot/><show_gain>false</show_gain>"), std::string::npos);
    EXPECT_NE(text.find("<pw_trusted>127.0.0.1 [::1]</pw_trusted>"), std::string::npos);
    EXPECT_NE(text.find("<codec_preference>0 8 9 18 2 3</codec_preference>"), std::string::npos);
    EXPECT_NE(text.find("<cdr_format>$w$5e$10c$5d</cdr_format>"), std::string::npos);

    // The whole file, every name and default of the table; the brand
    // settings hold the brand's texts, never nothing.
    EXPECT_EQ(text, default_file());
    EXPECT_EQ(std::size(expected_settings), 268u);
    for (named_setting const& e : expected_settings) {
        EXPECT_EQ(config_s(ctrl_variable_lookup(config_cs::setting(e.id))), e.name) << e.id;
        if (e.id != config_cs::codec_preference) {
            EXPECT_EQ(config_s(ctrl_read_registry(config_cs::setting(e.id))), expected_default(e)) << e.name;
        }
        if (is_brand(e.id)) {
            EXPECT_FALSE(expected_default(e).empty()) << e.name;
        }
    }
    EXPECT_NE(text.find("<app_product>Tolmund PBX</app_product>"), std::string::npos);
    EXPECT_NE(text.find("<app_user_agent>Tolmund-PBX</app_user_agent>"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat("pbx.xml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::entries("."), std::vector<std::string> {"pbx.xml"}) << "no temporary left";
}

TEST_F(Config, BrandTextsAndMissingDefaults)
{
    ctrl_write_setting(config_cs::ip_manual_ip1, str("10.0.0.1"));
    ctrl_write_setting(config_cs::web_client_log_switch, str("false"));
    ctrl_write_setting(config_cs::app_link, str("stale"));
    ctrl_write_setting(config_cs::app_product, str());
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::app_product)), "Tolmund PBX");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::app_user_agent)), "Tolmund-PBX");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::app_link)), config_s(oem::get_default(config_cs::app_link)))
        << "a brand default replaces the old value";
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::ip_manual_ip1)), "10.0.0.1") << "no default: the value stays";
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::web_client_log_switch)), "false");
    save_config();
    std::string text = slurp("pbx.xml");
    EXPECT_NE(text.find("<app_product>Tolmund PBX</app_product>"), std::string::npos);
    EXPECT_NE(text.find("<ip_manual_ip1>10.0.0.1</ip_manual_ip1>"), std::string::npos);
    EXPECT_EQ(text.find(">false</><"), std::string::npos);
    EXPECT_EQ(text.find("<>"), std::string::npos) << "the unnamed setting is never written";
}

TEST_F(Config, ChangedSettingsSurviveARestart)
{
    ctrl_write_registry(config_cs::max_loop, str("7"), true);
    ctrl_write_registry(config_cs::sys_name, str("a<b & \"c\" 'd'>\r\nx"), true);
    ctrl_write_registry(config_cs::language_web, str(), true);
    std::string text = slurp("pbx.xml");
    EXPECT_NE(text.find("<max_loop>7</max_loop>"), std::string::npos);
    EXPECT_NE(text.find("<sys_name>a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;\r\nx</sys_name>"), std::string::npos);
    EXPECT_NE(text.find("<language_web/>"), std::string::npos);

    // What the running system changed since is forgotten by a restart.
    ctrl_write_setting(config_cs::max_loop, str("99"));
    ctrl_write_setting(config_cs::ip_http_port, str("8080"));
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::max_loop)), "7");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::sys_name)), "a<b & \"c\" 'd'>\r\nx");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::language_web)), "") << "empty, not the default";
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::ip_http_port)), "80");

    // A write by id is not saved by itself, but the next save takes it along.
    ctrl_write_setting(config_cs::ip_http_port, str("8080"));
    EXPECT_EQ(slurp("pbx.xml").find("8080"), std::string::npos);
    save_config();
    EXPECT_NE(slurp("pbx.xml").find("<ip_http_port>8080</ip_http_port>"), std::string::npos);
}

TEST_F(Config, OverrideIsForThisRunOnly)
{
    ctrl_write_registry(config_cs::ip_http_port, str("81"), true);
    ctrl_override_setting(config_cs::ip_http_port, str("8080"));
    ctrl_override_setting(config_cs::ip_http_port, str("8081"));
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::ip_http_port)), "8081");

    // Saves for other reasons keep the file's value, not the first override.
    ctrl_write_registry(config_cs::max_loop, str("7"), true);
    std::string text = slurp("pbx.xml");
    EXPECT_NE(text.find("<ip_http_port>81</ip_http_port>"), std::string::npos);
    EXPECT_NE(text.find("<max_loop>7</max_loop>"), std::string::npos);
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::ip_http_port)), "8081");

    // A real write of the same value as the override is saved too.
    ctrl_write_registry(config_cs::ip_http_port, str("8081"), true);
    EXPECT_NE(slurp("pbx.xml").find("<ip_http_port>8081</ip_http_port>"), std::string::npos);

    // Reading the file again forgets an override.
    ctrl_override_setting(config_cs::ip_https_port, str("4443"));
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::ip_https_port)), "443");
    ctrl_write_setting(config_cs::ip_https_port, str("444"));
    save_config();
    EXPECT_NE(slurp("pbx.xml").find("<ip_https_port>444</ip_https_port>"), std::string::npos);

    ctrl_override_setting(config_cs::setting(-1), str("x"));
    ctrl_override_setting(config_cs::setting(config_cs::not_found), str("x"));
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::setting(config_cs::not_found))), "");
}

TEST_F(Config, ReadingTheFile)
{
    write_text("pbx.xml",
        declaration +
            "<pbx-config>\r\n  <LOG_LEVEL>2</LOG_LEVEL>\r\n  <max_loop>3</max_loop><max_loop>4</max_loop>"
            "<unknown>x</unknown><record_start>*1</record_start><mailbox_call>*98</mailbox_call>"
            "<sys_name>&lt;pbx&gt;</sys_name><reboot/><tone_gain></tone_gain>\r\n</pbx-config>\r\n");
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::log_level)), "2") << "names ignore letter case";
    EXPECT_EQ(get_log_level(), level) << "reading applies nothing";
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::max_loop)), "4") << "the later element wins";
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::sys_name)), "<pbx>");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::tone_gain)), "");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::dtmf_gain)), "512") << "missing element: the default";
    EXPECT_EQ(config_s(fix_upgrade_record_start), "*1");
    EXPECT_TRUE(fix_upgrade_record_flag);
    EXPECT_EQ(config_s(fix_upgrade_record_end), "");
    EXPECT_EQ(config_s(fix_upgrade_mailbox_call), "*98");

    // The first save writes the current form: the legacy and unknown elements
    // are gone.
    save_config();
    std::string text = slurp("pbx.xml");
    EXPECT_EQ(text.find("record_start"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_NE(text.find("<log_level>2</log_level>"), std::string::npos);
    EXPECT_EQ(test_support::entries("."), std::vector<std::string> {"pbx.xml"});
}

// The log line of a damaged file; `what` tells the damage and what became
// of the settings.
std::string damage_line(std::string const& what, std::string const& copy)
{
    return "0 Configuration file pbx.xml " + what + ", " +
        (copy.empty() ? std::string("no copy could be made") : "the file is kept as " + copy) +
        "; it is not saved over until the administrator saves the settings";
}

TEST_F(Config, UnreadableFileIsKeptAside)
{
    log_up = true;
    set_log_level(0);
    struct row {
        char const* content;
        char const* what;
    };
    row const rows[] = {
        {"<PBX-CONFIG><log_level>1</log_level></PBX-CONFIG>",
            "is not a pbx-config document: settings stay at their defaults"},
        {"<?xml version=\"1.0\"?>\r\n<config><log_level>1</log_level></config>",
            "is not a pbx-config document: settings stay at their defaults"},
        {"log_level=1\n", "is not a pbx-config document: settings stay at their defaults"},
        {"", "is empty: settings stay at their defaults"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.content);
        clear_log();
        log_add_message(log_group::general, 0, str(r.content)); // repeated texts fold: the next one must differ
        ::remove("pbx.xml.bad");
        write_text("pbx.xml", r.content);
        init_config();
        EXPECT_EQ(config_last_read(), config_read_result::damaged);
        EXPECT_EQ(config_s(ctrl_read_registry(config_cs::log_level)), "5") << "the defaults stand";
        EXPECT_EQ(slurp("pbx.xml"), r.content) << "reading never rewrites";
        EXPECT_EQ(slurp("pbx.xml.bad"), r.content);
        EXPECT_TRUE(config_logged(damage_line(r.what, "pbx.xml.bad"))) << ::testing::PrintToString(log_texts());
        ctrl_write_registry(config_cs::max_loop, str("7"), true);
        EXPECT_EQ(slurp("pbx.xml"), r.content) << "a start's save leaves it alone";
    }
    // A missing file is a fresh installation, not a broken one.
    ::remove("pbx.xml");
    ::remove("pbx.xml.bad");
    init_config();
    EXPECT_EQ(config_last_read(), config_read_result::missing);
    EXPECT_EQ(test_support::entries("."), std::vector<std::string> {});
}

// A file that still has its root but is damaged inside or cut short: the
// settings before the damage keep their values, the file is copied aside,
// the damage logged, and no save but the administrator's writes over it.
TEST_F(Config, DamagedFileKeepsWhatWasReadAndIsNotSavedOver)
{
    log_up = true;
    set_log_level(0);
    // A file as the system writes it, with secrets, a value with markup in
    // it and settings early and late in the id order.
    ctrl_write_setting(config_cs::log_level, str("2"));
    ctrl_write_setting(config_cs::sys_name, str("Main office <east> & co"));
    ctrl_write_setting(config_cs::pw_pass, str("admin-secret"));
    ctrl_write_setting(config_cs::email_pass, str("mail-secret"));
    ctrl_write_setting(config_cs::timezone, str("CET"));
    ctrl_write_setting(config_cs::thread_stack_size, str("6"));
    save_config();
    std::string const good = slurp("pbx.xml");
    ASSERT_NE(good.find("<sys_name>Main office &lt;east&gt; &amp; co</sys_name>"), std::string::npos);
    size_t const pw = good.find("<pw_pass>");
    size_t const tz = good.find("<timezone>");
    ASSERT_TRUE(pw != std::string::npos && tz != std::string::npos && pw < tz);

    std::string bare = good;
    bare.replace(bare.find("&lt;east&gt;"), 12, "<east>");
    size_t const bare_at = bare.find("<east>");
    std::string const half = good.substr(0, good.size() / 2);
    std::string const most = good.substr(0, good.size() * 9 / 10);
    std::string const no_end = good.substr(0, good.size() - std::string("</pbx-config>").size());
    std::string zeros = good;
    zeros.replace(tz + 10, 3, std::string(3, '\0'));
    std::string nested = good;
    nested.replace(nested.find("<timezone>CET"), 13, "<timezone><x>CET");

    struct expect {
        char const* id_name;
        config_cs::setting id;
        char const* value;
    };
    struct row {
        char const* name;
        std::string content;
        std::string what;
        std::vector<expect> values;
    };
    auto cut = [](size_t at) {
        return "is cut short at byte " + std::to_string(at) + ": settings from there on stay at their defaults";
    };
    auto broken = [](size_t at) {
        return "is not well-formed at byte " + std::to_string(at) +
            ": settings that cannot be read from there on stay at their defaults";
    };
    row const rows[] = {
        // The value with a bare "<" is read as written, and all after it.
        {"bare <", bare, broken(bare_at),
            {{"sys_name", config_cs::sys_name, "Main office <east> & co"}, {"pw_pass", config_cs::pw_pass, "admin-secret"},
                {"email_pass", config_cs::email_pass, "mail-secret"}, {"thread_stack_size", config_cs::thread_stack_size, "6"}}},
        {"half", half, cut(half.size()),
            {{"log_level", config_cs::log_level, "2"}, {"thread_stack_size", config_cs::thread_stack_size, "4"}}},
        {"90%", most, cut(most.size()),
            {{"pw_pass", config_cs::pw_pass, "admin-secret"}, {"email_pass", config_cs::email_pass, "mail-secret"},
                {"thread_stack_size", config_cs::thread_stack_size, "6"}}},
        {"no end tag", no_end, cut(no_end.size()),
            {{"email_pass", config_cs::email_pass, "mail-secret"}, {"thread_stack_size", config_cs::thread_stack_size, "6"}}},
        {"zero bytes", zeros, broken(tz + 10),
            {{"pw_pass", config_cs::pw_pass, "admin-secret"}, {"timezone", config_cs::timezone, "GMT"},
                {"email_pass", config_cs::email_pass, ""}}},
        {"element in a value", nested, broken(tz + 10),
            {{"pw_pass", config_cs::pw_pass, "admin-secret"}, {"timezone", config_cs::timezone, "<x>CET"},
                {"email_pass", config_cs::email_pass, "mail-secret"}}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        for (char const* f : {"pbx.xml.bad", "pbx.xml.bad1", "pbx.xml.bad2"})
            ::remove(f);
        clear_log();
        log_add_message(log_group::general, 0, str(r.name));
        write_text("pbx.xml", r.content);
        ASSERT_EQ(slurp("pbx.xml"), r.content);
        ctrl_write_setting(config_cs::pw_pass, str());
        ctrl_write_setting(config_cs::email_pass, str());
        init_config();
        EXPECT_EQ(config_last_read(), config_read_result::damaged);
        for (expect const& e : r.values)
            EXPECT_EQ(config_s(ctrl_read_registry(e.id)), e.value) << e.id_name;
        EXPECT_EQ(slurp("pbx.xml.bad"), r.content);
        EXPECT_TRUE(config_logged(damage_line(r.what, "pbx.xml.bad"))) << ::testing::PrintToString(log_texts());

        // The same damage found again keeps the one copy; another damage
        // gets a copy of its own.
        init_config();
        write_text("pbx.xml", r.content + "x");
        init_config();
        EXPECT_EQ(config_last_read(), config_read_result::damaged);
        EXPECT_EQ(slurp("pbx.xml.bad"), r.content);
        EXPECT_EQ(slurp("pbx.xml.bad1"), r.content + "x");
        EXPECT_EQ(slurp("pbx.xml.bad2"), "<missing>");

        // The saves of a start leave the file alone.
        ctrl_write_registry(config_cs::max_loop, str("8"), true);
        save_config();
        EXPECT_EQ(slurp("pbx.xml"), r.content + "x");

        // The administrator's save writes the file, and the saves after it
        // are saves again.
        save_config_by_administrator();
        EXPECT_NE(slurp("pbx.xml").find("<max_loop>8</max_loop>"), std::string::npos);
        ctrl_write_registry(config_cs::max_loop, str("9"), true);
        EXPECT_NE(slurp("pbx.xml").find("<max_loop>9</max_loop>"), std::string::npos);
        init_config();
        EXPECT_EQ(config_last_read(), config_read_result::whole);
    }
}

// Whatever comes before the root and around the elements where XML allows
// it, and the root closed at once, is no damage.
TEST_F(Config, WellFormedVariationsAreReadWhole)
{
    struct row {
        std::string content;
        char const* max_loop;
    };
    row const rows[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- hand made -->\n<pbx-config>\n  <max_loop>3</max_loop>\n"
         "  <!-- a note -->\n  <sys_name a=\"1\">x</sys_name >\n</pbx-config >\n\n",
            "3"},
        {"<pbx-config/>", "10"},
        {"<pbx-config><max_loop>4</max_loop></pbx-config>trailing", "4"},
        {"<pbx-config><max_loop>&#52;</max_loop><sys_name>AT&T</sys_name></pbx-config>", "&#52;"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.content);
        write_text("pbx.xml", r.content);
        init_config();
        EXPECT_EQ(config_last_read(), config_read_result::whole);
        EXPECT_EQ(config_s(ctrl_read_registry(config_cs::max_loop)), r.max_loop);
        EXPECT_EQ(slurp("pbx.xml.bad"), "<missing>");
    }
}

// A kill during a save leaves a temporary beside the file; the next reading
// removes it, and nothing else.
TEST_F(Config, LeftoverTemporariesAreRemoved)
{
    write_text("pbx.xml", "<pbx-config><max_loop>3</max_loop></pbx-config>");
    write_text("pbx.xml.tmpAb12Cd", "<pbx-config><max_loop>4</max_loop>");
    write_text("pbx.xml.tmpAb12C", "not a temporary of the file");
    write_text("pbx.xml.bad", "kept");
    mkdir("conf", 0700);
    write_text("conf/other.xml.tmpZZZZZZ", "another file's");
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::max_loop)), "3");
    EXPECT_EQ(
        test_support::entries("."), (std::vector<std::string> {"conf", "pbx.xml", "pbx.xml.bad", "pbx.xml.tmpAb12C"}));

    config_file = str("conf/other.xml");
    init_config();
    EXPECT_EQ(test_support::entries("conf"), std::vector<std::string> {});
    config_file = str("pbx.xml");
}

TEST_F(Config, Lookups)
{
    struct row {
        char const* name;
        int id;
    };
    row const rows[] = {
        {"log_level", 0},
        {"LOG_LEVEL", 0},
        {"Sip_Log_Collection", 236},
        {"TUNNEL_PEERS", 237},
        {"Domain_Prov_Pass", 238},
        {"domain_prov_pin", 239},
        {"tls_legacy", 240},
        {"Sip_Idle_Timeout", 241},
        {"log_event_web", 16},
        {"log_event_pstn", 24},
        {"email_regstatus", 37},
        {"no_such_setting", config_cs::not_found},
        {"log_level ", config_cs::not_found},
        {"", 23},
    };
    for (row const& r : rows)
        EXPECT_EQ(int(ctrl_variable_lookup(str(r.name))), r.id) << r.name;

    for (int id : {-1, 23, 36, 54, 58, config_cs::count})
        EXPECT_EQ(config_s(ctrl_variable_lookup(config_cs::setting(id))), "") << id;
    EXPECT_EQ(config_s(ctrl_variable_lookup(config_cs::setting(0))), "log_level");
    EXPECT_EQ(config_s(ctrl_variable_lookup(config_cs::setting(236))), "sip_log_collection");

    // Outside the ids nothing is read, written or saved.
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::setting(config_cs::count))), "");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::setting(-1))), "");
    ctrl_write_registry(config_cs::setting(config_cs::count), str("x"), true);
    ctrl_write_setting(config_cs::setting(-1), str("x"));
    EXPECT_EQ(test_support::entries("."), std::vector<std::string> {}) << "nothing saved";

    // Id 23 holds a value only when code writes it by id.
    ctrl_write_setting(config_cs::web_client_log_switch, str("false"));
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::web_client_log_switch)), "false");
}

TEST_F(Config, SideEffectsOfAChange)
{
    set_log_level(5);
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, true);
    struct row {
        int id;
        char const* value;
        std::vector<int> off; // groups switched off afterwards
    };
    row const rows[] = {
        {config_cs::log_event_web, "false", {5, 11}},
        {config_cs::log_event_web, "", {}},
        {config_cs::log_event_web, "FALSE", {}},
        {config_cs::log_event_web, "false", {5, 11}},
        {config_cs::log_event_web, "true", {}},
        {config_cs::log_event_general, "false", {0}},
        {config_cs::log_event_general, "true", {}},
        {config_cs::log_event_ldap, "false", {14}},
        {config_cs::log_event_ldap, "no", {}},
        {config_cs::log_event_trunk, "false", {8}},
        {config_cs::log_event_trunk, "true", {}},
        {config_cs::log_event_tls, "false", {13}},
        {config_cs::log_event_tls, "true", {}},
        {config_cs::web_client_log_switch, "false", {11}},
        {config_cs::web_client_log_switch, "true", {}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.value);
        ctrl_write_registry(config_cs::setting(r.id), str(r.value), false);
        std::set<int> off(r.off.begin(), r.off.end());
        for (int g = 0; g < log_groups; g++)
            EXPECT_EQ(log_enabled[g], !off.count(g)) << "group " << g;
    }

    ctrl_write_registry(config_cs::log_level, str("3"), false);
    EXPECT_EQ(get_log_level(), 3);
    ctrl_write_registry(config_cs::log_level, str("x"), false);
    EXPECT_EQ(get_log_level(), 0) << "non-numeric text reads as 0";

    // The same value again runs nothing, but the save still happens.
    ctrl_write_registry(config_cs::log_level, str("3"), false);
    set_log_level(9);
    EXPECT_EQ(slurp("pbx.xml"), "<missing>");
    ctrl_write_registry(config_cs::log_level, str("3"), true);
    EXPECT_EQ(get_log_level(), 9);
    EXPECT_NE(slurp("pbx.xml").find("<log_level>3</log_level>"), std::string::npos);

    // The log keeps as many entries as log_length says.
    log_up = true;
    clear_log();
    ctrl_write_registry(config_cs::log_length, str("2"), false);
    for (char const* t : {"one", "two", "three"})
        log_add_message(log_group::general, 0, str(t));
    EXPECT_EQ(log_texts(), (std::vector<std::string> {"0 two", "0 three"}));
    ctrl_write_registry(config_cs::log_length, str("100"), false);
}

TEST_F(Config, SyslogTargetFollowsTheSetting)
{
    // The client binds port 514 while a server is set: taken in turn with
    // the syslog tests, which need that port to themselves.
    test_support::fixed_port_lock turn(514, 60);
    ASSERT_TRUE(turn.held());
    // The daemon's start-up installs the runtime's client.
    config_syslog_server_changed = &set_syslog_server_ip;
    log_up = true;
    set_log_level(9);
    set_log_group(3, true);
    clear_log();
    ctrl_write_registry(config_cs::syslog_server_ip, str("127.0.0.1"), false);
    EXPECT_TRUE(config_logged("1 syslog messages will be sent to 127.0.0.1"));
    clear_log();
    ctrl_write_registry(config_cs::syslog_server_ip, str(), false);
    EXPECT_TRUE(config_logged("7 syslog is disabled on the PBX"));
    clear_log();
    ctrl_write_registry(config_cs::syslog_server_ip, str(), false);
    EXPECT_TRUE(log_texts().empty()) << "unchanged: no side effect";
}

TEST_F(Config, StartUpAppliesEachSwitchToItsOwnGroup)
{
    write_text("pbx.xml",
        "<pbx-config><log_level>2</log_level><log_event_web>false</log_event_web>"
        "<log_event_sip>false</log_event_sip><log_length>1</log_length></pbx-config>");
    init_config();
    ctrl_write_setting(config_cs::web_client_log_switch, str());
    apply_log_settings();
    EXPECT_EQ(get_log_level(), 2);
    for (int g = 0; g < log_groups; g++)
        EXPECT_EQ(log_enabled[g], g != 5 && g != 1) << "group " << g << ": id 16 leaves the web client alone";
    log_up = true;
    clear_log();
    log_add_message(log_group::general, 0, str("a"));
    log_add_message(log_group::general, 0, str("b"));
    EXPECT_EQ(log_texts(), std::vector<std::string> {"0 b"});
    set_log_length(100);
}

// The logging thread reads log_keep under log_mutex; a save whose write fails
// logs. Neither may wait for the other.
TEST_F(Config, FailingSavesAndTheLoggingThreadDoNotDeadlock)
{
    single_thread_mode = false;
    log_up = true;
    set_log_level(0);
    write_text("blocked", "a file where a directory should be");
    config_file = str("blocked/pbx.xml");
    constexpr int rounds = 300;
    auto logger = std::async(std::launch::async, [] {
        for (int i = 0; i < rounds; i++) {
            // A new pattern closes the file and looks at log_keep.
            set_log_file(str(i % 2 ? "a-$.txt" : "b-$.txt"));
            log_add_message(log_group::general, 0, str::sprintf("entry %d", str::arg_int(i)));
            drain_log_queue();
        }
    });
    auto saver = std::async(std::launch::async, [] {
        for (int i = 0; i < rounds; i++)
            ctrl_write_registry(config_cs::log_keep, str(i % 2 ? "4" : "5"), true);
    });
    for (auto* f : {&logger, &saver}) {
        if (f->wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
            fprintf(stderr, "settings and log wait for each other\n");
            std::_Exit(1);
        }
    }
    EXPECT_EQ(slurp("blocked"), "a file where a directory should be");
    set_log_file(str());
    drain_log_queue();
}

TEST_F(Config, CodecPreference)
{
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::codec_preference)), "0 8 9 18 2 3");
    int refreshed = 0;
    static int* counter;
    counter = &refreshed;
    config_codec_preference_changed = [] { ++*counter; };
    ctrl_write_registry(config_cs::codec_preference, str("  G729 pcmu  0 8 101 -3"), true);
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::codec_preference)), "18 0 8");
    EXPECT_NE(slurp("pbx.xml").find("<codec_preference>  G729 pcmu  0 8 101 -3</codec_preference>"), std::string::npos)
        << "the file holds the stored text";
    ctrl_write_registry(config_cs::codec_preference, str("  G729 pcmu  0 8 101 -3"), false);
    EXPECT_EQ(refreshed, 1);

    struct row {
        char const* preferred;
        char const* list;
        char const* result;
    };
    row const rows[] = {
        {"", "G729 pcmu 0 8 101", "18 0 8"},
        {"8", "0 8 18", "8 0 18"},
        {"8", "0 alaw 18 8", "8 8 0 18"},
        {"9", "0 8", "0 8"},
        {"", "pcmu 101", ""},
        {"", "ULAW gsm g726 G722", "0 3 2 9"},
    };
    for (row const& r : rows)
        EXPECT_EQ(config_s(get_codec_list(str(r.preferred), str(r.list))), r.result) << r.list;
    EXPECT_EQ(config_s(get_codec_list(str("8"), str())), "8 18 0") << "the setting when no list is given";
}

TEST_F(Config, LogReadsItsSettings)
{
    EXPECT_EQ(config_s(log_read_setting("log_keep")), "3");
    ctrl_write_registry(config_cs::log_keep, str("9"), false);
    EXPECT_EQ(config_s(log_read_setting("log_keep")), "9");
    EXPECT_EQ(config_s(log_read_setting("LOG_KEEP")), "9");
    EXPECT_EQ(config_s(log_read_setting("no_such_setting")), "");
    ctrl_write_setting(config_cs::web_client_log_switch, str("x"));
    EXPECT_EQ(config_s(log_read_setting("")), "") << "the unnamed setting cannot be read by name";
}

TEST_F(Config, InstalledLanguages)
{
    auto file = [](char const* name, char const* content) { write_text(name, content); };
    mkdir("audio_de", 0700);
    file("audio_de/ringback.wav", "RIFF");
    mkdir("audio_fr", 0700);
    file("audio_fr/ringback.wav", "RIFF");
    file("audio_fr/bi_1.wav", "RIFF");
    mkdir("audio_moh", 0700);
    file("audio_moh/ringback.wav", "RIFF");
    file("audio_moh/bi_1.wav", "RIFF");
    mkdir("audio_nl", 0700);
    file("audio_nl/ringback.wav", "");
    mkdir("audio_es", 0700);
    mkdir("audio_es/bi_1.wav", 0700);
    file("audio_it", "not a directory");
    // Optional prompts: recorded for an audio language only, when not empty.
    file("audio_fr/aa_sales.wav", "RIFF");
    file("audio_fr/mb_saved2.wav", "");
    file("audio_de/aa_sales.wav", "RIFF");
    available_wavs.clear();
    init_config();
    std::string tones = config_s(ctrl_read_registry(config_cs::languages_tones));
    EXPECT_TRUE(tones == "de fr" || tones == "fr de") << tones;
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::languages_audio)), "fr");
    EXPECT_EQ(available_wavs, std::set<str> {str("audio_fr/aa_sales.wav")});
    EXPECT_TRUE(wav_available(str("$a/aa_sales.wav"), str("fr")));
    EXPECT_FALSE(wav_available(str("mb_saved2"), str("fr"))) << "an empty prompt is no prompt";
    EXPECT_FALSE(wav_available(str("aa_sales"), str("de"))) << "de has tones only";
    available_wavs.clear();
}

TEST_F(Config, NoLanguagesKeepTheStoredLists)
{
    write_text("pbx.xml", "<pbx-config><languages_tones>en de</languages_tones></pbx-config>");
    init_config();
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::languages_tones)), "en de");
    EXPECT_EQ(config_s(ctrl_read_registry(config_cs::languages_audio)), "en");
}

}

// Threads may still hold the settings and time-zone locks while exit() runs
// the static destructors: neither is destroyed.
TEST(ConfigLocks, OutliveExit)
{
    EXPECT_EQ(test_support::alerts_of_exit_holding({&config_mutex, &map_mutex}), "");
}
