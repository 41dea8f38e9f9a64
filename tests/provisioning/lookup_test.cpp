#include "provisioning/lookup.h"

#include <sys/stat.h>

#include <fstream>

#include "accounts/numbers.h"
#include "provisioning/pnp.h"
#include "tests/accounts/accounts_support.h"
#include "foundation/utils_net.h"

namespace {

using namespace accounts_test;

char const* const lookup_description =
    "<plug-and-play>"
    "<file name=\"a-first\"><pattern>cfg############.xml</pattern><protocol>http,https</protocol></file>"
    "<file name=\"b-second\"><pattern>cfg############.xml</pattern><protocol>tftp</protocol></file>"
    "<file name=\"c-one\"><pattern>?</pattern><anonymous>true</anonymous></file>"
    "<file name=\"d-empty\"><pattern></pattern><anonymous>true</anonymous></file>"
    "<file name=\"e-secure\"><pattern>secure.cfg</pattern><protocol>https</protocol></file>"
    "<http><ua>^DeskPhone/[0-9]</ua><ua>Handset</ua></http>"
    "<mac-range vendor=\"dst-vendor-a\">123456 0A1B2C</mac-range>"
    "<mac-range vendor=\"dst-vendor-b\">abcdef</mac-range>"
    "</plug-and-play>";

class Lookup : public Accounts {
protected:
    void SetUp() override
    {
        Accounts::SetUp();
        pnp_entries.clear();
        read_pnp_description(str(lookup_description));
    }
};

TEST(LookupText, FileNamePatterns)
{
    struct row {
        char const* name;
        char const* pattern;
        bool match;
    } const rows[] = {
        {"cfg123456789ABC.xml", "cfg############.xml", true},
        {"cfg123456789abc.xml", "cfg############.xml", true},
        {"cfg123456789AB.xml", "cfg############.xml", false}, // one digit short
        {"CFG123456789ABC.xml", "cfg############.xml", false}, // a literal byte in another case
        {"cfg12345678gABC.xml", "cfg############.xml", false}, // no hexadecimal digit
        {"x", "?", true},
        {"xy", "?", false},
        {"", "?", false},
        {"", "", true},
        {"a", "", false},
        {"a.cfg", "a.cfg", true},
        {"a.cfgx", "a.cfg", false},
    };
    for (row const& r : rows)
        EXPECT_EQ(tftp_match_filename(str(r.name), str(r.pattern)), r.match) << r.name << " ~ " << r.pattern;
    for (char c : std::string("0123456789abcdefABCDEF"))
        EXPECT_TRUE(is_hexchar(c)) << c;
    for (char c : std::string("gG/:@` \0", 8))
        EXPECT_FALSE(is_hexchar(c)) << int(c);
}

TEST(LookupText, DatagramFields)
{
    EXPECT_EQ(s(get_string(str("abc"))), "");
    EXPECT_EQ(s(get_string(S(std::string("abc\0octet\0", 10)))), "abc");
    EXPECT_EQ(s(get_string(S(std::string("\0abc", 4)))), "");
    EXPECT_EQ(s(get_string(str())), "");
}

TEST(LookupText, CountryCodeLengths)
{
    struct row {
        char const* number;
        int digits;
    } const rows[] = {{"+49", 2}, {"+353", 3}, {"+12", 1}, {"+1", 0}, {"049", 0}, {"+4x", 0}, {"+0912", 0},
        {"+7495", 1}, {"+96", 3}};
    for (row const& r : rows)
        EXPECT_EQ(country_digits(str(r.number)), r.digits) << r.number;
}

TEST_F(Lookup, EntriesByNameProtocolAndAuthentication)
{
    struct row {
        char const* name;
        char const* protocol;
        char const* entry;
        int auth; // -1: left as the caller set it
    } const rows[] = {
        // The first matching entry decides, even where a later one allows
        // the protocol.
        {"cfg123456789ABC.xml", "tftp", "", 1},
        {"cfg123456789ABC.xml", "http", "a-first", 1},
        {"cfg123456789ABC.xml", "https", "a-first", 1},
        {"x", "tftp", "c-one", 0},
        {"x", "HTTP", "", 0}, // case-sensitive protocol names
        {"secure.cfg", "http", "", 1},
        {"secure.cfg", "https", "e-secure", 1},
        {"", "tftp", "", -1}, // the empty pattern matches nothing, not even the empty name
        {"none.cfg", "http", "", -1},
    };
    for (row const& r : rows) {
        for (bool preset : {false, true}) {
            bool auth = preset;
            EXPECT_EQ(s(tftp_find_file(str(r.name), str(r.protocol), auth)), r.entry) << r.name << " " << r.protocol;
            EXPECT_EQ(auth, r.auth < 0 ? preset : r.auth == 1) << r.name << " " << r.protocol;
        }
    }
}

TEST_F(Lookup, VendorsAndUserAgents)
{
    EXPECT_EQ(s(get_vendor_id(str("123456789abc"))), "dst-vendor-a");
    EXPECT_EQ(s(get_vendor_id(str("0a1b2cffffff"))), "dst-vendor-a");
    // A prefix stored in lower case is never found.
    EXPECT_EQ(s(get_vendor_id(str("ABCDEF000000"))), "");
    EXPECT_EQ(s(get_vendor_id(str("1234"))), "");
    EXPECT_EQ(s(get_vendor_id(str())), "");
    EXPECT_TRUE(matches_ua(str("DeskPhone/2.1")));
    EXPECT_TRUE(matches_ua(str("Old Handset 7")));
    EXPECT_FALSE(matches_ua(str("Mozilla/5.0 DeskPhone/2")));
    EXPECT_FALSE(matches_ua(str()));
    pnp_ua.clear();
    EXPECT_FALSE(matches_ua(str("DeskPhone/2.1")));
}

TEST_F(Lookup, KnownPhonesAndWaitingExtensions)
{
    int const d = domain("pbx.example");
    account const bea = extension(d, {"bea"});
    account const al = extension(d, {"al"});
    account const star = extension(d, {"star"});
    account const any = extension(d, {"any"});
    set_extension_parm(bea.user, extensions_mac, str("0a1b2c000001"));
    set_extension_parm(al.user, extensions_mac, str("0A1B2C000001 0A1B2C000009"));
    set_extension_parm(star.user, extensions_mac, str("*"));
    set_extension_parm(any.user, extensions_mac, str("?"));

    // A known phone gets its accounts by user name; nobody waiting is
    // looked at.
    EXPECT_EQ(get_user_by_mac(str("0A1B2C000001")), (std::vector<int> {al.user, bea.user}));
    EXPECT_EQ(get_user_by_mac(str("0A1B2C000009")), (std::vector<int> {al.user}));
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "*");
    EXPECT_TRUE(get_user_by_mac(str()).empty());

