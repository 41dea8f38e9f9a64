// The attendant on the call-control tables, the bus mirror standing for the
// SIP side: the write-back of nested handlers, the router's rules for an
// extension, the outcomes of ringing, and the auto attendant's greeting.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/numbers.h"
#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "features/attendant_email.h"
#include "features/hunt.h"
#include "features/im.h"
#include "features/starcode.h"
#include "media/prompt_lists.h"
#include "queues/extcall.h"
#include "callcontrol/soap_dialog.h"
#include "callcontrol/teardown.h"
#include "features/pin_guard.h"
#include "sipserver/ringtones.h"
#include "db/config.h"
#include "accounts/domain.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

std::vector<std::string>& mails = account_notices;

class Attendant : public Calls {
protected:
    int d = 0;
    int trunk = 0;
    account ada, bob, carl, aa;
    std::vector<std::string> forks;

    void SetUp() override
    {
        Calls::SetUp();
        // Wrong PINs of an earlier test are not this one's.
        pin_guard_clear();
        install_dialog_report_handlers();
        // The features of this process's other tests are not installed here:
        // a call goes as it goes without them, unless a test installs one.
        mailbox_hooks = {};
        conference_hooks = {};
        acd_hooks = {};
        hunt_hooks = {};
        caller_hooks = {};
        extcall_hooks = {};
        starcode_hooks = {};
        orbit_hooks = {};
        srvflag_hooks = {};
        install_attendant();
        // The outcomes here are those without the call-back offer, which
        // the camp-on tests show.
        ctrl_write_registry(ctrl_settings::camp_enabled, str("false"), false);
        capture_account_notices();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        aa = make(d, "attendants", {"800"});
        trunk = trunks.add_row(false);
        trunks.set(trunk, trunks_name, S("carrier"), false, false);
        trunks.set(trunk, trunks_domain, num(d), true, false);
        reset();
    }
    // Every number goes out on the carrier, and bob has a cell phone there.
    void cell_through_the_trunk()
    {
        int const plan = dial_plan.add_row(false);
        dial_plan.set(plan, dial_plan_name, S("office"), false, false);
        dial_plan.set(plan, dial_plan_domain, num(d), true, false);
        domains.set(d, domains_default_dialplan, num(plan), true, false);
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, num(plan), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, S("10"), false, false);
        dial_plan_entry.set(e, dial_plan_entry_trunk, num(trunk), false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, S("*"), true, false);
        trunks.set(trunk, trunks_outbound_proxy, S("gw.example.net:5070"), true, false);
        set_extension_parm(bob.user, extensions_cell_display, S("+15550001"));
    }
    // No calls, the phones bound again and bob's settings as new: the next
    // case of a table on the same accounts.
    void reset()
    {
        cobjs.delete_row();
        legs.delete_row();
        adrbook.delete_row();
        registrations.delete_row();
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
        bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
        bind(bob, "<sip:42@192.0.2.23:5060>", "reg-c@phone");
        bind(carl, "<sip:43@192.0.2.31:5060>", "reg-d@phone");
        for (str const* c : {&extensions_dnd, &extensions_cfa, &extensions_cfb, &extensions_cfd, &extensions_cfn,
                 &extensions_callwaiting, &extensions_permission_call, &extensions_anonymous, &extensions_mb_enable,
                 &extensions_call_return, &extensions_cfr, &extensions_lines})
            set(bob, *c, "");
        set(ada, extensions_disturb, "");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        release_account_notices();
        Calls::TearDown();
    }

    // A call from the From (through the trunk when it names no account).
    std::vector<bus_record> call(std::string const& from, std::string const& to, std::string const& id = "17")
    {
        bool const outside = from.find("@example.com") == std::string::npos;
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:" + to + "@example.com"},
                {"From", from}, {"To", "<sip:" + to + "@example.com>"},
                {"Trunk", outside ? std::to_string(trunk) : ""}, {"Replaces", ""},
                {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
        forks.clear();
        int slot = 5;
        for (auto const& s : named(down, "StartDialog")) {
            std::string const name = std::to_string(slot++);
            bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", name}});
            forks.push_back(name);
        }
        return down;
    }
    std::vector<bus_record> from_ada(std::string const& to) { return call("\"Ada\" <sip:41@example.com>;tag=f1", to); }
    using Calls::timer;
    std::vector<bus_record> timer(std::string const& name, std::string const& argument)
    {
        return bus.ask("DialogTimoutReport", {{"Call-ID", "17"}, {"Arg1", name}, {"Arg2", argument}});
    }
    // The keys one by one; what came down for each.
    std::vector<std::vector<bus_record>> keys(std::string const& typed)
    {
        std::vector<std::vector<bus_record>> out;
        for (char k : typed)
            out.push_back(bus.ask("DialogDTMF", {{"Call-ID", "17"}, {"DTMF", std::string(1, k)}}));
        return out;
    }
    void att(str const& column, char const* value) { attendants.set(aa.row, column, S(value), true, false); }
    // The auto attendant's menu playing to ada's call.
    std::vector<bus_record> at_menu()
    {
        from_ada("800");
        return eof();
    }

    int cobj() const { return cobjs.first(); }
    std::string col(str const& c) const { return text(cobjs.get(cobj(), c)); }
    // The contacts the StartDialogs went to.
    static std::vector<std::string> rung(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& s : named(down, "StartDialog"))
            out.push_back(s.field("To").find("43@") != std::string::npos ? "carl" : "bob");
        return out;
    }
    void set(account const& a, str const& column, char const* value)
    {
        extensions.set(a.row, column, S(value), true, false);
    }
};

// An object that outlives a handler nested in it (the router starting the
// next feature on the same row) writes back only what it changed itself and
// what the inner one has not rewritten since.
TEST_F(Attendant, NestedHandlersKeepTheInnerWrites)
{
    int const c = cobjs.add_row(false);
    cobjs.set(c, cobj_ivr_state, S("welcome"), false, false);
    cobjs.set(c, cobj_ivr_var1, S("0 12"), false, false);
    {
        attendant outer(c, 0);
        outer.state = S("noise");
        outer.letters = S("ab");
        {
            attendant inner(c, 0);
            inner.state = S("ringing");
            inner.redirect_number = S("555");
            inner.target = bob.user;
        }
        EXPECT_EQ(col(cobj_ivr_state), "ringing");
    }
    EXPECT_EQ(col(cobj_ivr_state), "ringing");
    EXPECT_EQ(col(cobj_ivr_var3), "555");
    EXPECT_EQ(col(cobj_ivr_var4), "ab");
    EXPECT_EQ(col(cobj_ivr_var1), std::to_string(bob.user) + " 12");

    // Nothing changed: nothing is set, the text stays as it was stored.
    cobjs.set(c, cobj_ivr_var7, S(" 3"), false, false);
    { attendant idle(c, 0); }
    EXPECT_EQ(col(cobj_ivr_var7), " 3");
    EXPECT_EQ(col(cobj_ivr_var1), std::to_string(bob.user) + " 12");
}

// A forward to an auto attendant hands the call on inside the router: the
// new attendant's greeting state stands, not the ringing of the old one.
TEST_F(Attendant, ForwardToAnAutoAttendantIsTheNewOwnersRow)
{
    set(bob, extensions_cfa, "800");
    auto down = from_ada("42");
    EXPECT_TRUE(rung(down).empty());
    EXPECT_EQ(col(cobj_ivr_type), "attendant");
    EXPECT_EQ(col(cobj_ivr_user), std::to_string(aa.user));
    EXPECT_EQ(col(cobj_ivr_state), "welcome");
    EXPECT_NE(played(down).find("aa_welcome_auto.wav"), std::string::npos);
}

