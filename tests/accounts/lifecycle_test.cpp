// Account set-up and deletion, the domain deletion cascade, the number
// forms after a country-code change, and the wipers.
#include <sys/stat.h>
#include <unistd.h>

#include "db/backup.h"
#include "db/loadsave.h"
#include "foundation/gstrings.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

bool lifecycle_exists(std::string const& name) { return access(name.c_str(), F_OK) == 0; }

std::string aliases_of(int account)
{
    std::string r;
    for (int a : user_alias.search_list(user_alias_user, num(account), 1000, 0, false))
        r += (r.empty() ? "" : " ") + s(user_alias.get(a, user_alias_name)) + "=" +
            s(user_alias.get(a, user_alias_display_name));
    return r;
}

std::string flags_text(form_vars const& flags)
{
    std::string r;
    for (auto const& [k, v] : flags)
        r += s(k) + "=" + s(v) + " ";
    return r;
}

std::vector<str> names(std::vector<char const*> const& list)
{
    std::vector<str> r;
    for (char const* n : list)
        r.push_back(str(n));
    return r;
}

// Each row runs in a domain of its own, so that rows do not see each other.
TEST_F(Accounts, SetupUserResultFlags)
{
    enum class edit { none, existing, other_domain };
    struct row {
        char const* what;
        char const* type;
        std::vector<char const*> names;
        edit edited;
        bool admin;
        char const* max_accounts;
        char const* max_extensions;
        char const* flag; // empty: created
    };
    // Every domain holds two extensions "40" (with "+15550000010") and "41",
    // and another domain holds "77" and "+15559990000", the latter disabled.
    row const rows[] = {
        {"a new extension", "extensions", {"50", "ada"}, edit::none, false, "", "", ""},
        {"an invalid type", "phones", {"50"}, edit::none, true, "", "", "invalid_user_type"},
        {"at the account limit", "hunts", {"50"}, edit::none, true, "2", "", "no_more_dom_accounts"},
        {"a limit of 0", "hunts", {"50"}, edit::none, true, "0", "", "no_more_dom_accounts"},
        {"a limit that is no number", "hunts", {"50"}, edit::none, true, "many", "", ""},
        {"an existing account at the limit", "extensions", {"40", "ada"}, edit::existing, false, "2", "2", ""},
        {"at the extension limit", "extensions", {"50"}, edit::none, true, "", "2", "no_more_dom_extensions"},
        {"another type at the extension limit", "hunts", {"50"}, edit::none, true, "", "2", ""},
        {"a name of the domain", "extensions", {"50", "41"}, edit::none, true, "", "", "user_exists"},
        {"a name of another domain", "extensions", {"77"}, edit::none, true, "", "", ""},
        {"a + number of another domain", "extensions", {"50", "+15559990000"}, edit::none, true, "", "", "user_exists"},
        {"its own names", "extensions", {"+15550000010", "40"}, edit::existing, false, "", "", ""},
        {"a new + number, not admin", "extensions", {"40", "+15550002"}, edit::existing, false, "", "", "user_exists"},
        {"a new + number, admin", "extensions", {"40", "+15550002"}, edit::existing, true, "", "", ""},
        {"a new account with a + number", "extensions", {"+15550003"}, edit::none, false, "", "", ""},
        {"an upper-case name", "extensions", {"Ada"}, edit::none, true, "", "", "invalid_user_name"},
        {"a name with a slash", "extensions", {"a/b"}, edit::none, true, "", "", "invalid_user_name"},
        {"a name leaving its folder", "extensions", {"../x"}, edit::none, true, "", "", "invalid_user_name"},
        {"an account of another domain", "extensions", {"78"}, edit::other_domain, true, "", "", ""},
    };
    int const other = domain("other.example");
    account const foreign = extension(other, {"77", "+15559990000"});
    users.set(foreign.user, users_disabled, str("true"), true, false);
    int n = 0;
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::string const name = "d" + std::to_string(n++) + ".example";
        int const d = domain(name.c_str());
        account const a = extension(d, {"+15550000010", "40"});
        account const b = extension(d, {"41"});
        domains.set(d, domains_max_accounts, str(r.max_accounts), false, false);
        domains.set(d, domains_max_extensions, str(r.max_extensions), true, false);
        std::string const before_b = aliases_of(b.user);
        int const users_before = users.size();

        int const edited = r.edited == edit::existing ? a.user : r.edited == edit::other_domain ? foreign.user : 0;
        form_vars flags;
        int const result = setup_user(flags, r.admin, edited, d, names(r.names), str(r.type));
        bool const refused_edit = r.edited == edit::other_domain;
        if (*r.flag || refused_edit) {
            EXPECT_EQ(result, 0);
            if (*r.flag) {
                EXPECT_EQ(s(flags[str(r.flag)]), "true");
            }
            EXPECT_EQ(flags.count(str("user_created")), 0u);
            EXPECT_EQ(users.size(), users_before);
            EXPECT_EQ(aliases_of(a.user), "+15550000010=+15550000010 40=40");
            EXPECT_EQ(aliases_of(foreign.user), "77=77 +15559990000=+15559990000");
        } else {
            EXPECT_NE(result, 0) << flags_text(flags);
            EXPECT_EQ(s(flags[str("user_created")]), "true");
            EXPECT_EQ(s(flags[str("user_primary")]), r.names[0]);
            EXPECT_EQ(s(users.get(result, users_type_name)), r.type);
            EXPECT_EQ(users.get(result, users_domain).value(), d);
            int const primary = users.get(result, users_alias).value();
            EXPECT_EQ(s(user_alias.get(primary, user_alias_display_name)), r.names[0]);
            if (r.edited == edit::existing) {
                EXPECT_EQ(result, a.user);
            } else {
                EXPECT_EQ(users.size(), users_before + 1);
            }
            // Creating never touches the accounts that are there.
            EXPECT_EQ(aliases_of(b.user), before_b);
        }
        // Each row's numbers go with its domain.
        delete_domain(d);
    }
}

