// Conference rooms and paging groups on the call-control bus: a call to the
// room's number, the prompts' ends and the keys as the SIP side reports
// them, and what goes down to the legs (prompts, the mix a leg enters and
// with which role, mutes, recordings, hang-ups). The media is the daemon
// test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "accounts/report_hooks.h"
#include "features/hoot.h"
#include "tests/support/log_capture.h"
#include "foundation/utils.h"
#include "queues/conf.h"
#include "sipserver/blackwhite.h"
#include "tests/callcontrol/callcontrol_support.h"

namespace {

using namespace callcontrol_test;

class Rooms : public Calls {
protected:
    int d = 0;
    account room, ada, bob;
    int calls = 0;

    void SetUp() override
    {
        Calls::SetUp();
        install_dialog_report_handlers();
        install_conference();
        install_hoot();
        bw_clear();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        room = make(d, "conferences", {"80"});
    }
    void TearDown() override { bw_clear(); }

    static int leg_of(std::string const& id) { return legs.search(leg_call_id, S(id)); }
    void set_room(str const& column, char const* value) { conferences.set(room.row, column, str(value), true, false); }

    // A new call from the extension's number to the account's number; its
    // bus name.
    std::string call(char const* from, char const* to, std::vector<bus_record>* down = nullptr)
    {
        std::string const id = "c" + std::to_string(++calls);
        auto got = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", id}, {"SIP-ID", id + "@caller"}, {"URI", std::string("sip:") + to + "@example.com"},
                {"From", std::string("<sip:") + from + "@example.com>;tag=f1"},
                {"To", std::string("<sip:") + to + "@example.com>"}, {"Trunk", ""}, {"Replaces", ""}, {"Codec", ""},
                {"Identity", ""}, {"Id", ""}, {"Transport", "udp:192.0.2.7:5060"}, {"Privacy", "false"}});
        if (down)
            *down = got;
        return id;
    }
    std::vector<bus_record> eof(std::string const& id) { return bus.ask("DialogEOF", {{"Call-ID", id}, {"File", ""}}); }
    std::vector<bus_record> keys(std::string const& id, std::string const& k)
    {
        std::vector<bus_record> all;
        for (char c : k)
            for (auto& r : bus.ask("DialogDTMF", {{"Call-ID", id}, {"DTMF", std::string(1, c)}}))
                all.push_back(r);
        return all;
    }
    // Prompts end one after the other until the leg enters a mix: that
    // SetDialogState, or an empty record when none came.
    bus_record into_mix(std::string const& id, std::vector<bus_record> first = {})
    {
        for (int i = 0; i < 12; i++) {
            for (auto const& r : named(first, "SetDialogState"))
                if (!r.field("ConfDest").empty())
                    return r;
            first = eof(id);
        }
        return {};
    }
    // Every file a list of messages plays.
    static std::string played(std::vector<bus_record> const& down)
    {
        std::string out;
        for (auto const& r : down)
            if (r.name == "SetDialogState" || r.name == "SetPlayfile")
                out += r.field("PlayFile") + " ";
        return out;
    }
    static bool hung_up(std::vector<bus_record> const& down, std::string const& code)
    {
        for (auto const& r : named(down, "SetDialogState"))
            if (r.field("StateCode") == code)
                return true;
        return false;
    }
};

