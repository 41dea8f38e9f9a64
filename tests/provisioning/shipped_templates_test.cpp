// The plug-and-play description and phone templates the system ships.
#include "db/webpages.h"
#include "foundation/xml_utils.h"
#include "provisioning/config_file.h"
#include "provisioning/lookup.h"
#include "provisioning/pnp.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

class ShippedTemplates : public Accounts {};

TEST_F(ShippedTemplates, EveryEntryFillsWithoutATagLeft)
{
    web_pages::init();
    pnp_entries.clear();
    read_pnp_description(web_pages::get_file(str("pnp.xml")));
    ASSERT_EQ(pnp_entries.size(), 4u);
    int const d = domain("pbx.example");
    account const a = extension(d, {"41"});
    extensions.set(a.row, extensions_sip_password, str("s&1"), true, false);
    set_extension_parm(a.user, extensions_mac, str("0A1B2C000041"));
    struct row {
        char const* name;     // as a phone asks
        char const* protocol;
        char const* entry;    // "" : not served so
        char const* contains; // a line of the account
    } const rows[] = {
        {"desk_common.cfg", "tftp", "desk_common.cfg", "server.address=127.0.0.1\n"},
        {"desk-0a1b2c000041.cfg", "tftp", "desk_mac.cfg", "account.1.password=s&1\n"},
        {"desk-0a1b2c000041.xml", "http", "desk_mac.xml", "user=\"41\" domain=\"pbx.example\" password=\"s&amp;1\""},
        {"desk-0a1b2c000041.xml", "tftp", "", ""},
        {"directory-0a1b2c000041.xml", "https", "desk_directory.xml", "<directory>"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        bool auth = false;
        str const entry = tftp_find_file(str(r.name), str(r.protocol), auth);
        EXPECT_EQ(s(entry), r.entry);
        if (entry.empty())
            continue;
        EXPECT_EQ(auth, s(entry) != "desk_common.cfg");
        std::map<str, str> attributes {{str("ip"), str("\x7f\x00\x00\x01", 4)}, {str("mac"), str("0A1B2C000041")},
            {str("filename"), str(r.name)}};
        std::string const content = s(tftp_get_config(accounts_of_mac(str("0A1B2C000041")), entry, attributes));
        EXPECT_NE(content.find(r.contains), std::string::npos) << content;
        EXPECT_EQ(content.find('{'), std::string::npos) << content;
        if (s(pnp_entries[entry].encoding) == "xml") {
            EXPECT_FALSE(xml_tree(S(content), true).get_name().empty()) << content;
        }
    }
}

} // namespace
