// Park orbits on the call-control tables: which held call a user parks, the
// orbit it goes to, what the parked party is told over the bus, and which
// parked call a retrieval finds.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "accounts/pending.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "features/orbit.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;

class Orbits : public Calls {
protected:
    int d = 0;
    account ada, bob, o700, o701;
    int call_ids = 0;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        o700 = make(d, "orbits", {"700"});
        o701 = make(d, "orbits", {"701"});
        orbits.set(users.get(o700.user, users_type_index).value(), orbits_reminder_duration, S("false"), false, false);
        orbits.set(users.get(o701.user, users_type_index).value(), orbits_reminder_duration, S("false"), false, false);
    }

    int add_leg(int cobj, int user, str const& state)
    {
        int const l = legs.add_row(false);
        legs.set(l, leg_reference, cobj_decimal(cobj), false, false);
        legs.set(l, leg_call_id, S(std::to_string(100 + ++call_ids)), false, false);
        if (user)
            legs.set(l, leg_extension, cobj_decimal(user), false, false);
        legs.set(l, leg_state, state, false, false);
        return l;
    }

    // A call of the user with an outside party, held by the user since the
    // given time (empty: no hold time); the user's leg and the party's.
    std::pair<int, int> held_call(account const& user, char const* since)
    {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_domain, cobj_decimal(d), false, false);
        cobjs.set(cobj, cobj_ivr_type, S("attendant"), false, false);
        cobjs.set(cobj, cobj_hold_start, S(since), false, false);
        int const mine = add_leg(cobj, user.user, c_holding);
        int const other = add_leg(cobj, 0, c_connected);
        cobjs.set(cobj, cobj_primary_leg, cobj_decimal(mine), false, false);
        return {mine, other};
    }
};

TEST_F(Orbits, TheCallHeldLastIsTheOneParked)
{
    struct row {
        char const* first;
        char const* second;
        int expected; // 1: the first call's leg, 2: the second's
    } const rows[] = {
        {"1000.0", "2000.0", 2},
        {"2000.0", "1000.0", 1},
        {"1000.0", "", 1},
        {"", "1000.0", 2},
        {"1500.0", "1500.0", 1},
        {"", "", 1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " / " + r.second);
        auto const a = held_call(ada, r.first);
        auto const b = held_call(ada, r.second);
        EXPECT_EQ(features::locate_leg(ada.user), r.expected == 1 ? a.first : b.first);
        for (int l : {a.first, a.second, b.first, b.second}) {
            cobjs.delete_row(legs.get(l, leg_reference).value());
            legs.delete_row(l);
        }
    }
    EXPECT_EQ(features::locate_leg(bob.user), 0);
}

TEST_F(Orbits, ParkTakesTheFirstFreeOrbitOfTheList)
{
    extensions.set(ada.row, extensions_orbits, S(" 700 701 "), false, false);
    // 700 holds a call already.
    int const busy = cobjs.add_row(false);
    cobjs.set(busy, cobj_ivr_user, cobj_decimal(o700.user), false, false);
    cobjs.set(busy, cobj_ivr_type, S("orbit"), false, false);
    cobjs.set(busy, cobj_domain, cobj_decimal(d), false, false);
    auto const call = held_call(ada, "1000.0");
    int const cobj = legs.get(call.first, leg_reference).value();
    bus.take_down();
    EXPECT_EQ(features::park_call(ada.user, 0, S("")), o701.user);
    EXPECT_EQ(test_text::text(cobjs.get(cobj, cobj_ivr_type)), "orbit");
    EXPECT_EQ(cobjs.get(cobj, cobj_ivr_user).value(), o701.user);
    EXPECT_EQ(cobjs.get(cobj, cobj_ivr_extension).value(), ada.user);
    EXPECT_EQ(cobjs.get(cobj, cobj_primary_leg).value(), call.second);
    auto const down = bus.take_down();
    // The parked party is answered with music; the parker's line ends.
    auto const music = named(down, "SetMohFile");
    ASSERT_EQ(music.size(), 1u);
    EXPECT_EQ(music[0].field("CallID"), test_text::text(legs.get(call.second, leg_call_id)));
    EXPECT_EQ(test_text::text(legs.get(call.first, leg_state)), "terminated");
    // Found again by the orbit's name, by the list, and through the domain.
    EXPECT_EQ(features::retrieve_call(bob.user, 0, S("701")), cobj);
    EXPECT_EQ(features::retrieve_call(ada.user, 0, S("")), busy);
    EXPECT_EQ(features::retrieve_call(bob.user, 0, S("")), busy);
    EXPECT_EQ(features::retrieve_call(bob.user, 0, S("41")), 0);
    // Both orbits taken: another held call stays where it is.
    auto const next = held_call(ada, "2000.0");
    EXPECT_EQ(features::park_call(ada.user, 0, S("")), 0);
    EXPECT_EQ(features::park_call(ada.user, 0, S("700")), 0);
    EXPECT_EQ(test_text::text(cobjs.get(legs.get(next.first, leg_reference).value(), cobj_ivr_type)), "attendant");
}

