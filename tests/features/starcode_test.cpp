// The star-code call object on the call-control tables: the state a code
// leads to and what it changes, the keypad dialogue of forwarding, and the
// prompt lists the caller hears. The bus mirror stands for the SIP side.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "features/starcode.h"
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
        d = domain("example.com");
        ada = extension(d, {"41"});
        for (auto const& [column, code] : std::vector<std::pair<str const*, char const*>> {
                 {&domains_code_cfae, "*71"}, {&domains_code_cfad, "*72"}, {&domains_code_dnde, "*78"},
                 {&domains_code_dndd, "*79"}, {&domains_code_bcide, "*67"}, {&domains_code_vme, "*95"},
                 {&domains_code_govm, "*97"}, {&domains_code_intercom, "*90"}, {&domains_code_retrieve, "*86"}})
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
        // Features not built yet answer as an unknown code.
        {"*97", "unavail", nullptr, ""},
        {"*90", "unavail", nullptr, ""},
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

TEST(SpellDigits, EachCharacterItsPrompt)
{
    EXPECT_EQ(test_text::text(features::spell_digits(str("7*0#"))), "$a/bi_7.wav $a/bi_star.wav $a/bi_0.wav $a/bi_pound.wav");
    EXPECT_EQ(test_text::text(features::spell_digits(str("a+1"))), "$a/bi_plus.wav $a/bi_1.wav");
    EXPECT_EQ(test_text::text(features::spell_digits(str(""))), "");
}

} // namespace
