// New calls asked over the bus: GetDialogState up, the rows and the
// messages to the SIP-server half down.
#include <set>

#include "callcontrol/calls.h"
#include "callcontrol/dialling.h"
#include "db/config.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

// Eight lower-case hex digits and "@pbx".
bool is_exchange_call_id(std::string const& id)
{
    if (id.size() != 12 || id.compare(8, 4, "@pbx") != 0)
        return false;
    for (int i = 0; i < 8; i++)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')))
            return false;
    return true;
}

using namespace callcontrol_test;

class NewCall : public Calls {
protected:
    int d = 0;
    account ada, bob, carl;
    int bob1 = 0, bob2 = 0;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        password(ada, "pw41");
        password(bob, "pw42");
        extensions.set(bob.row, extensions_codecs, str("0 8"), true, false);
        bob1 = bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
        bob2 = bind(bob, "<sip:42@192.0.2.22:5062;transport=tcp>", "reg-b@phone");
    }

    std::vector<bus_record> call(std::string const& call_id, std::string const& from, std::string const& to,
        std::string const& replaces = "")
    {
        return bus.ask("GetDialogState",
            bus_fields {{"Call-ID", call_id}, {"SIP-ID", call_id + "@caller"}, {"URI", "sip:" + to + "@example.com"},
                {"From", from}, {"To", "<sip:" + to + "@example.com>"}, {"Trunk", ""}, {"Replaces", replaces},
                {"Codec", ""}, {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"},
                {"Privacy", "false"}});
    }

    // The state code and reason of the last SetDialogState for the Call-ID.
    static std::string refusal(std::vector<bus_record> const& down, std::string const& call_id)
    {
        std::string r;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == call_id)
                r = m.field("StateCode") + " " + m.field("StateReason");
        return r;
    }
};

// A call between two extensions: one call object, the caller's leg, and a
// leg and a StartDialog for each binding of the callee.
TEST_F(NewCall, RingsEveryBindingOfTheCallee)
{
    auto down = call("17", "\"Ada\" <sip:41@example.com>;tag=f1", "42");

    ASSERT_EQ(cobjs.size(), 1);
    int const c = cobjs.first();
    EXPECT_EQ(s(cobjs.get(c, cobj_cid)), "17@caller");
    EXPECT_EQ(cobjs.get(c, cobj_domain).value(), d);
    EXPECT_EQ(s(cobjs.get(c, cobj_state)), "alerting");
    EXPECT_EQ(s(cobjs.get(c, cobj_ivr_type)), "attendant");
    EXPECT_EQ(s(cobjs.get(c, cobj_loop)), "1");
    EXPECT_FALSE(cobjs.get(c, cobj_segment_start).empty());
    int const in = cobjs.get(c, cobj_primary_leg).value();
    ASSERT_NE(in, 0);
    EXPECT_EQ(s(legs.get(in, leg_call_id)), "17");
    EXPECT_EQ(s(legs.get(in, leg_sip_id)), "17@caller");
    EXPECT_EQ(s(legs.get(in, leg_inbound)), "true");
    EXPECT_EQ(legs.get(in, leg_extension).value(), ada.user);
    EXPECT_EQ(legs.get(in, leg_charge_user).value(), ada.user);
    EXPECT_EQ(s(legs.get(in, leg_source)), "udp:192.0.2.7:5060");
    EXPECT_TRUE(legs.get(in, leg_secure).empty());

    auto starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(legs.size(), 3);
    std::set<std::string> ids;
    std::vector<std::pair<std::string, std::string>> const bindings
        = {{"<sip:42@192.0.2.21:5060>", "reg-a@phone"}, {"<sip:42@192.0.2.22:5062;transport=tcp>", "reg-b@phone"}};
    for (size_t i = 0; i < starts.size(); i++) {
        bus_record const& m = starts[i];
        std::string const id = m.field("CallID");
        EXPECT_TRUE(is_exchange_call_id(id)) << id;
        ids.insert(id);
        EXPECT_EQ(m.field("URI"), bindings[i].first);
        EXPECT_EQ(m.field("Registration"), bindings[i].second);
        EXPECT_EQ(m.field("OtherSide"), "17");
        EXPECT_EQ(m.field("Username"), "42");
        EXPECT_EQ(m.field("Password"), "pw42");
        EXPECT_EQ(m.field("Codec"), "0 8");
        EXPECT_EQ(m.field("CodecLock"), "true");
        EXPECT_EQ(m.field("Secure"), "false");
        EXPECT_EQ(m.field("CLIP"), "false");
        EXPECT_EQ(m.field("AcceptRedirect"), "false");
        EXPECT_EQ(m.field("Trunk"), "");
        EXPECT_NE(m.field("From").find("sip:41@example.com"), std::string::npos) << m.field("From");
        EXPECT_EQ(m.field("From").find("tag="), std::string::npos) << m.field("From");
        EXPECT_NE(m.field("To").find("sip:42@example.com"), std::string::npos) << m.field("To");
        // The leg row was there before the message, found by its Call-ID.
        int const leg = legs.search(leg_sip_id, S(id));
        ASSERT_NE(leg, 0);
        EXPECT_EQ(legs.get(leg, leg_reference).value(), c);
        EXPECT_EQ(legs.get(leg, leg_extension).value(), bob.user);
        EXPECT_EQ(s(legs.get(leg, leg_inbound)), "false");
        EXPECT_TRUE(legs.get(leg, leg_call_id).empty());
        EXPECT_EQ(s(legs.get(leg, leg_call_type)), "attendant");
    }
    EXPECT_EQ(ids.size(), 2u);

    // The caller's codecs, and its music on hold stopped.
    auto codecs = named(down, "SetCodecs");
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0].field("CallID"), "17");
    auto moh = named(down, "SetMohFile");
    ASSERT_EQ(moh.size(), 1u);
    EXPECT_EQ(moh[0].fields,
        (bus_fields {{"CallID", "17"}, {"MOHFile", ""}, {"MOHDestination", "0"}, {"MOHDelta", "-4"}}));
    EXPECT_EQ(refusal(down, "17"), "");
    // The dialled To became the redial memory of the caller.
    EXPECT_NE(s(get_extension_parm(ada.user, extensions_call_redial)).find("42@example.com"), std::string::npos);
}

