// Dial plans and outside numbers on a seeded table store: the number
// matcher, pattern conversion, plan walks, placing a number (result codes,
// StartDialog fields, leg columns), CO lines, failover and the caller
// identity a trunk sees.
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "accounts/number_pattern.h"
#include "accounts/rates.h"
#include "accounts/report_hooks.h"
#include "bus/envelope.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog.h"
#include "callcontrol/dialplan.h"
#include "callcontrol/trunk_lines.h"
#include "foundation/timestamp.h"
#include "sip/sip_uri.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

// ---- the number matcher and the pattern conversion ----

TEST(NumberPattern, Cases)
{
    struct row {
        char const* pattern;
        char const* number;
        bool match;
    };
    std::vector<row> const rows = {
        {"", "", true},
        {"", "1", false},
        {"$$$", "123", true},
        {"$$$", "+1#", true},
        {"$$$", "12a", false},
        {"%", "", true},
        {"%", "4711", true},
        {"%", "+49-30", true},
        {"%", "49a", false},
        {"%", "4a9", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"?", "", false},
        {"?", "x", true},
        {"1[2-4]5", "135", true},
        {"1[2-4]5", "165", false},
        {"[123]", "2", true},
        {"[5-5]", "5", false},
        {"[9-1]", "5", false},
        {"[1-]", "1", false},
        {"[]", "]", false},
        {"[12", "1", false},
        {"\\*1", "*1", true},
        {"\\*1", "11", false},
        {"12", "123", false},
        {"12\\", "12", true},
        {"4*2", "4712", true},
        {"4*2", "4713", false},
        {"%#", "12#", true},
        {"%#", "1a#", false},
        {"*@*", "41@example.com", true},
        {"[15-5]", "1", true},
        {"[15-5]", "5", false},
    };
    for (auto const& r : rows)
        EXPECT_EQ(dialplan_match_tel(str(r.number), str(r.pattern)), r.match) << r.pattern << " / " << r.number;
}

// Repeated "*" and "%" never make the matcher backtrack without limit: a
// pattern of the longest stored length against a long number finishes at
// once, matching or not.
TEST(NumberPattern, RepeatedWildcardsAreBounded)
{
    std::string pattern;
    while (pattern.size() + 2 <= size_t(max_dial_plan_pattern - 1))
        pattern += "*1";
    std::string const miss = pattern + "2";
    std::string percent;
    while (percent.size() + 2 <= size_t(max_dial_plan_pattern - 1))
        percent += "%1";
    std::string const number(4096, '1');
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dialplan_match_tel(S(number), S(pattern)));
    EXPECT_FALSE(dialplan_match_tel(S(number), S(miss)));
    EXPECT_FALSE(dialplan_match_tel(S(number), S(percent + "2")));
    EXPECT_TRUE(dialplan_match_tel(S(number), S(percent)));
    auto const took = std::chrono::steady_clock::now() - start;
    // Backtracking without a bound would take longer than the universe's
    // age; the bound only has to tell that from a loaded sanitized build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, std::chrono::milliseconds(1000));
#else
    EXPECT_LT(took, std::chrono::milliseconds(50));
#endif
}

