// Dialog, presence and list notifications, key presses and CO-line
// seizures, on the tables and the real bus queues: what each subscriber
// receives, the versions of its documents, and what a key press changes.
#include <gtest/gtest.h>

#include <set>

#include "accounts/pending.h"
#include "callcontrol/pending.h"
#include "cti/csta_services.h"
#include "cti/dialog_notify.h"
#include "cti/keypress.h"
#include "cti/notify.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/feature_hooks.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "queues/acd.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "web/http.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

class DialogEvents : public Calls {
protected:
    int d = 0;
    account watcher, ann, bob, cy, line;

    void SetUp() override
    {
        Calls::SetUp();
        install_cti();
        d = domain("example.com");
        watcher = make(d, "extensions", {"40"});
        ann = make(d, "extensions", {"41"});
        bob = make(d, "extensions", {"42"});
        cy = make(d, "extensions", {"43"});
        line = make(d, "colines", {"line1"});
        extensions.set(ann.row, extensions_first_name, str("Ann"), true, false);
        for (auto [column, code] : {std::pair {&domains_code_seize, "*602"}, {&domains_code_unseize, "*603"},
                 {&domains_code_dnde, "*78"}, {&domains_code_dndd, "*79"}, {&domains_code_cfae, "*71"},
                 {&domains_code_cfad, "*72"}, {&domains_code_agent_login, "*64"},
                 {&domains_code_agent_logout, "*65"}})
            domains.set(d, *column, str(code), true, false);
    }
    int subscribe(account const& to, account const& from, std::string const& id, char const* event)
    {
        int const r = bind(to, "sip:40@127.0.0.2:5060", id);
        registrations.set(r, registrations_fuser, num(from.user), false, false);
        registrations.set(r, registrations_domain, num(d), false, false);
        registrations.set(r, registrations_event, str(event), true, false);
        return r;
    }
    // A connected call of the extension with the caller given.
    int connected(account const& at, char const* from)
    {
        int const cobj = cobjs.add_row(false), leg = legs.add_row(false);
        legs.set(leg, leg_reference, num(cobj), false, false);
        legs.set(leg, leg_extension, num(at.user), false, false);
        legs.set(leg, leg_sip_id, str("cid-") + num(cobj), true, false);
        cobjs.set(cobj, cobj_primary_leg, num(leg), false, false);
        cobjs.set(cobj, cobj_from, str(from), false, false);
        cobjs.set(cobj, cobj_to, str("<sip:41@example.com>"), false, false);
        cobjs.set(cobj, cobj_state, str("connected"), true, false);
        return cobj;
    }
    std::vector<bus_record> notifies() { return named(bus.take_down(), "SendNotify"); }
};

TEST_F(DialogEvents, FullStateDocumentsWithTheVersionRisingByOne)
{
    int const sub = subscribe(ann, watcher, "dlg1", "dialog");
    bus.take_down();
    notify_dialog(ann.user, sub);
    auto first = notifies();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("Type"), "application/dialog-info+xml");
    EXPECT_EQ(first[0].field("Event"), "dialog");
    EXPECT_EQ(first[0].field("Body"),
        "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
        "state=\"full\" entity=\"sip:41@example.com\"></dialog-info>\r\n");

    // A call: everyone who watches hears it, with the next version.
    int const sub2 = subscribe(ann, watcher, "dlg2", "dialog");
    int const cobj = connected(ann, "\"Cy\" <sip:43@example.com>");
    notify_dialog(ann.user, 0);
    auto second = notifies();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].field("CallID"), "dlg1");
    EXPECT_EQ(second[0].field("Body"),
        "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"2\" "
        "state=\"full\" entity=\"sip:41@example.com\"><dialog id=\"dummy\" call-id=\"cid-" +
            std::to_string(cobj) +
            "\" direction=\"recipient\"><state>confirmed</state><remote><identity display=\"Cy\">"
            "sip:43@example.com</identity><target uri=\"sip:43@example.com\"/></remote><local><identity "
            "display=\"\">sip:41@example.com</identity><target uri=\"sip:41@example.com\"/></local></dialog>"
            "</dialog-info>\r\n");
    // Each subscription counts its own documents.
    EXPECT_EQ(second[1].field("CallID"), "dlg2");
    EXPECT_NE(second[1].field("Body").find("version=\"1\""), std::string::npos);
    (void)sub2;

    // Nothing changed: nothing is sent.
    notify_dialog(ann.user, 0);
    EXPECT_TRUE(notifies().empty());
    // The call ends: an empty full-state document.
    cobjs.set(cobj, cobj_state, str("terminated"), true, false);
    notify_dialog(ann.user, 0);
    auto third = notifies();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_NE(third[0].field("Body").find("version=\"3\" state=\"full\" entity=\"sip:41@example.com\">"
                                          "</dialog-info>"),
        std::string::npos)
        << third[0].field("Body");
}

