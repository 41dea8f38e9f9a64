#include <map>
#include <string>
#include <vector>

#include "accounts/colines.h"
#include "accounts/report_hooks.h"
#include "accounts/trunks.h"
#include "bus/envelope.h"
#include "bus/soap_trunk.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/bus_mirror.h"

namespace {

using namespace accounts_test;
using test_support::bus_mirror;
using test_support::bus_record;

// Trunks saved as the web pages and the management API save them; what the
// SIP-server half gets is read off the real bus queue as that half reads it.
class Trunks : public Accounts {
protected:
    bus_mirror bus;
    int d = 0;
    int other = 0;

    void SetUp() override
    {
        Accounts::SetUp();
        d = domain("a.example", "a-alias.example", "49", "030");
        other = domain("b.example");
        extension(d, {"40", "+49301234540"});
        extension(d, {"41"});
        init_trunks();
        bus.take_down();
    }

    void TearDown() override
    {
        trunk_changed = nullptr;
        trunk_removed = nullptr;
        trunks.set_trigger(nullptr);
    }

    static std::map<str, str> fields(std::map<std::string, std::string> const& in)
    {
        std::map<str, str> out;
        for (auto const& [k, v] : in)
            out[S(k)] = S(v);
        return out;
    }

    // A trunk of the domain through the management API's fields.
    int api_trunk(int domain_id, std::map<std::string, std::string> const& in)
    {
        form_vars vars;
        auto args = fields(in);
        return create_trunk(vars, domain_id, args);
    }