// The extension rules, one case a row: what rings, or how the caller is
// answered.
TEST_F(Attendant, ExtensionRules)
{
    struct row {
        char const* what;
        std::vector<std::pair<str const*, char const*>> bob_columns;
        bool bob_busy;
        bool bob_unregistered;
        char const* from;
        std::vector<std::string> rings;
        char const* answer; // last SetDialogState to the caller
        char const* ivr_state;
    };
    std::string const anonymous = "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=a1";
    std::vector<row> const rows = {
        {"plain", {}, false, false, nullptr, {"bob", "bob", "bob"}, "100 Session Progress", "noise"},
        {"dnd", {{&extensions_dnd, "true"}}, false, false, nullptr, {}, "480 Temporarily Unavailable", ""},
        {"dnd with a disturb list naming bob", {{&extensions_dnd, "true"}}, false, false, "disturb", {"bob", "bob", "bob"},
            "100 Session Progress", "noise"},
        {"cfa", {{&extensions_cfa, "43"}}, false, false, nullptr, {"carl"}, "", ""},
        {"cfa back to the caller", {{&extensions_cfa, "41"}}, false, false, nullptr, {"bob", "bob", "bob"},
            "100 Session Progress", "noise"},
        {"dnd with cfa", {{&extensions_dnd, "true"}, {&extensions_cfa, "43"}}, false, false, nullptr, {"carl"}, "", ""},
        {"unregistered", {}, false, true, nullptr, {}, "480 Temporarily Unavailable", ""},
        {"unregistered with cfd", {{&extensions_cfd, "43"}}, false, true, nullptr, {"carl"}, "", ""},
        {"busy", {{&extensions_callwaiting, "false"}}, true, false, nullptr, {}, "486 Busy Here", ""},
        {"busy with cfb", {{&extensions_callwaiting, "false"}, {&extensions_cfb, "43"}}, true, false, nullptr,
            {"carl"}, "", ""},
        {"busy with cfb busy", {{&extensions_callwaiting, "false"}, {&extensions_cfb, "Busy"}}, true, false,
            nullptr, {}, "486 Busy Here", ""},
        {"one line, taken", {{&extensions_lines, "1"}}, true, false, nullptr, {}, "486 Busy Here", ""},
        {"two lines, one taken", {{&extensions_lines, "2"}}, true, false, nullptr, {"bob", "bob", "bob"},
            "100 Session Progress", "noise"},
        // Bob's call on the one phone of carl's desk (bob has three).
        {"hot seat at carl's desk", {{&extensions_cfr, "43"}}, false, false, nullptr, {"bob"}, "100 Session Progress",
            "noise"},
        {"pcall without ada", {{&extensions_permission_call, "43"}}, false, false, nullptr, {}, "403 Forbidden", ""},
        {"pcall with ada", {{&extensions_permission_call, "41 43"}}, false, false, nullptr, {"bob", "bob", "bob"},
            "100 Session Progress", "noise"},
        {"anonymous ask", {{&extensions_anonymous, "ask"}}, false, false, "anonymous", {}, "200 Ok", "ask1"},
        {"anonymous ask, known caller", {{&extensions_anonymous, "ask"}}, false, false, nullptr,
            {"bob", "bob", "bob"}, "100 Session Progress", "noise"},
        {"all asked", {{&extensions_anonymous, "all"}}, false, false, nullptr, {}, "200 Ok", "ask1"},
        {"anonymous reject", {{&extensions_anonymous, "reject"}}, false, false, "anonymous", {}, "200 Ok", "blocked"},
        {"anonymous true", {{&extensions_anonymous, "true"}}, false, false, "anonymous", {}, "200 Ok", "blocked"},
    };
    for (auto const& r : rows) {
        reset();
        set(bob, extensions_mb_enable, "false");
        for (auto const& [column, value] : r.bob_columns)
            set(bob, *column, value);
        if (r.bob_unregistered)
            registrations.delete_row(registrations_tuser, num(bob.user));
        if (r.bob_busy) {
            int const other = cobjs.add_row(false);
            int const l = legs.add_row(false);
            legs.set(l, leg_reference, cobj_decimal(other), false, false);
            legs.set(l, leg_call_id, S("busy-leg"), false, false);
            legs.set(l, leg_extension, cobj_decimal(bob.user), true, false);
        }
        std::string from = "\"Ada\" <sip:41@example.com>;tag=f1";
        if (r.from && std::string(r.from) == "anonymous")
            from = anonymous;
        if (r.from && std::string(r.from) == "disturb")
            set(ada, extensions_disturb, "42");
        auto down = call(from, "42");
        EXPECT_EQ(rung(down), r.rings) << r.what;
        if (*r.answer) {
            EXPECT_EQ(last_state(down), r.answer) << r.what;
        }
        int const c = cobjs.search(cobj_cid, S("17@caller"));
        if (*r.ivr_state) {
            EXPECT_EQ(text(cobjs.get(c, cobj_ivr_state)), r.ivr_state) << r.what;
        }
    }
}

// The registrations ring under the name of the account they belong to: the
// To as the new call named it when that was for the same account, named
// again when the request went to another one, and the To as it came while
// the domain keeps no canonical names.
TEST_F(Attendant, RegistrationsRingUnderTheirAccountsName)
{
    struct row {
        char const* what;
        char const* uri_user; // the request goes to this account
        char const* to;       // the To of the INVITE
        bool canonical;
        char const* expected; // the To of every StartDialog
    } const rows[] = {
        {"the To named for bob", "42", "<sip:42@example.com>", true, "\"Bob Builder\" <sip:42@example.com>"},
        {"the To names bob under another name", "42", "\"Robert\" <sip:42@example.com>", true,
            "\"Bob Builder\" <sip:42@example.com>"},
        {"the request to carl, the To naming bob", "43", "<sip:42@example.com>", true,
            "\"Carl Crane\" <sip:43@example.com>"},
        {"no canonical names: the To as it came", "42", "\"Robert\" <sip:42@example.com>", false,
            "\"Robert\" <sip:42@example.com>"},
        {"no canonical names, the request to carl", "43", "\"Robert\" <sip:42@example.com>", false,
            "\"Robert\" <sip:42@example.com>"},
    };
    set(bob, extensions_first_name, "Bob");
    set(bob, extensions_last_name, "Builder");
    set(carl, extensions_first_name, "Carl");
    set(carl, extensions_last_name, "Crane");
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        domains.set(d, domains_canonical_names, S(r.canonical ? "" : "false"), true, false);
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"},
                {"URI", std::string("sip:") + r.uri_user + "@example.com"},
                {"From", "\"Ada\" <sip:41@example.com>;tag=f1"}, {"To", r.to}, {"Trunk", ""}, {"Replaces", ""},
                {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
        auto const starts = named(down, "StartDialog");
        ASSERT_FALSE(starts.empty());
        for (auto const& st : starts)
            EXPECT_EQ(st.field("To"), r.expected);
    }
}

// A caller on bob's black list is dropped with 486 and bob is mailed.
TEST_F(Attendant, BlackListedCallerIsDroppedAndMailed)
{
    int const row = adrbook.add_row(false);
    adrbook.set(row, adrbook_user, cobj_decimal(bob.user), false, false);
    adrbook.set(row, adrbook_domain, cobj_decimal(d), false, false);
    adrbook.set(row, adrbook_number, get_global_number(d, S("41")), false, false);
    adrbook.set(row, adrbook_type, S("black"), true, false);
    auto down = from_ada("42");
    EXPECT_TRUE(rung(down).empty());
    EXPECT_EQ(last_state(down), "486 Black listed Number");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].substr(0, mails[0].find(' ')), std::to_string(bob.user));

    // A white entry lets the caller through.
    adrbook.set(row, adrbook_type, S("white"), true, false);
    down = call("\"Ada\" <sip:41@example.com>;tag=f2", "42", "18");
    EXPECT_EQ(rung(down).size(), 3u);
}

