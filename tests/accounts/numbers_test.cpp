#include "accounts/numbers.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

struct conversion {
    char const* number;
    char const* global; // get_global_number
};

struct presentation {
    char const* number;
    char const* local;   // get_local_number
    char const* display; // get_display_number
};

TEST_F(Accounts, NanpaNumbers)
{
    int const d = domain("a.example", "", "1", "212");
    conversion const dialled[] = {
        {"4560140", "+12124560140"},
        {"2014560140", "+12014560140"},
        {"12014560140", "+12014560140"},
        {"0114930123456", "+4930123456"},
        {"5550140", "+15550140"},
        {"15550140", "+15550140"},
        {"201456014", "201456014"}, // nine digits: logged, kept
        {"40123", "40123"},         // an extension
        {"+4930123456", "+4930123456"},
        {"456-0140", "456-0140"},
    };
    for (auto const& c : dialled) {
        EXPECT_EQ(s(get_global_number(d, str(c.number))), c.global) << c.number;
        EXPECT_EQ(s(get_global_number(str("1"), str("212"), str(c.number))), c.global) << c.number;
    }
    presentation const shown[] = {
        {"+12014560140", "2014560140", "201-456-0140"},
        {"+4930123456", "0114930123456", "011-49-30123456"},
        {"+15550140", "5550140", "555-0140"},
        {"+35312345678", "01135312345678", "011-353-12345678"},
        {"40123", "40123", "40123"},
        {"+4930", "+4930", "+4930"},
    };
    for (auto const& c : shown) {
        EXPECT_EQ(s(get_local_number(d, str(c.number))), c.local) << c.number;
        EXPECT_EQ(s(get_display_number(d, str(c.number))), c.display) << c.number;
    }
    // Without an area code of three digits a seven-digit number stays.
    EXPECT_EQ(s(get_global_number(str("1"), str(""), str("4560140"))), "4560140");
}

TEST_F(Accounts, GermanNumbers)
{
    int const d = domain("a.example", "", "49", "030");
    int const dash = domain("b.example", "", "49", "-");
    int const none = domain("c.example", "", "49", "");
    int const off = domain("d.example", "", "", "030");
    conversion const dialled[] = {
        {"08912345678", "+498912345678"},
        {"00441234567890", "+441234567890"},
        {"1234567", "+49301234567"},
        {"12345", "12345"},
        {"+441234567890", "+441234567890"},
    };
    for (auto const& c : dialled)
        EXPECT_EQ(s(get_global_number(d, str(c.number))), c.global) << c.number;
    EXPECT_EQ(s(get_global_number(dash, str("1234567"))), "+491234567");
    EXPECT_EQ(s(get_global_number(none, str("1234567"))), "1234567");
    EXPECT_EQ(s(get_global_number(off, str("01234567"))), "01234567");
    // The domain's form takes one leading zero off the area code, the rule
    // another: two both go.
    EXPECT_EQ(s(get_global_number(domain("e.example", "", "49", "0030"), str("1234567"))), "+49301234567");
    EXPECT_EQ(s(get_global_number(str("49"), str("0030"), str("1234567"))), "+490301234567");

    presentation const shown[] = {
        {"+49301234567", "1234567", "0301234567"},
        {"+498912345678", "08912345678", "08912345678"},
        {"+441234567890", "00441234567890", "+44-1234567890"},
        {"+12014560140", "0012014560140", "+1-201-456-0140"},
        {"+35312345678", "0035312345678", "+353-12345678"},
    };
    for (auto const& c : shown) {
        EXPECT_EQ(s(get_local_number(d, str(c.number))), c.local) << c.number;
        EXPECT_EQ(s(get_display_number(d, str(c.number))), c.display) << c.number;
    }
    EXPECT_EQ(s(get_local_number(off, str("+49301234567"))), "+49301234567");
    EXPECT_EQ(s(get_display_number(off, str("+49301234567"))), "+49301234567");

    // A number of the own area whose short form an account bears keeps its
    // national form: dialled short it would reach the account.
    extension(d, {"41"});
    EXPECT_EQ(s(get_local_number(d, str("+493041"))), "03041");
    EXPECT_EQ(s(get_local_number(d, str("+493042"))), "42");
    // Dialled through a trunk (and matched by the plan) a number of the own
    // area keeps its area code; every other number as get_local_number.
    presentation const dialled_form[] = {
        {"+49301234567", "0301234567", ""},
        {"+493042", "03042", ""},
        {"+498912345678", "08912345678", ""},
        {"+441234567890", "00441234567890", ""},
        {"0301234567", "0301234567", ""},
        {"42", "42", ""},
    };
    for (auto const& c : dialled_form)
        EXPECT_EQ(s(get_dialled_form(d, str(c.number))), c.local) << c.number;
    EXPECT_EQ(s(get_dialled_form(off, str("+49301234567"))), "+49301234567");

    // A number in a domain's own context is that number; in another
    // domain's context, or malformed, it is none.
    struct in_context {
        int domain;
        char const* user;
        char const* number;
    } const contexts[] = {
        {d, "41;phone-context=a.example", "41"},
        {d, "0301234;phone-context=a.example", "0301234"},
        {d, "41;phone-context=b.example", ""},
        {d, "41;phone-context=", ""},
        {d, ";phone-context=a.example", ""},
        {d, "4a;phone-context=a.example", ""},
        {d, "41;phone-context=a.example;x=y", ""},
        {d, "41", ""},
        {0, "41;phone-context=a.example", ""},
    };
    for (auto const& c : contexts)
        EXPECT_EQ(s(get_context_number(c.domain, str(c.user))), c.number) << c.user;
    // The rules for short numbers too, where they give a global form.
    EXPECT_EQ(s(get_global_short_number(str("49"), str("030"), str("41"))), "+493041");
    EXPECT_EQ(s(get_global_short_number(str("49"), str("-"), str("41"))), "+4941");
    EXPECT_EQ(s(get_global_short_number(str("49"), str(""), str("41"))), "");
    EXPECT_EQ(s(get_global_short_number(str(""), str("030"), str("41"))), "");
    EXPECT_EQ(s(get_global_short_number(str("49"), str("030"), str("4a"))), "");

    // Stored numbers take the domain's codes: a cell number typed with
    // separators is looked up in its global form.
    EXPECT_EQ(s(purify_telnumber_input(d, str("(030) 123-4567"))), "+49301234567");
    EXPECT_EQ(s(purify_telnumber_input(d, str("ada"))), "ada");
}

