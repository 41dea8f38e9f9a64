// The star-code call object on the call-control tables: the state a code
// leads to and what it changes, the keypad dialogue of forwarding, and the
// prompt lists the caller hears. The bus mirror stands for the SIP side.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "features/starcode.h"
#include "media/prompt_lists.h"
#include "queues/acd.h"
#include "queues/conf.h"
#include "sipserver/blackwhite.h"
#include "voicemail/mailbox.h"
#include "features/pin_guard.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

class StarcodeObject : public Calls {
protected:
    int d = 0;
    account ada;

    void SetUp() override
    {
        Calls::SetUp();
        // Wrong PINs of an earlier test are not this one's, nor the failed
        // authentications of its sources.
        pin_guard_clear();
        bw_clear();
        // Nor its call records and address-book rows: the account rows are
        // numbered alike in each test, so they would be ada's.
        ext_cdr.delete_row();
        adrbook.delete_row();
        install_mailbox();
        install_conference();
        install_acd();
        d = domain("example.com");
        ada = extension(d, {"41"});
        for (auto const& [column, code] : std::vector<std::pair<str const*, char const*>> {
                 {&domains_code_cfae, "*71"}, {&domains_code_cfad, "*72"}, {&domains_code_dnde, "*78"},
                 {&domains_code_dndd, "*79"}, {&domains_code_bcide, "*67"}, {&domains_code_vme, "*95"},
                 {&domains_code_govm, "*97"}, {&domains_code_intercom, "*90"}, {&domains_code_retrieve, "*86"},
                 {&domains_code_white, "*91"}, {&domains_code_black, "*92"}, {&domains_code_cfr, "*70"},
                 {&domains_code_clrvm, "*99"}, {&domains_code_rec, "*98"}, {&domains_code_conference, "*53"},
                 {&domains_code_agent_login, "*64"}, {&domains_code_trace, "*63"}, {&domains_code_credit, "*61"},
                 {&domains_code_cfaa, "*80"}, {&domains_code_cleanup, "*84"},
                 {&domains_code_agent_logout, "*65"}, {&domains_code_barge, "*81"}, {&domains_code_teach, "*82"},
                 {&domains_code_listen, "*83"}})
            domains.set(d, *column, S(code), false, false);
    }

    // A star-code call of ada's; its call object.
    int call()
    {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_domain, cobj_decimal(d), false, false);
        cobjs.set(cobj, cobj_ivr_type, S("starcode"), false, false);
        cobjs.set(cobj, cobj_ivr_user, cobj_decimal(ada.user), false, false);
        int const l = legs.add_row(false);
        legs.set(l, leg_reference, cobj_decimal(cobj), false, false);
        legs.set(l, leg_call_id, S("300"), false, false);
        legs.set(l, leg_extension, cobj_decimal(ada.user), false, false);
        legs.set(l, leg_source, S("udp:127.0.0.2:5060"), false, false);
        cobjs.set(cobj, cobj_primary_leg, cobj_decimal(l), false, false);
        return cobj;
    }
    std::string parm(str const& column) { return text(extensions.get(ada.row, column)); }
    // The files the last SetDialogState messages played.
    std::vector<std::string> played()
    {
        std::vector<std::string> out;
        for (auto const& r : named(bus.take_down(), "SetDialogState"))
            out.push_back(r.field("PlayFile"));
        return out;
    }
};

