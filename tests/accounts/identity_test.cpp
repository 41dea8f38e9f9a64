#include "accounts/registration.h"
#include "foundation/trace.h"
#include "sip/from_to_spec.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

TEST_F(Accounts, CanonicalNamesOfAccounts)
{
    int const d = domain("a.example", "pbx.a.example");
    int const other = domain("b.example");
    account const ada = extension(d, {"40", "ada"});
    account const bare = extension(d, {"41"});
    account const hunt = make(d, "hunts", {"50"});
    account const conf = make(d, "conferences", {"60"});
    account const card = make(d, "callingcards", {"70"});
    extensions.set(ada.row, extensions_first_name, str("Ada"), false, false);
    extensions.set(ada.row, extensions_last_name, str("Lovelace"), true, false);
    hunts.set(hunt.row, hunts_display, str("Sales"), true, false);
    conferences.set(conf.row, conferences_name, str("Board"), true, false);
    // An alias of another domain: the alias row's domain names the account.
    int const foreign = user_alias.add_row(false);
    user_alias.set(foreign, user_alias_user, num(bare.user), false, false);
    user_alias.set(foreign, user_alias_domain, num(other), false, false);
    user_alias.set(foreign, user_alias_display_name, str("42"), false, false);
    user_alias.set(foreign, user_alias_name, str("42"), true, false);

    EXPECT_EQ(s(get_canonical_domain_name(d)), "a.example");
    EXPECT_EQ(s(get_canonical_user_name(ada.user)), "40");
    EXPECT_EQ(s(get_canonical_useratdomain(ada.user)), "40@a.example");
    EXPECT_EQ(s(get_canonical_uri(ada.user, 0)), "sip:40@a.example");
    EXPECT_EQ(s(get_canonical_uri(ada.user, ada.aliases[1])), "sip:ada@a.example");
    EXPECT_EQ(s(get_canonical_uri(bare.user, foreign)), "sip:42@b.example");

    struct {
        int account;
        char const* display;
    } const displays[] = {
        {ada.user, "Ada Lovelace"}, {bare.user, "41"}, {hunt.user, "Sales"}, {conf.user, "Board"}, {card.user, ""},
    };
    for (auto const& c : displays)
        EXPECT_EQ(s(get_canonical_display_name(c.account)), c.display) << c.account;
    extensions.set(ada.row, extensions_first_name, str(), false, false);
    EXPECT_EQ(s(get_canonical_display_name(ada.user)), "Lovelace");
    extensions.set(ada.row, extensions_first_name, str("Ada"), false, false);

    EXPECT_EQ(s(get_canonical_name(ada.user, str())), "\"Ada Lovelace\" <sip:40@a.example>");
    EXPECT_EQ(s(get_canonical_name(hunt.user, str("x"))), "<sip:50@a.example>");
    // The given text stands only when the domain turned canonical names off.
    for (char const* canon : {"", "true", "False", "FALSE"}) {
        domains.set(d, domains_canonical_names, str(canon), false, false);
        EXPECT_EQ(s(get_canonical_name(ada.user, str("<sip:x@y>"))), "\"Ada Lovelace\" <sip:40@a.example>") << canon;
    }
    domains.set(d, domains_canonical_names, str("false"), false, false);
    EXPECT_EQ(s(get_canonical_name(ada.user, str("<sip:x@y>"))), "<sip:x@y>");
    EXPECT_EQ(s(get_canonical_name(ada.user, str())), "\"Ada Lovelace\" <sip:40@a.example>");

    user_alias.set(ada.aliases[1], user_alias_display_name, str("Ada"), true, false);
    EXPECT_EQ(s(get_alias_names(ada.user)), "40 Ada");
}