TEST_F(DialogEvents, PresenceDocumentWithTheCallsAndDnd)
{
    int const sub = subscribe(ann, watcher, "pres1", "presence");
    connected(ann, "<sip:43@example.com>");
    connected(ann, "<sip:42@example.com>");
    extensions.set(ann.row, extensions_dnd, str("true"), true, false);
    bus.take_down();
    notify_presence(ann.user, sub);
    auto n = notifies();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].field("Type"), "application/pidf+xml");
    EXPECT_EQ(n[0].field("Body"),
        "<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
        "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
        "xmlns:c='urn:ietf:params:xml:ns:pidf:cipid' entity='sip:41@example.com'><tuple id='" +
            std::to_string(ann.user) + "'><status><basic>open</basic></status></tuple><dm:person id='" +
            std::to_string(ann.user) +
            "'><rpid:activities><rpid:unknown/></rpid:activities><dm:note>43/41 42/41 (DND)</dm:note></dm:person>"
            "</presence>");
}

TEST_F(DialogEvents, ListSubscriptions)
{
    extensions.set(watcher.row, extensions_dialog_buddies, str("41 42  43"), false, false);
    extensions.set(watcher.row, extensions_presence_buddies, str("4[12]"), true, false);
    int const list = subscribe(watcher, watcher, "list1", "dialog");
    registrations.set(list, registrations_dialog_version, str("4"), true, false);
    bus.take_down();
    notify_dialog_list(watcher.user, list);
    auto n = notifies();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].field("Type"), "multipart/related;boundary=break;type=\"application/dialog-info+xml\"");
    std::string const& body = n[0].field("Body");
    size_t const a = body.find("version=\"5\" state=\"full\" entity=\"sip:41@example.com\"><dialog><local>"
                               "<identity display=\"41 (Ann)\">sip:41@example.com</identity>");
    size_t const b = body.find("version=\"6\" state=\"full\" entity=\"sip:42@example.com\"><dialog><local>"
                               "<identity display=\"42 (42)\">");
    size_t const c = body.find("version=\"7\" state=\"full\" entity=\"sip:43@example.com\"");
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << body;
    EXPECT_EQ(body.rfind("--break\r\nContent-Type: application/dialog-info+xml\r\n\r\n", 0), 0u);
    EXPECT_EQ(body.substr(body.size() - 11), "--break--\r\n");
    // A later change of a buddy reaches the list with the next version.
    connected(bob, "<sip:43@example.com>");
    notify_dialog(bob.user, 0);
    auto later = notifies();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].field("CallID"), "list1");
    EXPECT_NE(later[0].field("Body").find("version=\"8\" state=\"full\" entity=\"sip:42@example.com\""),
        std::string::npos);

    // Presence: an RLMI list of the resources.
    int const plist = subscribe(watcher, watcher, "plist1", "presence");
    notify_presence_list(watcher.user, plist);
    auto p = notifies();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].field("Type"),
        "multipart/related;type=\"application/rlmi+xml\"; start=\"<sip:40@example.com>\"; boundary=\"break\"");
    EXPECT_EQ(p[0].field("Body"),
        "--break\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <sip:40@example.com>\r\nContent-Type: "
        "application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?><list "
        "xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:40@example.com\" version=\"1\" fullState=\"true\">"
        "<resource uri=\"sip:41@example.com\"><name>Ann</name></resource><resource uri=\"sip:42@example.com\">"
        "<name>42</name></resource></list>\r\n--break--\r\n");

    // No buddies: the multipart type with an empty body.
    extensions.set(watcher.row, extensions_dialog_buddies, str(), true, false);
    notify_dialog_list(watcher.user, list);
    auto empty = notifies();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].field("Body"), "");
    EXPECT_EQ(empty[0].field("Type"), "multipart/related;boundary=break;type=\"application/dialog-info+xml\"");
}