TEST_F(StarcodeObject, CodesLeadToTheirStates)
{
    extensions.set(ada.row, extensions_dnd, S("false"), false, false);
    extensions.set(ada.row, extensions_vm_indicator, S("2/0"), false, false);
    struct row {
        char const* code;
        char const* state;
        str const* column; // what changed, or null
        char const* value;
    } const rows[] = {
        {"*67", "bcide", &extensions_block_cid, "true"},
        {"*78", "dnde", &extensions_dnd, "true"},
        {"*79", "dndd", &extensions_dnd, "false"},
        {"*71-555", "cfae2", &extensions_cfa, "555"},
        {"*72", "cfad", &extensions_cfa, ""},
        {"*71", "cfae", nullptr, ""},
        // Voicemail by e-mail needs an address.
        {"*95", "unavail", &extensions_email_vmail, ""},
        {"*99", "clrvm", &extensions_vm_indicator, ""},
        {"*97", "mailbox", nullptr, ""},
        {"*70", "cfr1", nullptr, ""},
        // No call record: nobody to list.
        {"*91", "unavail", nullptr, ""},
        // No open room.
        {"*53", "unavail", nullptr, ""},
        {"*90", "ie", nullptr, ""},
        {"*61", "credit", nullptr, ""},
        // Not an agent of any queue.
        {"*64", "unavail", nullptr, ""},
        // No call record to mail.
        {"*63", "unavail", nullptr, ""},
        // With a number behind it the intercom code is the router's.
        {"*904", "not_allowed", nullptr, ""},
        {"*86", "re", nullptr, ""},
        {"*1234", "unavail", nullptr, ""},
        {"", "unavail", nullptr, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.code);
        features::starcode s(call());
        str const state = s.get_initial_state(S(r.code), false);
        EXPECT_EQ(text(state), r.state);
        if (r.column) {
            EXPECT_EQ(parm(*r.column), r.value);
        }
    }
}

TEST_F(StarcodeObject, ForwardingTypedOnTheKeypad)
{
    int const cobj = call();
    features::starcode(cobj).start(S("*71"), false);
    auto first = played();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.back().find("code_cfae.wav"), std::string::npos) << first.back();
    for (char const* key : {"1", "2", "3"})
        features::starcode(cobj).on_dtmf(S(key));
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfae1");
    EXPECT_EQ(parm(extensions_cfa), "");
    features::starcode(cobj).on_dtmf(S("#"));
    EXPECT_EQ(parm(extensions_cfa), "123");
    features::starcode s(cobj);
    EXPECT_EQ(text(s.state), "cfae2");
    EXPECT_EQ(text(s.get_audio_list()), "$a/code_cf2.wav $a/bi_1.wav $a/bi_2.wav $a/bi_3.wav");

    // "*" before any digit clears the forwarding again.
    int const again = call();
    features::starcode(again).start(S("*71"), false);
    features::starcode(again).on_dtmf(S("*"));
    EXPECT_EQ(parm(extensions_cfa), "");
    EXPECT_EQ(text(cobjs.get(again, cobj_ivr_state)), "cfad");
}

TEST_F(StarcodeObject, TheLastPromptEndsTheCall)
{
    int const cobj = call();
    features::starcode(cobj).start(S("*67"), false);
    auto const first = played();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("code_bcide.wav"), std::string::npos) << first[0];
    features::starcode(cobj).on_audio_end();
    // The call object ends with its leg.
    EXPECT_EQ(text(legs.get(cobjs.get(cobj, cobj_primary_leg).value(), leg_state)), "terminated");
}

