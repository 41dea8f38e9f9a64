// Picking up a call that rings another extension: not in its first second,
// so that the phone that rings may answer first; after that the caller's
// leg is found. The call is set up over the bus as the SIP half would.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "features/pickup.h"
#include "foundation/timestamp.h"
#include "tests/callcontrol/callcontrol_support.h"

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

} // namespace