// The PINs of an open room: the moderator's makes a chair, the user's a
// participant, one of their length that is neither is wrong. A moderator
// PIN equal to the user PIN makes no chair: every user knows it. "#" ends a
// PIN: after the right digits it changes nothing (it neither stops the
// confirmation nor counts as a digit), after too few digits the PIN is
// wrong, alone it is nothing; a key while the confirmation plays never
// stops it, for a stopped prompt reports no end to move the caller on.
TEST_F(Rooms, OpenRoomPinsGiveTheirRole)
{
    struct row {
        char const* mod;
        char const* user;
        char const* typed;
        char const* moderator; // the flag the leg enters with; "" when refused
    } const rows[] = {
        {"1234", "5678", "1234", "true"},
        {"1234", "5678", "5678", "false"},
        {"1234", "5678", "1111", ""},
        {"1234", "1234", "1234", "false"},
        {"123456", "12", "12", "false"},
        {"123456", "12", "13", ""},
        {"", "12", "12", "false"},
        {"1234", "5678", "5678#", "false"},
        {"1234", "5678", "1234#", "true"},
        {"123456", "12", "12#", "false"},
        {"1234", "5678", "56#", ""},
        {"1234", "", "#1234", "true"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.mod) + "/" + r.user + " " + r.typed);
        set_room(conferences_mod_pin, r.mod);
        set_room(conferences_user_pin, r.user);
        std::vector<bus_record> down;
        std::string const id = call("41", "80", &down);
        EXPECT_NE(played(down).find("space10"), std::string::npos) << played(down);
        EXPECT_NE(played(eof(id)).find("co_welcome_conference.wav"), std::string::npos);
        EXPECT_NE(played(eof(id)).find("co_enter_pin.wav"), std::string::npos);
        std::string const typed = r.typed;
        std::vector<bus_record> all;
        for (size_t i = 0; i < typed.size(); i++) {
            auto const sent = keys(id, typed.substr(i, 1));
            // "#" first, or after the PIN was taken: nothing goes down.
            if (typed[i] == '#' && (i == 0 || *r.moderator != 0)) {
                EXPECT_TRUE(sent.empty()) << played(sent);
            }
            all.insert(all.end(), sent.begin(), sent.end());
        }
        if (*r.moderator == 0) {
            EXPECT_NE(played(all).find("co_wrong_pin.wav"), std::string::npos) << played(all);
            EXPECT_TRUE(into_mix(id, all).name.empty());
        } else {
            EXPECT_NE(played(all).find("co_right_pin.wav"), std::string::npos) << played(all);
            bus_record const mix = into_mix(id, all);
            EXPECT_EQ(mix.field("ConfDest"), "-" + std::to_string(room.user));
            EXPECT_EQ(mix.field("Moderator"), r.moderator);
        }
        bus.ask("DialogHangup", {{"Call-ID", id}, {"Reason", "bye"}, {"Report", ""}});
        bus.ask("DialogEND", {{"Call-ID", id}});
    }
}

// The third wrong PIN of a call hangs it up; each wrong one counts against
// the caller's address as a failed authentication.
TEST_F(Rooms, ThirdWrongPinHangsUp)
{
    set_room(conferences_mod_pin, "1234");
    std::string const id = call("41", "80");
    eof(id);
    eof(id);
    int const before = authentication_failures_size();
    EXPECT_FALSE(hung_up(keys(id, "0000"), "403"));
    EXPECT_FALSE(hung_up(keys(id, "0000"), "403"));
    EXPECT_TRUE(hung_up(keys(id, "0000"), "403"));
    EXPECT_GT(authentication_failures_size(), before);
}

// A room set open asks for no PIN even with PINs stored in it: the welcome,
// then the mix; keys meanwhile stop nothing. The same PINs in a room of the
// PIN kind are asked.
TEST_F(Rooms, OpenRoomAsksNoPin)
{
    set_room(conferences_mod_pin, "1234");
    set_room(conferences_user_pin, "5678");
    struct row {
        char const* type;
        bool asks;
    } const rows[] = {{"open", false}, {"", true}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.type);
        set_room(conferences_type, r.type);
        std::string const id = call("41", "80");
        EXPECT_TRUE(keys(id, "9").empty() != r.asks);
        std::string heard;
        bus_record mix;
        for (int i = 0; i < 6 && mix.name.empty(); i++) {
            auto down = eof(id);
            heard += played(down);
            for (auto const& m : named(down, "SetDialogState"))
                if (!m.field("ConfDest").empty())
                    mix = m;
        }
        EXPECT_EQ(heard.find("co_enter_pin.wav") != std::string::npos, r.asks) << heard;
        EXPECT_EQ(mix.name.empty(), r.asks) << heard;
        if (!r.asks) {
            EXPECT_EQ(mix.field("ConfDest"), "-" + std::to_string(room.user));
        }
        bus.ask("DialogHangup", {{"Call-ID", id}, {"Reason", "bye"}, {"Report", ""}});
        bus.ask("DialogEND", {{"Call-ID", id}});
    }
}