// The orbit question is repeated while no key comes, but a caller who
// never types (or a prompt that ends at once) is hung up in the end.
TEST_F(StarcodeObject, AnUnansweredQuestionEnds)
{
    int const cobj = call();
    int const leg = cobjs.get(cobj, cobj_primary_leg).value();
    features::starcode(cobj).start(S("*86"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "re");
    int rounds = 0;
    while (text(legs.get(leg, leg_state)) != "terminated" && rounds < 100) {
        features::starcode(cobj).on_audio_end();
        rounds++;
    }
    EXPECT_EQ(text(legs.get(leg, leg_state)), "terminated");
    EXPECT_GE(rounds, 5);
    EXPECT_LE(rounds, 20);
}

// The last caller goes onto the white list, then the black list: one
// address-book row whose type follows the code.
TEST_F(StarcodeObject, LastCallerOntoTheLists)
{
    init_cdrs_tables();
    ext_cdr.delete_row();
    // Address-book rows that earlier cases of this binary left would be
    // counted as this extension's.
    adrbook.delete_row();
    int const cdr = ext_cdr.add_row(false);
    ext_cdr.set(cdr, ext_cdr_extension, cobj_decimal(ada.user), false, false);
    ext_cdr.set(cdr, ext_cdr_from, S("\"Carl\" <sip:0301555@example.com>;tag=1"), true, false);
    {
        features::starcode s(call());
        EXPECT_EQ(text(s.get_initial_state(S("*91"), false)), "white");
        EXPECT_EQ(text(s.var1), "0301555");
    }
    int const listed = call();
    features::starcode(listed).start(S("*91"), false);
    auto const rows = adrbook.search_list(adrbook_user, cobj_decimal(ada.user), 10, 0, false);
    ASSERT_EQ(rows.size(), 1u);
    int const row = *rows.begin();
    EXPECT_EQ(text(adrbook.get(row, adrbook_number)), "0301555");
    EXPECT_EQ(text(adrbook.get(row, adrbook_type)), "white");
    EXPECT_EQ(text(adrbook.get(row, adrbook_domain)), text(cobj_decimal(d)));
    // The number is spoken first, the list named after it.
    EXPECT_FALSE(played().empty());
    std::string const list = text(features::starcode(listed).get_audio_list());
    EXPECT_EQ(list.rfind(text(ivr_spell_tel(S("0301555"))), 0), 0u) << list;
    EXPECT_NE(list.find("$a/code_whitelist.wav"), std::string::npos) << list;

    features::starcode(call()).start(S("*92"), false);
    EXPECT_EQ(adrbook.search_list(adrbook_user, cobj_decimal(ada.user), 10, 0, false).size(), 1u);
    EXPECT_EQ(text(adrbook.get(row, adrbook_type)), "black");

    // An anonymous last call lists nobody.
    int const hidden = ext_cdr.add_row(false);
    ext_cdr.set(hidden, ext_cdr_extension, cobj_decimal(ada.user), false, false);
    ext_cdr.set(hidden, ext_cdr_from, S("\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=2"), true, false);
    features::starcode s(call());
    EXPECT_EQ(text(s.get_initial_state(S("*92"), false)), "unavail");
}

// The dialled code goes to the own mailbox: the call object becomes the
// mailbox's, which answers with its own prompts; the star-code columns are
// left to it.
TEST_F(StarcodeObject, MailboxCodesHandTheCallOver)
{
    extensions.set(ada.row, extensions_mb_pin, S("4711"), false, false);
    int const cobj = call();
    features::starcode(cobj).start(S("*97"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_type)), "mailbox");
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_user)), text(cobj_decimal(ada.user)));
    EXPECT_FALSE(played().empty());

    // Recording the greeting asks for the mailbox PIN first.
    int const rec = call();
    features::starcode(rec).start(S("*98"), false);
    EXPECT_EQ(text(cobjs.get(rec, cobj_ivr_state)), "pin");
    for (char const* key : {"4", "7", "1", "2"})
        features::starcode(rec).on_dtmf(S(key));
    EXPECT_EQ(text(cobjs.get(rec, cobj_ivr_state)), "wrongpin");
    EXPECT_EQ(text(cobjs.get(rec, cobj_ivr_type)), "starcode");
    for (char const* key : {"4", "7", "1", "1"})
        features::starcode(rec).on_dtmf(S(key));
    EXPECT_EQ(text(cobjs.get(rec, cobj_ivr_type)), "mailbox");
    // The PIN typed is nowhere in the row.
    for (str const* c : {&cobj_ivr_var1, &cobj_ivr_var2, &cobj_ivr_var3})
        EXPECT_EQ(text(cobjs.get(rec, *c)).find("4711"), std::string::npos);
}

// The third wrong mailbox PIN ends the call; typed on the owner's own
// phone, none counts against its address.
TEST_F(StarcodeObject, ThreeWrongPinsEndTheCall)
{
    extensions.set(ada.row, extensions_mb_pin, S("4711"), false, false);
    int const before = authentication_failures_size();
    int const cobj = call();
    int const leg = cobjs.get(cobj, cobj_primary_leg).value();
    features::starcode(cobj).start(S("*98"), false);
    for (int round = 0; round < 3; round++) {
        EXPECT_NE(text(legs.get(leg, leg_state)), "terminated") << round;
        for (char const* key : {"0", "0", "0", "0"})
            features::starcode(cobj).on_dtmf(S(key));
    }
    EXPECT_EQ(text(legs.get(leg, leg_state)), "terminated");
    EXPECT_EQ(authentication_failures_size(), before);
}