TEST(DialplanPattern, Conversion)
{
    struct row {
        char const* pattern;
        char const* regex;
    };
    std::vector<row> const rows = {
        {"*", "^(\\+?[0-9]*)@.*"},
        {"+49*", "^\\+49([0-9]*)@.*"},
        {"+*", "^\\+([0-9]*)@.*"},
        {"+4930", "^(\\+4930)@.*"},
        {"0*", "^0([0-9]*)@.*"},
        {"112", "^(112)@.*"},
        {"", "^()@.*"},
        {"9xxx|1234", "^(9[0-9]{3}|1234)@.*"},
        {"[2-9]xx", "^([2-9][0-9]{2})@.*"},
        {"[2-9]xxxxxx", "^([2-9][0-9]{6})@.*"},
        {"x", "^([0-9])@.*"},
        {"X", "^([0-9])@.*"},
        {"[1-3]x[5-7]", "^([1-3][0-9][5-7])@.*"},
        {"+49xx", "+49xx"},
        {"9.*", "9.*"},
        {"^00(.*)", "^00(.*)"},
        {"1||2", "^(1|2)@.*"},
        {"|", "|"},
        {"1[23", "^(1)@.*"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(s(beautify_dialplan_pattern(str(r.pattern))), r.regex) << r.pattern;
}

TEST(DialplanPattern, Replacement)
{
    struct row {
        char const* in;
        char const* out;
    };
    std::vector<row> const rows = {
        {"", "sip:\\1@\\r;user=phone"},
        {"*", "sip:\\1@\\r;user=phone"},
        {"+*", "sip:\\+\\1@\\r;user=phone"},
        {"+49*", "sip:\\+49\\1@\\r;user=phone"},
        {"+4930", "sip:\\+4930@\\r;user=phone"},
        {"0*", "sip:0\\1@\\r;user=phone"},
        {"112", "sip:112@\\r;user=phone"},
        {"sip:\\1@gw.example", "sip:\\1@gw.example"},
        {"abc", "abc"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(s(beautify_dialplan_replacement(str(r.in))), r.out) << r.in;
}

// ---- the seeded store ----

class Dialplan : public Calls {
protected:
    int d = 0, other = 0;
    account ada, bob, line_a, line_b, zed;
    int plan = 0;
    int gw = 0, gw2 = 0, foreign = 0, global = 0;
    struct mail {
        int setting;
        std::string subject, body;
    };
    static std::vector<mail>& mails()
    {
        static std::vector<mail> m;
        return m;
    }

    void SetUp() override
    {
        Calls::SetUp();
        init_rate_table();
        // A background table: its rows outlive the tables of one test.
        rates.delete_row();
        mails().clear();
        report_hooks.send_admin_email = [](ctrl_settings::setting on, str const& subject, str const& body, str const&) {
            mails().push_back({int(on), s(subject), s(body)});
        };
        report_hooks.translate = [](str const& key, str const&) { return str("[") + key + str("]"); };
        d = domain("example.com", "", "49", "30");
        other = domain("other.example", "", "49", "89");
        ada = extension(d, {"41"});
        bob = extension(d, {"42", "+49301234042"});
        zed = extension(other, {"77", "+49891111177"});
        gw = trunk(d, "gw", "gw.example.net:5070");
        gw2 = trunk(d, "gw2", "gw2.example.net");
        foreign = trunk(other, "theirs", "their.example.net");
        global = trunk(other, "global", "global.example.net");
        trunks.set(global, trunks_reg_global, str("true"), true, false);
        plan = dial_plan.add_row(false);
        dial_plan.set(plan, dial_plan_name, str("office"), false, false);
        dial_plan.set(plan, dial_plan_domain, num(d), true, false);
        domains.set(d, domains_default_dialplan, num(plan), true, false);
    }
    void TearDown() override
    {
        report_hooks.send_admin_email = nullptr;
        report_hooks.translate = nullptr;
        Calls::TearDown();
    }

    static int trunk(int dom, char const* name, char const* proxy)
    {
        int const t = trunks.add_row(false);
        trunks.set(t, trunks_name, str(name), false, false);
        trunks.set(t, trunks_domain, num(dom), false, false);
        trunks.set(t, trunks_type, str("gateway"), false, false);
        trunks.set(t, trunks_outbound_proxy, str(proxy), true, false);
        return t;
    }
    int entry(int pref, str const& target, char const* pattern, char const* replacement = "", char const* cmc = "")
    {
        return entry_in(plan, pref, target, pattern, replacement, cmc);
    }
    static int entry_in(
        int p, int pref, str const& target, char const* pattern, char const* replacement, char const* cmc)
    {
        int const e = dial_plan_entry.add_row(false);
        dial_plan_entry.set(e, dial_plan_entry_id, num(p), false, false);
        dial_plan_entry.set(e, dial_plan_entry_preference, num(pref), false, false);
        dial_plan_entry.set(e, dial_plan_entry_trunk, target, false, false);
        dial_plan_entry.set(e, dial_plan_entry_pattern, str(pattern), false, false);
        dial_plan_entry.set(e, dial_plan_entry_cmc, str(cmc), false, false);
        dial_plan_entry.set(e, dial_plan_entry_replacement, str(replacement), true, false);
        return e;
    }
    int coline(int t, char const* name, char const* type)
    {
        int const l = colines.add_row(false);
        colines.set(l, coline_trunk, num(t), false, false);
        colines.set(l, coline_type, str(type), true, false);
        // The line's account by hand: its type row is the line itself.
        int const dom = trunks.get(t, trunks_domain).value();
        int const user = users.add_row(false);
        int const alias = user_alias.add_row(false);
        user_alias.set(alias, user_alias_user, num(user), false, false);
        user_alias.set(alias, user_alias_domain, num(dom), false, false);
        user_alias.set(alias, user_alias_name, str(name), true, false);
        users.set(user, users_type_name, str("colines"), false, false);
        users.set(user, users_type_index, num(l), false, false);
        users.set(user, users_domain, num(dom), false, false);
        users.set(user, users_alias, num(alias), true, false);
        return l;
    }
    static void seize(int line, int user, int seconds_ago)
    {
        rtimestamp t = rtimestamp::now_precise();
        t += -rtimestamp::s2ticks(seconds_ago);
        colines.set(line, coline_seized_user, num(user), false, false);
        colines.set(line, coline_seized_timestamp, t.serialize(), true, false);
    }

    struct walk {
        int trunk = 0;
        std::string destination;
        int preference = 0;
        bool loopback = false;
        std::string line;
    };
    walk evaluate(
        int user, std::string const& number, int start = dialplan_first_preference, int co_line = 0, int leg = 0)
    {
        walk w;
        str dest, line;
        find_extension_dialplan_entry(
            user, convert_to_uri(S(number), d), co_line, w.trunk, dest, w.preference, start, w.loopback, line, leg);
        w.destination = s(dest);
        w.line = s(line);
        return w;
    }

    // A call object of the domain with the caller's leg, as a new call
    // leaves it.
    int call(account const& caller, int& leg)
    {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_domain, num(d), false, false);
        cobjs.set(c, cobj_from, str("\"Ada\" <sip:41@example.com>"), false, false);
        cobjs.set(c, cobj_to, str("<sip:0301234567@example.com>"), false, false);
        cobjs.set(c, cobj_cid, str("caller-1@phone"), false, false);
        cobjs.set(c, cobj_ivr_type, str("extcall"), false, false);
        leg =
            leg_create(true, str("7"), str("caller-1@phone"), cobjs.get(c, cobj_from), cobjs.get(c, cobj_to), c, false);
        legs.set(leg, leg_extension, num(caller.user), false, false);
        cobjs.set(c, cobj_primary_leg, num(leg), false, false);
        return c;
    }
};

TEST_F(Dialplan, WalkOrderBlockingAndResume)
{
    entry(20, num(gw2), "0*");
    int const first = entry(10, num(gw), "0*");
    entry(10, "-", "0900*");
    entry(5, "-", "0190*");

    walk w = evaluate(ada.user, "0301234567");
    EXPECT_EQ(w.trunk, gw);
    EXPECT_EQ(w.destination, "<sip:301234567@gw.example.net:5070;user=phone>");
    EXPECT_EQ(w.preference, 10);
    EXPECT_FALSE(w.loopback);

    // Blocking before the trunk entry stops the walk; the one after it has
    // no effect.
    w = evaluate(ada.user, "01901234");
    EXPECT_EQ(w.trunk, 0);
    EXPECT_EQ(w.destination, "");
    w = evaluate(ada.user, "09001234");
    EXPECT_EQ(w.trunk, gw);

    // Resuming after preference 10 skips both entries of 10.
    w = evaluate(ada.user, "0301234567", 10);
    EXPECT_EQ(w.trunk, gw2);
    EXPECT_EQ(w.preference, 20);
    w = evaluate(ada.user, "0301234567", 20);
    EXPECT_EQ(w.destination, "");
    EXPECT_EQ(w.preference, 20);
    (void)first;
}

// A number shown for a trunk's caller that no trunk pattern takes goes out
// as it is through the plan's entry of the trunk that caller came in on
// (not another tenant's, nor one before the resumed preference, nor an
// earlier trunk's entry); a blocking entry that matches it still blocks
// it, and a number a user dials is not let out so.
TEST_F(Dialplan, ACallBackThatNoPatternTakesGoesOutThroughTheCallersTrunk)
{
    entry(5, num(foreign), "0*", "0*");
    entry(10, num(gw), "0*", "0*");
    entry(20, num(gw2), "00*", "00*");
    entry(30, "-", "110");
    struct row {
        char const* number;
        int callback_trunk;
        int start;
        int trunk;
        char const* destination;
    } const rows[] = {
        {"41", gw, dialplan_first_preference, gw, "<sip:41@gw.example.net:5070;user=phone>"},
        {"+4930555", gw, dialplan_first_preference, gw, "<sip:+4930555@gw.example.net:5070;user=phone>"},
        {"41", gw2, dialplan_first_preference, gw2, "<sip:41@gw2.example.net;user=phone>"},
        {"41", gw, 10, 0, ""},
        {"41", gw2, 20, 0, ""},
        {"41", foreign, dialplan_first_preference, 0, ""},
        {"41", 0, dialplan_first_preference, 0, ""},
        {"110", gw, dialplan_first_preference, 0, ""},
        // What a pattern takes goes as the pattern says.
        {"0301234", gw2, dialplan_first_preference, gw, "<sip:0301234@gw.example.net:5070;user=phone>"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.number) + " called back from trunk " + std::to_string(r.callback_trunk));
        int trunk = 0, preference = 0;
        bool loopback = false;
        str dest, line;
        find_extension_dialplan_entry(ada.user, convert_to_uri(S(r.number), d), 0, trunk, dest, preference, r.start,
            loopback, line, 0, false, false, r.callback_trunk);
        EXPECT_EQ(trunk, r.trunk);
        EXPECT_EQ(s(dest), r.destination);
    }
}

// "0*" and "+49*" take the bare prefix too; a blocking entry whose pattern
// is too costly to decide blocks what it may match and nothing else.
TEST_F(Dialplan, BarePrefixesAndUndecidedBlocks)
{
    std::string costly = "^0900(";
    for (int i = 0; i < 14; i++)
        costly += ".*";
    costly += "#)";
    entry(5, "-", costly.c_str());
    entry(10, num(gw), "0*", "0*");
    entry(20, num(gw2), "+49*", "+49*");
    struct row {
        char const* number;
        int trunk;
        char const* destination;
    } const rows[] = {
        {"0", gw, "<sip:0@gw.example.net:5070;user=phone>"},
        {"0301234567", gw, "<sip:0301234567@gw.example.net:5070;user=phone>"},
        {"+49", gw2, "<sip:+49@gw2.example.net;user=phone>"},
        {"+4930123", gw2, "<sip:+4930123@gw2.example.net;user=phone>"},
        {"09001234567", 0, ""},
    };
    for (auto const& r : rows) {
        walk const w = evaluate(ada.user, r.number);
        EXPECT_EQ(w.trunk, r.trunk) << r.number;
        EXPECT_EQ(w.destination, r.destination) << r.number;
    }
}

TEST_F(Dialplan, EqualPreferencesKeepTheirOrder)
{
    entry(10, num(gw2), "0*");
    entry(10, num(gw), "0*");
    EXPECT_EQ(evaluate(ada.user, "0301234567").trunk, gw2);
}

TEST_F(Dialplan, ExtensionEntries)
{
    entry(10, "+", "1*", "4\\1");
    entry(20, num(gw), "1*");
    // "12" gives "42", an account: the walk stops there.
    walk w = evaluate(ada.user, "12");
    EXPECT_EQ(w.destination, "42");
    EXPECT_EQ(w.trunk, 0);
    // "19" gives "49", no account: the next entry is tried.
    w = evaluate(ada.user, "19");
    EXPECT_EQ(w.trunk, gw);
}

TEST_F(Dialplan, TrunksOfAnotherTenantAreNeverUsed)
{
    entry(10, num(foreign), "0*");
    entry(20, num(global), "0*");
    walk const w = evaluate(ada.user, "0301234567");
    EXPECT_EQ(w.trunk, global);
}

TEST_F(Dialplan, NoPlan)
{
    domains.set(d, domains_default_dialplan, str(), true, false);
    EXPECT_EQ(evaluate(ada.user, "0301234567").destination, "");
    // The account's own plan wins over the domain's.
    int const own = dial_plan.add_row(true);
    entry_in(own, 1, num(gw2), "0*", "", "");
    users.set(ada.user, users_dial_plan, num(own), true, false);
    EXPECT_EQ(evaluate(ada.user, "0301234567").trunk, gw2);
}

TEST_F(Dialplan, LoopbackFindsAccountsAnywhere)
{
    entry(10, "*", "0*", "0*");
    walk const w = evaluate(ada.user, "0891111177");
    EXPECT_TRUE(w.loopback);
    EXPECT_EQ(w.destination, "<sip:+49891111177@other.example;user=phone>");
    EXPECT_EQ(w.preference, 10);
    EXPECT_FALSE(evaluate(ada.user, "0895555555").loopback);
}

// A caller without an account reaches a domain plan only through a trunk
// that allows interoffice calls and is trusted.
TEST_F(Dialplan, InterofficeNeedsATrustedTrunk)
{
    entry(10, "*", "+*", "+*");
    int const leg = leg_create(true, str("9"), str("x@y"), str("<sip:a@b>"), str("<sip:c@d>"), 0, false);
    legs.set(leg, leg_trunk, num(gw), false, false);
    struct row {
        char const* dialplan;
        char const* trusted;
        bool found;
    };
    for (row const& r :
        std::vector<row> {{"", "", false}, {"true", "", false}, {"", "true", false}, {"true", "true", true}}) {
        trunks.set(gw, trunks_dialplan, str(r.dialplan), false, false);
        trunks.set(gw, trunks_trusted, str(r.trusted), true, false);
        EXPECT_EQ(evaluate(0, "+49891111177", dialplan_first_preference, 0, leg).loopback, r.found)
            << r.dialplan << "/" << r.trusted;
    }
}

TEST_F(Dialplan, CoLineRestriction)
{
    int const l1 = coline(gw, "line1", "");
    entry(10, num(gw2), "0*");
    entry(20, num(gw), "0*", "\\c*");
    entry(30, "-", "0*");
    // Restricted to a line of gw: gw2 is skipped, gw is used, \c names it.
    walk w = evaluate(ada.user, "0301234567", dialplan_first_preference, l1);
    EXPECT_EQ(w.trunk, gw);
    EXPECT_EQ(w.line, "line1");
    EXPECT_EQ(w.destination, "<line1*>");
    // A line that carries a call: trunk entries are skipped, the blocking
    // entry still acts.
    colines.set(l1, coline_leg, str("5"), true, false);
    w = evaluate(ada.user, "0301234567", dialplan_first_preference, l1);
    EXPECT_EQ(w.trunk, 0);
    EXPECT_EQ(w.destination, "");
}

TEST_F(Dialplan, CallFlag)
{
    entry(10, "-", "0900*", "", "p");
    entry(20, num(gw), "0*", "", "c");
    EXPECT_EQ(s(get_call_flag(ada.user, str("09001234"), 0)), "p");
    EXPECT_EQ(s(get_call_flag(ada.user, str("0301234567"), 0)), "c");
    EXPECT_EQ(s(get_call_flag(ada.user, str("sip:0301234567@example.com"), 0)), "c");
    EXPECT_EQ(s(get_call_flag(ada.user, str("41"), 0)), "");
}

TEST_F(Dialplan, ConvertToUri)
{
    EXPECT_EQ(s(convert_to_uri(str("4711"), d).serialize()), "sip:4711@example.com");
    EXPECT_EQ(s(convert_to_uri(str("bob@far.example"), d).serialize()), "sip:bob@far.example");
    EXPECT_EQ(s(convert_to_uri(str("sips:bob@far.example"), d).serialize()), "sips:bob@far.example");
    sip_uri const lead = convert_to_uri(str("@4711"), d);
    EXPECT_EQ(s(lead.get_user()), "@4711");
    EXPECT_EQ(s(lead.get_host()), "example.com");
}

// ---- placing a number ----

TEST_F(Dialplan, TrunkCallFieldsAndColumns)
{
    entry(10, num(gw), "0*", "0*");
    trunks.set(gw, trunks_reg_registrar, str("registrar.example.net:5080"), false, false);
    trunks.set(gw, trunks_reg_account, str("acct"), false, false);
    trunks.set(gw, trunks_reg_user, str("authuser"), false, false);
    trunks.set(gw, trunks_reg_pass, str("s3cret-pw"), false, false);
    trunks.set(gw, trunks_reg_display, str("Office"), false, false);
    trunks.set(gw, trunks_privacy, str("rfc3325"), false, false);
    trunks.set(gw, trunks_codecs, str("0 8"), false, false);
    trunks.set(gw, trunks_accept_redirect, str("true"), false, false);
    trunks.set(gw, trunks_request_timeout, str("30"), false, false);
    trunks.set(gw, trunks_currency, str("EUR"), false, false);
    trunks.set(gw, trunks_glob, str("row"), true, false);
    int const r = rates.add_row(false);
    rates.set(r, rate_trunk, num(gw), false, false);
    rates.set(r, rate_prefix, str("0"), false, false);
    rates.set(r, rate_price, str("0.05"), false, false);
    rates.set(r, rate_upfront, str("0.10"), true, false);
    users.set(ada.user, users_credit, str("1.00"), true, false);
    int leg = 0;
    int const c = call(ada, leg);
    cobjs.set(c, cobj_diversion, str("<sip:42@example.com>;reason=unconditional"), false, false);

    int out = 0;
    ASSERT_EQ(try_external_number(out, c, leg, ada.user, str("0891234567"), str("5"), dialplan_first_preference),
        external_placed);
    ASSERT_NE(out, 0);
    auto const down = bus.take_down();
    auto const starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 1u);
    auto const& m = starts[0];
    EXPECT_EQ(m.field("CallID"), s(legs.get(out, leg_sip_id)));
    EXPECT_EQ(m.field("URI"), "<sip:0891234567@registrar.example.net:5080;user=phone>");
    EXPECT_EQ(m.field("OutboundProxy"), "sip:gw.example.net:5070");
    EXPECT_EQ(m.field("Identity"), "\"Office\" <sip:acct@registrar.example.net:5080>");
    EXPECT_EQ(m.field("CLIP"), "false");
    EXPECT_EQ(m.field("PrivacyStyle"), "rfc3325");
    EXPECT_EQ(m.field("Diversion"), "<sip:42@example.com>;reason=unconditional");
    EXPECT_EQ(m.field("Trunk"), s(num(gw)));
    EXPECT_EQ(m.field("Registration"), "");
    EXPECT_EQ(m.field("OtherSide"), "7");
    EXPECT_EQ(m.field("Secure"), "false");
    EXPECT_EQ(m.field("Username"), "authuser");
    EXPECT_EQ(m.field("Password"), "s3cret-pw");
    EXPECT_EQ(m.field("AcceptRedirect"), "true");
    EXPECT_EQ(m.field("AnalyseDTMF"), "true");
    EXPECT_EQ(m.field("Codec"), "0 8");
    EXPECT_EQ(m.field("CodecLock"), "true");
    EXPECT_EQ(m.field("From"), s(legs.get(out, leg_from)));
    EXPECT_EQ(m.field("To"), s(legs.get(out, leg_to)));

    // The password is in StartDialog's Password element and nowhere else;
    // the bus log masks it.
    for (auto const& rec : down)
        if (rec.name != "StartDialog") {
            EXPECT_EQ(rec.raw.find("s3cret-pw"), std::string::npos) << rec.name;
        }
    EXPECT_EQ(s(bus_mask_passwords(S(m.raw))).find("s3cret-pw"), std::string::npos);

    // The request timeout is armed on the call object.
    auto const timers = named(down, "SetDialogTimeout");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].field("CallID"), "caller-1@phone");
    EXPECT_EQ(timers[0].field("Expires"), "30000");
    EXPECT_EQ(timers[0].field("Arg1"), "request-timeout");

    struct col {
        str const* column;
        std::string value;
    };
    for (col const& x : std::vector<col> {{&leg_trunk, s(num(gw))}, {&leg_charge_user, s(num(ada.user))},
             {&leg_charge_remote_party, "+49891234567"}, {&leg_charge_price, "0.05 EUR"}, {&leg_charge_duration, "60"},
             {&leg_charge_cost, "0.10"}, {&leg_inbound, "false"}, {&leg_connect_symbol, "5"}, {&leg_dp_prio, "10"},
             {&leg_number, "0891234567"}, {&leg_call_type, "trunk"}, {&leg_reference, s(num(c))}})
        EXPECT_EQ(s(legs.get(out, *x.column)), x.value) << s(*x.column);
}

