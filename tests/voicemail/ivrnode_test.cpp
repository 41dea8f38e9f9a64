// The IVR node on the call-control tables, the bus mirror standing for the
// SIP side: routing on arrival, digits with the pseudo digits E and T, the
// time-out and the action lists.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"
#include "voicemail/ivrnode.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

class IvrNode : public Calls {
protected:
    int d = 0;
    account ada, bob, carl, node;

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        install_attendant();
        install_ivrnode();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        node = make(d, "ivrnodes", {"900"});
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-b@phone");
        bind(carl, "<sip:43@192.0.2.31:5060>", "reg-c@phone");
        set(ivrnodes_wavfile, "$a/aa_welcome.wav $a/aa_menu.wav");
        set(ivrnodes_timeout, "5");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        ivrnode_hooks = {};
        ivrnode_web = {};
        Calls::TearDown();
    }
    void set(str const& column, char const* value) { ivrnodes.set(node.row, column, S(value), true, false); }

    std::vector<bus_record> call(std::string const& from = "\"Ada\" <sip:41@example.com>;tag=f1")
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"}, {"URI", "sip:900@example.com"}, {"From", from},
                {"To", "<sip:900@example.com>"}, {"Trunk", ""}, {"Replaces", ""}, {"Codec", ""}, {"Identity", ""},
                {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"}, {"Privacy", "false"}});
        int slot = 5;
        for (auto const& s : named(down, "StartDialog"))
            bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", std::to_string(slot++)}});
        return down;
    }
    std::vector<bus_record> keys(std::string const& ks)
    {
        std::vector<bus_record> all;
        for (char c : ks) {
            auto down = bus.ask("DialogDTMF", {{"Call-ID", "17"}, {"DTMF", std::string(1, c)}});
            all.insert(all.end(), down.begin(), down.end());
        }
        return all;
    }
    std::vector<bus_record> time_out()
    {
        return bus.ask("DialogTimoutReport", {{"Call-ID", "17"}, {"Arg1", "ivrto"}, {"Arg2", "T"}});
    }
    int cobj() const { return cobjs.first(); }
    std::string col(str const& c) const { return text(cobjs.get(cobj(), c)); }
    // The contacts the call was sent on to.
    static std::vector<std::string> rung(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& m : named(down, "StartDialog"))
            out.push_back(m.field("To"));
        return out;
    }
    static bool stops_prompt(std::vector<bus_record> const& down)
    {
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == "17" && m.field("PlayFile").empty() && m.field("StateCode") == "200")
                return true;
        return false;
    }
};

// A node without arrival rules answers and plays its announcement item by
// item, the time-out armed.
TEST_F(IvrNode, ArrivalPlaysTheAnnouncement)
{
    auto down = call();
    EXPECT_EQ(col(cobj_ivr_type), "ivrnode");
    EXPECT_EQ(col(cobj_ivr_state), "announcement");
    EXPECT_EQ(last_state(down), "200 Ok");
    EXPECT_NE(played(down).find("aa_welcome.wav"), std::string::npos) << played(down);
    EXPECT_EQ(played(down).find("aa_menu.wav"), std::string::npos) << played(down);
    EXPECT_EQ(timers(down)["ivrto"], "5000");
    down = eof();
    EXPECT_NE(played(down).find("aa_menu.wav"), std::string::npos) << played(down);
    EXPECT_EQ(col(cobj_ivr_var1), "");
}

