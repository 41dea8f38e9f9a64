#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "accounts/trunks.h"
#include "db/tables.h"
#include "foundation/trace.h"
#include "reports/midnight.h"
#include "runtime/locks.h"
#include "tests/foundation/test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/text.h"

namespace {

std::string tables_s(str const& v) { return test_text::text(v); }

std::string file(std::string const& name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

bool tables_exists(std::string const& name) { return access(name.c_str(), F_OK) == 0; }

void tables_put(std::string const& name, std::string const& content)
{
    str(content.data(), int(content.size())).write_file(str(name.c_str()));
}

// One cell in the binary row form.
std::string tlvb(std::string const& column, std::string const& value)
{
    std::string r = "TLVB";
    r += char(column.size() >> 8);
    r += char(column.size());
    r += column;
    for (int shift = 24; shift >= 0; shift -= 8)
        r += char(value.size() >> shift);
    return r + value;
}

std::string xml_row(std::string const& column, std::string const& value)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><" + column + ">" + value + "</" + column + "></row>";
}

// One table of the catalogue: object, directory, flags, the function that
// reads it, the number of columns and of indexed ones, and the first and last
// column with their stored names.
struct catalogue_row {
    table* t;
    char const* dir;
    bool persistent;
    bool binary;
    bool create;
    char const* loaded;
    int columns;
    int indexed;
    str const* first;
    char const* first_text;
    str const* last;
    char const* last_text;
};

catalogue_row const catalogue[] = {
    {&domains, "domains", true, false, true, "init_tables", 120, 1, &domains_name, "name", &domains_delete_alias,
        "delete_alias"},
    {&domain_alias, "domain_alias", true, false, true, "init_tables", 2, 2, &domain_alias_domain, "domain",
        &domain_alias_name, "name"},
    {&users, "users", true, false, true, "init_tables", 18, 4, &users_alias, "alias", &users_cdr_time, "cdr_time"},
    {&user_alias, "user_alias", true, false, true, "init_tables", 4, 3, &user_alias_user, "user",
        &user_alias_display_name, "display"},
    {&extensions, "extensions", true, false, true, "init_tables", 94, 2, &extensions_sip_password, "password",
        &extensions_no_vpa, "no_vpa"},
    {&login, "login", true, false, true, "init_tables", 5, 2, &login_extension, "e", &login_reason, "r"},
    {&macs, "macs", false, false, true, "init_tables", 2, 2, &macs_adr, "adr", &macs_user, "user"},
    {&cells, "cells", false, false, true, "init_tables", 2, 2, &cells_number, "number", &cells_user, "user"},
    {&attendants, "attendants", true, false, true, "init_tables", 76, 0, &attendants_excluded, "excluded",
        &attendants_def_file, "def_file"},
    {&auto_callbacks, "autocallback", false, false, true, "init_tables", 5, 0, &auto_callback_fuser, "fuser",
        &auto_callback_active, "active"},
    {&callingcards, "callingcards", true, false, true, "init_tables", 6, 0, &callingcards_block_cid, "block_cid",
        &callingcards_autodial, "autodial"},
    {&hunts, "hunts", true, false, true, "init_tables", 14, 0, &hunts_st1_ext, "st1_ext", &hunts_moh, "moh"},
    {&hoots, "hoots", true, false, true, "init_tables", 7, 0, &hoots_extensions, "ext", &hoots_record, "record"},
    {&srvflags, "srvflags", true, false, true, "init_tables", 14, 0, &srvflags_state, "state", &srvflags_sound,
        "sound"},
    {&ivrnodes, "ivrnodes", true, false, true, "init_tables", 9, 0, &ivrnodes_wavfile, "wavfile", &ivrnodes_mute,
        "mute"},
    {&acds, "acds", true, false, true, "init_tables", 65, 0, &acd_wavfile0, "wavfile0", &acd_all_unregistered,
        "all_unregistered"},
    {&conferences, "conferences", true, false, true, "init_tables", 7, 2, &conferences_name, "name", &conferences_lang,
        "language"},
    {&orbits, "orbits", true, false, true, "init_tables", 3, 0, &orbits_name, "name", &orbits_reminder_duration,
        "reminder"},
    {&schedules, "schedules", true, false, true, "init_tables", 11, 4, &schedules_confid, "id", &schedules_mod_exit,
        "mod_exit"},
    {&wipers, "wipers", true, false, true, "init_tables", 3, 2, &wiper_context, "context", &wiper_info, "info"},
    {&registrations, "registrations", true, false, true, "init_tables", 18, 6, &registrations_domain, "domain",
        &registrations_buttons, "buttons"},
    {&regidx, "regidx", false, false, true, "init_tables", 3, 2, &regidx_tuser, "user", &regidx_event, "event"},
    {&dial_plan, "dial_plan", true, false, true, "init_tables", 3, 1, &dial_plan_name, "name", &dial_plan_global,
        "global"},
    {&dial_plan_entry, "dial_plan_entry", true, false, true, "init_tables", 6, 1, &dial_plan_entry_id, "id",
        &dial_plan_entry_cmc, "cmc"},
    {&cobjs, "cobjs", false, false, false, "init_tables", 34, 6, &cobj_cid, "id", &cobj_co_preference, "tp"},
    {&legs, "legs", false, false, false, "init_tables", 37, 6, &leg_reference, "ref", &leg_cti_id, "cti"},
    {&messages, "messages", true, false, true, "init_tables", 11, 5, &messages_user, "user", &messages_callid,
        "callid"},
    {&adrbook, "adrbook", true, true, true, "init_tables", 12, 6, &adrbook_domain, "domain", &adrbook_agent,
        "agent"},
    {&trunks, "trunks", true, false, true, "init_tables", 45, 1, &trunks_name, "name", &trunks_trust_line,
        "trust_line"},
    {&rates, "rates", true, false, true, "init_rate_table", 6, 2, &rate_trunk, "trunk", &rate_upfront, "upfront"},
    {&trunk_cdr, "cdrt", true, true, true, "load_cdr_tables", 18, 3, &trunk_cdr_primary_cid, "cid", &trunk_cdr_ivr_ext,
        "x"},
    {&ext_cdr, "cdre", true, true, true, "load_cdr_tables", 17, 2, &ext_cdr_primary_cid, "cid", &ext_cdr_type, "y"},
    {&ivr_cdr, "cdri", true, true, true, "load_cdr_tables", 14, 3, &ivr_cdr_primary_cid, "cid", &ivr_cdr_reason, "r"},
    {&colines, "colines", true, false, true, "init_tables", 5, 3, &coline_trunk, "trunk", &coline_seized_timestamp,
        "ts"},
    {&lamps, "lamps", false, false, true, "init_tables", 5, 1, &lamp_user, "user", &lamp_number, "number"},
    {&mohs, "mohs", true, false, true, "init_tables", 5, 0, &moh_name, "name", &moh_domain, "domain"},
    {&button_lists, "button_lists", true, false, true, "init_tables", 3, 2, &button_list_name, "name",
        &button_list_user, "user"},
    {&buttons, "buttons", true, false, true, "init_tables", 7, 5, &buttons_profile, "profile", &buttons_label, "label"},
    {&pnp_parms, "pnp_parms", true, false, true, "init_tables", 5, 1, &pnp_parm_name, "name", &pnp_parm_vendor,
        "vendor"},
    {&accesslist, "accesslist", true, false, true, "init_tables", 5, 1, &accesslist_adr, "adr", &accesslist_expires,
        "expires"},
    {&webpages, "webpages", true, true, true, "init_tables", 6, 1, &webpage_name, "name", &webpage_editor, "editor"},
    {&certificates, "certificates", true, false, true, "init_tables", 4, 1, &certificate_private, "private",
        &certificate_type, "type"},
    {&dummy, "", true, false, true, "never", 0, 0, nullptr, "", nullptr, ""},
};

// The tables are globals shared by every test of the process: each test
// starts from freshly constructed tables in a scratch working directory, with
// the log up and empty.
struct tables_fixture : ::testing::Test {
    std::unique_ptr<test_support::scratch_dir> scratch;