TEST_F(Dialplan, ResultCodes)
{
    entry(10, "-", "0900*");
    entry(20, num(gw), "0*");
    entry(30, "+", "4x", "\\1");
    entry(40, "+", "x", "4\\1");
    int const priced = trunk(d, "priced", "sip:priced.example.net");
    entry(5, num(priced), "00*");
    int const r = rates.add_row(false);
    rates.set(r, rate_trunk, num(priced), false, false);
    rates.set(r, rate_prefix, str("0033"), false, false);
    rates.set(r, rate_price, str("0.05"), true, false);
    trunks.set(priced, trunks_currency, str("EUR"), true, false);
    int const hunt = make(d, "hunts", {"45"}).user;
    (void)hunt;
    users.set(ada.user, users_credit, str("0.04"), true, false);

    struct row {
        char const* name;
        char const* number;
        int code;
        bool leg;
    };
    std::vector<row> const rows = {
        {"placed on a trunk", "0301234567", external_placed, true},
        {"blocked", "09001234", external_no_route, false},
        {"no entry matches", "#99", external_no_route, false},
        {"the trunk has rates, none for this number", "0049301234", external_no_rate, false},
        // 0.04 of credit against a price of 0.05: read with " EUR" the price
        // would be 0.000005 and the call would pass.
        {"not enough credit", "0033123456", external_no_credit, false},
        {"an extension without registration", "2", external_busy, false},
    };
    for (auto const& x : rows) {
        int leg = 0;
        int const c = call(ada, leg);
        int out = 0;
        bus.take_down();
        EXPECT_EQ(try_external_number(out, c, leg, ada.user, str(x.number), str(), dialplan_first_preference), x.code)
            << x.name;
        EXPECT_EQ(out != 0, x.leg) << x.name;
        EXPECT_EQ(named(bus.take_down(), "StartDialog").size(), x.leg ? 1u : 0u) << x.name;
    }
    // With enough credit the same number is placed.
    users.set(ada.user, users_credit, str("0.05"), true, false);
    int leg = 0, out = 0;
    int const c = call(ada, leg);
    EXPECT_EQ(try_external_number(out, c, leg, ada.user, str("0033123456"), str(), dialplan_first_preference),
        external_placed);
    EXPECT_EQ(s(legs.get(out, leg_charge_price)), "0.05 EUR");
    EXPECT_EQ(s(legs.get(out, leg_charge_duration)), "60");

    // An extension with a registration rings; an account of another type
    // goes to the router.
    bind(bob, "<sip:42@192.0.2.21:5060>", "reg-b@phone");
    int const c2 = call(ada, leg);
    bus.take_down();
    out = 0;
    EXPECT_EQ(try_external_number(out, c2, leg, ada.user, str("2"), str(), dialplan_first_preference), external_placed);
    EXPECT_EQ(out, 0);
    auto const rung = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(rung.size(), 1u);
    EXPECT_EQ(rung[0].field("URI"), "<sip:42@192.0.2.21:5060>");
    int const c3 = call(ada, leg);
    EXPECT_EQ(
        try_external_number(out, c3, leg, ada.user, str("45"), str(), dialplan_first_preference), external_routed);
}

