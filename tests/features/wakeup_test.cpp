// The wake-up list and the calls the exchange places: due times read off
// the zone's calendar across daylight-saving changes, the list's order, the
// typed times, and the wake-up call itself on the call-control tables with
// the clock held (the bus mirror stands for the SIP side).
#include <gtest/gtest.h>

#include "accounts/pending.h"
#include "accounts/wakeup.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "db/timezones.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "features/starcode.h"
#include "foundation/timestamp.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

// Central Europe and the US eastern rule, as the shipped description gives
// them.
char const* const wakeup_zones = R"(<?xml version="1.0"?>
<timezones dict="zones.txt">
  <zone name="Eu">
    <gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>
    <dst_start_month>3</dst_start_month><dst_start_day>0</dst_start_day>
    <dst_start_day_of_week>1</dst_start_day_of_week><dst_start_week_of_month>LAST</dst_start_week_of_month>
    <dst_start_time>2:00</dst_start_time>
    <dst_stop_month>10</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>
    <dst_stop_week_of_month>LAST</dst_stop_week_of_month><dst_stop_time>3:00</dst_stop_time>
  </zone>
  <zone name="East">
    <gmt_offset>-18000</gmt_offset><dst_offset>3600</dst_offset>
    <dst_start_month>3</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>
    <dst_start_week_of_month>2</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>
    <dst_stop_month>11</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>
    <dst_stop_week_of_month>1</dst_stop_week_of_month><dst_stop_time>2:00</dst_stop_time>
  </zone>
</timezones>
)";

void load_zones()
{
    zonemap.clear();
    map_initialized = false;
    load_timezones(str(wakeup_zones));
}

void clear_zones()
{
    zonemap.clear();
    map_initialized = false;
    ntp_set_clock(0);
}

TEST(WakeupTime, FollowsTheWallClockAcrossDaylightSaving)
{
    load_zones();
    struct row {
        char const* what;
        char const* zone;
        long long now;
        char const* time;
        long long due;
    } const rows[] = {
        {"the night before spring: 8 hours, not 9", "Eu", 1711832400, "7:00", 1711861200},
        {"the night before autumn: 10 hours, not 9", "Eu", 1729972800, "7:00", 1730008800},
        {"a time the clock skips reads as standard time (3:30)", "Eu", 1711845000, "2:30", 1711848600},
        {"the doubled hour: its first showing", "Eu", 1729986600, "2:30", 1729989000},
        {"the doubled hour, first pass gone: the second", "Eu", 1729989600, "2:30", 1729992600},
        {"the seconds of now are kept", "Eu", 1719811780, "7:30", 1719811840},
        {"the present minute is due at once", "Eu", 1719811780, "7:29", 1719811780},
        {"a minute ago is 23:59 away", "Eu", 1719811780, "7:28", 1719898120},
        {"US spring", "East", 1710043200, "6:30", 1710066600},
        {"US autumn", "East", 1730603700, "6:30", 1730633400},
    };
    for (auto const& r : rows) {
        ntp_set_clock(static_cast<unsigned long long>(r.now) * 1000ULL);
        EXPECT_EQ(get_wakeup_timestamp(str(r.time), str(r.zone)), r.due) << r.what;
    }
    clear_zones();
}

TEST(WakeupList, KeepsOrderAndRemovesOneElement)
{
    wakeup_elements.clear();
    add_wakeup(200, 7, c_purpose_callback, str("1"), str());
    add_wakeup(100, 7, c_purpose_wakeup, str(), str());
    add_wakeup(200, 8, c_purpose_callback, str("2"), str());
    add_wakeup(300, 7, c_purpose_wakeup, str(), str());
    std::vector<std::string> order;
    for (auto const& [due, e] : wakeup_elements)
        order.push_back(std::to_string(due.get_time()) + " " + text(e.purpose) + " " + text(e.number));
    EXPECT_EQ(order, (std::vector<std::string> {"100 wakeup ", "200 callback 1", "200 callback 2", "300 wakeup "}));
    remove_wakeup(7, c_purpose_wakeup);
    ASSERT_EQ(wakeup_elements.size(), 3u);
    EXPECT_EQ(wakeup_elements.begin()->first.get_time(), 200);
    EXPECT_EQ(std::prev(wakeup_elements.end())->first.get_time(), 300);
    remove_wakeup(9, c_purpose_wakeup);
    EXPECT_EQ(wakeup_elements.size(), 3u);
    wakeup_elements.clear();
}

TEST(WakeupTyped, DigitsAndSnooze)
{
    struct digits_row {
        char const* digits;
        bool complete;
        bool valid;
    } const typed[] = {
        {"730", false, true}, {"130", false, false}, {"130", true, true}, {"1360", false, false},
        {"2400", false, false}, {"2359", false, true}, {"0730", false, true}, {"75", true, false},
        {"12345", true, false}, {"970", true, false},
    };
    for (auto const& r : typed)
        EXPECT_EQ(is_24h(str(r.digits), r.complete), r.valid) << r.digits << " " << r.complete;

    struct snooze_row {
        int hour, minute;
        char const* text;
    } const snoozes[] = {{23, 57, "0:2"}, {10, 20, "10:25"}, {23, 55, "0:0"}, {9, 58, "10:3"}, {0, 0, "0:5"}};
    for (auto const& r : snoozes)
        EXPECT_EQ(text(caller::snooze_text(r.hour, r.minute)), r.text) << r.hour << ":" << r.minute;
}