// Ringing: timers armed by the extension's settings; the first 200 bridges
// and the other forks end; a fork's 180 moves "noise" to "ringing".
TEST_F(Attendant, RingingAndAnswer)
{
    set(bob, extensions_mb_timeout, "25");
    set(bob, extensions_cfn_timeout, "12");
    auto down = from_ada("42");
    ASSERT_EQ(forks.size(), 3u);
    auto t = timers(down);
    EXPECT_EQ(t["mailbox"], "25000");
    EXPECT_EQ(t["noanswer"], "12000");
    EXPECT_EQ(t.count("extension"), 0u);
    EXPECT_EQ(col(cobj_state), "alerting");
    EXPECT_EQ(col(cobj_ivr_extension), std::to_string(bob.user));
    EXPECT_EQ(text(extensions.get(bob.row, extensions_call_return)).find("41@"), 5u);

    down = response(forks[0], 180);
    EXPECT_EQ(col(cobj_ivr_state), "ringing");
    down = response(forks[1], 200);
    std::vector<std::string> ended;
    for (auto const& m : named(down, "SetDialogState"))
        if (m.field("StateCode") == "1487")
            ended.push_back(m.field("CallID"));
    EXPECT_EQ(ended, (std::vector<std::string> {forks[0], forks[2]}));
    EXPECT_EQ(named(down, "ConnectCalls").size(), 1u);
    EXPECT_EQ(col(cobj_ivr_state), "connected");
    EXPECT_EQ(col(cobj_state), "connected");
}

// With a no-answer forward "extension" is armed and "noanswer" is not; its
// expiry forwards. Without one "noanswer" ends a direct call with 408.
TEST_F(Attendant, NoAnswer)
{
    set(bob, extensions_mb_enable, "false");
    set(bob, extensions_cfn, "43");
    set(bob, extensions_cfn_timeout, " 15 ");
    auto down = from_ada("42");
    auto t = timers(down);
    EXPECT_EQ(t["extension"], "15000");
    EXPECT_EQ(t.count("noanswer"), 0u);
    EXPECT_EQ(t.count("mailbox"), 0u);
    down = timer("extension");
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));

    reset();
    set(bob, extensions_mb_enable, "false");
    from_ada("42");
    down = timer("noanswer");
    EXPECT_EQ(last_state(down), "408 Request Timeout");
}

// One fork's refusal while others ring changes nothing; the last one's 486
// makes the extension busy.
TEST_F(Attendant, RefusalsWaitForTheLastFork)
{
    set(bob, extensions_mb_enable, "false");
    from_ada("42");
    auto down = response(forks[0], 486);
    EXPECT_EQ(last_state(down), "");
    response(forks[1], 603);
    down = response(forks[2], 486);
    EXPECT_EQ(last_state(down), "486 Busy Here");
}

// An extension with a mailbox that does not answer: the call goes to the
// mailbox, which refuses it clearly without the mailbox handler.
TEST_F(Attendant, MailboxOnNoAnswer)
{
    from_ada("42");
    auto down = timer("mailbox");
    EXPECT_EQ(col(cobj_ivr_type), "mailbox");
    EXPECT_EQ(col(cobj_diversion), "no-answer");
    EXPECT_EQ(last_state(down), "404 Not Found");
}

// The caller offered the call-back when the extension does not answer
// ("There is no answer. To be called back, press 1. To leave a message,
// press 2.") who presses nothing hears it twice, then the mailbox takes the
// call; without a mailbox the call ends. One missed-call notice, even when
// the mailbox then ends without a message.
TEST_F(Attendant, AnOfferNobodyAnswersEndsInTheMailbox)
{
    ctrl_write_registry(ctrl_settings::camp_enabled, str("true"), false);
    struct offer_case {
        char const* timer;
        bool mailbox;
        char const* ivr, *diversion, *state;
    };
    for (offer_case const& c : std::vector<offer_case> {{"noanswer", true, "mailbox", "no-answer", ""},
             {"mailbox", true, "mailbox", "no-answer", ""}, {"noanswer", false, "attendant", "", "no_answer"}}) {
        SCOPED_TRACE(std::string(c.timer) + (c.mailbox ? " with" : " without") + " a mailbox");
        reset();
        mails.clear();
        set(bob, extensions_mb_enable, c.mailbox ? "" : "false");
        from_ada("42");
        timer(c.timer);
        EXPECT_EQ(col(cobj_ivr_state), "ask_cb2");
        // The first round ends: it is heard again.
        eof();
        EXPECT_EQ(col(cobj_ivr_type), "attendant");
        EXPECT_EQ(col(cobj_ivr_state), "ask_cb2");
        eof();
        EXPECT_EQ(col(cobj_ivr_type), c.ivr);
        EXPECT_EQ(col(cobj_diversion), c.diversion);
        if (*c.state) {
            EXPECT_EQ(col(cobj_ivr_state), c.state);
        }
        // The mailbox's own notice when the caller hangs up in its greeting
        // is the one the ring timer sent.
        email_missed_call(bob.user, cobj());
        EXPECT_EQ(mails, std::vector<std::string>({std::to_string(bob.user) + " missed"}));
    }
    ctrl_write_registry(ctrl_settings::camp_enabled, str("false"), false);
}

// A call redirected to an extension by a phone's 302 is routed again; a
// redirect to the phone's own number takes the mailbox.
TEST_F(Attendant, RedirectResponse)
{
    registrations.delete_row(registrations_tuser, num(bob.user));
    bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
    set(bob, extensions_mb_enable, "false");
    from_ada("42");
    auto down = response(forks[0], 302, "<sip:43@example.com>");
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));
}

// The auto attendant greets the caller with its timers armed; the end of
// the greeting arms the operator and plays the menu.
TEST_F(Attendant, AutoAttendantGreets)
{
    attendants.set(aa.row, attendants_hangup, S("30"), false, false);
    attendants.set(aa.row, attendants_timeout, S("5"), false, false);
    attendants.set(aa.row, attendants_operator, S("43"), true, false);
    auto down = from_ada("800");
    EXPECT_NE(played(down).find("aa_welcome_auto.wav"), std::string::npos);
    EXPECT_EQ(last_state(down), "200 Ok");
    EXPECT_EQ(timers(down)["timeout"], "30000");
    EXPECT_EQ(col(cobj_ivr_state), "welcome");
    EXPECT_EQ(col(cobj_state), "connected");

    down = eof();
    EXPECT_EQ(timers(down)["operator"], "5000");
    EXPECT_NE(played(down).find("aa_enter_extension_number.wav"), std::string::npos);
    EXPECT_EQ(col(cobj_ivr_state), "ask_extension");

    down = timer("operator");
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));
}

// With a loop count the greeting and menu play that often, then "loopout"
// hangs up when there is no operator.
TEST_F(Attendant, WelcomeLoopEnds)
{
    attendants.set(aa.row, attendants_welcome_loop, S("2"), true, false);
    from_ada("800");
    eof(); // welcome -> ask_extension
    eof(); // ask_extension once -> welcome
    EXPECT_EQ(col(cobj_ivr_state), "welcome");
    eof();
    auto down = eof();
    EXPECT_EQ(timers(down)["loopout"], "1000");
    down = timer("loopout");
    EXPECT_EQ(last_state(down), "486 Busy Here");
}

