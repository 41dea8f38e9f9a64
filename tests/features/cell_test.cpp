// Cell phones of extensions: who owns a number, the hours in which they
// ring, the caller who is to be bound to his extension only with its PIN
// (or a caller ID that a trusted trunk asserts), and ringing them.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "callcontrol/teardown.h"
#include "db/timezones.h"
#include "features/cell.h"
#include "features/srvflag.h"
#include "features/pin_guard.h"
#include "foundation/utils_ip.h"
#include "sipserver/blackwhite.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class Cells : public Calls {
protected:
    int d = 0, seven = 0, gw = 0;
    account ada, bob, flag, sam;
    int calls = 0;

    void SetUp() override
    {
        Calls::SetUp();
        // Wrong PINs of an earlier test are not this one's.
        pin_guard_clear();
        bw_clear();
        d = domain("example.com", "", "49", "30");
        seven = domain("seven.example");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        flag = make(d, "srvflags", {"700"});
        sam = extension(seven, {"51"});
        set_extension_parm(ada.user, extensions_cell_display, str("+4915112345678 +4917000000001"));
        set_extension_parm(sam.user, extensions_cell_display, str("5551234"));
        extensions.set(ada.row, extensions_mb_pin, str("2468"), true, false);
        gw = trunks.add_row(false);
        trunks.set(gw, trunks_name, str("gw"), false, false);
        trunks.set(gw, trunks_domain, num(d), false, false);
        trunks.set(gw, trunks_type, str("gateway"), false, false);
        trunks.set(gw, trunks_outbound_proxy, str("gw.example.net:5070"), true, false);
    }
    void TearDown() override
    {
        bw_clear();
        Calls::TearDown();
    }
    // A call object from the number, its leg coming in on the trunk (0:
    // none) from an address that is not loopback.
    int call(char const* from, int trunk, int& cobj)
    {
        cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_domain, num(d), false, false);
        cobjs.set(cobj, cobj_from, S(std::string("<sip:") + from + "@example.com>;tag=1"), false, false);
        cobjs.set(cobj, cobj_to, str("<sip:41@example.com>"), false, false);
        std::string const id = "cell-" + std::to_string(++calls);
        int const leg = leg_create(true, S(id), S(id + "@peer"), cobjs.get(cobj, cobj_from),
            cobjs.get(cobj, cobj_to), cobj, false);
        cobjs.set(cobj, cobj_primary_leg, num(leg), true, false);
        if (trunk)
            legs.set(leg, leg_trunk, num(trunk), false, false);
        legs.set(leg, leg_source, str("udp:192.0.2.9:5060"), false, false);
        return leg;
    }
    void hours(account const& a, str const& column, char const* value)
    {
        extensions.set(a.row, column, str(value), true, false);
    }
};

TEST_F(Cells, OwnersAreFoundByNumberAndBySevenDigits)
{
    ASSERT_EQ(s(cells.get(cells.search(cells_user, num(sam.user)), cells_number)), "5551234");
    struct row {
        int domain;
        char const* number;
        char const* seven_digits;
        int owner;
    } const rows[] = {
        {d, "+4915112345678", "", ada.user},
        {d, "+4917000000001", "", ada.user},
        {d, "+4915112345679", "", 0},
        {seven, "+4915112345678", "", 0}, // another domain's cell
        {seven, "5551234", "", sam.user},
        {seven, "+12125551234", "", 0},
        {seven, "+12125551234", "true", sam.user},
        {seven, "+12125551235", "true", 0},
        {seven, "", "true", 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.number) + " " + r.seven_digits);
        domains.set(r.domain, domains_7digit_cell, str(r.seven_digits), true, false);
        EXPECT_EQ(find_cellphone(r.domain, str(r.number)), r.owner);
    }
}