// Rules on the caller's and the called user name route before the call is
// answered.
TEST_F(IvrNode, ArrivalRules)
{
    struct row {
        char const* match_from;
        char const* match_to;
        char const* type; // the call's feature afterwards
    } const rows[] = {
        {"!^41$!42!", "", "attendant"},
        // The second rule names ada, who has no phone: her mailbox.
        {"!^49$!43! !^4(1)$!4\\1!", "", "mailbox"},
        {"", "!^900$!42!", "attendant"},
        {"!^49$!43!", "!^901$!42!", "ivrnode"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        set(ivrnodes_match_from, r.match_from);
        set(ivrnodes_match_to, r.match_to);
        auto down = call();
        std::string const what = std::string(r.match_from) + " " + r.match_to;
        EXPECT_EQ(col(cobj_ivr_type), r.type) << what;
        // Routed calls never hear the node.
        EXPECT_EQ(played(down).find("aa_welcome.wav") != std::string::npos, std::string(r.type) == "ivrnode")
            << what << ": " << played(down);
    }
}

// Digits with the pseudo digits: E at the end of the announcement, T at the
// time-out; the first key stops the announcement unless mute is "false".
TEST_F(IvrNode, DigitsAndPseudoDigits)
{
    struct row {
        char const* match;
        char const* mute;
        char const* events; // digits, "e" the end of the list, "t" the time-out
        char const* digits; // collected while the call stays
        bool routed;
        bool stopped; // the announcement was stopped
    } const rows[] = {
        {"!^1$!42!", "", "1", "", true, true},
        {"!^12$!42!", "", "1", "1", false, true},
        {"!^12$!42!", "", "12", "", true, true},
        {"!^12$!42!", "false", "1", "1", false, false},
        {"!^E?T$!42!", "", "t", "", true, true},
        {"!^E?T$!42!", "", "eet", "", true, true},
        {"!^E?T$!42!", "", "ee", "E", false, true},
        {"!^1T$!42!", "", "1t", "", true, true},
        {"!^3$!42!", "", "1t", "1T", false, true},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        set(ivrnodes_match, r.match);
        set(ivrnodes_mute, r.mute);
        call();
        std::vector<bus_record> all;
        for (char const* e = r.events; *e; e++) {
            auto down = *e == 'e' ? eof() : *e == 't' ? time_out() : keys(std::string(1, *e));
            all.insert(all.end(), down.begin(), down.end());
        }
        std::string const what = std::string(r.match) + " " + r.mute + " " + r.events;
        EXPECT_EQ(!rung(all).empty(), r.routed) << what;
        EXPECT_EQ(stops_prompt(all), r.stopped) << what;
        if (!r.routed) {
            EXPECT_EQ(col(cobj_ivr_var1), r.digits) << what;
        }
    }
}

// A real digit that completes no rule arms the time-out again; a pseudo
// digit does not.
TEST_F(IvrNode, TimeOutRearmedByRealDigits)
{
    set(ivrnodes_match, "!^12$!42!");
    call();
    EXPECT_EQ(timers(keys("1"))["ivrto"], "5000");
    EXPECT_EQ(timers(eof()).count("ivrto"), 0u);
    set(ivrnodes_timeout, "");
    cobjs.delete_row();
    legs.delete_row();
    EXPECT_EQ(timers(call()).count("ivrto"), 0u);
}

// "-" without an application hangs up; action lists run every command, a
// "set" only on the columns a caller may change.
TEST_F(IvrNode, ActionLists)
{
    int const plan = dial_plan.add_row(false);
    dial_plan.set(plan, dial_plan_name, S("night"), false, false);
    dial_plan.set(plan, dial_plan_domain, num(d), true, false);
    extensions.set(bob.row, extensions_mb_pin, S("1234"), true, false);

    set(ivrnodes_match, "!^1$!-!");
    call();
    EXPECT_EQ(last_state(keys("1")), "486 Busy Here");

    cobjs.delete_row();
    legs.delete_row();
    set(ivrnodes_match, "!^1$!42!");
    set(ivrnodes_soap_uri,
        "action:dialplan?plan=night::jump:set?name=cfa&value=sip%3A43%40example.com"
        ":set?name=mb_pin&value=0000:bye");
    call();
    auto down = keys("1");
    EXPECT_EQ(text(users.get(bob.user, users_dial_plan)), std::to_string(plan));
    EXPECT_EQ(text(extensions.get(bob.row, extensions_cfa)), "sip:43@example.com");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_mb_pin)), "1234");
    EXPECT_EQ(last_state(down), "486 Busy Here");
    EXPECT_TRUE(rung(down).empty());

    cobjs.delete_row();
    legs.delete_row();
    set(ivrnodes_soap_uri, "Action:goto?dest=43:bye");
    down = call();
    down = keys("1");
    ASSERT_EQ(rung(down).size(), 1u);
    EXPECT_NE(rung(down)[0].find("43"), std::string::npos);
    EXPECT_NE(last_state(down), "486 Busy Here");
}


