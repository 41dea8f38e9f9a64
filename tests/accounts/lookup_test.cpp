
#include "accounts/registration.h"
#include "sip/from_to_spec.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

// Hosts to domains: lower-cased, exact otherwise, with the "localhost"
// alias as the fallback of find_domain only.
TEST_F(Accounts, HostsFindTheirDomain)
{
    int const a = domain("a.example", "pbx.a.example");
    int const b = domain("b.example");
    // Stored in upper case by some other path: never found.
    int const upper = domain_alias.add_row(false);
    domain_alias.set(upper, domain_alias_domain, num(b), false, false);
    domain_alias.set(upper, domain_alias_name, str("UPPER.example"), true, false);

    struct {
        char const* host;
        int domain, without_localhost;
    } const before[] = {
        {"a.example", a, a},
        {"PBX.A.Example", a, a},
        {"b.example", b, b},
        {"UPPER.example", 0, 0},
        {"nowhere.example", 0, 0},
        {"", 0, 0},
    };
    for (auto const& c : before) {
        EXPECT_EQ(find_domain(str(c.host)), c.domain) << c.host;
        EXPECT_EQ(find_domain_without_localhost(str(c.host)), c.without_localhost) << c.host;
    }

    form_vars flags;
    ASSERT_EQ(setup_domain(flags, b, str("b.example"), str("localhost")), b);
    struct {
        char const* host;
        int domain, without_localhost;
    } const after[] = {
        {"a.example", a, a},
        {"nowhere.example", b, 0},
        {"LOCALHOST", b, b},
        {"", 0, 0},
    };
    for (auto const& c : after) {
        EXPECT_EQ(find_domain(str(c.host)), c.domain) << c.host;
        EXPECT_EQ(find_domain_without_localhost(str(c.host)), c.without_localhost) << c.host;
    }
}

// Names and numbers to accounts, in one domain and across domains.
TEST_F(Accounts, NamesAndNumbersFindTheirAccount)
{
    int const a = domain("a.example", "", "1", "212");
    int const b = domain("b.example", "", "49", "030");
    account const ada = extension(a, {"40", "ada", "+12124560140"});
    account const bob = extension(b, {"40", "bob"});
    account const off = extension(b, {"41", "off"});
    users.set(off.user, users_disabled, str("true"), true, false);
    account const hunt = make(a, "hunts", {"50"});

    struct {
        int domain;
        char const* name;
        bool fallback;
        int account;
    } const in_domain[] = {
        {a, "40", false, ada.user},
        {b, "40", false, bob.user},
        {a, "ada", false, ada.user},
        {a, "Ada", false, 0},          // letter case matters
        {a, "bob", false, 0},          // another domain's name
        {a, "bob", true, bob.user},    // found in every domain
        {b, "off", false, 0},          // disabled
        {b, "off", true, 0},           // and not elsewhere either
        {a, "50", false, hunt.user},
        {b, "+12124560140", true, ada.user}, // a number of another domain
        {b, "+12124560140", false, 0},
    };
    for (auto const& c : in_domain)
        EXPECT_EQ(find_user(c.domain, str(c.name), c.fallback), c.account) << c.domain << " " << c.name;

    struct {
        char const* text;
        bool fallback;
        int account;
    } const texts[] = {
        {"ada@a.example", false, ada.user},
        {"ada@A.EXAMPLE", false, ada.user},
        {"bob@a.example", false, 0},
        {"bob@a.example", true, bob.user}, // the user part in any domain
        {"bob@nowhere.example", true, bob.user},
        {"bob@nowhere.example", false, 0},
        {"off@b.example", true, 0},
        {"ada", true, 0},
        {"@a.example", true, 0},
    };
    for (auto const& c : texts)
        EXPECT_EQ(find_user(str(c.text), c.fallback), c.account) << c.text;

    EXPECT_EQ(find_system_user(str("bob")), bob.user);
    EXPECT_EQ(find_system_user(str("off")), 0);
    EXPECT_EQ(find_tel_user(str("+12124560140")), ada.user);
    EXPECT_EQ(find_system_account(b, str("ada"), false), 0);
    EXPECT_EQ(find_system_account(b, str("ada"), true), ada.user);
    EXPECT_EQ(s(get_extension_user_id(num(a), str("ada"))), s(num(ada.user)));
    EXPECT_EQ(s(get_extension_user_id(num(a), str("50"))), "");
    EXPECT_EQ(s(get_extension_user_id(num(b), str("off"))), s(num(off.user)));

    // A URI's user part is read as the domain dials it.
    struct {
        char const* text;
        int account, domain;
        bool ok;
    } const uris[] = {
        {"<sip:4560140@a.example>", ada.user, a, true},
        {"\"Ada\" <sip:2124560140@a.example;user=phone>;tag=1", ada.user, a, true},
        {"sip:ada@a.example", ada.user, a, true},
        {"sip:nobody@a.example", 0, a, false},
        {"sip:bob@nowhere.example", 0, 0, false},
    };
    for (auto const& c : uris) {
        int account = -1, dom = -1;
        EXPECT_EQ(get_user_domain(str(c.text), account, dom), c.ok) << c.text;
        EXPECT_EQ(account, c.account) << c.text;
        EXPECT_EQ(dom, c.domain) << c.text;
    }
}

