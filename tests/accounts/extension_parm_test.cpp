#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/number_pattern.h"
#include "tests/accounts/accounts_support.h"
#include "voicemail/mailbox.h"

namespace {

using namespace accounts_test;

std::vector<std::string> cells_of(table& t, str const& key, str const& user_column, int account)
{
    std::vector<std::string> r;
    for (int row : t.search_list(user_column, num(account), 1000, 0, false))
        r.push_back(s(t.get(row, key)));
    return r;
}

bool extension_parm_exists(str const& name) { return access(s(name).c_str(), F_OK) == 0; }

void touch(str const& name)
{
    mkdir("recordings", 0700);
    int const fd = open(s(name).c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0)
        close(fd);
}

TEST_F(Accounts, MacAddressesAreCleanedAndIndexed)
{
    int const d = domain("a.example");
    int const other = domain("b.example");
    account const ada = extension(d, {"40"});
    account const bob = extension(d, {"41"});
    account const far = extension(other, {"40"});

    set_extension_parm(ada.user, extensions_mac, str("00:04:13:ab:cd:ef  00-04-13-12-34-56"));
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_mac)), "000413ABCDEF 000413123456");
    EXPECT_EQ(cells_of(macs, macs_adr, macs_user, ada.user),
        (std::vector<std::string> {"000413ABCDEF", "000413123456"}));

    // The same address in the same domain is shared; in another domain the
    // whole value is refused and nothing changes.
    set_extension_parm(bob.user, extensions_mac, str("000413abcdef"));
    EXPECT_EQ(s(get_extension_parm(bob.user, extensions_mac)), "000413ABCDEF");
    set_extension_parm(far.user, extensions_mac, str("000413999999 000413abcdef"));
    EXPECT_EQ(s(get_extension_parm(far.user, extensions_mac)), "");
    EXPECT_TRUE(cells_of(macs, macs_adr, macs_user, far.user).empty());

    set_extension_parm(ada.user, extensions_mac, str("*"));
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_mac)), "*");
    EXPECT_TRUE(cells_of(macs, macs_adr, macs_user, ada.user).empty());
    EXPECT_EQ(cells_of(macs, macs_adr, macs_user, bob.user), (std::vector<std::string> {"000413ABCDEF"}));
}

// An extension's key list is a shared list of its own domain or its own
// list: a phone never shows another tenant's or a colleague's keys.
TEST_F(Accounts, KeyListsOnlyOfTheOwnDomain)
{
    int const d = domain("a.example");
    int const other = domain("b.example");
    account const ada = extension(d, {"40"});
    account const bob = extension(d, {"41"});
    int const shared = button_list_create(d, str("desk"));
    int const foreign = button_list_create(other, str("desk"));
    int const own = button_list_create(d, str());
    int const bobs = button_list_create(d, str());
    button_lists.set(own, button_list_user, num(ada.user), true, false);
    button_lists.set(bobs, button_list_user, num(bob.user), true, false);
    struct {
        std::string value;
        bool stored;
    } const cases[] = {
        {std::to_string(shared), true},
        {std::to_string(foreign), false},
        {std::to_string(bobs), false},
        {std::to_string(own), true},
        {"999", false},
        {"desk", false},
        {"", true},
        {std::to_string(shared), true},
    };
    for (auto const& c : cases) {
        std::string const before = s(get_extension_parm(ada.user, extensions_profile));
        set_extension_parm(ada.user, extensions_profile, S(c.value));
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_profile)), c.stored ? c.value : before) << c.value;
        EXPECT_EQ(button_list_for_account(ada.user, S(c.value)), c.stored) << c.value;
    }
}