// Calls that cannot go on: the code and reason each one gets.
TEST_F(NewCall, Refusals)
{
    struct {
        char const* what;
        char const* from;
        char const* to;
        char const* max_calls;
        char const* answer;
        bool rows; // a call object was made (and is being hung up)
    } const cases[] = {
        {"unknown caller, no trunk", "<sip:99@elsewhere.org>;tag=1", "42", "", "404 Not Found", false},
        {"callee without bindings", "<sip:41@example.com>;tag=1", "43", "", "404 Not Found", true},
        {"unknown number", "<sip:41@example.com>;tag=1", "7777", "", "404 Not Found", true},
        {"domain full", "<sip:41@example.com>;tag=1", "42", "1", "503 Service Unavailable", false},
    };
    int n = 100;
    for (auto const& c : cases) {
        cobjs.delete_row();
        legs.delete_row();
        domains.set(d, domains_max_calls, str(c.max_calls), false, false);
        if (*c.max_calls)
            cobjs.set(cobjs.add_row(false), cobj_domain, num(d), false, false); // the one call it admits
        int const before = cobjs.size();
        std::string const id = std::to_string(++n);
        auto down = call(id, c.from, c.to);
        EXPECT_EQ(refusal(down, id), c.answer) << c.what;
        EXPECT_TRUE(named(down, "StartDialog").empty()) << c.what;
        EXPECT_EQ(cobjs.size() - before, c.rows ? 1 : 0) << c.what;
        if (c.rows) {
            int const leg = legs.search(leg_call_id, S(id));
            EXPECT_EQ(s(legs.get(leg, leg_state)), "terminated") << c.what;
        }
    }
}

// The domain limit admits as many calls as it says: with 1, the first call
// rings and the second is refused.
TEST_F(NewCall, DomainLimitOfOneAdmitsOneCall)
{
    domains.set(d, domains_max_calls, str("1"), false, false);
    auto first = call("31", "<sip:41@example.com>;tag=1", "42");
    EXPECT_EQ(named(first, "StartDialog").size(), 2u);
    auto second = call("32", "<sip:43@example.com>;tag=1", "42");
    EXPECT_EQ(refusal(second, "32"), "503 Service Unavailable");
}

// Replaces must name a dialog by its Call-ID and both tags.
TEST_F(NewCall, ReplacesNeedsTheDialogAndBothTags)
{
    call("41", "<sip:41@example.com>;tag=1", "42");
    std::string const ringing = "41@caller";
    struct {
        char const* what;
        std::string replaces;
    } const cases[] = {
        {"unknown Call-ID", "nobody@nowhere;to-tag=a;from-tag=b"},
        {"no tags", ringing},
        {"wrong tags", ringing + ";to-tag=x;from-tag=1"},
    };
    int n = 200;
    for (auto const& c : cases) {
        std::string const id = std::to_string(++n);
        auto down = call(id, "<sip:43@example.com>;tag=9", "42", c.replaces);
        EXPECT_EQ(refusal(down, id), "481 Call/Transaction Does Not Exist") << c.what;
        EXPECT_TRUE(named(down, "StartDialog").empty()) << c.what;
    }
}