// An emergency number goes out whatever would hold another number back: a
// blocking entry, a trunk that has rates but none for it, a caller without
// credit, a trunk whose only line is taken, a plan with no entry for it. It
// is placed uncharged; a number that is none stays blocked.
TEST_F(Dialplan, EmergencyNumbersAlwaysGoOut)
{
    domains.set(d, domains_emergency_numbers, str("112 110"), true, false);
    int const priced = trunk(d, "priced", "priced.example.net");
    int const r = rates.add_row(false);
    rates.set(r, rate_trunk, num(priced), false, false);
    rates.set(r, rate_prefix, str("0"), false, false);
    rates.set(r, rate_price, str("0.05"), true, false);
    users.set(ada.user, users_credit, str("0"), true, false);
    int const line = coline(gw2, "l1", "");
    colines.set(line, coline_leg, str("99"), true, false);
    entry(5, "-", "11*");
    entry(10, num(priced), "112");
    entry(20, num(gw2), "110");

    struct row {
        char const* name;
        char const* number;
        int code;
        int trunk;
    };
    std::vector<row> const rows = {
        {"blocked, then rated without a rate for it, no credit", "112", external_placed, priced},
        {"blocked, then a trunk whose line is taken", "110", external_placed, gw2},
        {"no entry for it: the first trunk of the domain", "911", external_placed, gw},
        {"no emergency number: blocked", "113", external_no_route, 0},
    };
    for (auto const& x : rows) {
        SCOPED_TRACE(x.name);
        int leg = 0;
        int const c = call(ada, leg);
        int out = 0;
        bus.take_down();
        EXPECT_EQ(try_external_number(out, c, leg, ada.user, str(x.number), str(), dialplan_first_preference), x.code);
        auto const started = named(bus.take_down(), "StartDialog");
        if (x.trunk == 0) {
            EXPECT_EQ(out, 0);
            EXPECT_TRUE(started.empty());
            continue;
        }
        ASSERT_NE(out, 0);
        EXPECT_EQ(s(legs.get(out, leg_trunk)), s(num(x.trunk)));
        EXPECT_EQ(s(legs.get(out, leg_charge_duration)), "") << "not charged";
        ASSERT_EQ(started.size(), 1u);
        EXPECT_NE(started[0].field("URI").find(x.number), std::string::npos) << started[0].field("URI");
    }
    EXPECT_EQ(s(users.get(ada.user, users_credit)), "0");
}

