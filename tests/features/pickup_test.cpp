// Picking up a call that rings another extension: not in its first second,
// so that the phone that rings may answer first; after that the caller's
// leg is found. The call is set up over the bus as the SIP half would.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "features/pickup.h"
#include "foundation/timestamp.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace callcontrol_test;

class Pickup : public Calls {
protected:
    int d = 0;
    account ada, bob, carl;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-b@phone");
    }

    // Ada's call (leg "17") rings bob's phone (leg "5"); the call object.
    int ringing_call()
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"}, {"URI", "sip:42@example.com"},
                {"From", "<sip:41@example.com>;tag=f1"}, {"To", "<sip:42@example.com>"}, {"Trunk", ""},
                {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
        auto starts = named(down, "StartDialog");
        EXPECT_EQ(starts.size(), 1u);
        if (starts.empty())
            return 0;
        bus.ask("UpdateCID", {{"Old", starts[0].field("CallID")}, {"New", "5"}});
        bus.ask("DialogResponse", {{"Call-ID", "5"}, {"CSeq", "1"}, {"Code", "180"}, {"Method", "INVITE"},
                                      {"State", ""}, {"Redirect", ""}, {"Explanation", "Ringing"}, {"HasSdp", "false"}});
        return legs.get(legs.search(leg_call_id, S("17")), leg_reference).value();
    }
};

// The wall-clock time that many milliseconds ago, as the call object keeps
// it. Time only runs on while the test looks, so the rows that must be
// refused keep a margin below the second.
str ms_ago(int ms)
{
    atimestamp const now = atimestamp::now();
    long long const t = static_cast<long long>(now.get_time()) * 1000 + now.get_ms() - ms;
    return S(std::to_string(t / 1000) + "." + std::to_string(t % 1000));
}

TEST_F(Pickup, DirectedPickupWaitsForTheFirstSecondOfRinging)
{
    int const cobj = ringing_call();
    ASSERT_NE(cobj, 0);
    int const caller = legs.search(leg_call_id, S("17"));
    struct row {
        int rung_ms; // how long ago the ringing began
        bool taken;
    } const rows[] = {{0, false}, {800, false}, {1000, true}, {5000, true}};
    for (auto const& r : rows) {
        cobjs.set(cobj, cobj_segment_start, ms_ago(r.rung_ms), false, false);
        EXPECT_EQ(features::directed_pickup(carl.user, 0, S("42"), true), r.taken ? caller : 0) << r.rung_ms;
    }
    // Bob's calls are for 44 to watch, not for carl to take.
    users.set(bob.user, users_dialog_subscribe, S("44"), false, false);
    EXPECT_EQ(features::directed_pickup(carl.user, 0, S("42"), true), 0);
    users.set(bob.user, users_dialog_subscribe, S("43"), false, false);
    EXPECT_EQ(features::directed_pickup(carl.user, 0, S("42"), true), caller);
}

// Without a pickup list the whole domain is searched: each call found there
// must have rung its second, and the phone it rings must let the picker
// watch its calls.
TEST_F(Pickup, UndirectedPickupChecksEachCandidate)
{
    int const cobj = ringing_call();
    ASSERT_NE(cobj, 0);
    int const caller = legs.search(leg_call_id, S("17"));
    struct row {
        int rung_ms;
        char const* watchers; // bob's dialog_subscribe
        bool taken;
    } const rows[] = {
        {0, "", false},
        {800, "", false},
        {1000, "", true},
        {5000, "44", false},
        {5000, "43 44", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.watchers);
        cobjs.set(cobj, cobj_segment_start, ms_ago(r.rung_ms), false, false);
        users.set(bob.user, users_dialog_subscribe, S(r.watchers), false, false);
        EXPECT_EQ(features::undirected_pickup(carl.user, 0), r.taken ? caller : 0) << r.rung_ms;
    }
}

// Group calls written straight into the tables: the feature, its state and
// how long it has been in it, and the caller's leg.
class GroupPickup : public Pickup {
public:
    account hunt_group, queue, node, room, desk;
    struct call {
        char const* type;
        char const* state;
        int seconds; // in that state
    };

