// The dial-plan and button-profile texts: written, read back, and kept to
// the domain that asks.
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

// What the page's JavaScript string literal holds once evaluated.
std::string unescape(str const& js)
{
    std::string r, in = s(js);
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            r += in[i];
            continue;
        }
        char const c = in[++i];
        r += c == 'n' ? '\n' : c;
    }
    return r;
}

int trunk(int domain, char const* name, char const* global = "")
{
    int const t = trunks.add_row(false);
    trunks.set(t, trunks_domain, num(domain), false, false);
    trunks.set(t, trunks_reg_global, str(global), false, false);
    trunks.set(t, trunks_name, str(name), true, false);
    return t;
}

struct entry {
    char const* preference;
    char const* trunk;
    char const* cmc;
    char const* pattern;
    char const* replacement;
};

std::string entries_of(int plan)
{
    std::string r;
    for (int e : dial_plan_entry.search_list(dial_plan_entry_id, num(plan), 1000, 0, false))
        r += s(dial_plan_entry.get(e, dial_plan_entry_preference)) + "|" +
            s(dial_plan_entry.get(e, dial_plan_entry_trunk)) + "|" + s(dial_plan_entry.get(e, dial_plan_entry_cmc)) +
            "|" + s(dial_plan_entry.get(e, dial_plan_entry_pattern)) + "|" +
            s(dial_plan_entry.get(e, dial_plan_entry_replacement)) + "\n";
    return r;
}

TEST_F(Accounts, DialPlanTextRoundTrip)
{
    int const d = domain("a.example");
    int const own = trunk(d, "provider");
    form_vars flags;
    int const plan = setup_dial_plan(flags, d, str("  outgoing "));
    ASSERT_NE(plan, 0);
    EXPECT_EQ(s(dial_plan.get(plan, dial_plan_name)), "outgoing");

    entry const rows[] = {
        {"100", "provider", "", "9*", "\\1"},
        {"20", "*", "c", "[2-9]xxxxxx", ""},
        {"3", "-", "", "1900*", ""},
        {"20", "+", "", "4xx", ""},
        {"50", "provider", "x;y", "a;b\"c", "sip:\\1@host;user=phone"},
        {"7", "provider", "", "line\nbreak", "it's"},
    };
    for (entry const& r : rows) {
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, num(plan), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, str(r.preference), false, false);
        std::string const t = r.trunk == std::string("provider") ? std::to_string(own) : r.trunk;
        dial_plan_entry.set(e, dial_plan_entry_trunk, S(t), false, false);
        dial_plan_entry.set(e, dial_plan_entry_cmc, str(r.cmc), false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, str(r.pattern), false, false);
        dial_plan_entry.set(e, dial_plan_entry_replacement, str(r.replacement), true, false);
    }
    std::string const text = unescape(txt_dial_plan(d, num(plan)));
    EXPECT_EQ(text,
        "3;-;;1900*;\n"
        "7;provider;;\"line\nbreak\";it's\n"
        "20;*;c;[2-9]xxxxxx;\n"
        "20;+;;4xx;\n"
        "50;provider;\"x;y\";\"a;b\"\"c\";\"sip:\\1@host;user=phone\"\n"
        "100;provider;;9*;\\1\n");
    // The JavaScript form escapes what would end the literal.
    EXPECT_EQ(s(txt_dial_plan(d, num(plan))).find('\n'), std::string::npos);
    EXPECT_NE(s(txt_dial_plan(d, num(plan))).find("it\\'s"), std::string::npos);

    int const copy = setup_dial_plan(flags, d, str("copy"));
    ASSERT_TRUE(read_dial_plan(d, copy, S(text)));
    EXPECT_EQ(unescape(txt_dial_plan(d, num(copy))), text);
    // Reading again replaces, it does not add.
    ASSERT_TRUE(read_dial_plan(d, copy, S(text)));
    EXPECT_EQ(dial_plan_entry.count(dial_plan_entry_id, num(copy)), 6);
}

TEST_F(Accounts, DialPlanLinesFindTrunksOfTheirOwnDomainOrGlobalOnes)
{
    int const d = domain("a.example");
    int const other = domain("b.example");
    int const own = trunk(d, "shared-name");
    trunk(other, "shared-name", "true");
    int const global = trunk(other, "global", "true");
    trunk(other, "private", "false");
    trunk(other, "loose", "yes");
    form_vars flags;
    int const plan = setup_dial_plan(flags, d, str("out"));
    std::string const long_pattern(max_dial_plan_pattern + 1, '1');
    std::string const text = "1;shared-name;;1*;\n"
                             "2;global;;2*;\n"
                             "3;private;;3*;\n"
                             "4;loose;;4*;\n"
                             "5;nowhere;;5*;\n"
                             "6;shared-name;;" +
        long_pattern + ";\n" + "7;shared-name;;" + std::string(max_dial_plan_pattern, '7') + ";\n" +
        ";shared-name;;8*;\n"
        "9;;;9*;\n"
        "10;shared-name;;;\n";
    ASSERT_TRUE(read_dial_plan(d, plan, S(text)));
    EXPECT_EQ(entries_of(plan),
        "1|" + std::to_string(own) + "||1*|\n2|" + std::to_string(global) + "||2*|\n7|" + std::to_string(own) + "||" +
            std::string(max_dial_plan_pattern, '7') + "|\n");
}