// Hot desking: 41's phone takes over 42 with 42's PIN; the same again signs
// it out. Three wrong PINs end the call.
TEST_F(StarcodeObject, HotDeskingWithThePin)
{
    account const bob = extension(d, {"42"});
    extensions.set(bob.row, extensions_mb_pin, S("1234"), false, false);
    auto desk = [&](std::vector<char const*> keys) {
        int const cobj = call();
        features::starcode(cobj).start(S("*70"), false);
        for (char const* key : keys)
            if (cobjs.has_row(cobj))
                features::starcode(cobj).on_dtmf(S(key));
        return cobj;
    };
    int cobj = desk({"4", "2"});
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfr2");
    cobj = desk({"4", "2", "1", "2", "3", "4"});
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfr3");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_cfr)), "41");
    cobj = desk({"4", "2", "1", "2", "3", "4"});
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfr4");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_cfr)), "");

    // "*" starts the PIN again; two wrong ones ask again, the third ends.
    cobj = desk({"4", "2", "9", "*", "9", "9", "9", "9"});
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfr6");
    int const leg = cobjs.get(cobj, cobj_primary_leg).value();
    for (char const* key : {"5", "5", "5", "5"})
        features::starcode(cobj).on_dtmf(S(key));
    EXPECT_NE(text(legs.get(leg, leg_state)), "terminated");
    for (char const* key : {"5", "5", "5", "5"})
        features::starcode(cobj).on_dtmf(S(key));
    EXPECT_EQ(text(legs.get(leg, leg_state)), "terminated");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_cfr)), "");

    // Without a PIN nobody can take the extension over.
    account const cat = extension(d, {"43"});
    cobj = desk({"4", "3"});
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cfr5");
    EXPECT_EQ(text(extensions.get(cat.row, extensions_cfr)), "");
}

// The conference code puts the caller into the own personal conference of
// the first open room.
TEST_F(StarcodeObject, ConferenceCodeJoinsTheOpenRoom)
{
    account const room = make(d, "conferences", {"800"});
    conferences.set(room.row, conferences_type, S("open"), true, false);
    int const cobj = call();
    features::starcode(cobj).start(S("*53"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_type)), "conference");
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_user)), text(cobj_decimal(room.user)));
    // A room that is no open one is not taken.
    conferences.set(room.row, conferences_type, S("scheduled"), true, false);
    features::starcode s(call());
    EXPECT_EQ(text(s.get_initial_state(S("*53800"), false)), "unavail");
}

TEST_F(StarcodeObject, CreditIsAnnounced)
{
    users.set(ada.user, users_credit, S("12.50"), true, false);
    features::starcode s(call());
    s.state = s.get_initial_state(S("*61"), false);
    std::string const list = text(s.get_audio_list());
    EXPECT_EQ(list.rfind("$a/ex_your_credit.wav ", 0), 0u) << list;
    EXPECT_NE(list.find(text(ivr_spell(S(".")))), std::string::npos) << list;
    EXPECT_NE(list.find(text(ivr_number(50))), std::string::npos) << list;
}

// The intercom question: a permitted extension typed on the keypad hands
// the call to the attendant; another one is refused.
TEST_F(StarcodeObject, IntercomTypedOnTheKeypad)
{
    bind(extension(d, {"42"}), "sip:42@127.0.0.2:5062", "reg42");
    extension(d, {"53"});
    extensions.set(ada.row, extensions_intercom, S("42"), true, false);
    int const cobj = call();
    features::starcode(cobj).start(S("*90"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "ie");
    features::starcode(cobj).on_dtmf(S("4"));
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "ie");
    features::starcode(cobj).on_dtmf(S("2"));
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_type)), "attendant");
    EXPECT_NE(text(cobjs.get(cobj, cobj_ivr_state)), "ie");

    int const refused = call();
    features::starcode(refused).start(S("*90"), false);
    for (char const* key : {"5", "3"})
        features::starcode(refused).on_dtmf(S(key));
    EXPECT_EQ(text(cobjs.get(refused, cobj_ivr_state)), "not_allowed");
    EXPECT_EQ(text(cobjs.get(refused, cobj_ivr_type)), "starcode");
}

