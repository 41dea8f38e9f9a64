#include <set>
#include <unistd.h>
#include <vector>

#include "accounts/pending.h"
#include "accounts/registration.h"
#include "foundation/timestamp.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/bus_mirror.h"

namespace {

using namespace accounts_test;
using test_support::bus_fields;
using test_support::bus_mirror;
using test_support::bus_record;

// The SIP-server half asking: one RegisterRequest up, the answers down.
class Registrations : public Accounts {
protected:
    bus_mirror bus;
    int d = 0;
    account ada, bob, carl, off, hunt;

    void SetUp() override
    {
        Accounts::SetUp();
        set_min_expires = 0;
        set_max_expires = 0;
        d = domain("a.example");
        ada = extension(d, {"40", "ada"});
        bob = extension(d, {"41"});
        carl = extension(d, {"42"});
        off = extension(d, {"43"});
        users.set(off.user, users_disabled, str("true"), true, false);
        hunt = make(d, "hunts", {"50"});
    }

    struct request {
        std::string from = "<sip:40@a.example>;tag=1";
        std::string to = "<sip:40@a.example>";
        std::string expires = "3600";
        std::string contact = "<sip:40@192.0.2.10:5060>";
        std::string event;
        std::string call_id = "c1@phone";
        std::string instance;
        std::string supported;
        std::string body;
    };

    // The one RegisterResponse the request got.
    bus_record ask(request const& r)
    {
        std::vector<bus_record> down = bus.ask("RegisterRequest",
            bus_fields {{"Call-ID", r.call_id}, {"CSeq", "7"}, {"From", r.from}, {"To", r.to},
                {"Transport", "udp:192.0.2.10:5060"}, {"Expires", r.expires}, {"Contact", r.contact},
                {"Event", r.event}, {"Instance", r.instance}, {"WWW", "http://192.0.2.10"},
                {"UserAgent", "desk phone 1.0"}, {"Supported", r.supported}, {"ProxyRequire", ""},
                {"Body", r.body}});
        EXPECT_EQ(down.size(), 1u);
        if (down.empty())
            return bus_record();
        EXPECT_EQ(down[0].name, "RegisterResponse");
        EXPECT_EQ(down[0].field("CallID"), r.call_id);
        EXPECT_EQ(down[0].field("CSeq"), "7");
        return down[0];
    }

    static std::string answer(bus_record const& r) { return r.field("Code") + " " + r.field("Explanation") + " " + r.field("Expires"); }

