// Outside calls on the call-control bus: the completion rule and client
// matter codes as tables, a calling card used from outside (extension and
// PIN, then a number), wrong PINs, failover and alternative numbers, the
// time limit, the PIN that ends a running outside call, and the answers of
// a calling-card server. What the trunk does with a StartDialog is the
// daemon test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/rates.h"
#include "callcontrol/calls.h"
#include "foundation/utils.h"
#include "queues/extcall.h"
#include "features/pin_guard.h"
#include "sipserver/blackwhite.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// The tag of the last request to the calling-card server.
std::string& last_tag()
{
    static std::string t;
    return t;
}

bool keep_tag(str const& t, str const&, card_request const&,
    void (*)(str const&, str const&, str const&, int, str const&, str const&))
{
    last_tag() = test_text::text(t);
    return true;
}

std::string envelope(std::string const& inner)
{
    return "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>" + inner +
        "</env:Body></env:Envelope>";
}

TEST(CompletionRule, Cases)
{
    struct row {
        char const* rule;
        char const* digits;
        char result;
    } const rows[] = {
        {"nanpa", "1234567", ' '},
        {"nanpa", "12345678901", '#'},
        {"nanpa", "15551234", '#'},
        {"nanpa", "15561234", ' '},
        {"nanpa", "011", 'T'},
        {"nanpa", "01149301234", 'T'},
        {"nanpa", "911", '#'},
        {"nanpa", "211", '#'},
        {"nanpa", "111", ' '},
        {"nanpa", "6171234567", '#'},
        {"nanpa", "617123456", ' '},
        {"nanpa", "", ' '},
        {"row", "4", 'T'},
        {"row", "0049301234", 'T'},
        {"", "6171234567", ' '},
        {"other", "911", ' '},
    };
    for (row const& r : rows)
        EXPECT_EQ(check_autodial(str(r.digits), str(r.rule)), r.result) << r.rule << " " << r.digits;
}

class OutsideCalls : public Calls {
protected:
    int d = 0, gw = 0, gw2 = 0, plan = 0;
    account ada, bob, card;
    int calls = 0;
    std::string out; // the Call-ID of the last outside leg started

    void SetUp() override
    {
        Calls::SetUp();
        // Wrong PINs of an earlier test are not this one's.
        pin_guard_clear();
        init_rate_table();
        init_cdrs_tables();
        trunk_cdr.delete_row();
        ctrl_write_registry(ctrl_settings::cdr_keep, str("1000w"), false);
        // A background table: its rows outlive the tables of one test.
        rates.delete_row();
        install_dialog_report_handlers();
        install_extcall();
        bw_clear();
        d = domain("example.com", "", "49", "30");
        ada = extension(d, {"41"});
        extensions.set(ada.row, extensions_mb_pin, str("4321"), true, false);
        // The caller at the card: any phone may reach it.
        bob = extension(d, {"42"});
        card = make(d, "callingcards", {"800"});
        gw = trunk("gw", "gw.example.net");
        gw2 = trunk("gw2", "gw2.example.net");
        plan = dial_plan.add_row(false);
        dial_plan.set(plan, dial_plan_name, str("office"), false, false);
        dial_plan.set(plan, dial_plan_domain, num(d), true, false);
        domains.set(d, domains_default_dialplan, num(plan), true, false);
        entry(10, gw, "0*");
        entry(20, gw2, "0*");
    }
    void TearDown() override
    {
        bw_clear();
        rates.delete_row();
        trunk_cdr.delete_row();
        extcall_web.post = nullptr;
        Calls::TearDown();
    }

