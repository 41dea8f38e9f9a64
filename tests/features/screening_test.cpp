// The screening questions asked before a call rings, and the intercom that
// rings every phone of an extension for auto-answer.
#include <gtest/gtest.h>

#include "callcontrol/calls.h"
#include "callcontrol/teardown.h"
#include "features/screening.h"
#include "sipserver/ringtones.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class Screening : public Calls {
protected:
    int d = 0, other = 0;
    account ada, bob, carl;

    void SetUp() override
    {
        Calls::SetUp();
        d = domain("example.com");
        other = domain("other.example");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
    }
    static void entry(char const* number, int user, int domain, char const* type)
    {
        int const e = adrbook.add_row(false);
        adrbook.set(e, adrbook_number, str(number), false, false);
        adrbook.set(e, adrbook_user, user ? num(user) : str(), false, false);
        adrbook.set(e, adrbook_domain, num(domain), false, false);
        adrbook.set(e, adrbook_type, str(type), true, false);
    }
    // A call from the extension (0: from outside) whose leg is returned.
    int call(int from_user, int& cobj)
    {
        cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_domain, num(d), false, false);
        cobjs.set(cobj, cobj_from, str("<sip:41@example.com>;tag=1"), false, false);
        cobjs.set(cobj, cobj_to, str("<sip:43@example.com>"), false, false);
        int const leg = leg_create(true, str("call-1"), str("call-1@phone"), cobjs.get(cobj, cobj_from),
            cobjs.get(cobj, cobj_to), cobj, false);
        cobjs.set(cobj, cobj_primary_leg, num(leg), true, false);
        if (from_user)
            legs.set(leg, leg_extension, num(from_user), false, false);
        return leg;
    }
};

TEST_F(Screening, WhiteAndBlackListsPreferTheOwnBook)
{
    entry("+4930111", ada.user, d, "white");
    entry("+4930111", 0, d, "black");
    entry("+4930222", 0, d, "black");
    entry("+4930333", 0, other, "black");
    entry("+4930444", bob.user, d, "black");
    struct row {
        int account; // 0: the domain's list alone
        int domain;
        char const* number;
        char const* type;
    } const rows[] = {
        {ada.user, 0, "+4930111", "white"},
        {0, d, "+4930111", "black"},
        {bob.user, 0, "+4930111", "black"},
        {ada.user, 0, "+4930222", "black"},
        {ada.user, 0, "+4930333", ""}, // another domain's entry
        {0, other, "+4930333", "black"},
        {ada.user, 0, "+4930444", ""}, // bob's own entry
        {bob.user, 0, "+4930444", "black"},
        {ada.user, 0, "4930111", ""}, // compared as given
        {0, d, "+4930999", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.number) + " " + std::to_string(r.account));
        EXPECT_EQ(s(get_white_black_type(r.account, str(r.number), r.domain)), r.type);
    }
}

TEST_F(Screening, AnonymousCallersByTheWordAsWritten)
{
    struct row {
        char const* text;
        bool anonymous;
    } const rows[] = {
        {"", false},
        {"Anonymous", true},
        {"\"Anonymous\" <sip:anonymous@anonymous.invalid>", true},
        {"sip:anonymous@example.com", true},
        {"ANONYMOUS", false},
        {"+4930111", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(is_number_anonymous(str(r.text)), r.anonymous);
    }
}

TEST_F(Screening, TimeoutsFallBackFromExtensionToDomainToTwenty)
{
    struct row {
        char const* enable;
        char const* extension;
        char const* domain;
        int mailbox; // get_mailbox_timeout
        int cfn;     // get_cfn_timeout with the same columns
    } const rows[] = {
        {"", "", "", 20, 20},
        {"", "abc", "30", 30, 30},
        {"", "25", "30", 25, 25},
        {"", " 15 ", "", 15, 15},
        {"true", "", "x", 20, 20},
        {"false", "25", "30", 100000, 25},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.enable) + " '" + r.extension + "' '" + r.domain + "'");
        extensions.set(ada.row, extensions_mb_enable, str(r.enable), false, false);
        extensions.set(ada.row, extensions_mb_timeout, str(r.extension), false, false);
        extensions.set(ada.row, extensions_cfn_timeout, str(r.extension), true, false);
        domains.set(d, domains_mb_timeout, str(r.domain), false, false);
        domains.set(d, domains_cfn_timeout, str(r.domain), true, false);
        EXPECT_EQ(has_mailbox(ada.user), std::string(r.enable) != "false");
        EXPECT_EQ(get_mailbox_timeout(ada.user), r.mailbox);
        EXPECT_EQ(get_cfn_timeout(ada.user), r.cfn);
    }
}

