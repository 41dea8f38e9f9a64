// A provider's gateway trunk known by its address brings calls from outside,
// whatever their From says: a caller ID that names an extension
// ("<sip:41@gw>", "<tel:41>"), which any outside caller can set, neither
// dials that extension's star codes nor reaches a phone as the extension,
// and a call back from the phone goes out through the trunk. Provider,
// phones and exchange each on an address of their own.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/kamailio.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

std::chrono::milliseconds const trunk_caller_step(10000);

// An INVITE to the Request-URI in the peer's current call, from the From
// value given, offering PCMU.
std::string trunk_caller_invite(std::string const& uri, std::string const& from, std::string const& to)
{
    return "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
           "From: " + from + ";tag={tag}\r\nTo: " + to + "\r\nCall-ID: {call-id}\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:gw@{host}>\r\nContent-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n" +
        test_sdp::pcmu_offer;
}

bool trunk_caller_is_invite(sip_text const& m) { return !m.is_response() && m.method() == "INVITE"; }

// The URI of a From or To value.
std::string trunk_caller_uri(std::string const& value)
{
    size_t const open = value.find('<');
    if (open == std::string::npos)
        return value.substr(0, value.find(';'));
    return value.substr(open + 1, value.find('>', open) - open - 1);
}

// The final answer to the peer's current call.
std::optional<sip_text> trunk_caller_final(sip_peer& p)
{
    std::string const id = p.call_id();
    return p.expect(
        [&](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("Call-ID") == id; },
        trunk_caller_step);
}

struct TrunkCaller : ::testing::Test {
    daemon_process d;
    sip_peer provider, phone41, phone42;

    void SetUp() override { start_exchange("49", "030", "*"); }