    void SetUp() override
    {
        scratch = std::make_unique<test_support::scratch_dir>("tolmund-tables");
        ASSERT_TRUE(scratch->ok);
        single_thread_mode = true;
        // A test that emptied the tables as a restore does (clear_tables)
        // leaves them to be read again at the next start-up, at once if the
        // background load has run: one start-up in the empty directory ends
        // that, as in the daemon, before the tables are taken back to bare.
        init_tables();
        for (catalogue_row const& r : catalogue) {
            table& t = *r.t;
            t.rows.clear();
            t.indexes.clear();
            t.columns.clear();
            t.name = str();
            t.next_id = 1;
            t.saved_next_id = 0;
            t.create_on_set = true;
            t.binary = false;
            t.trigger = nullptr;
        }
        log_up = true;
        set_log_level(9);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, true);
        set_log_length(1000);
        set_log_file(str());
        test_support::log_distinct_marker("tables fixture"); // nothing folds into earlier tests' messages
        clear_log();
    }
    void TearDown() override
    {
        clear_log();
        log_up = false;
        scratch.reset();
    }
    static bool logged(std::string const& text) { return test_support::logged_exactly(text); }
    static void start_up()
    {
        init_tables();
        init_cdrs_tables();
        init_rate_table();
    }
};

TEST_F(tables_fixture, DeclaresEveryTableWithItsFlagsAndColumns)
{
    start_up();
    int total = 0;
    for (catalogue_row const& r : catalogue) {
        table const& t = *r.t;
        SCOPED_TRACE(r.dir[0] ? r.dir : "dummy");
        EXPECT_EQ(t.persistent, r.persistent);
        EXPECT_EQ(t.binary, r.binary);
        EXPECT_EQ(t.create_on_set, r.create);
        EXPECT_EQ(t.trigger, nullptr) << "no table gets a trigger from the catalogue";
        EXPECT_EQ(int(t.columns.size()), r.columns);
        EXPECT_EQ(int(t.indexes.size()), r.indexed);
        // Every table but the fallback is named once declared, the background
        // ones included.
        EXPECT_EQ(tables_s(t.name), r.dir);
        total += int(t.columns.size());
        if (!r.first)
            continue;
        EXPECT_EQ(tables_s(*r.first), r.first_text);
        EXPECT_EQ(tables_s(*r.last), r.last_text);
        EXPECT_EQ(t.get_column(*r.first), 0);
        EXPECT_EQ(t.get_column(*r.last), r.columns - 1);
    }
    EXPECT_EQ(total, 736) << "one constant per column, none shared";
}