    int trunk(char const* name, char const* proxy)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(name), false, false);
        trunks.set(t, trunks_domain, num(d), false, false);
        trunks.set(t, trunks_type, str("gateway"), false, false);
        trunks.set(t, trunks_outbound_proxy, str(proxy), true, false);
        return t;
    }
    void entry(int pref, int t, char const* pattern, char const* cmc = "")
    {
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, num(plan), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, num(pref), false, false);
        dial_plan_entry.set(e, dial_plan_entry_trunk, num(t), false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, str(pattern), false, false);
        dial_plan_entry.set(e, dial_plan_entry_cmc, str(cmc), false, false);
        dial_plan_entry.set(e, dial_plan_entry_replacement, str(pattern), true, false);
    }

    // A new call from the number to the account; its Call-ID.
    std::string call(std::string const& from, std::string const& to, std::vector<bus_record>* down = nullptr,
        std::string const& source = "udp:192.0.2.7:5060")
    {
        std::string const id = "x" + std::to_string(++calls);
        auto got = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:" + to + "@example.com"},
                {"From", "<sip:" + from + "@example.com>;tag=f1"}, {"To", "<sip:" + to + "@example.com>"},
                {"Trunk", ""}, {"Replaces", ""}, {"Codec", ""}, {"Identity", ""}, {"Id", ""},
                {"Transport", source}, {"Privacy", "false"}});
        if (down)
            *down = got;
        return id;
    }
    std::vector<bus_record> keys(std::string const& id, std::string const& k)
    {
        std::vector<bus_record> all;
        for (char c : k)
            for (auto& r : bus.ask("DialogDTMF", {{"Call-ID", id}, {"DTMF", std::string(1, c)}}))
                all.push_back(r);
        return all;
    }
    static std::string files(std::vector<bus_record> const& down, std::string const& id)
    {
        std::string r;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == id && !m.field("PlayFile").empty())
                r += m.field("PlayFile") + " ";
        return r;
    }
    static std::string state_of(std::vector<bus_record> const& down, std::string const& id)
    {
        return last_state(down, id);
    }
    // The outside legs started: their URIs. Each gets its slot's name as
    // the SIP side reports it; `out` is the last one's.
    std::vector<std::string> started(std::vector<bus_record> const& down)
    {
        std::vector<std::string> uris;
        for (auto const& m : named(down, "StartDialog")) {
            uris.push_back(m.field("URI"));
            out = "slot" + std::to_string(++slots);
            bus.ask("UpdateCID", {{"Old", m.field("CallID")}, {"New", out}});
        }
        return uris;
    }
    int slots = 0;
    // The keys typed against a PIN are kept as their count and digest.
    static bool digest_of(std::string const& column, int count)
    {
        std::string const head = std::to_string(count) + ":";
        return column.size() == head.size() + 64 && column.compare(0, head.size(), head) == 0;
    }
    static int cobj_of(std::string const& id)
    {
        int const leg = legs.search(leg_call_id, S(id));
        return legs.get(leg, leg_reference).value();
    }
    // Every column of the call's row, to look for a secret in it.
    static std::string whole_row(int cobj)
    {
        std::string all;
        for (str const* c : {&cobj_ivr_state, &cobj_ivr_files, &cobj_ivr_var1, &cobj_ivr_var2, &cobj_ivr_var3,
                 &cobj_ivr_var4, &cobj_ivr_var5, &cobj_ivr_var6, &cobj_ivr_var7})
            all += s(cobjs.get(cobj, *c)) + "|";
        return all;
    }
    // A calling-card caller from outside who typed the extension and PIN.
    std::string identified(std::vector<bus_record>* down = nullptr)
    {
        std::string const id = call("42", "800");
        keys(id, "41");
        auto got = keys(id, "4321");
        if (down)
            *down = got;
        return id;
    }
};

// The DISA road: the card answers and asks for the extension, then its PIN,
// then the number, which goes out on the first trunk charged to the
// extension. The PIN never sits in the call's row.
TEST_F(OutsideCalls, CallingCardFromOutsideWithExtensionAndPin)
{
    std::vector<bus_record> down;
    std::string const id = call("42", "800", &down);
    EXPECT_EQ(state_of(down, id), "200 Ok");
    EXPECT_NE(files(down, id).find("ex_enter_extension_number.wav"), std::string::npos) << files(down, id);
    down = keys(id, "41");
    EXPECT_NE(files(down, id).find("ex_enter_access_code.wav"), std::string::npos) << files(down, id);
    int const c = cobj_of(id);
    down = keys(id, "432");
    EXPECT_EQ(s(cobjs.get(c, cobj_ivr_var2)), "u" + std::to_string(ada.user)) << whole_row(c);
    EXPECT_TRUE(digest_of(s(cobjs.get(c, cobj_ivr_var6)), 3)) << whole_row(c);
    down = keys(id, "1");
    EXPECT_NE(files(down, id).find("ex_enter_number.wav"), std::string::npos) << files(down, id);
    down = keys(id, "0301234567#");
    auto const uris = started(down);
    ASSERT_EQ(uris.size(), 1u);
    EXPECT_NE(uris[0].find("0301234567@gw.example.net"), std::string::npos) << uris[0];
    int const leg = legs.search(leg_call_id, S(out));
    EXPECT_EQ(s(legs.get(leg, leg_charge_user)), s(num(ada.user)));
}