// How a typed number ends, by the attendant's completion rule: a count, the
// key "#", or at once when it names an account; and 3 seconds after the
// last key in any case (the "press" timer, given "#").
TEST_F(Attendant, NumberCompletion)
{
    struct row {
        char const* completion;
        char const* typed;
        bool press;          // the "press" timer expires after the keys
        int rings_at;        // the key (from 1) at which bob rings; 0: never
        char const* state;   // the attendant's state at the end
    } const rows[] = {
        {"2", "42", false, 2, "noise"},
        {"2", "4", true, 0, "not_existing"},
        {"3", "42", true, 0, "not_existing"},
        {"pound", "42", false, 0, "wait_digits"},
        {"pound", "42#", false, 3, "noise"},
        {"pound", "42", true, 3, "noise"},
        {"", "42", false, 2, "noise"},
        {"", "4", false, 0, "wait_digits"},
        {"", "4", true, 0, "not_existing"},
        {"", "6", false, 0, "not_existing"}, // no alias begins with 6
        {"", "4*", false, 0, "ask_extension"},
    };
    for (auto const& r : rows) {
        reset();
        att(attendants_completion, r.completion);
        att(attendants_verify, "false");
        at_menu();
        auto const down = keys(r.typed);
        int rang = 0;
        for (size_t i = 0; i < down.size(); i++) {
            if (!rung(down[i]).empty() && rang == 0)
                rang = int(i) + 1;
            if (col(cobj_ivr_state) == "wait_digits") {
                EXPECT_EQ(timers(down[i])["press"], "3000") << r.completion << " " << r.typed;
            }
        }
        if (r.press) {
            auto const after = timer("press", "#");
            if (!rung(after).empty())
                rang = int(down.size()) + 1;
        }
        EXPECT_EQ(rang, r.rings_at) << r.completion << " " << r.typed;
        EXPECT_EQ(col(cobj_ivr_state), r.state) << r.completion << " " << r.typed;
    }
}

// The menu entries: an exact input with a code dials the code at once, before
// the completion rule; a pattern rewrites the typed digits by its code; a
// language entry switches the call's language; an entry the caller may still
// be typing is not cut short by the completion.
TEST_F(Attendant, MenuEntries)
{
    struct row {
        char const* what;
        std::vector<std::pair<str const*, char const*>> columns;
        char const* typed;
        std::vector<std::string> rings;
        char const* state;
    };
    std::vector<row> const rows = {
        {"exact input", {{&attendants_input_0, "5"}, {&attendants_code_0, "43"}}, "5", {"carl"}, ""},
        {"exact input before the count", {{&attendants_completion, "1"}, {&attendants_input_0, "4"},
            {&attendants_code_0, "43"}}, "4", {"carl"}, ""},
        {"pattern", {{&attendants_completion, "pound"}, {&attendants_input_1, "4x"}, {&attendants_code_1, "*"}},
            "43", {"carl"}, ""},
        {"pattern not matched yet", {{&attendants_completion, "pound"}, {&attendants_input_1, "4x"},
            {&attendants_code_1, "*"}}, "4", {}, "wait_digits"},
        {"input with #", {{&attendants_completion, "pound"}, {&attendants_input_2, "77#"}, {&attendants_code_2, "43"}},
            "77#", {"carl"}, ""},
        {"longer entry waits", {{&attendants_input_3, "460"}, {&attendants_code_3, "43"}}, "46", {}, "wait_digits"},
        {"longer entry completes", {{&attendants_input_3, "460"}, {&attendants_code_3, "43"}}, "460", {"carl"}, ""},
        {"no entry, no account", {}, "46", {}, "not_existing"},
        {"excluded number", {{&attendants_completion, "pound"}, {&attendants_excluded, "41 42"}}, "42#", {},
            "not_existing"},
    };
    for (auto const& r : rows) {
        reset();
        for (str const* c : {&attendants_completion, &attendants_excluded, &attendants_input_0, &attendants_code_0,
                 &attendants_input_1, &attendants_code_1, &attendants_input_2, &attendants_code_2, &attendants_input_3,
                 &attendants_code_3})
            att(*c, "");
        att(attendants_verify, "false");
        for (auto const& [column, value] : r.columns)
            att(*column, value);
        at_menu();
        std::vector<std::string> rang;
        for (auto const& down : keys(r.typed))
            for (auto const& who : rung(down))
                rang.push_back(who);
        EXPECT_EQ(rang, r.rings) << r.what;
        if (*r.state) {
            EXPECT_EQ(col(cobj_ivr_state), r.state) << r.what;
        }
    }
}

// The menu's prompt list as tabled: the request for the number (with "#"
// when the completion says so), each entry with its pause, prompt and keys,
// a language entry offering the other language, the dial-by-name hint and
// the operator hint.
TEST_F(Attendant, MenuPromptList)
{
    att(attendants_completion, "pound");
    att(attendants_input_0, "5");
    att(attendants_prompt_0, "sales");
    att(attendants_gap_0, "3");
    att(attendants_input_4, "8");
    att(attendants_prompt_4, "lang");
    att(attendants_first_lang, "en");
    att(attendants_second_lang, "de");
    att(attendants_name_trigger, "9");
    att(attendants_timeout, "5");
    att(attendants_operator, "43 44");
    auto down = at_menu();
    ASSERT_FALSE(named(down, "SetDialogState").empty());
    std::string const menu = text(str("$a/aa_enter_extension_number_pound.wav space20 space10 $a/sales.wav ") +
        ivr_spell(str("5")) + " audio_de/bi_for_language.wav audio_de/bi_press_8.wav space10 "
        "$a/aa_dial_name_prompt.wav " + ivr_spell(str("9")) + " space10 $a/aa_general_assistance.wav space20");
    EXPECT_EQ(text(get_play_file(S("17"), S(menu))), played(down));

    // The language key switches the call to German: the entry now offers
    // English.
    keys("8");
    EXPECT_EQ(col(cobj_lang), "de");
    EXPECT_EQ(col(cobj_ivr_state), "ask_extension");
    EXPECT_EQ(text(input_prompt(cobj(), aa.row, attendants_prompt_4, attendants_input_4, attendants_gap_4)),
        " audio_en/bi_for_language.wav audio_en/bi_press_8.wav");

    // Without the hints and the request only the entries are left.
    reset();
    for (str const* c : {&attendants_say_enter_extension, &attendants_say_dial_by_name, &attendants_say_stay_in_line})
        att(*c, "false");
    att(attendants_input_4, "");
    down = at_menu();
    EXPECT_EQ(played(down),
        text(get_play_file(S("17"), str(" space20 space10 $a/sales.wav ") + ivr_spell(str("5")) + " space20")));
}

TEST(AttendantGapTime, Pauses)
{
    std::pair<char const*, char const*> const rows[] = {{"0", "space5"}, {"1", "space10"}, {"", "space20"},
        {"2", "space20"}, {"3", "space20 space10"}, {"4", "space20 space20"}, {"5", "space20 space20 space10"},
        {"9", "space20"}};
    for (auto const& [gap, pause] : rows)
        EXPECT_EQ(text(get_gap_time(S(gap))), pause) << gap;
}