TEST_F(Screening, AdministratorsAndCanonicalDomains)
{
    int cobj = 0;
    int const outside = call(0, cobj);
    int const inside = call(ada.user, cobj);
    struct row {
        int leg;
        char const* admin;
        bool root;
    } const rows[] = {
        {inside, "true", true},
        {inside, "", false},
        {inside, "yes", false},
        {outside, "true", false},
    };
    for (row const& r : rows) {
        extensions.set(ada.row, extensions_admin, str(r.admin), true, false);
        EXPECT_EQ(extension_has_root_permission(r.leg), r.root) << r.admin;
    }
    EXPECT_TRUE(domain_is_canonical(d));
    domains.set(d, domains_canonical_names, str("no"), true, false);
    EXPECT_TRUE(domain_is_canonical(d));
    domains.set(d, domains_canonical_names, str("false"), true, false);
    EXPECT_FALSE(domain_is_canonical(d));
}

TEST_F(Screening, IntercomAsksForAutoAnswerFromASinglePhone)
{
    read_ring_description(str("<ringtones><tone name=\"door\" type=\"intercom\"><vendor>a</vendor></tone>"
                              "<tone name=\"office\" type=\"internal\"><vendor>b</vendor></tone></ringtones>"));
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b1@phone");
    bind(carl, "<sip:43@192.0.2.23:5060>", "reg-c1@phone");
    bind(carl, "<sip:43@192.0.2.24:5060>", "reg-c2@phone");
    struct row {
        char const* destination;
        int caller;
        char const* dnd;
        ring_result result;
        size_t phones;
        char const* alert;
    } const rows[] = {
        {"42", ada.user, "", ring_result::ringing, 1, "door"},
        {"43", ada.user, "", ring_result::ringing, 2, "office"},
        {"44", ada.user, "", ring_result::not_existing, 0, ""},
        {"41", bob.user, "", ring_result::unavailable, 0, ""}, // no phone
        {"42", ada.user, "true", ring_result::unavailable, 0, ""},
        {"42", 0, "true", ring_result::unavailable, 0, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.destination) + " " + r.dnd);
        extensions.set(bob.row, extensions_dnd, str(r.dnd), true, false);
        int cobj = 0;
        int const leg = call(r.caller, cobj);
        bus.take_down();
        EXPECT_EQ(intercom(cobj, leg, str(r.destination)), r.result);
        auto const starts = named(bus.take_down(), "StartDialog");
        EXPECT_EQ(starts.size(), r.phones);
        for (auto const& m : starts)
            EXPECT_EQ(m.field("AlertInfo"), r.alert);
        if (r.result == ring_result::ringing) {
            EXPECT_NE(s(cobjs.get(cobj, cobj_to)).find(std::string("sip:") + r.destination + "@"), std::string::npos);
        }
        cobj_hangup(cobj, 487, str("Request Terminated"));
    }
    // Bob, reached through his "disturb" list despite do-not-disturb.
    extensions.set(bob.row, extensions_dnd, str("true"), true, false);
    extensions.set(ada.row, extensions_disturb, str("42"), true, false);
    int cobj = 0;
    int const leg = call(ada.user, cobj);
    EXPECT_EQ(intercom(cobj, leg, str("42")), ring_result::ringing);
}

} // namespace