    // The exchange with extensions 41 and 42 (phones at 127.0.0.2 and .3)
    // in a domain of the country and area given, whose plan sends what
    // matches `pattern` to the provider's gateway trunk at 127.0.0.5.
    void start_exchange(std::string const& country, std::string const& area, std::string const& pattern)
    {
        ASSERT_TRUE(d.prepare()) << d.error;
        provider.source = "127.0.0.5";
        ASSERT_TRUE(provider.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << provider.error;
        daemon_process::options o;
        o.settings["allow_empty_passwords"] = "true";
        o.rows = test_support::numbered_extensions(
            {{{"password", ""}, {"dnd", "false"}, {"cfa", ""}}, {{"password", ""}}});
        for (auto& row : o.rows)
            if (row.table == "domains")
                for (auto const& c : std::vector<std::pair<std::string, std::string>> {{"code_dnde", "*78"},
                         {"code_dndd", "*78"}, {"code_cfae", "*71"}, {"country_code", country}, {"area_code", area},
                         {"default_dialplan", "1"}})
                    row.columns.push_back(c);
        o.rows.push_back({"trunks", 1,
            {{"name", "provider"}, {"domain", "1"}, {"type", "gateway"},
                {"outbound_proxy", "127.0.0.5:" + std::to_string(provider.port())}, {"aadr", "127.0.0.5"}}});
        o.rows.push_back({"dial_plan", 1, {{"name", "office"}, {"domain", "1"}}});
        o.rows.push_back({"dial_plan_entry", 1,
            {{"id", "1"}, {"preference", "10"}, {"trunk", "1"}, {"pattern", pattern}, {"replacement", pattern}}});
        ASSERT_TRUE(d.start(o)) << d.error;
        phone41.source = "127.0.0.2";
        phone42.source = "127.0.0.3";
        for (auto [phone, name] : {std::pair {&phone41, "41"}, std::pair {&phone42, "42"}}) {
            ASSERT_TRUE(phone->open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone->error;
            phone->send(test_support::register_request(name));
            ASSERT_TRUE(phone->expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone->error << "\n" << d.output();
        }
    }

    // The final answer to the provider's INVITE of its current call; a
    // refusal is acknowledged, in the INVITE's transaction.
    std::optional<sip_text> provider_final(std::string const& uri)
    {
        auto final = trunk_caller_final(provider);
        if (final && final->status() >= 300)
            provider.send("ACK " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch=" + provider.branch() +
                ";rport\r\nMax-Forwards: 70\r\nFrom: " + final->header("From") + "\r\nTo: " + final->header("To") +
                "\r\nCall-ID: {call-id}\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        return final;
    }

    // The provider calls 42 from the caller ID given; 42's phone gets the
    // call, refuses it, and the From it was shown is given back.
    std::string shown_to_42(std::string const& caller_id)
    {
        provider.new_call();
        provider.send(trunk_caller_invite("sip:42@localhost", caller_id, "<sip:42@localhost>"));
        auto rung = phone42.expect(trunk_caller_is_invite, trunk_caller_step);
        EXPECT_TRUE(rung) << phone42.error << "\n" << d.output();
        if (!rung)
            return "";
        phone42.send(test_support::answer(*rung, "486 Busy Here", "busy42"));
        EXPECT_TRUE(provider_final("sip:42@localhost")) << provider.error;
        return rung->header("From");
    }

    // 42 calls back the caller whose From it was shown: the call goes out
    // to the provider (its INVITE given back), and 41's phone never rings.
    std::optional<sip_text> called_back(std::string const& shown)
    {
        std::string const uri = trunk_caller_uri(shown);
        phone42.new_call();
        phone42.send(trunk_caller_invite(uri, "<sip:42@localhost>", "<" + uri + ">"));
        auto out = provider.expect(trunk_caller_is_invite, trunk_caller_step);
        EXPECT_TRUE(out) << "the call back to " << uri << " did not go out\n" << provider.error << "\n"
                         << d.output();
        if (!out)
            return out;
        provider.send(test_support::answer(*out, "486 Busy Here", "busyout", "", "gw"));
        auto rung = phone41.expect(trunk_caller_is_invite, 500ms);
        EXPECT_FALSE(rung) << "the call back rang extension 41: " << rung->start_line;
        return out;
    }
};

// The same exchange in a domain that has no country code: a caller's short
// number has no global form and is shown in the domain's context.
struct TrunkCallerWithoutCountry : TrunkCaller {
    void SetUp() override { start_exchange("", "", "*"); }
};

// A plan that sends only numbers with the trunk prefix 0 out, as most
// offices in a country with area codes have.
struct TrunkCallerOwnArea : TrunkCaller {
    void SetUp() override { start_exchange("49", "030", "0*"); }
};

// A domain without a country code (a global number has no local form: it is
// shown as it came) whose plan lets its users dial only the numbers that
// begin with 030.
struct TrunkCallerAreaOnly : TrunkCaller {
    void SetUp() override { start_exchange("", "", "030*"); }

    // `phone` (extension `name`) dials `uri`: refused 404, and the gateway
    // heard nothing of it. The refusal comes after the routing decision, so
    // a call that went out was sent before it.
    void refused(sip_peer& phone, std::string const& name, std::string const& uri)
    {
        phone.new_call();
        phone.send(trunk_caller_invite(uri, "<sip:" + name + "@localhost>", "<" + uri + ">"));
        auto final = trunk_caller_final(phone);
        auto out = provider.expect(trunk_caller_is_invite, 200ms);
        EXPECT_FALSE(out) << name << "'s call to " << uri << " went out: " << out->start_line;
        ASSERT_TRUE(final) << name << "'s call to " << uri << " got no answer\n" << phone.error << "\n" << d.output();
        EXPECT_EQ(final->status(), 404) << final->start_line;
    }
};

// A domain without a country code whose plan sends only what begins with
// the break-out digit 0 to the gateway.
struct TrunkCallerBreakOut : TrunkCaller {
    void SetUp() override { start_exchange("", "", "0*"); }
};

// A country code without an area code, and the same plan.
struct TrunkCallerNoArea : TrunkCaller {
    void SetUp() override { start_exchange("49", "", "0*"); }
};

// Star codes dialled through the trunk From 41 are no codes of 41's: its
// do-not-disturb and forwarding stay as they were, and the next call to 41
// rings 41's phone. A call to 42 From 41 reaches 42 from outside.
TEST_F(TrunkCaller, AnExtensionsNumberAsCallerIdChangesNothingOfTheExtension)
{
    for (char const* code : {"*78", "*710555123"}) {
        SCOPED_TRACE(code);
        provider.new_call();
        provider.send(trunk_caller_invite("sip:" + std::string(code) + "@localhost", "<sip:41@127.0.0.5>",
            "<sip:" + std::string(code) + "@localhost>"));
        auto final = provider_final("sip:" + std::string(code) + "@localhost");
        ASSERT_TRUE(final) << provider.error << "\n" << d.output();
        EXPECT_GE(final->status(), 400) << final->start_line;
        if (final->status() == 200) {
            // The code was taken: let its confirmation end.
            std::string const dialog = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                                       "From: <sip:41@127.0.0.5>;tag={tag}\r\nTo: " + final->header("To") +
                "\r\nCall-ID: {call-id}\r\n";
            std::string const target = trunk_caller_uri(final->header("Contact"));
            provider.send("ACK " + target + " SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
            provider.send("BYE " + target + " SIP/2.0\r\n" + dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
            provider.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, trunk_caller_step);
        }
    }

    // In the national form: the short form of the own area is extension 41.
    std::string const from = shown_to_42("<sip:41@127.0.0.5>");
    EXPECT_EQ(from.find("sip:41@"), std::string::npos) << from;
    EXPECT_NE(from.find("sip:03041@"), std::string::npos) << from;

    // 42 calls 41: 41's own phone rings, the provider hears nothing of it.
    phone42.new_call();
    phone42.send(test_support::pcmu_invite("42", "41"));
    auto rung = phone41.expect(trunk_caller_is_invite, trunk_caller_step);
    ASSERT_TRUE(rung) << "41 is forwarded or on do-not-disturb\n" << d.output();
    phone41.send(test_support::answer(*rung, "486 Busy Here", "busy41", "", "41"));
    auto out = provider.expect(trunk_caller_is_invite, 500ms);
    EXPECT_FALSE(out) << "41 is forwarded through the trunk: " << out->start_line;

    ASSERT_TRUE(d.stop_in_order()) << d.output();
    std::string const row = d.read_file("extensions/1.xml");
    EXPECT_EQ(row.find("<dnd>true</dnd>"), std::string::npos) << row;
    EXPECT_EQ(row.find("0555123"), std::string::npos) << row;
}

// "<tel:41>" and "<sip:41@gw>" from the trunk are shown to 42 as the outside
// number they are, and 42's call back to what it was shown goes out through
// the trunk, not to extension 41.
TEST_F(TrunkCaller, ShortCallerIdIsShownAndCalledBackAsAnOutsideNumber)
{
    for (char const* caller_id : {"<tel:41>", "\"Bob\" <sip:41@127.0.0.5;user=phone>"}) {
        SCOPED_TRACE(caller_id);
        std::string const from = shown_to_42(caller_id);
        ASSERT_FALSE(from.empty());
        std::string const uri = trunk_caller_uri(from);
        EXPECT_EQ(uri.rfind("sip:03041@", 0), 0u) << from;

        phone42.new_call();
        phone42.send(trunk_caller_invite(uri, "<sip:42@localhost>", "<" + uri + ">"));
        auto out = provider.expect(trunk_caller_is_invite, trunk_caller_step);
        ASSERT_TRUE(out) << "the call back did not go out\n" << provider.error << "\n" << d.output();
        // In the form the trunk is dialled: national, after the country's
        // trunk prefix.
        EXPECT_EQ(out->start_line.rfind("INVITE sip:03041@", 0), 0u) << out->start_line;
        provider.send(test_support::answer(*out, "486 Busy Here", "busyout", "", "gw"));
        auto rung = phone41.expect(trunk_caller_is_invite, 500ms);
        EXPECT_FALSE(rung) << "the call back rang extension 41: " << rung->start_line;
    }
}

// A caller whose number is an extension's, in a domain without a country
// code, however the provider wrote it: shown as the outside number it is,
// and called back through the trunk with the number as the provider gave it.
TEST_F(TrunkCallerWithoutCountry, AShortCallerIsCalledBackThroughTheTrunk)
{
    for (char const* caller_id : {"<tel:41>", "<sip:41@127.0.0.5>", "<sip:41@localhost>"}) {
        SCOPED_TRACE(caller_id);
        std::string const from = shown_to_42(caller_id);
        ASSERT_FALSE(from.empty());
        EXPECT_EQ(trunk_caller_uri(from).rfind("sip:41@", 0), std::string::npos) << "shown as extension 41: " << from;
        auto out = called_back(from);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->start_line.rfind("INVITE sip:41@", 0), 0u) << out->start_line;
    }
}

// A caller of the exchange's own area, however the provider wrote the
// number, is shown so that the call back matches the plan's trunk prefix.
TEST_F(TrunkCallerOwnArea, ACallerOfTheOwnAreaIsCalledBackThroughTheTrunk)
{
    for (char const* caller_id : {"<sip:+4930555@127.0.0.5>", "<tel:+4930555>", "<sip:030555@127.0.0.5;user=phone>",
             "<sip:555@127.0.0.5>", "<tel:555>"}) {
        SCOPED_TRACE(caller_id);
        std::string const from = shown_to_42(caller_id);
        ASSERT_FALSE(from.empty());
        auto out = called_back(from);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->start_line.rfind("INVITE sip:030555@", 0), 0u) << out->start_line;
    }
}

// What a phone is shown for a trunk's caller it calls back as shown, and
// the call goes out through the trunk, whatever the plan's patterns: here
// none of them takes the number as shown (no break-out digit). A number a
// user dials in the same form as the plan's patterns see it still goes
// nowhere.
TEST_F(TrunkCallerBreakOut, WhatAPhoneIsShownCallsTheCallerBack)
{
    struct {
        char const* caller_id;
        char const* sent; // the start of the call back's INVITE to the gateway
    } const cases[] = {
        {"<tel:41>", "INVITE sip:41@"},
        {"<sip:41@127.0.0.5>", "INVITE sip:41@"},
        {"<sip:555@127.0.0.5>", "INVITE sip:555@"},
        // In the trunk's form of a global number.
        {"<sip:+4930555@127.0.0.5>", "INVITE sip:004930555@"},
        {"<tel:+4930555>", "INVITE sip:004930555@"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.caller_id);
        std::string const from = shown_to_42(c.caller_id);
        ASSERT_FALSE(from.empty());
        EXPECT_EQ(trunk_caller_uri(from).rfind("sip:41@", 0), std::string::npos) << "shown as extension 41: " << from;
        auto out = called_back(from);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->start_line.rfind(c.sent, 0), 0u) << out->start_line;
    }

    // Dialled plainly, a number no pattern takes and no account bears is
    // refused, and the gateway hears nothing of it: so is a number in the
    // form of a caller's that no trunk's caller was shown as (the plan
    // leaves it out).
    std::string const shown_41 = trunk_caller_uri(shown_to_42("<tel:41>"));
    std::string const context = shown_41.substr(shown_41.find(';'));
    for (std::string const& uri : {std::string("sip:555@localhost"), std::string("sip:+88123@localhost"),
             std::string("sip:+4930999@localhost"), "sip:7777" + context}) {
        SCOPED_TRACE(uri);
        phone42.new_call();
        phone42.send(trunk_caller_invite(uri, "<sip:42@localhost>", "<" + uri + ">"));
        auto out = provider.expect(trunk_caller_is_invite, 500ms);
        EXPECT_FALSE(out) << "a plain " << uri << " went out: " << out->start_line;
        if (out)
            provider.send(test_support::answer(*out, "486 Busy Here", "busyout", "", "gw"));
        auto final = trunk_caller_final(phone42);
        ASSERT_TRUE(final) << phone42.error << "\n" << d.output();
        EXPECT_EQ(final->status(), out ? 486 : 404) << final->start_line;
    }
}

// A call from the gateway's address that rings no phone (its From is easy to
// forge: one UDP packet) lets nobody dial the number it carried past the
// plan; a caller whose call rang 42 is called back by 42 through the trunk,
// and by nobody else: 41 was never shown the number.
TEST_F(TrunkCallerAreaOnly, OnlyTheAccountShownACallerCallsItBackPastThePlan)
{
    provider.new_call();
    provider.send(trunk_caller_invite("sip:999@localhost", "<sip:+88999@127.0.0.5>", "<sip:999@localhost>"));
    auto final = provider_final("sip:999@localhost");
    ASSERT_TRUE(final) << provider.error << "\n" << d.output();
    EXPECT_EQ(final->status(), 404) << final->start_line;
    for (auto [phone, name] : {std::pair {&phone41, "41"}, std::pair {&phone42, "42"}}) {
        SCOPED_TRACE(name);
        refused(*phone, name, "sip:+88999@localhost");
    }

    std::string const from = shown_to_42("<sip:+88123@127.0.0.5>");
    ASSERT_FALSE(from.empty());
    refused(phone41, "41", trunk_caller_uri(from));
    refused(phone42, "42", "sip:+88999@localhost");
    auto out = called_back(from);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->start_line.rfind("INVITE sip:0088123@", 0), 0u) << out->start_line;
    // The plan's own numbers go out as before.
    phone41.new_call();
    phone41.send(trunk_caller_invite("sip:030555@localhost", "<sip:41@localhost>", "<sip:030555@localhost>"));
    out = provider.expect(trunk_caller_is_invite, trunk_caller_step);
    ASSERT_TRUE(out) << provider.error << "\n" << d.output();
    provider.send(test_support::answer(*out, "486 Busy Here", "busyout", "", "gw"));
}

// Without an area code a short caller has no global form: shown in the
// domain's context, and called back through the trunk as the number it is.
TEST_F(TrunkCallerNoArea, AShortCallerIsCalledBackThroughTheTrunk)
{
    for (char const* caller_id : {"<sip:555@127.0.0.5>", "<tel:41>"}) {
        SCOPED_TRACE(caller_id);
        std::string const from = shown_to_42(caller_id);
        ASSERT_FALSE(from.empty());
        std::string const number = std::string(caller_id).find("555") != std::string::npos ? "555" : "41";
        EXPECT_NE(from.find("sip:" + number + ";phone-context="), std::string::npos) << from;
        auto out = called_back(from);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->start_line.rfind("INVITE sip:" + number + "@", 0), 0u) << out->start_line;
    }
}