// P-Preferred-Identity names the caller only when it is the From's account.
TEST_F(NewCall, PreferredIdentityOnlyForTheAuthenticatedAccount)
{
    auto ask = [&](std::string const& id, std::string const& identity) {
        return bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", "sip:42@example.com"},
                {"From", "<sip:41@example.com>;tag=1"}, {"To", "<sip:42@example.com>"}, {"Identity", identity},
                {"Transport", "udp:192.0.2.7:5060"}});
    };
    ask("51", "<sip:43@example.com>");
    ask("52", "\"Ada\" <sip:41@example.com>");
    for (char const* id : {"51", "52"}) {
        int const leg = legs.search(leg_call_id, str(id));
        ASSERT_NE(leg, 0) << id;
        EXPECT_EQ(legs.get(leg, leg_extension).value(), ada.user) << id;
    }
}

TEST_F(NewCall, CallObjectsAndLegs)
{
    int const c = cobjs.add_row(false);
    cobjs.set(c, cobj_domain, num(d), false, false);
    int const a = leg_create(true, str("1"), str("x@y"), str("<sip:a@b>"), str("<sip:c@d>"), c, false);
    cobjs.set(c, cobj_primary_leg, num(a), false, false);
    EXPECT_TRUE(legs.get(a, leg_secure).empty());
    EXPECT_EQ(call_other_side(c, 0), 0);
    int const b = leg_create(false, str(), str("z@y"), str(), str(), c, true);
    EXPECT_EQ(s(legs.get(b, leg_secure)), "true");
    EXPECT_EQ(s(legs.get(b, leg_inbound)), "false");
    EXPECT_EQ(call_other_side(c, 0), b);
    EXPECT_EQ(call_other_side(c, b), a);
    EXPECT_EQ(call_other_side(0, 0), 0);

    set_leg_state(a, c_ringback);
    set_leg_state(a, c_terminated);
    set_leg_state(a, c_connected);
    EXPECT_EQ(s(legs.get(a, leg_state)), "terminated");

    EXPECT_TRUE(cobjs.get(c, cobj_segment_start).empty());
    cobjs.set(c, cobj_state, c_idle, false, false);
    set_cobj_state(c, c_idle);
    EXPECT_FALSE(cobjs.get(c, cobj_segment_start).empty());

    ctrl_write_setting(ctrl_settings::language_audio, str("de"));
    EXPECT_EQ(s(call_lang(0)), "de");
    domains.set(d, domains_lang_audio, str("fr"), false, false);
    EXPECT_EQ(s(call_lang(c)), "fr");
    cobjs.set(c, cobj_lang, str("nl"), false, false);
    EXPECT_EQ(s(call_lang(c)), "nl");
    ctrl_write_setting(ctrl_settings::language_audio, str());
    EXPECT_EQ(s(call_lang(0)), "en");

    EXPECT_EQ(s(get_ringback_file(ada.user)), "$t/ringback.wav");

    std::set<std::string> ids;
    for (int i = 0; i < 200; i++)
        ids.insert(s(get_new_call_id()));
    EXPECT_GE(ids.size(), 190u);
    for (auto const& id : ids)
        EXPECT_TRUE(is_exchange_call_id(id)) << id;
}

TEST_F(NewCall, StarCodesAndEmergencyNumbers)
{
    domains.set(d, domains_emergency_numbers, str("911  112"), false, false);
    domains.set(d, domains_code_govm, str("80"), false, false);
    domains.set(d, domains_code_intercom, str("8"), false, false);
    struct {
        char const* number;
        bool star;
        int index;
    } const cases[] = {
        {"*", true, -1}, {"*911", true, -1}, {"112", true, 1}, {"911", true, 0}, {"80", true, -1},
        {"801", true, -1}, {"7", false, -1},
    };
    for (auto const& c : cases) {
        int index = -1;
        EXPECT_EQ(is_starcode(d, str(c.number), index), c.star) << c.number;
        EXPECT_EQ(index, c.index) << c.number;
    }
    domains.set(d, domains_code_intercom, str(), false, false);
    int index = -1;
    EXPECT_FALSE(is_starcode(d, str("801"), index));
    EXPECT_TRUE(check_e911(d, str("112")));
    EXPECT_FALSE(check_e911(d, str("11")));
    EXPECT_TRUE(is_emergency_call(d, str("911")));
    domains.set(d, domains_emergency_numbers, str(), false, false);
    EXPECT_TRUE(is_emergency_call(d, str("911")));
    EXPECT_FALSE(is_emergency_call(d, str("112")));
}

} // namespace

