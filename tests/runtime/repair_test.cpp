// The upgrade and repair passes over stored data: tables and "pbx.xml" are
// seeded in a scratch working directory as an older version left them, then
// the start-up's reload (configuration, tables, fix_upgrades, fix_restart) is
// run, once and again, and the data checked after each.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <iterator>
#include <set>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "accounts/domain.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/process.h"
#include "runtime/repair.h"
#include "sipserver/blackwhite.h"
#include "tests/foundation/test_support.h"
#include "voicemail/mailbox.h"
#include "web/http.h"
#include "tests/support/text.h"

namespace {

using repair_cs = ctrl_settings;
using test_support::scratch_dir;
using test_support::slurp;

std::string repair_s(str const& v) { return test_text::text(v); }
str t(std::string const& v) { return str(v.data(), int(v.size())); }
str num(int n) { return str(n, 0); }

bool all_of(std::string const& text, std::string const& alphabet)
{
    return text.find_first_not_of(alphabet) == std::string::npos;
}

std::string const digits = "0123456789";
std::string const alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Every cell of every row, as text: two snapshots compare equal only when
// nothing changed.
std::string dump(table const& tb)
{
    std::string r;
    for (auto const& [id, row] : tb.rows) {
        r += std::to_string(id) + ":";
        std::map<str, str> cells;
        tb.get(id, cells);
        for (auto const& [column, value] : cells)
            if (!value.empty())
                r += " " + repair_s(column) + "=" + repair_s(value);
        r += "\n";
    }
    return r;
}

// Every file below the working directory with its content.
std::map<std::string, std::string> files_on_disk()
{
    static std::map<std::string, std::string>* out;
    std::map<std::string, std::string> r;
    out = &r;
    nftw(
        ".",
        [](char const* p, struct stat const*, int type, struct FTW*) {
            if (type == FTW_F)
                (*out)[p] = slurp(p);
            return 0;
        },
        16, FTW_PHYS);
    return r;
}

class Repair : public ::testing::Test {
protected:
    scratch_dir dir {"tolmund-repair"};
    bool saved_up = log_up;
    int saved_level = level;
    bool saved_enabled[log_groups];
    int starts = 0;

    void SetUp() override
    {
        ASSERT_TRUE(dir.ok);
        for (int g = 0; g < log_groups; g++)
            saved_enabled[g] = log_enabled[g];
        init_timestamps();
        config_file = str("pbx.xml");
        fix_upgrade_record_start = str();
        fix_upgrade_record_end = str();
        fix_upgrade_mailbox_call = str();
        fix_upgrade_record_flag = false;
        bw_clear();
        init_config();
        init_tables();
        // Loaded in the background, not by init_tables: rows of an earlier
        // test would still be in memory.
        adrbook.delete_row();
        test_support::open_test_log("repair test");
    }
    void TearDown() override
    {
        bw_clear();
        log_up = saved_up;
        set_log_level(saved_level);
        for (int g = 0; g < log_groups; g++)
            set_log_group(g, saved_enabled[g]);
        clear_log();
    }

    // A start or soft restart: settings and tables from disk, then the two
    // passes, as the reload of the configuration runs them.
    void start()
    {
        // A distinct line first: the log folds a line equal to the one
        // before it, even across clear_log.
        log_add_message(log_group::general, 9, str::sprintf("start %d", ++starts));
        clear_log();
        init_config();
        init_tables();
        fix_upgrades();
        fix_restart();
    }

    // pbx.xml as an older version wrote it: settings and obsolete elements.
    void write_config(std::string const& elements)
    {
        t("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<pbx-config>" + elements + "</pbx-config>\r\n")
            .write_file(str("pbx.xml"));
    }

    int add_domain(std::string const& name)
    {
        int const d = domains.add_row(false);
        domains.set(d, domains_name, t(name), true, false);
        return d;
    }

    int add_alias(int account, int domain, std::string const& name)
    {
        int const a = user_alias.add_row(false);
        user_alias.set(a, user_alias_user, num(account), false, false);
        user_alias.set(a, user_alias_domain, num(domain), false, false);
        user_alias.set(a, user_alias_name, t(name), true, false);
        return a;
    }

    // A sound account: its type row, its users row and its main alias.
    int add_account(table& type_table, str const& type, int domain, std::string const& alias)
    {
        int const row = type_table.add_row(true);
        int const account = users.add_row(false);
        users.set(account, users_type_name, type, false, false);
        users.set(account, users_type_index, num(row), false, false);
        users.set(account, users_domain, num(domain), true, false);
        int const a = add_alias(account, domain, alias);
        users.set(account, users_alias, num(a), true, false);
        return account;
    }

    int add_extension(int domain, std::string const& alias)
    {
        return add_account(extensions, c_extensions, domain, alias);
    }
    int ext_row(int account) { return users.get(account, users_type_index).value(); }
    std::string ext(int account, str const& column) { return repair_s(extensions.get(ext_row(account), column)); }
    void set_ext(int account, str const& column, std::string const& value)
    {
        extensions.set(ext_row(account), column, t(value), true, false);
    }

