// Phone keys, busy-lamp records and event delivery, on the tables and the
// real bus queues: the key description of each key type, who receives a key
// update and a notification, and the bodies of message waiting and feature
// events.
#include <gtest/gtest.h>

#include "accounts/pending.h"
#include "cti/led.h"
#include "cti/notify.h"
#include "db/config.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "web/dict.h"

namespace {

using namespace callcontrol_test;

class Keys : public Calls {
protected:
    int d = 0;
    account phone, watched, flag, orbit, queue, hunt, line;
    int list = 0;

    void SetUp() override
    {
        Calls::SetUp();
        install_cti();
        ctrl_write_setting(ctrl_settings::event_http_hosts, str());
        d = domain("example.com");
        domains.set(d, domains_mb_prefix, str("vm"), false, false);
        domains.set(d, domains_code_pickup_cell, str("*501"), false, false);
        domains.set(d, domains_code_transfer_cell, str("*502"), true, false);
        phone = make(d, "extensions", {"40"});
        watched = make(d, "extensions", {"41"});
        flag = make(d, "srvflags", {"night"});
        srvflags.set(flag.row, srvflags_display, str("Night"), true, false);
        orbit = make(d, "orbits", {"700"});
        queue = make(d, "acds", {"800"});
        hunt = make(d, "hunts", {"600"});
        line = make(d, "colines", {"line1"});
        list = button_list_create(d, str("desk"));
        extensions.set(phone.row, extensions_profile, num(list), true, false);
        set_lang_item(str("phone_keys"), str("dnd"), str("en"), str("DND"));
        set_lang_item(str("phone_keys"), str("redirect"), str("en"), str("Redirect"));
        set_lang_item(str("phone_keys"), str("login"), str("en"), str("Login"));
        set_lang_item(str("phone_keys"), str("cell"), str("en"), str("Cell"));
    }