namespace {

using namespace callcontrol_test;

// Calls from a trunk: the destination rules of the trunk, its credentials,
// and EPID lookups kept within the trunk's domain unless it is global.
class TrunkCall : public Calls {
protected:
    int d = 0, other = 0, t = 0;
    account bob, eve;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        other = domain("other.org");
        bob = extension(d, {"42"});
        eve = extension(other, {"77"});
        bind(bob, "<sip:42@192.0.2.21:5060>", "reg-b@phone");
        bind(eve, "<sip:77@192.0.2.31:5060>", "reg-e@phone");
        users.set(eve.user, users_epid, str("5550177"), true, false);
        t = trunks.add_row(false);
        trunks.set(t, trunks_name, str("carrier"), false, false);
        trunks.set(t, trunks_domain, num(d), false, false);
        trunks.set(t, trunks_reg_user, str("acct"), false, false);
        trunks.set(t, trunks_reg_pass, str("trunkpw"), true, false);
    }

    // "rings <account> <StartDialogs>" or "<code> <reason>".
    std::string call(std::string const& id, std::string const& number)
    {
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@carrier"}, {"URI", "sip:" + number + "@192.0.2.99"},
                {"From", "<sip:5550100@192.0.2.99>;tag=c"}, {"To", "<sip:" + number + "@192.0.2.99>"},
                {"Trunk", std::to_string(t)}, {"Transport", "udp:192.0.2.99:5060"}});
        auto creds = named(down, "SetDialogCredentials");
        EXPECT_EQ(creds.size(), 1u) << id;
        if (!creds.empty()) {
            EXPECT_EQ(creds[0].fields, (bus_fields {{"CallID", id}, {"Username", "acct"}, {"Password", "trunkpw"}}));
        }
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == id)
                return m.field("StateCode") + " " + m.field("StateReason");
        auto starts = named(down, "StartDialog");
        if (starts.empty())
            return "nothing";
        int const leg = legs.search(leg_call_id, S(id));
        EXPECT_EQ(legs.get(leg, leg_trunk).value(), t) << id;
        EXPECT_EQ(s(legs.get(leg, leg_call_type)), "trunk") << id;
        return "rings " + starts[0].field("Username") + " " + std::to_string(starts.size());
    }
};

TEST_F(TrunkCall, DestinationRules)
{
    struct {
        char const* what;
        char const* dial_extension;
        char const* use_epid;
        char const* global;
        char const* dialplan;
        char const* number;
        char const* outcome;
    } const cases[] = {
        {"the number names an account", "", "", "", "", "42", "rings 42 1"},
        {"a plain name takes every call", "42", "", "", "", "999", "rings 42 1"},
        {"a pattern gives the name", "!^0(.*)$!\\1!", "", "", "", "042", "rings 42 1"},
        {"a pattern that fails, then a name", "!^9(.*)$!\\1! 42", "", "", "", "042", "rings 42 1"},
        {"no account, no dial plan", "", "", "", "", "7777", "404 Not Found"},
        {"no account, dial plan: an outside number", "", "", "", "true", "7777", "404 Not Found"},
        {"EPID of another domain, trunk not global", "", "true", "", "", "5550177", "404 Not Found"},
        {"EPID of another domain, global trunk", "", "true", "true", "", "5550177", "rings 77 1"},
    };
    int n = 300;
    for (auto const& c : cases) {
        trunks.set(t, trunks_dial_extension, str(c.dial_extension), false, false);
        trunks.set(t, trunks_use_epid, str(c.use_epid), false, false);
        trunks.set(t, trunks_reg_global, str(c.global), false, false);
        trunks.set(t, trunks_dialplan, str(c.dialplan), true, false);
        EXPECT_EQ(call(std::to_string(++n), c.number), c.outcome) << c.what;
    }
}