    std::vector<bus_record> down_named(char const* name)
    {
        std::vector<bus_record> out;
        for (auto const& r : bus.take_down())
            if (r.name == name)
                out.push_back(r);
        return out;
    }
};

TEST_F(Trunks, TextRoundTripKeepsEveryColumnAndTheMaskedPassword)
{
    int const t = api_trunk(d,
        {{"name", "carrier one"}, {"type", "register"}, {"to", "sip:gw.example"}, {"reg_pass", "s3cret"},
            {"dir", "o"}, {"dis", "false"}, {"global", "false"}, {"reg_display", "Main Line"},
            {"reg_account", "4930123"}, {"reg_registrar", "sip.example.net"}, {"reg_keep", "30"},
            {"reg_user", "u1"}, {"icid", "x"}, {"require", "path"},
            {"outbound_proxy", "sip:proxy.example.net:5070"}, {"remote_party", "+49301234540"},
            {"dial_extension", "40"}, {"prefix", "0"}, {"trusted", "192.0.2.1"}, {"redirect", "true"},
            {"rfcrtp", "true"}, {"analog", "false"}, {"send_email", "true"}, {"use_uuid", "true"},
            {"ring180", "false"}, {"failover", "only_5xx"}, {"privacy", "rfc3325"}, {"glob", "row"},
            {"request_timeout", "32"}, {"codecs", "0 8"}, {"codec_lock", "false"}, {"expires", "3600"},
            {"from_user", "4930"}, {"tel", "false"}, {"dtmf", "true"}, {"aadr", "192.0.2.7"},
            {"interoffice", "false"}, {"dialplan", "true"}, {"trust_line", "true"}, {"co_lines", "801 802:i"},
            {"dialog_permission", "*"}});
    ASSERT_NE(t, 0);

    str const text = serialize_trunk(t);
    std::string const txt = s(text);
    EXPECT_EQ(txt.rfind(s(str::sprintf("# Trunk %d in domain a.example\r\nName: carrier one\r\nType: register\r\n", t)), 0), 0u)
        << txt;
    EXPECT_NE(txt.find("\r\nRegPass: ********\r\n"), std::string::npos);
    EXPECT_EQ(txt.find("s3cret"), std::string::npos) << "the password never leaves the row";
    EXPECT_NE(txt.find("\r\nOutboundProxy: sip:proxy.example.net:5070\r\n"), std::string::npos);
    EXPECT_NE(txt.find("\r\nTrustLine: true\r\n"), std::string::npos) << txt;
    EXPECT_NE(txt.find("\r\nColines: 801 802:i\r\nDialogPermission: *\r\n"), std::string::npos);

    std::map<str, str> before;
    trunks.get(t, before);
    str lines_before, permission_before;
    get_co_lines(t, lines_before, permission_before);
    std::vector<int> const accounts_before = {
        coline_account(colines.first()), coline_account(colines.next(colines.first()))};

    form_vars vars;
    parse_trunk(t, text, vars);
    std::map<str, str> after;
    trunks.get(t, after);
    EXPECT_EQ(after, before) << "the masked RegPass keeps the stored password";
    EXPECT_EQ(s(trunks.get(t, trunks_reg_pass)), "s3cret");
    str lines_after, permission_after;
    get_co_lines(t, lines_after, permission_after);
    EXPECT_EQ(s(lines_after), "801 802:i");
    EXPECT_EQ(s(permission_after), "*");
    EXPECT_EQ(coline_account(colines.first()), accounts_before[0]) << "kept lines keep their accounts";

    // Keys in any case and with blanks, comments, a key without colon, and a
    // new password.
    parse_trunk(t,
        str("  # a note\r\n\r\n  REGPASS :  n3w  \r\ndisabled\r\nOutboundproxy: sip:p2.example.net:5080\r\n"
            "Colines: 801:o\r\nDialogPermission: 40\r\n"),
        vars);
    EXPECT_EQ(s(trunks.get(t, trunks_reg_pass)), "n3w");
    EXPECT_EQ(s(trunks.get(t, trunks_disabled)), "");
    EXPECT_EQ(s(trunks.get(t, trunks_outbound_proxy)), "sip:p2.example.net:5080");
    EXPECT_EQ(s(trunks.get(t, trunks_name)), "carrier one") << "a key the text lacks stays";
    get_co_lines(t, lines_after, permission_after);
    EXPECT_EQ(s(lines_after), "801:o");
    EXPECT_EQ(s(permission_after), "40");
}

TEST_F(Trunks, SetupTrunkHasTheElementsInOrderEscapedAndFlagsNormalised)
{
    int const t = api_trunk(d,
        {{"name", "gw"}, {"type", "gateway"}, {"reg_account", "acc"}, {"reg_pass", "p<w>&\"x"},
            {"reg_display", "</DisplayName><Password>evil</Password>"}, {"reg_registrar", "r.example"},
            {"reg_user", "u"}, {"outbound_proxy", "o.example"}, {"expires", "60"}, {"reg_keep", "20"},
            {"request_timeout", "5"}, {"rfcrtp", "TRUE"}, {"analog", "<b>"}, {"dtmf", "no"},
            {"use_uuid", "true"}, {"interoffice", "a&b"}, {"dialplan", "True"}, {"dir", "i"},
            {"dis", "yes"}, {"require", "x<y"}, {"aadr", "192.0.2.9"}, {"icid", "ic"}, {"trust_line", "true"}});
    ASSERT_NE(t, 0);
    auto const setups = down_named("SetupTrunk");
    ASSERT_EQ(setups.size(), 1u) << "one save, one SetupTrunk";
    bus_record const& m = setups[0];
    std::vector<std::string> names;
    for (auto const& f : m.fields)
        names.push_back(f.first);
    std::vector<std::string> const order = {"Name", "TrunkName", "DisplayName", "Account", "Registrar", "Username",
        "Password", "OutboundProxy", "Expires", "Keepalive", "RequestTimeout", "RfcRtp", "AnalogTrunk", "DTMF",
        "UseUUID", "UUID", "InterOffice", "DialPlan", "Direction", "Disabled", "ProxyRequire", "Address", "Domains",
        "IcidValue", "DID", "AreaCode", "CountryCode", "TrustLine"};
    EXPECT_EQ(names, order);
    EXPECT_EQ(m.field("TrustLine"), "true");
    EXPECT_EQ(m.field("Name"), std::to_string(t));
    EXPECT_EQ(m.field("DisplayName"), "</DisplayName><Password>evil</Password>") << "escaped, read back whole";
    EXPECT_EQ(m.field("Password"), "p<w>&\"x");
    EXPECT_EQ(m.field("Account"), "") << "a gateway registers no account";
    EXPECT_EQ(m.field("RfcRtp"), "true");
    EXPECT_EQ(m.field("AnalogTrunk"), "false");
    EXPECT_EQ(m.field("DTMF"), "false");
    EXPECT_EQ(m.field("DialPlan"), "false") << "on only when exactly \"true\"";
    EXPECT_EQ(m.field("Disabled"), "false");
    EXPECT_EQ(m.field("InterOffice"), "a&b");
    EXPECT_EQ(m.field("ProxyRequire"), "x<y");
    EXPECT_EQ(m.field("Domains"), "a.example a-alias.example");
    EXPECT_EQ(m.field("DID"), "+49301234540") << "with a country code only global numbers";
    EXPECT_EQ(m.field("AreaCode"), "30");
    EXPECT_EQ(m.field("CountryCode"), "49");
    EXPECT_EQ(m.raw.find("<Password>evil"), std::string::npos);
    EXPECT_EQ(m.field("UUID").rfind("urn:uuid:", 0), 0u);

    // Empty optional fields are left out.
    int const plain = api_trunk(d, {{"name", "plain"}, {"type", "register"}, {"reg_account", "acc"}});
    auto const again = down_named("SetupTrunk");
    ASSERT_EQ(again.size(), 1u);
    // A trunk that says nothing of its line (a row from before the setting)
    // sends no TrustLine: its line alone proves nothing.
    for (char const* absent : {"Direction", "Disabled", "ProxyRequire", "Address", "TrustLine"})
        EXPECT_FALSE(again[0].has(absent)) << absent;
    EXPECT_EQ(again[0].field("Account"), "acc");
    EXPECT_EQ(again[0].field("Name"), std::to_string(plain));
}

TEST_F(Trunks, PasswordsNeverReachTheBusLog)
{
    setup_trunk_fields f;
    f.name = str("1");
    f.password = str("p<&>w0rd");
    str const message = soap_setup_trunk_message(f);
    std::string const logged = s(bus_mask_passwords(message));
    EXPECT_EQ(logged.find("w0rd"), std::string::npos) << logged;
    EXPECT_NE(logged.find("<Password>********</Password>"), std::string::npos);
}

TEST_F(Trunks, EverySaveSendsOneSetupTrunkAndRemovalsSendDeleteTrunk)
{
    int const t = api_trunk(d, {{"name", "one"}, {"type", "register"}});
    ASSERT_NE(t, 0);
    EXPECT_EQ(down_named("SetupTrunk").size(), 1u);

    // A text of many lines is still one change.
    form_vars vars;
    parse_trunk(t, str("Type: proxy\r\nTo: sip:x\r\nExpires: 60\r\nGlob: row\r\n"), vars);
    auto down = bus.take_down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].name, "SetupTrunk");

    // A web save that carries the mask or empty password fields keeps it.
    trunks.set(t, trunks_reg_pass, str("keep"), true, false);
    for (auto const& [p1, p2] : std::vector<std::pair<std::string, std::string>> {{"********", "********"}, {"", ""}, {"a", "b"}}) {
        auto form = fields({{"trunk", std::to_string(t)}, {"name", "one"}, {"pass1", p1}, {"pass2", p2}});
        setup_trunk(vars, d, form);
        EXPECT_EQ(s(trunks.get(t, trunks_reg_pass)), "keep") << p1 << "/" << p2;
        EXPECT_EQ(down_named("SetupTrunk").size(), 1u);
    }
    auto form = fields({{"trunk", std::to_string(t)}, {"name", "one"}, {"pass1", "new"}, {"pass2", "new"}});
    setup_trunk(vars, d, form);
    EXPECT_EQ(s(trunks.get(t, trunks_reg_pass)), "new");
    bus.take_down();

    // Clearing the name takes the trunk off the SIP side; the row stays.
    parse_trunk(t, str("Name: \r\n"), vars);
    down = bus.take_down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].name, "DeleteTrunk");
    EXPECT_EQ(down[0].field("Name"), std::to_string(t));
    EXPECT_TRUE(trunks.has_row(t));

    // Deleting: one DeleteTrunk, the CO lines with their accounts and the
    // dial-plan entries go along.
    int const t2 = api_trunk(d, {{"name", "two"}, {"co_lines", "851 852"}});
    ASSERT_NE(t2, 0);
    int const entry = dial_plan_entry.add_row(false);
    dial_plan_entry.set(entry, dial_plan_entry_trunk, num(t2), true, false);
    int const line_account = coline_account(colines.first());
    ASSERT_NE(line_account, 0);
    bus.take_down();
    delete_trunk(vars, t2);
    down = bus.take_down();
    auto deletes = 0;
    for (auto const& m : down)
        if (m.name == "DeleteTrunk") {
            deletes++;
            EXPECT_EQ(m.field("Name"), std::to_string(t2));
        }
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(trunks.has_row(t2));
    EXPECT_FALSE(users.has_row(line_account));
    EXPECT_EQ(colines.count(), 0);
    EXPECT_FALSE(dial_plan_entry.has_row(entry));
}