// A scheduled room: a PIN names one booking, and the mix, the recording and
// the log are named by the booking's row, never by its moderator PIN. A
// PIN two bookings share admits to neither.
TEST_F(Rooms, BookingsNameTheirConference)
{
    set_room(conferences_type, "scheduled");
    set_room(conferences_length, "4");
    long long const now = atimestamp::now().get_time();
    // From, to: seconds from now. The PINs work from 15 minutes (the
    // default margin) before the start to 15 minutes after the end.
    auto booking = [&](char const* upin, char const* mpin, char const* record, long long from = -60,
                       long long to = 3600) {
        int const row = schedules.add_row(false);
        schedules.set(row, schedules_start, num(int(now + from)), false, false);
        schedules.set(row, schedules_end, num(int(now + to)), false, false);
        schedules.set(row, schedules_confid, num(room.user), false, false);
        schedules.set(row, schedules_user_pin, str(upin), false, false);
        schedules.set(row, schedules_mod_pin, str(mpin), false, false);
        schedules.set(row, schedules_record, str(record), true, false);
        return row;
    };
    int const a = booking("1111", "2222", "true");
    int const b = booking("3333", "2222", "false");
    int const c = booking("4444", "5555", "true");
    int const soon = booking("6666", "7777", "false", 600, 3600);
    booking("8888", "9999", "false", 3600, 7200);
    booking("1212", "3434", "false", -7200, -1000);
    struct row {
        char const* typed;
        int booking; // 0: refused
        char const* moderator;
    } const rows[] = {{"1111", a, "false"}, {"3333", b, "false"}, {"2222", 0, ""}, {"5555", c, "true"},
        {"6666", soon, "false"}, {"9999", 0, ""}, {"1212", 0, ""}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.typed);
        std::string const id = call("41", "80");
        eof(id);
        eof(id);
        auto typed = keys(id, r.typed);
        if (r.booking == 0) {
            EXPECT_NE(played(typed).find("co_wrong_pin.wav"), std::string::npos) << played(typed);
            continue;
        }
        std::vector<bus_record> all = typed;
        bus_record mix;
        for (int i = 0; i < 12 && mix.name.empty(); i++) {
            for (auto const& m : named(all, "SetDialogState"))
                if (!m.field("ConfDest").empty())
                    mix = m;
            if (mix.name.empty())
                for (auto& m : eof(id))
                    all.push_back(m);
        }
        EXPECT_EQ(mix.field("ConfDest"), std::to_string(r.booking));
        EXPECT_EQ(mix.field("Moderator"), r.moderator);
        for (auto const& m : all)
            EXPECT_EQ(m.raw.find("2222"), std::string::npos) << m.raw;
        if (r.booking == c) {
            auto recordings = named(all, "SetRecording");
            ASSERT_EQ(recordings.size(), 1u);
            EXPECT_EQ(recordings[0].field("RecordFile"), "recordings/conference" + std::to_string(c) + ".wav");
        }
    }
}

// Open rooms of a domain that records internal calls: members entering in
// the same second record into files of their own.
TEST_F(Rooms, MembersRecordIntoTheirOwnFiles)
{
    set_room(conferences_intro, "none");
    domains.set(d, domains_rec_internal, str("true"), true, false);
    std::set<std::string> files;
    for (char const* from : {"41", "42", "41"}) {
        std::vector<bus_record> down;
        call(from, "80", &down);
        auto recordings = named(down, "SetRecording");
        ASSERT_EQ(recordings.size(), 1u);
        files.insert(recordings[0].field("RecordFile"));
    }
    EXPECT_EQ(files.size(), 3u);
}