    int key(char const* type, int watches, char const* parameter = "", char const* label = "", int number = 0)
    {
        static int next_number = 1;
        int const k = buttons.add_row(false);
        buttons.set(k, buttons_profile, num(list), false, false);
        buttons.set(k, buttons_number, num(number ? number : next_number++), false, false);
        buttons.set(k, buttons_type, str(type), false, false);
        buttons.set(k, buttons_user, num(watches), false, false);
        buttons.set(k, buttons_parameter, str(parameter), false, false);
        buttons.set(k, buttons_label, str(label), true, false);
        return k;
    }
    static void ext(account const& a, str const& column, char const* value)
    {
        extensions.set(a.row, column, str(value), true, false);
    }
    int key_binding(account const& a, std::string const& call_id, bool buttons_on)
    {
        int const r = bind(a, "sip:" + call_id + "@127.0.0.2:5060", call_id);
        registrations.set(r, registrations_buttons, str(buttons_on ? "true" : ""), true, false);
        return r;
    }
    // A call object with its primary leg (the caller) and a leg at the
    // extension in the state given.
    struct call {
        int cobj, primary, own;
    };
    call make_call(account const& at, char const* call_state, char const* own_state, char const* from = "<sip:43@example.com>")
    {
        call c {};
        c.cobj = cobjs.add_row(false);
        c.primary = legs.add_row(false);
        c.own = legs.add_row(false);
        legs.set(c.primary, leg_reference, num(c.cobj), false, false);
        legs.set(c.primary, leg_sip_id, str("primary-cid"), false, false);
        legs.set(c.primary, leg_state, str("connected"), true, false);
        legs.set(c.own, leg_reference, num(c.cobj), false, false);
        legs.set(c.own, leg_extension, num(at.user), false, false);
        legs.set(c.own, leg_to, str("<sip:41@example.com>"), false, false);
        legs.set(c.own, leg_inbound, str("true"), false, false);
        legs.set(c.own, leg_state, str(own_state), true, false);
        cobjs.set(c.cobj, cobj_primary_leg, num(c.primary), false, false);
        cobjs.set(c.cobj, cobj_from, str(from), false, false);
        cobjs.set(c.cobj, cobj_to, str("\"Ann\" <sip:41@example.com>"), false, false);
        cobjs.set(c.cobj, cobj_state, str(call_state), true, false);
        return c;
    }
};

TEST_F(Keys, DescriptionOfEachKeyType)
{
    ext(watched, extensions_first_name, "Ann");
    ext(watched, extensions_last_name, "Lee");
    struct row {
        char const* what;
        std::function<void()> arrange;
        char const* type;
        int watches;
        char const* parameter;
        char const* label;
        int user;
        std::string body;
    };
    int const w = watched.user, p = phone.user;
    std::vector<row> const rows = {
        {"none", [] {}, "none", 0, "", "", p, "k=%\r\n\r\n"},
        {"record", [] {}, "record", 0, "", "", p, "k=%\r\n\r\n"},
        {"private", [] {}, "private", 0, "", "Own", p, "k=%\r\n\r\n"},
        {"an unknown type", [] {}, "gadget", w, "", "", p, "k=%\r\n\r\n"},
        {"speed", [] {}, "speed", 0, "123", "", p, "k=%\r\nn=123\r\na=invite\r\nl=123\r\n\r\n"},
        {"speed with label", [] {}, "speed", 0, "123", "Boss", p, "k=%\r\nn=123\r\na=invite\r\nl=Boss\r\n\r\n"},
        {"intercom", [] {}, "intercom", 0, "41", "", p, "k=%\r\nn=*9041\r\na=invite\r\nl=41\r\n\r\n"},
        {"intercom without a receiving account", [] {}, "intercom", 0, "41", "", 0, "k=%\r\n\r\n"},
        {"dnd off", [this] { ext(phone, extensions_dnd, "false"); }, "dnd", 0, "", "", p,
            "k=%\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n"},
        {"dnd on, labelled", [this] { ext(phone, extensions_dnd, "true"); }, "dnd", 0, "", "Quiet", p,
            "k=%\r\nc=on\r\nn=*79\r\na=message\r\nl=Quiet\r\n\r\n"},
        {"redirect off", [this] { ext(phone, extensions_cfa, ""); }, "redirect", 0, "200", "", p,
            "k=%\r\nn=*71200\r\na=message\r\nl=Redirect\r\n\r\n"},
        {"redirect elsewhere", [this] { ext(phone, extensions_cfa, "300"); }, "redirect", 0, "200", "", p,
            "k=%\r\nn=*72\r\na=message\r\nl=Redirect\r\n\r\n"},
        {"redirect to its target", [this] { ext(phone, extensions_cfa, "200"); }, "redirect", 0, "200", "", p,
            "k=%\r\nc=on\r\nn=*72\r\na=message\r\nl=Redirect\r\n\r\n"},
        {"extension idle", [] {}, "extension", w, "", "", p, "k=%\r\nx=ext\r\n\r\n"},
        {"extension idle, speed on idle", [] { ctrl_write_setting(ctrl_settings::button_speed_on_idle, str("true")); },
            "extension", w, "", "", p, "k=%\r\nx=ext\r\nn=41\r\na=invite\r\n\r\n"},
        {"long: dnd, offline, messages, names, forward", [this] {
             ctrl_write_setting(ctrl_settings::button_speed_on_idle, str("false"));
             ext(watched, extensions_dnd, "true");
             ext(watched, extensions_vm_indicator, "2/5 (0/1)");
             ext(watched, extensions_cfa, "300");
         },
            "long", w, "", "", p, "k=%\r\nx=ext\r\nl=41\r\nm=2/5\r\ns=dnd offline\r\nf=always 300\r\nd=Ann Lee\r\n\r\n"},
        {"long: forward on busy", [this] {
             ext(watched, extensions_dnd, "false");
             ext(watched, extensions_cfa, "");
             ext(watched, extensions_cfb, "301");
         },
            "long", w, "", "", p, "k=%\r\nx=ext\r\nl=41\r\nm=2/5\r\ns=offline\r\nf=busy 301\r\nd=Ann Lee\r\n\r\n"},
        {"queue key: long form, own label not used", [] {}, "queue", w, "", "Mine", p,
            "k=%\r\nx=ext\r\nl=41\r\nm=2/5\r\ns=offline\r\nf=busy 301\r\nd=Ann Lee\r\n\r\n"},
        {"mwi", [this] { ext(watched, extensions_vm_indicator, "0/3 (0/0)"); }, "mwi", w, "", "", p,
            "k=%\r\nc=off\r\nx=mwi\r\nn=vm41\r\na=invite\r\nl=0/3 (0/0)\r\nd=Ann Lee\r\n\r\n"},
        {"mwi waiting", [this] { ext(watched, extensions_vm_indicator, "2/3 (1/0)"); }, "mwi", w, "", "", p,
            "k=%\r\nc=on\r\nx=mwi\r\nn=vm41\r\na=invite\r\nl=2/3 (1/0)\r\nd=Ann Lee\r\n\r\n"},
        {"flag off", [] {}, "flag", flag.user, "", "", p, "k=%\r\nn=night\r\na=invite\r\nl=Night\r\n\r\n"},
        {"flag on", [this] { srvflags.set(flag.row, srvflags_state, str("true"), true, false); }, "flag",
            flag.user, "", "", p, "k=%\r\nc=on\r\nn=night\r\na=invite\r\nl=Night\r\n\r\n"},
        {"park, empty orbit", [] {}, "park", orbit.user, "", "", p, "k=%\r\nn=*85700\r\na=invite\r\nl=700\r\n\r\n"},
        {"login, all queues", [] {}, "login", 0, "", "", p, "k=%\r\nc=off\r\nn=*64\r\na=invite\r\nl=Login\r\n\r\n"},
        {"login to one queue, logged in", [this] { acds.set(queue.row, acd_logged_agents, str("39 40"), true, false); },
            "login", queue.user, "", "", p, "k=%\r\nc=on\r\nn=*65800\r\na=invite\r\nl=Login\r\n\r\n"},
        {"login, all queues, logged in", [] {}, "login", 0, "", "", p,
            "k=%\r\nc=on\r\nn=*65\r\na=invite\r\nl=Login\r\n\r\n"},
        {"cell without a call", [] {}, "cell", 0, "", "", p, "k=%\r\nl=Cell\r\n\r\n"},
        {"blf without an account", [] {}, "blf", 0, "41", "", p, "k=%\r\nn=41\r\na=invite\r\nl=41\r\n\r\n"},
        {"shared line, free", [] {}, "shared", line.user, "", "", p,
            "k=%\r\nn=*602line1\r\na=seize\r\nl=(line1)\r\n\r\n"},
        {"a name that carries a line break stays on its line", [this] {
             ext(watched, extensions_first_name, "Ann\r\nc=on");
             ext(watched, extensions_vm_indicator, "");
         },
            "mwi", w, "", "", p, "k=%\r\nc=off\r\nx=mwi\r\nn=vm41\r\na=invite\r\nd=Ann  c=on Lee\r\n\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        r.arrange();
        int const k = key(r.type, r.watches, r.parameter, r.label);
        std::string want = r.body;
        want.replace(want.find('%'), 1, s(buttons.get(k, buttons_number)));
        EXPECT_EQ(s(cti::get_button_description(k, r.user)), want);
    }
}

TEST_F(Keys, CallStatesOfExtensionQueueAndCellKeys)
{
    int const k = key("extension", watched.user);
    int const b = key("blf", watched.user, "41");
    call const ringing = make_call(watched, "alerting", "alerting");
    std::string const n = s(buttons.get(k, buttons_number)), nb = s(buttons.get(b, buttons_number));
    // Ringing wins over a connected call, and its pickup code names the
    // caller's leg.
    make_call(watched, "connected", "connected");
    EXPECT_EQ(s(cti::get_button_description(k, 0)),
        "k=" + n + "\r\nc=pickup\r\nx=ext\r\ni=41\r\nb=in\r\nn=*601" + std::to_string(ringing.primary) +
            "\r\na=invite\r\n\r\n");
    EXPECT_EQ(s(cti::get_button_description(b, 0)),
        "k=" + nb + "\r\nc=pickup\r\nx=ext\r\ni=41\r\nb=in\r\nn=*601" + std::to_string(ringing.primary) +
            "\r\na=invite\r\n\r\n");
    // Without a connect code the colour alone.
    domains.set(d, domains_code_connect, str(), true, false);
    EXPECT_EQ(s(cti::get_button_description(k, 0)), "k=" + n + "\r\nc=pickup\r\nx=ext\r\ni=41\r\nb=in\r\n\r\n");
    // Once answered the blf key dials its number again.
    legs.set(ringing.own, leg_state, str("connected"), true, false);
    EXPECT_EQ(s(cti::get_button_description(b, 0)), "k=" + nb + "\r\nc=on\r\nx=ext\r\nn=41\r\na=invite\r\nl=41\r\n\r\n");

    // A queue: the ringing call wins over older waiting ones; without it the
    // waiting call that waits longest shows park.
    domains.set(d, domains_code_connect, str("*601"), true, false);
    int const qk = key("extension", queue.user);
    std::string const qn = s(buttons.get(qk, buttons_number));
    auto acd_call = [&](char const* is, char const* since, char const* from) {
        int const c = cobjs.add_row(false);
        cobjs.set(c, cobj_ivr_type, str("acd"), false, false);
        cobjs.set(c, cobj_ivr_user, num(queue.user), false, false);
        cobjs.set(c, cobj_ivr_state, str(is), false, false);
        cobjs.set(c, cobj_segment_start, str(since), false, false);
        cobjs.set(c, cobj_primary_leg, num(900 + c), false, false);
        cobjs.set(c, cobj_from, str(from), true, false);
        return c;
    };
    acd_call("waiting", "500", "<sip:51@example.com>");
    acd_call("waiting", "300", "<sip:52@example.com>");
    int const r = acd_call("ringing", "900", "<sip:53@example.com>");
    EXPECT_EQ(s(cti::get_button_description(qk, 0)), "k=" + qn + "\r\nc=pickup\r\nx=queue\r\ni=53\r\nb=in\r\nn=*601" +
            std::to_string(900 + r) + "\r\na=invite\r\nl=800\r\n\r\n");
    cobjs.delete_row(r);
    EXPECT_EQ(s(cti::get_button_description(qk, 0)), "k=" + qn + "\r\nc=park\r\nx=queue\r\ni=52\r\nb=in\r\nl=800\r\n\r\n");

    // A cell key while the own call runs through a trunk, and without.
    int const ck = key("cell", 0);
    std::string const cn = s(buttons.get(ck, buttons_number));
    call const own = make_call(phone, "connected", "connected");
    EXPECT_EQ(s(cti::get_button_description(ck, phone.user)), "k=" + cn + "\r\nc=on\r\nn=*502\r\nl=Cell\r\no=remote\r\n\r\n");
    legs.set(own.own, leg_trunk, str("3"), true, false);
    EXPECT_EQ(s(cti::get_button_description(ck, phone.user)), "k=" + cn + "\r\nc=park\r\nn=*501\r\nl=Cell\r\no=local\r\n\r\n");
}

// Each binding that takes keys hears an update once, and only that binding:
// never one message per binding to every binding.
TEST_F(Keys, OneKeyMessagePerAcceptingBinding)
{
    int const k = key("extension", watched.user);
    key_binding(phone, "a1", true);
    key_binding(phone, "a2", true);
    key_binding(phone, "a3", false);
    bus.take_down();
    button_list_update_button(k, false);
    auto const sent = named(bus.take_down(), "SendMessage");
    ASSERT_EQ(sent.size(), 2u);
    std::set<std::string> ids;
    for (auto const& m : sent) {
        int count = 0;
        for (auto const& [name, value] : m.fields)
            if (name == "ID") {
                count++;
                ids.insert(value);
            }
        EXPECT_EQ(count, 1);
        EXPECT_EQ(m.field("Type"), "application/x-buttons");
        EXPECT_EQ(m.field("Body"), s(cti::get_button_description(k, 0)));
    }
    EXPECT_EQ(ids, (std::set<std::string> {"a1", "a2"}));
    // A speed key never changes: only a forced update sends it.
    int const speed = key("speed", 0, "123");
    button_list_update_button(speed, false);
    EXPECT_TRUE(named(bus.take_down(), "SendMessage").empty());
    button_list_update_button(speed, true);
    EXPECT_EQ(named(bus.take_down(), "SendMessage").size(), 2u);
}

TEST_F(Keys, WelcomeSendsTheWholeListToTheRegisteringBinding)
{
    int const a = key("speed", 0, "123");
    int const b = key("dnd", 0);
    int const reg = key_binding(phone, "w1", true);
    key_binding(phone, "w2", true);
    bus.take_down();
    button_list_welcome_im(reg);
    auto const sent = named(bus.take_down(), "SendMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("ID"), "w1");
    EXPECT_EQ(sent[0].field("Body"), s(cti::get_button_description(a, phone.user) + cti::get_button_description(b, phone.user)));
    // An account without a list gets nothing.
    int const other = key_binding(watched, "w3", true);
    button_list_welcome_im(other);
    EXPECT_TRUE(named(bus.take_down(), "SendMessage").empty());
}

TEST_F(Keys, ButtonListsCloneDeleteAndOwnList)
{
    for (int i = 0; i < 5; i++)
        key(i % 2 ? "speed" : "extension", watched.user, "41", "L", 10 + i);
    button_lists.set(list, button_list_user, num(phone.user), true, false);
    int const copy = button_list_clone(list, str("copy"));
    EXPECT_TRUE(button_lists.get(copy, button_list_user).empty());
    EXPECT_EQ(button_lists.get(copy, button_list_domain), num(d));
    auto const src = buttons.search_list(buttons_profile, num(list), 100, 0, false);
    auto const dst = buttons.search_list(buttons_profile, num(copy), 100, 0, false);
    ASSERT_EQ(src.size(), dst.size());
    for (auto i = src.begin(), j = dst.begin(); i != src.end(); ++i, ++j)
        for (str const* c : {&buttons_number, &buttons_type, &buttons_parameter, &buttons_label, &buttons_user, &buttons_line})
            EXPECT_EQ(s(buttons.get(*i, *c)), s(buttons.get(*j, *c)));
    // The own list wins over the profile parameter.
    extensions.set(phone.row, extensions_profile, num(copy), true, false);
    EXPECT_EQ(get_user_profile(phone.user), list);
    ext(watched, extensions_profile, "x");
    EXPECT_EQ(get_user_profile(watched.user), 0);
    // A hunt group has no list, whatever the extension row that shares its
    // type row id names.
    while (!extensions.has_row(hunt.row))
        extensions.add_row(false);
    extensions.set(hunt.row, extensions_profile, num(copy), true, false);
    EXPECT_EQ(get_user_profile(hunt.user), 0);
    EXPECT_EQ(button_list_create(0, str("nowhere")), 0);
    button_list_delete(copy);
    EXPECT_FALSE(button_lists.has_row(copy));
    EXPECT_EQ(buttons.count(buttons_profile, num(copy)), 0);
    EXPECT_EQ(buttons.count(buttons_profile, num(list)), 5);
}

TEST_F(Keys, KeyKindsThatDependOnTheViewer)
{
    for (char const* t : {"dnd", "login", "redirect", "cell"})
        EXPECT_TRUE(cti::button_depends_on_user(str(t))) << t;
    for (char const* t : {"shared", "extension", "long", "blf", "speed"})
        EXPECT_FALSE(cti::button_depends_on_user(str(t))) << t;
    for (char const* t : {"none", "speed"})
        EXPECT_TRUE(cti::button_does_not_change(str(t))) << t;
    for (char const* t : {"shared", "extension", "long", "blf", "dnd", "mwi", "park", "flag"})
        EXPECT_FALSE(cti::button_does_not_change(str(t))) << t;
}

TEST_F(Keys, BusyLampRecords)
{
    struct row {
        char const* cobj_state;
        bool placed; // the watched extension placed the call
        char const* direction;
        char const* state;
    } const rows[] = {
        {"connected", false, "recipient", "on"},
        {"ringback", true, "recipient", "on"},
        {"alerting", true, "initiator", "on"},
        {"alerting", false, "recipient", "pickup"},
        {"onhold", true, "initiator", "hold"},
        {"onhold", false, "recipient", "on"},
        {"holding", true, "initiator", "on"},
        {"holding", false, "recipient", "hold"},
        {"parked", false, "recipient", "off"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.cobj_state) + (r.placed ? " placed" : " received"));
        call const c = make_call(watched, r.cobj_state, "connected");
        if (r.placed)
            legs.set(c.primary, leg_extension, num(watched.user), true, false);
        cti::blf_state const b = cti::get_call_description(c.cobj, watched.user);
        EXPECT_EQ(b.cobj, c.cobj);
        EXPECT_EQ(b.leg, c.primary);
        EXPECT_EQ(s(b.call_id), "primary-cid");
        EXPECT_EQ(s(b.direction), r.direction);
        EXPECT_EQ(s(b.state), r.state);
        EXPECT_EQ(s(b.from), "sip:43@example.com");
        EXPECT_EQ(s(b.to_display), "Ann");
        cobjs.delete_row(c.cobj);
        legs.delete_row(c.primary);
        legs.delete_row(c.own);
    }
    // Idle: the ids alone.
    call const idle = make_call(watched, "idle", "connected");
    cti::blf_state const i = cti::get_call_description(idle.cobj, watched.user);
    EXPECT_EQ(i.cobj, idle.cobj);
    EXPECT_EQ(i.leg, 0);
    EXPECT_TRUE(i.state.empty());
}

TEST_F(Keys, LampListsAreStoredAndComparedOnWhatTheLampShows)
{
    // Two legs of one call object give one record.
    call const c = make_call(watched, "connected", "connected");
    legs.set(c.primary, leg_extension, num(watched.user), true, false);
    std::vector<cti::blf_state> list;
    cti::get_blf_state(list, watched.user);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(cti::no_blf_change(list, watched.user));
    cti::write_blf_state(list, watched.user);
    EXPECT_TRUE(cti::no_blf_change(list, watched.user));
    struct change {
        char const* what;
        std::function<void(cti::blf_state&)> apply;
        bool same;
    } const changes[] = {
        {"Call-ID", [](cti::blf_state& b) { b.call_id = str("other"); }, true},
        {"display name", [](cti::blf_state& b) { b.from_display = str("Bob"); }, true},
        {"direction", [](cti::blf_state& b) { b.direction = str("initiator"); }, true},
        {"lamp state", [](cti::blf_state& b) { b.state = str("hold"); }, false},
        {"From", [](cti::blf_state& b) { b.from = str("sip:44@example.com"); }, false},
        {"To", [](cti::blf_state& b) { b.to = str("sip:45@example.com"); }, false},
        {"number", [](cti::blf_state& b) { b.number = str("12"); }, false},
    };
    for (change const& ch : changes) {
        SCOPED_TRACE(ch.what);
        std::vector<cti::blf_state> other = list;
        ch.apply(other[0]);
        EXPECT_EQ(cti::no_blf_change(other, watched.user), ch.same);
    }
    std::vector<cti::blf_state> longer = list;
    longer.push_back(cti::blf_state());
    EXPECT_FALSE(cti::no_blf_change(longer, watched.user));
    cti::delete_blf_state(watched.user);
    EXPECT_TRUE(cti::no_blf_change({}, watched.user));

    // A flag that is off: one default record, equal to the next one.
    std::vector<cti::blf_state> off;
    cti::get_blf_state(off, flag.user);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_TRUE(off[0].state.empty());
    cti::write_blf_state(off, flag.user);
    std::vector<cti::blf_state> again;
    cti::get_blf_state(again, flag.user);
    EXPECT_TRUE(cti::no_blf_change(again, flag.user));
    // On: the dummy call from and to the flag.
    srvflags.set(flag.row, srvflags_state, str("true"), true, false);
    std::vector<cti::blf_state> on;
    cti::get_blf_state(on, flag.user);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(s(on[0].state), "on");
    EXPECT_EQ(s(on[0].call_id), "dummy");
    EXPECT_FALSE(cti::no_blf_change(on, flag.user));

    // A queue call that is not connected shows pickup whatever its state.
    int const qc = cobjs.add_row(false);
    cobjs.set(qc, cobj_ivr_type, str("acd"), false, false);
    cobjs.set(qc, cobj_ivr_user, num(queue.user), false, false);
    cobjs.set(qc, cobj_state, str("connected"), false, false);
    cobjs.set(qc, cobj_ivr_state, str("waiting"), true, false);
    std::vector<cti::blf_state> q;
    cti::get_blf_state(q, queue.user);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(s(q[0].state), "pickup");
    EXPECT_EQ(s(q[0].direction), "recipient");
}

TEST_F(Keys, MessageSummaryBody)
{
    struct row {
        char const* indicator;
        std::string body;
    } const rows[] = {
        {"", "Messages-Waiting: no\r\nMessage-Account: sip:vm41@example.com\r\n"},
        {"0/3 (0/0)", "Messages-Waiting: no\r\nMessage-Account: sip:vm41@example.com\r\nVoice-Message: 0/3 (0/0)\r\n"},
        {"2/3 (1/0)", "Messages-Waiting: yes\r\nMessage-Account: sip:vm41@example.com\r\nVoice-Message: 2/3 (1/0)\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.indicator);
        ext(watched, extensions_vm_indicator, r.indicator);
        EXPECT_EQ(s(cti::get_mwi_body(watched.user)), r.body);
    }
}

TEST_F(Keys, FeatureEventDocuments)
{
    std::string const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    std::string const ns = " xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">\r\n";
    std::string const dnd_on = head + "<DoNotDisturbEvent" + ns +
        "<device>41@example.com</device>\r\n<doNotDisturbOn>true</doNotDisturbOn>\r\n</DoNotDisturbEvent>\r\n";
    std::string const no_answer = head + "<ForwardingEvent" + ns +
        "<device>41@example.com</device>\r\n<forwardingType>forwardNoAns</forwardingType>\r\n"
        "<forwardStatus>true</forwardStatus>\r\n<forwardTo>100</forwardTo>\r\n<ringCount>4</ringCount>\r\n"
        "</ForwardingEvent>\r\n";
    ext(watched, extensions_dnd, "true");
    ext(watched, extensions_cfn, "100");
    ext(watched, extensions_cfn_timeout, "18");
    str type;
    EXPECT_EQ(s(cti::feature_event_body(watched.user, true, false, false, false, type)), dnd_on);
    EXPECT_EQ(s(type), "application/x-as-feature-event+xml");
    EXPECT_EQ(s(cti::feature_event_body(watched.user, false, false, false, true, type)), no_answer);
    // A destination a user typed is escaped.
    ext(watched, extensions_cfa, "<a>&");
    EXPECT_NE(s(cti::feature_event_body(watched.user, false, true, false, false, type)).find("<forwardTo>&lt;a&gt;&amp;</forwardTo>"),
        std::string::npos);
    // Two documents: multipart, do-not-disturb first, one boundary.
    std::string const body = s(cti::feature_event_body(watched.user, true, false, false, true, type));
    std::string const t = s(type);
    ASSERT_EQ(t.rfind("multipart/mixed;boundary=\"b-", 0), 0u) << t;
    std::string const boundary = t.substr(26, t.size() - 27);
    EXPECT_EQ(boundary.size(), 28u);
    EXPECT_EQ(body, "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
            "\r\nContent-Type: application/x-as-feature-event+xml\r\n\r\n" + dnd_on + "\r\n--" + boundary +
            "\r\nContent-Type: application/x-as-feature-event+xml\r\n\r\n" + no_answer + "\r\n--" + boundary + "--\r\n");
    // No extension, no flag: nothing.
    EXPECT_TRUE(cti::feature_event_body(hunt.user, true, true, true, true, type).empty());
    EXPECT_TRUE(cti::feature_event_body(watched.user, false, false, false, false, type).empty());
}

TEST_F(Keys, RecipientsOfAnEvent)
{
    int const dev1 = bind(watched, "sip:41@127.0.0.2:5060", "dev1");
    int const dev2 = bind(watched, "sip:41@127.0.0.3:5060", "dev2");
    auto notified = [&] {
        std::set<std::string> ids;
        for (auto const& m : named(bus.take_down(), "SendNotify"))
            ids.insert(m.field("CallID"));
        return ids;
    };
    bus.take_down();
    // No subscription: message waiting and check-sync go to the devices,
    // dialog goes nowhere.
    notify_mwi(watched.user, 0);
    EXPECT_EQ(notified(), (std::set<std::string> {"dev1", "dev2"}));
    send_notify(watched.user, 0, str("check-sync"), str(), str());
    EXPECT_EQ(notified(), (std::set<std::string> {"dev1", "dev2"}));
    send_notify(watched.user, 0, str("dialog"), str(), str("x"));
    EXPECT_TRUE(notified().empty());
    // A subscription takes them alone.
    int const sub = bind(watched, "sip:41@127.0.0.2:5060", "sub1");
    registrations.set(sub, registrations_event, str("message-summary"), true, false);
    notify_mwi(watched.user, 0);
    EXPECT_EQ(notified(), (std::set<std::string> {"sub1"}));
    // One registration given: that one only, even a plain device.
    notify_mwi(watched.user, dev2);
    EXPECT_EQ(notified(), (std::set<std::string> {"dev2"}));
    // The hot seat's origin hears its guest's messages.
    ext(phone, extensions_cfr, "41");
    bind(phone, "sip:40@127.0.0.4:5060", "dev40");
    notify_mwi(watched.user, 0);
    EXPECT_EQ(notified(), (std::set<std::string> {"sub1", "dev40"}));
    (void)dev1;
}

TEST_F(Keys, HttpContactsOnlyWhereAllowed)
{
    int const web = bind(watched, "http://127.0.0.9:8080/events", "web1");
    registrations.set(web, registrations_event, str("as-feature-event"), true, false);
    int const soap = bind(watched, "soap:127.0.0.9", "soap1");
    registrations.set(soap, registrations_event, str("as-feature-event"), true, false);
    bus.take_down();
    notify_feature_event(watched.user, true, false, false, false, 0);
    // Neither goes down the SIP side; the soap contact gets nothing at all,
    // the http one an HTTP POST (seen by the black-box test) only where
    // allowed.
    EXPECT_TRUE(named(bus.take_down(), "SendNotify").empty());
}

} // namespace