// A provider that the exchange registers with delivers its calls to the
// registered line; such a call is the trunk's outside call whatever its From
// names. The provider cannot answer a challenge for an extension's
// password: a call From 41 reaches 42 as it would From anybody else.
TEST(RegisteredTrunkCaller, ACallOnTheTrunksLineIsAnOutsideCallWhateverItsFrom)
{
    REQUIRE_TOOL(test_support::kamailio::program);
    REQUIRE_TOOL(test_support::kamailio::control_program);
    std::string const account = "4930123", password = "trunk-secret";
    test_support::kamailio provider;
    ASSERT_TRUE(provider.start(account, password)) << "Kamailio does not start";

    daemon_process d;
    daemon_process::options o;
    o.settings["allow_empty_passwords"] = "true";
    o.settings["trunk_retry_interval"] = "1";
    o.rows = test_support::numbered_extensions({{{"password", ""}}, {{"password", ""}}});
    o.rows.push_back({"trunks", 1,
        {{"name", "provider"}, {"domain", "1"}, {"type", "register"}, {"reg_account", account},
            {"reg_registrar", "127.0.0.1:" + std::to_string(provider.port)}, {"reg_pass", password},
            {"expires", "60"}, {"dial_extension", "42"}}});
    ASSERT_TRUE(d.start(o)) << d.error;
    ASSERT_TRUE(provider.registered(account)) << provider.location_table() << d.output();

    sip_peer phone42;
    phone42.source = "127.0.0.3";
    ASSERT_TRUE(phone42.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << phone42.error;
    phone42.send(test_support::register_request("42"));
    ASSERT_TRUE(phone42.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << phone42.error << "\n" << d.output();

    // The provider's customer calls the trunk's number from its own phone.
    sip_peer outside;
    outside.source = "127.0.0.5";
    ASSERT_TRUE(outside.open(sip_peer::udp, AF_INET, provider.port)) << outside.error;
    std::string const uri = "sip:" + account + "@127.0.0.1:" + std::to_string(provider.port);
    for (char const* caller_id : {"<sip:41@127.0.0.1>", "<sip:41@localhost>", "<sip:0301234@127.0.0.1>"}) {
        SCOPED_TRACE(caller_id);
        outside.new_call();
        outside.send(trunk_caller_invite(uri, caller_id, "<sip:" + account + "@127.0.0.1>"));
        auto rung = phone42.expect(trunk_caller_is_invite, trunk_caller_step);
        ASSERT_TRUE(rung) << "the provider's call did not ring 42\n" << phone42.error << "\n" << d.output();
        EXPECT_EQ(trunk_caller_uri(rung->header("From")).rfind("sip:41@", 0), std::string::npos)
            << "shown as extension 41: " << rung->header("From");
        phone42.send(test_support::answer(*rung, "486 Busy Here", "busy42"));
        // 42's mailbox takes the call it refuses; the call was never
        // challenged.
        auto final = trunk_caller_final(outside);
        ASSERT_TRUE(final) << outside.error << "\n" << d.output();
        EXPECT_EQ(final->status(), 200) << final->start_line;
        if (final->status() != 200)
            continue;
        std::string const dialog = "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\nRoute: " +
            final->header("Record-Route") + "\r\nFrom: " + final->header("From") + "\r\nTo: " + final->header("To") +
            "\r\nCall-ID: {call-id}\r\n";
        std::string const target = trunk_caller_uri(final->header("Contact"));
        outside.send("ACK " + target + " SIP/2.0\r\n" + dialog + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        outside.send("BYE " + target + " SIP/2.0\r\n" + dialog + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(outside.expect("SIP/2.0 200", {{"CSeq", "2 BYE"}}, trunk_caller_step)) << outside.error;
    }
}

} // namespace