// Wrong PINs: each is counted against the caller's address; the third ends
// the call with 403 and, with the black list at three, blocks the address.
// A PIN ended early by "#" is wrong as well.
TEST_F(OutsideCalls, ThreeWrongPinsEndTheCallAndBlockTheSource)
{
    ctrl_write_registry(ctrl_settings::blacklist_attempts, str("3"), false);
    str const source = utils::compact_ip(str("192.0.2.7"));
    std::string const id = call("42", "800");
    keys(id, "41");
    auto down = keys(id, "1111");
    EXPECT_NE(files(down, id).find("ex_wrong_pin_try_again.wav"), std::string::npos) << files(down, id);
    EXPECT_TRUE(bw_valid_source(source));
    down = keys(id, "12#");
    EXPECT_NE(files(down, id).find("ex_wrong_pin_try_again.wav"), std::string::npos) << files(down, id);
    EXPECT_EQ(state_of(down, id), "200 Ok");
    down = keys(id, "9999");
    EXPECT_EQ(state_of(down, id), "403 Forbidden");
    EXPECT_FALSE(bw_valid_source(source));
}

// A right PIN forgets nothing of another call: the count is per call, and a
// right one resets it.
TEST_F(OutsideCalls, TheCountOfWrongPinsIsPerCall)
{
    std::string const first = call("42", "800");
    keys(first, "41");
    keys(first, "1111");
    auto down = keys(first, "2222");
    EXPECT_EQ(state_of(down, first), "200 Ok");
    std::string const second = call("42", "800");
    keys(second, "41");
    down = keys(second, "3333");
    EXPECT_EQ(state_of(down, second), "200 Ok") << "a wrong PIN of another call counted here";
}

// A failed outside leg: the trunk's failover tries the next entry, then the
// alternative numbers from the first entry; a 486 at the end is "busy" for
// the answered caller, who is hung up 30 s later.
TEST_F(OutsideCalls, FailoverThenAlternativesThenBusy)
{
    trunks.set(gw, trunks_failover, str("only_5xx"), true, false);
    std::string const id = identified();
    int const c = cobj_of(id);
    auto down = keys(id, "0301234567#");
    ASSERT_EQ(started(down).size(), 1u);
    cobjs.set(c, cobj_ivr_var3, str("0301234567 0307654321"), false, false);

    down = response(out, 503);
    auto uris = started(down);
    ASSERT_EQ(uris.size(), 1u) << "failover";
    EXPECT_NE(uris[0].find("0301234567@gw2.example.net"), std::string::npos) << uris[0];

    down = response(out, 404);
    uris = started(down);
    ASSERT_EQ(uris.size(), 1u) << "the alternative";
    EXPECT_NE(uris[0].find("0307654321@gw.example.net"), std::string::npos) << uris[0];

    down = response(out, 486);
    EXPECT_TRUE(started(down).empty());
    EXPECT_NE(files(down, id).find("busy.wav"), std::string::npos) << files(down, id);
    EXPECT_EQ(timers(down)["hang-up"], "30000");
}

// A number no plan entry takes: "not allowed" for the answered caller.
TEST_F(OutsideCalls, ANumberWithoutRouteIsNotAllowed)
{
    std::string const id = identified();
    auto down = keys(id, "9999#");
    EXPECT_TRUE(started(down).empty());
    EXPECT_EQ(s(cobjs.get(cobj_of(id), cobj_ivr_state)), "notallowed");
    EXPECT_NE(files(down, id).find("ex_permission.wav"), std::string::npos) << files(down, id);
}

// The dial plan asks for the PIN first: the extension's own, then the number
// goes out; a client matter code of the domain's length is stored in the
// call before it does.
TEST_F(OutsideCalls, PlanAsksForPinOrClientMatterCode)
{
    entry(5, gw, "07*", "p");
    entry(6, gw, "08*", "c");
    domains.set(d, domains_cmc_mode, str("4"), true, false);
    std::vector<bus_record> down;
    std::string const id = call("41", "0712345", &down);
    EXPECT_TRUE(started(down).empty());
    EXPECT_NE(files(down, id).find("ex_enter_access_code.wav"), std::string::npos) << files(down, id);
    keys(id, "4321");
    down = bus.ask("DialogEOF", {{"Call-ID", id}, {"File", ""}});
    ASSERT_EQ(started(down).size(), 1u) << "placed after the hold prompt";

    std::string const id2 = call("41", "0812345", &down);
    EXPECT_NE(files(down, id2).find("ex_enter_customer_id.wav"), std::string::npos) << files(down, id2);
    keys(id2, "5678");
    EXPECT_EQ(s(cobjs.get(cobj_of(id2), cobj_cmc)), "5678");
}