// The greeting: the first conditional file whose service flag is on, else
// the unconditional one, else the default; without any a half-second pause.
TEST_F(Attendant, GreetingByServiceFlag)
{
    account const day = make(d, "srvflags", {"70"});
    account const night = make(d, "srvflags", {"71"});
    srvflags.set(day.row, srvflags_state, S("false"), true, false);
    srvflags.set(night.row, srvflags_state, S("true"), true, false);
    struct row {
        std::vector<std::pair<str const*, char const*>> columns;
        char const* list;
    };
    std::vector<row> const rows = {
        {{}, "$a/aa_welcome_auto.wav space20"},
        {{{&attendants_wavfile_1, "recordings/one.wav"}, {&attendants_condition_1, "70"},
             {&attendants_wavfile_2, "recordings/two.wav"}, {&attendants_condition_2, "71"},
             {&attendants_wavfile_0, "recordings/all.wav"}, {&attendants_def_gap, "0"}},
            "recordings/two.wav space5"},
        {{{&attendants_wavfile_2, "recordings/two.wav"}, {&attendants_wavfile_0, "recordings/all.wav"}},
            "recordings/all.wav space20"},
        {{{&attendants_def_file, "hello.wav"}}, "$a/hello.wav space20"},
        {{{&attendants_play_def, "false"}}, " space5"},
    };
    for (auto const& r : rows) {
        reset();
        for (str const* c : {&attendants_wavfile_0, &attendants_wavfile_1, &attendants_wavfile_2,
                 &attendants_condition_1, &attendants_condition_2, &attendants_def_gap, &attendants_def_file,
                 &attendants_play_def})
            att(*c, "");
        for (auto const& [column, value] : r.columns)
            att(*column, value);
        auto const down = from_ada("800");
        EXPECT_EQ(played(down), text(get_play_file(S("17"), S(r.list)))) << r.list;
    }
}

// Night service: the first pair whose switch is on takes the call before
// any greeting; "#t" in any case always does; a switch that is no service
// flag is skipped; a switch without a destination ends the pairs.
TEST_F(Attendant, NightService)
{
    account const a = make(d, "srvflags", {"70"});
    account const b = make(d, "srvflags", {"71"});
    struct row {
        char const* flags;
        char const* nights;
        char const* a_state;
        char const* b_state;
        std::vector<std::string> rings; // empty: greeted
    } const rows[] = {
        {"#T", "43", "false", "false", {"carl"}},
        {"70 71", "42 43", "false", "true", {"carl"}},
        {"70 71", "42 43", "true", "true", {"bob", "bob", "bob"}},
        {"70 71", "42 43", "false", "false", {}},
        {"41 71", "42 43", "false", "true", {"carl"}}, // 41 is no flag
        {"70 71", "42", "false", "true", {}},          // 71 has no destination
    };
    for (auto const& r : rows) {
        reset();
        att(attendants_flag, r.flags);
        att(attendants_night, r.nights);
        srvflags.set(a.row, srvflags_state, S(r.a_state), true, false);
        srvflags.set(b.row, srvflags_state, S(r.b_state), true, false);
        auto const down = from_ada("800");
        EXPECT_EQ(rung(down), r.rings) << r.flags << " / " << r.nights;
        if (r.rings.empty()) {
            EXPECT_EQ(col(cobj_ivr_state), "welcome") << r.flags;
        }
    }
}

// A menu entry that reacts to the fax tone turns fax detection on at the
// start; an "F" from the leg then acts as that entry's key. A menu without
// one never turns it on.
TEST_F(Attendant, FaxDetection)
{
    auto fax = [](std::vector<bus_record> const& down) {
        std::string out;
        for (auto const& m : named(down, "FaxDetection"))
            out += m.field("Fax") + " ";
        return out;
    };
    auto down = from_ada("800");
    EXPECT_EQ(fax(down), "");
    reset();
    att(attendants_input_3, "F");
    att(attendants_code_3, "43");
    down = from_ada("800");
    EXPECT_EQ(fax(down), "true ");
    eof();
    auto typed = keys("F");
    EXPECT_EQ(rung(typed[0]), (std::vector<std::string> {"carl"}));
    EXPECT_NE(fax(typed[0]).find("false"), std::string::npos);
}

// Dial by name: the trigger starts it; the letters of Smith find bob at
// once; two Millers are offered by number and the second is chosen; a name
// nobody has is said so.
TEST_F(Attendant, DialByName)
{
    EXPECT_EQ(text(get_digit_representation(S("Smith"))), "76484");
    EXPECT_EQ(text(get_digit_representation(S("smith"))), "76484");
    EXPECT_EQ(text(get_digit_representation(S("O'Neil"))), "616345");
    att(attendants_name_trigger, "9");
    att(attendants_verify, "false");
    extensions.set(bob.row, extensions_last_name, S("Smith"), true, false);
    extensions.set(carl.row, extensions_first_name, S("Miller"), true, false);
    extensions.set(ada.row, extensions_last_name, S("Miller"), true, false);
    extensions.set(ada.row, extensions_first_name, S("Smits"), true, false);
    at_menu();
    auto typed = keys("9");
    EXPECT_EQ(col(cobj_ivr_state), "search_name");
    typed = keys("76484");
    EXPECT_TRUE(rung(typed[3]).empty());
    EXPECT_EQ(rung(typed[4]), (std::vector<std::string> {"bob", "bob", "bob"}));

    reset();
    at_menu();
    keys("9");
    typed = keys("6");
    EXPECT_EQ(col(cobj_ivr_state), "select_name");
    EXPECT_EQ(col(cobj_ivr_var6), std::to_string(ada.user) + " " + std::to_string(carl.user));
    std::string const offer = text(str("$a/aa_for.wav ") + ivr_spell(S("41")) + " $a/bi_press_1.wav space10 " +
        "$a/aa_for.wav " + ivr_spell(S("43")) + " $a/bi_press_2.wav space50");
    EXPECT_EQ(played(typed[0]), text(get_play_file(S("17"), S(offer))));
    typed = keys("2");
    EXPECT_EQ(rung(typed[0]), (std::vector<std::string> {"carl"}));

    // Excluded from dial by name, and nobody else: nobody is found.
    reset();
    att(attendants_excluded, "41 42");
    at_menu();
    keys("9");
    keys("7");
    EXPECT_EQ(col(cobj_ivr_state), "name_not_existing");

    // "#" offers every match so far; a position beyond the list changes
    // nothing, "0" returns to the menu.
    reset();
    att(attendants_excluded, "");
    at_menu();
    keys("97");
    typed = keys("#");
    EXPECT_EQ(col(cobj_ivr_state), "select_name");
    EXPECT_EQ(col(cobj_ivr_var6), std::to_string(ada.user) + " " + std::to_string(bob.user));
    keys("5");
    EXPECT_EQ(col(cobj_ivr_state), "select_name");
    keys("0");
    EXPECT_EQ(col(cobj_ivr_state), "ask_extension");

    // With a minimum of three digits the first two search nothing.
    reset();
    att(attendants_name_min_digits, "3");
    at_menu();
    keys("9");
    keys("76");
    EXPECT_EQ(col(cobj_ivr_state), "search_name");
}

// A dialled extension: the caller's timers are cleared once, before the
// ringing arms its own; the start does not clear them a second time.
TEST_F(Attendant, DialledExtensionClearsTheCallersTimersOnce)
{
    auto down = from_ada("42");
    ASSERT_EQ(forks.size(), 3u);
    int clears = 0, first_clear = -1, first_timer = -1;
    for (int i = 0; i < int(down.size()); i++) {
        if (down[i].name == "ClearDialogTimeout") {
            EXPECT_EQ(down[i].field("CallID"), "17");
            clears++;
            if (first_clear < 0)
                first_clear = i;
        }
        if (down[i].name == "SetDialogTimeout" && first_timer < 0)
            first_timer = i;
    }
    EXPECT_EQ(clears, 1);
    EXPECT_GE(first_clear, 0);
    EXPECT_LT(first_clear, first_timer);
}

