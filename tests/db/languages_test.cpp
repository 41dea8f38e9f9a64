// Optional prompts by language, music-on-hold sources and the settings copy
// for the administrator pages.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

#include "../foundation/test_support.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "runtime/process.h"
#include "tests/support/text.h"

namespace {

using test_support::scratch_dir;
using languages_cs = ctrl_settings;

std::string languages_s(str const& v) { return test_text::text(v); }

void put(char const* name, char const* content)
{
    str::create_path(str(name));
    ASSERT_TRUE(str(content).write_file(str(name))) << name;
}

TEST(languages, optional_prompts_found_per_language)
{
    scratch_dir dir {"tolmund-languages"};
    ASSERT_TRUE(dir.ok);
    put("audio_en/mb_saved2.wav", "RIFF");
    put("audio_en/aa_payroll_benefit.wav", "RIFF"); // the last name of the list
    put("audio_en/aa_sales.wav", "");               // zero bytes: not there
    put("audio_en/bi_1.wav", "RIFF");               // not an optional prompt
    put("audio_de/aa_hr.wav", "RIFF");
    put("audio_fr/aa_hr.wav", "RIFF");    // a language never probed
    ::mkdir("audio_en/aa_bar.wav", 0700); // a directory is no prompt
    available_wavs.clear();
    check_lang_availability(str("en"));
    check_lang_availability(str("de"));
    std::set<std::string> found;
    for (str const& w : available_wavs)
        found.insert(languages_s(w));
    EXPECT_EQ(found,
        (std::set<std::string> {"audio_de/aa_hr.wav", "audio_en/aa_payroll_benefit.wav", "audio_en/mb_saved2.wav"}));

    struct row {
        char const* prompt;
        char const* language;
        bool available;
    };
    // clang-format off
    row const rows[] = {
        {"mb_saved2",          "en", true},
        {"$a/mb_saved2.wav",   "en", true},
        {"audio_en/mb_saved2", "en", true},
        {"mb_saved2.wav",      "en", false}, // no "/": taken whole, so mb_saved2.wav.wav
        {"mb_saved2",          "de", false},
        {"aa_sales",           "en", false},
        {"aa_bar",             "en", false},
        {"aa_hr",              "de", true},
        {"aa_hr",              "fr", false},
        {"bi_1",               "en", false},
        {"",                   "en", false},
    };
    // clang-format on
    for (row const& r : rows)
        EXPECT_EQ(wav_available(str(r.prompt), str(r.language)), r.available) << r.prompt << " " << r.language;
    available_wavs.clear();
}

TEST(languages, single_prompt_probe)
{
    scratch_dir dir {"tolmund-languages"};
    ASSERT_TRUE(dir.ok);
    available_wavs.clear();
    check_wav_availability(str("custom"), str("es"));
    EXPECT_TRUE(available_wavs.empty());
    put("audio_es/custom.wav", "x");
    check_wav_availability(str("custom"), str("es"));
    EXPECT_EQ(available_wavs.size(), 1u);
    EXPECT_TRUE(wav_available(str("custom"), str("es")));
    available_wavs.clear();
}

TEST(languages, moh_string)
{
    struct row {
        char const* type;
        char const* file;
        char const* expected;
    };
    // clang-format off
    row const rows[] = {
        {"wavein", "",                    "wavein"},
        {"wavein", "line1",               "wavein"},
        {"rtp",    " 239.0.0.1:5000  ",   "rtp:239.0.0.1:5000"},
        {"file",   "jazz.wav",            "file:jazz.wav"},
        {"file",   "",                    "file"},
        {"",       "",                    ""},
    };
    // clang-format on
    for (row const& r : rows)
        EXPECT_EQ(languages_s(get_moh_string(str(r.type), str(r.file))), r.expected) << r.type << "|" << r.file;
}

struct moh_tables : ::testing::Test {
    scratch_dir dir {"tolmund-moh"};
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok);
        init_tables();
    }
    void TearDown() override { clear_tables(); }
    static void source(int id, char const* domain, char const* text)
    {
        mohs.set(id, moh_domain, str(domain), false, false);
        mohs.set(id, moh_string, str(text), false, false);
    }
    static void domain(int id, char const* moh) { domains.set(id, domains_moh, str(moh), false, false); }
};