TEST_F(Accounts, CountryCodeLengths)
{
    struct {
        char const* number;
        int digits;
    } const cases[] = {
        {"+1201", 1}, {"+7495", 1}, {"+4930", 2}, {"+353", 3}, {"+2125", 3}, {"+27", 2}, {"+880", 3}, {"+1", 0},
        {"4930", 0}, {"+a9", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(country_digits(str(c.number)), c.digits) << c.number;
}

TEST_F(Accounts, LanguagesFallBack)
{
    int const d = domain("a.example");
    account const a = extension(d, {"ada"});
    ctrl_write_registry(ctrl_settings::language_web, str(), false);
    ctrl_write_registry(ctrl_settings::language_audio, str(), false);
    ctrl_write_registry(ctrl_settings::language_tones, str(), false);
    EXPECT_EQ(s(get_system_language()), "en");
    EXPECT_EQ(s(get_domain_audio(d)), "en");
    EXPECT_EQ(s(get_domain_tones(d)), "en");
    EXPECT_EQ(s(get_extension_language(a.user)), "en");

    ctrl_write_registry(ctrl_settings::language_web, str("fr"), false);
    ctrl_write_registry(ctrl_settings::language_audio, str("es"), false);
    ctrl_write_registry(ctrl_settings::language_tones, str("it"), false);
    EXPECT_EQ(s(get_extension_language(a.user)), "fr");
    EXPECT_EQ(s(get_language(a.user)), "es");
    EXPECT_EQ(s(get_extension_audio(a.user, d)), "es");
    EXPECT_EQ(s(get_domain_tones(d)), "it");

    domains.set(d, domains_language_web, str("de"), false, false);
    domains.set(d, domains_lang_audio, str("nl"), false, false);
    domains.set(d, domains_lang_tones, str("uk"), false, false);
    EXPECT_EQ(s(get_domain_language(d)), "de");
    EXPECT_EQ(s(get_extension_language(a.user)), "de");
    EXPECT_EQ(s(get_domain_tones(d)), "uk");

    set_extension_parm(a.user, extensions_language_web, str("pt"));
    set_extension_parm(a.user, extensions_language_audio, str("sv"));
    EXPECT_EQ(s(get_extension_language(a.user)), "pt");
    EXPECT_EQ(s(get_extension_audio(a.user, d)), "sv");
    // The account's own prompt language is not the domain's.
    EXPECT_EQ(s(get_language(a.user)), "nl");
}

TEST_F(Accounts, ProvisioningDialPlans)
{
    dialplans.plans.clear();
    dialplans.plans[str("usa")] = {{str("snom"), str("usa-snom")}, {str("Polycom"), str("usa-polycom")}};
    dialplans.plans[str("de")] = {{str("snom"), str("de-snom")}};
    dialplans.default_plan = str("usa");
    EXPECT_EQ(s(get_dialplan(str("de"), str("SNOM"))), "de-snom");
    EXPECT_EQ(s(get_dialplan(str("nowhere"), str("polycom"))), "usa-polycom");
    EXPECT_EQ(s(get_dialplan(str("de"), str("polycom"))), "");
    dialplans.default_plan = str("gone");
    EXPECT_EQ(s(get_dialplan(str("nowhere"), str("snom"))), "");
    dialplans = provisioning_dialplans();
}

} // namespace