    bool logged(std::string const& text, int level_wanted = -1)
    {
        for (auto const& e : test_support::logged_now())
            if (e.text == text && (level_wanted < 0 || e.level == level_wanted))
                return true;
        return false;
    }
    int logged_containing(std::string const& part)
    {
        int n = 0;
        for (auto const& e : test_support::logged_now())
            if (e.text.find(part) != std::string::npos)
                n++;
        return n;
    }
};

// ---- secrets ----

TEST(RepairSecrets, PasswordsAreSixteenLettersOrDigitsFromTheWholeAlphabetWithoutBias)
{
    constexpr int draws = 4000;
    std::map<char, int> counts;
    std::set<std::string> seen;
    for (int i = 0; i < draws; i++) {
        std::string const p = repair_s(get_password());
        ASSERT_EQ(p.size(), 16u);
        ASSERT_TRUE(all_of(p, alnum)) << p;
        seen.insert(p);
        for (char c : p)
            counts[c]++;
    }
    EXPECT_EQ(seen.size(), size_t(draws)) << "no password comes twice";
    ASSERT_EQ(counts.size(), alnum.size()) << "every letter and digit is used";
    // Taking bytes modulo 62 would favour the first 8 characters by a
    // quarter (5/256 against 4/256): about 1290 against 1030 here.
    double first = 0, rest = 0;
    for (int i = 0; i < 62; i++)
        (i < 8 ? first : rest) += counts[alnum[size_t(i)]];
    first /= 8;
    rest /= 54;
    EXPECT_LT(std::abs(first - rest), 120) << first << " against " << rest;
}

TEST(RepairSecrets, PinsAreTenDigitsWithoutBias)
{
    constexpr int draws = 40000;
    std::map<char, int> counts;
    for (int i = 0; i < draws; i++) {
        std::string const p = repair_s(get_pin());
        ASSERT_EQ(p.size(), 10u);
        ASSERT_TRUE(all_of(p, digits)) << p;
        for (char c : p)
            counts[c]++;
    }
    ASSERT_EQ(counts.size(), 10u);
    // Modulo 10 would give 0..5 a share of 26/256 and 6..9 one of 25/256:
    // about 40600 against 39060 here; the spread of the means is near 130.
    double low = 0, high = 0;
    for (char c = '0'; c <= '5'; c++)
        low += counts[c];
    for (char c = '6'; c <= '9'; c++)
        high += counts[c];
    EXPECT_LT(std::abs(low / 6 - high / 4), 700) << low / 6 << " against " << high / 4;
}

// ---- version and the upgrade mark ----

struct version_case {
    char const* stored; // "<none>": no element in pbx.xml
    bool old_data;      // the SIP password goes into an empty web password
    bool from_1x;       // the name is split
    char const* after;  // the version setting afterwards
};

version_case const version_cases[] = {
    {"<none>", true, true, "2.0.4"},
    {"", true, true, "2.0.4"},
    {"1.9.9", true, true, "2.0.4"},
    {"1.9", true, true, "2.0.4"},
    {"2.0.0", true, false, "2.0.4"},
    {"2.0.3", true, false, "2.0.4"},
    {"2.0.4", false, false, "2.0.4"},
    {"2.1.0", false, false, "2.1.0"},
    {"2.0.10", false, false, "2.0.10"},
};

TEST_F(Repair, OldDataIsConvertedOnceAndMarkedWithTheCurrentVersion)
{
    for (version_case const& c : version_cases) {
        SCOPED_TRACE(c.stored);
        users.delete_row();
        user_alias.delete_row();
        extensions.delete_row();
        domains.delete_row();
        std::string const stored = c.stored;
        write_config(stored == "<none>" ? "" : "<version>" + stored + "</version>");
        int const d = add_domain("example.com");
        int const a = add_extension(d, "41");
        set_ext(a, extensions_sip_password, "sip-secret");
        set_ext(a, extensions_last_name, "Ada Lovelace King");

        start();
        EXPECT_EQ(ext(a, extensions_web_password), c.old_data ? "sip-secret" : "");
        EXPECT_EQ(ext(a, extensions_first_name), c.from_1x ? "Ada" : "");
        EXPECT_EQ(ext(a, extensions_last_name), c.from_1x ? "Lovelace King" : "Ada Lovelace King");
        EXPECT_EQ(logged("Upgrading from 1.x to 2.0", 0), c.from_1x);
        EXPECT_EQ(repair_s(ctrl_read_registry(repair_cs::version)), c.after);
        EXPECT_NE(slurp("pbx.xml").find(std::string("<version>") + c.after + "</version>"), std::string::npos)
            << "the mark is saved";

        // The user clears the web password and the name; the next start
        // leaves both alone.
        set_ext(a, extensions_web_password, "");
        set_ext(a, extensions_first_name, "");
        set_ext(a, extensions_last_name, "Grace Hopper");
        start();
        EXPECT_EQ(ext(a, extensions_web_password), "");
        EXPECT_EQ(ext(a, extensions_first_name), "");
        EXPECT_EQ(ext(a, extensions_last_name), "Grace Hopper");
        EXPECT_FALSE(logged("Upgrading from 1.x to 2.0"));
        EXPECT_EQ(repair_s(ctrl_read_registry(repair_cs::version)), c.after);
    }
}

// Only a configuration file read whole tells that the data is old. A damaged
// one (empty, cut short, garbage) converts nothing and marks nothing: the SIP
// password stays out of the empty web password, the name is not split, and
// the file is not saved over. Without a file the data is taken as current
// and marked so.
TEST_F(Repair, OnlyAWholeConfigurationFileCanAskForAnUpgrade)
{
    std::string const whole =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<pbx-config><log_level>5</log_level><version>1.9.9</version>"
        "<max_loop>7</max_loop></pbx-config>";
    struct row {
        char const* name;
        std::string content; // "<none>": no file
        bool converted;
        char const* version_after; // in memory
        std::string file_after;    // "<saved>": rewritten with the current version
    } const rows[] = {
        {"whole and old", whole, true, "2.0.4", "<saved>"},
        {"no file", "<none>", false, "2.0.4", "<saved>"},
        {"empty", "", false, "", ""},
        {"garbage", "\x01\x02garbage", false, "", "\x01\x02garbage"},
        {"cut before the version", whole.substr(0, whole.find("<version>") + 3), false, "",
            whole.substr(0, whole.find("<version>") + 3)},
        {"cut after the version", whole.substr(0, whole.find("<max_loop>") + 5), false, "1.9.9",
            whole.substr(0, whole.find("<max_loop>") + 5)},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        users.delete_row();
        user_alias.delete_row();
        extensions.delete_row();
        domains.delete_row();
        ::remove("pbx.xml");
        ::remove("pbx.xml.bad");
        if (r.content != "<none>") {
            ASSERT_TRUE(t(r.content).write_file(str("pbx.xml")));
        }
        int const d = add_domain("example.com");
        int const a = add_extension(d, "41");
        set_ext(a, extensions_sip_password, "sip-secret");
        set_ext(a, extensions_last_name, "Ada Lovelace");

        start();
        EXPECT_EQ(config_last_read() == config_read_result::damaged, r.content != "<none>" && !r.converted);
        EXPECT_EQ(ext(a, extensions_web_password), r.converted ? "sip-secret" : "");
        EXPECT_EQ(ext(a, extensions_first_name), r.converted ? "Ada" : "");
        EXPECT_EQ(logged("Upgrading from 1.x to 2.0"), r.converted);
        EXPECT_EQ(repair_s(ctrl_read_registry(repair_cs::version)), r.version_after);
        std::string const file = slurp("pbx.xml");
        if (r.file_after == "<saved>") {
            EXPECT_NE(file.find("<version>2.0.4</version>"), std::string::npos) << file;
        } else {
            EXPECT_EQ(file, r.file_after);
        }
    }
}

// ---- domains ----

TEST_F(Repair, EmptyDomainSettingsGetDefaultsAndFreshSecretsOnce)
{
    int const empty = add_domain("a.example");
    int const filled = add_domain("b.example");
    struct column_value {
        str const* column;
        char const* filled;
        char const* fresh; // null: a generated secret
    };
    column_value const columns[] = {
        {&domains_code_connect, "#1", "*601"},
        {&domains_code_seize, "#2", "*602"},
        {&domains_code_unseize, "#3", "*603"},
        {&domains_prov_user, "root", "admin"},
        {&domains_prov_pass, "pw", nullptr},
        {&domains_prov_pin, "1234", nullptr},
    };
    for (column_value const& c : columns)
        domains.set(filled, *c.column, str(c.filled), true, false);

    start();
    for (column_value const& c : columns) {
        SCOPED_TRACE(repair_s(*c.column));
        EXPECT_EQ(repair_s(domains.get(filled, *c.column)), c.filled);
        if (c.fresh) {
            EXPECT_EQ(repair_s(domains.get(empty, *c.column)), c.fresh);
        }
    }
    std::string const pass = repair_s(domains.get(empty, domains_prov_pass));
    std::string const pin = repair_s(domains.get(empty, domains_prov_pin));
    EXPECT_EQ(pass.size(), 16u);
    EXPECT_TRUE(all_of(pass, alnum)) << pass;
    EXPECT_EQ(pin.size(), 10u);
    EXPECT_TRUE(all_of(pin, digits)) << pin;

    // Written at once: the next start reads them back and keeps them.
    start();
    EXPECT_EQ(repair_s(domains.get(empty, domains_prov_pass)), pass);
    EXPECT_EQ(repair_s(domains.get(empty, domains_prov_pin)), pin);
    EXPECT_EQ(repair_s(domains.get(empty, domains_code_connect)), "*601");
}

// ---- aliases ----

TEST_F(Repair, AliasesArePointedAtSoundRowsAndTelNamesBecomeGlobal)
{
    int const d = add_domain("example.com");
    int const a = add_extension(d, "40");
    struct alias_case {
        char const* name;
        char const* display;
        char const* name_after;
    };
    alias_case const cases[] = {
        {"tel:4930123", "", "+4930123"},
        {"TEL:555", "", "+555"},
        {"tel:", "", "+"},
        {"42", "", "42"},
        {"hotel:1", "", "hotel:1"},
        {"43", "Front desk", "43"},
    };
    std::vector<int> rows;
    for (alias_case const& c : cases) {
        int const row = add_alias(a, d, c.name);
        user_alias.set(row, user_alias_display_name, str(c.display), true, false);
        rows.push_back(row);
    }
    int const no_user = add_alias(999, d, "77");
    int const no_domain = add_alias(a, 888, "78");

    start();
    for (size_t i = 0; i < rows.size(); i++) {
        alias_case const& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(user_alias.has_row(rows[i]));
        EXPECT_EQ(repair_s(user_alias.get(rows[i], user_alias_name)), c.name_after);
        std::string const display = *c.display ? c.display : repair_s(get_display_number(d, str(c.name_after)));
        EXPECT_EQ(repair_s(user_alias.get(rows[i], user_alias_display_name)), display);
    }
    EXPECT_FALSE(user_alias.has_row(no_user));
    EXPECT_FALSE(user_alias.has_row(no_domain));
    EXPECT_TRUE(logged("User alias 77 points to non-existing user 999: Removing alias.", 0));
    EXPECT_TRUE(logged("User alias 78 points to non-existing domain 888: Removing alias.", 0));
    EXPECT_TRUE(users.has_row(a)) << "its main alias is sound";

    // On disk: the next start finds the same.
    start();
    EXPECT_EQ(repair_s(user_alias.get(rows[0], user_alias_name)), "+4930123");
    EXPECT_FALSE(user_alias.has_row(no_user));
    EXPECT_EQ(logged_containing("Removing alias"), 0);
}

// ---- extensions ----

struct extension_case {
    char const* what;
    str const* column;
    char const* before;
    // The expected value, or "<password>" / "<pin>" for a generated one.
    char const* after;
};

extension_case const extension_cases[] = {
    {"mac upper-cased", &extensions_mac, "00a0b1c2d3e4", "00A0B1C2D3E4"},
    {"web password *", &extensions_web_password, "*", "<password>"},
    {"web password kept", &extensions_web_password, "open", "open"},
    {"SIP password *", &extensions_sip_password, "*", "<password>"},
    {"SIP password kept", &extensions_sip_password, "**", "**"},
    {"mailbox PIN *", &extensions_mb_pin, "*", "<pin>"},
    {"mailbox PIN kept", &extensions_mb_pin, "0815", "0815"},
    {"mwi mwi", &extensions_mwi, "mwi", "true"},
    {"mwi false kept", &extensions_mwi, "false", "false"},
    {"dial plan moved out", &extensions_dial_plan, "dp-old", ""},
};

TEST_F(Repair, ExtensionColumnsAreConverted)
{
    write_config("<version>2.0.4</version>");
    int const d = add_domain("example.com");
    std::vector<int> accounts;
    for (extension_case const& c : extension_cases) {
        int const a = add_extension(d, std::to_string(100 + accounts.size()));
        set_ext(a, *c.column, c.before);
        accounts.push_back(a);
    }
    int const em = add_extension(d, "200");
    set_ext(em, extensions_mwi, "em_att");
    int const cells_account = add_extension(d, "201");
    set_ext(cells_account, extensions_cell_display, "555-0100");

    start();
    for (size_t i = 0; i < accounts.size(); i++) {
        extension_case const& c = extension_cases[i];
        SCOPED_TRACE(c.what);
        std::string const v = ext(accounts[i], *c.column);
        std::string const after = c.after;
        if (after == "<password>") {
            EXPECT_EQ(v.size(), 16u);
            EXPECT_TRUE(all_of(v, alnum)) << v;
        } else if (after == "<pin>") {
            EXPECT_EQ(v.size(), 10u);
            EXPECT_TRUE(all_of(v, digits)) << v;
        } else {
            EXPECT_EQ(v, after);
        }
    }
    // The dial plan went to the account.
    int const dp = accounts[9];
    EXPECT_EQ(repair_s(users.get(dp, users_dial_plan)), "dp-old");
    EXPECT_EQ(ext(em, extensions_mwi), "false");
    EXPECT_EQ(ext(em, extensions_email_vmail), "attach");
    EXPECT_EQ(ext(em, extensions_vmail_option), "delete");
    // Setting cell_dis rebuilt the memory-only cells.
    EXPECT_NE(cells.search(cells_user, num(cells_account)), 0);
    EXPECT_EQ(repair_s(cells.get(cells.search(cells_user, num(cells_account)), cells_number)),
        repair_s(purify_telnumber_input(d, str("555-0100"))));

    // Generated once: the next start (reading the rows back) keeps them.
    std::string const web = ext(accounts[1], extensions_web_password);
    std::string const pin = ext(accounts[5], extensions_mb_pin);
    start();
    EXPECT_EQ(ext(accounts[1], extensions_web_password), web);
    EXPECT_EQ(ext(accounts[5], extensions_mb_pin), pin);
    EXPECT_EQ(repair_s(users.get(dp, users_dial_plan)), "dp-old");
    EXPECT_NE(cells.search(cells_user, num(cells_account)), 0) << "rebuilt at every start";
}

TEST_F(Repair, PersonalGreetingMovesToTheNumberedFile)
{
    int const d = add_domain("example.com");
    int const with_name = add_extension(d, "50");
    int const without = add_extension(d, "51");
    int const nothing = add_extension(d, "52");
    for (int a : {with_name, without, nothing})
        set_ext(a, extensions_name_use, "personal");
    str("RIFF greeting 50").write_file(str::sprintf("recordings/personal%d.wav", with_name));
    str("RIFF name 50").write_file(str::sprintf("recordings/name%d.wav", with_name));
    str("RIFF greeting 51").write_file(str::sprintf("recordings/personal%d.wav", without));

    start();
    std::string const file50 = repair_s(mailbox::get_personal_file(with_name, str("1")));
    EXPECT_EQ(file50, "recordings/personal" + std::to_string(with_name) + "-1.wav");
    EXPECT_EQ(slurp(file50.c_str()), "RIFF greeting 50");
    EXPECT_EQ(slurp(repair_s(str::sprintf("recordings/personal%d.wav", with_name)).c_str()), "<missing>");
    EXPECT_EQ(ext(with_name, extensions_personal), file50);
    EXPECT_EQ(ext(with_name, extensions_personal_greetings), "1");
    EXPECT_EQ(ext(with_name, extensions_name_use), "true");

    std::string const file51 = repair_s(mailbox::get_personal_file(without, str("1")));
    EXPECT_EQ(slurp(file51.c_str()), "RIFF greeting 51");
    EXPECT_EQ(ext(without, extensions_name_use), "false") << "no recorded name";

    EXPECT_EQ(ext(nothing, extensions_personal_greetings), "");
    EXPECT_EQ(ext(nothing, extensions_personal), "");
    EXPECT_EQ(ext(nothing, extensions_name_use), "false");
    EXPECT_TRUE(logged("Upgrade personal greeting for user 50@example.com", 5));
    EXPECT_EQ(logged_containing("Upgrade personal greeting"), 3);

    start();
    EXPECT_EQ(logged_containing("Upgrade personal greeting"), 0);
    EXPECT_EQ(slurp(file50.c_str()), "RIFF greeting 50");
}

TEST_F(Repair, AGreetingThatCannotBeWrittenStaysWhereItWas)
{
    int const d = add_domain("example.com");
    int const a = add_extension(d, "60");
    set_ext(a, extensions_name_use, "personal");
    str const old_file = str::sprintf("recordings/personal%d.wav", a);
    str("RIFF greeting 60").write_file(old_file);
    // A directory where the new file belongs: the write fails.
    std::string const target = repair_s(mailbox::get_personal_file(a, str("1")));
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);