TEST_F(Trunks, StartSendsOneSetupTrunkPerTrunkAndClearsLineState)
{
    int const a = api_trunk(d, {{"name", "a"}});
    int const b = api_trunk(other, {{"name", "b"}, {"co_lines", "861"}});
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    trunks.set(a, trunks_status, str("200"), true, false);
    trunks.set(a, trunks_status_minor, str("ok"), true, false);
    int const line = colines.first();
    colines.set(line, coline_leg, str("7"), false, false);
    colines.set(line, coline_seized_user, str("3"), false, false);
    colines.set(line, coline_seized_timestamp, str("1700000000.0"), true, false);
    int const nameless = trunks.add_row(false);
    trunks.set(nameless, trunks_domain, num(d), true, false);
    bus.take_down();

    trunk_changed = nullptr;
    trunk_removed = nullptr;
    trunks.set_trigger(nullptr);
    init_trunks();
    auto const down = bus.take_down();
    std::vector<std::string> names;
    for (auto const& m : down) {
        EXPECT_EQ(m.name, "SetupTrunk");
        names.push_back(m.field("Name"));
    }
    EXPECT_EQ(names, (std::vector<std::string> {std::to_string(a), std::to_string(b)})) << "none for a nameless row";
    EXPECT_EQ(s(trunks.get(a, trunks_status)), "");
    EXPECT_EQ(s(trunks.get(a, trunks_status_minor)), "");
    for (str const* c : {&coline_leg, &coline_seized_user, &coline_seized_timestamp})
        EXPECT_EQ(s(colines.get(line, *c)), "") << s(*c);
}