// Night redirection of a hunt group typed on the keypad: set, changed, and
// cleared with "*"; an extension without the permission is refused.
TEST_F(StarcodeObject, NightRedirectionOfAGroup)
{
    account const group = make(d, "hunts", {"60"});
    hunts.set(group.row, hunts_flag, S("flag1"), false, false);
    hunts.set(group.row, hunts_night, S("100"), true, false);
    auto dial = [&](char const* code, std::vector<char const*> keys) {
        int const cobj = call();
        features::starcode(cobj).start(S(code), false);
        for (char const* key : keys)
            features::starcode(cobj).on_dtmf(S(key));
        return text(cobjs.get(cobj, cobj_ivr_state));
    };
    EXPECT_EQ(dial("*8060", {"2", "0", "0", "#"}), "not_allowed");
    EXPECT_EQ(text(hunts.get(group.row, hunts_flag)), "flag1");

    extensions.set(ada.row, extensions_change_redirect, S("60"), true, false);
    EXPECT_EQ(dial("*8060", {"2", "0", "0", "#"}), "cfae2");
    EXPECT_EQ(text(hunts.get(group.row, hunts_flag)), "#t flag1");
    EXPECT_EQ(text(hunts.get(group.row, hunts_night)), "200 100");
    EXPECT_EQ(dial("*80", {"3", "0", "0", "#"}), "cfae2");
    EXPECT_EQ(text(hunts.get(group.row, hunts_flag)), "#t flag1");
    EXPECT_EQ(text(hunts.get(group.row, hunts_night)), "300 100");
    EXPECT_EQ(dial("*80", {"*"}), "cfad");
    EXPECT_EQ(text(hunts.get(group.row, hunts_flag)), "flag1");
    EXPECT_EQ(text(hunts.get(group.row, hunts_night)), "100");
    EXPECT_EQ(dial("*8099", {}), "not_exist");
}

