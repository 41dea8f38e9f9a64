#include <algorithm>
#include <string>
#include <vector>

#include "callcontrol/calls.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// A call that left through a trunk with a rate, as trunk call placement
// leaves it: the caller's leg "17" and the outgoing trunk leg "5" with its
// charge columns. The trunk's answer and the charging ticks come over the
// real bus; what call control sends back is read off it. The ticks ride the
// trunk leg, whose money it is.
class Charging : public Calls {
protected:
    int d = 0;
    account ada;

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        d = domain("example.com");
        ada = extension(d, {"41"});
    }

    struct rate_columns {
        std::string price = "0.10 EUR";
        std::string period = "60";
        std::string upfront;
    };

    int call(rate_columns const& r)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, num(d), false, false);
        int const a = leg_create(true, str("17"), str("17@caller"), str("<sip:41@example.com>;tag=a"),
            str("<sip:+4930555@example.com>"), c, false);
        legs.set(a, leg_extension, num(ada.user), false, false);
        cobjs.set(c, cobj_primary_leg, num(a), false, false);
        legs.set(a, leg_state, str("ringback"), false, false);
        int const b = leg_create(false, str("5"), str("s5"), str(), str(), c, false);
        legs.set(b, leg_charge_user, num(ada.user), false, false);
        legs.set(b, leg_charge_remote_party, str("+4930555"), false, false);
        legs.set(b, leg_charge_price, S(r.price), false, false);
        legs.set(b, leg_charge_duration, S(r.period), false, false);
        legs.set(b, leg_charge_cost, S(r.upfront), false, false);
        return c;
    }

    std::vector<bus_record> answer()
    {
        return bus.ask("DialogResponse",
            {{"Call-ID", "5"}, {"CSeq", "1"}, {"Code", "200"}, {"Method", "INVITE"}, {"State", "sendrecv"},
                {"Redirect", ""}, {"Explanation", "OK"}, {"HasSdp", "false"}});
    }
    std::vector<bus_record> tick(char const* name = "tocrg")
    {
        return bus.ask("DialogTimoutReport", {{"Call-ID", "5"}, {"Arg1", name}, {"Arg2", ""}});
    }
    static void clear_calls()
    {
        for (int id : cobjs.search_list(2147483647, 0, false))
            cobjs.delete_row(id);
        for (int id : legs.search_list(2147483647, 0, false))
            legs.delete_row(id);
    }
    // The legs the charge timers were armed on.
    static std::vector<std::string> timer_legs(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& m : down)
            if (m.name == "SetDialogTimeout" && m.field("Arg1").rfind("tocrg", 0) == 0)
                out.push_back(m.field("CallID"));
        return out;
    }

    // One line per message that charging sends: the advice of charge with
    // its amount, the timers with their time, the tones, the hang-ups.
    static std::vector<std::string> summary(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& m : down) {
            if (m.name == "SendAOC") {
                std::string const aoc = m.field("AOC");
                size_t const a = aoc.find("<currency-amount>") + 17;
                size_t const c = aoc.find("<currency-id>") + 13;
                out.push_back("AOC " + m.field("CallID") + " " + aoc.substr(a, aoc.find('<', a) - a) + " "
                    + aoc.substr(c, aoc.find('<', c) - c));
            } else if (m.name == "SetDialogTimeout" && m.field("Arg1").rfind("tocrg", 0) == 0) {
                out.push_back(m.field("Arg1") + " " + m.field("Expires"));
            } else if (m.name == "SetPlayfile") {
                std::string const f = m.field("PlayFile");
                out.push_back("play " + f.substr(f.rfind('/') + 1));
            } else if (m.name == "SetDialogState" && m.field("StateCode") == "486") {
                out.push_back("486 " + m.field("CallID"));
            }
        }
        return out;
    }
};

TEST_F(Charging, EveryPeriodIsChargedAndAdvisedUntilTheCreditRunsOut)
{
    users.set(ada.user, users_credit, str("0.30"), true, false);
    domains.set(d, domains_charge_beep, str("always"), true, false);
    call({});
    EXPECT_EQ(summary(answer()), (std::vector<std::string> {"tocrgend 181000", "tocrg 60000", "AOC 17 0.10 EUR"}))
        << "the answer charges the first period without a tone";
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.20");
    EXPECT_EQ(summary(tick()), (std::vector<std::string> {"tocrg 60000", "play bi_charge1.wav", "AOC 17 0.20 EUR"}));
    EXPECT_EQ(summary(tick()), (std::vector<std::string> {"tocrg 60000", "play bi_charge3.wav", "AOC 17 0.30 EUR"}))
        << "the last covered period warns";
    EXPECT_EQ(summary(tick()), (std::vector<std::string> {"486 17", "486 5"}));
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.00");
}