TEST_F(Trunks, SavesStayWithinTheirDomain)
{
    int const mine = api_trunk(d, {{"name", "mine"}, {"aadr", "192.0.2.50 192.0.2.51"}});
    int const theirs = api_trunk(other, {{"name", "theirs"}});
    ASSERT_NE(mine, 0);
    ASSERT_NE(theirs, 0);
    bus.take_down();

    // The text page and the forms refuse another domain's trunk.
    form_vars vars;
    EXPECT_FALSE(save_trunk(vars, other, mine, str("Name: stolen\r\n")));
    EXPECT_EQ(s(trunks.get(mine, trunks_name)), "mine");
    EXPECT_TRUE(save_trunk(vars, d, mine, str("Name: mine2\r\n")));
    EXPECT_EQ(s(trunks.get(mine, trunks_name)), "mine2");
    EXPECT_EQ(api_trunk(other, {{"trunk", std::to_string(mine)}, {"name", "x"}}), 0);
    EXPECT_EQ(s(trunks.get(mine, trunks_name)), "mine2");

    // Names: checked, unique within the domain, free across domains.
    struct name_case {
        char const* name;
        char const* flag;
    };
    for (name_case const& c : std::vector<name_case> {{"a/b", "dom_name"}, {"a*", "dom_name"}, {"  ", "dom_name"},
             {"mine2", "dom_exists"}}) {
        form_vars flags;
        auto args = fields({{"name", c.name}});
        EXPECT_EQ(create_trunk(flags, d, args), 0) << c.name;
        EXPECT_EQ(s(flags[str(c.flag)]), "true") << c.name;
    }
    EXPECT_NE(api_trunk(other, {{"name", "mine2"}}), 0);

    // Associated addresses another tenant's trunk claims are refused.
    form_vars flags;
    auto args = fields({{"name", "grab"}, {"aadr", "192.0.2.51"}});
    EXPECT_EQ(create_trunk(flags, other, args), 0);
    EXPECT_EQ(s(flags[str("aadr_exists")]), "true");
    EXPECT_NE(api_trunk(d, {{"name", "same tenant"}, {"aadr", "192.0.2.51"}}), 0);

    EXPECT_TRUE(trunk_serves_domain(mine, d));
    EXPECT_FALSE(trunk_serves_domain(mine, other));
    trunks.set(theirs, trunks_reg_global, str("true"), true, false);
    EXPECT_TRUE(trunk_serves_domain(theirs, d));
}

