// Connecting, transferring and replacing calls, asked over the bus: the rows
// of two connected calls written straight into their tables, DialogRefer and
// GetDialogState up, and what comes down to the SIP-server half.
#include <regex>

#include "callcontrol/call_table.h"
#include "callcontrol/calls.h"
#include "callcontrol/cdr.h"
#include "db/timezones.h"
#include "callcontrol/connect.h"
#include "callcontrol/pending.h"
#include "callcontrol/transfer.h"
#include "runtime/locks.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// One leg of a connected call as the rows keep it: its bus name, its SIP
// Call-ID and the exchange's own tag and the device's tag of its dialog.
struct leg_spec {
    int account = 0; // 0: a trunk leg
    std::string bus_id, sip_id, own_tag, peer_tag;
    bool inbound = false;
};

class Transfer : public Calls {
protected:
    int d = 0;
    account ada, bob, carl, dora;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        dora = extension(d, {"44"});
        bind(carl, "<sip:43@192.0.2.23:5060>", "reg-c@phone");
        start_call_transfer();
    }

    int leg_of(int cobj, leg_spec const& l)
    {
        std::string const name = l.account == ada.user ? "41" : l.account == bob.user ? "42"
            : l.account == carl.user ? "43" : l.account == dora.user ? "44" : "trunk";
        // The device's From/To as the exchange stores them: for an inbound
        // leg From is the device's (peer tag) and To the exchange's.
        std::string const dev = "<sip:" + name + "@example.com>;tag=" + l.peer_tag;
        std::string const own = "<sip:pbx@example.com>;tag=" + l.own_tag;
        int const leg = leg_create(l.inbound, S(l.bus_id), S(l.sip_id), S(l.inbound ? dev : own),
            S(l.inbound ? own : dev), cobj, false);
        if (l.account) {
            legs.set(leg, leg_extension, num(l.account), false, false);
            legs.set(leg, leg_charge_user, num(l.account), false, false);
        }
        legs.set(leg, leg_state, str("connected"), false, false);
        return leg;
    }

    // A connected call: the caller's leg (primary) and the callee's.
    int call(leg_spec const& caller, leg_spec const& callee, int& a, int& b)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, num(d), false, false);
        cobjs.set(c, cobj_from, S("\"Caller\" <sip:" + caller.bus_id + "@example.com>"), false, false);
        cobjs.set(c, cobj_to, S("<sip:" + callee.bus_id + "@example.com>"), false, false);
        cobjs.set(c, cobj_state, str("connected"), false, false);
        cobjs.set(c, cobj_ivr_type, str("attendant"), false, false);
        a = leg_of(c, caller);
        b = leg_of(c, callee);
        cobjs.set(c, cobj_primary_leg, num(a), false, false);
        return c;
    }

    std::vector<bus_record> refer(std::string const& call_id, std::string const& refer_to)
    {
        return bus.ask("DialogRefer",
            bus_fields {{"Call-ID", call_id}, {"ReferTo", refer_to}, {"ReferredBy", ""}, {"UserAgent", "test"}});
    }

    // "name CallID [StateCode]" of every message, in order.
    static std::vector<std::string> summary(std::vector<bus_record> const& down)
    {
        std::vector<std::string> v;
        for (auto const& m : down) {
            std::string line = m.name + " " + m.field("CallID");
            if (m.name == "SetDialogState")
                line += " " + m.field("StateCode");
            if (m.name == "MoveIVR")
                line += m.field("From") + ">" + m.field("To");
            if (m.name == "ConnectCalls") {
                line.clear();
                line = "ConnectCalls";
                for (auto const& f : m.fields)
                    line += " " + f.second;
            }
            v.push_back(line);
        }
        return v;
    }
};