TEST_F(Dialplan, LoopbackCall)
{
    entry(10, "*", "0*", "0*");
    password(ada, "pw41");
    int leg = 0;
    int const c = call(ada, leg);
    legs.set(leg, leg_secure, str("true"), false, false);
    int out = 0;
    ASSERT_EQ(try_external_number(out, c, leg, ada.user, str("+49891111177"), str(), dialplan_first_preference),
        external_placed);
    auto const starts = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(starts.size(), 1u);
    auto const& m = starts[0];
    EXPECT_EQ(m.field("URI"), "<sip:+49891111177@other.example;user=phone>");
    EXPECT_EQ(m.field("To"), "<sip:+49891111177@other.example;user=phone>");
    EXPECT_EQ(m.field("OutboundProxy"), "sip:loopback");
    EXPECT_EQ(m.field("PrivacyStyle"), "rfc3325");
    EXPECT_EQ(m.field("Trunk"), "0");
    EXPECT_EQ(m.field("Secure"), "true");
    // It is checked as any caller when it comes back, and answers with the
    // credentials of the account its From names.
    EXPECT_EQ(m.field("From"), "\"Ada\" <sip:41@example.com>");
    EXPECT_EQ(m.field("Username"), "41");
    EXPECT_EQ(m.field("Password"), "pw41");
    EXPECT_EQ(m.field("AcceptRedirect"), "false");
    EXPECT_EQ(s(legs.get(out, leg_trunk)), "lo");
    EXPECT_EQ(s(legs.get(out, leg_call_type)), "extcall");
    EXPECT_EQ(s(legs.get(out, leg_charge_user)), s(num(ada.user)));
}