// The localhost alias catches every host that names no domain.
TEST_F(Accounts, TheLocalhostAliasTakesUnknownHosts)
{
    int const d = domain("pbx.example", "localhost");
    account const ada = extension(d, {"ada"});
    EXPECT_EQ(find_user(str("ada@10.0.0.7"), false), ada.user);
    int account = 0, dom = 0;
    EXPECT_TRUE(get_user_domain(str("<sip:ada@192.0.2.1:5060>"), account, dom));
    EXPECT_EQ(account, ada.user);
    EXPECT_EQ(dom, d);
}

TEST_F(Accounts, TypesAndDisabledFlag)
{
    int const d = domain("a.example");
    struct {
        char const* type;
        bool (*predicate)(int);
    } const types[] = {
        {"extensions", is_extension},
        {"hunts", is_hunt},
        {"acds", is_acd},
        {"hoots", is_hoot},
        {"orbits", is_orbit},
        {"callingcards", is_callingcard},
        {"ivrnodes", is_ivrnode},
    };
    for (auto const& t : types) {
        account const a = make(d, t.type, {t.type});
        for (auto const& other : types)
            EXPECT_EQ(other.predicate(a.user), &other == &t) << t.type << " " << other.type;
        EXPECT_FALSE(t.predicate(0));
        EXPECT_TRUE(valid_type(str(t.type)));
    }
    for (char const* t : {"attendants", "srvflags", "colines", "conferences"})
        EXPECT_TRUE(valid_type(str(t))) << t;
    for (char const* t : {"", "users", "Extensions", "extension"})
        EXPECT_FALSE(valid_type(str(t))) << t;

    account const a = extension(d, {"ada"});
    for (char const* value : {"", "false", "TRUE", "yes"}) {
        users.set(a.user, users_disabled, str(value), false, false);
        EXPECT_FALSE(is_user_disabled(a.user)) << value;
        EXPECT_EQ(find_user(d, str("ada"), false), a.user) << value;
    }
    users.set(a.user, users_disabled, str("true"), false, false);
    EXPECT_TRUE(is_user_disabled(a.user));
    EXPECT_EQ(find_user(d, str("ada"), true), 0);
}

TEST_F(Accounts, DomainOfAnAccountComesFromItsAliasOnce)
{
    int const d = domain("a.example");
    account const a = extension(d, {"ada"});
    users.set(a.user, users_domain, str(), true, false);
    EXPECT_EQ(get_domain(a.user), d);
    EXPECT_EQ(s(users.get(a.user, users_domain)), s(num(d)));
    EXPECT_EQ(get_domain(0), 0);
    EXPECT_EQ(s(get_domain_name(str("ada@b.example"))), "b.example");
    EXPECT_EQ(s(get_domain_name(str("ada"))), "a.example");
    domain("c.example");
    EXPECT_EQ(s(get_domain_name(str("ada"))), "");
    EXPECT_EQ(s(domain_number(d, str("+4930123"))), "<sip:+4930123@a.example>");
}