    // Seconds from now to the end of the binding's life.
    static int life(int row)
    {
        return rtimestamp(registrations.get(row, registrations_rdate)).diff_s(rtimestamp::now_precise());
    }
};

TEST_F(Registrations, AnswersAndExpiries)
{
    struct {
        char const* what;
        char const* from;
        char const* to;
        char const* event;
        char const* expires;
        char const* answer;
    } const cases[] = {
        {"unknown package", "<sip:40@a.example>", "<sip:40@a.example>", "talk", "60", "489 Bad Event 0"},
        {"unknown From", "<sip:99@a.example>", "<sip:40@a.example>", "", "60", "404 Not Found 0"},
        {"unknown From host", "<sip:40@b.example>", "<sip:40@a.example>", "", "60", "404 Not Found 0"},
        {"disabled From", "<sip:43@a.example>", "<sip:43@a.example>", "", "60", "404 Not Found 0"},
        {"unknown To", "<sip:40@a.example>", "<sip:99@a.example>", "dialog", "60", "404 Not Found 0"},
        {"From not an extension", "<sip:50@a.example>", "<sip:50@a.example>", "", "60",
            "404 Registration Not Possible 0"},
        {"binding for another account", "<sip:40@a.example>", "<sip:41@a.example>", "", "60", "403 Forbidden 0"},
        {"too long", "<sip:40@a.example>", "<sip:40@a.example>", "", "7200", "200 Ok 360"},
        {"too short", "<sip:40@a.example>", "<sip:40@a.example>", "", "10", "200 Ok 30"},
        {"within", "<sip:ada@A.Example>", "<sip:ada@a.example>", "", "120", "200 Ok 120"},
        {"leading digits", "<sip:40@a.example>", "<sip:40@a.example>", "", "90x", "200 Ok 90"},
    };
    int n = 0;
    for (auto const& c : cases) {
        request r;
        r.from = c.from;
        r.to = c.to;
        r.event = c.event;
        r.expires = c.expires;
        r.call_id = "c" + std::to_string(++n);
        r.contact = "<sip:40@192.0.2.10:" + std::to_string(5060 + n) + ">";
        EXPECT_EQ(answer(ask(r)), c.answer) << c.what;
    }
    // Only the accepted ones made rows: three contacts, one per request.
    EXPECT_EQ(registrations.size(), 4);
    int const row = registrations.search(registrations_callid, str("c8"));
    ASSERT_NE(row, 0);
    EXPECT_GE(life(row), 374);
    EXPECT_LE(life(row), 375);
    EXPECT_EQ(set_min_expires, 30);
    EXPECT_EQ(set_max_expires, 360);
}

// The settings' bounds: the minimum at least 1, the maximum at least the
// minimum.
TEST_F(Registrations, ExpiryBoundsFromTheSettings)
{
    struct {
        char const* min;
        char const* max;
        char const* expires;
        char const* answer;
    } const cases[] = {
        {"0", "360", "0x", "200 Ok 0"}, // a removal of nothing
        {"0", "360", "1", "200 Ok 1"},
        {"-5", "360", "1", "200 Ok 1"},
        {"100", "50", "3600", "200 Ok 100"},
        {"100", "50", "10", "200 Ok 100"},
    };
    int n = 0;
    for (auto const& c : cases) {
        ctrl_write_registry(ctrl_settings::min_expires, str(c.min), false);
        ctrl_write_registry(ctrl_settings::max_expires, str(c.max), false);
        request r;
        r.expires = c.expires;
        r.call_id = "b" + std::to_string(++n);
        r.contact = "<sip:40@192.0.2.10:" + std::to_string(5060 + n) + ">";
        EXPECT_EQ(answer(ask(r)), c.answer) << c.min << " " << c.max << " " << c.expires;
    }
}

TEST_F(Registrations, RowsAreWrittenRenewedAndRemoved)
{
    request r;
    r.instance = "<urn:uuid:00000000-0000-1000-8000-000413abcdef>";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    ASSERT_EQ(registrations.size(), 1);
    int const row = registrations.first();
    struct {
        str const* column;
        char const* value;
    } const cells[] = {
        {&registrations_domain, "1"},
        {&registrations_from, "<sip:40@a.example>;tag=1"},
        {&registrations_to, "<sip:40@a.example>"},
        {&registrations_event, ""},
        {&registrations_callid, "c1@phone"},
        {&registrations_instance, "<urn:uuid:00000000-0000-1000-8000-000413abcdef>"},
        {&registrations_contact, "<sip:40@192.0.2.10:5060>"},
        {&registrations_www, "http://192.0.2.10"},
        {&registrations_user_agent, "desk phone 1.0"},
        {&registrations_adr, "udp:192.0.2.10:5060"},
        {&registrations_adate, ""}, // not saved: setting 124 is off
    };
    for (auto const& c : cells)
        EXPECT_EQ(s(registrations.get(row, *c.column)), c.value) << s(*c.column);
    EXPECT_EQ(s(registrations.get(row, registrations_fuser)), s(num(ada.user)));
    EXPECT_EQ(s(registrations.get(row, registrations_tuser)), s(num(ada.user)));
    EXPECT_EQ(get_registrations(ada.user, str()), std::set<int> {row});

    // Another account sees the binding through regidx, as the key lamps link
    // it; it goes with the binding.
    int const link = regidx.add_row(false);
    regidx.set(link, regidx_tuser, num(bob.user), false, false);
    regidx.set(link, regidx_reg, num(row), false, false);
    regidx.set(link, regidx_event, str(), false, false);
    EXPECT_EQ(get_registrations(bob.user, str()), std::set<int> {row});

    // The same phone with a new Call-ID: found by its instance and renewed.
    r.call_id = "c2@phone";
    r.expires = "100";
    EXPECT_EQ(answer(ask(r)), "200 Ok 100");
    EXPECT_EQ(registrations.size(), 1);
    EXPECT_EQ(s(registrations.get(row, registrations_callid)), "c2@phone");
    EXPECT_LE(life(row), 115);

    // The SIP side refreshed it alone.
    bus.post_up("RRU", bus_fields {{"Call-ID", "c2@phone"}, {"CSeq", "8"}, {"Expires", "300"}});
    EXPECT_EQ(bus.deliver(), 1);
    EXPECT_TRUE(bus.take_down().empty());
    EXPECT_GE(life(row), 314);

    // Then let it lapse: the row and its links go.
    bus.post_up("RegisterExpires", bus_fields {{"Call-ID", "c2@phone"}});
    EXPECT_EQ(bus.deliver(), 1);
    EXPECT_TRUE(bus.take_down().empty());
    EXPECT_EQ(registrations.size(), 0);
    EXPECT_EQ(regidx.size(), 0);
    EXPECT_TRUE(get_registrations(bob.user, str()).empty());
}

TEST_F(Registrations, ContactsAreFoundByCallIdThenContact)
{
    request r;
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    r.call_id = "other@phone";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    EXPECT_EQ(registrations.size(), 1) << "the same contact renews its row";
    r.contact = "<sip:40@192.0.2.11:5060>";
    r.call_id = "third@phone";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    EXPECT_EQ(registrations.size(), 2);

    // Contact "*" with a duration removes nothing; with 0 every REGISTER
    // binding of the account.
    r.contact = "*";
    EXPECT_EQ(answer(ask(r)), "200 Ok 0");
    EXPECT_EQ(registrations.size(), 2);
    request sub;
    sub.event = "presence";
    sub.call_id = "sub@phone";
    EXPECT_EQ(answer(ask(sub)), "200 Ok 360");
    r.expires = "0";
    EXPECT_EQ(answer(ask(r)), "200 Ok 0");
    EXPECT_EQ(registrations.size(), 1);
    EXPECT_EQ(s(registrations.get(registrations.first(), registrations_event)), "presence");

    // Expiry 0 removes the one binding found.
    sub.expires = "0";
    EXPECT_EQ(answer(ask(sub)), "200 Ok 0");
    EXPECT_EQ(registrations.size(), 0);
}

// Phones announcing their keys are marked; with setting 124 the wall-clock
// end goes to disk with the row.
TEST_F(Registrations, ButtonsAndSavedBindings)
{
    request r;
    r.supported = "eventlist,  Buttons ";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    int const row = registrations.first();
    EXPECT_EQ(s(registrations.get(row, registrations_buttons)), "true");
    EXPECT_EQ(s(registrations.get(row, registrations_adate)), "");
    EXPECT_NE(access(("registrations/" + std::to_string(row) + ".xml").c_str(), F_OK), 0);

    ctrl_write_registry(ctrl_settings::save_registration, str("true"), false);
    request other;
    other.call_id = "c2";
    other.contact = "<sip:40@192.0.2.11>";
    other.supported = "buttonsx";
    EXPECT_EQ(answer(ask(other)), "200 Ok 360");
    int const saved = registrations.search(registrations_callid, str("c2"));
    EXPECT_EQ(s(registrations.get(saved, registrations_buttons)), "");
    atimestamp const end(registrations.get(saved, registrations_adate));
    int const ahead = end.diff_s(atimestamp::now());
    EXPECT_GE(ahead, 373);
    EXPECT_LE(ahead, 375);
    EXPECT_EQ(access(("registrations/" + std::to_string(saved) + ".xml").c_str(), F_OK), 0);
}

// A binding whose life ended is not valid and goes when asked for.
TEST_F(Registrations, ExpiredBindingsGoWhenAskedFor)
{
    request r;
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    int const row = registrations.first();
    rtimestamp past = rtimestamp::now_precise();
    past += rtimestamp::s2ticks(-5);
    registrations.set(row, registrations_rdate, past.serialize(), false, false);
    EXPECT_TRUE(get_registrations(ada.user, str()).empty());
    EXPECT_FALSE(registrations.has_row(row));
}

// Before the first request since start-up the bounds are 0: a refresh then
// takes them from the settings instead of ending its binding at once.
TEST_F(Registrations, RefreshBeforeAnyRequestKeepsItsExpiry)
{
    int const row = registrations.add_row(false);
    registrations.set(row, registrations_callid, str("old@phone"), false, false);
    registrations.set(row, registrations_tuser, num(ada.user), false, false);
    ASSERT_EQ(set_max_expires, 0);
    bus.post_up("RRU", bus_fields {{"Call-ID", "old@phone"}, {"CSeq", "9"}, {"Expires", "3600"}});
    EXPECT_EQ(bus.deliver(), 1);
    EXPECT_GE(life(row), 374);
    EXPECT_EQ(get_registrations(ada.user, str()), std::set<int> {row});
}

TEST_F(Registrations, LimitsRefuseNewContacts)
{
    auto contact = [](int i) { return "<sip:40@192.0.2.10:" + std::to_string(6000 + i) + ">"; };
    auto reg = [&](int i, char const* expires = "3600") {
        request r;
        r.contact = contact(i);
        r.call_id = "l" + std::to_string(i);
        r.expires = expires;
        return answer(ask(r));
    };
    // The setting: 5.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(reg(i), "200 Ok 360") << i;
    EXPECT_EQ(reg(5), "403 Too Many Registrations 3600");
    EXPECT_EQ(reg(0, "120"), "200 Ok 120") << "a refresh is no new contact";
    clear_registrations(ada.user);
    EXPECT_EQ(registrations.size(), 0);

    // The domain's limit replaces the setting, the extension's the domain's.
    domains.set(d, domains_max_regs, str("1"), true, false);
    EXPECT_EQ(reg(10), "200 Ok 360");
    EXPECT_EQ(reg(11), "403 Too Many Registrations 3600");
    set_extension_parm(ada.user, extensions_max_regs, str("2"));
    EXPECT_EQ(reg(11), "200 Ok 360");
    EXPECT_EQ(reg(12, "60"), "403 Too Many Registrations 60");
    set_extension_parm(ada.user, extensions_max_regs, str("0"));
    clear_registrations(ada.user);
    EXPECT_EQ(reg(13), "403 Too Many Registrations 3600");
    // Subscriptions are not counted.
    request sub;
    sub.event = "message-summary";
    EXPECT_EQ(answer(ask(sub)), "200 Ok 360");
}

// Every package is answered; dialog, mailbox, presence and feature-event
// watching need the watched account's permission, the others do not.
TEST_F(Registrations, SubscriptionsOfEveryPackage)
{
    users.set(bob.user, users_dialog_subscribe, str("4[01] 9%"), true, false);
    struct {
        char const* event;
        char const* from;
        char const* answer;
        char const* stored; // the stored event; "-" for no row
    } const cases[] = {
        {"message-summary", "<sip:40@a.example>", "200 Ok 360", "message-summary"},
        {"dialog", "<sip:40@a.example>", "200 Ok 360", "dialog"},
        {"Presence", "<sip:40@a.example>", "200 Ok 360", "presence"},
        {" presence.winfo ", "<sip:40@a.example>", "200 Ok 360", " presence.winfo "},
        {"x-tapi", "<sip:40@a.example>", "200 Ok 360", "x-tapi"},
        {"as-feature-event", "<sip:40@a.example>", "200 Ok 360", "as-feature-event"},
        {"dialog;sla", "<sip:40@a.example>", "200 Ok 360", "dialog;sla"},
        {"reg", "<sip:40@a.example>", "489 Bad Event 0", "-"},
        {"dialog", "<sip:42@a.example>", "403 Forbidden 0", "-"},
        {"message-summary", "<sip:42@a.example>", "403 Forbidden 0", "-"},
        {"presence", "<sip:42@a.example>", "403 Forbidden 0", "-"},
        {"presence.winfo", "<sip:42@a.example>", "200 Ok 360", "presence.winfo"},
        {"as-feature-event", "<sip:42@a.example>", "403 Forbidden 0", "-"},
        {"dialog", "<sip:41@a.example>", "200 Ok 360", "dialog"}, // itself
    };
    int n = 0;
    for (auto const& c : cases) {
        request r;
        r.event = c.event;
        r.from = c.from;
        r.to = "<sip:41@a.example>";
        r.call_id = "s" + std::to_string(++n);
        r.contact = "<sip:watcher@192.0.2.10:" + std::to_string(5060 + n) + ">";
        EXPECT_EQ(answer(ask(r)), c.answer) << c.event << " " << c.from;
        int const row = registrations.search(registrations_callid, S(r.call_id));
        EXPECT_EQ(row == 0 ? "-" : s(registrations.get(row, registrations_event)), c.stored) << c.event;
        if (row != 0) {
            EXPECT_EQ(s(registrations.get(row, registrations_tuser)), s(num(bob.user)));
        }
    }
    // A parameter stays in the stored event: not a plain dialog binding.
    EXPECT_EQ(get_registrations(bob.user, str("dialog")).size(), 2u);
}

TEST_F(Registrations, ParkOrbitsThroughTheParkCode)
{
    account const orbit = make(d, "orbits", {"700"});
    request r;
    r.event = "dialog";
    r.to = "<sip:*85700@a.example>";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    EXPECT_EQ(get_registrations(orbit.user, str("dialog")).size(), 1u);
    r.to = "<sip:*85701@a.example>";
    r.call_id = "c9";
    EXPECT_EQ(answer(ask(r)), "404 Not Found 0");
}

// A phone binds for another account only where the administrator seated
// that account's user at it.
TEST_F(Registrations, HotSeatDelegatesTheBinding)
{
    request r;
    r.to = "<sip:41@a.example>";
    EXPECT_EQ(answer(ask(r)), "403 Forbidden 0");
    set_extension_parm(bob.user, extensions_cfr, str("ada"));
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    EXPECT_EQ(get_registrations(bob.user, str()).size(), 1u);
    set_extension_parm(carl.user, extensions_cfr, str("41"));
    r.to = "<sip:42@a.example>";
    r.call_id = "c2";
    EXPECT_EQ(answer(ask(r)), "403 Forbidden 0");
}

TEST_F(Registrations, FeatureEventBodiesArriveWithTheSubscription)
{
    request r;
    r.event = "as-feature-event";
    r.body = "<SetDoNotDisturb xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">"
             "<doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb>";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_dnd)), "true");

    bus.post_up("RRU", bus_fields {{"Call-ID", r.call_id}, {"CSeq", "8"}, {"Expires", "300"},
                           {"Body", "<SetForwarding><forwardingType>forwardImmediate</forwardingType>"
                                    "<activateForward>true</activateForward><forwardDN>41</forwardDN>"
                                    "</SetForwarding>"}});
    EXPECT_EQ(bus.deliver(), 1);
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfa)), "41");

    // Also after a removal.
    r.expires = "0";
    r.body = "<SetForwarding><forwardingType>forwardNoAns</forwardingType><activateForward>true</activateForward>"
             "<forwardDN>42</forwardDN><ringCount>3</ringCount></SetForwarding>";
    EXPECT_EQ(answer(ask(r)), "200 Ok 0");
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfn)), "42");
    EXPECT_EQ(s(get_extension_parm(ada.user, extensions_cfn_timeout)), "15");
}

