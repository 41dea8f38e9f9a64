// Camp-on on the call-control tables: who may camp on, and when a waiting
// request starts its call-back (the bus mirror stands for the SIP side).
#include <gtest/gtest.h>

#include "accounts/numbers.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "features/camp.h"
#include "features/caller.h"
#include "features/starcode.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

class Camp : public Calls {
protected:
    int d = 0;
    account ada, bob;

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        install_attendant();
        install_caller();
        adrbook.delete_row();
        cells.delete_row();
        auto_callbacks.delete_row();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        bind(ada, "<sip:41@192.0.2.41:5060>", "reg-41@phone");
        bind(bob, "<sip:42@192.0.2.42:5060>", "reg-42@phone");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        caller_hooks = {};
        adrbook.delete_row();
        cells.delete_row();
        auto_callbacks.delete_row();
        ctrl_write_registry(ctrl_settings::camp_enabled, str("true"), false);
        Calls::TearDown();
    }
    // A call from the number (from one of ada's phones when local).
    std::pair<int, int> call_from(char const* number, bool local)
    {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_from, S(std::string("<sip:") + number + "@example.com>"), false, false);
        int const l = legs.add_row(false);
        legs.set(l, leg_reference, num(cobj), false, false);
        legs.set(l, leg_extension, local ? num(ada.user) : S(""), false, false);
        return {cobj, l};
    }
    void listed(int account, char const* number, char const* type)
    {
        int const row = adrbook.add_row(false);
        adrbook.set(row, adrbook_user, num(account), false, false);
        adrbook.set(row, adrbook_domain, num(d), false, false);
        adrbook.set(row, adrbook_number, get_global_number(d, S(number)), false, false);
        adrbook.set(row, adrbook_type, S(type), true, false);
    }
    int request(account const& from, account const& to, char const* active)
    {
        int const row = auto_callbacks.add_row(false);
        auto_callbacks.set(row, auto_callback_fuser, num(from.user), false, false);
        auto_callbacks.set(row, auto_callback_tuser, num(to.user), false, false);
        auto_callbacks.set(row, auto_callback_number, S("41"), false, false);
        auto_callbacks.set(row, auto_callback_active, S(active), true, false);
        return row;
    }
    // A call leg of the account that keeps it busy.
    int busy(account const& a)
    {
        int const l = legs.add_row(false);
        legs.set(l, leg_extension, num(a.user), false, false);
        return l;
    }
};

TEST_F(Camp, WhoMayCampOn)
{
    struct row {
        char const* what;
        char const* number;
        bool local;
        char const* setting;
        char const* domain_column;
        char const* list;     // bob's list with the caller, or "cell": a cell phone of the domain
        bool allowed;
    } const rows[] = {
        {"a local caller", "41", true, "true", "", nullptr, true},
        {"an outside caller", "0301555", false, "true", "", nullptr, false},
        {"off by the setting", "41", true, "false", "", nullptr, false},
        {"on by the domain over the setting", "41", true, "false", "true", nullptr, true},
        {"off by the domain", "41", true, "true", "false", nullptr, false},
        {"a white-listed outside caller", "0301555", false, "true", "", "white", true},
        {"a black-listed local caller", "41", true, "true", "", "black", false},
        {"an outside caller with a known cell phone", "0301555", false, "true", "", "cell", true},
    };
    for (auto const& r : rows) {
        adrbook.delete_row();
        cells.delete_row();
        ctrl_write_registry(ctrl_settings::camp_enabled, S(r.setting), false);
        domains.set(d, domains_camp_enabled, S(r.domain_column), false, false);
        if (r.list && std::string(r.list) == "cell") {
            int const c = cells.add_row(false);
            cells.set(c, cells_user, num(ada.user), false, false);
            cells.set(c, cells_number, get_global_number(d, S(r.number)), true, false);
        } else if (r.list) {
            listed(bob.user, r.number, r.list);
        }
        auto const [cobj, l] = call_from(r.number, r.local);
        EXPECT_EQ(allow_camp(cobj, l, d, bob.user), r.allowed) << r.what;
    }
}

// The request waits while the caller is busy, on do-not-disturb or without
// a phone; once it starts, it and the reverse pair are gone and the caller's
// phone rings with bob as the caller.
TEST_F(Camp, RequestStartsOnceBothAreFree)
{
    int const req = request(ada, bob, "false");
    request(bob, ada, "true");
    int const ada_busy = busy(ada);
    bus.take_down();
    check_callbacks(bob.user);
    EXPECT_TRUE(named(bus.take_down(), "StartDialog").empty());
    EXPECT_TRUE(auto_callbacks.has_row(req));

    legs.delete_row(ada_busy);
    extensions.set(ada.row, extensions_dnd, S("true"), true, false);
    check_callbacks(bob.user);
    EXPECT_TRUE(named(bus.take_down(), "StartDialog").empty()) << "rang through do-not-disturb";
    extensions.set(ada.row, extensions_dnd, S("false"), true, false);

    int const bob_busy = busy(bob);
    check_callbacks(ada.user);
    EXPECT_TRUE(named(bus.take_down(), "StartDialog").empty()) << "bob is still busy";
    legs.delete_row(bob_busy);
    check_callbacks(bob.user);
    auto start = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].field("URI").find("sip:41@"), std::string::npos) << start[0].raw;
    EXPECT_NE(start[0].field("From").find("sip:42@"), std::string::npos) << start[0].raw;
    EXPECT_EQ(auto_callbacks.size(), 0);
}

// Bob hung up while ada was still in another call: her own end finds the
// request that waited (not active) for bob.
TEST_F(Camp, WaitingCallerFreeLast)
{
    request(ada, bob, "false");
    bus.take_down();
    check_callbacks(ada.user);
    auto start = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].field("URI").find("sip:41@"), std::string::npos) << start[0].raw;
    EXPECT_EQ(auto_callbacks.size(), 0);
}

TEST_F(Camp, WaitingCallerWithoutPhone)
{
    registrations.delete_row(registrations_tuser, num(ada.user));
    int const req = request(ada, bob, "true");
    bus.take_down();
    check_callbacks(bob.user);
    EXPECT_TRUE(named(bus.take_down(), "StartDialog").empty());
    EXPECT_TRUE(auto_callbacks.has_row(req));
}

// Switching do-not-disturb off by its code frees the extension for the
// call-back that waited for it.
TEST_F(Camp, DoNotDisturbOffStartsTheCallBack)
{
    domains.set(d, domains_code_dndd, S("*79"), true, false);
    extensions.set(ada.row, extensions_dnd, S("true"), true, false);
    request(bob, ada, "true");
    int const cobj = cobjs.add_row(false);
    cobjs.set(cobj, cobj_domain, num(d), false, false);
    cobjs.set(cobj, cobj_ivr_type, S("starcode"), false, false);
    cobjs.set(cobj, cobj_ivr_user, num(ada.user), false, false);
    bus.take_down();
    features::starcode(cobj).start(S("*79"), false);
    auto start = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].field("URI").find("sip:42@"), std::string::npos) << start[0].raw;
    EXPECT_EQ(auto_callbacks.size(), 0);
}

} // namespace