TEST_F(Accounts, SetupUserStoresNumbersInTheirGlobalForm)
{
    int const d = domain("a.example", "", "1", "212");
    form_vars flags;
    int const a = setup_user(flags, true, 0, d, names({"456 01-40", "ada", "", "ada"}), str("extensions"));
    ASSERT_NE(a, 0);
    EXPECT_EQ(aliases_of(a), "+12124560140=456 01-40 ada=ada");
    EXPECT_EQ(find_user(d, str("+12124560140"), false), a);

    form_vars empty;
    EXPECT_EQ(setup_user(empty, true, 0, d, names({"", ""}), str("extensions")), 0);
    EXPECT_TRUE(empty.empty());
}

TEST_F(Accounts, CreatingADomainNeverRenamesTheOpenOne)
{
    int const open = domain("open.example", "alt.example");
    form_vars flags;
    // What a session with "open.example" open would carry must not matter:
    // the edited domain is an argument of its own.
    flags[str("domain")] = num(open);
    int const created = setup_domain(flags, 0, str("new.example"), str());
    ASSERT_GT(created, open);
    EXPECT_EQ(s(domains.get(open, domains_name)), "open.example");
    EXPECT_EQ(find_domain_without_localhost(str("alt.example")), open);
    EXPECT_EQ(find_domain_without_localhost(str("new.example")), created);

    form_vars gone;
    EXPECT_EQ(setup_domain(gone, created + 10, str("ghost.example"), str()), 0);
    EXPECT_EQ(find_domain_without_localhost(str("ghost.example")), 0);
}