TEST_F(Accounts, CellNumbersAndWakeUpTimes)
{
    int const d = domain("a.example", "", "49", "030");
    account const ada = extension(d, {"40"});
    set_extension_parm(ada.user, extensions_cell_display, str("0171 1234567  030-7654321"));
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cell_display)), "0171 1234567  030-7654321");
    EXPECT_EQ(cells_of(cells, cells_number, cells_user, ada.user),
        (std::vector<std::string> {"0171", "+49301234567", "+49307654321"}));

    struct {
        char const* typed;
        char const* stored;
    } const times[] = {{"730", "7:30"}, {"0730", "7:30"}, {"7:5", "7:05"}, {"17:45:00", "17:45"}, {"", ""}};
    for (auto const& c : times) {
        set_extension_parm(ada.user, extensions_wakeup, str(c.typed));
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_wakeup)), c.stored) << c.typed;
    }

    // Not a column: the row does not change.
    set_extension_parm(ada.user, str("agent_login"), str("TRUE"));
    EXPECT_FALSE(extensions.has_column(str("agent_login")));
}

TEST_F(Accounts, ForwardingAndDndAreStored)
{
    int const d = domain("a.example");
    account const ada = extension(d, {"40"});
    for (str const* column : {&extensions_cfa, &extensions_cfb, &extensions_cfn, &extensions_dnd}) {
        set_extension_parm(ada.user, *column, str("41"));
        EXPECT_EQ(s(get_extension_parm(ada.user, *column)), "41") << s(*column);
    }
    // Never on another type's row of the same id.
    account const hunt = make(d, "hunts", {"50"});
    int const rows = extensions.size();
    set_extension_parm(hunt.user + 100, extensions_dnd, str("true"));
    EXPECT_EQ(extensions.size(), rows);
}

// Emptying an account also drops its phones, cells and wake-up entry: an old
// phone must not provision as the emptied account.
TEST_F(Accounts, ResetExtensionEmptiesTheAccountAndItsIndexRows)
{
    int const d = domain("a.example", "", "49", "030");
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep" : "all");
        account const ada = extension(d, {keep ? "40" : "41"});
        std::string const desk = std::to_string(button_list_create(d, str("desk")));
        struct {
            str const* column;
            char const* value;
            bool kept;
        } const values[] = {
            {&extensions_sip_password, "s3cret", true},
            {&extensions_web_password, "w3b", true},
            {&extensions_mb_pin, "4711", true},
            {&extensions_mac, "000413ABCDEF", true},
            {&extensions_profile, desk.c_str(), true},
            {&extensions_cfa, "42", false},
            {&extensions_cell_display, "01711234567", false},
            {&extensions_wakeup, "7:30", false},
            {&extensions_personal_greetings, "1 2", false},
        };
        for (auto const& v : values)
            set_extension_parm(ada.user, *v.column, str(v.value));
        touch(mailbox::get_name_file(ada.user));
        touch(mailbox::get_personal_file(ada.user, str("2")));
        int const message = messages.add_row(false);
        messages.set(message, messages_user, num(ada.user), false, false);
        messages.set(message, messages_filename, str("recordings/m.wav"), true, false);
        touch(str("recordings/m.wav"));
        ASSERT_TRUE(extension_parm_exists(mailbox::get_name_file(ada.user)));
        ASSERT_TRUE(extension_parm_exists(str("recordings/m.wav")));
        int const entry = adrbook.add_row(false);
        adrbook.set(entry, adrbook_user, num(ada.user), true, false);

        reset_extension(ada.user, keep);

        for (auto const& v : values)
            EXPECT_EQ(s(get_extension_parm(ada.user, *v.column)), keep && v.kept ? v.value : "") << s(*v.column);
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_name_use)), keep ? "false" : "");
        EXPECT_EQ(cells_of(macs, macs_adr, macs_user, ada.user),
            keep ? std::vector<std::string> {"000413ABCDEF"} : std::vector<std::string> {});
        EXPECT_TRUE(cells_of(cells, cells_number, cells_user, ada.user).empty());
        EXPECT_FALSE(extension_parm_exists(mailbox::get_name_file(ada.user)));
        EXPECT_FALSE(extension_parm_exists(mailbox::get_personal_file(ada.user, str("2"))));
        EXPECT_FALSE(extension_parm_exists(str("recordings/m.wav")));
        EXPECT_FALSE(messages.has_row(message));
        EXPECT_FALSE(adrbook.has_row(entry));
    }
}