// A request to the application server as the node handed it over.
struct posted {
    std::string tag, url, call_id, output, from, to, ip_address;
};
std::vector<posted>& posts()
{
    static std::vector<posted> p;
    return p;
}
void keep_post(str const& tag, str const& url, str const& call_id, str const& output, str const& from, str const& to,
    str const& ip_address)
{
    posts().push_back({text(tag), text(url), text(call_id), text(output), text(from), text(to), text(ip_address)});
}

// A rule's result goes to the application server while the caller stays;
// the answer for that call routes it or hangs it up, and an answer for a
// call that ended or another call in the row changes nothing.
TEST_F(IvrNode, ApplicationServer)
{
    ivrnode_web.post = &keep_post;
    int const other = domain("other.example");
    account const other42 = extension(other, {"42"});
    bind(other42, "<sip:42@192.0.2.99:5060>", "reg-o@phone");
    set(ivrnodes_match, "!^1$!7! !^2$!-!");
    set(ivrnodes_soap_uri, "http://ivr.example.net/app");
    struct row {
        char const* name;
        char const* key;
        char const* output; // posted
        char const* destination; // answered
        bool same_call; // the answer carries the tag of the request
        bool ended; // the caller hung up before the answer
        char const* outcome; // "rung", "486" or "stays"
    } const rows[] = {
        {"destination rings", "1", "7", "42", true, false, "rung"},
        {"minus posts an empty output, no destination hangs up", "2", "", "", true, false, "486"},
        {"answer for another call in the row", "1", "7", "42", false, false, "stays"},
        {"answer after the caller hung up", "1", "7", "42", true, true, "stays"},
        {"destination in another tenant's domain", "1", "7", "42@other.example", true, false, "486"},
        {"destination in the node's own domain", "1", "7", "42@example.com", true, false, "rung"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        posts().clear();
        call();
        int const leg = cobjs.get(cobj(), cobj_primary_leg).value();
        std::string const source = text(legs.get(leg, leg_source));
        std::string const from = col(cobj_from);
        auto down = keys(r.key);
        EXPECT_TRUE(rung(down).empty()) << r.name;
        EXPECT_EQ(last_state(down), "200 Ok") << r.name;
        ASSERT_EQ(posts().size(), 1u) << r.name;
        posted const p = posts()[0];
        EXPECT_EQ(p.url, "http://ivr.example.net/app") << r.name;
        EXPECT_EQ(p.call_id, "17") << r.name;
        EXPECT_EQ(p.output, r.output) << r.name;
        EXPECT_EQ(p.from, from) << r.name;
        EXPECT_NE(from.find("sip:41@example.com"), std::string::npos) << r.name;
        EXPECT_EQ(p.to, "<sip:900@example.com>") << r.name;
        EXPECT_EQ(p.ip_address, source) << r.name;
        EXPECT_FALSE(source.empty()) << r.name;
        if (r.ended) {
            cobjs.delete_row();
            legs.delete_row();
        }
        std::string const tag = r.same_call ? p.tag : p.tag.substr(0, p.tag.find(' ')) + " other@call";
        bus.take_down();
        ivrnode_answer(S(tag), S(r.destination));
        down = bus.take_down();
        std::string const outcome = !rung(down).empty() ? "rung"
            : last_state(down) == "486 Busy Here"      ? "486"
                                                        : "stays";
        EXPECT_EQ(outcome, r.outcome) << r.name;
        if (outcome == "stays" && !r.ended) {
            EXPECT_EQ(col(cobj_ivr_type), "ivrnode") << r.name;
        }
    }
}

} // namespace