TEST_F(Registrations, PolicyAndPasswords)
{
    set_extension_parm(ada.user, extensions_sip_password, str("s3cret"));
    set_extension_parm(ada.user, extensions_auth_adr, str("192.0.2.0/24"));
    struct {
        char const* from;
        char const* to;
        char const* found;
        char const* user;
        char const* password;
    } const cases[] = {
        {"<sip:40@a.example>", "<sip:40@a.example>", "true", "40", "s3cret"},
        {"<sip:40@a.example>", "<sip:99@a.example>", "false", "", ""},
        {"<sip:50@a.example>", "<sip:40@a.example>", "true", "", ""},
    };
    for (auto const& c : cases) {
        auto down = bus.ask("GetRegisterPolicy",
            bus_fields {{"Call-ID", "p1"}, {"From", c.from}, {"To", c.to}, {"Transport", "udp:192.0.2.10:5060"}});
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].name, "SetRegisterPolicy");
        EXPECT_EQ(down[0].field("CallID"), "p1");
        EXPECT_EQ(down[0].field("Found"), c.found) << c.from << c.to;
        EXPECT_EQ(down[0].field("Username"), c.user) << c.from << c.to;
        EXPECT_EQ(down[0].field("Password"), c.password) << c.from << c.to;
        EXPECT_EQ(down[0].field("Realm"), std::string(*c.user ? "a.example" : "")) << c.from << c.to;
        EXPECT_EQ(down[0].field("Trusted"), std::string(*c.user ? "192.0.2.0/24" : "")) << c.from << c.to;
        EXPECT_FALSE(down[0].has("ChallengeRefresh"));
    }

    // A new password goes to the SIP side for each binding of the account.
    request r;
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    r.call_id = "c2";
    r.contact = "<sip:40@192.0.2.11>";
    EXPECT_EQ(answer(ask(r)), "200 Ok 360");
    set_extension_parm(ada.user, extensions_sip_password, str("n3w"));
    auto down = bus.take_down();
    ASSERT_EQ(down.size(), 2u);
    for (auto const& m : down) {
        EXPECT_EQ(m.name, "SetPassword");
        EXPECT_EQ(m.field("Password"), "n3w");
    }
    EXPECT_EQ(down[0].field("ID"), "c1@phone");
    EXPECT_EQ(down[1].field("ID"), "c2");
}

} // namespace