TEST_F(moh_tables, source_of_a_domain)
{
    source(1, "5", "file:five.wav");
    source(2, "7", "rtp:239.0.0.7:5000");
    source(3, "", "file:all.wav");
    source(4, "", "file:second.wav");
    struct row {
        int domain;
        char const* moh;
        char const* expected;
    };
    // clang-format off
    row const rows[] = {
        {5,  "1",  "file:five.wav"},
        {7,  "2",  "rtp:239.0.0.7:5000"},
        {7,  "1",  "file:all.wav"},   // another domain's source
        {8,  "4",  "file:second.wav"}, // a shared source chosen by name
        {9,  "99", "file:all.wav"},   // no such source
        {10, "",   "file:all.wav"},
        {11, "x",  "file:all.wav"},
    };
    // clang-format on
    for (row const& r : rows) {
        domain(r.domain, r.moh);
        EXPECT_EQ(languages_s(get_moh_file(r.domain)), r.expected) << r.domain;
    }
    EXPECT_EQ(languages_s(get_moh_file(12)), "file:all.wav") << "a domain without a row";
}

TEST_F(moh_tables, fallback_without_shared_source)
{
    source(1, "5", "file:five.wav");
    domain(5, "1");
    domain(7, "1");
    EXPECT_EQ(languages_s(get_moh_file(5)), "file:five.wav");
    EXPECT_EQ(languages_s(get_moh_file(7)), "moh.wav");
}

// Passwords, PINs and the SNMP community never reach a session: a set one
// shows as the mask, an unset one as nothing.
TEST(languages, secrets_stay_out_of_the_session)
{
    scratch_dir dir {"tolmund-session-secrets"};
    ASSERT_TRUE(dir.ok);
    config_file = str("pbx.xml");
    init_config();
    struct row {
        languages_cs::setting id;
        char const* name;
        char const* value;
        char const* shown;
    };
    row const rows[] = {
        {languages_cs::pw_pass, "pw_pass", "admin-secret", "********"},
        {languages_cs::email_pass, "email_pass", "mail-secret", "********"},
        {languages_cs::ip_snmp_community, "ip_snmp_community", "ravine", "********"},
        {languages_cs::domain_prov_pass, "domain_prov_pass", "qimbrelt", "********"},
        {languages_cs::domain_prov_pin, "domain_prov_pin", "", ""},
        {languages_cs::pw_user, "pw_user", "admin", "admin"},
        {languages_cs::email_user, "email_user", "mailer", "mailer"},
    };
    for (row const& r : rows)
        ctrl_write_setting(r.id, str(r.value));
    std::map<str, str> variables;
    variables[str("pw_pass")] = str("left from before");
    load_session_with_admin(variables);
    for (row const& r : rows) {
        EXPECT_EQ(languages_s(variables[str(r.name)]), r.shown) << r.name;
        EXPECT_EQ(ctrl_setting_is_secret(r.id), std::string(r.shown) != r.value || !*r.value) << r.name;
    }
    for (auto const& [name, value] : variables)
        for (char const* secret : {"admin-secret", "mail-secret", "qimbrelt", "ravine"})
            EXPECT_EQ(languages_s(value).find(secret), std::string::npos) << languages_s(name);
    init_config();
}

TEST(languages, settings_into_session)
{
    scratch_dir dir {"tolmund-session"};
    ASSERT_TRUE(dir.ok);
    config_file = str("pbx.xml");
    init_config();
    ctrl_write_setting(languages_cs::log_sip_watchlist, str("192.0.2.7"));
    ctrl_write_setting(languages_cs::codec_preference, str("g729 alaw"));
    std::map<str, str> variables;
    variables[str("keep")] = str("me");
    load_session_with_admin(variables);
    EXPECT_EQ(languages_s(variables[str("log_level")]), languages_s(ctrl_read_registry(languages_cs::log_level)));
    EXPECT_EQ(languages_s(variables[str("log_sip_watchlist")]), "192.0.2.7");
    EXPECT_EQ(languages_s(variables[str("sip_log_collection")]), languages_s(ctrl_read_registry(languages_cs::sip_log_collection)));
    EXPECT_EQ(languages_s(variables[str("codec_preference")]), "g729 alaw") << "the value as stored";
    EXPECT_EQ(languages_s(variables[str("keep")]), "me");
    int named = 0;
    for (int i = 0; i < languages_cs::count; i++) {
        str name = ctrl_variable_lookup(languages_cs::setting(i));
        if (name.empty())
            continue;
        named++;
        if (!ctrl_setting_is_secret(languages_cs::setting(i))) {
            EXPECT_EQ(languages_s(variables[name]), languages_s(ctrl_setting_values[i])) << languages_s(name);
        }
    }
    EXPECT_TRUE(variables.count(str()));
    EXPECT_EQ(int(variables.size()), named + 2) << "every name, the empty one and the variable already there";
}

} // namespace