TEST_F(tables_fixture, ColumnsKeepTheirPositionsAndIndexes)
{
    // (table, column, position, indexed): the declaration order fixes the
    // position, and only the listed columns are indexed.
    struct {
        table* t;
        str const* column;
        int position;
        bool indexed;
    } const rows[] = {
        {&domains, &domains_code_pickup_cell, 54, false},
        {&domains, &domains_7digit_cell, 106, false},
        {&users, &users_type_name, 2, true},
        {&users, &users_type_index, 3, true},
        {&users, &users_epid, 12, true},
        {&users, &users_disabled, 4, false},
        {&extensions, &extensions_cfr, 21, true},
        {&extensions, &extensions_mac, 36, true},
        {&extensions, &extensions_cell_display, 60, false},
        {&attendants, &attendants_gap_9, 60, false},
        {&acds, &acd_all_agents, 11, false},
        {&conferences, &conferences_mod_pin, 2, true},
        {&conferences, &conferences_user_pin, 3, true},
        {&schedules, &schedules_moderator, 6, true},
        {&wipers, &wiper_filename, 1, true},
        {&registrations, &registrations_parameter, 11, true},
        {&registrations, &registrations_rdate, 5, false},
        {&cobjs, &cobj_priority, 32, false},
        {&cobjs, &cobj_ivr_extension, 24, true},
        {&legs, &leg_trunk, 4, true},
        {&legs, &leg_listener, 24, false},
        {&trunks, &trunks_domain, 3, true},
        {&trunks, &trunks_name, 0, false},
        {&rates, &rate_prefix, 2, true},
        {&trunk_cdr, &trunk_cdr_local_party, 5, true},
        {&ext_cdr, &ext_cdr_domain, 7, false},
        {&ext_cdr, &ext_cdr_extension, 5, true},
        {&ivr_cdr, &ivr_cdr_extension, 3, true},
        {&adrbook, &adrbook_expires, 10, true},
        {&messages, &messages_comment, 9, true},
        {&buttons, &buttons_type, 2, false},
        {&certificates, &certificate_subject, 2, true},
    };
    start_up();
    for (auto const& r : rows) {
        SCOPED_TRACE(tables_s(*r.column));
        int const p = r.t->get_column(*r.column);
        EXPECT_EQ(p, r.position);
        EXPECT_EQ(r.t->indexes.count(p) == 1, r.indexed);
    }
}