TEST_F(Cells, HoursAreOwnScheduleOrServiceFlag)
{
    // Today in the extension's zone, so that whole-day ranges decide.
    str const date = timezone_entry::get_localtime(atimestamp::now().get_time(), get_extension_tz(ada.user));
    int const weekday = date.get_field(4, ' ').value();
    str const* const days[] = {&extensions_hours_sun, &extensions_hours_mon, &extensions_hours_tue,
        &extensions_hours_wed, &extensions_hours_thu, &extensions_hours_fri, &extensions_hours_sat};
    str const& today = *days[weekday - 1];
    str const& tomorrow = *days[weekday % 7];
    str const holiday = date.get_field(1, ' ') + str("/") + date.get_field(2, ' ');
    str const flag_number = num(flag.user);
    struct row {
        char const* night;
        char const* today;
        char const* tomorrow;
        char const* holidays;
        char const* flag_state;
        bool rings;
    } const rows[] = {
        {"", "", "", "", "", true},
        {"whatever", "", "", "", "", true},
        {"specify", "0:00-24:00", "", "", "", true},
        {"specify", "", "0:00-24:00", "", "", false},
        {"specify", "", "", "", "", false},
        {"specify", "0:00-24:00", "", "holiday", "", false},
        {"flag", "", "", "", "false", true},
        {"flag", "", "", "", "true", false},
        {"flag", "", "", "", "", false}, // never switched
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.night) + " '" + r.today + "' '" + r.tomorrow + "' " + r.flag_state);
        hours(ada, extensions_cell_night, std::string(r.night) == "flag" ? s(flag_number).c_str() : r.night);
        hours(ada, today, r.today);
        hours(ada, tomorrow, r.tomorrow);
        extensions.set(ada.row, extensions_hours_holiday, std::string(r.holidays).empty() ? str() : holiday, true, false);
        srvflags.set(flag.row, srvflags_state, str(r.flag_state), true, false);
        EXPECT_EQ(check_cellphone_time(ada.user), r.rings);
    }
    // Monday 17:59 rings, 18:00 no longer.
    str const mon = str("8:00-18:00");
    EXPECT_FALSE(get_abs_state(str("2026 03 02 17:59:00 2"), str(), str(), mon, str(), str(), str(), str(), str()));
    EXPECT_TRUE(get_abs_state(str("2026 03 02 18:00:00 2"), str(), str(), mon, str(), str(), str(), str(), str()));
}

TEST_F(Cells, RouterRingsCellsOnlyWithCellTimeAndNotTheCallingOne)
{
    std::set<int> rows;
    str cell_time;
    int cobj = 0;
    call("+4930999999", 0, cobj);
    EXPECT_FALSE(check_cellphone(cobj, d, ada.user, rows, cell_time));
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(cell_time.empty());
    hours(ada, extensions_cell_time, "10");
    EXPECT_TRUE(check_cellphone(cobj, d, ada.user, rows, cell_time));
    EXPECT_EQ(s(cell_time), "10");
    EXPECT_FALSE(check_cellphone(cobj, d, bob.user, rows, cell_time)); // no cells
    EXPECT_TRUE(rows.empty());
    // The cell phone that calls is not rung.
    call("+4915112345678", 0, cobj);
    EXPECT_FALSE(check_cellphone(cobj, d, ada.user, rows, cell_time));
    // Outside its hours.
    call("+4930999999", 0, cobj);
    hours(ada, extensions_cell_night, "specify");
    EXPECT_FALSE(check_cellphone(cobj, d, ada.user, rows, cell_time));
}