// The keypad in the room: the own line for anyone, the whole conference
// only for a chair; a code begins with its star.
TEST_F(Rooms, KeypadCodes)
{
    set_room(conferences_mod_pin, "1234");
    set_room(conferences_user_pin, "5678");
    auto enter = [&](char const* pin) {
        std::string const id = call("41", "80");
        eof(id);
        eof(id);
        EXPECT_FALSE(into_mix(id, keys(id, pin)).name.empty());
        return id;
    };
    std::string const chair = enter("1234");
    std::string const user = enter("5678");
    std::string const conf = "-" + std::to_string(room.user);
    struct row {
        bool by_chair;
        char const* typed;
        char const* message; // "" for none
        char const* mute;
    } const rows[] = {
        {false, "*1", "CallMute", "true"},
        {false, "*2", "CallMute", "false"},
        {false, "*7", "", ""},
        {false, "91", "", ""},
        {true, "*7", "ConfMute", "true"},
        {true, "*8", "ConfMute", "false"},
        {true, "*1", "CallMute", "true"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.by_chair ? "chair " : "user ") + r.typed);
        std::string const id = r.by_chair ? chair : user;
        auto down = keys(id, r.typed);
        auto mutes = named(down, "ConfMute");
        auto own = named(down, "CallMute");
        if (*r.message == 0) {
            EXPECT_TRUE(mutes.empty() && own.empty());
            continue;
        }
        auto const& got = std::string(r.message) == "ConfMute" ? mutes : own;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].field("Mute"), r.mute);
        if (std::string(r.message) == "ConfMute")
            EXPECT_EQ(got[0].field("Conference"), conf);
        else
            EXPECT_EQ(got[0].field("CallID"), id);
    }
    // *0 of the chair mails the members to the chair's address: the
    // template's variables (the engine sits behind its hook) hold when each
    // entered and who.
    extensions.set(ada.row, extensions_email_address, str("ada@example.com"), true, false);
    static std::vector<int> mailed;
    static std::map<std::string, std::string> filled;
    mailed.clear();
    filled.clear();
    report_hooks.send_email = [](int account, str const&, str const&, str const&, str const&) {
        mailed.push_back(account);
        return true;
    };
    report_hooks.filter_file = [](str const& text, std::map<str, str>& variables, str const& name) {
        for (auto const& [k, v] : variables)
            filled[s(k)] = s(v);
        filled["template"] = s(name);
        return text;
    };
    keys(user, "*0");
    EXPECT_TRUE(mailed.empty()) << "not a chair";
    keys(chair, "*0");
    report_hooks.send_email = nullptr;
    report_hooks.filter_file = nullptr;
    ASSERT_EQ(mailed, std::vector<int> {ada.user});
    EXPECT_EQ(filled["template"], "email_confstat.htm");
    EXPECT_EQ(filled["conference"], "80");
    EXPECT_EQ(filled["user"], std::to_string(ada.user));
    std::regex const entry("<tr><td>[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}</td><td>41</td>\r\n");
    std::string const& members = filled["participants"];
    EXPECT_EQ(std::distance(std::sregex_iterator(members.begin(), members.end(), entry), std::sregex_iterator()), 2) << members;

    // *9 of the chair hangs up every other member.
    EXPECT_TRUE(hung_up(keys(chair, "*9"), "486"));
    EXPECT_EQ(s(legs.get(leg_of(user), leg_state)), "terminated");
    EXPECT_NE(s(legs.get(leg_of(chair), leg_state)), "terminated");
}

// A caller the paging group does not allow is refused with 403 and nobody
// is paged; an allowed one pages every registered member with auto answer.
TEST_F(Rooms, PagePermission)
{
    account const carl = extension(d, {"43"});
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
    bind(carl, "<sip:43@192.0.2.23:5060>", "reg-c@phone");
    account const group = make(d, "hoots", {"70"});
    hoots.set(group.row, hoots_extensions, str("42 43"), false, false);
    hoots.set(group.row, hoots_perm, str("41"), true, false);

    std::vector<bus_record> down;
    call("43", "70", &down);
    EXPECT_TRUE(hung_up(down, "403"));
    EXPECT_TRUE(named(down, "StartDialog").empty());

    call("41", "70", &down);
    EXPECT_FALSE(hung_up(down, "403"));
    EXPECT_EQ(named(down, "StartDialog").size(), 2u);
    bool armed = false;
    for (auto const& r : named(down, "SetDialogTimeout"))
        armed = armed || r.field("Expires") == "3000";
    EXPECT_TRUE(armed);
}

// Multicast mode: one page leg to the group's address.
TEST_F(Rooms, MulticastPageLeg)
{
    account const group = make(d, "hoots", {"71"});
    hoots.set(group.row, hoots_mode, str("multicast"), false, false);
    hoots.set(group.row, hoots_address, str("239.1.2.3:5004"), false, false);
    hoots.set(group.row, hoots_perm, str("*"), true, false);
    std::vector<bus_record> down;
    call("41", "71", &down);
    auto starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].field("MediaDestination"), "ip:239.1.2.3:5004");
    EXPECT_EQ(starts[0].field("To"), "PA");
}

} // namespace