TEST_F(Accounts, FeatureEventBodiesChangeTheExtension)
{
    int const d = domain("a.example");
    account const ada = extension(d, {"40"});
    auto dnd = [&] { return s(get_extension_parm(ada.user, extensions_dnd)); };
    struct {
        char const* body;
        char const* column_cfa;
        char const* column_cfb;
        char const* column_cfn;
        char const* cfn_timeout;
        char const* dnd;
    } const cases[] = {
        {"<?xml version=\"1.0\"?><SetDoNotDisturb xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">"
         "<device>40</device><doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb>",
            "", "", "", "", "true"},
        {"<x:setdonotdisturb><x:DONOTDISTURBON>1</x:DONOTDISTURBON></x:setdonotdisturb>", "", "", "", "", "false"},
        {"<SetDoNotDisturb><doNotDisturbOn>TRUE</doNotDisturbOn></SetDoNotDisturb>", "", "", "", "", "true"},
        {"<SetDoNotDisturb/>", "", "", "", "", "false"},
        {"<SetForwarding><forwardingType>forwardImmediate</forwardingType><activateForward>true</activateForward>"
         "<forwardDN>41</forwardDN></SetForwarding>",
            "41", "", "", "", "false"},
        {"<csta:SetForwarding><csta:forwardingType>forwardBusy</csta:forwardingType>"
         "<csta:activateForward>TRUE</csta:activateForward><csta:forwardDN>42</csta:forwardDN></csta:SetForwarding>",
            "41", "42", "", "", "false"},
        {"<SetForwarding><forwardingType>forwardNoAns</forwardingType><activateForward>true</activateForward>"
         "<forwardDN>43</forwardDN><ringCount>4</ringCount></SetForwarding>",
            "41", "42", "43", "20", "false"},
        // Forwarding wins over do-not-disturb in the same body.
        {"<SetDoNotDisturb><doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb><SetForwarding>"
         "<forwardingType>forwardImmediate</forwardingType></SetForwarding>",
            "", "42", "43", "20", "false"},
        {"<SetForwarding><forwardingType>forwardNoAns</forwardingType></SetForwarding>", "", "42", "", "20", "false"},
        {"<SetAgentState><requestedAgentState>ready</requestedAgentState></SetAgentState>", "", "42", "", "20",
            "false"},
        {"<Other><doNotDisturbOn>true</doNotDisturbOn></Other>", "", "42", "", "20", "false"},
    };
    for (auto const& c : cases) {
        process_as_feature_event(ada.user, str(c.body));
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfa)), c.column_cfa) << c.body;
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfb)), c.column_cfb) << c.body;
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfn)), c.column_cfn) << c.body;
        EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfn_timeout)), c.cfn_timeout) << c.body;
        EXPECT_EQ(dnd(), c.dnd) << c.body;
    }
}

TEST(NumberPatterns, MatchWholeNumbers)
{
    struct {
        char const* pattern;
        char const* number;
        bool match;
    } const cases[] = {
        {"", "", true}, {"", "1", false}, {"$$$", "123", true}, {"$$$", "+1#", true}, {"$$$", "12a", false},
        {"%", "", true}, {"%", "4711", true}, {"%", "+49-30", true}, {"%", "49a", false}, {"%", "4a9", false},
        {"*", "anything at all", true}, {"?", "", false}, {"?", "x", true}, {"1[2-4]5", "135", true},
        {"1[2-4]5", "165", false}, {"[123]", "2", true}, {"[5-5]", "5", false}, {"[9-1]", "5", false},
        {"[1-]", "1", false}, {"[]", "1", false}, {"[12", "1", false}, {"\\*1", "*1", true}, {"\\*1", "11", false},
        {"12", "123", false}, {"4%", "41", true}, {"4%", "5", false}, {"1*9", "1abc9", true}, {"40\\", "40", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(dialplan_match_tel(str(c.number), str(c.pattern)), c.match) << c.pattern << " / " << c.number;
}

} // namespace