    start();
    EXPECT_EQ(slurp(repair_s(old_file).c_str()), "RIFF greeting 60") << "not removed";
    EXPECT_EQ(ext(a, extensions_name_use), "personal") << "tried again at the next start";
    EXPECT_EQ(ext(a, extensions_personal), "");

    ASSERT_EQ(rmdir(target.c_str()), 0);
    start();
    EXPECT_EQ(slurp(target.c_str()), "RIFF greeting 60");
    EXPECT_EQ(slurp(repair_s(old_file).c_str()), "<missing>");
    EXPECT_EQ(ext(a, extensions_name_use), "false");
}

// ---- queues ----

TEST_F(Repair, QueueSpeedLimitWithDelayIsSplit)
{
    struct acd_case {
        char const* limit;
        char const* delay;
        char const* limit_after;
        char const* delay_after;
    };
    acd_case const cases[] = {
        {"10/20", "", "10", "20"},
        {"10/20", "5", "10", "20"},
        {"5/6/7", "", "5", "6"},
        {"10", "3", "10", "3"},
        {"10/", "3", "10/", "3"},
        {"/4", "", "", "4"},
        {"", "", "", ""},
    };
    int const d = add_domain("example.com");
    std::vector<int> rows;
    for (acd_case const& c : cases) {
        int const account = add_account(acds, c_acds, d, "q" + std::to_string(rows.size()));
        int const row = users.get(account, users_type_index).value();
        acds.set(row, acd_speed_limit, str(c.limit), false, false);
        acds.set(row, acd_schedule_delay, str(c.delay), true, false);
        rows.push_back(row);
    }
    for (int round = 0; round < 2; round++) {
        start();
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(std::string(cases[i].limit) + " round " + std::to_string(round));
            EXPECT_EQ(repair_s(acds.get(rows[i], acd_speed_limit)), cases[i].limit_after);
            EXPECT_EQ(repair_s(acds.get(rows[i], acd_schedule_delay)), cases[i].delay_after);
        }
    }
}