// The REFER cases: what the call-control half sends down and how the rows
// move.
TEST_F(Transfer, ReferCases)
{
    // ada called bob; bob (leg "12") transfers.
    leg_spec const ada_in {ada.user, "11", "c1@ada", "x11", "a11", true};
    leg_spec const bob_out {bob.user, "12", "c1@ada", "b12", "x12", false};
    leg_spec const bob_in {bob.user, "21", "c2@bob", "x21", "b21", true};
    leg_spec const carl_out {carl.user, "22", "c2@bob", "b22", "c22", false};
    std::string const tags = "%3Bto-tag%3Dx21%3Bfrom-tag%3Db21";

    struct row {
        char const* what;
        std::string call_id;  // of the REFER
        std::string refer_to;
        std::vector<std::string> down;
        bool transferor_ended;  // bob's leg of the first call is terminated
        bool consult_ended;     // bob's leg of the second call is terminated
    } const cases[] = {
        {"blind, name-address", "12", "\"Carl\" <sip:43@example.com;user=phone>",
            {"SetDialogState 12 486", "ClearDialogTimeout 11", "SetMohFile 11", "StartDialog "}, true, false},
        {"blind, plain URI", "12", "sip:43@example.com",
            {"SetDialogState 12 486", "ClearDialogTimeout 11", "SetMohFile 11", "StartDialog "}, true, false},
        {"not dialable: no user", "12", "<sip:example.com>", {}, false, false},
        {"unknown leg", "99", "<sip:43@example.com>", {}, false, false},
        {"attended", "12", "<sip:43@example.com?Replaces=c2%40bob" + tags + ">",
            {"MoveIVR 21>11", "SetDialogState 21 486", "SetDialogState 12 486",
                "SetMohFile 22", "ConnectCalls 22 11", "SetDialogCID 22", "SendReinvite 22"},
            true, true},
        {"Replaces names an unknown Call-ID", "12", "<sip:43@example.com?Replaces=nobody%40x" + tags + ">",
            {"SetDialogState 11 486", "SetDialogState 12 486"}, true, false},
        {"Replaces with wrong tags", "12",
            "<sip:43@example.com?Replaces=c2%40bob%3Bto-tag%3Db21%3Bfrom-tag%3Dx21>",
            {"SetDialogState 11 486", "SetDialogState 12 486"}, true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (int id : cobjs.search_list(2147483647, 0, false))
            cobjs.delete_row(id);
        for (int id : legs.search_list(2147483647, 0, false))
            legs.delete_row(id);
        int a = 0, b = 0, b2 = 0, x = 0;
        int const c1 = call(ada_in, bob_out, a, b);
        int const c2 = call(bob_in, carl_out, b2, x);
        legs.set(a, leg_state, str("onhold"), false, false);
        legs.set(b, leg_state, str("holding"), false, false);
        bus.take_down();
        auto const down = refer(c.call_id, c.refer_to);
        auto got = summary(down);
        // A StartDialog's Call-ID is made afresh.
        for (auto& g : got)
            if (g.rfind("StartDialog ", 0) == 0)
                g = "StartDialog ";
        EXPECT_EQ(got, c.down);
        EXPECT_EQ(s(legs.get(b, leg_state)) == "terminated", c.transferor_ended);
        EXPECT_EQ(s(legs.get(b2, leg_state)) == "terminated", c.consult_ended);
        if (c.refer_to.find("Replaces=c2%40bob%3Bto-tag%3Dx21") != std::string::npos) {
            // ada's leg moved into the second call, now its primary leg.
            EXPECT_EQ(legs.get(a, leg_reference).value(), c2);
            EXPECT_EQ(cobjs.get(c2, cobj_primary_leg).value(), a);
            EXPECT_EQ(s(legs.get(a, leg_state)), "connected");
            EXPECT_EQ(s(legs.get(x, leg_state)), "connected");
            auto cid = named(down, "SetDialogCID");
            ASSERT_EQ(cid.size(), 1u);
            EXPECT_EQ(cid[0].field("From"), "\"Caller\" <sip:11@example.com>");
            EXPECT_EQ(cid[0].field("To"), "<sip:22@example.com>");
            EXPECT_EQ(cid[0].field("Only"), "true");
        } else if (c.down.size() == 4 && c.down[3] == "StartDialog ") {
            // Blind: ada is now the primary leg and carl is rung for her.
            EXPECT_EQ(cobjs.get(c1, cobj_primary_leg).value(), a);
            auto start = named(down, "StartDialog");
            ASSERT_EQ(start.size(), 1u);
            EXPECT_EQ(start[0].field("OtherSide"), "11");
            EXPECT_EQ(start[0].field("URI"), "<sip:43@192.0.2.23:5060>");
            // Nothing is kept as bob's redial number.
            EXPECT_TRUE(get_extension_parm(bob.user, extensions_call_redial).empty());
        }
    }
}

// A party that takes no part in the replaced call and may not pick it up
// cannot take it over by REFER with Replaces; a party with the permission
// can.
TEST_F(Transfer, ReplacesNeedsPartyOrPermission)
{
    int a = 0, b = 0, b2 = 0, x = 0;
    // dora talks to ada; bob talks to carl. dora names bob's dialog.
    call({ada.user, "11", "c1@ada", "x11", "a11", true}, {dora.user, "12", "c1@ada", "d12", "x12", false}, a, b);
    call({bob.user, "21", "c2@bob", "x21", "b21", true}, {carl.user, "22", "c2@bob", "b22", "c22", false}, b2, x);
    std::string const to = "<sip:43@example.com?Replaces=c2%40bob%3Bto-tag%3Dx21%3Bfrom-tag%3Db21>";
    auto down = refer("12", to);
    EXPECT_TRUE(named(down, "MoveIVR").empty());
    EXPECT_TRUE(named(down, "ConnectCalls").empty());
    EXPECT_EQ(s(legs.get(b2, leg_state)), "connected");

    for (int id : cobjs.search_list(2147483647, 0, false))
        cobjs.delete_row(id);
    for (int id : legs.search_list(2147483647, 0, false))
        legs.delete_row(id);
    set_extension_parm(dora.user, extensions_pickup, str("42"));
    call({ada.user, "11", "c1@ada", "x11", "a11", true}, {dora.user, "12", "c1@ada", "d12", "x12", false}, a, b);
    call({bob.user, "21", "c2@bob", "x21", "b21", true}, {carl.user, "22", "c2@bob", "b22", "c22", false}, b2, x);
    down = refer("12", to);
    EXPECT_EQ(named(down, "MoveIVR").size(), 1u);
    EXPECT_EQ(named(down, "ConnectCalls").size(), 1u);
}

// A blind transfer from a trunk leg is dialled as the transferee's account
// only when the trunk accepts redirects; otherwise nobody is hung up.
TEST_F(Transfer, BlindTransferFromTrunk)
{
    int const t = trunks.add_row(false);
    trunks.set(t, trunks_domain, num(d), false, false);
    for (bool redirect : {false, true}) {
        SCOPED_TRACE(redirect);
        for (int id : cobjs.search_list(2147483647, 0, false))
            cobjs.delete_row(id);
        for (int id : legs.search_list(2147483647, 0, false))
            legs.delete_row(id);
        trunks.set(t, trunks_accept_redirect, str(redirect ? "true" : "false"), false, false);
        int a = 0, b = 0;
        call({ada.user, "11", "c1@ada", "x11", "a11", true}, {0, "12", "c1@ada", "t12", "x12", false}, a, b);
        legs.set(b, leg_trunk, num(t), false, false);
        auto down = refer("12", "<sip:43@example.com>");
        if (redirect) {
            EXPECT_EQ(s(legs.get(b, leg_state)), "terminated");
            EXPECT_EQ(named(down, "StartDialog").size(), 1u);
        } else {
            EXPECT_TRUE(down.empty());
            EXPECT_EQ(s(legs.get(b, leg_state)), "connected");
        }
    }
}

// A transfer to the park code goes on as a plain transfer while parking
// fails (no orbits are built yet): the transferring leg is hung up.
TEST_F(Transfer, ParkCodeFallsBackToPlainTransfer)
{
    domains.set(d, domains_code_park, str("*85"), false, false);
    int a = 0, b = 0;
    int const c = call({ada.user, "11", "c1@ada", "x11", "a11", true}, {bob.user, "12", "c1@ada", "b12", "x12", false}, a, b);
    legs.set(b, leg_state, str("holding"), false, false);
    auto down = refer("12", "<sip:*85701@example.com>");
    EXPECT_EQ(s(legs.get(b, leg_state)), "terminated");
    EXPECT_EQ(cobjs.get(c, cobj_primary_leg).value(), a);
}

// connect_two_calls with four forked legs: 1487 to the two that lost, 200
// to the two joined, then ConnectCalls; the caller's timers cleared.
TEST_F(Transfer, ConnectTwoCallsCancelsTheOtherForks)
{
    int const c = cobjs.add_row(false);
    cobjs.set(c, cobj_domain, num(d), false, false);
    int const a = leg_create(true, str("1"), str("s1"), str(), str(), c, false);
    int const b1 = leg_create(false, str("2"), str("s2"), str(), str(), c, false);
    int const b2 = leg_create(false, str("3"), str("s3"), str(), str(), c, false);
    int const b3 = leg_create(false, str("4"), str("s4"), str(), str(), c, false);
    legs.set(a, leg_extension, num(ada.user), false, false);
    set_extension_parm(ada.user, extensions_call_return, str("sip:42@example.com"));
    bus.take_down();
    ctrl_run_mutex.lock();
    connect_two_calls(c, a, str("1"), b2, str("3"), true);
    ctrl_run_mutex.unlock();
    auto down = bus.take_down();
    EXPECT_EQ(summary(down),
        (std::vector<std::string> {"ClearDialogTimeout 1", "SetDialogState 2 1487", "SetDialogState 4 1487",
            "SetMohFile 3", "SetMohFile 1", "SetDialogState 3 200", "SetDialogState 1 200", "ConnectCalls 3 1"}));
    EXPECT_EQ(s(legs.get(b1, leg_state)), "terminated");
    EXPECT_EQ(s(legs.get(b3, leg_state)), "terminated");
    EXPECT_EQ(s(legs.get(b2, leg_state)), "connected");
    EXPECT_EQ(s(legs.get(a, leg_state)), "connected");
    EXPECT_TRUE(get_extension_parm(ada.user, extensions_call_return).empty());
    auto states = named(down, "SetDialogState");
    EXPECT_EQ(states[3].field("AnalyseDTMF"), "true");
    EXPECT_EQ(states[2].field("AnalyseDTMF"), "false");

    // A leg already terminated gets no second message; the only leg kept
    // gets its timers cleared and nothing else.
    ctrl_run_mutex.lock();
    leg_hangup(c, b1, 486, str("Busy Here"));
    int const c2 = cobjs.add_row(false);
    int const only = leg_create(true, str("9"), str("s9"), str(), str(), c2, false);
    dialog_hangup_all_others(c2, only);
    ctrl_run_mutex.unlock();
    EXPECT_EQ(summary(bus.take_down()), std::vector<std::string> {"ClearDialogTimeout 9"});
}

// With in-call codes in the domain each leg of an extension analyses DTMF.
TEST_F(Transfer, RecordKeysTurnOnDtmfForExtensions)
{
    domains.set(d, domains_code_record_start, str("*1"), false, false);
    int a = 0, b = 0;
    call({ada.user, "11", "c1@ada", "x11", "a11", true}, {0, "12", "c1@ada", "t12", "x12", false}, a, b);
    bus.take_down();
    ctrl_run_mutex.lock();
    calls_connect(str("11"), str("12"), true, false);
    ctrl_run_mutex.unlock();
    auto states = named(bus.take_down(), "SetDialogState");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].field("CallID"), "12");
    EXPECT_EQ(states[0].field("AnalyseDTMF"), "false");
    EXPECT_EQ(states[1].field("AnalyseDTMF"), "true");
}