TEST_F(Accounts, DialPlansAndProfilesStayInTheirDomain)
{
    int const d = domain("a.example");
    int const other = domain("b.example");
    form_vars flags;
    int const theirs = setup_dial_plan(flags, other, str("theirs"));
    int const global = setup_dial_plan(flags, other, str("global"));
    dial_plan.set(global, dial_plan_global, str("true"), true, false);
    ASSERT_TRUE(read_dial_plan(other, theirs, str("1;+;;1*;\n")));
    ASSERT_TRUE(read_dial_plan(other, global, str("1;+;;2*;\n")));

    EXPECT_EQ(unescape(txt_dial_plan(other, num(theirs))), "1;+;;1*;\n");
    EXPECT_EQ(s(txt_dial_plan(d, num(theirs))), "");
    EXPECT_EQ(unescape(txt_dial_plan(d, num(global))), "1;+;;2*;\n");
    EXPECT_EQ(s(txt_dial_plan(d, str("999"))), "");
    EXPECT_EQ(s(txt_dial_plan(d, str("x"))), "");
    // Reading is for the plan's own domain alone, global or not.
    EXPECT_FALSE(read_dial_plan(d, theirs, str("1;-;;0*;\n")));
    EXPECT_FALSE(read_dial_plan(d, global, str("1;-;;0*;\n")));
    EXPECT_FALSE(read_dial_plan(other, theirs, str()));
    EXPECT_EQ(unescape(txt_dial_plan(other, num(theirs))), "1;+;;1*;\n");

    int const list = button_lists.add_row(false);
    button_lists.set(list, button_list_domain, num(other), true, false);
    ASSERT_TRUE(read_button_profile(other, list, str("1;blf;40;\n")));
    EXPECT_EQ(s(txt_button_profile(d, num(list))), "");
    EXPECT_FALSE(read_button_profile(d, list, str("2;dnd;;\n")));
    EXPECT_EQ(unescape(txt_button_profile(other, num(list))), "1;blf;40;\n");

    // A profile of one account belongs to the account's domain.
    account const a = extension(d, {"40"});
    int const personal = button_lists.add_row(false);
    button_lists.set(personal, button_list_user, num(a.user), true, false);
    EXPECT_TRUE(read_button_profile(d, personal, str("3;speed;41;x\n")));
    EXPECT_FALSE(read_button_profile(other, personal, str("3;speed;41;x\n")));

    // Names of dial plans.
    struct name_row {
        char const* name;
        char const* flag;
    } const names[] = {{"ok name", ""}, {"ok name", "dom_exists"}, {"", "dom_name"}, {"   ", "dom_name"},
        {"bad/name", "dom_name"}, {"bad;name", "dom_name"}};
    for (name_row const& n : names) {
        SCOPED_TRACE(n.name);
        form_vars f;
        int const id = setup_dial_plan(f, d, str(n.name));
        if (*n.flag) {
            EXPECT_EQ(id, 0);
            EXPECT_EQ(s(f[str(n.flag)]), "true");
        } else {
            EXPECT_NE(id, 0);
            EXPECT_EQ(f.count(str("name")), 0u);
        }
    }
    // The same name in another domain is no conflict.
    EXPECT_NE(setup_dial_plan(flags, other, str("ok name")), 0);
    delete_dial_plan(theirs);
    EXPECT_EQ(dial_plan_entry.count(dial_plan_entry_id, num(theirs)), 0);
    EXPECT_FALSE(dial_plan.has_row(theirs));
}

TEST_F(Accounts, ButtonProfileTextRoundTrip)
{
    int const d = domain("a.example");
    account const ada = extension(d, {"40", "ada"});
    int const list = button_lists.add_row(false);
    button_lists.set(list, button_list_domain, num(d), true, false);
    std::string const text = "12;speed;5550140;Call \"home\"\n"
                             "1;blf;40;Ada; the boss\n"
                             "2;park;;\n"
                             "dnd;dnd;;Quiet\n"
                             "139;blf;40;too high\n"
                             "0;blf;40;too low\n"
                             ";blf;40;no key\n"
                             "5;;40;no type\n"
                             "3;blf;nobody;Unknown\n";
    ASSERT_TRUE(read_button_profile(d, list, S(text)));
    EXPECT_EQ(buttons.count(buttons_profile, num(list)), 5);
    int const blf = buttons.search(buttons_profile, num(list), buttons_number, str("1"));
    EXPECT_EQ(buttons.get(blf, buttons_user).value(), ada.user);
    EXPECT_EQ(s(buttons.get(blf, buttons_line)), "40");
    EXPECT_EQ(s(buttons.get(blf, buttons_label)), "Ada");
    int const unknown = buttons.search(buttons_profile, num(list), buttons_number, str("3"));
    EXPECT_EQ(s(buttons.get(unknown, buttons_user)), "");

    std::string const written = unescape(txt_button_profile(d, num(list)));
    // "dnd" sorts as 0; the user and line columns never appear.
    EXPECT_EQ(written,
        "dnd;dnd;;Quiet\n"
        "1;blf;40;Ada\n"
        "2;park;;\n"
        "3;blf;nobody;Unknown\n"
        "12;speed;5550140;\"Call \"\"home\"\"\"\n");
    int const copy = button_lists.add_row(false);
    button_lists.set(copy, button_list_domain, num(d), true, false);
    ASSERT_TRUE(read_button_profile(d, copy, S(written)));
    EXPECT_EQ(unescape(txt_button_profile(d, num(copy))), written);
}

} // namespace
