// The attendant on the call-control tables, the bus mirror standing for the
// SIP side: the write-back of nested handlers, the router's rules for an
// extension, the outcomes of ringing, and the auto attendant's greeting.
#include <gtest/gtest.h>

#include "accounts/numbers.h"
#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

std::vector<std::string> mails;

bool capture_mail(int account, str const& subject, str const&, str const&, str const&)
{
    mails.push_back(std::to_string(account) + " " + text(subject));
    return true;
}

class Attendant : public Calls {
protected:
    int d = 0;
    int trunk = 0;
    account ada, bob, carl, aa;
    std::vector<std::string> forks;

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        install_attendant();
        mails.clear();
        report_hooks.send_email = &capture_mail;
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
                 &extensions_call_return})
            set(bob, *c, "");
        set(ada, extensions_disturb, "");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        report_hooks.send_email = nullptr;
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
// mailbox, which refuses it clearly while it is not built.
TEST_F(Attendant, MailboxOnNoAnswer)
{
    from_ada("42");
    auto down = timer("mailbox");
    EXPECT_EQ(col(cobj_ivr_type), "mailbox");
    EXPECT_EQ(col(cobj_diversion), "no-answer");
    EXPECT_EQ(last_state(down), "404 Not Found");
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

} // namespace