// A new call that replaces bob's held dialog: ada, whom bob held, is joined
// with the new leg; bob's leg is released.
TEST_F(Transfer, ReplaceCallJoinsTheOtherLegOfTheReplacedCall)
{
    int a = 0, b = 0;
    int const c1 = call({ada.user, "11", "c1@ada", "x11", "a11", true}, {bob.user, "12", "c9@pbx", "b12", "x12", false}, a, b);
    legs.set(a, leg_state, str("onhold"), false, false);
    legs.set(b, leg_state, str("holding"), false, false);
    bus.take_down();
    // bob's other device (the same extension) takes the held call over.
    auto down = bus.ask("GetDialogState",
        bus_fields {{"Call-ID", "31"}, {"SIP-ID", "c3@bob"}, {"URI", "sip:41@example.com"},
            {"From", "<sip:42@example.com>;tag=z"}, {"To", "<sip:41@example.com>"},
            {"Replaces", "c9@pbx;to-tag=b12;from-tag=x12"}, {"Transport", "udp:192.0.2.8:5060"}});
    int const n = legs.search(leg_call_id, str("31"));
    ASSERT_NE(n, 0);
    int const c3 = legs.get(n, leg_reference).value();
    EXPECT_NE(c3, c1);
    EXPECT_EQ(legs.get(a, leg_reference).value(), c3);
    EXPECT_EQ(s(legs.get(b, leg_state)), "terminated");
    EXPECT_EQ(s(legs.get(a, leg_state)), "connected");
    EXPECT_EQ(s(legs.get(n, leg_state)), "connected");
    auto connect = named(down, "ConnectCalls");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].fields, (bus_fields {{"CallID", "31"}, {"CallID", "11"}}));
    auto states = named(down, "SetDialogState");
    std::vector<std::string> got;
    for (auto const& m : states)
        got.push_back(m.field("CallID") + " " + m.field("StateCode"));
    EXPECT_EQ(got, (std::vector<std::string> {"12 486", "31 200", "11 200"}));
}