namespace {

// A live page in call mode: the begin tone 3 s after the calls went out,
// then the caller's voice copied to the member, and at the caller's hang-up
// the end tone before the member's call ends; a member still ringing is
// cancelled.
TEST_F(Rooms, LivePageEndsWithTheEndTone)
{
    namespace fs = std::filesystem;
    fs::create_directories("audio_moh");
    for (char const* f : {"audio_moh/page_begin.wav", "audio_moh/page_end.wav"})
        std::ofstream(f) << "RIFF....WAVE";
    account const carl = extension(d, {"43"});
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
    bind(carl, "<sip:43@192.0.2.23:5060>", "reg-c@phone");
    account const group = make(d, "hoots", {"70"});
    hoots.set(group.row, hoots_extensions, str("42 43"), false, false);
    hoots.set(group.row, hoots_perm, str("41"), true, false);
    std::vector<bus_record> down;
    std::string const id = call("41", "70", &down);
    auto starts = named(down, "StartDialog");
    ASSERT_EQ(starts.size(), 2u);
    bus.ask("UpdateCID", {{"Old", starts[0].field("CallID")}, {"New", "5"}});
    bus.ask("UpdateCID", {{"Old", starts[1].field("CallID")}, {"New", "6"}});
    bus.ask("DialogResponse", {{"Call-ID", "6"}, {"CSeq", "1"}, {"Code", "180"}, {"Method", "INVITE"},
        {"State", ""}, {"Redirect", ""}, {"Explanation", "Ringing"}, {"HasSdp", "false"}});
    auto answered = bus.ask("DialogResponse", {{"Call-ID", "5"}, {"CSeq", "1"}, {"Code", "200"}, {"Method", "INVITE"},
        {"State", "sendrecv"}, {"Redirect", ""}, {"Explanation", "OK"}, {"HasSdp", "true"}});
    EXPECT_TRUE(named(answered, "ChangeRTPDest").empty());
    // The 3 s are up: the begin tone on the member; once it has played, the
    // caller's voice goes to the member.
    auto begin = bus.ask("DialogTimoutReport", {{"Call-ID", id}, {"Arg1", ""}, {"Arg2", ""}});
    EXPECT_NE(played(begin).find("page_begin.wav"), std::string::npos) << played(begin);
    auto speak = bus.ask("DialogEOF", {{"Call-ID", "5"}, {"File", "audio_moh/page_begin.wav"}});
    auto copied = named(speak, "ChangeRTPDest");
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].field("CallID"), id);
    EXPECT_EQ(copied[0].field("Add"), "5");
    auto end = bus.ask("DialogHangup", {{"Call-ID", id}, {"Reason", "bye"}, {"Report", ""}});
    EXPECT_NE(played(end).find("page_end.wav"), std::string::npos) << played(end);
    EXPECT_TRUE(hung_up(end, "487"));
    auto gone = bus.ask("DialogEOF", {{"Call-ID", "5"}, {"File", "audio_moh/page_end.wav"}});
    EXPECT_TRUE(hung_up(gone, "486"));
}

} // namespace

namespace {

struct admin_mail {
    ctrl_settings::setting on_off;
    std::string subject, text;
};
std::vector<admin_mail> admin_mails;

void capture_admin_mail(ctrl_settings::setting on_off, str const& subject, str const& text, str const&)
{
    admin_mails.push_back({on_off, s(subject), s(text)});
}

// Recorded pages of a group waiting in `messages`, played to the member 42
// by playback calls the exchange makes on its own.
class RecordedPages : public Rooms {
protected:
    account group;
    std::set<int> removed;