class WakeupCall : public Calls {
protected:
    int d = 0;
    account ada;

    void SetUp() override
    {
        Calls::SetUp();
        load_zones();
        install_dialog_report_handlers();
        install_attendant();
        install_caller();
        wakeup_elements.clear();
        adrbook.delete_row();
        d = domain("example.com");
        ada = extension(d, {"41"});
        extensions.set(ada.row, extensions_tz, str("Eu"), true, false);
        bind(ada, "<sip:41@192.0.2.41:5060>", "reg-41@phone");
    }
    void TearDown() override
    {
        attendant_hooks = {};
        caller_hooks = {};
        wakeup_elements.clear();
        clear_zones();
        adrbook.delete_row(); // the rows these calls left for the next tests
        auto_callbacks.delete_row();
        Calls::TearDown();
    }
    static void clock_at(long long seconds) { ntp_set_clock(static_cast<unsigned long long>(seconds) * 1000ULL); }
    std::string wakeup() const { return text(get_extension_parm(ada.user, extensions_wakeup)); }
    std::vector<bus_record> key(std::string const& k) { return bus.ask("DialogDTMF", {{"Call-ID", "17"}, {"DTMF", k}}); }
};

// 2024-07-01 23:56:30 in Central Europe (21:56:30 UTC).
long long const evening = 1719870990;

// The call is placed in the due minute, not before; the column clears; the
// answer hears the time and the snooze offer; "1" at 23:57 snoozes to 0:02.
TEST_F(WakeupCall, RingsAtTheDueMinuteAndSnoozes)
{
    clock_at(evening);
    set_extension_parm(ada.user, extensions_wakeup, str("23:57"));
    ASSERT_EQ(wakeup_elements.size(), 1u);
    bus.take_down();
    process_wakeup_elements();
    EXPECT_TRUE(named(bus.take_down(), "StartDialog").empty()) << "placed a minute early";
    EXPECT_EQ(wakeup(), "23:57");

    clock_at(evening + 60); // 23:57:30, the seconds of the setting kept
    process_wakeup_elements();
    auto start = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].field("From").find("sip:wakeup@example.com"), std::string::npos) << start[0].field("From");
    EXPECT_NE(start[0].field("To").find("sip:41@example.com"), std::string::npos) << start[0].field("To");
    EXPECT_EQ(wakeup(), "");
    EXPECT_TRUE(wakeup_elements.empty());

    bus.ask("UpdateCID", {{"Old", start[0].field("CallID")}, {"New", "17"}});
    auto down = response("17", 200);
    std::string const list = played(down);
    // 11:57 pm, the extension's own local time.
    EXPECT_EQ(list,
        "audio_en/wk_call.wav space10 audio_en/wk_curr_time.wav audio_en/bi_11.wav audio_en/bi_50.wav "
        "audio_en/bi_7.wav audio_en/bi_pm.wav space10 audio_en/wk_snooze.wav audio_en/bi_press_1.wav space50");
    EXPECT_EQ(timers(down)["wakeup"], "60000");

    key("1");
    EXPECT_EQ(wakeup(), "0:02"); // the snooze's 0:2, in the column's own form
    ASSERT_EQ(wakeup_elements.size(), 1u);
    EXPECT_EQ(wakeup_elements.begin()->first.get_time(), evening + 60 + 5 * 60);
}

// Nobody presses a key: the answer timer ends the call.
TEST_F(WakeupCall, UnansweredPromptEnds)
{
    clock_at(evening + 30);
    set_extension_parm(ada.user, extensions_wakeup, str("23:57"));
    process_wakeup_elements();
    auto start = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    bus.ask("UpdateCID", {{"Old", start[0].field("CallID")}, {"New", "17"}});
    response("17", 200);
    auto down = timer("wakeup");
    EXPECT_EQ(last_state(down), "486 Busy Here");
    EXPECT_EQ(wakeup(), "");
}

// Two call-backs due in the same second go out on successive passes, in
// the order they were added.
TEST_F(WakeupCall, CallBacksOnePerPass)
{
    account bob = extension(d, {"42"});
    bind(bob, "<sip:42@192.0.2.42:5060>", "reg-42@phone");
    clock_at(evening);
    add_wakeup(evening, ada.user, c_purpose_callback, str("42"), str("0"));
    add_wakeup(evening, ada.user, c_purpose_callback, str("41"), str("0"));
    bus.take_down();
    process_wakeup_elements();
    auto first = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].field("From").find("sip:42@"), std::string::npos) << first[0].field("From");
    EXPECT_EQ(wakeup_elements.size(), 1u);
    process_wakeup_elements();
    auto second = named(bus.take_down(), "StartDialog");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].field("From").find("sip:41@"), std::string::npos) << second[0].field("From");
    EXPECT_TRUE(wakeup_elements.empty());
}