// The status table: nothing without calls; 15 rows per call object and 17
// per leg, every cell escaped; gone with the calls.
TEST_F(Transfer, CallTable)
{
    ctrl_run_mutex.lock();
    EXPECT_TRUE(call_html_table().empty());
    ctrl_run_mutex.unlock();
    int a = 0, b = 0;
    int const c = call({ada.user, "11", "c1@ada", "x11", "a11", true}, {bob.user, "12", "c1@ada", "b12", "x12", false}, a, b);
    cobjs.set(c, cobj_from, str("\"<script>alert(1)</script>\" <sip:41@example.com>"), false, false);
    legs.set(a, leg_source, str("<b>&"), false, false);
    ctrl_run_mutex.lock();
    std::string const t = s(call_html_table());
    ctrl_run_mutex.unlock();
    size_t rows = 0;
    for (size_t i = t.find("<tr>"); i != std::string::npos; i = t.find("<tr>", i + 1))
        rows++;
    EXPECT_EQ(rows, 15u + 2 * 17u);
    EXPECT_EQ(t.find("<script>"), std::string::npos);
    EXPECT_EQ(t.find("<b>"), std::string::npos);
    EXPECT_NE(t.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(t.find("source=&lt;b&gt;&amp;</td>"), std::string::npos);
    EXPECT_NE(t.find("<tr><td colspan=\"2\">cobj=" + std::to_string(c) + " domain=" + std::to_string(d)
                  + " cid=</td></tr>\r\n"),
        std::string::npos);
    EXPECT_NE(t.find("<tr><td width=\"50\"></td><td>leg=" + std::to_string(a) + " reference=" + std::to_string(c)
                  + " call_id=11</td></tr>\r\n"),
        std::string::npos);
    EXPECT_NE(t.find("<tr><td colspan=\"2\"></td></tr>\r\n"), std::string::npos);
    EXPECT_NE(t.find("<tr><td></td><td>tapi=</td></tr>\r\n"), std::string::npos);

    // Once the legs have ended and the call object with them, nothing.
    ctrl_run_mutex.lock();
    legs.delete_row(a);
    legs.delete_row(b);
    cobj_hangup(c, 486, str("Busy Here"));
    EXPECT_TRUE(call_html_table().empty());
    ctrl_run_mutex.unlock();
}

// search_callid: the domain decides among legs with the same Call-ID.
TEST_F(Transfer, SearchCallIdByDomain)
{
    int const other = domain("other.com");
    int const c1 = cobjs.add_row(false);
    cobjs.set(c1, cobj_domain, num(other), false, false);
    int const l1 = leg_create(true, str("1"), str("same@x"), str(), str(), c1, false);
    int const c2 = cobjs.add_row(false);
    cobjs.set(c2, cobj_domain, num(d), false, false);
    int const l2 = leg_create(true, str("2"), str("same@x"), str(), str(), c2, false);
    EXPECT_EQ(search_callid(d, str("same@x"), str(), str()), l2);
    EXPECT_EQ(search_callid(other, str("same@x"), str("a"), str("b")), l1);
    EXPECT_EQ(search_callid(d, str("none@x"), str(), str()), 0);
}

// Callers with user=phone enter the address book once; the expiry is the
// GMT date the days ahead.
TEST_F(Transfer, CallerIntoAddressBook)
{
    int const c = cobjs.add_row(false);
    cobjs.set(c, cobj_domain, num(d), false, false);
    cobjs.set(c, cobj_from, str("\"X\" <sip:+12125551234@example.com;user=phone>;tag=1"), false, false);
    int const e = call_add_adrbook(c, ada.user, d, 30);
    ASSERT_NE(e, 0);
    EXPECT_EQ(s(adrbook.get(e, adrbook_user)), std::to_string(ada.user));
    EXPECT_EQ(s(adrbook.get(e, adrbook_display_number)), "+12125551234");
    time_t const t = time(nullptr) + 30 * 86400;
    tm g {};
    gmtime_r(&t, &g);
    char want[40]; // room for any int, as the compiler cannot bound the fields
    snprintf(want, sizeof want, "%04d%02d%02d", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday);
    EXPECT_EQ(s(adrbook.get(e, adrbook_expires)), want);
    adrbook.set(e, adrbook_expires, str("20000101"), false, false);
    EXPECT_EQ(call_add_adrbook(c, ada.user, d, 30), e);
    EXPECT_EQ(s(adrbook.get(e, adrbook_expires)), "20000101");
    int const whole = call_add_adrbook(c, 0, d, 0);
    EXPECT_NE(whole, e);
    EXPECT_TRUE(adrbook.get(whole, adrbook_user).empty());
    EXPECT_TRUE(adrbook.get(whole, adrbook_expires).empty());
    cobjs.set(c, cobj_from, str("<sip:41@example.com>;tag=1"), false, false);
    EXPECT_EQ(call_add_adrbook(c, ada.user, d, 30), 0);
    cobjs.set(c, cobj_from, str("<sip:example.com;user=phone>"), false, false);
    EXPECT_EQ(call_add_adrbook(c, ada.user, d, 30), 0);
}

} // namespace

