// The dialog policy and the admission checks, asked over the bus as the
// SIP-server half asks them.
#include "callcontrol/admission.h"
#include "callcontrol/calls.h"
#include "accounts/registration.h"
#include "db/config.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class Policy : public Calls {
protected:
    int d = 0;
    account ada, hunt;
    int plain_trunk = 0, addressed_trunk = 0, trusted_trunk = 0, foreign_trunk = 0;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        ada = extension(d, {"41"});
        password(ada, "secret41");
        extensions.set(ada.row, extensions_auth_adr, str("192.0.2.7"), true, false);
        hunt = make(d, "hunts", {"50"});
        plain_trunk = trunk("plain", "", "");
        addressed_trunk = trunk("addressed", "192.0.2.9", "");
        trusted_trunk = trunk("trusted", "192.0.2.10", "true");
        foreign_trunk = trunk("foreign", "192.0.2.11", "true", domain("elsewhere.example"));
    }

    int trunk(char const* name, char const* aadr, char const* redirect, int in = 0)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(name), false, false);
        trunks.set(t, trunks_domain, num(in ? in : d), false, false);
        trunks.set(t, trunks_associated_addresses, str(aadr), false, false);
        trunks.set(t, trunks_accept_redirect, str(redirect), false, false);
        return t;
    }
};

// Each question gets exactly one SetDialogPolicy, with the fields of its case.
TEST_F(Policy, GetDialogPolicyTable)
{
    struct {
        char const* what;
        std::string from;
        std::string trunk;
        bus_fields answer; // after CallID
    } const no_policy = {"", "", "", {{"Found", "false"}}};
    bus_fields const accept = {{"Found", "true"}, {"Trusted", ""}, {"Realm", ""}, {"Username", ""},
        {"Password", ""}, {"ChallengeRefresh", ""}, {"Trunk", "true"}};
    bus_fields const as_ada = {{"Found", "true"}, {"Trusted", "192.0.2.7"}, {"Realm", "example.com"},
        {"Username", "41"}, {"Password", "secret41"}, {"ChallengeRefresh", ""}, {"Trunk", "false"}};
    // No account and no trunk vouch for the caller: challenged for the
    // account From names with a password nobody knows.
    auto unknowable = [](std::string const& user) {
        return bus_fields {{"Found", "true"}, {"Trusted", ""}, {"Realm", "example.com"}, {"Username", user},
            {"Password", "?"}, {"ChallengeRefresh", ""}, {"Trunk", "false"}};
    };
    std::string const t_plain = std::to_string(plain_trunk);
    std::string const t_addr = std::to_string(addressed_trunk);
    std::string const t_trusted = std::to_string(trusted_trunk);
    std::string const t_foreign = std::to_string(foreign_trunk);
    struct row {
        char const* what;
        std::string from;
        std::string trunk;
        bus_fields answer;
        std::string line = ""; // TrunkLine, when sent
    };
    std::vector<row> const cases = {
        {"unknown caller, no trunk", "<sip:99@example.com>;tag=a", "", unknowable("99")},
        // A loop leg is checked as a phone is: anyone can echo a Call-ID
        // and tag the exchange sent.
        {"unknown caller, loopback", "<sip:99@example.com>;tag=a", "lo", no_policy.answer},
        {"unknown caller, a trunk", "<sip:99@example.com>;tag=a", t_plain, accept},
        {"unknown caller, any trunk text", "<sip:99@elsewhere.org>", "x", accept},
        {"extension, no trunk", "\"Ada\" <sip:41@example.com>;tag=a", "", as_ada},
        {"extension, loopback", "<sip:41@example.com>;tag=a", "lo", as_ada},
        {"extension, trunk without addresses", "<sip:41@example.com>;tag=a", t_plain, as_ada},
        // The trunk keeps the call: a call from outside through it, whatever
        // its From names, never one of the extension's.
        {"extension, trunk with addresses", "<sip:41@example.com>;tag=a", t_addr, accept},
        {"extension, trusted trunk", "<sip:41@example.com>;tag=a", t_trusted, accept},
        // Another tenant's addresses claim none of this domain's callers.
        {"extension, another domain's trusted trunk", "<sip:41@example.com>;tag=a", t_foreign, as_ada},
        // On a registering trunk's own line the provider delivers whatever
        // its From says, and answers no extension's challenge.
        {"extension, on a trunk's line", "<sip:41@example.com>;tag=a", t_plain, accept, "true"},
        {"extension, on another domain's trunk's line", "<sip:41@example.com>;tag=a", t_foreign, accept, "true"},
        {"extension, trunk line false", "<sip:41@example.com>;tag=a", t_plain, as_ada, "false"},
        {"hunt group, no trunk", "<sip:50@example.com>;tag=a", "", unknowable("50")},
    };
    int n = 0;
    for (auto const& c : cases) {
        std::string const call_id = std::to_string(++n);
        bus_fields ask = {{"Call-ID", call_id}, {"From", c.from}, {"To", "<sip:42@example.com>"},
            {"Transport", "udp:192.0.2.7:5060"}, {"Trunk", c.trunk}};
        if (!c.line.empty())
            ask.push_back({"TrunkLine", c.line});
        std::vector<bus_record> down = bus.ask("GetDialogPolicy", ask);
        ASSERT_EQ(down.size(), 1u) << c.what;
        EXPECT_EQ(down[0].name, "SetDialogPolicy") << c.what;
        bus_fields expected = {{"CallID", call_id}};
        expected.insert(expected.end(), c.answer.begin(), c.answer.end());
        // A password nobody knows: drawn afresh, 32 hexadecimal digits.
        for (size_t i = 0; i < expected.size() && i < down[0].fields.size(); i++)
            if (expected[i].first == "Password" && expected[i].second == "?") {
                std::string const drawn = down[0].fields[i].second;
                EXPECT_EQ(drawn.size(), 32u) << c.what;
                EXPECT_EQ(drawn.find_first_not_of("0123456789abcdef"), std::string::npos) << c.what;
                expected[i].second = drawn;
            }
        EXPECT_EQ(down[0].fields, expected) << c.what;
    }
}