// A trunk that names its caller: the call is that account's, diverted.
TEST_F(TrunkCall, FromUserMakesTheCallAnAccountsCall)
{
    trunks.set(t, trunks_from_user, str("42"), true, false);
    auto down = bus.ask("GetDialogState",
        bus_fields {{"Call-ID", "401"}, {"SIP-ID", "401@carrier"}, {"URI", "sip:77@other.org"},
            {"From", "<sip:5550100@192.0.2.99>;tag=c"}, {"To", "<sip:77@other.org>"}, {"Trunk", std::to_string(t)},
            {"Transport", "udp:192.0.2.99:5060"}});
    int const leg = legs.search(leg_call_id, str("401"));
    ASSERT_NE(leg, 0);
    int const c = legs.get(leg, leg_reference).value();
    EXPECT_EQ(legs.get(leg, leg_extension).value(), bob.user);
    EXPECT_EQ(s(cobjs.get(c, cobj_diversion)), "unconditional");
    EXPECT_EQ(cobjs.get(c, cobj_domain).value(), d);
}

} // namespace

namespace {

using namespace callcontrol_test;

// P-Preferred-Identity from a trunk names the caller only when the trunk is
// trusted.
TEST_F(TrunkCall, PreferredIdentityFromATrustedTrunkOnly)
{
    account ada = extension(d, {"41"});
    trunks.set(t, trunks_associated_addresses, str(), true, false);
    auto ask = [&](std::string const& id, std::string const& identity = "<sip:41@example.com>") {
        bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@carrier"}, {"URI", "sip:42@example.com"},
                {"From", "<sip:5550100@192.0.2.99>;tag=c"}, {"To", "<sip:42@example.com>"},
                {"Trunk", std::to_string(t)}, {"Identity", identity},
                {"Transport", "udp:192.0.2.99:5060"}});
        return legs.search(leg_call_id, S(id));
    };
    int const untrusted = ask("501");
    ASSERT_NE(untrusted, 0);
    EXPECT_EQ(legs.get(untrusted, leg_extension).value(), 0);
    EXPECT_EQ(legs.get(untrusted, leg_trunk).value(), t);
    trunks.set(t, trunks_accept_redirect, str("true"), true, false);
    int const trusted = ask("502");
    ASSERT_NE(trusted, 0);
    EXPECT_EQ(legs.get(trusted, leg_extension).value(), ada.user);

    // A trusted trunk asserts no account of another tenant; a global trunk
    // serves every domain.
    int const elsewhere = domain("elsewhere.example");
    account const eve = extension(elsewhere, {"41"});
    int const foreign = ask("503", "<sip:41@elsewhere.example>");
    ASSERT_NE(foreign, 0);
    EXPECT_EQ(legs.get(foreign, leg_extension).value(), 0);
    trunks.set(t, trunks_reg_global, str("true"), true, false);
    int const global = ask("504", "<sip:41@elsewhere.example>");
    ASSERT_NE(global, 0);
    EXPECT_EQ(legs.get(global, leg_extension).value(), eve.user);
}

} // namespace

namespace {

using namespace callcontrol_test;

// What an extension's feature codes do to the call object.
TEST_F(NewCall, FeatureCodes)
{
    ASSERT_EQ(s(domains.get(d, domains_code_redial)), "*66");
    call("61", "<sip:41@example.com>;tag=1", "42");

    // Redial: the remembered To becomes the destination and rings 42 again.
    auto down = call("62", "<sip:41@example.com>;tag=1", "*66");
    EXPECT_EQ(named(down, "StartDialog").size(), 2u);
    auto cid = named(down, "SetDialogCID");
    ASSERT_EQ(cid.size(), 1u);
    EXPECT_EQ(cid[0].field("CallID"), "62");
    EXPECT_NE(cid[0].field("From").find("sip:42@example.com"), std::string::npos) << cid[0].field("From");

    struct {
        char const* what;
        char const* number;
        char const* type; // of the call object afterwards
    } const cases[] = {
        {"a code of the star-code object", "*72", "starcode"},
        {"a star text no code takes", "*4711", "extcall"},
        {"connect to a leg that does not exist", "*601999", "extcall"},
    };
    int n = 600;
    for (auto const& c : cases) {
        std::string const id = std::to_string(++n);
        auto got = call(id, "<sip:41@example.com>;tag=1", c.number);
        int const leg = legs.search(leg_call_id, S(id));
        ASSERT_NE(leg, 0) << c.what;
        int const cobj = legs.get(leg, leg_reference).value();
        EXPECT_EQ(s(cobjs.get(cobj, cobj_ivr_type)), c.type) << c.what;
        EXPECT_TRUE(named(got, "StartDialog").empty()) << c.what;
    }
    // A star code is no number to redial.
    EXPECT_NE(s(get_extension_parm(ada.user, extensions_call_redial)).find("42@example.com"), std::string::npos);
}

} // namespace