TEST_F(Accounts, TheDomainIndexOrdersAliasNamesByByte)
{
    int const d = domain("a.example");
    account const a = extension(d, {"b", "ab", "a"});
    account const h = make(d, "hunts", {"B"});
    extension(domain("other.example"), {"aa"});
    std::vector<int> const expected {h.aliases[0], a.aliases[2], a.aliases[1], a.aliases[0]};
    domain_index const& index = domain_indexes[d];
    ASSERT_EQ(index.size(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(index.account(i), expected[i]) << i;

    EXPECT_EQ(get_num_accounts(d, str(), str("all")), 4);
    EXPECT_EQ(get_num_accounts(d, str(), str()), 4);
    EXPECT_EQ(get_num_accounts(d, str(), str("extensions")), 3);
    EXPECT_EQ(get_num_accounts(d, str(), str("a_extensions")), 3);
    EXPECT_EQ(get_num_accounts(d, str(), str("hunts")), 1);
    EXPECT_EQ(get_num_accounts(d, str(), str("r_extensions")), 0);
    EXPECT_EQ(get_num_accounts(d, str(), str("u_extensions")), 3);
    int const reg = registrations.add_row(false);
    registrations.set(reg, registrations_tuser, num(a.user), false, false);
    EXPECT_EQ(get_num_accounts(d, str(), str("r_extensions")), 3);
    EXPECT_EQ(get_num_accounts(d, str(), str("u_extensions")), 0);
    EXPECT_EQ(get_reg_count(d), 1);
    EXPECT_EQ(get_num_accounts(d + 100, str(), str("all")), 0);
    domain_index::delete_domain(d);
    EXPECT_EQ(get_num_accounts(d, str(), str("all")), 0);
}

TEST_F(Accounts, AnonymousCallers)
{
    int const d = domain("a.example");
    extension(d, {"12", "ada"});
    struct {
        char const* from;
        bool anonymous;
    } const cases[] = {
        {"<sip:+49@a.example>", false},
        {"<sip:49@a.example>", true},
        {"<sip:+49@nowhere.example>", false},
        {"<sip:123@nowhere.example>", false},
        {"<sip:12a@nowhere.example>", true},
        {"<sip:anonymous@anonymous.invalid>", true},
        {"<sip:12@a.example>", false},
        {"<sip:ada@a.example>", false},
        {"<sip:a.example>", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_anonymous(from_to_spec(str(c.from))), c.anonymous) << c.from;
}

TEST_F(Accounts, TextHelpers)
{
    struct {
        char const* name;
        bool user, domain;
    } const names[] = {
        {"+4930123", true, false},
        {"+4930 123", false, false},
        {"+", true, false},
        {"a.b-c_9", true, false},
        {"Ada", false, false},
        {"", false, false},
        {"a.example", true, true},
        {"a..example", true, false},
        {".a.example", true, false},
        {"-a.example", true, false},
        {"a-.example", true, false},
        {"a.-example", true, false},
        {"a.example-", true, false},
        {"a.example.", true, true},
        {"pbx-1.a.example", true, true},
        {"\xc3\xa4", false, false},
    };
    for (auto const& c : names) {
        EXPECT_EQ(good_user_name(str(c.name)), c.user) << c.name;
        EXPECT_EQ(good_domain_name(str(c.name)), c.domain) << c.name;
    }

    struct {
        char const* text;
        int seconds;
    } const durations[] = {
        {"90", 90}, {" 2 m", 120}, {"1w", 604800}, {"5M", 5}, {"", 0}, {"3h", 10800}, {"2d", 172800}, {"7s", 7},
    };
    for (auto const& c : durations)
        EXPECT_EQ(get_seconds(str(c.text)), c.seconds) << c.text;

    EXPECT_EQ(s(append_extension(str("030 123"), str())), "030 123");
    EXPECT_EQ(s(append_extension(str("030 123"), str("12"))), "030 123 (12)");
    for (int c : {'a', 'Z', '5', ' ', '-', '_', '+', '.'})
        EXPECT_TRUE(valid_name_char(c)) << char(c);
    for (int c : {int('@'), int(':'), int('/'), 0})
        EXPECT_FALSE(valid_name_char(c)) << c;

    // urn:uuid:xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hex.
    auto const is_uuid = [](std::string const& u) {
        std::string const prefix = "urn:uuid:";
        std::string const shape = "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh";
        if (u.size() != prefix.size() + shape.size() || u.compare(0, prefix.size(), prefix) != 0)
            return false;
        for (size_t i = 0; i < shape.size(); i++) {
            char const c = u[prefix.size() + i];
            bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            bool const ok = shape[i] == 'h' ? hex : shape[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b') : c == shape[i];
            if (!ok)
                return false;
        }
        return true;
    };
    for (int i = 0; i < 20; i++)
        EXPECT_TRUE(is_uuid(s(get_uuid()))) << s(get_uuid());
    EXPECT_FALSE(is_uuid("urn:uuid:0123456789ab-cdef-4123-8123-0123456789ab"));
    EXPECT_FALSE(is_uuid("urn:uuid:01234567-89ab-3def-8123-0123456789ab"));
    EXPECT_FALSE(is_uuid("urn:uuid:01234567-89ab-4def-c123-0123456789ab"));
    EXPECT_EQ(s(randhex(0, 0x4000)), "4000");
}

} // namespace

namespace {

using namespace accounts_test;

// Lookups go through the domain index first; an index that lags behind the
// alias rows must neither hide a new name nor find an old one.
TEST_F(Accounts, LookupsSurviveALaggingDomainIndex)
{
    int const d = domain("a.example");
    account const ada = extension(d, {"40", "ada"});
    account const bob = extension(d, {"41"});
    // Written without rebuilding the index.
    int const added = user_alias.add_row(false);
    user_alias.set(added, user_alias_user, num(bob.user), false, false);
    user_alias.set(added, user_alias_domain, num(d), false, false);
    user_alias.set(added, user_alias_name, str("bob"), true, false);
    user_alias.set(ada.aliases[1], user_alias_name, str("lovelace"), true, false);

    EXPECT_EQ(find_user(d, str("bob"), false), bob.user);
    EXPECT_EQ(find_user(str("bob@a.example"), false), bob.user);
    EXPECT_EQ(find_user(d, str("ada"), false), 0);
    EXPECT_EQ(find_user(d, str("lovelace"), false), ada.user);
    EXPECT_EQ(find_system_account(d, str("40"), false), ada.user);
    // Moved to another domain: not found in the old one.
    int const other = domain("b.example");
    user_alias.set(bob.aliases[0], user_alias_domain, num(other), true, false);
    EXPECT_EQ(find_user(d, str("41"), false), 0);
    EXPECT_EQ(find_user(other, str("41"), false), bob.user);
}

} // namespace