// At start-up the list is rebuilt from the columns alone, one element per
// extension with a time.
TEST_F(WakeupCall, RebuiltFromTheColumns)
{
    account bob = extension(d, {"42"});
    account carl = extension(d, {"43"});
    extensions.set(ada.row, extensions_wakeup, S("23:57"), true, false);
    extensions.set(bob.row, extensions_wakeup, S("6:30"), true, false);
    extensions.set(bob.row, extensions_tz, S("Eu"), true, false);
    add_wakeup(1, carl.user, c_purpose_callback, str("41"), str());
    clock_at(evening);
    rebuild_wakeup_list();
    std::vector<std::pair<long long, int>> got;
    for (auto const& [due, e] : wakeup_elements)
        got.push_back({due.get_time(), e.account});
    // 23:57:30 tonight and 6:30:30 tomorrow, Central European summer time.
    EXPECT_EQ(got, (std::vector<std::pair<long long, int>> {{evening + 60, ada.user}, {evening + 60 + 6 * 3600 + 33 * 60, bob.user}}));
}

// The wake-up code: the keypad sets, completes or clears the time of the
// caller's extension, or of another room with the right to clean it up.
class WakeupCode : public WakeupCall {
protected:
    account bob;
    void SetUp() override
    {
        WakeupCall::SetUp();
        domains.set(d, domains_code_wakeup, S("*62"), true, false);
        bob = extension(d, {"42"});
    }
    int code_call()
    {
        int const cobj = cobjs.add_row(false);
        cobjs.set(cobj, cobj_domain, cobj_decimal(d), false, false);
        cobjs.set(cobj, cobj_ivr_type, S("starcode"), false, false);
        cobjs.set(cobj, cobj_ivr_user, cobj_decimal(ada.user), false, false);
        int const l = legs.add_row(false);
        legs.set(l, leg_reference, cobj_decimal(cobj), false, false);
        legs.set(l, leg_call_id, S("17"), false, false);
        legs.set(l, leg_extension, cobj_decimal(ada.user), false, false);
        cobjs.set(cobj, cobj_primary_leg, cobj_decimal(l), false, false);
        return cobj;
    }
};

TEST_F(WakeupCode, TypedOnTheKeypad)
{
    clock_at(evening);
    struct row {
        char const* code;
        char const* keys;
        char const* ada;    // ada's column afterwards
        char const* bob;    // bob's
        char const* state;
    } const rows[] = {
        {"*62", "730", "7:30", "", "wkc"},
        {"*62", "130", "", "", "wkw"},     // waits for a fourth digit
        {"*62", "130#", "1:30", "", "wkc"},
        {"*62", "0730", "7:30", "", "wkc"},
        {"*62", "2400", "", "", "wkw"},    // refused, asked again
        {"*62", "*", "", "", "wko"},       // clears
        {"*6242", "915", "", "", "unavail"}, // no right to bob's room
    };
    for (auto const& r : rows) {
        set_extension_parm(ada.user, extensions_wakeup, str());
        set_extension_parm(bob.user, extensions_wakeup, str());
        int const cobj = code_call();
        features::starcode(cobj).start(S(r.code), false);
        for (char k : std::string(r.keys))
            features::starcode(cobj).on_dtmf(S(std::string(1, k)));
        EXPECT_EQ(wakeup(), r.ada) << r.code << " " << r.keys;
        EXPECT_EQ(text(get_extension_parm(bob.user, extensions_wakeup)), r.bob) << r.code << " " << r.keys;
        EXPECT_EQ(text(cobjs.get(cobj, cobj_ivr_state)), r.state) << r.code << " " << r.keys;
        EXPECT_EQ(wakeup_elements.size(), std::string(r.ada).empty() ? 0u : 1u) << r.code << " " << r.keys;
    }
    // The time set is spoken back.
    int const cobj = code_call();
    features::starcode(cobj).start(S("*62"), false);
    for (char k : std::string("730"))
        features::starcode(cobj).on_dtmf(S(std::string(1, k)));
    EXPECT_EQ(text(features::starcode(cobj).get_audio_list()), "$a/wk_on.wav $a/bi_7.wav $a/bi_30.wav $a/bi_am.wav");

    // With the clean-up right the code sets bob's room, not ada's.
    extensions.set(ada.row, extensions_cleanup, S("*"), true, false);
    set_extension_parm(ada.user, extensions_wakeup, str());
    int const other = code_call();
    features::starcode(other).start(S("*6242"), false);
    for (char k : std::string("915"))
        features::starcode(other).on_dtmf(S(std::string(1, k)));
    EXPECT_EQ(text(get_extension_parm(bob.user, extensions_wakeup)), "9:15");
    EXPECT_EQ(wakeup(), "");
}

} // namespace
