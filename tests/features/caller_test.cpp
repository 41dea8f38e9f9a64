// The calls the exchange places, on the call-control tables (the bus mirror
// stands for the SIP side): the first party's devices, their answer and
// rejection, and what each purpose does with a key.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

std::vector<int> handed_to_card;

class CallerObject : public Calls {
protected:
    int d = 0;
    account ada, bob;
    std::vector<std::string> rung; // the renamed Call-IDs of the StartDialogs

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        install_attendant();
        install_caller();
        handed_to_card.clear();
        // Address-book rows of earlier tests would screen the calls.
        adrbook.delete_row();
        extcall_hooks.start_with_destination = [](int cobj) { handed_to_card.push_back(cobj); };
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        bind(ada, "<sip:41@192.0.2.41:5060>", "reg-41a@phone");
        bind(bob, "<sip:42@192.0.2.42:5060>", "reg-42@phone");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        caller_hooks = {};
        extcall_hooks = {};
        adrbook.delete_row(); // the rows these calls left for the next tests
        auto_callbacks.delete_row();
        Calls::TearDown();
    }
    // The StartDialogs among the messages, renamed "17", "18", ...
    std::vector<bus_record> rename(std::vector<bus_record> const& down)
    {
        auto start = named(down, "StartDialog");
        int n = 17 + int(rung.size());
        for (auto const& s : start) {
            std::string const name = std::to_string(n++);
            bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", name}});
            rung.push_back(name);
        }
        return start;
    }
    std::vector<bus_record> key(std::string const& k) { return bus.ask("DialogDTMF", {{"Call-ID", "17"}, {"DTMF", k}}); }
    caller object(account const& a, char const* from, char const* to)
    {
        bus.take_down();
        return caller::call_object(a.user, S(from), S(to));
    }
};

// Three devices: one rejects and the call goes on; another answers and the
// third stops with 1487; the answer hears the click-to-dial prompt; the tag
// marks every leg that rang the first party.
TEST_F(CallerObject, ClickToDialDevicesAnswerAndReject)
{
    bind(ada, "<sip:41@192.0.2.43:5060>", "reg-41b@phone");
    bind(ada, "<sip:41@192.0.2.44:5060>", "reg-41c@phone");
    caller c = object(ada, "<sip:50@example.com>", "\"Ada\" <sip:41@example.com>");
    ASSERT_TRUE(c.start_clickdial(S("41"), S("50"), S("t7"), 30));
    auto start = rename(bus.take_down());
    ASSERT_EQ(start.size(), 3u);
    for (auto const& s : start) {
        EXPECT_NE(s.field("From").find("sip:41@"), std::string::npos) << s.field("From");
        EXPECT_NE(s.field("To").find("sip:50@"), std::string::npos) << s.field("To");
    }
    for (int l : legs.search_list(leg_reference, num(c.cobj), 10, 0, false))
        EXPECT_EQ(text(legs.get(l, leg_tapi)), std::to_string(ada.user) + " t7");

    auto down = response("19", 486);
    EXPECT_TRUE(cobjs.has_row(c.cobj));
    EXPECT_EQ(last_state(down, "17"), "");
    down = response("17", 200);
    EXPECT_EQ(last_state(down, "18"), "1487 Request Terminated");
    EXPECT_NE(played(down).find("aa_clickdial.wav"), std::string::npos) << played(down);
    EXPECT_EQ(timers(down)["c2d"], "30000");
}

// The only device rejecting ends the call with 486.
TEST_F(CallerObject, RejectedByTheOnlyDevice)
{
    caller c = object(ada, "<sip:50@example.com>", "<sip:41@example.com>");
    c.start_mwi(S("41"), 30);
    rename(bus.take_down());
    EXPECT_EQ(last_state(response("17", 603)), "486 Busy Here");
}

// Nobody to ring: the start hangs up at once and says so.
TEST_F(CallerObject, NothingToRing)
{
    account carl = extension(d, {"43"});
    caller c = object(carl, "<sip:50@example.com>", "<sip:43@example.com>");
    EXPECT_FALSE(c.start_clickdial(S("43"), S("50"), S(""), 30));
    EXPECT_FALSE(cobjs.has_row(c.cobj));
    // With cell_c2d "t" but no cell phone the call fails too.
    extensions.set(carl.row, extensions_cell_click2dial, S("t"), true, false);
    caller c2 = object(carl, "<sip:50@example.com>", "<sip:43@example.com>");
    EXPECT_FALSE(c2.start_clickdial2(S("43"), S("50"), S(""), 30));
    EXPECT_FALSE(cobjs.has_row(c2.cobj));
}

// Camp-on: the waiting caller hears that the extension is free; "2" ends
// the call, "1" rings the extension with the waiting caller as From.
TEST_F(CallerObject, CampOnKeys)
{
    struct row {
        char const* key;
        bool bob_rung;
    } const rows[] = {{"2", false}, {"1", true}, {"5", false}};
    for (auto const& r : rows) {
        rung.clear();
        caller c = object(bob, "\"Ada\" <sip:41@example.com>", "\"Bob\" <sip:42@example.com>");
        c.start_camp(S("41"), false, 30);
        auto start = rename(bus.take_down());
        ASSERT_EQ(start.size(), 1u);
        EXPECT_NE(start[0].field("From").find("sip:42@"), std::string::npos) << start[0].field("From");
        auto down = response("17", 200);
        EXPECT_NE(played(down).find("aa_now_available.wav"), std::string::npos) << played(down);
        down = key(r.key);
        auto to_bob = named(down, "StartDialog");
        ASSERT_EQ(to_bob.size(), r.bob_rung ? 1u : 0u) << r.key;
        if (r.bob_rung) {
            EXPECT_EQ(text(cobjs.get(c.cobj, cobj_ivr_type)), "attendant");
            EXPECT_NE(to_bob[0].field("From").find("sip:41@"), std::string::npos) << to_bob[0].field("From");
            EXPECT_NE(to_bob[0].field("To").find("sip:42@"), std::string::npos) << to_bob[0].field("To");
        }
        if (std::string(r.key) == "2") {
            EXPECT_EQ(last_state(down), "486 Busy Here");
        }
        if (std::string(r.key) == "5") {
            EXPECT_EQ(text(cobjs.get(c.cobj, cobj_ivr_state)), "camp");
        }
        cobjs.delete_row();
        legs.delete_row();
    }
}

// A call-back answered becomes a calling-card call charged to the user,
// after the two seconds of silence or at the first key.
TEST_F(CallerObject, CallBackBecomesCallingCard)
{
    account card = make(d, "callingcards", {"80"});
    for (bool by_key : {false, true}) {
        rung.clear();
        handed_to_card.clear();
        caller c = object(ada, "\"Ada\" <sip:41@example.com>", "<sip:42@example.com>");
        c.start_callback(S("42"), num(card.user), num(ada.user), S(""), 20);
        rename(bus.take_down());
        auto down = response("17", 200);
        EXPECT_EQ(played(down), "space20");
        if (by_key)
            key("9");
        else
            eof();
        ASSERT_EQ(handed_to_card, std::vector<int> {c.cobj}) << by_key;
        EXPECT_EQ(text(cobjs.get(c.cobj, cobj_ivr_type)), "extcall");
        EXPECT_EQ(cobjs.get(c.cobj, cobj_ivr_user).value(), card.user);
        EXPECT_EQ(text(cobjs.get(c.cobj, cobj_ivr_var1)), "41");
        cobjs.delete_row();
        legs.delete_row();
    }
}

} // namespace