TEST_F(Cells, CallerIdBindsTheLegOnlyFromATrustedTrunkInATrustingDomain)
{
    int const untrusted = trunks.add_row(false);
    trunks.set(untrusted, trunks_name, str("cheap"), false, false);
    trunks.set(untrusted, trunks_domain, num(d), true, false);
    trunks.set(gw, trunks_trusted, str("true"), true, false);
    struct row {
        char const* from;
        char const* trust;
        int trunk;
        char const* pin;
        char const* no_vpa;
        cell_caller result;
        int owner;
    } const rows[] = {
        {"+4915112345678", "", gw, "2468", "", cell_caller::ask_pin, ada.user},
        {"+4915112345678", "false", gw, "2468", "", cell_caller::ask_pin, ada.user},
        {"+4915112345678", "t", 0, "2468", "", cell_caller::ask_pin, ada.user},
        {"+4915112345678", "true", untrusted, "2468", "", cell_caller::ask_pin, ada.user},
        {"+4915112345678", "t", gw, "2468", "", cell_caller::bound, ada.user},
        {"+4915112345678", "true", gw, "2468", "", cell_caller::bound, ada.user},
        {"+4915112345678", "true", gw, "", "", cell_caller::stranger, ada.user}, // no PIN: no assistant
        {"+4915112345678", "true", gw, "2468", "true", cell_caller::stranger, ada.user},
        {"+4930999999", "true", gw, "2468", "", cell_caller::stranger, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " trust '" + r.trust + "' trunk " + std::to_string(r.trunk) + " pin '" +
            r.pin + "' no_vpa '" + r.no_vpa + "'");
        domains.set(d, domains_trust_callerid, str(r.trust), true, false);
        extensions.set(ada.row, extensions_mb_pin, str(r.pin), false, false);
        extensions.set(ada.row, extensions_no_vpa, str(r.no_vpa), true, false);
        int cobj = 0;
        int const leg = call(r.from, r.trunk, cobj);
        int owner = -1;
        EXPECT_EQ(call_from_cellphone(cobj, leg, owner), r.result);
        EXPECT_EQ(owner, r.owner);
        bool const bound = r.result == cell_caller::bound;
        EXPECT_EQ(s(legs.get(leg, leg_extension)), bound ? s(num(ada.user)) : "");
        if (r.result != cell_caller::stranger) {
            EXPECT_EQ(s(cobjs.get(cobj, cobj_state)), "connected");
        }
    }
    // A leg that already is an account's is no cell caller.
    domains.set(d, domains_trust_callerid, str("true"), true, false);
    int cobj = 0;
    int const leg = call("+4915112345678", gw, cobj);
    legs.set(leg, leg_extension, num(bob.user), false, false);
    int owner = -1;
    EXPECT_EQ(call_from_cellphone(cobj, leg, owner), cell_caller::stranger);
    EXPECT_EQ(owner, 0);
}

TEST_F(Cells, ThreeWrongPinsHangUpAndWrongPinsBlockTheSource)
{
    str const source = utils::compact_ip(str("192.0.2.9"));
    int cobj = 0;
    int leg = call("+4915112345678", 0, cobj);
    int owner = 0;
    ASSERT_EQ(call_from_cellphone(cobj, leg, owner), cell_caller::ask_pin);
    int tries = 0;
    // The right PIN binds the leg.
    EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("2468"), tries), pin_result::accepted);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(s(legs.get(leg, leg_extension)), s(num(ada.user)));

    leg = call("+4915112345678", 0, cobj);
    EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("1111"), tries), pin_result::retry);
    EXPECT_EQ(check_cell_pin(cobj, leg, owner, str(""), tries), pin_result::retry);
    EXPECT_EQ(s(legs.get(leg, leg_state)), "");
    bus.take_down();
    EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("24680"), tries), pin_result::refused);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(s(legs.get(leg, leg_state)), "terminated");
    auto const down = named(bus.take_down(), "SetDialogState");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].field("StateCode"), "403");
    EXPECT_EQ(s(legs.get(leg, leg_extension)), "");
    EXPECT_TRUE(bw_valid_source(source));

    // Wrong PINs of the next call count on: the source is blocked.
    leg = call("+4915112345678", 0, cobj);
    tries = 0;
    check_cell_pin(cobj, leg, owner, str("0000"), tries);
    EXPECT_FALSE(bw_valid_source(source));

    // A carrier's trunk is never blocked for its callers' mistakes; the
    // call still ends at the third. (The account's own count, which would
    // lock it meanwhile, is the next test's.)
    bw_clear();
    for (int c = 0; c < 2; c++) {
        pin_guard_clear();
        leg = call("+4915112345678", gw, cobj);
        tries = 0;
        EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("1"), tries), pin_result::retry);
        EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("2"), tries), pin_result::retry);
        EXPECT_EQ(check_cell_pin(cobj, leg, owner, str("3"), tries), pin_result::refused);
    }
    EXPECT_TRUE(bw_valid_source(source));
}