// The caller number: a trunk's own entry first, then the proposal when the
// list holds it, then the first plain number.
TEST_F(Accounts, AniChoices)
{
    int const d = domain("a.example", "", "49", "030");
    account const ada = extension(d, {"40"});
    account const bob = extension(d, {"41"});
    int const trunk = trunks.add_row(false);
    trunks.set(trunk, trunks_name, str("Carrier"), true, false);
    int const other = trunks.add_row(false);
    trunks.set(other, trunks_name, str("Backup"), true, false);
    users.set(ada.user, users_ani, str("carrier:0301111111  0302222222 0303333333"), true, false);

    struct {
        int trunk;
        char const* proposed;
        char const* ani;
    } const cases[] = {
        {trunk, "", "+49301111111"},
        {trunk, "0303333333", "+49301111111"},
        {other, "0303333333", "+49303333333"},
        {other, "+49303333333", "+49303333333"},
        {other, "", "+49302222222"},
        {other, "0309999999", "+49302222222"},
        {0, "0303333333", "+49303333333"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(s(get_trunk_ani(ada.user, c.trunk, false, str(c.proposed))), c.ani) << c.trunk << c.proposed;
    EXPECT_EQ(s(get_ani_name(ada.user)), "+49302222222");

    // Only trunk entries: nothing on other trunks.
    users.set(ada.user, users_ani, str("carrier:0301111111"), true, false);
    EXPECT_EQ(s(get_ani_name(ada.user)), "");
    EXPECT_EQ(s(get_trunk_ani(ada.user, other, false, str("0305555555"))), "");
    EXPECT_EQ(s(get_trunk_ani(ada.user, trunk, false, str())), "+49301111111");

    // An empty list defers to the domain's.
    domains.set(d, domains_ani, str("0304444444"), true, false);
    EXPECT_EQ(s(get_ani_name(bob.user)), "+49304444444");
    EXPECT_EQ(s(get_trunk_ani(bob.user, other, false, str())), "+49304444444");
}

TEST_F(Accounts, EmergencyCallerNumbers)
{
    int const d = domain("a.example", "", "49", "030");
    account const ada = extension(d, {"40"});
    account const bob = extension(d, {"41"});
    users.set(ada.user, users_ani, str("0302222222"), true, false);
    users.set(bob.user, users_ani, str("0302222222"), true, false);
    int const epid_trunk = trunks.add_row(false);
    trunks.set(epid_trunk, trunks_use_epid, str("true"), true, false);
    int const plain = trunks.add_row(false);
    trunks.set(plain, trunks_name, str("plain"), true, false);

    str const epid = get_trunk_ani(ada.user, epid_trunk, true, str());
    ASSERT_EQ(epid.length(), 10);
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(epid[i] >= '0' && epid[i] <= '9');
    EXPECT_EQ(s(users.get(ada.user, users_epid)), s(epid));
    EXPECT_EQ(s(get_trunk_ani(ada.user, epid_trunk, true, str())), s(epid));
    EXPECT_NE(s(get_trunk_ani(bob.user, epid_trunk, true, str())), s(epid));

    // Without EPIDs: the emergency number, else the list.
    EXPECT_EQ(s(get_trunk_ani(ada.user, plain, true, str())), "+49302222222");
    set_extension_parm(ada.user, extensions_emergency_ani, str("030 911 0000"));
    EXPECT_EQ(s(get_trunk_ani(ada.user, plain, true, str())), "+49309110000");
    EXPECT_EQ(s(get_trunk_ani(ada.user, plain, false, str())), "+49302222222");
}

TEST_F(Accounts, HotSeat)
{
    int const d = domain("a.example");
    int const other = domain("b.example");
    account const ada = extension(d, {"40"});
    account const desk = extension(d, {"41"});
    account const far = extension(other, {"40"});
    EXPECT_EQ(get_hot_seat_account(ada.user), ada.user);
    set_extension_parm(ada.user, extensions_cfr, str("41"));
    set_extension_parm(far.user, extensions_cfr, str("41"));
    EXPECT_EQ(get_hot_seat_account(ada.user), desk.user);
    EXPECT_EQ(get_hot_seat_account(far.user), far.user); // no 41 in its domain
    EXPECT_EQ(find_hot_seat_origin(d, str("41")), ada.user);
    EXPECT_EQ(find_hot_seat_origin(other, str("41")), far.user);
    EXPECT_EQ(find_hot_seat_origin(d, str("42")), 0);
    set_extension_parm(ada.user, extensions_cfr, str("nobody"));
    EXPECT_EQ(get_hot_seat_account(ada.user), ada.user);
}

TEST_F(Accounts, PartsOfAReceivedFromOrTo)
{
    int const d = domain("a.example", "", "49", "030");
    account const ada = extension(d, {"40"});
    struct {
        char const* text;
        char const* spell;
        char const* phone;
        char const* display;
    } const cases[] = {
        {"<sip:+49301234567@a.example>", "+49301234567", "1234567", "0301234567 (12)"},
        {"\"Bob\" <sip:+49301234567@a.example>;tag=9", "+49301234567", "1234567", "Bob (0301234567)"},
        {"\"0301234567\" <sip:+49301234567@a.example>", "+49301234567", "1234567", "0301234567"},
        {"<sip:+441234567890@gw.example;user=phone>", "+441234567890", "00441234567890", "+44-1234567890 (12)"},
        {"<sip:bob@far.example>", "", "bob@a.example", "bob@far.example"},
        {"\"Bob\" <sip:+441234567890@far.example>", "", "+441234567890@a.example", "Bob (+44-1234567890@far.example)"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(s(get_spell_name(str(c.text), d)), c.spell) << c.text;
        EXPECT_EQ(s(get_phone_number(str(c.text), d)), c.phone) << c.text;
        EXPECT_EQ(s(get_display_name(str(c.text), d, str("12"))), c.display) << c.text;
    }
    (void)ada;
}

TEST_F(Accounts, ReceivedNamesBecomeCanonicalWithTheAddressBook)
{
    int const d = domain("a.example", "pbx.a.example", "49", "030");
    account const ada = extension(d, {"40"});
    auto book = [&](char const* number, char const* first, char const* last, int user, char const* cmc) {
        int const row = adrbook.add_row(false);
        adrbook.set(row, adrbook_number, str(number), false, false);
        adrbook.set(row, adrbook_first_name, str(first), false, false);
        adrbook.set(row, adrbook_last_name, str(last), false, false);
        adrbook.set(row, adrbook_domain, num(d), false, false);
        adrbook.set(row, adrbook_user, user ? num(user) : str(), false, false);
        adrbook.set(row, adrbook_cmc, str(cmc), true, false);
    };
    book("+49301111111", "Carl", "Customer", 0, "77");
    book("+49302222222", "", "", ada.user, "88");
    book("+49302222222", "Dora", "Domain", 0, "99");

    struct {
        char const* text;
        char const* result;
        char const* cmc;
    } const cases[] = {
        {"<sip:0301111111@PBX.a.example>;tag=1", "Carl Customer <sip:+49301111111@a.example>", "77"},
        // A personal row without a name still gives its code, and the
        // domain's book is not asked.
        {"<sip:0302222222@a.example>", "<sip:+49302222222@a.example>", "88"},
        {"<sip:0303333333@a.example>", "<sip:+49303333333@a.example>", ""},
        {"<sip:bob@far.example>;tag=2", "<sip:bob@far.example>", ""},
        {"\"Carl\" <sip:0301111111@x.example;user=phone>;tag=3", "\"Carl Customer\" <sip:+49301111111@a.example;user=phone>", "77"},
        {"<sip:%41da@a.example>", "<sip:Ada@a.example>", ""},
        {"<sip:40:pw@a.example;transport=tcp>;tag=4;x=y", "<sip:40:pw@a.example;transport=tcp>;x=y", ""},
    };
    for (auto const& c : cases) {
        str cmc;
        EXPECT_EQ(s(get_canonical_name(str(c.text), d, ada.user, cmc)), c.result) << c.text;
        EXPECT_EQ(s(cmc), c.cmc) << c.text;
        // The parsed form handed back is what its text reads as: the router
        // takes the caller's number and host from it without parsing again.
        from_to_spec spec(str(c.text));
        str cmc2;
        str const result = get_canonical_name_of(spec, d, ada.user, cmc2);
        EXPECT_EQ(s(result), c.result) << c.text;
        EXPECT_EQ(s(cmc2), c.cmc) << c.text;
        from_to_spec const read(result);
        EXPECT_EQ(s(spec.addr_spec().get_user()), s(read.addr_spec().get_user())) << c.text;
        EXPECT_EQ(s(spec.addr_spec().get_host()), s(read.addr_spec().get_host())) << c.text;
        EXPECT_EQ(s(spec.display_name()), s(read.display_name())) << c.text;
    }
    domains.set(d, domains_canonical_names, str("false"), true, false);
    str cmc;
    EXPECT_EQ(s(get_canonical_name(str("<sip:0301111111@pbx.a.example>;tag=1"), d, ada.user, cmc)),
        "<sip:0301111111@a.example>");
}

} // namespace