// ---- sanity: accounts and type rows ----

TEST_F(Repair, BrokenAccountsGoWithTheirAliases)
{
    int const d = add_domain("example.com");
    int const sound = add_extension(d, "10");

    // Main alias row missing.
    int const no_alias = add_extension(d, "11");
    int const lost_alias = users.get(no_alias, users_alias).value();
    user_alias.delete_row(lost_alias);
    int const spare = add_alias(no_alias, d, "11b");

    // Extension row missing.
    int const no_ext = add_extension(d, "12");
    int const second = add_alias(no_ext, d, "12b");
    extensions.delete_row(ext_row(no_ext));

    // Trunk line row missing.
    int const no_line = add_account(colines, c_colines, d, "13");
    colines.delete_row(users.get(no_line, users_type_index).value());

    start();
    EXPECT_TRUE(users.has_row(sound));
    for (int gone : {no_alias, no_ext, no_line}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(users.has_row(gone));
        EXPECT_EQ(user_alias.search(user_alias_user, num(gone)), 0) << "no alias left behind";
    }
    EXPECT_FALSE(user_alias.has_row(spare));
    EXPECT_FALSE(user_alias.has_row(second));
    EXPECT_TRUE(logged(repair_s(str::sprintf("Database sanity check: Deleting user %d (%d)", no_alias, lost_alias)), 0));
    EXPECT_EQ(logged_containing("Database sanity check: Deleting user "), 3);
    EXPECT_TRUE(extensions.has_row(ext_row(sound)));
}