TEST_F(DialogEvents, OwnerOfAFeatureCall)
{
    account const orbit = make(d, "orbits", {"700"});
    int const sub_orbit = subscribe(orbit, watcher, "orb", "dialog");
    int const sub_ann = subscribe(ann, watcher, "ann", "dialog");
    int const cobj = connected(cy, "<sip:42@example.com>");
    bus.take_down();
    set_ivr_user(cobj, orbit.user, str("orbit"));
    auto n = notifies();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].field("CallID"), "orb");
    // The same owner again: nothing to announce.
    set_ivr_user(cobj, orbit.user, str("orbit"));
    EXPECT_TRUE(notifies().empty());
    // Moved: both owners announce.
    set_ivr_user(cobj, ann.user, str("attendant"));
    std::set<std::string> ids;
    for (auto const& m : notifies())
        ids.insert(m.field("CallID"));
    EXPECT_EQ(ids, (std::set<std::string> {"orb"}));
    (void)sub_orbit;
    (void)sub_ann;
}

// What a caller chose (the display name, the user part) lands escaped in
// every document.
TEST_F(DialogEvents, CallerTextsAreEscaped)
{
    int const dialog = subscribe(ann, watcher, "dlg", "dialog");
    connected(ann, "\"Bo</identity><x a='1'> & Co\" <sip:43@example.com>");
    bus.take_down();
    notify_dialog(ann.user, dialog);
    auto n = notifies();
    ASSERT_EQ(n.size(), 1u);
    std::string const& body = n[0].field("Body");
    EXPECT_EQ(body.find("<x"), std::string::npos) << body;
    EXPECT_NE(body.find("<identity display=\"Bo&lt;/identity&gt;&lt;x a=&apos;1&apos;&gt; &amp; Co\">"),
        std::string::npos)
        << body;
    // A call ringing for pickup.
    cti::blf_state r;
    r.state = cti::led_state_pickup;
    r.call_id = str("c\"1");
    r.from = str("sip:4\"3@example.com");
    r.from_display = str("<b>");
    r.to = str("sip:41@example.com");
    EXPECT_EQ(s(cti::get_dialog_representation(r, d)),
        "<dialog id=\"c&quot;1\" call-id=\"c&quot;1\" direction=\"recipient\"><state>early</state><remote><identity "
        "display=\"&lt;b&gt;\">sip:4&quot;3@example.com</identity><target uri=\"sip:4&quot;3@example.com\"/></remote>"
        "<local><identity display=\"\">sip:41@example.com</identity><target uri=\"sip:41@example.com\"/></local>"
        "</dialog>\r\n");
}

// Announcing no account sends no key: keys with "user" 0 watch nobody.
TEST_F(DialogEvents, NoAccountSendsNothing)
{
    int const list = button_list_create(d, str("desk"));
    extensions.set(watcher.row, extensions_profile, num(list), true, false);
    int const key = buttons.add_row(false);
    buttons.set(key, buttons_profile, num(list), false, false);
    buttons.set(key, buttons_number, str("1"), false, false);
    buttons.set(key, buttons_type, str("dnd"), false, false);
    buttons.set(key, buttons_user, str("0"), true, false);
    int const phone = bind(watcher, "sip:40@127.0.0.2:5060", "phone40");
    registrations.set(phone, registrations_buttons, str("true"), true, false);
    bus.take_down();
    notify_dialog(0, 0);
    EXPECT_TRUE(named(bus.take_down(), "SendMessage").empty());
}