TEST_F(Dialplan, WithholdingFlag)
{
    int leg = 0;
    int const c = call(ada, leg);
    domains.set(d, domains_emergency_numbers, str("112"), true, false);
    extensions.set(ada.row, extensions_block_cid, str("true"), true, false);
    EXPECT_TRUE(withhold_caller_id(c, ada.user, str("+49301234567")));
    EXPECT_FALSE(withhold_caller_id(c, ada.user, str("112")));
    account const q = make(d, "acds", {"50"});
    EXPECT_FALSE(withhold_caller_id(c, q.user, str("+49301234567")));
    cobjs.set(c, cobj_clip, str("true"), false, false);
    EXPECT_TRUE(withhold_caller_id(c, q.user, str("112")));
}

// ---- CO lines and failover ----

TEST_F(Dialplan, CoLineSearch)
{
    int line = -1;
    EXPECT_TRUE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    EXPECT_EQ(line, 0);

    int const in_only = coline(gw, "l1", "i");
    int const both = coline(gw, "l2", "");
    int const elsewhere = coline(gw2, "l3", "");
    EXPECT_TRUE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    EXPECT_EQ(line, both);
    EXPECT_TRUE(search_free_trunkline(gw, str("o"), line, 0, str()));
    EXPECT_EQ(line, in_only);

    // Seized by bob: ada skips it, bob gets it.
    seize(both, bob.user, 5);
    EXPECT_FALSE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    EXPECT_TRUE(search_free_trunkline(gw, str("i"), line, bob.user, str()));
    EXPECT_EQ(line, both);

    // A coline name selects only a free line of this trunk.
    EXPECT_TRUE(search_free_trunkline(gw, str("o"), line, 0, str("l2")));
    EXPECT_EQ(line, in_only) << "a line seized by another is not taken by name";
    EXPECT_TRUE(search_free_trunkline(gw2, str("o"), line, 0, str("l1")));
    EXPECT_EQ(line, elsewhere) << "another trunk's line is not taken by name";
    colines.set(both, coline_seized_user, str(), false, false);
    EXPECT_TRUE(search_free_trunkline(gw, str("o"), line, 0, str("l2")));
    EXPECT_EQ(line, both);

    // All busy: the administrator hears of it.
    mails().clear();
    colines.set(in_only, coline_leg, str("11"), false, false);
    colines.set(both, coline_leg, str("12"), true, false);
    EXPECT_FALSE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    ASSERT_EQ(mails().size(), 1u);
    EXPECT_EQ(mails()[0].setting, int(ctrl_settings::email_coline_allocation));
    EXPECT_EQ(mails()[0].subject, "CO-line allocation failed on trunk gw");
    EXPECT_NE(mails()[0].body.find("All lines l1:i l2 are busy."), std::string::npos) << mails()[0].body;
    // A registering trunk only with send_email.
    trunks.set(gw, trunks_type, str("register"), true, false);
    EXPECT_FALSE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    EXPECT_EQ(mails().size(), 1u);
    trunks.set(gw, trunks_send_email, str("true"), true, false);
    EXPECT_FALSE(search_free_trunkline(gw, str("i"), line, ada.user, str()));
    EXPECT_EQ(mails().size(), 2u);
}