// Client matter codes by the domain's mode: a count, "#" for any, else the
// address book of the account or of the domain.
TEST_F(OutsideCalls, ClientMatterCodes)
{
    int const own = adrbook.add_row(false);
    adrbook.set(own, adrbook_user, num(ada.user), false, false);
    adrbook.set(own, adrbook_domain, num(d), false, false);
    adrbook.set(own, adrbook_cmc, str("777"), true, false);
    int const shared = adrbook.add_row(false);
    adrbook.set(shared, adrbook_domain, num(d), false, false);
    adrbook.set(shared, adrbook_cmc, str("888"), true, false);
    struct row {
        char const* mode;
        char const* code;
        bool accepted;
    } const rows[] = {
        {"4", "1234", true},
        {"4", "123", false},
        {"#", "9", true},
        {"#", "", true},
        {"", "777", true},
        {"", "888", true},
        {"", "999", false},
        {"", "", false},
    };
    for (row const& r : rows) {
        domains.set(d, domains_cmc_mode, str(r.mode), true, false);
        EXPECT_EQ(find_cmc(ada.user, str(r.code)), r.accepted) << "mode '" << r.mode << "' code " << r.code;
    }
}

// Speed dials: the account's own first, then the domain's; a star and more
// than four digits is a number with the star dropped.
TEST_F(OutsideCalls, SpeedDials)
{
    auto speed = [&](int user, char const* code, char const* number) {
        int const r = adrbook.add_row(false);
        adrbook.set(r, adrbook_domain, num(d), false, false);
        adrbook.set(r, adrbook_user, user ? num(user) : str(), false, false);
        adrbook.set(r, adrbook_speed, str(code), false, false);
        adrbook.set(r, adrbook_number, str(number), true, false);
    };
    speed(0, "*12", "0309999999");
    speed(card.user, "*12", "0301111111");
    speed(0, "*13", "0302222222");
    struct row {
        char const* typed;
        char const* reaches; // empty: nothing is placed
    } const rows[] = {
        {"*12#", "0301111111"},
        {"*13#", "0302222222"},
        {"*14#", ""},
        {"*030123#", "030123"},
    };
    for (row const& r : rows) {
        std::string const id = identified();
        auto const uris = started(keys(id, r.typed));
        if (*r.reaches == 0) {
            EXPECT_TRUE(uris.empty()) << r.typed;
            continue;
        }
        ASSERT_EQ(uris.size(), 1u) << r.typed;
        EXPECT_NE(uris[0].find(std::string(r.reaches) + "@"), std::string::npos) << r.typed << " " << uris[0];
    }
}

// A card with the "row" rule dials five seconds after the last digit; with
// "nanpa" ten digits dial at once.
TEST_F(OutsideCalls, CompletionRuleOfTheCard)
{
    callingcards.set(card.row, callingcards_autodial, str("row"), true, false);
    std::string const id = identified();
    auto down = keys(id, "030");
    EXPECT_EQ(timers(down)["send-input"], "5000");
    EXPECT_TRUE(started(down).empty());
    down = bus.ask("DialogTimoutReport", {{"Call-ID", id}, {"Arg1", "send-input"}, {"Arg2", "#"}});
    ASSERT_EQ(started(down).size(), 1u);

    callingcards.set(card.row, callingcards_autodial, str("nanpa"), true, false);
    std::string const id2 = identified();
    down = keys(id2, "0301234567");
    ASSERT_EQ(started(down).size(), 1u);
}