    void SetUp() override
    {
        Pickup::SetUp();
        hunt_group = make(d, "hunts", {"600"});
        queue = make(d, "acds", {"500"});
        node = make(d, "ivrnodes", {"700"});
        room = make(d, "conferences", {"800"});
        desk = make(d, "attendants", {"900"});
    }
    void TearDown() override
    {
        clear();
        Pickup::TearDown();
    }
    void clear()
    {
        for (int l : placed)
            legs.delete_row(l);
        for (int c : objects)
            cobjs.delete_row(c);
        placed.clear();
        objects.clear();
    }
    // The calls of the owner; their callers' legs in the same order.
    std::vector<int> place(account const& owner, std::vector<call> const& calls)
    {
        std::vector<int> out;
        for (call const& k : calls) {
            int const c = cobjs.add_row(false);
            atimestamp since = atimestamp::now();
            since.add_s(-k.seconds);
            cobjs.set(c, cobj_ivr_type, S(k.type), false, false);
            cobjs.set(c, cobj_ivr_user, num(owner.user), false, false);
            cobjs.set(c, cobj_ivr_state, S(k.state), false, false);
            cobjs.set(c, cobj_domain, num(d), false, false);
            cobjs.set(c, cobj_segment_start, since.serialize(), false, false);
            int const l = legs.add_row(false);
            legs.set(l, leg_reference, num(c), false, false);
            legs.set(l, leg_call_id, S("caller-" + std::to_string(c)), false, false);
            cobjs.set(c, cobj_primary_leg, num(l), true, false);
            objects.push_back(c);
            placed.push_back(l);
            out.push_back(l);
        }
        return out;
    }
    std::vector<int> objects, placed;
};

// A hunt-group call is taken until a member answers it; a queue call that
// rings an agent before the one offered next, and that before the caller
// who has waited longest; an IVR node's call as it is; nothing of an
// account whose calls are not for picking up.
TEST_F(GroupPickup, DirectedPickupOfGroupCalls)
{
    struct row {
        char const* what;
        account GroupPickup::*owner;
        char const* target;
        std::vector<call> calls;
        int taken; // index into calls, -1 for none
    } const rows[] = {
        {"hunt call answered", &GroupPickup::hunt_group, "600", {{"hunt", "connected", 5}}, -1},
        {"hunt call still hunting", &GroupPickup::hunt_group, "600",
            {{"hunt", "connected", 5}, {"hunt", "stage1", 5}}, 1},
        {"queue: ringing before waiting", &GroupPickup::queue, "500",
            {{"acd", "waiting", 30}, {"acd", "ringing", 5}}, 1},
        {"queue: next before waiting", &GroupPickup::queue, "500", {{"acd", "waiting", 30}, {"acd", "next", 5}}, 1},
        {"queue: the longest waiting", &GroupPickup::queue, "500",
            {{"acd", "waiting", 5}, {"acd", "waiting", 30}, {"acd", "waiting", 10}}, 1},
        {"queue: welcome still playing", &GroupPickup::queue, "500", {{"acd", "init", 5}}, -1},
        {"queue: answered by an agent", &GroupPickup::queue, "500", {{"acd", "connected", 5}}, -1},
        {"IVR node", &GroupPickup::node, "700", {{"ivrnode", "menu", 5}}, 0},
        {"conference room", &GroupPickup::room, "800", {{"conference", "conference", 5}}, -1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int> const callers = place(this->*r.owner, r.calls);
        EXPECT_EQ(features::directed_pickup(carl.user, 0, S(r.target), true), r.taken < 0 ? 0 : callers[r.taken]);
        clear();
    }
    // The account whose calls cannot be picked up is named when asked for.
    for (bool const flag : {true, false}) {
        test_support::open_test_log("pickup");
        EXPECT_EQ(features::directed_pickup(carl.user, 0, S("900"), flag), 0);
        EXPECT_EQ(test_support::logged_exactly("Cannot perform directed pick up for account 900 with type attendants"),
            flag);
    }
}

// Without a pickup list: an open hunt-group call first, then a ringing
// extension call, then the queue's calls in the queue's order. With a list:
// its entries in order, one whose calls cannot be taken passed over.
TEST_F(GroupPickup, UndirectedPickupOrder)
{
    int const extension_call = ringing_call();
    ASSERT_NE(extension_call, 0);
    cobjs.set(extension_call, cobj_segment_start, ms_ago(5000), false, false);
    int const extension_caller = legs.search(leg_call_id, S("17"));
    int const waiting = place(queue, {{"acd", "waiting", 30}})[0];
    int const next = place(queue, {{"acd", "next", 5}})[0];
    int const hunting = place(hunt_group, {{"hunt", "stage0", 5}})[0];
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), hunting);
    cobjs.set(legs.get(hunting, leg_reference).value(), cobj_ivr_state, S("connected"), false, false);
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), extension_caller);
    cobjs.set(extension_call, cobj_state, c_connected, false, false);
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), next);
    cobjs.set(legs.get(next, leg_reference).value(), cobj_ivr_state, S("connected"), false, false);
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), waiting);

    extensions.set(carl.row, extensions_pickup, S("900 800 500"), true, false);
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), waiting);
    extensions.set(carl.row, extensions_pickup, S("900 800"), true, false);
    test_support::open_test_log("pickup list");
    EXPECT_EQ(features::undirected_pickup(carl.user, 0), 0);
    // The list's entries are tried quietly; only the failure is logged.
    EXPECT_FALSE(test_support::logged_containing("Cannot perform directed pick up"));
    EXPECT_TRUE(test_support::logged_exactly("Undirected call pickup failed"));
}

} // namespace