// Clean-up of a room's extension: confirmed with "#", keeping its PIN; keys
// before it do not change whom it names, and after "*" nothing is cleaned.
TEST_F(StarcodeObject, CleanUpConfirmedWithPound)
{
    account const room = extension(d, {"42"});
    auto prepare = [&] {
        extensions.set(room.row, extensions_dnd, S("true"), false, false);
        extensions.set(room.row, extensions_mb_pin, S("1234"), true, false);
    };
    prepare();
    EXPECT_EQ(text([&] {
        features::starcode s(call());
        return s.get_initial_state(S("*8442"), false);
    }()), "not_allowed");
    EXPECT_EQ(text(extensions.get(room.row, extensions_dnd)), "true");

    extensions.set(ada.row, extensions_cleanup, S("42"), true, false);
    int const cancelled = call();
    features::starcode(cancelled).start(S("*8442"), false);
    for (char const* key : {"*", "#"})
        features::starcode(cancelled).on_dtmf(S(key));
    EXPECT_EQ(text(extensions.get(room.row, extensions_dnd)), "true");

    int const cobj = call();
    features::starcode(cobj).start(S("*8442"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "cleanup");
    for (char const* key : {"4", "1", "#"})
        features::starcode(cobj).on_dtmf(S(key));
    EXPECT_NE(text(extensions.get(room.row, extensions_dnd)), "true");
    EXPECT_EQ(text(extensions.get(room.row, extensions_mb_pin)), "1234");
    // The typed keys named nobody else: the caller's own row is untouched.
    EXPECT_EQ(text(extensions.get(ada.row, extensions_cleanup)), "42");
    EXPECT_EQ(text(legs.get(cobjs.get(cobj, cobj_primary_leg).value(), leg_state)), "terminated");
}

// Agent log-in and log-out of one queue by its number behind the codes; a
// number that names nothing matches no code.
TEST_F(StarcodeObject, AgentLogInAndOutOfAQueue)
{
    account const queue = make(d, "acds", {"50"});
    acds.set(queue.row, acd_jump_in, S("41"), true, false);
    auto state = [&](char const* code) {
        features::starcode s(call());
        return text(s.get_initial_state(S(code), false));
    };
    EXPECT_EQ(state("*6450"), "agent_login");
    EXPECT_TRUE(acd::logged_in(ada.user, queue.user));
    EXPECT_EQ(state("*6550"), "agent_logout");
    EXPECT_FALSE(acd::logged_in(ada.user, queue.user));
    EXPECT_EQ(state("*6499"), "unavail");
}

// The trace code mails the record of the last call and confirms it.
TEST_F(StarcodeObject, TraceMailsTheLastCall)
{
    init_cdrs_tables();
    ext_cdr.delete_row();
    int const cdr = ext_cdr.add_row(false);
    ext_cdr.set(cdr, ext_cdr_extension, cobj_decimal(ada.user), true, false);
    int const cobj = call();
    features::starcode(cobj).start(S("*63"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "trace");
    auto const heard = played();
    ASSERT_FALSE(heard.empty());
    EXPECT_NE(heard.back().find("code_trace.wav"), std::string::npos) << heard.back();
}

// Which prompt a recording code records, and who may record a group's
// prompts: the admin list, or with an empty list the domain's admins only.
TEST_F(StarcodeObject, RecordingCodesDescribeThePrompt)
{
    account const desk = make(d, "attendants", {"60"});
    account const queue = make(d, "acds", {"50"});
    extensions.set(ada.row, extensions_personal_greetings, S("1 4"), true, false);
    auto dial = [&](char const* code) {
        features::starcode s(call());
        str const state = s.get_initial_state(S(code), false);
        return text(state) + "|" + text(s.var1);
    };
    std::string const u = std::to_string(ada.user);
    std::string const a = std::to_string(desk.user);
    std::string const q = std::to_string(queue.user);
    // Nobody named the extension an admin, and the list is empty.
    EXPECT_EQ(dial("*9860"), "unavail|");
    extensions.set(ada.row, extensions_admin, S("true"), true, false);
    struct row {
        char const* code;
        std::string expected;
    } const rows[] = {
        {"*98*3", "prerec|extensions " + std::to_string(ada.row) + " recordings/personal" + u
                + "-3.wav personal_greetings 1+3+4 1+4"},
        {"*98*9", "prerec|extensions " + std::to_string(ada.row) + " recordings/personal" + u
                + "-1.wav personal_greetings 1+4 4"},
        {"*9860", "prerec|attendants " + std::to_string(desk.row) + " recordings/att" + a + ".wav wavfile"},
        {"*9860*2", "prerec|attendants " + std::to_string(desk.row) + " recordings/att2_" + a + ".wav wf2"},
        {"*9860*7", "prerec|attendants " + std::to_string(desk.row) + " recordings/att" + a + ".wav wavfile"},
        {"*9850*9", "prerec|acds " + std::to_string(queue.row) + " recordings/acd9_" + q + ".wav wavfile9"},
        {"*9841", "unavail|"},
        {"*9899", "unavail|"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(dial(r.code), r.expected) << r.code;
    // A list that names others refuses even an admin; one that matches
    // admits an extension that is none.
    attendants.set(desk.row, attendants_admin_account, S("5*"), true, false);
    EXPECT_EQ(dial("*9860"), "unavail|");
    extensions.set(ada.row, extensions_admin, S("false"), true, false);
    attendants.set(desk.row, attendants_admin_account, S("5* 4*"), true, false);
    EXPECT_EQ(dial("*9860").substr(0, 7), "prerec|");
}

// A personal greeting: announced, recorded into its file with the column
// set, a digit changes nothing, and "*" deletes it again.
TEST_F(StarcodeObject, RecordingAndDeletingAGreeting)
{
    extensions.set(ada.row, extensions_personal_greetings, S("1"), true, false);
    int const cobj = call();
    features::starcode(cobj).start(S("*98*3"), false);
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "prerec");
    std::string const description = text(cobjs.get(cobj, cobj_ivr_var1));
    for (int i = 0; i < 4 && text(cobjs.get(cobj, cobj_ivr_state)) == "prerec"; i++)
        features::starcode(cobj).on_audio_end();
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "record");
    std::string const file = "recordings/personal" + std::to_string(ada.user) + "-3.wav";
    auto down = bus.take_down();
    auto recordings = named(down, "SetRecording");
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].field("RecordFile"), file);
    EXPECT_EQ(parm(extensions_personal_greetings), "1 3");
    // "#" ends the recording (the daemon test of the attendant greeting).
    features::starcode(cobj).on_dtmf(S("5"));
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_var1)), description);
    features::starcode(cobj).on_dtmf(S("*"));
    EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), "deleted");
    EXPECT_EQ(parm(extensions_personal_greetings), "1");
    down = bus.take_down();
    auto deletes = named(down, "DeleteFile");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].field("Name"), file);
    auto stops = named(down, "SetRecording");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].field("RecordFile"), "");
}