// The time limit a credit answer gives is armed at answer; at its end the
// outside party is hung up and the caller hears why.
TEST_F(OutsideCalls, TimeLimitEndsTheOutsideCall)
{
    extcall_web.post = &keep_tag;
    std::string const id = identified();
    int const c = cobj_of(id);
    extcall(c, 0).request_credit(str("http://cards.example.net/soap"), str("41"), str("0301234567"));
    ASSERT_FALSE(last_tag().empty());
    bus.take_down();
    std::string const body = envelope("<m:CallingCardCredit xmlns:m=\"urn:x\"><Call-ID>" + id +
        "</Call-ID><Duration>90</Duration><Destination>0301234567 0307654321</Destination></m:CallingCardCredit>");
    extcall_web_callback(S(last_tag()), str(), str(), 200, S(body), str("text/xml"));
    auto down = bus.take_down();
    ASSERT_EQ(started(down).size(), 1u);
    EXPECT_EQ(s(cobjs.get(c, cobj_ivr_var3)), "0301234567 0307654321");
    down = response(out, 200);
    EXPECT_EQ(timers(down)["hang-up"], "90000");
    // The limit rides the caller's leg, which stays to hear why: the
    // timer fires on the leg it was armed on.
    std::string armed_on;
    for (auto const& m : named(down, "SetDialogTimeout"))
        if (m.field("Arg1") == "hang-up")
            armed_on = m.field("CallID");
    EXPECT_EQ(armed_on, id);
    down = bus.ask("DialogTimoutReport", {{"Call-ID", armed_on}, {"Arg1", "hang-up"}, {"Arg2", ""}});
    EXPECT_NE(state_of(down, out), "") << "the outside party is hung up";
    EXPECT_GE(std::stoi("0" + state_of(down, out)), 300);
    EXPECT_LT(std::stoi("0" + state_of(down, id)), 300) << "the caller is cut off before the prompt";
    EXPECT_NE(files(down, id).find("ex_disconnected.wav"), std::string::npos) << files(down, id);
}

// The PIN typed during the outside call ends it: its cost is in its trunk
// record, and the caller hears the number prompt again.
TEST_F(OutsideCalls, PinDuringTheCallEndsItAndKeepsItsCost)
{
    int const r = rates.add_row(false);
    rates.set(r, rate_trunk, num(gw), false, false);
    rates.set(r, rate_prefix, str("0"), false, false);
    rates.set(r, rate_price, str("0.05"), false, false);
    rates.set(r, rate_upfront, str("0.10"), true, false);
    users.set(ada.user, users_credit, str("10"), true, false);
    std::string const id = identified();
    started(keys(id, "0301234567#"));
    ASSERT_FALSE(out.empty());
    response(out, 200);
    int const outside_leg = legs.search(leg_call_id, S(out));
    std::string const cost = s(legs.get(outside_leg, leg_charge_cost));
    ASSERT_FALSE(cost.empty());
    int const before = trunk_cdr.count();
    auto down = keys(id, "4321");
    EXPECT_NE(state_of(down, out), "") << "the outside party is hung up";
    EXPECT_NE(files(down, id).find("ex_enter_number.wav"), std::string::npos) << files(down, id);
    bus.ask("DialogHangup", {{"Call-ID", out}, {"Reason", ""}, {"Report", ""}});
    ASSERT_EQ(trunk_cdr.count(), before + 1);
    EXPECT_EQ(s(trunk_cdr.get(trunk_cdr.last(), trunk_cdr_trunk)), s(num(gw)));
    EXPECT_EQ(s(trunk_cdr.get(trunk_cdr.last(), trunk_cdr_cost)), cost);
    // Another key first disables the sequence for the next call.
    started(keys(id, "0301234567#"));
    response(out, 200);
    down = keys(id, "54321");
    EXPECT_EQ(state_of(down, out), "");
}