    // The first new phone takes the "*" extension for good, once.
    EXPECT_EQ(get_user_by_mac(str("0A1B2C0000AA")), (std::vector<int> {star.user}));
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "0A1B2C0000AA");
    EXPECT_EQ(get_user_by_mac(str("0A1B2C0000AA")), (std::vector<int> {star.user}));
    // The next one may use the "?" extension while it has no registration,
    // without its MAC being stored.
    EXPECT_EQ(get_user_by_mac(str("0A1B2C0000BB")), (std::vector<int> {any.user}));
    EXPECT_EQ(s(extensions.get(any.row, extensions_mac)), "?");
    EXPECT_EQ(macs.search(macs_adr, str("0A1B2C0000BB")), 0);
    int const reg = registrations.add_row(false);
    registrations.set(reg, registrations_tuser, num(any.user), true, false);
    EXPECT_TRUE(get_user_by_mac(str("0A1B2C0000BB")).empty());
    EXPECT_TRUE(get_user_by_mac(str("0A1B2C0000CC")).empty());

    // The lookup that never binds.
    set_extension_parm(star.user, extensions_mac, str("*"));
    EXPECT_TRUE(accounts_of_mac(str("0A1B2C0000DD")).empty());
    EXPECT_EQ(s(extensions.get(star.row, extensions_mac)), "*");
    EXPECT_EQ(accounts_of_mac(str("0A1B2C000001")), (std::vector<int> {al.user, bea.user}));
}

TEST_F(Lookup, WaitingExtensionWithoutAccountIsPassedOver)
{
    int const d = domain("pbx.example");
    account const any = extension(d, {"any"});
    set_extension_parm(any.user, extensions_mac, str("?"));
    // A "*" extension whose users row is gone.
    int const orphan = extensions.add_row(false);
    extensions.set(orphan, extensions_mac, str("*"), true, false);
    EXPECT_EQ(get_user_by_mac(str("0A1B2C0000EE")), (std::vector<int> {any.user}));
    EXPECT_EQ(s(extensions.get(orphan, extensions_mac)), "*");
}

} // namespace