TEST_F(tables_fixture, ConstantsHoldTheirStoredTexts)
{
    struct {
        str const* constant;
        char const* text;
    } const rows[] = {
        // table names, where the identifier and the name differ among them
        {&c_domains, "domains"},
        {&c_domain_alias, "domain_alias"},
        {&c_users, "users"},
        {&c_user_alias, "user_alias"},
        {&c_extensions, "extensions"},
        {&c_attendants, "attendants"},
        {&c_callingcards, "callingcards"},
        {&c_auto_callbacks, "autocallback"},
        {&c_hunts, "hunts"},
        {&c_hoots, "hoots"},
        {&c_srvflags, "srvflags"},
        {&c_ivrnodes, "ivrnodes"},
        {&c_acds, "acds"},
        {&c_conferences, "conferences"},
        {&c_orbits, "orbits"},
        {&c_schedules, "schedules"},
        {&c_wipers, "wipers"},
        {&c_registrations, "registrations"},
        {&c_regidx, "regidx"},
        {&c_dial_plan, "dial_plan"},
        {&c_dial_plan_entry, "dial_plan_entry"},
        {&c_cobjs, "cobjs"},
        {&c_legs, "legs"},
        {&c_messages, "messages"},
        {&c_adrbook, "adrbook"},
        {&c_trunks, "trunks"},
        {&c_rates, "rates"},
        {&c_trunk_cdr, "cdrt"},
        {&c_ext_cdr, "cdre"},
        {&c_ivr_cdr, "cdri"},
        {&c_colines, "colines"},
        {&c_lamps, "lamps"},
        {&c_mohs, "mohs"},
        {&c_button_lists, "button_lists"},
        {&c_buttons, "buttons"},
        {&c_pnp_parms, "pnp_parms"},
        {&c_accesslist, "accesslist"},
        {&c_webpages, "webpages"},
        {&c_macs, "macs"},
        {&c_cells, "cells"},
        {&c_certificates, "certificates"},
        {&c_login, "login"},
        // values
        {&cobj_priority_911, "911"},
        {&trunks_type_gateway, "gateway"},
        {&trunks_type_proxy, "proxy"},
        {&trunks_type_register, "register"},
        // domains
        {&domains_display_name, "display"},
        {&domains_disa_callid, "disa_cid"},
        {&domains_code_conference, "code_conf"},
        {&domains_code_pickup_cell, "code_c1"},
        {&domains_code_transfer_cell, "code_c2"},
        {&domains_record_annoucement, "record_annoucement"},
        {&domains_language_web, "lang_web"},
        {&domains_canonical_names, "canon"},
        {&domains_emergency_numbers, "e911"},
        {&domains_rec_emergency, "rec_911"},
        {&domains_code_record_start, "record_start"},
        {&domains_code_end_call, "end_call"},
        {&domains_7digit_cell, "seven_digits"},
        {&domains_email_black_call, "email_dom_black_call"},
        {&domains_ringback_file, "rb"},
        {&domains_cmc_mode, "cmcmode"},
        {&domain_alias_domain, "domain"},
        // accounts and registrations
        {&users_type_name, "type"},
        {&users_type_index, "id"},
        {&users_ringback_file, "rf"},
        {&user_alias_display_name, "display"},
        {&extensions_sip_password, "password"},
        {&extensions_web_password, "web_pass"},
        {&extensions_last_name, "display_name"},
        {&extensions_mailbox_copy, "mailbox_access"},
        {&extensions_intercom, "picom"},
        {&extensions_permission_call, "pcall"},
        {&extensions_callcell, "pcc"},
        {&extensions_change_redirect, "predir"},
        {&extensions_available_timestamp, "avail"},
        {&extensions_dialog_buddies, "buddies"},
        {&extensions_callwaiting, "cw"},
        {&extensions_cell_display, "cell_dis"},
        {&extensions_cell_connect, "cell_conn"},
        {&extensions_cell_click2dial, "cell_c2d"},
        {&extensions_pickup, "pickups"},
        {&extensions_emergency_destination, "edest"},
        {&extensions_show_acds, "showacd"},
        {&extensions_adrbook_local_extns, "include_local"},
        {&extensions_showwac, "show_wac"},
        {&login_extension, "e"},
        {&login_end, "n"},
        {&macs_adr, "adr"},
        {&cells_number, "number"},
        {&registrations_rdate, "date"},
        {&registrations_adate, "ad"},
        {&registrations_dialog_version, "dv"},
        {&regidx_tuser, "user"},
        {&regidx_reg, "reg"},
        // feature accounts
        {&attendants_wavfile_0, "wavfile"},
        {&attendants_wavfile_5, "wf5"},
        {&attendants_condition_3, "wc3"},
        {&attendants_name_min_digits, "min_digits"},
        {&attendants_code_7, "code_7"},
        {&attendants_input_0, "input_0"},
        {&attendants_prompt_9, "prompt_9"},
        {&attendants_admin_account, "admin"},
        {&attendants_say_enter_extension, "se"},
        {&attendants_say_stay_in_line, "sl"},
        {&attendants_special_keys, "special_key"},
        {&auto_callback_timestamp, "ts"},
        {&callingcards_allow_intern, "intern"},
        {&callingcards_threshold, "balthres"},
        {&hunts_st4_ext, "st4_ext"},
        {&hoots_extensions, "ext"},
        {&hoots_address, "ip"},
        {&srvflags_last_state, "last"},
        {&srvflags_holidays, "holiday"},
        {&ivrnodes_name, "display"},
        {&acd_wavfile9, "wavfile9"},
        {&acd_logged_agents, "agents"},
        {&acd_escalation_agents, "escagents"},
        {&acd_email_connect_flag, "ecf"},
        {&acd_insert_front, "ipos"},
        {&acd_schedule_delay, "delay"},
        {&acd_jump_in, "jump"},
        {&acd_connect_type, "contyp"},
        {&acd_wait_target, "wait_dest"},
        {&acd_add_adrbook, "add_adr"},
        {&acd_pull_policy, "policy"},
        {&acd_priority, "prio"},
        {&acd_max_calls, "maxcall"},
        {&conferences_mod_pin, "pin"},
        {&conferences_user_pin, "upin"},
        {&conferences_lang, "language"},
        {&orbits_reminder_duration, "reminder"},
        {&schedules_confid, "id"},
        {&schedules_mod_pin, "mpin"},
        {&wiper_filename, "name"},
        // call objects, legs, CO lines, lamps
        {&cobj_cid, "id"},
        {&cobj_primary_leg, "leg"},
        {&cobj_segment_start, "ss"},
        {&cobj_duration_ivr, "dw"},
        {&cobj_termination_reason, "tr"},
        {&cobj_ivr_state, "is"},
        {&cobj_ivr_files, "if"},
        {&cobj_ivr_var7, "i7"},
        {&cobj_ivr_user, "iu"},
        {&cobj_ivr_extension, "ia"},
        {&cobj_co_preference, "tp"},
        {&leg_reference, "ref"},
        {&leg_call_id, "id"},
        {&leg_sip_id, "cid"},
        {&leg_extension, "ext"},
        {&leg_dtmf_digits, "digits"},
        {&leg_connect_symbol, "symbol"},
        {&leg_group_party, "party"},
        {&leg_charge_cost, "cc"},
        {&leg_secure, "sec"},
        {&leg_picture, "pic"},
        {&leg_dp_prio, "prio"},
        {&leg_cqdr, "stat"},
        {&leg_disconnect_reason, "reason"},
        {&leg_redirect_num, "redirect"},
        {&leg_call_type, "type"},
        {&coline_leg, "leg"},
        {&coline_seized_user, "user"},
        {&coline_seized_timestamp, "ts"},
        {&lamp_user, "user"},
        // trunks, dial plans, rates
        {&trunks_direction, "dir"},
        {&trunks_disabled, "dis"},
        {&trunks_reg_global, "global"},
        {&trunks_icid_value, "icid"},
        {&trunks_ani, "remote_party"},
        {&trunks_status_minor, "minor"},
        {&trunks_accept_redirect, "redirect"},
        {&trunks_transcode_dtmf, "dtmf"},
        {&trunks_currency, "cur"},
        {&trunks_associated_addresses, "aadr"},
        {&dial_plan_entry_id, "id"},
        {&dial_plan_entry_replacement, "replacement"},
        {&rate_upfront, "upfront"},
        // records, media, provisioning
        {&messages_attribute, "urgent"},
        {&messages_filename, "filename"},
        {&adrbook_first_name, "first"},
        {&adrbook_last_name, "name"},
        {&adrbook_display_number, "display_number"},
        {&trunk_cdr_direction, "o"},
        {&trunk_cdr_trunk, "i"},
        {&trunk_cdr_cost, "u"},
        {&trunk_cdr_ipadr, "p"},
        {&trunk_cdr_quality_report, "vq"},
        {&trunk_cdr_type, "y"},
        {&trunk_cdr_ivr_ext, "x"},
        {&ext_cdr_call_id, "i"},
        {&ext_cdr_extension, "u"},
        {&ext_cdr_call_type, "ct"},
        {&ivr_cdr_user, "u"},
        {&ivr_cdr_extension, "e"},
        {&ivr_cdr_language, "l"},
        {&ivr_cdr_duration_ivr, "di"},
        {&ivr_cdr_duration_hold, "dh"},
        {&moh_string, "string"},
        {&button_list_user, "user"},
        {&buttons_line, "line"},
        {&pnp_parm_active, "active"},
        {&accesslist_mask, "mask"},
        {&webpage_timestamp, "timestamp"},
        {&certificate_public, "public"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(tables_s(*r.constant), r.text);
}

TEST_F(tables_fixture, GetTableAndTableExistsByName)
{
    // (name, table_exists, what get_table returns)
    struct {
        char const* name;
        bool exists;
        table* t;
    } const rows[] = {
        {"domains", true, &domains},
        {"domain_alias", true, &domain_alias},
        {"users", true, &users},
        {"user_alias", true, &user_alias},
        {"registrations", true, &registrations},
        {"regidx", true, &regidx},
        {"dial_plan", true, &dial_plan},
        {"dial_plan_entry", true, &dial_plan_entry},
        {"extensions", true, &extensions},
        {"login", true, &login},
        {"attendants", true, &attendants},
        {"callingcards", true, &callingcards},
        {"autocallback", true, &auto_callbacks},
        {"trunks", true, &trunks},
        {"hunts", true, &hunts},
        {"hoots", true, &hoots},
        {"srvflags", true, &srvflags},
        {"ivrnodes", true, &ivrnodes},
        {"acds", true, &acds},
        {"conferences", true, &conferences},
        {"orbits", true, &orbits},
        {"schedules", true, &schedules},
        {"wipers", true, &wipers},
        {"adrbook", true, &adrbook},
        {"cobjs", true, &cobjs},
        {"cdri", true, &ivr_cdr},
        {"messages", true, &messages},
        {"colines", true, &colines},
        {"lamps", true, &lamps},
        {"mohs", true, &mohs},
        {"button_lists", true, &button_lists},
        {"buttons", true, &buttons},
        {"pnp_parms", true, &pnp_parms},
        {"accesslist", true, &accesslist},
        {"macs", true, &macs},
        {"cells", true, &cells},
        {"rates", true, &rates},
        {"cdrt", true, &trunk_cdr},
        {"cdre", true, &ext_cdr},
        {"certificates", true, &certificates},
        // found, but not offered to outside callers
        {"webpages", false, &webpages},
        // unknown: the fallback
        {"legs", false, &dummy},
        {"auto_callbacks", false, &dummy},
        {"trunk_cdr", false, &dummy},
        {"Domains", false, &dummy},
        {"domains ", false, &dummy},
        {"cdr", false, &dummy},
        {"", false, &dummy},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        str const name(r.name);
        EXPECT_EQ(table_exists(name), r.exists);
        clear_log();
        EXPECT_EQ(&get_table(name), r.t);
        EXPECT_EQ(logged("Table " + std::string(r.name) + " not found"), r.t == &dummy);
        log_add_message(log_group::general, 9, "next row"); // the same miss twice would fold
    }
}

TEST_F(tables_fixture, InitTablesReadsItsDirectoriesOnly)
{
    // A row file in the directory of every table: init_tables loads those of
    // the persistent tables it reads, ignores the memory-only ones and leaves
    // the call-record tables for later.
    for (catalogue_row const& r : catalogue) {
        if (!r.first)
            continue;
        tables_put(std::string(r.dir) + "/4.xml", xml_row(r.first_text, "v"));
        if (r.persistent)
            tables_put(std::string(r.dir) + "/index.txt", "9");
    }
    start_up();
    for (catalogue_row const& r : catalogue) {
        if (!r.first)
            continue;
        SCOPED_TRACE(r.dir);
        // The rates are read at once: charging depends on them from the
        // first call; the address book too: its black list screens the
        // first call.
        bool const read
            = r.persistent && (std::string(r.loaded) == "init_tables" || std::string(r.loaded) == "init_rate_table");
        EXPECT_EQ(r.t->count(), read ? 1 : 0);
        EXPECT_EQ(tables_s(r.t->get(4, *r.first)), read ? "v" : "");
        // The background tables already take their next row id from disk.
        EXPECT_EQ(r.t->get_index(), r.persistent ? 9 : 1);
    }
    // Loaded rows enter the indexes.
    EXPECT_EQ(domains.search(domains_name, str("v")), 4);
    EXPECT_EQ(users.search(users_alias, str("v")), 4);
}

TEST_F(tables_fixture, SoftRestartReloadsAndEmptiesTheMemoryTables)
{
    tables_put("domains/2.xml", xml_row("name", "a.example"));
    start_up();
    int const alias_position = domains.get_column(domains_display_name);

    // Changes made in memory only, and rows in the memory tables.
    domains.set(2, domains_name, str("b.example"), false, false);
    for (table* t : {&macs, &cells, &auto_callbacks, &regidx, &lamps, &cobjs, &legs})
        t->add_row(false);
    int const book = adrbook.add_row(false);
    adrbook.set(book, adrbook_number, str("123"), false, false);
    adrbook.write_row(book, false);
    int const cdr = trunk_cdr.add_row(true);

    init_tables();
    EXPECT_EQ(tables_s(domains.get(2, domains_name)), "a.example") << "read again from disk";
    EXPECT_EQ(domains.search(domains_name, str("b.example")), 0);
    EXPECT_EQ(domains.get_column(domains_display_name), alias_position);
    EXPECT_EQ(int(domains.columns.size()), 120);
    for (table* t : {&macs, &cells, &auto_callbacks, &regidx, &lamps, &cobjs, &legs}) {
        EXPECT_EQ(t->count(), 0);
        EXPECT_EQ(t->get_index(), 1);
    }
    EXPECT_EQ(tables_s(adrbook.get(book, adrbook_number)), "123") << "the background tables keep their rows";
    EXPECT_TRUE(trunk_cdr.has_row(cdr));
}

TEST_F(tables_fixture, CallObjectsAndLegsAreNotCreatedBySet)
{
    start_up();
    cobjs.set(5, cobj_state, str("idle"), false, false);
    legs.set(5, leg_state, str("idle"), false, false);
    EXPECT_EQ(cobjs.count(), 0);
    EXPECT_EQ(legs.count(), 0);
    EXPECT_EQ(cobjs.get_index(), 1);
    EXPECT_TRUE(logged("Writing to row that does not exist, ignoring request"));
    // Other tables create the row.
    lamps.set(5, lamp_state, str("busy"), false, false);
    EXPECT_TRUE(lamps.has_row(5));
}

TEST_F(tables_fixture, ClearTablesEmptiesAllButLegsMacsAndCells)
{
    start_up();
    for (catalogue_row const& r : catalogue) {
        if (!r.first)
            continue;
        int const id = r.t->add_row(false);
        r.t->set(id, *r.first, str("x"), true, false);
    }
    ASSERT_TRUE(tables_exists("domains/1.xml"));
    ASSERT_TRUE(tables_exists("cdrt/1.xml"));

    clear_tables();
    for (catalogue_row const& r : catalogue) {
        if (!r.first)
            continue;
        SCOPED_TRACE(r.dir);
        bool const kept = r.t == &legs || r.t == &macs || r.t == &cells;
        EXPECT_EQ(r.t->count(), kept ? 1 : 0);
        EXPECT_EQ(r.t->get_index(), kept ? 2 : 1);
        if (r.persistent) {
            EXPECT_FALSE(tables_exists(std::string(r.dir) + "/1.xml"));
            EXPECT_EQ(file(std::string(r.dir) + "/index.txt"), "1");
        }
    }
    EXPECT_EQ(domains.search(domains_name, str("x")), 0) << "indexes emptied";
}

TEST_F(tables_fixture, RowsAddedBeforeTheBackgroundLoadAreKept)
{
    // Rows 2 and 5 on disk, next row id 6.
    tables_put("cdrt/index.txt", "6");
    tables_put("cdrt/2.xml", xml_row("f", "old2"));
    tables_put("cdrt/5.xml", tlvb("f", "old5"));
    start_up();
    ASSERT_EQ(trunk_cdr.count(), 0);

    // A record written before the load gets the next id from disk and its own
    // file; one still unsaved is not lost either.
    int const written = trunk_cdr.add_row(false);
    trunk_cdr.set(written, trunk_cdr_from, str("early"), false, false);
    trunk_cdr.write_row(written, true);
    EXPECT_EQ(written, 6);
    EXPECT_EQ(file("cdrt/6.xml"), tlvb("f", "early"));
    EXPECT_EQ(file("cdrt/index.txt"), "7");
    EXPECT_EQ(file("cdrt/5.xml"), tlvb("f", "old5")) << "not overwritten";
    int const unsaved = trunk_cdr.add_row(false);
    trunk_cdr.set(unsaved, trunk_cdr_from, str("unsaved"), false, false);

    // The same for the rates and the address book.
    int const rate = rates.add_row(false);
    rates.set(rate, rate_prefix, str("49"), true, false);
    EXPECT_TRUE(tables_exists("rates/1.xml"));

    load_cdr_tables();
    EXPECT_EQ(trunk_cdr.count(), 4);
    EXPECT_EQ(tables_s(trunk_cdr.get(2, trunk_cdr_from)), "old2");
    EXPECT_EQ(tables_s(trunk_cdr.get(5, trunk_cdr_from)), "old5");
    EXPECT_EQ(tables_s(trunk_cdr.get(written, trunk_cdr_from)), "early");
    EXPECT_EQ(tables_s(trunk_cdr.get(unsaved, trunk_cdr_from)), "unsaved");
    EXPECT_EQ(file("cdrt/" + std::to_string(unsaved) + ".xml"), tlvb("f", "unsaved"));
    EXPECT_EQ(trunk_cdr.add_row(false), unsaved + 1);
    EXPECT_EQ(rates.search(rate_prefix, str("49")), rate);
    EXPECT_TRUE(logged("Table cdrt: Finished reading 4 rows"));
    EXPECT_TRUE(logged("Table rates: Finished reading 1 rows"));
    EXPECT_FALSE(logged("Table cdre: Finished reading 0 rows")) << "empty tables are not reported";
}

// With "index.txt" missing or behind the row files, a record added before
// the background load took id 1 and replaced the stored record 1.
TEST_F(tables_fixture, EarlyRowsTakeIdsAboveEveryStoredRow)
{
    struct row {
        char const* what;
        char const* index; // null: no file
        int expected;
    } const rows[] = {
        {"index missing", nullptr, 4},
        {"index behind the rows", "2", 4},
        {"index below 1", "0", 4},
        {"index out of range", "99999999999", 4},
        {"index ahead of the rows", "9", 9},
    };
    struct background {
        table* t;
        char const* dir;
        str const* column;
    } const tables[] = {
        {&trunk_cdr, "cdrt", &trunk_cdr_from},
        {&ext_cdr, "cdre", &ext_cdr_from},
        {&ivr_cdr, "cdri", &ivr_cdr_from},
        {&rates, "rates", &rate_prefix},
        {&adrbook, "adrbook", &adrbook_number},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        if (&r != rows) { // a fresh directory and fresh tables for each
            TearDown();
            SetUp();
        }
        for (background const& b : tables) {
            std::string const dir = b.dir;
            tables_put(dir + "/1.xml", tlvb(tables_s(*b.column), "stored1"));
            tables_put(dir + "/3.xml", tlvb(tables_s(*b.column), "stored3"));
            if (r.index)
                tables_put(dir + "/index.txt", r.index);
        }
        start_up();
        for (background const& b : tables) {
            SCOPED_TRACE(b.dir);
            std::string const dir = b.dir;
            ASSERT_EQ(b.t->count(), b.t == &rates || b.t == &adrbook ? 2 : 0)
                << "only the rates and the address book are loaded yet";
            int const early = b.t->add_row(false);
            b.t->set(early, *b.column, str("early"), true, false);
            EXPECT_EQ(early, r.expected);
            EXPECT_EQ(file(dir + "/1.xml"), tlvb(tables_s(*b.column), "stored1")) << "not overwritten";
            EXPECT_EQ(file(dir + "/3.xml"), tlvb(tables_s(*b.column), "stored3"));
        }
        load_cdr_tables();
        for (background const& b : tables) {
            SCOPED_TRACE(b.dir);
            EXPECT_EQ(tables_s(b.t->get(1, *b.column)), "stored1");
            EXPECT_EQ(tables_s(b.t->get(3, *b.column)), "stored3");
            EXPECT_EQ(tables_s(b.t->get(r.expected, *b.column)), "early");
            EXPECT_EQ(b.t->add_row(false), r.expected + 1);
        }
    }
}

TEST_F(tables_fixture, AnEarlyRowThatCouldNotBeWrittenSurvivesTheLoad)
{
    tables_put("cdre", "a file where the directory should be");
    start_up();
    int const id = ext_cdr.add_row(false);
    ext_cdr.set(id, ext_cdr_from, str("early"), true, false);
    ASSERT_TRUE(ext_cdr.rows[id].dirty) << "the write failed";

    load_cdr_tables();
    EXPECT_EQ(tables_s(ext_cdr.get(id, ext_cdr_from)), "early");
    EXPECT_TRUE(ext_cdr.rows[id].dirty) << "still to be written";
    EXPECT_EQ(ext_cdr.search(ext_cdr_from, str("early")), id);
}

// Rows added through an unknown name used to pile up in the fallback, mixed
// with those of every other unknown name.
TEST_F(tables_fixture, TheFallbackTableKeepsNoRowsAndWritesNoFile)
{
    start_up();
    table& unknown = get_table(str("no_such_table"));
    ASSERT_EQ(&unknown, &dummy);
    // A distinct line first: the log folds a repeat of the line before.
    auto fresh_log = [](char const* marker) {
        test_support::log_distinct_marker(marker);
        clear_log();
    };
    for (bool write : {true, false}) {
        SCOPED_TRACE(write);
        fresh_log(write ? "add_row true" : "add_row false");
        EXPECT_EQ(unknown.add_row(write), 0);
        EXPECT_TRUE(logged("Table does not exist, ignoring request"));
    }
    EXPECT_EQ(dummy.size(), 0);
    EXPECT_EQ(dummy.next_id, 1);
    // Even with a column declared, a set creates no row.
    dummy.add_column(str("name"), false);
    fresh_log("set");
    dummy.set(1, str("name"), str("x"), true, true);
    dummy.reset_row(2);
    EXPECT_EQ(dummy.size(), 0);
    EXPECT_TRUE(logged("Table does not exist, ignoring request"));
    dummy.columns.clear();

    int const id = 1;
    dummy.write_row(id, true);
    EXPECT_EQ(tables_s(dummy.get(id, str("name"))), "") << "no columns";
    EXPECT_FALSE(tables_exists(std::to_string(id) + ".xml"));
    EXPECT_FALSE(tables_exists("index.txt"));
    EXPECT_FALSE(tables_exists("/" + std::to_string(id) + ".xml"));
    EXPECT_FALSE(tables_exists("/index.txt"));
}

TEST_F(tables_fixture, RestoreBringsBackTheAddressBookFromItsFiles)
{
    start_up();
    load_cdr_tables(); // the background load is past: it will not come again
    adrbook.add_row(true);

    // The restore: memory emptied, the archive's files unpacked, restart.
    clear_tables();
    tables_put("adrbook/index.txt", "8");
    tables_put("adrbook/3.xml", tlvb("number", "555"));
    init_tables();
    EXPECT_EQ(tables_s(adrbook.get(3, adrbook_number)), "555");
    EXPECT_EQ(adrbook.search(adrbook_number, str("555")), 3);
    EXPECT_EQ(adrbook.add_row(true), 8) << "restored ids are not handed out again";
    EXPECT_EQ(file("adrbook/3.xml"), tlvb("number", "555"));
}

TEST_F(tables_fixture, RestoreBeforeTheBackgroundLoadKeepsTheRestoredIds)
{
    // The same restore, whether or not the background load has run yet in
    // this process: the next row id comes from the restored index file and
    // the load (again or for the first time) brings the restored row.
    start_up();
    clear_tables();
    tables_put("adrbook/index.txt", "8");
    tables_put("adrbook/3.xml", tlvb("number", "555"));
    init_tables();
    int const id = adrbook.add_row(false);
    adrbook.set(id, adrbook_number, str("777"), true, false);
    EXPECT_EQ(id, 8);
    load_cdr_tables();
    EXPECT_EQ(tables_s(adrbook.get(3, adrbook_number)), "555");
    EXPECT_EQ(tables_s(adrbook.get(8, adrbook_number)), "777");
}

TEST_F(tables_fixture, BackgroundLoadGivesUpTheLockEveryHundredRows)
{
    // Ten pauses: a thread woken by one may not run before the load takes
    // the lock back (two loaded cores), but it does run within some of them.
    for (int i = 1; i <= 1000; i++)
        tables_put("cdrt/" + std::to_string(i) + ".xml", xml_row("f", std::to_string(i)));
    start_up();
    single_thread_mode = false;

    // Another thread of the call-control half takes the lock whenever it can
    // and notes how many rows it finds: only the pauses let it in mid-load.
    std::atomic<bool> started {false}, done {false};
    std::set<int> seen;
    std::thread other([&] {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            ctrl_run_mutex.lock();
            seen.insert(trunk_cdr.count());
            ctrl_run_mutex.unlock();
            started = true;
        }
    });
    while (!started)
        std::this_thread::yield();
    load_cdr_tables();
    done = true;
    other.join();
    single_thread_mode = true;

    EXPECT_EQ(trunk_cdr.count(), 1000);
    EXPECT_TRUE(logged("Table cdrt: Finished reading 1000 rows"));
    int mid_load = 0;
    for (int n : seen) {
        EXPECT_TRUE(n % 100 == 0) << n << " rows seen mid-load";
        mid_load += n > 0 && n < 1000;
    }
    EXPECT_GT(mid_load, 0) << "the lock was never given up during the load";
}

TEST_F(tables_fixture, TrunkSetUpInstallsTheTrigger)
{
    start_up();
    static std::vector<std::pair<char, int>> calls;
    calls.clear();
    trunk_changed = [](int id) { calls.push_back({'c', id}); };
    trunk_removed = [](int id) { calls.push_back({'r', id}); };
    setup_trunks();
    EXPECT_EQ(trunks.trigger, &trunk_trigger);

    int const id = trunks.add_row(false);
    trunks.set(id, trunks_name, str("carrier"), false, true);
    EXPECT_TRUE(calls.empty()) << "nothing written yet";
    trunks.write_row(id, true);
    trunks.set(id, trunks_to, str("sip:gw"), true, true);
    trunks.set(id, trunks_name, str(), true, true); // a trunk without a name is gone
    trunks.set(id, trunks_name, str("carrier"), true, true);
    trunks.delete_row(id);
    std::vector<std::pair<char, int>> const expected = {{'c', id}, {'c', id}, {'r', id}, {'c', id}, {'r', id}};
    EXPECT_EQ(calls, expected);

    // Other tables stay without a trigger.
    users.set(1, users_alias, str("1"), true, true);
    EXPECT_EQ(calls.size(), expected.size());
    trunk_changed = nullptr;
    trunk_removed = nullptr;
}

}