TEST_F(Charging, TonesFollowTheDomainSetting)
{
    struct beep_case {
        char const* beep;
        std::vector<std::string> second, third;
    };
    std::vector<beep_case> const cases = {
        {"", {"tocrg 60000", "AOC 17 0.20 EUR"}, {"tocrg 60000", "play bi_charge3.wav", "AOC 17 0.30 EUR"}},
        {"never", {"tocrg 60000", "AOC 17 0.20 EUR"}, {"tocrg 60000", "AOC 17 0.30 EUR"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.beep);
        clear_calls();
        users.set(ada.user, users_credit, str("0.30"), true, false);
        domains.set(d, domains_charge_beep, str(c.beep), true, false);
        call({});
        answer();
        EXPECT_EQ(summary(tick()), c.second);
        EXPECT_EQ(summary(tick()), c.third);
    }
}

TEST_F(Charging, UpFrontAmountsCurrencyAndUnchargedCalls)
{
    // The up-front amount is charged, but the first period is not covered.
    users.set(ada.user, users_credit, str("0.15"), true, false);
    call({"0.10", "30", "0.10"});
    EXPECT_EQ(summary(answer()), (std::vector<std::string> {"486 17", "486 5"}));
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.05");

    // Up-front and period: the cost counts both; no currency, an empty id.
    clear_calls();
    users.set(ada.user, users_credit, str("1"), true, false);
    call({"0.10", "30", "0.10"});
    EXPECT_EQ(summary(answer()), (std::vector<std::string> {"tocrgend 271000", "tocrg 30000", "AOC 17 0.20 "}));
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.80");

    // A trunk without rates: nothing.
    clear_calls();
    call({"", "", ""});
    EXPECT_TRUE(summary(answer()).empty());
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.80");
}

TEST_F(Charging, TheCreditAtTheStartBoundsTheCallWhenATickIsLost)
{
    users.set(ada.user, users_credit, str("0.20"), true, false);
    call({});
    EXPECT_EQ(summary(answer()), (std::vector<std::string> {"tocrgend 121000", "tocrg 60000", "AOC 17 0.10 EUR"}));
    // The ticks never come; the bound does.
    EXPECT_EQ(summary(tick("tocrgend")), (std::vector<std::string> {"486 17", "486 5"}));

    // A credit the arithmetic cannot hold is no credit: the call ends at
    // the answer.
    clear_calls();
    users.set(ada.user, users_credit, str("12345678901"), true, false);
    call({});
    EXPECT_EQ(summary(answer()), (std::vector<std::string> {"486 17", "486 5"}));
}

TEST_F(Charging, OnlyTheFirstAnswerOfTheLegCharges)
{
    users.set(ada.user, users_credit, str("1"), true, false);
    call({"0.10 EUR", "60", "0.05"});
    auto const first = answer();
    EXPECT_EQ(summary(first), (std::vector<std::string> {"tocrgend 541000", "tocrg 60000", "AOC 17 0.15 EUR"}));
    EXPECT_EQ(timer_legs(first), (std::vector<std::string> {"5", "5"})) << "the timers ride the charged leg";
    // The provider repeats its 200 (our ACK was lost): nothing more.
    auto const again = answer();
    EXPECT_TRUE(summary(again).empty()) << testing::PrintToString(summary(again));
    EXPECT_TRUE(named(again, "ConnectCalls").empty());
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.85");
}

// The caller leaves the outside call, as a blind transfer or a park leaves
// it: the trunk leg stays with a new party, in its call object or in
// another one. Its ticks go on charging the account that placed it, and
// the advice goes to whoever is connected to it now.
TEST_F(Charging, TheChargeFollowsTheTrunkLegWhenTheCallerLeaves)
{
    struct leave_case {
        char const* name;
        bool other_call_object;
        bool new_party;
    };
    leave_case const cases[] = {
        {"blind transfer", false, true},
        {"parked", true, false},
        {"picked up from the orbit", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear_calls();
        users.set(ada.user, users_credit, str("0.30"), true, false);
        int const co = call({});
        answer();
        int const trunk_leg = legs.search(leg_call_id, str("5"));
        legs.delete_row(legs.search(leg_call_id, str("17")));
        int target = co;
        if (c.other_call_object) {
            target = cobjs.add_row(false);
            cobjs.set(target, cobj_domain, num(d), false, false);
            legs.set(trunk_leg, leg_reference, num(target), false, false);
            cobjs.set(target, cobj_primary_leg, num(trunk_leg), false, false);
        }
        if (c.new_party)
            leg_create(false, str("18"), str("s18"), str(), str(), target, false);
        auto const second = tick();
        std::vector<std::string> want = {"tocrg 60000"};
        if (c.new_party)
            want.push_back("AOC 18 0.20 EUR");
        EXPECT_EQ(summary(second), want);
        EXPECT_EQ(timer_legs(second), (std::vector<std::string> {"5"}));
        EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.10");
        tick();
        auto const end = summary(tick());
        EXPECT_NE(std::find(end.begin(), end.end(), "486 5"), end.end()) << testing::PrintToString(end);
        EXPECT_EQ(s(users.get(ada.user, users_credit)), "0.00");
    }
}

// A client matter code bills the extension's client: the party outside
// cannot set or change it.
TEST_F(Charging, OnlyTheExtensionsOwnLegKeysTheClientMatterCode)
{
    int const co = call({"", "", ""});
    answer();
    bus.ask("CMC", {{"Call-ID", "5"}, {"Cmc", "999"}});
    EXPECT_EQ(s(cobjs.get(co, cobj_cmc)), "");
    bus.ask("CMC", {{"Call-ID", "17"}, {"Cmc", "4711"}});
    EXPECT_EQ(s(cobjs.get(co, cobj_cmc)), "4711");
    bus.ask("CMC", {{"Call-ID", "5"}, {"Cmc", "999"}});
    EXPECT_EQ(s(cobjs.get(co, cobj_cmc)), "4711");
}

} // namespace