    void SetUp() override
    {
        Rooms::SetUp();
        group = make(d, "hoots", {"72"});
        hoots.set(group.row, hoots_extensions, str("42"), false, false);
        hoots.set(group.row, hoots_perm, str("41"), false, false);
        hoots.set(group.row, hoots_record, str("true"), true, false);
        admin_mails.clear();
        report_hooks.send_admin_email = &capture_admin_mail;
        page_store.remove = [](int row) { messages.delete_row(row); };
    }
    void TearDown() override
    {
        report_hooks.send_admin_email = nullptr;
        page_store = {};
        Rooms::TearDown();
    }
    // A page recorded and complete, waiting to be played.
    int page(char const* from)
    {
        int const m = messages.add_row(false);
        messages.set(m, messages_user, num(group.user), false, false);
        messages.set(m, messages_type, str("page"), false, false);
        messages.set(m, messages_new, str("false"), false, false);
        messages.set(m, messages_from, str(from), false, false);
        messages.set(m, messages_to, str("<sip:72@example.com>"), false, false);
        messages.set(m, messages_filename, str::sprintf("recordings/msg%d.wav", m), true, false);
        return m;
    }
    // Starts the waiting page; the member calls it placed, renamed 5, 6...
    std::vector<std::string> play_next()
    {
        hoot::next_playback(group.user);
        std::vector<std::string> out;
        for (auto const& r : named(bus.take_down(), "StartDialog")) {
            std::string const name = std::to_string(5 + legs_started++);
            bus.ask("UpdateCID", {{"Old", r.field("CallID")}, {"New", name}});
            out.push_back(name);
        }
        return out;
    }
    int legs_started = 0;
    static int playbacks()
    {
        int n = 0;
        for (int c : cobjs.search_list(cobj_ivr_type, str("hoot"), INT_MAX, 0, false))
            n += cobjs.get(c, cobj_primary_leg).empty();
        return n;
    }
};

// A page that cannot be played is reported to the administrators (under
// its own switch) with its From and To, and deleted; its playback call
// ends.
TEST_F(RecordedPages, FailedPlaybackIsMailedAndDeleted)
{
    struct row {
        char const* what;
        bool registered;
        int answer; // the member phone's final answer; 0: never called
    } const rows[] = {
        {"no registered member", false, 0},
        {"the member rejects", true, 486},
        {"the member's phone is gone", true, 408},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.what);
        registrations.delete_row();
        if (r.registered)
            bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
        admin_mails.clear();
        int const m = page("<sip:41@example.com>");
        test_support::open_test_log("recorded page");
        auto const calls = play_next();
        ASSERT_EQ(calls.size(), r.answer ? 1u : 0u);
        // A member that cannot be paged is named in the log.
        EXPECT_EQ(test_support::logged_exactly("Paging: Extension 42 cannot be paged in domain example.com"),
            !r.registered);
        if (r.answer) {
            response(calls[0], r.answer);
            // The SIP side reports the failed leg gone.
            bus.ask("DialogHangup", {{"Call-ID", calls[0]}, {"Reason", ""}, {"Report", ""}});
        }
        EXPECT_FALSE(messages.has_row(m));
        ASSERT_EQ(admin_mails.size(), 1u);
        EXPECT_EQ(admin_mails[0].on_off, ctrl_settings::email_page_failure);
        EXPECT_EQ(admin_mails[0].subject, "Page playback failed");
        EXPECT_NE(admin_mails[0].text.find("<sip:41@example.com>"), std::string::npos) << admin_mails[0].text;
        EXPECT_NE(admin_mails[0].text.find("<sip:72@example.com>"), std::string::npos) << admin_mails[0].text;
        EXPECT_EQ(playbacks(), 0);
    }
}

// One playback per group at a time, oldest page first; each page is
// deleted once it has played, and the end of its call starts the next.
TEST_F(RecordedPages, OnePlaybackAtATimeOldestFirst)
{
    bind(bob, "<sip:42@192.0.2.22:5060>", "reg-b@phone");
    int const first = page("<sip:41@example.com>");
    int const second = page("<sip:43@example.com>");
    auto calls = play_next();
    ASSERT_EQ(calls.size(), 1u);
    // Asked again while it plays: nothing more starts.
    EXPECT_TRUE(play_next().empty());
    EXPECT_EQ(playbacks(), 1);
    auto answered = response(calls[0], 200);
    std::string const list = played(answered);
    EXPECT_NE(list.find("msg" + std::to_string(first) + ".wav"), std::string::npos) << list;
    EXPECT_EQ(list.find("msg" + std::to_string(second) + ".wav"), std::string::npos) << list;
    // Played: deleted, the call ends, and the next page goes out.
    auto done = bus.ask("DialogEOF", {{"Call-ID", calls[0]}, {"File", ""}});
    EXPECT_TRUE(hung_up(done, "486"));
    EXPECT_FALSE(messages.has_row(first));
    EXPECT_TRUE(messages.has_row(second));
    bus.ask("DialogHangup", {{"Call-ID", calls[0]}, {"Reason", ""}, {"Report", ""}});
    int started = 0;
    for (auto const& r : named(bus.records(), "StartDialog"))
        started += r.field("To").find("42") != std::string::npos;
    EXPECT_EQ(started, 2);
    EXPECT_EQ(playbacks(), 1);
    EXPECT_TRUE(admin_mails.empty());
}

} // namespace