// A key while the extension rings takes none of its timers: the no-answer
// and mailbox times still run.
TEST_F(Attendant, KeysWhileRingingKeepTheTimers)
{
    from_ada("42");
    EXPECT_EQ(col(cobj_ivr_state), "noise");
    auto typed = keys("5*");
    for (auto const& down : typed)
        EXPECT_TRUE(named(down, "ClearDialogTimeout").empty());
    auto down = timer("mailbox");
    EXPECT_EQ(col(cobj_ivr_type), "mailbox");
}

// The menu's idle time ("timeout") ends when the extension typed rings: a
// key while it rings does not arm it again, so neither the ringing nor the
// answered call is cut off by it.
TEST_F(Attendant, MenuIdleTimeEndsWhenTheExtensionRings)
{
    att(attendants_hangup, "30");
    att(attendants_verify, "false");
    at_menu();
    auto typed = keys("42");
    EXPECT_EQ(rung(typed[1]).size(), 3u);
    EXPECT_EQ(timers(typed[1]).count("timeout"), 1u);
    EXPECT_EQ(timers(typed[1])["timeout"], "");
    typed = keys("5");
    EXPECT_EQ(timers(typed[0]).count("timeout"), 0u);
}

// After "nobody by that name" the next letters start a new name that keeps
// growing: they are not cleared key by key.
TEST_F(Attendant, NameAfterNobodyFound)
{
    att(attendants_name_trigger, "9");
    att(attendants_verify, "false");
    extensions.set(bob.row, extensions_last_name, S("Smith"), true, false);
    extensions.set(ada.row, extensions_first_name, S("Smits"), true, false);
    extensions.set(carl.row, extensions_first_name, S("Miller"), true, false);
    at_menu();
    keys("92");
    EXPECT_EQ(col(cobj_ivr_state), "name_not_existing");
    auto typed = keys("76484");
    EXPECT_EQ(rung(typed.back()), (std::vector<std::string> {"bob", "bob", "bob"}));
}

// "*#" opens the service codes; the version code speaks the version to an
// extension of the exchange, never to a trunk's caller. The restore code is
// off by default, and with one set it needs the administrator's PIN after
// it; then the host is asked, never the configuration wiped here.
TEST_F(Attendant, ServiceCodes)
{
    std::vector<std::string> host;
    attendant_host_command = nullptr;
    at_menu();
    keys("*#");
    EXPECT_EQ(col(cobj_ivr_state), "special");
    auto typed = keys("5102943#");
    EXPECT_EQ(col(cobj_ivr_state), "say_ver");
    EXPECT_EQ(played(typed.back()), text(get_play_file(S("17"), ivr_spell(S(TOLMUND_VERSION)))));

    // A stray "#" first stays: "*#" no longer opens the codes.
    reset();
    at_menu();
    keys("#*#");
    EXPECT_EQ(col(cobj_ivr_state), "ask_extension");

    // From a trunk nothing is said.
    reset();
    call("<sip:+15551234@carrier.example>;tag=t1", "800");
    timer("wait", "");
    eof();
    keys("*#5102943#");
    EXPECT_EQ(col(cobj_ivr_state), "special");

    // The restore code: not an administrator, the wrong PIN, then the PIN.
    static std::vector<std::string>* said = nullptr;
    said = &host;
    attendant_host_command = [](str const& c) { said->push_back(text(c)); };
    ctrl_write_registry(ctrl_settings::code_restore, S("*#99#"), false);
    set(ada, extensions_mb_pin, "2468");
    for (char const* admin : {"", "true"}) {
        reset();
        set(ada, extensions_admin, admin);
        at_menu();
        keys("*#99#1357#");
        EXPECT_NE(col(cobj_ivr_state), "restore") << admin;
        reset();
        at_menu();
        keys("*#99#2468#");
    }
    EXPECT_EQ(col(cobj_ivr_state), "restore");
    EXPECT_EQ(host, (std::vector<std::string> {"restore the factory configuration"}));
    auto end = eof();
    EXPECT_EQ(last_state(end), "486 Busy Here");
    EXPECT_EQ(host.back(), "reboot the machine");
    ctrl_write_registry(ctrl_settings::code_restore, S(""), false);
    attendant_host_command = nullptr;
}

// A caller from an extension's cell phone is asked the owner's PIN before
// the owner's menu; three wrong PINs end the call.
TEST_F(Attendant, CellPhoneOwnerPin)
{
    set(bob, extensions_mb_pin, "4711");
    set_extension_parm(bob.user, extensions_cell_display, S("+15550001"));
    std::string const from = "<sip:+15550001@carrier.example>;tag=c1";
    auto down = call(from, "800");
    EXPECT_EQ(col(cobj_ivr_state), "cell_pin");
    EXPECT_TRUE(legs.get(legs.first(), leg_extension).empty());
    down = keys("4711#").back();
    EXPECT_EQ(col(cobj_ivr_state), "cell_calling");
    EXPECT_EQ(text(legs.get(legs.first(), leg_extension)), std::to_string(bob.user));
    EXPECT_NE(played(down).find("aa_outbound.wav"), std::string::npos);

    reset();
    set(bob, extensions_mb_pin, "4711");
    call(from, "800");
    keys("1#");
    EXPECT_EQ(col(cobj_ivr_state), "cell_wrong_pin");
    keys("2#");
    down = keys("3#").back();
    EXPECT_EQ(last_state(down), "403 Forbidden");
    EXPECT_TRUE(legs.get(legs.first(), leg_extension).empty());
}

// The cell-phone menu numbers its options by what is offered: without
// calling cards and with a mailbox and a credit, 1 outside call, 2 voicemail,
// 3 credit.
TEST_F(Attendant, CellPhoneMenuList)
{
    set(bob, extensions_mb_pin, "4711");
    set_extension_parm(bob.user, extensions_cell_display, S("+15550001"));
    users.set(bob.user, users_credit, S("3.05"), true, false);
    call("<sip:+15550001@carrier.example>;tag=c1", "800");
    auto down = keys("4711#").back();
    std::string const menu = text(
        str("$a/aa_outbound.wav $a/bi_press_1.wav $a/aa_goto_mailbox.wav $a/bi_press_2.wav $a/aa_check_credit.wav "
            "$a/bi_press_3.wav space50"));
    EXPECT_EQ(played(down), text(get_play_file(S("17"), S(menu))));
    down = keys("3").back();
    EXPECT_EQ(col(cobj_ivr_state), "read_balance");
    EXPECT_EQ(played(down), text(get_play_file(S("17"), str("$a/ex_your_credit.wav ") + ivr_floating_point(S("3.05")))));
    users.set(bob.user, users_credit, S(""), true, false);
}

// Option 1 of the cell-phone menu: the call becomes the owner's outside
// call, which asks for the owner's PIN (the domain does not trust caller ID)
// and then for the number.
TEST_F(Attendant, CellPhoneOutsideCall)
{
    install_extcall();
    set(bob, extensions_mb_pin, "4711");
    set_extension_parm(bob.user, extensions_cell_display, S("+15550001"));
    call("<sip:+15550001@carrier.example>;tag=c1", "800");
    keys("4711#");
    auto down = keys("1").back();
    EXPECT_EQ(col(cobj_ivr_type), "extcall");
    EXPECT_EQ(col(cobj_ivr_state), "enter_pin");
    EXPECT_NE(played(down).find("ex_enter_access_code.wav"), std::string::npos) << played(down);
    down = keys("4711").back();
    EXPECT_EQ(col(cobj_ivr_state), "numw");
    EXPECT_NE(played(down).find("ex_enter_number.wav"), std::string::npos) << played(down);
    extcall_hooks = {};
}