namespace {
int fragments_built = 0;
std::vector<int> fragments_posted;
std::set<int> watched_accounts;
str count_fragment(int, str const&, str const&)
{
    fragments_built++;
    return str("<user/>");
}
void collect_change(int account, int, str const&, str const&) { fragments_posted.push_back(account); }
bool is_watched(int account, int) { return watched_accounts.count(account) > 0; }
} // namespace

// A binding that comes builds the console's fragment only for an account a
// live session watches; for the others nothing is built (before, every
// first binding built one for nobody, on the registrar's path).
TEST_F(Registrations, ConsoleFragmentsOnlyForWatchedAccounts)
{
    console_user_data = count_fragment;
    console_state_change = collect_change;
    console_state_watched = is_watched;
    watched_accounts = {bob.user};
    fragments_built = 0;
    fragments_posted.clear();
    struct {
        account const* who;
        std::string user;
        bool watched;
    } const cases[] = {{&ada, "40", false}, {&bob, "41", true}, {&carl, "42", false}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.user);
        request r;
        r.from = r.to = "<sip:" + c.user + "@a.example>";
        r.contact = "<sip:" + c.user + "@192.0.2.10:" + std::to_string(5070 + n) + ">";
        r.call_id = "watched-" + std::to_string(++n);
        int const built = fragments_built;
        size_t const posted = fragments_posted.size();
        EXPECT_EQ(answer(ask(r)).rfind("200 ", 0), 0u);
        EXPECT_EQ(fragments_built - built, c.watched ? 1 : 0);
        EXPECT_EQ(fragments_posted.size() - posted, c.watched ? 1u : 0u);
        if (c.watched && !fragments_posted.empty()) {
            EXPECT_EQ(fragments_posted.back(), c.who->user);
        }
    }
    console_user_data = nullptr;
    console_state_change = nullptr;
    console_state_watched = nullptr;
}