TEST_F(Accounts, DeletingAliasesOfADomain)
{
    int const d = domain("a.example", "b.example c.example");
    account const x = extension(d, {"40"});
    int const b = domain_alias.search(domain_alias_name, str("b.example"));
    int const a = domain_alias.search(domain_alias_name, str("a.example"));
    delete_domain_alias(b);
    EXPECT_EQ(s(domains.get(d, domains_name)), "a.example");
    EXPECT_EQ(domain_alias.count(domain_alias_domain, num(d)), 2);
    delete_domain_alias(a);
    EXPECT_EQ(s(domains.get(d, domains_name)), "c.example");
    EXPECT_TRUE(users.has_row(x.user));
    delete_domain_alias(domain_alias.search(domain_alias_name, str("c.example")));
    EXPECT_FALSE(domains.has_row(d));
    EXPECT_FALSE(users.has_row(x.user));
}

// A domain with a row in every table its deletion reaches, and files of its
// accounts on disk; a second domain beside it must lose nothing.
TEST_F(Accounts, DeletingADomainTakesItsRowsAndFiles)
{
    auto file = [](std::string const& name, char const* content = "RIFF") {
        str(content).write_file(str(name.c_str()));
        return name;
    };
    mkdir("recordings", 0700);
    // The address book is loaded in the background at start-up.
    adrbook.read_table(str("adrbook"), 0, 0);
    std::string const outside = scratch->path + "-outside.wav";
    file(outside);

    int const keep = domain("keep.example");
    account const kept = extension(keep, {"40"});
    std::string const kept_name = file(s(recorded_name_file(kept.user)));
    int const kept_trunk = trunks.add_row(false);
    trunks.set(kept_trunk, trunks_domain, num(keep), false, false);
    trunks.set(kept_trunk, trunks_name, str("kept"), true, false);

    int const d = domain("gone.example", "alias.example");
    account const ext = extension(d, {"40", "ada"});
    std::string const name_file = file(s(recorded_name_file(ext.user)));
    std::string const greeting = file(s(personal_greeting_file(ext.user, str("1"))));
    extensions.set(ext.row, extensions_personal_greetings, str("1"), true, false);
    int const message = messages.add_row(false);
    messages.set(message, messages_user, num(ext.user), false, false);
    messages.set(message, messages_filename, str("recordings/msg9.wav"), true, false);
    std::string const message_file = file("recordings/msg9.wav");

    account const att = make(d, "attendants", {"50"});
    str const own_att = account_column_file(str("attendants"), attendants_wavfile_0, att.user);
    std::string const att_file = file(s(own_att));
    attendants.set(att.row, attendants_wavfile_0, own_att, false, false);
    // A row may name any file: only the account's own go, never one outside
    // the working directory nor the other domain's recorded name.
    attendants.set(att.row, attendants_wavfile_1, str(outside.c_str()), false, false);
    attendants.set(
        att.row, attendants_wavfile_2, str("../") + str(outside.substr(outside.rfind('/') + 1).c_str()), true, false);
    attendants.set(att.row, attendants_wavfile_3, recorded_name_file(kept.user), true, false);
    account const acd = make(d, "acds", {"51"});
    str const own_acd = account_column_file(str("acds"), acd_wavfile3, acd.user);
    std::string const acd_file = file(s(own_acd));
    acds.set(acd.row, acd_wavfile3, own_acd, true, false);
    account const ivr = make(d, "ivrnodes", {"52"});
    str const own_ivr = account_column_file(str("ivrnodes"), ivrnodes_wavfile, ivr.user);
    std::string const ivr_file = file(s(own_ivr));
    ivrnodes.set(ivr.row, ivrnodes_wavfile, own_ivr, true, false);

    int const trunk = trunks.add_row(false);
    trunks.set(trunk, trunks_domain, num(d), false, false);
    trunks.set(trunk, trunks_name, str("provider"), true, false);
    int const line = colines.add_row(false);
    colines.set(line, coline_trunk, num(trunk), true, false);
    account const co = make(d, "colines", {"60"});
    colines.delete_row(co.row);
    users.set(co.user, users_type_index, num(line), true, false);
    // An entry of the other domain's plan that names this domain's trunk.
    int const keep_plan = dial_plan.add_row(false);
    dial_plan.set(keep_plan, dial_plan_domain, num(keep), true, false);
    int const stale = dial_plan_entry.add_row(false);
    dial_plan_entry.set(stale, dial_plan_entry_id, num(keep_plan), false, false);
    dial_plan_entry.set(stale, dial_plan_entry_trunk, num(trunk), true, false);

    form_vars flags;
    int const plan = setup_dial_plan(flags, d, str("out"));
    ASSERT_NE(plan, 0);
    ASSERT_TRUE(read_dial_plan(d, plan, str("1;provider;;9*;\n2;+;;4*;\n")));
    int const reg = registrations.add_row(false);
    registrations.set(reg, registrations_domain, num(d), true, false);
    int const book = adrbook.add_row(false);
    adrbook.set(book, adrbook_domain, num(d), true, false);
    int const list = button_lists.add_row(false);
    button_lists.set(list, button_list_domain, num(d), true, false);
    ASSERT_TRUE(read_button_profile(d, list, str("1;blf;40;Ada\n")));
    int const login_row = login.add_row(false);
    login.set(login_row, login_extension, num(ext.user), true, false);

    int const only = domain_alias.search(domain_alias_name, str("alias.example"));
    delete_domain_alias(only);
    ASSERT_TRUE(domains.has_row(d));
    delete_domain_alias(domain_alias.search(domain_alias_name, str("gone.example")));

    // Read back from disk: what the next start would see.
    init_tables();
    adrbook.read_table(str("adrbook"), 0, 0);
    EXPECT_FALSE(domains.has_row(d));
    EXPECT_EQ(domain_alias.count(domain_alias_domain, num(d)), 0);
    EXPECT_EQ(user_alias.count(user_alias_domain, num(d)), 0);
    EXPECT_EQ(users.count(users_domain, num(d)), 0);
    for (auto const& [t, row] :
        std::vector<std::pair<table*, int>> {{&extensions, ext.row}, {&attendants, att.row}, {&acds, acd.row},
            {&ivrnodes, ivr.row}, {&colines, line}, {&trunks, trunk}, {&dial_plan, plan}, {&dial_plan_entry, stale},
            {&registrations, reg}, {&adrbook, book}, {&button_lists, list}, {&messages, message}, {&login, login_row}})
        EXPECT_FALSE(t->has_row(row)) << s(t->get_name()) << " " << row;
    EXPECT_EQ(dial_plan_entry.count(dial_plan_entry_id, num(plan)), 0);
    EXPECT_EQ(buttons.count(buttons_profile, num(list)), 0);
    for (std::string const& f : {name_file, greeting, message_file, att_file, acd_file, ivr_file})
        EXPECT_FALSE(lifecycle_exists(f)) << f;
    EXPECT_TRUE(lifecycle_exists(outside));
    ::unlink(outside.c_str());

    // The other domain keeps everything.
    EXPECT_TRUE(domains.has_row(keep));
    EXPECT_TRUE(users.has_row(kept.user));
    EXPECT_TRUE(extensions.has_row(kept.row));
    EXPECT_TRUE(trunks.has_row(kept_trunk));
    EXPECT_TRUE(dial_plan.has_row(keep_plan));
    EXPECT_TRUE(lifecycle_exists(kept_name));
}