// A queue's calls reach the phones of the accounts its "im" list names, as
// a directory page whose number picks the call up; names that are no account
// and subscriptions get nothing.
TEST_F(DialogEvents, QueueCallsReachTheNamedPhonesAsADirectoryPage)
{
    account const queue = make(d, "acds", {"800"});
    acds.set(queue.row, acd_im_destinations, str("  40 nobody\t41 "), true, false);
    domains.set(d, domains_code_connect, str("*87"), true, false);
    acd_hooks.directory_xml = &acd_directory_xml;
    int const desk40 = bind(watcher, "sip:40@127.0.0.2:5060", "desk40");
    int const desk41 = bind(ann, "sip:41@127.0.0.3:5060", "desk41");
    subscribe(bob, watcher, "dlg-b", "dialog"); // a subscription of 40 is no desk phone
    int const cobj = cobjs.add_row(false);
    cobjs.set(cobj, cobj_ivr_type, str("acd"), false, false);
    cobjs.set(cobj, cobj_ivr_user, num(queue.user), false, false);
    cobjs.set(cobj, cobj_ivr_state, str("waiting"), false, false);
    cobjs.set(cobj, cobj_from, str("\"<b>Eve</b>\" <sip:555@example.com>"), true, false);
    bus.take_down();

    notify_dialog(queue.user, 0);
    auto const sent = notifies();
    acd_hooks.directory_xml = nullptr;
    ASSERT_EQ(sent.size(), 2u);
    std::string const page = text(acd_directory_xml(d, queue.user));
    EXPECT_NE(page.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    std::set<std::string> ids;
    for (auto const& m : sent) {
        EXPECT_EQ(m.field("Event"), "xml");
        EXPECT_EQ(m.field("Type"), "application/keloxml");
        EXPECT_EQ(m.field("Body"), page);
        ids.insert(m.field("CallID"));
    }
    EXPECT_EQ(ids, (std::set<std::string> {"desk40", "desk41"}));
    (void)desk40;
    (void)desk41;
}

// A consultation that cannot start answers an error and leaves the call as
// it was: not held.
TEST_F(DialogEvents, ConsultationThatCannotStartHoldsNothing)
{
    int const cobj = connected(bob, "<sip:41@example.com>");
    int const leg = cobjs.get(cobj, cobj_primary_leg).value();
    // Applications name a call by its SIP Call-ID.
    legs.set(leg, leg_sip_id, str("consult-1"), false, false);
    legs.set(leg, leg_state, str("connected"), true, false);
    cti::csta_caller c;
    c.type = 0;
    struct row {
        char const* what;
        char const* consulted;
    } const rows[] = {{"no consulted device", ""}, {"a phone that is not registered", "43"}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        int status = 200;
        str status_text, response;
        cti::csta_feature_request(csta_service::consultation_call, str("0001"),
            str("<existingCall><callID>consult-1</callID><deviceID>42@example.com</deviceID></existingCall>"
                "<consultedDevice>") +
                str(r.consulted) + str("</consultedDevice>"),
            c, status, status_text, response);
        EXPECT_EQ(status, 500);
        EXPECT_EQ(text(status_text), "invalidCalledDeviceID");
        EXPECT_EQ(text(legs.get(leg, leg_state)), "connected");
    }
}

class KeyPress : public DialogEvents {
protected:
    int reg = 0;
    void SetUp() override
    {
        DialogEvents::SetUp();
        reg = bind(bob, "sip:42@127.0.0.2:5060", "phone42");
        registrations.set(reg, registrations_domain, num(d), true, false);
    }
    void press(std::string const& number, std::string const& from = "<sip:42@example.com>")
    {
        cti::button_press(reg, S(from), S("<sip:" + number + "@example.com>"), str());
    }
    str ext(char const* column) { return extensions.get(bob.row, str(column)); }
};

TEST_F(KeyPress, StarCodes)
{
    press("*78");
    EXPECT_EQ(ext("dnd"), "true");
    press("*78");
    EXPECT_EQ(ext("dnd"), "true");
    press("*79");
    EXPECT_EQ(ext("dnd"), "false");
    press("*71200");
    EXPECT_EQ(ext("cfa"), "200");
    press("*72");
    EXPECT_EQ(ext("cfa"), "");
    // One code for both toggles.
    domains.set(d, domains_code_dndd, str("*78"), true, false);
    press("*78");
    EXPECT_EQ(ext("dnd"), "true");
    press("*78");
    EXPECT_EQ(ext("dnd"), "false");
}

TEST_F(KeyPress, SeizeAndReleaseACoLine)
{
    int const watch = subscribe(line, watcher, "lw", "dialog");
    (void)watch;
    press("*602line1");
    EXPECT_EQ(colines.get(line.row, coline_seized_user), num(bob.user));
    EXPECT_FALSE(colines.get(line.row, coline_seized_timestamp).empty());
    // A seizure by another account takes the line over.
    int const other = bind(cy, "sip:43@127.0.0.3:5060", "phone43");
    registrations.set(other, registrations_domain, num(d), true, false);
    cti::button_press(other, str("<sip:43@example.com>"), str("<sip:*602line1@example.com>"), str());
    EXPECT_EQ(colines.get(line.row, coline_seized_user), num(cy.user));
    press("*603line1");
    EXPECT_EQ(colines.get(line.row, coline_seized_user), "");
    EXPECT_EQ(colines.get(line.row, coline_seized_timestamp), "");
    // A name that is no line of the domain, or an account of another type,
    // seizes nothing.
    press("*60242");
    EXPECT_EQ(colines.get(line.row, coline_seized_user), "");
}

// An empty code matches nothing; a press from another account of the same
// flow changes nothing.
TEST_F(KeyPress, WhatChangesNothing)
{
    struct row {
        char const* what;
        char const* empty_code;
        std::string number, from;
    } const rows[] = {
        {"empty seize code", "code_seize", "line1", "<sip:42@example.com>"},
        {"empty dnd codes", "code_dnde", "", "<sip:42@example.com>"},
        {"another account's From", "", "*78", "<sip:43@example.com>"},
        {"a From of another domain", "", "*78", "<sip:42@other.example>"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        for (auto [column, code] : {std::pair {&domains_code_seize, "*602"}, {&domains_code_dnde, "*78"},
                 {&domains_code_dndd, "*79"}})
            domains.set(d, *column, str(code), true, false);
        if (*r.empty_code) {
            domains.set(d, str(r.empty_code), str(), true, false);
            if (std::string(r.empty_code) == "code_dnde")
                domains.set(d, domains_code_dndd, str(), true, false);
        }
        press(r.number, r.from);
        EXPECT_EQ(colines.get(line.row, coline_seized_user), "");
        EXPECT_NE(ext("dnd"), "true");
    }
}

// A key that makes the phone's extension reachable again (do-not-disturb
// off, an agent login) starts the camp-on call-back that waited for it,
// unless the extension is still in a call; switching DND on starts none.
TEST_F(KeyPress, ReachableAgainStartsTheWaitingCallBack)
{
    install_dialog_report_handlers();
    install_attendant();
    install_caller();
    bind(cy, "<sip:43@192.0.2.43:5060>", "reg-43@phone");
    struct row {
        char const* what;
        char const* number;
        char const* dnd_before;
        bool busy;
        bool starts;
    } const rows[] = {
        {"do-not-disturb off", "*79", "true", false, true},
        {"agent login", "*64", "false", false, true},
        {"do-not-disturb on", "*78", "false", false, false},
        {"do-not-disturb off while in a call", "*79", "true", true, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        // The call-back of the row before is no call of this one.
        legs.delete_row();
        cobjs.delete_row();
        auto_callbacks.delete_row();
        int const request = auto_callbacks.add_row(false);
        auto_callbacks.set(request, auto_callback_fuser, num(cy.user), false, false);
        auto_callbacks.set(request, auto_callback_tuser, num(bob.user), false, false);
        auto_callbacks.set(request, auto_callback_active, str("true"), true, false);
        extensions.set(bob.row, extensions_dnd, str(r.dnd_before), true, false);
        int const call = r.busy ? legs.add_row(false) : 0;
        if (call)
            legs.set(call, leg_extension, num(bob.user), true, false);
        bus.take_down();
        press(r.number);
        auto const start = named(bus.take_down(), "StartDialog");
        if (r.starts) {
            ASSERT_EQ(start.size(), 1u);
            EXPECT_NE(start[0].field("URI").find("sip:43@"), std::string::npos) << start[0].raw;
            EXPECT_FALSE(auto_callbacks.has_row(request));
        } else {
            EXPECT_TRUE(start.empty());
            EXPECT_TRUE(auto_callbacks.has_row(request));
        }
    }
    legs.delete_row();
    cobjs.delete_row();
    auto_callbacks.delete_row();
    attendant_hooks = {};
    caller_hooks = {};
}

} // namespace