TEST_F(Policy, TrunkCredentials)
{
    trunks.set(plain_trunk, trunks_reg_account, str("acct"), false, false);
    trunks.set(plain_trunk, trunks_reg_pass, str("pw"), true, false);
    provide_credentials(str("7"), num(plain_trunk));
    trunks.set(plain_trunk, trunks_reg_user, str("user"), true, false);
    provide_credentials(str("8"), num(plain_trunk));
    provide_credentials(str("9"), str());
    provide_credentials(str("10"), str("0"));
    auto down = bus.take_down();
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].name, "SetDialogCredentials");
    EXPECT_EQ(down[0].fields, (bus_fields {{"CallID", "7"}, {"Username", "acct"}, {"Password", "pw"}}));
    EXPECT_EQ(down[1].fields, (bus_fields {{"CallID", "8"}, {"Username", "user"}, {"Password", "pw"}}));
}

// The system limit admits up to its maximum; so does the domain's (a limit
// of 1 admits one call).
TEST_F(Policy, CallLimits)
{
    auto calls = [&](int k) {
        cobjs.delete_row();
        for (int i = 0; i < k; i++)
            cobjs.set(cobjs.add_row(false), cobj_domain, num(d), false, false);
    };
    ctrl_write_setting(ctrl_settings::max_calls, str("5"));
    calls(4);
    EXPECT_TRUE(check_additional_call(d, 1));
    calls(5);
    EXPECT_FALSE(check_additional_call(d, 1));
    ctrl_write_setting(ctrl_settings::max_calls, str());
    EXPECT_TRUE(check_additional_call(d, 1));

    domains.set(d, domains_max_calls, str("5"), false, false);
    calls(4);
    EXPECT_TRUE(check_additional_call(d, 1));
    EXPECT_FALSE(check_additional_call(d, 2));
    calls(5);
    EXPECT_FALSE(check_additional_call(d, 1));
    domains.set(d, domains_max_calls, str("1"), false, false);
    calls(0);
    EXPECT_TRUE(check_additional_call(d, 1));
    calls(1);
    EXPECT_FALSE(check_additional_call(d, 1));
    domains.set(d, domains_max_calls, str("x"), false, false);
    calls(0);
    EXPECT_FALSE(check_additional_call(d, 1));
}