// Barge-in, teach and listen join bob's call with carl: who hears whom
// goes to the media side as relay targets or a listener.
TEST_F(StarcodeObject, TapCodesJoinAnotherCall)
{
    account const bob = extension(d, {"42"});
    auto bobs_call = [&](int parties) {
        int const c = cobjs.add_row(false);
        for (int i = 0; i < parties; i++) {
            int const l = legs.add_row(false);
            legs.set(l, leg_reference, cobj_decimal(c), false, false);
            legs.set(l, leg_call_id, S(i == 0 ? "bob" : "far" + std::to_string(i)), false, false);
            legs.set(l, leg_state, S("connected"), false, false);
            if (i == 0)
                legs.set(l, leg_extension, cobj_decimal(bob.user), false, false);
        }
        return c;
    };
    auto relays = [](std::vector<bus_record> const& down) {
        std::vector<std::string> out;
        for (auto const& m : named(down, "ChangeRTPDest"))
            out.push_back(m.field("CallID") + ">" + m.field("Add"));
        return out;
    };
    auto dial = [&](char const* code) {
        bus.take_down();
        int const cobj = call();
        features::starcode(cobj).start(S(code), false);
        return text(cobjs.get(cobj, cobj_ivr_state));
    };
    // No permission, then no call.
    EXPECT_EQ(dial("*8142"), "unavail");
    extensions.set(ada.row, extensions_barge, S("42"), false, false);
    extensions.set(ada.row, extensions_teach, S("42"), false, false);
    extensions.set(ada.row, extensions_listen, S("42"), true, false);
    EXPECT_EQ(dial("*8142"), "unavail");
    // A call still ringing a second phone has three legs.
    int const ringing = bobs_call(3);
    EXPECT_EQ(dial("*8142"), "unavail");
    EXPECT_TRUE(relays(bus.take_down()).empty());
    cobjs.delete_row(ringing);
    for (int l : legs.search_list(leg_reference, cobj_decimal(ringing), 10, 0, false))
        legs.delete_row(l);

    bobs_call(2);
    EXPECT_EQ(dial("*8142"), "tap");
    auto down = bus.take_down();
    EXPECT_EQ(relays(down), (std::vector<std::string> {"300>bob", "300>far1", "bob>300", "far1>300"}));
    EXPECT_EQ(named(down, "SetPlayfile").size(), 2u);

    EXPECT_EQ(dial("*8242"), "tap");
    EXPECT_EQ(relays(bus.take_down()), (std::vector<std::string> {"300>bob", "bob>300", "far1>300"}));

    EXPECT_EQ(dial("*8342"), "tap");
    down = bus.take_down();
    EXPECT_TRUE(relays(down).empty());
    auto listeners = named(down, "SetListener");
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].field("CallID"), "bob");
    EXPECT_EQ(listeners[0].field("Add"), "300");
    std::set<int> const listening = legs.search_list(leg_tap, S("listen"), 10, 0, false);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(text(legs.get(*listening.begin(), leg_listener)), text(cobj_decimal(legs.search(leg_call_id, S("bob")))));

    // The tap codes are compared before the wake-up and credit codes: a
    // wake-up code that is a prefix of a barge-in does not take it.
    domains.set(d, domains_code_wakeup, S("*8"), false, false);
    domains.set(d, domains_code_credit, S("*8242"), false, false);
    EXPECT_EQ(dial("*8142"), "tap");
    EXPECT_EQ(dial("*8242"), "tap");
}

TEST(SpellDigits, EachCharacterItsPrompt)
{
    EXPECT_EQ(test_text::text(features::spell_digits(str("7*0#"))), "$a/bi_7.wav $a/bi_star.wav $a/bi_0.wav $a/bi_pound.wav");
    EXPECT_EQ(test_text::text(features::spell_digits(str("a+1"))), "$a/bi_plus.wav $a/bi_1.wav");
    EXPECT_EQ(test_text::text(features::spell_digits(str(""))), "");
}

} // namespace