TEST_F(Dialplan, SeizureExpiry)
{
    int const l = coline(gw, "l1", "");
    struct row {
        char const* name;
        int seconds_ago;
        bool expired;
    };
    std::vector<row> const rows = {
        {"fresh", 1, false},
        {"exactly the timeout", 60, false},
        {"past the timeout", 61, true},
        {"stamped in the future", -30, true},
    };
    for (auto const& r : rows) {
        seize(l, bob.user, r.seconds_ago);
        EXPECT_EQ(check_if_seize_expired(l), r.expired) << r.name;
        EXPECT_EQ(colines.get(l, coline_seized_user).empty(), r.expired) << r.name;
    }
    colines.set(l, coline_seized_user, num(bob.user), false, false);
    colines.set(l, coline_seized_timestamp, str("not a stamp"), true, false);
    EXPECT_TRUE(check_if_seize_expired(l));

    // The keep-alive pass releases what has expired and keeps the rest.
    int const l2 = coline(gw, "l2", "");
    seize(l, bob.user, 61);
    seize(l2, ada.user, 10);
    process_co_lines();
    EXPECT_TRUE(colines.get(l, coline_seized_user).empty());
    EXPECT_EQ(s(colines.get(l2, coline_seized_user)), s(num(ada.user)));
}

TEST_F(Dialplan, FailoverModes)
{
    struct row {
        char const* mode;
        int code;
        bool over;
    };
    std::vector<row> const rows = {
        {"always", 486, true},
        {"only_5xx", 503, true},
        {"only_5xx", 408, true},
        {"only_5xx", 404, false},
        {"only_5xx", 486, false},
        {"except_busy", 486, false},
        {"except_busy", 480, true},
        {"never", 503, false},
        {"", 503, false},
        {"sometimes", 503, false},
    };
    for (auto const& r : rows) {
        trunks.set(gw, trunks_failover, str(r.mode), true, false);
        mails().clear();
        EXPECT_EQ(try_failover(gw, r.code, str("0301234567")), r.over) << r.mode << " " << r.code;
        ASSERT_EQ(mails().size(), r.over ? 1u : 0u) << r.mode << " " << r.code;
        if (r.over) {
            EXPECT_EQ(mails()[0].setting, int(ctrl_settings::email_trunk_failover));
            EXPECT_EQ(
                mails()[0].subject, "[trunk_fail_subj1] gw@example.com [trunk_fail_subj2] " + std::to_string(r.code));
            EXPECT_EQ(mails()[0].body.substr(0, 48), "[trunk_fail_body1] 0301234567 [trunk_fail_body2]");
        }
    }
    EXPECT_FALSE(try_failover(9999, 503, str("1")));
}