TEST_F(Policy, ExtensionLimits)
{
    int const c1 = cobjs.add_row(false);
    int const c2 = cobjs.add_row(false);
    auto leg_of = [&](int cobj) {
        int const l = leg_create(true, str(), str(), str(), str(), cobj, false);
        legs.set(l, leg_extension, num(ada.user), false, false);
        return l;
    };
    EXPECT_TRUE(extension_call_have_more_calls(ada.user, true, false));
    extensions.set(ada.row, extensions_callwaiting, str("false"), true, false);
    int const l1 = leg_of(c1);
    EXPECT_FALSE(extension_call_have_more_calls(ada.user, true, false));
    EXPECT_TRUE(extension_call_have_more_calls(ada.user, false, false));
    extensions.set(ada.row, extensions_lines, str("2"), true, false);
    EXPECT_FALSE(extension_call_have_more_calls(ada.user, false, true));
    int const l2 = leg_of(c1);
    EXPECT_TRUE(extension_call_have_more_calls(ada.user, false, false)); // two legs, one call
    legs.set(l2, leg_reference, num(c2), false, false);
    EXPECT_FALSE(extension_call_have_more_calls(ada.user, false, false)); // two calls
    extensions.set(ada.row, extensions_lines, str("-1"), true, false);
    EXPECT_TRUE(extension_call_have_more_calls(ada.user, false, false));
    EXPECT_TRUE(extension_call_have_more_calls(0, true, true));
    (void)l1;
}

TEST_F(Policy, LoopCountAndConnectPermission)
{
    int const c = cobjs.add_row(false);
    int passed = 0;
    while (!check_loop_count(c) && passed < 100)
        passed++;
    EXPECT_EQ(passed, 11);
    EXPECT_EQ(s(cobjs.get(c, cobj_loop)), "11");

    int const other = domain("other.org");
    int const c2 = cobjs.add_row(false);
    int const c3 = cobjs.add_row(false);
    cobjs.set(c, cobj_domain, num(d), false, false);
    cobjs.set(c2, cobj_domain, num(d), false, false);
    cobjs.set(c3, cobj_domain, num(other), false, false);
    int const a = leg_create(true, str("1"), str("x"), str(), str(), c, false);
    int const b = leg_create(true, str("2"), str("y"), str(), str(), c2, false);
    int const z = leg_create(true, str("3"), str("z"), str(), str(), c3, false);
    EXPECT_TRUE(connect_permission(a, b));
    EXPECT_FALSE(connect_permission(a, z));
    EXPECT_TRUE(connect_permission(0, 0));
}

TEST_F(Policy, CallerIdentityTemplates)
{
    users.set(ada.user, users_ani, str("15550100"), true, false);
    std::string const ani = s(get_ani_name(ada.user));
    ASSERT_FALSE(ani.empty());
    users.set(ada.user, users_param1, str("P1"), true, false);
    struct {
        char const* pattern;
        int account;
        char const* from;
        std::string expected;
    } const cases[] = {
        {"$$1$a", ada.user, "", "$1" + ani},
        {"$$1$a", 0, "", ""},
        {"9$f", ada.user, "<sip:4711@example.com>", "4711"},
        {"9$f", ada.user, "", ""},
        {"x$1y", ada.user, "", "xP1y"},
        {"x$2y", ada.user, "", ""},
        {"a$qb$", ada.user, "", "ab"},
        {"$u", ada.user, "", "41"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(s(replace_ani(str(c.pattern), c.account, str(c.from))), c.expected) << c.pattern;
}

} // namespace