namespace {

// Calls as the SIP half asks them: its From carries the device's tag and
// its To the exchange's own.
class TransferOfAskedCalls : public Transfer {
protected:
    std::vector<bus_record> ask(std::string const& id, std::string const& sip_id, std::string const& from,
        std::string const& to)
    {
        return bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", sip_id}, {"URI", "sip:" + to + "@example.com"},
                {"From", "<sip:" + from + "@example.com>;tag=dev-" + id},
                {"To", "<sip:" + to + "@example.com>;tag=pbx-" + id}, {"Transport", "udp:192.0.2.7:5060"}});
    }
};

} // namespace

// An attended transfer of calls set up through GetDialogState: the leg rows
// keep the tags of their dialogs, so a Replaces naming the consultation
// call with both tags is taken, and one with the tags swapped is not. The
// target still rings: no ConnectCalls, but its identity and re-INVITE.
TEST_F(TransferOfAskedCalls, ReplacesMatchesTheTagsOfTheDialog)
{
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        for (int id : cobjs.search_list(2147483647, 0, false))
            cobjs.delete_row(id);
        for (int id : legs.search_list(2147483647, 0, false))
            legs.delete_row(id);
        auto first = ask("11", "c1@ada", "41", "42");
        auto starts = named(first, "StartDialog");
        ASSERT_EQ(starts.size(), 1u);
        int const b = legs.search(leg_sip_id, S(starts[0].field("CallID")));
        ASSERT_NE(b, 0);
        // The slot the SIP half reports for the new leg (UpdateCID).
        std::string const bob_leg = "5";
        legs.set(b, leg_call_id, S(bob_leg), false, false);
        legs.set(b, leg_state, str("holding"), false, false);
        ask("21", "c2@bob", "42", "43");
        int const consult = legs.search(leg_call_id, str("21"));
        EXPECT_NE(s(legs.get(consult, leg_from)).find("tag=dev-21"), std::string::npos);
        EXPECT_NE(s(legs.get(consult, leg_to)).find("tag=pbx-21"), std::string::npos);
        std::string const tags = right ? "%3Bto-tag%3Dpbx-21%3Bfrom-tag%3Ddev-21" : "%3Bto-tag%3Ddev-21%3Bfrom-tag%3Dpbx-21";
        auto down = refer(bob_leg, "<sip:43@example.com?Replaces=c2%40bob" + tags + ">");
        EXPECT_EQ(named(down, "MoveIVR").size(), right ? 1u : 0u);
        EXPECT_TRUE(named(down, "ConnectCalls").empty());
        EXPECT_EQ(named(down, "SetDialogCID").size(), right ? 1u : 0u);
        EXPECT_EQ(named(down, "SendReinvite").size(), right ? 1u : 0u);
        EXPECT_EQ(s(legs.get(consult, leg_state)) == "terminated", right);
    }
}