// The consoles that watch an orbit see it taken by the park and emptied
// by the retrieval, whoever parked or retrieved.
std::vector<int> told;

TEST_F(Orbits, ConsolesOfTheOrbitAreTold)
{
    told.clear();
    console_state_watched = [](int, int) { return true; };
    console_state_change = [](int account, int, str const&, str const& type) {
        if (type == "orbit")
            told.push_back(account);
    };
    auto const call = held_call(ada, "1000.0");
    int const cobj = legs.get(call.first, leg_reference).value();
    EXPECT_EQ(features::park_call(ada.user, 0, S("700")), o700.user);
    EXPECT_EQ(features::retrieve_call(bob.user, 0, S("700")), cobj);
    console_state_watched = nullptr;
    console_state_change = nullptr;
    EXPECT_EQ(told, (std::vector<int> {o700.user, o700.user}));
}

// The park reminder rings the parker only where the parker can take the
// call now: a phone of the seat the parker sits at, a free line, no
// do-not-disturb. Otherwise it waits 20 seconds and asks again.
TEST_F(Orbits, ParkReminderWaitsForAReachableParker)
{
    install_orbits();
    install_attendant();
    struct row {
        char const* what;
        bool own_phone;    // ada's phone registered
        bool desk_at_bob;  // ada hot-desked at bob's registered phone
        bool busy;         // ada in another call, without call waiting
        bool dnd;
        bool reminded;
    } const rows[] = {
        {"no phone", false, false, false, false, false},
        {"free", true, false, false, false, true},
        {"hot-desked", false, true, false, false, true},
        {"busy", true, false, true, false, false},
        {"do not disturb", true, false, false, true, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        registrations.delete_row();
        if (r.own_phone)
            bind(ada, "<sip:41@192.0.2.11:5060>", "reg-ada@phone");
        if (r.desk_at_bob)
            bind(bob, "<sip:42@192.0.2.12:5060>", "reg-bob@phone");
        extensions.set(ada.row, extensions_cfr, S(r.desk_at_bob ? "42" : ""), false, false);
        extensions.set(ada.row, extensions_callwaiting, S(r.busy ? "false" : ""), false, false);
        extensions.set(ada.row, extensions_dnd, S(r.dnd ? "true" : ""), false, false);
        auto const call = held_call(ada, "1000.0");
        int const cobj = legs.get(call.first, leg_reference).value();
        ASSERT_EQ(features::park_call(ada.user, 0, S("700")), o700.user);
        // The SIP side has confirmed the end of the parker's leg.
        legs.delete_row(call.first);
        int other = 0;
        if (r.busy) {
            other = cobjs.add_row(false);
            add_leg(other, ada.user, c_connected);
        }
        bus.take_down();
        orbit_hooks.on_timeout(cobj, call.second, S("park_reminder"), S(""));
        auto const down = bus.take_down();
        EXPECT_EQ(test_text::text(cobjs.get(cobj, cobj_ivr_type)), r.reminded ? "attendant" : "orbit");
        auto const timers = named(down, "SetDialogTimeout");
        if (r.reminded) {
            EXPECT_FALSE(named(down, "StartDialog").empty());
        } else {
            ASSERT_EQ(timers.size(), 1u);
            EXPECT_EQ(timers[0].field("Arg1"), "park_reminder");
            EXPECT_EQ(timers[0].field("Expires"), "20000");
        }
        cobjs.delete_row();
        legs.delete_row();
    }
    orbit_hooks = {};
    attendant_hooks = {};
}

} // namespace