struct orphan_case {
    table* t;
    str const* type;
};

orphan_case const orphan_cases[] = {
    {&extensions, &c_extensions},
    {&attendants, &c_attendants},
    {&callingcards, &c_callingcards},
    {&hunts, &c_hunts},
    {&hoots, &c_hoots},
    {&srvflags, &c_srvflags},
    {&ivrnodes, &c_ivrnodes},
    {&acds, &c_acds},
    {&conferences, &c_conferences},
    {&orbits, &c_orbits},
};

TEST_F(Repair, TypeRowsThatNoAccountNamesAreDeleted)
{
    int const d = add_domain("example.com");
    std::vector<int> kept, orphans;
    for (orphan_case const& c : orphan_cases) {
        int const account = add_account(*c.t, *c.type, d, "k" + repair_s(*c.type));
        kept.push_back(users.get(account, users_type_index).value());
        int const orphan = c.t->add_row(true);
        c.t->set(orphan, c.t->columns.begin()->first, str("x"), true, false);
        orphans.push_back(orphan);
    }
    // An account of another type with the same row id does not count.
    int const other = add_account(hunts, c_hunts, d, "h2");
    int const cross = users.get(other, users_type_index).value();
    int const wrong_type = cross;
    conferences.set(wrong_type, conferences_name, str("y"), true, false);

    start();
    for (size_t i = 0; i < std::size(orphan_cases); i++) {
        orphan_case const& c = orphan_cases[i];
        SCOPED_TRACE(repair_s(*c.type));
        EXPECT_TRUE(c.t->has_row(kept[i]));
        EXPECT_FALSE(c.t->has_row(orphans[i]));
        EXPECT_TRUE(
            logged(repair_s(str::sprintf("Database sanity check: Deleting account %d (type %s)", orphans[i], *c.type)), 0));
    }
    EXPECT_FALSE(conferences.has_row(wrong_type));

    // On disk as well.
    start();
    EXPECT_FALSE(extensions.has_row(orphans[0]));
    EXPECT_EQ(logged_containing("Database sanity check"), 0);
}

TEST_F(Repair, DeleteOrphanLooksOnlyAtTheGivenType)
{
    int const d = add_domain("example.com");
    int const account = add_account(hunts, c_hunts, d, "h");
    int const row = users.get(account, users_type_index).value();
    delete_orphan(hunts, c_hunts);
    EXPECT_TRUE(hunts.has_row(row));
    delete_orphan(hunts, c_hoots);
    EXPECT_FALSE(hunts.has_row(row));
    EXPECT_TRUE(logged(repair_s(str::sprintf("Database sanity check: Deleting account %d (type hoots)", row)), 0));
}

// ---- trunk lines ----

TEST_F(Repair, TrunkLinesAreFreedAndDanglingOnesDeleted)
{
    int const d = add_domain("example.com");
    int const trunk = trunks.add_row(true);
    trunks.set(trunk, trunks_name, str("carrier"), true, false);

    int const good = add_account(colines, c_colines, d, "co1");
    int const good_line = users.get(good, users_type_index).value();
    int const no_trunk = add_account(colines, c_colines, d, "co2");
    int const no_trunk_line = users.get(no_trunk, users_type_index).value();
    int const lone_line = colines.add_row(true);
    for (int line : {good_line, no_trunk_line, lone_line}) {
        colines.set(line, coline_trunk, num(line == no_trunk_line ? 999 : trunk), false, false);
        colines.set(line, coline_seized_user, str("17"), false, false);
        colines.set(line, coline_seized_timestamp, str("123.4"), false, false);
        colines.set(line, coline_leg, str("9"), true, false);
    }

    start();
    ASSERT_TRUE(colines.has_row(good_line));
    EXPECT_EQ(repair_s(colines.get(good_line, coline_seized_user)), "");
    EXPECT_EQ(repair_s(colines.get(good_line, coline_seized_timestamp)), "");
    EXPECT_EQ(repair_s(colines.get(good_line, coline_leg)), "");
    EXPECT_EQ(repair_s(colines.get(good_line, coline_trunk)), std::to_string(trunk));
    EXPECT_TRUE(users.has_row(good));
    EXPECT_FALSE(colines.has_row(no_trunk_line));
    EXPECT_FALSE(users.has_row(no_trunk)) << "its account goes too";
    EXPECT_FALSE(colines.has_row(lone_line));
    EXPECT_TRUE(logged(repair_s(str::sprintf("Database sanity check: Deleting coline %d", no_trunk_line)), 0));
    EXPECT_TRUE(logged(repair_s(str::sprintf("Database sanity check: Deleting coline %d", lone_line)), 0));

    // Cleared on disk, written with the last column.
    start();
    EXPECT_EQ(repair_s(colines.get(good_line, coline_seized_user)), "");
    EXPECT_EQ(repair_s(colines.get(good_line, coline_leg)), "");
    EXPECT_EQ(logged_containing("Database sanity check"), 0);
}