TEST_F(Trunks, CoLinesNeverTakeOverExistingAccounts)
{
    int const t = api_trunk(d, {{"name", "t"}});
    ASSERT_NE(t, 0);
    // "40" is an extension: the line cannot be made, the extension stays.
    int const ext = find_user(d, str("40"), false);
    ASSERT_NE(ext, 0);
    set_co_lines(t, str("40 850"), str("*"));
    EXPECT_EQ(s(users.get(ext, users_type_name)), "extensions");
    str lines, permission;
    get_co_lines(t, lines, permission);
    EXPECT_EQ(s(lines), "") << "creation stops at the first refusal, in byte order";

    set_co_lines(t, str("850:o 851"), str("41"));
    get_co_lines(t, lines, permission);
    EXPECT_EQ(s(lines), "850:o 851");
    EXPECT_EQ(s(permission), "41");
    int const account = find_user(d, str("850"), false);
    ASSERT_NE(account, 0);
    EXPECT_EQ(s(users.get(account, users_type_name)), "colines");

    // The type follows the list; a line no longer listed goes.
    set_co_lines(t, str("850:i"), str("41"));
    get_co_lines(t, lines, permission);
    EXPECT_EQ(s(lines), "850:i");
    EXPECT_EQ(find_user(d, str("851"), false), 0);
    EXPECT_EQ(find_user(d, str("850"), false), account);
}

} // namespace

namespace {

struct sent_mail {
    std::string subject, text;
};
std::vector<sent_mail> mails;
void capture_admin_email(ctrl_settings::setting, str const& subject, str const& text, str const&)
{
    mails.push_back({s(subject), s(text)});
}

// The SIP-server half's report on a registration, as it posts it.
str trunk_status(int trunk, char const* message, char const* minor, char const* report)
{
    std::string b = "<Trunk>" + std::to_string(trunk) + "</Trunk><Message>" + message + "</Message>";
    if (*minor)
        b += std::string("<Minor>") + minor + "</Minor>";
    if (*report)
        b += std::string("<Report>") + report + "</Report>";
    return S(b);
}

} // namespace

TEST_F(Trunks, StatusReportsReachTheRowTheLogAndTheMailAsTheTrunkAsks)
{
    report_hooks.send_admin_email = &capture_admin_email;
    mails.clear();
    int const t = api_trunk(d, {{"name", "provider"}});
    ASSERT_NE(t, 0);
    trunks.set(t, trunks_send_email, str("all"), true, false);
    bus.take_down();

    // A new outcome: stored, one status mail and one metrics mail, and no
    // SetupTrunk back to the SIP side for the columns it wrote.
    trunk_status_report(trunk_status(t, "401 Unauthorized", "Retry after 60 seconds", "attempts 1"));
    EXPECT_EQ(s(trunks.get(t, trunks_status)), "401 Unauthorized");
    EXPECT_EQ(s(trunks.get(t, trunks_status_minor)), "Retry after 60 seconds");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].subject, "Status change on trunk provider");
    // Wrapped at 72 columns: the words come back with the breaks undone.
    std::string words, line;
    for (char c : mails[0].text + "\n") {
        if (c == '\r')
            continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        EXPECT_LE(line.size(), 72u) << line;
        words += (words.empty() ? "" : " ") + line;
        line.clear();
    }
    EXPECT_NE(words.find("provider (" + std::to_string(t) + ") changed to \"401 Unauthorized\" (Retry after 60 seconds)"),
        std::string::npos)
        << mails[0].text;
    EXPECT_EQ(mails[1].subject, "Registration Metrics for trunk provider");
    EXPECT_EQ(mails[1].text, "attempts 1");
    EXPECT_TRUE(down_named("SetupTrunk").empty());

    // The same outcome with other words: only the minor text changes.
    mails.clear();
    trunk_status_report(trunk_status(t, "401 Unauthorized", "Retry after 120 seconds", ""));
    EXPECT_EQ(s(trunks.get(t, trunks_status_minor)), "Retry after 120 seconds");
    EXPECT_TRUE(mails.empty());

    // "metrics" mails the report only, also with a changed status.
    trunks.set(t, trunks_send_email, str("metrics"), true, false);
    trunk_status_report(trunk_status(t, "200 OK", "Refresh interval 1800 seconds", "attempts 2"));
    EXPECT_EQ(s(trunks.get(t, trunks_status)), "200 OK");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "Registration Metrics for trunk provider");

    // A trunk deleted meanwhile: nothing happens.
    mails.clear();
    trunk_status_report(trunk_status(t + 100, "200 OK", "", "attempts 3"));
    EXPECT_TRUE(mails.empty());
    report_hooks.send_admin_email = nullptr;
}