namespace {

// The records of a transferred call: the transfer closes the call object's
// segments (one IVR record with the talk time so far); the transferring
// extension's leg gives its received-call row when it ends and, since the
// call rings on, a second IVR record with the durations added up.
TEST_F(Transfer, ABlindTransferWritesTheRecordsOfBothStretches)
{
    install_dialog_report_handlers();
    init_timezones();
    init_cdrs_tables();
    ext_cdr.delete_row();
    ivr_cdr.delete_row();
    int a = 0, b = 0;
    int const c = call({ada.user, "11", "c1@ada", "x11", "a11", true}, {bob.user, "12", "c1@ada", "t12", "x12", false},
        a, b);
    cobjs.set(c, cobj_cid, str("c1@ada"), false, false);
    str const connect = atimestamp::now().serialize();
    legs.set(a, leg_connect, connect, false, false);
    legs.set(b, leg_connect, connect, false, false);
    begin_cdr_segment(c, cobj_duration_talk);

    auto down = refer("12", "<sip:43@example.com>");
    ASSERT_EQ(named(down, "StartDialog").size(), 1u);
    ASSERT_EQ(ivr_cdr.count(), 1);
    int const first = ivr_cdr.first();
    EXPECT_EQ(s(ivr_cdr.get(first, ivr_cdr_primary_cid)), "c1@ada");
    EXPECT_FALSE(ivr_cdr.get(first, ivr_cdr_duration_talk).empty());
    EXPECT_TRUE(ivr_cdr.get(first, ivr_cdr_duration_ring).empty());
    // The new target rings.
    EXPECT_EQ(s(cobjs.get(c, cobj_segment_type)), "dr");

    ASSERT_TRUE(legs.has_row(b)) << s(legs.get(b, leg_state));
    bus.ask("DialogHangup", {{"Call-ID", "12"}, {"Reason", ""}, {"Report", ""}});
    EXPECT_FALSE(legs.has_row(b));
    ASSERT_EQ(ext_cdr.count(), 1);
    int const row = ext_cdr.first();
    EXPECT_EQ(s(ext_cdr.get(row, ext_cdr_extension)), std::to_string(bob.user));
    EXPECT_EQ(s(ext_cdr.get(row, ext_cdr_call_type)), "r");
    EXPECT_EQ(s(ext_cdr.get(row, ext_cdr_connect)), s(connect));

    // The transferring leg's end closes the segments again: the ringing of
    // 43 so far, with the talk time of before added up.
    ASSERT_EQ(ivr_cdr.count(), 2);
    int const second = ivr_cdr.last();
    EXPECT_FALSE(ivr_cdr.get(second, ivr_cdr_duration_ring).empty());
    EXPECT_EQ(s(ivr_cdr.get(second, ivr_cdr_duration_talk)), s(ivr_cdr.get(first, ivr_cdr_duration_talk)));

    // The caller gives up while 43 rings: no segment is open, no third
    // record.
    EXPECT_EQ(s(cobjs.get(c, cobj_state)), "alerting");
    bus.ask("DialogHangup", {{"Call-ID", "11"}, {"Reason", ""}, {"Report", ""}});
    EXPECT_EQ(ivr_cdr.count(), 2);
    // The caller dialled and talked before the transfer.
    EXPECT_EQ(ext_cdr.count(), 2);
    EXPECT_EQ(s(ext_cdr.get(ext_cdr.last(), ext_cdr_call_type)), "d");
}

} // namespace