// No free line: "always" goes to the next entry at once (with an e-mail,
// and without the confirmation key), "never" gives 4.
TEST_F(Dialplan, NoLineFailsOver)
{
    int const l = coline(gw, "l1", "");
    colines.set(l, coline_leg, str("99"), true, false);
    entry(10, num(gw), "0*");
    entry(20, num(gw2), "0*");
    int leg = 0;
    int const c = call(ada, leg);
    int out = 0;
    trunks.set(gw, trunks_failover, str("never"), true, false);
    EXPECT_EQ(try_external_number(out, c, leg, ada.user, str("0301234567"), str("1"), dialplan_first_preference),
        external_busy);
    trunks.set(gw, trunks_failover, str("always"), true, false);
    mails().clear();
    EXPECT_EQ(try_external_number(out, c, leg, ada.user, str("0301234567"), str("1"), dialplan_first_preference),
        external_placed);
    EXPECT_EQ(s(legs.get(out, leg_trunk)), s(num(gw2)));
    EXPECT_EQ(s(legs.get(out, leg_connect_symbol)), "");
    EXPECT_EQ(s(legs.get(out, leg_dp_prio)), "20");
    int failover = 0;
    for (auto const& m : mails())
        failover += m.setting == int(ctrl_settings::email_trunk_failover);
    EXPECT_EQ(failover, 1);
}

// ---- caller identity ----

TEST_F(Dialplan, AniRewrite)
{
    trunks.set(gw, trunks_glob, str("row"), false, false);
    struct row {
        char const* name;
        char const* tel;
        char const* ani;
        char const* prefix;
        char const* registrar;
        char const* value;
        bool is_to;
        char const* result;
    };
    std::vector<row> const rows = {
        {"rewriting off", "false", "*:+49309999", "", "", "<sip:41@example.com>", false, "<sip:41@example.com>"},
        {"a phone number in the trunk's form passes", "", "", "", "", "\"X\" <sip:1234567@example.com;user=phone;x=1>",
            false, "\"X\" <sip:1234567@example.com;user=phone;x=1>"},
        {"a phone number is put in the trunk's form", "", "", "", "", "<sip:+49891234567@example.com;user=phone>",
            false, "<sip:0891234567@example.com;user=phone>"},
        {"the * entry wins over a plain first number", "", "+49305550000 *:+49305551111", "", "",
            "<sip:41@example.com>", false, "<sip:5551111@example.com;user=phone>"},
        {"an entry for this account", "", "42:+49305552222 41:+49305553333", "", "", "<sip:41@example.com>", false,
            "<sip:5553333@example.com;user=phone>"},
        {"only other accounts: the prefix decides", "", "42:+49305552222", "+4930555", "", "<sip:41@example.com>",
            false, "<sip:55541@example.com;user=phone>"},
        {"only other accounts, nothing else", "", "42:+49305552222", "", "", "<sip:41@example.com>", false,
            "<sip:41@example.com>"},
        {"a plain number is the fallback", "", "+49305550000", "", "", "<sip:41@example.com>", false,
            "<sip:5550000@example.com;user=phone>"},
        {"an outside To passes", "", "", "", "reg.example.net", "<sip:0891234567@example.com>", true,
            "<sip:0891234567@example.com>"},
        {"a To naming an account gets the registrar", "", "", "", "reg.example.net", "<sip:42@example.com>", true,
            "<sip:42@reg.example.net;user=phone>"},
        {"a From with only a registrar is marked", "", "", "", "reg.example.net", "<sip:41@example.com>", false,
            "<sip:41@example.com;user=phone>"},
    };
    for (auto const& r : rows) {
        trunks.set(gw, trunks_tel, str(r.tel), false, false);
        trunks.set(gw, trunks_ani, str(r.ani), false, false);
        trunks.set(gw, trunks_prefix, str(r.prefix), false, false);
        trunks.set(gw, trunks_reg_registrar, str(r.registrar), true, false);
        EXPECT_EQ(s(substitute_ani_name(d, gw, false, str(r.value), r.is_to)), r.result) << r.name;
    }
}

TEST_F(Dialplan, TrunkRepresentation)
{
    struct row {
        char const* glob;
        char const* number;
        char const* result;
    };
    std::vector<row> const rows = {
        {"nanpa", "+12125551234", "2125551234"},
        {"nanpa", "+44201234", "01144201234"},
        {"nanpa2", "+12125551234", "12125551234"},
        {"row", "+49301234567", "1234567"},
        {"row", "+49891234567", "0891234567"},
        {"row", "+33123456", "0033123456"},
        {"row2", "+4930123", "004930123"},
        {"plus", "+4930123", "+4930123"},
        {"noplus", "+4930123", "4930123"},
        {"", "+49301234567", "0301234567"},
        {"row", "41", "41"},
    };
    for (auto const& r : rows) {
        trunks.set(gw, trunks_glob, str(r.glob), true, false);
        EXPECT_EQ(s(get_trunk_representation(gw, str(r.number))), r.result) << r.glob << " " << r.number;
    }
}

TEST(Rates, Arithmetic)
{
    struct row {
        char const* a;
        char const* b;
        char const* sum;
        char const* difference;
    };
    std::vector<row> const rows = {
        {"1.5", "2.25", "3.75", "-1.25"},
        {"1", "2", "3", "-1"},
        {"1.50", "0.5", "2.00", "1.00"},
        {"10", "0.25", "10.25", "9.75"},
        {"0.2", "0.5", "0.7", "-1.7"},
        {"-1.7", "0.3", "0.0", "-1.4"},
        {"", "5", "5", ""},
        {"5", "", "5", "5"},
        {"0.1234567890", "1", "", ""},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(s(rate::float_add(str(r.a), str(r.b))), r.sum) << r.a << " + " << r.b;
        if (*r.a) {
            EXPECT_EQ(s(rate::float_sub(str(r.a), str(r.b))), r.difference) << r.a << " - " << r.b;
        }
    }
}

} // namespace