TEST_F(Accounts, CountryCodeChangeRewritesAliasNames)
{
    int const d = domain("a.example");
    form_vars flags;
    int const a = setup_user(flags, true, 0, d, names({"456-0140", "ada", "40"}), str("extensions"));
    ASSERT_NE(a, 0);
    int const book = adrbook.add_row(false);
    adrbook.set(book, adrbook_domain, num(d), false, false);
    adrbook.set(book, adrbook_display_number, str("(201) 456-0199"), true, false);
    int const row = extensions.add_row(false);
    users.set(a, users_type_index, num(row), true, false);
    extensions.set(row, extensions_cell_display, str("456-0141"), true, false);
    // A name beside a description instead of its entered text.
    int const desk = user_alias.add_row(false);
    user_alias.set(desk, user_alias_user, num(a), false, false);
    user_alias.set(desk, user_alias_domain, num(d), false, false);
    user_alias.set(desk, user_alias_display_name, str("Front desk"), false, false);
    user_alias.set(desk, user_alias_name, str("44"), true, false);
    EXPECT_EQ(aliases_of(a), "4560140=456-0140 ada=ada 40=40 44=Front desk");

    domains.set(d, domains_country_code, str("1"), false, false);
    domains.set(d, domains_area_code, str("212"), true, false);
    country_code_changed(d, true);
    EXPECT_EQ(aliases_of(a), "+12124560140=456-0140 ada=ada 40=40 44=Front desk");
    EXPECT_EQ(s(adrbook.get(book, adrbook_number)), "+12014560199");
    EXPECT_EQ(cells.count(cells_number, str("+12124560141")), 1);
    EXPECT_EQ(find_user(d, str("+12124560140"), false), a);
    // On disk as well.
    init_tables();
    EXPECT_EQ(aliases_of(a), "+12124560140=456-0140 ada=ada 40=40 44=Front desk");
}