// An anonymous caller asked for the name: "#" ends the recording and rings
// the extension; the answering phone hears who calls and chooses: 1 takes
// the call.
TEST_F(Attendant, AnonymousCallerAccepted)
{
    set(bob, extensions_anonymous, "ask");
    set(bob, extensions_mb_enable, "false");
    call("\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=a1", "42");
    EXPECT_EQ(col(cobj_ivr_state), "ask1");
    eof();
    EXPECT_EQ(col(cobj_ivr_state), "ask2");
    std::string const name_file = col(cobj_ivr_var2);
    EXPECT_EQ(name_file.rfind("recordings/anonymous", 0), 0u);
    auto down = keys("#").back();
    EXPECT_EQ(col(cobj_ivr_state), "ask3");
    int slot = 5;
    forks.clear();
    for (auto const& s : named(down, "StartDialog")) {
        std::string const name = std::to_string(slot++);
        bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", name}});
        forks.push_back(name);
    }
    ASSERT_EQ(forks.size(), 3u);
    down = response(forks[1], 200);
    EXPECT_EQ(col(cobj_ivr_state), "ask4");
    EXPECT_TRUE(named(down, "ConnectCalls").empty());
    std::string announced;
    for (auto const& m : named(down, "SetDialogState"))
        if (m.field("CallID") == forks[1])
            announced = m.field("PlayFile");
    EXPECT_NE(announced.find("aa_incoming_anonymous.wav"), std::string::npos);
    EXPECT_NE(announced.find(name_file), std::string::npos);
    down = bus.ask("DialogDTMF", {{"Call-ID", forks[1]}, {"DTMF", "1"}});
    EXPECT_EQ(named(down, "ConnectCalls").size(), 1u);
    EXPECT_EQ(col(cobj_ivr_state), "connected");
}

// Hunt groups: the members of a stage ring together; a member in the next
// stage too rings on without a second call, the others of the old stage
// are stopped; after the last stage the final destination, or 486.
class Hunt : public Attendant {
protected:
    account group;
    void SetUp() override
    {
        Attendant::SetUp();
        install_hunt();
        group = make(d, "hunts", {"700"});
    }
    void TearDown() override
    {
        hunt_hooks = {};
        Attendant::TearDown();
    }
    void stage(str const& column, char const* value) { hunts.set(group.row, column, S(value), true, false); }
    // Who the StartDialogs ring, by their contact.
    static std::vector<std::string> members(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& s : named(down, "StartDialog"))
            out.push_back(s.field("URI").find("192.0.2.3") != std::string::npos ? "carl" : "bob");
        return out;
    }
    // The legs hung up with the code.
    static std::set<std::string> ended(std::vector<bus_record> const& down, std::string const& code)
    {
        std::set<std::string> out;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("StateCode") == code && m.field("CallID") != "17")
                out.insert(m.field("CallID"));
        return out;
    }
};

TEST_F(Hunt, StagesCarryCommonMembers)
{
    set(bob, extensions_mb_enable, "false");
    stage(hunts_st1_ext, "42");
    stage(hunts_st1_dur, "5");
    stage(hunts_st2_ext, "42 43");
    stage(hunts_st2_dur, "soon");
    auto down = from_ada("700");
    EXPECT_EQ(members(down), (std::vector<std::string> {"bob", "bob", "bob"}));
    EXPECT_EQ(timers(down)["next_hunt"], "5000");
    EXPECT_EQ(col(cobj_ivr_type), "hunt");
    EXPECT_EQ(col(cobj_ivr_state), "stage1");
    for (auto const& f : forks)
        EXPECT_EQ(text(legs.get(legs.search(leg_call_id, S(f)), leg_group_party)), "42");

    down = timer("next_hunt");
    EXPECT_EQ(members(down), (std::vector<std::string> {"carl"}));
    EXPECT_TRUE(ended(down, "486").empty());
    EXPECT_EQ(timers(down)["next_hunt"], "10000");
    EXPECT_EQ(col(cobj_ivr_state), "stage2");

    // Stage 3 is empty: everyone is stopped, there is no final destination.
    down = timer("next_hunt");
    EXPECT_EQ(ended(down, "486").size(), 4u);
    EXPECT_EQ(last_state(down), "486 Busy Here");
}

TEST_F(Hunt, FinalDestinationAndSkippedStages)
{
    stage(hunts_st1_ext, "42");
    stage(hunts_st1_dur, "5");
    stage(hunts_st4_ext, "43");
    from_ada("700");
    auto down = timer("next_hunt");
    EXPECT_EQ(ended(down, "486").size(), 3u);
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));

    // Nothing to ring anywhere: the final destination at once.
    reset();
    stage(hunts_st1_ext, "");
    down = from_ada("700");
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));

    // Members that fail end their stage without the timer.
    reset();
    set(bob, extensions_mb_enable, "false");
    stage(hunts_st1_ext, "42");
    stage(hunts_st2_ext, "43");
    stage(hunts_st4_ext, "");
    from_ada("700");
    response(forks[0], 486);
    down = response(forks[1], 603);
    EXPECT_TRUE(members(down).empty());
    down = response(forks[2], 486);
    EXPECT_EQ(members(down), (std::vector<std::string> {"carl"}));
}

TEST_F(Hunt, FirstAnswerWins)
{
    stage(hunts_st1_ext, "42 43");
    auto down = from_ada("700");
    EXPECT_EQ(members(down), (std::vector<std::string> {"bob", "bob", "bob", "carl"}));
    EXPECT_EQ(timers(down).count("next_hunt"), 0u);
    down = response(forks[1], 200);
    EXPECT_EQ(named(down, "ConnectCalls").size(), 1u);
    EXPECT_EQ(col(cobj_ivr_state), "connected");
    EXPECT_EQ(col(cobj_ivr_extension), std::to_string(bob.user));
    down = response(forks[3], 200);
    EXPECT_TRUE(named(down, "ConnectCalls").empty());
    // A timer left over no longer moves the stages.
    down = timer("next_hunt");
    EXPECT_TRUE(members(down).empty());
}

TEST_F(Hunt, NightServiceAndBlackList)
{
    stage(hunts_st1_ext, "42");
    stage(hunts_flag, "#T");
    stage(hunts_night, "43");
    auto down = from_ada("700");
    EXPECT_EQ(rung(down), (std::vector<std::string> {"carl"}));

    reset();
    stage(hunts_flag, "");
    int const row = adrbook.add_row(false);
    adrbook.set(row, adrbook_domain, cobj_decimal(d), false, false);
    adrbook.set(row, adrbook_number, get_global_number(d, S("41")), false, false);
    adrbook.set(row, adrbook_type, S("black"), true, false);
    down = from_ada("700");
    EXPECT_TRUE(members(down).empty());
    EXPECT_EQ(last_state(down), "486 Black listed Number");
}

TEST(HuntDuration, Rule)
{
    EXPECT_EQ(text(get_time(S("7"))), "7");
    EXPECT_EQ(text(get_time(S("seven"))), "10");
    EXPECT_EQ(text(get_time(S(""))), "");
}

} // namespace