// Wrong PINs count against the account whatever the source, a trunk's
// callers too: the setting's number of them locks its PINs, a right one
// then included, for a time that doubles with each lock; a right PIN
// outside a lock starts the count afresh, and the owner's own phone is
// never locked out.
TEST_F(Cells, WrongPinsLockTheAccountWhateverTheSource)
{
    ctrl_write_registry(ctrl_settings::pin_attempts, str("3"), false);
    ctrl_write_registry(ctrl_settings::pin_expires, str("60"), false);
    int cobj = 0;
    rtimestamp const t0 = rtimestamp::now_quick();
    auto at = [&](int s) {
        rtimestamp t = t0;
        t += rtimestamp::s2ticks(s);
        return t;
    };
    struct step {
        char const* what;
        int second;
        bool right;
        pin_verdict verdict;
    } const steps[] = {
        {"a wrong PIN", 0, false, pin_verdict::wrong},
        {"a right one starts the count afresh", 1, true, pin_verdict::admitted},
        {"one wrong", 2, false, pin_verdict::wrong},
        {"two wrong", 3, false, pin_verdict::wrong},
        {"the third locks", 4, false, pin_verdict::locked},
        {"a right one during the lock", 5, true, pin_verdict::locked},
        {"a wrong one during the lock", 63, false, pin_verdict::locked},
        {"the lock of 60 s is over", 65, false, pin_verdict::wrong},
        {"one more", 66, false, pin_verdict::wrong},
        {"the second lock", 67, false, pin_verdict::locked},
        {"it lasts twice as long", 67 + 119, true, pin_verdict::locked},
        {"and then is over", 67 + 121, true, pin_verdict::admitted},
    };
    for (step const& st : steps)
        EXPECT_EQ(pin_counted(call("+4915112345678", gw, cobj), ada.user, st.right, at(st.second)), st.verdict)
            << st.what;
    EXPECT_FALSE(pin_locked(bob.user, at(67 + 121))) << "another account";
    // The owner's own phone, whose leg is the account's, is never locked out.
    for (int i = 0; i < 3; i++)
        pin_counted(call("+4915112345678", gw, cobj), ada.user, false, at(200 + i));
    EXPECT_TRUE(pin_locked(ada.user, at(203)));
    int const own = call("+4915112345678", 0, cobj);
    legs.set(own, leg_extension, num(ada.user), false, false);
    EXPECT_EQ(pin_counted(own, ada.user, true, at(204)), pin_verdict::admitted);
    EXPECT_TRUE(pin_locked(ada.user, at(205))) << "and the lock stays for the others";
    ctrl_write_registry(ctrl_settings::pin_attempts, str("5"), false);
    ctrl_write_registry(ctrl_settings::pin_expires, str("900"), false);
}

TEST_F(Cells, CallCellRingsEveryCellAsACallOfTheTarget)
{
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_name, str("office"), false, false);
    dial_plan.set(plan, dial_plan_domain, num(d), true, false);
    domains.set(d, domains_default_dialplan, num(plan), true, false);
    int const e = dial_plan_entry.add_row(false);
    dial_plan_entry.set(e, dial_plan_entry_id, num(plan), false, false);
    dial_plan_entry.set(e, dial_plan_entry_preference, str("10"), false, false);
    dial_plan_entry.set(e, dial_plan_entry_trunk, num(gw), false, false);
    dial_plan_entry.set(e, dial_plan_entry_pattern, str("*"), true, false);
    hours(ada, extensions_cell_connect, "1 mailbox");
    struct row {
        char const* destination;
        char const* dnd;
        ring_result result;
        size_t legs;
    } const rows[] = {
        {"41", "", ring_result::ringing, 2},
        {"41", "true", ring_result::unavailable, 0},
        {"42", "", ring_result::unavailable, 0}, // no cells
        {"49", "", ring_result::not_existing, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.destination) + " " + r.dnd);
        hours(ada, extensions_dnd, r.dnd);
        int cobj = 0;
        int const leg = call("+4930999999", 0, cobj);
        bus.take_down();
        EXPECT_EQ(call_cell(cobj, leg, str(r.destination)), r.result);
        auto const starts = named(bus.take_down(), "StartDialog");
        EXPECT_EQ(starts.size(), r.legs);
        size_t outside = 0;
        for (int l : legs.search_list(leg_reference, num(cobj), 100, 0, false))
            if (l != leg) {
                outside++;
                EXPECT_EQ(s(legs.get(l, leg_extension)), s(num(ada.user)));
                EXPECT_EQ(s(legs.get(l, leg_connect_symbol)), "1 mailbox");
            }
        EXPECT_EQ(outside, r.legs);
        cobj_hangup(cobj, 487, str("Request Terminated"));
    }
}

} // namespace