TEST_F(Accounts, WiperClearOfAContext)
{
    std::string const outside = scratch->path + "-wiper.wav";
    str("x").write_file(str(outside.c_str()));
    for (char const* f : {"c1.wav", "c2.wav", "other.wav"})
        str("x").write_file(str(f));
    wiper_add(str("c:7"), str("c1.wav"));
    wiper_add(str("c:7"), str("c2.wav"));
    wiper_add(str("c:7"), str(outside.c_str()));
    wiper_add(str("c:8"), str("other.wav"));
    wiper_add(str("c:7"), str("other.wav")); // the newer owner takes it
    wiper_add(str("c:8"), str("other.wav"));
    EXPECT_EQ(wipers.size(), 4);

    wiper_clear(str("c:7"));
    EXPECT_FALSE(lifecycle_exists("c1.wav"));
    EXPECT_FALSE(lifecycle_exists("c2.wav"));
    EXPECT_TRUE(lifecycle_exists(outside));
    EXPECT_TRUE(lifecycle_exists("other.wav"));
    EXPECT_EQ(wipers.size(), 1);
    EXPECT_EQ(wipers.count(wiper_context, str("c:8")), 1);

    // At start-up a row naming a file outside is dropped, the file stays.
    wiper_add(str("vm"), str(outside.c_str()));
    wiper_clear();
    EXPECT_TRUE(lifecycle_exists(outside));
    EXPECT_FALSE(lifecycle_exists("other.wav"));
    EXPECT_EQ(wipers.size(), 0);
    ::unlink(outside.c_str());
}

TEST_F(Accounts, DeleteAccountLinesAndTheDeleteAliasFlag)
{
    int const d = domain("a.example");
    account const one = extension(d, {"40", "ada"});
    account const two = extension(d, {"41", "bob"});
    delete_user_and_aliases(one.aliases[0]);
    EXPECT_TRUE(users.has_row(one.user));
    EXPECT_EQ(aliases_of(one.user), "ada=ada");

    domains.set(d, domains_delete_alias, str("true"), true, false);
    delete_user_and_aliases(two.aliases[0]);
    EXPECT_FALSE(users.has_row(two.user));
    EXPECT_FALSE(extensions.has_row(two.row));
    EXPECT_EQ(user_alias.count(user_alias_user, num(two.user)), 0);

    int const reg = registrations.add_row(false);
    registrations.set(reg, registrations_tuser, num(one.user), true, false);
    disable_user(user_alias.search(user_alias_user, num(one.user)));
    EXPECT_TRUE(is_user_disabled(one.user));
    EXPECT_FALSE(registrations.has_row(reg));
    enable_user(user_alias.search(user_alias_user, num(one.user)));
    EXPECT_FALSE(is_user_disabled(one.user));
}

} // namespace