namespace {

// The greetings of an auto attendant on the pages: only "wavfile" and the
// columns "wf1".."wf5" name one; a file of size 0 counts as none; deleting
// empties the column, and with the row gone deletes the file alone.
TEST_F(Attendant, GreetingFiles)
{
    mkdir("recordings", 0700);
    std::string const id = std::to_string(aa.user);
    str const whole = S("RIFF greeting");
    whole.write_file(str(("recordings/att" + id + ".wav").c_str()));
    whole.write_file(str(("recordings/att3_" + id + ".wav").c_str()));
    str().write_file(str(("recordings/att2_" + id + ".wav").c_str()));
    attendants.set(aa.row, attendants_wavfile_3, str(("recordings/att3_" + id + ".wav").c_str()), true, false);
    struct {
        char const* field;
        std::string file; // empty: no greeting shown
    } const cases[] = {{"wavfile", "recordings/att" + id + ".wav"}, {"wf3", "recordings/att3_" + id + ".wav"},
        {"wf2", ""}, {"wf", ""}, {"wfx", ""}, {"WF3", ""}, {"../att3", ""}, {"wf-3", ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(text(attendant::html_wavfile(aa.user, S(c.field), S("x.htm"))), c.file);
        EXPECT_EQ(text(attendant::html_file(aa.user, S(c.field))), c.file.empty() ? "" : "RIFF greeting");
        std::string const link = text(attendant::html_wavlink(aa.user, S(c.field), S("dom_aa.htm?x=\"<")));
        if (c.file.empty())
            EXPECT_EQ(link, "");
        else
            // Deleting is a button that posts the page's form with its
            // token: a link would be a GET, which changes nothing.
            EXPECT_EQ(link, std::string("<a href=\"playback.wav?file=") + c.field +
                    "\" class=\"cText\" target=\"_blank\" id=\"play_" + c.field +
                    "\"><img src=\"img/speaker.gif\" alt=\"&#9654;\"/></a><button type=\"submit\" class=\"link\" "
                    "form=\"post_action\" formaction=\"dom_aa.htmx?deletewav=true&amp;file=" +
                    c.field + "\" id=\"delete_" + c.field +
                    "\" onclick=\"return confirm_delete();\"><img src=\"img/delete.gif\" alt=\"&#10005;\"/></button>");
    }
    EXPECT_EQ(text(attendant::html_wavfile(bob.user, S("wavfile"), S("x.htm"))), "") << "no attendant";
    for (char const* field : {"wf", "WF3", "wfx"})
        attendant::remove_file(aa.user, S(field));
    EXPECT_TRUE(str::file_exists(str(("recordings/att3_" + id + ".wav").c_str())));
    attendant::remove_file(aa.user, S("wf3"));
    EXPECT_FALSE(str::file_exists(str(("recordings/att3_" + id + ".wav").c_str())));
    EXPECT_EQ(text(attendants.get(aa.row, attendants_wavfile_3)), "");
    attendants.delete_row(aa.row);
    attendant::remove_file(aa.user, S("wavfile"));
    EXPECT_FALSE(str::file_exists(str(("recordings/att" + id + ".wav").c_str())));
}

} // namespace

namespace {

// An instant message goes once to every registration of the recipient,
// and says how many it addressed; one without any is still posted.
TEST_F(Attendant, InstantMessageToEveryRegistration)
{
    bus.take_down();
    EXPECT_EQ(send_im(ada.user, bob.user, S("hi <you>"), S("text/plain"), S("Note")), 3);
    auto const sent = named(bus.take_down(), "SendMessage");
    ASSERT_EQ(sent.size(), 1u);
    for (char const* id : {"reg-a@phone", "reg-b@phone", "reg-c@phone"})
        EXPECT_NE(sent[0].raw.find(id), std::string::npos) << sent[0].raw;
    EXPECT_EQ(sent[0].field("Method"), "MESSAGE");
    EXPECT_EQ(sent[0].field("Body"), "hi <you>");
    EXPECT_EQ(send_im(bob.user, ada.user, S("x"), S("text/plain"), str()), 0);
    EXPECT_EQ(named(bus.take_down(), "SendMessage").size(), 1u);
}

// The intercom and cell-phone codes dialled from a phone: the dial step
// hands a permitted call to the attendant, which rings the one phone for
// auto-answer or the cell phones through the trunk; a refused one becomes
// a star-code call that says why.
TEST_F(Attendant, IntercomAndCellCodesDialled)
{
    install_starcode();
    install_extcall();
    read_ring_description(S("<ringtones><tone name=\"door\" type=\"intercom\"><vendor>a</vendor></tone>"
                            "<tone name=\"office\" type=\"internal\"><vendor>b</vendor></tone></ringtones>"));
    cell_through_the_trunk();
    struct row {
        char const* what;
        char const* dialled;
        char const* intercom; // ada's intercom list
        char const* callcell; // ada's list of whose cell phones she may call
        char const* type;     // the call object's type after it
        std::vector<std::string> alerts; // of the phones rung (cell: "cell")
        char const* prompt;   // part of the last prompt list, or ""
    } const rows[] = {
        {"intercom to one phone", "*9043", "43", "", "attendant", {"door"}, ""},
        {"intercom to three phones", "*9042", "42 43", "", "attendant", {"office", "office", "office"}, ""},
        {"intercom not allowed", "*9042", "43", "", "starcode", {}, "ex_permission.wav"},
        {"intercom to nobody", "*9049", "*", "", "starcode", {}, "ex_permission.wav"},
        {"cell phone", "*0042", "", "", "attendant", {"cell"}, ""},
        {"cell phone allowed by list", "*0042", "", "42", "attendant", {"cell"}, ""},
        {"cell phone not allowed", "*0042", "", "43", "starcode", {}, "code_unavailable.wav"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        set(ada, extensions_intercom, r.intercom);
        set(ada, extensions_callcell, r.callcell);
        auto const down = from_ada(r.dialled);
        EXPECT_EQ(col(cobj_ivr_type), r.type);
        std::vector<std::string> alerts;
        for (auto const& m : named(down, "StartDialog"))
            alerts.push_back(m.field("To").find("15550001") != std::string::npos ? "cell" : m.field("AlertInfo"));
        EXPECT_EQ(alerts, r.alerts);
        if (!r.alerts.empty()) {
            // The first phone to answer is joined with the caller.
            ASSERT_FALSE(forks.empty());
            auto const answered = response(forks[0], 200);
            EXPECT_EQ(named(answered, "ConnectCalls").size(), 1u);
            EXPECT_EQ(col(cobj_state), "connected");
        }
        if (*r.prompt) {
            EXPECT_NE(played(down).find(r.prompt), std::string::npos) << played(down);
        }
        cobj_hangup(cobj(), 487, S("Request Terminated"));
    }
    read_ring_description(S("<ringtones/>"));
    starcode_hooks = {};
    extcall_hooks = {};
}

// A call that the cell phone answered is taken back at the desk: the
// extension dials the code from its own phone, the cell leg ends and the
// caller is joined with the desk phone.
TEST_F(Attendant, CellCallTakenBackAtTheDesk)
{
    install_starcode();
    install_extcall();
    cell_through_the_trunk();

    from_ada("*0042");
    ASSERT_EQ(forks.size(), 1u);
    std::string const cell = forks[0];
    auto down = response(cell, 200);
    ASSERT_EQ(named(down, "ConnectCalls").size(), 1u);

    // Nothing to take back for an extension without a cell call.
    down = call("\"Carl\" <sip:43@example.com>;tag=c1", "*51", "19");
    EXPECT_EQ(named(down, "ConnectCalls").size(), 0u);

    down = call("\"Bob\" <sip:42@example.com>;tag=b1", "*51", "18");
    auto const joined = named(down, "ConnectCalls");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_NE(joined[0].raw.find(">17<"), std::string::npos) << joined[0].raw;
    EXPECT_NE(joined[0].raw.find(">18<"), std::string::npos) << joined[0].raw;
    EXPECT_EQ(last_state(down, cell), "486 Busy Here") << "the cell leg ends";
    int const caller = legs.search(leg_call_id, S("17"));
    ASSERT_NE(caller, 0);
    EXPECT_EQ(text(legs.get(caller, leg_state)), "connected") << "the caller stays";
    starcode_hooks = {};
    extcall_hooks = {};
}

} // namespace