// Answers of the calling-card server: each changes only the call it was
// asked for (the row and its caller's Call-ID in the tag); a failure is an
// unknown account.
TEST_F(OutsideCalls, ServerAnswersReachOnlyTheirCall)
{
    extcall_web.post = &keep_tag;
    struct row {
        char const* name;
        int code;
        std::string body;
        bool own_tag;        // else a tag of the same row but another Call-ID
        char const* prompt;  // heard by the caller; empty: nothing changes
        char const* from;    // the call's From after it; empty: unchanged
    } const rows[] = {
        {"found with a PIN", 200,
            envelope("<CallingCardLogin><CALLID>a</CALLID><Found>true</Found><Credit>5</Credit><PIN>2468</PIN>"
                     "<From>&lt;sip:card@example.com&gt;</From></CallingCardLogin>"),
            true, "ex_enter_access_code.wav", "<sip:card@example.com>"},
        {"found without credit", 200,
            envelope("<CallingCardLogin><Found>true</Found><Credit>0</Credit><PIN>2468</PIN></CallingCardLogin>"), true,
            "ex_empty.wav", ""},
        {"found in other letters counts as not found", 200,
            envelope("<CallingCardLogin><Found>TRUE</Found><Credit>5</Credit></CallingCardLogin>"), true,
            "ex_wrong_id.wav", ""},
        {"a server error", 500, "", true, "ex_wrong_id.wav", ""},
        {"no credit seconds", 200, envelope("<CallingCardCredit><Duration>0</Duration></CallingCardCredit>"), true,
            "ex_permission.wav", ""},
        {"an answer for an earlier call on the row", 200,
            envelope("<CallingCardLogin><Found>true</Found><Credit>5</Credit>"
                     "<From>&lt;sip:evil@example.com&gt;</From></CallingCardLogin>"),
            false, "", ""},
        {"not an envelope", 200, "<CallingCardLogin><Found>true</Found></CallingCardLogin>", true, "", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string const id = call("42", "800");
        int const c = cobj_of(id);
        std::string const from_before = s(cobjs.get(c, cobj_from));
        extcall(c, 0).authenticate_user(str("https://cards.example.net/soap"), str("5550001"));
        std::string tag = last_tag();
        ASSERT_EQ(tag, std::to_string(c) + " " + id);
        if (!r.own_tag)
            tag = std::to_string(c) + " earlier-call";
        bus.take_down();
        extcall_web_callback(S(tag), str(), str(), r.code, S(r.body), str("text/xml"));
        auto const down = bus.take_down();
        if (*r.prompt == 0)
            EXPECT_EQ(files(down, id), "");
        else
            EXPECT_NE(files(down, id).find(r.prompt), std::string::npos) << files(down, id);
        EXPECT_EQ(s(cobjs.get(c, cobj_from)), *r.from ? std::string(r.from) : from_before);
        // A PIN from the server is kept only as its keyed digest.
        std::string const expected = s(cobjs.get(c, cobj_ivr_var2));
        EXPECT_TRUE(expected.empty() || (expected[0] == 'h' && digest_of(expected.substr(1), 4))) << whole_row(c);
    }
    // The PIN the server gave is the one the caller must type.
    std::string const id = call("42", "800");
    int const c = cobj_of(id);
    extcall(c, 0).authenticate_user(str("https://cards.example.net/soap"), str("5550001"));
    extcall_web_callback(S(last_tag()), str(), str(), 200,
        S(envelope("<CallingCardLogin><Found>true</Found><Credit>5</Credit><PIN>2468</PIN></CallingCardLogin>")),
        str("text/xml"));
    auto down = keys(id, "2468");
    EXPECT_NE(files(down, id).find("ex_enter_number.wav"), std::string::npos) << files(down, id);
}

// A card that offers a call-back leaves the call unanswered: its prompts
// are early media. After the PIN the caller is offered the call-back; "2",
// a number and "#" order it and end the call.
TEST_F(OutsideCalls, CallBackCardOffersTheCallBack)
{
    callingcards.set(card.row, callingcards_callback, str("t"), true, false);
    std::vector<bus_record> down;
    std::string const id = call("42", "800", &down);
    EXPECT_EQ(state_of(down, id), "183 Session Progress");
    EXPECT_NE(files(down, id).find("ex_enter_extension_number.wav"), std::string::npos) << files(down, id);
    keys(id, "41");
    down = keys(id, "4321");
    EXPECT_EQ(state_of(down, id), "183 Session Progress");
    EXPECT_EQ(s(cobjs.get(cobj_of(id), cobj_ivr_state)), "cb1");
    EXPECT_NE(files(down, id).find("aa_receive_callback.wav"), std::string::npos) << files(down, id);
    down = keys(id, "2");
    EXPECT_NE(files(down, id).find("mb_enter_callback_number.wav"), std::string::npos) << files(down, id);
    down = keys(id, "0301234567");
    EXPECT_TRUE(started(down).empty());
    down = keys(id, "#");
    EXPECT_EQ(state_of(down, id), "486 Busy Here");
}

// A card whose "intern" is on routes a number of the domain to its account;
// otherwise the number goes to the dial plan like any other.
TEST_F(OutsideCalls, InternalNumbersOfACard)
{
    struct row {
        char const* intern;
        char const* type_after; // the call's owner after "42#"
    } const rows[] = {{"t", "attendant"}, {"true", "attendant"}, {"", "extcall"}, {"f", "extcall"}};
    for (row const& r : rows) {
        callingcards.set(card.row, callingcards_allow_intern, str(r.intern), true, false);
        std::string const id = identified();
        auto const down = keys(id, "42#");
        EXPECT_TRUE(started(down).empty()) << r.intern;
        EXPECT_EQ(s(cobjs.get(cobj_of(id), cobj_ivr_type)), r.type_after) << r.intern;
    }
}

} // namespace