// A row added and deleted before the background load, while its removal
// still waited in the writer, used to be read back from its file.
TEST_F(tables_fixture, ARowDeletedBeforeTheBackgroundLoadStaysDeleted)
{
    start_up();
    write_tables_behind();
    int const kept = adrbook.add_row(false);
    adrbook.set(kept, adrbook_first_name, str("kept"), true, false);
    int const gone = adrbook.add_row(false);
    adrbook.set(gone, adrbook_first_name, str("gone"), true, false);
    ASSERT_TRUE(flush_tables());
    ASSERT_TRUE(std::filesystem::exists("adrbook/" + std::to_string(gone) + ".xml"));
    adrbook.delete_row(gone); // queued, not yet removed from disk
    load_cdr_tables();
    EXPECT_EQ(tables_s(adrbook.get(kept, adrbook_first_name)), "kept");
    EXPECT_FALSE(adrbook.has_row(gone));
    EXPECT_FALSE(std::filesystem::exists("adrbook/" + std::to_string(gone) + ".xml"));
    stop_table_writer();
}

// A binding's row, filled as the registrar fills it: its texts, the cells'
// ends and the entries of the table's indexes, not a handle and a block per
// column.
TEST_F(tables_fixture, ARegistrationRowStaysWithinItsMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's heap is not the one mallinfo2 counts";
#endif
    start_up();
    registrations.name = str(); // no file work: memory only
    str const domain("1");
    str const date("20261215174512000");
    auto bind = [&](int i) {
        int const row = registrations.add_row(false);
        str const user = str::sprintf("%d", str::arg_int(1000 + i));
        registrations.set(row, registrations_domain, domain, false, false);
        registrations.set(row, registrations_from,
            str::sprintf("<sip:%s@localhost>;tag=%dSIPpTag00%d", str::arg_str(user), str::arg_int(4242), str::arg_int(i)),
            false, false);
        registrations.set(row, registrations_to, str::sprintf("<sip:%s@localhost>", str::arg_str(user)), false, false);
        registrations.set(row, registrations_fuser, user, false, false);
        registrations.set(row, registrations_tuser, user, false, false);
        registrations.set(row, registrations_event, str(), false, false);
        registrations.set(row, registrations_callid, str::sprintf("%d-4242@127.0.0.1", str::arg_int(i)), false, false);
        registrations.set(row, registrations_instance, str(), false, false);
        registrations.set(row, registrations_contact,
            str::sprintf("<sip:%s@127.0.0.1:5061>", str::arg_str(user)), false, false);
        registrations.set(row, registrations_www, str(), false, false);
        registrations.set(row, registrations_user_agent, str("desk phone 1.2"), false, false);
        registrations.set(row, registrations_adr, str("udp:127.0.0.1:5061"), false, false);
        registrations.set(row, registrations_rdate, date, false, false);
    };
    int const n = 10000;
    bind(n); // the first entry of each index group
    long long const before = test_support::held_bytes();
    for (int i = 0; i < n; i++)
        bind(i);
    long long const per_row = (test_support::held_bytes() - before) / n;
    // As many rows as the registrar benchmark binds, so that the slot
    // arrays of the row ids and of the three index heads (account twice,
    // Call-ID) have grown as far as they do there. Measured at 907 bytes;
    // 1,090 with those arrays at most half full and a head of 24 bytes,
    // 1,222 (at 2,000 rows) with an index entry for each empty instance,
    // event and parameter, 1,426 with a hash node per index for the row's
    // entry, and 2,180 with a handle and a block per cell.
    EXPECT_LT(per_row, 960) << "bytes per registration row";
    EXPECT_GT(per_row, 500) << "the count must see the rows";
    int const found = registrations.search(registrations_callid, str("7-4242@127.0.0.1"));
    ASSERT_NE(found, 0);
    EXPECT_EQ(tables_s(registrations.get(found, registrations_contact)), "<sip:1007@127.0.0.1:5061>");
    EXPECT_EQ(tables_s(registrations.get(found, registrations_user_agent)), "desk phone 1.2");
}