// ---- rows that could not be read ----

// An empty or garbled row file made the sanity check take the row as gone:
// it deleted the account, its aliases and its type row for good. A row left
// out of this start's load is not a row that is gone.
TEST_F(Repair, RowsThatCouldNotBeReadCostNoAccount)
{
    struct row {
        char const* what;
        char const* table_dir;
        // The damaged row: 0 the domain, 1 and 2 a row of the extension
        // account or of the trunk line account (table_part: its "users" row,
        // its main "alias" or its "type" row), 3 the trunk.
        int which;
        char const* table_part;
        std::string bytes;
    } const rows[] = {
        {"empty alias", "user_alias", 1, "alias", ""},
        {"garbage alias", "user_alias", 1, "alias", "garbage"},
        {"truncated alias", "user_alias", 1, "alias", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><name>1"},
        {"empty extension", "extensions", 1, "type", ""},
        {"garbage extension", "extensions", 1, "type", "\x01\x02garbage"},
        {"truncated extension", "extensions", 1, "type", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><pass>"},
        {"truncated users row", "users", 1, "users", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><type>ext"},
        {"truncated trunk line", "colines", 2, "type", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><tru"},
        {"users row of a trunk line", "users", 2, "users", "garbage"},
        {"truncated domain", "domains", 0, "", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><name>exa"},
        {"truncated trunk", "trunks", 3, "", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><name>car"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir case_dir {"tolmund-repair-damaged"};
        ASSERT_TRUE(case_dir.ok);
        init_config();
        init_tables();
        int const d = add_domain("example.com");
        int const trunk = trunks.add_row(false);
        trunks.set(trunk, trunks_name, str("carrier"), true, false);
        int const account = add_extension(d, "10");
        set_ext(account, extensions_sip_password, "secret");
        int const second = add_alias(account, d, "10b");
        int const line_account = add_account(colines, c_colines, d, "co1");
        int const line = users.get(line_account, users_type_index).value();
        colines.set(line, coline_trunk, num(trunk), true, false);
        start(); // settles what a start writes on sound data

        int const target = r.which == 1 ? account : line_account;
        int id = r.which == 0 ? d : r.which == 3 ? trunk : 0;
        if (r.which == 1 || r.which == 2) {
            std::string const part = r.table_part;
            id = part == "users"  ? target
                : part == "alias" ? users.get(target, users_alias).value()
                                  : users.get(target, users_type_index).value();
        }
        std::string const path = std::string(r.table_dir) + "/" + std::to_string(id) + ".xml";
        ASSERT_TRUE(t(r.bytes).write_file(t(path))) << path;
        auto const before = files_on_disk();

        for (int run = 1; run <= 2; run++) {
            SCOPED_TRACE(run);
            start();
            EXPECT_TRUE(
                logged("Row file " + path + " could not be read whole, not loaded; copied to " + path + ".bad", 0));
            EXPECT_EQ(slurp((path + ".bad").c_str()), r.bytes);
            for (char const* part : {"Database sanity check", "Removing alias"})
                EXPECT_EQ(logged_containing(part), 0) << part;
            auto after = files_on_disk();
            after.erase("./" + path + ".bad");
            EXPECT_EQ(after, before) << "nothing deleted or changed on disk";
            bool const users_row_damaged = std::string(r.table_part) == "users";
            for (int a : {account, line_account})
                EXPECT_EQ(users.has_row(a), !(users_row_damaged && a == target)) << a;
            EXPECT_TRUE(user_alias.has_row(second));
            EXPECT_TRUE(colines.has_row(line) || (r.which == 2 && std::string(r.table_part) == "type"));
        }
    }
}

// ---- music on hold, messages, footer, files ----

TEST_F(Repair, AnEmptyMusicOnHoldTableGetsTheDefaultSourceOnce)
{
    start();
    ASSERT_EQ(mohs.count(), 1);
    int const id = mohs.first();
    EXPECT_EQ(repair_s(mohs.get(id, moh_name)), "File moh.wav");
    EXPECT_EQ(repair_s(mohs.get(id, moh_type)), "file");
    EXPECT_EQ(repair_s(mohs.get(id, moh_file)), "moh.wav");
    EXPECT_EQ(repair_s(mohs.get(id, moh_string)), "file:moh.wav");
    EXPECT_EQ(repair_s(mohs.get(id, moh_string)), repair_s(get_moh_string(str("file"), str("moh.wav"))));

    start();
    EXPECT_EQ(mohs.count(), 1) << "read back from disk, not added again";
}

TEST_F(Repair, AMusicOnHoldTableWithRowsIsLeftAlone)
{
    int const id = mohs.add_row(false);
    mohs.set(id, moh_name, str("Jazz"), true, false);
    start();
    ASSERT_EQ(mohs.count(), 1);
    EXPECT_EQ(repair_s(mohs.get(mohs.first(), moh_name)), "Jazz");
}

// A recording of no byte (the caller hung up at once) is there: its message
// stays.
TEST_F(Repair, MessagesWithoutTheirFileAreDeleted)
{
    str("RIFF message").write_file(str("recordings/m1.wav"));
    str().write_file(str("recordings/m3.wav"));
    struct message_case {
        char const* file;
        bool kept;
    };
    message_case const cases[] = {
        {"recordings/m1.wav", true},
        {"recordings/m2.wav", false},
        {"", true},
        {"recordings/m3.wav", true},
    };
    std::vector<int> rows;
    for (message_case const& c : cases) {
        int const id = messages.add_row(false);
        messages.set(id, messages_filename, str(c.file), false, false);
        messages.set(id, messages_user, str("1"), true, false);
        rows.push_back(id);
    }
    start();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(cases[i].file);
        EXPECT_EQ(messages.has_row(rows[i]), cases[i].kept);
    }
    EXPECT_TRUE(logged(
        repair_s(str::sprintf("Deleting message %d because the associated file recordings/m2.wav is not present", rows[1])),
        2));
}

TEST_F(Repair, FooterYearsAreMovedOn)
{
    struct footer_case {
        char const* before;
        char const* after;
    };
    footer_case const cases[] = {
        {"(c) Example 2006 All rights reserved", "(c) Example 2010 All rights reserved"},
        {"(c) Example 2007 Rights", "(c) Example 2010 Rights"},
        {"(c)  Example   2007   a  b", "(c) Example 2010 a  b"},
        {"(c) Example 2005-2006 X", "(c) Example 2005-2010 X"},
        {"(c) Example 2005-2007 X", "(c) Example 2005-2010 X"},
        {"(c) Example 2005-2008 X", "(c) Example 2005-2010 X"},
        {"(c) Example 2005-2009 X", "(c) Example 2005-2010 X"},
        {"(c) Example 2006", "(c) Example 2010 "},
        {"(c) Example 2008 X", "(c) Example 2008 X"},
        {"(c) Example 2005-2010 X", "(c) Example 2005-2010 X"},
        {"2006", "2006"},
        {"", ""},
    };
    for (footer_case const& c : cases) {
        SCOPED_TRACE(c.before);
        ctrl_write_setting(repair_cs::app_footer, str(c.before));
        ctrl_write_setting(repair_cs::version, str("2.0.4"));
        save_config();
        start();
        EXPECT_EQ(repair_s(ctrl_read_registry(repair_cs::app_footer)), c.after);
        // Saved: a fresh read of the file gives the same.
        init_config();
        EXPECT_EQ(repair_s(ctrl_read_registry(repair_cs::app_footer)), c.after);
    }
}

TEST_F(Repair, TheRecordingsDirectoryGetsItsIndexFile)
{
    start();
    EXPECT_EQ(slurp("recordings/index.txt"), " ");
}

TEST_F(Repair, LeftoverFilesOfTheWiperAreRemoved)
{
    str("tmp").write_file(str("recordings/left.wav"));
    str("rec").write_file(str("recordings/rec.wav"));
    int const w1 = wipers.add_row(false);
    wipers.set(w1, wiper_filename, str("recordings/left.wav"), true, false);
    int const w2 = wipers.add_row(false);
    wipers.set(w2, wiper_filename, str("recordings/rec.wav"), false, false);
    wipers.set(w2, wiper_context, str("record"), true, false);
    start();
    EXPECT_EQ(slurp("recordings/left.wav"), "<missing>");
    EXPECT_EQ(slurp("recordings/rec.wav"), "rec");
    EXPECT_EQ(wipers.count(), 0);
}

// ---- obsolete elements of pbx.xml ----

TEST_F(Repair, ObsoleteConfigurationElementsMoveIntoEveryDomainOnce)
{
    int const d1 = add_domain("a.example");
    int const d2 = add_domain("b.example");
    domains.set(d2, domains_code_record_end, str("#old"), true, false);
    write_config("<version>2.0.4</version><record_start>*11</record_start><mailbox_call>*98</mailbox_call>");

    start();
    for (int d : {d1, d2}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(repair_s(domains.get(d, domains_code_record_start)), "*11");
        EXPECT_EQ(repair_s(domains.get(d, domains_code_record_end)), "") << "taken also when empty";
        EXPECT_EQ(repair_s(domains.get(d, domains_mailbox_call)), "*98");
    }
    std::string const file = slurp("pbx.xml");
    EXPECT_EQ(file.find("record_start"), std::string::npos) << "the file was saved without them";
    EXPECT_EQ(file.find("mailbox_call"), std::string::npos);

    // The administrator changes them; neither a new start nor a soft restart
    // in the same process puts the old values back.
    domains.set(d1, domains_code_record_start, str("*55"), true, false);
    domains.set(d1, domains_mailbox_call, str("*66"), true, false);
    start();
    EXPECT_EQ(repair_s(domains.get(d1, domains_code_record_start)), "*55");
    EXPECT_EQ(repair_s(domains.get(d1, domains_mailbox_call)), "*66");
}

TEST_F(Repair, RecordEndAloneSetsBothRecordCodes)
{
    int const d = add_domain("a.example");
    domains.set(d, domains_code_record_start, str("*1"), true, false);
    domains.set(d, domains_mailbox_call, str("*2"), true, false);
    write_config("<version>2.0.4</version><record_end>*12</record_end>");
    start();
    EXPECT_EQ(repair_s(domains.get(d, domains_code_record_start)), "");
    EXPECT_EQ(repair_s(domains.get(d, domains_code_record_end)), "*12");
    EXPECT_EQ(repair_s(domains.get(d, domains_mailbox_call)), "*2") << "no mailbox_call element";
}

// ---- a whole old database, twice ----

TEST_F(Repair, ASecondRunOnRepairedDataChangesNothing)
{
    write_config("<version>2.0.3</version><app_footer>(c) X 2006 Y</app_footer><record_start>*11</record_start>");
    int const d = add_domain("example.com");
    int const a = add_extension(d, "tel:4930");
    set_ext(a, extensions_web_password, "*");
    set_ext(a, extensions_mb_pin, "*");
    set_ext(a, extensions_mac, "abcdef");
    set_ext(a, extensions_mwi, "em_att");
    set_ext(a, extensions_dial_plan, "dp");
    set_ext(a, extensions_name_use, "personal");
    set_ext(a, extensions_cell_display, "555-0100");
    str("RIFF").write_file(str::sprintf("recordings/personal%d.wav", a));
    int const q = add_account(acds, c_acds, d, "q");
    acds.set(users.get(q, users_type_index).value(), acd_speed_limit, str("3/4"), true, false);
    add_alias(4242, d, "dangling");
    extensions.add_row(true);
    colines.add_row(true);
    int const m = messages.add_row(false);
    messages.set(m, messages_filename, str("recordings/none.wav"), true, false);
    int const book = adrbook.add_row(false);
    adrbook.set(book, adrbook_domain, num(d), false, false);
    adrbook.set(book, adrbook_display_number, str("+1 (555) 0100"), true, false);

    auto snapshot = [] {
        std::string r;
        table const* const all[] = {
            &domains, &users, &user_alias, &extensions, &acds, &colines, &mohs, &messages, &adrbook, &hunts, &wipers};
        for (table const* tb : all)
            r += repair_s(tb->get_name()) + "\n" + dump(*tb);
        // Rebuilt at every start, under new row ids: only the values count.
        std::multiset<std::string> cell_values;
        for (auto const& [id, row] : cells.rows)
            cell_values.insert(repair_s(cells.get(id, cells_user)) + " " + repair_s(cells.get(id, cells_number)));
        for (std::string const& v : cell_values)
            r += "cell " + v + "\n";
        return r;
    };

    start();
    fix_addressbook();
    std::string const first = snapshot();
    auto const first_files = files_on_disk();
    EXPECT_GT(logged_containing("Database sanity check"), 0);

    start();
    fix_addressbook();
    EXPECT_EQ(snapshot(), first);
    EXPECT_EQ(files_on_disk(), first_files);
    for (char const* part : {"Database sanity check", "Removing alias", "Upgrade", "Deleting message"})
        EXPECT_EQ(logged_containing(part), 0) << part;
}

// ---- restart pass ----

TEST_F(Repair, RegistrationsAreRebasedOnTheMonotonicClock)
{
    atimestamp const now = atimestamp::now();
    auto at = [&](int seconds_ahead, int ms) {
        atimestamp a = now;
        a.add_s(seconds_ahead);
        return str::sprintf("%u.%d", unsigned(a.get_time()), ms);
    };
    struct reg_case {
        char const* what;
        str date;
        str ad;
        int expect; // -1 deleted, 0 untouched, else seconds ahead
    };
    std::vector<reg_case> const cases = {
        {"300 s ahead", str("0000000000000001"), at(300, 999), 300},
        {"a day ahead", str("0000000000000001"), at(86400, 999), 86400},
        {"passed", str("0000000000000001"), at(-60, 0), -1},
        {"under a second ahead", str("0000000000000001"), at(0, 999), -1},
        {"no absolute expiry", str("0000000000000001"), str(), -1},
        {"garbage expiry", str("0000000000000001"), str("soon"), -1},
        {"no monotonic expiry", str(), at(300, 0), 0},
    };
    std::vector<int> rows;
    for (reg_case const& c : cases) {
        int const id = registrations.add_row(false);
        registrations.set(id, registrations_rdate, c.date, false, false);
        registrations.set(id, registrations_adate, c.ad, false, false);
        registrations.set(id, registrations_to, str("41@example.com"), true, false);
        int const ix = regidx.add_row(false);
        regidx.set(ix, regidx_reg, num(id), true, false);
        rows.push_back(id);
    }
    fix_restart();
    rtimestamp const mono = rtimestamp::now_quick();
    for (size_t i = 0; i < cases.size(); i++) {
        reg_case const& c = cases[i];
        SCOPED_TRACE(c.what);
        if (c.expect < 0) {
            EXPECT_FALSE(registrations.has_row(rows[i]));
            continue;
        }
        ASSERT_TRUE(registrations.has_row(rows[i]));
        str const date = registrations.get(rows[i], registrations_rdate);
        if (c.expect == 0) {
            EXPECT_EQ(repair_s(date), "");
            continue;
        }
        int const ahead = rtimestamp(date).diff_s(mono);
        EXPECT_GE(ahead, c.expect - 2);
        EXPECT_LE(ahead, c.expect);
    }
    EXPECT_EQ(regidx.count(), 0);
}

TEST_F(Repair, PresenceIsClearedAndTheAddressFilterLoaded)
{
    int const d = add_domain("example.com");
    int const a = add_extension(d, "41");
    set_ext(a, extensions_available_timestamp, "1700000000.0");

    struct access_case {
        char const* adr;
        char const* mask;
        char const* type;
    };
    access_case const entries[] = {
        {"10.1.0.0", "16", "false"}, {"10.1.2.0", "24", "true"}, {"192.0.2.7", "32", "blocked"},
        {"2001:db8::", "64", "false"}, {"198.51.100.0", "23", "false"}, // a length the filter does not keep
    };
    for (access_case const& e : entries) {
        int const id = accesslist.add_row(false);
        accesslist.set(id, accesslist_adr, str(e.adr), false, false);
        accesslist.set(id, accesslist_mask, str(e.mask), false, false);
        accesslist.set(id, accesslist_type, str(e.type), true, false);
    }
    start();
    EXPECT_EQ(ext(a, extensions_available_timestamp), "");
    struct probe {
        char const* adr;
        bool valid;
    };
    probe const probes[] = {
        {"10.1.3.9", false},
        {"10.1.2.9", true},
        {"10.2.0.1", true},
        {"192.0.2.7", false},
        {"192.0.2.8", true},
        {"2001:db8::1", false},
        {"2001:db9::1", true},
        {"198.51.100.1", true},
    };
    for (probe const& p : probes) {
        SCOPED_TRACE(p.adr);
        EXPECT_EQ(bw_valid_source(utils::compact_ip(str(p.adr))), p.valid);
    }

    // Cleared on disk.
    start();
    EXPECT_EQ(ext(a, extensions_available_timestamp), "");
}

// ---- address book ----

TEST_F(Repair, AddressBookNumbersFollowTheirDisplayForm)
{
    int const d = add_domain("example.com");
    struct book_case {
        char const* display;
        char const* number;
    };
    book_case const cases[] = {
        {"+1 (555) 0100", ""},
        {"+1 (555) 0100", "stale"},
        {"555-0101", "5550101"},
        {"John's desk", ""},
        {"", "123"},
    };
    std::vector<int> rows;
    for (book_case const& c : cases) {
        int const id = adrbook.add_row(false);
        adrbook.set(id, adrbook_domain, num(d), false, false);
        adrbook.set(id, adrbook_display_number, str(c.display), false, false);
        adrbook.set(id, adrbook_number, str(c.number), true, false);
        rows.push_back(id);
    }
    fix_addressbook();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(cases[i].display);
        // Without a display form the stored number stays.
        str const expected = *cases[i].display ? purify_telnumber_input(d, str(cases[i].display)) : str(cases[i].number);
        EXPECT_EQ(repair_s(adrbook.get(rows[i], adrbook_number)), repair_s(expected));
    }
    EXPECT_EQ(repair_s(adrbook.get(rows[0], adrbook_number)), "+15550100");
    // Written at once.
    std::string const row_file = slurp(("adrbook/" + std::to_string(rows[1]) + ".xml").c_str());
    EXPECT_NE(row_file.find("+15550100"), std::string::npos);
}

} // namespace
